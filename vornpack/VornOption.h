#pragma once

// Option tables and command-line parsing.

#include "vornpack/VornDefinition.h"

/// File or image numbers from the comma parameters of `pName` (I): with a number pattern in the
/// name parameters 1 to 3 set FFirst, FLast, FInc of `pib` (IO), else First, Last, Inc; each
/// with set flag `opt_onoff`. Nothing happens when `pName->I` is 0. Status: 0 or the status of
/// a parameter that does not evaluate.
void extract_filenumbers(ImgBlk* pib, const IO_line* pName, int opt_onoff, int* pstatus);
