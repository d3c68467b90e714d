#pragma once
// The BSL reader's entry of the format table (formats.cpp) and its reset for test fixtures.
// The reader builds its qmr stream in the file table with reserve_stream of qmrio_internal.h.

namespace qmrpack::detail {

/// Opens `fname` (I) in `mode` (I) as a read-only qmr stream (see open_as_bsl_file). Returns
/// the stream or -1 with the error value; the status is left to the caller.
int open_as_bsl_stream(const char* fname, const char* mode, int* pErrorValue);

/// Whether the file `fname` (I) has what makes a file a BSL header file, readable or not: two
/// lines of titles and an indicator line of at least ten integers.
bool has_bsl_indicator(const char* fname);

/// Closes all BSL streams (for test fixtures).
void bsl_reset_state();

}  // namespace qmrpack::detail
