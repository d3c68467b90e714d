// Sharp estimates of single pixels for the gaps that vorn_pinv +fill closes.

#include <cmath>
#include <cstddef>

#include "qmrpack/geometry/ipol.h"
#include "src/vorn_pinv_internal.h"

namespace vornpinv::detail {

namespace {

// The weights of cubic convolution (a = -1/2) for the four samples at -1, 0, 1, 2 around a
// position t in [0, 1) after the sample 0.
void cubic_weights(double t, double w[4]) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  w[0] = -0.5 * t3 + t2 - 0.5 * t;
  w[1] = 1.5 * t3 - 2.5 * t2 + 1.0;
  w[2] = -1.5 * t3 + 2.0 * t2 + 0.5 * t;
  w[3] = 0.5 * t3 - 0.5 * t2;
}

}  // namespace

bool cubic_at(const ImgHeadBlk& h, double x, double y, float* value, float* var) {
  if (h.Data == nullptr || !std::isfinite(x) || !std::isfinite(y)) return false;
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const double nx = h.Dim[1];
  const double ny = h.Dim[2];
  if (fx - 1.0 < 0.0 || fx + 2.0 >= nx || fy - 1.0 < 0.0 || fy + 2.0 >= ny) return false;
  double wx[4];
  double wy[4];
  cubic_weights(x - fx, wx);
  cubic_weights(y - fy, wy);
  const auto i0 = static_cast<std::ptrdiff_t>(fx) - 1;
  const auto j0 = static_cast<std::ptrdiff_t>(fy) - 1;
  const auto dim1 = static_cast<std::ptrdiff_t>(h.Dim[1]);
  double sum = 0.0;
  double varsum = 0.0;
  bool negative = false;
  for (int j = 0; j < 4; ++j) {
    const std::ptrdiff_t row = (j0 + j) * dim1 + i0;
    const float* p = h.Data + row;
    double line = 0.0;
    double varline = 0.0;
    for (int i = 0; i < 4; ++i) {
      const float v = p[i];
      if (!std::isfinite(v) || DUMMY(v, h.Dummy.V, h.DDummy.V)) return false;
      negative = negative || v < 0.0F;
      line += wx[i] * v;
      if (var != nullptr && h.VarDat != nullptr) {
        const float e = h.VarDat[row + i];
        if (!(e >= 0.0F) || !std::isfinite(e)) return false;
        varline += wx[i] * e;
      }
    }
    sum += wy[j] * line;
    varsum += wy[j] * varline;
  }
  // The kernel's negative lobes next to a bright pixel (a Bragg spot, a hot pixel) would make
  // a count below zero out of counts that are not.
  if (!negative && sum < 0.0) return false;
  if (var != nullptr) {
    if (!(varsum >= 0.0)) return false;
    *var = static_cast<float>(varsum);
  }
  *value = static_cast<float>(sum);
  return true;
}

}  // namespace vornpinv::detail
