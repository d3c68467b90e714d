#pragma once

// Interpolation and area sums over float images with the dummy convention, and the process-wide
// interpolation settings (normal or anti-aliased sampling, equal or variance weighting, minimum
// valid weight).

// ---- module settings -----------------------------------------------------------------------

inline constexpr int IPOL_NORMAL = 1;
inline constexpr int IPOL_ANTIALIASED = 2;
inline constexpr int IPOL_EQUAL = 4;
inline constexpr int IPOL_WEIGHTED = 8;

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

namespace qmrpack::detail {
/// Restores the initial settings: normal mode, equal weighting, minimum 0.5 (test fixtures).
void ipol_reset_state();
}  // namespace qmrpack::detail
