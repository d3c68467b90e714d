/*
 * Checks qmr_copy_block and qmr_count_blocks on small files built in a temporary directory. Input
 * files come from write_images, which goes through the library's own writer, or from
 * qmr_file_bytes, which lays out raw blocks the test chooses. A test opens input and output as
 * separate streams, copies blocks, closes the output and then compares raw bytes or reopens it to
 * read keys and arrays back. Writer settings are held as library state outside the streams, so
 * they are reset around the tests and again between writing an input and copying it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"

namespace {

using qmrpack::detail::qmrio_reset_state;
using vorn_test::float_bytes;
using vorn_test::qmr_file_bytes;
using vorn_test::QmrBlockDesc;
using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

class QmrioCopy : public ::testing::Test {
 protected:
  // Resetting on both sides means a test neither inherits settings such as compression or data
  // type nor leaves its own behind when it stops early at a failed ASSERT.
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  // EXPECT is used rather than ASSERT because the function returns a value, and ASSERT needs a
  // void function. A failed open is therefore recorded, but the test goes on with the returned
  // stream number.
  static int open(const std::string& path, const char* mode) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), mode, &err, &status);
    EXPECT_EQ(status, status_success) << path << ": error " << err;
    return stream;
  }

  static void close(int stream) {
    int err = 0;
    int status = 0;
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success) << "error " << err;
  }

  // Copies and expects success.
  static void copy(int in, QmrLong number, QmrLong chain, int out, QmrLong new_number,
                   int inherit = 0) {
    // The presets differ from the expected results, so the checks below also prove that the call
    // stores both err and status.
    int err = -5;
    int status = -5;
    EXPECT_EQ(qmr_copy_block(in, number, chain, out, new_number, inherit, &err, &status), 1);
    EXPECT_EQ(err, RoutineSucceeded);
    EXPECT_EQ(status, status_success);
  }

  // The blocks of `stream`, listed without error.
  static std::vector<QmrBlockInfo> list(int stream) {
    std::vector<QmrBlockInfo> blocks;
    int err = 0;
    int status = 0;
    qmr_list_blocks(stream, &blocks, &err, &status);
    EXPECT_EQ(status, status_success) << "error " << err;
    return blocks;
  }

  // A failed read and a null text both give "<missing>", so a test can compare the absence of a
  // key like an ordinary value.
  static std::string value(int stream, QmrLong number, QmrLong chain, const char* key) {
    const char* text = nullptr;
    int err = 0;
    int status = 0;
    qmr_read_header_string(stream, number, chain, key, &text, &err, &status);
    return status == status_success && text != nullptr ? text : "<missing>";
  }

  static std::vector<float> floats(int stream, QmrLong number, QmrLong chain) {
    // The first entry is the number of dimensions and the next two are their sizes. The call gets
    // the address of pdim, but the sizes are later taken from dim, so this relies on the call
    // filling this array in place.
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t size = 0;
    void* data = nullptr;
    int err = 0;
    int status = 0;
    qmr_read_data(stream, number, chain, &pdim, &size, &data, MFloat, &err, &status);
    EXPECT_EQ(status, status_success) << "error " << err;
    // After a failed read there is no array to build the vector from, so an empty one is returned
    // and comparisons with expected values fail.
    if (status != status_success) return {};
    const auto* f = static_cast<const float*>(data);
    // For a 6 x 4 image this copies 24 floats, and the result stays valid whatever later calls do
    // with the library's buffer.
    return std::vector<float>(f, f + static_cast<std::size_t>(dim[1]) * dim[2]);
  }

  TempDir dir;
};

// How a file of three images with variances is written.
struct Layout {
  // Also becomes the suffix of the generated test name, so it must be unique and hold just
  // letters, digits and underscores.
  const char* name;
  int general_block;
  int compression;
  int data_type;  // 0: float as given
  QmrLong minimum_header;
};

// googletest prints the parameter with this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Layout& l) { return out << l.name; }

class QmrioCopyLayouts : public QmrioCopy, public ::testing::WithParamInterface<Layout> {};

// Writes images 1 ... 3 of 6 x 4 pixels, each with a variance block and header values, the
// second with a title long enough for continuation keys.
void write_images(const std::string& path, const Layout& l) {
  // These settings stay in force after the function returns, so callers reset the state before
  // they copy.
  qmr_general_block(l.general_block);
  qmr_set_minimumheadersize(l.minimum_header);
  qmr_set_datatype(l.data_type);
  int err = 0;
  int status = 0;
  const int s = qmr_open_data_file(path.c_str(), "new", &err, &status);
  // A failed ASSERT leaves this function but not the calling test, which then runs on with
  // whatever was written.
  ASSERT_EQ(status, status_success);
  const QmrLong dim[3] = {2, 6, 4};
  for (QmrLong n = 1; n <= 3; ++n) {
    std::vector<float> data(24);
    // The values tell the images apart: image 2 runs from 200 to 211.5, and its variances below
    // from 50 to 52.875, so a copy that mixed up blocks would show in the arrays.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(n * 100) + i * 0.5f;
    // The temporary string lives until the end of the whole call, so the pointer from c_str() is
    // valid while the library reads it.
    qmr_write_header_string(s, n, 1, "Title", n == 2 ? std::string(2500, 't').c_str() : "run", &err,
                            &status);
    qmr_write_header_float(s, n, 1, "Center_1", 2.5f, &err, &status);
    qmr_write_header_string(s, n, 1, "History-1", "vorn_pinv a;b {c}", &err, &status);
    // Set before each of the two arrays, so the result does not depend on whether the setting
    // survives a write.
    qmr_set_datacompression(l.compression);
    qmr_write_data(s, n, 1, dim, data.data(), MFloat, &err, &status);
    ASSERT_EQ(status, status_success);
    // The variances overwrite the image values in place, so this must come after the image block
    // has been written. Chain -1 holds the variances, chain 1 the image.
    for (float& v : data) v = v / 4;
    qmr_set_datacompression(l.compression);
    qmr_write_data(s, n, -1, dim, data.data(), MFloat, &err, &status);
    ASSERT_EQ(status, status_success);
  }
  qmr_close_data_file(s, &err, &status);
  ASSERT_EQ(status, status_success);
}

// Every block copied to the same place of a new file gives the same bytes: the arrays as they
// were stored (compressed, converted), the headers with their lengths, continuation keys and
// escapes, the general block as the library writes it.
TEST_P(QmrioCopyLayouts, SamePlaceSameBytes) {
  const Layout& l = GetParam();
  const std::string a = dir.file("a.qmr");
  const std::string b = dir.file("b.qmr");
  write_images(a, l);
  qmrio_reset_state();  // the copy runs with the default settings
  // The reset dropped this setting as well. The general block is not among the copied blocks, so
  // the output has one like the input's only if the writer is told to make it.
  qmr_general_block(l.general_block);
  const int in = open(a, "read");
  const int out = open(b, "new");
  // The order is that of write_images, image then variance for each number; another order would
  // place the blocks differently and the files could not match byte for byte.
  for (QmrLong n = 1; n <= 3; ++n) {
    copy(in, n, 1, out, n);
    copy(in, n, -1, out, n);
  }
  close(out);
  close(in);
  const std::string expected = read_file(a);
  // Two unreadable or empty files would compare equal, so an empty input must fail first.
  ASSERT_FALSE(expected.empty());
  // Comparing inside EXPECT_TRUE keeps the binary contents of both files out of the failure
  // message.
  EXPECT_TRUE(read_file(b) == expected) << "the copy differs from the original";
}

INSTANTIATE_TEST_SUITE_P(Layouts, QmrioCopyLayouts,
                         ::testing::Values(Layout{"plain", 0, 0, 0, 8192},
                                           Layout{"general", 1, 0, 0, 8192},
                                           Layout{"gzip", 0, GzipCompression, 0, 8192},
                                           Layout{"zlib", 1, ZCompression, 0, 8192},
                                           Layout{"ushort", 0, 0, UnsignedShort, 8192},
                                           Layout{"small_headers", 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<Layout>& param) {
                           return std::string(param.param.name);
                         });

// A block copied under another number keeps its values and array; the keys of its new place are
// the writer's.
TEST_F(QmrioCopy, Renumbered) {
  const std::string a = dir.file("a.qmr");
  write_images(a, {"", 0, GzipCompression, 0, 8192});
  qmrio_reset_state();
  // This stream stays open to the end because the arrays of the copy are compared with those read
  // from it.
  const int in = open(a, "read");
  const int out = open(dir.file("b.qmr"), "new");
  copy(in, 2, 1, out, 7);
  copy(in, 2, -1, out, 7);
  close(out);
  const int check = open(dir.file("b.qmr"), "read");
  const std::vector<QmrBlockInfo> blocks = list(check);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].DataNumber, 7);
  EXPECT_EQ(blocks[1].DataChain, -1);
  EXPECT_EQ(value(check, 7, 1, "Image"), "7");
  EXPECT_EQ(value(check, 7, -1, "Image.Error"), "7");
  // The number in the ID follows the block's place in its file: the variance of image 2 was the
  // fourth block of the input and is the second one here.
  EXPECT_EQ(value(check, 7, -1, "HeaderID"), "EH:000002:000000:000000");
  EXPECT_EQ(value(check, 7, 1, "Title"), std::string(2500, 't'));
  EXPECT_EQ(value(check, 7, 1, "History-1"), "vorn_pinv a;b {c}");
  // The state was reset before copying, so the compression can only come from the stored block,
  // not from a writer setting.
  EXPECT_EQ(value(check, 7, 1, "Compression"), "GzipCompression");
  EXPECT_EQ(floats(check, 7, 1), floats(in, 2, 1));
  EXPECT_EQ(floats(check, 7, -1), floats(in, 2, -1));
  close(check);
  close(in);
}

// Values of the input's general block go into the block where it lacks them, if asked for.
TEST_F(QmrioCopy, InheritsGeneralValues) {
  const std::string a = dir.file("a.qmr");
  qmr_general_block(1);
  int err = 0;
  int status = 0;
  int s = open(a, "new");
  // Number 0 with chain 0 addresses the general block. Title exists there alone, while Center_1 is
  // also given in block 1 with another value, which tests both filling a gap and keeping an
  // existing value.
  qmr_write_header_string(s, 0, 0, "Title", std::string(1500, 'g').c_str(), &err, &status);
  qmr_write_header_string(s, 0, 0, "Center_1", "5", &err, &status);
  qmr_write_header_string(s, 1, 1, "Center_1", "7", &err, &status);
  const QmrLong dim[3] = {2, 2, 2};
  const float data[4] = {1, 2, 3, 4};
  qmr_write_data(s, 1, 1, dim, data, MFloat, &err, &status);
  close(s);
  qmrio_reset_state();

  const int in = open(a, "read");
  for (const int inherit : {0, 1}) {
    SCOPED_TRACE(inherit);
    const std::string b = dir.file("b" + std::to_string(inherit) + ".qmr");
    const int out = open(b, "new");
    copy(in, 1, 1, out, 1, inherit);
    close(out);
    const int check = open(b, "read");
    EXPECT_EQ(value(check, 1, 1, "Title"), inherit ? std::string(1500, 'g') : "<missing>");
    // The block's own 7 must win over the general block's 5, with and without inheritance.
    EXPECT_EQ(value(check, 1, 1, "Center_1"), "7");
    EXPECT_EQ(floats(check, 1, 1), (std::vector<float>{1, 2, 3, 4}));
    close(check);
  }
  close(in);
}

// An array in an external binary file, and one of a version 1 file without alignment, go into
// the block's own section, which then starts on the block boundary.
TEST_F(QmrioCopy, ExternalAndUnalignedArrays) {
  const std::vector<float> values = {1.5f, -2, 3, 4, 5, 6};
  // The four bytes of "skip" stand before the array, and QMR_BinaryFilePosition 4 steps over them.
  // A copy that ignored the position would begin with these bytes instead of 1.5.
  write_file(dir.file("frames.bin"), "skip" + float_bytes(values));
  write_file(dir.file("ext.qmr"), qmr_file_bytes({{{{"QMR_DataBlockID", "4.Image.Psd"},
                                                    {"QMR_BinarySize", "0"},
                                                    {"QMR_BinaryFileName", "frames.bin"},
                                                    {"QMR_BinaryFilePosition", "4"},
                                                    {"Dim_1", "3"},
                                                    {"Dim_2", "2"},
                                                    {"DataType", "FloatValue"},
                                                    {"ByteOrder", "LowByteFirst"}},
                                                   "",
                                                   512,
                                                   "",
                                                   0}}));
  // Size 24 is six floats of four bytes, which follow the header directly with no padding.
  write_file(dir.file("v1.qmr"), qmr_file_bytes({{{{"HeaderID", "EH:000001:000000:000000"},
                                                   {"Image", "4"},
                                                   {"Size", "24"},
                                                   {"Dim_1", "3"},
                                                   {"Dim_2", "2"},
                                                   {"DataType", "FloatValue"},
                                                   {"ByteOrder", "LowByteFirst"}},
                                                  "",
                                                  0,
                                                  float_bytes(values),
                                                  0}}));
  // The header of a block on boundaries keeps its length; one without alignment gets the
  // minimum header length.
  const struct {
    const char* name;
    // Expected header length in the copy, and so the offset at which its array starts.
    std::size_t header;
  } cases[] = {{"ext.qmr", 512}, {"v1.qmr", 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int in = open(dir.file(c.name), "read");
    // Both passes use the same output name; opening it as "new" must replace the first copy, or
    // the size check of the second pass would fail.
    const int out = open(dir.file("b.qmr"), "new");
    copy(in, 4, 1, out, 4);
    close(out);
    close(in);
    const std::string bytes = read_file(dir.file("b.qmr"));
    // The 24 bytes of the array fill one section of 512, giving 1024 bytes for ext.qmr and 8704
    // for v1.qmr.
    ASSERT_EQ(bytes.size(), c.header + 512u);
    EXPECT_EQ(bytes.substr(c.header, 24), float_bytes(values));
    // The array now lies in the file itself, so keys pointing to the external file must not be
    // carried over.
    EXPECT_EQ(bytes.find("QMR_BinaryFile"), std::string::npos);
    const int check = open(dir.file("b.qmr"), "read");
    EXPECT_EQ(floats(check, 4, 1), values);
    EXPECT_EQ(value(check, 4, 1, "Image"), "4");
    close(check);
  }
}

// Refusals: the result is 0 with status_error and the error value; nothing is written.
TEST_F(QmrioCopy, Refusals) {
  const std::string a = dir.file("a.qmr");
  write_images(a, {"", 0, 0, 0, 8192});
  qmrio_reset_state();
  // A copy of the file cut inside the binary section of its last block.
  const std::string whole = read_file(a);
  // The last block is the variance of image 3. Its 24 floats take 96 bytes at the start of a
  // padded section, so the cut removes padding rather than values, and the copy must still refuse
  // because the section is incomplete.
  write_file(dir.file("cut.qmr"), whole.substr(0, whole.size() - 100));

  const int in = open(a, "read");
  const int cut = open(dir.file("cut.qmr"), "read");
  const int read_only = open(dir.file("cut.qmr"), "read");
  const int out = open(dir.file("b.qmr"), "new");
  // This one copy succeeds, so that image 1 is already present for the duplicate case below and
  // the output has a known content to compare with after the refusals.
  copy(in, 1, 1, out, 1);
  // The cases share the open streams and run in turn, so a refusal must also leave the streams
  // usable for the next case.
  struct Case {
    const char* what;
    int in;
    QmrLong number;
    QmrLong chain;
    int out;
    QmrLong new_number;
    int error;
  } cases[] = {
      {"missing block", in, 9, 1, out, 9, CouldNotFindHeader},
      {"block already there", in, 2, 1, out, 1, CouldNotInsertBlock},
      {"same stream", in, 2, 1, in, 5, InvalidStream},
      {"stream out of range", in, 2, 1, 25, 5, InvalidStream},
      {"general block", in, 0, 0, out, 0, MissingKeyDefinition},
      {"output read-only", in, 2, 1, read_only, 5, FileIsNotWritable},
      {"cut section", cut, 3, -1, out, 3, ReadDataError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int err = -5;
    int status = -5;
    EXPECT_EQ(qmr_copy_block(c.in, c.number, c.chain, c.out, c.new_number, 0, &err, &status), 0);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(status, status_error);
  }
  close(out);
  const int check = open(dir.file("b.qmr"), "read");
  const std::vector<QmrBlockInfo> blocks = list(check);
  // Just the block copied before the refusals remains, which shows that none of them left a
  // partial block behind.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].DataNumber, 1);
  close(check);
  for (const int s : {in, cut, read_only}) close(s);
}

// Blocks that no chain and image number address count as well.
TEST_F(QmrioCopy, CountBlocks) {
  write_file(dir.file("f.qmr"),
             qmr_file_bytes(
                 {{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0},
                  {{{"QMR_DataBlockID", "x.Foreign"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0}}));
  const int s = open(dir.file("f.qmr"), "read");
  int err = -5;
  int status = -5;
  // The ID "x.Foreign" yields no image number, so that block is counted here but left out by
  // qmr_list_blocks, which returns one entry.
  EXPECT_EQ(qmr_count_blocks(s, &err, &status), 2);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(list(s).size(), 1u);
  close(s);
  // The stream number is used again after closing: the count is then 0, and err tells this apart
  // from an open file without blocks.
  EXPECT_EQ(qmr_count_blocks(s, &err, &status), 0);
  EXPECT_EQ(err, NoFileOpen);
}

}  // namespace
