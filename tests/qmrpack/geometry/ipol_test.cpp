/*
 * Checks bilinear sampling and rectangle sums over 2-D float images that may contain dummy pixels
 * and carry per-pixel variances. Small tables with hand-computed results run first on a 4 x 3
 * grid; a randomised loop then compares the library with a plain double-precision integral, and a
 * last test compares the row routine with single calls bit for bit. The interpolation mode, the
 * weighting and the minimum valid fraction are settings kept between library calls, so the fixture
 * resets them around each test and the loops set the ones they vary before summing. Positions
 * count pixel centres as integers, so pixel k spans k - 0.5 to k + 0.5 and an array of dimension n
 * spans -0.5 to n - 0.5.
 */
#include "qmrpack/geometry/ipol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Mode, weighting and minimum outlive the call that sets them, so they are reset on both sides of
// a test. Without that, a test that ends with Ipolmin(0.2F) would change which results count as
// valid in the next one. The reset runs per test, not per table row, so table loops must set what
// they depend on themselves.
class Ipol : public ::testing::Test {
 protected:
  void SetUp() override { qmrpack::detail::ipol_reset_state(); }
  void TearDown() override { qmrpack::detail::ipol_reset_state(); }
};

// A 4 x 3 image whose pixel (i_1, i_2) holds 1 + i_1 + 10 i_2, so that every sum below is a short
// dyadic expression that float computes exactly.
constexpr std::int32_t kDim1 = 4;
constexpr std::int32_t kDim2 = 3;
// Lies outside the grid's value range of 1 to 24, so no ordinary pixel is taken for a dummy.
constexpr float kDummy = -1.0F;
constexpr float kDDummy = 0.1F;

std::vector<float> Grid() {
  std::vector<float> data(kDim1 * kDim2);
  for (std::int32_t i2 = 0; i2 < kDim2; ++i2) {
    for (std::int32_t i1 = 0; i1 < kDim1; ++i1) {
      // Coordinate 1 runs fastest: pixel (1,1) is element 1 + 1 * 4 = 5 and holds 12, and the last
      // pixel (3,2) is element 11 and holds 24.
      data[i1 + i2 * kDim1] = static_cast<float>(1 + i1 + 10 * i2);
    }
  }
  return data;
}

// Returns a reference into the vector so that a test can plant a dummy. The indices are not
// range-checked.
float& At(std::vector<float>& a, std::int32_t i1, std::int32_t i2) { return a[i1 + i2 * kDim1]; }

// ---- dummy convention and settings ----------------------------------------------------------

TEST_F(Ipol, DummyTests) {
  struct Case {
    const char* name;
    float v, d, dd;
    // Two separate expectations, because the two predicates are not complements: a NaN value with
    // dummies defined fails both.
    bool dummy, nodummy;
  };
  const Case cases[] = {
      {"within tolerance", -1.05F, -1.0F, 0.1F, true, false},
      {"outside tolerance", -1.2F, -1.0F, 0.1F, false, true},
      {"dummy 0 is undefined", 0.0F, 0.0F, 0.1F, false, true},
      {"dummy not above its tolerance", 0.5F, 0.5F, 0.5F, false, true},
      {"large dummy", 5.0F, 5.0F, 0.1F, true, false},
      // 0.1F lies just above 0.1, and the limit is compared in double.
      {"dummy 0.1F is defined", 0.1F, 0.1F, 0.05F, true, false},
      {"NaN with dummies is neither", kNaN, -1.0F, 0.1F, false, false},
      {"NaN without dummies is valid", kNaN, 0.0F, 0.1F, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit includes dummy values on either side: -1.05 is 0.05 from -1 and within 0.1, while
    // -1.2 is 0.2 away and counts as valid.
    EXPECT_EQ(DUMMY(c.v, c.d, c.dd), c.dummy);
    EXPECT_EQ(NODUMMY(c.v, c.d, c.dd), c.nodummy);
  }
  EXPECT_TRUE(DUMMYDEFINED(-1.0F, 0.1F));
  // The dummy equals its tolerance here and so does not count as defined, although the same 0.1F
  // with tolerance 0.05F does in the table above.
  EXPECT_FALSE(DUMMYDEFINED(0.1F, 0.1F));
  EXPECT_FALSE(DUMMYDEFINED(2.0F, 2.0F));
}

TEST_F(Ipol, DdsetAndUpdate) {
  // As a static_assert this also requires DDSET to be usable in constant expressions. The expected
  // tolerances follow 1e-5 times the magnitude of the dummy, but at least 0.1: 1e6 gives 10, -2e5
  // gives 2, and -1 and 0 fall back to 0.1.
  static_assert(DDSET(1e6F) == 10.0F);
  EXPECT_EQ(DDSET(-1.0F), 0.1F);
  EXPECT_EQ(DDSET(0.0F), 0.1F);
  EXPECT_EQ(DDSET(-2e5F), 2.0F);
  EXPECT_EQ(VarDummy, -1.0F);
  // This literal is the float nearest to 1e-4, so the exact comparison pins the stored constant.
  EXPECT_EQ(IPOLEPS, 9.9999997e-05F);

  struct Case {
    float de, v, d, dd, expect;
  };
  const Case cases[] = {
      {-1.0F, 5.0F, -1.0F, 0.1F, 5.0F},   // a dummy is replaced
      {-1.05F, 5.0F, -1.0F, 0.1F, 5.0F},  // within its tolerance
      {2.0F, 5.0F, -1.0F, 0.1F, 7.0F},    // a valid value is added to
      {0.0F, 5.0F, 0.0F, 0.1F, 5.0F},     // no dummies: 0 + 5
      {3.0F, 5.0F, 0.0F, 0.1F, 8.0F},
  };
  for (const Case& c : cases) {
    // UPDATE changes its first argument in place, so it works on a copy and the table row stays
    // available for the failure message.
    float de = c.de;
    UPDATE(de, c.v, c.d, c.dd);
    EXPECT_EQ(de, c.expect) << c.de << " " << c.v;
  }
}

TEST_F(Ipol, Settings) {
  // An argument of 0 reads the mode without changing it; the same holds for the weighting below.
  EXPECT_EQ(Ipolmode(0), IPOL_NORMAL);
  EXPECT_EQ(Ipolmode(IPOL_ANTIALIASED), IPOL_ANTIALIASED);
  // A value that is no known mode leaves the earlier choice in place, so the anti-aliased mode set
  // on the line before is still returned.
  EXPECT_EQ(Ipolmode(3), IPOL_ANTIALIASED);
  EXPECT_STREQ(Ipolmode2str(IPOL_ANTIALIASED), "antialiased");
  EXPECT_STREQ(Ipolmode2str(0), "undefined");
  EXPECT_EQ(Ipolweight(0), IPOL_EQUAL);
  EXPECT_EQ(Ipolweight(IPOL_WEIGHTED), IPOL_WEIGHTED);
  EXPECT_STREQ(Ipolweight2str(IPOL_WEIGHTED), "weighted");
  // For the minimum a negative argument is the query, because 0 is itself a usable setting: it
  // accepts a result however small its valid area is, as long as there is some.
  EXPECT_EQ(Ipolmin(-1.0F), 0.5F);
  EXPECT_EQ(Ipolmin(0.0F), 0.0F);
  // By now all three settings differ from their defaults, so the checks that follow would notice
  // one that the reset forgot.
  qmrpack::detail::ipol_reset_state();
  EXPECT_EQ(Ipolmode(0), IPOL_NORMAL);
  EXPECT_EQ(Ipolweight(0), IPOL_EQUAL);
  EXPECT_EQ(Ipolmin(-1.0F), 0.5F);
}

// ---- Ipol2ldw ------------------------------------------------------------------------------

TEST_F(Ipol, Ipol2ldwFractionalPositionsWithDummies) {
  std::vector<float> data = Grid();
  At(data, 2, 1) = -1.04F;  // a dummy within tolerance
  struct Case {
    const char* name;
    float f1, f2;
    // Number of contributing pixels, or 0 when the result is not valid. The sum and weight can be
    // nonzero even then: at the corner (-0.5, -0.5) pixel (0,0) contributes 1 x 0.25, but 0.25 is
    // below the default minimum of 0.5.
    int count;
    float sum, weight;
  };
  const Case cases[] = {
      // (1,0) 2 x 0.375, (2,0) 3 x 0.125, (1,1) 12 x 0.375, (2,1) dummy.
      {"four neighbours, one dummy", 1.25F, 0.5F, 3, 5.625F, 0.875F},
      {"at a pixel centre", 1.0F, 1.0F, 1, 12.0F, 1.0F},
      {"at the dummy's centre", 2.0F, 1.0F, 0, 0.0F, 0.0F},
      {"between a dummy and a pixel", 2.5F, 1.0F, 1, 7.0F, 0.5F},
      // A fraction below IPOLEPS counts as 0: pixels (1,1) and (1,2) only.
      {"fraction below IPOLEPS", 1.00005F, 1.5F, 2, 17.0F, 1.0F},
      {"right border, half weight", 3.5F, 0.0F, 1, 2.0F, 0.5F},
      {"last pixel", 3.0F, 2.0F, 1, 24.0F, 1.0F},
      {"corner below the minimum", -0.5F, -0.5F, 0, 0.25F, 0.25F},
      {"far below", -1.5F, 0.0F, 0, 0.0F, 0.0F},
      {"beyond the upper border", 4.0F, 0.0F, 0, 0.0F, 0.0F},
      {"huge position", 1e30F, 0.0F, 0, 0.0F, 0.0F},
      {"not a number", kNaN, 1.0F, 0, 0.0F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so an output the function fails to write shows up as a
    // mismatch.
    float sum = -7.0F;
    float weight = -7.0F;
    EXPECT_EQ(Ipol2ldw(data.data(), kDim1, kDim2, kDummy, kDDummy, c.f1, c.f2, &sum, &weight),
              c.count);
    EXPECT_FLOAT_EQ(sum, c.sum);
    EXPECT_FLOAT_EQ(weight, c.weight);
  }
  float sum = 1.0F;
  float weight = 1.0F;
  // Null data must still overwrite both outputs, which is why they start at 1 and are expected to
  // be 0.
  EXPECT_EQ(Ipol2ldw(nullptr, kDim1, kDim2, kDummy, kDDummy, 1.0F, 1.0F, &sum, &weight), 0);
  EXPECT_EQ(sum, 0.0F);
  EXPECT_EQ(weight, 0.0F);
  // With a lower minimum the corner pixel alone is a valid result.
  Ipolmin(0.2F);
  // The weight of 0.25 now reaches the minimum of 0.2, so the count becomes 1. The minimum stays
  // changed until TearDown.
  EXPECT_EQ(Ipol2ldw(data.data(), kDim1, kDim2, kDummy, kDDummy, -0.5F, -0.5F, &sum, &weight), 1);
}

// ---- Isum2ldw edge cases -------------------------------------------------------------------

// Results of an area sum: a valid one, count 0 with the partial sums, or count 0 because the
// rectangle misses the array (with variances: variance sum -1).
constexpr int kValid = 1;
// Partial sums are still returned with this result, so a caller has to look at the count before
// using them.
constexpr int kInvalid = 0;
constexpr int kOutside = -1;

// One rectangle with its settings and expected sums. The corners are (f1_1, f1_2) and (f3_1, f3_2)
// and may come in either order: reversing one coordinate flips the sign of sum and weight in
// normal mode, reversing both restores it.
struct SumCase {
  const char* name;
  int mode;
  // Least fraction of the rectangle's area that valid pixels must cover. With a dummy and one
  // valid pixel under an area of 2, the valid area 1 passes a minimum of 0.5 (1 >= 1) and fails
  // 0.6 (1 < 1.2).
  float minimum;
  bool dummy_at_11;  // pixel (1,1) holds the dummy
  float f1_1, f1_2, f3_1, f3_2;
  int result;
  float sum, weight;
};

// The sums can be checked by hand from the grid. For the fractional borders, row 0 gives 0.25 x
// (0.25 x 1 + 2 + 0.5 x 3) = 0.9375 and row 1 gives 0.5 x (0.25 x 11 + 12 + 0.5 x 13) = 10.625,
// together 11.5625, with weight 1.75 x 0.75 = 1.3125.
const SumCase kSumCases[] = {
    {"unit rectangle on pixel (1,1)", IPOL_NORMAL, 0.5F, false, 0.5F, 0.5F, 1.5F, 1.5F, kValid,
     12.0F, 1.0F},
    {"unit rectangle, both reversed", IPOL_NORMAL, 0.5F, false, 1.5F, 1.5F, 0.5F, 0.5F, kValid,
     12.0F, 1.0F},
    {"unit rectangle, coordinate 1 reversed", IPOL_NORMAL, 0.5F, false, 1.5F, 0.5F, 0.5F, 1.5F,
     kValid, -12.0F, -1.0F},
    {"unit rectangle, coordinate 2 reversed", IPOL_NORMAL, 0.5F, false, 0.5F, 1.5F, 1.5F, 0.5F,
     kValid, -12.0F, -1.0F},
    // Columns 0.25, 1, 0.5 over rows 0.25, 0.5.
    {"fractional borders", IPOL_NORMAL, 0.5F, false, 0.25F, 0.25F, 2.0F, 1.0F, kValid, 11.5625F,
     1.3125F},
    {"fractional borders, both reversed", IPOL_NORMAL, 0.5F, false, 2.0F, 1.0F, 0.25F, 0.25F,
     kValid, 11.5625F, 1.3125F},
    // Area 4, inside 0.5 x pixel (0,1) + pixel (0,2): 1.5 < 2.
    {"valid area below the minimum", IPOL_NORMAL, 0.5F, false, -1.5F, 1.0F, 0.5F, 3.0F, kInvalid,
     26.5F, 1.5F},
    {"same with minimum 0.25", IPOL_NORMAL, 0.25F, false, -1.5F, 1.0F, 0.5F, 3.0F, kValid, 26.5F,
     1.5F},
    {"ends at the lower border", IPOL_NORMAL, 0.0F, false, -2.5F, 0.5F, -0.5F, 1.5F, kOutside, 0.0F,
     0.0F},
    {"ends one pixel inside", IPOL_NORMAL, 0.3F, false, -2.5F, 0.5F, 0.5F, 1.5F, kValid, 11.0F,
     1.0F},
    {"begins at the upper border", IPOL_NORMAL, 0.0F, false, 3.5F, 0.5F, 5.0F, 1.5F, kOutside, 0.0F,
     0.0F},
    {"ends exactly at the upper border", IPOL_NORMAL, 0.5F, false, 2.0F, 0.5F, 3.5F, 1.5F, kValid,
     20.5F, 1.5F},
    {"reaches beyond the upper borders", IPOL_NORMAL, 0.5F, false, 2.5F, 1.5F, 4.5F, 2.5F, kValid,
     24.0F, 1.0F},
    {"quarter pixel, normal mode", IPOL_NORMAL, 0.5F, false, 0.75F, 0.75F, 1.25F, 1.25F, kValid,
     3.0F, 0.25F},
    // Widened to the unit rectangle about (1,1), then scaled by 0.25.
    {"quarter pixel, anti-aliased", IPOL_ANTIALIASED, 0.5F, false, 0.75F, 0.75F, 1.25F, 1.25F,
     kValid, 3.0F, 0.25F},
    {"quarter pixel, anti-aliased, both reversed", IPOL_ANTIALIASED, 0.5F, false, 1.25F, 1.25F,
     0.75F, 0.75F, kValid, 3.0F, 0.25F},
    {"quarter pixel, anti-aliased, coordinate 1 reversed", IPOL_ANTIALIASED, 0.5F, false, 1.25F,
     0.75F, 0.75F, 1.25F, kValid, 3.0F, 0.25F},
    // Off-centre: widened to 0.75 ... 1.75 in both, four pixels, then scaled by 0.25.
    {"quarter pixel off-centre, anti-aliased", IPOL_ANTIALIASED, 0.5F, false, 1.0F, 1.0F, 1.5F,
     1.5F, kValid, 0.25F * (0.5625F * 12 + 0.1875F * 13 + 0.1875F * 22 + 0.0625F * 23), 0.25F},
    // Width 1.75 stays; width 0.75 becomes rows 0.125 ... 1.125; scaled by 0.75.
    {"one coordinate widened", IPOL_ANTIALIASED, 0.5F, false, 0.25F, 0.25F, 2.0F, 1.0F, kValid,
     11.015625F, 1.3125F},
    {"unit rectangle, anti-aliased mode", IPOL_ANTIALIASED, 0.5F, false, 0.5F, 0.5F, 1.5F, 1.5F,
     kValid, 12.0F, 1.0F},
    {"zero width on a pixel border", IPOL_NORMAL, 0.0F, false, 0.5F, 0.5F, 0.5F, 1.5F, kInvalid,
     0.0F, 0.0F},
    {"zero width inside a pixel", IPOL_NORMAL, 0.0F, false, 0.7F, 0.5F, 0.7F, 1.5F, kInvalid, 0.0F,
     0.0F},
    {"border not a number", IPOL_NORMAL, 0.0F, false, kNaN, 0.5F, 1.5F, 1.5F, kOutside, 0.0F, 0.0F},
    // Row 1 whole; its area is infinite, so no valid area reaches the minimum.
    {"infinite rectangle", IPOL_NORMAL, 0.5F, false, -kInf, 0.5F, kInf, 1.5F, kInvalid, 50.0F,
     4.0F},
    {"unit rectangle on the dummy", IPOL_NORMAL, 0.5F, true, 0.5F, 0.5F, 1.5F, 1.5F, kInvalid, 0.0F,
     0.0F},
    {"only the dummy covered", IPOL_NORMAL, 0.0F, true, 0.75F, 0.75F, 1.25F, 1.25F, kInvalid, 0.0F,
     0.0F},
    {"dummy and a valid pixel", IPOL_NORMAL, 0.5F, true, 0.5F, 0.5F, 2.5F, 1.5F, kValid, 13.0F,
     1.0F},
    {"dummy and a valid pixel, minimum 0.6", IPOL_NORMAL, 0.6F, true, 0.5F, 0.5F, 2.5F, 1.5F,
     kInvalid, 13.0F, 1.0F},
};

TEST_F(Ipol, Isum2ldwEdgeCases) {
  for (const SumCase& c : kSumCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the next line may overwrite a pixel.
    std::vector<float> data = Grid();
    if (c.dummy_at_11) At(data, 1, 1) = kDummy;
    // Both settings are assigned in every row, since they would otherwise carry over from the row
    // before.
    Ipolmode(c.mode);
    Ipolmin(c.minimum);
    float sum = -7.0F;
    float weight = -7.0F;
    const int count = Isum2ldw(data.data(), kDim1, kDim2, kDummy, kDDummy, c.f1_1, c.f1_2, c.f3_1,
                               c.f3_2, &sum, &weight);
    // Compares validity rather than the exact count, which the table does not record. kInvalid and
    // kOutside look the same here; the variance sum at the end of the loop tells them apart.
    EXPECT_EQ(count > 0, c.result == kValid) << count;
    EXPECT_FLOAT_EQ(sum, c.sum);
    EXPECT_FLOAT_EQ(weight, c.weight);
    // The equal-variance area sum gives the same sums (the unit rectangles hit pixel centres, so
    // sampling and integrating agree) and, without variance array, a variance sum of 0.
    float esum = -7.0F;
    float eweight = -7.0F;
    float varsum = -7.0F;
    float varweight = -7.0F;
    const int ecount = Isum2ldwEe(data.data(), nullptr, kDim1, kDim2, kDummy, kDDummy, c.f1_1,
                                  c.f1_2, c.f3_1, c.f3_2, &esum, &eweight, &varsum, &varweight);
    EXPECT_EQ(ecount > 0, c.result == kValid);
    EXPECT_FLOAT_EQ(esum, c.sum);
    EXPECT_FLOAT_EQ(eweight, c.weight);
    // The variance weight is unsigned, so a reversed rectangle with weight -1 reports 1 here.
    EXPECT_FLOAT_EQ(varweight, std::fabs(c.weight));
    // A rectangle that misses the array reports VarDummy, while one that overlaps it without
    // reaching a valid result reports 0.
    EXPECT_EQ(varsum, c.result == kOutside ? VarDummy : 0.0F);
  }
}

// A unit rectangle is sampled bilinearly, where a fraction below IPOLEPS counts as 0; the
// variance sums integrate it instead.
TEST_F(Ipol, UnitRectangleIsSampled) {
  const std::vector<float> data = Grid();
  // Moves the rectangle's centre 2^-15, about 3.1e-5, past pixel (1,1), which is less than
  // IPOLEPS. The shift is a power of two, so the borders are exact in float and the width stays
  // exactly 1.
  const float shift = 0.5F + std::ldexp(1.0F, -15);
  float sum = 0.0F;
  float weight = 0.0F;
  EXPECT_EQ(Isum2ldw(data.data(), kDim1, kDim2, kDummy, kDDummy, shift, 0.5F, shift + 1.0F, 1.5F,
                     &sum, &weight),
            1);
  // Sampling drops the tiny fraction and returns pixel (1,1) alone.
  EXPECT_EQ(sum, 12.0F);
  EXPECT_EQ(weight, 1.0F);
  float varsum = 0.0F;
  float varweight = 0.0F;
  EXPECT_GT(Isum2ldwEe(data.data(), nullptr, kDim1, kDim2, kDummy, kDDummy, shift, 0.5F,
                       shift + 1.0F, 1.5F, &sum, &weight, &varsum, &varweight),
            0);
  // Integration keeps the sliver of pixel (2,1): 12 x (1 - 2^-15) + 13 x 2^-15 = 12 + 2^-15, which
  // float holds exactly.
  EXPECT_EQ(sum, 12.0F + std::ldexp(1.0F, -15));
  EXPECT_EQ(weight, 1.0F);
}

TEST_F(Ipol, NullDataAndEmptyArray) {
  const std::vector<float> data = Grid();
  float sum = 1.0F;
  float weight = 1.0F;
  EXPECT_EQ(Isum2ldw(nullptr, kDim1, kDim2, kDummy, kDDummy, 0.0F, 0.0F, 2.0F, 2.0F, &sum, &weight),
            0);
  EXPECT_EQ(sum, 0.0F);
  EXPECT_EQ(weight, 0.0F);
  float varsum = 1.0F;
  float varweight = 1.0F;
  EXPECT_EQ(Isum2ldwE(nullptr, nullptr, kDim1, kDim2, kDummy, kDDummy, 0.0F, 0.0F, 2.0F, 2.0F, &sum,
                      &weight, &varsum, &varweight),
            0);
  // Null data is reported like a rectangle outside the array: zero sums, with VarDummy for the
  // variance.
  EXPECT_EQ(varsum, VarDummy);
  EXPECT_EQ(varweight, 0.0F);
  EXPECT_EQ(Isum2ldw(data.data(), 0, kDim2, kDummy, kDDummy, 0.0F, 0.0F, 2.0F, 2.0F, &sum, &weight),
            0);
  // With a dimension of -3 the upper border would be -3.5, below the lower border of -0.5. A
  // rectangle from -5 to 2 spans both, so comparing it with the borders alone would not reject it;
  // a nonpositive dimension has to give 0 anyway.
  EXPECT_EQ(
      Isum2ldw(data.data(), -3, kDim2, kDummy, kDDummy, -5.0F, 0.0F, 2.0F, 2.0F, &sum, &weight), 0);
}

// ---- variances -------------------------------------------------------------------------------

struct VarCase {
  const char* name;
  // Equal weighting sums all covered valid pixels and makes the variance sum unknown (-1) if one
  // of them has a negative variance. The weighted form leaves such pixels out instead, and lets
  // pixels of variance 0 replace all others.
  int weighting;
  int mode;
  std::vector<float> var;  // empty: no variance array; else per pixel, row by row
  float f1_1, f1_2, f3_1, f3_2;
  bool valid;
  // With inverse variances the weight need not equal the covered area. For 12 with variance 1 and
  // 13 with variance 4, the weighted sum is 12 + 3.25 = 15.25 and the weights are 1 + 0.25 = 1.25;
  // dividing both by the mean inverse variance 0.5 gives 30.5 and 2.5, whose ratio is the mean
  // 12.2.
  float sum, weight, varsum;
};

std::vector<float> Uniform(float v) { return std::vector<float>(kDim1 * kDim2, v); }

// Takes element indices, not coordinates, and does not range-check them; a later entry for the
// same index wins.
std::vector<float> WithPixels(float v, std::initializer_list<std::pair<int, float>> pixels) {
  std::vector<float> var = Uniform(v);
  for (const auto& [i, value] : pixels) var[i] = value;
  return var;
}

// Pixel (1,1) is index 5, (2,1) index 6, (0,1) index 4.
const VarCase kVarCases[] = {
    {"equal, uniform variance 2", IPOL_EQUAL, IPOL_NORMAL, Uniform(2.0F), 0.25F, 0.25F, 2.0F, 1.0F,
     true, 11.5625F, 1.3125F, 2.625F},
    {"equal, one unknown variance", IPOL_EQUAL, IPOL_NORMAL, WithPixels(2.0F, {{5, -1.0F}}), 0.25F,
     0.25F, 2.0F, 1.0F, true, 11.5625F, 1.3125F, -1.0F},
    {"equal, unknown variance outside the rectangle", IPOL_EQUAL, IPOL_NORMAL,
     WithPixels(2.0F, {{11, -1.0F}}), 0.25F, 0.25F, 2.0F, 1.0F, true, 11.5625F, 1.3125F, 2.625F},
    {"equal, unit rectangle reversed", IPOL_EQUAL, IPOL_NORMAL, Uniform(3.0F), 1.5F, 0.5F, 0.5F,
     1.5F, true, -12.0F, -1.0F, 3.0F},
    {"equal, outside", IPOL_EQUAL, IPOL_NORMAL, Uniform(2.0F), -2.5F, 0.5F, -0.5F, 1.5F, false,
     0.0F, 0.0F, -1.0F},
    // Scaled by |q| = 0.25 whatever the orientation: the variance stays known.
    {"equal, anti-aliased, coordinate 1 reversed", IPOL_EQUAL, IPOL_ANTIALIASED, Uniform(2.0F),
     1.25F, 0.75F, 0.75F, 1.25F, true, 3.0F, 0.25F, 0.5F},
    {"equal, anti-aliased, both reversed", IPOL_EQUAL, IPOL_ANTIALIASED, Uniform(2.0F), 1.25F,
     1.25F, 0.75F, 0.75F, true, 3.0F, 0.25F, 0.5F},
    // Exact pixels (1,1) with coverage 1 and (2,1) with 0.5; the positive-variance pixel (0,1),
    // met first, is discarded.
    {"weighted, exact pixels only", IPOL_WEIGHTED, IPOL_NORMAL,
     WithPixels(4.0F, {{5, 0.0F}, {6, 0.0F}}), 0.0F, 0.5F, 2.0F, 1.5F, true, 18.5F, 1.5F, 0.0F},
    // Pixels (1,1) (variance 1) and (2,1) (variance 4), each covered once; six visits, mean
    // inverse variance 3 / 6.
    {"weighted, inverse variances", IPOL_WEIGHTED, IPOL_NORMAL, WithPixels(1.0F, {{6, 4.0F}}), 0.5F,
     0.5F, 2.5F, 1.5F, true, 30.5F, 2.5F, 4.0F},
    {"weighted, unknown variance left out", IPOL_WEIGHTED, IPOL_NORMAL,
     WithPixels(1.0F, {{5, -1.0F}}), 0.5F, 0.5F, 2.5F, 1.5F, true, 13.0F, 1.0F, 1.0F},
    {"weighted, only unknown variances", IPOL_WEIGHTED, IPOL_NORMAL, Uniform(-1.0F), 0.5F, 0.5F,
     2.5F, 1.5F, false, 0.0F, 0.0F, 0.0F},
    {"weighted, only infinite variances", IPOL_WEIGHTED, IPOL_NORMAL, Uniform(kInf), 0.5F, 0.5F,
     2.5F, 1.5F, false, 0.0F, 0.0F, 0.0F},
    {"weighted, no variance array",
     IPOL_WEIGHTED,
     IPOL_NORMAL,
     {},
     0.25F,
     0.25F,
     2.0F,
     1.0F,
     true,
     11.5625F,
     1.3125F,
     0.0F},
    {"weighted, reversed", IPOL_WEIGHTED, IPOL_NORMAL, WithPixels(1.0F, {{5, -1.0F}}), 2.5F, 0.5F,
     0.5F, 1.5F, true, -13.0F, -1.0F, 1.0F},
};

TEST_F(Ipol, VarianceSums) {
  const std::vector<float> data = Grid();
  for (const VarCase& c : kVarCases) {
    SCOPED_TRACE(c.name);
    Ipolweight(c.weighting);
    Ipolmode(c.mode);
    float sum = -7.0F;
    float weight = -7.0F;
    float varsum = -7.0F;
    float varweight = -7.0F;
    const int count =
        Isum2ldwE(data.data(), c.var.empty() ? nullptr : c.var.data(), kDim1, kDim2, kDummy,
                  kDDummy, c.f1_1, c.f1_2, c.f3_1, c.f3_2, &sum, &weight, &varsum, &varweight);
    EXPECT_EQ(count > 0, c.valid) << count;
    EXPECT_FLOAT_EQ(sum, c.sum);
    EXPECT_FLOAT_EQ(weight, c.weight);
    EXPECT_FLOAT_EQ(varsum, c.varsum);
    // Holds for both weightings: the orientation appears in sum and weight, never in the variance
    // outputs.
    EXPECT_FLOAT_EQ(varweight, std::fabs(c.weight));
  }
}

TEST_F(Ipol, AllCoveredPixelsDummy) {
  std::vector<float> data = Grid();
  At(data, 1, 1) = kDummy;
  // Off by 0.05, within the tolerance of 0.1, so this pixel is a dummy as well although it differs
  // from kDummy.
  At(data, 2, 1) = kDummy + 0.05F;
  const std::vector<float> var = Uniform(2.0F);
  for (const int weighting : {IPOL_EQUAL, IPOL_WEIGHTED}) {
    SCOPED_TRACE(weighting);
    Ipolweight(weighting);
    float sum = -7.0F;
    float weight = -7.0F;
    float varsum = -7.0F;
    float varweight = -7.0F;
    EXPECT_EQ(Isum2ldwE(data.data(), var.data(), kDim1, kDim2, kDummy, kDDummy, 0.5F, 0.5F, 2.5F,
                        1.5F, &sum, &weight, &varsum, &varweight),
              0);
    EXPECT_EQ(sum, 0.0F);
    EXPECT_EQ(weight, 0.0F);
    // The rectangle lies inside the array, so the variance sum is 0 and not VarDummy, even though
    // no valid pixel was found.
    EXPECT_EQ(varsum, 0.0F);
    EXPECT_EQ(varweight, 0.0F);
  }
}

// ---- against an independent integral ---------------------------------------------------------

// The exact overlap of [lo, hi] with pixel k (from k - 0.5 to k + 0.5).
double Overlap(double lo, double hi, std::int32_t k) {
  // Expects lo <= hi. Disjoint intervals give a negative difference, which the max turns into 0.
  // For [0.25, 2] and pixel 0 the result is 0.5 - 0.25 = 0.25.
  return std::max(0.0, std::min(hi, k + 0.5) - std::max(lo, k - 0.5));
}

struct Integral {
  double sum = 0, weight = 0;         // signed
  double varsum = 0;                  // coverage-weighted, scaled like the sums
  bool var_unknown = false;           // a covered valid pixel has a negative variance
  double exact_sum = 0, exact_w = 0;  // over covered valid pixels of variance 0 (signed)
  double inv_sum = 0, inv_w = 0;      // over covered valid pixels of variance > 0
  double threshold = 0;               // |area| * minimum
  bool sampled = false;               // the unit-rectangle sampling applies
  // Unsigned covered area of the valid pixels, before the orientation or anti-aliasing factor. The
  // comparisons scale their tolerances with it.
  double area_inside = 0;
  bool outside = false;  // the rectangle misses the array (variance sum -1)
};

// Reference result computed by visiting every pixel of the array in double precision, with no
// shortcut for the covered range. It records what each of the three sum functions needs, so one
// walk serves equal, exact-pixel and inverse-variance checks. The caller says whether dummies
// apply, so the reference does not depend on the library's own predicate.
Integral Integrate(const std::vector<float>& data, const std::vector<float>& var, std::int32_t dim1,
                   std::int32_t dim2, bool dummies, float dummy, float ddummy, float f1_1,
                   float f1_2, float f3_1, float f3_2, int mode, float minimum, bool sampling) {
  Integral r;
  const double d1 = static_cast<double>(f3_1) - f1_1;
  const double d2 = static_cast<double>(f3_2) - f1_2;
  // Rounded to float before the threshold is formed, while the differences above are taken in
  // double from the float borders.
  const float area = static_cast<float>(d1 * d2);
  r.threshold = std::fabs(area) * minimum;
  double lo1 = std::min<double>(f1_1, f3_1), hi1 = std::max<double>(f1_1, f3_1);
  double lo2 = std::min<double>(f1_2, f3_2), hi2 = std::max<double>(f1_2, f3_2);
  // Negative when exactly one coordinate is reversed; two reversals cancel.
  double factor = (d1 < 0) != (d2 < 0) ? -1.0 : 1.0;
  // Needs widths of exactly 1. A border computed as f + 1.0F can round, in which case the
  // rectangle is integrated like any other.
  r.sampled = sampling && d1 == 1.0 && d2 == 1.0;
  if (!r.sampled && mode == IPOL_ANTIALIASED) {
    auto widen = [](double& lo, double& hi) {
      if (hi - lo <= 1.0) {
        // Widens about the centre, so 0.75 ... 1.25 becomes 0.5 ... 1.5. A width of exactly 1 is
        // left as it is, up to rounding.
        const double c = (lo + hi) / 2;
        lo = c - 0.5;
        hi = c + 0.5;
      }
    };
    widen(lo1, hi1);
    widen(lo2, hi2);
    // Scales the widened integral back to the area asked for: widths 1.75 and 0.75 become 1.75 and
    // 1, so the factor is 1.3125 / 1.75 = 0.75. The absolute value replaces the sign set above, so
    // anti-aliased sums carry no orientation. After widening both widths are about 1 or more, so
    // the divisor is not zero.
    factor = std::fabs(area) / ((hi1 - lo1) * (hi2 - lo2));
  }
  // Uses the borders after widening, since a narrow rectangle just outside can reach into the
  // array once widened. Merely touching a border counts as a miss.
  r.outside = hi1 <= -0.5 || hi2 <= -0.5 || lo1 >= dim1 - 0.5 || lo2 >= dim2 - 0.5;
  for (std::int32_t k2 = 0; k2 < dim2; ++k2) {
    for (std::int32_t k1 = 0; k1 < dim1; ++k1) {
      const double cover = Overlap(lo1, hi1, k1) * Overlap(lo2, hi2, k2);
      const float v = data[k1 + k2 * dim1];
      // Skipped before the variance is read, so a negative variance under a dummy pixel does not
      // make the result unknown.
      if (cover <= 0 || (dummies && std::fabs(v - dummy) <= ddummy)) continue;
      const double c = cover * factor;
      r.area_inside += cover;
      r.sum += c * v;
      r.weight += c;
      const float s = var[k1 + k2 * dim1];
      if (s < 0) r.var_unknown = true;
      // Takes the magnitude of the factor: a variance sum stays nonnegative for a reversed
      // rectangle.
      if (s >= 0) r.varsum += cover * std::fabs(factor) * s;
      if (s == 0) {
        r.exact_sum += c * v;
        r.exact_w += c;
      } else if (s > 0) {
        // Left without the factor, because the caller uses only the ratio of these two sums and
        // checks the orientation separately.
        r.inv_sum += cover / s * v;
        r.inv_w += cover / s;
      }
    }
  }
  return r;
}

TEST_F(Ipol, AreaSumsMatchIndependentIntegral) {
  // The fixed seed makes runs repeatable with a given standard library. Every draw below advances
  // the same generator, so adding, removing or reordering one changes all later rectangles and
  // images.
  std::mt19937 rng(20120131);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  auto pick = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
  const float minima[] = {0.5F, 0.25F, 0.0F};
  int checked_counts = 0;
  int sampled = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    const std::int32_t dim1 = 1 + static_cast<std::int32_t>(rng() % 7);
    const std::int32_t dim2 = 1 + static_cast<std::int32_t>(rng() % 6);
    const bool with_dummies = rng() % 4 != 0;
    // A dummy of 0 means none are defined; the values planted near -1 are then ordinary pixels.
    const float dummy = with_dummies ? -1.0F : 0.0F;
    const float ddummy = 0.1F;
    std::vector<float> data(dim1 * dim2);
    std::vector<float> var(dim1 * dim2);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Planted dummies stay within 0.09 of -1, clear of the 0.1 limit, so rounding cannot make
      // the two sides classify them differently.
      data[i] = rng() % 5 == 0 ? -1.0F + pick(-0.09F, 0.09F) : pick(-50.0F, 50.0F);
      const unsigned kind = rng() % 20;
      // About one pixel in twenty has an unknown variance and one in twenty is exact, so the
      // variance branches at the end of the loop get their turn.
      var[i] = kind == 0 ? -1.0F : kind == 1 ? 0.0F : pick(0.5F, 4.0F);
    }
    // Half of the rectangles on a 1/64 grid, so that borders fall on pixel borders and on the
    // array's borders; some of unit width to reach the sampling.
    const bool grid = rng() % 2 == 0;
    auto border = [&](std::int32_t dim) {
      // Starts up to 3 pixels before the array and 2 beyond it, so some rectangles miss the array
      // or hang over an edge.
      const float f = pick(-3.0F, static_cast<float>(dim) + 2.0F);
      return grid ? std::round(f * 64.0F) / 64.0F : f;
    };
    auto width = [&]() {
      const unsigned kind = rng() % 6;
      if (kind == 0) return 1.0F;
      if (kind == 1) return -1.0F;
      float w = pick(-4.0F, 4.0F);
      if (grid) w = std::round(w * 64.0F) / 64.0F;
      // Replaces very narrow widths, including those the grid rounds to 0; the zero-width cases
      // are in the table above.
      return std::fabs(w) < 0.05F ? 0.5F : w;
    };
    const float f1_1 = border(dim1);
    const float f1_2 = border(dim2);
    const float f3_1 = f1_1 + width();
    const float f3_2 = f1_2 + width();
    const int mode = rng() % 3 == 0 ? IPOL_ANTIALIASED : IPOL_NORMAL;
    const float minimum = minima[rng() % 3];
    Ipolmode(mode);
    Ipolmin(minimum);
    SCOPED_TRACE(::testing::Message() << "iter " << iter << " dim " << dim1 << "x" << dim2
                                      << " rect (" << f1_1 << "," << f1_2 << ")-(" << f3_1 << ","
                                      << f3_2 << ") mode " << mode << " min " << minimum);

    // Float sums of at most some 100 visits of values up to 50.
    auto check = [&](const char* what, int count, float sum, float weight, const Integral& r) {
      SCOPED_TRACE(what);
      // Rounding error grows with the covered area. An area of 9 allows 1e-4 on the weight and,
      // with values up to 50, fifty times that on the sum.
      double tol_w = 1e-5 * (1.0 + r.area_inside);
      double tol_s = 50.0 * tol_w;
      if (r.sampled) {  // fractions below IPOLEPS count as 0
        tol_w += 2.0 * IPOLEPS;
        tol_s += 100.0 * IPOLEPS;
      }
      EXPECT_NEAR(weight, r.weight, tol_w);
      EXPECT_NEAR(sum, r.sum, tol_s);
      const double aw = std::fabs(r.weight);
      // The first condition matters when the minimum is 0: the threshold is then 0 too, and an
      // empty result would pass the second.
      const bool expect_valid = aw > 0.0 && aw >= r.threshold;
      // Close to the threshold, float rounding may tip the decision either way, so it is left
      // unchecked there. Exact ties are covered by the edge-case table, whose values are exact.
      if (std::fabs(aw - r.threshold) > 10 * tol_w) {
        EXPECT_EQ(count > 0, expect_valid) << count;
        ++checked_counts;
      }
    };

    float sum = 0.0F;
    float weight = 0.0F;
    const Integral r = Integrate(data, var, dim1, dim2, with_dummies, dummy, ddummy, f1_1, f1_2,
                                 f3_1, f3_2, mode, minimum, true);
    sampled += r.sampled ? 1 : 0;
    const int cs =
        Isum2ldw(data.data(), dim1, dim2, dummy, ddummy, f1_1, f1_2, f3_1, f3_2, &sum, &weight);
    check("Isum2ldw", cs, sum, weight, r);

    // Integrated again without sampling, because the variance sums treat a unit rectangle like any
    // other.
    const Integral e = Integrate(data, var, dim1, dim2, with_dummies, dummy, ddummy, f1_1, f1_2,
                                 f3_1, f3_2, mode, minimum, false);
    float varsum = 0.0F;
    float varweight = 0.0F;
    const int ce = Isum2ldwEe(data.data(), var.data(), dim1, dim2, dummy, ddummy, f1_1, f1_2, f3_1,
                              f3_2, &sum, &weight, &varsum, &varweight);
    check("Isum2ldwEe", ce, sum, weight, e);
    EXPECT_EQ(varweight, std::fabs(weight));
    if (e.var_unknown || e.outside) {
      EXPECT_EQ(varsum, VarDummy);
    } else {
      // Four times the weight tolerance, as the variances go up to 4.
      EXPECT_NEAR(varsum, e.varsum, 4.0 * 1e-5 * (1.0 + e.area_inside));
    }

    const int cw = Isum2ldwEw(data.data(), var.data(), dim1, dim2, dummy, ddummy, f1_1, f1_2, f3_1,
                              f3_2, &sum, &weight, &varsum, &varweight);
    EXPECT_EQ(varweight, std::fabs(weight));
    if (e.outside) {
      EXPECT_EQ(varsum, VarDummy);
    } else {
      EXPECT_GE(varsum, 0.0F);
    }
    if (e.exact_w != 0.0) {
      // Exact pixels alone make the result.
      Integral exact = e;
      // The threshold copied from e is still that of the whole rectangle, so the exact pixels
      // alone have to cover the minimum fraction for the result to be valid.
      exact.sum = e.exact_sum;
      exact.weight = e.exact_w;
      exact.area_inside = std::fabs(e.exact_w);
      check("Isum2ldwEw exact", cw, sum, weight, exact);
      EXPECT_EQ(varsum, 0.0F);
    } else if (e.inv_w > 0.05) {
      // The inverse-variance weighted mean, with the orientation in the sign of the weight. (A
      // smaller valid area is the small difference of float coverages, whose rounding the mean
      // magnifies.)
      EXPECT_NEAR(sum / weight, e.inv_sum / e.inv_w, 1e-3);
      // Dividing sum by weight cancels the sign, so the orientation needs its own check.
      EXPECT_GT(weight * (e.weight >= 0 ? 1.0F : -1.0F), 0.0F);
    } else if (e.inv_w == 0.0) {
      // Every valid covered pixel, if there is one, has an unknown variance here, which leaves
      // nothing to average.
      EXPECT_EQ(cw, 0);
      EXPECT_EQ(weight, 0.0F);
    }
  }
  // The loop reached both the sampling and the validity decisions often enough to mean
  // something.
  EXPECT_GT(sampled, 60);
  // The check runs at least twice per iteration, 8000 times in all, so this allows for decisions
  // skipped near the threshold but fails if most of them were skipped.
  EXPECT_GT(checked_counts, 6000);
}

TEST_F(Ipol, RowOfAreaSumsEqualsSingleCallsBitForBit) {
  // Rows as a per-pixel loop walks them: borders advanced by float addition, steps of either
  // sign and of unit or fractional size, rows inside, across and outside the array, with and
  // without dummies, in both modes.
  constexpr std::int32_t d1 = 23;
  constexpr std::int32_t d2 = 17;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-5.0F, 50.0F);
  std::vector<float> img(static_cast<std::size_t>(d1) * d2);
  for (float& v : img) v = value(rng);
  // Every seventh element is a dummy. As 7 does not divide the row length of 23, they fall in
  // different columns from row to row. In the pass with dummy 0 they are ordinary values of -1.
  for (std::size_t i = 0; i < img.size(); i += 7) img[i] = -1.0F;
  // The last step is the float next above 1. From -0.5 it gives a width just over 1, but from 4.5
  // the addition rounds to 5.5, a unit width, so rectangles within one row can switch between
  // sampling and integration.
  const float steps[] = {1.0F, -1.0F, 0.37F, -2.5F, 1.0000001F};
  std::uniform_real_distribution<float> pos(-4.0F, 26.0F);
  int compared = 0;
  for (int mode : {IPOL_NORMAL, IPOL_ANTIALIASED}) {
    Ipolmode(mode);
    for (float dummy : {-1.0F, 0.0F}) {
      for (float df1 : steps) {
        for (float df2 : steps) {
          for (int trial = 0; trial < 20; ++trial) {
            // Borders on pixel borders and a float rounding either side of them (where a
            // unit sample falls just below or above a pixel centre), then random ones.
            const float near[3] = {-0.5F, 4.5F - 3e-7F, 6.5F + 5e-7F};
            const float f1_1 = trial < 3 ? near[trial] : pos(rng);
            // Pairs each near-border start with the next one in the list, so the two coordinates
            // differ. The factor 0.6 fits the random range to the shorter second dimension.
            const float f1_2 = trial < 3 ? near[(trial + 1) % 3] : pos(rng) * 0.6F;
            const float f3_2 = f1_2 + df2;
            // Long enough to run off the array: unit steps from -0.5 reach 30.5, past the upper
            // border at 22.5.
            constexpr std::int32_t n = 31;
            int count[n];
            float sum[n];
            float weight[n];
            Isum2ldwRow(img.data(), d1, d2, dummy, 0.1F, f1_1, df1, f1_2, f3_2, n, count, sum,
                        weight);
            float f = f1_1;
            // The border must be advanced by repeated float addition, as here. Computing f1_1 + j
            // * df1 rounds differently and would give other bits.
            for (int j = 0; j < n; ++j, f += df1) {
              float s = 0.0F;
              float w = 0.0F;
              const int c =
                  Isum2ldw(img.data(), d1, d2, dummy, 0.1F, f, f1_2, f + df1, f3_2, &s, &w);
              ASSERT_EQ(count[j], c) << mode << " " << df1 << " " << df2 << " " << j;
              // Comparing bytes also tells -0.0 from 0.0, which == would accept as equal.
              ASSERT_EQ(std::memcmp(&sum[j], &s, sizeof s), 0) << sum[j] << " " << s;
              ASSERT_EQ(std::memcmp(&weight[j], &w, sizeof w), 0) << weight[j] << " " << w;
              ++compared;
            }
          }
        }
      }
    }
  }
  // 62000 comparisons; fails if a change to the loops above drops some of the combinations.
  EXPECT_EQ(compared, 2 * 2 * 5 * 5 * 20 * 31);
}

}  // namespace
