#pragma once

// The per-image function of the program: combines the first input image with the second input
// image mapped through the point inversion of its world coordinates.

#include "vornpack/command/VornDefinition.h"

/// Adds into the output image of header block 0 (IO: Data, VarDat and geometry) the combination
/// of input images 1 and 2 of `ihb` (I) over the area of every output pixel: their area-weighted
/// mean when the output block averages (`pcb->ib[0].Ave.V`), otherwise their sum; the second
/// image is reflected through the origin of the reference system `pcb->RSys.V` (its beam center
/// in the Center system). `num` (I) holds the current image number of every block.
/// With the flag +beam (`pcb->Flg[vornpinv::kFlgBeam]`) the second image is instead mapped
/// through the 180-degree rotation of every scattered ray about the incident beam, with the
/// detector geometry of each input (Center, PSize, SampleDistance, DetectorRotation), and its
/// contributions are scaled by the ratio of the pixels' solid angles. With +fill
/// (`pcb->Flg[vornpinv::kFlgFill]`) an output pixel that image 1 covers takes image 1's value
/// and variance alone; only the others are taken from the mapped image 2.
/// Status: 0, Failed (not exactly three blocks, reference system failures, +beam without the
/// geometry of an input), DivByZero, NotEnoughMemoryAvailable.
void vorn_pinv(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus);

namespace vornpinv {
/// Flag options of the program (indices into pcb->Flg): +beam and +fill.
inline constexpr int kFlgBeam = 0;
inline constexpr int kFlgFill = 1;

/// Defines the program's own options "beam" and "fill" in the command block `pcb` (IO), off
/// by default. Call after InitOptions, before ReadOptions.
void define_options(CmdBlk* pcb);
}  // namespace vornpinv

namespace vornpinv::detail {
/// Chooses between the row-wise computation (on, the default) and the reference computation of
/// one area sum per pixel and input; both give the same results bit for bit (tests).
void set_fast_path(bool on);
}  // namespace vornpinv::detail
