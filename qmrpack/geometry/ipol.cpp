#include "qmrpack/geometry/ipol.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "qmrpack/parallel/simd8.h"

// Clang 14 leaves the plain symbol of a cloned function undefined: the clones are a g++ build's.
// ThreadSanitizer builds take the plain version: the clone resolver runs before its runtime.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define IPOL_ROW_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define IPOL_ROW_CLONES
#endif

namespace {

struct IpolSettings {
  int mode = IPOL_NORMAL;
  int weight = IPOL_EQUAL;
  float minimum = 0.5F;
};

IpolSettings& settings() {
  static IpolSettings s;
  return s;
}

// Magnitude as the dummy convention forms it (x if x > 0, else -x).
inline float Abs(float x) { return x > 0.0F ? x : -x; }

// The extent of a rectangle along one coordinate, in pixels of the array: the pixel `first`
// with coverage w1, the pixels first + 1 ... end - 1 fully, and `last` = max(first, end - 1)
// once more with the correction w3 (in (-1, 0]) that cuts a fully counted last pixel back to
// the part inside the rectangle.
struct Span {
  std::int32_t first = 0;
  std::int32_t end = 0;
  std::int32_t last = 0;
  float w1 = 0.0F;
  float w3 = 0.0F;
};

struct Rectangle {
  Span c;               // coordinate 1 (columns)
  Span r;               // coordinate 2 (rows)
  float area = 0.0F;    // signed requested area, for the validity test
  float sign = 1.0F;    // orientation and anti-aliasing scale applied to sum and weight
  float vscale = 1.0F;  // anti-aliasing scale applied to the variance sum
};

struct Widths {
  double d_1;
  double d_2;
  float area;
};

// The widths are taken in double so that a unit width is recognised exactly whatever the
// magnitude of the float borders.
Widths MeasureWidths(float f1_1, float f1_2, float f3_1, float f3_2) {
  const double d_1 = static_cast<double>(f3_1) - static_cast<double>(f1_1);
  const double d_2 = static_cast<double>(f3_2) - static_cast<double>(f1_2);
  return {d_1, d_2, static_cast<float>(d_1 * d_2)};
}

// Pixel k spans g = index + 0.5 from k to k + 1. Returns false when the extent ends at or before
// the lower border or begins at or beyond the upper border of an array of `dim` pixels, and for
// borders that are not numbers (which would otherwise become undefined pixel indices).
bool MakeSpan(float b1, float b3, std::int32_t dim, Span* s) {
  const double g1 = static_cast<double>(b1) + 0.5;
  const double g3 = static_cast<double>(b3) + 0.5;
  double i1 = std::floor(g1);
  double w1;
  if (i1 < 0.0) {
    i1 = 0.0;
    w1 = 1.0;
  } else {
    w1 = 1.0 - (g1 - i1);
  }
  double i3 = std::ceil(g3);
  double w3;
  if (i3 > dim) {
    i3 = dim;
    w3 = 0.0;
  } else {
    w3 = g3 - i3;
  }
  if (!(i1 < dim) || !(i3 > 0.0)) return false;
  // A zero width exactly on a pixel border (g1 = g3 = k) gives end = first = k; the pixel k
  // would then be counted fully (w1 = 1, w3 = 0) although the rectangle has no extent. Taking
  // the correction against that pixel's own upper end makes its net coverage 0, as for a zero
  // width anywhere else.
  if (i3 <= i1) {
    i3 = i1 + 1.0;
    w3 = g3 - i3;
  }
  s->first = static_cast<std::int32_t>(i1);
  s->end = static_cast<std::int32_t>(i3);
  s->last = s->end - 1 > s->first ? s->end - 1 : s->first;
  s->w1 = static_cast<float>(w1);
  s->w3 = static_cast<float>(w3);
  return true;
}

// Anti-aliasing widens a width of at most 1 to 1 about the centre of the extent.
void Widen(float* b1, float* b3, double* d) {
  if (*d <= 1.0) {
    const double centre = (static_cast<double>(*b1) + static_cast<double>(*b3)) * 0.5;
    *b1 = static_cast<float>(centre - 0.5);
    *b3 = static_cast<float>(centre + 0.5);
    *d = 1.0;
  }
}

// Orientation, anti-aliased widening and the pixel extents of a rectangle. Returns false when
// nothing is to be summed (no overlap with the array, or a widened area of 0).
bool Prepare(const Widths& wd, int mode, std::int32_t dim_1, std::int32_t dim_2, float f1_1,
             float f1_2, float f3_1, float f3_2, Rectangle* rc) {
  double d_1 = wd.d_1;
  double d_2 = wd.d_2;
  float sign = 1.0F;
  if (d_1 < 0.0) {
    sign = -sign;
    d_1 = -d_1;
    std::swap(f1_1, f3_1);
  }
  if (d_2 < 0.0) {
    sign = -sign;
    d_2 = -d_2;
    std::swap(f1_2, f3_2);
  }
  float vscale = 1.0F;
  if (mode == IPOL_ANTIALIASED) {
    Widen(&f1_1, &f3_1, &d_1);
    Widen(&f1_2, &f3_2, &d_2);
    const double a = d_1 * d_2;
    if (!(a > 0.0)) return false;
    // The signed area carries the orientation, so sign * q is |area| / a for any orientation.
    const float q = static_cast<float>(static_cast<double>(wd.area) / a);
    sign = sign * q;
    // The variance sum is never negative: with one coordinate reversed q is negative, and a
    // negative variance sum would read as an unknown variance.
    vscale = Abs(q);
  }
  rc->area = wd.area;
  rc->sign = sign;
  rc->vscale = vscale;
  return MakeSpan(f1_1, f3_1, dim_1, &rc->c) && MakeSpan(f1_2, f3_2, dim_2, &rc->r);
}

// Calls visit(index, w) for every visit of the rectangle's pixels, in the order that fixes the
// float sums: row by row (first row, full rows, last row again), within a row the first pixel,
// the full pixels, the last pixel again; w = column factor * row factor.
template <typename Visit>
inline void Traverse(const Rectangle& rc, std::int32_t dim_1, Visit&& visit) {
  const Span& c = rc.c;
  const std::size_t stride = static_cast<std::size_t>(dim_1);
  auto row = [&](std::size_t base, float rf) {
    visit(base + static_cast<std::size_t>(c.first), c.w1 * rf);
    const float full = 1.0F * rf;
    for (std::int32_t k = c.first + 1; k < c.end; ++k) {
      visit(base + static_cast<std::size_t>(k), full);
    }
    visit(base + static_cast<std::size_t>(c.last), c.w3 * rf);
  };
  const Span& r = rc.r;
  row(static_cast<std::size_t>(r.first) * stride, r.w1);
  for (std::int32_t k = r.first + 1; k < r.end; ++k) {
    row(static_cast<std::size_t>(k) * stride, 1.0F);
  }
  row(static_cast<std::size_t>(r.last) * stride, r.w3);
}

// Traverse restricted to valid pixels: body(index, value, w). The dummy test is decided once
// per call; with dummies defined NODUMMY reduces to |V - D| > DD.
template <typename Body>
inline void TraverseValid(const float* data, const Rectangle& rc, std::int32_t dim_1, float dummy,
                          float ddummy, Body&& body) {
  if (DUMMYDEFINED(dummy, ddummy)) {
    Traverse(rc, dim_1, [&](std::size_t i, float w) {
      const float v = data[i];
      if (Abs(v - dummy) > ddummy) body(i, v, w);
    });
  } else {
    Traverse(rc, dim_1, [&](std::size_t i, float w) { body(i, data[i], w); });
  }
}

int ClampCount(std::int64_t count) {
  return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(count);
}

// The validity test of an area sum: no weight at all, or a valid area below the minimum
// fraction of the requested area, gives count 0 (sum and weight keep their values).
int Validated(std::int64_t count, float weight, float area, float minimum) {
  const float aw = Abs(weight);
  if (static_cast<double>(aw) < 1e-32) return 0;
  if (aw < Abs(area) * minimum) return 0;
  return ClampCount(count);
}

// The rows of a bilinear sample at coordinate f_2: row_a at floor(f_2), row_b the next one
// (null where outside the array), the fraction r_2 between them, and whether f_2 lies within
// reach of the array at all.
struct SampleRows {
  const float* row_a = nullptr;
  const float* row_b = nullptr;
  float r_2 = 0.0F;
  bool in = false;
};

SampleRows RowsAt(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float f_2) {
  SampleRows rows;
  const float fl_2 = std::floor(f_2);
  rows.r_2 = f_2 - fl_2;
  // Compared as floats before any conversion, so that far-off or NaN positions never become
  // out-of-range integers.
  rows.in = fl_2 >= -1.0F && static_cast<double>(fl_2) < Dim_2;
  if (!rows.in) return rows;
  const auto i_2 = static_cast<std::int32_t>(fl_2);
  const auto row = [&](std::int32_t k) -> const float* {
    return k >= 0 && k < Dim_2
               ? Data + static_cast<std::size_t>(k) * static_cast<std::size_t>(Dim_1)
               : nullptr;
  };
  rows.row_a = row(i_2);
  rows.row_b = row(i_2 + 1);
  return rows;
}

// The bilinear sample at (f_1, rows): the neighbours and weights chosen by the fractions, each
// used when inside the array and valid; `dummies` and `minimum` are the image's and the
// module's settings, taken once by callers that sample many times.
[[gnu::always_inline]] inline int Sample(const SampleRows& rows, std::int32_t Dim_1, float Dummy,
                                         float DDummy, bool dummies, float minimum, float f_1,
                                         float* sum, float* weight) {
  const float fl_1 = std::floor(f_1);
  const float r_1 = f_1 - fl_1;
  const float r_2 = rows.r_2;
  int count = 0;
  float s = 0.0F;
  float wsum = 0.0F;
  if (rows.in && fl_1 >= -1.0F && static_cast<double>(fl_1) < Dim_1) {
    const auto i_1 = static_cast<std::int32_t>(fl_1);
    const auto take = [&](const float* row, std::int32_t k_1, float w) {
      if (row == nullptr || k_1 < 0 || k_1 >= Dim_1) return;
      const float v = row[k_1];
      if (!dummies || Abs(v - Dummy) > DDummy) {
        ++count;
        wsum = wsum + w;
        s = s + w * v;
      }
    };
    if (r_1 >= IPOLEPS && r_2 >= IPOLEPS) {
      take(rows.row_a, i_1, (1.0F - r_1) * (1.0F - r_2));
      take(rows.row_a, i_1 + 1, r_1 * (1.0F - r_2));
      take(rows.row_b, i_1, (1.0F - r_1) * r_2);
      take(rows.row_b, i_1 + 1, r_1 * r_2);
    } else if (r_1 >= IPOLEPS) {
      take(rows.row_a, i_1, 1.0F - r_1);
      take(rows.row_a, i_1 + 1, r_1);
    } else if (r_2 >= IPOLEPS) {
      take(rows.row_a, i_1, 1.0F - r_2);
      take(rows.row_b, i_1, r_2);
    } else {
      take(rows.row_a, i_1, 1.0F);
    }
  }
  *sum = s;
  *weight = wsum;
  if (Abs(wsum) < minimum) count = 0;
  return count;
}

// The start of both variance-carrying area sums: results preset to "nothing covered" (variance
// unknown), then the rectangle prepared. False when there is nothing to sum.
bool StartVarianceSum(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float f1_1,
                      float f1_2, float f3_1, float f3_2, int mode, float* sum, float* weight,
                      float* varsum, float* varweight, Rectangle* rc) {
  assert(sum != nullptr && weight != nullptr && varsum != nullptr && varweight != nullptr);
  *sum = 0.0F;
  *weight = 0.0F;
  *varsum = VarDummy;
  *varweight = 0.0F;
  if (Data == nullptr) return false;
  const Widths wd = MeasureWidths(f1_1, f1_2, f3_1, f3_2);
  return Prepare(wd, mode, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, rc);
}

// Area sums of the 2 x 2 case collected along a row, in arrays per quantity.
struct Batch {
  static constexpr int kSize = 256;
  float v[4][kSize];   // the four pixel values, 0 where invalid
  float ok[4][kSize];  // 1 for a valid pixel, else 0
  float w1[kSize];
  float w3[kSize];
  float sign[kSize];
  float area[kSize];
  std::int32_t index[kSize];
};

}  // namespace

int Ipolmode(int mode) {
  if (mode == IPOL_NORMAL || mode == IPOL_ANTIALIASED) settings().mode = mode;
  return settings().mode;
}

const char* Ipolmode2str(int mode) {
  switch (mode) {
    case IPOL_NORMAL:
      return "normal";
    case IPOL_ANTIALIASED:
      return "antialiased";
    default:
      return "undefined";
  }
}

int Ipolweight(int method) {
  if (method == IPOL_EQUAL || method == IPOL_WEIGHTED) settings().weight = method;
  return settings().weight;
}

const char* Ipolweight2str(int method) {
  switch (method) {
    case IPOL_EQUAL:
      return "equal";
    case IPOL_WEIGHTED:
      return "weighted";
    default:
      return "undefined";
  }
}

float Ipolmin(float minimum) {
  if (minimum >= 0.0F) settings().minimum = minimum;
  return settings().minimum;
}

int Ipol2ldw(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float Dummy, float DDummy,
             float f_1, float f_2, float* sum, float* weight) {
  assert(sum != nullptr && weight != nullptr);
  if (Data == nullptr) {
    *sum = 0.0F;
    *weight = 0.0F;
    return 0;
  }
  return Sample(RowsAt(Data, Dim_1, Dim_2, f_2), Dim_1, Dummy, DDummy, DUMMYDEFINED(Dummy, DDummy),
                settings().minimum, f_1, sum, weight);
}

int Isum2ldw(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float Dummy, float DDummy,
             float f1_1, float f1_2, float f3_1, float f3_2, float* sum, float* weight) {
  assert(sum != nullptr && weight != nullptr);
  const Widths wd = MeasureWidths(f1_1, f1_2, f3_1, f3_2);
  // A unit rectangle in positive orientation is sampled at its centre; the bilinear weights
  // equal its overlaps with the four pixels around the centre.
  if (wd.d_1 == 1.0 && wd.d_2 == 1.0) {
    return Ipol2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f1_1 + 0.5F, f1_2 + 0.5F, sum, weight);
  }
  *sum = 0.0F;
  *weight = 0.0F;
  if (Data == nullptr) return 0;
  const IpolSettings& set = settings();
  Rectangle rc;
  if (!Prepare(wd, set.mode, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, &rc)) return 0;

  std::int64_t count = 0;
  float s = 0.0F;
  float w = 0.0F;
  TraverseValid(Data, rc, Dim_1, Dummy, DDummy, [&](std::size_t, float v, float wv) {
    ++count;
    w = w + wv;
    s = s + wv * v;
  });
  s = rc.sign * s;
  w = rc.sign * w;
  *sum = s;
  *weight = w;
  return Validated(count, w, rc.area, set.minimum);
}

// Compiled twice, for processors with AVX2 and for all others, chosen when the program starts:
// the wider vectors speed up the batched sums; both clones compute the same float operations
// in the same order (no contraction), so their results are identical.
IPOL_ROW_CLONES void Isum2ldwRow(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2,
                                 float Dummy, float DDummy, float f1_1, float Df_1, float f1_2,
                                 float f3_2, std::int32_t n, int* count, float* sum,
                                 float* weight) {
  const IpolSettings& set = settings();
  const double d_2 = static_cast<double>(f3_2) - static_cast<double>(f1_2);
  // Anti-aliasing couples both widths in its scale factor, and without data every result is
  // empty: both take the plain path.
  if (set.mode != IPOL_NORMAL || Data == nullptr) {
    float f_1 = f1_1;
    for (std::int32_t j = 0; j < n; ++j) {
      count[j] = Isum2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f_1, f1_2, f_1 + Df_1, f3_2, &sum[j],
                          &weight[j]);
      f_1 += Df_1;
    }
    return;
  }
  // The rows covered are the same for every rectangle of the row: one span, one orientation.
  float sign_2 = 1.0F;
  float b1_2 = f1_2;
  float b3_2 = f3_2;
  if (d_2 < 0.0) {
    sign_2 = -1.0F;
    std::swap(b1_2, b3_2);
  }
  Rectangle rc;
  const bool rows = MakeSpan(b1_2, b3_2, Dim_2, &rc.r);
  const bool dummies = DUMMYDEFINED(Dummy, DDummy);
  const bool two_rows = rows && rc.r.end == rc.r.first + 2;
  const std::size_t row_base =
      rows ? static_cast<std::size_t>(rc.r.first) * static_cast<std::size_t>(Dim_1) : 0;

  // Samples of unit rectangles: their coordinate 2 is the same for the whole row.
  const SampleRows sample_rows = RowsAt(Data, Dim_1, Dim_2, f1_2 + 0.5F);

  Batch batch;
  int m = 0;
  const float rf_a = rc.r.w1;
  const float rf_c = rc.r.w3;
  // The sums of the 2 x 2 case in the visit order of the general traversal: the first row with
  // factor w1, the second row, and the second row again with factor w3; within a row the first
  // pixel, the second, and the second again with the correction w3. An invalid pixel enters as
  // value 0 with flag 0: adding the resulting +-0 leaves a sum unchanged (sums start at +0 and
  // never become -0), so the results are bit for bit those of skipping the visit.
  auto flush = [&]() {
    float s[Batch::kSize];
    float w[Batch::kSize];
    float c[Batch::kSize];
    for (int k = 0; k < m; ++k) {
      float sk = 0.0F;
      float wk = 0.0F;
      const float rf[3] = {rf_a, 1.0F, rf_c};
      for (int q = 0; q < 3; ++q) {
        const int p = q == 0 ? 0 : 2;
        const float wa = batch.w1[k] * rf[q];
        const float wb = 1.0F * rf[q];
        const float wc = batch.w3[k] * rf[q];
        wk = wk + batch.ok[p][k] * wa;
        sk = sk + wa * batch.v[p][k];
        wk = wk + batch.ok[p + 1][k] * wb;
        sk = sk + wb * batch.v[p + 1][k];
        wk = wk + batch.ok[p + 1][k] * wc;
        sk = sk + wc * batch.v[p + 1][k];
      }
      s[k] = batch.sign[k] * sk;
      w[k] = batch.sign[k] * wk;
      c[k] = batch.ok[0][k] + 2.0F * batch.ok[1][k] + 2.0F * batch.ok[2][k] + 4.0F * batch.ok[3][k];
    }
    for (int k = 0; k < m; ++k) {
      const std::int32_t j = batch.index[k];
      sum[j] = s[k];
      weight[j] = w[k];
      count[j] = Validated(static_cast<std::int64_t>(c[k]), w[k], batch.area[k], set.minimum);
    }
    m = 0;
  };

  float f_1 = f1_1;
  for (std::int32_t j = 0; j < n; ++j, f_1 += Df_1) {
    const float f3_1 = f_1 + Df_1;
    const double d_1 = static_cast<double>(f3_1) - static_cast<double>(f_1);
    if (d_1 == 1.0 && d_2 == 1.0) {
      // A unit rectangle of positive orientation is sampled at its centre, as Isum2ldw does.
      count[j] = Sample(sample_rows, Dim_1, Dummy, DDummy, dummies, set.minimum, f_1 + 0.5F,
                        &sum[j], &weight[j]);
      continue;
    }
    sum[j] = 0.0F;
    weight[j] = 0.0F;
    count[j] = 0;
    float b1_1 = f_1;
    float b3_1 = f3_1;
    float sign = sign_2;
    if (d_1 < 0.0) {
      sign = -sign;
      std::swap(b1_1, b3_1);
    }
    if (!rows || !MakeSpan(b1_1, b3_1, Dim_1, &rc.c)) continue;
    std::int64_t cnt = 0;
    float s = 0.0F;
    float w = 0.0F;
    if (two_rows && rc.c.end == rc.c.first + 2) {
      // The usual case of a step of one pixel or less: 2 x 2 pixels. Collected and summed in
      // batches (below), where the arithmetic runs on whole arrays.
      const float* a = Data + row_base + static_cast<std::size_t>(rc.c.first);
      const float* b = a + Dim_1;
      const float v[4] = {a[0], a[1], b[0], b[1]};
      for (int q = 0; q < 4; ++q) {
        const bool ok = !dummies || Abs(v[q] - Dummy) > DDummy;
        batch.ok[q][m] = ok ? 1.0F : 0.0F;
        batch.v[q][m] = ok ? v[q] : 0.0F;
      }
      batch.w1[m] = rc.c.w1;
      batch.w3[m] = rc.c.w3;
      batch.sign[m] = sign;
      batch.area[m] = static_cast<float>(d_1 * d_2);
      batch.index[m] = j;
      if (++m == Batch::kSize) flush();
      continue;
    }
    auto body = [&](std::size_t, float v, float wv) {
      ++cnt;
      w = w + wv;
      s = s + wv * v;
    };
    if (dummies) {
      Traverse(rc, Dim_1, [&](std::size_t i, float wv) {
        const float v = Data[i];
        if (Abs(v - Dummy) > DDummy) body(i, v, wv);
      });
    } else {
      Traverse(rc, Dim_1, [&](std::size_t i, float wv) { body(i, Data[i], wv); });
    }
    s = sign * s;
    w = sign * w;
    sum[j] = s;
    weight[j] = w;
    count[j] = Validated(cnt, w, static_cast<float>(d_1 * d_2), set.minimum);
  }
  flush();
}

int Isum2ldwEe(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight) {
  const IpolSettings& set = settings();
  Rectangle rc;
  if (!StartVarianceSum(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, set.mode, sum, weight, varsum,
                        varweight, &rc)) {
    return 0;
  }

  std::int64_t count = 0;
  std::int64_t varcount = 0;
  float s = 0.0F;
  float w = 0.0F;
  float vs = 0.0F;
  TraverseValid(Data, rc, Dim_1, Dummy, DDummy, [&](std::size_t i, float v, float wv) {
    ++count;
    w = w + wv;
    s = s + wv * v;
    const float var = VarDat != nullptr ? VarDat[i] : 0.0F;
    if (var >= 0.0F) {
      vs = vs + wv * var;
      ++varcount;
    }
  });
  s = rc.sign * s;
  w = rc.sign * w;
  *sum = s;
  *weight = w;
  // One contributing pixel of unknown variance makes the variance of the sum unknown.
  *varsum = varcount == count ? rc.vscale * vs : VarDummy;
  *varweight = Abs(w);
  return Validated(count, w, rc.area, set.minimum);
}

int Isum2ldwEw(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight) {
  const IpolSettings& set = settings();
  Rectangle rc;
  if (!StartVarianceSum(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, set.mode, sum, weight, varsum,
                        varweight, &rc)) {
    return 0;
  }

  // Pixels of variance exactly 0 go to the plain sums; as long as none is met the others go to
  // the inverse-variance sums, which are discarded once an exact pixel appears.
  std::int64_t count = 0;
  std::int64_t varcount = 0;
  float s = 0.0F;
  float w = 0.0F;
  float vs = 0.0F;
  float weightv = 0.0F;
  float sumv = 0.0F;
  float suminvvar = 0.0F;
  float varsumv = 0.0F;
  std::int64_t cntv = 0;
  std::int64_t varcntv = 0;
  bool varflag = true;
  TraverseValid(Data, rc, Dim_1, Dummy, DDummy, [&](std::size_t i, float v, float wv) {
    const float var = VarDat != nullptr ? VarDat[i] : 0.0F;
    if (var == 0.0F) {
      ++count;
      w = w + wv;
      s = s + wv * v;
      ++varcount;
      varflag = false;
    } else if (varflag && var > 0.0F) {
      const float iv = 1.0F / var;
      ++cntv;
      weightv = weightv + wv * iv;
      sumv = sumv + wv * iv * v;
      suminvvar = suminvvar + iv;
      varsumv = varsumv + wv;
      ++varcntv;
    }
  });
  if (varflag && cntv > 0) {
    const float m = suminvvar / static_cast<float>(cntv);
    // m is 0 only when every contributing variance is infinite: such pixels carry no
    // information, and dividing by m would turn the result into NaN with a valid count.
    if (m > 0.0F) {
      count = cntv;
      varcount = varcntv;
      s = sumv / m;
      w = weightv / m;
      vs = varsumv / m;
    }
  }
  s = rc.sign * s;
  w = rc.sign * w;
  *sum = s;
  *weight = w;
  *varsum = varcount == count ? rc.vscale * vs : VarDummy;
  *varweight = Abs(w);
  return Validated(count, w, rc.area, set.minimum);
}

int Isum2ldwE(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
              float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2, float* sum,
              float* weight, float* varsum, float* varweight) {
  switch (settings().weight) {
    case IPOL_EQUAL:
      return Isum2ldwEe(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                        weight, varsum, varweight);
    case IPOL_WEIGHTED:
      return Isum2ldwEw(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                        weight, varsum, varweight);
    default:
      return 0;
  }
}

namespace qmrpack::detail {
void ipol_reset_state() { settings() = IpolSettings{}; }
}  // namespace qmrpack::detail

// ---- rows of area sums over prepared columns ----------------------------------------------

namespace {

using simd8::F;
using simd8::I;

// The result arrays of a range of rectangles; rectangle j is element j - base.
struct Out {
  int* count;
  float* sum;
  float* weight;
  float* varsum;  // null without variances
  float* varweight;
  std::int32_t base;
};

// Stores the results of the rectangles j ... j + 7 that lie before `end`: the count where the
// sum is valid (else 0), the sum and the weight, and with kVariance the variance sum and weight.
template <bool kVariance>
[[gnu::always_inline]] inline void store_results(const Out& out, std::int32_t j, std::int32_t end,
                                                 I valid, F c, F s, F w, F varsum = F{},
                                                 F varweight = F{}) {
  const int lanes = end - j < simd8::kLanes ? end - j : simd8::kLanes;
  const auto o = static_cast<std::size_t>(j - out.base);
  simd8::store_part(out.count + o, simd8::select(valid, simd8::to_int(c), simd8::splat_int(0)),
                    lanes);
  simd8::store_part(out.sum + o, s, lanes);
  simd8::store_part(out.weight + o, w, lanes);
  if constexpr (kVariance) {
    simd8::store_part(out.varsum + o, varsum, lanes);
    simd8::store_part(out.varweight + o, varweight, lanes);
  }
}

enum SegmentKind : int {
  kSample = 0,       // unit rectangle sampled at its centre (rows of unit height only)
  kSampleEmpty = 1,  // unit rectangle whose centre is out of reach of the array
  kSpan = 2,         // extent over one or two pixels
  kEmpty = 3,        // extent outside the array
  kGeneral = 4,      // anything else: single area sums
};

// float(1e-32) rounded up where needed, so that for every float x, x < the returned limit
// exactly when double(x) < 1e-32 (the validity limit of an area sum's weight).
float tiny_weight_limit() {
  float t = static_cast<float>(1e-32);
  if (static_cast<double>(t) < 1e-32) t = std::nextafter(t, 1.0F);
  return t;
}

void add_segment(std::vector<IsumColumns::Segment>* segs, std::int32_t j, int kind, std::int32_t t,
                 int shape) {
  if (!segs->empty()) {
    IsumColumns::Segment& last = segs->back();
    const bool indexed = kind == kSample || kind == kSpan;
    if (last.kind == kind && last.end == j && last.shape == shape &&
        (!indexed || last.t + (j - last.begin) == t)) {
      last.end = j + 1;
      return;
    }
  }
  segs->push_back({j, j + 1, kind, t, shape});
}

// Runs of one shape shorter than this are joined into mixed segments: a kernel call costs more
// than the choice per lane that a mixed segment makes.
constexpr std::int32_t kShortRun = 32;

void join_short_runs(std::vector<IsumColumns::Segment>* segs) {
  std::vector<IsumColumns::Segment> out;
  out.reserve(segs->size());
  for (const IsumColumns::Segment& seg : *segs) {
    if (!out.empty()) {
      IsumColumns::Segment& last = out.back();
      const bool indexed = seg.kind == kSample || seg.kind == kSpan;
      const bool short_run =
          seg.end - seg.begin < kShortRun || last.end - last.begin < kShortRun || last.shape == 0;
      if (indexed && last.kind == seg.kind && last.end == seg.begin &&
          last.t + (seg.begin - last.begin) == seg.t && last.shape != seg.shape && short_run) {
        last.end = seg.end;
        last.shape = 0;
        continue;
      }
    }
    out.push_back(seg);
  }
  segs->swap(out);
}

// The dummy tests of one input row, done once for every rectangle that visits it: value and
// flag (value 0 and flag 0 for an invalid pixel), and with `vv` the variance and flag of the
// pixels that are valid with a known variance (a variance array of null counts as 0). Pixel x
// goes to position x + 1, or dim_1 - x in a reversed row.
IPOL_ROW_CLONES void PrepareRow(const float* src, const float* var, std::int32_t dim_1,
                                bool reversed, float D, float DD, float* v, float* ok, float* vv,
                                float* vok) {
  const bool dummies = DUMMYDEFINED(D, DD);
  const F d = simd8::splat(D);
  const F dd = simd8::splat(DD);
  const F one = simd8::splat(1.0F);
  const F zero = simd8::splat(0.0F);
  const I all = simd8::splat_int(dummies ? 0 : -1);
  std::int32_t x = 0;
  for (; x + simd8::kLanes <= dim_1; x += simd8::kLanes) {
    const F value = simd8::load(src + x);
    const I valid = all | (simd8::abs_dummy(value - d) > dd);
    F pv = simd8::select(valid, value, zero);
    F po = simd8::select(valid, one, zero);
    F pe = zero;
    F pk = zero;
    if (vv != nullptr) {
      const F e = var != nullptr ? simd8::load(var + x) : zero;
      const I known = valid & (e >= 0.0F);
      pe = simd8::select(known, e, zero);
      pk = simd8::select(known, one, zero);
    }
    // Lanes x ... x + 7 go to positions x + 1 ... x + 8, or reversed to dim_1 - x - 7 ...
    const std::ptrdiff_t at = reversed ? dim_1 - x - (simd8::kLanes - 1) : x + 1;
    if (reversed) {
      pv = simd8::reverse(pv);
      po = simd8::reverse(po);
      pe = simd8::reverse(pe);
      pk = simd8::reverse(pk);
    }
    simd8::store(v + at, pv);
    simd8::store(ok + at, po);
    if (vv != nullptr) {
      simd8::store(vv + at, pe);
      simd8::store(vok + at, pk);
    }
  }
  for (; x < dim_1; ++x) {
    const float value = src[x];
    const bool valid = !dummies || Abs(value - D) > DD;
    const std::ptrdiff_t at = reversed ? dim_1 - x : x + 1;
    v[at] = valid ? value : 0.0F;
    ok[at] = valid ? 1.0F : 0.0F;
    if (vv != nullptr) {
      const float e = var != nullptr ? var[x] : 0.0F;
      const bool known = valid && e >= 0.0F;
      vv[at] = known ? e : 0.0F;
      vok[at] = known ? 1.0F : 0.0F;
    }
  }
}

// The input row `k` of the cache's image with its dummy tests done, in the cache's direction;
// rows outside the array are rows of invalid pixels.
const IsumRowCache::Row* prepared_row(IsumRowCache* cache, std::int32_t Dim_2, std::int64_t k) {
  // Padded by one at both ends, and by a group of lanes that the kernels may read past the end.
  const std::size_t width = static_cast<std::size_t>(cache->dim_1) + 2 + simd8::kLanes;
  if (k < 0 || k >= Dim_2) {
    IsumRowCache::Row& z = cache->zero;
    if (z.v.size() != width) {
      z.v.assign(width, 0.0F);
      z.ok.assign(width, 0.0F);
      z.vv.assign(width, 0.0F);
      z.vok.assign(width, 0.0F);
    }
    return &z;
  }
  IsumRowCache::Row* slot = &cache->rows[0];
  for (IsumRowCache::Row& r : cache->rows) {
    if (r.key == k) {
      r.used = ++cache->clock;
      return &r;
    }
    if (r.used < slot->used) slot = &r;
  }
  IsumRowCache::Row& r = *slot;
  r.key = -1;
  r.v.resize(width);
  r.ok.resize(width);
  if (cache->variance) {
    r.vv.resize(width);
    r.vok.resize(width);
  }
  const std::int32_t dim_1 = cache->dim_1;
  const std::size_t base = static_cast<std::size_t>(k) * static_cast<std::size_t>(dim_1);
  const float* src = cache->data + base;
  const float* var = cache->vardat != nullptr ? cache->vardat + base : nullptr;
  float* vv = cache->variance ? r.vv.data() : nullptr;
  float* vok = cache->variance ? r.vok.data() : nullptr;
  for (float* p : {r.v.data(), r.ok.data(), vv, vok}) {
    if (p == nullptr) continue;
    p[0] = 0.0F;
    std::fill(p + dim_1 + 1, p + width, 0.0F);
  }
  PrepareRow(src, var, dim_1, cache->reversed, cache->dummy, cache->ddummy, r.v.data(), r.ok.data(),
             vv, vok);
  r.key = k;
  r.used = ++cache->clock;
  return &r;
}

// An image row read as it is stored, with the dummy settings of its image; data is null when the
// row is not at hand.
struct RawRow {
  const float* data;
  const float* var;  // null without a variance array (variances count as 0)
  std::int32_t dim_1;
  float dummy;
  float ddummy;
};

// Pixels p ... p + 7 of a raw row as PrepareRow would hold them: value and flag (0 and 0 where
// invalid or outside the row) and, with kVariance, the variance and flag of those valid with a
// known variance.
struct RawLanes {
  F v;
  F ok;
  F vv;
  F vok;
};

template <bool kVariance>
[[gnu::always_inline]] inline RawLanes raw_lanes(const RawRow& row, std::ptrdiff_t p, I all) {
  const F zero = simd8::splat(0.0F);
  const F one = simd8::splat(1.0F);
  F x;
  F e = zero;
  I inside;
  if (p >= 0 && p + simd8::kLanes <= row.dim_1) {
    x = simd8::load(row.data + p);
    if (kVariance && row.var != nullptr) e = simd8::load(row.var + p);
    inside = simd8::splat_int(-1);
  } else {
    float part[simd8::kLanes];
    float vpart[simd8::kLanes];
    std::int32_t in[simd8::kLanes];
    for (int l = 0; l < simd8::kLanes; ++l) {
      const bool ok = p + l >= 0 && p + l < row.dim_1;
      part[l] = ok ? row.data[p + l] : 0.0F;
      vpart[l] = ok && row.var != nullptr ? row.var[p + l] : 0.0F;
      in[l] = ok ? -1 : 0;
    }
    x = simd8::load(part);
    if (kVariance) e = simd8::load(vpart);
    inside = simd8::load_mask(in);
  }
  const I valid =
      inside & (all | (simd8::abs_dummy(x - simd8::splat(row.dummy)) > simd8::splat(row.ddummy)));
  RawLanes r;
  r.v = simd8::select(valid, x, zero);
  r.ok = simd8::select(valid, one, zero);
  if constexpr (kVariance) {
    const I known = valid & (e >= 0.0F);
    r.vv = simd8::select(known, e, zero);
    r.vok = simd8::select(known, one, zero);
  }
  return r;
}

// Everything a segment kernel needs about its row.
struct RowVisits {
  const IsumRowCache::Row* row[3];
  RawRow raw;  // the one row of every visit read as stored (SpanKernel with kRaw)
  float rf[3];
  float sign;
  float minimum;
  float tiny;
  const float* area;
};

// Sums of rectangles over one or two pixels in both coordinates, in the visit order of the
// general traversal: per visited row (first, full, last again) the first pixel, the full one
// and the last one again. A pixel that is not visited (the full pixel of a one-pixel extent)
// and an invalid one enter as value 0 with flag 0: adding the resulting +-0 leaves a sum
// unchanged (sums start at +0 and never become -0), so the results are bit for bit those of
// the traversal. Eight rectangles at a time; lanes past the segment's end read padding and are
// not stored.
template <bool kReversed, bool kVariance, int kRowVisits, int kShape, bool kRaw = false>
[[gnu::always_inline]] inline void SpanKernel(const IsumColumns& cols,
                                              const IsumColumns::Segment& seg, const RowVisits& rv,
                                              const Out& out) {
  // Every pointer and row weight is taken into a local first (the result pointers as a copy of
  // `out`): the stores of the results go through memcpy, which may alias anything in memory, so
  // fields read inside the loop would be read again for every group of lanes.
  const std::ptrdiff_t t0 = static_cast<std::ptrdiff_t>(seg.t) - seg.begin;
  const F tiny = simd8::splat(rv.tiny);
  const F minimum = simd8::splat(rv.minimum);
  const F row_sign = simd8::splat(rv.sign);
  const F zero = simd8::splat(0.0F);
  const float* const w1p = cols.w1.data();
  const float* const w3p = cols.w3.data();
  const float* const signp = cols.sign.data();
  const std::int32_t* const twop = cols.two.data();
  const float* const areap = rv.area;
  const float* rowv[kRowVisits];
  const float* rowok[kRowVisits];
  const float* rowvv[kRowVisits];
  const float* rowvok[kRowVisits];
  float rowf[kRowVisits];
  static_assert(!kRaw || (!kReversed && kShape == 1));
  for (int q = 0; q < kRowVisits; ++q) {
    rowv[q] = kRaw ? nullptr : rv.row[q]->v.data();
    rowok[q] = kRaw ? nullptr : rv.row[q]->ok.data();
    rowvv[q] = kVariance && !kRaw ? rv.row[q]->vv.data() : nullptr;
    rowvok[q] = kVariance && !kRaw ? rv.row[q]->vok.data() : nullptr;
    rowf[q] = rv.rf[q];
  }
  const RawRow raw = rv.raw;
  const I all = simd8::splat_int(DUMMYDEFINED(raw.dummy, raw.ddummy) ? 0 : -1);
  const Out dst = out;
  for (std::int32_t j = seg.begin; j < seg.end; j += simd8::kLanes) {
    const auto u = static_cast<std::size_t>(j);
    const std::ptrdiff_t t = t0 + j;
    const std::ptrdiff_t tn = kReversed ? t - 1 : t + 1;
    const I m = kShape == 0 ? simd8::load_mask(twop + u) : simd8::splat_int(0);
    const F w1 = simd8::load(w1p + u);
    const F w3 = simd8::load(w3p + u);
    F s = zero;
    F w = zero;
    F c = zero;
    F vs = zero;
    F vc = zero;
    // What the three visits of a row take of one quantity (value, flag, variance, variance
    // flag): the first pixel, the full pixel (none for a one-pixel extent) and the last pixel.
    struct Visits {
      F first;
      F full;
      F last;
    };
    // Every visit of a raw row reads the same pixel (prepared position t holds pixel t - 1).
    RawLanes px{};
    if constexpr (kRaw) px = raw_lanes<kVariance>(raw, t - 1, all);
    auto visits = [&](const float* a) -> Visits {
      const F a0 = simd8::load(a + t);
      if constexpr (kShape == 1) {
        return {a0, zero, a0};
      } else {
        const F a1 = simd8::load(a + tn);
        if constexpr (kShape == 2) {
          return {a0, a1, a1};
        } else {
          return {a0, simd8::select(m, a1, zero), simd8::select(m, a1, a0)};
        }
      }
    };
    for (int q = 0; q < kRowVisits; ++q) {
      const F rf = simd8::splat(rowf[q]);
      const F wa = w1 * rf;
      const F wb = 1.0F * rf;
      const F wc = w3 * rf;
      const Visits x = kRaw ? Visits{px.v, zero, px.v} : visits(rowv[q]);
      const Visits o = kRaw ? Visits{px.ok, zero, px.ok} : visits(rowok[q]);
      w = w + o.first * wa;
      s = s + wa * x.first;
      c = c + o.first;
      if constexpr (kShape != 1) {
        w = w + o.full * wb;
        s = s + wb * x.full;
        c = c + o.full;
      }
      w = w + o.last * wc;
      s = s + wc * x.last;
      c = c + o.last;
      if constexpr (kVariance) {
        const Visits e = kRaw ? Visits{px.vv, zero, px.vv} : visits(rowvv[q]);
        const Visits k = kRaw ? Visits{px.vok, zero, px.vok} : visits(rowvok[q]);
        vs = vs + wa * e.first;
        vc = vc + k.first;
        if constexpr (kShape != 1) {
          vs = vs + wb * e.full;
          vc = vc + k.full;
        }
        vs = vs + wc * e.last;
        vc = vc + k.last;
      }
    }
    const F sign = simd8::load(signp + u) * row_sign;
    s = sign * s;
    w = sign * w;
    const F area = simd8::load(areap + u);
    const F aw = simd8::abs_dummy(w);
    const I valid = ~(aw < tiny) & ~(aw < simd8::abs_dummy(area) * minimum);
    // One contributing pixel of unknown variance makes the variance of the sum unknown.
    const F known = simd8::select(vc == c, 1.0F * vs, simd8::splat(VarDummy));
    store_results<kVariance>(dst, j, seg.end, valid, c, s, w, known, aw);
  }
}

// Bilinear samples of unit rectangles at their centres: neighbours (i, i + 1) of rows a and b
// with weights c0/c1 times the row weights, the right neighbour where p1 is set, row b where
// the row fraction is used; absent or invalid neighbours enter as +-0 as above.
template <int kShape>
[[gnu::always_inline]] inline void SampleKernel(const IsumColumns& cols,
                                                const IsumColumns::Segment& seg,
                                                const IsumRowCache::Row& a,
                                                const IsumRowCache::Row& b, bool p2, float R0,
                                                float R1, float minimum, const Out& out) {
  const std::ptrdiff_t t0 = static_cast<std::ptrdiff_t>(seg.t) - seg.begin;
  const F min = simd8::splat(minimum);
  const F zero = simd8::splat(0.0F);
  const float* const c0p = cols.c0.data();
  const float* const c1p = cols.c1.data();
  const std::int32_t* const p1p = cols.p1.data();
  const float* const av = a.v.data();
  const float* const aok = a.ok.data();
  const float* const bv = b.v.data();
  const float* const bok = b.ok.data();
  const Out dst = out;
  for (std::int32_t j = seg.begin; j < seg.end; j += simd8::kLanes) {
    const auto u = static_cast<std::size_t>(j);
    const std::ptrdiff_t t = t0 + j;
    const I m = kShape == 0 ? simd8::load_mask(p1p + u) : simd8::splat_int(0);
    const F c0 = simd8::load(c0p + u);
    const F c1 = simd8::load(c1p + u);
    F s = zero;
    F w = zero;
    F c = zero;
    auto take_row = [&](const float* rv, const float* rok, float rweight) {
      const F wa = c0 * rweight;
      const F x0 = simd8::load(rv + t);
      const F o0 = simd8::load(rok + t);
      w = w + o0 * wa;
      s = s + wa * x0;
      c = c + o0;
      if constexpr (kShape != 1) {
        const F wb = c1 * rweight;
        const F x1 = simd8::load(rv + t + 1);
        const F o1 = simd8::load(rok + t + 1);
        const F xb = kShape == 2 ? x1 : simd8::select(m, x1, zero);
        const F ob = kShape == 2 ? o1 : simd8::select(m, o1, zero);
        w = w + ob * wb;
        s = s + wb * xb;
        c = c + ob;
      }
    };
    take_row(av, aok, R0);
    if (p2) take_row(bv, bok, R1);
    const I valid = (c > 0.0F) & ~(simd8::abs_dummy(w) < min);
    store_results<false>(dst, j, seg.end, valid, c, s, w);
  }
}

// The one-pixel samples of SampleKernel<1> from a single row (no row fraction), with the dummy
// test done here on the image row itself: such a row is visited only once, so preparing it would
// cost a pass more than it saves. Pixels outside the row enter as invalid, as in a prepared row.
[[gnu::always_inline]] inline void SampleRawKernel(const IsumColumns& cols,
                                                   const IsumColumns::Segment& seg,
                                                   const RawRow& row, float R0, float minimum,
                                                   const Out& out) {
  // Prepared position t holds pixel t - 1.
  const std::ptrdiff_t p0 = static_cast<std::ptrdiff_t>(seg.t) - seg.begin - 1;
  const F min = simd8::splat(minimum);
  const F zero = simd8::splat(0.0F);
  const I all = simd8::splat_int(DUMMYDEFINED(row.dummy, row.ddummy) ? 0 : -1);
  const float* const c0p = cols.c0.data();
  const RawRow src = row;
  const Out dst = out;
  for (std::int32_t j = seg.begin; j < seg.end; j += simd8::kLanes) {
    const auto u = static_cast<std::size_t>(j);
    const RawLanes px = raw_lanes<false>(src, p0 + j, all);
    const F x0 = px.v;
    const F o0 = px.ok;
    const F wa = simd8::load(c0p + u) * R0;
    const F w = zero + o0 * wa;
    const F s = zero + wa * x0;
    const F c = zero + o0;
    const I valid = (c > 0.0F) & ~(simd8::abs_dummy(w) < min);
    store_results<false>(dst, j, seg.end, valid, c, s, w);
  }
}

void EmptyResults(std::int32_t begin, std::int32_t end, const Out& out) {
  for (std::int32_t j = begin; j < end; ++j) {
    const auto o = static_cast<std::size_t>(j - out.base);
    out.count[o] = 0;
    out.sum[o] = 0.0F;
    out.weight[o] = 0.0F;
    if (out.varsum != nullptr) {
      out.varsum[o] = VarDummy;
      out.varweight[o] = 0.0F;
    }
  }
}

void SingleSums(const IsumColumns& cols, const float* Data, const float* VarDat, std::int32_t Dim_2,
                float Dummy, float DDummy, float f1_2, float f3_2, std::int32_t begin,
                std::int32_t end, const Out& out) {
  for (std::int32_t j = begin; j < end; ++j) {
    const float f1_1 = cols.f[static_cast<std::size_t>(j)];
    const float f3_1 = f1_1 + cols.Df_1;
    const auto o = static_cast<std::size_t>(j - out.base);
    if (out.varsum != nullptr) {
      out.count[o] =
          Isum2ldwE(Data, VarDat, cols.Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2,
                    &out.sum[o], &out.weight[o], &out.varsum[o], &out.varweight[o]);
    } else {
      out.count[o] = Isum2ldw(Data, cols.Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2,
                              &out.sum[o], &out.weight[o]);
    }
  }
}

template <bool kReversed, bool kVariance, int kRowVisits>
[[gnu::always_inline]] inline void SpanShape(const IsumColumns& cols,
                                             const IsumColumns::Segment& seg, const RowVisits& rv,
                                             const Out& out) {
  if constexpr (!kReversed && kRowVisits == 2) {
    if (rv.raw.data != nullptr && seg.shape == 1) {
      SpanKernel<false, kVariance, 2, 1, true>(cols, seg, rv, out);
      return;
    }
  }
  switch (seg.shape) {
    case 1:
      SpanKernel<kReversed, kVariance, kRowVisits, 1>(cols, seg, rv, out);
      break;
    case 2:
      SpanKernel<kReversed, kVariance, kRowVisits, 2>(cols, seg, rv, out);
      break;
    default:
      SpanKernel<kReversed, kVariance, kRowVisits, 0>(cols, seg, rv, out);
      break;
  }
}

template <bool kReversed, bool kVariance>
[[gnu::always_inline]] inline void SpanSegment(const IsumColumns& cols,
                                               const IsumColumns::Segment& seg, const RowVisits& rv,
                                               int visits, const Out& out) {
  if (visits == 3) {
    SpanShape<kReversed, kVariance, 3>(cols, seg, rv, out);
  } else {
    SpanShape<kReversed, kVariance, 2>(cols, seg, rv, out);
  }
}

// The kernels, compiled for processors with AVX2 and for all others and chosen when the program
// starts; both clones compute the same float operations in the same order (no contraction).
IPOL_ROW_CLONES void RunSegment(const IsumColumns& cols, const IsumColumns::Segment& seg,
                                const RowVisits& span_rows, int visits, const IsumRowCache::Row* sa,
                                const IsumRowCache::Row* sb, const RawRow& raw, bool p2, float R0,
                                float R1, float minimum, const Out& out) {
  if (seg.kind == kSample) {
    if (seg.shape == 1 && !p2 && raw.data != nullptr) {
      SampleRawKernel(cols, seg, raw, R0, minimum, out);
    } else if (seg.shape == 1) {
      SampleKernel<1>(cols, seg, *sa, *sb, p2, R0, R1, minimum, out);
    } else if (seg.shape == 2) {
      SampleKernel<2>(cols, seg, *sa, *sb, p2, R0, R1, minimum, out);
    } else {
      SampleKernel<0>(cols, seg, *sa, *sb, p2, R0, R1, minimum, out);
    }
  } else if (cols.reversed) {
    if (out.varsum != nullptr) {
      SpanSegment<true, true>(cols, seg, span_rows, visits, out);
    } else {
      SpanSegment<true, false>(cols, seg, span_rows, visits, out);
    }
  } else if (out.varsum != nullptr) {
    SpanSegment<false, true>(cols, seg, span_rows, visits, out);
  } else {
    SpanSegment<false, false>(cols, seg, span_rows, visits, out);
  }
}

}  // namespace

bool Isum2ldwColumns(std::int32_t Dim_1, float f1_1, float Df_1, std::int32_t n,
                     IsumColumns* cols) {
  try {
    IsumColumns& c = *cols;
    const std::size_t count = (n > 0 ? static_cast<std::size_t>(n) : 0) + simd8::kLanes;
    c.n = n > 0 ? n : 0;
    c.Dim_1 = Dim_1;
    c.Df_1 = Df_1;
    c.reversed = Df_1 < 0.0F;
    c.f.resize(count);
    c.d.resize(count);
    c.w1.resize(count);
    c.w3.resize(count);
    c.sign.resize(count);
    c.two.resize(count);
    c.c0.resize(count);
    c.c1.resize(count);
    c.p1.resize(count);
    std::fill(c.two.begin(), c.two.end(), 0);
    std::fill(c.p1.begin(), c.p1.end(), 0);
    c.unit_rows.clear();
    c.rows.clear();
    float f_1 = f1_1;
    for (std::int32_t j = 0; j < c.n; ++j, f_1 += Df_1) {
      const auto u = static_cast<std::size_t>(j);
      float b1 = f_1;
      float b3 = f_1 + Df_1;
      const double d = static_cast<double>(b3) - static_cast<double>(b1);
      c.f[u] = f_1;
      c.d[u] = d;
      c.w1[u] = c.w3[u] = 0.0F;
      c.c0[u] = c.c1[u] = 0.0F;
      c.p1[u] = c.two[u] = 0;
      const bool negative = d < 0.0;
      c.sign[u] = negative ? -1.0F : 1.0F;
      if (negative) std::swap(b1, b3);
      // The kernels read prepared rows in one direction: an extent against it (a zero width
      // in a reversed row) takes the single sum.
      int kind = kGeneral;
      std::int32_t t = 0;
      Span sp;
      if (Dim_1 <= 0 || !MakeSpan(b1, b3, Dim_1, &sp)) {
        kind = kEmpty;
      } else if (negative == c.reversed && sp.end - sp.first <= 2) {
        kind = kSpan;
        t = c.reversed ? Dim_1 - sp.first : sp.first + 1;
        c.w1[u] = sp.w1;
        c.w3[u] = sp.w3;
        c.two[u] = sp.end - sp.first == 2 ? -1 : 0;
      }
      const int shape = kind == kSpan ? sp.end - sp.first : 0;
      add_segment(&c.rows, j, kind, t, shape);
      if (d == 1.0) {
        // Rows of unit height sample a unit rectangle at its centre.
        const float x = f_1 + 0.5F;
        const float fl = std::floor(x);
        const float r = x - fl;
        if (Dim_1 > 0 && fl >= -1.0F && static_cast<double>(fl) < Dim_1) {
          const bool p = r >= IPOLEPS;
          c.p1[u] = p ? -1 : 0;
          c.c0[u] = p ? 1.0F - r : 1.0F;
          c.c1[u] = r;
          add_segment(&c.unit_rows, j, kSample, static_cast<std::int32_t>(fl) + 1, p ? 2 : 1);
        } else {
          add_segment(&c.unit_rows, j, kSampleEmpty, 0, 0);
        }
      } else {
        add_segment(&c.unit_rows, j, kind, t, shape);
      }
    }
    join_short_runs(&c.rows);
    join_short_runs(&c.unit_rows);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Isum2ldwRows(const IsumColumns& cols, std::int32_t begin, std::int32_t end, const float* Data,
                  const float* VarDat, std::int32_t Dim_2, float Dummy, float DDummy, float f1_2,
                  float f3_2, IsumRowCache* cache, int* count, float* sum, float* weight,
                  float* varsum, float* varweight) {
  const IpolSettings set = settings();
  const bool variance = varsum != nullptr;
  begin = std::clamp<std::int32_t>(begin, 0, cols.n);
  end = std::clamp<std::int32_t>(end, begin, cols.n);
  // Results of rectangle j go to index j - begin: the kernels store into arrays that start at
  // rectangle `begin`.
  Out out{count, sum, weight, varsum, varweight, begin};
  if (Data == nullptr || set.mode != IPOL_NORMAL || (variance && set.weight != IPOL_EQUAL) ||
      cols.Dim_1 <= 0 || Dim_2 <= 0) {
    SingleSums(cols, Data, VarDat, Dim_2, Dummy, DDummy, f1_2, f3_2, begin, end, out);
    return true;
  }
  try {
    if (cache->data != Data || cache->vardat != VarDat || cache->dim_1 != cols.Dim_1 ||
        cache->dummy != Dummy || cache->ddummy != DDummy || cache->reversed != cols.reversed ||
        cache->variance != variance || cache->cols != &cols) {
      for (IsumRowCache::Row& r : cache->rows) r.key = -1;
      cache->cols = &cols;
      cache->area.clear();
      cache->data = Data;
      cache->vardat = VarDat;
      cache->dim_1 = cols.Dim_1;
      cache->dummy = Dummy;
      cache->ddummy = DDummy;
      cache->reversed = cols.reversed;
      cache->variance = variance;
    }
    static const float tiny = tiny_weight_limit();
    const double d_2 = static_cast<double>(f3_2) - static_cast<double>(f1_2);
    const bool unit_rows = !variance && d_2 == 1.0;

    // Rows of unit height: the bilinear rows of the samples.
    const IsumRowCache::Row* sa = nullptr;
    const IsumRowCache::Row* sb = nullptr;
    bool p2 = false;
    float R0 = 1.0F;
    float R1 = 0.0F;
    bool sample_in = false;
    std::int64_t sample_row = 0;
    if (unit_rows) {
      const float y = f1_2 + 0.5F;
      const float fl = std::floor(y);
      const float r = y - fl;
      sample_in = fl >= -1.0F && static_cast<double>(fl) < Dim_2;
      if (sample_in) {
        sample_row = static_cast<std::int64_t>(fl);
        p2 = r >= IPOLEPS;
        R0 = p2 ? 1.0F - r : 1.0F;
        R1 = r;
      }
    }

    // The extent of every rectangle along coordinate 2.
    float b1 = f1_2;
    float b3 = f3_2;
    const bool negative = d_2 < 0.0;
    if (negative) std::swap(b1, b3);
    Span rs;
    const bool rows_in = MakeSpan(b1, b3, Dim_2, &rs);
    const bool rows_small = rows_in && rs.end - rs.first <= 2;
    RowVisits rv{};
    int visits = 0;
    if (rows_small) {
      // The validity test needs every rectangle's area; heights rarely change from row to row.
      if (cache->area.empty() || !(cache->area_d_2 == d_2)) {
        cache->area.resize(cols.d.size());
        for (std::size_t j = 0; j < cols.d.size(); ++j) {
          cache->area[j] = static_cast<float>(cols.d[j] * d_2);
        }
        cache->area_d_2 = d_2;
      }
      rv.area = cache->area.data();
      rv.sign = negative ? -1.0F : 1.0F;
      rv.minimum = set.minimum;
      rv.tiny = tiny;
      if (rs.end - rs.first == 2) {
        rv.rf[0] = rs.w1;
        rv.rf[1] = 1.0F;
        rv.rf[2] = rs.w3;
        visits = 3;
      } else {
        rv.rf[0] = rs.w1;
        rv.rf[1] = rs.w3;
        visits = 2;
      }
    }
    // The rows visited by span segments, prepared when a segment first needs them (a row of
    // samples read as stored needs none).
    auto prepare_span_rows = [&] {
      const IsumRowCache::Row* ra = prepared_row(cache, Dim_2, rs.first);
      if (visits == 3) {
        const IsumRowCache::Row* rb = prepared_row(cache, Dim_2, rs.first + 1);
        rv.row[0] = ra;
        rv.row[1] = rb;
        rv.row[2] = rb;
      } else {
        rv.row[0] = ra;
        rv.row[1] = ra;
      }
    };
    const std::vector<IsumColumns::Segment>& segs = unit_rows ? cols.unit_rows : cols.rows;
    // The kernels take sample segments (when the sample rows are in reach) and span segments
    // (when the extent along coordinate 2 is small); everything else is done here.
    const auto first = std::upper_bound(
        segs.begin(), segs.end(), begin,
        [](std::int32_t j, const IsumColumns::Segment& seg) { return j < seg.end; });
    for (auto it = first; it != segs.end() && it->begin < end; ++it) {
      IsumColumns::Segment seg = *it;
      if (seg.begin < begin) {
        seg.t += begin - seg.begin;
        seg.begin = begin;
      }
      seg.end = std::min(seg.end, end);
      const bool kernel = (seg.kind == kSample && sample_in) || (seg.kind == kSpan && rows_small);
      if (kernel) {
        // A single row of one-pixel samples is read as it is stored; other segments take the
        // prepared rows, prepared when a segment first needs them.
        const bool raw_row =
            seg.kind == kSample && seg.shape == 1 && !p2 && sample_row >= 0 && sample_row < Dim_2;
        if (seg.kind == kSample && !raw_row && sa == nullptr) {
          sa = prepared_row(cache, Dim_2, sample_row);
          sb = prepared_row(cache, Dim_2, sample_row + 1);
        }
        // Pixels of single columns in a single row are read as stored as well.
        rv.raw.data = nullptr;
        if (seg.kind == kSpan && visits == 2 && seg.shape == 1 && !cols.reversed && rs.first >= 0 &&
            rs.first < Dim_2) {
          const std::size_t at =
              static_cast<std::size_t>(rs.first) * static_cast<std::size_t>(cols.Dim_1);
          rv.raw = RawRow{Data + at, VarDat != nullptr ? VarDat + at : nullptr, cols.Dim_1, Dummy,
                          DDummy};
        } else if (seg.kind == kSpan && rv.row[0] == nullptr) {
          prepare_span_rows();
        }
        const RawRow raw{raw_row ? Data + sample_row * cols.Dim_1 : nullptr, nullptr, cols.Dim_1,
                         Dummy, DDummy};
        RunSegment(cols, seg, rv, visits, sa, sb, raw, p2, R0, R1, set.minimum, out);
      } else if (seg.kind == kGeneral || (seg.kind == kSpan && rows_in)) {
        SingleSums(cols, Data, VarDat, Dim_2, Dummy, DDummy, f1_2, f3_2, seg.begin, seg.end, out);
      } else {
        EmptyResults(seg.begin, seg.end, out);
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
