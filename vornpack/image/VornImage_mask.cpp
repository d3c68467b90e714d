// The invalid pixels of an image just read: the pixels of its block's mask image and the values
// that are not finite become dummies, before the image is conditioned.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace vornpack::detail {

namespace {

// The mask of one block, read once and kept while its file stays the same.
struct Mask {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;
  VornLong dim1 = 0;
  VornLong dim2 = 0;
  std::vector<unsigned char> invalid;  // 1 for a masked pixel
};

// Blocks 0 (the output) to 9 (the last input that options can address).
constexpr int kMaskBlocks = 10;

struct MaskState {
  Mask blocks[kMaskBlocks];
};

MaskState& mask_state() {
  static MaskState s;
  return s;
}

bool same_file(const Mask& m, const struct stat& st) {
  return m.device == st.st_dev && m.inode == st.st_ino && m.size == st.st_size &&
         m.modified.tv_sec == st.st_mtim.tv_sec && m.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// Reads image 1 of the mask file `name` into `m`; false with the status set.
bool load_mask(const char* name, const struct stat& st, Mask& m, int* pstatus) {
  int err = RoutineSucceeded;
  int status = status_success;
  const int stream = qmr_open_data_file(name, "read", &err, &status);
  if (status != status_success) {
    SetVornErrorExternal(err, ReportVornImageError);
    SetVornErrorMessage(name);
    *pstatus = status;
    return false;
  }
  QmrLong* dim = nullptr;
  std::size_t size = 0;
  void* data = nullptr;
  const int found = qmr_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status);
  bool ok = status == status_success && found != 0 && dim != nullptr && dim[0] == 2;
  if (ok) {
    m.name = name;
    m.device = st.st_dev;
    m.inode = st.st_ino;
    m.size = st.st_size;
    m.modified = st.st_mtim;
    m.dim1 = dim[1];
    m.dim2 = dim[2];
    const auto n = static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]);
    const auto* values = static_cast<const float*>(data);
    m.invalid.assign(n, 0);
    // Non-zero is invalid, and so is a value that is not a number at all.
    for (std::size_t i = 0; i < n; ++i) m.invalid[i] = values[i] != 0.0F ? 1 : 0;
  }
  int close_err = RoutineSucceeded;
  qmr_close_data_file(stream, &close_err, nullptr);
  if (!ok) {
    if (status == status_success) {
      std::fprintf(stderr, "ERROR: mask %s holds no 2-dimensional image 1\n", name);
      *pstatus = Failed;
    } else {
      SetVornErrorExternal(err, ReportVornImageError);
      *pstatus = status;
    }
    SetVornErrorMessage(name);
    m = Mask{};
    return false;
  }
  return true;
}

bool finite_bits(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7f800000U) != 0x7f800000U;
}

}  // namespace

void vorn_mask_reset_state() {
  for (Mask& m : mask_state().blocks) m = Mask{};
}

bool mark_invalid_pixels(const ImgBlk& b, ImgHeadBlk& h, int* pstatus) {
  const auto n = static_cast<std::size_t>(h.Dim[1]) * static_cast<std::size_t>(h.Dim[2]);
  if (h.Data == nullptr || n == 0) return true;
  const unsigned char* masked = nullptr;
  if (b.Mask.V[0] != '\0' && b.blkno >= 0 && b.blkno < kMaskBlocks) {
    Mask& m = mask_state().blocks[b.blkno];
    struct stat st {};
    if (stat(b.Mask.V, &st) != 0) {
      std::fprintf(stderr, "ERROR: mask %s: %s\n", b.Mask.V, std::strerror(errno));
      SetVornErrorMessage(b.Mask.V);
      *pstatus = FileNotFound;
      return false;
    }
    if (m.name != b.Mask.V || !same_file(m, st)) {
      if (!load_mask(b.Mask.V, st, m, pstatus)) return false;
    }
    if (m.dim1 != h.Dim[1] || m.dim2 != h.Dim[2]) {
      std::fprintf(stderr,
                   "ERROR: mask %s of %" PRId32 " x %" PRId32 " pixels does not fit image %" PRId32
                   " of %s (%" PRId32 " x %" PRId32 ")\n",
                   b.Mask.V, static_cast<std::int32_t>(m.dim1), static_cast<std::int32_t>(m.dim2),
                   static_cast<std::int32_t>(h.ImNum), b.FileName,
                   static_cast<std::int32_t>(h.Dim[1]), static_cast<std::int32_t>(h.Dim[2]));
      SetVornErrorMessage(b.Mask.V);
      *pstatus = SizeMismatch;
      return false;
    }
    masked = m.invalid.data();
  }
  float* data = h.Data;
  // Most images have neither: a pass over blocks of pixels, each tested as a whole (a loop
  // the compiler vectorises), finds the first block with an invalid pixel, if any.
  constexpr std::size_t kBlock = 4096;
  std::size_t first = n;
  for (std::size_t start = 0; start < n && first == n; start += kBlock) {
    const std::size_t stop = std::min(n, start + kBlock);
    std::uint32_t any = 0;
    for (std::size_t i = start; i < stop; ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &data[i], sizeof bits);
      any |= static_cast<std::uint32_t>((bits & 0x7f800000U) == 0x7f800000U);
    }
    if (masked != nullptr) {
      for (std::size_t i = start; i < stop; ++i) any |= masked[i];
    }
    if (any != 0) first = start;
  }
  if (first == n) return true;
  // An image without dummies gets one that no finite value of it is near: the lowest float.
  if (!DUMMYDEFINED(h.Dummy.V, h.DDummy.V)) {
    h.Dummy.V = -FLT_MAX;
    h.DDummy.V = DDSET(-FLT_MAX);
    h.Dummy.I = 1;
    h.DDummy.I = 1;
  }
  const float dummy = h.Dummy.V;
  float* var = h.VarDat;
  for (std::size_t i = first; i < n; ++i) {
    if (!finite_bits(data[i]) || (masked != nullptr && masked[i] != 0)) {
      data[i] = dummy;
      if (var != nullptr) var[i] = VarDummy;
    }
  }
  return true;
}

}  // namespace vornpack::detail
