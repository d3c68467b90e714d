#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/parallel/simd8.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_center_internal.h"

// Clang 14 leaves the plain symbol of a cloned function undefined: the clones are a g++ build's.
// ThreadSanitizer builds take the plain version: the clone resolver runs before its runtime.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VORN_CLONES
#endif

namespace vorncenter::detail {

namespace {

using simd8::F;
using simd8::I;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Half width of the window over which the model variances are smoothed.
constexpr int kSmooth = 2;
// The model variances are kept above this fraction of their largest value, so that no weight
// is infinite where the counts are 0.
constexpr float kModelFloor = 1e-6F;
// Variance of the gradient of d (both components, both sides) that noise alone gives, per unit
// of the summed variances of a pair: 2 components x 2/3 (the mean of (1 - u)^2 + u^2) x 2.
constexpr float kGradientNoise = 8.0F / 3.0F;
// The weights of a pair are taken from the pairs this many pairs away (see pair_weights).
constexpr std::int64_t kRing = 4;
// Rows of pairs handed to a thread at once.
constexpr std::int64_t kRowChunk = 8;

// ---- preparation ---------------------------------------------------------------------------

template <typename T>
void fit(std::vector<T>* v, std::size_t n) {
  if (v->size() != n) v->resize(n);
}

// The variance of pixel k that the model is smoothed from, NaN where it is not known.
float pixel_variance(const Level& l, Noise noise, std::size_t k) {
  const float v = l.val[k];
  if (!(v == v)) return kNaN;
  if (noise == Noise::Blocks) return l.var[k];
  return v > 0.0F ? v * l.poisson_scale : 0.0F;
}

// The mean of `source(k)` over the valid ones (not NaN) of the (2 kSmooth + 1)^2 pixels around
// each pixel of `l` into `out` (O), NaN where there is none; sums along coordinate 1, then along
// coordinate 2, each in a fixed order. Returns the largest mean.
template <typename Source>
float box_mean(const Level& l, Source source, std::vector<float>* out,
               std::vector<float>* scratch) {
  const std::int32_t d1 = l.dim1;
  const std::int32_t d2 = l.dim2;
  const std::size_t n = static_cast<std::size_t>(d1) * static_cast<std::size_t>(d2);
  fit(out, n);
  fit(scratch, 2 * n);
  float* hsum = scratch->data();
  float* hcnt = scratch->data() + n;
  workers_for(d2, 16, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> s(static_cast<std::size_t>(d1));
    for (std::int64_t i2 = begin; i2 < end; ++i2) {
      const std::size_t row = static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
      for (std::int32_t i1 = 0; i1 < d1; ++i1) s[i1] = source(row + i1);
      for (std::int32_t i1 = 0; i1 < d1; ++i1) {
        float sum = 0.0F;
        float cnt = 0.0F;
        for (std::int32_t j = std::max(0, i1 - kSmooth); j <= std::min(d1 - 1, i1 + kSmooth); ++j) {
          if (s[j] == s[j]) {
            sum += s[j];
            cnt += 1.0F;
          }
        }
        hsum[row + i1] = sum;
        hcnt[row + i1] = cnt;
      }
    }
  });
  std::vector<float> row_max(static_cast<std::size_t>(d2), 0.0F);
  workers_for(d2, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i2 = begin; i2 < end; ++i2) {
      const auto r2 = static_cast<std::int32_t>(i2);
      const std::size_t row = static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
      float top = 0.0F;
      for (std::int32_t i1 = 0; i1 < d1; ++i1) {
        float sum = 0.0F;
        float cnt = 0.0F;
        for (std::int32_t j = std::max(0, r2 - kSmooth); j <= std::min(d2 - 1, r2 + kSmooth); ++j) {
          const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(d1) + i1;
          sum += hsum[k];
          cnt += hcnt[k];
        }
        const float m = cnt > 0.0F ? sum / cnt : kNaN;
        (*out)[row + i1] = m;
        if (m > top) top = m;
      }
      row_max[static_cast<std::size_t>(i2)] = top;
    }
  });
  float top = 0.0F;
  for (float m : row_max) top = std::max(top, m);
  return top;
}

// The model of the pixel variances of `l` (O: model): their smoothed mean, kept above
// kModelFloor times the largest.
void smooth_model(Level* l, Noise noise, std::vector<float>* scratch) {
  const std::size_t n = static_cast<std::size_t>(l->dim1) * static_cast<std::size_t>(l->dim2);
  if (noise == Noise::None) {
    // Unit weights: the two model variances of a pair add up to 1.
    fit(&l->model, n);
    std::fill(l->model.begin(), l->model.end(), 0.5F);
    return;
  }
  const float top = box_mean(
      *l, [&](std::size_t k) { return pixel_variance(*l, noise, k); }, &l->model, scratch);
  // Without any positive variance the weights cannot come from the variances: all alike.
  const float floor = top > 0.0F ? top * kModelFloor : 0.5F;
  for (float& m : l->model) {
    if (!(m >= floor)) m = floor;
  }
}

// Level `l` (O) from `p` (I) binned by 2 x 2: the mean of four valid pixels (NaN if one is
// not), its variance, the mean of the model variances divided by 4.
void bin_level(const Level& p, Noise noise, Level* l) {
  l->dim1 = p.dim1 / 2;
  l->dim2 = p.dim2 / 2;
  l->poisson_scale = p.poisson_scale * 0.25F;
  const std::size_t n = static_cast<std::size_t>(l->dim1) * static_cast<std::size_t>(l->dim2);
  fit(&l->val, n);
  fit(&l->model, n);
  if (noise == Noise::Blocks) {
    fit(&l->var, n);
  } else {
    l->var.clear();
  }
  const std::size_t pd1 = static_cast<std::size_t>(p.dim1);
  workers_for(l->dim2, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i2 = begin; i2 < end; ++i2) {
      const std::size_t a = static_cast<std::size_t>(2 * i2) * pd1;
      const std::size_t b = a + pd1;
      const std::size_t row = static_cast<std::size_t>(i2) * static_cast<std::size_t>(l->dim1);
      for (std::int32_t i1 = 0; i1 < l->dim1; ++i1) {
        const std::size_t j = 2 * static_cast<std::size_t>(i1);
        l->val[row + i1] =
            ((p.val[a + j] + p.val[a + j + 1]) + (p.val[b + j] + p.val[b + j + 1])) * 0.25F;
        l->model[row + i1] =
            ((p.model[a + j] + p.model[a + j + 1]) + (p.model[b + j] + p.model[b + j + 1])) *
            0.0625F;
        if (noise == Noise::Blocks) {
          l->var[row + i1] =
              ((p.var[a + j] + p.var[a + j + 1]) + (p.var[b + j] + p.var[b + j + 1])) * 0.0625F;
        }
      }
    }
  });
}

// Variance factor of one pass of the [1 2 1] / 4 kernel along one coordinate: the sum of the
// squared weights.
constexpr float kPassVariance = 6.0F / 16.0F;

// One pass of the [1 2 1] / 4 kernel along coordinate 1 (step 1) or 2 (step dim1) over the
// valid pixels of `v` (IO): a pixel keeps NaN, and its invalid neighbours give their weight to
// it, so that a mask edge neither spreads nor darkens.
void smooth_pass(std::vector<float>* v, std::int32_t d1, std::int32_t d2, bool along1,
                 std::vector<float>* scratch) {
  const std::size_t n = static_cast<std::size_t>(d1) * static_cast<std::size_t>(d2);
  fit(scratch, n);
  const float* in = v->data();
  float* out = scratch->data();
  workers_for(d2, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i2 = begin; i2 < end; ++i2) {
      const std::size_t row = static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
      for (std::int32_t i1 = 0; i1 < d1; ++i1) {
        const std::size_t k = row + static_cast<std::size_t>(i1);
        const float c = in[k];
        if (!(c == c)) {
          out[k] = c;
          continue;
        }
        const bool has_lo = along1 ? i1 > 0 : i2 > 0;
        const bool has_hi = along1 ? i1 + 1 < d1 : i2 + 1 < d2;
        const std::size_t step = along1 ? 1 : static_cast<std::size_t>(d1);
        const float lo = has_lo ? in[k - step] : kNaN;
        const float hi = has_hi ? in[k + step] : kNaN;
        out[k] = 0.25F * ((lo == lo ? lo : c) + 2.0F * c + (hi == hi ? hi : c));
      }
    }
  });
  v->swap(*scratch);
}

// Smooths a binned copy by [1 4 6 4 1] / 16 in both coordinates (a variance of one of its
// pixels): the whole-pixel search on it steps by one of its pixels, and a minimum whose basin
// is narrower than that step would fall between the candidates, so that on periodic patterns
// (equally spaced rings) a neighbouring false minimum wins. Smoothed to its step, the pattern
// keeps its symmetry about the true center and the basin there is wide enough to be seen.
// The variances go down with the squared weights.
void smooth_level(Level* l, Noise noise, std::vector<float>* scratch) {
  for (int pass = 0; pass < 4; ++pass) {
    const bool along1 = pass % 2 == 0;
    smooth_pass(&l->val, l->dim1, l->dim2, along1, scratch);
    if (noise == Noise::Blocks) smooth_pass(&l->var, l->dim1, l->dim2, along1, scratch);
  }
  const float factor = kPassVariance * kPassVariance * kPassVariance * kPassVariance;
  if (noise == Noise::Blocks) {
    for (float& x : l->var) x *= factor;
  }
  if (noise != Noise::None) {
    for (float& x : l->model) x *= factor;
  }
  l->poisson_scale *= factor;
}

// ---- evaluation ----------------------------------------------------------------------------

// Largest a with a * a <= x, and smallest b with b * b >= x (x >= 0).
std::int64_t isqrt_floor(double x) {
  auto a = static_cast<std::int64_t>(std::floor(std::sqrt(x)));
  while (static_cast<double>(a + 1) * static_cast<double>(a + 1) <= x) ++a;
  while (a > 0 && static_cast<double>(a) * static_cast<double>(a) > x) --a;
  return a;
}

std::int64_t isqrt_ceil(double x) {
  auto b = static_cast<std::int64_t>(std::ceil(std::sqrt(x)));
  while (b > 0 && static_cast<double>(b - 1) * static_cast<double>(b - 1) >= x) --b;
  while (static_cast<double>(b) * static_cast<double>(b) < x) ++b;
  return b;
}

// Largest a with (a + 1/2)^2 <= x (-1 when there is none), and smallest b >= 0 with
// (b + 1/2)^2 >= x (x >= 0).
std::int64_t half_floor(double x) {
  auto a = static_cast<std::int64_t>(std::floor(std::sqrt(x) - 0.5));
  const auto sq = [](std::int64_t v) {
    return (static_cast<double>(v) + 0.5) * (static_cast<double>(v) + 0.5);
  };
  while (sq(a + 1) <= x) ++a;
  while (a >= 0 && sq(a) > x) --a;
  return std::max<std::int64_t>(a, -1);
}

std::int64_t half_ceil(double x) {
  auto b = static_cast<std::int64_t>(std::max(0.0, std::ceil(std::sqrt(x) - 0.5)));
  const auto sq = [](std::int64_t v) {
    return (static_cast<double>(v) + 0.5) * (static_cast<double>(v) + 0.5);
  };
  while (b > 0 && sq(b - 1) >= x) --b;
  while (sq(b) < x) ++b;
  return b;
}

// Eight lanes from p[0], p[1], ... (forward) or p[0], p[-1], ... (backward); lanes from `m` on
// are NaN, so that the pairs they would form are invalid.
[[gnu::always_inline]] inline F load_fwd(const float* p, int m) {
  if (m >= simd8::kLanes) return simd8::load(p);
  float t[simd8::kLanes];
  for (int l = 0; l < simd8::kLanes; ++l) t[l] = l < m ? p[l] : kNaN;
  return simd8::load(t);
}

[[gnu::always_inline]] inline F load_rev(const float* p, int m) {
  if (m >= simd8::kLanes) return simd8::reverse(simd8::load(p - (simd8::kLanes - 1)));
  float t[simd8::kLanes];
  for (int l = 0; l < simd8::kLanes; ++l) t[l] = l < m ? p[-l] : kNaN;
  return simd8::load(t);
}

// The fraction of the center and the powers of it that the interpolation needs.
struct Fraction {
  F u1, u2, om1, om2;  // u and 1 - u
  F p1, p2, q1, q2;    // u^2 and (1 - u)^2
  F sub;               // 1 when V is subtracted, else 0
  F scale;             // variance per count (Poisson)
};

// One side of eight pairs: the sample, its gradient and cross derivative, its variance with
// gradient and Hessian.
struct Side {
  F j, g1, g2, x;
  F v, v1, v2, v11, v12, v22;
};

template <bool kDerivs>
[[gnu::always_inline]] inline void interpolate(F a, F b, F c, F e, const Fraction& f, Side* s) {
  const F lo = f.om1 * a + f.u1 * b;
  const F hi = f.om1 * c + f.u1 * e;
  s->j = f.om2 * lo + f.u2 * hi;
  if constexpr (kDerivs) {
    const F db = b - a;
    const F de = e - c;
    s->g1 = f.om2 * db + f.u2 * de;
    s->g2 = hi - lo;
    s->x = de - db;
  }
}

template <bool kDerivs>
[[gnu::always_inline]] inline void propagate(F sa, F sb, F sc, F se, const Fraction& f, Side* s) {
  const F vlo = f.q1 * sa + f.p1 * sb;
  const F vhi = f.q1 * sc + f.p1 * se;
  s->v = f.q2 * vlo + f.p2 * vhi;
  if constexpr (kDerivs) {
    const F two = simd8::splat(2.0F);
    const F glo = f.u1 * sb - f.om1 * sa;
    const F ghi = f.u1 * se - f.om1 * sc;
    s->v1 = two * (f.q2 * glo + f.p2 * ghi);
    s->v2 = two * (f.u2 * vhi - f.om2 * vlo);
    s->v11 = two * (f.q2 * (sa + sb) + f.p2 * (sc + se));
    s->v22 = two * (vlo + vhi);
    s->v12 = simd8::splat(4.0F) * (f.u2 * ghi - f.om2 * glo);
  }
}

[[gnu::always_inline]] inline F poisson(F v, const Fraction& f) {
  return simd8::select(v > 0.0F, v * f.scale, simd8::splat(0.0F));
}

// The rows of one row of pairs: side + at pixel row k0_2 + n2 (and the next), side - at
// k0_2 - n2 (and the next), the weights at kw_2 + n2 and kw_2 - n2; columns are added later.
struct Rows {
  const float* p0;
  const float* p1;
  const float* q0;
  const float* q1;
  const float* vp0;
  const float* vp1;
  const float* vq0;
  const float* vq1;
  const float* mp;
  const float* mq;
  const float* tw;  // the table's row, at n1 = 0
};

struct Acc {
  F cnt, n, g1, g2, h11, h12, h22, a11, a12, a22;
};

// Eight pairs n1 ... n1 + 7 of a row (the first m of them real): side + at column i, side - at
// column q (falling with n1), weights at columns wp (rising) and wq (falling) of the model, or
// at n1 of the table.
template <Noise kNoise, Want kWant, bool kTable>
[[gnu::always_inline]] inline void pairs8(const Rows& r, std::ptrdiff_t n1, std::ptrdiff_t i,
                                          std::ptrdiff_t q, std::ptrdiff_t wp, std::ptrdiff_t wq,
                                          int m, const Fraction& f, Acc* acc, float* terms) {
  constexpr bool kDerivs = kWant != Want::Value;
  const F a = load_fwd(r.p0 + i, m);
  const F b = load_fwd(r.p0 + i + 1, m);
  const F c = load_fwd(r.p1 + i, m);
  const F e = load_fwd(r.p1 + i + 1, m);
  const F ar = load_rev(r.q0 + q, m);
  const F br = load_rev(r.q0 + q + 1, m);
  const F cr = load_rev(r.q1 + q, m);
  const F er = load_rev(r.q1 + q + 1, m);
  Side sp{};
  Side sm{};
  interpolate<kDerivs>(a, b, c, e, f, &sp);
  interpolate<kDerivs>(ar, br, cr, er, f, &sm);
  if constexpr (kNoise == Noise::Poisson) {
    propagate<kDerivs>(poisson(a, f), poisson(b, f), poisson(c, f), poisson(e, f), f, &sp);
    propagate<kDerivs>(poisson(ar, f), poisson(br, f), poisson(cr, f), poisson(er, f), f, &sm);
  } else if constexpr (kNoise == Noise::Blocks) {
    propagate<kDerivs>(load_fwd(r.vp0 + i, m), load_fwd(r.vp0 + i + 1, m), load_fwd(r.vp1 + i, m),
                       load_fwd(r.vp1 + i + 1, m), f, &sp);
    propagate<kDerivs>(load_rev(r.vq0 + q, m), load_rev(r.vq0 + q + 1, m), load_rev(r.vq1 + q, m),
                       load_rev(r.vq1 + q + 1, m), f, &sm);
  }
  const F zero = simd8::splat(0.0F);
  const F d = sp.j - sm.j;
  F w;
  if constexpr (kTable) {
    (void)wp;
    (void)wq;
    w = load_fwd(r.tw + n1, m);
  } else {
    (void)n1;
    w = simd8::splat(1.0F) / (load_fwd(r.mp + wp, m) + load_rev(r.mq + wq, m));
  }
  I valid = d == d;
  F v = zero;
  if constexpr (kNoise != Noise::None) {
    v = sp.v + sm.v;
    valid = valid & (v == v);
  }
  acc->cnt += simd8::select(valid, simd8::splat(1.0F), zero);
  acc->n += simd8::select(valid, w * (d * d - f.sub * v), zero);
  if constexpr (kDerivs) {
    const F two = simd8::splat(2.0F);
    const F g1 = sp.g1 - sm.g1;
    const F g2 = sp.g2 - sm.g2;
    const F x = sp.x - sm.x;
    F v1 = zero;
    F v2 = zero;
    F v11 = zero;
    F v12 = zero;
    F v22 = zero;
    if constexpr (kNoise != Noise::None) {
      v1 = f.sub * (sp.v1 + sm.v1);
      v2 = f.sub * (sp.v2 + sm.v2);
      v11 = f.sub * (sp.v11 + sm.v11);
      v12 = f.sub * (sp.v12 + sm.v12);
      v22 = f.sub * (sp.v22 + sm.v22);
    }
    const F t1 = simd8::select(valid, w * (two * d * g1 - v1), zero);
    const F t2 = simd8::select(valid, w * (two * d * g2 - v2), zero);
    const F t11 = simd8::select(valid, w * (two * g1 * g1 - v11), zero);
    const F t12 = simd8::select(valid, w * (two * g1 * g2 + two * d * x - v12), zero);
    const F t22 = simd8::select(valid, w * (two * g2 * g2 - v22), zero);
    acc->g1 += t1;
    acc->g2 += t2;
    acc->h11 += t11;
    acc->h12 += t12;
    acc->h22 += t22;
    acc->a11 += simd8::select(valid, w * (g1 * g1), zero);
    acc->a12 += simd8::select(valid, w * (g1 * g2), zero);
    acc->a22 += simd8::select(valid, w * (g2 * g2), zero);
    if constexpr (kWant == Want::Tiles) {
      simd8::store(terms, t1);
      simd8::store(terms + simd8::kLanes, t2);
      simd8::store(terms + 2 * simd8::kLanes, t11);
      simd8::store(terms + 3 * simd8::kLanes, t12);
      simd8::store(terms + 4 * simd8::kLanes, t22);
    }
  }
}

// Sum of the lanes in double, in lane order.
[[gnu::always_inline]] inline double lanes(F v) {
  float t[simd8::kLanes];
  simd8::store(t, v);
  double s = 0.0;
  for (float x : t) s += static_cast<double>(x);
  return s;
}

// A stretch of pairs n1 = lo ... hi of one row.
struct Segment {
  std::int64_t lo;
  std::int64_t hi;
};

// What a row needs to know about the evaluation.
struct RowJob {
  const Level* level;
  std::int64_t k1, k2, w1, w2;
  std::int64_t m1, m2;  // pixel of the side - (k1, k2 but on the half raster)
  Fraction f;
  std::int64_t tile_offset;  // added to n1 so that tile columns start at 0
  std::int64_t tile_cols;
  const PairWeights* table;
};

template <Noise kNoise, Want kWant, bool kTable>
[[gnu::always_inline]] inline void row_pairs(const RowJob& job, std::int64_t n2, const Segment* seg,
                                             int nseg, Sums* out, double* tiles) {
  const Level& l = *job.level;
  const std::ptrdiff_t d1 = l.dim1;
  const auto at = [d1](const std::vector<float>& v, std::int64_t row) {
    return v.empty() ? nullptr : v.data() + static_cast<std::ptrdiff_t>(row) * d1;
  };
  const std::int64_t p2 = job.k2 + n2;
  const std::int64_t q2 = job.m2 - n2;
  Rows r{};
  r.p0 = at(l.val, p2);
  r.p1 = at(l.val, p2 + 1);
  r.q0 = at(l.val, q2);
  r.q1 = at(l.val, q2 + 1);
  if constexpr (kNoise == Noise::Blocks) {
    r.vp0 = at(l.var, p2);
    r.vp1 = at(l.var, p2 + 1);
    r.vq0 = at(l.var, q2);
    r.vq1 = at(l.var, q2 + 1);
  }
  if constexpr (kTable) {
    const PairWeights& t = *job.table;
    r.tw = t.w.data() + static_cast<std::ptrdiff_t>(n2 * (2 * t.reach + 1) + t.reach);
  } else {
    r.mp = at(l.model, job.w2 + n2);
    r.mq = at(l.model, job.w2 - n2);
  }
  const F zero = simd8::splat(0.0F);
  Acc acc{zero, zero, zero, zero, zero, zero, zero, zero, zero, zero};
  float terms[kTileTerms * simd8::kLanes];
  for (int s = 0; s < nseg; ++s) {
    for (std::int64_t n1 = seg[s].lo; n1 <= seg[s].hi; n1 += simd8::kLanes) {
      const int m = static_cast<int>(std::min<std::int64_t>(simd8::kLanes, seg[s].hi - n1 + 1));
      pairs8<kNoise, kWant, kTable>(r, n1, job.k1 + n1, job.m1 - n1, job.w1 + n1, job.w1 - n1, m,
                                    job.f, &acc, terms);
      if constexpr (kWant == Want::Tiles) {
        for (int lane = 0; lane < m; ++lane) {
          const std::int64_t col = (n1 + lane + job.tile_offset) / kTile;
          for (int t = 0; t < kTileTerms; ++t) {
            tiles[kTileTerms * col + t] += static_cast<double>(terms[t * simd8::kLanes + lane]);
          }
        }
      }
    }
  }
  out->count = static_cast<std::int64_t>(lanes(acc.cnt));
  out->n = lanes(acc.n);
  if constexpr (kWant != Want::Value) {
    out->g1 = lanes(acc.g1);
    out->g2 = lanes(acc.g2);
    out->h11 = lanes(acc.h11);
    out->h12 = lanes(acc.h12);
    out->h22 = lanes(acc.h22);
    out->a11 = lanes(acc.a11);
    out->a12 = lanes(acc.a12);
    out->a22 = lanes(acc.a22);
  }
}

template <Want kWant, bool kTable>
[[gnu::always_inline]] inline void row_noise(const RowJob& job, Noise noise, std::int64_t n2,
                                             const Segment* seg, int nseg, Sums* out,
                                             double* tiles) {
  switch (noise) {
    case Noise::None:
      row_pairs<Noise::None, kWant, kTable>(job, n2, seg, nseg, out, tiles);
      return;
    case Noise::Poisson:
      row_pairs<Noise::Poisson, kWant, kTable>(job, n2, seg, nseg, out, tiles);
      return;
    case Noise::Blocks:
      row_pairs<Noise::Blocks, kWant, kTable>(job, n2, seg, nseg, out, tiles);
      return;
  }
}

template <Want kWant>
[[gnu::always_inline]] inline void row_dispatch(const RowJob& job, Noise noise, std::int64_t n2,
                                                const Segment* seg, int nseg, Sums* out,
                                                double* tiles) {
  if (job.table != nullptr) {
    row_noise<kWant, true>(job, noise, n2, seg, nseg, out, tiles);
  } else {
    row_noise<kWant, false>(job, noise, n2, seg, nseg, out, tiles);
  }
}

// The three kinds of evaluation, each compiled for AVX2 as well and chosen at start-up.
VORN_CLONES void row_value(const RowJob& job, Noise noise, std::int64_t n2, const Segment* seg,
                           int nseg, Sums* out) {
  row_dispatch<Want::Value>(job, noise, n2, seg, nseg, out, nullptr);
}

VORN_CLONES void row_derivatives(const RowJob& job, Noise noise, std::int64_t n2,
                                 const Segment* seg, int nseg, Sums* out) {
  row_dispatch<Want::Derivatives>(job, noise, n2, seg, nseg, out, nullptr);
}

VORN_CLONES void row_tiles(const RowJob& job, Noise noise, std::int64_t n2, const Segment* seg,
                           int nseg, Sums* out, double* tiles) {
  row_dispatch<Want::Tiles>(job, noise, n2, seg, nseg, out, tiles);
}

// Intersection of [lo, hi] with [a, b].
void clip(std::int64_t a, std::int64_t b, std::int64_t* lo, std::int64_t* hi) {
  *lo = std::max(*lo, a);
  *hi = std::min(*hi, b);
}

void add(const Sums& r, Sums* s) {
  s->count += r.count;
  s->available += r.available;
  s->n += r.n;
  s->g1 += r.g1;
  s->g2 += r.g2;
  s->h11 += r.h11;
  s->h12 += r.h12;
  s->h22 += r.h22;
  s->a11 += r.a11;
  s->a12 += r.a12;
  s->a22 += r.a22;
}

}  // namespace

void prepare(const float* data, const float* vardat, std::int32_t dim1, std::int32_t dim2,
             float dummy, float ddummy, Noise noise, int nlevels, Pyramid* pyr) {
  if (noise == Noise::Blocks && vardat == nullptr) noise = Noise::None;
  pyr->noise = noise;
  const int wanted = std::max(1, nlevels);
  if (static_cast<int>(pyr->levels.size()) < wanted) pyr->levels.resize(wanted);
  Level& l0 = pyr->levels[0];
  l0.dim1 = std::max<std::int32_t>(0, dim1);
  l0.dim2 = std::max<std::int32_t>(0, dim2);
  l0.poisson_scale = 1.0F;
  const std::size_t n = static_cast<std::size_t>(l0.dim1) * static_cast<std::size_t>(l0.dim2);
  fit(&l0.val, n);
  if (noise == Noise::Blocks) {
    fit(&l0.var, n);
  } else {
    l0.var.clear();
  }
  workers_for(static_cast<std::int64_t>(n), 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
      const float v = data[k];
      bool ok = NODUMMY(v, dummy, ddummy) && std::isfinite(v);
      if (noise == Noise::Blocks) {
        const float s = vardat[k];
        ok = ok && s >= 0.0F && std::isfinite(s);
        l0.var[k] = ok ? s : kNaN;
      }
      l0.val[k] = ok ? v : kNaN;
    }
  });
  smooth_model(&l0, noise, &pyr->scratch);

  int used = 1;
  while (used < wanted && pyr->levels[used - 1].dim1 >= 4 && pyr->levels[used - 1].dim2 >= 4) {
    bin_level(pyr->levels[used - 1], noise, &pyr->levels[used]);
    ++used;
  }
  pyr->levels.resize(used);
  // Each copy is binned from the unsmoothed one above it, so the smoothing comes last.
  for (int l = 1; l < used; ++l) smooth_level(&pyr->levels[l], noise, &pyr->scratch);
}

void evaluate(const Level& level, Noise noise, double c1, double c2, std::int32_t k1,
              std::int32_t k2, const Annulus& annulus, const PairWeights* table, Want want,
              bool subtract, Sums* sums, Tiles* tiles, bool half) {
  *sums = Sums{};
  if (tiles != nullptr) {
    for (std::vector<double>* v : tiles->terms()) v->clear();
  }
  const std::int64_t d1 = level.dim1;
  const std::int64_t d2 = level.dim2;
  if (d1 < 2 || d2 < 2 || !std::isfinite(c1) || !std::isfinite(c2)) return;
  // On the half raster side + lies at c + n + 1/2 and side - at c - n - 1/2 (both
  // coordinates): the same fraction on both sides again, that of c + 1/2.
  const double shift = half ? 0.5 : 0.0;
  const double f1 = std::floor(c1 + shift);
  const double f2 = std::floor(c2 + shift);
  // A center far outside the image has no pairs; keeping it away also keeps the indices small.
  if (f1 < -1.0 || f2 < -1.0 || f1 > static_cast<double>(d1) || f2 > static_cast<double>(d2)) {
    return;
  }
  RowJob job{};
  job.level = &level;
  job.k1 = static_cast<std::int64_t>(f1);
  job.k2 = static_cast<std::int64_t>(f2);
  job.m1 = half ? static_cast<std::int64_t>(std::floor(c1 - shift)) : job.k1;
  job.m2 = half ? static_cast<std::int64_t>(std::floor(c2 - shift)) : job.k2;
  job.w1 = k1;
  job.w2 = k2;
  job.table = table;
  if (table != nullptr && (table->k1 != k1 || table->k2 != k2)) return;
  const auto u1 = static_cast<float>(c1 + shift - f1);
  const auto u2 = static_cast<float>(c2 + shift - f2);
  const float om1 = 1.0F - u1;
  const float om2 = 1.0F - u2;
  job.f = Fraction{simd8::splat(u1),
                   simd8::splat(u2),
                   simd8::splat(om1),
                   simd8::splat(om2),
                   simd8::splat(u1 * u1),
                   simd8::splat(u2 * u2),
                   simd8::splat(om1 * om1),
                   simd8::splat(om2 * om2),
                   simd8::splat(subtract ? 1.0F : 0.0F),
                   simd8::splat(level.poisson_scale)};

  // Pairs whose four pixels lie inside the image on both sides, with both weights inside.
  std::int64_t b1lo = std::max({-job.k1, job.m1 + 2 - d1, -job.w1, job.w1 - d1 + 1});
  std::int64_t b1hi = std::min({d1 - 2 - job.k1, job.m1, d1 - 1 - job.w1, job.w1});
  std::int64_t b2lo =
      std::max<std::int64_t>({0, -job.k2, job.m2 + 2 - d2, -job.w2, job.w2 - d2 + 1});
  std::int64_t b2hi = std::min({d2 - 2 - job.k2, job.m2, d2 - 1 - job.w2, job.w2});
  const double diagonal = std::sqrt(static_cast<double>(d1 * d1 + d2 * d2));
  const double outer = std::min(annulus.outer, diagonal);
  const double inner = std::max(1.0, annulus.inner);
  if (!(outer >= inner) || b1lo > b1hi) return;
  b2hi = std::min<std::int64_t>(b2hi, static_cast<std::int64_t>(std::floor(outer)));
  if (table != nullptr) {
    b1lo = std::max(b1lo, -table->reach);
    b1hi = std::min(b1hi, table->reach);
    b2hi = std::min(b2hi, table->reach);
  }
  const auto reach = static_cast<std::int64_t>(std::ceil(outer));
  if (half) b1lo = std::max(b1lo, -reach);
  if (b2lo > b2hi) return;
  const double oo = outer * outer;
  const double ii = inner * inner;
  const auto rows = b2hi - b2lo + 1;

  const bool want_tiles = want == Want::Tiles && tiles != nullptr;
  job.tile_offset = (reach + kTile - 1) / kTile * kTile;
  job.tile_cols = 2 * job.tile_offset / kTile + 1;
  std::vector<Sums> row_sums(static_cast<std::size_t>(rows));
  std::vector<double> tile_rows_sums;
  if (want_tiles) {
    tile_rows_sums.assign(static_cast<std::size_t>(rows * job.tile_cols * kTileTerms), 0.0);
  }

  workers_for_chunks(rows, kRowChunk, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t n2 = b2lo + r;
      Segment seg[2];
      int nseg = 0;
      if (half) {
        // |n + 1/2| within the annulus; the rows n2 >= 0 hold every pair once (pair n and
        // pair -n - 1 are the same two samples).
        const double y = static_cast<double>(n2) + 0.5;
        const double rest = oo - y * y;
        if (rest < 0.0) continue;
        const std::int64_t a = half_floor(rest);
        const double hole = ii - y * y;
        if (a >= 0 && hole > 0.0) {
          const std::int64_t b = half_ceil(hole);
          if (b <= a) {
            seg[nseg++] = Segment{-a - 1, -b - 1};
            seg[nseg++] = Segment{b, a};
          }
        } else if (a >= 0) {
          seg[nseg++] = Segment{-a - 1, a};
        }
      } else {
        const double rest = oo - static_cast<double>(n2 * n2);
        if (rest < 0.0) continue;
        const std::int64_t a = isqrt_floor(rest);
        const double hole = ii - static_cast<double>(n2 * n2);
        if (hole > 0.0) {
          const std::int64_t b = isqrt_ceil(hole);
          if (b <= a) {
            seg[nseg++] = Segment{-a, -b};
            seg[nseg++] = Segment{b, a};
          }
        } else {
          seg[nseg++] = Segment{-a, a};
        }
      }
      // One of n and -n: on the row n2 = 0 the pairs with n1 > 0.
      int kept = 0;
      for (int s = 0; s < nseg; ++s) {
        Segment t = seg[s];
        if (n2 == 0 && !half) t.lo = std::max<std::int64_t>(t.lo, 1);
        clip(b1lo, b1hi, &t.lo, &t.hi);
        if (t.lo <= t.hi) seg[kept++] = t;
      }
      Sums* out = &row_sums[static_cast<std::size_t>(r)];
      if (kept == 0) continue;
      std::int64_t available = 0;
      for (int s = 0; s < kept; ++s) available += seg[s].hi - seg[s].lo + 1;
      switch (want) {
        case Want::Value:
          row_value(job, noise, n2, seg, kept, out);
          break;
        case Want::Derivatives:
          row_derivatives(job, noise, n2, seg, kept, out);
          break;
        case Want::Tiles:
          if (want_tiles) {
            row_tiles(
                job, noise, n2, seg, kept, out,
                tile_rows_sums.data() + static_cast<std::size_t>(r * job.tile_cols * kTileTerms));
          } else {
            row_derivatives(job, noise, n2, seg, kept, out);
          }
          break;
      }
      out->available = available;
    }
  });
  for (const Sums& r : row_sums) add(r, sums);
  if (!want_tiles) return;
  // Tiles of kTile rows: rows are added in their order, so the sums do not depend on threads.
  const std::int64_t tile_rows = (b2hi / kTile) - (b2lo / kTile) + 1;
  const std::array<std::vector<double>*, kTileTerms> out = tiles->terms();
  for (std::vector<double>* v : out)
    v->assign(static_cast<std::size_t>(tile_rows * job.tile_cols), 0.0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t tr = (b2lo + r) / kTile - b2lo / kTile;
    const double* t =
        tile_rows_sums.data() + static_cast<std::size_t>(r * job.tile_cols * kTileTerms);
    for (std::int64_t c = 0; c < job.tile_cols; ++c) {
      for (int k = 0; k < kTileTerms; ++k) {
        (*out[k])[static_cast<std::size_t>(tr * job.tile_cols + c)] += t[kTileTerms * c + k];
      }
    }
  }
}

void pair_weights(const Level& level, Noise noise, std::int32_t k1, std::int32_t k2,
                  const Annulus& annulus, PairWeights* pw) {
  const std::int64_t d1 = level.dim1;
  const std::int64_t d2 = level.dim2;
  const double diagonal = std::sqrt(static_cast<double>(d1 * d1 + d2 * d2));
  const double outer = std::min(annulus.outer, diagonal);
  const double inner = std::max(1.0, annulus.inner);
  pw->k1 = k1;
  pw->k2 = k2;
  const std::int64_t reach = outer >= 0.0 ? static_cast<std::int64_t>(std::floor(outer)) : 0;
  pw->reach = reach;
  const std::int64_t width = 2 * reach + 1;
  fit(&pw->w, static_cast<std::size_t>((reach + 1) * width));
  const double oo = outer * outer;
  const double ii = inner * inner;
  const float* model = level.model.data();
  const float* val = level.val.data();
  const auto variance = [&](std::size_t k) {
    if (noise == Noise::Blocks) return level.var[k];
    const float v = val[k];
    return v > 0.0F ? v * level.poisson_scale : 0.0F;
  };
  // Pixel p = k + n and its mirror q = k - n inside the image with a neighbour on each side.
  const auto pixels = [&](std::int64_t n1, std::int64_t n2, std::size_t* p, std::size_t* q) {
    const std::int64_t p1 = k1 + n1;
    const std::int64_t p2 = k2 + n2;
    const std::int64_t q1 = k1 - n1;
    const std::int64_t q2 = k2 - n2;
    if (p1 < 1 || p1 > d1 - 2 || p2 < 1 || p2 > d2 - 2 || q1 < 1 || q1 > d1 - 2 || q2 < 1 ||
        q2 > d2 - 2) {
      return false;
    }
    *p = static_cast<std::size_t>(p2 * d1 + p1);
    *q = static_cast<std::size_t>(q2 * d1 + q1);
    return true;
  };

  // The squared gradient of d that stands above its noise, per pair, from central differences:
  // |g|^2 minus the part the variances give. It is averaged over the pairs kRing pairs away
  // from a pair, which share no pixel with it: the weight of a pair then does not depend on
  // its own noise, which would otherwise bend the curvature of the measure.
  const std::int64_t gw = 2 * (reach + kRing) + 1;
  const std::int64_t gh = reach + 1 + 2 * kRing;
  std::vector<float>& energy = pw->energy;
  if (noise != Noise::None) {
    fit(&energy, static_cast<std::size_t>(gw * gh));
    const auto row1 = static_cast<std::size_t>(d1);
    workers_for_chunks(gh, kRowChunk, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) {
        const std::int64_t n2 = r - kRing;
        float* e = energy.data() + static_cast<std::size_t>(r * gw);
        for (std::int64_t c = 0; c < gw; ++c) {
          const std::int64_t n1 = c - reach - kRing;
          std::size_t p = 0;
          std::size_t q = 0;
          e[c] = kNaN;
          if (!pixels(n1, n2, &p, &q)) continue;
          const float g1 = 0.5F * ((val[p + 1] - val[p - 1]) - (val[q + 1] - val[q - 1]));
          const float g2 =
              0.5F * ((val[p + row1] - val[p - row1]) - (val[q + row1] - val[q - row1]));
          const float noise1 =
              0.25F * ((variance(p + 1) + variance(p - 1)) + (variance(q + 1) + variance(q - 1)));
          const float noise2 = 0.25F * ((variance(p + row1) + variance(p - row1)) +
                                        (variance(q + row1) + variance(q - row1)));
          e[c] = (g1 * g1 + g2 * g2) - (noise1 + noise2);
        }
      }
    });
  }
  workers_for_chunks(reach + 1, kRowChunk, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t n2 = begin; n2 < end; ++n2) {
      float* row = pw->w.data() + static_cast<std::size_t>(n2 * width);
      for (std::int64_t n1 = -reach; n1 <= reach; ++n1) {
        float& w = row[n1 + reach];
        w = 0.0F;
        const auto rr = static_cast<double>(n1 * n1 + n2 * n2);
        std::size_t p = 0;
        std::size_t q = 0;
        if (rr < ii || rr > oo || !pixels(n1, n2, &p, &q)) continue;
        const float mm = model[p] + model[q];
        if (noise == Noise::None) {
          w = 1.0F / mm;
          continue;
        }
        float sum = 0.0F;
        float cnt = 0.0F;
        for (std::int64_t j2 = -kRing; j2 <= kRing; ++j2) {
          const float* e = energy.data() + static_cast<std::size_t>((n2 + kRing + j2) * gw) +
                           (n1 + reach + kRing);
          const bool edge = j2 == -kRing || j2 == kRing;
          for (std::int64_t j1 = -kRing; j1 <= kRing; j1 += edge ? 1 : 2 * kRing) {
            if (e[j1] == e[j1]) {
              sum += e[j1];
              cnt += 1.0F;
            }
          }
        }
        if (cnt == 0.0F) continue;
        const float gg = std::max(0.0F, sum / cnt);
        w = gg / (gg + kGradientNoise * mm) / mm;
      }
    }
  });
}

double structure(const Level& level, Noise noise, double c1, double c2, const Annulus& annulus) {
  const std::int64_t d1 = level.dim1;
  const std::int64_t d2 = level.dim2;
  if (d1 < 2 || d2 < 2) return 0.0;
  const double oo = annulus.outer * annulus.outer;
  const double ii = annulus.inner * annulus.inner;
  const auto lo2 =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(c2 - annulus.outer)));
  const auto hi2 =
      std::min<std::int64_t>(d2 - 1, static_cast<std::int64_t>(std::ceil(c2 + annulus.outer)));
  if (lo2 > hi2) return 0.0;
  struct RowStat {
    double t = 0.0;
    double n = 0.0;
    bool differs = false;
  };
  std::vector<RowStat> stats(static_cast<std::size_t>(hi2 - lo2 + 1));
  const auto variance = [&](std::size_t k) {
    if (noise == Noise::Blocks) return static_cast<double>(level.var[k]);
    const float v = level.val[k];
    return v > 0.0F ? static_cast<double>(v) * level.poisson_scale : 0.0;
  };
  workers_for_chunks(hi2 - lo2 + 1, kRowChunk, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t i2 = lo2 + r;
      RowStat& st = stats[static_cast<std::size_t>(r)];
      const double y = static_cast<double>(i2) - c2;
      for (std::int64_t i1 = 0; i1 < d1; ++i1) {
        const double x = static_cast<double>(i1) - c1;
        const double rr = x * x + y * y;
        if (rr < ii || rr > oo) continue;
        const std::size_t k = static_cast<std::size_t>(i2 * d1 + i1);
        const float v = level.val[k];
        if (!(v == v)) continue;
        const std::size_t nb[2] = {i1 + 1 < d1 ? k + 1 : k,
                                   i2 + 1 < d2 ? k + static_cast<std::size_t>(d1) : k};
        for (std::size_t kn : nb) {
          if (kn == k) continue;
          const float vn = level.val[kn];
          if (!(vn == vn)) continue;
          const double diff = static_cast<double>(vn) - static_cast<double>(v);
          if (noise == Noise::None) {
            if (diff != 0.0) st.differs = true;
            continue;
          }
          const double s = variance(k) + variance(kn);
          if (!(s == s)) continue;
          const double m =
              static_cast<double>(level.model[k]) + static_cast<double>(level.model[kn]);
          st.t += (diff * diff - s) / m;
          st.n += 1.0;
        }
      }
    }
  });
  double t = 0.0;
  double n = 0.0;
  bool differs = false;
  for (const RowStat& st : stats) {
    t += st.t;
    n += st.n;
    differs = differs || st.differs;
  }
  if (noise == Noise::None) return differs ? std::numeric_limits<double>::infinity() : 0.0;
  if (n <= 0.0) return 0.0;
  // Neighbouring differences share pixels: the variance of the sum is about twice that of n
  // independent terms of variance 2.
  return t / std::sqrt(4.0 * n);
}

}  // namespace vorncenter::detail
