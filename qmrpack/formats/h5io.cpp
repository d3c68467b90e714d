// HDF5 image stacks and NeXus master files as read-only qmr streams.

#include "qmrpack/formats/h5io.h"

#include <fcntl.h>
#include <hdf5.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qmrpack/dynload/dynload.h"
#include "qmrpack/formats/frames_internal.h"
#include "qmrpack/formats/h5chunk_internal.h"
#include "qmrpack/formats/h5io_internal.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

// ---- the HDF5 library, loaded when the first HDF5 file is opened ------------------------------
//
// The HDF5 library brings some forty shared libraries with it (network, security and
// compression layers): linked into the programs, their loading would add milliseconds to every
// start of every program, which mostly never meets an HDF5 file. It is loaded with dlopen when an
// HDF5 file is opened first; its functions and the type identifiers it exports are called and
// read through one table.

namespace {

#define VORN_H5_FUNCTIONS(X)      \
  X(H5open)                       \
  X(H5Aclose)                     \
  X(H5Aexists)                    \
  X(H5Aget_space)                 \
  X(H5Aget_type)                  \
  X(H5Aopen)                      \
  X(H5Aread)                      \
  X(H5Dclose)                     \
  X(H5Dget_create_plist)          \
  X(H5Dget_chunk_info_by_coord)   \
  X(H5Dget_space)                 \
  X(H5Dget_storage_size)          \
  X(H5Dget_type)                  \
  X(H5Dread)                      \
  X(H5Dvlen_reclaim)              \
  X(H5Eget_auto2)                 \
  X(H5Eset_auto2)                 \
  X(H5Fclose)                     \
  X(H5Fget_create_plist)          \
  X(H5Fopen)                      \
  X(H5Gclose)                     \
  X(H5Gopen2)                     \
  X(H5Idec_ref)                   \
  X(H5Iget_file_id)               \
  X(H5Iget_name)                  \
  X(H5Iget_type)                  \
  X(H5Iinc_ref)                   \
  X(H5Lexists)                    \
  X(H5Lget_info)                  \
  X(H5Lget_val)                   \
  X(H5Literate)                   \
  X(H5Lunpack_elink_val)          \
  X(H5Oget_info_by_name)          \
  X(H5Oopen)                      \
  X(H5Pclose)                     \
  X(H5Pcreate)                    \
  X(H5Pget_chunk)                 \
  X(H5Pget_external_count)        \
  X(H5Pget_filter2)               \
  X(H5Pget_layout)                \
  X(H5Pget_nfilters)              \
  X(H5Pget_userblock)             \
  X(H5Pget_virtual_count)         \
  X(H5Pget_virtual_dsetname)      \
  X(H5Pget_virtual_filename)      \
  X(H5Pset_file_locking)          \
  X(H5Sclose)                     \
  X(H5Screate)                    \
  X(H5Screate_simple)             \
  X(H5Sget_simple_extent_dims)    \
  X(H5Sget_simple_extent_ndims)   \
  X(H5Sget_simple_extent_npoints) \
  X(H5Sselect_hyperslab)          \
  X(H5Tclose)                     \
  X(H5Tcopy)                      \
  X(H5Tequal)                     \
  X(H5Tget_class)                 \
  X(H5Tget_cset)                  \
  X(H5Tget_order)                 \
  X(H5Tget_sign)                  \
  X(H5Tget_size)                  \
  X(H5Tis_variable_str)           \
  X(H5Tset_cset)                  \
  X(H5Tset_size)                  \
  X(H5Zfilter_avail)

#define VORN_H5_GLOBALS(X) \
  X(H5T_NATIVE_FLOAT_g)    \
  X(H5T_NATIVE_DOUBLE_g)   \
  X(H5T_NATIVE_INT8_g)     \
  X(H5T_NATIVE_UINT8_g)    \
  X(H5T_NATIVE_INT16_g)    \
  X(H5T_NATIVE_UINT16_g)   \
  X(H5T_NATIVE_INT32_g)    \
  X(H5T_NATIVE_UINT32_g)   \
  X(H5T_NATIVE_INT64_g)    \
  X(H5T_NATIVE_UINT64_g)   \
  X(H5T_C_S1_g)            \
  X(H5P_CLS_FILE_ACCESS_ID_g)

struct Hdf5Library {
#define VORN_H5_FUNCTION_FIELD(name) decltype(&::name) name = nullptr;
  VORN_H5_FUNCTIONS(VORN_H5_FUNCTION_FIELD)
#undef VORN_H5_FUNCTION_FIELD
#define VORN_H5_GLOBAL_FIELD(name) const hid_t* name = nullptr;
  VORN_H5_GLOBALS(VORN_H5_GLOBAL_FIELD)
#undef VORN_H5_GLOBAL_FIELD
};

Hdf5Library& hdf5() {
  static Hdf5Library library;
  return library;
}

// Loads the library and fills the table, once per process; empty, or why it failed.
const std::string& load_hdf5() {
  static const std::string failure = []() -> std::string {
    Hdf5Library& l = hdf5();
    // The globals are looked up in the program first: a program that links the library itself
    // (a benchmark beside its peer) holds copies of them, which the library then uses instead
    // of its own.
#define VORN_H5_FUNCTION_SYMBOL(name) {#name, qmrpack::dyn_slot(l.name), false},
#define VORN_H5_GLOBAL_SYMBOL(name) {#name, qmrpack::dyn_slot(l.name), true},
    const qmrpack::DynSymbol symbols[] = {VORN_H5_FUNCTIONS(VORN_H5_FUNCTION_SYMBOL)
                                              VORN_H5_GLOBALS(VORN_H5_GLOBAL_SYMBOL)};
#undef VORN_H5_FUNCTION_SYMBOL
#undef VORN_H5_GLOBAL_SYMBOL
    std::string why = qmrpack::dyn_load(VORN_HDF5_LIBRARY, symbols, std::size(symbols));
    if (!why.empty()) return why;
    // The exported type identifiers are set when the library initialises itself.
    if (l.H5open() < 0) return "the library does not initialise";
    return "";
  }();
  return failure;
}

}  // namespace

// The library's identifier macros read its globals directly (and initialise the library first):
// here they read them through the table.
#undef H5T_NATIVE_FLOAT
#define H5T_NATIVE_FLOAT (*hdf5().H5T_NATIVE_FLOAT_g)
#undef H5T_NATIVE_DOUBLE
#define H5T_NATIVE_DOUBLE (*hdf5().H5T_NATIVE_DOUBLE_g)
#undef H5T_NATIVE_INT8
#define H5T_NATIVE_INT8 (*hdf5().H5T_NATIVE_INT8_g)
#undef H5T_NATIVE_UINT8
#define H5T_NATIVE_UINT8 (*hdf5().H5T_NATIVE_UINT8_g)
#undef H5T_NATIVE_INT16
#define H5T_NATIVE_INT16 (*hdf5().H5T_NATIVE_INT16_g)
#undef H5T_NATIVE_UINT16
#define H5T_NATIVE_UINT16 (*hdf5().H5T_NATIVE_UINT16_g)
#undef H5T_NATIVE_INT32
#define H5T_NATIVE_INT32 (*hdf5().H5T_NATIVE_INT32_g)
#undef H5T_NATIVE_UINT32
#define H5T_NATIVE_UINT32 (*hdf5().H5T_NATIVE_UINT32_g)
#undef H5T_NATIVE_INT64
#define H5T_NATIVE_INT64 (*hdf5().H5T_NATIVE_INT64_g)
#undef H5T_NATIVE_UINT64
#define H5T_NATIVE_UINT64 (*hdf5().H5T_NATIVE_UINT64_g)
#undef H5T_C_S1
#define H5T_C_S1 (*hdf5().H5T_C_S1_g)
#undef H5F_ACC_RDONLY
#define H5F_ACC_RDONLY 0x0000u  // as the header defines it, without its version check
#undef H5P_FILE_ACCESS
#define H5P_FILE_ACCESS (*hdf5().H5P_CLS_FILE_ACCESS_ID_g)

namespace qmrpack::detail {

namespace {

constexpr const char* kOpenPrefix = "ERROR: open_as_h5_file:";
constexpr const char* kReadPrefix = "ERROR: get_binary_array:";
constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
// Links (soft or external) followed one after the other to reach one object: a cycle of links
// ends here instead of recursing for ever. A master may have any number of links side by side.
constexpr int kMaxLinks = 64;
// A chunk of several frames is decoded by the reader only up to this size (it keeps the decoded
// chunk and its stored bytes, so a reader holds at most about twice this): larger ones go
// through the library's pipeline.
constexpr std::size_t kMaxDecodedChunk = std::size_t{512} << 20;

// kMaxDecodedChunk, or what a test set instead.
std::size_t& decoded_chunk_limit() {
  static std::size_t limit = kMaxDecodedChunk;
  return limit;
}
// hc / e in eV m: a photon energy in eV gives the wavelength in metres.
constexpr double kHcOverE = 6.62607015e-34 * 299792458.0 / 1.602176634e-19;

// ---- identifiers -----------------------------------------------------------------------------

// Owns one HDF5 identifier and closes it with the function of its kind.
class Hid {
 public:
  Hid() = default;
  explicit Hid(hid_t id) : id_(id) {}
  Hid(Hid&& other) noexcept : id_(other.release()) {}
  Hid& operator=(Hid&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  ~Hid() { reset(); }
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }
  hid_t release() {
    const hid_t id = id_;
    id_ = -1;
    return id;
  }
  void reset(hid_t id = -1) {
    if (id_ >= 0) close_id(id_);
    id_ = id;
  }
  // A second reference to the same object.
  Hid share() const {
    if (id_ >= 0 && hdf5().H5Iinc_ref(id_) >= 0) return Hid(id_);
    return Hid();
  }

 private:
  static void close_id(hid_t id) {
    switch (hdf5().H5Iget_type(id)) {
      case H5I_FILE:
        hdf5().H5Fclose(id);
        break;
      case H5I_GROUP:
        hdf5().H5Gclose(id);
        break;
      case H5I_DATASET:
        hdf5().H5Dclose(id);
        break;
      case H5I_DATASPACE:
        hdf5().H5Sclose(id);
        break;
      case H5I_DATATYPE:
        hdf5().H5Tclose(id);
        break;
      case H5I_ATTR:
        hdf5().H5Aclose(id);
        break;
      case H5I_GENPROP_LST:
        hdf5().H5Pclose(id);
        break;
      case H5I_BADID:
        // The library has closed everything already: a stream released while the process
        // ends, after the library's own end.
        break;
      default:
        hdf5().H5Idec_ref(id);
        break;
    }
  }

  hid_t id_ = -1;
};

// The floating-point environment is restored when a call into the library ends: some of the
// distribution's filter plugins are built for fast arithmetic and switch the whole process to
// flushing subnormal numbers to zero when the library loads them (as it does all of them when it
// looks for a filter), which would change the program's float results from then on.
class KeepFloatEnvironment {
 public:
  KeepFloatEnvironment() { saved_ = std::fegetenv(&env_) == 0; }
  ~KeepFloatEnvironment() {
    if (saved_) std::fesetenv(&env_);
  }
  KeepFloatEnvironment(const KeepFloatEnvironment&) = delete;
  KeepFloatEnvironment& operator=(const KeepFloatEnvironment&) = delete;

 private:
  std::fenv_t env_{};
  bool saved_ = false;
};

// The HDF5 library prints its error stack on standard error by itself; that is debugging
// output here, shown only while the library's debug level is on. The previous handler is
// restored when the call ends.
class QuietErrors {
 public:
  QuietErrors() {
    hdf5().H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    if (qmrio_debug_level() == 0) hdf5().H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietErrors() { hdf5().H5Eset_auto2(H5E_DEFAULT, func_, data_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

// ---- texts -----------------------------------------------------------------------------------

// The shortest text that reads back as `value`.
template <class T>
std::string shortest(T value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool has_dotdot(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out = resolved;
  std::free(resolved);
  return out;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- containment ---------------------------------------------------------------------------
//
// The HDF5 library is not safe on damaged or hostile files: its parsers crash, loop or allocate
// without bound on some of them. What it does first with a file (the open, which parses the
// metadata the reader looks at) and every read through its own pipeline runs first in a child
// process made by fork, with limits on memory and time; the child hands its result over
// through shared memory. Its crash, hang or exhaustion then ends as one line of the reader.

// Time and resident memory that one contained call may take. The memory is watched from this
// process, not limited in the child: a child whose allocation failed under a limit could still
// succeed (the library gives up on parts it need not have), and this process would then take
// the memory itself when it opens the file.
constexpr double kContainedSeconds = 5.0;
constexpr std::uint64_t kContainedBytes = std::uint64_t{768} << 20;

struct HelperLimits {
  double seconds = kContainedSeconds;
  std::uint64_t bytes = kContainedBytes;
};

HelperLimits& helper_limits() {
  static HelperLimits limits;
  return limits;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Resident bytes of process `pid`; 0 when they cannot be read.
std::uint64_t resident_bytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = "";
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The threads that read frames ahead (H5Source::read_ahead) that have not ended their work. A
// helper process is made only while none works, so that the copy of the process that fork
// makes holds no thread's work half done.
// The threads are detached: each tells its end here.
// The one thread of the process that reads frames ahead, made on first use and never joined
// (as the background writer's), with its queue of reads.
struct AheadThreads {
  pid_t owner = getpid();
  std::mutex mutex;
  std::condition_variable idle;
  int working = 0;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool started = false;

  // Queues `job` for the thread, starting it first where it does not run yet. Throws
  // std::system_error when the thread cannot be made.
  void submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started) {
      std::thread([this] {
        // The program's loops keep the pool meanwhile. A frame read ahead is decoded on
        // threads of the reader's own, one for every two of the program's (one to four), so
        // that it is done while a program on many threads computes the frame before.
        workers_give_this_thread(std::clamp(workers_count() / 2, 1, 4));
        std::unique_lock<std::mutex> held(mutex);
        for (;;) {
          wake.wait(held, [this] { return !jobs.empty(); });
          std::function<void()> next = std::move(jobs.front());
          jobs.pop_front();
          held.unlock();
          next();
          held.lock();
        }
      }).detach();
      started = true;
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
  }
};

AheadThreads& ahead_threads() {
  // Never destroyed: the threads use it to their end. A child made by fork has none of the
  // threads, and takes a new one (the copy may hold a lock of a thread that does not exist).
  static AheadThreads* threads = new AheadThreads;
  if (threads->owner != getpid()) threads = new AheadThreads;
  return *threads;
}

// Runs `work` in a child process. Returns 1 when the child ran it to its end and it returned
// true, 0 when it returned false (its text in `why`), -1 when the child crashed, hung or ran
// out of memory (`why` says which).
int contained(const std::function<bool(std::string*)>& work, std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "no pipe for the HDF5 library's helper process";
    return -1;
  }
  {
    AheadThreads& threads = ahead_threads();
    std::unique_lock<std::mutex> lock(threads.mutex);
    threads.idle.wait(lock, [&threads] { return threads.working == 0; });
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    *why = "no helper process for the HDF5 library";
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    // The library's own reports of a file it cannot handle are not the program's output.
    if (qmrio_debug_level() == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
    rlimit r{};
    r.rlim_cur = r.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &r);
    r.rlim_cur = r.rlim_max = static_cast<rlim_t>(helper_limits().seconds) + 1;
    setrlimit(RLIMIT_CPU, &r);
    std::string text;
    bool ok = false;
    try {
      ok = work(&text);
    } catch (...) {
      ok = false;
      text = "the HDF5 library runs out of memory on it";
    }
    const std::size_t n = std::min<std::size_t>(text.size(), 4000);
    if (n > 0 && write(fds[1], text.data(), n) < 0) ok = false;
    _exit(ok ? 10 : 11);
  }
  close(fds[1]);
  std::string text;
  const HelperLimits limits = helper_limits();
  const double deadline = seconds_now() + limits.seconds;
  bool late = false;
  bool large = false;
  for (;;) {
    const double left = deadline - seconds_now();
    if (left <= 0) {
      late = true;
      break;
    }
    if (resident_bytes(pid) > limits.bytes) {
      large = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, std::min(static_cast<int>(left * 1000) + 1, 10));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[512];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child closed its end: it has ended
    text.append(buf, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (late || large) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *why = late ? "the HDF5 library does not finish with it within " +
                      seconds_text(limits.seconds) + " s"
                : "the HDF5 library takes more than " + std::to_string(limits.bytes >> 20) +
                      " MiB on it";
    return -1;
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = "the HDF5 library's helper process is lost";
      return -1;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 10) return 1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 11) {
    *why = text;
    return 0;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
    *why = "the HDF5 library does not finish with it within " + seconds_text(limits.seconds) + " s";
  } else if (WIFSIGNALED(status)) {
    *why = "the HDF5 library fails on it (signal " + std::to_string(WTERMSIG(status)) + ")";
  } else {
    *why = "the HDF5 library fails on it (exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return -1;
}

// ---- data types --------------------------------------------------------------------------

// A stored type of the qmr library with the native HDF5 type that reads into it.
struct TypeMap {
  int data_type = InvalidDataType;
  hid_t mem_type = -1;
};

TypeMap map_type(hid_t type) {
  const H5T_class_t cls = hdf5().H5Tget_class(type);
  const std::size_t size = hdf5().H5Tget_size(type);
  if (cls == H5T_INTEGER) {
    const bool sign = hdf5().H5Tget_sign(type) == H5T_SGN_2;
    switch (size) {
      case 1:
        return sign ? TypeMap{SignedByte, H5T_NATIVE_INT8}
                    : TypeMap{UnsignedByte, H5T_NATIVE_UINT8};
      case 2:
        return sign ? TypeMap{SignedShort, H5T_NATIVE_INT16}
                    : TypeMap{UnsignedShort, H5T_NATIVE_UINT16};
      case 4:
        return sign ? TypeMap{SignedInteger, H5T_NATIVE_INT32}
                    : TypeMap{UnsignedInteger, H5T_NATIVE_UINT32};
      case 8:
        return sign ? TypeMap{Signed64, H5T_NATIVE_INT64} : TypeMap{Unsigned64, H5T_NATIVE_UINT64};
      default:
        return {};
    }
  }
  if (cls == H5T_FLOAT) {
    if (size == 4) return {FloatValue, H5T_NATIVE_FLOAT};
    if (size == 8) return {DoubleValue, H5T_NATIVE_DOUBLE};
  }
  return {};
}

// The dummy of a stored type: a value that valid data of the type cannot take. The largest
// value of an unsigned counter is its overflow value; counts are never as negative as the
// smallest value of a signed type; the lowest finite float lies far below any measured
// intensity (and stays finite when it is read as float).
template <class T>
T dummy_of() {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(-FLT_MAX);
  } else if constexpr (std::is_unsigned_v<T>) {
    return std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::min();
  }
}

template <class T>
std::string dummy_text() {
  if constexpr (std::is_floating_point_v<T>) {
    return shortest(dummy_of<T>());
  } else if constexpr (std::is_unsigned_v<T>) {
    return std::to_string(static_cast<unsigned long long>(dummy_of<T>()));
  } else {
    return std::to_string(static_cast<long long>(dummy_of<T>()));
  }
}

// Calls `f` with a null pointer of the machine type of stored type `data_type`.
template <class F>
bool with_type(int data_type, F&& f) {
  switch (data_type) {
    case UnsignedByte:
      f(static_cast<std::uint8_t*>(nullptr));
      return true;
    case SignedByte:
      f(static_cast<std::int8_t*>(nullptr));
      return true;
    case UnsignedShort:
      f(static_cast<std::uint16_t*>(nullptr));
      return true;
    case SignedShort:
      f(static_cast<std::int16_t*>(nullptr));
      return true;
    case UnsignedInteger:
      f(static_cast<std::uint32_t*>(nullptr));
      return true;
    case SignedInteger:
      f(static_cast<std::int32_t*>(nullptr));
      return true;
    case Unsigned64:
      f(static_cast<std::uint64_t*>(nullptr));
      return true;
    case Signed64:
      f(static_cast<std::int64_t*>(nullptr));
      return true;
    case FloatValue:
      f(static_cast<float*>(nullptr));
      return true;
    case DoubleValue:
      f(static_cast<double*>(nullptr));
      return true;
    default:
      return false;
  }
}

// The tolerance that goes with dummy `d` as the image layer derives it: max(0.1, |d| 1e-5)
// in float.
std::string ddummy_text(const std::string& dummy) {
  const auto d = static_cast<float>(std::strtod(dummy.c_str(), nullptr));
  const double scaled = static_cast<double>(d > 0.0F ? d : -d) * 1e-5;
  return shortest(static_cast<float>(scaled > 0.1 ? scaled : 0.1));
}

// Replaces by the dummy the masked pixels, the values above the saturation value and (in
// floating-point data) the values that are not finite.
template <class T>
void apply_dummies(T* data, std::size_t n, const std::vector<std::size_t>& masked, bool saturation,
                   double limit) {
  const T dummy = dummy_of<T>();
  if constexpr (std::is_floating_point_v<T>) {
    const T top = saturation
                      ? static_cast<T>(std::min<double>(limit, std::numeric_limits<T>::max()))
                      : std::numeric_limits<T>::max();
    // Written so that NaN fails the comparison and becomes the dummy too.
    for (std::size_t i = 0; i < n; ++i) {
      const T v = data[i];
      data[i] = (v <= top && v >= -std::numeric_limits<T>::max()) ? v : dummy;
    }
  } else if (saturation) {
    // Values above the saturation value; a limit beyond the type's range catches none.
    const double lowest = static_cast<double>(std::numeric_limits<T>::min());
    const double highest = static_cast<double>(std::numeric_limits<T>::max());
    if (!(limit >= highest)) {
      if (limit < lowest) {
        std::fill(data, data + n, dummy);
      } else {
        const T top = static_cast<T>(std::floor(limit));
        for (std::size_t i = 0; i < n; ++i) data[i] = data[i] > top ? dummy : data[i];
      }
    }
  }
  for (const std::size_t i : masked) data[i] = dummy;
}

// The last frame decoded directly by any stream, kept once frames are asked for twice in a row.
struct LastFrame {
  bool repeats = false;
  std::string read;  // the key of the frame read last
  std::string held;  // the key of the frame in `data`, empty for none
  std::vector<unsigned char> data;
};

LastFrame& last_frame() {
  static LastFrame last;
  return last;
}

// Copies `len` bytes on the worker threads, in pieces of whole huge pages.
void copy_parallel(unsigned char* to, const unsigned char* from, std::size_t len) {
  constexpr std::int64_t kPiece = std::int64_t{2} << 20;
  workers_for_chunks(static_cast<std::int64_t>(len), kPiece,
                     [=](std::int64_t begin, std::int64_t end) {
                       std::memcpy(to + begin, from + begin, static_cast<std::size_t>(end - begin));
                     });
}

// ---- opening -------------------------------------------------------------------------------

// An open object and the real path of the file it lies in.
struct Node {
  Hid id;
  std::string file;

  Node share() const { return Node{id.share(), file}; }
  explicit operator bool() const { return static_cast<bool>(id); }
};

// The images of one dataset.
struct Part {
  Hid dataset;
  std::string name;  // for messages
  // Real paths of the file that holds the dataset and of the sources of a virtual one.
  std::vector<std::string> files;
  QmrLong first = 1;  // image number of its first frame
  QmrLong frames = 0;
  int rank = 0;
  hsize_t rows = 0;
  hsize_t columns = 0;
  TypeMap type;
  // Frames stored in chunks of whole frames in a pipeline decoded here are read as stored
  // chunks and decoded by the reader itself (in parallel, with every size checked); others go
  // through the library's own pipeline.
  bool direct = false;
  ChunkCodec codec = ChunkCodec::kNone;
  hsize_t chunk_frames = 1;  // frames per chunk of a direct part
  // The file of the dataset, opened here: stored chunks are read from it by their addresses
  // (the library's own direct read of a chunk trusts sizes of the file that can disagree).
  std::shared_ptr<const int> fd;
  // The source files of a virtual dataset as they were checked. The library opens them again by
  // name when it reads: they are held open here, and every read first makes sure that each name
  // still leads to the file that was checked.
  struct Source {
    std::string named;  // the path the library opens
    std::string real;
    dev_t device = 0;
    ino_t inode = 0;
    Hid held;  // the source dataset
  };
  std::vector<Source> sources;
};

// The stored chunk that begins with the frame at `index` of the part: its address and size in
// the file, and the mask of the filters it skipped. False where the chunk was never written (it
// holds the fill value, which the library supplies) or cannot be located.
bool locate_chunk(const Part& part, hsize_t index, haddr_t* address, hsize_t* stored,
                  unsigned* skipped) {
  const hsize_t offset[3] = {index, 0, 0};
  *address = HADDR_UNDEF;
  *stored = 0;
  *skipped = 0;
  return hdf5().H5Dget_chunk_info_by_coord(part.dataset.get(), offset, skipped, address, stored) >=
             0 &&
         *stored != 0 && *address != HADDR_UNDEF;
}

// What an open collects; `error` is the first failure.
struct Opening {
  std::string name;  // as the caller gave it
  std::string root;  // real path of the directory of the named file
  Hid fapl;
  int links = 0;  // of the chain being followed
  std::string error;

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
};

Hid open_h5(Opening& o, const std::string& path) {
  Hid file(hdf5().H5Fopen(path.c_str(), H5F_ACC_RDONLY, o.fapl.get()));
  if (!file) o.fail(path + " cannot be read as an HDF5 file (truncated or damaged)");
  return file;
}

// The real path of file `name` that a link of the file `from` leads to, which must lie
// beneath the directory of the named file; "" on failure.
std::string linked_file(Opening& o, const std::string& from, const std::string& name,
                        const std::string& what) {
  if (name.empty() || name.front() == '/' || has_dotdot(name)) {
    o.fail(what + " to \"" + name + "\" is refused: it leads outside the directory of " + o.name);
    return std::string();
  }
  const std::string path = directory_of(from) + "/" + name;
  const std::string real = real_path(path);
  if (real.empty() || !is_regular(real)) {
    o.fail(what + " to \"" + name + "\" leads to no file (" + path + ")");
    return std::string();
  }
  if (real.compare(0, o.root.size() + 1, o.root + "/") != 0) {
    o.fail(what + " to \"" + name + "\" is refused: it leads outside the directory of " + o.name);
    return std::string();
  }
  return real;
}

// The path of an open object in its file, for messages.
std::string object_path(hid_t id) {
  const ssize_t n = hdf5().H5Iget_name(id, nullptr, 0);
  if (n <= 0) return "?";
  std::vector<char> name(static_cast<std::size_t>(n) + 1, '\0');
  hdf5().H5Iget_name(id, name.data(), name.size());
  return name.data();
}

bool is_group(hid_t id) {
  const H5I_type_t t = hdf5().H5Iget_type(id);
  return t == H5I_GROUP || t == H5I_FILE;
}

Node walk(Opening& o, const Node& start, const std::string& path);

// The object that link `name` of group `group` leads to, following soft and external links
// here, so that every file reached is checked.
Node follow(Opening& o, const Node& group, const std::string& name, const std::string& shown) {
  H5L_info_t info;
  if (hdf5().H5Lget_info(group.id.get(), name.c_str(), &info, H5P_DEFAULT) < 0) {
    o.fail("no object " + shown);
    return Node{};
  }
  if (info.type == H5L_TYPE_HARD) {
    Node next{Hid(hdf5().H5Oopen(group.id.get(), name.c_str(), H5P_DEFAULT)), group.file};
    if (!next) o.fail(shown + " cannot be opened");
    return next;
  }
  if (info.type != H5L_TYPE_SOFT && info.type != H5L_TYPE_EXTERNAL) {
    o.fail("the link " + shown + " is of a kind that is not followed");
    return Node{};
  }
  if (o.links >= kMaxLinks) {
    o.fail("more than " + std::to_string(kMaxLinks) + " links lead to " + shown);
    return Node{};
  }
  // The links followed from here on belong to this chain.
  struct Depth {
    int& links;
    explicit Depth(int& l) : links(++l) {}
    ~Depth() { --links; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth(o.links);
  std::vector<char> value(info.u.val_size + 1, '\0');
  if (hdf5().H5Lget_val(group.id.get(), name.c_str(), value.data(), info.u.val_size, H5P_DEFAULT) <
      0) {
    o.fail("the link " + shown + " cannot be read");
    return Node{};
  }
  if (info.type == H5L_TYPE_SOFT) return walk(o, group, std::string(value.data()));
  unsigned flags = 0;
  const char* file_name = nullptr;
  const char* object = nullptr;
  if (hdf5().H5Lunpack_elink_val(value.data(), info.u.val_size, &flags, &file_name, &object) < 0 ||
      file_name == nullptr || object == nullptr) {
    o.fail("the external link " + shown + " cannot be read");
    return Node{};
  }
  const std::string real = linked_file(o, group.file, file_name, "the external link " + shown);
  if (real.empty()) return Node{};
  Hid file = open_h5(o, real);
  if (!file) return Node{};
  // The file stays open as long as an object in it is open.
  Node root{Hid(hdf5().H5Gopen2(file.get(), "/", H5P_DEFAULT)), real};
  if (!root) {
    o.fail(real + " cannot be read as an HDF5 file (truncated or damaged)");
    return Node{};
  }
  return walk(o, root, object);
}

// The object at `path` from `start` (from the root of its file when `path` is absolute).
Node walk(Opening& o, const Node& start, const std::string& path) {
  Node current;
  if (!path.empty() && path.front() == '/') {
    current = Node{Hid(hdf5().H5Gopen2(start.id.get(), "/", H5P_DEFAULT)), start.file};
  } else {
    current = start.share();
  }
  if (!current) {
    o.fail("no object " + path);
    return Node{};
  }
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (!is_group(current.id.get())) {
      o.fail("no object " + path + " (" + name + " is inside something that is no group)");
      return Node{};
    }
    Node next = follow(o, current, name, path);
    if (!next) return Node{};
    current = std::move(next);
  }
  return current;
}

// Whether group `group` has a link `name` (false for names that are no single link).
bool has_link(const Node& group, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      !is_group(group.id.get())) {
    return false;
  }
  return hdf5().H5Lexists(group.id.get(), name.c_str(), H5P_DEFAULT) > 0;
}

// Reads a scalar string (fixed or variable length) through `read` (memory type, buffer).
template <class Read>
bool read_string(hid_t type, hid_t space, Read&& read, std::string* out) {
  if (hdf5().H5Tget_class(type) != H5T_STRING || hdf5().H5Sget_simple_extent_npoints(space) != 1)
    return false;
  if (hdf5().H5Tis_variable_str(type) > 0) {
    Hid mem(hdf5().H5Tcopy(H5T_C_S1));
    if (!mem || hdf5().H5Tset_size(mem.get(), H5T_VARIABLE) < 0 ||
        hdf5().H5Tset_cset(mem.get(), hdf5().H5Tget_cset(type)) < 0) {
      return false;
    }
    char* text = nullptr;
    if (read(mem.get(), static_cast<void*>(&text)) < 0) return false;
    *out = text != nullptr ? text : "";
    Hid scalar(hdf5().H5Screate(H5S_SCALAR));
    hdf5().H5Dvlen_reclaim(mem.get(), scalar.get(), H5P_DEFAULT, &text);
  } else {
    const std::size_t size = hdf5().H5Tget_size(type);
    if (size == 0 || size > 65536) return false;
    std::vector<char> text(size + 1, '\0');
    Hid mem(hdf5().H5Tcopy(type));
    if (!mem || read(mem.get(), static_cast<void*>(text.data())) < 0) return false;
    *out = text.data();
    while (!out->empty() && out->back() == ' ') out->pop_back();
  }
  return true;
}

bool string_attribute(hid_t object, const char* name, std::string* out) {
  if (hdf5().H5Aexists(object, name) <= 0) return false;
  Hid attr(hdf5().H5Aopen(object, name, H5P_DEFAULT));
  if (!attr) return false;
  Hid type(hdf5().H5Aget_type(attr.get()));
  Hid space(hdf5().H5Aget_space(attr.get()));
  if (!type || !space) return false;
  return read_string(
      type.get(), space.get(),
      [&](hid_t mem, void* buf) { return hdf5().H5Aread(attr.get(), mem, buf); }, out);
}

// The member `name` of `group` when it is a dataset; an empty node (and no failure) when there
// is none; a link that leads nowhere or outside the directory fails the open.
Node member_dataset(Opening& o, const Node& group, const std::string& name) {
  if (!group || !has_link(group, name)) return Node{};
  Node node = follow(o, group, name, name);
  if (node && hdf5().H5Iget_type(node.id.get()) != H5I_DATASET) return Node{};
  return node;
}

Node member_group(Opening& o, const Node& group, const std::string& name) {
  if (!group || !has_link(group, name)) return Node{};
  Node node = follow(o, group, name, name);
  if (node && !is_group(node.id.get())) return Node{};
  return node;
}

// A number of one element and its "units" attribute.
bool member_number(Opening& o, const Node& group, const std::string& name, double* value,
                   std::string* units) {
  Node node = member_dataset(o, group, name);
  if (!node) return false;
  Hid type(hdf5().H5Dget_type(node.id.get()));
  Hid space(hdf5().H5Dget_space(node.id.get()));
  if (!type || !space || hdf5().H5Sget_simple_extent_npoints(space.get()) != 1) return false;
  const H5T_class_t cls = hdf5().H5Tget_class(type.get());
  if (cls != H5T_INTEGER && cls != H5T_FLOAT) return false;
  if (hdf5().H5Dread(node.id.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, value) < 0) {
    return false;
  }
  if (!std::isfinite(*value)) return false;
  units->clear();
  string_attribute(node.id.get(), "units", units);
  return true;
}

bool member_text(Opening& o, const Node& group, const std::string& name, std::string* out) {
  Node node = member_dataset(o, group, name);
  if (!node) return false;
  Hid type(hdf5().H5Dget_type(node.id.get()));
  Hid space(hdf5().H5Dget_space(node.id.get()));
  if (!type || !space) return false;
  return read_string(
      type.get(), space.get(),
      [&](hid_t mem, void* buf) {
        return hdf5().H5Dread(node.id.get(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
      },
      out);
}

herr_t collect_name(hid_t, const char* name, const H5L_info_t*, void* data) {
  try {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// The names of the links of `group` in the order of their names.
std::vector<std::string> link_names(const Node& group) {
  std::vector<std::string> names;
  if (!is_group(group.id.get())) return names;
  hsize_t index = 0;
  if (hdf5().H5Literate(group.id.get(), H5_INDEX_NAME, H5_ITER_INC, &index, collect_name, &names) <
      0) {
    names.clear();
  }
  return names;
}

// The group of NeXus class `nx_class` in `group`: the one its attribute `attribute` names (when
// given), else the first member group of that class (by name), else the member `fallback`.
Node class_group(Opening& o, const Node& group, const char* attribute, const char* nx_class,
                 const char* fallback) {
  if (!group) return Node{};
  std::string named;
  if (attribute != nullptr && string_attribute(group.id.get(), attribute, &named)) {
    Node node = member_group(o, group, named);
    if (node || !o.error.empty()) return node;
  }
  for (const std::string& name : link_names(group)) {
    H5L_info_t info;
    if (hdf5().H5Lget_info(group.id.get(), name.c_str(), &info, H5P_DEFAULT) < 0 ||
        info.type != H5L_TYPE_HARD) {
      continue;
    }
    H5O_info_t object;
    if (hdf5().H5Oget_info_by_name(group.id.get(), name.c_str(), &object, H5P_DEFAULT) < 0 ||
        object.type != H5O_TYPE_GROUP) {
      continue;
    }
    Hid member(hdf5().H5Gopen2(group.id.get(), name.c_str(), H5P_DEFAULT));
    std::string cls;
    if (member && string_attribute(member.get(), "NX_class", &cls) && cls == nx_class) {
      return Node{std::move(member), group.file};
    }
  }
  return member_group(o, group, fallback);
}

// Factor from a length unit to metres; 0 for a text that is no length unit known here.
double metres_per(std::string unit) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    double factor;
  };
  static const Row rows[] = {
      {"m", 1.0},           {"meter", 1.0},        {"metre", 1.0},        {"meters", 1.0},
      {"metres", 1.0},      {"cm", 1e-2},          {"mm", 1e-3},          {"millimeter", 1e-3},
      {"millimetre", 1e-3}, {"millimeters", 1e-3}, {"millimetres", 1e-3}, {"um", 1e-6},
      {"\xc2\xb5m", 1e-6},  {"micron", 1e-6},      {"microns", 1e-6},     {"micrometer", 1e-6},
      {"micrometre", 1e-6}, {"micrometers", 1e-6}, {"micrometres", 1e-6}, {"nm", 1e-9},
      {"nanometer", 1e-9},  {"nanometre", 1e-9},   {"nanometers", 1e-9},  {"nanometres", 1e-9},
      {"a", 1e-10},         {"\xc3\x85", 1e-10},   {"angstrom", 1e-10},   {"angstroms", 1e-10},
      {"pm", 1e-12},
  };
  for (const Row& row : rows) {
    if (unit == row.name) return row.factor;
  }
  return 0.0;
}

// Factor from an energy unit to eV; 0 for an unknown unit (case matters: meV and MeV).
double ev_per(const std::string& unit) {
  if (unit == "eV" || unit == "ev") return 1.0;
  if (unit == "keV" || unit == "kev") return 1e3;
  if (unit == "meV") return 1e-3;
  if (unit == "MeV") return 1e6;
  if (unit == "J") return 1.0 / 1.602176634e-19;
  return 0.0;
}

bool pixel_unit(const std::string& unit) {
  return unit.empty() || unit == "pixel" || unit == "pixels" || unit == "px";
}

void unknown_unit(const Opening& o, const std::string& unit, const char* what) {
  std::fprintf(stderr,
               "WARNING: open_as_h5_file: %s: unit \"%s\" of %s is not known; the value "
               "is left out\n",
               o.name.c_str(), unit.c_str(), what);
}

// A length in metres, with `fallback` the unit of a value without units.
bool member_length(Opening& o, const Node& group, const char* name, double fallback,
                   double* metres) {
  double value = 0.0;
  std::string units;
  if (!member_number(o, group, name, &value, &units)) return false;
  const double factor = units.empty() ? fallback : metres_per(units);
  if (factor == 0.0) {
    unknown_unit(o, units, name);
    return false;
  }
  *metres = value * factor;
  return true;
}

struct Metadata {
  std::vector<std::pair<std::string, std::string>> keys;  // geometry and title
  // Pixel mask (row-major indices of non-zero pixels) and its shape; rows 0 without a mask.
  std::vector<std::size_t> masked;
  hsize_t mask_rows = 0;
  hsize_t mask_columns = 0;
  bool have_mask = false;
  bool saturation = false;
  double saturation_value = 0.0;
};

bool read_mask(Opening& o, Node mask, const std::vector<Part>& parts, Metadata& m) {
  Hid space(hdf5().H5Dget_space(mask.id.get()));
  Hid type(hdf5().H5Dget_type(mask.id.get()));
  hsize_t dims[2] = {0, 0};
  const H5T_class_t cls = type ? hdf5().H5Tget_class(type.get()) : H5T_NO_CLASS;
  if (!space || hdf5().H5Sget_simple_extent_ndims(space.get()) != 2 ||
      hdf5().H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2 ||
      (cls != H5T_INTEGER && cls != H5T_FLOAT)) {
    return o.fail("the pixel mask is no 2-dimensional array of numbers");
  }
  if (dims[0] == 0 || dims[1] == 0 || dims[0] > INT32_MAX || dims[1] > INT32_MAX) {
    return o.fail("the pixel mask has no usable size");
  }
  // Its shape is checked before anything of it is read: a small file may declare a mask far
  // larger than its frames.
  for (const Part& part : parts) {
    if (part.rows != dims[0] || part.columns != dims[1]) {
      return o.fail("the pixel mask of " + std::to_string(dims[1]) + " x " +
                    std::to_string(dims[0]) + " does not fit the frames of " + part.name + " (" +
                    std::to_string(part.columns) + " x " + std::to_string(part.rows) + ")");
    }
  }
  // Read in rows of at most 1 MiB, so that a large mask costs little memory.
  const hsize_t rows_per = std::max<hsize_t>(1, (hsize_t{1} << 17) / dims[1]);
  std::vector<double> values;
  for (hsize_t row = 0; row < dims[0]; row += rows_per) {
    const hsize_t count[2] = {std::min(rows_per, dims[0] - row), dims[1]};
    const hsize_t start[2] = {row, 0};
    values.resize(static_cast<std::size_t>(count[0] * count[1]));
    Hid file_space(hdf5().H5Dget_space(mask.id.get()));
    Hid mem_space(hdf5().H5Screate_simple(2, count, nullptr));
    if (!file_space || !mem_space ||
        hdf5().H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count,
                                   nullptr) < 0 ||
        hdf5().H5Dread(mask.id.get(), H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(),
                       H5P_DEFAULT, values.data()) < 0) {
      return o.fail("the pixel mask cannot be read");
    }
    const auto base = static_cast<std::size_t>(row * dims[1]);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] != 0.0) m.masked.push_back(base + i);
    }
  }
  m.mask_rows = dims[0];
  m.mask_columns = dims[1];
  m.have_mask = true;
  return true;
}

// The header values of the entry's instrument, detector and beam.
bool read_metadata(Opening& o, const Node& entry, const std::vector<Part>& parts, Metadata& m) {
  if (!entry) return true;
  // A value that its unit's conversion takes beyond the doubles is refused, not written as inf.
  auto add = [&](const char* key, double value) {
    if (!std::isfinite(value)) {
      o.fail(std::string("the value of ") + key + " is no finite number in SI units");
      return;
    }
    m.keys.emplace_back(key, shortest(value));
  };
  std::string title;
  if (member_text(o, entry, "title", &title)) m.keys.emplace_back("Title", title);

  Node instrument = class_group(o, entry, nullptr, "NXinstrument", "instrument");
  Node detector = class_group(o, instrument, nullptr, "NXdetector", "detector");
  Node specific = member_group(o, detector, "detectorSpecific");
  double psize[2] = {0.0, 0.0};
  const char* psize_names[2] = {"x_pixel_size", "y_pixel_size"};
  for (int i = 0; i < 2; ++i) {
    if (member_length(o, detector, psize_names[i], 1.0, &psize[i]) && psize[i] > 0.0) {
      add(i == 0 ? "PSize_1" : "PSize_2", psize[i]);
    } else {
      psize[i] = 0.0;
    }
  }
  const char* center_names[2] = {"beam_center_x", "beam_center_y"};
  for (int i = 0; i < 2; ++i) {
    double value = 0.0;
    std::string units;
    if (!member_number(o, detector, center_names[i], &value, &units)) continue;
    const char* key = i == 0 ? "Center_1" : "Center_2";
    if (pixel_unit(units)) {
      add(key, value);
    } else if (metres_per(units) != 0.0) {
      // A position on the detector: in pixels of the detector's pixel size.
      if (psize[i] > 0.0) add(key, value * metres_per(units) / psize[i]);
    } else {
      unknown_unit(o, units, center_names[i]);
    }
  }
  double distance = 0.0;
  if (member_length(o, detector, "detector_distance", 1.0, &distance) ||
      member_length(o, detector, "distance", 1.0, &distance)) {
    add("SampleDistance", distance);
  }

  // The wavelength, or the photon energy it follows from.
  Node beam = class_group(o, instrument, nullptr, "NXbeam", "beam");
  if (!beam) {
    Node sample = class_group(o, entry, nullptr, "NXsample", "sample");
    beam = class_group(o, sample, nullptr, "NXbeam", "beam");
  }
  double wavelength = 0.0;
  if (member_length(o, beam, "incident_wavelength", 1e-10, &wavelength) && wavelength > 0.0) {
    add("WaveLength", wavelength);
  } else {
    double energy = 0.0;
    std::string units;
    bool have = member_number(o, beam, "incident_energy", &energy, &units);
    if (!have) have = member_number(o, specific, "photon_energy", &energy, &units);
    const double factor = units.empty() ? 1.0 : ev_per(units);
    if (have && factor == 0.0) unknown_unit(o, units, "the photon energy");
    if (have && factor != 0.0 && energy > 0.0) add("WaveLength", kHcOverE / (energy * factor));
  }
  if (!o.error.empty()) return false;

  Node mask = member_dataset(o, detector, "pixel_mask");
  if (!mask) mask = member_dataset(o, specific, "pixel_mask");
  if (!o.error.empty()) return false;
  if (mask && !read_mask(o, std::move(mask), parts, m)) return false;
  std::string units;
  if (member_number(o, detector, "saturation_value", &m.saturation_value, &units)) {
    m.saturation = true;
  }
  return o.error.empty();
}

// The source files of a virtual dataset must lie beneath the directory too, and the library
// must find them where they were checked: it looks beside the file of the virtual dataset
// unless the environment names another place.
bool check_virtual(Opening& o, const Node& dataset, hid_t dcpl, const std::string& shown,
                   std::vector<Part::Source>& sources, hsize_t* source_frames,
                   hsize_t* source_bytes, std::vector<std::string>& files) {
  size_t count = 0;
  if (hdf5().H5Pget_virtual_count(dcpl, &count) < 0) return o.fail(shown + " cannot be read");
  if (count > 0 && std::getenv("HDF5_VDS_PREFIX") != nullptr) {
    return o.fail("the virtual dataset " + shown +
                  " is refused while HDF5_VDS_PREFIX points its sources elsewhere");
  }
  for (size_t i = 0; i < count; ++i) {
    const ssize_t flen = hdf5().H5Pget_virtual_filename(dcpl, i, nullptr, 0);
    const ssize_t dlen = hdf5().H5Pget_virtual_dsetname(dcpl, i, nullptr, 0);
    if (flen < 0 || dlen < 0) return o.fail(shown + " cannot be read");
    std::vector<char> fname(static_cast<std::size_t>(flen) + 1, '\0');
    std::vector<char> dname(static_cast<std::size_t>(dlen) + 1, '\0');
    hdf5().H5Pget_virtual_filename(dcpl, i, fname.data(), fname.size());
    hdf5().H5Pget_virtual_dsetname(dcpl, i, dname.data(), dname.size());
    const std::string file = fname.data();
    const std::string object = dname.data();
    const std::string what = "the virtual dataset " + shown;
    if (file.find('%') != std::string::npos || object.find('%') != std::string::npos) {
      return o.fail(what + " names its sources by patterns, which are not followed");
    }
    std::string real = dataset.file;
    if (file != ".") {
      real = linked_file(o, dataset.file, file, what);
      if (real.empty()) return false;
    }
    // The source object is reached through checked links as well.
    Hid handle = open_h5(o, real);
    if (!handle) return false;
    files.push_back(real);
    Node root{Hid(hdf5().H5Gopen2(handle.get(), "/", H5P_DEFAULT)), real};
    Node source = root ? walk(o, root, object) : Node{};
    if (!source || hdf5().H5Iget_type(source.id.get()) != H5I_DATASET) {
      return o.fail(what + " has a source " + object + " that cannot be found");
    }
    // A source that is virtual itself could lead back to the dataset (the library follows such
    // cycles until its stack is exhausted): only real data are sources.
    Hid source_dcpl(hdf5().H5Dget_create_plist(source.id.get()));
    if (!source_dcpl || hdf5().H5Pget_layout(source_dcpl.get()) == H5D_VIRTUAL) {
      return o.fail(what + " has a source " + object + " that is a virtual dataset itself");
    }
    Hid space(hdf5().H5Dget_space(source.id.get()));
    hsize_t dims[3] = {1, 1, 1};
    const int rank = space ? hdf5().H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank == 3) hdf5().H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    *source_frames += rank == 3 ? dims[0] : 1;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return o.fail(what + " has a source that cannot be found");
    *source_bytes += static_cast<hsize_t>(st.st_size);
    Part::Source checked;
    checked.named = file == "." ? real : directory_of(dataset.file) + "/" + file;
    checked.real = real;
    checked.device = st.st_dev;
    checked.inode = st.st_ino;
    checked.held = std::move(source.id);
    sources.push_back(std::move(checked));
  }
  return true;
}

// Whether every source of a virtual dataset's frames is still the file that was checked.
bool sources_unchanged(const Part& part, std::string* why) {
  for (const Part::Source& s : part.sources) {
    struct stat st;
    if (stat(s.named.c_str(), &st) != 0 || st.st_dev != s.device || st.st_ino != s.inode ||
        real_path(s.named) != s.real) {
      *why = "its source " + s.named + " has changed since the file was opened";
      return false;
    }
  }
  return true;
}

// Whether the frames of a dataset lie in chunks of whole frames (one or several) not larger
// than decoded_chunk_limit(), stored in the machine's form of the type they are read as, through a
// pipeline that decode_chunk knows.
void plan_direct(Part& part, hid_t dataset, const std::string& file, hid_t dcpl, hid_t type) {
  if (part.rank != 3 || hdf5().H5Pget_layout(dcpl) != H5D_CHUNKED) return;
  // Chunk addresses count from the end of a user block: files with one go through the library.
  Hid handle(hdf5().H5Iget_file_id(dataset));
  Hid fcpl(handle ? hdf5().H5Fget_create_plist(handle.get()) : -1);
  hsize_t userblock = 1;
  if (!fcpl || hdf5().H5Pget_userblock(fcpl.get(), &userblock) < 0 || userblock != 0) return;
  hsize_t chunk[3] = {0, 0, 0};
  if (hdf5().H5Pget_chunk(dcpl, 3, chunk) != 3 || chunk[0] < 1 || chunk[1] != part.rows ||
      chunk[2] != part.columns || hdf5().H5Tequal(type, part.type.mem_type) <= 0) {
    return;
  }
  // A chunk of several frames is decoded whole and kept: one above the limit is left to the
  // library, which decodes it in the helper process under that process's limits.
  const std::size_t item = hdf5().H5Tget_size(part.type.mem_type);
  if (chunk[0] > 1 && (item == 0 || part.rows * part.columns == 0 ||
                       chunk[0] > decoded_chunk_limit() / item / (part.rows * part.columns))) {
    return;
  }
  int ids[2] = {-1, -1};
  unsigned values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int filters = hdf5().H5Pget_nfilters(dcpl);
  if (filters < 0 || filters > 2) return;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    size_t nvalues = std::size(values);
    unsigned config = 0;
    ids[i] = hdf5().H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, 0,
                                   nullptr, &config);
    // The bitshuffle filter's fifth value names its compression: 2 is LZ4.
    if (ids[i] == kH5FilterBitshuffle && (nvalues < 5 || values[4] != 2)) return;
  }
  if (filters == 0) {
    part.codec = ChunkCodec::kNone;
  } else if (filters == 1 && ids[0] == kH5FilterDeflate) {
    part.codec = ChunkCodec::kDeflate;
  } else if (filters == 2 && ids[0] == kH5FilterShuffle && ids[1] == kH5FilterDeflate) {
    part.codec = ChunkCodec::kShuffleDeflate;
  } else if (filters == 1 && ids[0] == kH5FilterLz4) {
    part.codec = ChunkCodec::kLz4;
  } else if (filters == 1 && ids[0] == kH5FilterBitshuffle) {
    part.codec = ChunkCodec::kBitshuffleLz4;
  } else {
    return;
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  part.fd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    close(*p);
    delete p;
  });
  part.direct = true;
  part.chunk_frames = chunk[0];
}

bool add_part(Opening& o, Node node, const std::string& shown, std::vector<Part>& parts) {
  if (!node) return false;
  if (hdf5().H5Iget_type(node.id.get()) != H5I_DATASET) return o.fail(shown + " is no dataset");
  Hid dcpl(hdf5().H5Dget_create_plist(node.id.get()));
  if (!dcpl) return o.fail(shown + " cannot be read");
  if (hdf5().H5Pget_external_count(dcpl.get()) > 0) {
    return o.fail(shown + " keeps its data in external raw files, which are not read");
  }
  std::vector<std::string> files{node.file};
  const bool is_virtual = hdf5().H5Pget_layout(dcpl.get()) == H5D_VIRTUAL;
  std::vector<Part::Source> sources;
  hsize_t source_frames = 0;
  hsize_t source_bytes = 0;
  if (is_virtual &&
      !check_virtual(o, node, dcpl.get(), shown, sources, &source_frames, &source_bytes, files)) {
    return false;
  }
  Hid type(hdf5().H5Dget_type(node.id.get()));
  Hid space(hdf5().H5Dget_space(node.id.get()));
  if (!type || !space) return o.fail(shown + " cannot be read");
  Part part;
  part.type = map_type(type.get());
  if (part.type.data_type == InvalidDataType) {
    return o.fail(shown + " holds data of a type that is not read as images");
  }
  part.rank = hdf5().H5Sget_simple_extent_ndims(space.get());
  hsize_t dims[3] = {1, 0, 0};
  if (part.rank == 2) {
    hdf5().H5Sget_simple_extent_dims(space.get(), dims + 1, nullptr);
  } else if (part.rank == 3) {
    hdf5().H5Sget_simple_extent_dims(space.get(), dims, nullptr);
  } else {
    return o.fail(shown + " has " + std::to_string(part.rank) +
                  " dimensions; images need 2 (rows, columns) or 3 (frames, rows, columns)");
  }
  part.rows = dims[1];
  part.columns = dims[2];
  if (part.rows == 0 || part.columns == 0 || part.rows > INT32_MAX || part.columns > INT32_MAX ||
      part.rows * part.columns > SIZE_MAX / 16) {
    return o.fail(shown + " has frames of no usable size");
  }
  const QmrLong before = parts.empty() ? 0 : parts.back().first - 1 + parts.back().frames;
  if (dims[0] > static_cast<hsize_t>(H5MaxFrames - before)) {
    return o.fail(shown + " brings the frames to more than " + std::to_string(H5MaxFrames));
  }
  // Frames far beyond what the file stores are refused before a block is made for each: every
  // stored frame takes a byte at least, every frame of a virtual dataset comes from a source.
  if (dims[0] > 1) {
    const hsize_t stored = is_virtual ? source_frames : hdf5().H5Dget_storage_size(node.id.get());
    if (dims[0] > stored) {
      return o.fail(shown + " claims " + std::to_string(dims[0]) + " frames, more than " +
                    (is_virtual ? "its sources hold" : "its stored data can hold"));
    }
  }
  // Nor is a frame read that is far larger than the files that store it (their sizes on disk,
  // not what their metadata claim): no filter here shrinks data by more than about 1000 times,
  // and a frame of up to 64 MiB may be all fill.
  struct stat file_st;
  const hsize_t on_disk =
      stat(node.file.c_str(), &file_st) == 0 ? static_cast<hsize_t>(file_st.st_size) : 0;
  const hsize_t stored = is_virtual ? source_bytes : on_disk;
  const hsize_t frame_bytes = part.rows * part.columns * hdf5().H5Tget_size(part.type.mem_type);
  if (frame_bytes > (hsize_t{64} << 20) && frame_bytes / 1100 > stored) {
    return o.fail(shown + " has frames of " + std::to_string(frame_bytes) +
                  " bytes, far more than the " + std::to_string(stored) +
                  " bytes of its files can hold");
  }
  part.sources = std::move(sources);
  part.frames = static_cast<QmrLong>(dims[0]);
  part.first = before + 1;
  plan_direct(part, node.id.get(), node.file, dcpl.get(), type.get());
  part.dataset = std::move(node.id);
  part.name = shown;
  part.files = std::move(files);
  parts.push_back(std::move(part));
  return true;
}

bool is_numbered_data(const std::string& name) {
  if (name.size() <= 5 || name.compare(0, 5, "data_") != 0) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The frames of an NXdata group: its signal, or its data_NNNNNN members, or its member "data".
bool parts_of_group(Opening& o, const Node& group, const std::string& shown,
                    std::vector<Part>& parts) {
  std::string signal;
  if (string_attribute(group.id.get(), "signal", &signal) && has_link(group, signal)) {
    return add_part(o, follow(o, group, signal, shown + "/" + signal), shown + "/" + signal, parts);
  }
  bool any = false;
  for (const std::string& name : link_names(group)) {
    if (!is_numbered_data(name)) continue;
    if (!add_part(o, follow(o, group, name, shown + "/" + name), shown + "/" + name, parts)) {
      return false;
    }
    any = true;
  }
  if (any) return true;
  if (has_link(group, "data")) {
    return add_part(o, follow(o, group, "data", shown + "/data"), shown + "/data", parts);
  }
  return o.fail("no images in " + shown);
}

// The stream model: one chain of frames, their blocks filled on demand.
class H5Source final : public BlockSource {
 public:
  std::vector<Part> parts;
  Metadata meta;

  int read_header(DataBlock& block) override;
  int read_array(const DataBlock& block, unsigned char* target, std::size_t len) override;
  void files_read(std::vector<std::string>& names) const override {
    names.push_back(file);
    for (const Part& p : parts) names.insert(names.end(), p.files.begin(), p.files.end());
  }
  std::string file;  // the file opened

  // Reads frame `frame` (at `index` of its part) as its stored chunk and decodes it: 1 when it
  // did, 0 when the library must read it, -1 after one line on standard error.
  int read_direct(const Part& part, QmrLong frame, hsize_t index, unsigned char* target,
                  std::size_t len);
  // The dummies of the mask and the saturation value; 0.
  int finish(const Part& part, unsigned char* target, std::size_t count);

  ~H5Source() override { wait_ahead(); }

 private:
  // The frame after the last one read directly, read and decoded by a thread of its own while
  // the program works on the one before (frames are mostly read in order). The thread touches
  // only this and the file's descriptor: every call into the HDF5 library stays on the
  // caller's thread.
  struct Ahead {
    bool working = false;  // under the lock of ahead_threads()
    pid_t owner = 0;
    const Part* part = nullptr;
    hsize_t index = 0;
    timespec changed{};  // of the file when the chunk was located
    std::vector<unsigned char> raw;
    std::vector<unsigned char> data;
    bool ready = false;
    double seconds = 0.0;  // that the thread took for its last frame; 0 before the first
  };
  void wait_ahead();
  // Starts reading frame `index` of `part` (`len` bytes) ahead, where it is a stored chunk that
  // the reader decodes itself.
  void read_ahead(const Part& part, hsize_t index, std::size_t len);
  // True when frame `index` of `part` was read ahead as `len` bytes: they are in ahead_.data.
  bool take_ahead(const Part& part, hsize_t index, std::size_t len);

 public:
  const Part* part_of(QmrLong frame) const {
    auto at = std::upper_bound(parts.begin(), parts.end(), frame,
                               [](QmrLong f, const Part& p) { return f < p.first; });
    if (at == parts.begin()) return nullptr;
    const Part& p = *(at - 1);
    return frame < p.first + p.frames ? &p : nullptr;
  }

 private:
  Ahead ahead_;
  // When the last frame read directly was handed over; 0 before the first.
  double returned_ = 0.0;
  // The stored chunk of the last direct read, kept so that its pages are not touched anew for
  // every frame.
  std::vector<unsigned char> raw_;
  // The last chunk of several frames decoded, from which the frames after the first one read
  // of it are served.
  struct Decoded {
    const Part* part = nullptr;
    hsize_t first = 0;   // index of its first frame
    timespec changed{};  // of the file when it was read
    std::vector<unsigned char> data;
  };
  Decoded decoded_;
  // read_direct for a part of several frames per chunk.
  // Reads the stored chunk at `address` (`stored` bytes) of a file of `size` bytes into raw_,
  // which holds that many, and decodes it into `out` (`len` bytes): 1; 0 where a filter skipped
  // the chunk (the library decodes it then); -1 with the message where it lies beyond the file,
  // cannot be read or does not decode.
  int read_stored(const Part& part, QmrLong frame, off_t size, haddr_t address, hsize_t stored,
                  unsigned skipped, unsigned char* out, std::size_t len);
  // The message of a frame whose stored data cannot be read: -1.
  static int cannot_read(const Part& part, QmrLong frame);
  int read_from_chunk(const Part& part, QmrLong frame, hsize_t index, unsigned char* target,
                      std::size_t len);
  // Why the library's helper process failed on the file; empty while it has not.
  std::string broken_;
};

int H5Source::read_header(DataBlock& block) {
  const Part* part = part_of(block.SourceFrame);
  if (part == nullptr) {
    std::fprintf(stderr, "ERROR: get_data_header: no frame %" PRId32 "\n", block.SourceFrame);
    return -1;
  }
  insert_symbol(block, "Dim_1", std::to_string(part->columns));
  insert_symbol(block, "Dim_2", std::to_string(part->rows));
  insert_symbol(block, "DataType", qmr_datatype2string(part->type.data_type));
  insert_symbol(block, "ByteOrder", qmr_byteorder2string(qmr_byteorder()));
  insert_symbol(block, "Compression", "None");
  for (const auto& [key, value] : meta.keys) insert_string(block, key, value);
  if (meta.have_mask || meta.saturation) {
    std::string dummy;
    with_type(part->type.data_type, [&](auto* p) {
      using T = std::remove_pointer_t<decltype(p)>;
      dummy = dummy_text<T>();
    });
    insert_symbol(block, "Dummy", dummy);
    insert_symbol(block, "DDummy", ddummy_text(dummy));
  }
  return 0;
}

int H5Source::read_array(const DataBlock& block, unsigned char* target, std::size_t len) {
  KeepFloatEnvironment keep;
  QuietErrors quiet;
  const Part* part = part_of(block.SourceFrame);
  if (part == nullptr) {
    std::fprintf(stderr, "%s no frame %" PRId32 "\n", kReadPrefix, block.SourceFrame);
    return -1;
  }
  const auto count = static_cast<std::size_t>(part->rows * part->columns);
  const std::size_t item = hdf5().H5Tget_size(part->type.mem_type);
  if (count * item != len) {
    std::fprintf(stderr, "%s frame %" PRId32 " of %s does not match its header\n", kReadPrefix,
                 block.SourceFrame, part->name.c_str());
    return -1;
  }
  const hsize_t index = static_cast<hsize_t>(block.SourceFrame - part->first);
  if (std::string why; !sources_unchanged(*part, &why)) {
    std::fprintf(stderr, "%s frame %" PRId32 " of %s: %s\n", kReadPrefix, block.SourceFrame,
                 part->name.c_str(), why.c_str());
    return -1;
  }
  if (!broken_.empty() && !part->direct) {
    std::fprintf(stderr, "%s frame %" PRId32 " of %s: %s with an earlier frame\n", kReadPrefix,
                 block.SourceFrame, part->name.c_str(), broken_.c_str());
    return -1;
  }
  if (part->direct) {
    // A program that reads every frame twice (both inputs of vorn_pinv naming one file, each
    // its own stream) gets the second read from a copy of the first, once a frame has been
    // asked for twice in a row; a program that reads every frame once does not pay for the
    // copy. The frame is known by its file (device, inode, time of change), its dataset and
    // its index, and by the dummies of this stream.
    LastFrame& last = last_frame();
    struct stat st;
    std::string key;
    if (fstat(*part->fd, &st) == 0) {
      key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
            part->name + ":" + std::to_string(index) + ":" + std::to_string(meta.masked.size()) +
            ":" + (meta.saturation ? shortest(meta.saturation_value) : "-");
    }
    if (!key.empty() && key == last.held && last.data.size() == len) {
      copy_parallel(target, last.data.data(), len);
      return 0;
    }
    last.repeats = last.repeats || (!key.empty() && key == last.read);
    last.read = key;
    last.held.clear();
    unsigned char* into = target;
    if (last.repeats && !key.empty()) {
      try {
        last.data.resize(len);
        into = last.data.data();
      } catch (const std::bad_alloc&) {
        last.repeats = false;
        last.data = std::vector<unsigned char>();
      }
    }
    // The time the program took since the frame before: the next frame is read ahead when the
    // thread, which decodes alone, is done by then; a program that asks for frame after frame
    // gets each decoded on the whole pool.
    const double asked = seconds_now();
    int done = 0;
    // (take_ahead ends the thread's work first: its time is read after.)
    const bool taken = take_ahead(*part, index, len);
    const bool ahead =
        ahead_.seconds == 0.0 || returned_ == 0.0 || asked - returned_ >= ahead_.seconds;
    if (taken) {
      if (into != target) {
        // The frame kept for a second read takes the buffer read ahead, which takes its own.
        last.data.swap(ahead_.data);
        into = last.data.data();
      } else {
        copy_parallel(into, ahead_.data.data(), len);
      }
      done = 1;
    } else {
      done = read_direct(*part, block.SourceFrame, index, into, len);
    }
    if (done < 0) return -1;
    if (done > 0) {
      if (ahead) read_ahead(*part, index + 1, len);
      finish(*part, into, count);
      if (into != target) {
        copy_parallel(target, into, len);
        last.held = key;
      }
      returned_ = seconds_now();
      return 0;
    }
  }
  Hid file_space(hdf5().H5Dget_space(part->dataset.get()));
  // The memory space has the shape of the selection, so that the library copies the frame as
  // whole rows instead of mapping it element by element.
  const hsize_t mem_dims[3] = {1, part->rows, part->columns};
  Hid mem_space(part->rank == 3 ? hdf5().H5Screate_simple(3, mem_dims, nullptr)
                                : hdf5().H5Screate_simple(2, mem_dims + 1, nullptr));
  bool ok = file_space && mem_space;
  if (ok && part->rank == 3) {
    // Only this frame's chunks are read.
    const hsize_t start[3] = {index, 0, 0};
    const hsize_t extent[3] = {1, part->rows, part->columns};
    ok = hdf5().H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, extent,
                                    nullptr) >= 0;
  }
  if (ok) {
    // The child reads into memory shared with this process.
    void* shared = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::fprintf(stderr, "%s malloc\n", kReadPrefix);
      return -1;
    }
    std::string why;
    const int done = contained(
        [&](std::string*) {
          return hdf5().H5Dread(part->dataset.get(), part->type.mem_type, mem_space.get(),
                                file_space.get(), H5P_DEFAULT, shared) >= 0;
        },
        &why);
    if (done > 0) std::memcpy(target, shared, len);
    munmap(shared, len);
    if (done < 0) {
      // Once the library has crashed or hung on the file, no further frame is tried.
      broken_ = why;
      std::fprintf(stderr, "%s frame %" PRId32 " of %s: %s\n", kReadPrefix, block.SourceFrame,
                   part->name.c_str(), why.c_str());
      return -1;
    }
    ok = done > 0;
  }
  if (!ok) {
    // A filter that the library cannot load is the likely cause; name it.
    std::string why = "its data cannot be read (damaged or cut)";
    Hid dcpl(hdf5().H5Dget_create_plist(part->dataset.get()));
    const int filters = dcpl ? hdf5().H5Pget_nfilters(dcpl.get()) : 0;
    for (int i = 0; i < filters; ++i) {
      unsigned flags = 0;
      size_t nvalues = 0;
      char name[80] = "";
      const H5Z_filter_t id = hdf5().H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags,
                                                    &nvalues, nullptr, sizeof name, name, nullptr);
      if (id >= 0 && hdf5().H5Zfilter_avail(id) <= 0) {
        why = "the HDF5 filter " + std::to_string(id) + (name[0] != '\0' ? " (" : "") + name +
              (name[0] != '\0' ? ")" : "") + " that it needs is not available";
        break;
      }
    }
    std::fprintf(stderr, "%s frame %" PRId32 " of %s: %s\n", kReadPrefix, block.SourceFrame,
                 part->name.c_str(), why.c_str());
    return -1;
  }
  return finish(*part, target, count);
}

int H5Source::read_direct(const Part& part, QmrLong frame, hsize_t index, unsigned char* target,
                          std::size_t len) {
  if (part.chunk_frames > 1) return read_from_chunk(part, frame, index, target, len);
  hsize_t stored = 0;
  haddr_t address = HADDR_UNDEF;
  unsigned skipped = 0;
  if (!locate_chunk(part, index, &address, &stored, &skipped)) return 0;
  // No encoding of these filters grows a frame by more than this; a chunk that claims more is
  // not read at all.
  if (stored > len + len / 16 + 65536) {
    std::fprintf(stderr,
                 "%s frame %" PRId32
                 " of %s: its stored chunk of %llu bytes is larger "
                 "than a frame of %zu bytes can be encoded\n",
                 kReadPrefix, frame, part.name.c_str(), static_cast<unsigned long long>(stored),
                 len);
    return -1;
  }
  try {
    if (raw_.size() < stored) raw_.resize(static_cast<std::size_t>(stored));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s malloc\n", kReadPrefix);
    return -1;
  }
  struct stat st;
  if (fstat(*part.fd, &st) != 0) return cannot_read(part, frame);
  return read_stored(part, frame, st.st_size, address, stored, skipped, target, len);
}

int H5Source::cannot_read(const Part& part, QmrLong frame) {
  std::fprintf(stderr, "%s frame %" PRId32 " of %s: its data cannot be read (damaged or cut)\n",
               kReadPrefix, frame, part.name.c_str());
  return -1;
}

int H5Source::read_stored(const Part& part, QmrLong frame, off_t size, haddr_t address,
                          hsize_t stored, unsigned skipped, unsigned char* out, std::size_t len) {
  if (address > static_cast<haddr_t>(size) || stored > static_cast<haddr_t>(size) - address ||
      pread(*part.fd, raw_.data(), static_cast<std::size_t>(stored), static_cast<off_t>(address)) !=
          static_cast<ssize_t>(stored)) {
    return cannot_read(part, frame);
  }
  // A chunk that some filter left out is decoded by the library, which knows what it skipped.
  if (skipped != 0) return 0;
  const std::size_t item = hdf5().H5Tget_size(part.type.mem_type);
  if (const char* why =
          decode_chunk(part.codec, raw_.data(), static_cast<std::size_t>(stored), out, len, item)) {
    std::fprintf(stderr, "%s frame %" PRId32 " of %s: its data cannot be read (%s)\n", kReadPrefix,
                 frame, part.name.c_str(), why);
    return -1;
  }
  return 1;
}

int H5Source::read_from_chunk(const Part& part, QmrLong frame, hsize_t index, unsigned char* target,
                              std::size_t len) {
  const hsize_t first = index / part.chunk_frames * part.chunk_frames;
  // Every chunk holds chunk_frames frames, also the last one of a stack whose frame count is
  // no multiple of them (its frames beyond the stack are fill).
  const std::size_t total = static_cast<std::size_t>(part.chunk_frames) * len;
  const std::size_t at = static_cast<std::size_t>(index - first) * len;
  struct stat st;
  if (fstat(*part.fd, &st) != 0) return cannot_read(part, frame);
  if (decoded_.part == &part && decoded_.first == first && decoded_.data.size() == total &&
      decoded_.changed.tv_sec == st.st_mtim.tv_sec &&
      decoded_.changed.tv_nsec == st.st_mtim.tv_nsec) {
    copy_parallel(target, decoded_.data.data() + at, len);
    return 1;
  }
  decoded_.part = nullptr;
  hsize_t stored = 0;
  haddr_t address = HADDR_UNDEF;
  unsigned skipped = 0;
  if (!locate_chunk(part, first, &address, &stored, &skipped)) return 0;
  if (stored > total + total / 16 + 65536) {
    std::fprintf(stderr,
                 "%s frame %" PRId32
                 " of %s: its stored chunk of %llu bytes is larger "
                 "than %llu frames of %zu bytes can be encoded\n",
                 kReadPrefix, frame, part.name.c_str(), static_cast<unsigned long long>(stored),
                 static_cast<unsigned long long>(part.chunk_frames), len);
    return -1;
  }
  try {
    if (raw_.size() < stored) raw_.resize(static_cast<std::size_t>(stored));
    decoded_.data.resize(total);
  } catch (const std::bad_alloc&) {
    decoded_.data = std::vector<unsigned char>();
    std::fprintf(stderr, "%s malloc\n", kReadPrefix);
    return -1;
  }
  if (const int read = read_stored(part, frame, st.st_size, address, stored, skipped,
                                   decoded_.data.data(), total);
      read <= 0) {
    return read;
  }
  decoded_.part = &part;
  decoded_.first = first;
  decoded_.changed = st.st_mtim;
  copy_parallel(target, decoded_.data.data() + at, len);
  return 1;
}

void H5Source::wait_ahead() {
  if (ahead_.owner != getpid()) {
    // A child made by fork: the thread is not in it, and what it left is not used.
    ahead_.working = false;
    ahead_.ready = false;
    return;
  }
  AheadThreads& threads = ahead_threads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  threads.idle.wait(lock, [this] { return !ahead_.working; });
}

void H5Source::read_ahead(const Part& part, hsize_t index, std::size_t len) {
  wait_ahead();
  ahead_.ready = false;
  // The frames of a chunk of several are served from the decoded chunk.
  if (static_cast<std::int64_t>(index) >= part.frames || !part.direct || part.chunk_frames > 1) {
    return;
  }
  hsize_t stored = 0;
  haddr_t address = HADDR_UNDEF;
  unsigned skipped = 0;
  struct stat st;
  // What read_direct would not decode itself is left to it.
  if (!locate_chunk(part, index, &address, &stored, &skipped) || skipped != 0 ||
      stored > len + len / 16 + 65536 || fstat(*part.fd, &st) != 0 ||
      address > static_cast<haddr_t>(st.st_size) ||
      stored > static_cast<haddr_t>(st.st_size) - address) {
    return;
  }
  const std::size_t item = hdf5().H5Tget_size(part.type.mem_type);
  ahead_.part = &part;
  ahead_.index = index;
  ahead_.changed = st.st_mtim;
  ahead_.owner = getpid();
  AheadThreads& threads = ahead_threads();
  {
    std::lock_guard<std::mutex> lock(threads.mutex);
    ++threads.working;
    ahead_.working = true;
  }
  const auto ended = [this, &threads] {
    std::lock_guard<std::mutex> lock(threads.mutex);
    --threads.working;
    ahead_.working = false;
    threads.idle.notify_all();
  };
  try {
    // wait_ahead waits for its end, also before the source goes.
    threads.submit([this, ended, fd = part.fd, codec = part.codec, address, stored, len, item] {
      const double start = seconds_now();
      try {
        const auto n = static_cast<std::size_t>(stored);
        if (ahead_.raw.size() < n) ahead_.raw.resize(n);
        ahead_.data.resize(len);
        ahead_.ready =
            pread(*fd, ahead_.raw.data(), n, static_cast<off_t>(address)) ==
                static_cast<ssize_t>(n) &&
            decode_chunk(codec, ahead_.raw.data(), n, ahead_.data.data(), len, item) == nullptr;
      } catch (const std::bad_alloc&) {
        ahead_.ready = false;
      }
      ahead_.seconds = std::max(seconds_now() - start, 1e-9);
      ended();
    });
  } catch (const std::exception&) {
    // Without the thread (or room in its queue) the frame is read when it is asked for.
    ended();
  }
}

bool H5Source::take_ahead(const Part& part, hsize_t index, std::size_t len) {
  wait_ahead();
  if (!ahead_.ready || ahead_.part != &part || ahead_.index != index || ahead_.data.size() != len) {
    return false;
  }
  ahead_.ready = false;
  // A file changed since its chunk was located is read again.
  struct stat st;
  return fstat(*part.fd, &st) == 0 && st.st_mtim.tv_sec == ahead_.changed.tv_sec &&
         st.st_mtim.tv_nsec == ahead_.changed.tv_nsec;
}

int H5Source::finish(const Part& part, unsigned char* target, std::size_t count) {
  if (meta.have_mask || meta.saturation) {
    with_type(part.type.data_type, [&](auto* p) {
      using T = std::remove_pointer_t<decltype(p)>;
      apply_dummies(reinterpret_cast<T*>(target), count, meta.masked, meta.saturation,
                    meta.saturation_value);
    });
  }
  return 0;
}

// Builds the source of the file `file` (the object `object` in it, or the default data).
bool build(Opening& o, const std::string& file, const std::string& object, H5Source& source) {
  const std::string real = real_path(file);
  if (real.empty()) return o.fail("cannot be found");
  o.root = directory_of(real);
  o.fapl = Hid(hdf5().H5Pcreate(H5P_FILE_ACCESS));
  // Files on a file system without locks are read all the same.
  if (!o.fapl || hdf5().H5Pset_file_locking(o.fapl.get(), true, true) < 0) {
    return o.fail("the HDF5 library cannot be set up");
  }
  Hid handle = open_h5(o, real);
  if (!handle) return false;
  Node root{Hid(hdf5().H5Gopen2(handle.get(), "/", H5P_DEFAULT)), real};
  if (!root) return o.fail(real + " cannot be read as an HDF5 file (truncated or damaged)");

  Node entry = class_group(o, root, "default", "NXentry", "entry");
  if (!o.error.empty()) return false;
  if (!object.empty()) {
    Node node = walk(o, root, object);
    if (!node) return false;
    if (is_group(node.id.get())) {
      if (!parts_of_group(o, node, object, source.parts)) return false;
    } else if (!add_part(o, std::move(node), object, source.parts)) {
      return false;
    }
  } else {
    if (!entry) return o.fail("no NeXus entry with images (name the dataset as FILE::/PATH)");
    Node data = class_group(o, entry, "default", "NXdata", "data");
    if (!data) {
      if (o.error.empty()) o.fail("no NeXus data group with images in the entry");
      return false;
    }
    if (!parts_of_group(o, data, object_path(data.id.get()), source.parts)) return false;
  }
  if (!read_metadata(o, entry, source.parts, source.meta)) return false;
  if (source.parts.empty() || source.parts.back().first - 1 + source.parts.back().frames == 0) {
    return o.fail("the images hold no frames");
  }
  return true;
}

// A file of the named stream for reading: a regular file opened without blocking.
bool signature_at(int fd, off_t size) {
  for (off_t pos = 0; pos + 8 <= size; pos = pos == 0 ? 512 : pos * 2) {
    unsigned char bytes[8];
    if (pread(fd, bytes, sizeof bytes, pos) != static_cast<ssize_t>(sizeof bytes)) return false;
    if (std::memcmp(bytes, kSignature, sizeof bytes) == 0) return true;
  }
  return false;
}

}  // namespace

void h5_set_helper_limits_for_tests(double seconds, std::uint64_t bytes) {
  helper_limits() = seconds > 0.0 ? HelperLimits{seconds, bytes} : HelperLimits{};
}

void h5_set_decoded_chunk_limit_for_tests(std::size_t bytes) {
  decoded_chunk_limit() = bytes > 0 ? bytes : kMaxDecodedChunk;
}

bool is_h5_file(FILE* file) {
  struct stat st;
  const int fd = file != nullptr ? fileno(file) : -1;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return signature_at(fd, st.st_size);
}

int open_as_h5_stream(const char* fname, const char* mode, int* pErrorValue) {
  auto set_error = [&](int value) {
    if (pErrorValue != nullptr) *pErrorValue = value;
  };
  if (fname == nullptr || mode == nullptr ||
      (std::strcmp(mode, "old") != 0 && std::strcmp(mode, "read") != 0)) {
    set_error(CouldNotOpenFile);
    return -1;
  }
  KeepFloatEnvironment keep;
  if (const std::string& failure = load_hdf5(); !failure.empty()) {
    std::fprintf(stderr, "%s %s: the HDF5 library cannot be loaded: %s\n", kOpenPrefix, fname,
                 failure.c_str());
    set_error(CouldNotOpenFile);
    return -1;
  }
  QuietErrors quiet;
  int stream = -1;
  auto fail = [&](int error) {
    if (stream >= 0) release_stream(stream);
    set_error(error);
    return -1;
  };
  try {
    std::string file;
    std::string object;
    h5_split_object_name(fname, &file, &object);
    Opening o;
    o.name = file;
    auto source = std::make_unique<H5Source>();
    source->file = file;
    FilePtr channel = open_regular_stream(file);
    if (!channel || !is_h5_file(channel.get())) {
      std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, file.c_str(),
                   channel ? "no HDF5 file" : "cannot be opened");
      return fail(CouldNotOpenFile);
    }
    // The library parses the file first in a helper process: what makes it crash, hang or
    // blow up ends there.
    std::string why;
    const int probed = contained(
        [&](std::string* text) {
          Opening probe;
          probe.name = file;
          H5Source trial;
          const bool ok = build(probe, file, object, trial);
          *text = probe.error;
          return ok;
        },
        &why);
    if (probed <= 0) {
      std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, file.c_str(), why.c_str());
      return fail(CouldNotOpenFile);
    }
    if (!build(o, file, object, *source)) {
      std::fprintf(stderr, "%s %s: %s\n", kOpenPrefix, file.c_str(), o.error.c_str());
      return fail(CouldNotOpenFile);
    }
    const Part& last = source->parts.back();
    const QmrLong frames = last.first - 1 + last.frames;
    const int opened =
        open_frame_stream(fname, std::move(source), std::move(channel), frames, pErrorValue);
    if (opened < 0) return -1;
    stream = opened;
  } catch (const std::bad_alloc&) {
    return fail(CouldNotMallocMemory);
  }
  set_error(RoutineSucceeded);
  return stream;
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

int h5_split_object_name(const char* name, std::string* file, std::string* object) {
  std::string whole = name != nullptr ? name : "";
  if (file != nullptr) *file = whole;
  if (object != nullptr) object->clear();
  struct stat st;
  if (whole.empty() || stat(whole.c_str(), &st) == 0) return 0;
  for (std::size_t at = whole.find("::"); at != std::string::npos; at = whole.find("::", at + 1)) {
    const std::string part = whole.substr(0, at);
    if (!part.empty() && is_regular(part)) {
      if (file != nullptr) *file = part;
      if (object != nullptr) *object = whole.substr(at + 2);
      return 1;
    }
  }
  return 0;
}

int h5_file_signature(const char* fname) {
  if (fname == nullptr) return 0;
  const int fd = open_regular(fname, O_RDONLY, nullptr);
  if (fd < 0) return 0;
  struct stat st;
  const bool h5 = fstat(fd, &st) == 0 && signature_at(fd, st.st_size);
  close(fd);
  return h5 ? 1 : 0;
}

int open_as_h5_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  const int stream = open_as_h5_stream(fname, mode, pErrorValue);
  if (pstatus != nullptr) *pstatus = stream >= 0 ? status_success : status_error;
  return stream;
}
