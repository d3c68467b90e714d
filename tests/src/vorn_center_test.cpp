#include "src/vorn_center.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_center_internal.h"
#include "tools/vorn_sample_pattern.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornOption.h"

namespace {

using vorncenter::detail::Annulus;
using vorncenter::detail::Level;
using vorncenter::detail::Noise;
using vorncenter::detail::Pyramid;
using vorncenter::detail::Sums;
using vorncenter::detail::Want;

// A pixel is invalid when it lies within kDDummy of kDummy, so with these values from -1.1 to
// -0.9; genuine counts are never negative and cannot fall in there.
constexpr float kDummy = -1.0F;
constexpr float kDDummy = 0.1F;

class VornCenter : public ::testing::Test {
 protected:
  void SetUp() override {
    qmrpack::detail::ipol_reset_state();
    qmrpack::detail::workers_reset_state();
    vornpack::detail::vorn_error_reset_state();
  }
  // The thread test leaves a changed worker count behind; resetting it here as well keeps it from
  // reaching tests outside this fixture.
  void TearDown() override { qmrpack::detail::workers_reset_state(); }
};

// A sample image as vorn_sample makes it (the first image of a sequence, default noise), with
// its beam center (c1, c2) in array coordinates: its index coordinates are c - 0.5.
struct Sample {
  std::int32_t dim1 = 0;
  std::int32_t dim2 = 0;
  std::vector<float> data;
  std::vector<float> variance;
};

// Makes a square image in two stages: make_pattern fills the counts and the mask of invalid
// pixels, then count_image draws the noisy data and variances from them with the seeded generator.
// The center is passed in array coordinates, so a caller that compares with a search result must
// first subtract 0.5.
Sample sample(vornsample::Pattern pattern, std::int32_t size, double c1, double c2,
              double psize2_factor = 1.0, std::uint64_t seed = 1) {
  vornsample::Geometry g;
  g.dim1 = size;
  g.dim2 = size;
  g.center1 = c1;
  g.center2 = c2;
  // The beamstop grows with the image, 10.24 for size 256 and 20.48 for 512, so the masked share
  // of the pattern stays the same.
  g.beamstop = 0.04 * size;
  g.psize2 = g.psize1 * psize2_factor;
  g.pattern = pattern;
  std::vector<double> counts;
  std::vector<char> invalid;
  vornsample::make_pattern(g, &counts, &invalid);
  Sample s;
  s.dim1 = size;
  s.dim2 = size;
  vornsample::Random random(seed);
  vornsample::count_image(counts, invalid, 0, kDummy, &random, &s.data, &s.variance);
  return s;
}

// Runs one search from a start in index coordinates. The workspace is new for each call, so no
// result can depend on an earlier search. Variances are withheld unless asked for, which makes the
// Poisson estimate from the values the default in these tests.
CenterResult search(const Sample& s, double start_1, double start_2,
                    const CenterSettings& settings = CenterSettings{}, bool variances = false) {
  CenterWorkspace work;
  CenterResult r;
  vorn_center_search(s.data.data(), variances ? s.variance.data() : nullptr, s.dim1, s.dim2, kDummy,
                     kDDummy, start_1, start_2, settings, &work, &r);
  return r;
}

// ---- the measure against an independent computation ----------------------------------------

// A small image with dummies and variances, and the sums of the measure formed pair by pair in
// double from the definition.
struct Small {
  // Both sizes are odd on purpose for the binning test: halving 41 x 37 gives 20 x 18 and leaves
  // the last column and row without a partner.
  std::int32_t d1 = 41;
  std::int32_t d2 = 37;
  std::vector<float> data;
  std::vector<float> var;

  Small() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-3.0F, 3.0F);
    data.resize(static_cast<std::size_t>(d1) * d2);
    var.resize(data.size());
    for (int i2 = 0; i2 < d2; ++i2) {
      for (int i1 = 0; i1 < d1; ++i1) {
        // The peak is an ellipse around (19.6, 17.2), and the slope 0.3 * x added below is odd
        // under inversion, so the pair differences do not cancel even at the peak's own center.
        const double x = i1 - 19.6;
        const double y = i2 - 17.2;
        float v =
            static_cast<float>(200.0 / (1.0 + (x * x + 2.0 * y * y) / 40.0) + 0.3 * x) + noise(rng);
        const std::size_t k = static_cast<std::size_t>(i2) * d1 + i1;
        // Set before the dummy replaces v, so a dummy pixel still carries a plausible variance;
        // code that forgot to test the data for dummies would change the sums.
        var[k] = 1.0F + 0.01F * v;
        if ((i1 * 7 + i2 * 3) % 23 == 0) v = kDummy;
        data[k] = v;
      }
    }
  }
};

// The number of pairs used and the sum of (d^2 - V) / m over them, to be held against count and n
// of Sums.
struct Reference {
  std::int64_t count = 0;
  double n = 0.0;
};

// The sums over the pairs n of the half plane with inner <= |n| <= outer, where all eight pixels
// are inside and valid: d = J(c + n) - J(c - n), bilinear with the fraction of c; V from the
// squared weights; w from the model of the level at k +- n.
Reference reference(const Small& s, const Level& level, Noise noise, double c1, double c2, int k1,
                    int k2, double inner, double outer) {
  Reference ref;
  // The center splits into a whole pixel and a fraction, 19.3 into 19 and 0.3. Since n is whole, c
  // + n and c - n have the same fraction, so one set of weights serves both sides.
  const int f1 = static_cast<int>(std::floor(c1));
  const int f2 = static_cast<int>(std::floor(c2));
  const double u1 = c1 - f1;
  const double u2 = c2 - f2;
  // For the center (19.3, 17.8) the weights are 0.7 * 0.2 = 0.14, 0.06, 0.56 and 0.24, in the
  // order of off; they add up to 1.
  const double a[4] = {(1 - u1) * (1 - u2), u1 * (1 - u2), (1 - u1) * u2, u1 * u2};
  const int off[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < s.d1 && y < s.d2; };
  const auto at = [&](const std::vector<float>& v, int x, int y) {
    return static_cast<double>(v[static_cast<std::size_t>(y) * s.d1 + x]);
  };
  // One more than the outer radius, so no vector is cut off by the loop bounds; the surplus is
  // dropped by the test on rr.
  const int reach = static_cast<int>(outer) + 1;
  for (int n2 = 0; n2 <= reach; ++n2) {
    for (int n1 = -reach; n1 <= reach; ++n1) {
      // The pair n and the pair -n are the same two samples. Keeping n2 > 0, and n1 > 0 on the
      // axis, counts each pair once and leaves out n = 0.
      if (n2 == 0 && n1 <= 0) continue;
      const double rr = static_cast<double>(n1) * n1 + static_cast<double>(n2) * n2;
      if (rr < inner * inner || rr > outer * outer) continue;
      // The model is read at k +- n, and k need not be the floor of c, so these two pixels need
      // their own bounds test besides the eight data pixels.
      if (!inside(k1 + n1, k2 + n2) || !inside(k1 - n1, k2 - n2)) continue;
      double j[2] = {0.0, 0.0};
      double vj[2] = {0.0, 0.0};
      bool ok = true;
      for (int side = 0; side < 2; ++side) {
        const int b1 = side == 0 ? f1 + n1 : f1 - n1;
        const int b2 = side == 0 ? f2 + n2 : f2 - n2;
        for (int q = 0; q < 4; ++q) {
          const int x = b1 + off[q][0];
          const int y = b2 + off[q][1];
          // The bounds test must come first, as at() does not check its index. A pixel of weight 0
          // is tested like the others, so a pair at a whole-pixel center is also lost to a dummy
          // beside it.
          if (!inside(x, y) || std::fabs(at(s.data, x, y) - kDummy) <= kDDummy) {
            ok = false;
            break;
          }
          const double value = at(s.data, x, y);
          // Blocks takes the given variance and Poisson the count itself, with negative values
          // raised to 0; None subtracts nothing.
          const double variance = noise == Noise::Blocks    ? at(s.var, x, y)
                                  : noise == Noise::Poisson ? std::max(0.0, value)
                                                            : 0.0;
          j[side] += a[q] * value;
          // Independent pixels add their variances with squared weights. In the middle between
          // four pixels this gives 4 * (1/4)^2 = 1/4 of the variance of one pixel.
          vj[side] += a[q] * a[q] * variance;
        }
        if (!ok) break;
      }
      if (!ok) continue;
      const double m = at(level.model, k1 + n1, k2 + n2) + at(level.model, k1 - n1, k2 - n2);
      const double d = j[0] - j[1];
      ref.count += 1;
      // The two variances may be added because for |n| >= 1 the two blocks of 2 x 2 pixels share
      // none: with n = (1, 0) one covers the columns f1 + 1 and f1 + 2, the other f1 - 1 and f1.
      // Single terms can be negative once the noise is taken off.
      ref.n += (d * d - (vj[0] + vj[1])) / m;
    }
  }
  return ref;
}

class VornCenterMeasure : public VornCenter, public ::testing::WithParamInterface<Noise> {};

// For three centers, compares count and sum with the reference, then the analytic gradient and
// curvature with finite differences of the reference.
TEST_P(VornCenterMeasure, SumsMatchThePairsFormedOneByOne) {
  const Noise noise = GetParam();
  const Small s;
  Pyramid pyr;
  vorncenter::detail::prepare(s.data.data(), s.var.data(), s.d1, s.d2, kDummy, kDDummy, noise, 1,
                              &pyr);
  const Level& level = pyr.levels[0];
  const Annulus annulus{2.5, 14.0};
  struct Case {
    double c1, c2;
    int k1, k2;
  };
  // The centers cover a general fraction, a whole pixel and a half. In the first one k2 = 18 while
  // the floor of c2 is 17, so a mix-up of the model position with the interpolation base would
  // show.
  const Case cases[] = {{19.3, 17.8, 19, 18}, {20.0, 16.0, 20, 16}, {18.75, 17.5, 19, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c1);
    Sums sums;
    vorncenter::detail::evaluate(level, noise, c.c1, c.c2, c.k1, c.k2, annulus, nullptr,
                                 Want::Derivatives, true, &sums, nullptr);
    const Reference ref = reference(s, level, noise, c.c1, c.c2, c.k1, c.k2, 2.5, 14.0);
    EXPECT_EQ(sums.count, ref.count);
    // Guards against agreement on next to nothing: the half annulus from 2.5 to 14 holds about pi
    // * (196 - 6.25) / 2 = 298 vectors before dummies take their share.
    EXPECT_GT(sums.count, 100);
    // The terms have both signs and may nearly cancel, so the tolerance grows with the number of
    // pairs and not with the sum alone.
    EXPECT_NEAR(sums.n, ref.n, 1e-4 * (std::fabs(ref.n) + static_cast<double>(ref.count)));

    // Gradient and curvature against differences of the reference inside the pixel.
    const double h = 1e-3;
    // k stays fixed while the center moves, so the model weights are constants here and the
    // differences see just the change of the interpolated values and their variances.
    const auto n_at = [&](double x1, double x2) {
      return reference(s, level, noise, x1, x2, c.k1, c.k2, 2.5, 14.0).n;
    };
    // The sum is smooth only while the floor of the center stays the same. From the middle of the
    // pixel, 19.5 for 19.3, steps of 0.001 cannot cross into the next one, where other pixels and
    // other dummies would come in.
    const double base1 = std::floor(c.c1) + 0.5;
    const double base2 = std::floor(c.c2) + 0.5;
    Sums mid;
    vorncenter::detail::evaluate(level, noise, base1, base2, c.k1, c.k2, annulus, nullptr,
                                 Want::Derivatives, true, &mid, nullptr);
    // Within a pixel the sum is a quadratic in each coordinate, as both d^2 and the squared
    // weights are, so these central differences along one axis have no truncation error, just
    // rounding.
    const double g1 = (n_at(base1 + h, base2) - n_at(base1 - h, base2)) / (2 * h);
    const double g2 = (n_at(base1, base2 + h) - n_at(base1, base2 - h)) / (2 * h);
    const double h11 =
        (n_at(base1 + h, base2) - 2 * n_at(base1, base2) + n_at(base1 - h, base2)) / (h * h);
    const double h12 = (n_at(base1 + h, base2 + h) - n_at(base1 + h, base2 - h) -
                        n_at(base1 - h, base2 + h) + n_at(base1 - h, base2 - h)) /
                       (4 * h * h);
    // The tolerances follow the size of the curvature, because a gradient near 0 gives no scale of
    // its own; the added 1 keeps them above 0.
    const double scale = std::fabs(mid.h11) + std::fabs(mid.h22) + 1.0;
    EXPECT_NEAR(mid.g1, g1, 1e-3 * scale);
    EXPECT_NEAR(mid.g2, g2, 1e-3 * scale);
    EXPECT_NEAR(mid.h11, h11, 2e-3 * scale);
    EXPECT_NEAR(mid.h12, h12, 2e-3 * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Noises, VornCenterMeasure,
                         ::testing::Values(Noise::None, Noise::Poisson, Noise::Blocks));

TEST_F(VornCenter, ModelVariancesAreTheSmoothedPixelVariances) {
  const Small s;
  Pyramid pyr;
  vorncenter::detail::prepare(s.data.data(), s.var.data(), s.d1, s.d2, kDummy, kDDummy,
                              Noise::Blocks, 3, &pyr);
  ASSERT_EQ(pyr.levels.size(), 3U);
  const Level& l0 = pyr.levels[0];
  for (int i2 : {0, 5, 36}) {
    for (int i1 : {0, 7, 40}) {
      double sum = 0.0;
      int cnt = 0;
      for (int j2 = std::max(0, i2 - 2); j2 <= std::min(s.d2 - 1, i2 + 2); ++j2) {
        for (int j1 = std::max(0, i1 - 2); j1 <= std::min(s.d1 - 1, i1 + 2); ++j1) {
          const std::size_t k = static_cast<std::size_t>(j2) * s.d1 + j1;
          if (std::fabs(s.data[k] - kDummy) <= kDDummy) continue;
          sum += s.var[k];
          ++cnt;
        }
      }
      EXPECT_NEAR(l0.model[static_cast<std::size_t>(i2) * s.d1 + i1], sum / cnt, 1e-4);
    }
  }
  // Binned by 2 x 2: the mean of four values, NaN when one of them is a dummy; the variance of
  // that mean. Then smoothed by [1 2 1] / 4 along 1, 2, 1, 2, an invalid neighbour giving its
  // weight to the pixel itself; the variances likewise, times (6 / 16)^4.
  const Level& l1 = pyr.levels[1];
  ASSERT_EQ(l1.dim1, 20);
  ASSERT_EQ(l1.dim2, 18);
  std::vector<double> val(l1.val.size());
  std::vector<double> var(l1.val.size());
  for (std::size_t k = 0; k < val.size(); ++k) {
    const std::size_t a = 2 * (k / 20) * 41 + 2 * (k % 20);
    const float* v = s.data.data();
    const float* e = s.var.data();
    const bool dummy =
        v[a] == kDummy || v[a + 1] == kDummy || v[a + 41] == kDummy || v[a + 42] == kDummy;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    val[k] = dummy ? nan : ((v[a] + v[a + 1]) + (v[a + 41] + v[a + 42])) * 0.25;
    var[k] = dummy ? nan : ((e[a] + e[a + 1]) + (e[a + 41] + e[a + 42])) * 0.0625;
  }
  const auto pass = [](std::vector<double>* x, bool along1) {
    std::vector<double> y = *x;
    for (int i2 = 0; i2 < 18; ++i2) {
      for (int i1 = 0; i1 < 20; ++i1) {
        const std::size_t k = static_cast<std::size_t>(i2) * 20 + i1;
        const double c = (*x)[k];
        if (std::isnan(c)) continue;
        const bool lo_in = along1 ? i1 > 0 : i2 > 0;
        const bool hi_in = along1 ? i1 < 19 : i2 < 17;
        const std::size_t step = along1 ? 1 : 20;
        const double lo = lo_in && !std::isnan((*x)[k - step]) ? (*x)[k - step] : c;
        const double hi = hi_in && !std::isnan((*x)[k + step]) ? (*x)[k + step] : c;
        y[k] = 0.25 * (lo + 2.0 * c + hi);
      }
    }
    *x = y;
  };
  for (int p = 0; p < 4; ++p) {
    pass(&val, p % 2 == 0);
    pass(&var, p % 2 == 0);
  }
  for (std::size_t k = 0; k < val.size(); ++k) {
    if (std::isnan(val[k])) {
      EXPECT_TRUE(std::isnan(l1.val[k]));
    } else {
      EXPECT_NEAR(l1.val[k], val[k], 1e-4 * std::fabs(val[k]));
      EXPECT_NEAR(l1.var[k], var[k] * std::pow(6.0 / 16.0, 4), 1e-4 * var[k]);
    }
  }
}

// ---- threads --------------------------------------------------------------------------------

TEST_F(VornCenter, SameBitsForAnyNumberOfThreads) {
  // The true center is (130.87, 120.31) in index coordinates, about 11 pixels from the start used
  // below, so the search has real work to share out.
  const Sample s = sample(vornsample::Pattern::Anisotropic, 256, 131.37, 120.81);
  CenterResult first;
  for (int threads : {1, 2, 3, 5}) {
    SCOPED_TRACE(threads);
    workers_set_count(threads);
    const CenterResult r = search(s, 125.0, 130.0);
    ASSERT_EQ(r.failure, CenterFailure::None);
    // The run on one thread is the reference for the others, so 1 has to stay first in the list.
    if (threads == 1) {
      first = r;
      continue;
    }
    // Compares the bytes, which is stricter than ==: even 0 and -0 would differ. Sums that
    // depended on how the work was divided would fail here in their last bits.
    EXPECT_EQ(std::memcmp(&r.center_1, &first.center_1, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&r.center_2, &first.center_2, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&r.sigma_1, &first.sigma_1, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&r.sigma_2, &first.sigma_2, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&r.measure, &first.measure, sizeof(double)), 0);
    EXPECT_EQ(r.pairs, first.pairs);
  }
}

// ---- accuracy -------------------------------------------------------------------------------

// Beam centers (array coordinates) drawn at random around the middle of a 512 x 512 image, and
// the directions in which the search starts 15 pixels away.
struct Position {
  double c1;
  double c2;
  double angle;
};

// The angle is in radians. For the first entry the start lies (1.55, -14.92) pixels from the true
// center.
constexpr Position kPositions[] = {
    {272.2256, 263.4502, 4.8161}, {272.1846, 246.3931, 3.9944}, {272.1978, 270.8852, 3.5999},
    {242.7751, 252.4609, 6.2445}, {240.1299, 248.7656, 5.9693}, {253.9760, 244.3461, 1.9912},
    {272.3454, 249.4228, 2.6853}, {261.1074, 268.2234, 3.0920}, {239.2586, 258.9284, 0.2205},
    {239.7810, 243.6135, 4.3570},
};

// The sanitizer build runs the first two positions of each kind: every search of a 512 x 512
// image takes about a second there.
#ifdef NDEBUG
constexpr int kPositionsRun = 10;
#else
constexpr int kPositionsRun = 2;
#endif

TEST_F(VornCenter, FindsKnownCentersOfSampleImagesWithinTwoHundredthsOfAPixel) {
  struct Kind {
    vornsample::Pattern pattern;
    double psize2_factor;
  };
  const Kind kinds[] = {{vornsample::Pattern::Isotropic, 1.0},
                        {vornsample::Pattern::Anisotropic, 1.0},
                        {vornsample::Pattern::Isotropic, 1.5},
                        {vornsample::Pattern::Anisotropic, 1.5}};
  double worst_error = 0.0;
  double worst_ratio = 0.0;
  // Counts on over all kinds, so each image has its own noise. With fewer positions per kind the
  // later kinds get other seeds, and their images differ between the two builds.
  int seed = 1;
  for (const Kind& kind : kinds) {
    for (int i = 0; i < kPositionsRun; ++i) {
      const Position& p = kPositions[i];
      SCOPED_TRACE(std::string(vornsample::pattern_name(kind.pattern)) + " pixel ratio " +
                   std::to_string(kind.psize2_factor) + " center " + std::to_string(p.c1) + " " +
                   std::to_string(p.c2));
      const Sample s = sample(kind.pattern, 512, p.c1, p.c2, kind.psize2_factor,
                              static_cast<std::uint64_t>(seed++));
      // Index coordinates of the true center, and a start 15 pixels away from it.
      const double t1 = p.c1 - 0.5;
      const double t2 = p.c2 - 0.5;
      const CenterResult r =
          search(s, t1 + 15.0 * std::cos(p.angle), t2 + 15.0 * std::sin(p.angle));
      ASSERT_EQ(r.failure, CenterFailure::None);
      const double e1 = r.center_1 - t1;
      const double e2 = r.center_2 - t2;
      EXPECT_LE(std::fabs(e1), 0.02);
      EXPECT_LE(std::fabs(e2), 0.02);
      // The error is also held against the uncertainty the search reports, so a center that is
      // close enough but claims too small a sigma fails too.
      EXPECT_LE(std::fabs(e1), 3.0 * r.sigma_1);
      EXPECT_LE(std::fabs(e2), 3.0 * r.sigma_2);
      worst_error = std::max({worst_error, std::fabs(e1), std::fabs(e2)});
      worst_ratio = std::max({worst_ratio, std::fabs(e1) / r.sigma_1, std::fabs(e2) / r.sigma_2});
      std::printf("%-11s %.1f  center %9.4f %9.4f  error %+.4f %+.4f  sigma %.4f %.4f\n",
                  vornsample::pattern_name(kind.pattern), kind.psize2_factor, p.c1, p.c2, e1, e2,
                  r.sigma_1, r.sigma_2);
    }
  }
  std::printf("largest error %.4f pixel, largest error / uncertainty %.2f\n", worst_error,
              worst_ratio);
}

// The inversion interpolates, and how much it smooths the noise depends on the fraction of the
// center; squared differences without the noise taken off are pulled towards the fractions that
// smooth most (the middle between pixels), by far more than the noise of the center itself.
TEST_F(VornCenter, NoiseTakenOffLeavesNoPullThePlainMeasureHasOne) {
  struct Case {
    double c1, c2;  // array coordinates; + 0.5 puts the center on a pixel centre
  };
  // In index coordinates these are (251, 262) and (251.25, 261.75), both away from the middle
  // between pixels towards which the plain measure is pulled.
  const Case cases[] = {{251.5, 262.5}, {251.75, 262.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c1);
    const Sample s = sample(vornsample::Pattern::Isotropic, 512, c.c1, c.c2);
    const double t1 = c.c1 - 0.5;
    const double t2 = c.c2 - 0.5;
    CenterSettings plain;
    plain.subtract_noise = false;
    const CenterResult biased = search(s, t1 + 4.0, t2 - 3.0, plain);
    const CenterResult r = search(s, t1 + 4.0, t2 - 3.0);
    ASSERT_EQ(biased.failure, CenterFailure::None);
    ASSERT_EQ(r.failure, CenterFailure::None);
    // The plain measure must miss by a visible amount; otherwise this image would be no test of
    // the subtraction, and the two checks below would pass without it.
    EXPECT_GT(std::hypot(biased.center_1 - t1, biased.center_2 - t2), 0.05);
    EXPECT_LE(std::fabs(r.center_1 - t1), std::min(0.02, 3.0 * r.sigma_1));
    EXPECT_LE(std::fabs(r.center_2 - t2), std::min(0.02, 3.0 * r.sigma_2));
  }
}

// On pure Poisson noise the squared differences less their propagated variance average to 0
// at every fraction of the center, however much the interpolation smooths there; the plain
// squared differences follow the smoothing (1 at whole pixels, far less between them).
TEST_F(VornCenter, NoiseAloneAveragesToNothingAtEveryFraction) {
  const std::int32_t dim = 300;
  std::vector<float> data(static_cast<std::size_t>(dim) * dim);
  vornsample::Random random(5);
  for (float& v : data) v = static_cast<float>(random.poisson(100.0));
  Pyramid pyr;
  vorncenter::detail::prepare(data.data(), nullptr, dim, dim, kDummy, kDDummy, Noise::Poisson, 1,
                              &pyr);
  // The circle of radius 120 around the middle of 300 x 300 pixels stays inside the image, so no
  // pair is lost at the border.
  const Annulus annulus{0.0, 120.0};
  double plain_at_whole = 0.0;
  double plain_between = 0.0;
  for (const double u : {0.0, 0.25, 0.5, 0.8}) {
    SCOPED_TRACE(u);
    Sums unbiased;
    Sums plain;
    vorncenter::detail::evaluate(pyr.levels[0], Noise::Poisson, 150.0 + u, 149.0 + u, 150, 149,
                                 annulus, nullptr, Want::Value, true, &unbiased, nullptr);
    vorncenter::detail::evaluate(pyr.levels[0], Noise::Poisson, 150.0 + u, 149.0 + u, 150, 149,
                                 annulus, nullptr, Want::Value, false, &plain, nullptr);
    // (d^2 - V) / (2 sigma^2) scatters by about 1 per pair, over some 22000 pairs.
    EXPECT_GT(unbiased.count, 20000);
    // The average of 22000 terms that scatter by about 1 is uncertain by about 1 / sqrt(22000) =
    // 0.007, so 0.03 leaves a margin of about four.
    EXPECT_NEAR(unbiased.measure(), 0.0, 0.03);
    if (u == 0.0) plain_at_whole = plain.measure();
    if (u == 0.5) plain_between = plain.measure();
  }
  EXPECT_NEAR(plain_at_whole, 1.0, 0.03);
  // At the fraction 0.5 on both axes all four weights are 1/4, and their squares add up to 1/4:
  // the interpolated noise has a quarter of the variance it has at a whole pixel.
  EXPECT_NEAR(plain_between, 0.25, 0.03);
  // An inner radius below 1 counts as 1: a sample is never compared with itself.
  Sums zero;
  Sums one;
  vorncenter::detail::evaluate(pyr.levels[0], Noise::Poisson, 150.3, 149.6, 150, 149,
                               Annulus{0.0, 30.0}, nullptr, Want::Value, true, &zero, nullptr);
  vorncenter::detail::evaluate(pyr.levels[0], Noise::Poisson, 150.3, 149.6, 150, 149,
                               Annulus{1.0, 30.0}, nullptr, Want::Value, true, &one, nullptr);
  // The only whole vector shorter than 1 is n = 0, so both radii select the same pairs and the
  // sums can be compared exactly.
  EXPECT_EQ(zero.count, one.count);
  EXPECT_EQ(zero.n, one.n);
}

TEST_F(VornCenter, VarianceBlocksAndPoissonEstimateAgreeOnCounts) {
  const Sample s = sample(vornsample::Pattern::Isotropic, 256, 125.37, 131.81);
  const CenterResult poisson = search(s, 124.0, 132.0);
  const CenterResult blocks = search(s, 124.0, 132.0, CenterSettings{}, true);
  ASSERT_EQ(poisson.failure, CenterFailure::None);
  ASSERT_EQ(blocks.failure, CenterFailure::None);
  EXPECT_NEAR(blocks.center_1, poisson.center_1, 1e-3);
  EXPECT_NEAR(blocks.center_2, poisson.center_2, 1e-3);
  // A variance array of zeros (none was read) says nothing: the Poisson estimate is taken.
  Sample zeros = s;
  std::fill(zeros.variance.begin(), zeros.variance.end(), 0.0F);
  const CenterResult fallback = search(zeros, 124.0, 132.0, CenterSettings{}, true);
  // Exact equality, not a tolerance: with the zeros ignored, the search has the same input as the
  // one without variances.
  EXPECT_EQ(fallback.center_1, poisson.center_1);
  EXPECT_EQ(fallback.center_2, poisson.center_2);
}

// ---- failures -------------------------------------------------------------------------------

// ---- sharp features ------------------------------------------------------------------------

// Equally spaced rings about a pixel wide (sigma 0.9 pixel, 40 pixels apart) without noise,
// point sampled at the pixel centres (index coordinates), center at a whole pixel plus `u` in
// both coordinates. Uncorrected, the two-pixel interpolation pulls the center found here by
// 0.02 pixel at u = 0.2, following u (none at 0 and 1/2); the starts 4 and 18 pixels off need the
// smoothed coarse copies, which would otherwise step over the true minimum.
class SharpRings : public ::testing::TestWithParam<double> {
 protected:
  void TearDown() override { workers_set_count(0); }
};

TEST_P(SharpRings, CenterWithoutPullAtEveryFraction) {
  const double u = GetParam();
  const std::int32_t d = 1000;
  const double c1 = 501.0 + u;
  const double c2 = 497.0 + u;
  std::vector<float> data(static_cast<std::size_t>(d) * d);
  for (std::int32_t i2 = 0; i2 < d; ++i2) {
    for (std::int32_t i1 = 0; i1 < d; ++i1) {
      const double r = std::hypot(i1 - c1, i2 - c2);
      const double t = std::remainder(r, 40.0);
      data[static_cast<std::size_t>(i2) * d + i1] =
          static_cast<float>(10.0 + 1000.0 * std::exp(-t * t / (2.0 * 0.81)));
    }
  }
  CenterSettings settings;
  settings.poisson = false;
  settings.search_radius = 25.0;
  for (const auto& start :
       {std::array<double, 2>{c1 + 3.2, c2 - 2.1}, std::array<double, 2>{c1 - 14.0, c2 + 15.0}}) {
    SCOPED_TRACE(start[0] - c1);
    CenterWorkspace work;
    CenterResult r;
    vorn_center_search(data.data(), nullptr, d, d, kDummy, kDDummy, start[0], start[1], settings,
                       &work, &r);
    ASSERT_EQ(r.failure, CenterFailure::None);
    EXPECT_NEAR(r.center_1, c1, 0.005);
    EXPECT_NEAR(r.center_2, c2, 0.005);
    // What is left lies within the uncertainty.
    EXPECT_LE(std::fabs(r.center_1 - c1), 3.0 * r.sigma_1 + 1e-4);
    EXPECT_LE(std::fabs(r.center_2 - c2), 3.0 * r.sigma_2 + 1e-4);
    EXPECT_TRUE(std::isnan(r.residual));
  }
}

INSTANTIATE_TEST_SUITE_P(Fractions, SharpRings,
                         ::testing::Values(0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9));

TEST_F(VornCenter, FailuresSayWhy) {
  const Sample s = sample(vornsample::Pattern::Anisotropic, 256, 125.37, 131.81);
  Sample flat = s;
  Sample noisy_flat = s;
  vornsample::Random random(3);
  for (std::size_t k = 0; k < s.data.size(); ++k) {
    // Dummies stay where they are in both flat images, so they differ from the pattern in their
    // values and not in which pairs are usable.
    if (s.data[k] == kDummy) continue;
    // Equal values give differences of exactly 0, less than counts of 100 could show, which is why
    // the expected message for this image suggests -pois. With poisson off the same image gives
    // the plain message.
    flat.data[k] = 100.0F;
    noisy_flat.data[k] = static_cast<float>(random.poisson(100.0));
  }
  CenterSettings narrow;
  narrow.search_radius = 10.0;
  CenterSettings few;
  // This half annulus holds about pi * (144 - 64) / 2 = 126 vectors even with nothing masked, far
  // below the 1000 needed.
  few.inner_radius = 8.0;
  few.outer_radius = 12.0;
  CenterSettings bad;
  bad.inner_radius = 50.0;
  bad.outer_radius = 40.0;
  CenterSettings exact;
  exact.poisson = false;
  struct Case {
    const char* name;
    const Sample* image;
    double start_1, start_2;
    CenterSettings settings;
    CenterFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {"minimum beyond the search radius", &s, 124.87 + 25.0, 131.31, narrow,
       CenterFailure::NoMinimum,
       "no minimum of the symmetry measure within 10 pixels of the start center 150.37 131.81"},
      {"too few pairs", &s, 124.87, 131.31, few, CenterFailure::TooFewPairs,
       "too few pixel pairs for a center: 18 in the annulus from 8 to 12 pixels, at least 1000 "
       "needed"},
      {"flat counts", &noisy_flat, 124.87, 131.31, CenterSettings{}, CenterFailure::FlatPattern,
       "flat pattern: no structure above the noise"},
      {"flat values taken as counts", &flat, 124.87, 131.31, CenterSettings{},
       CenterFailure::FlatPattern,
       "flat pattern: no structure above the noise (the values vary less than counts; -pois "
       "takes them as exact)"},
      {"flat exact values", &flat, 124.87, 131.31, exact, CenterFailure::FlatPattern,
       "flat pattern: no structure above the noise"},
      {"annulus", &s, 124.87, 131.31, bad, CenterFailure::BadAnnulus,
       "the inner radius 50 of the annulus is not below its outer radius 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CenterResult r = search(*c.image, c.start_1, c.start_2, c.settings);
    EXPECT_EQ(r.failure, c.failure);
    // The text shows the start in the coordinates of the caller, here array coordinates: the index
    // start 149.87 appears as 150.37.
    EXPECT_EQ(
        vorn_center_failure_text(r, c.start_1 + 0.5, c.start_2 + 0.5, c.settings.search_radius),
        c.text);
  }
}

// ---- the per-image function -----------------------------------------------------------------

// The two header blocks as the image loop hands them over: 0 the output (its arrays filled with
// its dummy), 1 the input.
struct Job {
  CmdBlk cb{};
  ImgBlk ib[2]{};
  ImgHeadBlk ihb[2]{};
  std::vector<float> data[2];
  VornLong num[2] = {1, 1};

  // Takes the start center in the input's header coordinates and writes it into both blocks. The
  // blocks point into the vectors of this object, so a Job must be used where it was built; a copy
  // would still refer to the arrays of the original.
  Job(const Sample& s, float center_1, float center_2) {
    InitOptions("", "", nullptr, 1, &cb, ib, 2);
    vorncenter::define_options(&cb);
    cb.RSys.V = IO_Center;
    for (int k = 0; k < 2; ++k) {
      ImgHeadBlk& h = ihb[k];
      h.blkno = k;
      h.I = 1;
      h.ImNum = 7;
      h.Dim[0] = 2;
      h.Dim[1] = s.dim1;
      h.Dim[2] = s.dim2;
      h.Dummy = {kDummy, 1};
      h.DDummy = {kDDummy, 1};
      for (int c = 1; c <= 2; ++c) {
        // The same pixel has header coordinates 2 larger in the input than in the output, so a
        // center copied across without conversion would be off by 2.
        h.Offset[c] = {k == 0 ? 0.0F : 2.0F, 1};
        h.BinSiz[c] = {1.0F, 1};
        h.PixSiz[c] = {172e-6F, 1};
      }
      h.Center[1] = {center_1, 1};
      h.Center[2] = {center_2, 1};
      if (k == 0) {
        data[k].assign(s.data.size(), kDummy);
      } else {
        data[k] = s.data;
      }
      h.Data = data[k].data();
    }
  }
  ~Job() { vornpack::detail::vorn_option_reset_state(); }

  int run(std::string* out) {
    // A value the function does not return, so a path that forgets to set the status is noticed.
    int status = -99;
    ::testing::internal::CaptureStdout();
    vorn_center(&cb, num, ihb, &status);
    *out = ::testing::internal::GetCapturedStdout();
    return status;
  }
};

TEST_F(VornCenter, PerImageFunctionReportsAndWritesTheCenterIntoTheOutput) {
  // Offsets of 2 in the input: its header coordinates are the array coordinates plus 2.
  const Sample s = sample(vornsample::Pattern::Anisotropic, 256, 125.37, 131.81);
  Job job(s, 125.37F + 2.0F + 6.0F, 131.81F + 2.0F - 5.0F);
  std::string out;
  ASSERT_EQ(job.run(&out), Success) << vornpack::detail::vorn_error_message();
  const std::regex line(
      "center 7 (\\S+) (\\S+) \\+- (\\S+) (\\S+) px Center (\\S+) (\\S+) measure \\S+ "
      "residual (\\S+) pairs ([0-9]+) of ([0-9]+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, line)) << out;
  const double c1 = std::stod(m[1]);
  const double c2 = std::stod(m[2]);
  EXPECT_NEAR(c1, 127.37, 0.02);
  EXPECT_NEAR(c2, 133.81, 0.02);
  // In the Center system: the shift of the found center from the start.
  EXPECT_NEAR(std::stod(m[5]), c1 - (127.37 + 6.0), 1e-3);
  EXPECT_NEAR(std::stod(m[6]), c2 - (133.81 - 5.0), 1e-3);
  // A point symmetric image within its noise: residual about 1; some pairs of the annulus fall
  // on dummies or outside the image.
  EXPECT_NEAR(std::stod(m[7]), 1.0, 0.1);
  EXPECT_LT(std::stoll(m[8]), std::stoll(m[9]));
  // The data unchanged, the center in the output's own coordinates (offset 0).
  EXPECT_EQ(job.data[0], job.data[1]);
  EXPECT_NE(job.ihb[0].Center[1].I, 0);
  EXPECT_NEAR(job.ihb[0].Center[1].V, c1 - 2.0, 1e-4);
  EXPECT_NEAR(job.ihb[0].Center[2].V, c2 - 2.0, 1e-4);
}

TEST_F(VornCenter, PerImageFunctionFailsWithTheSearchMessage) {
  const Sample s = sample(vornsample::Pattern::Anisotropic, 256, 125.37, 131.81);
  // Starts 30 pixels off along the first axis, beyond the default search radius of 20 that the
  // message names. The center it quotes is the header value, 125.37 + 2 + 30 = 157.37.
  Job job(s, 125.37F + 2.0F + 30.0F, 131.81F + 2.0F);
  std::string out;
  EXPECT_EQ(job.run(&out), Failed);
  EXPECT_EQ(out, "");
  EXPECT_STREQ(vornpack::detail::vorn_error_message(),
               "no minimum of the symmetry measure within 20 pixels of the start center 157.37 "
               "133.81");
  // An output of another size cannot take the image.
  Job other(s, 127.37F, 133.81F);
  // This job starts on the true center, so the changed size is the one thing left that can make it
  // fail.
  other.ihb[0].Dim[1] = 128;
  EXPECT_EQ(other.run(&out), Failed);
  EXPECT_STREQ(vornpack::detail::vorn_error_message(),
               "the output image must have the size of the input image, 256 x 256");
}

}  // namespace
