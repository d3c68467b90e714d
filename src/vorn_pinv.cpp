// vorn_pinv: combines every image of a first image sequence with the image of a second sequence
// reflected through its beam center (point inversion of the world coordinates), by default as
// the area-weighted mean of both over each output pixel.

#include "src/vorn_pinv.h"

#include <cstdio>

#include "vornpack/command/VornDefinition.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornRoutine.h"

namespace {

// The usage line names the constants before the factors; the dialogue asks each factor first.
constexpr const char* kUsage =
    "[options] \n"
    "             <i1nam> <onam> <i1fst> <i1lst> <i1inc> <i2fst>\n"
    "             <odum> <odim1> <odim2> <i1con> <i1fac> <i2con> <i2fac>\n"
    "             <ocon> <ofac> ";

constexpr const char* kVersion = "vorn_pinv V4.61 2012-01-31 (point inversion of image sequences)";

constexpr int kBlocks = 3;

// Factor and constant of one sequence, the factor first.
void ask_scaling(CmdBlk* pcb, ImgBlk* pib, int* pstatus) {
  argv_flexp(pcb, "Multiplication factor", &pib->Factor, "1.0", pstatus);
  if (*pstatus != Success) return;
  argv_flexp(pcb, "Addition constant", &pib->Const, "0.0", pstatus);
}

}  // namespace

/// The parameter dialogue of the program: banner, file names and image numbers of the three
/// sequences with their defaults from the input files (ArgvFilenames), a check that the first
/// image of input 1 holds every parameter of the reference and user systems, factors and
/// constants of the three sequences, and the echo of every value that was set, all on standard
/// output. `pcb` (IO) and `ib` (IO, three blocks: output, input 1, input 2) receive the values.
/// Status: 0, or the status of the first failing step (Abort, FileNotFound, Failed for a
/// missing reference parameter, ...).
static void user_io(CmdBlk* pcb, ImgBlk* ib, int* pstatus) {
  *pstatus = Success;
  char progfn[IO_len];
  RightFR(pcb->argv[0], "/", progfn, IO_len);

  if (pcb->argc <= 1) std::printf("Usage: %s %s\n", progfn, pcb->MainHelp);
  std::printf("\n");
  std::printf("   %s %s\n", progfn, pcb->MainVersion);
  std::printf("\n");

  ScopedHeaderBlocks<kBlocks> headers;
  ImgHeadBlk* ihb = headers.ihb;
  ArgvFilenames(pcb, ib, ihb, 0, 2, pstatus);
  if (*pstatus != Success) return;

  // Only the check matters here: both systems must be computable from the header of the first
  // image of input 1, otherwise the image loop would fail on every image.
  float ROff_1 = 0.0f;
  float ROff_2 = 0.0f;
  float RPs_1 = 0.0f;
  float RPs_2 = 0.0f;
  float UOff_1 = 0.0f;
  float UOff_2 = 0.0f;
  float UPs_1 = 0.0f;
  float UPs_2 = 0.0f;
  // Recorded here because the reference routine reports only on the error stream; the report
  // at the end then names the check and the input file whose header lacks the parameters.
  SetVornError("VornRoutine", "GetReference", ib[1].Name.V);
  GetReference(pcb->RSys.V, 1, ihb, &ROff_1, &ROff_2, &RPs_1, &RPs_2, pstatus);
  if (*pstatus != Success) return;
  GetReference(pcb->USys.V, 1, ihb, &UOff_1, &UOff_2, &UPs_1, &UPs_2, pstatus);
  if (*pstatus != Success) return;

  std::printf("<1st sequence> = <read 1st sequence> * Factor + Const\n");
  ask_scaling(pcb, &ib[1], pstatus);
  if (*pstatus != Success) return;
  std::printf("<2nd sequence> = <read 2nd sequence> * Factor + Const\n");
  ask_scaling(pcb, &ib[2], pstatus);
  if (*pstatus != Success) return;
  std::printf("<output sequence> = (<1st sequence>+<2nd sequence>)*Factor+Const\n");
  ask_scaling(pcb, &ib[0], pstatus);
  if (*pstatus != Success) return;

  std::printf("\n");
  if (ib[1].Name.I != 0) std::printf("i/p file 1         : %s\n", ib[1].Name.V);
  if (ib[2].Name.I != 0) std::printf("i/p file 2         : %s\n", ib[2].Name.V);
  if (ib[0].Name.I != 0) std::printf("o/p file           : %s\n", ib[0].Name.V);
  if (ib[1].First.I != 0) std::printf("first image in 2   : %d\n", static_cast<int>(ib[1].First.V));
  if (ib[1].Last.I != 0) std::printf("last image         : %d\n", static_cast<int>(ib[1].Last.V));
  if (ib[1].Inc.I != 0) std::printf("increment          : %d\n", static_cast<int>(ib[1].Inc.V));
  if (ib[2].First.I != 0) std::printf("image in 2         : %d\n", static_cast<int>(ib[2].First.V));
  if (ib[0].Dummy.I != 0) std::printf("output dummy       : %s\n", ib[0].Dummy.V);
  if (ib[0].Dim[1].I != 0) std::printf("output dimension 1 : %s\n", ib[0].Dim[1].V);
  if (ib[0].Dim[2].I != 0) std::printf("output dimension 2 : %s\n", ib[0].Dim[2].V);
  if (ib[1].Factor.I != 0) std::printf("i/p 1 factor       : %s\n", ib[1].Factor.V);
  if (ib[1].Const.I != 0) std::printf("i/p 1 constant     : %s\n", ib[1].Const.V);
  if (ib[2].Factor.I != 0) std::printf("i/p 2 factor       : %s\n", ib[2].Factor.V);
  if (ib[2].Const.I != 0) std::printf("i/p 2 constant     : %s\n", ib[2].Const.V);
  if (ib[0].Factor.I != 0) std::printf("output factor      : %s\n", ib[0].Factor.V);
  if (ib[0].Const.I != 0) std::printf("output constant    : %s\n", ib[0].Const.V);
  if (pcb->Flg[vornpinv::kFlgBeam].V != 0) std::printf("partners           : about the beam\n");
  if (pcb->Flg[vornpinv::kFlgFill].V != 0) std::printf("fill               : dummies of input 1\n");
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
  int status = Success;
  int arg_no = 0;

  InitOptions(kUsage, kVersion, nullptr, 1, &cb, ib, kBlocks);
  vornpinv::define_options(&cb);
  // Presets go into the values only: options and dialogue still override them, and later
  // defaulting treats them as not given.
  ib[0].Ave.V = 1;
  ib[1].Ave.V = 0;
  ib[2].Ave.V = 0;
  cb.RSys.V = IO_Center;

  ReadOptions(argv, &arg_no, &cb, ib, &status);
  if (status == Success) {
    argv_start(&cb, 1);
    user_io(&cb, ib, &status);
    // Runs whatever the dialogue returned, so that leftover words are always reported.
    argv_end_dialogue(&cb, status);
    // The per-image function writes every pixel of a new output image: the loop need not fill
    // it with dummies first.
    SetNewOutputFill(0);
    if (status == Success) ImageLoop(&cb, ib, vorn_pinv, nullptr, nullptr, 1, &status);
  }
  return ReportVornStatus(status, 0);
}
