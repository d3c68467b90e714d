#include "qmrpack/expr/gamma.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

// The value returned at the poles: the largest finite double.
constexpr double kPole = 1.7976931348623157e308;

TEST(Gamma, IntegersAreExactFactorialsBelowTheStirlingRange) {
  EXPECT_EQ(qmrpack::gamma(5.0), 24.0);
  // Gamma(n) = (n-1)!: the recursion multiplies exact integers down to 2, and every factorial
  // up to 18! fits into a double exactly.
  double factorial = 1.0;
  for (int n = 1; n <= 19; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(qmrpack::gamma(n), factorial);
    factorial *= n;
  }
  // From 20 on Stirling's series takes over: close, not exact.
  EXPECT_NEAR(qmrpack::gamma(20.0) / factorial, 1.0, 1e-10);
}

TEST(Gamma, PolesGiveTheLargestDouble) {
  for (double x : {0.0, -0.0, -1.0, -2.0, -10.0, 1e-31}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(qmrpack::gamma(x), kPole);
  }
  EXPECT_EQ(kPole, DBL_MAX);
}

TEST(Gamma, NonIntegralArgumentsFollowThePolynomialApproximation) {
  struct Case {
    double x;
    double expected;
  };
  const Case cases[] = {
      {0.5, 1.7724538509055161},                                  // sqrt(pi)
      {1.5, 0.88622692545275805},                                 // sqrt(pi)/2
      {2.5, 1.3293403881791370},                                  // 3/4 sqrt(pi)
      {7.25, 1155.3810139199898},   {-0.5, -3.5449077018110322},  // -2 sqrt(pi)
      {-1.5, 2.3632718012073548},                                 // 4/3 sqrt(pi)
      {-2.5, -0.94530872048294190},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(qmrpack::gamma(c.x) / c.expected, 1.0, 1e-6);
  }
  EXPECT_NEAR(qmrpack::gamma(0.5), 1.772454, 1e-6);
}

TEST(Gamma, ArgumentsWithinTheToleranceOfTwoStopTheRecursion) {
  // Within 1e-6 of 2 the remaining factor is taken as exactly 1.
  EXPECT_EQ(qmrpack::gamma(2.0000005), 1.0);
  EXPECT_EQ(qmrpack::gamma(1.0000005), 1.0 / 1.0000005);
  // A tiny argument divides once and lands on 2 after one more step.
  EXPECT_DOUBLE_EQ(qmrpack::gamma(1e-20), 1e20);
}

TEST(Gamma, LargeArgumentsUseStirlingsSeries) {
  for (double x : {20.0, 20.5, 25.0, 33.3, 50.0, 100.0, 150.5, 170.0}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(qmrpack::gamma(x) / std::tgamma(x), 1.0, 1e-10);
  }
}

TEST(Gamma, HugeNegativeArgumentsReturnWithoutStepping) {
  // Stepping up one at a time from these would take practically forever (or, at -1e300,
  // never change y at all); the values are what that recursion would reach.
  EXPECT_EQ(qmrpack::gamma(-1e10), kPole);
  EXPECT_EQ(qmrpack::gamma(-1e300), kPole);
  EXPECT_EQ(qmrpack::gamma(-1e10 + 0.5), 0.0);
}

}  // namespace
