// The per-image function on two 2048 x 2048 images held in memory, with the program's defaults
// (Center system, output averaging on, input averaging off, dummies present, no variances),
// beside the same job done with OpenCV: the second image flipped and shifted onto the first with
// bilinear interpolation (image times validity mask, and the mask), then the masked mean.
// var:1 adds variance arrays to both inputs and the output; BM_vorn_pinv_beam times +fill and
// +beam on a tilted detector with the same images. The per-image function runs on
// `threads` threads (0: the program's own count from VORN_THREADS or the CPU affinity), OpenCV
// on one; every buffer is allocated and touched before the timed loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_pinv.h"
#include "vornpack/image/VornImage.h"

namespace {

constexpr int kDim = 2048;
constexpr float kCenter1 = 1023.3F;
constexpr float kCenter2 = 1030.7F;
constexpr float kDummy = -1.0F;

// A radially decaying pattern around the beam center with a beam stop and two detector gaps.
std::vector<float> pattern(float scale, int dim = kDim) {
  std::vector<float> img(static_cast<std::size_t>(dim) * dim);
  const float shift = static_cast<float>(dim - kDim) / 2.0F;
  for (int i2 = 0; i2 < dim; ++i2) {
    for (int i1 = 0; i1 < dim; ++i1) {
      const float r = std::hypot(static_cast<float>(i1) - kCenter1 - shift,
                                 static_cast<float>(i2) - kCenter2 - shift);
      float v = scale * 1000.0F / (1.0F + 0.01F * r * r) + 0.5F * static_cast<float>(i1 % 7);
      if (r < 20.0F || (i2 >= 512 && i2 < 520) || (i1 >= 1500 && i1 < 1506)) v = kDummy;
      img[static_cast<std::size_t>(i2) * dim + i1] = v;
    }
  }
  return img;
}

struct PinvJob {
  CmdBlk cb{};
  ImgBlk ib[3]{};
  ImgHeadBlk ihb[3]{};
  std::vector<float> data[3];
  VornLong num[3] = {1, 1, 1};

  explicit PinvJob(int dim = kDim) {
    cb.ImgBlkLen = 3;
    cb.ib = ib;
    cb.RSys.V = IO_Center;
    ib[0].Ave.V = 1;
    data[0].assign(static_cast<std::size_t>(dim) * dim, kDummy);
    data[1] = pattern(1.0F, dim);
    data[2] = pattern(1.1F, dim);
    const float shift = static_cast<float>(dim - kDim) / 2.0F;
    for (int k = 0; k < 3; ++k) {
      ImgHeadBlk& h = ihb[k];
      h.blkno = k;
      h.I = 1;
      h.Dim[0] = 2;
      h.Dim[1] = dim;
      h.Dim[2] = dim;
      h.Data = data[k].data();
      h.Dummy = {kDummy, 1};
      h.DDummy = {0.1F, 1};
      for (int c = 1; c <= 2; ++c) {
        h.Offset[c] = {0.0F, 1};
        h.BinSiz[c] = {1.0F, 1};
        h.PixSiz[c] = {1.0F, 1};
      }
      h.Center[1] = {kCenter1 + shift, 1};
      h.Center[2] = {kCenter2 + shift, 1};
    }
  }
};

// Times the per-image function on `job` with variance arrays on both inputs and on the output
// when `variance`, on `threads` threads (0: the program's own count).
void time_pinv(benchmark::State& state, PinvJob& job, bool variance, int threads) {
  // threads:0 keeps the program's own count (VORN_THREADS or the CPU affinity).
  workers_set_count(threads);
  std::vector<float> var[3];
  if (variance) {
    for (int k = 0; k < 3; ++k) {
      var[k].assign(job.data[k].size(), k == 0 ? -1.0F : 0.0F);
      for (std::size_t i = 0; k > 0 && i < var[k].size(); ++i) {
        var[k][i] = job.data[k][i] > 0.0F ? job.data[k][i] : 0.0F;  // Poisson-like
      }
      job.ihb[k].VarDat = var[k].data();
    }
  }
  // As in the program, every call writes a new output image whole, without a fill beforehand.
  const int fill = SetNewOutputFill(0);
  std::FILE* saved = stdout;
  for (auto _ : state) {
    // The protocol line goes to /dev/null; that does not belong to the computation compared here.
    state.PauseTiming();
    stdout = std::fopen("/dev/null", "w");
    state.ResumeTiming();
    int status = 0;
    vorn_pinv(&job.cb, job.num, job.ihb, &status);
    state.PauseTiming();
    std::fclose(stdout);
    stdout = saved;
    state.ResumeTiming();
    if (status != 0) state.SkipWithError("vorn_pinv failed");
    benchmark::DoNotOptimize(job.data[0].data());
  }
  SetNewOutputFill(fill);
  workers_set_count(0);
  state.SetItemsProcessed(state.iterations() * kDim * kDim);
}

// state.range(0): 1 with variance arrays on both inputs and on the output (+var).
void BM_vorn_pinv(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  PinvJob job;
  time_pinv(state, job, state.range(0) != 0, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_vorn_pinv)
    ->ArgNames({"var", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The same images on a detector of 172 um pixels at 0.25 m, rotated by 0.5 and -0.3 degrees,
// with mode 1 (+fill), 2 (+beam: the partners through the incident beam) or 3 (+beam +fill).
void BM_vorn_pinv_beam(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  PinvJob job;
  const auto mode = state.range(0);
  job.cb.Flg[vornpinv::kFlgFill].V = (mode & 1) != 0 ? 1 : 0;
  job.cb.Flg[vornpinv::kFlgBeam].V = (mode & 2) != 0 ? 1 : 0;
  const double deg = std::acos(-1.0) / 180.0;
  for (int k = 0; k < 3; ++k) {
    ImgHeadBlk& h = job.ihb[k];
    for (int c = 1; c <= 2; ++c) h.PixSiz[c] = {172e-6F, 1};
    h.SampleDistance = {0.25F, 1};
    h.DetRot[1] = {static_cast<float>(0.5 * deg), 1};
    h.DetRot[2] = {static_cast<float>(-0.3 * deg), 1};
    h.DetRot[3] = {0.0F, 1};
  }
  time_pinv(state, job, state.range(1) != 0, static_cast<int>(state.range(2)));
}
BENCHMARK(BM_vorn_pinv_beam)
    ->ArgNames({"mode", "var", "threads"})
    ->ArgsProduct({{1, 2, 3}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Thread scaling in memory: the per-image function on images of `size` x `size` on `threads`
// threads, every buffer allocated and touched before; min_ms and max_ms are the fastest and the
// slowest round.
void BM_vorn_pinv_scaling(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  PinvJob job(static_cast<int>(state.range(0)));
  workers_set_count(static_cast<int>(state.range(1)));
  const int fill = SetNewOutputFill(0);
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  double fastest = 1e30;
  double slowest = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    vorn_pinv(&job.cb, job.num, job.ihb, &status);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fastest = std::min(fastest, ms);
    slowest = std::max(slowest, ms);
    if (status != 0) state.SkipWithError("vorn_pinv failed");
    benchmark::DoNotOptimize(job.data[0].data());
  }
  std::fclose(stdout);
  stdout = saved;
  SetNewOutputFill(fill);
  workers_set_count(0);
  state.counters["min_ms"] = fastest;
  state.counters["max_ms"] = slowest;
}
BENCHMARK(BM_vorn_pinv_scaling)
    ->ArgNames({"size", "threads"})
    ->ArgsProduct({{2048, 4096, 8192}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_opencv_equivalent(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<float> d1 = pattern(1.0F);
  std::vector<float> d2 = pattern(1.1F);
  cv::Mat img1(kDim, kDim, CV_32F, d1.data());
  cv::Mat img2(kDim, kDim, CV_32F, d2.data());
  // Validity masks and masked values (the dummies become 0 with weight 0).
  cv::Mat mask1 = cv::Mat(img1 != kDummy) / 255;
  cv::Mat mask2 = cv::Mat(img2 != kDummy) / 255;
  mask1.convertTo(mask1, CV_32F);
  mask2.convertTo(mask2, CV_32F);
  cv::Mat v1 = img1.mul(mask1);
  cv::Mat v2 = img2.mul(mask2);
  cv::Mat flipped_v(kDim, kDim, CV_32F, 0.0F);
  cv::Mat flipped_m(kDim, kDim, CV_32F, 0.0F);
  cv::Mat warped_v(kDim, kDim, CV_32F, 0.0F);
  cv::Mat warped_m(kDim, kDim, CV_32F, 0.0F);
  cv::Mat num(kDim, kDim, CV_32F, 0.0F);
  cv::Mat den(kDim, kDim, CV_32F, 0.0F);
  cv::Mat out(kDim, kDim, CV_32F, 0.0F);
  // The header's center c is an array coordinate: the beam lies at index c - 0.5. Output pixel i
  // takes image 2 at index 2 (c - 0.5) - i = (kDim - 1 - i) + t after the flip.
  const double t1 = 2.0 * kCenter1 - kDim;
  const double t2 = 2.0 * kCenter2 - kDim;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.0, 0.0, t1, 0.0, 1.0, t2);
  for (auto _ : state) {
    cv::flip(v2, flipped_v, -1);
    cv::flip(mask2, flipped_m, -1);
    cv::warpAffine(flipped_v, warped_v, shift, warped_v.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0.0);
    cv::warpAffine(flipped_m, warped_m, shift, warped_m.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0.0);
    cv::add(v1, warped_v, num);
    cv::add(mask1, warped_m, den);
    cv::divide(num, den, out);
    out.setTo(kDummy, den < 0.5F);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kDim * kDim);
}
BENCHMARK(BM_opencv_equivalent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
