// Opening and writing qmr files, each beside plain stdio on the same bytes in the same run.
//
// open_10000: a file of 10,000 images (default 8 KiB headers, 4 x 4 floats each, 87 MB)
// is written once through the library. Every iteration reads the whole file with fread into
// a reused 1 MiB buffer (allocated and touched before the loop), then opens it "read" and
// closes it again. Both read from the page cache. Reported: the time per image of opening
// and the ratio open / fread (target: below 0.5; opening reads only the leading format keys
// and the header ends of each block).
//
// header_keys/N: a header of N keys read as qmrinfo -H does (see below).
//
// write_50: 50 images of 2048 x 2048 floats (16 MiB each) written to a new file through the
// library (the block references the caller's array, as the array layer does), against
// fwrite of the same header bytes and data to another new file. The image is allocated and
// touched before the loop, so no figure includes first-touch costs of the image; both sides
// write into the page cache of the same file system. Reported: seconds per file and the
// ratio library / fwrite (target: at most 1.3). Single-threaded.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_work_dir.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace {

using namespace qmrpack::detail;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string work_dir() { return vorn_bench::work_dir("qmrio-bench"); }

// Writes one image block through the library, referencing `data`.
bool write_block(int stream, QmrLong number, int dim1, int dim2, const void* data,
                 std::size_t len) {
  DataBlock* block = nullptr;
  int err = 0;
  if (open_write_block(stream, number, 1, &block, &err) != 0) return false;
  insert_string(*block, "Dim_1", std::to_string(dim1));
  insert_string(*block, "Dim_2", std::to_string(dim2));
  insert_string(*block, "DataType", "FloatValue");
  insert_string(*block, "ByteOrder", "LowByteFirst");
  block->Flags.HeaderChanged = true;
  block->Data = static_cast<const unsigned char*>(data);
  block->DataLen = len;
  block->DataBufferLen = len;
  block->DataCompression = 1;
  block->Flags.ExternalDataAlloc = true;
  block->Flags.DataExternal = false;
  block->Flags.DataChanged = true;
  return disk_write_block(block, &err) == 0;
}

const std::string& many_images_file() {
  static const std::string path = [] {
    const std::string name = work_dir() + "/many.qmr";
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(name.c_str(), "new", &err, &status);
    const std::vector<float> pixels(16, 1.0f);
    for (int n = 1; n <= 10000 && stream >= 0; ++n) {
      if (!write_block(stream, n, 4, 4, pixels.data(), 64)) std::abort();
    }
    qmr_close_data_file(stream, &err, &status);
    if (status != status_success) std::abort();
    return name;
  }();
  return path;
}

void open_10000(benchmark::State& state) {
  const std::string path = many_images_file();
  std::vector<char> buffer(1 << 20, 1);
  double open_time = 0;
  double read_time = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    FILE* file = std::fopen(path.c_str(), "rb");
    bytes = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) bytes += n;
    std::fclose(file);
    read_time += seconds_since(start);
    benchmark::DoNotOptimize(bytes);

    start = Clock::now();
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    if (stream < 0) {
      state.SkipWithError("open failed");
      break;
    }
    qmr_close_data_file(stream, &err, &status);
    const double t = seconds_since(start);
    open_time += t;
    state.SetIterationTime(t);
  }
  state.counters["us_per_image"] = open_time / static_cast<double>(state.iterations()) / 1e4 * 1e6;
  state.counters["ratio_to_fread"] = open_time / read_time;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(open_10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A file of one image whose header holds `keys` keys ("Key0000001" ...) in a shuffled order
// (headers written by hand or by other programs need not be sorted), then the 4 x 4 floats.
std::string many_keys_file(int keys) {
  const std::string name = work_dir() + "/keys" + std::to_string(keys) + ".qmr";
  if (std::filesystem::exists(name)) return name;
  std::vector<int> order(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) order[static_cast<std::size_t>(i)] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::string text = "{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 512 ;\r\n";
  text += "Dim_1 = 4 ;\r\nDim_2 = 4 ;\r\nDataType = FloatValue ;\r\n";
  char line[64];
  for (int i : order) {
    std::snprintf(line, sizeof line, "Key%07d = value of key %d ;\r\n", i, i);
    text += line;
  }
  text.resize((text.size() + 4 + 511) / 512 * 512 - 4, ' ');
  text += "\r\n}\n";
  text.append(512, '\0');
  FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size())
    std::abort();
  std::fclose(file);
  return name;
}

// header_keys/N: a header of N keys read as qmrinfo -H reads it: the file opened "read", its
// blocks listed (which reads the header of the image), and every key's value looked up once.
// The file comes from the page cache.
void header_keys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const std::string path = many_keys_file(keys);
  for (auto _ : state) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    std::vector<QmrBlockInfo> blocks;
    qmr_list_blocks(stream, &blocks, &err, &status);
    if (stream < 0 || blocks.size() != 1 || blocks[0].Keys.size() != std::size_t(keys) + 5) {
      state.SkipWithError("reading the header failed");
      break;
    }
    std::size_t found = 0;
    for (const std::string& key : blocks[0].Keys) {
      const char* value = nullptr;
      qmr_read_header_string(stream, 1, 1, key.c_str(), &value, &err, &status);
      found += value != nullptr ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
    qmr_close_data_file(stream, &err, &status);
  }
}
BENCHMARK(header_keys)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void write_50(benchmark::State& state) {
  constexpr int kSide = 2048;
  constexpr std::size_t kBytes = std::size_t{kSide} * kSide * sizeof(float);
  std::vector<float> image(std::size_t{kSide} * kSide);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 1000);
  const std::string ours = work_dir() + "/ours.qmr";
  const std::string plain = work_dir() + "/plain.raw";
  const std::string header(8192, ' ');
  double ours_time = 0;
  double plain_time = 0;
  auto write_plain = [&] {
    const auto start = Clock::now();
    FILE* file = std::fopen(plain.c_str(), "wb");
    for (int n = 0; n < 50; ++n) {
      std::fwrite(header.data(), 1, header.size(), file);
      std::fwrite(image.data(), 1, kBytes, file);
    }
    std::fclose(file);
    plain_time += seconds_since(start);
    std::filesystem::remove(plain);
  };
  bool flip = false;
  for (auto _ : state) {
    // The two sides take turns in going first, so that neither always meets the other's
    // write-back.
    flip = !flip;
    if (flip) write_plain();
    const auto start = Clock::now();
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(ours.c_str(), "new", &err, &status);
    bool ok = stream >= 0;
    for (int n = 1; n <= 50 && ok; ++n) {
      ok = write_block(stream, n, kSide, kSide, image.data(), kBytes);
    }
    qmr_close_data_file(stream, &err, &status);
    const double t = seconds_since(start);
    ours_time += t;
    state.SetIterationTime(t);
    std::filesystem::remove(ours);
    if (!flip) write_plain();
    if (!ok || status != status_success) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["ratio_to_fwrite"] = ours_time / plain_time;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 50 *
                          static_cast<std::int64_t>(kBytes));
}
BENCHMARK(write_50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
