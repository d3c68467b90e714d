// Reading arrays, each beside a plain peer on the same bytes in the same run.
//
// A 4096 x 4096 FloatValue image (64 MiB) is written three times through the library: in the
// machine byte order, byte-swapped (stored "HighByteFirst"), and gzip-compressed. Every
// iteration opens the file, reads the image as float into a caller's buffer and closes it:
//
//   fread/native      fopen, fseek to the binary section, fread of the 64 MiB, fclose
//   qmr_read/native   qmr_read_data of the same block          (target: at most 1.2 x fread)
//   qmr_read/swapped  the byte-swapped block                   (target: at most 2 x fread)
//   zlib/gzip         fread of the compressed section and inflate with zlib into the buffer
//   qmr_read/gzip     qmr_read_data of the compressed block    (target: at most 1.2 x zlib)
//   qmr_read/ushort   the image stored as UnsignedShort, read as float (a widening conversion
//                     in place)
//
// The output buffers are allocated and touched before the timed loops, so no figure includes
// first-touch costs of them; all reads come from the page cache. The peers run on one thread;
// the library reads with `threads` worker threads (1 for the comparisons above; 2 shows what
// reading in pieces and converting on the workers gain).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_work_dir.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace {

using namespace qmrpack::detail;

constexpr QmrLong kSide = 4096;
constexpr std::size_t kItems = std::size_t{kSide} * kSide;

struct Files {
  std::string native;
  std::string swapped;
  std::string gzip;
  std::string ushort;
  QmrULong binary_pos = 0;  // of the block in each file (the same header size)
  QmrULong gzip_len = 0;    // length of the compressed section
};

void write_image(const std::string& path, const std::vector<float>& image, bool swapped,
                 int compression) {
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
  if (status != status_success) std::abort();
  const QmrLong dim[] = {2, kSide, kSide, 0};
  qmr_set_datacompression(compression);
  if (swapped) {
    std::vector<float> bytes(image);
    qmr_bswap(bytes.data(), bytes.data(), 4, bytes.size());
    qmr_write_data_raw(stream, 1, 1, dim, bytes.data(), FloatValue, 0,
                       qmr_byteorder() == LowByteFirst ? HighByteFirst : LowByteFirst, 1, &err,
                       &status);
  } else {
    qmr_write_data(stream, 1, 1, dim, image.data(), MFloat, &err, &status);
  }
  qmr_set_datacompression(0);
  if (status != status_success) std::abort();
  qmr_close_data_file(stream, &err, &status);
  if (status != status_success) std::abort();
}

const Files& files() {
  static Files f = [] {
    Files out;
    const std::string dir = vorn_bench::work_dir("qmrio-data-bench");
    out.native = dir + "/native.qmr";
    out.swapped = dir + "/swapped.qmr";
    out.gzip = dir + "/gzip.qmr";
    out.ushort = dir + "/ushort.qmr";
    // A smooth detector-like image with noise in the low bits: compressible, not trivially.
    std::vector<float> image(kItems);
    unsigned state = 12345;
    for (std::size_t i = 0; i < kItems; ++i) {
      state = state * 1103515245u + 12345u;
      const auto x = static_cast<float>(i % kSide);
      const auto y = static_cast<float>(i / kSide);
      image[i] = static_cast<float>(static_cast<int>((x * 0.01f + y * 0.02f) * 16.0f) +
                                    static_cast<int>((state >> 16) % 4u));
    }
    write_image(out.native, image, false, 0);
    write_image(out.swapped, image, true, 0);
    write_image(out.gzip, image, false, GzipCompression);
    qmr_set_datatype(UnsignedShort);
    write_image(out.ushort, image, false, 0);
    qmr_set_datatype(0);
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(out.gzip.c_str(), "read", &err, &status);
    DataBlock* block = nullptr;
    if (status != status_success || open_read_block(stream, 1, 1, &block, &err) != 0) {
      std::abort();
    }
    out.binary_pos = block->BinaryPos;
    out.gzip_len = block->BinaryLen;
    qmr_close_data_file(stream, &err, &status);
    return out;
  }();
  return f;
}

std::vector<float>& buffer() {
  static std::vector<float> b(kItems, 1.0f);  // allocated and touched once
  return b;
}

void read_with_library(benchmark::State& state, const std::string& path) {
  workers_set_count(static_cast<int>(state.range(0)));
  std::vector<float>& out = buffer();
  for (auto _ : state) {
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    QmrLong dim[] = {2, 0, 0, 0};
    QmrLong* pdim = dim;
    void* data = out.data();
    std::size_t size = out.size() * sizeof(float);
    qmr_read_data(stream, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
    if (status != status_success || data != out.data()) state.SkipWithError("qmr_read_data");
    qmr_close_data_file(stream, &err, &status);
    benchmark::DoNotOptimize(out.data());
  }
  workers_set_count(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * 4);
}

void BM_fread_native(benchmark::State& state) {
  const Files& f = files();
  std::vector<float>& out = buffer();
  for (auto _ : state) {
    std::FILE* file = std::fopen(f.native.c_str(), "rb");
    if (file == nullptr || std::fseek(file, static_cast<long>(f.binary_pos), SEEK_SET) != 0 ||
        std::fread(out.data(), sizeof(float), kItems, file) != kItems) {
      state.SkipWithError("fread");
    }
    if (file != nullptr) std::fclose(file);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * 4);
}

void BM_qmr_read_native(benchmark::State& state) { read_with_library(state, files().native); }
void BM_qmr_read_swapped(benchmark::State& state) { read_with_library(state, files().swapped); }
void BM_qmr_read_gzip(benchmark::State& state) { read_with_library(state, files().gzip); }
void BM_qmr_read_ushort(benchmark::State& state) { read_with_library(state, files().ushort); }

void BM_zlib_gzip(benchmark::State& state) {
  const Files& f = files();
  std::vector<float>& out = buffer();
  std::vector<unsigned char> in(f.gzip_len, 1);  // allocated and touched before timing
  for (auto _ : state) {
    std::FILE* file = std::fopen(f.gzip.c_str(), "rb");
    if (file == nullptr || std::fseek(file, static_cast<long>(f.binary_pos), SEEK_SET) != 0 ||
        std::fread(in.data(), 1, in.size(), file) != in.size()) {
      state.SkipWithError("fread");
    }
    if (file != nullptr) std::fclose(file);
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(kItems * sizeof(float));
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != kItems * sizeof(float)) {
      state.SkipWithError("inflate");
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * 4);
}

BENCHMARK(BM_fread_native)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qmr_read_native)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_qmr_read_swapped)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_zlib_gzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qmr_read_gzip)
    ->ArgName("threads")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_qmr_read_ushort)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
