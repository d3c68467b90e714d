// Rotation matrices of three detector tilts and the extraction of the tilt angles.

#include "qmrpack/geometry/tilt3d.h"

#include <cmath>
#include <cstdio>

namespace {

int null_pointer(const char* routine) {
  std::fprintf(stderr, "ERROR: %s: NULL pointer\n", routine);
  return -1;
}

// Brings an angle into (-pi, pi], snapping angles within tilt3d_eps of -pi to pi. The rule is
// applied a second time only when the first pass left the angle outside the range (tilt3 is a
// difference of angles and can be two turns away); a value that is not a number passes
// unchanged.
double normalize(double a) {
  for (int pass = 0; pass < 2; ++pass) {
    if (std::fabs(a + tilt3d_pi) < tilt3d_eps) a = -tilt3d_pi;
    if (a > tilt3d_pi) a -= 2.0 * tilt3d_pi;
    if (a <= -tilt3d_pi) a += 2.0 * tilt3d_pi;
    if (!(a <= -tilt3d_pi || a > tilt3d_pi)) break;
  }
  return a;
}

// Each pass after the first turns t1 by pi, which flips the sign of tilt2; two passes settle
// every rotation matrix, the rest is a guard.
constexpr int kMaxTilt2Passes = 4;

}  // namespace

int tilt3d_matrix(const double TILT[3], double R[3][3]) {
  if (TILT == nullptr || R == nullptr) return null_pointer("tilt3d_matrix");
  if (!std::isfinite(TILT[0]) || !std::isfinite(TILT[1]) || !std::isfinite(TILT[2])) {
    std::fprintf(stderr, "ERROR: tilt3d_matrix: angle is not finite\n");
    return -1;
  }
  const double e = TILT[0] + tilt3d_pi / 2.0;
  const double c1 = std::cos(e), s1 = std::sin(e);
  const double c2 = std::cos(TILT[1]), s2 = std::sin(TILT[1]);
  const double c13 = std::cos(e + TILT[2]), s13 = std::sin(e + TILT[2]);

  R[0][0] = c1 * c13 + s1 * c2 * s13;
  R[0][1] = c1 * s13 - s1 * c2 * c13;
  R[0][2] = -s1 * s2;
  R[1][0] = s1 * c13 - c1 * c2 * s13;
  R[1][1] = c1 * c2 * c13 + s1 * s13;
  R[1][2] = c1 * s2;
  R[2][0] = s2 * s13;
  R[2][1] = -s2 * c13;
  R[2][2] = c2;
  return 0;
}

double tilt3d_determinante(const double A[3][3]) {
  if (A == nullptr) return null_pointer("tilt3d_determinante");
  return A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
         A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
         A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
}

int tilt3d_isnottilt(const double R[3][3]) {
  if (R == nullptr) return null_pointer("tilt3d_isnottilt");
  // Written as "not within" so that elements that are not numbers fail the test.
  if (!(std::fabs(tilt3d_determinante(R) - 1.0) <= tilt3d_eps)) return 1;
  for (int i = 0; i < 3; ++i) {
    const double sum = R[i][0] * R[i][0] + R[i][1] * R[i][1] + R[i][2] * R[i][2];
    if (!(std::fabs(sum - 1.0) <= tilt3d_eps)) return 1;
  }
  return 0;
}

int tilt3d_mat_scale(double A[3][3], double scale) {
  if (A == nullptr) return null_pointer("tilt3d_mat_scale");
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) A[i][j] *= scale;
  }
  return 0;
}

int tilt3d_mat_transpose(double A[3][3]) {
  if (A == nullptr) return null_pointer("tilt3d_mat_transpose");
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      const double t = A[i][j];
      A[i][j] = A[j][i];
      A[j][i] = t;
    }
  }
  return 0;
}

int tilt3d_angles(double TILT[3], double R[3][3]) {
  if (TILT == nullptr || R == nullptr) return null_pointer("tilt3d_angles");

  const double det = tilt3d_determinante(R);
  // A determinant that is not a number fails here as well.
  if (!(det >= tilt3d_eps)) {
    std::fprintf(stderr, "ERROR: tilt3d_angles: Det(R) = %lg is not positive\n", det);
    return -1;
  }
  TILT[0] = -tilt3d_pi / 2.0;
  TILT[1] = 0.0;
  TILT[2] = 0.0;
  tilt3d_mat_scale(R, 1.0 / std::cbrt(det));
  if (tilt3d_isnottilt(R) != 0) {
    std::fprintf(stderr, "ERROR: tilt3d_angles: R is not a rotation matrix\n");
    return -1;
  }

  // t1 = tilt1 + pi/2; (-R13, R23) = sin(tilt2) * (sin t1, cos t1). With the detector normal
  // along the third axis (sin tilt2 = 0) the tilt direction is undefined: facing the beam t1 is
  // 0, facing away it takes half of the turn. The test is on |sin tilt2| itself, as for tilt3
  // below: a test on 1 - |R33| (about tilt2^2 / 2) would fix t1 for tilt2 up to 1.4e-4 while
  // tilt3 still used the regular formula, and the tilts would describe another matrix.
  double t1;
  if (std::hypot(R[0][2], R[1][2]) > tilt3d_eps) {
    t1 = std::atan2(-R[0][2], R[1][2]);
  } else if (R[2][2] > 0.0) {
    t1 = 0.0;
  } else if (R[1][0] >= 0.0) {
    t1 = std::atan2(R[1][0], R[0][0]) / 2.0;
  } else {
    t1 = (2.0 * tilt3d_pi + std::atan2(R[1][0], R[0][0])) / 2.0;
  }
  t1 = normalize(t1);

  // tilt2 must not be negative: a t1 that gives a clearly negative tilt2 is turned by pi.
  double tilt2 = 0.0;
  bool found = false;
  for (int pass = 0; pass < kMaxTilt2Passes && !found; ++pass) {
    const double c = std::cos(t1), s = std::sin(t1);
    tilt2 = std::fabs(s) > tilt3d_eps ? std::atan2(-R[0][2] / s, R[2][2])
                                      : std::atan2(R[1][2] / c, R[2][2]);
    tilt2 = normalize(tilt2);
    if (tilt2 <= -tilt3d_eps) {
      t1 += tilt3d_pi;
      if (t1 > tilt3d_pi) t1 -= 2.0 * tilt3d_pi;
      continue;
    }
    // Also turns -0 into 0.
    if (tilt2 <= 0.0) tilt2 = 0.0;
    found = tilt2 >= 0.0;
  }
  if (!found) {
    std::fprintf(stderr, "ERROR: tilt3d_angles: no tilt2 in [0, pi] found\n");
    return -1;
  }

  double tilt3;
  const double v = std::sin(tilt2);
  if (std::fabs(v) > tilt3d_eps) {
    tilt3 = std::atan2(R[2][0] / v, -R[2][1] / v) - t1;
  } else if (R[2][2] > 0.0) {
    tilt3 = std::atan2(R[0][1], R[1][1]);
  } else {
    tilt3 = std::atan2(R[1][0], R[0][0]) - 2.0 * t1;
  }
  tilt3 = normalize(tilt3);

  double tilt1 = t1 - tilt3d_pi / 2.0;
  if (tilt1 <= -tilt3d_pi) {
    tilt1 += 2.0 * tilt3d_pi;
  } else if (tilt1 > tilt3d_pi) {
    tilt1 -= 2.0 * tilt3d_pi;
  }

  TILT[0] = tilt1;
  TILT[1] = tilt2;
  TILT[2] = tilt3;
  return 0;
}
