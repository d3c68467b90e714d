// Feeds arbitrary text to the framework's dialogue: command lines through the option parser,
// answers through the argument dialogue, and the line editing under both.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"

namespace {

// Words of a command line: the input split at line ends.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size() && words.size() < 64) {
    const std::size_t end = text.find('\n', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Prompts, help and debug output are of no interest here.
  static std::FILE* const quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  CmdBlk cb{};
  ImgBlk ib[3]{};
  InitOptions("<args>", "fuzz", nullptr, 1, &cb, ib, 3);

  // The command line: program name, then one word per input line.
  std::vector<std::string> words = split_lines(text);
  std::vector<char*> argv;
  std::string name = "vorn_fuzz";
  argv.push_back(name.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int arg_no = 0;
  int status = 0;
  ReadOptions(argv.data(), &arg_no, &cb, ib, &status);
  cb.TestBit = 0;

  // The same text as dialogue answers.
  if (status == 0) {
    std::FILE* answers = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (answers != nullptr) {
      cb.infile = answers;
      cb.Prompt.V = 1;
      cb.Prompt.I = 1;
      argv_filename(&cb, "Input sequence 1", ib, 1, "input.qmr", &status);
      if (status == 0) argv_long(&cb, "First image", &ib[1].First, 1, &status);
      if (status == 0) argv_flexp(&cb, "Output dummy", &ib[0].Dummy, "", &status);
      if (status == 0) argv_lvexp(&cb, "Output dimension 1", &ib[0].Dim[1], "", &status);
      if (status == 0) argv_line(&cb, "Title", &ib[0].Title, "t", &status);
      std::fclose(answers);
    }
  }

  // Line editing with every flag combination that the framework uses.
  for (int flag : {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x1c}) {
    std::string line = text;
    EditLine(flag, line.data());
  }
  char out[16];
  RightFR(text.c_str(), "/", out, sizeof out);
  CopyLine(text.c_str(), out, sizeof out, -1);

  ReportVornStatus(status, 0);
  qmr_history_new(VornHistoryKey);
  return 0;
}
