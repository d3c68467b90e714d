#pragma once
// The qmr image file library: files made of blocks, each a text header of key/value symbols
// followed by a binary section. Open files are held in a table of streams (0 ... 19); the
// library keeps a model of each file's chains, blocks and symbols, reads headers on demand and
// writes changed blocks back.
//
// Every operation reports through an error value (`pErrorValue`, one of the values below)
// and a status (`pstatus`: status_success or status_error). Either pointer may be null; then
// nothing is reported through it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
/// compressed on closing for "new"; "old" and "any" refuse them. In modes "old" and "read" a
/// file that does not start like a qmr file is opened read-only as a BSL file (see bslio.h).
/// Returns the stream, or -1. Error values: CouldNotOpenFile, NoMoreStreamsAvailable,
/// CouldNotSetBuffer, CouldNotMallocMemory, CompressionError, ErrorCreatingGeneralBlock,
/// ErrorReadingGeneralBlock, ErrorLocatingBlocks, CouldNotFindHeader ("old" on a file without
/// blocks), CannotOpenAsBslFile (neither a qmr nor a usable BSL file).
int qmr_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

/// The open stream whose name equals `fname` (I), or -1 (status success) when there is none.
/// A found stream whose opening mode does not allow `mode` (I) gives IncompatibleOpeningModes
/// with status_error; the stream is returned all the same.
int qmr_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

/// Offers `array` (I) for a background write: the next data array written whose stored bytes
/// are those of `array` itself (no conversion, no compression), of 1 MiB or more, into a
/// regular file whose room for it can be reserved (so that no lack of space can appear later),
/// is handed to a background thread and the write returns at once. The caller must leave the
/// array unchanged until qmr_deferred_write_uses(array) is 0. The offer holds for one write;
/// null withdraws it. Every later write, data read and closing waits for the background write;
/// should it fail all the same, the file's next write (WriteDataError) or its closing
/// (CouldNotCloseFile) reports it.
void qmr_defer_array_write(const void* array);

/// Nonzero while a background write still reads `array` (I).
int qmr_deferred_write_uses(const void* array);

/// Waits until the background write, if any, has ended.
void qmr_wait_deferred_writes();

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

// ---- binary arrays -----------------------------------------------------------------------
//
// Arrays are N-dimensional, coordinate 1 fastest. A dimension array holds N in element 0 and
// the N extents in elements 1 ... N (arrays handed out by the library add a 0 in element N+1).

/// Stored data types (names in headers: qmr_datatype2string).
enum QmrDataType : int {
  InvalidDataType = 0,
  UnsignedByte = 1,
  SignedByte = 2,
  UnsignedShort = 3,
  SignedShort = 4,
  UnsignedInteger = 5,
  SignedInteger = 6,
  Unsigned64 = 7,
  Signed64 = 8,
  FloatValue = 9,
  DoubleValue = 10,
  QuadrupleValue = 11,
  UnAssigned = 12,
};

/// Types of arrays in memory, with fixed widths: char 8 bits, short 16, int and long 32.
enum QmrMachineType : int {
  InvalidMachineType = 0,
  MUnsignedChar = 1,
  MChar = 2,
  MUnsignedShort = 3,
  MShort = 4,
  MUnsignedInteger = 5,
  MInteger = 6,
  MUnsignedLong = 7,
  MLong = 8,
  MFloat = 9,
  MDouble = 10,
};

/// Byte orders of stored arrays.
enum QmrByteOrder : int {
  InvalidByteOrder = 0,
  LowByteFirst = 1,
  HighByteFirst = 2,
  FixedByteOrder = 3,
};

/// Name of data type `type` ("Invalid" outside 0 ... 12).
const char* qmr_datatype2string(int type);
/// Data type named `name` (I; case and non-graphic characters do not matter, aliases such as
/// "Float" or "Unsigned16" accepted); 0 for an unknown or null name.
int qmr_string2datatype(const char* name);
/// Name of byte order `order`; every number but 0 ... 2 prints as "Invalid".
const char* qmr_byteorder2string(int order);
/// Byte order named `name` (I); 0 for an unknown name.
int qmr_string2byteorder(const char* name);
/// Name of compression `c` ("None", "GzipCompression", "ZCompression"; else "Invalid").
const char* qmr_compression2string(int c);
/// Compression named `name` (I): also "UnCompressed", "NoSpecificValue", "Gzip", "Z" and the
/// numbers 1 ... 3; 0 for anything else.
int qmr_string2compression(const char* name);
/// Size in bytes of an item of data type `type` (0 for types without a size).
std::size_t qmr_data_sizeof(int type);
/// Size in bytes of an item of machine type `mtype` (0 outside 1 ... 10).
std::size_t qmr_machine_sizeof(int mtype);
/// Machine type that holds data type `type`, 0 when there is none.
int qmr_datatype2machinetype(int type);
/// Data type stored for machine type `mtype`, 0 for an unknown machine type.
int qmr_machinetype2datatype(int mtype);
/// Prints the data types that have a machine type (all when `full`, then with a title line)
/// to standard output.
void qmr_showdatatypes(int full);

/// Reverses the bytes of each of `n` items of `item` bytes from `src` (I) into `dest` (O);
/// `dest` may equal `src`. A null pointer ends the process with exit status -1.
void qmr_bswap(void* dest, const void* src, std::size_t item, std::size_t n);

/// Converts `n` values of machine type `mtype_src` at `src` (I), each plus `value_offset`,
/// into machine type `mtype_dest` at `dest` (O); `dest` may equal `src`. Floating values
/// going to integer types are rounded with floor(x + 0.5) and limited to the type's range
/// (NaN gives 0); integer values going to unsigned short are limited, to short, int and long
/// they wrap. Destinations: unsigned short, short, int, long, float, double. Returns 0, or -1
/// for another destination or an unknown source. A null pointer ends the process with -1.
int qmr_machine2machine(void* dest, int mtype_dest, const void* src, QmrLong value_offset,
                        int mtype_src, std::size_t n);

/// Stores the array `pData` (I, already in its stored form: type `DataType`, `ByteOrder`,
/// `RasterConfiguration`) with dimensions `Dim` (I) as block `DataNumber` of chain
/// `DataChain` and writes the block at once, compressed with the compression setting. The
/// array is not referenced after the call. Error values: those of opening the block,
/// MissingArrayDimensions (no or bad `Dim`), CouldNotWriteDimension, CouldNotWriteBinary,
/// WriteDataError and the errors of writing a block.
void qmr_write_data_raw(int stream, QmrLong DataNumber, QmrLong DataChain, const QmrLong* Dim,
                        const void* pData, int DataType, QmrLong DataValueOffset, int ByteOrder,
                        QmrLong RasterConfiguration, int* pErrorValue, int* pstatus);

/// Stores the array `pData` (I) of machine type `MachineType` with dimensions `Dim` (I): as
/// the output data type (qmr_set_datatype; 0 keeps the caller's type), minus the output value
/// offset (qmr_set_datavalueoffset), in the machine byte order. Error values: those of
/// qmr_write_data_raw, DataConversionFailed, CouldNotMallocMemory.
void qmr_write_data(int stream, QmrLong DataNumber, QmrLong DataChain, const QmrLong* Dim,
                    const void* pData, int MachineType, int* pErrorValue, int* pstatus);

/// Reads the array of block `DataNumber` of chain `DataChain` as machine type `MachineType`
/// in machine byte order and normal raster orientation, with the value offset added.
/// `pDim` (IO): a caller's array of capacity (*pDim)[0] receives the extents (extra extents
/// must be 1; missing ones are set to 1), or a null *pDim receives the block's dimension
/// array, which the library owns. `pDataArraySize` (IO) and `pData` (IO): a caller's buffer
/// of *pDataArraySize bytes in *pData is filled when it is large enough; a null *pData (or a
/// too small buffer) receives the library's buffer, valid while the block stays active. On
/// return they hold the buffer and its size. Returns 1 when the block exists, else 0. Error
/// values: CouldNotFindHeader, the errors of opening the block, CouldNotGetBinaryArray,
/// NotNdData, ExternalData, MissingArrayDimensions, DataConversionFailed,
/// CouldNotMallocMemory.
int qmr_read_data(int stream, QmrLong DataNumber, QmrLong DataChain, QmrLong** pDim,
                  std::size_t* pDataArraySize, void** pData, int MachineType, int* pErrorValue,
                  int* pstatus);

/// Reads only the dimensions and the byte size of the stored (uncompressed) array.
/// `pDim` (IO) as for qmr_read_data; `pDataArraySize` (O): item count x item size of the
/// stored type. Returns 0 when the block is missing (CouldNotFindHeader), else 1, also on
/// failure. Error values: CouldNotFindHeader, CouldNotReadDimension, NotNdData and the
/// errors of opening the block.
int qmr_read_data_dimension(int stream, QmrLong DataNumber, QmrLong DataChain, QmrLong** pDim,
                            std::size_t* pDataArraySize, int* pErrorValue, int* pstatus);

/// raster_normalization of `src` (I) with orientation `raster_configuration` into `dest`
/// (O); `data_dim` (I) holds the extents in normal orientation. Returns 0 or -1.
int qmr_raster_normalization(void* dest, const void* src, const QmrLong* data_dim,
                             QmrLong raster_configuration, std::size_t item);
/// Orientation number of "first a, then x" (0 for invalid numbers).
QmrLong qmr_raster_multiplication(QmrLong a, QmrLong x);
/// Orientation number of the inverse of x (0 when invalid).
QmrLong qmr_raster_inversion(QmrLong x);

// ---- history lines -----------------------------------------------------------------------
//
// A history block, found by its name, records the arguments of the running program as one
// line and keeps the "History-<n>" lines of an input image, so that an output image carries
// the history of its input followed by the line of this program. The results are 1 on success
// and 0 on failure (history block not found, no memory).

/// Creates the history block `history_key` (I), or resets it (its input lines and its argument
/// line are deleted), with an empty argument line that will be written as "History-1".
int qmr_history_new(const char* history_key);

/// Appends `argument` (I) to the argument line of `history_key` (I), in double quotes when it
/// is empty or holds white space or one of ()[]{}* (and does not begin with a double quote).
/// The line holds at most 2048 characters; the rest is lost.
int qmr_history_argv(const char* history_key, const char* argument);

/// The next argument of `history_key` (I) is optional: unless a later argument follows it,
/// it is left out of the written line.
int qmr_history_skip(const char* history_key);
/// The next argument of `history_key` (I) is part of the written line (undoes a skip).
int qmr_history_take(const char* history_key);

/// Replaces the input lines of `history_key` (I) with the "History-1", "History-2", ... values
/// of image `DataNumber` of chain `DataChain` (also taken from the general block), each cut to
/// 2048 characters; the argument line will be written under the first missing key. A missing
/// image has no history. Error values: those of opening the block; status_error with
/// RoutineSucceeded when the history block does not exist.
int qmr_read_header_history(int stream, QmrLong DataNumber, QmrLong DataChain,
                            const char* history_key, int* pErrorValue, int* pstatus);

/// Writes the argument line of `history_key` (I), cut after its last argument that was not
/// skipped, and the input lines into image `DataNumber` of chain `DataChain`. Returns 1 when
/// the history block exists, also when a write fails. Error values: those of opening the
/// block for writing, CouldNotInsertSymbol; status_error with RoutineSucceeded when the
/// history block does not exist.
int qmr_write_header_history(int stream, QmrLong DataNumber, QmrLong DataChain,
                             const char* history_key, int* pErrorValue, int* pstatus);

// ---- header values, settings, header lists -----------------------------------------------
//
// A value is addressed by stream, image number `DataNumber`, chain `DataChain` (0 general
// block, 1 images, -1 their variances) and key. Results are 1 when block and key were found
// (or the operation did its work), else 0; callers check the status as well.

/// Seven significant digits of floats written into headers.
inline constexpr int QmrNDigitsFloat = 7;

/// The decoded value of `keyword` (I) into `String` (O, owned by the library, valid until the
/// block's symbols are released or the key is written again). Keys missing in the block are
/// taken from the general block, except "QMR_" keys. Error values: CouldNotFindHeader
/// (result 0), CouldNotFindSymbol (result 0), the errors of opening the block (result 1).
int qmr_read_header_string(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                           const char** String, int* pErrorValue, int* pstatus);
/// The same copied into `Value` (O, 1024 bytes: at most 1023 characters and a terminator).
int qmr_read_header_line(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                         char* Value, int* pErrorValue, int* pstatus);
/// The value evaluated as a double expression (units accepted) into `Value` (O). A value that
/// does not evaluate gives result 1 with NumberConversionFailed.
int qmr_read_header_float(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          float* Value, int* pErrorValue, int* pstatus);
/// The value evaluated as a 32-bit long expression into `Value` (O).
int qmr_read_header_long(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                         QmrLong* Value, int* pErrorValue, int* pstatus);

/// Stores `Value` (I, any length) under `keyword` (I) and its continuation keys. Error
/// values: the errors of opening the block, CouldNotInsertSymbol.
int qmr_write_header_string(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                            const char* Value, int* pErrorValue, int* pstatus);
/// The same as qmr_write_header_string.
int qmr_write_header_line(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          const char* Value, int* pErrorValue, int* pstatus);
/// Stores `Value` with 7 significant digits (NumberConversionFailed when it cannot be
/// written).
int qmr_write_header_float(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                           float Value, int* pErrorValue, int* pstatus);
/// Stores `Value` with 7 significant digits in `unit` (I), so that it reads back as `Value`.
int qmr_write_header_unit(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          float Value, const char* unit, int* pErrorValue, int* pstatus);
/// Stores `Value` in decimal.
int qmr_write_header_long(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          QmrLong Value, int* pErrorValue, int* pstatus);

/// Removes `keyword` (I) and its continuation keys; a missing block or key is no error.
/// "QMR_" keys are refused with CouldNotDeleteString.
int qmr_delete_key(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                   int* pErrorValue, int* pstatus);

/// 1 when the block exists, else 0 (status success in both cases). Error values:
/// InvalidStream, NoFileOpen, MissingKeyDefinition (result 0).
int qmr_test_header(int stream, QmrLong DataNumber, QmrLong DataChain, int* pErrorValue,
                    int* pstatus);

/// The smallest and largest image number of chain `DataChain` into `MinNumber` and
/// `MaxNumber` (O; first set to -1 and -2). Error values: InvalidStream, NoFileOpen,
/// MissingKeyDefinition, CouldNotFindHeader (no such chain), NoDataBlocksFound.
int qmr_search_minmax_number(int stream, QmrLong DataChain, QmrLong* MinNumber, QmrLong* MaxNumber,
                             int* pErrorValue, int* pstatus);

/// Creates the named header list `header_key` (I), or empties it. 1, or 0 without memory.
int qmr_new_header(const char* header_key);
/// Adds every symbol of the general block and then of the block (not "QMR_" keys, values
/// decoded and joined) to the list `header_key` (I), created when missing. Error values:
/// CouldNotFindHeader (result 0), CouldNotCreateHeader, CouldNotReadGeneralHeader,
/// CouldNotReadHeader.
int qmr_read_header(int stream, QmrLong DataNumber, QmrLong DataChain, const char* header_key,
                    int* pErrorValue, int* pstatus);
/// Writes every element of the list `header_key` (I) into the block. Error values: the errors
/// of opening the block, CouldNotFindHeaderKey, CouldNotInsertSymbol.
int qmr_write_header(int stream, QmrLong DataNumber, QmrLong DataChain, const char* header_key,
                     int* pErrorValue, int* pstatus);
/// Removes the list `header_key` (I), or all lists when it is null. Returns 1.
int qmr_free_header(const char* header_key);

// Settings, each returning 0.
/// Whether files opened afterwards get a general block (default 0).
int qmr_general_block(int writetodisk);
/// Whether written blocks carry "QMR_HeaderSize" (default 1).
int qmr_headersize(int writetodisk);
/// Minimum header size of written blocks (default 8192; negative values count as 0).
int qmr_set_minimumheadersize(QmrLong n);
/// Line width of stored values (default 0: no breaks).
int qmr_set_max_line_width(int width);
/// Stored type of arrays written with qmr_write_data (default 0: the caller's type).
int qmr_set_datatype(int type);
/// Offset subtracted from values written with qmr_write_data (default 0).
int qmr_set_datavalueoffset(QmrLong offset);
/// Compression of written arrays (default 0: none).
int qmr_set_datacompression(int c);
/// Byte order of BSL frames (default 0: as the file says).
int qmr_set_bsl_input_byteorder(int order);
/// Whether a file whose format version holds no number ends the process with exit status -1
/// after its message (`on` 1, the default), or makes the opening fail with
/// ErrorReadingGeneralBlock after the same message (0), for callers that must not end, such as
/// an interpreter that loaded the library. Returns the previous setting.
int qmr_exit_on_fatal_error(int on);

/// The library's version text.
const char* qmrio_version();
/// Sets the debug level of the library and of the modules it uses.
void qmrio_debug(int level);
/// The debug level in force.
int qmrio_debug_level();

// ---- copying blocks ----------------------------------------------------------------------

/// Copies block `DataNumber` of chain `DataChain` (not the general block) of stream `in` (I)
/// into stream `out` (I) as block `NewDataNumber` of the same chain, and writes it at once.
/// Nothing is decoded: the header symbols keep their stored form, and the binary section (an
/// array of any type, byte order and compression) is copied byte for byte; an array in an
/// external binary file is copied into the block's own section. The keys that tell the
/// block's place in its file ("QMR_" keys, "HeaderID", "Size", the key that holds the image
/// number) are written anew by the writer. A header keeps its length (padding included) when
/// the block comes from a file of the same block boundary and its new keys fit, so that a block
/// copied to the same place in another file is the same bytes. With `inherit` nonzero, values
/// that the block takes from the general block of `in` are copied into it where it lacks them.
/// Returns 1 when the block was written, else 0. Error values: InvalidStream (also `in` equal
/// to `out`), NoFileOpen, FileIsNotWritable, MissingKeyDefinition, CouldNotFindHeader (no such
/// block in `in`), CouldNotInsertBlock (`out` holds the block already), ReadDataError (the
/// section cannot be read whole: a cut file, a missing binary file), CouldNotInsertSymbol,
/// CouldNotMallocMemory, the errors of opening the blocks and of writing (WriteDataError).
int qmr_copy_block(int in, QmrLong DataNumber, QmrLong DataChain, int out, QmrLong NewDataNumber,
                   int inherit, int* pErrorValue, int* pstatus);

/// The paths of the files that reading `stream` reads, into `pNames` (O, replaced): the file
/// itself (for a view of another format, the file it views and the files that it leads to,
/// such as the data files of external links) and the external binary files that its blocks
/// name (BSL frame files; a name without '.' also with the '.' that reading tries). A writer
/// must not write any of them while the stream is read. Returns 1, else 0. Error values:
/// InvalidStream, NoFileOpen, CouldNotMallocMemory.
int qmr_files_read(int stream, std::vector<std::string>* pNames, int* pErrorValue, int* pstatus);

/// The number of blocks of `stream` besides the general block, whether or not a chain and image
/// number address them (qmr_list_blocks leaves out those that none does). Error values:
/// InvalidStream, NoFileOpen (result 0).
int qmr_count_blocks(int stream, int* pErrorValue, int* pstatus);

// ---- block lists -------------------------------------------------------------------------

/// One block of an open file as qmr_list_blocks describes it.
struct QmrBlockInfo {
  /// Chain number (0 the general block, 1 images, -1 their variances, ...) and image number
  /// (0 for the general block): the numbers that address the block in the other functions.
  QmrLong DataChain = 0;
  QmrLong DataNumber = 0;
  /// Bytes of the text header in the file, padding included; 0 when the block has no place
  /// in the file (frames of a BSL file, blocks of a "temp" file or not yet written).
  QmrULong HeaderSize = 0;
  /// Bytes of the binary section in the file (0 without a place there), or in the separate
  /// binary file that holds the array (BSL frames).
  QmrULong BinarySize = 0;
  /// Stored data type, byte order and compression, taken as the array reader takes them.
  int DataType = InvalidDataType;
  int ByteOrder = InvalidByteOrder;
  int Compression = 0;
  /// N and the N extents; empty when the block has no dimensions that read.
  std::vector<QmrLong> Dim;
  /// Set when the file ends inside the block's binary section (a cut file): the block was
  /// located, but its array cannot be read whole.
  bool Truncated = false;
  /// The keys of the block's header in the order of the file (keys without a place in the
  /// file follow in key order), continuation keys left out: their pieces belong to the value
  /// of the base key.
  std::vector<std::string> Keys;
};

/// Describes the blocks of `stream` into `pBlocks` (O, replaced): the general block when the
/// file has one on disk or it holds values of its own (the header texts of a BSL file), then
/// the blocks in the order of their headers in the file, then blocks without a place in the
/// file (BSL frames, blocks not yet written) by chain (1, -1, 2, -2, ...) and image number.
/// Blocks that no chain and image number address (block IDs of a foreign writer) are left
/// out. Reads every header that is not yet in memory, making each block the active one in turn
/// as reading a value does. Returns 1 when the blocks were listed, else 0 (the list then holds
/// the blocks described before the failure). Error values: InvalidStream, NoFileOpen, the
/// errors of opening a block (ReadDataError: a header could not be read),
/// CouldNotMallocMemory, ErrorLocatingBlocks (result 1: a file opened "read" whose blocks end
/// before the file does, so that it is damaged after the last block listed, or a file that
/// ends inside the binary section of a block listed, which is marked Truncated).
int qmr_list_blocks(int stream, std::vector<QmrBlockInfo>* pBlocks, int* pErrorValue, int* pstatus);
