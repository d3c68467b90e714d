#pragma once
// The formats of files that are not qmr files but are opened by qmr_open_data_file as
// read-only qmr streams (BSL, HDF5, ...). Each format is one entry: how a file of it is
// recognised and how it is opened. The file library calls no reader by name: it tries the
// entries of the registered table in their order, and a format library registers its table
// when it is initialised. A format builds its stream in the file table with the stream
// routines of qmrio_internal.h (reserve_stream, attach_read_only_channel, BlockSource).

#include <cstddef>
#include <cstdio>

namespace qmrpack::detail {

/// One foreign file format.
struct QmrFormat {
  /// Name of the format, for messages ("HDF5").
  const char* Name;
  /// Whether the open file `file` (I, at its first byte) is of this format; the file position
  /// is left undefined. Null for a format that takes every file no earlier entry took: the
  /// table's last entry.
  bool (*Understand)(FILE* file);
  /// Whether `fname` (I), which names no existing file, names an object inside a file of this
  /// format ("FILE::OBJECT"). Null when the format has no such names.
  bool (*UnderstandName)(const char* fname);
  /// Opens `fname` (I) in `mode` (I) as a read-only qmr stream. Returns the stream, or -1 with
  /// the error value in `pErrorValue` (O).
  int (*OpenStream)(const char* fname, const char* mode, int* pErrorValue);
};

/// Makes the `count` formats at `formats` (I, static storage) the table that
/// qmr_open_data_file tries, in this order, on a file that does not start as a qmr file.
/// Returns `count`.
int qmr_register_formats(const QmrFormat* const* formats, std::size_t count);

/// The format of the table that takes the open file `file` (I, any position), or null. The
/// file position is left undefined.
const QmrFormat* qmr_format_of_file(FILE* file);

/// The format of the table whose objects `fname` (I) names, or null.
const QmrFormat* qmr_format_of_name(const char* fname);

}  // namespace qmrpack::detail
