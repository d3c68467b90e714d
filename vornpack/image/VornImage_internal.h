#pragma once

// Shared between the files of the image layer only.

#include <string>

#include "vornpack/command/VornDefinition.h"

namespace vornpack::detail {

/// The module's message text (the full name of the file being created, or a conversion error),
/// recorded as error message.
std::string& vorn_image_message();

/// The full name `full` (O) of the file that a block named `fname` (I, keys replaced) opens for
/// file number `FileNumber`, as OpenImageFile forms it; false when it cannot be formed.
bool image_file_full_name(const char* fname, VornLong FileNumber, std::string& full);

/// Makes dummies of the pixels of the image just read into `h` (IO) that are invalid: those
/// that the mask image of block `b` (I, option `msk`) marks with a non-zero value, and the
/// values that are not finite (NaN, infinite). An image without dummies that has such pixels
/// gets the dummy -FLT_MAX. The variance of each such pixel becomes -1. A mask of other
/// dimensions than the image is refused. Returns false with the status set (SizeMismatch,
/// FileNotFound, Failed or the file library's).
bool mark_invalid_pixels(const ImgBlk& b, ImgHeadBlk& h, int* pstatus);

/// Forgets the masks read.
void vorn_mask_reset_state();

/// Returns the image layer to its initial state: message cleared, reusable buffers released.
void vorn_image_reset_state();

/// Clears the modes of the image loop (single-to-multi, multi-to-single).
void vorn_image_loop_reset_state();

}  // namespace vornpack::detail
