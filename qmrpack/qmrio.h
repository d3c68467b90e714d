#pragma once
// The qmr image file library: files made of blocks, each a text header of key/value symbols
// followed by a binary section. Open files are held in a table of streams (0 ... 19); the
// library keeps a model of each file's chains, blocks and symbols, reads headers on demand and
// writes changed blocks back.
//
// Every operation reports through an error value (`pErrorValue`, one of the values below)
// and a status (`pstatus`: status_success or status_error). Either pointer may be null; then
// nothing is reported through it.

#include <cstdint>
#include <cstdio>
#include <string>

/// The library's `long`: 32-bit signed.
using QmrLong = std::int32_t;
/// The library's file positions and lengths: 32-bit unsigned (files are limited to 4 GiB).
using QmrULong = std::uint32_t;

inline constexpr int status_success = 0;
inline constexpr int status_error = 100;

/// Error values of the library (11 has no name).
enum QmrErrorValue : int {
  RoutineFailed = -1,
  RoutineSucceeded = 0,
  CouldNotMallocMemory = 1,
  CouldNotFreeHeaders = 2,
  CouldNotGetBinaryArray = 3,
  NoMoreStreamsAvailable = 4,
  InvalidStream = 5,
  CouldNotOpenFile = 6,
  EndOfFileDetected = 7,
  CompressionError = 8,
  CouldNotFindHeader = 9,
  CouldNotFindSymbol = 10,
  BadDataBlock = 12,
  CouldNotFindKeyword = 13,
  WriteDataError = 14,
  ReadDataError = 15,
  NoFileOpen = 16,
  NotORVADataFile = 17,
  NoDataBlocksFound = 18,
  ExternalData = 19,
  FileIsNotWritable = 20,
  FileIsNotOpened = 21,
  IncompatibleOpeningModes = 22,
  CouldNotCloseFile = 23,
  CouldNotCloseBlock = 24,
  CouldNotInsertChain = 25,
  CouldNotInsertBlock = 26,
  CouldNotInsertSymbol = 27,
  MissingKeyDefinition = 28,
  GeneralBlockNotFirst = 29,
  ErrorCreatingGeneralBlock = 30,
  ErrorReadingGeneralBlock = 31,
  ErrorLocatingBlocks = 32,
  CouldNotSetBuffer = 33,
  NumberConversionFailed = 34,
  DataConversionFailed = 35,
  DataBufferTooSmall = 36,
  MissingArrayDimensions = 37,
  NotNdData = 38,
  Not2dData = 39,
  CouldNotWriteDimension = 40,
  CouldNotReadDimension = 41,
  CouldNotWriteBinary = 42,
  CannotReOpenGeneralBlock = 43,
  CannotOpenAsBslFile = 44,
  CouldNotInsertElement = 45,
  CouldNotDeleteString = 46,
  CouldNotFindHeaderKey = 47,
  CouldNotCreateHeader = 48,
  CouldNotReadGeneralHeader = 49,
  CouldNotReadHeader = 50,
};

// Limits of the format.
inline constexpr int QmrMaxFiles = 20;
inline constexpr int QmrMaxKeyLen = 64;
inline constexpr int QmrMaxValLen = 2048;
inline constexpr int QmrMaxLinLen = 1023;
inline constexpr int QmrMaxDataChains = 20;
inline constexpr int QmrBufferSize = 512;
inline constexpr int QmrMaxDimensions = 512;

/// Number of streams (20).
int qmr_maxfiles();
/// Longest key (64).
int qmr_maxkeylen();
/// Longest value as read (2048).
int qmr_maxvallen();
/// Longest line (1023).
int qmr_maxlinlen();
/// Number of data chains (20).
int qmr_maxdatachains();
/// Size of the stream buffer of each open file (512).
int qmr_buffersize();
/// Largest number of dimensions (512).
int qmr_maxdimensions();
/// The format version written: "2.42".
const char* qmr_dataformat_version();
/// The machine's byte order: 1 ("LowByteFirst") on little-endian machines, else 2.
int qmr_byteorder();

/// Opens `fname` (I) in `mode` (I): "new" (create or truncate), "old" (existing, read and
/// write), "any" (existing or else created), "read" (read only) or "temp" (nothing on disk).
/// Compressed names (.gz, .Z) are decompressed into a temporary file for "read" and
/// compressed on closing for "new"; "old" and "any" refuse them. Returns the stream, or -1.
/// Error values: CouldNotOpenFile, NoMoreStreamsAvailable, CouldNotSetBuffer,
/// CouldNotMallocMemory, CompressionError, ErrorCreatingGeneralBlock,
/// ErrorReadingGeneralBlock, ErrorLocatingBlocks, CouldNotFindHeader ("old" on a file without
/// blocks), CannotOpenAsBslFile (a file that does not start like a qmr file).
int qmr_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

/// The open stream whose name equals `fname` (I), or -1 (status success) when there is none.
/// A found stream whose opening mode does not allow `mode` (I) gives IncompatibleOpeningModes
/// with status_error; the stream is returned all the same.
int qmr_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

/// Writes the active block of `stream`, compresses a file opened "new" under a compressed
/// name, and releases the stream. A stream outside 0 ... 19 is ignored (success).
/// Error values: those of writing a block (WriteDataError, ...; the stream stays open),
/// CompressionError, FileIsNotWritable, CouldNotOpenFile (the stream stays open),
/// CouldNotCloseFile.
void qmr_close_data_file(int stream, int* pErrorValue, int* pstatus);

/// The text of an error value: "\n<name>\n", or "\nUnknownErrorValue : <value>\n".
std::string qmr_report_data_error(int ErrorValue);

/// Replaces the pattern table that orders the symbols of written headers with a copy of the
/// null-terminated `table` (I); null restores the default table.
void qmr_keyorder_set_table(const char* const* table);

/// Prints the pattern table in force to `out` (I), one line per entry.
void qmr_keyorder_print_table(FILE* out);
