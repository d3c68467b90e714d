#pragma once
// The picture logic of qmr2png, free of file handling: which pixels are valid, the display
// limits from percentiles, the mapping of values to 256 levels, the colour maps, and the walk
// through a stored image in normal raster orientation. Nothing here allocates per pixel or
// holds more than the caller's image and output row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qmr2png {

/// One colour of 8 bits per channel.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// Which values of an image are valid. An image uses its dummy value and tolerance; a variance
/// image treats every negative value (an unknown variance) as invalid. NaN and infinite values
/// are invalid in both.
struct PixelRule {
  float dummy = 0.0F;
  float ddummy = 0.1F;
  bool variance = false;
};

/// The rule of an image whose header holds `dummy` (`has_dummy` says whether the key was
/// present) and `ddummy` (`has_ddummy`): a missing dummy is 0 (no dummies); the tolerance is
/// never below DDSET(dummy), which is also its value when the key is missing.
PixelRule image_rule(bool has_dummy, float dummy, bool has_ddummy, float ddummy);

/// True when `v` is valid under `rule` (I).
bool valid_pixel(float v, const PixelRule& rule);

/// The values at the percentiles `p` (I, each within 0 ... 100) of the valid values of
/// `data` (I), taking only positive values into account when `positive_only`, into `out`
/// (O, as many elements as `p`). A percentile interpolates linearly between the two nearest
/// ranks of the sorted values: rank p/100 * (n - 1). The data is left as it is and no copy of
/// it is made. Returns the number n of values taken into account; `out` is all 0 when it is 0.
std::size_t percentiles(std::span<const float> data, const PixelRule& rule, bool positive_only,
                        std::span<const double> p, std::span<double> out);

/// How values become levels 0 ... 255.
struct Scale {
  bool log = false;  ///< logarithmic instead of linear
  double lo = 0.0;   ///< value drawn at level 0 (positive for log)
  double hi = 1.0;   ///< value drawn at level 255 (positive for log)
};

/// The level of the valid value `v` under `scale` (I): t = (v - lo) / (hi - lo), with log10 of
/// v, lo and hi for a log scale, clamped to 0 ... 1 and rounded to floor(255 t + 0.5). A lo
/// above hi inverts the scale. Equal limits put values above them at 255 and the others at 0.
/// On a log scale values of at most 0 go to level 0.
int scale_level(float v, const Scale& scale);

/// The colour maps.
enum class ColourMap { Gray, Viridis, Inferno };

/// The colour map named `name` (I: "gray", "grey", "viridis", "inferno") into `map` (O).
/// Returns false for any other name.
bool parse_colour_map(const std::string& name, ColourMap* map);

/// The 256 colours of `map`: level 0 first.
std::array<Rgb, 256> colour_table(ColourMap map);

/// "R,G,B" (I, three integers 0 ... 255) into `colour` (O). Returns false when the text is not
/// of that form.
bool parse_rgb(const std::string& text, Rgb* colour);

/// Where the pixels of the normal-orientation image lie in a stored array: the normal pixel
/// (x, y) (x along normal axis 1, y along normal axis 2, both from 0) is the stored element
/// origin + x * step_x + y * step_y.
struct Layout {
  std::int32_t width = 0;   ///< extent of normal axis 1
  std::int32_t height = 0;  ///< extent of normal axis 2
  std::int64_t origin = 0;
  std::int64_t step_x = 0;
  std::int64_t step_y = 0;
};

/// The layout of a stored array of `dim1` x `dim2` elements (coordinate 1 fastest, both at
/// least 1) that has raster orientation `orientation` (1 ... 16; 9 ... 16 are 1 ... 8 with a
/// reversed third axis, which a two-dimensional image does not have) into `layout` (O). The
/// orientation numbers are those of raster.h: the result reads the same pixels as the array
/// that raster_normalization makes. Returns false for an orientation outside 1 ... 16.
bool normal_layout(std::int32_t dim1, std::int32_t dim2, std::int32_t orientation, Layout* layout);

/// Everything that turns an image row into output colours.
struct Palette {
  std::array<Rgb, 256> table{};  ///< colour of each level
  Rgb dummy{255, 0, 255};        ///< colour of invalid pixels
};

/// Fills `out` (O, 3 * layout.width bytes, R G B per pixel) with row `png_row` of the picture of
/// `data` (I, the stored array that `layout` (I) describes). Row 0 of the picture is the top row,
/// the last row y = height - 1 of the normal image, so that pixel (0, 0) of the image is drawn
/// at the lower left. Invalid pixels under `rule` get the dummy colour of `palette`.
void render_row(std::span<const float> data, const Layout& layout, std::int32_t png_row,
                const PixelRule& rule, const Scale& scale, const Palette& palette,
                std::span<std::uint8_t> out);

}  // namespace qmr2png
