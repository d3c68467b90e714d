#pragma once
// The link between the qmr file table and the HDF5 reader, which depend on each other: the
// table opens a file that carries the HDF5 signature (or a "FILE::OBJECT" name) through the
// HDF5 reader, and the HDF5 reader builds a qmr stream in the table whose blocks it fills on
// demand (see BlockSource in qmrio_internal.h). The qmr library includes nothing else of the
// HDF5 reader.

#include <cstdio>

namespace qmrpack::detail {

/// Implemented by the HDF5 reader: opens `fname` (I) in `mode` (I) as a read-only qmr stream
/// (see open_as_h5_file). Returns the stream or -1 with the error value; the status is left
/// to the caller.
int open_as_h5_stream(const char* fname, const char* mode, int* pErrorValue);

/// Implemented by the HDF5 reader: whether the open file `file` (I) carries the HDF5
/// signature. The file position is left undefined.
bool is_h5_file(FILE* file);

}  // namespace qmrpack::detail
