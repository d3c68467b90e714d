/*
 * Pins the text of error reports and the status numbers that come out of expression evaluation.
 * SetVornError records where an error arose, SetVornErrorMessage and SetVornErrorExternal add to
 * that record, and ReportVornStatus prints it on standard error with a status line and returns the
 * status or ends the process. The record outlives a single test, so the fixture clears it before
 * each one. The expression tests check the mapping done by errval2status and the values and
 * statuses of doubleexpr, floatexpr and longexpr.
 */
#include "vornpack/command/VornError.h"

#include <gtest/gtest.h>

#include <string>

#include "qmrpack/expr/numio.h"
#include "vornpack/command/VornExpression.h"

namespace {

class VornErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { vornpack::detail::vorn_error_reset_state(); }
};

// Reports with the exit flag 0, so that the call returns and its output can be compared.
std::string report(int status) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReportVornStatus(status, 0), status);
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(VornErrorTest, StatusLineForEveryValue) {
  struct Case {
    int status;
    const char* text;
  };
  // Numbers without a text of their own, such as -2, 53 and 99, print three dots.
  const Case cases[] = {
      {-1, "Failed: Routine failed"},
      {1, "Abort: Input aborted"},
      {2, "SkipInput: Input skipped"},
      {3, "ScanError: Input conversion error"},
      {4, "ScanEmpty: Unexpected end of argument list"},
      {5, "NoDefault: No default possible"},
      {6, "NoOption: Unknown option"},
      {7, "NoFloatNumber: This is not a float number"},
      {8, "NoIntegerNumber: This is not an integer number"},
      {9, "InvalidOrientation: Invalid orientation"},
      {10, "BadParenthesis: Wrong number of parentheses"},
      {11, "DivByZero: Division by zero"},
      {12, "NoFlag: No flag (true|false|yes|no)"},
      {13, "CommaExpected"},
      {22, "FileNotFound"},
      {40, "StoppedAfterHelp"},
      {52, "NoAccumulator"},
      {53, "..."},
      {60, "..."},
      {99, "..."},
      {100, "ExternalErrorReport"},
      {-2, "..."},
  };
  // Every name between 13 and 52 is its own text; check them all through the table order.
  const char* names[] = {
      "CommaExpected",         "FloatingPointError",   "DomainError",
      "IntegerOverflow",       "UnknownFloatFunction", "UnknownIntegerFunction",
      "WrongImageNumber",      "NotEnoughBlocks",      "NotEnoughMemoryAvailable",
      "FileNotFound",          "ImageProtected",       "FileProtected",
      "FileOpeningError",      "FileAlreadyOpened",    "FileMustBeOpened",
      "HeaderNotInitialized",  "FilePositioningError", "FileReadError",
      "FileClosingError",      "KeywordMissing",       "UnknownDataType",
      "UnsupportedDataType",   "UnknownUnit",          "SizeMismatch",
      "FileWriteError",        "OutOfRange",           "TypeConversionFailed",
      "StoppedAfterHelp",      "CannotFindHeader",     "FileNameError",
      "NotWaxsProjection",     "NotNormalReference",   "NotVornReference",
      "ReferenceNotSupported", "ExpressionWriteError", "NoVariable",
      "VariableError",         "ProgramError",         "NoInstruction",
      "NoAccumulator"};
  // names[0] belongs to status 13 and names[39] to 52, so a name missing in the middle would shift
  // all that follow.
  for (int i = 0; i < 40; ++i) EXPECT_STREQ(VornStatusText(13 + i), names[i]) << 13 + i;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Help and external reports have their own shapes, tested below.
    if (c.status == StoppedAfterHelp || c.status == ExternalErrorReport) continue;
    // Nothing has been recorded here, so the report is an empty line and the status line, without
    // MODULE and ROUTINE.
    const std::string expected = "\nStatus = " + std::to_string(c.status) + " -- " + c.text + "\n";
    EXPECT_EQ(report(c.status), expected);
  }
}

TEST_F(VornErrorTest, SuccessPrintsNothing) {
  SetVornError("VornImage", "ReadImage", "file.qmr");
  EXPECT_EQ(report(0), "");
  // The record survives a success report and shows with the next failure.
  EXPECT_EQ(report(Failed),
            "\nMODULE   : VornImage\nROUTINE  : ReadImage\nfile.qmr\n"
            "Status = -1 -- Failed: Routine failed\n");
}

TEST_F(VornErrorTest, RecordIsPrintedOnceThenCleared) {
  SetVornError("VornOption", "ReadOptions", nullptr);
  // Supplies the message that the call before left null, while module and routine stay as
  // recorded.
  SetVornErrorMessage("    -i1fst xyz ... ");
  EXPECT_EQ(report(ScanError),
            "\nMODULE   : VornOption\nROUTINE  : ReadOptions\n    -i1fst xyz ... \n"
            "Status = 3 -- ScanError: Input conversion error\n");
  EXPECT_EQ(report(ScanError), "\nStatus = 3 -- ScanError: Input conversion error\n");
}

TEST_F(VornErrorTest, HelpShowsOnlyTheStatusLine) {
  SetVornError("VornOption", "ReadOptions", "message");
  EXPECT_EQ(report(StoppedAfterHelp), "\nStatus = 40 -- StoppedAfterHelp\n");
  // Nothing of the record is left for a later report.
  EXPECT_EQ(report(Failed), "\nStatus = -1 -- Failed: Routine failed\n");
}

// The number 7 has a text of its own, which shows that the recorded error value reaches the report
// function.
const char* custom_report(int e) { return e == 7 ? "seven" : "other"; }

TEST_F(VornErrorTest, ExternalErrorText) {
  SetVornError("VornImage", "OpenImageFile", "x.qmr");
  SetVornErrorExternal(7, custom_report);
  EXPECT_EQ(report(ExternalErrorReport),
            "\nMODULE   : VornImage\nROUTINE  : OpenImageFile\nx.qmr\nseven\n"
            "Status = 100 -- ExternalErrorReport\n");
  // Without a report function the file library's own text is used.
  SetVornError("VornImage", "ReadImage", nullptr);
  SetVornErrorExternal(9999, nullptr);
  EXPECT_EQ(report(ExternalErrorReport),
            "\nMODULE   : VornImage\nROUTINE  : ReadImage\n\nUnknownErrorValue : 9999\n\n"
            "Status = 100 -- ExternalErrorReport\n");
  // SetVornError clears an external error recorded before.
  SetVornErrorExternal(5, custom_report);
  SetVornError("M", nullptr, nullptr);
  EXPECT_EQ(vornpack::detail::vorn_error_external(), 0);
  EXPECT_EQ(vornpack::detail::vorn_error_routine(), nullptr);
}

TEST_F(VornErrorTest, ExitFlagEndsTheProcessWithTheStatus) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the child's standard error against the text.
  EXPECT_EXIT(ReportVornStatus(FileNotFound, 1), ::testing::ExitedWithCode(FileNotFound),
              "Status = 22 -- FileNotFound");
  // Failed is -1, and the parent sees only the low eight bits of an exit status, hence 255.
  EXPECT_EXIT(ReportVornStatus(Failed, 1), ::testing::ExitedWithCode(255), "Failed");
  // Success returns even with the exit flag set; an exit here would end the test program itself.
  EXPECT_EQ(ReportVornStatus(Success, 1), 0);
}

TEST(VornExpression, ErrvalMapping) {
  // The index is the error value and the entry its status: 4 becomes 10, BadParenthesis, and 10
  // becomes 11, DivByZero. The values 11 to 16 become 47 to 52.
  const int expected[] = {0, 21, 3, 13, 10, 7, 17, 15, 8, 16, 11, 47, 48, 49, 50, 51, 52};
  for (int e = 0; e <= 16; ++e) EXPECT_EQ(errval2status(e), expected[e]) << e;
  // 17 and -1 lie just outside the table at either end and both give the general failure.
  EXPECT_EQ(errval2status(17), Failed);
  EXPECT_EQ(errval2status(-1), Failed);
}

TEST(VornExpression, Wrappers) {
  struct Case {
    const char* text;
    double value;
    int status;
  };
  const Case doubles[] = {
      {"1+2*3", 7.0, 0},           {" 1 +\t2 * 3   # a comment", 7.0, 0},
      {"2.5,7", 2.5, 0},      // a comma ends the expression
      {"2.5 7", 2.57, 0},     // white space is removed: the words join into one number
      {"2.5;", 2.5, Failed},  // trailing characters
      {"(2", 0.0, BadParenthesis}, {"1/0", 0.0, DivByZero},
      {"", 0.0, NoFloatNumber},    {"# only a comment", 0.0, NoFloatNumber},
      {"1_mm", 1e-3, 0},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.text);
    // No case expects -99, so a call that leaves the status unset is noticed.
    int status = -99;
    const double v = doubleexpr(c.text, &status);
    EXPECT_EQ(status, c.status);
    // The value counts only on success, so the numbers beside a failing status in the table are
    // not compared.
    if (c.status == 0) {
      EXPECT_DOUBLE_EQ(v, c.value);
    }
  }
  int status = -99;
  EXPECT_EQ(floatexpr("0.1", &status), 0.1F);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(longexpr(" 7 / 2 # integer division", &status), 3);
  EXPECT_EQ(status, 0);
  // The lowest int is written as a difference because the literal 2147483648 does not fit in a
  // 32-bit int.
  EXPECT_EQ(longexpr("2147483647+1", &status), -2147483647 - 1);  // wraps
  EXPECT_EQ(status, 0);
  longexpr("1.5", &status);
  // Only a failure is required here, not a particular status.
  EXPECT_NE(status, 0);
  longexpr("3;", &status);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(longexpr("4,5", &status), 4);
  EXPECT_EQ(status, 0);
  // The cast keeps its blank when the white space goes, however it was written.
  struct LongCase {
    const char* text;
    VornLong value;
    int status;
  };
  // The cast cuts toward zero, so -2.7 becomes -2, and 1 + 2.9 cast times 3.1 cast is 1 + 2 * 3 =
  // 7. The value 3e9 is beyond the 32-bit range and is reported instead of wrapping.
  const LongCase casts[] = {
      {"(long int)2.5", 2, 0},     {"(long  \tint)(-2.7)", -2, 0},
      {"(longint)2.5", 2, 0},      {"1+(long int)2.9*(long int)3.1", 7, 0},
      {" ( long int ) 2.5", 2, 0}, {"(long int)3e9", 0, IntegerOverflow},
  };
  for (const LongCase& c : casts) {
    SCOPED_TRACE(c.text);
    const VornLong v = longexpr(c.text, &status);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Nesting this deep has to come back as a status and must not exhaust the call stack.
  std::string huge(100000, '(');
  doubleexpr(huge.c_str(), &status);
  EXPECT_EQ(status, BadParenthesis);
}

}  // namespace
