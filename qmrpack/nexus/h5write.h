#pragma once
// NeXus/HDF5 output files: a stack of float images of one size, written frame by frame, with
// their errors, the detector geometry, a pixel mask and the history lines.
//
// Layout of a written file (strings are variable-length UTF-8):
//   /                  @default = "entry"
//   /entry             NXentry, @default = "data"; title
//   /entry/data        NXdata, @signal = "data"
//       data           float32 (frames, rows, columns), chunked one frame per chunk, extendable
//       data_errors    float32, same shape: sqrt(variance), the dummy where no variance is known
//       image_number   int32 (frames): the image number each frame was written for
//       filled         uint8 (frames, rows, columns), only where filled pixels were reported
//                      (vorn_pinv +fill, through OutputFilledPixels of the image layer):
//                      1 for a pixel whose value was filled in
//   /entry/instrument/detector   NXdetector
//       beam_center_x/y (pixel), x/y_pixel_size (m), distance and detector_distance (m),
//       detector_rotation_1/2/3 (deg), undefined_value (the dummy), pixel_mask (uint32,
//       rows x columns: 1 where the pixel holds the dummy in every frame of the file)
//   /entry/instrument/beam       NXbeam: incident_wavelength (m)
//   /entry/history               NXnote: type "text/plain", data = the history lines
// beam_center_x/y count pixels from the outer corner of the first stored pixel (pixel i spans
// i ... i+1), the convention of Center_1/Center_2 with Offset 0 and of a PONI file's poni2/poni1
// divided by the pixel size.
//
// A file is written under a temporary name in the directory of its name ("NAME.tmp-PID") and
// renamed to its name by nexus_commit: the named file is always either the previous one or a
// complete new one. Appending copies the existing file to the temporary name first.
//
// The HDF5 library is loaded on first use, as for reading.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

/// Compressions of the frames of a NeXus file.
enum class NexusCompression {
  None,
  Gzip,           ///< the HDF5 deflate filter, level 1, after the byte shuffle filter
  BitshuffleLz4,  ///< the bitshuffle filter (32008) with LZ4, as detectors write it
};

/// 1 when `fname` (I) ends in .h5, .hdf5, .nxs or .nx5 (letters in any case), else 0.
int nexus_output_name(const char* fname);

/// One frame to write. Geometry values that are not known are NaN.
struct NexusFrame {
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  const float* data = nullptr;            ///< rows x columns values, columns fastest
  const float* variance = nullptr;        ///< null without variances; a negative value: unknown
  const unsigned char* filled = nullptr;  ///< null, or non-zero for each pixel filled in
  float dummy = 0.0F;                     ///< the value of invalid pixels
  float ddummy = 0.0F;                    ///< its tolerance; 0 when the image has no dummy
  bool has_dummy = false;
  std::int32_t image_number = 0;
  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  double beam_center_x = kUnknown;
  double beam_center_y = kUnknown;
  double x_pixel_size = kUnknown;
  double y_pixel_size = kUnknown;
  double distance = kUnknown;
  double wavelength = kUnknown;
  double rotation[3] = {kUnknown, kUnknown, kUnknown};  ///< degrees
  std::string title;
  std::vector<std::string> history;  ///< the history lines of the image, oldest first
};

struct NexusFile;
struct NexusFileCloser {
  void operator()(NexusFile* file) const;  ///< discards a file that was not committed
};
using NexusFilePtr = std::unique_ptr<NexusFile, NexusFileCloser>;

/// Starts writing `fname` (I). With `append` (I) and an existing file whose /entry/data/data is
/// a float stack, its frames are kept and new frames follow them; otherwise the file is new.
/// `compression` (I) applies to the frames of a new file (appended frames take the file's).
/// Returns the file, or null with a one-line reason in `error` (O).
NexusFilePtr nexus_open(const char* fname, bool append, NexusCompression compression,
                        std::string* error);

/// The number of frames in `file` (I), those of an appended file included.
std::int64_t nexus_frame_count(const NexusFile& file);

/// Whether a frame of `file` (I) was written for the image number `number` (I).
bool nexus_has_image(const NexusFile& file, std::int32_t number);

/// Adds `frame` (I) after the last frame of `file` (IO). Every frame of a file has the rows and
/// columns of its first one. The geometry and title of the first frame of a file describe the
/// file. Returns true, or false with a one-line reason in `error` (O); the frames written
/// before stay.
bool nexus_write_frame(NexusFile& file, const NexusFrame& frame, std::string* error);

/// Writes the mask, geometry and history, closes the file and puts it in place under its name.
/// Returns true, or false with a one-line reason in `error` (O); the file is then discarded
/// and the named file keeps its previous state.
bool nexus_commit(NexusFile& file, std::string* error);

/// The HDF5 filter of `compression` (I) is usable: 1, else 0 (with the reason in `error` (O)).
int nexus_compression_available(NexusCompression compression, std::string* error);
