// Feeds arbitrary text to every entry point of the expression library that reads text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qmrpack/expr/numio.h"

// Passes the input, up to its first NUL, to the number conversions, then compiles it as an
// expression that is run and removed, and last uses it as an argument of number formatting.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  const char* tail = nullptr;
  int err = 0;

  num_str2double(s, &tail, &err);
  num_str2long(s, &tail, &err);

  // The count 2 must match the names listed after it.
  NumProg* program = num_str2prog("fuzz", s, &tail, &err, 2, "x", "y");
  if (program) {
    for (double x : {-1.5, 0.0, 2.0, 1e308}) num_runprog(program, &err, x, 3.0);
    num_chkvar(program, 1, &err);
    num_rmprog(program, &err);
  }

  char buffer[64];
  num_double2str(buffer, sizeof buffer, 0.0015, s, 7, &err);
  return 0;
}
