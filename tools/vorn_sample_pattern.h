#pragma once
// The synthetic scattering images of vorn_sample, as a library: the tool writes them into qmr
// files, the tests and benchmarks of the centre search make the very same images in memory.
//
// An image is a pattern of expected counts around a beam center, a mask of invalid pixels
// (beam stop, holder arm, gaps between detector modules), and Poisson counts drawn from a
// generator whose sequence is fixed by its seed on every platform.

#include <cstdint>
#include <vector>

namespace vornsample {

/// The patterns: `Rings` is the original picture of the tool (radial terms, an oriented ring
/// and a weak asymmetry); `Isotropic` and `Anisotropic` are point symmetric about the center
/// (the radial terms alone, or modulated with the azimuth and crossed by a streak through the
/// center), so that the center is defined by the data themselves.
enum class Pattern { Rings, Isotropic, Anisotropic };

/// Name of a pattern as the tool's option takes it ("rings", "isotropic", "anisotropic").
const char* pattern_name(Pattern pattern);
/// The pattern of `name` (I); false when the name is not one of them.
bool pattern_from_name(const char* name, Pattern* pattern);

struct Geometry {
  std::int32_t dim1 = 512;
  std::int32_t dim2 = 512;
  // Beam center in array coordinates: pixel i spans i to i + 1, its centre lies at i + 0.5.
  double center1 = 251.3;
  double center2 = 262.7;
  // Beam stop radius in pixels (of the smaller pixel size for the point symmetric patterns).
  double beamstop = 20.48;
  std::int32_t gap1 = 7;
  std::int32_t gap2 = 17;
  double psize1 = 172e-6;
  double psize2 = 172e-6;
  Pattern pattern = Pattern::Rings;
};

/// The noise-free pattern in counts per pixel into `counts` (O) and the mask of invalid pixels
/// into `invalid` (O), both dim1 x dim2, coordinate 1 fastest. The point symmetric patterns are
/// drawn in lengths of the smaller pixel size, so that pixels of different sizes along the two
/// coordinates see a pattern that is round (and a beam stop that is a disk) on the detector.
void make_pattern(const Geometry& g, std::vector<double>* counts, std::vector<char>* invalid);

/// splitmix64 with Poisson and normal deviates: a sequence fixed by its seed on every
/// platform, unlike the distributions of the standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next();
  /// Uniform in (0, 1): never 0, so that its logarithm is finite.
  double uniform();
  double gauss();
  /// A Poisson count of mean `mean`: exact below 30, the normal approximation above.
  double poisson(double mean);

 private:
  std::uint64_t state_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

/// Relative intensity of image `n` (0 for the first) of a sequence: a slowly decaying primary
/// beam with a small wobble.
double image_intensity(std::int32_t n);

/// Counts image `n` of a sequence from `counts` and `invalid` (I): invalid pixels get `dummy`
/// (and variance -1), the others a Poisson count of intensity x counts from `random` (IO), which
/// is also their variance. `data` (O) and, when not null, `variance` (O) are resized to fit.
void count_image(const std::vector<double>& counts, const std::vector<char>& invalid,
                 std::int32_t n, float dummy, Random* random, std::vector<float>* data,
                 std::vector<float>* variance);

}  // namespace vornsample
