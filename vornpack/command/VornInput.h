#pragma once

// Line input and the argument dialogue: every positional argument of a program is taken from
// the command line when a word stands at its position, and asked for on the dialogue input
// (pcb->infile) when prompting is on; the value ends up in an option value record and every
// decision is recorded in the history key "i0".

#include <cstdio>

#include "vornpack/command/VornDefinition.h"

// ---- text helpers --------------------------------------------------------------------------

/// Edit flags of EditLine.
inline constexpr int UnCompressedLine = 0x00;  ///< only tabs become blanks
inline constexpr int Collapse = 0x01;          ///< remove all white space (implies Trim)
inline constexpr int Trim = 0x02;              ///< remove leading and trailing white space
inline constexpr int UpperCase = 0x04;
inline constexpr int LowerCase = 0x08;
inline constexpr int UnComment = 0x10;  ///< cut the text at the comment character
inline constexpr char CommentChar = '#';

/// Copies at most `len`-1 characters of `s1` (I, null gives "") into `sout` (O) and terminates
/// it; `conversion` -1 lower-cases, +1 upper-cases, 0 copies. Returns `sout`.
char* CopyLine(const char* s1, char* sout, int len, int conversion);

/// Edits `str` (IO) in place: tabs become blanks; 0x10 cuts at '#'; 0x01 removes all white
/// space, otherwise every run of white space after a character becomes one blank; 0x02 trims;
/// 0x08 lower-cases, else 0x04 upper-cases. Returns `str`.
char* EditLine(int EditFlag, char* str);

/// Copies into `sout` (O, at most `len`-1 characters) the part of `s1` (I) after the last
/// occurrence of `s2` (I); all of `s1` when `s2` is empty or does not occur. Returns the
/// position of that occurrence in `s1`, or null.
const char* RightFR(const char* s1, const char* s2, char* sout, int len);

// ---- line input ----------------------------------------------------------------------------

/// Prompts with `Prompt` (I) and, when `Flag` is non-zero, the default `DefVal` (I) on standard
/// output, reads one answer of at most 1023 characters from `Fptr` (I) and stores the edited
/// answer or the default into `Value` (O, IO_len characters). Returns the status: 0, Abort,
/// SkipInput or NoDefault.
int GetLine(FILE* Fptr, char* Value, int Flag, const char* Prompt, const char* DefVal);

/// As GetLine for a long: a non-empty answer is evaluated as long expression; its status is
/// returned.
int GetLong(FILE* Fptr, VornLong* Value, int Flag, const char* Prompt, VornLong DefVal);

// ---- argument dialogue ---------------------------------------------------------------------

/// Switches prompting on exactly when fewer than `narg` words follow the options, unless the
/// prompt flag was set by an option.
void argv_start(CmdBlk* pcb, int narg);

/// Consumes the last position; warns on standard output when words are left over.
void argv_end(CmdBlk* pcb);

/// argv_end at the end of a program's dialogue that ended with `status`: after a failure the
/// error record keeps naming the step that failed (argv_end enters itself into it), so that the
/// final report still names that step and its file.
void argv_end_dialogue(CmdBlk* pcb, int status);

/// Text argument. Status: 0, Abort and the other statuses of GetLine.
void argv_line(CmdBlk* pcb, const char* promptline, IO_line* value, const char* defval,
               int* pstatus);

/// Float-expression text argument; stays a text. An empty value keeps its previous text unset.
void argv_flexp(CmdBlk* pcb, const char* promptline, IO_flexp* value, const char* defval,
                int* pstatus);

/// Long-expression text argument; stays a text.
void argv_lvexp(CmdBlk* pcb, const char* promptline, IO_lvexp* value, const char* defval,
                int* pstatus);

/// Long argument, evaluated at once; a word that does not evaluate fails with the expression's
/// status and the word as error message.
void argv_long(CmdBlk* pcb, const char* promptline, IO_long* value, VornLong defval, int* pstatus);

/// File name of image block `blkno`: argv_line on ib[blkno].Name, then file or image numbers
/// from the parameters after the name (set flag 1).
void argv_filename(CmdBlk* pcb, const char* promptline, ImgBlk* ib, int blkno, const char* defval,
                   int* pstatus);
