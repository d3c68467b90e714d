/*
 * Checks the steps that turn a stored float image into rows of RGB bytes: reading order, valid
 * pixels, percentiles, scaling to levels 0 to 255, colour parsing and colour tables. Layout and
 * percentiles are compared with a second, simpler computation, the other steps with tables of
 * expected results. The last test joins the steps: a Layout picks the stored elements of a row, a
 * PixelRule sorts out invalid ones, and a Scale and a Palette colour the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qmrpack/geometry/raster.h"
#include "tools/qmr2png_render.h"

namespace {

using qmr2png::Layout;
using qmr2png::PixelRule;
using qmr2png::Rgb;
using qmr2png::Scale;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The layout reads every orientation the way raster_normalization orders the array: the
// normalised array is the oracle, for all sixteen numbers and a non-square array.
TEST(Qmr2png, LayoutReadsLikeRasterNormalization) {
  const std::int32_t dim1 = 3;
  const std::int32_t dim2 = 5;
  std::vector<float> stored(dim1 * dim2);
  // Each element holds its own index, so a value read from the wrong place names that place.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<float>(i);

  for (std::int32_t r = 1; r <= 16; ++r) {
    SCOPED_TRACE(r);
    std::int32_t order[4] = {};
    ASSERT_NE(raster_number2order(order, 4, 3, r), nullptr);
    // An entry of 2 or -2 in order[1] means that the axes change places: the normalised array is
    // then 5 wide and 3 high instead of 3 by 5.
    const bool swapped = order[1] == 2 || order[1] == -2;
    const std::int32_t n1 = swapped ? dim2 : dim1;
    const std::int32_t n2 = swapped ? dim1 : dim2;
    const std::int32_t data_dim[4] = {3, n1, n2, 1};
    std::vector<float> normal(stored.size());
    ASSERT_EQ(
        raster_normalization(normal.data(), stored.data(), data_dim, r, sizeof(float), nullptr), 0);

    Layout layout;
    ASSERT_TRUE(qmr2png::normal_layout(dim1, dim2, r, &layout));
    ASSERT_EQ(layout.width, n1);
    ASSERT_EQ(layout.height, n2);
    for (std::int32_t y = 0; y < n2; ++y) {
      for (std::int32_t x = 0; x < n1; ++x) {
        const std::int64_t at = layout.origin + x * layout.step_x + y * layout.step_y;
        // Asserted before the offset is used as an index: a reversed axis needs a negative step,
        // so a wrong origin would lead outside the array.
        ASSERT_GE(at, 0);
        ASSERT_LT(at, dim1 * dim2);
        EXPECT_EQ(stored[static_cast<std::size_t>(at)], normal[x + y * n1]) << x << "," << y;
      }
    }
  }
  Layout layout;
  // Numbers next to the range 1 to 16 and a multiple of 16 must be refused, not wrapped into the
  // range.
  for (const std::int32_t bad : {0, -1, 17, 48})
    EXPECT_FALSE(qmr2png::normal_layout(2, 2, bad, &layout));
}

// Reference: sort the values taken into account and interpolate between neighbouring ranks.
std::vector<double> sorted_percentiles(const std::vector<float>& data, const PixelRule& rule,
                                       bool positive_only, const std::vector<double>& p) {
  // At least one value has to pass the rule: with an empty v, size() - 1 would wrap around. The
  // test therefore checks data without valid pixels apart from this reference.
  std::vector<double> v;
  for (const float x : data) {
    if (qmr2png::valid_pixel(x, rule) && (!positive_only || x > 0.0F)) v.push_back(x);
  }
  std::sort(v.begin(), v.end());
  std::vector<double> out;
  for (const double q : p) {
    // Percentile 0 is rank 0 and percentile 100 is rank n - 1. With five values, 12.5 gives
    // position 0.5, halfway between v[0] and v[1].
    const double pos = q / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // At percentile 100 lo is already the last rank, so hi is held there instead of running past
    // the end.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    out.push_back(frac == 0.0 ? v[lo] : v[lo] + frac * (v[hi] - v[lo]));
  }
  return out;
}

TEST(Qmr2png, PercentilesMatchSortedReference) {
  // The fixed seed gives the same numbers on each run with the same standard library.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> spread(-1e4F, 1e4F);
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<float> data(5000);
  for (float& x : data) {
    // Each special case gets about one value in twenty, and the remaining 70 percent are ordinary
    // numbers.
    switch (pick(gen)) {
      case 0:
        x = -1.0F;  // the dummy
        break;
      case 1:
        x = kNaN;
        break;
      case 2:
        x = pick(gen) < 10 ? kInf : -kInf;
        break;
      case 3:
        x = 0.0F;
        break;
      case 4:
        x = -0.0F;
        break;
      case 5:
        x = 3.0F;  // many equal values
        break;
      default:
        // A quarter of the ordinary values shrink to at most 0.01 in size, so that the data cover
        // very different magnitudes.
        x = spread(gen) * (pick(gen) < 5 ? 1e-6F : 1.0F);
    }
  }
  const std::vector<double> p = {0.0, 1.0, 12.5, 50.0, 99.5, 100.0};
  // The two rules drop different pixels: this one drops values close to the dummy -1, the variance
  // rule drops negative ones.
  const PixelRule image = qmr2png::image_rule(true, -1.0F, false, 0.0F);
  PixelRule variance;
  variance.variance = true;
  for (const PixelRule& rule : {image, variance}) {
    for (const bool positive_only : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "variance " << rule.variance << " positive " << positive_only);
      std::vector<double> got(p.size());
      const std::size_t n = qmr2png::percentiles(data, rule, positive_only, p, got);
      // The smallest selection, positive values only, is about 40 percent of 5000, or 2000, so
      // this catches a rule that rejects far too much.
      EXPECT_GT(n, 1000U);
      const std::vector<double> want = sorted_percentiles(data, rule, positive_only, p);
      // The comparison is exact, so the function must interpolate to the same double as the sorted
      // reference.
      for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(got[i], want[i]) << p[i];
    }
  }

  // Nothing valid: no values, results 0.
  const std::vector<float> none = {-1.0F, kNaN, -1.05F};
  // Filled with 5.0 so that the zeros expected below must have been written by the call.
  std::vector<double> got(2, 5.0);
  const std::vector<double> two = {1.0, 99.0};
  EXPECT_EQ(qmr2png::percentiles(none, image, false, two, got), 0U);
  EXPECT_EQ(got, std::vector<double>({0.0, 0.0}));
  // A single value is every percentile.
  const std::vector<float> one = {-1.0F, 42.0F};
  EXPECT_EQ(qmr2png::percentiles(one, image, false, two, got), 1U);
  EXPECT_EQ(got, std::vector<double>({42.0, 42.0}));
}

TEST(Qmr2png, ValidPixels) {
  struct Case {
    bool has_dummy;
    float dummy;
    bool has_ddummy;
    float ddummy;
    float value;
    bool valid;
  };
  // With the dummy -1 and a tolerance of 0.1, -1.05 is 0.05 away and invalid, while -1.2 is 0.2
  // away and valid. A tolerance of 0.5 also takes in -1.4.
  const Case cases[] = {
      {false, 0.0F, false, 0.0F, 0.0F, true},        // no dummy: 0 is a value
      {false, 0.0F, false, 0.0F, kNaN, false},       // NaN is never valid
      {false, 0.0F, false, 0.0F, -kInf, false},      // nor an infinite value
      {true, -1.0F, false, 0.0F, -1.05F, false},     // DDummy missing: DDSET(-1) = 0.1
      {true, -1.0F, false, 0.0F, -1.2F, true},       //
      {true, -1.0F, true, 0.01F, -1.05F, false},     // a smaller DDummy is raised to DDSET
      {true, -1.0F, true, 0.5F, -1.4F, false},       // a larger one is kept
      {true, 1e6F, true, 0.5F, 1e6F + 8.0F, false},  // DDSET(1e6) = 10
      {true, 0.05F, false, 0.0F, 0.05F, true},       // a dummy this small means none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dummy << " " << c.ddummy << " " << c.value);
    const PixelRule rule = qmr2png::image_rule(c.has_dummy, c.dummy, c.has_ddummy, c.ddummy);
    EXPECT_EQ(qmr2png::valid_pixel(c.value, rule), c.valid);
  }
  PixelRule variance;
  // The variance rule needs no dummy: zero is a value, and even -1e-7 is not.
  variance.variance = true;
  EXPECT_TRUE(qmr2png::valid_pixel(0.0F, variance));
  EXPECT_FALSE(qmr2png::valid_pixel(-1e-7F, variance));
  EXPECT_FALSE(qmr2png::valid_pixel(kNaN, variance));
}

TEST(Qmr2png, ScaleLevels) {
  struct Case {
    Scale scale;
    float value;
    int level;
  };
  // The level is 255 * (value - lo) / (hi - lo), rounded and clamped to 0 to 255. For 13 on 0 to
  // 25.5 that is 130, and for 2 on the inverted scale 10 to 0 it is 0.8 * 255 = 204. A log scale
  // uses the logarithms: 10 lies halfway between 1 and 100, so 127.5 rounds to 128.
  const Case cases[] = {
      {{false, 0.0, 25.5}, 13.0F, 130},    //
      {{false, 0.0, 25.5}, -3.0F, 0},      // clamped below
      {{false, 0.0, 25.5}, 1e30F, 255},    // and above
      {{false, 0.0, 510.0}, 1.0F, 1},      // 0.5 rounds up
      {{false, 0.0, 510.0}, 0.98F, 0},     //
      {{false, 10.0, 0.0}, 2.0F, 204},     // inverted scale
      {{false, 5.0, 5.0}, 5.0F, 0},        // equal limits: a step
      {{false, 5.0, 5.0}, 5.5F, 255},      //
      {{true, 1.0, 100.0}, 10.0F, 128},    // log: the middle
      {{true, 1.0, 100.0}, 1000.0F, 255},  //
      {{true, 1.0, 100.0}, 0.5F, 0},       //
      {{true, 1.0, 100.0}, 0.0F, 0},       // not positive: the low end
      {{true, 1.0, 100.0}, -50.0F, 0},     //
      {{true, 100.0, 1.0}, -50.0F, 0},     // also when the scale is inverted
      {{true, -1.0, 100.0}, 50.0F, 0},     // limits a log scale cannot use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.scale.log << " " << c.scale.lo << " " << c.scale.hi << " " << c.value);
    EXPECT_EQ(qmr2png::scale_level(c.value, c.scale), c.level);
  }
}

TEST(Qmr2png, ParseColours) {
  struct Case {
    const char* text;
    bool ok;
    Rgb colour;
  };
  const Case cases[] = {
      {"255,0,255", true, {255, 0, 255}},
      {"0,128,7", true, {0, 128, 7}},
      {"256,0,0", false, {}},
      {"1,2", false, {}},
      {"1,2,3,4", false, {}},
      {"-1,2,3", false, {}},
      {"1, 2,3", false, {}},
      {"1,2,3x", false, {}},
      {"", false, {}},
      {"1,,3", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case has this colour, so a failed parse that has already written a channel is noticed.
    Rgb colour{9, 9, 9};
    EXPECT_EQ(qmr2png::parse_rgb(c.text, &colour), c.ok);
    const Rgb unchanged{9, 9, 9};
    EXPECT_EQ(colour, c.ok ? c.colour : unchanged);
  }
  qmr2png::ColourMap map = qmr2png::ColourMap::Gray;
  EXPECT_TRUE(qmr2png::parse_colour_map("inferno", &map));
  EXPECT_EQ(map, qmr2png::ColourMap::Inferno);
  // The map holds Inferno at this point, so Gray can only come from this call and not from the
  // initial value.
  EXPECT_TRUE(qmr2png::parse_colour_map("grey", &map));
  EXPECT_EQ(map, qmr2png::ColourMap::Gray);
  EXPECT_FALSE(qmr2png::parse_colour_map("jet", &map));
}

// CIE lightness L* of an sRGB colour.
double lightness(const Rgb& c) {
  // Undoes the sRGB transfer curve, which is a straight line near black and a power law above it.
  const auto linear = [](std::uint8_t v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  const double y = 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
  // The straight line near black makes y = 0 give 116 * 16 / 116 - 16 = 0, and y = 1 gives 100.
  const double f = y > 216.0 / 24389.0 ? std::cbrt(y) : (24389.0 / 27.0 * y + 16.0) / 116.0;
  return 116.0 * f - 16.0;
}

// The perceptual maps start and end at their published colours and get lighter all the way
// (the polynomial fits wobble by a few hundredths of L*, far below what an eye sees).
TEST(Qmr2png, ColourTables) {
  const auto gray = qmr2png::colour_table(qmr2png::ColourMap::Gray);
  for (int i = 0; i < 256; ++i) {
    const auto g = static_cast<std::uint8_t>(i);
    EXPECT_EQ(gray[i], (Rgb{g, g, g}));
  }
  struct Case {
    qmr2png::ColourMap map;
    Rgb first;
    Rgb last;
  };
  const Case cases[] = {
      {qmr2png::ColourMap::Viridis, {68, 1, 84}, {253, 231, 37}},
      {qmr2png::ColourMap::Inferno, {0, 0, 4}, {252, 255, 164}},
  };
  for (const Case& c : cases) {
    const auto table = qmr2png::colour_table(c.map);
    const auto near = [](const Rgb& a, const Rgb& b) {
      // The channels are promoted to int before the subtraction, so a negative difference reaches
      // std::abs intact. Blue is given a little more room than red and green.
      return std::abs(a.r - b.r) <= 4 && std::abs(a.g - b.g) <= 4 && std::abs(a.b - b.b) <= 6;
    };
    EXPECT_TRUE(near(table[0], c.first));
    EXPECT_TRUE(near(table[255], c.last));
    for (int i = 1; i < 256; ++i) {
      EXPECT_GT(lightness(table[i]), lightness(table[i - 1]) - 0.05) << i;
    }
    // The check of neighbouring steps would also pass for a nearly flat table, so the whole range
    // has to span a good part of L*.
    EXPECT_GT(lightness(table[255]) - lightness(table[0]), 50.0);
  }
}

// Row 0 of the picture is the last image row; invalid pixels take the dummy colour.
TEST(Qmr2png, RenderRowDrawsBottomUp) {
  const std::vector<float> data = {0.0F,  1.0F, 2.0F,  //
                                   -1.0F, kNaN, 3.0F};
  Layout layout;
  ASSERT_TRUE(qmr2png::normal_layout(3, 2, 1, &layout));
  qmr2png::Palette palette;
  palette.table = qmr2png::colour_table(qmr2png::ColourMap::Gray);
  palette.dummy = {1, 2, 3};
  const PixelRule rule = qmr2png::image_rule(true, -1.0F, false, 0.0F);
  const Scale scale{false, 0.0, 3.0};
  std::vector<std::uint8_t> row(9);
  qmr2png::render_row(data, layout, 0, rule, scale, palette, row);
  // The second stored row is -1, NaN and 3: two pixels in the dummy colour, then the top of the
  // scale as white.
  EXPECT_EQ(row, std::vector<std::uint8_t>({1, 2, 3, 1, 2, 3, 255, 255, 255}));
  qmr2png::render_row(data, layout, 1, rule, scale, palette, row);
  // The first stored row is 0, 1 and 2 on a scale from 0 to 3, which gives the gray levels 0, 85
  // and 170.
  EXPECT_EQ(row, std::vector<std::uint8_t>({0, 0, 0, 85, 85, 85, 170, 170, 170}));
}

}  // namespace
