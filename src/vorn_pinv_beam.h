#pragma once

// The Friedel partners of a tilted detector: where the ray scattered into a point of one image
// meets the detector of another image (or of the same one) after its rotation by 180 degrees
// about the incident beam. vorn_pinv maps its second image with them, vorn_center fits the
// detector's rotations with them.

#include "vornpack/command/VornDefinition.h"

namespace vornpinv::detail {

/// The detector geometry of one image, as the geometry module places its pixels
/// (header_detector_matrix, header_pixel_position): a position (u1, u2) in index coordinates
/// lies at d = ((u1 - c1) * p1, (u2 - c2) * p2, dis) in the detector's frame, whose third axis
/// is the detector normal, and in the laboratory at x = M d, with the incident beam along the
/// laboratory's third axis and the sample at the origin.
struct DetectorFrame {
  double c1 = 0.0;  ///< index coordinate of the point of normal incidence: Center - Offset - 0.5
  double c2 = 0.0;
  double p1 = 1.0;  ///< pixel sizes [m]
  double p2 = 1.0;
  double dis = 1.0;  ///< distance sample - point of normal incidence [m]
  double M[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  ///< detector frame to laboratory
};

/// The frame of the image of header block `h` (I) into `*f` (O). Returns false when Center_1/2,
/// PSize_1/2 or SampleDistance is not set, a pixel size is 0 or not finite, the distance is not
/// positive and finite, or a rotation is not finite.
bool detector_frame(const ImgHeadBlk& h, DetectorFrame* f);

/// Maps positions of image a to their partners in image b.
struct BeamMap {
  DetectorFrame a;
  DetectorFrame b;
  double area_ratio = 1.0;  ///< |p1 p2| dis of a over that of b: solid angles at equal distance

  /// The partner (*v1, *v2) in b's index coordinates (O) of the position (u1, u2) of image a,
  /// and in `*omega` (O, may be null) the ratio of the solid angle of a pixel of a at (u1, u2)
  /// to that of a pixel of b at the partner. False when the rotated ray does not meet b's
  /// detector in front of the sample.
  bool partner(double u1, double u2, double* v1, double* v2, double* omega) const;
};

/// The map from image `a` (I) to image `b` (I) into `*map` (O). False as detector_frame.
bool beam_map(const ImgHeadBlk& a, const ImgHeadBlk& b, BeamMap* map);

}  // namespace vornpinv::detail
