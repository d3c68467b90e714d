/*
 * Tests the conversions between the center and distance at the PONI and those of the direct beam
 * on a tilted detector. Random rotations are run forward, compared with closed formulas, and run
 * back to the starting values. Further tests cover denominators too small to divide by, where the
 * result must stay as it was, and null pointers, which are also reported on stderr.
 */
#include "qmrpack/geometry/r2t.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using Mat = std::array<std::array<double, 3>, 3>;

constexpr double kPi = 3.141592653589793;

Mat mul(const Mat& a, const Mat& b) {
  Mat m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    }
  }
  return m;
}

// A rotation built from turns about the three axes.
Mat rotation(double a, double b, double c) {
  const Mat x{{{1, 0, 0}, {0, std::cos(a), std::sin(a)}, {0, -std::sin(a), std::cos(a)}}};
  const Mat y{{{std::cos(b), 0, -std::sin(b)}, {0, 1, 0}, {std::sin(b), 0, std::cos(b)}}};
  const Mat z{{{std::cos(c), std::sin(c), 0}, {-std::sin(c), std::cos(c), 0}, {0, 0, 1}}};
  // The product makes R33 = cos(a) * cos(b), so a = pi/2 puts the detector plane parallel to the
  // beam whatever c is.
  return mul(mul(z, x), y);
}

// Copies the nested std::array into the plain array that the r2t functions take.
struct Raw {
  double r[3][3];
  explicit Raw(const Mat& m) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
    }
  }
};

// Relative above 1, absolute below: 1e-9 for a value of 0.5, 1e-6 for 1000.
double tol(double x) { return 1e-9 * std::fmax(1.0, std::fabs(x)); }

// For a rotation the beam hits the detector at an offset -dis * (R13, R23) / R33 from the
// PONI, at the distance dis / R33.
TEST(R2t, ConversionsAgreeWithTheClosedFormsAndInvertEachOther) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937_64 gen(31);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::uniform_real_distribution<double> pixel(5e-5, 2e-4);
  std::uniform_real_distribution<double> center(-500.0, 2500.0);
  std::uniform_real_distribution<double> distance(0.1, 5.0);
  int tested = 0;
  while (tested < 1000) {
    const Mat m = rotation(angle(gen), angle(gen), angle(gen));
    // Dividing by R33 magnifies errors, here at most fivefold. Skipped rotations are not counted,
    // so 1000 are really tested.
    if (std::fabs(m[2][2]) < 0.2) continue;
    ++tested;
    const Raw R(m);
    const double pix1 = pixel(gen), pix2 = pixel(gen);
    const double cen1 = center(gen), cen2 = center(gen), dis = distance(gen);
    SCOPED_TRACE(testing::Message() << "R33 " << m[2][2] << " cen " << cen1 << ", " << cen2);

    double bcen1 = 0, bcen2 = 0, bdis = 0;
    ASSERT_EQ(r2t_bcen1(&bcen1, pix1, cen1, dis, R.r), 0);
    ASSERT_EQ(r2t_bcen2(&bcen2, pix2, cen2, dis, R.r), 0);
    ASSERT_EQ(r2t_bdis(&bdis, dis, R.r), 0);
    EXPECT_NEAR(bcen1, cen1 - dis * m[0][2] / (pix1 * m[2][2]), tol(bcen1));
    EXPECT_NEAR(bcen2, cen2 - dis * m[1][2] / (pix2 * m[2][2]), tol(bcen2));
    EXPECT_NEAR(bdis, dis / m[2][2], tol(bdis));

    double back1 = 0, back2 = 0, back_dis = 0;
    ASSERT_EQ(r2t_cen1(&back1, pix1, bcen1, bdis, R.r), 0);
    ASSERT_EQ(r2t_cen2(&back2, pix2, bcen2, bdis, R.r), 0);
    ASSERT_EQ(r2t_dis(&back_dis, bdis, R.r), 0);
    // The tolerance follows bcen1, not cen1. With distance 5, pixel 5e-5 and R33 0.2 the offset
    // approaches 490000 pixels, and subtracting it again leaves an error of that scale.
    EXPECT_NEAR(back1, cen1, tol(bcen1));
    EXPECT_NEAR(back2, cen2, tol(bcen2));
    EXPECT_NEAR(back_dis, dis, 1e-12);
  }
}

TEST(R2t, DegenerateDenominatorsFailAndLeaveTheResult) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Raw tilted(rotation(0.3, 0.2, 0.1));
  // Detector plane parallel to the beam: R33 = 0.
  const Raw parallel(rotation(kPi / 2, 0.0, 0.4));
  const Raw zero(Mat{});
  struct Case {
    const char* name;
    // A reference, so that the checks below can tell the matrices apart by address.
    const Raw& R;
    double pix;
    bool beam_ok;  // bcen1, bcen2, bdis
    bool poni_ok;  // cen1, cen2, dis
  };
  // The parallel case separates the two groups: the beam conversions divide by R33, about 0 here,
  // while the PONI conversions still succeed.
  const Case cases[] = {
      {"tilted", tilted, 1e-4, true, true},
      {"pixel 0", tilted, 0.0, false, false},
      {"pixel below eps", tilted, 1e-13, false, false},
      {"pixel nan", tilted, nan, false, false},
      {"parallel", parallel, 1e-4, false, true},
      {"singular", zero, 1e-4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int beam = c.beam_ok ? 0 : -1;
    const int poni = c.poni_ok ? 0 : -1;
    // A marker that a failing call must not overwrite.
    double v = 42;
    EXPECT_EQ(r2t_bcen1(&v, c.pix, 10, 1, c.R.r), beam);
    EXPECT_EQ(r2t_bcen2(&v, c.pix, 10, 1, c.R.r), beam);
    if (!c.beam_ok) {
      EXPECT_EQ(v, 42.0);
    }
    v = 42;
    EXPECT_EQ(r2t_cen1(&v, c.pix, 10, 1, c.R.r), poni);
    EXPECT_EQ(r2t_cen2(&v, c.pix, 10, 1, c.R.r), poni);
    if (!c.poni_ok) {
      EXPECT_EQ(v, 42.0);
    }
    // The distances do not depend on the pixel size.
    const bool singular = &c.R == &zero;
    v = 42;
    // The three bad pixel cases use the tilted matrix, so both distances succeed there.
    EXPECT_EQ(r2t_bdis(&v, 1, c.R.r), &c.R == &tilted ? 0 : -1);
    EXPECT_EQ(r2t_dis(&v, 1, c.R.r), singular ? -1 : 0);
  }
}

TEST(R2t, NullPointersPrintTheRoutineAndFail) {
  const Raw R(rotation(0.1, 0.2, 0.3));
  double v = 0;
  struct Case {
    const char* name;
    int result;
  };
  // Capturing must start before the array, because its initializers make the calls. They run in
  // order, which fixes the order of the expected messages.
  testing::internal::CaptureStderr();
  const Case cases[] = {
      {"r2t_bcen1", r2t_bcen1(nullptr, 1, 0, 1, R.r)},
      {"r2t_bcen1", r2t_bcen1(&v, 1, 0, 1, nullptr)},
      {"r2t_bcen2", r2t_bcen2(nullptr, 1, 0, 1, R.r)},
      {"r2t_bdis", r2t_bdis(nullptr, 1, R.r)},
      {"r2t_cen1", r2t_cen1(nullptr, 1, 0, 1, R.r)},
      {"r2t_cen2", r2t_cen2(&v, 1, 0, 1, nullptr)},
      {"r2t_dis", r2t_dis(nullptr, 1, R.r)},
  };
  const std::string err = testing::internal::GetCapturedStderr();
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
    expected += std::string("ERROR: ") + c.name + ": NULL pointer\n";
  }
  EXPECT_EQ(err, expected);
  // Degenerate denominators are no programming errors: they print nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(r2t_bcen1(&v, 0.0, 0, 1, R.r), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
