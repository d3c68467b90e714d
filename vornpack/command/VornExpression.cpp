#include "vornpack/command/VornExpression.h"

#include <cmath>
#include <string>
#include <string_view>

#include "qmrpack/expr/numio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"

namespace {

struct ErrvalStatus {
  int errval;
  int status;
};

constexpr ErrvalStatus kErrvalStatus[] = {
    {NumSuccess, Success},
    {NumMemoryAllocationError, NotEnoughMemoryAvailable},
    {NumScanError, ScanError},
    {NumCommaExpected, CommaExpected},
    {NumBadParenthesis, BadParenthesis},
    {NumNoFloatNumber, NoFloatNumber},
    {NumNoFloatFunction, UnknownFloatFunction},
    {NumDomainError, DomainError},
    {NumNoIntegerNumber, NoIntegerNumber},
    {NumIntegerOverflow, IntegerOverflow},
    {NumDivByZero, DivByZero},
    {NumWriteError, ExpressionWriteError},
    {NumNoVariable, NoVariable},
    {NumVariableError, VariableError},
    {NumProgramError, ProgramError},
    {NumNoInstruction, NoInstruction},
    {NumNoAccumulator, NoAccumulator},
};

// The text as it is evaluated: without its comment and without white space, except the blank of
// the cast "(long int)" (also when it was written "(longint)" or with more white space).
std::string cleaned(const char* s) {
  std::string copy = s != nullptr ? s : "";
  EditLine(UnComment | Collapse, copy.data());
  copy.resize(std::char_traits<char>::length(copy.c_str()));
  // The cast is the one construct of the language with a blank inside; removing it would turn
  // a valid long expression into a scan error.
  constexpr std::string_view kCollapsedCast = "(longint)";
  for (std::size_t at = copy.find(kCollapsedCast); at != std::string::npos;
       at = copy.find(kCollapsedCast, at + kCollapsedCast.size() + 1)) {
    copy.insert(at + 5, 1, ' ');
  }
  return copy;
}

// Success of the library that stopped early is a failure, unless a comma ends the expression.
int final_status(int errval, const char* tail) {
  int status = errval2status(errval);
  if (status == Success && tail != nullptr && *tail != '\0' && *tail != ',') status = Failed;
  return status;
}

}  // namespace

int errval2status(int errval) {
  for (const ErrvalStatus& e : kErrvalStatus) {
    if (e.errval == errval) return e.status;
  }
  return Failed;
}

double doubleexpr(const char* s, int* pstatus) {
  const std::string text = cleaned(s);
  const char* tail = nullptr;
  int errval = 0;
  const double value = num_str2double(text.c_str(), &tail, &errval);
  *pstatus = final_status(errval, tail);
  return value;
}

float floatexpr(const char* s, int* pstatus) { return static_cast<float>(doubleexpr(s, pstatus)); }

VornLong longexpr(const char* s, int* pstatus) {
  const std::string text = cleaned(s);
  const char* tail = nullptr;
  int errval = 0;
  const VornLong value = num_str2long(text.c_str(), &tail, &errval);
  *pstatus = final_status(errval, tail);
  return value;
}
