// Conversions between the PONI and the beam-center description of a rotated detector.

#include "qmrpack/geometry/r2t.h"

#include <cmath>
#include <cstdio>

namespace {

// Returns the same -1 as a vanishing denominator, so callers can tell the two failures apart only
// by the message.
int null_pointer(const char* routine) {
  std::fprintf(stderr, "ERROR: %s: NULL pointer\n", routine);
  return -1;
}

// "Not at least r2t_eps" rather than "below r2t_eps", so that a denominator that is not a
// number fails as well.
bool too_small(double x) { return !(std::fabs(x) >= r2t_eps); }

// R21*R12 - R11*R22: minus the cofactor of R33, which for a rotation is -R33.
double d2(const double R[3][3]) { return R[1][0] * R[0][1] - R[0][0] * R[1][1]; }

// Is 1 for a rotation; dividing by it keeps the cen and dis routines exact inverses even when R is
// not quite orthonormal.
double determinant(const double R[3][3]) {
  return R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
         R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
         R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
}

}  // namespace

// The bracket is the cofactor of R13, which equals R13 for a rotation. With pix1 = 1e-4, cen1 =
// 1000, dis = 0.1, R13 = 0.6 and R33 = 0.8 the shift is -750, so bcen1 = 250.
int r2t_bcen1(double* bcen1, double pix1, double cen1, double dis, const double R[3][3]) {
  if (bcen1 == nullptr || R == nullptr) return null_pointer("r2t_bcen1");
  const double D2 = d2(R);
  // D2 vanishes when the beam runs parallel to the detector plane and never meets it.
  if (too_small(D2) || too_small(pix1)) return -1;
  *bcen1 = cen1 + dis * (R[1][0] * R[2][1] - R[1][1] * R[2][0]) / (pix1 * D2);
  return 0;
}

int r2t_bcen2(double* bcen2, double pix2, double cen2, double dis, const double R[3][3]) {
  if (bcen2 == nullptr || R == nullptr) return null_pointer("r2t_bcen2");
  const double D2 = d2(R);
  if (too_small(D2) || too_small(pix2)) return -1;
  *bcen2 = cen2 + dis * (R[0][1] * R[2][0] - R[0][0] * R[2][1]) / (pix2 * D2);
  return 0;
}

// The factor equals det R / -D2, expanded along the third row: 0.1 / 0.8 = 0.125 in the example of
// r2t_bcen1.
int r2t_bdis(double* bdis, double dis, const double R[3][3]) {
  if (bdis == nullptr || R == nullptr) return null_pointer("r2t_bdis");
  const double D2 = d2(R);
  if (too_small(D2)) return -1;
  *bdis = dis * (((R[1][0] * R[0][2] - R[0][0] * R[1][2]) * R[2][1] +
                  (R[0][1] * R[1][2] - R[1][1] * R[0][2]) * R[2][0]) /
                     (-D2) +
                 R[2][2]);
  return 0;
}

// Takes bdis, not dis: 250 + 0.125 * 0.6 / 1e-4 = 1000 restores cen1.
int r2t_cen1(double* cen1, double pix1, double bcen1, double bdis, const double R[3][3]) {
  if (cen1 == nullptr || R == nullptr) return null_pointer("r2t_cen1");
  const double det = determinant(R);
  if (too_small(det) || too_small(pix1)) return -1;
  *cen1 = bcen1 - bdis * (R[1][1] * R[2][0] - R[2][1] * R[1][0]) / (pix1 * det);
  return 0;
}

int r2t_cen2(double* cen2, double pix2, double bcen2, double bdis, const double R[3][3]) {
  if (cen2 == nullptr || R == nullptr) return null_pointer("r2t_cen2");
  const double det = determinant(R);
  if (too_small(det) || too_small(pix2)) return -1;
  *cen2 = bcen2 - bdis * (R[2][1] * R[0][0] - R[0][1] * R[2][0]) / (pix2 * det);
  return 0;
}

// With R33 = 0 this succeeds and gives 0, whereas r2t_bdis fails for that R.
int r2t_dis(double* dis, double bdis, const double R[3][3]) {
  if (dis == nullptr || R == nullptr) return null_pointer("r2t_dis");
  const double det = determinant(R);
  if (too_small(det)) return -1;
  *dis = bdis * (R[0][0] * R[1][1] - R[0][1] * R[1][0]) / det;
  return 0;
}
