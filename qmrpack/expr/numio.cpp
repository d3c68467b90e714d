// Evaluation entry points, writing numbers as text, error texts, and the module's settings.

#include "qmrpack/expr/numio.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qmrpack/expr/numio_internal.h"

namespace {

// Copies at most buflen-1 characters of `text` and terminates.
char* copy_text(char* buffer, NumULong buflen, const char* text) {
  // Callers must rule out a `buflen` of 0 first: `buflen - 1` is unsigned and would wrap to
  // 4294967295, lifting the limit. With `buflen` 4, "success" becomes "suc".
  const std::size_t n = std::min<std::size_t>(std::strlen(text), buflen - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

// The cast keeps bytes above 127 from reaching `isspace` as negative values, for which its
// behaviour is undefined.
const char* skip_space(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

}  // namespace

namespace qmrpack::detail {

void reset_state() {
  numio_debug_ref() = 0;
  dpconstant_free();
  reset_registry();
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

void numio_debug(int debug) { numio_debug_ref() = debug; }

const char* numio_version() {
  return "numio : V1.35 2012-04-11 (expressions, constants and units)";
}

// Compiles the text into a temporary program and runs it once, so single evaluations and stored
// programs share the same parser and interpreter.
double num_str2double(const char* str, const char** tail, int* perrval) {
  int err = NumSuccess;
  double value = 0.0;
  const char* s = skip_space(str ? str : "");
  TempProg temp("str2double");
  try {
    // Parsing moves `s` forward, and the program is run only if parsing succeeded.
    dpcondition(&temp.prog, &s, 0, &err);
    if (!err) value = dpprogram_run(&temp.prog, &err);
  } catch (const std::bad_alloc&) {
    err = NumMemoryAllocationError;
  }
  // Set on success and failure alike. Text left behind the expression raises no error here, so a
  // caller that wants the whole string used must look at `tail`.
  if (tail) *tail = s;
  numprog_report(&temp.prog, err);
  if (perrval) *perrval = err;
  return err ? 0.0 : value;
}

// Unlike `num_str2double`, this computes the value while parsing, with no program in between, and
// hands back whatever was reached when an error stops it.
NumLong num_str2long(const char* str, const char** tail, int* perrval) {
  int err = NumSuccess;
  NumLong value = 0;
  const char* s = skip_space(str ? str : "");
  try {
    value = lvexpression(&s, 0, &err);
  } catch (const std::bad_alloc&) {
    err = NumMemoryAllocationError;
  }
  if (tail) *tail = s;
  if (perrval) *perrval = err;
  return value;
}

char* double2s(char* buffer, double value, int ndigits) {
  if (!buffer) return nullptr;
  int n = ndigits < 0 ? -ndigits : ndigits;
  // The cap keeps the longest result, with sign, point, leading zeros and exponent, within
  // NumBUFLEN characters.
  if (n > 80) n = 80;
  // "%.*g" with precision n prints what "%.<n>lg" would; n = 0 keeps the plain "%lg" default
  // of 6 digits (a precision of 0 would print one digit).
  const int len = n > 0 ? snprintf(buffer, NumBUFLEN, "%.*g", n, value)
                        : snprintf(buffer, NumBUFLEN, "%g", value);
  return len > 0 ? buffer : nullptr;
}

char* num_long2str(char* buffer, NumULong buflen, NumLong value, int* perrval) {
  char text[NumBUFLEN];
  // The number goes into a local buffer first, so a short `buffer` cuts the text instead of
  // failing: 12345 with `buflen` 4 gives "123".
  if (!buffer || buflen == 0 || snprintf(text, sizeof text, "%" PRId32, value) <= 0) {
    if (perrval) *perrval = NumWriteError;
    return nullptr;
  }
  if (perrval) *perrval = NumSuccess;
  return copy_text(buffer, buflen, text);
}

char* num_double2str(char* buffer, NumULong buflen, double value, const char* unit, int ndigits,
                     int* perrval) {
  int err = NumSuccess;
  char number[NumBUFLEN];
  auto fail = [&](int e) -> char* {
    if (perrval) *perrval = e;
    return nullptr;
  };
  if (!buffer || buflen == 0) return fail(NumWriteError);

  if (!unit || !*unit) {
    if (!double2s(number, value, ndigits)) return fail(NumWriteError);
    if (perrval) *perrval = NumSuccess;
    return copy_text(buffer, buflen, number);
  }

  // The unit is itself an expression, so "mm" and a compound such as "1+mm" both work, and its
  // errors are passed on.
  const double unitvalue = num_str2double(unit, nullptr, &err);
  if (err) return fail(err);
  if (unitvalue == 0.0) return fail(NumDivByZero);

  // A unit whose product with 0 is 0 is a plain factor and can follow "_" directly; any
  // other (say "1+mm") needs parentheses to read back as the same value.
  std::string zero;
  try {
    zero = std::string("0_") + unit;
  } catch (const std::bad_alloc&) {
    return fail(NumMemoryAllocationError);
  }
  // For "1+mm" the text "0_1+mm" yields the value of mm, not 0, so the parentheses are needed;
  // "0_mm" yields 0.
  const double offset = num_str2double(zero.c_str(), nullptr, &err);
  if (err) return fail(err);
  const bool plain = offset == 0.0;

  if (!double2s(number, value / unitvalue, ndigits)) return fail(NumWriteError);
  // The extra 2 are "_" and the NUL, the extra 4 also count both parentheses. For 0.005 in "mm"
  // the text "5_mm" needs 1 + 2 + 2 = 5. Too short a buffer is refused, since a cut unit could
  // read back as another value.
  const std::size_t need = std::strlen(number) + std::strlen(unit) + (plain ? 2 : 4);
  if (buflen < need) return fail(NumWriteError);
  snprintf(buffer, buflen, plain ? "%s_%s" : "%s_(%s)", number, unit);
  if (perrval) *perrval = NumSuccess;
  return buffer;
}

char* num_errval2str(char* buffer, NumULong buflen, int errval) {
  if (!buffer || buflen == 0) return nullptr;
  // Indexed by error value, so the order must follow the Num... error constants from 0 to 16.
  static const char* const kTexts[] = {
      "success",
      "memory allocation failed",
      "error scanning expression",
      "missing comma in expression",
      "bad parenthesis in expression",
      "expression is not a float number",
      "unknown float function in expression",
      "domain error",
      "expression is not an integer number",
      "integer overflow",
      "division by zero",
      "error writing value",
      "undefined variable",
      nullptr,  // NumVariableError has no text of its own
      "error creating program",
      "unknown program instruction",
      "not enough program registers",
  };
  const char* text = "unknown error value";
  // The sign is tested before the cast, which would turn a negative value into a huge index. The
  // null entry at 13 keeps the "unknown error value" text.
  if (errval >= 0 && static_cast<std::size_t>(errval) < std::size(kTexts) && kTexts[errval])
    text = kTexts[errval];
  return copy_text(buffer, buflen, text);
}

int num_strncasecmp(const char* s1, const char* s2, std::size_t n) {
  // Equal to strcmp on the lowered copies of the first n characters, without the copies.
  if (!s1) s1 = "";
  if (!s2) s2 = "";
  for (std::size_t i = 0; i < n; ++i) {
    const int c1 = std::tolower(static_cast<unsigned char>(s1[i]));
    const int c2 = std::tolower(static_cast<unsigned char>(s2[i]));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    // Both characters are equal here, so both strings end together; going on would read past their
    // terminators. "KM" and "km2" give 0 for `n` = 2 and -1 for `n` = 3.
    if (c1 == '\0') return 0;
  }
  return 0;
}
