// The detector geometry record, its printing, and the transformation of the geometry and of
// image arrays between raster orientations.

#include "qmrpack/geometry/sx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qmrpack/geometry/r2t.h"
#include "qmrpack/geometry/raster.h"
#include "qmrpack/geometry/rot3d.h"
#include "qmrpack/geometry/tilt3d.h"

namespace {

// Process-wide debug settings. `level` is a decoded copy of two bits of `debug`, so both are
// written together; sx_debug_set and sx_reset_state are the places that do this.
struct DebugState {
  int debug = 0;  // SX_VERBOSE | SX_LEVEL | ... as given to sx_debug_set
  int level = 0;  // (debug >> 1) & 3
};

// The state lives in a function-local static, built with all flags clear on the first call. It is
// handed out by reference, so setters and readers work on the same object.
DebugState& debug_state() {
  static DebugState state;
  return state;
}

// `bit` may be a mask of several bits; the result is true when at least one of them is set.
// SX_LEVEL (0x6), for example, would test for a level other than 0.
bool debug_on(int bit) { return (debug_state().debug & bit) != 0; }

// Codes of the projection and axis types, as the image headers use them: projection onto the
// detector plane or waxs; axis types distance, angle (2) and numerator.
constexpr int kProVorn = 1;
constexpr int kProWaxs = 2;
// Distance and numerator also serve as the lower and upper bound of the axis type check in
// transform_params, which is how type 2 passes without a constant of its own.
constexpr int kAxisTypeDistance = 1;
constexpr int kAxisTypeNumerator = 3;

// Orientations of three-dimensional arrays that keep or reverse the third axis.
constexpr std::int32_t kMaxOrientation = 16;

constexpr double kPi = 3.141592653589793;

// Widens to long so that the argument matches %ld on platforms where std::int32_t is not a long.
long lg(std::int32_t v) { return static_cast<long>(v); }

// Reduces a masked test or a set flag to exactly 0 or 1: debug & SX_SHOWTEMP yields 0x10 when set,
// and this turns it into 1.
int flag_of(int condition) { return condition != 0 ? 1 : 0; }

using Matrix = double[3][3];

// The size comes from the type, 9 doubles, because an array parameter is really a pointer and
// sizeof(dest) would give the pointer's size. The two matrices must not overlap.
void copy_matrix(Matrix dest, const Matrix src) { std::memcpy(dest, src, sizeof(Matrix)); }

// The raster routines store matrices column by column.
std::array<double, 9> to_columns(const Matrix m) {
  // Element [r][k] goes to index r + 3k: m[2][0] lands at 2 and m[0][2] at 6. Passing a row-by-row
  // matrix to the raster routines directly would hand them its transpose.
  std::array<double, 9> c{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) c[static_cast<std::size_t>(r + 3 * k)] = m[r][k];
  }
  return c;
}

// Exact inverse of to_columns, with the same r + 3k index; the two must change together.
void from_columns(Matrix m, const std::array<double, 9>& c) {
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) m[r][k] = c[static_cast<std::size_t>(r + 3 * k)];
  }
}

void show_matrix(const Matrix m, const char* label) {
  const std::array<double, 9> c = to_columns(m);
  raster_fprint_matrix(stdout, 3, 3, c.data(), label);
}

// With a single row, row and column storage coincide, so the vector is passed on without
// conversion.
void show_vector(const double v[3], const char* label) {
  raster_fprint_matrix(stdout, 1, 3, v, label);
}

// The orientation a number stands for: 0 for `zero` (the caller's meaning of 0), -r for the
// inverse of r. The result is 0 for numbers without an inverse.
std::int32_t resolve_orientation(std::int32_t number, std::int32_t zero) {
  // transform_params calls this twice with different meanings of 0: for the input it stands for
  // orientation 1, for the output it stands for the input's resolved orientation.
  if (number == 0) return zero;
  if (number > 0) return number;
  // The smallest 32-bit value has no positive counterpart, so negating it would overflow. The 0
  // returned instead is then rejected by valid_orientation.
  if (number == std::numeric_limits<std::int32_t>::min()) return 0;
  return raster_inversion(-number);
}

bool valid_orientation(std::int32_t number) { return number >= 1 && number <= kMaxOrientation; }

void pr_int(FILE* out, const char* name, const SXI& v, const char* label) {
  std::fprintf(out, "  %s %-9s = %10d : %s\n", v.I ? "X" : " ", name, v.V, label);
}

void pr_long(FILE* out, const char* name, const SXL& v, const char* label) {
  std::fprintf(out, "  %s %-9s = %10ld : %s\n", v.I ? "X" : " ", name, lg(v.V), label);
}

void pr_double(FILE* out, const char* name, const SXD& v, const char* label) {
  std::fprintf(out, "  %s %-9s = %10g : %s\n", v.I ? "X" : " ", name, v.V, label);
}

// The stored value stays in radians; degrees are computed for the printed line alone. A value of
// 0.5 prints as 0.5 and, in parentheses, 28.6479 deg.
void pr_angle(FILE* out, const char* name, const SXD& v, const char* label) {
  std::fprintf(out, "  %s %-9s = %10g : %s (%g deg)\n", v.I ? "X" : " ", name, v.V, label,
               v.V * 180.0 / kPi);
}

// Rotation matrix of the input geometry: given rotations win over given tilts, given tilts
// are used where no rotation is given. `rot_set` tells whether any of them was given.
int input_rotation(const SXParams& inp, Matrix R, int* rot_set) {
  // Works in two rounds: the rotations give a matrix, its tilts are extracted and given tilts put
  // in their place; the resulting matrix gives rotations, and given rotations are put in their
  // place. With rot3 and tilt1 given, tilt1 shapes the intermediate matrix, but rot3 is restored
  // last and holds exactly in the final `R`. This order is what makes rotations win.
  double angle[3] = {inp.rot1.V, inp.rot2.V, inp.rot3.V};
  if (rot3d_matrix(angle, R) != 0) return SX_MATRIX_CALCULATION_ERROR;

  Matrix work;
  double tilt[3];
  copy_matrix(work, R);
  if (tilt3d_angles(tilt, work) != 0) return SX_ANGLE_CALCULATION_ERROR;
  if (inp.tilt1.I) tilt[0] = inp.tilt1.V;
  if (inp.tilt2.I) tilt[1] = inp.tilt2.V;
  if (inp.tilt3.I) tilt[2] = inp.tilt3.V;
  if (tilt3d_matrix(tilt, R) != 0) return SX_MATRIX_CALCULATION_ERROR;
  // A single given tilt is enough to mark the whole rotation as given; the same holds for a single
  // given rotation further down. The missing angles then count as given along with it.
  int rot_i = flag_of(inp.tilt1.I || inp.tilt2.I || inp.tilt3.I);

  copy_matrix(work, R);
  if (rot3d_angles(angle, work) != 0) return SX_ANGLE_CALCULATION_ERROR;
  if (inp.rot1.I) angle[0] = inp.rot1.V;
  if (inp.rot2.I) angle[1] = inp.rot2.V;
  if (inp.rot3.I) angle[2] = inp.rot3.V;
  if (rot3d_matrix(angle, R) != 0) return SX_MATRIX_CALCULATION_ERROR;
  if (inp.rot1.I || inp.rot2.I || inp.rot3.I) rot_i = 1;

  if (debug_on(SX_SHOWTEMP)) {
    show_vector(angle, "Angle[3]");
    show_matrix(R, "R[3][3]");
  }
  *rot_set = rot_i;
  return SX_SUCCESS;
}

bool showtemp() { return debug_on(SX_SHOWTEMP); }

// Completes the PONI and beam-center descriptions of the input where they are not set: first
// the beam values from the PONI values (set flags unchanged), then the PONI values from the
// beam values. A detector plane parallel to the beam leaves both as they are.
int complete_input(SXParams& inp, const Matrix R, int rot, int* rot_set) {
  if (debug_on(SX_SHOWTEMP)) std::printf("R[2][2] = %lg, SxEps = %lg\n", R[2][2], SxEps);
  // R[2][2] is cos(rot1) * cos(rot2), which approaches 0 as the detector plane turns parallel to
  // the beam; rot1 = pi/2 leaves about 6e-17, far below SxEps. The negated comparison also catches
  // a value that is not a number. The caller sees success here, not an error.
  if (!(std::fabs(R[2][2]) > SxEps)) return SX_SUCCESS;

  if (inp.pro.V == kProVorn) {
    // In this first half only the values change. The flags stay 0, so the second half and the
    // output flags can still tell a given beam value from one worked out here.
    if (!inp.bdis.I) {
      if (r2t_bdis(&inp.bdis.V, inp.dis.V, R) != 0) return SX_BEAMDISTANCE_CALCULATION_ERROR;
      if (showtemp()) std::printf("inp->bdis.V = %lg (updated)\n", inp.bdis.V);
    }
    if (!inp.bcen1.I) {
      if (r2t_bcen1(&inp.bcen1.V, inp.pix1.V, inp.cen1.V, inp.dis.V, R) != 0) {
        return SX_BEAMCENTER_CALCULATION_ERROR;
      }
      if (showtemp()) std::printf("inp->bcen1.V = %lg (updated)\n", inp.bcen1.V);
    }
    if (!inp.bcen2.I) {
      if (r2t_bcen2(&inp.bcen2.V, inp.pix2.V, inp.cen2.V, inp.dis.V, R) != 0) {
        return SX_BEAMCENTER_CALCULATION_ERROR;
      }
      if (showtemp()) std::printf("inp->bcen2.V = %lg (updated)\n", inp.bcen2.V);
    }
  } else {
    // For waxs the beam and PONI values are taken as equal, so they are copied without using the
    // rotation.
    if (!inp.bcen1.I) {
      inp.bcen1.V = inp.cen1.V;
      if (showtemp()) std::printf("inp->bcen1.V = %lg (updated)\n", inp.bcen1.V);
    }
    if (!inp.bcen2.I) {
      inp.bcen2.V = inp.cen2.V;
      if (showtemp()) std::printf("inp->bcen2.V = %lg (updated)\n", inp.bcen2.V);
    }
    if (!inp.bdis.I) {
      inp.bdis.V = inp.dis.V;
      if (showtemp()) std::printf("inp->bdis.V = %lg (updated)\n", inp.bdis.V);
    }
  }

  // The PONI values derived from given beam values count as given only when the rotation is
  // given too, or, with `rot`, when the beam values stand in for it.
  int& rot_i = *rot_set;
  if (inp.pro.V == kProVorn) {
    if (!inp.dis.I) {
      // `rot_i` refers to the caller's flag, so raising it here also affects the center flags
      // below and later the output flags. With bdis given and no angles, `rot` = 0 leaves dis
      // unset, while `rot` = 1 marks both the rotation and dis as set. The promotion must
      // therefore come before the flag of dis is computed.
      if (rot && inp.bdis.I) rot_i = 1;
      if (r2t_dis(&inp.dis.V, inp.bdis.V, R) != 0) return SX_DISTANCE_CALCULATION_ERROR;
      inp.dis.I = flag_of(rot_i && inp.bdis.I);
      if (showtemp()) std::printf("inp->dis.V = %lg (updated)\n", inp.dis.V);
    }
    if (!inp.cen1.I) {
      if (rot && inp.bcen1.I && inp.pix1.I && (inp.bdis.I || inp.dis.I)) rot_i = 1;
      // bdis.V is usable here whether it was given or not, because the first half has filled it
      // from dis where it was missing.
      if (r2t_cen1(&inp.cen1.V, inp.pix1.V, inp.bcen1.V, inp.bdis.V, R) != 0) {
        return SX_CENTER_CALCULATION_ERROR;
      }
      // The flag requires every input of the formula to be given: rotation, beam center, pixel
      // size and beam distance. One default among them leaves the PONI value computed but marked
      // as not given.
      inp.cen1.I = flag_of(rot_i && inp.bcen1.I && inp.pix1.I && inp.bdis.I);
      if (showtemp()) std::printf("inp->cen1.V = %lg (updated)\n", inp.cen1.V);
    }
    if (!inp.cen2.I) {
      if (rot && inp.bcen2.I && inp.pix2.I && (inp.bdis.I || inp.dis.I)) rot_i = 1;
      if (r2t_cen2(&inp.cen2.V, inp.pix2.V, inp.bcen2.V, inp.bdis.V, R) != 0) {
        return SX_CENTER_CALCULATION_ERROR;
      }
      inp.cen2.I = flag_of(rot_i && inp.bcen2.I && inp.pix2.I && inp.bdis.I);
      if (showtemp()) std::printf("inp->cen2.V = %lg (updated)\n", inp.cen2.V);
    }
  } else {
    if (!inp.dis.I) {
      // Copies value and flag together, so a given beam distance makes the distance given even
      // without a rotation. If bdis was not given either, it already holds dis.V with flag 0 and
      // the copy changes nothing.
      inp.dis = inp.bdis;
      if (showtemp()) std::printf("inp->dis.V = %lg (updated)\n", inp.dis.V);
    }
    if (!inp.cen1.I) {
      inp.cen1 = inp.bcen1;
      if (showtemp()) std::printf("inp->cen1.V = %lg (updated)\n", inp.cen1.V);
    }
    if (!inp.cen2.I) {
      inp.cen2 = inp.bcen2;
      if (showtemp()) std::printf("inp->cen2.V = %lg (updated)\n", inp.cen2.V);
    }
  }
  return SX_SUCCESS;
}

// Reflection of coordinate axis 1 or 2 inside its array: with a raster region the offset
// moves to the mirrored position in the full raster; the PONI is mirrored with the array.
void invert_coordinate(SXD& off, SXD& cen, const SXD& ras, const SXD& bis, const SXL& dim) {
  // The old offset is kept because the mirrored center needs both offsets. Take ras 2048, bis 2,
  // dim 100, off 24, cen 60: the binned raster has 1024 pixels, the new offset is 1024 - 124 = 900
  // and the center becomes 900 + 24 + 100 - 60 = 964, which is 1024 - 60.
  const double off_old = off.V;
  if (ras.I) {
    off.V = ras.V / bis.V - (static_cast<double>(dim.V) + off.V);
    off.I = 1;
  }
  // Without a raster region the offset does not move and the center is mirrored within the array
  // itself: off 24, dim 100 and cen 60 give 24 + 24 + 100 - 60 = 88, the mirror image of 60 in 24
  // ... 124. The set flag of the center is kept.
  cen.V = off.V + off_old + static_cast<double>(dim.V) - cen.V;
}

template <typename T>
void swap_fields(T& a, T& b) {
  const T t = a;
  a = b;
  b = t;
}

// The beam values of the output recomputed from its PONI values and its rotation matrix.
int output_beam(SXParams& outp, const Matrix R, int rot_i) {
  if (debug_on(SX_SHOWTEMP)) std::printf("TRT[2][2] = %lg, SxEps = %lg\n", R[2][2], SxEps);
  // Same test as in complete_input, now on the transformed matrix; the beam fields are then not
  // recomputed and the transformation still succeeds.
  if (!(std::fabs(R[2][2]) > SxEps)) return SX_SUCCESS;

  if (outp.pro.V == kProVorn) {
    if (r2t_bdis(&outp.bdis.V, outp.dis.V, R) != 0) return SX_BEAMDISTANCE_CALCULATION_ERROR;
    // Value and flag are both overwritten, even for a beam distance given in the input. It remains
    // marked as given only if the PONI distance and the rotation count as given.
    outp.bdis.I = flag_of(outp.dis.I && rot_i);
    if (showtemp()) std::printf("outp->bdis.V = %lg (updated)\n", outp.bdis.V);
    if (r2t_bcen1(&outp.bcen1.V, outp.pix1.V, outp.cen1.V, outp.dis.V, R) != 0) {
      return SX_BEAMCENTER_CALCULATION_ERROR;
    }
    outp.bcen1.I = flag_of(outp.cen1.I && rot_i && outp.pix1.I);
    if (showtemp()) std::printf("outp->bcen1.V = %lg (updated)\n", outp.bcen1.V);
    if (r2t_bcen2(&outp.bcen2.V, outp.pix2.V, outp.cen2.V, outp.dis.V, R) != 0) {
      return SX_BEAMCENTER_CALCULATION_ERROR;
    }
    outp.bcen2.I = flag_of(outp.cen2.I && rot_i && outp.pix2.I);
    if (showtemp()) std::printf("outp->bcen2.V = %lg (updated)\n", outp.bcen2.V);
  } else {
    outp.bdis.V = outp.dis.V;
    // Unlike the waxs copies in complete_input, the flags here depend on the rotation as well.
    outp.bdis.I = flag_of(outp.dis.I && rot_i);
    if (showtemp()) std::printf("outp->bdis.V = %lg (updated)\n", outp.bdis.V);
    outp.bcen1.V = outp.cen1.V;
    outp.bcen1.I = flag_of(outp.cen1.I && rot_i);
    if (showtemp()) std::printf("outp->bcen1.V = %lg (updated)\n", outp.bcen1.V);
    outp.bcen2.V = outp.cen2.V;
    outp.bcen2.I = flag_of(outp.cen2.I && rot_i);
    if (showtemp()) std::printf("outp->bcen2.V = %lg (updated)\n", outp.bcen2.V);
  }
  return SX_SUCCESS;
}

// The whole parameter transformation into `outp`; returns an error value.
int transform_params(SXParams& outp, const SXParams& params_in, std::int32_t ori, int rot) {
  // Works on a private copy that is first normalised, then completed, and only then copied to
  // `outp`. The order is fixed: the rotation matrix is needed to complete PONI and beam values,
  // completion may still raise `rot_i`, and the output's beam values are computed last from the
  // moved PONI values and the new matrix.
  SXParams inp;
  if (sx_cp_params(&inp, &params_in) == nullptr) return SX_COPY_ERROR;

  // A zero in projection, orientation or axis type means "use the default". The replacement has to
  // precede the range checks, which would otherwise reject it; the set flags are not touched.
  if (inp.pro.V == 0) inp.pro.V = kProVorn;
  inp.ori.V = resolve_orientation(inp.ori.V, 1);
  if (inp.axis1.V == 0) inp.axis1.V = kAxisTypeDistance;
  if (inp.axis2.V == 0) inp.axis2.V = kAxisTypeDistance;
  if (inp.pro.V != kProVorn && inp.pro.V != kProWaxs) return SX_INVALID_PROJECTION;
  if (!valid_orientation(inp.ori.V)) return SX_INVALID_ORIENTATION;
  if (inp.axis1.V < kAxisTypeDistance || inp.axis1.V > kAxisTypeNumerator ||
      inp.axis2.V < kAxisTypeDistance || inp.axis2.V > kAxisTypeNumerator) {
    return SX_INVALID_AXISTYPE;
  }
  if (debug_on(SX_SHOWDATA)) {
    std::printf("  Input parameters\n");
    sx_pr_params(stdout, &inp);
  }

  // Resolved against the normalised input orientation, so `ori` = 0 keeps an input orientation 0
  // as 1.
  const std::int32_t out_ori = resolve_orientation(ori, inp.ori.V);
  if (!valid_orientation(out_ori)) return SX_INVALID_ORIENTATION;
  if (debug_on(SX_SHOWTEMP)) std::printf("  Output orientation = %ld\n", lg(out_ori));

  Matrix R;
  int rot_i = 0;
  if (const int e = input_rotation(inp, R, &rot_i); e != SX_SUCCESS) return e;
  if (const int e = complete_input(inp, R, rot, &rot_i); e != SX_SUCCESS) return e;

  // Fields that do not depend on the orientation, such as wavelength and projection type, reach
  // the output through this copy. The fields changed below start from the completed input, not
  // from the caller's raw values.
  sx_cp_params(&outp, &inp);
  outp.ori.V = out_ori;
  outp.ori.I = 1;

  // t: the output array stored relative to the input array.
  const std::int32_t t_ori = raster_multiplication(out_ori, raster_inversion(inp.ori.V));
  if (debug_on(SX_SHOWTEMP)) {
    std::printf("  outp->ori.V = %ld, inp->ori.V = %ld\n", lg(outp.ori.V), lg(inp.ori.V));
    std::printf("  t_ori = %ld\n", lg(t_ori));
  }
  std::int32_t order_t[4];
  std::int32_t order_inv_t[4];
  if (raster_number2order(order_t, 4, 3, t_ori) == nullptr ||
      raster_order_inversion(order_inv_t, 4, order_t) == nullptr) {
    return SX_ORDER_CALCULATION_ERROR;
  }
  if (debug_on(SX_SHOWTEMP)) {
    std::printf("  inv_t_ori = %ld\n", lg(raster_order2number(order_inv_t)));
  }
  std::array<double, 9> T{};
  std::array<double, 9> inv_T{};
  // The inverse matrix is built from the inverted order, so no numerical inversion is involved.
  // Both matrices are stored column by column, as the products below expect.
  if (raster_order2matrix(T.data(), T.size(), order_t) == nullptr ||
      raster_order2matrix(inv_T.data(), inv_T.size(), order_inv_t) == nullptr) {
    return SX_MATRIX_CALCULATION_ERROR;
  }
  if (debug_on(SX_SHOWTEMP)) {
    raster_fprint_matrix(stdout, 3, 3, T.data(), "T[3][3]");
    raster_fprint_matrix(stdout, 3, 3, inv_T.data(), "inv_T[3][3]");
  }

  // t_ori - 1 is read as bits: 1 inverts the first axis, 2 inverts the second, 4 swaps them. For
  // t_ori = 6, u is 5: the first axis is inverted (5 % 2 = 1), the second is not (5 % 4 = 1), and
  // then both are swapped (5 % 8 = 5).
  const std::int32_t u = t_ori - 1;
  if (u % 2 == 1) {
    if (debug_on(SX_DEBUG)) std::printf("  invert first coordinate\n");
    invert_coordinate(outp.off1, outp.cen1, outp.ras1, outp.bis1, outp.dim1);
  }
  if (u % 4 >= 2) {
    if (debug_on(SX_DEBUG)) std::printf("  invert second coordinate\n");
    invert_coordinate(outp.off2, outp.cen2, outp.ras2, outp.bis2, outp.dim2);
  }
  // The swap must follow the inversions, since those refer to the axes as the input numbers them;
  // swapping first would mirror the wrong axis.
  if (u % 8 >= 4) {
    if (debug_on(SX_DEBUG)) std::printf("  swap first and second coordinates\n");
    // Values move together with their set flags. Rotations, tilts and beam values are left out
    // because they are recomputed from the transformed matrix further down.
    swap_fields(outp.axis1, outp.axis2);
    swap_fields(outp.dim1, outp.dim2);
    swap_fields(outp.off1, outp.off2);
    swap_fields(outp.cen1, outp.cen2);
    swap_fields(outp.bis1, outp.bis2);
    swap_fields(outp.pix1, outp.pix2);
    swap_fields(outp.ras1, outp.ras2);
  }
  // A reversed third axis (u >= 8) acts only through T.

  const std::array<double, 9> R_columns = to_columns(R);
  std::array<double, 9> RT{};
  std::array<double, 9> TRT{};
  // Forms inv_T * R * T, the same rotation expressed in the new axes. The determinant stays that
  // of R even when T is a reflection, so rot3d_angles still receives a proper rotation. If T were
  // diag(-1, 1, 1), the elements holding -s2 and c2*s3 would change sign and c1*c2 would not: rot2
  // and rot3 are negated, rot1 is kept.
  if (raster_matrix_product(RT.data(), RT.size(), R_columns.data(), T.data(), 3, 3, 3) == nullptr ||
      raster_matrix_product(TRT.data(), TRT.size(), inv_T.data(), RT.data(), 3, 3, 3) == nullptr) {
    return SX_MATRIX_CALCULATION_ERROR;
  }
  if (debug_on(SX_SHOWTEMP)) {
    raster_fprint_matrix(stdout, 3, 3, RT.data(), "RT[3][3]");
    raster_fprint_matrix(stdout, 3, 3, TRT.data(), "TRT[3][3]");
  }
  Matrix R_out;
  from_columns(R_out, TRT);

  // The extraction scales the matrix it is given; R_out itself stays for the beam values.
  Matrix work;
  double angle[3];
  double tilt[3];
  copy_matrix(work, R_out);
  if (rot3d_angles(angle, work) != 0) return SX_ANGLE_CALCULATION_ERROR;
  // A fresh copy is needed because rot3d_angles has divided the first one by the cube root of its
  // determinant.
  copy_matrix(work, R_out);
  if (tilt3d_angles(tilt, work) != 0) return SX_ANGLE_CALCULATION_ERROR;
  if (debug_on(SX_SHOWTEMP)) {
    show_vector(angle, "TAngle[3]");
    show_vector(tilt, "TTilts[3]");
  }
  // All six angles get the same flag: once one angle was given, or beam values stood in for the
  // rotation, the complete set is marked as given.
  outp.rot1 = {angle[0], rot_i};
  outp.rot2 = {angle[1], rot_i};
  outp.rot3 = {angle[2], rot_i};
  outp.tilt1 = {tilt[0], rot_i};
  outp.tilt2 = {tilt[1], rot_i};
  outp.tilt3 = {tilt[2], rot_i};

  // Has to run after the inversions and the swap, because it reads the output's center, pixel size
  // and distance in their final axes.
  return output_beam(outp, R_out, rot_i);
}

void debug_end(const char* routine, int errval) {
  if (!debug_on(SX_DEBUG)) return;
  if (errval == SX_SUCCESS) {
    std::printf("%s END\n", routine);
  } else {
    std::printf("%s END (errval=%d)\n", routine, errval);
  }
}

// Array reordering of sx_tf_img after the parameters were transformed; returns an error value.
int reorder_arrays(const SXParams& params_out, void* data_out, void* variance_out,
                   std::int32_t item_number, const SXParams& params_in, const void* data_in,
                   const void* variance_in, std::size_t item_size) {
  const bool data = data_out != nullptr && data_in != nullptr;
  const bool variance = variance_out != nullptr && variance_in != nullptr;
  // With no complete pair there is nothing to reorder, and the call succeeds without looking at
  // `item_number`.
  if (!data && !variance) return SX_SUCCESS;

  // The input array relative to the output array: the input relative to the normal array
  // (order_in), followed by the normal array relative to the output array (order_inv). This is
  // the inverse of t, by which the parameters moved. The other order of the two factors would
  // disagree with the parameters whenever the orientations do not commute (2 and 5, say).
  const std::int32_t in_ori = params_in.ori.V == 0 ? 1 : params_in.ori.V;
  std::int32_t order_in[4];
  std::int32_t order_out[4];
  std::int32_t order_inv[4];
  std::int32_t order_tf[4];
  if (raster_number2order(order_in, 4, 3, in_ori) == nullptr ||
      raster_number2order(order_out, 4, 3, params_out.ori.V) == nullptr ||
      raster_order_inversion(order_inv, 4, order_out) == nullptr ||
      raster_order_multiplication(order_tf, 4, order_in, order_inv) == nullptr) {
    return SX_INVALID_ORIENTATION;
  }
  if (debug_on(SX_DEBUG)) {
    std::printf("  reorder arrays: orientation %ld -> %ld\n", lg(in_ori), lg(params_out.ori.V));
    std::printf("    order_in=%ld\n", lg(raster_order2number(order_in)));
    std::printf("    order_out=%ld\n", lg(raster_order2number(order_out)));
    std::printf("    order_out_inv=%ld\n", lg(raster_order2number(order_inv)));
    std::printf("    order_tf=%ld\n", lg(raster_order2number(order_tf)));
  }

  // The leading 3 is the number of dimensions; the two-dimensional array is treated as a single
  // layer of a three-dimensional one. The dimensions are those of the output, already swapped
  // where the axes were.
  const std::int32_t dims[4] = {3, params_out.dim1.V, params_out.dim2.V, 1};
  // The product is taken in 64 bits, as 70000 x 70000 = 4900000000 would not fit into 32. The
  // check comes before either array is written.
  if (static_cast<std::int64_t>(item_number) <
      static_cast<std::int64_t>(dims[1]) * static_cast<std::int64_t>(dims[2])) {
    return SX_ARRAY_TOOSMALL;
  }
  int raster_errval = 0;
  // Data are reordered before the variance, so if the variance fails, `data_out` has already been
  // written.
  if (data && raster_order_normalization(data_out, data_in, dims, order_tf, item_size,
                                         &raster_errval) != 0) {
    // The sum keeps the raster module's own value recoverable by subtraction. A raster value of 2
    // is reported as 17, which sx_errval2str renders as "error value"; only the bare 15 reads
    // "raster error".
    return SX_RASTER_ERROR + raster_errval;
  }
  if (variance && raster_order_normalization(variance_out, variance_in, dims, order_tf, item_size,
                                             &raster_errval) != 0) {
    return SX_RASTER_ERROR + raster_errval;
  }
  return SX_SUCCESS;
}

}  // namespace

SXParams* sx_init_params(SXParams* params) {
  // The designators below have to follow the declaration order of sx_params, so a new field needs
  // its entry at the matching place; a field left out would silently become 0. Binning defaults to
  // 1 because invert_coordinate divides by it.
  if (params == nullptr) return nullptr;
  *params = SXParams{
      .pro = {kProVorn, 0},
      .ori = {1, 0},
      .axis1 = {kAxisTypeDistance, 0},
      .axis2 = {kAxisTypeDistance, 0},
      .dim1 = {0, 0},
      .dim2 = {1, 0},
      .off1 = {0.0, 0},
      .off2 = {0.0, 0},
      .bis1 = {1.0, 0},
      .bis2 = {1.0, 0},
      .ras1 = {0.0, 0},
      .ras2 = {0.0, 0},
      .pix1 = {1.0, 0},
      .pix2 = {1.0, 0},
      .cen1 = {0.0, 0},
      .cen2 = {0.0, 0},
      .dis = {1.0, 0},
      .rot1 = {0.0, 0},
      .rot2 = {0.0, 0},
      .rot3 = {0.0, 0},
      .wvl = {1.0, 0},
      .bcen1 = {0.0, 0},
      .bcen2 = {0.0, 0},
      .bdis = {1.0, 0},
      .tilt1 = {0.0, 0},
      .tilt2 = {0.0, 0},
      .tilt3 = {0.0, 0},
  };
  return params;
}

SXParams* sx_new(SXParams* params) {
  if (debug_on(SX_DEBUG)) std::printf("sx_new BEGIN\n");
  // std::malloc is used because the caller releases the record with std::free. That works as long
  // as sx_params stays a plain struct without constructors or owned members. A record passed in is
  // reset as well and loses its previous contents.
  if (params == nullptr) params = static_cast<SXParams*>(std::malloc(sizeof(SXParams)));
  SXParams* result = sx_init_params(params);
  debug_end("sx_new", result != nullptr ? SX_SUCCESS : SX_MEMORY_ALLOCATION_ERROR);
  return result;
}

SXParams* sx_cp_params(SXParams* params_out, const SXParams* params_in) {
  if (params_out == nullptr || params_in == nullptr) return nullptr;
  if (params_out != params_in) *params_out = *params_in;
  return params_out;
}

int sx_pr_params(FILE* out, const SXParams* params) {
  if (out == nullptr || params == nullptr) return -1;
  const SXParams& p = *params;
  // Written out instead of using pr_int because its label contains the two projection codes as
  // numbers.
  std::fprintf(out, "  %s pro       = %10d : projection type (%d,%d)\n", p.pro.I ? "X" : " ",
               p.pro.V, kProVorn, kProWaxs);
  pr_long(out, "ori", p.ori, "orientation number of the array (1-16)");
  pr_int(out, "axis1", p.axis1, "type of axis 1 (1,2,3)");
  pr_int(out, "axis2", p.axis2, "type of axis 2 (1,2,3)");
  pr_long(out, "dim1", p.dim1, "dimension 1 of the 2d array");
  pr_long(out, "dim2", p.dim2, "dimension 2 of the 2d array");
  pr_double(out, "off1", p.off1, "offset 1 of array coordinates");
  pr_double(out, "off2", p.off2, "offset 2 of array coordinates");
  pr_double(out, "bis1", p.bis1, "binning size 1");
  pr_double(out, "bis2", p.bis2, "binning size 2");
  pr_double(out, "ras1", p.ras1, "raster region of axis 1");
  pr_double(out, "ras2", p.ras2, "raster region of axis 2");
  pr_double(out, "pix1", p.pix1, "pixel size 1 [m]");
  pr_double(out, "pix2", p.pix2, "pixel size 2 [m]");
  pr_double(out, "cen1", p.cen1, "PONI 1 (point of normal incidence)");
  pr_double(out, "cen2", p.cen2, "PONI 2 (point of normal incidence)");
  pr_double(out, "dis", p.dis, "distance sample-PONI [m]");
  pr_angle(out, "rot1", p.rot1, "detector rotation 1 [rad]");
  pr_angle(out, "rot2", p.rot2, "detector rotation 2 [rad]");
  pr_angle(out, "rot3", p.rot3, "detector rotation 3 [rad]");
  pr_double(out, "wvl", p.wvl, "wavelength [m]");
  pr_double(out, "bcen1", p.bcen1, "beam center 1");
  pr_double(out, "bcen2", p.bcen2, "beam center 2");
  pr_double(out, "bdis", p.bdis, "distance sample-beam center [m]");
  pr_angle(out, "tilt1", p.tilt1, "detector tilt 1 [rad]");
  pr_angle(out, "tilt2", p.tilt2, "detector tilt 2 [rad]");
  pr_angle(out, "tilt3", p.tilt3, "detector tilt 3 [rad]");
  return 0;
}

SXParams* sx_tf_params(SXParams* params_out, const SXParams* params_in, std::int32_t ori, int rot,
                       int* perrval) {
  int ignored = 0;
  // Points to a local when the caller passes null, so the code below can write and read the error
  // value without further checks.
  int* errval = perrval != nullptr ? perrval : &ignored;
  if (debug_on(SX_DEBUG)) std::printf("sx_tf_params BEGIN\n");
  if (params_in == nullptr) {
    *errval = SX_NULL_POINTER;
    debug_end("sx_tf_params", *errval);
    return nullptr;
  }

  // The result is built aside, so that a failure leaves `params_out` as it was.
  SXParams result{};
  *errval = transform_params(result, *params_in, ori, rot);
  if (*errval == SX_SUCCESS) {
    // sx_new runs only after the transformation has succeeded. A failure therefore leaves no
    // allocated record behind, and the defaults that sx_new writes cannot destroy the input when
    // both pointers name the same record.
    SXParams* target = sx_new(params_out);
    if (target == nullptr) {
      *errval = SX_MEMORY_ALLOCATION_ERROR;
    } else {
      sx_cp_params(target, &result);
      if (debug_on(SX_SHOWDATA)) {
        std::printf("  Output parameters\n");
        sx_pr_params(stdout, target);
      }
      // For a null `params_out` this makes the new record the return value; otherwise the pointer
      // is unchanged.
      params_out = target;
    }
  }
  debug_end("sx_tf_params", *errval);
  return *errval == SX_SUCCESS ? params_out : nullptr;
}

int sx_tf_img(SXParams* params_out, void* data_out, void* variance_out, std::int32_t item_number,
              const SXParams* params_in, const void* data_in, const void* variance_in,
              std::size_t item_size, std::int32_t ori, int rot, int* perrval) {
  int ignored = 0;
  int* errval = perrval != nullptr ? perrval : &ignored;
  if (debug_on(SX_DEBUG)) std::printf("sx_tf_img BEGIN\n");
  // A null output is rejected here although sx_tf_params would allocate a record: this routine
  // returns only a status, so the caller could never obtain the record to free it.
  if (params_out == nullptr) {
    *errval = SX_NULL_POINTER;
  } else {
    // params_in may be params_out: keep the input orientation for the reordering.
    SXParams input;
    // A null `params_in` shows up as a failed copy, hence SX_COPY_ERROR and not SX_NULL_POINTER.
    // If sx_tf_params fails below, it has already stored its own error through the same pointer.
    if (sx_cp_params(&input, params_in) == nullptr) {
      *errval = SX_COPY_ERROR;
    } else if (sx_tf_params(params_out, &input, ori, rot, errval) != nullptr) {
      *errval = reorder_arrays(*params_out, data_out, variance_out, item_number, input, data_in,
                               variance_in, item_size);
    }
  }
  debug_end("sx_tf_img", *errval);
  return *errval == SX_SUCCESS ? 0 : -1;
}

char* sx_errval2str(char* buffer, std::size_t buflen, int errval) {
  if (buffer == nullptr || buflen == 0) return nullptr;
  // Indexed directly by error value, so the order must match the SX_ constants from SX_SUCCESS (0)
  // to SX_RASTER_ERROR (15). Inserting a text in the middle would shift the meaning of those after
  // it.
  static constexpr const char* kTexts[] = {
      "success",
      "NULL pointer",
      "invalid projection",
      "invalid orientation",
      "invalid axis type",
      "memory allocation error",
      "order calculation error",
      "matrix calculation error",
      "angle calculation error",
      "beam center calculation error",
      "beam distance calculation error",
      "center calculation error",
      "distance calculation error",
      "copying error",
      "array size too small",
      "raster error",
  };
  constexpr int kCount = static_cast<int>(sizeof kTexts / sizeof kTexts[0]);
  const char* text =
      errval >= 0 && errval < kCount ? kTexts[static_cast<std::size_t>(errval)] : "error value";
  // Leaves one byte for the terminator: with `buflen` 8, "NULL pointer" is cut to the 7 characters
  // "NULL po". The early return for a zero length keeps buflen - 1 from wrapping around.
  const std::size_t n = std::min(std::strlen(text), buflen - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

int sx_debug_set(int debug) {
  DebugState& state = debug_state();
  state.debug = debug;
  // Shifts the two level bits down to 0 ... 3: a `debug` of 0x24 is SX_DEBUG plus level 2.
  state.level = (debug >> 1) & 3;
  raster_debug(debug & SX_RASTER_DEBUG ? 1 : 0);
  // Tests the flags just stored, so the call that switches SX_DEBUG on already prints them, and
  // the call that switches it off prints nothing.
  if (debug_on(SX_DEBUG)) {
    std::printf("debug      = 0x%x\n", static_cast<unsigned>(state.debug));
    std::printf("verbose    = %d\n", flag_of(debug & SX_VERBOSE));
    std::printf("level      = %d\n", state.level);
    std::printf("showdata   = %d\n", flag_of(debug & SX_SHOWDATA));
    std::printf("showtemp   = %d\n", flag_of(debug & SX_SHOWTEMP));
    std::printf("sxdebug    = %d\n", flag_of(debug & SX_DEBUG));
    std::printf("sxraster   = %d\n", flag_of(debug & SX_RASTER_DEBUG));
  }
  return 0;
}

const char* sx_usage2str() {
  // The text is in static storage: the caller must not free it, and the pointer stays valid after
  // the call. Each call writes the same content again.
  static char buffer[SXBUFLEN];
  std::snprintf(buffer, sizeof buffer,
                "verbose:0x%x,level:0x%x,showdata:0x%x,showtemp:0x%x,sxdebug:0x%x,sxraster:0x%x",
                static_cast<unsigned>(SX_VERBOSE), static_cast<unsigned>(SX_LEVEL),
                static_cast<unsigned>(SX_SHOWDATA), static_cast<unsigned>(SX_SHOWTEMP),
                static_cast<unsigned>(SX_DEBUG), static_cast<unsigned>(SX_RASTER_DEBUG));
  return buffer;
}

namespace qmrpack::detail {

// Resets the same two places that sx_debug_set writes, this module's state and the raster module's
// flag, so that settings do not carry over from one test to the next.
void sx_reset_state() {
  debug_state() = DebugState{};
  raster_debug(0);
}

}  // namespace qmrpack::detail
