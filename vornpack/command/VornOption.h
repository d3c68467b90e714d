#pragma once

// Option tables and command-line parsing: the defaults of the command block and of the image
// blocks, the command and image option tables, the parsing of the option words at the front
// of argv into the blocks, the help text and the debug listings of blocks and tables.
//
// Option words: -<key> or +<key> for a command option, -o<key> for the output block (block 0),
// -i<n><key> for input block n (1 ... 9). Keys are matched lower-cased; the sign is stored as
// set flag (+1 or -1) of every value an option sets. The option tables are owned by this
// module; the command block only points to them.

#include "vornpack/command/VornDefinition.h"

// ---- blocks --------------------------------------------------------------------------------

/// Sets the defaults of the command block `pcb` (O) and of the `ib_len` image blocks `ib` (O),
/// then builds the command option table (IO_CmdOptLen rows) and the image option table
/// (IO_ImgOptLen rows) and points pcb->co and pcb->io to them. `mainhelp` and `mainvers` (I)
/// are borrowed. When a table cannot be allocated the process ends with exit status -1.
void InitOptions(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                 CmdBlk* pcb, ImgBlk ib[], int ib_len);

/// Sets every field of `pcb` (O) to its default; `ib` (I) and `ib_len` are recorded, the option
/// table pointers are null.
void InitCommandBlock(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                      ImgBlk ib[], int ib_len, CmdBlk* pcb);

/// Sets every field of image block `ib[blkno]` (O) to its default (blkno = its own number).
void InitImageBlock(ImgBlk ib[], int blkno);

/// Debug listing on standard output of the set fields of `pcb` (I) and of its image blocks
/// `ib` (I, pcb->ImgBlkLen of them).
void PrintBlocks(const CmdBlk* pcb, const ImgBlk ib[]);

/// One line "CommandBlock.<field>.V ... = <value>" per command block field whose set flag is
/// non-zero (data type and compression by name).
void PrintCommandBlock(const CmdBlk* pcb);

/// The line "Image Block (blkno = %d)", then one line per set field of `pib` (I).
void PrintImageBlock(const ImgBlk* pib);

// ---- option tables -------------------------------------------------------------------------

/// Fills the command option table `co` (O) of `cl` rows. With fewer than IO_CmdOptLen rows the
/// process ends with exit status 0 after an error line.
void InitCommandOptions(OptDsc co[], int cl);

/// Fills the image option table `io` (O) of `il` rows. With fewer than IO_ImgOptLen rows the
/// process ends with exit status 0 after an error line.
void InitImageOptions(OptDsc io[], int il);

/// 1 when the first four characters of `name` (I) equal those of a code in `dsc` (I), else 0.
int CheckOptionDuplication(const char* name, const OptDsc dsc[]);

/// Program-defined command options: `name` (I) becomes, lower-cased, the code of the float
/// option Arg[argopt_no], the integer option Num[numopt_no], the text option Lin[linopt_no]
/// or the flag option Flg[flgopt_no]. A name that begins with 'o' or 'i' or duplicates an
/// existing option, and an index outside the array, end the process with exit status -1.
void DefFloatOption(CmdBlk* pcb, const char* name, int argopt_no);
void DefIntOption(CmdBlk* pcb, const char* name, int numopt_no);
void DefLineOption(CmdBlk* pcb, const char* name, int linopt_no);
void DefFlgOption(CmdBlk* pcb, const char* name, int flgopt_no);

// ---- parsing -------------------------------------------------------------------------------

/// Consumes the options at the front of `argv` (IO: keyword parameters are lower-cased in
/// place) into `pcb` (IO) and `ib` (IO); `*parg_no` (IO) is left at the last consumed word.
/// Records the program and the option words in the history "i0". The image option table is
/// released on success, both tables on failure; on failure the error message names the words
/// around the failure point. Status: 0, ScanError, ScanEmpty, NoOption, StoppedAfterHelp (after
/// -h or +h), or the status of an expression that does not evaluate.
void ReadOptions(char* argv[], int* parg_no, CmdBlk* pcb, ImgBlk ib[], int* pstatus);

/// 0 when argv[*parg_no+1] is not an option (status 0). Otherwise advances `*parg_no` (IO) to
/// it and returns 1 with the block number (-1 for a command option, -2 for an invalid block
/// digit) in `*pblk_no` (O), the table row in `*popt_no` (O, 0 when not found) and the sign in
/// `*popt_onoff` (O). Status: 0, NoOption (key not in the table) or ScanError (malformed word).
int FindOption(char* argv[], int* parg_no, CmdBlk* pcb, int* pblk_no, int* popt_no, int* popt_onoff,
               int* pstatus);

/// Looks `ps` (I) up in the rows 1 ... npar-1 of `dsc` (I, row 0 holds npar): `*popt_no` (O)
/// receives the matching row with status 0, or 0 with status NoOption.
void GetOption(const char* ps, const OptDsc dsc[], int* popt_no, int* pstatus);

/// Applies option row `opt_no` with sign `opt_onoff` to block `blk_no` (-1 the command block)
/// of `ib_len` image blocks; `*parg_no` (IO) is advanced over the parameter words.
/// Status: as DoCmdOption and DoImgOption; NoOption for a block number out of range.
void DoOption(char* argv[], int* parg_no, int blk_no, int opt_no, int opt_onoff, CmdBlk* pcb,
              ImgBlk ib[], int ib_len, int* pstatus);

/// Applies command option row `opt_no` to `pcb` (IO), reading its parameters from the words
/// after `ps[*pc]` (`*pc` IO). Status: 0, ScanError, ScanEmpty, NoOption (no such row),
/// StoppedAfterHelp, or the status of an expression that does not evaluate.
void DoCmdOption(char* ps[], int* pc, int opt_no, int opt_onoff, CmdBlk* pcb, int* pstatus);

/// Applies image option row `opt_no` to the image block `pib` (IO); as DoCmdOption.
void DoImgOption(char* ps[], int* pc, int opt_no, int opt_onoff, ImgBlk* pib, int* pstatus);

// Scanning of one parameter word `s1` (I; null when argv has ended). Each returns 1 when a
// value was stored into its target (O), else 0. Status: ScanEmpty for a null word, 0 for the
// word "=" (nothing stored) and after a conversion, else the conversion's failure: ScanError
// for an empty expression text or a keyword not in its list (the list is then printed), the
// expression status for ScanLong and ScanFloat.

/// Reference system keyword ("array" ... "vorn"); `s1` is lower-cased in place.
int ScanSys(char* s1, VornLong* pV, int* pstatus);
/// Projection keyword ("Vorn", "Waxs"), any case.
int ScanPro(const char* s1, VornLong* pV, int* pstatus);
/// Axis type keyword ("Distance", "Angle", "Numerator"), any case.
int ScanAxis(const char* s1, VornLong* pV, int* pstatus);
/// Open-mode keyword ("n+fp" ... "a"); `s1` is lower-cased in place.
int ScanMode(char* s1, VornLong* pV, int* pstatus);
/// Long expression, evaluated at once.
int ScanLong(const char* s1, VornLong* pV, int* pstatus);
/// Long expression text (not empty) into `V` (O, IO_len characters).
int ScanLvExp(const char* s1, char* V, int* pstatus);
/// Float expression, evaluated at once.
int ScanFloat(const char* s1, float* pV, int* pstatus);
/// Float expression text (not empty) into `V` (O, IO_len characters).
int ScanFlExp(const char* s1, char* V, int* pstatus);
/// Text, may be empty, into `V` (O, IO_len characters).
int ScanLine(const char* s1, char* V, int* pstatus);

/// File or image numbers from the comma parameters of `pName` (I): with a number pattern in the
/// name parameters 1 to 3 set FFirst, FLast, FInc of `pib` (IO), else First, Last, Inc; each
/// with set flag `opt_onoff`. Nothing happens when `pName->I` is 0. Status: 0 or the status of
/// a parameter that does not evaluate.
void extract_filenumbers(ImgBlk* pib, const IO_line* pName, int opt_onoff, int* pstatus);

/// Evaluates `s` (I) as double expression and stores it rounded to the nearest integer
/// (halves upward) into `pv->V` (O) with set flag `opt_onoff`. Status: 0, the expression's
/// status, or IntegerOverflow when the value does not fit a 32-bit long (nothing stored).
void scan_for_filenumber(const char* s, IO_long* pv, int opt_onoff, int* pstatus);

// ---- help and listings ---------------------------------------------------------------------

/// Help text on standard output: program version and usage, and nothing more for -h (Help.V 0);
/// with +h also the module versions, the data types, all options, the image block facts, the
/// open modes and the reference systems.
void ShowHelp(const CmdBlk* pcb);

/// Every row of `dsc` (I) with a code as "%10s [% 1d, %s]" (prefix, code, words, type letter),
/// four to a line.
void ShowOptions(const char* prefix, const OptDsc dsc[]);

/// The keyword lists of reference systems, projections, axis types and open modes.
void ShowSys();
void ShowPro();
void ShowAxis();
void ShowModes();

/// The data types of the file library and the internal types they are converted to.
void ShowDataTypes();

/// Debug listing of the `dscl` rows of `dsc` (I) under the name `dname` (I).
void PrintOptions(const char* dname, const OptDsc dsc[], int dscl);

/// Display name of a projection ("Vorn", "Waxs") or axis type ("Distance", "Angle",
/// "Numerator"); "<unknown>" for other numbers.
const char* protostr(VornLong pro);
const char* axistostr(VornLong axis);

/// Projection code of the text `str` (I): IO_ProVorn for "Vorn", IO_ProWaxs for "Waxs", in any
/// case; 0 (IO_NoPro) for any other text or null.
VornLong strtopro(const char* str);
/// Axis type code of the text `str` (I): IO_AxisTypeDistance for "Distance", IO_AxisTypeAngle
/// for "Angle", IO_AxisTypeNumerator for "Numerator", in any case; 0 (IO_NoAxisType) for any
/// other text or null.
VornLong strtoaxis(const char* str);

namespace vornpack::detail {
/// Releases every option table held by the module (test fixtures).
void vorn_option_reset_state();
/// Number of option tables the module currently holds.
int vorn_option_tables_held();
}  // namespace vornpack::detail
