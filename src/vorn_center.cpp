// vorn_center: finds the beam center of every image of a sequence on the image itself, as the
// point through which the image best matches its own point inversion, and writes the image with
// that center in its header.

#include "src/vorn_center.h"

#include <cstdio>

#include "vornpack/command/VornDefinition.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornRoutine.h"

namespace {

constexpr const char* kUsage =
    "[options] \n"
    "             <i1nam> <onam> <i1fst> <i1lst> <i1inc> ";

constexpr const char* kVersion = "vorn_center V1.00 (beam center by point symmetry)";

constexpr int kBlocks = 2;

// The lengths of the search must make sense before any image is read.
void check_lengths(const CmdBlk* pcb, int* pstatus) {
  const IO_float& srad = pcb->Arg[vorncenter::kArgSearchRadius];
  const IO_float& rin = pcb->Arg[vorncenter::kArgInnerRadius];
  const IO_float& rout = pcb->Arg[vorncenter::kArgOuterRadius];
  char text[160] = "";
  if (!(srad.V > 0.0F)) {
    std::snprintf(text, sizeof text, "the search radius must be positive: -srad %g",
                  static_cast<double>(srad.V));
  } else if (rin.I != 0 && !(rin.V >= 0.0F)) {
    std::snprintf(text, sizeof text, "the inner radius must not be negative: -rin %g",
                  static_cast<double>(rin.V));
  } else if (rout.I != 0 && !(rout.V > 0.0F)) {
    std::snprintf(text, sizeof text, "the outer radius must be positive: -rout %g",
                  static_cast<double>(rout.V));
  } else if (rin.I != 0 && rout.I != 0 && !(rin.V < rout.V)) {
    std::snprintf(text, sizeof text, "the inner radius %g is not below the outer radius %g",
                  static_cast<double>(rin.V), static_cast<double>(rout.V));
  }
  if (text[0] != '\0') {
    SetVornError("vorn_center", "user_io", text);
    *pstatus = OutOfRange;
  }
}

}  // namespace

/// The parameter dialogue of the program: banner, the name of the input sequence, the name of
/// the output sequence and the image range of the input with its defaults from the file, a
/// check that the first image holds every parameter of the reference system, and the echo of
/// every value that was set, all on standard output. `pcb` (IO) and `ib` (IO, two blocks:
/// output, input) receive the values. Status: 0, OutOfRange for a search length that makes no
/// sense, or the status of the first failing step (Abort, FileNotFound, Failed for a missing
/// reference parameter, ...).
static void user_io(CmdBlk* pcb, ImgBlk* ib, int* pstatus) {
  *pstatus = Success;
  char progfn[IO_len];
  RightFR(pcb->argv[0], "/", progfn, IO_len);

  if (pcb->argc <= 1) std::printf("Usage: %s %s\n", progfn, pcb->MainHelp);
  std::printf("\n");
  std::printf("   %s %s\n", progfn, pcb->MainVersion);
  std::printf("\n");

  check_lengths(pcb, pstatus);
  if (*pstatus != Success) return;

  ScopedHeaderBlocks<kBlocks> headers;
  ImgHeadBlk* ihb = headers.ihb;
  ImgBlk& in = ib[1];
  ImgBlk& out = ib[0];
  if (in.OpenMode.I == 0) in.OpenMode = {IO_Old | IO_FileProtect, 1};
  argv_filename(pcb, "Input sequence 1", ib, 1, "input.qmr", pstatus);
  if (*pstatus != Success) return;
  // The range is only looked up here: the file is opened read-only whatever its mode says.
  OpenImageFile(pcb, ib, 1, in.Name.V, in.FFirst.V, IO_Old | IO_FileProtect, pstatus);
  if (*pstatus != Success) return;
  VornLong first = 1;
  VornLong last = 1;
  SearchMinMaxImage(pcb, ib, 1, &first, &last, pstatus);
  if (*pstatus != Success) return;
  if (in.First.I == 0) in.First.V = first;
  if (in.Last.I == 0) in.Last.V = last;

  if (out.OpenMode.I == 0) out.OpenMode = {IO_ImageProtect, 1};
  argv_filename(pcb, "Output sequence", ib, 0, out.Name.I != 0 ? out.Name.V : "output.qmr",
                pstatus);
  if (*pstatus != Success) return;

  argv_long(pcb, "First image of input sequence 1", &in.First, in.First.V, pstatus);
  if (*pstatus != Success) return;
  // A first image given as the last word of the command line asks for just that image.
  const VornLong last_default = *pcb->parg_no + 1 == pcb->argc ? in.First.V : in.Last.V;
  argv_long(pcb, "Last image of input sequence 1", &in.Last, last_default, pstatus);
  if (*pstatus != Success) return;
  argv_long(pcb, "Increment of input sequence 1", &in.Inc, 1, pstatus);
  if (*pstatus != Success) return;

  VornLong num[kBlocks] = {in.First.V, in.First.V};
  ReadImageHeader(pcb, ib, 1, num, ihb, pstatus);
  if (*pstatus != Success) return;
  CloseImageFile(pcb, ib, 1, pstatus);
  if (*pstatus != Success) return;

  // Only the check matters here: the system must be computable from the header of the first
  // image, otherwise every image would fail.
  float Off_1 = 0.0F;
  float Off_2 = 0.0F;
  float Ps_1 = 0.0F;
  float Ps_2 = 0.0F;
  SetVornError("VornRoutine", "GetReference", in.Name.V);
  GetReference(pcb->RSys.V, 1, ihb, &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
  if (*pstatus != Success) return;

  std::printf("\n");
  if (in.Name.I != 0) std::printf("i/p file           : %s\n", in.Name.V);
  if (out.Name.I != 0) std::printf("o/p file           : %s\n", out.Name.V);
  if (in.First.I != 0) std::printf("first image        : %d\n", static_cast<int>(in.First.V));
  if (in.Last.I != 0) std::printf("last image         : %d\n", static_cast<int>(in.Last.V));
  if (in.Inc.I != 0) std::printf("increment          : %d\n", static_cast<int>(in.Inc.V));
  std::printf("search radius      : %g pixels\n",
              static_cast<double>(pcb->Arg[vorncenter::kArgSearchRadius].V));
  const IO_float& rin = pcb->Arg[vorncenter::kArgInnerRadius];
  const IO_float& rout = pcb->Arg[vorncenter::kArgOuterRadius];
  if (rin.I != 0) std::printf("inner radius       : %g pixels\n", static_cast<double>(rin.V));
  if (rout.I != 0) std::printf("outer radius       : %g pixels\n", static_cast<double>(rout.V));
  if (pcb->Flg[vorncenter::kFlgPoisson].V == 0) std::printf("poisson estimate   : off\n");
  if (pcb->Flg[vorncenter::kFlgTilt].V != 0) std::printf("detector tilt      : fitted\n");
  if (pcb->Lin[vorncenter::kLinDifference].I != 0) {
    std::printf("difference images  : %s\n", pcb->Lin[vorncenter::kLinDifference].V);
  }
  if (pcb->Lin[vorncenter::kLinPoni].I != 0) {
    std::printf("PONI file          : %s\n", pcb->Lin[vorncenter::kLinPoni].V);
  }
  std::printf("\n");

  if (pcb->TestBit != 0) {
    PrintBlocks(pcb, ib);
    std::printf("\n");
  }
}

// ReadOptions counts the words of argv itself, up to its terminating null.
int main(int /*argc*/, char* argv[]) {
  CmdBlk cb;
  ImgBlk ib[kBlocks];
  vorncenter::Program program;
  int status = Success;
  int arg_no = 0;

  InitOptions(kUsage, kVersion, &program, 1, &cb, ib, kBlocks);
  vorncenter::define_options(&cb);
  // Presets go into the values only: options still override them.
  cb.RSys.V = IO_Center;

  ReadOptions(argv, &arg_no, &cb, ib, &status);
  if (status == Success) {
    argv_start(&cb, 1);
    user_io(&cb, ib, &status);
    // Runs whatever the dialogue returned, so that leftover words are always reported.
    argv_end_dialogue(&cb, status);
    if (status == Success) ImageLoop(&cb, ib, vorn_center, nullptr, nullptr, 1, &status);
    int closed = Success;
    vorncenter::finish(&program, &closed);
    if (status == Success) status = closed;
  }
  return ReportVornStatus(status, 0);
}
