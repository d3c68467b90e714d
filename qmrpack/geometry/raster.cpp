#include "qmrpack/geometry/raster.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Long = std::int32_t;
using Wide = std::int64_t;

constexpr Long kMaxDim = MAX_RASTER_NUMBER_DIMENSION;

// 2^n * n! for n = 0 ... 9.
constexpr Wide kOrientations[kMaxDim + 1] = {1,    2,     8,      48,       384,
                                             3840, 46080, 645120, 10321920, 185794560};

// Arrays with fewer elements are walked element by element in storage order: the setup of the
// row and tile walks costs more than it saves there.
constexpr Wide kSequentialLimit = 256;

int& debug_flag() {
  static int flag = 0;
  return flag;
}

Wide Orientations(Wide n) { return n < 0 || n > kMaxDim ? 0 : kOrientations[n]; }

Wide Magnitude(Long v) { return v < 0 ? -static_cast<Wide>(v) : static_cast<Wide>(v); }

// Negation that wraps for the most negative value instead of overflowing.
Long Negate(Long v) { return static_cast<Long>(-static_cast<Wide>(v)); }

// Prints "<routine> BEGIN" and, when the scope ends, "<routine> END" while debugging.
class DebugScope {
 public:
  explicit DebugScope(const char* routine) : routine_(routine) {
    if (debug_flag()) std::printf("%s BEGIN\n", routine_);
  }
  ~DebugScope() {
    if (debug_flag()) std::printf("%s END\n", routine_);
  }
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;

 private:
  const char* routine_;
};

// The first m = min(n, 9) entries of the n-dimensional order of `number` (the entries above 9
// are unchanged axes). Returns m, or -1 when the number has no orientation in n dimensions.
Long NumberToHead(Long n, Long number, Long (&head)[kMaxDim + 1]) {
  if (n < 0) return -1;
  const Long m = std::min(n, kMaxDim);
  Wide d = Magnitude(number);
  Wide an = Orientations(m);
  if (d <= 0 || d > an) return -1;
  std::fill(std::begin(head), std::end(head), 0);
  // The highest axis is placed first: b chooses its slot among the free ones (b = 0 is the
  // last free slot, its normal place) and the half of the remaining range its direction.
  for (Long a = m; a > 0; --a) {
    an /= 2 * a;
    const Wide b = (d - 1) / (2 * an);
    d -= b * 2 * an;
    const Long v = d <= an ? a : -a;
    Wide free_slots = a - b;
    Long i = 1;
    for (; i <= m; ++i) {
      if (head[i] == 0 && --free_slots == 0) break;
    }
    assert(i <= m);
    head[i] = v;
    if (d > an) d -= an;
  }
  if (number < 0) {
    Long forward[kMaxDim + 1];
    std::copy(std::begin(head), std::end(head), std::begin(forward));
    for (Long i = 1; i <= m; ++i) {
      const Long v = forward[i];
      head[Magnitude(v)] = v > 0 ? i : -i;
    }
  }
  return m;
}

// Validity and number of an order array in one pass; 0 for anything but a signed permutation
// of the axes 1 ... min(n, 9) followed by unchanged axes.
Long OrderToNumber(const Long* order) {
  if (order == nullptr || order[0] < 0) return 0;
  Wide n = order[0];
  if (n > kMaxDim) {
    for (Wide i = kMaxDim + 1; i <= n; ++i) {
      if (order[i] != i) return 0;
    }
    n = kMaxDim;
  }
  Wide number = 1;
  for (Wide i = 1; i <= n; ++i) {
    // p: position of +-i among the entries of magnitude at most i. Only a signed permutation
    // has every axis, each at a position not beyond i; anything else has no number.
    Wide p = 0;
    Wide r = -1;
    for (Wide j = 1; j <= n; ++j) {
      const Wide v = Magnitude(order[j]);
      if (v > i) continue;
      ++p;
      if (v == i) {
        r = order[j] < 0 ? 1 : 0;
        break;
      }
    }
    if (r < 0 || p > i) return 0;
    number += Orientations(i - 1) * (2 * (i - p) + r);
  }
  return static_cast<Long>(number);
}

// Inverse of x (x[0] >= 0) into result (x[0]+1 elements, not x).
void InvertOrder(const Long* x, Long* result) {
  const Wide n = x[0];
  result[0] = x[0];
  std::fill(result + 1, result + n + 1, 0);
  for (Wide i = 1; i <= n; ++i) {
    const Wide m = Magnitude(x[i]);
    if (m == 0 || m > n) {
      result[i] = 0;
    } else {
      result[m] = static_cast<Long>(x[i] > 0 ? i : -i);
    }
  }
}

// Composition "first a, then x" into result (a[0]+1 elements); a[0] >= 0 and x[0] >= a[0].
void ComposeOrders(const Long* a, const Long* x, Long* result) {
  const Wide n = a[0];
  const Wide nx = x[0];
  result[0] = a[0];
  for (Wide i = 1; i <= n; ++i) {
    const Wide m = Magnitude(a[i]);
    if (m == 0 || m > nx) {
      result[i] = 0;
    } else {
      result[i] = a[i] > 0 ? x[m] : Negate(x[m]);
    }
  }
}

// The caller's buffer when it holds `count` elements, else a new array; null (with the
// message of `who` for a too small buffer) otherwise.
template <class T>
T* OutputArray(T* buffer, std::size_t nelem, std::uint64_t count, const char* who) {
  if (buffer != nullptr) {
    if (nelem < count) {
      std::fprintf(stderr, "%s %s\n", who, "dimension mismatch");
      return nullptr;
    }
    return buffer;
  }
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
  const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(count), 1) * sizeof(T);
  return static_cast<T*>(std::malloc(bytes));
}

// ---------------------------------------------------------------------------------------
// Normalization

constexpr const char* kNormWho = "ERROR: raster_order_normalization:";

// Per stored axis i (1 ... n): the running index starts at IS[i] and advances by IInc[i],
// ILoop[i] times; IWrap[i] is the destination stride (in elements) of the normal axis that
// stored axis i runs along. Index 0 and n+1 are unused.
struct Walk {
  std::vector<Wide> IS, IInc, ILoop, IWrap, I;
};

// Allocates the work arrays, reporting the one that failed.
bool AllocateWalk(Walk& w, std::size_t count) {
  std::vector<Wide>* arrays[] = {&w.IS, &w.IInc, &w.ILoop, &w.IWrap, &w.I};
  for (int which = 0; which < 5; ++which) {
    try {
      arrays[which]->assign(count, 0);
    } catch (const std::exception&) {
      switch (which) {
        case 0:
          std::fprintf(stderr, "%s IS %s\n", kNormWho, "cannot allocate memory");
          break;
        case 1:
          std::fprintf(stderr, "%s IInc %s\n", kNormWho, "cannot allocate memory");
          break;
        case 2:
          std::fprintf(stderr, "%s ILoop %s\n", kNormWho, "cannot allocate memory");
          break;
        case 3:
          std::fprintf(stderr, "%s IWrap %s\n", kNormWho, "cannot allocate memory");
          break;
        default:
          std::fprintf(stderr, "%s I %s\n", kNormWho, "cannot allocate memory");
          break;
      }
      return false;
    }
  }
  return true;
}

// The plain walk: the source is read strictly in order, every element goes to the offset
// given by the running indices of all axes.
void SequentialWalk(unsigned char* dest, const unsigned char* src, Wide n, Walk& w,
                    std::size_t item) {
  for (Wide i = 1; i <= n; ++i) {
    if (w.ILoop[i] == 0) return;
    w.I[i] = w.IS[i];
  }
  for (;;) {
    Wide offset = 0;
    for (Wide i = 1; i <= n; ++i) offset += (w.I[i] - 1) * w.IWrap[i];
    std::memcpy(dest + offset * static_cast<Wide>(item), src, item);
    src += item;
    Wide i = 1;
    for (; i <= n; ++i) {
      w.I[i] += w.IInc[i];
      if (w.I[i] != w.IS[i] + w.ILoop[i] * w.IInc[i]) break;
      w.I[i] = w.IS[i];
    }
    if (i > n) return;
  }
}

// Element copies of a size known at compile time, so that the copy becomes one move.
template <std::size_t K>
struct FixedItem {
  static constexpr Wide size() { return K; }
  static void copy(unsigned char* d, const unsigned char* s) { std::memcpy(d, s, K); }
};

struct AnyItem {
  std::size_t item;
  Wide size() const { return static_cast<Wide>(item); }
  void copy(unsigned char* d, const unsigned char* s) const { std::memcpy(d, s, item); }
};

// One axis of the simplified walk: `size` elements, source stride `src` and destination
// stride `dst` in elements (negative for a backward axis).
struct Axis {
  Wide size;
  Wide src;
  Wide dst;
};

// Calls body(dst, src) with the element offsets of every combination of indices of `outer`.
template <class Body>
void ForEachOuter(const std::vector<Axis>& outer, Wide base, Body body) {
  std::vector<Wide> count(outer.size(), 0);
  Wide d = base;
  Wide s = 0;
  for (;;) {
    body(d, s);
    std::size_t i = 0;
    for (; i < outer.size(); ++i) {
      d += outer[i].dst;
      s += outer[i].src;
      if (++count[i] < outer[i].size) break;
      d -= outer[i].dst * outer[i].size;
      s -= outer[i].src * outer[i].size;
      count[i] = 0;
    }
    if (i == outer.size()) return;
  }
}

// A contiguous source row written backwards from `dst` on.
template <class Item>
void ReverseRow(unsigned char* dst, const unsigned char* src, Wide count, Item it) {
  const Wide k = it.size();
  for (Wide j = 0; j < count; ++j) it.copy(dst - j * k, src + j * k);
}

// Register transposes of square blocks of kSide x kSide elements of K bytes: the kSide rows
// of kSide elements at s, s + sstep, ... (bytes) are written as the kSide rows at d,
// d + dstep, ... With kBackward every written row runs backward from d, so that it occupies
// the kSide elements that end at d. Without a vector form the block is one element.
template <std::size_t K>
struct Block {
  static constexpr Wide kSide = 1;
  template <bool kBackward>
  static void transpose(unsigned char* d, Wide, const unsigned char* s, Wide) {
    std::memcpy(d, s, K);
  }
};

#if defined(__SSE2__)
inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <>
struct Block<2> {
  static constexpr Wide kSide = 8;
  static __m128i reverse(__m128i v) {
    v = _mm_shuffle_epi32(v, 0x4E);
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
  }
  template <bool kBackward>
  static void transpose(unsigned char* d, Wide dstep, const unsigned char* s, Wide sstep) {
    const __m128i t0 = _mm_unpacklo_epi16(Load(s), Load(s + sstep));
    const __m128i t1 = _mm_unpackhi_epi16(Load(s), Load(s + sstep));
    const __m128i t2 = _mm_unpacklo_epi16(Load(s + 2 * sstep), Load(s + 3 * sstep));
    const __m128i t3 = _mm_unpackhi_epi16(Load(s + 2 * sstep), Load(s + 3 * sstep));
    const __m128i t4 = _mm_unpacklo_epi16(Load(s + 4 * sstep), Load(s + 5 * sstep));
    const __m128i t5 = _mm_unpackhi_epi16(Load(s + 4 * sstep), Load(s + 5 * sstep));
    const __m128i t6 = _mm_unpacklo_epi16(Load(s + 6 * sstep), Load(s + 7 * sstep));
    const __m128i t7 = _mm_unpackhi_epi16(Load(s + 6 * sstep), Load(s + 7 * sstep));
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    __m128i c[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                    _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                    _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                    _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
    if constexpr (kBackward) {
      d -= 7 * 2;
      for (__m128i& v : c) v = reverse(v);
    }
    for (const __m128i& v : c) {
      Store(d, v);
      d += dstep;
    }
  }
};

template <>
struct Block<4> {
  static constexpr Wide kSide = 4;
  template <bool kBackward>
  static void transpose(unsigned char* d, Wide dstep, const unsigned char* s, Wide sstep) {
    const __m128i r0 = Load(s);
    const __m128i r1 = Load(s + sstep);
    const __m128i r2 = Load(s + 2 * sstep);
    const __m128i r3 = Load(s + 3 * sstep);
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    __m128i c[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                    _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    if constexpr (kBackward) {
      d -= 3 * 4;
      for (__m128i& v : c) v = _mm_shuffle_epi32(v, 0x1B);
    }
    for (const __m128i& v : c) {
      Store(d, v);
      d += dstep;
    }
  }
};

template <>
struct Block<8> {
  static constexpr Wide kSide = 2;
  template <bool kBackward>
  static void transpose(unsigned char* d, Wide dstep, const unsigned char* s, Wide sstep) {
    const __m128i r0 = Load(s);
    const __m128i r1 = Load(s + sstep);
    __m128i c0 = _mm_unpacklo_epi64(r0, r1);
    __m128i c1 = _mm_unpackhi_epi64(r0, r1);
    if constexpr (kBackward) {
      d -= 8;
      c0 = _mm_shuffle_epi32(c0, 0x4E);
      c1 = _mm_shuffle_epi32(c1, 0x4E);
    }
    Store(d, c0);
    Store(d + dstep, c1);
  }
};
#endif

// Side of the square tiles of the transposing walk for items of K bytes: one tile is at most
// 16 KiB, so that it stays in the first-level cache beside the lines being read and written.
template <std::size_t K>
constexpr Wide TileSide() {
  return K <= 4 ? 64 : 32;
}

// Element (a, b) of the source at a + b*sb goes to a*da + b*db (db = -1 with kBackward, else
// 1; offsets in elements). The copy goes tile by tile through a buffer: the source rows of a
// tile are read whole while its transpose is built in the buffer (by register blocks where
// they fit, element by element at the edges), then the buffer rows are written whole. Neither
// side then depends on lines that the large strides of the other make the cache drop.
template <std::size_t K, bool kBackward>
void TransposeTiles(unsigned char* dst, const unsigned char* src, Wide na, Wide da, Wide nb,
                    Wide sb) {
  constexpr Wide k = K;
  constexpr Wide v = Block<K>::kSide;
  constexpr Wide side = TileSide<K>();
  constexpr Wide row = side * k;  // bytes per buffer row
  alignas(64) unsigned char buffer[side * row];
  for (Wide a0 = 0; a0 < na; a0 += side) {
    const Wide aw = std::min(na - a0, side);
    const Wide av = aw / v * v;
    for (Wide b0 = 0; b0 < nb; b0 += side) {
      const Wide bw = std::min(nb - b0, side);
      const Wide bv = bw / v * v;
      // Buffer row a holds the destination row of tile row a in destination order.
      const auto slot = [&](Wide a, Wide b) {
        return buffer + a * row + (kBackward ? bw - 1 - b : b) * k;
      };
      const unsigned char* tile = src + (a0 + b0 * sb) * k;
      for (Wide b = 0; b < bv; b += v) {
        for (Wide a = 0; a < av; a += v) {
          Block<K>::template transpose<kBackward>(slot(a, b), row, tile + (a + b * sb) * k, sb * k);
        }
        for (Wide a = av; a < aw; ++a) {
          for (Wide i = b; i < b + v; ++i) std::memcpy(slot(a, i), tile + (a + i * sb) * k, K);
        }
      }
      for (Wide b = bv; b < bw; ++b) {
        for (Wide a = 0; a < aw; ++a) std::memcpy(slot(a, b), tile + (a + b * sb) * k, K);
      }
      // The lowest destination element of a tile row holds b0 forward, b0+bw-1 backward.
      const Wide first = kBackward ? -(b0 + bw - 1) : b0;
      for (Wide a = 0; a < aw; ++a) {
        std::memcpy(dst + ((a0 + a) * da + first) * k, buffer + a * row,
                    static_cast<std::size_t>(bw * k));
      }
    }
  }
}

template <class Item>
void TransposeBlock(unsigned char* dst, const unsigned char* src, Wide na, Wide da, Wide nb,
                    Wide sb, Wide db, Item) {
  if (db < 0) {
    TransposeTiles<Item::size(), true>(dst, src, na, da, nb, sb);
  } else {
    TransposeTiles<Item::size(), false>(dst, src, na, da, nb, sb);
  }
}

// Items of other sizes, element by element in the same tiles.
template <>
void TransposeBlock<AnyItem>(unsigned char* dst, const unsigned char* src, Wide na, Wide da,
                             Wide nb, Wide sb, Wide db, AnyItem it) {
  const Wide k = it.size();
  constexpr Wide side = 32;
  for (Wide a0 = 0; a0 < na; a0 += side) {
    const Wide a1 = std::min(na, a0 + side);
    for (Wide b0 = 0; b0 < nb; b0 += side) {
      const Wide b1 = std::min(nb, b0 + side);
      for (Wide a = a0; a < a1; ++a) {
        unsigned char* d = dst + (a * da + b0 * db) * k;
        const unsigned char* s = src + (a + b0 * sb) * k;
        for (Wide b = b0; b < b1; ++b) {
          it.copy(d, s);
          d += db * k;
          s += sb * k;
        }
      }
    }
  }
}

// The same copy as SequentialWalk, walked by rows or tiles: axes of size 1 are dropped and
// stored axes that follow each other in the destination too are merged. If the fastest
// stored axis is also (forward or backward) the fastest destination axis, whole rows are
// copied; otherwise it is walked in tiles together with the stored axis that runs along the
// fastest destination axis.
template <class Item>
void FastWalk(unsigned char* dest, const unsigned char* src, Wide n, const Walk& w, Item it) {
  std::vector<Axis> axes;
  Wide base = 0;
  Wide src_stride = 1;
  for (Wide i = 1; i <= n; ++i) {
    base += (w.IS[i] - 1) * w.IWrap[i];
    if (w.ILoop[i] != 1) {
      const Axis axis{w.ILoop[i], src_stride, w.IInc[i] * w.IWrap[i]};
      if (!axes.empty() && axis.dst == axes.back().size * axes.back().dst) {
        axes.back().size *= axis.size;
      } else {
        axes.push_back(axis);
      }
    }
    src_stride *= w.ILoop[i];
  }
  const Wide k = it.size();
  if (axes.empty()) {
    it.copy(dest + base * k, src);
    return;
  }
  const Axis inner = axes.front();
  if (inner.dst == 1 || inner.dst == -1) {
    const std::vector<Axis> outer(axes.begin() + 1, axes.end());
    const std::size_t row_bytes = static_cast<std::size_t>(inner.size * k);
    ForEachOuter(outer, base, [&](Wide d, Wide s) {
      if (inner.dst == 1) {
        std::memcpy(dest + d * k, src + s * k, row_bytes);
      } else {
        ReverseRow(dest + d * k, src + s * k, inner.size, it);
      }
    });
    return;
  }
  // The first normal axis of more than one element has stride 1 and cannot have been merged
  // into an axis before it, so exactly one axis has |dst| = 1.
  std::size_t j = 1;
  while (j < axes.size() && axes[j].dst != 1 && axes[j].dst != -1) ++j;
  assert(j < axes.size());
  const Axis fast = axes[j];
  std::vector<Axis> outer;
  for (std::size_t i = 1; i < axes.size(); ++i) {
    if (i != j) outer.push_back(axes[i]);
  }
  ForEachOuter(outer, base, [&](Wide d, Wide s) {
    TransposeBlock(dest + d * k, src + s * k, inner.size, inner.dst, fast.size, fast.src, fast.dst,
                   it);
  });
}

void DispatchFastWalk(unsigned char* dest, const unsigned char* src, Wide n, const Walk& w,
                      std::size_t item) {
  switch (item) {
    case 1:
      FastWalk(dest, src, n, w, FixedItem<1>{});
      break;
    case 2:
      FastWalk(dest, src, n, w, FixedItem<2>{});
      break;
    case 4:
      FastWalk(dest, src, n, w, FixedItem<4>{});
      break;
    case 8:
      FastWalk(dest, src, n, w, FixedItem<8>{});
      break;
    case 16:
      FastWalk(dest, src, n, w, FixedItem<16>{});
      break;
    default:
      FastWalk(dest, src, n, w, AnyItem{item});
      break;
  }
}

bool RangesOverlap(const void* a, const void* b, std::size_t bytes) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb ? pb - pa < bytes : pa - pb < bytes;
}

// Everything of raster_order_normalization after the pointer checks; returns the error value.
int NormalizeOrder(unsigned char* dest, const unsigned char* src, const Long* data_dim,
                   const Long* order, std::size_t item) {
  const Wide n = data_dim[0];
  if (n <= 0) {
    std::fprintf(stderr, "%s data_dim %s\n", kNormWho, "no or zero dimension");
    return 1;
  }
  // Entries beyond order[0] are unchanged axes, so a shorter order array still describes
  // every axis.
  const Wide given = order[0];
  const auto entry = [&](Wide i) -> Long { return i <= given ? order[i] : static_cast<Long>(i); };
  bool valid = given >= 0;
  bool identity = true;
  if (valid) {
    std::vector<unsigned char> seen(static_cast<std::size_t>(n) + 1, 0);
    for (Wide i = 1; i <= n && valid; ++i) {
      const Wide k = Magnitude(entry(i));
      valid = k >= 1 && k <= n && !seen[k];
      if (valid) seen[k] = 1;
      identity = identity && entry(i) == i;
    }
  }
  if (!valid) {
    std::fprintf(stderr, "%s order %s\n", kNormWho, "bad raster configuration");
    return 2;
  }
  bool empty = false;
  for (Wide k = 1; k <= n; ++k) {
    if (data_dim[k] < 0) {
      std::fprintf(stderr, "%s data_dim %s\n", kNormWho, "negative axis size");
      return 1;
    }
    empty = empty || data_dim[k] == 0;
  }
  if (dest == src && identity) return 0;

  // Byte offsets must stay within ptrdiff_t for the signed strides of the walks.
  const Wide limit = std::numeric_limits<std::ptrdiff_t>::max() /
                     static_cast<Wide>(std::max<std::size_t>(item, 1));
  Wide total = empty ? 0 : 1;
  for (Wide k = 1; k <= n && !empty; ++k) {
    if (data_dim[k] > limit / total) {
      std::fprintf(stderr, "%s data_dim %s\n", kNormWho, "array too large");
      return 3;
    }
    total *= data_dim[k];
  }

  Walk w;
  if (!AllocateWalk(w, static_cast<std::size_t>(n) + 2)) return 3;
  // Strides of the normal axes; they wrap harmlessly for an empty array, which is not walked.
  std::uint64_t stride = 1;
  std::vector<Wide> wrap(static_cast<std::size_t>(n) + 1);
  for (Wide k = 1; k <= n; ++k) {
    wrap[k] = static_cast<Wide>(stride);
    stride *= static_cast<std::uint64_t>(data_dim[k]);
  }
  for (Wide i = 1; i <= n; ++i) {
    const Long o = entry(i);
    const Wide k = Magnitude(o);
    w.ILoop[i] = data_dim[k];
    w.IS[i] = o > 0 ? 1 : data_dim[k];
    w.IInc[i] = o > 0 ? 1 : -1;
    w.IWrap[i] = wrap[k];
  }
  if (debug_flag()) {
    for (Wide i = 1; i <= n; ++i) {
      std::printf("  axis %" PRId64 ": data_dim = %" PRId32 ", order = %" PRId32
                  ", IWrap = %" PRId64 ", IS = %" PRId64 ", IInc = %" PRId64 ", ILoop = %" PRId64
                  "\n",
                  i, data_dim[i], entry(i), w.IWrap[i], w.IS[i], w.IInc[i], w.ILoop[i]);
    }
  }

  if (total == 0 || item == 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(total) * item;
  if (identity) {
    std::memmove(dest, src, bytes);
    return 0;
  }
  std::unique_ptr<unsigned char[]> copy;
  if (RangesOverlap(dest, src, bytes)) {
    try {
      copy = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s buffer %s\n", kNormWho, "cannot allocate memory");
      return 3;
    }
    std::memcpy(copy.get(), src, bytes);
    src = copy.get();
  }
  if (total < kSequentialLimit) {
    SequentialWalk(dest, src, n, w, item);
  } else {
    DispatchFastWalk(dest, src, n, w, item);
  }
  return 0;
}

}  // namespace

std::int32_t raster_numbers(std::int32_t n) { return static_cast<Long>(Orientations(n)); }

std::int32_t* raster_number2order(std::int32_t* buffer, std::size_t nelem, std::int32_t n,
                                  std::int32_t raster_number) {
  if (n < 0) return nullptr;
  if (buffer != nullptr && static_cast<std::uint64_t>(n) >= nelem) {
    std::fprintf(stderr, "%s %s\n", "ERROR: raster_number2order:", "dimension mismatch");
    return nullptr;
  }
  Long head[kMaxDim + 1];
  const Long m = NumberToHead(n, raster_number, head);
  if (m < 0) return nullptr;
  Long* order =
      OutputArray(buffer, nelem, static_cast<std::uint64_t>(n) + 1, "ERROR: raster_number2order:");
  if (order == nullptr) return nullptr;
  order[0] = n;
  for (Wide i = 1; i <= n; ++i) order[i] = i <= m ? head[i] : static_cast<Long>(i);
  return order;
}

std::int32_t raster_order2number(const std::int32_t* order) { return OrderToNumber(order); }

std::int32_t* raster_order_inversion(std::int32_t* buffer, std::size_t nelem,
                                     const std::int32_t* x_order) {
  if (x_order == nullptr || x_order[0] < 0) return nullptr;
  const auto count = static_cast<std::uint64_t>(x_order[0]) + 1;
  if (buffer != nullptr && nelem < count) {
    std::fprintf(stderr, "%s %s\n", "ERROR: raster_order_inversion:", "dimension mismatch");
    return nullptr;
  }
  try {
    // Through a copy, so that the result may replace the operand.
    std::vector<Long> result(static_cast<std::size_t>(count));
    InvertOrder(x_order, result.data());
    Long* out = OutputArray(buffer, nelem, count, "ERROR: raster_order_inversion:");
    if (out != nullptr) std::copy(result.begin(), result.end(), out);
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::int32_t* raster_order_multiplication(std::int32_t* buffer, std::size_t nelem,
                                          const std::int32_t* a_order,
                                          const std::int32_t* x_order) {
  if (a_order == nullptr || x_order == nullptr) return nullptr;
  if (a_order[0] < 0 || x_order[0] < a_order[0]) return nullptr;
  const auto count = static_cast<std::uint64_t>(a_order[0]) + 1;
  if (buffer != nullptr && nelem < count) {
    std::fprintf(stderr, "%s %s\n", "ERROR: raster_order_multiplication:", "dimension mismatch");
    return nullptr;
  }
  try {
    std::vector<Long> result(static_cast<std::size_t>(count));
    ComposeOrders(a_order, x_order, result.data());
    Long* out = OutputArray(buffer, nelem, count, "ERROR: raster_order_multiplication:");
    if (out != nullptr) std::copy(result.begin(), result.end(), out);
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::int32_t raster_multiplication(std::int32_t a, std::int32_t x) {
  // On orders of the largest numbered dimension, so that numbers of any dimension combine.
  Long a_order[kMaxDim + 1];
  Long x_order[kMaxDim + 1];
  Long result[kMaxDim + 1];
  if (raster_number2order(a_order, kMaxDim + 1, kMaxDim, a) == nullptr) return 0;
  if (raster_number2order(x_order, kMaxDim + 1, kMaxDim, x) == nullptr) return 0;
  ComposeOrders(a_order, x_order, result);
  return OrderToNumber(result);
}

std::int32_t raster_inversion(std::int32_t x) {
  Long x_order[kMaxDim + 1];
  Long result[kMaxDim + 1];
  if (raster_number2order(x_order, kMaxDim + 1, kMaxDim, x) == nullptr) return 0;
  InvertOrder(x_order, result);
  return OrderToNumber(result);
}

int raster_order_normalization(void* dest, const void* src, const std::int32_t* data_dim,
                               const std::int32_t* order, std::size_t item, int* perrval) {
  if (data_dim == nullptr) {
    std::fprintf(stderr, "SEVERE %s Data dimension pointer missing!", kNormWho);
    std::exit(-1);
  }
  if (order == nullptr) {
    std::fprintf(stderr, "SEVERE %s Order array  pointer missing!", kNormWho);
    std::exit(-1);
  }
  if (dest == nullptr) {
    std::fprintf(stderr, "SEVERE %s Destination pointer missing!", kNormWho);
    std::exit(-1);
  }
  if (src == nullptr) {
    std::fprintf(stderr, "SEVERE %s Source pointer missing!", kNormWho);
    std::exit(-1);
  }
  DebugScope scope("raster_order_normalization");
  int err = 0;
  try {
    err = NormalizeOrder(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src),
                         data_dim, order, item);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s %s\n", kNormWho, "cannot allocate memory");
    err = 3;
  }
  if (perrval != nullptr) *perrval = err;
  return err == 0 ? 0 : -1;
}

int raster_normalization(void* dest, const void* src, const std::int32_t* data_dim,
                         std::int32_t raster_number, std::size_t item, int* perrval) {
  constexpr const char* kWho = "ERROR: raster_normalization:";
  if (data_dim == nullptr) {
    std::fprintf(stderr, "SEVERE %s Data dimension pointer missing!", kWho);
    std::exit(-1);
  }
  int err = 0;
  const Long n = data_dim[0];
  Long head[kMaxDim + 1];
  if (n <= 0) {
    std::fprintf(stderr, "%s data_dim %s\n", kWho, "no or zero dimension");
    err = 1;
  } else if (NumberToHead(n, raster_number, head) < 0) {
    std::fprintf(stderr, "%s raster_number=%ld %s\n", kWho, static_cast<long>(raster_number),
                 "bad raster configuration");
    err = 2;
  } else {
    std::vector<Long> order;
    try {
      order.resize(static_cast<std::size_t>(n) + 1);
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s %s\n", kWho, "cannot allocate memory");
      err = 3;
    }
    if (err == 0) {
      raster_number2order(order.data(), order.size(), n, raster_number);
      return raster_order_normalization(dest, src, data_dim, order.data(), item, perrval);
    }
  }
  if (perrval != nullptr) *perrval = err;
  return -1;
}

double* raster_order2matrix(double* buffer, std::size_t nelem, const std::int32_t* order) {
  constexpr const char* kWho = "ERROR: raster_order2matrix:";
  DebugScope scope("raster_order2matrix");
  if (order == nullptr) {
    std::fprintf(stderr, "%s %s\n", kWho, "order is NULL pointer:");
    return nullptr;
  }
  const Wide n = order[0];
  if (n < 0 || (buffer != nullptr && nelem < static_cast<std::uint64_t>(n * n))) {
    std::fprintf(stderr, "%s %s\n", kWho, "dimension mismatch");
    return nullptr;
  }
  for (Wide i = 1; i <= n; ++i) {
    const Wide k = Magnitude(order[i]);
    if (k == 0 || k > n) {
      std::fprintf(stderr, "%s %s\n", kWho, "order index out of bounds");
      return nullptr;
    }
  }
  double* matrix = OutputArray(buffer, nelem, static_cast<std::uint64_t>(n * n), kWho);
  if (matrix == nullptr) {
    std::fprintf(stderr, "%s %s\n", kWho, "cannot allocate memory");
    return nullptr;
  }
  std::fill(matrix, matrix + n * n, 0.0);
  for (Wide i = 1; i <= n; ++i) {
    matrix[(Magnitude(order[i]) - 1) + n * (i - 1)] = order[i] > 0 ? 1.0 : -1.0;
  }
  return matrix;
}

double* raster_matrix_product(double* buffer, std::size_t nelem, const double* A, const double* B,
                              std::int32_t L, std::int32_t M, std::int32_t N) {
  constexpr const char* kWho = "ERROR: raster_matrix_product:";
  DebugScope scope("raster_matrix_product");
  const Wide l = L;
  const Wide m = M;
  const Wide rows = N;
  if (l < 0 || m < 0 || rows < 0 ||
      (buffer != nullptr && nelem < static_cast<std::uint64_t>(l * rows))) {
    std::fprintf(stderr, "%s %s\n", kWho, "dimension mismatch");
    return nullptr;
  }
  if ((A == nullptr && rows * m > 0) || (B == nullptr && m * l > 0)) {
    std::fprintf(stderr, "%s %s\n", kWho, "matrix is NULL pointer:");
    return nullptr;
  }
  try {
    // Through a separate result, so that a buffer that is also an operand reads unchanged
    // operands.
    std::vector<double> product(static_cast<std::size_t>(l * rows));
    for (Wide i = 0; i < l; ++i) {
      for (Wide r = 0; r < rows; ++r) {
        double sum = 0.0;
        for (Wide k = 0; k < m; ++k) sum += A[r + rows * k] * B[k + m * i];
        product[static_cast<std::size_t>(r + rows * i)] = sum;
      }
    }
    double* out = OutputArray(buffer, nelem, product.size(), kWho);
    if (out == nullptr) {
      std::fprintf(stderr, "%s %s\n", kWho, "cannot allocate memory");
      return nullptr;
    }
    std::copy(product.begin(), product.end(), out);
    return out;
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s %s\n", kWho, "cannot allocate memory");
    return nullptr;
  }
}

int raster_fprint_matrix(FILE* out, std::int32_t nrows, std::int32_t ncols, const double* M,
                         const char* label) {
  if (out == nullptr) return 0;
  std::fprintf(out, "%14s \n", label != nullptr ? label : "");
  if (M != nullptr) {
    const Wide rows = nrows;
    for (Wide r = 0; r < rows; ++r) {
      for (Wide c = 0; c < ncols; ++c) std::fprintf(out, "%14g ", M[r + rows * c]);
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "\n");
  return 0;
}

void raster_debug(int debug) { debug_flag() = debug; }
