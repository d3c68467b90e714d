// File names as users write them: parameters after commas, runs of '%' for file numbers,
// environment variables and home directories, full paths and comparison.

#include "qmrpack/names/filename.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A resolved text, or nothing when the name cannot be resolved.
using Text = std::optional<std::string>;

// The longest text handled, in patterns as in results.
constexpr std::size_t kMaxLen = FILENAME_BUFLEN - 1;

// Upper bounds for the buffers that grow on ERANGE, so that a broken user database or a
// pathological current directory cannot make us allocate without end.
constexpr std::size_t kMaxPasswdBuffer = std::size_t{1} << 20;
constexpr std::size_t kMaxCwdBuffer = std::size_t{1} << 20;

// O_PATH needs neither read nor search permission on the directory that we return to.
#ifdef O_PATH
constexpr int kHereFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kHereFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The part of a pattern that is handled: longer patterns are cut.
std::string_view cut(const char* pattern) {
  return std::string_view(pattern, strnlen(pattern, kMaxLen));
}

// The most characters a function may write into a caller buffer of `buflen` bytes.
std::size_t room(std::size_t buflen) { return std::min(buflen - 1, kMaxLen); }

// Writes `text`, cut to fit, and a terminator.
char* put(char* buffer, std::size_t buflen, std::string_view text) {
  const std::size_t n = std::min(text.size(), room(buflen));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

// The common frame of the functions that fill a caller buffer: argument checks, the cut of
// the pattern, and no exception leaving the library. `make(pattern, limit)` computes the
// result as an owned text before anything is written, so a caller may pass the same buffer
// as pattern and result.
template <typename Make>
char* into_buffer(char* buffer, std::size_t buflen, const char* pattern, Make make) {
  if (!buffer || buflen == 0 || !pattern) return nullptr;
  try {
    const Text text = make(cut(pattern), room(buflen));
    return text ? put(buffer, buflen, *text) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Extracts a name that starts at `pos`: after '$' or '~', or a braced text starting with
// '{'. Braces nest and are dropped from the name. A name that starts with '{' ends after its
// matching '}'; any name ends before '/' or '$' or at the end of the text, and fails if a
// brace is still open there. A '}' that closes nothing fails at once. On success `pos` is
// left behind the name.
Text extract(std::string_view text, std::size_t& pos) {
  const bool braced = pos < text.size() && text[pos] == '{';
  std::string name;
  std::size_t depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '/' || c == '$') break;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0 && braced) {
        ++pos;
        return name;
      }
    } else {
      name += c;
    }
  }
  if (depth != 0) return std::nullopt;
  return name;
}

// The home directory of `user` from the user database, of the current user when `user` is
// empty. An entry without a home directory counts as missing.
Text home_directory(const std::string& user) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = user.empty()
                        ? getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found)
                        : getpwnam_r(user.c_str(), &entry, scratch.data(), scratch.size(), &found);
    if (err == EINTR) continue;
    if (err == ERANGE && scratch.size() < kMaxPasswdBuffer) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    break;
  }
  if (!found || !entry.pw_dir || entry.pw_dir[0] == '\0') return std::nullopt;
  return std::string(entry.pw_dir);
}

// Environment variables and the home directory substituted into `pattern`, the output
// limited to `limit` characters. Once the output is full the rest of the pattern is not
// looked at.
Text substitute(std::string_view pattern, std::size_t limit) {
  std::string out;
  const auto append = [&](std::string_view text) {
    out.append(text.substr(0, limit - out.size()));
  };
  std::size_t pos = 0;
  while (pos < pattern.size() && out.size() < limit) {
    const char c = pattern[pos];
    if (c == '$') {
      ++pos;
      const Text name = extract(pattern, pos);
      if (!name) return std::nullopt;
      if (name->empty()) {
        out += '$';
        continue;
      }
      const char* value = std::getenv(name->c_str());
      if (!value) return std::nullopt;
      // The value may be far longer than anything we keep.
      append(std::string_view(value, strnlen(value, limit - out.size())));
    } else if (c == '{') {
      const Text braced = extract(pattern, pos);
      if (!braced) return std::nullopt;
      append(*braced);
    } else if (c == '}') {
      return std::nullopt;
    } else if (c == '~' && pos == 0) {
      ++pos;
      const Text user = extract(pattern, pos);
      if (!user) return std::nullopt;
      const Text home = home_directory(*user);
      if (!home) return std::nullopt;
      append(*home);
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

// Parameter `parno` of `text`: 0 before the first ',', n after the n-th ','.
std::optional<std::string_view> parameter(std::string_view text, std::int32_t parno) {
  if (parno < 0) return std::nullopt;
  std::size_t begin = 0;
  for (std::int32_t n = 0; n < parno; ++n) {
    const std::size_t comma = text.find(',', begin);
    if (comma == std::string_view::npos) return std::nullopt;
    begin = comma + 1;
  }
  const std::size_t end = text.find(',', begin);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Substitution into a full working buffer, parameter 0, and '/' for every backslash.
Text unix_name(std::string_view pattern) {
  Text name = substitute(pattern, kMaxLen);
  if (!name) return std::nullopt;
  name->resize(parameter(*name, 0)->size());
  std::replace(name->begin(), name->end(), '\\', '/');
  return name;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

Text current_directory() {
  std::string path(256, '\0');
  for (;;) {
    if (getcwd(path.data(), path.size())) {
      path.resize(std::strlen(path.c_str()));
      return path;
    }
    if (errno != ERANGE || path.size() >= kMaxCwdBuffer) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

// The directory `dir` as the current directory names it after changing into it: "." and
// ".." resolved, symbolic links followed. The process goes back through a descriptor of
// the directory it started in, which works even when that directory has been renamed or
// removed in the meantime. The process-wide current directory is changed for a moment;
// the system is single-threaded.
Text resolve_directory(const std::string& dir) {
  const Descriptor here(open(".", kHereFlags));
  if (here.fd < 0) return std::nullopt;
  if (chdir(dir.c_str()) != 0) return std::nullopt;
  Text resolved = current_directory();
  if (fchdir(here.fd) != 0) return std::nullopt;
  return resolved;
}

Text full_name(std::string_view pattern) {
  const Text name = unix_name(pattern);
  if (!name) return std::nullopt;
  if (*name == "/dev/null") return name;
  const std::size_t slash = name->rfind('/');
  Text dir;
  if (slash == std::string::npos) {
    dir = current_directory();
  } else {
    dir = resolve_directory(slash == 0 ? std::string("/") : name->substr(0, slash));
  }
  if (!dir) return std::nullopt;
  // Only the root ends in '/'; dropping it gives the root's files exactly one '/'.
  if (!dir->empty() && dir->back() == '/') dir->pop_back();
  std::string full = *dir + '/' + name->substr(slash == std::string::npos ? 0 : slash + 1);
  if (full.size() > kMaxLen) full.resize(kMaxLen);
  return full;
}

// The full name of `filename` for comparison; empty when there is none.
std::string compared_name(const char* filename) {
  if (!filename) return {};
  try {
    return full_name(cut(filename)).value_or(std::string());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// `name` with its '%' characters replaced by the digits of `number`: all '%' form one
// field, filled from the right, with zeros where the digits run out and a '-' in the first
// place for a negative number.
std::string with_number(std::string name, std::int32_t number) {
  const std::size_t first = name.find('%');
  if (first == std::string::npos) return name;
  // Unsigned, so that the magnitude of INT32_MIN does not overflow.
  std::uint32_t digits = static_cast<std::uint32_t>(number);
  if (number < 0) digits = 0u - digits;
  for (std::size_t pos = name.size(); pos-- > first;) {
    if (name[pos] != '%') continue;
    name[pos] = static_cast<char>('0' + digits % 10u);
    digits /= 10u;
  }
  if (number < 0) name[first] = '-';
  return name;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

char* filename_parameter(char* buffer, std::size_t buflen, const char* pattern,
                         std::int32_t parno) {
  return into_buffer(buffer, buflen, pattern, [parno](std::string_view text, std::size_t) -> Text {
    const auto part = parameter(text, parno);
    if (!part) return std::nullopt;
    return std::string(*part);
  });
}

char* env_subst(char* buffer, std::size_t buflen, const char* filepattern) {
  return into_buffer(buffer, buflen, filepattern, substitute);
}

char* filename_unix(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern,
                     [](std::string_view text, std::size_t) { return unix_name(text); });
}

char* filename_path(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern, [](std::string_view text, std::size_t) -> Text {
    Text name = unix_name(text);
    if (!name) return std::nullopt;
    const std::size_t slash = name->rfind('/');
    if (slash == std::string::npos) return std::string("./");
    name->resize(slash + 1);
    return name;
  });
}

char* filename_name(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern, [](std::string_view text, std::size_t) -> Text {
    Text name = unix_name(text);
    if (!name) return std::nullopt;
    const std::size_t slash = name->rfind('/');
    if (slash != std::string::npos) name->erase(0, slash + 1);
    return name;
  });
}

char* filename_body(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern, [](std::string_view text, std::size_t) -> Text {
    const std::string_view name = *parameter(text, 0);
    return std::string(name.substr(0, name.rfind('.')));
  });
}

char* filename_extension(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern, [](std::string_view text, std::size_t) -> Text {
    const std::string_view name = *parameter(text, 0);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::string();
    return std::string(name.substr(dot + 1));
  });
}

char* filename_full(char* buffer, std::size_t buflen, const char* pattern) {
  return into_buffer(buffer, buflen, pattern,
                     [](std::string_view text, std::size_t) { return full_name(text); });
}

int filename_has_pattern(const char* filename) {
  return filename && std::strchr(filename, '%') ? 1 : 0;
}

int filename_has_path(const char* filename) {
  return filename && std::strchr(filename, '/') ? 1 : 0;
}

char* filename_pattern(char* buffer, std::size_t buflen, const char* pattern, std::int32_t number) {
  // The pattern is cut to the buffer before the digits go in, so that the last '%' that
  // fits receives the last digit.
  return into_buffer(buffer, buflen, pattern, [number](std::string_view text, std::size_t limit) {
    return Text(with_number(std::string(text.substr(0, limit)), number));
  });
}

int filename_exists(const char* filename) {
  if (!filename) return 0;
  try {
    const Text name = unix_name(cut(filename));
    if (!name) return 0;
    const std::size_t slash = name->rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name->substr(0, slash + 1);
    const std::string entry = name->substr(slash == std::string::npos ? 0 : slash + 1);
    // The name is looked up in the listing rather than by the file's status: a symbolic
    // link that points nowhere is listed and so exists.
    const std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
    if (!listing) return 0;
    while (const dirent* e = readdir(listing.get())) {
      if (entry == e->d_name) return 1;
    }
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

int filename_compare(const char* filename1, const char* filename2) {
  const std::string full1 = compared_name(filename1);
  const std::string full2 = compared_name(filename2);
  return std::strcmp(full1.c_str(), full2.c_str());
}
