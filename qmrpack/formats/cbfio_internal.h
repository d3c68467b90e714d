#pragma once
// The CBF reader's entry of the format table (formats.cpp).

#include <cstddef>
#include <cstdio>
#include <string>

namespace qmrpack::detail {

/// Whether the open file `file` (I) starts as a CBF file.
bool is_cbf_file(FILE* file);

/// open_as_cbf_file without the status.
int open_as_cbf_stream(const char* fname, const char* mode, int* pErrorValue);

/// The Content-MD5 text (base64 of the digest) of the `len` bytes at `data` (I).
std::string cbf_content_md5(const unsigned char* data, std::size_t len);

}  // namespace qmrpack::detail
