#pragma once
// The formats of files that every program of the suite reads.

/// The message of a file in no format that the suite reads, without the file's name.
inline constexpr const char* QmrUnknownFormatText = "is not a qmr, BSL, HDF5, CBF or TIFF file";

/// The name of the format of the existing file `fname` (I), as its first bytes tell, also when
/// it is damaged: "qmr", "HDF5", "CBF", "TIFF" or "BSL" (two title lines and an indicator line);
/// null when it is in none of them or cannot be opened.
const char* qmr_file_format(const char* fname);
