#pragma once
// Detector tilts: the rotation matrix of three tilt angles and the tilt angles of a rotation
// matrix.
//
// Matrices are 3 x 3 arrays of doubles indexed [row][column]. With e = tilt1 + pi/2,
// c1 = cos e, s1 = sin e, c2 = cos tilt2, s2 = sin tilt2, c13 = cos(e + tilt3) and
// s13 = sin(e + tilt3), the matrix of (tilt1, tilt2, tilt3) is
//
//   | c1*c13 + s1*c2*s13      c1*s13 - s1*c2*c13      -s1*s2 |
//   | s1*c13 - c1*c2*s13      c1*c2*c13 + s1*s13       c1*s2 |
//   | s2*s13                  -s2*c13                  c2    |
//
// tilt2 is the angle between the detector normal and the third axis (R33 = cos tilt2); with
// tilt2 = 0 the matrix turns the detector by tilt3 in its plane. Extracted angles lie in
// (-pi, pi] with tilt2 in [0, pi]; the tilts of the identity are (-pi/2, 0, 0).
//
// The routines return 0 on success and -1 on failure; each failure prints one line
// "ERROR: <routine>: ..." to standard error.

/// Tolerance of the angle extraction and of the rotation test.
inline constexpr double tilt3d_eps = 1e-8;
/// pi as the tilt routines use it.
inline constexpr double tilt3d_pi = 3.141592653589793;

/// Writes the rotation matrix of the tilts `TILT` (I, tilt1, tilt2, tilt3 in radians) into `R`
/// (O). Returns -1 for a null pointer ("NULL pointer") or an angle that is not finite ("angle
/// is not finite"); `R` is not written then.
int tilt3d_matrix(const double TILT[3], double R[3][3]);

/// Extracts the tilt angles of the rotation matrix `R` (IO) into `TILT` (O). `R` is first
/// divided by the cube root of its determinant, so a uniformly scaled rotation gives the tilts
/// of the rotation. Returns -1 for a null pointer, a determinant below tilt3d_eps (or not a
/// number; `TILT` untouched, "Det(R) = %lg is not positive") or a matrix that is not a
/// rotation after the scaling (`TILT` set to (-pi/2, 0, 0), "R is not a rotation matrix").
int tilt3d_angles(double TILT[3], double R[3][3]);

/// The determinant of `A` (I); -1 for a null pointer.
double tilt3d_determinante(const double A[3][3]);

/// 0 when `R` (I) is a rotation: its determinant and the sum of squares of every row differ
/// from 1 by at most tilt3d_eps. 1 when it is not (also for elements that are not numbers), -1
/// for a null pointer.
int tilt3d_isnottilt(const double R[3][3]);

/// Multiplies every element of `A` (IO) by `scale`. Returns -1 for a null pointer.
int tilt3d_mat_scale(double A[3][3], double scale);

/// Transposes `A` (IO) in place. Returns -1 for a null pointer.
int tilt3d_mat_transpose(double A[3][3]);
