#pragma once
// The stream of a file of frames (CBF sections, TIFF pages): one chain of images 1 ... n whose
// headers and arrays a BlockSource makes when they are read.

#include <memory>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

/// Makes the read-only stream of `fname` (I) with `frames` (I, at least 1) images of chain 1
/// from `source` (I, taken over) and `channel` (I, the open file, taken over). Returns the
/// stream, or -1 with the error value in `pErrorValue` (O): NoMoreStreamsAvailable,
/// ErrorCreatingGeneralBlock, CouldNotSetBuffer. Throws std::bad_alloc.
int open_frame_stream(const char* fname, std::unique_ptr<BlockSource> source, FilePtr channel,
                      QmrLong frames, int* pErrorValue);

}  // namespace qmrpack::detail
