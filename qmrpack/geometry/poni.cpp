// PONI files: reading, writing and the conversion to and from header values.

#include "qmrpack/geometry/poni.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "qmrpack/geometry/rot3d.h"

namespace {

// Closes the stream on each way out of a function. unique_ptr skips the deleter for a null
// pointer, so a failed fopen never reaches fclose. The result of fclose is dropped here, which is
// enough for reading; poni_write closes its file itself because it needs that result.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns -1 whatever happens, so a caller can report and leave in one statement. With a null
// `error` the message is dropped and only the return code tells of the failure.
int fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return -1;
}

// Cuts white space at both ends; a text of nothing but white space becomes empty.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A whole text as one finite double ("C" locale: strtod never sees a locale set by us).
bool parse_double(const std::string& text, double* v) {
  // Without this test an empty text would pass as 0: strtod consumes nothing, and its end pointer
  // then equals the end of the text.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  // The number must reach the end of the text, so "1.5 mm" is refused instead of being read as
  // 1.5.
  if (end != text.c_str() + text.size()) return false;
  // Refuses the words "inf" and "nan", which strtod accepts, and values too large for a double,
  // which it returns as infinity. `*v` keeps its old value on any failure.
  if (!std::isfinite(x)) return false;
  *v = x;
  return true;
}

// A double as Python's repr writes it, which is how pyFAI writes its files: the shortest digits
// that read back to the same double, in fixed notation for decimal exponents -4 to 15 (with
// ".0" after an integral value) and in scientific notation with a two-digit exponent else.
std::string shortest(double x) {
  // `x` must be finite, because the text of an infinity or NaN has no exponent to find below;
  // poni_write checks its values first. The longest shortest-form double takes 24 characters, so
  // the buffer cannot run out.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e + 1);
  // For example 7.5e-05 and 1e+16 are returned in this form, while 0.0001 goes on to fixed
  // notation.
  if (exponent < -4 || exponent >= 16) return sci;
  // Collects the significant digits without sign and point; the exponent alone then decides where
  // the point goes.
  std::string digits;
  const size_t start = sci[0] == '-' ? 1 : 0;
  for (size_t i = start; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  std::string out = start == 1 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 0.000172 arrives as 1.72e-04: three zeros after the point, then the digits 172.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= n) {
    // The digits end at or before the units place: 1500 arrives as 1.5e+03, so "15" gets two zeros
    // and ".0". Zero has the single digit 0 and becomes "0.0".
    out += digits + std::string(static_cast<size_t>(exponent + 1 - n), '0') + ".0";
  } else {
    // The point falls inside the digits: 12.5 arrives as 1.25e+01, and "125" is split after two
    // digits.
    out += digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<size_t>(exponent + 1));
  }
  return out;
}

// The values of the flat JSON object of Detector_config: scalars and arrays of scalars.
struct JsonValue {
  // `kind` tells which of the other fields counts. A Bool does not keep whether it was true or
  // false, since no caller asks.
  enum Kind { Null, Bool, Number, String, Array } kind = Null;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;  // of an array; never arrays themselves
};

// Recursive descent over one text, with `i_` as the only state: each helper starts at `i_` and
// moves it past what it accepted. A failure ends the whole parse, so partly consumed input is
// never rewound. The parser holds a reference to the text, which must outlive it.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}

  // Parses the whole text as one object; false with a reason in `why`.
  bool object(std::vector<std::pair<std::string, JsonValue>>* members, std::string* why) {
    skip();
    if (!eat('{')) return bad(why, "does not start with '{'");
    skip();
    // An empty object is accepted here, because the loop below insists on a key.
    if (eat('}')) return end(why);
    for (;;) {
      skip();
      std::string key;
      // After a comma the loop comes back to this test, so a trailing comma as in {"a": 1,} is
      // refused.
      if (!string(&key)) return bad(why, "expects a quoted key");
      skip();
      if (!eat(':')) return bad(why, "expects ':' after a key");
      skip();
      JsonValue v;
      if (!value(&v, true))
        return bad(why,
                   "holds a value that is not a number, text, "
                   "true, false, null or a flat array");
      // Repeated keys are all kept in file order; member() later picks the last. After a failure
      // `members` may hold the entries read so far.
      members->emplace_back(std::move(key), std::move(v));
      skip();
      if (eat(',')) continue;
      if (eat('}')) return end(why);
      return bad(why, "expects ',' or '}'");
    }
  }

 private:
  bool end(std::string* why) {
    skip();
    if (i_ != s_.size()) return bad(why, "has text after its closing '}'");
    return true;
  }
  // The reasons are worded as predicates, because poni_read puts "Detector_config " in front of
  // them. `why` must not be null.
  bool bad(std::string* why, const char* reason) {
    *why = reason;
    return false;
  }
  void skip() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
      ++i_;
    }
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Tests only that the text continues with `w`. Something like "nullx" is still refused, since
  // the caller then finds neither a comma nor a closing bracket.
  bool word(const char* w) {
    const size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  // A quoted text; escapes are kept as they are except \" and \\, which is enough for names
  // and paths that are only tested for presence.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
      // be mistaken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == '"' || e == '\\' || e == '/') {
          out->push_back(e);
        } else if (std::strchr("bfnrtu", e) != nullptr) {
          out->push_back('\\');
          out->push_back(e);
        } else {
          return false;
        }
      } else {
        out->push_back(c);
      }
    }
    return false;
  }
  // Takes the longest run of characters that can occur in a number and leaves the verdict to
  // parse_double. "1-2" is thus collected whole and then refused. An empty run fails too, which is
  // how value() rejects anything it does not recognise, such as a nested object.
  bool number(double* v) {
    const size_t b = i_;
    while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]) != nullptr) ++i_;
    return i_ > b && parse_double(s_.substr(b, i_ - b), v);
  }
  bool value(JsonValue* v, bool allow_array) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      v->kind = JsonValue::String;
      return string(&v->text);
    }
    if (c == '[') {
      // Items are parsed with `allow_array` false, so the recursion is at most one level deep
      // whatever the input holds.
      if (!allow_array) return false;
      ++i_;
      v->kind = JsonValue::Array;
      skip();
      if (eat(']')) return true;
      for (;;) {
        skip();
        JsonValue item;
        if (!value(&item, false)) return false;
        v->items.push_back(std::move(item));
        skip();
        if (eat(',')) continue;
        // Anything but a comma or the closing bracket after an item fails the array.
        return eat(']');
      }
    }
    if (word("null")) {
      v->kind = JsonValue::Null;
      return true;
    }
    if (word("true") || word("false")) {
      v->kind = JsonValue::Bool;
      return true;
    }
    v->kind = JsonValue::Number;
    return number(&v->number);
  }

  const std::string& s_;
  size_t i_ = 0;
};

// The key-value lines of a PONI file; a later line of the same key replaces an earlier one.
struct PoniLine {
  std::string key;  // lower case
  std::string value;
  int line = 0;
};

// `key` must be given in lower case, as the keys are stored. The scan runs to the end so that the
// last match wins. The result points into `lines` and is valid only while that vector is
// unchanged; null means that the key is absent.
const PoniLine* find(const std::vector<PoniLine>& lines, const char* key) {
  const PoniLine* found = nullptr;
  for (const PoniLine& l : lines) {
    if (l.key == key) found = &l;
  }
  return found;
}

// Same rule as find(), but the keys are compared with their case, as JSON names are.
const JsonValue* member(const std::vector<std::pair<std::string, JsonValue>>& members,
                        const char* key) {
  const JsonValue* found = nullptr;
  for (const auto& m : members) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

// Rz(-rot3) Rx(rot2) Ry(rot1): pyFAI's turns of the detector, rot1 first.
void poni_matrix(double rot1, double rot2, double rot3, double M[3][3]) {
  const double c1 = std::cos(rot1), s1 = std::sin(rot1);
  const double c2 = std::cos(rot2), s2 = std::sin(rot2);
  const double c3 = std::cos(rot3), s3 = std::sin(rot3);
  M[0][0] = c3 * c1 + s3 * s1 * s2;
  M[0][1] = s3 * c2;
  M[0][2] = c3 * s1 - s3 * s2 * c1;
  M[1][0] = -s3 * c1 + c3 * s1 * s2;
  M[1][1] = c3 * c2;
  M[1][2] = -s3 * s1 - c3 * s2 * c1;
  // The last row is free of rot3, and its first and third elements have the combined length |cos
  // rot2|. With sin rot2 between them, this is what poni_angles takes rot2 from. That length is
  // never negative, so rot2 comes back within -90 to 90 degrees; angles beyond that return as
  // another triple of the same matrix.
  M[2][0] = -c2 * s1;
  M[2][1] = s2;
  M[2][2] = c2 * c1;
}

// The inverse of poni_matrix for a rotation matrix. rot2 and rot3 come from the elements that
// hold them alone; rot1 from what is left after undoing those two turns, N = Rx(-rot2)
// Rz(rot3) M = Ry(rot1). Near cos rot2 = 0 only a combination of rot1 and rot3 is defined and
// rot3 comes out of two tiny elements; rot1 is taken from the matrix with that rot3 undone, so
// the matrix of the three angles is still M to rounding.
void poni_angles(const double M[3][3], double* rot1, double* rot2, double* rot3) {
  *rot2 = std::atan2(M[2][1], std::hypot(M[2][0], M[2][2]));
  *rot3 = std::atan2(M[0][1], M[1][1]);
  // Rx(-rot2) leaves the first row alone: it is the first row of Rz(rot3) M.
  const double c3 = std::cos(*rot3), s3 = std::sin(*rot3);
  // Put in the elements of poni_matrix and the rot2 terms cancel: n11 = cos rot1 and n13 = sin
  // rot1, which atan2 turns into rot1 with the right quadrant.
  const double n11 = c3 * M[0][0] - s3 * M[1][0];
  const double n13 = c3 * M[0][2] - s3 * M[1][2];
  *rot1 = std::atan2(n13, n11);
}

// M = D R^T D and back (D = diag(1, 1, -1)); the map is its own inverse.
void flip_transpose(const double A[3][3], double B[3][3]) {
  // The signs flip just the elements with exactly one index equal to 2: B[0][2] = -A[2][0], but
  // B[0][1] = A[1][0]. `A` and `B` must be different arrays, because elements of `A` are still
  // read after `B` has been partly written.
  static constexpr double d[3] = {1.0, 1.0, -1.0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) B[i][j] = d[i] * d[j] * A[j][i];
  }
}

// A NaN or zero fails as well as a negative value.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }

// The common gate of poni_write and both conversions. A wavelength of 0 is allowed and stands for
// an unknown one. `other` holds the two position values and the three rotations, which may have
// any sign but must be finite.
int check_values(double pix1, double pix2, double dis, double wvl, const double other[5],
                 std::string* error) {
  if (!positive(pix1) || !positive(pix2)) {
    return fail(error, "pixel sizes must be positive and finite");
  }
  if (!positive(dis)) return fail(error, "the distance must be positive and finite");
  if (!std::isfinite(wvl) || wvl < 0.0) {
    return fail(error, "the wavelength must be finite and not negative");
  }
  for (int i = 0; i < 5; ++i) {
    if (!std::isfinite(other[i])) return fail(error, "the PONI and the rotations must be finite");
  }
  return 0;
}

}  // namespace

// Reads the file into memory, splits it into key-value lines, then looks up what the version
// requires. The result is built in a local object and moved to `*g` at the very end, so `*g` is
// unchanged after a failure. Returns 0, or -1 with a message that names the file and, where one is
// at fault, the line.
int poni_read(const char* fname, PoniGeometry* g, std::string* error) {
  if (fname == nullptr || g == nullptr) return fail(error, "poni_read: NULL pointer");
  const std::string name(fname);
  auto err = [&](const std::string& what) {
    return fail(error, "PONI file " + name + ": " + what);
  };
  auto err_at = [&](int line, const std::string& what) {
    return err("line " + std::to_string(line) + ": " + what);
  };

  File f(std::fopen(fname, "rb"));
  if (!f) return err(std::strerror(errno));
  std::string bytes;
  {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      bytes.append(buf, n);
      // Checked after each block, so an oversized file is given up at most one 64 KiB block beyond
      // the limit.
      if (bytes.size() > PoniMaxFileSize) {
        return err("larger than " + std::to_string(PoniMaxFileSize) + " bytes");
      }
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (std::ferror(f.get())) return err("read error");
  }

  std::vector<PoniLine> lines;
  int lineno = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t nl = bytes.find('\n', pos);
    // A last line without a newline ends at the end of the text; `pos` then passes that end and
    // the loop stops.
    if (nl == std::string::npos) nl = bytes.size();
    std::string line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    // The file is opened in binary mode, so the CR of a CR LF line end has to be removed by hand.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > static_cast<size_t>(PoniMaxLineLen)) {
      return err_at(lineno, "longer than " + std::to_string(PoniMaxLineLen) + " characters");
    }
    // parse_double and the JSON parser use C string functions, for which a NUL byte is a
    // terminator.
    if (line.find('\0') != std::string::npos) return err_at(lineno, "holds a NUL byte");
    if (!line.empty() && line[0] == '#') continue;
    const size_t colon = line.find(':');
    // A line without a colon is ignored, not refused.
    if (colon == std::string::npos) continue;
    // Splitting at the first colon leaves those inside the JSON of Detector_config in the value.
    // Only the key is lowered; the value keeps its case for detector names and JSON keys.
    lines.push_back({lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)), lineno});
  }

  PoniGeometry out;
  // `key` is the lower-case name for the lookup, `shown` the spelling used in messages.
  auto number = [&](const char* key, const char* shown, double* v) {
    const PoniLine* l = find(lines, key);
    if (l == nullptr) return err(std::string("no ") + shown);
    if (!parse_double(l->value, v)) {
      return err_at(l->line, std::string(shown) + " is not a finite number: \"" + l->value + "\"");
    }
    return 0;
  };

  const PoniLine* version = find(lines, "poni_version");
  // A file without a version line counts as version 1. Versions are compared as text, so "2.0" is
  // unknown.
  if (version == nullptr || version->value == "1") {
    out.Version = 1;
  } else if (version->value == "2") {
    out.Version = 2;
  } else if (version->value == "2.1") {
    // 2.1 adds the detector orientation to Detector_config; checked below.
    out.Version = 2;
  } else {
    return err_at(version->line, "unknown poni_version \"" + version->value + "\"");
  }

  const PoniLine* detector = find(lines, "detector");
  // Version 1 has the pixel sizes on lines of their own and may omit the detector name. Version 2
  // needs both the name and a Detector_config that states the pixel sizes.
  if (out.Version == 1) {
    out.Detector = detector != nullptr ? detector->value : std::string("Detector");
    if (number("pixelsize1", "PixelSize1", &out.Pixel1) != 0) return -1;
    if (number("pixelsize2", "PixelSize2", &out.Pixel2) != 0) return -1;
    const PoniLine* spline = find(lines, "splinefile");
    if (spline != nullptr && lower(spline->value) != "none") {
      return err_at(spline->line, "a detector with a spline file (distortion) is not supported");
    }
  } else {
    if (detector == nullptr) return err("no Detector");
    out.Detector = detector->value;
    const PoniLine* config = find(lines, "detector_config");
    if (config == nullptr) return err("no Detector_config");
    std::vector<std::pair<std::string, JsonValue>> members;
    std::string why;
    if (!JsonParser(config->value).object(&members, &why)) {
      return err_at(config->line, "Detector_config " + why);
    }
    auto pixel = [&](const char* key, double* v) {
      const JsonValue* m = member(members, key);
      if (m == nullptr) {
        return err_at(config->line, "Detector_config of detector " + out.Detector + " has no " +
                                        key + " (detectors known only by name are not supported)");
      }
      if (m->kind != JsonValue::Number) {
        return err_at(config->line, std::string("Detector_config: ") + key + " is not a number");
      }
      *v = m->number;
      return 0;
    };
    if (pixel("pixel1", &out.Pixel1) != 0 || pixel("pixel2", &out.Pixel2) != 0) return -1;
    if (const JsonValue* shape = member(members, "max_shape");
        shape != nullptr && shape->kind != JsonValue::Null) {
      bool ok = shape->kind == JsonValue::Array && shape->items.size() == 2;
      std::int32_t dims[2] = {0, 0};
      // `ok` is tested before the items are touched, so a value that is not an array of two is
      // never indexed.
      for (size_t i = 0; ok && i < 2; ++i) {
        const JsonValue& d = shape->items[i];
        // The range is checked before the cast, because converting a double that does not fit into
        // an int32 is undefined. 1e3 passes as 1000, 1000.5 does not.
        ok = d.kind == JsonValue::Number && d.number >= 1 && d.number <= 2147483647.0 &&
             d.number == std::floor(d.number);
        if (ok) dims[i] = static_cast<std::int32_t>(d.number);
      }
      if (!ok) {
        return err_at(config->line,
                      "Detector_config: max_shape is not null or two positive integers");
      }
      out.MaxShape1 = dims[0];
      out.MaxShape2 = dims[1];
    }
    if (const JsonValue* spline = member(members, "splineFile");
        spline != nullptr && spline->kind != JsonValue::Null) {
      return err_at(config->line, "a detector with a spline file (distortion) is not supported");
    }
    // Orientation 3 is the array layout that versions 1 and 2 assume.
    if (const JsonValue* orientation = member(members, "orientation");
        orientation != nullptr &&
        !(orientation->kind == JsonValue::Number && orientation->number == 3.0)) {
      return err_at(config->line, "only detector orientation 3 is supported");
    }
  }

  // "distance" wins when both spellings are present. With neither, this branch is taken as well,
  // so the message names the usual "Distance".
  if (find(lines, "distance") != nullptr || find(lines, "dist") == nullptr) {
    if (number("distance", "Distance", &out.Distance) != 0) return -1;
  } else if (number("dist", "Dist", &out.Distance) != 0) {
    return -1;
  }
  if (number("poni1", "Poni1", &out.Poni1) != 0 || number("poni2", "Poni2", &out.Poni2) != 0 ||
      number("rot1", "Rot1", &out.Rot1) != 0 || number("rot2", "Rot2", &out.Rot2) != 0 ||
      number("rot3", "Rot3", &out.Rot3) != 0) {
    return -1;
  }
  // The wavelength is optional, but a line that is present must hold a positive number.
  if (find(lines, "wavelength") != nullptr) {
    if (number("wavelength", "Wavelength", &out.Wavelength) != 0) return -1;
    if (!(out.Wavelength > 0.0)) return err("Wavelength is not positive");
  }
  if (!positive(out.Pixel1) || !positive(out.Pixel2)) return err("pixel sizes are not positive");
  if (!positive(out.Distance)) return err("Distance is not positive");
  *g = std::move(out);
  return 0;
}

// Writes version 2 whatever `g.Version` says. All checks come before the file is opened, since
// opening it for writing empties an existing file. Returns 0 or -1.
int poni_write(const char* fname, const PoniGeometry& g, std::string* error) {
  if (fname == nullptr) return fail(error, "poni_write: NULL pointer");
  const std::string name(fname);
  const std::string detector = g.Detector.empty() ? std::string("Detector") : g.Detector;
  // The name is written unquoted on a line of its own, so a newline in it would start another
  // key-value line.
  for (const char c : detector) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      return fail(error, "PONI file " + name +
                             ": the detector name holds a control character "
                             "or quote");
    }
  }
  const double values[5] = {g.Poni1, g.Poni2, g.Rot1, g.Rot2, g.Rot3};
  std::string why;
  if (check_values(g.Pixel1, g.Pixel2, g.Distance, g.Wavelength, values, &why) != 0) {
    return fail(error, "PONI file " + name + ": " + why);
  }

  std::string text = "# Nota: C-Order, 1 refers to the Y axis, 2 to the X axis\n";
  text += "poni_version: 2\n";
  text += "Detector: " + detector + "\n";
  text += "Detector_config: {\"pixel1\": " + shortest(g.Pixel1) +
          ", \"pixel2\": " + shortest(g.Pixel2) + ", \"max_shape\": ";
  // A shape with only one known dimension is written as null, which poni_read accepts as no shape.
  if (g.MaxShape1 > 0 && g.MaxShape2 > 0) {
    text += "[" + std::to_string(g.MaxShape1) + ", " + std::to_string(g.MaxShape2) + "]";
  } else {
    text += "null";
  }
  text += "}\n";
  text += "Distance: " + shortest(g.Distance) + "\n";
  text += "Poni1: " + shortest(g.Poni1) + "\n";
  text += "Poni2: " + shortest(g.Poni2) + "\n";
  text += "Rot1: " + shortest(g.Rot1) + "\n";
  text += "Rot2: " + shortest(g.Rot2) + "\n";
  text += "Rot3: " + shortest(g.Rot3) + "\n";
  // A wavelength of 0 gets no line, because poni_read refuses one that is not positive.
  if (g.Wavelength != 0.0) text += "Wavelength: " + shortest(g.Wavelength) + "\n";

  File f(std::fopen(fname, "wb"));
  if (!f) return fail(error, "PONI file " + name + ": " + std::strerror(errno));
  // Cleared so that a failure which sets no errno is reported as "short write" and not with a
  // stale reason.
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  // release() gives up ownership before the close, so the deleter cannot close the stream a second
  // time. If the write failed, the deleter still closes it.
  if (ok) ok = std::fclose(f.release()) == 0;  // the buffered bytes go out here
  if (!ok) {
    return fail(error, "PONI file " + name +
                           ": write error: " + (errno != 0 ? std::strerror(errno) : "short write"));
  }
  return 0;
}

// The two conventions number the axes the other way round: PONI index 1 is the slow array axis,
// which is header index 2. `*h` is written only on success.
int poni_to_header(const PoniGeometry& p, HeaderGeometry* h, std::string* error) {
  if (h == nullptr) return fail(error, "poni_to_header: NULL pointer");
  const double values[5] = {p.Poni1, p.Poni2, p.Rot1, p.Rot2, p.Rot3};
  if (check_values(p.Pixel1, p.Pixel2, p.Distance, p.Wavelength, values, error) != 0) return -1;

  double M[3][3], R[3][3], ROT[3];
  poni_matrix(p.Rot1, p.Rot2, p.Rot3, M);
  // flip_transpose is its own inverse, so the step that header_detector_matrix uses to get M from
  // R also gives R from M.
  flip_transpose(M, R);
  if (rot3d_angles(ROT, R) != 0) return fail(error, "the rotation angles cannot be converted");

  HeaderGeometry out;
  out.PSize_1 = p.Pixel2;
  out.PSize_2 = p.Pixel1;
  // Turns a length into a count of pixels: a Poni2 of 0.1 with pixels of 0.0001 gives a centre of
  // 1000.
  out.Center_1 = p.Poni2 / p.Pixel2;
  out.Center_2 = p.Poni1 / p.Pixel1;
  out.SampleDistance = p.Distance;
  out.DetectorRotation_1 = ROT[0];
  out.DetectorRotation_2 = ROT[1];
  out.DetectorRotation_3 = ROT[2];
  out.WaveLength = p.Wavelength;
  // A max_shape of [1024, 2048], slow axis first, becomes Dim_1 = 2048 and Dim_2 = 1024.
  out.Dim_1 = p.MaxShape2;
  out.Dim_2 = p.MaxShape1;
  *h = out;
  return 0;
}

// The reverse of poni_to_header. The rotations pass through the matrix, so the angles may differ
// from those of an earlier PONI file while describing the same orientation. `*p` is written only
// on success.
int header_to_poni(const HeaderGeometry& h, PoniGeometry* p, std::string* error) {
  if (p == nullptr) return fail(error, "header_to_poni: NULL pointer");
  const double values[5] = {h.Center_1 - h.Offset_1, h.Center_2 - h.Offset_2, h.DetectorRotation_1,
                            h.DetectorRotation_2, h.DetectorRotation_3};
  if (check_values(h.PSize_1, h.PSize_2, h.SampleDistance, h.WaveLength, values, error) != 0) {
    return -1;
  }
  double M[3][3];
  if (header_detector_matrix(h, M, error) != 0) return -1;

  PoniGeometry out;
  out.Version = 2;
  out.Detector = "Detector";
  out.Pixel1 = h.PSize_2;
  out.Pixel2 = h.PSize_1;
  // Both dimensions are taken over or neither, so a half-known shape becomes 0 x 0.
  out.MaxShape1 = h.Dim_2 > 0 && h.Dim_1 > 0 ? h.Dim_2 : 0;
  out.MaxShape2 = h.Dim_2 > 0 && h.Dim_1 > 0 ? h.Dim_1 : 0;
  out.Distance = h.SampleDistance;
  // The offset is removed while still in pixels: centre 1000, offset 24 and pixel size 0.0001 give
  // 976 * 0.0001 = 0.0976.
  out.Poni1 = (h.Center_2 - h.Offset_2) * h.PSize_2;
  out.Poni2 = (h.Center_1 - h.Offset_1) * h.PSize_1;
  poni_angles(M, &out.Rot1, &out.Rot2, &out.Rot3);
  out.Wavelength = h.WaveLength;
  *p = std::move(out);
  return 0;
}

// Gives the matrix in the PONI form of poni_matrix. It depends only on the rotations, so one call
// serves all pixels of an image.
int header_detector_matrix(const HeaderGeometry& h, double M[3][3], std::string* error) {
  if (M == nullptr) return fail(error, "header_detector_matrix: NULL pointer");
  const double ROT[3] = {h.DetectorRotation_1, h.DetectorRotation_2, h.DetectorRotation_3};
  if (!std::isfinite(ROT[0]) || !std::isfinite(ROT[1]) || !std::isfinite(ROT[2])) {
    return fail(error, "the detector rotations must be finite");
  }
  double R[3][3];
  rot3d_matrix(ROT, R);
  flip_transpose(R, M);
  return 0;
}

// `M` must come from header_detector_matrix for the same `h`. The vector from the centre to the
// pixel, with the sample distance as third component, is turned by `M`. Without rotation the pixel
// at the centre lies at (0, 0, SampleDistance).
void header_pixel_position(const HeaderGeometry& h, const double M[3][3], double a1, double a2,
                           double xyz[3]) {
  const double d[3] = {(a1 - h.Center_1) * h.PSize_1, (a2 - h.Center_2) * h.PSize_2,
                       h.SampleDistance};
  for (int i = 0; i < 3; ++i) xyz[i] = M[i][0] * d[0] + M[i][1] * d[1] + M[i][2] * d[2];
}

// Both angles are in radians: `two_theta` from 0 to pi, measured from the third axis, and `chi`
// from -pi to pi around it. Without rotation, a pixel 100 columns past the centre, with size
// 0.0001 and distance 0.1, lies at (0.01, 0, 0.1), which gives a two_theta of about 0.0997 and a
// chi of 0.
void header_pixel_angles(const HeaderGeometry& h, const double M[3][3], double a1, double a2,
                         double* two_theta, double* chi) {
  double x[3];
  header_pixel_position(h, M, a1, a2, x);
  *two_theta = std::atan2(std::hypot(x[0], x[1]), x[2]);
  *chi = std::atan2(x[1], x[0]);
}
