#include "qmrpack/expr/gamma.h"

#include <cmath>

namespace {

constexpr double EPS = 1e-6;
constexpr double EPSMIN = 1e-30;
constexpr double DUMVAL = 1.7976931348623157e308;

constexpr double a0 = 0.9999999758;
constexpr double a1 = 0.4227874605;
constexpr double a2 = 0.4117741955;
constexpr double a3 = 0.0821117404;
constexpr double a4 = 0.0721101567;
constexpr double a5 = 0.00445114;
constexpr double a6 = 0.0051589951;
constexpr double a7 = 0.0016063118;

// Stirling's series for ln(z!) with z = x - 1.
double loggamma(double x) {
  const double z = x - 1.0;
  if (z <= 1.0) return 1.0;
  const double w = 1.0 / z;
  const double w3 = w * w * w;
  const double w5 = w3 * w * w;
  const double w7 = w5 * w * w;
  return (z + 0.5) * std::log(z) - z + 0.5 * std::log(6.283185307179586) + (w / 12.0 - w3 / 360.0) +
         (w5 / 1260.0 - w7 / 1680.0);
}

}  // namespace

namespace qmrpack {

double gamma(double X) {
  double result = 1.0;
  double y = X;
  // A NaN would fail the loop test and come back as 1.
  if (std::isnan(y)) return y;
  while (std::fabs(y - 2.0) >= EPS) {
    if (std::fabs(y) < EPSMIN) return DUMVAL;
    if (y < 2.0) {
      result = result / y;
      y = y + 1.0;
      // Far below zero the recursion would take as many steps as the argument is large (or
      // never end, once y + 1 rounds to y). The product has underflowed long before: from
      // then on it stays 0 unless the walk meets the pole at 0, which it does exactly for
      // integral arguments.
      if (result == 0.0) return std::floor(X) == X ? DUMVAL : result;
      continue;
    }
    if (y >= 20.0) return std::exp(loggamma(y));
    if (y >= 3.0) {
      y = y - 1.0;
      result = result * y;
      continue;
    }
    const double t = y - 2.0;
    return result * (a0 + t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * (a5 + t * (a6 + t * a7)))))));
  }
  return result;
}

}  // namespace qmrpack
