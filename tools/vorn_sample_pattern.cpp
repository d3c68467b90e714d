#include "tools/vorn_sample_pattern.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace vornsample {

namespace {

// A detector module; the gaps between modules follow each of them.
constexpr int kModule1 = 487;
constexpr int kModule2 = 195;

struct Names {
  Pattern pattern;
  const char* name;
};

constexpr Names kNames[] = {{Pattern::Rings, "rings"},
                            {Pattern::Isotropic, "isotropic"},
                            {Pattern::Anisotropic, "anisotropic"}};

// The radial terms at radius `rho` (in pixels of a 512-pixel detector): a Lorentzian, a steeper
// power-law term and two rings. `ring1` is the inner ring's height.
double radial(double rho, double ring1) {
  const double inner = ring1 * std::exp(-(rho - 110.0) * (rho - 110.0) / (2.0 * 4.0 * 4.0));
  const double outer = 120.0 * std::exp(-(rho - 190.0) * (rho - 190.0) / (2.0 * 6.0 * 6.0));
  const double lorentz = 2.0e4 / (1.0 + (rho / 12.0) * (rho / 12.0));
  const double q = rho / 6.0;
  const double steep = 5.0e4 / (1.0 + q * q * q * q);
  return lorentz + steep + inner + outer;
}

// The original picture, kept to the bit: the demo and the benchmarks of the combination
// program are made from it.
void rings(const Geometry& g, double scale, std::vector<double>* pattern,
           std::vector<char>* invalid) {
  const std::size_t d1 = static_cast<std::size_t>(g.dim1);
  const std::size_t d2 = static_cast<std::size_t>(g.dim2);
  const double arm = g.beamstop / 3.0;
  for (std::size_t i2 = 0; i2 < d2; ++i2) {
    const double y = static_cast<double>(i2) + 0.5 - g.center2;
    const bool gap2 = g.gap2 > 0 && i2 % static_cast<std::size_t>(kModule2 + g.gap2) >=
                                        static_cast<std::size_t>(kModule2);
    for (std::size_t i1 = 0; i1 < d1; ++i1) {
      const double x = static_cast<double>(i1) + 0.5 - g.center1;
      const double r = std::sqrt(x * x + y * y);
      const double rho = r / scale;
      const double phi = std::atan2(y, x);
      const double ring1 = 300.0 * (1.0 + 0.3 * std::cos(2.0 * (phi - 0.4))) *
                           std::exp(-(rho - 110.0) * (rho - 110.0) / (2.0 * 4.0 * 4.0));
      const double ring2 = 120.0 * std::exp(-(rho - 190.0) * (rho - 190.0) / (2.0 * 6.0 * 6.0));
      const double lorentz = 2.0e4 / (1.0 + (rho / 12.0) * (rho / 12.0));
      const double q = rho / 6.0;
      const double steep = 5.0e4 / (1.0 + q * q * q * q);
      const double asymmetry = 1.0 + 0.08 * std::cos(phi - 0.7);
      const std::size_t k = i1 + i2 * d1;
      (*pattern)[k] = 4.0 + (lorentz + steep + ring1 + ring2) * asymmetry;
      const bool gap1 = g.gap1 > 0 && i1 % static_cast<std::size_t>(kModule1 + g.gap1) >=
                                          static_cast<std::size_t>(kModule1);
      // The holder arm runs from the beam stop towards the lower rows.
      const bool stop = r <= g.beamstop || (g.beamstop > 0.0 && std::fabs(x) <= arm && y < 0.0);
      (*invalid)[k] = gap1 || gap2 || stop;
    }
  }
}

// The point symmetric patterns. Every term depends on the position only through r, 2 phi,
// 4 phi or the squared distance from a line through the center, so the pattern is the same
// at x and at -x.
void symmetric(const Geometry& g, double scale, std::vector<double>* pattern,
               std::vector<char>* invalid) {
  const std::size_t d1 = static_cast<std::size_t>(g.dim1);
  const std::size_t d2 = static_cast<std::size_t>(g.dim2);
  const double unit = std::fmin(g.psize1, g.psize2);
  const double s1 = g.psize1 / unit;
  const double s2 = g.psize2 / unit;
  const double arm = g.beamstop / 3.0;
  // The streak: a line through the center at angle kStreak, a few pixels wide, fading outwards.
  constexpr double kStreak = 1.1;
  const double sin_streak = std::sin(kStreak);
  const double cos_streak = std::cos(kStreak);
  const bool anisotropic = g.pattern == Pattern::Anisotropic;
  for (std::size_t i2 = 0; i2 < d2; ++i2) {
    const double y = (static_cast<double>(i2) + 0.5 - g.center2) * s2;
    const bool gap2 = g.gap2 > 0 && i2 % static_cast<std::size_t>(kModule2 + g.gap2) >=
                                        static_cast<std::size_t>(kModule2);
    for (std::size_t i1 = 0; i1 < d1; ++i1) {
      const double x = (static_cast<double>(i1) + 0.5 - g.center1) * s1;
      const double r = std::sqrt(x * x + y * y);
      const double rho = r / scale;
      double value = radial(rho, 300.0);
      if (anisotropic) {
        const double phi = std::atan2(y, x);
        value *= 1.0 + 0.5 * std::cos(2.0 * (phi - 0.5)) + 0.2 * std::cos(4.0 * (phi + 0.2));
        const double across = (x * sin_streak - y * cos_streak) / scale;
        value += 800.0 * std::exp(-across * across / (2.0 * 3.0 * 3.0)) /
                 (1.0 + (rho / 40.0) * (rho / 40.0));
      }
      const std::size_t k = i1 + i2 * d1;
      (*pattern)[k] = 4.0 + value;
      const bool gap1 = g.gap1 > 0 && i1 % static_cast<std::size_t>(kModule1 + g.gap1) >=
                                          static_cast<std::size_t>(kModule1);
      const bool stop = r <= g.beamstop || (g.beamstop > 0.0 && std::fabs(x) <= arm && y < 0.0);
      (*invalid)[k] = gap1 || gap2 || stop;
    }
  }
}

}  // namespace

const char* pattern_name(Pattern pattern) {
  for (const Names& n : kNames) {
    if (n.pattern == pattern) return n.name;
  }
  return "rings";
}

bool pattern_from_name(const char* name, Pattern* pattern) {
  for (const Names& n : kNames) {
    if (std::strcmp(name, n.name) == 0) {
      *pattern = n.pattern;
      return true;
    }
  }
  return false;
}

void make_pattern(const Geometry& g, std::vector<double>* counts, std::vector<char>* invalid) {
  const std::size_t n = static_cast<std::size_t>(g.dim1) * static_cast<std::size_t>(g.dim2);
  counts->assign(n, 0.0);
  invalid->assign(n, 0);
  // Radii are measured on the scale of a 512-pixel detector, so that every size shows the
  // same picture.
  const double scale = static_cast<double>(g.dim1 < g.dim2 ? g.dim1 : g.dim2) / 512.0;
  if (g.pattern == Pattern::Rings) {
    rings(g, scale, counts, invalid);
  } else {
    symmetric(g, scale, counts, invalid);
  }
}

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Random::uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

double Random::gauss() {
  if (have_spare_) {
    have_spare_ = false;
    return spare_;
  }
  const double radius = std::sqrt(-2.0 * std::log(uniform()));
  const double angle = 2.0 * std::numbers::pi * uniform();
  spare_ = radius * std::sin(angle);
  have_spare_ = true;
  return radius * std::cos(angle);
}

double Random::poisson(double mean) {
  if (mean <= 0.0) return 0.0;
  if (mean < 30.0) {
    const double limit = std::exp(-mean);
    double product = uniform();
    double count = 0.0;
    while (product > limit) {
      product *= uniform();
      count += 1.0;
    }
    return count;
  }
  return std::fmax(0.0, std::floor(mean + std::sqrt(mean) * gauss() + 0.5));
}

double image_intensity(std::int32_t n) {
  return std::exp(-0.005 * n) * (1.0 + 0.02 * std::sin(1.7 * n + 0.4));
}

void count_image(const std::vector<double>& counts, const std::vector<char>& invalid,
                 std::int32_t n, float dummy, Random* random, std::vector<float>* data,
                 std::vector<float>* variance) {
  const double intensity = image_intensity(n);
  data->resize(counts.size());
  if (variance != nullptr) variance->resize(counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    // Dummies draw no random numbers; the mask is the same in every image, so the counts
    // still depend on the options alone.
    if (invalid[k]) {
      (*data)[k] = dummy;
      if (variance != nullptr) (*variance)[k] = -1.0f;
      continue;
    }
    const double count = random->poisson(intensity * counts[k]);
    (*data)[k] = static_cast<float>(count);
    // The count itself estimates the variance of a Poisson count.
    if (variance != nullptr) (*variance)[k] = static_cast<float>(count);
  }
}

}  // namespace vornsample
