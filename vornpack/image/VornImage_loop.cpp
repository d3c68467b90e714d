#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/geometry/sx.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornReplacekey.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

constexpr const char* kModule = "VornImage";

// Modes of the running loop, set once per ImageLoop call and read by the per-image functions
// through Single2Multi and Multi2Single.
struct LoopModes {
  int single2multi = 0;
  int multi2single = 0;
};

LoopModes& loop_modes() {
  static LoopModes modes;
  return modes;
}

// The output file that this run created and has not yet written an image into: when the run
// fails before it does, the file is removed instead of being left empty.
struct CreatedOutput {
  std::string full_name;  // empty: none
};

// Per-block numbers of one loop level: the current number, the range and the block's cycle
// count (-1 for a block that does not limit the loop).
struct LoopArrays {
  std::vector<VornLong> num;
  std::vector<VornLong> first;
  std::vector<VornLong> last;
  std::vector<VornLong> inc;
  std::vector<std::int64_t> maxloop;

  bool allocate(int blocks) {
    const auto n = static_cast<std::size_t>(std::max(blocks, 0));
    try {
      num.assign(n, 0);
      first.assign(n, 0);
      last.assign(n, 0);
      inc.assign(n, 0);
      maxloop.assign(n, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

// Which fields of an image block a loop level steps through.
struct RangeFields {
  IO_long ImgBlk::*first;
  IO_long ImgBlk::*last;
  IO_long ImgBlk::*inc;
};

constexpr RangeFields kFileRange{&ImgBlk::FFirst, &ImgBlk::FLast, &ImgBlk::FInc};
constexpr RangeFields kImageRange{&ImgBlk::First, &ImgBlk::Last, &ImgBlk::Inc};

// The header blocks of all image blocks. Whatever way the loop is left, the arrays and
// programs the blocks hold go back to the image layer; free_image_memory records nothing, so
// the error record keeps the step that failed.
class HeaderBlocks {
 public:
  HeaderBlocks() = default;
  HeaderBlocks(const HeaderBlocks&) = delete;
  HeaderBlocks& operator=(const HeaderBlocks&) = delete;
  ~HeaderBlocks() { free_all(); }

  bool allocate(int blocks) {
    try {
      ihb_.resize(static_cast<std::size_t>(std::max(blocks, 0)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (std::size_t i = 0; i < ihb_.size(); ++i)
      init_header_block(ihb_.data(), static_cast<int>(i));
    return true;
  }

  void free_all() {
    for (ImgHeadBlk& h : ihb_) free_image_memory(&h);
  }

  ImgHeadBlk* data() { return ihb_.data(); }

 private:
  std::vector<ImgHeadBlk> ihb_;
};

// 32-bit image and file numbers wrap as the system's longs do, without undefined behaviour.
VornLong wrapping_add(VornLong a, VornLong b) {
  return static_cast<VornLong>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Cycles of one block. The difference of two 32-bit numbers needs 33 bits.
std::int64_t block_cycles(VornLong first, VornLong last, VornLong inc) {
  if (inc == 0) return -1;
  const std::int64_t n = (static_cast<std::int64_t>(last) - first) / inc + 1;
  return n < 1 ? 1 : n;
}

// The smallest positive block count, 1 when no block limits the loop. Counts beyond the range
// of a long are cut to it: so many cycles never end anyway, and the cycle numbers stay longs.
VornLong common_cycles(const std::vector<std::int64_t>& maxloop) {
  std::int64_t loopmax = -1;
  for (std::int64_t n : maxloop) {
    if (n > 0 && (loopmax < 0 || n < loopmax)) loopmax = n;
  }
  if (loopmax < 0) loopmax = 1;
  return static_cast<VornLong>(
      std::min<std::int64_t>(loopmax, std::numeric_limits<VornLong>::max()));
}

VornLong value_or(const IO_long& o, VornLong fallback) { return o.I != 0 ? o.V : fallback; }

void default_back(IO_long& o, VornLong value) {
  if (o.I == 0) o.V = value;
}

// Fills a.first, a.last, a.inc and a.maxloop by the range rules and returns the common cycle
// count in *ploopmax; a.num starts at a.first. In the image loop the image range of block 1's
// open file supplies its defaults.
void derive_ranges(CmdBlk* pcb, ImgBlk ib[], bool image_loop, int allneeded, LoopArrays& a,
                   VornLong* ploopmax, int* pstatus) {
  *pstatus = Success;
  const int len = pcb->ImgBlkLen;
  const RangeFields f = image_loop ? kImageRange : kFileRange;

  if (len < 2) {
    if (len == 1) {
      ImgBlk& b = ib[0];
      a.first[0] = value_or(b.*f.first, 1);
      a.last[0] = value_or(b.*f.last, 1);
      a.inc[0] = value_or(b.*f.inc, 1);
      default_back(b.*f.first, a.first[0]);
      default_back(b.*f.last, a.last[0]);
      default_back(b.*f.inc, a.inc[0]);
    }
  } else {
    ImgBlk& b1 = ib[1];
    if (!image_loop) {
      a.first[1] = value_or(b1.FFirst, 1);
      a.last[1] = value_or(b1.FLast, a.first[1]);
      a.inc[1] = value_or(b1.FInc, 1);
    } else {
      VornLong file_first = 1;
      VornLong file_last = 0;
      if (b1.Stream >= 0) {
        SearchMinMaxImage(pcb, ib, 1, &file_first, &file_last, pstatus);
        if (*pstatus != Success) return;
      }
      a.inc[1] = value_or(b1.Inc, 1);
      // A negative increment runs from the file's last image down to its first.
      const VornLong start = a.inc[1] >= 0 ? file_first : file_last;
      const VornLong end = a.inc[1] >= 0 ? file_last : file_first;
      a.first[1] = value_or(b1.First, start);
      a.last[1] = value_or(b1.Last, end);
      if (allneeded != 0) {
        // The loop must not run past the images the file holds, in the direction it runs.
        a.last[1] = a.inc[1] > 0 ? std::min(a.last[1], end) : std::max(a.last[1], end);
      }
      default_back(b1.First, a.first[1]);
      default_back(b1.Last, a.last[1]);
    }

    ImgBlk& b0 = ib[0];
    a.first[0] = value_or(b0.*f.first, a.first[1]);
    a.last[0] = value_or(b0.*f.last, a.last[1]);
    a.inc[0] = value_or(b0.*f.inc, a.inc[1]);
    default_back(b0.*f.first, a.first[0]);
    default_back(b0.*f.last, a.last[0]);
    default_back(b0.*f.inc, a.inc[0]);
    if (image_loop && b0.Memory.I == 0) b0.Memory.V = b1.Memory.V;

    for (int n = 2; n < len; ++n) {
      const ImgBlk& b = ib[n];
      a.first[n] = value_or(b.*f.first, a.first[1]);
      a.last[n] = value_or(b.*f.last, a.last[1]);
      // A block given only its first number stays at it for every cycle.
      a.inc[n] = value_or(b.*f.inc, (b.*f.last).I != 0 ? a.inc[1] : 0);
    }
  }

  for (int n = 0; n < len; ++n) {
    a.maxloop[n] = block_cycles(a.first[n], a.last[n], a.inc[n]);
    a.num[n] = a.first[n];
  }
  *ploopmax = common_cycles(a.maxloop);
}

int single2multi(const CmdBlk* pcb, const ImgBlk ib[]) {
  if (pcb->ImgBlkLen < 2) return 0;
  int fhpi = 0;
  for (int n = 1; n < pcb->ImgBlkLen; ++n) fhpi += filename_has_pattern(ib[n].Name.V);
  const int fhpo = filename_has_pattern(ib[0].Name.V);
  return fhpi == 0 && fhpo != 0 ? 1 : 0;
}

int multi2single(const CmdBlk* pcb, const ImgBlk ib[]) {
  if (pcb->ImgBlkLen < 2) return 0;
  int fhpi = 0;
  for (int n = 1; n < pcb->ImgBlkLen; ++n) fhpi += filename_has_pattern(ib[n].Name.V);
  const int fhpo = filename_has_pattern(ib[0].Name.V);
  return fhpi > 0 && fhpo == 0 ? 1 : 0;
}

void print_opened(const ImgBlk& b) {
  std::printf("ib[%d].FileName = %s (stream = %d) opened\n", b.blkno, b.FileName, b.Stream);
}

// The block's file name with its keys replaced (`num` null: no image numbers yet).
bool replace_name(CmdBlk* pcb, ImgBlk ib[], int blkno, const VornLong* num,
                  std::array<char, IO_len>& fname, int* pstatus) {
  linekeyvalue(fname.data(), fname.size(), ib[blkno].Name.V, 1, pcb, ib, num, 1, pstatus);
  if (*pstatus != Success) {
    std::printf("ERROR (ImgBlk[% d]): key replacement failed in >>%s<<.\n", blkno,
                ib[blkno].Name.V);
    return false;
  }
  return true;
}

// Closes the file of block `blkno` and opens `fname` instead; the image the block held belongs
// to the old file and is released. A missing input file is no error: the status is cleared and
// *pstop tells, with allneeded, that the cycle cannot run. A missing output file is: nothing
// could be written into it, and the run must not end as if it had succeeded.
void reopen_block(CmdBlk* pcb, ImgBlk ib[], int blkno, const char* fname, VornLong FileNumber,
                  ImgHeadBlk ihb[], int allneeded, bool* pstop, int* pstatus) {
  *pstop = false;
  CloseImageFile(pcb, ib, blkno, pstatus);
  if (*pstatus != Success) return;
  FreeImage(pcb, blkno, ihb);
  OpenImageFile(pcb, ib, blkno, fname, FileNumber, ib[blkno].OpenMode.V, pstatus);
  if (*pstatus == FileNotFound && blkno > 0) {
    *pstatus = Success;
    *pstop = allneeded != 0;
  }
}

// Opens the files of the input blocks for file numbers `FNum`. The output file is opened only
// when its first image is created (start_output_image): its name may hold image numbers that
// are not known yet, and a file opened here would be created even if no image is ever written.
void vorn_open_all_images(CmdBlk* pcb, ImgBlk ib[], const VornLong FNum[], ImgHeadBlk ihb[],
                          int allneeded, int* pstatus) {
  *pstatus = Success;
  const int len = pcb->ImgBlkLen;
  std::array<char, IO_len> fname{};
  for (int k = 1; k <= len; ++k) {
    const int n = k < len ? k : 0;  // block 0 last
    ImgBlk& b = ib[n];
    if (b.OpenMode.I != 0 && (b.OpenMode.V & IO_DontOpen) != 0) continue;
    if (b.OpenMode.I == 0) std::printf("WARNING (ImgBlk[% d]) : opening mode missing\n", n);
    if (pcb->TestBit != 0 && b.Name.I == 0) {
      std::printf("INFO (ImgBlk[% d]) : using default file name >>%s<<\n", n, b.Name.V);
    }
    if (n == 0) continue;
    if (!replace_name(pcb, ib, n, nullptr, fname, pstatus)) return;

    const int opened = AlreadyOpened(pcb, ib, n, fname.data(), FNum[n], pstatus);
    if (*pstatus != Success) return;
    if (opened == 0) {
      bool stop = false;
      reopen_block(pcb, ib, n, fname.data(), FNum[n], ihb, allneeded, &stop, pstatus);
      if (*pstatus != Success || stop) return;
    }
    if (pcb->TestBit != 0) print_opened(b);
  }
}

void vorn_close_all_images(CmdBlk* pcb, ImgBlk ib[], int* pstatus) {
  *pstatus = Success;
  for (int n = 0; n < pcb->ImgBlkLen; ++n) {
    CloseImageFile(pcb, ib, n, pstatus);
    if (*pstatus != Success) return;
  }
}

// Reads the images `Num` of all input blocks that do not hold them already.
void vorn_read_all_images(CmdBlk* pcb, ImgBlk ib[], const VornLong FNum[], VornLong Num[],
                          ImgHeadBlk ihb[], int allneeded, int* pstatus) {
  *pstatus = Success;
  std::array<char, IO_len> fname{};
  for (int n = 1; n < pcb->ImgBlkLen; ++n) {
    ImgBlk& b = ib[n];
    if (!replace_name(pcb, ib, n, Num, fname, pstatus)) return;

    const int opened = AlreadyOpened(pcb, ib, n, fname.data(), FNum[n], pstatus);
    if (*pstatus != Success) return;
    if (opened == 0) {
      bool stop = false;
      reopen_block(pcb, ib, n, fname.data(), FNum[n], ihb, allneeded, &stop, pstatus);
      if (*pstatus != Success || stop) return;
    }
    if (pcb->TestBit != 0) print_opened(b);

    ImgHeadBlk& h = ihb[n];
    if (h.I != 0 && h.ImNum != Num[n]) FreeImage(pcb, n, ihb);
    if (h.I != 0) continue;  // still in memory: not read again

    const bool quiet = (b.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) != 0;
    if (!quiet) {
      const bool header_only = (b.StreamOpenMode & IO_DontReadData) != 0;
      const long image = Num[n];
      if (b.Memory.V != 1) {
        std::printf(header_only ? "Reading header: %s, Image : %ld, Memory : %ld"
                                : "Reading image: %s, Image : %ld, Memory : %ld",
                    b.FileName, image, static_cast<long>(b.Memory.V));
      } else {
        std::printf(
            header_only ? "Reading header: %s, Image : %ld" : "Reading image: %s, Image : %ld",
            b.FileName, image);
      }
    }
    const int found = ReadImage(pcb, ib, n, Num, ihb, pstatus);
    if (found != 0) {
      if (*pstatus != Success) {
        std::printf("\n");
        return;
      }
      if (!quiet) std::printf(" done\n");
    } else {
      // The reading layer reports a missing image with the library's status; it is no error.
      *pstatus = Success;
      std::printf(" missing\n");
      if (allneeded != 0) return;
    }
  }
  *pstatus = Success;
}

// The variance decision of one cycle, made only when no option decided it: a variance program
// needs variances; otherwise input 1 decides by holding a variance block for its image.
void decide_variance(CmdBlk* pcb, const ImgBlk ib[], const VornLong Num[], bool errval_is_set) {
  if (pcb->CreateVariance.I != 0) return;
  if (errval_is_set) {
    pcb->CreateVariance.V = 1;
  } else if (pcb->ImgBlkLen > 1 && ib[1].Memory.V > 0) {
    int found = 0;
    if (ib[1].Stream >= 0) {
      int ErrorValue = 0;
      int status = status_success;
      found = qmr_test_header(ib[1].Stream, Num[1], -ib[1].Memory.V, &ErrorValue, &status);
      if (status != status_success) found = 0;
    }
    pcb->CreateVariance.V = found != 0 ? 1 : 0;
  }
}

// Chooses the orientation of a new output image and brings all images of the cycle to it.
void common_orientation(CmdBlk* pcb, ImgBlk ib[], const VornLong Num[], ImgHeadBlk ihb[],
                        int firstblock, int* pstatus) {
  *pstatus = Success;
  IO_long& co = pcb->CommonOrientation;
  if (co.I <= 0) {
    co.V = 0;
  } else if (co.V == 0) {
    const VornLong ori = longkeyvalue(ib[0].Orientation.V, pcb, ib, Num, 0, pstatus);
    if (*pstatus != Success) return;
    if (ib[0].Orientation.I != 0 && ori != 0) {
      co.V = ori;
    } else if (firstblock != 0) {
      co.V = ihb[firstblock].Orientation.V;
    }
    if (co.V == 0) co.V = 1;
    if (pcb->TestBit != 0) std::printf("Common orientation is %ld\n", static_cast<long>(co.V));
  }
  vorn_tf_all_images(pcb, ib, ihb, co.V, pstatus);
}

// Opens the output file for the image numbers `Num` when its key-replaced name changed, and
// creates the output image from the template `ihb[firstblock]` (none without input blocks).
// *pstop: the output file is missing and allneeded ends the image loop.
void start_output_image(CmdBlk* pcb, ImgBlk ib[], const VornLong FNum[], VornLong Num[],
                        ImgHeadBlk ihb[], int firstblock, VornImageFunction InitFunction,
                        int allneeded, VornLong loopmax, CreatedOutput& created, bool* pstop,
                        int* pstatus) {
  *pstop = false;
  std::array<char, IO_len> fname{};
  if (!replace_name(pcb, ib, 0, Num, fname, pstatus)) return;
  const int opened = AlreadyOpened(pcb, ib, 0, fname.data(), FNum[0], pstatus);
  if (*pstatus != Success) return;
  if (opened == 0) {
    if (pcb->TestBit != 0) {
      std::printf("Output file (%s, stream = %d) will be reopened\n", ib[0].FileName, ib[0].Stream);
      std::printf("All unsaved data will be lost.\n");
    }
    std::string full;
    const bool known = vornpack::detail::image_file_full_name(fname.data(), FNum[0], full);
    const bool existed = !known || filename_exists(full.c_str()) != 0;
    created.full_name.clear();
    reopen_block(pcb, ib, 0, fname.data(), FNum[0], ihb, allneeded, pstop, pstatus);
    if (*pstatus != Success || *pstop) return;
    if (!existed && ib[0].Stream >= 0) created.full_name = full;
  }
  if (pcb->TestBit != 0) print_opened(ib[0]);

  pcb->Cycles = ib[0].Inc.V == 0 ? loopmax : 1;
  // Without input blocks there is no template; handing the output block its own header block
  // would make the derivation read the block it is resetting.
  const ImgHeadBlk* pitemplate = firstblock != 0 ? &ihb[firstblock] : nullptr;
  NewImage(pcb, ib, 0, Num, ihb, pitemplate, InitFunction, pstatus);
}

void write_output_image(CmdBlk* pcb, ImgBlk ib[], VornLong Num[], ImgHeadBlk ihb[],
                        VornImageFunction TermFunction, CreatedOutput& created, int* pstatus) {
  if (TermFunction != nullptr) {
    TermFunction(pcb, Num, ihb, pstatus);
    if (*pstatus != Success) return;
  }
  if ((ib[0].StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) == 0) {
    std::printf("Writing : %s, Image : %ld\n", ib[0].FileName, static_cast<long>(ihb[0].ImNum));
  }
  // The image array is not changed again before it goes back to the buffer pool, which waits
  // for its writing before handing it out again: the write may go on in the background while
  // the next images are read.
  qmr_defer_array_write(ihb[0].Data);
  WriteImage(pcb, ib, 0, ihb, pstatus);
  qmr_defer_array_write(nullptr);
  if (pcb->TestBit != 0) PrintImageHeaderBlock(&ihb[0]);
  if (*pstatus != Success) return;
  created.full_name.clear();
  std::printf("\n");
  pcb->CommonOrientation.V = 0;
  FreeImage(pcb, 0, ihb);
  pcb->Cycles = 0;
}

// After a failure: the output file that the run created and wrote no image into is closed and
// removed. The error record keeps the failure: the file library is called directly.
void remove_unwritten_output(ImgBlk ib[], CreatedOutput& created) {
  if (created.full_name.empty()) return;
  ImgBlk& b = ib[0];
  if (b.Stream >= 0) {
    int ErrorValue = 0;
    int status = status_success;
    vornpack::detail::close_nexus_output(b.Stream, false, &status);
    qmr_close_data_file(b.Stream, &ErrorValue, &status);
    b.Stream = -1;
    b.FileName[0] = '\0';
  }
  std::remove(created.full_name.c_str());
  created.full_name.clear();
}

// The image loop inside the files of file cycle `floop`.
void vorn_image_loop(CmdBlk* pcb, ImgBlk ib[], const VornLong FNum[], VornImageFunction Function,
                     VornImageFunction InitFunction, VornImageFunction TermFunction, int allneeded,
                     ImgHeadBlk ihb[], VornLong floop, VornLong floopmax, CreatedOutput& created,
                     int* pstatus) {
  const int len = pcb->ImgBlkLen;
  LoopArrays a;
  if (!a.allocate(len)) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  *pstatus = Success;

  if (pcb->TestBit >= 2) sx_debug_set(8);
  if (pcb->TestBit >= 3) sx_debug_set(72);
  if (pcb->TestBit >= 4) sx_debug_set(104);

  bool errval_is_set = false;
  for (int n = 0; n < len; ++n) errval_is_set = errval_is_set || ib[n].ErrVal.I != 0;

  VornLong loopmax = 1;
  derive_ranges(pcb, ib, true, allneeded, a, &loopmax, pstatus);
  if (*pstatus != Success) return;

  // The counter is wider than a long: the loop may run up to the largest long.
  for (std::int64_t cycle = 1; cycle <= loopmax; ++cycle) {
    const auto loop = static_cast<VornLong>(cycle);
    decide_variance(pcb, ib, a.num.data(), errval_is_set);

    vorn_read_all_images(pcb, ib, FNum, a.num.data(), ihb, allneeded, pstatus);
    if (*pstatus != Success) return;

    int firstblock = 0;
    bool allfound = true;
    for (int n = 1; n < len; ++n) {
      if (ihb[n].I != 0) {
        if (firstblock == 0) firstblock = n;
      } else {
        allfound = false;
      }
    }

    common_orientation(pcb, ib, a.num.data(), ihb, firstblock, pstatus);
    if (*pstatus != Success) return;

    const int s2m = loop_modes().single2multi;
    const int m2s = loop_modes().multi2single;
    if (s2m == 0 && m2s == 0) {
      for (int n = 0; n < len; ++n) ib[n].LoopNumber = a.num[n];
    } else if (s2m != 0) {
      for (int n = 1; n < len; ++n) ib[n].LoopNumber = a.num[n];
    } else {
      ib[0].LoopNumber = a.num[0];
    }

    if (pcb->TestBit != 0) {
      for (int n = 1; n < len; ++n) PrintImageHeaderBlock(&ihb[n]);
    }

    if (allfound || (allneeded == 0 && firstblock != 0)) {
      if (ihb[0].I == 0 && ihb[0].Data == nullptr) {
        bool stop = false;
        start_output_image(pcb, ib, FNum, a.num.data(), ihb, firstblock, InitFunction, allneeded,
                           loopmax, created, &stop, pstatus);
        if (*pstatus != Success || stop) return;
      }
      if (pcb->TestBit != 0) PrintImageHeaderBlock(&ihb[0]);
      SetVornError(pcb->MainName, "Function", nullptr);
      if (Function != nullptr) {
        Function(pcb, a.num.data(), ihb, pstatus);
        if (*pstatus != Success) return;
      }
      if (pcb->TestBit != 0) PrintImageHeaderBlock(&ihb[0]);
      for (int n = 0; n < len; ++n) ++ihb[n].ActualLoopCount;
    }
    for (int n = 0; n < len; ++n) ++ihb[n].LoopCount;

    if (ImageIsNew(0, ihb) == 0 &&
        image_to_write(pcb, ib, 0, ihb, floop, floopmax, loop, loopmax) != 0) {
      write_output_image(pcb, ib, a.num.data(), ihb, TermFunction, created, pstatus);
      if (*pstatus != Success) return;
    }

    for (int n = 0; n < len; ++n) a.num[n] = wrapping_add(a.num[n], a.inc[n]);
  }
  *pstatus = Success;
}

// The inputs are single files and the output a numbered series: the file loop steps through
// the images of the inputs, one output file per image.
void prepare_single2multi(CmdBlk* pcb, ImgBlk ib[], int* pstatus) {
  *pstatus = Success;
  ImgBlk& b1 = ib[1];
  if (b1.First.I == 0 || b1.Last.I == 0) {
    VornLong image_first = 1;
    VornLong image_last = 0;
    // A stream the caller left open is searched as it is and stays open.
    const bool was_open = b1.Stream >= 0;
    if (!was_open) {
      std::array<char, IO_len> fname{};
      if (!replace_name(pcb, ib, 1, nullptr, fname, pstatus)) return;
      OpenImageFile(pcb, ib, 1, fname.data(), b1.FFirst.V, b1.OpenMode.V | IO_Old | IO_FileProtect,
                    pstatus);
      if (*pstatus == FileNotFound) *pstatus = Success;
      if (*pstatus != Success) return;
    }
    if (b1.Stream >= 0) {
      SearchMinMaxImage(pcb, ib, 1, &image_first, &image_last, pstatus);
      if (*pstatus != Success) return;
    }
    if (b1.First.I == 0) b1.First = IO_long{image_first, 1};
    if (b1.Last.I == 0) b1.Last = IO_long{image_last, 1};
    if (!was_open) {
      CloseImageFile(pcb, ib, 1, pstatus);
      if (*pstatus != Success) return;
    }
  }
  for (int n = 1; n < pcb->ImgBlkLen; ++n) {
    ImgBlk& b = ib[n];
    if (b.FFirst.I != 0) b.First = IO_long{b.FFirst.V, 1};
    if (b.FLast.I != 0) b.Last = IO_long{b.FLast.V, 1};
    if (b.FInc.I != 0) b.Inc = IO_long{b.FInc.V, 1};
    b.FFirst = b.First;
    b.FLast = b.Last;
    b.FInc = b.Inc;
  }
  if (ib[0].First.I == 0) ib[0].First = IO_long{1, 1};
}

}  // namespace

void vornpack::detail::vorn_image_loop_reset_state() { loop_modes() = LoopModes{}; }

void ImageLoop(CmdBlk* pcb, ImgBlk ib[], VornImageFunction Function, VornImageFunction InitFunction,
               VornImageFunction TermFunction, int allneeded, int* pstatus) {
  if (pcb->TestBit != 0) std::printf(" %s\n", "ImageLoop");
  SetVornError(kModule, "ImageLoop", nullptr);
  const int len = pcb->ImgBlkLen;
  // Without the output block there is nothing to loop over.
  if (len < 1) {
    *pstatus = NotEnoughBlocks;
    return;
  }

  *pstatus = NotEnoughMemoryAvailable;
  LoopArrays f;
  HeaderBlocks blocks;
  if (!f.allocate(len) || !blocks.allocate(len)) return;
  ImgHeadBlk* ihb = blocks.data();
  *pstatus = Success;

  CreatedOutput created;
  LoopModes& modes = loop_modes();
  modes.single2multi = single2multi(pcb, ib);
  modes.multi2single = multi2single(pcb, ib);

  if (modes.single2multi != 0) {
    prepare_single2multi(pcb, ib, pstatus);
    if (*pstatus != Success) return;
  }

  VornLong floopmax = 1;
  derive_ranges(pcb, ib, false, allneeded, f, &floopmax, pstatus);
  if (*pstatus != Success) return;

  if (pcb->CommonOrientation.I == 0) {
    pcb->CommonOrientation.I = ib[0].Orientation.I != 0 ? 1 : 0;
  }
  pcb->CommonOrientation.V = 0;

  for (std::int64_t cycle = 1; cycle <= floopmax; ++cycle) {
    const auto floop = static_cast<VornLong>(cycle);
    for (int n = 0; n < len; ++n) ib[n].LoopNumber = f.num[n];
    if (modes.multi2single != 0) {
      ib[0].First = IO_long{f.num[0], 1};
      ib[0].Last = IO_long{f.num[0], 1};
    } else if (modes.single2multi != 0) {
      for (int n = 1; n < len; ++n) {
        ib[n].First = IO_long{f.num[n], 1};
        ib[n].Inc = IO_long{0, 1};
      }
    }

    vorn_open_all_images(pcb, ib, f.num.data(), ihb, allneeded, pstatus);
    if (*pstatus != Success) return;
    vorn_image_loop(pcb, ib, f.num.data(), Function, InitFunction, TermFunction, allneeded, ihb,
                    floop, floopmax, created, pstatus);
    if (*pstatus != Success) {
      remove_unwritten_output(ib, created);
      return;
    }

    for (int n = 0; n < len; ++n) f.num[n] = wrapping_add(f.num[n], f.inc[n]);
  }

  vorn_close_all_images(pcb, ib, pstatus);
  if (*pstatus != Success) return;
  *pstatus = Success;
}

int ImageIsNew(int blkno, const ImgHeadBlk ihb[]) {
  return ihb[blkno].ActualLoopCount <= 0 ? 1 : 0;
}

int image_to_write(const CmdBlk* pcb, const ImgBlk ib[], int blkno, const ImgHeadBlk ihb[],
                   VornLong floop, VornLong floopmax, VornLong loop, VornLong loopmax) {
  if (blkno != 0) return 0;
  const bool at_end = loop == loopmax && floop == floopmax;
  if (pcb->Add.I != 0) {
    return (pcb->Add.V != 0 && ihb[0].LoopCount >= pcb->Add.V) || at_end ? 1 : 0;
  }
  // An output increment of 0 collects all cycles of a file into one image.
  return ib[0].Inc.V != 0 || (loop == loopmax && (ib[0].FInc.V != 0 || floop == floopmax)) ? 1 : 0;
}

// In multi-to-single mode the output image of every input file is the first and the last of its
// image loop; only the file loop's number tells the first and the last of the run. The output
// block's FileNumber cannot tell: its single file is opened once and keeps the first number.
// Its LoopNumber is the number of the input file being processed.
int ImageIsFirst(const CmdBlk* pcb, int blkno, const ImgHeadBlk ihb[]) {
  const ImgBlk& b = pcb->ib[blkno];
  if (ihb[blkno].ImNum != b.First.V) return 0;
  if (blkno == 0 && Multi2Single() != 0 && b.LoopNumber != b.FFirst.V) return 0;
  return 1;
}

int ImageIsLast(const CmdBlk* pcb, int blkno, const ImgHeadBlk ihb[]) {
  const ImgBlk& b = pcb->ib[blkno];
  if (blkno == 0 && Multi2Single() != 0 && b.LoopNumber != b.FLast.V && b.FInc.V != 0) return 0;
  return ihb[blkno].ImNum == b.Last.V || b.Inc.V == 0 ? 1 : 0;
}

int Single2Multi() { return loop_modes().single2multi; }

int Multi2Single() { return loop_modes().multi2single; }
