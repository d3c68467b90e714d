// Area sums over a 2048 x 2048 float image, one call per output pixel as the resampling loop
// makes them: every output pixel's rectangle is a unit square shifted by (0.3, 0.7) pixels.
//
// - "unit": positive orientation, which Isum2ldw samples bilinearly (Ipol2ldw);
// - "reversed": both coordinates reversed, as for a point-inverted image, which goes through the
//   full area sum (nine visits per call);
// - "dummies": the image has a dummy value and every 16th pixel holds it;
// - Isum2ldwE with a variance array, equal and variance weighting (always the full area sum).
//
// The image, its variance array and the output buffers are allocated and touched once before
// any timed loop, so no figure includes first-touch costs. Single-threaded. "per_call" is the
// CPU time per call; the outputs are written to an image-sized buffer as a caller would.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qmrpack/geometry/ipol.h"

namespace {

constexpr std::int32_t kSide = 2048;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;
constexpr float kShift1 = 0.3F;
constexpr float kShift2 = 0.7F;

struct Buffers {
  std::vector<float> plain;
  std::vector<float> dummies;  // every 16th pixel holds the dummy -1
  std::vector<float> var;
  std::vector<float> out;
  std::vector<float> outvar;

  Buffers() : plain(kPixels), dummies(kPixels), var(kPixels), out(kPixels), outvar(kPixels) {
    for (std::size_t i = 0; i < kPixels; ++i) {
      plain[i] = static_cast<float>(i % 4093) * 0.25F;
      dummies[i] = i % 16 == 5 ? -1.0F : plain[i];
      var[i] = 1.0F + static_cast<float>(i % 7);
      out[i] = 0.0F;
      outvar[i] = 0.0F;
    }
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void SetCounters(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(kPixels),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One pass over all output pixels; `reversed` exchanges the borders in both coordinates.
template <bool kReversed>
void SumImage(const std::vector<float>& data, float dummy, std::vector<float>& out) {
  const float ddummy = DDSET(dummy);
  std::size_t o = 0;
  for (std::int32_t i2 = 0; i2 < kSide; ++i2) {
    const float lo2 = static_cast<float>(i2) - 0.5F + kShift2;
    for (std::int32_t i1 = 0; i1 < kSide; ++i1, ++o) {
      const float lo1 = static_cast<float>(i1) - 0.5F + kShift1;
      float sum;
      float weight;
      const int count = kReversed ? Isum2ldw(data.data(), kSide, kSide, dummy, ddummy, lo1 + 1.0F,
                                             lo2 + 1.0F, lo1, lo2, &sum, &weight)
                                  : Isum2ldw(data.data(), kSide, kSide, dummy, ddummy, lo1, lo2,
                                             lo1 + 1.0F, lo2 + 1.0F, &sum, &weight);
      out[o] = count > 0 ? sum / weight : dummy;
    }
  }
  benchmark::ClobberMemory();
}

template <bool kReversed, bool kDummies>
void BM_Isum2ldw(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  Buffers& b = buffers();
  const std::vector<float>& data = kDummies ? b.dummies : b.plain;
  const float dummy = kDummies ? -1.0F : 0.0F;
  for (auto _ : state) SumImage<kReversed>(data, dummy, b.out);
  SetCounters(state);
}
BENCHMARK(BM_Isum2ldw<false, false>)->Name("Isum2ldw/unit")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isum2ldw<false, true>)->Name("Isum2ldw/unit/dummies")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isum2ldw<true, false>)->Name("Isum2ldw/reversed")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isum2ldw<true, true>)
    ->Name("Isum2ldw/reversed/dummies")
    ->Unit(benchmark::kMillisecond);

void BM_Isum2ldwE(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  Ipolweight(static_cast<int>(state.range(0)));
  Buffers& b = buffers();
  const float dummy = -1.0F;
  const float ddummy = DDSET(dummy);
  for (auto _ : state) {
    std::size_t o = 0;
    for (std::int32_t i2 = 0; i2 < kSide; ++i2) {
      const float lo2 = static_cast<float>(i2) - 0.5F + kShift2;
      for (std::int32_t i1 = 0; i1 < kSide; ++i1, ++o) {
        const float lo1 = static_cast<float>(i1) - 0.5F + kShift1;
        float sum;
        float weight;
        float varsum;
        float varweight;
        const int count =
            Isum2ldwE(b.dummies.data(), b.var.data(), kSide, kSide, dummy, ddummy, lo1, lo2,
                      lo1 + 1.0F, lo2 + 1.0F, &sum, &weight, &varsum, &varweight);
        b.out[o] = count > 0 ? sum / weight : dummy;
        b.outvar[o] = count > 0 ? varsum / (varweight * varweight) : VarDummy;
      }
    }
    benchmark::ClobberMemory();
  }
  qmrpack::detail::ipol_reset_state();
  SetCounters(state);
}
BENCHMARK(BM_Isum2ldwE)
    ->Name("Isum2ldwE/variance/dummies")
    ->ArgName("weighting")
    ->Arg(IPOL_EQUAL)
    ->Arg(IPOL_WEIGHTED)
    ->Unit(benchmark::kMillisecond);

}  // namespace
