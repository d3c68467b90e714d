/*
 * Tests the conversion between three tilt angles and a 3x3 rotation matrix in both directions,
 * together with the determinant, rotation test, scaling and transposition helpers. The expected
 * matrix is built independently from elementary turns. Angles found for a matrix are judged first
 * by the matrix they give back, since different tilts can describe the same one. Random tilts
 * cover the general case, and fixed ones aim at tilt2 near 0 and pi, where tilt1 and tilt3 stop
 * being separately defined. Failing calls are judged by their return value of -1 and by what they
 * print on stderr.
 */
#include "qmrpack/geometry/tilt3d.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using Mat = std::array<std::array<double, 3>, 3>;

constexpr double kPi = 3.141592653589793;

// Rotations of the coordinate system about one axis; the tilt matrix is a turn by tilt2 about
// the first axis between two turns about the third: Z(-e) * X(tilt2) * Z(e + tilt3) with
// e = tilt1 + pi/2.
Mat rx(double a) {
  // The signs are those of a change of coordinates, not of a turned vector: with a = pi/2 the
  // vector (0, 1, 0) becomes (0, 0, -1).
  const double c = std::cos(a), s = std::sin(a);
  return Mat{{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Mat rz(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return Mat{{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}

Mat mul(const Mat& a, const Mat& b) {
  // Must start at zero, because the innermost loop only adds.
  Mat m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    }
  }
  return m;
}

double det(const Mat& m) {
  // Cofactors of the first row. The minus sign of the middle one is already worked into cy, so the
  // three products are simply added.
  const double cx = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double cy = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double cz = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  return m[0][0] * cx + m[0][1] * cy + m[0][2] * cz;
}

// Largest deviation of a single entry, so that a tolerance bounds each of the nine entries.
double max_diff(const Mat& a, const double b[3][3]) {
  double d = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) d = std::fmax(d, std::fabs(a[i][j] - b[i][j]));
  }
  return d;
}

Mat to_mat(const double r[3][3]) {
  Mat m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = r[i][j];
  }
  return m;
}

void to_array(const Mat& m, double r[3][3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
  }
}

Mat matrix_of(const double tilt[3]) {
  double r[3][3];
  // EXPECT rather than ASSERT: the ASSERT macros leave with a plain return, which does not compile
  // in a function that returns a value. The same holds for extract.
  EXPECT_EQ(tilt3d_matrix(tilt, r), 0);
  return to_mat(r);
}

// Half-open, because -pi and pi are the same direction and only one of them may come out.
bool in_range(double a) { return a > -kPi && a <= kPi; }

// Distance of two angles on the circle.
double angle_diff(double a, double b) {
  // remainder rounds to the nearest whole turn, so angles on both sides of the seam are close: 3.1
  // and -3.1 differ by 6.2, which becomes about -0.083 and a distance of 0.083.
  const double d = std::remainder(a - b, 2 * kPi);
  return std::fabs(d);
}

// Extracts the tilts of `m`, checks their ranges and that they give `m` back within `tol`.
std::array<double, 3> extract(const Mat& m, double tol) {
  double r[3][3];
  to_array(m, r);
  // 9 lies outside both permitted ranges, so an output that was never written fails the range
  // checks below.
  double out[3] = {9, 9, 9};
  EXPECT_EQ(tilt3d_angles(out, r), 0);
  EXPECT_TRUE(in_range(out[0]) && in_range(out[2])) << out[0] << " " << out[2];
  EXPECT_TRUE(out[1] >= 0.0 && out[1] <= kPi) << out[1];
  double back[3][3];
  EXPECT_EQ(tilt3d_matrix(out, back), 0);
  EXPECT_LT(max_diff(m, back), tol);
  return {out[0], out[1], out[2]};
}

TEST(Tilt3dMatrix, IsATurnBetweenTwoTurnsAboutTheThirdAxisAndOrthonormal) {
  std::mt19937_64 gen(21);
  // Reaches beyond pi on both sides, so the matrix must also be right for angles that are not
  // reduced to one turn.
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  const Mat identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (int n = 0; n < 500; ++n) {
    const double tilt[3] = {angle(gen), angle(gen), angle(gen)};
    SCOPED_TRACE(testing::Message() << tilt[0] << ", " << tilt[1] << ", " << tilt[2]);
    const double e = tilt[0] + kPi / 2;
    const Mat m = matrix_of(tilt);
    double r[3][3];
    to_array(m, r);
    // With tilt2 = 0 the middle turn vanishes and the outer ones combine to Z(tilt3), so tilt1
    // drops out. With tilt2 = pi they combine to X(pi) * Z(2e + tilt3), and only that sum is
    // fixed. The degenerate cases further down rest on this.
    EXPECT_LT(max_diff(mul(mul(rz(-e), rx(tilt[1])), rz(e + tilt[2])), r), 1e-14);
    Mat mt{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) mt[i][j] = m[j][i];
    }
    double mmt[3][3];
    to_array(mul(m, mt), mmt);
    EXPECT_LT(max_diff(identity, mmt), 1e-15);
    // Orthonormal rows alone would also admit a reflection; a determinant of +1 rules it out.
    EXPECT_NEAR(det(m), 1.0, 1e-15);
  }
}

TEST(Tilt3dAngles, GiveBackTheMatrixAndForAnOpenTilt2TheAngles) {
  std::mt19937_64 gen(22);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (int n = 0; n < 2000; ++n) {
    const double tilt[3] = {angle(gen), angle(gen), angle(gen)};
    SCOPED_TRACE(testing::Message() << tilt[0] << ", " << tilt[1] << ", " << tilt[2]);
    const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
    // A negative tilt2 gives the same matrix as the positive one with tilt1 turned by pi.
    const double t2 = std::fabs(tilt[1]);
    // Close to 0 and pi the single angles are badly determined, so there only the matrix check in
    // extract counts.
    if (t2 > 0.01 && t2 < kPi - 0.01) {
      // For example, tilt1 = 0.4 with tilt2 = -0.5 is expected as 0.4 + pi = 3.54 with 0.5.
      // extract has to deliver -2.74 to stay in range, which is why the comparison runs on the
      // circle.
      const double t1 = tilt[1] > 0 ? tilt[0] : tilt[0] + kPi;
      EXPECT_LT(angle_diff(out[0], t1), 1e-12);
      EXPECT_NEAR(out[1], t2, 1e-12);
      EXPECT_LT(angle_diff(out[2], tilt[2]), 1e-12);
    }
  }
}

TEST(Tilt3dAngles, DegenerateAndBoundaryCasesGiveBackTheMatrix) {
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  // Keeps clear of 0 and pi, so that tilt1 is determined and can be compared with the input.
  std::uniform_real_distribution<double> open_tilt2(0.1, 3.0);
  // tilt2 = 0: detector facing the beam, only the turn in the plane is defined.
  for (int n = 0; n < 200; ++n) {
    const double tilt[3] = {angle(gen), 0.0, angle(gen)};
    SCOPED_TRACE(testing::Message() << tilt[0] << ", 0, " << tilt[2]);
    const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
    // tilt1 has no influence on the matrix here, so a fixed value is expected whatever went in:
    // -pi/2, the one that makes e zero.
    EXPECT_EQ(out[0], -tilt3d_pi / 2);
    EXPECT_EQ(out[1], 0.0);
    // -0.0 compares equal to 0.0, so the check above would not notice a negative zero.
    EXPECT_FALSE(std::signbit(out[1]));
  }
  // tilt2 = pi: detector facing away.
  for (int n = 0; n < 200; ++n) {
    const double tilt[3] = {angle(gen), tilt3d_pi, angle(gen)};
    SCOPED_TRACE(testing::Message() << tilt[0] << ", pi, " << tilt[2]);
    const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
    // Only tilt2 can be compared: many pairs of tilt1 and tilt3 share the same 2e + tilt3.
    EXPECT_NEAR(out[1], kPi, 1e-12);
  }
  // tilt1 at and around -pi/2 and pi, where t1 = tilt1 + pi/2 crosses 0 or +-pi/2.
  const double tilt1s[] = {-tilt3d_pi / 2, -tilt3d_pi / 2 + 1e-13, -tilt3d_pi / 2 - 1e-13,
                           tilt3d_pi,      tilt3d_pi - 1e-13,      -tilt3d_pi + 1e-13,
                           tilt3d_pi / 2};
  for (const double tilt1 : tilt1s) {
    for (int n = 0; n < 50; ++n) {
      const double tilt[3] = {tilt1, open_tilt2(gen), angle(gen)};
      SCOPED_TRACE(testing::Message() << tilt[0] << ", " << tilt[1] << ", " << tilt[2]);
      const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
      // tilt1 enters the matrix multiplied by sin(tilt2), about 0.1 at the lower end, so rounding
      // errors weigh up to ten times as much in it; hence the wider tolerance.
      EXPECT_LT(angle_diff(out[0], tilt1), 1e-11);
      EXPECT_NEAR(out[1], tilt[1], 1e-12);
    }
  }
}

TEST(Tilt3dAngles, SmallTilt2ValuesStayOnTheRegularPath) {
  // Well above the tolerance, but with 1 - cos(tilt2) below it.
  std::mt19937_64 gen(24);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  // 1 - cos(x) is about x*x/2, so 1e-5 leaves only 5e-11 there. Rounding of 1e-16 in the cosine
  // would then shift tilt2 by about 1e-11, more than the 1e-12 allowed below, whereas the sine
  // still carries the angle in full.
  for (const double tilt2 : {1e-4, 3e-5, 1e-6, 1e-7, -1e-5, tilt3d_pi - 1e-5}) {
    for (int n = 0; n < 50; ++n) {
      const double tilt[3] = {angle(gen), tilt2, angle(gen)};
      SCOPED_TRACE(testing::Message() << tilt[0] << ", " << tilt[1] << ", " << tilt[2]);
      const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
      EXPECT_NEAR(out[1], std::fabs(tilt2), 1e-12);
    }
  }
}

TEST(Tilt3dAngles, TheIdentityHasTheTiltsMinusHalfPiZeroZero) {
  double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double out[3];
  ASSERT_EQ(tilt3d_angles(out, r), 0);
  EXPECT_EQ(out[0], -tilt3d_pi / 2);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);
  double back[3][3];
  ASSERT_EQ(tilt3d_matrix(out, back), 0);
  // Exact equality can be asked for because e is 0 for these tilts and each of the three turns is
  // by zero.
  EXPECT_EQ(max_diff(Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, back), 0.0);
}

TEST(Tilt3dAngles, ANegativeTilt2IsClearedOrTurnsTilt1ByPi) {
  // Close to the beam axis t1 is first taken as 0, which makes tilt2 come out negative for
  // a detector tilted towards tilt1 = pi/2.
  {
    const double tilt[3] = {tilt3d_pi / 2, 1e-5, 0.3};
    const std::array<double, 3> out = extract(matrix_of(tilt), 1e-12);
    // The intermediate solution is tilt1 = -pi/2 with tilt2 = -1e-5. Reversing the sign turns
    // tilt1 by pi, which gives back the input.
    EXPECT_NEAR(out[0], tilt3d_pi / 2, 1e-12);
    EXPECT_NEAR(out[1], 1e-5, 1e-15);
    EXPECT_NEAR(out[2], 0.3, 1e-10);
  }
  {
    // Slightly negative: within the tolerance it becomes 0.
    const double tilt[3] = {tilt3d_pi / 2, 1e-9, 0.3};
    // Dropping a tilt2 of 1e-9 changes matrix entries by about that much, so the matrix can only
    // be given back within the wider 1e-8.
    const std::array<double, 3> out = extract(matrix_of(tilt), 1e-8);
    EXPECT_EQ(out[0], -tilt3d_pi / 2);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_NEAR(out[2], 0.3, 1e-12);
  }
}

TEST(Tilt3dAngles, AUniformlyScaledRotationGivesTheTiltsOfTheRotation) {
  const double tilt[3] = {0.4, 0.7, -2.5};
  double r[3][3];
  to_array(matrix_of(tilt), r);
  // The determinant becomes 0.5 cubed, 0.125. It is still positive, and a common factor does not
  // change the angles, so the call must succeed.
  tilt3d_mat_scale(r, 0.5);
  double out[3];
  ASSERT_EQ(tilt3d_angles(out, r), 0);
  EXPECT_NEAR(out[0], 0.4, 1e-12);
  EXPECT_NEAR(out[1], 0.7, 1e-12);
  EXPECT_NEAR(out[2], -2.5, 1e-12);
}

TEST(Tilt3dAngles, MatricesThatAreNoRotationsFailWithOneLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Mat m;
    const char* line;  // null: only the beginning is checked
    // Tells how far the call gets. If the determinant is not positive, the output stays untouched;
    // if the matrix is rejected later, the output already holds the tilts of the identity. The
    // shear has determinant 1 and an infinite entry makes it infinite, so both pass the first
    // test, while NaN does not count as positive.
    bool angles_cleared;
  };
  const Case cases[] = {
      {"zero", Mat{}, "ERROR: tilt3d_angles: Det(R) = 0 is not positive\n", false},
      {"reflection", Mat{{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}},
       "ERROR: tilt3d_angles: Det(R) = -1 is not positive\n", false},
      {"shear", Mat{{{1, 0, 0}, {0, 1, 0}, {0.5, 0, 1}}},
       "ERROR: tilt3d_angles: R is not a rotation matrix\n", true},
      {"nan", Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, nan}}}, nullptr, false},
      {"inf", Mat{{{inf, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double r[3][3];
    to_array(c.m, r);
    double out[3] = {7, 7, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tilt3d_angles(out, r), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.line != nullptr) {
      EXPECT_EQ(err, c.line);
    } else {
      // The first check asks for the prefix at position 0, the second for a single newline at the
      // very end. An empty text would satisfy the second alone, as both sides become npos, but it
      // fails the first.
      EXPECT_EQ(err.rfind("ERROR: tilt3d_angles: ", 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    if (c.angles_cleared) {
      EXPECT_EQ(out[0], -tilt3d_pi / 2);
      EXPECT_EQ(out[1], 0.0);
      EXPECT_EQ(out[2], 0.0);
    } else {
      EXPECT_EQ(out[0], 7.0);
      EXPECT_EQ(out[1], 7.0);
      EXPECT_EQ(out[2], 7.0);
    }
  }
}

TEST(Tilt3dMatrix, AnglesThatAreNotFiniteFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One bad value in each position, so that no angle goes unchecked.
  const double cases[][3] = {{nan, 0, 0}, {0, -inf, 0}, {0, 0, inf}};
  for (const auto& tilt : cases) {
    double r[3][3] = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tilt3d_matrix(tilt, r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: tilt3d_matrix: angle is not finite\n");
    EXPECT_EQ(r[2][2], 5.0);
  }
}

TEST(Tilt3dHelpers, DeterminantRotationTestScaleAndTranspose) {
  const double tilt[3] = {0.1, 0.2, 0.3};
  double r[3][3];
  to_array(matrix_of(tilt), r);
  EXPECT_NEAR(tilt3d_determinante(r), 1.0, 1e-15);
  EXPECT_EQ(tilt3d_isnottilt(r), 0);

  double t[3][3];
  to_array(to_mat(r), t);
  ASSERT_EQ(tilt3d_mat_transpose(t), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(t[i][j], r[j][i]);
  }
  // Three rows change sign, so the determinant turns from 1 to -1 and the matrix is no longer a
  // rotation.
  ASSERT_EQ(tilt3d_mat_scale(t, -1.0), 0);
  EXPECT_NEAR(tilt3d_determinante(t), -1.0, 1e-15);
  EXPECT_EQ(tilt3d_isnottilt(t), 1);
}

TEST(Tilt3dNullPointers, EveryRoutinePrintsItsNameAndFails) {
  double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double a[3] = {0, 0, 0};
  struct Case {
    const char* name;
    // A double, because the determinant routine returns one while the others return int. Its -1
    // could also be a genuine determinant, so the printed lines are compared as well.
    double result;
  };
  testing::internal::CaptureStderr();
  // The calls run while this array is initialised, so the capture has to start before it. Elements
  // of a braced list are evaluated in order, which fixes the order of the error lines compared
  // below.
  const Case cases[] = {
      {"tilt3d_matrix", static_cast<double>(tilt3d_matrix(nullptr, r))},
      {"tilt3d_matrix", static_cast<double>(tilt3d_matrix(a, nullptr))},
      {"tilt3d_angles", static_cast<double>(tilt3d_angles(nullptr, r))},
      {"tilt3d_angles", static_cast<double>(tilt3d_angles(a, nullptr))},
      {"tilt3d_determinante", tilt3d_determinante(nullptr)},
      {"tilt3d_isnottilt", static_cast<double>(tilt3d_isnottilt(nullptr))},
      {"tilt3d_mat_scale", static_cast<double>(tilt3d_mat_scale(nullptr, 2.0))},
      {"tilt3d_mat_transpose", static_cast<double>(tilt3d_mat_transpose(nullptr))},
  };
  const std::string err = testing::internal::GetCapturedStderr();
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1.0) << c.name;
    expected += std::string("ERROR: ") + c.name + ": NULL pointer\n";
  }
  EXPECT_EQ(err, expected);
}

}  // namespace
