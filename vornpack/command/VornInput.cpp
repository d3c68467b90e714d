#include "vornpack/command/VornInput.h"

#include <strings.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornExpression.h"
#include "vornpack/command/VornOption.h"

namespace {

constexpr const char* ModuleName = "VornOption";
/// One answer holds at most BufLen - 1 characters; the rest of a longer line is the next answer.
constexpr int BufLen = IO_len;
constexpr char EndOfData = '\x04';

// Reads one answer of at most BufLen - 1 characters without its line end. At the end of the
// input (or without a stream) the answer stays empty, so that the default is taken. A line end
// that directly follows a full buffer belongs to this answer: otherwise a line of exactly
// BufLen - 1 characters would leave an empty answer behind that silently takes the next
// question's default.
std::string read_answer(FILE* Fptr) {
  std::string buffer;
  if (Fptr == nullptr) return buffer;
  int c = EOF;
  while (buffer.size() < static_cast<std::size_t>(BufLen - 1)) {
    c = std::getc(Fptr);
    if (c == EOF || c == '\n') return buffer;
    buffer.push_back(static_cast<char>(c));
  }
  c = std::getc(Fptr);
  if (c != EOF && c != '\n') std::ungetc(c, Fptr);
  return buffer;
}

bool begins_with_token(const std::string& answer, const char* token) {
  return strncasecmp(answer.c_str(), token, std::strlen(token)) == 0;
}

// "$exi"/"$eod" at the start, two backslashes among the first four characters, or the
// end-of-data character anywhere end the dialogue.
int AbortCheck(const std::string& answer) {
  if (begins_with_token(answer, "$exi") || begins_with_token(answer, "$eod")) return Abort;
  if (answer.substr(0, 4).find("\\\\") != std::string::npos) return Abort;
  if (answer.find(EndOfData) != std::string::npos) return Abort;
  return Success;
}

int SkipCheck(const std::string& answer) { return answer == "..." ? SkipInput : Success; }

bool NullCheck(const std::string& answer) {
  return begins_with_token(answer, "$nul") || begins_with_token(answer, "$nix");
}

// Status of an empty answer: without a default there is nothing to take.
int DefaultCheck(int Flag) { return Flag != 0 ? Success : NoDefault; }

// The read answer cut at the comment character, with single blanks and without blanks at its
// ends.
std::string edited(std::string answer) {
  EditLine(UnComment | Trim, answer.data());
  answer.resize(std::strlen(answer.c_str()));
  return answer;
}

void print_prompt(const char* Prompt) { std::printf("%s ", Prompt != nullptr ? Prompt : ""); }

void end_prompt() {
  std::printf(": ");
  // The prompt must be visible before the program waits for the answer.
  std::fflush(stdout);
}

// Steps common to every dialogue function before its value is touched; returns the number of
// the word at this function's position.
int enter(CmdBlk* pcb, const char* routine, int* pstatus) {
  assert(pcb != nullptr && pcb->parg_no != nullptr);
  SetVornError(ModuleName, routine, nullptr);
  *pstatus = Success;
  ++*pcb->parg_no;
  if (pcb->TestBit != 0) {
    std::printf(" %s: argc = %d, arg_no = %d\n", routine, pcb->argc, *pcb->parg_no);
  }
  return *pcb->parg_no;
}

// The word at position `arg_no`, or null when the command line ends before it.
const char* word_at(const CmdBlk* pcb, int arg_no) {
  if (arg_no < 0 || arg_no >= pcb->argc || pcb->argv == nullptr) return nullptr;
  return pcb->argv[arg_no] != nullptr ? pcb->argv[arg_no] : "";
}

void finish(int iset, int* I) {
  if (iset != 0) {
    *I = 1;
  } else {
    std::printf("... skipped\n");
  }
}

// The dialogue of a text value: `expression` marks the expression texts, whose empty value
// means "keep what was there" and which may be left without a default.
void text_dialogue(CmdBlk* pcb, const char* routine, const char* promptline, char* V, int* I,
                   const char* defval, bool expression, int* pstatus) {
  const int arg_no = enter(pcb, routine, pstatus);
  const std::string on_entry = V;
  // A copy, because callers may hand the value itself (or a part of it) as default.
  if (*I == 0) CopyLine(std::string(defval != nullptr ? defval : "").c_str(), V, IO_len, 0);

  int iset = 1;
  if (const char* word = word_at(pcb, arg_no)) {
    if (std::strcmp(word, "...") == 0) {
      iset = 0;
    } else if (std::strcmp(word, "=") != 0) {
      CopyLine(word, V, IO_len, 0);
    }
  } else {
    qmr_history_skip(VornHistoryKey);
  }

  if (pcb->Prompt.V != 0) {
    iset = 1;
    const std::string current = V;
    const int flag = expression ? static_cast<int>(current.size()) : 1;
    *pstatus = GetLine(pcb->infile, V, flag, promptline, current.c_str());
    if (*pstatus == SkipInput || (expression && *pstatus == NoDefault)) {
      iset = 0;
      *pstatus = Success;
    }
    if (*pstatus != Success) return;
    qmr_history_take(VornHistoryKey);
  }

  if (expression && V[0] == '\0') {
    CopyLine(on_entry.c_str(), V, IO_len, 0);
    iset = 0;
  }

  finish(iset, I);
  if (pcb->TestBit != 0 && *I != 0) std::printf("%s %s\n", "Value =", V);
  qmr_history_argv(VornHistoryKey, *I != 0 ? V : "...");
}

}  // namespace

int GetLine(FILE* Fptr, char* Value, int Flag, const char* Prompt, const char* DefVal) {
  if (DefVal == nullptr) DefVal = "";
  print_prompt(Prompt);
  if (Flag != 0) std::printf("[%-s] ", DefVal);
  end_prompt();

  const std::string answer = read_answer(Fptr);
  if (const int status = AbortCheck(answer)) return status;
  if (const int status = SkipCheck(answer)) return status;
  if (NullCheck(answer)) {
    Value[0] = '\0';
    return Success;
  }
  const std::string text = edited(answer);
  if (text.empty()) {
    if (const int status = DefaultCheck(Flag)) return status;
    if (std::strcmp(DefVal, "...") == 0) return SkipInput;
    if (Value != DefVal) CopyLine(std::string(DefVal).c_str(), Value, IO_len, 0);
    return Success;
  }
  CopyLine(text.c_str(), Value, IO_len, 0);
  return Success;
}

int GetLong(FILE* Fptr, VornLong* Value, int Flag, const char* Prompt, VornLong DefVal) {
  print_prompt(Prompt);
  if (Flag != 0) std::printf("[%-ld] ", static_cast<long>(DefVal));
  end_prompt();

  const std::string answer = read_answer(Fptr);
  if (const int status = AbortCheck(answer)) return status;
  if (const int status = SkipCheck(answer)) return status;
  const std::string text = edited(answer);
  if (text.empty()) {
    if (const int status = DefaultCheck(Flag)) return status;
    *Value = DefVal;
    return Success;
  }
  int status = Success;
  const VornLong value = longexpr(text.c_str(), &status);
  if (status == Success) *Value = value;
  return status;
}

void argv_start(CmdBlk* pcb, int narg) {
  assert(pcb != nullptr && pcb->parg_no != nullptr);
  SetVornError(ModuleName, "argv_start", nullptr);
  if (pcb->Prompt.I == 0) {
    // Compared in 64 bits: narg comes from the program and may be large.
    const long long needed = static_cast<long long>(narg) + *pcb->parg_no + 1;
    pcb->Prompt.V = pcb->argc < needed ? 1 : 0;
  }
}

void argv_end(CmdBlk* pcb) {
  assert(pcb != nullptr && pcb->parg_no != nullptr);
  SetVornError(ModuleName, "argv_end", nullptr);
  ++*pcb->parg_no;
  if (*pcb->parg_no < pcb->argc) {
    const char* name = pcb->MainName != nullptr ? pcb->MainName : "";
    std::printf("WARNING : %s : Too many arguments\n", name);
    std::printf("Usage: %s %s\n", name, pcb->MainHelp != nullptr ? pcb->MainHelp : "");
  }
  *pcb->parg_no = pcb->argc;
}

void argv_end_dialogue(CmdBlk* pcb, int status) {
  if (status == Success) {
    argv_end(pcb);
    return;
  }
  auto saved = [](const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  };
  auto restored = [](const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
  };
  const auto module = saved(vornpack::detail::vorn_error_module());
  const auto routine = saved(vornpack::detail::vorn_error_routine());
  const auto message = saved(vornpack::detail::vorn_error_message());
  const int external = vornpack::detail::vorn_error_external();
  argv_end(pcb);
  SetVornError(restored(module), restored(routine), restored(message));
  SetVornErrorExternal(external, nullptr);
}

void argv_line(CmdBlk* pcb, const char* promptline, IO_line* value, const char* defval,
               int* pstatus) {
  text_dialogue(pcb, "argv_line", promptline, value->V, &value->I, defval, false, pstatus);
}

void argv_flexp(CmdBlk* pcb, const char* promptline, IO_flexp* value, const char* defval,
                int* pstatus) {
  text_dialogue(pcb, "argv_flexp", promptline, value->V, &value->I, defval, true, pstatus);
}

void argv_lvexp(CmdBlk* pcb, const char* promptline, IO_lvexp* value, const char* defval,
                int* pstatus) {
  text_dialogue(pcb, "argv_lvexp", promptline, value->V, &value->I, defval, true, pstatus);
}

void argv_long(CmdBlk* pcb, const char* promptline, IO_long* value, VornLong defval, int* pstatus) {
  const int arg_no = enter(pcb, "argv_long", pstatus);
  if (value->I == 0) value->V = defval;

  int iset = 1;
  if (const char* word = word_at(pcb, arg_no)) {
    if (std::strcmp(word, "...") == 0) {
      iset = 0;
    } else if (std::strcmp(word, "=") != 0) {
      const VornLong number = longexpr(word, pstatus);
      if (*pstatus != Success) {
        SetVornErrorMessage(word);
        return;
      }
      value->V = number;
    }
  } else {
    qmr_history_skip(VornHistoryKey);
  }

  if (pcb->Prompt.V != 0) {
    iset = 1;
    *pstatus = GetLong(pcb->infile, &value->V, 1, promptline, value->V);
    if (*pstatus == SkipInput) {
      iset = 0;
      *pstatus = Success;
    }
    if (*pstatus != Success) return;
    qmr_history_take(VornHistoryKey);
  }

  finish(iset, &value->I);
  if (pcb->TestBit != 0 && value->I != 0) {
    std::printf("%s %ld\n", "Value =", static_cast<long>(value->V));
  }
  char number[32];
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(value->V));
  qmr_history_argv(VornHistoryKey, value->I != 0 ? number : "...");
}

void argv_filename(CmdBlk* pcb, const char* promptline, ImgBlk* ib, int blkno, const char* defval,
                   int* pstatus) {
  SetVornError(ModuleName, "argv_filename", nullptr);
  ImgBlk* pib = &ib[blkno];
  argv_line(pcb, promptline, &pib->Name, defval, pstatus);
  if (*pstatus != Success) return;
  // A parameter that does not evaluate is reported by this routine, with its text.
  SetVornError(ModuleName, "argv_filename", nullptr);
  extract_filenumbers(pib, &pib->Name, 1, pstatus);
}
