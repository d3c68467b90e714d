/*
 * Writes small data files, opens them and compares what qmr_list_blocks reports with a table of
 * expected blocks. Each test goes the same way: the bytes are laid out by qmr_file_bytes or by
 * hand, the fixture opens the file and lists the stream, and expect_blocks checks the result field
 * by field. Listed numbers are also handed back to the header reader, so a listing must address
 * the blocks it names. The library keeps its streams in process-wide state, which is why the
 * fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"

namespace {

using vorn_test::qmr_file_bytes;
using vorn_test::QmrBlockDesc;
using vorn_test::TempDir;
using vorn_test::write_file;

class QmrioList : public ::testing::Test {
 protected:
  // Some tests end without closing their streams, so the next one needs a reset to start with a
  // free file table. Doing it here as well as in TearDown covers state left by tests outside this
  // fixture.
  void SetUp() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::bsl_reset_state();
  }
  void TearDown() override {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::bsl_reset_state();
  }

  int open(const std::string& path, const char* mode) {
    int err = 0;
    int status = 0;
    // A failed open is recorded but the stream is still returned, so callers assert that it is not
    // negative before they use it.
    const int stream = qmr_open_data_file(path.c_str(), mode, &err, &status);
    EXPECT_EQ(status, status_success) << "error " << err;
    return stream;
  }

  // Lists `stream`, expecting result 1 and error value `error`.
  static std::vector<QmrBlockInfo> list(int stream, int error = RoutineSucceeded) {
    std::vector<QmrBlockInfo> blocks;
    // No expectation here accepts -5, so a call that left either output unwritten would show.
    int err = -5;
    int status = -5;
    EXPECT_EQ(qmr_list_blocks(stream, &blocks, &err, &status), 1);
    EXPECT_EQ(err, error);
    EXPECT_EQ(status, error == RoutineSucceeded ? status_success : status_error);
    return blocks;
  }

  // Reads `key` through the number and chain that the listing gave, so a wrong pair ends in
  // "<missing>" or in another block's text.
  static std::string value(int stream, const QmrBlockInfo& b, const char* key) {
    const char* text = nullptr;
    int err = 0;
    int status = 0;
    qmr_read_header_string(stream, b.DataNumber, b.DataChain, key, &text, &err, &status);
    return status == status_success && text != nullptr ? text : "<missing>";
  }

  TempDir dir;
};

// What a listed block must say about itself.
struct Expected {
  QmrLong chain;
  QmrLong number;
  QmrULong header_size;
  QmrULong binary_size;
  int type;
  int order;
  int compression;
  // The count of dimensions, then the extents: {2, 4, 3} stands for Dim_1 = 4 and Dim_2 = 3. It is
  // empty for a block without Dim keys.
  std::vector<QmrLong> dim;
};

void expect_blocks(const std::vector<QmrBlockInfo>& blocks, const std::vector<Expected>& expected) {
  // ASSERT_EQ leaves only this function on a mismatch; a caller that indexes `blocks` afterwards
  // has to check the size itself.
  ASSERT_EQ(blocks.size(), expected.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const QmrBlockInfo& b = blocks[i];
    const Expected& e = expected[i];
    EXPECT_EQ(b.DataChain, e.chain);
    EXPECT_EQ(b.DataNumber, e.number);
    EXPECT_EQ(b.HeaderSize, e.header_size);
    EXPECT_EQ(b.BinarySize, e.binary_size);
    EXPECT_STREQ(qmr_datatype2string(b.DataType), qmr_datatype2string(e.type));
    EXPECT_STREQ(qmr_byteorder2string(b.ByteOrder), qmr_byteorder2string(e.order));
    EXPECT_STREQ(qmr_compression2string(b.Compression), qmr_compression2string(e.compression));
    EXPECT_EQ(b.Dim, e.dim);
  }
}

// A file with a general block and blocks of several chains, in an order that is neither
// by chain nor by number, some written by a foreign writer under keys that no number reaches.
std::vector<QmrBlockDesc> mixed_file() {
  // Each entry gives symbols, extra header text, header size, binary bytes and binary size.
  // QMR_DataKey-3 in the general block is what gives "Other.Chain" the chain number 3, while
  // "9.Foreign" has no such entry and "x.Image.Psd" has no numeric block number.
  return {
      {{{"QMR_DataFormatVersion", "2.42"},
        {"QMR_BlockBoundary", "512"},
        {"QMR_BinarySize", "0"},
        {"QMR_DataKey-3", "Other.Chain"},
        {"DataType", "SignedInteger"}},
       "",
       512,
       "",
       0},
      {{{"QMR_DataBlockID", "2.Image.Psd"},
        {"QMR_BinarySize", "512"},
        {"Title", "ab"},
        {"Title~1", "cd"},
        {"Dim_2", "3"},
        {"Dim_1", "4"},
        {"DataType", "UnsignedShort"},
        {"ByteOrder", "LowByteFirst"},
        {"Compression", "GzipCompression"}},
       "",
       1024,
       "",
       512},
      {{{"QMR_DataBlockID", "9.Foreign"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0},
      {{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "512"}, {"Dim_1", "8"}},
       "",
       512,
       "",
       512},
      {{{"QMR_DataBlockID", "1.Image.Error"}, {"QMR_BinarySize", "1024"}, {"Dim_1", "8"}},
       "",
       512,
       "",
       1024},
      {{{"QMR_DataBlockID", "x.Image.Psd"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0},
      {{{"QMR_DataBlockID", "7.Other.Chain"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0},
      {{{"QMR_DataBlockID", "5.Image.Psd.2"}, {"QMR_BinarySize", "0"}}, "", 512, "", 0},
  };
}

TEST_F(QmrioList, ListsTheAddressableBlocksInFileOrder) {
  const std::string path = dir.file("mixed.qmr");
  write_file(path, qmr_file_bytes(mixed_file()));
  const int stream = open(path, "read");
  ASSERT_GE(stream, 0);
  // Eight blocks are in the file and six come back: "9.Foreign" and "x.Image.Psd" are passed over.
  // Image.Psd is chain 1, Image.Error chain -1, and the suffix of "5.Image.Psd.2" makes it chain
  // 2.
  const std::vector<QmrBlockInfo> blocks = list(stream);
  // Blocks without DataType take the general block's; without ByteOrder and Compression the
  // array reader's defaults.
  expect_blocks(blocks, {{0, 0, 512, 0, SignedInteger, HighByteFirst, 1, {}},
                         {1, 2, 1024, 512, UnsignedShort, LowByteFirst, 2, {2, 4, 3}},
                         {1, 1, 512, 512, SignedInteger, HighByteFirst, 1, {1, 8}},
                         {-1, 1, 512, 1024, SignedInteger, HighByteFirst, 1, {1, 8}},
                         {3, 7, 512, 0, SignedInteger, HighByteFirst, 1, {}},
                         {2, 5, 512, 0, SignedInteger, HighByteFirst, 1, {}}});
  ASSERT_EQ(blocks.size(), 6u);
  // Keys in the order of the file; the continuation key is part of its base key's value.
  EXPECT_EQ(blocks[1].Keys,
            (std::vector<std::string>{"QMR_DataBlockID", "QMR_BinarySize", "Title", "Dim_2",
                                      "Dim_1", "DataType", "ByteOrder", "Compression"}));
  EXPECT_EQ(value(stream, blocks[1], "Title"), "abcd");
  // The numbers address the blocks listed.
  for (const QmrBlockInfo& b : blocks) {
    EXPECT_EQ(value(stream, b, "QMR_BinarySize"), std::to_string(b.BinarySize));
  }
}

TEST_F(QmrioList, ReportsAFileThatGoesOnAfterItsLastBlock) {
  std::vector<QmrBlockDesc> blocks = mixed_file();
  // The general block (512 bytes) and image 2 (1024 + 512) remain, 2048 bytes in all; taking 100
  // off leaves 412 of the 512 binary bytes.
  blocks.resize(2);
  const std::string whole = qmr_file_bytes(blocks);
  const struct Case {
    const char* name;
    std::string bytes;
    std::size_t listed;
    int error;
    bool last_truncated = false;
  } cases[] = {
      {"complete", whole, 2, RoutineSucceeded},
      {"line end after the last block", whole + "\r\n", 2, RoutineSucceeded},
      {"text after the last block", whole + "junk", 2, ErrorLocatingBlocks},
      // A block whose binary section the end of the file cuts is listed, marked truncated.
      {"binary section cut", whole.substr(0, whole.size() - 100), 2, ErrorLocatingBlocks, true},
      {"header without end", whole + "{\r\nQMR_DataBlockID = 3.Image.Psd ;\r\n", 2,
       ErrorLocatingBlocks},
      {"only block larger than the file",
       "{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 4096 ;\r\n}\n", 1,
       ErrorLocatingBlocks, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("tail.qmr");
    write_file(path, c.bytes);
    const int stream = open(path, "read");
    ASSERT_GE(stream, 0);
    const std::vector<QmrBlockInfo> listed = list(stream, c.error);
    EXPECT_EQ(listed.size(), c.listed);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].Truncated, c.last_truncated && i + 1 == listed.size()) << i;
    }
    // The next case writes the same path, so the stream is closed first. Both result pointers may
    // be null in this call.
    qmr_close_data_file(stream, nullptr, nullptr);
  }
}

TEST_F(QmrioList, ListsTheFramesOfABslFile) {
  // Two text lines, then a descriptor and a file name for each binary file. "3 2 2" means two
  // frames of 3 x 2 floats, 24 bytes each, which fills the 48 bytes of F01.BIN and gives chain 1,
  // numbers 1 and 2; "5 1 1" is one frame of 20 bytes in chain 2.
  write_file(dir.file("h.bsl"),
             "Run 7\nDetector B\n3 2 2 0 0 0 0 0 0 0\nF01.BIN\n5 1 1 0 0 0 0 0 0 0\nF02.BIN\n");
  write_file(dir.file("F01.BIN"), std::string(48, '\0'));
  write_file(dir.file("F02.BIN"), std::string(20, '\0'));
  const int stream = open(dir.file("h.bsl"), "read");
  ASSERT_GE(stream, 0);
  const std::vector<QmrBlockInfo> blocks = list(stream);
  const int machine = qmr_byteorder();
  // The general block holds the two header texts; the frames have no header in the file and
  // their bytes in the binary files.
  expect_blocks(blocks, {{0, 0, 0, 0, FloatValue, HighByteFirst, 1, {}},
                         {1, 1, 0, 24, FloatValue, machine, 1, {2, 3, 2}},
                         {1, 2, 0, 24, FloatValue, machine, 1, {2, 3, 2}},
                         {2, 1, 0, 20, FloatValue, machine, 1, {2, 5, 1}}});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Keys, (std::vector<std::string>{"QMR_DataKey-1", "SubTitle", "Title"}));
  EXPECT_EQ(value(stream, blocks[0], "Title"), "Run 7");
}

TEST_F(QmrioList, BlocksNotInAFileFollowByChainAndNumber) {
  const int stream = open(dir.file("t.qmr"), "temp");
  ASSERT_GE(stream, 0);
  const QmrLong dim[3] = {2, 2, 1};
  const float data[2] = {1.0f, 2.0f};
  // The pairs are chain, then number, written out of order. The listing brings them back as chains
  // 1, -1, 2 with numbers rising inside a chain, and with sizes 0, since a "temp" stream puts no
  // bytes in a file.
  const QmrLong order[][2] = {{2, 1}, {-1, 1}, {1, 2}, {1, 1}};
  for (const auto& [chain, number] : order) {
    int status = 0;
    qmr_write_data(stream, number, chain, dim, data, MFloat, nullptr, &status);
    ASSERT_EQ(status, status_success);
  }
  const std::vector<QmrBlockInfo> blocks = list(stream);
  const int machine = qmr_byteorder();
  expect_blocks(blocks, {{1, 1, 0, 0, FloatValue, machine, 1, {2, 2, 1}},
                         {1, 2, 0, 0, FloatValue, machine, 1, {2, 2, 1}},
                         {-1, 1, 0, 0, FloatValue, machine, 1, {2, 2, 1}},
                         {2, 1, 0, 0, FloatValue, machine, 1, {2, 2, 1}}});
}

TEST_F(QmrioList, RefusesStreamsThatAreNotOpen) {
  for (const int stream : {-1, 0, QmrMaxFiles}) {
    SCOPED_TRACE(stream);
    // Starts with one element so that the last check proves a refused call empties the caller's
    // vector. Stream 0 is in range but not open, -1 and QmrMaxFiles lie outside the table, hence
    // the two error values.
    std::vector<QmrBlockInfo> blocks(1);
    int err = 0;
    int status = 0;
    EXPECT_EQ(qmr_list_blocks(stream, &blocks, &err, &status), 0);
    EXPECT_EQ(err, stream == 0 ? NoFileOpen : InvalidStream);
    EXPECT_EQ(status, status_error);
    EXPECT_TRUE(blocks.empty());
  }
}

}  // namespace
