#pragma once
// What the fuzz targets of foreign formats share: the input written as a file of the format's
// name, opened as a qmr stream, and its first images read, header and array.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace vorn_fuzz {

inline void open_and_read(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::string path = write_scratch(name, data, size);
  if (path.empty()) return;
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  if (stream < 0) return;
  QmrLong first = 0;
  QmrLong last = 0;
  qmr_search_minmax_number(stream, 1, &first, &last, &err, &status);
  if (status == status_success) {
    for (std::int64_t n = first; n <= last && n - first < 3; ++n) {
      qmr_read_header(stream, static_cast<QmrLong>(n), 1, "fuzz", &err, &status);
      qmr_free_header("fuzz");
      QmrLong* dim = nullptr;
      std::size_t bytes = 0;
      void* array = nullptr;
      qmr_read_data(stream, static_cast<QmrLong>(n), 1, &dim, &bytes, &array, MFloat, &err,
                    &status);
    }
  }
  qmr_close_data_file(stream, &err, &status);
}

}  // namespace vorn_fuzz
