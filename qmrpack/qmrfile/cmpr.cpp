// Compression and decompression through zlib, buffer to buffer, stream to buffer and stream to
// stream, and the compression told from a file name.

#include "qmrpack/qmrfile/cmpr.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "qmrpack/names/filename.h"

namespace {

int& debug_flag() {
  static int flag = 0;
  return flag;
}

bool debugging() { return debug_flag() != 0; }

unsigned long ul(std::size_t n) { return static_cast<unsigned long>(n); }

// zlib counts in uInt; input pieces, and output pieces written to files, are at most CHUNK
// bytes.
uInt piece_size(std::size_t n) { return static_cast<uInt>(std::min(n, CHUNK)); }

// The largest output space offered to one inflate call that fills a caller's buffer.
constexpr std::size_t kMaxOutputPiece = std::size_t{1} << 30;

constexpr int kGzipWindowBits = 15 + 16;

// One z_stream per call, ended on every way out of the routine. Ending a stream whose
// initialisation failed or never happened is harmless: zlib sees no state and refuses.
class ZStream {
 public:
  enum class Kind { kDeflate, kInflate };
  explicit ZStream(Kind kind) : kind_(kind) {}
  ~ZStream() {
    if (kind_ == Kind::kDeflate) {
      deflateEnd(&strm);
    } else {
      inflateEnd(&strm);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  // Default allocators (null zalloc, zfree, opaque) and no input.
  z_stream strm{};

 private:
  Kind kind_;
};

int init_deflate(z_stream* strm, int cmpr_method) {
  switch (cmpr_method) {
    case GzipCompression:
      if (debugging()) {
        std::printf("   gzip: deflateInit2(strm,level,method,windowBits,memLevel,strategy)\n");
        std::printf("         deflateInit2(...,%d,%d,%d,%d,%d)\n", Z_DEFAULT_COMPRESSION,
                    Z_DEFLATED, kGzipWindowBits, CMPR_DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
      }
      return deflateInit2(strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                          CMPR_DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    case ZCompression:
      if (debugging()) {
        std::printf("   Z: deflateInit(strm,level)\n");
        std::printf("      deflateInit(...,%d)\n", Z_DEFAULT_COMPRESSION);
      }
      return deflateInit(strm, Z_DEFAULT_COMPRESSION);
    default:
      return Z_ERRNO;
  }
}

int init_inflate(z_stream* strm, int cmpr_method) {
  switch (cmpr_method) {
    case GzipCompression:
      if (debugging()) {
        std::printf("   gzip: inflateInit2(strm,windowBits)\n");
        std::printf("         inflateInit2(...,%d)\n", kGzipWindowBits);
      }
      return inflateInit2(strm, kGzipWindowBits);
    case ZCompression:
      if (debugging()) {
        std::printf("   Z: inflateInit(strm)\n");
        std::printf("      inflateInit(...)\n");
      }
      return inflateInit(strm);
    default:
      return Z_ERRNO;
  }
}

// The results of inflate that end a routine, as error values.
int inflate_failure(int ret) {
  switch (ret) {
    case Z_NEED_DICT:
      return Z_DATA_ERROR;
    case Z_STREAM_ERROR:
    case Z_DATA_ERROR:
    case Z_MEM_ERROR:
      return ret;
    default:
      return Z_OK;
  }
}

void begin(const char* routine) {
  if (debugging()) std::printf("\n %s BEGIN\n", routine);
}

// Hands out the results and prints the end line; true on success. The failure line to standard
// error stays with each routine, under its own format.
bool finish(const char* routine, std::size_t converted, int errval, std::size_t* pconverted,
            int* perrval) {
  if (pconverted) *pconverted = converted;
  if (perrval) *perrval = errval;
  if (debugging()) {
    if (errval) {
      std::printf(" %s END (errval=%d)\n", routine, errval);
    } else {
      std::printf(" %s %lu bytes converted END\n", routine, ul(converted));
    }
  }
  return errval == Z_OK;
}

// Writes `n` bytes, counting what got out also when the write fails.
bool write_out(const unsigned char* data, std::size_t n, FILE* outp, std::size_t& converted) {
  const std::size_t written = n ? std::fwrite(data, 1, n, outp) : 0;
  converted += written;
  return written == n && !std::ferror(outp);
}

int deflate_buffer(unsigned char* out, std::size_t outlen, const unsigned char* inp,
                   std::size_t inplen, int cmpr_method, std::size_t& converted) {
  ZStream z(ZStream::Kind::kDeflate);
  z_stream& strm = z.strm;
  int ret = init_deflate(&strm, cmpr_method);
  if (ret != Z_OK) return ret;

  std::size_t rest_in = inplen;
  std::size_t rest_out = outlen;
  // Without any output space deflate cannot move: that is an output buffer too short, not a
  // zlib error.
  while (rest_out > 0) {
    const uInt piece = piece_size(rest_in);
    const int flush = rest_in <= CHUNK ? Z_FINISH : Z_NO_FLUSH;
    // zlib only reads through next_in.
    strm.next_in = const_cast<Bytef*>(inp);
    strm.avail_in = piece;
    do {
      const uInt space = piece_size(rest_out);
      strm.next_out = out + converted;
      strm.avail_out = space;
      ret = deflate(&strm, flush);
      if (ret != Z_OK && ret != Z_STREAM_END) return ret;
      const std::size_t produced = space - strm.avail_out;
      converted += produced;
      rest_out -= produced;
    } while (strm.avail_out == 0 && rest_out > 0);
    const std::size_t consumed = piece - strm.avail_in;
    inp += consumed;
    rest_in -= consumed;
    if (flush == Z_FINISH) break;
  }

  if (ret == Z_STREAM_END) return Z_OK;
  // A full output without the end of the stream: the buffer was too short, also when zlib has
  // taken all input and only its last bytes did not fit.
  if (rest_out == 0) {
    if (debugging()) {
      std::printf(" cmpr_deflate: output buffer too short (%lu of %lu bytes used)\n", ul(converted),
                  ul(outlen));
      std::printf("              %lu of %lu input bytes unprocessed.\n", ul(rest_in), ul(inplen));
    }
    return Z_ERRNO;
  }
  std::fprintf(stderr, "deflate should report Z_STREAM_END\n");
  return Z_DATA_ERROR;
}

int inflate_from_stream(unsigned char* out, std::size_t outlen, FILE* inp, std::size_t inplen,
                        int cmpr_method, std::size_t& converted) {
  if (!inp) return Z_ERRNO;
  ZStream z(ZStream::Kind::kInflate);
  z_stream& strm = z.strm;
  int ret = init_inflate(&strm, cmpr_method);
  if (ret != Z_OK) return ret;

  std::array<unsigned char, CHUNK> buffer;
  // zlib refuses a null output position even with no space; calls made with a full output
  // point here.
  unsigned char no_space = 0;
  std::size_t rest_in = inplen;
  std::size_t rest_out = outlen;
  for (;;) {
    if (strm.avail_in == 0) {
      if (rest_in == 0) break;
      const std::size_t got = std::fread(buffer.data(), 1, piece_size(rest_in), inp);
      if (std::ferror(inp)) return Z_ERRNO;
      if (got == 0) {
        // The file ends before `inplen` bytes: there is no more compressed input.
        rest_in = 0;
        break;
      }
      rest_in -= got;
      strm.next_in = buffer.data();
      strm.avail_in = static_cast<uInt>(got);
    }
    // A full output does not end the loop: the end of the stream (the last block code and the
    // check value) may still lie in the input not yet read, and an output buffer of exactly
    // the uncompressed size must succeed.
    // The output is offered whole (up to 1 GiB a call) rather than in CHUNK pieces: zlib then
    // decodes straight into the caller's array, where with small pieces it also copies every
    // piece into its window. The bytes produced are the same.
    const uInt space = static_cast<uInt>(std::min<std::size_t>(rest_out, kMaxOutputPiece));
    strm.next_out = space ? out + converted : &no_space;
    strm.avail_out = space;
    ret = inflate(&strm, Z_NO_FLUSH);
    if (const int failure = inflate_failure(ret)) return failure;
    const std::size_t produced = space - strm.avail_out;
    converted += produced;
    rest_out -= produced;
    // Z_BUF_ERROR: no progress was possible, which with input at hand means no output space.
    if (ret == Z_STREAM_END || ret == Z_BUF_ERROR) break;
  }

  if (ret == Z_STREAM_END) return Z_OK;
  const std::size_t unprocessed = strm.avail_in + rest_in;
  if (rest_out == 0 && unprocessed > 0) {
    if (debugging()) {
      std::printf(" cmpr_frinflate: output buffer too short (%lu of %lu bytes used)\n",
                  ul(converted), ul(outlen));
      std::printf("                %lu of %lu input bytes unprocessed.\n", ul(unprocessed),
                  ul(inplen));
    }
    return Z_ERRNO;
  }
  std::fprintf(stderr, "inflate should report Z_STREAM_END\n");
  return Z_DATA_ERROR;
}

// Stops with Z_ERRNO and `limited` set when the output would exceed `limit` bytes.
int inflate_stream_to_stream(FILE* outp, FILE* inp, int cmpr_method, std::uint64_t limit,
                             std::size_t& converted, bool& limited) {
  if (!outp || !inp) return Z_ERRNO;
  ZStream z(ZStream::Kind::kInflate);
  z_stream& strm = z.strm;
  int ret = init_inflate(&strm, cmpr_method);
  if (ret != Z_OK) return ret;

  std::array<unsigned char, CHUNK> in;
  std::array<unsigned char, CHUNK> out;
  do {
    const std::size_t got = std::fread(in.data(), 1, in.size(), inp);
    if (std::ferror(inp)) return Z_ERRNO;
    if (got == 0) break;
    strm.next_in = in.data();
    strm.avail_in = static_cast<uInt>(got);
    do {
      strm.next_out = out.data();
      strm.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&strm, Z_NO_FLUSH);
      if (const int failure = inflate_failure(ret)) return failure;
      const std::size_t produced = out.size() - strm.avail_out;
      if (produced > limit - std::min<std::uint64_t>(limit, converted)) {
        limited = true;
        return Z_ERRNO;
      }
      if (!write_out(out.data(), produced, outp, converted)) return Z_ERRNO;
    } while (strm.avail_out == 0);
  } while (ret != Z_STREAM_END);

  // The input ended before the compressed stream did.
  if (ret != Z_STREAM_END) return Z_DATA_ERROR;
  // Buffered bytes that cannot be written must fail here, not unnoticed later.
  if (std::fflush(outp) != 0) return Z_ERRNO;
  return Z_OK;
}

int deflate_stream_to_stream(FILE* outp, FILE* inp, int cmpr_method, std::size_t& converted) {
  if (!outp || !inp) return Z_ERRNO;
  ZStream z(ZStream::Kind::kDeflate);
  z_stream& strm = z.strm;
  int ret = init_deflate(&strm, cmpr_method);
  if (ret != Z_OK) return ret;

  std::array<unsigned char, CHUNK> in;
  std::array<unsigned char, CHUNK> out;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t got = std::fread(in.data(), 1, in.size(), inp);
    if (std::ferror(inp)) return Z_ERRNO;
    flush = std::feof(inp) ? Z_FINISH : Z_NO_FLUSH;
    strm.next_in = in.data();
    strm.avail_in = static_cast<uInt>(got);
    do {
      strm.next_out = out.data();
      strm.avail_out = static_cast<uInt>(out.size());
      ret = deflate(&strm, flush);
      if (ret == Z_STREAM_ERROR) return Z_STREAM_ERROR;
      if (!write_out(out.data(), out.size() - strm.avail_out, outp, converted)) return Z_ERRNO;
    } while (strm.avail_out == 0);
    if (strm.avail_in != 0) {
      if (debugging()) {
        std::printf(" cmpr_deflatefile: not all input deflated (%lu bytes unprocessed)\n",
                    ul(strm.avail_in));
      }
      return Z_ERRNO;
    }
  } while (flush != Z_FINISH);

  if (ret != Z_STREAM_END) {
    std::fprintf(stderr, "deflate should report Z_STREAM_END\n");
    return Z_DATA_ERROR;
  }
  if (std::fflush(outp) != 0) return Z_ERRNO;
  return Z_OK;
}

// strncasecmp-like equality of the first `n` characters; a shorter text differs.
bool starts_equal_nocase(const char* text, const char* prefix, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const int a = std::tolower(static_cast<unsigned char>(text[i]));
    const int b = std::tolower(static_cast<unsigned char>(prefix[i]));
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

}  // namespace

namespace qmrpack::detail {

void cmpr_reset_state() { debug_flag() = 0; }

}  // namespace qmrpack::detail

void cmpr_debug(int debug) { debug_flag() = debug; }

const char* cmpr_version() {
  static const std::array<char, 128> line = [] {
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "cmpr : V1.4 2012-06-26 -- zlib : %s", zlibVersion());
    return text;
  }();
  return line.data();
}

const char* cmpr_errval2string(int errval) {
  switch (errval) {
    case Z_ERRNO:
      return "error reading or writing data buffer";
    case Z_STREAM_ERROR:
      return "invalid compression level";
    case Z_DATA_ERROR:
      return "invalid or incomplete deflate data";
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_VERSION_ERROR:
      return "zlib version mismatch!";
    default:
      return "";
  }
}

int cmpr_checkextension(const char* extension) {
  const char* text = extension ? extension : "";
  if (starts_equal_nocase(text, "z", 1)) return ZCompression;
  if (starts_equal_nocase(text, "gz", 2)) return GzipCompression;
  return UnCompressed;
}

int cmpr_checkfiletype(const char* filename) {
  if (!filename) return UnCompressed;
  std::array<char, FILENAME_BUFLEN> buffer{};
  const char* extension = filename_extension(buffer.data(), buffer.size(), filename);
  return cmpr_checkextension(extension ? extension : "");
}

int cmpr_deflate(void* out, std::size_t outlen, const void* inp, std::size_t inplen,
                 int cmpr_method, std::size_t* pconverted, int* perrval) {
  begin("cmpr_deflate");
  if (!out) outlen = 0;
  if (!inp) inplen = 0;
  std::size_t converted = 0;
  int errval = Z_OK;
  if (inplen > 0) {
    errval = deflate_buffer(static_cast<unsigned char*>(out), outlen,
                            static_cast<const unsigned char*>(inp), inplen, cmpr_method, converted);
  }
  if (finish("cmpr_deflate", converted, errval, pconverted, perrval)) return 0;
  std::fprintf(stderr, "cmpr_deflate: %s (%s)\n", cmpr_errval2string(errval), cmpr_version());
  return -1;
}

int cmpr_frinflate(void* out, std::size_t outlen, FILE* inp, std::size_t inplen, int cmpr_method,
                   std::size_t* pconverted, int* perrval) {
  begin("cmpr_frinflate");
  if (!out) outlen = 0;
  std::size_t converted = 0;
  int errval = Z_OK;
  if (inplen > 0) {
    errval = inflate_from_stream(static_cast<unsigned char*>(out), outlen, inp, inplen, cmpr_method,
                                 converted);
  }
  if (finish("cmpr_frinflate", converted, errval, pconverted, perrval)) return 0;
  std::fprintf(stderr, "cmpr_frinflate: %s (%s)\n", cmpr_errval2string(errval), cmpr_version());
  return -1;
}

int cmpr_inflatefile(FILE* outp, FILE* inp, int cmpr_method, std::size_t* pconverted,
                     int* perrval) {
  begin("cmpr_inflatefile");
  std::size_t converted = 0;
  bool limited = false;
  const int errval =
      inflate_stream_to_stream(outp, inp, cmpr_method, UINT64_MAX, converted, limited);
  if (finish("cmpr_inflatefile", converted, errval, pconverted, perrval)) return 0;
  std::fprintf(stderr, "cmpr_inflatefile: %s (%s)\n", cmpr_errval2string(errval), cmpr_version());
  return -1;
}

namespace qmrpack::detail {

int cmpr_inflatefile_limited(FILE* outp, FILE* inp, int cmpr_method, std::uint64_t limit,
                             std::size_t* pconverted, int* perrval, bool* plimited) {
  begin("cmpr_inflatefile");
  std::size_t converted = 0;
  bool limited = false;
  const int errval = inflate_stream_to_stream(outp, inp, cmpr_method, limit, converted, limited);
  if (plimited != nullptr) *plimited = limited;
  if (finish("cmpr_inflatefile", converted, errval, pconverted, perrval)) return 0;
  // The caller reports a file that grows beyond the limit in its own terms.
  if (!limited) {
    std::fprintf(stderr, "cmpr_inflatefile: %s (%s)\n", cmpr_errval2string(errval), cmpr_version());
  }
  return -1;
}

}  // namespace qmrpack::detail

int cmpr_deflatefile(FILE* outp, FILE* inp, int cmpr_method, std::size_t* pconverted,
                     int* perrval) {
  begin("cmpr_deflatefile");
  std::size_t converted = 0;
  const int errval = deflate_stream_to_stream(outp, inp, cmpr_method, converted);
  if (finish("cmpr_deflatefile", converted, errval, pconverted, perrval)) return 0;
  std::fprintf(stderr, "cmpr_deflatefile: %s (%s)\n", cmpr_errval2string(errval), cmpr_version());
  return -1;
}
