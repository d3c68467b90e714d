/*
 * Checks the qmrio library from two sides. Plain tests call the key, value, version and padding
 * helpers directly, while the fixture tests drive whole files through the stream table. A typical
 * file test opens a stream, fills blocks in memory, closes the stream so that they reach the disk,
 * and then compares the raw bytes or reopens the file and reads values back. The stream table and
 * the settings are global to the process, so a test that changes a setting does it after a reset
 * and before it opens a file. Later tests feed in hand-made, old, damaged and compressed files,
 * and pin down the error codes and the stderr texts.
 */
#include "qmrpack/qmrio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/cmpr.h"
#include "qmrpack/qmrio_internal.h"
#include "tests/support/qmr_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace qmrpack::detail;
using vorn_test::float_bytes;
using vorn_test::qmr_file_bytes;
using vorn_test::QmrBlockDesc;
using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

// Fixture for tests that use streams. The library keeps its stream table and settings in global
// state, so they are reset on both sides of a test: before it, to start from known defaults, and
// after it, so that an aborted test leaves no open stream behind.
class Qmrio : public ::testing::Test {
 protected:
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  // Returns the stream number, or a negative value on failure. It also checks that status agrees
  // with that result, so callers only look at the error code when they pass a pointer for it.
  int open(const std::string& path, const char* mode, int* error = nullptr) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), mode, &err, &status);
    if (error != nullptr) *error = err;
    EXPECT_EQ(status, stream >= 0 ? status_success : status_error);
    return stream;
  }

  // Closing is where pending blocks are written, so a failed write shows up here. Tests that
  // expect this pass the error code, and the status must then be the error one.
  void close(int stream, int expected_error = RoutineSucceeded) {
    int err = 0;
    int status = 0;
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(err, expected_error);
    EXPECT_EQ(status, expected_error == RoutineSucceeded ? status_success : status_error);
  }

  // Opens image `number` for writing and stores the strings and data bytes into it.
  DataBlock* write_image(int stream, QmrLong number,
                         const std::vector<std::pair<std::string, std::string>>& strings,
                         const std::string& data, QmrLong chain = 1) {
    DataBlock* block = nullptr;
    int err = 0;
    // EXPECT is used instead of ASSERT because GoogleTest's fatal assertions work only in
    // functions that return void. The null check below takes over the job of leaving early.
    EXPECT_EQ(open_write_block(stream, number, chain, &block, &err), 0);
    EXPECT_EQ(err, RoutineSucceeded);
    if (block == nullptr) return nullptr;
    for (const auto& [key, value] : strings) EXPECT_NE(insert_string(*block, key, value), nullptr);
    // The flag is raised by hand so that the block counts as changed even when it gets strings but
    // no data, as in the tests that rewrite a header alone.
    block->Flags.HeaderChanged = true;
    // With empty data the binary section is not touched at all. RewriteInPlaceMustFit depends on
    // this to replace a header and keep the stored data.
    if (!data.empty()) set_block_data(*block, data.data(), data.size(), 1);
    return block;
  }

  // The decoded value of `key` in image `number`, or "<missing>".
  std::string read_value(int stream, QmrLong number, const std::string& key, QmrLong chain = 1) {
    DataBlock* block = nullptr;
    int err = 0;
    // A block that cannot be opened gives a different text from a key that is not found, so a
    // failing comparison shows which of the two happened.
    if (open_read_block(stream, number, chain, &block, &err) != 0) return "<no block>";
    // The general search also finds values that stand in the file's general block, not just those
    // of the image itself. GeneralBlockValuesReachDataBlocks checks that path.
    const std::string* value = search_general(*block, key);
    return value != nullptr ? *value : "<missing>";
  }

  // Looks the block up directly in the stream's in-memory lists, without open_read_block, so a
  // test can inspect positions and lengths as the opening scan left them. The stream must be a
  // valid one, because the file entry is dereferenced unchecked.
  DataBlock* located(int stream, const std::string& chain, const std::string& key) {
    DataChain* c = search_data_chain(*file_entry(stream), chain);
    return c != nullptr ? search_data_block(*c, key) : nullptr;
  }

  TempDir dir;
};

// The 2 x 3 float image used by the layout tests, with its description keys.
const std::vector<std::pair<std::string, std::string>> kImageKeys = {
    {"Dim_1", "2"}, {"Dim_2", "3"}, {"DataType", "FloatValue"}};
// Six floats of 4 bytes give 24 bytes, far less than one 512-byte boundary. The layout tests can
// therefore see both the data and the fill behind it.
const std::string kImageData = float_bytes({1, 2, 3, 4, 5, 6});

// Returns the text that pad_spaces writes for n bytes. Other tests build their expected headers
// with it, which is sound because the Padding test compares the same output with literal strings.
std::string padding(std::size_t n) {
  std::string text;
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(pad_spaces(f, PAD_WIDTH, static_cast<QmrULong>(n)), 0);
  // A stream that was just written must be repositioned before it is read, and this also moves
  // back to the first byte.
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

// ---- keys and values -------------------------------------------------------------------

TEST(QmrioKeys, CompareKeys) {
  // Mode 0 compares with case, mode 1 ignores case and knows format and continuation keys, and
  // mode 2 compares numbers. In mode 1 the part after "~" counts as a number, so "Title~2" comes
  // before "Title~10". "Title~1" comes before "TitleA" although "~" has a higher character code
  // than "A".
  struct Case {
    const char* a;
    const char* b;
    int mode;
    int sign;
  } cases[] = {
      {"QMR_BinarySize", "ByteOrder", 1, -1},  // format keys first
      {"qmr_x", "A", 1, -1},
      {"Title", "Title~1", 1, -1},
      {"Title~1", "Title~2", 1, -1},
      {"Title~2", "Title~10", 1, -1},
      {"Title~1", "TitleA", 1, -1},  // continuation keys right after their base key
      {"Title~x", "Title~1", 1, 1},
      {"Title~0", "Title", 1, 1},
      {"dim_1", "Dim_1", 1, 0},
      {"Dim_1 ", "Dim_1", 1, 0},  // spaces do not count
      {"dim_1", "Dim_1", 0, 1},   // mode 0 keeps case
      {"-2", "0", 2, -1},
      {"9", "10", 2, -1},
      {"-10", "-9", 2, -1},
      {"007", "7", 2, 0},
      {"+5", "5", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = compare_keys(c.a, c.b, c.mode);
    // Only the sign of the result is compared, since its size is not part of what the test
    // demands. Swapping the arguments must give the opposite sign, or a sorted insert could depend
    // on which key is passed first.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int back = compare_keys(c.b, c.a, c.mode);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(QmrioKeys, ListsStaySorted) {
  DataFile file;
  DataChain* chain = insert_data_chain(file, "Image.Psd");
  for (const char* key : {"10", "9", "-2", "0"}) insert_data_block(*chain, key);
  // Block keys are compared as numbers, so "09" is the same key as "9". The insert returns the
  // block already there, and the list below still has four entries.
  EXPECT_EQ(insert_data_block(*chain, "09"), search_data_block(*chain, "9"));
  std::vector<std::string> order;
  for (const auto& block : chain->BlockList) order.push_back(block->BlockKey);
  EXPECT_EQ(order, (std::vector<std::string>{"-2", "0", "9", "10"}));

  // A block that belongs to no file is enough for the symbol functions, so the order of symbols
  // can be tested without a stream.
  DataBlock block;
  for (const char* key : {"Title~2", "Title", "Title~1", "ByteOrder", "QMR_BinarySize"}) {
    insert_symbol(block, key, "v");
  }
  insert_symbol(block, "title", "new");  // same key: new value, no new symbol
  std::vector<std::string> keys;
  for (const auto& symbol : block.SymbolList) keys.push_back(symbol->Key);
  // Format keys with the QMR_ prefix come first, then the others without regard to case, with
  // continuation keys directly behind their base key. Five symbols remain although six inserts
  // were made.
  EXPECT_EQ(keys, (std::vector<std::string>{"QMR_BinarySize", "ByteOrder", "Title", "Title~1",
                                            "Title~2"}));
  EXPECT_EQ(search_symbol(block, "TITLE")->Value, "new");

  testing::internal::CaptureStderr();
  // The key has 70 characters and the limit is 64. The insert still succeeds with the key cut to
  // its first 64 characters, which is why the lookup with 64 letters finds the value.
  const std::string long_key(70, 'k');
  insert_symbol(block, long_key, "cut");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nWARNING: The length 70 | 70 of " + long_key + "... exceeds 64\n");
  EXPECT_EQ(search_symbol(block, std::string(64, 'k'))->Value, "cut");
}

// Pairs of a plain string and its stored form. Quotes are put around a value that is empty, has
// outer spaces or itself starts and ends with quotes, since reading strips outer spaces and one
// pair of quotes. The characters ; { } would end a value or a header, so they are stored as
// escapes.
TEST(QmrioKeys, ValueEncodingRoundTrips) {
  struct Case {
    std::string string;
    std::string stored;
  } cases[] = {
      {"", "\"\""},           {" a", "\" a\""},
      {"a ", "\"a \""},       {"x;y{z}", "x\\:y\\(z\\)"},
      {"a\nb", "a\\lb"},      {"back\\slash", "back\\\\slash"},
      {"\"q\"", "\"\"q\"\""}, {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::size_t consumed = 0;
    EXPECT_EQ(str2val(c.string, &consumed), c.stored);
    // The consumed count is in characters of the input, not of the encoded text. For "x;y{z}" it
    // is 6 although the stored form has 9 characters.
    EXPECT_EQ(consumed, c.string.size());
    EXPECT_EQ(val2str(c.stored), c.string);
  }
  // CR LF is folded into the single escape for a line end, so it comes back as a plain newline.
  // For such input the round trip does not restore the original bytes.
  EXPECT_EQ(str2val("a\r\nb", nullptr), "a\\lb");
  EXPECT_EQ(val2str("a\\lb"), "a\nb");
  // What other writers may store.
  EXPECT_EQ(val2str("\\s\\t\\n\\r\\f\\v\\q\\\""), std::string(" \t\n\r\f\vq\""));
  // A raw line end inside a stored value is dropped, while the spaces after it stay. Both are
  // therefore still there between the two words.
  EXPECT_EQ(val2str("first\r\n  line"), "first  line");
  // A backslash right before the line end is a continuation mark and goes away together with it.
  // This is the form that breakval produces.
  EXPECT_EQ(val2str("ab\\\r\ncd"), "abcd");
  // Spaces outside the quotes are dropped and the one inside is kept, which is how a trailing
  // space survives storage.
  EXPECT_EQ(val2str("   \"padded \"  "), "padded ");
}

TEST(QmrioKeys, LineBreaking) {
  // The first line also holds the key and " = ", so its room is width - keylen - 3. With keylen 1
  // and width 10 this is 6: "abcdef" just fits, while "abcdefg" becomes "abcde" plus a backslash,
  // again 6 characters. With keylen 30 and width 20 the room is -13, which turns breaking off, as
  // does width 0.
  struct Case {
    const char* stored;
    std::size_t keylen;
    int width;
    const char* broken;
  } cases[] = {
      {"aaaa bbbb cccc dddd eeee", 5, 20, "aaaa bbbb \\\r\ncccc dddd eeee"},
      {"abcdef", 1, 10, "abcdef"},  // no break in front of a single last character
      {"abcdefg", 1, 10, "abcde\\\r\nfg"},
      {"abcd\\:x", 1, 10, "abcd\\\r\n\\:x"},  // an escape is not split
      {"abcdefghij", 1, 0, "abcdefghij"},
      {"abcdefghij", 30, 20, "abcdefghij"},  // negative first-line room: no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string broken = breakval(c.stored, c.keylen, c.width);
    EXPECT_EQ(broken, c.broken);
    // Breaking must not alter the value: the decoded text is the same with and without the
    // inserted line ends.
    EXPECT_EQ(val2str(broken), val2str(c.stored));
  }
  // Every line of a long value fits the width, trailing backslash included.
  const std::string stored = str2val(std::string(300, 'w') + " a b c; {d}", nullptr);
  const std::string broken = breakval(stored, 5, 40);
  std::size_t start = 0;
  // Columns already taken on the first line: 5 for the key and 3 for " = ". The loop sets this to
  // 0 for the lines that follow, since they start at the left edge.
  std::size_t first = 5 + 3;
  for (std::size_t end; (end = broken.find("\r\n", start)) != std::string::npos;
       start = end + 2, first = 0) {
    EXPECT_LE(first + end - start, 40u);
  }
  EXPECT_EQ(val2str(broken), val2str(stored));
}

// Long values are spread over the keys Title, Title~1, Title~2 and so on, each piece holding at
// most 1023 stored characters. For 3000 letters the first piece takes 1021, and the 1979 left over
// need two more. search_string puts the pieces together again.
TEST(QmrioKeys, ContinuationKeys) {
  DataBlock block;
  std::string title;
  for (int i = 0; i < 3000; ++i) title += static_cast<char>('a' + i % 26);
  insert_string(block, "Title", title);
  std::vector<std::string> keys;
  for (const auto& symbol : block.SymbolList) {
    keys.push_back(symbol->Key);
    EXPECT_LE(symbol->Value.size(), 1023u);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Title", "Title~1", "Title~2"}));
  EXPECT_EQ(search_symbol(block, "Title")->Value.size(), 1021u);
  EXPECT_EQ(*search_string(block, "Title"), title);

  // Escapes count two characters, line ends four.
  insert_string(block, "Semi", std::string(1500, ';'));
  // Each semicolon is stored as two characters and an escape is not split between pieces, so the
  // first piece stops at 1020, an even number. The 1500 semicolons need 3000 stored characters,
  // more than two pieces can hold.
  EXPECT_EQ(search_symbol(block, "Semi")->Value.size(), 1020u);
  EXPECT_NE(search_symbol(block, "Semi~2"), nullptr);
  EXPECT_EQ(*search_string(block, "Semi"), std::string(1500, ';'));
  insert_string(block, "Lines", std::string(300, '\n'));
  // A line end is stored in two characters but counted as four, so the first piece ends after 255
  // of them (255 * 4 = 1020) although its text is just 510 characters long.
  EXPECT_EQ(search_symbol(block, "Lines")->Value, [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\\l";
    return s;
  }());

  // A shorter value removes the pieces of the longer one.
  insert_string(block, "Title", "short");
  // If the old pieces stayed, their text could be read back as the tail of the new, shorter value.
  EXPECT_EQ(search_symbol(block, "Title~1"), nullptr);
  EXPECT_EQ(search_symbol(block, "Title~2"), nullptr);
  EXPECT_EQ(*search_string(block, "Title"), "short");
  // The clean-up concerns the pieces of the key being written. Those of another long value stay
  // until remove_string takes them away along with their base key.
  EXPECT_NE(search_symbol(block, "Semi~1"), nullptr);
  EXPECT_TRUE(remove_string(block, "Semi"));
  EXPECT_EQ(search_symbol(block, "Semi~1"), nullptr);

  // Keys without continuation keys keep only their first piece.
  for (const std::string& key : {std::string("A~B"), std::string(63, 'K')}) {
    // "A~B" already has the continuation mark in it, and a key of 63 characters has no room for
    // "~1" within the limit of 64. The rest of the value is dropped without a second key, so just
    // the first 1021 characters are left.
    insert_string(block, key, title);
    EXPECT_EQ(search_string(block, key)->size(), 1021u);
  }
}

TEST(QmrioKeys, Versions) {
  // The part after the dot is a whole number, not a decimal fraction: "2.5" has minor number 5 and
  // prints as "2.05". Text before the first digit is skipped, and a version without a dot gets
  // minor number 0.
  EXPECT_EQ(version_string(parse_version("2.42")), "2.42");
  EXPECT_EQ(version_string(parse_version("V 2.5")), "2.05");
  EXPECT_EQ(version_string(parse_version("3")), "3.00");
  EXPECT_LT(compare_versions(parse_version("1.99"), parse_version("2.00")), 0);
  // A string without a number ends the process with exit code 255. EXPECT_EXIT runs the statement
  // in a child process, so the test program itself goes on.
  EXPECT_EXIT(parse_version("none"), testing::ExitedWithCode(255),
              "SEVERE ERROR converting version string \"none\"");
}

TEST(QmrioKeyOrder, PatternsAndWriteOrder) {
  // The result is 0 for a match and 1 for none, so it is not an ordering. A trailing "*" also
  // matches an empty rest, as "Dim_" against "Dim_*" shows. Case and spaces are ignored, but the
  // match must start at the first character: "DDummy" does not match "Dummy".
  struct Case {
    const char* key;
    const char* pattern;
    int result;
  } cases[] = {
      {"dim_1", "Dim_*", 0},   {"Dim_", "Dim_*", 0},
      {"Dim", "Dim_*", 1},     {"SampleDistance", "Sample*", 0},
      {"History-10", "H*", 0}, {"Offset_1", "Center_*", 1},
      {"DDummy", "Dummy", 1},  {"TitleX", "Title", 1},
      {"a b", "AB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " ~ " + c.pattern);
    EXPECT_EQ(keyorder_compare(c.key, c.pattern), c.result);
  }

  DataBlock block;
  EXPECT_TRUE(keyorder_ordersymbols(block).empty());
  for (const char* key : {"Title", "Dummy", "Dim_2", "Dim_1", "DataType", "ByteOrder",
                          "Compression", "HeaderID", "Size", "Image", "Center_1", "Offset_1"}) {
    insert_symbol(block, key, "1");
  }
  insert_symbol_root(block, "QMR_HeaderSize", "1");
  insert_symbol_root(block, "QMR_BinarySize", "1");
  insert_symbol_root(block, "QMR_DataBlockID", "1");
  std::vector<std::string> order;
  for (const Symbol* symbol : keyorder_ordersymbols(block)) order.push_back(symbol->Key);
  // The write order is a fixed one of its own. It follows neither the inserts nor the sorted
  // symbol list: Offset_1 comes before Center_1, and Dummy comes right after Title.
  EXPECT_EQ(order, (std::vector<std::string>{"QMR_DataBlockID", "QMR_BinarySize", "QMR_HeaderSize",
                                             "ByteOrder", "DataType", "Dim_1", "Dim_2", "Title",
                                             "Dummy", "Offset_1", "Center_1", "HeaderID",
                                             "Compression", "Image", "Size"}));
}

TEST(QmrioFormat, ErrorTextsAndConstants) {
  // Known codes give their name, others the number itself. 11 and 51 show that codes without a
  // name exist between and next to known ones, so a caller can pass in any of these values.
  EXPECT_EQ(qmr_report_data_error(CouldNotFindHeader), "\nCouldNotFindHeader\n");
  EXPECT_EQ(qmr_report_data_error(-1), "\nRoutineFailed\n");
  EXPECT_EQ(qmr_report_data_error(50), "\nCouldNotReadHeader\n");
  EXPECT_EQ(qmr_report_data_error(11), "\nUnknownErrorValue : 11\n");
  EXPECT_EQ(qmr_report_data_error(51), "\nUnknownErrorValue : 51\n");
  EXPECT_EQ(qmr_maxfiles(), 20);
  EXPECT_EQ(qmr_maxkeylen(), 64);
  EXPECT_EQ(qmr_maxvallen(), 2048);
  EXPECT_STREQ(qmr_dataformat_version(), "2.42");
  EXPECT_EQ(qmr_byteorder(), 1);  // these machines are little-endian
}

TEST(QmrioFormat, Padding) {
  const std::string line78(78, ' ');
  EXPECT_EQ(padding(0), "");
  EXPECT_EQ(padding(2), "  ");
  EXPECT_EQ(padding(80), std::string(80, ' '));
  // Padding comes in lines of 78 spaces plus CR LF for as long as more than 80 bytes remain, and
  // the last stretch has no line end. So 81 becomes 80 + 1 and 160 becomes 80 + 80. The line ends
  // count as padding, which keeps the total at exactly the requested number of bytes.
  EXPECT_EQ(padding(81), line78 + "\r\n ");
  EXPECT_EQ(padding(160), line78 + "\r\n" + std::string(80, ' '));
  EXPECT_EQ(padding(163), line78 + "\r\n" + line78 + "\r\n   ");
}

// ---- writing ---------------------------------------------------------------------------

TEST_F(Qmrio, FloatBlockLayoutIsByteExact) {
  const std::string path = dir.file("image.qmr");
  const int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  close(stream);

  const std::string bytes = read_file(path);
  // Each block is 8192 bytes of header plus 512 bytes of binary section, which makes 8704.
  ASSERT_EQ(bytes.size(), 2 * 8704u);
  // The QMR_ keys, HeaderID, Image and Size were not inserted by the test; the writer adds them
  // itself. Any change to their text or order changes the byte layout and fails here.
  const std::string symbols =
      "{\r\n"
      "QMR_DataBlockID = 1.Image.Psd ;\r\n"
      "QMR_BinarySize = 512 ;\r\n"
      "QMR_HeaderSize = 8192 ;\r\n"
      "DataType = FloatValue ;\r\n"
      "Dim_1 = 2 ;\r\n"
      "Dim_2 = 3 ;\r\n"
      "HeaderID = EH:000001:000000:000000 ;\r\n"
      "Image = 1 ;\r\n"
      "Size = 512 ;\r\n";
  // The padding fills the gap between the last symbol and the 4-byte end mark, so that the binary
  // section starts exactly at 8192.
  const std::string header = symbols + padding(8192 - symbols.size() - 4) + "\r\n}\n";
  ASSERT_EQ(header.size(), 8192u);
  EXPECT_EQ(bytes.substr(0, 8192), header);
  EXPECT_EQ(bytes.substr(8192, 24), kImageData);
  // The data ends at 8192 + 24 = 8216, and the other 512 - 24 = 488 bytes of the section are
  // filled with spaces.
  EXPECT_EQ(bytes.substr(8216, 488), std::string(488, ' '));
  EXPECT_EQ(bytes.substr(8704, 34), "{\r\nQMR_DataBlockID = 2.Image.Psd ;");
  EXPECT_NE(bytes.find("HeaderID = EH:000002:000000:000000 ;", 8704), std::string::npos);
}

// Builds headers of an exact net length and checks the size they are rounded up to. A length of
// 8200 passes the 8192 minimum by 8 bytes and costs a whole further 512, giving 8704. 9000 goes to
// 9216, exactly 8192 needs no extra boundary, and 300 without a minimum gives 512.
TEST_F(Qmrio, HeaderGrowsByWholeBoundaries) {
  struct Case {
    std::size_t net;
    QmrULong min_size;
    QmrULong text_len;
  } cases[] = {{8200, 8192, 8704}, {9000, 8192, 9216}, {8192, 8192, 8192}, {300, 0, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    // The fixture resets just once per test, so each case does it again. The minimum size must be
    // set after the reset, which puts the settings back to their defaults.
    qmrio_reset_state();
    settings().minimum_headersize_out = c.min_size;
    const std::string path = dir.file("grow.qmr");
    const int stream = open(path, "new");
    DataBlock* block = write_image(stream, 1, {{"Note", ""}}, kImageData);
    // The first sync adds the generated symbols and sets TextLen. Without it the net length
    // measured below would leave them out.
    ASSERT_EQ(sync_data_block(*block), 0);
    // The net length counts "QMR_HeaderSize" as "Undetermined"; after a sync it holds the
    // digits, which give characters back to the padding.
    auto net = [&] {
      // 12 is the length of "Undetermined". With TextLen 8192 the four digits make the header 12 -
      // 4 = 8 characters shorter than it was when its size was decided, so these are added back.
      return netto_header_length(*block) + 12 - std::to_string(block->TextLen).size();
    };
    // Fill the header up to the wanted net length: whole filler keys of 1013 bytes, then
    // the rest through the length of "Note" (stored as "" so far).
    std::size_t need = c.net - net();
    // A filler takes 6 characters of key, 3 for " = ", 1000 of value and 4 for " ;" and the line
    // end, together 1013. Counting from 10 keeps the keys at six characters. The loop stops while
    // more than 100 characters are still wanted, so that Note has something left to fill.
    for (int k = 0; need > 1013 + 100; ++k, need -= 1013) {
      insert_string(*block, "Fill" + std::to_string(10 + k), std::string(1000, 'f'));
    }
    // The empty Note was stored as two quotes. These vanish once it has text, so two more
    // characters are needed to gain the wanted length.
    insert_string(*block, "Note", std::string(need + 2, 'n'));
    ASSERT_EQ(sync_data_block(*block), 0);
    ASSERT_EQ(net(), c.net);
    EXPECT_EQ(block->TextLen, c.text_len);
    const QmrULong pad_len = block->PadLen;
    EXPECT_EQ(pad_len, c.text_len - netto_header_length(*block));
    close(stream);

    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), c.text_len + 512u);
    EXPECT_EQ(bytes.substr(c.text_len - 4, 4), "\r\n}\n");
    EXPECT_NE(bytes.find("QMR_HeaderSize = " + std::to_string(c.text_len) + " ;"),
              std::string::npos);
    EXPECT_EQ(bytes.substr(c.text_len, 24), kImageData);
    // 16 is the length of the search text itself. Size is the last symbol written, so the padding
    // starts right after its line and runs up to the 4-byte end mark.
    const std::size_t pad_start = bytes.find("\r\nSize = 512 ;\r\n") + 16;
    EXPECT_EQ(bytes.substr(pad_start, c.text_len - 4 - pad_start), padding(pad_len));
  }
}

// Checks both sides of the encoding: the file must hold the escaped, quoted and split forms, and
// reading must give back the original strings, including the 3000-character one.
TEST_F(Qmrio, StoredValuesInTheFile) {
  const std::string path = dir.file("values.qmr");
  std::string title;
  for (int i = 0; i < 3000; ++i) title += static_cast<char>('A' + i % 26);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Empty", ""}, {"Lead", " a"}, {"Esc", "x;y{z}"}, {"Two", "a\nb"}, {"Title", title}};
  int stream = open(path, "new");
  write_image(stream, 1, values, kImageData);
  close(stream);

  const std::string bytes = read_file(path);
  for (const char* line :
       {"\r\nEmpty = \"\" ;\r\n", "\r\nLead = \" a\" ;\r\n", "\r\nEsc = x\\:y\\(z\\) ;\r\n",
        "\r\nTwo = a\\lb ;\r\n", "\r\nTitle~1 = ", "\r\nTitle~2 = "}) {
    EXPECT_NE(bytes.find(line), std::string::npos) << line;
  }
  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  for (const auto& [key, value] : values) EXPECT_EQ(read_value(stream, 1, key), value) << key;
  close(stream);
}

TEST_F(Qmrio, LineWidthBreaksStoredValues) {
  settings().max_line_width = 30;
  const std::string path = dir.file("width.qmr");
  const std::string text = "the quick brown fox jumps over the lazy dog; twice {or more}";
  int stream = open(path, "new");
  write_image(stream, 1, {{"Title", text}}, "");
  close(stream);
  const std::string bytes = read_file(path);
  const std::size_t at = bytes.find("Title = ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = bytes.substr(at, bytes.find("\r\n", at) - at);
  // The limit covers the whole line with its key and the closing backslash. The text has more than
  // 30 characters, so a break is certain, and reading must remove it again.
  EXPECT_LE(line.size(), 30u);
  EXPECT_EQ(line.back(), '\\');
  stream = open(path, "read");
  EXPECT_EQ(read_value(stream, 1, "Title"), text);
  close(stream);
}

TEST_F(Qmrio, GeneralBlockCountsDataBlocksInPlace) {
  settings().write_general_block = 1;
  const std::string path = dir.file("general.qmr");
  const int stream = open(path, "new");
  const std::string general_start =
      "{\r\n"
      "QMR_DataFormatVersion = 2.42 ;\r\n"
      "QMR_DataBlocks = ";
  for (int n = 1; n <= 3; ++n) {
    DataBlock* block = write_image(stream, n, kImageKeys, kImageData);
    // Writes the block at once and not at close, so the count in the general block can be checked
    // on disk after each image while the file is still open.
    ASSERT_EQ(disk_write_block(block, nullptr), 0);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 8192u + n * 8704u);
    std::string count = std::to_string(n);
    // The count is kept in a field of fixed width, 12 characters filled up with spaces. A larger
    // number can then be written over the old one without moving the rest of the header. The
    // comparison takes 15 bytes: these 12 and " ;" with the CR.
    count.resize(12, ' ');
    EXPECT_EQ(bytes.substr(0, general_start.size() + 15), general_start + count + " ;\r");
  }
  close(stream);
  const std::string bytes = read_file(path);
  const std::string general = general_start +
                              "3            ;\r\n"
                              "QMR_BlockBoundary = 512 ;\r\n"
                              "QMR_HeaderSize = 8192 ;\r\n"
                              "QMR_DataKey-1 = Image.Psd ;\r\n"
                              "HeaderID = EH:000001:000000:000000 ;\r\n"
                              "Size = 0 ;\r\n";
  EXPECT_EQ(bytes.substr(0, general.size()), general);
  EXPECT_EQ(bytes.substr(8192, 34), "{\r\nQMR_DataBlockID = 1.Image.Psd ;");
  // HeaderID numbers the blocks of the file, and the general block takes number 1. Image 1
  // therefore has 2, and image 3 has 4.
  EXPECT_NE(bytes.find("HeaderID = EH:000002:000000:000000 ;", 8192), std::string::npos);
  EXPECT_NE(bytes.find("HeaderID = EH:000004:000000:000000 ;", 8192 + 2 * 8704), std::string::npos);

  // Appending with the setting off still keeps the general block's count and numbering.
  qmrio_reset_state();
  const int again = open(path, "old");
  ASSERT_GE(again, 0);
  write_image(again, 4, kImageKeys, kImageData);
  close(again);
  const std::string appended = read_file(path);
  EXPECT_EQ(appended.size(), 8192u + 4 * 8704u);
  EXPECT_EQ(appended.substr(general_start.size(), 13), "4            ");
  EXPECT_NE(appended.find("HeaderID = EH:000005:000000:000000 ;", 8192 + 3 * 8704),
            std::string::npos);
  const int reread = open(path, "read");
  EXPECT_EQ(read_value(reread, 4, "Dim_2"), "3");
  // The general block is read as number 0 of chain 0. The spaces that fill the count field are
  // stripped on decoding, so the value is just "4".
  EXPECT_EQ(read_value(reread, 0, "QMR_DataBlocks", 0), "4");
  close(reread);
}

TEST_F(Qmrio, GeneralBlockValuesReachDataBlocks) {
  settings().write_general_block = 1;
  const std::string path = dir.file("shared.qmr");
  int stream = open(path, "new");
  // Number 0 in chain 0 addresses the general block itself, so the test can put its own strings
  // there. This has to happen before the first data block, as the refused second open below shows.
  write_image(stream, 0, {{"Owner", "all"}, {"QMR_Private", "x"}}, "", 0);
  write_image(stream, 1, kImageKeys, kImageData);
  int err = 0;
  DataBlock* block = nullptr;
  EXPECT_EQ(open_write_block(stream, 0, 0, &block, &err), -1);
  EXPECT_EQ(err, GeneralBlockNotFirst);
  close(stream);
  stream = open(path, "read");
  EXPECT_EQ(read_value(stream, 1, "Owner"), "all");
  // Ordinary keys of the general block are visible through an image, but keys with the QMR_ prefix
  // are not passed on, since they describe the block they stand in.
  EXPECT_EQ(read_value(stream, 1, "QMR_Private"), "<missing>");
  close(stream);
}

TEST_F(Qmrio, RewriteInPlaceMustFit) {
  const std::string path = dir.file("rewrite.qmr");
  int stream = open(path, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  close(stream);
  const std::string before = read_file(path);

  stream = open(path, "old");
  ASSERT_GE(stream, 0);
  // A title of 9000 characters cannot fit into the 8192-byte header. That is not noticed here,
  // because the block is still just in memory.
  write_image(stream, 1, {{"Title", std::string(9000, 't')}}, "");
  int err = 0;
  DataBlock* block = nullptr;
  // Opening another block first writes the pending one, so the error of image 1 is reported by the
  // call for image 2. The close that follows succeeds, and the file still has its old bytes.
  EXPECT_EQ(open_write_block(stream, 2, 1, &block, &err), -1);
  EXPECT_EQ(err, WriteDataError);
  close(stream);
  EXPECT_EQ(read_file(path), before);

  // A header that fits is rewritten at its place; the binary section stays.
  stream = open(path, "old");
  write_image(stream, 1, {{"Title", "new"}}, "");
  close(stream);
  const std::string after = read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(8192), before.substr(8192));
  EXPECT_NE(after.substr(0, 8192).find("Title = new ;"), std::string::npos);
  // The rewritten header holds just the new symbols. Those of the old header are replaced, not
  // merged.
  EXPECT_EQ(after.substr(0, 8192).find("Dim_1"), std::string::npos);

  // Data that would need a larger binary section is refused as well.
  stream = open(path, "old");
  write_image(stream, 2, kImageKeys, std::string(600, 'd'));
  // 600 bytes do not fit into the 512-byte section on disk. Here no other block is opened, so the
  // refusal comes out at close; the second close succeeds and the file stays as it was.
  close(stream, WriteDataError);
  close(stream);
  EXPECT_EQ(read_file(path), after);
}

TEST_F(Qmrio, CompressedBinarySections) {
  const std::string path = dir.file("packed.qmr");
  int stream = open(path, "new");
  const std::string zeros(4096, '\0');
  DataBlock* block = write_image(stream, 1, {}, zeros);
  // Compression is a property of the single block and must be set before the block is written.
  // 4096 zero bytes shrink to less than 512, so the section takes one boundary and the file has
  // 8192 + 512 bytes.
  block->DataCompression = GzipCompression;
  ASSERT_EQ(disk_write_block(block, nullptr), 0);
  // Noise does not shrink: it fails instead of growing beyond the data's room.
  std::mt19937 generator(5);
  std::string noise(4096, ' ');
  for (char& c : noise) c = static_cast<char>(generator());
  block = write_image(stream, 2, {}, noise);
  block->DataCompression = GzipCompression;
  int err = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(disk_write_block(block, &err), -1);
  EXPECT_EQ(err, RoutineFailed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: put_compressed_block cmpr_deflate"),
            std::string::npos);
  close(stream);
  const std::string bytes = read_file(path);
  // The size covers image 1 alone: the failed write of image 2 added nothing to the file.
  ASSERT_EQ(bytes.size(), 8192u + 512u);
  EXPECT_NE(bytes.find("QMR_BinarySize = 512 ;"), std::string::npos);
  // These two bytes are the gzip signature, which shows that the section holds a gzip stream and
  // not the raw zeros.
  EXPECT_EQ(bytes.substr(8192, 2), "\x1f\x8b");
}

TEST_F(Qmrio, TemporaryFilesWriteNothing) {
  const std::string path = dir.file("temp.qmr");
  const int stream = open(path, "temp");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  // Image 1 can still be read after image 2 was opened, although nothing reaches the disk in this
  // mode.
  EXPECT_EQ(read_value(stream, 1, "Dim_1"), "2");
  close(stream);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Qmrio, WriteFailuresAreReported) {
  // On Linux this device can be opened for writing, but each write fails for lack of space. The
  // open and the filling of the block succeed, and the error shows up at close.
  const int stream = open("/dev/full", "new");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  testing::internal::CaptureStderr();
  close(stream, WriteDataError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("flush_data_block->"), std::string::npos);
  close(stream);  // the failed block is not written again
  int err = 0;
  int status = 0;
  EXPECT_EQ(qmr_search_stream("/dev/full", "read", &err, &status), -1);
}

// ---- the file table --------------------------------------------------------------------

TEST_F(Qmrio, StreamsAndModes) {
  // Streams are handed out from 0 upwards, and the table has 20 entries, the value of
  // qmr_maxfiles. The 21st open must fail with its own error code.
  std::vector<int> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(open(dir.file("f" + std::to_string(i)), "new"));
    EXPECT_EQ(streams.back(), i);
  }
  int err = 0;
  EXPECT_EQ(open(dir.file("f20"), "new", &err), -1);
  EXPECT_EQ(err, NoMoreStreamsAvailable);
  for (int stream : streams) close(stream);

  EXPECT_EQ(open(dir.file("missing"), "old", &err), -1);
  EXPECT_EQ(err, CouldNotOpenFile);
  int status = 0;
  // Not finding an open stream is a normal answer: the result is -1 but the status is success.
  EXPECT_EQ(qmr_search_stream(dir.file("missing").c_str(), "read", &err, &status), -1);
  EXPECT_EQ(status, status_success);

  const std::string empty = dir.file("empty.qmr");
  write_file(empty, "");
  // Mode "old" wants at least one header and refuses an empty file, while "any" accepts it and
  // starts writing at its beginning.
  EXPECT_EQ(open(empty, "old", &err), -1);
  EXPECT_EQ(err, CouldNotFindHeader);
  const int any = open(empty, "any");
  ASSERT_GE(any, 0);
  write_image(any, 1, kImageKeys, kImageData);
  close(any);
  EXPECT_EQ(read_file(empty).substr(0, 18), "{\r\nQMR_DataBlockID");

  const int reading = open(empty, "read");
  struct ModeCase {
    const char* mode;
    int error;
  } modes[] = {{"read", RoutineSucceeded},
               {"new", IncompatibleOpeningModes},
               {"old", IncompatibleOpeningModes},
               {"any", IncompatibleOpeningModes},
               {"bad", IncompatibleOpeningModes}};
  for (const ModeCase& m : modes) {
    SCOPED_TRACE(m.mode);
    // The stream number is returned even when the modes do not go together, and only err and
    // status tell the conflict. A caller that checks the number alone would take the stream as
    // usable.
    EXPECT_EQ(qmr_search_stream(empty.c_str(), m.mode, &err, &status), reading);
    EXPECT_EQ(err, m.error);
    EXPECT_EQ(status, m.error == RoutineSucceeded ? status_success : status_error);
  }
  close(reading);
  const int old = open(empty, "old");
  EXPECT_EQ(qmr_search_stream(empty.c_str(), "old", &err, &status), old);
  EXPECT_EQ(qmr_search_stream(empty.c_str(), "new", &err, &status), old);
  EXPECT_EQ(err, IncompatibleOpeningModes);
  close(old);

  // 25 lies outside the table of 20 streams. Closing such a number is accepted as having nothing
  // to do.
  qmr_close_data_file(25, &err, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(open(dir.file("x"), "sideways", &err), -1);
  EXPECT_EQ(err, CouldNotOpenFile);
}

TEST_F(Qmrio, ReadingNeverChangesTheFile) {
  const std::string path = dir.file("keep.qmr");
  settings().write_general_block = 1;
  int stream = open(path, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  close(stream);
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // The time is moved far into the past because the check below compares whole seconds. A rewrite
  // just after the file was made could otherwise fall into the same second and go unnoticed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  const std::string before = read_file(path);

  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 2, "Dim_1"), "2");
  EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
  close(stream);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read_file(path), before);
}

// ---- reading what others wrote ---------------------------------------------------------

TEST_F(Qmrio, HandMadeHeaders) {
  QmrBlockDesc block;
  block.symbols = {{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "512"}};
  // The body mixes forms the library does not write itself: a comment, two symbols on one line,
  // text without a separator, a key with an extra space, a repeated key, raw line ends in values,
  // and an overlong value and key. None of them may stop the scan.
  block.body =
      "# a comment = not a symbol ;\r\n"
      "Dim_1 = 5;Dim_2 = 6;\r\n"
      "text without separator ;\r\n"
      "loose words\r\n"
      "Dim_3  = 7 ;\r\n"
      "Title = first\r\n  line ;\r\n"
      "Title = second\r\n  line ;\r\n"
      "Long = " +
      std::string(3000, 'v') + " ;\r\n" + std::string(100, 'K') + " = k ;\r\n";
  block.header_size = 8192;
  block.binary = float_bytes({1.5f});
  block.binary_size = 512;
  const std::string path = dir.file("hand.qmr");
  QmrBlockDesc second = block;
  second.symbols[0].second = "2.Image.Psd";
  write_file(path, qmr_file_bytes({block, second}));

  const int stream = open(path, "read");
  ASSERT_GE(stream, 0);
  DataBlock* image = nullptr;
  int err = 0;
  ASSERT_EQ(open_read_block(stream, 1, 1, &image, &err), 0);
  std::vector<std::string> keys;
  for (const auto& symbol : image->SymbolList) keys.push_back(symbol->Key);
  // The list holds just the real symbols. "Dim_3 " keeps one of its spaces but is still found as
  // "Dim_3", because comparison ignores spaces, and the key of 100 characters is cut to 64.
  EXPECT_EQ(keys, (std::vector<std::string>{"QMR_BinarySize", "QMR_DataBlockID", "Dim_1", "Dim_2",
                                            "Dim_3 ", std::string(64, 'K'), "Long", "Title"}));
  EXPECT_EQ(*search_string(*image, "Dim_3"), "7");
  // Of two symbols with the same key the later one wins. The symbol keeps the raw line end in its
  // value, and it disappears when the string is decoded.
  EXPECT_EQ(*search_string(*image, "Title"), "second  line");
  EXPECT_EQ(search_symbol(*image, "Title")->Value, "second\r\n  line");
  // A value read from a file is cut at 2048 characters, the limit that qmr_maxvallen reports, and
  // not at the 1023 used when values are written.
  EXPECT_EQ(search_symbol(*image, "Long")->Value.size(), 2048u);
  EXPECT_EQ(image->BinaryPos, 8192u);
  EXPECT_EQ(image->BinaryLen, 512u);
  close(stream);
}

TEST_F(Qmrio, UnalignedHeadersAreFoundByteByByte) {
  QmrBlockDesc first;
  first.body = "QMR_DataBlockID = 1.Image.Psd ;\nQMR_BinarySize = 4 ;\nTitle = a ;\n";
  first.binary = "DATA";
  QmrBlockDesc second = first;
  second.body = "QMR_DataBlockID = 2.Image.Psd ;\nQMR_BinarySize = 4 ;\n";
  std::string bytes = qmr_file_bytes({first, second});
  const std::string path = dir.file("unaligned.qmr");
  write_file(path, bytes);

  testing::internal::CaptureStderr();
  const int stream = open(path, "read");
  const std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_GE(stream, 0);
  EXPECT_NE(messages.find("\nINFO: Reading the file " + path + " with block boundary 1.\n\n"),
            std::string::npos);
  EXPECT_NE(messages.find("         This is not a multiple of the block boundary 512\n"),
            std::string::npos);
  // The headers do not end on multiples of 512, so the reader falls back to a boundary of 1 and
  // says so on stderr. With the larger step it would miss the start of the second block.
  EXPECT_EQ(file_entry(stream)->BlockBoundary, 1u);
  DataBlock* two = located(stream, "Image.Psd", "2");
  ASSERT_NE(two, nullptr);
  // The search starts at 1 to pass over the brace of the first block, so it finds the one that
  // opens the second.
  EXPECT_EQ(two->TextPos, bytes.find("{", 1));
  EXPECT_EQ(read_value(stream, 1, "Title"), "a");
  close(stream);

  // A block made by hand in an old file: "{" LF, a line, "}" LF and data.
  const std::string old_path = dir.file("old.qmr");
  // Size = 4 tells the reader to skip the four bytes of DATA before it looks for the next brace.
  // Neither block has an ID, so both are numbered by their place in the file, starting from 0.
  write_file(old_path, "{\nTitle = a ;\nSize = 4 ;\n}\nDATA{\nTitle = b ;\n}\n");
  testing::internal::CaptureStderr();
  const int old = open(old_path, "read");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Missing block ID, using sequence number\n"
            "WARNING: Missing block ID, using sequence number\n");
  EXPECT_EQ(read_value(old, 0, "Title"), "a");
  EXPECT_EQ(read_value(old, 1, "Title"), "b");
  close(old);
}

// Files without QMR_ keys are taken as version 1.00. The image number then comes from the header's
// own ID symbols, and the length of the binary section from Size or from the dimensions.
TEST_F(Qmrio, Version1Files) {
  std::vector<QmrBlockDesc> blocks(3);
  blocks[0].symbols = {{"HeaderID", "EH:000003:000000:000000"}, {"Image", "3"}, {"Size", "2048"}};
  blocks[0].binary = std::string(2048, 'x');
  blocks[1].symbols = {{"HeaderID", "EH:000007:000000:000000"},
                       {"Dim_1", "2*2"},
                       {"Dim_2", "2"},
                       {"DataType", "SignedShort"}};
  blocks[1].binary = std::string(16, 'y');
  blocks[2].symbols = {{"Title", "no id"}};
  const std::string path = dir.file("v1.qmr");
  const std::string bytes = qmr_file_bytes(blocks);
  write_file(path, bytes);

  testing::internal::CaptureStderr();
  const int stream = open(path, "read");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Missing block ID, using sequence number\n");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(version_string(file_entry(stream)->Version), "1.00");
  DataBlock* three = located(stream, "Image.Psd", "3");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->BinaryLen, 2048u);
  EXPECT_EQ(three->BinaryPos, bytes.find("}\n") + 2);
  DataBlock* seven = located(stream, "Image.Psd", "7");
  ASSERT_NE(seven, nullptr);
  // There is no Size here, so the length is worked out: "2*2" counts as 4, times 2 for the second
  // dimension, times 2 bytes for a short gives 16.
  EXPECT_EQ(seven->BinaryLen, 16u);
  EXPECT_EQ(bytes.substr(seven->BinaryPos, 16), std::string(16, 'y'));
  EXPECT_NE(located(stream, "Image.Psd", "2"), nullptr);  // sequence number 3, minus one
  EXPECT_EQ(read_value(stream, 2, "Title"), "no id");
  close(stream);
}

TEST_F(Qmrio, TruncatedSecondBlockLeavesTheFirstReadable) {
  const std::string path = dir.file("cut.qmr");
  int stream = open(path, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  close(stream);
  // The cut falls 4000 bytes into the second block, inside its 8192-byte header, so the reader
  // meets the end of the file before the end mark.
  std::filesystem::resize_file(path, 8704 + 4000);

  testing::internal::CaptureStderr();
  stream = open(path, "read");
  const std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_GE(stream, 0);
  EXPECT_EQ(messages,
            "\n   QMR FILE WARNING\n"
            "   Header end marker not found\n"
            "   File name    : " +
                path +
                "\n"
                "   File position: 8704 (0x2200)\n"
                "   Last block ID: 1.Image.Psd\n\n");
  EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
  EXPECT_EQ(read_value(stream, 2, "Dim_2"), "<no block>");
  close(stream);

  // Appending goes behind the last usable block.
  testing::internal::CaptureStderr();
  stream = open(path, "old");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), messages);
  write_image(stream, 3, kImageKeys, kImageData);
  close(stream);
  // The new block starts at 8704, where the broken one began, and overwrites what was left of it.
  // That gives two whole blocks and not three.
  EXPECT_EQ(read_file(path).size(), 2 * 8704u);
}

TEST_F(Qmrio, BadInputEndsInAWarningOrAnError) {
  const std::string good = qmr_file_bytes(
      {{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "512"}}, "", 1024, "", 512}});
  // A header that begins with this key is a general block. Damage inside it makes the open fail,
  // whereas damage in a later data block gives a message and leaves the blocks before it readable.
  const std::string general_start = "{\r\nQMR_DataFormatVersion = 2.42 ;\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int error;       // of opening "read"; RoutineSucceeded: opened
    bool image_one;  // image 1 is there afterwards
    const char* message;
  } cases[] = {
      {"not qmr", "hello world\n", CannotOpenAsBslFile, false, ""},
      {"NUL first", std::string("\0{", 2), CannotOpenAsBslFile, false, ""},
      {"truncated general", general_start + "QMR_Blo", ErrorReadingGeneralBlock, false,
       "Error reading header values"},
      {"NUL in key", general_start + std::string("Ke\0y = 1 ;\r\n}\n", 14),
       ErrorReadingGeneralBlock, false, "Error reading header values"},
      {"missing =", general_start + "Key 1 }\n", ErrorReadingGeneralBlock, false,
       "separator '=' not found"},
      {"missing ;", general_start + "Key = 1 \r\n}\n", ErrorReadingGeneralBlock, false,
       "terminator ';' not found"},
      {"} without eol", general_start + "} \n", ErrorReadingGeneralBlock, false,
       "end marker \xb4}\xb4 not followed by eol"},
      {"general without end", general_start + "A = 1 ;\r\n", ErrorReadingGeneralBlock, false,
       "Error reading header values"},
      {"absurd general size", general_start + "QMR_BinarySize = 99999999999 ;\r\n}\n",
       ErrorReadingGeneralBlock, false, "Cannot find start of next block"},
      {"empty", "", RoutineSucceeded, false, ""},
      {"good", good, RoutineSucceeded, true, ""},
      {"absurd binary size",
       qmr_file_bytes({{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "99999999999"}},
                        "",
                        1024,
                        "",
                        512}}),
       RoutineSucceeded, false, "Cannot find start of next block"},
      {"beyond 4 GiB",
       qmr_file_bytes({{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "4294966000"}},
                        "",
                        1024,
                        "",
                        512}}),
       RoutineSucceeded, false, "Cannot find start of next block"},
      {"negative size",
       qmr_file_bytes(
           {{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "-512"}}, "", 1024, "", 512}}),
       RoutineSucceeded, false, "Cannot find start of next block"},
      {"absurd header size",
       qmr_file_bytes({{{{"QMR_DataBlockID", "1.Image.Psd"},
                         {"QMR_HeaderSize", "99999999999"},
                         {"QMR_BinarySize", "512"}},
                        "",
                        1024,
                        "",
                        512}}),
       RoutineSucceeded, true, ""},
      {"garbage after a block", good + "garbage", RoutineSucceeded, true,
       "Expecting EOF or header start"},
      {"data block without end", good + "{\r\nQMR_DataBlockID = 2.Image.Psd ;\r\n",
       RoutineSucceeded, true, "Error reading header values"},
      {"boundary 0", general_start + "QMR_BlockBoundary = 0 ;\r\n}\n" + good, RoutineSucceeded,
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.qmr");
    write_file(path, c.bytes);
    int err = 0;
    // GoogleTest allows one stderr capture at a time, so the text is fetched right after the open
    // and before anything else could start another.
    testing::internal::CaptureStderr();
    const int stream = open(path, "read", &err);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.error);
    // An empty message is found at position 0 of any text, so for those cases this line demands
    // nothing.
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    if (c.error == RoutineSucceeded) {
      ASSERT_GE(stream, 0);
      EXPECT_EQ(located(stream, "Image.Psd", "1") != nullptr, c.image_one);
      close(stream);
    } else {
      EXPECT_EQ(stream, -1);
    }
    // Nothing is left behind: every stream is free again.
    for (int s = 0; s < QmrMaxFiles; ++s) EXPECT_FALSE(file_entry(s)->Used);
  }
  const std::string path = dir.file("version.qmr");
  // The first 27 bytes reach up to and including " = ", so only the version is replaced. It has no
  // digits, which ends the process, hence the check in a child process.
  write_file(path, general_start.substr(0, 27) + "none ;\r\n}\n");
  EXPECT_EXIT(open(path, "read"), testing::ExitedWithCode(255),
              "SEVERE ERROR converting version string \"none\"");
}

// ---- compressed files ----------------------------------------------------------------

TEST_F(Qmrio, CompressedFilesWithTheSystemGzip) {
  // A name ending in .gz makes the library compress the whole file, in contrast to the compression
  // of single blocks. The system's gzip unpacks it, so the result is checked by an independent
  // program, which must be installed.
  const std::string packed = dir.file("image.qmr.gz");
  int stream = open(packed, "new");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  close(stream);
  const std::string plain = dir.file("image.qmr");
  ASSERT_EQ(std::system(("gzip -dc '" + packed + "' > '" + plain + "'").c_str()), 0);
  const std::string bytes = read_file(plain);
  ASSERT_EQ(bytes.size(), 8704u);
  EXPECT_EQ(bytes.substr(0, 34), "{\r\nQMR_DataBlockID = 1.Image.Psd ;");
  EXPECT_EQ(bytes.substr(8192, 24), kImageData);

  const std::string other = dir.file("other.qmr");
  write_file(other, bytes);
  // gzip replaces other.qmr by other.qmr.gz, so the open below can only read the compressed file.
  ASSERT_EQ(std::system(("gzip -f '" + other + "'").c_str()), 0);
  stream = open(other + ".gz", "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
  close(stream);

  int err = 0;
  // Both modes would write into an existing file, and this is refused for compressed ones before a
  // stream is given out.
  for (const char* mode : {"old", "any"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(packed, mode, &err), -1);
    EXPECT_EQ(err, CouldNotOpenFile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: open_as_qmr_file:: The file opening mode of " + packed +
                  " does not allow compression\n");
  }
  // The name alone sends this file to the inflate step, where its content fails. The error is
  // CompressionError, which sets it apart from a file that cannot be opened.
  write_file(dir.file("broken.gz"), "not gzip");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(dir.file("broken.gz"), "read", &err), -1);
  EXPECT_EQ(err, CompressionError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cmpr_inflatefile errval="),
            std::string::npos);
}

}  // namespace
