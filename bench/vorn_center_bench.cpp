// The per-image function of vorn_center on a 2048 x 2048 sample image held in memory (the
// anisotropic, point symmetric pattern of vorn_sample with its default noise, beam stop, gaps
// and dummies), with the program's defaults (search radius 20 pixels, Poisson estimate), the
// search starting 15 pixels off the true center. It finds the center and copies the image into
// the output block. The search runs on `threads` threads (0: the program's own count from
// VORN_THREADS or the CPU affinity). With fresh:0 the buffers of the search are kept from one
// image to the next, as in a run over a sequence; with fresh:1 every image starts with new ones,
// so the figure includes touching their pages for the first time, as for a run's first image.
// The input and output images are allocated and touched before the timed loop.
// BM_vorn_center_tilt runs the same image with +tilt (the pattern is that of an untilted
// detector 0.5 m from the sample: the fit starts from the point search's center and takes
// Gauss-Newton steps in the beam center and the two rotations); error_px is that of the beam
// center, error_deg the larger fitted rotation (0 is true).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/r2t.h"
#include "qmrpack/geometry/rot3d.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_center.h"
#include "tools/vorn_sample_pattern.h"
#include "vornpack/command/VornOption.h"

namespace {

constexpr int kDim = 2048;
constexpr double kCenter1 = 1023.37;  // array coordinates, as in the header
constexpr double kCenter2 = 1050.81;
constexpr float kDummy = -1.0F;

struct CenterJob {
  CmdBlk cb{};
  ImgBlk ib[2]{};
  ImgHeadBlk ihb[2]{};
  std::vector<float> data[2];
  VornLong num[2] = {1, 1};
  std::unique_ptr<vorncenter::Program> program = std::make_unique<vorncenter::Program>();

  CenterJob() {
    InitOptions("", "", program.get(), 1, &cb, ib, 2);
    vorncenter::define_options(&cb);
    cb.RSys.V = IO_Center;
    vornsample::Geometry g;
    g.dim1 = kDim;
    g.dim2 = kDim;
    g.center1 = kCenter1;
    g.center2 = kCenter2;
    g.beamstop = 0.04 * kDim;
    g.pattern = vornsample::Pattern::Anisotropic;
    std::vector<double> counts;
    std::vector<char> invalid;
    vornsample::make_pattern(g, &counts, &invalid);
    vornsample::Random random(1);
    vornsample::count_image(counts, invalid, 0, kDummy, &random, &data[1], nullptr);
    data[0].assign(data[1].size(), kDummy);
    for (int k = 0; k < 2; ++k) {
      ImgHeadBlk& h = ihb[k];
      h.blkno = k;
      h.I = 1;
      h.ImNum = 1;
      h.Dim[0] = 2;
      h.Dim[1] = kDim;
      h.Dim[2] = kDim;
      h.Data = data[k].data();
      h.Dummy = {kDummy, 1};
      h.DDummy = {0.1F, 1};
      h.SampleDistance = {0.5F, 1};
      for (int c = 1; c <= 2; ++c) {
        h.Offset[c] = {0.0F, 1};
        h.BinSiz[c] = {1.0F, 1};
        h.PixSiz[c] = {172e-6F, 1};
      }
      // The start: 15 pixels off the true center.
      h.Center[1] = {static_cast<float>(kCenter1 + 12.0), 1};
      h.Center[2] = {static_cast<float>(kCenter2 - 9.0), 1};
    }
  }
  ~CenterJob() { vornpack::detail::vorn_option_reset_state(); }
  CenterJob(const CenterJob&) = delete;
  CenterJob& operator=(const CenterJob&) = delete;
};

void BM_vorn_center(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  CenterJob job;
  workers_set_count(static_cast<int>(state.range(0)));
  const bool fresh = state.range(1) != 0;
  std::FILE* saved = stdout;
  double error = 0.0;
  for (auto _ : state) {
    // The report line goes to /dev/null; fresh buffers are made outside the timed part.
    state.PauseTiming();
    if (fresh) job.program = std::make_unique<vorncenter::Program>();
    job.cb.MainData = job.program.get();
    stdout = std::fopen("/dev/null", "w");
    state.ResumeTiming();
    int status = 0;
    vorn_center(&job.cb, job.num, job.ihb, &status);
    state.PauseTiming();
    std::fclose(stdout);
    stdout = saved;
    state.ResumeTiming();
    if (status != 0) state.SkipWithError("vorn_center failed");
    error = std::max(std::fabs(job.ihb[0].Center[1].V - kCenter1),
                     std::fabs(job.ihb[0].Center[2].V - kCenter2));
    benchmark::DoNotOptimize(job.data[0].data());
  }
  workers_set_count(0);
  state.counters["error_px"] = error;
  state.SetItemsProcessed(state.iterations() * kDim * kDim);
}
BENCHMARK(BM_vorn_center)
    ->ArgNames({"threads", "fresh"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_vorn_center_tilt(benchmark::State& state) {
  qmrpack::detail::ipol_reset_state();
  CenterJob job;
  job.cb.Flg[vorncenter::kFlgTilt] = {1, 1};
  job.cb.MainData = job.program.get();
  workers_set_count(static_cast<int>(state.range(0)));
  std::FILE* saved = stdout;
  std::FILE* sink = std::fopen("/dev/null", "w");
  double error = 0.0;
  double rotation = 0.0;
  for (auto _ : state) {
    stdout = sink;
    int status = 0;
    vorn_center(&job.cb, job.num, job.ihb, &status);
    stdout = saved;
    if (status != 0) {
      state.SkipWithError("vorn_center +tilt failed");
    }
    // The output header holds the point of normal incidence and the rotations: the beam center
    // from them by the geometry module.
    const ImgHeadBlk& o = job.ihb[0];
    const double rot[3] = {o.DetRot[1].V, o.DetRot[2].V, o.DetRot[3].V};
    double R[3][3];
    double b1 = 0.0;
    double b2 = 0.0;
    if (rot3d_matrix(rot, R) != 0 ||
        r2t_bcen1(&b1, o.PixSiz[1].V, o.Center[1].V, o.SampleDistance.V, R) != 0 ||
        r2t_bcen2(&b2, o.PixSiz[2].V, o.Center[2].V, o.SampleDistance.V, R) != 0) {
      state.SkipWithError("no beam center");
    }
    error = std::max(std::fabs(b1 - kCenter1), std::fabs(b2 - kCenter2));
    rotation = std::max(std::fabs(rot[0]), std::fabs(rot[1])) * 180.0 / 3.14159265358979323846;
    benchmark::DoNotOptimize(job.data[0].data());
  }
  std::fclose(sink);
  workers_set_count(0);
  state.counters["error_px"] = error;
  state.counters["error_deg"] = rotation;
  state.SetItemsProcessed(state.iterations() * kDim * kDim);
}
BENCHMARK(BM_vorn_center_tilt)
    ->ArgNames({"threads"})
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
