#pragma once

// The beam center of a scattering image found on the image itself: the point through which the
// image best matches its own point inversion. The search on an image in memory, and the
// per-image function of the program vorn_center built on it.

#include <cstdint>
#include <memory>
#include <string>

#include "vornpack/command/VornDefinition.h"

/// Settings of one search; lengths in pixels of the image searched.
struct CenterSettings {
  double search_radius = 20.0;  ///< the center is sought within this distance of the start
  double inner_radius = -1.0;   ///< annulus of pairs; negative: 5 % of the smaller size
  double outer_radius = -1.0;   ///< negative: 45 % of the smaller size
  bool poisson = true;          ///< without variance arrays a pixel's variance is its count
  bool subtract_noise = true;   ///< false: the plain (noise-biased) measure, for comparisons
};

/// Why a search found no center.
enum class CenterFailure {
  None,
  NoMinimum,     ///< the measure has no minimum within the search radius
  TooFewPairs,   ///< fewer valid pixel pairs than kCenterMinPairs
  FlatPattern,   ///< no structure to fix the center on
  BadAnnulus,    ///< the inner radius is not below the outer radius
  LowerMinimum,  ///< another minimum within the search radius is clearly lower
};

/// Fewest pixel pairs that a center is found from.
inline constexpr std::int64_t kCenterMinPairs = 1000;

struct CenterResult {
  CenterFailure failure = CenterFailure::None;
  /// Found center in index coordinates (the centre of pixel i at i) and its uncertainty.
  double center_1 = 0.0;
  double center_2 = 0.0;
  double sigma_1 = 0.0;
  double sigma_2 = 0.0;
  double measure = 0.0;  ///< the measure at the center
  /// The squared differences of the pairs at the center in units of what noise alone gives
  /// them: about 1 for a point symmetric image; NaN where the values are taken as exact.
  double residual = 0.0;
  std::int64_t pairs = 0;            ///< pixel pairs it was taken over
  std::int64_t pairs_available = 0;  ///< pairs of the annulus inside the image, valid or not
  /// For LowerMinimum: where the lower minimum lies (index coordinates of the image, the middle
  /// of the pixel of the copy on which the two were compared) and its measure there; `measure`
  /// is then that of the center found on the same copy.
  double lower_1 = 0.0;
  double lower_2 = 0.0;
  double lower_measure = 0.0;
  double inner_radius = 0;  ///< the annulus used
  double outer_radius = 0;
  /// For FlatPattern: true when the image itself shows no structure above its noise (as
  /// opposed to a measure without curvature at the minimum); `structure` is that significance.
  bool no_structure = false;
  double structure = 0.0;
};

/// Buffers of the search (copies of the image, binned copies), kept from image to image so
/// that images of one size reuse them.
class CenterWorkspace {
 public:
  CenterWorkspace();
  ~CenterWorkspace();
  CenterWorkspace(const CenterWorkspace&) = delete;
  CenterWorkspace& operator=(const CenterWorkspace&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Finds the center of the image `data` (I, dim1 x dim2, coordinate 1 fastest) with its
/// dummy and tolerance, and variance array `vardat` (I, may be null; negative values unknown),
/// from the start (start_1, start_2) in index coordinates, into `*result` (O). `work` (IO)
/// holds the buffers. A failed search says why in result->failure.
void vorn_center_search(const float* data, const float* vardat, std::int32_t dim1,
                        std::int32_t dim2, float dummy, float ddummy, double start_1,
                        double start_2, const CenterSettings& settings, CenterWorkspace* work,
                        CenterResult* result);

/// The one-line message of a failed search (`result` I), without line end. `offset_1`,
/// `offset_2` turn index coordinates of the result into those of the message (those of the
/// start).
std::string vorn_center_failure_text(const CenterResult& result, double start_1, double start_2,
                                     double search_radius, double offset_1 = 0.0,
                                     double offset_2 = 0.0);

/// A residual above this many times what noise alone gives is reported as a warning.
inline constexpr double kCenterResidualWarning = 3.0;

/// The detector of a tilted fit: pixel sizes and distance of the point of normal incidence (the
/// units only need to agree), and the rotations (radians) as the header keeps them: 1 and 2
/// are where the fit starts, 3 stays fixed.
struct TiltSettings {
  double pixel_1 = 0.0;
  double pixel_2 = 0.0;
  double distance = 0.0;
  double rotation_1 = 0.0;
  double rotation_2 = 0.0;
  double rotation_3 = 0.0;
};

/// The geometry of a tilted detector found on the image; coordinates are index coordinates.
struct TiltResult {
  CenterFailure failure = CenterFailure::None;
  CenterResult point;   ///< the point search the fit started from (its annulus is the fit's)
  double poni_1 = 0.0;  ///< point of normal incidence
  double poni_2 = 0.0;
  double rotation_1 = 0.0;  ///< detector rotations 1 and 2 [rad]
  double rotation_2 = 0.0;
  double sigma_poni_1 = 0.0;
  double sigma_poni_2 = 0.0;
  double sigma_rotation_1 = 0.0;
  double sigma_rotation_2 = 0.0;
  double beam_1 = 0.0;  ///< where the beam meets the detector
  double beam_2 = 0.0;
  double sigma_beam_1 = 0.0;
  double sigma_beam_2 = 0.0;
  double measure = 0.0;    ///< mean of w (d^2 - V) over the pixels compared with their partners
  double residual = 0.0;   ///< their squared differences in units of what noise gives; NaN exact
  std::int64_t pairs = 0;  ///< pixels compared
  std::int64_t pairs_available = 0;  ///< pixels of the annulus whose partner lies in the image
  /// For FlatPattern after the fit: the beam center or the rotations are not fixed (an
  /// uncertainty above a pixel or 0.05 rad); the figures above are those of the fit.
  bool loose = false;
};

/// Fits the point of normal incidence and the rotations 1 and 2 of the detector `tilt` (I) to
/// the image as vorn_center_search takes it (same arguments), so that every pixel matches its
/// Friedel partner through the turn by 180 degrees about the beam; the point search gives the
/// start and the annulus, about the start's beam center. Failures as for the point search.
void vorn_center_tilt(const float* data, const float* vardat, std::int32_t dim1, std::int32_t dim2,
                      float dummy, float ddummy, double start_1, double start_2,
                      const TiltSettings& tilt, const CenterSettings& settings,
                      CenterWorkspace* work, TiltResult* result);

// ---- the program ---------------------------------------------------------------------------

namespace vorncenter {
/// Slots of the program's own options in the command block: -srad, -rin, -rout (floats),
/// +pois / -pois, +tilt / -tilt (flags), -diff, -poni (texts).
inline constexpr int kArgSearchRadius = 0;
inline constexpr int kArgInnerRadius = 1;
inline constexpr int kArgOuterRadius = 2;
inline constexpr int kFlgPoisson = 0;
inline constexpr int kFlgTilt = 1;
inline constexpr int kLinDifference = 0;
inline constexpr int kLinPoni = 1;

/// Defines the program's options in `pcb` (IO) and presets their defaults.
void define_options(CmdBlk* pcb);

/// State of a run kept from image to image (pcb->MainData points to it): the buffers of the
/// search and the file of difference images.
struct Program {
  CenterWorkspace work;
  int diff_stream = -1;
  std::string diff_name;
};

/// Closes the file of difference images of `program` (IO) at the end of a run.
/// Status: 0, or that of the file library (ExternalErrorReport).
void finish(Program* program, int* pstatus);
}  // namespace vorncenter

/// Finds the center of input image 1 of `ihb` (I), prints one report line on standard output
/// and puts the image with the found center into the output header block 0 (IO: data, variance
/// and Center_1, Center_2); with -diff also writes the image minus its inversion through the
/// center; with -poni also writes the geometry with the found center as a PONI file (version
/// 2; a run of '%' in its name takes the image number). `pcb->MainData` (IO) is the run's
/// vorncenter::Program, or null (no difference images). Status: 0, Failed (a search that
/// finds no center, wrong number of blocks, an output of another size, reference system
/// failures, a PONI file that cannot be made or written), the file library's status.
void vorn_center(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus);
