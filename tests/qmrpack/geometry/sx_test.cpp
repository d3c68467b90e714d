#include "qmrpack/geometry/sx.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

class SxTest : public testing::Test {
 protected:
  // Flags set with sx_debug_set outlive the test that sets them and would add output to the text
  // captured by later tests.
  void SetUp() override { qmrpack::detail::sx_reset_state(); }
  void TearDown() override { qmrpack::detail::sx_reset_state(); }
};

// Gives each test a complete record, so that it only has to set the fields it is about.
SXParams defaults() {
  SXParams p;
  sx_init_params(&p);
  return p;
}

// Transforms `in` into orientation `ori`, expecting success.
SXParams transform(const SXParams& in, std::int32_t ori, int rot = 0) {
  SXParams out = defaults();
  // Starts with a value that is not SX_SUCCESS, so the check below shows that success is really
  // written and not just left alone.
  int errval = -1;
  EXPECT_EQ(sx_tf_params(&out, &in, ori, rot, &errval), &out);
  EXPECT_EQ(errval, SX_SUCCESS);
  return out;
}

std::string errtext(int errval) {
  char buffer[SXBUFLEN];
  // The result points into the local buffer; converting it to std::string copies the text before
  // the buffer goes away.
  return sx_errval2str(buffer, sizeof buffer, errval);
}

struct DoubleField {
  const char* name;
  // A pointer to member lets one loop visit the same field in several records and name it in a
  // failure message.
  SXD SXParams::*field;
};
// The order matters: the list of expected defaults in NewRecordsHaveTheDefaults is matched to this
// table by index.
const DoubleField kDoubleFields[] = {
    {"off1", &SXParams::off1},   {"off2", &SXParams::off2},   {"bis1", &SXParams::bis1},
    {"bis2", &SXParams::bis2},   {"ras1", &SXParams::ras1},   {"ras2", &SXParams::ras2},
    {"pix1", &SXParams::pix1},   {"pix2", &SXParams::pix2},   {"cen1", &SXParams::cen1},
    {"cen2", &SXParams::cen2},   {"dis", &SXParams::dis},     {"rot1", &SXParams::rot1},
    {"rot2", &SXParams::rot2},   {"rot3", &SXParams::rot3},   {"wvl", &SXParams::wvl},
    {"bcen1", &SXParams::bcen1}, {"bcen2", &SXParams::bcen2}, {"bdis", &SXParams::bdis},
    {"tilt1", &SXParams::tilt1}, {"tilt2", &SXParams::tilt2}, {"tilt3", &SXParams::tilt3},
};

// Every value within 1e-9 (relative above 1) and every flag equal.
void expect_same(const SXParams& a, const SXParams& b) {
  EXPECT_EQ(a.pro.V, b.pro.V);
  EXPECT_EQ(a.pro.I, b.pro.I);
  EXPECT_EQ(a.ori.V, b.ori.V);
  EXPECT_EQ(a.ori.I, b.ori.I);
  EXPECT_EQ(a.axis1.V, b.axis1.V);
  EXPECT_EQ(a.axis1.I, b.axis1.I);
  EXPECT_EQ(a.axis2.V, b.axis2.V);
  EXPECT_EQ(a.axis2.I, b.axis2.I);
  EXPECT_EQ(a.dim1.V, b.dim1.V);
  EXPECT_EQ(a.dim1.I, b.dim1.I);
  EXPECT_EQ(a.dim2.V, b.dim2.V);
  EXPECT_EQ(a.dim2.I, b.dim2.I);
  for (const DoubleField& f : kDoubleFields) {
    const SXD& x = a.*f.field;
    const SXD& y = b.*f.field;
    // For values up to 1 the tolerance is 1e-9, above that it grows with the value; a center of
    // 4000 pixels may differ by 4e-6.
    EXPECT_NEAR(x.V, y.V, 1e-9 * std::fmax(1.0, std::fabs(y.V))) << f.name;
    EXPECT_EQ(x.I, y.I) << f.name;
  }
}

// A rotated detector with every array value and the rotations given; beam values and tilts
// are left to be derived.
SXParams random_geometry(std::mt19937_64& gen, int pro, bool raster, std::int32_t ori) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  SXParams p = defaults();
  p.pro = {pro, 1};
  p.ori = {ori, 1};
  p.axis1 = {2, 1};
  // One axis flag is set and the other is not, so a swap that moves the values without their flags
  // is noticed.
  p.axis2 = {3, 0};
  // The cast is required, because braces do not allow a narrowing conversion from double.
  p.dim1 = {static_cast<std::int32_t>(100 + 300 * u(gen)), 1};
  p.dim2 = {static_cast<std::int32_t>(100 + 300 * u(gen)), 1};
  p.off1 = {-20 + 40 * u(gen), 1};
  p.off2 = {-20 + 40 * u(gen), 1};
  p.bis1 = {1 + 3 * u(gen), 1};
  p.bis2 = {1 + 3 * u(gen), 1};
  if (raster) {
    p.ras1 = {2048 + 100 * u(gen), 1};
    p.ras2 = {1024 + 100 * u(gen), 1};
  }
  p.pix1 = {5e-5 + 1.5e-4 * u(gen), 1};
  p.pix2 = {5e-5 + 1.5e-4 * u(gen), 1};
  p.cen1 = {400 * u(gen), 1};
  p.cen2 = {400 * u(gen), 1};
  p.dis = {0.1 + 3 * u(gen), 1};
  // With rot1 and rot2 within 0.5 rad, cos(rot1) * cos(rot2) stays above 0.77. The beam therefore
  // meets the detector plane well away from the parallel case, where no beam center can be
  // calculated.
  p.rot1 = {-0.5 + u(gen), 1};
  p.rot2 = {-0.5 + u(gen), 1};
  // Stays inside -pi ... pi, so the transformation has no reason to wrap the angle and it can be
  // compared directly with the input.
  p.rot3 = {-3.0 + 6 * u(gen), 1};
  p.wvl = {1e-10, 1};
  return p;
}

TEST_F(SxTest, NewRecordsHaveTheDefaults) {
  // With a null argument sx_new allocates the record, and the caller has to release it with free.
  SXParams* p = sx_new(nullptr);
  ASSERT_NE(p, nullptr);
  struct Int {
    const char* name;
    long value;
    int flag;
    long expected;
  };
  const Int ints[] = {{"pro", p->pro.V, p->pro.I, 1},       {"ori", p->ori.V, p->ori.I, 1},
                      {"axis1", p->axis1.V, p->axis1.I, 1}, {"axis2", p->axis2.V, p->axis2.I, 1},
                      {"dim1", p->dim1.V, p->dim1.I, 0},    {"dim2", p->dim2.V, p->dim2.I, 1}};
  for (const Int& f : ints) {
    EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(f.flag, 0) << f.name;
  }
  // In the order of kDoubleFields.
  const double expected[] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
  // A field added to one list but not to the other stops the build instead of shifting the
  // comparison.
  static_assert(std::size(expected) == std::size(kDoubleFields));
  for (std::size_t i = 0; i < std::size(kDoubleFields); ++i) {
    const SXD& f = p->*kDoubleFields[i].field;
    EXPECT_EQ(f.V, expected[i]) << kDoubleFields[i].name;
    EXPECT_EQ(f.I, 0) << kDoubleFields[i].name;
  }
  std::free(p);

  SXParams local;
  // Fills the record with a pattern that is no default, so a field the initialization leaves out
  // would show up.
  std::memset(&local, 0x5a, sizeof local);
  EXPECT_EQ(sx_new(&local), &local);
  expect_same(local, defaults());
  EXPECT_EQ(sx_init_params(nullptr), nullptr);
}

TEST_F(SxTest, CopyCopiesTheWholeRecordAndRefusesNull) {
  std::mt19937_64 gen(1);
  const SXParams p = random_geometry(gen, 1, true, 6);
  SXParams q = defaults();
  EXPECT_EQ(sx_cp_params(&q, &p), &q);
  // Compares the bytes of the record at once, which covers fields that no table here lists and any
  // padding.
  EXPECT_EQ(std::memcmp(&q, &p, sizeof p), 0);
  EXPECT_EQ(sx_cp_params(nullptr, &p), nullptr);
  EXPECT_EQ(sx_cp_params(&q, nullptr), nullptr);
}

TEST_F(SxTest, PrintingShowsOneLinePerFieldWithSetMarksAndDegrees) {
  SXParams p = defaults();
  p.pro.I = 1;
  // A quarter turn makes the conversion easy to read: 1.5708 rad is printed with 90 deg.
  p.rot1 = {kPi / 2, 1};
  p.dim1 = {2048, 1};
  testing::internal::CaptureStdout();
  EXPECT_EQ(sx_pr_params(stdout, &p), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  X pro       =          1 : projection type (1,2)\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n    ori       =          1 : "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  X dim1      =       2048 : "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  X rot1      =     1.5708 : detector rotation 1 [rad] (90 deg)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n    tilt3     =          0 : detector tilt 3 [rad] (0 deg)\n"),
            std::string::npos)
      << out;
  std::size_t lines = 0;
  for (const char c : out) lines += c == '\n' ? 1 : 0;
  // One line for each of the 6 integer fields and the 21 floating-point fields.
  EXPECT_EQ(lines, 27u);
  EXPECT_EQ(sx_pr_params(stdout, nullptr), -1);
  EXPECT_EQ(sx_pr_params(nullptr, &p), -1);
}

TEST_F(SxTest, ErrorValuesHaveTheirTexts) {
  const std::pair<int, const char*> texts[] = {
      {SX_SUCCESS, "success"},
      {SX_NULL_POINTER, "NULL pointer"},
      {SX_INVALID_PROJECTION, "invalid projection"},
      {SX_INVALID_ORIENTATION, "invalid orientation"},
      {SX_INVALID_AXISTYPE, "invalid axis type"},
      {SX_MEMORY_ALLOCATION_ERROR, "memory allocation error"},
      {SX_ORDER_CALCULATION_ERROR, "order calculation error"},
      {SX_MATRIX_CALCULATION_ERROR, "matrix calculation error"},
      {SX_ANGLE_CALCULATION_ERROR, "angle calculation error"},
      {SX_BEAMCENTER_CALCULATION_ERROR, "beam center calculation error"},
      {SX_BEAMDISTANCE_CALCULATION_ERROR, "beam distance calculation error"},
      {SX_CENTER_CALCULATION_ERROR, "center calculation error"},
      {SX_DISTANCE_CALCULATION_ERROR, "distance calculation error"},
      {SX_COPY_ERROR, "copying error"},
      {SX_ARRAY_TOOSMALL, "array size too small"},
      {SX_RASTER_ERROR, "raster error"},
      {SX_RASTER_ERROR + 1, "error value"},
      {-1, "error value"},
      {std::numeric_limits<int>::max(), "error value"},
  };
  for (const auto& [value, text] : texts) EXPECT_EQ(errtext(value), text) << value;

  // Filled without a terminator, so the string comparison below only works if the routine writes
  // one. Four characters hold "suc" and the terminator.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(sx_errval2str(small, sizeof small, SX_SUCCESS), small);
  EXPECT_STREQ(small, "suc");
  // A size of 1 has room for the terminator only, which is still a valid empty string; a size of 0
  // has not even that and gives a null pointer.
  EXPECT_STREQ(sx_errval2str(small, 1, SX_SUCCESS), "");
  EXPECT_EQ(sx_errval2str(nullptr, 10, SX_SUCCESS), nullptr);
  EXPECT_EQ(sx_errval2str(small, 0, SX_SUCCESS), nullptr);
}

TEST_F(SxTest, DebugFlagsAndUsage) {
  EXPECT_STREQ(sx_usage2str(),
               "verbose:0x1,level:0x6,showdata:0x8,showtemp:0x10,sxdebug:0x20,sxraster:0x40");

  testing::internal::CaptureStdout();
  // Without SX_DEBUG the settings are stored silently, even though four other flags are given.
  EXPECT_EQ(sx_debug_set(SX_VERBOSE | SX_LEVEL | SX_SHOWDATA | SX_SHOWTEMP), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // The flags add up to 0x20 + 0x4 + 0x10 + 0x40 = 0x74. The level occupies the two bits of the
  // mask 0x6, so 0x4 is shown as level 2.
  EXPECT_EQ(sx_debug_set(SX_DEBUG | 0x4 | SX_SHOWTEMP | SX_RASTER_DEBUG), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "debug      = 0x74\n"
            "verbose    = 0\n"
            "level      = 2\n"
            "showdata   = 0\n"
            "showtemp   = 1\n"
            "sxdebug    = 1\n"
            "sxraster   = 1\n");
}

TEST_F(SxTest, InvalidProjectionOrientationAndAxisTypeAreRejected) {
  struct Case {
    const char* name;
    int pro;
    std::int32_t ori;
    int axis1;
    int axis2;
    std::int32_t out_ori;
    int errval;
  };
  // A negative orientation stands for an inverse, but the smallest 32-bit integer has no positive
  // counterpart. It must be refused without being negated, since that would overflow.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {"projection 3", 3, 1, 1, 1, 1, SX_INVALID_PROJECTION},
      {"projection -1", -1, 1, 1, 1, 1, SX_INVALID_PROJECTION},
      {"orientation 17", 1, 17, 1, 1, 1, SX_INVALID_ORIENTATION},
      {"orientation -17", 1, -17, 1, 1, 1, SX_INVALID_ORIENTATION},
      {"orientation min", 1, kMin, 1, 1, 1, SX_INVALID_ORIENTATION},
      {"orientation -1000000000", 1, -1000000000, 1, 1, 1, SX_INVALID_ORIENTATION},
      {"axis type 4", 1, 1, 4, 1, 1, SX_INVALID_AXISTYPE},
      {"axis type -1", 1, 1, 1, -1, 1, SX_INVALID_AXISTYPE},
      {"output orientation 17", 1, 1, 1, 1, 17, SX_INVALID_ORIENTATION},
      {"output orientation -49", 1, 1, 1, 1, -49, SX_INVALID_ORIENTATION},
      {"output orientation min", 1, 1, 1, 1, kMin, SX_INVALID_ORIENTATION},
      // The projection is checked before the orientation, that before the axis types.
      {"all bad", 7, 99, 9, 9, 1, SX_INVALID_PROJECTION},
      {"orientation and axis", 1, 99, 9, 9, 1, SX_INVALID_ORIENTATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SXParams in = defaults();
    in.pro.V = c.pro;
    in.ori.V = c.ori;
    in.axis1.V = c.axis1;
    in.axis2.V = c.axis2;
    SXParams out = defaults();
    // A marker that is no default value; it shows that a refused call leaves the output record
    // alone.
    out.wvl.V = 123;
    int errval = SX_SUCCESS;
    EXPECT_EQ(sx_tf_params(&out, &in, c.out_ori, 0, &errval), nullptr);
    EXPECT_EQ(errval, c.errval);
    EXPECT_EQ(out.wvl.V, 123);  // untouched
    // The image routine has to pass on the same error value. The arrays are null, so the record is
    // the only thing it could object to.
    EXPECT_EQ(sx_tf_img(&out, nullptr, nullptr, 0, &in, nullptr, nullptr, 4, c.out_ori, 0, &errval),
              -1);
    EXPECT_EQ(errval, c.errval);
  }
  EXPECT_EQ(errtext(SX_INVALID_PROJECTION), "invalid projection");
  EXPECT_EQ(errtext(SX_INVALID_ORIENTATION), "invalid orientation");
  EXPECT_EQ(errtext(SX_INVALID_AXISTYPE), "invalid axis type");
}

TEST_F(SxTest, ZeroAndNegativeNumbersTakeTheirDefaults) {
  SXParams in = defaults();
  in.pro.V = 0;
  in.axis1.V = 0;
  in.axis2.V = 0;
  in.ori.V = 0;
  // An output orientation of 0 keeps the input orientation, which itself counts as 1 when it is 0.
  SXParams out = transform(in, 0);
  EXPECT_EQ(out.pro.V, 1);
  EXPECT_EQ(out.axis1.V, 1);
  EXPECT_EQ(out.axis2.V, 1);
  EXPECT_EQ(out.ori.V, 1);
  EXPECT_EQ(out.ori.I, 1);
  // -6 stands for the inverse of 6, which is 7, on either side.
  in.ori.V = -6;
  // 6 and 7 are the two quarter turns, and each undoes the other.
  EXPECT_EQ(transform(in, 0).ori.V, 7);
  in.ori.V = 1;
  EXPECT_EQ(transform(in, -6).ori.V, 7);
  // 16 is its own inverse, so the sign makes no difference.
  EXPECT_EQ(transform(in, -16).ori.V, 16);
}

TEST_F(SxTest, NullPointersGiveTheirErrorValues) {
  SXParams p = defaults();
  int errval = SX_SUCCESS;
  EXPECT_EQ(sx_tf_params(&p, nullptr, 1, 0, &errval), nullptr);
  EXPECT_EQ(errval, SX_NULL_POINTER);
  EXPECT_EQ(sx_tf_params(nullptr, nullptr, 1, 0, nullptr), nullptr);

  float data[4] = {1, 2, 3, 4};
  errval = SX_SUCCESS;
  // A null output record is an error here, whereas sx_tf_params allocates one in that case. A null
  // input record is reported as SX_COPY_ERROR by this routine and as SX_NULL_POINTER by
  // sx_tf_params.
  EXPECT_EQ(sx_tf_img(nullptr, data, nullptr, 4, &p, data, nullptr, 4, 1, 0, &errval), -1);
  EXPECT_EQ(errval, SX_NULL_POINTER);
  errval = SX_SUCCESS;
  EXPECT_EQ(sx_tf_img(&p, data, nullptr, 4, nullptr, data, nullptr, 4, 1, 0, &errval), -1);
  EXPECT_EQ(errval, SX_COPY_ERROR);
  EXPECT_EQ(sx_tf_img(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 4, 1, 0, nullptr),
            -1);

  // A null error pointer is allowed.
  SXParams* q = sx_tf_params(nullptr, &p, 2, 0, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ori.V, 2);
  // The record was allocated by the call and belongs to the caller.
  std::free(q);
}

TEST_F(SxTest, AnglesThatAreNotFiniteGiveAnError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    SXD SXParams::*field;
    double value;
    int flag;
  };
  // The first case has its flag at 0: the value of a rotation goes into the calculation even when
  // it is not marked as given, so it still has to be finite.
  const Case cases[] = {
      {"rot1 nan, not set", &SXParams::rot1, nan, 0}, {"rot2 inf", &SXParams::rot2, inf, 1},
      {"rot3 -inf", &SXParams::rot3, -inf, 1},        {"tilt1 nan", &SXParams::tilt1, nan, 1},
      {"tilt2 inf", &SXParams::tilt2, inf, 1},        {"tilt3 nan", &SXParams::tilt3, nan, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SXParams in = defaults();
    in.*c.field = {c.value, c.flag};
    SXParams out = defaults();
    int errval = SX_SUCCESS;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sx_tf_params(&out, &in, 2, 1, &errval), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // The failure can appear when the matrix is built or when angles are taken from it. Either
    // value is accepted, so the test does not depend on which step notices the bad angle first.
    EXPECT_TRUE(errval == SX_MATRIX_CALCULATION_ERROR || errval == SX_ANGLE_CALCULATION_ERROR)
        << errval;
    EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
  }
}

TEST_F(SxTest, Orientation2MirrorsAxis1InsideTheRaster) {
  SXParams in = defaults();
  in.dim1 = {100, 1};
  in.dim2 = {50, 1};
  in.off1 = {10, 1};
  in.off2 = {5, 1};
  in.ras1 = {1000, 1};
  in.bis1 = {1, 1};
  in.cen1 = {60, 1};
  in.cen2 = {20, 0};
  // Orientation 2 reverses axis 1 only. In a raster of 1000 the mirrored PONI is 1000 - 60 = 940,
  // and the array, which covered 10 ... 110, now covers 890 ... 990, so its offset is 1000 - 100 -
  // 10 = 890.
  const SXParams out = transform(in, 2);
  EXPECT_EQ(out.ori.V, 2);
  EXPECT_EQ(out.ori.I, 1);
  EXPECT_EQ(out.off1.V, 890);
  EXPECT_EQ(out.off1.I, 1);
  EXPECT_EQ(out.cen1.V, 940);
  EXPECT_EQ(out.cen1.I, 1);
  // Axis 2 unchanged.
  EXPECT_EQ(out.off2.V, 5);
  EXPECT_EQ(out.cen2.V, 20);
  EXPECT_EQ(out.cen2.I, 0);
  // Without rotation the beam center is the PONI, but it is not given.
  EXPECT_EQ(out.bcen1.V, 940);
  EXPECT_EQ(out.bcen1.I, 0);

  // Without a raster region the PONI is mirrored inside the array; the offset stays.
  in.ras1 = {0, 0};
  in.off1.I = 0;
  const SXParams plain = transform(in, 2);
  EXPECT_EQ(plain.off1.V, 10);
  EXPECT_EQ(plain.off1.I, 0);
  // The array covers 10 ... 110, so the mirror image of x is 120 - x.
  EXPECT_EQ(plain.cen1.V, 10 + 10 + 100 - 60);
}

TEST_F(SxTest, Orientation5SwapsEveryPairedFieldWithItsFlag) {
  SXParams in = defaults();
  // In each pair the two flags differ as well as the two values. A flag that stays behind while
  // its value moves therefore gives a wrong row in the comparison.
  in.axis1 = {2, 1};
  in.axis2 = {3, 0};
  in.dim1 = {100, 0};
  in.dim2 = {50, 1};
  in.off1 = {1, 1};
  in.off2 = {2, 0};
  in.cen1 = {30, 0};
  in.cen2 = {40, 1};
  in.bis1 = {3, 1};
  in.bis2 = {4, 0};
  in.pix1 = {1e-4, 0};
  in.pix2 = {2e-4, 1};
  in.ras1 = {500, 1};
  in.ras2 = {600, 0};
  const SXParams out = transform(in, 5);
  EXPECT_EQ(out.ori.V, 5);
  // The casts are needed because braces refuse a narrowing conversion from an integer variable to
  // double.
  const std::pair<const char*, std::array<double, 4>> pairs[] = {
      {"axis",
       {double(out.axis1.V), double(out.axis1.I), double(out.axis2.V), double(out.axis2.I)}},
      {"dim", {double(out.dim1.V), double(out.dim1.I), double(out.dim2.V), double(out.dim2.I)}},
      {"off", {out.off1.V, double(out.off1.I), out.off2.V, double(out.off2.I)}},
      {"cen", {out.cen1.V, double(out.cen1.I), out.cen2.V, double(out.cen2.I)}},
      {"bis", {out.bis1.V, double(out.bis1.I), out.bis2.V, double(out.bis2.I)}},
      {"pix", {out.pix1.V, double(out.pix1.I), out.pix2.V, double(out.pix2.I)}},
      {"ras", {out.ras1.V, double(out.ras1.I), out.ras2.V, double(out.ras2.I)}},
  };
  // The rows are matched to the pairs above by index; each is the input pair with its two halves
  // exchanged.
  const std::array<double, 4> expected[] = {
      {3, 0, 2, 1}, {50, 1, 100, 0},    {2, 0, 1, 1},     {40, 1, 30, 0},
      {4, 0, 3, 1}, {2e-4, 1, 1e-4, 0}, {600, 0, 500, 1},
  };
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    EXPECT_EQ(pairs[i].second, expected[i]) << pairs[i].first;
  }
}

TEST_F(SxTest, Input2ToOutput5InvertsTheFirstCoordinateThenSwaps) {
  SXParams in = defaults();
  // Going from 2 to 5 is the transformation 6. Counted from zero that is 5, binary 101: the lowest
  // bit inverts the first coordinate and the highest swaps the two.
  in.ori = {2, 1};
  in.dim1 = {100, 1};
  in.dim2 = {50, 1};
  in.off1 = {10, 1};
  in.off2 = {5, 1};
  in.cen1 = {30, 1};
  in.cen2 = {20, 1};
  // The capture starts before the flags are set, because sx_debug_set itself prints when SX_DEBUG
  // is among them.
  testing::internal::CaptureStdout();
  sx_debug_set(SX_SHOWTEMP | SX_DEBUG);
  const SXParams out = transform(in, 5);
  const std::string log = testing::internal::GetCapturedStdout();
  qmrpack::detail::sx_reset_state();
  EXPECT_NE(log.find("  Output orientation = 5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  outp->ori.V = 5, inp->ori.V = 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  t_ori = 6\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  inv_t_ori = 7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("R[2][2] = 1, SxEps = 1e-08\n"), std::string::npos) << log;
  EXPECT_NE(log.find("inp->bcen1.V = 30 (updated)\n"), std::string::npos) << log;
  // The PONI and the beam center coincide without a rotation. The input value 30 is mirrored to 10
  // + 10 + 100 - 30 = 90 and becomes the second coordinate through the swap.
  EXPECT_NE(log.find("outp->bcen2.V = 90 (updated)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("       T[3][3] \n"), std::string::npos) << log;
  const std::size_t invert = log.find("  invert first coordinate\n");
  const std::size_t swap = log.find("  swap first and second coordinates\n");
  EXPECT_NE(invert, std::string::npos);
  EXPECT_NE(swap, std::string::npos);
  // The order is essential: the inversion uses offset and size of the input axes, which belong to
  // the other coordinate after the swap.
  EXPECT_LT(invert, swap);
  EXPECT_EQ(log.find("invert second"), std::string::npos);

  EXPECT_EQ(out.dim1.V, 50);
  EXPECT_EQ(out.dim2.V, 100);
  EXPECT_EQ(out.off1.V, 5);
  EXPECT_EQ(out.off2.V, 10);
  EXPECT_EQ(out.cen1.V, 20);
  EXPECT_EQ(out.cen2.V, 10 + 10 + 100 - 30);
}

// Image coordinates of a point after the transformation t (1 ... 8): first the inversions of
// the coordinates inside their arrays, then the swap.
std::array<double, 2> move_point(const SXParams& in, int t, std::array<double, 2> x) {
  // Counted from zero, the three lowest bits are the steps: 1 inverts the first coordinate, 2 the
  // second, 4 swaps. With offset 10 and size 100, t = 6 takes (30, 20) to (90, 20) and then to
  // (20, 90).
  const int u = t - 1;
  if (u % 2 == 1) x[0] = 2 * in.off1.V + in.dim1.V - x[0];
  if (u % 4 >= 2) x[1] = 2 * in.off2.V + in.dim2.V - x[1];
  if (u % 8 >= 4) std::swap(x[0], x[1]);
  return x;
}

TEST_F(SxTest, TheBeamCenterMovesWithTheArrayLikeThePoni) {
  std::mt19937_64 gen(41);
  for (int n = 0; n < 20; ++n) {
    SXParams in = random_geometry(gen, 1, false, 1);
    // Strong rotations, the beam center far from the PONI.
    in.rot1.V *= 2;
    in.rot2.V *= 2;
    // The identity transformation fills in the beam values that the random record leaves open.
    // They are the starting point for the expected positions.
    const SXParams same = transform(in, 1);
    // Orientations 9 ... 16 only add the reversal of a third axis, so 1 ... 8 cover all movements
    // within the plane.
    for (int t = 1; t <= 8; ++t) {
      SCOPED_TRACE(testing::Message() << "sample " << n << " orientation " << t);
      const SXParams out = transform(in, t);
      const auto cen = move_point(same, t, {same.cen1.V, same.cen2.V});
      const auto bcen = move_point(same, t, {same.bcen1.V, same.bcen2.V});
      EXPECT_NEAR(out.cen1.V, cen[0], 1e-9);
      EXPECT_NEAR(out.cen2.V, cen[1], 1e-9);
      EXPECT_NEAR(out.bcen1.V, bcen[0], 1e-9 * std::fmax(1.0, std::fabs(bcen[0])));
      EXPECT_NEAR(out.bcen2.V, bcen[1], 1e-9 * std::fmax(1.0, std::fabs(bcen[1])));
      // Reversing or swapping the pixel axes does not move the detector, so both distances stay
      // the same.
      EXPECT_NEAR(out.bdis.V, same.bdis.V, 1e-12);
      EXPECT_NEAR(out.dis.V, same.dis.V, 1e-12);
      EXPECT_EQ(out.bcen1.I, 1);
    }
  }
}

TEST_F(SxTest, EveryOrientationToEveryOtherAndBackGivesTheSameParameters) {
  std::mt19937_64 gen(42);
  for (const int pro : {1, 2}) {
    for (const bool raster : {false, true}) {
      for (std::int32_t a = 1; a <= 16; ++a) {
        const SXParams p0 = random_geometry(gen, pro, raster, a);
        // The way back is compared with this record and not with p0, because p0 lacks the beam
        // values and tilts that a transformation adds along with their flags.
        const SXParams start = transform(p0, a);
        // The identity transformation keeps every given array value and rotation.
        for (const DoubleField& f : kDoubleFields) {
          if ((p0.*f.field).I) {
            EXPECT_NEAR((start.*f.field).V, (p0.*f.field).V, 1e-12) << f.name;
          }
        }
        for (std::int32_t b = 1; b <= 16; ++b) {
          SCOPED_TRACE(testing::Message()
                       << "pro " << pro << " raster " << raster << " " << a << " -> " << b);
          const SXParams there = transform(p0, b);
          EXPECT_EQ(there.ori.V, b);
          // The second transformation gets a record in which the derived values are marked as
          // given. It must arrive at the same numbers, so the given and the derived values have to
          // stay consistent.
          expect_same(transform(there, a), start);
        }
      }
    }
  }
}

TEST_F(SxTest, TheSameOrientationNormalizesTheAnglesAndKeepsTheArray) {
  SXParams in = defaults();
  in.dim1 = {10, 1};
  in.cen1 = {3, 1};
  // A full turn more than 0.1 must come back as 0.1.
  in.rot1 = {2 * kPi + 0.1, 1};
  in.rot3 = {-kPi, 1};
  const SXParams out = transform(in, 0);
  EXPECT_NEAR(out.rot1.V, 0.1, 1e-12);
  // Compared exactly: -pi is outside the half-open range and has to become +pi itself, not a
  // neighbouring number.
  EXPECT_EQ(out.rot3.V, kPi);
  EXPECT_EQ(out.rot1.I, 1);
  // The tilts are another description of the same rotation, so they count as known as soon as one
  // rotation angle is given.
  EXPECT_EQ(out.tilt1.I, 1);
  EXPECT_EQ(out.cen1.V, 3);
  EXPECT_EQ(out.dim1.V, 10);
}

TEST_F(SxTest, GivenTiltsAreUsedWhenNoRotationIsGiven) {
  SXParams in = defaults();
  in.tilt1 = {0.3, 1};
  in.tilt2 = {0.2, 1};
  in.tilt3 = {-0.1, 1};
  const SXParams out = transform(in, 1);
  // The tilts are turned into rotations and calculated back from them, so this checks a round trip
  // through both conversions.
  EXPECT_NEAR(out.tilt1.V, 0.3, 1e-12);
  EXPECT_NEAR(out.tilt2.V, 0.2, 1e-12);
  EXPECT_NEAR(out.tilt3.V, -0.1, 1e-12);
  EXPECT_EQ(out.rot1.I, 1);
  // A given rotation wins over the tilts.
  in.rot1 = {0.25, 1};
  const SXParams both = transform(in, 1);
  // If the tilts of the input were still used here, rot1 would follow from them and differ from
  // 0.25.
  EXPECT_NEAR(both.rot1.V, 0.25, 1e-12);
}

TEST_F(SxTest, MissingPoniValuesAreCompletedFromTheBeamValues) {
  struct Case {
    const char* name;
    int pro;
    int rot;
    double rot1;  // given when not 0
    double dis;
    // The flags tell whether a calculated value may count as known. Values are filled in either
    // way, but the flags depend on the projection, the rot argument and the given angles.
    int dis_flag;
    double cen2;
    int cen_flag;
    int rot_flag;
    int bcen_flag;
  };
  // Beam center (500, 600) at distance 2, pixels 1e-4, PONI not given. With a rotation rot1
  // the PONI 2 is 2 * sin(rot1) / 1e-4 pixels away and at the distance 2 * cos(rot1).
  const double s = std::sin(0.2), c = std::cos(0.2);
  // For rot1 = 0.2 the distance is 2 * 0.98007 = 1.96013, and the PONI moves by 2 * 0.19867 / 1e-4
  // = 3973.4 pixels to about 4573.4. In the first case nothing says that the detector is not
  // rotated, so the derived values stay unmarked.
  const Case cases[] = {
      {"no rotation", 1, 0, 0.0, 2.0, 0, 600, 0, 0, 0},
      {"beam values stand for the rotation", 1, 1, 0.0, 2.0, 1, 600, 1, 1, 1},
      {"given rotation", 1, 0, 0.2, 2 * c, 1, 600 + 2 * s / 1e-4, 1, 1, 1},
      {"waxs", 2, 0, 0.0, 2.0, 1, 600, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SXParams in = defaults();
    in.pro = {k.pro, 1};
    in.pix1 = {1e-4, 1};
    in.pix2 = {1e-4, 1};
    in.bcen1 = {500, 1};
    in.bcen2 = {600, 1};
    in.bdis = {2, 1};
    // Left alone when 0, because setting the flag would turn the missing rotation into a given
    // one.
    if (k.rot1 != 0.0) in.rot1 = {k.rot1, 1};
    const SXParams out = transform(in, 1, k.rot);
    EXPECT_NEAR(out.dis.V, k.dis, 1e-12);
    EXPECT_EQ(out.dis.I, k.dis_flag);
    EXPECT_NEAR(out.cen1.V, 500, 1e-9);
    EXPECT_NEAR(out.cen2.V, k.cen2, 1e-9);
    EXPECT_EQ(out.cen1.I, k.cen_flag);
    EXPECT_EQ(out.cen2.I, k.cen_flag);
    EXPECT_EQ(out.rot1.I, k.rot_flag);
    EXPECT_EQ(out.tilt2.I, k.rot_flag);
    // The beam values are recomputed from the PONI values and come back.
    EXPECT_NEAR(out.bcen1.V, 500, 1e-9);
    EXPECT_NEAR(out.bcen2.V, 600, 1e-9);
    EXPECT_NEAR(out.bdis.V, 2, 1e-12);
    EXPECT_EQ(out.bcen1.I, k.bcen_flag);
  }
}

TEST_F(SxTest, ADetectorPlaneParallelToTheBeamLeavesPoniAndBeamValues) {
  SXParams in = defaults();
  // The cosine of this angle is only about 6e-17, far below the limit 1e-8 that the debug output
  // shows as SxEps. Beam center and beam distance would need a division by it.
  in.rot1 = {kPi / 2, 1};
  in.bdis = {5, 1};
  in.bcen1 = {7, 1};
  in.bcen2 = {8, 0};
  in.cen1 = {3, 0};
  const SXParams out = transform(in, 1);
  // This is the default distance, still unmarked: nothing is derived from the given beam distance
  // 5.
  EXPECT_EQ(out.dis.V, 1);
  EXPECT_EQ(out.dis.I, 0);
  EXPECT_EQ(out.cen1.V, 3);
  EXPECT_EQ(out.cen2.V, 0);
  EXPECT_EQ(out.bdis.V, 5);
  EXPECT_EQ(out.bdis.I, 1);
  EXPECT_EQ(out.bcen1.V, 7);
  EXPECT_EQ(out.bcen2.V, 8);
  EXPECT_EQ(out.bcen2.I, 0);
}

TEST_F(SxTest, ZeroPixelSizesGiveCalculationErrors) {
  struct Case {
    const char* name;
    bool bcen_given;
    bool cen_given;
    int errval;
  };
  // The error value tells which step divided by the pixel size first. A missing beam center or
  // PONI is completed from the other one; when both are given, that step is not needed and the
  // failure comes with the beam center of the output.
  const Case cases[] = {
      {"beam center from PONI", false, true, SX_BEAMCENTER_CALCULATION_ERROR},
      {"PONI from beam center", true, false, SX_CENTER_CALCULATION_ERROR},
      {"both given: output beam center", true, true, SX_BEAMCENTER_CALCULATION_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SXParams in = defaults();
    in.pix1 = {0, 1};
    in.cen1.I = c.cen_given ? 1 : 0;
    in.bcen1.I = c.bcen_given ? 1 : 0;
    SXParams out = defaults();
    // Another marker value: the calculation fails late, yet the output record must not be written
    // in part.
    out.wvl.V = 77;
    int errval = SX_SUCCESS;
    EXPECT_EQ(sx_tf_params(&out, &in, 1, 0, &errval), nullptr);
    EXPECT_EQ(errval, c.errval);
    EXPECT_EQ(out.wvl.V, 77);
  }
}

// Order arrays of the two-dimensional orientations; 9 ... 16 reverse a third axis of size 1.
constexpr int kOrders[8][2] = {{1, 2}, {-1, 2}, {1, -2}, {-1, -2},
                               {2, 1}, {2, -1}, {-2, 1}, {-2, -1}};

// Stored sizes and the element index of normal pixel n for an array of normal sizes `dims`
// stored in orientation `ori`: stored axis i runs along normal axis |order[i]|, backwards
// when the entry is negative.
std::array<int, 2> stored_dims(int ori, std::array<int, 2> dims) {
  // The remainder maps 9 ... 16 to the same eight patterns, which is correct as long as the third
  // axis has size 1.
  const int* o = kOrders[(ori - 1) % 8];
  // Orientation 5 has the order (2, 1), so normal sizes of 4 x 3 are stored as 3 x 4.
  return {dims[std::abs(o[0]) - 1], dims[std::abs(o[1]) - 1]};
}
int stored_index(int ori, std::array<int, 2> dims, std::array<int, 2> n) {
  const int* o = kOrders[(ori - 1) % 8];
  int s[2];
  for (int i = 0; i < 2; ++i) {
    const int k = std::abs(o[i]) - 1;
    // A reversed axis counts from its far end: in orientation 2 with sizes 4 x 3 the normal pixel
    // (0, 1) is stored at (3, 1), which is element 3 + 1 * 4 = 7.
    s[i] = o[i] > 0 ? n[k] : dims[k] - 1 - n[k];
  }
  return s[0] + s[1] * stored_dims(ori, dims)[0];
}

TEST_F(SxTest, ImagesAreReorderedAsTheirOrientationsSay) {
  // Unequal sizes make a forgotten swap visible.
  const std::array<int, 2> normal = {4, 3};
  const int size = normal[0] * normal[1];
  for (int a = 1; a <= 16; ++a) {
    for (int b = 1; b <= 16; ++b) {
      SCOPED_TRACE(testing::Message() << a << " -> " << b);
      const std::array<int, 2> in_dims = stored_dims(a, normal);
      SXParams in = defaults();
      in.ori = {a, 1};
      in.dim1 = {in_dims[0], 1};
      in.dim2 = {in_dims[1], 1};
      std::vector<float> data(size), variance(size);
      for (int i = 0; i < size; ++i) {
        data[static_cast<std::size_t>(i)] = static_cast<float>(i);
        // Data and variance have no value in common, so exchanged arrays would be noticed.
        variance[static_cast<std::size_t>(i)] = static_cast<float>(100 + i);
      }
      // -1 does not occur in the input, so an element that is never written keeps a wrong value.
      std::vector<float> data_out(size, -1), variance_out(size, -1);
      SXParams out = defaults();
      int errval = -1;
      ASSERT_EQ(sx_tf_img(&out, data_out.data(), variance_out.data(), size, &in, data.data(),
                          variance.data(), sizeof(float), b, 1, &errval),
                0);
      EXPECT_EQ(errval, SX_SUCCESS);
      EXPECT_EQ(out.ori.V, b);
      const std::array<int, 2> out_dims = stored_dims(b, normal);
      EXPECT_EQ(out.dim1.V, out_dims[0]);
      EXPECT_EQ(out.dim2.V, out_dims[1]);
      for (int n1 = 0; n1 < normal[0]; ++n1) {
        for (int n2 = 0; n2 < normal[1]; ++n2) {
          // Each normal pixel is looked up in both arrays through the model above. The input and
          // output orientations are thus tested separately, not only their combination.
          const auto i = static_cast<std::size_t>(stored_index(a, normal, {n1, n2}));
          const auto o = static_cast<std::size_t>(stored_index(b, normal, {n1, n2}));
          EXPECT_EQ(data_out[o], data[i]) << n1 << "," << n2;
          EXPECT_EQ(variance_out[o], variance[i]) << n1 << "," << n2;
        }
      }

      // In place, with the same record as input and output, as images are brought to a
      // common orientation.
      SXParams same = in;
      std::vector<float> inplace = data;
      ASSERT_EQ(sx_tf_img(&same, inplace.data(), nullptr, size, &same, inplace.data(), nullptr,
                          sizeof(float), b, 1, &errval),
                0);
      // Input and output are the same memory here, so elements must not be overwritten before they
      // are read; the result has to match that of separate arrays.
      EXPECT_EQ(inplace, data_out);
      expect_same(same, out);
    }
  }
}

TEST_F(SxTest, AMarkedPixelAtThePoniStaysAtThePoni) {
  // Parameters and data must move together: a pixel marked at the PONI of the input is found
  // at the PONI of the output, for every pair of orientations.
  const std::array<int, 2> normal = {5, 3};
  const int size = normal[0] * normal[1];
  for (int a = 1; a <= 16; ++a) {
    for (int b = 1; b <= 16; ++b) {
      SCOPED_TRACE(testing::Message() << a << " -> " << b);
      const std::array<int, 2> in_dims = stored_dims(a, normal);
      SXParams in = defaults();
      in.ori = {a, 1};
      in.dim1 = {in_dims[0], 1};
      in.dim2 = {in_dims[1], 1};
      in.off1 = {0, 1};
      in.off2 = {0, 1};
      in.cen1 = {1.5, 1};  // the centre of stored pixel (1, 2)
      in.cen2 = {2.5, 1};
      std::vector<float> data(size, 0.0f);
      // The first axis runs fastest, so pixel (1, 2) is element 1 + 2 * 5 = 11 in an array of 5 x
      // 3.
      data[static_cast<std::size_t>(1 + 2 * in_dims[0])] = 1.0f;
      SXParams out = defaults();
      int errval = -1;
      ASSERT_EQ(sx_tf_img(&out, data.data(), nullptr, size, &in, data.data(), nullptr,
                          sizeof(float), b, 1, &errval),
                0);
      int marked = -1;
      for (int i = 0; i < size; ++i) {
        if (data[static_cast<std::size_t>(i)] == 1.0f) marked = i;
      }
      ASSERT_GE(marked, 0);
      // From 1 to 2 the mark moves from element 11 to 13: 13 % 5 + 0.5 = 3.5, and the mirrored
      // PONI is 5 - 1.5 = 3.5. The division in the next line is an integer division and gives the
      // row.
      EXPECT_EQ(out.cen1.V, marked % out.dim1.V + 0.5);
      EXPECT_EQ(out.cen2.V, marked / out.dim1.V + 0.5);
    }
  }
}

TEST_F(SxTest, ImagePairsWithAMissingMemberAreSkipped) {
  SXParams in = defaults();
  in.ori = {1, 1};
  in.dim1 = {2, 1};
  in.dim2 = {2, 1};
  const float data[4] = {1, 2, 3, 4};
  const float variance[4] = {5, 6, 7, 8};
  float data_out[4] = {0, 0, 0, 0};
  float variance_out[4] = {0, 0, 0, 0};
  SXParams out = defaults();
  int errval = -1;
  // Only the variance pair is complete; orientation 2 reverses axis 1.
  ASSERT_EQ(
      sx_tf_img(&out, nullptr, variance_out, 4, &in, data, variance, sizeof(float), 2, 0, &errval),
      0);
  EXPECT_EQ(errval, SX_SUCCESS);
  // Axis 1 is reversed within each row, so 5, 6 becomes 6, 5 while the rows keep their order.
  const float reversed[4] = {6, 5, 8, 7};
  EXPECT_EQ(std::memcmp(variance_out, reversed, sizeof reversed), 0);
  // No pair complete: only the parameters.
  ASSERT_EQ(
      sx_tf_img(&out, data_out, nullptr, 4, &in, nullptr, variance, sizeof(float), 5, 0, &errval),
      0);
  EXPECT_EQ(out.ori.V, 5);
  // The output array had no input partner and must be left as it was, although the parameters were
  // transformed.
  EXPECT_EQ(data_out[0], 0);
  // An input orientation 0 counts as 1.
  in.ori.V = 0;
  ASSERT_EQ(sx_tf_img(&out, data_out, nullptr, 4, &in, data, nullptr, sizeof(float), 2, 0, &errval),
            0);
  const float data_reversed[4] = {2, 1, 4, 3};
  EXPECT_EQ(std::memcmp(data_out, data_reversed, sizeof data_reversed), 0);
}

TEST_F(SxTest, TooSmallOutputArraysFailAfterTheParametersWereWritten) {
  SXParams in = defaults();
  in.ori = {1, 1};
  in.dim1 = {3, 1};
  in.dim2 = {2, 1};
  const float data[6] = {1, 2, 3, 4, 5, 6};
  float data_out[6] = {0, 0, 0, 0, 0, 0};
  SXParams out = defaults();
  int errval = SX_SUCCESS;
  // The capacity counts elements: 3 * 2 = 6 are needed and 5 are offered. Only the arrays are
  // refused, so on this error the output record already describes the new orientation.
  EXPECT_EQ(sx_tf_img(&out, data_out, nullptr, 5, &in, data, nullptr, sizeof(float), 5, 0, &errval),
            -1);
  EXPECT_EQ(errval, SX_ARRAY_TOOSMALL);
  EXPECT_EQ(errtext(errval), "array size too small");
  EXPECT_EQ(out.ori.V, 5);
  EXPECT_EQ(out.dim1.V, 2);
  EXPECT_EQ(out.dim2.V, 3);
  EXPECT_EQ(data_out[0], 0);

  // Negative sizes pass the capacity test and are refused by the reordering.
  in.dim1 = {-3, 1};
  testing::internal::CaptureStderr();
  // The product -3 * 2 = -6 is not larger than 6, so the capacity test cannot catch it.
  EXPECT_EQ(sx_tf_img(&out, data_out, nullptr, 6, &in, data, nullptr, sizeof(float), 2, 0, &errval),
            -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: raster_order_normalization:", 0), 0u) << err;
  // Failures of the reordering are reported above SX_RASTER_ERROR. They have no text of their own,
  // so the general one is returned.
  EXPECT_GT(errval, SX_RASTER_ERROR);
  EXPECT_EQ(errtext(errval), "error value");
}

TEST_F(SxTest, DebugOutputOfTransformations) {
  SXParams in = defaults();
  in.ori = {2, 1};
  in.dim1 = {2, 1};
  in.dim2 = {2, 1};
  float data[4] = {1, 2, 3, 4};
  SXParams out = defaults();
  int errval = -1;

  testing::internal::CaptureStdout();
  ASSERT_EQ(sx_tf_img(&out, data, nullptr, 4, &in, data, nullptr, sizeof(float), 5, 0, &errval), 0);
  // Without debug flags a successful call must not write to stdout at all.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // Called after the capture has started, since its own list of settings is printed as well; the
  // search below skips over that text.
  sx_debug_set(SX_DEBUG | SX_SHOWDATA);
  ASSERT_EQ(sx_tf_img(&out, data, nullptr, 4, &in, data, nullptr, sizeof(float), 5, 0, &errval), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  qmrpack::detail::sx_reset_state();
  // The parameters are finished before the arrays are reordered. For the same pair 2 -> 5 the
  // parameter log shows the transformation 6 with the inverse 7, and 7 is the one applied to the
  // arrays.
  const char* expected_in_order[] = {
      "sx_tf_img BEGIN\n",
      "sx_tf_params BEGIN\n",
      "  Input parameters\n",
      "  invert first coordinate\n",
      "  swap first and second coordinates\n",
      "  Output parameters\n",
      "sx_tf_params END\n",
      "  reorder arrays: orientation 2 -> 5\n"
      "    order_in=2\n"
      "    order_out=5\n"
      "    order_out_inv=5\n"
      "    order_tf=7\n",
      "sx_tf_img END\n",
  };
  std::size_t at = 0;
  for (const char* piece : expected_in_order) {
    const std::size_t found = log.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\nin\n" << log;
    // Continuing from the last match makes the loop check the order of the pieces and not only
    // their presence.
    if (found != std::string::npos) at = found;
  }

  testing::internal::CaptureStdout();
  sx_debug_set(SX_DEBUG);
  // The closing line has to appear on the error path too. Orientation 17 is out of range, so the 3
  // it prints is the value of SX_INVALID_ORIENTATION.
  EXPECT_EQ(sx_tf_params(&out, &in, 17, 0, &errval), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("sx_tf_params END (errval=3)\n"),
            std::string::npos);
}

}  // namespace
