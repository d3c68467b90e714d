#pragma once
// Internals of the expression module shared by its .cpp files and its tests: the program
// records, the registry, the grammar routines and the instruction semantics.

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qmrpack/expr/gamma.h"
#include "qmrpack/expr/numio.h"

struct NumVar {
  std::string Key;
  double Value = 0.0;
  int Used = 0;
};

namespace qmrpack::detail {

/// One step of the executable form of a compiled program: an instruction code plus, for
/// two-operand instructions, a form telling where the operands come from (see FastForm), so
/// that the common pairs and triples of pushes and an operator cost one dispatch.
struct FastOp {
  int Op = 0;
  double Value = 0.0;
  const double* Address = nullptr;
  double Value2 = 0.0;  // second constant of the fused linear steps
};

}  // namespace qmrpack::detail

struct NumProg {
  std::string Name;
  // A deque keeps the addresses of the variables' values stable while variables are added:
  // PUSHADDR instructions point at them.
  std::deque<NumVar> VariableList;
  // Accumulator Number k is element k-1. The list never shrinks while the program lives.
  std::vector<double> AccumulatorList;
  // Number of the top accumulator; 0 when the stack is empty.
  std::size_t CurrentAccumulator = 0;
  std::vector<NumInstr> InstructionList;
  std::vector<NumInstr> CompiledList;
  // Executable form of InstructionList and the stack depth it needs; built after compilation.
  // Empty: the program runs through the step interpreter.
  std::vector<qmrpack::detail::FastOp> Code;
  std::size_t CodeDepth = 0;
  // Addresses of the variables' values in list order, for setting them per run.
  std::vector<double*> VariableValues;
  // Bounds of Code and VariableValues, loaded once per run (null while Code is empty).
  const qmrpack::detail::FastOp* CodeBegin = nullptr;
  const qmrpack::detail::FastOp* CodeEnd = nullptr;
  double* const* VarsBegin = nullptr;
  double* const* VarsEnd = nullptr;
  int VarsCount = 0;
  // Whether every step of Code computes inline (no call into the math library).
  bool CodeSimple = false;
  bool Registered = false;
};

namespace qmrpack::detail {

/// The module's debug level. Inline so that a per-pixel run tests it without a call.
inline int& numio_debug_ref() {
  static int level = 0;
  return level;
}
inline int numio_debug_level() { return numio_debug_ref(); }

/// Forgets all registered programs, the constants table and the debug level.
void reset_state();

/// Number of entries in the constants table (builds it first).
int dpconstant_count();
/// Whether the constants table has been built completely.
bool dpconstant_ready();

// Per-file parts of reset_state().
void reset_registry();

// Registry and records.
int numprog_init();
int numprog_insert(const char* Name, NumProg** pprogram);
int numprog_search(const char* Name, NumProg** pprogram);
NumProg* numprog_new(const char* Name);
int numprog_free(NumProg* program);
int numprog_remove(const char* Name);
int numprog_append_variable(NumProg* program, const char* Key, double InitValue,
                            NumVar** pvariable);
int numprog_search_variable(NumProg* program, const char* Key, NumVar** pvariable, int mode);
double* numprog_up_accumulator(NumProg* program, double Value);
double* numprog_down_accumulator(NumProg* program);
int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction);
int numprog_free_instruction_list(NumProg* program, int mode);
bool numprog_checkvar(const char* Key);

/// A temporary program that belongs to one evaluation and never enters the registry, so
/// that nested evaluations (casts inside casts) cannot free a program still being parsed.
struct TempProg {
  NumProg prog;
  explicit TempProg(const char* name) { prog.Name = name; }
};

// Running and compiling.
int dpprogram_step(NumProg* program, const NumInstr* instruction, int* perrval);
double dpprogram_run(NumProg* program, int* perrval);
/// Folds the constant run of instructions starting at index `first` of the InstructionList
/// and emits the instruction that stops it. Returns the index of that instruction, or the
/// list's length when the run reached the end.
std::size_t dpprogram_optimize(NumProg* program, std::size_t first, int* perrval);
int dpprogram_compile(NumProg* program, int* perrval);
/// Builds the executable form of the program's InstructionList.
void dpprogram_prepare(NumProg* program);
/// Forgets the executable form of a program.
void clear_code(NumProg* program);
/// Runs the executable form; the variables hold their values already.
double dpprogram_run_fast(NumProg* program, int* perrval);

/// Prints a program that failed or, at debug level above 2, any evaluated program.
void numprog_report(NumProg* program, int errval);

// Grammar routines of double expressions: each appends the instructions of what it reads.
void dpcondition(NumProg* program, const char** ps, int level, int* perrval);
void dpfactor1(NumProg* program, const char** ps, int level, int* perrval);
void dpfunction(NumProg* program, const char** ps, int level, int* perrval);
bool isfunction(const char* s);
bool isvariable(const char* s);

// Long expressions.
NumLong lvexpression(const char** ps, int level, int* perrval);

// Operator values shared by the step interpreter and the executable form. They return the
// value together with an error value (NumSuccess, or the error for operands outside the
// domain), so that inlined into a loop the value can stay in a register. They are always
// inlined: with a constant instruction code the switch disappears.

struct NumResult {
  double value;
  int err;
};

inline NumResult num_ok(double v) { return {v, NumSuccess}; }
inline NumResult num_fail(int err) { return {0.0, err}; }
inline NumResult num_bool(bool b) { return num_ok(b ? 1.0 : 0.0); }

[[gnu::always_inline]] inline NumResult num_unary(int cmd, double x) {
  switch (cmd) {
    case NumNEG:
      return num_ok(-x);
    case NumNOT:
      return num_bool(x == 0.0);
    case NumRAD:
      return num_ok(x * 0.017453292519943295);
    case NumDEG:
      return num_ok(x * 57.29577951308232);
    case NumSIN:
      return num_ok(std::sin(x));
    case NumCOS:
      return num_ok(std::cos(x));
    case NumTAN:
      return num_ok(std::tan(x));
    case NumASIN:
      return std::fabs(x) <= 1.0 ? num_ok(std::asin(x)) : num_fail(NumDomainError);
    case NumACOS:
      return std::fabs(x) <= 1.0 ? num_ok(std::acos(x)) : num_fail(NumDomainError);
    case NumATAN:
      return num_ok(std::atan(x));
    case NumSINH:
      return num_ok(std::sinh(x));
    case NumCOSH:
      return num_ok(std::cosh(x));
    case NumTANH:
      return num_ok(std::tanh(x));
    case NumFLOOR:
      return num_ok(std::floor(x));
    case NumCEIL:
      return num_ok(std::ceil(x));
    case NumFABS:
      return num_ok(std::fabs(x));
    case NumEXP:
      return num_ok(std::exp(x));
    case NumLOG:
      return x > 0.0 ? num_ok(std::log(x)) : num_fail(NumDomainError);
    case NumLOG10:
      return x > 0.0 ? num_ok(std::log10(x)) : num_fail(NumDomainError);
    // A NaN fails the test too.
    case NumSQRT:
      return x >= 0.0 ? num_ok(std::sqrt(x)) : num_fail(NumDomainError);
    case NumROUND:
      return num_ok(std::floor(x + 0.5));
    case NumGAMMA:
      return num_ok(qmrpack::gamma(x));
    case NumDEGC2K:
      return num_ok(x + 273.15);
    case NumK2DEGC:
      return num_ok(x - 273.15);
    case NumDEGF2K:
      return num_ok((x - 32.0) * 0.5555555555555556 + 273.15);
    case NumK2DEGF:
      return num_ok((x - 273.15) * 1.8 + 32.0);
    case NumDEGK2K:
    case NumK2DEGK:
      return num_ok(x);
    case NumDEGF2DEGC:
      return num_ok((x - 32.0) * 0.5555555555555556);
    case NumDEGC2DEGF:
      return num_ok(x * 1.8 + 32.0);
    default:
      return num_fail(NumNoInstruction);
  }
}

[[gnu::always_inline]] inline NumResult num_pow(double a, double b) {
  if (b == 0.0) return num_ok(1.0);
  if (a > 0.0) return num_ok(b > 0.0 ? std::pow(a, b) : 1.0 / std::pow(a, -b));
  if (a == 0.0) return b > 0.0 ? num_ok(0.0) : num_fail(NumDomainError);
  // Negative or NaN base: only integral exponents.
  if (std::floor(b + 0.5) != b) return num_fail(NumDomainError);
  return num_ok(b > 0.0 ? std::pow(a, b) : 1.0 / std::pow(a, -b));
}

[[gnu::always_inline]] inline NumResult num_binary(int cmd, double a, double b) {
  switch (cmd) {
    case NumMUL:
      return num_ok(a * b);
    case NumADD:
      return num_ok(a + b);
    case NumSUB:
      return num_ok(a - b);
    case NumDIV:
      return b == 0.0 ? num_fail(NumDivByZero) : num_ok(a / b);
    // A remainder with the sign of b.
    case NumREST:
      return b == 0.0 ? num_fail(NumDivByZero) : num_ok(a - b * std::floor(a / b));
    case NumEQU:
      return num_bool(a == b);
    case NumNEQ:
      return num_bool(a != b);
    case NumLE:
      return num_bool(a <= b);
    case NumLT:
      return num_bool(a < b);
    case NumGE:
      return num_bool(a >= b);
    case NumGT:
      return num_bool(a > b);
    case NumAND:
      return num_bool(a != 0.0 && b != 0.0);
    case NumOR:
      return num_bool(!(a == 0.0 && b == 0.0));
    case NumATAN2:
      return num_ok(std::atan2(a, b));
    case NumPOW:
      return num_pow(a, b);
    case NumFMIN:
      return num_ok(a < b ? a : b);
    case NumFMAX:
      return num_ok(a > b ? a : b);
    default:
      return num_fail(NumNoInstruction);
  }
}

/// Number of stack operands an instruction code consumes; -1 for an invalid code.
int numprog_nargs(int cmd);

}  // namespace qmrpack::detail
