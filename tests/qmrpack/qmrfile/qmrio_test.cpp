/*
 * Drives the qmr file library from its lowest helpers up to its public calls: key order and value
 * encoding, block layout on disk, the stream table, foreign and damaged files, history lines,
 * binary arrays and header values. Many tests write by one route and check by another, with a
 * separate writer, gzip, zlib or Python on the far side. Streams and settings are process-wide:
 * fixtures reset them around each test, and a setting must be made after the reset and before the
 * write it is meant for. Errors are checked as returned values, as stderr text and as bytes left
 * unchanged.
 */
#include "qmrpack/qmrfile/qmrio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/formats/bslio.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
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

// Tests change settings() and may stop early with streams open, so the state is reset on both
// sides of each one. The helpers work below the public calls, on DataBlock and its symbol list,
// which lets a test look at the stored text of a value as well as at the decoded one.
class Qmrio : public ::testing::Test {
 protected:
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  int open(const std::string& path, const char* mode, int* error = nullptr) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), mode, &err, &status);
    // The error value is handed out and not judged here. What is judged is that stream and status
    // agree: 0 or more goes with success, a negative stream with an error. Tests that expect a
    // refusal can therefore use this helper too.
    if (error != nullptr) *error = err;
    EXPECT_EQ(status, stream >= 0 ? status_success : status_error);
    return stream;
  }

  void close(int stream, int expected_error = RoutineSucceeded) {
    int err = 0;
    int status = 0;
    // A block still held in memory is written during the close, so a write failure may show here
    // for the first time. `expected_error` lets a test claim that failure instead of treating it
    // as its own.
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(err, expected_error);
    EXPECT_EQ(status, expected_error == RoutineSucceeded ? status_success : status_error);
  }

  // Opens image `number` for writing and stores the strings and data bytes into it.
  DataBlock* write_image(int stream, QmrLong number,
                         const std::vector<std::pair<std::string, std::string>>& strings,
                         const std::string& data, QmrLong chain = 1) {
    // The block becomes the stream's active one and need not be on disk when this returns. It is
    // written when the next block is opened for writing, by disk_write_block, or by the close, so
    // errors of this image can surface in any of those calls.
    DataBlock* block = nullptr;
    int err = 0;
    EXPECT_EQ(open_write_block(stream, number, chain, &block, &err), 0);
    EXPECT_EQ(err, RoutineSucceeded);
    if (block == nullptr) return nullptr;
    for (const auto& [key, value] : strings) EXPECT_NE(insert_string(*block, key, value), nullptr);
    // The strings went straight into the symbol list, so the flag is set by hand to have the
    // header written.
    block->Flags.HeaderChanged = true;
    // With empty data the block's binary section is not touched at all. A rewrite of an existing
    // image can thus replace its header and keep its array, which RewriteInPlaceMustFit depends
    // on.
    if (!data.empty()) set_block_data(*block, data.data(), data.size(), 1);
    return block;
  }

  // The decoded value of `key` in image `number`, or "<missing>".
  std::string read_value(int stream, QmrLong number, const std::string& key, QmrLong chain = 1) {
    DataBlock* block = nullptr;
    int err = 0;
    // A block that cannot be opened and a key that is not there give different texts, so a test
    // can tell them apart. The lookup is search_general: a key absent from the image may be
    // answered by the general block of the file.
    if (open_read_block(stream, number, chain, &block, &err) != 0) return "<no block>";
    const std::string* value = search_general(*block, key);
    return value != nullptr ? *value : "<missing>";
  }

  DataBlock* located(int stream, const std::string& chain, const std::string& key) {
    // Finds the block by its chain and block keys as text, without opening it for reading, so it
    // shows what the location of blocks found when the file was opened. Null means that the chain
    // or the block is not there.
    DataChain* c = search_data_chain(*file_entry(stream), chain);
    return c != nullptr ? search_data_block(*c, key) : nullptr;
  }

  TempDir dir;
};

// The 2 x 3 float image used by the layout tests, with its description keys.
const std::vector<std::pair<std::string, std::string>> kImageKeys = {
    {"Dim_1", "2"}, {"Dim_2", "3"}, {"DataType", "FloatValue"}};
// Six floats are 24 bytes; in a file the writer fills the section up to 512 bytes with spaces.
const std::string kImageData = float_bytes({1, 2, 3, 4, 5, 6});

std::string padding(std::size_t n) {
  std::string text;
  std::FILE* f = std::tmpfile();
  // The text comes from the writer's own pad_spaces, run into a temporary file. Headers compared
  // with it are therefore checked for where the padding lies and how long it is; that its lines
  // look right is checked separately in the Padding test with literal text.
  EXPECT_EQ(pad_spaces(f, PAD_WIDTH, static_cast<QmrULong>(n)), 0);
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

// ---- keys and values -------------------------------------------------------------------

TEST(QmrioKeys, CompareKeys) {
  // Mode 0 compares with case, mode 1 without case and with continuation numbers taken as numbers,
  // mode 2 compares whole keys as integers. In mode 1 "Title~2" comes before "Title~10", and in
  // mode 2 "9" before "10", where a plain text comparison would give the opposite order.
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
    // compare_keys promises a sign and not a size, so the result is reduced to -1, 0 or 1 before
    // it is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // The swapped call must give the opposite sign. An order that failed this could not keep a
    // sorted list consistent, since the place of a key would depend on which side it was compared
    // from.
    const int back = compare_keys(c.b, c.a, c.mode);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(QmrioKeys, ListsStaySorted) {
  DataFile file;
  DataChain* chain = insert_data_chain(file, "Image.Psd");
  for (const char* key : {"10", "9", "-2", "0"}) insert_data_block(*chain, key);
  // Block keys compare as numbers, so "09" is the key "9": the insert returns the block that is
  // there, and the list still holds four entries afterwards.
  EXPECT_EQ(insert_data_block(*chain, "09"), search_data_block(*chain, "9"));
  std::vector<std::string> order;
  for (const auto& block : chain->BlockList) order.push_back(block->BlockKey);
  EXPECT_EQ(order, (std::vector<std::string>{"-2", "0", "9", "10"}));

  DataBlock block;
  for (const char* key : {"Title~2", "Title", "Title~1", "ByteOrder", "QMR_BinarySize"}) {
    insert_symbol(block, key, "v");
  }
  insert_symbol(block, "title", "new");  // same key: new value, no new symbol
  std::vector<std::string> keys;
  for (const auto& symbol : block.SymbolList) keys.push_back(symbol->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"QMR_BinarySize", "ByteOrder", "Title", "Title~1",
                                            "Title~2"}));
  EXPECT_EQ(search_symbol(block, "TITLE")->Value, "new");

  // A key of 70 characters is cut to 64 with a warning, and the symbol is stored under the cut
  // key. The lookup further down therefore uses 64 characters.
  testing::internal::CaptureStderr();
  const std::string long_key(70, 'k');
  insert_symbol(block, long_key, "cut");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nWARNING: The length 70 | 70 of " + long_key + "... exceeds 64\n");
  EXPECT_EQ(search_symbol(block, std::string(64, 'k'))->Value, "cut");
}

// The index of a block's symbols orders keys exactly as compare mode 1 does.
TEST(QmrioKeys, OrderFormsCompareAsKeysDo) {
  // The keys are picked so that pairs differ in one respect each: format prefix, case, ignored
  // blanks and tabs, valid and invalid continuation suffixes, length beyond 64, and keys that are
  // empty once blanks are ignored. Each is compared with each, itself included.
  const std::vector<std::string> keys = {"QMR_BinarySize",
                                         "qmr_x",
                                         "QMR_",
                                         " QMR_x",
                                         "QMRx",
                                         "A",
                                         "a",
                                         "Title",
                                         "title",
                                         "TitleA",
                                         "Title~1",
                                         "Title~2",
                                         "Title~10",
                                         "Title~0",
                                         "Title~x",
                                         "Title~",
                                         "Ti tle",
                                         "Title~1~2",
                                         "Dim_1",
                                         "Dim_1 ",
                                         "dim_1",
                                         "Dim_10",
                                         "Dim_1\t",
                                         "K" + std::string(70, 'k'),
                                         std::string(64, 'k') + "~1",
                                         "~1",
                                         "",
                                         " ",
                                         "x~999999999",
                                         "x~1000000000",
                                         "\x7f",
                                         "{}"};
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      SCOPED_TRACE("\"" + a + "\" vs \"" + b + "\"");
      const int expected = compare_keys(a, b, 1);
      // An order form is a string whose plain character comparison gives the key order. That lets
      // an index compare forms without parsing keys again, and it holds only while the two signs
      // agree for all pairs.
      const int got = order_form(a).compare(order_form(b));
      EXPECT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0));
    }
  }
}

// The table compares a key with the order form of another without writing the key's form:
// the result has the sign of compare mode 1 for keys that differ anywhere (prefix, case,
// ignored characters, continuation depths valid or not, beyond 64 characters).
TEST(QmrioKeys, KeysCompareWithOrderFormsAsInCompareMode1) {
  const std::vector<std::string> keys = {"QMR_A",
                                         "qmr_a",
                                         "QMR_",
                                         "QMR",
                                         "A",
                                         "a",
                                         "AB",
                                         "A B",
                                         "A~1",
                                         "A~2",
                                         "A~10",
                                         "A~0",
                                         "A~",
                                         "A~x",
                                         "A~1~1",
                                         "A\t",
                                         "~3",
                                         "",
                                         " ",
                                         "\x7f",
                                         std::string(64, 'z'),
                                         std::string(64, 'z') + "y",
                                         std::string(63, 'z') + "~1",
                                         "Z~999999999",
                                         "Z~1000000000",
                                         "Z~4294967295"};
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      SCOPED_TRACE("\"" + a + "\" vs \"" + b + "\"");
      const int expected = compare_keys(a, b, 1);
      // Only the right side is turned into a form; the left stays a raw key. Because the loops run
      // over both orders of a pair, each key is tried in both roles.
      const int got = compare_to_form(a, order_form(b));
      EXPECT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0));
    }
  }
}

// The symbol list with its index behaves as the plain sorted list walked from its head did:
// the same symbols in the same order after any mix of inserts, head inserts (as the writer
// does with the format keys), removals and string values with continuation keys.
TEST(QmrioKeys, SymbolListKeepsTheOrderOfASortedList) {
  // A fixed seed makes a failing round and step come back on the next run.
  std::mt19937 random(11);
  // "Title" and "title" are one key in mode 1, so operations under one spelling must reach the
  // symbol stored under the other.
  const std::vector<std::string> names = {
      "QMR_BinarySize", "QMR_DataBlockID", "QMR_HeaderSize", "Title", "title",     "Dim_1", "Dim_2",
      "History-1",      "HeaderID",        "Size",           "Zeta",  "qmr_lower", "A b"};
  for (int round = 0; round < 20; ++round) {
    DataBlock block;
    std::vector<std::pair<std::string, std::string>> reference;  // the old list
    // A plain search from the front, slow but simple enough to trust as the measure for the
    // indexed table: it returns the first entry that compares equal in mode 1.
    auto ref_find = [&](const std::string& key) {
      return std::find_if(reference.begin(), reference.end(),
                          [&](const auto& e) { return compare_keys(key, e.first, 1) == 0; });
    };
    for (int step = 0; step < 300; ++step) {
      // About a third of the keys get a suffix "~0" to "~3". "~0" is not a valid continuation
      // number, so both kinds of suffix are mixed into the same list.
      const std::string key = names[random() % names.size()] +
                              (random() % 3 == 0 ? "~" + std::to_string(random() % 4) : "");
      const std::string value = std::to_string(step);
      switch (random() % 4) {
        case 0:
        case 1: {
          insert_symbol(block, key, value);
          auto at = ref_find(key);
          if (at != reference.end()) {
            // An insert under an equal key changes the value and nothing else. The entry keeps its
            // place and its first spelling: after "Title" and then "title" the key still reads
            // "Title", which the comparison after each step checks.
            at->second = value;
          } else {
            // The walk starts at the front and stops at the first entry that is not smaller. Head
            // inserts can leave the list out of order, so a binary search here could choose
            // another place than the walk does; the table has to match the walk.
            at = reference.begin();
            while (at != reference.end() && compare_keys(key, at->first, 1) > 0) ++at;
            reference.insert(at, {key, value});
          }
          break;
        }
        case 2: {
          // A head insert puts the symbol in front whatever its key, and an equal key elsewhere in
          // the list goes away first. The reference does the same two steps, erase and then insert
          // at the beginning.
          insert_symbol_root(block, key, value);
          const auto at = ref_find(key);
          if (at != reference.end()) reference.erase(at);
          reference.insert(reference.begin(), {key, value});
          break;
        }
        default: {
          const auto at = ref_find(key);
          // The return value says whether there was something to remove, so it is compared with
          // the reference before the entry is erased there.
          EXPECT_EQ(remove_symbol(block, key), at != reference.end());
          if (at != reference.end()) reference.erase(at);
        }
      }
      // Comparing after each single step, not only at the end, puts the failure at the operation
      // that caused it.
      ASSERT_EQ(block.SymbolList.size(), reference.size());
      auto it = block.SymbolList.begin();
      for (const auto& [k, v] : reference) {
        ASSERT_EQ((*it)->Key, k) << "round " << round << " step " << step;
        ASSERT_EQ((*it)->Value, v);
        ++it;
      }
    }
    // Every key is found under any spelling that compares equal.
    for (const auto& [k, v] : reference) {
      // Upper case is another spelling of the same key, so the index has to find the symbol
      // although the text stored in it differs.
      std::string upper = k;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ASSERT_NE(search_symbol(block, upper), nullptr) << upper;
      EXPECT_EQ(search_symbol(block, upper)->Value, v);
    }
    // Emptying the list must also leave the index in order, as the block is destroyed right after
    // it.
    free_symbol_list(block);
    EXPECT_TRUE(block.SymbolList.empty());
  }
}

// The same with a table large enough to split its index into runs, values of every length
// class (empty, below and above 255 bytes, the longest a header holds) that are replaced often
// enough to have their room reclaimed, and values copied from symbols of the same table (the
// text given may be a view of a text the table holds).
TEST(QmrioKeys, LargeSymbolListKeepsItsOrderAndTexts) {
  // One seed drives names, operations and texts, so the whole sequence of 8000 steps repeats from
  // run to run.
  std::mt19937 random(5);
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    // Each fiftieth name gets the prefix "QMR_K", which sorts in front of the others, and each
    // seventh a suffix "~1" to "~3". Numbers can repeat, so there may be slightly fewer distinct
    // keys than the 1500 names.
    names.push_back((i % 50 == 0 ? "QMR_K" : "K") + std::to_string(random() % 100000) +
                    (i % 7 == 0 ? "~" + std::to_string(1 + i % 3) : ""));
  }
  // 254, 255 and 256 lie around the length at which values change class, and 2048 is the longest
  // text a header value keeps.
  const std::size_t lengths[] = {0, 1, 12, 254, 255, 256, 1000, 2048};
  auto text = [&](std::size_t n) {
    std::string t(n, ' ');
    // The characters run from '!' to 'z', so a generated text holds no blank and no control
    // character.
    for (char& c : t) c = static_cast<char>('!' + random() % 90);
    return t;
  };
  DataBlock block;
  std::vector<std::pair<std::string, std::string>> reference;
  auto ref_find = [&](std::string_view key) {
    return std::find_if(reference.begin(), reference.end(),
                        [&](const auto& e) { return compare_keys(key, e.first, 1) == 0; });
  };
  // Same rule as the table: an equal key takes the new value in place, a new key goes in front of
  // the first entry that is not smaller.
  auto ref_insert = [&](const std::string& key, const std::string& value) {
    auto at = ref_find(key);
    if (at != reference.end()) {
      at->second = value;
      return;
    }
    at = reference.begin();
    while (at != reference.end() && compare_keys(key, at->first, 1) > 0) ++at;
    reference.insert(at, {key, value});
  };
  for (int step = 0; step < 8000; ++step) {
    const std::string& key = names[random() % names.size()];
    // Of 20 outcomes, 0 to 9 insert fresh text, 10 to 13 copy the value of another symbol, 14
    // inserts at the head and the rest remove. While the list is empty, 10 to 13 also end in the
    // removal branch, since there is nothing to copy from.
    const unsigned op = random() % 20;
    if (op < 10) {
      const std::string value = text(lengths[random() % std::size(lengths)]);
      insert_symbol(block, key, value);
      ref_insert(key, value);
    } else if (op < 14 && !block.SymbolList.empty()) {
      // The value of a symbol of the table, given as a view of its text.
      auto from = block.SymbolList.begin();
      for (std::size_t n = random() % block.SymbolList.size(); n > 0; --n) ++from;
      // The copy for the reference is taken before the insert. The insert gets a view into the
      // table's own storage, and storing may move or reclaim that text, so the view must not be
      // read again afterwards.
      const std::string copy((*from)->Value);
      insert_symbol(block, key, std::string_view((*from)->Value));
      ref_insert(key, copy);
    } else if (op == 14) {
      const std::string value = text(random() % 40);
      insert_symbol_root(block, key, value);
      const auto at = ref_find(key);
      if (at != reference.end()) reference.erase(at);
      reference.insert(reference.begin(), {key, value});
    } else {
      const auto at = ref_find(key);
      ASSERT_EQ(remove_symbol(block, key), at != reference.end());
      if (at != reference.end()) reference.erase(at);
    }
    // The full comparison searches linearly and is costly with a long list, so it runs after each
    // 200 steps, 40 times in all.
    if (step % 200 != 199) continue;
    ASSERT_EQ(block.SymbolList.size(), reference.size());
    auto it = block.SymbolList.begin();
    for (const auto& [k, v] : reference) {
      ASSERT_EQ((*it)->Key, k) << "step " << step;
      ASSERT_EQ((*it)->Value, v) << k;
      // The lookup has to return the very symbol that the iteration stands on, not merely one with
      // the same value; this ties the index to the list order.
      ASSERT_EQ(search_symbol(block, k), *it) << k;
      ++it;
    }
    EXPECT_TRUE(it == block.SymbolList.end());
  }
  // Fifteen of 20 outcomes store and five remove, so the list settles near three quarters of the
  // names, about 1100. The check makes sure that the run did reach the size it is meant to
  // exercise.
  EXPECT_GT(reference.size(), 1000u);
}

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
    // `consumed` tells how much of the input went into the stored text. Here each string fits into
    // one value, so it must be the whole length; a caller with a long string uses it to know where
    // the next piece starts.
    EXPECT_EQ(str2val(c.string, &consumed), c.stored);
    EXPECT_EQ(consumed, c.string.size());
    EXPECT_EQ(val2str(c.stored), c.string);
  }
  // CR LF and LF are both stored as "\l" and read back as "\n", so the encoding keeps the line end
  // but not which kind it was.
  EXPECT_EQ(str2val("a\r\nb", nullptr), "a\\lb");
  EXPECT_EQ(val2str("a\\lb"), "a\nb");
  // What other writers may store.
  EXPECT_EQ(val2str("\\s\\t\\n\\r\\f\\v\\q\\\""), std::string(" \t\n\r\f\vq\""));
  // A bare line break inside a stored value is dropped while the blanks after it stay. With a
  // backslash in front, the backslash goes too, which is how a value broken by breakval comes
  // together again.
  EXPECT_EQ(val2str("first\r\n  line"), "first  line");
  EXPECT_EQ(val2str("ab\\\r\ncd"), "abcd");
  // Blanks outside the quotes are trimmed and blanks inside are kept; the quotes exist for just
  // this purpose.
  EXPECT_EQ(val2str("   \"padded \"  "), "padded ");
}

TEST(QmrioKeys, LineBreaking) {
  // The first line has room for width - keylen - 3 characters, the 3 being " = ". With key length
  // 1 and width 10 that is 6: "abcdef" fits as it is, while "abcdefg" becomes "abcde" and a
  // backslash, 6 characters, and "fg" on the next line.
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
    // Breaking is a matter of layout only: decoding the broken text must give what decoding the
    // unbroken text gives.
    EXPECT_EQ(val2str(broken), val2str(c.stored));
  }
  // Every line of a long value fits the width, trailing backslash included.
  const std::string stored = str2val(std::string(300, 'w') + " a b c; {d}", nullptr);
  const std::string broken = breakval(stored, 5, 40);
  std::size_t start = 0;
  // The key and " = " stand on the first line and take 8 of its 40 characters. The loop sets
  // `first` back to 0 after one turn, because later lines start with the value at once.
  std::size_t first = 5 + 3;
  for (std::size_t end; (end = broken.find("\r\n", start)) != std::string::npos;
       start = end + 2, first = 0) {
    // The backslash is part of the text before the line end, so it counts against the width here.
    EXPECT_LE(first + end - start, 40u);
  }
  EXPECT_EQ(val2str(broken), val2str(stored));
}

TEST(QmrioKeys, ContinuationKeys) {
  DataBlock block;
  std::string title;
  for (int i = 0; i < 3000; ++i) title += static_cast<char>('a' + i % 26);
  // 3000 letters need three pieces, "Title" and "Title~1" with 1021 characters each and "Title~2"
  // with the remaining 958. Their stored texts stay within 1023 characters, as the loop checks.
  insert_string(block, "Title", title);
  std::vector<std::string> keys;
  for (const auto& symbol : block.SymbolList) {
    keys.push_back(symbol->Key);
    EXPECT_LE(symbol->Value.size(), 1023u);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Title", "Title~1", "Title~2"}));
  EXPECT_EQ(search_symbol(block, "Title")->Value.size(), 1021u);
  // The lookup by the base key joins the pieces and decodes them, so a caller never needs to know
  // how many there are.
  EXPECT_EQ(*search_string(block, "Title"), title);

  // Escapes count two characters, line ends four.
  insert_string(block, "Semi", std::string(1500, ';'));
  EXPECT_EQ(search_symbol(block, "Semi")->Value.size(), 1020u);
  EXPECT_NE(search_symbol(block, "Semi~2"), nullptr);
  EXPECT_EQ(*search_string(block, "Semi"), std::string(1500, ';'));
  // A line end is charged four characters but stored as two. 1021 / 4 leaves room for 255 of them,
  // so the first piece has 255 times "\l", 510 characters, and the other 45 go to the next piece.
  insert_string(block, "Lines", std::string(300, '\n'));
  EXPECT_EQ(search_symbol(block, "Lines")->Value, [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\\l";
    return s;
  }());

  // A shorter value removes the pieces of the longer one.
  insert_string(block, "Title", "short");
  EXPECT_EQ(search_symbol(block, "Title~1"), nullptr);
  EXPECT_EQ(search_symbol(block, "Title~2"), nullptr);
  EXPECT_EQ(*search_string(block, "Title"), "short");
  // The pieces of another key are not touched by the replacement; remove_string then takes away
  // "Semi" together with its own pieces.
  EXPECT_NE(search_symbol(block, "Semi~1"), nullptr);
  EXPECT_TRUE(remove_string(block, "Semi"));
  EXPECT_EQ(search_symbol(block, "Semi~1"), nullptr);

  // Keys without continuation keys keep only their first piece.
  for (const std::string& key : {std::string("A~B"), std::string(63, 'K')}) {
    // "A~B" already contains the '~' that marks a continuation, and 63 characters plus "~1" make
    // 65, more than the 64 a key may have. Neither can have a second piece, so the value ends
    // after 1021 characters.
    insert_string(block, key, title);
    EXPECT_EQ(search_string(block, key)->size(), 1021u);
  }
}

TEST(QmrioKeys, Versions) {
  EXPECT_EQ(version_string(parse_version("2.42")), "2.42");
  // The part after the point is read as a number and not as a fraction: "2.5" is minor version 5
  // and prints as "2.05", which makes it smaller than 2.42.
  EXPECT_EQ(version_string(parse_version("V 2.5")), "2.05");
  EXPECT_EQ(version_string(parse_version("3")), "3.00");
  EXPECT_LT(compare_versions(parse_version("1.99"), parse_version("2.00")), 0);
  // The conversion ends the process on bad text, so it runs in the child that EXPECT_EXIT starts,
  // and exit code and message are checked from outside.
  EXPECT_EXIT(parse_version("none"), testing::ExitedWithCode(255),
              "SEVERE ERROR converting version string \"none\"");
}

TEST(QmrioKeyOrder, PatternsAndWriteOrder) {
  // 0 means that the key matches the pattern and 1 that it does not. A final '*' also accepts
  // nothing at all, so "Dim_" matches "Dim_*" but "Dim" does not. Without a '*' the whole key must
  // match; case and blanks do not count.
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
  // Head inserts reverse the order of the calls, so the block ID, inserted last, ends up first in
  // the list.
  insert_symbol_root(block, "QMR_HeaderSize", "1");
  insert_symbol_root(block, "QMR_BinarySize", "1");
  insert_symbol_root(block, "QMR_DataBlockID", "1");
  std::vector<std::string> order;
  // The write order is neither the order of insertion nor the sorted one: Title comes before Dummy
  // and Offset_1 before Center_1. The symbols are returned as pointers into the block, so the
  // block has to outlive the list.
  for (const Symbol* symbol : keyorder_ordersymbols(block)) order.push_back(symbol->Key);
  EXPECT_EQ(order, (std::vector<std::string>{"QMR_DataBlockID", "QMR_BinarySize", "QMR_HeaderSize",
                                             "ByteOrder", "DataType", "Dim_1", "Dim_2", "Title",
                                             "Dummy", "Offset_1", "Center_1", "HeaderID",
                                             "Compression", "Image", "Size"}));
}

TEST(QmrioFormat, ErrorTextsAndConstants) {
  // Each text stands between two line ends. Values inside the number range but without a name,
  // such as 11, and those past its end, such as 51, give the same kind of message with the number
  // in it.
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
  // A padding line is 78 spaces and a CR LF, 80 bytes. The break is put in only while more than 80
  // bytes remain, so 80 gives plain spaces, 81 gives 78 + 2 + 1 and 160 gives 80 + 80 with a
  // single break. The length is exact in each case.
  const std::string line78(78, ' ');
  EXPECT_EQ(padding(0), "");
  EXPECT_EQ(padding(2), "  ");
  EXPECT_EQ(padding(80), std::string(80, ' '));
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
  // Each block is a header of 8192 bytes and a section of 512 bytes, 8704 together. The second
  // block starts right where the first ends.
  ASSERT_EQ(bytes.size(), 2 * 8704u);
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
  // The last four bytes of a header are CR LF, the closing brace and LF, so the padding is 8192
  // less the symbols less 4. The brace then sits at the end of the header and the data begins on a
  // multiple of 512.
  const std::string header = symbols + padding(8192 - symbols.size() - 4) + "\r\n}\n";
  ASSERT_EQ(header.size(), 8192u);
  EXPECT_EQ(bytes.substr(0, 8192), header);
  EXPECT_EQ(bytes.substr(8192, 24), kImageData);
  // 24 data bytes and 488 spaces make up the section of 512.
  EXPECT_EQ(bytes.substr(8216, 488), std::string(488, ' '));
  EXPECT_EQ(bytes.substr(8704, 34), "{\r\nQMR_DataBlockID = 2.Image.Psd ;");
  // The number in HeaderID counts the blocks of the file, so the second block carries 2.
  EXPECT_NE(bytes.find("HeaderID = EH:000002:000000:000000 ;", 8704), std::string::npos);
}

TEST_F(Qmrio, HeaderGrowsByWholeBoundaries) {
  struct Case {
    std::size_t net;
    QmrULong min_size;
    QmrULong text_len;
  } cases[] = {{8200, 8192, 8704}, {9000, 8192, 9216}, {8192, 8192, 8192}, {300, 0, 512}};
  // The net length is rounded up to a multiple of 512 and is never below the minimum: 8200 becomes
  // 17 x 512 = 8704, 9000 becomes 18 x 512 = 9216, 8192 fits exactly, and 300 without a minimum
  // becomes 512.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    qmrio_reset_state();
    // The setting has to come after the reset, which would put it back, and before the block is
    // written.
    settings().minimum_headersize_out = c.min_size;
    const std::string path = dir.file("grow.qmr");
    const int stream = open(path, "new");
    DataBlock* block = write_image(stream, 1, {{"Note", ""}}, kImageData);
    ASSERT_EQ(sync_data_block(*block), 0);
    // The net length counts "QMR_HeaderSize" as "Undetermined"; after a sync it holds the
    // digits, which give characters back to the padding.
    auto net = [&] {
      // 12 is the length of "Undetermined". With a TextLen of 8192 the header holds four digits,
      // so 12 - 4 = 8 characters are added to get the net length the rounding works with.
      return netto_header_length(*block) + 12 - std::to_string(block->TextLen).size();
    };
    // Fill the header up to the wanted net length: whole filler keys of 1013 bytes, then
    // the rest through the length of "Note" (stored as "" so far).
    std::size_t need = c.net - net();
    for (int k = 0; need > 1013 + 100; ++k, need -= 1013) {
      // Such a line is "Fill10", " = ", 1000 letters and " ;" with CR LF: 6 + 3 + 1000 + 4 = 1013
      // bytes. Starting the numbers at 10 keeps the key length at six characters.
      insert_string(*block, "Fill" + std::to_string(10 + k), std::string(1000, 'f'));
    }
    // "Note" holds two quote characters so far, which the new value replaces. A value of need + 2
    // letters thus makes the header longer by exactly `need`.
    insert_string(*block, "Note", std::string(need + 2, 'n'));
    ASSERT_EQ(sync_data_block(*block), 0);
    // Checks the preparation itself: if the header did not reach the wanted net length, the size
    // below would prove nothing about the rounding.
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
    // The search text is 16 characters long, so the padding begins right after it. It ends four
    // bytes before the end of the header, and its line breaks must be those pad_spaces makes for
    // this length.
    const std::size_t pad_start = bytes.find("\r\nSize = 512 ;\r\n") + 16;
    EXPECT_EQ(bytes.substr(pad_start, c.text_len - 4 - pad_start), padding(pad_len));
  }
}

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
  // The same pairs serve as input and as expectation, which makes this the round trip through
  // encoding, splitting, disk and decoding.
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
  // The line is taken up to but without its CR LF. It includes "Title = " and the closing
  // backslash, so the 30 characters cover all that a reader of the file sees on it.
  const std::string line = bytes.substr(at, bytes.find("\r\n", at) - at);
  EXPECT_LE(line.size(), 30u);
  EXPECT_EQ(line.back(), '\\');
  stream = open(path, "read");
  EXPECT_EQ(read_value(stream, 1, "Title"), text);
  close(stream);
}

// Whatever the line width, a value reads back whole: each piece is made short enough that its
// stored form, soft line breaks included, fits the 2048 characters that the reader keeps.
TEST_F(Qmrio, EveryLineWidthReadsBackWhole) {
  // 750 times "a " is 1500 characters with a possible break after each second one, which at small
  // widths makes the stored text grow a lot through breaks.
  std::string spaces;
  for (int i = 0; i < 750; ++i) spaces += "a ";
  std::string mixed;
  // Takes turns between characters that need an escape, backslashes with quotes, and line ends, so
  // that pieces end next to escapes of each kind.
  for (int i = 0; i < 300; ++i) mixed += i % 3 == 0 ? "x;{} " : i % 3 == 1 ? "\\\\ \"q\" " : "l\n";
  const std::string texts[] = {spaces, std::string(1500, ';'), std::string(3000, '\\'), mixed,
                               " " + spaces + " "};
  // Short keys leave room for breaks on the first line even at the smallest widths.
  const std::string keys[] = {"T", "Ti", "Tit", "Title", std::string(40, 'K')};
  const std::string path = dir.file("widths.qmr");
  for (int width = 2; width <= 10; ++width) {
    SCOPED_TRACE(width);
    // The reset comes first because it would also undo the line width set after it.
    qmrio_reset_state();
    qmr_set_max_line_width(width);
    int stream = open(path, "new");
    for (std::size_t t = 0; t < std::size(texts); ++t) {
      std::vector<std::pair<std::string, std::string>> strings;
      for (const std::string& key : keys) strings.emplace_back(key, texts[t]);
      // Texts are numbered from 1, one image for each, and each image carries its text under all
      // the keys. The key length matters since it takes room from the first line.
      write_image(stream, static_cast<QmrLong>(t + 1), strings, "");
    }
    close(stream);
    stream = open(path, "read");
    for (std::size_t t = 0; t < std::size(texts); ++t) {
      for (const std::string& key : keys) {
        SCOPED_TRACE(key + " of image " + std::to_string(t + 1));
        const std::string got = read_value(stream, static_cast<QmrLong>(t + 1), key);
        // Comparing the sizes first gives a short message for the usual kind of loss. The texts
        // themselves are compared inside EXPECT_TRUE so that a mismatch does not print thousands
        // of characters.
        EXPECT_EQ(got.size(), texts[t].size());
        EXPECT_TRUE(got == texts[t]);
      }
    }
    close(stream);
  }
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
    // Writes the block at once, so that the file can be looked at while the stream is still open.
    // The general block in front of it must already be on disk with the new count.
    ASSERT_EQ(disk_write_block(block, nullptr), 0);
    const std::string bytes = read_file(path);
    // The general block is a header of 8192 bytes without a binary section, and each image adds
    // 8704.
    ASSERT_EQ(bytes.size(), 8192u + n * 8704u);
    std::string count = std::to_string(n);
    // The count is padded to a field of 12 characters. It can then be overwritten at its place
    // when a block is added, without moving the keys behind it. The 15 characters compared are the
    // field and " ;" with the CR.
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
  // The general block is counted as block 1, so image 1 has HeaderID 2 and image 3 has 4.
  EXPECT_NE(bytes.find("HeaderID = EH:000002:000000:000000 ;", 8192), std::string::npos);
  EXPECT_NE(bytes.find("HeaderID = EH:000004:000000:000000 ;", 8192 + 2 * 8704), std::string::npos);

  // Appending with the setting off still keeps the general block's count and numbering.
  qmrio_reset_state();
  // The reset has switched the general block off again, but the file already has one, and a file
  // opened with "old" goes on the way it was begun.
  const int again = open(path, "old");
  ASSERT_GE(again, 0);
  write_image(again, 4, kImageKeys, kImageData);
  close(again);
  const std::string appended = read_file(path);
  EXPECT_EQ(appended.size(), 8192u + 4 * 8704u);
  // One digit, eleven blanks that fill the field and the blank in front of the ';' are the 13
  // characters.
  EXPECT_EQ(appended.substr(general_start.size(), 13), "4            ");
  EXPECT_NE(appended.find("HeaderID = EH:000005:000000:000000 ;", 8192 + 3 * 8704),
            std::string::npos);
  const int reread = open(path, "read");
  EXPECT_EQ(read_value(reread, 4, "Dim_2"), "3");
  // The general block is addressed as number 0 of chain 0, like an image.
  EXPECT_EQ(read_value(reread, 0, "QMR_DataBlocks", 0), "4");
  close(reread);
}

TEST_F(Qmrio, GeneralBlockValuesReachDataBlocks) {
  settings().write_general_block = 1;
  const std::string path = dir.file("shared.qmr");
  int stream = open(path, "new");
  // Number 0 of chain 0 is the general block itself, so its keys are written before those of any
  // image.
  write_image(stream, 0, {{"Owner", "all"}, {"QMR_Private", "x"}}, "", 0);
  write_image(stream, 1, kImageKeys, kImageData);
  int err = 0;
  DataBlock* block = nullptr;
  // Once another block has been opened, the general block can no longer be started: it has to be
  // first in the file, and its place is taken.
  EXPECT_EQ(open_write_block(stream, 0, 0, &block, &err), -1);
  EXPECT_EQ(err, GeneralBlockNotFirst);
  close(stream);
  stream = open(path, "read");
  EXPECT_EQ(read_value(stream, 1, "Owner"), "all");
  // Keys with the format prefix describe the block they stand in, so they are not passed on to
  // images, while "Owner" is.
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
  // A title of 9000 characters cannot fit a header of 8192 bytes, and the next block follows
  // directly behind. Nothing fails yet, since the block is only held in memory.
  write_image(stream, 1, {{"Title", std::string(9000, 't')}}, "");
  int err = 0;
  DataBlock* block = nullptr;
  // Opening image 2 has to write image 1 first, and that is where the refusal shows. The close
  // afterwards succeeds and the file is as before, so the refused header is given up and not tried
  // a second time.
  EXPECT_EQ(open_write_block(stream, 2, 1, &block, &err), -1);
  EXPECT_EQ(err, WriteDataError);
  close(stream);
  EXPECT_EQ(read_file(path), before);

  // A header that fits is rewritten at its place; the binary section stays.
  stream = open(path, "old");
  // write_image gets no data, so only the header is new. It holds the new title alone, which is
  // why "Dim_1" is gone from it afterwards, while the bytes from 8192 on are the old ones.
  write_image(stream, 1, {{"Title", "new"}}, "");
  close(stream);
  const std::string after = read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(8192), before.substr(8192));
  EXPECT_NE(after.substr(0, 8192).find("Title = new ;"), std::string::npos);
  EXPECT_EQ(after.substr(0, 8192).find("Dim_1"), std::string::npos);

  // Data that would need a larger binary section is refused as well.
  stream = open(path, "old");
  // The section of image 2 is 512 bytes and sits at the end of its block. 600 bytes would need
  // 1024, and a section is not enlarged in place.
  write_image(stream, 2, kImageKeys, std::string(600, 'd'));
  // The first close reports the block that cannot be written. The second one succeeds, since that
  // block is not written again.
  close(stream, WriteDataError);
  close(stream);
  EXPECT_EQ(read_file(path), after);
}

TEST_F(Qmrio, CompressedBinarySections) {
  const std::string path = dir.file("packed.qmr");
  int stream = open(path, "new");
  const std::string zeros(4096, '\0');
  DataBlock* block = write_image(stream, 1, {}, zeros);
  // Compression is a property of the block and has to be set before the block is written, as the
  // size of the section depends on it.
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
  // Only the first block is in the file: 4096 zeros shrink into one section of 512 bytes, and the
  // block that failed left nothing behind, not even a header.
  ASSERT_EQ(bytes.size(), 8192u + 512u);
  EXPECT_NE(bytes.find("QMR_BinarySize = 512 ;"), std::string::npos);
  // These two bytes open each gzip stream, so the section itself is one that other tools can
  // unpack.
  EXPECT_EQ(bytes.substr(8192, 2), "\x1f\x8b");
}

TEST_F(Qmrio, TemporaryFilesWriteNothing) {
  const std::string path = dir.file("temp.qmr");
  const int stream = open(path, "temp");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  // Image 2 has been opened since, so image 1 is no longer the active block; its header must still
  // be found in memory, as there is no file to read it from.
  EXPECT_EQ(read_value(stream, 1, "Dim_1"), "2");
  close(stream);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Qmrio, WriteFailuresAreReported) {
  // /dev/full can be opened for writing but fails each write for lack of space. Opening therefore
  // works and the error comes from the close, which writes the block.
  const int stream = open("/dev/full", "new");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  testing::internal::CaptureStderr();
  close(stream, WriteDataError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("flush_data_block->"), std::string::npos);
  close(stream);  // the failed block is not written again
  int err = 0;
  int status = 0;
  // The name is no longer in the stream table, so the failure did not leave the stream occupied.
  EXPECT_EQ(qmr_search_stream("/dev/full", "read", &err, &status), -1);
}

// ---- the file table --------------------------------------------------------------------

TEST_F(Qmrio, StreamsAndModes) {
  std::vector<int> streams;
  // Streams are handed out from 0 upwards, each time the lowest free one. The table has 20 places,
  // so the 21st open fails although the file itself could be made.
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
  // Searching for a file that is not open is a normal answer and no failure: the result is -1 with
  // a status of success.
  EXPECT_EQ(qmr_search_stream(dir.file("missing").c_str(), "read", &err, &status), -1);
  EXPECT_EQ(status, status_success);

  const std::string empty = dir.file("empty.qmr");
  write_file(empty, "");
  // "old" asks for a file with blocks in it, so an empty one is refused, while "any" takes it as a
  // file still to be written.
  EXPECT_EQ(open(empty, "old", &err), -1);
  EXPECT_EQ(err, CouldNotFindHeader);
  const int any = open(empty, "any");
  ASSERT_GE(any, 0);
  write_image(any, 1, kImageKeys, kImageData);
  close(any);
  EXPECT_EQ(read_file(empty).substr(0, 18), "{\r\nQMR_DataBlockID");

  const int reading = open(empty, "read");
  // The search returns the stream for each of these modes, since the name matches. Whether that
  // stream can serve the mode is told by error and status, so a caller has to look at them before
  // using it.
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
    EXPECT_EQ(qmr_search_stream(empty.c_str(), m.mode, &err, &status), reading);
    EXPECT_EQ(err, m.error);
    EXPECT_EQ(status, m.error == RoutineSucceeded ? status_success : status_error);
  }
  close(reading);
  const int old = open(empty, "old");
  EXPECT_EQ(qmr_search_stream(empty.c_str(), "old", &err, &status), old);
  // "new" would start the file afresh, which an open stream cannot do, even one that may write.
  EXPECT_EQ(qmr_search_stream(empty.c_str(), "new", &err, &status), old);
  EXPECT_EQ(err, IncompatibleOpeningModes);
  close(old);

  // Closing a number outside the table is accepted without an error.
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
  // The time stamp is moved far back before the file is opened. A write of identical bytes would
  // leave the content equal but move the time, so the two checks together catch any write.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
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
  // A hand-written header has to be read with tolerance: a line starting with '#' and text without
  // '=' give no symbol, several symbols may share a line, a key given twice keeps the later value,
  // and a value may run over a line end.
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
  // A second block behind the first shows that the odd text did not upset the search for the end
  // of the header.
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
  // Symbols come back in key order. The key "Dim_3 " keeps the extra blank from the file, yet a
  // search for "Dim_3" finds it, since blanks do not count in comparisons. The key of 100 letters
  // is cut to 64.
  EXPECT_EQ(keys, (std::vector<std::string>{"QMR_BinarySize", "QMR_DataBlockID", "Dim_1", "Dim_2",
                                            "Dim_3 ", std::string(64, 'K'), "Long", "Title"}));
  EXPECT_EQ(*search_string(*image, "Dim_3"), "7");
  EXPECT_EQ(*search_string(*image, "Title"), "second  line");
  // The stored text keeps the line end from the file; it is taken out only when the value is
  // decoded, as the search above it shows.
  EXPECT_EQ(search_symbol(*image, "Title")->Value, "second\r\n  line");
  EXPECT_EQ(search_symbol(*image, "Long")->Value.size(), 2048u);
  // The data starts where the declared header size ends, after the padding, not after the last
  // symbol.
  EXPECT_EQ(image->BinaryPos, 8192u);
  EXPECT_EQ(image->BinaryLen, 512u);
  close(stream);
}

TEST_F(Qmrio, UnalignedHeadersAreFoundByteByByte) {
  QmrBlockDesc first;
  first.body = "QMR_DataBlockID = 1.Image.Psd ;\nQMR_BinarySize = 4 ;\nTitle = a ;\n";
  // Four bytes of data and a short header give a second block that does not start on a multiple of
  // 512. The reader then goes over to a boundary of 1 and says so.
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
  EXPECT_EQ(file_entry(stream)->BlockBoundary, 1u);
  DataBlock* two = located(stream, "Image.Psd", "2");
  ASSERT_NE(two, nullptr);
  // The first brace is at position 0, so the search from 1 finds the start of the second block, as
  // neither the header text nor "DATA" contains one.
  EXPECT_EQ(two->TextPos, bytes.find("{", 1));
  EXPECT_EQ(read_value(stream, 1, "Title"), "a");
  close(stream);

  // A block made by hand in an old file: "{" LF, a line, "}" LF and data.
  const std::string old_path = dir.file("old.qmr");
  // The blocks have no ID, so they take the sequence numbers 0 and 1. The length of the first
  // comes from "Size = 4", without which "DATA" would be taken for a broken start of the next
  // block.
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

TEST_F(Qmrio, Version1Files) {
  std::vector<QmrBlockDesc> blocks(3);
  // Without a block ID the number comes from the other keys: "Image" or HeaderID gives 3 for the
  // first block, HeaderID alone gives 7 for the second. The third has neither and is numbered by
  // its place.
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
  // The second block has no "Size", so its length is worked out: Dim_1 "2*2" is 4, Dim_2 is 2 and
  // a short has two bytes, 4 x 2 x 2 = 16.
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
  // 4000 bytes of the second header are left, fewer than its 8192, so its closing brace is missing
  // and the block cannot be listed. The first block ends at 8704 and is whole.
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

  // Appending goes behind the last usable block: the writer replaces the cut one, from its
  // start.
  testing::internal::CaptureStderr();
  stream = open(path, "old");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            messages + "WARNING: " + path +
                " ends inside block 2.Image.Psd: the block is replaced, writing from byte 8704\n");
  // The opening itself takes the rest of the cut block off the file, before anything new is
  // written. The next image then starts at a clean boundary and the file ends up with two blocks.
  EXPECT_EQ(read_file(path).size(), 8704u);
  write_image(stream, 3, kImageKeys, kImageData);
  close(stream);
  EXPECT_EQ(read_file(path).size(), 2 * 8704u);
}

TEST_F(Qmrio, BadInputEndsInAWarningOrAnError) {
  // One block of 1024 + 512 bytes. The cases around 4 GiB use the same header: 1024 + 4294967000
  // passes 2^32 = 4294967296 and the block is dropped, while 1024 + 4294966000 stays below it and
  // the block is located although the file is far shorter.
  const std::string good = qmr_file_bytes(
      {{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "512"}}, "", 1024, "", 512}});
  const std::string general_start = "{\r\nQMR_DataFormatVersion = 2.42 ;\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int error;       // of opening "read"; RoutineSucceeded: opened
    bool image_one;  // image 1 is there afterwards
    // Text that must appear on stderr. An empty string is found in any output, so cases with ""
    // check only the result of opening and leave the messages open.
    const char* message;
  } cases[] = {
      {"not qmr", "hello world\n", CouldNotOpenFile, false,
       "is not a qmr, BSL, HDF5, CBF or TIFF file"},
      {"NUL first", std::string("\0{", 2), CouldNotOpenFile, false,
       "is not a qmr, BSL, HDF5, CBF or TIFF file"},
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
       qmr_file_bytes({{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "4294967000"}},
                        "",
                        1024,
                        "",
                        512}}),
       RoutineSucceeded, false, "Cannot find start of next block"},
      // Located as a block of a cut file: reading its array reports that.
      {"beyond the end of the file, within 4 GiB",
       qmr_file_bytes({{{{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "4294966000"}},
                        "",
                        1024,
                        "",
                        512}}),
       RoutineSucceeded, true, ""},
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
    testing::internal::CaptureStderr();
    const int stream = open(path, "read", &err);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.error);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    if (c.error == RoutineSucceeded) {
      ASSERT_GE(stream, 0);
      // Looks at the located blocks only, without reading an array. A block whose header is sound
      // can be there even when its data is not.
      EXPECT_EQ(located(stream, "Image.Psd", "1") != nullptr, c.image_one);
      close(stream);
    } else {
      EXPECT_EQ(stream, -1);
    }
    // Nothing is left behind: every stream is free again.
    for (int s = 0; s < QmrMaxFiles; ++s) EXPECT_FALSE(file_entry(s)->Used);
  }
  const std::string path = dir.file("version.qmr");
  // The first 27 characters end just after "QMR_DataFormatVersion = ", so the value written is
  // "none" in place of the version.
  write_file(path, general_start.substr(0, 27) + "none ;\r\n}\n");
  EXPECT_EXIT(open(path, "read"), testing::ExitedWithCode(255),
              "SEVERE ERROR converting version string \"none\"");

  // A caller that must not end has the opening fail instead, with the same message, and every
  // stream stays free; the setting comes back as it was.
  EXPECT_EQ(qmr_exit_on_fatal_error(0), 1);
  for (const char* mode : {"read", "old"}) {
    SCOPED_TRACE(mode);
    int err = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(path, mode, &err), -1);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, ErrorReadingGeneralBlock);
    EXPECT_NE(messages.find("SEVERE ERROR converting version string \"none\""), std::string::npos)
        << messages;
    for (int s = 0; s < QmrMaxFiles; ++s) EXPECT_FALSE(file_entry(s)->Used);
  }
  EXPECT_EQ(qmr_exit_on_fatal_error(1), 0);
}

// ---- compressed files ----------------------------------------------------------------

TEST_F(Qmrio, CompressedFilesWithTheSystemGzip) {
  // The ".gz" in the name is what asks for compression; mode and calls are the same as for a plain
  // file.
  const std::string packed = dir.file("image.qmr.gz");
  int stream = open(packed, "new");
  ASSERT_GE(stream, 0);
  write_image(stream, 1, kImageKeys, kImageData);
  close(stream);
  const std::string plain = dir.file("image.qmr");
  // The system's gzip unpacks the file, so the result does not rest on the library's own inflate.
  // In the other direction gzip packs a file that the library then reads.
  ASSERT_EQ(std::system(("gzip -dc '" + packed + "' > '" + plain + "'").c_str()), 0);
  const std::string bytes = read_file(plain);
  ASSERT_EQ(bytes.size(), 8704u);
  EXPECT_EQ(bytes.substr(0, 34), "{\r\nQMR_DataBlockID = 1.Image.Psd ;");
  EXPECT_EQ(bytes.substr(8192, 24), kImageData);

  const std::string other = dir.file("other.qmr");
  write_file(other, bytes);
  ASSERT_EQ(std::system(("gzip -f '" + other + "'").c_str()), 0);
  stream = open(other + ".gz", "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
  close(stream);

  int err = 0;
  // Both modes may have to change blocks in place, which a compressed stream does not allow, so
  // they are refused even though the file is a good one.
  for (const char* mode : {"old", "any"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(packed, mode, &err), -1);
    EXPECT_EQ(err, CouldNotOpenFile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: open_as_qmr_file:: The file opening mode of " + packed +
                  " does not allow compression\n");
  }
  write_file(dir.file("broken.gz"), "not gzip");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(dir.file("broken.gz"), "read", &err), -1);
  EXPECT_EQ(err, CompressionError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cmpr_inflatefile errval="),
            std::string::npos);
}

// A file being written is locked for as long as its stream is open: a second writer, here
// another process, is refused at once with a line and the file stays as the first writer
// left it. Readers need no lock. Once the first writer has closed, the usual ways of writing
// (new, old, any, and compressed files) work again.
TEST_F(Qmrio, SecondWriterIsRefusedAtOnce) {
  for (const std::string name : {"shared.qmr", "shared.qmr.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    const bool compressed = name.ends_with(".gz");
    // Two pipes keep the processes in step: through `ready` the child says that it holds the file,
    // through `done` the parent lets it go. Without them the parent could try before the lock
    // exists or after it is gone.
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // Output still in stdio buffers would be copied by the fork and could appear twice, so it is
    // written out first.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The first writer: opens, writes one image, and keeps the file open until told.
      alarm(20);
      // The child calls the library directly, since a failed expectation there would be recorded
      // in the wrong process. It answers with one character and with its exit code.
      int err = 0;
      int status = 0;
      const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
      if (stream >= 0) write_image(stream, 1, kImageKeys, kImageData);
      // The image is put on disk now, so that the parent can compare the file before and after its
      // own attempts and read it while the writer is still at work.
      if (stream >= 0) disk_write_block(file_entry(stream)->ActiveBlock, &err);
      if (stream >= 0) file_entry(stream)->ActiveBlock = nullptr;
      char c = stream >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      qmr_close_data_file(stream, &err, &status);
      // _exit skips the destructors and exit handlers inherited from the parent; otherwise the
      // child would, for one, remove the temporary directory that the parent goes on using.
      _exit(status == status_success ? 0 : 1);
    }
    char c = 0;
    // Blocks until the child has opened and written the file. The global-scope names are needed
    // for some of these calls, as the fixture has its own `close`.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const std::string written = read_file(path);
    const char* modes[] = {"new", "old", "any"};
    for (const char* mode : modes) {
      // For a compressed name, "old" and "any" are refused already because of the compression, so
      // only "new" gets as far as the lock.
      if (compressed && std::strcmp(mode, "new") != 0) continue;
      SCOPED_TRACE(mode);
      int err = 0;
      testing::internal::CaptureStderr();
      EXPECT_EQ(open(path, mode, &err), -1);
      EXPECT_EQ(err, CouldNotOpenFile);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "ERROR: open_as_qmr_file: " + path + " is being written by another process\n");
      EXPECT_EQ(read_file(path), written);
    }
    if (!compressed) {
      const int reader = open(path, "read");
      ASSERT_GE(reader, 0);
      EXPECT_EQ(read_value(reader, 1, "Dim_2"), "3");
      close(reader);
    }
    // Any byte will do: the child waits for one in order to close its stream, and the wait below
    // makes sure that it has finished before the file is opened again.
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

    // The single writer again: the file appended to, then written anew.
    int stream = open(path, compressed ? "read" : "old");
    ASSERT_GE(stream, 0);
    EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
    if (!compressed) write_image(stream, 2, kImageKeys, kImageData);
    close(stream);
    stream = open(path, compressed ? "read" : "any");
    EXPECT_EQ(read_value(stream, 2, "Dim_1"), compressed ? "<no block>" : "2");
    close(stream);
    // "new" starts the file over. Image 1 from the child must be gone afterwards, which the last
    // part checks.
    stream = open(path, "new");
    ASSERT_GE(stream, 0);
    write_image(stream, 5, kImageKeys, kImageData);
    close(stream);
    stream = open(path, "read");
    EXPECT_EQ(read_value(stream, 1, "Dim_1"), "<no block>");
    EXPECT_EQ(read_value(stream, 5, "Dim_1"), "2");
    close(stream);
  }
}

// Two streams of one process that write the same file under two names are two writers too.
TEST_F(Qmrio, SecondStreamOnAWrittenFileIsRefused) {
  const int first = open(dir.file("one.qmr"), "new");
  ASSERT_GE(first, 0);
  int err = 0;
  testing::internal::CaptureStderr();
  // The extra "/./" makes the name different as text but leads to the same file, so a comparison
  // of names would not notice. The refusal has to come from the file itself.
  EXPECT_EQ(open(dir.path().string() + "/./one.qmr", "any", &err), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, CouldNotOpenFile);
  close(first);
  // The same name works once the first stream is closed, so the lock goes with the stream.
  const int second = open(dir.path().string() + "/./one.qmr", "any");
  EXPECT_GE(second, 0);
  close(second);
}

// A small compressed file that inflates beyond what a qmr file can hold fails when it is
// opened, with CompressionError and one line, and leaves no temporary file behind. The limit
// (4 GiB) is lowered here to keep the fixture small.
TEST_F(Qmrio, CompressedFilesStopInflatingAtTheLimit) {
  EXPECT_EQ(kMaxInflatedFile, 4294967296u);
  const std::string plain = dir.file("padded.qmr");
  int stream = open(plain, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  close(stream);
  // Three MiB of zeros are added behind the image, 3154432 bytes in all. They pack into less than
  // 20000 bytes, so the size of the packed file gives no hint of what it inflates to.
  write_file(plain, read_file(plain) + std::string(3 << 20, '\0'));
  ASSERT_EQ(std::system(("gzip -f '" + plain + "'").c_str()), 0);
  const std::string packed = plain + ".gz";
  const std::string before = read_file(packed);
  ASSERT_LT(before.size(), 20000u);

  std::filesystem::create_directories(dir.path() / "tmp");
  // The text is copied into a string at once, because setenv may invalidate the pointer that
  // getenv returned.
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  // 1 << 20 is 1048576, below the 3154432 bytes of the file, so inflating has to stop part of the
  // way. The limit of 4 << 20 further down is above it and the same file opens.
  set_inflate_limit_for_tests(1 << 20);
  int err = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(packed, "read", &err), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, CompressionError);
  EXPECT_EQ(text, "ERROR: open_as_qmr_file: " + packed +
                      " inflates to more than 1048576 bytes, more than a qmr file holds\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));
  EXPECT_EQ(read_file(packed), before);

  // Within the limit the same file is read, its temporary file in $TMPDIR without a name.
  set_inflate_limit_for_tests(4 << 20);
  stream = open(packed, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 1, "Dim_2"), "3");
  // The directory is looked at while the stream is still open, so the inflated copy exists at this
  // moment and yet has no entry.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));
  close(stream);
  // The environment belongs to the whole process. A variable that was not set before is removed
  // again and not left behind as an empty one.
  if (saved != nullptr) {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace

// ---- history lines -------------------------------------------------------------------------

namespace {

using vorn_test::QmrSymbols;

// The history lives under the name "i0" beside the streams. A test records arguments, may read the
// lines of an input file, and then writes all of it into a new file. What is compared is read back
// from that file, so encoding and disk are part of each check.
class QmrioHistory : public ::testing::Test {
 protected:
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  // Records `args` into history block "i0"; "<skip>" and "<take>" stand for those calls.
  static void record(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
      if (arg == "<skip>") {
        EXPECT_EQ(qmr_history_skip("i0"), 1);
      } else if (arg == "<take>") {
        EXPECT_EQ(qmr_history_take("i0"), 1);
      } else {
        EXPECT_EQ(qmr_history_argv("i0", arg.c_str()), 1);
      }
    }
  }

  // Writes the history of "i0" into image 1 of a new file, closes it and returns the values
  // of "History-1", "History-2", ... as read back from the file.
  std::vector<std::string> written(const std::string& name = "out.qmr") {
    const std::string path = dir.file(name);
    // The start values of -5 are no result that is expected anywhere, so outputs that were not set
    // would be noticed.
    int err = -5;
    int status = -5;
    const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    EXPECT_EQ(qmr_write_header_history(stream, 1, 1, "i0", &err, &status), 1);
    EXPECT_EQ(err, RoutineSucceeded);
    EXPECT_EQ(status, status_success);
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
    return history_of(path, 1);
  }

  // The "History-<n>" values of image `number` of the file at `path`, in key order.
  static std::vector<std::string> history_of(const std::string& path, QmrLong number) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0);
    std::vector<std::string> lines;
    DataBlock* block = nullptr;
    if (stream >= 0 && open_read_block(stream, number, 1, &block, &err) == 0) {
      // Lines are numbered from 1 without gaps, so the first missing key ends the list. The search
      // also sees the general block, as the library's own reading of the history does.
      for (int k = 1;; ++k) {
        const std::string* value = search_general(*block, "History-" + std::to_string(k));
        if (value == nullptr) break;
        lines.push_back(*value);
      }
    }
    qmr_close_data_file(stream, &err, &status);
    return lines;
  }

  // An input file whose image 1 has the `image` symbols; with `general` symbols a general block
  // leads the file.
  std::string input_file(const QmrSymbols& image, const QmrSymbols& general = {}) {
    std::vector<QmrBlockDesc> blocks;
    if (!general.empty()) {
      // A general block has to come first in the file and is told by its format version, so these
      // symbols go in front of the ones a test gives.
      QmrSymbols symbols = {
          {"QMR_DataFormatVersion", "2.42"}, {"QMR_DataBlocks", "1"}, {"QMR_BlockBoundary", "512"}};
      symbols.insert(symbols.end(), general.begin(), general.end());
      blocks.push_back({symbols, "", 1024, "", 0});
    }
    QmrSymbols symbols = {{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "0"}};
    symbols.insert(symbols.end(), image.begin(), image.end());
    // The header is given 4096 bytes so that a history line of 3000 characters still fits.
    blocks.push_back({symbols, "", 4096, "", 0});
    const std::string path = dir.file("in.qmr");
    write_file(path, qmr_file_bytes(blocks));
    return path;
  }

  // Reads the history of image `number` of `path` into "i0"; the status is returned.
  static int read_history(const std::string& path, QmrLong number, int* result = nullptr) {
    int err = -5;
    int status = -5;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    EXPECT_GE(stream, 0);
    const int r = qmr_read_header_history(stream, number, 1, "i0", &err, &status);
    if (result != nullptr) *result = r;
    // The close has variables of its own; with shared ones its success would overwrite the status
    // of the read that is returned.
    int close_err = 0;
    int close_status = 0;
    qmr_close_data_file(stream, &close_err, &close_status);
    return status;
  }

  TempDir dir;
};

TEST_F(QmrioHistory, ArgumentsAreQuotedWhereNeeded) {
  // An argument is put in quotes if it is empty or contains a blank, a tab, a bracket, a brace or
  // a '*'. One that starts with a quote is left as it is, so "\"open" stays open while the "x)"
  // after it is quoted. Signs such as '=', ',' and ';' need no quotes.
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-i", "a b", "x"}, "-i \"a b\" x"},
      {{"prog", ""}, "prog \"\""},
      {{"f(1)", "a[2]", "{x}", "*.qmr"}, "\"f(1)\" \"a[2]\" \"{x}\" \"*.qmr\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"\"already quoted\""}, "\"already quoted\""},
      {{"\"open", "x)"}, "\"open \"x)\""},
      {{"a=b,c;d"}, "a=b,c;d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting a new recording empties "i0"; without it the arguments of one case would go on in
    // the next.
    ASSERT_EQ(qmr_history_new("i0"), 1);
    record(c.args);
    EXPECT_EQ(written(), std::vector<std::string>{c.line});
  }
}

TEST_F(QmrioHistory, SkippedArgumentsAtTheEndAreLeftOut) {
  // The arguments after the last one that was taken are cut off when the line is written. In "5"
  // skipped and "7" taken the 5 stays, since cutting in the middle would change what the line
  // says; with three skipped arguments at the end only "prog" is left.
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"prog", "in.qmr", "out.qmr", "<skip>", "5"}, "prog in.qmr out.qmr"},
      {{"prog", "in.qmr", "out.qmr", "<skip>", "5", "<take>", "7"}, "prog in.qmr out.qmr 5 7"},
      // A skipped argument in the middle stays: a later one is recorded after it.
      {{"prog", "<skip>", "a", "b"}, "prog a b"},
      {{"prog", "<skip>", "a", "<skip>", "b", "<skip>", "c"}, "prog"},
      {{"prog", "<skip>", "<take>", "a"}, "prog a"},
      // A skip lasts for one argument.
      {{"prog", "<skip>", "a", "b", "<skip>", "c"}, "prog a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(qmr_history_new("i0"), 1);
    record(c.args);
    EXPECT_EQ(written(), std::vector<std::string>{c.line});
  }
}

TEST_F(QmrioHistory, TheLineStaysCutAfterItsFirstWrite) {
  ASSERT_EQ(qmr_history_new("i0"), 1);
  record({"prog", "a", "<skip>", "b"});
  EXPECT_EQ(written("one.qmr"), std::vector<std::string>{"prog a"});
  // The first write has dropped the skipped "b" for good. Had it only been hidden, this argument
  // would make it an inner one and the second file would read "prog a b c".
  record({"c"});
  EXPECT_EQ(written("two.qmr"), std::vector<std::string>{"prog a c"});
}

TEST_F(QmrioHistory, LongArgumentsAreCutAt2048Characters) {
  // A line holds 2048 characters: "prog " takes 5 and leaves 2043 for the x's. With 2046 y's there
  // is room for a blank and one more character, which may be the opening quote. After that the
  // line is full and "later" is lost.
  const std::string x(3000, 'x');
  const std::string y(2046, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"cut", {"prog", x, "later"}, "prog " + x.substr(0, 2043)},
      {"space and one character", {y, "ab", "later"}, y + " a"},
      {"only the space fits", {std::string(2047, 'y'), "ab"}, std::string(2047, 'y') + " "},
      {"full line", {std::string(2048, 'y'), "ab"}, std::string(2048, 'y')},
      {"quotes count", {std::string(2046, 'y'), "a b"}, y + " \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(qmr_history_new("i0"), 1);
    record(c.args);
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 1u);
    // The length is compared first, as it says more in a failure than two lines of 2048 characters
    // do.
    EXPECT_EQ(lines[0].size(), c.line.size());
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(QmrioHistory, TheHistoryOfTheInputIsContinued) {
  const std::string long_line(3000, 'h');
  // Lines from the input come first and the recorded arguments last, although here they are
  // recorded before the input is read. An image without history, or one that is not there, adds no
  // line and is no error.
  struct Case {
    const char* name;
    QmrSymbols image;
    QmrSymbols general;
    QmrLong number;
    std::vector<std::string> lines;
  } cases[] = {
      {"two lines",
       {{"History-1", "first a"}, {"History-2", "second b"}},
       {},
       1,
       {"first a", "second b", "prog x"}},
      {"without history", {{"Title", "t"}}, {}, 1, {"prog x"}},
      {"image that does not exist", {{"History-1", "first a"}}, {}, 7, {"prog x"}},
      {"a gap ends the lines",
       {{"History-1", "first a"}, {"History-3", "third"}},
       {},
       1,
       {"first a", "prog x"}},
      {"from the general block",
       {{"History-2", "image line"}},
       {{"History-1", "general line"}},
       1,
       {"general line", "image line", "prog x"}},
      {"cut to 2048", {{"History-1", long_line}}, {}, 1, {long_line.substr(0, 2048), "prog x"}},
      {"encoded value", {{"History-1", "\"a\\:b\""}}, {}, 1, {"a;b", "prog x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(qmr_history_new("i0"), 1);
    record({"prog", "x"});
    int result = -5;
    // Each case writes in.qmr again. With a general block, History-1 comes from it and History-2
    // from the image, and together they count as one series.
    EXPECT_EQ(read_history(input_file(c.image, c.general), c.number, &result), status_success);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(written(), c.lines);
  }
}

TEST_F(QmrioHistory, ReadingReplacesTheLinesOfTheLastInput) {
  ASSERT_EQ(qmr_history_new("i0"), 1);
  record({"prog"});
  EXPECT_EQ(read_history(input_file({{"History-1", "a"}, {"History-2", "b"}}), 1), status_success);
  // The second input has one line and the first had two. If reading only added or overwrote, "b"
  // would still be there.
  EXPECT_EQ(read_history(input_file({{"History-1", "c"}}), 1), status_success);
  EXPECT_EQ(written(), (std::vector<std::string>{"c", "prog"}));
  // A new recording forgets the input lines as well.
  ASSERT_EQ(qmr_history_new("i0"), 1);
  record({"next"});
  EXPECT_EQ(written(), std::vector<std::string>{"next"});
}

TEST_F(QmrioHistory, FailuresAreReported) {
  int err = -5;
  int status = -5;
  // No such history block.
  EXPECT_EQ(qmr_history_argv("i0", "x"), 0);
  EXPECT_EQ(qmr_history_skip("i0"), 0);
  EXPECT_EQ(qmr_history_take("i0"), 0);
  EXPECT_EQ(qmr_read_header_history(0, 1, 1, "i0", &err, &status), 0);
  EXPECT_EQ(status, status_error);
  // Only the status tells of this failure: the error value is for failures of files and blocks,
  // and none was touched.
  EXPECT_EQ(err, RoutineSucceeded);
  EXPECT_EQ(qmr_write_header_history(0, 1, 1, "i0", &err, &status), 0);
  EXPECT_EQ(status, status_error);
  ASSERT_EQ(qmr_history_new("I0"), 1);  // names are compared without regard to case
  EXPECT_EQ(qmr_history_argv("i0", "prog"), 1);
  EXPECT_EQ(qmr_history_argv("i0", nullptr), 0);
  // A stream that is not open: the error of opening the block.
  EXPECT_EQ(qmr_read_header_history(3, 1, 1, "i0", &err, &status), 0);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(err, NoFileOpen);
  EXPECT_EQ(qmr_read_header_history(99, 1, 1, "i0", &err, &status), 0);
  EXPECT_EQ(err, InvalidStream);
  // The failed reads left no key for the argument line: nothing to write.
  EXPECT_EQ(qmr_write_header_history(3, 1, 1, "i0", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  ASSERT_EQ(qmr_history_new("i0"), 1);
  EXPECT_EQ(qmr_history_argv("i0", "prog"), 1);
  // With a recorded line the same call does need the block and fails. It still returns 1, so a
  // caller has to look at the status and not at the result alone.
  EXPECT_EQ(qmr_write_header_history(3, 1, 1, "i0", &err, &status), 1);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(err, NoFileOpen);
}

}  // namespace

// ---- binary arrays ---------------------------------------------------------------------------

namespace {

// Bytes of `values` as type T, in either byte order.
template <class T>
std::string array_bytes(const std::vector<double>& values, bool big_endian) {
  std::string bytes;
  for (double v : values) {
    // The conversion to T happens here, so a value has to be in the range of T to begin with.
    const T x = static_cast<T>(v);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &x, sizeof(T));
    // The bytes are reversed when the wanted order is not the machine's: on a little-endian
    // machine for big-endian output, and on a big-endian one for little-endian output.
    if (big_endian == (std::endian::native == std::endian::little)) std::reverse(b, b + sizeof(T));
    bytes.append(reinterpret_cast<const char*>(b), sizeof(T));
  }
  return bytes;
}

// A gzip stream of `data`, made with zlib directly.
std::string gzip_bytes(const std::string& data) {
  z_stream z{};
  // 16 added to the window bits asks zlib for a gzip header and trailer around the data.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives a length that is enough for the whole result, so one call with Z_FINISH
  // ends the stream; the string is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Rounds up to full blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
std::size_t round512(std::size_t n) { return (n + 511) / 512 * 512; }

// Output of `python3 script args...`.
std::string run_python(const std::string& script_path, const std::string& args) {
  const std::string command = "python3 " + script_path + " " + args;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  // A script that fails ends with another code than 0, and that is reported with the command, not
  // just seen as missing output.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

class QmrioArray : public Qmrio {
 protected:
  // A file with image 1 made by the independent writer: the given description symbols and
  // the binary bytes.
  std::string hand_file(const vorn_test::QmrSymbols& symbols, const std::string& binary,
                        const std::string& name = "hand.qmr") {
    QmrBlockDesc block;
    // The section size is written as the rounded length, so an array of 8 bytes lies in a section
    // of 512. Messages about short sections therefore speak of 512 bytes and not of the bytes a
    // test supplied.
    block.symbols = {{"QMR_DataBlockID", "1.Image.Psd"},
                     {"QMR_BinarySize", std::to_string(round512(binary.size()))}};
    block.symbols.insert(block.symbols.end(), symbols.begin(), symbols.end());
    block.header_size = 1024;
    block.binary = binary;
    block.binary_size = round512(binary.size());
    const std::string path = dir.file(name);
    write_file(path, qmr_file_bytes({block}));
    return path;
  }

  struct Read {
    // -1 is no value that the library is expected to return, so a field that was never set stands
    // out.
    int found = -1;
    int status = -1;
    int error = -1;
    std::vector<float> values;
    std::vector<QmrLong> dim;
  };

  // Image 1 of `path` read as floats into a caller's buffer (ndim > 0: a caller's dimension
  // array of ndim dimensions) or into the library's buffer.
  Read read_floats(const std::string& path, QmrLong ndim = 0, bool own_buffer = true) {
    Read r;
    const int stream = open(path, "read");
    EXPECT_GE(stream, 0);
    // 2048 floats are enough for the arrays read through this helper. The filler -999 would show
    // in the result if an item were counted but not stored.
    std::vector<float> buffer(2048, -999.0f);
    void* data = own_buffer ? buffer.data() : nullptr;
    std::size_t size = own_buffer ? buffer.size() * sizeof(float) : 0;
    // Element 0 tells the library how many dimensions the caller can take, and the extents follow.
    // A null pointer instead asks it for an array of its own.
    std::vector<QmrLong> caller_dim(static_cast<std::size_t>(ndim) + 2, 0);
    caller_dim[0] = ndim;
    QmrLong* dim = ndim > 0 ? caller_dim.data() : nullptr;
    r.found = qmr_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &r.error, &r.status);
    if (r.status == status_success) {
      const auto* values = static_cast<const float*>(data);
      const std::size_t n = qmr_dim_product(dim);
      // Values and dimensions are copied before the close, since a buffer of the library need not
      // outlive the stream.
      r.values.assign(values, values + n);
      r.dim.assign(dim, dim + dim[0] + 1);
      if (own_buffer) {
        // A caller's buffer must be filled where it is; a changed pointer would mean that the data
        // went elsewhere.
        EXPECT_EQ(data, buffer.data());
      }
    }
    close(stream);
    return r;
  }
};

TEST(QmrioArrayTables, NamesSizesAndTypeMaps) {
  struct Name {
    const char* name;
    int type;
  } names[] = {
      {"FloatValue", FloatValue},  {"float value", FloatValue},   {"FLOAT", FloatValue},
      {"FloatIEEE32", FloatValue}, {"Unsigned16", UnsignedShort}, {"SignedLong", SignedInteger},
      {"Signed64", Signed64},      {"Quadruple", QuadrupleValue}, {"Banana", InvalidDataType},
      {"", InvalidDataType},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    // Names are found without regard to case and blanks, and several names may lead to one type. A
    // text that is no name, an empty one and a null pointer all give InvalidDataType.
    EXPECT_EQ(qmr_string2datatype(n.name), n.type);
  }
  EXPECT_EQ(qmr_string2datatype(nullptr), InvalidDataType);
  EXPECT_STREQ(qmr_datatype2string(SignedShort), "SignedShort");
  EXPECT_STREQ(qmr_datatype2string(13), "Invalid");
  EXPECT_EQ(qmr_data_sizeof(DoubleValue), 8u);
  // A size of 0 marks a type the machine has no form for. The same 0 is given for numbers outside
  // the table, so a caller may multiply by it but not divide.
  EXPECT_EQ(qmr_data_sizeof(QuadrupleValue), 0u);
  EXPECT_EQ(qmr_data_sizeof(-1), 0u);
  // The two maps are not the inverse of each other: MInteger and MLong are both four bytes wide,
  // so a data type comes back from one of them under the other's name.
  EXPECT_EQ(qmr_datatype2machinetype(UnsignedInteger), MUnsignedLong);
  EXPECT_EQ(qmr_datatype2machinetype(Signed64), InvalidMachineType);
  EXPECT_EQ(qmr_machinetype2datatype(MInteger), SignedInteger);
  EXPECT_EQ(qmr_machinetype2datatype(MUnsignedLong), UnsignedInteger);
  EXPECT_EQ(qmr_machine_sizeof(MDouble), 8u);
  EXPECT_EQ(qmr_machine_sizeof(MLong), 4u);
  EXPECT_EQ(qmr_machine_sizeof(11), 0u);

  EXPECT_EQ(qmr_string2byteorder("highbytefirst"), HighByteFirst);
  EXPECT_EQ(qmr_string2byteorder("FixedByteOrder"), FixedByteOrder);
  EXPECT_EQ(qmr_string2byteorder("Middle"), InvalidByteOrder);
  EXPECT_STREQ(qmr_byteorder2string(LowByteFirst), "LowByteFirst");
  // FixedByteOrder is understood when read but has no name to be written under.
  EXPECT_STREQ(qmr_byteorder2string(FixedByteOrder), "Invalid");

  struct Compression {
    const char* name;
    int c;
  } compressions[] = {{"None", 1},
                      {"UnCompressed", 1},
                      {"NoSpecificValue", 1},
                      {"gzip", 2},
                      {"GzipCompression", 2},
                      {"Z", 3},
                      {"ZCompression", 3},
                      {" 3 ", 3},
                      {"4", 0},
                      {"0", 0},
                      {"Zip", 0},
                      {"Invalid", 0}};
  for (const Compression& c : compressions) {
    SCOPED_TRACE(c.name);
    // The digits 1 to 3 are accepted as well as the names, also with blanks around them. 0 is the
    // answer for what is not known, so "0" and "4" are treated like "Zip".
    EXPECT_EQ(qmr_string2compression(c.name), c.c);
  }
  EXPECT_STREQ(qmr_compression2string(1), "None");
  EXPECT_STREQ(qmr_compression2string(4), "Invalid");
}

TEST(QmrioArrayTables, ShowDataTypes) {
  testing::internal::CaptureStdout();
  // With 0 the list leaves out types such as Signed64; with 1 it starts with a heading and
  // includes them with size 0.
  qmr_showdatatypes(0);
  const std::string short_list = testing::internal::GetCapturedStdout();
  const std::string first_lines =
      "    UnsignedByte (    1 bytes) =   unsigned char (    1 bytes)\n"
      "      SignedByte (    1 bytes) =            char (    1 bytes)\n";
  EXPECT_EQ(short_list.substr(0, first_lines.size()), first_lines);
  EXPECT_EQ(short_list.find("Signed64"), std::string::npos);
  testing::internal::CaptureStdout();
  qmr_showdatatypes(1);
  const std::string full = testing::internal::GetCapturedStdout();
  EXPECT_EQ(full.substr(0, full.find('\n') + 1),
            "        DataType               =     MachineType\n");
  EXPECT_NE(full.find("  QuadrupleValue (    0 bytes) =         Invalid (    0 bytes)\n"),
            std::string::npos);
}

// One value of machine type `mtype` as bytes, and back.
std::string machine_bytes(int mtype, double v) {
  // Types that share a width share a branch, and what is not listed is taken as a double. The
  // bytes are little-endian, which is this machine's order.
  switch (mtype) {
    case MUnsignedChar:
      return array_bytes<std::uint8_t>({v}, false);
    case MChar:
      return array_bytes<std::int8_t>({v}, false);
    case MUnsignedShort:
      return array_bytes<std::uint16_t>({v}, false);
    case MShort:
      return array_bytes<std::int16_t>({v}, false);
    case MUnsignedInteger:
    case MUnsignedLong:
      return array_bytes<std::uint32_t>({v}, false);
    case MInteger:
    case MLong:
      return array_bytes<std::int32_t>({v}, false);
    case MFloat:
      return array_bytes<float>({v}, false);
    default:
      return array_bytes<double>({v}, false);
  }
}

template <class T>
double load(const unsigned char* p) {
  T x;
  // Copied and not read through a cast pointer, because `p` can point anywhere in a byte buffer
  // and need not be aligned for T.
  std::memcpy(&x, p, sizeof x);
  return static_cast<double>(x);
}

double machine_value(int mtype, const unsigned char* p) {
  // Covers the types that a conversion can produce; anything else is read as a double, so a new
  // destination type needs its own branch here.
  switch (mtype) {
    case MUnsignedShort:
      return load<std::uint16_t>(p);
    case MShort:
      return load<std::int16_t>(p);
    case MInteger:
    case MLong:
      return load<std::int32_t>(p);
    case MFloat:
      return load<float>(p);
    default:
      return load<double>(p);
  }
}

TEST(QmrioArrayTables, ConversionLimitsAndRounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Floating sources are rounded by floor(x + offset + 0.5): 2.5 gives floor(3.0) = 3, -2.5 gives
  // floor(-2.0) = -2 and -2.51 gives floor(-2.01) = -3. They are then limited to the range.
  // Integers to a signed type wrap instead: 32767 + 1 becomes -32768.
  struct Case {
    int src;
    double x;
    int dest;
    QmrLong offset;
    double expected;
  } cases[] = {
      // floating sources: floor(x + o + 0.5), limited
      {MFloat, 70000, MUnsignedShort, 0, 65535},
      {MFloat, -3.2, MUnsignedShort, 0, 0},
      {MFloat, 2.5, MUnsignedShort, 0, 3},
      {MFloat, 2.49, MUnsignedShort, 0, 2},
      {MFloat, -2.5, MShort, 0, -2},
      {MFloat, -2.51, MShort, 0, -3},
      {MFloat, 40000, MShort, 0, 32767},
      {MFloat, -40000, MShort, 0, -32768},
      {MFloat, 1.0, MShort, 65538, 3},  // the offset taken as 16 bits: 2
      {MDouble, 3e9, MLong, 0, 2147483647},
      {MDouble, -3e9, MInteger, 0, -2147483648.0},
      {MDouble, -1.5, MInteger, 0, -1},
      {MDouble, 1.5, MLong, -10, -8},
      {MFloat, nan, MInteger, 0, 0},
      {MFloat, 0.5, MFloat, 2, 2.5},
      {MDouble, 0.1, MFloat, 0, static_cast<double>(0.1f)},
      {MFloat, 0.1f, MDouble, 1, static_cast<double>(0.1f) + 1},
      // integer sources: x + o, limited to unsigned short, kept in 16 or 32 bits otherwise
      {MUnsignedShort, 5, MUnsignedShort, -10, 0},
      {MLong, 70000, MUnsignedShort, 0, 65535},
      {MUnsignedShort, 5, MFloat, -10, -5},
      {MShort, 32767, MShort, 1, -32768},
      {MShort, 1, MShort, 65538, 3},
      {MUnsignedShort, 65535, MShort, 0, -1},
      {MLong, 2147483647, MLong, 1, -2147483648.0},
      {MUnsignedLong, 4294967295.0, MInteger, 0, -1},
      {MUnsignedLong, 4294967295.0, MDouble, 0, 4294967295.0},
      {MUnsignedChar, 200, MShort, 0, 200},
      {MChar, -3, MDouble, 0, -3},
      {MInteger, 16777217, MFloat, 0, 16777216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "src " << c.src << " x " << c.x << " dest " << c.dest
                                    << " offset " << c.offset);
    const std::string in = machine_bytes(c.src, c.x);
    // Eight bytes hold the widest result, a double.
    unsigned char out[8] = {};
    ASSERT_EQ(qmr_machine2machine(out, c.dest, in.data(), c.offset, c.src, 1), 0);
    EXPECT_EQ(machine_value(c.dest, out), c.expected);
  }
  // Destinations without a conversion, and unknown sources.
  const std::string one = machine_bytes(MFloat, 1);
  unsigned char out[8] = {};
  // The unary plus turns the named constants into int, so that they form one list with the plain
  // numbers 0 and 11.
  for (int dest : {+MUnsignedChar, +MChar, +MUnsignedInteger, +MUnsignedLong, 0, 11}) {
    EXPECT_EQ(qmr_machine2machine(out, dest, one.data(), 0, MFloat, 1), -1) << dest;
  }
  for (int src : {0, 11, -1}) {
    EXPECT_EQ(qmr_machine2machine(out, MFloat, one.data(), 0, src, 1), -1) << src;
  }
}

TEST(QmrioArrayTables, ConversionInPlaceGrowsAndShrinks) {
  // float -> double in the same buffer must go from the last item to the first.
  std::vector<unsigned char> buffer(8 * 4);
  const std::string floats = array_bytes<float>({1.5, -2, 3, 4.25}, false);
  std::memcpy(buffer.data(), floats.data(), floats.size());
  // The offset of 1 is added on the way, 1.5 becoming 2.5. Coming back to shorts the offset is 0
  // and the values are rounded, so 2.5 ends as 3.
  ASSERT_EQ(qmr_machine2machine(buffer.data(), MDouble, buffer.data(), 1, MFloat, 4), 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
            array_bytes<double>({2.5, -1, 4, 5.25}, false));
  // and back, from the first to the last.
  ASSERT_EQ(qmr_machine2machine(buffer.data(), MShort, buffer.data(), 0, MDouble, 4), 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8),
            array_bytes<std::int16_t>({3, -1, 4, 5}, false));
}

TEST(QmrioArrayTables, ByteSwapAndFatalNullPointers) {
  const std::string in = "\x01\x02\x03\x04\x05\x06";
  std::string out(6, '\0');
  // The arguments are the item size and then the number of items: 2 and 3 swap three pairs, 3 and
  // 2 turn round two groups of three.
  qmr_bswap(out.data(), in.data(), 2, 3);
  EXPECT_EQ(out, "\x02\x01\x04\x03\x06\x05");
  qmr_bswap(out.data(), in.data(), 3, 2);
  EXPECT_EQ(out, "\x03\x02\x01\x06\x05\x04");
  std::string same = in;
  qmr_bswap(same.data(), same.data(), 6, 1);
  EXPECT_EQ(same, "\x06\x05\x04\x03\x02\x01");
  // Long runs go through the vector paths; every item must come out reversed, also in the
  // tail after the last full vector, out of place and in place.
  for (std::size_t item : {2u, 4u, 8u}) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 33u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "item " << item << ", n " << n);
      std::string data(item * n, '\0');
      // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a swap across
      // the wrong distance cannot give the right result by chance.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
      std::string want = data;
      for (std::size_t k = 0; k < n; ++k)
        std::reverse(want.begin() + k * item, want.begin() + (k + 1) * item);
      std::string swapped(data.size(), '\0');
      qmr_bswap(swapped.data(), data.data(), item, n);
      EXPECT_EQ(swapped, want);
      // Source and destination are the same here, so each item has to be read whole before it is
      // written back.
      qmr_bswap(data.data(), data.data(), item, n);
      EXPECT_EQ(data, want);
    }
  }
  // The pattern is anchored at both ends: the message has to be the only output.
  EXPECT_EXIT(qmr_bswap(nullptr, in.data(), 2, 1), testing::ExitedWithCode(255),
              "^SEVERE: qmr_bswap: NULL pointer\n$");
  EXPECT_EXIT(qmr_machine2machine(out.data(), MFloat, nullptr, 0, MFloat, 1),
              testing::ExitedWithCode(255), "^SEVERE: qmr_machine2machine: NULL pointer\n$");
}

TEST(QmrioArrayTables, DimensionCopies) {
  // Element 0 is the number of dimensions and the extents follow, with a 0 at the end. The third
  // extent is 1, so the array can be given to a caller with two dimensions, and one with four gets
  // the missing extent as 1.
  const std::vector<QmrLong> three = {3, 4, 5, 1, 0};
  QmrLong two[3] = {2, 0, 0};
  ASSERT_TRUE(copydim(two, 2, three));
  EXPECT_EQ(std::vector<QmrLong>(two, two + 3), (std::vector<QmrLong>{2, 4, 5}));
  QmrLong four[5] = {};
  ASSERT_TRUE(copydim(four, 4, three));
  EXPECT_EQ(std::vector<QmrLong>(four, four + 5), (std::vector<QmrLong>{4, 4, 5, 1, 1}));
  QmrLong one[2] = {1, 7};
  // The second extent is 5 and would be lost in one dimension. The copy is refused before anything
  // is written, so the caller's array keeps its values.
  EXPECT_FALSE(copydim(one, 1, three));
  EXPECT_EQ(one[1], 7);  // untouched
  EXPECT_EQ(qmr_dim_product(three.data()), 20u);
  const QmrLong negative[] = {2, 3, -1, 0};
  // One negative extent makes the whole product 0, so it cannot turn into a huge unsigned size.
  EXPECT_EQ(qmr_dim_product(negative), 0u);
  EXPECT_EQ(qmr_dim_product(nullptr), 0u);
}

// Arrays laid out by the test, read as floats.
TEST_F(QmrioArray, StoredFormsReadAsFloat) {
  struct Case {
    const char* name;
    vorn_test::QmrSymbols symbols;
    // Bytes as they lie in the file. FF FE with the high byte first is -2 and 01 00 is 256.
    // DataValueOffset is added to what is stored, so 5 with -10 reads as -5 and 65535 as 65525.
    std::string binary;
    QmrLong ndim;  // 0: the library's dimension array
    int error;
    std::vector<float> values;
  } cases[] = {
      {"byte-swapped SignedShort",
       {{"Dim_1", "2"}, {"DataType", "SignedShort"}, {"ByteOrder", "HighByteFirst"}},
       std::string("\xFF\xFE\x01\x00", 4),
       0,
       RoutineSucceeded,
       {-2, 256}},
      {"UnsignedShort with an offset",
       {{"Dim_1", "2"},
        {"DataType", "UnsignedShort"},
        {"ByteOrder", "LowByteFirst"},
        {"DataValueOffset", "-10"}},
       array_bytes<std::uint16_t>({5, 65535}, false),
       0,
       RoutineSucceeded,
       {-5, 65525}},
      {"defaults: FloatValue, HighByteFirst",
       {{"Dim_1", "3"}},
       array_bytes<float>({1.25, -7, 1e30}, true),
       0,
       RoutineSucceeded,
       {1.25f, -7, 1e30f}},
      {"big-endian doubles with expressions as extents",
       {{"Dim_1", "2*1"}, {"Dim_2", "3-1"}, {"DataType", "DoubleValue"}},
       array_bytes<double>({0.5, 1, 2, 4}, true),
       0,
       RoutineSucceeded,
       {0.5, 1, 2, 4}},
      {"raster configuration 3: rows stored from the last",
       {{"Dim_1", "2"},
        {"Dim_2", "3"},
        {"ByteOrder", "LowByteFirst"},
        {"DataRasterConfiguration", "3"}},
       array_bytes<float>({5, 6, 3, 4, 1, 2}, false),
       0,
       RoutineSucceeded,
       {1, 2, 3, 4, 5, 6}},
      {"bad raster configuration falls back to 1 with a warning",
       {{"Dim_1", "2"}, {"ByteOrder", "LowByteFirst"}, {"DataRasterConfiguration", "x+"}},
       array_bytes<float>({1, 2}, false),
       0,
       RoutineSucceeded,
       {1, 2}},
      {"signed bytes",
       {{"Dim_1", "3"}, {"DataType", "Signed8"}},
       std::string("\x80\x7F\x00", 3),
       0,
       RoutineSucceeded,
       {-128, 127, 0}},
      {"Dim_3 = 1 read by a 2-dimensional caller",
       {{"Dim_1", "2"}, {"Dim_2", "1"}, {"Dim_3", "1"}, {"ByteOrder", "LowByteFirst"}},
       array_bytes<float>({3, 4}, false),
       2,
       RoutineSucceeded,
       {3, 4}},
      {"Dim_3 = 2 refused for a 2-dimensional caller",
       {{"Dim_1", "1"}, {"Dim_2", "1"}, {"Dim_3", "2"}, {"ByteOrder", "LowByteFirst"}},
       array_bytes<float>({3, 4}, false),
       2,
       NotNdData,
       {}},
      {"gzip section shorter than the array",
       {{"Dim_1", "1000"}, {"ByteOrder", "LowByteFirst"}, {"Compression", "GzipCompression"}},
       gzip_bytes(array_bytes<float>(std::vector<double>(1000, 2.0), false)),
       0,
       RoutineSucceeded,
       std::vector<float>(1000, 2.0f)},
      {"zlib stream",
       {{"Dim_1", "2"}, {"ByteOrder", "LowByteFirst"}, {"Compression", "Z"}},
       std::string(),
       0,
       RoutineSucceeded,
       {7, 8}},
      {"QuadrupleValue",
       {{"Dim_1", "2"}, {"DataType", "QuadrupleValue"}},
       std::string(32, 'q'),
       0,
       DataConversionFailed,
       {}},
      {"Signed64",
       {{"Dim_1", "2"}, {"DataType", "Signed64"}},
       std::string(16, 's'),
       0,
       DataConversionFailed,
       {}},
      {"unknown type name",
       {{"Dim_1", "2"}, {"DataType", "Banana"}},
       std::string(8, 'b'),
       0,
       DataConversionFailed,
       {}},
  };
  // The zlib stream of the "zlib stream" case.
  {
    const std::string raw = array_bytes<float>({7, 8}, false);
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &len,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
              Z_OK);
    z.resize(len);
    // The index is the place of the "zlib stream" entry in the table, counted from 0. A case added
    // in front of it moves that place, and this number has to move with it.
    cases[10].binary = z;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = hand_file(c.symbols, c.binary);
    // The caller's buffer and the library's take different ways through the reader, and both have
    // to give the same values and errors.
    for (bool own_buffer : {true, false}) {
      testing::internal::CaptureStderr();
      const Read r = read_floats(path, c.ndim, own_buffer);
      // The output is caught only to keep warnings, such as the one about the raster
      // configuration, out of the test log.
      testing::internal::GetCapturedStderr();
      // The result says that the block exists. It is 1 also when the array cannot be converted,
      // which error and status report.
      EXPECT_EQ(r.found, 1);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.status, c.error == RoutineSucceeded ? status_success : status_error);
      EXPECT_EQ(r.values, c.values);
    }
  }
}

TEST_F(QmrioArray, BlockRereadAfterConversion) {
  const std::string path = hand_file({{"Dim_1", "2"}, {"DataType", "SignedShort"}},
                                     array_bytes<std::int16_t>({-3, 9}, true));
  const int stream = open(path, "read");
  ASSERT_GE(stream, 0);
  // The same block is read as four types in turn. Each result has to come from the stored shorts;
  // -3 and 9 fit all four types, so no rounding hides a wrong start.
  for (int mtype : {MFloat, MShort, MDouble, MLong}) {
    SCOPED_TRACE(mtype);
    QmrLong* dim = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
    int err = 0;
    int status = 0;
    ASSERT_EQ(qmr_read_data(stream, 1, 1, &dim, &size, &data, mtype, &err, &status), 1);
    ASSERT_EQ(status, status_success);
    EXPECT_EQ(dim[0], 1);
    EXPECT_EQ(dim[1], 2);
    const auto* bytes = static_cast<const unsigned char*>(data);
    EXPECT_EQ(machine_value(mtype, bytes), -3);
    EXPECT_EQ(machine_value(mtype, bytes + qmr_machine_sizeof(mtype)), 9);
    EXPECT_GE(size, 2 * qmr_machine_sizeof(mtype));
  }
  // A caller's buffer too small for the converted array.
  float small[1];
  void* data = small;
  std::size_t size = sizeof small;
  QmrLong* dim = nullptr;
  int err = 0;
  int status = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qmr_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: renorm_data_array: allocated buffer < 8 | 8 bytes\n");
  EXPECT_EQ(err, DataConversionFailed);
  // A block that does not exist gives 0, unlike the failed conversion before it, which gave 1.
  EXPECT_EQ(qmr_read_data(stream, 2, 1, &dim, &size, &data, MFloat, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  EXPECT_EQ(status, status_error);
  close(stream);
}

// Reading a block again into the buffer that the last read filled: the caller's own buffer
// (the array is loaded straight into it again), and the block's buffer that a read without
// one handed out (it stays the block's).
TEST_F(QmrioArray, BlockRereadIntoTheBufferOfTheLastRead) {
  const std::string path = hand_file({{"Dim_1", "3"}, {"DataType", "SignedInteger"}},
                                     array_bytes<std::int32_t>({-3, 9, 70000}, true));
  const int stream = open(path, "read");
  ASSERT_GE(stream, 0);
  for (const bool own : {false, true}) {
    for (const int mtype : {MInteger, MFloat, MDouble}) {
      SCOPED_TRACE(std::to_string(own) + " " + std::to_string(mtype));
      std::vector<double> caller(3, 0.5);
      // `own` stands for the library's buffer: the first read is given a null pointer and the
      // later ones the pointer that the read before handed out.
      void* data = own ? nullptr : caller.data();
      std::size_t size = own ? 0 : caller.size() * sizeof(double);
      for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(read);
        // Remembered before the call, as the library may change `data`. On later reads without a
        // caller's buffer the block must hand out the same memory again.
        void* const given = data;
        QmrLong dim[2] = {1, 0};
        QmrLong* pdim = dim;
        int err = 0;
        int status = 0;
        ASSERT_EQ(qmr_read_data(stream, 1, 1, &pdim, &size, &data, mtype, &err, &status), 1);
        ASSERT_EQ(status, status_success);
        if (!own) {
          EXPECT_EQ(data, caller.data());
          // The size stays what the caller said it was, also when the array needs less of the 24
          // bytes.
          EXPECT_EQ(size, caller.size() * sizeof(double));
        } else if (given != nullptr) {
          EXPECT_EQ(data, given);
        }
        EXPECT_EQ(dim[1], 3);
        const auto* bytes = static_cast<const unsigned char*>(data);
        const std::size_t item = qmr_machine_sizeof(mtype);
        EXPECT_EQ(machine_value(mtype, bytes), -3);
        EXPECT_EQ(machine_value(mtype, bytes + item), 9);
        // 70000 does not fit into 16 bits, so it would show a detour through a short.
        EXPECT_EQ(machine_value(mtype, bytes + 2 * item), 70000);
      }
    }
  }
  close(stream);
}

// A "temp" file keeps its arrays in memory only: there is nothing to load again, so every
// read, also into a caller's buffer that is gone afterwards, must find the array.
TEST_F(QmrioArray, ArraysOfTemporaryFilesReadAgain) {
  const int stream = open("in-memory", "temp");
  ASSERT_GE(stream, 0);
  QmrLong dim[] = {2, 2, 1};
  const float values[] = {1.5F, -2.0F};
  int err = 0;
  int status = 0;
  qmr_write_data(stream, 1, 1, dim, values, MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  // A caller's buffer is filled and handed back, though the block keeps a copy of its own.
  const struct {
    int mtype;
    bool buffer;
  } reads[] = {{MFloat, false}, {MDouble, true}, {MFloat, true}, {MFloat, false}, {MShort, false}};
  for (const auto& r : reads) {
    const int mtype = r.mtype;
    SCOPED_TRACE(mtype);
    // The buffer is freed at the end of each turn. If the block kept using it as its own store,
    // the next read would find memory that is gone.
    auto caller = std::make_unique<double[]>(4);
    void* data = r.buffer ? caller.get() : nullptr;
    std::size_t size = r.buffer ? 4 * sizeof(double) : 0;
    QmrLong* d = nullptr;
    ASSERT_EQ(qmr_read_data(stream, 1, 1, &d, &size, &data, mtype, &err, &status), 1);
    ASSERT_EQ(status, status_success) << err;
    if (r.buffer) {
      EXPECT_EQ(data, caller.get());
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // 1.5 as a short is floor(1.5 + 0.5) = 2, while -2 is the same in all types.
    EXPECT_EQ(machine_value(mtype, bytes), mtype == MShort ? 2 : 1.5);
    EXPECT_EQ(machine_value(mtype, bytes + qmr_machine_sizeof(mtype)), -2);
  }
  close(stream);
}

TEST_F(QmrioArray, DimensionsOnly) {
  const std::string path =
      hand_file({{"Dim_1", "3"}, {"Dim_2", "4"}, {"DataType", "UnsignedShort"}}, "");
  const int stream = open(path, "read");
  ASSERT_GE(stream, 0);
  QmrLong* dim = nullptr;
  std::size_t size = 0;
  int err = 0;
  int status = 0;
  EXPECT_EQ(qmr_read_data_dimension(stream, 1, 1, &dim, &size, &err, &status), 1);
  EXPECT_EQ(status, status_success);
  // The count 2, the extents 3 and 4, and a closing 0. The size is that of the stored type, 3 x 4
  // x 2 = 24 bytes, and it is known although the section is empty.
  EXPECT_EQ(std::vector<QmrLong>(dim, dim + 4), (std::vector<QmrLong>{2, 3, 4, 0}));
  EXPECT_EQ(size, 24u);
  // An array with room for one dimension cannot take two. The block was found, so the result is
  // still 1 and the error tells the reason.
  QmrLong one[2] = {1, 0};
  dim = one;
  EXPECT_EQ(qmr_read_data_dimension(stream, 1, 1, &dim, &size, &err, &status), 1);
  EXPECT_EQ(err, NotNdData);
  EXPECT_EQ(qmr_read_data_dimension(stream, 5, 1, &dim, &size, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  EXPECT_EQ(status, status_error);
  close(stream);
}

// Headers and sections that do not describe a readable array: an error value, no crash, no
// huge allocation, no change to the file.
TEST_F(QmrioArray, BadArraysEndInErrorValues) {
  // Four floats, 16 bytes, in a section of 512. The dimensions in the cases claim more than that:
  // 65536 x 65536 x 4 is 17179869184 bytes, and three extents of 2147483647 pass 64 bits. Such
  // claims have to be checked against the section before memory is asked for.
  const std::string four = array_bytes<float>({1, 2, 3, 4}, false);
  struct Case {
    const char* name;
    vorn_test::QmrSymbols symbols;
    std::string binary;
    int error;
    const char* message;  // a line of the error output, or null
  } cases[] = {
      {"no Dim_1", {{"Dim_2", "4"}}, four, CouldNotGetBinaryArray, nullptr},
      {"extent that does not evaluate",
       {{"Dim_1", "4+"}},
       four,
       CouldNotGetBinaryArray,
       "ERROR: Failed to read header value Dim_1\n"},
      {"negative extent",
       {{"Dim_1", "-4"}},
       four,
       CouldNotGetBinaryArray,
       "ERROR: Failed to read header value Dim_1\n"},
      {"16 GiB claimed by a 512-byte section",
       {{"Dim_1", "65536"}, {"Dim_2", "65536"}},
       four,
       CouldNotGetBinaryArray,
       "ERROR: get_binary_array: read bytes 512 | 512 less than array size 17179869184 | "
       "17179869184\n"},
      {"product beyond 64 bits",
       {{"Dim_1", "2147483647"}, {"Dim_2", "2147483647"}, {"Dim_3", "2147483647"}},
       four,
       CouldNotGetBinaryArray,
       nullptr},
      {"data shorter than the dimensions",
       {{"Dim_1", "200"}},
       four,
       CouldNotGetBinaryArray,
       "ERROR: get_binary_array: read bytes 512 | 512 less than array size 800 | 800\n"},
      {"compressed section far too small",
       {{"Dim_1", "1000000000"}, {"Compression", "Gzip"}},
       gzip_bytes(four),
       CouldNotGetBinaryArray,
       "ERROR: get_binary_array: compressed section of 512 bytes cannot hold 4000000000 bytes\n"},
      {"corrupt compressed section",
       {{"Dim_1", "4"}, {"Compression", "GzipCompression"}},
       std::string(40, 'x'),
       CouldNotGetBinaryArray,
       "ERROR: get_binary_array: cmpr_frinflate errval=-3\n"},
      {"compressed stream shorter than the dimensions",
       {{"Dim_1", "6"}, {"Compression", "GzipCompression"}},
       gzip_bytes(four),
       CouldNotGetBinaryArray,
       "ERROR: get_binary_array: read bytes 16 | 16 less than array size 24 | 24\n"},
      {"unknown compression",
       {{"Dim_1", "4"}, {"Compression", "Banana"}},
       four,
       CouldNotGetBinaryArray,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = hand_file(c.symbols, c.binary);
    const std::string before = read_file(path);
    for (bool own_buffer : {true, false}) {
      testing::internal::CaptureStderr();
      const Read r = read_floats(path, 0, own_buffer);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.found, 1);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.status, status_error);
      if (c.message != nullptr) {
        // The message is looked for inside the output, since other lines may stand around it.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
      }
    }
    EXPECT_EQ(read_file(path), before);
  }
}

TEST_F(QmrioArray, ExternalBinaryFilesStayInTheirDirectory) {
  std::filesystem::create_directories(dir.path() / "sub" / "deeper");
  // The value 666 lies outside "sub", the directory of the data file. It appears in no
  // expectation, so reading it by any of the names would fail the comparison.
  write_file(dir.file("secret.bin"), array_bytes<float>({666}, false));
  // Four bytes come before the floats, so the values are right only if the position of 4 is
  // honoured.
  write_file(dir.file("sub/frames.bin"), "skip" + array_bytes<float>({1.5, 2.5}, false));
  write_file(dir.file("sub/deeper/raw."), array_bytes<float>({9}, false));
  struct Case {
    std::string name;
    const char* position;
    int error;
    std::vector<float> values;
  } cases[] = {
      {"frames.bin", "4", RoutineSucceeded, {1.5, 2.5}},
      {"deeper/raw", "0", RoutineSucceeded, {9}},  // "raw" has no '.': "raw." is tried
      {"../secret.bin", "0", CouldNotGetBinaryArray, {}},
      {"deeper/../../secret.bin", "0", CouldNotGetBinaryArray, {}},
      {dir.file("secret.bin"), "0", CouldNotGetBinaryArray, {}},
      {"missing.bin", "0", CouldNotGetBinaryArray, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that must fail still declare one item, so that the refusal comes from the name and not
    // from missing dimensions.
    const std::size_t n = c.values.empty() ? 1 : c.values.size();
    QmrBlockDesc block;
    block.symbols = {{"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "0"},
                     {"QMR_BinaryFileName", c.name},     {"QMR_BinaryFilePosition", c.position},
                     {"Dim_1", std::to_string(n)},       {"ByteOrder", "LowByteFirst"}};
    block.header_size = 512;
    const std::string path = dir.file("sub/ext.qmr");
    write_file(path, qmr_file_bytes({block}));
    testing::internal::CaptureStderr();
    const Read r = read_floats(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.values, c.values);
    // Names that are absolute or contain ".." are turned down by their text. "missing.bin" fails
    // too, but for another reason, and its message is not compared here.
    if (c.name.find("..") != std::string::npos || c.name.front() == '/') {
      EXPECT_EQ(err, "ERROR: get_binary_array: binary file name " + c.name +
                         " is absolute or leaves the directory\n");
    }
  }
}

// A position or size of an external binary file that is no 32-bit byte count is an error
// that names the key and the value, never position 0 (which would read other data).
TEST_F(QmrioArray, InvalidExternalPositionsAreErrors) {
  // Position 8 is the third float, 33. A bad position taken as 0 would read 11 instead, so the
  // value tells the two apart.
  write_file(dir.file("frames.bin"), array_bytes<float>({11, 22, 33}, false));
  struct Case {
    const char* key;
    const char* value;
    int error;
  } cases[] = {
      {"QMR_BinaryFilePosition", "-48", CouldNotGetBinaryArray},
      {"QMR_BinaryFilePosition", "99999999999", CouldNotGetBinaryArray},
      {"QMR_BinaryFilePosition", "abc", CouldNotGetBinaryArray},
      {"QMR_BinaryFilePosition", "", CouldNotGetBinaryArray},
      {"QMR_BinaryFileSize", "-4", CouldNotGetBinaryArray},
      {"QMR_BinaryFilePosition", " 8 ", RoutineSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    QmrBlockDesc block;
    block.symbols = {{"QMR_DataBlockID", "1.Image.Psd"},
                     {"QMR_BinarySize", "0"},
                     {"QMR_BinaryFileName", "frames.bin"},
                     {"QMR_BinaryFilePosition", "8"},
                     {"Dim_1", "1"},
                     {"ByteOrder", "LowByteFirst"}};
    // The block starts with the valid position "8", and the case puts its own value in place of
    // it. The size key is not in the list yet and is inserted in front of the position.
    for (auto& [key, value] : block.symbols) {
      if (key == c.key) value = c.value;
    }
    if (std::string(c.key) == "QMR_BinaryFileSize")
      block.symbols.insert(block.symbols.begin() + 3, {c.key, c.value});
    block.header_size = 512;
    const std::string path = dir.file("ext.qmr");
    write_file(path, qmr_file_bytes({block}));
    const std::string before = read_file(path);
    testing::internal::CaptureStderr();
    const Read r = read_floats(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error, c.error);
    if (c.error == RoutineSucceeded) {
      EXPECT_EQ(r.values, std::vector<float>{33});
    } else {
      EXPECT_EQ(r.status, status_error);
      EXPECT_TRUE(r.values.empty());
      // Key and value appear in the message exactly as they stand in the header, also when the
      // value is empty.
      EXPECT_EQ(err, std::string("ERROR: get_binary_array: ") + c.key + " = " + c.value +
                         " is not a byte count in the binary file\n");
    }
    EXPECT_EQ(read_file(path), before);
  }
}

// A file cut inside the data of its last image: the block is located, the images before it
// read, and its array fails with a line that names the file and the block.
TEST_F(QmrioArray, ArraysOfACutFileFailNamingTheBlock) {
  const std::string path = dir.file("cut.qmr");
  for (QmrLong compression : {UnCompressed, GzipCompression}) {
    SCOPED_TRACE(compression);
    // The second turn starts from a fresh state and writes the same file again, this time
    // compressed.
    qmrio_reset_state();
    int err = 0;
    int status = 0;
    int stream = open(path, "new");
    const QmrLong dim[3] = {2, 30, 20};
    // 30 x 20 floats are 2400 bytes, which take a section of 5 x 512 = 2560 when not compressed.
    std::vector<float> values(600);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7);
    for (QmrLong n = 1; n <= 2; ++n) {
      qmr_set_datacompression(static_cast<int>(compression));
      qmr_write_data(stream, n, 1, dim, values.data(), MFloat, &err, &status);
      ASSERT_EQ(status, status_success);
    }
    close(stream);
    const std::string whole = read_file(path);
    // The search starts at 1 to pass the first header's own brace. The cut is then put behind the
    // 8192 bytes of the second header, so that header is whole and only its data is short.
    const std::size_t second = whole.find("{\r\n", 1);
    const std::size_t cut = second + 8192 + (compression == UnCompressed ? 1000 : 40);
    write_file(path, whole.substr(0, cut));
    const std::string before = read_file(path);

    stream = open(path, "read");
    ASSERT_GE(stream, 0);
    QmrLong* got_dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    // Image 1 lies before the cut and reads as usual, so the damage is confined to the block it is
    // in.
    EXPECT_EQ(qmr_read_data(stream, 1, 1, &got_dim, &size, &data, MFloat, &err, &status), 1);
    EXPECT_EQ(status, status_success);
    got_dim = nullptr;
    data = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qmr_read_data(stream, 2, 1, &got_dim, &size, &data, MFloat, &err, &status), 1);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, status_error);
    EXPECT_EQ(err, CouldNotGetBinaryArray);
    // The bytes that are left of the section: 1000 or 40. The message compares them with the full
    // length, which for the compressed form is taken from the whole file.
    const std::size_t section = cut - second - 8192;
    const std::size_t full = compression == UnCompressed ? 2560 : whole.size() - second - 8192;
    EXPECT_NE(text.find("ERROR: get_binary_array: " + path +
                        " is truncated: the binary section of block 2.Image.Psd holds " +
                        std::to_string(section) + " of its " + std::to_string(full) + " bytes\n"),
              std::string::npos)
        << text;
    // The listing agrees with the failed read: both blocks are there and the second is marked as
    // truncated.
    std::vector<QmrBlockInfo> blocks;
    qmr_list_blocks(stream, &blocks, &err, &status);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_FALSE(blocks[0].Truncated);
    EXPECT_TRUE(blocks[1].Truncated);
    EXPECT_EQ(err, ErrorLocatingBlocks);
    close(stream);
    EXPECT_EQ(read_file(path), before);
  }
}

// A version-2 block made by hand without "QMR_BinarySize": location reads on for "Size" or for
// the dimensions and the data type, so that the block and the one after it are found.
TEST_F(QmrioArray, HandMadeBlocksWithoutSizeKeysGetTheirLengthFromTheDimensions) {
  // Six shorts are 12 bytes and are followed at once by the next block, so the reader must work
  // out 3 x 2 x 2 = 12 to find it. The last case has "Size = 16" with four blanks behind the data,
  // where the dimensions alone would give a wrong end.
  const std::string shorts = array_bytes<std::int16_t>({1, -2, 3, -4, 5, -6}, false);
  struct Case {
    const char* what;
    vorn_test::QmrSymbols symbols;
    std::string binary;
  } cases[] = {
      {"dimensions and type",
       {{"Dim_1", "3"}, {"Dim_2", "2"}, {"DataType", "SignedShort"}, {"ByteOrder", "LowByteFirst"}},
       shorts},
      {"dimensions, default type",
       {{"Dim_1", "2"}, {"Dim_2", "3"}, {"ByteOrder", "LowByteFirst"}},
       array_bytes<float>({1, -2, 3, -4, 5, -6}, false)},
      {"Size among the other keys",
       {{"Size", "16"},
        {"Dim_1", "3"},
        {"Dim_2", "2"},
        {"DataType", "SignedShort"},
        {"ByteOrder", "LowByteFirst"}},
       shorts + std::string(4, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QmrBlockDesc first;
    first.symbols = {{"QMR_DataBlockID", "1.Image.Psd"}};
    first.symbols.insert(first.symbols.end(), c.symbols.begin(), c.symbols.end());
    first.header_size = 512;
    first.binary = c.binary;
    QmrBlockDesc second = first;
    second.symbols[0].second = "2.Image.Psd";
    const std::string path = dir.file("nosize.qmr");
    write_file(path, qmr_file_bytes({first, second}));
    for (QmrLong n = 1; n <= 2; ++n) {
      // The file is opened anew for each image, so image 2 is found from the header of image 1
      // alone and not because image 1 was read before.
      const int stream = open(path, "read");
      ASSERT_GE(stream, 0);
      QmrLong* dim = nullptr;
      std::size_t size = 0;
      void* data = nullptr;
      int err = 0;
      int status = 0;
      EXPECT_EQ(qmr_read_data(stream, n, 1, &dim, &size, &data, MFloat, &err, &status), 1) << n;
      ASSERT_EQ(status, status_success) << n;
      const auto* values = static_cast<const float*>(data);
      EXPECT_EQ(std::vector<float>(values, values + 6), (std::vector<float>{1, -2, 3, -4, 5, -6}));
      close(stream);
    }
  }
}

// Symbolic links are followed only as far as they stay beneath the directory of the data file,
// whether the kernel resolves the name (openat2) or the resolved path is checked.
TEST_F(QmrioArray, SymbolicLinksMustStayBeneathTheDirectory) {
  std::filesystem::create_directories(dir.path() / "sub" / "deeper");
  write_file(dir.file("secret.bin"), array_bytes<float>({666}, false));
  write_file(dir.file("sub/deeper/inside.bin"), array_bytes<float>({7}, false));
  // The first three links lead out of "sub" in different ways: by a relative target, by an
  // absolute one and through a link to the parent directory. "near" points further down and must
  // go on working.
  std::filesystem::create_symlink("../secret.bin", dir.path() / "sub" / "up");
  std::filesystem::create_symlink(dir.file("secret.bin"), dir.path() / "sub" / "absolute");
  std::filesystem::create_symlink("deeper/inside.bin", dir.path() / "sub" / "near");
  std::filesystem::create_symlink("..", dir.path() / "sub" / "parent");
  struct Case {
    const char* name;
    int error;
    std::vector<float> values;
  } cases[] = {
      {"up", CouldNotGetBinaryArray, {}},
      {"absolute", CouldNotGetBinaryArray, {}},
      {"parent/secret.bin", CouldNotGetBinaryArray, {}},
      {"near", RoutineSucceeded, {7}},
  };
  for (bool fallback : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? " (resolved path checked)" : ""));
      qmrio_reset_state();
      // With `true` the kernel's own check is switched off and the path is resolved and compared
      // instead. Both ways must refuse the same names with the same message.
      disable_openat2_for_tests(fallback);
      QmrBlockDesc block;
      block.symbols = {{"QMR_DataBlockID", "1.Image.Psd"},
                       {"QMR_BinarySize", "0"},
                       {"QMR_BinaryFileName", c.name},
                       {"QMR_BinaryFilePosition", "0"},
                       {"Dim_1", "1"},
                       {"ByteOrder", "LowByteFirst"}};
      block.header_size = 512;
      const std::string path = dir.file("sub/ext.qmr");
      write_file(path, qmr_file_bytes({block}));
      testing::internal::CaptureStderr();
      const Read r = read_floats(path);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.values, c.values);
      if (c.error != RoutineSucceeded) {
        EXPECT_EQ(err, "ERROR: get_binary_array: binary file " + dir.file("sub/") + c.name +
                           ": leads outside the directory of the data file\n");
      }
    }
  }
  // The file outside the directory has neither been read nor changed.
  EXPECT_EQ(read_file(dir.file("secret.bin")), array_bytes<float>({666}, false));
}

// A FIFO, a directory or a device named where a file is expected is refused at once with a
// line, wherever the name comes from: an external binary file, a BSL frame file, a BSL header
// or a qmr file in any mode. The checks run in a child that a timer ends should an open block.
TEST_F(QmrioArray, FifosAndDevicesAreRefusedWithoutBlocking) {
  // Opening a FIFO without a partner normally waits until one comes. No one ever opens the other
  // end here, so an open that does not look at the kind of file first would hang.
  ASSERT_EQ(mkfifo(dir.file("ff").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "dir.qmr");
  QmrBlockDesc block;
  block.symbols = {
      {"QMR_DataBlockID", "1.Image.Psd"}, {"QMR_BinarySize", "0"}, {"QMR_BinaryFileName", "ff"},
      {"QMR_BinaryFilePosition", "0"},    {"Dim_1", "4"},          {"Dim_2", "3"}};
  block.header_size = 512;
  const std::string external = dir.file("x.qmr");
  write_file(external, qmr_file_bytes({block}));
  const std::string bsl = dir.file("h.bsl");
  write_file(bsl, "first\nsecond\n2 2 1 0 0 0 0 0 0 0\nff\n");
  const std::string external_before = read_file(external);

  auto checks = [&] {
    alarm(20);  // SIGALRM ends the child should an open block
    // Expectations that fail in a child process do not reach the parent. The child therefore
    // collects its findings as text and leaves them in a file, which the parent expects to be
    // empty.
    std::string failures;
    // Arrays whose binary file is the FIFO.
    for (const std::string& path : {external, bsl}) {
      int err = 0;
      int status = 0;
      const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
      testing::internal::CaptureStderr();
      QmrLong* dim = nullptr;
      std::size_t size = 0;
      void* data = nullptr;
      qmr_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status);
      const std::string text = testing::internal::GetCapturedStderr();
      if (stream < 0 || status != status_error || err != CouldNotGetBinaryArray ||
          text !=
              "ERROR: get_binary_array: binary file " + dir.file("ff") + ": not a regular file\n") {
        failures += path + ": " + text;
      }
      qmr_close_data_file(stream, &err, &status);
    }
    // The FIFO and a directory as qmr files (and as a BSL header in the modes that read).
    for (const std::string& name : {dir.file("ff"), dir.file("dir.qmr")}) {
      for (const char* mode : {"read", "old", "new", "any"}) {
        int err = 0;
        int status = 0;
        testing::internal::CaptureStderr();
        const int stream = qmr_open_data_file(name.c_str(), mode, &err, &status);
        const std::string text = testing::internal::GetCapturedStderr();
        const bool fifo = name == dir.file("ff");
        const std::string reason = fifo ? "not a regular file" : std::strerror(EISDIR);
        // The counted line end makes sure that the refusal is said once, also in the modes that
        // try several file formats.
        if (stream != -1 || status != status_error || err != CouldNotOpenFile ||
            text.find(name + ": " + reason + "\n") == std::string::npos ||
            std::count(text.begin(), text.end(), '\n') != 1) {
          failures += name + " " + mode + ": " + text;
        }
      }
    }
    if (open_bsl_file(dir.file("ff").c_str(), "read") != -1) failures += "open_bsl_file\n";
    // The null device reads as an empty file and takes any number of writers.
    int err = 0;
    int status = 0;
    const int null_read = qmr_open_data_file("/dev/null", "read", &err, &status);
    const int null_write = qmr_open_data_file("/dev/null", "new", &err, &status);
    const int null_write2 = qmr_open_data_file("/dev/null", "any", &err, &status);
    if (null_read < 0 || null_write < 0 || null_write2 < 0) failures += "/dev/null\n";
    write_file(dir.file("failures.txt"), failures);
  };
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    checks();
    // Leaves without the inherited destructors, which would remove the directory with failures.txt
    // before the parent has read it.
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  // A child ended by the timer did not exit by itself, so WIFEXITED is false and the hang is told
  // apart from a failed check.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the child hung or crashed";
  EXPECT_EQ(read_file(dir.file("failures.txt")), "");
  EXPECT_EQ(read_file(external), external_before);
  // Opening with "new" must not have replaced the FIFO by a regular file.
  EXPECT_EQ(std::filesystem::status(dir.path() / "ff").type(), std::filesystem::file_type::fifo);
}

TEST_F(QmrioArray, WrittenArraysReadBackAndCarryTheirDescription) {
  const std::string path = dir.file("out.qmr");
  const int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  const QmrLong dim[] = {2, 3, 2, 0};
  const std::vector<float> values = {1, -2.5, 3e5f, 0.125, -0.0f, 7};
  int err = 0;
  int status = 0;
  qmr_write_data(stream, 1, 1, dim, values.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  // stored as short with an offset: value - 10, limited
  qmr_set_datatype(SignedShort);
  // Type and offset hold for the writes that follow until they are set back to 0. What is stored
  // is the value less 10: 40000 gives 39990, limited to 32767, which reads back as 32777; -2.5
  // gives -12.5, rounded to -12, and reads back as -2.
  qmr_set_datavalueoffset(10);
  const std::vector<float> shorts = {15, 20, -2.5, 40000, 10, 11};
  qmr_write_data(stream, 2, 1, dim, shorts.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  qmr_set_datatype(0);
  qmr_set_datavalueoffset(0);
  // raw with raster configuration 3
  const std::vector<float> flipped = {5, 6, 3, 4, 1, 2};
  const QmrLong dim23[] = {2, 2, 3, 0};
  // The raw form stores the bytes as given and only records how they lie. The rows were passed
  // from the last to the first, and the reader turns them round by the configuration 3 in the
  // header.
  qmr_write_data_raw(stream, 3, 1, dim23, flipped.data(), FloatValue, 0, qmr_byteorder(), 3, &err,
                     &status);
  ASSERT_EQ(status, status_success);
  close(stream);

  const int in = open(path, "read");
  ASSERT_GE(in, 0);
  EXPECT_EQ(read_value(in, 1, "DataType"), "FloatValue");
  EXPECT_EQ(read_value(in, 1, "ByteOrder"), "LowByteFirst");
  EXPECT_EQ(read_value(in, 1, "Compression"), "None");
  // An offset of 0 and the normal raster configuration are what a reader assumes anyway, so no
  // keys are written for them.
  EXPECT_EQ(read_value(in, 1, "DataValueOffset"), "<missing>");
  EXPECT_EQ(read_value(in, 1, "DataRasterConfiguration"), "<missing>");
  EXPECT_EQ(read_value(in, 2, "DataType"), "SignedShort");
  EXPECT_EQ(read_value(in, 2, "DataValueOffset"), "10");
  EXPECT_EQ(read_value(in, 3, "DataRasterConfiguration"), "3");
  struct Expect {
    QmrLong number;
    std::vector<float> values;
  } expects[] = {{1, values}, {2, {15, 20, -2, 32777, 10, 11}}, {3, {1, 2, 3, 4, 5, 6}}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.number);
    QmrLong* d = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(qmr_read_data(in, e.number, 1, &d, &size, &data, MFloat, &err, &status), 1);
    ASSERT_EQ(status, status_success);
    const auto* f = static_cast<const float*>(data);
    EXPECT_EQ(std::vector<float>(f, f + 6), e.values);
  }
  close(in);
}

// Arrays of several MiB are read in pieces on the worker threads: every thread count gives
// the same array, in both byte orders.
TEST_F(QmrioArray, LargeArraysReadInPiecesOnEveryThreadCount) {
  constexpr int kSide = 1100;  // 4.6 MiB of floats: more than one piece per thread
  std::vector<double> values(static_cast<std::size_t>(kSide) * kSide);
  // The pattern repeats after 9973 items, a prime, so a piece put at the wrong place does not
  // happen to hold the same values. All of them are exact as floats.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 9973) - 7.5;
  const vorn_test::QmrSymbols keys = {{"Dim_1", std::to_string(kSide)},
                                      {"Dim_2", std::to_string(kSide)},
                                      {"DataType", "FloatValue"}};
  for (const bool big : {false, true}) {
    vorn_test::QmrSymbols symbols = keys;
    symbols.push_back({"ByteOrder", big ? "HighByteFirst" : "LowByteFirst"});
    const std::string path = hand_file(symbols, array_bytes<float>(values, big));
    for (const int threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(testing::Message() << "big endian " << big << ", threads " << threads);
      workers_set_count(threads);
      const int stream = open(path, "read");
      ASSERT_GE(stream, 0);
      std::vector<float> out(values.size(), -1.0F);
      void* data = out.data();
      std::size_t size = out.size() * sizeof(float);
      QmrLong* dim = nullptr;
      int err = 0;
      int status = 0;
      ASSERT_EQ(qmr_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status), 1);
      ASSERT_EQ(status, status_success);
      ASSERT_EQ(data, out.data());
      // Mismatches are counted, because printing two arrays of more than a million floats would
      // bury the message.
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (out[i] != static_cast<float>(values[i])) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
      close(stream);
    }
  }
  // Gives up the count chosen here, so that later tests do not run with seven threads.
  workers_set_count(0);
}

// An array offered for a background write is stored while the caller goes on: the file is
// byte for byte the one written without the offer, a read of the array waits for it, and the
// offer holds only for the array offered (a converted or small array is written at once).
// The background writer stores large arrays in pieces whose pages it drops behind it: an array
// within one piece, and one of several pieces beyond the window of cached pieces with a short
// last piece.
class QmrioDeferred : public QmrioArray, public testing::WithParamInterface<QmrLong> {};

TEST_P(QmrioDeferred, DeferredArrayWritesGiveTheSameFile) {
  const QmrLong kSide = GetParam();
  const QmrLong dim[] = {2, kSide, kSide, 0};
  std::vector<std::vector<float>> images(3, std::vector<float>(kSide * kSide));
  for (std::size_t k = 0; k < images.size(); ++k) {
    for (std::size_t i = 0; i < images[k].size(); ++i) {
      // The factor k + 3 differs from image to image, so an array stored under another image's
      // number would show.
      images[k][i] = static_cast<float>((i * (k + 3)) % 1013) * 0.25F;
    }
  }
  const std::vector<float> small = {1, 2, 3, 4};
  const QmrLong small_dim[] = {2, 2, 2, 0};
  // The two files go through the same calls in the same order and differ only in the offer, so any
  // difference in the bytes comes from the background write.
  auto write = [&](const std::string& path, bool offer) {
    const int stream = open(path, "new");
    EXPECT_GE(stream, 0);
    int err = 0;
    int status = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
      const auto number = static_cast<QmrLong>(k + 1);
      // The offer is made by address, right before the write it belongs to. The caller must then
      // leave the array unchanged until the library no longer uses it.
      if (offer) qmr_defer_array_write(images[k].data());
      qmr_write_data(stream, number, 1, dim, images[k].data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success);
      if (offer) qmr_defer_array_write(small.data());
      qmr_write_data(stream, number, -1, small_dim, small.data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success);
      // The small array was offered as well but is stored before the call returns, so nothing
      // refers to it any more.
      EXPECT_EQ(qmr_deferred_write_uses(small.data()), 0);
      if (offer && k == 0) {
        // Read back through a second stream while the last array may still be in flight.
        const int reader = open(path, "read");
        EXPECT_GE(reader, 0);
        std::vector<float> back(images[k].size());
        void* data = back.data();
        std::size_t size = back.size() * sizeof(float);
        QmrLong* got_dim = nullptr;
        EXPECT_EQ(qmr_read_data(reader, 1, 1, &got_dim, &size, &data, MFloat, &err, &status), 1);
        EXPECT_EQ(back, images[k]);
        close(reader);
      }
    }
    // Withdraws the offer before the close. After the close no write may still be using the last
    // image, which the next line checks.
    qmr_defer_array_write(nullptr);
    close(stream);
    EXPECT_EQ(qmr_deferred_write_uses(images.back().data()), 0);
  };
  const std::string plain = dir.file("plain.qmr");
  const std::string deferred = dir.file("deferred.qmr");
  write(plain, false);
  write(deferred, true);
  const std::string a = read_file(plain);
  const std::string b = read_file(deferred);
  EXPECT_EQ(a.size(), b.size());
  // Compared as a bool so that a difference does not print the files.
  EXPECT_TRUE(a == b);
}

// The last pieces of an array stay in the page cache until the next array is stored, which
// may go to another file: a series of files, each closed (and the last one removed and made
// anew) before the next is written, holds every array as it was offered.
TEST_P(QmrioDeferred, ASeriesOfFilesHoldsEveryArray) {
  const QmrLong kSide = GetParam();
  const QmrLong dim[] = {2, kSide, kSide, 0};
  std::vector<float> image(static_cast<std::size_t>(kSide * kSide));
  const auto fill = [&](int k) {
    for (std::size_t i = 0; i < image.size(); ++i) {
      image[i] = static_cast<float>((i * static_cast<std::size_t>(k + 5)) % 2027) * 0.5F;
    }
  };
  // The number is taken modulo 3, so the fourth file has the name of the first one, which has been
  // removed just before.
  const auto name = [&](int k) { return dir.file("series_" + std::to_string(k % 3) + ".qmr"); };
  int err = 0;
  int status = 0;
  for (int k = 0; k < 4; ++k) {
    if (k == 3) std::filesystem::remove(name(k));
    const int stream = open(name(k), "new");
    ASSERT_GE(stream, 0);
    // The one buffer is filled again for each file. That is allowed because the close of the file
    // before has waited for its array, as the use count of 0 shows.
    fill(k);
    qmr_defer_array_write(image.data());
    qmr_write_data(stream, 1, 1, dim, image.data(), MFloat, &err, &status);
    EXPECT_EQ(status, status_success);
    close(stream);
    EXPECT_EQ(qmr_deferred_write_uses(image.data()), 0);
  }
  // Starts at 1 since file 0 was replaced by file 3. Filling the buffer with the same k gives the
  // expected values again.
  for (int k = 1; k < 4; ++k) {
    SCOPED_TRACE(k);
    fill(k);
    const int reader = open(name(k), "read");
    ASSERT_GE(reader, 0);
    std::vector<float> back(image.size());
    void* data = back.data();
    std::size_t size = back.size() * sizeof(float);
    QmrLong* got_dim = nullptr;
    EXPECT_EQ(qmr_read_data(reader, 1, 1, &got_dim, &size, &data, MFloat, &err, &status), 1);
    EXPECT_TRUE(back == image);
    close(reader);
  }
}

// 1.9 MiB of floats; 41.5 MiB, six pieces of 8 MiB with the last one short.
INSTANTIATE_TEST_SUITE_P(Sizes, QmrioDeferred, testing::Values(QmrLong{700}, QmrLong{3300}));

// Large conversions run on the worker threads, also in place into a wider type: every thread
// count gives the bytes of one thread, into another buffer and in place.
TEST(QmrioArrayTables, LargeConversionsOnEveryThreadCount) {
  // 262144 + 4099 items divide evenly by none of the thread counts 2, 3 and 7, so the last share
  // is always of another length than the rest.
  constexpr std::size_t kCount = (std::size_t{1} << 18) + 4099;
  const int types[] = {MUnsignedChar, MShort, MUnsignedShort, MLong, MFloat, MDouble};
  const int dests[] = {MFloat, MDouble, MShort, MLong};
  std::vector<unsigned char> source(kCount * 8);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // The mask keeps each byte at 63 or less. Read as float or double, the exponent can then never
    // be all ones, so there is no NaN or infinity, and integers stay far enough from their limits
    // for the offset of 3.
    source[i] = static_cast<unsigned char>((i * 131 + i / 7) & 0x3f);
  }
  for (const int from : types) {
    for (const int to : dests) {
      SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
      const std::size_t in = qmr_machine_sizeof(from);
      const std::size_t out = qmr_machine_sizeof(to);
      const std::size_t room = kCount * std::max(in, out);
      // One thread gives the reference that the other counts are compared with.
      workers_set_count(1);
      std::vector<unsigned char> expected(room, 0);
      ASSERT_EQ(qmr_machine2machine(expected.data(), to, source.data(), 3, from, kCount), 0);
      for (const int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        workers_set_count(threads);
        std::vector<unsigned char> other(room, 0);
        ASSERT_EQ(qmr_machine2machine(other.data(), to, source.data(), 3, from, kCount), 0);
        EXPECT_TRUE(std::memcmp(other.data(), expected.data(), kCount * out) == 0);
        // Holds the source bytes with room for the wider of the two types. Widening in place with
        // several threads is the hard case, as one share's output lies over another share's input.
        std::vector<unsigned char> place(source.begin(), source.begin() + room);
        ASSERT_EQ(qmr_machine2machine(place.data(), to, place.data(), 3, from, kCount), 0);
        // Only the converted items are compared; behind them the in-place buffer still has source
        // bytes where the reference has zeros.
        EXPECT_TRUE(std::memcmp(place.data(), expected.data(), kCount * out) == 0);
      }
    }
  }
  workers_set_count(0);
}

TEST_F(QmrioArray, OutputTypesWithoutConversionAreRefused) {
  const std::string path = dir.file("refused.qmr");
  const int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  const QmrLong dim[] = {1, 2, 0};
  const float values[] = {1, 2};
  for (int type : {UnsignedByte, SignedByte, UnsignedInteger, Signed64, QuadrupleValue}) {
    SCOPED_TRACE(type);
    // The type is accepted by the setter and refused by the write, which has no conversion to it.
    qmr_set_datatype(type);
    int err = 0;
    int status = 0;
    qmr_write_data(stream, 1, 1, dim, values, MFloat, &err, &status);
    EXPECT_EQ(err, DataConversionFailed);
    EXPECT_EQ(status, status_error);
  }
  // The type is set back first, as otherwise the errors for bad dimensions below could not be told
  // from the refused type.
  qmr_set_datatype(0);
  int err = 0;
  int status = 0;
  const QmrLong negative[] = {1, -2, 0};
  qmr_write_data(stream, 1, 1, negative, values, MFloat, &err, &status);
  EXPECT_EQ(err, CouldNotWriteDimension);
  qmr_write_data(stream, 1, 1, nullptr, values, MFloat, &err, &status);
  EXPECT_EQ(err, MissingArrayDimensions);
  // Number 0 of chain 0 is the general block, which has no place for an array.
  qmr_write_data(stream, 0, 0, dim, values, MFloat, &err, &status);
  EXPECT_EQ(err, CouldNotWriteBinary);
  // None of the refused writes has left a block behind, not even an empty one.
  EXPECT_EQ(qmr_test_header(stream, 1, 1, &err, &status), 0);
  close(stream);
}

// The binary sections that the library writes, read by Python's struct and zlib.
TEST_F(QmrioArray, PythonReadsWrittenSections) {
  const std::string script = dir.file("peer.py");
  // The script knows the format only through the header text: it finds sizes, byte order and
  // compression by searching for their keys. Window bits of 31 select the gzip form, and the slice
  // to 4 * n drops the padding.
  write_file(script,
             "import re, struct, sys, zlib\n"
             "b = open(sys.argv[1], 'rb').read()\n"
             "h = int(re.search(rb'QMR_HeaderSize = (\\d+)', b).group(1))\n"
             "head = b[:h]\n"
             "order = '<' if b'ByteOrder = LowByteFirst' in head else '>'\n"
             "n = int(re.search(rb'Dim_1 = (\\d+)', head).group(1))\n"
             "size = int(re.search(rb'QMR_BinarySize = (\\d+)', head).group(1))\n"
             "data = b[h:h + size]\n"
             "if b'Compression = GzipCompression' in head:\n"
             "    data = zlib.decompressobj(31).decompress(data)\n"
             "print(' '.join(repr(v) for v in struct.unpack(order + '%df' % n, data[:4 * n])))\n");
  std::vector<float> values(300);
  // These values are multiples of one half, so one decimal prints them exactly and the text is the
  // same as Python's repr.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 2.5f;
  std::string expected;
  for (float v : values) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f", expected.empty() ? "" : " ", static_cast<double>(v));
    expected += text;
  }
  for (int compression : {0, GzipCompression}) {
    SCOPED_TRACE(compression);
    const std::string path = dir.file("peer" + std::to_string(compression) + ".qmr");
    const int stream = open(path, "new");
    ASSERT_GE(stream, 0);
    qmr_set_datacompression(compression);
    const QmrLong dim[] = {1, static_cast<QmrLong>(values.size()), 0};
    int err = 0;
    int status = 0;
    qmr_write_data(stream, 1, 1, dim, values.data(), MFloat, &err, &status);
    ASSERT_EQ(status, status_success);
    close(stream);
    // The setting would otherwise go on to later writes.
    qmr_set_datacompression(0);
    EXPECT_EQ(run_python(script, path), expected + "\n");
    const Read r = read_floats(path, 0, false);
    EXPECT_EQ(r.values, values);
  }
}

// ---- header values ---------------------------------------------------------------------------

class QmrioValue : public Qmrio {
 protected:
  // -7 is expected nowhere, so a call that does not set its outputs would be seen.
  int err = -7;
  int status = -7;
};

TEST_F(QmrioValue, FloatsWithUnitsReadBackUnchanged) {
  const std::string path = dir.file("floats.qmr");
  int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  // Floats nearest to a decimal of 7 significant digits.
  const float values[] = {1.0f, 0.1f, 3.141593f, 1e-20f, -123456.7f, 6.02e23f, 0.01234568f};
  // Units that scale by powers of ten keep the 7 digits.
  const char* const units[] = {"", "mm", "nm", "km"};
  // The keys F0, F1 and so on are made in the same nested order when reading, so the counter is
  // all that links a key to its value and unit.
  QmrLong key = 0;
  for (float v : values) {
    for (const char* unit : units) {
      const std::string name = "F" + std::to_string(key++);
      EXPECT_EQ(qmr_write_header_unit(stream, 1, 1, name.c_str(), v, unit, &err, &status), 1);
      EXPECT_EQ(status, status_success);
    }
  }
  EXPECT_EQ(qmr_write_header_float(stream, 1, 1, "Plain", 0.1f, &err, &status), 1);
  EXPECT_EQ(qmr_write_header_long(stream, 1, 1, "Count", -2147483647, &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 1, 1, "Expr", "2*3", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_line(stream, 1, 1, "Bad", "two words", &err, &status), 1);
  close(stream);

  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  key = 0;
  for (float v : values) {
    for (const char* unit : units) {
      const std::string name = "F" + std::to_string(key++);
      SCOPED_TRACE(name + " " + unit);
      float back = -1;
      EXPECT_EQ(qmr_read_header_float(stream, 1, 1, name.c_str(), &back, &err, &status), 1);
      EXPECT_EQ(status, status_success);
      // Exact equality is asked for on purpose: scaling to the unit, printing, reading and scaling
      // back must return the same float.
      EXPECT_EQ(back, v);
      const char* text = nullptr;
      qmr_read_header_string(stream, 1, 1, name.c_str(), &text, &err, &status);
      ASSERT_NE(text, nullptr);
      if (unit[0] != '\0') {
        EXPECT_NE(std::string(text).find(unit), std::string::npos) << text;
      }
    }
  }
  float f = 0;
  QmrLong l = 0;
  EXPECT_EQ(qmr_read_header_float(stream, 1, 1, "Plain", &f, &err, &status), 1);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(read_value(stream, 1, "Plain"), "0.1");
  EXPECT_EQ(qmr_read_header_long(stream, 1, 1, "Count", &l, &err, &status), 1);
  EXPECT_EQ(l, -2147483647);
  EXPECT_EQ(qmr_read_header_float(stream, 1, 1, "Expr", &f, &err, &status), 1);
  // The stored text is "2*3". The number readers evaluate it, while the string reader would return
  // it unchanged.
  EXPECT_EQ(f, 6.0f);
  EXPECT_EQ(qmr_read_header_long(stream, 1, 1, "Expr", &l, &err, &status), 1);
  EXPECT_EQ(l, 6);
  // The key is there, so the result is 1, but "two words" is no number and the status says so. For
  // a key that is missing the result is 0.
  EXPECT_EQ(qmr_read_header_float(stream, 1, 1, "Bad", &f, &err, &status), 1);
  EXPECT_EQ(err, NumberConversionFailed);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(qmr_read_header_long(stream, 1, 1, "Missing", &l, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindSymbol);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(qmr_read_header_long(stream, 2, 1, "Count", &l, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  // On a stream that is not open the result is 1 as well, so a caller who takes it for success
  // without the status would use a value that was never set.
  EXPECT_EQ(qmr_read_header_long(stream + 1, 1, 1, "Count", &l, &err, &status), 1);
  EXPECT_EQ(err, NoFileOpen);
  EXPECT_EQ(status, status_error);
  close(stream);
}

TEST_F(QmrioValue, GeneralBlockFallbackExceptFormatKeys) {
  // Must be set before the file is made, since the general block has to be first in it. It is
  // switched off again before the file is read, which does not depend on it.
  qmr_general_block(1);
  const std::string path = dir.file("general.qmr");
  int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_write_header_string(stream, 0, 0, "Wavelength", "1e-10", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 0, 0, "QMR_Mine", "x", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 0, 0, "Title", "general", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 1, 1, "Title", "own", &err, &status), 1);
  close(stream);
  qmr_general_block(0);

  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  float wavelength = 0;
  EXPECT_EQ(qmr_read_header_float(stream, 1, 1, "Wavelength", &wavelength, &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(wavelength, 1e-10f);
  const char* text = nullptr;
  EXPECT_EQ(qmr_read_header_string(stream, 1, 1, "Title", &text, &err, &status), 1);
  // The image's own title wins over the general one; only keys the image lacks are looked up
  // there.
  EXPECT_STREQ(text, "own");
  EXPECT_EQ(qmr_read_header_string(stream, 1, 1, "QMR_Mine", &text, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindSymbol);
  EXPECT_EQ(qmr_read_header_string(stream, 0, 0, "QMR_Mine", &text, &err, &status), 1);
  EXPECT_STREQ(text, "x");
  close(stream);
}

TEST_F(QmrioValue, LongTitlesAndTheirShortening) {
  std::string title;
  for (int i = 0; i < 3000; ++i) title += static_cast<char>('a' + i % 26);
  const std::string path = dir.file("title.qmr");
  int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_write_header_string(stream, 1, 1, "Title", title.c_str(), &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 2, 1, "Title", title.c_str(), &err, &status), 1);
  close(stream);

  stream = open(path, "old");
  ASSERT_GE(stream, 0);
  // The pieces can be read one by one under their own keys: 1021, 1021 and the remaining 958
  // characters. The base key gives the joined text.
  EXPECT_EQ(read_value(stream, 1, "Title~1").size(), 1021u);
  EXPECT_EQ(read_value(stream, 1, "Title~2").size(), 3000u - 2 * 1021);
  EXPECT_EQ(read_value(stream, 1, "Title~3"), "<missing>");
  const char* text = nullptr;
  EXPECT_EQ(qmr_read_header_string(stream, 1, 1, "Title", &text, &err, &status), 1);
  EXPECT_EQ(text, title);
  char line[1024];
  // The line is filled with a letter that the title does not contain, so a missing terminator
  // would show. The call stores 1023 characters and the closing zero, 1024 in all.
  std::memset(line, 'Z', sizeof line);
  EXPECT_EQ(qmr_read_header_line(stream, 1, 1, "Title", line, &err, &status), 1);
  EXPECT_EQ(std::string(line), title.substr(0, 1023));
  // Image 2 gets the short title, and its old pieces have to vanish from the file, while image 1
  // keeps all three.
  EXPECT_EQ(qmr_write_header_string(stream, 2, 1, "Title", "short", &err, &status), 1);
  close(stream);

  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 2, "Title"), "short");
  EXPECT_EQ(read_value(stream, 2, "Title~1"), "<missing>");
  EXPECT_EQ(read_value(stream, 2, "Title~2"), "<missing>");
  EXPECT_EQ(read_value(stream, 1, "Title"), title);
  close(stream);
}

TEST_F(QmrioValue, SearchMinMaxTestAndDelete) {
  const std::string path = dir.file("numbers.qmr");
  int stream = open(path, "new");
  ASSERT_GE(stream, 0);
  QmrLong lo = 0;
  QmrLong hi = 0;
  EXPECT_EQ(qmr_search_minmax_number(stream, 1, &lo, &hi, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  // The numbers are written out of order, so the smallest and largest cannot simply be the first
  // and last block written.
  for (QmrLong n : {3, 10, 7}) {
    EXPECT_EQ(qmr_write_header_long(stream, n, 1, "Number", n, &err, &status), 1);
    EXPECT_EQ(qmr_write_header_string(stream, n, 1, "Title", "t", &err, &status), 1);
  }
  close(stream);

  stream = open(path, "old");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_search_minmax_number(stream, 1, &lo, &hi, &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 10);
  EXPECT_EQ(qmr_search_minmax_number(stream, -1, &lo, &hi, &err, &status), 0);
  // Where there are no blocks the range is -1 to -2. A loop from the lower to the upper number
  // then runs zero times without a special case.
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, -2);
  EXPECT_EQ(err, CouldNotFindHeader);
  EXPECT_EQ(qmr_search_minmax_number(99, 1, &lo, &hi, &err, &status), 0);
  EXPECT_EQ(err, InvalidStream);

  EXPECT_EQ(qmr_test_header(stream, 7, 1, &err, &status), 1);
  EXPECT_EQ(qmr_test_header(stream, 8, 1, &err, &status), 0);
  // A block that is absent is a valid answer: 0 with a status of success. Only the stream that is
  // not open turns the status into an error.
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(qmr_test_header(stream + 1, 7, 1, &err, &status), 0);
  EXPECT_EQ(err, NoFileOpen);
  EXPECT_EQ(status, status_error);

  // This key describes the block's layout; without it the reader could not find the next block, so
  // it cannot be deleted.
  EXPECT_EQ(qmr_delete_key(stream, 7, 1, "QMR_BinarySize", &err, &status), 0);
  EXPECT_EQ(err, CouldNotDeleteString);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(qmr_delete_key(stream, 7, 1, "Title", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(qmr_delete_key(stream, 7, 1, "Title", &err, &status), 1);  // already gone
  EXPECT_EQ(qmr_delete_key(stream, 8, 1, "Title", &err, &status), 1);  // no such block
  EXPECT_EQ(status, status_success);
  close(stream);

  stream = open(path, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 7, "Title"), "<missing>");
  EXPECT_EQ(read_value(stream, 7, "Number"), "7");  // the rest of the header stays
  EXPECT_EQ(read_value(stream, 3, "Title"), "t");
  close(stream);

  const std::string empty = dir.file("empty.qmr");
  write_file(empty, "");
  stream = open(empty, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_search_minmax_number(stream, 1, &lo, &hi, &err, &status), 0);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, -2);
  close(stream);
  // A chain without blocks.
  stream = open(dir.file("chain.qmr"), "temp");
  ASSERT_GE(stream, 0);
  // Put into the table directly, as writing through the public calls would also create a block.
  // The error differs from that of a chain which does not exist.
  insert_data_chain(*file_entry(stream), "Image.Psd");
  EXPECT_EQ(qmr_search_minmax_number(stream, 1, &lo, &hi, &err, &status), 0);
  EXPECT_EQ(err, NoDataBlocksFound);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, -2);
  close(stream);
}

TEST_F(QmrioValue, NamedHeadersCarryValuesToAnotherFile) {
  qmr_general_block(1);
  const std::string in_path = dir.file("in.qmr");
  int stream = open(in_path, "new");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_write_header_string(stream, 0, 0, "Center_1", "512.5", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 1, 1, "Title", "in\nput", &err, &status), 1);
  EXPECT_EQ(qmr_write_header_string(stream, 1, 1, "History-1", "prog a b", &err, &status), 1);
  EXPECT_EQ(
      qmr_write_header_string(stream, 1, 1, "Long", std::string(2500, 'L').c_str(), &err, &status),
      1);
  close(stream);
  qmr_general_block(0);

  stream = open(in_path, "read");
  ASSERT_GE(stream, 0);
  ASSERT_EQ(qmr_new_header("i1"), 1);
  // Takes the values into the named header, which is held apart from the stream. The file can be
  // closed afterwards and the values written elsewhere. Keys of the general block come along, as
  // "Center_1" shows later.
  EXPECT_EQ(qmr_read_header(stream, 1, 1, "i1", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  // Image 4 does not exist. The failed read leaves what "i1" already holds, since the write below
  // still finds all of it.
  EXPECT_EQ(qmr_read_header(stream, 4, 1, "i1", &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  close(stream);

  const std::string out_path = dir.file("out.qmr");
  stream = open(out_path, "new");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(qmr_write_header(stream, 1, 1, "I1", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(qmr_write_header(stream, 1, 1, "nothing", &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeaderKey);
  close(stream);
  // A null name frees all named headers, after which "i1" is unknown again.
  qmr_free_header(nullptr);
  EXPECT_EQ(qmr_write_header(stream, 1, 1, "i1", &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeaderKey);

  stream = open(out_path, "read");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(read_value(stream, 1, "Center_1"), "512.5");
  EXPECT_EQ(read_value(stream, 1, "Title"), "in\nput");
  EXPECT_EQ(read_value(stream, 1, "History-1"), "prog a b");
  EXPECT_EQ(read_value(stream, 1, "Long"), std::string(2500, 'L'));
  // Format keys describe the file they stand in, so they are not carried over to another one.
  EXPECT_EQ(read_value(stream, 1, "QMR_DataKey-1"), "<missing>");
  close(stream);
}

TEST(QmrioValueSettings, SettersVersionAndDebug) {
  qmrio_reset_state();
  // A negative size is taken as 0 and not stored as a huge unsigned number. The setters return 0
  // throughout, so the effect is read from settings().
  EXPECT_EQ(qmr_set_minimumheadersize(-5), 0);
  EXPECT_EQ(settings().minimum_headersize_out, 0u);
  EXPECT_EQ(qmr_set_max_line_width(40), 0);
  EXPECT_EQ(settings().max_line_width, 40);
  EXPECT_EQ(qmr_headersize(0), 0);
  EXPECT_EQ(settings().write_headersize, 0);
  EXPECT_EQ(qmr_set_bsl_input_byteorder(2), 0);
  EXPECT_EQ(settings().bsl_input_byteorder, 2);
  qmrio_debug(3);
  EXPECT_EQ(qmrio_debug_level(), 3);
  // One reset brings back the header size of 8192, the byte order and the debug level, which is
  // what the fixtures count on.
  qmrio_reset_state();
  EXPECT_EQ(settings().minimum_headersize_out, 8192u);
  EXPECT_EQ(settings().bsl_input_byteorder, 0);
  EXPECT_EQ(qmrio_debug_level(), 0);
  qmrio_debug(0);
  EXPECT_NE(std::string(qmrio_version()).find("2.42"), std::string::npos);
  EXPECT_STREQ(qmr_dataformat_version(), "2.42");
}

}  // namespace

namespace {

// A file killed while it wrote its last image: written whole with images 1 and 2 (each with a
// variance block when `variance`), then cut `cut` bytes before its end.
struct CutCase {
  const char* name;
  bool general;
  bool variance;
  std::size_t cut;  // bytes taken off the end of the whole file
  // Decides what the listing shows: a block with a whole header is listed as truncated, while one
  // whose header is cut is not listed and only the error tells of it.
  bool in_header;   // the cut lies in the last header: the blocks before it are whole
};

class QmrioCutBlock : public Qmrio, public ::testing::WithParamInterface<CutCase> {
 protected:
  // Writes the file; returns it whole and the position where image 2 starts.
  std::string write_whole(const std::string& path, std::size_t* image2) {
    // With the general block the writer also has a count to set back when it takes blocks out.
    qmr_general_block(GetParam().general ? 1 : 0);
    const int stream = open(path, "new");
    const QmrLong dim[] = {2, 300, 300, 0};  // 360000 bytes: a section of many pieces
    std::vector<float> data(300 * 300);
    int err = 0;
    int status = 0;
    for (QmrLong number = 1; number <= 2; ++number) {
      if (number == 2) {
        // The file is closed after image 1 so that its length can be read: this is the byte at
        // which image 2 will start. Reopening must give the same stream number, as it is the
        // lowest free one.
        close(stream);
        *image2 = read_file(path).size();
        const int again = open(path, "old");
        EXPECT_EQ(again, stream);
      }
      // Multiplying by the number makes the two images differ, so blocks of one cannot pass for
      // those of the other.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i * number);
      qmr_write_data(stream, number, 1, dim, data.data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success);
      if (GetParam().variance) {
        qmr_write_data(stream, number, -1, dim, data.data(), MFloat, &err, &status);
        EXPECT_EQ(status, status_success);
      }
    }
    close(stream);
    return read_file(path);
  }
};

// The writer takes the cut block out (with the whole blocks of the same image right before it)
// and cuts the file back to where the image starts, saying so in one line; writing the image
// again gives the whole file. A reader keeps the cut block and reports it.
TEST_P(QmrioCutBlock, WriterReplacesTheCutBlock) {
  const CutCase& c = GetParam();
  const std::string path = dir.file("cut.qmr");
  std::size_t image2 = 0;
  const std::string whole = write_whole(path, &image2);
  // For the cases with a variance block the cut lies in that block, and the data block of image 2
  // in front of it is complete.
  write_file(path, whole.substr(0, whole.size() - c.cut));

  const int reader = open(path, "read");
  ASSERT_GE(reader, 0);
  int err = 0;
  int status = 0;
  std::vector<QmrBlockInfo> blocks;
  qmr_list_blocks(reader, &blocks, &err, &status);
  ASSERT_FALSE(blocks.empty());
  if (c.in_header) {
    EXPECT_FALSE(blocks.back().Truncated);
    EXPECT_EQ(err, ErrorLocatingBlocks);
  } else {
    EXPECT_TRUE(blocks.back().Truncated);
  }
  close(reader);

  testing::internal::CaptureStderr();
  // "any" opens an existing file for writing, and the repair is part of that opening.
  const int writer = open(path, "any");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_GE(writer, 0);
  // One line says so (a header cut short is also reported by the location, as on reading).
  const std::size_t line = said.find("WARNING: " + path + " ends inside block ");
  ASSERT_NE(line, std::string::npos) << said;
  // The line end of the warning is the last character of the output, so nothing is said after it.
  EXPECT_EQ(said.find('\n', line), said.size() - 1) << said;
  EXPECT_EQ(c.in_header, said.find("Header end marker not found") != std::string::npos) << said;
  EXPECT_NE(said.find("is replaced, writing from byte " + std::to_string(image2)),
            std::string::npos)
      << said;
  // The file goes back to where image 2 starts, even when only its variance was cut. Leaving the
  // whole data block would mean that writing the image again meets a block that is already there.
  EXPECT_EQ(read_file(path).size(), image2);
  if (c.general) {
    // The count of data blocks holds the blocks of image 1 alone.
    const std::string blocks_of_image1 = c.variance ? "2" : "1";
    // The two blanks behind the digit belong to the padded field; they keep "2" from also matching
    // a number that merely starts with 2.
    EXPECT_NE(read_file(path).find("QMR_DataBlocks = " + blocks_of_image1 + "  "),
              std::string::npos);
  }
  EXPECT_EQ(qmr_test_header(writer, 1, 1, &err, &status), 1);
  EXPECT_EQ(qmr_test_header(writer, 2, 1, &err, &status), 0);
  EXPECT_EQ(qmr_test_header(writer, 2, -1, &err, &status), 0);
  const QmrLong dim[] = {2, 300, 300, 0};
  std::vector<float> data(300 * 300);
  // The same values as write_whole gives image 2, so the repaired file can be compared with the
  // whole one byte for byte, HeaderID and count included.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i * 2);
  qmr_write_data(writer, 2, 1, dim, data.data(), MFloat, &err, &status);
  EXPECT_EQ(status, status_success);
  if (c.variance) {
    qmr_write_data(writer, 2, -1, dim, data.data(), MFloat, &err, &status);
    EXPECT_EQ(status, status_success);
  }
  close(writer);
  EXPECT_TRUE(read_file(path) == whole);
}

// A section is 360000 bytes rounded up to 704 x 512 = 360448, and the header in front has 8192. A
// cut of less than 360448 thus ends in the section, and 360448 + 5000 leaves 3192 bytes of the
// header. One missing byte of padding is enough to count as cut.
INSTANTIATE_TEST_SUITE_P(
    Cuts, QmrioCutBlock,
    ::testing::Values(CutCase{"DataSection", false, false, 1000, false},
                      CutCase{"LastPaddingByte", false, false, 1, false},
                      CutCase{"DataHeader", false, false, 360448 + 5000, true},
                      CutCase{"VarianceSectionAfterWholeData", false, true, 5000, false},
                      CutCase{"VarianceHeaderAfterWholeData", false, true, 360448 + 7000, true},
                      CutCase{"WithGeneralBlock", true, true, 360000, false},
                      CutCase{"WithGeneralBlockInHeader", true, true, 360448 + 600, true}),
    [](const testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A last header that is damaged (a NUL byte in it) but ends in the file is not a cut one: the
// writer leaves the file as it is and appends behind the last usable block, as it always did.
TEST_F(Qmrio, DamagedLastHeaderThatEndsIsNotReplaced) {
  const std::string path = dir.file("damaged.qmr");
  int stream = open(path, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  write_image(stream, 2, kImageKeys, kImageData);
  close(stream);
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 2 * 8704u);
  // The byte lies near the start of the second header, while its closing brace and the data behind
  // it are untouched. That brace is what tells damage from a file that was cut.
  bytes[8704 + 200] = '\0';
  write_file(path, bytes);
  testing::internal::CaptureStderr();
  stream = open(path, "any");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_GE(stream, 0);
  EXPECT_EQ(said.find("is replaced"), std::string::npos) << said;
  // Opening for writing alone must change nothing here; the damaged block may still be of use to
  // someone.
  EXPECT_TRUE(read_file(path) == bytes);
  close(stream);
}

}  // namespace

namespace {

// A file cut inside its first header (a writer killed while it wrote it) fails to open for
// reading, and a writer replaces that block: the file is emptied, said in one line, and written
// anew. A damaged first header that ends is still refused.
TEST_F(Qmrio, WriterReplacesACutFirstHeader) {
  const std::string path = dir.file("first.qmr");
  int stream = open(path, "new");
  write_image(stream, 1, kImageKeys, kImageData);
  close(stream);
  const std::string whole = read_file(path);
  // 3000 of 8192 header bytes are left, so there is no closing brace and no block before it to
  // fall back on.
  write_file(path, whole.substr(0, 3000));
  testing::internal::CaptureStderr();
  EXPECT_LT(open(path, "read"), 0);
  stream = open(path, "any");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_GE(stream, 0);
  EXPECT_NE(
      said.find("WARNING: " + path +
                " ends inside block 1.Image.Psd: the block is replaced, writing from byte 0\n"),
      std::string::npos)
      << said;
  // The cut block starts at byte 0, so taking it out leaves an empty file, which is written like a
  // new one.
  EXPECT_EQ(read_file(path).size(), 0u);
  write_image(stream, 1, kImageKeys, kImageData);
  close(stream);
  EXPECT_TRUE(read_file(path) == whole);

  std::string damaged = whole;
  damaged[100] = '\0';
  write_file(path, damaged);
  testing::internal::CaptureStderr();
  int err = 0;
  // This header has its end, so it is damaged and not cut. The writer refuses the file instead of
  // emptying it, and its bytes stay as they are.
  EXPECT_LT(open(path, "any", &err), 0);
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, ErrorReadingGeneralBlock);
  EXPECT_EQ(refused.find("is replaced"), std::string::npos);
  EXPECT_TRUE(read_file(path) == damaged);
}

}  // namespace
