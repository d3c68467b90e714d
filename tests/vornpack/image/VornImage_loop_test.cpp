/*
 * Runs ImageLoop over small fixture files and compares what it prints, calls and writes with known
 * results. A typical test builds input files, fills the command and image blocks, sets options,
 * and lets the loop call a recording function that sums the inputs. The records sit in static
 * storage shared with that function, so the fixture clears them before each test. Output files are
 * then read back through the library and matched by image number and pixel value. The last two
 * tests skip the loop and call its decision functions on hand-filled blocks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "qmrpack/expr/numio_internal.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/sx.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using vorn_test::QmrBlockDesc;
using vorn_test::TempDir;

// Block 0 is the output, blocks 1 and 2 are the inputs, so the block count passed to blocks() must
// not exceed 3.
constexpr int kMaxBlocks = 3;
constexpr VornLong kInputMode = IO_Old | IO_FileProtect;
// Serves as a Last far beyond the fixture file, where the loop has to stop at the file's own last
// image instead of counting on.
constexpr VornLong kMaxLong = std::numeric_limits<VornLong>::max();

// One image of a fixture file: 2 x 2 pixels of one value; chain -1 holds variances.
struct Image {
  // Goes into the data block ID as text; a variance image shares the number of the data image it
  // belongs to.
  VornLong number;
  float value;
  // Positive values are memory numbers. Memory 1 is left out of the block ID and higher ones are
  // appended, so image 1 of memory 2 becomes "1.Image.Psd.2".
  VornLong chain = 1;
};

// What the per-image function saw in one cycle.
struct Call {
  VornLong num0;
  VornLong num1;
  // Stays 0 when the run has no third block.
  VornLong num2;
  VornLong out_image;  // image number of the output image under construction
  VornLong cycles;
  VornLong orientation;  // common orientation in use
  float sum;             // input 1 plus input 2 (when there is one)
  bool variance;         // input 1 came with a variance array
  int s2m;
  int m2s;
  VornLong lnum0;  // loop numbers of blocks 0 and 1
  VornLong lnum1;
  int first0;  // ImageIsFirst and ImageIsLast of the output image
  int last0;
};

// The loop receives combine as a bare function without a pointer to the fixture, so its records
// have to live in static storage. They survive from one test to the next unless SetUp clears them.
std::vector<Call>& calls() {
  static std::vector<Call> c;
  return c;
}

// Status that combine hands back to the loop. A test that wants a failure sets it before run();
// SetUp restores Success, so one failing case does not spill into the next.
int& function_status() {
  static int status = Success;
  return status;
}

// Adds input 1 and input 2 into the output image, so that each output pixel tells which
// images were combined into it.
void combine(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus) {
  // Fixture images have one value throughout, so pixel 0 stands for the whole image.
  float sum = ihb[1].Data[0];
  // The block count is tested first so that ihb[2] is not read in a run with two blocks. Data is
  // null for an input opened for its header alone, and that input then adds nothing.
  if (pcb->ImgBlkLen > 2 && ihb[2].Data != nullptr) sum += ihb[2].Data[0];
  // Loop state such as Cycles, the loop numbers and the first/last answers is captured here,
  // during the cycle, because it changes once the cycle is over: Cycles is back at 0 after the
  // run.
  calls().push_back({num[0], num[1], pcb->ImgBlkLen > 2 ? num[2] : 0, ihb[0].ImNum, pcb->Cycles,
                     pcb->CommonOrientation.V, sum, ihb[1].VarDat != nullptr, Single2Multi(),
                     Multi2Single(), pcb->ib[0].LoopNumber, pcb->ib[1].LoopNumber,
                     ImageIsFirst(pcb, 0, ihb), ImageIsLast(pcb, 0, ihb)});
  const VornLong n = ihb[0].Dim[1] * ihb[0].Dim[2];
  // Adding rather than assigning lets several cycles pile up in one output image: inputs 1, 2, 3
  // and 4 leave 10 in each pixel. The expected values hold because a new output image starts at
  // zero.
  for (VornLong i = 0; i < n; ++i) ihb[0].Data[i] += sum;
  *pstatus = function_status();
}

std::vector<VornLong> input1_numbers() {
  std::vector<VornLong> v;
  for (const Call& c : calls()) v.push_back(c.num1);
  return v;
}

// Image numbers of the "Writing" protocol lines, in order.
std::vector<long> written_numbers(const std::string& out) {
  // A line counts when it starts with "Writing : " and holds the image marker. The marker is 10
  // characters long, hence at + 10, and stol stops at the first character after the digits, so
  // text following the number does no harm.
  std::vector<long> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(", Image : ");
    if (line.rfind("Writing : ", 0) == 0 && at != std::string::npos) {
      v.push_back(std::stol(line.substr(at + 10)));
    }
  }
  return v;
}

// Test names of parameterized cases.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
  // GoogleTest accepts letters, digits and underscores here, and names must differ within a suite,
  // which is why the case names are written as single words.
  return p.param.name;
}

// Sets a text option as if the user had given it. A flag of 0 marks a default and a nonzero flag a
// given value, so the -1 keeps the loop from treating the text as a default. Integers do not
// convert to the text parameter and go to the overload below.
template <typename Option>
void option(Option& o, const char* text) {
  CopyLine(text, o.V, IO_len, 0);
  o.I = -1;
}

void option(IO_long& o, VornLong value) { o = IO_long{value, -1}; }

// Gives each test fresh blocks, a directory of its own and reset module state. The usual order is
// make_file() or series(), blocks(), option(), run(), and then checks on calls(), out and
// images().
class VornImageLoop : public ::testing::Test {
 protected:
  // The library and the program keep state outside the blocks, so it is reset here before a test
  // touches anything. Without this, results would depend on which tests ran earlier in the same
  // process.
  void SetUp() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    qmrpack::detail::ipol_reset_state();
    qmrpack::detail::sx_reset_state();
    vornpack::detail::vorn_error_reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
    vornpack::detail::vorn_image_loop_reset_state();
    calls().clear();
    function_status() = Success;
  }

  // Runs while the fixture's members still exist, so the module state is dropped before the blocks
  // and the directory object are destroyed.
  void TearDown() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
    vornpack::detail::vorn_image_loop_reset_state();
  }

  // Blocks as the program's dialogue leaves them: names and open modes set.
  void blocks(int n, const std::string& output, const std::string& in1,
              const std::string& in2 = "") {
    // n is 2 for one input and 3 for two; in2 is ignored unless n exceeds 2. Tests add their own
    // options after this call, on top of the initialized blocks.
    InitOptions("usage", "version", nullptr, 0, &cb, ib, n);
    // The failure test expects this name back as the module recorded with the error.
    cb.MainName = "looptest";
    option(ib[0].Name, output.c_str());
    ib[0].OpenMode = IO_long{IO_ImageProtect, 1};
    option(ib[1].Name, in1.c_str());
    ib[1].OpenMode = IO_long{kInputMode, 1};
    if (n > 2) {
      option(ib[2].Name, in2.c_str());
      ib[2].OpenMode = IO_long{kInputMode, 1};
    }
  }

  // Writes one block per listed image, in the given order, and returns the full path. Gaps in the
  // numbers are kept, which is how tests produce missing images.
  std::string make_file(const std::string& name, const std::vector<Image>& images) {
    std::vector<QmrBlockDesc> blocks;
    for (const Image& im : images) {
      QmrBlockDesc block;
      const std::string binary = vorn_test::float_bytes({im.value, im.value, im.value, im.value});
      // Image 1 gets "1.Image.Psd" as data and "1.Image.Error" as variance; a chain of 0 or below
      // selects the variance form.
      std::string id = std::to_string(im.number) + (im.chain > 0 ? ".Image.Psd" : ".Image.Error");
      if (im.chain > 1) id += "." + std::to_string(im.chain);
      block.symbols = {{"QMR_DataBlockID", id},
                       {"QMR_BinarySize", "512"},
                       {"ByteOrder", "LowByteFirst"},
                       {"DataType", "FloatValue"},
                       {"Dim_1", "2"},
                       {"Dim_2", "2"}};
      block.header_size = 512;
      block.binary = binary;
      // The four floats take 16 bytes, but the block declares 512. This number must agree with the
      // QMR_BinarySize text above, since a reader finds the next block by it.
      block.binary_size = 512;
      blocks.push_back(block);
    }
    const std::string path = dir.file(name);
    vorn_test::write_file(path, vorn_test::qmr_file_bytes(blocks));
    return path;
  }

  // A file of images 1 ... n with values 1 ... n.
  std::string series(const std::string& name, VornLong n, float scale = 1.0F) {
    // With scale 10, images 1 and 2 hold 10 and 20. Tests give input 2 this scale so that a sum
    // shows both sources: 21 can only be image 1 of the first file plus image 2 of the second.
    std::vector<Image> images;
    for (VornLong k = 1; k <= n; ++k) images.push_back({k, scale * static_cast<float>(k)});
    return make_file(name, images);
  }

  int run(int allneeded = 1) {
    // Starts at a value that no test expects, so a loop that returned without setting its status
    // would be noticed.
    int status = -5;
    // GoogleTest allows one stdout capture at a time, so this call and GetCapturedStdout must stay
    // paired around the loop.
    CaptureStdout();
    ImageLoop(&cb, ib, combine, nullptr, nullptr, allneeded, &status);
    out = GetCapturedStdout();
    return status;
  }

  // Image number -> value of every image of chain `chain` of `path`, read by the library; each
  // data image must be 2 x 2 pixels of one value (variance images carry the hidden mark).
  static std::map<VornLong, float> images(const std::string& path, QmrLong chain = 1) {
    std::map<VornLong, float> m;
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    // A file that cannot be opened yields an empty map, so a missing output shows up as a mismatch
    // in the caller's comparison.
    if (stream < 0) return m;
    // The range 0 to -1 is empty, so the loop below does nothing if the search fails to fill it
    // in.
    QmrLong first = 0;
    QmrLong last = -1;
    qmr_search_minmax_number(stream, chain, &first, &last, &err, &status);
    for (QmrLong k = first; status == status_success && k <= last; ++k) {
      // Numbers between the smallest and the largest may be absent, as in a file with images 1 and
      // 3; they are skipped without an error.
      if (qmr_test_header(stream, k, chain, &err, &status) == 0) continue;
      QmrLong* dim = nullptr;
      std::size_t size = 0;
      void* data = nullptr;
      qmr_read_data(stream, k, chain, &dim, &size, &data, MFloat, &err, &status);
      EXPECT_EQ(status, status_success) << qmr_report_data_error(err);
      // EXPECT_EQ lets the test continue, so this break is what keeps the lines below from reading
      // through a null data pointer.
      if (status != status_success) break;
      EXPECT_EQ(size, 4 * sizeof(float));
      const auto* f = static_cast<const float*>(data);
      if (chain > 0) {
        EXPECT_THAT(std::vector<float>(f, f + 4), ElementsAre(f[0], f[0], f[0], f[0]));
      }
      // For a variance image this pixel may carry the mark, so callers use the number of entries
      // there and not the value.
      m[k] = f[0];
    }
    qmr_close_data_file(stream, &err, &status);
    return m;
  }

  CmdBlk cb{};
  ImgBlk ib[kMaxBlocks]{};
  TempDir dir;
  // Protocol text of the latest run(), replaced by the next one.
  std::string out;
};

// ---- cycles and ranges ---------------------------------------------------------------------

TEST_F(VornImageLoop, DefaultRunCombinesTheFirstImageOfInput2WithEveryImageOfInput1) {
  const std::string a = series("a.qmr", 3);
  const std::string b = series("b.qmr", 2, 10.0F);
  const std::string o = dir.file("o.qmr");
  blocks(3, o, a, b);
  // Image 2 of the second file holds 20, which is why the outputs are 21, 22 and 23. Last is not
  // given for this input, so it stays on that image while input 1 advances.
  option(ib[2].First, 2);

  ASSERT_EQ(run(), Success);
  // Input 2 is read once; every line of the protocol byte for byte.
  EXPECT_EQ(out, "Reading image: " + a + ", Image : 1 done\n" +      //
                     "Reading image: " + b + ", Image : 2 done\n" +  //
                     "Writing : " + o + ", Image : 1\n\n" +          //
                     "Reading image: " + a + ", Image : 2 done\n" +  //
                     "Writing : " + o + ", Image : 2\n\n" +          //
                     "Reading image: " + a + ", Image : 3 done\n" +  //
                     "Writing : " + o + ", Image : 3\n\n");
  ASSERT_EQ(calls().size(), 3U);
  for (const Call& c : calls()) {
    EXPECT_EQ(c.num2, 2);
    EXPECT_EQ(c.lnum0, c.num0);
    EXPECT_EQ(c.lnum1, c.num1);
  }
  EXPECT_THAT(input1_numbers(), ElementsAre(1, 2, 3));
  EXPECT_THAT(images(o), ElementsAre(Pair(1, 21.0F), Pair(2, 22.0F), Pair(3, 23.0F)));

  // Defaults written back with their flags left unset; other blocks keep their values.
  EXPECT_EQ(ib[1].First.V, 1);
  EXPECT_EQ(ib[1].First.I, 0);
  EXPECT_EQ(ib[1].Last.V, 3);
  EXPECT_EQ(ib[1].Last.I, 0);
  EXPECT_EQ(ib[0].Last.V, 3);
  EXPECT_EQ(ib[0].Inc.V, 1);
  EXPECT_EQ(ib[2].Last.V, 1);
  EXPECT_EQ(ib[0].Stream, -1);  // all files closed
  EXPECT_EQ(ib[1].Stream, -1);
}

// Images of more than 1 MiB are written in the background while the next cycle reads its
// input and fills the next output image in the same buffer: every written image must hold its
// own values only.
TEST_F(VornImageLoop, LargeOutputImagesWrittenWhileTheNextCycleRuns) {
  // 600 x 600 floats are 1,440,000 bytes, above the 1 MiB (1,048,576 bytes) from which writing
  // goes to the background. A smaller side would no longer test the overlap.
  constexpr int kSide = 600;
  constexpr VornLong kImages = 4;
  std::vector<QmrBlockDesc> input;
  for (VornLong k = 1; k <= kImages; ++k) {
    QmrBlockDesc block;
    const std::vector<float> values(kSide * kSide, static_cast<float>(k));
    block.binary = vorn_test::float_bytes(values);
    // Rounds up to whole 512-byte units: 1,440,000 bytes are 2812.5 units, so the block becomes
    // 2813 units, or 1,440,256 bytes.
    block.binary_size = (block.binary.size() + 511) / 512 * 512;
    block.symbols = {{"QMR_DataBlockID", std::to_string(k) + ".Image.Psd"},
                     {"QMR_BinarySize", std::to_string(block.binary_size)},
                     {"ByteOrder", "LowByteFirst"},
                     {"DataType", "FloatValue"},
                     {"Dim_1", std::to_string(kSide)},
                     {"Dim_2", std::to_string(kSide)}};
    block.header_size = 512;
    input.push_back(block);
  }
  const std::string a = dir.file("a.qmr");
  vorn_test::write_file(a, vorn_test::qmr_file_bytes(input));
  const std::string o = dir.file("o.qmr");
  blocks(2, o, a);
  ASSERT_EQ(run(), Success);
  EXPECT_THAT(written_numbers(out), ElementsAre(1, 2, 3, 4));

  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(o.c_str(), "read", &err, &status);
  ASSERT_GE(stream, 0);
  for (VornLong k = 1; k <= kImages; ++k) {
    SCOPED_TRACE(k);
    QmrLong* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    ASSERT_EQ(qmr_read_data(stream, k, 1, &dim, &size, &data, MFloat, &err, &status), 1);
    ASSERT_EQ(size, sizeof(float) * kSide * kSide);
    const auto* f = static_cast<const float*>(data);
    // Counts over the whole image, because a buffer refilled too early could spoil just part of
    // it; one foreign pixel makes the count fall short.
    EXPECT_EQ(std::count(f, f + kSide * kSide, static_cast<float>(k)), kSide * kSide);
  }
  qmr_close_data_file(stream, &err, &status);
}

struct RangeCase {
  const char* name;
  VornLong first, last, inc;  // options of input 1; kUnset: not given
  VornLong out_inc;           // option of the output block
  VornLong add;               // -add
  // Image numbers of input 1 in the order of the calls, so a downward run is listed downwards. The
  // output map below is sorted by number and cannot show the direction.
  std::vector<VornLong> visited;
  std::vector<long> written;
  std::map<VornLong, float> output;
  VornLong cycles;  // Cycles seen by the function
};

// Zero is a real value for the increments, so the smallest integer marks an option as absent. A
// case that wants an extremely low Last has to use kUnset + 1 to be told apart from it.
constexpr VornLong kUnset = std::numeric_limits<VornLong>::min();

// Makes GoogleTest print the case name in its messages in place of the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class VornImageLoopRanges : public VornImageLoop,
                            public ::testing::WithParamInterface<RangeCase> {};

TEST_P(VornImageLoopRanges, VisitsAndWrites) {
  const RangeCase& c = GetParam();
  const std::string o = dir.file("o.qmr");
  blocks(2, o, series("a.qmr", 10));
  // Options left at kUnset are not touched, so the loop sees an unset flag and derives the value
  // from the file, such as a start at image 10 when the increment is negative.
  if (c.first != kUnset) option(ib[1].First, c.first);
  if (c.last != kUnset) option(ib[1].Last, c.last);
  if (c.inc != kUnset) option(ib[1].Inc, c.inc);
  if (c.out_inc != kUnset) option(ib[0].Inc, c.out_inc);
  if (c.add != kUnset) option(cb.Add, c.add);

  ASSERT_EQ(run(), Success);
  EXPECT_THAT(input1_numbers(), ElementsAreArray(c.visited));
  EXPECT_THAT(written_numbers(out), ElementsAreArray(c.written));
  EXPECT_EQ(images(o), c.output);
  for (const Call& call : calls()) EXPECT_EQ(call.cycles, c.cycles);
  EXPECT_EQ(cb.Cycles, 0);
}

// From 1 to 10 in steps of 4 the loop visits 1, 5 and 9, as 13 lies past the end. Output increment
// 0 keeps one image open for four cycles: 1+2+3+4 = 10, written once as image 1, with Cycles at 4.
// Adding three over seven cycles gives 1+2+3 = 6, 4+5+6 = 15 and a last, incomplete group of 7;
// each sum takes the number of the first image in its group. An input increment of 0 ends after
// one cycle, as does a First beyond Last with a positive increment.
INSTANTIATE_TEST_SUITE_P(
    Cases, VornImageLoopRanges,
    ::testing::Values(
        RangeCase{"IncrementNotDividingTheRange",
                  1,
                  10,
                  4,
                  kUnset,
                  kUnset,
                  {1, 5, 9},
                  {1, 5, 9},
                  {{1, 1.0F}, {5, 5.0F}, {9, 9.0F}},
                  1},
        RangeCase{"NegativeIncrementRunsDownTheFile",
                  kUnset,
                  kUnset,
                  -3,
                  kUnset,
                  kUnset,
                  {10, 7, 4, 1},
                  {10, 7, 4, 1},
                  {{1, 1.0F}, {4, 4.0F}, {7, 7.0F}, {10, 10.0F}},
                  1},
        RangeCase{"FirstAfterLastIsOneCycle", 5, 2, 1, kUnset, kUnset, {5}, {5}, {{5, 5.0F}}, 1},
        RangeCase{"LastBeyondTheFileStopsAtItsLastImage",
                  8,
                  kMaxLong,
                  1,
                  kUnset,
                  kUnset,
                  {8, 9, 10},
                  {8, 9, 10},
                  {{8, 8.0F}, {9, 9.0F}, {10, 10.0F}},
                  1},
        RangeCase{"LastBelowTheFileStopsAtItsFirstImage",
                  3,
                  kUnset + 1,
                  -1,
                  kUnset,
                  kUnset,
                  {3, 2, 1},
                  {3, 2, 1},
                  {{1, 1.0F}, {2, 2.0F}, {3, 3.0F}},
                  1},
        RangeCase{"OutputIncrementZeroWritesOnceAtTheEnd",
                  1,
                  4,
                  1,
                  0,
                  kUnset,
                  {1, 2, 3, 4},
                  {1},
                  {{1, 10.0F}},
                  4},
        RangeCase{"AddThreeWithSevenCycles",
                  1,
                  7,
                  1,
                  kUnset,
                  3,
                  {1, 2, 3, 4, 5, 6, 7},
                  {1, 4, 7},
                  {{1, 6.0F}, {4, 15.0F}, {7, 7.0F}},
                  1},
        RangeCase{"IncrementZeroEverywhereIsOneCycle",
                  4,
                  kUnset,
                  0,
                  kUnset,
                  kUnset,
                  {4},
                  {4},
                  {{4, 4.0F}},
                  1}),
    case_name<RangeCase>);

// With allneeded set, a gap in input 1 costs that cycle its function call and its output, but the
// loop goes on. Input 2 is not read again afterwards: its value 10 is still in memory for cycle 3,
// giving 3 + 10 = 13.
TEST_F(VornImageLoop, MissingInputImageSkipsTheCycle) {
  const std::string a = make_file("a.qmr", {{1, 1.0F}, {3, 3.0F}});
  const std::string b = series("b.qmr", 1, 10.0F);
  const std::string o = dir.file("o.qmr");
  blocks(3, o, a, b);
  option(ib[2].First, 1);

  ASSERT_EQ(run(), Success);
  EXPECT_EQ(out, "Reading image: " + a + ", Image : 1 done\n" +         //
                     "Reading image: " + b + ", Image : 1 done\n" +     //
                     "Writing : " + o + ", Image : 1\n\n" +             //
                     "Reading image: " + a + ", Image : 2 missing\n" +  //
                     "Reading image: " + a + ", Image : 3 done\n" +     //
                     "Writing : " + o + ", Image : 3\n\n");
  EXPECT_THAT(input1_numbers(), ElementsAre(1, 3));
  EXPECT_THAT(images(o), ElementsAre(Pair(1, 11.0F), Pair(3, 13.0F)));
}

TEST_F(VornImageLoop, WithoutAllneededAMissingSecondInputStillRuns) {
  const std::string a = series("a.qmr", 2);
  const std::string b = series("b.qmr", 1, 10.0F);
  blocks(3, dir.file("o.qmr"), a, b);
  option(ib[2].First, 1);
  option(ib[2].Last, 2);  // input 2 steps along: its image 2 is missing

  int status = -5;
  CaptureStdout();
  // Called directly because run() passes combine. The lambda captures nothing, so it converts to a
  // plain function pointer, and calls() is reachable from it as a free function.
  ImageLoop(
      &cb, ib,
      [](CmdBlk*, VornLong* num, ImgHeadBlk* ihb, int* pstatus) {
        // The sum field serves as a flag here: 1 when input 2 is present, 0 when it is missing.
        // The zeros fill fields that this test does not look at.
        calls().push_back({num[0], num[1], num[2], ihb[0].ImNum, 0, 0, ihb[2].I != 0 ? 1.0F : 0.0F,
                           false, 0, 0, 0, 0, 0, 0});
        *pstatus = Success;
      },
      nullptr, nullptr, 0, &status);
  out = GetCapturedStdout();
  ASSERT_EQ(status, Success);
  ASSERT_EQ(calls().size(), 2U);
  EXPECT_EQ(calls()[0].sum, 1.0F);  // both inputs there
  EXPECT_EQ(calls()[1].sum, 0.0F);  // input 2 missing, the function runs all the same
  EXPECT_NE(out.find("Reading image: " + b + ", Image : 2 missing\n"), std::string::npos);
}

TEST_F(VornImageLoop, ProtocolOfOtherMemoriesAndOfHeaderOnlyBlocks) {
  // The file holds image 1 in memory 2 alone, so the run succeeds only if the Memory option
  // reaches the read.
  const std::string a = make_file("a.qmr", {{1, 1.0F, 2}});
  const std::string b = series("b.qmr", 1, 10.0F);
  const std::string o = dir.file("o.qmr");
  blocks(3, o, a, b);
  option(ib[1].Memory, 2);
  // The protocol then says "Reading header", and combine finds a null data pointer for this input.
  ib[2].OpenMode.V |= IO_DontReadData;

  ASSERT_EQ(run(), Success);
  EXPECT_EQ(out, "Reading image: " + a + ", Image : 1, Memory : 2 done\n" +  //
                     "Reading header: " + b + ", Image : 1 done\n" +         //
                     "Writing : " + o + ", Image : 1\n\n");
  ASSERT_EQ(calls().size(), 1U);
  EXPECT_EQ(calls()[0].sum, 1.0F);  // no data of input 2
  // The output takes the memory of input 1.
  EXPECT_EQ(ib[0].Memory.V, 2);
  EXPECT_THAT(images(o, 2), ElementsAre(Pair(1, 1.0F)));
}

TEST_F(VornImageLoop, DebugOutputAndWarnings) {
  const std::string a = series("a.qmr", 1);
  const std::string o = dir.file("o.qmr");
  blocks(2, o, a);
  ib[0].Name.I = 0;      // the name is a default
  ib[1].OpenMode.I = 0;  // opened with the default mode
  cb.TestBit = 4;
  ASSERT_EQ(run(), Success);
  // Fragments are searched one by one because the debug text holds more than is listed and
  // includes a stream number, which is cut off after "(stream = ".
  const std::vector<std::string> lines = {
      " ImageLoop\n",
      "WARNING (ImgBlk[ 1]) : opening mode missing\n",
      "INFO (ImgBlk[ 0]) : using default file name >>" + o + "<<\n",
      "ib[1].FileName = " + a + " (stream = ",
      "debug      = 0x68\n",
      "Reading image: " + a + ", Image : 1",
      "Writing : " + o + ", Image : 1\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_THAT(images(o), ElementsAre(Pair(1, 1.0F)));
}

// An input file that does not exist is no error for the loop: it returns Success with no function
// call and no protocol line.
TEST_F(VornImageLoop, MissingInputFileEndsQuietly) {
  blocks(2, dir.file("o.qmr"), dir.file("none.qmr"));
  EXPECT_EQ(run(), Success);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(out, "");
}

TEST_F(VornImageLoop, DummyOutputFileWritesNothing) {
  const std::string a = series("a.qmr", 2);
  blocks(2, "/dev/null", a);
  ASSERT_EQ(run(), Success);
  EXPECT_EQ(calls().size(), 2U);
  // The blank line that closes a cycle still appears, while the "Writing" line is absent.
  EXPECT_EQ(out, "Reading image: " + a + ", Image : 1 done\n\n" +  //
                     "Reading image: " + a + ", Image : 2 done\n\n");
  // Lists the directory to prove that no output file was created under some other name; the input
  // must be its sole entry.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_THAT(files, ElementsAre("a.qmr"));
}

// ---- output file names ---------------------------------------------------------------------

TEST_F(VornImageLoop, ImageNumberKeyInTheOutputNameOpensANewFilePerImage) {
  // The key is replaced by the image number, and the image keeps that number inside its file:
  // o2.qmr holds image 2. A file number pattern behaves differently, numbering the image 1 in each
  // file.
  blocks(2, dir.file("o[INUM].qmr"), series("a.qmr", 3));
  ASSERT_EQ(run(), Success);
  EXPECT_THAT(images(dir.file("o1.qmr")), ElementsAre(Pair(1, 1.0F)));
  EXPECT_THAT(images(dir.file("o2.qmr")), ElementsAre(Pair(2, 2.0F)));
  EXPECT_THAT(images(dir.file("o3.qmr")), ElementsAre(Pair(3, 3.0F)));
}

TEST_F(VornImageLoop, SingleInputFileToANumberedSeriesOfOutputFiles) {
  // Two percent signs give a file number of two digits, padded with a zero: 01, 02, 03.
  blocks(2, dir.file("o%%.qmr"), series("a.qmr", 3));
  ASSERT_EQ(run(), Success);
  ASSERT_EQ(calls().size(), 3U);
  for (const Call& c : calls()) {
    EXPECT_EQ(c.s2m, 1);
    EXPECT_EQ(c.m2s, 0);
    EXPECT_EQ(c.lnum0, c.num1);  // the output file number
    EXPECT_EQ(c.lnum1, c.num1);
  }
  EXPECT_THAT(input1_numbers(), ElementsAre(1, 2, 3));
  // One image per file, numbered 1, the file number following the input image.
  EXPECT_THAT(images(dir.file("o01.qmr")), ElementsAre(Pair(1, 1.0F)));
  EXPECT_THAT(images(dir.file("o02.qmr")), ElementsAre(Pair(1, 2.0F)));
  EXPECT_THAT(images(dir.file("o03.qmr")), ElementsAre(Pair(1, 3.0F)));
  // The input name has no file number, yet after the run its file range holds the image range 1 to
  // 3, which is what drives the output file number.
  EXPECT_EQ(ib[1].FFirst.V, 1);
  EXPECT_EQ(ib[1].FLast.V, 3);
}

struct SeriesCase {
  const char* name;
  VornLong ffirst, flast, finc;
  // Output image numbers in the order of the calls, equal to the order in which the input files
  // are opened.
  std::vector<VornLong> output_order;
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class VornImageLoopSeries : public VornImageLoop,
                            public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(VornImageLoopSeries, NumberedInputFilesToOneOutputFile) {
  const SeriesCase& c = GetParam();
  for (VornLong k = 1; k <= 3; ++k) {
    // Each file holds image 1 with the file number as its value. A pixel value of 2 in output
    // image 2 thus proves that it came from a2.qmr.
    make_file("a" + std::to_string(k) + ".qmr", {{1, static_cast<float>(k)}});
  }
  const std::string o = dir.file("o.qmr");
  blocks(2, o, dir.file("a%.qmr"));
  option(ib[1].FFirst, c.ffirst);
  option(ib[1].FLast, c.flast);
  option(ib[1].FInc, c.finc);

  ASSERT_EQ(run(), Success);
  std::vector<VornLong> order;
  std::vector<int> first;
  std::vector<int> last;
  for (const Call& call : calls()) {
    first.push_back(call.first0);
    last.push_back(call.last0);
    EXPECT_EQ(call.m2s, 1);
    EXPECT_EQ(call.s2m, 0);
    EXPECT_EQ(call.num1, 1);
    EXPECT_EQ(call.sum, static_cast<float>(call.out_image));
    EXPECT_EQ(call.lnum0, call.out_image);
    EXPECT_EQ(call.lnum1, call.out_image);  // the input file number
    order.push_back(call.out_image);
  }
  EXPECT_THAT(order, ElementsAreArray(c.output_order));
  // The first and the last output image of the whole run, whichever way the files are stepped.
  EXPECT_THAT(first, ElementsAre(1, 0, 0));
  EXPECT_THAT(last, ElementsAre(0, 0, 1));
  // The output image number is the input file number.
  EXPECT_THAT(images(o), ElementsAre(Pair(1, 1.0F), Pair(2, 2.0F), Pair(3, 3.0F)));
}

INSTANTIATE_TEST_SUITE_P(Cases, VornImageLoopSeries,
                         ::testing::Values(SeriesCase{"Upwards", 1, 3, 1, {1, 2, 3}},
                                           SeriesCase{"Downwards", 3, 1, -1, {3, 2, 1}}),
                         case_name<SeriesCase>);

// ---- variances and orientation -------------------------------------------------------------

struct VarianceCase {
  const char* name;
  bool variance_block;  // input 1 holds a variance block for its image
  // The sign chooses the value and the number itself becomes the flag: -1 gives the value 0 marked
  // as given, an explicit "off".
  int var_option;       // 0 none, else CreateVariance given as option with this value
  bool errval_option;   // a variance program is given for input 1
  VornLong expected;
};

void PrintTo(const VarianceCase& c, std::ostream* os) { *os << c.name; }

class VornImageLoopVariance : public VornImageLoop,
                              public ::testing::WithParamInterface<VarianceCase> {};

TEST_P(VornImageLoopVariance, Decision) {
  const VarianceCase& c = GetParam();
  std::vector<Image> images_1{{1, 1.0F}};
  if (c.variance_block) images_1.push_back({1, 0.5F, -1});
  const std::string o = dir.file("o.qmr");
  blocks(2, o, make_file("a.qmr", images_1));
  if (c.var_option != 0) cb.CreateVariance = IO_long{c.var_option > 0 ? 1 : 0, c.var_option};
  if (c.errval_option) option(ib[1].ErrVal, "0.25");

  ASSERT_EQ(run(), Success);
  EXPECT_EQ(cb.CreateVariance.V, c.expected);
  ASSERT_EQ(calls().size(), 1U);
  EXPECT_EQ(calls()[0].variance, c.expected != 0);
  // Counts the variance images of the output: one when variances are on, none when they are off.
  EXPECT_EQ(images(o, -1).size(), c.expected != 0 ? 1U : 0U);  // the output's variance block
}

// With no option given, a variance block in the input is enough to switch variances on, and so is
// a variance program without any block. An explicit "off" outranks the block, so the function then
// gets no variance array and the output has none.
INSTANTIATE_TEST_SUITE_P(Cases, VornImageLoopVariance,
                         ::testing::Values(VarianceCase{"VarianceBlockSwitchesVariancesOn", true, 0,
                                                        false, 1},
                                           VarianceCase{"NoVarianceBlock", false, 0, false, 0},
                                           VarianceCase{"OptionOffWins", true, -1, false, 0},
                                           VarianceCase{"VarianceProgram", false, 0, true, 1}),
                         case_name<VarianceCase>);

TEST_F(VornImageLoop, OutputOrientationOptionSetsTheCommonOrientation) {
  blocks(2, dir.file("o.qmr"), series("a.qmr", 2));
  // The orientation is put back to 0 after a write, so seeing 3 in both calls shows that it is set
  // again for the second image and not merely left over from the first.
  option(ib[0].Orientation, "3");
  ASSERT_EQ(run(), Success);
  EXPECT_EQ(cb.CommonOrientation.I, 1);
  EXPECT_EQ(cb.CommonOrientation.V, 0);  // reset after every write
  ASSERT_EQ(calls().size(), 2U);
  for (const Call& c : calls()) EXPECT_EQ(c.orientation, 3);
}

TEST_F(VornImageLoop, WithoutCommonOrientationTheOrientationStaysZero) {
  blocks(2, dir.file("o.qmr"), series("a.qmr", 1));
  ASSERT_EQ(run(), Success);
  EXPECT_EQ(cb.CommonOrientation.I, 0);
  ASSERT_EQ(calls().size(), 1U);
  EXPECT_EQ(calls()[0].orientation, 0);
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(VornImageLoop, FailingFunctionEndsTheLoopWithItsStatus) {
  blocks(2, dir.file("o.qmr"), series("a.qmr", 3));
  function_status() = DivByZero;
  EXPECT_EQ(run(), DivByZero);
  EXPECT_EQ(calls().size(), 1U);
  EXPECT_STREQ(vornpack::detail::vorn_error_module(), "looptest");
  EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "Function");
  EXPECT_EQ(written_numbers(out).size(), 0U);
}

// Skips blocks(), which fills at least two blocks, to reach the check on the block count.
TEST_F(VornImageLoop, NoBlocks) {
  InitOptions("usage", "version", nullptr, 0, &cb, ib, 0);
  int status = -5;
  ImageLoop(&cb, ib, combine, nullptr, nullptr, 1, &status);
  EXPECT_EQ(status, NotEnoughBlocks);
}

// ---- decisions offered to per-image functions ----------------------------------------------

TEST_F(VornImageLoop, WriteDecision) {
  InitOptions("usage", "version", nullptr, 0, &cb, ib, 2);
  ImgHeadBlk ihb[2]{};
  init_header_block(ihb, 0);
  init_header_block(ihb, 1);
  struct Case {
    VornLong add_I, add_V, loop_count, inc, finc, floop, loop;
    int expected;
  };
  // floopmax 2 and loopmax 5 throughout.
  const Case cases[] = {
      {0, 1, 1, 1, 1, 1, 1, 1},  // one image per cycle
      {0, 1, 3, 0, 1, 1, 4, 0},  // increment 0: not before the end of the file
      {0, 1, 3, 0, 1, 1, 5, 1},  // ... at the end of every file when the file number advances
      {0, 1, 3, 0, 0, 1, 5, 0},  // ... only at the very end when it does not
      {0, 1, 3, 0, 0, 2, 5, 1}, {1, 3, 2, 1, 1, 1, 2, 0},  // -add 3 after 2 cycles
      {1, 3, 3, 1, 1, 1, 3, 1},                            // ... after 3
      {1, 3, 1, 1, 1, 2, 5, 1},                            // ... and at the very end
      {1, 0, 9, 1, 1, 1, 5, 0},                            // -add 0: only at the very end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "add " << c.add_I << "/" << c.add_V << " count " << c.loop_count << " inc "
                 << c.inc << " finc " << c.finc << " floop " << c.floop << " loop " << c.loop);
    // IO_long takes the value first and the flag second, the reverse of the column order in the
    // table.
    cb.Add = IO_long{c.add_V, c.add_I};
    ihb[0].LoopCount = c.loop_count;
    ib[0].Inc.V = c.inc;
    ib[0].FInc.V = c.finc;
    EXPECT_EQ(image_to_write(&cb, ib, 0, ihb, c.floop, 2, c.loop, 5), c.expected);
    // Block 1 plays the part of an input, so the answer must be 0 in each row, even where the
    // output is due.
    EXPECT_EQ(image_to_write(&cb, ib, 1, ihb, c.floop, 2, c.loop, 5), 0);
  }

  // An output image counts as new until a cycle has been added to it, so a count of 0 gives 1 and
  // a count of 1 gives 0.
  ihb[0].ActualLoopCount = 0;
  EXPECT_EQ(ImageIsNew(0, ihb), 1);
  ihb[0].ActualLoopCount = 1;
  EXPECT_EQ(ImageIsNew(0, ihb), 0);
}

// For the range 2 to 6 in steps of 2, image 2 is first, 6 is last and 4 is neither. With increment
// 0, image 4 counts as last although Last is 6.
TEST_F(VornImageLoop, FirstAndLastImage) {
  InitOptions("usage", "version", nullptr, 0, &cb, ib, 2);
  ImgHeadBlk ihb[2]{};
  init_header_block(ihb, 0);
  init_header_block(ihb, 1);
  ib[1].First.V = 2;
  ib[1].Last.V = 6;
  ib[1].Inc.V = 2;
  const struct {
    VornLong imnum, inc;
    int first, last;
  } cases[] = {{2, 2, 1, 0}, {4, 2, 0, 0}, {6, 2, 0, 1}, {4, 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "image " << c.imnum << " inc " << c.inc);
    ihb[1].ImNum = c.imnum;
    ib[1].Inc.V = c.inc;
    EXPECT_EQ(ImageIsFirst(&cb, 1, ihb), c.first);
    EXPECT_EQ(ImageIsLast(&cb, 1, ihb), c.last);
  }
  // ImageLoop has not run since SetUp reset its state, so neither file series mode is on.
  EXPECT_EQ(Single2Multi(), 0);
  EXPECT_EQ(Multi2Single(), 0);
}

}  // namespace
