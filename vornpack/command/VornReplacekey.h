#pragma once

// Replacement of bracketed keys in file names and option texts, just before they are used:
// "[key]", "[key,block]" or "[key,block,field]" becomes a loop number, a file name or a value
// from the header of the block's current image. Keys may be nested; block and field are long
// expressions. A key that cannot be replaced stays in the text as it was, brackets included,
// so that the failure shows later (as an expression error or a file that is not found).
//
// Key words (matched at the beginning of the key, so "FNUMBER" is FNUM):
//   FNUM   file number of the block       LNUM   loop number of the block
//   INUM   current image number (or 1)    MNUM   memory number of the block
//   FNAME  name of the opened file        FPATH  directory part of that name
//   CYCLES cycles of the command block
// Any other key is looked up in the header of the current image of the block (at least
// block 1), and the selected white-space separated field of its value is used (0: all).

#include <cstddef>

#include "vornpack/command/VornDefinition.h"

/// Characters of the key syntax: "[key,block,field]".
inline constexpr char VORNRPK_START = '[';
inline constexpr char VORNRPK_END = ']';
inline constexpr char VORNRPK_SEPARATOR = ',';
/// Line of the value functions (longkeyvalue, ...): at most VORNRPK_BUFLEN-1 characters.
inline constexpr std::size_t VORNRPK_BUFLEN = 1024;
/// Longest key text: reading a key stops after this many characters (unless a ']' or ','
/// follows), and the rest of the text is copied as it stands.
inline constexpr std::size_t VORNRPK_KEYLEN = 64;
/// Longest text of a number, path, block or field item prepared for a replacement.
inline constexpr std::size_t VORNRPK_VALLEN = 2048;
/// Deepest nesting of keys; a '[' deeper than this is an ordinary character of the key text.
inline constexpr int VORNRPK_MAXDEPTH = 32;

/// Writes `string` (I, null counts as empty) with all keys replaced into `buffer` (O, at most
/// `buflen`-1 characters and a terminator) and returns `buffer`. `npar` is the default field
/// of header values, `blkno` the default block. `pcb` (I) and `ib` (I) give the blocks
/// (pcb->ImgBlkLen of them); when either is null or there are no blocks, the string is copied
/// unchanged. `Num` (I) holds the current image number of every block, or is null (image
/// number 1). Returns null with status Failed when `buffer` is null or `buflen` is 0;
/// otherwise the status is Success, also for keys that could not be replaced.
char* replacekey(char* buffer, std::size_t buflen, const char* string, VornLong npar, CmdBlk* pcb,
                 ImgBlk* ib, const VornLong* Num, int blkno, int* pstatus);

/// replacekey; with pcb->TestBit set the result is printed to standard output.
char* linekeyvalue(char* buffer, std::size_t buflen, const char* string, VornLong npar, CmdBlk* pcb,
                   ImgBlk* ib, const VornLong* Num, int blkno, int* pstatus);

/// Replaces the keys of `string` (I) with field 1 (as replacekey) and evaluates the result as
/// long expression. Status: Success, or the status of the expression (the replaced text is
/// then the message of the error record). Returns 0 when the replacement fails.
VornLong longkeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                      int* pstatus);

/// As longkeyvalue for a float expression.
float floatkeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                    int* pstatus);

/// As longkeyvalue for a double expression.
double doublekeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                      int* pstatus);
