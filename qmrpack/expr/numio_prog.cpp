// Programs: the registry, variables, the accumulator stack, the step interpreter, constant
// folding, the executable form used per pixel, statistics and printing.

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "qmrpack/expr/numio.h"
#include "qmrpack/expr/numio_internal.h"

namespace qmrpack::detail {

namespace {

using Registry = std::map<std::string, std::unique_ptr<NumProg>, std::greater<>>;

// Descending by name, one program per name.
Registry& registry() {
  // Built on first use, so no other static object has to be initialised before it. The map owns
  // the programs, so the raw NumProg pointers handed out below stay valid until their entry is
  // erased. The transparent std::greater<> lets find take a string_view without building a
  // std::string.
  static Registry r;
  return r;
}

// Indexed by command number, so a name has to sit at the position of its command. With too few
// names the remaining entries would be null and would reach the %s conversions of the printing
// functions.
constexpr const char* kCommandNames[NumCommandCount + 1] = {
    "Invalid", "PUSHVAL", "PUSHADDR",  "NEG",       "MUL",    "NOT",    "EQU",    "NEQ",
    "LE",      "LT",      "GE",        "GT",        "AND",    "OR",     "IF",     "DIV",
    "REST",    "ADD",     "SUB",       "RAD",       "DEG",    "PI",     "SIN",    "COS",
    "TAN",     "ASIN",    "ACOS",      "ATAN",      "ATAN2",  "SINH",   "COSH",   "TANH",
    "FLOOR",   "CEIL",    "FABS",      "EXP",       "LOG",    "LOG10",  "POW",    "SQRT",
    "ROUND",   "GAMMA",   "FMIN",      "FMAX",      "DEGC2K", "K2DEGC", "DEGF2K", "K2DEGF",
    "DEGK2K",  "K2DEGK",  "DEGF2DEGC", "DEGC2DEGF", nullptr};

// Mode 0 is the list the interpreter runs, mode 1 the output of constant folding, mode 2 whichever
// of the two is current. dpprogram_compile moves its output back into InstructionList and empties
// CompiledList, so mode 2 gives InstructionList again after a compile. An unknown mode gives null.
std::vector<NumInstr>* instruction_list(NumProg* program, int mode) {
  if (mode == 0) return &program->InstructionList;
  if (mode == 1) return &program->CompiledList;
  if (mode == 2)
    return program->CompiledList.empty() ? &program->InstructionList : &program->CompiledList;
  return nullptr;
}

}  // namespace

// Returns how many accumulators a command consumes, or -1 for an unknown command. Commands that
// are not listed count as unary through the default case, so a new command with another operand
// count needs its own case here, or the stack depth worked out by dpprogram_step and
// dpprogram_prepare is wrong.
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
      // Command 0 is NumInvalid and gets -1 like any number outside the table. Callers use the
      // negative result as their test for an unusable instruction.
      return cmd > 0 && cmd < NumCommandCount ? 1 : -1;
  }
}

// --- registry -----------------------------------------------------------------------------

int numprog_init() { return 0; }

// A name that is not registered is not an error: the result is still 0 and *pprogram stays null,
// so callers must test the pointer. A null name is what gives -1.
int numprog_search(const char* Name, NumProg** pprogram) {
  if (pprogram) *pprogram = nullptr;
  if (!Name) return -1;
  auto it = registry().find(std::string_view(Name));
  if (it != registry().end() && pprogram) *pprogram = it->second.get();
  return 0;
}

// Finds or creates: if the name already exists, the existing program is returned with its
// variables and instructions untouched. numprog_new removes the old entry first for callers that
// need an empty program.
int numprog_insert(const char* Name, NumProg** pprogram) {
  if (pprogram) *pprogram = nullptr;
  if (!Name) return -1;
  try {
    auto& slot = registry()[Name];
    // operator[] has just made an empty slot if the name was new, so a null slot means the program
    // must be created here.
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

// Gives an empty program under this name. Any program that had the name is destroyed first, so
// pointers to it must not be used afterwards.
NumProg* numprog_new(const char* Name) {
  if (!Name) return nullptr;
  numprog_remove(Name);
  NumProg* program = nullptr;
  if (numprog_insert(Name, &program)) return nullptr;
  return program;
}

// The program is looked up through its own name, so it must still be alive when this is called.
int numprog_free(NumProg* program) {
  if (!program) return -1;
  auto it = registry().find(program->Name);
  // The pointer is compared as well as the name, so that an object which merely shares its name
  // with a registered program does not cause that other program to be deleted.
  if (it == registry().end() || it->second.get() != program) return -1;
  registry().erase(it);
  return 0;
}

int numprog_remove(const char* Name) {
  // A null name means all programs: every NumProg pointer obtained so far becomes invalid. A name
  // that is not registered counts as success.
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
  // The empty key is accepted, while a null key is not.
  if (!*Key) return true;
  // A letter, then letters or digits: "x1" passes, "1x" and "_x" fail. The cast to unsigned char
  // is needed because the ctype functions are undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(*Key))) return false;
  for (const char* s = Key + 1; *s; ++s) {
    if (!std::isalnum(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Mode 0 asks for an exact name. Any other mode treats Key as text that begins with a variable
// name, so "x*2" finds the variable "x". The first match in list order is returned, and no match
// gives -1, unlike numprog_search.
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

// Fails for an invalid or duplicate name. Variables have to be appended before dpprogram_prepare,
// which records the addresses of the values that the fast runs set; the order of appending is the
// order in which a run expects its values.
int numprog_append_variable(NumProg* program, const char* Key, double InitValue,
                            NumVar** pvariable) {
  if (pvariable) *pvariable = nullptr;
  if (!program || !numprog_checkvar(Key)) return -1;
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
  // CurrentAccumulator is the number of elements in use, and the list may be longer. It grows by
  // one element when the stack reaches a new depth and is not shrunk on the way down, so later
  // runs reuse the storage.
  std::vector<double>& acc = program->AccumulatorList;
  try {
    if (program->CurrentAccumulator >= acc.size()) acc.push_back(0.0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The pointer is good until a later push makes the vector grow and possibly move. The increment
  // comes after the growth, so a failed allocation leaves the depth as it was.
  double* top = &acc[program->CurrentAccumulator++];
  *top = Value;
  return top;
}

double* numprog_down_accumulator(NumProg* program) {
  // Returns the new top, or null if the stack is empty afterwards, which is also the case when the
  // last element has just been popped. Popping an empty stack leaves it empty.
  if (program->CurrentAccumulator > 0) --program->CurrentAccumulator;
  if (program->CurrentAccumulator == 0) return nullptr;
  return &program->AccumulatorList[program->CurrentAccumulator - 1];
}

// --- instructions -------------------------------------------------------------------------

int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction) {
  if (pinstruction) *pinstruction = nullptr;
  // Mode 2 is refused because it stands for a choice between two lists and not for a place to
  // write to.
  if (!program || (mode != 0 && mode != 1)) return -1;
  std::vector<NumInstr>& list = *instruction_list(program, mode);
  try {
    list.push_back(NumInstr{Command, Nargs, Value, Address});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The executable form was derived from InstructionList, so it is dropped as soon as that list
  // changes. Appending to CompiledList leaves it alone, since nothing is run from there.
  if (mode == 0) clear_code(program);
  // The address points into a vector, so the next append to the same list may invalidate it.
  if (pinstruction) *pinstruction = &list.back();
  return 0;
}

int numprog_free_instruction_list(NumProg* program, int mode) {
  // A null program ends up as a null list, so the test below covers a null program and an unknown
  // mode together.
  std::vector<NumInstr>* list = program ? instruction_list(program, mode) : nullptr;
  if (!list || mode == 2) return -1;
  list->clear();
  // clear keeps the capacity; this asks the vector to give the memory back as well.
  list->shrink_to_fit();
  if (mode == 0) clear_code(program);
  return 0;
}

// --- running ------------------------------------------------------------------------------

// Forgets the executable form; the next runs step through InstructionList until it is
// prepared again.
void clear_code(NumProg* program) {
  program->Code.clear();
  program->CodeDepth = 0;
  // A null CodeBegin is what run_other and dpprogram_run_fast take as the sign to step. VarsCount
  // may keep its old value, because it is read only while an executable form exists.
  program->CodeBegin = program->CodeEnd = nullptr;
  program->CodeSimple = false;
  program->VarsBegin = program->VarsEnd = nullptr;
}

namespace {

// Puts a computed value into its accumulator. On an error the target keeps its old content and the
// error code goes to perrval.
int store(NumResult r, double* target, int* perrval) {
  if (r.err) {
    *perrval = r.err;
    return -1;
  }
  *target = r.value;
  return 0;
}

}  // namespace

// Executes one instruction on the accumulator stack. It is used both by dpprogram_run and, during
// constant folding, by dpprogram_optimize. Operands are taken from the top and the result replaces
// the lowest of them. perrval must not be null.
int dpprogram_step(NumProg* program, const NumInstr* instruction, int* perrval) {
  *perrval = NumSuccess;
  if (!program) {
    *perrval = NumProgramError;
    return -1;
  }
  // A null instruction is treated as an invalid command and so ends in NumNoInstruction below.
  const int cmd = instruction ? instruction->Command : NumInvalid;
  // The operand count comes from the command and not from instruction->Nargs, so the bounds checks
  // below hold whatever the list contains.
  const int nargs = numprog_nargs(cmd);
  if (nargs < 0) {
    *perrval = NumNoInstruction;
    return -1;
  }
  std::vector<double>& acc = program->AccumulatorList;
  std::size_t& top = program->CurrentAccumulator;
  switch (nargs) {
    case 0: {
      // The default serves NumPI, the one command without operands that is not a push.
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
      return store(num_unary(cmd, acc[top - 1]), &acc[top - 1], perrval);
    case 2:
      if (top < 2) {
        // Too few operands empties the stack, so a failed step leaves no partial operands behind.
        top = 0;
        *perrval = NumNoAccumulator;
        return -1;
      }
      // The right operand is on top, the left one below. With 8 and 2 on the stack, top goes from
      // 2 to 1 and the call gets acc[0] = 8 and acc[1] = 2. The depth is already reduced if the
      // operation then fails.
      --top;
      return store(num_binary(cmd, acc[top - 1], acc[top]), &acc[top - 1], perrval);
    default:  // IF: condition, then, else
      if (top < 3) {
        top = 0;
        *perrval = NumNoAccumulator;
        return -1;
      }
      // With 1, 5, 7 on the stack, top goes from 3 to 1: acc[0] = 1 is the condition, acc[1] = 5
      // the then value and acc[2] = 7 the else value, so acc[0] becomes 5. Both branches have been
      // computed by this point; IF just selects.
      top -= 2;
      acc[top - 1] = acc[top - 1] != 0.0 ? acc[top] : acc[top + 1];
      return 0;
  }
}

// The reference interpreter, used when there is no executable form. It reads the variables as they
// are and stops at the first error with 0.0, so the error value and not the result tells whether
// the run worked.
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
  // Resets the depth but keeps the storage, so leftovers of an earlier or failed run cannot become
  // operands.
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
  const std::vector<NumInstr>& list = program->InstructionList;
  // Elements up to base stand for values not known until a run, or for constants that have already
  // been emitted. Those above base are computed by this call and are therefore constant.
  const std::int64_t base = static_cast<std::int64_t>(program->CurrentAccumulator);
  std::int64_t n = base;
  std::size_t i = first;
  // Run every instruction that only touches accumulators pushed by this run: their operands
  // are all constants.
  for (; i < list.size(); ++i) {
    const NumInstr& ins = list[i];
    // The lowest operand sits at position n - Nargs + 1, counted from 1, and must lie above base.
    // With base 1 and one new constant, n is 2 and a MUL gives 2 - 2 + 1 = 1, which is not above
    // base, so it stops. A push with Nargs 0 gives n + 1 and passes.
    if (ins.Command == NumPUSHADDR || n - ins.Nargs + 1 <= base) break;
    // A constant subexpression that fails makes the whole compile fail through *perrval, instead
    // of failing anew in each run.
    if (dpprogram_step(program, &ins, perrval)) return i;
    n = static_cast<std::int64_t>(program->CurrentAccumulator);
  }
  // Only the constants that are left are emitted, so "2*3+x" first becomes PUSHVAL 6 followed by
  // PUSHADDR x. They stay on the simulated stack, because the emitted code will have pushed them
  // too.
  for (std::int64_t k = base + 1; k <= n; ++k) {
    if (numprog_append_instruction(program, 1, NumPUSHVAL, 0,
                                   program->AccumulatorList[static_cast<std::size_t>(k - 1)],
                                   nullptr, nullptr)) {
      *perrval = NumProgramError;
      return i;
    }
  }
  // The list ended in constants, so there is no stopping instruction to emit. The caller continues
  // at size + 1, which ends its loop.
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
    const double placeholder = stop.Address ? *stop.Address : stop.Value;
    if (!numprog_up_accumulator(program, placeholder)) {
      *perrval = NumNoAccumulator;
      return i;
    }
  } else {
    // An instruction with k operands leaves one result and so lowers the depth by k - 1: none for
    // a unary command, one for MUL, two for IF.
    for (int k = 1; k < stop.Nargs; ++k) numprog_down_accumulator(program);
  }
  return i;
}

// Folds the constants by calling dpprogram_optimize for one stretch after another, each ending at
// an instruction that depends on a variable. For "x*2+1" the stretches are "x", "2 MUL" and "1
// ADD", so nothing is saved there, while "x*(2*3)" becomes x, 6, MUL. On failure InstructionList
// is unchanged.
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
  // The accumulators serve as the simulated stack for the whole loop and carry the depth from one
  // stretch to the next, so they are reset here and not in dpprogram_optimize.
  program->CurrentAccumulator = 0;
  program->CompiledList.clear();
  const std::size_t count = program->InstructionList.size();
  for (std::size_t i = 0; i < count;) {
    const std::size_t stop = dpprogram_optimize(program, i, perrval);
    if (*perrval) {
      program->CompiledList.clear();
      return -1;
    }
    // The instruction at stop has already been emitted, so the next stretch begins after it.
    i = stop + 1;
  }
  // Replaces the list the parser built, so addresses of its instructions are invalid from here on.
  // The moved-from vector is cleared explicitly because its content is unspecified.
  program->InstructionList = std::move(program->CompiledList);
  program->CompiledList.clear();
  // Must follow the replacement, since an existing executable form describes the old list.
  // dpprogram_prepare has to be called again for fast runs.
  clear_code(program);
  return 0;
}

// --- executable form ----------------------------------------------------------------------
//
// The executable form keeps the top of the accumulator stack in a local variable and the
// elements below it in the accumulator list. Two-operand instructions come in forms that
// take their operands straight from the instruction (FastForm), so that `_x*2+1` runs as
// two steps, "x MUL 2" and "ADD 1", instead of five. Every form computes exactly what the
// step interpreter computes, in the same order, with the same errors.

namespace {

// Tells where the two operands of an operator come from. The form is added to the command as a
// multiple of kFormStride, so one switch in run_code picks both at once: a command c in form
// kVarConst has opcode c + 192.
enum FastForm : int {
  kStack = 0,       // both operands on the stack (left below, right on top)
  kConstRight = 1,  // PUSHVAL c; OP         top OP c
  kVarRight = 2,    // PUSHADDR x; OP        top OP x
  kVarConst = 3,    // PUSHADDR x; PUSHVAL c; OP     push (x OP c)
  kConstVar = 4,    // PUSHVAL c; PUSHADDR x; OP     push (c OP x)
};
// Command numbers must stay below this, or opcodes of different forms would overlap and op %
// kFormStride would no longer give back the command.
constexpr int kFormStride = 64;  // opcode = command + form * kFormStride

// Linear steps, the most common per-pixel programs (scaling and offsets), fused into one
// step. Each keeps the two roundings of the instructions it replaces; a subtraction of c
// becomes the addition of -c, which IEEE arithmetic defines to give the same result.
enum FusedOp : int {
  kScaleShift = 5 * kFormStride,  // MUL c1; ADD c2           t*c1 + c2
  kShiftScale,                    // ADD c1; MUL c2           (t + c1)*c2
  kVarScaleShift,                 // x MUL c1; ADD c2         push x*c1 + c2
  kVarShiftScale,                 // x ADD c1; MUL c2         push (x + c1)*c2
};

// Instructions that compute inline, without a call into the math library. A program made of
// them only runs in a leaf function that saves no registers, which matters for the short
// programs that are typical per pixel (scaling, offsets, thresholds).
constexpr bool simple_command(int cmd) {
  // Receives a bare command without its form. run_code<true> treats every operator not accepted
  // here as unreachable, so this list decides which programs may run there.
  switch (cmd) {
    case NumPUSHVAL:
    case NumPUSHADDR:
    case NumPI:
    case NumIF:
    case NumNEG:
    case NumNOT:
    case NumRAD:
    case NumDEG:
    case NumFABS:
    case NumMUL:
    case NumADD:
    case NumSUB:
    case NumDIV:
    case NumEQU:
    case NumNEQ:
    case NumLE:
    case NumLT:
    case NumGE:
    case NumGT:
    case NumAND:
    case NumOR:
    case NumFMIN:
    case NumFMAX:
    case NumDEGC2K:
    case NumK2DEGC:
    case NumDEGF2K:
    case NumK2DEGF:
    case NumDEGK2K:
    case NumK2DEGK:
    case NumDEGF2DEGC:
    case NumDEGC2DEGF:
      return true;
    default:
      return false;
  }
}

// The constant a step adds to the top, if it is "+ c" or "- c" with a constant c.
bool adds_constant(const FastOp& op, int form, double* c) {
  // Only the forms whose constant is the right operand are asked for, so "x - 3" yields c = -3
  // while "3 - x" is not taken for an addition. *c is left alone when the result is false.
  if (op.Op == NumADD + form * kFormStride) {
    *c = op.Value;
    return true;
  }
  if (op.Op == NumSUB + form * kFormStride) {
    *c = -op.Value;
    return true;
  }
  return false;
}

// Merges neighbouring pairs in place. out never passes i and op is a copy, so no step is
// overwritten before it is read. A merged step is not merged again: MUL 2, ADD 1, MUL 3 becomes
// one kScaleShift followed by MUL 3.
void fuse_linear_steps(std::vector<FastOp>* code) {
  std::vector<FastOp>& ops = *code;
  std::size_t out = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    FastOp op = ops[i];
    if (i + 1 < ops.size()) {
      const FastOp& next = ops[i + 1];
      double c = 0.0;
      const bool next_adds = adds_constant(next, kConstRight, &c);
      const bool next_scales = next.Op == NumMUL + kConstRight * kFormStride;
      // The result of op is the left operand of next, since next takes its constant from the
      // instruction; that is why two adjacent steps can be joined without looking at the stack.
      if (op.Op == NumMUL + kConstRight * kFormStride && next_adds) {
        op = FastOp{kScaleShift, op.Value, nullptr, c};
        ++i;
      } else if (op.Op == NumMUL + kVarConst * kFormStride && next_adds) {
        // For "x*2+1", MUL in form kVarConst with Value 2 followed by ADD 1 becomes kVarScaleShift
        // with Value 2 and Value2 1. With the constant first, as in "2*x+1", the form is kConstVar
        // and the two steps stay separate.
        op = FastOp{kVarScaleShift, op.Value, op.Address, c};
        ++i;
      } else if (adds_constant(op, kConstRight, &c) && next_scales) {
        op = FastOp{kShiftScale, c, nullptr, next.Value};
        ++i;
      } else if (adds_constant(op, kVarConst, &c) && next_scales) {
        op = FastOp{kVarShiftScale, c, op.Address, next.Value};
        ++i;
      }
    }
    ops[out++] = op;
  }
  ops.resize(out);
}

bool is_push(const NumInstr& ins) {
  return ins.Command == NumPUSHVAL || ins.Command == NumPUSHADDR;
}

}  // namespace

// Translates InstructionList into Code while tracking the stack depth. Code is built in a local
// vector and installed at the end, so each early return leaves the program without an executable
// form and it is stepped instead. Call it after the variables are appended and after
// dpprogram_compile, which would discard the result.
void dpprogram_prepare(NumProg* program) {
  clear_code(program);
  program->VariableValues.clear();
  // The addresses are kept in list order, which ties the n-th value of a run to the n-th variable.
  for (NumVar& v : program->VariableList) program->VariableValues.push_back(&v.Value);

  const std::vector<NumInstr>& list = program->InstructionList;
  std::vector<FastOp> code;
  code.reserve(list.size());
  std::int64_t depth = 0;
  std::int64_t maxdepth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const NumInstr& ins = list[i];
    const int nargs = numprog_nargs(ins.Command);
    // A list the parser cannot produce runs through the step interpreter, which reports it.
    if (nargs < 0 || (ins.Command == NumPUSHADDR && !ins.Address)) return;
    const NumInstr* next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    const NumInstr* third = i + 2 < list.size() ? &list[i + 2] : nullptr;
    // The two pushes must be of different kinds, as no form holds two constants or two addresses.
    // "x*y" therefore becomes a plain push of x followed by MUL in form kVarRight with the address
    // of y.
    if (is_push(ins) && next && is_push(*next) && third && numprog_nargs(third->Command) == 2 &&
        ins.Command != next->Command) {
      // Two pushes consumed at once by an operator: the result is pushed.
      const bool var_first = ins.Command == NumPUSHADDR;
      const NumInstr& var = var_first ? ins : *next;
      const NumInstr& val = var_first ? *next : ins;
      // The test above looked at ins only; here the variable may be the second push.
      if (!var.Address) return;
      code.push_back(FastOp{third->Command + (var_first ? kVarConst : kConstVar) * kFormStride,
                            val.Value, var.Address});
      // Two pushes and an operator that takes two and leaves one add a single element. Neither
      // operand is written to the stack, so the peak rises by one and not by two.
      depth += 1;
      maxdepth = std::max(maxdepth, depth);
      // Skips the second push and the operator; the loop increment skips the first.
      i += 2;
      continue;
    }
    // The left operand must already be on the stack, hence depth >= 1. The depth stays the same,
    // because the result replaces the old top.
    if (is_push(ins) && next && numprog_nargs(next->Command) == 2 && depth >= 1) {
      // A push consumed at once as the right operand.
      const int form = ins.Command == NumPUSHVAL ? kConstRight : kVarRight;
      code.push_back(FastOp{next->Command + form * kFormStride, ins.Value, ins.Address});
      ++i;
      continue;
    }
    // Too few operands: stepping reports this as an error, while run_code does no depth checks and
    // relies on this test.
    if (depth < nargs) return;
    // Net effect on the depth: +1 for a push, 0 for a unary command, -1 for a binary one and -2
    // for IF.
    depth += nargs == 0 ? 1 : 1 - nargs;
    maxdepth = std::max(maxdepth, depth);
    code.push_back(FastOp{ins.Command, ins.Value, ins.Address});
  }
  // run_code returns exactly one element and sets the depth to 1, so a list that leaves more or
  // fewer must be stepped. This also turns away an empty list, so at least one slot exists below.
  if (depth != 1) return;
  fuse_linear_steps(&code);
  // At stack depth d the slots hold the d-1 elements below the top and, in slot 0, what the
  // first push spilled before there was a top: maxdepth slots in all, the same number the
  // step interpreter needs. Reserved now so that no run allocates.
  const std::size_t slots = static_cast<std::size_t>(maxdepth);
  // The list only grows here. run_code fetches its data pointer at the start of each run, so a
  // resize between runs does no harm.
  if (program->AccumulatorList.size() < slots) program->AccumulatorList.resize(slots);
  program->Code = std::move(code);
  program->CodeDepth = static_cast<std::size_t>(maxdepth);
  // Fused steps are plain arithmetic and are tested first, because their opcode modulo kFormStride
  // is not a command. One command that is not simple sends the whole program to the general
  // instance.
  program->CodeSimple = std::all_of(
      program->Code.begin(), program->Code.end(),
      [](const FastOp& op) { return op.Op >= kScaleShift || simple_command(op.Op % kFormStride); });
  // These pointers refer to the vectors of this very object, so they must be set after the move
  // and cleared whenever Code changes.
  program->CodeBegin = program->Code.data();
  program->CodeEnd = program->Code.data() + program->Code.size();
  program->VarsBegin = program->VariableValues.data();
  program->VarsEnd = program->VariableValues.data() + program->VariableValues.size();
  program->VarsCount = static_cast<int>(program->VariableValues.size());
}

namespace {

// The end of a run that failed or is to be shown: prints as numprog_report does and stores
// the error value.
[[gnu::cold]] [[gnu::noinline]] double report_run(NumProg* program, int* perrval, int err,
                                                  double value) {
  // Printing happens before the error is handed over. perrval may be null here, unlike in
  // run_code.
  numprog_report(program, err);
  if (perrval) *perrval = err;
  return err ? 0.0 : value;
}

// The interpreter loop over the executable form. The Simple instance leaves out every case
// that calls a function; it only runs programs of simple commands.
template <bool Simple>
[[gnu::always_inline]] inline double run_code(NumProg* program, int* perrval) {
  // An element is pushed by spilling t to *sp and popped by reading *--sp. The first push spills
  // the initial 0.0 into slot 0, so at depth d sp is acc + d, with the top itself in t. No bounds
  // are checked, as dpprogram_prepare has sized the list.
  double* const acc = program->AccumulatorList.data();
  double* sp = acc;  // next free slot below the top
  double t = 0.0;    // the top
  int err = NumSuccess;

#define NUM_APPLY(EXPR)       \
  {                           \
    const NumResult r = EXPR; \
    if (r.err) {              \
      err = r.err;            \
      goto failed;            \
    }                         \
    t = r.value;              \
  }
#define NUM_SKIP(C) \
  if constexpr (Simple && !simple_command(C)) __builtin_unreachable();
// The command reaches num_unary as a compile-time constant, so an inlined call can shrink to the
// one operation needed.
#define NUM_UNARY(C) \
  case C:            \
    NUM_SKIP(C)      \
    NUM_APPLY(num_unary(C, t)) break;
// Makes one case per form. The stack form pops the left operand and uses t as the right one;
// kConstRight and kVarRight use t as the left one. The last two forms spill t first, because they
// push a new element instead of replacing the top.
#define NUM_BINARY(C)                                        \
  case C:                                                    \
    NUM_SKIP(C)                                              \
    NUM_APPLY(num_binary(C, *--sp, t)) break;                \
  case C + kConstRight* kFormStride:                         \
    NUM_SKIP(C)                                              \
    NUM_APPLY(num_binary(C, t, op->Value)) break;            \
  case C + kVarRight* kFormStride:                           \
    NUM_SKIP(C)                                              \
    NUM_APPLY(num_binary(C, t, *op->Address)) break;         \
  case C + kVarConst* kFormStride:                           \
    NUM_SKIP(C)                                              \
    *sp++ = t;                                               \
    NUM_APPLY(num_binary(C, *op->Address, op->Value)) break; \
  case C + kConstVar* kFormStride:                           \
    NUM_SKIP(C)                                              \
    *sp++ = t;                                               \
    NUM_APPLY(num_binary(C, op->Value, *op->Address)) break;

  const FastOp* const end = program->CodeEnd;
  for (const FastOp* op = program->CodeBegin; op != end; ++op) {
    switch (op->Op) {
      case NumPUSHVAL:
        *sp++ = t;
        t = op->Value;
        break;
      case NumPUSHADDR:
        *sp++ = t;
        t = *op->Address;
        break;
      // Folding normally turns this command into a PUSHVAL, since dpprogram_optimize can run it as
      // a constant. The case serves lists that are prepared without being compiled.
      case NumPI:
        *sp++ = t;
        t = NUM_PI;
        break;
      case kScaleShift:
        t = t * op->Value + op->Value2;
        break;
      case kShiftScale:
        t = (t + op->Value) * op->Value2;
        break;
      case kVarScaleShift:
        *sp++ = t;
        t = *op->Address * op->Value + op->Value2;
        break;
      case kVarShiftScale:
        *sp++ = t;
        t = (*op->Address + op->Value) * op->Value2;
        break;
      case NumIF: {
        // The else value is in t, the then value just below and the condition under that, so the
        // two pops must happen in this order.
        const double otherwise = t;
        const double then = *--sp;
        t = *--sp != 0.0 ? then : otherwise;
        break;
      }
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
        // dpprogram_prepare builds only the codes above.
        __builtin_unreachable();
    }
  }
#undef NUM_APPLY
#undef NUM_SKIP
#undef NUM_UNARY
#undef NUM_BINARY

  // The result is the one element left: it becomes accumulator #1, as after a stepped run.
  acc[0] = t;
  program->CurrentAccumulator = 1;
  *perrval = NumSuccess;
  return t;

failed:
  // Gives the same depth a stepped run has after the error: a binary command has already given up
  // its right operand. For a failing operator on two stack elements both leave 1.
  program->CurrentAccumulator = static_cast<std::size_t>(sp - acc);
  *perrval = err;
  return 0.0;
}

// Sets the variables and runs. Errors and debug output leave through the cold report path,
// so that the common case of a simple program stays a leaf function.
template <bool Simple>
[[gnu::always_inline]] inline double run_program(NumProg* program, int* perrval,
                                                 const double* values, int nvalues) {
  // Stays in force if too few values are passed: the variables are then left unchanged and nothing
  // runs. run_code overwrites it in the other case. Surplus values are ignored.
  int err = NumNoVariable;
  double value = 0.0;
  if (nvalues >= program->VarsCount) {
    // One variable (the pixel value) is the common case.
    if (program->VarsCount == 1) {
      *program->VarsBegin[0] = values[0];
    } else {
      for (double* const* v = program->VarsBegin; v != program->VarsEnd; ++v) **v = *values++;
    }
    value = run_code<Simple>(program, &err);
  }
  // A successful run also takes the cold path at debug levels above 2, so that the program is
  // printed. The value is still returned, because report_run drops it only on an error.
  if (err || numio_debug_level() > 2) [[unlikely]]
    return report_run(program, perrval, err, value);
  if (perrval) *perrval = NumSuccess;
  return value;
}

// A program without executable form (an instruction list the parser cannot produce): sets
// the variables and steps through the list.
[[gnu::noinline]] double run_stepped(NumProg* program, int* perrval, const double* values,
                                     int nvalues) {
  int err = NumNoVariable;
  double value = 0.0;
  if (static_cast<std::size_t>(nvalues) >= program->VariableList.size()) {
    for (NumVar& v : program->VariableList) v.Value = *values++;
    // Errors of the list itself, such as missing operands, show up here and go through the same
    // report as those of the fast path.
    value = dpprogram_run(program, &err);
  }
  return report_run(program, perrval, err, value);
}

// Every run but that of a simple program: a null program, the general interpreter, stepping.
[[gnu::noinline]] double run_other(NumProg* program, int* perrval, const double* values,
                                   int nvalues) {
  // Returns without report_run, because num_prog_print_list takes a null program to mean the whole
  // registry.
  if (!program) {
    if (perrval) *perrval = NumProgramError;
    return 0.0;
  }
  if (program->CodeBegin) return run_program<false>(program, perrval, values, nvalues);
  return run_stepped(program, perrval, values, nvalues);
}

}  // namespace

// Runs with whatever values the variables hold now: it neither sets them nor prints a report. Both
// program and perrval must be non-null.
double dpprogram_run_fast(NumProg* program, int* perrval) {
  if (!program->CodeBegin) return dpprogram_run(program, perrval);
  return program->CodeSimple ? run_code<true>(program, perrval) : run_code<false>(program, perrval);
}

// --- diagnostics --------------------------------------------------------------------------

void numprog_report(NumProg* program, int errval) {
  // The comparison relies on the order of the error codes: those above NumVariableError are
  // printed to stderr regardless of the debug level. The others, success included, print to stdout
  // and only at levels above 2.
  if (errval > NumVariableError) {
    num_prog_print_list(stderr, program, 2, 0);
  } else if (numio_debug_level() > 2) {
    num_prog_print_list(stdout, program, 2, 0);
  }
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

// --- public calls -------------------------------------------------------------------------

NumProg* qmrpack::detail::num_str2prog_list(const char* name, const char* str, const char** tail,
                                            int* perrval, int nvar, const char* const* names,
                                            int nnames) {
  // Each stage runs only while err is still clear, so the first failure is the one reported. A
  // null string is parsed as an empty one.
  int err = NumSuccess;
  const char* s = str ? str : "";
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  NumProg* program = nullptr;
  try {
    // A program already registered under this name is destroyed at this point, even if the new
    // expression then fails to parse.
    program = numprog_new(name);
    if (!program) err = NumProgramError;
    for (int i = 0; i < nvar && !err; ++i) {
      // Fewer names than nvar, an invalid name and a duplicate all end in the same error. The
      // variables start at 1.0, so they have a defined value before the first run.
      if (i >= nnames || numprog_append_variable(program, names[i], 1.0, nullptr))
        err = NumVariableError;
    }
    if (!err) dpcondition(program, &s, 0, &err);
    if (!err) dpprogram_compile(program, &err);
    // Has to come last, since dpprogram_compile replaces the instructions and clears the
    // executable form.
    if (!err) dpprogram_prepare(program);
  } catch (const std::bad_alloc&) {
    err = NumMemoryAllocationError;
  }
  // Set on failure too, so the caller can see how far parsing came. Remaining text is not checked
  // here.
  if (tail) *tail = s;
  // Must precede numprog_free, because the report prints the program with its variables and
  // instructions.
  if (program) numprog_report(program, err);
  if (err && program) {
    numprog_free(program);
    program = nullptr;
  }
  if (perrval) *perrval = err;
  return program;
}

double qmrpack::detail::num_runprog_list(NumProg* program, int* perrval, const double* values,
                                         int nvalues) {
  // The common case runs right here, in a function that calls nothing on its way.
  if (program && program->CodeSimple) [[likely]]
    return run_program<true>(program, perrval, values, nvalues);
  // CodeSimple is set only together with CodeBegin, so the fast branch needs no test for it.
  // Whatever gets here is sorted out by run_other.
  return run_other(program, perrval, values, nvalues);
}

// n counts from 1. An error also returns 0, which is the initial value of Used, so perrval is
// needed to tell the two apart.
int num_chkvar(NumProg* program, int n, int* perrval) {
  int err = NumSuccess;
  int used = 0;
  if (!program) {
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
  // Success is reported even if nothing was found or the name is null; the null return value is
  // the only sign.
  if (perrval) *perrval = NumSuccess;
  return program;
}

int num_rmprog(NumProg* program, int* perrval) {
  // Fails for a null pointer and for a program that is not in the registry. After success the
  // pointer is invalid.
  const int rc = numprog_free(program);
  if (perrval) *perrval = rc ? NumProgramError : NumSuccess;
  return rc ? -1 : 0;
}

// --- statistics ---------------------------------------------------------------------------

NumLong num_prog_variable_size(NumProg* program) {
  if (!program) return 0;
  std::size_t bytes = 0;
  // Counts the characters of each name and its terminator on top of the structure. It is an
  // estimate, as a string may hold a short name inside itself or reserve more than it uses.
  for (const NumVar& v : program->VariableList) bytes += sizeof(NumVar) + v.Key.size() + 1;
  return static_cast<NumLong>(bytes);
}

NumLong num_prog_accumulator_size(NumProg* program) {
  if (!program) return 0;
  // Counts the accumulators allocated so far, which reflects the greatest depth reached and not
  // the current one.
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
  // Adds up the structure, name, variables, accumulators and both instruction lists; the
  // executable form is not part of the sum.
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
  // After a successful compile mode 1 gives 0 and modes 0 and 2 give the same count, because the
  // folded instructions have moved to InstructionList.
  const std::vector<NumInstr>* list = instruction_list(program, mode);
  return list ? static_cast<NumLong>(list->size()) : 0;
}

// --- printing -----------------------------------------------------------------------------

const char* numprog_cmd2str(int numprog_cmd) {
  // Numbers outside the table share the name of command 0, so the result is a printable string for
  // any input.
  if (numprog_cmd < 0 || numprog_cmd >= NumCommandCount) return kCommandNames[0];
  return kCommandNames[numprog_cmd];
}

char* numprog_ins2str(char* buffer, NumULong buflen, const NumInstr* ins) {
  if (!buffer || buflen == 0) return buffer;
  buffer[0] = '\0';
  // Below 50 bytes the result is an empty string and not a truncated line. The buffer is returned
  // in each case, so the call can stand directly as a printf argument.
  if (buflen < 50 || !ins) return buffer;
  const char* name = numprog_cmd2str(ins->Command);
  if (ins->Command == NumPUSHVAL) {
    snprintf(buffer, buflen, "%10s  %10g", name, ins->Value);
  } else if (ins->Command == NumPUSHADDR) {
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
      // The address matches the one numprog_ins2str prints for PUSHADDR, which shows the variable
      // an instruction reads.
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
  // Goes through the whole list, so elements above the current depth appear with values left from
  // earlier computations.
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
  // Mode 2 is not accepted, so the heading below can name the list and instruction_list cannot
  // return null.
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
  // Each nesting takes one from the level, and a level of 0 prints nothing: level 1 gives just the
  // program heading, level 2 adds the lists.
  num_prog_print_variable_list(out, program, level - 1, verbose);
  num_prog_print_instruction_list(out, program, 0, level - 1, verbose);
  if (!program->CompiledList.empty())
    num_prog_print_instruction_list(out, program, 1, level - 1, verbose);
  num_prog_print_accumulator_list(out, program, level - 1, verbose);
}

}  // namespace

// A null program prints the whole registry, in its descending order of names. Nothing is printed
// for a level of 0 or less.
int num_prog_print_list(FILE* out, NumProg* program, int level, int verbose) {
  if (level <= 0 || !out) return 0;
  // A program outside the registry has no neighbours and would not be found by the loop below, so
  // it is printed directly.
  if (program && !program->Registered) {
    print_program(out, program, nullptr, nullptr, level, verbose);
    return 0;
  }
  Registry& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (program && it->second.get() != program) continue;
    // The neighbours come from the registry order, so they are right even when a single program is
    // printed. The tests for begin and end are needed because std::prev and std::next must not
    // step outside the map.
    const NumProg* previous = it == r.begin() ? nullptr : std::prev(it)->second.get();
    const NumProg* next = std::next(it) == r.end() ? nullptr : std::next(it)->second.get();
    print_program(out, it->second.get(), previous, next, level, verbose);
  }
  return 0;
}
