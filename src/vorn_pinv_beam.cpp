// Friedel partners on tilted detectors for the per-image function of vorn_pinv.

#include <algorithm>
#include <cmath>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/poni.h"
#include "src/vorn_pinv_internal.h"

namespace vornpinv::detail {

namespace {

// Partners beyond this many pixels lie outside every image; keeping them out also keeps the
// borders handed to the area sums finite.
constexpr double kFarAway = 1e7;

bool finite_nonzero(double x) { return std::isfinite(x) && x != 0.0; }

}  // namespace

bool detector_frame(const ImgHeadBlk& h, DetectorFrame* f) {
  if (h.Center[1].I == 0 || h.Center[2].I == 0 || h.PixSiz[1].I == 0 || h.PixSiz[2].I == 0 ||
      h.SampleDistance.I == 0) {
    return false;
  }
  DetectorFrame g;
  g.c1 = static_cast<double>(h.Center[1].V) - h.Offset[1].V - 0.5;
  g.c2 = static_cast<double>(h.Center[2].V) - h.Offset[2].V - 0.5;
  g.p1 = h.PixSiz[1].V;
  g.p2 = h.PixSiz[2].V;
  g.dis = h.SampleDistance.V;
  if (!finite_nonzero(g.p1) || !finite_nonzero(g.p2) || !std::isfinite(g.c1) ||
      !std::isfinite(g.c2) || !(g.dis > 0.0) || !std::isfinite(g.dis)) {
    return false;
  }
  HeaderGeometry header;
  header.DetectorRotation_1 = h.DetRot[1].V;
  header.DetectorRotation_2 = h.DetRot[2].V;
  header.DetectorRotation_3 = h.DetRot[3].V;
  // Unset rotations hold 0: an untilted detector.
  if (header_detector_matrix(header, g.M, nullptr) != 0) return false;
  *f = g;
  return true;
}

bool beam_map(const ImgHeadBlk& a, const ImgHeadBlk& b, BeamMap* map) {
  BeamMap m;
  if (!detector_frame(a, &m.a) || !detector_frame(b, &m.b)) return false;
  m.area_ratio = std::fabs(m.a.p1 * m.a.p2) * m.a.dis / (std::fabs(m.b.p1 * m.b.p2) * m.b.dis);
  *map = m;
  return true;
}

bool BeamMap::partner(double u1, double u2, double* v1, double* v2, double* omega) const {
  const double d[3] = {(u1 - a.c1) * a.p1, (u2 - a.c2) * a.p2, a.dis};
  // The laboratory direction x = M d, turned by 180 degrees about the beam: (-x1, -x2, x3).
  double x[3];
  for (int i = 0; i < 3; ++i) x[i] = a.M[i][0] * d[0] + a.M[i][1] * d[1] + a.M[i][2] * d[2];
  x[0] = -x[0];
  x[1] = -x[1];
  // Into b's detector frame, e = M^T x (M is a rotation).
  double e[3];
  for (int i = 0; i < 3; ++i) e[i] = b.M[0][i] * x[0] + b.M[1][i] * x[1] + b.M[2][i] * x[2];
  // s e lies in b's detector plane where its normal component is dis; a ray that reaches the
  // plane behind the sample, or runs along it, has no partner.
  const double s = b.dis / e[2];
  if (!(s > 0.0) || !std::isfinite(s)) return false;
  const double w1 = s * e[0] / b.p1 + b.c1;
  const double w2 = s * e[1] / b.p2 + b.c2;
  if (!(std::fabs(w1) < kFarAway) || !(std::fabs(w2) < kFarAway)) return false;
  *v1 = w1;
  *v2 = w2;
  // A pixel's solid angle is |p1 p2| dis / r^3; the rotation keeps |x|, so the distance of the
  // partner is s times that of the pixel.
  if (omega != nullptr) *omega = area_ratio * s * s * s;
  return true;
}

namespace {

// The partners of the points (u1, u2) of one line u2 = const of image a: in b's detector frame
// the turned ray is e0 + u1 e1, linear in u1, so that each point costs a few multiplications
// and one division.
struct PartnerLine {
  double e0[3];
  double e1[3];

  PartnerLine(const BeamMap& map, double u2) {
    const DetectorFrame& a = map.a;
    const DetectorFrame& b = map.b;
    const double d0[3] = {-a.c1 * a.p1, (u2 - a.c2) * a.p2, a.dis};
    double x0[3];
    double x1[3];
    for (int i = 0; i < 3; ++i) {
      x0[i] = a.M[i][0] * d0[0] + a.M[i][1] * d0[1] + a.M[i][2] * d0[2];
      x1[i] = a.M[i][0] * a.p1;
    }
    // Turned by 180 degrees about the beam.
    x0[0] = -x0[0];
    x0[1] = -x0[1];
    x1[0] = -x1[0];
    x1[1] = -x1[1];
    for (int i = 0; i < 3; ++i) {
      e0[i] = b.M[0][i] * x0[0] + b.M[1][i] * x0[1] + b.M[2][i] * x0[2];
      e1[i] = b.M[0][i] * x1[0] + b.M[1][i] * x1[1] + b.M[2][i] * x1[2];
    }
  }
};

// Output pixels of a row whose partners are formed at once, in arrays on the stack.
constexpr std::int32_t kBlock = 128;

}  // namespace

void beam_row_sums(const BeamMap& map, const ImgHeadBlk& h, const float* cols, float r0, float r1,
                   std::int32_t n, int* cnt, float* sum, float* weight, float* var,
                   float* varweight) {
  const DetectorFrame& b = map.b;
  const double inv_p1 = 1.0 / b.p1;
  const double inv_p2 = 1.0 / b.p2;
  const double rc = 0.5 * (static_cast<double>(r0) + r1);
  const double height = static_cast<double>(r1) - r0;
  // The left and right border midpoints of the row's pixels, their lower and upper ones.
  const PartnerLine middle(map, rc);
  const PartnerLine lower(map, r0);
  const PartnerLine upper(map, r1);
  // A partner exists where the ray meets b's plane in front of the sample (t > 0) within reach
  // of any image; the comparisons are false for a ray along the plane (t infinite, the
  // coordinate infinite or not a number) as well.
  float edge[kBlock + 1];
  double scale[kBlock + 1];
  bool edge_ok[kBlock + 1];
  float lo[kBlock];
  float hi[kBlock];
  bool side_ok[kBlock];
  for (std::int32_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::int32_t m = std::min(kBlock, n - j0);
    const float* c = cols + j0;
    // Coordinate 1 of the partners of the pixels' side midpoints: pixel k runs from edge[k] to
    // edge[k + 1].
    for (std::int32_t k = 0; k <= m; ++k) {
      const double u = c[k];
      const double t = b.dis / (middle.e0[2] + u * middle.e1[2]);
      const double w = t * (middle.e0[0] + u * middle.e1[0]) * inv_p1 + b.c1;
      edge_ok[k] = t > 0.0 && std::fabs(w) < kFarAway;
      edge[k] = edge_ok[k] ? static_cast<float>(w) : 0.0F;
      scale[k] = t;
    }
    // Coordinate 2 of the partners of their lower and upper midpoints.
    for (std::int32_t k = 0; k < m; ++k) {
      const double u = 0.5 * (static_cast<double>(c[k]) + c[k + 1]);
      const double t0 = b.dis / (lower.e0[2] + u * lower.e1[2]);
      const double t1 = b.dis / (upper.e0[2] + u * upper.e1[2]);
      const double w0 = t0 * (lower.e0[1] + u * lower.e1[1]) * inv_p2 + b.c2;
      const double w1 = t1 * (upper.e0[1] + u * upper.e1[1]) * inv_p2 + b.c2;
      side_ok[k] = t0 > 0.0 && t1 > 0.0 && std::fabs(w0) < kFarAway && std::fabs(w1) < kFarAway;
      lo[k] = side_ok[k] ? static_cast<float>(w0) : 0.0F;
      hi[k] = side_ok[k] ? static_cast<float>(w1) : 0.0F;
    }
    for (std::int32_t k = 0; k < m; ++k) {
      const std::int32_t j = j0 + k;
      cnt[j] = 0;
      sum[j] = 0.0F;
      weight[j] = 0.0F;
      if (var != nullptr) {
        var[j] = VarDummy;
        varweight[j] = 0.0F;
      }
      const float f1_1 = edge[k];
      const float f3_1 = edge[k + 1];
      const float f1_2 = lo[k];
      const float f3_2 = hi[k];
      const double area =
          std::fabs((static_cast<double>(f3_1) - f1_1) * (static_cast<double>(f3_2) - f1_2));
      if (!edge_ok[k] || !edge_ok[k + 1] || !side_ok[k] || !(area > 0.0)) continue;
      // The ray's scale at the pixel's centre, from its two side midpoints: the error is of the
      // order of the square of its change over a pixel (below 1e-9 for a detector tilted by
      // degrees).
      const double s_centre = 0.5 * (scale[k] + scale[k + 1]);
      // Weights count as parts of the output pixel's rectangle in image a; the sums further
      // carry the solid angle of a pixel of a over that of the partner's pixel: |p1 p2| dis / r^3
      // with the partner's distance s times the pixel's.
      const double omega = map.area_ratio * s_centre * s_centre * s_centre;
      const double kw = std::fabs((static_cast<double>(c[k + 1]) - c[k]) * height) / area;
      const double ks = kw * omega;
      float sv = 0.0F;
      float w = 0.0F;
      if (var == nullptr) {
        cnt[j] = Isum2ldw(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V, f1_1, f1_2, f3_1, f3_2,
                          &sv, &w);
      } else {
        float vs = 0.0F;
        float vw = 0.0F;
        cnt[j] = Isum2ldwE(h.Data, h.VarDat, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V, f1_1, f1_2,
                           f3_1, f3_2, &sv, &w, &vs, &vw);
        // An unknown variance stays unknown; a known one scales with the square of the sum.
        var[j] = vs >= 0.0F ? static_cast<float>(vs * ks * ks) : vs;
        varweight[j] = static_cast<float>(vw * kw);
      }
      sum[j] = static_cast<float>(sv * ks);
      weight[j] = static_cast<float>(w * kw);
    }
  }
}

}  // namespace vornpinv::detail
