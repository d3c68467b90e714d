#pragma once
// Conversions between the two descriptions of a rotated detector: the point of normal
// incidence (PONI: cen1, cen2 in array coordinates) with the distance dis from the sample to
// it, and the beam center (bcen1, bcen2) with the distance bdis from the sample to it. R is
// the detector's rotation matrix (3 x 3, indexed [row][column]), pix1 and pix2 the pixel sizes.
// For a rotation matrix the formulas reduce to
//
//   bcen1 = cen1 - dis * R13 / (pix1 * R33)    bdis = dis / R33
//   bcen2 = cen2 - dis * R23 / (pix2 * R33)    dis  = bdis * R33
//
// and each pair of conversions is the inverse of the other.
//
// Every routine writes its result into its first parameter and returns 0, or returns -1 and
// writes nothing when a denominator is smaller than r2t_eps in magnitude (or not a number).
// A null pointer prints "ERROR: <routine>: NULL pointer" to standard error.

/// Smallest magnitude of a denominator of the conversions.
inline constexpr double r2t_eps = 1e-12;

/// Beam center 1 `bcen1` (O) from pixel size `pix1`, PONI `cen1`, distance `dis` and rotation
/// `R` (I). Fails for |R21*R12 - R11*R22| or |pix1| below r2t_eps.
int r2t_bcen1(double* bcen1, double pix1, double cen1, double dis, const double R[3][3]);

/// Beam center 2 `bcen2` (O) from `pix2`, `cen2`, `dis` and `R` (I). Fails for
/// |R21*R12 - R11*R22| or |pix2| below r2t_eps.
int r2t_bcen2(double* bcen2, double pix2, double cen2, double dis, const double R[3][3]);

/// Sample-beam center distance `bdis` (O) from `dis` and `R` (I). Fails for
/// |R21*R12 - R11*R22| below r2t_eps.
int r2t_bdis(double* bdis, double dis, const double R[3][3]);

/// PONI 1 `cen1` (O) from `pix1`, beam center `bcen1`, beam distance `bdis` and `R` (I). Fails
/// for |det R| or |pix1| below r2t_eps.
int r2t_cen1(double* cen1, double pix1, double bcen1, double bdis, const double R[3][3]);

/// PONI 2 `cen2` (O) from `pix2`, `bcen2`, `bdis` and `R` (I). Fails for |det R| or |pix2|
/// below r2t_eps.
int r2t_cen2(double* cen2, double pix2, double bcen2, double bdis, const double R[3][3]);

/// Sample-PONI distance `dis` (O) from `bdis` and `R` (I). Fails for |det R| below r2t_eps.
int r2t_dis(double* dis, double bdis, const double R[3][3]);
