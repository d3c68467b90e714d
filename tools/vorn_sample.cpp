// vorn_sample: writes a sequence of synthetic small-angle scattering images into one qmr
// file, as input for vorn_pinv, its demo and its benchmarks.
//
// Each image is a radially decaying pattern around a beam center that lies between pixels: a
// Lorentzian and a steeper power-law term, two rings (the inner one oriented), a flat
// background and a weak asymmetry, so that the point inversion through the center shows up.
// Every image is scaled a little differently (a decaying primary beam), counted with Poisson
// noise from a fixed seed, and masked: a beam stop (disk plus holder arm) and the gaps between
// detector modules hold the dummy value. The output depends only on the options.

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "qmrpack/numio.h"
#include "qmrpack/qmrio.h"

namespace {

// A detector module; the gaps between modules follow each of them.
constexpr int kModule1 = 487;
constexpr int kModule2 = 195;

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
  std::string title = "vorn_sample scattering pattern";
  std::uint64_t seed = 1;
  bool variance = false;
  const char* file = nullptr;
};

// splitmix64: a small generator whose sequence is fixed by its seed on every platform, unlike
// the distributions of the standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in (0, 1): never 0, so that its logarithm is finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

  double gauss() {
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

  // A Poisson count of mean `mean`: exact below 30, the normal approximation above.
  double poisson(double mean) {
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

 private:
  std::uint64_t state_;
  double spare_ = 0.0;
  bool have_spare_ = false;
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
        is("--distance") || is("--wavelength") || is("--title") || is("--seed")) {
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

// The noise-free pattern in counts per pixel, and the mask of invalid pixels.
void make_pattern(const Settings& s, std::vector<double>* pattern, std::vector<char>* invalid) {
  const std::size_t d1 = static_cast<std::size_t>(s.dim1);
  const std::size_t d2 = static_cast<std::size_t>(s.dim2);
  pattern->assign(d1 * d2, 0.0);
  invalid->assign(d1 * d2, 0);
  // Radii are measured on the scale of a 512-pixel detector, so that every size shows the
  // same picture.
  const double scale = static_cast<double>(s.dim1 < s.dim2 ? s.dim1 : s.dim2) / 512.0;
  const double arm = s.beamstop / 3.0;
  for (std::size_t i2 = 0; i2 < d2; ++i2) {
    // Pixel i spans array coordinates i to i + 1, so its centre lies at i + 0.5.
    const double y = static_cast<double>(i2) + 0.5 - s.center2;
    const bool gap2 = s.gap2 > 0 && i2 % static_cast<std::size_t>(kModule2 + s.gap2) >=
                                        static_cast<std::size_t>(kModule2);
    for (std::size_t i1 = 0; i1 < d1; ++i1) {
      const double x = static_cast<double>(i1) + 0.5 - s.center1;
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
      const bool gap1 = s.gap1 > 0 && i1 % static_cast<std::size_t>(kModule1 + s.gap1) >=
                                          static_cast<std::size_t>(kModule1);
      // The holder arm runs from the beam stop towards the lower rows.
      const bool stop = r <= s.beamstop || (s.beamstop > 0.0 && std::fabs(x) <= arm && y < 0.0);
      (*invalid)[k] = gap1 || gap2 || stop;
    }
  }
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

  std::vector<double> pattern;
  std::vector<char> invalid;
  make_pattern(s, &pattern, &invalid);

  int err = 0;
  int status = status_success;
  const int stream = qmr_open_data_file(s.file, "new", &err, &status);
  if (!report(s.file, err, status)) return 1;

  Random random(s.seed);
  std::vector<float> data(pattern.size());
  std::vector<float> variance(s.variance ? pattern.size() : 0);
  bool ok = true;
  for (QmrLong n = 0; ok && n < s.images; ++n) {
    const double intensity = std::exp(-0.005 * n) * (1.0 + 0.02 * std::sin(1.7 * n + 0.4));
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      // Dummies draw no random numbers; the mask is the same in every image, so the counts
      // still depend on the options alone.
      if (invalid[k]) {
        data[k] = s.dummy;
        if (s.variance) variance[k] = -1.0f;
        continue;
      }
      const double count = random.poisson(intensity * pattern[k]);
      data[k] = static_cast<float>(count);
      // The count itself estimates the variance of a Poisson count.
      if (s.variance) variance[k] = static_cast<float>(count);
    }
    ok = write_image(stream, s.first + n, 1, s, data) &&
         (!s.variance || write_image(stream, s.first + n, -1, s, variance));
  }
  int close_err = 0;
  int close_status = status_success;
  qmr_close_data_file(stream, &close_err, &close_status);
  if (!report(s.file, close_err, close_status)) ok = false;
  return ok ? 0 : 1;
}
