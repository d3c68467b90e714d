// vorn_sample: writes a sequence of synthetic small-angle scattering images into one qmr
// file, as input for vorn_pinv, vorn_center, their demo and their benchmarks.
//
// Each image is a radially decaying pattern around a beam center that lies between pixels: a
// Lorentzian and a steeper power-law term, two rings (the inner one oriented), a flat
// background and a weak asymmetry, so that the point inversion through the center shows up;
// or one of two patterns that are point symmetric about the center (for finding the center).
// Every image is scaled a little differently (a decaying primary beam), counted with Poisson
// noise from a fixed seed, and masked: a beam stop (disk plus holder arm) and the gaps between
// detector modules hold the dummy value. The output depends only on the options.

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "tools/vorn_sample_pattern.h"

namespace {

// Files are limited to 4 GiB by the format's 32-bit positions.
constexpr double kMaxFileBytes = 4294967295.0;

void usage(FILE* out) {
  fputs(
      "usage: vorn_sample [options] FILE\n"
      "Writes synthetic scattering images (float, with dummies) into the qmr file FILE,\n"
      "which is created or replaced.\n"
      "  -n, --images N        number of images (default 4)\n"
      "  --first N             number of the first image (default 1)\n"
      "  --size W H            pixels along coordinates 1 and 2 (default 512 512)\n"
      "  --center C1 C2        beam center in array coordinates, pixel i spanning i to i+1\n"
      "                        (default 0.4908 W, 0.5131 H: 251.3 262.7 for 512 x 512)\n"
      "  --dummy D             value of invalid pixels (default -1); DDummy is 0.1\n"
      "  --beamstop R          beam stop radius in pixels, 0 for none (default 0.04 x the\n"
      "                        smaller size)\n"
      "  --gaps G1 G2          widths of the gaps after every 487 columns and 195 rows,\n"
      "                        0 0 for none (default 7 17)\n"
      "  --pixel-size P1 P2    pixel sizes in m (default 172e-6 172e-6)\n"
      "  --pattern NAME        rings (default: oriented inner ring, weak asymmetry),\n"
      "                        isotropic or anisotropic (both point symmetric about the\n"
      "                        center, drawn round on the detector whatever the pixel sizes)\n"
      "  --distance D          sample distance in m (default 2.5)\n"
      "  --wavelength L        wavelength in m (default 1e-10)\n"
      "  --title TEXT          title of every image (default \"vorn_sample scattering "
      "pattern\")\n"
      "  --seed S              seed of the noise (default 1)\n"
      "  --variance            also write the variance of each image (memory -1)\n"
      "  -h, --help            this text\n"
      "Numbers may be expressions with units, for example 172_um. Exit status 0 on success,\n"
      "1 on any error.\n",
      out);
}

struct Settings {
  QmrLong images = 4;
  QmrLong first = 1;
  QmrLong dim1 = 512;
  QmrLong dim2 = 512;
  bool center_given = false;
  float center1 = 0.0f;
  float center2 = 0.0f;
  float dummy = -1.0f;
  float ddummy = 0.1f;
  bool beamstop_given = false;
  double beamstop = 0.0;
  QmrLong gap1 = 7;
  QmrLong gap2 = 17;
  float psize1 = 172e-6f;
  float psize2 = 172e-6f;
  float distance = 2.5f;
  float wavelength = 1e-10f;
  vornsample::Pattern pattern = vornsample::Pattern::Rings;
  std::string title = "vorn_sample scattering pattern";
  std::uint64_t seed = 1;
  bool variance = false;
  const char* file = nullptr;
};

// Reads a whole word as a double expression (units allowed); false for anything else.
bool parse_double(const char* text, double* value) {
  int err = 0;
  const char* tail = "";
  const double v = num_str2double(text, &tail, &err);
  if (err != NumSuccess || *tail != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool parse_float(const char* text, float* value) {
  double v = 0.0;
  if (!parse_double(text, &v) || std::fabs(v) > 3.4e38) return false;
  *value = static_cast<float>(v);
  return true;
}

bool parse_long(const char* text, QmrLong* value) {
  int err = 0;
  const char* tail = "";
  const QmrLong v = num_str2long(text, &tail, &err);
  if (err != NumSuccess || *tail != '\0') return false;
  *value = v;
  return true;
}

// Parses the command line into `s`; prints a one-line error and returns false on a fault.
// `*help` is set when the usage text was asked for.
bool parse_arguments(int argc, char** argv, Settings* s, bool* help) {
  *help = false;
  const auto fail = [](const char* what, const char* opt, const char* word) {
    if (word) {
      fprintf(stderr, "vorn_sample: %s for %s: %s\n", what, opt, word);
    } else {
      fprintf(stderr, "vorn_sample: %s %s\n", what, opt);
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    const auto is = [opt](const char* name) { return std::strcmp(opt, name) == 0; };
    // Number of value words each option takes.
    int values = 0;
    if (is("-n") || is("--images") || is("--first") || is("--dummy") || is("--beamstop") ||
        is("--distance") || is("--wavelength") || is("--title") || is("--seed") ||
        is("--pattern")) {
      values = 1;
    } else if (is("--size") || is("--center") || is("--gaps") || is("--pixel-size")) {
      values = 2;
    }
    if (is("-h") || is("--help")) {
      *help = true;
      return true;
    }
    if (is("--variance")) {
      s->variance = true;
      continue;
    }
    if (values == 0) {
      if (opt[0] == '-' && opt[1] != '\0') return fail("unknown option", opt, nullptr);
      if (s->file) {
        fprintf(stderr, "vorn_sample: more than one file name: %s\n", opt);
        return false;
      }
      s->file = opt;
      continue;
    }
    if (i + values >= argc) {
      fprintf(stderr, "vorn_sample: option %s needs %d value%s\n", opt, values,
              values > 1 ? "s" : "");
      return false;
    }
    const char* a = argv[i + 1];
    const char* b = values > 1 ? argv[i + 2] : nullptr;
    i += values;
    if (is("-n") || is("--images")) {
      if (!parse_long(a, &s->images) || s->images < 1) return fail("bad image count", opt, a);
    } else if (is("--first")) {
      if (!parse_long(a, &s->first) || s->first < 0) return fail("bad image number", opt, a);
    } else if (is("--size")) {
      if (!parse_long(a, &s->dim1) || s->dim1 < 1 || s->dim1 > 65536) {
        return fail("bad size", opt, a);
      }
      if (!parse_long(b, &s->dim2) || s->dim2 < 1 || s->dim2 > 65536) {
        return fail("bad size", opt, b);
      }
    } else if (is("--center")) {
      if (!parse_float(a, &s->center1)) return fail("bad number", opt, a);
      if (!parse_float(b, &s->center2)) return fail("bad number", opt, b);
      s->center_given = true;
    } else if (is("--dummy")) {
      // A dummy within the tolerance of 0 would define no dummy at all, and a positive one
      // could collide with counts.
      if (!parse_float(a, &s->dummy) || s->dummy > -1.0f) {
        return fail("bad dummy (a number of at most -1 is needed)", opt, a);
      }
    } else if (is("--beamstop")) {
      if (!parse_double(a, &s->beamstop) || s->beamstop < 0.0) {
        return fail("bad radius", opt, a);
      }
      s->beamstop_given = true;
    } else if (is("--gaps")) {
      if (!parse_long(a, &s->gap1) || s->gap1 < 0 || s->gap1 > 65536) {
        return fail("bad gap width", opt, a);
      }
      if (!parse_long(b, &s->gap2) || s->gap2 < 0 || s->gap2 > 65536) {
        return fail("bad gap width", opt, b);
      }
    } else if (is("--pixel-size")) {
      if (!parse_float(a, &s->psize1) || s->psize1 <= 0.0f) return fail("bad length", opt, a);
      if (!parse_float(b, &s->psize2) || s->psize2 <= 0.0f) return fail("bad length", opt, b);
    } else if (is("--distance")) {
      if (!parse_float(a, &s->distance) || s->distance <= 0.0f) {
        return fail("bad length", opt, a);
      }
    } else if (is("--wavelength")) {
      if (!parse_float(a, &s->wavelength) || s->wavelength <= 0.0f) {
        return fail("bad length", opt, a);
      }
    } else if (is("--title")) {
      s->title = a;
    } else if (is("--pattern")) {
      if (!vornsample::pattern_from_name(a, &s->pattern)) return fail("unknown pattern", opt, a);
    } else if (is("--seed")) {
      double seed = 0.0;
      if (!parse_double(a, &seed) || seed < 0.0 || seed > 9007199254740992.0 ||
          seed != std::floor(seed)) {
        return fail("bad seed", opt, a);
      }
      s->seed = static_cast<std::uint64_t>(seed);
    }
  }
  if (!s->file) {
    fputs("vorn_sample: no output file given (vorn_sample -h for help)\n", stderr);
    return false;
  }
  if (static_cast<std::int64_t>(s->first) + s->images - 1 > INT32_MAX) {
    fprintf(stderr, "vorn_sample: image numbers beyond %" PRId32 "\n", INT32_MAX);
    return false;
  }
  const double bytes = (static_cast<double>(s->dim1) * s->dim2 * sizeof(float) + 16384.0) *
                       s->images * (s->variance ? 2 : 1);
  if (bytes > kMaxFileBytes) {
    fputs("vorn_sample: the file would exceed 4 GiB\n", stderr);
    return false;
  }
  return true;
}

bool report(const char* what, int err, int status) {
  if (status == status_success) return true;
  const std::string text = qmr_report_data_error(err);
  // The library's text is framed by line ends; keep the message on one line.
  std::string name;
  for (char c : text) {
    if (c != '\n') name += c;
  }
  fprintf(stderr, "vorn_sample: %s: %s\n", what, name.c_str());
  return false;
}

// Writes the header keys and the array of image `number` in memory `chain` (1 the image, -1
// its variance). Prints a one-line error and returns false on a fault.
bool write_image(int stream, QmrLong number, QmrLong chain, const Settings& s,
                 const std::vector<float>& array) {
  int err = 0;
  int status = status_success;
  if (chain > 0) {
    const char* const keys[] = {"Dummy",    "DDummy",  "Offset_1", "Offset_2",       "Center_1",
                                "Center_2", "PSize_1", "PSize_2",  "SampleDistance", "WaveLength"};
    const float values[] = {s.dummy,   s.ddummy, 0.0f,     0.0f,       s.center1,
                            s.center2, s.psize1, s.psize2, s.distance, s.wavelength};
    static_assert(sizeof keys / sizeof keys[0] == sizeof values / sizeof values[0]);
    for (std::size_t k = 0; k < sizeof keys / sizeof keys[0] && status == status_success; ++k) {
      qmr_write_header_float(stream, number, chain, keys[k], values[k], &err, &status);
    }
    if (status == status_success) {
      qmr_write_header_string(stream, number, chain, "Title", s.title.c_str(), &err, &status);
    }
  } else {
    // A variance block carries only its own dummy, the variance dummy -1.
    qmr_write_header_float(stream, number, chain, "Dummy", -1.0f, &err, &status);
  }
  const QmrLong dim[] = {2, s.dim1, s.dim2, 0};
  if (status == status_success) {
    qmr_write_data(stream, number, chain, dim, array.data(), MFloat, &err, &status);
  }
  return report(s.file, err, status);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool help = false;
  if (!parse_arguments(argc, argv, &s, &help)) return 1;
  if (help) {
    usage(stdout);
    return 0;
  }
  if (!s.center_given) {
    s.center1 = static_cast<float>(s.dim1 * (251.3 / 512.0));
    s.center2 = static_cast<float>(s.dim2 * (262.7 / 512.0));
  }
  if (!s.beamstop_given) s.beamstop = 0.04 * (s.dim1 < s.dim2 ? s.dim1 : s.dim2);

  vornsample::Geometry g;
  g.dim1 = s.dim1;
  g.dim2 = s.dim2;
  g.center1 = s.center1;
  g.center2 = s.center2;
  g.beamstop = s.beamstop;
  g.gap1 = s.gap1;
  g.gap2 = s.gap2;
  g.psize1 = s.psize1;
  g.psize2 = s.psize2;
  g.pattern = s.pattern;
  std::vector<double> pattern;
  std::vector<char> invalid;
  vornsample::make_pattern(g, &pattern, &invalid);

  int err = 0;
  int status = status_success;
  const int stream = qmr_open_data_file(s.file, "new", &err, &status);
  if (!report(s.file, err, status)) return 1;

  vornsample::Random random(s.seed);
  std::vector<float> data;
  std::vector<float> variance;
  bool ok = true;
  for (QmrLong n = 0; ok && n < s.images; ++n) {
    vornsample::count_image(pattern, invalid, n, s.dummy, &random, &data,
                            s.variance ? &variance : nullptr);
    ok = write_image(stream, s.first + n, 1, s, data) &&
         (!s.variance || write_image(stream, s.first + n, -1, s, variance));
  }
  int close_err = 0;
  int close_status = status_success;
  qmr_close_data_file(stream, &close_err, &close_status);
  if (!report(s.file, close_err, close_status)) ok = false;
  return ok ? 0 : 1;
}
