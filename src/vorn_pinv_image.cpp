#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/parallel/simd8.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_pinv.h"
#include "src/vorn_pinv_internal.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornRoutine.h"

// Clang 14 leaves the plain symbol of a cloned function undefined: the clones are a g++ build's.
// ThreadSanitizer builds take the plain version: the clone resolver runs before its runtime.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VORN_CLONES
#endif

namespace {

constexpr int kBlocks = 3;
// Output pixels of a row done at once, and rows handed to a thread at once (see combine_rows).
constexpr std::size_t kPiece = 512;
constexpr std::int64_t kRowChunk = 32;

void print_borders(const ImgHeadBlk* ihb, const float* Off, const float* Ps, int coordinate) {
  for (int i = 0; i < kBlocks; ++i) {
    const double w1 = (Off[i] - 0.5) * Ps[i];
    const double w2 = (ihb[i].Dim[coordinate] - 0.5 + Off[i]) * Ps[i];
    std::printf("Off_%d[%d] = %g, Ps_%d[%d] = %g, w1 = %g, w2 = %g\n", coordinate, i,
                static_cast<double>(Off[i]), coordinate, i, static_cast<double>(Ps[i]), w1, w2);
  }
}

// Contribution of one input image without variances: its area integral with its valid area, or
// with averaging its mean value with weight 1.
struct Contribution {
  int cnt;
  float value;
  float weight;
};

struct VarContribution {
  int cnt;
  float value;
  float weight;
  float var;
  float varweight;
};

// The contribution of one input with variances from its area sums.
inline VarContribution var_contribution(int cnt, float sum, float weight, float varsum,
                                        float varweight, bool average) {
  VarContribution c{};
  c.cnt = cnt;
  c.weight = weight;
  c.varweight = varweight;
  c.value = sum;
  if (c.cnt > 0 && average) {
    c.value = sum / c.weight;
    c.weight = 1.0F;
  }
  // An unknown variance (negative, or not a number) drops out of the combination.
  if (!(varsum >= 0.0F)) {
    c.var = 0.0F;
    c.varweight = 0.0F;
  } else {
    c.var = varsum;
    if (c.cnt > 0 && average) {
      c.var = varsum / (c.varweight * c.varweight);
      c.varweight = 1.0F;
    }
  }
  return c;
}

inline VarContribution area_sum_var(const ImgHeadBlk& h, float f1_1, float f1_2, float f3_1,
                                    float f3_2, bool average) {
  float sum = 0.0F;
  float weight = 0.0F;
  float varsum = 0.0F;
  float varweight = 0.0F;
  const int cnt = Isum2ldwE(h.Data, h.VarDat, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V, f1_1, f1_2,
                            f3_1, f3_2, &sum, &weight, &varsum, &varweight);
  return var_contribution(cnt, sum, weight, varsum, varweight, average);
}

bool& fast_path() {
  static bool on = true;
  return on;
}

struct Combination {
  bool ave0;
  bool ave1;
  bool ave2;
  float dummy0;
  float ddummy0;
};

// The results of one input's area sums over one row of output pixels.
struct RowSums {
  std::vector<int> cnt;
  std::vector<float> sum;
  std::vector<float> weight;
  std::vector<float> var;
  std::vector<float> varweight;
  IsumRowCache cache;

  void resize(std::size_t n, bool variance) {
    cnt.resize(n);
    sum.resize(n);
    weight.resize(n);
    if (variance) {
      var.resize(n);
      varweight.resize(n);
    }
  }
};

// The value of one output pixel from both contributions, as the single contributions form it.
inline void combine_pixel(int cnt1, float s1, float w1, int cnt2, float s2, float w2,
                          const Combination& c, float* pout) {
  Contribution c1{cnt1, s1, w1};
  Contribution c2{cnt2, s2, w2};
  if (cnt1 > 0 && c.ave1) c1 = {cnt1, s1 / w1, 1.0F};
  if (cnt2 > 0 && c.ave2) c2 = {cnt2, s2 / w2, 1.0F};
  if (c1.cnt != 0 || c2.cnt != 0) {
    float value = c1.value + c2.value;
    if (c.ave0) value = value / (c1.weight + c2.weight);
    UPDATE(*pout, value, c.dummy0, c.ddummy0);
  }
}

// Combines the area sums of both inputs into one output row: eight pixels at a time with the
// operations of combine_pixel in every lane (both quotients formed and the one needed chosen),
// the last ones singly. Compiled for AVX2 as well, chosen at start-up.
VORN_CLONES void combine_values(const RowSums& r1, const RowSums& r2, const Combination& c,
                                std::size_t n, bool fresh, float* pout) {
  using simd8::F;
  using simd8::I;
  const int* cnt1 = r1.cnt.data();
  const int* cnt2 = r2.cnt.data();
  const float* s1 = r1.sum.data();
  const float* s2 = r2.sum.data();
  const float* w1 = r1.weight.data();
  const float* w2 = r2.weight.data();
  const I ave1 = simd8::splat_int(c.ave1 ? -1 : 0);
  const I ave2 = simd8::splat_int(c.ave2 ? -1 : 0);
  const I dummies = simd8::splat_int(DUMMYDEFINED(c.dummy0, c.ddummy0) ? -1 : 0);
  const F d0 = simd8::splat(c.dummy0);
  const F dd0 = simd8::splat(c.ddummy0);
  const F one = simd8::splat(1.0F);
  std::size_t j = 0;
  for (; j + simd8::kLanes <= n; j += simd8::kLanes) {
    const I n1 = simd8::load_mask(cnt1 + j);
    const I n2 = simd8::load_mask(cnt2 + j);
    const F sum1 = simd8::load(s1 + j);
    const F sum2 = simd8::load(s2 + j);
    const F wt1 = simd8::load(w1 + j);
    const F wt2 = simd8::load(w2 + j);
    const I a1 = (n1 > 0) & ave1;
    const I a2 = (n2 > 0) & ave2;
    const F v1 = simd8::select(a1, sum1 / wt1, sum1);
    const F v2 = simd8::select(a2, sum2 / wt2, sum2);
    const F g1 = simd8::select(a1, one, wt1);
    const F g2 = simd8::select(a2, one, wt2);
    F value = v1 + v2;
    if (c.ave0) value = value / (g1 + g2);
    const F old = fresh ? d0 : simd8::load(pout + j);
    const I is_dummy = (simd8::abs_dummy(old - d0) <= dd0) & dummies;
    const F updated = simd8::select(is_dummy, value, old + value);
    const I any = (n1 != 0) | (n2 != 0);
    simd8::store(pout + j, simd8::select(any, updated, old));
  }
  if (fresh) std::fill(pout + j, pout + n, c.dummy0);
  for (; j < n; ++j) combine_pixel(cnt1[j], s1[j], w1[j], cnt2[j], s2[j], w2[j], c, pout + j);
}

// The value and variance of one output pixel from both contributions.
inline void combine_var_pixel(const VarContribution& c1, const VarContribution& c2,
                              const Combination& c, float* pout, float* pvar) {
  if (c1.cnt != 0 || c2.cnt != 0) {
    float value = c1.value + c2.value;
    if (c.ave0) value = value / (c1.weight + c2.weight);
    UPDATE(*pout, value, c.dummy0, c.ddummy0);
    const float w = c1.varweight + c2.varweight;
    // Without a contribution of known variance the variance of the value is unknown (and the
    // mean below would be 0 / 0).
    if (w == 0.0F) {
      *pvar = VarDummy;
      return;
    }
    float e0 = c1.var + c2.var;
    if (c.ave0) e0 = e0 / (w * w);
    UPDATE(*pvar, e0, VarDummy, DDSET(VarDummy));
  }
}

// The contributions of one input with variances to eight pixels, as var_contribution forms
// them lane by lane.
struct VarLanes {
  simd8::I cnt;
  simd8::F value;
  simd8::F weight;
  simd8::F var;
  simd8::F varweight;
};

[[gnu::always_inline]] inline VarLanes var_lanes(const RowSums& r, std::size_t j, simd8::I ave) {
  using simd8::F;
  using simd8::I;
  const F one = simd8::splat(1.0F);
  const F zero = simd8::splat(0.0F);
  VarLanes c;
  c.cnt = simd8::load_mask(r.cnt.data() + j);
  const F sum = simd8::load(r.sum.data() + j);
  const F weight = simd8::load(r.weight.data() + j);
  const F varsum = simd8::load(r.var.data() + j);
  const F varweight = simd8::load(r.varweight.data() + j);
  const I a = (c.cnt > 0) & ave;
  c.value = simd8::select(a, sum / weight, sum);
  c.weight = simd8::select(a, one, weight);
  // The comparison is false for NaN as well: an unknown variance drops out.
  const I known = varsum >= 0.0F;
  c.var = simd8::select(known, simd8::select(a, varsum / (varweight * varweight), varsum), zero);
  c.varweight = simd8::select(known, simd8::select(a, one, varweight), zero);
  return c;
}

// Combines the area sums and variances of both inputs into one output row: eight pixels at a
// time with the operations of combine_var_pixel in every lane, the last ones singly. Compiled
// for AVX2 as well, chosen at start-up.
VORN_CLONES void combine_variances(const RowSums& r1, const RowSums& r2, const Combination& c,
                                   std::size_t n, bool fresh, float* pout, float* pvar) {
  using simd8::F;
  using simd8::I;
  const I ave1 = simd8::splat_int(c.ave1 ? -1 : 0);
  const I ave2 = simd8::splat_int(c.ave2 ? -1 : 0);
  const I dummies = simd8::splat_int(DUMMYDEFINED(c.dummy0, c.ddummy0) ? -1 : 0);
  const I var_dummies = simd8::splat_int(DUMMYDEFINED(VarDummy, DDSET(VarDummy)) ? -1 : 0);
  const F d0 = simd8::splat(c.dummy0);
  const F dd0 = simd8::splat(c.ddummy0);
  const F dv = simd8::splat(VarDummy);
  const F ddv = simd8::splat(DDSET(VarDummy));
  std::size_t j = 0;
  for (; j + simd8::kLanes <= n; j += simd8::kLanes) {
    const VarLanes c1 = var_lanes(r1, j, ave1);
    const VarLanes c2 = var_lanes(r2, j, ave2);
    F value = c1.value + c2.value;
    if (c.ave0) value = value / (c1.weight + c2.weight);
    const F w = c1.varweight + c2.varweight;
    F e0 = c1.var + c2.var;
    if (c.ave0) e0 = e0 / (w * w);
    const I any = (c1.cnt != 0) | (c2.cnt != 0);
    const F old = fresh ? d0 : simd8::load(pout + j);
    const I is_dummy = (simd8::abs_dummy(old - d0) <= dd0) & dummies;
    simd8::store(pout + j, simd8::select(any, simd8::select(is_dummy, value, old + value), old));
    const F oldv = fresh ? dv : simd8::load(pvar + j);
    const I var_dummy = (simd8::abs_dummy(oldv - dv) <= ddv) & var_dummies;
    // Without a contribution of known variance the variance is unknown (the quotient above is
    // then 0 / 0 and not taken).
    const F var = simd8::select(w == 0.0F, dv, simd8::select(var_dummy, e0, oldv + e0));
    simd8::store(pvar + j, simd8::select(any, var, oldv));
  }
  if (fresh) {
    std::fill(pout + j, pout + n, c.dummy0);
    std::fill(pvar + j, pvar + n, VarDummy);
  }
  for (; j < n; ++j) {
    const VarContribution c1 =
        var_contribution(r1.cnt[j], r1.sum[j], r1.weight[j], r1.var[j], r1.varweight[j], c.ave1);
    const VarContribution c2 =
        var_contribution(r2.cnt[j], r2.sum[j], r2.weight[j], r2.var[j], r2.varweight[j], c.ave2);
    combine_var_pixel(c1, c2, c, pout + j, pvar + j);
  }
}

// With +fill: an output pixel that image 1 covers takes image 1's contribution alone, one that
// only image 2 covers image 2's; one that neither covers stays as it is. A pixel of image 1 on
// the output raster is so written unchanged, with its variance.
inline const RowSums* fill_source(const RowSums& r1, const RowSums& r2, std::size_t j) {
  if (r1.cnt[j] > 0) return &r1;
  if (r2.cnt[j] > 0) return &r2;
  return nullptr;
}

void fill_values(const RowSums& r1, const RowSums& r2, const Combination& c, std::size_t n,
                 bool fresh, float* pout, unsigned char* filled) {
  if (fresh) std::fill(pout, pout + n, c.dummy0);
  for (std::size_t j = 0; j < n; ++j) {
    const RowSums* r = fill_source(r1, r2, j);
    if (r == nullptr) continue;
    const bool average = r == &r1 ? c.ave1 : c.ave2;
    float value = r->sum[j];
    float weight = r->weight[j];
    if (average) {
      value = value / weight;
      weight = 1.0F;
    }
    if (c.ave0) value = value / weight;
    UPDATE(pout[j], value, c.dummy0, c.ddummy0);
    if (filled != nullptr && r == &r2) filled[j] = 1;
  }
}

void fill_variances(const RowSums& r1, const RowSums& r2, const Combination& c, std::size_t n,
                    bool fresh, float* pout, float* pvar, unsigned char* filled) {
  if (fresh) {
    std::fill(pout, pout + n, c.dummy0);
    std::fill(pvar, pvar + n, VarDummy);
  }
  const VarContribution none{0, 0.0F, 0.0F, 0.0F, 0.0F};
  for (std::size_t j = 0; j < n; ++j) {
    const RowSums* r = fill_source(r1, r2, j);
    if (r == nullptr) continue;
    const VarContribution used = var_contribution(r->cnt[j], r->sum[j], r->weight[j], r->var[j],
                                                  r->varweight[j], r == &r1 ? c.ave1 : c.ave2);
    combine_var_pixel(used, none, c, pout + j, pvar + j);
    if (filled != nullptr && r == &r2) filled[j] = 1;
  }
}

// With +fill, the pixels that only image 2 covers. Their area mean over a partner between
// pixels blends up to four pixels, which widens a sharp ring by up to a quarter of a pixel in
// variance; where the partner of an output pixel is about one pixel of image 2, the cubic
// convolution of image 2 at the partner of the pixel's centre takes its place, with the
// weights, scale and variance weights of the area sums kept. Elsewhere (binned or magnified
// pixels, and where one of the 4 x 4 pixels is missing) the area mean stays.
struct FillPartners {
  const vornpinv::detail::BeamMap* beam = nullptr;
  const float* cols = nullptr;  // column borders of the pixels: in image 1 with beam, else in 2
  float r0 = 0.0F;              // their row borders, in the same image
  float r1 = 0.0F;
};

constexpr double kUnitLow = 0.8;  // extents of a partner that count as one pixel
constexpr double kUnitHigh = 1.25;

void sharpen_fills(const RowSums& r1, RowSums& r2, const ImgHeadBlk& in2, const FillPartners& g,
                   std::size_t n, bool variance) {
  // Inverse-variance weighted means are not cubic convolutions of the values.
  if (variance && Ipolweight(0) == IPOL_WEIGHTED) return;
  const double v0 = g.r0;
  const double v1 = g.r1;
  for (std::size_t j = 0; j < n; ++j) {
    if (r1.cnt[j] > 0 || r2.cnt[j] <= 0) continue;
    const double c0 = g.cols[j];
    const double c1 = g.cols[j + 1];
    double x = 0.5 * (c0 + c1);
    double y = 0.5 * (v0 + v1);
    double omega = 1.0;
    double size_1 = std::fabs(c1 - c0);
    double size_2 = std::fabs(v1 - v0);
    if (g.beam != nullptr) {
      const double u1 = x;
      const double u2 = y;
      double x1 = 0.0;
      double y1 = 0.0;
      double x2 = 0.0;
      double y2 = 0.0;
      if (!g.beam->partner(u1, u2, &x, &y, &omega) ||
          !g.beam->partner(u1 + 0.5 * (c1 - c0), u2, &x1, &y1, nullptr) ||
          !g.beam->partner(u1, u2 + 0.5 * (v1 - v0), &x2, &y2, nullptr)) {
        continue;
      }
      size_1 = 2.0 * std::hypot(x1 - x, y1 - y);
      size_2 = 2.0 * std::hypot(x2 - x, y2 - y);
    }
    if (!(size_1 >= kUnitLow && size_1 <= kUnitHigh && size_2 >= kUnitLow && size_2 <= kUnitHigh)) {
      continue;
    }
    float value = 0.0F;
    float var = 0.0F;
    if (!vornpinv::detail::cubic_at(in2, x, y, &value, variance ? &var : nullptr)) continue;
    r2.sum[j] = static_cast<float>(value * omega * r2.weight[j]);
    if (variance && r2.var[j] >= 0.0F) {
      const double w = r2.varweight[j];
      r2.var[j] = static_cast<float>(var * omega * omega * w * w);
    }
  }
}

// How the second image enters: through the point inversion of the reference system (no map) or
// through the partners of a tilted detector; and whether it only fills image 1's gaps.
struct Mode {
  const vornpinv::detail::BeamMap* beam = nullptr;
  bool fill = false;
  // With fill: the record of the output pixels taken from the second image (null: none kept).
  unsigned char* filled = nullptr;
};

// The per-pixel work of the image: the output rows are shared out among the worker threads,
// each with its own row results; the borders of every row are formed first, by the same
// repeated float additions as a single pass, so that no result depends on the split. A `fresh`
// output has not been filled yet: every pixel is written as if it held the dummy value (and the
// variance VarDummy), those outside the range of rows and columns with just that.
int combine_rows(const ImgHeadBlk& in1, const ImgHeadBlk& in2, ImgHeadBlk& out,
                 const Combination& comb, const Mode& mode, const float* f1_1, const float* Df_1,
                 const float* f1_2, const float* Df_2, int Imin_1, int Imax_1, int Imin_2,
                 int Imax_2, bool fresh) {
  const bool variance = out.VarDat != nullptr;
  const auto ncols = static_cast<std::size_t>(Imax_1 - Imin_1 + 1);
  const auto nrows = static_cast<std::size_t>(Imax_2 - Imin_2 + 1);
  const auto width = static_cast<std::size_t>(out.Dim[1]);
  // Output rows looped over: those in the range, or all of a fresh output.
  const std::int64_t first_row = fresh ? 0 : Imin_2;
  const std::int64_t loop_rows = fresh ? out.Dim[2] : static_cast<std::int64_t>(nrows);
  auto fill_out = [&](std::ptrdiff_t at, std::size_t n) {
    std::fill(out.Data + at, out.Data + at + static_cast<std::ptrdiff_t>(n), comb.dummy0);
    if (variance) {
      std::fill(out.VarDat + at, out.VarDat + at + static_cast<std::ptrdiff_t>(n), VarDummy);
    }
  };
  const ImgHeadBlk* in[3] = {nullptr, &in1, &in2};
  try {
    IsumColumns cols[3];
    std::vector<float> f_2[3];
    for (int k = 1; k <= 2; ++k) {
      if (!Isum2ldwColumns(in[k]->Dim[1], f1_1[k], Df_1[k], static_cast<std::int32_t>(ncols),
                           &cols[k])) {
        return NotEnoughMemoryAvailable;
      }
      f_2[k].resize(nrows);
      float f = f1_2[k];
      for (std::size_t i = 0; i < nrows; ++i, f += Df_2[k]) f_2[k][i] = f;
    }
    // The column borders of the output pixels in image 1, by the same additions as its area
    // sums: the partners of image 2 are those of image 1's rectangles.
    std::vector<float> borders;
    if (mode.beam != nullptr) {
      borders.resize(ncols + 1);
      float f = f1_1[1];
      for (std::size_t j = 0; j <= ncols; ++j, f += Df_1[1]) borders[j] = f;
    }
    // With fill through the point inversion, the column borders of the partners in image 2.
    std::vector<float> borders_2;
    if (mode.fill && mode.beam == nullptr) {
      borders_2.resize(ncols + 1);
      float f = f1_1[2];
      for (std::size_t j = 0; j <= ncols; ++j, f += Df_1[2]) borders_2[j] = f;
    }
    std::atomic<bool> out_of_memory{false};
    const VornLong dim0_1 = out.Dim[1];
    // Rows go out in chunks to whichever thread is free, so that a thread held up by the system
    // (or by a background write) does fewer rows instead of keeping the others waiting; each
    // thread keeps its row results and prepared input rows from one chunk to the next.
    using Next = std::function<bool(std::int64_t*, std::int64_t*)>;
    workers_for_each_thread(loop_rows, kRowChunk, [&](const Next& next) {
      // A row is done in pieces, so that the area sums of both inputs stay in the first-level
      // cache until they are combined.
      const std::size_t piece = std::min<std::size_t>(ncols, kPiece);
      RowSums rows[3];
      for (int k = 1; k <= 2; ++k) rows[k].resize(piece, variance);
      std::int64_t begin = 0;
      std::int64_t end = 0;
      while (next(&begin, &end)) {
        for (std::int64_t n = begin; n < end; ++n) {
          const std::int64_t row = first_row + n;
          if (row < Imin_2 || row > Imax_2) {
            fill_out(static_cast<std::ptrdiff_t>(row) * dim0_1, width);
            continue;
          }
          const std::int64_t i = row - Imin_2;
          const auto u = static_cast<std::size_t>(i);
          const std::ptrdiff_t offset = (static_cast<std::ptrdiff_t>(Imin_2) + i) * dim0_1 + Imin_1;
          if (fresh) {
            fill_out(offset - Imin_1, static_cast<std::size_t>(Imin_1));
            fill_out(offset + static_cast<std::ptrdiff_t>(ncols),
                     width - static_cast<std::size_t>(Imin_1) - ncols);
          }
          for (std::size_t jb = 0; jb < ncols; jb += piece) {
            const std::size_t je = std::min(ncols, jb + piece);
            for (int k = 1; k <= 2; ++k) {
              const ImgHeadBlk& h = *in[k];
              RowSums& r = rows[k];
              if (k == 2 && mode.beam != nullptr) {
                vornpinv::detail::beam_row_sums(
                    *mode.beam, h, borders.data() + jb, f_2[1][u], f_2[1][u] + Df_2[1],
                    static_cast<std::int32_t>(je - jb), r.cnt.data(), r.sum.data(), r.weight.data(),
                    variance ? r.var.data() : nullptr, variance ? r.varweight.data() : nullptr);
                continue;
              }
              const bool ok = Isum2ldwRows(
                  cols[k], static_cast<std::int32_t>(jb), static_cast<std::int32_t>(je), h.Data,
                  h.VarDat, h.Dim[2], h.Dummy.V, h.DDummy.V, f_2[k][u], f_2[k][u] + Df_2[k],
                  &r.cache, r.cnt.data(), r.sum.data(), r.weight.data(),
                  variance ? r.var.data() : nullptr, variance ? r.varweight.data() : nullptr);
              if (!ok) {
                out_of_memory = true;
                return;
              }
            }
            if (mode.fill) {
              FillPartners g;
              g.beam = mode.beam;
              if (mode.beam != nullptr) {
                g.cols = borders.data() + jb;
                g.r0 = f_2[1][u];
                g.r1 = f_2[1][u] + Df_2[1];
              } else {
                g.cols = borders_2.data() + jb;
                g.r0 = f_2[2][u];
                g.r1 = f_2[2][u] + Df_2[2];
              }
              sharpen_fills(rows[1], rows[2], in2, g, je - jb, variance);
            }
            const std::ptrdiff_t at = offset + static_cast<std::ptrdiff_t>(jb);
            unsigned char* filled = mode.filled != nullptr ? mode.filled + at : nullptr;
            if (variance && mode.fill) {
              fill_variances(rows[1], rows[2], comb, je - jb, fresh, out.Data + at, out.VarDat + at,
                             filled);
            } else if (variance) {
              combine_variances(rows[1], rows[2], comb, je - jb, fresh, out.Data + at,
                                out.VarDat + at);
            } else if (mode.fill) {
              fill_values(rows[1], rows[2], comb, je - jb, fresh, out.Data + at, filled);
            } else {
              combine_values(rows[1], rows[2], comb, je - jb, fresh, out.Data + at);
            }
          }
        }
      }
    });
    return out_of_memory ? NotEnoughMemoryAvailable : Success;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemoryAvailable;
  }
}

}  // namespace

namespace vornpinv::detail {
void set_fast_path(bool on) { fast_path() = on; }
}  // namespace vornpinv::detail

namespace vornpinv {
void define_options(CmdBlk* pcb) {
  DefFlgOption(pcb, "beam", kFlgBeam);
  DefFlgOption(pcb, "fill", kFlgFill);
}
}  // namespace vornpinv

void vorn_pinv(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus) {
  *pstatus = Success;
  std::printf("\n Calculating ihb[0,% d] = Function(", static_cast<int>(ihb[0].ImNum));
  for (int i = 1; i < pcb->ImgBlkLen; ++i) {
    std::printf("ihb[% d,% d] ", i, static_cast<int>(ihb[i].ImNum));
  }
  std::printf(")\n");
  (void)num;
  // Without the fill of a new output image, this first call for it writes every pixel.
  const bool fresh = NewOutputFill() == 0 && ImageIsNew(0, ihb) != 0;
  if (pcb->TestBit != 0) {
    for (int i = 1; i < pcb->ImgBlkLen; ++i) PrintImageHeaderBlock(&ihb[i]);
  }

  if (pcb->ImgBlkLen != kBlocks) {
    std::printf("%d images found, %d input and 1 output image required\n", pcb->ImgBlkLen, 2);
    *pstatus = Failed;
    return;
  }

  float Off_1[kBlocks]{};
  float Off_2[kBlocks]{};
  float Ps_1[kBlocks]{};
  float Ps_2[kBlocks]{};
  GetReferenceParameters(pcb, ihb, 0, 2, Off_1, Off_2, Ps_1, Ps_2, pstatus);
  if (*pstatus != Success) return;

  Mode mode;
  mode.fill = pcb->Flg[vornpinv::kFlgFill].V != 0;
  // Which pixels were filled is kept for outputs that record it (NeXus files).
  if (mode.fill) mode.filled = OutputFilledPixels(&ihb[0], ImageIsNew(0, ihb) != 0);
  vornpinv::detail::BeamMap beam;
  if (pcb->Flg[vornpinv::kFlgBeam].V != 0) {
    if (!vornpinv::detail::beam_map(ihb[1], ihb[2], &beam)) {
      SetVornError("vorn_pinv", "vorn_pinv",
                   "+beam needs Center, PSize and a positive SampleDistance of both inputs");
      *pstatus = Failed;
      return;
    }
    mode.beam = &beam;
  }

  // (index + Off) * Ps changes sign with Ps: image 2 is mirrored through the world origin.
  Ps_1[2] = -Ps_1[2];
  Ps_2[2] = -Ps_2[2];

  if (pcb->TestBit != 0) {
    std::printf("Invert world coordinates of image 2\n");
    print_borders(ihb, Off_1, Ps_1, 1);
    print_borders(ihb, Off_2, Ps_2, 2);
  }

  // The output header is brought to the output pixel size once per output image: when further
  // cycles are added into it (-oinc 0, -add), its geometry has been scaled already. The values
  // that this update changes are not those that its reference parameters are taken from, so
  // every cycle maps its pixels alike.
  if (ImageIsNew(0, ihb) != 0) {
    UpdateImageParameters(pcb, ihb, 1, 2, Off_1, Off_2, Ps_1, Ps_2, pstatus);
    if (*pstatus != Success) return;
  }

  float f1_1[kBlocks]{};
  float f3_1[kBlocks]{};
  float Df_1[kBlocks]{};
  float f1_2[kBlocks]{};
  float f3_2[kBlocks]{};
  float Df_2[kBlocks]{};
  int Imin_1 = 0;
  int Imax_1 = -1;
  int Imin_2 = 0;
  int Imax_2 = -1;
  float Wmin_1 = 0.0F;
  float Wmax_1 = 0.0F;
  float DW_1 = 0.0F;
  float Wmin_2 = 0.0F;
  float Wmax_2 = 0.0F;
  float DW_2 = 0.0F;
  GetImageRange(pcb, ihb, 1, 2, Off_1, Off_2, Ps_1, Ps_2, f1_1, f3_1, Df_1, f1_2, f3_2, Df_2,
                &Imin_1, &Imax_1, &Imin_2, &Imax_2, &Wmin_1, &Wmax_1, &DW_1, &Wmin_2, &Wmax_2,
                &DW_2, 2);

  const ImgHeadBlk& in1 = ihb[1];
  const ImgHeadBlk& in2 = ihb[2];
  ImgHeadBlk& out = ihb[0];
  const Combination comb{pcb->ib[0].Ave.V != 0, pcb->ib[1].Ave.V != 0, pcb->ib[2].Ave.V != 0,
                         out.Dummy.V, out.DDummy.V};
  const VornLong dim0_1 = out.Dim[1];

  const bool empty = Imax_1 < Imin_1 || Imax_2 < Imin_2;
  if (fresh && (empty || !fast_path())) {
    const std::size_t n =
        static_cast<std::size_t>(out.Dim[1]) * static_cast<std::size_t>(out.Dim[2]);
    if (out.Data != nullptr) std::fill(out.Data, out.Data + n, out.Dummy.V);
    if (out.VarDat != nullptr) std::fill(out.VarDat, out.VarDat + n, VarDummy);
  }
  if (empty) return;
  const auto ncols = static_cast<std::size_t>(Imax_1 - Imin_1 + 1);

  if (mode.beam != nullptr || mode.fill || fast_path()) {
    *pstatus = combine_rows(in1, in2, out, comb, mode, f1_1, Df_1, f1_2, Df_2, Imin_1, Imax_1,
                            Imin_2, Imax_2, fresh && fast_path());
    return;
  }

  // The reference computation on the calling thread. The borders advance by repeated float
  // addition, row by row and pixel by pixel.
  float f_2[kBlocks] = {f1_2[0], f1_2[1], f1_2[2]};
  if (out.VarDat == nullptr) {
    // Without variances a whole row of area sums of each input is taken at once (the same
    // results as one area sum per pixel), then combined pixel by pixel.
    RowSums rows[3];
    for (int k = 1; k <= 2; ++k) rows[k].resize(ncols, false);
    for (int i_2 = Imin_2; i_2 <= Imax_2; ++i_2) {
      for (int k = 1; k <= 2; ++k) {
        const ImgHeadBlk& h = ihb[k];
        RowSums& r = rows[k];
        Isum2ldwRow(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V, f1_1[k], Df_1[k], f_2[k],
                    f_2[k] + Df_2[k], static_cast<std::int32_t>(ncols), r.cnt.data(), r.sum.data(),
                    r.weight.data());
      }
      float* pout = out.Data + static_cast<std::ptrdiff_t>(i_2) * dim0_1 + Imin_1;
      const RowSums& r1 = rows[1];
      const RowSums& r2 = rows[2];
      for (std::size_t j = 0; j < ncols; ++j) {
        combine_pixel(r1.cnt[j], r1.sum[j], r1.weight[j], r2.cnt[j], r2.sum[j], r2.weight[j], comb,
                      pout + j);
      }
      for (int k = 0; k < kBlocks; ++k) f_2[k] += Df_2[k];
    }
    return;
  }

  for (int i_2 = Imin_2; i_2 <= Imax_2; ++i_2) {
    float f_1[kBlocks] = {f1_1[0], f1_1[1], f1_1[2]};
    float* pout = out.Data + static_cast<std::ptrdiff_t>(i_2) * dim0_1 + Imin_1;
    float* pvar = out.VarDat + static_cast<std::ptrdiff_t>(i_2) * dim0_1 + Imin_1;
    for (int i_1 = Imin_1; i_1 <= Imax_1; ++i_1) {
      const VarContribution c1 =
          area_sum_var(in1, f_1[1], f_2[1], f_1[1] + Df_1[1], f_2[1] + Df_2[1], comb.ave1);
      const VarContribution c2 =
          area_sum_var(in2, f_1[2], f_2[2], f_1[2] + Df_1[2], f_2[2] + Df_2[2], comb.ave2);
      combine_var_pixel(c1, c2, comb, pout++, pvar++);
      for (int k = 0; k < kBlocks; ++k) f_1[k] += Df_1[k];
    }
    for (int k = 0; k < kBlocks; ++k) f_2[k] += Df_2[k];
  }
}
