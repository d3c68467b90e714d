#pragma once
// Detector geometry parameters and their transformation between raster orientations.
//
// An image carries the geometry of the detector that took it: pixel sizes, the point of normal
// incidence (PONI) with its distance, the beam center with its distance, three detector
// rotations or, equivalently, three tilts, the wavelength, the binning and the position of the
// array in the full detector raster. When an image is brought into another raster orientation
// (qmrpack/raster.h; 1 ... 16, where 9 ... 16 are 1 ... 8 with the third axis reversed), every
// one of these values is re-expressed for the new orientation and the arrays are reordered.
//
// Every value has a set flag I: non-zero when it was given (by a header or an option) or was
// derived only from given values, 0 for a default or a value derived from defaults.
// Array coordinates are continuous: dim1 pixels cover off1 ... off1 + dim1 along axis 1.
//
// The transformations report through `perrval` (the SX_ error values below) and a null or -1
// result; sx_errval2str gives the text of a value.

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// An int value with its set flag.
struct SXI {
  int V;
  int I;
};

/// A 32-bit integer value with its set flag.
struct SXL {
  std::int32_t V;
  int I;
};

/// A double value with its set flag.
struct SXD {
  double V;
  int I;
};

/// Detector geometry of one image (defaults in brackets, set by sx_init_params).
struct sx_params {
  SXI pro;    ///< projection type: 1 onto the detector plane, 2 waxs (1)
  SXL ori;    ///< raster orientation of the array, 1 ... 16 (1)
  SXI axis1;  ///< type of axis 1: 1 distance, 2 angle, 3 numerator (1)
  SXI axis2;  ///< type of axis 2 (1)
  SXL dim1;   ///< dimension 1 of the 2d array (0)
  SXL dim2;   ///< dimension 2 of the 2d array (1)
  SXD off1;   ///< offset 1 of array coordinates (0)
  SXD off2;   ///< offset 2 of array coordinates (0)
  SXD bis1;   ///< binning size 1 (1)
  SXD bis2;   ///< binning size 2 (1)
  SXD ras1;   ///< raster region of axis 1: size of the full unbinned detector raster (0)
  SXD ras2;   ///< raster region of axis 2 (0)
  SXD pix1;   ///< pixel size 1 [m] (1)
  SXD pix2;   ///< pixel size 2 [m] (1)
  SXD cen1;   ///< PONI 1, array coordinate (0)
  SXD cen2;   ///< PONI 2, array coordinate (0)
  SXD dis;    ///< distance sample-PONI [m] (1)
  SXD rot1;   ///< detector rotation 1 [rad] (0)
  SXD rot2;   ///< detector rotation 2 [rad] (0)
  SXD rot3;   ///< detector rotation 3 [rad] (0)
  SXD wvl;    ///< wavelength [m] (1)
  SXD bcen1;  ///< beam center 1, array coordinate (0)
  SXD bcen2;  ///< beam center 2, array coordinate (0)
  SXD bdis;   ///< distance sample-beam center [m] (1)
  SXD tilt1;  ///< detector tilt 1 [rad] (0)
  SXD tilt2;  ///< detector tilt 2 [rad] (0)
  SXD tilt3;  ///< detector tilt 3 [rad] (0)
};
using SXParams = sx_params;

/// |R33| at or below SxEps: the detector plane is parallel to the beam.
inline constexpr double SxEps = 1e-8;
/// Size of the buffer of the usage text.
inline constexpr std::size_t SXBUFLEN = 1024;

// Debug flags of sx_debug_set.
/// Verbose output.
inline constexpr int SX_VERBOSE = 0x1;
/// Mask of the level 0 ... 3 in bits 1 and 2.
inline constexpr int SX_LEVEL = 0x6;
/// Print the input and the output parameters of a transformation.
inline constexpr int SX_SHOWDATA = 0x8;
/// Print the intermediate matrices and every updated value.
inline constexpr int SX_SHOWTEMP = 0x10;
/// Print begin and end lines of every routine and the steps taken.
inline constexpr int SX_DEBUG = 0x20;
/// Switch the raster module's debug flag on.
inline constexpr int SX_RASTER_DEBUG = 0x40;

// Error values and their texts (sx_errval2str); any other value reads "error value".
inline constexpr int SX_SUCCESS = 0;                          ///< "success"
inline constexpr int SX_NULL_POINTER = 1;                     ///< "NULL pointer"
inline constexpr int SX_INVALID_PROJECTION = 2;               ///< "invalid projection"
inline constexpr int SX_INVALID_ORIENTATION = 3;              ///< "invalid orientation"
inline constexpr int SX_INVALID_AXISTYPE = 4;                 ///< "invalid axis type"
inline constexpr int SX_MEMORY_ALLOCATION_ERROR = 5;          ///< "memory allocation error"
inline constexpr int SX_ORDER_CALCULATION_ERROR = 6;          ///< "order calculation error"
inline constexpr int SX_MATRIX_CALCULATION_ERROR = 7;         ///< "matrix calculation error"
inline constexpr int SX_ANGLE_CALCULATION_ERROR = 8;          ///< "angle calculation error"
inline constexpr int SX_BEAMCENTER_CALCULATION_ERROR = 9;     ///< "beam center calculation error"
inline constexpr int SX_BEAMDISTANCE_CALCULATION_ERROR = 10;  ///< "beam distance calculation error"
inline constexpr int SX_CENTER_CALCULATION_ERROR = 11;        ///< "center calculation error"
inline constexpr int SX_DISTANCE_CALCULATION_ERROR = 12;      ///< "distance calculation error"
inline constexpr int SX_COPY_ERROR = 13;                      ///< "copying error"
inline constexpr int SX_ARRAY_TOOSMALL = 14;                  ///< "array size too small"
/// "raster error"; array reordering reports this value plus the raster module's error value.
inline constexpr int SX_RASTER_ERROR = 15;

/// Sets the defaults of every field of `params` (O) and clears all set flags. Returns
/// `params` (null stays null).
SXParams* sx_init_params(SXParams* params);

/// Returns `params` (O) initialised with sx_init_params, or, when `params` is null, a new
/// initialised record allocated with std::malloc that the caller releases with std::free
/// (null when the allocation fails).
SXParams* sx_new(SXParams* params);

/// Copies the whole record `params_in` (I) into `params_out` (O). Returns `params_out`, or null
/// when either pointer is null.
SXParams* sx_cp_params(SXParams* params_out, const SXParams* params_in);

/// Prints `params` (I) to `out`, one line per field with an "X" before the set ones; angles in
/// radians and in degrees. Returns 0, or -1 (printing nothing) when either pointer is null.
int sx_pr_params(FILE* out, const SXParams* params);

/// Transforms the geometry `params_in` (I) into orientation `ori` (0 keeps the input's,
/// negative -r stands for the inverse of r) and writes it into `params_out` (O), or, when
/// `params_out` is null, into a new record that the caller releases with std::free. Missing
/// PONI or beam-center values of the input are completed from the others; given rotations win
/// over given tilts. With `rot` non-zero, given beam-center values also count as given
/// rotations. `params_in` and `params_out` may be the same record. Returns the transformed
/// record, or null on failure (`params_out` is then unchanged). `perrval` (O, may be null):
/// SX_SUCCESS, SX_NULL_POINTER (null `params_in`), SX_INVALID_PROJECTION,
/// SX_INVALID_ORIENTATION, SX_INVALID_AXISTYPE, SX_MEMORY_ALLOCATION_ERROR,
/// SX_ORDER_CALCULATION_ERROR, SX_MATRIX_CALCULATION_ERROR, SX_ANGLE_CALCULATION_ERROR (also for
/// angles that are not finite), SX_BEAMCENTER_CALCULATION_ERROR,
/// SX_BEAMDISTANCE_CALCULATION_ERROR, SX_CENTER_CALCULATION_ERROR,
/// SX_DISTANCE_CALCULATION_ERROR, SX_COPY_ERROR.
SXParams* sx_tf_params(SXParams* params_out, const SXParams* params_in, std::int32_t ori, int rot,
                       int* perrval);

/// Transforms `params_in` (I) as sx_tf_params does into `params_out` (O) and reorders the
/// arrays `data_in` (I) into `data_out` (O) and `variance_in` (I) into `variance_out` (O) from
/// the input's orientation into the output's. A pair with a null member is skipped. Input and
/// output may be the same record and the same arrays. `item_number` is the capacity of each
/// output array in elements, `item_size` the size of one element in bytes; the output arrays
/// get dim1 x dim2 elements of the output geometry. An input orientation 0 counts as 1.
/// Returns 0 on success, -1 on failure. `perrval` (O, may be null): SX_SUCCESS,
/// SX_NULL_POINTER (null `params_out`), SX_COPY_ERROR (null `params_in`), the errors of
/// sx_tf_params, SX_INVALID_ORIENTATION (order arrays), SX_ARRAY_TOOSMALL (`params_out` is
/// written already), SX_RASTER_ERROR + the raster module's error value.
int sx_tf_img(SXParams* params_out, void* data_out, void* variance_out, std::int32_t item_number,
              const SXParams* params_in, const void* data_in, const void* variance_in,
              std::size_t item_size, std::int32_t ori, int rot, int* perrval);

/// Copies the text of the error value `errval` ("success", "NULL pointer", ..., "error value"
/// for values without a text of their own) into `buffer` (O) of `buflen` bytes, cut to
/// `buflen` - 1 characters. Returns `buffer`, or null for a null buffer or a zero length.
char* sx_errval2str(char* buffer, std::size_t buflen, int errval);

/// Sets the debug flags (SX_VERBOSE ... SX_RASTER_DEBUG; 0 quiet, the default), the level
/// (bits 1 and 2) and the raster module's debug flag (SX_RASTER_DEBUG). With SX_DEBUG set the
/// flags are printed to standard output. Returns 0.
int sx_debug_set(int debug);

/// The debug flags and their values, "verbose:0x1,level:0x6,...".
const char* sx_usage2str();

namespace qmrpack::detail {
/// Clears the debug flags and the raster module's debug flag (for test fixtures).
void sx_reset_state();
}  // namespace qmrpack::detail
