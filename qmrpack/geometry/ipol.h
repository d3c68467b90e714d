#pragma once

// Interpolation and area sums over float images with the dummy convention, and the process-wide
// interpolation settings (normal or anti-aliased sampling, equal or variance weighting, minimum
// valid weight).
//
// Images are float arrays of Dim_1 x Dim_2 values, coordinate 1 fastest: pixel (i_1, i_2) is
// element i_1 + i_2 * Dim_1. Positions are index coordinates: the centre of pixel i is at i and
// the pixel covers i - 0.5 to i + 0.5.

#include <cstdint>
#include <vector>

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

// ---- rows of area sums over prepared columns ------------------------------------------------
//
// Resampling an image onto another raster asks for one area sum per target pixel. Along a row of
// targets the rectangles share their extent along coordinate 2 and, from row to row, their
// extents along coordinate 1: both are prepared once, the dummy tests of an input row are done
// once for all targets that visit it, and the sums of the usual case (rectangles of one pixel or
// less, as with equal pixel sizes) run as a fixed stencil over whole rows. Every result is bit
// for bit that of the single area sum; other geometries and settings take the single sums.

/// Coordinate-1 extents of `n` consecutive rectangles: rectangle j runs from f_1 to f_1 + Df_1,
/// where f_1 starts at f1_1 and is advanced by the float addition f_1 += Df_1 after each one.
/// Filled by Isum2ldwColumns and only read afterwards, so that several threads may share it.
struct IsumColumns {
  struct Segment {
    std::int32_t begin;  // first rectangle
    std::int32_t end;    // one past the last
    int kind;            // how its sums are formed
    std::int32_t t;      // position of the first rectangle's pixel in a prepared row
    int shape;           // 1 or 2 when every extent of the segment touches that many pixels
                         // (samples: 1 without, 2 with the right neighbour), 0 when mixed
  };
  std::int32_t n = 0;
  std::int32_t Dim_1 = 0;
  float Df_1 = 0.0F;
  bool reversed = false;  // the extents run against the array (Df_1 < 0)
  // Per rectangle; the arrays are padded so that the last rectangles can be read as a whole
  // group of vector lanes.
  std::vector<float> f;            // lower border f_1 of every rectangle
  std::vector<double> d;           // width in double, as the area sum measures it
  std::vector<float> w1;           // coverage of the first pixel
  std::vector<float> w3;           // correction of the last pixel
  std::vector<float> sign;         // -1 for a reversed extent
  std::vector<std::int32_t> two;   // -1 where the extent touches two pixels (else one), else 0
  std::vector<float> c0;           // bilinear weight of the left neighbour (unit widths)
  std::vector<float> c1;           // weight of the right neighbour, used where p1 is set
  std::vector<std::int32_t> p1;    // -1 or 0
  std::vector<Segment> unit_rows;  // segments for rows of unit height
  std::vector<Segment> rows;       // segments for every other row
};

/// Prepares the extents of `n` rectangles (see IsumColumns) over an array of `Dim_1` columns into
/// `*cols` (O). Returns false when memory runs out.
bool Isum2ldwColumns(std::int32_t Dim_1, float f1_1, float Df_1, std::int32_t n, IsumColumns* cols);

/// Scratch of one thread for Isum2ldwRows: the last input rows with their dummy tests done. It
/// recognises an image by its array, so it must not be kept across a change of the array's
/// contents.
struct IsumRowCache {
  struct Row {
    std::int64_t key = -1;
    std::vector<float> v;    // value, 0 where invalid; padded by one at both ends
    std::vector<float> ok;   // 1 where valid
    std::vector<float> vv;   // variance where valid and known, else 0
    std::vector<float> vok;  // 1 where valid with a known variance
    unsigned long used = 0;
  };
  const float* data = nullptr;
  const float* vardat = nullptr;
  std::int32_t dim_1 = -1;
  float dummy = 0.0F;
  float ddummy = 0.0F;
  bool reversed = false;
  bool variance = false;
  unsigned long clock = 0;
  Row rows[4];  // one call uses at most four rows
  Row zero;
  // Areas of the rectangles for the last height along coordinate 2.
  const IsumColumns* cols = nullptr;
  double area_d_2 = 0.0;
  std::vector<float> area;
};

/// One row of area sums of `Data` (I, Dim_1 x Dim_2 as in `cols`) over the rectangles begin ...
/// end - 1 of `cols` (I) between f1_2 and f3_2 along coordinate 2 (0 <= begin <= end <= n);
/// the result of rectangle j goes to index j - begin of the output arrays. Without `varsum`
/// (null) `count`, `sum`, `weight` (O) are bit for bit those of Isum2ldw over each rectangle;
/// with `varsum` and `varweight` (O) those of Isum2ldwE with `VarDat` (I, may be null), in the
/// module settings in force. `cache` (IO) belongs to the calling thread. Returns false when
/// memory runs out (the results are then not written). Working through a row in pieces keeps
/// the results of several inputs in the processor's first-level cache.
bool Isum2ldwRows(const IsumColumns& cols, std::int32_t begin, std::int32_t end, const float* Data,
                  const float* VarDat, std::int32_t Dim_2, float Dummy, float DDummy, float f1_2,
                  float f3_2, IsumRowCache* cache, int* count, float* sum, float* weight,
                  float* varsum, float* varweight);

namespace qmrpack::detail {
/// Restores the initial settings: normal mode, equal weighting, minimum 0.5 (test fixtures).
void ipol_reset_state();
}  // namespace qmrpack::detail
