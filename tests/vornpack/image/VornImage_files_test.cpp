/*
 * Exercises image input and output of the vornpack library on small qmr files in a temporary
 * directory, from opening and closing through buffers, reading and writing to masks. Input
 * fixtures are built by the test's own writer, so the library's reader is checked against bytes it
 * did not produce; outputs are checked on their raw bytes and by reading them back. The fixture
 * holds one command block, three image blocks and three header blocks, and resets the libraries'
 * global state around each test. A typical output test opens block 0 as new, sets options, creates
 * the image, fills it, writes it, closes the file and only then inspects it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "qmrpack/expr/numio_internal.h"
#include "qmrpack/geometry/ipol.h"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn_test::float_bytes;
using vorn_test::QmrBlockDesc;
using vorn_test::QmrSymbols;
using vorn_test::TempDir;

// Block 0 is the output in these tests, blocks 1 and 2 are inputs; two inputs are needed to check
// the sharing of a stream.
constexpr int kBlocks = 3;
constexpr VornLong kInputMode = IO_Old | IO_FileProtect;

// One image of a fixture file: number, chain (1 images, -1 variances), extents, values and
// further header symbols in their stored form.
struct Image {
  // The sign of `chain` selects the block name in make_file: a positive one gives "1.Image.Psd",
  // any other "1.Image.Error".
  VornLong number = 1;
  VornLong chain = 1;
  int dim_1 = 2;
  int dim_2 = 3;
  // The number of values need not be dim_1 * dim_2. One case stores fewer on purpose to get a
  // binary section that is too short for its header.
  std::vector<float> values;
  QmrSymbols keys;
};

// Rounds up to a multiple of 512: 24 bytes give (24 + 511) / 512 * 512 = 512, while 0 and 512 stay
// as they are.
std::size_t round512(std::size_t n) { return (n + 511) / 512 * 512; }

// The keys of the block `id` ("1.Image.Psd") of a qmr file, in the order they stand in it.
std::vector<std::string> header_keys(const std::string& bytes, const std::string& id) {
  // The text before the number and the " ;" after the name make the match exact, so looking for
  // image 1 does not stop at image 11.
  const std::string tag = "QMR_DataBlockID = " + id + " ;";
  const std::size_t at = bytes.find(tag);
  if (at == std::string::npos) return {};
  // The tag lies inside the header, so the opening brace is searched backwards and the closing one
  // forwards. A '}' inside a value after the tag would end the list early.
  const std::size_t begin = bytes.rfind('{', at);
  const std::size_t end = bytes.find('}', at);
  std::vector<std::string> keys;
  std::size_t line = begin + 1;
  while (line < end) {
    std::size_t next = bytes.find('\n', line);
    // The last piece before the brace has no newline of its own. Clamping `next` to `end` keeps
    // the scan inside this header, and the step to end + 1 then finishes the loop.
    if (next == std::string::npos || next > end) next = end;
    const std::string text = bytes.substr(line, next - line);
    // Lines without " = ", such as the rest of the line after the opening brace, add no key.
    // Splitting at the first " = " keeps an equals sign within a value out of the key.
    const std::size_t eq = text.find(" = ");
    if (eq != std::string::npos) keys.push_back(text.substr(0, eq));
    line = next + 1;
  }
  return keys;
}

// Shared setting of the file tests. Google Test builds a new object for each test, so blocks,
// image numbers and directory start fresh, while the library state is global and has to be reset
// by hand.
class VornImageFiles : public ::testing::Test {
 protected:
  // The resets come first because the state is process-wide and an earlier test may have left
  // streams, errors or options behind. InitOptions then sets up `cb` and `ib`, and each header
  // block is initialized with its own index, which PrintedHeaderBlock later sees as blkno.
  void SetUp() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    qmrpack::detail::ipol_reset_state();
    vornpack::detail::vorn_error_reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
    InitOptions("usage", "version", nullptr, 0, &cb, ib, kBlocks);
    for (int i = 0; i < kBlocks; ++i) init_header_block(ihb, i);
  }

  void TearDown() override {
    // Images are given back before the states are reset, while the bookkeeping they were allocated
    // under is still in place.
    for (ImgHeadBlk& h : ihb) free_image_memory(&h);
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::reset_state();
    vornpack::detail::vorn_option_reset_state();
    vornpack::detail::vorn_image_reset_state();
  }

  // A fixture file written without the library.
  std::string make_file(const std::string& name, const std::vector<Image>& images) {
    // Turns each Image into one block, in the order given, so a test decides where an image stands
    // in the file. An existing file of the same name is replaced, which lets loops use one name
    // again.
    std::vector<QmrBlockDesc> blocks;
    for (const Image& im : images) {
      const std::string binary = float_bytes(im.values);
      QmrBlockDesc block;
      // The binary size in the header is the padded one: a 2 x 3 image has 6 * 4 = 24 bytes of
      // data and announces 512.
      block.symbols = {{"QMR_DataBlockID",
                        std::to_string(im.number) + (im.chain > 0 ? ".Image.Psd" : ".Image.Error")},
                       {"QMR_BinarySize", std::to_string(round512(binary.size()))},
                       {"ByteOrder", "LowByteFirst"},
                       {"DataType", "FloatValue"},
                       {"Dim_1", std::to_string(im.dim_1)},
                       {"Dim_2", std::to_string(im.dim_2)}};
      // The extra symbols follow the fixed ones and keep their stored text, so units, expressions
      // and bad values reach the reader unchanged.
      block.symbols.insert(block.symbols.end(), im.keys.begin(), im.keys.end());
      block.header_size = 1024;
      block.binary = binary;
      block.binary_size = round512(binary.size());
      blocks.push_back(block);
    }
    const std::string path = dir.file(name);
    vorn_test::write_file(path, vorn_test::qmr_file_bytes(blocks));
    return path;
  }

  // The standard input is image 1 with 2 x 3 pixels of values 1 to 6. All values differ, so a
  // shifted or swapped pixel shows up. Each call writes in.qmr anew.
  std::string input_file(const QmrSymbols& keys = {}) {
    return make_file("in.qmr", {{1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, keys}});
  }

  int open(int blkno, const std::string& name, VornLong mode = kInputMode) {
    // No test expects the status -5, so a call that forgets to set its status is noticed. The
    // other tests preset their statuses and results for the same reason.
    int status = -5;
    OpenImageFile(&cb, ib, blkno, name.c_str(), 1, mode, &status);
    return status;
  }

  void close(int blkno) {
    int status = -5;
    // Uses EXPECT rather than ASSERT, so a failed close is reported and the rest of the test still
    // runs.
    CloseImageFile(&cb, ib, blkno, &status);
    EXPECT_EQ(status, Success);
  }

  // Sets an option text of an image block as an option word would.
  template <typename Option>
  static void option(Option& o, const char* text) {
    CopyLine(text, o.V, IO_len, 0);
    o.I = 1;
  }

  // An output image of `dim_1` x `dim_2` values in block 0 (file opened "new"), created from no
  // template, with `values` as data.
  void new_output(const std::string& name, int dim_1, int dim_2, const std::vector<float>& values,
                  const char* dummy = nullptr) {
    // ASSERT macros need a function returning void, which is why this helper returns nothing. A
    // failed ASSERT leaves only the helper; the calling test goes on. The dimension and dummy
    // options must be set before NewImage, which has no template to take them from.
    ASSERT_EQ(open(0, dir.file(name), IO_New), Success);
    option(ib[0].Dim[1], std::to_string(dim_1).c_str());
    option(ib[0].Dim[2], std::to_string(dim_2).c_str());
    if (dummy != nullptr) option(ib[0].Dummy, dummy);
    int status = -5;
    NewImage(&cb, ib, 0, num, ihb, nullptr, nullptr, &status);
    ASSERT_EQ(status, Success);
    ASSERT_EQ(ihb[0].I, 1);
    // Guards the copy below: more values than dim_1 * dim_2 would run past the end of the image
    // buffer.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(dim_1 * dim_2));
    std::copy(values.begin(), values.end(), ihb[0].Data);
  }

  // Writes the output image, closes its file and returns the file's bytes.
  std::string write_output(const std::string& name) {
    int status = -5;
    WriteImage(&cb, ib, 0, ihb, &status);
    EXPECT_EQ(status, Success);
    // The file is read back only after it is closed, since data may still be on its way to the
    // file before. The image itself stays in ihb[0], so a test that creates several outputs frees
    // it between them.
    close(0);
    return vorn_test::read_file(dir.file(name));
  }

  struct Array {
    // Element 0 is the number of dimensions and the extents follow, so a 2 x 2 image gives {2, 2,
    // 2}.
    std::vector<QmrLong> dim;
    std::vector<float> values;
  };

  // Image `number` of chain `chain` of `path`, read by the library.
  static Array read_array(const std::string& path, QmrLong number, QmrLong chain) {
    Array a;
    int err = -5;
    int status = -5;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0);
    // Null pointers and a size of 0 leave it to the library to provide the arrays. The writer test
    // further down passes a buffer of its own instead.
    QmrLong* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    qmr_read_data(stream, number, chain, &dim, &size, &data, MFloat, &err, &status);
    EXPECT_EQ(status, status_success) << qmr_report_data_error(err);
    if (status == status_success) {
      // dim[0] extents follow the count itself, hence dim[0] + 1 elements: three for an image.
      // `size` is in bytes, so 16 bytes make 4 floats.
      a.dim.assign(dim, dim + dim[0] + 1);
      const auto* f = static_cast<const float*>(data);
      a.values.assign(f, f + size / sizeof(float));
    }
    qmr_close_data_file(stream, &err, &status);
    return a;
  }

  // The decoded value of `key` of image `number` of chain `chain`, "<missing>" when absent.
  static std::string read_key(const std::string& path, QmrLong number, QmrLong chain,
                              const char* key) {
    int err = -5;
    int status = -5;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0);
    const char* value = nullptr;
    const int found = qmr_read_header_string(stream, number, chain, key, &value, &err, &status);
    // The value is copied into a string before the stream is closed, so the result does not depend
    // on the library's pointer afterwards. A key that is not found and a failed read both end as
    // "<missing>".
    std::string text = found != 0 && status == status_success ? value : "<missing>";
    qmr_close_data_file(stream, &err, &status);
    return text;
  }

  CmdBlk cb{};
  ImgBlk ib[kBlocks]{};
  ImgHeadBlk ihb[kBlocks]{};
  // The image number wanted for each block. Tests change the entry of a block before the read or
  // the creation it applies to.
  VornLong num[kBlocks] = {1, 1, 1};
  TempDir dir;
};

// ---- opening and closing -------------------------------------------------------------------

TEST_F(VornImageFiles, OpenStatusesOfMissingOpenAndUnresolvableFiles) {
  const std::string in = input_file();
  // A missing file in an existing directory is "not found" and leaves the block without a stream.
  // A path whose directory does not exist, further down, is a file name error instead and records
  // the routine and the name.
  EXPECT_EQ(open(1, dir.file("none.qmr")), FileNotFound);
  EXPECT_EQ(ib[1].Stream, -1);

  ASSERT_EQ(open(1, in), Success);
  EXPECT_GE(ib[1].Stream, 0);
  EXPECT_STREQ(ib[1].FileName, in.c_str());
  const int stream = ib[1].Stream;
  // Opening a block that is already open changes nothing: the call reports it, and stream and mode
  // stay those of the first call even though another mode is asked for.
  EXPECT_EQ(open(1, in, IO_Dummy), FileAlreadyOpened);
  EXPECT_EQ(ib[1].Stream, stream);
  EXPECT_EQ(ib[1].StreamOpenMode, kInputMode);  // the open stream keeps its mode

  EXPECT_EQ(open(2, "/no/such/directory/a.qmr"), FileNameError);
  EXPECT_STREQ(vornpack::detail::vorn_error_routine(), "OpenImageFile");
  EXPECT_STREQ(vornpack::detail::vorn_error_message(), "/no/such/directory/a.qmr");

  int status = -5;
  // The comparison ignores the ",1,2" after the name. The last call asks about block 2, which was
  // not opened successfully, so the same file does not count there.
  EXPECT_EQ(AlreadyOpened(&cb, ib, 1, (in + ",1,2").c_str(), 1, &status), 1);
  EXPECT_EQ(AlreadyOpened(&cb, ib, 1, dir.file("other.qmr").c_str(), 1, &status), 0);
  EXPECT_EQ(AlreadyOpened(&cb, ib, 2, in.c_str(), 1, &status), 0);
}

TEST_F(VornImageFiles, FileNumberFillsThePatternAndParametersAreDropped) {
  make_file("s007.qmr", {{1, 1, 1, 1, {1}, {}}});
  int status = -5;
  // File number 7 replaces the three '%' padded with zeros, giving "s007", and everything from the
  // first comma on is cut off. The block keeps the resolved name and the number.
  OpenImageFile(&cb, ib, 1, dir.file("s%%%.qmr,3,4").c_str(), 7, kInputMode, &status);
  ASSERT_EQ(status, Success);
  EXPECT_STREQ(ib[1].FileName, dir.file("s007.qmr").c_str());
  EXPECT_EQ(ib[1].FileNumber, 7);
}

TEST_F(VornImageFiles, TwoBlocksOnOneFileShareTheStreamUntilBothAreClosed) {
  const std::string in = input_file();
  ASSERT_EQ(open(1, in), Success);
  ASSERT_EQ(open(2, in), Success);
  const int stream = ib[1].Stream;
  EXPECT_EQ(ib[2].Stream, stream);
  // Block 2 still uses the stream, so closing block 1 must only detach that block. The stream goes
  // on serving header queries and a full read until block 2 is closed too.
  EXPECT_EQ(StreamCanBeClosed(&cb, ib, 1), 0);

  close(1);
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_STREQ(ib[1].FileName, "");
  int err = -5;
  int status = -5;
  EXPECT_EQ(qmr_test_header(stream, 1, 1, &err, &status), 1);
  EXPECT_EQ(status, status_success);
  num[2] = 1;
  EXPECT_EQ(ReadImage(&cb, ib, 2, num, ihb, &status), 1);
  EXPECT_EQ(status, Success);

  EXPECT_EQ(StreamCanBeClosed(&cb, ib, 2), 1);
  close(2);
  // With the last user gone the stream number is no longer valid, which shows that the second
  // close really closed the file.
  qmr_test_header(stream, 1, 1, &err, &status);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(err, NoFileOpen);
}

TEST_F(VornImageFiles, DummyFileIsNeverOpenedAndReadsAsDummyImage) {
  ASSERT_EQ(open(1, DummyFileName), Success);
  EXPECT_EQ(ib[1].Stream, -1);
  // The block was opened with the ordinary input mode; the dummy bit comes from the file name
  // alone.
  EXPECT_NE(ib[1].StreamOpenMode & IO_Dummy, 0);
  int err = -5;
  int status = -5;
  EXPECT_EQ(qmr_search_stream(DummyFileName, "read", &err, &status), -1);

  VornLong first = -5;
  VornLong last = -5;
  SearchMinMaxImage(&cb, ib, 1, &first, &last, &status);
  EXPECT_EQ(status, Success);
  // First 1 and last 0 form an empty range, so a loop from first to last runs zero times.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 0);

  // No file supplies the dimensions here, so they come from the options. The result has 3 * 4 = 12
  // pixels, all equal to the dummy option, and no variance array because none was asked for.
  option(ib[1].Dim[1], "3");
  option(ib[1].Dim[2], "4");
  option(ib[1].Dummy, "-5");
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[1].I, 1);
  ASSERT_EQ(ihb[1].Dim[1], 3);
  ASSERT_EQ(ihb[1].Dim[2], 4);
  EXPECT_THAT(std::vector<float>(ihb[1].Data, ihb[1].Data + 12),
              ElementsAreArray(std::vector<float>(12, -5.0F)));
  EXPECT_EQ(ihb[1].VarDat, nullptr);

  // An output block on the dummy file writes nothing and succeeds.
  ASSERT_EQ(open(0, DummyFileName, IO_New), Success);
  option(ib[0].Dim[1], "2");
  option(ib[0].Dim[2], "2");
  NewImage(&cb, ib, 0, num, ihb, nullptr, nullptr, &status);
  ASSERT_EQ(status, Success);
  WriteImage(&cb, ib, 0, ihb, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(qmr_search_stream(DummyFileName, "read", &err, &status), -1);
}

TEST_F(VornImageFiles, SearchMinMaxImageOfFile) {
  // The images stand in the order 3, 10, 7. Taking the last one in the file would give 7, so the
  // expected 10 shows that the numbers themselves are compared.
  const std::string path = make_file(
      "three.qmr", {{3, 1, 1, 1, {1}, {}}, {10, 1, 1, 1, {2}, {}}, {7, 1, 1, 1, {3}, {}}});
  ASSERT_EQ(open(1, path), Success);
  VornLong first = -5;
  VornLong last = -5;
  int status = -5;
  SearchMinMaxImage(&cb, ib, 1, &first, &last, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(last, 10);
}

// ---- reading -------------------------------------------------------------------------------

TEST_F(VornImageFiles, ReadsHeaderValuesAndDataOfAnIndependentlyWrittenFile) {
  // Several values need evaluation: "2_mm" becomes 2e-3 in metres, "30_deg" becomes pi / 6 in
  // radians and "2*3" becomes 6. The codes are given in mixed case ("waxs", "ANGLE") to check that
  // case does not matter.
  const std::string in = input_file({{"Dummy", "-1"},
                                     {"DDummy", "0.5"},
                                     {"Offset_1", "10"},
                                     {"Offset_2", "-3"},
                                     {"Center_1", "2.5"},
                                     {"Center_2", "4"},
                                     {"BSize_1", "2"},
                                     {"BSize_2", "3"},
                                     {"PSize_1", "1e-4"},
                                     {"PSize_2", "2_mm"},
                                     {"SampleDistance", "0.1"},
                                     {"WaveLength", "1e-10"},
                                     {"DetectorRotation_1", "30_deg"},
                                     {"DetectorRotation_2", "2*3"},
                                     {"DetectorRotation_3", "-0.5"},
                                     {"Title", "a title"},
                                     {"Time", "noon"},
                                     {"RasterOrientation", "3"},
                                     {"ProjectionType", "waxs"},
                                     {"AxisType_1", "ANGLE"},
                                     {"AxisType_2", "Numerator"}});
  ASSERT_EQ(open(1, in), Success);
  int status = -5;
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  const ImgHeadBlk& h = ihb[1];
  EXPECT_EQ(h.I, 1);
  EXPECT_EQ(h.ImNum, 1);
  EXPECT_THAT((std::vector<VornLong>{h.Dim[0], h.Dim[1], h.Dim[2]}), ElementsAre(2, 2, 3));
  EXPECT_THAT(std::vector<float>(h.Data, h.Data + 6), ElementsAre(1, 2, 3, 4, 5, 6));

  const struct {
    const char* name;
    // The tables hold references into ihb[1] and no copies, so they are valid only as long as that
    // header block holds this image.
    const IO_float& field;
    float expected;
  } floats[] = {{"Dummy", h.Dummy, -1.0F},
                {"DDummy", h.DDummy, 0.5F},
                {"Offset_1", h.Offset[1], 10.0F},
                {"Offset_2", h.Offset[2], -3.0F},
                {"Center_1", h.Center[1], 2.5F},
                {"Center_2", h.Center[2], 4.0F},
                {"BSize_1", h.BinSiz[1], 2.0F},
                {"BSize_2", h.BinSiz[2], 3.0F},
                {"PSize_1", h.PixSiz[1], 1e-4F},
                {"PSize_2", h.PixSiz[2], 2e-3F},
                {"SampleDistance", h.SampleDistance, 0.1F},
                {"WaveLength", h.WaveLength, 1e-10F},
                {"DetectorRotation_1", h.DetRot[1], static_cast<float>(M_PI / 6.0)},
                {"DetectorRotation_2", h.DetRot[2], 6.0F},
                {"DetectorRotation_3", h.DetRot[3], -0.5F}};
  for (const auto& f : floats) {
    SCOPED_TRACE(f.name);
    // Compared with a tolerance of a few units in the last place, because converted values such as
    // pi / 6 need not round exactly as the expected constant does.
    EXPECT_FLOAT_EQ(f.field.V, f.expected);
    EXPECT_EQ(f.field.I, 1);
  }
  EXPECT_STREQ(h.Title.V, "a title");
  EXPECT_STREQ(h.Time.V, "noon");
  EXPECT_EQ(h.Title.I, 1);
  const struct {
    const char* name;
    const IO_long& field;
    VornLong expected;
  } longs[] = {{"RasterOrientation", h.Orientation, 3},
               {"ProjectionType", h.Projection, IO_ProWaxs},
               {"AxisType_1", h.AxisType[1], IO_AxisTypeAngle},
               {"AxisType_2", h.AxisType[2], IO_AxisTypeNumerator}};
  for (const auto& l : longs) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.field.V, l.expected);
    EXPECT_EQ(l.field.I, 1);
  }
}

TEST_F(VornImageFiles, HeaderOnlyReadLeavesDataAlone) {
  ASSERT_EQ(open(1, input_file({{"Title", "t"}})), Success);
  int status = -5;
  EXPECT_EQ(ReadImageHeader(&cb, ib, 1, num, ihb, &status), 1);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ihb[1].I, 1);
  // The header read fills dimensions and texts but allocates nothing, so callers must not use Data
  // after it.
  EXPECT_EQ(ihb[1].Data, nullptr);
  EXPECT_EQ(ihb[1].Dim[1], 2);
  EXPECT_STREQ(ihb[1].Title.V, "t");
}

// A missing image is "not found" with the file library's status; the caller decides what it
// means (the image loop reports it as missing, the dialogue stops).
TEST_F(VornImageFiles, MissingImageIsNotFound) {
  // Runs with and without passing the header on, since the failure must look the same both ways.
  // The close at the end of each pass is needed: opening a block that is still open is refused.
  for (int pass : {0, 1}) {
    SCOPED_TRACE(pass);
    cb.PassHeader.V = pass;
    ASSERT_EQ(open(1, input_file()), Success);
    num[1] = 7;
    int status = -5;
    EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 0);
    EXPECT_EQ(status, ExternalErrorReport);
    EXPECT_EQ(ihb[1].I, 0);
    EXPECT_EQ(ihb[1].Data, nullptr);
    close(1);
  }
}

TEST_F(VornImageFiles, ReadingAClosedBlockFails) {
  int status = -5;
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 0);
  EXPECT_EQ(status, FileMustBeOpened);
}

TEST_F(VornImageFiles, BadInputEndsInAStatusWithKeyOrFileAsMessage) {
  struct Case {
    const char* name;
    std::vector<Image> images;
    // Found and status are separate results: in these cases the image exists, so 1 is returned,
    // yet it cannot be used and the status tells why. A caller has to check both.
    int found;
    int status;
    const char* message;  // null: the input file's name
  };
  // The absurd size needs 100000 * 100000 * 4 bytes, about 40 GB, and must be refused from the
  // header alone. The truncated image needs 300 * 300 * 4 = 360000 bytes but its block has 512.
  const Case cases[] = {
      {"orientation 17",
       {{1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, {{"RasterOrientation", "17"}}}},
       1,
       InvalidOrientation,
       "RasterOrientation"},
      {"value does not evaluate",
       {{1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, {{"Dummy", "abc("}}}},
       1,
       ExternalErrorReport,
       "Dummy"},
      {"absurd dimensions",
       {{1, 1, 100000, 100000, {1}, {}}},
       1,
       NotEnoughMemoryAvailable,
       nullptr},
      // The binary section is far shorter than the array it describes.
      {"truncated data", {{1, 1, 300, 300, {1, 2, 3}, {}}}, 1, ExternalErrorReport, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_file("bad.qmr", c.images);
    ASSERT_EQ(open(1, path), Success);
    int status = -5;
    EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), c.found);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ihb[1].I, 0);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(),
                 c.message != nullptr ? c.message : path.c_str());
    close(1);
  }
}

TEST_F(VornImageFiles, DimensionsByOptionThatDisagreeWithTheFileAreRefused) {
  ASSERT_EQ(open(1, input_file()), Success);
  // The options ask for 1 x 1 while the file has 2 x 3. The smaller size would fit, but the read
  // does not crop; it fails.
  option(ib[1].Dim[1], "1");
  option(ib[1].Dim[2], "1");
  int status = -5;
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  EXPECT_EQ(status, SizeMismatch);
}

TEST_F(VornImageFiles, VarianceIsReadFromTheNegativeMemoryOrStartsAtZero) {
  cb.CreateVariance.V = 1;
  const std::string with = make_file(
      "var.qmr",
      {{1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, {}}, {1, -1, 2, 3, {.1F, .2F, .3F, .4F, .5F, .6F}, {}}});
  ASSERT_EQ(open(1, with), Success);
  int status = -5;
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_NE(ihb[1].VarDat, nullptr);
  EXPECT_THAT(std::vector<float>(ihb[1].VarDat, ihb[1].VarDat + 6),
              ElementsAre(.1F, .2F, .3F, .4F, .5F, .6F));
  close(1);

  // This file has no variance block, so the array must start at zero. The same header block held
  // .1 to .6 just before, so leftovers of the first read would show.
  ASSERT_EQ(open(1, input_file()), Success);
  EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_NE(ihb[1].VarDat, nullptr);
  EXPECT_THAT(std::vector<float>(ihb[1].VarDat, ihb[1].VarDat + 6), ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST_F(VornImageFiles, VarianceOfOtherDimensionsFailsWithThreeErrorLines) {
  cb.CreateVariance.V = 1;
  // 2 x 3 and 3 x 2 both have 6 pixels, so comparing only the number of values would miss the
  // difference; the extents must be compared one by one.
  const std::string path = make_file(
      "var.qmr", {{1, 1, 2, 3, {1, 2, 3, 4, 5, 6}, {}}, {1, -1, 3, 2, {1, 1, 1, 1, 1, 1}, {}}});
  ASSERT_EQ(open(1, path), Success);
  int status = -5;
  testing::internal::CaptureStderr();
  // The result is kept and checked after the capture has ended, so that stderr is restored before
  // any expectation is evaluated.
  const int found = ReadImage(&cb, ib, 1, num, ihb, &status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Dimensions of data array and variance array are different\n"
            "           2d data array[ 2, 3]\n"
            "       2d variance array[ 3, 2]\n");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(ihb[1].I, 0);
}

TEST_F(VornImageFiles, PassedHeaderHoldsEveryKeyOfTheImage) {
  cb.PassHeader.V = 1;
  ASSERT_EQ(open(1, input_file({{"Extra", "kept"}})), Success);
  int status = -5;
  ASSERT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  EXPECT_STREQ(ihb[1].Header.V, "i1");
  EXPECT_EQ(ihb[1].Header.I, 1);

  // The output created from it receives the list, and freeing the output leaves the list to
  // the input that read it.
  const std::string out = dir.file("out.qmr");
  ASSERT_EQ(open(0, out, IO_New), Success);
  NewImage(&cb, ib, 0, num, ihb, &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  // Frees the first output and creates a second one from the same input. This works only if the
  // header list still belongs to the input; had the output freed it, "Extra" would be lost from
  // image 2.
  free_image_memory(&ihb[0]);
  num[0] = 2;
  NewImage(&cb, ib, 0, num, ihb, &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  const std::string bytes = write_output("out.qmr");
  EXPECT_EQ(read_key(out, 2, 1, "Extra"), "kept");
  EXPECT_THAT(header_keys(bytes, "2.Image.Psd"), testing::Contains("Extra"));
}

// ---- memory --------------------------------------------------------------------------------

TEST_F(VornImageFiles, AllocationSizesAndRefusals) {
  struct Case {
    VornLong d_1, d_2;
    int status;
    bool data;
  };
  // A zero extent is a valid empty image without data, whereas a negative one is refused. The last
  // case needs about 1.8e19 bytes, more than a signed 64-bit number holds, so a product taken
  // without care would overflow instead of being refused.
  const Case cases[] = {{3, 4, Success, true},
                        {0, 5, Success, false},
                        {-1, 4, NotEnoughMemoryAvailable, false},
                        {100000, 100000, NotEnoughMemoryAvailable, false},
                        {2147483647, 2147483647, NotEnoughMemoryAvailable, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d_1 << " x " << c.d_2);
    ImgHeadBlk h{};
    init_header_block(&h, 0);
    const VornLong Dim[3] = {2, c.d_1, c.d_2};
    int status = -5;
    alloc_image_memory(&cb, Dim, &h, 7.0F, 1, 1, -1.0F, 1, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(h.Data != nullptr, c.data);
    if (c.data) {
      // For 3 x 4 pixels the length is 3 * 4 * 4 = 48 bytes. Looking at the last pixel, index 11,
      // shows that the fill value reached the end of the buffer.
      EXPECT_EQ(h.ImgByteLen, static_cast<std::size_t>(c.d_1 * c.d_2 * 4));
      EXPECT_EQ(h.Data[c.d_1 * c.d_2 - 1], 7.0F);
      EXPECT_EQ(h.VarDat[0], -1.0F);
    }
    // Freeing is done after refused allocations too and must leave both pointers null, so cleanup
    // needs no case distinction.
    free_image_memory(&h);
    EXPECT_EQ(h.Data, nullptr);
    EXPECT_EQ(h.VarDat, nullptr);
  }
}

TEST_F(VornImageFiles, FreedBuffersAreHandedOutAgainForTheSameSize) {
  const VornLong Dim[3] = {2, 64, 64};
  int status = -5;
  alloc_image_memory(&cb, Dim, &ihb[1], 0.0F, 0, 0, 0.0F, 0, &status);
  ASSERT_EQ(status, Success);
  const float* first = ihb[1].Data;
  free_image_memory(&ihb[1]);

  const VornLong Other[3] = {2, 32, 64};
  // Asks for half the size while the freed buffer is available. It must not be used up for this,
  // or the following request for 64 x 64 could not get it back. `first` serves only as an address
  // to compare and is not read through.
  alloc_image_memory(&cb, Other, &ihb[2], 0.0F, 0, 0, 0.0F, 0, &status);
  EXPECT_NE(ihb[2].Data, first);
  alloc_image_memory(&cb, Dim, &ihb[1], 0.0F, 0, 0, 0.0F, 0, &status);
  EXPECT_EQ(ihb[1].Data, first);
}

// An output image given back while the background writer still stores it is not handed out
// again: the next image of its size gets another buffer, and whatever is stored into that one
// leaves the file as the first image was. Each round writes a 40 MiB image, gives it back and
// at once asks for a buffer of its size (the writer is then mostly still at work).
TEST_F(VornImageFiles, ABufferTheWriterStoresIsNotHandedOutAgain) {
  // 2560 * 4096 floats of 4 bytes make exactly 40 MiB, enough for the write to still be going on
  // when the buffer is given back.
  const VornLong Dim[3] = {2, 2560, 4096};
  const std::size_t count = 2560u * 4096u;
  const QmrLong qdim[3] = {2, 2560, 4096};
  const std::string path = dir.file("written.qmr");
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
  ASSERT_GE(stream, 0);
  for (QmrLong round = 1; round <= 3; ++round) {
    alloc_image_memory(&cb, Dim, &ihb[0], 0.0F, 0, 0, 0.0F, 0, &status);
    ASSERT_EQ(status, Success);
    float* written = ihb[0].Data;
    std::fill(written, written + count, static_cast<float>(round));
    // Must come before the write call, as it announces that this array may be stored later by the
    // background writer. From then on the pixels must stay unchanged until they are stored.
    qmr_defer_array_write(written);
    qmr_write_data(stream, round, 1, qdim, written, MFloat, &err, &status);
    ASSERT_EQ(status, status_success);
    free_image_memory(&ihb[0]);
    alloc_image_memory(&cb, Dim, &ihb[1], 0.0F, 0, 0, 0.0F, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(qmr_deferred_write_uses(ihb[1].Data), 0) << round;
    // Had the pending buffer been handed out, -9 would replace the round's number in the file, and
    // the count at the end would fall short.
    std::fill(ihb[1].Data, ihb[1].Data + count, -9.0F);
    free_image_memory(&ihb[1]);
  }
  // The close comes before the file is opened for reading, and its status is checked because a
  // deferred write may fail after qmr_write_data has returned.
  qmr_close_data_file(stream, &err, &status);
  ASSERT_EQ(status, status_success);
  const int reader = qmr_open_data_file(path.c_str(), "read", &err, &status);
  ASSERT_GE(reader, 0);
  std::vector<float> back(count);
  for (QmrLong round = 1; round <= 3; ++round) {
    // Reads into the vector: `data` points at it and `size` tells its length in bytes.
    void* data = back.data();
    std::size_t size = back.size() * sizeof(float);
    QmrLong* got_dim = nullptr;
    qmr_read_data(reader, round, 1, &got_dim, &size, &data, MFloat, &err, &status);
    ASSERT_EQ(status, status_success) << round;
    EXPECT_EQ(std::count(back.begin(), back.end(), static_cast<float>(round)),
              static_cast<std::ptrdiff_t>(count))
        << round;
  }
  qmr_close_data_file(reader, &err, &status);
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(VornImageFiles, WrittenKeysStandInTheFileLibrarysOrder) {
  new_output("out.qmr", 2, 2, {1, 2, 3, 4}, "-1");
  ImgHeadBlk& h = ihb[0];
  // Only some fields are set, to show what follows from that. BSize_2 is written as 1 although
  // only the first bin size is set, rotation 3 is written as 0_deg because it was set to zero, and
  // rotation 2, never set, is absent.
  auto set = [](IO_float& f, float v) {
    f.V = v;
    f.I = 1;
  };
  set(h.Center[1], 1.5F);
  set(h.Center[2], 2.5F);
  set(h.PixSiz[1], 1e-4F);
  set(h.PixSiz[2], 1e-4F);
  set(h.BinSiz[1], 2.0F);
  set(h.SampleDistance, 0.5F);
  set(h.WaveLength, 1e-10F);
  set(h.DetRot[1], static_cast<float>(M_PI / 6.0));
  set(h.DetRot[3], 0.0F);
  CopyLine("title", h.Title.V, IO_len, 0);
  h.Title.I = 1;
  CopyLine("time", h.Time.V, IO_len, 0);
  h.Time.I = 1;
  h.Orientation = {5, 1};
  h.Projection = {IO_ProWaxs, 1};
  h.AxisType[1] = {IO_AxisTypeAngle, 1};
  h.AxisType[2] = {IO_AxisTypeDistance, 1};  // a default: left out

  const std::string bytes = write_output("out.qmr");
  // ElementsAre fixes the complete list and its order, so an additional, missing or moved key
  // fails. The order is not that of the assignments above: ProjectionType comes before
  // RasterOrientation.
  EXPECT_THAT(
      header_keys(bytes, "1.Image.Psd"),
      ElementsAre("QMR_DataBlockID", "QMR_BinarySize", "QMR_HeaderSize", "ByteOrder", "DataType",
                  "Dim_1", "Dim_2", "Title", "Time", "Dummy", "DDummy", "Offset_1", "Offset_2",
                  "Center_1", "Center_2", "BSize_1", "BSize_2", "PSize_1", "PSize_2",
                  "SampleDistance", "WaveLength", "DetectorRotation_1", "DetectorRotation_3",
                  "ProjectionType", "RasterOrientation", "AxisType_1", "HeaderID", "Compression",
                  "Image", "Size", "VornDataVersion"));
  // The stored lines, as an independent reader sees them.
  for (const char* line : {"VornDataVersion = 2.40 ;\r\n", "Dummy = -1 ;\r\n", "DDummy = 0.1 ;\r\n",
                           "Offset_1 = 0 ;\r\n", "BSize_1 = 2 ;\r\n", "BSize_2 = 1 ;\r\n",
                           "DetectorRotation_1 = 30_deg ;\r\n", "DetectorRotation_3 = 0_deg ;\r\n",
                           "RasterOrientation = 5 ;\r\n", "ProjectionType = Waxs ;\r\n",
                           "AxisType_1 = Angle ;\r\n", "Title = title ;\r\n"}) {
    // Whole lines are compared, including spacing, units and the "\r\n" ending, because other
    // programs read this text.
    EXPECT_THAT(bytes, HasSubstr(line));
  }
}

TEST_F(VornImageFiles, BinSizesAndOrientationAreWrittenOnlyWhenTheyTellSomething) {
  struct Case {
    const char* name;
    IO_float bin_1, bin_2;
    IO_long orientation;
    bool header;
    std::vector<const char*> present, absent;
  };
  // Any bin size other than 1 brings both keys. A bin size of 1 is written only for the coordinate
  // where it was set, and orientation 1 only when a header is passed on, where an inherited
  // orientation could otherwise be left standing.
  const Case cases[] = {
      {"defaults", {1, 0}, {1, 0}, {1, 1}, false, {}, {"BSize_1", "BSize_2", "RasterOrientation"}},
      {"bin size 2", {2, 0}, {1, 0}, {1, 0}, false, {"BSize_1", "BSize_2"}, {}},
      {"bin size 2 of coordinate 2", {1, 0}, {2, 0}, {1, 0}, false, {"BSize_1", "BSize_2"}, {}},
      {"bin size 1 set", {1, 0}, {1, 1}, {1, 0}, false, {"BSize_2"}, {"BSize_1"}},
      {"orientation 3", {1, 0}, {1, 0}, {3, 1}, false, {"RasterOrientation"}, {}},
      {"orientation 1 with header", {1, 0}, {1, 0}, {1, 1}, true, {"RasterOrientation"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(++n) + ".qmr";
    new_output(name, 1, 1, {1});
    ihb[0].BinSiz[1] = c.bin_1;
    ihb[0].BinSiz[2] = c.bin_2;
    ihb[0].Orientation = c.orientation;
    if (c.header) {
      // Only the name of a list is set; no input was read in this test. That is enough to have
      // orientation 1 written.
      CopyLine("i1", ihb[0].Header.V, IO_len, 0);
      ihb[0].Header.I = 1;
    }
    const std::vector<std::string> keys = header_keys(write_output(name), "1.Image.Psd");
    for (const char* k : c.present) EXPECT_THAT(keys, testing::Contains(k));
    for (const char* k : c.absent) EXPECT_THAT(keys, testing::Not(testing::Contains(k)));
    // The next case creates another image in the same header block, so this one is given back
    // first.
    free_image_memory(&ihb[0]);
  }
}

TEST_F(VornImageFiles, HistoryOfTheFirstInputIsContinued) {
  // The history of this run is started and filled before the image is read. The input already has
  // History-1, so the new line becomes History-2, and the argument with a blank is put in quotes.
  qmr_history_new(VornHistoryKey);
  qmr_history_argv(VornHistoryKey, "vorn_pinv");
  qmr_history_argv(VornHistoryKey, "a b");
  ASSERT_EQ(open(1, input_file({{"History-1", "first step"}})), Success);
  int status = -5;
  ASSERT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_EQ(open(0, dir.file("out.qmr"), IO_New), Success);
  NewImage(&cb, ib, 0, num, ihb, &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  const std::string bytes = write_output("out.qmr");
  const std::string out = dir.file("out.qmr");
  EXPECT_EQ(read_key(out, 1, 1, "History-1"), "first step");
  EXPECT_EQ(read_key(out, 1, 1, "History-2"), "vorn_pinv \"a b\"");
  const std::vector<std::string> keys = header_keys(bytes, "1.Image.Psd");
  EXPECT_THAT(keys, testing::Contains("History-2"));
}

TEST_F(VornImageFiles, VarianceGoesToTheNegativeMemoryWithDummyMinusOne) {
  cb.CreateVariance.V = 1;
  new_output("out.qmr", 2, 2, {1, 2, 3, 4});
  ASSERT_NE(ihb[0].VarDat, nullptr);
  // The variance of a new output starts as dummies (-1), unlike that of an input without a
  // variance block, which starts at zero.
  EXPECT_THAT(std::vector<float>(ihb[0].VarDat, ihb[0].VarDat + 4), ElementsAre(-1, -1, -1, -1));
  // These numbers are exact in binary, so they can be compared for equality after the round trip.
  const float var[] = {0.5F, 0.25F, 2.0F, 4.0F};
  std::copy(std::begin(var), std::end(var), ihb[0].VarDat);
  const std::string bytes = write_output("out.qmr");
  const std::string out = dir.file("out.qmr");
  // The variance block has a short header of its own. Its Dummy is written although the image was
  // created without one, and image keys such as Offset or Center do not appear.
  EXPECT_THAT(
      header_keys(bytes, "1.Image.Error"),
      ElementsAre("QMR_DataBlockID", "QMR_BinarySize", "QMR_HeaderSize", "ByteOrder", "DataType",
                  "Dim_1", "Dim_2", "Dummy", "HeaderID", "Compression", "Image.Error", "Size"));
  EXPECT_EQ(read_key(out, 1, -1, "Dummy"), "-1");
  const Array a = read_array(out, 1, -1);
  EXPECT_THAT(a.dim, ElementsAre(2, 2, 2));
  EXPECT_THAT(a.values, ElementsAre(0.5F, 0.25F, 2.0F, 4.0F));
  EXPECT_THAT(read_array(out, 1, 1).values, ElementsAre(1, 2, 3, 4));
}

// ---- hidden mark ---------------------------------------------------------------------------

// The mark of a full 8 x 80 image of dummies `d`.
std::vector<float> full_mark(float d, float dd) {
  std::vector<float> a(8 * 80, d);
  // Since all pixels are dummies, every position of the mask that is on shows in the result, which
  // makes this the reference for the tests below.
  mark_float_2d(a.data(), 8, 80, d, dd);
  return a;
}

TEST(VornImageMark, MarksOnlyDummiesWithAValueInsideTheTolerance) {
  const std::vector<float> full = full_mark(-1.0F, 0.1F);
  // With dummy -1 and tolerance 0.1 the marked value is -0.95, so marked pixels still count as
  // dummies. The equality tests below rely on the same float arithmetic as the code under test.
  const float marked = 0.1F * 0.5F + -1.0F;
  int on = 0;
  for (float v : full) {
    ASSERT_TRUE(v == -1.0F || v == marked) << v;
    on += v == marked ? 1 : 0;
  }
  // Between 40 and 600 of the 640 pixels must be on, so the mask is neither nearly blank nor
  // nearly solid; its shape is not fixed here.
  EXPECT_GT(on, 40);
  EXPECT_LT(on, 8 * 80 - 40);

  // Valid values and images without dummies stay as they are.
  std::vector<float> valid(8 * 80, 3.0F);
  mark_float_2d(valid.data(), 8, 80, -1.0F, 0.1F);
  EXPECT_THAT(valid, testing::Each(3.0F));
  std::vector<float> none(8 * 80, 0.0F);
  // With a dummy of 0 nothing is marked, even though all pixels equal it.
  mark_float_2d(none.data(), 8, 80, 0.0F, 0.1F);
  EXPECT_THAT(none, testing::Each(0.0F));
}

TEST(VornImageMark, ImagesOfOtherSizesUseTheCornerOfTheMask) {
  const std::vector<float> full = full_mark(-1.0F, 0.1F);
  struct Case {
    VornLong d_1, d_2;
  };
  for (const Case c : {Case{3, 5}, Case{8, 1}, Case{1, 80}, Case{12, 90}}) {
    SCOPED_TRACE(testing::Message() << c.d_1 << " x " << c.d_2);
    std::vector<float> a(static_cast<std::size_t>(c.d_1 * c.d_2), -1.0F);
    mark_float_2d(a.data(), c.d_1, c.d_2, -1.0F, 0.1F);
    const VornLong rows = std::min<VornLong>(c.d_2, 80);
    for (VornLong i = 0; i < c.d_2; ++i) {
      for (VornLong j = 0; j < c.d_1; ++j) {
        const float v = a[static_cast<std::size_t>(j + i * c.d_1)];
        if (i < 80 && j < 8) {
          // A low image gets the last rows of the mask: for 3 x 5, rows is 5 and row 0 takes mask
          // row 75, so pixel j = 2 is compared with element 2 + 75 * 8 = 602. For 12 x 90 the
          // shift is 0, and pixels beyond 8 columns or 80 rows keep the dummy.
          EXPECT_EQ(v, full[static_cast<std::size_t>(j + (80 - rows + i) * 8)]) << i << "," << j;
        } else {
          EXPECT_EQ(v, -1.0F) << i << "," << j;
        }
      }
    }
  }
}

TEST_F(VornImageFiles, WrittenDataCarryTheMarkOnlyWithADummy) {
  cb.CreateVariance.V = 1;  // the variance array starts as all variance dummies
  struct Case {
    const char* dummy;
    bool marked;
  };
  int n = 0;
  for (const Case c : {Case{"-1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.dummy);
    const std::string name = "out" + std::to_string(++n) + ".qmr";
    const float d = std::stof(c.dummy);
    std::vector<float> values(8 * 80, d);
    // One valid pixel among the dummies must come through the writing unchanged, whatever the mask
    // has at its place.
    values[5] = 42.0F;
    new_output(name, 8, 80, values, c.dummy);
    write_output(name);
    std::vector<float> expected = c.marked ? full_mark(d, 0.1F) : values;
    expected[5] = 42.0F;
    EXPECT_EQ(read_array(dir.file(name), 1, 1).values, expected);
    // The variance array has its own dummy, so it carries the mark in both cases, even when the
    // image itself has a dummy of 0.
    EXPECT_EQ(read_array(dir.file(name), 1, -1).values, full_mark(VarDummy, 0.1F));
    free_image_memory(&ihb[0]);
  }
}

TEST_F(VornImageFiles, WriteRefusesBeforeAnyByteIsStored) {
  int status = -5;
  // Nothing was created in header block 0 yet, so writing is refused before the file is looked at.
  WriteImage(&cb, ib, 0, ihb, &status);
  EXPECT_EQ(status, HeaderNotInitialized);

  // Memory 0 is the general block, not an image chain.
  ib[0].Memory.V = 0;
  new_output("zero.qmr", 1, 1, {1});
  WriteImage(&cb, ib, 0, ihb, &status);
  EXPECT_EQ(status, OutOfRange);
  close(0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("zero.qmr")));
  // Opening as new has already created the file, so it exists; it must be empty, as the refusal
  // comes before anything is written.
  EXPECT_EQ(vorn_test::read_file(dir.file("zero.qmr")), "");
}

TEST_F(VornImageFiles, PrintedHeaderBlock) {
  ihb[1].ImNum = 5;
  testing::internal::CaptureStdout();
  PrintImageHeaderBlock(&ihb[1]);
  const std::string out = testing::internal::GetCapturedStdout();
  // The block number 1 printed here was given to the header block by SetUp, and orientation 1 is
  // its value before any image is read.
  EXPECT_THAT(out, StartsWith("Image Header Block (blkno = 1)\n"));
  EXPECT_THAT(out, HasSubstr("ihb[ 1].ImNum          = 5\n"));
  EXPECT_THAT(out, HasSubstr("ihb[ 1].Orientation.V  = 1\n"));
}

TEST(VornOptionCodes, TextsToProjectionAndAxisTypeCodes) {
  EXPECT_EQ(strtopro("Vorn"), IO_ProVorn);
  EXPECT_EQ(strtopro("wAXS"), IO_ProWaxs);
  // The whole text must match, so a known name with something appended gives 0, as do a null
  // pointer and an empty text.
  EXPECT_EQ(strtopro("Waxs2"), 0);
  EXPECT_EQ(strtopro(nullptr), 0);
  EXPECT_EQ(strtoaxis("distance"), IO_AxisTypeDistance);
  EXPECT_EQ(strtoaxis("Angle"), IO_AxisTypeAngle);
  EXPECT_EQ(strtoaxis("NUMERATOR"), IO_AxisTypeNumerator);
  EXPECT_EQ(strtoaxis(""), 0);
}

TEST_F(VornImageFiles, MaskedAndNonFinitePixelsBecomeDummiesWhenRead) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The lowest finite float. The cases expect it as the dummy when pixels must be invalidated and
  // the image brings no dummy of its own.
  constexpr float kLow = -std::numeric_limits<float>::max();
  // Any nonzero mask value invalidates its pixel, so the 0.5 counts as well: pixels 1 and 5 are
  // masked.
  const std::string mask = make_file("mask.qmr", {{1, 1, 2, 3, {0, 1, 0, 0, 0, 0.5F}, {}}});
  struct Case {
    const char* name;
    std::vector<float> values;
    QmrSymbols keys;
    bool masked;
    std::vector<float> want;
    float dummy;
  } cases[] = {
      {"nothing invalid keeps the image", {1, 2, 3, 4, 5, 6}, {}, false, {1, 2, 3, 4, 5, 6}, 0},
      {"NaN and infinities without a dummy",
       {1, kNaN, 3, kInf, -kInf, 6},
       {},
       false,
       {1, kLow, 3, kLow, kLow, 6},
       kLow},
      {"NaN with the image's dummy",
       {1, kNaN, 3, -1, 5, 6},
       {{"Dummy", "-1"}},
       false,
       {1, -1, 3, -1, 5, 6},
       -1},
      {"mask without a dummy", {1, 2, 3, 4, 5, 6}, {}, true, {1, kLow, 3, 4, 5, kLow}, kLow},
      {"mask and NaN with a dummy",
       {kNaN, 2, 3, 4, 5, 6},
       {{"Dummy", "-1"}},
       true,
       {-1, -1, 3, 4, 5, -1},
       -1},
  };
  cb.CreateVariance.V = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = make_file(
        "in.qmr", {{1, 1, 2, 3, c.values, c.keys}, {1, -1, 2, 3, {1, 1, 1, 1, 1, 1}, {}}});
    // Set again for each case, because the option would otherwise keep the mask of the case
    // before.
    CopyLine(c.masked ? mask.c_str() : "", ib[1].Mask.V, IO_len, 0);
    ASSERT_EQ(open(1, in), Success);
    int status = -5;
    EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(ihb[1].Dummy.V, c.dummy);
    // The pixels made dummies lose their variance; a dummy of the file keeps what it had.
    const bool in_mask[6] = {false, true, false, false, false, true};
    std::vector<float> want_var;
    for (std::size_t i = 0; i < 6; ++i) {
      // In the case with dummy -1, pixel 3 is already a dummy in the file and keeps variance 1,
      // while the NaN at pixel 1 gets variance -1.
      const bool made = !std::isfinite(c.values[i]) || (c.masked && in_mask[i]);
      want_var.push_back(made ? -1.0F : 1.0F);
    }
    EXPECT_THAT(std::vector<float>(ihb[1].Data, ihb[1].Data + 6), ElementsAreArray(c.want));
    EXPECT_THAT(std::vector<float>(ihb[1].VarDat, ihb[1].VarDat + 6), ElementsAreArray(want_var));
    close(1);
  }
}

TEST_F(VornImageFiles, MaskOfOtherDimensionsOrMissingIsRefused) {
  const std::string in = input_file();
  struct Case {
    std::string mask;
    int status;
    const char* message;
  } cases[] = {
      {make_file("wide.qmr", {{1, 1, 3, 2, {0, 0, 0, 0, 0, 0}, {}}}), SizeMismatch,
       " of 3 x 2 pixels does not fit image 1 of "},
      {dir.file("none.qmr"), FileNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    CopyLine(c.mask.c_str(), ib[1].Mask.V, IO_len, 0);
    ASSERT_EQ(open(1, in), Success);
    int status = -5;
    testing::internal::CaptureStderr();
    ReadImage(&cb, ib, 1, num, ihb, &status);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(messages, StartsWith("ERROR: mask " + c.mask));
    EXPECT_THAT(messages, HasSubstr(c.message));
    close(1);
  }
}

TEST_F(VornImageFiles, MaskIsReadAgainWhenItsFileChanges) {
  const std::string in = input_file();
  CopyLine(dir.file("mask.qmr").c_str(), ib[1].Mask.V, IO_len, 0);
  // The same mask name marks another single pixel each time. A mask kept from the round before
  // would invalidate the wrong pixel.
  for (int masked : {0, 3, 5}) {
    SCOPED_TRACE(masked);
    std::vector<float> m(6, 0.0F);
    m[static_cast<std::size_t>(masked)] = 1.0F;
    // A new file of the same name and size: another inode and time.
    std::filesystem::remove(dir.file("mask.qmr"));
    make_file("mask.qmr", {{1, 1, 2, 3, m, {}}});
    ASSERT_EQ(open(1, in), Success);
    int status = -5;
    EXPECT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
    ASSERT_EQ(status, Success);
    for (int i = 0; i < 6; ++i) {
      // Checks both directions: the masked pixel is the dummy and the other five are not. The
      // image values 1 to 6 cannot equal the dummy, which is the lowest float here.
      EXPECT_EQ(ihb[1].Data[i] == ihb[1].Dummy.V, i == masked) << i;
    }
    close(1);
  }
}

}  // namespace
