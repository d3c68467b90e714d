#pragma once
// BSL files, read only: a small text header file (two header lines, then pairs of an
// indicator line and a binary file name, one pair per memory) and binary files of raw 32-bit
// float frames stored back to back. Open BSL files are held in a table of 20 streams of their
// own; open_as_bsl_file builds a read-only qmr stream from one, whose images are the frames.
//
// The BSL reader reports failures only as -1 or null; open_as_bsl_file turns them into the
// error values of the qmr library.

#include <cstdint>
#include <string>

#include "qmrpack/qmrfile/qmrio.h"

/// Size of the line buffer: a header line holds at most 511 characters, the rest is dropped.
inline constexpr int BslBufferSize = 512;
/// Count of numbers an indicator line must hold (the first three are used).
inline constexpr int BslIndicNumber = 10;
/// Number of BSL streams.
inline constexpr int MaxBslFiles = 20;
/// Length over which memory and frame keys are compared.
inline constexpr int MaxBslLineLen = 80;
/// Largest number of memories in one header file.
inline constexpr int BslMaxMemories = 1024;
/// Largest number of frames of all memories of one header file together.
inline constexpr QmrLong BslMaxFrames = 65536;

/// Where one frame lies and how it is stored.
struct Bsl_Data_Specification {
  std::string BinaryFileName;  // directory of the header file + file name
  QmrULong BinaryFilePos = 0;
  QmrULong BinaryFileLen = 0;
  QmrLong Dim[3] = {2, 0, 0};  // N = 2, then the two extents
  int DataType = 9;            // "FloatValue"
  int ByteOrder = 0;           // the machine's
  QmrLong RasterConfiguration = 1;
  int Compression = 1;  // "None"
};

/// Opens the BSL header file `FileName` (I) and reads its header. `mode` (I) is "read",
/// "old" or "any"; the file is only read. "new" and other modes are refused, since BSL files
/// are never written. Returns the BSL stream, or -1 when the file cannot be opened or its
/// header is incomplete or refused: fewer than two header lines, an indicator line with fewer
/// than 10 integers, extents below 1, a negative frame count, frames beyond 4 GiB of their
/// binary file, more than BslMaxMemories memories or BslMaxFrames frames, or a binary file
/// name that is empty, absolute or has a ".." component (with a message on standard error).
int open_bsl_file(const char* FileName, const char* mode);

/// Closes BSL stream `stream` and releases everything it holds; 0, or -1 for a stream that is
/// not open or a failed close.
int close_bsl_file(int stream);

/// The two header texts of `stream` (O, valid until the stream is closed); 0 or -1.
int read_bsl_file_headers(int stream, const char** pFirstHeader, const char** pSecondHeader);

/// The smallest and largest memory number of `stream` (O); 0, or -1 when it has none.
int bsl_memory_range(int stream, QmrLong* pMinMemory, QmrLong* pMaxMemory);

/// The smallest and largest frame number of memory `memory` of `stream` (O); 0, or -1 when
/// the memory or its frames do not exist.
int bsl_frame_range(int stream, QmrLong memory, QmrLong* pMinFrame, QmrLong* pMaxFrame);

/// The data record of frame `frame` of memory `memory` of `stream`, or null when it does
/// not exist. The record belongs to the stream and is overwritten by the next call.
const Bsl_Data_Specification* read_bsl_data_spec(int stream, QmrLong memory, QmrLong frame);

/// Opens the BSL header file `fname` (I) as a read-only qmr stream: image n of chain 1 is
/// frame n of memory 1, chain m holds the frames of memory m, and the general block holds the
/// two header texts as "Title" and "SubTitle". `mode` (I) must be "old" or "read". Returns the
/// stream, or -1. Error values: CannotOpenAsBslFile (another mode, a file that cannot be read
/// as BSL, a header without memories or a memory without frames), NoMoreStreamsAvailable,
/// ErrorCreatingGeneralBlock, CouldNotSetBuffer, CouldNotMallocMemory.
int open_as_bsl_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
