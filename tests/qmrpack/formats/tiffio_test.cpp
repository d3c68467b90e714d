/*
 * Checks that TIFF files open and read back correctly through the qmr_ calls, and that damaged
 * ones fail with an error code and a single line on stderr. Most inputs are built in memory: a
 * Page is edited, tiff() lays the pages out as bytes, and open_bytes writes them to a temporary
 * file and opens it. One test has Python's tifffile write the file instead. Images are numbered
 * from 1 and read back with read_image, then compared with values known beforehand. The fixture
 * resets the library's state around each test.
 */
#include "qmrpack/formats/tiffio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"

namespace {

using namespace qmrpack::detail;
using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

// ---- a small writer of little-endian TIFF files, for files that lie -----------------------

struct Page {
  // The defaults give 4 x 3 pixels of 16 bits in one strip, 24 bytes, which shorts(12, ...) fills
  // exactly.
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;  // SampleFormat
  std::uint16_t samples = 1;
  // Must not be zero, since tiff() divides by it to count the strips.
  std::uint32_t rows_per_strip = 3;
  std::string data;  // the strips, one after the other
  // When set, replace what the page says of its strips.
  std::vector<std::uint32_t> offsets;
  // Set together with offsets: once offsets is non-empty, tiff() computes neither table and takes
  // both as given.
  std::vector<std::uint32_t> counts;
  // Makes tiff() write tags 322 and 323, the tile width and length, in place of the strip tags 273
  // and 279, so the page claims tiles but has no table saying where they are.
  bool tiled = false;
  std::uint16_t compression = 1;
};

// Appends the low `bytes` bytes of v, lowest first, so 42 in 2 bytes becomes 2a 00. Higher bits
// are dropped.
void put(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Overwrites four bytes already in s, so at + 4 must not exceed its size.
void set_at(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Builds the whole file in one pass. Each directory's position is known only once its page's data
// and tables are written, so a zero link is put down first and patched later through `link`. The
// header takes 8 bytes, so the first page's data begins at offset 8. Nothing checks data against
// the declared size, which lets a page claim far more than it holds.
std::string tiff(const std::vector<Page>& pages) {
  std::string s = "II";
  put(s, 42, 2);
  const std::size_t first_link = s.size();
  put(s, 0, 4);
  std::size_t link = first_link;
  for (const Page& p : pages) {
    // Rounds up, so 10 rows in strips of 3 make (10 + 2) / 3 = 4 strips.
    const std::uint32_t strips = (p.height + p.rows_per_strip - 1) / p.rows_per_strip;
    const std::size_t strip_len = std::size_t{p.width} * p.rows_per_strip * p.bits / 8;
    // Data first, then the strip tables, then the directory.
    const auto data_at = static_cast<std::uint32_t>(s.size());
    s += p.data;
    std::vector<std::uint32_t> offsets = p.offsets;
    std::vector<std::uint32_t> counts = p.counts;
    if (offsets.empty()) {
      for (std::uint32_t i = 0; i < strips; ++i) {
        offsets.push_back(data_at + static_cast<std::uint32_t>(i * strip_len));
        // The last strip may be short: with 10 rows in strips of 3, strip 3 holds min(3, 10 - 9) =
        // 1 row.
        const std::size_t rows =
            std::min<std::size_t>(p.rows_per_strip, p.height - i * p.rows_per_strip);
        counts.push_back(static_cast<std::uint32_t>(rows * p.width * p.bits / 8));
      }
    }
    const auto offsets_at = static_cast<std::uint32_t>(s.size());
    for (std::uint32_t o : offsets) put(s, o, 4);
    const auto counts_at = static_cast<std::uint32_t>(s.size());
    for (std::uint32_t c : counts) put(s, c, 4);
    // TIFF requires a directory to start on an even offset.
    if (s.size() % 2) s += '\0';
    set_at(s, link, static_cast<std::uint32_t>(s.size()));
    struct Entry {
      std::uint16_t tag, type;
      std::uint32_t count, value;
    };
    const auto n = static_cast<std::uint32_t>(offsets.size());
    // Each entry is tag, type (3 is a 16-bit and 4 a 32-bit integer), count and value. A value
    // that fits in four bytes is stored in the entry itself, so a single strip's offset and byte
    // count go in directly, while longer tables are referred to by their position.
    std::vector<Entry> e = {
        {256, 4, 1, p.width},
        {257, 4, 1, p.height},
        {258, 3, 1, p.bits},
        {259, 3, 1, p.compression},
        {262, 3, 1, 1},
        {p.tiled ? std::uint16_t{322} : std::uint16_t{273}, 4, n, n == 1 ? offsets[0] : offsets_at},
        {277, 3, 1, p.samples},
        {278, 4, 1, p.rows_per_strip},
        {p.tiled ? std::uint16_t{323} : std::uint16_t{279}, 4, n, n == 1 ? counts[0] : counts_at},
        {339, 3, 1, p.format},
    };
    put(s, e.size(), 2);
    for (const Entry& x : e) {
      put(s, x.tag, 2);
      put(s, x.type, 2);
      put(s, x.count, 4);
      put(s, x.value, 4);
    }
    // The four bytes after the entries link to the next directory. They stay zero, ending the
    // chain, unless another page patches them.
    link = s.size();
    put(s, 0, 4);
  }
  return s;
}

// Makes n consecutive 16-bit values from start, wrapping to 0 after 65535.
std::string shorts(std::size_t n, std::uint16_t start) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) put(s, static_cast<std::uint16_t>(start + i), 2);
  return s;
}

class Tiffio : public ::testing::Test {
 protected:
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  int open_path(const std::string& path, int* err, std::string* messages) {
    int status = 0;
    testing::internal::CaptureStderr();
    const int stream = qmr_open_data_file(path.c_str(), "read", err, &status);
    *messages = testing::internal::GetCapturedStderr();
    return stream;
  }

  // Reuses one file name, so a later call in the same test replaces the earlier file.
  int open_bytes(const std::string& bytes, int* err, std::string* messages) {
    const std::string path = dir_.file("f.tif");
    write_file(path, bytes);
    return open_path(path, err, messages);
  }

  // Gives "<missing>" on failure so that tests can compare an absent key like any other value.
  static std::string header(int stream, QmrLong image, const char* key) {
    const char* value = nullptr;
    int err = 0;
    int status = 0;
    if (qmr_read_header_string(stream, image, 1, key, &value, &err, &status) != 1 ||
        status != status_success) {
      return "<missing>";
    }
    return value;
  }

  // Image `image` as machine type `type` into `bytes` bytes; empty with the messages on failure.
  static std::string read_image(int stream, QmrLong image, int type, std::size_t bytes,
                                std::string* messages, int* err) {
    std::string out(bytes, '\0');
    QmrLong* pdim = nullptr;
    std::size_t size = bytes;
    void* data = out.data();
    int status = 0;
    testing::internal::CaptureStderr();
    qmr_read_data(stream, image, 1, &pdim, &size, &data, type, err, &status);
    *messages = testing::internal::GetCapturedStderr();
    if (status != status_success) return {};
    // The call receives the address of the pointer and may leave it aimed at another buffer, in
    // which case the pixels are copied back into out.
    if (data != out.data()) std::memcpy(out.data(), data, bytes);
    return out;
  }

  TempDir dir_;
};

TEST_F(Tiffio, PagesWrittenByTifffile) {
  // Pages of every type the reader takes, one compressed, and a Pilatus header; each page's
  // values are also written raw (little-endian) for the comparison.
  const std::string script =
      "import numpy as np, tifffile, sys\n"
      "d = sys.argv[1]\n"
      "rng = np.random.default_rng(5)\n"
      "pil = '# Pixel_size 75e-6 m x 75e-6 m\\r\\n# Beam_xy (10.5, 20.25) pixels\\r\\n'"
      " '# Wavelength 0.8 A\\r\\n# Detector_distance 350 mm\\r\\n# Exposure_time 1 s\\r\\n'"
      " '# Count_cutoff 1000 counts\\r\\n'\n"
      "pages = [rng.integers(0, 255, (7, 9)).astype('u1'),\n"
      "         rng.integers(0, 65535, (7, 9)).astype('u2'),\n"
      "         rng.integers(0, 2**32 - 1, (7, 9), dtype='u8').astype('u4'),\n"
      "         rng.random((7, 9)).astype('f4'),\n"
      "         rng.integers(-3, 2000, (7, 9)).astype('i4')]\n"
      "with tifffile.TiffWriter(d + '/t.tif') as w:\n"
      "    for i, p in enumerate(pages):\n"
      "        w.write(p, description=pil if i == 4 else None, rowsperstrip=3,\n"
      "                compression='zlib' if i == 1 else None)\n"
      "for i, p in enumerate(pages):\n"
      "    p.astype('<f8').tofile(d + '/p%d.raw' % (i + 1))\n";
  write_file(dir_.file("make.py"), script);
  const std::string command =
      "/usr/bin/python3 " + dir_.file("make.py") + " " + dir_.path().string();
  // Needs numpy and tifffile in the system Python; without them the test fails here rather than
  // being skipped.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  int err = -5;
  std::string messages;
  const int stream = open_path(dir_.file("t.tif"), &err, &messages);
  ASSERT_GE(stream, 0) << messages;
  const char* const types[] = {"UnsignedByte", "UnsignedShort", "UnsignedInteger", "FloatValue",
                               "SignedInteger"};
  for (QmrLong image = 1; image <= 5; ++image) {
    SCOPED_TRACE(image);
    EXPECT_EQ(header(stream, image, "Dim_1"), "9");
    EXPECT_EQ(header(stream, image, "Dim_2"), "7");
    EXPECT_EQ(header(stream, image, "DataType"), types[image - 1]);
    // The raw files hold 8-byte doubles, which represent the values of all five pixel types
    // exactly: 7 x 9 = 63 values, 504 bytes.
    const std::string raw = read_file(dir_.file("p" + std::to_string(image) + ".raw"));
    ASSERT_EQ(raw.size(), 63 * 8u);
    const std::string got = read_image(stream, image, MFloat, 63 * 4, &messages, &err);
    ASSERT_EQ(got.size(), 63 * 4u) << messages;
    // Of the Pilatus page, negative counts and counts above the cutoff are the dummy.
    EXPECT_EQ(header(stream, image, "Dummy"), image == 5 ? "-2147483648" : "<missing>");
    for (std::size_t i = 0; i < 63; ++i) {
      double want = 0.0;
      float value = 0.0F;
      std::memcpy(&want, raw.data() + 8 * i, 8);
      std::memcpy(&value, got.data() + 4 * i, 4);
      // Mirrors the expected masking: -1 and 1001 become the dummy, while 0 and 1000 are kept. The
      // dummy is -2^31, which a float holds exactly.
      if (image == 5 && (want < 0.0 || want > 1000.0)) want = -2147483648.0;
      EXPECT_EQ(value, static_cast<float>(want)) << i;
    }
  }
  // Lengths come back in metres: 0.8 A is 8e-11 and 350 mm is 0.35.
  const std::pair<const char*, const char*> keys[] = {
      {"PSize_1", "7.5e-05"},  {"Center_1", "10.5"},       {"Center_2", "20.25"},
      {"WaveLength", "8e-11"}, {"SampleDistance", "0.35"}, {"Time", "1"}};
  for (const auto& [key, value] : keys) EXPECT_EQ(header(stream, 5, key), value) << key;
  // The fifth page's header values must not show up on the first page.
  EXPECT_EQ(header(stream, 1, "PSize_1"), "<missing>");
  qmr_close_data_file(stream, nullptr, nullptr);
}

TEST_F(Tiffio, ManyPagesAreFoundDirectly) {
  std::vector<Page> pages(3000);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Page i starts at value i, so each image is recognisable by its content: image 1700 must
    // begin with 1699.
    pages[i].data = shorts(12, static_cast<std::uint16_t>(i));
  }
  int err = -5;
  std::string messages;
  const int stream = open_bytes(tiff(pages), &err, &messages);
  ASSERT_GE(stream, 0) << messages;
  // The order jumps from last to first to middle, so reading cannot depend on going forward
  // through the pages.
  for (const QmrLong image : {3000, 1, 1700}) {
    const std::string got = read_image(stream, image, MUnsignedShort, 24, &messages, &err);
    EXPECT_EQ(got, shorts(12, static_cast<std::uint16_t>(image - 1))) << image << messages;
  }
  qmr_close_data_file(stream, nullptr, nullptr);
}

TEST_F(Tiffio, HostileFilesEndInOneLine) {
  // Starts from a valid page and applies one change before tiff() runs, so strip counts and sizes
  // follow the changed fields unless the tables are replaced too.
  auto one = [](auto change) {
    Page p;
    p.data = shorts(12, 1);
    change(p);
    return tiff({p});
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // of opening; "" when opening succeeds and reading fails
    const char* read_message;
  };
  std::vector<Case> cases = {
      {"huge dimensions", one([](Page& p) {
         p.width = p.height = 100000;
         p.rows_per_strip = 1;
       }),
       "more than the library holds", ""},
      {"more rows than the file holds", one([](Page& p) {
         p.width = 0x4000000;
         p.height = 10;
       }),
       "more than its file of", ""},
      {"two samples", one([](Page& p) { p.samples = 2; }), "2 samples per pixel", ""},
      {"64-bit floats", one([](Page& p) {
         p.bits = 64;
         p.format = 3;
       }),
       "holds samples of 64", ""},
      {"tiles without their offsets", one([](Page& p) { p.tiled = true; }), "TileOffsets", ""},
      {"directory beyond the end", std::string("II*\0\xff\xff\0\0", 8), "cannot be read", ""},
      {"cut directory", one([](Page&) {}).substr(0, 40), "", ""},
      {"strip beyond the end", one([](Page& p) {
         p.offsets = {100000};
         p.counts = {24};
       }),
       nullptr, "strip 0"},
      {"compressed strip of a size that lies", one([](Page& p) {
         p.compression = 8;
         p.offsets = {8};
         p.counts = {0x7fffffff};
       }),
       nullptr, "strip 0"},
      {"compressed strip shorter than its rows", one([](Page& p) {
         p.compression = 8;
         // The strip has to yield 4 x 3 x 2 = 24 bytes, far more than this stream unpacks to.
         p.data = std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);  // 2 bytes
       }),
       nullptr, "strip 0"},
  };
  {
    // Pages of one pixel take 136 bytes each, which keeps the file near 9 MB.
    std::vector<Page> pages(TiffMaxPages + 1);
    for (Page& p : pages) {
      p.width = p.height = p.rows_per_strip = 1;
      p.data = shorts(1, 3);
    }
    cases.push_back({"more pages than the limit", tiff(pages), "has more than 65536 pages", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = -5;
    std::string messages;
    const int stream = open_bytes(c.bytes, &err, &messages);
    // A null message means opening must succeed and the read must fail. An empty one still demands
    // a failed open but accepts any wording, because find("") matches everywhere.
    if (c.message != nullptr) {
      EXPECT_EQ(stream, -1);
      EXPECT_EQ(err, CouldNotOpenFile);
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
      // The first newline must also be the last character. Empty output would pass this too, as
      // both sides become npos, but the prefix check that follows rejects it.
      EXPECT_EQ(messages.find('\n'), messages.size() - 1) << "one line: " << messages;
      EXPECT_EQ(messages.rfind("ERROR: open_as_tiff_file: ", 0), 0u) << messages;
      // The checks above do not stop the test, so a file that opened unexpectedly is closed before
      // the next case.
      if (stream >= 0) qmr_close_data_file(stream, nullptr, nullptr);
      continue;
    }
    ASSERT_GE(stream, 0) << messages;
    const std::string got = read_image(stream, 1, MUnsignedShort, 24, &messages, &err);
    EXPECT_TRUE(got.empty()) << testing::PrintToString(
        std::vector<unsigned char>(got.begin(), got.end()));
    EXPECT_EQ(err, CouldNotGetBinaryArray);
    EXPECT_NE(messages.find(c.read_message), std::string::npos) << messages;
    EXPECT_EQ(messages.rfind("ERROR: get_binary_array: page 1 of ", 0), 0u) << messages;
    EXPECT_EQ(messages.find('\n'), messages.size() - 1) << "one line: " << messages;
    qmr_close_data_file(stream, nullptr, nullptr);
  }
}

TEST_F(Tiffio, UncompressedStripsAreReadWhereTheirRowsAre) {
  // libtiff reads an uncompressed strip's rows from its offset whatever its byte count says; the
  // rows are in the file, so the image is whole.
  for (const std::uint32_t count : {10u, 0x7fffffffu}) {
    SCOPED_TRACE(count);
    Page p;
    p.data = shorts(12, 1);
    // Offset 8 is where the data really starts, right after the header, so only the byte count is
    // wrong.
    p.offsets = {8};
    p.counts = {count};
    int err = -5;
    std::string messages;
    const int stream = open_bytes(tiff({p}), &err, &messages);
    ASSERT_GE(stream, 0) << messages;
    EXPECT_EQ(read_image(stream, 1, MUnsignedShort, 24, &messages, &err), shorts(12, 1))
        << messages;
    qmr_close_data_file(stream, nullptr, nullptr);
  }
}

}  // namespace
