#pragma once

// Status values of the framework and the process-wide error record: which module and routine
// were entered last, an optional message, and an optional error number of the file library.
// ReportVornStatus prints the record and the status at the end of a run.

/// Status values. Every framework operation that can fail writes one of them into its last
/// parameter `int* pstatus`.
enum VornStatus : int {
  Failed = -1,
  Success = 0,
  Abort = 1,
  SkipInput = 2,
  ScanError = 3,
  ScanEmpty = 4,
  NoDefault = 5,
  NoOption = 6,
  NoFloatNumber = 7,
  NoIntegerNumber = 8,
  InvalidOrientation = 9,
  BadParenthesis = 10,
  DivByZero = 11,
  NoFlag = 12,
  CommaExpected = 13,
  FloatingPointError = 14,
  DomainError = 15,
  IntegerOverflow = 16,
  UnknownFloatFunction = 17,
  UnknownIntegerFunction = 18,
  WrongImageNumber = 19,
  NotEnoughBlocks = 20,
  NotEnoughMemoryAvailable = 21,
  FileNotFound = 22,
  ImageProtected = 23,
  FileProtected = 24,
  FileOpeningError = 25,
  FileAlreadyOpened = 26,
  FileMustBeOpened = 27,
  HeaderNotInitialized = 28,
  FilePositioningError = 29,
  FileReadError = 30,
  FileClosingError = 31,
  KeywordMissing = 32,
  UnknownDataType = 33,
  UnsupportedDataType = 34,
  UnknownUnit = 35,
  SizeMismatch = 36,
  FileWriteError = 37,
  OutOfRange = 38,
  TypeConversionFailed = 39,
  StoppedAfterHelp = 40,
  CannotFindHeader = 41,
  FileNameError = 42,
  NotWaxsProjection = 43,
  NotNormalReference = 44,
  NotVornReference = 45,
  ReferenceNotSupported = 46,
  ExpressionWriteError = 47,
  NoVariable = 48,
  VariableError = 49,
  ProgramError = 50,
  NoInstruction = 51,
  NoAccumulator = 52,
  ExternalErrorReport = 100,
};

/// Turns an error number of an external library into a text.
using VornReportErrorFunction = const char* (*)(int);

/// Records `ModuleName` and `RoutineName` (I, null stores nothing) as the routine entered last,
/// sets the message as SetVornErrorMessage does and clears the external error.
void SetVornError(const char* ModuleName, const char* RoutineName, const char* Message);

/// Replaces the message of the error record by a copy of `Message` (I), or clears it (null).
void SetVornErrorMessage(const char* Message);

/// Stores the error number of the file library and the function that turns it into a text
/// (null: the file library's own report).
void SetVornErrorExternal(int ExternalError, VornReportErrorFunction ReportError);

/// Report text of `Status` ("Abort: Input aborted", ...), "..." for values not in the table.
const char* VornStatusText(int Status);

/// Prints "Status = %d -- %s" for a non-zero `Status` to standard error; with `ExitFlag` set and
/// a non-zero status the process ends with it as exit status. Returns `Status`.
int ReportInputStatus(int Status, int ExitFlag);

/// Final report on standard error: nothing for 0; otherwise a line end, module, routine and
/// message of the error record (not after help), the library's text for ExternalErrorReport,
/// and the status line. Clears the record and returns `Status`.
int ReportVornStatus(int Status, int ExitFlag);

namespace vornpack::detail {
/// Empties the error record (test fixtures).
void vorn_error_reset_state();
/// Current contents of the error record; null where nothing is stored (for tests and callers
/// that need to inspect the routine entered last).
const char* vorn_error_module();
const char* vorn_error_routine();
const char* vorn_error_message();
int vorn_error_external();
}  // namespace vornpack::detail
