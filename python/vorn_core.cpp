// The extension module vorn._core: the qmr library and the per-image functions of the suite's
// programs (vorn_pinv) for Python. The package vorn (python/vorn/__init__.py) builds its
// classes on these functions.
//
// The libraries keep process-wide state (the table of open streams, settings, header lists,
// compiled programs, the error record, the image buffer pool). Every call into them holds one
// mutex, taken only after the GIL has been released: a thread never waits for the mutex while
// it holds the GIL, so the holder of the mutex may take the GIL back for a moment to allocate
// the arrays it fills. While a call holds the mutex, the C streams stdout and stderr point to
// memory: the libraries' messages become the text of an exception (or a warning), and the
// protocol of the point inversion is shown only when asked for.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "src/vorn_center.h"
#include "src/vorn_pinv.h"
#include "vornpack/command/VornDefinition.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/command/VornReplacekey.h"
#include "vornpack/image/VornImage.h"

namespace py = pybind11;

namespace {

// ---- errors --------------------------------------------------------------------------------

// A failure of a library call: the name of its status (an error value of the qmr library or a
// status of the framework) and the messages the libraries printed. Thrown while the library
// mutex is held; turned into vorn.Error (or vorn.BadValue) once the GIL is back.
struct LibraryError : std::runtime_error {
  LibraryError(std::string status_name, const std::string& text, bool value)
      : std::runtime_error(text), status(std::move(status_name)), about_values(value) {}
  std::string status;
  bool about_values;
};

// The name of an error value of the qmr library ("\nName\n" without the line ends).
std::string error_value_name(int value) {
  std::string text = qmr_report_data_error(value);
  std::string name;
  for (const char c : text) {
    if (c != '\n') name += c;
  }
  return name;
}

// Error values that say something about values rather than about a file.
bool value_error_value(int value) {
  return value == NumberConversionFailed || value == DataConversionFailed ||
         value == MissingArrayDimensions || value == NotNdData || value == Not2dData ||
         value == MissingKeyDefinition;
}

// Framework statuses about files; every other failure is about values (options, expressions,
// header values, sizes).
bool file_status(int status) {
  switch (status) {
    case FileNotFound:
    case ImageProtected:
    case FileProtected:
    case FileOpeningError:
    case FileAlreadyOpened:
    case FileMustBeOpened:
    case FilePositioningError:
    case FileReadError:
    case FileClosingError:
    case FileWriteError:
    case FileNameError:
    case CannotFindHeader:
    case NotEnoughMemoryAvailable:
      return true;
    default:
      return false;
  }
}

// ---- the library lock and its output -------------------------------------------------------

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// A fork while another thread is inside a call would give a child whose mutex stays locked
// for ever (its holder does not exist there) and whose libraries are halfway through a change.
// So os.fork (which multiprocessing's fork start method calls) first waits until no call runs
// and holds the mutex across the fork: the child starts with the libraries at rest and the
// mutex held by its one thread, which releases it, as the parent's forking thread does.
// The wait gives up the GIL: a thread inside a call may need it for a moment to finish.
void lock_before_fork() {
  py::gil_scoped_release nogil;
  library_mutex().lock();
}

void unlock_after_fork() { library_mutex().unlock(); }

// Points the C streams stdout and stderr to memory for its lifetime (the mutex must be held).
class Captured {
 public:
  Captured() {
    out_.file = open_memstream(&out_.text, &out_.size);
    err_.file = open_memstream(&err_.text, &err_.size);
    if (out_.file == nullptr || err_.file == nullptr) {
      out_.close();
      err_.close();
      return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = stdout;
    saved_err_ = stderr;
    stdout = out_.file;
    stderr = err_.file;
  }
  ~Captured() {
    restore();
    out_.close();
    err_.close();
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // What was printed to standard error (or output) so far.
  std::string errors() { return err_.contents(); }
  std::string output() { return out_.contents(); }

 private:
  struct Memory {
    FILE* file = nullptr;
    char* text = nullptr;
    std::size_t size = 0;
    std::string contents() {
      if (file == nullptr) return {};
      std::fflush(file);
      return text != nullptr ? std::string(text, size) : std::string();
    }
    void close() {
      if (file != nullptr) std::fclose(file);
      file = nullptr;
      std::free(text);
      text = nullptr;
      size = 0;
    }
  };

  void restore() {
    if (saved_out_ == nullptr) return;
    std::fflush(stdout);
    std::fflush(stderr);
    stdout = saved_out_;
    stderr = saved_err_;
    saved_out_ = nullptr;
    saved_err_ = nullptr;
  }

  Memory out_;
  Memory err_;
  FILE* saved_out_ = nullptr;
  FILE* saved_err_ = nullptr;
};

// A message of the libraries as a Python text: they print the bytes of damaged files as well.
py::str decoded(const std::string& text) {
  PyObject* s =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Messages of a successful call, shown as a warning once the GIL is back.
void warn(const std::string& messages) {
  if (messages.empty()) return;
  py::object category = py::module_::import("vorn._core").attr("_LibraryWarning");
  py::module_::import("warnings").attr("warn")(decoded(messages), category, 3);
}

// The status and error value of a qmr library call; throws when the status says it failed.
void check(int status, int value, Captured& captured, const char* what) {
  if (status == status_success) return;
  std::string text = what;
  const std::string messages = captured.errors();
  if (!messages.empty()) text += "\n" + messages;
  throw LibraryError(error_value_name(value), text, value_error_value(value));
}

// A failed framework operation: its status, the error record as the programs print it at the
// end of a run, and the other messages of the call.
[[noreturn]] void throw_status(int status, Captured& captured) {
  const int external = vornpack::detail::vorn_error_external();
  const std::string before = captured.errors();
  ReportVornStatus(status, 0);
  std::string report = captured.errors().substr(before.size());
  std::string text = before + report;
  while (!text.empty() && (text.front() == '\n')) text.erase(text.begin());
  while (!text.empty() && (text.back() == '\n')) text.pop_back();
  if (status == ExternalErrorReport && external != 0) {
    throw LibraryError(error_value_name(external), text, value_error_value(external));
  }
  // The status text is "<Name>: <description>".
  std::string name = VornStatusText(status);
  name = name.substr(0, name.find(':'));
  throw LibraryError(name, text, !file_status(status));
}

// Text of a Python bytes object (paths, keys and values are passed as bytes, so that any byte
// of a file survives a round trip). Texts of the libraries end at a NUL.
std::string text_of(const py::bytes& b, const char* what) {
  std::string s = b;
  if (s.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " holds a NUL character");
  }
  return s;
}

using HeaderItems = std::vector<std::pair<std::string, std::string>>;

HeaderItems header_items(const std::vector<std::pair<py::bytes, py::bytes>>& items) {
  HeaderItems out;
  out.reserve(items.size());
  for (const auto& [key, value] : items) {
    out.emplace_back(text_of(key, "a header key"), text_of(value, "a header value"));
  }
  return out;
}

// Keys that describe the stored array or the block itself: the library writes them, so an
// image's header passes them by when it is stored again.
bool equal_any_case(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool reserved_key(const std::string& key) {
  if (key.size() >= 4 && equal_any_case(key.substr(0, 4), "qmr_")) return true;
  if (key.size() > 4 && equal_any_case(key.substr(0, 4), "dim_")) {
    return key.find_first_not_of("0123456789", 4) == std::string::npos;
  }
  for (const char* k : {"DataType", "ByteOrder", "Compression", "DataRasterConfiguration",
                        "DataValueOffset", "HeaderID", "Size", "Image", "Image.Error"}) {
    if (equal_any_case(key, k)) return true;
  }
  return false;
}

void write_header(int stream, QmrLong number, QmrLong chain, const HeaderItems& items,
                  Captured& captured) {
  for (const auto& [key, value] : items) {
    if (reserved_key(key)) continue;
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_write_header_string(stream, number, chain, key.c_str(), value.c_str(), &err, &status);
    check(status, err, captured, ("cannot store the header value " + key).c_str());
  }
}

// ---- arrays --------------------------------------------------------------------------------

// No qmr file holds more than 4 GiB of array data (its positions are 32 bits).
constexpr std::uint64_t kMaxStoredBytes = std::uint64_t{1} << 32;

struct ArrayShape {
  std::vector<QmrLong> dim;  // N, then the N extents
  std::uint64_t count = 0;   // items; 0 when an extent is 0 or negative
};

// Dimensions of the array of a block, as the library reads them.
ArrayShape array_shape(int stream, QmrLong number, QmrLong chain, Captured& captured) {
  QmrLong* dim = nullptr;
  std::size_t bytes = 0;
  int err = RoutineSucceeded;
  int status = status_success;
  const int found = qmr_read_data_dimension(stream, number, chain, &dim, &bytes, &err, &status);
  if (found == 0 && status == status_success) {
    status = status_error;
    err = CouldNotFindHeader;
  }
  check(status, err, captured, "cannot read the dimensions of the array");
  ArrayShape shape;
  if (dim == nullptr || dim[0] < 1) {
    throw LibraryError(error_value_name(MissingArrayDimensions), "the block has no array", true);
  }
  // The library owns the array it handed out.
  shape.dim.assign(dim, dim + dim[0] + 1);
  shape.count = 1;
  for (QmrLong i = 1; i <= shape.dim[0]; ++i) {
    const QmrLong n = shape.dim[static_cast<std::size_t>(i)];
    if (n <= 0) {
      shape.count = 0;
      break;
    }
    // More items than any file holds: stop counting before the product overflows.
    if (shape.count > kMaxStoredBytes) continue;
    shape.count *= static_cast<std::uint64_t>(n);
  }
  return shape;
}

// The stored data type of a block (the library's default when the header names none).
int stored_type(int stream, QmrLong number, QmrLong chain) {
  const char* text = nullptr;
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_read_header_string(stream, number, chain, "DataType", &text, &err, &status);
  if (status != status_success || text == nullptr) return FloatValue;
  return qmr_string2datatype(text);
}

// How an array is read: the machine type the library converts into, and the numpy type that
// holds the result. Byte types are read as 16-bit values (the library converts into no 8-bit
// type) and narrowed; unsigned 32-bit values are read as 32-bit integers, bit for bit.
struct ReadPlan {
  int machine_type;
  const char* numpy_type;
  bool narrow;
};

ReadPlan read_plan(int machine_type, int stored) {
  if (machine_type == 0) {
    switch (stored) {
      case UnsignedByte:
        return {MUnsignedShort, "uint8", true};
      case SignedByte:
        return {MShort, "int8", true};
      case UnsignedShort:
        return {MUnsignedShort, "uint16", false};
      case SignedShort:
        return {MShort, "int16", false};
      case UnsignedInteger:
        return {MInteger, "uint32", false};
      case SignedInteger:
        return {MInteger, "int32", false};
      case DoubleValue:
        return {MDouble, "float64", false};
      default:
        // Float, and the types the library cannot convert (it reports those).
        return {MFloat, "float32", false};
    }
  }
  switch (machine_type) {
    case MUnsignedShort:
      return {machine_type, "uint16", false};
    case MShort:
      return {machine_type, "int16", false};
    case MInteger:
      return {machine_type, "int32", false};
    case MDouble:
      return {machine_type, "float64", false};
    case MFloat:
      return {machine_type, "float32", false};
    default:
      throw py::value_error("arrays are read as float32, float64, int16, uint16 or int32");
  }
}

// Reads the array of a block into a new numpy array in `out` (the mutex is held, the GIL is
// not; it is taken only to allocate the array, and `out` must outlive the mutex so that the
// array is released with the GIL held).
void read_block_array(int stream, QmrLong number, QmrLong chain, int machine_type,
                      Captured& captured, py::object& out) {
  const ArrayShape shape = array_shape(stream, number, chain, captured);
  const ReadPlan plan = read_plan(machine_type, stored_type(stream, number, chain));
  const std::size_t item = qmr_machine_sizeof(plan.machine_type);
  if (shape.count > kMaxStoredBytes || shape.count * item > 4 * kMaxStoredBytes) {
    throw LibraryError(error_value_name(CouldNotGetBinaryArray),
                       "the array is larger than a qmr file can hold", false);
  }
  std::vector<py::ssize_t> extents;
  for (QmrLong i = shape.dim[0]; i >= 1; --i) {
    extents.push_back(std::max<QmrLong>(shape.dim[static_cast<std::size_t>(i)], 0));
  }
  void* buffer = nullptr;
  {
    py::gil_scoped_acquire gil;
    py::array array(py::dtype(plan.numpy_type), extents);
    buffer = array.mutable_data();
    out = std::move(array);
  }
  const auto count = static_cast<std::size_t>(shape.count);
  if (count == 0) return;
  // Byte types pass through 16 bits: the only array read into a buffer of ours.
  std::vector<std::int16_t> wide;
  void* target = buffer;
  if (plan.narrow) {
    wide.resize(count);
    target = wide.data();
  }
  std::vector<QmrLong> dim(shape.dim.size() + 1, 0);
  dim[0] = shape.dim[0];
  QmrLong* pdim = dim.data();
  std::size_t size = count * item;
  void* data = target;
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_read_data(stream, number, chain, &pdim, &size, &data, plan.machine_type, &err, &status);
  check(status, err, captured, "cannot read the array");
  if (data != target ||
      !std::equal(dim.begin() + 1, dim.begin() + shape.dim[0] + 1, shape.dim.begin() + 1)) {
    throw LibraryError(error_value_name(DataBufferTooSmall), "the array changed while it was read",
                       false);
  }
  if (plan.narrow) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(wide[i]);
  }
}

// ---- open files ----------------------------------------------------------------------------

// A qmr (or BSL) file opened for reading. The stream number is used only while the file is
// open, checked under the mutex, so that a stream closed by one thread and handed to another
// file is never read through this object.
class Stream {
 public:
  explicit Stream(const py::bytes& path) : path_(text_of(path, "a file name")) {
    std::string messages;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(library_mutex());
      Captured captured;
      int err = RoutineSucceeded;
      int status = status_success;
      const int stream = qmr_open_data_file(path_.c_str(), "read", &err, &status);
      if (status != status_success && stream >= 0) {
        int e = RoutineSucceeded;
        int st = status_success;
        qmr_close_data_file(stream, &e, &st);
      }
      check(status, err, captured, ("cannot open " + path_).c_str());
      stream_ = stream;
      messages = captured.errors();
    }
    warn(messages);
  }

  ~Stream() {
    if (stream_ < 0) return;
    // At the end of the interpreter the process ends as well; the stream goes with it.
    if (_Py_IsFinalizing() != 0) return;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_mutex());
    Captured captured;
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_close_data_file(stream_, &err, &status);
    stream_ = -1;
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void close() {
    std::string messages;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(library_mutex());
      if (stream_ < 0) return;
      Captured captured;
      int err = RoutineSucceeded;
      int status = status_success;
      qmr_close_data_file(stream_, &err, &status);
      stream_ = -1;
      check(status, err, captured, ("cannot close " + path_).c_str());
      messages = captured.errors();
    }
    warn(messages);
  }

  bool closed() const { return stream_ < 0; }

  // The blocks of the file: (chain, image number, extents, data type, byte order, compression,
  // header size, binary size, truncated, keys), and the error name when the file is damaged
  // after the blocks listed ("" otherwise).
  py::tuple blocks() {
    std::vector<QmrBlockInfo> list;
    std::string damage;
    std::string messages;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(library_mutex());
      open_or_throw();
      Captured captured;
      int err = RoutineSucceeded;
      int status = status_success;
      const int listed = qmr_list_blocks(stream_, &list, &err, &status);
      if (listed == 0) check(status, err, captured, "cannot list the blocks");
      if (status != status_success) damage = error_value_name(err);
      messages = captured.errors();
    }
    py::list out;
    for (const QmrBlockInfo& b : list) {
      py::list keys;
      for (const std::string& k : b.Keys) keys.append(py::bytes(k));
      std::vector<QmrLong> extents;
      if (b.Dim.size() >= 2) extents.assign(b.Dim.begin() + 1, b.Dim.end());
      out.append(py::make_tuple(b.DataChain, b.DataNumber, extents,
                                b.Dim.size() >= 2 ? qmr_datatype2string(b.DataType) : "",
                                b.Dim.size() >= 2 ? qmr_byteorder2string(b.ByteOrder) : "",
                                b.Dim.size() >= 2 ? qmr_compression2string(b.Compression) : "",
                                b.HeaderSize, b.BinarySize, b.Truncated, keys));
    }
    if (damage.empty()) warn(messages);
    return py::make_tuple(out, damage, py::bytes(messages));
  }

  // The decoded values of `keys` in a block (taken from the general block where the block has
  // none, as the library reads them); None for a missing key.
  py::list values(QmrLong number, QmrLong chain, const std::vector<py::bytes>& keys) {
    std::vector<std::string> names;
    for (const py::bytes& k : keys) names.push_back(text_of(k, "a header key"));
    std::vector<std::optional<std::string>> found(names.size());
    std::string messages;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(library_mutex());
      open_or_throw();
      Captured captured;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const char* text = nullptr;
        int err = RoutineSucceeded;
        int status = status_success;
        qmr_read_header_string(stream_, number, chain, names[i].c_str(), &text, &err, &status);
        if (status != status_success && err == CouldNotFindSymbol) continue;
        check(status, err, captured, ("cannot read the header value " + names[i]).c_str());
        if (text != nullptr) found[i] = text;
      }
      messages = captured.errors();
    }
    warn(messages);
    py::list out;
    for (const auto& v : found) {
      if (v) {
        out.append(py::bytes(*v));
      } else {
        out.append(py::none());
      }
    }
    return out;
  }

  bool has_block(QmrLong number, QmrLong chain) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_mutex());
    open_or_throw();
    Captured captured;
    int err = RoutineSucceeded;
    int status = status_success;
    const int found = qmr_test_header(stream_, number, chain, &err, &status);
    check(status, err, captured, "cannot look for the block");
    return found != 0;
  }

  // The array of a block as machine type `machine_type` (0: in the stored type).
  py::object read(QmrLong number, QmrLong chain, int machine_type) {
    py::object result;
    std::string messages;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(library_mutex());
      open_or_throw();
      Captured captured;
      read_block_array(stream_, number, chain, machine_type, captured, result);
      messages = captured.errors();
    }
    warn(messages);
    return result;
  }

 private:
  void open_or_throw() const {
    if (stream_ < 0) throw LibraryError("FileIsNotOpened", "the file is closed", false);
  }

  std::string path_;
  int stream_ = -1;
};

// ---- writing -------------------------------------------------------------------------------

// The stored data type of a numpy array, and its byte order.
int data_type_of(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u') {
    switch (size) {
      case 1:
        return UnsignedByte;
      case 2:
        return UnsignedShort;
      case 4:
        return UnsignedInteger;
      case 8:
        return Unsigned64;
      default:
        break;
    }
  } else if (kind == 'i') {
    switch (size) {
      case 1:
        return SignedByte;
      case 2:
        return SignedShort;
      case 4:
        return SignedInteger;
      case 8:
        return Signed64;
      default:
        break;
    }
  } else if (kind == 'f') {
    if (size == 4) return FloatValue;
    if (size == 8) return DoubleValue;
  }
  throw py::type_error("no qmr data type stores arrays of type " +
                       std::string(py::str(static_cast<py::object>(dt))));
}

int byte_order_of(const py::dtype& dt) {
  const char order = dt.attr("byteorder").cast<std::string>()[0];
  if (order == '<') return LowByteFirst;
  if (order == '>') return HighByteFirst;
  return qmr_byteorder();
}

struct StoredArray {
  std::vector<QmrLong> dim;
  const void* data = nullptr;
  int type = 0;
  int order = 0;
};

StoredArray stored_array(const py::array& a) {
  if (a.ndim() < 1 || a.ndim() > QmrMaxDimensions) {
    throw py::value_error("an array needs 1 or more dimensions");
  }
  if ((a.flags() & py::array::c_style) == 0) throw py::value_error("the array is not contiguous");
  StoredArray s;
  s.type = data_type_of(a.dtype());
  s.order = byte_order_of(a.dtype());
  s.dim.push_back(static_cast<QmrLong>(a.ndim()));
  for (py::ssize_t i = a.ndim() - 1; i >= 0; --i) {
    if (a.shape(i) > INT32_MAX) throw py::value_error("an extent exceeds a 32-bit number");
    s.dim.push_back(static_cast<QmrLong>(a.shape(i)));
  }
  s.dim.push_back(0);
  if (static_cast<std::uint64_t>(a.nbytes()) > kMaxStoredBytes - 1) {
    throw py::value_error("the array is larger than a qmr file can hold");
  }
  s.data = a.data();
  return s;
}

// Closes a stream when its owner leaves the scope without having closed it (after a failure).
struct OpenStream {
  int stream = -1;
  ~OpenStream() {
    if (stream < 0) return;
    int err = RoutineSucceeded;
    int status = status_success;
    qmr_close_data_file(stream, &err, &status);
  }
};

// Writes an image (and its variance) into `path`; returns the image number.
QmrLong write_image(const py::bytes& path_bytes, const std::string& mode, QmrLong number,
                    const std::vector<std::pair<py::bytes, py::bytes>>& header,
                    const py::array& data, const std::optional<py::array>& variance,
                    const std::string& compression) {
  const std::string path = text_of(path_bytes, "a file name");
  const HeaderItems items = header_items(header);
  const StoredArray image = stored_array(data);
  std::optional<StoredArray> var;
  if (variance) {
    var = stored_array(*variance);
    if (var->dim != image.dim) throw py::value_error("variance and data differ in shape");
  }
  if (mode != "new" && mode != "append") throw py::value_error("mode is \"new\" or \"append\"");
  int cmpr = 1;
  if (!compression.empty()) {
    cmpr = qmr_string2compression(compression.c_str());
    if (cmpr == 0) throw py::value_error("unknown compression " + compression);
  }
  std::string messages;
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_mutex());
    Captured captured;
    // The writer settings are process-wide: each write sets those it depends on.
    qmr_general_block(0);
    qmr_set_datatype(0);
    qmr_set_datavalueoffset(0);
    int err = RoutineSucceeded;
    int status = status_success;
    OpenStream file;
    file.stream = qmr_open_data_file(path.c_str(), mode == "new" ? "new" : "any", &err, &status);
    check(status, err, captured, ("cannot open " + path + " for writing").c_str());
    if (number == 0) {
      number = 1;
      QmrLong min = 0;
      QmrLong max = 0;
      if (qmr_search_minmax_number(file.stream, 1, &min, &max, &err, &status) != 0 &&
          max < INT32_MAX) {
        number = max + 1;
      }
      status = status_success;
    }
    write_header(file.stream, number, 1, items, captured);
    qmr_set_datacompression(cmpr);
    qmr_write_data_raw(file.stream, number, 1, image.dim.data(), image.data, image.type, 0,
                       image.order, 1, &err, &status);
    if (status == status_success && var) {
      qmr_write_data_raw(file.stream, number, -1, var->dim.data(), var->data, var->type, 0,
                         var->order, 1, &err, &status);
    }
    qmr_set_datacompression(0);
    check(status, err, captured, ("cannot write the array into " + path).c_str());
    const int stream = file.stream;
    file.stream = -1;
    qmr_close_data_file(stream, &err, &status);
    check(status, err, captured, ("cannot close " + path).c_str());
    messages = captured.errors();
  }
  warn(messages);
  return number;
}

// ---- expressions ---------------------------------------------------------------------------

[[noreturn]] void throw_number(const std::string& text, int errval) {
  char reason[NumBUFLEN];
  num_errval2str(reason, sizeof reason, errval);
  throw LibraryError(error_value_name(NumberConversionFailed),
                     "cannot evaluate \"" + text + "\": " + reason, true);
}

double eval_float(const py::bytes& b) {
  const std::string text = text_of(b, "an expression");
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(library_mutex());
  Captured captured;
  int errval = NumSuccess;
  const double value = num_str2double(text.c_str(), nullptr, &errval);
  if (errval != NumSuccess) throw_number(text, errval);
  // A header value read as float is a float.
  return static_cast<double>(static_cast<float>(value));
}

std::int64_t eval_long(const py::bytes& b) {
  const std::string text = text_of(b, "an expression");
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(library_mutex());
  Captured captured;
  int errval = NumSuccess;
  const NumLong value = num_str2long(text.c_str(), nullptr, &errval);
  if (errval != NumSuccess) throw_number(text, errval);
  return value;
}

// Where the pixels of `data` are dummies of `dummy` with tolerance `ddummy`, by the rule of
// the libraries.
py::array_t<bool> dummy_mask(
    const py::array_t<float, py::array::c_style | py::array::forcecast>& data, float dummy,
    float ddummy) {
  py::array_t<bool> mask(std::vector<py::ssize_t>(data.shape(), data.shape() + data.ndim()));
  const float* in = data.data();
  bool* out = mask.mutable_data();
  const auto n = static_cast<std::size_t>(data.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = DUMMY(in[i], dummy, ddummy);
  return mask;
}

// ---- programs on images in memory ----------------------------------------------------------

// A program of the suite whose per-image function runs on images in memory: its name (the first
// word of its history line), its number of image blocks (the output and the inputs), the values
// it presets before its options are read, and its per-image function.
struct Program {
  const char* name;
  const char* version;
  int blocks;
  void (*presets)(CmdBlk* pcb, ImgBlk ib[]);
  VornImageFunction function;
};

constexpr int kMaxBlocks = 10;

// vorn_pinv: its own flags (+beam, +fill), output averaging on, input averaging off, the Center
// system.
void pinv_presets(CmdBlk* pcb, ImgBlk ib[]) {
  vornpinv::define_options(pcb);
  ib[0].Ave.V = 1;
  ib[1].Ave.V = 0;
  ib[2].Ave.V = 0;
  pcb->RSys.V = IO_Center;
}

// vorn_center: its own options (search radius, annulus, Poisson estimate), the Center system.
// Without the program's run state the search keeps no buffers from call to call and writes no
// difference images.
void center_presets(CmdBlk* pcb, ImgBlk* /*ib*/) {
  vorncenter::define_options(pcb);
  pcb->RSys.V = IO_Center;
}

constexpr Program kPrograms[] = {
    {"vorn.pinv", "vorn.pinv (point inversion of images in memory)", 3, pinv_presets, vorn_pinv},
    {"vorn.find_center", "vorn.find_center (beam center of an image in memory)", 2, center_presets,
     vorn_center},
};

const Program& program_named(const std::string& name) {
  for (const Program& p : kPrograms) {
    if (name == p.name) return p;
  }
  throw py::value_error("no program " + name);
}

// The command block and the image blocks of the runs. They keep one address, so that the
// option module holds one set of tables for them however often they are used (it keys its
// tables by the command block).
struct RunBlocks {
  CmdBlk cb{};
  ImgBlk ib[kMaxBlocks]{};
};

RunBlocks& run_blocks() {
  static RunBlocks blocks;
  return blocks;
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

struct MemoryImage {
  const float* data;
  QmrLong dim1;
  QmrLong dim2;
  const float* variance;  // null without variances
  HeaderItems header;
};

MemoryImage memory_image(const FloatArray& data, const std::optional<FloatArray>& variance,
                         const std::vector<std::pair<py::bytes, py::bytes>>& header,
                         const std::string& name) {
  if (data.ndim() != 2) throw py::value_error(name + " is not a 2-dimensional image");
  if (data.shape(0) > INT32_MAX || data.shape(1) > INT32_MAX) {
    throw py::value_error(name + " is too large");
  }
  MemoryImage in{data.data(), static_cast<QmrLong>(data.shape(1)),
                 static_cast<QmrLong>(data.shape(0)), nullptr, header_items(header)};
  if (variance) {
    if (variance->ndim() != 2 || variance->shape(0) != data.shape(0) ||
        variance->shape(1) != data.shape(1)) {
      throw py::value_error("the variance of " + name + " differs from it in shape");
    }
    in.variance = variance->data();
  }
  return in;
}

// A stream of the library that exists in memory only (mode "temp").
int open_temporary(const char* name, Captured& captured, OpenStream& holder) {
  int err = RoutineSucceeded;
  int status = status_success;
  holder.stream = qmr_open_data_file(name, "temp", &err, &status);
  check(status, err, captured, "cannot open a stream in memory");
  return holder.stream;
}

// Stores an input image as image 1 of a stream in memory: its header values as they would
// stand in a file, its array (and variance) as floats, referenced by the stream, not copied.
void store_input(int stream, const MemoryImage& in, Captured& captured) {
  write_header(stream, 1, 1, in.header, captured);
  const QmrLong dim[4] = {2, in.dim1, in.dim2, 0};
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_write_data(stream, 1, 1, dim, in.data, MFloat, &err, &status);
  check(status, err, captured, "cannot store an input image in memory");
  if (in.variance != nullptr) {
    qmr_write_data(stream, 1, -1, dim, in.variance, MFloat, &err, &status);
    check(status, err, captured, "cannot store an input variance in memory");
  }
}

// Sets up block `k` to use the stream in memory as its file.
void attach(ImgBlk& b, int stream, const char* name, VornLong mode) {
  b.Stream = stream;
  b.StreamOpenMode = mode;
  CopyLine(name, b.FileName, IO_len, 0);
}

// Brings the images of the cycle to a common orientation, as the image loop does for the first
// cycle of an output image.
void common_orientation(CmdBlk* pcb, ImgBlk ib[], VornLong num[], ImgHeadBlk ihb[], int* pstatus) {
  *pstatus = Success;
  IO_long& co = pcb->CommonOrientation;
  if (co.I == 0) co.I = ib[0].Orientation.I != 0 ? 1 : 0;
  co.V = 0;
  if (co.I > 0) {
    const VornLong ori = longkeyvalue(ib[0].Orientation.V, pcb, ib, num, 0, pstatus);
    if (*pstatus != Success) return;
    co.V = ib[0].Orientation.I != 0 && ori != 0 ? ori : ihb[1].Orientation.V;
    if (co.V == 0) co.V = 1;
  }
  vorn_tf_all_images(pcb, ib, ihb, co.V, pstatus);
}

// Filled while the mutex is held; the arrays are released with the GIL held, after it.
struct RunResult {
  py::object data;
  py::object variance;
  HeaderItems header;
  std::string protocol;
  std::string messages;
};

// The output image read back from its stream in memory: header (without the keys of the
// format), array and variance, as a file written by the program holds them.
void read_output(int stream, Captured& captured, RunResult& result) {
  std::vector<QmrBlockInfo> blocks;
  int err = RoutineSucceeded;
  int status = status_success;
  qmr_list_blocks(stream, &blocks, &err, &status);
  check(status, err, captured, "cannot list the output image");
  for (const QmrBlockInfo& b : blocks) {
    if (b.DataChain != 1 || b.DataNumber != 1) continue;
    for (const std::string& key : b.Keys) {
      if (key.size() >= 4 && key.compare(0, 4, "QMR_") == 0) continue;
      const char* text = nullptr;
      qmr_read_header_string(stream, 1, 1, key.c_str(), &text, &err, &status);
      check(status, err, captured, ("cannot read the output value " + key).c_str());
      result.header.emplace_back(key, text != nullptr ? text : "");
    }
  }
  read_block_array(stream, 1, 1, MFloat, captured, result.data);
  if (qmr_test_header(stream, 1, -1, &err, &status) != 0) {
    read_block_array(stream, 1, -1, MFloat, captured, result.variance);
  }
}

// One cycle of a program on images in memory, as its image loop runs the first cycle of an
// output image: options as the program reads them, every input read and conditioned as from a
// file, the output image derived from the first input, the per-image function, and the output
// conditioned, marked and stored as the program stores it.
void run_cycle(const Program& program, const std::vector<MemoryImage>& inputs,
               const std::vector<std::string>& words, RunResult& result) {
  const int blocks = program.blocks;
  Captured captured;
  RunBlocks& run = run_blocks();
  CmdBlk* pcb = &run.cb;
  ImgBlk* ib = run.ib;
  InitOptions("[options]", program.version, nullptr, 1, pcb, ib, blocks);
  program.presets(pcb, ib);

  std::vector<std::vector<char>> storage;
  storage.emplace_back(program.name, program.name + std::strlen(program.name) + 1);
  for (const std::string& w : words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int status = Success;
  int arg_no = 0;
  ReadOptions(argv.data(), &arg_no, pcb, ib, &status);
  if (status != Success) throw_status(status, captured);
  if (arg_no != static_cast<int>(words.size())) {
    throw LibraryError("ScanError",
                       "the option words end in a word that is no option: " +
                           std::string(argv[static_cast<std::size_t>(arg_no) + 1]),
                       true);
  }

  // Whatever way the run ends, the arrays, programs and header lists of its header blocks go
  // back to the image layer.
  ScopedHeaderBlocks<kMaxBlocks> headers;
  ImgHeadBlk* ihb = headers.ihb;
  std::vector<OpenStream> streams(static_cast<std::size_t>(blocks));
  std::vector<std::string> names;
  names.emplace_back("<" + std::string(program.name) + " output>");
  for (int k = 1; k < blocks; ++k) names.push_back("<image" + std::to_string(k) + ">");
  qmr_general_block(0);
  qmr_set_datatype(0);
  qmr_set_datavalueoffset(0);
  qmr_set_datacompression(0);
  for (int k = 0; k < blocks; ++k) {
    const auto u = static_cast<std::size_t>(k);
    open_temporary(names[u].c_str(), captured, streams[u]);
    if (k > 0) store_input(streams[u].stream, inputs[u - 1], captured);
    attach(ib[k], streams[u].stream, names[u].c_str(), k == 0 ? IO_New : IO_Old | IO_FileProtect);
  }

  std::vector<VornLong> num(static_cast<std::size_t>(blocks), 1);
  for (int k = 0; k < blocks; ++k) ib[k].LoopNumber = 1;

  // Variances when an option asks for them, a variance program is given, or the first input
  // has a variance array.
  if (pcb->CreateVariance.I == 0) {
    bool errval_is_set = false;
    for (int n = 0; n < blocks; ++n) errval_is_set = errval_is_set || ib[n].ErrVal.I != 0;
    int err = RoutineSucceeded;
    int st = status_success;
    const bool found = qmr_test_header(ib[1].Stream, num[1], -ib[1].Memory.V, &err, &st) != 0;
    pcb->CreateVariance.V = errval_is_set || (st == status_success && found) ? 1 : 0;
  }

  for (int k = 1; k < blocks; ++k) {
    const int found = ReadImage(pcb, ib, k, num.data(), ihb, &status);
    if (found == 0 && status == Success) status = Failed;
    if (status != Success) throw_status(status, captured);
  }
  common_orientation(pcb, ib, num.data(), ihb, &status);
  if (status != Success) throw_status(status, captured);

  pcb->Cycles = 1;
  NewImage(pcb, ib, 0, num.data(), ihb, &ihb[1], nullptr, &status);
  if (status != Success) throw_status(status, captured);

  // The per-image function writes every pixel of a new output image, as in the programs.
  const int fill = SetNewOutputFill(0);
  SetVornError(pcb->MainName, "Function", nullptr);
  program.function(pcb, num.data(), ihb, &status);
  SetNewOutputFill(fill);
  if (status != Success) throw_status(status, captured);
  for (int n = 0; n < blocks; ++n) {
    ++ihb[n].ActualLoopCount;
    ++ihb[n].LoopCount;
  }

  WriteImage(pcb, ib, 0, ihb, &status);
  if (status != Success) throw_status(status, captured);
  read_output(streams[0].stream, captured, result);
  result.protocol = captured.output();
  result.messages = captured.errors();
}

using InputTuple =
    std::tuple<FloatArray, std::optional<FloatArray>, std::vector<std::pair<py::bytes, py::bytes>>>;

// Runs program `name` on the input images (data, variance or None, header items) with the
// option words; returns the output image (data, header items, variance or None) and the
// program's protocol.
py::tuple run_program(const std::string& name, const std::vector<InputTuple>& images,
                      const std::vector<std::string>& words) {
  const Program& program = program_named(name);
  if (static_cast<int>(images.size()) != program.blocks - 1) {
    throw py::value_error(name + " takes " + std::to_string(program.blocks - 1) + " images");
  }
  std::vector<MemoryImage> inputs;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& [data, variance, header] = images[i];
    inputs.push_back(memory_image(data, variance, header, "image" + std::to_string(i + 1)));
  }
  for (const std::string& w : words) {
    if (w.find('\0') != std::string::npos) throw py::value_error("an option holds a NUL character");
  }
  RunResult result;
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_mutex());
    run_cycle(program, inputs, words, result);
  }
  warn(result.messages);
  py::list header;
  for (const auto& [k, v] : result.header) {
    header.append(py::make_tuple(py::bytes(k), py::bytes(v)));
  }
  py::object variance = result.variance ? result.variance : py::none();
  return py::make_tuple(result.data, header, variance, py::bytes(result.protocol));
}

// ---- measurement ---------------------------------------------------------------------------

constexpr std::uintptr_t kPage = 4096;

// Seconds of each of `repeats` reads of image 1 of `path` as floats by the library alone, each
// with an opening of the file and a fresh buffer as a reader from Python gets: the figure that
// reading through the module is compared with.
std::vector<double> time_library_read(const py::bytes& path_bytes, int repeats) {
  const std::string path = text_of(path_bytes, "a file name");
  std::vector<double> seconds;
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(library_mutex());
  Captured captured;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    int err = RoutineSucceeded;
    int status = status_success;
    OpenStream file;
    file.stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
    check(status, err, captured, "cannot open the file");
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t stored = 0;
    qmr_read_data_dimension(file.stream, 1, 1, &pdim, &stored, &err, &status);
    check(status, err, captured, "cannot read the dimensions");
    const std::size_t count = static_cast<std::size_t>(dim[1]) * static_cast<std::size_t>(dim[2]);
    // Allocated as numpy allocates an array: malloc, and from 4 MiB on huge pages advised for
    // the whole pages inside the block, so that both sides get the same memory.
    const std::size_t bytes = count * sizeof(float);
    std::unique_ptr<float, decltype(&std::free)> buffer(static_cast<float*>(std::malloc(bytes)),
                                                        &std::free);
    if (!buffer) throw std::bad_alloc();
    if (bytes >= (std::size_t{1} << 22)) {
      const auto at = reinterpret_cast<std::uintptr_t>(buffer.get());
      const std::uintptr_t first = (at + kPage - 1) / kPage * kPage;
      const std::uintptr_t last = (at + bytes) / kPage * kPage;
      (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    void* data = buffer.get();
    std::size_t size = bytes;
    qmr_read_data(file.stream, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
    check(status, err, captured, "cannot read the array");
    const int stream = file.stream;
    file.stream = -1;
    qmr_close_data_file(stream, &err, &status);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The qmr library, the point inversion of vorn_pinv and the beam center of vorn_center "
      "(used by the package vorn).";
  m.attr("__version__") = VORN_VERSION;

  // An interpreter must not end on a damaged file: the opening fails instead.
  qmr_exit_on_fatal_error(0);

  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = py::cpp_function(&lock_before_fork),
      py::arg("after_in_parent") = py::cpp_function(&unlock_after_fork),
      py::arg("after_in_child") = py::cpp_function(&unlock_after_fork));

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const LibraryError& e) {
      py::object core = py::module_::import("vorn._core");
      py::object cls = core.attr(e.about_values ? "_BadValue" : "_Error");
      py::object exc = cls(decoded(e.status), decoded(e.what()));
      PyErr_SetObject(cls.ptr(), exc.ptr());
    }
  });

  py::class_<Stream>(m, "Stream")
      .def(py::init<const py::bytes&>(), py::arg("path"))
      .def("close", &Stream::close)
      .def_property_readonly("closed", &Stream::closed)
      .def("blocks", &Stream::blocks)
      .def("values", &Stream::values, py::arg("number"), py::arg("chain"), py::arg("keys"))
      .def("has_block", &Stream::has_block, py::arg("number"), py::arg("chain"))
      .def("read", &Stream::read, py::arg("number"), py::arg("chain"), py::arg("machine_type"));

  m.def("write", &write_image, py::arg("path"), py::arg("mode"), py::arg("number"),
        py::arg("header"), py::arg("data"), py::arg("variance"), py::arg("compression"));
  m.def("run", &run_program, py::arg("program"), py::arg("images"), py::arg("words"));
  m.def("eval_float", &eval_float, py::arg("text"));
  m.def("eval_long", &eval_long, py::arg("text"));
  m.def("dummy_mask", &dummy_mask, py::arg("data"), py::arg("dummy"), py::arg("ddummy"));
  m.def(
      "ddset", [](float dummy) { return DDSET(dummy); }, py::arg("dummy"));
  m.def("time_library_read", &time_library_read, py::arg("path"), py::arg("repeats"));

  m.attr("MFloat") = static_cast<int>(MFloat);
  m.attr("MDouble") = static_cast<int>(MDouble);
  m.attr("MShort") = static_cast<int>(MShort);
  m.attr("MUnsignedShort") = static_cast<int>(MUnsignedShort);
  m.attr("MInteger") = static_cast<int>(MInteger);
  m.attr("machine_byte_order") = qmr_byteorder2string(qmr_byteorder());
  m.attr("format_version") = qmr_dataformat_version();
}
