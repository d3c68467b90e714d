#pragma once
// The TIFF reader's entry of the format table (formats.cpp).

#include <cstdio>

namespace qmrpack::detail {

/// Whether the open file `file` (I) starts as a TIFF or BigTIFF file.
bool is_tiff_file(FILE* file);

/// open_as_tiff_file without the status.
int open_as_tiff_stream(const char* fname, const char* mode, int* pErrorValue);

}  // namespace qmrpack::detail
