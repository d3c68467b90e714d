// numcalc: evaluates expressions of the expression language from the command line, as double
// and as long expressions, and shows value, unparsed tail and error text of each.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmrpack/expr/numio.h"

namespace {

void usage(FILE* out) {
  fputs(
      "usage: numcalc [-n digits] [-u unit] [-d | -l] expression ...\n"
      "       numcalc -c\n"
      "Evaluates each expression as a double and as a long expression and prints\n"
      "value, unparsed tail and error text.\n"
      "  -n digits  significant digits of double values (default 15)\n"
      "  -u unit    also write double values in this unit (for example mm or keV)\n"
      "  -d         double evaluation only\n"
      "  -l         long evaluation only\n"
      "  -c         list the constants and units\n"
      "Exit status: 0 when every expression evaluated as asked and read its whole\n"
      "text: with -d as a double, with -l as a long expression, and without them as\n"
      "either (the other line then tells why it is not that kind); 1 otherwise, 2 for\n"
      "a usage error.\n",
      out);
}

// Prints the error and tail part of a result line; returns whether all went well.
bool print_outcome(int err, const char* tail) {
  char text[NumBUFLEN];
  num_errval2str(text, sizeof text, err);
  if (*tail) printf("  tail \"%s\"", tail);
  if (err) printf("  error %d: %s", err, text);
  printf("\n");
  return err == NumSuccess && *tail == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  int digits = 15;
  const char* unit = nullptr;
  bool want_double = true;
  bool want_long = true;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const char* opt = argv[i];
    if (!std::strcmp(opt, "--")) {
      ++i;
      break;
    }
    if (!std::strcmp(opt, "-h") || !std::strcmp(opt, "--help")) {
      usage(stdout);
      return 0;
    }
    if (!std::strcmp(opt, "-c")) {
      dpconstant_init();
      dpconstant_print(stdout, 1, 0);
      return 0;
    }
    if (!std::strcmp(opt, "-d")) {
      want_long = false;
    } else if (!std::strcmp(opt, "-l")) {
      want_double = false;
    } else if ((!std::strcmp(opt, "-n") || !std::strcmp(opt, "-u")) && i + 1 < argc) {
      if (opt[1] == 'u') {
        unit = argv[++i];
        continue;
      }
      int err = 0;
      const char* tail = nullptr;
      digits = num_str2long(argv[++i], &tail, &err);
      if (err || *tail || digits < 1 || digits > 80) {
        fprintf(stderr, "numcalc: bad number of digits: %s\n", argv[i]);
        return 2;
      }
    } else {
      // Anything else starting with "-" is an expression such as -2*3.
      break;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }

  bool ok = true;
  for (; i < argc; ++i) {
    const char* expr = argv[i];
    printf("%s\n", expr);
    // Without -d or -l an expression is asked for as either kind: a double expression is no
    // long one (a unit, a fraction) and the casts and words of long expressions are no double
    // ones, so it fails only when neither reading succeeds.
    bool double_ok = false;
    bool long_ok = false;
    bool unit_ok = true;  // a value that cannot be written in the unit of -u always fails
    if (want_double) {
      int err = 0;
      const char* tail = "";
      const double v = num_str2double(expr, &tail, &err);
      char number[NumBUFLEN];
      printf("  double = %s", double2s(number, v, digits) ? number : "?");
      if (unit && !err) {
        char inunit[NumBUFLEN];
        int uerr = 0;
        if (num_double2str(inunit, sizeof inunit, v, unit, digits, &uerr)) {
          printf(" = %s", inunit);
        } else {
          char text[NumBUFLEN];
          printf(" (unit %s: %s)", unit, num_errval2str(text, sizeof text, uerr));
          unit_ok = false;
        }
      }
      double_ok = print_outcome(err, tail);
    }
    if (want_long) {
      int err = 0;
      const char* tail = "";
      const NumLong v = num_str2long(expr, &tail, &err);
      printf("  long   = %" PRId32, v);
      long_ok = print_outcome(err, tail);
    }
    ok = (double_ok || long_ok) && unit_ok && ok;
  }
  return ok ? 0 : 1;
}
