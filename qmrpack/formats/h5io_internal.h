#pragma once
// The HDF5 reader's entry of the format table (formats.cpp). The reader builds a qmr stream in
// the file table whose blocks it fills on demand (see BlockSource in qmrio_internal.h).

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qmrpack::detail {

/// Opens `fname` (I) in `mode` (I) as a read-only qmr stream (see open_as_h5_file). Returns
/// the stream or -1 with the error value; the status is left to the caller.
int open_as_h5_stream(const char* fname, const char* mode, int* pErrorValue);

/// Whether the open file `file` (I) carries the HDF5 signature. The file position is left
/// undefined.
bool is_h5_file(FILE* file);

/// Sets the time (`seconds`, I) and the resident memory (`bytes`, I) that the HDF5 library's
/// helper process may take per call (tests); `seconds` <= 0 restores 5 s and 768 MiB.
void h5_set_helper_limits_for_tests(double seconds, std::uint64_t bytes);

/// Sets the largest decoded size of a chunk of several frames that the reader decodes itself
/// (`bytes`, I; tests): files opened after it go by it; 0 restores 512 MiB.
void h5_set_decoded_chunk_limit_for_tests(std::size_t bytes);

}  // namespace qmrpack::detail
