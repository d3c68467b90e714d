#pragma once
// pyFAI geometry files (PONI files) and their conversion into the header values of an image.
//
// Pixel coordinates. In the header values a pixel i (0-based) along a coordinate covers the
// array coordinates Offset + i to Offset + i + 1; its centre lies at Offset + i + 0.5.
// Center_1/2 (the point of normal incidence, PONI) are array coordinates. pyFAI measures
// Poni1/Poni2 in metres from the corner of its detector array, with pixel i centred at
// (i + 0.5) * pixel. Both therefore put the pixel centre at "index + 0.5"; the only shift is
// the array's own Offset. pyFAI's dim1 is the slow axis (rows), dim2 the fast one (columns):
//
//   Center_1 = Poni2 / Pixel2 + Offset_1      PSize_1 = Pixel2      Dim_1 = MaxShape2
//   Center_2 = Poni1 / Pixel1 + Offset_2      PSize_2 = Pixel1      Dim_2 = MaxShape1
//   SampleDistance = Distance                 WaveLength = Wavelength
//
// Laboratory frame: x3 along the primary beam (from the sample), x1 along coordinate 1 and x2
// along coordinate 2 of an unrotated detector; pyFAI's x, y, z are x1, x2, x3. A point of the
// detector at array coordinates (a1, a2) has the detector-frame vector
//   d = ((a1 - Center_1) * PSize_1, (a2 - Center_2) * PSize_2, SampleDistance)
// and lies in the laboratory at x = M d.
//
// The rotation matrix R of DetectorRotation_1..3 (rot3d_matrix) gives M = D R^T D with
// D = diag(1, 1, -1). Of the forms S R S' and S R^T S' with sign matrices S, S', it is the one
// that is 1 for zero rotations and puts the beam center where r2t_bcen1/2 put it: the beam meets
// the detector at d proportional to the third row of M, (M31, M32, M33) = (-R13, -R23, R33), so
// bcen1 = cen1 - dis R13 / (pix1 R33). In terms of turns of the detector in the fixed laboratory
// frame,
//   M = Rz(rot3) Ry(-rot2) Rx(-rot1)          (rot1 first)
// and pyFAI's angles give
//   M = Rz(-Rot3) Rx(Rot2) Ry(Rot1)           (Rot1 first)
// with Rx, Ry, Rz right-handed turns about x1, x2, x3. The two orders differ, so for finite
// angles no sign and axis swap maps one set of angles onto the other; the conversion goes
// through M, which both sets can represent for every rotation (to first order DetectorRotation
// = (-Rot2, -Rot1, -Rot3)). Element by element R = D M^T D:
//   R11 = M11  R12 = M21  R13 = -M31
//   R21 = M12  R22 = M22  R23 = -M32
//   R31 = -M13 R32 = -M23 R33 = M33
// pyFAI's angles come back from M as Rot2 = atan2(M32, hypot(M31, M33)),
// Rot3 = atan2(M12, M22) and Rot1 = atan2(N13, N11) with N = Rz(Rot3) M (for cos Rot2 > 0 this
// is atan2(-M31, M33)); the system's with rot3d_angles.
//
// The scattering angle of a pixel is 2theta = atan2(hypot(x1, x2), x3), its azimuth
// chi = atan2(x2, x1), as pyFAI's twoThetaArray and chiArray give them.

#include <cstddef>
#include <cstdint>
#include <string>

/// A pyFAI geometry as a PONI file holds it.
struct PoniGeometry {
  int Version = 2;                            // poni_version (1 or 2)
  std::string Detector;                       // "Detector", "Pilatus1M", ...
  double Pixel1 = 0, Pixel2 = 0;              // pixel sizes along dim1 (rows), dim2 (columns) [m]
  std::int32_t MaxShape1 = 0, MaxShape2 = 0;  // rows, columns; 0 when not given
  double Distance = 0, Poni1 = 0, Poni2 = 0;  // [m]
  double Rot1 = 0, Rot2 = 0, Rot3 = 0;        // [rad]
  double Wavelength = 0;                      // [m]; 0 when absent
};

/// The same geometry in the system's header values.
struct HeaderGeometry {
  double Center_1 = 0, Center_2 = 0;  // PONI, array coordinates [pixel]
  double SampleDistance = 0;          // [m]
  double PSize_1 = 0, PSize_2 = 0;    // [m]
  double DetectorRotation_1 = 0, DetectorRotation_2 = 0, DetectorRotation_3 = 0;  // [rad]
  double WaveLength = 0;              // [m]; 0 when absent
  double Offset_1 = 0, Offset_2 = 0;  // array offsets [pixel]; a PONI file's array has 0
  std::int32_t Dim_1 = 0, Dim_2 = 0;  // array dimensions; 0 when not known
};

/// Largest PONI file that poni_read accepts, and its longest line (without the newline).
inline constexpr std::size_t PoniMaxFileSize = std::size_t{1} << 20;
inline constexpr int PoniMaxLineLen = 8192;

/// Reads the PONI file `fname` (I) into `g` (O). Versions 1 and 2 (and 2.1 with the default
/// detector orientation) are read; keys are compared without regard to case, lines starting
/// with '#' are comments. Needs the pixel sizes (PixelSize1/2, or pixel1/pixel2 of
/// Detector_config), Distance, Poni1, Poni2 and Rot1..3 as finite numbers; Wavelength is
/// optional. Returns 0, or -1 with a one-line message in `error` (O, may be null); `g` is
/// written only on success.
int poni_read(const char* fname, PoniGeometry* g, std::string* error);

/// Writes `g` (I) as a PONI file of version 2 to `fname` (I), numbers in the shortest form that
/// reads back to the same double. Wavelength is written only when it is not 0, max_shape as null
/// when a dimension is 0. Returns 0, or -1 with a one-line message in `error` (O, may be null).
int poni_write(const char* fname, const PoniGeometry& g, std::string* error);

/// Converts the pyFAI geometry `p` (I) into header values `h` (O) by the rules at the top.
/// Fails (-1, message in `error`) for pixel sizes or a distance that are not positive and
/// finite, angles that are not finite or a wavelength that is negative or not finite; `h` is
/// written only on success.
int poni_to_header(const PoniGeometry& p, HeaderGeometry* h, std::string* error);

/// Converts header values `h` (I) into the pyFAI geometry `p` (O) of the generic detector
/// "Detector", the inverse of poni_to_header. Fails like poni_to_header.
int header_to_poni(const HeaderGeometry& h, PoniGeometry* p, std::string* error);

/// The matrix M (O) that takes detector-frame vectors into the laboratory frame (see the top).
/// Fails (-1, message in `error`) for a rotation that is not finite.
int header_detector_matrix(const HeaderGeometry& h, double M[3][3], std::string* error);

/// The laboratory position `xyz` (O) [m] of the point at array coordinates (a1, a2) of the
/// detector `h` (I) with its matrix `M` (I, from header_detector_matrix). The centre of pixel
/// (i1, i2) of an array with offsets Offset_1/2 lies at a = i + 0.5 + Offset.
void header_pixel_position(const HeaderGeometry& h, const double M[3][3], double a1, double a2,
                           double xyz[3]);

/// Scattering angle `two_theta` (O) and azimuth `chi` (O) [rad] of the point at array
/// coordinates (a1, a2), as header_pixel_position places it.
void header_pixel_angles(const HeaderGeometry& h, const double M[3][3], double a1, double a2,
                         double* two_theta, double* chi);
