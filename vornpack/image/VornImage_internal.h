#pragma once

// Shared between the files of the image layer only.

#include <string>

#include "vornpack/command/VornDefinition.h"

namespace vornpack::detail {

/// The module's message text (the full name of the file being created, or a conversion error),
/// recorded as error message.
std::string& vorn_image_message();

/// The full name `full` (O) of the file that a block named `fname` (I, keys replaced) opens for
/// file number `FileNumber`, as OpenImageFile forms it; false when it cannot be formed.
bool image_file_full_name(const char* fname, VornLong FileNumber, std::string& full);

/// Makes dummies of the pixels of the image just read into `h` (IO) that are invalid: those
/// that the mask image of block `b` (I, option `msk`) marks with a non-zero value, and the
/// values that are not finite (NaN, infinite). An image without dummies that has such pixels
/// gets the dummy -FLT_MAX. The variance of each such pixel becomes -1. A mask of other
/// dimensions than the image is refused. Returns false with the status set (SizeMismatch,
/// FileNotFound, Failed or the file library's).
bool mark_invalid_pixels(const ImgBlk& b, ImgHeadBlk& h, int* pstatus);

/// Forgets the masks read.
void vorn_mask_reset_state();

/// Returns the image layer to its initial state: message cleared, reusable buffers released.
void vorn_image_reset_state();

/// Clears the modes of the image loop (single-to-multi, multi-to-single).
void vorn_image_loop_reset_state();

/// Whether a block opening `full` (I) in the file library's `mode` (I) writes a NeXus file:
/// a name ending in .h5, .hdf5, .nxs or .nx5 opened for writing.
bool nexus_output_file(const std::string& full, const char* mode);

/// Opens the NeXus output `full` (I) in `mode` (I) ("new" starts a new file, "old" and "any"
/// append frames to an existing one) with the output compression of `pcb` (I). Returns the
/// stream in memory that stands for it, or -1 with the status (a one-line reason on standard
/// error, error value CouldNotOpenFile).
int open_nexus_output(const CmdBlk* pcb, const char* full, const char* mode, int* pstatus);

/// Whether `stream` (I) stands for a NeXus output.
bool is_nexus_stream(int stream);

/// Whether the NeXus output of `stream` (I) holds a frame of image `number` (I).
bool nexus_image_exists(int stream, VornLong number);

/// Adds the image of `h` (I), whose header is written into chain `DataChain` (I) of `stream`
/// (I), as a frame of its NeXus output. Status: Success, FileMustBeOpened, status_error with
/// WriteDataError (and a one-line reason on standard error).
void write_nexus_image(int stream, const ImgHeadBlk& h, VornLong DataChain, int* pstatus);

/// Detaches the NeXus output of `stream` (I); with `keep` (I) the file is completed and put in
/// place, else discarded. Nothing for another stream. Status: Success, status_error with
/// CouldNotCloseFile.
void close_nexus_output(int stream, bool keep, int* pstatus);

}  // namespace vornpack::detail
