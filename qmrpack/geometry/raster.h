#pragma once
// Raster orientations: how the axes of a stored n-dimensional array relate to the axes of the
// same data in normal orientation.
//
// An order array `order[0..n]` holds the number of dimensions n in `order[0]` and, for every
// stored axis i = 1 ... n (axis 1 varies fastest), the signed normal axis +-k it runs along:
// forward for +k, backward for -k. A valid order array is a signed permutation of 1 ... n.
// Orientations are numbered from 1 (normal) to raster_numbers(n); the numbering does not
// depend on n (orientation r of m dimensions leaves axes m+1 ... n of a larger array
// unchanged), and -r is the inverse of r. In two dimensions:
//
//   1: 1, 2    2: -1, 2    3: 1, -2    4: -1, -2
//   5: 2, 1    6: 2, -1    7: -2, 1    8: -2, -1
//
// In three dimensions 9 ... 16 are 1 ... 8 with axis 3 reversed.
//
// Routines that return an array write it into the caller's `buffer` of `nelem` elements, or,
// when `buffer` is null, into a new array allocated with std::malloc that the caller releases
// with std::free. Matrices are n x n doubles stored column by column (row r, column c at
// index r + n*c); the matrix of an orientation maps a stored coordinate vector to the normal
// coordinate vector.
//
// Failures print one line "ERROR: <routine>: ..." to standard error; debug lines go to
// standard output.

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Most dimensions whose orientations can be numbered with 32-bit numbers.
inline constexpr std::int32_t MAX_RASTER_NUMBER_DIMENSION_32 = 9;
/// Most dimensions whose orientations could be numbered with 64-bit numbers.
inline constexpr std::int32_t MAX_RASTER_NUMBER_DIMENSION_64 = 16;
/// Most dimensions whose orientations have numbers here (orientation numbers are 32-bit).
inline constexpr std::int32_t MAX_RASTER_NUMBER_DIMENSION = MAX_RASTER_NUMBER_DIMENSION_32;

/// The number of orientations of an `n`-dimensional array, 2^n * n!: 1, 2, 8, 48, ...,
/// 185794560 for n = 0 ... 9; 0 for n outside 0 ... MAX_RASTER_NUMBER_DIMENSION.
std::int32_t raster_numbers(std::int32_t n);

/// The order array of `n` dimensions for orientation `raster_number` (a negative number gives
/// the inverse orientation). Arrays of more than 9 dimensions get axes 10 ... n unchanged.
/// `buffer` (O, may be null) must have `nelem` > n elements, else "dimension mismatch" is
/// reported. Returns the order array, or null for a negative `n`, a number 0 or a number above
/// the orientations of min(n, 9) dimensions (nothing is written into `buffer` then), a too
/// small buffer or a failed allocation.
std::int32_t* raster_number2order(std::int32_t* buffer, std::size_t nelem, std::int32_t n,
                                  std::int32_t raster_number);

/// The orientation number of `order` (I). Returns 0 for a null pointer, a negative dimension,
/// an array whose entries 1 ... min(n, 9) are not a signed permutation, or an array of more
/// than 9 dimensions with an entry `order[i]` != i for some i >= 10.
std::int32_t raster_order2number(const std::int32_t* order);

/// The order array of the inverse of `x_order` (I): entry |x_order[i]| of the result is i with
/// the sign of x_order[i]. An entry 0 or beyond the dimension sets result[i] to 0 instead,
/// which makes the result invalid. `buffer` (O, may be null) needs `nelem` > n. Returns the
/// result, or null for a null or negative-dimension `x_order`, a too small buffer ("dimension
/// mismatch") or a failed allocation. `buffer` may be `x_order` itself.
std::int32_t* raster_order_inversion(std::int32_t* buffer, std::size_t nelem,
                                     const std::int32_t* x_order);

/// The order array of the composition "first a, then x": an array stored with orientation
/// `a_order` (I) relative to an intermediate array that is stored with orientation `x_order`
/// (I) relative to the normal array. result[i] = x_order[a_order[i]] for a_order[i] > 0,
/// -x_order[-a_order[i]] for a_order[i] < 0, and 0 where a_order[i] is 0 or beyond
/// x_order[0]. The result has a_order[0] dimensions; x_order[0] must be at least that. In
/// matrix form the composition is M(x) * M(a). `buffer` (O, may be null) needs `nelem` > n
/// and may be one of the operands. Returns the result, or null for null operands, a negative
/// dimension, a smaller x_order[0], a too small buffer ("dimension mismatch") or a failed
/// allocation.
std::int32_t* raster_order_multiplication(std::int32_t* buffer, std::size_t nelem,
                                          const std::int32_t* a_order, const std::int32_t* x_order);

/// The orientation number of the composition "first a, then x" of the numbers `a` and `x`
/// (negative numbers are inverses). Returns 0 when either number is invalid.
std::int32_t raster_multiplication(std::int32_t a, std::int32_t x);

/// The orientation number of the inverse of `x`. Returns 0 when `x` is invalid.
std::int32_t raster_inversion(std::int32_t x);

/// Copies the array `src` (I), stored with orientation `raster_number`, into `dest` (O) in
/// normal orientation. `data_dim` (I) holds n in data_dim[0] and the sizes of the normal axes
/// in data_dim[1..n]; `item` is the size of one element in bytes. `dest` and `src` may be the
/// same buffer or overlap. `perrval` (O, may be null): 0 success, 1 no or zero dimension (or a
/// negative axis size), 2 bad raster number, 3 memory (or an array too large to address).
/// Returns 0 on success, -1 on failure (`dest` is unspecified then). A null `data_dim` ends
/// the process with exit status -1.
int raster_normalization(void* dest, const void* src, const std::int32_t* data_dim,
                         std::int32_t raster_number, std::size_t item, int* perrval);

/// The same as raster_normalization with the orientation given as order array `order` (I),
/// which need not have a number (any signed permutation of n axes is accepted). Entries
/// beyond order[0] count as unchanged axes; entries beyond n are ignored. An order that is
/// not a signed permutation gives error value 2. A null `data_dim`, `order`, `dest` or `src`
/// ends the process with exit status -1.
int raster_order_normalization(void* dest, const void* src, const std::int32_t* data_dim,
                               const std::int32_t* order, std::size_t item, int* perrval);

/// The n x n matrix of `order` (I): column i-1 holds the sign of order[i] in row
/// |order[i]|-1 and 0 elsewhere. `buffer` (O, may be null) needs `nelem` >= n*n. Returns the
/// matrix, or null for a null order, a too small buffer, an entry 0 or beyond n, or a failed
/// allocation.
double* raster_order2matrix(double* buffer, std::size_t nelem, const std::int32_t* order);

/// The N x L product of `A` (I, N x M) and `B` (I, M x L), all stored column by column:
/// element (n, i) is the sum over m = 0 ... M-1 of A(n, m) * B(m, i), accumulated in that
/// order from 0. `buffer` (O, may be null, must not overlap `A` or `B`) needs `nelem` >= L*N.
/// Returns the product, or null for negative sizes or a too small buffer ("dimension
/// mismatch"), null matrices or a failed allocation.
double* raster_matrix_product(double* buffer, std::size_t nelem, const double* A, const double* B,
                              std::int32_t L, std::int32_t M, std::int32_t N);

/// Prints the `nrows` x `ncols` matrix `M` (I, column by column) to `out`: `label` (I, null
/// prints as empty) with "%14s \n", each row as elements "%14g " and a line end, then an empty
/// line. A null `out` prints nothing; a null `M` prints no rows. Returns 0.
int raster_fprint_matrix(FILE* out, std::int32_t nrows, std::int32_t ncols, const double* M,
                         const char* label);

/// Sets the module's debug flag (0 quiet, the default). When set, normalization prints its
/// begin and end lines and the walk of every axis, and the matrix routines their begin and end
/// lines, to standard output. raster_debug(0) restores the initial state.
void raster_debug(int debug);
