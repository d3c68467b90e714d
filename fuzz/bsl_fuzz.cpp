// Opens arbitrary text as a BSL header file next to a small binary file of frames, walks its
// memories and frames, and reads the frames through the qmr stream made from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/formats/bslio.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

// The binary file that header files name: 4 frames of 4 x 4 floats, and a second, shorter
// one, so that frames both fit and run past the end of their file.
bool write_frames() {
  std::vector<float> values(64);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return !vorn_fuzz::write_scratch("frames.bin", values.data(), values.size() * sizeof(float))
              .empty() &&
         !vorn_fuzz::write_scratch("short.bin", values.data(), 10).empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool frames = write_frames();
  (void)frames;
  const std::string path = vorn_fuzz::write_scratch("header.bsl", data, size);
  if (path.empty()) return 0;

  // The reader of its own.
  const int bsl = open_bsl_file(path.c_str(), "read");
  if (bsl >= 0) {
    const char* first = nullptr;
    const char* second = nullptr;
    read_bsl_file_headers(bsl, &first, &second);
    QmrLong min_memory = 0;
    QmrLong max_memory = -1;
    bsl_memory_range(bsl, &min_memory, &max_memory);
    for (std::int64_t m = min_memory; m <= max_memory && m - min_memory < 4; ++m) {
      QmrLong min_frame = 0;
      QmrLong max_frame = -1;
      if (bsl_frame_range(bsl, static_cast<QmrLong>(m), &min_frame, &max_frame) != 0) continue;
      for (std::int64_t f = min_frame; f <= max_frame && f - min_frame < 4; ++f) {
        read_bsl_data_spec(bsl, static_cast<QmrLong>(m), static_cast<QmrLong>(f));
      }
      read_bsl_data_spec(bsl, static_cast<QmrLong>(m), max_frame);
    }
    close_bsl_file(bsl);
  }

  // The same file as a qmr stream: frames become images of the chains.
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  if (stream < 0) return 0;
  for (QmrLong chain : {1, 2}) {
    QmrLong first = 0;
    QmrLong last = 0;
    qmr_search_minmax_number(stream, chain, &first, &last, &err, &status);
    if (status != status_success) continue;
    for (std::int64_t n = first; n <= last && n - first < 3; ++n) {
      qmr_read_header(stream, static_cast<QmrLong>(n), chain, "fuzz", &err, &status);
      qmr_free_header("fuzz");
      QmrLong* dim = nullptr;
      std::size_t bytes = 0;
      void* array = nullptr;
      qmr_read_data(stream, static_cast<QmrLong>(n), chain, &dim, &bytes, &array, MFloat, &err,
                    &status);
    }
  }
  qmr_close_data_file(stream, &err, &status);
  return 0;
}
