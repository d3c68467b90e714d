// The text header of Pilatus-type detectors, and the invalid pixels of their frames.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qmrpack/formats/pilatus_internal.h"

namespace qmrpack::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; }

// Reads a number at `p` (after blanks and an opening parenthesis); false when none is there.
bool read_number(const char*& p, const char* end, double* value, std::string* shown = nullptr) {
  while (p < end && (is_blank(*p) || *p == '(' || *p == '=' || *p == ':')) ++p;
  if (p == end) return false;
  // strtod needs a terminated text; a line is short.
  char text[64];
  std::size_t n = 0;
  while (p + n < end && n + 1 < sizeof text && std::strchr("+-.0123456789eE", p[n]) != nullptr) {
    text[n] = p[n];
    ++n;
  }
  text[n] = '\0';
  char* stop = nullptr;
  const double v = std::strtod(text, &stop);
  if (stop == text || !std::isfinite(v)) return false;
  p += stop - text;
  *value = v;
  if (shown != nullptr) shown->assign(text, static_cast<std::size_t>(stop - text));
  return true;
}

// The word at `p` after blanks (a unit: "m", "mm", "A", "pixels").
std::string_view read_word(const char*& p, const char* end) {
  while (p < end && (is_blank(*p) || *p == ')')) ++p;
  const char* start = p;
  while (p < end && !is_blank(*p) && *p != ')' && *p != '\n') ++p;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// The decimal exponent of a length unit in metres; false for a unit that is none.
bool unit_exponent(std::string_view unit, int fallback, int* exponent) {
  int e = fallback;
  if (unit == "m") {
    e = 0;
  } else if (unit == "mm") {
    e = -3;
  } else if (unit == "um" || unit == "micron") {
    e = -6;
  } else if (unit == "nm") {
    e = -9;
  } else if (unit == "A" || unit == "Angstrom") {
    e = -10;
  } else if (!unit.empty()) {
    return false;
  }
  *exponent = e;
  return true;
}

// The length `number` (its text) in `unit` as metres, converted by moving its decimal exponent:
// 0.8 A is read as 0.8e-10, the double nearest to it, not as the product 0.8 * 1e-10.
double in_metres(const std::string& number, std::string_view unit, int fallback) {
  int exponent = 0;
  if (!unit_exponent(unit, fallback, &exponent)) return 0.0;
  std::string mantissa = number;
  const std::size_t e = mantissa.find_first_of("eE");
  if (e != std::string::npos) {
    exponent += std::atoi(mantissa.c_str() + e + 1);
    mantissa.resize(e);
  }
  const std::string text = mantissa + "e" + std::to_string(exponent);
  const double v = std::strtod(text.c_str(), nullptr);
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

std::string shortest_text(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

PilatusHeader parse_pilatus_header(std::string_view text) {
  PilatusHeader h;
  std::string psize[2], center[2], distance, wavelength, time;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    const char* p = text.data() + start;
    const char* end = text.data() + stop;
    start = stop + 1;
    while (p < end && (*p == '#' || is_blank(*p))) ++p;
    const std::string_view key = read_word(p, end);
    double a = 0.0;
    double b = 0.0;
    std::string ta;
    std::string tb;
    if (key == "Pixel_size") {
      if (!read_number(p, end, &a, &ta)) continue;
      const std::string_view unit_a = read_word(p, end);
      (void)read_word(p, end);  // "x"
      if (!read_number(p, end, &b, &tb)) tb = ta;
      std::string_view unit_b = read_word(p, end);
      if (unit_b.empty()) unit_b = unit_a;
      a = in_metres(ta, unit_a, 0);
      b = in_metres(tb, unit_b, 0);
      if (a > 0.0 && b > 0.0) {
        psize[0] = shortest_text(a);
        psize[1] = shortest_text(b);
        h.Found = true;
      }
    } else if (key == "Detector_distance") {
      if (!read_number(p, end, &a, &ta)) continue;
      a = in_metres(ta, read_word(p, end), 0);
      if (a > 0.0) distance = shortest_text(a), h.Found = true;
    } else if (key == "Wavelength") {
      if (!read_number(p, end, &a, &ta)) continue;
      a = in_metres(ta, read_word(p, end), -10);
      if (a > 0.0) wavelength = shortest_text(a), h.Found = true;
    } else if (key == "Beam_xy") {
      if (!read_number(p, end, &a) || !read_number(p, end, &b)) continue;
      center[0] = shortest_text(a);
      center[1] = shortest_text(b);
      h.Found = true;
    } else if (key == "Exposure_time") {
      if (!read_number(p, end, &a)) continue;
      time = shortest_text(a);
      h.Found = true;
    } else if (key == "Count_cutoff") {
      if (!read_number(p, end, &a)) continue;
      h.HaveCutoff = true;
      h.Cutoff = a;
      h.Found = true;
    }
  }
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) h.Keys.emplace_back(key, value);
  };
  add("PSize_1", psize[0]);
  add("PSize_2", psize[1]);
  add("SampleDistance", distance);
  add("WaveLength", wavelength);
  add("Center_1", center[0]);
  add("Center_2", center[1]);
  add("Time", time);
  return h;
}

std::int64_t count_limit(bool cutoff, double limit) {
  // Counts are integers: a count is above the limit when it is above its integer part.
  if (!cutoff) return INT64_MAX;
  return limit < -1.0 ? -1 : static_cast<std::int64_t>(std::floor(std::min(limit, 4e9)));
}

void dummy_invalid_counts(std::int32_t* data, std::size_t n, bool cutoff, double limit) {
  const std::int64_t top = count_limit(cutoff, limit);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t v = data[i];
    if (v < 0 || v > top) data[i] = kCountDummy;
  }
}

}  // namespace qmrpack::detail
