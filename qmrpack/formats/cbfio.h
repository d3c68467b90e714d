#pragma once
// CBF files of Pilatus-type detectors (miniCBF), read only. Every binary section of a file
// (one in the files that detectors write) is one image of chain 1: its pixels, compressed with
// the byte-offset scheme, as 32-bit signed counts, and the values of the Pilatus header that
// precedes it. A file is recognised by its first bytes ("###CBF"), not by its name.

#include <cstddef>
#include <cstdint>

#include "qmrpack/qmrfile/qmrio.h"

/// Largest number of binary sections (images) of one CBF file.
inline constexpr QmrLong CbfMaxFrames = 65536;

/// Decodes the `len` bytes at `in` (I), compressed with the byte-offset scheme, into the `n`
/// values at `out` (O): every value is the previous one (0 before the first) plus a difference
/// of 1 byte, or, after the escape of the smaller size, of 2, 4 or 8 bytes, little-endian.
/// Returns the number of bytes used, -1 when the differences end before `n` values, -2 when a
/// value falls outside 32 bits.
std::int64_t cbf_decode_byte_offset(const unsigned char* in, std::size_t len, std::int32_t* out,
                                    std::size_t n);

/// Opens the CBF file `fname` (I) as a read-only qmr stream; `mode` (I) must be "old" or
/// "read". Each binary section must be byte-offset compressed ("x-CBF_BYTE_OFFSET", BINARY
/// transfer encoding, little-endian integers of at most 32 bits) with its dimensions
/// (X-Binary-Size-Fastest-Dimension, X-Binary-Size-Second-Dimension) and its size
/// (X-Binary-Size) given, and must lie inside the file. Its image has the header values
/// "Dim_1" (fastest dimension), "Dim_2", "DataType" ("SignedInteger"), "ByteOrder",
/// "Compression", "Dummy" (-2147483648) and "DDummy", and of the Pilatus header those it
/// gives: "PSize_1"/"PSize_2" (Pixel_size), "SampleDistance" (Detector_distance),
/// "WaveLength" (Wavelength), "Center_1"/"Center_2" (Beam_xy, which counts pixels from the
/// outer corner of the first pixel as array coordinates do) and "Time" (Exposure_time).
/// Reading an image checks its Content-MD5 where given and replaces by the dummy the pixels
/// the detector marks invalid (negative values) and the counts above Count_cutoff.
/// Returns the stream, or -1. Error values: CouldNotOpenFile (another mode, or a file that is
/// no CBF file of this kind, with one line on standard error), NoMoreStreamsAvailable,
/// ErrorCreatingGeneralBlock, CouldNotSetBuffer, CouldNotMallocMemory.
int open_as_cbf_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
