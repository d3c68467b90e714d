// Opens arbitrary bytes as a qmr file for reading and reads the headers of the first blocks:
// the header scanner, block location and the reading of headers on demand.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qmrpack/qmrio.h"
#include "qmrpack/qmrio_internal.h"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& scratch_path() {
  static const std::string path = [] {
    std::string pattern = "/tmp/qmrio-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    return pattern;
  }();
  return path;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (has_version_without_number(data, size)) return 0;
  const std::string& path = scratch_path();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);

  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  if (stream >= 0) {
    for (QmrLong image : {1, 2, 3, 0, -1}) {
      qmrpack::detail::DataBlock* block = nullptr;
      qmrpack::detail::open_read_block(stream, image, 1, &block, &err);
    }
    qmr_close_data_file(stream, &err, &status);
  }
  return 0;
}
