/*
 * Exercises the reader for BSL data, where a text header names raw binary files of float frames.
 * Tests write a header and often its binary files into a temporary directory, then open the header
 * through the qmr data-file calls or through the BSL reader's own functions. Pixel values are
 * computed from frame and pixel number, so a read that lands on the wrong frame, offset or byte
 * order shows up as a wrong value. Both layers keep global tables of open files, so the fixture
 * resets them around each test, and many tests end by checking that no entry is still in use.
 */
#include "qmrpack/formats/bslio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace qmrpack::detail;
using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

// An indicator line that passes the format check: exactly ten integers, beginning with the two
// extents and the frame count. Here that means 3 frames of 512 x 512.
constexpr const char* kTenNumbers = "512 512 3 0 0 0 0 0 0 0";

// The value stored at pixel `i` of frame `frame` of a test binary file.
float pixel(int frame, std::size_t i) {
  // The remainder stays below 1000, so frames never share a value: frame 1 ends at 1996 at most
  // and frame 2 starts at 2000. The values are small whole numbers, which a float holds exactly,
  // so they can be compared with ==.
  return static_cast<float>(frame) * 1000.0f + static_cast<float>(i % 997);
}

// Bytes of `frames` frames of `n` floats, each value's bytes in the order given.
std::string frame_bytes(int frames, std::size_t n, bool high_byte_first = false) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(frames) * n * 4);
  // Frames count from 1, as the reader numbers them, so the frame number in pixel() is also the
  // one asked for when reading back.
  for (int f = 1; f <= frames; ++f) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(pixel(f, i));
      for (int b = 0; b < 4; ++b) {
        // For b = 0 the shift is 24 when the high byte comes first and 0 otherwise. Working on the
        // bit pattern makes the result independent of the byte order of the machine running the
        // test.
        const int shift = high_byte_first ? 8 * (3 - b) : 8 * b;
        bytes += static_cast<char>((bits >> shift) & 0xFFu);
      }
    }
  }
  return bytes;
}

// Gives each test its own directory and clean file tables, plus helpers that go through the qmr
// layer. The lookup helpers dereference file_entry(stream), so they need a stream that opened
// successfully; tests therefore ASSERT on the stream first.
class Bslio : public ::testing::Test {
 protected:
  // State is reset before as well as after the test, so that streams left open by a failed ASSERT
  // cannot use up table entries in the next one.
  void SetUp() override {
    qmrio_reset_state();
    bsl_reset_state();
  }
  void TearDown() override {
    qmrio_reset_state();
    bsl_reset_state();
  }

  // Writes the header file "h.bsl" with `text` and returns its path.
  std::string header(const std::string& text) {
    const std::string path = dir.file("h.bsl");
    write_file(path, text);
    return path;
  }

  // Opens through the general qmr entry point, which must recognise the format by itself. Each
  // call also checks that the returned status agrees with the stream number; `status` starts at -5
  // so that a value never written is noticed. The error code is left for the caller to check.
  int open(const std::string& path, const char* mode, int* error) {
    int status = -5;
    const int stream = qmr_open_data_file(path.c_str(), mode, error, &status);
    EXPECT_EQ(status, stream >= 0 ? status_success : status_error);
    return stream;
  }

  // Returns null if either the chain or the block is missing.
  DataBlock* block(int stream, const char* chain, const char* key) {
    DataChain* c = search_data_chain(*file_entry(stream), chain);
    return c != nullptr ? search_data_block(*c, key) : nullptr;
  }

  // Lists the keys in the order of the block list, so comparisons also check the frame order. A
  // missing chain gives an empty list.
  std::vector<std::string> block_keys(int stream, const char* chain) {
    std::vector<std::string> keys;
    if (DataChain* c = search_data_chain(*file_entry(stream), chain)) {
      for (const auto& b : c->BlockList) keys.push_back(b->BlockKey);
    }
    return keys;
  }

  // Returns a marker instead of failing, so that a test can also expect a key to be absent. An
  // empty value stays distinct from a missing one, which the empty title case relies on.
  static std::string header_string(int stream, QmrLong number, QmrLong chain, const char* key) {
    const char* value = nullptr;
    int err = 0;
    int status = 0;
    if (qmr_read_header_string(stream, number, chain, key, &value, &err, &status) != 1 ||
        status != status_success) {
      return "<missing>";
    }
    return value;
  }

  // Reads image `number` of chain `chain` as float; empty on failure.
  static std::vector<float> read_floats(int stream, QmrLong number, QmrLong chain,
                                        QmrLong* e1 = nullptr, QmrLong* e2 = nullptr) {
    // dim[0] is the number of dimensions; the extents come back in dim[1] and dim[2]. They are
    // read from this local array after the call, which works because `pdim` points at it.
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t size = 0;
    void* data = nullptr;
    int err = 0;
    int status = 0;
    if (qmr_read_data(stream, number, chain, &pdim, &size, &data, MFloat, &err, &status) != 1 ||
        status != status_success) {
      ADD_FAILURE() << "qmr_read_data error " << err;
      return {};
    }
    if (e1 != nullptr) *e1 = dim[1];
    if (e2 != nullptr) *e2 = dim[2];
    const auto* values = static_cast<const float*>(data);
    return std::vector<float>(values, values + static_cast<std::size_t>(dim[1] * dim[2]));
  }

  // Stops at the first wrong pixel: a misplaced 512 x 512 frame would otherwise report up to
  // 262144 failures. The size check comes first, so an empty result from read_floats() fails here
  // too.
  static void expect_frame(const std::vector<float>& values, int frame, std::size_t n) {
    ASSERT_EQ(values.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (values[i] != pixel(frame, i)) {
        ADD_FAILURE() << "frame " << frame << " pixel " << i << ": " << values[i];
        return;
      }
    }
  }

  // Checks both tables, since a BSL file opened through the qmr layer can leave an entry in
  // either. Asking an unused BSL entry for its headers gives -1, which serves as the test for "not
  // open".
  static void expect_nothing_open() {
    for (int s = 0; s < QmrMaxFiles; ++s) EXPECT_FALSE(file_entry(s)->Used) << s;
    for (int s = 0; s < MaxBslFiles; ++s) EXPECT_EQ(read_bsl_file_headers(s, nullptr, nullptr), -1);
  }

  TempDir dir;
};

// Covers the plain case from header text to pixel values, once for each of the two modes that open
// existing files. The stray blanks and tabs around the title, subtitle and file name must all be
// trimmed away.
TEST_F(Bslio, ThreeFramesOfOneMemory) {
  constexpr std::size_t n = 512 * 512;
  write_file(dir.file("frames.bin"), frame_bytes(3, n));
  const std::string path =
      header(std::string("  A title text \n\tthe subtitle\t\n") + kTenNumbers + "\n frames.bin \n");
  for (const char* mode : {"read", "old"}) {
    SCOPED_TRACE(mode);
    int err = -5;
    const int stream = open(path, mode, &err);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(err, RoutineSucceeded);
    const DataFile& file = *file_entry(stream);
    EXPECT_TRUE(file.Flags.ExistingFile);
    EXPECT_TRUE(file.Flags.ReadOnlyFile);
    EXPECT_EQ(block_keys(stream, "Image.Psd"), (std::vector<std::string>{"1", "2", "3"}));
    // A frame takes 512 * 512 * 4 = 1048576 bytes, so frame f starts at (f - 1) * 1048576.
    const QmrULong positions[] = {0, 1048576, 2097152};
    for (int f = 1; f <= 3; ++f) {
      SCOPED_TRACE(f);
      const DataBlock* b = block(stream, "Image.Psd", std::to_string(f).c_str());
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->BinaryFileName, "frames.bin");
      EXPECT_EQ(b->BinaryFilePos, positions[f - 1]);
      EXPECT_EQ(b->BinaryFileLen, 1048576u);
      EXPECT_EQ(header_string(stream, f, 1, "Dim_1"), "512");
      EXPECT_EQ(header_string(stream, f, 1, "Dim_2"), "512");
      EXPECT_EQ(header_string(stream, f, 1, "DataType"), "FloatValue");
      EXPECT_EQ(header_string(stream, f, 1, "ByteOrder"), "LowByteFirst");
      EXPECT_EQ(header_string(stream, f, 1, "Compression"), "None");
      EXPECT_EQ(header_string(stream, f, 1, "DataRasterConfiguration"), "<missing>");
      EXPECT_EQ(header_string(stream, f, 1, "Title"), "A title text");
      EXPECT_EQ(header_string(stream, f, 1, "SubTitle"), "the subtitle");
    }
    // Read in a jumbled order: each frame comes from its own place in the file.
    for (int f : {2, 3, 1}) {
      SCOPED_TRACE(f);
      QmrLong e1 = 0;
      QmrLong e2 = 0;
      expect_frame(read_floats(stream, f, 1, &e1, &e2), f, n);
      EXPECT_EQ(e1, 512);
      EXPECT_EQ(e2, 512);
    }
    int status = 0;
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
  }
  expect_nothing_open();
}

// Each pair of indicator line and file name is one memory. The first becomes chain "Image.Psd",
// the second "Image.Psd.2", and frame numbers start again at 1 in each. Words after the ten
// integers are ignored, and a file name may lead into a subdirectory.
TEST_F(Bslio, SecondMemoryIsAChainOfItsOwn) {
  write_file(dir.file("one.bin"), frame_bytes(2, 6));
  std::filesystem::create_directory(dir.path() / "sub");
  write_file(dir.file("sub/two.bin"), frame_bytes(3, 8));
  const std::string path =
      header("t\ns\n3 2 2 0 0 0 0 0 0 0\none.bin\n4 2 3 0 0 0 0 0 0 0 extra words\nsub/two.bin\n");
  int err = 0;
  const int stream = open(path, "read", &err);
  ASSERT_GE(stream, 0);
  EXPECT_EQ(block_keys(stream, "Image.Psd"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(block_keys(stream, "Image.Psd.2"), (std::vector<std::string>{"1", "2", "3"}));
  const DataBlock* third = block(stream, "Image.Psd.2", "3");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->BinaryFileName, "sub/two.bin");
  // Frames of this memory take 4 * 2 * 4 = 32 bytes, so the third starts at 64, counted within its
  // own binary file.
  EXPECT_EQ(third->BinaryFilePos, 64u);
  EXPECT_EQ(third->BinaryFileLen, 32u);
  EXPECT_EQ(header_string(stream, 3, 2, "Dim_1"), "4");
  EXPECT_EQ(header_string(stream, 3, 2, "Dim_2"), "2");
  EXPECT_EQ(header_string(stream, 1, 1, "Dim_1"), "3");
  expect_frame(read_floats(stream, 2, 1), 2, 6);
  expect_frame(read_floats(stream, 3, 2), 3, 8);
  expect_frame(read_floats(stream, 1, 2), 1, 8);
  qmr_close_data_file(stream, &err, nullptr);
}

// Setting 2 reads the binary data as high byte first, 1 as low byte first, and 0 as the machine's
// own order.
TEST_F(Bslio, ByteOrderSetting) {
  struct Case {
    int setting;
    bool high_byte_first;
    const char* name;
  } cases[] = {
      {2, true, "HighByteFirst"},
      {1, false, "LowByteFirst"},
      {0, std::endian::native == std::endian::big, "LowByteFirst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The row for setting 0 expects the name "LowByteFirst", which holds just on little-endian
    // machines.
    if (c.setting == 0 && std::endian::native != std::endian::little) continue;
    // The data is rewritten in the order under test, so the pixels match only if the reader really
    // swaps bytes where needed, not merely reports the right name.
    write_file(dir.file("f.bin"), frame_bytes(2, 12, c.high_byte_first));
    const std::string path = header("t\ns\n4 3 2 0 0 0 0 0 0 0\nf.bin\n");
    qmr_set_bsl_input_byteorder(c.setting);
    int err = 0;
    const int stream = open(path, "read", &err);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(header_string(stream, 2, 1, "ByteOrder"), c.name);
    expect_frame(read_floats(stream, 2, 1), 2, 12);
    qmr_close_data_file(stream, &err, nullptr);
  }
}

// Titles are trimmed, including a carriage return, and cut to 511 characters. A trailing memory
// that is incomplete is dropped without an error as long as a complete one precedes it; a file
// name without a line end counts as incomplete, so "x.bin" makes no second chain.
TEST_F(Bslio, HeaderLinesAreTrimmedAndCut) {
  write_file(dir.file("f.bin"), frame_bytes(1, 1));
  const std::string long_title(600, 'T');
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    std::string subtitle;
  } cases[] = {
      {"CR LF line ends", "title\r\nsub\r\n1 1 1 0 0 0 0 0 0 0\r\nf.bin\r\n", "title", "sub"},
      {"long title", long_title + "\nsub\n1 1 1 0 0 0 0 0 0 0\nf.bin\n", long_title.substr(0, 511),
       "sub"},
      {"empty headers", "\n \n1 1 1 0 0 0 0 0 0 0\nf.bin\n", "", ""},
      {"incomplete last pair", "a\nb\n1 1 1 0 0 0 0 0 0 0\nf.bin\n1 1 1 0 0 0 0 0 0 0\n", "a", "b"},
      {"last line without line end", "a\nb\n1 1 1 0 0 0 0 0 0 0\nf.bin\n1 1 1 0 0 0 0 0 0 0\nx.bin",
       "a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    const int stream = open(header(c.text), "read", &err);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(header_string(stream, 1, 1, "Title"), c.title);
    EXPECT_EQ(header_string(stream, 1, 1, "SubTitle"), c.subtitle);
    EXPECT_EQ(block_keys(stream, "Image.Psd"), std::vector<std::string>{"1"});
    EXPECT_EQ(search_data_chain(*file_entry(stream), "Image.Psd.2"), nullptr);
    qmr_close_data_file(stream, &err, nullptr);
  }
}

// Refusals come in two kinds. Text without a valid indicator line is not taken for BSL at all and
// gets the general error and message. Text that is recognised but unusable gets
// CannotOpenAsBslFile, in some cases with a message of its own. Either way the header file must
// stay unchanged and no table entry may remain in use.
TEST_F(Bslio, BadHeadersAreRefused) {
  write_file(dir.file("f.bin"), frame_bytes(1, 4));
  write_file(dir.file("outside.bin"), frame_bytes(1, 4));
  const std::string pair = std::string(kTenNumbers) + "\nf.bin\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // on standard error; "" for none
  } cases[] = {
      {"title only", "title\n", ""},
      {"subtitle without line end", "title\nsub", ""},
      {"no memory", "title\nsub\n", ""},
      {"indicator without file name", "title\nsub\n" + std::string(kTenNumbers) + "\n", ""},
      {"nine numbers", "t\ns\n512 512 3 0 0 0 0 0 0\nf.bin\n", ""},
      {"a word among the numbers", "t\ns\n512 512 3 0 x 0 0 0 0 0\nf.bin\n", ""},
      {"number beyond 32 bits", "t\ns\n99999999999 1 1 0 0 0 0 0 0 0\nf.bin\n", ""},
      {"no frames", "t\ns\n512 512 0 0 0 0 0 0 0 0\nf.bin\n", ""},
      {"no frames in the second memory", "t\ns\n" + pair + "2 2 0 0 0 0 0 0 0 0\nf.bin\n", ""},
      {"extent 0", "t\ns\n0 512 3 0 0 0 0 0 0 0\nf.bin\n", "bad extents or frame count"},
      {"negative extent", "t\ns\n512 -1 3 0 0 0 0 0 0 0\nf.bin\n", "bad extents or frame count"},
      {"negative frame count", "t\ns\n2 2 -3 0 0 0 0 0 0 0\nf.bin\n", "bad extents or frame count"},
      {"frames beyond 4 GiB", "t\ns\n512 512 2000000000 0 0 0 0 0 0 0\nf.bin\n", "exceed 4 GiB"},
      {"largest frame count", "t\ns\n1 1 2147483647 0 0 0 0 0 0 0\nf.bin\n", "exceed 4 GiB"},
      {"too many small frames", "t\ns\n1 1 1000000 0 0 0 0 0 0 0\nf.bin\n",
       "has more than 65536 frames"},
      {"too many frames together",
       "t\ns\n1 1 40000 0 0 0 0 0 0 0\nf.bin\n1 1 40000 0 0 0 0 0 0 0\nf.bin\n",
       "has more than 65536 frames"},
      {"absolute file name", "t\ns\n" + std::string(kTenNumbers) + "\n" + dir.file("f.bin") + "\n",
       "is not a path below its directory"},
      {"parent directory", "t\ns\n" + std::string(kTenNumbers) + "\n../outside.bin\n",
       "is not a path below its directory"},
      {"parent directory inside", "t\ns\n" + std::string(kTenNumbers) + "\nsub/../../f.bin\n",
       "is not a path below its directory"},
      {"parent directory at the end", "t\ns\n" + std::string(kTenNumbers) + "\nsub/..\n",
       "is not a path below its directory"},
      {"empty file name", "t\ns\n" + std::string(kTenNumbers) + "\n   \n",
       "is not a path below its directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = header(c.text);
    int err = -5;
    testing::internal::CaptureStderr();
    const int stream = open(path, "read", &err);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream, -1);
    // Without an indicator line of ten integers the file is in no format the suite reads.
    const std::string name = c.name;
    // The expected kind of refusal is chosen by case name, so a new row whose text has no valid
    // indicator line must be added to this list as well.
    const bool bsl = name != "title only" && name != "subtitle without line end" &&
                     name != "no memory" && name != "nine numbers" &&
                     name != "a word among the numbers" && name != "number beyond 32 bits";
    EXPECT_EQ(err, bsl ? CannotOpenAsBslFile : CouldNotOpenFile);
    if (!bsl) {
      EXPECT_EQ(messages, "ERROR: qmr_open_data_file: " + path +
                              " is not a qmr, BSL, HDF5, CBF or TIFF file\n");
    } else if (c.message[0] == '\0') {
      EXPECT_EQ(messages, "");
    } else {
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
      // The first line break being the last character proves that exactly one line was written.
      EXPECT_EQ(messages.find('\n'), messages.size() - 1) << "one line: " << messages;
    }
    EXPECT_EQ(read_file(path), c.text);
    expect_nothing_open();
  }
}

// Calls the BSL functions directly with modes that could create or change a file, then checks that
// the header text survives.
TEST_F(Bslio, ModesThatWriteDoNotOpenBsl) {
  const std::string text = "t\ns\n1 1 1 0 0 0 0 0 0 0\nf.bin\n";
  const std::string path = header(text);
  int err = -5;
  int status = -5;
  for (const char* mode : {"new", "any", "temp", "bad"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(open_as_bsl_file(path.c_str(), mode, &err, &status), -1);
    EXPECT_EQ(err, CannotOpenAsBslFile);
    EXPECT_EQ(status, status_error);
  }
  // "new" would truncate the header file: the BSL reader never writes.
  EXPECT_EQ(open_bsl_file(path.c_str(), "new"), -1);
  EXPECT_EQ(read_file(path), text);
  // "any" opens every file as qmr, which this one is not.
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(path, "any", &err), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, ErrorReadingGeneralBlock);
  EXPECT_EQ(read_file(path), text);
  expect_nothing_open();
}

// Tests the reader's own functions without the qmr layer. Neither binary file is created, so
// opening and describing frames must work from the header text alone.
TEST_F(Bslio, ReaderInterface) {
  const std::string path = header(
      "first\nsecond\n3 2 4 0 0 0 0 0 0 0\nf.bin\n"
      "5 1 1 0 0 0 0 0 0 0\ng.bin\n");
  const int bsl = open_bsl_file(path.c_str(), "read");
  ASSERT_GE(bsl, 0);
  const char* first = nullptr;
  const char* second = nullptr;
  ASSERT_EQ(read_bsl_file_headers(bsl, &first, &second), 0);
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(second, "second");
  QmrLong min = 0;
  QmrLong max = 0;
  EXPECT_EQ(bsl_memory_range(bsl, &min, &max), 0);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 2);
  EXPECT_EQ(bsl_frame_range(bsl, 1, &min, &max), 0);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 4);
  EXPECT_EQ(bsl_frame_range(bsl, 3, &min, &max), -1);
  EXPECT_EQ(bsl_frame_range(bsl, 0, &min, &max), -1);
  const Bsl_Data_Specification* spec = read_bsl_data_spec(bsl, 1, 4);
  ASSERT_NE(spec, nullptr);
  // The reader gives the name joined to the header's directory, unlike the qmr block, which keeps
  // it as written in the header.
  EXPECT_EQ(spec->BinaryFileName, dir.file("f.bin"));
  // A frame takes 3 * 2 * 4 = 24 bytes, so frame 4 starts at 3 * 24 = 72.
  EXPECT_EQ(spec->BinaryFilePos, 72u);
  EXPECT_EQ(spec->BinaryFileLen, 24u);
  EXPECT_EQ(spec->Dim[0], 2);
  EXPECT_EQ(spec->Dim[1], 3);
  EXPECT_EQ(spec->Dim[2], 2);
  EXPECT_EQ(spec->DataType, FloatValue);
  EXPECT_EQ(spec->ByteOrder, qmr_byteorder());
  EXPECT_EQ(spec->RasterConfiguration, 1);
  EXPECT_EQ(spec->Compression, 1);
  EXPECT_EQ(read_bsl_data_spec(bsl, 1, 5), nullptr);
  EXPECT_EQ(read_bsl_data_spec(bsl, 1, 0), nullptr);
  EXPECT_EQ(read_bsl_data_spec(bsl, 2, 2), nullptr);
  EXPECT_EQ(read_bsl_data_spec(bsl + 1, 1, 1), nullptr);

  // The table has 20 entries.
  std::vector<int> more;
  // Starts at 1 because `bsl` is still open and holds one entry; after this loop the table is full
  // and the next open must fail.
  for (int i = 1; i < MaxBslFiles; ++i) more.push_back(open_bsl_file(path.c_str(), "old"));
  for (int s : more) EXPECT_GE(s, 0);
  EXPECT_EQ(open_bsl_file(path.c_str(), "read"), -1);
  for (int s : more) EXPECT_EQ(close_bsl_file(s), 0);
  EXPECT_EQ(close_bsl_file(bsl), 0);
  EXPECT_EQ(close_bsl_file(bsl), -1);
  EXPECT_EQ(close_bsl_file(-1), -1);
  EXPECT_EQ(close_bsl_file(MaxBslFiles), -1);
  EXPECT_EQ(open_bsl_file(dir.file("missing.bsl").c_str(), "read"), -1);
  expect_nothing_open();
}

// A header opened by its bare name has no directory part, so the binary file is looked up relative
// to ".". The current directory belongs to the whole process, so the results are collected first
// and checked after it is restored; a failing ASSERT in between would leave later tests in the
// wrong place.
TEST_F(Bslio, HeaderNameWithoutDirectory) {
  write_file(dir.file("f.bin"), frame_bytes(2, 4));
  header("t\ns\n2 2 2 0 0 0 0 0 0 0\nf.bin\n");
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int bsl = open_bsl_file("h.bsl", "read");
  const Bsl_Data_Specification* spec = bsl >= 0 ? read_bsl_data_spec(bsl, 1, 2) : nullptr;
  // Copied before the file is closed, so the later check does not depend on how long `spec` stays
  // valid.
  const std::string name = spec != nullptr ? spec->BinaryFileName : "<none>";
  close_bsl_file(bsl);
  int err = 0;
  const int stream = open("h.bsl", "read", &err);
  std::vector<float> values;
  // The pixels must be read before the directory is restored, as "./f.bin" would otherwise point
  // elsewhere.
  if (stream >= 0) values = read_floats(stream, 2, 1);
  qmr_close_data_file(stream, &err, nullptr);
  std::filesystem::current_path(here);
  EXPECT_EQ(name, "./f.bin");
  expect_frame(values, 2, 4);
}

// Fills the qmr table with temporary files, so that a valid BSL header finds no stream to go into.
// The final check, made after the temporary streams are closed, shows that the failed open leaves
// no BSL entry behind.
TEST_F(Bslio, NoStreamLeftForTheQmrModel) {
  const std::string path = header("t\ns\n1 1 1 0 0 0 0 0 0 0\nf.bin\n");
  std::vector<int> streams;
  for (int i = 0; i < QmrMaxFiles; ++i) {
    int err = 0;
    streams.push_back(open(dir.file("t" + std::to_string(i)), "temp", &err));
  }
  int err = -5;
  EXPECT_EQ(open(path, "read", &err), -1);
  EXPECT_EQ(err, NoMoreStreamsAvailable);
  for (int s : streams) qmr_close_data_file(s, &err, nullptr);
  expect_nothing_open();
}

}  // namespace
