#pragma once

// The area sums of vorn_pinv's second image over the Friedel partners (src/vorn_pinv_beam.h) of
// a row of output pixels.

#include <cstdint>

#include "src/vorn_pinv_beam.h"
#include "vornpack/command/VornDefinition.h"

namespace vornpinv::detail {

/// Area sums of image `h` (I) over the partners of `n` output pixels of one row, whose
/// rectangles in image a's index coordinates run from cols[j] to cols[j + 1] (I, n + 1 borders)
/// along coordinate 1 and from r0 to r1 along coordinate 2. Each partner rectangle runs between
/// the partners of the pixel's border midpoints; its sums are scaled so that they count for the
/// rectangle in image a: the weights by the ratio of the two areas, the sums further by the
/// ratio of the solid angles, the variances by the square of the sums' factor. Writes cnt,
/// sum, weight (O, n each) and, when `var` is not null, var and varweight (O, n each) as
/// Isum2ldwE would. A pixel without a partner gets count 0, sums 0 and an unknown variance.
void beam_row_sums(const BeamMap& map, const ImgHeadBlk& h, const float* cols, float r0, float r1,
                   std::int32_t n, int* cnt, float* sum, float* weight, float* var,
                   float* varweight);

}  // namespace vornpinv::detail

namespace vornpinv::detail {

/// Image `h` (I) at the index position (x, y) by cubic convolution of the 4 x 4 pixels around it
/// (the kernel of cubic convolution with a = -1/2, which reproduces quadratics): the value in
/// `*value` (O) and, when `var` is not null, the same interpolation of the variances in `*var`
/// (O; VarDat null: 0). Pixel-integrated values interpolated so are estimates of the integral
/// over a pixel at (x, y), without the widening of an area mean. False when one of the 16 pixels
/// lies outside the image, is a dummy or not finite, when (with var) one variance is unknown,
/// when the interpolated variance is negative, or when the value of pixels none of which is
/// negative comes out negative.
bool cubic_at(const ImgHeadBlk& h, double x, double y, float* value, float* var);

}  // namespace vornpinv::detail
