#pragma once
// Small helpers shared by the end-to-end baseline programs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace e2e {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A whole non-negative decimal number, or false.
inline bool parse_size(const char* text, std::uint64_t* value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace e2e
