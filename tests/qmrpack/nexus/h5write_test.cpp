#include "qmrpack/nexus/h5write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "qmrpack/nexus/h5encode_internal.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "tests/support/test_support.h"

namespace {

using vorn_test::TempDir;

// Frame k of a test sequence: values that use all bits of a float (signs, fractions, large
// and small exponents), different from frame to frame.
std::vector<float> frame_values(int columns, int rows, int k) {
  std::vector<float> v(static_cast<std::size_t>(columns) * rows);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = static_cast<double>(i) * 0.37 + k * 11.0;
    v[i] = static_cast<float>(std::sin(x) * std::pow(10.0, static_cast<double>(i % 7) - 3.0));
  }
  return v;
}

// Frame `number` of `name` ("FILE" or "FILE::OBJECT") as the library's reader hands it out,
// decoded by the HDF5 library and its filter plugins; empty when it cannot be read.
std::vector<float> read_back(const std::string& name, QmrLong number) {
  int error = 0;
  int status = 0;
  const int stream = qmr_open_data_file(name.c_str(), "read", &error, &status);
  if (stream < 0) return {};
  QmrLong d[3] = {2, 0, 0};
  QmrLong* pdim = d;
  std::size_t size = 0;
  void* data = nullptr;
  std::vector<float> out;
  qmr_read_data(stream, number, 1, &pdim, &size, &data, MFloat, &error, &status);
  if (status == status_success) {
    const auto* values = static_cast<const float*>(data);
    out.assign(values, values + static_cast<std::size_t>(d[1]) * d[2]);
  }
  qmr_close_data_file(stream, &error, &status);
  return out;
}

NexusFrame frame_of(const std::vector<float>& data, int columns, int rows, int number) {
  NexusFrame f;
  f.columns = columns;
  f.rows = rows;
  f.data = data.data();
  f.image_number = number;
  f.beam_center_x = 3.25;
  f.beam_center_y = 2.5;
  f.x_pixel_size = f.y_pixel_size = 75e-6;
  return f;
}

// compression, columns, rows
using Case = std::tuple<NexusCompression, int, int>;

class NexusWriteTest : public testing::TestWithParam<Case> {};

// Frames of every encoding read back bit for bit by the HDF5 library: sizes with a partial
// last bitshuffle block and pixels that do not fill a group of 8, on one and on many threads.
TEST_P(NexusWriteTest, FramesReadBackUnchanged) {
  const auto [compression, columns, rows] = GetParam();
  std::string why;
  if (nexus_compression_available(compression, &why) == 0) GTEST_SKIP() << why;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    workers_set_count(threads);
    TempDir dir;
    const std::string name = dir.file("out.h5");
    std::string error;
    NexusFilePtr file = nexus_open(name.c_str(), false, compression, &error);
    ASSERT_TRUE(file) << error;
    std::vector<std::vector<float>> frames;
    for (int k = 0; k < 3; ++k) {
      frames.push_back(frame_values(columns, rows, k));
      ASSERT_TRUE(nexus_write_frame(*file, frame_of(frames.back(), columns, rows, k + 1), &error))
          << error;
    }
    EXPECT_FALSE(std::filesystem::exists(name)) << "visible before it is complete";
    ASSERT_TRUE(nexus_commit(*file, &error)) << error;
    file.reset();
    for (int k = 0; k < 3; ++k) {
      const std::vector<float> got = read_back(name, k + 1);
      ASSERT_EQ(got.size(), frames[static_cast<std::size_t>(k)].size());
      EXPECT_EQ(std::memcmp(got.data(), frames[static_cast<std::size_t>(k)].data(),
                            got.size() * sizeof(float)),
                0);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  workers_set_count(0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, NexusWriteTest,
                         testing::Combine(testing::Values(NexusCompression::BitshuffleLz4,
                                                          NexusCompression::None,
                                                          NexusCompression::Gzip),
                                          testing::Values(1, 13, 2049), testing::Values(1, 7)));

// The encoded chunk: header fields big-endian, whole blocks of 2048 floats, the last
// elements that do not fill a group of 8 stored as they are at the end.
TEST(BitshuffleChunk, LayoutOfHeaderAndRest) {
  EXPECT_EQ(qmrpack::detail::bitshuffle_block_elements(4), 2048U);
  EXPECT_EQ(qmrpack::detail::bitshuffle_block_elements(1), 8192U);
  EXPECT_EQ(qmrpack::detail::bitshuffle_block_elements(128), 128U);
  const std::vector<float> v = frame_values(2051, 1, 0);
  std::vector<unsigned char> out;
  std::size_t length = 0;
  ASSERT_TRUE(qmrpack::detail::bitshuffle_lz4_chunk(v.data(), v.size(), 4, &out, &length));
  const unsigned char header[12] = {0, 0, 0, 0, 0, 0, 0x20, 0x0C, 0, 0, 0x20, 0};
  EXPECT_EQ(std::memcmp(out.data(), header, 12), 0);  // 8204 bytes, blocks of 8192
  EXPECT_EQ(std::memcmp(out.data() + length - 12, v.data() + 2048, 12), 0);
  // The buffer keeps its size for the next chunk; a shorter chunk reuses it.
  const std::size_t room = out.size();
  ASSERT_TRUE(qmrpack::detail::bitshuffle_lz4_chunk(v.data(), 9, 4, &out, &length));
  EXPECT_EQ(out.size(), room);
  EXPECT_EQ(length, 12U + 4U + static_cast<std::size_t>(out[15]) + 4U);
  EXPECT_EQ(std::memcmp(out.data() + length - 4, v.data() + 8, 4), 0);
}

class NexusFileTest : public testing::Test {
 protected:
  TempDir dir;
  std::string name = dir.file("seq.nxs");
  std::vector<float> values = frame_values(5, 4, 0);

  void write(bool append, std::initializer_list<int> numbers) {
    std::string error;
    NexusFilePtr file = nexus_open(name.c_str(), append, NexusCompression::None, &error);
    ASSERT_TRUE(file) << error;
    for (const int n : numbers) {
      ASSERT_TRUE(nexus_write_frame(*file, frame_of(values, 5, 4, n), &error)) << error;
    }
    ASSERT_TRUE(nexus_commit(*file, &error)) << error;
  }
};

TEST_F(NexusFileTest, AppendingKeepsTheFramesAndTheirNumbers) {
  write(false, {1, 2});
  write(true, {1, 5});
  std::string error;
  NexusFilePtr file = nexus_open(name.c_str(), true, NexusCompression::Gzip, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(nexus_frame_count(*file), 4);
  EXPECT_TRUE(nexus_has_image(*file, 5));
  EXPECT_FALSE(nexus_has_image(*file, 3));
  // Not committed: the named file stays as it was, the temporary one goes.
  file.reset();
  EXPECT_EQ(read_back(name, 4), values);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(NexusFileTest, AFrameOfAnotherSizeIsRefused) {
  write(false, {1});
  const std::string before = vorn_test::read_file(name);
  std::string error;
  NexusFilePtr file = nexus_open(name.c_str(), true, NexusCompression::None, &error);
  ASSERT_TRUE(file) << error;
  const std::vector<float> other = frame_values(4, 5, 0);
  EXPECT_FALSE(nexus_write_frame(*file, frame_of(other, 4, 5, 2), &error));
  EXPECT_NE(error.find("an image of 4 x 5 pixels does not fit the 5 x 4 frames of "),
            std::string::npos)
      << error;
  EXPECT_EQ(nexus_frame_count(*file), 1);
  file.reset();
  EXPECT_EQ(vorn_test::read_file(name), before);
}

TEST_F(NexusFileTest, FailuresAreOneLineAndLeaveNoFile) {
  std::string error;
  // A file that is not HDF5, a directory in the way, a directory that does not exist.
  vorn_test::write_file(dir.file("text.h5"), "not hdf5\n");
  EXPECT_FALSE(nexus_open(dir.file("text.h5").c_str(), true, NexusCompression::None, &error));
  EXPECT_NE(error.find("cannot open as HDF5 file"), std::string::npos) << error;
  EXPECT_FALSE(nexus_open(dir.file("no/x.h5").c_str(), false, NexusCompression::None, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  std::filesystem::create_directory(dir.file("d.h5"));
  NexusFilePtr file = nexus_open(dir.file("d.h5").c_str(), false, NexusCompression::None, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(nexus_write_frame(*file, frame_of(values, 5, 4, 1), &error));
  EXPECT_FALSE(nexus_commit(*file, &error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  file.reset();
  for (const std::string& e : {error}) EXPECT_EQ(e.find('\n'), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// The bitshuffle filter plugin sets the process to flush subnormal numbers to zero when the
// HDF5 library loads it; writing a file that names the filter must not change later float
// results of the program.
TEST(NexusFloatEnvironment, WritingLeavesSubnormalsAlone) {
  TempDir dir;
  const std::string name = dir.file("f.h5");
  const std::vector<float> values = frame_values(5, 4, 0);
  std::string error;
  for (const NexusCompression c : {NexusCompression::BitshuffleLz4, NexusCompression::Gzip}) {
    NexusFilePtr file = nexus_open(name.c_str(), false, c, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(nexus_write_frame(*file, frame_of(values, 5, 4, 1), &error)) << error;
    ASSERT_TRUE(nexus_commit(*file, &error)) << error;
  }
  volatile float tiny = 1e-40F;  // subnormal
  EXPECT_GT(tiny * 1.0F, 0.0F);
  volatile double tinier = 1e-310;
  EXPECT_GT(tinier * 1.0, 0.0);
}

TEST(NexusName, ByExtension) {
  for (const char* yes : {"a.h5", "A.H5", "x/y.hdf5", "s.nxs", "s.NX5"}) {
    EXPECT_EQ(nexus_output_name(yes), 1) << yes;
  }
  for (const char* no : {"a.qmr", "h5", "a.h5.gz", "d.h5/out", "a.h5x", ""}) {
    EXPECT_EQ(nexus_output_name(no), 0) << no;
  }
}

}  // namespace
