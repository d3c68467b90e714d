// Recursive-descent parsers of double and long expressions. Double expressions append
// postfix instructions to a program; long expressions are evaluated while they are read.
//
// White space is never skipped inside an expression: any character a rule does not expect
// ends that rule, and the caller sees the rest as the tail.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmrpack/expr/numio.h"
#include "qmrpack/expr/numio_internal.h"

namespace qmrpack::detail {

namespace {

// Turns expression text into postfix programs or, for long expressions, directly into values. Each
// precedence level of the double grammar is a function that calls the next tighter one and emits
// its operator after the operands, from dpcondition down to dpfactor2. The rules share the cursor
// *ps, moved past what was read, and *perrval, which each caller checks before going on. The two
// grammars call each other: dpfactor2 uses lvfactor for a cast, and lvfactor runs temporary double
// programs. The nesting level is passed through both.
bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the operand count from numprog_nargs so that it matches the command. *perrval is written
// only on failure, so a successful call leaves the value as it was.
void emit(NumProg* program, int cmd, int* perrval, double value = 0.0, double* address = nullptr) {
  if (numprog_append_instruction(program, 0, cmd, numprog_nargs(cmd), value, address, nullptr))
    *perrval = NumMemoryAllocationError;
}

// Entering a deeper nesting level: refuses texts nested deeper than the stack can afford.
bool nest_ok(int level, int* perrval) {
  // Callers go on with level + 1 after this test, so the deepest level in use is NumMaxLevel
  // itself.
  if (level + 1 > NumMaxLevel) {
    *perrval = NumBadParenthesis;
    return false;
  }
  return true;
}

// Keeping the parenthesis in the name is what tells "atan(" from "atan2(" and "log(" from "log10("
// with a plain prefix comparison.
struct Function {
  const char* name;  // including the opening parenthesis
  int nargs;
  int cmd;
};

// Looked up in this order; none is a prefix of another.
constexpr Function kFunctions[] = {
    {"rad(", 1, NumRAD},
    {"deg(", 1, NumDEG},
    {"pi(", 0, NumPUSHVAL},
    {"sin(", 1, NumSIN},
    {"cos(", 1, NumCOS},
    {"tan(", 1, NumTAN},
    {"asin(", 1, NumASIN},
    {"acos(", 1, NumACOS},
    {"atan(", 1, NumATAN},
    {"atan2(", 2, NumATAN2},
    {"sinh(", 1, NumSINH},
    {"cosh(", 1, NumCOSH},
    {"tanh(", 1, NumTANH},
    {"floor(", 1, NumFLOOR},
    {"ceil(", 1, NumCEIL},
    {"abs(", 1, NumFABS},
    {"exp(", 1, NumEXP},
    {"log(", 1, NumLOG},
    {"log10(", 1, NumLOG10},
    {"pow(", 2, NumPOW},
    {"sqrt(", 1, NumSQRT},
    {"round(", 1, NumROUND},
    {"gamma(", 1, NumGAMMA},
    {"min(", 2, NumFMIN},
    {"max(", 2, NumFMAX},
    {"degC2K(", 1, NumDEGC2K},
    {"K2degC(", 1, NumK2DEGC},
    {"degF2K(", 1, NumDEGF2K},
    {"K2degF(", 1, NumK2DEGF},
    {"degK2K(", 1, NumDEGK2K},
    {"K2degK(", 1, NumK2DEGK},
    {"degF2degC(", 1, NumDEGF2DEGC},
    {"degC2degF(", 1, NumDEGC2DEGF},
};

void dpconstant_rule(NumProg* program, const char** ps, int* perrval);
void dpvariable(NumProg* program, const char** ps, int* perrval);
void dplogicsum(NumProg* program, const char** ps, int level, int* perrval);
// Needed ahead of its definition because dpfactor2 calls it for the "(double)" cast while lvfactor
// in turn calls the double rules.
NumLong lvfactor(const char** ps, int level, int* perrval);

// One double primary.
void dpfactor2(NumProg* program, const char** ps, int level, int* perrval) {
  const char* s = *ps;
  // Must come before the test for "(": otherwise "(double)" would be read as a parenthesised
  // expression that starts with the constant "d".
  if (starts_with(s, "(double)")) {
    // A long factor, evaluated now: "(double)(7/2)" is 3.
    *ps = s + 8;
    // A cast counts as a nesting level although it opens no lasting parenthesis, because
    // alternating casts recurse just like nested parentheses do.
    if (!nest_ok(level, perrval)) return;
    const NumLong v = lvfactor(ps, level + 1, perrval);
    if (*perrval) return;
    emit(program, NumPUSHVAL, perrval, static_cast<double>(v));
    return;
  }
  if (*s == '(') {
    if (!nest_ok(level, perrval)) return;
    *ps = s + 1;
    dpcondition(program, ps, level + 1, perrval);
    if (*perrval) return;
    if (**ps != ')') {
      *perrval = NumBadParenthesis;
      return;
    }
    ++*ps;
    return;
  }
  if (is_digit(*s) || *s == '.') {
    char* end = nullptr;
    // strtod takes the longest number it can: "1e3" is 1000, while "2_eV" stops at the "_". A lone
    // "." converts nothing, leaves end at s and is an error.
    const double v = std::strtod(s, &end);
    if (end == s) {
      *perrval = NumNoFloatNumber;
      return;
    }
    *ps = end;
    emit(program, NumPUSHVAL, perrval, v);
    return;
  }
  // Functions are tried before constants, since "min(" and "gamma(" also start with the names of
  // constants.
  if (isfunction(s)) {
    dpfunction(program, ps, level, perrval);
    return;
  }
  // An underscore where a primary should start marks a variable, whereas after a primary it
  // multiplies. "2__x" is therefore 2 times the variable x.
  if (isvariable(s)) {
    dpvariable(program, ps, perrval);
    return;
  }
  dpconstant_rule(program, ps, perrval);
}

// Unit product: "_" multiplies and binds tightest of all operators.
void dpfactor1_impl(NumProg* program, const char** ps, int level, int* perrval) {
  dpfactor2(program, ps, level, perrval);
  // Because this product is complete before any "/" is seen, "10/2_ms" divides by 0.002 and gives
  // 5000.
  while (!*perrval && **ps == '_') {
    ++*ps;
    dpfactor2(program, ps, level, perrval);
    if (*perrval) return;
    emit(program, NumMUL, perrval);
  }
}

void dpfactor0(NumProg* program, const char** ps, int level, int* perrval) {
  // A single "!" is taken, and it applies to the whole unit product: "!2_x" negates 2 times x.
  const bool negate = **ps == '!';
  if (negate) ++*ps;
  dpfactor1_impl(program, ps, level, perrval);
  if (!*perrval && negate) emit(program, NumNOT, perrval);
}

void dpterm(NumProg* program, const char** ps, int level, int* perrval) {
  dpfactor0(program, ps, level, perrval);
  while (!*perrval) {
    const char c = **ps;
    // NumInvalid stands for "no operator of this level" and ends the term without an error.
    // Otherwise the loop goes on, which groups from the left: "8/4/2" is 1.
    const int cmd = c == '*' ? NumMUL : c == '/' ? NumDIV : c == '%' ? NumREST : NumInvalid;
    if (cmd == NumInvalid) return;
    ++*ps;
    dpfactor0(program, ps, level, perrval);
    if (*perrval) return;
    emit(program, cmd, perrval);
  }
}

void dpexpression(NumProg* program, const char** ps, int level, int* perrval) {
  bool negate = false;
  if (**ps == '+') {
    ++*ps;
  } else if (**ps == '-') {
    negate = true;
    ++*ps;
  }
  dpterm(program, ps, level, perrval);
  if (*perrval) return;
  // The minus sign is applied after the whole first term, which matters for "%": "-7%3" is -(7%3)
  // = -1, while "(-7)%3" is 2, because NumREST follows the sign of the divisor.
  if (negate) {
    emit(program, NumNEG, perrval);
    if (*perrval) return;
  }
  for (;;) {
    const char c = **ps;
    if (c == '+' || c == '-') {
      ++*ps;
      dpterm(program, ps, level, perrval);
      if (*perrval) return;
      emit(program, c == '+' ? NumADD : NumSUB, perrval);
      if (*perrval) return;
      continue;
    }
    // A ")" at level 0 has no partner. At deeper levels it is left in place for dpfactor2 or
    // dpfunction, which consume it; other characters simply end the sum.
    if (c == ')' && level <= 0) *perrval = NumBadParenthesis;
    return;
  }
}

void dpcomparison(NumProg* program, const char** ps, int level, int* perrval) {
  dpexpression(program, ps, level, perrval);
  if (*perrval) return;
  const char* s = *ps;
  // One comparison at most is read: in "1<2<3" the rest "<3" is left to the caller.
  int cmd;
  if (s[0] == '<') {
    cmd = s[1] == '=' ? NumLE : NumLT;
  } else if (s[0] == '>') {
    cmd = s[1] == '=' ? NumGE : NumGT;
  } else {
    return;
  }
  *ps = s + (s[1] == '=' ? 2 : 1);
  dpexpression(program, ps, level, perrval);
  if (*perrval) return;
  emit(program, cmd, perrval);
}

void dpequality(NumProg* program, const char** ps, int level, int* perrval) {
  dpcomparison(program, ps, level, perrval);
  if (*perrval) return;
  const char* s = *ps;
  // A single "=" or "!" ends the rule quietly. Since the operands are comparisons, "1<2==1" means
  // (1<2)==1.
  if ((s[0] != '=' && s[0] != '!') || s[1] != '=') return;
  const int cmd = s[0] == '=' ? NumEQU : NumNEQ;
  *ps = s + 2;
  dpcomparison(program, ps, level, perrval);
  if (*perrval) return;
  emit(program, cmd, perrval);
}

void dplogicproduct(NumProg* program, const char** ps, int level, int* perrval) {
  dpequality(program, ps, level, perrval);
  // Both operands are computed before NumAND combines them, so a false left side does not skip the
  // right one. The same holds for "||" in dplogicsum.
  while (!*perrval && (*ps)[0] == '&' && (*ps)[1] == '&') {
    *ps += 2;
    dpequality(program, ps, level, perrval);
    if (*perrval) return;
    emit(program, NumAND, perrval);
  }
}

void dplogicsum(NumProg* program, const char** ps, int level, int* perrval) {
  dplogicproduct(program, ps, level, perrval);
  // Operands are complete "&&" chains, so "1||0&&0" is 1||(0&&0) = 1.
  while (!*perrval && (*ps)[0] == '|' && (*ps)[1] == '|') {
    *ps += 2;
    dplogicproduct(program, ps, level, perrval);
    if (*perrval) return;
    emit(program, NumOR, perrval);
  }
}

// "_name": the first variable in list order whose name is a prefix of the text.
void dpvariable(NumProg* program, const char** ps, int* perrval) {
  ++*ps;  // the "_"
  NumVar* var = nullptr;
  if (numprog_search_variable(program, *ps, &var, 1) != 0 || !var) {
    *perrval = NumNoVariable;
    return;
  }
  *ps += var->Key.size();
  ++var->Used;
  // Pushes the address rather than the present value, so the program sees whatever the variable
  // holds when it runs.
  emit(program, NumPUSHADDR, perrval, 0.0, &var->Value);
}

// The longest constant or unit name that starts the text.
void dpconstant_rule(NumProg* program, const char** ps, int* perrval) {
  if (!dpconstant_ready()) dpconstant_init();
  const DPConstant* c = nullptr;
  // dpfactor2 tries this rule last, so text that is no primary at all also ends up with
  // NumNoFloatNumber.
  if (dpconstant_search(*ps, &c, 1) != 0 || !c) {
    *perrval = NumNoFloatNumber;
    return;
  }
  if (numio_debug_level() > 0) {
    const char* key = c->Key.c_str();
    if (!c->Unit.empty() && !c->Quantity.empty())
      printf("  %s = %.15g %s (%s)\n", key, c->Value, c->Unit.c_str(), c->Quantity.c_str());
    else if (!c->Unit.empty())
      printf("  %s = %.15g %s\n", key, c->Value, c->Unit.c_str());
    else if (!c->Quantity.empty())
      printf("  %s = %.15g (%s)\n", key, c->Value, c->Quantity.c_str());
    else
      printf("  %s = %.15g\n", key, c->Value);
  }
  *ps += c->Key.size();
  // The number itself goes into the instruction, so later changes to the table do not affect the
  // program.
  emit(program, NumPUSHVAL, perrval, c->Value);
}

// --- long expressions -------------------------------------------------------------------

// 32-bit arithmetic that wraps like the hardware instead of overflowing into undefined
// behaviour.
NumLong wrap(std::int64_t v) { return static_cast<NumLong>(static_cast<std::uint32_t>(v)); }

// Converts a double to a long, refusing values outside the 32-bit range (and NaN).
NumLong to_long(double x, int* perrval) {
  // Written as a negated range test because both comparisons are false for NaN, which sends it
  // into the error branch. The cast below is thus reached only with values it can represent.
  if (!(x >= -2147483648.0 && x <= 2147483647.0)) {
    *perrval = NumIntegerOverflow;
    return 0;
  }
  return static_cast<NumLong>(x);
}

// Truncate drops the fraction towards zero, so -2.7 becomes -2. Round takes floor(x + 0.5), so
// halves go up: 2.5 becomes 3 and -2.5 becomes -2.
enum class Rounding { Truncate, Round };

// Evaluates at once what `parse` appends to a temporary program, then converts it.
template <typename Parse>
NumLong evaluate_double(Rounding rounding, int* perrval, Parse parse) {
  TempProg temp("lvfactor");
  parse(&temp.prog);
  if (*perrval) {
    numprog_report(&temp.prog, *perrval);
    return 0;
  }
  double x = dpprogram_run(&temp.prog, perrval);
  // Called before the error test because the report is also meant for successful runs at a high
  // debug level.
  numprog_report(&temp.prog, *perrval);
  if (*perrval) return 0;
  x = rounding == Rounding::Truncate ? std::trunc(x) : std::floor(x + 0.5);
  return to_long(x, perrval);
}

// Decimal digits at *ps, negated when `negative`; beyond the 32-bit range the number
// saturates at the nearest limit.
NumLong read_number(const char** ps, bool negative) {
  char* end = nullptr;
  long long v = std::strtoll(*ps, &end, 10);
  *ps = end;
  // strtoll itself saturates at LLONG_MAX, which is mapped to the opposite limit and then clamped.
  // "2147483648" gives 2147483647, but with `negative` set the same digits give -2147483648
  // exactly.
  if (negative) v = v == LLONG_MAX ? LLONG_MIN : -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<NumLong>(v);
}

NumLong lvfactor(const char** ps, int level, int* perrval) {
  const char* s = *ps;
  if (starts_with(s, "(long int)") || starts_with(s, "(round)")) {
    // The second character tells the two casts apart; 10 and 7 are the lengths of their texts.
    const bool trunc = s[1] == 'l';
    *ps = s + (trunc ? 10 : 7);
    if (!nest_ok(level, perrval)) return 0;
    // The cast covers one unit product and no more: "(round)2.5*2" rounds 2.5 to 3 first and then
    // multiplies to 6.
    return evaluate_double(trunc ? Rounding::Truncate : Rounding::Round, perrval,
                           [&](NumProg* p) { dpfactor1_impl(p, ps, level + 1, perrval); });
  }
  if (*s == '(') {
    if (!nest_ok(level, perrval)) return 0;
    *ps = s + 1;
    const NumLong v = lvexpression(ps, level + 1, perrval);
    if (*perrval) return v;
    if (**ps != ')') {
      *perrval = NumBadParenthesis;
      return v;
    }
    ++*ps;
    return v;
  }
  // Reads decimal digits only. In "2.7" the number is 2, and the "." then makes lvexpression
  // report NumScanError.
  if (is_digit(*s)) return read_number(ps, false);
  if (isfunction(s)) {
    return evaluate_double(Rounding::Round, perrval,
                           [&](NumProg* p) { dpfunction(p, ps, level, perrval); });
  }
  static const struct {
    const char* word;
    NumLong value;
  } kWords[] = {{"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}};
  // Words are compared without regard to case and before constants. Only their own length is
  // compared, so "yes+1" continues at the "+".
  for (const auto& w : kWords) {
    const std::size_t n = std::strlen(w.word);
    if (num_strncasecmp(s, w.word, n) == 0) {
      *ps = s + n;
      return w.value;
    }
  }
  // Constants are rounded to whole numbers: "hr" is 3600, but "mm" becomes 0.
  return evaluate_double(Rounding::Round, perrval,
                         [&](NumProg* p) { dpconstant_rule(p, ps, perrval); });
}

// A term; with `negative_number` its first factor is a number that carries the expression's
// leading minus sign.
NumLong lvterm(const char** ps, int level, int* perrval, bool negative_number = false) {
  NumLong v = negative_number ? read_number(ps, true) : lvfactor(ps, level, perrval);
  while (!*perrval) {
    const char op = **ps;
    if (op != '*' && op != '/' && op != '%') break;
    ++*ps;
    const NumLong w = lvfactor(ps, level, perrval);
    if (*perrval) break;
    if (op == '*') {
      // The product is formed in 64 bits and cut back to 32: 65536*65536 gives 0.
      v = wrap(static_cast<std::int64_t>(v) * w);
      continue;
    }
    if (w == 0) {
      *perrval = NumDivByZero;
      break;
    }
    if (w == -1) {
      // The one quotient that leaves the range: -2147483648 / -1.
      if (op == '/' && v == INT32_MIN) {
        *perrval = NumIntegerOverflow;
        break;
      }
      // Handled apart from the general case because the smallest long % -1 is undefined in C++ as
      // well; any remainder by -1 is 0.
      v = op == '/' ? -v : 0;
      continue;
    }
    // Integer division truncates, so "(-7)%3" is -1 here, unlike the 2 of a double expression.
    v = op == '/' ? v / w : v % w;
  }
  return v;
}

}  // namespace

// Looks only at the shape, letters or digits followed by "(", so an unknown name is reported later
// by dpfunction. A bare "(" passes too, which is why callers test for it first.
bool isfunction(const char* s) {
  if (is_digit(*s)) return false;
  while (std::isalnum(static_cast<unsigned char>(*s))) ++s;
  return *s == '(';
}

bool isvariable(const char* s) { return *s == '_'; }

void dpcondition(NumProg* program, const char** ps, int level, int* perrval) {
  *perrval = NumSuccess;
  dplogicsum(program, ps, level, perrval);
  // The parts are logic sums, so a second condition inside one of them needs parentheses.
  if (*perrval || **ps != '?') return;
  ++*ps;
  dplogicsum(program, ps, level, perrval);
  if (*perrval) return;
  if (**ps != ':') {
    *perrval = NumScanError;
    return;
  }
  ++*ps;
  dplogicsum(program, ps, level, perrval);
  if (*perrval) return;
  // All three parts have been emitted by now, and NumIF picks between values that are already
  // computed.
  emit(program, NumIF, perrval);
}

// Starts with a cleared error value, whereas dpfactor1_impl relies on its caller for that.
void dpfactor1(NumProg* program, const char** ps, int level, int* perrval) {
  *perrval = NumSuccess;
  dpfactor1_impl(program, ps, level, perrval);
}

void dpfunction(NumProg* program, const char** ps, int level, int* perrval) {
  *perrval = NumSuccess;
  const Function* f = nullptr;
  for (const Function& candidate : kFunctions) {
    if (starts_with(*ps, candidate.name)) {
      f = &candidate;
      break;
    }
  }
  if (!f) {
    *perrval = NumNoFloatFunction;
    return;
  }
  *ps += std::strlen(f->name);
  if (f->nargs > 0 && !nest_ok(level, perrval)) return;
  for (int i = 0; i < f->nargs; ++i) {
    if (i > 0) {
      // Missing arguments show up here: "pow(2)" yields NumCommaExpected. Surplus ones, as in
      // "sin(1,2)", fail at the closing parenthesis instead.
      if (**ps != ',') {
        *perrval = NumCommaExpected;
        return;
      }
      ++*ps;
    }
    dpcondition(program, ps, level + 1, perrval);
    if (*perrval) return;
  }
  if (**ps != ')') {
    *perrval = NumBadParenthesis;
    return;
  }
  ++*ps;
  // Of the functions in the table only "pi(" carries NumPUSHVAL; it has no operand and pushes the
  // constant.
  if (f->cmd == NumPUSHVAL)
    emit(program, NumPUSHVAL, perrval, NUM_PI);
  else
    emit(program, f->cmd, perrval);
}

NumLong lvexpression(const char** ps, int level, int* perrval) {
  *perrval = NumSuccess;
  bool negate = false;
  if (**ps == '+') {
    ++*ps;
  } else if (**ps == '-') {
    negate = true;
    ++*ps;
  }
  // A leading minus sign in front of a number is read with the number, so that
  // "-2147483648" (the text num_long2str writes for the smallest long) reads back as itself
  // rather than as the negated saturated 2147483647. In 32-bit arithmetic negating the first
  // factor gives the same term as negating the whole term, so nothing else changes.
  const bool negative_number = negate && is_digit(**ps);
  NumLong v = lvterm(ps, level, perrval, negative_number);
  if (*perrval) return v;
  if (negate && !negative_number) v = wrap(-static_cast<std::int64_t>(v));
  for (;;) {
    const char c = **ps;
    if (c == '+' || c == '-') {
      ++*ps;
      const NumLong w = lvterm(ps, level, perrval);
      if (*perrval) return v;
      // Sums wrap as products do: "2147483647+1" gives -2147483648.
      v = wrap(c == '+' ? static_cast<std::int64_t>(v) + w : static_cast<std::int64_t>(v) - w);
      continue;
    }
    // Stricter than the double grammar: only these characters may follow a complete expression, so
    // "3<4" is a NumScanError rather than 3 with a tail.
    if (c == '\0' || c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) return v;
    if (c == ')') {
      if (level <= 0) *perrval = NumBadParenthesis;
      return v;
    }
    *perrval = NumScanError;
    return v;
  }
}

}  // namespace qmrpack::detail
