// Rotation matrices of three detector rotations and the extraction of the rotation angles.

#include "qmrpack/geometry/rot3d.h"

#include <cmath>
#include <cstdio>

namespace {

int null_pointer(const char* routine) {
  std::fprintf(stderr, "ERROR: %s: NULL pointer\n", routine);
  return -1;
}

// Brings an angle into (-pi, pi], snapping angles within rot3d_eps of -pi to pi. The rule is
// applied a second time only when the first pass left the angle outside the range (sums of two
// angles can be two turns away); a value that is not a number passes unchanged.
double normalize(double a) {
  for (int pass = 0; pass < 2; ++pass) {
    if (std::fabs(a + rot3d_pi) < rot3d_eps) a = -rot3d_pi;
    if (a > rot3d_pi) a -= 2.0 * rot3d_pi;
    if (a <= -rot3d_pi) a += 2.0 * rot3d_pi;
    if (!(a <= -rot3d_pi || a > rot3d_pi)) break;
  }
  return a;
}

}  // namespace

int rot3d_matrix(const double ROT[3], double R[3][3]) {
  if (ROT == nullptr || R == nullptr) return null_pointer("rot3d_matrix");
  if (!std::isfinite(ROT[0]) || !std::isfinite(ROT[1]) || !std::isfinite(ROT[2])) {
    std::fprintf(stderr, "ERROR: rot3d_matrix: angle is not finite\n");
    return -1;
  }
  const double c1 = std::cos(ROT[0]), s1 = std::sin(ROT[0]);
  const double c2 = std::cos(ROT[1]), s2 = std::sin(ROT[1]);
  const double c3 = std::cos(ROT[2]), s3 = std::sin(ROT[2]);

  R[0][0] = c2 * c3;
  R[0][1] = c2 * s3;
  R[0][2] = -s2;
  R[1][0] = s1 * s2 * c3 - c1 * s3;
  R[1][1] = c1 * c3 + s1 * s2 * s3;
  R[1][2] = s1 * c2;
  R[2][0] = c1 * s2 * c3 + s1 * s3;
  R[2][1] = c1 * s2 * s3 - s1 * c3;
  R[2][2] = c1 * c2;
  return 0;
}

double rot3d_determinante(const double A[3][3]) {
  if (A == nullptr) return null_pointer("rot3d_determinante");
  return A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
         A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
         A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
}

int rot3d_isnotrot(const double R[3][3]) {
  if (R == nullptr) return null_pointer("rot3d_isnotrot");
  // Written as "not within" so that elements that are not numbers fail the test.
  if (!(std::fabs(rot3d_determinante(R) - 1.0) <= rot3d_eps)) return 1;
  for (int i = 0; i < 3; ++i) {
    const double sum = R[i][0] * R[i][0] + R[i][1] * R[i][1] + R[i][2] * R[i][2];
    if (!(std::fabs(sum - 1.0) <= rot3d_eps)) return 1;
  }
  return 0;
}

int rot3d_mat_scale(double A[3][3], double scale) {
  if (A == nullptr) return null_pointer("rot3d_mat_scale");
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) A[i][j] *= scale;
  }
  return 0;
}

int rot3d_mat_transpose(double A[3][3]) {
  if (A == nullptr) return null_pointer("rot3d_mat_transpose");
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      const double t = A[i][j];
      A[i][j] = A[j][i];
      A[j][i] = t;
    }
  }
  return 0;
}

int rot3d_angles(double ROT[3], double R[3][3]) {
  if (ROT == nullptr || R == nullptr) return null_pointer("rot3d_angles");

  const double det = rot3d_determinante(R);
  // A determinant that is not a number fails here as well.
  if (!(det >= rot3d_eps)) {
    std::fprintf(stderr, "ERROR: rot3d_angles: Det(R) = %lg is not positive\n", det);
    return -1;
  }
  ROT[0] = ROT[1] = ROT[2] = 0.0;
  rot3d_mat_scale(R, 1.0 / std::cbrt(det));
  if (rot3d_isnotrot(R) != 0) {
    std::fprintf(stderr, "ERROR: rot3d_angles: R is not a rotation matrix\n");
    return -1;
  }

  // (R23, R33) = c2 * (s1, c1). With rot2 at +-pi/2 (c2 = 0) only rot1 - rot3 (or rot1 + rot3)
  // is defined: rot1 takes all of it and rot3 comes out as 0. The test is on |c2| itself, as
  // for rot3 below: a test on 1 - |R13| (about c2^2 / 2) would take this branch for |c2| up to
  // 1.4e-5 while rot3 still used the regular formula, and the angles would describe another
  // matrix.
  double rot1;
  if (std::hypot(R[1][2], R[2][2]) > rot3d_eps) {
    rot1 = std::atan2(R[1][2], R[2][2]);
  } else if (R[0][2] < 0.0) {
    rot1 = std::atan2(R[1][0], R[2][0]);
  } else {
    rot1 = std::atan2(-R[1][0], -R[2][0]);
  }
  rot1 = normalize(rot1);
  const double c1 = std::cos(rot1), s1 = std::sin(rot1);

  // r is c2 with the sign that belongs to the rot1 chosen above.
  const double r = std::fabs(s1) > rot3d_eps ? R[1][2] / s1 : R[2][2] / c1;
  const double rot2 = normalize(std::atan2(-R[0][2], r));
  const double c2 = std::cos(rot2);

  double rot3;
  if (std::fabs(c2) > rot3d_eps) {
    rot3 = std::atan2(R[0][1] / c2, R[0][0] / c2);
  } else {
    rot3 = std::atan2(-(s1 * R[1][1] + c1 * R[2][1]) / R[0][2],
                      -(s1 * R[1][0] + c1 * R[2][0]) / R[0][2]);
  }
  rot3 = normalize(rot3);

  ROT[0] = rot1;
  ROT[1] = rot2;
  ROT[2] = rot3;
  return 0;
}
