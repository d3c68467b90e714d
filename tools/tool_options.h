#pragma once
// Command-line helpers shared by the tools that read their options with getopt_long.

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vorn_tools {

/// The option that getopt_long refused: a short option by its letter, a long one as written in
/// `argv` (I).
inline std::string option_word(char** argv) {
  if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

/// A decimal 32-bit number making up all of `text` (I) into `value` (O); false otherwise.
inline bool parse_long(const char* text, std::int32_t* value) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
    return false;
  }
  *value = static_cast<std::int32_t>(n);
  return true;
}

}  // namespace vorn_tools
