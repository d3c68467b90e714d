/*
 * Checks an evaluator of numeric expressions for doubles and 32-bit longs, its number writers, its
 * table of named constants and its compiled programs. Tables of cases go through CheckDouble or
 * CheckLong, which compare the value, the error code and the offset where parsing stopped. The
 * constants table and the debug level are shared by all calls, so the fixture resets them around
 * each test. Programs are compiled from text with num_str2prog, run by num_runprog with one value
 * per declared variable, and compared with the plain evaluation or with stepping through their
 * instruction list. The closing tests feed very long, random and deeply nested texts, mostly to
 * see that the calls return with a known error code.
 */
#include "qmrpack/expr/numio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/expr/numio_internal.h"

namespace {

// A real offset cannot be negative, because the checks require the tail to lie at or after the
// start of the text; -1 is therefore free as a marker.
constexpr int kAnyTail = -1;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr NumLong kLongMax = 2147483647;
// Written as a difference because 2147483648 does not fit a 32-bit int, so the literal behind a
// minus sign would already have a wider type.
constexpr NumLong kLongMin = -2147483647 - 1;

// Resets the module's state on both sides of a test. Some tests depend on a fresh start, such as
// ConstantSearchModes, which expects the constants table not to be built yet. Others leave changes
// behind that must not reach the next test, such as a replaced "mm" or a raised debug level.
class Numio : public ::testing::Test {
 protected:
  void SetUp() override { qmrpack::detail::reset_state(); }
  void TearDown() override { qmrpack::detail::reset_state(); }
};

// Equal values within a few units in the last place; two NaNs count as equal.
::testing::AssertionResult SameValue(double expected, double actual) {
  // NaN compares unequal to itself, so this pair must be accepted before the comparison below.
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Settles equal infinities, and zeros of either sign, which compare equal. A test that cares
  // about the sign of zero has to look at the sign bit itself.
  if (expected == actual) return ::testing::AssertionSuccess();
  // Both values must be finite here. With one infinite value the difference and the allowed error
  // would both be infinite, and infinity <= infinity would accept any finite result. The allowed
  // error scales with the larger magnitude: about 2.6e-13 at 298.15, while an expected 0 accepts
  // nothing but 0.
  if (std::isfinite(expected) && std::isfinite(actual) &&
      std::fabs(expected - actual) <=
          4 * DBL_EPSILON * std::max(std::fabs(expected), std::fabs(actual)))
    return ::testing::AssertionSuccess();
  // Room enough: %.17g writes at most 24 characters for a double, so the message stays below 70.
  char text[128];
  std::snprintf(text, sizeof text, "expected %.17g, got %.17g", expected, actual);
  return ::testing::AssertionFailure() << text;
}

// One text with its expected outcome. The text is only borrowed, so a case built from a
// std::string needs that string to outlive the loop over the cases.
struct DoubleCase {
  const char* text;
  double value;  // ignored (0 is required) when err is not NumSuccess
  int err;
  int tail;  // offset where parsing stops; kAnyTail: not checked
};

// Evaluates one text and checks value, error and tail together. A failed evaluation must return
// exactly 0, whatever was computed before the error. The ASSERT leaves only this function, so the
// caller's loop goes on with its next case.
void CheckDouble(const DoubleCase& c) {
  SCOPED_TRACE(std::string("expression \"") + c.text + "\"");
  const char* tail = nullptr;
  // Starts at a value that is no error code, so a call that never writes err shows up as a
  // mismatch.
  int err = -1;
  double value = num_str2double(c.text, &tail, &err);
  EXPECT_EQ(err, c.err);
  if (c.err == NumSuccess) {
    EXPECT_TRUE(SameValue(c.value, value));
  } else {
    EXPECT_EQ(value, 0.0);
  }
  // The pointer must be set before it is compared. The bounds hold for failures too: the tail may
  // point at the closing NUL but never beyond it.
  ASSERT_NE(tail, nullptr);
  EXPECT_GE(tail, c.text);
  EXPECT_LE(tail, c.text + std::strlen(c.text));
  if (c.tail != kAnyTail) {
    EXPECT_EQ(tail - c.text, c.tail);
  }
}

// The counterpart of DoubleCase for long expressions. Here a failing case makes no demand on the
// returned value.
struct LongCase {
  const char* text;
  NumLong value;  // ignored when err is not NumSuccess
  int err;
  int tail;
};

// Works like CheckDouble, except that the value returned along with an error stays unchecked.
void CheckLong(const LongCase& c) {
  SCOPED_TRACE(std::string("expression \"") + c.text + "\"");
  const char* tail = nullptr;
  int err = -1;
  NumLong value = num_str2long(c.text, &tail, &err);
  EXPECT_EQ(err, c.err);
  if (c.err == NumSuccess) {
    EXPECT_EQ(value, c.value);
  }
  ASSERT_NE(tail, nullptr);
  EXPECT_GE(tail, c.text);
  EXPECT_LE(tail, c.text + std::strlen(c.text));
  if (c.tail != kAnyTail) {
    EXPECT_EQ(tail - c.text, c.tail);
  }
}

// Returns n copies of s joined together, or an empty string for n = 0. The space is reserved first
// because callers build texts of more than a million characters, for instance 100000 copies of an
// 18-character pair of casts.
std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------
// Double expressions

TEST_F(Numio, DoubleSyntaxTailsAndParseErrors) {
  // Success does not mean that the whole text was used; a caller has to compare the tail with the
  // end. "1e" gives 1 with tail 1, since an exponent needs a digit. "1<2<3" gives 1 with tail 3,
  // since comparisons do not chain, and "1?2:3?4:5" likewise stops after its first conditional at
  // 5. Blanks in front are skipped even when no number follows, hence tail 3 for three blanks.
  const DoubleCase cases[] = {
      {"", 0, NumNoFloatNumber, 0},
      {"   ", 0, NumNoFloatNumber, 3},
      {" \t 7", 7, NumSuccess, 4},
      // The evaluator stops at the first character no rule expects; the tail tells where.
      {"1,2", 1, NumSuccess, 1},
      {"1 2", 1, NumSuccess, 1},
      {"5x", 5, NumSuccess, 1},
      {"2(3)", 2, NumSuccess, 1},
      {"2^3", 2, NumSuccess, 1},
      {"1e", 1, NumSuccess, 1},
      {"1&0", 1, NumSuccess, 1},
      {"1|0", 1, NumSuccess, 1},
      {"1=1", 1, NumSuccess, 1},
      {"1!1", 1, NumSuccess, 1},
      {"1<2<3", 1, NumSuccess, 3},
      {"1?2:3?4:5", 2, NumSuccess, 5},
      {"1?2:3", 2, NumSuccess, 5},
      {"1?(0?4:5):6", 5, NumSuccess, 11},
      {"(1)", 1, NumSuccess, 3},
      {"pi()", NUM_PI, NumSuccess, 4},
      {"mmx", 0.001, NumSuccess, 2},
      // Without "(" directly after the name it is no call: "s" (second) is the longest key.
      {"sin (0)", 1, NumSuccess, 1},
      // Parentheses and argument lists.
      {")", 0, NumNoFloatNumber, kAnyTail},
      {"1)", 0, NumBadParenthesis, kAnyTail},
      {"(1", 0, NumBadParenthesis, kAnyTail},
      {"((1)", 0, NumBadParenthesis, kAnyTail},
      {"(1))", 0, NumBadParenthesis, kAnyTail},
      {"1?(2:3)", 0, NumBadParenthesis, kAnyTail},
      {"sin(1", 0, NumBadParenthesis, kAnyTail},
      {"sin(1,2)", 0, NumBadParenthesis, kAnyTail},
      {"atan2(1)", 0, NumCommaExpected, kAnyTail},
      {"atan2(1;2)", 0, NumCommaExpected, kAnyTail},
      {"min(1)", 0, NumCommaExpected, kAnyTail},
      {"atan2(1,2,3)", 0, NumBadParenthesis, kAnyTail},
      {"pi(1)", 0, NumBadParenthesis, kAnyTail},
      {"sin()", 0, NumNoFloatNumber, kAnyTail},
      {"foo(1)", 0, NumNoFloatFunction, kAnyTail},
      {"Sin(0)", 0, NumNoFloatFunction, kAnyTail},
      {"mm(1)", 0, NumNoFloatFunction, kAnyTail},
      {"e(1)", 0, NumNoFloatFunction, kAnyTail},
      // Conditional.
      {"1?2", 0, NumScanError, kAnyTail},
      {"1?", 0, NumNoFloatNumber, kAnyTail},
      // Missing operands and misplaced signs.
      {"1+", 0, NumNoFloatNumber, kAnyTail},
      {"1<", 0, NumNoFloatNumber, kAnyTail},
      {"1<=", 0, NumNoFloatNumber, kAnyTail},
      {"!!1", 0, NumNoFloatNumber, kAnyTail},
      {"2--3", 0, NumNoFloatNumber, kAnyTail},
      {"2+-3", 0, NumNoFloatNumber, kAnyTail},
      {"2*-3", 0, NumNoFloatNumber, kAnyTail},
      {"2*+3", 0, NumNoFloatNumber, kAnyTail},
      {"2/-3", 0, NumNoFloatNumber, kAnyTail},
      {"2%-3", 0, NumNoFloatNumber, kAnyTail},
      {"2_-3", 0, NumNoFloatNumber, kAnyTail},
      {"!-1", 0, NumNoFloatNumber, kAnyTail},
      {"+-3", 0, NumNoFloatNumber, kAnyTail},
      {"-+3", 0, NumNoFloatNumber, kAnyTail},
      // Unknown names and variables outside a program.
      {"nan", 0, NumNoFloatNumber, kAnyTail},
      {"q", 0, NumNoFloatNumber, kAnyTail},
      {"_x", 0, NumNoVariable, kAnyTail},
      {"1+_x", 0, NumNoVariable, kAnyTail},
  };
  for (const DoubleCase& c : cases) CheckDouble(c);
}

TEST_F(Numio, DoubleOperatorsSignsAndPrecedence) {
  // A NaN from the operators alone: the "inf" constant is the largest finite double.
  const char* nan_cond = "(inf*10-inf*10)";
  // The product overflows to infinity, and infinity minus infinity is NaN. The outer parentheses
  // make that difference a single operand of whatever is appended. These strings have to stay
  // alive until the loop is done, because the table keeps only their c_str() pointers.
  const std::string nan_if = std::string(nan_cond) + "?1:2";
  const std::string nan_eq = std::string(nan_cond) + "==" + nan_cond;
  const std::string nan_ne = std::string(nan_cond) + "!=" + nan_cond;
  const std::string nan_lt = std::string(nan_cond) + "<1";
  const std::string nan_ge = std::string(nan_cond) + ">=1";
  // A leading minus applies after the first term is complete: "-1%3" is -(1%3) = -1, whereas
  // "(-1)%3" is 2. The rest follows the divisor's sign, so 7%(-3) is 7 - (-3)*(-3) = -2. Since "_"
  // multiplies before anything else, "1/2_mm" is 1/(2*0.001) = 500 and "6/2_3" is 6/6 = 1.
  // "1||0&&0" is 1 because && binds tighter; from left to right it would be 0.
  const DoubleCase cases[] = {
      // Signs: only where an expression rule starts, and "-" negates the whole first term.
      {"-2*3", -6, NumSuccess, 4},
      {"2*(-3)", -6, NumSuccess, 6},
      {"+3", 3, NumSuccess, 2},
      {"-(1+2)", -3, NumSuccess, 6},
      {"1<-2", 0, NumSuccess, 4},
      {"1==-1", 0, NumSuccess, 5},
      {"1&&-1", 1, NumSuccess, 5},
      {"0||-1", 1, NumSuccess, 5},
      {"1?-2:-3", -2, NumSuccess, 7},
      {"0?-2:-3", -3, NumSuccess, 7},
      {"max(-1,-2)", -1, NumSuccess, 10},
      // The rest takes the sign of the divisor.
      {"-1%3", -1, NumSuccess, 4},
      {"(-1)%3", 2, NumSuccess, 6},
      {"7%3", 1, NumSuccess, 3},
      {"-7%3", -1, NumSuccess, 4},
      {"(-7)%3", 2, NumSuccess, 6},
      {"7%(-3)", -2, NumSuccess, 6},
      {"7.5%2", 1.5, NumSuccess, 5},
      // Arithmetic precedence and associativity.
      {"1+2*3", 7, NumSuccess, 5},
      {"(1+2)*3", 9, NumSuccess, 7},
      {"1-2-3", -4, NumSuccess, 5},
      {"8/4/2", 1, NumSuccess, 5},
      {"7/2", 3.5, NumSuccess, 3},
      {"2*3%4", 2, NumSuccess, 5},
      // The unit product binds tightest of all.
      {"1/2_mm", 500, NumSuccess, 6},
      {"6/2_3", 1, NumSuccess, 5},
      {"-2_mm", -0.002, NumSuccess, 5},
      {"2_(1+1)", 4, NumSuccess, 7},
      {"1.5_mm", 0.0015, NumSuccess, 6},
      {"!1_0", 1, NumSuccess, 4},
      {"!0+1", 2, NumSuccess, 4},
      // Negation, comparison, equality and logic.
      {"!0", 1, NumSuccess, 2},
      {"!2", 0, NumSuccess, 2},
      {"!(0.5)", 0, NumSuccess, 6},
      {"1<2", 1, NumSuccess, 3},
      {"2<1", 0, NumSuccess, 3},
      {"1<=1", 1, NumSuccess, 4},
      {"1>=2", 0, NumSuccess, 4},
      {"2>1", 1, NumSuccess, 3},
      {"1>2", 0, NumSuccess, 3},
      {"1==1", 1, NumSuccess, 4},
      {"1!=1", 0, NumSuccess, 4},
      {"1!=2", 1, NumSuccess, 4},
      {"1<2==1", 1, NumSuccess, 6},
      {"1<2==2>1", 1, NumSuccess, 8},
      {"1&&0", 0, NumSuccess, 4},
      {"1&&2", 1, NumSuccess, 4},
      {"0||0", 0, NumSuccess, 4},
      {"1||0&&0", 1, NumSuccess, 7},
      {"0&&1||1", 1, NumSuccess, 7},
      {"1+1==2&&3>2", 1, NumSuccess, 11},
      {"0?2:3", 3, NumSuccess, 5},
      {"0?2:3+1", 4, NumSuccess, 7},
      // NaN: a true condition, unequal to itself, false in every ordering.
      {nan_if.c_str(), 1, NumSuccess, kAnyTail},
      {nan_eq.c_str(), 0, NumSuccess, kAnyTail},
      {nan_ne.c_str(), 1, NumSuccess, kAnyTail},
      {nan_lt.c_str(), 0, NumSuccess, kAnyTail},
      {nan_ge.c_str(), 0, NumSuccess, kAnyTail},
      // Numbers as strtod reads them.
      {"2e3", 2000, NumSuccess, 3},
      {".5", 0.5, NumSuccess, 2},
      {"0x10", 16, NumSuccess, 4},
      {"0x1p4", 16, NumSuccess, 5},
      // No overflow checks.
      {"inf", DBL_MAX, NumSuccess, 3},
      {"inf*10", kInf, NumSuccess, 6},
      {"exp(1000)", kInf, NumSuccess, 9},
  };
  for (const DoubleCase& c : cases) CheckDouble(c);
}

TEST_F(Numio, DoubleFunctions) {
  const double pi = 3.141592653589793;
  // Some rows depend on rounding or on the long rules. In round(0.49999999999999994) adding 0.5
  // already rounds to 1.0, so floor gives 1. "(double)2*1.5" casts the factor 2 alone and then
  // multiplies, giving 3. "(double)sqrt(10)" takes the long value of the function, 3 instead of
  // 3.16. "(double)(2.5)" fails because a long expression accepts no decimal point. At -40 the
  // Celsius and Fahrenheit scales meet.
  const DoubleCase cases[] = {
      {"rad(180)", pi, NumSuccess, 8},
      {"deg(pi())", 180, NumSuccess, 9},
      {"2*pi()", 2 * pi, NumSuccess, 6},
      {"sin(0)", 0, NumSuccess, 6},
      {"cos(0)", 1, NumSuccess, 6},
      {"tan(pi()/4)", 1, NumSuccess, 11},
      {"asin(1)", pi / 2, NumSuccess, 7},
      {"acos(-1)", pi, NumSuccess, 8},
      {"atan(1)", pi / 4, NumSuccess, 7},
      // atan2(y, x): the first argument is y.
      {"atan2(1,0)", pi / 2, NumSuccess, 10},
      {"atan2(0,1)", 0, NumSuccess, 10},
      {"atan2(1,-1)", 3 * pi / 4, NumSuccess, 11},
      {"atan2(-1,-1)", -3 * pi / 4, NumSuccess, 12},
      {"sinh(1)", std::sinh(1.0), NumSuccess, 7},
      {"cosh(1)", std::cosh(1.0), NumSuccess, 7},
      {"tanh(1)", std::tanh(1.0), NumSuccess, 7},
      {"floor(-1.5)", -2, NumSuccess, 11},
      {"ceil(-1.5)", -1, NumSuccess, 10},
      {"abs(-3)", 3, NumSuccess, 7},
      {"exp(1)", 2.718281828459045, NumSuccess, 6},
      {"log(e)", 1, NumSuccess, 6},
      {"log10(1000)", 3, NumSuccess, 11},
      {"sqrt(16)", 4, NumSuccess, 8},
      {"sqrt(0)", 0, NumSuccess, 7},
      {"pow(2,10)", 1024, NumSuccess, 9},
      {"pow(2,-2)", 0.25, NumSuccess, 9},
      {"pow(-2,3)", -8, NumSuccess, 9},
      {"pow(-2,-2)", 0.25, NumSuccess, 10},
      {"pow(0,0)", 1, NumSuccess, 8},
      {"pow(0,2)", 0, NumSuccess, 8},
      {"pow(4,0.5)", 2, NumSuccess, 10},
      {"pow(inf*10-inf*10,0)", 1, NumSuccess, kAnyTail},
      // round is floor(x + 0.5), with its rounding of x + 0.5.
      {"round(2.5)", 3, NumSuccess, 10},
      {"round(-2.5)", -2, NumSuccess, 11},
      {"round(-0.5)", 0, NumSuccess, 11},
      {"round(0.49999999999999994)", 1, NumSuccess, kAnyTail},
      {"gamma(5)", 24, NumSuccess, 8},
      {"gamma(1)", 1, NumSuccess, 8},
      {"gamma(0)", 1.7976931348623157e308, NumSuccess, 8},
      {"gamma(-1)", 1.7976931348623157e308, NumSuccess, 9},
      {"gamma", 0.5772156649015329, NumSuccess, 5},
      // min and max compare first against second: a NaN second wins, a NaN first loses.
      {"min(2,3)", 2, NumSuccess, 8},
      {"min(3,2)", 2, NumSuccess, 8},
      {"max(2,3)", 3, NumSuccess, 8},
      {"max(3,2)", 3, NumSuccess, 8},
      {"max(0?5:1,0)", 1, NumSuccess, 12},
      {"min(inf*10-inf*10,1)", 1, NumSuccess, kAnyTail},
      {"min(1,inf*10-inf*10)", kNaN, NumSuccess, kAnyTail},
      {"max(inf*10-inf*10,1)", 1, NumSuccess, kAnyTail},
      // Temperatures.
      {"degC2K(25)", 298.15, NumSuccess, 10},
      {"K2degC(273.15)", 0, NumSuccess, 14},
      {"degF2K(32)", 273.15, NumSuccess, 10},
      {"degF2K(212)", 373.15, NumSuccess, 11},
      {"K2degF(273.15)", 32, NumSuccess, 14},
      {"K2degF(373.15)", 212, NumSuccess, 14},
      {"degK2K(5)", 5, NumSuccess, 9},
      {"K2degK(5)", 5, NumSuccess, 9},
      {"degF2degC(212)", 100, NumSuccess, 14},
      {"degC2degF(100)", 212, NumSuccess, 14},
      {"degC2degF(-40)", -40, NumSuccess, 14},
      // (double) evaluates a long factor: integer division.
      {"(double)(7/2)", 3, NumSuccess, 13},
      {"(double)(-7/2)", -3, NumSuccess, 14},
      {"(double)7", 7, NumSuccess, 9},
      {"(double)2*1.5", 3, NumSuccess, 13},
      {"(double)sqrt(10)", 3, NumSuccess, 16},
      {"(double)(long int)2.5", 2, NumSuccess, 21},
      {"(double)(2.5)", 0, NumScanError, kAnyTail},
      {"(double)(7/0)", 0, NumDivByZero, kAnyTail},
      {"(double)-1", 0, NumNoFloatNumber, kAnyTail},
  };
  for (const DoubleCase& c : cases) CheckDouble(c);
}

TEST_F(Numio, DoubleRuntimeErrorsIncludingTheBranchNotTaken) {
  // An arithmetic error does not cut the parse short: the tails given here are the full lengths of
  // the texts, such as 8 for "sin(1/0)" and 7 for "0?1/0:3". "pow(-8,1/3)" is a domain error
  // although -8 has a real cube root, because the exponent arrives as a fraction near 0.333.
  const DoubleCase cases[] = {
      {"sqrt(-1)", 0, NumDomainError, 8},
      {"sqrt(inf*10-inf*10)", 0, NumDomainError, kAnyTail},
      {"log(0)", 0, NumDomainError, 6},
      {"log(-1)", 0, NumDomainError, 7},
      {"log10(0)", 0, NumDomainError, 8},
      {"asin(1.5)", 0, NumDomainError, 9},
      {"acos(-1.5)", 0, NumDomainError, 10},
      {"asin(-1.0000001)", 0, NumDomainError, kAnyTail},
      {"pow(-8,1/3)", 0, NumDomainError, 11},
      {"pow(0,-1)", 0, NumDomainError, 9},
      {"pow(-2,0.5)", 0, NumDomainError, 11},
      {"1/0", 0, NumDivByZero, 3},
      {"1%0", 0, NumDivByZero, 3},
      {"sin(1/0)", 0, NumDivByZero, 8},
      // Every operand is evaluated, whatever the condition or the other operand says.
      {"0?1/0:3", 0, NumDivByZero, 7},
      {"1?2:1/0", 0, NumDivByZero, 7},
      {"1?2:sqrt(-1)", 0, NumDomainError, 12},
      {"0&&log(0)", 0, NumDomainError, 9},
      {"1||1/0", 0, NumDivByZero, 6},
  };
  for (const DoubleCase& c : cases) CheckDouble(c);
}

TEST_F(Numio, DoubleNegationFlipsTheSignBitAndAbsClearsIt) {
  int err = -1;
  // The sign bit is read directly because -0.0 == 0.0 holds. Negating by subtracting from 0 would
  // give +0 and fail here.
  EXPECT_TRUE(std::signbit(num_str2double("-0", nullptr, &err)));
  EXPECT_EQ(err, NumSuccess);
  // An abs that only negates values below 0 would let -0 through, since -0 is not less than 0.
  EXPECT_FALSE(std::signbit(num_str2double("abs(-0)", nullptr, &err)));
  EXPECT_EQ(err, NumSuccess);
}

TEST_F(Numio, DoubleNullTextAndNullOutputs) {
  int err = -1;
  // A null text counts as a text without a number, so it reports the same error as an empty one.
  EXPECT_EQ(num_str2double(nullptr, nullptr, &err), 0.0);
  EXPECT_EQ(err, NumNoFloatNumber);
  // Tail and error pointer may both be null. Without the error pointer a failure looks like a
  // plain 0, as the division on the next line shows.
  EXPECT_EQ(num_str2double("1+1", nullptr, nullptr), 2.0);
  EXPECT_EQ(num_str2double("1/0", nullptr, nullptr), 0.0);
  // The evaluation leaves no program behind.
  EXPECT_EQ(num_searchprog("str2double", &err), nullptr);
}

TEST_F(Numio, DebugLevelThreePrintsEveryEvaluatedProgram) {
  numio_debug(3);
  EXPECT_EQ(qmrpack::detail::numio_debug_level(), 3);
  ::testing::internal::CaptureStdout();
  int err = -1;
  EXPECT_EQ(num_str2double("1+1", nullptr, &err), 2.0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the line with the program's name is looked for, so the rest of the printout may change.
  // The name also shows that a plain evaluation runs as a program called str2double.
  EXPECT_NE(out.find(" Program             = 'str2double'\n"), std::string::npos) << out;
  // Besides the constants, the reset returns the debug level to 0, which keeps later tests from
  // printing.
  qmrpack::detail::reset_state();
  EXPECT_EQ(qmrpack::detail::numio_debug_level(), 0);
}

// ---------------------------------------------------------------------------------------
// Long expressions

TEST_F(Numio, LongArithmeticAndSyntax) {
  // Long division truncates toward zero and the remainder keeps the dividend's sign: (0-7)/2 is -3
  // and (0-7)%2 is -1, because -7 = -3*2 - 1. This differs from double expressions, where (-7)%3
  // is 2. A divisor's sign has no influence: 7%(0-2) is 1.
  const LongCase cases[] = {
      {"7/2", 3, NumSuccess, 3},
      {"-7/2", -3, NumSuccess, 4},
      {"(0-7)/2", -3, NumSuccess, 7},
      {"-7%2", -1, NumSuccess, 4},
      {"(0-7)%2", -1, NumSuccess, 7},
      {"7%(0-2)", 1, NumSuccess, 7},
      {"1+2*3", 7, NumSuccess, 5},
      {"(1+2)*3", 9, NumSuccess, 7},
      {"10-2-3", 5, NumSuccess, 6},
      {"+5", 5, NumSuccess, 2},
      {"-(1)", -1, NumSuccess, 4},
      {"((1))", 1, NumSuccess, 5},
      {" 7", 7, NumSuccess, 2},
      // It ends quietly at the end, at "," or ";", at white space and at ")" inside.
      {"2 3", 2, NumSuccess, 1},
      {"1,2", 1, NumSuccess, 1},
      {"1;2", 1, NumSuccess, 1},
      {"7/0", 0, NumDivByZero, kAnyTail},
      {"7%0", 0, NumDivByZero, kAnyTail},
      {"1)", 0, NumBadParenthesis, kAnyTail},
      {"(1", 0, NumBadParenthesis, kAnyTail},
      {"2*(3", 0, NumBadParenthesis, kAnyTail},
      {"(1,2)", 0, NumBadParenthesis, kAnyTail},
      {")", 0, NumNoFloatNumber, kAnyTail},
      {"", 0, NumNoFloatNumber, kAnyTail},
      {"1+", 0, NumNoFloatNumber, kAnyTail},
      {"7%-2", 0, NumNoFloatNumber, kAnyTail},
      {"3*-1", 0, NumNoFloatNumber, kAnyTail},
      {"--5", 0, NumNoFloatNumber, kAnyTail},
      {"!1", 0, NumNoFloatNumber, kAnyTail},
      // Any other character is an error, unlike in a double expression.
      {"5x", 0, NumScanError, kAnyTail},
      {"1.5", 0, NumScanError, kAnyTail},
      {"0x10", 0, NumScanError, kAnyTail},
      {"1<2", 0, NumScanError, kAnyTail},
      {"1_2", 0, NumScanError, kAnyTail},
  };
  for (const LongCase& c : cases) CheckLong(c);
}

TEST_F(Numio, LongArithmeticWrapsAndNumbersSaturate) {
  // Results are reduced modulo 2^32: 46341*46341 is 2147488281, and subtracting 4294967296 leaves
  // -2147479015. Saturation concerns only the number as read, so "99999999999+1" first becomes
  // 2147483647 and then wraps to the smallest long. In "-(2147483648)" the parenthesis separates
  // the sign from the number, which saturates to 2147483647 and is negated afterwards.
  const LongCase cases[] = {
      {"2147483647", kLongMax, NumSuccess, 10},
      {"2147483647+1", kLongMin, NumSuccess, 12},
      {"-2147483647-1", kLongMin, NumSuccess, 13},
      {"0-2147483647-2", kLongMax, NumSuccess, 14},
      {"65536*65536", 0, NumSuccess, 11},
      {"46341*46341", -2147479015, NumSuccess, 11},
      {"(0-2147483647-1)*(0-1)", kLongMin, NumSuccess, 22},
      {"-(0-2147483647-1)", kLongMin, NumSuccess, 17},
      {"pow(2,30)*2", kLongMin, NumSuccess, 11},
      // Numbers beyond the range saturate at the nearest limit. A leading minus sign belongs
      // to the number, so that the smallest long as num_long2str writes it reads back.
      {"2147483648", kLongMax, NumSuccess, 10},
      {"99999999999", kLongMax, NumSuccess, 11},
      {"99999999999+1", kLongMin, NumSuccess, 13},
      {"-99999999999", kLongMin, NumSuccess, 12},
      {"-2147483648", kLongMin, NumSuccess, 11},
      {"-2147483648*1", kLongMin, NumSuccess, 13},
      {"-2147483648/2", -1073741824, NumSuccess, 13},
      {"-7/2*3", -9, NumSuccess, 6},
      {"-(2147483648)", -kLongMax, NumSuccess, 13},
  };
  for (const LongCase& c : cases) CheckLong(c);
}

TEST_F(Numio, LongCastsFunctionsWordsAndConstants) {
  // A cast is applied before the multiplication that follows: "(long int)2.5*2" is 2*2 = 4, not 5.
  // Rounding comes before the range check, so 2147483647.4 still fits, while 2147483647.5 becomes
  // 2147483648 and overflows. At the other end, -2147483648.5 rounds up to the smallest long.
  // "nothing" matches "no" and then fails at the "t", at offset 2. Small constants round away:
  // "mm" is 0, while "kn", about 0.514, is 1.
  const LongCase cases[] = {
      // Casts take one unit product, without a sign.
      {"(round)2.5", 3, NumSuccess, 10},
      {"(round)(-2.5)", -2, NumSuccess, 13},
      {"(round)-2.5", 0, NumNoFloatNumber, kAnyTail},
      {"(long int)2.7", 2, NumSuccess, 13},
      {"(long int)(-2.7)", -2, NumSuccess, 16},
      {"(long int)-2.7", 0, NumNoFloatNumber, kAnyTail},
      {"(long int)2.5*2", 4, NumSuccess, 15},
      {"(long int)2_km", 2000, NumSuccess, 14},
      {"(round)1.5_kg", 2, NumSuccess, 13},
      {"(long int)(double)(7/2)", 3, NumSuccess, 23},
      {"(long int)x", 0, NumNoFloatNumber, kAnyTail},
      {"(long int)sqrt(-1)", 0, NumDomainError, kAnyTail},
      {"(long int)(1/0)", 0, NumDivByZero, kAnyTail},
      // Range check of casts, functions and constants.
      {"(long int)2147483647", kLongMax, NumSuccess, 20},
      {"(long int)(-2147483648)", kLongMin, NumSuccess, 23},
      {"(long int)3e9", 0, NumIntegerOverflow, kAnyTail},
      {"(long int)2147483648", 0, NumIntegerOverflow, kAnyTail},
      {"(long int)(-2147483649)", 0, NumIntegerOverflow, kAnyTail},
      {"(long int)inf", 0, NumIntegerOverflow, kAnyTail},
      {"(round)2147483647.4", kLongMax, NumSuccess, 19},
      {"(round)2147483647.5", 0, NumIntegerOverflow, kAnyTail},
      {"(round)(-2147483648.5)", kLongMin, NumSuccess, 22},
      {"pow(2,31)", 0, NumIntegerOverflow, kAnyTail},
      {"PA", 0, NumIntegerOverflow, kAnyTail},
      {"inf", 0, NumIntegerOverflow, kAnyTail},
      // Functions are evaluated as doubles and rounded.
      {"sqrt(10)", 3, NumSuccess, 8},
      {"sqrt(12.25)", 4, NumSuccess, 11},
      {"sqrt(10)*2", 6, NumSuccess, 10},
      {"floor(2.7)", 2, NumSuccess, 10},
      {"round(-2.5)", -2, NumSuccess, 11},
      {"max(1,2)", 2, NumSuccess, 8},
      {"pi()", 3, NumSuccess, 4},
      {"gamma(5)", 24, NumSuccess, 8},
      {"sqrt(-1)", 0, NumDomainError, kAnyTail},
      {"sqrt(1/0)", 0, NumDivByZero, kAnyTail},
      {"foo(1)", 0, NumNoFloatFunction, kAnyTail},
      {"sin(1", 0, NumBadParenthesis, kAnyTail},
      {"atan2(1)", 0, NumCommaExpected, kAnyTail},
      // Words, case-insensitive and matched as prefixes.
      {"true", 1, NumSuccess, 4},
      {"TRUE", 1, NumSuccess, 4},
      {"True", 1, NumSuccess, 4},
      {"yes", 1, NumSuccess, 3},
      {"YES", 1, NumSuccess, 3},
      {"false", 0, NumSuccess, 5},
      {"FALSE", 0, NumSuccess, 5},
      {"no", 0, NumSuccess, 2},
      {"No", 0, NumSuccess, 2},
      {"yes+true", 2, NumSuccess, 8},
      {"2*yes", 2, NumSuccess, 5},
      {"nothing", 0, NumScanError, 2},
      {"falsehood", 0, NumScanError, 5},
      {"tru", 0, NumNoFloatNumber, kAnyTail},
      // Constants, rounded.
      {"e", 3, NumSuccess, 1},
      {"pi", 3, NumSuccess, 2},
      {"pi*2", 6, NumSuccess, 4},
      {"kg", 1, NumSuccess, 2},
      {"km*2", 2000, NumSuccess, 4},
      {"mm", 0, NumSuccess, 2},
      {"kn", 1, NumSuccess, 2},
      {"k", 0, NumSuccess, 1},
      {"Torr", 133, NumSuccess, 4},
      {"c", 299792458, NumSuccess, 1},
      {"MiByte", 1048576, NumSuccess, 6},
      {"GByte", 1000000000, NumSuccess, 5},
      {"Pa", 1, NumSuccess, 2},
      {"q", 0, NumNoFloatNumber, kAnyTail},
      {"kmx", 0, NumScanError, kAnyTail},
  };
  for (const LongCase& c : cases) CheckLong(c);
}

TEST_F(Numio, LongQuotientOfTheSmallestByMinusOneDoesNotTrap) {
  // The machine's division traps here; the result is open, a crash is not.
  for (const char* text : {"(0-2147483647-1)/(0-1)", "(0-2147483647-1)%(0-1)"}) {
    SCOPED_TRACE(text);
    int err = -1;
    // The returned value is dropped on purpose; the call only has to come back.
    num_str2long(text, nullptr, &err);
    // The exact quotient is 2147483648, one more than the largest long, so a wrapped result and an
    // overflow error are both acceptable.
    EXPECT_TRUE(err == NumSuccess || err == NumIntegerOverflow) << err;
  }
}

TEST_F(Numio, LongNullTextAndNullOutputs) {
  int err = -1;
  // Only the error code is checked for a null text, in line with CheckLong, which ignores the
  // value of a failure.
  num_str2long(nullptr, nullptr, &err);
  EXPECT_EQ(err, NumNoFloatNumber);
  EXPECT_EQ(num_str2long("6*7", nullptr, nullptr), 42);
}

// ---------------------------------------------------------------------------------------
// Writing numbers

TEST_F(Numio, Double2strWithUnits) {
  struct Case {
    double value;
    const char* unit;
    int ndigits;
    const char* text;
  };
  // The number written is the value divided by the unit's value: 0.0015/0.001 gives 1.5. A unit
  // that is a sum needs parentheses, because "2_1+mm" would read as 2*1 + 0.001 = 2.001 and not as
  // 2.002. A product or quotient needs none: "3_2*mm" reads as 3*2*0.001 = 0.006. Zero digits
  // means the usual six, and a negative count acts like its absolute value.
  const Case cases[] = {
      {0.0015, "mm", 0, "1.5_mm"},
      {-0.0015, "mm", 6, "-1.5_mm"},
      {0.0015, "", 0, "0.0015"},
      {0.0015, nullptr, 0, "0.0015"},
      {2.002, "1+mm", 0, "2_(1+mm)"},
      // "0_unit" is 0 for a plain factor, whatever the unit's shape.
      {0.006, "2*mm", 0, "3_2*mm"},
      {2000, "1/mm", 0, "2_1/mm"},
      {1.001, "mm+1", 0, "1_(mm+1)"},
      {3.141592653589793 / 2, "deg", 0, "90_deg"},
      {123456789, "m", 4, "1.235e+08_m"},
      {123456789, "m", -4, "1.235e+08_m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("unit ") + (c.unit ? c.unit : "(null)") + ", text " + c.text);
    char buffer[NumBUFLEN];
    int err = -1;
    // On success the function returns the caller's own buffer, so the call can stand directly in
    // an expression.
    EXPECT_EQ(num_double2str(buffer, sizeof buffer, c.value, c.unit, c.ndigits, &err), buffer);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(Numio, Double2strBufferLengthAndErrors) {
  char buffer[NumBUFLEN];
  int err = -1;
  // "1.5_mm" needs 7 characters with its NUL.
  EXPECT_EQ(num_double2str(buffer, 7, 0.0015, "mm", 0, &err), buffer);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_STREQ(buffer, "1.5_mm");
  // With a unit the text is refused rather than cut. Six bytes would hold "1.5_m", which is a
  // well-formed text for 1.5, a thousand times the value.
  EXPECT_EQ(num_double2str(buffer, 6, 0.0015, "mm", 0, &err), nullptr);
  EXPECT_EQ(err, NumWriteError);
  // "2_(1+mm)" needs 9.
  EXPECT_EQ(num_double2str(buffer, 9, 2.002, "1+mm", 0, &err), buffer);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_STREQ(buffer, "2_(1+mm)");
  // Only one byte is lacking, which shows that the added parentheses and the NUL enter into the
  // length check.
  EXPECT_EQ(num_double2str(buffer, 8, 2.002, "1+mm", 0, &err), nullptr);
  EXPECT_EQ(err, NumWriteError);
  // Without a unit the text is cut to the buffer.
  EXPECT_EQ(num_double2str(buffer, 4, 1234.5, nullptr, 0, &err), buffer);
  EXPECT_EQ(err, NumSuccess);
  // Three characters and the NUL fit, and the error code still says success. A caller who needs
  // the full number must supply enough room, since "123" is itself readable.
  EXPECT_STREQ(buffer, "123");
  // A unit of value 0, and units that are no expressions.
  EXPECT_EQ(num_double2str(buffer, sizeof buffer, 1.0, "0", 0, &err), nullptr);
  // The value is divided by the unit's value, so a unit worth 0 is a division by zero.
  EXPECT_EQ(err, NumDivByZero);
  EXPECT_EQ(num_double2str(buffer, sizeof buffer, 1.0, "foo(1)", 0, &err), nullptr);
  // The error found while evaluating the unit is handed on unchanged, as in the two checks that
  // follow.
  EXPECT_EQ(err, NumNoFloatFunction);
  EXPECT_EQ(num_double2str(buffer, sizeof buffer, 1.0, "_x", 0, &err), nullptr);
  EXPECT_EQ(err, NumNoVariable);
  EXPECT_EQ(num_double2str(buffer, sizeof buffer, 1.0, "sqrt(-1)", 0, &err), nullptr);
  EXPECT_EQ(err, NumDomainError);
}

TEST_F(Numio, Double2strReadsBackAsTheSameValue) {
  const double values[] = {0.0015, -2.5e-7, 1.0 / 3.0, 123456.789, 6.02e23, -1e-300, 0.0};
  const char* units[] = {nullptr, "mm", "keV", "Torr", "1+mm", "2*mm", "1/mm", "deg", "MiByte"};
  // Crosses each value with each unit, including compound units that need parentheses and the case
  // of no unit at all.
  for (double value : values) {
    for (const char* unit : units) {
      SCOPED_TRACE(std::string("unit ") + (unit ? unit : "(null)"));
      SCOPED_TRACE(value);
      char buffer[NumBUFLEN];
      int err = -1;
      // Seventeen significant digits are enough to tell any two doubles apart, so the text itself
      // loses nothing.
      ASSERT_EQ(num_double2str(buffer, sizeof buffer, value, unit, 17, &err), buffer);
      ASSERT_EQ(err, NumSuccess);
      const char* tail = nullptr;
      double back = num_str2double(buffer, &tail, &err);
      EXPECT_EQ(err, NumSuccess) << buffer;
      // The reader must consume the whole text. A unit that was written but not understood would
      // otherwise pass unnoticed as a leftover.
      EXPECT_EQ(*tail, '\0') << buffer;
      // Without a unit the same double must come back. With one, the division when writing and the
      // multiplication when reading each round, so a few units in the last place are allowed.
      if (unit == nullptr) {
        EXPECT_EQ(back, value) << buffer;
      } else {
        EXPECT_TRUE(SameValue(value, back)) << buffer;
      }
    }
  }
}

TEST_F(Numio, Long2str) {
  struct Case {
    NumLong value;
    NumULong buflen;
    const char* text;
  };
  // The length includes the NUL. The smallest long has 11 characters and so needs 12; with 11 the
  // last digit is cut and the call still succeeds. A length of 1 leaves room for the NUL alone.
  const Case cases[] = {
      {0, 128, "0"},
      {-1, 128, "-1"},
      {kLongMax, 128, "2147483647"},
      {kLongMin, 128, "-2147483648"},
      {kLongMin, 12, "-2147483648"},
      {kLongMin, 11, "-214748364"},
      {12345, 3, "12"},
      {12345, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[NumBUFLEN];
    // Fills the buffer with a visible character, so that a missing NUL makes the string comparison
    // fail instead of passing on leftover zeros.
    std::memset(buffer, 'X', sizeof buffer);
    int err = -1;
    EXPECT_EQ(num_long2str(buffer, c.buflen, c.value, &err), buffer);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_STREQ(buffer, c.text);
  }
  // What num_long2str writes reads back with num_str2long as the same long (header values
  // are written and read this way).
  for (NumLong value : {kLongMin, kLongMin + 1, -1, 0, 1, kLongMax}) {
    char buffer[NumBUFLEN];
    int err = -1;
    ASSERT_NE(num_long2str(buffer, sizeof buffer, value, &err), nullptr);
    // The smallest long is the delicate one. If "-2147483648" were read as the negative of
    // 2147483648, the number would saturate first and the result would be -2147483647.
    EXPECT_EQ(num_str2long(buffer, nullptr, &err), value) << buffer;
    EXPECT_EQ(err, NumSuccess);
  }
}

TEST_F(Numio, Double2s) {
  struct Case {
    double value;
    int ndigits;
    const char* text;
  };
  // A digit count of 0 stands for six significant digits, and a negative count is taken by its
  // absolute value: -3 gives 3.14. The sign of a negative zero is kept in the text.
  const Case cases[] = {
      {1.5, 0, "1.5"},
      {1234567.0, 0, "1.23457e+06"},
      {3.141592653589793, 0, "3.14159"},
      {3.141592653589793, 10, "3.141592654"},
      {3.141592653589793, -3, "3.14"},
      {0.1, 17, "0.10000000000000001"},
      {-0.0, 0, "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[NumBUFLEN];
    EXPECT_EQ(double2s(buffer, c.value, c.ndigits), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
  // More than 80 digits are cut to 80.
  char buffer[NumBUFLEN];
  char expected[NumBUFLEN];
  std::snprintf(expected, sizeof expected, "%.80g", 0.1);
  EXPECT_EQ(double2s(buffer, 0.1, 100), buffer);
  EXPECT_STREQ(buffer, expected);
}

TEST_F(Numio, Errval2str) {
  // The position in this list is the error code, so inserting or moving an entry changes what a
  // code means. Code 13 has the same text that codes outside the list receive.
  const char* texts[] = {
      "success",
      "memory allocation failed",
      "error scanning expression",
      "missing comma in expression",
      "bad parenthesis in expression",
      "expression is not a float number",
      "unknown float function in expression",
      "domain error",
      "expression is not an integer number",
      "integer overflow",
      "division by zero",
      "error writing value",
      "undefined variable",
      "unknown error value",
      "error creating program",
      "unknown program instruction",
      "not enough program registers",
  };
  char buffer[NumBUFLEN];
  for (int errval = 0; errval <= 16; ++errval) {
    SCOPED_TRACE(errval);
    EXPECT_EQ(num_errval2str(buffer, sizeof buffer, errval), buffer);
    EXPECT_STREQ(buffer, texts[errval]);
  }
  for (int errval : {13, 17, 99, -1}) {
    SCOPED_TRACE(errval);
    EXPECT_EQ(num_errval2str(buffer, sizeof buffer, errval), buffer);
    EXPECT_STREQ(buffer, "unknown error value");
  }
  // Five bytes hold four characters and the NUL. A short buffer cuts the message and does not
  // count as a failure.
  EXPECT_EQ(num_errval2str(buffer, 5, NumSuccess), buffer);
  EXPECT_STREQ(buffer, "succ");
  EXPECT_EQ(num_errval2str(buffer, 1, NumDomainError), buffer);
  EXPECT_STREQ(buffer, "");
  // With length 0 there is not even room for the NUL, so null is returned and the buffer is left
  // alone; a null buffer gives null too.
  EXPECT_EQ(num_errval2str(buffer, 0, NumSuccess), nullptr);
  EXPECT_EQ(num_errval2str(nullptr, 10, NumSuccess), nullptr);
}

TEST_F(Numio, Strncasecmp) {
  struct Case {
    const char* s1;
    const char* s2;
    std::size_t n;
    int sign;
  };
  // The count limits the comparison: "TrueX" equals "true" over 4 characters, and a count of 0
  // makes any pair equal. A string that ends earlier sorts first, so "ab" is less than "abc"
  // although the count of 5 exceeds both lengths.
  const Case cases[] = {
      {"ABC", "abc", 3, 0},  {"abcd", "ABCx", 3, 0}, {"TrueX", "true", 4, 0},
      {"abc", "abd", 3, -1}, {"b", "A", 1, 1},       {"ab", "abc", 5, -1},
      {"x", "y", 0, 0},      {"tru", "true", 4, -1}, {"", "", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s1) + " / " + c.s2);
    int r = num_strncasecmp(c.s1, c.s2, c.n);
    // Reduces the result to -1, 0 or 1, because only its sign is promised and not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST_F(Numio, VersionNamesTheModule) {
  // Only the module name and the number are searched for, so the wording around them is free to
  // change.
  const std::string version = numio_version();
  EXPECT_NE(version.find("numio"), std::string::npos) << version;
  EXPECT_NE(version.find("1.35"), std::string::npos) << version;
}

// ---------------------------------------------------------------------------------------
// Constants and units

TEST_F(Numio, ConstantsTableHasAllEntries) { EXPECT_EQ(qmrpack::detail::dpconstant_count(), 597); }

TEST_F(Numio, ConstantsByName) {
  // The flag selects the comparison: bit-for-bit equality when exact is set, otherwise the few
  // units in the last place that EXPECT_DOUBLE_EQ allows.
  struct Case {
    const char* key;
    double value;
    bool exact;
  };
  // Keys are case-sensitive: "Pa" is 1 and "PA" is 1e15. Squares and cubes raise the prefix along
  // with the unit, so "cm2" is 0.01 squared = 1e-4 and "ym3" is 1e-24 cubed = 1e-72. "degF" is the
  // size of one degree, 5/9, not a temperature; conversions with an offset are functions such as
  // degF2K.
  const Case cases[] = {
      // Longest match among similar names.
      {"mm", 0.001, true},
      {"m", 1, true},
      {"mile", 1609.344, true},
      {"min", 60, true},
      {"mmol", 0.001, true},
      {"eV", 1.60217653e-19, true},
      {"e", 2.718281828459045, true},
      {"Pa", 1, true},
      {"PA", 1e15, false},
      // Squares, cubes and the mass family based on the gram.
      {"m2", 1, true},
      {"cm2", 1e-4, false},
      {"mm2", 1e-6, false},
      {"km2", 1e6, false},
      {"zm2", 1e-42, false},
      {"Ym2", 1e48, false},
      {"dm3", 0.001, false},
      {"cm3", 1e-6, false},
      {"ym3", 1e-72, false},
      {"l", 0.001, true},
      {"ml", 1e-6, false},
      {"kg", 1, true},
      {"g", 0.001, true},
      {"mg", 1e-6, false},
      {"s2", 1, true},
      {"ms2", 1e-6, false},
      // Temperature difference, gauss versus prefixed tesla, the largest double.
      {"degF", 0.5555555555555556, false},
      {"degC", 1, true},
      {"G", 1e-4, false},
      {"GT", 1e9, false},
      {"inf", DBL_MAX, true},
      // A spot check of the table rows.
      {"gamma", 0.5772156649015329, true},
      {"pi", 3.141592653589793, true},
      {"c", 299792458, true},
      {"h", 6.6260693e-34, true},
      {"k", 1.3806505e-23, true},
      {"NA", 6.0221415e23, true},
      {"me", 9.1093826e-31, true},
      {"ec", 1.60217653e-19, true},
      {"u0", 1.2566370614359173e-06, false},
      {"e0", 8.854187817620389e-12, false},
      {"deg", 0.017453292519943295, false},
      {"mdeg", 1.7453292519943295e-05, false},
      {"gon", 0.015707963267948967, false},
      {"arcmin", 0.0002908882086657216, false},
      {"arcsec", 4.84813681109536e-06, false},
      {"hr", 3600, true},
      {"d", 86400, true},
      {"sm", 1852, true},
      {"kn", 0.5144444444444445, false},
      {"ha", 10000, true},
      {"a", 100, true},
      {"b", 1e-28, true},
      {"keV", 1.60217653e-16, false},
      {"kcal", 4186.8, false},
      {"p", 0.00980665, true},
      {"lbf", 4.4482216152605, true},
      {"bar", 100000, true},
      {"mbar", 100, false},
      {"hPa", 100, false},
      {"atm", 101325, true},
      {"psi", 6894.757293168361, false},
      {"Torr", 133.3224, true},
      {"kOhm", 1000, false},
      {"uA", 1e-6, false},
      {"Byte", 1, true},
      {"kByte", 1000, true},
      {"YByte", 1e24, true},
      {"MiByte", 1048576, true},
      {"YiByte", 1208925819614629174706176.0, true},
  };
  // The direct search in the loop does not build the table, so it has to exist beforehand.
  ASSERT_EQ(dpconstant_init(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const DPConstant* entry = nullptr;
    // Mode 0 accepts only a key equal to the whole text.
    ASSERT_EQ(dpconstant_search(c.key, &entry, 0), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Key, c.key);
    // In an expression the whole name is the longest match.
    const char* tail = nullptr;
    int err = -1;
    double parsed = num_str2double(c.key, &tail, &err);
    EXPECT_EQ(err, NumSuccess);
    // A shorter key that also matches, such as "m" for "mmol", would leave the tail before the end
    // of the name.
    EXPECT_EQ(tail - c.key, static_cast<std::ptrdiff_t>(std::strlen(c.key)));
    if (c.exact) {
      EXPECT_EQ(entry->Value, c.value);
      EXPECT_EQ(parsed, c.value);
    } else {
      EXPECT_DOUBLE_EQ(entry->Value, c.value);
      EXPECT_DOUBLE_EQ(parsed, c.value);
    }
  }
  // There is no "da" prefix; an exact search does not fall back to a prefix ("mi" of "mile").
  const DPConstant* entry = nullptr;
  // The parser would still find a shorter key at the start of this text, but the exact search
  // reports -1.
  EXPECT_EQ(dpconstant_search("dam", &entry, 0), -1);
  EXPECT_EQ(dpconstant_search("mi", &entry, 0), -1);
}

TEST_F(Numio, ConstantSearchModes) {
  // Searching does not build the table; parsing does.
  const DPConstant* entry = nullptr;
  // "mm" is a built-in key, yet it is not found, because nothing has built the table since the
  // fixture's reset.
  EXPECT_EQ(dpconstant_search("mm", &entry, 0), -1);
  ASSERT_EQ(dpconstant_init(), 0);
  EXPECT_EQ(dpconstant_search("mmx", &entry, 0), -1);
  // Mode 1 looks for the longest key with which the text begins: for "mmx" that is "mm" and not
  // "m", and for "minute" it is "min".
  EXPECT_EQ(dpconstant_search("mmx", &entry, 1), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Key, "mm");
  EXPECT_EQ(dpconstant_search("minute", &entry, 1), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Key, "min");
  EXPECT_EQ(dpconstant_search("Torricelli", &entry, 1), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Key, "Torr");
  EXPECT_EQ(dpconstant_search("qqq", &entry, 1), -1);
  // No key can begin an empty text, so this is reported as not found, just like an unknown name.
  EXPECT_EQ(dpconstant_search("", &entry, 1), -1);
}

TEST_F(Numio, ConstantInsertUpdatesOrAdds) {
  ASSERT_EQ(dpconstant_init(), 0);
  const DPConstant* entry = nullptr;
  ASSERT_EQ(dpconstant_insert("", "", "foo", 42.0, &entry), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Value, 42.0);
  // A new key raises the count by one, from the 597 built-in entries to 598.
  EXPECT_EQ(qmrpack::detail::dpconstant_count(), 598);
  // The parser uses the new entry at once: 2*42 = 84. No rebuilding of the table is needed.
  EXPECT_EQ(num_str2double("2*foo", nullptr, nullptr), 84.0);
  // Replacing keeps the count.
  ASSERT_EQ(dpconstant_insert("", "", "mm", 5.0, &entry), 0);
  EXPECT_EQ(qmrpack::detail::dpconstant_count(), 598);
  EXPECT_EQ(num_str2double("mm", nullptr, nullptr), 5.0);
  // Keys are independent of each other: replacing "mm" leaves "mmol" at its own value although it
  // begins with the same letters.
  EXPECT_EQ(num_str2double("mmol", nullptr, nullptr), 0.001);
  // A new longer key takes precedence where it matches.
  ASSERT_EQ(dpconstant_insert(nullptr, nullptr, "mmx", 7.0, nullptr), 0);
  // The insertion just above also shows that null is accepted for the two leading strings and for
  // the returned entry.
  const char* tail = nullptr;
  const char* text1 = "mmx";
  EXPECT_EQ(num_str2double(text1, &tail, nullptr), 7.0);
  EXPECT_EQ(tail - text1, 3);
  const char* text2 = "mmy";
  // With "y" in third place the new "mmx" does not match, so the parser falls back to "mm", which
  // still has its replaced value 5, and stops at offset 2.
  EXPECT_EQ(num_str2double(text2, &tail, nullptr), 5.0);
  EXPECT_EQ(tail - text2, 2);
  // A reset brings back the built-in table.
  qmrpack::detail::reset_state();
  // The reset drops both added keys and the replaced value, not only the additions.
  EXPECT_EQ(qmrpack::detail::dpconstant_count(), 597);
  EXPECT_EQ(num_str2double("mm", nullptr, nullptr), 0.001);
}

TEST_F(Numio, ConstantFamilies) {
  ASSERT_EQ(dpconstant_init(), 0);
  ASSERT_EQ(dpconstant_insert_unit("", "", "Q", 2.0), 0);
  // A family has 20 keys: the bare name, 9 prefixes above it from h to Y and 10 below it from d to
  // y. 597 + 20 = 617, provided that none of the keys was there before.
  EXPECT_EQ(qmrpack::detail::dpconstant_count(), 617);
  ASSERT_EQ(dpconstant_insert_unit2("", "", "Q", 2.0), 0);
  ASSERT_EQ(dpconstant_insert_unit3("", "", "Q", 2.0), 0);
  // Squares and cubes use keys of their own that end in 2 and 3, so they add another 2*20 entries.
  EXPECT_EQ(qmrpack::detail::dpconstant_count(), 657);
  struct Case {
    const char* key;
    double value;
  };
  // The given value is raised to the power together with the prefix: "kQ2" is (1000*2)^2 = 4e6 and
  // "cQ3" is (0.01*2)^3 = 8e-6. The bare "Q2" is therefore 4 and not 2.
  const Case cases[] = {
      {"YQ", 2e24},  {"ZQ", 2e21},  {"EQ", 2e18},  {"PQ", 2e15},  {"TQ", 2e12},  {"GQ", 2e9},
      {"MQ", 2e6},   {"kQ", 2e3},   {"hQ", 2e2},   {"Q", 2},      {"dQ", 0.2},   {"cQ", 0.02},
      {"mQ", 2e-3},  {"uQ", 2e-6},  {"nQ", 2e-9},  {"pQ", 2e-12}, {"fQ", 2e-15}, {"aQ", 2e-18},
      {"zQ", 2e-21}, {"yQ", 2e-24}, {"Q2", 4},     {"kQ2", 4e6},  {"cQ2", 4e-4}, {"yQ2", 4e-48},
      {"Q3", 8},     {"kQ3", 8e9},  {"cQ3", 8e-6}, {"YQ3", 8e72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const DPConstant* entry = nullptr;
    ASSERT_EQ(dpconstant_search(c.key, &entry, 0), 0);
    EXPECT_DOUBLE_EQ(entry->Value, c.value);
  }
  const DPConstant* entry = nullptr;
  EXPECT_EQ(dpconstant_search("daQ", &entry, 0), -1);
  // Base names: at most 64 characters for the plain family, 63 for squares and cubes.
  EXPECT_EQ(dpconstant_insert_unit("", "", std::string(64, 'W').c_str(), 1.0), 0);
  // One character over the limit is refused. Another letter than in the accepted names keeps the
  // two attempts from sharing a key.
  EXPECT_EQ(dpconstant_insert_unit("", "", std::string(65, 'V').c_str(), 1.0), -1);
  // The digit at the end of the key takes up one character, so the base name is one shorter: 63 +
  // 1 = 64.
  EXPECT_EQ(dpconstant_insert_unit2("", "", std::string(63, 'W').c_str(), 1.0), 0);
  EXPECT_EQ(dpconstant_insert_unit2("", "", std::string(64, 'V').c_str(), 1.0), -1);
  EXPECT_EQ(dpconstant_insert_unit3("", "", std::string(63, 'W').c_str(), 1.0), 0);
  EXPECT_EQ(dpconstant_insert_unit3("", "", std::string(64, 'V').c_str(), 1.0), -1);
}

TEST_F(Numio, ConstantsFoundArePrintedAtDebugLevelOne) {
  // Built at level 1, the entries keep their quantity and unit.
  numio_debug(1);
  ::testing::internal::CaptureStdout();
  // The first evaluation builds the table, so the debug level had to be raised before it for the
  // descriptions to be kept.
  EXPECT_DOUBLE_EQ(num_str2double("2_mm", nullptr, nullptr), 0.002);
  EXPECT_EQ(num_str2double("pi", nullptr, nullptr), 3.141592653589793);
  EXPECT_EQ(num_str2double("inf", nullptr, nullptr), DBL_MAX);
  // The number is printed with 15 significant digits. The unit is omitted where a constant has
  // none, so "pi" goes straight from its value to the description in parentheses.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  mm = 0.001 m (length)\n"
            "  pi = 3.14159265358979 (pi number)\n"
            "  inf = 1.79769313486232e+308 (infinity)\n");
  const DPConstant* entry = nullptr;
  // No call of dpconstant_init is needed here, because the evaluations above have already built
  // the table.
  ASSERT_EQ(dpconstant_search("psi", &entry, 0), 0);
  EXPECT_EQ(entry->Quantity, "pressure");
  EXPECT_EQ(entry->Unit, "Pa");

  // Built at level 0 they keep neither.
  qmrpack::detail::reset_state();
  ASSERT_EQ(dpconstant_init(), 0);
  // Raising the level after the table is built does not bring the descriptions back. The order of
  // these two calls is what this half of the test is about.
  numio_debug(1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(num_str2double("mm", nullptr, nullptr), 0.001);
  // With no quantity or unit stored, the line ends right after the value, without empty
  // parentheses.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  mm = 0.001\n");
  ASSERT_EQ(dpconstant_search("psi", &entry, 0), 0);
  EXPECT_EQ(entry->Quantity, "");
  EXPECT_EQ(entry->Unit, "");
}

TEST_F(Numio, ConstantsPrintInDescendingKeyOrder) {
  ASSERT_EQ(dpconstant_init(), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // With 0 as the second argument the call succeeds but writes nothing, which the file position
  // confirms.
  EXPECT_EQ(dpconstant_print(out, 0, 0), 0);
  EXPECT_EQ(std::ftell(out), 0);
  EXPECT_EQ(dpconstant_print(out, 1, 0), 0);
  // Returns to the start of the file; C also requires a repositioning between writing to a stream
  // and reading from it.
  std::rewind(out);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, out)) lines.emplace_back(line);
  std::fclose(out);
  // Must stop the test on failure, because front() and back() need at least one line.
  ASSERT_EQ(lines.size(), 597u);
  // Keys sort by character code, where capitals come before small letters, so "zs2" leads and "A"
  // ends the list. In this order a longer key precedes its own beginnings: "mmol", then "mm", then
  // "m".
  EXPECT_EQ(lines.front(), "   'zs2' = 1e-42\n");
  EXPECT_EQ(lines.back(), "   'A' = 1\n");
  int mm = 0;
  // The comparison adds 1 or 0, so the sum counts the lines for "mm". It must come out as one,
  // which rules out duplicates.
  for (const std::string& l : lines) mm += l == "   'mm' = 0.001\n";
  EXPECT_EQ(mm, 1);
}

// ---------------------------------------------------------------------------------------
// Compiled programs

struct Ins {
  // One of the Num instruction codes; it decides which of the two other fields is looked at.
  int command;
  double value;  // for PUSHVAL
  int variable;  // for PUSHADDR: index into the program's variables
};

// Stack operands consumed by each instruction code.
int OperandCount(int command) {
  switch (command) {
    case NumPUSHVAL:
    case NumPUSHADDR:
    case NumPI:
      return 0;
    case NumIF:
      return 3;
    case NumMUL:
    case NumEQU:
    case NumNEQ:
    case NumLE:
    case NumLT:
    case NumGE:
    case NumGT:
    case NumAND:
    case NumOR:
    case NumDIV:
    case NumREST:
    case NumADD:
    case NumSUB:
    case NumATAN2:
    case NumPOW:
    case NumFMIN:
    case NumFMAX:
      return 2;
    // Covers the sign change, the logical not and the functions of one argument. An instruction
    // with another number of operands must be listed above, or the Nargs check fails for it.
    default:
      return 1;
  }
}

// Compares a finished program with the expected instruction list. Both assertions guard the loop,
// which indexes the two lists in parallel.
void ExpectInstructions(const NumProg* prog, const std::vector<Ins>& expected) {
  ASSERT_NE(prog, nullptr);
  // After compilation only InstructionList is filled; this second list must have been emptied.
  EXPECT_TRUE(prog->CompiledList.empty());
  ASSERT_EQ(prog->InstructionList.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const NumInstr& ins = prog->InstructionList[i];
    // Comparing the names instead of the codes makes a failure message readable.
    EXPECT_STREQ(numprog_cmd2str(ins.Command), numprog_cmd2str(expected[i].command));
    EXPECT_EQ(ins.Nargs, OperandCount(expected[i].command));
    if (expected[i].command == NumPUSHVAL) {
      EXPECT_DOUBLE_EQ(ins.Value, expected[i].value);
    }
    if (expected[i].command == NumPUSHADDR) {
      // The instruction points straight at the variable's value inside the program, so setting
      // that value is enough to change the next run. The variables must therefore stay in place
      // for as long as the program is used.
      EXPECT_EQ(ins.Address, &prog->VariableList.at(expected[i].variable).Value);
    }
  }
}

TEST_F(Numio, CompilationFoldsConstantSubexpressions) {
  struct Case {
    const char* text;
    std::vector<Ins> code;
  };
  // Operands come before their instruction. "_x?1:2" pushes the condition and both branches before
  // NumIF picks one, so a branch that is not taken is evaluated all the same. "2*3+_x" folds its
  // constant left part to 6, whereas "_x+1+2" is (_x+1)+2 and has a variable in both sums, so its
  // five instructions remain.
  const Case cases[] = {
      {"2*3+_x", {{NumPUSHVAL, 6, 0}, {NumPUSHADDR, 0, 0}, {NumADD, 0, 0}}},
      {"_x*(2+3)", {{NumPUSHADDR, 0, 0}, {NumPUSHVAL, 5, 0}, {NumMUL, 0, 0}}},
      {"sin(pi()/2)", {{NumPUSHVAL, 1, 0}}},
      {"_x?1:2", {{NumPUSHADDR, 0, 0}, {NumPUSHVAL, 1, 0}, {NumPUSHVAL, 2, 0}, {NumIF, 0, 0}}},
      {"1+2", {{NumPUSHVAL, 3, 0}}},
      {"(double)(7/2)", {{NumPUSHVAL, 3, 0}}},
      {"-_x", {{NumPUSHADDR, 0, 0}, {NumNEG, 0, 0}}},
      {"_x_mm", {{NumPUSHADDR, 0, 0}, {NumPUSHVAL, 0.001, 0}, {NumMUL, 0, 0}}},
      {"pow(_y,2)", {{NumPUSHADDR, 0, 1}, {NumPUSHVAL, 2, 0}, {NumPOW, 0, 0}}},
      // No reassociation: only sub-expressions whose operands are all constant fold.
      {"_x+1+2",
       {{NumPUSHADDR, 0, 0},
        {NumPUSHVAL, 1, 0},
        {NumADD, 0, 0},
        {NumPUSHVAL, 2, 0},
        {NumADD, 0, 0}}},
      {"sqrt(4)*_x+1*2",
       {{NumPUSHVAL, 2, 0},
        {NumPUSHADDR, 0, 0},
        {NumMUL, 0, 0},
        {NumPUSHVAL, 2, 0},
        {NumADD, 0, 0}}},
      {"atan2(_y,_x)", {{NumPUSHADDR, 0, 1}, {NumPUSHADDR, 0, 0}, {NumATAN2, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    const char* tail = nullptr;
    // Variables are declared without the underscore that marks them in the text. The name is
    // reused for each case, so each compilation replaces the program before it.
    NumProg* prog = num_str2prog("fold", c.text, &tail, &err, 2, "x", "y");
    ASSERT_EQ(err, NumSuccess);
    EXPECT_EQ(*tail, '\0');
    ExpectInstructions(prog, c.code);
    // Selectors 0 and 2 report the length of the instruction list, while selector 1 reports 0.
    EXPECT_EQ(num_prog_instructions(prog, 0), static_cast<NumLong>(c.code.size()));
    EXPECT_EQ(num_prog_instructions(prog, 1), 0);
    EXPECT_EQ(num_prog_instructions(prog, 2), static_cast<NumLong>(c.code.size()));
    // Counts the declared variables, not the ones used: the answer is 2 even for "1+2".
    EXPECT_EQ(num_prog_variables(prog), 2);
  }
}

TEST_F(Numio, RunningCompiledPrograms) {
  int err = -1;
  NumProg* prog = num_str2prog("run", "2*3+_x", nullptr, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  // The run computes 6 + 4 = 10; the product 2*3 was folded during compilation.
  EXPECT_EQ(num_runprog(prog, &err, 4.0), 10.0);
  EXPECT_EQ(err, NumSuccess);
  // 6 - 6 is a genuine 0, which only the error code distinguishes from a failed run.
  EXPECT_EQ(num_runprog(prog, &err, -6.0), 0.0);
  EXPECT_EQ(err, NumSuccess);

  prog = num_str2prog("cond", "_x?1:2", nullptr, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(num_runprog(prog, &err, 0.0), 2.0);
  EXPECT_EQ(num_runprog(prog, &err, -3.0), 1.0);
  // NumIF needs the condition and both branch values on the stack at the same time, hence three.
  EXPECT_EQ(num_prog_accumulators(prog), 3);

  // Arguments go to the variables in the order they were declared.
  prog = num_str2prog("i1err", "_i1err+_i1val*2", nullptr, &err, 2, "i1val", "i1err");
  ASSERT_NE(prog, nullptr);
  // i1val receives 3 and i1err receives 5, so the result is 5 + 3*2 = 11. Assigning them in the
  // order of their use in the text would give 3 + 5*2 = 13.
  EXPECT_EQ(num_runprog(prog, &err, 3.0, 5.0), 11.0);
  EXPECT_EQ(err, NumSuccess);

  // A failing run gives 0; the next run starts afresh.
  prog = num_str2prog("i1val", "sqrt(_i1val)", nullptr, &err, 1, "i1val");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(num_runprog(prog, &err, -1.0), 0.0);
  EXPECT_EQ(err, NumDomainError);
  // The program stays usable after an error; neither the failed value nor the error code carries
  // over into this run.
  EXPECT_EQ(num_runprog(prog, &err, 4.0), 2.0);
  EXPECT_EQ(err, NumSuccess);

  prog = num_str2prog("div", "1/_x", nullptr, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  // The divisor is a variable, so compilation succeeds and the error appears only in the run. A
  // constant 1/0 would already fail to compile.
  EXPECT_EQ(num_runprog(prog, &err, 0.0), 0.0);
  EXPECT_EQ(err, NumDivByZero);
  EXPECT_EQ(num_runprog(prog, &err, 4.0), 0.25);
  EXPECT_EQ(err, NumSuccess);

  // A null program gives 0 and an error code, so the result of a failed compilation can be passed
  // on without a crash.
  EXPECT_EQ(num_runprog(nullptr, &err, 1.0), 0.0);
  EXPECT_EQ(err, NumProgramError);
}

TEST_F(Numio, CompilationErrorsLeaveNoProgram) {
  struct Case {
    const char* text;
    int err;
  };
  // Constant parts are computed during compilation, so "_x?1:1/0" fails there, even though a
  // nonzero _x would never select the division.
  const Case cases[] = {
      {"1/0", NumDivByZero}, {"_x?1:1/0", NumDivByZero},   {"_x+sqrt(-1)", NumDomainError},
      {"_q", NumNoVariable}, {"_x+(1", NumBadParenthesis}, {"", NumNoFloatNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    EXPECT_EQ(num_str2prog("bad", c.text, nullptr, &err, 1, "x"), nullptr);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(num_searchprog("bad", &err), nullptr);
    // Not finding a program is no error: the search returns null and still reports success, so
    // callers must test the pointer.
    EXPECT_EQ(err, NumSuccess);
  }
  int err = -1;
  EXPECT_EQ(num_str2prog("bad", nullptr, nullptr, &err, 0), nullptr);
  EXPECT_EQ(err, NumNoFloatNumber);
  // Text and name are told apart: a missing text is a missing number, while a missing name is a
  // program error.
  EXPECT_EQ(num_str2prog(nullptr, "1", nullptr, &err, 0), nullptr);
  EXPECT_EQ(err, NumProgramError);
  // Bad variable names.
  EXPECT_EQ(num_str2prog("bad", "1", nullptr, &err, 1, "1x"), nullptr);
  EXPECT_EQ(err, NumVariableError);
  // A name declared twice is refused, as its second variable could never be reached.
  EXPECT_EQ(num_str2prog("bad", "1", nullptr, &err, 2, "x", "x"), nullptr);
  EXPECT_EQ(err, NumVariableError);
  // The expression "1" itself is valid in these calls, so the error can only come from the names.
  // An underscore is not allowed within one.
  EXPECT_EQ(num_str2prog("bad", "1", nullptr, &err, 1, "a_b"), nullptr);
  EXPECT_EQ(err, NumVariableError);
  EXPECT_EQ(num_searchprog("bad", &err), nullptr);
  // A failed compilation replaces (removes) an earlier program of the same name.
  ASSERT_NE(num_str2prog("bad", "1", nullptr, &err, 0), nullptr);
  // The earlier program is lost even though the new text does not compile. A caller who wants to
  // keep it must compile under another name first.
  EXPECT_EQ(num_str2prog("bad", "1/0", nullptr, &err, 0), nullptr);
  EXPECT_EQ(num_searchprog("bad", &err), nullptr);
}

TEST_F(Numio, VariablesAreMatchedByPrefixInListOrder) {
  int err = -1;
  NumProg* prog = num_str2prog("p", "_i1err", nullptr, &err, 2, "i1val", "i1err");
  ASSERT_NE(prog, nullptr);
  // "i1val" is tried first and does not match, so the second variable is taken and the second
  // argument comes back.
  EXPECT_EQ(num_runprog(prog, &err, 1.0, 2.0), 2.0);
  prog = num_str2prog("p", "_i1val", nullptr, &err, 2, "i1val", "i1err");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(num_runprog(prog, &err, 1.0, 2.0), 1.0);

  // The first variable whose name is a prefix wins, whatever follows it.
  const char* text = "_xy";
  const char* tail = nullptr;
  prog = num_str2prog("p", text, &tail, &err, 2, "x", "xy");
  ASSERT_NE(prog, nullptr);
  // Only "_x" is consumed and the "y" is left over without an error. Where one name begins
  // another, the longer must be declared first, as in the next compilation.
  EXPECT_EQ(tail - text, 2);
  EXPECT_EQ(num_runprog(prog, &err, 3.0, 5.0), 3.0);
  prog = num_str2prog("p", text, &tail, &err, 2, "xy", "x");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(tail - text, 3);
  EXPECT_EQ(num_runprog(prog, &err, 5.0, 3.0), 5.0);
}

TEST_F(Numio, ChkvarCountsReferences) {
  int err = -1;
  NumProg* prog = num_str2prog("c", "_x*_x+_y*0", nullptr, &err, 3, "x", "y", "z");
  ASSERT_NE(prog, nullptr);
  // Variables are numbered from 1 in the order of declaration. _x appears twice in the text, _y
  // once and _z not at all.
  EXPECT_EQ(num_chkvar(prog, 1, &err), 2);
  EXPECT_EQ(err, NumSuccess);
  // Folding does not change the count of a reference multiplied away.
  EXPECT_EQ(num_chkvar(prog, 2, &err), 1);
  EXPECT_EQ(num_chkvar(prog, 3, &err), 0);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_chkvar(prog, 4, &err), 0);
  // An index past the last variable also gives 0, and only the error code separates it from a
  // variable that is declared but unused.
  EXPECT_EQ(err, NumNoVariable);
  EXPECT_EQ(num_chkvar(nullptr, 1, &err), 0);
  EXPECT_EQ(err, NumProgramError);

  prog = num_str2prog("i1val", "2", nullptr, &err, 1, "i1val");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(num_chkvar(prog, 1, &err), 0);
  EXPECT_EQ(err, NumSuccess);
}

TEST_F(Numio, RegistryReplacesSearchesAndRemoves) {
  int err = -1;
  NumProg* first = num_str2prog("p", "1+_x", nullptr, &err, 1, "x");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(num_searchprog("p", &err), first);
  EXPECT_EQ(err, NumSuccess);
  NumProg* other = num_str2prog("q", "3", nullptr, &err, 0);
  ASSERT_NE(other, nullptr);
  NumProg* second = num_str2prog("p", "2*_x", nullptr, &err, 1, "x");
  ASSERT_NE(second, nullptr);
  // The name now leads to the new program. The pointer first is not used again, because its
  // program has been replaced.
  EXPECT_EQ(num_searchprog("p", &err), second);
  // The argument tells the two programs apart: 2*3 = 6, while the replaced text 1+_x would give 4.
  EXPECT_EQ(num_runprog(second, &err, 3.0), 6.0);
  EXPECT_EQ(num_searchprog("q", &err), other);

  EXPECT_EQ(num_rmprog(second, &err), 0);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_searchprog("p", &err), nullptr);
  EXPECT_EQ(err, NumSuccess);
  // Neither the replacement nor the removal of "p" disturbs a program stored under another name;
  // it can still be found and run.
  EXPECT_EQ(num_searchprog("q", &err), other);
  EXPECT_EQ(num_runprog(other, &err), 3.0);

  EXPECT_EQ(num_rmprog(nullptr, &err), -1);
  EXPECT_EQ(err, NumProgramError);
}

TEST_F(Numio, VariableNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Letters and digits are allowed, with a letter in front. The empty name passes this check as
  // well, so a caller who needs a real name must test for it separately.
  const Case cases[] = {
      {"", true},    {"a", true},    {"i1val", true}, {"Xy9", true},  {"1x", false},
      {"_a", false}, {"a_b", false}, {"a b", false},  {"a-b", false}, {"a1.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmrpack::detail::numprog_checkvar(c.name), c.valid);
  }
}

TEST_F(Numio, InstructionNames) {
  // The position is the instruction code. Code 0 stands for no valid instruction and shares its
  // name with codes outside the list.
  const char* names[] = {
      "Invalid", "PUSHVAL", "PUSHADDR",  "NEG",       "MUL",    "NOT",    "EQU",    "NEQ",
      "LE",      "LT",      "GE",        "GT",        "AND",    "OR",     "IF",     "DIV",
      "REST",    "ADD",     "SUB",       "RAD",       "DEG",    "PI",     "SIN",    "COS",
      "TAN",     "ASIN",    "ACOS",      "ATAN",      "ATAN2",  "SINH",   "COSH",   "TANH",
      "FLOOR",   "CEIL",    "FABS",      "EXP",       "LOG",    "LOG10",  "POW",    "SQRT",
      "ROUND",   "GAMMA",   "FMIN",      "FMAX",      "DEGC2K", "K2DEGC", "DEGF2K", "K2DEGF",
      "DEGK2K",  "K2DEGK",  "DEGF2DEGC", "DEGC2DEGF",
  };
  // Ties the table to the fixed bound of the loop below, so the two cannot drift apart unnoticed.
  static_assert(sizeof names / sizeof names[0] == 52);
  for (int code = 0; code < 52; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(numprog_cmd2str(code), names[code]);
  }
  EXPECT_STREQ(numprog_cmd2str(52), "Invalid");
  EXPECT_STREQ(numprog_cmd2str(-1), "Invalid");
  EXPECT_STREQ(numprog_cmd2str(1000), "Invalid");
}

TEST_F(Numio, InstructionText) {
  char buffer[NumBUFLEN];
  NumInstr push;
  push.Command = NumPUSHVAL;
  push.Value = 6;
  EXPECT_STREQ(numprog_ins2str(buffer, sizeof buffer, &push), "   PUSHVAL           6");
  NumInstr add;
  add.Command = NumADD;
  add.Nargs = 2;
  EXPECT_STREQ(numprog_ins2str(buffer, sizeof buffer, &add), "       ADD             (2 args)");
  double x = 0;
  NumInstr addr;
  addr.Command = NumPUSHADDR;
  addr.Address = &x;
  // The address differs from run to run, so only the part of the line before it is compared.
  EXPECT_EQ(std::string(numprog_ins2str(buffer, sizeof buffer, &addr)).rfind("  PUSHADDR *", 0),
            0u);
  // A length of 49 already yields an empty text, although this line has fewer than 30 characters.
  // The function wants room to spare and does not cut the line.
  EXPECT_STREQ(numprog_ins2str(buffer, 49, &push), "");
}

// A compiled program with variable values must agree with the plain evaluation of the same
// text with the values written in as numbers. Every variable is written "(_x)" so that the
// textual substitution keeps the meaning.
TEST_F(Numio, CompiledProgramsAgreeWithSubstitutedText) {
  // Each expression has at least one variable, so the compiled program has work left to do in the
  // run, while several also contain a constant part that is folded beforehand.
  const char* expressions[] = {
      "(_x)*2+1",
      "2*3+(_x)*(4-1)",
      "(_x)*(_y)*(1+2)",
      "-(_x)%3",
      "(_x)%(_y)",
      "(_x)/(_y)",
      "pow((_x),(_y))",
      "pow((_x),2)-pow(2,(_y))",
      "sqrt((_x))+sqrt(4)",
      "log((_x))+log10((_y))",
      "atan2((_y),(_x))",
      "round((_x))*floor((_y))-ceil((_x))",
      "min((_x),(_y))-max((_x),(_y))",
      "!(_x)||(_y)&&(_x)",
      "(_x)<(_y)?(_x):(_y)",
      "(_x)?1/(_y):2",
      "(_x)==(_y)",
      "(_x)!=(_y)+(_x)>=(_y)",
      "(_x)_mm+2_(_y)",
      "gamma((_x))",
      "asin((_x))+acos((_y))",
      "degF2K((_x))*K2degC((_y))+degC2degF((_x))-degF2degC((_y))",
      "exp((_x))*cosh((_y))",
      "abs((_x))-(_y)*pi()",
      "sin((_x))*cos((_y))+tan((_x))-atan((_y))",
      "sinh((_x))-tanh((_y))+deg((_x))-rad((_y))",
      "(double)(7/2)*(_x)",
  };
  // Zero and the negative values lead into the failures of division, logarithm, root and power,
  // which must agree as well. Each expression is run with 15*15 = 225 pairs.
  const double values[] = {-3,  -2.5, -1, -0.5, -1e-3, 0, 0.25, 1.0 / 3.0,
                           0.5, 1,    2,  2.5,  3,     7, 1e10};
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    const std::string text = expression;
    int err = -1;
    const char* tail = nullptr;
    NumProg* prog = num_str2prog("diff", expression, &tail, &err, 2, "x", "y");
    ASSERT_NE(prog, nullptr) << "error " << err;
    EXPECT_EQ(*tail, '\0');
    for (double x : values) {
      for (double y : values) {
        char xs[64];
        char ys[64];
        // Seventeen digits bring back the same double. The parentheses are needed for negative
        // values, because a sign is accepted only where an expression starts: "2*-3" is an error,
        // "2*(-3)" is not.
        std::snprintf(xs, sizeof xs, "(%.17g)", x);
        std::snprintf(ys, sizeof ys, "(%.17g)", y);
        std::string literal = text;
        // The loop ends because the inserted number contains no variable. With x = -2.5 the text
        // "(_x)*2+1" becomes "(-2.5)*2+1", which is -4.
        for (std::size_t p; (p = literal.find("(_x)")) != std::string::npos;)
          literal.replace(p, 4, xs);
        for (std::size_t p; (p = literal.find("(_y)")) != std::string::npos;)
          literal.replace(p, 4, ys);
        int want_err = -1;
        const double want = num_str2double(literal.c_str(), &tail, &want_err);
        int got_err = -1;
        const double got = num_runprog(prog, &got_err, x, y);
        SCOPED_TRACE(literal);
        EXPECT_EQ(got_err, want_err);
        // Demands equality without a tolerance, since both ways perform the same operations on the
        // same values. NaN needs the extra test because it never equals itself.
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
            << "compiled " << got << ", evaluated " << want;
        // After an error the tail need not be at the end, so it is checked only for a successful
        // evaluation.
        if (want_err == NumSuccess) {
          EXPECT_EQ(*tail, '\0');
        }
      }
    }
  }
}

// Per-pixel runs use a condensed form of the compiled instructions, with operands taken from
// constants and variables directly and linear steps fused. Every operator in every operand
// shape must give what stepping through the compiled instruction list gives, bit for bit.
TEST_F(Numio, CondensedRunsAgreeWithSteppedInstructions) {
  const char* operators[] = {"*", "/", "%", "+", "-", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
  const char* functions[] = {"pow", "atan2", "min", "max"};
  // A placeholder "@" stands for the operator; shapes cover a stack operand, a constant or a
  // variable on the right, and two pushes consumed together in either order.
  const char* shapes[] = {"_x@_y",       "_x@3",        "3@_x",   "(_x+_y)@(_y-1)",
                          "(_y-1)@_x*2", "_y*2@(_x@3)", "2@_x@_y"};
  const char* calls[] = {"F(_x,_y)", "F(_x,3)", "F(3,_x)", "F(_x-1,_y+1)", "_y+F(_x,2)"};
  // Chains of multiplying by and adding constants, in both orders and also inside larger
  // expressions. The factors 0.1 and 1e300 expose a rearranged calculation through its rounding or
  // an overflow.
  const char* linear[] = {"_x*3+2",        "_x*3-2",          "(_x+2)*3",    "(_x-2)*3",
                          "_y+_x*3+2",     "(_y+(_x+2)*3)*2", "_x*0.1-7_mm", "(_x-0.1)*1e300",
                          "(_x*_y+1)*2-1", "1-_x*3",          "-_x*3+2",     "_x?_y*2+1:_x"};
  std::vector<std::string> texts;
  for (const char* shape : shapes) {
    for (const char* op : operators) {
      std::string text = shape;
      // Replaces each placeholder, so "2@_x@_y" with "+" becomes "2+_x+_y". The loop ends because
      // no operator contains the placeholder itself.
      for (std::size_t p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, op);
      texts.push_back(text);
    }
  }
  for (const char* call : calls) {
    for (const char* f : functions) {
      std::string text = call;
      text.replace(text.find('F'), 1, f);
      texts.push_back(text);
    }
  }
  texts.insert(texts.end(), std::begin(linear), std::end(linear));

  // Signed zeros, infinities and NaN reveal shortcuts that hold for ordinary numbers only. With
  // 1e308 the step _x*3 overflows to infinity, which must happen in both ways of running.
  const double values[] = {-2.5, -1, -0.0, 0, 0.5, 1, 3, 1e308, kInf, -kInf, kNaN};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    int err = -1;
    // No tail is requested, because some generated texts are not used up: in "2<_x<_y" the
    // comparison does not chain, so the program is just 2<_x.
    NumProg* prog = num_str2prog("condensed", text.c_str(), nullptr, &err, 2, "x", "y");
    ASSERT_NE(prog, nullptr) << "error " << err;
    for (double x : values) {
      for (double y : values) {
        int got_err = -1;
        const double got = num_runprog(prog, &got_err, x, y);
        // The stepping function takes no arguments, so the values are written into the variables,
        // where the instructions read them by address.
        prog->VariableList[0].Value = x;
        prog->VariableList[1].Value = y;
        int want_err = -1;
        double want = qmrpack::detail::dpprogram_run(prog, &want_err);
        // num_runprog gives 0 for a failed run, so the stepped value is set to 0 too before the
        // two are compared.
        if (want_err) want = 0.0;
        EXPECT_EQ(got_err, want_err) << "x " << x << ", y " << y;
        // Comparing the bytes also tells -0.0 from 0.0, which == would not. NaNs are accepted
        // without looking at their bits.
        EXPECT_TRUE(std::memcmp(&got, &want, sizeof got) == 0 ||
                    (std::isnan(got) && std::isnan(want)))
            << "x " << x << ", y " << y << ": condensed " << got << ", stepped " << want;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Bad and extreme input

TEST_F(Numio, LongSumsAreEvaluatedCompletely) {
  const std::size_t terms = 500000;
  // Appending rather than "1" + Repeat(...): g++ 12 warns falsely (-Wrestrict) on the latter.
  std::string text = "1";
  text += Repeat("+1", terms);
  int err = -1;
  const char* tail = nullptr;
  // The sum 500001 is exact in a double. A smaller result would mean that some of the terms were
  // dropped.
  EXPECT_EQ(num_str2double(text.c_str(), &tail, &err), static_cast<double>(terms + 1));
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(*tail, '\0');
  EXPECT_EQ(num_str2long(text.c_str(), &tail, &err), static_cast<NumLong>(terms + 1));
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(*tail, '\0');
  std::string with_variable = "_x";
  with_variable += Repeat("+1", terms);
  NumProg* prog = num_str2prog("sum", with_variable.c_str(), &tail, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  // The variable in front makes each partial sum depend on it, so nothing folds and all 500000
  // additions take place in the run. The result 500000.5 is exact.
  EXPECT_EQ(num_runprog(prog, &err, 0.5), terms + 0.5);
  EXPECT_EQ(err, NumSuccess);
}

TEST_F(Numio, RandomBytesNeverCrash) {
  // The fixed seed gives the same bytes each time, so a failure can be repeated.
  std::mt19937 random(12345);
  // Zero is left out because it would end the C string early.
  std::uniform_int_distribution<int> byte(1, 255);
  std::string text(1 << 20, ' ');
  for (char& c : text) c = static_cast<char>(byte(random));
  const char* tail = nullptr;
  int err = -1;
  num_str2double(text.c_str(), &tail, &err);
  // The outcome of random bytes is open; the only demand is an error code within the known range.
  EXPECT_GE(err, NumSuccess);
  EXPECT_LE(err, NumNoAccumulator);
  num_str2long(text.c_str(), &tail, &err);
  EXPECT_GE(err, NumSuccess);
  EXPECT_LE(err, NumNoAccumulator);
  num_str2prog("random", text.c_str(), &tail, &err, 1, "x");
  EXPECT_GE(err, NumSuccess);
  EXPECT_LE(err, NumNoAccumulator);
}

// Random texts from the tokens of the language: the evaluator and the compiler (which folds
// everything when there are no variables) must agree on value, error and tail.
TEST_F(Numio, RandomTokenTextsEvaluateAndCompileAlike) {
  const char* tokens[] = {
      "1",      "2",    "0",      "0.5",     "3e2",      "(",          ")",       "+",
      "-",      "*",    "/",      "%",       "!",        "_",          "?",       ":",
      "&&",     "||",   "<",      "<=",      "==",       "!=",         ">",       ",",
      "sin(",   "pow(", "atan2(", "pi()",    "min(",     "gamma(",     "sqrt(",   "log(",
      "round(", "mm",   "e",      "inf",     "(double)", "(long int)", "(round)", "_x",
      "x",      " ",    "true",   "degC2K(", "7",        "-1",
  };
  std::mt19937 random(4711);
  // The upper bound is inclusive, hence the subtraction of 1 to stay within the array.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof tokens / sizeof tokens[0] - 1);
  std::uniform_int_distribution<int> count(1, 30);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Tokens are joined without separators, so they can merge into others: "1" and "2" form the
    // number 12, and "0" followed by "x" begins a hexadecimal number.
    for (int n = count(random); n > 0; --n) text += tokens[pick(random)];
    SCOPED_TRACE(text);
    const char* s = text.c_str();
    const char* tail1 = nullptr;
    int err1 = -1;
    const double v1 = num_str2double(s, &tail1, &err1);
    ASSERT_GE(err1, NumSuccess);
    ASSERT_LE(err1, NumNoAccumulator);
    ASSERT_TRUE(tail1 >= s && tail1 <= s + text.size());
    if (err1 != NumSuccess) {
      ASSERT_EQ(v1, 0.0);
    }

    const char* tail2 = nullptr;
    int err2 = -1;
    // No variables are declared, so a "_x" in the text is an undefined variable for both the
    // evaluator and the compiler.
    NumProg* prog = num_str2prog("tokens", s, &tail2, &err2, 0);
    ASSERT_EQ(err2, err1);
    ASSERT_EQ(tail2, tail1);
    ASSERT_EQ(prog != nullptr, err2 == NumSuccess);
    if (prog != nullptr) {
      // Without variables the whole expression is constant, so it must fold to a single push of
      // its value.
      ASSERT_EQ(prog->InstructionList.size(), 1u);
      int err3 = -1;
      const double v3 = num_runprog(prog, &err3);
      ASSERT_EQ(err3, NumSuccess);
      ASSERT_TRUE(v3 == v1 || (std::isnan(v3) && std::isnan(v1))) << v3 << " " << v1;
    }

    const char* tail4 = nullptr;
    int err4 = -1;
    num_str2long(s, &tail4, &err4);
    // The long evaluator has a different grammar, so its result is not compared with the others;
    // only the error range and the tail are checked.
    ASSERT_GE(err4, NumSuccess);
    ASSERT_LE(err4, NumNoAccumulator);
    ASSERT_TRUE(tail4 >= s && tail4 <= s + text.size());
  }
}

TEST_F(Numio, NestingIsBounded) {
  struct Case {
    const char* open;
    const char* inner;
    bool is_long;
  };
  // In each row the nested value equals the innermost one: sin(0) is 0, max(0,1) is 1, and plain
  // parentheses change nothing. That allows one expected value for any depth.
  const Case cases[] = {
      {"(", "1", false},
      {"sin(", "0", false},
      {"max(0,", "1", false},
      {"(", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    SCOPED_TRACE(c.is_long ? "long" : "double");
    // Takes the deepest nesting allowed, one level more, and a depth at which unlimited recursion
    // would risk exhausting the stack.
    for (std::size_t depth : {static_cast<std::size_t>(NumMaxLevel),
                              static_cast<std::size_t>(NumMaxLevel) + 1, std::size_t{100000}}) {
      SCOPED_TRACE(depth);
      const std::string text = Repeat(c.open, depth) + c.inner + Repeat(")", depth);
      const std::string unclosed = Repeat(c.open, depth) + c.inner;
      int err = -1;
      const char* tail = nullptr;
      double value;
      if (c.is_long) {
        value = num_str2long(text.c_str(), &tail, &err);
      } else {
        value = num_str2double(text.c_str(), &tail, &err);
      }
      if (depth <= static_cast<std::size_t>(NumMaxLevel)) {
        EXPECT_EQ(err, NumSuccess);
        EXPECT_EQ(value, std::atof(c.inner));
        EXPECT_EQ(*tail, '\0');
      } else {
        // Nesting that is too deep has no error code of its own; it is reported like an unbalanced
        // parenthesis.
        EXPECT_EQ(err, NumBadParenthesis);
      }
      if (c.is_long) {
        num_str2long(unclosed.c_str(), &tail, &err);
      } else {
        num_str2double(unclosed.c_str(), &tail, &err);
      }
      // Unclosed texts must fail at each depth, including the two beyond the limit.
      EXPECT_EQ(err, NumBadParenthesis);
    }
  }
  // Deep nesting in a compiled program and in the argument of a cast.
  const std::string deep = Repeat("(", 100000) + "_x" + Repeat(")", 100000);
  int err = -1;
  EXPECT_EQ(num_str2prog("deep", deep.c_str(), nullptr, &err, 1, "x"), nullptr);
  EXPECT_EQ(err, NumBadParenthesis);
  const std::string cast = "(long int)" + deep;
  num_str2long(cast.c_str(), nullptr, &err);
  // Which error the cast reports is left open; it only must not succeed.
  EXPECT_NE(err, NumSuccess);
}

TEST_F(Numio, ChainedCastsEndInAnError) {
  // Each cast passes from one evaluator to the other, so a chain nests them without any nested
  // parentheses. The depth limit has to hold for this path as well.
  const std::string long_text = Repeat("(long int)(double)", 100000) + "1";
  int err = NumSuccess;
  num_str2long(long_text.c_str(), nullptr, &err);
  EXPECT_NE(err, NumSuccess);
  const std::string double_text = Repeat("(double)(long int)", 100000) + "1";
  // Starts as success, so a call that never sets the error code fails the check below.
  err = NumSuccess;
  EXPECT_EQ(num_str2double(double_text.c_str(), nullptr, &err), 0.0);
  EXPECT_NE(err, NumSuccess);
  // A short chain is fine.
  EXPECT_EQ(num_str2long("(long int)(double)(long int)(double)7", nullptr, &err), 7);
  // Four casts in a row still give the plain value 7, so the limit does not affect ordinary use.
  EXPECT_EQ(err, NumSuccess);
}

}  // namespace
