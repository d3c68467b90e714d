#pragma once
// Detector rotations: the rotation matrix of three rotation angles and the angles of a rotation
// matrix.
//
// Matrices are 3 x 3 arrays of doubles indexed [row][column]. With ci = cos(rot_i) and
// si = sin(rot_i), the matrix of (rot1, rot2, rot3) is
//
//   | c2*c3                 c2*s3                 -s2   |
//   | s1*s2*c3 - c1*s3      c1*c3 + s1*s2*s3      s1*c2 |
//   | c1*s2*c3 + s1*s3      c1*s2*s3 - s1*c3      c1*c2 |
//
// Extracted angles lie in (-pi, pi]; an angle within rot3d_eps of -pi becomes pi.
//
// The routines return 0 on success and -1 on failure; each failure prints one line
// "ERROR: <routine>: ..." to standard error.

/// Tolerance of the angle extraction and of the rotation test.
inline constexpr double rot3d_eps = 1e-10;
/// pi as the angle routines use it.
inline constexpr double rot3d_pi = 3.141592653589793;

/// Writes the rotation matrix of the angles `ROT` (I, rot1, rot2, rot3 in radians) into `R`
/// (O). Returns -1 for a null pointer ("NULL pointer") or an angle that is not finite ("angle
/// is not finite"); `R` is not written then.
int rot3d_matrix(const double ROT[3], double R[3][3]);

/// Extracts the rotation angles of the rotation matrix `R` (IO) into `ROT` (O). `R` is first
/// divided by the cube root of its determinant, so a uniformly scaled rotation gives the angles
/// of the rotation. Returns -1 for a null pointer, a determinant below rot3d_eps (or not a
/// number; `ROT` untouched, "Det(R) = %lg is not positive") or a matrix that is not a rotation
/// after the scaling (`ROT` set to 0, "R is not a rotation matrix").
int rot3d_angles(double ROT[3], double R[3][3]);

/// The determinant of `A` (I); -1 for a null pointer.
double rot3d_determinante(const double A[3][3]);

/// 0 when `R` (I) is a rotation: its determinant and the sum of squares of every row differ
/// from 1 by at most rot3d_eps. 1 when it is not (also for elements that are not numbers), -1
/// for a null pointer.
int rot3d_isnotrot(const double R[3][3]);

/// Multiplies every element of `A` (IO) by `scale`. Returns -1 for a null pointer.
int rot3d_mat_scale(double A[3][3], double scale);

/// Transposes `A` (IO) in place. Returns -1 for a null pointer.
int rot3d_mat_transpose(double A[3][3]);
