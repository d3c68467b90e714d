// The geometry of a tilted detector found on the image itself: the point of normal incidence
// and the rotations 1 and 2 for which every pixel best matches its Friedel partner, the point
// where the ray scattered into the pixel meets the detector after its rotation by 180 degrees
// about the incident beam (src/vorn_pinv_beam.h). On an untilted detector the partner is the
// point inversion through the beam center, so the point search of vorn_center_search gives
// the start (the rings' compromise center) and its copy of the image.
//
// For the parameters p = (b1, b2, rot1, rot2), the beam center in index coordinates and the
// rotations (the point of normal incidence follows from them), each valid pixel x of the
// annulus about the start is compared with its partner P(x), interpolated bilinearly, with the
// solid angles of both:
//
//   d = I(x) - omega J(P(x)),   V = Var I(x) + omega^2 sum a_k^2 s_k,   w = 1 / (2 m(x))
//
// (omega the ratio of the solid angle of x to that of a pixel at P(x), a_k the interpolation
// weights, s_k the pixel variances, m their smoothed model). The measure is the mean of
// w (d^2 - V): V is what noise alone gives d^2, so the interpolation's smoothing of the noise,
// which varies with the fraction of P(x), does not move the minimum. Every pair enters twice,
// once from each end, with the interpolation on either side. It is minimised by Gauss-Newton
// steps; the derivatives come from the partners of slightly moved parameters and the slopes of
// the interpolation in the partner's cell, and the curvature leaves out the part that the noise
// of the interpolated gradient gives it (as V is taken off d^2). The uncertainty
// is the sandwich H^-1 C H^-1 of that curvature H and the scatter C of the gradient over tiles
// of pixels.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qmrpack/geometry/poni.h"
#include "qmrpack/geometry/r2t.h"
#include "qmrpack/geometry/rot3d.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_center.h"
#include "src/vorn_center_internal.h"
#include "src/vorn_pinv_beam.h"

using vorncenter::detail::Level;
using vorncenter::detail::Noise;

namespace {

constexpr int kParams = 4;
using Vec = std::array<double, kParams>;
using Mat = std::array<Vec, kParams>;

// Steps of the differences: a thousandth of a pixel for the beam center, and rotations that move
// the partners by about as much on a detector a few hundred pixels from the sample.
constexpr Vec kDelta = {1e-3, 1e-3, 2e-7, 2e-7};
// Largest Newton step: two pixels of the beam center, half a degree.
constexpr Vec kMaxStep = {2.0, 2.0, 0.0087, 0.0087};
// Done when every component of a step is below this: a ten-thousandth of a pixel, and a
// rotation that moves partners a thousand pixels from the beam by about a thousandth of a
// pixel on a detector at a thousand pixels' distance. Near the minimum the steps shrink slowly
// (the curvature is the expected one, not the image's own) and jitter on the kinks of the
// interpolation well inside the uncertainty, so a finer limit only costs iterations.
constexpr Vec kDone = {1e-4, 1e-4, 1e-6, 1e-6};
constexpr int kMaxIterations = 60;
constexpr int kMaxHalvings = 12;
// Side of a tile of pixels in the uncertainty.
constexpr std::int32_t kTileSide = 16;
// Beyond these uncertainties (pixels, radians) the geometry counts as not fixed by the pattern.
constexpr double kMaxSigmaBeam = 1.0;
constexpr double kMaxSigmaRotation = 0.05;

struct Geometry {
  double p1 = 0.0;
  double p2 = 0.0;
  double dis = 0.0;
  double rot3 = 0.0;
};

bool poni_of(const Geometry& g, double b1, double b2, Vec* p);

// The frame of the detector with parameters `p`: the beam center in index coordinates and
// rotations 1 and 2 (rotation 3 as given). The beam center, not the point of normal incidence,
// is a parameter: the rings fix it nearly alone, while the point of normal incidence moves with
// the rotations by the distance in pixels per radian, so that the fit would crawl along that
// valley.
bool frame_of(const Geometry& g, const Vec& p, vornpinv::detail::BeamMap* map) {
  vornpinv::detail::DetectorFrame f;
  Vec n = p;
  if (!poni_of(g, p[0], p[1], &n)) return false;
  f.c1 = n[0];
  f.c2 = n[1];
  f.p1 = g.p1;
  f.p2 = g.p2;
  f.dis = g.dis;
  HeaderGeometry h;
  h.DetectorRotation_1 = p[2];
  h.DetectorRotation_2 = p[3];
  h.DetectorRotation_3 = g.rot3;
  if (header_detector_matrix(h, f.M, nullptr) != 0) return false;
  map->a = f;
  map->b = f;
  map->area_ratio = 1.0;
  return true;
}

// The point of normal incidence (index coordinates) for the beam center (b1, b2) and the
// rotations of `p` into p[0], p[1] (IO).
bool poni_of(const Geometry& g, double b1, double b2, Vec* p) {
  const double rot[3] = {(*p)[2], (*p)[3], g.rot3};
  double R[3][3];
  double bdis = 0.0;
  if (rot3d_matrix(rot, R) != 0 || r2t_bdis(&bdis, g.dis, R) != 0) return false;
  return r2t_cen1(&(*p)[0], g.p1, b1, bdis, R) == 0 && r2t_cen2(&(*p)[1], g.p2, b2, bdis, R) == 0;
}

float variance_of(const Level& l, Noise noise, std::size_t k) {
  if (noise == Noise::Blocks) return l.var[k];
  if (noise == Noise::Poisson) return l.val[k] > 0.0F ? l.val[k] * l.poisson_scale : 0.0F;
  return 0.0F;
}

// The slopes of an interpolated sample within its cell (per pixel of coordinates 1 and 2): of
// its value, of its variance, and the covariance that noise gives the value's slopes.
struct Slopes {
  double g1 = 0.0;
  double g2 = 0.0;
  double vg1 = 0.0;
  double vg2 = 0.0;
  double n11 = 0.0;
  double n12 = 0.0;
  double n22 = 0.0;
};

// The bilinear interpolation of `l` at (v1, v2) with the variance that noise gives it, and
// into `slopes` (O, may be null) their slopes; false where one of the four pixels is outside
// or invalid.
bool sample(const Level& l, Noise noise, double v1, double v2, double* value, double* variance,
            Slopes* slopes) {
  const double f1 = std::floor(v1);
  const double f2 = std::floor(v2);
  if (!(f1 >= 0.0 && f2 >= 0.0 && f1 + 1.0 < l.dim1 && f2 + 1.0 < l.dim2)) return false;
  const double u1 = v1 - f1;
  const double u2 = v2 - f2;
  const std::size_t k = static_cast<std::size_t>(f2) * static_cast<std::size_t>(l.dim1) +
                        static_cast<std::size_t>(f1);
  const std::size_t d1 = static_cast<std::size_t>(l.dim1);
  const std::size_t idx[4] = {k, k + 1, k + d1, k + d1 + 1};
  const double a[4] = {(1.0 - u1) * (1.0 - u2), u1 * (1.0 - u2), (1.0 - u1) * u2, u1 * u2};
  double x[4];
  double e[4];
  double s = 0.0;
  double v = 0.0;
  for (int j = 0; j < 4; ++j) {
    x[j] = l.val[idx[j]];
    e[j] = variance_of(l, noise, idx[j]);
    if (!(x[j] == x[j]) || !(e[j] == e[j])) return false;
    s += a[j] * x[j];
    v += a[j] * a[j] * e[j];
  }
  *value = s;
  *variance = v;
  if (slopes != nullptr) {
    // The weights' slopes along coordinates 1 and 2.
    const double c1[4] = {-(1.0 - u2), 1.0 - u2, -u2, u2};
    const double c2[4] = {-(1.0 - u1), -u1, 1.0 - u1, u1};
    Slopes o;
    for (int j = 0; j < 4; ++j) {
      o.g1 += c1[j] * x[j];
      o.g2 += c2[j] * x[j];
      o.vg1 += 2.0 * a[j] * c1[j] * e[j];
      o.vg2 += 2.0 * a[j] * c2[j] * e[j];
      o.n11 += c1[j] * c1[j] * e[j];
      o.n12 += c1[j] * c2[j] * e[j];
      o.n22 += c2[j] * c2[j] * e[j];
    }
    *slopes = o;
  }
  return true;
}

// The sums of one evaluation.
struct Sums {
  std::int64_t count = 0;
  std::int64_t available = 0;  // pixels of the annulus, valid or not, whose partner is inside
  double n = 0.0;              // sum of w (d^2 - V)
  double raw = 0.0;            // sum of w d^2
  double noise = 0.0;          // sum of w V
  Vec g{};                     // gradient of n
  Mat h{};                     // its Gauss-Newton curvature, 2 sum w grad(d) grad(d)^T
  Mat hn{};                    // the part of h that noise alone gives

  double measure() const { return count > 0 ? n / static_cast<double>(count) : 0.0; }
  void add(const Sums& o) {
    count += o.count;
    available += o.available;
    n += o.n;
    raw += o.raw;
    noise += o.noise;
    for (int i = 0; i < kParams; ++i) {
      g[i] += o.g[i];
      for (int j = 0; j < kParams; ++j) {
        h[i][j] += o.h[i][j];
        hn[i][j] += o.hn[i][j];
      }
    }
  }
};

struct Problem {
  const Level* level = nullptr;
  Noise noise = Noise::None;
  Geometry geometry;
  double centre_1 = 0.0;  // the annulus is taken about this point, fixed for the whole fit
  double centre_2 = 0.0;
  double inner = 0.0;
  double outer = 0.0;
};

// Evaluates the measure at `p`; with `derivatives` also its gradient and curvature, and with
// `tiles` (O, kParams values per tile of kTileSide x kTileSide pixels) the gradient of each
// pair summed over the tile of the end that comes first in the image. Rows of tiles are shared
// among the threads and summed in a fixed order: the result does not depend on their number.
bool evaluate(const Problem& pb, const Vec& p, bool derivatives, Sums* out,
              std::vector<double>* tiles) {
  std::array<vornpinv::detail::BeamMap, kParams + 1> maps;
  if (!frame_of(pb.geometry, p, &maps[0])) return false;
  const int nmaps = derivatives ? kParams + 1 : 1;
  for (int i = 0; i < kParams && derivatives; ++i) {
    Vec q = p;
    q[i] += kDelta[i];
    if (!frame_of(pb.geometry, q, &maps[i + 1])) return false;
  }
  const Level& l = *pb.level;
  const std::int32_t tiles1 = (l.dim1 + kTileSide - 1) / kTileSide;
  const std::int32_t tiles2 = (l.dim2 + kTileSide - 1) / kTileSide;
  if (tiles != nullptr) tiles->assign(static_cast<std::size_t>(tiles1) * tiles2 * kParams, 0.0);
  std::vector<Sums> rows(static_cast<std::size_t>(tiles2));
  const double r_in2 = pb.inner * pb.inner;
  const double r_out2 = pb.outer * pb.outer;
  workers_for_chunks(tiles2, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t2 = begin; t2 < end; ++t2) {
      Sums s;
      const auto i2_end = std::min<std::int64_t>(l.dim2, (t2 + 1) * kTileSide);
      for (std::int64_t i2 = t2 * kTileSide; i2 < i2_end; ++i2) {
        const double y = static_cast<double>(i2) - pb.centre_2;
        for (std::int32_t i1 = 0; i1 < l.dim1; ++i1) {
          const double x = static_cast<double>(i1) - pb.centre_1;
          const double r2 = x * x + y * y;
          if (r2 < r_in2 || r2 > r_out2) continue;
          const std::size_t k = static_cast<std::size_t>(i2) * static_cast<std::size_t>(l.dim1) +
                                static_cast<std::size_t>(i1);
          double d[kParams + 1];
          double v[kParams + 1];
          double pv1[kParams + 1];
          double pv2[kParams + 1];
          Slopes slopes;
          double omega0 = 1.0;
          double j0 = 0.0;
          double vj0 = 0.0;
          double w1 = 0.0;
          double w2 = 0.0;
          bool ok = true;
          bool inside = true;
          const float value = l.val[k];
          const float var = value == value ? variance_of(l, pb.noise, k) : value;
          // The partner at p is interpolated; those at the parameters moved by kDelta lie a
          // thousandth of a pixel away and take the slopes of the same cell.
          for (int m = 0; m < nmaps && ok; ++m) {
            double v1 = 0.0;
            double v2 = 0.0;
            double omega = 1.0;
            if (!maps[m].partner(i1, i2, &v1, &v2, &omega)) {
              if (m == 0) {
                ok = false;
                inside = false;
                break;
              }
              // A moved partner that falls off the detector (never within an image) leaves the
              // pixel's value as it is, so that the measure does not depend on the derivatives.
              v1 = pv1[0];
              v2 = pv2[0];
              omega = omega0;
            }
            pv1[m] = v1;
            pv2[m] = v2;
            if (m == 0) {
              w1 = v1;
              w2 = v2;
              inside = v1 >= 0.0 && v2 >= 0.0 && v1 + 1.0 < l.dim1 && v2 + 1.0 < l.dim2;
              if (!(value == value) || !(var == var) ||
                  !sample(l, pb.noise, v1, v2, &j0, &vj0, derivatives ? &slopes : nullptr)) {
                ok = false;
                break;
              }
              omega0 = omega;
              d[0] = value - omega * j0;
              v[0] = var + omega * omega * vj0;
              continue;
            }
            const double dv1 = v1 - pv1[0];
            const double dv2 = v2 - pv2[0];
            d[m] = value - omega * (j0 + slopes.g1 * dv1 + slopes.g2 * dv2);
            v[m] = var + omega * omega * (vj0 + slopes.vg1 * dv1 + slopes.vg2 * dv2);
          }
          if (inside) ++s.available;
          if (!ok) continue;
          const double w = 1.0 / (2.0 * static_cast<double>(l.model[k]));
          ++s.count;
          s.n += w * (d[0] * d[0] - v[0]);
          s.raw += w * d[0] * d[0];
          s.noise += w * v[0];
          if (!derivatives) continue;
          double jd[kParams];
          double gk[kParams];
          for (int i = 0; i < kParams; ++i) {
            jd[i] = (d[i + 1] - d[0]) / kDelta[i];
            gk[i] = w * (2.0 * d[0] * jd[i] - (v[i + 1] - v[0]) / kDelta[i]);
            s.g[i] += gk[i];
          }
          // The curvature: 2 w grad(d) grad(d)^T less the part that the noise of the partner's
          // gradient gives it, omega^2 A^T N A with A the partner's move with the parameters
          // and N the noise covariance of the interpolated gradient. On noisy images that part
          // outweighs the pattern's, and would shrink every step.
          double a1[kParams];
          double a2[kParams];
          for (int i = 0; i < kParams; ++i) {
            a1[i] = (pv1[i + 1] - pv1[0]) / kDelta[i];
            a2[i] = (pv2[i + 1] - pv2[0]) / kDelta[i];
          }
          const double o2 = omega0 * omega0;
          for (int i = 0; i < kParams; ++i) {
            for (int j = i; j < kParams; ++j) {
              const double noise_part =
                  o2 * (a1[i] * slopes.n11 * a1[j] + a1[i] * slopes.n12 * a2[j] +
                        a2[i] * slopes.n12 * a1[j] + a2[i] * slopes.n22 * a2[j]);
              s.h[i][j] += 2.0 * w * jd[i] * jd[j];
              s.hn[i][j] += 2.0 * w * noise_part;
            }
          }
          if (tiles != nullptr) {
            // The pair is counted from the end that comes first, for both ends: the two terms
            // of a pair are the same measurement, and its tile must hold it once.
            const std::int64_t partner =
                std::llround(w2) * static_cast<std::int64_t>(l.dim1) + std::llround(w1);
            if (static_cast<std::int64_t>(k) <= partner) {
              double* t = tiles->data() +
                          (static_cast<std::size_t>(t2) * tiles1 + i1 / kTileSide) * kParams;
              for (int i = 0; i < kParams; ++i) t[i] += 2.0 * gk[i];
            }
          }
        }
      }
      rows[static_cast<std::size_t>(t2)] = s;
    }
  });
  Sums total;
  for (const Sums& s : rows) total.add(s);
  for (int i = 0; i < kParams; ++i) {
    for (int j = 0; j < i; ++j) {
      total.h[i][j] = total.h[j][i];
      total.hn[i][j] = total.hn[j][i];
    }
  }
  *out = total;
  return true;
}

// Solves a x = b for the symmetric positive definite a (Cholesky); false when it is not.
bool solve(const Mat& a, const Vec& b, Vec* x) {
  Mat l{};
  for (int i = 0; i < kParams; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = a[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  Vec y{};
  for (int i = 0; i < kParams; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  for (int i = kParams - 1; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < kParams; ++k) s -= l[k][i] * (*x)[k];
    (*x)[i] = s / l[i][i];
  }
  for (double v : *x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The curvature scaled to unit diagonal, for a solution that does not suffer from the very
// different units of pixels and radians.
bool scaled_solve(const Mat& a, const Vec& b, Vec* x) {
  Vec s{};
  for (int i = 0; i < kParams; ++i) {
    if (!(a[i][i] > 0.0)) return false;
    s[i] = 1.0 / std::sqrt(a[i][i]);
  }
  Mat as{};
  Vec bs{};
  for (int i = 0; i < kParams; ++i) {
    bs[i] = b[i] * s[i];
    for (int j = 0; j < kParams; ++j) as[i][j] = a[i][j] * s[i] * s[j];
  }
  Vec y{};
  if (!solve(as, bs, &y)) return false;
  for (int i = 0; i < kParams; ++i) (*x)[i] = y[i] * s[i];
  return true;
}

// The curvature of the measure: the Gauss-Newton one less its part from the noise where that
// leaves it positive definite, else the Gauss-Newton one itself.
Mat curvature(const Sums& s) {
  Mat c = s.h;
  for (int i = 0; i < kParams; ++i) {
    for (int j = 0; j < kParams; ++j) c[i][j] -= s.hn[i][j];
  }
  Vec zero{};
  Vec unused{};
  zero[0] = 1.0;
  return scaled_solve(c, zero, &unused) ? c : s.h;
}

}  // namespace

void vorn_center_tilt(const float* data, const float* vardat, std::int32_t dim1, std::int32_t dim2,
                      float dummy, float ddummy, double start_1, double start_2,
                      const TiltSettings& tilt, const CenterSettings& settings,
                      CenterWorkspace* work, TiltResult* result) {
  *result = TiltResult{};
  CenterResult& point = result->point;
  vorn_center_search(data, vardat, dim1, dim2, dummy, ddummy, start_1, start_2, settings, work,
                     &point);
  if (point.failure != CenterFailure::None) {
    result->failure = point.failure;
    return;
  }
  const vorncenter::detail::Pyramid& pyr = work->impl().pyramid;
  Problem pb;
  pb.level = &pyr.levels[0];
  pb.noise = pyr.noise;
  pb.geometry = Geometry{tilt.pixel_1, tilt.pixel_2, tilt.distance, tilt.rotation_3};
  pb.centre_1 = point.center_1;
  pb.centre_2 = point.center_2;
  pb.inner = point.inner_radius;
  pb.outer = point.outer_radius;

  // The start: the rotations given, with the beam center where the point search found the
  // rings' center.
  Vec p = {point.center_1, point.center_2, tilt.rotation_1, tilt.rotation_2};
  Sums s;
  if (!evaluate(pb, p, true, &s, nullptr) || s.count < kCenterMinPairs) {
    result->failure = CenterFailure::TooFewPairs;
    result->point.pairs = s.count;
    return;
  }
  bool converged = false;
  for (int it = 0; it < kMaxIterations && !converged; ++it) {
    Vec step{};
    Vec minus_g{};
    for (int i = 0; i < kParams; ++i) minus_g[i] = -s.g[i];
    const Mat hm = curvature(s);
    if (!scaled_solve(hm, minus_g, &step)) break;
    double shrink = 1.0;
    for (int i = 0; i < kParams; ++i) {
      if (std::fabs(step[i]) > kMaxStep[i])
        shrink = std::min(shrink, kMaxStep[i] / std::fabs(step[i]));
    }
    for (double& v : step) v *= shrink;
    const auto small = [](const Vec& v) {
      bool all = true;
      for (int i = 0; i < kParams; ++i) all = all && std::fabs(v[i]) < kDone[i];
      return all;
    };
    if (small(step)) {
      converged = true;
      break;
    }
    // Trial points need the measure only; the derivatives are taken where a step is accepted.
    bool accepted = false;
    Vec q = p;
    for (int h = 0; h <= kMaxHalvings && !small(step); ++h) {
      for (int i = 0; i < kParams; ++i) q[i] = p[i] + step[i];
      Sums t;
      if (evaluate(pb, q, false, &t, nullptr) && t.count >= kCenterMinPairs &&
          t.measure() <= s.measure()) {
        accepted = true;
        break;
      }
      for (double& v : step) v *= 0.5;
    }
    // No step downhill is left, or the last one was below the limits: this is the minimum.
    if (!accepted) {
      converged = true;
      break;
    }
    p = q;
    if (small(step)) {
      converged = true;
      break;
    }
    if (!evaluate(pb, p, true, &s, nullptr)) break;
  }
  if (!converged) {
    result->failure = CenterFailure::NoMinimum;
    return;
  }
  const double b1 = p[0];
  const double b2 = p[1];
  Vec poni = p;
  if (!poni_of(pb.geometry, b1, b2, &poni) ||
      std::hypot(b1 - start_1, b2 - start_2) > settings.search_radius) {
    result->failure = CenterFailure::NoMinimum;
    return;
  }

  // The uncertainty: the sandwich of the curvature and the scatter of the tiles' gradients.
  std::vector<double> tiles;
  if (!evaluate(pb, p, true, &s, &tiles) || s.count < kCenterMinPairs) {
    result->failure = CenterFailure::TooFewPairs;
    return;
  }
  Mat c{};
  for (std::size_t t = 0; t < tiles.size(); t += kParams) {
    for (int i = 0; i < kParams; ++i) {
      for (int j = 0; j < kParams; ++j) c[i][j] += tiles[t + i] * tiles[t + j];
    }
  }
  // H^-1 C H^-1, column by column.
  const Mat hm = curvature(s);
  Mat hc{};  // H^-1 C
  for (int j = 0; j < kParams; ++j) {
    Vec col{};
    Vec x{};
    for (int i = 0; i < kParams; ++i) col[i] = c[i][j];
    if (!scaled_solve(hm, col, &x)) {
      result->failure = CenterFailure::FlatPattern;
      return;
    }
    for (int i = 0; i < kParams; ++i) hc[i][j] = x[i];
  }
  Mat cov{};  // H^-1 C H^-1
  for (int i = 0; i < kParams; ++i) {
    Vec row{};
    Vec x{};
    for (int j = 0; j < kParams; ++j) row[j] = hc[i][j];
    if (!scaled_solve(hm, row, &x)) {
      result->failure = CenterFailure::FlatPattern;
      return;
    }
    for (int j = 0; j < kParams; ++j) cov[j][i] = x[j];
  }
  // The point of normal incidence through its derivatives by the parameters: n = A p.
  Mat a{};
  for (int j = 0; j < kParams; ++j) {
    Vec q = p;
    q[j] += kDelta[j];
    Vec m = q;
    if (!poni_of(pb.geometry, q[0], q[1], &m)) {
      result->failure = CenterFailure::NoMinimum;
      return;
    }
    for (int i = 0; i < 2; ++i) a[i][j] = (m[i] - poni[i]) / kDelta[j];
  }
  a[2][2] = 1.0;
  a[3][3] = 1.0;
  Vec sigma{};
  Vec beam_sigma{};
  for (int i = 0; i < kParams; ++i) {
    double v = 0.0;
    for (int j = 0; j < kParams; ++j) {
      for (int k = 0; k < kParams; ++k) v += a[i][j] * cov[j][k] * a[i][k];
    }
    sigma[i] = std::sqrt(std::max(0.0, v));
    beam_sigma[i] = std::sqrt(std::max(0.0, cov[i][i]));
  }
  result->sigma_beam_1 = beam_sigma[0];
  result->sigma_beam_2 = beam_sigma[1];
  result->poni_1 = poni[0];
  result->poni_2 = poni[1];
  result->rotation_1 = p[2];
  result->rotation_2 = p[3];
  result->sigma_poni_1 = sigma[0];
  result->sigma_poni_2 = sigma[1];
  result->sigma_rotation_1 = sigma[2];
  result->sigma_rotation_2 = sigma[3];
  result->beam_1 = b1;
  result->beam_2 = b2;
  result->measure = s.measure();
  result->residual = pb.noise != Noise::None && s.noise > 0.0
                         ? s.raw / s.noise
                         : std::numeric_limits<double>::quiet_NaN();
  result->pairs = s.count;
  result->pairs_available = s.available;
  // The point of normal incidence may be loose where the rotations are fixed well enough (it
  // moves with them by the distance in pixels per radian); the beam center and the rotations
  // decide.
  if (!(beam_sigma[0] <= kMaxSigmaBeam) || !(beam_sigma[1] <= kMaxSigmaBeam) ||
      !(sigma[2] <= kMaxSigmaRotation) || !(sigma[3] <= kMaxSigmaRotation)) {
    result->failure = CenterFailure::FlatPattern;
    result->loose = true;
  }
}
