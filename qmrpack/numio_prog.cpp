// Programs: the registry, variables, the accumulator stack, the step interpreter, constant
// folding, the executable form used per pixel, statistics and printing.

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "qmrpack/numio.h"
#include "qmrpack/numio_internal.h"

namespace qmrpack::detail {

namespace {

using Registry = std::map<std::string, std::unique_ptr<NumProg>, std::greater<>>;

// Descending by name, one program per name.
Registry& registry() {
  // The map is built on the first call, so code that runs during static initialisation also finds
  // it ready. Its transparent comparator lets lookups take a string_view without building a
  // std::string.
  static Registry r;
  return r;
}

// Indexed by instruction code: numprog_cmd2str returns entry k for code k. A new instruction
// therefore needs its name at the position of its code, or the printed listings name the wrong
// operation.
constexpr const char* kCommandNames[NumCommandCount + 1] = {
    "Invalid", "PUSHVAL", "PUSHADDR",  "NEG",       "MUL",    "NOT",    "EQU",    "NEQ",
    "LE",      "LT",      "GE",        "GT",        "AND",    "OR",     "IF",     "DIV",
    "REST",    "ADD",     "SUB",       "RAD",       "DEG",    "PI",     "SIN",    "COS",
    "TAN",     "ASIN",    "ACOS",      "ATAN",      "ATAN2",  "SINH",   "COSH",   "TANH",
    "FLOOR",   "CEIL",    "FABS",      "EXP",       "LOG",    "LOG10",  "POW",    "SQRT",
    "ROUND",   "GAMMA",   "FMIN",      "FMAX",      "DEGC2K", "K2DEGC", "DEGF2K", "K2DEGF",
    "DEGK2K",  "K2DEGK",  "DEGF2DEGC", "DEGC2DEGF", nullptr};

// Opcode offsets of the fused forms of two-operand instructions in the executable form.
constexpr int kConstRight = 64;
// Instruction codes have to stay below 64, otherwise the plain, constant and variable forms would
// share case labels in dpprogram_run_fast. MUL, at index 4 of the name table, becomes 68 with a
// constant and 132 with a variable on its right.
constexpr int kVarRight = 128;

// Mode 0 is the list that runs and mode 1 the output of folding while it is being built. Mode 2
// picks the folded list if it holds anything, else the running one; other modes give null, which
// callers have to test for.
std::vector<NumInstr>* instruction_list(NumProg* program, int mode) {
  if (mode == 0) return &program->InstructionList;
  if (mode == 1) return &program->CompiledList;
  if (mode == 2)
    return program->CompiledList.empty() ? &program->InstructionList : &program->CompiledList;
  return nullptr;
}

}  // namespace

// Codes in range that are not listed count as one-operand instructions. A new instruction taking
// zero, two or three operands must be added here, because the interpreter, dpprogram_prepare and
// its fusing of pushes all rely on this count.
int numprog_nargs(int cmd) {
  switch (cmd) {
    case NumPUSHVAL:
    case NumPUSHADDR:
    case NumPI:
      return 0;
    case NumMUL:
    case NumEQU:
    case NumNEQ:
    case NumLE:
    case NumLT:
    case NumGE:
    case NumGT:
    case NumAND:
    case NumOR:
    case NumDIV:
    case NumREST:
    case NumADD:
    case NumSUB:
    case NumATAN2:
    case NumPOW:
    case NumFMIN:
    case NumFMAX:
      return 2;
    case NumIF:
      return 3;
    default:
      return cmd > 0 && cmd < NumCommandCount ? 1 : -1;
  }
}

// --- registry -----------------------------------------------------------------------------

int numprog_init() { return 0; }

// An unknown name is not an error: the result is still 0 and *pprogram stays null, so callers must
// look at the pointer. Only a null name gives -1.
int numprog_search(const char* Name, NumProg** pprogram) {
  if (pprogram) *pprogram = nullptr;
  if (!Name) return -1;
  auto it = registry().find(std::string_view(Name));
  if (it != registry().end() && pprogram) *pprogram = it->second.get();
  return 0;
}

int numprog_insert(const char* Name, NumProg** pprogram) {
  if (pprogram) *pprogram = nullptr;
  if (!Name) return -1;
  try {
    // Indexing adds an empty slot for a new name. A name already registered gives back its
    // existing program with its contents untouched; numprog_new removes it first to get a fresh
    // one.
    auto& slot = registry()[Name];
    if (!slot) {
      slot = std::make_unique<NumProg>();
      slot->Name = Name;
      slot->Registered = true;
    }
    if (pprogram) *pprogram = slot.get();
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

NumProg* numprog_new(const char* Name) {
  if (!Name) return nullptr;
  // This destroys a program already registered under the name, so pointers to it held elsewhere
  // dangle from here on.
  numprog_remove(Name);
  NumProg* program = nullptr;
  if (numprog_insert(Name, &program)) return nullptr;
  return program;
}

int numprog_free(NumProg* program) {
  if (!program) return -1;
  auto it = registry().find(program->Name);
  // The pointer is compared as well as the name: a temporary program may carry the name of a
  // registered one, and must not cause that one to be erased.
  if (it == registry().end() || it->second.get() != program) return -1;
  registry().erase(it);
  return 0;
}

// A null name empties the whole registry and so ends the life of every registered program.
// Removing a name that is not there counts as success.
int numprog_remove(const char* Name) {
  if (!Name) {
    registry().clear();
    return 0;
  }
  auto it = registry().find(std::string_view(Name));
  if (it != registry().end()) registry().erase(it);
  return 0;
}

void reset_registry() { registry().clear(); }

// --- variables ----------------------------------------------------------------------------

bool numprog_checkvar(const char* Key) {
  if (!Key) return false;
  // The empty key is accepted; otherwise a letter must come first and only letters and digits may
  // follow, so "x1" passes while "1x" and "a_b" do not.
  if (!*Key) return true;
  if (!std::isalpha(static_cast<unsigned char>(*Key))) return false;
  for (const char* s = Key + 1; *s; ++s) {
    if (!std::isalnum(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Mode 0 wants the exact name. Any other mode asks whether the text at Key begins with a
// variable's name, so Key may run on into the rest of an expression. The first match in list order
// wins, not the longest: with x added before x1, the text "x1+2" finds x.
int numprog_search_variable(NumProg* program, const char* Key, NumVar** pvariable, int mode) {
  if (pvariable) *pvariable = nullptr;
  if (!program || !Key) return -1;
  for (NumVar& v : program->VariableList) {
    const bool match =
        mode == 0 ? v.Key == Key : std::strncmp(Key, v.Key.c_str(), v.Key.size()) == 0;
    if (match) {
      if (pvariable) *pvariable = &v;
      return 0;
    }
  }
  return -1;
}

int numprog_append_variable(NumProg* program, const char* Key, double InitValue,
                            NumVar** pvariable) {
  if (pvariable) *pvariable = nullptr;
  if (!program || !numprog_checkvar(Key)) return -1;
  // Names are unique within a program; adding one a second time fails and leaves the first
  // variable and its value as they were.
  for (const NumVar& v : program->VariableList) {
    if (v.Key == Key) return -1;
  }
  try {
    NumVar& v = program->VariableList.emplace_back();
    v.Key = Key;
    v.Value = InitValue;
    v.Used = 0;
    if (pvariable) *pvariable = &v;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// --- accumulators -------------------------------------------------------------------------

double* numprog_up_accumulator(NumProg* program, double Value) {
  std::vector<double>& acc = program->AccumulatorList;
  try {
    // Slots left over from earlier pops are reused, and the list grows only when the stack is
    // deeper than ever before. Growth may move the elements, so a pointer returned by an earlier
    // push must not be kept across this call.
    if (program->CurrentAccumulator >= acc.size()) acc.push_back(0.0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  double* top = &acc[program->CurrentAccumulator++];
  *top = Value;
  return top;
}

// Returns the new top after the pop, not the popped value, and null once the stack is empty.
// Popping an empty stack changes nothing.
double* numprog_down_accumulator(NumProg* program) {
  if (program->CurrentAccumulator > 0) --program->CurrentAccumulator;
  if (program->CurrentAccumulator == 0) return nullptr;
  return &program->AccumulatorList[program->CurrentAccumulator - 1];
}

// --- instructions -------------------------------------------------------------------------

int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction) {
  if (pinstruction) *pinstruction = nullptr;
  if (!program || (mode != 0 && mode != 1)) return -1;
  std::vector<NumInstr>& list = *instruction_list(program, mode);
  try {
    list.push_back(NumInstr{Command, Nargs, Value, Address});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The executable form no longer matches the list. With Code empty, dpprogram_run_fast falls back
  // to the step interpreter until dpprogram_prepare is run again.
  if (mode == 0) program->Code.clear();
  // This pointer holds only until the next append to the same list, which may move the elements.
  if (pinstruction) *pinstruction = &list.back();
  return 0;
}

int numprog_free_instruction_list(NumProg* program, int mode) {
  std::vector<NumInstr>* list = program ? instruction_list(program, mode) : nullptr;
  // Mode 2 is refused because the list it stands for depends on what the program holds at the
  // moment.
  if (!list || mode == 2) return -1;
  list->clear();
  list->shrink_to_fit();
  if (mode == 0) program->Code.clear();
  return 0;
}

// --- running ------------------------------------------------------------------------------

int dpprogram_step(NumProg* program, const NumInstr* instruction, int* perrval) {
  *perrval = NumSuccess;
  if (!program) {
    *perrval = NumProgramError;
    return -1;
  }
  // A null instruction is treated as the invalid code and ends as NumNoInstruction below.
  const int cmd = instruction ? instruction->Command : NumInvalid;
  const int nargs = numprog_nargs(cmd);
  if (nargs < 0) {
    *perrval = NumNoInstruction;
    return -1;
  }
  std::vector<double>& acc = program->AccumulatorList;
  std::size_t& top = program->CurrentAccumulator;
  switch (nargs) {
    case 0: {
      // Pi is the starting value, so NumPI needs no branch of its own; the two pushes replace it.
      double v = NUM_PI;
      if (cmd == NumPUSHVAL) v = instruction->Value;
      if (cmd == NumPUSHADDR) {
        if (!instruction->Address) {
          *perrval = NumNoInstruction;
          return -1;
        }
        v = *instruction->Address;
      }
      if (!numprog_up_accumulator(program, v)) {
        *perrval = NumNoAccumulator;
        return -1;
      }
      return 0;
    }
    case 1:
      if (top == 0) {
        *perrval = NumNoAccumulator;
        return -1;
      }
      // The result overwrites the operand in place. On a domain error num_unary returns before
      // writing, so the operand is still there.
      return num_unary(cmd, acc[top - 1], &acc[top - 1], perrval) ? 0 : -1;
    case 2:
      if (top < 2) {
        // Too few operands empties the stack, so a later step cannot go on with a leftover value.
        top = 0;
        *perrval = NumNoAccumulator;
        return -1;
      }
      // The right operand now lies just above the top but is still stored, since popping only
      // moves the counter. For 7 - 2 the slots hold {7, 2}; top goes from 2 to 1, and acc[0]
      // becomes 7 - 2 = 5.
      --top;
      return num_binary(cmd, acc[top - 1], acc[top], &acc[top - 1], perrval) ? 0 : -1;
    default:  // IF: condition, then, else
      if (top < 3) {
        top = 0;
        *perrval = NumNoAccumulator;
        return -1;
      }
      // The condition is now at top-1, the "then" value at top and the "else" value at top+1. Both
      // branches were computed before this point, so an error in the branch not chosen has already
      // stopped the program.
      top -= 2;
      acc[top - 1] = acc[top - 1] != 0.0 ? acc[top] : acc[top + 1];
      return 0;
  }
}

double dpprogram_run(NumProg* program, int* perrval) {
  *perrval = NumSuccess;
  if (!program) {
    *perrval = NumProgramError;
    return 0.0;
  }
  if (program->InstructionList.empty()) {
    *perrval = NumNoInstruction;
    return 0.0;
  }
  // An earlier run or a failed step may have left values on the stack; operands must come from
  // this run alone.
  program->CurrentAccumulator = 0;
  for (const NumInstr& ins : program->InstructionList) {
    if (dpprogram_step(program, &ins, perrval)) return 0.0;
  }
  const std::size_t top = program->CurrentAccumulator;
  return top > 0 ? program->AccumulatorList[top - 1] : 0.0;
}

// --- constant folding ---------------------------------------------------------------------

std::size_t dpprogram_optimize(NumProg* program, std::size_t first, int* perrval) {
  *perrval = NumSuccess;
  // Take x*2+3*4, stored as x, 2, MUL, 3, 4, MUL, ADD. The first call stops at x, the second at
  // the first MUL because it needs x, and the third folds 3*4 and stops at ADD. The emitted list
  // is x, 2, MUL, 12, ADD.
  const std::vector<NumInstr>& list = program->InstructionList;
  const std::int64_t base = static_cast<std::int64_t>(program->CurrentAccumulator);
  std::int64_t n = base;
  std::size_t i = first;
  // Run every instruction that only touches accumulators pushed by this run: their operands
  // are all constants.
  for (; i < list.size(); ++i) {
    const NumInstr& ins = list[i];
    // n - Nargs + 1 is the lowest accumulator the instruction reads, and also where its result
    // goes. At or below base it belongs to an earlier call and may be a placeholder. With base 1
    // and n 2, a two-operand instruction gives 1 and stops the run; with n 3 it gives 2 and is
    // folded.
    if (ins.Command == NumPUSHADDR || n - ins.Nargs + 1 <= base) break;
    // An error among constants, such as 1/0, shows up here and makes the compilation fail instead
    // of each later run.
    if (dpprogram_step(program, &ins, perrval)) return i;
    n = static_cast<std::int64_t>(program->CurrentAccumulator);
  }
  // Whatever the run left above base is emitted as plain pushes, lowest first, so the operand
  // order is kept.
  for (std::int64_t k = base + 1; k <= n; ++k) {
    if (numprog_append_instruction(program, 1, NumPUSHVAL, 0,
                                   program->AccumulatorList[static_cast<std::size_t>(k - 1)],
                                   nullptr, nullptr)) {
      *perrval = NumProgramError;
      return i;
    }
  }
  if (i == list.size()) return i;
  const NumInstr& stop = list[i];
  if (numprog_append_instruction(program, 1, stop.Command, stop.Nargs, stop.Value, stop.Address,
                                 nullptr)) {
    *perrval = NumProgramError;
    return i;
  }
  // Only the stack effect of the emitted instruction is simulated. A push leaves a
  // placeholder that never enters a computation: any instruction touching it stops the run.
  if (stop.Nargs == 0) {
    // Only a variable push gets here, as constants and pi are folded by the loop above. The value
    // is whatever the variable holds now and does not reach the emitted code.
    const double placeholder = stop.Address ? *stop.Address : stop.Value;
    if (!numprog_up_accumulator(program, placeholder)) {
      *perrval = NumNoAccumulator;
      return i;
    }
  } else {
    // An instruction with N operands leaves one result, so N-1 slots go: none for a one-operand
    // instruction, one for MUL, two for IF. The slot that remains stands for the unknown result.
    for (int k = 1; k < stop.Nargs; ++k) numprog_down_accumulator(program);
  }
  return i;
}

int dpprogram_compile(NumProg* program, int* perrval) {
  *perrval = NumSuccess;
  if (!program) {
    *perrval = NumProgramError;
    return -1;
  }
  if (program->InstructionList.empty()) {
    *perrval = NumNoInstruction;
    return -1;
  }
  // The simulated stack has to start empty and then carry over from one dpprogram_optimize call to
  // the next, since its depth is the base that separates constants from unknown values.
  program->CurrentAccumulator = 0;
  program->CompiledList.clear();
  const std::size_t count = program->InstructionList.size();
  for (std::size_t i = 0; i < count;) {
    const std::size_t stop = dpprogram_optimize(program, i, perrval);
    if (*perrval) {
      // The partial output is dropped and InstructionList stays as it was parsed, so a report of
      // the failure shows the unfolded program.
      program->CompiledList.clear();
      return -1;
    }
    // The instruction at stop has already been emitted, so the next run begins after it. When the
    // run reached the end, stop equals count and the loop finishes.
    i = stop + 1;
  }
  program->InstructionList = std::move(program->CompiledList);
  // A moved-from vector has unspecified contents. It must be empty, because mode 2 prefers
  // CompiledList whenever it holds something.
  program->CompiledList.clear();
  program->Code.clear();
  return 0;
}

// --- executable form ----------------------------------------------------------------------

void dpprogram_prepare(NumProg* program) {
  // Clearing first makes every early return below mean "no executable form", which sends
  // dpprogram_run_fast to the step interpreter.
  program->Code.clear();
  program->CodeDepth = 0;
  program->VariableValues.clear();
  for (NumVar& v : program->VariableList) program->VariableValues.push_back(&v.Value);

  const std::vector<NumInstr>& list = program->InstructionList;
  std::vector<FastOp> code;
  code.reserve(list.size());
  std::int64_t depth = 0;
  std::int64_t maxdepth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const NumInstr& ins = list[i];
    const int nargs = numprog_nargs(ins.Command);
    // An instruction list the parser cannot produce runs through the step interpreter,
    // which reports it properly.
    if (nargs < 0 || (ins.Command == NumPUSHADDR && !ins.Address)) return;
    const NumInstr* next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    if (nargs == 0 && next && numprog_nargs(next->Command) == 2 &&
        (ins.Command == NumPUSHVAL || ins.Command == NumPUSHADDR)) {
      // A push consumed at once as the right operand: one fused step.
      if (depth < 1) return;
      // The net effect on the stack is nil, and the right operand needs no slot, so depth stays as
      // it is. For x*2+12 the five instructions become three: push x, MUL with 2, ADD with 12, and
      // the depth needed is 1 instead of 2.
      code.push_back(FastOp{next->Command + (ins.Command == NumPUSHVAL ? kConstRight : kVarRight),
                            ins.Value, ins.Address});
      // Skips the operator that was just merged with its push.
      ++i;
      continue;
    }
    // An instruction short of operands is left to the step interpreter to report. Passing this
    // test for the whole list is what allows dpprogram_run_fast to go without stack checks.
    if (depth < nargs) return;
    // A push adds one slot, a one-operand instruction none; a two-operand one gives back one and
    // IF two.
    depth += nargs == 0 ? 1 : 1 - nargs;
    if (depth > maxdepth) maxdepth = depth;
    code.push_back(FastOp{ins.Command, ins.Value, ins.Address});
  }
  if (depth < 1) return;
  // Stored only after the whole list has passed, so Code is either complete or empty.
  program->Code = std::move(code);
  program->CodeDepth = static_cast<std::size_t>(maxdepth);
}

double dpprogram_run_fast(NumProg* program, int* perrval) {
  *perrval = NumSuccess;
  if (program->Code.empty()) return dpprogram_run(program, perrval);
  std::vector<double>& accs = program->AccumulatorList;
  // All slots must exist before the raw pointer is taken: growing the vector during the loop would
  // leave acc and sp pointing at freed memory.
  if (accs.size() < program->CodeDepth) accs.resize(program->CodeDepth);
  double* const acc = accs.data();
  double* sp = acc;  // next free slot; the top is sp[-1]

// Each case hands num_unary a constant code, so once inlined its inner switch can be resolved at
// compile time. The formulas stay shared with dpprogram_step, which keeps both ways of running in
// agreement.
#define NUM_UNARY(C)                                          \
  case C:                                                     \
    if (!num_unary(C, sp[-1], &sp[-1], perrval)) goto failed; \
    break;
// Only the plain form pops, as its right operand is on the stack. The fused forms take it from the
// instruction or through the variable's address and leave sp alone.
#define NUM_BINARY(C)                                                       \
  case C:                                                                   \
    --sp;                                                                   \
    if (!num_binary(C, sp[-1], sp[0], &sp[-1], perrval)) goto failed;       \
    break;                                                                  \
  case C + kConstRight:                                                     \
    if (!num_binary(C, sp[-1], op.Value, &sp[-1], perrval)) goto failed;    \
    break;                                                                  \
  case C + kVarRight:                                                       \
    if (!num_binary(C, sp[-1], *op.Address, &sp[-1], perrval)) goto failed; \
    break;

  for (const FastOp& op : program->Code) {
    switch (op.Op) {
      case NumPUSHVAL:
        *sp++ = op.Value;
        break;
      case NumPUSHADDR:
        *sp++ = *op.Address;
        break;
      case NumPI:
        *sp++ = NUM_PI;
        break;
      case NumIF:
        // As in dpprogram_step, sp[-1] is now the condition, sp[0] the "then" value and sp[1] the
        // "else" value.
        sp -= 2;
        sp[-1] = sp[-1] != 0.0 ? sp[0] : sp[1];
        break;
        // An instruction missing from these lists still passes dpprogram_prepare if numprog_nargs
        // knows it, and then fails here with NumNoInstruction.
        NUM_BINARY(NumMUL)
        NUM_BINARY(NumADD)
        NUM_BINARY(NumSUB)
        NUM_BINARY(NumDIV)
        NUM_BINARY(NumREST)
        NUM_BINARY(NumEQU)
        NUM_BINARY(NumNEQ)
        NUM_BINARY(NumLE)
        NUM_BINARY(NumLT)
        NUM_BINARY(NumGE)
        NUM_BINARY(NumGT)
        NUM_BINARY(NumAND)
        NUM_BINARY(NumOR)
        NUM_BINARY(NumATAN2)
        NUM_BINARY(NumPOW)
        NUM_BINARY(NumFMIN)
        NUM_BINARY(NumFMAX)
        NUM_UNARY(NumNEG)
        NUM_UNARY(NumNOT)
        NUM_UNARY(NumRAD)
        NUM_UNARY(NumDEG)
        NUM_UNARY(NumSIN)
        NUM_UNARY(NumCOS)
        NUM_UNARY(NumTAN)
        NUM_UNARY(NumASIN)
        NUM_UNARY(NumACOS)
        NUM_UNARY(NumATAN)
        NUM_UNARY(NumSINH)
        NUM_UNARY(NumCOSH)
        NUM_UNARY(NumTANH)
        NUM_UNARY(NumFLOOR)
        NUM_UNARY(NumCEIL)
        NUM_UNARY(NumFABS)
        NUM_UNARY(NumEXP)
        NUM_UNARY(NumLOG)
        NUM_UNARY(NumLOG10)
        NUM_UNARY(NumSQRT)
        NUM_UNARY(NumROUND)
        NUM_UNARY(NumGAMMA)
        NUM_UNARY(NumDEGC2K)
        NUM_UNARY(NumK2DEGC)
        NUM_UNARY(NumDEGF2K)
        NUM_UNARY(NumK2DEGF)
        NUM_UNARY(NumDEGK2K)
        NUM_UNARY(NumK2DEGK)
        NUM_UNARY(NumDEGF2DEGC)
        NUM_UNARY(NumDEGC2DEGF)
      default:
        *perrval = NumNoInstruction;
        goto failed;
    }
  }
#undef NUM_UNARY
#undef NUM_BINARY
  program->CurrentAccumulator = static_cast<std::size_t>(sp - acc);
  // dpprogram_prepare accepts a list only if at least one value is left at its end, so there is a
  // top to read.
  return sp[-1];

failed:
  program->CurrentAccumulator = static_cast<std::size_t>(sp - acc);
  return 0.0;
}

// --- diagnostics --------------------------------------------------------------------------

void numprog_report(NumProg* program, int errval) {
  // Errors up to NumVariableError do not go to stderr; like successful runs they are printed only
  // at debug level above 2, on stdout.
  if (errval > NumVariableError) {
    num_prog_print_list(stderr, program, 2, 0);
  } else if (numio_debug_level() > 2) {
    num_prog_print_list(stdout, program, 2, 0);
  }
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

// --- public calls -------------------------------------------------------------------------

NumProg* num_str2prog(const char* name, const char* str, const char** tail, int* perrval, int nvar,
                      ...) {
  int err = NumSuccess;
  // A null text is parsed as an empty one.
  const char* s = str ? str : "";
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  NumProg* program = nullptr;
  try {
    program = numprog_new(name);
    if (!program) err = NumProgramError;
    if (!err) {
      va_list ap;
      va_start(ap, nvar);
      for (int i = 0; i < nvar && !err; ++i) {
        // The variable arguments are nvar names of type const char*. Their order fixes the order
        // in which num_runprog expects the values.
        const char* key = va_arg(ap, const char*);
        if (numprog_append_variable(program, key, 1.0, nullptr)) err = NumVariableError;
      }
      va_end(ap);
    }
    // The order matters: parsing fills InstructionList, folding replaces it and drops Code, and
    // only then can the executable form be built from the final list.
    if (!err) dpcondition(program, &s, 0, &err);
    if (!err) dpprogram_compile(program, &err);
    if (!err) dpprogram_prepare(program);
  } catch (const std::bad_alloc&) {
    err = NumMemoryAllocationError;
  }
  // Parsing may end before the end of the text without an error here; a caller that wants the
  // whole text used must check what tail points at.
  if (tail) *tail = s;
  // The report has to come before the program is freed below, as it prints the program's contents.
  if (program) numprog_report(program, err);
  if (err && program) {
    numprog_free(program);
    program = nullptr;
  }
  if (perrval) *perrval = err;
  // The registry keeps ownership. The pointer holds until num_rmprog, a new program of the same
  // name or a clearing of the registry.
  return program;
}

double num_runprog(NumProg* program, int* perrval, ...) {
  int err = NumSuccess;
  double value = 0.0;
  if (!program) {
    err = NumProgramError;
  } else {
    va_list ap;
    va_start(ap, perrval);
    // The sizes differ if a variable was added after dpprogram_prepare. The values are then set
    // through the list itself; the order is the same either way.
    if (program->VariableValues.size() == program->VariableList.size()) {
      // One argument per variable is read, and each must be a double: passing the integer 1
      // instead of 1.0 is undefined behaviour.
      for (double* v : program->VariableValues) *v = va_arg(ap, double);
    } else {
      for (NumVar& v : program->VariableList) v.Value = va_arg(ap, double);
    }
    va_end(ap);
    try {
      value = dpprogram_run_fast(program, &err);
    } catch (const std::bad_alloc&) {
      err = NumNoAccumulator;
    }
    if (err > NumVariableError || numio_debug_level() > 2) numprog_report(program, err);
  }
  if (perrval) *perrval = err;
  return err ? 0.0 : value;
}

int num_chkvar(NumProg* program, int n, int* perrval) {
  int err = NumSuccess;
  int used = 0;
  if (!program) {
    // n counts from 1, so n = 1 reads element 0. On an error the result is 0 as well, and only
    // *perrval tells the two apart.
    err = NumProgramError;
  } else if (n < 1 || static_cast<std::size_t>(n) > program->VariableList.size()) {
    err = NumNoVariable;
  } else {
    used = program->VariableList[static_cast<std::size_t>(n - 1)].Used;
  }
  if (perrval) *perrval = err;
  return used;
}

NumProg* num_searchprog(const char* name, int* perrval) {
  NumProg* program = nullptr;
  numprog_search(name, &program);
  // A missing program is reported as success with a null result.
  if (perrval) *perrval = NumSuccess;
  return program;
}

int num_rmprog(NumProg* program, int* perrval) {
  const int rc = numprog_free(program);
  // Programs that are not in the registry are refused. After a success the pointer is dangling.
  if (perrval) *perrval = rc ? NumProgramError : NumSuccess;
  return rc ? -1 : 0;
}

// --- statistics ---------------------------------------------------------------------------

NumLong num_prog_variable_size(NumProg* program) {
  if (!program) return 0;
  std::size_t bytes = 0;
  // Adds the length of the name and its terminator to the record; the deque's own bookkeeping is
  // not counted.
  for (const NumVar& v : program->VariableList) bytes += sizeof(NumVar) + v.Key.size() + 1;
  return static_cast<NumLong>(bytes);
}

NumLong num_prog_accumulator_size(NumProg* program) {
  if (!program) return 0;
  // Counts the slots allocated so far, not the current stack depth, since popping does not shrink
  // the list.
  return static_cast<NumLong>(program->AccumulatorList.size() * sizeof(double));
}

NumLong num_prog_instruction_size(NumProg* program, int mode) {
  if (!program) return 0;
  const std::vector<NumInstr>* list = instruction_list(program, mode);
  return list ? static_cast<NumLong>(list->size() * sizeof(NumInstr)) : 0;
}

NumLong num_prog_size(NumProg* program) {
  if (!program) return 0;
  const std::size_t bytes = sizeof(NumProg) + program->Name.size() + 1;
  // The sum covers both instruction lists but not the elements of Code and VariableValues.
  return static_cast<NumLong>(bytes) + num_prog_variable_size(program) +
         num_prog_accumulator_size(program) + num_prog_instruction_size(program, 0) +
         num_prog_instruction_size(program, 1);
}

NumLong num_prog_variables(NumProg* program) {
  return program ? static_cast<NumLong>(program->VariableList.size()) : 0;
}

NumLong num_prog_accumulators(NumProg* program) {
  return program ? static_cast<NumLong>(program->AccumulatorList.size()) : 0;
}

NumLong num_prog_instructions(NumProg* program, int mode) {
  if (!program) return 0;
  const std::vector<NumInstr>* list = instruction_list(program, mode);
  return list ? static_cast<NumLong>(list->size()) : 0;
}

// --- printing -----------------------------------------------------------------------------

const char* numprog_cmd2str(int numprog_cmd) {
  // The upper bound also keeps out the null entry that ends the table, so the result can be passed
  // to %s directly.
  if (numprog_cmd < 0 || numprog_cmd >= NumCommandCount) return kCommandNames[0];
  return kCommandNames[numprog_cmd];
}

char* numprog_ins2str(char* buffer, NumULong buflen, const NumInstr* ins) {
  if (!buffer || buflen == 0) return buffer;
  buffer[0] = '\0';
  // Buffers under 50 bytes get an empty string, not a cut-off line.
  if (buflen < 50 || !ins) return buffer;
  const char* name = numprog_cmd2str(ins->Command);
  if (ins->Command == NumPUSHVAL) {
    snprintf(buffer, buflen, "%10s  %10g", name, ins->Value);
  } else if (ins->Command == NumPUSHADDR) {
    // The address has the same "*" mark as in the variable list, so a push can be matched to its
    // variable.
    snprintf(buffer, buflen, "%10s *%10p", name, static_cast<void*>(ins->Address));
  } else {
    snprintf(buffer, buflen, "%10s  %10s (%d args)", name, "", ins->Nargs);
  }
  return buffer;
}

namespace {

constexpr const char* kSeparator = "  -----------------------------------------------------\n";

}  // namespace

int num_prog_print_variable_list(FILE* out, NumProg* program, int level, int verbose) {
  if (level <= 0 || !out || !program) return 0;
  const auto& vars = program->VariableList;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const NumVar& v = vars[i];
    if (!verbose) {
      fprintf(out, "  '%s' = %lg = *%p\n", v.Key.c_str(), v.Value,
              static_cast<const void*>(&v.Value));
      continue;
    }
    fputs(kSeparator, out);
    fprintf(out, "  Variable            = %s\n", v.Key.c_str());
    fprintf(out, "  Value               = %lg\n", v.Value);
    fprintf(out, "  Address             = %p\n", static_cast<const void*>(&v.Value));
    fprintf(out, "  Used                = %d\n", v.Used);
    if (i == 0)
      fputs("  (no previous variable)\n", out);
    else
      fprintf(out, "  Previous            = %s\n", vars[i - 1].Key.c_str());
    if (i + 1 == vars.size())
      fputs("  (no next variable)\n", out);
    else
      fprintf(out, "  Next                = %s\n", vars[i + 1].Key.c_str());
  }
  return 0;
}

int num_prog_print_accumulator_list(FILE* out, NumProg* program, int level, int verbose) {
  if (level <= 0 || !out || !program) return 0;
  const auto& accs = program->AccumulatorList;
  // Slots above the current top are printed too; they hold leftovers of earlier steps.
  for (std::size_t i = 0; i < accs.size(); ++i) {
    const long number = static_cast<long>(i + 1);
    if (!verbose) {
      fprintf(out, "  Accumulator #%ld =", number);
      fprintf(out, " %lg\n", accs[i]);
      continue;
    }
    fputs(kSeparator, out);
    fprintf(out, "  Accumulator          = #%ld\n", number);
    fprintf(out, "  Value                = %lg\n", accs[i]);
    if (i == 0)
      fputs("  (no previous accumulator)\n", out);
    else
      fprintf(out, "  Previous             = #%ld\n", number - 1);
    if (i + 1 == accs.size())
      fputs("  (no next accumulator)\n", out);
    else
      fprintf(out, "  Next                 = #%ld\n", number + 1);
  }
  return 0;
}

int num_prog_print_instruction_list(FILE* out, NumProg* program, int mode, int level, int verbose) {
  // Mode 2 prints nothing here: the heading below must name one definite list.
  if (level <= 0 || !out || !program || (mode != 0 && mode != 1)) return 0;
  const std::vector<NumInstr>& list = *instruction_list(program, mode);
  fputs(mode == 0 ? "  InstructionList\n" : "  CompiledList\n", out);
  char line[NumBUFLEN];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const NumInstr& ins = list[i];
    if (!verbose) {
      fprintf(out, "   %s\n", numprog_ins2str(line, sizeof line, &ins));
      continue;
    }
    fputs(kSeparator, out);
    fprintf(out, "  Command              = %s\n", numprog_cmd2str(ins.Command));
    fprintf(out, "  Nargs                = %d\n", ins.Nargs);
    fprintf(out, "  Value                = %lg\n", ins.Value);
    fprintf(out, "  Address              = %p\n", static_cast<void*>(ins.Address));
    if (i == 0)
      fputs("  (no previous instruction)\n", out);
    else
      fprintf(out, "  Previous             = %s\n", numprog_cmd2str(list[i - 1].Command));
    if (i + 1 == list.size())
      fputs("  (no next instruction)\n", out);
    else
      fprintf(out, "  Next                 = %s\n", numprog_cmd2str(list[i + 1].Command));
  }
  return 0;
}

namespace {

void print_program(FILE* out, NumProg* program, const NumProg* previous, const NumProg* next,
                   int level, int verbose) {
  if (!verbose) {
    fprintf(out, " Program             = '%s'\n", program->Name.c_str());
  } else {
    fputs(" -----------------------------------------------------------\n", out);
    fprintf(out, " Name                = %s\n", program->Name.c_str());
    if (previous)
      fprintf(out, " Previous            = %s\n", previous->Name.c_str());
    else
      fputs(" (no previous program)\n", out);
    if (next)
      fprintf(out, " Next                = %s\n", next->Name.c_str());
    else
      fputs(" (no next program)\n", out);
  }
  // The level drops by one for the inner lists, so level 1 prints the program header alone and
  // level 2 adds variables, instructions and accumulators.
  num_prog_print_variable_list(out, program, level - 1, verbose);
  num_prog_print_instruction_list(out, program, 0, level - 1, verbose);
  if (!program->CompiledList.empty())
    num_prog_print_instruction_list(out, program, 1, level - 1, verbose);
  num_prog_print_accumulator_list(out, program, level - 1, verbose);
}

}  // namespace

int num_prog_print_list(FILE* out, NumProg* program, int level, int verbose) {
  if (level <= 0 || !out) return 0;
  // An unregistered program has no neighbours and would not be found in the loop below, so it is
  // printed on its own.
  if (program && !program->Registered) {
    print_program(out, program, nullptr, nullptr, level, verbose);
    return 0;
  }
  Registry& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it) {
    // A null program prints the whole registry. For a single one the walk still supplies the
    // neighbours. Names run downwards, so with programs a and b, b comes first and is the
    // "Previous" of a.
    if (program && it->second.get() != program) continue;
    const NumProg* previous = it == r.begin() ? nullptr : std::prev(it)->second.get();
    const NumProg* next = std::next(it) == r.end() ? nullptr : std::next(it)->second.get();
    print_program(out, it->second.get(), previous, next, level, verbose);
  }
  return 0;
}
