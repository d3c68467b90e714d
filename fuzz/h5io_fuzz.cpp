// Opens arbitrary bytes as an HDF5 file (the seeds are h5py-written stacks, masters and data
// files), lists its images and reads the first frames through the qmr stream made from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/qmrfile/qmrio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vorn_fuzz::write_scratch("input.h5", data, size);
  if (path.empty()) return 0;
  int err = 0;
  int status = 0;
  // The NeXus default data, or else the dataset of a plain stack.
  int stream = -1;
  for (const char* object : {"", "::/data", "::/images"}) {
    stream = qmr_open_data_file((path + object).c_str(), "read", &err, &status);
    if (stream >= 0) break;
  }
  if (stream < 0) return 0;
  std::vector<QmrBlockInfo> blocks;
  qmr_list_blocks(stream, &blocks, &err, &status);
  for (QmrLong n = 1; n <= 3; ++n) {
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t bytes = 0;
    void* array = nullptr;
    qmr_read_data(stream, n, 1, &pdim, &bytes, &array, MFloat, &err, &status);
  }
  qmr_close_data_file(stream, &err, &status);
  return 0;
}
