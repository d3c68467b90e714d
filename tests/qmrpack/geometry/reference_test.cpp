/*
 * Checks the conversions between array indices and world coordinates, where a pixel lies at the
 * world position (index + offset) * pixel size. Each of the seven reference systems has a call
 * that fills an offset and a pixel size, and the remaining conversions work on such pairs. Results
 * that are exact in binary are compared with EXPECT_EQ, ones that carry decimal fractions with a
 * tolerance.
 */
#include "qmrpack/geometry/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The constants describe one pixel: index i covers i - 0.5 .. i + 0.5, array i .. i + 1.
static_assert(INDEXSTART == 0.0f && LOWERBORDER == -0.5f && DAI == 0.5f && ARRAYSTART == 0.5f);
// Puts the lower border of the pixel with index 0 at array coordinate 0.
static_assert(ARRAYSTART + LOWERBORDER == 0.0f);

TEST(Reference, ArrayPixelZeroSpansWorldZeroToOne) {
  float off = 0.0f;
  float ps = 0.0f;
  ARRAYREF(off, ps);
  EXPECT_EQ(WORLD(LOWERBORDER, off, ps), 0.0f);
  EXPECT_EQ(WORLD(INDEXSTART, off, ps), 0.5f);
  EXPECT_EQ(WORLD(INDEXSTART - LOWERBORDER, off, ps), 1.0f);
  // The way back divides first and then subtracts the offset: 1 / 1 - 0.5 = 0.5.
  EXPECT_EQ(INDEX(1.0f, off, ps), 0.5f);
}

TEST(Reference, OffsetAndPixelSizePerSystem) {
  // Offset 10, center 4, pixel size 0.5 m, distance 2 m, wavelength 1e-10 m.
  const float O = 10.0f;
  const float C = 4.0f;
  const float P = 0.5f;
  const float S = 2.0f;
  const float W = 1e-10f;
  struct Case {
    const char* name;
    float off;
    float ps;
  };
  float off[7] = {};
  float ps[7] = {};
  ARRAYREF(off[0], ps[0]);
  IMAGEREF(off[1], ps[1], O);
  CENTERREF(off[2], ps[2], O, C);
  REALREF(off[3], ps[3], O, P);
  NORMALREF(off[4], ps[4], O, P, C);
  TANGENSREF(off[5], ps[5], O, P, C, S);
  VORNREF(off[6], ps[6], O, P, C, S, W);
  // Center, Normal, Tangens and Vorn share the offset 10 + 0.5 - 4 = 6.5. Tangens divides the
  // pixel size by the distance, 0.5 / 2 = 0.25, and Vorn also by the wavelength in nanometres,
  // 0.25 / 0.1 = 2.5.
  const Case expected[7] = {{"Array", 0.5f, 1.0f}, {"Image", 10.5f, 1.0f}, {"Center", 6.5f, 1.0f},
                            {"Real", 10.5f, 0.5f}, {"Normal", 6.5f, 0.5f}, {"Tangens", 6.5f, 0.25f},
                            {"Vorn", 6.5f, 2.5f}};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(off[i], expected[i].off);
    EXPECT_FLOAT_EQ(ps[i], expected[i].ps);
  }
}

TEST(Reference, VornCountsPerNanometre) {
  float off = 0.0f;
  float ps = 0.0f;
  // 1e-4 / 1 / 1e-10 is 1e6 per metre, which is 1e-3 per nanometre.
  VORNREF(off, ps, 0.0f, 1e-4f, 0.0f, 1.0f, 1e-10f);
  EXPECT_FLOAT_EQ(ps, 1e-3f);
  EXPECT_FLOAT_EQ(WAVENUMBER(1e-10f), 10.0f);
}

TEST(Reference, CenterIsGivenInImageCoordinates) {
  // The world origin of the Center system lies at Image coordinate Center.
  float roff = 0.0f;
  float rps = 0.0f;
  float uoff = 0.0f;
  float ups = 0.0f;
  CENTERREF(roff, rps, 2.0f, 7.25f);
  IMAGEREF(uoff, ups, 2.0f);
  // The offsets are 2 + 0.5 - 7.25 = -4.75 and 2 + 0.5 = 2.5, so world 0 is index 4.75, and 4.75 +
  // 2.5 gives 7.25 in Image.
  EXPECT_EQ(REF2USER(0.0f, roff, rps, uoff, ups), 7.25f);
  EXPECT_EQ(USER2REF(7.25f, roff, rps, uoff, ups), 0.0f);
}

TEST(Reference, UserRoundTrip) {
  struct Case {
    float roff, rps, uoff, ups, rw;
  };
  const Case cases[] = {
      {-3.5f, 1.0f, 0.5f, 1.0f, 12.0f},           // Center <-> Image
      {-511.3f, 1.72e-4f, 10.5f, 1.0f, 0.0345f},  // Normal <-> Image
      {0.5f, 1.0f, -200.25f, 3.1e-3f, -77.7f},    // Array <-> Tangens
      {4.5f, -2.0e-4f, 0.5f, 1.0f, 1.0e-3f},      // reversed pixel size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rw));
    const float uw = REF2USER(c.rw, c.roff, c.rps, c.uoff, c.ups);
    // Float rounding grows with the size of the value, so the tolerance is relative for large
    // coordinates and absolute near zero.
    EXPECT_NEAR(USER2REF(uw, c.roff, c.rps, c.uoff, c.ups), c.rw, 1e-5f * (1.0f + std::abs(c.rw)));
  }
}

TEST(Reference, DistancesScaleByThePixelSizeRatio) {
  // The offsets cancel in a distance, which leaves the ratio of the pixel sizes: 3 / 0.5 * 2 = 12.
  // The sign is kept, so a negative distance over a negative pixel size comes out positive.
  EXPECT_EQ(DREF2DUSER(3.0f, 0.5f, 2.0f), 12.0f);
  EXPECT_EQ(DUSER2DREF(12.0f, 0.5f, 2.0f), 3.0f);
  EXPECT_EQ(DREF2DUSER(-3.0f, -0.5f, 2.0f), 12.0f);
}

TEST(Reference, RebinUpdatesAllFourValues) {
  struct Case {
    int bin;
    float o, b, p, c;
  };
  // Offset and center shrink by the factor while binning size and pixel size grow: with 4, 10
  // becomes 2.5 and 1e-4 becomes 4e-4. Factors of 0 or below act like 1.
  const Case cases[] = {
      {2, 5.0f, 2.0f, 2e-4f, 50.0f},    {4, 2.5f, 4.0f, 4e-4f, 25.0f},
      {1, 10.0f, 1.0f, 1e-4f, 100.0f},  {0, 10.0f, 1.0f, 1e-4f, 100.0f},
      {-3, 10.0f, 1.0f, 1e-4f, 100.0f},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.bin);
    float o = 10.0f;
    float b = 1.0f;
    float p = 1e-4f;
    float c = 100.0f;
    AREBIN(o, b, p, c, e.bin);
    EXPECT_EQ(o, e.o);
    EXPECT_EQ(b, e.b);
    EXPECT_FLOAT_EQ(p, e.p);
    EXPECT_EQ(c, e.c);
  }
}

TEST(Reference, RebinKeepsNormalAndRegionBordersInPlace) {
  // 12 pixels binned by 3 become 4: the outer borders stay at the same world coordinates.
  const float O = 6.0f;
  const float B = 1.0f;
  const float P = 2.0f;
  const float C = 9.0f;
  float o = O;
  float b = B;
  float p = P;
  float c = C;
  AREBIN(o, b, p, c, 3);
  float off = 0.0f;
  float ps = 0.0f;
  float boff = 0.0f;
  float bps = 0.0f;
  NORMALREF(off, ps, O, P, C);
  NORMALREF(boff, bps, o, p, c);
  // Both sides are -6: (-0.5 - 2.5) * 2 before the binning and (-0.5 - 0.5) * 6 after it. The
  // upper border is 18 in both cases.
  EXPECT_EQ(WORLD(LOWERBORDER, off, ps), WORLD(LOWERBORDER, boff, bps));
  EXPECT_EQ(WORLD(11.5f, off, ps), WORLD(3.5f, boff, bps));
  REALREF(off, ps, O, B);
  REALREF(boff, bps, o, b);
  EXPECT_EQ(WORLD(LOWERBORDER, off, ps), WORLD(LOWERBORDER, boff, bps));
  EXPECT_EQ(WORLD(11.5f, off, ps), WORLD(3.5f, boff, bps));
}

TEST(Reference, DisplayNames) {
  const char* names[] = {"<unknown>", "Array",  "Image",   "Center", "Region",
                         "Real",      "Normal", "Tangens", "Vorn",   "<unknown>"};
  // The named systems are 1 ... 8; 0, 9 and -1 lie just outside.
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(reftostr(i), names[i]) << i;
  EXPECT_STREQ(reftostr(-1), "<unknown>");
}

}  // namespace
