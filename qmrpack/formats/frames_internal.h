#pragma once
// The stream of a file of frames (CBF sections, TIFF pages): one chain of images 1 ... n whose
// headers and arrays a BlockSource makes when they are read.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

/// The view of a file of frames: its name and its frames in image order, frame n the array of
/// image n. The reader of the format adds how a frame's header and array are made.
template <typename Frame>
class FrameSource : public BlockSource {
 public:
  std::string name;
  std::vector<Frame> frames;

  /// The frame of `block` (I), or null when the file has no such frame.
  const Frame* frame_of(const DataBlock& block) const {
    if (block.SourceFrame < 1 || static_cast<std::size_t>(block.SourceFrame) > frames.size()) {
      return nullptr;
    }
    return &frames[static_cast<std::size_t>(block.SourceFrame) - 1];
  }

  void files_read(std::vector<std::string>& names) const override { names.push_back(name); }
};

/// The header values that every frame of such a file has: its extents `dim1`, `dim2` (I), its
/// stored type `data_type` (I), the machine's byte order and no compression, into `block` (IO).
void insert_frame_symbols(DataBlock& block, QmrLong dim1, QmrLong dim2, int data_type);

/// Makes the read-only stream of `fname` (I) with `frames` (I, at least 1) images of chain 1
/// from `source` (I, taken over) and `channel` (I, the open file, taken over). Returns the
/// stream, or -1 with the error value in `pErrorValue` (O): NoMoreStreamsAvailable,
/// ErrorCreatingGeneralBlock, CouldNotSetBuffer. Throws std::bad_alloc.
int open_frame_stream(const char* fname, std::unique_ptr<BlockSource> source, FilePtr channel,
                      QmrLong frames, int* pErrorValue);

}  // namespace qmrpack::detail
