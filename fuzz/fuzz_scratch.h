#pragma once
// Scratch files of the fuzz targets that read files: one private directory per process, and a
// helper that writes an input into a file there.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn_fuzz {

/// A directory made once per process under the temporary directory.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorn-fuzz-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
  }();
  return dir;
}

/// Writes `size` bytes of `data` into `name` in the scratch directory; the path, or an empty
/// text when the file cannot be written.
inline std::string write_scratch(const std::string& name, const void* data, std::size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return {};
  const bool ok = std::fwrite(data, 1, size, out) == size;
  return std::fclose(out) == 0 && ok ? path : std::string();
}

}  // namespace vorn_fuzz
