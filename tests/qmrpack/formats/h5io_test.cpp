#include "qmrpack/formats/h5io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qmrpack/formats/h5io_internal.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"

namespace {

using namespace qmrpack::detail;
using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

const std::string kScript = std::string(VORN_SOURCE_DIR) + "/tests/support/h5fixture.py";

// The Python that imports h5py, hdf5plugin (empty: none).
const std::string& python() { return vorn_test::python_with("h5py, hdf5plugin"); }

// Runs the fixture script with `args`; fails the test when it cannot.
void fixture(const std::string& args) {
  ASSERT_FALSE(python().empty())
      << "no python3 imports h5py and hdf5plugin: install python3-h5py and python3-hdf5plugin "
         "(make deps)";
  const std::string command = python() + " " + kScript + " " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Each fixture set is written once, into a directory shared by the tests of the suite.
class H5io : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    for (const char* kind :
         {"stack", "plain", "links", "filter", "corrupt", "shapes", "codecs", "hostile", "multi"}) {
      fixture(std::string(kind) + " " + dir_->path().string());
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // Opens `name` for reading; the standard error of the open in `messages` (O) when given.
  static int open(const std::string& name, int* error, std::string* messages = nullptr) {
    int status = -5;
    testing::internal::CaptureStderr();
    const int stream = qmr_open_data_file(name.c_str(), "read", error, &status);
    const std::string text = testing::internal::GetCapturedStderr();
    if (messages != nullptr) *messages = text;
    EXPECT_EQ(status, stream >= 0 ? status_success : status_error);
    return stream;
  }

  // Image `number` as machine type `T` (`mtype`); empty when it cannot be read, with the error.
  template <class T>
  static std::vector<T> image(int stream, QmrLong number, int mtype, int* error,
                              QmrLong* dim = nullptr) {
    QmrLong d[3] = {2, 0, 0};
    QmrLong* pdim = d;
    std::size_t size = 0;
    void* data = nullptr;
    int status = -5;
    qmr_read_data(stream, number, 1, &pdim, &size, &data, mtype, error, &status);
    if (status != status_success) return {};
    if (dim != nullptr) std::memcpy(dim, d, sizeof d);
    const auto* values = static_cast<const T*>(data);
    return std::vector<T>(values, values + static_cast<std::size_t>(d[1]) * d[2]);
  }

  static std::string value(int stream, QmrLong number, const char* key) {
    const char* text = nullptr;
    int error = 0;
    int status = -5;
    qmr_read_header_string(stream, number, 1, key, &text, &error, &status);
    return status == status_success && text != nullptr ? text : "(missing)";
  }

  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> H5io::dir_;

TEST_F(H5io, MasterFramesEqualTheFramesWrittenAsQmr) {
  int error = 0;
  const int h5 = open(file("master.h5"), &error);
  ASSERT_GE(h5, 0) << error;
  const int qmr = open(file("frames.qmr"), &error);
  ASSERT_GE(qmr, 0);
  for (QmrLong n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    QmrLong dim[3] = {0, 0, 0};
    const std::vector<float> got = image<float>(h5, n, MFloat, &error, dim);
    EXPECT_EQ(dim[1], 24);
    EXPECT_EQ(dim[2], 20);
    EXPECT_EQ(got, image<float>(qmr, n, MFloat, &error));
    EXPECT_EQ(image<double>(h5, n, MDouble, &error), image<double>(qmr, n, MDouble, &error));
    EXPECT_EQ(image<std::int32_t>(h5, n, MLong, &error),
              image<std::int32_t>(qmr, n, MLong, &error));
  }
  // Pixels the fixture sets apart (column + 24 x row): a masked pixel and a value above the
  // saturation value become the dummy, the saturation value itself stays.
  const std::vector<double> first = image<double>(h5, 1, MDouble, &error);
  ASSERT_EQ(first.size(), 480u);
  EXPECT_EQ(first[2], 4294967295.0);                                           // mask bit 1
  EXPECT_EQ(first[5 + 24 * 3], 4294967295.0);                                  // 60000 > 50000
  EXPECT_EQ(image<double>(h5, 3, MDouble, &error)[7 + 24 * 7], 4294967295.0);  // 50001
  EXPECT_EQ(image<double>(h5, 4, MDouble, &error)[0], 50000.0);
  EXPECT_EQ(image<double>(h5, 2, MDouble, &error)[11 + 24 * 10], 4294967295.0);  // mask bit 2
  QmrLong dim[3] = {2, 0, 0};
  QmrLong* pdim = dim;
  std::size_t size = 0;
  int status = -5;
  qmr_read_data_dimension(h5, 4, 1, &pdim, &size, &error, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(size, 480u * 4u);
  EXPECT_TRUE(image<float>(h5, 5, MFloat, &error).empty());
  EXPECT_EQ(error, CouldNotFindHeader);
}

// The stored chunks the reader decodes itself read as the library reads the same frames
// stored uncompressed, for every type and pipeline: several bitshuffle blocks with a rest and
// items outside every block, LZ4 blocks that did not shrink, shuffled bytes.
TEST_F(H5io, DecodedChunksEqualTheUncompressedFrames) {
  const char* types[] = {"uint8", "int16",   "uint16",  "uint32",
                         "int32", "float32", "float64", "int8"};
  const char* codecs[] = {"bslz4", "bslz4_256", "lz4", "gzip", "shuffle_gzip", "none"};
  for (const char* type : types) {
    for (const char* shape : {"small", "wide"}) {
      const std::string group = file("codecs.h5") + "::/" + type + "/" + shape + "/";
      for (const char* codec : codecs) {
        SCOPED_TRACE(group + codec);
        qmrio_reset_state();
        int error = 0;
        const int plain = open(group + "plain", &error);
        const int coded = open(group + codec, &error);
        ASSERT_GE(plain, 0);
        ASSERT_GE(coded, 0);
        for (QmrLong n = 1; n <= (std::string(shape) == "small" ? 3 : 2); ++n) {
          const std::vector<double> want = image<double>(plain, n, MDouble, &error);
          ASSERT_FALSE(want.empty());
          // Bit for bit, also where values are NaN.
          const std::vector<double> got = image<double>(coded, n, MDouble, &error);
          ASSERT_EQ(got.size(), want.size());
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << n;
        }
      }
    }
  }
}

// Chunks of 4 frames of a stack of 10 (the last chunk holds 2 frames and fill) read as h5py
// reads them, for every pipeline the reader decodes itself and in orders that start in the
// middle of a chunk, leave one and come back, go backwards and end on the last frame; from
// one stream, and from two streams on one file in turns.
TEST_F(H5io, FramesOfChunksOfSeveralFramesAreTheFramesH5pyReads) {
  const std::vector<std::vector<QmrLong>> orders = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {6, 1, 7, 10, 4, 9, 5}};
  for (const char* type : {"uint16", "uint32", "float32"}) {
    for (const char* codec :
         {"gzip", "shuffle_gzip", "lz4", "lz4_1000", "lz4_8", "bslz4", "none"}) {
      const std::string name = std::string(type) + "_" + codec;
      const std::string bytes = read_file(file("multi_" + name + ".raw"));
      std::vector<double> want;
      const auto convert = [&](auto item) {
        using T = decltype(item);
        std::vector<T> values(bytes.size() / sizeof(T));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        want.assign(values.begin(), values.end());
      };
      if (std::string(type) == "uint16") {
        convert(std::uint16_t{});
      } else if (std::string(type) == "uint32") {
        convert(std::uint32_t{});
      } else {
        convert(float{});
      }
      ASSERT_EQ(want.size(), 10u * 37u * 53u) << name;
      for (const auto& order : orders) {
        for (const bool two : {false, true}) {
          SCOPED_TRACE(testing::Message() << name << (two ? " two streams" : " one stream"));
          qmrio_reset_state();
          int error = 0;
          const std::string path = file("multi.h5") + "::/" + type + "/" + codec;
          const int first = open(path, &error);
          const int second = two ? open(path, &error) : first;
          ASSERT_GE(first, 0);
          ASSERT_GE(second, 0);
          for (std::size_t k = 0; k < order.size(); ++k) {
            const std::vector<double> got =
                image<double>(k % 2 == 0 ? first : second, order[k], MDouble, &error);
            ASSERT_EQ(got.size(), 37u * 53u) << "frame " << order[k];
            EXPECT_EQ(std::memcmp(got.data(), want.data() + (order[k] - 1) * 37 * 53,
                                  got.size() * sizeof(double)),
                      0)
                << "read " << k << ": frame " << order[k];
          }
          EXPECT_TRUE(image<double>(first, 11, MDouble, &error).empty());
        }
      }
    }
  }
}

// Chunks of several frames that would decode to more than the reader's limit (lowered here to
// 4 KiB) are read through the library's pipeline in the helper process: their frames are
// still h5py's, and a damaged chunk still ends with one line, the library's.
TEST_F(H5io, ChunksAboveTheLimitGoThroughTheLibrary) {
  h5_set_decoded_chunk_limit_for_tests(4096);
  for (const char* codec : {"gzip", "lz4", "bslz4", "none"}) {
    SCOPED_TRACE(codec);
    const std::string bytes = read_file(file(std::string("multi_uint32_") + codec + ".raw"));
    std::vector<std::uint32_t> want(bytes.size() / 4);
    std::memcpy(want.data(), bytes.data(), want.size() * 4);
    ASSERT_EQ(want.size(), 10u * 37u * 53u);
    qmrio_reset_state();
    int error = 0;
    const int stream = open(file("multi.h5") + "::/uint32/" + codec, &error);
    ASSERT_GE(stream, 0);
    for (QmrLong n : {1, 2, 5, 10}) {
      const std::vector<double> got = image<double>(stream, n, MDouble, &error);
      ASSERT_EQ(got.size(), 37u * 53u) << n;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + (n - 1) * 37 * 53)) << n;
    }
  }
  for (const char* name : {"lz4_cut", "bslz4_claim"}) {
    SCOPED_TRACE(name);
    qmrio_reset_state();
    int error = 0;
    const int stream = open(file("multi_hostile.h5") + "::/" + name, &error);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(image<float>(stream, 1, MFloat, &error).size(), 480u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(image<float>(stream, 5, MFloat, &error).empty());
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, CouldNotGetBinaryArray);
    // Not the reader's own decoder's words.
    EXPECT_EQ(messages.find("chunk is cut"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("claims another size"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
  h5_set_decoded_chunk_limit_for_tests(0);
}

// A damaged second chunk of 4 frames fails each of its frames with one line, the one that ends
// the stack as well; the frames of the first chunk read.
TEST_F(H5io, DamagedChunksOfSeveralFramesEndWithOneLine) {
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"lz4_claim", "the LZ4 chunk claims another size than its frame"},
      {"bslz4_claim", "the bitshuffle chunk claims another size than its frame"},
      {"lz4_cut", "the LZ4 chunk is cut"},
      {"bslz4_cut", "the bitshuffle chunk is cut"},
      {"gzip_cut", "the chunk's zlib stream is damaged or cut"},
      {"oversized",
       "its stored chunk of 73697 bytes is larger than 4 frames of 1920 bytes can be encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    const int stream = open(file("multi_hostile.h5") + "::/" + c.name, &error);
    ASSERT_GE(stream, 0);
    for (QmrLong n : {1, 4}) EXPECT_EQ(image<float>(stream, n, MFloat, &error).size(), 480u);
    for (QmrLong n : {5, 6, 5}) {
      testing::internal::CaptureStderr();
      EXPECT_TRUE(image<float>(stream, n, MFloat, &error).empty()) << n;
      const std::string messages = testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, CouldNotGetBinaryArray);
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
      EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
      EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    }
    EXPECT_EQ(image<float>(stream, 2, MFloat, &error).size(), 480u);
  }
}

// The frame after one read is read ahead: any order of reads, repeats and skips, from one
// stream or from two on one file in turns, gives every frame as the library reads it.
TEST_F(H5io, FramesReadInAnyOrderAreTheFramesAskedFor) {
  const std::vector<std::vector<QmrLong>> orders = {
      {1, 2, 3}, {3, 2, 1}, {1, 3, 2}, {2, 2, 1, 1, 3, 3}, {1, 2, 1, 2, 3}, {3, 1, 2, 3}};
  for (const char* codec : {"bslz4", "lz4", "gzip"}) {
    const std::string group = file("codecs.h5") + "::/uint32/small/";
    qmrio_reset_state();
    int error = 0;
    const int plain = open(group + "plain", &error);
    ASSERT_GE(plain, 0);
    std::vector<std::vector<double>> want(4);
    for (QmrLong n = 1; n <= 3; ++n) {
      want[n] = image<double>(plain, n, MDouble, &error);
      ASSERT_FALSE(want[n].empty());
    }
    for (const auto& order : orders) {
      for (const bool two : {false, true}) {
        SCOPED_TRACE(testing::Message() << codec << (two ? " two streams" : " one stream"));
        const int first = open(group + codec, &error);
        const int second = two ? open(group + codec, &error) : first;
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        for (std::size_t k = 0; k < order.size(); ++k) {
          const int stream = k % 2 == 0 ? first : second;
          EXPECT_EQ(image<double>(stream, order[k], MDouble, &error), want[order[k]])
              << "read " << k << ": frame " << order[k];
        }
        int status = 0;
        qmr_close_data_file(first, &error, &status);
        if (two) qmr_close_data_file(second, &error, &status);
      }
    }
  }
}

TEST_F(H5io, HeaderValuesComeFromTheNexusMetadataInMetres) {
  int error = 0;
  const int h5 = open(file("master.h5"), &error);
  ASSERT_GE(h5, 0);
  const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"Dim_1", "24"},
      {"Dim_2", "20"},
      {"DataType", "UnsignedInteger"},
      {"Compression", "None"},
      {"Title", "Lysozyme series 3"},
      {"Center_1", "11.25"},
      {"Center_2", "9.5"},
      {"PSize_1", "7.5e-05"},
      {"PSize_2", "7.5e-05"},        // 0.075 mm
      {"SampleDistance", "0.1205"},  // 120.5 mm
      {"Dummy", "4294967295"},       // the overflow value of a 32-bit counter
      {"DDummy", "42949.67"},        // the tolerance of that dummy
      {"RasterOrientation", "(missing)"},
  };
  for (QmrLong n : {1, 4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " of image " + std::to_string(n));
      EXPECT_EQ(value(h5, n, c.key), c.text);
    }
  }
  // 12400 eV: h c / E.
  const double wavelength = std::strtod(value(h5, 2, "WaveLength").c_str(), nullptr);
  EXPECT_NEAR(wavelength, 0.99987257e-10, 1e-17);
}

TEST_F(H5io, DatasetsNamedAfterTheFileName) {
  const struct {
    const char* name;
    QmrLong images;
    QmrLong dim1;
    QmrLong dim2;
    const char* type;
    QmrLong image;
    std::size_t pixel;
    double value;
  } cases[] = {
      {"plain.h5::/images", 3, 6, 5, "UnsignedShort", 2, 7, 37.0},
      {"plain.h5::images", 3, 6, 5, "UnsignedShort", 3, 29, 89.0},
      {"plain.h5::/single", 1, 4, 3, "FloatValue", 1, 11, 2.0},
      {"master.h5::/entry/data/data_000002", 2, 24, 20, "UnsignedInteger", 1, 7 + 24 * 7,
       4294967295.0},
      {"data_000001.h5::/entry/data/data", 2, 24, 20, "UnsignedInteger", 1, 5 + 24 * 3, 60000.0},
      {"master.h5::/entry/data", 4, 24, 20, "UnsignedInteger", 4, 0, 50000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    const int stream = open(file(c.name), &error);
    ASSERT_GE(stream, 0) << error;
    std::vector<QmrBlockInfo> blocks;
    int status = -5;
    qmr_list_blocks(stream, &blocks, &error, &status);
    EXPECT_EQ(status, status_success);
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(c.images));
    for (const QmrBlockInfo& b : blocks) {
      EXPECT_EQ(b.Dim, (std::vector<QmrLong>{2, c.dim1, c.dim2}));
      EXPECT_STREQ(qmr_datatype2string(b.DataType), c.type);
    }
    const std::vector<double> data = image<double>(stream, c.image, MDouble, &error);
    ASSERT_GT(data.size(), c.pixel);
    EXPECT_EQ(data[c.pixel], c.value);
  }
  // Without metadata no dummy is defined: the file lacks it.
  int error = 0;
  const int stream = open(file("plain.h5::/images"), &error);
  EXPECT_EQ(value(stream, 1, "Dummy"), "(missing)");
  EXPECT_EQ(value(stream, 1, "Center_1"), "(missing)");
}

TEST_F(H5io, LinksMustStayBeneathTheDirectory) {
  const struct {
    const char* name;
    const char* message;  // part of the one line on standard error; null: opens
  } cases[] = {
      {"inside/absolute.h5", "is refused: it leads outside the directory of"},
      {"inside/dotdot.h5", "to \"../outside/far.h5\" is refused"},
      {"inside/symlink.h5", "to \"escape.h5\" is refused: it leads outside"},
      {"inside/missing.h5", "to \"nothing_000001.h5\" leads to no file"},
      {"inside/vds_out.h5", "the virtual dataset /entry/data/data_000001 to"},
      {"inside/vds_in.h5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    std::string messages;
    const int stream = open(file(c.name), &error, &messages);
    if (c.message == nullptr) {
      ASSERT_GE(stream, 0) << messages;
      const std::vector<double> data = image<double>(stream, 1, MDouble, &error);
      ASSERT_EQ(data.size(), 480u);
      EXPECT_EQ(data[2], 4294967295.0);  // masked
      continue;
    }
    EXPECT_EQ(stream, -1);
    EXPECT_EQ(error, CouldNotOpenFile);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    // A failed open leaves no stream behind.
    int status = -5;
    EXPECT_EQ(qmr_search_stream(file(c.name).c_str(), "read", &error, &status), -1);
  }
}

TEST_F(H5io, DamagedFilesEndWithTheirErrors) {
  // A truncated data file of a master, a file cut right after its signature, and a file that
  // is the signature followed by nothing of HDF5.
  TempDir damaged;
  for (const char* name : {"master.h5", "data_000001.h5", "data_000002.h5"}) {
    std::filesystem::copy_file(file(name), damaged.file(name));
  }
  const std::string data2 = read_file(file("data_000002.h5"));
  write_file(damaged.file("data_000002.h5"), data2.substr(0, data2.size() - 600));
  write_file(damaged.file("signature.h5"), std::string("\x89HDF\r\n\x1a\n", 8));
  write_file(damaged.file("garbage.h5"),
             std::string("\x89HDF\r\n\x1a\n", 8) + std::string(600, 'x'));
  const struct {
    std::string name;
    int open_error;  // RoutineSucceeded: opens, then reading `frame` fails
    QmrLong frame;
    const char* message;
  } cases[] = {
      {damaged.file("master.h5"), CouldNotOpenFile, 0,
       "data_000002.h5 cannot be read as an HDF5 file (truncated or damaged)"},
      {damaged.file("signature.h5"), CouldNotOpenFile, 0, "truncated or damaged"},
      {damaged.file("garbage.h5"), CouldNotOpenFile, 0, "truncated or damaged"},
      {file("badmask.h5"), CouldNotOpenFile, 0,
       "the pixel mask of 24 x 21 does not fit the frames of"},
      {file("rank4.h5::/data"), CouldNotOpenFile, 0, "has 4 dimensions"},
      {file("strings.h5::/data"), CouldNotOpenFile, 0, "not read as images"},
      {file("plain.h5"), CouldNotOpenFile, 0, "no NeXus entry with images"},
      {file("corrupt.h5::/entry/data/data"), RoutineSucceeded, 2,
       "frame 2 of /entry/data/data: its data cannot be read"},
      {file("nofilter.h5::/data"), RoutineSucceeded, 1,
       "the HDF5 filter 32766 that it needs is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    std::string messages;
    const int stream = open(c.name, &error, &messages);
    EXPECT_EQ(error, c.open_error);
    if (c.open_error != RoutineSucceeded) {
      EXPECT_EQ(stream, -1);
    } else {
      ASSERT_GE(stream, 0) << messages;
      // The frames before the damaged one read.
      for (QmrLong n = 1; n < c.frame; ++n) {
        EXPECT_EQ(image<float>(stream, n, MFloat, &error).size(), 480u);
      }
      testing::internal::CaptureStderr();
      EXPECT_TRUE(image<float>(stream, c.frame, MFloat, &error).empty());
      messages = testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, CouldNotGetBinaryArray);
    }
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
}

// Small files that would make a reader crash, read another file or take gigabytes are refused
// with one line, at the open where that can be seen there, else at the read of the frame.
TEST_F(H5io, HostileFilesAreRefusedWithOneLine) {
  const struct {
    const char* name;
    int open_error;  // RoutineSucceeded: opens, and reading frame 2 fails
    const char* message;
  } cases[] = {
      {"vds_self.h5::/data", CouldNotOpenFile, "has a source /data that is a virtual dataset"},
      {"vds_pair.h5::/a", CouldNotOpenFile, "has a source /b that is a virtual dataset itself"},
      {"vds_chain.h5::/data", CouldNotOpenFile, "a source /data that is a virtual dataset"},
      {"bigmask.h5", CouldNotOpenFile, "the pixel mask of 30000 x 30000 does not fit the frames"},
      {"manyframes.h5::/data", CouldNotOpenFile,
       "/data claims 1048576 frames, more than its stored data can hold"},
      {"huge_center.h5", CouldNotOpenFile, "the value of Center_1 is no finite number"},
      {"softcycle.h5", CouldNotOpenFile, "more than 64 links lead to"},
      {"bomb.h5::/data", RoutineSucceeded, "the chunk inflates to more than its frame"},
      {"bomb_shuffle.h5::/data", RoutineSucceeded, "the chunk inflates to more than its frame"},
      {"lz4_claim.h5::/data", RoutineSucceeded, "the LZ4 chunk claims another size than its frame"},
      {"bslz4_claim.h5::/data", RoutineSucceeded, "bitshuffle chunk claims another size than its"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    std::string messages;
    const int stream = open(file(c.name), &error, &messages);
    EXPECT_EQ(error, c.open_error);
    if (c.open_error != RoutineSucceeded) {
      EXPECT_EQ(stream, -1);
    } else {
      ASSERT_GE(stream, 0) << messages;
      EXPECT_EQ(image<float>(stream, 1, MFloat, &error).size(), 480u);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(image<float>(stream, 2, MFloat, &error).empty());
      messages = testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, CouldNotGetBinaryArray);
    }
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(messages.find("HDF5-DIAG"), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
}

// What the HDF5 library does with a file first runs in a helper process: one that takes more
// memory or time than it may is stopped, and the open ends with one line. The limits are
// lowered here so that a file of a few kB reaches them: its mask lists 16 M masked pixels.
TEST_F(H5io, TheHelperProcessIsStoppedAtItsLimits) {
  const struct {
    double seconds;
    std::uint64_t bytes;
    const char* message;
  } cases[] = {
      {30.0, std::uint64_t{48} << 20, "the HDF5 library takes more than 48 MiB on it"},
      {0.001, std::uint64_t{4} << 30, "the HDF5 library does not finish with it within 0.001 s"},
      {0.0, 0, nullptr},  // the limits of the programs: it opens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    qmrio_reset_state();
    h5_set_helper_limits_for_tests(c.seconds, c.bytes);
    int error = 0;
    std::string messages;
    const int stream = open(file("fullmask.h5"), &error, &messages);
    h5_set_helper_limits_for_tests(0.0, 0);
    if (c.message == nullptr) {
      EXPECT_GE(stream, 0) << messages;
      EXPECT_EQ(value(stream, 1, "Dummy"), "255");
      continue;
    }
    EXPECT_EQ(stream, -1);
    EXPECT_EQ(error, CouldNotOpenFile);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
}

// The limit of links counts the links of one chain, not all links of a master.
TEST_F(H5io, AMasterOfSeventyDataFilesOpens) {
  int error = 0;
  std::string messages;
  const int stream = open(file("manylinks.h5"), &error, &messages);
  ASSERT_GE(stream, 0) << messages;
  std::vector<QmrBlockInfo> blocks;
  int status = -5;
  qmr_list_blocks(stream, &blocks, &error, &status);
  EXPECT_EQ(blocks.size(), 70u);
  EXPECT_EQ(image<float>(stream, 70, MFloat, &error).size(), 480u);
}

// The sources of a virtual dataset are read as they were checked at the open: one deleted or
// replaced by a symbolic link out of the directory afterwards fails the read of its frames.
TEST_F(H5io, VirtualSourcesThatChangeAfterTheOpenAreNotRead) {
  TempDir d;
  std::filesystem::create_directory(d.file("in"));
  for (const char* name : {"vds_gone.h5", "gone_src.h5", "vds_swap.h5", "swap_src.h5"}) {
    std::filesystem::copy_file(file(name), d.file("in/") + name);
  }
  std::filesystem::copy_file(file("outside/far2.h5"), d.file("far.h5"));
  const struct {
    const char* name;
    const char* source;
    bool link;  // replaced by a symbolic link out of the directory, else deleted
  } cases[] = {{"in/vds_gone.h5::/data", "in/gone_src.h5", false},
               {"in/vds_swap.h5::/data", "in/swap_src.h5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmrio_reset_state();
    int error = 0;
    std::string messages;
    const int stream = open(d.file(c.name), &error, &messages);
    ASSERT_GE(stream, 0) << messages;
    std::filesystem::remove(d.file(c.source));
    if (c.link) std::filesystem::create_symlink(d.file("far.h5"), d.file(c.source));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(image<float>(stream, 1, MFloat, &error).empty());
    messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, CouldNotGetBinaryArray);
    EXPECT_NE(messages.find("has changed since the file was opened"), std::string::npos)
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
}

// Looking for a filter that no plugin provides makes the library load every plugin, some of
// which switch the process to flushing subnormal numbers to zero: the reader restores the
// floating-point environment, so that float results do not depend on the files read before.
TEST_F(H5io, FilterPluginsLeaveTheFloatEnvironmentAlone) {
  int error = 0;
  const int stream = open(file("nofilter.h5::/data"), &error);
  ASSERT_GE(stream, 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(image<float>(stream, 1, MFloat, &error).empty());
  testing::internal::GetCapturedStderr();
  volatile float tiny = 1e-40F;  // subnormal
  EXPECT_GT(tiny * 1.0F, 0.0F);
  volatile double tinier = 1e-310;
  EXPECT_GT(tinier * 1.0, 0.0);
}

TEST_F(H5io, RecognisedBySignatureNotByName) {
  TempDir d;
  // The HDF5 file under a qmr name and a BSL header named .h5.
  std::filesystem::copy_file(file("plain.h5"), d.file("images.qmr"));
  write_file(d.file("bsl.h5"), "title\nsubtitle\n2 1 1 0 0 0 0 0 0 0\nframe.bin\n");
  write_file(d.file("frame.bin"), std::string(8, '\0'));
  EXPECT_EQ(h5_file_signature(d.file("images.qmr").c_str()), 1);
  EXPECT_EQ(h5_file_signature(d.file("bsl.h5").c_str()), 0);
  // Without a user block the signature is only looked for at 0, 512, 1024, ...
  write_file(d.file("shifted.dat"), std::string(100, 'u') + read_file(file("plain.h5")));
  EXPECT_EQ(h5_file_signature(d.file("shifted.dat").c_str()), 0);

  int error = 0;
  const int s1 = open(d.file("images.qmr") + "::/images", &error);
  EXPECT_GE(s1, 0);
  // Behind a user block the signature lies at 512.
  EXPECT_EQ(h5_file_signature(file("userblock.h5").c_str()), 1);
  const int s2 = open(file("userblock.h5::/images"), &error);
  ASSERT_GE(s2, 0);
  EXPECT_EQ(image<double>(s2, 1, MDouble, &error)[29], 29.0);
  const int s3 = open(d.file("bsl.h5"), &error);
  ASSERT_GE(s3, 0);
  EXPECT_EQ(value(s3, 1, "Title"), "title");
}

TEST_F(H5io, ObjectNamesSplitOnlyWhereTheFileExists) {
  TempDir d;
  write_file(d.file("a::b"), "x");
  write_file(d.file("c.h5"), "x");
  const struct {
    std::string name;
    int split;
    std::string file;
    std::string object;
  } cases[] = {
      {d.file("c.h5::/entry/data"), 1, d.file("c.h5"), "/entry/data"},
      {d.file("c.h5::"), 1, d.file("c.h5"), ""},
      {d.file("a::b"), 0, d.file("a::b"), ""},  // the whole name is a file
      {d.file("a::b::x"), 1, d.file("a::b"), "x"},
      {d.file("none.h5::/x"), 0, d.file("none.h5::/x"), ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "?";
    std::string object = "?";
    EXPECT_EQ(h5_split_object_name(c.name.c_str(), &file, &object), c.split);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(object, c.object);
  }
}

TEST_F(H5io, OnlyReadModesAndStreamsAreReleased) {
  int error = 0;
  int status = -5;
  for (const char* mode : {"new", "any", "temp"}) {
    EXPECT_EQ(open_as_h5_file(file("master.h5").c_str(), mode, &error, &status), -1) << mode;
    EXPECT_EQ(error, CouldNotOpenFile);
    EXPECT_EQ(status, status_error);
  }
  const int stream = open_as_h5_file(file("master.h5").c_str(), "old", &error, &status);
  ASSERT_GE(stream, 0);
  EXPECT_EQ(image<float>(stream, 3, MFloat, &error).size(), 480u);
  qmr_close_data_file(stream, &error, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_FALSE(file_entry(stream)->Used);
}

}  // namespace
