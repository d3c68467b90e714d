// The search for the center: the measure of point symmetry (vorn_center_internal.h) is
// minimised in two stages. The global stage goes over whole pixels of binned copies of the
// image, each smoothed to its step, within the search radius, then down to whole pixels of the
// image itself; a second minimum of the coarse grid is checked on the next finer copy. The
// local stage (refine) takes Newton steps on a quadratic model of the measure built from its
// exact gradient and curvature, on the raster and on the half raster, whose two minima give
// the pull of the interpolation and the center without it. The uncertainty comes from the
// curvature and the gradient summed over tiles of pairs: a jackknife that leaves out one tile
// at a time.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "src/vorn_center.h"
#include "src/vorn_center_internal.h"

using vorncenter::detail::Annulus;
using vorncenter::detail::Level;
using vorncenter::detail::Noise;
using vorncenter::detail::Sums;
using vorncenter::detail::Tiles;
using vorncenter::detail::Want;

CenterWorkspace::CenterWorkspace() : impl_(std::make_unique<Impl>()) {}
CenterWorkspace::~CenterWorkspace() = default;

namespace {

// Defaults of the annulus, as fractions of the smaller size of the image.
constexpr double kInnerFraction = 0.04;
constexpr double kOuterFraction = 0.45;
// Pairs a binned copy needs to take part in the search: fewer, and which pairs are valid (the
// mask) sways its measure more than the pattern does.
constexpr std::int64_t kMinCoarsePairs = 8000;
// The coarsest copy is binned by at most 2^kMaxLevel, and is at least kMinLevelSize pixels wide.
constexpr int kMaxLevel = 5;
constexpr std::int32_t kMinLevelSize = 32;
// Steps of the grid around the best whole pixel of the next coarser copy.
constexpr int kRefineSteps = 2;
// The structure of the image must stand out of its noise by this many standard deviations.
constexpr double kMinStructure = 5.0;
// Beyond this uncertainty (pixels) the center counts as not fixed by the pattern.
constexpr double kMaxSigma = 1.0;
// The interpolation moves the minimum by a few hundredths of a pixel at most (the third
// moment of the two-pixel kernel is below 0.1): minima of the raster and the half raster
// further apart than this are not the same minimum, and the raster's stands.
constexpr double kMaxPull = 0.2;
// Share of the correction of the pull that is taken as its uncertainty.
constexpr double kPullLeft = 0.1;
// Newton steps: at most kMaxStep pixels each, done when shorter than kTolerance.
constexpr double kMaxStep = 0.5;
constexpr double kTolerance = 1e-5;
constexpr int kMaxIterations = 60;
constexpr int kMaxHalvings = 12;
// Restarts of the Newton steps from a lower point half a pixel away, looked for when the
// residual at the rest is above kRestartResidual.
constexpr double kRestartResidual = 1.5;
constexpr int kMaxRestarts = 4;

// Index coordinate on the copy binned by 2^level of index coordinate c of the image: binned
// pixel j covers the pixels 2^level j ... 2^level (j + 1) - 1.
double to_level(double c, int level) {
  for (int l = 0; l < level; ++l) c = (c - 0.5) * 0.5;
  return c;
}

Annulus level_annulus(const Annulus& a, int level) {
  const double s = std::ldexp(1.0, -level);
  return Annulus{std::max(1.0, a.inner * s), a.outer * s};
}

std::int32_t nearest(double c) { return static_cast<std::int32_t>(std::lround(c)); }

struct Candidate {
  double c1;
  double c2;
  Sums sums;
};

// The best of the whole pixels j of `level` with |j - (m1, m2)| <= radius (or, with `square`,
// |j_i - m_i| <= radius in each coordinate): the smallest measure among those with at least
// `min_pairs` pairs, with the weights of `table` (I) or else those of each pixel j. Sets *flat
// when every candidate gives the same measure.
bool best_on_grid(const Level& level, Noise noise, double m1, double m2, double radius, bool square,
                  const Annulus& annulus, const vorncenter::detail::PairWeights* table,
                  bool subtract, std::int64_t min_pairs, Candidate* best, bool* flat,
                  std::vector<Candidate>* all = nullptr) {
  const auto reach = static_cast<std::int32_t>(std::ceil(radius));
  const std::int32_t b1 = nearest(m1);
  const std::int32_t b2 = nearest(m2);
  bool found = false;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (std::int32_t j2 = b2 - reach; j2 <= b2 + reach; ++j2) {
    for (std::int32_t j1 = b1 - reach; j1 <= b1 + reach; ++j1) {
      const double x1 = j1 - m1;
      const double x2 = j2 - m2;
      if (!square && x1 * x1 + x2 * x2 > radius * radius) continue;
      Sums s;
      const std::int32_t k1 = table != nullptr ? table->k1 : j1;
      const std::int32_t k2 = table != nullptr ? table->k2 : j2;
      vorncenter::detail::evaluate(level, noise, j1, j2, k1, k2, annulus, table, Want::Value,
                                   subtract, &s, nullptr);
      if (s.count < min_pairs) continue;
      const double m = s.measure();
      if (all != nullptr)
        all->push_back(Candidate{static_cast<double>(j1), static_cast<double>(j2), s});
      lo = std::min(lo, m);
      hi = std::max(hi, m);
      if (!found || m < best->sums.measure()) {
        *best = Candidate{static_cast<double>(j1), static_cast<double>(j2), s};
        found = true;
      }
    }
  }
  *flat = found && !(hi - lo > 1e-12 * std::max(1.0, std::fabs(hi)));
  return found;
}

// Solves the symmetric 2 x 2 system [a11 a12; a12 a22] x = b; false when it is singular.
bool solve(double a11, double a12, double a22, double b1, double b2, double* x1, double* x2) {
  const double det = a11 * a22 - a12 * a12;
  if (!(std::fabs(det) > 1e-300) || !std::isfinite(det)) return false;
  *x1 = (a22 * b1 - a12 * b2) / det;
  *x2 = (a11 * b2 - a12 * b1) / det;
  return std::isfinite(*x1) && std::isfinite(*x2);
}

bool positive_definite(double a11, double a12, double a22) {
  return a11 > 0.0 && a22 > 0.0 && a11 * a22 - a12 * a12 > 0.0;
}

// The Newton step of the measure's quadratic model at `s`: the full curvature where it is
// positive definite, else the part of it that never is negative (grad d grad d^T).
bool newton_step(const Sums& s, double* d1, double* d2) {
  if (positive_definite(s.h11, s.h12, s.h22) && solve(s.h11, s.h12, s.h22, -s.g1, -s.g2, d1, d2)) {
    return true;
  }
  const double ridge = 1e-9 * (s.a11 + s.a22);
  return solve(2.0 * s.a11 + ridge, 2.0 * s.a12, 2.0 * s.a22 + ridge, -s.g1, -s.g2, d1, d2);
}

// Newton steps on the quadratic model of the measure from (*c1, *c2) (IO), each accepted only
// when the measure goes down (the step halved until it does), on the raster or, with `half`,
// on the half raster; `*s` (O) holds the sums with derivatives at the end. False when the
// steps did not come to rest. The parameters refined are the two coordinates of the center;
// the model is built from the gradient and curvature sums of one evaluation.
bool refine(const Level& full, Noise noise, std::int32_t k1, std::int32_t k2,
            const Annulus& annulus, const vorncenter::detail::PairWeights& table, bool subtract,
            bool half, double* pc1, double* pc2, Sums* ps) {
  double c1 = *pc1;
  double c2 = *pc2;
  Sums s;
  vorncenter::detail::evaluate(full, noise, c1, c2, k1, k2, annulus, &table, Want::Derivatives,
                               subtract, &s, nullptr, half);
  bool converged = false;
  for (int it = 0; it < kMaxIterations && !converged; ++it) {
    double d1 = 0.0;
    double d2 = 0.0;
    if (!newton_step(s, &d1, &d2)) {
      converged = true;
      break;
    }
    const double len = std::hypot(d1, d2);
    if (len > kMaxStep) {
      d1 *= kMaxStep / len;
      d2 *= kMaxStep / len;
    }
    bool accepted = false;
    for (int h = 0; h <= kMaxHalvings; ++h) {
      Sums t;
      vorncenter::detail::evaluate(full, noise, c1 + d1, c2 + d2, k1, k2, annulus, &table,
                                   Want::Derivatives, subtract, &t, nullptr, half);
      if (t.count >= kCenterMinPairs && t.measure() <= s.measure()) {
        c1 += d1;
        c2 += d2;
        s = t;
        accepted = true;
        break;
      }
      d1 *= 0.5;
      d2 *= 0.5;
    }
    // No step downhill is left, or the last one was tiny: this is the minimum.
    if (!accepted || std::hypot(d1, d2) < kTolerance) converged = true;
  }
  *pc1 = c1;
  *pc2 = c2;
  *ps = s;
  return converged;
}

// Third central moment of the two-pixel interpolation at fraction u of its pixel.
double skewness(double u) {
  const double f = u - std::floor(u);
  return f * (1.0 - f) * (1.0 - 2.0 * f);
}

// The plainly weighted sums at (c1, c2), w = 1 / (m(k + n) + m(k - n)) with k the nearest
// pixel, into `*plain` (O), and the residual there: the squared differences without the noise
// taken off against the part noise gives; NaN without variances.
double residual_at(const Level& full, Noise noise, double c1, double c2, const Annulus& annulus,
                   bool subtract, Sums* plain) {
  vorncenter::detail::evaluate(full, noise, c1, c2, nearest(c1), nearest(c2), annulus, nullptr,
                               Want::Value, subtract, plain, nullptr);
  if (noise == Noise::None) return std::numeric_limits<double>::quiet_NaN();
  Sums raw;
  vorncenter::detail::evaluate(full, noise, c1, c2, nearest(c1), nearest(c2), annulus, nullptr,
                               Want::Value, false, &raw, nullptr);
  const double expected = raw.n - (subtract ? plain->n : 0.0);
  return expected > 0.0 && subtract ? raw.n / expected : std::numeric_limits<double>::quiet_NaN();
}

// The lowest local minimum of the grid `all` (I, whole pixels) that lies more than `apart`
// pixels from (b1, b2): a candidate lower than its eight neighbours on the grid. False when
// there is none.
bool rival_minimum(const std::vector<Candidate>& all, double b1, double b2, double apart,
                   Candidate* rival) {
  bool found = false;
  for (const Candidate& c : all) {
    if (std::hypot(c.c1 - b1, c.c2 - b2) <= apart) continue;
    const double m = c.sums.measure();
    bool local = true;
    for (const Candidate& o : all) {
      if (&o == &c || std::fabs(o.c1 - c.c1) > 1.0 || std::fabs(o.c2 - c.c2) > 1.0) continue;
      if (o.sums.measure() < m) {
        local = false;
        break;
      }
    }
    if (local && (!found || m < rival->sums.measure())) {
      *rival = c;
      found = true;
    }
  }
  return found;
}

}  // namespace

void vorn_center_search(const float* data, const float* vardat, std::int32_t dim1,
                        std::int32_t dim2, float dummy, float ddummy, double start_1,
                        double start_2, const CenterSettings& settings, CenterWorkspace* work,
                        CenterResult* result) {
  *result = CenterResult{};
  const double smaller = static_cast<double>(std::min(dim1, dim2));
  const double diagonal = std::hypot(static_cast<double>(dim1), static_cast<double>(dim2));
  Annulus annulus;
  annulus.inner = settings.inner_radius >= 0.0 ? settings.inner_radius : kInnerFraction * smaller;
  annulus.outer = settings.outer_radius >= 0.0 ? settings.outer_radius : kOuterFraction * smaller;
  annulus.inner = std::max(1.0, annulus.inner);
  annulus.outer = std::min(annulus.outer, diagonal);
  result->inner_radius = annulus.inner;
  result->outer_radius = annulus.outer;
  if (!(annulus.inner < annulus.outer)) {
    result->failure = CenterFailure::BadAnnulus;
    return;
  }
  const double radius = std::min(std::max(settings.search_radius, 0.0), diagonal);

  // Variance arrays count when they hold some positive variance; one filled with zeros (no
  // variance block read) says nothing about the noise.
  Noise noise = settings.poisson ? Noise::Poisson : Noise::None;
  if (vardat != nullptr && data != nullptr) {
    const std::size_t n =
        static_cast<std::size_t>(std::max(0, dim1)) * static_cast<std::size_t>(std::max(0, dim2));
    for (std::size_t k = 0; k < n; ++k) {
      if (vardat[k] > 0.0F && std::isfinite(vardat[k])) {
        noise = Noise::Blocks;
        break;
      }
    }
  }
  // The coarsest copy: binned so that the search radius spans 2.5 to 5 of its pixels (few
  // candidates on every copy), and still wide enough.
  int coarse = 0;
  while (coarse < kMaxLevel && std::ldexp(2.5, coarse + 1) <= radius &&
         (std::min(dim1, dim2) >> (coarse + 1)) >= kMinLevelSize) {
    ++coarse;
  }
  vorncenter::detail::Pyramid& pyr = work->impl().pyramid;
  if (data == nullptr || dim1 < 2 || dim2 < 2) {
    result->failure = CenterFailure::TooFewPairs;
    return;
  }
  vorncenter::detail::prepare(data, vardat, dim1, dim2, dummy, ddummy, noise, coarse + 1, &pyr);
  noise = pyr.noise;
  coarse = std::min(coarse, static_cast<int>(pyr.levels.size()) - 1);
  const Level& full = pyr.levels[0];
  const bool subtract = settings.subtract_noise;

  // Enough pairs around the start, and a pattern that stands out of the noise.
  Sums s0;
  vorncenter::detail::evaluate(full, noise, start_1, start_2, nearest(start_1), nearest(start_2),
                               annulus, nullptr, Want::Value, subtract, &s0, nullptr);
  if (s0.count < kCenterMinPairs) {
    result->failure = CenterFailure::TooFewPairs;
    result->pairs = s0.count;
    return;
  }
  result->structure = vorncenter::detail::structure(full, noise, start_1, start_2, annulus);
  if (!(result->structure >= kMinStructure)) {
    result->failure = CenterFailure::FlatPattern;
    result->no_structure = true;
    return;
  }

  // Whole pixels of the coarsest copy that has pairs enough, within the search radius and one
  // pixel beyond (so that a minimum on its border is seen as one).
  while (coarse > 0) {
    Sums s;
    const Annulus a = level_annulus(annulus, coarse);
    const double m1 = to_level(start_1, coarse);
    const double m2 = to_level(start_2, coarse);
    vorncenter::detail::evaluate(pyr.levels[coarse], noise, m1, m2, nearest(m1), nearest(m2), a,
                                 nullptr, Want::Value, subtract, &s, nullptr);
    if (s.count >= kMinCoarsePairs) break;
    --coarse;
  }
  // The weights of the image itself are taken for one pixel near the center and kept from
  // here on, so that the measure the fine search compares is one and the same function.
  vorncenter::detail::PairWeights& table = work->impl().weights;
  Candidate best{};
  bool flat = false;
  // The whole grid of the coarsest copy, for a second minimum to check the found one against.
  std::vector<Candidate> grid;
  Candidate coarse_best{};
  if (coarse > 0) {
    const double m1 = to_level(start_1, coarse);
    const double m2 = to_level(start_2, coarse);
    const double r = std::ldexp(radius, -coarse) + 1.0;
    if (!best_on_grid(pyr.levels[coarse], noise, m1, m2, r, false, level_annulus(annulus, coarse),
                      nullptr, subtract, kMinCoarsePairs, &best, &flat, &grid)) {
      result->failure = CenterFailure::TooFewPairs;
      return;
    }
    if (flat) {
      result->failure = CenterFailure::FlatPattern;
      return;
    }
    // Down to the image itself, a few whole pixels around the best one of the copy above.
    coarse_best = best;
    for (int level = coarse - 1; level >= 0; --level) {
      const double b1 = 2.0 * best.c1 + 0.5;
      const double b2 = 2.0 * best.c2 + 0.5;
      const bool last = level == 0;
      if (last) {
        vorncenter::detail::pair_weights(full, noise, nearest(b1), nearest(b2), annulus, &table);
      }
      Candidate next{};
      if (!best_on_grid(pyr.levels[level], noise, b1, b2, kRefineSteps, true,
                        level_annulus(annulus, level), last ? &table : nullptr, subtract,
                        last ? kCenterMinPairs : kMinCoarsePairs, &next, &flat)) {
        result->failure = CenterFailure::TooFewPairs;
        return;
      }
      best = next;
    }
  } else {
    // No binned copy: whole pixels of the image within the search radius (and one beyond),
    // each with its own weights; then the weights of the best one, kept from here on, over a
    // few pixels around it.
    if (!best_on_grid(full, noise, start_1, start_2, radius + 1.0, false, annulus, nullptr,
                      subtract, kCenterMinPairs, &best, &flat)) {
      result->failure = CenterFailure::TooFewPairs;
      return;
    }
    if (!flat) {
      vorncenter::detail::pair_weights(full, noise, nearest(best.c1), nearest(best.c2), annulus,
                                       &table);
      Candidate next{};
      if (!best_on_grid(full, noise, best.c1, best.c2, kRefineSteps, true, annulus, &table,
                        subtract, kCenterMinPairs, &next, &flat)) {
        result->failure = CenterFailure::TooFewPairs;
        return;
      }
      best = next;
    }
  }
  if (flat) {
    result->failure = CenterFailure::FlatPattern;
    return;
  }

  // The local refinement: Newton steps from the best whole pixel, on the raster and then on
  // the half raster (see below).
  const std::int32_t k1 = table.k1;
  const std::int32_t k2 = table.k2;
  double c1 = best.c1;
  double c2 = best.c2;
  Sums s;
  bool converged = refine(full, noise, k1, k2, annulus, table, subtract, false, &c1, &c2, &s);
  // On features about a pixel wide the measure has ripples of a pixel's period (the
  // interpolation smooths most halfway between pixels), and Newton steps from a whole pixel
  // can come to rest in one of them when the center lies near a pixel's corner. Such a rest
  // leaves differences far above the noise; then the points half a pixel away decide, and
  // from a lower one the steps start again.
  Sums plain;
  double residual = residual_at(full, noise, c1, c2, annulus, subtract, &plain);
  for (int round = 0; round < kMaxRestarts && converged && !(residual <= kRestartResidual);
       ++round) {
    double b1 = c1;
    double b2 = c2;
    double lowest = s.measure();
    for (int j2 = -1; j2 <= 1; ++j2) {
      for (int j1 = -1; j1 <= 1; ++j1) {
        if (j1 == 0 && j2 == 0) continue;
        Sums t;
        vorncenter::detail::evaluate(full, noise, c1 + 0.5 * j1, c2 + 0.5 * j2, k1, k2, annulus,
                                     &table, Want::Value, subtract, &t, nullptr);
        if (t.count >= kCenterMinPairs && t.measure() < lowest) {
          lowest = t.measure();
          b1 = c1 + 0.5 * j1;
          b2 = c2 + 0.5 * j2;
        }
      }
    }
    if (b1 == c1 && b2 == c2) break;
    c1 = b1;
    c2 = b2;
    converged = refine(full, noise, k1, k2, annulus, table, subtract, false, &c1, &c2, &s);
    residual = residual_at(full, noise, c1, c2, annulus, subtract, &plain);
  }
  if (!converged || std::hypot(c1 - start_1, c2 - start_2) > radius) {
    result->failure = CenterFailure::NoMinimum;
    result->center_1 = c1;
    result->center_2 = c2;
    return;
  }

  // The uncertainty, from the gradient psi and the curvature H of the summed measure per tile
  // of pairs: neighbouring pairs share pixels, so their noise is correlated, while tiles are
  // nearly independent of each other.
  Tiles tiles;
  vorncenter::detail::evaluate(full, noise, c1, c2, k1, k2, annulus, &table, Want::Tiles, subtract,
                               &s, &tiles);
  result->center_1 = c1;
  result->center_2 = c2;
  // The measure reported is the plainly weighted one, w = 1 / (m(k + n) + m(k - n)): the mean
  // squared asymmetry in units of the pixels' noise.
  result->pairs = plain.count;
  result->pairs_available = plain.available;
  result->measure = plain.measure();
  result->residual = residual;
  // A minimum of the coarse grid elsewhere might be the deeper one on the finer copies (the
  // coarse copy judges minima whose basins differ in width unfairly). On the next finer copy
  // (the image itself below a copy binned by 2), the best whole pixels around that minimum
  // and around the center found are compared.
  Candidate rival{};
  if (coarse > 0 && rival_minimum(grid, coarse_best.c1, coarse_best.c2, 2.0, &rival)) {
    const int level = coarse - 1;
    const Level& fine = pyr.levels[level];
    const Annulus a = level_annulus(annulus, level);
    const std::int64_t min_pairs = level == 0 ? kCenterMinPairs : kMinCoarsePairs;
    const double r1 = 2.0 * rival.c1 + 0.5;
    const double r2 = 2.0 * rival.c2 + 0.5;
    Candidate there{};
    Candidate here{};
    bool unused = false;
    if (std::hypot(r1 - to_level(start_1, level), r2 - to_level(start_2, level)) <=
            std::ldexp(radius, -level) + 1.0 &&
        best_on_grid(fine, noise, r1, r2, 1.0, true, a, nullptr, subtract, min_pairs, &there,
                     &unused) &&
        best_on_grid(fine, noise, to_level(c1, level), to_level(c2, level), 1.0, true, a, nullptr,
                     subtract, min_pairs, &here, &unused)) {
      const double m = here.sums.measure();
      const double lower = there.sums.measure();
      // Clearly lower: by a quarter of the measure found there and, with noise, by well over
      // the scatter that noise gives a measure of this many pairs.
      double margin = 0.25 * std::fabs(m);
      if (noise != Noise::None) {
        margin +=
            10.0 * std::sqrt(2.0 / static_cast<double>(std::max<std::int64_t>(1, here.sums.count)));
      }
      if (lower < m - margin) {
        result->failure = CenterFailure::LowerMinimum;
        // In index coordinates of the image: the middle of the pixel of that copy.
        double l1 = there.c1;
        double l2 = there.c2;
        for (int l = 0; l < level; ++l) {
          l1 = 2.0 * l1 + 0.5;
          l2 = 2.0 * l2 + 0.5;
        }
        result->lower_1 = l1;
        result->lower_2 = l2;
        result->lower_measure = lower;
        result->measure = m;
        return;
      }
    }
  }
  if (s.count < kCenterMinPairs) {
    result->failure = CenterFailure::TooFewPairs;
    return;
  }
  const double det = s.h11 * s.h22 - s.h12 * s.h12;
  if (!positive_definite(s.h11, s.h12, s.h22) || !(det > 0.0)) {
    result->failure = CenterFailure::FlatPattern;
    return;
  }
  // A jackknife over the tiles: leaving tile T out moves the center by (H - H_T)^-1 psi_T, to
  // first order (psi summing to 0 at the minimum). The scatter of these moves is the variance;
  // unlike the scatter of psi_T alone it is not shrunk where a few tiles carry most of the
  // curvature.
  std::vector<std::array<double, 2>> moves;
  moves.reserve(tiles.g1.size());
  for (std::size_t t = 0; t < tiles.g1.size(); ++t) {
    if (tiles.g1[t] == 0.0 && tiles.g2[t] == 0.0 && tiles.h11[t] == 0.0 && tiles.h22[t] == 0.0) {
      continue;
    }
    double m1 = 0.0;
    double m2 = 0.0;
    const double r11 = s.h11 - tiles.h11[t];
    const double r12 = s.h12 - tiles.h12[t];
    const double r22 = s.h22 - tiles.h22[t];
    if (!positive_definite(r11, r12, r22) ||
        !solve(r11, r12, r22, tiles.g1[t], tiles.g2[t], &m1, &m2)) {
      result->failure = CenterFailure::FlatPattern;
      return;
    }
    moves.push_back({m1, m2});
  }
  double mean1 = 0.0;
  double mean2 = 0.0;
  for (const auto& m : moves) {
    mean1 += m[0];
    mean2 += m[1];
  }
  const auto count = static_cast<double>(moves.size());
  double v11 = 0.0;
  double v22 = 0.0;
  if (count > 1.0) {
    mean1 /= count;
    mean2 /= count;
    for (const auto& m : moves) {
      v11 += (m[0] - mean1) * (m[0] - mean1);
      v22 += (m[1] - mean2) * (m[1] - mean2);
    }
    v11 *= (count - 1.0) / count;
    v22 *= (count - 1.0) / count;
  }
  // The pull of the interpolation. Both ends of a pair are interpolated with the same weights,
  // but the two-pixel kernel is lopsided: its third central moment k(u) = u (1 - u) (1 - 2 u)
  // takes opposite signs at the two ends once one is mirrored, so even a point symmetric image
  // leaves a difference of about k(u) times its third derivative at the true center, and the
  // minimum moves by S k(u) in each coordinate, S set by the pattern (up to a few hundredths of
  // a pixel on rings a pixel wide). The half raster compares the same image at the fraction
  // u + 1/2, where the pull is S k(u + 1/2): the two minima give S and the center without it.
  double h1 = c1;
  double h2 = c2;
  Sums hs;
  const bool half_done =
      refine(full, noise, k1, k2, annulus, table, subtract, true, &h1, &h2, &hs) &&
      std::hypot(h1 - c1, h2 - c2) <= kMaxPull;
  double pull_1 = 0.0;
  double pull_2 = 0.0;
  if (half_done) {
    const auto unpull = [](double c, double h) {
      const double a = skewness(c);
      const double b = skewness(c + 0.5);
      // Where both fractions are whole or halves neither minimum is pulled: their mean.
      const double r = std::fabs(a - b) > 1e-6 ? a / (a - b) : 0.5;
      return -r * (c - h);
    };
    pull_1 = unpull(c1, h1);
    pull_2 = unpull(c2, h2);
    result->center_1 = c1 + pull_1;
    result->center_2 = c2 + pull_2;
  }
  // What the correction leaves (the pull is not exactly proportional to k(u) on the sharpest
  // features, by up to a tenth of it on rings about a pixel wide) joins the uncertainty.
  const double left_1 = kPullLeft * pull_1;
  const double left_2 = kPullLeft * pull_2;
  result->sigma_1 = std::sqrt(std::max(0.0, v11) + left_1 * left_1);
  result->sigma_2 = std::sqrt(std::max(0.0, v22) + left_2 * left_2);
  if (!(result->sigma_1 <= kMaxSigma) || !(result->sigma_2 <= kMaxSigma)) {
    result->failure = CenterFailure::FlatPattern;
  }
}

std::string vorn_center_failure_text(const CenterResult& r, double start_1, double start_2,
                                     double search_radius, double offset_1, double offset_2) {
  char text[512];
  switch (r.failure) {
    case CenterFailure::None:
      return "";
    case CenterFailure::NoMinimum:
      std::snprintf(text, sizeof text,
                    "no minimum of the symmetry measure within %g pixels of the start center "
                    "%g %g",
                    search_radius, start_1, start_2);
      break;
    case CenterFailure::TooFewPairs:
      std::snprintf(text, sizeof text,
                    "too few pixel pairs for a center: %lld in the annulus from %g to %g pixels, "
                    "at least %lld needed",
                    static_cast<long long>(r.pairs), r.inner_radius, r.outer_radius,
                    static_cast<long long>(kCenterMinPairs));
      break;
    case CenterFailure::FlatPattern:
      if (!r.no_structure) {
        std::snprintf(text, sizeof text,
                      "flat pattern: the symmetry measure does not fix a center near %g %g",
                      start_1, start_2);
      } else if (r.structure < -kMinStructure) {
        // Differences far below what the variances promise: the values are not counts.
        std::snprintf(text, sizeof text,
                      "flat pattern: no structure above the noise (the values vary less than "
                      "counts; -pois takes them as exact)");
      } else {
        std::snprintf(text, sizeof text, "flat pattern: no structure above the noise");
      }
      break;
    case CenterFailure::LowerMinimum:
      std::snprintf(text, sizeof text,
                    "two minima of the symmetry measure within %g pixels of the start center %g "
                    "%g: %g at %.4f %.4f, and %g at %g %g",
                    search_radius, start_1, start_2, r.measure, r.center_1 + offset_1,
                    r.center_2 + offset_2, r.lower_measure, r.lower_1 + offset_1,
                    r.lower_2 + offset_2);
      break;
    case CenterFailure::BadAnnulus:
      std::snprintf(text, sizeof text,
                    "the inner radius %g of the annulus is not below its outer radius %g",
                    r.inner_radius, r.outer_radius);
      break;
  }
  return text;
}
