#pragma once
// What the CBF and TIFF readers share: the header that Pilatus-type detectors write as text
// ("# Pixel_size 172e-6 m x 172e-6 m", "# Beam_xy (1231.50, 1263.50) pixels", ...) and the
// dummy values of the frames they hand out.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmrpack::detail {

/// The header values of a Pilatus header, as qmr keys and value texts.
struct PilatusHeader {
  /// "PSize_1", "PSize_2", "SampleDistance", "WaveLength" (metres), "Center_1", "Center_2"
  /// (array coordinates: Beam_xy counts pixels from the outer corner of the first pixel) and
  /// "Time" (the exposure time in seconds), in this order, those the text gives.
  std::vector<std::pair<std::string, std::string>> Keys;
  /// Whether the text gives Count_cutoff, and its value: counts above it are not valid.
  bool HaveCutoff = false;
  double Cutoff = 0.0;
  /// Whether any line of the text is one of a Pilatus header.
  bool Found = false;
};

/// Parses the lines of `text` (I) that a Pilatus detector writes; other lines are skipped.
PilatusHeader parse_pilatus_header(std::string_view text);

/// The shortest text that reads back as `value`.
std::string shortest_text(double value);

/// The dummy of frames of signed 32-bit counts (no count is so negative) and its tolerance.
inline constexpr std::int32_t kCountDummy = INT32_MIN;
inline constexpr const char* kCountDummyText = "-2147483648";
inline constexpr const char* kCountDDummyText = "21474.836";

/// The largest valid count: that of Count_cutoff `limit` when `cutoff` is set, else no limit.
std::int64_t count_limit(bool cutoff, double limit);

/// Replaces by kCountDummy the `n` counts at `data` (IO) that the detector marks as invalid
/// (negative: -1 in the gaps between modules, -2 at bad pixels) and, with `cutoff`, those above
/// `limit`.
void dummy_invalid_counts(std::int32_t* data, std::size_t n, bool cutoff, double limit);

}  // namespace qmrpack::detail
