// Opens arbitrary bytes as a TIFF file and reads its pages through libtiff: directories,
// strips and the sizes they declare.

#include <cstddef>
#include <cstdint>

#include "fuzz/formats_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::open_and_read("input.tif", data, size);
  return 0;
}
