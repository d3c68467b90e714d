/*
 * Turns a stored float image into rows of 8-bit RGB. normal_layout reduces a raster orientation to
 * a start element and two signed steps, and render_row follows these through the array, sending
 * each pixel through valid_pixel and then scale_level to an entry of a 256-colour table such as
 * colour_table builds. percentiles applies the same validity test, so dummies and non-finite
 * values do not shift ranks that serve as display limits. The functions keep no state between
 * calls: rule, scale, layout and palette must be ready before the first row is drawn.
 */
#include "tools/qmr2png_render.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/raster.h"

namespace qmr2png {

namespace {

// Floats as unsigned keys that sort like the values: positive values get the sign bit set, the
// bits of negative values are inverted so that a larger magnitude gives a smaller key.
std::uint32_t sort_key(float v) {
  // memcpy reads the bit pattern without breaking the aliasing rules. For example 1.0F
  // (0x3F800000) gets key 0xBF800000 and -1.0F (0xBF800000) gets 0x407FFFFF, which sorts below it.
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

// Exact inverse of sort_key: a set top bit marks a value that was not negative.
float key_value(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000U) != 0 ? key & 0x7FFFFFFFU : ~key;
  float v = 0.0F;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool counted(float v, const PixelRule& rule, bool positive_only) {
  return valid_pixel(v, rule) && (!positive_only || v > 0.0F);
}

// One value of a given rank being looked for, byte by byte from the top of its key.
struct Selection {
  // Counted among the keys that match prefix under mask, so it shrinks as bytes are fixed.
  std::size_t rank = 0;
  std::uint32_t prefix = 0;
  // Starts at 0, so that every key matches in the first pass.
  std::uint32_t mask = 0;
  std::array<std::size_t, 256> count{};
};

// Radix selection: four passes over the data, each fixing one more byte of the keys of all
// wanted ranks. It needs no copy of the data, which may be as large as memory allows.
void select_ranks(std::span<const float> data, const PixelRule& rule, bool positive_only,
                  std::span<Selection> wanted) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (Selection& s : wanted) s.count.fill(0);
    for (const float v : data) {
      // Must be the same test that percentiles used to count n, or the ranks would refer to a
      // different set of values.
      if (!counted(v, rule, positive_only)) continue;
      const std::uint32_t key = sort_key(v);
      const std::size_t digit = (key >> shift) & 0xFFU;
      for (Selection& s : wanted) {
        if ((key & s.mask) == s.prefix) ++s.count[digit];
      }
    }
    for (Selection& s : wanted) {
      // Walks the histogram to the byte whose bucket holds the rank. With 3 keys of digit 5, 4
      // keys of digit 9 and rank 4, it passes the first bucket, stops at digit 9 and leaves rank 1
      // within it.
      std::size_t below = 0;
      std::uint32_t digit = 0;
      while (digit < 255 && below + s.count[digit] <= s.rank) below += s.count[digit++];
      s.rank -= below;
      s.prefix |= digit << shift;
      s.mask |= 0xFFU << shift;
    }
  }
}

// Sixth-degree polynomial fits of the viridis and inferno colour maps, one per channel,
// coefficients of t^0 ... t^6.
using Poly = std::array<double, 7>;
struct ColourFit {
  Poly r, g, b;
};

constexpr ColourFit kViridis{
    {0.2777273272234177, 0.1050930431085774, -0.3308618287255563, -4.634230498983486,
     6.228269936347081, 4.776384997670288, -5.435455855934631},
    {0.005407344544966578, 1.404613529898575, 0.214847559468213, -5.799100973351585,
     14.17993336680509, -13.74514537774601, 4.645852612178535},
    {0.3340998053353061, 1.384590162594685, 0.09509516302823659, -19.33244095627987,
     56.69055260068105, -65.35303263337234, 26.3124352495832}};

constexpr ColourFit kInferno{
    {0.0002189403691192265, 0.1065134194856116, 11.60249308247187, -41.70399613139459,
     77.162935699427, -71.31942824499214, 25.13112622477341},
    {0.001651004631001012, 0.5639564367884091, -3.972853965665698, 17.43639888205313,
     -33.40235894210092, 32.62606426397723, -12.24266895238567},
    {-0.01948089843709184, 3.932712388889277, -15.9423941062914, 44.35414519872813,
     -81.80730925738993, 73.20951985803202, -23.07032500287172}};

std::uint8_t channel(const Poly& poly, double t) {
  double c = 0.0;
  // Horner's scheme from the highest power down; the test decrements the unsigned index, so the
  // loop ends after element 0.
  for (std::size_t i = poly.size(); i-- > 0;) c = c * t + poly[i];
  // The fits can leave 0 ... 1: the blue of inferno at t = 0 is about -0.019. Unclamped, such a
  // value could not be converted to a byte.
  c = std::min(1.0, std::max(0.0, c));
  return static_cast<std::uint8_t>(std::floor(c * 255.0 + 0.5));
}

bool parse_byte(const char* text, const char** end, std::uint8_t* value) {
  // strtol would skip blanks and accept a sign; asking for a digit first rules out both, so v
  // cannot be negative below.
  if (*text < '0' || *text > '9') return false;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  char* stop = nullptr;
  const long v = std::strtol(text, &stop, 10);
  if (errno != 0 || v > 255) return false;
  *value = static_cast<std::uint8_t>(v);
  *end = stop;
  return true;
}

}  // namespace

PixelRule image_rule(bool has_dummy, float dummy, bool has_ddummy, float ddummy) {
  PixelRule rule;
  rule.dummy = has_dummy ? dummy : 0.0F;
  const float least = DDSET(rule.dummy);
  // A NaN tolerance fails the comparison and so also gives the least one.
  rule.ddummy = has_ddummy && ddummy > least ? ddummy : least;
  return rule;
}

bool valid_pixel(float v, const PixelRule& rule) {
  if (!std::isfinite(v)) return false;
  // Zero is a valid variance, and the dummy value plays no part here.
  if (rule.variance) return v >= 0.0F;
  return NODUMMY(v, rule.dummy, rule.ddummy);
}

std::size_t percentiles(std::span<const float> data, const PixelRule& rule, bool positive_only,
                        std::span<const double> p, std::span<double> out) {
  assert(p.size() == out.size());
  std::size_t n = 0;
  for (const float v : data) n += counted(v, rule, positive_only) ? 1 : 0;
  for (double& o : out) o = 0.0;
  // Leaving here also keeps n - 1 below from wrapping around.
  if (n == 0 || p.empty()) return n;

  // Each percentile needs the values of two neighbouring ranks.
  std::vector<Selection> wanted(2 * p.size());
  std::vector<double> frac(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double q = std::min(100.0, std::max(0.0, p[i]));
    // For n = 5 and p = 30 this is 1.2: ranks 1 and 2 are looked up and the result lies 0.2 of the
    // way from the first to the second.
    const double pos = q / 100.0 * static_cast<double>(n - 1);
    const auto lower = std::min(static_cast<std::size_t>(std::floor(pos)), n - 1);
    frac[i] = pos - static_cast<double>(lower);
    wanted[2 * i].rank = lower;
    // At the 100th percentile there is no higher rank, so both selections find the largest value.
    wanted[2 * i + 1].rank = std::min(lower + 1, n - 1);
  }
  select_ranks(data, rule, positive_only, wanted);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // After four passes the prefix holds all 32 bits of the key, and thus the value itself.
    const double a = key_value(wanted[2 * i].prefix);
    const double b = key_value(wanted[2 * i + 1].prefix);
    out[i] = frac[i] == 0.0 ? a : a + frac[i] * (b - a);
  }
  return n;
}

int scale_level(float v, const Scale& scale) {
  double x = v;
  double a = scale.lo;
  double b = scale.hi;
  if (scale.log) {
    if (!(v > 0.0F)) return 0;
    x = std::log10(x);
    a = std::log10(a);
    b = std::log10(b);
  }
  // Avoids a division by zero below.
  if (a == b) return x > a ? 255 : 0;
  // With lo = 10 and hi = 0, v = 2.5 gives -7.5 / -10 = 0.75 and level 191: both signs cancel, so
  // inverted limits need no case of their own.
  double t = (x - a) / (b - a);
  // Also catches NaN, from limits that a log scale cannot use.
  if (!(t > 0.0)) t = 0.0;
  if (t > 1.0) t = 1.0;
  return static_cast<int>(std::floor(t * 255.0 + 0.5));
}

bool parse_colour_map(const std::string& name, ColourMap* map) {
  if (name == "gray" || name == "grey") {
    *map = ColourMap::Gray;
  } else if (name == "viridis") {
    *map = ColourMap::Viridis;
  } else if (name == "inferno") {
    *map = ColourMap::Inferno;
  } else {
    return false;
  }
  return true;
}

std::array<Rgb, 256> colour_table(ColourMap map) {
  std::array<Rgb, 256> table{};
  for (std::size_t level = 0; level < table.size(); ++level) {
    // Division by 255, not 256, makes the last level reach t = 1 exactly.
    const double t = static_cast<double>(level) / 255.0;
    switch (map) {
      case ColourMap::Gray: {
        const auto g = static_cast<std::uint8_t>(level);
        table[level] = {g, g, g};
        break;
      }
      case ColourMap::Viridis:
        table[level] = {channel(kViridis.r, t), channel(kViridis.g, t), channel(kViridis.b, t)};
        break;
      case ColourMap::Inferno:
        table[level] = {channel(kInferno.r, t), channel(kInferno.g, t), channel(kInferno.b, t)};
        break;
    }
  }
  return table;
}

bool parse_rgb(const std::string& text, Rgb* colour) {
  const char* at = text.c_str();
  std::uint8_t c[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // A text that ends early fails here on its terminating zero, so nothing behind it is read.
    if (i > 0 && *at++ != ',') return false;
    // Passing at twice is fine: parse_byte works on its own copy and stores the end only on
    // success.
    if (!parse_byte(at, &at, &c[i])) return false;
  }
  if (*at != '\0') return false;
  *colour = {c[0], c[1], c[2]};
  return true;
}

bool normal_layout(std::int32_t dim1, std::int32_t dim2, std::int32_t orientation, Layout* layout) {
  if (orientation < 1 || orientation > 16 || dim1 < 1 || dim2 < 1) return false;
  // Three axes, so that 9 ... 16 have numbers; the third axis has extent 1 and any direction.
  std::int32_t order[4] = {0, 0, 0, 0};
  if (raster_number2order(order, 4, 3, orientation) == nullptr) return false;
  // Index 0 is unused, as the axes in order count from 1.
  const std::int32_t extent[3] = {0, dim1, dim2};
  const std::int64_t stride[3] = {0, 1, dim1};
  std::int32_t normal_extent[3] = {0, 0, 0};
  std::int64_t step[3] = {0, 0, 0};
  std::int64_t origin = 0;
  for (int i = 1; i <= 2; ++i) {
    // Stored axis i becomes normal axis k. For a 4 x 3 array with order -1, 2 the origin is 3,
    // step_x is -1 and step_y is 4; with order 2, 1 the width is 3, step_x is 4 and step_y is 1.
    const std::int32_t k = order[i] < 0 ? -order[i] : order[i];
    // Keeps the index within the arrays and refuses an order that would move a stored axis onto
    // the third one.
    if (k < 1 || k > 2) return false;
    normal_extent[k] = extent[i];
    // A stored axis that runs backward starts at its far end.
    step[k] = order[i] < 0 ? -stride[i] : stride[i];
    if (order[i] < 0) origin += static_cast<std::int64_t>(extent[i] - 1) * stride[i];
  }
  layout->width = normal_extent[1];
  layout->height = normal_extent[2];
  layout->origin = origin;
  layout->step_x = step[1];
  layout->step_y = step[2];
  return true;
}

void render_row(std::span<const float> data, const Layout& layout, std::int32_t png_row,
                const PixelRule& rule, const Scale& scale, const Palette& palette,
                std::span<std::uint8_t> out) {
  assert(data.size() ==
         static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.height));
  assert(out.size() >= 3 * static_cast<std::size_t>(layout.width));
  assert(png_row >= 0 && png_row < layout.height);
  // PNG rows run downward and y upward: with height 3, row 0 reads y = 2.
  const std::int64_t y = layout.height - 1 - png_row;
  // Signed, since steps may be negative and the last increment of the loop can leave the array on
  // either side; that position is not read.
  std::int64_t at = layout.origin + y * layout.step_y;
  std::uint8_t* px = out.data();
  for (std::int32_t x = 0; x < layout.width; ++x, at += layout.step_x, px += 3) {
    const float v = data[static_cast<std::size_t>(at)];
    // Validity comes first because scale_level expects a valid value; its result of 0 ... 255
    // always fits the table.
    const Rgb c = valid_pixel(v, rule)
                      ? palette.table[static_cast<std::size_t>(scale_level(v, scale))]
                      : palette.dummy;
    px[0] = c.r;
    px[1] = c.g;
    px[2] = c.b;
  }
}

}  // namespace qmr2png
