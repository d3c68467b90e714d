#pragma once
// Eight float lanes at a time, written with the compiler's vector extensions so that one source
// serves every instruction set: a function compiled for AVX2 keeps a vector in one register,
// one compiled for plain x86-64 in two SSE2 registers. Every lane computes exactly the float
// operations its scalar form would (IEEE, no contraction, no reassociation), so loops written
// with these types give the same bits as the scalar loop they replace.
//
// Functions taking or returning these types must be inlined into their callers (the helpers
// below are), so that the vectors never cross a function call whose ABI would depend on the
// instruction set.

#include <cstdint>
#include <cstring>

namespace simd8 {

inline constexpr int kLanes = 8;

typedef float F __attribute__((vector_size(32)));
typedef std::int32_t I __attribute__((vector_size(32)));

#define SIMD8_INLINE [[gnu::always_inline]] inline

SIMD8_INLINE F load(const float* p) {
  F v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

SIMD8_INLINE void store(float* p, F v) { std::memcpy(p, &v, sizeof(v)); }

SIMD8_INLINE void store(std::int32_t* p, I v) { std::memcpy(p, &v, sizeof(v)); }

/// Stores the first `lanes` lanes of `v` (all of them for kLanes or more).
template <typename T, typename V>
SIMD8_INLINE void store_part(T* p, V v, int lanes) {
  static_assert(sizeof(V) == kLanes * sizeof(T));
  if (lanes >= kLanes) {
    std::memcpy(p, &v, sizeof(v));
    return;
  }
  T part[kLanes];
  std::memcpy(part, &v, sizeof(v));
  for (int l = 0; l < lanes; ++l) p[l] = part[l];
}

/// The lanes in reverse order.
SIMD8_INLINE F reverse(F v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }

SIMD8_INLINE I load_mask(const std::int32_t* p) {
  I v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

SIMD8_INLINE F splat(float x) { return F{x, x, x, x, x, x, x, x}; }

SIMD8_INLINE I splat_int(std::int32_t x) { return I{x, x, x, x, x, x, x, x}; }

/// Lane-wise m ? a : b for a mask m of all-ones (true) or all-zero (false) lanes.
// Bits of one vector type as the other (memcpy rather than std::bit_cast, which the undefined
// behaviour sanitizer of g++ 12 misreads on vector types).
SIMD8_INLINE I bits(F v) {
  I r;
  std::memcpy(&r, &v, sizeof(r));
  return r;
}

SIMD8_INLINE F floats(I v) {
  F r;
  std::memcpy(&r, &v, sizeof(r));
  return r;
}

SIMD8_INLINE F select(I m, F a, F b) { return floats((m & bits(a)) | (~m & bits(b))); }

SIMD8_INLINE I select(I m, I a, I b) { return (m & a) | (~m & b); }

/// The magnitude as the dummy convention forms it: x if x > 0, else -x.
SIMD8_INLINE F abs_dummy(F x) { return select(x > 0.0F, x, -x); }

/// Float lanes holding small whole numbers as integers.
SIMD8_INLINE I to_int(F x) { return __builtin_convertvector(x, I); }

#undef SIMD8_INLINE

}  // namespace simd8
