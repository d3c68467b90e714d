// Normalization of a 4096 x 4096 float image (64 MiB) stored in each of the eight
// two-dimensional orientations, beside memcpy of the same bytes.
//
// Source and destination are allocated and touched once before any timed loop and reused by
// every benchmark, so no figure includes first-touch costs. Single-threaded. "ms" is the wall
// time of one call, "memcpy_ms" that of a memcpy of the same bytes made after each call, and
// "vs_memcpy" their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qmrpack/geometry/raster.h"

namespace {

constexpr std::int32_t kSide = 4096;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;

struct Buffers {
  std::vector<float> src;
  std::vector<float> dest;

  Buffers() : src(kPixels), dest(kPixels, 0.0F) {
    for (std::size_t i = 0; i < kPixels; ++i) src[i] = static_cast<float>(i % 65521);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void CopyImage(Buffers& b) {
  std::memcpy(b.dest.data(), b.src.data(), kPixels * sizeof(float));
  benchmark::ClobberMemory();
}

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) CopyImage(b);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPixels * sizeof(float)));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Every timed call is followed by an untimed memcpy of the image whose time is taken too, so
// that the ratio compares both under the same load of the machine.
void BM_Normalization(benchmark::State& state) {
  Buffers& b = buffers();
  const std::int32_t dims[] = {2, kSide, kSide};
  const auto orientation = static_cast<std::int32_t>(state.range(0));
  int err = 0;
  double normalization_seconds = 0.0;
  double memcpy_seconds = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    raster_normalization(b.dest.data(), b.src.data(), dims, orientation, sizeof(float), &err);
    benchmark::ClobberMemory();
    normalization_seconds += Seconds(start);
    state.PauseTiming();
    const auto copy_start = Clock::now();
    CopyImage(b);
    memcpy_seconds += Seconds(copy_start);
    state.ResumeTiming();
  }
  if (err != 0) state.SkipWithError("raster_normalization failed");
  const auto calls = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPixels * sizeof(float)));
  state.counters["ms"] = normalization_seconds / calls * 1e3;
  state.counters["memcpy_ms"] = memcpy_seconds / calls * 1e3;
  state.counters["vs_memcpy"] = normalization_seconds / memcpy_seconds;
}
BENCHMARK(BM_Normalization)->DenseRange(1, 8)->Unit(benchmark::kMillisecond);

}  // namespace
