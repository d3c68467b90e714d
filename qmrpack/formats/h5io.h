#pragma once
// HDF5 files, read only: image stacks of shape (frames, rows, columns) or single images of
// shape (rows, columns), as detectors write them in the NeXus layout (a master file with the
// geometry and a pixel mask that reaches the frames in data files through external links).
// Such a file is opened as a read-only qmr stream: image n of chain 1 is frame n of the stack,
// counted from 1 across all data files of a master in the order of their links, and its header
// holds the values the NeXus metadata give (see open_as_h5_file).
//
// A file is recognised by the HDF5 signature, not by its name. A dataset or group inside it
// may be named after the file name, separated by "::" ("scan.h5::/entry/data/data").

#include <string>

#include "qmrpack/qmrfile/qmrio.h"

/// Largest number of frames of one stream.
inline constexpr QmrLong H5MaxFrames = 1048576;

/// Splits `name` (I) of the form "FILE::OBJECT" into `file` (O) and `object` (O) when `name`
/// itself is not an existing file and the part before a "::" is one (the first such "::").
/// Returns 1 when it split the name; otherwise 0 with `file` = `name` and `object` empty.
int h5_split_object_name(const char* name, std::string* file, std::string* object);

/// 1 when the file `fname` (I) holds the HDF5 signature at byte 0, 512, 1024, 2048, ...
/// (after a user block), else 0.
int h5_file_signature(const char* fname);

/// Opens the HDF5 file `fname` (I, optionally "FILE::OBJECT") as a read-only qmr stream.
/// `mode` (I) must be "old" or "read". The images are the frames of:
///   - OBJECT when it is given: a dataset of 2 or 3 dimensions, or an NXdata group;
///   - else the NeXus default data: the root's "default" attribute (or the first NXentry, or
///     "entry") leads to the entry, its "default" (or "data", or the first NXdata group) to
///     the data group, whose "signal" attribute names the dataset; without "signal", the
///     members "data_NNNNNN" in the order of their names (the external links of a master
///     file), or else the member "data".
/// Every image has the header values "Dim_1" (columns), "Dim_2" (rows), "DataType" (the
/// dataset's type), "ByteOrder" and "Compression" (the array as handed out), and, where the
/// entry's metadata give them: "Center_1"/"Center_2" (beam_center_x/y, pixels), "PSize_1"/
/// "PSize_2" (x/y_pixel_size, metres), "SampleDistance" (detector_distance, metres),
/// "WaveLength" (incident_wavelength, or from incident_energy, metres), "Title" (the entry's
/// title), and "Dummy"/"DDummy" when the detector has a pixel mask or a saturation value.
/// The dummy cannot be a value of valid data: the largest value of an unsigned integer type
/// (the counter's overflow value), the smallest of a signed integer type, the lowest finite
/// float for floating-point types; "DDummy" is the tolerance that goes with it. Reading a
/// frame replaces by the dummy every pixel with a non-zero mask value, every value above the
/// saturation value, and, in floating-point data, every value that is not finite.
/// External links and the source files of virtual datasets must lead to files beneath the
/// directory of the named file (no absolute names, no "..", no symbolic links out of it).
/// Returns the stream, or -1. Error values: CouldNotOpenFile (another mode, a file that is no
/// HDF5 file or whose images cannot be found or are refused, with one line on standard
/// error), NoMoreStreamsAvailable, ErrorCreatingGeneralBlock, CouldNotSetBuffer,
/// CouldNotMallocMemory.
int open_as_h5_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
