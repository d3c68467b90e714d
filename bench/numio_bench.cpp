// Per-pixel evaluation of compiled expression programs: num_runprog against muparser and
// against the same formula written as a C++ loop.
//
// Every benchmark evaluates its expression once for each value of one 4096-pixel float
// buffer and stores the results into a float output buffer, single-threaded. Both buffers are
// allocated and touched before the timed loop, so no figure includes first-touch costs.
// "per_eval" is the time of one evaluation (one pixel); items/s counts pixels.

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/expr/numio.h"

namespace {

constexpr std::size_t kPixels = 4096;

double linear(double x) { return x * 2 + 1; }
double root_rest(double x) {
  return std::sqrt(std::fabs(x)) * 0.0015 + (x - 3 * std::floor(x / 3));
}
double threshold(double x) { return x > 100 ? x : 0; }

using Formula = double (*)(double);

struct Case {
  const char* ours;      // our expression language, pixel variable i1val
  const char* muparser;  // the same formula for muparser, pixel variable x
  Formula formula;       // the same formula in C++
  void (*handwritten)(benchmark::State&);
};

// Pixel values as an image holds them. They stay positive so that no expression meets a
// domain error, and they straddle the threshold so that both branches of a condition run.
struct Buffers {
  std::vector<float> in;
  std::vector<float> out;

  Buffers() : in(kPixels), out(kPixels, 0.0F) {
    std::mt19937 generator(12345);
    std::uniform_real_distribution<float> values(0.5F, 200.0F);
    for (float& v : in) v = values(generator);
  }

  void count(benchmark::State& state) const {
    const auto pixels =
        static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPixels);
    state.SetItemsProcessed(pixels);
    state.counters["per_eval"] = benchmark::Counter(
        static_cast<double>(kPixels),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }

  // An interpreter that computes something else than the C++ formula makes its figure
  // meaningless. Results may differ in the last float bit: constants are rounded differently
  // (1.5_mm is folded as 1.5 times 0.001).
  bool matches(Formula formula) const {
    for (std::size_t i = 0; i < kPixels; ++i) {
      const double expected = static_cast<float>(formula(static_cast<double>(in[i])));
      if (std::fabs(out[i] - expected) > 1e-6 * std::max(1.0, std::fabs(expected))) return false;
    }
    return true;
  }
};

void run_numio(benchmark::State& state, const Case& c) {
  Buffers px;
  int err = NumSuccess;
  NumProg* program = num_str2prog("i1val", c.ours, nullptr, &err, 1, "i1val");
  if (program == nullptr || err != NumSuccess) {
    state.SkipWithError("num_str2prog failed");
    return;
  }
  int failures = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPixels; ++i) {
      px.out[i] = static_cast<float>(num_runprog(program, &err, static_cast<double>(px.in[i])));
      failures += err != NumSuccess;
    }
    benchmark::DoNotOptimize(px.out.data());
    benchmark::ClobberMemory();
  }
  num_rmprog(program, &err);
  if (failures != 0) {
    state.SkipWithError("num_runprog failed");
  } else if (!px.matches(c.formula)) {
    state.SkipWithError("num_runprog disagrees with the C++ formula");
  } else {
    px.count(state);
  }
}

double floor_fn(double v) { return std::floor(v); }

void run_muparser(benchmark::State& state, const Case& c) {
  Buffers px;
  double x = 1.0;
  mu::Parser parser;
  try {
    parser.DefineVar("x", &x);
    parser.DefineFun("floor", floor_fn);  // not built into muparser
    parser.SetExpr(c.muparser);
    parser.Eval();  // parses and builds the bytecode outside the timed loop
    for (auto _ : state) {
      for (std::size_t i = 0; i < kPixels; ++i) {
        x = static_cast<double>(px.in[i]);
        px.out[i] = static_cast<float>(parser.Eval());
      }
      benchmark::DoNotOptimize(px.out.data());
      benchmark::ClobberMemory();
    }
  } catch (const mu::Parser::exception_type& e) {
    state.SkipWithError(e.GetMsg().c_str());
    return;
  }
  if (!px.matches(c.formula)) {
    state.SkipWithError("muparser disagrees with the C++ formula");
  } else {
    px.count(state);
  }
}

// The formula is a template argument so that the compiler inlines it, as in a loop that a
// programmer writes by hand.
template <Formula F>
void run_handwritten(benchmark::State& state) {
  Buffers px;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPixels; ++i) {
      px.out[i] = static_cast<float>(F(static_cast<double>(px.in[i])));
    }
    benchmark::DoNotOptimize(px.out.data());
    benchmark::ClobberMemory();
  }
  px.count(state);
}

const Case kCases[] = {
    {"_i1val*2+1", "x*2+1", linear, run_handwritten<linear>},
    {"sqrt(abs(_i1val))*1.5_mm+_i1val%3", "sqrt(abs(x))*0.0015+(x-3*floor(x/3))", root_rest,
     run_handwritten<root_rest>},
    {"_i1val>100?_i1val:0", "x>100?x:0", threshold, run_handwritten<threshold>},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    const std::string suffix = std::string("/") + c.ours;
    benchmark::RegisterBenchmark(("BM_numio_runprog" + suffix).c_str(), run_numio, c);
    benchmark::RegisterBenchmark(("BM_muparser" + suffix).c_str(), run_muparser, c);
    benchmark::RegisterBenchmark(("BM_handwritten" + suffix).c_str(), c.handwritten);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
