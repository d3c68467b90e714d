// Opens arbitrary bytes as a CBF file and reads its images: the text before the binary
// sections, their declared sizes and the byte-offset data.

#include <cstddef>
#include <cstdint>

#include "fuzz/formats_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::open_and_read("input.cbf", data, size);
  return 0;
}
