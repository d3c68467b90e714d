/*
 * Tests how bracketed keys in a text are replaced by values from a command block, image blocks and
 * the headers of data files, and how the replaced text is then evaluated as a number. Before each
 * test the fixture writes two small files, opens them and fills three image blocks. Most tests are
 * tables of cases that run through one checked call, which also guards the end of the output
 * buffer. The rest call the functions directly, where failure, missing arguments, evaluation or
 * printed traces matter. Expected values follow from the fixture's numbers, so a change there has
 * to be carried through the tables.
 */
#include "vornpack/command/VornReplacekey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornExpression.h"

namespace {

using vorn_test::QmrBlockDesc;
using vorn_test::QmrSymbols;

// File name of block 1: longer than a key, so that a key made from it is cut.
const std::string kLongName = "scan_" + std::string(70, 'x') + ".qmr";
// Written as a header key in image 1 of the first file, so a lookup with the cut file name finds
// something. It must stay shorter than kLongName, which has 79 characters, or nothing would be
// cut.
const std::string kCutName = kLongName.substr(0, VORNRPK_KEYLEN);

// The two symbols every block gets come first, and the caller's symbols follow in the order given.
QmrBlockDesc image_block(int number, const QmrSymbols& symbols) {
  QmrSymbols all = {{"QMR_DataBlockID", std::to_string(number) + ".Image.Psd"},
                    {"QMR_BinarySize", "0"}};
  all.insert(all.end(), symbols.begin(), symbols.end());
  return {all, "", 4096, "", 0};
}

// One replacement: input, default block, default field, expected text.
struct Case {
  std::string input;
  int blkno;
  VornLong npar;
  std::string expected;
};

// Block 0 has an output name and no open stream, block 1 reads the first file and block 2 the
// second. The file numbers 7, 2 and 11 and the loop numbers 3, 5 and 6 all differ, so a result
// shows which block it came from.
class ReplacekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open streams and the last error are kept outside the fixture, so both are cleared here and
    // would otherwise carry over from an earlier test.
    qmrpack::detail::qmrio_reset_state();
    vornpack::detail::vorn_error_reset_state();

    const std::string in1 = dir.file("in1.qmr");
    const std::string in2 = dir.file("in2.qmr");
    // This file holds two images with different titles, so that a test can tell which image number
    // was used for the header lookup.
    vorn_test::write_file(in1,
                          vorn_test::qmr_file_bytes(
                              {image_block(1, {{"Title", "alpha beta  gamma"},
                                               {"Center_1", "1024.5 pixel"},
                                               {"Link", "Title Center_1"},
                                               {"K7", "7"},
                                               {kCutName, "nested hit"}}),
                               image_block(2, {{"Title", "second image"}, {"Center_1", "7"}})}));
    vorn_test::write_file(in2, vorn_test::qmr_file_bytes(
                                   {image_block(1, {{"Title", "other file"}, {"Center_1", "3"}})}));

    // Has to equal the number of elements in ib, because block numbers are limited by this count
    // and then used to index the array.
    cb.ImgBlkLen = 3;
    cb.Cycles = 9;
    ib.assign(3, ImgBlk{});
    for (int i = 0; i < 3; ++i) {
      ib[i].blkno = i;
      // Block 0 keeps -1, so its header values can only come from another block.
      ib[i].Stream = -1;
      ib[i].Memory.V = 1;
    }
    set(0, 7, 3, "/data/run/out_007.qmr");
    ib[0].Memory.V = 4;
    set(1, 2, 5, kLongName);
    set(2, 11, 6, "/data/in/second.qmr");
    ib[1].Stream = open(in1);
    ib[2].Stream = open(in2);
  }

  // Runs before the members are destroyed, so the file library is reset while dir still exists.
  void TearDown() override {
    qmrpack::detail::qmrio_reset_state();
    vornpack::detail::vorn_error_reset_state();
  }

  // At most size - 1 characters are copied. The last byte is not written here, so the end of a
  // name that fills the field rests on the zero from ImgBlk{}.
  void set(int blk, VornLong file_number, VornLong loop_number, const std::string& name) {
    ib[blk].FileNumber = file_number;
    ib[blk].LoopNumber = loop_number;
    std::strncpy(ib[blk].FileName, name.c_str(), sizeof ib[blk].FileName - 1);
  }

  static int open(const std::string& path) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0) << path;
    EXPECT_EQ(status, status_success);
    return stream;
  }

  // Runs one replacement that has to succeed and returns the text. The defaults are block 0, field
  // 1 and no image numbers, and buflen counts the terminating zero.
  std::string replace(const std::string& s, int blkno = 0, VornLong npar = 1,
                      const VornLong* num = nullptr, std::size_t buflen = VORNRPK_BUFLEN) {
    // The extra element past buflen is a guard: the callee is told only buflen, so a changed '#'
    // reveals a write beyond the end.
    std::vector<char> buffer(buflen + 1, '#');
    // A start value other than Success shows that the call really sets the status.
    int status = -7;
    const char* r =
        replacekey(buffer.data(), buflen, s.c_str(), npar, &cb, ib.data(), num, blkno, &status);
    EXPECT_EQ(status, Success) << s;
    EXPECT_EQ(r, buffer.data()) << s;
    EXPECT_EQ(buffer[buflen], '#') << "written beyond the buffer: " << s;
    return r != nullptr ? std::string(r) : std::string("<null>");
  }

  // The trace names the input of a failing row, since all rows share one expectation.
  void check(const std::vector<Case>& cases, const VornLong* num = nullptr) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      EXPECT_EQ(replace(c.input, c.blkno, c.npar, num), c.expected);
    }
  }

  vorn_test::TempDir dir;
  CmdBlk cb{};
  std::vector<ImgBlk> ib;
};

// A key word needs to match only at the start of the key: FNUMBER acts as FNUM and FNAMEsake as
// FNAME. Case matters, and items after the block number have no effect on the result. A file name
// without a directory gives "./" as its path.
TEST_F(ReplacekeyTest, KeyWordsGiveNumbersAndNamesOfTheKeysBlock) {
  // Indexed by block, so [INUM] gives 5 for block 0 and [INUM,1] gives 2.
  const VornLong num[] = {5, 2, 1};
  const std::vector<Case> with_num = {
      {"[FNUM]", 0, 1, "7"},
      {"[FNUM,1]", 0, 1, "2"},
      {"[FNUM,0]", 2, 1, "7"},
      {"[LNUM]", 0, 1, "3"},
      {"[LNUM,2]", 0, 1, "6"},
      {"[INUM]", 0, 1, "5"},
      {"[INUM,1]", 0, 1, "2"},
      {"[MNUM]", 0, 1, "4"},
      {"[MNUM,1]", 0, 1, "1"},
      {"[CYCLES]", 2, 1, "9"},
      {"[FNAME]", 0, 1, "/data/run/out_007.qmr"},
      {"[FNAME,1]", 0, 1, kLongName},
      {"[FPATH]", 0, 1, "/data/run/"},
      {"[FPATH,1]", 0, 1, "./"},
      {"[FNUMBER]", 0, 1, "7"},
      {"[FNAMEsake,2]", 0, 1, "/data/in/second.qmr"},
      {"[FNAME,2,3]", 0, 1, "/data/in/second.qmr"},
      {"run[FNUM,1]_[INUM,2].qmr", 1, 1, "run2_1.qmr"},
      {"[fnum]", 0, 1, "[fnum]"},
  };
  check(with_num, num);
  EXPECT_EQ(replace("[INUM,2]"), "1");  // without image numbers
}

// Fields count from 1 and each single blank ends one, so "alpha beta  gamma" has the fields alpha,
// beta, an empty one and gamma. Zero or a negative field gives the whole value, and a field past
// the last gives an empty text, which still counts as a replacement.
TEST_F(ReplacekeyTest, HeaderKeysWithBlockAndField) {
  const std::vector<Case> cases = {
      {"[Title,1,2]", 0, 1, "beta"},
      {"[Title,1,3]", 0, 1, ""},  // two blanks enclose an empty field
      {"[Title,1,4]", 0, 1, "gamma"},
      {"[Title,1,5]", 0, 1, ""},
      {"[Title,1,0]", 0, 1, "alpha beta  gamma"},
      {"[Title,1,-3]", 0, 1, "alpha beta  gamma"},
      {"[Title,1,2147483647]", 0, 1, ""},
      {"[Center_1]", 0, 1, "1024.5"},  // block 0 reads from input block 1
      {"[Center_1,1,0]", 0, 1, "1024.5 pixel"},
      {"[Center_1,1]", 0, 1, "1024.5"},
      {"[Center_1]", 0, 0, "1024.5 pixel"},
      {"[Center_1]", 0, 2, "pixel"},
      {"[Title]", 2, 1, "other"},
      {"[Title,1,2,junk,[FNUM],]", 0, 1, "beta"},
      {"x=[Center_1]+[Center_1,2]", 0, 1, "x=1024.5+3"},
      {"[QMR_BinarySize]", 1, 1, "0"},
  };
  check(cases);

  // The image number is taken by block: entry 1 selects image 2 of the first file, and entry 2
  // selects image 1 of the second.
  const VornLong num[] = {1, 2, 1};
  EXPECT_EQ(replace("[Title,1,0]", 0, 1, num), "second image");
  EXPECT_EQ(replace("[Title,2,0]", 0, 1, num), "other file");
}

TEST_F(ReplacekeyTest, KeysThatCannotBeReplacedStayAsTheyWere) {
  const std::vector<Case> cases = {
      {"a[NoSuchKey]b", 0, 1, "a[NoSuchKey]b"},
      {"[NoSuchKey,1+1,2]", 0, 1, "[NoSuchKey,1+1,2]"},
      {"[]", 1, 1, "[]"},
      {"[,2]", 1, 1, "[,2]"},
      // The nested key is replaced, but the key it forms is missing: the input text stays.
      {"[[FNUM]]", 0, 1, "[[FNUM]]"},
      {"[Title[FNUM]]", 0, 1, "[Title[FNUM]]"},
  };
  check(cases);

  // Blocks that are not read from a file have no header values; key words still work.
  for (const VornLong mode : {IO_Dummy, IO_DontReadWrite}) {
    // The stream of block 1 is still open here, so it is the mode alone that stops the header
    // lookup. Block 0 is affected too, because it reads through block 1.
    ib[1].StreamOpenMode = mode;
    EXPECT_EQ(replace("[Title,1]/[FNUM,1]"), "[Title,1]/2");
    EXPECT_EQ(replace("[Center_1]"), "[Center_1]");
  }
  // A directory that cannot be resolved gives no path.
  set(2, 11, 6, "${VORN_RPK_TEST_UNDEFINED}/x.qmr");
  EXPECT_EQ(replace("[FPATH,2]"), "[FPATH,2]");
  // A file that is not open gives no header value either.
  ib[1].StreamOpenMode = 0;
  ib[1].Stream = -1;
  EXPECT_EQ(replace("[Title,1]"), "[Title,1]");
}

// The inner result can form the key name, the block or the field. In [FNUM,[LNUM]-2] the loop
// number 3 gives 3-2 = 1, and block 1 has file number 2. An inner key that stays as text makes its
// item fail to evaluate, so the default applies.
TEST_F(ReplacekeyTest, NestedKeysAreReplacedFirst) {
  const std::vector<Case> cases = {
      // FNAME of block 1 is cut to the key length and looked up in block 1's header.
      {"[[FNAME,1],1,0]", 0, 1, "nested hit"},
      {"[[FNAME,1]]", 1, 1, "nested"},
      {"[[FNAME,1]]", 0, 2, "hit"},
      {"[[Link,1],1,0]", 0, 2, "alpha beta  gamma"},  // nested keys use field 1
      {"[Title,[FNUM,1]]", 0, 1, "other"},
      {"[Title,1,[FNUM,1]]", 0, 1, "beta"},
      {"[Title,[NoSuchKey]]", 2, 1, "other"},
      {"[FNUM,[LNUM]-2]", 0, 1, "2"},
  };
  check(cases);
}

// With three blocks the range is 0 to 2: -5 becomes 0 and gives 7, while 99 becomes 2 and gives
// 11. The default block is limited in the same way. A number too large for the integer type is
// clamped too, unlike 1/0 or a word, which leave the default block or field in force.
TEST_F(ReplacekeyTest, BlockNumbersAreClampedAndFailingExpressionsKeepTheBlock) {
  const std::vector<Case> cases = {
      {"[FNUM,-5]", 2, 1, "7"},
      {"[FNUM,99]", 0, 1, "11"},
      {"[FNUM,2147483647]", 0, 1, "11"},
      {"[FNUM,-2147483647-1]", 2, 1, "7"},
      {"[FNUM]", -4, 1, "7"},
      {"[FNUM]", 1000000, 1, "11"},
      {"[Title,-5]", 2, 1, "alpha"},  // block 0: header from block 1
      {"[Title,99]", 0, 1, "other"},
      {"[FNUM,1+1]", 0, 1, "11"},
      {"[FNUM,nonsense]", 1, 1, "2"},
      {"[FNUM,]", 2, 1, "11"},
      {"[FNUM,99999999999]", 1, 1, "11"},
      {"[FNUM,1/0]", 1, 1, "2"},
      {"[Title,2,x]", 0, 1, "other"},
      {"[Title,2,x]", 0, 2, "file"},
  };
  check(cases);
}

TEST_F(ReplacekeyTest, BadInputEndsWithTheTextCutOrLeft) {
  // This key exists in the header with the value "nested hit", so the longest permitted key can be
  // told apart from one that is merely not found.
  const std::string key64 = kCutName;
  const std::vector<Case> cases = {
      {"[Title", 1, 1, "alpha"},  // the end of the input ends the key
      {"[NoSuchKey", 1, 1, "[NoSuchKey"},
      {"[Title,1,2", 1, 1, "beta"},
      {"abc]def]", 1, 1, "abc]def]"},
      {"[[[", 1, 1, "[[["},
      {"]]][", 1, 1, "]]]["},
      {"[,,,,]", 1, 1, "[,,,,]"},
      {"[" + std::string(100, 'K') + "]", 1, 1, "[" + std::string(100, 'K') + "]"},
      {"[" + std::string(100, 'K') + ",1,0]x", 1, 1, "[" + std::string(100, 'K') + ",1,0]x"},
      // A key of the longest length keeps its items; a longer one is cut and the rest of it
      // stays in the text.
      {"[" + key64 + ",1,0]", 0, 1, "nested hit"},
      {"[" + key64 + "y]", 1, 1, "nestedy]"},
      {"[Title,1," + std::string(3000, '1') + "]", 1, 1, ""},
      // An item longer than its buffer is cut; here only blanks remain, which do not evaluate.
      {"[Title,1," + std::string(3000, ' ') + "2]", 1, 1, "alpha"},
  };
  check(cases);
}

// Long runs of open brackets must neither exhaust the stack nor lose text. The output has to match
// the input exactly, since no key in these texts can be replaced.
TEST_F(ReplacekeyTest, DeepNestingTerminatesWithTheTextUnchanged) {
  const std::string open(100000, '[');
  EXPECT_EQ(replace(open, 1, 1, nullptr, open.size() + 1), open);
  // Nine brackets fit, because the tenth place holds the terminating zero.
  EXPECT_EQ(replace(open, 1, 1, nullptr, 10), std::string(9, '['));

  const std::string nested = open + "NoSuchKey" + std::string(100000, ']');
  EXPECT_EQ(replace(nested, 1, 1, nullptr, nested.size() + 1), nested);

  std::string commas;
  // Here each new key opens inside the block item of the one before, so nesting through items is
  // covered as well as nesting through key names.
  for (int i = 0; i < 20000; ++i) commas += "[a,";
  EXPECT_EQ(replace(commas, 1, 1, nullptr, commas.size() + 1), commas);

  // Every level of "[K[K...[FNUM]...]]" gives 7 (header key K7 = 7) as long as all of them are
  // replaced; one level beyond the limit leaves its '[' as text and so the whole key unchanged.
  auto chain = [](int levels) {
    std::string s;
    // chain(3) gives "[K[K[FNUM]]]": the loop adds levels - 1 openings, and the innermost key is
    // the last level. From the inside out, FNUM gives 7, then K7 gives 7 at every further level.
    for (int i = 1; i < levels; ++i) s += "[K";
    return s + "[FNUM" + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The two calls sit on either side of the limit, so a change in how levels are counted makes one
  // of them fail.
  EXPECT_EQ(replace(chain(VORNRPK_MAXDEPTH)), "7");
  EXPECT_EQ(replace(chain(VORNRPK_MAXDEPTH + 1)), chain(VORNRPK_MAXDEPTH + 1));
}

// The length includes the terminating zero, so a length of 4 leaves three characters: x[FNUM]yz
// becomes x7yz and is cut to x7y. The cut applies to replaced values and to unreplaced key text
// alike.
TEST_F(ReplacekeyTest, OutputIsCutToTheBuffer) {
  struct Tiny {
    std::size_t buflen;
    const char* input;
    const char* expected;
  };
  const Tiny cases[] = {
      {1, "[FNUM]abc", ""},     {2, "abc", "a"},         {4, "[FNAME]", "/da"},
      {3, "[NoSuchKey]", "[N"}, {4, "x[FNUM]yz", "x7y"}, {5, "[Title,1,0]", "alph"},
  };
  for (const Tiny& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(replace(c.input, 0, 1, nullptr, c.buflen), c.expected);
  }

  // These calls bypass the helper because it expects Success. With no room for even a terminating
  // zero the result is a null pointer, and the old buffer content must survive.
  char buffer[4] = "abc";
  int status = 0;
  EXPECT_EQ(replacekey(buffer, 0, "[FNUM]", 1, &cb, ib.data(), nullptr, 0, &status), nullptr);
  EXPECT_EQ(status, Failed);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(replacekey(nullptr, 10, "x", 1, &cb, ib.data(), nullptr, 0, &status), nullptr);
  EXPECT_EQ(status, Failed);
}

// A missing command block, missing image blocks or a block count of zero is no error: keys stay as
// text, the status is Success and the length limit still holds. A null input gives an empty text.
TEST_F(ReplacekeyTest, WithoutBlocksTheTextIsCopied) {
  char buffer[8];
  int status = -7;
  EXPECT_STREQ(
      replacekey(buffer, sizeof buffer, "[FNUM]x", 1, nullptr, ib.data(), nullptr, 0, &status),
      "[FNUM]x");
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(replacekey(buffer, sizeof buffer, "[FNUM]xyz", 1, &cb, nullptr, nullptr, 0, &status),
               "[FNUM]x");
  cb.ImgBlkLen = 0;
  EXPECT_STREQ(replacekey(buffer, sizeof buffer, "[FNUM]", 1, &cb, ib.data(), nullptr, 0, &status),
               "[FNUM]");
  EXPECT_STREQ(replacekey(buffer, sizeof buffer, nullptr, 1, &cb, ib.data(), nullptr, 0, &status),
               "");

  // The input may be the buffer itself.
  cb.ImgBlkLen = 3;
  // The result has 22 characters against 17 in the input, so the array needs room for the longer
  // text.
  char same[32] = "a[FNUM]b[FNAME,2]";
  EXPECT_STREQ(replacekey(same, sizeof same, same, 1, &cb, ib.data(), nullptr, 0, &status),
               "a7b/data/in/second.qmr");
}

// Keys are replaced first and the resulting text is evaluated: [FNUM]*2+[FNUM,2] becomes 7*2+11,
// which is 25. Keys without a field item use field 1, so "1024.5 pixel" evaluates as 1024.5.
TEST_F(ReplacekeyTest, ValueFunctionsEvaluateTheReplacedText) {
  int status = -7;
  EXPECT_EQ(longkeyvalue("[FNUM]*2+[FNUM,2]", &cb, ib.data(), nullptr, 0, &status), 25);
  EXPECT_EQ(status, Success);
  // Field 0 brings in the unit as well. The leading number is still returned, but the status is
  // Failed and the error message holds the text after replacement.
  EXPECT_EQ(floatkeyvalue("[Center_1,1,0]", &cb, ib.data(), nullptr, 0, &status), 1024.5f);
  EXPECT_EQ(status, Failed);
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), "1024.5 pixel");
  // Clears the message so that the null check after the next successful calls proves that they set
  // none.
  vornpack::detail::vorn_error_reset_state();
  EXPECT_EQ(floatkeyvalue("[Center_1]", &cb, ib.data(), nullptr, 0, &status), 1024.5f);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(doublekeyvalue("[Center_1,2]/4", &cb, ib.data(), nullptr, 1, &status), 0.75);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(vornpack::detail::vorn_error_message(), nullptr);

  struct Failure {
    const char* input;
    const char* message;
  };
  const Failure failures[] = {
      {"[NoSuchKey]+1", "[NoSuchKey]+1"},
      {"[Title,1]*2", "alpha*2"},
      {"[FNAME]", "/data/run/out_007.qmr"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.input);
    // The expected status comes from evaluating the already replaced text directly, so the test
    // requires the same status without fixing which one it is.
    int expected = Success;
    longexpr(f.message, &expected);
    ASSERT_NE(expected, Success);
    // The direct evaluation may have left a message of its own. Without the reset, that one could
    // be taken for the message of the call under test.
    vornpack::detail::vorn_error_reset_state();
    longkeyvalue(f.input, &cb, ib.data(), nullptr, 0, &status);
    EXPECT_EQ(status, expected);
    ASSERT_NE(vornpack::detail::vorn_error_message(), nullptr);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), f.message);

    // The status found here serves for the float check below as well, so both functions have to
    // report the same failure.
    doubleexpr(f.message, &expected);
    vornpack::detail::vorn_error_reset_state();
    doublekeyvalue(f.input, &cb, ib.data(), nullptr, 0, &status);
    EXPECT_EQ(status, expected);
    ASSERT_NE(vornpack::detail::vorn_error_message(), nullptr);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), f.message);

    vornpack::detail::vorn_error_reset_state();
    floatkeyvalue(f.input, &cb, ib.data(), nullptr, 0, &status);
    EXPECT_EQ(status, expected);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), f.message);
  }
}

TEST_F(ReplacekeyTest, DebugOutput) {
  char buffer[VORNRPK_BUFLEN];
  int status = -7;
  // With this value the value functions print one line each, with the input text and the result,
  // and replacekey adds no trace of its own. Field 0 in the linekeyvalue call gives the whole
  // title.
  cb.TestBit = 1;
  testing::internal::CaptureStdout();
  linekeyvalue(buffer, sizeof buffer, "[FNUM]_[Title,1]", 0, &cb, ib.data(), nullptr, 0, &status);
  longkeyvalue("[FNUM]+1", &cb, ib.data(), nullptr, 0, &status);
  floatkeyvalue("[Center_1]", &cb, ib.data(), nullptr, 0, &status);
  doublekeyvalue("[Center_1]/2", &cb, ib.data(), nullptr, 0, &status);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "linekeyvalue: string=[FNUM]_[Title,1], npar=0, value=7_alpha beta  gamma\n"
            "longkeyvalue: string=[FNUM]+1, line=7+1, value=8\n"
            "floatkeyvalue: string=[Center_1], line=1024.5, value=1024.5\n"
            "doublekeyvalue: string=[Center_1]/2, line=1024.5/2, value=512.25\n");

  cb.TestBit = 3;
  testing::internal::CaptureStdout();
  replacekey(buffer, sizeof buffer, "[Title,2]", 1, &cb, ib.data(), nullptr, 0, &status);
  // The stream number is assigned when the file is opened, so the expected text is built from it
  // instead of holding a fixed number.
  const std::string stream = std::to_string(ib[2].Stream);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " -- replacekey\n"
            "    in spkey: key cannot be read from file (block=2)\n"
            "              stream=" +
                stream +
                ", DataNumber=1, DataChain=1, key=Title\n"
                " -- replacekey: value = other\n");
}

}  // namespace
