#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/formats/h5io.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

constexpr const char* kModule = "VornImage";

// An image array above this size is refused before anything is allocated: no qmr file can hold
// it (file positions are 32 bits), so such dimensions come from a damaged header or an absurd
// option, not from an image.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 32;

// Spare buffers kept for reuse: enough for the data and variance arrays of the output and two
// input images, so that a run cycling through images of one size touches fresh pages only once.
constexpr std::size_t kMaxSpareBuffers = 6;

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};

struct ImageBuffer {
  std::unique_ptr<float[], FreeDeleter> data;
  std::size_t count = 0;
};

// Image arrays of this size and more are aligned to, and asked to be backed by, huge pages where
// the system offers them: a fresh image is then touched in a few faults instead of one per page,
// and copies and scans over it miss the translation buffer less often.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `count` floats, not initialised; null when memory runs out.
float* allocate_floats(std::size_t count) {
  const std::size_t bytes = count * sizeof(float);
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the array works as it is.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<float*>(p);
  }
  return static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1));
}

struct ImageState {
  std::string message;
  // New output images are filled by NewImage, or left to the per-image function.
  bool fill_new_output = true;
  // Buffers handed out to header blocks (which hold only raw pointers into them) and buffers
  // given back, oldest first.
  std::vector<ImageBuffer> in_use;
  std::vector<ImageBuffer> spare;
};

ImageState& state() {
  static ImageState s;
  return s;
}

// A buffer of `count` floats, not initialised; a spare of the same size is handed out again.
// Null when memory runs out.
float* acquire_buffer(std::size_t count) {
  ImageState& s = state();
  try {
    s.in_use.reserve(s.in_use.size() + 1);
    const auto take = [&s](std::vector<ImageBuffer>::reverse_iterator it) {
      s.in_use.push_back(std::move(*it));
      s.spare.erase(std::next(it).base());
      return s.in_use.back().data.get();
    };
    // An output image given back right after its writing may still be stored by the background
    // writer: the newest spare it does not use is taken, so that the next image is read and
    // computed while the last one is written. Only when every spare of the size is that one
    // image is a fresh buffer allocated (once per run: the next cycles find spares again).
    bool busy = false;
    for (auto it = s.spare.rbegin(); it != s.spare.rend(); ++it) {
      if (it->count != count) continue;
      if (qmr_deferred_write_uses(it->data.get()) == 0) return take(it);
      busy = true;
    }
    if (busy) {
      ImageBuffer fresh{std::unique_ptr<float[], FreeDeleter>(allocate_floats(count)), count};
      if (fresh.data) {
        s.in_use.push_back(std::move(fresh));
        return s.in_use.back().data.get();
      }
      // Without memory for another buffer, the busy one is taken once its writing ends.
      qmr_wait_deferred_writes();
      for (auto it = s.spare.rbegin(); it != s.spare.rend(); ++it) {
        if (it->count == count) return take(it);
      }
    }
    ImageBuffer buffer{std::unique_ptr<float[], FreeDeleter>(allocate_floats(count)), count};
    if (!buffer.data) return nullptr;
    s.in_use.push_back(std::move(buffer));
    return s.in_use.back().data.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Gives a buffer back for reuse. Pointers the pool did not hand out are left alone.
void release_buffer(float* p) {
  if (p == nullptr) return;
  ImageState& s = state();
  auto it = std::find_if(s.in_use.begin(), s.in_use.end(),
                         [p](const ImageBuffer& b) { return b.data.get() == p; });
  if (it == s.in_use.end()) return;
  ImageBuffer buffer = std::move(*it);
  s.in_use.erase(it);
  try {
    s.spare.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return;  // the buffer is freed instead of kept
  }
  if (s.spare.size() > kMaxSpareBuffers) {
    if (qmr_deferred_write_uses(s.spare.front().data.get()) != 0) qmr_wait_deferred_writes();
    s.spare.erase(s.spare.begin());
  }
}

// Fills an image array on the worker threads: a fresh buffer's pages are first touched here,
// which costs more than the stores themselves. Chunks are whole huge pages of the aligned
// array, so that no two threads fault in one page together.
void fill_parallel(float* p, std::size_t n, float value) {
  constexpr auto kGrain = static_cast<std::int64_t>(kHugePage / sizeof(float));
  workers_for_chunks(
      static_cast<std::int64_t>(n), kGrain,
      [=](std::int64_t begin, std::int64_t end) { std::fill(p + begin, p + end, value); });
}

void release_arrays(ImgHeadBlk* pihb) {
  release_buffer(pihb->Data);
  if (pihb->VarDat != pihb->Data) release_buffer(pihb->VarDat);
  pihb->Data = nullptr;
  pihb->VarDat = nullptr;
}

void record_external(int ErrorValue) { SetVornErrorExternal(ErrorValue, ReportVornImageError); }

// Name of the passed-header list and of the programs that belong to header block `blkno`.
std::string own_header_name(int blkno) {
  return "i" + std::to_string(static_cast<unsigned>(blkno));
}

std::string program_name(int blkno, const char* suffix) {
  return blkno == 0 ? std::string("o") + suffix
                    : "i" + std::to_string(static_cast<unsigned>(blkno)) + suffix;
}

// A program pointer is released only while the registry still holds it under the block's name:
// recompiling a program under the same name frees the old one, so a stale pointer must never be
// handed to num_rmprog.
void release_program(IO_prog& prog, const std::string& name) {
  if (prog.V != nullptr) {
    int errval = NumSuccess;
    if (num_searchprog(name.c_str(), &errval) == prog.V) num_rmprog(prog.V, &errval);
  }
  prog.V = nullptr;
  prog.I = 0;
}

// Parameter 0 of `fname` with `FileNumber` in its number pattern (false when it cannot be
// formed).
bool image_file_name(const char* fname, VornLong FileNumber, std::string& name) {
  std::vector<char> param(FILENAME_BUFLEN);
  std::vector<char> numbered(FILENAME_BUFLEN);
  if (fname == nullptr || filename_parameter(param.data(), param.size(), fname, 0) == nullptr ||
      filename_pattern(numbered.data(), numbered.size(), param.data(), FileNumber) == nullptr) {
    return false;
  }
  name = numbered.data();
  return true;
}

// The full name of file `name`; of "FILE::OBJECT" (an object inside an HDF5 file) the full
// name of FILE followed by "::OBJECT".
bool full_file_name(const std::string& name, std::string& full) {
  std::vector<char> buffer(FILENAME_BUFLEN);
  std::string file = name;
  std::string object;
  const bool inside = filename_unix(buffer.data(), buffer.size(), name.c_str()) != nullptr &&
                      h5_split_object_name(buffer.data(), &file, &object) != 0;
  if (!inside) file = name;
  if (filename_full(buffer.data(), buffer.size(), file.c_str()) == nullptr) return false;
  full = buffer.data();
  if (inside) full += "::" + object;
  return true;
}

// Whether the file of full name `full` exists (the HDF5 file of "FILE::OBJECT").
bool image_file_exists(const std::string& full) {
  std::string file;
  h5_split_object_name(full.c_str(), &file, nullptr);
  return filename_exists(file.c_str()) != 0;
}

// The file library's output settings are process-wide; they are taken from the command block
// whenever a file is opened.
void pass_output_settings(const CmdBlk* pcb) {
  qmr_general_block(pcb->GeneralBlock.V);
  qmr_set_datavalueoffset(pcb->OutputDataValueOffset.V);
  qmr_set_datatype(pcb->OutputDataType.V);
  if (pcb->BslInputByteOrder.I != 0 &&
      (pcb->BslInputByteOrder.V == 1 || pcb->BslInputByteOrder.V == 2)) {
    qmr_set_bsl_input_byteorder(pcb->BslInputByteOrder.V);
  }
  if (pcb->MaxLineWidth.I != 0) qmr_set_max_line_width(std::max<VornLong>(0, pcb->MaxLineWidth.V));
  if (pcb->MinHeaderSize.I != 0)
    qmr_set_minimumheadersize(std::max<VornLong>(0, pcb->MinHeaderSize.V));
}

// An open stream of the file library on `fname_full` (I) in `mode` (I): one that is open on the
// same name already is shared, otherwise the file is opened. -1 on failure (status of the
// library).
int reopen_image_file(const char* fname_full, const char* mode, int* pstatus) {
  int ErrorValue = RoutineSucceeded;
  int stream = qmr_search_stream(fname_full, mode, &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != status_success) return -1;
  if (stream >= 0) return stream;
  stream = qmr_open_data_file(fname_full, mode, &ErrorValue, pstatus);
  record_external(ErrorValue);
  return *pstatus == status_success ? stream : -1;
}

void set_interpolation(const CmdBlk* pcb) {
  Ipolmode(pcb->AntiAliased.V != 0 ? IPOL_ANTIALIASED : IPOL_NORMAL);
  Ipolweight(pcb->VarianceWeight.V != 0 ? IPOL_WEIGHTED : IPOL_EQUAL);
  if (pcb->TestBit > 1)
    std::printf("Interpolation mode is set to %s.\n", Ipolmode2str(Ipolmode(0)));
}

// Readers of one header key of image `number` of chain `chain`. A key that is missing leaves
// the field alone (status 0); a value that cannot be read fails with the key as message.
struct KeyReader {
  int stream;
  VornLong number;
  VornLong chain;
  int* pstatus;

  bool finish(int found, int ErrorValue, const char* key) {
    record_external(ErrorValue);
    if (found == 0) {
      *pstatus = Success;
      return false;
    }
    if (*pstatus != Success) {
      SetVornErrorMessage(key);
      return false;
    }
    return true;
  }

  bool read(const char* key, IO_float& field) {
    int ErrorValue = RoutineSucceeded;
    float value = 0.0F;
    const int found =
        qmr_read_header_float(stream, number, chain, key, &value, &ErrorValue, pstatus);
    if (!finish(found, ErrorValue, key)) return *pstatus == Success;
    field.V = value;
    field.I = 1;
    return true;
  }

  bool read(const char* key, IO_long& field) {
    int ErrorValue = RoutineSucceeded;
    QmrLong value = 0;
    const int found =
        qmr_read_header_long(stream, number, chain, key, &value, &ErrorValue, pstatus);
    if (!finish(found, ErrorValue, key)) return *pstatus == Success;
    field.V = value;
    field.I = 1;
    return true;
  }

  bool read(const char* key, IO_line& field) {
    int ErrorValue = RoutineSucceeded;
    std::array<char, IO_len> value{};
    const int found =
        qmr_read_header_line(stream, number, chain, key, value.data(), &ErrorValue, pstatus);
    if (!finish(found, ErrorValue, key)) return *pstatus == Success;
    CopyLine(value.data(), field.V, IO_len, 0);
    field.I = 1;
    return true;
  }

  // A text key that names a code ("Waxs", "Angle", ...).
  bool read_code(const char* key, IO_long& field, VornLong (*convert)(const char*)) {
    IO_line text{};
    if (!read(key, text)) return false;
    if (text.I != 0) {
      field.V = convert(text.V);
      field.I = 1;
    }
    return true;
  }
};

bool read_header_keys(int stream, VornLong number, VornLong chain, ImgHeadBlk& h, int* pstatus) {
  KeyReader r{stream, number, chain, pstatus};
  return r.read(KDummy, h.Dummy) && r.read(KDDummy, h.DDummy) && r.read(KOffset_1, h.Offset[1]) &&
         r.read(KOffset_2, h.Offset[2]) && r.read(KCenter_1, h.Center[1]) &&
         r.read(KCenter_2, h.Center[2]) && r.read(KBinSiz_1, h.BinSiz[1]) &&
         r.read(KBinSiz_2, h.BinSiz[2]) && r.read(KPixSiz_1, h.PixSiz[1]) &&
         r.read(KPixSiz_2, h.PixSiz[2]) && r.read(KSampleDistance, h.SampleDistance) &&
         r.read(KWaveLength, h.WaveLength) && r.read(KDetRot_1, h.DetRot[1]) &&
         r.read(KDetRot_2, h.DetRot[2]) && r.read(KDetRot_3, h.DetRot[3]) &&
         r.read(KTitle, h.Title) && r.read(KTime, h.Time) && r.read(KOrientation, h.Orientation) &&
         r.read_code(KProjection, h.Projection, strtopro) &&
         r.read_code(KAxisType_1, h.AxisType[1], strtoaxis) &&
         r.read_code(KAxisType_2, h.AxisType[2], strtoaxis);
}

// Element i of a dimension array handed out by the library (N in element 0, a 0 behind the
// last extent), 0 where the array has no such element.
QmrLong dimension_at(const QmrLong* dim, int i) {
  if (dim == nullptr || dim[0] < 0 || i > dim[0] + 1) return 0;
  return dim[i];
}

// Reads the array of image `number` of chain `chain` into `buffer` (`bytes` long) with
// dimensions `Dim`. An array whose dimensions differ from the buffer's (dimensions given by
// option for an image in a file) is refused instead of being read past the buffer's end.
bool read_float_array(int stream, VornLong number, VornLong chain, const VornLong Dim[],
                      float* buffer, std::size_t bytes, const char* message, int* pstatus) {
  QmrLong dim[3] = {2, 0, 0};
  QmrLong* pdim = dim;
  std::size_t size = bytes;
  void* data = buffer;
  int ErrorValue = RoutineSucceeded;
  qmr_read_data(stream, number, chain, &pdim, &size, &data, MFloat, &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != Success) {
    SetVornErrorMessage(message);
    return false;
  }
  if (data != buffer || dim[1] != Dim[1] || dim[2] != Dim[2]) {
    *pstatus = SizeMismatch;
    SetVornErrorMessage(message);
    return false;
  }
  return true;
}

int read_vorn_image(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                    int DontRead, int* pstatus) {
  *pstatus = Success;
  int simulate = 1;
  ImgHeadBlk& h = ihb[blkno];
  const ImgBlk& b = ib[blkno];

  // The block is about to be reset: arrays it still holds go back to the pool instead of
  // being lost.
  release_arrays(&h);
  init_header_block(ihb, blkno);
  if (pcb->TestBit > 1) {
    std::printf(" -- init_header_block (blkno=%d)\n", blkno);
    PrintImageHeaderBlock(&h);
  }
  h.ImNum = num[blkno];
  h.ImgByteLen = 0;
  h.Data = nullptr;

  set_interpolation(pcb);

  // Extents of the image in the file; options may change the header block's.
  VornLong file_dim[3] = {0, 0, 0};
  const VornLong mode = b.StreamOpenMode;
  const VornLong memory = b.Memory.V;
  const int stream = b.Stream;
  if ((mode & (IO_DontReadWrite | IO_Dummy)) == 0) {
    if (stream < 0) {
      *pstatus = FileMustBeOpened;
      return 0;
    }
    int ErrorValue = RoutineSucceeded;
    if (pcb->PassHeader.V != 0) {
      CopyLine(own_header_name(blkno).c_str(), h.Header.V, IO_len, 0);
      if (qmr_new_header(h.Header.V) == 0) {
        *pstatus = NotEnoughMemoryAvailable;
        SetVornErrorMessage(h.Header.V);
        return 0;
      }
      h.Header.I = 1;
      const int found =
          qmr_read_header(stream, num[blkno], memory, h.Header.V, &ErrorValue, pstatus);
      record_external(ErrorValue);
      // A missing image returns 0 with the library's status; the caller decides.
      if (found == 0 && ErrorValue == CouldNotFindHeader) return 0;
      if (*pstatus != Success) {
        SetVornErrorMessage(h.Header.V);
        return 0;
      }
    }

    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t bytes = 0;
    const int found =
        qmr_read_data_dimension(stream, num[blkno], memory, &pdim, &bytes, &ErrorValue, pstatus);
    record_external(ErrorValue);
    if (*pstatus != Success) {
      h.Dim[0] = h.Dim[1] = h.Dim[2] = 0;
      // A missing image (found 0) keeps the library's status: the image loop treats it as
      // missing, the dialogue as a failure.
      SetVornErrorMessage(b.FileName);
      return found;
    }
    for (int i = 0; i < 3; ++i) h.Dim[i] = file_dim[i] = dim[i];
    h.ImgByteLen = bytes;

    if (!read_header_keys(stream, num[blkno], memory, h, pstatus)) return 1;

    // The output continues the history of the first input.
    if (blkno == 1) {
      qmr_read_header_history(stream, num[blkno], memory, VornHistoryKey, &ErrorValue, pstatus);
      record_external(ErrorValue);
      // Without a history block (nothing recorded) there is nothing to continue.
      if (*pstatus != Success && ErrorValue != RoutineSucceeded) {
        SetVornErrorMessage(b.FileName);
        return 1;
      }
    }
    *pstatus = Success;
  }

  if (pcb->TestBit > 1) {
    std::printf(" -- qmr_read_header_... (blkno=%d)\n", blkno);
    PrintImageHeaderBlock(&h);
  }

  balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
  if (*pstatus != Success) return 1;

  if (h.Orientation.V < 1 || h.Orientation.V > 16) {
    *pstatus = InvalidOrientation;
    SetVornErrorMessage(KOrientation);
    return 1;
  }

  if (DontRead == 0 && (mode & (IO_DontReadData | IO_DontReadWrite)) == 0) {
    if (pcb->TestBit > 1) std::printf(" --- read image data ... (blkno=%d)\n", blkno);
    if ((mode & IO_Dummy) != 0) {
      if (pcb->TestBit > 1) std::printf(" -- allocate dummy image (blkno=%d)\n", blkno);
      const VornLong Dim[3] = {2, h.Dim[1], h.Dim[2]};
      alloc_image_memory(pcb, Dim, &h, h.Dummy.V, 1, pcb->CreateVariance.V != 0, 0.0F, 1, pstatus);
      if (*pstatus != Success) return 1;
    } else {
      // Dimensions given by option for an image in a file must be the file's: the array is
      // read as it is stored.
      if (h.Dim[1] != file_dim[1] || h.Dim[2] != file_dim[2]) {
        *pstatus = SizeMismatch;
        SetVornErrorMessage(b.FileName);
        return 1;
      }
      int read_variance = 0;
      if (pcb->CreateVariance.V != 0 && memory > 0) {
        if (pcb->TestBit > 1) {
          std::printf(" -- check for variance block (blkno=%d,img=%ld,mem=%d)\n", blkno,
                      static_cast<long>(num[blkno]), static_cast<int>(memory));
        }
        int ErrorValue = RoutineSucceeded;
        read_variance =
            qmr_test_header(stream, num[blkno], -memory, &ErrorValue, pstatus) != 0 ? 1 : 0;
        record_external(ErrorValue);
        if (*pstatus != Success) {
          SetVornErrorMessage(b.FileName);
          return 1;
        }
        if (read_variance != 0) {
          QmrLong* vdim = nullptr;
          std::size_t vbytes = 0;
          qmr_read_data_dimension(stream, num[blkno], -memory, &vdim, &vbytes, &ErrorValue,
                                  pstatus);
          record_external(ErrorValue);
          if (*pstatus != Success) {
            SetVornErrorMessage(b.FileName);
            return 1;
          }
          if (dimension_at(vdim, 0) != 2 || dimension_at(vdim, 1) != h.Dim[1] ||
              dimension_at(vdim, 2) != h.Dim[2]) {
            std::fprintf(stderr,
                         "ERROR: Dimensions of data array and variance array are different\n");
            std::fprintf(stderr, "           %ldd data array[ %ld, %ld]\n",
                         static_cast<long>(h.Dim[0]), static_cast<long>(h.Dim[1]),
                         static_cast<long>(h.Dim[2]));
            std::fprintf(stderr, "       %ldd variance array[ %ld, %ld]\n",
                         static_cast<long>(dimension_at(vdim, 0)),
                         static_cast<long>(dimension_at(vdim, 1)),
                         static_cast<long>(dimension_at(vdim, 2)));
            *pstatus = Failed;
            SetVornErrorMessage(b.FileName);
            return 1;
          }
        }
      }

      if (pcb->TestBit > 1) std::printf(" -- allocate image (blkno=%d)\n", blkno);
      const VornLong Dim[3] = {2, h.Dim[1], h.Dim[2]};
      alloc_image_memory(pcb, Dim, &h, 0.0F, 0, pcb->CreateVariance.V != 0, 0.0F,
                         read_variance == 0 ? 1 : 0, pstatus);
      if (*pstatus != Success) {
        SetVornErrorMessage(b.FileName);
        return 1;
      }

      if (pcb->TestBit > 1) std::printf(" -- qmr_read_data (blkno=%d)\n", blkno);
      if (h.ImgByteLen != 0 && !read_float_array(stream, num[blkno], memory, h.Dim, h.Data,
                                                 h.ImgByteLen, b.FileName, pstatus)) {
        return 1;
      }
      if (read_variance != 0 && h.ImgByteLen != 0) {
        if (pcb->TestBit > 1) std::printf(" -- qmr_read_data variance array (blkno=%d)\n", blkno);
        if (!read_float_array(stream, num[blkno], -memory, h.Dim, h.VarDat, h.ImgByteLen,
                              b.FileName, pstatus)) {
          return 1;
        }
      }
      if (pcb->TestBit > 1) std::printf(" -- mark_invalid_pixels (blkno=%d)\n", blkno);
      if (!vornpack::detail::mark_invalid_pixels(b, h, pstatus)) return 1;
    }
    simulate = 0;
  }

  if (pcb->TestBit > 1) std::printf(" --  read_vorn_image/condition_2d (blkno=%d)\n", blkno);
  condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val, h.ErrVal,
               h.Factor, h.Const, b.Ave.V, 0, simulate, pcb->TestBit, pstatus);
  if (*pstatus == Success) h.I = 1;
  return 1;
}

// ---- debug listing ---------------------------------------------------------------------------

struct Lister {
  const char* prefix;

  void num(const char* name, long value) const {
    std::printf("%s.%-15s= %ld\n", prefix, name, value);
  }
  void text(const char* name, const char* value) const {
    std::printf("%s.%-15s= %s\n", prefix, name, value);
  }
  void ptr(const char* name, const void* value) const {
    std::printf("%s.%-15s= %p\n", prefix, name, value);
  }
  void flt(const char* name, const IO_float& v) const {
    std::printf("%s.%-15s= %g\n", prefix, (std::string(name) + ".V").c_str(),
                static_cast<double>(v.V));
    num((std::string(name) + ".I").c_str(), v.I);
  }
  void lng(const char* name, const IO_long& v) const {
    num((std::string(name) + ".V").c_str(), v.V);
    num((std::string(name) + ".I").c_str(), v.I);
  }
  void line(const char* name, const IO_line& v) const {
    text((std::string(name) + ".V").c_str(), v.V);
    num((std::string(name) + ".I").c_str(), v.I);
  }
  void prog(const char* name, const IO_prog& v) const {
    ptr((std::string(name) + ".V").c_str(), static_cast<const void*>(v.V));
    num((std::string(name) + ".I").c_str(), v.I);
  }
  template <typename T, std::size_t N>
  void each(const char* name, const T (&values)[N],
            void (Lister::*show)(const char*, const T&) const) const {
    for (std::size_t i = 0; i < N; ++i) {
      (this->*show)((std::string(name) + "[" + std::to_string(i) + "]").c_str(), values[i]);
    }
  }
};

}  // namespace

// ---- module state ----------------------------------------------------------------------------

std::string& vornpack::detail::vorn_image_message() { return state().message; }

bool vornpack::detail::image_file_full_name(const char* fname, VornLong FileNumber,
                                            std::string& full) {
  std::string name;
  return image_file_name(fname, FileNumber, name) && full_file_name(name, full);
}

void vornpack::detail::vorn_image_reset_state() {
  qmr_wait_deferred_writes();
  ImageState& s = state();
  s.message.clear();
  s.fill_new_output = true;
  s.in_use.clear();
  s.spare.clear();
  vorn_mask_reset_state();
}

const char* ReportVornImageError(int ErrorValue) {
  static std::string text;
  text = qmr_report_data_error(ErrorValue);
  return text.c_str();
}

// ---- files -----------------------------------------------------------------------------------

void OpenImageFile(CmdBlk* pcb, ImgBlk ib[], int blkno, const char* fname, VornLong FileNumber,
                   VornLong OpenMode, int* pstatus) {
  *pstatus = Success;
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "OpenImageFile", blkno);
  std::array<char, IO_len> given{};
  CopyLine(fname, given.data(), IO_len, 0);
  SetVornError(kModule, "OpenImageFile", given.data());
  if (pcb->TestBit > 2) qmrio_debug(1);

  std::string name;
  std::string full;
  if (!image_file_name(fname, FileNumber, name) || !full_file_name(name, full)) {
    *pstatus = FileNameError;
    return;
  }

  pass_output_settings(pcb);

  ImgBlk& b = ib[blkno];
  // Checked before anything of the block changes: the open stream keeps its own mode, so that
  // closing it later still works.
  if (b.Stream >= 0) {
    *pstatus = FileAlreadyOpened;
    return;
  }
  if (full == DummyFileName) OpenMode |= IO_Dummy;
  b.StreamOpenMode = OpenMode;
  b.FileNumber = FileNumber;
  CopyLine(name.c_str(), b.FileName, IO_len, 0);

  if ((OpenMode & (IO_DontOpen | IO_Dummy)) != 0) {
    b.Stream = -1;
    return;
  }

  const bool protect = (OpenMode & IO_FileProtect) != 0;
  const char* mode = nullptr;
  if ((OpenMode & IO_Old) != 0) {
    if (!image_file_exists(full)) {
      *pstatus = FileNotFound;
      return;
    }
    mode = protect ? "read" : "old";
  } else if ((OpenMode & IO_New) != 0) {
    mode = "new";
  } else {
    mode = protect ? "read" : "any";
  }

  const int stream = vornpack::detail::nexus_output_file(full, mode)
                         ? vornpack::detail::open_nexus_output(pcb, full.c_str(), mode, pstatus)
                         : reopen_image_file(full.c_str(), mode, pstatus);
  if (*pstatus != Success) return;
  b.Stream = stream;
}

void CloseImageFile(CmdBlk* pcb, ImgBlk ib[], int blkno, int* pstatus) {
  *pstatus = Success;
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "CloseImageFile", blkno);
  ImgBlk& b = ib[blkno];
  SetVornError(kModule, "CloseImageFile", b.FileName);
  if ((b.StreamOpenMode & (IO_DontOpen | IO_Dummy)) == 0 && StreamCanBeClosed(pcb, ib, blkno)) {
    vornpack::detail::close_nexus_output(b.Stream, true, pstatus);
    if (*pstatus != Success) return;
    int ErrorValue = RoutineSucceeded;
    qmr_close_data_file(b.Stream, &ErrorValue, pstatus);
    record_external(ErrorValue);
    if (*pstatus != Success) return;
  }
  b.Stream = -1;
  b.FileName[0] = '\0';
  *pstatus = Success;
}

int StreamCanBeClosed(CmdBlk* pcb, ImgBlk ib[], int blkno) {
  const int stream = ib[blkno].Stream;
  if (stream < 0) return 0;
  for (int i = 0; i < pcb->ImgBlkLen; ++i) {
    if (i != blkno && ib[i].Stream == stream) return 0;
  }
  return 1;
}

int AlreadyOpened(CmdBlk* /*pcb*/, ImgBlk ib[], int blkno, const char* fname, VornLong FileNumber,
                  int* pstatus) {
  *pstatus = Success;
  const ImgBlk& b = ib[blkno];
  if (b.Stream < 0) return 0;
  std::string name;
  if (!image_file_name(fname, FileNumber, name)) return 0;
  return filename_compare(name.c_str(), b.FileName) == 0 ? 1 : 0;
}

void SearchMinMaxImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong* pMinImage,
                       VornLong* pMaxImage, int* pstatus) {
  *pstatus = Success;
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "SearchMinMaxImage", blkno);
  const ImgBlk& b = ib[blkno];
  SetVornError(kModule, "SearchMinMaxImage", b.FileName);
  // A block without a file to read has no images: an empty range.
  if ((b.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) != 0 || b.Stream < 0) {
    *pMinImage = 1;
    *pMaxImage = 0;
    return;
  }
  int ErrorValue = RoutineSucceeded;
  QmrLong min = 0;
  QmrLong max = 0;
  qmr_search_minmax_number(b.Stream, b.Memory.V, &min, &max, &ErrorValue, pstatus);
  record_external(ErrorValue);
  *pMinImage = min;
  *pMaxImage = max;
}

// ---- images ----------------------------------------------------------------------------------

int ReadImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[], int* pstatus) {
  SetVornError(kModule, "ReadImage", ib[blkno].FileName);
  return read_vorn_image(pcb, ib, blkno, num, ihb, 0, pstatus);
}

int ReadImageHeader(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                    int* pstatus) {
  SetVornError(kModule, "ReadImageHeader", ib[blkno].FileName);
  return read_vorn_image(pcb, ib, blkno, num, ihb, 1, pstatus);
}

void alloc_image_memory(CmdBlk* /*pcb*/, const VornLong Dim[], ImgHeadBlk* pihb, float initdval,
                        int initdflag, int var, float initvval, int initvflag, int* pstatus) {
  *pstatus = Success;
  pihb->LoopCount = 0;
  pihb->ActualLoopCount = 0;
  const VornLong dim_1 = Dim[1];
  const VornLong dim_2 = Dim[2];
  release_arrays(pihb);
  pihb->ImgByteLen = 0;
  pihb->Dim[0] = 2;
  pihb->Dim[1] = dim_1;
  pihb->Dim[2] = dim_2;

  // Extents below 2^31 keep the product of both and 4 below 2^64.
  if (dim_1 < 0 || dim_2 < 0) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  const std::uint64_t count = static_cast<std::uint64_t>(dim_1) * static_cast<std::uint64_t>(dim_2);
  const std::uint64_t bytes = count * sizeof(float);
  if (bytes > kMaxImageBytes) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  pihb->ImgByteLen = static_cast<std::size_t>(bytes);
  if (bytes == 0) return;

  const auto n = static_cast<std::size_t>(count);
  pihb->Data = acquire_buffer(n);
  if (pihb->Data == nullptr) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  if (initdflag != 0) fill_parallel(pihb->Data, n, initdval);
  if (var != 0) {
    pihb->VarDat = acquire_buffer(n);
    if (pihb->VarDat == nullptr) {
      *pstatus = NotEnoughMemoryAvailable;
      return;
    }
    if (initvflag != 0) fill_parallel(pihb->VarDat, n, initvval);
  }
}

void free_image_memory(ImgHeadBlk* pihb) {
  if (pihb->Header.I != 0) {
    // An output header block carries the name of its template's list; only the block that read
    // the list releases it, so that the template can still pass it to the next output image.
    if (own_header_name(pihb->blkno) == pihb->Header.V) qmr_free_header(pihb->Header.V);
    pihb->Header.I = 0;
  }
  release_arrays(pihb);
  pihb->Dim[0] = 0;
  pihb->Dim[1] = 0;
  pihb->Dim[2] = 0;
  pihb->ImgByteLen = 0;
  pihb->I = 0;
  pihb->LoopCount = 0;
  pihb->ActualLoopCount = 0;
  release_program(pihb->Val, program_name(pihb->blkno, "val"));
  release_program(pihb->ErrVal, program_name(pihb->blkno, "err"));
}

void FreeImage(CmdBlk* pcb, int blkno, ImgHeadBlk ihb[]) {
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "FreeImage", blkno);
  SetVornError(kModule, "FreeImage", nullptr);
  free_image_memory(&ihb[blkno]);
}

void NewImage(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
              const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus) {
  *pstatus = Success;
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "NewImage", blkno);
  std::string full;
  std::string& message = vornpack::detail::vorn_image_message();
  message = full_file_name(ib[blkno].FileName, full) ? full : ib[blkno].FileName;
  if (message.size() > static_cast<std::size_t>(IO_len - 1)) message.resize(IO_len - 1);
  SetVornError(kModule, "NewImage", message.c_str());

  set_interpolation(pcb);
  const bool var = pcb->CreateVariance.V != 0 && ib[blkno].Memory.V > 0;

  ImgHeadBlk& h = ihb[blkno];
  // The block is reset by the derivation: arrays it still holds go back to the pool first.
  release_arrays(&h);
  new_image_header(pcb, ib, blkno, num, ihb, pitemplate, InitFunction, pstatus);
  if (*pstatus != Success || (h.StreamOpenMode & IO_DontReadData) != 0) return;

  if (pcb->TestBit > 1) std::printf(" -- alloc_image_memory (blkno=%d)\n", blkno);
  const VornLong Dim[3] = {2, h.Dim[1], h.Dim[2]};
  const int fill = blkno != 0 || state().fill_new_output ? 1 : 0;
  alloc_image_memory(pcb, Dim, &h, h.Dummy.V, fill, var ? 1 : 0, VarDummy, fill, pstatus);
}

int SetNewOutputFill(int fill) {
  const int previous = NewOutputFill();
  state().fill_new_output = fill != 0;
  return previous;
}

int NewOutputFill() { return state().fill_new_output ? 1 : 0; }

void PrintImageHeaderBlock(const ImgHeadBlk* pihb) {
  const ImgHeadBlk& h = *pihb;
  std::printf("Image Header Block (blkno = %d)\n", h.blkno);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "ihb[% d]", h.blkno);
  const Lister l{prefix};
  l.num("I", h.I);
  l.num("ImNum", h.ImNum);
  l.num("Stream", h.Stream);
  l.num("StreamOpenMode", h.StreamOpenMode);
  l.num("LoopCount", h.LoopCount);
  l.num("ActualLoopCount", h.ActualLoopCount);
  l.num("ImgByteLen", static_cast<long>(h.ImgByteLen));
  for (int i = 0; i < 3; ++i) l.num(("Dim[" + std::to_string(i) + "]").c_str(), h.Dim[i]);
  l.ptr("Data", static_cast<const void*>(h.Data));
  l.ptr("VarDat", static_cast<const void*>(h.VarDat));
  l.num("DoNotScale", h.DoNotScale);
  l.line("Header", h.Header);
  l.num("rori", h.rori);
  l.flt("MinClip", h.MinClip);
  l.flt("MaxClip", h.MaxClip);
  l.flt("Const", h.Const);
  l.flt("Factor", h.Factor);
  l.prog("Val", h.Val);
  l.prog("ErrVal", h.ErrVal);
  l.each("Bin", h.Bin, &Lister::lng);
  l.each("Gnaw", h.Gnaw, &Lister::lng);
  l.each("Shift", h.Shift, &Lister::flt);
  l.flt("Dummy", h.Dummy);
  l.flt("DDummy", h.DDummy);
  l.each("Offset", h.Offset, &Lister::flt);
  l.each("Center", h.Center, &Lister::flt);
  l.each("BinSiz", h.BinSiz, &Lister::flt);
  l.each("PixSiz", h.PixSiz, &Lister::flt);
  l.flt("SampleDistance", h.SampleDistance);
  l.flt("WaveLength", h.WaveLength);
  l.each("DetRot", h.DetRot, &Lister::flt);
  l.line("Title", h.Title);
  l.line("Time", h.Time);
  l.lng("Orientation", h.Orientation);
  l.lng("Projection", h.Projection);
  l.each("AxisType", h.AxisType, &Lister::lng);
}
