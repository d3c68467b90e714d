// Opening the files that the library reads and writes: regular files only (a FIFO or a
// device would block the open or the reads for good), opened without blocking, names from
// headers resolved beneath the directory of the data file, and written files locked against
// a second writer.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QMR_HAVE_OPENAT2_HEADER 1
#endif

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

constexpr const char* kOutside = "leads outside the directory of the data file";

// -1 with errno `err` and the reason `text` (the system's text for `err` when null).
int refuse(int err, const char* text, std::string* why) {
  if (why != nullptr) *why = text != nullptr ? text : std::strerror(err);
  errno = err;
  return -1;
}

// The system's memory devices that may stand in for a file: the null device (empty when read,
// swallowing what is written) and, for writing, the full device (every write fails), which
// is how write failures are tried out. Neither blocks.
bool usable_device(const struct stat& st, bool writing) {
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1) return false;
  return minor(st.st_rdev) == 3 || (writing && minor(st.st_rdev) == 7);
}

// Checks what `fd` refers to and puts it back into blocking mode; closes it and returns -1
// with `why` when it is not a regular file (nor a usable device).
int keep_regular(int fd, bool writing, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return refuse(err, nullptr, why);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return refuse(EISDIR, nullptr, why);
  }
  if (!S_ISREG(st.st_mode) && !usable_device(st, writing)) {
    close(fd);
    return refuse(EINVAL, "not a regular file", why);
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    return refuse(err, nullptr, why);
  }
  return fd;
}

// The path of what an open descriptor refers to, from the process's descriptor table.
bool descriptor_path(int fd, std::string& out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX + 1];
  const ssize_t n = readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return false;
  out.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

bool g_openat2_disabled = false;

}  // namespace

int open_regular(const std::string& path, int flags, std::string* why) {
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return refuse(errno, nullptr, why);
  return keep_regular(fd, (flags & O_ACCMODE) != O_RDONLY, why);
}

FilePtr open_regular_stream(const std::string& name) {
  const int fd = open_regular(name, O_RDONLY, nullptr);
  if (fd < 0) return nullptr;
  FilePtr file(fdopen(fd, "rb"));
  if (!file) close(fd);
  return file;
}

bool attach_read_only_channel(DataFile& file, FilePtr channel) {
  file.Channel = std::move(channel);
  file.Buffer.reset(new char[QmrBufferSize]);
  if (std::setvbuf(file.Channel.get(), file.Buffer.get(), _IOFBF, QmrBufferSize) != 0) {
    return false;
  }
  file.Flags.ExistingFile = true;
  file.Flags.ReadOnlyFile = true;
  return true;
}

int open_beneath(const std::string& directory, const std::string& name, std::string* why) {
  const int dirfd =
      open(directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return refuse(errno, nullptr, why);
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  bool resolved_beneath = false;
#if defined(QMR_HAVE_OPENAT2_HEADER) && defined(SYS_openat2)
  if (!g_openat2_disabled) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH;
    fd = static_cast<int>(syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
    if (fd >= 0) {
      resolved_beneath = true;
    } else if (errno == EXDEV) {
      close(dirfd);
      return refuse(EXDEV, kOutside, why);
    } else if (errno != ENOSYS && errno != EPERM && errno != EINVAL) {
      const int err = errno;
      close(dirfd);
      return refuse(err, nullptr, why);
    }
  }
#endif
  if (!resolved_beneath) {
    // Without openat2 the name is opened as it resolves, and what was opened must lie below
    // the directory: its resolved path begins with the directory's resolved path.
    fd = openat(dirfd, name.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      close(dirfd);
      return refuse(err, nullptr, why);
    }
    std::string dir_path;
    std::string file_path;
    const bool known = descriptor_path(dirfd, dir_path) && descriptor_path(fd, file_path);
    if (!dir_path.empty() && dir_path.back() != '/') dir_path += '/';
    if (!known || file_path.compare(0, dir_path.size(), dir_path) != 0) {
      close(fd);
      close(dirfd);
      return refuse(EXDEV, kOutside, why);
    }
  }
  close(dirfd);
  return keep_regular(fd, false, why);
}

LockResult lock_for_writing(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockResult::Locked;
  if (errno == EAGAIN || errno == EACCES) return LockResult::Busy;
  if (errno != EINVAL) return LockResult::Unsupported;
#endif
  // Kernels without locks per open file: flock, which also belongs to the open file and not
  // to the process (a POSIX record lock would be dropped when the process closes any other
  // descriptor of the file, for example a reader's).
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Locked;
  if (errno == EWOULDBLOCK) return LockResult::Busy;
  return LockResult::Unsupported;
}

void disable_openat2_for_tests(bool disabled) { g_openat2_disabled = disabled; }

}  // namespace qmrpack::detail
