/*
 * Checks the conversion between three detector rotation angles and a 3x3 rotation matrix in both
 * directions. The expected matrices are built here from separate axis rotations, so the routines
 * are not compared with themselves. Random angles with fixed seeds go through rot3d_matrix, then
 * rot3d_angles, then rot3d_matrix again, because the matrices have to agree even where the angles
 * are ambiguous. The remaining tests fix the return values, the text on stderr and the state of
 * the output arguments after a failure.
 */
#include "qmrpack/geometry/rot3d.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using Mat = std::array<std::array<double, 3>, 3>;

constexpr double kPi = 3.141592653589793;

// Rotations of the coordinate system about one axis; the detector rotation is
// X(rot1) * Y(rot2) * Z(rot3).
Mat rx(double a) {
  const double c = std::cos(a), s = std::sin(a);
  // The minus sign stands below the diagonal because the axes turn, not the vector: a quarter turn
  // takes the coordinates (0, 1, 0) to (0, 0, -1).
  return Mat{{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Mat ry(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return Mat{{{c, 0, -s}, {0, 1, 0}, {s, 0, c}}};
}
Mat rz(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return Mat{{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}

Mat mul(const Mat& a, const Mat& b) {
  // Has to start at zero, since the products are added up in place.
  Mat m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    }
  }
  return m;
}

// Triple product of the rows.
double det(const Mat& m) {
  const double cx = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double cy = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double cz = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  return m[0][0] * cx + m[0][1] * cy + m[0][2] * cz;
}

// Takes the largest single deviation, so one wrong element cannot be hidden by eight good ones.
double max_diff(const Mat& a, const double b[3][3]) {
  double d = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) d = std::fmax(d, std::fabs(a[i][j] - b[i][j]));
  }
  return d;
}

// Built-in arrays can be neither returned nor assigned, so the tests calculate with Mat and
// convert at each call of the library.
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

Mat matrix_of(const double rot[3]) {
  double r[3][3];
  // EXPECT is used because the ASSERT macros contain a plain return and do not compile in a
  // function that returns a value.
  EXPECT_EQ(rot3d_matrix(rot, r), 0);
  return to_mat(r);
}

// The range is half open, so that a half turn has one representation, +pi, and not two.
bool in_range(double a) { return a > -kPi && a <= kPi; }

TEST(Rot3dMatrix, IsTheProductOfTheThreeAxisRotationsAndOrthonormal) {
  std::mt19937_64 gen(11);
  // Goes beyond pi on both sides, because rot3d_matrix has to accept angles outside the main
  // range.
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  for (int n = 0; n < 500; ++n) {
    const double rot[3] = {angle(gen), angle(gen), angle(gen)};
    SCOPED_TRACE(testing::Message() << rot[0] << ", " << rot[1] << ", " << rot[2]);
    double r[3][3];
    ASSERT_EQ(rot3d_matrix(rot, r), 0);
    // 1e-15 is only a few units in the last place of numbers near 1.
    EXPECT_LT(max_diff(mul(mul(rx(rot[0]), ry(rot[1])), rz(rot[2])), r), 1e-15);
    // For a rotation the transpose is the inverse, so R times its transpose must be the identity.
    // A reflection passes that check too, which is why the determinant is tested for +1 as well.
    Mat rt{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) rt[i][j] = r[j][i];
    }
    const Mat identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    double rrt[3][3];
    to_array(mul(to_mat(r), rt), rrt);
    EXPECT_LT(max_diff(identity, rrt), 1e-15);
    EXPECT_NEAR(det(to_mat(r)), 1.0, 1e-15);
  }
}

TEST(Rot3dAngles, GiveBackTheMatrixAndTheAnglesInsideTheMainRange) {
  std::mt19937_64 gen(12);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (int n = 0; n < 2000; ++n) {
    const double rot[3] = {angle(gen), angle(gen), angle(gen)};
    SCOPED_TRACE(testing::Message() << rot[0] << ", " << rot[1] << ", " << rot[2]);
    const Mat m = matrix_of(rot);
    double r[3][3];
    to_array(m, r);
    double out[3];
    ASSERT_EQ(rot3d_angles(out, r), 0);
    EXPECT_TRUE(in_range(out[0]) && in_range(out[1]) && in_range(out[2]));
    double back[3][3];
    ASSERT_EQ(rot3d_matrix(out, back), 0);
    EXPECT_LT(max_diff(m, back), 1e-12);
    // With |rot2| < pi/2 the angles themselves are unique.
    if (std::fabs(rot[1]) < kPi / 2 - 0.01) {
      EXPECT_NEAR(out[0], rot[0], 1e-12);
      EXPECT_NEAR(out[1], rot[1], 1e-12);
      EXPECT_NEAR(out[2], rot[2], 1e-12);
    }
  }
}

TEST(Rot3dAngles, Rot2AtPlusOrMinusHalfPiPutsTheWholeTurnIntoRot1) {
  std::mt19937_64 gen(13);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  // At +pi/2 the matrix depends only on rot1 - rot3, and at -pi/2 only on rot1 + rot3. The split
  // between the two is lost, so rot3 has to come back as 0 and rot1 carries the combined turn,
  // wrapped into the main range.
  for (const double rot2 : {rot3d_pi / 2, -rot3d_pi / 2}) {
    for (int n = 0; n < 200; ++n) {
      const double rot[3] = {angle(gen), rot2, angle(gen)};
      SCOPED_TRACE(testing::Message() << rot[0] << ", " << rot[1] << ", " << rot[2]);
      const Mat m = matrix_of(rot);
      double r[3][3];
      to_array(m, r);
      double out[3];
      ASSERT_EQ(rot3d_angles(out, r), 0);
      EXPECT_NEAR(out[1], rot2, 1e-12);
      EXPECT_NEAR(out[2], 0.0, 1e-12);
      EXPECT_TRUE(in_range(out[0]));
      double back[3][3];
      ASSERT_EQ(rot3d_matrix(out, back), 0);
      EXPECT_LT(max_diff(m, back), 1e-12);
    }
  }
}

TEST(Rot3dAngles, Rot2CloseToHalfPiStaysOnTheRegularPath) {
  // Well above the tolerance, but with 1 - |sin(rot2)| below it.
  std::mt19937_64 gen(14);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  // For d = 1e-4, 1 - |sin(rot2)| is about d * d / 2 = 5e-9, while |cos(rot2)| is still about
  // 1e-4. A decision based on the sine would treat such angles as the singular case and lose rot3.
  for (const double d : {1e-4, 1e-5, 1e-6, 1e-8, 1e-9}) {
    for (const double rot2 : {rot3d_pi / 2 - d, -rot3d_pi / 2 + d}) {
      for (int n = 0; n < 50; ++n) {
        const double rot[3] = {angle(gen), rot2, angle(gen)};
        SCOPED_TRACE(testing::Message() << rot[0] << ", " << rot[1] << ", " << rot[2]);
        const Mat m = matrix_of(rot);
        double r[3][3];
        to_array(m, r);
        double out[3];
        ASSERT_EQ(rot3d_angles(out, r), 0);
        // rot1 and rot3 are not compared one by one: at d = 1e-9 a rounding error of 1e-16 in the
        // matrix already moves them by about 1e-7. The matrix rebuilt from them must still agree.
        EXPECT_NEAR(out[1], rot2, 1e-12);
        double back[3][3];
        ASSERT_EQ(rot3d_matrix(out, back), 0);
        EXPECT_LT(max_diff(m, back), 1e-12);
      }
    }
  }
}

TEST(Rot3dAngles, AnglesAtMinusPiComeOutAsPi) {
  const double rot[3] = {-rot3d_pi, 0.3, 0.2};
  double r[3][3];
  to_array(matrix_of(rot), r);
  double out[3];
  ASSERT_EQ(rot3d_angles(out, r), 0);
  // The sine of this angle is a tiny negative number, so a plain atan2 would end at -pi, which the
  // half-open range excludes.
  EXPECT_EQ(out[0], rot3d_pi);
  EXPECT_NEAR(out[1], 0.3, 1e-12);
  EXPECT_NEAR(out[2], 0.2, 1e-12);

  // The identity.
  const double zero[3] = {0, 0, 0};
  to_array(matrix_of(zero), r);
  ASSERT_EQ(rot3d_angles(out, r), 0);
  // EXPECT_EQ accepts -0.0 here, since it compares equal to 0.0.
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);
}

TEST(Rot3dAngles, AUniformlyScaledRotationGivesTheAnglesOfTheRotation) {
  const double rot[3] = {0.4, -0.7, 2.5};
  double r[3][3];
  to_array(matrix_of(rot), r);
  // The determinant becomes 2 * 2 * 2 = 8, so a positive determinant other than 1 must not be
  // refused as long as the scale is the same for all elements.
  rot3d_mat_scale(r, 2.0);
  double out[3];
  ASSERT_EQ(rot3d_angles(out, r), 0);
  EXPECT_NEAR(out[0], 0.4, 1e-12);
  EXPECT_NEAR(out[1], -0.7, 1e-12);
  EXPECT_NEAR(out[2], 2.5, 1e-12);
}

TEST(Rot3dAngles, MatricesThatAreNoRotationsFailWithOneLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Mat m;
    const char* line;  // null: only the beginning is checked
    // Tells how far the routine got. A determinant that is not positive or is NaN is refused
    // before the output is touched; the shear has determinant 1 and fails only after the angles
    // were set to 0.
    bool angles_cleared;
  };
  const Case cases[] = {
      {"zero", Mat{}, "ERROR: rot3d_angles: Det(R) = 0 is not positive\n", false},
      {"reflection", Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
       "ERROR: rot3d_angles: Det(R) = -1 is not positive\n", false},
      {"shear", Mat{{{1, 1, 0}, {0, 1, 0}, {0, 0, 1}}},
       "ERROR: rot3d_angles: R is not a rotation matrix\n", true},
      {"nan", Mat{{{1, 0, 0}, {0, nan, 0}, {0, 0, 1}}}, nullptr, false},
      {"inf", Mat{{{inf, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double r[3][3];
    to_array(c.m, r);
    // 7 is no possible result, so an untouched output can be told from a cleared one.
    double out[3] = {7, 7, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rot3d_angles(out, r), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.line != nullptr) {
      EXPECT_EQ(err, c.line);
    } else {
      // rfind with position 0 matches only at the beginning, which makes it a prefix test.
      EXPECT_EQ(err.rfind("ERROR: rot3d_angles: ", 0), 0u) << err;
      // The first newline is also the last character, so exactly one line was printed.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    const double expected = c.angles_cleared ? 0.0 : 7.0;
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[1], expected);
    EXPECT_EQ(out[2], expected);
  }
}

TEST(Rot3dMatrix, AnglesThatAreNotFiniteFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[][3] = {{nan, 0, 0}, {0, inf, 0}, {0, 0, -inf}};
  for (const auto& rot : cases) {
    double r[3][3] = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rot3d_matrix(rot, r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: rot3d_matrix: angle is not finite\n");
    // Element [1][1] is cos(rot1) * cos(rot3) + sin(rot1) * sin(rot2) * sin(rot3). It depends on
    // all three angles and could not be 5 if it had been written.
    EXPECT_EQ(r[1][1], 5.0);
  }
}

TEST(Rot3dHelpers, DeterminantRotationTestScaleAndTranspose) {
  const double rot[3] = {0.1, 0.2, 0.3};
  double r[3][3];
  to_array(matrix_of(rot), r);
  EXPECT_NEAR(rot3d_determinante(r), 1.0, 1e-15);
  EXPECT_EQ(rot3d_isnotrot(r), 0);

  double t[3][3];
  to_array(to_mat(r), t);
  // Transposes in place, so the copy t is used and r stays available for the product.
  ASSERT_EQ(rot3d_mat_transpose(t), 0);
  double product[3][3];
  to_array(mul(to_mat(r), to_mat(t)), product);
  EXPECT_LT(max_diff(Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, product), 1e-15);

  ASSERT_EQ(rot3d_mat_scale(t, 3.0), 0);
  // Scaling by 3 multiplies the determinant by 3 * 3 * 3 = 27.
  EXPECT_NEAR(rot3d_determinante(t), 27.0, 1e-13);
  EXPECT_EQ(rot3d_isnotrot(t), 1);

  // Determinant 1 but not orthonormal.
  const double shear[3][3] = {{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}};
  EXPECT_EQ(rot3d_determinante(shear), 1.0);
  EXPECT_EQ(rot3d_isnotrot(shear), 1);
  const double nan_matrix[3][3] = {
      {std::numeric_limits<double>::quiet_NaN(), 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Comparisons with NaN are false, so a test that only looks for large deviations would let this
  // matrix pass.
  EXPECT_EQ(rot3d_isnotrot(nan_matrix), 1);
}

TEST(Rot3dNullPointers, EveryRoutinePrintsItsNameAndFails) {
  double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double a[3] = {0, 0, 0};
  struct Case {
    const char* name;
    // Wide enough for both kinds of routine: the determinant is a floating-point number, the
    // others return integer codes.
    double result;
  };
  // The calls run while the table below is initialized, so the capture has to start before it.
  // Elements of a braced list are evaluated from left to right, which fixes the order of the
  // messages.
  testing::internal::CaptureStderr();
  const Case cases[] = {
      {"rot3d_matrix", static_cast<double>(rot3d_matrix(nullptr, r))},
      {"rot3d_matrix", static_cast<double>(rot3d_matrix(a, nullptr))},
      {"rot3d_angles", static_cast<double>(rot3d_angles(nullptr, r))},
      {"rot3d_angles", static_cast<double>(rot3d_angles(a, nullptr))},
      {"rot3d_determinante", rot3d_determinante(nullptr)},
      {"rot3d_isnotrot", static_cast<double>(rot3d_isnotrot(nullptr))},
      {"rot3d_mat_scale", static_cast<double>(rot3d_mat_scale(nullptr, 2.0))},
      {"rot3d_mat_transpose", static_cast<double>(rot3d_mat_transpose(nullptr))},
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
