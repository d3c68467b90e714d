/*
 * Evaluates expression texts as double, float or 32-bit integer and reports the outcome as a
 * package status. The double and integer evaluators clean a private copy of the text, pass it to
 * the number library, then combine its error code with the place where it stopped. A value is
 * returned even on failure, so the status decides whether it counts.
 */
#include "vornpack/VornExpression.h"

#include <cmath>
#include <string>

#include "qmrpack/numio.h"
#include "vornpack/VornError.h"
#include "vornpack/VornInput.h"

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

// Comments and all white space leave the text before it is evaluated.
std::string cleaned(const char* s) {
  std::string copy = s != nullptr ? s : "";
  EditLine(UnComment | Collapse, copy.data());
  // The edit shortens the text in place but leaves the string's length alone: "1 + 2" becomes
  // "1+2", and the size must drop from 5 to 3.
  copy.resize(std::char_traits<char>::length(copy.c_str()));
  return copy;
}

// Success of the library that stopped early is a failure, unless a comma ends the expression.
int final_status(int errval, const char* tail) {
  int status = errval2status(errval);
  // A tail of ",4" keeps Success, a tail of "x" gives Failed; an earlier error stays as it is.
  if (status == Success && tail != nullptr && *tail != '\0' && *tail != ',') status = Failed;
  return status;
}

}  // namespace

int errval2status(int errval) {
  for (const ErrvalStatus& e : kErrvalStatus) {
    if (e.errval == errval) return e.status;
  }
  // Codes absent from the table also end as Failed.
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
