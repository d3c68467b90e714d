#pragma once
// Internals of the expression module shared by its .cpp files and its tests: the program
// records, the registry, the grammar routines and the instruction semantics.

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qmrpack/gamma.h"
#include "qmrpack/numio.h"

struct NumVar {
  std::string Key;
  double Value = 0.0;
  int Used = 0;
};

namespace qmrpack::detail {

/// One step of the executable form of a compiled program. Besides the plain instructions it
/// has forms of the two-operand ones whose right operand is a constant or a variable, so that
/// the common `PUSHVAL c; OP` and `PUSHADDR x; OP` pairs cost one dispatch.
struct FastOp {
  int Op = 0;
  double Value = 0.0;
  const double* Address = nullptr;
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
  std::vector<qmrpack::detail::FastOp> Code;
  std::size_t CodeDepth = 0;
  // Addresses of the variables' values in list order, for setting them per run.
  std::vector<double*> VariableValues;
  bool Registered = false;
};

namespace qmrpack::detail {

/// Debug level of the module.
int numio_debug_level();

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

// Operator values shared by the step interpreter and the executable form. Each returns false
// and sets *perrval when the operands are outside its domain.

inline double num_bool(bool b) { return b ? 1.0 : 0.0; }

inline bool num_unary(int cmd, double x, double* r, int* perrval) {
  switch (cmd) {
    case NumNEG:
      *r = -x;
      return true;
    case NumNOT:
      *r = num_bool(x == 0.0);
      return true;
    case NumRAD:
      *r = x * 0.017453292519943295;
      return true;
    case NumDEG:
      *r = x * 57.29577951308232;
      return true;
    case NumSIN:
      *r = std::sin(x);
      return true;
    case NumCOS:
      *r = std::cos(x);
      return true;
    case NumTAN:
      *r = std::tan(x);
      return true;
    case NumASIN:
    case NumACOS:
      if (!(std::fabs(x) <= 1.0)) {
        *perrval = NumDomainError;
        return false;
      }
      *r = cmd == NumASIN ? std::asin(x) : std::acos(x);
      return true;
    case NumATAN:
      *r = std::atan(x);
      return true;
    case NumSINH:
      *r = std::sinh(x);
      return true;
    case NumCOSH:
      *r = std::cosh(x);
      return true;
    case NumTANH:
      *r = std::tanh(x);
      return true;
    case NumFLOOR:
      *r = std::floor(x);
      return true;
    case NumCEIL:
      *r = std::ceil(x);
      return true;
    case NumFABS:
      *r = std::fabs(x);
      return true;
    case NumEXP:
      *r = std::exp(x);
      return true;
    case NumLOG:
    case NumLOG10:
      if (!(x > 0.0)) {
        *perrval = NumDomainError;
        return false;
      }
      *r = cmd == NumLOG ? std::log(x) : std::log10(x);
      return true;
    case NumSQRT:
      if (!(x >= 0.0)) {
        *perrval = NumDomainError;
        return false;
      }
      *r = std::sqrt(x);
      return true;
    case NumROUND:
      *r = std::floor(x + 0.5);
      return true;
    case NumGAMMA:
      *r = qmrpack::gamma(x);
      return true;
    case NumDEGC2K:
      *r = x + 273.15;
      return true;
    case NumK2DEGC:
      *r = x - 273.15;
      return true;
    case NumDEGF2K:
      *r = (x - 32.0) * 0.5555555555555556 + 273.15;
      return true;
    case NumK2DEGF:
      *r = (x - 273.15) * 1.8 + 32.0;
      return true;
    case NumDEGK2K:
    case NumK2DEGK:
      *r = x;
      return true;
    case NumDEGF2DEGC:
      *r = (x - 32.0) * 0.5555555555555556;
      return true;
    case NumDEGC2DEGF:
      *r = x * 1.8 + 32.0;
      return true;
    default:
      *perrval = NumNoInstruction;
      return false;
  }
}

inline double num_pow(double a, double b, int* perrval, bool* ok) {
  *ok = true;
  if (b == 0.0) return 1.0;
  if (a > 0.0) return b > 0.0 ? std::pow(a, b) : 1.0 / std::pow(a, -b);
  if (a == 0.0) {
    if (b > 0.0) return 0.0;
    *perrval = NumDomainError;
    *ok = false;
    return 0.0;
  }
  // Negative or NaN base: only integral exponents.
  if (std::floor(b + 0.5) != b) {
    *perrval = NumDomainError;
    *ok = false;
    return 0.0;
  }
  return b > 0.0 ? std::pow(a, b) : 1.0 / std::pow(a, -b);
}

inline bool num_binary(int cmd, double a, double b, double* r, int* perrval) {
  switch (cmd) {
    case NumMUL:
      *r = a * b;
      return true;
    case NumADD:
      *r = a + b;
      return true;
    case NumSUB:
      *r = a - b;
      return true;
    case NumDIV:
      if (b == 0.0) {
        *perrval = NumDivByZero;
        return false;
      }
      *r = a / b;
      return true;
    case NumREST:
      if (b == 0.0) {
        *perrval = NumDivByZero;
        return false;
      }
      *r = a - b * std::floor(a / b);
      return true;
    case NumEQU:
      *r = num_bool(a == b);
      return true;
    case NumNEQ:
      *r = num_bool(a != b);
      return true;
    case NumLE:
      *r = num_bool(a <= b);
      return true;
    case NumLT:
      *r = num_bool(a < b);
      return true;
    case NumGE:
      *r = num_bool(a >= b);
      return true;
    case NumGT:
      *r = num_bool(a > b);
      return true;
    case NumAND:
      *r = num_bool(a != 0.0 && b != 0.0);
      return true;
    case NumOR:
      *r = num_bool(!(a == 0.0 && b == 0.0));
      return true;
    case NumATAN2:
      *r = std::atan2(a, b);
      return true;
    case NumPOW: {
      bool ok;
      *r = num_pow(a, b, perrval, &ok);
      return ok;
    }
    case NumFMIN:
      *r = a < b ? a : b;
      return true;
    case NumFMAX:
      *r = a > b ? a : b;
      return true;
    default:
      *perrval = NumNoInstruction;
      return false;
  }
}

/// Number of stack operands an instruction code consumes; -1 for an invalid code.
int numprog_nargs(int cmd);

}  // namespace qmrpack::detail
