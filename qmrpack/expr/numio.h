#pragma once
// Numeric expressions: double and long expressions with functions, physical constants and
// units; numbers written back as text; expressions compiled into programs that run per value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

/// The system's `long`: 32-bit signed, whatever the platform's `long` is.
using NumLong = std::int32_t;
/// The system's `unsigned long` (buffer lengths).
using NumULong = std::uint32_t;

// Error values of the expression subsystem.
inline constexpr int NumSuccess = 0;
inline constexpr int NumMemoryAllocationError = 1;
inline constexpr int NumScanError = 2;
inline constexpr int NumCommaExpected = 3;
inline constexpr int NumBadParenthesis = 4;
inline constexpr int NumNoFloatNumber = 5;
inline constexpr int NumNoFloatFunction = 6;
inline constexpr int NumDomainError = 7;
inline constexpr int NumNoIntegerNumber = 8;
inline constexpr int NumIntegerOverflow = 9;
inline constexpr int NumDivByZero = 10;
inline constexpr int NumWriteError = 11;
inline constexpr int NumNoVariable = 12;
inline constexpr int NumVariableError = 13;
inline constexpr int NumProgramError = 14;
inline constexpr int NumNoInstruction = 15;
inline constexpr int NumNoAccumulator = 16;

inline constexpr double NUM_PI = 3.1415926535897932384626;
/// Size of the module's local text buffers; `double2s` needs a buffer of this size.
inline constexpr int NumBUFLEN = 128;
/// Size of the printf format buffer of `double2s`.
inline constexpr int FORMAT_LEN = 20;
/// Deepest nesting of parentheses, function arguments and casts that an expression may use.
/// Deeper texts fail with `NumBadParenthesis` instead of exhausting the stack.
inline constexpr int NumMaxLevel = 256;

/// Evaluates the double expression `str` (I, null reads as ""). `tail` (O, may be null)
/// receives where parsing stopped, also after an error. `perrval` (O, may be null): NumSuccess
/// or any error value of the module. Returns the value, 0 after an error.
double num_str2double(const char* str, const char** tail, int* perrval);

/// Evaluates the long expression `str` (I) in 32-bit arithmetic. `tail` (O) and `perrval` (O)
/// as for num_str2double. The value is meaningless after an error.
NumLong num_str2long(const char* str, const char** tail, int* perrval);

/// Writes `value` into `buffer` (O, `buflen` characters), with `ndigits` significant digits,
/// in the unit `unit` (I, null or "" for none) so that the text reads back as `value`.
/// `perrval` (O): NumSuccess, NumWriteError (buffer too short), NumDivByZero (unit 0), or the
/// error of evaluating the unit. Returns `buffer`, or null after an error.
char* num_double2str(char* buffer, NumULong buflen, double value, const char* unit, int ndigits,
                     int* perrval);

/// Writes `value` in decimal into `buffer` (O, at most `buflen`-1 characters and a NUL).
/// `perrval` (O): NumSuccess or NumWriteError. Returns `buffer` or null.
char* num_long2str(char* buffer, NumULong buflen, NumLong value, int* perrval);

/// Prints `value` with |`ndigits`| significant digits (at most 80; 0: the default of %g) into
/// `buffer` (O, NumBUFLEN characters). Returns `buffer`, or null when nothing was printed.
char* double2s(char* buffer, double value, int ndigits);

/// Copies the text of the error value `errval` into `buffer` (O, `buflen` characters).
/// Returns `buffer`, or null for a null buffer or `buflen` 0.
char* num_errval2str(char* buffer, NumULong buflen, int errval);

/// Compares at most `n` characters of `s1` and `s2` (I) without regard to case; the sign of
/// the result is that of strcmp on the lowered texts.
int num_strncasecmp(const char* s1, const char* s2, std::size_t n);

/// The module's version line.
const char* numio_version();

/// Sets the module's debug level (0: quiet; above 0 constants found are printed, above 1 the
/// constants table once built, above 2 every program after its use).
void numio_debug(int debug);

// ---------------------------------------------------------------------------------------
// Constants and units

/// One named constant or unit, with its value in SI base units. `Quantity` and `Unit` are
/// only kept when the debug level was above 0 when the entry was inserted.
struct DPConstant {
  std::string Key;
  double Value = 0.0;
  std::string Quantity;
  std::string Unit;
};

/// Builds the table of constants and units. Returns 0, or -1 when an insertion failed.
int dpconstant_init();

/// Inserts `Key` (I) with `Value`, or updates the value of an existing key; `pdpconstant`
/// (O, may be null) receives the entry. Returns 0 or -1.
int dpconstant_insert(const char* Quantity, const char* Unit, const char* Key, double Value,
                      const DPConstant** pdpconstant);

/// Inserts the 20 SI-prefixed forms of `Baseunit` (I, at most 64 characters) with values
/// `Basevalue` times the prefix factor. Returns 0, or -1 at the first failing insertion.
int dpconstant_insert_unit(const char* Quantity, const char* Unit, const char* Baseunit,
                           double Basevalue);
/// The same for squares: keys with "2" appended, values squared (base at most 63 characters).
int dpconstant_insert_unit2(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue);
/// The same for cubes: keys with "3" appended, values cubed (base at most 63 characters).
int dpconstant_insert_unit3(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue);

/// Searches `Key` (I): mode 0 the entry with exactly this key, mode 1 the longest key that is
/// a prefix of `Key`. `pdpconstant` (O) receives the entry or null. Returns 0 if found, else -1.
int dpconstant_search(const char* Key, const DPConstant** pdpconstant, int mode);

/// Prints the table to `out` (nothing at level 0 or below). Returns 0.
int dpconstant_print(FILE* out, int level, int verbose);

/// Frees the whole table; the next lookup builds it again. Returns 0.
int dpconstant_free();

// ---------------------------------------------------------------------------------------
// Compiled programs

/// A compiled expression with its variables; owned by the program registry.
struct NumProg;

/// One instruction of a program: `Command` code, number of stack operands `Nargs`, the constant
/// `Value` of PUSHVAL and the variable `Address` of PUSHADDR.
struct NumInstr {
  int Command = 0;
  int Nargs = 0;
  double Value = 0.0;
  double* Address = nullptr;
};

// Instruction codes.
enum NumCommand : int {
  NumInvalid = 0,
  NumPUSHVAL,
  NumPUSHADDR,
  NumNEG,
  NumMUL,
  NumNOT,
  NumEQU,
  NumNEQ,
  NumLE,
  NumLT,
  NumGE,
  NumGT,
  NumAND,
  NumOR,
  NumIF,
  NumDIV,
  NumREST,
  NumADD,
  NumSUB,
  NumRAD,
  NumDEG,
  NumPI,
  NumSIN,
  NumCOS,
  NumTAN,
  NumASIN,
  NumACOS,
  NumATAN,
  NumATAN2,
  NumSINH,
  NumCOSH,
  NumTANH,
  NumFLOOR,
  NumCEIL,
  NumFABS,
  NumEXP,
  NumLOG,
  NumLOG10,
  NumPOW,
  NumSQRT,
  NumROUND,
  NumGAMMA,
  NumFMIN,
  NumFMAX,
  NumDEGC2K,
  NumK2DEGC,
  NumDEGF2K,
  NumK2DEGF,
  NumDEGK2K,
  NumK2DEGK,
  NumDEGF2DEGC,
  NumDEGC2DEGF,
  NumCommandCount  // 52: codes above 51 are invalid
};

namespace qmrpack::detail {
// The cores of num_str2prog and num_runprog, which pass their arguments as arrays.
NumProg* num_str2prog_list(const char* name, const char* str, const char** tail, int* perrval,
                           int nvar, const char* const* names, int nnames);
double num_runprog_list(NumProg* program, int* perrval, const double* values, int nvalues);
}  // namespace qmrpack::detail

/// Compiles the double expression `str` (I) under `name` (I), replacing a program of that
/// name, with `nvar` variables whose names (I, const char*) follow; an expression refers to a
/// variable `x` as `_x`. Constant sub-expressions are computed now. `tail` (O, may be null)
/// receives where parsing stopped. `perrval` (O): NumSuccess, NumVariableError for a bad,
/// repeated or missing variable name, NumProgramError, or any error of the expression.
/// Returns the program, or null after an error (then no program of that name is left).
/// The names are checked to be texts at compile time rather than read blindly as varargs.
template <typename... Names>
NumProg* num_str2prog(const char* name, const char* str, const char** tail, int* perrval, int nvar,
                      Names... names) {
  const char* const list[] = {static_cast<const char*>(names)..., nullptr};
  return qmrpack::detail::num_str2prog_list(name, str, tail, perrval, nvar, list,
                                            static_cast<int>(sizeof...(names)));
}

/// Runs `program` (IO) with one value per variable (any arithmetic type, converted to
/// double), in the order of its variables. `perrval` (O): NumSuccess, NumProgramError (null
/// program), NumNoVariable (fewer values than variables) or an error of the computation.
/// Returns the value, 0 after an error.
template <typename... Values>
double num_runprog(NumProg* program, int* perrval, Values... values) {
  const double list[] = {static_cast<double>(values)..., 0.0};
  return qmrpack::detail::num_runprog_list(program, perrval, list,
                                           static_cast<int>(sizeof...(values)));
}

/// The number of references to the `n`-th (1-based) variable of `program` (I) in its
/// expression. `perrval` (O): NumProgramError (null program), NumNoVariable (no such variable).
int num_chkvar(NumProg* program, int n, int* perrval);

/// The registered program called `name` (I), or null. `perrval` (O): always NumSuccess.
NumProg* num_searchprog(const char* name, int* perrval);

/// Frees `program`. `perrval` (O): NumProgramError when it is not registered. Returns 0 or -1.
int num_rmprog(NumProg* program, int* perrval);

/// Bytes held by `program` (I): the record, its name and all its elements.
NumLong num_prog_size(NumProg* program);
/// Number of variables of `program` (I).
NumLong num_prog_variables(NumProg* program);
/// Number of accumulators `program` (I) holds: the deepest stack it has needed.
NumLong num_prog_accumulators(NumProg* program);
/// Number of instructions: mode 0 the parsed list, 1 the list under compilation, 2 the list
/// under compilation if not empty, else the parsed list.
NumLong num_prog_instructions(NumProg* program, int mode);
/// Bytes held by the variables of `program` (I).
NumLong num_prog_variable_size(NumProg* program);
/// Bytes held by the accumulators of `program` (I).
NumLong num_prog_accumulator_size(NumProg* program);
/// Bytes held by the instructions of `program` (I) in the list chosen by `mode` (as above).
NumLong num_prog_instruction_size(NumProg* program, int mode);

/// Prints `program` (I; null: every registered program) to `out` (nothing at level 0 or
/// below; from level 2 on with its variables, instructions and accumulators). Returns 0.
int num_prog_print_list(FILE* out, NumProg* program, int level, int verbose);
/// Prints the variables of `program` (I). Returns 0.
int num_prog_print_variable_list(FILE* out, NumProg* program, int level, int verbose);
/// Prints the accumulators of `program` (I). Returns 0.
int num_prog_print_accumulator_list(FILE* out, NumProg* program, int level, int verbose);
/// Prints the instructions of `program` (I), the list chosen by `mode` (0 parsed, 1 under
/// compilation). Returns 0.
int num_prog_print_instruction_list(FILE* out, NumProg* program, int mode, int level, int verbose);
/// Writes `ins` (I) as a line of text into `buffer` (O, `buflen` characters; shorter than 50
/// gives an empty text). Returns `buffer`.
char* numprog_ins2str(char* buffer, NumULong buflen, const NumInstr* ins);
/// The printed name of an instruction code; "Invalid" outside 0 ... 51.
const char* numprog_cmd2str(int numprog_cmd);
