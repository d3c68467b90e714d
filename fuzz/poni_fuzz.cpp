// Reads arbitrary text as a PONI file, converts what it reads into header values and back, and
// writes the result, as a program that takes a pyFAI geometry does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/geometry/poni.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vorn_fuzz::write_scratch("in.poni", data, size);
  if (path.empty()) return 0;
  PoniGeometry p;
  std::string error;
  if (poni_read(path.c_str(), &p, &error) != 0) return 0;
  HeaderGeometry h;
  if (poni_to_header(p, &h, &error) != 0) return 0;
  double M[3][3];
  if (header_detector_matrix(h, M, &error) == 0) {
    double tth = 0, chi = 0;
    header_pixel_angles(h, M, 0.5, 0.5, &tth, &chi);
  }
  PoniGeometry back;
  if (header_to_poni(h, &back, &error) == 0) {
    poni_write((vorn_fuzz::scratch_dir() + "/out.poni").c_str(), back, &error);
  }
  return 0;
}
