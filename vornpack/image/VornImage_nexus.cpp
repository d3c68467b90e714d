// Output files named as NeXus files (.h5, .hdf5, .nxs, .nx5): the block keeps a stream of the
// file library in memory, which holds the headers of the written images as for any output, and
// the frames go into the NeXus file attached to that stream.

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/nexus/h5write.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

void record_external(int ErrorValue) { SetVornErrorExternal(ErrorValue, ReportVornImageError); }

struct NexusOutput {
  NexusFilePtr file;
  std::int64_t frames_at_open = 0;
};

// The NeXus files attached to streams, by stream.
std::map<int, NexusOutput>& nexus_outputs() {
  static std::map<int, NexusOutput> outputs;
  return outputs;
}

// The filled pixels of the output image under construction, and the image they belong to.
struct FilledRecord {
  std::vector<unsigned char> pixels;
  VornLong image = 0;
  bool active = false;
};

FilledRecord& filled_record() {
  static FilledRecord record;
  return record;
}

// A run that ends without closing its output (a failure after some images were written) keeps
// the images written before the failure, as a qmr file does; a file to which the run added
// nothing stays as it was.
void commit_at_exit() {
  for (auto& [stream, output] : nexus_outputs()) {
    std::string error;
    NexusFile* file = output.file.get();
    if (file != nullptr && nexus_frame_count(*file) != output.frames_at_open &&
        !nexus_commit(*file, &error)) {
      std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    }
    output.file.reset();
  }
  nexus_outputs().clear();
}

void fail(const std::string& reason, int ErrorValue, int* pstatus) {
  std::fprintf(stderr, "ERROR: %s\n", reason.c_str());
  record_external(ErrorValue);
  *pstatus = status_error;
}

// The compression of the frames: the output compression when it is given; bitshuffle/LZ4 by
// default, where the HDF5 library has its filter, else gzip.
NexusCompression frame_compression(const CmdBlk* pcb) {
  if (pcb != nullptr && pcb->OutputCompression.I != 0) {
    return pcb->OutputCompression.V == UnCompressed ? NexusCompression::None
                                                    : NexusCompression::Gzip;
  }
  return nexus_compression_available(NexusCompression::BitshuffleLz4, nullptr) != 0
             ? NexusCompression::BitshuffleLz4
             : NexusCompression::Gzip;
}

// The double that the float `v` stands for: the shortest decimal that reads back as `v`
// (20.3F becomes 20.3, not 20.299999237060547), which rounds to `v` again.
double decimal(float v) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text - 1, v).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

double known(const IO_float& v, double scale = 1.0) {
  return v.I != 0 ? decimal(v.V) * scale : NexusFrame::kUnknown;
}

}  // namespace

namespace vornpack::detail {

bool nexus_output_file(const std::string& full, const char* mode) {
  return std::string(mode) != "read" && nexus_output_name(full.c_str()) != 0;
}

int open_nexus_output(const CmdBlk* pcb, const char* full, const char* mode, int* pstatus) {
  *pstatus = Success;
  int ErrorValue = RoutineSucceeded;
  // A block that opens the name again shares the stream, as for every file.
  const int found = qmr_search_stream(full, mode, &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != Success) return -1;
  if (found >= 0 && nexus_outputs().count(found) != 0) return found;

  std::string error;
  NexusFilePtr file = nexus_open(full, std::string(mode) != "new", frame_compression(pcb), &error);
  if (!file) {
    fail(error, CouldNotOpenFile, pstatus);
    return -1;
  }
  const int stream = qmr_open_data_file(full, "temp", &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != Success) return -1;
  static const bool registered = std::atexit(commit_at_exit) == 0;
  (void)registered;
  const std::int64_t frames = nexus_frame_count(*file);
  nexus_outputs()[stream] = NexusOutput{std::move(file), frames};
  return stream;
}

}  // namespace vornpack::detail

unsigned char* OutputFilledPixels(const ImgHeadBlk* out, bool restart) {
  FilledRecord& r = filled_record();
  const std::size_t n = static_cast<std::size_t>(std::max<VornLong>(0, out->Dim[1])) *
                        static_cast<std::size_t>(std::max<VornLong>(0, out->Dim[2]));
  try {
    if (restart || !r.active || r.image != out->ImNum || r.pixels.size() != n) {
      r.pixels.assign(n, 0);
      r.image = out->ImNum;
      r.active = true;
    }
  } catch (const std::bad_alloc&) {
    r = FilledRecord{};
    return nullptr;
  }
  return r.pixels.data();
}

namespace vornpack::detail {

bool is_nexus_stream(int stream) { return nexus_outputs().count(stream) != 0; }

bool nexus_image_exists(int stream, VornLong number) {
  const auto at = nexus_outputs().find(stream);
  return at != nexus_outputs().end() && at->second.file &&
         nexus_has_image(*at->second.file, static_cast<std::int32_t>(number));
}

void write_nexus_image(int stream, const ImgHeadBlk& h, VornLong DataChain, int* pstatus) {
  *pstatus = Success;
  const auto at = nexus_outputs().find(stream);
  if (at == nexus_outputs().end() || !at->second.file) {
    *pstatus = FileMustBeOpened;
    return;
  }
  NexusFrame f;
  f.columns = h.Dim[1];
  f.rows = h.Dim[2];
  f.data = h.Data;
  f.variance = h.VarDat;
  f.has_dummy = DUMMYDEFINED(h.Dummy.V, h.DDummy.V);
  f.dummy = h.Dummy.V;
  f.ddummy = h.DDummy.V;
  f.image_number = h.ImNum;
  // Centers count from the outer corner of the first stored pixel; Offset places the stored
  // pixels in the detector raster.
  const auto offset = [&](int k) { return h.Offset[k].I != 0 ? h.Offset[k].V : 0.0F; };
  if (h.Center[1].I != 0) f.beam_center_x = decimal(h.Center[1].V) - decimal(offset(1));
  if (h.Center[2].I != 0) f.beam_center_y = decimal(h.Center[2].V) - decimal(offset(2));
  f.x_pixel_size = known(h.PixSiz[1]);
  f.y_pixel_size = known(h.PixSiz[2]);
  f.distance = known(h.SampleDistance);
  f.wavelength = known(h.WaveLength);
  for (int k = 0; k < 3; ++k) f.rotation[k] = known(h.DetRot[k + 1], 180.0 / std::numbers::pi);
  if (h.Title.I != 0) f.title = h.Title.V;

  // The history lines as the header of the image holds them.
  for (int n = 1;; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "History-%d", n);
    const char* line = nullptr;
    int ErrorValue = RoutineSucceeded;
    int status = Success;
    if (qmr_read_header_string(stream, h.ImNum, DataChain, key, &line, &ErrorValue, &status) == 0 ||
        status != Success || line == nullptr) {
      break;
    }
    f.history.emplace_back(line);
  }

  // The filled pixels, where the per-image function recorded them for this image.
  FilledRecord& filled = filled_record();
  if (filled.active && filled.image == h.ImNum &&
      filled.pixels.size() == static_cast<std::size_t>(f.columns) * f.rows) {
    f.filled = filled.pixels.data();
  }
  filled.active = false;

  std::string error;
  if (!nexus_write_frame(*at->second.file, f, &error)) fail(error, WriteDataError, pstatus);
}

void close_nexus_output(int stream, bool keep, int* pstatus) {
  *pstatus = Success;
  const auto at = nexus_outputs().find(stream);
  if (at == nexus_outputs().end()) return;
  NexusFilePtr file = std::move(at->second.file);
  nexus_outputs().erase(at);
  std::string error;
  if (keep && file && !nexus_commit(*file, &error)) fail(error, CouldNotCloseFile, pstatus);
}

}  // namespace vornpack::detail
