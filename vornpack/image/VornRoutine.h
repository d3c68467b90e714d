#pragma once

// Routines shared by the programs' per-image functions and dialogues.
//
// Reference systems and output geometry: every block gets, per coordinate, an offset Off and a
// pixel size Ps such that world = (index + Off) * Ps in the command block's reference system;
// from these the output range is fitted to whole output pixels and every input image gets the
// index coordinates of the range's borders and the step per output pixel. Arrays named Off, Ps,
// f1, f3 and Df are indexed by block number (0 = output).

#include "vornpack/command/VornDefinition.h"

// ---- reference systems ---------------------------------------------------------------------

/// Offset `Off` (O) and pixel size `Ps` (O) of header block `ihb[blockno]` (I) for `coordinate`
/// (1 or 2) in reference system `RSys`. Prints a message on standard error when `RSys` is not a
/// system or when a header value that it needs is not set; `Off` and `Ps` then stay unchanged.
/// Status: 0, Failed.
void GetReferenceC(VornLong RSys, const ImgHeadBlk ihb[], int coordinate, int blockno, float* Off,
                   float* Ps, int* pstatus);

/// GetReferenceC for coordinate 1 into `Off_1`, `Ps_1` (O), then, if that succeeded, for
/// coordinate 2 into `Off_2`, `Ps_2` (O). Status: 0, Failed.
void GetReference(VornLong RSys, int blockno, const ImgHeadBlk ihb[], float* Off_1, float* Off_2,
                  float* Ps_1, float* Ps_2, int* pstatus);

/// `Off[i]`, `Ps[i]` (O) of `coordinate` for the blocks i = MinImage ... MaxImage of `ihb` (I),
/// stopping at the first failure. When the range starts at the output block 0 its set shift of
/// that coordinate is subtracted from `Off[0]`. Debug output with `pcb->TestBit` (I).
/// Status: 0, Failed.
void GetReferenceParametersC(VornLong RSys, const CmdBlk* pcb, const ImgHeadBlk ihb[],
                             int coordinate, int MinImage, int MaxImage, float Off[], float Ps[],
                             int* pstatus);

/// GetReferenceParametersC in the reference system `pcb->RSys.V` for coordinate 1 into `Off_1`,
/// `Ps_1` (O), then, if that succeeded, for coordinate 2 into `Off_2`, `Ps_2` (O).
/// Status: 0, Failed.
void GetReferenceParameters(const CmdBlk* pcb, const ImgHeadBlk ihb[], int MinImage, int MaxImage,
                            float Off_1[], float Off_2[], float Ps_1[], float Ps_2[], int* pstatus);

// ---- output geometry and ranges ------------------------------------------------------------

/// World interval [`*W1`, `*W3`] (O) that covers the output block `OutImage` (in `OutCoordinate`;
/// none when negative) and the blocks MinImage ... MaxImage of `ihb` (I) without DoNotScale (in
/// `InCoordinate`). Coordinates other than 1 or 2 end the process with exit status -1.
void GetLargeRectangle(const CmdBlk* pcb, const ImgHeadBlk ihb[], int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       const float Off_1[], const float Ps_1[], const float Off_2[],
                       const float Ps_2[], float* W1, float* W3);

/// As GetLargeRectangle, but the world interval common to all those blocks; `*W1` > `*W3` when
/// they have no common part.
void GetSmallRectangle(const CmdBlk* pcb, const ImgHeadBlk ihb[], int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       const float Off_1[], const float Ps_1[], const float Off_2[],
                       const float Ps_2[], float* W1, float* W3);

/// Range of one coordinate. `mode` 1 takes the part common to all images, 2 the part covering
/// them all; the user limits `W1In`, `W3In` (world coordinates) narrow or widen it when their
/// flags `W1InI`, `W3InI` are non-zero. With an output block (`OutImage` >= 0) the range is
/// fitted to its whole pixels: output pixels `*Imin` ... `*Imax` (O, empty when *Imax < *Imin)
/// with centres `*Wmin`, `*Wmax` (O) and world width `*DW` (O) each. For the output and every
/// input block i without DoNotScale, `f1[i]`, `f3[i]` (O) are the index coordinates of the
/// range's borders in that block and, with an output block, `Df[i]` (O) the step per output
/// pixel. A mode other than 1 or 2, or a coordinate other than 1 or 2, ends the process with exit
/// status -1.
void GetLinearRange(const CmdBlk* pcb, const ImgHeadBlk ihb[], int OutCoordinate, int InCoordinate,
                    int OutImage, int MinImage, int MaxImage, int W1InI, float W1In, int W3InI,
                    float W3In, const float Off_1[], const float Ps_1[], const float Off_2[],
                    const float Ps_2[], float f1[], float f3[], float Df[], int* Imin, int* Imax,
                    float* Wmin, float* Wmax, float* DW, int mode);

/// GetLinearRange without user limits for output block 0, coordinate 1 into the `_1` results
/// (O), then coordinate 2 into the `_2` results (O).
void GetImageRange(const CmdBlk* pcb, const ImgHeadBlk ihb[], int MinImage, int MaxImage,
                   const float Off_1[], const float Off_2[], const float Ps_1[], const float Ps_2[],
                   float f1_1[], float f3_1[], float Df_1[], float f1_2[], float f3_2[],
                   float Df_2[], int* Imin_1, int* Imax_1, int* Imin_2, int* Imax_2, float* Wmin_1,
                   float* Wmax_1, float* DW_1, float* Wmin_2, float* Wmax_2, float* DW_2, int mode);

/// Scales the geometry values of `OutCoordinate` in the output header block `ihb[OutImage]` (IO)
/// by the ratio of the output pixel size to that of block `MinImage` in `InCoordinate`, as the
/// reference system `pcb->RSys.V` needs it; values set by an option (negative flag) stay.
/// Nothing happens without an output block, without input blocks or when `OutImage` is
/// `MinImage`. Status: 0, DivByZero (zero pixel size of block MinImage, or zero ratio where the
/// center is divided).
void UpdateLinearParameters(const CmdBlk* pcb, ImgHeadBlk ihb[], int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            const float Off_1[], const float Off_2[], const float Ps_1[],
                            const float Ps_2[], int* pstatus);

/// UpdateLinearParameters for output block 0 and coordinate 1, then, if that succeeded, for
/// coordinate 2. Status: 0, DivByZero.
void UpdateImageParameters(const CmdBlk* pcb, ImgHeadBlk ihb[], int MinImage, int MaxImage,
                           const float Off_1[], const float Off_2[], const float Ps_1[],
                           const float Ps_2[], int* pstatus);

// ---- image sequence dialogue ---------------------------------------------------------------

/// Asks for the file names of the input sequences `block_1st` ... `block_lst` (raised to at
/// least 1) and, when `block_1st` <= 0, of the output sequence, the image range of input 1, the
/// first image of every further input, and the output dummy and dimensions, with defaults from
/// the files. `ihb[1]` (O) receives the header of the first image of input 1 and `ihb[0]` (O)
/// the proposed output header (derived with `InitFunction`, may be null); `Extension` (may be
/// null) builds the default output name. Status: 0 or the first failing step's status.
void ArgvBlocks(CmdBlk* pcb, ImgBlk ib[], ImgHeadBlk ihb[],
                void (*InitFunction)(CmdBlk*, VornLong*, ImgHeadBlk*, int*), const char* Extension,
                int block_1st, int block_lst, int* pstatus);

/// ArgvBlocks without init function and extension.
void ArgvFilenames(CmdBlk* pcb, ImgBlk ib[], ImgHeadBlk ihb[], int block_1st, int block_lst,
                   int* pstatus);
