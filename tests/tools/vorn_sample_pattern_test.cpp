#include "tools/vorn_sample_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// Pixel (i1, i2) and its mirror through a center on the corner of four pixels or the centre of
// one (array coordinates: pixel i spans i to i + 1).
struct Mirror {
  std::int32_t dim1;
  std::int32_t dim2;
  double c1;
  double c2;

  bool of(std::int32_t i1, std::int32_t i2, std::int32_t* m1, std::int32_t* m2) const {
    // Pixel centre i + 0.5 goes to 2c - i - 0.5, the centre of pixel 2c - i - 1.
    *m1 = static_cast<std::int32_t>(std::lround(2.0 * c1 - 1.0)) - i1;
    *m2 = static_cast<std::int32_t>(std::lround(2.0 * c2 - 1.0)) - i2;
    return *m1 >= 0 && *m1 < dim1 && *m2 >= 0 && *m2 < dim2;
  }
};

TEST(VornSamplePattern, PointSymmetricPatternsAreTheSameAtMirroredPixels) {
  struct Case {
    vornsample::Pattern pattern;
    double c1, c2;
    double psize2;
  };
  const Case cases[] = {
      {vornsample::Pattern::Isotropic, 40.0, 33.5, 172e-6},
      {vornsample::Pattern::Anisotropic, 40.0, 33.5, 172e-6},
      {vornsample::Pattern::Anisotropic, 41.5, 30.0, 258e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vornsample::pattern_name(c.pattern));
    vornsample::Geometry g;
    g.dim1 = 90;
    g.dim2 = 70;
    g.center1 = c.c1;
    g.center2 = c.c2;
    g.beamstop = 4.0;
    g.gap1 = 0;
    g.gap2 = 0;
    g.psize2 = c.psize2;
    g.pattern = c.pattern;
    std::vector<double> counts;
    std::vector<char> invalid;
    vornsample::make_pattern(g, &counts, &invalid);
    const Mirror mirror{g.dim1, g.dim2, c.c1, c.c2};
    int compared = 0;
    double spread = 0.0;
    for (std::int32_t i2 = 0; i2 < g.dim2; ++i2) {
      for (std::int32_t i1 = 0; i1 < g.dim1; ++i1) {
        std::int32_t m1 = 0;
        std::int32_t m2 = 0;
        if (!mirror.of(i1, i2, &m1, &m2)) continue;
        const double a = counts[static_cast<std::size_t>(i2) * g.dim1 + i1];
        const double b = counts[static_cast<std::size_t>(m2) * g.dim1 + m1];
        EXPECT_NEAR(a, b, 1e-9 * a);
        spread = std::fmax(spread, std::fabs(a - counts[0]));
        ++compared;
      }
    }
    EXPECT_GT(compared, 2000);
    EXPECT_GT(spread, 100.0);
  }
}

TEST(VornSamplePattern, AnisotropicPatternDependsOnTheAzimuth) {
  vornsample::Geometry g;
  g.dim1 = 128;
  g.dim2 = 128;
  g.center1 = 64.0;
  g.center2 = 64.0;
  g.pattern = vornsample::Pattern::Anisotropic;
  std::vector<double> counts;
  std::vector<char> invalid;
  vornsample::make_pattern(g, &counts, &invalid);
  // Two pixels at the same distance from the center, along coordinate 1 and along coordinate 2.
  const double along1 = counts[64 * 128 + 64 + 30];
  const double along2 = counts[(64 + 30) * 128 + 64];
  EXPECT_GT(std::fabs(along1 - along2), 0.2 * std::fmin(along1, along2));
}

TEST(VornSamplePattern, DifferentPixelSizesDrawTheBeamStopRoundOnTheDetector) {
  vornsample::Geometry g;
  g.dim1 = 100;
  g.dim2 = 100;
  g.center1 = 50.0;
  g.center2 = 50.0;
  g.beamstop = 12.0;
  g.gap1 = 0;
  g.gap2 = 0;
  g.psize1 = 100e-6;
  g.psize2 = 200e-6;
  g.pattern = vornsample::Pattern::Isotropic;
  std::vector<double> counts;
  std::vector<char> invalid;
  vornsample::make_pattern(g, &counts, &invalid);
  // 12 smaller pixels along coordinate 1 are 6 of the larger ones along coordinate 2 (above
  // the center, away from the holder arm).
  EXPECT_TRUE(invalid[50 * 100 + 50 + 11]);
  EXPECT_FALSE(invalid[50 * 100 + 50 + 12]);
  EXPECT_TRUE(invalid[(50 + 5) * 100 + 50]);
  EXPECT_FALSE(invalid[(50 + 6) * 100 + 50]);
}

TEST(VornSamplePattern, NamesRoundTrip) {
  for (const auto p : {vornsample::Pattern::Rings, vornsample::Pattern::Isotropic,
                       vornsample::Pattern::Anisotropic}) {
    vornsample::Pattern back = vornsample::Pattern::Rings;
    ASSERT_TRUE(vornsample::pattern_from_name(vornsample::pattern_name(p), &back));
    EXPECT_EQ(back, p);
  }
  vornsample::Pattern none = vornsample::Pattern::Isotropic;
  EXPECT_FALSE(vornsample::pattern_from_name("round", &none));
  EXPECT_EQ(none, vornsample::Pattern::Isotropic);
}

}  // namespace
