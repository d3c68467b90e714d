#pragma once
// Compression with zlib: memory buffers compressed into memory buffers, compressed bytes read
// from an open stream and decompressed into memory, whole streams compressed or decompressed
// stream to stream, in the gzip format or the zlib stream ("Z") format; and the compression of
// a file told from its name.
//
// The conversion routines return 0 on success and -1 on failure. They store the number of
// bytes written in *pconverted and the error value (0, or one of zlib's negative return
// codes) in *perrval; either pointer may be null. The count is set also on failure. Every
// failure prints one line to standard error: the routine's name, the text of the error value
// and the version line.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Compression codes of binary arrays and compressed files.
/// Not compressed (only a result of cmpr_checkextension / cmpr_checkfiletype).
inline constexpr int UnCompressed = 1;
/// gzip format (zlib window bits 15 + 16).
inline constexpr int GzipCompression = 2;
/// zlib stream format with zlib's defaults.
inline constexpr int ZCompression = 3;

/// The largest piece handed to zlib in one call (input, and output written to streams), and
/// the size of the stream buffers.
inline constexpr std::size_t CHUNK = 16384;
/// zlib memory level used for gzip compression.
inline constexpr int CMPR_DEF_MEM_LEVEL = 8;

/// Compresses `inplen` bytes at `inp` (I) with `cmpr_method` (GzipCompression or
/// ZCompression) into at most `outlen` bytes at `out` (O). A null `out` counts as `outlen` 0,
/// a null `inp` as `inplen` 0; 0 input bytes give success with nothing written (no stream at
/// all). `pconverted` (O): compressed bytes written. `perrval` (O): 0; -1 (another method, or
/// the output buffer too short: then the count equals `outlen`); -2, -4, -6 from zlib's
/// initialisation; -3 when zlib did not finish the stream.
int cmpr_deflate(void* out, std::size_t outlen, const void* inp, std::size_t inplen,
                 int cmpr_method, std::size_t* pconverted, int* perrval);

/// Reads `inplen` compressed bytes from the stream `inp` (I) at its current position and
/// decompresses them with `cmpr_method` into at most `outlen` bytes at `out` (O). Bytes after
/// the end of the compressed stream are not used. A null `out` counts as `outlen` 0; 0 input
/// bytes give success with nothing written. `pconverted` (O): bytes written. `perrval` (O):
/// 0; -1 (another method, a read error, a null stream, or the output buffer too short: then
/// the count equals `outlen`); -2, -4 or -6 from zlib; -3 (corrupt data, data of the other
/// format, or the `inplen` bytes or the file end before the compressed stream does).
int cmpr_frinflate(void* out, std::size_t outlen, FILE* inp, std::size_t inplen, int cmpr_method,
                   std::size_t* pconverted, int* perrval);

/// Decompresses the rest of `inp` (I) with `cmpr_method` into `outp` (O) and flushes `outp`.
/// `pconverted` (O): bytes written. `perrval` (O): 0; -1 (another method, a null stream, a
/// read error or a write error); -2, -4 or -6 from zlib; -3 (corrupt data, or `inp` ends
/// before the compressed stream does).
int cmpr_inflatefile(FILE* outp, FILE* inp, int cmpr_method, std::size_t* pconverted, int* perrval);

/// Compresses the rest of `inp` (I) with `cmpr_method` into `outp` (O) and flushes `outp`;
/// an empty rest gives an empty compressed stream. `pconverted` (O): compressed bytes written.
/// `perrval` (O): 0; -1 (another method, a null stream, a read error or a write error); -2,
/// -4, -6 from zlib; -3 when zlib did not finish the stream.
int cmpr_deflatefile(FILE* outp, FILE* inp, int cmpr_method, std::size_t* pconverted, int* perrval);

/// The compression named by a file-name extension (I, without the dot; null reads as ""):
/// ZCompression when its first character is 'Z' or 'z' ("Z", "zip"), else GzipCompression
/// when its first two characters are "gz" in any case ("gz", "gzip"), else UnCompressed.
int cmpr_checkextension(const char* extension);

/// cmpr_checkextension of the extension of `filename` (I): the text after the last '.' of
/// its first comma-separated parameter; UnCompressed without a dot or for a null name.
int cmpr_checkfiletype(const char* filename);

/// The text of an error value of this module; empty for values without a text.
const char* cmpr_errval2string(int errval);

/// The module's version line, with the version of the zlib library in use.
const char* cmpr_version();

/// Sets the debug flag (0: quiet). When set, every routine prints its steps to standard output.
void cmpr_debug(int debug);

namespace qmrpack::detail {
/// Clears the debug flag (for test fixtures).
void cmpr_reset_state();

/// cmpr_inflatefile that stops as soon as the output would exceed `limit` bytes: then -1 with
/// the error value -1, `*plimited` (O) set, the bytes up to then written, and no line printed
/// (the caller says why it set the limit). Other failures as cmpr_inflatefile.
int cmpr_inflatefile_limited(FILE* outp, FILE* inp, int cmpr_method, std::uint64_t limit,
                             std::size_t* pconverted, int* perrval, bool* plimited);
}  // namespace qmrpack::detail
