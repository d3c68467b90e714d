#include "qmrpack/ipol.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

// Clang 14 leaves the plain symbol of a cloned function undefined: the clones are a g++ build's.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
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
