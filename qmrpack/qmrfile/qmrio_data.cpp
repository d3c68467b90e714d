// Binary arrays: the names of data types, machine types, byte orders and compressions;
// dimension arrays; loading a stored array from the file or from an external binary file;
// byte swapping, raster normalization and conversion to the caller's machine type; writing
// arrays in their stored form and with the output settings.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QMR_HAVE_AVX2_SWAP 1
#endif

#include "qmrpack/expr/numio.h"
#include "qmrpack/geometry/raster.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

struct DataTypeRow {
  const char* names[3];
  std::size_t size;
  int machine_type;
};

constexpr DataTypeRow kDataTypes[] = {
    {{"Invalid", "Invalid", "Invalid"}, 0, InvalidMachineType},
    {{"UnsignedByte", "Unsigned8", "UnsignedByte"}, 1, MUnsignedChar},
    {{"SignedByte", "Signed8", "SignedByte"}, 1, MChar},
    {{"UnsignedShort", "Unsigned16", "UnsignedShort"}, 2, MUnsignedShort},
    {{"SignedShort", "Signed16", "SignedShort"}, 2, MShort},
    {{"UnsignedInteger", "Unsigned32", "UnsignedLong"}, 4, MUnsignedLong},
    {{"SignedInteger", "Signed32", "SignedLong"}, 4, MLong},
    {{"Unsigned64", "Unsigned64", "Unsigned64"}, 8, InvalidMachineType},
    {{"Signed64", "Signed64", "Signed64"}, 8, InvalidMachineType},
    {{"FloatValue", "FloatIEEE32", "Float"}, 4, MFloat},
    {{"DoubleValue", "FloatIEEE64", "Double"}, 8, MDouble},
    {{"QuadrupleValue", "FloatIEEE128", "Quadruple"}, 0, InvalidMachineType},
    {{"UnAssigned", "UnAssigned", "UnAssigned"}, 0, InvalidMachineType},
};
constexpr int kDataTypeCount = static_cast<int>(std::size(kDataTypes));

struct MachineTypeRow {
  const char* name;
  std::size_t size;
  int data_type;
};

constexpr MachineTypeRow kMachineTypes[] = {
    {"Invalid", 0, InvalidDataType}, {"unsigned char", 1, UnsignedByte},
    {"char", 1, SignedByte},         {"unsigned short", 2, UnsignedShort},
    {"short", 2, SignedShort},       {"unsigned int", 4, UnsignedInteger},
    {"int", 4, SignedInteger},       {"unsigned long", 4, UnsignedInteger},
    {"long", 4, SignedInteger},      {"float", 4, FloatValue},
    {"double", 8, DoubleValue},
};
constexpr int kMachineTypeCount = static_cast<int>(std::size(kMachineTypes));

constexpr const char* kByteOrders[] = {"Invalid", "LowByteFirst", "HighByteFirst",
                                       "FixedByteOrder"};
constexpr const char* kCompressions[] = {"Invalid", "None", "GzipCompression", "ZCompression"};

// Deflate cannot compress better than about 1032:1; a compressed section that would have to
// expand further is corrupt, and refusing it early avoids allocating the claimed size.
constexpr std::uint64_t kMaxInflateRatio = 1032;
constexpr std::uint64_t kInflateSlack = 1024;
// Bytes read at once when the items are swapped while they are read.
constexpr std::size_t kSwapPiece = 256 * 1024;
// Arrays of at least this many bytes in a regular file are read in pieces of kReadPiece on the
// worker threads: copying a file's cached pages runs in parallel in the kernel. A piece is a
// whole huge page of an aligned target, so that no two threads fault in one page together.
constexpr std::size_t kParallelRead = 4 * 1024 * 1024;
constexpr std::size_t kReadPiece = 2 * 1024 * 1024;

// Reads `len` bytes from the current position `pos` of `channel` into `target`, swapping items
// of `item` bytes when `swap`, and returns how many bytes were read without a gap from the
// start (len when all of them). The stream is left at pos plus that count.
std::size_t read_array_bytes(std::FILE* channel, std::uint64_t pos, unsigned char* target,
                             std::size_t len, std::size_t item, bool swap) {
  const int fd = fileno(channel);
  struct stat st {};
  if (len >= kParallelRead && item > 0 && kReadPiece % item == 0 && workers_count() > 1 &&
      fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Each piece is read by exactly one thread into its own part of the target; a short or
    // failed piece ends the array there, as a short fread would.
    const std::size_t pieces = (len + kReadPiece - 1) / kReadPiece;
    std::vector<std::size_t> done(pieces, 0);
    workers_for_chunks(
        static_cast<std::int64_t>(pieces), 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t p = begin; p < end; ++p) {
            const std::size_t at = static_cast<std::size_t>(p) * kReadPiece;
            const std::size_t want = std::min(kReadPiece, len - at);
            std::size_t got = 0;
            while (got < want) {
              const ssize_t n =
                  pread(fd, target + at + got, want - got, static_cast<off_t>(pos + at + got));
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) break;
              got += static_cast<std::size_t>(n);
            }
            if (swap) qmr_bswap(target + at, target + at, item, got / item);
            done[static_cast<std::size_t>(p)] = got;
          }
        });
    std::size_t total = 0;
    for (const std::size_t got : done) {
      total += got;
      if (got != kReadPiece) break;
    }
    total = std::min(total, len);
    if (fseeko(channel, static_cast<off_t>(pos + total), SEEK_SET) != 0) return 0;
    return total;
  }
  const std::size_t piece = swap ? kSwapPiece / item * item : len;
  std::size_t got = 0;
  while (got < len) {
    const std::size_t want = std::min(piece, len - got);
    const std::size_t n = std::fread(target + got, 1, want, channel);
    if (swap) qmr_bswap(target + got, target + got, item, n / item);
    got += n;
    if (n != want) break;
  }
  return got;
}

void set_error(int* pErrorValue, int value) {
  if (pErrorValue != nullptr) *pErrorValue = value;
}

void set_status(int* pstatus, int value) {
  if (pstatus != nullptr) *pstatus = value;
}

// ---- conversion --------------------------------------------------------------------------

template <class D>
D limited(double v) {
  if (std::isnan(v)) return D{0};
  if (v <= static_cast<double>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
  if (v >= static_cast<double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
  return static_cast<D>(v);
}

// One value of source type S plus offset o as destination type D.
template <class D, class S>
D convert_value(S x, QmrLong o) {
  if constexpr (std::is_floating_point_v<S>) {
    if constexpr (std::is_same_v<D, std::uint16_t>) {
      return limited<std::uint16_t>(std::floor(static_cast<double>(x) + o + 0.5));
    } else if constexpr (std::is_same_v<D, std::int16_t>) {
      const auto o16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(o));
      return limited<std::int16_t>(std::floor(static_cast<double>(x) + o16 + 0.5));
    } else if constexpr (std::is_same_v<D, std::int32_t>) {
      return limited<std::int32_t>(std::floor(static_cast<double>(x) + o + 0.5));
    } else if constexpr (std::is_same_v<D, float>) {
      if constexpr (std::is_same_v<S, float>) return x + static_cast<float>(o);
      return static_cast<float>(x + o);
    } else {
      return static_cast<double>(x) + o;
    }
  } else {
    const std::int64_t sum = static_cast<std::int64_t>(x) + o;
    if constexpr (std::is_same_v<D, std::uint16_t>) {
      return static_cast<std::uint16_t>(std::clamp<std::int64_t>(sum, 0, 65535));
    } else if constexpr (std::is_same_v<D, std::int16_t>) {
      const auto o16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(o));
      const auto bits = static_cast<std::uint16_t>(static_cast<std::int64_t>(x) + o16);
      return static_cast<std::int16_t>(bits);
    } else if constexpr (std::is_same_v<D, std::int32_t>) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
    } else {
      return static_cast<D>(sum);
    }
  }
}

// Source and destination may be the same buffer: items are visited in the order in which no
// item is overwritten before it is read.
//
// Large arrays are converted on the worker threads wherever no item of one range is written
// where another range still reads: always into another buffer, and in place when both types
// have one size. In place into a wider type, the items whose new place lies wholly beyond the
// old array go first, all at once; what remains is the same task for the leading items.
// Narrowing in place stays on one thread.
template <class D, class S>
void convert_items(unsigned char* dest, const unsigned char* src, QmrLong o, std::size_t n) {
  constexpr std::size_t kParallelItems = std::size_t{1} << 18;
  auto one = [&](std::size_t i) {
    S x;
    std::memcpy(&x, src + i * sizeof(S), sizeof(S));
    const D y = convert_value<D>(x, o);
    std::memcpy(dest + i * sizeof(D), &y, sizeof(D));
  };
  auto parallel = [&](std::size_t begin, std::size_t end) {
    workers_for(static_cast<std::int64_t>(end - begin), 1 << 14,
                [&](std::int64_t b, std::int64_t e) {
                  for (auto i = static_cast<std::size_t>(b); i < static_cast<std::size_t>(e); ++i) {
                    one(begin + i);
                  }
                });
  };
  const bool threads = n >= kParallelItems && workers_count() > 1;
  const bool in_place = dest == src;
  if (threads && (!in_place || sizeof(S) == sizeof(D))) {
    parallel(0, n);
    return;
  }
  if constexpr (sizeof(S) >= sizeof(D)) {
    for (std::size_t i = 0; i < n; ++i) one(i);
  } else {
    std::size_t rest = n;
    if (threads) {
      while (rest >= kParallelItems) {
        // From `first` on, item i is written at i * sizeof(D) or later, beyond the
        // rest * sizeof(S) bytes that the items before `rest` are read from.
        const std::size_t first = (rest * sizeof(S) + sizeof(D) - 1) / sizeof(D);
        parallel(first, rest);
        rest = first;
      }
    }
    for (std::size_t i = rest; i-- > 0;) one(i);
  }
}

template <class D>
int convert_from(unsigned char* dest, const unsigned char* src, QmrLong o, int mtype_src,
                 std::size_t n) {
  switch (mtype_src) {
    case MUnsignedChar:
      convert_items<D, std::uint8_t>(dest, src, o, n);
      return 0;
    case MChar:
      convert_items<D, std::int8_t>(dest, src, o, n);
      return 0;
    case MUnsignedShort:
      convert_items<D, std::uint16_t>(dest, src, o, n);
      return 0;
    case MShort:
      convert_items<D, std::int16_t>(dest, src, o, n);
      return 0;
    case MUnsignedInteger:
    case MUnsignedLong:
      convert_items<D, std::uint32_t>(dest, src, o, n);
      return 0;
    case MInteger:
    case MLong:
      convert_items<D, std::int32_t>(dest, src, o, n);
      return 0;
    case MFloat:
      if constexpr (std::is_same_v<D, float>) {
        if (o == 0) {
          if (dest != src && n != 0) std::memmove(dest, src, n * sizeof(float));
          return 0;
        }
      }
      convert_items<D, float>(dest, src, o, n);
      return 0;
    case MDouble:
      if constexpr (std::is_same_v<D, double>) {
        if (o == 0) {
          if (dest != src && n != 0) std::memmove(dest, src, n * sizeof(double));
          return 0;
        }
      }
      convert_items<D, double>(dest, src, o, n);
      return 0;
    default:
      return -1;
  }
}

bool convertible(int mtype_dest, int mtype_src) {
  const bool dest_ok = mtype_dest == MUnsignedShort || mtype_dest == MShort ||
                       mtype_dest == MInteger || mtype_dest == MLong || mtype_dest == MFloat ||
                       mtype_dest == MDouble;
  return dest_ok && mtype_src >= MUnsignedChar && mtype_src <= MDouble;
}

// ---- loading -----------------------------------------------------------------------------

// A numeric description key read as a long expression, or its default with a warning.
QmrLong description_long(DataBlock& block, const char* key, QmrLong fallback) {
  const std::string* text = search_general(block, key);
  if (text == nullptr) return fallback;
  int errval = 0;
  const QmrLong value = num_str2long(text->c_str(), nullptr, &errval);
  if (errval == NumSuccess) return value;
  std::fprintf(stderr, "WARNING: Failed to convert header value %s = %s\n", key, text->c_str());
  std::fprintf(stderr, "         Using %s = %" PRId32 "\n", key, fallback);
  return fallback;
}

int description_name(DataBlock& block, const char* key, const char* fallback,
                     int (*convert)(const char*)) {
  const std::string* text = search_general(block, key);
  return convert(text != nullptr ? text->c_str() : fallback);
}

// The writable bytes of the block's data: its own buffer or the caller's `buffer` that it
// refers to; other data (a caller's constant array) are first copied into its own buffer.
unsigned char* writable_data(DataBlock& block, void* buffer) {
  if (!block.DataBuffer.empty() && block.Data == block.DataBuffer.data()) {
    return block.DataBuffer.data();
  }
  if (buffer != nullptr && block.Data == buffer) return static_cast<unsigned char*>(buffer);
  std::vector<unsigned char> copy(block.Data, block.Data + block.DataLen);
  block.DataBuffer = std::move(copy);
  block.Data = block.DataBuffer.data();
  block.DataBufferLen = block.DataBuffer.size();
  block.Flags.ExternalDataAlloc = false;
  return block.DataBuffer.data();
}

}  // namespace

std::string directory_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool binary_name_allowed(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

FilePtr open_binary_file(const DataBlock& block, const char* prefix) {
  if (!binary_name_allowed(block.BinaryFileName)) {
    std::fprintf(stderr, "%s binary file name %s is absolute or leaves the directory\n", prefix,
                 block.BinaryFileName.c_str());
    return nullptr;
  }
  // Resolved beneath the directory of the data file, without blocking on a FIFO.
  const std::string directory = directory_of(block.Chain->File->Name);
  std::string why;
  int fd = open_beneath(directory, block.BinaryFileName, &why);
  if (fd < 0 && errno == ENOENT && block.BinaryFileName.find('.') == std::string::npos) {
    fd = open_beneath(directory, block.BinaryFileName + ".", &why);
  }
  FilePtr external;
  if (fd >= 0) external.reset(fdopen(fd, "rb"));
  if (!external) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "%s binary file %s%s: %s\n", prefix, directory.c_str(),
                 block.BinaryFileName.c_str(), why.c_str());
  }
  return external;
}

std::uint64_t stream_size(FILE* file) {
  struct stat st;
  if (file == nullptr || fstat(fileno(file), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t qmr_dim_product(const QmrLong* dim) {
  if (dim == nullptr || dim[0] <= 0) return 0;
  std::size_t product = 1;
  for (QmrLong i = 1; i <= dim[0]; ++i) {
    if (dim[i] <= 0) return 0;
    const auto extent = static_cast<std::size_t>(dim[i]);
    if (product > std::numeric_limits<std::size_t>::max() / extent) return 0;
    product *= extent;
  }
  return product;
}

bool copydim(QmrLong* buffer, QmrLong n, const std::vector<QmrLong>& dim) {
  if (buffer == nullptr || n < 0 || n > QmrMaxDimensions || dim.empty()) return false;
  const QmrLong have = dim[0];
  for (QmrLong i = n + 1; i <= have; ++i) {
    if (dim[static_cast<std::size_t>(i)] != 1) return false;
  }
  buffer[0] = n;
  for (QmrLong i = 1; i <= n; ++i) buffer[i] = i <= have ? dim[static_cast<std::size_t>(i)] : 1;
  return true;
}

int read_dimensions(DataBlock& block, std::vector<QmrLong>& dim) {
  std::vector<QmrLong> extents;
  char key[32];
  for (int n = 1; n <= QmrMaxDimensions; ++n) {
    std::snprintf(key, sizeof key, "Dim_%d", n);
    const std::string* text = search_general(block, key);
    if (text == nullptr) break;
    int errval = 0;
    const QmrLong extent = num_str2long(text->c_str(), nullptr, &errval);
    // A negative extent describes no array: refused like a value that does not evaluate.
    if (errval != NumSuccess || extent < 0) {
      std::fprintf(stderr, "ERROR: Failed to read header value %s\n", key);
      return -1;
    }
    extents.push_back(extent);
  }
  if (extents.empty()) return -1;
  dim.assign(1, static_cast<QmrLong>(extents.size()));
  dim.insert(dim.end(), extents.begin(), extents.end());
  dim.push_back(0);
  return 0;
}

int get_binary_array(DataBlock& block, void* buffer, std::size_t buflen, bool must_use_buffer,
                     int mtype) {
  const char* const prefix = "ERROR: get_binary_array:";
  DataFile& file = *block.Chain->File;

  std::vector<QmrLong> dim;
  if (read_dimensions(block, dim) != 0) return -1;
  int data_type = description_name(block, "DataType", "FloatValue", qmr_string2datatype);
  const int byte_order =
      description_name(block, "ByteOrder", "HighByteFirst", qmr_string2byteorder);
  const int compression = description_name(block, "Compression", "None", qmr_string2compression);
  const QmrLong value_offset = description_long(block, "DataValueOffset", 0);
  const QmrLong raster = description_long(block, "DataRasterConfiguration", 1);
  // A view that converts its values as it makes them loads the array as the wanted type; with
  // an offset or another raster the conversion has more to do, and the stored type is loaded.
  BlockSource* const source = file.Source.get();
  const bool made_as = source != nullptr && mtype != 0 && value_offset == 0 && raster == 1 &&
                       source->reads_as(mtype);
  if (made_as) data_type = qmr_machinetype2datatype(mtype);

  std::uint64_t count = 1;
  for (QmrLong i = 1; i <= dim[0]; ++i) {
    const auto extent = static_cast<std::uint64_t>(dim[static_cast<std::size_t>(i)]);
    if (extent != 0 && count > UINT64_MAX / extent) count = UINT64_MAX;
    count = extent == 0 ? 0 : std::min(count * extent, UINT64_MAX);
  }
  const std::size_t item = qmr_data_sizeof(data_type);
  const std::uint64_t data_len64 = count > UINT64_MAX / 8 ? UINT64_MAX : count * item;

  // The source and the number of bytes it has for this block.
  FilePtr external;
  FILE* channel = file.Channel.get();
  std::uint64_t pos = block.BinaryPos;
  std::uint64_t section = block.BinaryLen;
  // Set when the file ends inside the block's binary section: a cut file.
  std::uint64_t cut_section = 0;
  // The frames of a view of another format come from its reader, uncompressed.
  if (source != nullptr) {
    if (compression != UnCompressed || data_len64 > SIZE_MAX) {
      std::fprintf(stderr, "%s frame %s cannot be read\n", prefix, block_id(block).c_str());
      return -1;
    }
  } else if (!block.BinaryFileName.empty()) {
    if (!block.BinaryFileFault.empty()) {
      std::fprintf(stderr, "%s %s is not a byte count in the binary file\n", prefix,
                   block.BinaryFileFault.c_str());
      return -1;
    }
    external = open_binary_file(block, prefix);
    if (!external) return -1;
    channel = external.get();
    pos = block.BinaryFilePos;
    const std::uint64_t size = stream_size(channel);
    const std::uint64_t rest = pos < size ? size - pos : 0;
    section = block.BinaryFileLen != 0 ? std::min<std::uint64_t>(block.BinaryFileLen, rest) : rest;
  } else {
    const std::uint64_t size = stream_size(channel);
    if (pos + section > size) cut_section = section;
    section = std::min(section, pos < size ? size - pos : 0);
  }
  // One line that names the file and the block when the array cannot be read because the
  // file was cut.
  auto report_cut = [&] {
    std::fprintf(stderr,
                 "%s %s is truncated: the binary section of block %s holds %llu of its %llu "
                 "bytes\n",
                 prefix, file.Name.c_str(), block_id(block).c_str(),
                 static_cast<unsigned long long>(section),
                 static_cast<unsigned long long>(cut_section));
    return -1;
  };
  if (channel == nullptr && source == nullptr) {
    std::fprintf(stderr, "%s fseek\n", prefix);
    return -1;
  }
  // The array may lie where a background write has not yet stored its bytes.
  if (source == nullptr) wait_deferred_write_to(channel);

  const bool compressed = compression != UnCompressed;
  // An uncompressed array must lie within its section; a compressed one must be a size that
  // the section can expand to.
  if (source == nullptr && !compressed && data_len64 > section) {
    if (cut_section != 0) return report_cut();
    std::fprintf(stderr, "%s read bytes %zu | %lu less than array size %zu | %lu\n", prefix,
                 static_cast<std::size_t>(section), static_cast<unsigned long>(section),
                 static_cast<std::size_t>(data_len64), static_cast<unsigned long>(data_len64));
    return -1;
  }
  if (compressed && data_len64 > section * kMaxInflateRatio + kInflateSlack) {
    std::fprintf(stderr, "%s compressed section of %zu bytes cannot hold %zu bytes\n", prefix,
                 static_cast<std::size_t>(section), static_cast<std::size_t>(data_len64));
    return -1;
  }
  const auto data_len = static_cast<std::size_t>(data_len64);
  // A compressed stream may be longer than the array it holds (small or incompressible
  // arrays): the whole section is offered, and inflating stops at the end of the stream.
  const std::size_t to_read = compressed ? static_cast<std::size_t>(section) : data_len;

  if (source == nullptr && (pos > static_cast<std::uint64_t>(INT64_MAX) ||
                            fseeko(channel, static_cast<off_t>(pos), SEEK_SET) != 0)) {
    std::fprintf(stderr, "%s fseek\n", prefix);
    return -1;
  }

  // The target buffer. A buffer that the block's array already lies in is the caller's own
  // when the block refers to it (read into it before): the array is loaded into it again. It is
  // the block's own buffer, handed out earlier, otherwise.
  const bool have_buffer = buffer != nullptr && (buffer != block.Data ||
                                                 block.Flags.ExternalDataAlloc || must_use_buffer);
  if (block.Flags.ExternalDataAlloc) {
    block.Data = nullptr;
    block.DataBufferLen = 0;
    block.Flags.ExternalDataAlloc = false;
  }
  if (block.DataBuffer.size() < data_len || must_use_buffer) {
    block.DataBuffer.clear();
    block.DataBuffer.shrink_to_fit();
    if (block.Data != nullptr && !block.Flags.ExternalDataAlloc) block.Data = nullptr;
  }
  unsigned char* target = nullptr;
  std::size_t target_len = 0;
  bool caller_buffer = false;
  if (!have_buffer || (buflen < data_len && !must_use_buffer)) {
    if (block.DataBuffer.size() < data_len) {
      try {
        block.DataBuffer.resize(data_len);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s malloc\n", prefix);
        return -1;
      }
    }
    target = block.DataBuffer.data();
    target_len = block.DataBuffer.size();
  } else {
    if (buflen < data_len) {
      std::fprintf(stderr, "%s supplied buffer < %zu | %lu bytes\n", prefix, data_len,
                   static_cast<unsigned long>(data_len));
      return -1;
    }
    target = static_cast<unsigned char*>(buffer);
    target_len = buflen;
    caller_buffer = true;
  }

  std::size_t got = 0;
  int loaded_order = made_as ? qmr_byteorder() : byte_order;
  if (source != nullptr) {
    const int read = made_as ? source->read_array_as(block, mtype, target, data_len)
                             : source->read_array(block, target, data_len);
    if (read != 0) return -1;
    got = data_len;
  } else if (!compressed) {
    // Items in the other byte order are swapped piece by piece while the piece just read is
    // still in the cache, instead of in a second pass over the whole array.
    const bool swap = item > 1 && byte_order != qmr_byteorder();
    got = read_array_bytes(channel, pos, target, data_len, item, swap);
    if (got != data_len) {
      std::fprintf(stderr, "%s fread\n", prefix);
      return -1;
    }
    if (swap) loaded_order = qmr_byteorder();
  } else {
    int errval = 0;
    if (cmpr_frinflate(target, data_len, channel, to_read, compression, &got, &errval) != 0) {
      std::fprintf(stderr, "%s cmpr_frinflate errval=%d\n", prefix, errval);
      if (cut_section != 0) report_cut();
      return -1;
    }
  }
  if (got != data_len) {
    if (cut_section != 0) return report_cut();
    std::fprintf(stderr, "%s read bytes %zu | %lu less than array size %zu | %lu\n", prefix, got,
                 static_cast<unsigned long>(got), data_len, static_cast<unsigned long>(data_len));
    return -1;
  }
  if (external && std::fclose(external.release()) != 0) {
    std::fprintf(stderr, "%s fclose\n", prefix);
    return -1;
  }

  block.Data = target;
  block.Flags.ExternalDataAlloc = caller_buffer;
  block.DataLen = data_len;
  block.DataBufferLen = target_len;
  block.DataDim = std::move(dim);
  block.DataType = data_type;
  block.DataByteOrder = loaded_order;
  block.DataRasterConfiguration = raster;
  block.DataValueOffset = value_offset;
  block.DataCompression = UnCompressed;
  block.Flags.DataExternal = false;
  return 0;
}

int read_data_array(DataBlock& block, void* buffer, std::size_t buflen, bool must_use_buffer,
                    QmrLong* dim, int* pErrorValue, int mtype) {
  if (block.Flags.DataExternal &&
      get_binary_array(block, buffer, buflen, must_use_buffer, mtype) != 0) {
    set_error(pErrorValue, CouldNotGetBinaryArray);
    return -1;
  }
  if (dim != nullptr && !copydim(dim, dim[0], block.DataDim)) {
    set_error(pErrorValue, NotNdData);
    return -1;
  }
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

int renorm_data_array(DataBlock& block, void* buffer, std::size_t buflen, int mtype,
                      int* pErrorValue) {
  const char* const prefix = "ERROR: renorm_data_array:";
  if (block.Flags.DataExternal) {
    set_error(pErrorValue, ExternalData);
    return -1;
  }
  if (block.DataDim.empty()) {
    set_error(pErrorValue, MissingArrayDimensions);
    return -1;
  }
  void* const caller = buffer;
  if (buffer == block.Data) buffer = nullptr;
  const int mtype_src = qmr_datatype2machinetype(block.DataType);
  // Checked before anything is changed in place, so that a refused conversion leaves the
  // loaded array as it was.
  if (!convertible(mtype, mtype_src)) {
    set_error(pErrorValue, DataConversionFailed);
    return -1;
  }
  const std::size_t count = qmr_dim_product(block.DataDim.data());
  const std::size_t out_len = qmr_machine_sizeof(mtype) * count;
  const std::size_t item = qmr_data_sizeof(block.DataType);
  if (count * item > block.DataLen) {
    set_error(pErrorValue, DataConversionFailed);
    return -1;
  }
  if ((buffer != nullptr && buflen < out_len) ||
      (buffer == nullptr && block.Flags.ExternalDataAlloc && block.DataBufferLen < out_len)) {
    std::fprintf(stderr, "%s allocated buffer < %zu | %lu bytes\n", prefix, out_len,
                 static_cast<unsigned long>(out_len));
    set_error(pErrorValue, DataConversionFailed);
    return -1;
  }

  unsigned char* const stored = writable_data(block, caller);
  unsigned char* src = stored;
  if (block.DataByteOrder != qmr_byteorder()) {
    if (item > 1) qmr_bswap(src, src, item, count);
    block.DataByteOrder = qmr_byteorder();
  }

  std::vector<unsigned char> normal;
  if (block.DataRasterConfiguration != 1) {
    try {
      normal.resize(count * item);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s malloc of %zu | %lu bytes failed\n", prefix, count * item,
                   static_cast<unsigned long>(count * item));
      set_error(pErrorValue, CouldNotMallocMemory);
      return -1;
    }
    if (count != 0 && raster_normalization(normal.data(), src, block.DataDim.data(),
                                           block.DataRasterConfiguration, item, nullptr) != 0) {
      set_error(pErrorValue, DataConversionFailed);
      return -1;
    }
    src = normal.data();
    block.DataRasterConfiguration = 1;
  }

  unsigned char* dest = nullptr;
  std::vector<unsigned char> fresh;
  const bool own_buffer = !block.Flags.ExternalDataAlloc;
  const std::size_t block_room = own_buffer ? block.DataBuffer.size() : block.DataBufferLen;
  if (buffer != nullptr) {
    dest = static_cast<unsigned char*>(buffer);
  } else if (block_room >= out_len) {
    dest = stored;
  } else {
    try {
      fresh.resize(out_len);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s malloc of %zu | %lu bytes failed\n", prefix, out_len,
                   static_cast<unsigned long>(out_len));
      set_error(pErrorValue, CouldNotMallocMemory);
      return -1;
    }
    dest = fresh.data();
  }
  if (count != 0 &&
      qmr_machine2machine(dest, mtype, src, block.DataValueOffset, mtype_src, count) != 0) {
    set_error(pErrorValue, DataConversionFailed);
    return -1;
  }

  if (buffer != nullptr) {
    block.DataBuffer.clear();
    block.DataBuffer.shrink_to_fit();
    block.Flags.ExternalDataAlloc = true;
    block.DataBufferLen = buflen;
  } else if (!fresh.empty() || out_len == 0) {
    if (!fresh.empty()) block.DataBuffer = std::move(fresh);
    block.Flags.ExternalDataAlloc = false;
    block.DataBufferLen = block.DataBuffer.size();
    dest = block.DataBuffer.data();
  }
  block.Data = dest;
  block.DataLen = out_len;
  block.DataValueOffset = 0;
  block.DataType = 0;
  if (block.Flags.InternalData) {
    // A block held in memory (a "temp" file) has nothing to load again: the converted array
    // becomes its stored form, in the block's own buffer, so that later reads convert from
    // it instead of failing.
    if (block.Flags.ExternalDataAlloc) {
      block.DataBuffer.assign(dest, dest + out_len);
      block.Data = block.DataBuffer.data();
      block.DataBufferLen = block.DataBuffer.size();
      block.Flags.ExternalDataAlloc = false;
    }
    block.DataType = qmr_machinetype2datatype(mtype);
    set_error(pErrorValue, RoutineSucceeded);
    return 0;
  }
  // The converted array is no longer the stored one: a later read loads it again.
  block.Flags.DataExternal = true;
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

// ---- tables ----------------------------------------------------------------------------------

const char* qmr_datatype2string(int type) {
  return type >= 0 && type < kDataTypeCount ? kDataTypes[type].names[0] : kDataTypes[0].names[0];
}

int qmr_string2datatype(const char* name) {
  if (name == nullptr) return InvalidDataType;
  for (int column = 0; column < 3; ++column) {
    for (int type = 0; type < kDataTypeCount; ++type) {
      if (compare_keys(name, kDataTypes[type].names[column], 1) == 0) return type;
    }
  }
  return InvalidDataType;
}

const char* qmr_byteorder2string(int order) {
  return order >= 1 && order <= 2 ? kByteOrders[order] : kByteOrders[0];
}

int qmr_string2byteorder(const char* name) {
  if (name == nullptr) return InvalidByteOrder;
  for (int order = 0; order < static_cast<int>(std::size(kByteOrders)); ++order) {
    if (compare_keys(name, kByteOrders[order], 1) == 0) return order;
  }
  return InvalidByteOrder;
}

const char* qmr_compression2string(int c) {
  return c >= 0 && c < static_cast<int>(std::size(kCompressions)) ? kCompressions[c]
                                                                  : kCompressions[0];
}

int qmr_string2compression(const char* name) {
  if (name == nullptr) return 0;
  for (int c = 0; c < static_cast<int>(std::size(kCompressions)); ++c) {
    if (compare_keys(name, kCompressions[c], 1) == 0) return c;
  }
  static const struct {
    const char* name;
    int c;
  } aliases[] = {{"UnCompressed", UnCompressed},
                 {"NoSpecificValue", UnCompressed},
                 {"Gzip", GzipCompression},
                 {"Z", ZCompression}};
  for (const auto& alias : aliases) {
    if (compare_keys(name, alias.name, 1) == 0) return alias.c;
  }
  QmrULong number = 0;
  if (parse_ulong32(name, &number) && number >= 1 && number <= 3) return static_cast<int>(number);
  return 0;
}

std::size_t qmr_data_sizeof(int type) {
  return type >= 0 && type < kDataTypeCount ? kDataTypes[type].size : 0;
}

std::size_t qmr_machine_sizeof(int mtype) {
  return mtype >= 0 && mtype < kMachineTypeCount ? kMachineTypes[mtype].size : 0;
}

int qmr_datatype2machinetype(int type) {
  return type >= 0 && type < kDataTypeCount ? kDataTypes[type].machine_type : InvalidMachineType;
}

int qmr_machinetype2datatype(int mtype) {
  return mtype >= 0 && mtype < kMachineTypeCount ? kMachineTypes[mtype].data_type : InvalidDataType;
}

void qmr_showdatatypes(int full) {
  if (full) std::printf(" %15s               = %15s\n", "DataType", "MachineType");
  for (int type = 1; type < kDataTypeCount; ++type) {
    const int mtype = kDataTypes[type].machine_type;
    if (!full && mtype == InvalidMachineType) continue;
    std::printf(" %15s (%5lu bytes) = %15s (%5lu bytes)\n", kDataTypes[type].names[0],
                static_cast<unsigned long>(kDataTypes[type].size), kMachineTypes[mtype].name,
                static_cast<unsigned long>(kMachineTypes[mtype].size));
  }
}

// ---- swapping and conversion ---------------------------------------------------------------

namespace {

#if defined(QMR_HAVE_AVX2_SWAP)
// Swaps the bytes of 4-byte items 32 bytes at a time; returns the number of items done.
// Compiled for AVX2 and used only where the processor has it.
__attribute__((target("avx2"))) std::size_t bswap32_avx2(unsigned char* out,
                                                         const unsigned char* in, std::size_t n) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm256_shuffle_epi8(v, order));
  }
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void qmr_bswap(void* dest, const void* src, std::size_t item, std::size_t n) {
  if (dest == nullptr || src == nullptr) {
    std::fputs("SEVERE: qmr_bswap: NULL pointer\n", stderr);
    std::exit(-1);
  }
  auto* out = static_cast<unsigned char*>(dest);
  const auto* in = static_cast<const unsigned char*>(src);
  switch (item) {
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(out + 2 * i, &v, 2);
      }
      return;
    case 4: {
      std::size_t i = 0;
#if defined(QMR_HAVE_AVX2_SWAP)
      if (have_avx2()) i = bswap32_avx2(out, in, n);
#endif
#if defined(__SSE2__)
      // The compiler does not vectorize the scalar loop for the base instruction set: four
      // items at a time, halves swapped by word shuffles, bytes by shifts.
      for (; i + 4 <= n; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        v = _mm_shufflelo_epi16(v, 0xB1);
        v = _mm_shufflehi_epi16(v, 0xB1);
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), v);
      }
#endif
      for (; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(out + 4 * i, &v, 4);
      }
      return;
    }
    case 8:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v;
        std::memcpy(&v, in + 8 * i, 8);
        v = __builtin_bswap64(v);
        std::memcpy(out + 8 * i, &v, 8);
      }
      return;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* a = in + i * item;
        unsigned char* b = out + i * item;
        if (a == b) {
          std::reverse(b, b + item);
        } else {
          std::reverse_copy(a, a + item, b);
        }
      }
  }
}

int qmr_machine2machine(void* dest, int mtype_dest, const void* src, QmrLong value_offset,
                        int mtype_src, std::size_t n) {
  if (dest == nullptr || src == nullptr) {
    std::fputs("SEVERE: qmr_machine2machine: NULL pointer\n", stderr);
    std::exit(-1);
  }
  if (!convertible(mtype_dest, mtype_src)) return -1;
  auto* out = static_cast<unsigned char*>(dest);
  const auto* in = static_cast<const unsigned char*>(src);
  switch (mtype_dest) {
    case MUnsignedShort:
      return convert_from<std::uint16_t>(out, in, value_offset, mtype_src, n);
    case MShort:
      return convert_from<std::int16_t>(out, in, value_offset, mtype_src, n);
    case MInteger:
    case MLong:
      return convert_from<std::int32_t>(out, in, value_offset, mtype_src, n);
    case MFloat:
      return convert_from<float>(out, in, value_offset, mtype_src, n);
    case MDouble:
      return convert_from<double>(out, in, value_offset, mtype_src, n);
    default:
      return -1;
  }
}

// ---- public array interface -----------------------------------------------------------------

void qmr_write_data_raw(int stream, QmrLong DataNumber, QmrLong DataChain, const QmrLong* Dim,
                        const void* pData, int DataType, QmrLong DataValueOffset, int ByteOrder,
                        QmrLong RasterConfiguration, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  try {
    if (Dim == nullptr || Dim[0] < 1 || Dim[0] > QmrMaxDimensions) {
      set_error(pErrorValue, MissingArrayDimensions);
      return;
    }
    std::uint64_t count = 1;
    for (QmrLong i = 1; i <= Dim[0]; ++i) {
      if (Dim[i] < 0) {
        set_error(pErrorValue, CouldNotWriteDimension);
        return;
      }
      count *= static_cast<std::uint64_t>(Dim[i]);
      if (count > UINT32_MAX) count = UINT64_MAX / 16;  // stays too large, never overflows
    }
    const std::uint64_t data_len = count * qmr_data_sizeof(DataType);
    // Arrays without an item size, without data, of the general block (which is never
    // released, so it could not stop referring to the caller's array) or larger than a file
    // can hold are not written.
    if (qmr_data_sizeof(DataType) == 0 || (pData == nullptr && data_len != 0) || DataChain == 0 ||
        data_len > UINT32_MAX) {
      set_error(pErrorValue, CouldNotWriteBinary);
      return;
    }
    DataBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) return;

    char text[32];
    for (QmrLong i = 1; i <= Dim[0]; ++i) {
      std::snprintf(text, sizeof text, "%" PRId32, Dim[i]);
      char key[32];
      std::snprintf(key, sizeof key, "Dim_%" PRId32, i);
      if (insert_string(*block, key, text) == nullptr) {
        set_error(pErrorValue, CouldNotWriteDimension);
        return;
      }
    }
    // Extents of an earlier array with more dimensions.
    for (QmrLong i = Dim[0] + 1; i <= QmrMaxDimensions; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "Dim_%" PRId32, i);
      if (!remove_string(*block, key)) break;
    }
    const int compression = settings().data_compression_out == GzipCompression ||
                                    settings().data_compression_out == ZCompression
                                ? settings().data_compression_out
                                : UnCompressed;
    bool ok = insert_string(*block, "DataType", qmr_datatype2string(DataType)) != nullptr;
    if (DataValueOffset != 0) {
      std::snprintf(text, sizeof text, "%" PRId32, DataValueOffset);
      ok = ok && insert_string(*block, "DataValueOffset", text) != nullptr;
    } else {
      remove_string(*block, "DataValueOffset");
    }
    ok = ok && insert_string(*block, "ByteOrder", qmr_byteorder2string(ByteOrder)) != nullptr;
    if (RasterConfiguration != 1) {
      std::snprintf(text, sizeof text, "%" PRId32, RasterConfiguration);
      ok = ok && insert_string(*block, "DataRasterConfiguration", text) != nullptr;
    } else {
      remove_string(*block, "DataRasterConfiguration");
    }
    ok = ok && insert_string(*block, "Compression", qmr_compression2string(compression)) != nullptr;
    if (!ok) {
      set_error(pErrorValue, CouldNotWriteBinary);
      return;
    }

    const auto len = static_cast<std::size_t>(data_len);
    if (block->Flags.InternalData) {
      // Blocks kept in memory outlive this call: they get a copy.
      set_block_data(*block, pData, len, compression);
    } else {
      block->DataBuffer.clear();
      block->DataBuffer.shrink_to_fit();
      block->Data = static_cast<const unsigned char*>(pData);
      block->DataLen = len;
      block->DataBufferLen = len;
      block->DataCompression = compression;
      block->Flags.ExternalDataAlloc = true;
      block->Flags.DataExternal = false;
      block->Flags.DataChanged = true;
    }
    block->DataType = DataType;
    block->DataValueOffset = DataValueOffset;
    block->DataByteOrder = ByteOrder;
    block->DataRasterConfiguration = RasterConfiguration;
    block->DataDim.assign(Dim, Dim + Dim[0] + 1);
    block->DataDim.push_back(0);
    block->Flags.HeaderChanged = true;

    DataFile& file = *block->Chain->File;
    file.ActiveBlock = nullptr;
    if (disk_write_block(block, pErrorValue) != 0) return;
    set_error(pErrorValue, RoutineSucceeded);
    set_status(pstatus, status_success);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
  }
}

void qmr_write_data(int stream, QmrLong DataNumber, QmrLong DataChain, const QmrLong* Dim,
                    const void* pData, int MachineType, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  try {
    const Settings& set = settings();
    int data_type = qmr_machinetype2datatype(MachineType);
    int mtype = MachineType;
    if (set.data_type_out != 0) {
      data_type = set.data_type_out;
      mtype = qmr_datatype2machinetype(data_type);
    }
    std::vector<unsigned char> converted;
    const void* data = pData;
    if (mtype != MachineType || set.data_value_offset_out != 0) {
      const std::size_t count = qmr_dim_product(Dim);
      if (!convertible(mtype, MachineType) || (pData == nullptr && count != 0)) {
        set_error(pErrorValue, DataConversionFailed);
        return;
      }
      converted.resize(count * qmr_machine_sizeof(mtype));
      // Wraps like the 32-bit negation of the offset.
      const auto negated =
          static_cast<QmrLong>(0u - static_cast<std::uint32_t>(set.data_value_offset_out));
      if (count != 0 &&
          qmr_machine2machine(converted.data(), mtype, pData, negated, MachineType, count) != 0) {
        set_error(pErrorValue, DataConversionFailed);
        return;
      }
      data = converted.data();
    }
    qmr_write_data_raw(stream, DataNumber, DataChain, Dim, data, data_type,
                       set.data_value_offset_out, qmr_byteorder(), 1, pErrorValue, pstatus);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
  }
}

int qmr_read_data(int stream, QmrLong DataNumber, QmrLong DataChain, QmrLong** pDim,
                  std::size_t* pDataArraySize, void** pData, int MachineType, int* pErrorValue,
                  int* pstatus) {
  set_status(pstatus, status_error);
  try {
    DataBlock* block = nullptr;
    const int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) return 0;
    if (r != 0) return 1;
    void* buffer = pData != nullptr ? *pData : nullptr;
    const std::size_t buflen = buffer != nullptr && pDataArraySize != nullptr ? *pDataArraySize : 0;
    QmrLong* dim = pDim != nullptr ? *pDim : nullptr;
    auto failed = [block] {
      // The block must not keep referring to the caller's buffer after the call.
      if (block->Flags.ExternalDataAlloc) {
        block->Data = nullptr;
        block->DataBufferLen = 0;
        block->Flags.ExternalDataAlloc = false;
      }
      // A block held in memory keeps its array (a refused conversion changes nothing).
      if (!block->Flags.InternalData || block->Data == nullptr) block->Flags.DataExternal = true;
      return 1;
    };
    if (read_data_array(*block, buffer, buflen, false, dim, pErrorValue, MachineType) != 0) {
      return failed();
    }
    // A caller's buffer that the array was not loaded into receives the converted array. A
    // block held in memory then keeps a copy of its own, but the caller gets its buffer back.
    const bool filled = buffer != nullptr && buffer != block->Data;
    if (renorm_data_array(*block, buffer, buflen, MachineType, pErrorValue) != 0) return failed();
    if (pData != nullptr) {
      *pData = block->Flags.ExternalDataAlloc || filled ? buffer : block->DataBuffer.data();
    }
    if (pDim != nullptr && *pDim == nullptr) *pDim = block->DataDim.data();
    if (pDataArraySize != nullptr) *pDataArraySize = block->DataBufferLen;
    set_error(pErrorValue, RoutineSucceeded);
    set_status(pstatus, status_success);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
  }
  return 1;
}

int qmr_read_data_dimension(int stream, QmrLong DataNumber, QmrLong DataChain, QmrLong** pDim,
                            std::size_t* pDataArraySize, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  try {
    DataBlock* block = nullptr;
    const int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) return 0;
    if (r != 0) return 1;
    std::vector<QmrLong> dim;
    if (read_dimensions(*block, dim) != 0) {
      set_error(pErrorValue, CouldNotReadDimension);
      return 1;
    }
    const std::string* type = search_general(*block, "DataType");
    const std::size_t item =
        qmr_data_sizeof(qmr_string2datatype(type != nullptr ? type->c_str() : "FloatValue"));
    std::uint64_t size = item;
    for (QmrLong i = 1; i <= dim[0]; ++i) {
      size *= static_cast<std::uint64_t>(dim[static_cast<std::size_t>(i)]);
      if (size > UINT32_MAX * std::uint64_t{16}) {
        set_error(pErrorValue, CouldNotReadDimension);
        return 1;
      }
    }
    QmrLong* caller = pDim != nullptr ? *pDim : nullptr;
    if (caller != nullptr && !copydim(caller, caller[0], dim)) {
      set_error(pErrorValue, NotNdData);
      return 1;
    }
    block->DataDim = std::move(dim);
    if (pDim != nullptr && caller == nullptr) *pDim = block->DataDim.data();
    if (pDataArraySize != nullptr) *pDataArraySize = static_cast<std::size_t>(size);
    set_error(pErrorValue, RoutineSucceeded);
    set_status(pstatus, status_success);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
  }
  return 1;
}

int qmr_raster_normalization(void* dest, const void* src, const QmrLong* data_dim,
                             QmrLong raster_configuration, std::size_t item) {
  return raster_normalization(dest, src, data_dim, raster_configuration, item, nullptr);
}

QmrLong qmr_raster_multiplication(QmrLong a, QmrLong x) { return raster_multiplication(a, x); }

QmrLong qmr_raster_inversion(QmrLong x) { return raster_inversion(x); }
