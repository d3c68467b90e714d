// CBF files of Pilatus-type detectors: the text before each binary section, the byte-offset
// decoder and the read-only qmr stream made from them.
//
// The reader is our own rather than the general CIF library's: a miniCBF file is a text header
// and one binary section, whose declared sizes must be checked before anything is allocated,
// and the decoder below is a loop over bytes that runs at memory speed; the general library
// parses the whole CIF tree into memory first and would have to be loaded at run time.

#include "qmrpack/formats/cbfio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmrpack/formats/cbfio_internal.h"
#include "qmrpack/formats/frames_internal.h"
#include "qmrpack/formats/pilatus_internal.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

constexpr const char* kOpenPrefix = "ERROR: open_as_cbf_file:";
constexpr const char* kReadPrefix = "ERROR: get_binary_array:";
constexpr std::string_view kSection = "--CIF-BINARY-FORMAT-SECTION--";
constexpr std::string_view kBinaryStart = "\x0c\x1a\x04\xd5";
// The text before a binary section (the CIF items, the Pilatus header and the MIME header) is
// read in steps that start at a few KiB, what detectors write, and double up to the limit: a
// file of many small sections is not read many times over.
constexpr std::size_t kTextStep = 4 * 1024;
constexpr std::size_t kMaxText = 1024 * 1024;
// A binary with a Content-MD5 is read in pieces of this size, each digested while the next is
// read.
constexpr std::size_t kReadPiece = 256 * 1024;

// ---- MD5 (RFC 1321) ------------------------------------------------------------------------

class Md5 {
 public:
  void update(const unsigned char* data, std::size_t len) {
    length_ += len;
    if (fill_ > 0) {
      const std::size_t take = std::min(len, sizeof block_ - fill_);
      std::memcpy(block_ + fill_, data, take);
      fill_ += take;
      data += take;
      len -= take;
      if (fill_ < sizeof block_) return;
      transform(block_);
      fill_ = 0;
    }
    for (; len >= 64; data += 64, len -= 64) transform(data);
    std::memcpy(block_, data, len);
    fill_ = len;
  }
  std::array<unsigned char, 16> digest() {
    const std::uint64_t bits = length_ * 8;
    unsigned char pad[72] = {0x80};
    const std::size_t padlen = fill_ < 56 ? 56 - fill_ : 120 - fill_;
    update(pad, padlen);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(tail, 8);
    std::array<unsigned char, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(h_[i / 4] >> (8 * (i % 4)));
    return out;
  }

 private:
  // The steps of the four rounds: a = b + ((a + f(b, c, d) + m + k) <<< r). Each is written so
  // that the fewest operations wait for b, the value of the step before: the rounds are one
  // chain of dependent steps, and its length is the time of the digest. a + m + k, and what
  // depends on c and d alone, are ready earlier. In the second round the two halves of
  // g = (b & d) | (c & ~d) have no bit in common, so they are added instead of or-ed and
  // (c & ~d) joins the early sum: two operations after b instead of four.
  static void ff(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t m, std::uint32_t k, int r) {
    a = b + std::rotl(a + m + k + (d ^ (b & (c ^ d))), r);
  }
  static void gg(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t m, std::uint32_t k, int r) {
    a = b + std::rotl((a + m + k + (c & ~d)) + (b & d), r);
  }
  static void hh(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t m, std::uint32_t k, int r) {
    a = b + std::rotl(a + m + k + (b ^ (c ^ d)), r);
  }
  static void ii(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t m, std::uint32_t k, int r) {
    a = b + std::rotl(a + m + k + (c ^ (b | ~d)), r);
  }

  // The 64 steps written out: a loop that picks the round function and message word per step
  // is a third slower.
  void transform(const unsigned char* p) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = static_cast<std::uint32_t>(p[4 * i]) | static_cast<std::uint32_t>(p[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(p[4 * i + 2]) << 16 |
             static_cast<std::uint32_t>(p[4 * i + 3]) << 24;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    ff(a, b, c, d, m[0], 0xd76aa478, 7);
    ff(d, a, b, c, m[1], 0xe8c7b756, 12);
    ff(c, d, a, b, m[2], 0x242070db, 17);
    ff(b, c, d, a, m[3], 0xc1bdceee, 22);
    ff(a, b, c, d, m[4], 0xf57c0faf, 7);
    ff(d, a, b, c, m[5], 0x4787c62a, 12);
    ff(c, d, a, b, m[6], 0xa8304613, 17);
    ff(b, c, d, a, m[7], 0xfd469501, 22);
    ff(a, b, c, d, m[8], 0x698098d8, 7);
    ff(d, a, b, c, m[9], 0x8b44f7af, 12);
    ff(c, d, a, b, m[10], 0xffff5bb1, 17);
    ff(b, c, d, a, m[11], 0x895cd7be, 22);
    ff(a, b, c, d, m[12], 0x6b901122, 7);
    ff(d, a, b, c, m[13], 0xfd987193, 12);
    ff(c, d, a, b, m[14], 0xa679438e, 17);
    ff(b, c, d, a, m[15], 0x49b40821, 22);
    gg(a, b, c, d, m[1], 0xf61e2562, 5);
    gg(d, a, b, c, m[6], 0xc040b340, 9);
    gg(c, d, a, b, m[11], 0x265e5a51, 14);
    gg(b, c, d, a, m[0], 0xe9b6c7aa, 20);
    gg(a, b, c, d, m[5], 0xd62f105d, 5);
    gg(d, a, b, c, m[10], 0x02441453, 9);
    gg(c, d, a, b, m[15], 0xd8a1e681, 14);
    gg(b, c, d, a, m[4], 0xe7d3fbc8, 20);
    gg(a, b, c, d, m[9], 0x21e1cde6, 5);
    gg(d, a, b, c, m[14], 0xc33707d6, 9);
    gg(c, d, a, b, m[3], 0xf4d50d87, 14);
    gg(b, c, d, a, m[8], 0x455a14ed, 20);
    gg(a, b, c, d, m[13], 0xa9e3e905, 5);
    gg(d, a, b, c, m[2], 0xfcefa3f8, 9);
    gg(c, d, a, b, m[7], 0x676f02d9, 14);
    gg(b, c, d, a, m[12], 0x8d2a4c8a, 20);
    hh(a, b, c, d, m[5], 0xfffa3942, 4);
    hh(d, a, b, c, m[8], 0x8771f681, 11);
    hh(c, d, a, b, m[11], 0x6d9d6122, 16);
    hh(b, c, d, a, m[14], 0xfde5380c, 23);
    hh(a, b, c, d, m[1], 0xa4beea44, 4);
    hh(d, a, b, c, m[4], 0x4bdecfa9, 11);
    hh(c, d, a, b, m[7], 0xf6bb4b60, 16);
    hh(b, c, d, a, m[10], 0xbebfbc70, 23);
    hh(a, b, c, d, m[13], 0x289b7ec6, 4);
    hh(d, a, b, c, m[0], 0xeaa127fa, 11);
    hh(c, d, a, b, m[3], 0xd4ef3085, 16);
    hh(b, c, d, a, m[6], 0x04881d05, 23);
    hh(a, b, c, d, m[9], 0xd9d4d039, 4);
    hh(d, a, b, c, m[12], 0xe6db99e5, 11);
    hh(c, d, a, b, m[15], 0x1fa27cf8, 16);
    hh(b, c, d, a, m[2], 0xc4ac5665, 23);
    ii(a, b, c, d, m[0], 0xf4292244, 6);
    ii(d, a, b, c, m[7], 0x432aff97, 10);
    ii(c, d, a, b, m[14], 0xab9423a7, 15);
    ii(b, c, d, a, m[5], 0xfc93a039, 21);
    ii(a, b, c, d, m[12], 0x655b59c3, 6);
    ii(d, a, b, c, m[3], 0x8f0ccc92, 10);
    ii(c, d, a, b, m[10], 0xffeff47d, 15);
    ii(b, c, d, a, m[1], 0x85845dd1, 21);
    ii(a, b, c, d, m[8], 0x6fa87e4f, 6);
    ii(d, a, b, c, m[15], 0xfe2ce6e0, 10);
    ii(c, d, a, b, m[6], 0xa3014314, 15);
    ii(b, c, d, a, m[13], 0x4e0811a1, 21);
    ii(a, b, c, d, m[4], 0xf7537e82, 6);
    ii(d, a, b, c, m[11], 0xbd3af235, 10);
    ii(c, d, a, b, m[2], 0x2ad7d2bb, 15);
    ii(b, c, d, a, m[9], 0xeb86d391, 21);
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
  }

  std::uint32_t h_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint64_t length_ = 0;
  unsigned char block_[64] = {};
  std::size_t fill_ = 0;
};

std::string base64(const unsigned char* data, std::size_t len) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < len; i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 |
                            (i + 1 < len ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (i + 2 < len ? data[i + 2] : 0);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < len ? digits[v >> 6 & 63] : '=';
    out += i + 2 < len ? digits[v & 63] : '=';
  }
  return out;
}

// ---- byte offsets ----------------------------------------------------------------------

template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    for (std::size_t i = 0; i < sizeof v / 2; ++i) std::swap(b[i], b[sizeof v - 1 - i]);
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

// The decoder; `store(i, v)` puts value v of pixel i.
template <class Store>
std::int64_t decode_byte_offset(const unsigned char* in, std::size_t len, std::size_t n,
                                Store store) {
  const unsigned char* p = in;
  const unsigned char* const end = in + len;
  std::int64_t v = 0;
  std::size_t i = 0;
  // An element takes at most 15 bytes (the escapes of 1, 2 and 4 bytes and an 8-byte
  // difference): while that many remain, no step needs a bounds check.
  for (;;) {
    const bool fast = end - p >= 15;
    if (i == n) break;
    if (!fast && p == end) return -1;
    const auto d8 = static_cast<std::int8_t>(*p);
    if (d8 != -128) {
      v += d8;
      p += 1;
    } else {
      if (!fast && end - p < 3) return -1;
      const auto d16 = load_le<std::int16_t>(p + 1);
      if (d16 != INT16_MIN) {
        v += d16;
        p += 3;
      } else {
        if (!fast && end - p < 7) return -1;
        const auto d32 = load_le<std::int32_t>(p + 3);
        if (d32 != INT32_MIN) {
          v += d32;
          p += 7;
        } else {
          if (!fast && end - p < 15) return -1;
          const auto d64 = load_le<std::int64_t>(p + 7);
          // v is a 32-bit value here: a difference beyond 2^33 gives none.
          if (d64 > (std::int64_t{1} << 33) || d64 < -(std::int64_t{1} << 33)) return -2;
          v += d64;
          p += 15;
        }
      }
    }
    if (v < INT32_MIN || v > INT32_MAX) return -2;
    store(i++, v);
  }
  return p - in;
}

// ---- the text ------------------------------------------------------------------------------

// One binary section: where its bytes are and what its image is.
struct CbfFrame {
  std::uint64_t Position = 0;
  std::uint64_t Size = 0;
  QmrLong Dim1 = 0;
  QmrLong Dim2 = 0;
  std::string Md5;
  PilatusHeader Header;
};

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\"", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\"", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

bool contains_text(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (same_text(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// A decimal count of at most 2^63 - 1; false for anything else.
bool parse_count(std::string_view text, std::uint64_t* value) {
  text = trim(text);
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Reads up to `len` bytes at `pos` of `fd` into `out`; false on a read error.
bool read_at(int fd, std::uint64_t pos, std::size_t len, unsigned char* out, std::size_t* got) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, out + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

// Scans the file: the binary sections and the header text before each; an empty text, or
// the reason why the file is refused.
std::string scan(int fd, std::uint64_t size, std::vector<CbfFrame>& frames) {
  std::uint64_t pos = 0;
  std::string text;
  PilatusHeader header;
  for (;;) {
    // The text up to the start of the next binary section.
    text.clear();
    std::size_t section = std::string::npos;
    std::size_t start = std::string::npos;
    while (text.size() < kMaxText && pos + text.size() < size) {
      const std::size_t old = text.size();
      const std::size_t step = std::max(kTextStep, old);
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min(step, kMaxText - old), size - pos - old));
      text.resize(old + want);
      std::size_t got = 0;
      if (!read_at(fd, pos + old, want, reinterpret_cast<unsigned char*>(text.data() + old),
                   &got)) {
        return std::string("cannot be read: ") + std::strerror(errno);
      }
      text.resize(old + got);
      if (got == 0) break;
      std::size_t from = old >= kSection.size() ? old - kSection.size() : 0;
      // The end of a section is the same text followed by "--".
      while (section == std::string::npos) {
        const std::size_t found = text.find(kSection, from);
        if (found == std::string::npos || found + kSection.size() >= text.size()) break;
        if (text[found + kSection.size()] != '-') {
          section = found;
        } else {
          from = found + kSection.size();
        }
      }
      if (section != std::string::npos) {
        start = text.find(kBinaryStart, std::max(section, from > 4 ? from - 4 : 0));
        if (start != std::string::npos) break;
      }
    }
    if (section == std::string::npos) break;
    char where[64];
    std::snprintf(where, sizeof where, "the binary section at byte %" PRIu64,
                  pos + static_cast<std::uint64_t>(section));
    if (start == std::string::npos) {
      return std::string(where) + " has no start of its data within " + std::to_string(kMaxText) +
             " bytes";
    }
    const std::string_view before(text.data(), section);
    PilatusHeader h = parse_pilatus_header(before);
    if (h.Found) header = std::move(h);

    CbfFrame frame;
    frame.Header = header;
    bool byte_offset = false;
    bool binary = false;
    bool little = false;
    bool type_ok = true;
    bool have_size = false;
    std::uint64_t elements = 0;
    bool have_elements = false;
    std::uint64_t dims[3] = {0, 0, 1};
    const std::string_view mime(text.data() + section, start - section);
    std::size_t at = 0;
    std::string line;
    while (at < mime.size()) {
      // A header line goes on in the lines after it that start with white space
      // ("Content-Type: application/octet-stream;" and its "conversions=...").
      std::size_t stop = mime.find('\n', at);
      if (stop == std::string_view::npos) stop = mime.size();
      line.assign(mime.substr(at, stop - at));
      at = stop + 1;
      while (at < mime.size() && (mime[at] == ' ' || mime[at] == '\t')) {
        stop = mime.find('\n', at);
        if (stop == std::string_view::npos) stop = mime.size();
        line.append(mime.substr(at, stop - at));
        at = stop + 1;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = trim(std::string_view(line).substr(0, colon));
      const std::string_view value = trim(std::string_view(line).substr(colon + 1));
      bool ok = true;
      if (same_text(key, "Content-Type")) {
        byte_offset = contains_text(value, "x-CBF_BYTE_OFFSET");
      } else if (same_text(key, "Content-Transfer-Encoding")) {
        binary = same_text(value, "BINARY");
      } else if (same_text(key, "X-Binary-Size")) {
        ok = have_size = parse_count(value, &frame.Size);
      } else if (same_text(key, "X-Binary-Element-Type")) {
        type_ok = contains_text(value, "8-bit integer") || contains_text(value, "16-bit integer") ||
                  contains_text(value, "32-bit integer");
      } else if (same_text(key, "X-Binary-Element-Byte-Order")) {
        little = same_text(value, "LITTLE_ENDIAN");
      } else if (same_text(key, "Content-MD5")) {
        frame.Md5 = std::string(value);
      } else if (same_text(key, "X-Binary-Number-of-Elements")) {
        ok = have_elements = parse_count(value, &elements);
      } else if (same_text(key, "X-Binary-Size-Fastest-Dimension")) {
        ok = parse_count(value, &dims[0]);
      } else if (same_text(key, "X-Binary-Size-Second-Dimension")) {
        ok = parse_count(value, &dims[1]);
      } else if (same_text(key, "X-Binary-Size-Third-Dimension")) {
        ok = parse_count(value, &dims[2]);
      }
      if (!ok) {
        return std::string(where) + ": bad " + std::string(key) + " \"" + std::string(value) + "\"";
      }
    }
    if (!byte_offset) return std::string(where) + " is not byte-offset compressed";
    if (!binary) return std::string(where) + " is not in BINARY transfer encoding";
    if (!little || !type_ok) {
      return std::string(where) + " does not hold little-endian integers of up to 32 bits";
    }
    if (!have_size) return std::string(where) + " gives no X-Binary-Size";
    if (dims[0] == 0 || dims[1] == 0 || dims[2] != 1) {
      return std::string(where) + " gives no two dimensions of its image";
    }
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX ||
        dims[0] * dims[1] > (std::uint64_t{1} << 30)) {
      return std::string(where) + " declares an image of " + std::to_string(dims[0]) + " x " +
             std::to_string(dims[1]) + " pixels, more than the library holds";
    }
    const std::uint64_t pixels = dims[0] * dims[1];
    if (have_elements && elements != pixels) {
      return std::string(where) + " declares " + std::to_string(elements) +
             " elements for an image of " + std::to_string(dims[0]) + " x " +
             std::to_string(dims[1]) + " pixels";
    }
    // Every pixel takes at least one byte: a size below the pixel count is a lie, and with it
    // bounded, the decoded image is at most four times the file.
    if (frame.Size < pixels) {
      return std::string(where) + " declares " + std::to_string(pixels) + " pixels in " +
             std::to_string(frame.Size) + " bytes";
    }
    frame.Position = pos + start + kBinaryStart.size();
    if (frame.Position > size || frame.Size > size - frame.Position) {
      return std::string(where) + " declares " + std::to_string(frame.Size) + " bytes, of which " +
             std::to_string(size - std::min(size, frame.Position)) + " are in the file (truncated)";
    }
    if (frames.size() >= static_cast<std::size_t>(CbfMaxFrames)) {
      return "more than " + std::to_string(CbfMaxFrames) + " binary sections";
    }
    frame.Dim1 = static_cast<QmrLong>(dims[0]);
    frame.Dim2 = static_cast<QmrLong>(dims[1]);
    pos = frame.Position + frame.Size;
    frames.push_back(std::move(frame));
  }
  if (frames.empty()) return "no binary section with an image";
  return "";
}

// ---- the stream ----------------------------------------------------------------------------

class CbfSource final : public FrameSource<CbfFrame> {
 public:
  OwnedFd fd;
  // The compressed bytes of the last frame read, kept for the next one.
  std::vector<unsigned char> buffer;

  int read_header(DataBlock& block) override {
    const CbfFrame* f = frame_of(block);
    if (f == nullptr) {
      std::fprintf(stderr, "ERROR: get_data_header: no frame %" PRId32 "\n", block.SourceFrame);
      return -1;
    }
    insert_frame_symbols(block, f->Dim1, f->Dim2, SignedInteger);
    insert_symbol(block, "Dummy", kCountDummyText);
    insert_symbol(block, "DDummy", kCountDDummyText);
    for (const auto& [key, value] : f->Header.Keys) insert_string(block, key, value);
    return 0;
  }

  int read_array(const DataBlock& block, unsigned char* target, std::size_t len) override {
    return read_values<std::int32_t>(block, target, len);
  }

  // The counts become floating-point values as they are decoded.
  bool reads_as(int mtype) const override { return mtype == MFloat || mtype == MDouble; }

  int read_array_as(const DataBlock& block, int mtype, unsigned char* target,
                    std::size_t len) override {
    if (mtype == MDouble) return read_values<double>(block, target, len);
    return read_values<float>(block, target, len);
  }

 private:
  // The frame's values as type T into `target` of `len` bytes (I).
  //
  // With a Content-MD5 the binary is read in pieces, and a second thread digests each piece as
  // soon as it is in memory while this one reads on and then decodes: the digest, the longest
  // of the passes, starts with the first piece instead of after the whole read, and the
  // decoding writes the caller's type, so that no pass over the image follows. A mismatch
  // refuses the image all the same, whatever the decoder made of it.
  template <class T>
  int read_values(const DataBlock& block, unsigned char* target, std::size_t len) {
    const CbfFrame* f = frame_of(block);
    if (f == nullptr) {
      std::fprintf(stderr, "%s no frame %" PRId32 "\n", kReadPrefix, block.SourceFrame);
      return -1;
    }
    const auto count = static_cast<std::size_t>(f->Dim1) * static_cast<std::size_t>(f->Dim2);
    if (count * sizeof(T) != len) {
      std::fprintf(stderr, "%s frame %" PRId32 " of %s does not match its header\n", kReadPrefix,
                   block.SourceFrame, name.c_str());
      return -1;
    }
    auto fail = [&](const char* why) {
      std::fprintf(stderr, "%s frame %" PRId32 " of %s: %s\n", kReadPrefix, block.SourceFrame,
                   name.c_str(), why);
      return -1;
    };
    const auto size = static_cast<std::size_t>(f->Size);
    try {
      if (buffer.size() < size) buffer.resize(size);
    } catch (const std::bad_alloc&) {
      return fail("no memory for its compressed data");
    }
    const bool check = !f->Md5.empty();
    // The bytes read so far, published to the digesting thread, and kDone once no more come.
    constexpr std::uint64_t kDone = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> ready{0};
    std::size_t got = 0;
    int read_error = 0;
    std::int64_t used = 0;
    std::string digest;
    T* const out = reinterpret_cast<T*>(target);
    auto read_and_decode = [&] {
      const std::size_t piece = check ? kReadPiece : size;
      while (got < size) {
        const std::size_t want = std::min(piece, size - got);
        std::size_t n = 0;
        if (!read_at(fd.get(), f->Position + got, want, buffer.data() + got, &n)) {
          read_error = errno;
          break;
        }
        got += n;
        if (n < want) break;
        if (check) {
          ready.store(got, std::memory_order_release);
          ready.notify_one();
        }
      }
      if (check) {
        ready.store(got | kDone, std::memory_order_release);
        ready.notify_one();
      }
      if (read_error != 0 || got != size) return;
      // The invalid pixels become the dummy as they are decoded.
      const std::int64_t top = count_limit(f->Header.HaveCutoff, f->Header.Cutoff);
      used =
          decode_byte_offset(buffer.data(), got, count, [out, top](std::size_t i, std::int64_t v) {
            out[i] = v < 0 || v > top ? static_cast<T>(kCountDummy) : static_cast<T>(v);
          });
    };
    auto digest_pieces = [&] {
      Md5 md5;
      std::size_t have = 0;
      for (;;) {
        const std::uint64_t state = ready.load(std::memory_order_acquire);
        const auto now = static_cast<std::size_t>(state & ~kDone);
        if (now > have) {
          md5.update(buffer.data() + have, now - have);
          have = now;
        } else if ((state & kDone) != 0) {
          break;
        } else {
          ready.wait(state, std::memory_order_acquire);
        }
      }
      const std::array<unsigned char, 16> d = md5.digest();
      digest = base64(d.data(), d.size());
    };
    // The reader is task 0: where the loop runs on one thread, it is done before the digest,
    // which then finds every piece in memory.
    workers_for(check ? 2 : 1, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t task = begin; task < end; ++task) {
        if (task == 0) {
          read_and_decode();
        } else {
          digest_pieces();
        }
      }
    });
    if (read_error != 0) return fail(std::strerror(read_error));
    if (got != size) return fail("its binary section is cut (the file is truncated)");
    if (check && digest != f->Md5) return fail("its data do not match their Content-MD5 (damaged)");
    if (used == -1) return fail("its byte-offset data end before the last pixel");
    if (used < 0) return fail("a byte-offset value lies outside 32 bits");
    return 0;
  }
};

}  // namespace

std::string cbf_content_md5(const unsigned char* data, std::size_t len) {
  Md5 md5;
  md5.update(data, len);
  const std::array<unsigned char, 16> d = md5.digest();
  return base64(d.data(), d.size());
}

bool is_cbf_file(FILE* file) {
  char start[6];
  return file != nullptr && std::fread(start, 1, sizeof start, file) == sizeof start &&
         std::memcmp(start, "###CBF", sizeof start) == 0;
}

int open_as_cbf_stream(const char* fname, const char* mode, int* pErrorValue) {
  auto set_error = [&](int value) {
    if (pErrorValue != nullptr) *pErrorValue = value;
  };
  if (fname == nullptr || mode == nullptr ||
      (std::strcmp(mode, "old") != 0 && std::strcmp(mode, "read") != 0)) {
    set_error(CouldNotOpenFile);
    return -1;
  }
  int stream = -1;
  auto fail = [&](int error) {
    if (stream >= 0) release_stream(stream);
    set_error(error);
    return -1;
  };
  try {
    auto source = std::make_unique<CbfSource>();
    source->name = fname;
    std::string why;
    source->fd = OwnedFd(open_regular(fname, O_RDONLY, &why));
    struct stat st {};
    if (!source->fd || fstat(source->fd.get(), &st) != 0) {
      std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, fname,
                   why.empty() ? "cannot be opened" : why.c_str());
      return fail(CouldNotOpenFile);
    }
    why = scan(source->fd.get(), static_cast<std::uint64_t>(st.st_size), source->frames);
    if (!why.empty()) {
      std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, fname, why.c_str());
      return fail(CouldNotOpenFile);
    }
    FilePtr channel = open_regular_stream(fname);
    if (!channel) {
      std::fprintf(stderr, "%s %s: cannot be opened\n", kOpenPrefix, fname);
      return fail(CouldNotOpenFile);
    }
    const auto count = static_cast<QmrLong>(source->frames.size());
    const int opened =
        open_frame_stream(fname, std::move(source), std::move(channel), count, pErrorValue);
    if (opened < 0) return -1;
    stream = opened;
  } catch (const std::bad_alloc&) {
    return fail(CouldNotMallocMemory);
  }
  set_error(RoutineSucceeded);
  return stream;
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

std::int64_t cbf_decode_byte_offset(const unsigned char* in, std::size_t len, std::int32_t* out,
                                    std::size_t n) {
  return decode_byte_offset(
      in, len, n, [out](std::size_t i, std::int64_t v) { out[i] = static_cast<std::int32_t>(v); });
}

int open_as_cbf_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  const int stream = open_as_cbf_stream(fname, mode, pErrorValue);
  if (pstatus != nullptr) *pstatus = stream >= 0 ? status_success : status_error;
  return stream;
}
