#pragma once
// The measure of point symmetry behind vorn_center and the copies of the image it is taken on.
// Only the program's own files and its tests include this header.
//
// For a candidate center c (index coordinates of one copy of the image) the image is sampled
// on the raster c + n, n integer, by the unit-rectangle area sum (bilinear weights with the
// fraction u = c - floor(c), the same for every sample), and every sample J(c + n) is compared
// with its mirror J(c - n). Both sides of a pair are interpolated with the same weights, so
// their noise is smoothed alike; their interpolation errors cancel to second order, not to
// third (the search takes that remainder off, see vorn_center_search.cpp). Per pair n of the
// annulus (one of n and -n):
//
//   d = J(c + n) - J(c - n),   V = Var J(c + n) + Var J(c - n),   Var J = sum of a_k^2 s_k
//   w = 1 / (m(k + n) + m(k - n))
//
// with the weights a_k of the four pixels of a sample, s_k the variance of a pixel (variance
// block or Poisson estimate), m a smoothed model of the pixel variances and k a fixed pixel
// near c. The measure is the mean of w (d^2 - V) over the pairs valid on both sides: V is the
// expectation of d^2 that noise alone gives, so it is removed exactly, however much the
// interpolation at this fraction smooths. Without variances V is 0 and w 1: the plain mean
// squared difference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/vorn_center.h"

namespace vorncenter::detail {

/// Where the variances of the pixels come from.
enum class Noise {
  None,     ///< no variances: w = 1, nothing subtracted
  Poisson,  ///< a pixel's variance is its count (times the level's scale)
  Blocks,   ///< a variance array (unknown variances make the pixel invalid)
};

/// One copy of the image: the full resolution or one binned by 2^level in both coordinates.
struct Level {
  std::int32_t dim1 = 0;
  std::int32_t dim2 = 0;
  std::vector<float> val;      ///< value, NaN where invalid
  std::vector<float> var;      ///< variance, NaN where invalid or unknown (Noise::Blocks only)
  std::vector<float> model;    ///< smoothed variance for the weights, > 0 (0.5 without noise)
  float poisson_scale = 1.0F;  ///< variance per count (Noise::Poisson): 4^-level
};

/// The copies of one image, reused from image to image (a buffer of the same size is taken
/// again, so that its pages are not touched afresh).
struct Pyramid {
  Noise noise = Noise::None;
  std::vector<Level> levels;
  std::vector<float> scratch;  ///< for the smoothing of the model
};

/// Fills level 0 of `pyr` (O) from the image `data` (I, dim1 x dim2) with its dummy and
/// tolerance, and from `vardat` (I, may be null) as `noise` says; then the binned levels 1 ...
/// `nlevels` - 1 (as many as fit). The model variances are smoothed over 5 x 5 pixels and kept
/// above a small fraction of their largest value. The binned levels are then smoothed by
/// [1 4 6 4 1] / 16 in both coordinates (their variances with them), so that a whole-pixel
/// search on them sees a minimum however narrow its basin on the image is.
void prepare(const float* data, const float* vardat, std::int32_t dim1, std::int32_t dim2,
             float dummy, float ddummy, Noise noise, int nlevels, Pyramid* pyr);

/// The sums of one evaluation of the measure. Derivatives are taken with respect to the center
/// (both coordinates), within the pixel that holds it.
struct Sums {
  std::int64_t count = 0;      ///< valid pairs
  std::int64_t available = 0;  ///< pairs of the annulus inside the image, valid or not
  double n = 0.0;              ///< sum of w (d^2 - V)
  double g1 = 0.0;             ///< gradient of n
  double g2 = 0.0;
  double h11 = 0.0;  ///< Hessian of n
  double h12 = 0.0;
  double h22 = 0.0;
  double a11 = 0.0;  ///< sum of w grad(d) grad(d)^T, a curvature that is never negative
  double a12 = 0.0;
  double a22 = 0.0;

  /// The measure: the mean of w (d^2 - V) over the pairs; 0 without pairs.
  double measure() const { return count > 0 ? n / static_cast<double>(count) : 0.0; }
};

/// The pairs n of an evaluation: inner <= |n| <= outer (pixels of the level; inner >= 1).
struct Annulus {
  double inner = 1.0;
  double outer = 1.0;
};

/// Weights of the pairs of an annulus for the weight pixel (k1, k2), kept for many
/// evaluations: w = f / (m(k + n) + m(k - n)), where f is the share of the pair's gradient
/// that stands above the noise of the gradient that d itself has.
/// Pairs where the pattern is flat carry no information on the center but their noise, so they
/// are weighted down. Element n2 * (2 reach + 1) + n1 + reach belongs to pair (n1, n2).
struct PairWeights {
  std::int32_t k1 = 0;
  std::int32_t k2 = 0;
  std::int64_t reach = 0;
  std::vector<float> w;
  std::vector<float> energy;  ///< scratch: the gradient energy of the pairs
};

/// Fills `pw` (O) for the weight pixel (k1, k2) of level 0 `level` (I) over `annulus`.
void pair_weights(const Level& level, Noise noise, std::int32_t k1, std::int32_t k2,
                  const Annulus& annulus, PairWeights* pw);

/// What an evaluation computes besides the count and the measure.
enum class Want {
  Value,        ///< count and n only
  Derivatives,  ///< also gradient and curvatures
  Tiles,        ///< also the gradient terms summed over tiles of 16 x 16 pairs
};

/// Terms summed per tile: gradient (2) and Hessian (3) of n.
inline constexpr int kTileTerms = 5;

/// The gradient and Hessian of n summed over tiles of pairs, for the scatter of the gradient.
struct Tiles {
  std::vector<double> g1;
  std::vector<double> g2;
  std::vector<double> h11;
  std::vector<double> h12;
  std::vector<double> h22;

  std::array<std::vector<double>*, kTileTerms> terms() { return {&g1, &g2, &h11, &h12, &h22}; }
};

/// Side of a tile in pairs.
inline constexpr int kTile = 16;

/// Evaluates the measure on `level` (I) at the center (c1, c2) with the weights of pixel
/// (k1, k2) over `annulus`: the weights of `table` (I, for that pixel) or, without a table,
/// w = 1 / (m(k + n) + m(k - n)). With `subtract` false V is left out (the plain measure, for
/// comparison). `tiles` (O) is filled for Want::Tiles. Rows of pairs are shared among the
/// worker threads; every result is the same bit for bit for any number of threads.
/// With `half` the raster is offset by half a pixel in both coordinates: the pairs are
/// J(c + n + 1/2) and J(c - n - 1/2), again symmetric about c and interpolated alike, at the
/// fraction of c + 1/2 instead of that of c.
void evaluate(const Level& level, Noise noise, double c1, double c2, std::int32_t k1,
              std::int32_t k2, const Annulus& annulus, const PairWeights* table, Want want,
              bool subtract, Sums* sums, Tiles* tiles, bool half = false);

/// Significance of the structure of `level` (I) around (c1, c2) over `annulus`: the sum of the
/// squared differences of neighbouring pixels beyond what their variances give, in units of
/// its own standard deviation under noise alone. Without variances: 0 when every valid pixel
/// there has the same value, else +infinity.
double structure(const Level& level, Noise noise, double c1, double c2, const Annulus& annulus);

}  // namespace vorncenter::detail

/// The buffers of CenterWorkspace: the copies of the last image searched, which the tilted fit
/// takes over from the point search on the same image.
struct CenterWorkspace::Impl {
  vorncenter::detail::Pyramid pyramid;
  vorncenter::detail::PairWeights weights;
};
