#pragma once
// Helpers shared by the test executables.

#include <filesystem>
#include <string>

namespace vorn_test {

/// A fresh temporary directory for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Reads a whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

/// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::string& bytes);

/// The Python that imports `modules` (a Python import list, "h5py, hdf5plugin"): Debian's,
/// which `make deps` equips, or else the first python3 on the path. Empty when there is none.
/// Asked once per list.
const std::string& python_with(const std::string& modules);

}  // namespace vorn_test
