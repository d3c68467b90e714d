/*
 * Checks the geometry chain behind image operations: header values become an offset and pixel size
 * per block, these give the output range and its borders in the inputs, and finally the output
 * header is adapted to the new pixel size. Block 0 is the output, blocks 1 and 2 are inputs, and
 * world coordinates are (pixel index + offset) * pixel size. The fixture gives all three headers
 * the same geometry, and tests then change single values or pass offset and pixel size arrays
 * directly. Results are preset to 77 or 99 where a test must see whether a routine wrote them.
 */
#include "vornpack/image/VornRoutine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "vornpack/command/VornError.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Marks values that a routine must leave alone.
constexpr float kUntouched = 77.0f;

// Flag 1 means set and 0 unset; -1 is also treated as set, and in the update tests it marks a
// value fixed by an option. V is stored even with flag 0.
void set(IO_float& v, float x, int flag = 1) {
  v.V = x;
  v.I = flag;
}

// Coordinate 1: offset 10, center 4, bin size 2 (flag 0), pixel size 0.5.
// Coordinate 2: offset -2, center 3, bin size 3 (flag 0), pixel size 0.25.
// Sample distance 2, wavelength 1e-10.
void fill_geometry(ImgHeadBlk& h) {
  set(h.Offset[1], 10.0f);
  set(h.Offset[2], -2.0f);
  set(h.Center[1], 4.0f);
  set(h.Center[2], 3.0f);
  set(h.BinSiz[1], 2.0f, 0);
  set(h.BinSiz[2], 3.0f, 0);
  set(h.PixSiz[1], 0.5f);
  set(h.PixSiz[2], 0.25f);
  set(h.SampleDistance, 2.0f);
  set(h.WaveLength, 1e-10f);
}

class VornRoutineTest : public ::testing::Test {
 protected:
  // The error state is shared by the whole process, so it is cleared before each test. A zeroed cb
  // has TestBit 0, which keeps debug output off.
  void SetUp() override {
    vornpack::detail::vorn_error_reset_state();
    for (ImgHeadBlk& h : ihb) fill_geometry(h);
  }

  CmdBlk cb{};
  ImgHeadBlk ihb[3]{};
};

// ---- reference systems ---------------------------------------------------------------------

TEST_F(VornRoutineTest, OffsetAndPixelSizeOfEverySystem) {
  struct Case {
    VornLong rsys;
    float off_1, ps_1, off_2, ps_2;
  };
  // The offset is 0.5 for Array, Offset + 0.5 for Image, Region and Real, and Offset - Center +
  // 0.5 for the rest: 10 - 4 + 0.5 = 6.5. Region takes its pixel size from the bin size although
  // that has flag 0. Tangens divides by the distance, 0.5 / 2 = 0.25, and Vorn also by the
  // wavelength, scaled by 1e-9: 0.25 / 1e-10 * 1e-9 = 2.5.
  const Case cases[] = {
      {IO_Array, 0.5f, 1.0f, 0.5f, 1.0f},       {IO_Image, 10.5f, 1.0f, -1.5f, 1.0f},
      {IO_Center, 6.5f, 1.0f, -4.5f, 1.0f},     {IO_Region, 10.5f, 2.0f, -1.5f, 3.0f},
      {IO_Real, 10.5f, 0.5f, -1.5f, 0.25f},     {IO_Normal, 6.5f, 0.5f, -4.5f, 0.25f},
      {IO_Tangens, 6.5f, 0.25f, -4.5f, 0.125f}, {IO_Vorn, 6.5f, 2.5f, -4.5f, 1.25f},
  };
  ihb[0] = ImgHeadBlk{};  // another block's values must not be taken
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rsys);
    float off_1 = 0.0f;
    float off_2 = 0.0f;
    float ps_1 = 0.0f;
    float ps_2 = 0.0f;
    int status = 99;
    CaptureStderr();
    GetReference(c.rsys, 1, ihb, &off_1, &off_2, &ps_1, &ps_2, &status);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(status, Success);
    // Offsets are sums of halves and exact in binary, so they are compared exactly. Pixel sizes
    // may carry rounding from the divisions.
    EXPECT_EQ(off_1, c.off_1);
    EXPECT_FLOAT_EQ(ps_1, c.ps_1);
    EXPECT_EQ(off_2, c.off_2);
    EXPECT_FLOAT_EQ(ps_2, c.ps_2);
  }
}

TEST_F(VornRoutineTest, ArrayNeedsNoHeaderValues) {
  const ImgHeadBlk empty[1]{};
  float off = kUntouched;
  float ps = kUntouched;
  int status = 99;
  // The arguments after the header blocks are the coordinate, here 2, and the block number, here
  // 0.
  GetReferenceC(IO_Array, empty, 2, 0, &off, &ps, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(off, 0.5f);
  EXPECT_EQ(ps, 1.0f);
}

TEST_F(VornRoutineTest, VornExample) {
  set(ihb[1].PixSiz[1], 1e-4f);
  set(ihb[1].SampleDistance, 1.0f);
  set(ihb[1].WaveLength, 1e-10f);
  float off = 0.0f;
  float ps = 0.0f;
  int status = 99;
  // 1e-4 / 1 / 1e-10 gives 1e6, and the factor 1e-9 brings it to 1e-3.
  GetReferenceC(IO_Vorn, ihb, 1, 1, &off, &ps, &status);
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(ps, 1e-3f);
}

// The wavelength is both unset and zero, so a result of 0.5 / 2 = 0.25 shows that it is neither
// demanded nor divided by.
TEST_F(VornRoutineTest, TangensNeedsNoWavelength) {
  set(ihb[1].WaveLength, 0.0f, 0);
  float off = 0.0f;
  float ps = 0.0f;
  int status = 99;
  GetReferenceC(IO_Tangens, ihb, 1, 1, &off, &ps, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ps, 0.25f);
}

TEST_F(VornRoutineTest, MissingParameters) {
  struct Case {
    VornLong rsys;
    const char* name;
    // The lambdas in the table capture nothing and therefore convert to this plain function
    // pointer.
    void (*unset)(ImgHeadBlk&);
  };
  // Each row clears one value that its system depends on and leaves the others set, so the failure
  // can come from that value alone.
  const Case cases[] = {
      {IO_Image, "Image", [](ImgHeadBlk& h) { h.Offset[1].I = 0; }},
      {IO_Center, "Center", [](ImgHeadBlk& h) { h.Center[1].I = 0; }},
      {IO_Region, "Region", [](ImgHeadBlk& h) { h.Offset[1].I = 0; }},
      {IO_Real, "Real", [](ImgHeadBlk& h) { h.PixSiz[1].I = 0; }},
      {IO_Normal, "Normal", [](ImgHeadBlk& h) { h.Center[1].I = 0; }},
      {IO_Tangens, "Tangens", [](ImgHeadBlk& h) { h.SampleDistance.I = 0; }},
      {IO_Vorn, "Vorn", [](ImgHeadBlk& h) { h.WaveLength.I = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header per row keeps the flags cleared by earlier rows from causing the failure.
    ImgHeadBlk h[1]{};
    fill_geometry(h[0]);
    c.unset(h[0]);
    float off = kUntouched;
    float ps = kUntouched;
    int status = 99;
    CaptureStderr();
    GetReferenceC(c.rsys, h, 1, 0, &off, &ps, &status);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("GetReferenceC : Missing parameters for the chosen reference system (") +
                  c.name + ")\n");
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(off, kUntouched);
    EXPECT_EQ(ps, kUntouched);
  }
}

TEST_F(VornRoutineTest, UnknownReferenceSystem) {
  // Neither number belongs to one of the eight systems; the message repeats the number because
  // there is no name to print.
  for (const VornLong rsys : {0, 9}) {
    float off = kUntouched;
    float ps = kUntouched;
    int status = 99;
    CaptureStderr();
    GetReferenceC(rsys, ihb, 1, 1, &off, &ps, &status);
    EXPECT_EQ(GetCapturedStderr(),
              "GetReferenceC : Unknown reference system " + std::to_string(rsys) + "\n");
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(off, kUntouched);
    EXPECT_EQ(ps, kUntouched);
  }
}

TEST_F(VornRoutineTest, GetReferenceStopsAfterCoordinateOne) {
  // Coordinate 2 still has everything it needs, so untouched results for it show that it was not
  // tried after the failure in coordinate 1.
  ihb[1].Center[1].I = 0;
  float off_1 = kUntouched;
  float off_2 = kUntouched;
  float ps_1 = kUntouched;
  float ps_2 = kUntouched;
  int status = 99;
  CaptureStderr();
  GetReference(IO_Center, 1, ihb, &off_1, &off_2, &ps_1, &ps_2, &status);
  EXPECT_EQ(GetCapturedStderr(),
            "GetReferenceC : Missing parameters for the chosen reference system (Center)\n");
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(off_2, kUntouched);
  EXPECT_EQ(ps_2, kUntouched);
}

TEST_F(VornRoutineTest, ShiftOnlyForTheOutputBlockWhenTheRangeStartsThere) {
  cb.RSys.V = IO_Center;
  set(ihb[0].Shift[1], 2.0f, -1);
  set(ihb[0].Shift[2], -1.5f);
  set(ihb[1].Shift[1], 100.0f);  // input blocks' shifts are never used
  struct Case {
    int min_image;
    int shift_flag;
    float off_1_0, off_2_0;
  };
  // The shift is subtracted from the offset: 6.5 - 2 = 4.5 and -4.5 - (-1.5) = -3. With its flag
  // at 0 it is ignored. When the range starts at block 1, the entries of block 0 are not written
  // at all.
  const Case cases[] = {
      {0, 1, 4.5f, -3.0f},
      {0, 0, 6.5f, -4.5f},
      {1, 1, kUntouched, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_image * 10 + c.shift_flag);
    // Coordinate 1 uses flag -1 and coordinate 2 flag 1, so both nonzero forms must count as set.
    ihb[0].Shift[1].I = -c.shift_flag;
    ihb[0].Shift[2].I = c.shift_flag;
    float off_1[3] = {kUntouched, kUntouched, kUntouched};
    float off_2[3] = {kUntouched, kUntouched, kUntouched};
    float ps_1[3] = {};
    float ps_2[3] = {};
    int status = 99;
    GetReferenceParameters(&cb, ihb, c.min_image, 2, off_1, off_2, ps_1, ps_2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(off_1[0], c.off_1_0);
    EXPECT_EQ(off_2[0], c.off_2_0);
    EXPECT_EQ(off_1[1], 6.5f);
    EXPECT_EQ(off_2[2], -4.5f);
  }
}

TEST_F(VornRoutineTest, ParametersStopAtTheFirstFailingBlock) {
  cb.RSys.V = IO_Normal;
  // The middle block fails, which separates what was written before the failure from what was left
  // alone after it.
  ihb[1].PixSiz[1].I = 0;
  float off_1[3] = {kUntouched, kUntouched, kUntouched};
  float off_2[3] = {kUntouched, kUntouched, kUntouched};
  float ps_1[3] = {kUntouched, kUntouched, kUntouched};
  float ps_2[3] = {kUntouched, kUntouched, kUntouched};
  int status = 99;
  CaptureStderr();
  GetReferenceParameters(&cb, ihb, 0, 2, off_1, off_2, ps_1, ps_2, &status);
  EXPECT_EQ(GetCapturedStderr(),
            "GetReferenceC : Missing parameters for the chosen reference system (Normal)\n");
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(off_1[0], 6.5f);
  EXPECT_EQ(off_1[1], kUntouched);
  EXPECT_EQ(ps_1[2], kUntouched);
  // Coordinate 1 is worked through for the whole block range before coordinate 2 begins, so even
  // block 0 has no second offset yet.
  EXPECT_EQ(off_2[0], kUntouched);
  EXPECT_STREQ(vornpack::detail::vorn_error_module(), "VornRoutine");
  // The printed message names GetReferenceC, while the error state holds the routine that called
  // it for one coordinate.
  EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "GetReferenceParametersC");
}

TEST_F(VornRoutineTest, ParametersDebugOutput) {
  cb.RSys.V = IO_Center;
  cb.TestBit = 1;
  float off_1[3] = {};
  float off_2[3] = {};
  float ps_1[3] = {};
  float ps_2[3] = {};
  int status = 99;
  CaptureStdout();
  // The range starts at block 1, so block 0 does not appear in the output; each coordinate prints
  // its own heading.
  GetReferenceParameters(&cb, ihb, 1, 2, off_1, off_2, ps_1, ps_2, &status);
  EXPECT_EQ(GetCapturedStdout(),
            "GetReferenceParametersC : Center\n"
            "Off_1[1] =  6.5, Ps_1[1] =  1\n"
            "Off_1[2] =  6.5, Ps_1[2] =  1\n"
            "GetReferenceParametersC : Center\n"
            "Off_2[1] = -4.5, Ps_2[1] =  1\n"
            "Off_2[2] = -4.5, Ps_2[2] =  1\n");
  EXPECT_EQ(status, Success);
}

// ---- output geometry and ranges ------------------------------------------------------------

// One coordinate of three blocks (0 output, 1 and 2 inputs) fed directly as Off and Ps.
struct Geometry {
  float off[3];
  float ps[3];
  VornLong dim[3];
};

struct Range {
  // First and last output pixel. An empty range has imax = imin - 1.
  int imin, imax;
  // World coordinates of the centers of pixels imin and imax, and the step between output pixels,
  // which is 0 for an empty range.
  float wmin, wmax, dw;
  // The outer borders of the range as pixel indices of each block, and the input pixels passed per
  // output pixel. Pixel centers lie on whole numbers, so a full image of 4 pixels runs from -0.5
  // to 3.5.
  float f1[3], f3[3], df[3];
};

struct RangeCase {
  const char* name;
  // Mode 1 takes the part common to the inputs, mode 2 the interval enclosing them; both are cut
  // to the output image.
  int mode;
  Geometry g;
  Range r;
  // This and the members below have defaults, so rows without exclusions or user limits can end
  // after the range.
  int do_not_scale = 0;  // block whose DoNotScale is set (0: none)
  int w1_set = 0;
  float w1 = 0.0f;
  int w3_set = 0;
  float w3 = 0.0f;
};

// Lets the test framework print the row's name for a parameter instead of its raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

constexpr float U = kUntouched;

// Worked by hand: world borders of a block are (Off - 0.5) * Ps and (Dim - 0.5 + Off) * Ps.
const RangeCase kRangeCases[] = {
    // All three cover world 0 .. 4.
    {"same geometry",
     2,
     {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {4, 4, 4}},
     {0, 3, 0.5f, 3.5f, 1, {-0.5f, -0.5f, -0.5f}, {3.5f, 3.5f, 3.5f}, {1, 1, 1}}},
    // Input 2 has eight pixels of half the size over the same 0 .. 4.
    {"half pixel size",
     2,
     {{0.5f, 0.5f, 0.5f}, {1, 1, 0.5f}, {4, 4, 8}},
     {0, 3, 0.5f, 3.5f, 1, {-0.5f, -0.5f, -0.5f}, {3.5f, 3.5f, 7.5f}, {1, 1, 2}}},
    // Center system, beam center in the middle (-2 .. 2); input 2 inverted through it.
    {"negated pixel size",
     2,
     {{-1.5f, -1.5f, -1.5f}, {1, 1, -1}, {4, 4, 4}},
     {0, 3, -1.5f, 1.5f, 1, {-0.5f, -0.5f, 3.5f}, {3.5f, 3.5f, -0.5f}, {1, 1, -1}}},
    // Input 1 covers -2 .. 6, beyond the output (0 .. 4): the range stops at the output.
    {"input larger than output",
     2,
     {{0.5f, -1.5f, 0.5f}, {1, 1, 1}, {4, 8, 4}},
     {0, 3, 0.5f, 3.5f, 1, {-0.5f, 1.5f, -0.5f}, {3.5f, 5.5f, 3.5f}, {1, 1, 1}}},
    // Output 0 .. 1 of one pixel, inputs of four pixels: full widths, nothing divided.
    {"one-pixel output",
     2,
     {{0.5f, 0.5f, 0.5f}, {1, 0.25f, 0.25f}, {1, 4, 4}},
     {0, 0, 0.5f, 0.5f, 1, {-0.5f, -0.5f, -0.5f}, {0.5f, 3.5f, 3.5f}, {1, 4, 4}}},
    // Common part 3.3 .. 10: output pixel 3 is partly covered and belongs to the range.
    {"common part",
     1,
     {{0.5f, 0.5f, 3.8f}, {1, 1, 1}, {10, 10, 10}},
     {3, 9, 3.5f, 9.5f, 1, {2.5f, 2.5f, -0.8f}, {9.5f, 9.5f, 6.2f}, {1, 1, 1}}},
    // Inputs 0 .. 10 and 20 .. 30 inside an output of 0 .. 30: nothing in common, and the gap
    // between them is no range either.
    {"no common part, gap inside the output",
     1,
     {{0.5f, 0.5f, 20.5f}, {1, 1, 1}, {30, 10, 10}},
     {10, 9, 10.5f, 9.5f, 0, {9.5f, 9.5f, -10.5f}, {9.5f, 9.5f, -10.5f}, {0, 0, 0}}},
    {"no common part, gap outside the output",
     1,
     {{0.5f, 0.5f, 20.5f}, {1, 1, 1}, {10, 10, 10}},
     {10, 9, 10.5f, 9.5f, 0, {9.5f, 9.5f, -10.5f}, {9.5f, 9.5f, -10.5f}, {0, 0, 0}}},
    // Input 2 (20 .. 30) would leave nothing in common, but it takes no part.
    {"DoNotScale",
     1,
     {{0.5f, 0.5f, 20.5f}, {1, 1, 1}, {10, 10, 10}},
     {0, 9, 0.5f, 9.5f, 1, {-0.5f, -0.5f, U}, {9.5f, 9.5f, U}, {1, 1, U}},
     2},
    // User limits in either order narrow the common part to 2.6 .. 7.2: pixels 2 to 7.
    {"user limits narrow",
     1,
     {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {10, 10, 10}},
     {2, 7, 2.5f, 7.5f, 1, {1.5f, 1.5f, 1.5f}, {7.5f, 7.5f, 7.5f}, {1, 1, 1}},
     0,
     1,
     7.2f,
     1,
     2.6f},
    {"upper user limit only",
     1,
     {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {10, 10, 10}},
     {0, 4, 0.5f, 4.5f, 1, {-0.5f, -0.5f, -0.5f}, {4.5f, 4.5f, 4.5f}, {1, 1, 1}},
     0,
     0,
     0.0f,
     1,
     4.2f},
    // Widening beyond the output changes nothing: the range ends at the output's borders.
    {"user limit widens",
     2,
     {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {10, 10, 10}},
     {0, 9, 0.5f, 9.5f, 1, {-0.5f, -0.5f, -0.5f}, {9.5f, 9.5f, 9.5f}, {1, 1, 1}},
     0,
     1,
     -5.0f},
};

// Inherits the fixture's headers and adds the table row. For "half pixel size", the world borders
// 0 and 4 become 0 / 0.5 - 0.5 = -0.5 and 4 / 0.5 - 0.5 = 7.5 in input 2, with a step of 1 / 0.5 =
// 2. A negative pixel size swaps the borders and makes the step negative.
class LinearRangeTest : public VornRoutineTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(LinearRangeTest, Range) {
  const RangeCase& c = GetParam();
  for (int i = 0; i < 3; ++i) {
    ihb[i].Dim[1] = c.g.dim[i];
    // For rows that leave do_not_scale at 0 the flag lands on the output block, whose borders are
    // still expected, so it must have an effect on inputs only. An excluded input keeps its preset
    // borders and step.
    ihb[i].DoNotScale = i == c.do_not_scale ? 1 : 0;
  }
  // Passed as the arrays of coordinate 2: a routine that read them for coordinate 1 would
  // calculate with 77 and miss the expected range.
  const float unused[3] = {U, U, U};
  float f1[3] = {U, U, U};
  float f3[3] = {U, U, U};
  float df[3] = {U, U, U};
  int imin = 99;
  int imax = 99;
  float wmin = U;
  float wmax = U;
  float dw = U;
  // The numbers after ihb are output and input coordinate, output block, and first and last input
  // block. In "user limits narrow" the limits 7.2 and 2.6 are put in order, then widened to whole
  // pixels: 2.6 lies in pixel 2 and 7.2 in pixel 7, so the borders are world 2 and 8, or 1.5 and
  // 7.5 as pixel indices.
  GetLinearRange(&cb, ihb, 1, 1, 0, 1, 2, c.w1_set, c.w1, c.w3_set, c.w3, c.g.off, c.g.ps, unused,
                 unused, f1, f3, df, &imin, &imax, &wmin, &wmax, &dw, c.mode);
  EXPECT_EQ(imin, c.r.imin);
  EXPECT_EQ(imax, c.r.imax);
  EXPECT_FLOAT_EQ(wmin, c.r.wmin);
  EXPECT_FLOAT_EQ(wmax, c.r.wmax);
  EXPECT_FLOAT_EQ(dw, c.r.dw);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(f1[i], c.r.f1[i]);
    EXPECT_FLOAT_EQ(f3[i], c.r.f3[i]);
    EXPECT_FLOAT_EQ(df[i], c.r.df[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinearRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& p) {
                           // Test names may hold letters, digits and underscores, but the row
                           // names contain spaces, commas and hyphens. Names must still differ
                           // after the replacement, or registering the suite fails.
                           std::string name = p.param.name;
                           for (char& ch : name) {
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(VornRoutineTest, ImageRangeTakesEachCoordinateFromItsOwnArrays) {
  // Coordinate 1 as "same geometry" (4 pixels), coordinate 2 as "half pixel size" (3 pixels,
  // input 2 with 6 of half the size).
  const VornLong dim_2[3] = {3, 3, 6};
  for (int i = 0; i < 3; ++i) {
    ihb[i].Dim[1] = 4;
    ihb[i].Dim[2] = dim_2[i];
  }
  const float off_1[3] = {0.5f, 0.5f, 0.5f};
  const float ps_1[3] = {1, 1, 1};
  const float off_2[3] = {0.5f, 0.5f, 0.5f};
  const float ps_2[3] = {1, 1, 0.5f};
  float f1_1[3], f3_1[3], df_1[3], f1_2[3], f3_2[3], df_2[3];
  int imin_1 = 99, imax_1 = 99, imin_2 = 99, imax_2 = 99;
  // These need no start value, since the call below fills them before they are read.
  float wmin_1, wmax_1, dw_1, wmin_2, wmax_2, dw_2;
  GetImageRange(&cb, ihb, 1, 2, off_1, off_2, ps_1, ps_2, f1_1, f3_1, df_1, f1_2, f3_2, df_2,
                &imin_1, &imax_1, &imin_2, &imax_2, &wmin_1, &wmax_1, &dw_1, &wmin_2, &wmax_2,
                &dw_2, 2);
  EXPECT_EQ(imin_1, 0);
  EXPECT_EQ(imax_1, 3);
  EXPECT_EQ(imin_2, 0);
  EXPECT_EQ(imax_2, 2);
  EXPECT_EQ(wmax_1, 3.5f);
  EXPECT_EQ(wmax_2, 2.5f);
  EXPECT_EQ(f3_1[2], 3.5f);
  EXPECT_EQ(f3_2[2], 5.5f);
  EXPECT_EQ(df_1[2], 1.0f);
  EXPECT_EQ(df_2[2], 2.0f);
}

TEST_F(VornRoutineTest, RectanglesWithoutOutputImage) {
  // Input 1 covers -2 .. 6, input 2 covers 0 .. 4.
  ihb[1].Dim[2] = 8;
  ihb[2].Dim[2] = 4;
  // Entry 0 stays at 77, as there is no output block that could use it. Input 1 then starts at
  // (-1.5 - 0.5) * 1 = -2 and ends at 8 - 0.5 - 1.5 = 6.
  const float off[3] = {U, -1.5f, 0.5f};
  const float ps[3] = {U, 1, 1};
  const float unused[3] = {U, U, U};
  struct Case {
    int do_not_scale;
    float large_1, large_3, small_1, small_3;
  };
  // With input 1 out of the game, it must not start the interval either.
  const Case cases[] = {{0, -2, 6, 0, 4}, {1, 0, 4, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.do_not_scale);
    ihb[1].DoNotScale = c.do_not_scale;
    float w1 = U;
    float w3 = U;
    // Block -1 stands for no output image. The input coordinate is 2, so the real values go into
    // the second pair of arrays and the first pair is filler.
    GetLargeRectangle(&cb, ihb, 1, 2, -1, 1, 2, unused, unused, off, ps, &w1, &w3);
    EXPECT_EQ(w1, c.large_1);
    EXPECT_EQ(w3, c.large_3);
    // The small rectangle is the overlap, 0 to 4, whereas the large one encloses both inputs, -2
    // to 6.
    GetSmallRectangle(&cb, ihb, 1, 2, -1, 1, 2, unused, unused, off, ps, &w1, &w3);
    EXPECT_EQ(w1, c.small_1);
    EXPECT_EQ(w3, c.small_3);
  }

  // Without an output block the inputs get their borders but no step, and the range is empty.
  ihb[1].DoNotScale = 0;
  float f1[3] = {U, U, U};
  float f3[3] = {U, U, U};
  float df[3] = {U, U, U};
  int imin = 99;
  int imax = 99;
  float wmin = U;
  float wmax = U;
  float dw = U;
  // Mode 1 gives the common part 0 to 4. In input 1 that is 0 + 1.5 = 1.5 to 4 + 1.5 = 5.5, and in
  // input 2 it is -0.5 to 3.5. A step needs output pixels to count, so df is not written.
  GetLinearRange(&cb, ihb, 2, 2, -1, 1, 2, 0, 0, 0, 0, unused, unused, off, ps, f1, f3, df, &imin,
                 &imax, &wmin, &wmax, &dw, 1);
  EXPECT_EQ(imin, 0);
  EXPECT_EQ(imax, -1);
  EXPECT_EQ(dw, 0.0f);
  EXPECT_EQ(f1[0], U);
  EXPECT_EQ(f1[1], 1.5f);
  EXPECT_EQ(f3[1], 5.5f);
  EXPECT_EQ(f1[2], -0.5f);
  EXPECT_EQ(f3[2], 3.5f);
  EXPECT_EQ(df[1], U);
}

TEST_F(VornRoutineTest, LinearRangeDebugOutput) {
  for (int i = 0; i < 3; ++i) ihb[i].Dim[1] = 4;
  const float off[3] = {0.5f, 0.5f, 0.5f};
  const float ps[3] = {1, 1, 1};
  float f1[3], f3[3], df[3];
  int imin, imax;
  float wmin, wmax, dw;
  // Bit 1 prints the arguments and final results, bit 2 the intermediate ones.
  cb.TestBit = 1;
  CaptureStdout();
  // The lower limit 1 is given in mode 2, where limits can widen the interval but not narrow it,
  // so W1 stays 0 in the expected text.
  GetLinearRange(&cb, ihb, 1, 1, 0, 1, 2, 1, 1.0f, 0, 0.0f, off, ps, off, ps, f1, f3, df, &imin,
                 &imax, &wmin, &wmax, &dw, 2);
  EXPECT_EQ(GetCapturedStdout(),
            "GetLinearRange : mode=2 (OutCoordinate 1, InCoordinate 1)\n"
            "W1In = 1, W3In = (none) \n"
            " Output image\n"
            "         W1 = 0,      W3 = 4\n"
            "    f1[  0] = -0.5, f3[  0] = 3.5, Df[  0] = 1\n"
            "  fmin      = 0, fmax    = 3\n"
            "  Imin      = 0, Imax    = 3\n"
            "       Wmin = 0.5,    Wmax = 3.5 ,   DW = 1\n"
            " Input images\n"
            "         W1 = 0,      W3 = 4\n"
            "    f1[  1] = -0.5, f3[  1] = 3.5, Df[  1] = 1\n"
            "    f1[  2] = -0.5, f3[  2] = 3.5, Df[  2] = 1\n");
  cb.TestBit = 2;
  CaptureStdout();
  GetLinearRange(&cb, ihb, 1, 1, 0, 1, 2, 0, 0.0f, 0, 0.0f, off, ps, off, ps, f1, f3, df, &imin,
                 &imax, &wmin, &wmax, &dw, 2);
  // A substring match, because this text is only part of what the bit prints.
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("(OutCoordinate 1, InCoordinate 1)\n"
                                             " Begin intermediate results\n"
                                             "       W1 = 0,      W3 = 4\n"
                                             "  f1[  0] = -0.5, f3[  0] = 3.5\n"
                                             " End intermediate results\n"
                                             " Output image\n"));
}

TEST_F(VornRoutineTest, UndefinedModeOrCoordinateEndsTheProcess) {
  // Runs each death test in a newly started process instead of a bare fork, which avoids trouble
  // if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 3; ++i) ihb[i].Dim[1] = 4;
  float off[3] = {0.5f, 0.5f, 0.5f};
  float ps[3] = {1, 1, 1};
  float f1[3], f3[3], df[3];
  int imin, imax, status;
  float wmin, wmax, dw;
  // Exit code 255 is what the system reports for exit(-1), since just the low eight bits survive.
  // The patterns are anchored at both ends, so nothing else may appear on stderr.
  EXPECT_EXIT(GetLinearRange(&cb, ihb, 1, 1, 0, 1, 2, 0, 0, 0, 0, off, ps, off, ps, f1, f3, df,
                             &imin, &imax, &wmin, &wmax, &dw, 3),
              ::testing::ExitedWithCode(255), "^GetLinearRange : undefined mode 3\n$");
  // Mode 2 is valid here, so the call gets as far as GetLargeRectangle, which rejects the
  // coordinate and is named in the message.
  EXPECT_EXIT(GetLinearRange(&cb, ihb, 1, 3, 0, 1, 2, 0, 0, 0, 0, off, ps, off, ps, f1, f3, df,
                             &imin, &imax, &wmin, &wmax, &dw, 2),
              ::testing::ExitedWithCode(255),
              "^ERROR: Undefined input coordinate 3 in GetLargeRectangle\n$");
  EXPECT_EXIT(UpdateLinearParameters(&cb, ihb, 0, 1, 0, 1, 2, off, off, ps, ps, &status),
              ::testing::ExitedWithCode(255),
              "^ERROR: Undefined output coordinate 0 in UpdateLinearParameters\n$");
}

// ---- update of the output header -----------------------------------------------------------

TEST_F(VornRoutineTest, UpdateLinearParameters) {
  struct Case {
    const char* name;
    VornLong rsys;
    float ps_out, ps_in;
    int bin_flag, pix_flag, cen_flag;
    int status;
    float bin, pix, cen;
  };
  // The output header starts with bin size 1, pixel size 0.5 and center 8.
  const Case cases[] = {
      {"equal pixel sizes", IO_Center, 1, 1, 1, 1, 1, Success, 1, 0.5f, 8},
      {"Region", IO_Region, 2, 1, 1, 1, 1, Success, 1, 1, 4},
      {"Region, bin size option", IO_Region, 2, 1, -1, 1, 1, Success, 1, 1, 4},
      {"Region, options", IO_Region, 2, 1, 1, -1, -1, Success, 1, 0.5f, 8},
      {"Real", IO_Real, 2, 1, 1, 1, 1, Success, 2, 0.5f, 4},
      {"Real, finer", IO_Real, 1, 2, 0, 0, 0, Success, 0.5f, 0.5f, 16},
      {"Real, center option", IO_Real, 2, 1, 1, 1, -1, Success, 2, 0.5f, 8},
      {"Normal", IO_Normal, 2, 1, 1, 1, 1, Success, 2, 0.5f, 8},
      {"Vorn, bin size option", IO_Vorn, 4, 1, -1, 1, 1, Success, 1, 0.5f, 8},
      {"zero input pixel size", IO_Normal, 2, 0, 1, 1, 1, DivByZero, 1, 0.5f, 8},
      {"input pixel size below 1e-30", IO_Region, 2, 1e-31f, 1, 1, 1, DivByZero, 1, 0.5f, 8},
      {"Region, zero ratio", IO_Region, 0, 1, 1, 1, 1, DivByZero, 1, 0, 8},
      {"Region, zero ratio, center option", IO_Region, 0, 1, 1, 1, -1, Success, 1, 0, 8},
      {"Real, zero ratio", IO_Real, 0, 1, 1, 1, 1, DivByZero, 0, 0.5f, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cb.RSys.V = c.rsys;
    set(ihb[0].BinSiz[1], 1, c.bin_flag);
    set(ihb[0].PixSiz[1], 0.5f, c.pix_flag);
    set(ihb[0].Center[1], 8, c.cen_flag);
    const float off[3] = {};
    // Input 2 has pixel size 1 throughout, so rows with another ps_in show that the first input
    // supplies the divisor.
    const float ps[3] = {c.ps_out, c.ps_in, 1};
    const float unused[3] = {U, U, U};
    int status = 99;
    UpdateLinearParameters(&cb, ihb, 1, 1, 0, 1, 2, off, unused, ps, unused, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ihb[0].BinSiz[1].V, c.bin);
    EXPECT_EQ(ihb[0].PixSiz[1].V, c.pix);
    EXPECT_EQ(ihb[0].Center[1].V, c.cen);
    // Coordinate 2 keeps the value from fill_geometry, as the update was asked for coordinate 1.
    EXPECT_EQ(ihb[0].BinSiz[2].V, 3.0f);
  }
}

TEST_F(VornRoutineTest, UpdateWithoutInputsOrOutputDoesNothing) {
  cb.RSys.V = IO_Normal;
  const float off[3] = {};
  const float ps[3] = {0, 0, 0};  // would fail with DivByZero if looked at
  struct Case {
    int out, min, max;
  };
  // In turn: no output block, no first input, an empty input range, and an output block that is
  // itself the first input. Each returns Success before a pixel size is examined.
  for (const Case& c : {Case{-1, 1, 2}, Case{0, -1, 2}, Case{0, 2, 1}, Case{1, 1, 2}}) {
    SCOPED_TRACE(c.out * 100 + c.min * 10 + c.max);
    int status = 99;
    UpdateLinearParameters(&cb, ihb, 1, 1, c.out, c.min, c.max, off, off, ps, ps, &status);
    EXPECT_EQ(status, Success);
    // Still the bin size from fill_geometry. Block 1 is checked too because the last case names it
    // as output.
    EXPECT_EQ(ihb[0].BinSiz[1].V, 2.0f);
    EXPECT_EQ(ihb[1].BinSiz[1].V, 2.0f);
  }
}

TEST_F(VornRoutineTest, UpdateImageParametersPerCoordinate) {
  cb.RSys.V = IO_Normal;
  cb.TestBit = 1;
  const float off[3] = {};
  const float ps_1[3] = {1, 1, 1};
  // The ratio is 1 in coordinate 1, so its bin size stays 2, and 3 in coordinate 2, where 3 * 3
  // gives 9.
  const float ps_2[3] = {3, 1, 1};
  int status = 99;
  CaptureStdout();
  // No output block is passed, just the input range 1 to 2; the results land in block 0.
  UpdateImageParameters(&cb, ihb, 1, 2, off, off, ps_1, ps_2, &status);
  EXPECT_EQ(GetCapturedStdout(),
            "UpdateLinearParameters : (OutCoordinate 1, InCoordinate 1)\n"
            "UpdateLinearParameters : (OutCoordinate 2, InCoordinate 2)\n");
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ihb[0].BinSiz[1].V, 2.0f);
  EXPECT_EQ(ihb[0].BinSiz[2].V, 9.0f);

  // A failure in coordinate 1 leaves coordinate 2 alone.
  cb.TestBit = 0;
  // The zero belongs to input 1, the divisor. Had coordinate 2 been processed again, its bin size
  // would have grown from 9 to 27.
  const float zero_1[3] = {1, 0, 1};
  UpdateImageParameters(&cb, ihb, 1, 2, off, off, zero_1, ps_2, &status);
  EXPECT_EQ(status, DivByZero);
  EXPECT_EQ(ihb[0].BinSiz[2].V, 9.0f);
}

}  // namespace
