// Opens arbitrary bytes as a qmr file and reads what a program would read from it: the image
// ranges of the chains, every header of the first blocks of each chain with all its values
// decoded, the usual keys as numbers, the history lines, the dimensions and the arrays.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

// Whether the text may hold a "QMR_DataFormatVersion" symbol whose value has no digit before
// its ";". Reading such a file ends the process on purpose, which a fuzzer cannot go through.
// Keys match without regard to case and to characters that are not printable graphic ones.
bool has_version_without_number(const std::uint8_t* data, std::size_t size) {
  static const std::string key = "qmr_dataformatversion";
  std::string reduced;
  for (std::size_t i = 0; i < size; ++i) {
    const int c = data[i];
    if (c <= ' ' || c >= 127) continue;
    reduced += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (reduced.size() < key.size() ||
        reduced.compare(reduced.size() - key.size(), key.size(), key))
      continue;
    // A match ends at data[i]: look for a digit up to the end of the symbol.
    bool digit = false;
    for (std::size_t j = i + 1; j < size && data[j] != ';'; ++j) {
      if (data[j] >= '0' && data[j] <= '9') digit = true;
    }
    if (!digit) return true;
  }
  return false;
}

void read_block(int stream, QmrLong number, QmrLong chain) {
  int err = 0;
  int status = 0;
  qmr_read_header(stream, number, chain, "fuzz", &err, &status);
  qmr_free_header("fuzz");

  for (const char* key : {"Dim_1", "Dim_2", "Dummy", "DDummy", "Center_1", "PSize_1",
                          "SampleDistance", "WaveLength", "RasterConfiguration"}) {
    float f = 0.0f;
    QmrLong l = 0;
    qmr_read_header_float(stream, number, chain, key, &f, &err, &status);
    qmr_read_header_long(stream, number, chain, key, &l, &err, &status);
  }
  char line[1024];
  qmr_read_header_line(stream, number, chain, "Title", line, &err, &status);
  qmr_read_header_history(stream, number, chain, "fuzz-history", &err, &status);

  QmrLong* dim = nullptr;
  std::size_t size = 0;
  qmr_read_data_dimension(stream, number, chain, &dim, &size, &err, &status);
  void* data = nullptr;
  size = 0;
  dim = nullptr;
  qmr_read_data(stream, number, chain, &dim, &size, &data, MFloat, &err, &status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (has_version_without_number(data, size)) return 0;
  static const bool history = qmr_history_new("fuzz-history") != 0;
  (void)history;
  const std::string path = vorn_fuzz::write_scratch("input.qmr", data, size);
  if (path.empty()) return 0;

  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  if (stream < 0) return 0;
  read_block(stream, 0, 0);
  for (QmrLong chain : {1, -1, 2}) {
    QmrLong first = 0;
    QmrLong last = 0;
    qmr_search_minmax_number(stream, chain, &first, &last, &err, &status);
    if (status != status_success) continue;
    // The first blocks and the last one: enough to reach every kind of block of a small file
    // without walking a range of two billion numbers.
    for (std::int64_t n = first; n <= last && n - first < 6; ++n) {
      read_block(stream, static_cast<QmrLong>(n), chain);
    }
    if (static_cast<std::int64_t>(last) - first >= 6) read_block(stream, last, chain);
  }
  qmr_close_data_file(stream, &err, &status);
  return 0;
}
