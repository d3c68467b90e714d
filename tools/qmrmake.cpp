// qmrmake: writes a qmr file of float images whose pixels follow a formula, with header values
// given on the command line and optional variance blocks; made for tests and examples that
// need input files from a shell script.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

// Parses the options into counts, dimensions, key=value pairs and expressions, compiles the
// expressions, then writes the file one image at a time. Each image fills the shared pixel buffer,
// and the variance buffer if -e was given, then goes out as header values, image block and
// variance block. Expressions are compiled before the output is opened, and general header values
// are written before the first image. Command-line and expression faults return 2; evaluation and
// file faults return 1.
void usage(FILE* out) {
  std::fputs(
      "usage: qmrmake [options] file.qmr\n"
      "Writes a qmr file of 2-dimensional float images.\n"
      "  -n count      number of images (default 1)\n"
      "  -f first      number of the first image (default 1)\n"
      "  -d dim1 dim2  dimensions, dim1 the fast coordinate (default 4 4)\n"
      "  -m memory     memory (data chain) of the images, positive (default 1)\n"
      "  -v expr       pixel value: an expression of _i1 (column index from 0), _i2 (row\n"
      "                index from 0) and _n (image number) (default 0)\n"
      "  -e expr       also write a variance block (memory -memory) for every image, each\n"
      "                pixel the expression of _i1, _i2, _n and _v (the pixel value)\n"
      "  -k key=value  header value written into every image; may be repeated\n"
      "  -g key=value  header value of the general block, which the file then gets at its\n"
      "                head; may be repeated\n"
      "Exit status: 0 on success, 1 when the file cannot be written, 2 for a usage error.\n",
      out);
}

// The number has to use up the whole word, so leftover text makes it fail. The target is assigned
// before that check and is overwritten even on failure, which is harmless here because main then
// exits.
bool to_long(const char* text, std::int32_t* value) {
  int err = NumSuccess;
  const char* tail = nullptr;
  *value = num_str2long(text, &tail, &err);
  return err == NumSuccess && *tail == '\0';
}

// Compiles `expr` under `name` with the variables `names`; reports and returns null on error.
template <typename... Names>
NumProg* compile(const char* name, const char* expr, Names... names) {
  int err = NumSuccess;
  const char* tail = nullptr;
  // The count comes from the parameter pack, so it cannot drift from the names passed. Their order
  // fixes the order in which num_runprog takes the values.
  NumProg* prog =
      num_str2prog(name, expr, &tail, &err, static_cast<int>(sizeof...(names)), names...);
  if (err != NumSuccess || prog == nullptr || *tail != '\0') {
    char text[NumBUFLEN];
    num_errval2str(text, sizeof text, err);
    std::fprintf(stderr, "qmrmake: bad expression \"%s\" (%s)\n", expr, text);
    return nullptr;
  }
  return prog;
}

// Returns true on an error, so callers leave with `if (failed(...)) return 1`. No line end is
// added to the format, as the library's text brings its own.
bool failed(const char* what, const char* fname, int err, int status) {
  if (status == status_success) return false;
  std::fprintf(stderr, "qmrmake: %s failed in %s:%s", what, fname,
               qmr_report_data_error(err).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t count = 1;
  std::int32_t first = 1;
  std::int32_t dim1 = 4;
  std::int32_t dim2 = 4;
  std::int32_t memory = 1;
  const char* value_expr = "0";
  const char* variance_expr = nullptr;
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::pair<std::string, std::string>> general_keys;

  int i = 1;
  // Options end at the first word without a leading dash; a lone "-" also ends them and is taken
  // as the file name.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string opt = argv[i];
    // Words remaining after this option. With too few, as for a final "-n", no branch matches and
    // the last else reports the option.
    const int left = argc - i - 1;
    bool ok = true;
    if (opt == "-h" || opt == "--help") {
      usage(stdout);
      return 0;
    } else if (opt == "-n" && left >= 1) {
      ok = to_long(argv[++i], &count) && count >= 0;
    } else if (opt == "-f" && left >= 1) {
      ok = to_long(argv[++i], &first);
    } else if (opt == "-d" && left >= 2) {
      ok = to_long(argv[i + 1], &dim1) && to_long(argv[i + 2], &dim2) && dim1 > 0 && dim2 > 0;
      // Advanced separately because the && chain above may stop before reading the second
      // dimension.
      i += 2;
    } else if (opt == "-m" && left >= 1) {
      // Zero is the chain of the general block, and the negated number is used for the variance
      // blocks, so only positive values fit.
      ok = to_long(argv[++i], &memory) && memory > 0;
    } else if (opt == "-v" && left >= 1) {
      value_expr = argv[++i];
    } else if (opt == "-e" && left >= 1) {
      variance_expr = argv[++i];
    } else if ((opt == "-k" || opt == "-g") && left >= 1) {
      const std::string kv = argv[++i];
      const std::size_t eq = kv.find('=');
      // Splits at the first '=': "a=b=c" gives key "a" with value "b=c", "a=" gives an empty
      // value, and "=x" is refused.
      ok = eq != std::string::npos && eq > 0;
      if (ok) (opt == "-k" ? keys : general_keys).emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "qmrmake: bad option or value at \"%s\"\n", opt.c_str());
      usage(stderr);
      return 2;
    }
  }
  // Exactly one word must remain, so options placed after the file name are refused too.
  if (i != argc - 1) {
    usage(stderr);
    return 2;
  }
  const char* fname = argv[i];

  NumProg* value_prog = compile("qmrmake_value", value_expr, "i1", "i2", "n");
  if (value_prog == nullptr) return 2;
  NumProg* variance_prog = nullptr;
  if (variance_expr != nullptr) {
    variance_prog = compile("qmrmake_variance", variance_expr, "i1", "i2", "n", "v");
    if (variance_prog == nullptr) return 2;
  }

  int err = RoutineSucceeded;
  int status = status_success;
  qmr_general_block(general_keys.empty() ? 0 : 1);
  const int stream = qmr_open_data_file(fname, "new", &err, &status);
  if (failed("opening", fname, err, status)) return 1;
  // The general block takes values only while no image has been written.
  for (const auto& [key, value] : general_keys) {
    qmr_write_header_string(stream, 0, 0, key.c_str(), value.c_str(), &err, &status);
    if (failed("writing a general header value", fname, err, status)) return 1;
  }

  // Widened before multiplying, since 65536 x 65536 would overflow 32 bits.
  const auto pixels = static_cast<std::size_t>(dim1) * static_cast<std::size_t>(dim2);
  std::vector<float> data(pixels);
  std::vector<float> variance(variance_prog != nullptr ? pixels : 0);
  // The number of dimensions comes first, then the sizes with the fast coordinate leading.
  const QmrLong dim[3] = {2, dim1, dim2};

  // With a count of 0 the loop is skipped, and the file is still opened and closed.
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t n = first + k;
    for (std::int32_t i2 = 0; i2 < dim2; ++i2) {
      for (std::int32_t i1 = 0; i1 < dim1; ++i1) {
        // Column index runs fastest: with dim1 = 4, column 3 of row 2 lands at 2 * 4 + 3 = 11.
        const std::size_t at = static_cast<std::size_t>(i2) * static_cast<std::size_t>(dim1) +
                               static_cast<std::size_t>(i1);
        int perr = NumSuccess;
        const double v = num_runprog(value_prog, &perr, i1, i2, n);
        if (perr != NumSuccess) {
          std::fprintf(stderr, "qmrmake: pixel value failed at (%" PRId32 ",%" PRId32 ")\n", i1,
                       i2);
          return 1;
        }
        data[at] = static_cast<float>(v);
        if (variance_prog != nullptr) {
          // Receives the pixel value as the unrounded double, not the float just stored. Values
          // follow the order of the names given to compile.
          variance[at] = static_cast<float>(num_runprog(variance_prog, &perr, i1, i2, n, v));
          if (perr != NumSuccess) {
            std::fprintf(stderr, "qmrmake: variance failed at (%" PRId32 ",%" PRId32 ")\n", i1, i2);
            return 1;
          }
        }
      }
    }
    // These pairs go to the image's chain only; the variance block does not get them.
    for (const auto& [key, value] : keys) {
      qmr_write_header_string(stream, n, memory, key.c_str(), value.c_str(), &err, &status);
      if (failed("writing a header value", fname, err, status)) return 1;
    }
    qmr_write_data(stream, n, memory, dim, data.data(), MFloat, &err, &status);
    if (failed("writing an image", fname, err, status)) return 1;
    if (variance_prog != nullptr) {
      qmr_write_data(stream, n, -memory, dim, variance.data(), MFloat, &err, &status);
      if (failed("writing a variance block", fname, err, status)) return 1;
    }
  }

  qmr_close_data_file(stream, &err, &status);
  // A failed close counts as a failed write, so success is reported only after it.
  if (failed("closing", fname, err, status)) return 1;
  int perr = NumSuccess;
  num_rmprog(value_prog, &perr);
  if (variance_prog != nullptr) num_rmprog(variance_prog, &perr);
  return 0;
}
