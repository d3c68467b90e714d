#pragma once

// The per-image function of the program: combines the first input image with the second input
// image mapped through the point inversion of its world coordinates.

#include "vornpack/command/VornDefinition.h"

/// Adds into the output image of header block 0 (IO: Data, VarDat and geometry) the combination
/// of input images 1 and 2 of `ihb` (I) over the area of every output pixel: their area-weighted
/// mean when the output block averages (`pcb->ib[0].Ave.V`), otherwise their sum; the second
/// image is reflected through the origin of the reference system `pcb->RSys.V` (its beam center
/// in the Center system). `num` (I) holds the current image number of every block.
/// Status: 0, Failed (not exactly three blocks, reference system failures), DivByZero.
void vorn_pinv(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus);

namespace vornpinv::detail {
/// Chooses between the row-wise computation (on, the default) and the reference computation of
/// one area sum per pixel and input; both give the same results bit for bit (tests).
void set_fast_path(bool on);
}  // namespace vornpinv::detail
