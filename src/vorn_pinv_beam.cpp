// Friedel partners on tilted detectors for the per-image function of vorn_pinv.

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
  const DetectorFrame* b;
  double kFar;

  PartnerLine(const BeamMap& map, double u2) : b(&map.b), kFar(kFarAway) {
    const DetectorFrame& a = map.a;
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
      e0[i] = b->M[0][i] * x0[0] + b->M[1][i] * x0[1] + b->M[2][i] * x0[2];
      e1[i] = b->M[0][i] * x1[0] + b->M[1][i] * x1[1] + b->M[2][i] * x1[2];
    }
  }

  // As BeamMap::partner, with the scale `*s` of the ray instead of the solid angle ratio.
  bool at(double u1, double* v1, double* v2, double* s) const {
    const double e2 = e0[2] + u1 * e1[2];
    const double t = b->dis / e2;
    if (!(t > 0.0) || !std::isfinite(t)) return false;
    const double w1 = t * (e0[0] + u1 * e1[0]) / b->p1 + b->c1;
    const double w2 = t * (e0[1] + u1 * e1[1]) / b->p2 + b->c2;
    if (!(std::fabs(w1) < kFar) || !(std::fabs(w2) < kFar)) return false;
    *v1 = w1;
    *v2 = w2;
    *s = t;
    return true;
  }
};

}  // namespace

void beam_row_sums(const BeamMap& map, const ImgHeadBlk& h, const float* cols, float r0, float r1,
                   std::int32_t n, int* cnt, float* sum, float* weight, float* var,
                   float* varweight) {
  const double rc = 0.5 * (static_cast<double>(r0) + r1);
  const double height = static_cast<double>(r1) - r0;
  // The left and right border midpoints of the row's pixels, their lower and upper ones.
  const PartnerLine middle(map, rc);
  const PartnerLine lower(map, r0);
  const PartnerLine upper(map, r1);
  double v1 = 0.0;
  double v2 = 0.0;
  double s_left = 0.0;
  double s_right = 0.0;
  double s = 0.0;
  // The partner of the pixel's left border midpoint is the right one of its left neighbour.
  bool left_ok = middle.at(cols[0], &v1, &v2, &s_left);
  float left = static_cast<float>(v1);
  for (std::int32_t j = 0; j < n; ++j) {
    const bool right_ok = middle.at(cols[j + 1], &v1, &v2, &s_right);
    const float right = static_cast<float>(v1);
    const double uc = 0.5 * (static_cast<double>(cols[j]) + cols[j + 1]);
    double lo = 0.0;
    double hi = 0.0;
    bool ok = left_ok && right_ok && lower.at(uc, &v1, &lo, &s) && upper.at(uc, &v1, &hi, &s);
    const float f1_1 = left;
    const float f3_1 = right;
    const float f1_2 = static_cast<float>(lo);
    const float f3_2 = static_cast<float>(hi);
    const double area =
        std::fabs((static_cast<double>(f3_1) - f1_1) * (static_cast<double>(f3_2) - f1_2));
    ok = ok && area > 0.0;
    // The ray's scale at the pixel's centre, from its two side midpoints: the error is of the
    // order of the square of its change over a pixel (below 1e-9 for a detector tilted by
    // degrees).
    const double s_centre = 0.5 * (s_left + s_right);
    left = right;
    left_ok = right_ok;
    s_left = s_right;
    cnt[j] = 0;
    sum[j] = 0.0F;
    weight[j] = 0.0F;
    if (var != nullptr) {
      var[j] = VarDummy;
      varweight[j] = 0.0F;
    }
    if (!ok) continue;
    // Weights count as parts of the output pixel's rectangle in image a; the sums further carry
    // the solid angle of a pixel of a over that of the partner's pixel: |p1 p2| dis / r^3 with
    // the partner's distance s times the pixel's.
    const double omega = map.area_ratio * s_centre * s_centre * s_centre;
    const double kw = std::fabs((static_cast<double>(cols[j + 1]) - cols[j]) * height) / area;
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

}  // namespace vornpinv::detail
