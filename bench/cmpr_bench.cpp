// Compression of one detector-sized image: cmpr_deflate against zlib's compress2 and
// cmpr_frinflate against zlib's uncompress, in the zlib stream format at the default level.
//
// The image is 4096 x 4096 float32 pixels (64 MiB): a smooth background with a peak and rings,
// plus counting noise, rounded to whole counts as detectors deliver them; it compresses to
// about a quarter. It is made once with a fixed seed and shared by all benchmarks. Every output
// and input buffer is allocated and touched before the timed loop, so no figure includes
// first-touch costs. bytes/s counts uncompressed bytes on both sides. Single-threaded.
//
// cmpr_frinflate reads its compressed bytes from a FILE*. To give the peer the same source,
// both read from one stream opened with fmemopen on the compressed bytes and rewound every
// iteration: cmpr_frinflate reads it in pieces, the zlib side reads it whole into a buffer
// (as a reader of a compressed section would) and then calls uncompress. Both sides thus pay
// one copy of the compressed bytes out of the stream.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"

namespace {

constexpr std::size_t kSide = 4096;
constexpr std::size_t kBytes = kSide * kSide * sizeof(float);

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

struct Data {
  std::vector<unsigned char> image;
  std::vector<unsigned char> packed;  // the image in the zlib format, made by compress2
};

const Data& data() {
  static const Data d = [] {
    Data made;
    made.image.resize(kBytes);
    std::mt19937 generator(20120626);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double center = 0.5 * kSide;
    for (std::size_t j = 0; j < kSide; ++j) {
      for (std::size_t i = 0; i < kSide; ++i) {
        const double dx = static_cast<double>(i) - center;
        const double dy = static_cast<double>(j) - center;
        const double r = std::sqrt(dx * dx + dy * dy);
        const double mean = 40.0 + 2000.0 * std::exp(-r * r / (2.0 * 60.0 * 60.0)) +
                            300.0 * std::exp(-std::pow((r - 900.0) / 25.0, 2.0));
        const double counts = std::max(0.0, std::round(mean + std::sqrt(mean) * noise(generator)));
        const auto pixel = static_cast<float>(counts);
        std::memcpy(&made.image[(j * kSide + i) * sizeof(float)], &pixel, sizeof pixel);
      }
    }
    uLongf len = compressBound(kBytes);
    made.packed.resize(len);
    compress2(made.packed.data(), &len, made.image.data(), kBytes, Z_DEFAULT_COMPRESSION);
    made.packed.resize(len);
    return made;
  }();
  return d;
}

// Runs `step` (true on success) once per iteration and counts uncompressed bytes.
template <typename Step>
void run(benchmark::State& state, const char* failure, Step step) {
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError(failure);
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBytes));
  state.counters["packed_MiB"] = static_cast<double>(data().packed.size()) / (1024.0 * 1024.0);
}

void BM_CmprDeflate(benchmark::State& state) {
  const Data& d = data();
  std::vector<unsigned char> out(compressBound(kBytes), 1);
  run(state, "cmpr_deflate failed", [&] {
    std::size_t converted = 0;
    int errval = 0;
    return cmpr_deflate(out.data(), out.size(), d.image.data(), kBytes, ZCompression, &converted,
                        &errval) == 0;
  });
}

void BM_ZlibCompress2(benchmark::State& state) {
  const Data& d = data();
  std::vector<unsigned char> out(compressBound(kBytes), 1);
  run(state, "compress2 failed", [&] {
    uLongf len = out.size();
    return compress2(out.data(), &len, d.image.data(), kBytes, Z_DEFAULT_COMPRESSION) == Z_OK;
  });
}

// The compressed image as a stream over memory, and a touched output buffer.
struct Source {
  std::vector<unsigned char> packed = data().packed;
  std::unique_ptr<FILE, FileCloser> in{fmemopen(packed.data(), packed.size(), "rb")};
  std::vector<unsigned char> out = std::vector<unsigned char>(kBytes, 1);
};

void BM_CmprFrinflate(benchmark::State& state) {
  Source s;
  run(state, "cmpr_frinflate failed", [&] {
    std::rewind(s.in.get());
    std::size_t converted = 0;
    int errval = 0;
    return cmpr_frinflate(s.out.data(), s.out.size(), s.in.get(), s.packed.size(), ZCompression,
                          &converted, &errval) == 0 &&
           converted == kBytes;
  });
}

void BM_ZlibUncompress(benchmark::State& state) {
  Source s;
  std::vector<unsigned char> read(s.packed.size(), 1);
  run(state, "uncompress failed", [&] {
    std::rewind(s.in.get());
    uLongf len = s.out.size();
    return std::fread(read.data(), 1, read.size(), s.in.get()) == read.size() &&
           uncompress(s.out.data(), &len, read.data(), read.size()) == Z_OK && len == kBytes;
  });
}

// The call pattern of cmpr_frinflate written directly against zlib: the same stream read in
// pieces of CHUNK bytes, output offered in pieces of CHUNK bytes. It separates the cost of the
// pieces (zlib copies every piece of output into its window) from the cost of the wrapper.
void BM_ZlibInflateChunks(benchmark::State& state) {
  Source s;
  std::vector<unsigned char> buffer(CHUNK, 1);
  run(state, "inflate failed", [&] {
    std::rewind(s.in.get());
    z_stream strm{};
    inflateInit(&strm);
    std::size_t produced = 0;
    int ret = Z_OK;
    while (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (strm.avail_in == 0) {
        strm.avail_in = static_cast<uInt>(std::fread(buffer.data(), 1, CHUNK, s.in.get()));
        strm.next_in = buffer.data();
        if (strm.avail_in == 0) break;
      }
      const uInt space = static_cast<uInt>(std::min(CHUNK, kBytes - produced));
      strm.next_out = s.out.data() + produced;
      strm.avail_out = space;
      ret = inflate(&strm, Z_NO_FLUSH);
      produced += space - strm.avail_out;
    }
    inflateEnd(&strm);
    return ret == Z_STREAM_END && produced == kBytes;
  });
}

// Pairs run one after the other; several repetitions show the spread of the ratio.
BENCHMARK(BM_CmprDeflate)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ZlibCompress2)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CmprFrinflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ZlibInflateChunks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
