/*
 * Prints the help text and the debug listing of the option tables. ShowHelp leads: it always
 * prints version and usage, and for the long help goes on to the module versions, data types,
 * options and keyword lists. What it shows depends on the number of image blocks in the command
 * block, whose option tables must be filled in before.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "qmrpack/expr/numio.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornOption.h"

namespace {

constexpr const char* kVornOptionVersion = "VornOption : V1.0 (options, command line, help)";
// The image module's version, shown with the data version it writes and the file format.
constexpr const char* kVornImageVersion = "VornImage : V1.0";

// Letters of the parameter types 1 ... 10 as the help shows them.
constexpr const char* kTypeLetters[] = {"?", "+", "s", "d", "D", "f", "F", "M", "R", "P", "A"};

// Types outside 1 ... 10 give "?", so an unknown type number never reads past the array.
const char* type_letter(int ptyp) {
  constexpr int n = static_cast<int>(sizeof(kTypeLetters) / sizeof(kTypeLetters[0]));
  return ptyp >= 1 && ptyp < n ? kTypeLetters[ptyp] : kTypeLetters[0];
}

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// The length is bounded because a code may fill all IO_CodeLen characters without a terminating
// null.
std::string code_text(const OptDsc& row) {
  return std::string(row.code, strnlen(row.code, IO_CodeLen));
}

void show_versions() {
  std::printf("\n");
  std::printf("%s\n", kVornOptionVersion);
  std::printf("%s (SDV = %s, GDV = %s)\n", kVornImageVersion, VORNDATAVERSION,
              qmr_dataformat_version());
  std::printf("%s\n", qmrio_version());
  std::printf("%s\n", numio_version());
  std::printf("%s\n", cmpr_version());
}

}  // namespace

void ShowHelp(const CmdBlk* pcb) {
  std::printf("\nMain    : %s\n", text_or_empty(pcb->MainVersion));
  std::printf("Usage   : %s %s\n", text_or_empty(pcb->MainName), text_or_empty(pcb->MainHelp));
  // -h is the short help: version and usage only.
  if (pcb->Help.V == 0) return;
  show_versions();
  ShowDataTypes();

  std::printf("\nList of options [<num of parameters>,<type>]");
  ShowOptions("-", pcb->co);
  // Block 0 is the output block, so one block gives only the "-o" list. With three blocks the
  // "-i<n>" list follows from the same table, and the maximum <n> is 2.
  if (pcb->ImgBlkLen > 0) ShowOptions("-o", pcb->io);
  if (pcb->ImgBlkLen > 1) ShowOptions("-i<n>", pcb->io);

  std::printf("\nNumber of image blocks            : %d\n", pcb->ImgBlkLen);
  if (pcb->ImgBlkLen > 1) {
    std::printf("Maximum number <n> of input blocks: %d\n", pcb->ImgBlkLen - 1);
  }
  if (pcb->ImgBlkLen > 0) std::printf("Dummy file name                   : %s\n", DUMMYFILENAME);
  std::printf("\n");
  if (pcb->ImgBlkLen > 0) ShowModes();
  ShowSys();
}

void ShowOptions(const char* prefix, const OptDsc dsc[]) {
  if (dsc != nullptr) {
    int shown = 0;
    // Row 0 carries the row count, itself included, in npar: a count of 5 lists rows 1 to 4.
    for (int row = 1; row < dsc[0].npar; ++row) {
      const std::string code = code_text(dsc[row]);
      if (code.empty() || code[0] == '#') continue;
      // Counts printed entries instead of rows, so skipped rows leave no gaps in the lines of
      // four.
      if (shown % 4 == 0) std::printf(" \n ");
      const std::string name = text_or_empty(prefix) + code;
      std::printf("%10s [% 1d, %s]", name.c_str(), dsc[row].npar, type_letter(dsc[row].ptyp));
      ++shown;
    }
  }
  std::printf("\n");
}

void ShowDataTypes() {
  std::printf("\n");
  std::printf("Conversion of file data types to internal data types\n");
  qmr_showdatatypes(1);
}

// Unlike ShowOptions it takes the row count from the caller, starts at row 0 and keeps codes that
// begin with '#'.
void PrintOptions(const char* dname, const OptDsc dsc[], int dscl) {
  if (dsc == nullptr) return;
  for (int row = 0; row < dscl; ++row) {
    const std::string code = code_text(dsc[row]);
    if (code.empty()) continue;
    std::printf("%s[%3d] : code = %-4s, ptyp = %2d, npar = %3d\n", text_or_empty(dname), row,
                code.c_str(), dsc[row].ptyp, dsc[row].npar);
  }
}
