#include "vornpack/command/VornError.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "qmrpack/qmrfile/qmrio.h"

namespace {

struct ErrorRecord {
  std::optional<std::string> ModuleName;
  std::optional<std::string> RoutineName;
  std::optional<std::string> Message;
  int ExternalError = 0;
  VornReportErrorFunction ReportError = nullptr;
};

ErrorRecord& record() {
  static ErrorRecord r;
  return r;
}

std::optional<std::string> copy_of(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

const char* c_str_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

struct StatusText {
  int status;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {Failed, "Failed: Routine failed"},
    {Success, "Success: Normal successful operation"},
    {Abort, "Abort: Input aborted"},
    {SkipInput, "SkipInput: Input skipped"},
    {ScanError, "ScanError: Input conversion error"},
    {ScanEmpty, "ScanEmpty: Unexpected end of argument list"},
    {NoDefault, "NoDefault: No default possible"},
    {NoOption, "NoOption: Unknown option"},
    {NoFloatNumber, "NoFloatNumber: This is not a float number"},
    {NoIntegerNumber, "NoIntegerNumber: This is not an integer number"},
    {InvalidOrientation, "InvalidOrientation: Invalid orientation"},
    {BadParenthesis, "BadParenthesis: Wrong number of parentheses"},
    {DivByZero, "DivByZero: Division by zero"},
    {NoFlag, "NoFlag: No flag (true|false|yes|no)"},
    {CommaExpected, "CommaExpected"},
    {FloatingPointError, "FloatingPointError"},
    {DomainError, "DomainError"},
    {IntegerOverflow, "IntegerOverflow"},
    {UnknownFloatFunction, "UnknownFloatFunction"},
    {UnknownIntegerFunction, "UnknownIntegerFunction"},
    {WrongImageNumber, "WrongImageNumber"},
    {NotEnoughBlocks, "NotEnoughBlocks"},
    {NotEnoughMemoryAvailable, "NotEnoughMemoryAvailable"},
    {FileNotFound, "FileNotFound"},
    {ImageProtected, "ImageProtected"},
    {FileProtected, "FileProtected"},
    {FileOpeningError, "FileOpeningError"},
    {FileAlreadyOpened, "FileAlreadyOpened"},
    {FileMustBeOpened, "FileMustBeOpened"},
    {HeaderNotInitialized, "HeaderNotInitialized"},
    {FilePositioningError, "FilePositioningError"},
    {FileReadError, "FileReadError"},
    {FileClosingError, "FileClosingError"},
    {KeywordMissing, "KeywordMissing"},
    {UnknownDataType, "UnknownDataType"},
    {UnsupportedDataType, "UnsupportedDataType"},
    {UnknownUnit, "UnknownUnit"},
    {SizeMismatch, "SizeMismatch"},
    {FileWriteError, "FileWriteError"},
    {OutOfRange, "OutOfRange"},
    {TypeConversionFailed, "TypeConversionFailed"},
    {StoppedAfterHelp, "StoppedAfterHelp"},
    {CannotFindHeader, "CannotFindHeader"},
    {FileNameError, "FileNameError"},
    {NotWaxsProjection, "NotWaxsProjection"},
    {NotNormalReference, "NotNormalReference"},
    {NotVornReference, "NotVornReference"},
    {ReferenceNotSupported, "ReferenceNotSupported"},
    {ExpressionWriteError, "ExpressionWriteError"},
    {NoVariable, "NoVariable"},
    {VariableError, "VariableError"},
    {ProgramError, "ProgramError"},
    {NoInstruction, "NoInstruction"},
    {NoAccumulator, "NoAccumulator"},
    {ExternalErrorReport, "ExternalErrorReport"},
};

}  // namespace

void SetVornErrorMessage(const char* Message) { record().Message = copy_of(Message); }

void SetVornErrorExternal(int ExternalError, VornReportErrorFunction ReportError) {
  record().ExternalError = ExternalError;
  record().ReportError = ReportError;
}

void SetVornError(const char* ModuleName, const char* RoutineName, const char* Message) {
  ErrorRecord& r = record();
  r.ModuleName = copy_of(ModuleName);
  r.RoutineName = copy_of(RoutineName);
  SetVornErrorMessage(Message);
  SetVornErrorExternal(0, nullptr);
}

const char* VornStatusText(int Status) {
  for (const StatusText& s : kStatusTexts) {
    if (s.status == Status) return s.text;
  }
  return "...";
}

int ReportInputStatus(int Status, int ExitFlag) {
  std::fprintf(stderr, "Status = %d -- %s\n", Status, VornStatusText(Status));
  if (ExitFlag != 0 && Status != 0) std::exit(Status);
  return Status;
}

int ReportVornStatus(int Status, int ExitFlag) {
  if (Status == Success) return Success;
  ErrorRecord& r = record();
  std::fprintf(stderr, "\n");
  if (Status != StoppedAfterHelp) {
    if (r.ModuleName) std::fprintf(stderr, "MODULE   : %s\n", r.ModuleName->c_str());
    if (r.RoutineName) std::fprintf(stderr, "ROUTINE  : %s\n", r.RoutineName->c_str());
    if (r.Message) std::fprintf(stderr, "%s\n", r.Message->c_str());
    r.ModuleName.reset();
    r.RoutineName.reset();
    r.Message.reset();
  }
  if (Status == ExternalErrorReport) {
    if (r.ReportError != nullptr) {
      const char* text = r.ReportError(r.ExternalError);
      std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
    } else {
      std::fprintf(stderr, "%s\n", qmr_report_data_error(r.ExternalError).c_str());
    }
  }
  // The record is cleared before a possible exit so that nothing stale survives a report.
  r = ErrorRecord{};
  return ReportInputStatus(Status, ExitFlag);
}

namespace vornpack::detail {

void vorn_error_reset_state() { record() = ErrorRecord{}; }
const char* vorn_error_module() { return c_str_or_null(record().ModuleName); }
const char* vorn_error_routine() { return c_str_or_null(record().RoutineName); }
const char* vorn_error_message() { return c_str_or_null(record().Message); }
int vorn_error_external() { return record().ExternalError; }

}  // namespace vornpack::detail
