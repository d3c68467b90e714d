#pragma once
// The link between the qmr file table and the BSL reader, which depend on each other: the
// table opens a file that does not start like a qmr file as BSL, and the BSL reader builds a
// qmr stream in the table (with reserve_stream of qmrio_internal.h). The qmr library includes
// nothing else of the BSL reader.

namespace qmrpack::detail {

/// Implemented by the BSL reader: opens `fname` (I) in `mode` (I) as a read-only qmr stream
/// (see open_as_bsl_file). Returns the stream or -1 with the error value; the status is left
/// to the caller.
int open_as_bsl_stream(const char* fname, const char* mode, int* pErrorValue);

/// Closes all BSL streams (for test fixtures).
void bsl_reset_state();

}  // namespace qmrpack::detail
