// qmr2png: draws one image of a qmr file as a PNG picture, with linear or logarithmic scaling,
// an optional colour map and dummy pixels in a colour of their own.

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "qmrpack/formats/formats.h"
#include "qmrpack/formats/h5io.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "tools/qmr2png_render.h"

namespace {

constexpr const char* kUsage = "usage: qmr2png [options] FILE [IMAGE] -o OUT.png\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Draws image IMAGE (default: the first) of the qmr file FILE as an RGB PNG picture,\n"
      "pixel (1,1) at the lower left. FILE may also be a BSL or an HDF5 file (FILE::OBJECT\n"
      "names a dataset or group inside an HDF5 file).\n"
      "  -o OUT.png     the picture to write (- for standard output)\n"
      "  -var           draw the variance block of the image instead of its data\n"
      "  -log           logarithmic scale (values of at most 0 are drawn at the low end)\n"
      "  -min V         value drawn at the low end (default: percentile -pmin)\n"
      "  -max V         value drawn at the high end (default: percentile -pmax)\n"
      "  -pmin P        percentile of the valid pixels for the low end (default 1)\n"
      "  -pmax P        percentile of the valid pixels for the high end (default 99.5)\n"
      "  -cmap NAME     colour map: gray (default), viridis or inferno\n"
      "  -dummy R,G,B   colour of dummy and other invalid pixels (default 255,0,255)\n"
      "  -h, --help     show this text\n"
      "Exit status: 0 on success, 1 on an error, 2 for a usage error.\n",
      stdout);
}

// Ends the program with an exit status once the message is printed; thrown instead of calling
// exit so that the input stream is closed (and the temporary file of a compressed input removed).
struct Exit {
  int status;
};

// A usage error: the problem, the synopsis, exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("qmr2png: ", stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::fputs(kUsage, stderr);
  throw Exit{2};
}

// Any other error: one line, exit status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("qmr2png: ", stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  throw Exit{1};
}

// The name of a library error value without the line ends around it.
std::string error_name(int err) {
  std::string text = qmr_report_data_error(err);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  return text;
}

bool to_double(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool to_long(const char* text, QmrLong* value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<QmrLong>(v);
  return true;
}

struct Options {
  const char* input = nullptr;
  const char* output = nullptr;
  bool has_number = false;
  QmrLong number = 0;
  bool variance = false;
  bool log = false;
  bool has_min = false;
  bool has_max = false;
  double min = 0.0;
  double max = 0.0;
  double pmin = 1.0;
  double pmax = 99.5;
  qmr2png::ColourMap cmap = qmr2png::ColourMap::Gray;
  qmr2png::Rgb dummy{255, 0, 255};
};

Options parse(int argc, char** argv) {
  Options o;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_end && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_end = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") {
        help();
        throw Exit{0};
      }
      if (arg == "-var" || arg == "--variance") {
        o.variance = true;
        continue;
      }
      if (arg == "-log") {
        o.log = true;
        continue;
      }
      const bool takes_value = arg == "-o" || arg == "-min" || arg == "-max" || arg == "-pmin" ||
                               arg == "-pmax" || arg == "-cmap" || arg == "-dummy";
      if (!takes_value) usage_error("unknown option \"%s\"", arg.c_str());
      if (i + 1 >= argc) usage_error("option %s needs a value", arg.c_str());
      const char* value = argv[++i];
      bool ok = true;
      if (arg == "-o") {
        o.output = value;
        ok = *value != '\0';
      } else if (arg == "-min") {
        ok = to_double(value, &o.min);
        o.has_min = true;
      } else if (arg == "-max") {
        ok = to_double(value, &o.max);
        o.has_max = true;
      } else if (arg == "-pmin") {
        ok = to_double(value, &o.pmin) && o.pmin >= 0.0 && o.pmin <= 100.0;
      } else if (arg == "-pmax") {
        ok = to_double(value, &o.pmax) && o.pmax >= 0.0 && o.pmax <= 100.0;
      } else if (arg == "-cmap") {
        ok = qmr2png::parse_colour_map(value, &o.cmap);
      } else {
        ok = qmr2png::parse_rgb(value, &o.dummy);
      }
      if (!ok) usage_error("bad value \"%s\" for %s", value, arg.c_str());
    } else if (o.input == nullptr) {
      o.input = argv[i];
    } else if (!o.has_number) {
      if (!to_long(argv[i], &o.number)) usage_error("bad image number \"%s\"", argv[i]);
      o.has_number = true;
    } else {
      usage_error("too many arguments at \"%s\"", argv[i]);
    }
  }
  if (o.input == nullptr) usage_error("no input file");
  if (o.output == nullptr) usage_error("no output file (-o OUT.png)");
  if (o.log && ((o.has_min && o.min <= 0.0) || (o.has_max && o.max <= 0.0))) {
    usage_error("-log needs limits above 0");
  }
  return o;
}

// The open input file, closed at the end of its scope.
class Input {
 public:
  explicit Input(const char* name) : name_(name) {
    // Checked first so that a missing or unreadable file is reported with the system's reason.
    // The probe does not block: a FIFO is refused, not waited for. Of "FILE::OBJECT" (an
    // object inside an HDF5 file) FILE is probed.
    std::string file;
    h5_split_object_name(name, &file, nullptr);
    const int probe = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) fail("cannot open %s: %s", name, std::strerror(errno));
    struct stat st {};
    const bool known = fstat(probe, &st) == 0;
    close(probe);
    if (known && S_ISDIR(st.st_mode)) fail("cannot open %s: %s", name, std::strerror(EISDIR));
    if (known && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
      fail("cannot open %s: not a regular file", name);
    }
    if (known && S_ISREG(st.st_mode) && qmr_file_format(file.c_str()) == nullptr) {
      fail("%s %s", name, QmrUnknownFormatText);
    }
    int err = RoutineSucceeded;
    int status = status_success;
    stream_ = qmr_open_data_file(name, "read", &err, &status);
    if (stream_ < 0 || status != status_success) {
      if (stream_ >= 0) qmr_close_data_file(stream_, nullptr, nullptr);
      stream_ = -1;
      fail("cannot read %s (%s)", name, error_name(err).c_str());
    }
  }
  ~Input() {
    int err = RoutineSucceeded;
    int status = status_success;
    if (stream_ >= 0) qmr_close_data_file(stream_, &err, &status);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  int stream() const { return stream_; }
  const char* name() const { return name_; }

 private:
  const char* name_;
  int stream_ = -1;
};

enum class Lookup { Found, Missing, Bad };

// A float or long header value of block (number, chain): missing when the key or the block is
// not there, bad when the value does not evaluate or the block cannot be read.
template <typename T, typename Reader>
Lookup header_value(const Input& in, QmrLong number, QmrLong chain, const char* key, T* value,
                    Reader reader) {
  int err = RoutineSucceeded;
  int status = status_success;
  const int found = reader(in.stream(), number, chain, key, value, &err, &status);
  if (status == status_success) return found != 0 ? Lookup::Found : Lookup::Missing;
  if (found == 0 && (err == CouldNotFindSymbol || err == CouldNotFindHeader)) {
    return Lookup::Missing;
  }
  return Lookup::Bad;
}

Lookup header_float(const Input& in, QmrLong number, QmrLong chain, const char* key, float* v) {
  return header_value(in, number, chain, key, v, qmr_read_header_float);
}

Lookup header_long(const Input& in, QmrLong number, QmrLong chain, const char* key, QmrLong* v) {
  return header_value(in, number, chain, key, v, qmr_read_header_long);
}

// What is drawn: the array (owned by the input's library buffer), its layout and its rule.
struct Image {
  std::span<const float> data;
  qmr2png::Layout layout;
  qmr2png::PixelRule rule;
};

Image read_image(const Input& in, const Options& o) {
  const QmrLong chain = o.variance ? -1 : 1;
  const char* what = o.variance ? "variance block" : "image";
  int err = RoutineSucceeded;
  int status = status_success;
  QmrLong number = o.number;
  if (!o.has_number) {
    QmrLong last = 0;
    qmr_search_minmax_number(in.stream(), chain, &number, &last, &err, &status);
    if (status != status_success) {
      fail("no %s in %s", o.variance ? "variance blocks" : "images", in.name());
    }
  }
  if (qmr_test_header(in.stream(), number, chain, &err, &status) == 0 || status != status_success) {
    fail("%s %" PRId32 " not found in %s", what, number, in.name());
  }

  Image image;
  if (o.variance) {
    image.rule.variance = true;
  } else {
    float dummy = 0.0F;
    float ddummy = 0.0F;
    const Lookup d = header_float(in, number, chain, "Dummy", &dummy);
    const Lookup dd = header_float(in, number, chain, "DDummy", &ddummy);
    if (d == Lookup::Bad) fail("bad Dummy in image %" PRId32 " of %s", number, in.name());
    if (dd == Lookup::Bad) fail("bad DDummy in image %" PRId32 " of %s", number, in.name());
    image.rule = qmr2png::image_rule(d == Lookup::Found, dummy, dd == Lookup::Found, ddummy);
  }

  // The orientation belongs to the image; a variance block takes it from its image and only
  // reads its own when the image is not in the file.
  QmrLong orientation = 1;
  Lookup ori = header_long(in, number, 1, "RasterOrientation", &orientation);
  if (ori == Lookup::Missing && chain != 1) {
    ori = header_long(in, number, chain, "RasterOrientation", &orientation);
  }
  if (ori == Lookup::Bad) {
    fail("bad RasterOrientation in image %" PRId32 " of %s", number, in.name());
  }
  if (ori == Lookup::Missing) orientation = 1;

  // The library reads the array as float in its stored raster configuration made normal; the
  // array stays in the library's buffer, so that the image is held only once.
  QmrLong dim[3] = {2, 0, 0};
  QmrLong* pdim = dim;
  std::size_t size = 0;
  void* pdata = nullptr;
  qmr_read_data(in.stream(), number, chain, &pdim, &size, &pdata, MFloat, &err, &status);
  if (status != status_success) {
    if (err == NotNdData) {
      fail("%s %" PRId32 " of %s is not two-dimensional", what, number, in.name());
    }
    fail("cannot read %s %" PRId32 " of %s (%s)", what, number, in.name(), error_name(err).c_str());
  }
  if (dim[1] < 1 || dim[2] < 1) {
    fail("%s %" PRId32 " of %s has no pixels (%" PRId32 " x %" PRId32 ")", what, number, in.name(),
         dim[1], dim[2]);
  }
  const std::size_t count = static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]);
  if (pdata == nullptr || size / sizeof(float) < count) {
    fail("cannot read %s %" PRId32 " of %s", what, number, in.name());
  }
  image.data = std::span<const float>(static_cast<const float*>(pdata), count);
  if (!qmr2png::normal_layout(dim[1], dim[2], orientation, &image.layout)) {
    fail("invalid RasterOrientation %" PRId32 " in image %" PRId32 " of %s", orientation, number,
         in.name());
  }
  return image;
}

qmr2png::Scale choose_scale(const Image& image, const Options& o) {
  qmr2png::Scale scale;
  scale.log = o.log;
  const double p[2] = {o.pmin, o.pmax};
  double at[2] = {0.0, 0.0};
  std::size_t n = 0;
  if (!o.has_min || !o.has_max) n = qmr2png::percentiles(image.data, image.rule, o.log, p, at);
  if (n == 0) {
    // Nothing to take limits from: any limits do, as long as a log scale can use them.
    at[0] = o.log ? 1.0 : 0.0;
    at[1] = o.log ? 10.0 : 1.0;
  }
  scale.lo = o.has_min ? o.min : at[0];
  scale.hi = o.has_max ? o.max : at[1];
  return scale;
}

// libpng reports errors through this: the text is kept and control returns to the setjmp of
// write_png.
void on_png_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  *text = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Writes through stdio like libpng's own writer, but reports a failed write with the system's
// reason instead of a bare "Write Error".
void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, out) != length) png_error(png, std::strerror(errno));
}

void on_png_flush(png_structp png) {
  auto* out = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fflush(out) != 0) png_error(png, std::strerror(errno));
}

// Writes the picture row by row into `out`. `row` is allocated by the caller, so that nothing
// here needs a destructor when libpng jumps back. Returns false with `error` set on failure.
bool write_png(std::FILE* out, const Image& image, const qmr2png::Scale& scale,
               const qmr2png::Palette& palette, std::vector<std::uint8_t>& row,
               std::string& error) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (png == nullptr) {
    error = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "cannot create the PNG writer";
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, on_png_write, on_png_flush);
  // The default limits are meant for reading untrusted files; any size PNG allows is written.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.layout.width),
               static_cast<png_uint_32>(image.layout.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::int32_t j = 0; j < image.layout.height; ++j) {
    qmr2png::render_row(image.data, image.layout, j, image.rule, scale, palette, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const Input in(o.input);
  const Image image = read_image(in, o);
  const qmr2png::Scale scale = choose_scale(image, o);
  qmr2png::Palette palette;
  palette.table = qmr2png::colour_table(o.cmap);
  palette.dummy = o.dummy;

  std::vector<std::uint8_t> row;
  try {
    row.resize(3 * static_cast<std::size_t>(image.layout.width));
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }

  // The input is read completely before the output is touched: a bad input leaves an existing
  // picture as it was.
  const bool to_stdout = std::strcmp(o.output, "-") == 0;
  std::FILE* out = to_stdout ? stdout : std::fopen(o.output, "wb");
  if (out == nullptr) fail("cannot write %s: %s", o.output, std::strerror(errno));
  struct stat st {};
  // Only a regular file is removed after a failure: never a device such as /dev/full.
  const bool regular = !to_stdout && fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);

  std::string error;
  bool ok = write_png(out, image, scale, palette, row, error);
  if (ok && std::fflush(out) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!to_stdout && std::fclose(out) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    if (regular) std::remove(o.output);
    fail("cannot write %s: %s", o.output, error.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fputs("qmr2png: out of memory\n", stderr);
    return 1;
  }
}
