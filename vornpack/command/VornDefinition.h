#pragma once

// Records shared by every program of the package: the command block, the image blocks (one
// per image sequence, block 0 the output), the image header blocks that hold the effective
// values of the current images, the option value records and option descriptors, the
// open-mode bits, codes of reference systems, projections and axis types, and the names of
// the image header keys.

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct NumProg;

/// The system's 32-bit `long`.
using VornLong = std::int32_t;

// ---- limits --------------------------------------------------------------------------------

/// Longest line plus terminator: every text of a block or a dialogue fits into IO_len chars.
inline constexpr int InputLineLength = 1024;
inline constexpr int IO_len = InputLineLength;
inline constexpr int IO_CodeLen = 5;
inline constexpr int IO_MaxFloatOpt = 30;
inline constexpr int IO_MaxFlexpOpt = 30;
inline constexpr int IO_MaxIntOpt = 10;
inline constexpr int IO_MaxLvexpOpt = 10;
inline constexpr int IO_MaxLineOpt = 10;
inline constexpr int IO_MaxFlagOpt = 10;

/// Rows of the command option table and of the image option table.
inline constexpr int IO_CmdOptLen = 122;
inline constexpr int IO_ImgOptLen = 34;

// ---- open-mode bits ------------------------------------------------------------------------

inline constexpr VornLong IO_New = 0x0001;
inline constexpr VornLong IO_Old = 0x0002;
inline constexpr VornLong IO_FileProtect = 0x0004;
inline constexpr VornLong IO_ImageProtect = 0x0008;
inline constexpr VornLong IO_DontReadData = 0x0010;
inline constexpr VornLong IO_DontReadWrite = 0x0020;
inline constexpr VornLong IO_DontOpen = 0x0040;
inline constexpr VornLong IO_Dummy = 0x0080;

/// File name of a dummy file: never opened, nothing read or written.
inline constexpr const char* DUMMYFILENAME = "/dev/null";

// ---- codes ---------------------------------------------------------------------------------

/// Reference systems.
enum : VornLong {
  IO_NoRSys = 0,
  IO_Array = 1,
  IO_Image = 2,
  IO_Center = 3,
  IO_Region = 4,
  IO_Real = 5,
  IO_Normal = 6,
  IO_Tangens = 7,
  IO_Vorn = 8,
};

/// Projection types.
enum : VornLong { IO_NoPro = 0, IO_ProVorn = 1, IO_ProWaxs = 2 };

/// Axis types.
enum : VornLong {
  IO_NoAxisType = 0,
  IO_AxisTypeDistance = 1,
  IO_AxisTypeAngle = 2,
  IO_AxisTypeNumerator = 3,
};

// ---- image header keys ---------------------------------------------------------------------

inline constexpr const char* VORNDATAVERSION = "2.40";
/// History key of the argument dialogue.
inline constexpr const char* VornHistoryKey = "i0";

inline constexpr const char* KVornDataVersion = "VornDataVersion";
inline constexpr const char* KDummy = "Dummy";
inline constexpr const char* KDDummy = "DDummy";
inline constexpr const char* KOffset_1 = "Offset_1";
inline constexpr const char* KOffset_2 = "Offset_2";
inline constexpr const char* KCenter_1 = "Center_1";
inline constexpr const char* KCenter_2 = "Center_2";
inline constexpr const char* KBinSiz_1 = "BSize_1";
inline constexpr const char* KBinSiz_2 = "BSize_2";
inline constexpr const char* KPixSiz_1 = "PSize_1";
inline constexpr const char* KPixSiz_2 = "PSize_2";
inline constexpr const char* KSampleDistance = "SampleDistance";
inline constexpr const char* KWaveLength = "WaveLength";
inline constexpr const char* KDetRot_1 = "DetectorRotation_1";
inline constexpr const char* KDetRot_2 = "DetectorRotation_2";
inline constexpr const char* KDetRot_3 = "DetectorRotation_3";
inline constexpr const char* KTitle = "Title";
inline constexpr const char* KTime = "Time";
inline constexpr const char* KOrientation = "RasterOrientation";
inline constexpr const char* KProjection = "ProjectionType";
inline constexpr const char* KAxisType_1 = "AxisType_1";
inline constexpr const char* KAxisType_2 = "AxisType_2";

inline constexpr const char* VProjectionVorn = "Vorn";
inline constexpr const char* VProjectionWaxs = "Waxs";
inline constexpr const char* VAxisTypeDistance = "Distance";
inline constexpr const char* VAxisTypeAngle = "Angle";
inline constexpr const char* VAxisTypeNumerator = "Numerator";

// ---- option value records ------------------------------------------------------------------
//
// Each pairs a value V with a set flag I: 0 not set; options store +1 for a '+' prefix and -1
// for a '-' prefix, the dialogue and the framework store 1. Texts are copied into V only
// through CopyLine (VornInput.h), which cuts at IO_len - 1 characters.

struct IO_long {
  VornLong V;
  int I;
};

struct IO_float {
  float V;
  int I;
};

/// A text (file name, title, time).
struct IO_line {
  char V[IO_len];
  int I;
};

/// The text of a long-integer expression, evaluated late.
struct IO_lvexp {
  char V[IO_len];
  int I;
};

/// The text of a float expression, evaluated late.
struct IO_flexp {
  char V[IO_len];
  int I;
};

/// A compiled per-pixel program, owned by the header block that holds it.
struct IO_prog {
  NumProg* V;
  int I;
};

/// One row of an option table.
struct OptionDescriptor {
  char code[IO_CodeLen];  ///< keyword, lower case, at most 4 characters
  int ptyp;               ///< parameter type 1 .. 10
  int npar;               ///< number of parameter words
};
using OptDsc = OptionDescriptor;

struct ImageBlock;

// ---- command block -------------------------------------------------------------------------

struct CommandBlock {
  const char* MainName;     ///< program name (argv[0]), borrowed
  const char* MainVersion;  ///< version text, borrowed
  const char* MainHelp;     ///< usage text, borrowed
  void* MainData;           ///< program data handed through unchanged
  int argc;
  char** argv;
  int* parg_no;  ///< index of the last consumed word of argv
  FILE* infile;  ///< stream of dialogue answers
  OptDsc* co;    ///< command option table (owned by the options module)
  OptDsc* io;    ///< image option table (owned by the options module)
  ImageBlock* ib;
  int ImgBlkLen;
  int RejectNum;
  VornLong Cycles;
  int TestBit;
  IO_long Help;
  IO_long Prompt;
  IO_long RSys;
  IO_long USys;
  IO_long GeneralBlock;
  IO_long PassHeader;
  IO_long CreateVariance;
  IO_long AntiAliased;
  IO_long VarianceWeight;
  IO_long OutputDataType;
  IO_long OutputDataValueOffset;
  IO_long OutputCompression;
  IO_long BslInputByteOrder;
  IO_long MaxLineWidth;
  IO_long MinHeaderSize;
  IO_long CommonOrientation;
  IO_long Add;
  IO_float IPMin;
  IO_long Ave;
  IO_flexp Shift[3];
  IO_float Arg[IO_MaxFloatOpt];
  IO_flexp Flexp[IO_MaxFlexpOpt];
  IO_long Num[IO_MaxIntOpt];
  IO_lvexp Lvexp[IO_MaxLvexpOpt];
  IO_line Lin[IO_MaxLineOpt];
  IO_long Flg[IO_MaxFlagOpt];
};
using CmdBlk = CommandBlock;

// ---- image block ---------------------------------------------------------------------------

struct ImageBlock {
  int blkno;
  int Stream;               ///< stream of the open file, -1 when closed
  VornLong StreamOpenMode;  ///< open-mode bits with which Stream was opened
  VornLong FileNumber;      ///< number of the open file of a numbered series
  VornLong LoopNumber;      ///< current loop cycle of this block
  char FileName[IO_len];    ///< name of the file actually opened
  IO_line Name;
  IO_long FFirst;
  IO_long FLast;
  IO_long FInc;
  IO_long OpenMode;
  IO_long Memory;
  IO_long First;
  IO_long Last;
  IO_long Inc;
  IO_flexp MinClip;
  IO_flexp MaxClip;
  IO_flexp Const;
  IO_flexp Factor;
  IO_flexp Val;
  IO_flexp ErrVal;
  IO_lvexp Bin[3];
  IO_long Ave;
  IO_lvexp Gnaw[3];
  IO_line Title;
  IO_line Time;
  IO_lvexp Dim[3];
  IO_flexp Dummy;
  IO_flexp DDummy;
  IO_flexp Offset[3];
  IO_flexp Center[3];
  IO_flexp BinSiz[3];
  IO_flexp PixSiz[3];
  IO_flexp SampleDistance;
  IO_flexp WaveLength;
  IO_flexp DetRot[4];
  IO_lvexp Orientation;
  IO_long Projection;
  IO_long AxisType[3];
  /// Mask image (`msk`): its non-zero pixels are dummies of every image of the block; "" none.
  IO_line Mask;
};
using ImgBlk = ImageBlock;

// ---- image header block --------------------------------------------------------------------

/// Effective values of one block's image at the current image number. `Data` and `VarDat`
/// (null when absent) are managed by the image layer; `Val.V` and `ErrVal.V` are owned.
struct ImageHeaderBlock {
  int blkno;
  int I;  ///< non-zero when the block holds a valid image
  VornLong ImNum;
  int Stream;
  VornLong StreamOpenMode;
  VornLong LoopCount;
  VornLong ActualLoopCount;
  std::size_t ImgByteLen;
  VornLong Dim[4];
  float* Data;
  float* VarDat;
  int DoNotScale;
  IO_line Header;
  VornLong rori;
  IO_float MinClip;
  IO_float MaxClip;
  IO_float Const;
  IO_float Factor;
  IO_prog Val;
  IO_prog ErrVal;
  IO_long Bin[3];
  IO_long Gnaw[3];
  IO_float Shift[3];
  IO_float Dummy;
  IO_float DDummy;
  IO_float Offset[3];
  IO_float Center[3];
  IO_float BinSiz[3];
  IO_float PixSiz[3];
  IO_float SampleDistance;
  IO_float WaveLength;
  IO_float DetRot[4];
  IO_line Title;
  IO_line Time;
  IO_long Orientation;
  IO_long Projection;
  IO_long AxisType[3];
};
using ImgHeadBlk = ImageHeaderBlock;
