#pragma once
// The temporary directory of a benchmark program's files.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorn_bench {

namespace detail {
// The directory's name lives in a plain array so that the exit handler does not depend on the
// order in which statics are destroyed.
inline char work_dir_name[4096];

inline void remove_work_dir() {
  std::error_code ec;
  std::filesystem::remove_all(work_dir_name, ec);
}
}  // namespace detail

/// A fresh directory "<temp>/<name>-XXXXXX" (TMPDIR or /tmp), made on the first call and removed
/// with everything in it at exit; later calls return the same one. Aborts when it cannot be made.
inline std::string work_dir(const char* name) {
  char* const dir = detail::work_dir_name;
  if (dir[0] == '\0') {
    const std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    std::snprintf(dir, sizeof detail::work_dir_name, "%s", pattern.c_str());
    if (mkdtemp(dir) == nullptr) std::abort();
    std::atexit(detail::remove_work_dir);
  }
  return dir;
}

}  // namespace vorn_bench
