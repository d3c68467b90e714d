// The standard dialogue for the image sequences of a program: file names, image range of the
// first input sequence, first images of the further inputs, output dummy and dimensions, with
// defaults taken from the input files themselves.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "qmrpack/names/filename.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornRoutine.h"

namespace {

// The dialogue records the module's version rather than its bare name, so that a failure of
// the dialogue itself shows which version of it ran.
constexpr const char* kVornRoutineVersion = "VornRoutine V1.0";

// Default name of the output sequence: the name of input sequence 1 without directory and
// extension, followed by `Extension`; "output.qmr" without an extension.
std::string default_output_name(const ImgBlk ib[], int ib_len, const char* Extension) {
  if (Extension == nullptr || ib_len < 2) return "output.qmr";
  char name[IO_len];
  char body[IO_len];
  if (filename_name(name, sizeof name, ib[1].Name.V) == nullptr) return "output.qmr";
  if (filename_body(body, sizeof body, name) == nullptr) return "output.qmr";
  return std::string(body) + Extension;
}

void close_inputs(CmdBlk* pcb, ImgBlk ib[], int first_input, int last_input, int* pstatus) {
  for (int b = first_input; b <= last_input; ++b) {
    CloseImageFile(pcb, ib, b, pstatus);
    if (*pstatus != Success) return;
  }
}

}  // namespace

void ArgvBlocks(CmdBlk* pcb, ImgBlk ib[], ImgHeadBlk ihb[],
                void (*InitFunction)(CmdBlk*, VornLong*, ImgHeadBlk*, int*), const char* Extension,
                int block_1st, int block_lst, int* pstatus) {
  SetVornError(kVornRoutineVersion, "ArgvBlocks", nullptr);
  *pstatus = Success;

  const int first_input = std::max(block_1st, 1);
  const int last_input = block_lst;
  const std::size_t num_len = static_cast<std::size_t>(std::max(block_lst, 1) + 1);
  const std::unique_ptr<VornLong[]> num(new (std::nothrow) VornLong[num_len]());
  if (!num) {
    const std::size_t bytes = num_len * sizeof(VornLong);
    std::fprintf(stderr, "ERROR: Failed to allocate %zu | %lu bytes\n", bytes,
                 static_cast<unsigned long>(bytes));
    std::exit(-1);
  }
  // The header blocks are results: start them clean, so that a block the dialogue does not
  // reach (or reaches only after a failure) holds nothing that its owner would release.
  for (int k = 0; k <= std::max(block_lst, 1) && k < pcb->ImgBlkLen; ++k) init_header_block(ihb, k);

  VornLong image_1st = 1;
  VornLong image_lst = 1;

  for (int b = first_input; b <= last_input; ++b) {
    ImgBlk& blk = ib[b];
    if (blk.OpenMode.I == 0) {
      blk.OpenMode.V = IO_Old | IO_FileProtect;
      blk.OpenMode.I = 1;
    }
    char prompt[IO_len];
    std::snprintf(prompt, sizeof prompt, "Input sequence %d", b);
    // The previous block's name is copied: argv_filename writes into this block's name, and
    // a pointer into the blocks must not be the default of a value that changes meanwhile.
    const std::string defval = b == 1 ? std::string("input.qmr") : std::string(ib[b - 1].Name.V);
    argv_filename(pcb, prompt, ib, b, defval.c_str(), pstatus);
    if (*pstatus != Success) return;

    // The range is only looked up here: the file is opened read-only whatever its block's
    // open mode says.
    OpenImageFile(pcb, ib, b, blk.Name.V, blk.FFirst.V, IO_Old | IO_FileProtect, pstatus);
    if (*pstatus != Success) return;
    SearchMinMaxImage(pcb, ib, b, &image_1st, &image_lst, pstatus);
    if (*pstatus != Success) return;

    if (blk.First.I == 0) blk.First.V = image_1st;
    if (blk.Last.I == 0) blk.Last.V = image_lst;
    num[b] = blk.First.V;
  }

  if (block_1st <= 0) {
    ImgBlk& out = ib[0];
    if (out.OpenMode.I == 0) {
      out.OpenMode.V = IO_ImageProtect;
      out.OpenMode.I = 1;
    }
    const std::string defval = out.Name.I != 0 ? std::string(out.Name.V)
                                               : default_output_name(ib, pcb->ImgBlkLen, Extension);
    argv_filename(pcb, "Output sequence", ib, 0, defval.c_str(), pstatus);
    if (*pstatus != Success) return;
  }

  if (first_input == 1 && pcb->ImgBlkLen >= 2) {
    ImgBlk& in1 = ib[1];
    argv_long(pcb, "First image of input sequence 1", &in1.First, in1.First.V, pstatus);
    if (*pstatus != Success) return;
    // A first image given as the last word of the command line asks for just that image.
    const VornLong last_default = *pcb->parg_no + 1 == pcb->argc ? in1.First.V : in1.Last.V;
    argv_long(pcb, "Last image of input sequence 1", &in1.Last, last_default, pstatus);
    if (*pstatus != Success) return;
    argv_long(pcb, "Increment of input sequence 1", &in1.Inc, 1, pstatus);
    if (*pstatus != Success) return;

    num[1] = in1.First.V;
    ReadImageHeader(pcb, ib, 1, num.get(), ihb, pstatus);
    if (*pstatus != Success) return;
    if (pcb->TestBit != 0) PrintImageHeaderBlock(&ihb[1]);
  }

  for (int b = std::max(first_input, 2); b <= last_input; ++b) {
    char prompt[IO_len];
    std::snprintf(prompt, sizeof prompt, "First image of input sequence %d", b);
    argv_long(pcb, prompt, &ib[b].First, ib[b].First.V, pstatus);
    if (*pstatus != Success) return;
  }

  if (block_1st <= 0) {
    ImgBlk& out = ib[0];
    num[0] = out.First.I != 0 ? out.First.V : image_1st;
    const ImgHeadBlk* pitemplate = pcb->ImgBlkLen >= 2 && ihb[1].I != 0 ? &ihb[1] : nullptr;
    NewImageHeader(pcb, ib, 0, num.get(), ihb, pitemplate, InitFunction, pstatus);
    if (*pstatus != Success) return;

    // The prompts propose the derived values, but the answers default to what the options
    // gave, or to nothing: an unset output dummy is decided later from the image read.
    char prompt[IO_len];
    std::snprintf(prompt, sizeof prompt, "Output dummy, e.g. %g",
                  static_cast<double>(ihb[0].Dummy.V));
    argv_flexp(pcb, prompt, &out.Dummy, "", pstatus);
    if (*pstatus != Success) return;
    for (int c = 1; c <= 2; ++c) {
      std::snprintf(prompt, sizeof prompt, "Output dimension %d, e.g. %ld", c,
                    static_cast<long>(ihb[0].Dim[c]));
      const std::string defval = out.Dim[c].I != 0 ? std::string(out.Dim[c].V) : std::string();
      argv_lvexp(pcb, prompt, &out.Dim[c], defval.c_str(), pstatus);
      if (*pstatus != Success) return;
    }
  }

  close_inputs(pcb, ib, first_input, last_input, pstatus);
}

void ArgvFilenames(CmdBlk* pcb, ImgBlk ib[], ImgHeadBlk ihb[], int block_1st, int block_lst,
                   int* pstatus) {
  ArgvBlocks(pcb, ib, ihb, nullptr, nullptr, block_1st, block_lst, pstatus);
}
