#pragma once

// Interpolation and area sums over float images with the dummy convention, and the process-wide
// interpolation settings (normal or anti-aliased sampling, equal or variance weighting, minimum
// valid weight).
//
// Images are float arrays of Dim_1 x Dim_2 values, coordinate 1 fastest: pixel (i_1, i_2) is
// element i_1 + i_2 * Dim_1. Positions are index coordinates: the centre of pixel i is at i and
// the pixel covers i - 0.5 to i + 0.5.

#include <cstdint>

// ---- dummy convention ----------------------------------------------------------------------
//
// An image marks invalid pixels with a dummy value D and a tolerance DD. A dummy whose magnitude
// is at most max(DD, MinDDummy), in particular 0, means that the image has no dummies at all.
// The limits are double on purpose: the dummy tests compare the float values against them in
// double, so that a dummy of 0.1F (slightly above 0.1) still counts as defined.

/// Smallest tolerance a dummy value has, and the magnitude up to which a dummy means "none".
inline constexpr double MinDDummy = 0.1;
/// Relative tolerance that goes with a dummy value when none is given.
inline constexpr double AccDummy = 1e-5;
/// The value a variance array holds for an unknown variance (any negative variance is unknown).
inline constexpr float VarDummy = -1.0F;

/// The tolerance that goes with the dummy value `D` when none is given:
/// max(MinDDummy, |D| * AccDummy).
inline constexpr float DDSET(float D) {
  const double scaled = static_cast<double>(D > 0.0F ? D : -D) * AccDummy;
  return static_cast<float>(scaled > MinDDummy ? scaled : MinDDummy);
}

/// True when an image with dummy `D` and tolerance `DD` has dummies at all:
/// |D| > max(DD, MinDDummy).
inline constexpr bool DUMMYDEFINED(float D, float DD) {
  const double limit = static_cast<double>(DD) > MinDDummy ? static_cast<double>(DD) : MinDDummy;
  return static_cast<double>(D > 0.0F ? D : -D) > limit;
}

/// True when the value `V` is a dummy: |V - D| <= DD and DUMMYDEFINED(D, DD).
inline constexpr bool DUMMY(float V, float D, float DD) {
  const float diff = V - D;
  return (diff > 0.0F ? diff : -diff) <= DD && DUMMYDEFINED(D, DD);
}

/// True when the value `V` is valid: |V - D| > DD or not DUMMYDEFINED(D, DD). This is not the
/// negation of DUMMY: a NaN in an image with dummies is neither a dummy nor valid.
inline constexpr bool NODUMMY(float V, float D, float DD) {
  const float diff = V - D;
  return (diff > 0.0F ? diff : -diff) > DD || !DUMMYDEFINED(D, DD);
}

/// Stores `V` into `DE` (IO): a dummy `DE` is replaced by `V`, any other value has `V` added.
inline constexpr void UPDATE(float& DE, float V, float D, float DD) {
  if (DUMMY(DE, D, DD)) {
    DE = V;
  } else {
    DE = DE + V;
  }
}

// ---- module settings -----------------------------------------------------------------------

inline constexpr int IPOL_NORMAL = 1;
inline constexpr int IPOL_ANTIALIASED = 2;
inline constexpr int IPOL_EQUAL = 4;
inline constexpr int IPOL_WEIGHTED = 8;

/// Smallest interpolation fraction that Ipol2ldw distinguishes from 0.
inline constexpr float IPOLEPS = 1e-4F;

/// Sets the interpolation mode when `mode` is IPOL_NORMAL or IPOL_ANTIALIASED; returns the mode
/// in force (0 only reads it).
int Ipolmode(int mode);
/// "normal", "antialiased" or "undefined".
const char* Ipolmode2str(int mode);

/// Sets the weighting when `method` is IPOL_EQUAL or IPOL_WEIGHTED; returns the one in force.
int Ipolweight(int method);
/// "equal", "weighted" or "undefined".
const char* Ipolweight2str(int method);

/// Sets the minimum valid weight (fraction of a rectangle's area) when `minimum` >= 0; returns
/// the one in force (a negative argument only reads it).
float Ipolmin(float minimum);

// ---- interpolation and area sums -----------------------------------------------------------
//
// All of them return a count: 0 means that there is no valid result (the caller treats the
// pixel as not covered); any count above 0 is a valid result, its value has no other meaning.

/// Bilinear interpolation of `Data` (I, may be null: count 0) at the index position (f_1, f_2).
/// Only neighbours inside the array whose values are not dummies contribute; the weights are not
/// renormalised. Writes the weighted sum to `*sum` (O) and the total weight to `*weight` (O); the
/// interpolated value is sum / weight. Returns the number of contributing pixels, or 0 when the
/// weight is below the minimum valid weight (Ipolmin).
int Ipol2ldw(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float Dummy, float DDummy,
             float f_1, float f_2, float* sum, float* weight);

/// Area sum of `Data` (I, may be null: count 0) over the rectangle from (f1_1, f1_2) to
/// (f3_1, f3_2) in index coordinates. `*sum` (O) receives the integral of the valid pixels
/// (pixel area 1), `*weight` (O) the valid area, both negated for a rectangle of negative
/// orientation; sum / weight is the mean over the valid part. A unit rectangle of positive
/// orientation is sampled at its centre with Ipol2ldw. In anti-aliased mode a width of at most 1
/// is widened to 1 and the sums are scaled back to the requested area. Returns 0 when the
/// rectangle misses the array or its valid area is below Ipolmin times its area (sum and weight
/// keep the partial values then).
int Isum2ldw(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float Dummy, float DDummy,
             float f1_1, float f1_2, float f3_1, float f3_2, float* sum, float* weight);

/// `n` consecutive area sums along coordinate 1, with results identical to n calls of
/// Isum2ldw: rectangle j runs from (f_1, f1_2) to (f_1 + Df_1, f3_2), where f_1 starts at
/// `f1_1` and is advanced by the float addition f_1 += Df_1 after each rectangle. Writes
/// `count[j]`, `sum[j]` and `weight[j]` (O, n elements each). The extent along coordinate 2 is
/// shared by the whole row and prepared once, which makes this the form for per-pixel loops.
void Isum2ldwRow(const float* Data, std::int32_t Dim_1, std::int32_t Dim_2, float Dummy,
                 float DDummy, float f1_1, float Df_1, float f1_2, float f3_2, std::int32_t n,
                 int* count, float* sum, float* weight);

/// Isum2ldw with variances, in the weighting of Ipolweight: IPOL_EQUAL calls Isum2ldwEe,
/// IPOL_WEIGHTED Isum2ldwEw. `VarDat` (I) is the variance array of the same shape, or null (all
/// variances 0). `*varsum` (O) receives the variance sum (-1, VarDummy, when it is unknown) and
/// `*varweight` (O) the magnitude of the weight.
int Isum2ldwE(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
              float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2, float* sum,
              float* weight, float* varsum, float* varweight);

/// Area sum with equally weighted variances (no unit-rectangle sampling): `*varsum` (O) is the
/// coverage-weighted sum of the contributing variances, -1 when one of them is unknown (negative)
/// or when the rectangle misses the array. Other parameters as Isum2ldwE.
int Isum2ldwEe(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight);

/// Area sum with inverse-variance weighting: sum / weight is the inverse-variance weighted mean
/// of the covered pixels; pixels of unknown variance are left out, and once a pixel of variance
/// exactly 0 is met only such exact pixels make the result (with varsum 0). Other parameters as
/// Isum2ldwE.
int Isum2ldwEw(const float* Data, const float* VarDat, std::int32_t Dim_1, std::int32_t Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight);

namespace qmrpack::detail {
/// Restores the initial settings: normal mode, equal weighting, minimum 0.5 (test fixtures).
void ipol_reset_state();
}  // namespace qmrpack::detail
