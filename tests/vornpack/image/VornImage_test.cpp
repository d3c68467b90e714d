/*
 * Checks image header derivation, pixel conditioning and reorientation by feeding small
 * hand-computed images through them and comparing values, flags and variances exactly. A fixture
 * holds one command block and three image blocks, with block 0 as output; tests put option texts
 * or file values into them and balance a block, which turns them into header values. Flags carry
 * the source: -1 for an option, 1 for a file value or default, 0 for unset. Conditioning tests
 * mostly build a free-standing header over local vectors and call the single step or the whole
 * chain. Library state is global, so SetUp clears it, and many case loops call SetUp again before
 * a new case.
 */
#include "vornpack/image/VornImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/expr/numio_internal.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/sx.h"
#include "qmrpack/parallel/workers.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr float D = -1.0F;  // dummy of the conditioning tests (tolerance 0.1)

// Stores the text unevaluated and sets flag -1, the mark of a value given as an option. Nothing is
// parsed until balance() runs, so a test can plant a broken expression here and see the error
// there. The overloads differ only in the option type they fill.
void option(IO_flexp& o, const char* text) {
  CopyLine(text, o.V, IO_len, 0);
  o.I = -1;
}
void option(IO_lvexp& o, const char* text) {
  CopyLine(text, o.V, IO_len, 0);
  o.I = -1;
}
void option(IO_line& o, const char* text) {
  CopyLine(text, o.V, IO_len, 0);
  o.I = -1;
}

// Flag 1 makes the value look as if it had been read from a file, so an option may still replace
// it during balancing.
void file_value(IO_float& v, float x) {
  v.V = x;
  v.I = 1;
}

// Compares the float exactly and without a tolerance, so expected values must be written as the
// same float the code produces, for example 1e-4F and not the double 1e-4.
void expect_value(const IO_float& v, float x, int flag) {
  EXPECT_EQ(v.V, x);
  EXPECT_EQ(v.I, flag);
}

// Pixels as rows of characters: 'D' a dummy, '.' anything else.
std::vector<std::string> picture(const std::vector<float>& data, int d1, int d2) {
  std::vector<std::string> rows;
  for (int i2 = 0; i2 < d2; ++i2) {
    std::string row;
    // The first index runs fastest: pixel (i1, i2) is element i1 + i2 * d1. One string is
    // therefore one line along axis 1, and the strings follow axis 2.
    for (int i1 = 0; i1 < d1; ++i1) row += DUMMY(data[i1 + i2 * d1], D, 0.1F) ? 'D' : '.';
    rows.push_back(row);
  }
  return rows;
}

class VornImageTest : public ::testing::Test {
 protected:
  // Also called directly from case loops, so it has to bring the fixture back to its starting
  // state and not just set it up once. Without that, an option of one case would still win in the
  // next: the dummy 1e6 of one case must be gone when a later one expects -1 from the file. The
  // num array is not touched here, so a changed image number stays for the rest of the test.
  void SetUp() override {
    vornpack::detail::vorn_error_reset_state();
    vornpack::detail::vorn_image_reset_state();
    vornpack::detail::vorn_option_reset_state();
    qmrpack::detail::reset_state();
    qmrpack::detail::sx_reset_state();
    InitOptions("", "", nullptr, 0, &cb, ib, 3);
    for (int i = 0; i < 3; ++i) init_header_block(ihb, i);
  }
  void TearDown() override {
    vornpack::detail::vorn_option_reset_state();
    qmrpack::detail::reset_state();
  }

  void balance(int blkno, int expected_status = Success) {
    // The start value -99 is none of the expected results, so a call that forgets to set the
    // status fails the check. A failing ASSERT leaves just this helper; the calling test goes on
    // with its next line.
    int status = -99;
    balance_header_block(&cb, blkno, num, ib, ihb, &status);
    ASSERT_EQ(status, expected_status);
  }

  // A header block with a small image in `data` (and `var`), dummy D.
  ImgHeadBlk image(std::vector<float>& data, std::vector<float>* var, VornLong d1, VornLong d2) {
    // The initialiser takes an array and a block number, so a single header is passed as block 0
    // of an array of one.
    ImgHeadBlk h{};
    init_header_block(&h, 0);
    h.I = 1;
    h.Dim[0] = 2;
    h.Dim[1] = d1;
    h.Dim[2] = d2;
    // The header borrows the storage of the caller's vectors. They must outlive the returned
    // header and must not be resized while it is in use. A null var gives an image without
    // variances.
    h.Data = data.data();
    h.VarDat = var != nullptr ? var->data() : nullptr;
    file_value(h.Dummy, D);
    file_value(h.DDummy, 0.1F);
    return h;
  }

  CmdBlk cb{};
  ImgBlk ib[3]{};
  ImgHeadBlk ihb[3]{};
  // Image numbers by block; the title test changes one to see it turn up in the text.
  VornLong num[3] = {1, 1, 1};
};

// ---- header block derivation ---------------------------------------------------------------

TEST_F(VornImageTest, DummyAndToleranceFromFileOptionAndDefault) {
  // The default tolerance is 1e-5 times the size of the dummy, but at least 0.1: 1e6 gives 10,
  // while -1 gives 0.00001 and so 0.1. A file tolerance below that default is raised, 0.01 to 0.1,
  // but the same 0.01 given as an option is kept. A file tolerance counts only together with the
  // file's own dummy: without one, or when an option replaces the dummy, the tolerance is derived
  // anew, so 0.5 becomes 10 for the dummy option 1e6.
  struct Case {
    const char* name;
    bool file_dummy;
    float dummy;
    bool file_ddummy;
    float ddummy;
    const char* opt_dummy;
    const char* opt_ddummy;
    float want_dummy, want_ddummy;
    int want_flag_dummy, want_flag_ddummy;
  };
  const Case cases[] = {
      {"file -1 alone", true, -1.0F, false, 0, nullptr, nullptr, -1.0F, 0.1F, 1, 1},
      {"file tolerance raised", true, -1.0F, true, 0.01F, nullptr, nullptr, -1.0F, 0.1F, 1, 1},
      {"file tolerance kept", true, -1.0F, true, 5.0F, nullptr, nullptr, -1.0F, 5.0F, 1, 1},
      {"large file dummy", true, 1e6F, false, 0, nullptr, nullptr, 1e6F, 10.0F, 1, 1},
      {"nothing anywhere", false, 0, false, 0, nullptr, nullptr, 0.0F, 0.1F, 1, 1},
      {"tolerance without dummy", false, 0, true, 5.0F, nullptr, nullptr, 0.0F, 0.1F, 1, 1},
      {"dummy option", true, -1.0F, true, 0.5F, "1e6", nullptr, 1e6F, 10.0F, -1, -1},
      {"dummy and tolerance options", true, -1.0F, true, 0.5F, "1e6", "3", 1e6F, 3.0F, -1, -1},
      {"tolerance option only", true, -1.0F, false, 0, nullptr, "0.01", -1.0F, 0.01F, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.file_dummy) file_value(ihb[1].Dummy, c.dummy);
    if (c.file_ddummy) file_value(ihb[1].DDummy, c.ddummy);
    if (c.opt_dummy != nullptr) option(ib[1].Dummy, c.opt_dummy);
    if (c.opt_ddummy != nullptr) option(ib[1].DDummy, c.opt_ddummy);
    balance(1);
    expect_value(ihb[1].Dummy, c.want_dummy, c.want_flag_dummy);
    expect_value(ihb[1].DDummy, c.want_ddummy, c.want_flag_ddummy);
  }
}

TEST_F(VornImageTest, OptionBeatsFileBeatsDefault) {
  // Offset has a default, Center has none, Factor is a conditioning value.
  struct Case {
    const char* name;
    bool file;
    const char* opt;
    // With neither source, Offset comes out as 0 with flag 1, as if read from a file, while Center
    // comes out as 0 with flag 0. The flag is the one way to tell a default from a missing value.
    // Factor starts at 1, which leaves the data unchanged.
    float want_offset, want_center, want_factor;
    int want_flag_offset, want_flag_center, want_flag_factor;
  };
  const Case cases[] = {
      {"neither", false, nullptr, 0.0F, 0.0F, 1.0F, 1, 0, 0},
      {"file", true, nullptr, 5.0F, 5.0F, 1.0F, 1, 1, 0},
      {"option", false, "7", 7.0F, 7.0F, 7.0F, -1, -1, -1},
      {"file and option", true, "7", 7.0F, 7.0F, 7.0F, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.file) {
      file_value(ihb[1].Offset[1], 5.0F);
      file_value(ihb[1].Center[1], 5.0F);
    }
    if (c.opt != nullptr) {
      option(ib[1].Offset[1], c.opt);
      option(ib[1].Center[1], c.opt);
      option(ib[1].Factor, c.opt);
    }
    balance(1);
    expect_value(ihb[1].Offset[1], c.want_offset, c.want_flag_offset);
    expect_value(ihb[1].Center[1], c.want_center, c.want_flag_center);
    expect_value(ihb[1].Factor, c.want_factor, c.want_flag_factor);
  }
}

TEST_F(VornImageTest, OptionsOfEveryKindAreEvaluated) {
  // The numeric options are expressions, so this one gives 8. Axis type and projection further
  // down are stored as finished values with flag -1 because their option fields hold numbers and
  // not text.
  option(ib[1].Dim[1], "4*2");
  option(ib[1].Bin[2], "3");
  option(ib[1].Gnaw[1], "2");
  option(ib[1].MinClip, "-inf");
  option(ib[1].Title, "run [INUM]");
  option(ib[1].Orientation, "3");
  ib[1].AxisType[2] = {IO_AxisTypeAngle, -1};
  ib[1].Projection = {IO_ProWaxs, -1};
  option(cb.Shift[1], "1.5");  // only the output block takes the shift
  // Must be set before balancing, which replaces [INUM] in the title by the image number of the
  // block: 12 gives "run 12".
  num[1] = 12;
  balance(1);
  const ImgHeadBlk& h = ihb[1];
  EXPECT_EQ(h.ImNum, 12);
  EXPECT_EQ(h.Dim[1], 8);
  EXPECT_EQ(h.Bin[2].V, 3);
  EXPECT_EQ(h.Bin[2].I, -1);
  EXPECT_EQ(h.Gnaw[1].V, 2);
  EXPECT_EQ(h.MinClip.V, -INFINITY);
  EXPECT_STREQ(h.Title.V, "run 12");
  EXPECT_EQ(h.Title.I, -1);
  EXPECT_EQ(h.Orientation.V, 3);
  // The plain copy of the orientation has to follow the flagged value, or code reading one of them
  // would disagree with code reading the other.
  EXPECT_EQ(h.rori, 3);
  EXPECT_EQ(h.AxisType[2].V, IO_AxisTypeAngle);
  EXPECT_EQ(h.AxisType[1].I, 0);
  EXPECT_EQ(h.Projection.V, IO_ProWaxs);
  // The shift is set in the command block, so balancing block 1 must leave it at 0 with flag 0;
  // balancing block 0 below picks up 1.5 with flag -1.
  expect_value(h.Shift[1], 0.0F, 0);
  balance(0);
  expect_value(ihb[0].Shift[1], 1.5F, -1);
}

TEST_F(VornImageTest, OptionThatDoesNotEvaluateStopsWithItsStatusAndText) {
  option(ib[1].Factor, "2*(3");
  balance(1, BadParenthesis);
  // The error message is the option text itself, so a user sees which expression was refused.
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), "2*(3");
}

TEST_F(VornImageTest, ValueAndVarianceProgramsAreCompiled) {
  // The blanks and the text from # onwards do not hinder compilation. What remains is 2*_i1val+1,
  // which gives 7 for the argument 3.
  option(ib[1].Val, " 2 * _i1val + 1   # twice plus one");
  option(ib[1].ErrVal, "_i1err*4 + _i1val");
  balance(1);
  ASSERT_NE(ihb[1].Val.V, nullptr);
  EXPECT_EQ(ihb[1].Val.I, -1);
  // The program is registered under a name as well as stored in the header. Both must give the
  // same pointer, or one of them would refer to another program.
  EXPECT_EQ(num_searchprog("i1val", nullptr), ihb[1].Val.V);
  int err = -1;
  EXPECT_EQ(num_runprog(ihb[1].Val.V, &err, 3.0), 7.0);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_searchprog("i1err", nullptr), ihb[1].ErrVal.V);
  // The variance program takes the value first and the variance second: 1 and 2 give 2*4 + 1 = 9.
  // Exchanged arguments would give 1*4 + 2 = 6.
  EXPECT_EQ(num_runprog(ihb[1].ErrVal.V, &err, 1.0, 2.0), 9.0);

  // The output block's programs have their own names.
  option(ib[0].Val, "_oval/2");
  balance(0);
  EXPECT_EQ(num_searchprog("oval", nullptr), ihb[0].Val.V);
  EXPECT_EQ(num_runprog(ihb[0].Val.V, &err, 3.0), 1.5);
}

TEST_F(VornImageTest, ProgramOptionsThatDoNotCompile) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"2*(_i1val", BadParenthesis},
      {"2*_i1val;1", Failed},  // a text that is not consumed is refused
      {"_q+1", NoVariable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    option(ib[1].Val, c.text);
    balance(1, c.status);
    // After a failed compilation the header pointer is null and no program is left under the name,
    // so a later lookup cannot find a half-built one.
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), c.text);
    EXPECT_EQ(ihb[1].Val.V, nullptr);
    EXPECT_EQ(num_searchprog("i1val", nullptr), nullptr);
  }
}

TEST_F(VornImageTest, RebalancingReplacesTheBlocksProgramWithoutDanglingPointer) {
  option(ib[1].Val, "_i1val+1");
  balance(1);
  balance(1);  // the first program is released before the second is compiled
  int err = -1;
  EXPECT_EQ(num_searchprog("i1val", nullptr), ihb[1].Val.V);
  EXPECT_EQ(num_runprog(ihb[1].Val.V, &err, 1.0), 2.0);
  // The old program is released although the new text fails to compile, so the header must end
  // with a null pointer. Keeping the earlier one would leave it pointing at released memory.
  option(ib[1].Val, "_i1val+");
  balance(1, NoFloatNumber);
  EXPECT_EQ(ihb[1].Val.V, nullptr);
  EXPECT_EQ(num_searchprog("i1val", nullptr), nullptr);
}

TEST_F(VornImageTest, OutputInheritsTemplateButNotItsConditioning) {
  ImgHeadBlk& in = ihb[1];
  file_value(in.Offset[1], 3.0F);
  option(ib[1].Center[1], "4");
  option(ib[1].PixSiz[2], "1e-4");
  option(ib[1].Dummy, "-1");
  option(ib[1].Title, "sample");
  option(ib[1].Factor, "5");
  option(ib[1].Const, "6");
  option(ib[1].MinClip, "0");
  option(ib[1].Val, "_i1val");
  // Balancing turns the options of block 1 into header values with flag -1. It has to come before
  // the header is used as a template, since new_image_header reads the header and not these option
  // texts.
  balance(1);
  in.Dim[1] = 7;
  in.Dim[2] = 9;

  ib[0].StreamOpenMode = IO_Dummy;  // nothing in a file
  int status = -99;
  new_image_header(&cb, ib, 0, num, ihb, &in, nullptr, &status);
  ASSERT_EQ(status, Success);
  const ImgHeadBlk& out = ihb[0];
  EXPECT_EQ(out.I, 1);
  EXPECT_EQ(out.Dim[1], 7);
  EXPECT_EQ(out.Dim[2], 9);
  // Inherited values arrive with flag 1 whatever their flag in the template was: Center came from
  // an option with flag -1 and is 1 here. For the output block they rank as file values, so its
  // own options can still replace them.
  expect_value(out.Offset[1], 3.0F, 1);
  expect_value(out.Center[1], 4.0F, 1);
  expect_value(out.PixSiz[2], 1e-4F, 1);
  expect_value(out.Dummy, -1.0F, 1);
  expect_value(out.DDummy, 0.1F, 1);
  EXPECT_STREQ(out.Title.V, "sample");
  EXPECT_EQ(out.Title.I, 1);
  // Factor, constant, clipping and the value program have been applied to the input's pixels
  // already. If the output inherited them they would act twice: a factor of 5 would become 25.
  // They return to their neutral start values with flag 0.
  expect_value(out.Factor, 1.0F, 0);
  expect_value(out.Const, 0.0F, 0);
  EXPECT_EQ(out.MinClip.I, 0);
  // The neutral lower limit is the most negative float, not the smallest positive one, so clipping
  // against it changes no finite pixel.
  EXPECT_EQ(out.MinClip.V, std::numeric_limits<float>::lowest());
  EXPECT_EQ(out.Val.V, nullptr);
  EXPECT_EQ(out.Val.I, 0);

  // The output block's own options do apply.
  option(ib[0].Factor, "2");
  option(ib[0].Const, "1");
  new_image_header(&cb, ib, 0, num, ihb, &in, nullptr, &status);
  ASSERT_EQ(status, Success);
  expect_value(ihb[0].Factor, 2.0F, -1);
  expect_value(ihb[0].Const, 1.0F, -1);
}

TEST_F(VornImageTest, NewImageHeaderRefusesOrientationsOutOfRange) {
  struct Case {
    const char* ori;
    int status;
  };
  const Case cases[] = {{"17", InvalidOrientation},
                        {"0", InvalidOrientation},
                        {"-3", InvalidOrientation},
                        {"16", Success}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ori);
    SetUp();
    ib[0].StreamOpenMode = IO_Dummy;
    option(ib[0].Orientation, c.ori);
    int status = -99;
    new_image_header(&cb, ib, 0, num, ihb, nullptr, nullptr, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ihb[0].I, c.status == Success ? 1 : 0);
  }
}

TEST_F(VornImageTest, NewImageHeaderOpenModes) {
  struct Case {
    VornLong mode;
    int stream;
    int status;
    int I;
  };
  const Case cases[] = {
      {IO_FileProtect | IO_Dummy, -1, FileProtected, 0},
      {IO_DontReadWrite, -1, Success, 1},
      {0, -1, Success, 0},  // no file open: nothing created
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    ib[0].StreamOpenMode = c.mode;
    ib[0].Stream = c.stream;
    int status = -99;
    NewImageHeader(&cb, ib, 0, num, ihb, nullptr, nullptr, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ihb[0].I, c.I);
    EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "NewImageHeader");
  }
}

TEST_F(VornImageTest, InitFunctionRunsAfterBalancing) {
  ib[0].StreamOpenMode = IO_Dummy;
  // Valid by itself, so the expected error can come only from the 20 that the init function
  // writes.
  option(ib[0].Orientation, "2");
  int status = -99;
  new_image_header(
      &cb, ib, 0, num, ihb, nullptr,
      [](CmdBlk*, VornLong*, ImgHeadBlk* h, int* ps) {
        // Headers are passed as an array and block 0 is changed. The function reports Success,
        // which must not hide the orientation check made afterwards.
        h[0].Orientation.V = 20;  // the check follows the init function
        *ps = Success;
      },
      &status);
  EXPECT_EQ(status, InvalidOrientation);
}

TEST_F(VornImageTest, OutputHeaderDefaults) {
  ImgHeadBlk h{};
  init_header_block(&h, 0);
  file_value(h.Offset[1], 2.0F);
  set_output_header_defaults(&h);
  expect_value(h.Dummy, 0.0F, 1);
  expect_value(h.DDummy, 0.1F, 1);
  expect_value(h.Offset[1], 2.0F, 1);
  expect_value(h.Offset[2], 0.0F, 1);

  // Starts again from an empty header; otherwise the tolerance 0.1 set by the first call would
  // still be there. The dummy -5e5 gives 5e5 * 1e-5 = 5, so the size counts and not the sign.
  init_header_block(&h, 0);
  h.Dummy = {-5e5F, -1};
  set_output_header_defaults(&h);
  expect_value(h.DDummy, 5.0F, 1);
}

TEST_F(VornImageTest, GeoHeaderCopyMakesFlagsOne) {
  // Sets flag 1 first and then overwrites it with -1, so the copy has something to change. A set
  // flag becomes 1, while the unset Center[1] must stay at 0 and not turn into a value that seems
  // known.
  file_value(ihb[1].Center[2], 8.0F);
  ihb[1].Center[2].I = -1;
  ihb[1].Orientation = {4, -1};
  ihb[1].DetRot[3] = {0.5F, -1};
  GeoHeaderCopy(ihb, 1, 2);
  expect_value(ihb[2].Center[2], 8.0F, 1);
  EXPECT_EQ(ihb[2].Orientation.V, 4);
  EXPECT_EQ(ihb[2].Orientation.I, 1);
  expect_value(ihb[2].DetRot[3], 0.5F, 1);
  expect_value(ihb[2].Center[1], 0.0F, 0);
  DoNotScaleWith(ihb, 2);
  EXPECT_EQ(ihb[2].DoNotScale, 1);
}

// ---- conditioning --------------------------------------------------------------------------

TEST_F(VornImageTest, Clip) {
  struct Case {
    const char* name;
    // A dummy of 0 means that the image has no dummies. Pixels outside the limits then take the
    // limit itself; with a dummy they become the dummy. For the lower limit 0, the pixel -2 turns
    // into -1 in the first case and into 0 in the third. In both cases its variance becomes -1,
    // the mark for unknown, since the measured value is lost. A limit with flag 0 is not applied.
    float dummy;
    int minI, maxI;
    std::vector<float> data, var;
  };
  // Limits 0 and 4; values equal to a limit stay.
  const std::vector<float> in = {-2, -1, 0, 0.5F, 4, 5};
  const Case cases[] = {
      {"dummies, min", -1, 1, 0, {-1, -1, 0, 0.5F, 4, 5}, {-1, 1, 1, 1, 1, 1}},
      {"dummies, min and max", -1, 1, 1, {-1, -1, 0, 0.5F, 4, -1}, {-1, 1, 1, 1, 1, -1}},
      {"no dummies, min", 0, 1, 0, {0, 0, 0, 0.5F, 4, 5}, {-1, -1, 1, 1, 1, 1}},
      {"no dummies, min and max", 0, 1, 1, {0, 0, 0, 0.5F, 4, 4}, {-1, -1, 1, 1, 1, -1}},
      {"no dummies, max", 0, 0, 1, {-2, -1, 0, 0.5F, 4, 4}, {1, 1, 1, 1, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> data = in;
    std::vector<float> var(in.size(), 1.0F);
    // Six pixels passed as 3 x 2; clipping looks at single pixels, so the shape does not affect
    // the result.
    clip_data_2d(data.data(), var.data(), 3, 2, c.dummy, DDSET(c.dummy), 0.0F, c.minI, 4.0F,
                 c.maxI);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(var, c.var);
  }
}

TEST_F(VornImageTest, GnawEllipses) {
  struct Case {
    VornLong g1, g2;
    std::vector<std::string> want;
  };
  // The pictures fit an ellipse with half axes g1 + 0.5 and g2 + 0.5. For 2 and 1, the pixel one
  // step off on both axes gives 1/6.25 + 1/2.25 = 0.60 and is gnawed, while two steps by one gives
  // 0.64 + 0.44 = 1.08 and stays. Negative radii act like 0, and huge ones end at the image edge.
  const Case cases[] = {
      {1, 1, {".....", ".DDD.", ".DDD.", ".DDD.", "....."}},
      {2, 0, {".....", ".....", "DDDDD", ".....", "....."}},
      {1, 0, {".....", ".....", ".DDD.", ".....", "....."}},
      {2, 1, {".....", ".DDD.", "DDDDD", ".DDD.", "....."}},
      {0, 2, {"..D..", "..D..", "..D..", "..D..", "..D.."}},
      {0, 0, {".....", ".....", "..D..", ".....", "....."}},
      {-5, -5, {".....", ".....", "..D..", ".....", "....."}},
      {1000000000, 0, {".....", ".....", "DDDDD", ".....", "....."}},
      {2000000000, 2000000000, {"DDDDD", "DDDDD", "DDDDD", "DDDDD", "DDDDD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.g1 << "," << c.g2);
    // 5 x 5 pixels with one dummy in the middle; picture row i is pixel row i2 = i.
    std::vector<float> data(25, 3.0F);
    std::vector<float> var(25, 0.5F);
    // Element 12, the centre pixel, so that the shape can spread equally to both sides.
    data[2 + 2 * 5] = D;
    int status = -99;
    gnaw_data_2d(data.data(), var.data(), 5, 5, D, 0.1F, c.g1, c.g2, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(picture(data, 5, 5), c.want);
    // Gnawed pixels, the dummy among them, lose their variance.
    const bool gnawed = c.g1 > 0 || c.g2 > 0;
    // With both radii at 0 or below the step does nothing at all, so even the dummy keeps its
    // variance of 0.5.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(var[i], gnawed && data[i] == D ? -1.0F : 0.5F) << i;
  }
}

TEST_F(VornImageTest, GnawDoesNotSpreadAndIgnoresImagesWithoutDummies) {
  std::vector<float> data = {-1, 2, 3, 4, 5, 6};
  int status = -99;
  gnaw_data_2d(data.data(), nullptr, 6, 1, D, 0.1F, 1, 0, &status);
  // Just the dummies present at the start may gnaw. Pixel 0 takes pixel 1 with it, but the new
  // dummy in pixel 1 must not go on to pixel 2, or one dummy would eat the whole line.
  EXPECT_EQ(data, (std::vector<float>{-1, -1, 3, 4, 5, 6}));
  std::vector<float> plain = {0, 2, 3};
  // With the dummy 0 there are no dummies, so the pixel holding 0 is ordinary data and its
  // neighbours stay.
  gnaw_data_2d(plain.data(), nullptr, 3, 1, 0.0F, 0.1F, 1, 1, &status);
  EXPECT_EQ(plain, (std::vector<float>{0, 2, 3}));
}

TEST_F(VornImageTest, Rebin) {
  // Pixel (i1, i2) holds i1 + 10 i2; the bin (1, 1) holds the dummy at (2, 2).
  struct Case {
    const char* name;
    int ave;
    bool dummy_bin;
    std::vector<float> data, var;
  };
  // Bins of 2 x 2 cut the fifth row and column off. Bin (0, 0) sums 0 + 1 + 10 + 11 = 22, average
  // 5.5, and its variance is 4, or 4/16 = 0.25 for the average. Bin (1, 1) leaves out its dummy:
  // 23 + 32 + 33 = 88 over 3 pixels, with variance 0 + 0.5 + 1 = 1.5, divided by 9 for the
  // average. A bin holding nothing but dummies gives a dummy with variance -1.
  const Case cases[] = {
      {"average", 1, false, {5.5F, 7.5F, 25.5F, 88.0F / 3.0F}, {0.25F, 0.25F, 0.25F, 1.5F / 9.0F}},
      {"sum", 0, false, {22, 30, 102, 88}, {4, 4, 4, 1.5F}},
      {"bin of dummies", 1, true, {5.5F, 7.5F, 25.5F, -1}, {0.25F, 0.25F, 0.25F, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> data(25);
    std::vector<float> var(25, 1.0F);
    for (int i2 = 0; i2 < 5; ++i2) {
      for (int i1 = 0; i1 < 5; ++i1) data[i1 + 5 * i2] = static_cast<float>(i1 + 10 * i2);
    }
    data[2 + 5 * 2] = D;
    var[3 + 5 * 2] = -1.0F;  // an unknown variance counts as 0
    var[2 + 5 * 3] = 0.5F;
    if (c.dummy_bin) {
      for (int i : {3 + 5 * 2, 2 + 5 * 3, 3 + 5 * 3}) data[i] = D;
    }
    // The dimensions are passed by address and come back reduced, so they have to be set anew for
    // every case.
    VornLong d1 = 5;
    VornLong d2 = 5;
    // Source and target are the same arrays, so binning must work in place. Only the first d1 * d2
    // elements are meaningful afterwards, which is why four of them are compared.
    rebin_data_2d(data.data(), data.data(), var.data(), var.data(), &d1, &d2, D, 0.1F, 2, 2, c.ave);
    EXPECT_EQ(d1, 2);
    EXPECT_EQ(d2, 2);
    EXPECT_EQ(std::vector<float>(data.begin(), data.begin() + 4), c.data);
    EXPECT_EQ(std::vector<float>(var.begin(), var.begin() + 4), c.var);
  }
}

TEST_F(VornImageTest, ConditionBinsDataAndGeometry) {
  std::vector<float> data(25, 2.0F);
  std::vector<float> var(25, 1.0F);
  for (bool simulate : {false, true}) {
    SCOPED_TRACE(simulate);
    // Fresh copies, because conditioning overwrites the arrays in the run that does not simulate,
    // and the originals serve to show that the other run changed nothing.
    std::vector<float> d = data;
    std::vector<float> v = var;
    ImgHeadBlk h = image(d, &v, 5, 5);
    file_value(h.Offset[1], 4.0F);
    file_value(h.Offset[2], -6.0F);
    file_value(h.Center[1], 6.0F);
    file_value(h.Center[2], 3.0F);
    file_value(h.PixSiz[1], 1e-4F);
    file_value(h.PixSiz[2], 2e-4F);
    int status = -99;
    // A factor has no effect while simulating: there are no data.
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], {2, -1}, {2, -1}, h.Val, h.ErrVal,
                 {3.0F, -1}, h.Const, 1, 0, simulate ? 1 : 0, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(h.Dim[1], 2);
    EXPECT_EQ(h.Dim[2], 2);
    // Offset and center count pixels and are divided by the bin size, 4 / 2 = 2, whereas bin size
    // and pixel size grow with it, 1e-4 to 2e-4. Together they keep the same physical positions.
    // The header changes in the simulated run too.
    expect_value(h.Offset[1], 2.0F, 1);
    expect_value(h.Offset[2], -3.0F, 1);
    expect_value(h.Center[1], 3.0F, 1);
    expect_value(h.Center[2], 1.5F, 1);
    expect_value(h.BinSiz[1], 2.0F, 1);
    expect_value(h.BinSiz[2], 2.0F, 1);
    expect_value(h.PixSiz[1], 2e-4F, 1);
    expect_value(h.PixSiz[2], 4e-4F, 1);
    if (simulate) {
      EXPECT_EQ(d, data);
      EXPECT_EQ(v, var);
    } else {
      // The average of equal pixels stays 2 and is then multiplied by 3. The variance is 4/16 =
      // 0.25 after averaging and grows by the square of the factor, 0.25 * 9 = 2.25.
      EXPECT_EQ(std::vector<float>(d.begin(), d.begin() + 4), std::vector<float>(4, 6.0F));
      EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 4), std::vector<float>(4, 2.25F));
    }
  }
}

TEST_F(VornImageTest, ValueProgramPropagatesVariance) {
  struct Case {
    // The new variance is the squared change of the result when the input moves by one standard
    // deviation. For 2*x+1 at 1 with variance 0.25, the results at 1 and 1.5 are 3 and 4, so it is
    // 1. For sqrt the step is sqrt(1.5) - 1, which is not the value a derivative would give.
    const char* expr;
    float dummy;
    std::vector<float> data, var;
  };
  // Input: 1 (variance 0.25), 4 (0), -1 (1: the dummy when there are dummies), 9 (-1).
  const Case cases[] = {
      {"2*_i1val+1", D, {3, 9, -1, 19}, {1, 0, -1, -1}},
      {"2*_i1val+1", 0, {3, 9, -1, 19}, {1, 0, 4, 0}},
      {"5", D, {5, 5, -1, 5}, {0, 0, -1, 0}},
      {"sqrt(_i1val)",
       0,
       {1, 2, -1, 3},
       {static_cast<float>(std::pow(1 - std::sqrt(1.5), 2)), 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expr << " dummy " << c.dummy);
    int err = -1;
    NumProg* prog = num_str2prog("i1val", c.expr, nullptr, &err, 1, "i1val");
    ASSERT_EQ(err, NumSuccess);
    std::vector<float> data = {1, 4, -1, 9};
    std::vector<float> var = {0.25F, 0, 1, -1};
    int status = -99;
    // Where sqrt cannot be evaluated, at -1, the pixel keeps both its value and its variance of 1.
    // The negative variance of the last pixel yields 0 when there are no dummies; with dummies it
    // stays -1 for 2*x+1 but becomes 0 for the constant expression.
    prog_data_2d(data.data(), var.data(), 2, 2, c.dummy, DDSET(c.dummy), prog, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(var, c.var);
    // This loop does not call SetUp again, so the program has to be released here before the next
    // case compiles another one under the same name.
    num_rmprog(prog, &err);
  }
}

TEST_F(VornImageTest, VarianceProgram) {
  int err = -1;
  NumProg* prog = num_str2prog("i1err", "_i1err*4+_i1val", nullptr, &err, 2, "i1val", "i1err");
  ASSERT_EQ(err, NumSuccess);
  std::vector<float> data = {1, 4, -1, 9};
  std::vector<float> var = {0.25F, 0, 1, -1};
  int status = -99;
  prog_vardat_2d(data.data(), var.data(), 2, 2, D, 0.1F, prog, &status);
  EXPECT_EQ(data, (std::vector<float>{1, 4, -1, 9}));
  // The pixel 1 gives 0.25*4 + 1 = 2. The last pixel has the unknown variance -1, which enters the
  // expression as 0: 0*4 + 9 = 9 and not 5. The dummy gets -1. The data themselves are only read.
  EXPECT_EQ(var, (std::vector<float>{2, 4, -1, 9}));
  num_rmprog(prog, &err);
}

TEST_F(VornImageTest, ConditionAppliesFactorAndConstantToDataAndVariance) {
  struct Case {
    // Data become factor * x + constant, 2*3 + 1 = 7, while variances take just the squared
    // factor, 0.5*4 = 2, because adding a constant does not change a spread. Dummies and unknown
    // variances keep their -1.
    IO_float factor, constant;
    std::vector<float> data, var;
  };
  // -0.0 turns into +0.0 once the transformation runs: a factor of 1 with constant 0 must not.
  const Case cases[] = {
      {{2, -1}, {1, -1}, {7, -1, 1}, {2, -1, 0}},
      {{2, -1}, {0, 0}, {6, -1, 0}, {2, -1, 0}},
      {{1, -1}, {0, -1}, {3, -1, -0.0F}, {0.5F, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor.V);
    std::vector<float> data = {3, -1, -0.0F};
    std::vector<float> var = {0.5F, -1, 0};
    ImgHeadBlk h = image(data, &var, 3, 1);
    int status = -99;
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, c.factor, c.constant, 1, 0, 0, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(data, c.data);
    // The vector comparison takes -0.0 and 0.0 as equal, so the sign bit has to be compared
    // separately to show whether the transformation ran.
    EXPECT_EQ(std::signbit(data[2]), std::signbit(c.data[2]));
    EXPECT_EQ(var, c.var);
  }
}

// Factor and constant of a large image run on the worker threads with the bits of one thread.
TEST_F(VornImageTest, FactorAndConstantGiveTheSameBitsOnEveryThreadCount) {
  constexpr VornLong kSide = 300;
  std::vector<float> base(kSide * kSide);
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = i % 17 == 0 ? -1.0F : static_cast<float>(i % 977) * 0.37F - 11.0F;
  }
  std::vector<float> expected;
  // The count 1 must stay first: its result becomes the reference for the others, and with another
  // order the comparison would meet an empty vector.
  for (const int threads : {1, 2, 3, 7}) {
    SCOPED_TRACE(threads);
    workers_set_count(threads);
    std::vector<float> data = base;
    transform_float_2d(data.data(), kSide, kSide, -1.0F, 0.1F, 1.3F, 0.7F);
    if (threads == 1) {
      expected = data;
      EXPECT_EQ(data[0], -1.0F);  // a dummy stays as it is
      EXPECT_EQ(data[1], 1.3F * base[1] + 0.7F);
    }
    // Compares bytes and not values, since == would accept -0.0 for 0.0.
    EXPECT_TRUE(std::memcmp(data.data(), expected.data(), data.size() * sizeof(float)) == 0);
  }
  // The fixture does not call workers_set_count itself, so the test puts its own setting back for
  // those that follow.
  workers_set_count(0);
}

TEST_F(VornImageTest, ConditionReorientsDataVarianceAndHeaderTogether) {
  struct Case {
    VornLong r;
    int simulate;
    std::vector<float> data;
    VornLong d1, d2, ori;
    float off1, off2, cen1, cen2;
    VornLong axis1;
  };
  // 3 x 2 pixels 1 ... 6; offsets 0.5 and 2, centers 1 and 5; axis 2 is an angle axis.
  const Case cases[] = {
      {2, 0, {3, 2, 1, 6, 5, 4}, 3, 2, 2, 0.5F, 2.0F, 3.0F, 5.0F, IO_AxisTypeDistance},
      {5, 0, {1, 4, 2, 5, 3, 6}, 2, 3, 5, 2.0F, 0.5F, 5.0F, 1.0F, IO_AxisTypeAngle},
      {2, 1, {1, 2, 3, 4, 5, 6}, 3, 2, 2, 0.5F, 2.0F, 3.0F, 5.0F, IO_AxisTypeDistance},
      {1, 0, {1, 2, 3, 4, 5, 6}, 3, 2, 1, 0.5F, 2.0F, 1.0F, 5.0F, IO_AxisTypeDistance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << " simulate " << c.simulate);
    std::vector<float> data = {1, 2, 3, 4, 5, 6};
    std::vector<float> var = {10, 20, 30, 40, 50, 60};
    ImgHeadBlk h = image(data, &var, 3, 2);
    file_value(h.Offset[1], 0.5F);
    file_value(h.Offset[2], 2.0F);
    file_value(h.Center[1], 1.0F);
    file_value(h.Center[2], 5.0F);
    h.AxisType[2] = {IO_AxisTypeAngle, 1};
    int status = -99;
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, 1, c.r, c.simulate, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(data, c.data);
    // The variances start as ten times the data, so this relation holds afterwards only if both
    // arrays were moved in the same way.
    std::vector<float> want_var;
    for (float x : c.data) want_var.push_back(10 * x);
    EXPECT_EQ(var, want_var);
    EXPECT_EQ(h.Dim[1], c.d1);
    EXPECT_EQ(h.Dim[2], c.d2);
    EXPECT_EQ(h.Orientation.V, c.ori);
    EXPECT_EQ(h.Offset[1].V, c.off1);
    EXPECT_EQ(h.Offset[2].V, c.off2);
    // Orientation 2 mirrors axis 1, so the center moves to dimension + 2 * offset - center = 3 + 1
    // - 1 = 3. Orientation 5 exchanges the axes instead: dimensions, offsets, centers and axis
    // types change places, and the angle axis becomes axis 1. A simulated run changes these header
    // values but leaves the pixels where they are.
    EXPECT_EQ(h.Center[1].V, c.cen1);
    EXPECT_EQ(h.Center[2].V, c.cen2);
    EXPECT_EQ(h.AxisType[1].V, c.axis1);
  }
}

TEST_F(VornImageTest, ConditionFailsOnAnInvalidOrientation) {
  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  ImgHeadBlk h = image(data, nullptr, 3, 2);
  // The same header serves both runs, which works because a refused orientation must leave header
  // and pixels as they were. Simulation does not skip the check.
  for (int simulate : {0, 1}) {
    int status = -99;
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, 1, 17, simulate, 0, &status);
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(h.Orientation.V, 1);
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  }
}

TEST_F(VornImageTest, ConditionRunsProgramsOnTheImage) {
  std::vector<float> data = {1, 4, -1, 9};
  std::vector<float> var = {0.25F, 0, 1, -1};
  ImgHeadBlk h = image(data, &var, 2, 2);
  int err = -1;
  IO_prog val = {num_str2prog("i1val", "2*_i1val+1", nullptr, &err, 1, "i1val"), -1};
  IO_prog errval = {num_str2prog("i1err", "_i1err+_i1val", nullptr, &err, 2, "i1val", "i1err"), -1};
  int status = -99;
  // Capturing has to start before the call and end before the first check, since the printed lines
  // are what proves the order of the steps.
  CaptureStdout();
  condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], val, errval,
               h.Factor, {1, -1}, 1, 0, 0, 2, &status);
  EXPECT_EQ(GetCapturedStdout(),
            " --- prog_data_2d\n --- prog_vardat_2d\n --- transform_float_2d\n"
            " --- transform_float_2d variance array\n");
  ASSERT_EQ(status, Success);
  // Value program first (variance 1 for the first pixel), then the variance program reads the
  // new values, then the constant.
  EXPECT_EQ(data, (std::vector<float>{4, 10, -1, 20}));
  // The first pixel goes 1 to 3 by the value program with variance 1, then the variance program
  // gives 1 + 3 = 4, then the constant makes the data 4. If the constant came earlier, the
  // variance would be 5. The last variance is unknown and counts as 0, giving 19.
  EXPECT_EQ(var, (std::vector<float>{4, 9, -1, 19}));
}

TEST_F(VornImageTest, ConditionOfAbsurdDimensionsTouchesNothing) {
  std::vector<float> data = {1, 2};
  for (VornLong d : {-5, 0}) {
    ImgHeadBlk h = image(data, nullptr, d, 3);
    int status = -99;
    // Clipping, gnawing, binning and scaling are all requested, so each of them has to cope with a
    // dimension of 0 or below without reading or writing a pixel.
    condition_2d(&h, {0, -1}, {0, -1}, {3, -1}, {3, -1}, {2, -1}, {2, -1}, h.Val, h.ErrVal, {2, -1},
                 {1, -1}, 1, 0, 0, 0, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(data, (std::vector<float>{1, 2}));
  }
  // Header only: huge dimensions are binned without any array.
  ImgHeadBlk h = image(data, nullptr, 100000, 100000);
  // There are no pixels behind this header, so the simulated run must not follow the pointer. The
  // dimensions are divided as integers: 100000 / 4 = 25000, and a bin wider than the image leaves
  // 0.
  h.Data = nullptr;
  int status = -99;
  condition_2d(&h, {0, -1}, {0, -1}, {3, -1}, {3, -1}, {4, -1}, {1000000, -1}, h.Val, h.ErrVal,
               {2, -1}, {1, -1}, 1, 0, 1, 0, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(h.Dim[1], 25000);
  EXPECT_EQ(h.Dim[2], 0);
}

// ---- common orientation --------------------------------------------------------------------

class VornImageOrientationTest : public VornImageTest {
 protected:
  // Block 1: 3 x 2 pixels 1 ... 6 stored with orientation `ori`, with a geometry.
  void make_image(VornLong ori) {
    // Writes into block 1 of the fixture and points it at the fixture's own vectors, so
    // reorienting changes those in place. Block 1 is initialised first to drop what an earlier
    // case left in it.
    ImgHeadBlk& h = ihb[1];
    init_header_block(ihb, 1);
    h.I = 1;
    h.Dim[0] = 2;
    h.Dim[1] = 3;
    h.Dim[2] = 2;
    h.Data = data.data();
    h.VarDat = var.data();
    h.Orientation = {ori, 1};
    file_value(h.Offset[1], 10.0F);
    file_value(h.Offset[2], 20.0F);
    file_value(h.Center[1], 11.25F);
    file_value(h.Center[2], 22.5F);
    file_value(h.PixSiz[1], 1e-4F);
    file_value(h.PixSiz[2], 2e-4F);
    file_value(h.SampleDistance, 0.5F);
    file_value(h.WaveLength, 1e-10F);
    // The one value here with flag -1, which lets the tests see whether the flag passes through
    // the conversions or is set to 1.
    h.DetRot[1] = {0.01F, -1};
  }

  // The same geometry as a parameter set, written out field by field.
  SXParams params_of_image(VornLong ori) {
    SXParams p{};
    sx_new(&p);
    // Entries with flag 0 are those make_image leaves unset; they still carry a default such as
    // projection 1 or bin size 1, and the comparison checks that value as well.
    p.pro = {1, 0};
    p.ori = {ori, 1};
    p.axis1 = {1, 0};
    p.axis2 = {1, 0};
    p.dim1 = {3, 1};
    p.dim2 = {2, 1};
    p.off1 = {10.0, 1};
    p.off2 = {20.0, 1};
    p.cen1 = {11.25, 1};
    p.cen2 = {22.5, 1};
    p.bis1 = {1.0, 0};
    p.bis2 = {1.0, 0};
    // The header stores floats, so the expected double is the widened float. The double literal
    // 1e-4 would differ in its last digits and fail the exact comparison.
    p.pix1 = {static_cast<double>(1e-4F), 1};
    p.pix2 = {static_cast<double>(2e-4F), 1};
    p.dis = {0.5, 1};
    p.rot1 = {static_cast<double>(0.01F), -1};
    p.rot2 = {0.0, 0};
    p.rot3 = {0.0, 0};
    p.wvl = {static_cast<double>(1e-10F), 1};
    return p;
  }

  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  std::vector<float> var = {10, 20, 30, 40, 50, 60};
};

TEST_F(VornImageOrientationTest, HeaderToParametersAndBack) {
  make_image(2);
  SXParams p{};
  int status = -99;
  vorn_header2params(&ihb[1], &p, &status);
  ASSERT_EQ(status, Success);
  const SXParams want = params_of_image(2);
// Compares value and flag of one field and adds its name to a failure, as the line alone would not
// tell which of the two parts differs.
#define EXPECT_SAME(f)              \
  EXPECT_EQ(p.f.V, want.f.V) << #f; \
  EXPECT_EQ(p.f.I, want.f.I) << #f
  EXPECT_SAME(pro);
  EXPECT_SAME(ori);
  EXPECT_SAME(axis1);
  EXPECT_SAME(axis2);
  EXPECT_SAME(dim1);
  EXPECT_SAME(dim2);
  EXPECT_SAME(off1);
  EXPECT_SAME(off2);
  EXPECT_SAME(bis1);
  EXPECT_SAME(bis2);
  EXPECT_SAME(ras1);
  EXPECT_SAME(ras2);
  EXPECT_SAME(pix1);
  EXPECT_SAME(pix2);
  EXPECT_SAME(cen1);
  EXPECT_SAME(cen2);
  EXPECT_SAME(dis);
  EXPECT_SAME(rot1);
  EXPECT_SAME(rot2);
  EXPECT_SAME(rot3);
  EXPECT_SAME(wvl);
  EXPECT_SAME(bcen1);
  EXPECT_SAME(bcen2);
  EXPECT_SAME(bdis);
  EXPECT_SAME(tilt1);
  EXPECT_SAME(tilt2);
  EXPECT_SAME(tilt3);
#undef EXPECT_SAME

  ImgHeadBlk back{};
  init_header_block(&back, 0);
  vorn_params2header(&back, &p, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(back.Dim[1], 3);
  expect_value(back.Center[2], 22.5F, 1);
  // The way back narrows the double to the same float, and the flag -1 comes through unchanged.
  expect_value(back.DetRot[1], 0.01F, -1);
  EXPECT_EQ(back.Orientation.V, 2);

  // A missing header or parameter set has to end in a status and not in an access through the null
  // pointer.
  vorn_header2params(nullptr, &p, &status);
  EXPECT_EQ(status, Failed);
  vorn_params2header(&back, nullptr, &status);
  EXPECT_EQ(status, Failed);
}

TEST_F(VornImageOrientationTest, ImagesAreBroughtToTheTargetAsTheGeometryModuleSays) {
  struct Case {
    VornLong from, to;
    std::vector<float> data;
  };
  const Case cases[] = {
      {2, 1, {3, 2, 1, 6, 5, 4}},
      {5, 1, {1, 4, 2, 5, 3, 6}},  // stored transposed: dimensions exchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    // The transformation works in place on these fixture vectors, so the case before has left them
    // rearranged.
    data = {1, 2, 3, 4, 5, 6};
    var = {10, 20, 30, 40, 50, 60};
    make_image(c.from);
    const SXParams in = params_of_image(c.from);
    SXParams want{};
    int errval = -1;
    // The expected geometry is worked out in double precision from the hand-written parameters,
    // without the header conversions under test. The results are narrowed to float before they are
    // compared with the header.
    ASSERT_NE(sx_tf_params(&want, &in, c.to, 1, &errval), nullptr);
    int status = -99;
    vorn_tf_all_images(&cb, ib, ihb, c.to, &status);
    ASSERT_EQ(status, Success);
    const ImgHeadBlk& h = ihb[1];
    EXPECT_EQ(data, c.data);
    std::vector<float> want_var;
    for (float x : c.data) want_var.push_back(10 * x);
    EXPECT_EQ(var, want_var);
    EXPECT_EQ(h.Orientation.V, c.to == 0 ? c.from : c.to);
    EXPECT_EQ(h.Dim[1], want.dim1.V);
    EXPECT_EQ(h.Dim[2], want.dim2.V);
    expect_value(h.Offset[1], static_cast<float>(want.off1.V), want.off1.I);
    expect_value(h.Offset[2], static_cast<float>(want.off2.V), want.off2.I);
    expect_value(h.Center[1], static_cast<float>(want.cen1.V), want.cen1.I);
    expect_value(h.Center[2], static_cast<float>(want.cen2.V), want.cen2.I);
    expect_value(h.PixSiz[1], static_cast<float>(want.pix1.V), want.pix1.I);
    expect_value(h.PixSiz[2], static_cast<float>(want.pix2.V), want.pix2.I);
    expect_value(h.SampleDistance, static_cast<float>(want.dis.V), want.dis.I);
    for (int i = 1; i <= 3; ++i) {
      const SXD& rot = i == 1 ? want.rot1 : i == 2 ? want.rot2 : want.rot3;
      expect_value(h.DetRot[i], static_cast<float>(rot.V), rot.I);
    }
  }
}

// Nothing to reorient: no common orientation (0), or the image has the target already. Every
// header value and flag passes through exactly, also the detector rotations, which the geometry
// module would rebuild from their matrix (270 deg as -90 deg with the other two turned).
TEST_F(VornImageOrientationTest, NothingToReorientKeepsEverything) {
  struct Case {
    VornLong from, to;
  };
  for (const Case& c : {Case{2, 0}, Case{3, 3}, Case{1, 0}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    data = {1, 2, 3, 4, 5, 6};
    var = {10, 20, 30, 40, 50, 60};
    make_image(c.from);
    ImgHeadBlk& h = ihb[1];
    h.DetRot[1] = {0.1F, 1};
    h.DetRot[2] = {0.17453292F, 1};
    h.DetRot[3] = {0.0F, 0};
    if (c.from == 1) {
      h.DetRot[1] = {4.712389F, 1};   // 270 deg
      h.DetRot[2] = {1.7453293F, 1};  // 100 deg
      h.DetRot[3] = {0.0F, 1};
    }
    // The copy shares the pixel pointers with the original, so it cannot show a change in the
    // pixels. Those are compared with literal values instead.
    const ImgHeadBlk before = h;
    int status = -99;
    vorn_tf_all_images(&cb, ib, ihb, c.to, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(var, (std::vector<float>{10, 20, 30, 40, 50, 60}));
    // A generic lambda, because the fields have different types and share only a value V and a
    // flag I.
    const auto same = [](const auto& a, const auto& b, const char* name) {
      EXPECT_EQ(a.V, b.V) << name;
      EXPECT_EQ(a.I, b.I) << name;
    };
    same(h.Orientation, before.Orientation, "Orientation");
    same(h.Projection, before.Projection, "Projection");
    EXPECT_EQ(h.Dim[1], before.Dim[1]);
    EXPECT_EQ(h.Dim[2], before.Dim[2]);
    for (int i = 1; i <= 2; ++i) {
      same(h.Offset[i], before.Offset[i], "Offset");
      same(h.Center[i], before.Center[i], "Center");
      same(h.BinSiz[i], before.BinSiz[i], "BinSiz");
      same(h.PixSiz[i], before.PixSiz[i], "PixSiz");
      same(h.AxisType[i], before.AxisType[i], "AxisType");
    }
    same(h.SampleDistance, before.SampleDistance, "SampleDistance");
    same(h.WaveLength, before.WaveLength, "WaveLength");
    for (int i = 1; i <= 3; ++i) same(h.DetRot[i], before.DetRot[i], "DetRot");
  }
}

TEST_F(VornImageOrientationTest, BlocksWithoutImageAreSkipped) {
  make_image(2);
  ihb[1].I = 0;
  ihb[2] = ihb[1];
  ihb[2].I = 1;
  ihb[2].Data = nullptr;  // header only: the parameters still change
  ihb[2].VarDat = nullptr;
  cb.TestBit = 1;
  int status = -99;
  CaptureStdout();
  // The trace must show the conversion steps once, for block 2. A second set of lines would mean
  // that a block without an image was processed.
  vorn_tf_all_images(&cb, ib, ihb, 1, &status);
  EXPECT_EQ(GetCapturedStdout(),
            "vorn_tf_all_images BEGIN\n  vorn_header2params\n  sx_tf_img\n"
            "  vorn_params2header\nvorn_tf_all_images END\n");
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[1].Orientation.V, 2);
  EXPECT_EQ(ihb[2].Orientation.V, 1);
  EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(VornImageOrientationTest, GeometryErrorStopsWithItsText) {
  make_image(2);
  // The value is wrong for the geometry module and not for the header itself, so the test follows
  // an error raised there up to the caller's status and message. The pixels must not have been
  // moved by then.
  ihb[1].Projection.V = 7;
  int status = -99;
  vorn_tf_all_images(&cb, ib, ihb, 1, &status);
  EXPECT_EQ(status, Failed);
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), "invalid projection");
  EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
