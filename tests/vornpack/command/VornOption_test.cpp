/*
 * Checks how a typed command line becomes the command block and the image blocks, using
 * GoogleTest. Most tests go through parse, which builds a Run, lets InitOptions fill in the
 * defaults and build the option tables, and then lets ReadOptions consume the words while the
 * output and the error message are captured. The order InitOptions, optional Def...Option calls,
 * ReadOptions matters, because the tables exist only in between. The option, image file and
 * interpolation modules keep state of their own, so the fixture resets them around each test. A
 * table of typed lines covers the parsing rules; the remaining tests cover defaults, table layout,
 * help text, PONI geometry, history and the scanning functions.
 */
#include "vornpack/command/VornOption.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/poni.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"

namespace {

using Words = std::vector<std::string>;

// A command line as main receives it: writable words and a terminating null entry.
class Argv {
 public:
  // Copies the words first and then takes pointers into the copies. The pointers refer to the
  // strings inside this object, so an Argv has to stay where it was built: a copy would still
  // point into the original's strings.
  explicit Argv(const Words& words) : words_(words) {
    for (std::string& w : words_) ptrs_.push_back(w.data());
    // ReadOptions gets no word count, so this null entry is what marks the end of the line. The
    // cases with a missing parameter depend on it.
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  // Owns the characters the parser may write to; a mode keyword, for example, is lower-cased in
  // place. Because the words are copied, the case tables stay unchanged.
  Words words_;
  std::vector<char*> ptrs_;
};

// One program run up to the end of the options: blocks, status, what was printed, and the
// report the program would end with.
struct Run {
  // Fills in the command line only. The blocks have no defaults until InitOptions has run on them,
  // which init does.
  explicit Run(const Words& words) : argv(words) {}
  Argv argv;
  CmdBlk cb;
  ImgBlk ib[3];
  // Index of the last word the options used. For p -i1fst 3 -5 it ends at 2, so the program's own
  // arguments start at 3.
  int arg_no = 0;
  // Matches no status expected in these tests, so a ReadOptions that forgot to set the status
  // would be noticed.
  int status = -99;
  std::string out;      // standard output of ReadOptions
  std::string message;  // error message left in the error record
  std::string report;   // standard error of ReportVornStatus(status, 0)
};

constexpr const char* kUsage = "<i1nam> <i2nam> <onam>";
constexpr const char* kVersion = "vorn_x V1.0";

// The Run lives on the heap because InitOptions stores the address of its image blocks in the
// command block, and that address must stay valid when the Run is handed to the caller. The words
// are not parsed here, so a test can still define options or change the block before read.
std::unique_ptr<Run> init(const Words& words, int rejectnum = 1) {
  auto run = std::make_unique<Run>(words);
  InitOptions(kUsage, kVersion, nullptr, rejectnum, &run->cb, run->ib, 3);
  return run;
}

// Standard output is captured around ReadOptions alone and standard error around the report alone.
// Anything ReadOptions itself writes to standard error is not collected here; tests that need it
// call ReadOptions directly.
void read(Run& run) {
  testing::internal::CaptureStdout();
  ReadOptions(run.argv.get(), &run.arg_no, &run.cb, run.ib, &run.status);
  run.out = testing::internal::GetCapturedStdout();
  // Copied before the report is made, so the test sees the record as ReadOptions left it. The
  // pointer can be null when no message was recorded, and a std::string must not be built from
  // null.
  const char* m = vornpack::detail::vorn_error_message();
  run.message = m != nullptr ? m : "";
  testing::internal::CaptureStderr();
  ReportVornStatus(run.status, 0);
  run.report = testing::internal::GetCapturedStderr();
}

std::unique_ptr<Run> parse(const Words& words, int rejectnum = 1) {
  auto run = init(words, rejectnum);
  read(*run);
  return run;
}

// Frame of a report for a failed parse: module and routine, then the message, then the status
// line. A stop after help does not use it; its report has the status line alone.
std::string failure_report(const std::string& message, const std::string& status_line) {
  return "\nMODULE   : VornOption\nROUTINE  : ReadOptions\n" + message + "\n" + status_line + "\n";
}

// Gives each test modules in their start state. Without this a test would depend on what ran
// before it: -pmin changes the interpolation minimum, and a successful parse still holds the
// command option table.
class VornOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vornpack::detail::vorn_error_reset_state();
    vornpack::detail::vorn_option_reset_state();
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::ipol_reset_state();
  }
  void TearDown() override {
    vornpack::detail::vorn_option_reset_state();
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::ipol_reset_state();
  }
};

// ---- defaults ------------------------------------------------------------------------------

struct Field {
  // One block entry flattened to text, so that entries of different types fit one comparison loop.
  // The flag is 0 for a default, -1 for a value set with a minus option and 1 for one set with a
  // plus option.
  std::string name;
  std::string value;
  int flag;
};

std::string num(long v) { return std::to_string(v); }

// Lists the entries in a fixed order. The defaults test compares by position, so a new entry here
// needs its counterpart at the same place in the expected table.
std::vector<Field> image_fields(const ImgBlk& b) {
  std::vector<Field> f = {
      {"Name", b.Name.V, b.Name.I},
      {"FFirst", num(b.FFirst.V), b.FFirst.I},
      {"FLast", num(b.FLast.V), b.FLast.I},
      {"FInc", num(b.FInc.V), b.FInc.I},
      {"OpenMode", num(b.OpenMode.V), b.OpenMode.I},
      {"Memory", num(b.Memory.V), b.Memory.I},
      {"First", num(b.First.V), b.First.I},
      {"Last", num(b.Last.V), b.Last.I},
      {"Inc", num(b.Inc.V), b.Inc.I},
      {"MinClip", b.MinClip.V, b.MinClip.I},
      {"MaxClip", b.MaxClip.V, b.MaxClip.I},
      {"Const", b.Const.V, b.Const.I},
      {"Factor", b.Factor.V, b.Factor.I},
      {"Val", b.Val.V, b.Val.I},
      {"ErrVal", b.ErrVal.V, b.ErrVal.I},
      {"Ave", num(b.Ave.V), b.Ave.I},
      {"Title", b.Title.V, b.Title.I},
      {"Time", b.Time.V, b.Time.I},
      {"Dummy", b.Dummy.V, b.Dummy.I},
      {"DDummy", b.DDummy.V, b.DDummy.I},
      {"SampleDistance", b.SampleDistance.V, b.SampleDistance.I},
      {"WaveLength", b.WaveLength.V, b.WaveLength.I},
      {"Orientation", b.Orientation.V, b.Orientation.I},
      {"Projection", num(b.Projection.V), b.Projection.I},
  };
  // Index 0 is listed too, although it is no coordinate: it holds the number of elements, except
  // in AxisType, where it is 0.
  for (int i = 0; i < 3; ++i) {
    const std::string k = "[" + num(i) + "]";
    f.push_back({"Bin" + k, b.Bin[i].V, b.Bin[i].I});
    f.push_back({"Gnaw" + k, b.Gnaw[i].V, b.Gnaw[i].I});
    f.push_back({"Dim" + k, b.Dim[i].V, b.Dim[i].I});
    f.push_back({"Offset" + k, b.Offset[i].V, b.Offset[i].I});
    f.push_back({"Center" + k, b.Center[i].V, b.Center[i].I});
    f.push_back({"BinSiz" + k, b.BinSiz[i].V, b.BinSiz[i].I});
    f.push_back({"PixSiz" + k, b.PixSiz[i].V, b.PixSiz[i].I});
    f.push_back({"AxisType" + k, num(b.AxisType[i].V), b.AxisType[i].I});
  }
  // Four entries: the count 3 in DetRot[0] and then the three angles.
  for (int i = 0; i < 4; ++i) {
    f.push_back({"DetRot[" + num(i) + "]", b.DetRot[i].V, b.DetRot[i].I});
  }
  return f;
}

// Same scheme for the command block, again matched by position. IPMin is a float and goes through
// std::to_string, so the expected side has to format its number the same way: 0.25 becomes
// 0.250000.
std::vector<Field> command_fields(const CmdBlk& c) {
  std::vector<Field> f = {
      {"Help", num(c.Help.V), c.Help.I},
      {"Prompt", num(c.Prompt.V), c.Prompt.I},
      {"RSys", num(c.RSys.V), c.RSys.I},
      {"USys", num(c.USys.V), c.USys.I},
      {"GeneralBlock", num(c.GeneralBlock.V), c.GeneralBlock.I},
      {"PassHeader", num(c.PassHeader.V), c.PassHeader.I},
      {"CreateVariance", num(c.CreateVariance.V), c.CreateVariance.I},
      {"AntiAliased", num(c.AntiAliased.V), c.AntiAliased.I},
      {"VarianceWeight", num(c.VarianceWeight.V), c.VarianceWeight.I},
      {"OutputDataType", num(c.OutputDataType.V), c.OutputDataType.I},
      {"OutputDataValueOffset", num(c.OutputDataValueOffset.V), c.OutputDataValueOffset.I},
      {"OutputCompression", num(c.OutputCompression.V), c.OutputCompression.I},
      {"BslInputByteOrder", num(c.BslInputByteOrder.V), c.BslInputByteOrder.I},
      {"MaxLineWidth", num(c.MaxLineWidth.V), c.MaxLineWidth.I},
      {"MinHeaderSize", num(c.MinHeaderSize.V), c.MinHeaderSize.I},
      {"CommonOrientation", num(c.CommonOrientation.V), c.CommonOrientation.I},
      {"Add", num(c.Add.V), c.Add.I},
      {"IPMin", std::to_string(c.IPMin.V), c.IPMin.I},
      {"Ave", num(c.Ave.V), c.Ave.I},
  };
  for (int i = 0; i < 3; ++i) f.push_back({"Shift[" + num(i) + "]", c.Shift[i].V, c.Shift[i].I});
  return f;
}

TEST_F(VornOptionTest, DefaultsOfEveryImageBlock) {
  // Expression entries keep the exact text of their default, which is why 0.0 and 0 both occur and
  // are not interchangeable here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Name", "datafile.qmr"},
      {"FFirst", "1"},
      {"FLast", "1"},
      {"FInc", "1"},
      {"OpenMode", "8"},
      {"Memory", "1"},
      {"First", "1"},
      {"Last", "1"},
      {"Inc", "1"},
      {"MinClip", "-inf"},
      {"MaxClip", "inf"},
      {"Const", "0.0"},
      {"Factor", "1.0"},
      {"Val", "1.0"},
      {"ErrVal", "0.0"},
      {"Ave", "1"},
      {"Title", ""},
      {"Time", ""},
      {"Dummy", "0.0"},
      {"DDummy", "0.5"},
      {"SampleDistance", "1"},
      {"WaveLength", "1e-10"},
      {"Orientation", "1"},
      {"Projection", "1"},
      {"Bin[0]", "2"},
      {"Gnaw[0]", "2"},
      {"Dim[0]", "2"},
      {"Offset[0]", "2"},
      {"Center[0]", "2"},
      {"BinSiz[0]", "2"},
      {"PixSiz[0]", "2"},
      {"AxisType[0]", "0"},
      {"Bin[1]", "1"},
      {"Gnaw[1]", "0"},
      {"Dim[1]", "1"},
      {"Offset[1]", "0"},
      {"Center[1]", "0"},
      {"BinSiz[1]", "1"},
      {"PixSiz[1]", "1"},
      {"AxisType[1]", "1"},
      {"Bin[2]", "1"},
      {"Gnaw[2]", "0"},
      {"Dim[2]", "1"},
      {"Offset[2]", "0"},
      {"Center[2]", "0"},
      {"BinSiz[2]", "1"},
      {"PixSiz[2]", "1"},
      {"AxisType[2]", "1"},
      {"DetRot[0]", "3"},
      {"DetRot[1]", "0"},
      {"DetRot[2]", "0"},
      {"DetRot[3]", "0"},
  };
  // The words play no part, since nothing is read; the blocks are examined as InitOptions leaves
  // them.
  auto run = init({"prog"});
  for (int blk = 0; blk < 3; ++blk) {
    const ImgBlk& b = run->ib[blk];
    SCOPED_TRACE("block " + num(blk));
    EXPECT_EQ(b.blkno, blk);
    EXPECT_EQ(b.Stream, -1);
    EXPECT_EQ(b.StreamOpenMode, 0);
    EXPECT_EQ(b.FileNumber, 1);
    EXPECT_EQ(b.LoopNumber, 1);
    EXPECT_STREQ(b.FileName, "");
    const std::vector<Field> fields = image_fields(b);
    // Stops on a length mismatch, because the loop below uses one index for both lists and would
    // run past the end of the shorter one.
    ASSERT_EQ(fields.size(), expected.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].name, expected[i].first);
      EXPECT_EQ(fields[i].value, expected[i].second) << fields[i].name;
      // A default must not look like a typed value: a nonzero flag would, for instance, make
      // PrintBlocks list the entry.
      EXPECT_EQ(fields[i].flag, 0) << fields[i].name;
    }
  }
}

TEST_F(VornOptionTest, DefaultsOfTheCommandBlock) {
  // Has to come before init, since InitOptions reads the minimum at that moment.
  Ipolmin(0.25F);  // the default follows the interpolation module's current minimum
  // Uses 7 instead of the helper's default 1, so the RejectNum check below proves that the
  // argument is passed through.
  auto run = init({"prog"}, 7);
  const CmdBlk& c = run->cb;
  // The entries about the actual command line, from the program name to the argument counter, are
  // still empty at this stage.
  EXPECT_EQ(c.MainName, nullptr);
  EXPECT_STREQ(c.MainVersion, kVersion);
  EXPECT_STREQ(c.MainHelp, kUsage);
  EXPECT_EQ(c.MainData, nullptr);
  EXPECT_EQ(c.argc, 0);
  EXPECT_EQ(c.argv, nullptr);
  EXPECT_EQ(c.parg_no, nullptr);
  EXPECT_EQ(c.infile, stdin);
  // Both option tables exist after InitOptions. After a successful ReadOptions only the command
  // table is left.
  EXPECT_NE(c.co, nullptr);
  EXPECT_NE(c.io, nullptr);
  EXPECT_EQ(c.ib, run->ib);
  EXPECT_EQ(c.ImgBlkLen, 3);
  EXPECT_EQ(c.RejectNum, 7);
  EXPECT_EQ(c.Cycles, 0);
  EXPECT_EQ(c.TestBit, 0);
  // A negative argument serves as a query here: it returns the current minimum, which shows that
  // InitOptions did not change it.
  EXPECT_EQ(Ipolmin(-1.0F), 0.25F);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Help", "0"},
      {"Prompt", "1"},
      {"RSys", "2"},
      {"USys", "2"},
      {"GeneralBlock", "0"},
      {"PassHeader", "0"},
      {"CreateVariance", "0"},
      {"AntiAliased", "0"},
      {"VarianceWeight", "0"},
      {"OutputDataType", "0"},
      {"OutputDataValueOffset", "0"},
      {"OutputCompression", "1"},
      {"BslInputByteOrder", "0"},
      {"MaxLineWidth", "0"},
      {"MinHeaderSize", "0"},
      {"CommonOrientation", "0"},
      {"Add", "1"},
      {"IPMin", std::to_string(0.25F)},
      {"Ave", "0"},
      {"Shift[0]", "2.0"},
      {"Shift[1]", "0.0"},
      {"Shift[2]", "0.0"},
  };
  const std::vector<Field> fields = command_fields(c);
  ASSERT_EQ(fields.size(), expected.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, expected[i].first);
    EXPECT_EQ(fields[i].value, expected[i].second) << fields[i].name;
    EXPECT_EQ(fields[i].flag, 0) << fields[i].name;
  }
  // These arrays hold the values of options a program defines itself, so they start out empty with
  // flag 0.
  for (const IO_float& v : c.Arg) EXPECT_TRUE(v.V == 0.0F && v.I == 0);
  for (const IO_flexp& v : c.Flexp) EXPECT_TRUE(v.V[0] == '\0' && v.I == 0);
  for (const IO_long& v : c.Num) EXPECT_TRUE(v.V == 0 && v.I == 0);
  for (const IO_lvexp& v : c.Lvexp) EXPECT_TRUE(v.V[0] == '\0' && v.I == 0);
  for (const IO_line& v : c.Lin) EXPECT_TRUE(v.V[0] == '\0' && v.I == 0);
  for (const IO_long& v : c.Flg) EXPECT_TRUE(v.V == 0 && v.I == 0);

  // And with the interpolation module at its start value.
  qmrpack::detail::ipol_reset_state();
  // The first block keeps 0.25; a new block picks up the start value 0.5 that the reset restored.
  EXPECT_EQ(init({"prog"})->cb.IPMin.V, 0.5F);
}

// Guards the convention that element 0 is the count. Options with several parameters must store
// from element 1 on, so the first word of -shft goes to Shift[1] and the second to Shift[2].
TEST_F(VornOptionTest, ElementZeroCountsStayWhenOptionsSetTheElements) {
  auto run = parse({"prog", "-shft",  "1",       "2",     "-i1bin",   "3", "4", "-i1gna", "1",
                    "1",    "-i1dim", "5",       "6",     "-i1off",   "1", "2", "-i1cen", "1",
                    "2",    "-i1bis", "1",       "2",     "-i1pix",   "1", "2", "-i1rot", "1",
                    "2",    "3",      "-i1axis", "angle", "numerator"});
  ASSERT_EQ(run->status, Success);
  EXPECT_STREQ(run->cb.Shift[0].V, "2.0");
  EXPECT_STREQ(run->cb.Shift[2].V, "2");
  EXPECT_EQ(run->cb.Shift[2].I, -1);
  const ImgBlk& b = run->ib[1];
  // Two loops are needed because the integer and the floating expressions have different record
  // types.
  for (const IO_lvexp* a : {b.Bin, b.Gnaw, b.Dim}) {
    EXPECT_STREQ(a[0].V, "2");
    EXPECT_EQ(a[0].I, 0);
    EXPECT_EQ(a[2].I, -1);
  }
  for (const IO_flexp* a : {b.Offset, b.Center, b.BinSiz, b.PixSiz}) {
    // Here the second parameter typed is also 2, the same text as the count, so the flag 0 on
    // element 0 is what shows that it was not written.
    EXPECT_STREQ(a[0].V, "2");
    EXPECT_EQ(a[0].I, 0);
    EXPECT_STREQ(a[2].V, "2");
  }
  EXPECT_STREQ(b.DetRot[0].V, "3");
  EXPECT_STREQ(b.DetRot[3].V, "3");
  // AxisType is the exception among these arrays: its element 0 is 0 instead of a count.
  EXPECT_EQ(b.AxisType[0].V, 0);
  EXPECT_EQ(b.AxisType[0].I, 0);
  EXPECT_EQ(b.AxisType[1].V, IO_AxisTypeAngle);
  EXPECT_EQ(b.AxisType[2].V, IO_AxisTypeNumerator);
}

// ---- command lines -------------------------------------------------------------------------

struct LineCase {
  const char* name;
  Words words;
  int status;
  // On failure this is the word at which parsing stopped. An unknown second axis word stops at 3
  // with the first axis already stored. When a parameter is missing it is the position of the
  // terminating null: p -i1fst gives 2, although the last word has index 1.
  int arg_no;
  // Called without a test for emptiness, and calling an empty std::function throws, so cases with
  // nothing to check pass no_check.
  std::function<void(const Run&)> check;
  // Four spaces, the word before the failure, the failing word and dots. For p -i1fst 2 -xyz that
  // is 2 -xyz; at the end of the line there is no failing word, so the last word stands alone.
  const char* message = "";   // for failures
  // Null means that the output is not compared, which differs from expecting empty output.
  const char* out = nullptr;  // standard output, when it is checked
};

// Compared character by character, including the space before the first line end. It is expected
// both after an unknown mode and inside the long help.
const char* const kModeList =
    "Use -omod with one of the following modes : \n"
    "     n+fp,     n+ip,        n\n"
    "     o+fp,     o+ip,        o\n"
    "     a+fp,     a+ip,        a\n";

// Starts with a newline, unlike the mode list. In the long help the two follow each other
// directly, and that newline makes the blank line between them.
const char* const kSysList =
    "\nUse -rsys and -usys with one of the following reference systems : \n"
    "    array,    image,   center,   region,     real,   normal,  tangens,     vorn\n";

const char* const kProList =
    "\nUse -pro with one of the following projection types : \n"
    "     Vorn,     Waxs\n";

const char* const kAxisList =
    "\nUse -axis with one of the following axis types : \n"
    " Distance,    Angle, Numerator\n";

void no_check(const Run&) {}

// Checks value and flag together, because the value alone cannot tell a default from an option
// that set the same number.
void expect_long(const IO_long& v, long value, int flag) {
  EXPECT_EQ(v.V, value);
  EXPECT_EQ(v.I, flag);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
// The first word of each line stands for the program.
const LineCase kLines[] = {
    {"KeysIgnoreCase",
     {"p", "-I1NAM", "x.qmr", "out"},
     Success,
     2,
     [](const Run& r) {
       // The key matches in any case while the parameter keeps its spelling. The word out has no
       // sign, so it ends the options and the counter stays at 2.
       EXPECT_STREQ(r.ib[1].Name.V, "x.qmr");
       EXPECT_EQ(r.ib[1].Name.I, -1);
     }},
    {"NegativeNumberEndsTheOptions",
     {"p", "-i1fst", "3", "-5", "-i1lst", "4"},
     Success,
     2,
     [](const Run& r) {
       // With rejectnum 1, a negative number standing where an option could start ends the
       // options. -i1lst is therefore not read and Last keeps 1. Directly after a key that takes a
       // parameter, -5 is taken as its value, as the next case shows.
       expect_long(r.ib[1].First, 3, -1);
       expect_long(r.ib[1].Last, 1, 0);
     }},
    {"ParameterMayLookLikeANumberOption",
     {"p", "-i2fst", "-5"},
     Success,
     2,
     [](const Run& r) { expect_long(r.ib[2].First, -5, -1); }},
    {"BlockDigitZero", {"p", "-i0nam", "x"}, NoOption, 1, no_check, "    p -i0nam ... "},
    {"BlockDigitThenKey0nam", {"p", "-i10nam", "x"}, NoOption, 1, no_check, "    p -i10nam ... "},
    {"BlockBeyondTheBlocks", {"p", "-i3nam", "x"}, NoOption, 1, no_check, "    p -i3nam ... "},
    {"UnknownKey", {"p", "-i1fst", "2", "-xyz"}, NoOption, 3, no_check, "    2 -xyz ... "},
    {"BareSign", {"p", "-"}, NoOption, 1, no_check, "    p - ... "},
    {"BareOutputPrefix", {"p", "+o"}, NoOption, 1, no_check, "    p +o ... "},
    {"EqualsKeepsTheDefault",
     {"p", "-i1fst", "=", "-i1lst", "7"},
     Success,
     4,
     [](const Run& r) {
       // The equals sign uses up the parameter's place but changes neither value nor flag, so
       // First still counts as not set. The counter reaches 4, as with an ordinary parameter.
       expect_long(r.ib[1].First, 1, 0);
       expect_long(r.ib[1].Last, 7, -1);
     }},
    {"EqualsSkipsOneOfTwoWords",
     {"p", "+i2off", "=", "3.5"},
     Success,
     3,
     [](const Run& r) {
       // The equals sign works per word: the first offset is skipped and 3.5 still lands in the
       // second element, not the first.
       EXPECT_STREQ(r.ib[2].Offset[1].V, "0");
       EXPECT_EQ(r.ib[2].Offset[1].I, 0);
       EXPECT_STREQ(r.ib[2].Offset[2].V, "3.5");
       EXPECT_EQ(r.ib[2].Offset[2].I, 1);
     }},
    {"RSysAlsoSetsTheUserSystem",
     {"p", "-rsys", "NORMAL"},
     Success,
     2,
     [](const Run& r) {
       // USys follows RSys in value but keeps flag 0, so it still counts as not typed by the user.
       expect_long(r.cb.RSys, IO_Normal, -1);
       expect_long(r.cb.USys, IO_Normal, 0);
     }},
    {"EarlierUSysStays",
     {"p", "-usys", "array", "-rsys", "normal"},
     Success,
     4,
     [](const Run& r) {
       // A nonzero flag on USys protects it, so a later -rsys no longer changes it. Together with
       // the next case this makes the two options independent of their order.
       expect_long(r.cb.RSys, IO_Normal, -1);
       expect_long(r.cb.USys, IO_Array, -1);
     }},
    {"LaterUSysOverrides",
     {"p", "-rsys", "normal", "+usys", "vorn"},
     Success,
     4,
     [](const Run& r) {
       expect_long(r.cb.RSys, IO_Normal, -1);
       expect_long(r.cb.USys, IO_Vorn, 1);
     }},
    {"UnknownSystem",
     {"p", "-rsys", "polar"},
     ScanError,
     2,
     [](const Run& r) { expect_long(r.cb.USys, IO_Image, 0); },
     "    -rsys polar ... ",
     kSysList},
    {"ModeKeyword",
     {"p", "-omod", "o+ip"},
     Success,
     2,
     [](const Run& r) { expect_long(r.ib[0].OpenMode, 0xa, -1); }},
    {"ModeKeywordsOfAllBlocks",
     {"p", "-omod", "N+FP", "-i1mod", "A+FP", "+i2mod", "o+fp"},
     Success,
     6,
     [](const Run& r) {
       // Keywords match in any case and each block keeps its own mode. The input blocks use a+fp
       // and o+fp, the two modes they accept.
       expect_long(r.ib[0].OpenMode, 0x5, -1);
       expect_long(r.ib[1].OpenMode, 0x4, -1);
       expect_long(r.ib[2].OpenMode, 0x6, 1);
     }},
    // The keyword is lower-cased where it stands, so the report shows it lower-cased.
    {"UnknownMode",
     {"p", "-omod", "OLD"},
     ScanError,
     2,
     [](const Run& r) { expect_long(r.ib[0].OpenMode, IO_ImageProtect, 0); },
     "    -omod old ... ",
     kModeList},
    {"ProjectionAndAxisAnyCase",
     {"p", "-opro", "WAXS", "-i1axis", "angle", "NUMERATOR"},
     Success,
     5,
     [](const Run& r) {
       expect_long(r.ib[0].Projection, IO_ProWaxs, -1);
       expect_long(r.ib[1].AxisType[1], IO_AxisTypeAngle, -1);
       expect_long(r.ib[1].AxisType[2], IO_AxisTypeNumerator, -1);
     }},
    {"UnknownProjection",
     {"p", "-opro", "saxs"},
     ScanError,
     2,
     no_check,
     "    -opro saxs ... ",
     kProList},
    {"UnknownSecondAxis",
     {"p", "-i1axis", "angle", "q"},
     ScanError,
     3,
     [](const Run& r) { expect_long(r.ib[1].AxisType[1], IO_AxisTypeAngle, -1); },
     "    angle q ... ",
     kAxisList},
    {"ImageNumbersFromTheName",
     {"p", "-i1nam", "file.qmr,3,9,2"},
     Success,
     2,
     [](const Run& r) {
       // Without a pattern in the file name, the numbers after the commas are image numbers: first
       // 3, last 9, increment 2. They take the sign of the name option, the file number entries
       // stay at their defaults, and the name keeps its full text.
       EXPECT_STREQ(r.ib[1].Name.V, "file.qmr,3,9,2");
       expect_long(r.ib[1].First, 3, -1);
       expect_long(r.ib[1].Last, 9, -1);
       expect_long(r.ib[1].Inc, 2, -1);
       expect_long(r.ib[1].FFirst, 1, 0);
       expect_long(r.ib[1].FLast, 1, 0);
       expect_long(r.ib[1].FInc, 1, 0);
     }},
    {"FileNumbersFromAPatternName",
     {"p", "+i1nam", "file%%%.qmr,3,9,2"},
     Success,
     2,
     [](const Run& r) {
       // The percent signs make the name a pattern, so the same three numbers now count files and
       // go to FFirst, FLast and FInc. The image numbers keep their defaults.
       expect_long(r.ib[1].FFirst, 3, 1);
       expect_long(r.ib[1].FLast, 9, 1);
       expect_long(r.ib[1].FInc, 2, 1);
       expect_long(r.ib[1].First, 1, 0);
       expect_long(r.ib[1].Last, 1, 0);
       expect_long(r.ib[1].Inc, 1, 0);
     }},
    {"EmptyNameParametersAreSkipped",
     {"p", "-onam", "out.qmr,,2.6*2"},
     Success,
     2,
     [](const Run& r) {
       // The empty place between the commas leaves First alone. The next one is evaluated as an
       // expression, 2.6*2 = 5.2, and stored as 5. The third is absent, so Inc stays 1.
       expect_long(r.ib[0].First, 1, 0);
       expect_long(r.ib[0].Last, 5, -1);
       expect_long(r.ib[0].Inc, 1, 0);
     }},
    // The comma of a key's block item belongs to the key; only the commas outside keys separate
    // the parameters.
    {"KeyWithBlockItemIsNoParameter",
     {"p", "-onam", "o_[INUM,1].qmr"},
     Success,
     2,
     [](const Run& r) {
       // The comma lies inside the brackets, so there is nothing to extract and both numbers stay
       // unset. In the next case nested brackets are passed over the same way: First becomes 4,
       // and [x,1]7 is taken as one parameter, which then fails as a number.
       EXPECT_STREQ(r.ib[0].Name.V, "o_[INUM,1].qmr");
       expect_long(r.ib[0].First, 1, 0);
       expect_long(r.ib[0].Last, 1, 0);
     }},
    {"ParametersAfterKeysWithItems",
     {"p", "-onam", "o_[Title,1,2]_[INUM,[FNUM,1]].qmr,4,[x,1]7"},
     NoFloatNumber,
     2,
     [](const Run& r) { expect_long(r.ib[0].First, 4, -1); },
     "    -onam o_[Title,1,2]_[INUM,[FNUM,1]].qmr,4,[x,1]7 ... "},
    {"NameParameterOutOfRange",
     {"p", "-i1nam", "f.qmr,1e20"},
     IntegerOverflow,
     2,
     no_check,
     "    -i1nam f.qmr,1e20 ... "},
    {"MissingParameterAtTheEnd", {"p", "-i1fst"}, ScanEmpty, 2, no_check, "    -i1fst ... "},
    {"MissingSecondParameter",
     {"p", "-i1off", "1"},
     ScanEmpty,
     3,
     [](const Run& r) { EXPECT_STREQ(r.ib[1].Offset[1].V, "1"); },
     "    1 ... "},
    {"LongExpressionEvaluatedAtOnce",
     {"p", "-i1fst", "2*(3+4)", "-add", "3"},
     Success,
     4,
     [](const Run& r) {
       // Integer options store the result of the expression, 2*(3+4) = 14, not its text.
       expect_long(r.ib[1].First, 14, -1);
       expect_long(r.cb.Add, 3, -1);
     }},
    {"NoNumber", {"p", "-i1fst", "3x"}, ScanError, 2, no_check, "    -i1fst 3x ... "},
    {"TrailingCharacters", {"p", "-i1fst", "3;"}, Failed, 2, no_check, "    -i1fst 3; ... "},
    {"EmptyExpressionText", {"p", "-i1bin", "", "2"}, ScanError, 2, no_check, "    -i1bin  ... "},
    {"ExpressionTextsStayTexts",
     {"p", "-ofac", "2*pi", "-i2ori", "[i1ori]+1"},
     Success,
     4,
     [](const Run& r) {
       // These options keep the text unevaluated, so 2*pi and a reference to another block's value
       // survive parsing as typed.
       EXPECT_STREQ(r.ib[0].Factor.V, "2*pi");
       EXPECT_STREQ(r.ib[2].Orientation.V, "[i1ori]+1");
     }},
    {"FlagsTakeTheSign",
     {"p", "-p", "+var", "+i1ave", "-oave", "+cori"},
     Success,
     5,
     [](const Run& r) {
       // Options without parameters store the sign twice: minus gives value 0 with flag -1, plus
       // gives value 1 with flag 1.
       expect_long(r.cb.Prompt, 0, -1);
       expect_long(r.cb.CreateVariance, 1, 1);
       expect_long(r.ib[1].Ave, 1, 1);
       expect_long(r.ib[0].Ave, 0, -1);
       expect_long(r.cb.CommonOrientation, 1, 1);
     }},
    {"TestTwice",
     {"p", "+test", "+test"},
     Success,
     2,
     [](const Run& r) { EXPECT_EQ(r.cb.TestBit, 2); }},
    {"TestReset",
     {"p", "+test", "-test"},
     Success,
     2,
     [](const Run& r) { EXPECT_EQ(r.cb.TestBit, 0); }},
    {"DataTypeAndCompressionNames",
     {"p", "-type", "float", "-cmpr", "gzip"},
     Success,
     4,
     [](const Run& r) {
       expect_long(r.cb.OutputDataType, FloatValue, -1);
       expect_long(r.cb.OutputCompression, 2, -1);
     }},
    {"UnknownDataType",
     {"p", "-type", "pixel"},
     ScanError,
     2,
     [](const Run& r) { expect_long(r.cb.OutputDataType, 0, 0); },
     "    -type pixel ... "},
    {"UnknownCompression", {"p", "-cmpr", "zip"}, ScanError, 2, no_check, "    -cmpr zip ... "},
    {"MinimumWeight",
     {"p", "-pmin", "1/4"},
     Success,
     2,
     [](const Run& r) {
       // Besides storing 1/4 = 0.25 in the block, the option changes the interpolation module's
       // own minimum. That change outlives the Run, which is one reason for the resets in the
       // fixture.
       EXPECT_EQ(r.cb.IPMin.V, 0.25F);
       EXPECT_EQ(r.cb.IPMin.I, -1);
       EXPECT_EQ(Ipolmin(-1.0F), 0.25F);
     }},
    {"NoOptionsAtAll", {"p", "in.qmr"}, Success, 0, no_check},
};

class CommandLines : public VornOptionTest, public ::testing::WithParamInterface<LineCase> {};

// Runs one case. A success must leave the report empty; a failure must produce the expected
// message and the full report around it.
TEST_P(CommandLines, ParseAsTyped) {
  const LineCase& c = GetParam();
  auto run = parse(c.words);
  EXPECT_EQ(run->status, c.status);
  EXPECT_EQ(run->arg_no, c.arg_no);
  c.check(*run);
  if (c.status == Success) {
    EXPECT_EQ(run->report, "");
  } else {
    EXPECT_EQ(run->message, c.message);
    char status_line[128];
    // Takes the text from the status function under test, so a wrong status text would go
    // unnoticed here. StatusLinesAsReported covers that with literal texts.
    std::snprintf(status_line, sizeof status_line, "Status = %d -- %s", c.status,
                  VornStatusText(c.status));
    EXPECT_EQ(run->report, failure_report(c.message, status_line));
  }
  if (c.out != nullptr) {
    EXPECT_EQ(run->out, c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(VornOption, CommandLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& param_info) {
                           // Replaces the default numbering, so a failing case shows up under its
                           // name.
                           return std::string(param_info.param.name);
                         });

TEST_F(VornOptionTest, StatusLinesAsReported) {
  // Spelled out once, independently of the status table, for the statuses options produce.
  EXPECT_EQ(parse({"p", "-xyz"})->report,
            failure_report("    p -xyz ... ", "Status = 6 -- NoOption: Unknown option"));
  // The error record is not reset between these parses, so each expected report also shows that
  // the new message replaced the previous one.
  EXPECT_EQ(parse({"p", "-omod", "x"})->report,
            failure_report("    -omod x ... ", "Status = 3 -- ScanError: Input conversion error"));
  EXPECT_EQ(parse({"p", "-i1fst"})->report,
            failure_report("    -i1fst ... ",
                           "Status = 4 -- ScanEmpty: Unexpected end of argument list"));
  EXPECT_EQ(parse({"p", "-i1fst", "3;"})->report,
            failure_report("    -i1fst 3; ... ", "Status = -1 -- Failed: Routine failed"));
}

// Input files are only read: every mode that would open one for writing is refused before
// anything is opened, with the block's earlier mode kept; the output block takes them all.
TEST_F(VornOptionTest, InputBlocksRefuseWritingModes) {
  // The modes o+fp and a+fp are left out because they are the two that input blocks accept.
  for (const char* mode : {"n", "n+fp", "n+ip", "o", "o+ip", "a", "a+ip"}) {
    SCOPED_TRACE(mode);
    auto run = init({"p", "-i2mod", mode});
    // The refusal is printed by ReadOptions itself, and read does not collect that, so the call is
    // made here with its own capture.
    testing::internal::CaptureStderr();
    ReadOptions(run->argv.get(), &run->arg_no, &run->cb, run->ib, &run->status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ERROR (ImgBlk[ 2]) : open mode >>") + mode +
                  "<< would write into an input file; input sequences take o+fp or a+fp\n");
    EXPECT_EQ(run->status, ScanError);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(),
                 (std::string("    -i2mod ") + mode + " ... ").c_str());
    // The block still has its default mode with flag 0, so the refused keyword was not stored even
    // for a moment that later code could see.
    expect_long(run->ib[2].OpenMode, IO_ImageProtect, 0);
    // Clears what the refused run left in the option module before the same mode is tried on the
    // output block.
    vornpack::detail::vorn_option_reset_state();
    EXPECT_EQ(parse({"p", "-omod", mode})->status, Success);
  }
}

TEST_F(VornOptionTest, WithoutRejectNumANegativeNumberIsAnOption) {
  // With rejectnum 0 the word -5 is looked up like any key and not found. The same word ends the
  // options quietly when the argument is 1.
  auto run = parse({"p", "-5"}, 0);
  EXPECT_EQ(run->status, NoOption);
  EXPECT_EQ(run->message, "    p -5 ... ");
}

TEST_F(VornOptionTest, OverlongWordsAreCut) {
  const std::string long_text(3000, 'T');
  auto run = parse({"p", "-otit", long_text, "-" + std::string(3000, 'k')});
  EXPECT_EQ(run->status, NoOption);
  // A stored line holds at most IO_len - 1 characters, which leaves room for the terminating null.
  EXPECT_EQ(std::string(run->ib[0].Title.V), long_text.substr(0, IO_len - 1));
  // The message is not subject to that limit: both 3000-character words must appear in it uncut.
  EXPECT_EQ(run->message, "    " + long_text + " -" + std::string(3000, 'k') + " ... ");
}

TEST_F(VornOptionTest, DebugOutputFollowsTheLevel) {
  auto run = parse({"dir/p", "+test", "-i1fst", "2", "in.qmr"});
  ASSERT_EQ(run->status, Success);
  // The trace begins with -i1fst because the level was still 0 when +test was read. opt_no 4 is
  // the row of fst in the image table, -1 is the minus sign, and the list shows the words after
  // the program name.
  const std::string head = "blk_no = 1, opt_no = 4, opt_onoff = -1\nList : +test -i1fst 2 in.qmr\n";
  EXPECT_EQ(run->out.substr(0, head.size()), head);
  testing::internal::CaptureStdout();
  PrintBlocks(&run->cb, run->ib);
  const std::string blocks = testing::internal::GetCapturedStdout();
  // Makes sure the subtraction below cannot wrap around, since both sizes are unsigned.
  ASSERT_LT(blocks.size(), run->out.size());
  // The output must end with the block listing. Comparing it with what PrintBlocks prints now
  // avoids spelling the listing out here.
  EXPECT_EQ(run->out.substr(run->out.size() - blocks.size()), blocks);
  EXPECT_NE(run->out.find("CommandOption"), std::string::npos);
  EXPECT_NE(run->out.find("ImageOption"), std::string::npos);

  // Already at level 1 on entry: ReadOptions names itself first.
  auto again = init({"p", "-i1fst", "2"});
  // Set after init, because InitOptions puts the level to 0.
  again->cb.TestBit = 1;
  read(*again);
  // The 15 characters are the routine's line, 14 with its newline, and the first letter of the
  // blk_no line that follows.
  EXPECT_EQ(again->out.substr(0, 15), " ReadOptions \nb");
}

// ---- option tables -------------------------------------------------------------------------

TEST_F(VornOptionTest, TablesAreReleasedAfterParsing) {
  auto run = init({"p"});
  // Alternates good and bad lines on the same block. Any table left behind by a turn would add up
  // and show in the counts.
  for (int i = 0; i < 50; ++i) {
    InitOptions(kUsage, kVersion, nullptr, 1, &run->cb, run->ib, 3);
    // The tables from the previous InitOptions must be gone: two are held, not three or four.
    EXPECT_EQ(vornpack::detail::vorn_option_tables_held(), 2);
    Argv ok({"p", "-i1fst", "2"});
    Argv bad({"p", "-bad"});
    // The counter and the argument count go back to their start values, so the next ReadOptions
    // begins at the first word again.
    run->arg_no = 0;
    run->cb.argc = 0;
    testing::internal::CaptureStdout();
    ReadOptions(i % 2 == 0 ? ok.get() : bad.get(), &run->arg_no, &run->cb, run->ib, &run->status);
    testing::internal::GetCapturedStdout();
    if (i % 2 == 0) {
      ASSERT_EQ(run->status, Success);
      // After success the command table stays and the image table is released, so one is held.
      // After a failure, below, both are gone and their pointers are null.
      EXPECT_NE(run->cb.co, nullptr);
      EXPECT_EQ(run->cb.io, nullptr);
      EXPECT_EQ(vornpack::detail::vorn_option_tables_held(), 1);
    } else {
      ASSERT_EQ(run->status, NoOption);
      EXPECT_EQ(run->cb.co, nullptr);
      EXPECT_EQ(run->cb.io, nullptr);
      EXPECT_EQ(vornpack::detail::vorn_option_tables_held(), 0);
    }
    // ok and bad end with this turn, so the block must not carry a pointer to their words into the
    // next one.
    run->cb.argv = nullptr;
    run->cb.parg_no = nullptr;
  }
}

// Fixes the row numbers of both tables. Row 0 is a header whose npar holds the number of rows
// including itself; the row after the last has an empty code.
TEST_F(VornOptionTest, TableLayout) {
  auto run = init({"p"});
  const OptDsc* co = run->cb.co;
  const OptDsc* io = run->cb.io;
  EXPECT_STREQ(co[0].code, "Cmd");
  EXPECT_EQ(co[0].ptyp, 1);
  // 121 rows: the header, 20 built-in options in rows 1 to 20, and 100 rows kept free for options
  // defined by a program.
  EXPECT_EQ(co[0].npar, 121);
  EXPECT_STREQ(co[121].code, "");
  EXPECT_STREQ(io[0].code, "Cmd");
  EXPECT_EQ(io[0].npar, 33);
  EXPECT_STREQ(io[33].code, "");
  struct Range {
    int first, last, ptyp, npar;
  };
  // The free rows have an empty code, but their type and number of parameters are already set.
  // Defining an option fills in the code: flag option 0 goes to row 111, the first of the last
  // range.
  for (const Range& r : {Range{21, 50, 5, 1}, Range{51, 80, 6, 1}, Range{81, 90, 3, 1},
                         Range{91, 100, 4, 1}, Range{101, 110, 2, 1}, Range{111, 120, 1, 0}}) {
    for (int row = r.first; row <= r.last; ++row) {
      SCOPED_TRACE(row);
      EXPECT_STREQ(co[row].code, "");
      EXPECT_EQ(co[row].ptyp, r.ptyp);
      EXPECT_EQ(co[row].npar, r.npar);
    }
  }
  int row = 0;
  // Starts at a value that is not expected back, so the check shows that GetOption sets the status
  // on success too.
  int status = -5;
  GetOption("pmin", co, &row, &status);
  EXPECT_EQ(row, 17);
  EXPECT_EQ(status, Success);
  GetOption("axis", io, &row, &status);
  EXPECT_EQ(row, 30);
  GetOption("msk", io, &row, &status);
  EXPECT_EQ(row, 31);
  GetOption("poni", io, &row, &status);
  EXPECT_EQ(row, 32);
  // An empty key would compare equal to the empty codes of the free rows, so it has to be refused:
  // row 0 and NoOption.
  GetOption("", co, &row, &status);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(status, NoOption);
}

TEST_F(VornOptionTest, ProgramDefinedOptions) {
  // Keys have at most four characters: a longer name is cut to them.
  auto run = init({"p", "-wide", "2*3", "+mark", "-num", "7", "-lab", "a b"});
  // Widen is cut to Wide and matches the typed -wide regardless of case. The definitions must
  // stand between init and read, as they need the table that init built.
  DefFloatOption(&run->cb, "Widen", 2);
  DefFlgOption(&run->cb, "mark", 9);
  DefIntOption(&run->cb, "num", 0);
  DefLineOption(&run->cb, "lab", 3);
  read(*run);
  ASSERT_EQ(run->status, Success);
  // The numbers given in the definitions choose the array element. The text 2*3 of a float option
  // is evaluated, giving 6.
  EXPECT_EQ(run->cb.Arg[2].V, 6.0F);
  EXPECT_EQ(run->cb.Arg[2].I, -1);
  expect_long(run->cb.Flg[9], 1, 1);
  expect_long(run->cb.Num[0], 7, -1);
  EXPECT_STREQ(run->cb.Lin[3].V, "a b");
  EXPECT_EQ(run->cb.Lin[3].I, -1);
}

// EXPECT_EXIT runs its statement in a child process, so the refused definitions leave this
// process's table as it was.
TEST_F(VornOptionTest, OptionDefinitionFailuresEndTheProcess) {
  auto run = init({"p"});
  CmdBlk* pcb = &run->cb;
  EXPECT_EXIT(DefFloatOption(pcb, "out", 0), ::testing::ExitedWithCode(255),
              "ERROR: Option duplicated or reserved: -out");
  EXPECT_EXIT(DefIntOption(pcb, "Inc", 0), ::testing::ExitedWithCode(255),
              "ERROR: Option duplicated or reserved: -Inc");
  // Cut to four characters the name becomes test, which is already a built-in option. The message
  // still shows the uncut name.
  EXPECT_EXIT(DefLineOption(pcb, "tests", 0), ::testing::ExitedWithCode(255),
              "ERROR: Option duplicated or reserved: -tests");
  EXPECT_EXIT(DefFlgOption(pcb, "p", 0), ::testing::ExitedWithCode(255),
              "ERROR: Option duplicated or reserved: -p");
  // There are 30 float options, numbered 0 to 29, so 30 is the first number refused. The other
  // three kinds have 10 each, and negative numbers are refused as well.
  EXPECT_EXIT(DefFloatOption(pcb, "x", 30), ::testing::ExitedWithCode(255),
              "ERROR: Option definition failed: x, argopt_no = 30");
  EXPECT_EXIT(DefIntOption(pcb, "x", 10), ::testing::ExitedWithCode(255),
              "ERROR: Option definition failed: x, numopt_no = 10");
  EXPECT_EXIT(DefLineOption(pcb, "x", -1), ::testing::ExitedWithCode(255),
              "ERROR: Option definition failed: x, linopt_no = -1");
  EXPECT_EXIT(DefFlgOption(pcb, "x", 10), ::testing::ExitedWithCode(255),
              "ERROR: Option definition failed: x, flgopt_no = 10");
  // A name that only shares a prefix shorter than four characters is no duplicate.
  DefFlgOption(pcb, "pa", 0);
  EXPECT_STREQ(pcb->co[111].code, "pa");
}

TEST_F(VornOptionTest, ShortTablesEndTheProcess) {
  // The rows themselves are long enough; it is the stated length, one less than needed, that
  // triggers the exit.
  std::vector<OptDsc> rows(IO_CmdOptLen);
  EXPECT_EXIT(InitCommandOptions(rows.data(), IO_CmdOptLen - 1), ::testing::ExitedWithCode(0),
              "ERROR: Command option array too short");
  EXPECT_EXIT(InitImageOptions(rows.data(), IO_ImgOptLen - 1), ::testing::ExitedWithCode(0),
              "ERROR: Image option array too short");
}

// ---- help ----------------------------------------------------------------------------------

struct HelpRow {
  const char* code;
  int npar;
  const char* type;
};

// Listed in table order, starting with row 1. The free rows do not appear, since rows with an
// empty code are left out of the help.
const HelpRow kCommandHelp[] = {
    {"test", 0, "+"}, {"h", 0, "+"},    {"p", 0, "+"},    {"shft", 2, "F"}, {"rsys", 1, "R"},
    {"usys", 1, "R"}, {"gblk", 0, "+"}, {"pass", 0, "+"}, {"var", 0, "+"},  {"aa", 0, "+"},
    {"vw", 0, "+"},   {"type", 1, "d"}, {"dvo", 1, "d"},  {"cmpr", 1, "d"}, {"bibo", 1, "d"},
    {"add", 1, "d"},  {"pmin", 1, "f"}, {"mlw", 1, "d"},  {"mhs", 1, "d"},  {"cori", 0, "+"},
};

// Printed twice in the long help, once with the prefix of the output block and once with that of
// the input blocks.
const HelpRow kImageHelp[] = {
    {"mod", 1, "M"}, {"nam", 1, "s"},  {"mem", 1, "d"}, {"fst", 1, "d"}, {"lst", 1, "d"},
    {"inc", 1, "d"}, {"min", 1, "F"},  {"max", 1, "F"}, {"con", 1, "F"}, {"fac", 1, "F"},
    {"val", 1, "F"}, {"err", 1, "F"},  {"bin", 2, "D"}, {"ave", 0, "+"}, {"gna", 2, "D"},
    {"tit", 1, "s"}, {"time", 1, "s"}, {"dim", 2, "D"}, {"dum", 1, "F"}, {"ddum", 1, "F"},
    {"off", 2, "F"}, {"cen", 2, "F"},  {"bis", 2, "F"}, {"pix", 2, "F"}, {"dis", 1, "F"},
    {"wvl", 1, "F"}, {"rot", 3, "F"},  {"ori", 1, "D"}, {"pro", 1, "P"}, {"axis", 2, "A"},
    {"msk", 1, "s"}, {"poni", 1, "s"},
};

template <std::size_t N>
std::string option_list(const std::string& prefix, const HelpRow (&rows)[N]) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    // Starts a new line before every fourth entry, the first included, so a list also begins with
    // a space, a newline and another space.
    if (i % 4 == 0) text += " \n ";
    char entry[64];
    // The prefix and key are right-aligned in ten columns. The space in the number format puts a
    // blank before the count, as in [ 2, F].
    std::snprintf(entry, sizeof entry, "%10s [% 1d, %s]", (prefix + rows[i].code).c_str(),
                  rows[i].npar, rows[i].type);
    text += entry;
  }
  return text + "\n";
}

// Last part of the long help, from the option lists to the reference systems. The highest input
// block is 2 because init sets up three blocks and block 0 is the output.
std::string help_tail() {
  return "\nList of options [<num of parameters>,<type>]" + option_list("-", kCommandHelp) +
         option_list("-o", kImageHelp) + option_list("-i<n>", kImageHelp) +
         "\nNumber of image blocks            : 3\n"
         "Maximum number <n> of input blocks: 2\n"
         "Dummy file name                   : /dev/null\n"
         "\n" +
         kModeList + kSysList;
}

// The usage line repeats the program word as typed, so tests that use this text must run with
// ./vorn_x.
const char* const kHelpHead =
    "\nMain    : vorn_x V1.0\n"
    "Usage   : ./vorn_x <i1nam> <i2nam> <onam>\n";

// The minus form prints the head alone and stops at the help option. Stopping this way is no
// error, so the report has no module and routine lines.
TEST_F(VornOptionTest, ShortHelp) {
  auto run = parse({"./vorn_x", "-h", "in.qmr"});
  EXPECT_EQ(run->status, StoppedAfterHelp);
  EXPECT_EQ(run->arg_no, 1);
  EXPECT_EQ(run->out, kHelpHead);
  EXPECT_EQ(run->report, "\nStatus = 40 -- StoppedAfterHelp\n");
}

// The plus form prints head, version lines, data types and tail. The two fixed ends are compared
// first, and what remains between them is then taken apart.
TEST_F(VornOptionTest, LongHelp) {
  auto run = parse({"./vorn_x", "+h"});
  EXPECT_EQ(run->status, StoppedAfterHelp);
  EXPECT_EQ(run->report, "\nStatus = 40 -- StoppedAfterHelp\n");
  const std::string head = kHelpHead;
  const std::string tail = help_tail();
  // Without this check the length computed for the middle could wrap around when the output is too
  // short.
  ASSERT_GT(run->out.size(), head.size() + tail.size());
  EXPECT_EQ(run->out.substr(0, head.size()), head);
  EXPECT_EQ(run->out.substr(run->out.size() - tail.size()), tail);

  // Between them: an empty line, one version line per module (the image module's with the data
  // version and the file format version), then the data types.
  const std::string middle =
      run->out.substr(head.size(), run->out.size() - head.size() - tail.size());
  // The data type table is printed again by the image library and compared, so it does not have to
  // be kept up to date here.
  testing::internal::CaptureStdout();
  qmr_showdatatypes(1);
  const std::string types = "\nConversion of file data types to internal data types\n" +
                            testing::internal::GetCapturedStdout();
  ASSERT_GT(middle.size(), types.size());
  EXPECT_EQ(middle.substr(middle.size() - types.size()), types);
  const std::string versions = middle.substr(0, middle.size() - types.size());
  // Requires a blank line followed by at least three lines of the form name : text, and nothing
  // else.
  EXPECT_TRUE(std::regex_match(versions, std::regex("\n([^\n]+ : [^\n]+\n){3,}"))) << versions;
  const std::string image_tail =
      std::string(" (SDV = 2.40, GDV = ") + qmr_dataformat_version() + ")\n";
  const std::size_t at = versions.find(image_tail);
  ASSERT_NE(at, std::string::npos) << versions;
  // Steps back from the found version text to the start of its line, so the module name can be
  // checked there. If no newline came before it, npos + 1 would wrap to 0, the start of the text.
  const std::size_t line_start = versions.rfind('\n', at) + 1;
  // The label is 12 characters long; the check below then requires some version text between it
  // and the bracket.
  EXPECT_EQ(versions.substr(line_start, 12), "VornImage : ");
  EXPECT_GT(at, line_start + 12);
}

TEST_F(VornOptionTest, ShowOptionsSkipsEmptyAndCommentRows) {
  // The header counts 7 rows including itself, so f in row 7 is not listed. The row starting with
  // # and the one with an empty code are skipped, and the types 11 and 0 have no letter and show
  // as question marks.
  OptDsc rows[8] = {{"Cmd", 1, 7},  {"a", 1, 0}, {"#b", 2, 1}, {"", 3, 1},
                    {"cc", 11, 12}, {"d", 4, 2}, {"e", 0, 1},  {"f", 2, 1}};
  testing::internal::CaptureStdout();
  ShowOptions("-x", rows);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " \n        -xa [ 0, +]      -xcc [ 12, ?]       -xd [ 2, D]       -xe [ 1, ?]\n");
}

// ---- geometry from PONI files ------------------------------------------------------------

// -i<n>poni sets the option texts of the geometry as the converted PONI values, with the set
// flag of the option; rotated geometries of both versions, with and without a wavelength.
TEST_F(VornOptionTest, PoniSetsTheGeometryOptions) {
  vorn_test::TempDir dir;
  PoniGeometry g;
  // The paired values differ from each other, so exchanging the two axes anywhere in the
  // conversion would show.
  g.Pixel1 = 75e-6;
  g.Pixel2 = 172e-6;
  g.Distance = 0.25;
  g.Poni1 = 0.0061;
  g.Poni2 = 0.0157;
  g.Rot1 = 0.03;
  g.Rot2 = -0.045;
  g.Rot3 = 0.087;
  // The second pass has wavelength 0, which stands for no wavelength; the option must then leave
  // WaveLength unset.
  for (const double wavelength : {1e-10, 0.0}) {
    SCOPED_TRACE(wavelength);
    g.Wavelength = wavelength;
    const std::string file = dir.file("g.poni");
    std::string error;
    ASSERT_EQ(poni_write(file.c_str(), g, &error), 0) << error;
    HeaderGeometry h;
    // The expected values come from converting the geometry directly, while the option has to read
    // it back from the file just written.
    ASSERT_EQ(poni_to_header(g, &h, &error), 0) << error;
    for (const char* sign : {"-", "+"}) {
      auto run = parse({"p", (std::string(sign) + "i2poni").c_str(), file.c_str()});
      ASSERT_EQ(run->status, Success) << run->report;
      const ImgBlk& b = run->ib[2];
      const int flag = sign[0] == '-' ? -1 : 1;
      const std::pair<const IO_flexp*, double> values[] = {
          {&b.Center[1], h.Center_1},
          {&b.Center[2], h.Center_2},
          {&b.PixSiz[1], h.PSize_1},
          {&b.PixSiz[2], h.PSize_2},
          {&b.SampleDistance, h.SampleDistance},
          {&b.DetRot[1], h.DetectorRotation_1},
          {&b.DetRot[2], h.DetectorRotation_2},
          {&b.DetRot[3], h.DetectorRotation_3},
      };
      for (const auto& [rec, value] : values) {
        EXPECT_EQ(rec->I, flag);
        // Compared for exact equality, so neither writing the file nor storing the option text may
        // lose digits of the double.
        EXPECT_EQ(std::strtod(rec->V, nullptr), value) << rec->V;
      }
      // Confirms that the chosen geometry really is rotated; with a zero angle the comparison
      // above would prove little.
      EXPECT_NE(h.DetectorRotation_1, 0.0);
      if (wavelength > 0.0) {
        EXPECT_EQ(b.WaveLength.I, flag);
        EXPECT_EQ(std::strtod(b.WaveLength.V, nullptr), h.WaveLength);
      } else {
        EXPECT_EQ(b.WaveLength.I, 0);
      }
      // The option names block 2, so block 1 must remain untouched.
      EXPECT_EQ(run->ib[1].Center[1].I, 0);
    }
  }
}

TEST_F(VornOptionTest, PoniThatCannotBeReadIsAScanError) {
  vorn_test::TempDir dir;
  // The directory is new and the file is not created in it, so opening it has to fail.
  auto run = init({"p", "-i1poni", dir.file("missing.poni").c_str()});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ReadOptions(run->argv.get(), &run->arg_no, &run->cb, run->ib, &run->status);
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run->status, ScanError);
  // Checks only that the message begins this way; searching backwards from position 0 can match
  // nowhere else.
  EXPECT_EQ(err.rfind("ERROR (ImgBlk[ 1]) : PONI file ", 0), 0U) << err;
  EXPECT_EQ(run->ib[1].Center[1].I, 0);
}

// ---- history and listings ------------------------------------------------------------------

TEST_F(VornOptionTest, HistoryHoldsProgramAndOptions) {
  // The options end at the title, word 5, so the input file name must not appear in the history.
  // The directory of the program is dropped as well.
  auto run = parse({"/usr/local/bin/vorn_x", "-i1fst", "3", "+p", "-otit", "a title", "in.qmr"});
  ASSERT_EQ(run->status, Success);
  ASSERT_EQ(run->arg_no, 5);

  vorn_test::TempDir dir;
  const std::string path = dir.file("h.qmr");
  int err = 0;
  int status = 0;
  // The history is kept in the image file module, so the test writes it to a file header and reads
  // it back to see its text.
  int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_write_header_history(stream, 1, 1, VornHistoryKey, &err, &status), 1);
  qmr_close_data_file(stream, &err, &status);
  ASSERT_EQ(status, status_success);

  stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  ASSERT_GE(stream, 0);
  const char* line = nullptr;
  EXPECT_EQ(qmr_read_header_string(stream, 1, 1, "History-1", &line, &err, &status), 1);
  ASSERT_NE(line, nullptr);
  // The title contains a blank and is therefore quoted. The comparison is made while the stream is
  // open, so it does not depend on how long the returned pointer stays valid.
  EXPECT_STREQ(line, "vorn_x -i1fst 3 +p -otit \"a title\"");
  qmr_close_data_file(stream, &err, &status);
}

// Only entries with a nonzero flag are listed, in block order and not as typed: -omod comes last
// on the line but block 0 first in the listing. USys is missing because -rsys sets it without a
// flag, and Offset[2] because of the equals sign.
TEST_F(VornOptionTest, PrintBlocksListsTheSetFields) {
  auto run = parse({"p", "-rsys", "normal", "-type", "float", "-cmpr", "gzip", "-pmin", "0.25",
                    "+i1nam", "a.qmr", "-i2off", "1", "=", "-i2pro", "waxs", "-omod", "n"});
  ASSERT_EQ(run->status, Success);
  testing::internal::CaptureStdout();
  PrintBlocks(&run->cb, run->ib);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CommandBlock.RSys.V                  = 6\n"
            "CommandBlock.OutputDataType.V        = FloatValue\n"
            "CommandBlock.OutputCompression.V     = GzipCompression\n"
            "CommandBlock.IPMin.V                 = 0.25\n"
            "Image Block (blkno = 0)\n"
            "ImageBlock.OpenMode.V              = 1\n"
            "Image Block (blkno = 1)\n"
            "ImageBlock.Name.V                  = a.qmr\n"
            "Image Block (blkno = 2)\n"
            "ImageBlock.Offset[1].V             = 1\n"
            "ImageBlock.Projection.V            = 2\n");
}

// ---- scanning and names --------------------------------------------------------------------

TEST_F(VornOptionTest, ScanRules) {
  int status = -5;
  VornLong v = 42;
  // The return value tells whether something was stored, the status whether that is an error. No
  // text gives 0 with ScanEmpty; an equals sign gives 0 with Success and leaves the 42 in place.
  EXPECT_EQ(ScanLong(nullptr, &v, &status), 0);
  EXPECT_EQ(status, ScanEmpty);
  EXPECT_EQ(ScanLong("=", &v, &status), 0);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(ScanLong("-7", &v, &status), 1);
  EXPECT_EQ(v, -7);
  char text[IO_len] = "old";
  // An empty text is a valid line and clears the old one, but it is no valid expression, as the
  // next scan shows.
  EXPECT_EQ(ScanLine("", text, &status), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ScanFlExp("", text, &status), 0);
  EXPECT_EQ(status, ScanError);
  float f = 0.0F;
  EXPECT_EQ(ScanFloat("1/8", &f, &status), 1);
  EXPECT_EQ(f, 0.125F);
}

TEST_F(VornOptionTest, DisplayNames) {
  const char* pro[] = {"<unknown>", "Vorn", "Waxs", "<unknown>"};
  const char* axis[] = {"<unknown>", "Distance", "Angle", "Numerator", "<unknown>"};
  // Both loops run one past the last known type, so the values on either side of the valid range
  // are covered too.
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(protostr(i), pro[i]);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(axistostr(i), axis[i]);
  EXPECT_STREQ(protostr(-1), "<unknown>");
}

TEST_F(VornOptionTest, ExtractFileNumbersWithoutNameFlag) {
  auto run = init({"p"});
  ImgBlk& b = run->ib[1];
  // Zero-initialized, so the name starts with flag 0, meaning not set.
  IO_line name{};
  std::strcpy(name.V, "x.qmr,4,5,6");
  int status = -5;
  // A name that was not set is ignored without an error: its numbers are not taken, and First
  // keeps its default.
  extract_filenumbers(&b, &name, 1, &status);
  EXPECT_EQ(status, Success);
  expect_long(b.First, 1, 0);
  // With the flag set, the same text is used: First becomes 4 and Inc 6, both marked as set.
  name.I = 1;
  extract_filenumbers(&b, &name, 1, &status);
  EXPECT_EQ(status, Success);
  expect_long(b.First, 4, 1);
  expect_long(b.Inc, 6, 1);
}

}  // namespace
