#pragma once

// The image layer: header blocks derived from file headers, options and defaults; conditioning
// of images in memory (clip, gnaw, bin, reorient, value and variance programs, factor and
// constant); opening, reading and writing of images through the qmr library; and bringing all
// images of a cycle to one raster orientation.

#include <cstddef>

#include "qmrpack/geometry/sx.h"
#include "vornpack/command/VornDefinition.h"

/// A per-image function or an init function handed to the image loop and the header derivation.
using VornImageFunction = void (*)(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus);

/// Name of the dummy file: never opened, nothing read or written.
inline constexpr const char* DummyFileName = DUMMYFILENAME;

// ---- header block derivation ---------------------------------------------------------------

/// Sets `ihb[blkno]` (O) to the initial values: nothing set, no arrays, stream closed.
void init_header_block(ImgHeadBlk ihb[], int blkno);

/// Prepares the output header block `pout` (O) from the template `pin` (I): dimensions, dummy,
/// title, time and geometry are inherited (flags made 0 or 1), conditioning values are reset.
void template_header_block(VornLong ImageNumber, VornLong LoopCount, VornLong ActualLoopCount,
                           std::size_t ImgByteLen, const VornLong Dim[], float* Data,
                           const ImgHeadBlk* pin, ImgHeadBlk* pout);

/// Copies the geometry values of `pin` (I) into `pout` (O), every non-zero flag made 1.
void geo_header_copy(const ImgHeadBlk* pin, ImgHeadBlk* pout);
/// geo_header_copy from ihb[blkin] to ihb[blkout] (IO).
void GeoHeaderCopy(ImgHeadBlk ihb[], int blkin, int blkout);

/// Overrides `ihb[blkno]` (IO) by the options of `ib[blkno]` (I) and fills the defaults; option
/// texts are evaluated after key replacement, value and variance programs compiled.
/// Status: 0 or the status of an option that does not evaluate or compile.
void balance_header_block(CmdBlk* pcb, int blkno, VornLong num[], ImgBlk ib[], ImgHeadBlk ihb[],
                          int* pstatus);
/// balance_header_block with reordered arguments.
void BalanceHeaderBlock(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                        int* pstatus);

/// Completes `pihb` (IO) before it is written: dummy, tolerance and offsets where unset.
void set_output_header_defaults(ImgHeadBlk* pihb);

/// Derives a new output header block `ihb[blkno]` (O) from `pitemplate` (I, may be null) and the
/// options of `ib[blkno]`, calls `InitFunction` (may be null) and creates the image header in
/// the block's file. Status: 0, InvalidOrientation, FileProtected, ImageProtected, the statuses
/// of balance_header_block and of the file library.
void new_image_header(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                      const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus);
/// new_image_header after recording module, routine and file name in the error record.
void NewImageHeader(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                    const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus);

/// Removes `ihb[blk]` (IO) from range computations.
void DoNotScaleWith(ImgHeadBlk ihb[], int blk);

// ---- conditioning --------------------------------------------------------------------------

/// Applies clip, gnaw, binning, relative reorientation `Orientation`, value and variance
/// programs, factor and constant to the image of `pihb` (IO). With `Simulate` only the
/// dimensions and header values change. Status: 0, NotEnoughMemoryAvailable, Failed.
void condition_2d(ImgHeadBlk* pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw_1,
                  IO_long Gnaw_2, IO_long Bin_1, IO_long Bin_2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, int Ave, VornLong Orientation, int Simulate,
                  int TestBit, int* pstatus);

void clip_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, float minclip, int minclipI, float maxclip, int maxclipI);

void gnaw_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, VornLong gnaw_1, VornLong gnaw_2, int* pstatus);

/// Bins `dataIn` into `dataOut` (may be the same array) and the variances likewise (may be
/// null); `*dim_1`, `*dim_2` (IO) are divided by the bin sizes.
void rebin_data_2d(const float* dataIn, float* dataOut, const float* vardatIn, float* vardatOut,
                   VornLong* dim_1, VornLong* dim_2, float dummy, float ddummy, VornLong bin_1,
                   VornLong bin_2, int ave);
void rebin_float_2d(const float* dataIn, float* dataOut, VornLong* dim_1, VornLong* dim_2,
                    float dummy, float ddummy, VornLong bin_1, VornLong bin_2, int ave);

/// Reorders `dataIn` (I) into `dataOut` (O, another array) by a relative raster orientation.
/// Status: 0, Failed.
void orientation_float_2d(const float* dataIn, float* dataOut, VornLong dim_1, VornLong dim_2,
                          VornLong relative_orientation, int* pstatus);
/// Changes the header values of `pihb` (IO) for a relative raster orientation; returns the new
/// orientation, 0 on failure.
VornLong orientation_header_2d(ImgHeadBlk* pihb, VornLong relative_orientation);

void prog_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, NumProg* prog, int* pstatus);
void prog_vardat_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                    float ddummy, NumProg* prog, int* pstatus);

void transform_float_2d(float* data, VornLong dim_1, VornLong dim_2, float dummy, float ddummy,
                        float factor, float constant);

// ---- image files: open and read ------------------------------------------------------------

/// Text of an error value of the file library, for the error record.
const char* ReportVornImageError(int ErrorValue);

/// Opens the file `fname` (I; number pattern filled with `FileNumber`) of block `blkno` with
/// the open-mode bits `OpenMode`. Status: 0, FileAlreadyOpened, FileNotFound, the file
/// library's statuses.
void OpenImageFile(CmdBlk* pcb, ImgBlk ib[], int blkno, const char* fname, VornLong FileNumber,
                   VornLong OpenMode, int* pstatus);
/// Closes the file of block `blkno` unless another block shares its stream.
void CloseImageFile(CmdBlk* pcb, ImgBlk ib[], int blkno, int* pstatus);
/// 1 when the stream of block `blkno` is open and no other block uses it.
int StreamCanBeClosed(CmdBlk* pcb, ImgBlk ib[], int blkno);
/// 1 when block `blkno` has `fname` with `FileNumber` open already.
int AlreadyOpened(CmdBlk* pcb, ImgBlk ib[], int blkno, const char* fname, VornLong FileNumber,
                  int* pstatus);

/// Smallest and largest image number of the block's memory in its file (1 and 0 for dummy
/// files).
void SearchMinMaxImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong* pMinImage,
                       VornLong* pMaxImage, int* pstatus);

/// Reads image `num[blkno]` of block `blkno` into `ihb[blkno]` (O): header, data, variance,
/// derivation and conditioning. Returns 1 when the image exists (the status tells whether the
/// later steps succeeded), 0 when it is missing or the stream is not open.
int ReadImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[], int* pstatus);
/// ReadImage without the data arrays.
int ReadImageHeader(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                    int* pstatus);

/// Allocates the data array (and with `var` the variance array) of `pihb` (IO) for `Dim`,
/// filled with `initdval` / `initvval` when the flags are set. Status: 0,
/// NotEnoughMemoryAvailable.
void alloc_image_memory(CmdBlk* pcb, const VornLong Dim[], ImgHeadBlk* pihb, float initdval,
                        int initdflag, int var, float initvval, int initvflag, int* pstatus);
/// Releases arrays, programs and passed header of `pihb` (IO).
void free_image_memory(ImgHeadBlk* pihb);

/// Header blocks 0 ... N-1, initialised, for as long as a program's dialogue or run needs them;
/// then released with whatever was left in them (arrays, compiled programs, passed header
/// lists), the input blocks first: the output block only borrows its template's header list.
template <int N>
struct ScopedHeaderBlocks {
  ImgHeadBlk ihb[N];
  ScopedHeaderBlocks() {
    for (int k = 0; k < N; ++k) init_header_block(ihb, k);
  }
  ~ScopedHeaderBlocks() {
    for (int k = N - 1; k >= 0; --k) free_image_memory(&ihb[k]);
  }
  ScopedHeaderBlocks(const ScopedHeaderBlocks&) = delete;
  ScopedHeaderBlocks& operator=(const ScopedHeaderBlocks&) = delete;
};
void FreeImage(CmdBlk* pcb, int blkno, ImgHeadBlk ihb[]);

/// Creates the header and the arrays of a new output image in `ihb[blkno]` (O), derived from
/// `pitemplate` (I, may be null). Status: those of new_image_header, NotEnoughMemoryAvailable.
void NewImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
              const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus);

/// Whether NewImage fills the arrays of each new output image (block 0) with its dummy value and
/// VarDummy (`fill` 1, the default) or leaves them as they come (0). With 0, the per-image
/// function must write every pixel of the output arrays in the first call for an image
/// (ImageIsNew), as if it found them filled. Returns the previous setting.
int SetNewOutputFill(int fill);
/// The setting of SetNewOutputFill.
int NewOutputFill();

/// Debug listing of a header block on standard output.
void PrintImageHeaderBlock(const ImgHeadBlk* pihb);

// ---- image files: write --------------------------------------------------------------------

/// Conditions the output image of block `blkno` with its own options, marks its dummies and
/// writes header keys, history, data and variance. Status: 0, HeaderNotInitialized, the file
/// library's statuses.
void WriteImage(CmdBlk* pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], int* pstatus);

/// Writes the image header keys of `pihb` (IO: output defaults completed) into image
/// `pihb->ImNum` of memory `DataChain` of `stream`; `*pErrorValue` (O) the library's error.
void write_image_header(int stream, VornLong DataChain, ImgHeadBlk* pihb, int* pErrorValue,
                        int* pstatus);

/// Puts the hidden mark into the dummy pixels of `array` (IO).
void mark_float_2d(float* array, VornLong d_1, VornLong d_2, float d, float dd);

// ---- common orientation --------------------------------------------------------------------

/// Detector parameters `params` (O) of the header block `pihb` (I). Status: 0, Failed (null).
void vorn_header2params(const ImgHeadBlk* pihb, SXParams* params, int* pstatus);
/// Header values of `pihb` (O) from `params` (I). Status: 0, Failed (null).
void vorn_params2header(ImgHeadBlk* pihb, const SXParams* params, int* pstatus);
/// Brings every header block of `ihb` (IO) that holds an image to raster orientation `ori`
/// (0: each keeps its own); a block already in that orientation, and every block with 0, keeps
/// its header values unchanged. Status: 0, Failed.
void vorn_tf_all_images(CmdBlk* pcb, ImgBlk ib[], ImgHeadBlk ihb[], VornLong ori, int* pstatus);

// ---- image loop ----------------------------------------------------------------------------

/// Runs the file loop and the image loop over all image blocks of `pcb`: per cycle the input
/// images are read, brought to a common orientation, an output image is created when none is
/// under construction, `Function` is called, and the output image is written when complete.
/// `InitFunction` (may be null) runs when an output header has been derived, `TermFunction`
/// (may be null) just before an output image is written. With `allneeded` a cycle runs only when
/// every input image exists. Status: 0 or the status of the first failing step.
void ImageLoop(CmdBlk* pcb, ImgBlk ib[], VornImageFunction Function, VornImageFunction InitFunction,
               VornImageFunction TermFunction, int allneeded, int* pstatus);

/// 1 when the per-image function never ran on `ihb[blkno]`.
int ImageIsNew(int blkno, const ImgHeadBlk ihb[]);

/// The record of the pixels that the per-image function fills in (rather than computes from
/// its first input) in the output image `out` (I), for the outputs that keep such a record
/// (NeXus files): one byte per pixel of `out`, set to 1 by the function for each pixel it
/// fills. With `restart` (I), the first call for a new output image, the record is made anew
/// with all bytes 0; otherwise it is the record of the same image as before. It is used when
/// `out` is written. Returns null when the record cannot be allocated.
unsigned char* OutputFilledPixels(const ImgHeadBlk* out, bool restart);
/// The write decision for the output image (block 0 only).
int image_to_write(const CmdBlk* pcb, const ImgBlk ib[], int blkno, const ImgHeadBlk ihb[],
                   VornLong floop, VornLong floopmax, VornLong loop, VornLong loopmax);
/// 1 when `ihb[blkno]` holds the first image of its sequence.
int ImageIsFirst(const CmdBlk* pcb, int blkno, const ImgHeadBlk ihb[]);
/// 1 when `ihb[blkno]` holds the last image of its sequence.
int ImageIsLast(const CmdBlk* pcb, int blkno, const ImgHeadBlk ihb[]);
/// Modes of the running loop: single input files to a numbered series of output files, and a
/// numbered series of input files to single output files.
int Single2Multi();
int Multi2Single();
