#pragma once
// The gamma function of the expression language.

namespace qmrpack {

// This one function lives in a namespace: the C library's <math.h> already declares a legacy
// global `gamma` (an alias of lgamma) with another meaning.

/// Gamma function of `X`: exact factorials for integral arguments from 1 to 20, a polynomial
/// approximation in between, Stirling's series from 20 on, and 1.7976931348623157e308 at the
/// poles (0 and the negative integers).
double gamma(double X);

}  // namespace qmrpack
