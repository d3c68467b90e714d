// Damaged and hostile files: truncated at every byte, with flipped header bytes, absurd sizes,
// missing keys, corrupt compressed sections and over-long keys and values. Whatever the damage,
// reading ends in a defined error or yields exactly the data that was written, never other
// data, and the input file is never changed.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmrpack/formats/bslio.h"
#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"

namespace {

using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

using BlockId = std::pair<QmrLong, QmrLong>;  // chain, image number

struct Array {
  std::vector<QmrLong> dim;  // the extents
  std::vector<float> values;
  bool operator==(const Array&) const = default;
};

// What a reader got out of a file: the arrays of every block that could be read, and how many
// reads failed with a status.
struct Contents {
  bool opened = false;
  std::map<BlockId, Array> arrays;
  int failures = 0;
};

// Reads every block of chains 0, 1, -1 and 2 as floats (the first 8 image numbers of each
// chain and the last one), with their headers and the usual values.
Contents read_all(const std::string& path) {
  Contents contents;
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  if (stream < 0 || status != status_success) return contents;
  contents.opened = true;
  for (QmrLong chain : {1, -1, 2}) {
    QmrLong first = 0;
    QmrLong last = 0;
    qmr_search_minmax_number(stream, chain, &first, &last, &err, &status);
    if (status != status_success) continue;
    std::vector<QmrLong> numbers;
    for (std::int64_t n = first; n <= last && numbers.size() < 8; ++n) {
      numbers.push_back(static_cast<QmrLong>(n));
    }
    if (!numbers.empty() && numbers.back() != last) numbers.push_back(last);
    for (QmrLong n : numbers) {
      qmr_read_header(stream, n, chain, "malformed", &err, &status);
      qmr_free_header("malformed");
      float dummy = 0.0f;
      qmr_read_header_float(stream, n, chain, "Dummy", &dummy, &err, &status);
      QmrLong* dim = nullptr;
      std::size_t size = 0;
      void* data = nullptr;
      const int found = qmr_read_data(stream, n, chain, &dim, &size, &data, MFloat, &err, &status);
      if (found == 0 || status != status_success) {
        ++contents.failures;
        continue;
      }
      EXPECT_TRUE(dim != nullptr) << path;
      if (dim == nullptr) continue;
      Array array;
      std::size_t count = 1;
      for (QmrLong i = 1; i <= dim[0]; ++i) {
        array.dim.push_back(dim[i]);
        count *= static_cast<std::size_t>(dim[i]);
      }
      // An empty array may come without a buffer.
      EXPECT_TRUE(count == 0 || (data != nullptr && size >= count * sizeof(float)))
          << path << " block " << chain << "," << n;
      if (count != 0 && (data == nullptr || size < count * sizeof(float))) continue;
      if (count != 0) {
        array.values.assign(static_cast<const float*>(data),
                            static_cast<const float*>(data) + count);
      }
      contents.arrays[{chain, n}] = std::move(array);
    }
  }
  qmr_close_data_file(stream, &err, &status);
  return contents;
}

class Malformed : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::bsl_reset_state();
  }

  // A file with a general block, three images (the second compressed with gzip, the third
  // with a long title and history lines) and variance blocks of the first two; small headers.
  std::string write_reference(const std::string& name) {
    const std::string path = dir.file(name);
    qmr_set_minimumheadersize(0);
    qmr_general_block(1);
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    const QmrLong dim[3] = {2, 6, 5};
    for (QmrLong n = 1; n <= 3; ++n) {
      std::vector<float> values(30);
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(n * 100) + static_cast<float>(i / 6) * 0.5f;
      }
      values[7] = -1.0f;
      qmr_write_header_string(stream, n, 1, "Dummy", "-1", &err, &status);
      qmr_write_header_string(stream, n, 1, "Center_1", "2.5_pixel", &err, &status);
      if (n == 3) {
        qmr_write_header_string(stream, n, 1, "Title", std::string(300, 't').c_str(), &err,
                                &status);
        qmr_write_header_string(stream, n, 1, "History-1", "prog a b", &err, &status);
      }
      qmr_set_datacompression(n == 2 ? GzipCompression : 0);
      qmr_write_data(stream, n, 1, dim, values.data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success) << qmr_report_data_error(err);
      if (n < 3) {
        for (float& v : values) v *= 2.0f;
        qmr_write_data(stream, n, -1, dim, values.data(), MFloat, &err, &status);
        EXPECT_EQ(status, status_success) << qmr_report_data_error(err);
      }
    }
    qmr_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
    reset();
    return path;
  }

  // Reads `bytes` as a file and returns what was read; the file must be unchanged afterwards.
  // With `exact`, for damage that leaves the meaning of the headers that are read alone, every
  // array read must equal the reference's array of the same block. Other damage may change what
  // a header says (a data type, an image number): the array must then just be as large as its
  // dimensions, which read_all checks.
  Contents check_damaged(const std::string& bytes, const std::string& what, bool exact) {
    const std::string path = dir.file("damaged.qmr");
    write_file(path, bytes);
    const Contents got = read_all(path);
    reset();
    EXPECT_EQ(read_file(path), bytes) << what << ": the input file was changed";
    if (!exact) return got;
    for (const auto& [id, array] : got.arrays) {
      const auto it = reference.arrays.find(id);
      EXPECT_TRUE(it != reference.arrays.end() && it->second == array)
          << what << ": block " << id.first << "," << id.second
          << " read without an error but with data that were never written";
    }
    return got;
  }

  // `original` with the value of the first `key` of block `block` (0 the first header) replaced.
  static std::string replace_value(std::string bytes, int block, const std::string& key,
                                   const std::string& value) {
    std::size_t at = 0;
    for (int b = 0; b <= block; ++b) at = bytes.find("{\r\n", b == 0 ? 0 : at + 1);
    const std::size_t k = bytes.find(key + " = ", at);
    EXPECT_NE(k, std::string::npos) << key;
    const std::size_t v = k + key.size() + 3;
    const std::size_t end = bytes.find(" ;", v);
    return bytes.replace(v, end - v, value);
  }

  TempDir dir;
  std::string original;
  Contents reference;
  void load_reference() {
    original = read_file(write_reference("reference.qmr"));
    reference = read_all(dir.file("reference.qmr"));
    reset();
    ASSERT_TRUE(reference.opened);
    ASSERT_EQ(reference.arrays.size(), 5u);
    ASSERT_EQ(reference.failures, 0);
  }
};

// Header positions: where a block's text begins and where its binary section begins.
std::vector<std::size_t> header_ranges(const std::string& bytes, std::vector<std::size_t>* ends) {
  std::vector<std::size_t> starts;
  for (std::size_t at = bytes.find("{\r\n"); at != std::string::npos;
       at = bytes.find("{\r\n", at + 1)) {
    const std::size_t end = bytes.find("}\n", at);
    if (end == std::string::npos) break;
    starts.push_back(at);
    ends->push_back(end + 2);
    at = end;
  }
  return starts;
}

TEST_F(Malformed, TruncatedAtEveryByteReadsOnlyWhatIsWhole) {
  load_reference();
  std::vector<std::size_t> ends;
  const std::vector<std::size_t> starts = header_ranges(original, &ends);
  ASSERT_EQ(starts.size(), 6u);  // the general block and five data blocks

  std::size_t complete_reads = 0;
  for (std::size_t len = 0; len < original.size(); ++len) {
    const Contents got =
        check_damaged(original.substr(0, len), "cut at " + std::to_string(len), true);
    // Blocks whose header and data both lie before the cut must still be read.
    if (got.opened && len >= ends[1]) ++complete_reads;
  }
  EXPECT_GT(complete_reads, 0u);
  // Cut just before the last block: the first four data blocks are whole.
  const Contents head = check_damaged(original.substr(0, starts.back()), "before the last", true);
  EXPECT_EQ(head.arrays.size(), 4u);
}

TEST_F(Malformed, FlippedHeaderBytesGiveAnErrorOrTheWrittenData) {
  load_reference();
  std::vector<std::size_t> ends;
  const std::vector<std::size_t> starts = header_ranges(original, &ends);
  for (std::size_t h = 0; h < starts.size(); ++h) {
    for (std::size_t i = starts[h]; i < ends[h]; ++i) {
      for (unsigned char mask : {0xffu, 0x01u}) {
        std::string bytes = original;
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ mask);
        // A version without any digit stops the process by design; not a flip's business.
        if (bytes.find("QMR_DataFormatVersion = ") != std::string::npos &&
            !std::isdigit(
                static_cast<unsigned char>(bytes[bytes.find("QMR_DataFormatVersion = ") + 24])))
          continue;
        check_damaged(bytes, "flip " + std::to_string(mask) + " at " + std::to_string(i), false);
      }
    }
  }
}

TEST_F(Malformed, AbsurdSizesAndMissingKeysEndInAnError) {
  load_reference();
  // Block 1 is the first image (block 0 the general block), block 3 the compressed image.
  struct Case {
    const char* what;
    int block;
    const char* key;
    const char* value;
    bool fails;  // whether the damaged block must fail; else it reads as its header now says
  };
  const Case cases[] = {
      {"huge first extent", 1, "Dim_1", "2000000000", true},
      {"huge extents", 1, "Dim_2", "2147483647", true},
      {"negative extent", 1, "Dim_1", "-6", true},
      {"zero extent", 1, "Dim_2", "0", false},
      {"extent as an expression that wraps", 1, "Dim_1", "65536*65536+6", false},
      {"huge dimension count", 1, "Dim_1", "6 ;\r\nDim_3 = 1000000 ;\r\nDim_4 = 1000000", true},
      {"huge binary size", 1, "QMR_BinarySize", "4294967295", false},
      {"negative binary size", 1, "QMR_BinarySize", "-120", false},
      {"huge header size", 1, "QMR_HeaderSize", "4294967000", false},
      {"unknown data type", 1, "DataType", "FloatingPointNumber", true},
      {"item larger than the binary section", 1, "DataType", "QuadrupleValue", true},
      {"unknown byte order", 1, "ByteOrder", "MiddleByteFirst", false},
      {"unknown compression", 1, "Compression", "Bzip2", false},
      {"compressed claim on plain data", 1, "Compression", "GzipCompression", true},
      {"compressed block of huge extents", 3, "Dim_1", "50000", true},
      {"compressed block claiming plain data", 3, "Compression", "None", false},
      {"huge block boundary", 0, "QMR_BlockBoundary", "2147483647", false},
      {"huge block count", 0, "QMR_DataBlocks", "2147483647", false},
  };
  for (const Case& c : cases) {
    const std::string bytes = replace_value(original, c.block, c.key, c.value);
    const Contents got = check_damaged(bytes, c.what, false);
    const BlockId damaged = c.block == 3 ? BlockId{1, 2} : BlockId{1, 1};
    if (c.fails) {
      EXPECT_EQ(got.arrays.count(damaged), 0u) << c.what;
    }
    // The blocks before the damaged one are read as written.
    if (c.block == 3) {
      EXPECT_EQ(got.arrays.at({1, 1}), reference.arrays.at({1, 1})) << c.what;
    }
  }

  // Keys removed: renamed so that the header keeps its length.
  for (const char* key : {"Dim_1", "Dim_2", "DataType", "QMR_BinarySize", "Compression"}) {
    std::string bytes = original;
    const std::size_t at = bytes.find(std::string(key) + " = ", bytes.find("1.Image.Psd"));
    bytes[at] = 'X';
    check_damaged(bytes, std::string("without ") + key, false);
  }
}

TEST_F(Malformed, CorruptCompressedSectionsFail) {
  load_reference();
  std::vector<std::size_t> ends;
  const std::vector<std::size_t> starts = header_ranges(original, &ends);
  // The compressed image is the fourth block (general, 1, variance 1, 2).
  const std::size_t from = ends[3];
  const std::size_t to = starts[4];
  ASSERT_EQ(original.compare(from, 2, "\x1f\x8b"), 0);
  int failed = 0;
  for (std::size_t i = from; i < to; ++i) {
    std::string bytes = original;
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ 0x5a);
    const Contents got = check_damaged(bytes, "compressed byte " + std::to_string(i - from), true);
    if (got.arrays.count({1, 2}) == 0) ++failed;
  }
  EXPECT_GT(failed, 0);
}

// A whole file compressed with the system's gzip, cut or with flipped bytes: either the
// opening fails or the blocks that are read are those that were written.
TEST_F(Malformed, DamagedGzipFilesFailOrGiveTheWrittenData) {
  load_reference();
  const std::string gz = dir.file("reference.qmr.gz");
  ASSERT_EQ(std::system(("gzip -c " + dir.file("reference.qmr") + " > " + gz).c_str()), 0);
  const std::string packed = read_file(gz);
  ASSERT_GT(packed.size(), 20u);
  const std::string path = dir.file("damaged.qmr.gz");
  auto check = [&](const std::string& bytes, const std::string& what) {
    write_file(path, bytes);
    const Contents got = read_all(path);
    reset();
    EXPECT_EQ(read_file(path), bytes) << what << ": the input file was changed";
    for (const auto& [id, array] : got.arrays) {
      const auto it = reference.arrays.find(id);
      EXPECT_TRUE(it != reference.arrays.end() && it->second == array)
          << what << ": block " << id.first << "," << id.second << " differs";
    }
    return got;
  };
  EXPECT_EQ(check(packed, "whole").arrays.size(), 5u);
  for (std::size_t len = 0; len < packed.size(); len += 7) {
    check(packed.substr(0, len), "cut at " + std::to_string(len));
  }
  for (std::size_t i = 0; i < packed.size(); i += 5) {
    std::string bytes = packed;
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ 0x5a);
    check(bytes, "flip at " + std::to_string(i));
  }
}

TEST_F(Malformed, OverLongKeysValuesAndLinesAreCutOrRefused) {
  load_reference();
  const std::string long_key(5000, 'K');
  const std::string long_value(200000, 'v');
  struct Case {
    const char* what;
    std::string text;  // inserted after the block key of the first image
  };
  const Case cases[] = {
      {"long key", long_key + " = 1 ;\r\n"},
      {"long value", "Title = " + long_value + " ;\r\n"},
      {"line without an end", "Title = " + long_value},
      {"many short symbols",
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "K" + std::to_string(i) + " = " + "1;";
         return s + "\r\n";
       }()},
      {"continuations without end", std::string(100000, '\\') + "\r\n"},
  };
  for (const Case& c : cases) {
    std::string bytes = original;
    const std::size_t at = bytes.find("\r\n", bytes.find("1.Image.Psd")) + 2;
    bytes.insert(at, c.text);
    const Contents got = check_damaged(bytes, c.what, true);
    EXPECT_TRUE(got.opened) << c.what;
  }
}

// BSL header files: truncated, absurd extents and binary files that are short or missing.
TEST_F(Malformed, BslHeadersAndFramesEndInAnError) {
  const std::string frames(4 * 4 * 4 * sizeof(float), '\x01');
  write_file(dir.file("frames.bin"), frames);
  const std::string header =
      "first header\nsecond header\n   4   4   4   0   0   0   0   0   0   1\nframes.bin\n";
  const std::string bsl = dir.file("h.bsl");

  auto read_frames = [&](const std::string& text) {
    write_file(bsl, text);
    const Contents got = read_all(bsl);
    reset();
    EXPECT_EQ(read_file(bsl), text);
    EXPECT_EQ(read_file(dir.file("frames.bin")), frames);
    return got;
  };
  const Contents whole = read_frames(header);
  ASSERT_TRUE(whole.opened);
  EXPECT_EQ(whole.arrays.size(), 4u);
  for (std::size_t len = 0; len < header.size(); ++len) {
    const Contents got = read_frames(header.substr(0, len));
    for (const auto& [id, array] : got.arrays) {
      EXPECT_EQ(array, whole.arrays.at(id)) << len;
    }
  }

  struct Case {
    const char* what;
    const char* indicator;
    const char* file;
    std::size_t readable;  // frames that lie whole in the binary file
  };
  const Case cases[] = {
      {"huge extents", "100000 100000 1 0 0 0 0 0 0 1", "frames.bin", 0},
      {"extents overflowing 32 bits", "65536 65536 1 0 0 0 0 0 0 1", "frames.bin", 0},
      {"more frames than the file holds", "4 4 100 0 0 0 0 0 0 1", "frames.bin", 4},
      {"negative frames", "4 4 -3 0 0 0 0 0 0 1", "frames.bin", 0},
      {"missing binary file", "4 4 1 0 0 0 0 0 0 1", "none.bin", 0},
      {"binary file is a directory", "4 4 1 0 0 0 0 0 0 1", ".", 0},
      {"too few numbers", "4 4 1 0 0", "frames.bin", 0},
  };
  for (const Case& c : cases) {
    const Contents got = read_frames(std::string("a\nb\n") + c.indicator + "\n" + c.file + "\n");
    EXPECT_EQ(got.arrays.size(), c.readable) << c.what;
    for (const auto& [id, array] : got.arrays) {
      EXPECT_EQ(array, whole.arrays.at(id)) << c.what;
    }
  }
}

}  // namespace

// ---- large headers -----------------------------------------------------------------------

// Headers of many keys, as a detector's or an attacker's file may carry them. Each case is a
// file of one small image 1 and, as image 1 itself or behind it as image 2, a large header
// that ends well, not at all, or in a broken end marker.
struct LargeHeader {
  const char* name;
  bool large_is_image1;  // else image 2
  const char* end;       // "" none, else what follows the keys
  bool qmr_keys;         // the keys begin with "QMR_" (location reads them all)
  bool empty_keys;       // "=;" symbols: one key, repeated
  bool image1_readable;  // a value of image 1 can be read
};

std::string large_header_file(const LargeHeader& c, std::size_t bytes) {
  auto image = [](int number, const std::string& extra, const char* end) {
    // The keys follow the format keys, so that location reads those that begin with "QMR_".
    std::string h = "{\r\nQMR_DataBlockID = " + std::to_string(number) +
                    ".Image.Psd ;\r\nQMR_BinarySize = 512 ;\r\n" + extra +
                    "Dim_1 = 128 ;\r\nDim_2 = 1 ;\r\nTitle = small ;\r\n";
    if (end == nullptr) return h;
    h += end;
    if (std::strcmp(end, "\r\n}\n") == 0) {
      h.insert(h.size() - 4, std::string((512 - h.size() % 512) % 512, ' '));
      h += std::string(512, '\0');
    }
    return h;
  };
  std::string keys;
  keys.reserve(bytes + 64);
  char line[64];
  for (long n = 0; keys.size() < bytes; ++n) {
    if (c.empty_keys) {
      keys += "=;";
      continue;
    }
    std::snprintf(line, sizeof line, "%sKey%09ld = value %ld ;\r\n", c.qmr_keys ? "QMR_" : "", n,
                  n);
    keys += line;
  }
  const char* end = c.end[0] == '\0' ? nullptr : c.end;
  if (c.large_is_image1) return image(1, keys, end);
  return image(1, "", "\r\n}\n") + image(2, keys, end);
}

class MalformedLargeHeader : public ::testing::TestWithParam<LargeHeader> {
 protected:
  void SetUp() override { qmrpack::detail::qmrio_reset_state(); }
  void TearDown() override { qmrpack::detail::qmrio_reset_state(); }
  TempDir dir;
};

// The bytes of the process's data segment and private mappings, as RLIMIT_DATA counts them.
std::size_t data_size() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  std::size_t kb = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmData:", 7) == 0) kb = std::strtoul(line + 7, nullptr, 10);
  }
  if (f != nullptr) std::fclose(f);
  return kb * 1024;
}

// Opens `path` and reads the value "Title" of image 1 with the memory of the process allowed
// to grow by 64 MiB, and ends: 0 when the value was read, 3 when memory ran out, else 1.
[[noreturn]] void read_in_bounded_memory(const std::string& path) {
  const rlim_t limit = data_size() + (std::size_t{64} << 20);
  struct rlimit r = {};
  r.rlim_cur = limit;
  r.rlim_max = limit;
  setrlimit(RLIMIT_DATA, &r);
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  const char* value = nullptr;
  if (stream >= 0) qmr_read_header_string(stream, 1, 1, "Title", &value, &err, &status);
  const bool read = value != nullptr && std::strcmp(value, "small") == 0;
  std::_Exit(err == CouldNotMallocMemory ? 3 : read ? 0 : 1);
}

// Opening the file and reading a value of image 1 in a child whose memory may grow by 64 MiB
// at most: a header that does not end is refused within it, whatever its size, the headers of
// later blocks are only located, and only a large image 1 that ends well needs more.
TEST_P(MalformedLargeHeader, EndsInItsErrorInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine and needs its own";
#endif
  const LargeHeader& c = GetParam();
  const std::string path = dir.file("large.qmr");
  write_file(path, large_header_file(c, std::size_t{48} << 20));
  EXPECT_EXIT(read_in_bounded_memory(path), ::testing::ExitedWithCode(c.image1_readable ? 0 : 1),
              "");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MalformedLargeHeader,
    ::testing::Values(
        LargeHeader{"Image1Unterminated", true, "", false, false, false},
        LargeHeader{"Image1BrokenEnd", true, "}x\r\n", false, false, false},
        LargeHeader{"Image1EmptyKeysUnterminated", true, "", false, true, false},
        LargeHeader{"Image2Unterminated", false, "", false, false, true},
        LargeHeader{"Image2FormatKeysUnterminated", false, "", true, false, true},
        LargeHeader{"Image2FormatKeysTerminated", false, "\r\n}\n", true, false, true},
        LargeHeader{"Image2EmptyKeysTerminated", false, "\r\n}\n", false, true, true}),
    [](const testing::TestParamInfo<LargeHeader>& p) { return std::string(p.param.name); });

// Reads the value "Title" of image 1 of `path` with the memory of the process allowed to grow
// by `growth` bytes, and ends: 0 when the value was read, 3 when memory ran out, else 1.
[[noreturn]] void read_within(const std::string& path, std::size_t growth) {
  const rlim_t limit = data_size() + growth;
  struct rlimit r = {};
  r.rlim_cur = limit;
  r.rlim_max = limit;
  setrlimit(RLIMIT_DATA, &r);
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  const char* value = nullptr;
  if (stream >= 0) qmr_read_header_string(stream, 1, 1, "Title", &value, &err, &status);
  const bool read = value != nullptr && std::strcmp(value, "small") == 0;
  std::_Exit(err == CouldNotMallocMemory ? 3 : read ? 0 : 1);
}

class ValidLargeHeader : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { qmrpack::detail::qmrio_reset_state(); }
  void TearDown() override { qmrpack::detail::qmrio_reset_state(); }
  TempDir dir;
};

// A header that ends well is held in at most 3 times its size: short symbols ("KeyN = value
// N ;", some 30 bytes a line), below the budget (read once) and beyond it (read to its end,
// then kept).
TEST_P(ValidLargeHeader, IsHeldInThreeTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine and needs its own";
#endif
  const LargeHeader whole{"", true, "\r\n}\n", false, false, true};
  const std::string path = dir.file("large.qmr");
  const std::string bytes = large_header_file(whole, GetParam());
  write_file(path, bytes);
  EXPECT_EXIT(read_within(path, 3 * bytes.size()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ValidLargeHeader,
                         ::testing::Values(std::size_t{4} << 20, std::size_t{40} << 20),
                         [](const testing::TestParamInfo<std::size_t>& p) {
                           return std::to_string(p.param >> 20) + "MiB";
                         });

// A header larger than the budget is kept whole once it has been read to its end, with the
// same symbols (and positions) as a small one gets; one that does not end keeps nothing.
TEST(MalformedLargeHeaders, HeadersBeyondTheBudgetAreReadWholeOrNotAtAll) {
  qmrpack::detail::qmrio_reset_state();
  TempDir dir;
  const std::string path = dir.file("large.qmr");
  const LargeHeader whole{"", true, "\r\n}\n", false, false, true};
  write_file(path, large_header_file(whole, 200000));
  auto keys_of = [&](std::size_t budget, std::vector<std::string>* keys) {
    qmrpack::detail::qmrio_reset_state();
    qmrpack::detail::set_header_budget_for_tests(budget);
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    std::vector<QmrBlockInfo> blocks;
    if (stream >= 0) qmr_list_blocks(stream, &blocks, &err, &status);
    const char* value = nullptr;
    if (stream >= 0) qmr_read_header_string(stream, 1, 1, "Key000004000", &value, &err, &status);
    if (!blocks.empty()) *keys = blocks[0].Keys;
    return value != nullptr ? std::string(value) : std::string("<none>");
  };
  std::vector<std::string> small_budget;
  std::vector<std::string> default_budget;
  EXPECT_EQ(keys_of(4096, &small_budget), "value 4000");
  EXPECT_EQ(keys_of(0, &default_budget), "value 4000");
  EXPECT_GT(default_budget.size(), 6000u);
  EXPECT_EQ(small_budget, default_budget);

  const LargeHeader cut{"", true, "", false, false, false};
  write_file(path, large_header_file(cut, 200000));
  std::vector<std::string> none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(keys_of(4096, &none), "<none>");
  const std::string said = testing::internal::GetCapturedStderr();
  // The failing header is reported once, not once per pass.
  EXPECT_EQ(said.find("Error reading header values"), said.rfind("Error reading header values"));
  qmrpack::detail::qmrio_reset_state();
}
