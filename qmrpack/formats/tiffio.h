#pragma once
// TIFF files, read only, through libtiff (loaded when the first TIFF file is opened). Every page
// of a file is one image of chain 1. A file is recognised by its first bytes (the TIFF byte
// order mark and 42, or 43 for BigTIFF), not by its name.

#include "qmrpack/qmrfile/qmrio.h"

/// Largest number of pages (images) of one TIFF file.
inline constexpr QmrLong TiffMaxPages = 65536;

/// Opens the TIFF file `fname` (I) as a read-only qmr stream; `mode` (I) must be "old" or
/// "read". Every page must hold one sample per pixel of 8, 16 or 32-bit integers (signed or
/// unsigned) or 32-bit floats, in strips, in any compression that libtiff decodes. Its image
/// has the header values "Dim_1" (width), "Dim_2" (height, the first row first), "DataType",
/// "ByteOrder" and "Compression", and, when the page's ImageDescription is a Pilatus header,
/// its values as of a CBF file (open_as_cbf_file); pages of signed 32-bit counts with a
/// Pilatus header have the "Dummy" -2147483648, which reading puts in place of the pixels the
/// detector marks invalid (negative values) and of the counts above Count_cutoff.
/// Returns the stream, or -1. Error values: CouldNotOpenFile (another mode, a file that
/// libtiff cannot read or whose pages are refused, or libtiff cannot be loaded, with one line
/// on standard error), NoMoreStreamsAvailable, ErrorCreatingGeneralBlock, CouldNotSetBuffer,
/// CouldNotMallocMemory.
int open_as_tiff_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
