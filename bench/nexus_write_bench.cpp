// Writing a sequence of 2048 x 2048 float images (with their variances, as vorn_pinv +var
// writes them) as a NeXus file against writing it as a qmr file, each compression of the NeXus
// writer (gzip against qmr arrays compressed with gzip, the others against uncompressed ones). The
// qmr side writes as the image loop does: header values, the image array offered for the background
// write, the variance array. Counter ratio_to_qmr: the NeXus time over the qmr time of the same
// iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/nexus/h5write.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 2048;
constexpr int kFrames = 8;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string work_dir() {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

// A scattering-like image: counts falling off from a center, Poisson-like noise, a beam stop
// and gaps of dummies (-1), and its variances.
struct Images {
  std::vector<float> data = std::vector<float>(kPixels);
  std::vector<float> variance = std::vector<float>(kPixels);
  Images() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0F, 1.0F);
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * kSide + c;
        const float d =
            std::hypot(static_cast<float>(c) - 1020.3F, static_cast<float>(r) - 1030.7F);
        const float mean = 2000.0F / (1.0F + d * d / 400.0F) + 3.0F;
        const bool dummy = d < 12.0F || (r % 512) < 8;
        data[i] = dummy ? -1.0F : std::round(mean + std::sqrt(mean) * noise(random));
        variance[i] = dummy ? -1.0F : mean;
      }
    }
  }
};

const Images& images() {
  static const Images i;
  return i;
}

// `compression`: that of the qmr arrays (UnCompressed, GzipCompression).
bool write_qmr(const std::string& name, int compression) {
  qmr_set_datacompression(compression);
  int err = 0;
  int status = status_success;
  const int stream = qmr_open_data_file(name.c_str(), "new", &err, &status);
  bool ok = stream >= 0;
  const QmrLong dim[3] = {2, kSide, kSide};
  for (int n = 1; n <= kFrames && ok; ++n) {
    qmr_write_header_float(stream, n, 1, "Dummy", -1.0F, &err, &status);
    qmr_write_header_float(stream, n, 1, "Center_1", 1020.3F, &err, &status);
    qmr_write_header_float(stream, n, 1, "Center_2", 1030.7F, &err, &status);
    qmr_write_header_float(stream, n, 1, "PSize_1", 75e-6F, &err, &status);
    qmr_write_header_float(stream, n, 1, "PSize_2", 75e-6F, &err, &status);
    qmr_defer_array_write(images().data.data());
    qmr_write_data(stream, n, 1, dim, images().data.data(), MFloat, &err, &status);
    qmr_defer_array_write(nullptr);
    ok = status == status_success;
    qmr_write_header_float(stream, n, -1, "Dummy", -1.0F, &err, &status);
    qmr_write_data(stream, n, -1, dim, images().variance.data(), MFloat, &err, &status);
    ok = ok && status == status_success;
  }
  qmr_close_data_file(stream, &err, &status);
  qmr_set_datacompression(UnCompressed);
  return ok && status == status_success;
}

bool write_nexus(const std::string& name, NexusCompression compression) {
  std::string error;
  NexusFilePtr file = nexus_open(name.c_str(), false, compression, &error);
  bool ok = static_cast<bool>(file);
  NexusFrame frame;
  frame.columns = frame.rows = kSide;
  frame.data = images().data.data();
  frame.variance = images().variance.data();
  frame.has_dummy = true;
  frame.dummy = -1.0F;
  frame.ddummy = 0.1F;
  frame.beam_center_x = 1020.3;
  frame.beam_center_y = 1030.7;
  frame.x_pixel_size = frame.y_pixel_size = 75e-6;
  for (int n = 1; n <= kFrames && ok; ++n) {
    frame.image_number = n;
    ok = nexus_write_frame(*file, frame, &error);
  }
  return ok && nexus_commit(*file, &error);
}

// Against qmr arrays uncompressed, as vorn_pinv writes them by default; with -cmpr gzip both
// sides compress with gzip.
void nexus_against_qmr(benchmark::State& state, NexusCompression compression) {
  const int qmr_compression =
      compression == NexusCompression::Gzip ? GzipCompression : UnCompressed;
  std::string why;
  if (nexus_compression_available(compression, &why) == 0) {
    state.SkipWithError(why.c_str());
    return;
  }
  images();
  const std::string qmr = work_dir() + "/nexus_bench.qmr";
  const std::string nexus = work_dir() + "/nexus_bench.h5";
  double qmr_time = 0;
  double nexus_time = 0;
  bool flip = false;
  for (auto _ : state) {
    // The two sides take turns in going first, so that neither always meets the other's
    // write-back.
    flip = !flip;
    const auto run_qmr = [&] {
      const auto start = Clock::now();
      const bool ok = write_qmr(qmr, qmr_compression);
      qmr_time += seconds_since(start);
      std::filesystem::remove(qmr);
      return ok;
    };
    bool ok = !flip || run_qmr();
    const auto start = Clock::now();
    ok = write_nexus(nexus, compression) && ok;
    const double t = seconds_since(start);
    nexus_time += t;
    state.SetIterationTime(t);
    std::filesystem::remove(nexus);
    ok = (flip || run_qmr()) && ok;
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["ratio_to_qmr"] = nexus_time / qmr_time;
  state.counters["qmr_ms"] = 1e3 * qmr_time / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames * 2 *
                          static_cast<std::int64_t>(kPixels * sizeof(float)));
}

BENCHMARK_CAPTURE(nexus_against_qmr, none, NexusCompression::None)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(nexus_against_qmr, bitshuffle_lz4, NexusCompression::BitshuffleLz4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(nexus_against_qmr, gzip, NexusCompression::Gzip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
