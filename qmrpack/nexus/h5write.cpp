// NeXus/HDF5 output: image stacks written frame by frame into a temporary file that is renamed
// into place when the file is complete.

#include "qmrpack/nexus/h5write.h"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "qmrpack/dynload/dynload.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/nexus/h5encode_internal.h"
#include "qmrpack/parallel/workers.h"

// ---- the HDF5 library, loaded when the first NeXus file is written ----------------------------
//
// As for reading, the library is not linked into the programs (its dependencies would slow down
// every start): it is loaded with dlopen, here with the functions that writing needs. Loading it
// twice gives the same handle, so the reader and the writer share one library.

namespace {

#define VORN_H5W_FUNCTIONS(X)   \
  X(H5open)                     \
  X(H5Aclose)                   \
  X(H5Acreate2)                 \
  X(H5Aexists)                  \
  X(H5Adelete)                  \
  X(H5Awrite)                   \
  X(H5Dclose)                   \
  X(H5Dcreate2)                 \
  X(H5Dget_create_plist)        \
  X(H5Dget_space)               \
  X(H5Dget_type)                \
  X(H5Dopen2)                   \
  X(H5Dread)                    \
  X(H5Dset_extent)              \
  X(H5Dwrite)                   \
  X(H5Dwrite_chunk)             \
  X(H5Eset_auto2)               \
  X(H5Fclose)                   \
  X(H5Fcreate)                  \
  X(H5Fopen)                    \
  X(H5Gclose)                   \
  X(H5Gcreate2)                 \
  X(H5Gopen2)                   \
  X(H5Ldelete)                  \
  X(H5Lexists)                  \
  X(H5Pclose)                   \
  X(H5Pcreate)                  \
  X(H5Pget_chunk)               \
  X(H5Pget_filter2)             \
  X(H5Pget_nfilters)            \
  X(H5Pset_chunk)               \
  X(H5Pset_libver_bounds)       \
  X(H5Pset_deflate)             \
  X(H5Pset_fill_value)          \
  X(H5Pset_filter)              \
  X(H5Pset_shuffle)             \
  X(H5Sclose)                   \
  X(H5Screate)                  \
  X(H5Screate_simple)           \
  X(H5Sget_simple_extent_dims)  \
  X(H5Sget_simple_extent_ndims) \
  X(H5Sselect_hyperslab)        \
  X(H5Tclose)                   \
  X(H5Tcopy)                    \
  X(H5Tequal)                   \
  X(H5Tset_cset)                \
  X(H5Tset_size)                \
  X(H5Zfilter_avail)            \
  X(H5free_memory)

#define VORN_H5W_GLOBALS(X)      \
  X(H5T_NATIVE_FLOAT_g)          \
  X(H5T_NATIVE_DOUBLE_g)         \
  X(H5T_NATIVE_INT32_g)          \
  X(H5T_NATIVE_UINT32_g)         \
  X(H5T_NATIVE_UINT8_g)          \
  X(H5T_C_S1_g)                  \
  X(H5P_CLS_DATASET_CREATE_ID_g) \
  X(H5P_CLS_FILE_ACCESS_ID_g)

struct Hdf5Writing {
#define VORN_H5W_FUNCTION_FIELD(name) decltype(&::name) name = nullptr;
  VORN_H5W_FUNCTIONS(VORN_H5W_FUNCTION_FIELD)
#undef VORN_H5W_FUNCTION_FIELD
#define VORN_H5W_GLOBAL_FIELD(name) const hid_t* name = nullptr;
  VORN_H5W_GLOBALS(VORN_H5W_GLOBAL_FIELD)
#undef VORN_H5W_GLOBAL_FIELD
};

// The floating-point environment as it was before a call into the HDF5 library, restored when
// the call ends: the distribution's bitshuffle filter plugin switches the process to flushing
// subnormal numbers to zero when the library loads it (as it does when a dataset names the
// filter), which would change every later float result of the program.
struct KeptFloatEnvironment {
  std::fenv_t env{};
  bool saved = std::fegetenv(&env) == 0;
  ~KeptFloatEnvironment() {
    if (saved) std::fesetenv(&env);
  }
};

Hdf5Writing& h5w() {
  static Hdf5Writing library;
  return library;
}

// Loads the library and fills the table, once per process; empty, or why it failed.
const std::string& load_hdf5_writing() {
  static const std::string failure = []() -> std::string {
    Hdf5Writing& l = h5w();
#define VORN_H5W_SYMBOL(name) {#name, qmrpack::dyn_slot(l.name), false},
    const qmrpack::DynSymbol symbols[] = {VORN_H5W_FUNCTIONS(VORN_H5W_SYMBOL)
                                              VORN_H5W_GLOBALS(VORN_H5W_SYMBOL)};
#undef VORN_H5W_SYMBOL
    std::string why = qmrpack::dyn_load(VORN_HDF5_LIBRARY, symbols, std::size(symbols));
    if (!why.empty()) return why;
    if (l.H5open() < 0) return "the library does not initialise";
    return "";
  }();
  return failure;
}

}  // namespace

// The identifier macros of the library's headers read its globals directly (and check the
// version through functions that are not loaded): here they read them through the table.
#undef H5T_NATIVE_FLOAT
#define H5T_NATIVE_FLOAT (*h5w().H5T_NATIVE_FLOAT_g)
#undef H5T_NATIVE_DOUBLE
#define H5T_NATIVE_DOUBLE (*h5w().H5T_NATIVE_DOUBLE_g)
#undef H5T_NATIVE_INT32
#define H5T_NATIVE_INT32 (*h5w().H5T_NATIVE_INT32_g)
#undef H5T_NATIVE_UINT32
#define H5T_NATIVE_UINT32 (*h5w().H5T_NATIVE_UINT32_g)
#undef H5T_NATIVE_UINT8
#define H5T_NATIVE_UINT8 (*h5w().H5T_NATIVE_UINT8_g)
#undef H5T_C_S1
#define H5T_C_S1 (*h5w().H5T_C_S1_g)
#undef H5P_DATASET_CREATE
#define H5P_DATASET_CREATE (*h5w().H5P_CLS_DATASET_CREATE_ID_g)
#undef H5P_FILE_ACCESS
#define H5P_FILE_ACCESS (*h5w().H5P_CLS_FILE_ACCESS_ID_g)
#undef H5F_ACC_RDWR
#define H5F_ACC_RDWR 0x0001u
#undef H5F_ACC_TRUNC
#define H5F_ACC_TRUNC 0x0002u

namespace {

constexpr H5Z_filter_t kBitshuffleFilter = 32008;
// Bitshuffle's own block size (0) and its LZ4 compression (2), as detectors and the Python
// plugins set them.
constexpr unsigned kBitshuffleOptions[2] = {0, 2};
constexpr int kGzipLevel = 1;
// Pixels of one task of the loops over a frame.
constexpr std::int64_t kPixelGrain = 65536;

// An identifier of the library with the function that releases it.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Id(Id&& o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
  Id& operator=(Id&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, -1);
      close_ = o.close_;
    }
    return *this;
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  ~Id() { reset(); }
  void reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }
  hid_t get() const { return id_; }
  hid_t release() { return std::exchange(id_, -1); }
  explicit operator bool() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

Id group_id(hid_t id) { return {id, h5w().H5Gclose}; }
Id dataset_id(hid_t id) { return {id, h5w().H5Dclose}; }
Id space_id(hid_t id) { return {id, h5w().H5Sclose}; }
Id plist_id(hid_t id) { return {id, h5w().H5Pclose}; }
Id type_id(hid_t id) { return {id, h5w().H5Tclose}; }
Id attribute_id(hid_t id) { return {id, h5w().H5Aclose}; }

// The library's own error stack is not printed: every failure is reported as one line.
class QuietErrors {
 public:
  QuietErrors() { h5w().H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
};

Id utf8_string_type() {
  Id t = type_id(h5w().H5Tcopy(H5T_C_S1));
  if (!t || h5w().H5Tset_size(t.get(), H5T_VARIABLE) < 0 ||
      h5w().H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0) {
    return {};
  }
  return t;
}

bool exists(hid_t where, const char* name) { return h5w().H5Lexists(where, name, H5P_DEFAULT) > 0; }

bool set_string_attribute(hid_t where, const char* name, const std::string& value) {
  if (h5w().H5Aexists(where, name) > 0 && h5w().H5Adelete(where, name) < 0) return false;
  Id t = utf8_string_type();
  Id s = space_id(h5w().H5Screate(H5S_SCALAR));
  if (!t || !s) return false;
  Id a = attribute_id(h5w().H5Acreate2(where, name, t.get(), s.get(), H5P_DEFAULT, H5P_DEFAULT));
  const char* text = value.c_str();
  return a && h5w().H5Awrite(a.get(), t.get(), &text) >= 0;
}

// The group `name` of `where`, created with the NeXus class `nx_class` when missing.
Id class_group(hid_t where, const char* name, const char* nx_class) {
  if (exists(where, name)) return group_id(h5w().H5Gopen2(where, name, H5P_DEFAULT));
  Id g = group_id(h5w().H5Gcreate2(where, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  if (!g || !set_string_attribute(g.get(), "NX_class", nx_class)) return {};
  return g;
}

// A scalar dataset; an existing one is replaced when `replace`, else kept. True on success.
bool write_scalar(hid_t where, const char* name, double value, const char* units, bool replace) {
  if (exists(where, name)) {
    if (!replace) return true;
    if (h5w().H5Ldelete(where, name, H5P_DEFAULT) < 0) return false;
  }
  Id s = space_id(h5w().H5Screate(H5S_SCALAR));
  if (!s) return false;
  Id d = dataset_id(h5w().H5Dcreate2(where, name, H5T_NATIVE_DOUBLE, s.get(), H5P_DEFAULT,
                                     H5P_DEFAULT, H5P_DEFAULT));
  if (!d || h5w().H5Dwrite(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0) {
    return false;
  }
  return units == nullptr || set_string_attribute(d.get(), "units", units);
}

bool write_string(hid_t where, const char* name, const std::string& value, bool replace) {
  if (exists(where, name)) {
    if (!replace) return true;
    if (h5w().H5Ldelete(where, name, H5P_DEFAULT) < 0) return false;
  }
  Id t = utf8_string_type();
  Id s = space_id(h5w().H5Screate(H5S_SCALAR));
  if (!t || !s) return false;
  Id d = dataset_id(
      h5w().H5Dcreate2(where, name, t.get(), s.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  const char* text = value.c_str();
  return d && h5w().H5Dwrite(d.get(), t.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) >= 0;
}

// The text of the scalar string dataset `name` of `where`; empty when it is missing or of
// another kind.
std::string read_string(hid_t where, const char* name) {
  if (!exists(where, name)) return {};
  Id d = dataset_id(h5w().H5Dopen2(where, name, H5P_DEFAULT));
  Id t = utf8_string_type();
  if (!d || !t) return {};
  Id stored = type_id(h5w().H5Dget_type(d.get()));
  if (!stored || h5w().H5Tequal(stored.get(), t.get()) <= 0) return {};
  Id s = space_id(h5w().H5Dget_space(d.get()));
  if (!s || h5w().H5Sget_simple_extent_ndims(s.get()) != 0) return {};
  char* text = nullptr;
  if (h5w().H5Dread(d.get(), t.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) < 0) return {};
  std::string result = text != nullptr ? text : "";
  h5w().H5free_memory(text);
  return result;
}

std::string with_reason(const char* what, const std::string& name) {
  return std::string(what) + " " + name;
}

}  // namespace

// How the chunks of a stack of frames reach the file: encoded here on the worker threads and
// handed to the library as they are stored (no filter, or bitshuffle/LZ4 in chunks of one
// frame), or through the library's filters (gzip, and any stack of a kept file that is
// chunked or compressed otherwise).
enum class Encoding { Raw, Bitshuffle, Pipeline };

struct NexusFile {
  std::string name;       // the file's name
  std::string temporary;  // where it is written until committed
  NexusCompression compression = NexusCompression::None;
  Id file;
  Id data;
  Id errors;
  Id filled;
  Encoding data_encoding = Encoding::Pipeline;
  Encoding errors_encoding = Encoding::Pipeline;
  Encoding filled_encoding = Encoding::Pipeline;
  std::vector<unsigned char> chunk;  // one encoded frame
  Id numbers;
  hsize_t frames = 0;             // frames in the file
  hsize_t rows = 0, columns = 0;  // 0 until the first frame fixes them
  bool described = false;         // the file's geometry is written (a kept file has it)
  // 1 for a pixel that holds the dummy in every frame so far.
  std::vector<unsigned char> invalid;
  std::vector<float> scratch;               // one frame of errors
  std::vector<std::int32_t> image_numbers;  // of every frame
  std::vector<std::string> history;
  std::string history_text;  // the history of a kept file
  NexusFrame first;          // the geometry of the first frame written in this run
  bool have_first = false;
};

void NexusFileCloser::operator()(NexusFile* file) const {
  const KeptFloatEnvironment kept;
  if (file == nullptr) return;
  if (file->file) {
    const QuietErrors quiet;
    file->data.reset();
    file->errors.reset();
    file->filled.reset();
    file->numbers.reset();
    file->file.reset();
  }
  if (!file->temporary.empty()) std::remove(file->temporary.c_str());
  delete file;  // NOLINT: the owner of a NexusFilePtr
}

int nexus_output_name(const char* fname) {
  if (fname == nullptr) return 0;
  const std::string_view name(fname);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return 0;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "h5" || ext == "hdf5" || ext == "nxs" || ext == "nx5" ? 1 : 0;
}

int nexus_compression_available(NexusCompression compression, std::string* error) {
  const KeptFloatEnvironment kept;
  const std::string& failure = load_hdf5_writing();
  if (!failure.empty()) {
    if (error != nullptr) *error = "the HDF5 library cannot be loaded: " + failure;
    return 0;
  }
  const QuietErrors quiet;
  const H5Z_filter_t filter = compression == NexusCompression::Gzip            ? H5Z_FILTER_DEFLATE
                              : compression == NexusCompression::BitshuffleLz4 ? kBitshuffleFilter
                                                                               : H5Z_FILTER_NONE;
  if (filter == H5Z_FILTER_NONE || h5w().H5Zfilter_avail(filter) > 0) return 1;
  if (error != nullptr) *error = "the HDF5 filter " + std::to_string(filter) + " is not available";
  return 0;
}

namespace {

// How frames of `element_size` bytes are added to the stack `stack` of a kept file.
Encoding stack_encoding(const NexusFile& f, hid_t stack, std::size_t element_size) {
  Id dcpl = plist_id(h5w().H5Dget_create_plist(stack));
  hsize_t chunk[3] = {0, 0, 0};
  if (!dcpl || h5w().H5Pget_chunk(dcpl.get(), 3, chunk) != 3 || chunk[0] != 1 ||
      chunk[1] != f.rows || chunk[2] != f.columns) {
    return Encoding::Pipeline;
  }
  const int filters = h5w().H5Pget_nfilters(dcpl.get());
  if (filters == 0) return Encoding::Raw;
  unsigned flags = 0;
  std::size_t count = 8;
  unsigned values[8] = {};
  char name[64];
  unsigned config = 0;
  // Bitshuffle with LZ4 (option 4 of the filter) on elements of this size.
  if (filters == 1 &&
      h5w().H5Pget_filter2(dcpl.get(), 0, &flags, &count, values, sizeof name, name, &config) ==
          kBitshuffleFilter &&
      count >= 5 && values[3] == element_size && values[4] == 2) {
    return Encoding::Bitshuffle;
  }
  return Encoding::Pipeline;
}

// Opens the stacks of a kept file; false when it holds none that frames can be added to.
bool open_kept(NexusFile& f, std::string* error) {
  const hid_t file = f.file.get();
  const char* data_path = "/entry/data/data";
  if (!exists(file, "entry") || !exists(file, "entry/data") || !exists(file, data_path)) {
    *error = with_reason("no /entry/data/data to append frames to in", f.name);
    return false;
  }
  f.data = dataset_id(h5w().H5Dopen2(file, data_path, H5P_DEFAULT));
  if (!f.data) {
    *error = with_reason("cannot open /entry/data/data of", f.name);
    return false;
  }
  Id type = type_id(h5w().H5Dget_type(f.data.get()));
  Id space = space_id(h5w().H5Dget_space(f.data.get()));
  hsize_t dims[3] = {0, 0, 0};
  hsize_t maxdims[3] = {0, 0, 0};
  if (!type || !space || h5w().H5Tequal(type.get(), H5T_NATIVE_FLOAT) <= 0 ||
      h5w().H5Sget_simple_extent_ndims(space.get()) != 3 ||
      h5w().H5Sget_simple_extent_dims(space.get(), dims, maxdims) < 0 ||
      maxdims[0] != H5S_UNLIMITED) {
    *error = with_reason("/entry/data/data is no extendable float stack in", f.name);
    return false;
  }
  f.frames = dims[0];
  f.rows = dims[1];
  f.columns = dims[2];
  const char* others[3] = {"/entry/data/data_errors", "/entry/data/filled",
                           "/entry/data/image_number"};
  Id* ids[3] = {&f.errors, &f.filled, &f.numbers};
  for (int k = 0; k < 3; ++k) {
    if (!exists(file, others[k])) continue;
    *ids[k] = dataset_id(h5w().H5Dopen2(file, others[k], H5P_DEFAULT));
    if (!*ids[k]) {
      *error = with_reason("cannot open the stacks of", f.name);
      return false;
    }
  }
  if (f.numbers) {
    Id ns = space_id(h5w().H5Dget_space(f.numbers.get()));
    hsize_t count = 0;
    if (ns && h5w().H5Sget_simple_extent_ndims(ns.get()) == 1 &&
        h5w().H5Sget_simple_extent_dims(ns.get(), &count, nullptr) >= 0 && count == f.frames) {
      f.image_numbers.resize(count);
      if (count != 0 && h5w().H5Dread(f.numbers.get(), H5T_NATIVE_INT32, H5S_ALL, H5S_ALL,
                                      H5P_DEFAULT, f.image_numbers.data()) < 0) {
        f.image_numbers.clear();
      }
    }
  }
  if (f.image_numbers.size() != f.frames) {
    *error = with_reason("no image_number for every frame in", f.name);
    return false;
  }
  f.data_encoding = stack_encoding(f, f.data.get(), 4);
  if (f.errors) f.errors_encoding = stack_encoding(f, f.errors.get(), 4);
  if (f.filled) f.filled_encoding = stack_encoding(f, f.filled.get(), 1);
  f.described = true;
  f.history_text = read_string(file, "/entry/history/data");
  // The pixels a kept file marks as invalid in all of its frames.
  f.invalid.assign(f.rows * f.columns, f.frames == 0 ? 1 : 0);
  if (f.frames != 0 && exists(file, "/entry/instrument/detector/pixel_mask")) {
    Id mask =
        dataset_id(h5w().H5Dopen2(file, "/entry/instrument/detector/pixel_mask", H5P_DEFAULT));
    Id ms = mask ? space_id(h5w().H5Dget_space(mask.get())) : Id();
    hsize_t mdims[2] = {0, 0};
    if (ms && h5w().H5Sget_simple_extent_ndims(ms.get()) == 2 &&
        h5w().H5Sget_simple_extent_dims(ms.get(), mdims, nullptr) >= 0 && mdims[0] == f.rows &&
        mdims[1] == f.columns) {
      std::vector<std::uint32_t> values(f.invalid.size());
      if (h5w().H5Dread(mask.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                        values.data()) >= 0) {
        for (std::size_t i = 0; i < values.size(); ++i) f.invalid[i] = values[i] != 0 ? 1 : 0;
      }
    }
  }
  return true;
}

}  // namespace

NexusFilePtr nexus_open(const char* fname, bool append, NexusCompression compression,
                        std::string* error) {
  const KeptFloatEnvironment kept;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (fname == nullptr || fname[0] == '\0') {
    *error = "no file name";
    return nullptr;
  }
  if (nexus_compression_available(compression, error) == 0) return nullptr;
  const QuietErrors quiet;

  NexusFilePtr f(new NexusFile);
  f->name = fname;
  f->compression = compression;
  f->temporary = f->name + ".tmp-" + std::to_string(static_cast<long>(getpid()));

  std::error_code ec;
  const bool keep = append && std::filesystem::exists(f->name, ec);
  if (keep) {
    std::filesystem::copy_file(f->name, f->temporary,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      *error = "cannot copy " + f->name + " to " + f->temporary + ": " + ec.message();
      f->temporary.clear();
      return nullptr;
    }
    f->file = Id(h5w().H5Fopen(f->temporary.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), h5w().H5Fclose);
    if (!f->file) {
      *error = with_reason("cannot open as HDF5 file:", f->name);
      return nullptr;
    }
    if (!open_kept(*f, error)) return nullptr;
  } else {
    // The chunk index of HDF5 1.10 (an extensible array over the frames) grows at the cost of
    // one entry per frame.
    Id fapl = plist_id(h5w().H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || h5w().H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V110, H5F_LIBVER_LATEST) < 0) {
      *error = "cannot set up the HDF5 file access";
      f->temporary.clear();
      return nullptr;
    }
    f->file = Id(h5w().H5Fcreate(f->temporary.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()),
                 h5w().H5Fclose);
    if (!f->file) {
      *error = with_reason("cannot create", f->temporary);
      f->temporary.clear();
      return nullptr;
    }
  }
  return f;
}

std::int64_t nexus_frame_count(const NexusFile& file) {
  return static_cast<std::int64_t>(file.frames);
}

bool nexus_has_image(const NexusFile& file, std::int32_t number) {
  return std::find(file.image_numbers.begin(), file.image_numbers.end(), number) !=
         file.image_numbers.end();
}

namespace {

// An extendable stack (frames, rows, columns) of `type` in chunks of one frame, compressed as
// the file asks, with `fill` for frames that are never written.
Id create_stack(const NexusFile& f, hid_t where, const char* name, hid_t type, const void* fill,
                bool images) {
  const int rank = images ? 3 : 1;
  const hsize_t dims[3] = {f.frames, f.rows, f.columns};
  const hsize_t maxdims[3] = {H5S_UNLIMITED, f.rows, f.columns};
  const hsize_t chunk[3] = {1, f.rows, f.columns};
  const hsize_t list_chunk[1] = {1024};
  Id space = space_id(h5w().H5Screate_simple(rank, dims, maxdims));
  Id dcpl = plist_id(h5w().H5Pcreate(H5P_DATASET_CREATE));
  if (!space || !dcpl || h5w().H5Pset_chunk(dcpl.get(), rank, images ? chunk : list_chunk) < 0 ||
      h5w().H5Pset_fill_value(dcpl.get(), type, fill) < 0) {
    return {};
  }
  if (images && f.compression == NexusCompression::Gzip) {
    if (h5w().H5Pset_shuffle(dcpl.get()) < 0 || h5w().H5Pset_deflate(dcpl.get(), kGzipLevel) < 0) {
      return {};
    }
  } else if (images && f.compression == NexusCompression::BitshuffleLz4) {
    if (h5w().H5Pset_filter(dcpl.get(), kBitshuffleFilter, H5Z_FLAG_MANDATORY, 2,
                            kBitshuffleOptions) < 0) {
      return {};
    }
  }
  return dataset_id(
      h5w().H5Dcreate2(where, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
}

Encoding new_encoding(const NexusFile& f) {
  return f.compression == NexusCompression::None            ? Encoding::Raw
         : f.compression == NexusCompression::BitshuffleLz4 ? Encoding::Bitshuffle
                                                            : Encoding::Pipeline;
}

bool make_structure(NexusFile& f) {
  const hid_t file = f.file.get();
  if (!set_string_attribute(file, "default", "entry")) return false;
  Id entry = class_group(file, "entry", "NXentry");
  if (!entry || !set_string_attribute(entry.get(), "default", "data")) return false;
  Id data = class_group(entry.get(), "data", "NXdata");
  if (!data || !set_string_attribute(data.get(), "signal", "data")) return false;
  const float fill = f.first.has_dummy ? f.first.dummy : 0.0F;
  f.data = create_stack(f, data.get(), "data", H5T_NATIVE_FLOAT, &fill, true);
  f.data_encoding = new_encoding(f);
  if (!f.data || !set_string_attribute(f.data.get(), "interpretation", "image")) return false;
  const std::int32_t no_number = 0;
  f.numbers = create_stack(f, data.get(), "image_number", H5T_NATIVE_INT32, &no_number, false);
  return static_cast<bool>(f.numbers);
}

// Extends `stack` to the file's frames and writes frame `at` from `values` of `type`, a frame
// of `element_size` bytes per pixel encoded as `encoding` says, a single value for a list.
bool write_into(NexusFile& f, hid_t stack, hsize_t at, hid_t type, const void* values, bool images,
                Encoding encoding = Encoding::Pipeline, std::size_t element_size = 0) {
  const int rank = images ? 3 : 1;
  const hsize_t dims[3] = {f.frames, f.rows, f.columns};
  if (h5w().H5Dset_extent(stack, dims) < 0) return false;
  const hsize_t start[3] = {at, 0, 0};
  if (images && encoding != Encoding::Pipeline) {
    const std::size_t count = f.rows * f.columns;
    if (encoding == Encoding::Raw) {
      return h5w().H5Dwrite_chunk(stack, H5P_DEFAULT, 0, start, count * element_size, values) >= 0;
    }
    std::size_t length = 0;
    return qmrpack::detail::bitshuffle_lz4_chunk(values, count, element_size, &f.chunk, &length) &&
           h5w().H5Dwrite_chunk(stack, H5P_DEFAULT, 0, start, length, f.chunk.data()) >= 0;
  }
  Id file_space = space_id(h5w().H5Dget_space(stack));
  const hsize_t count[3] = {1, f.rows, f.columns};
  Id memory = space_id(h5w().H5Screate_simple(rank, count, nullptr));
  if (!file_space || !memory ||
      h5w().H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) <
          0) {
    return false;
  }
  return h5w().H5Dwrite(stack, type, memory.get(), file_space.get(), H5P_DEFAULT, values) >= 0;
}

// Shrinks the stacks back to `frames` after a frame that failed half-way.
void drop_frames(NexusFile& f, hsize_t frames) {
  f.frames = frames;
  const hsize_t dims[3] = {frames, f.rows, f.columns};
  for (Id* stack : {&f.data, &f.errors, &f.filled, &f.numbers}) {
    if (*stack) h5w().H5Dset_extent(stack->get(), dims);
  }
}

}  // namespace

bool nexus_write_frame(NexusFile& f, const NexusFrame& frame, std::string* error) {
  const KeptFloatEnvironment kept;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!f.file) {
    *error = with_reason("not open:", f.name);
    return false;
  }
  if (frame.rows <= 0 || frame.columns <= 0 || frame.data == nullptr) {
    *error = "an empty image cannot be written into " + f.name;
    return false;
  }
  const QuietErrors quiet;
  const auto rows = static_cast<hsize_t>(frame.rows);
  const auto columns = static_cast<hsize_t>(frame.columns);
  if (!f.have_first) {
    f.first = frame;
    f.first.data = f.first.variance = nullptr;
    f.first.filled = nullptr;
    f.have_first = true;
  }
  if (f.rows == 0) {
    // The library stores a chunk (one frame) in fewer than 4 GiB.
    if (rows * columns * sizeof(float) >= (static_cast<hsize_t>(1) << 32)) {
      *error = "an image of more than 2^30 pixels cannot be a frame of " + f.name;
      return false;
    }
    f.rows = rows;
    f.columns = columns;
    f.invalid.assign(rows * columns, 1);
    if (!make_structure(f)) {
      *error = with_reason("cannot create the NeXus groups of", f.name);
      return false;
    }
  } else if (rows != f.rows || columns != f.columns) {
    char text[160];
    std::snprintf(text, sizeof(text), "an image of %llu x %llu pixels does not fit the %llu x %llu",
                  static_cast<unsigned long long>(columns), static_cast<unsigned long long>(rows),
                  static_cast<unsigned long long>(f.columns),
                  static_cast<unsigned long long>(f.rows));
    *error = std::string(text) + " frames of " + f.name;
    return false;
  }

  const std::size_t n = rows * columns;
  const hsize_t at = f.frames;
  const float dummy = frame.has_dummy ? frame.dummy : 0.0F;
  // Every stack of the file has the same number of frames.
  f.frames = at + 1;
  bool ok = write_into(f, f.data.get(), at, H5T_NATIVE_FLOAT, frame.data, true, f.data_encoding, 4);
  const std::int32_t number = frame.image_number;
  ok = ok && write_into(f, f.numbers.get(), at, H5T_NATIVE_INT32, &number, false);

  if (ok && (frame.variance != nullptr || f.errors)) {
    if (!f.errors) {
      Id data = group_id(h5w().H5Gopen2(f.file.get(), "/entry/data", H5P_DEFAULT));
      f.errors =
          data ? create_stack(f, data.get(), "data_errors", H5T_NATIVE_FLOAT, &dummy, true) : Id();
      ok = static_cast<bool>(f.errors);
      f.errors_encoding = new_encoding(f);
    }
    if (ok) {
      f.scratch.resize(n);
      float* errors = f.scratch.data();
      const float* variance = frame.variance;
      workers_for(static_cast<std::int64_t>(n), kPixelGrain, [&](std::int64_t b, std::int64_t e) {
        for (auto i = static_cast<std::size_t>(b); i < static_cast<std::size_t>(e); ++i) {
          const float v = variance != nullptr ? variance[i] : VarDummy;
          errors[i] = v >= 0.0F ? std::sqrt(v) : dummy;
        }
      });
      ok = write_into(f, f.errors.get(), at, H5T_NATIVE_FLOAT, errors, true, f.errors_encoding, 4);
    }
  }
  if (ok && (frame.filled != nullptr || f.filled)) {
    if (!f.filled) {
      Id data = group_id(h5w().H5Gopen2(f.file.get(), "/entry/data", H5P_DEFAULT));
      const unsigned char none = 0;
      f.filled = data ? create_stack(f, data.get(), "filled", H5T_NATIVE_UINT8, &none, true) : Id();
      ok = static_cast<bool>(f.filled);
      f.filled_encoding = new_encoding(f);
    }
    if (ok) {
      std::vector<unsigned char> zeros;
      const unsigned char* values = frame.filled;
      if (values == nullptr) {
        zeros.assign(n, 0);
        values = zeros.data();
      }
      ok = write_into(f, f.filled.get(), at, H5T_NATIVE_UINT8, values, true, f.filled_encoding, 1);
    }
  }
  if (!ok) {
    drop_frames(f, at);
    *error = with_reason("cannot write a frame into", f.name);
    return false;
  }

  if (DUMMYDEFINED(frame.dummy, frame.ddummy) && frame.has_dummy) {
    // DUMMY() with the test of the dummy itself taken out of the loop.
    unsigned char* invalid = f.invalid.data();
    const float* values = frame.data;
    const float d = frame.dummy;
    const float dd = frame.ddummy;
    workers_for(static_cast<std::int64_t>(n), kPixelGrain, [&](std::int64_t b, std::int64_t e) {
      for (auto i = static_cast<std::size_t>(b); i < static_cast<std::size_t>(e); ++i) {
        const float diff = values[i] - d;
        invalid[i] &= (diff > 0.0F ? diff : -diff) <= dd ? 1 : 0;
      }
    });
  } else {
    std::fill(f.invalid.begin(), f.invalid.end(), 0);
  }
  f.image_numbers.push_back(number);
  for (const std::string& line : frame.history) {
    if (std::find(f.history.begin(), f.history.end(), line) == f.history.end()) {
      f.history.push_back(line);
    }
  }
  return true;
}

namespace {

bool describe(NexusFile& f) {
  const hid_t file = f.file.get();
  Id entry = group_id(h5w().H5Gopen2(file, "entry", H5P_DEFAULT));
  if (!entry) return false;
  Id instrument = class_group(entry.get(), "instrument", "NXinstrument");
  Id detector = instrument ? class_group(instrument.get(), "detector", "NXdetector") : Id();
  if (!detector) return false;
  const hid_t d = detector.get();
  const NexusFrame& g = f.first;
  // The geometry of a kept file stays as it is; a new file takes its first frame's.
  const bool replace = !f.described;
  struct Value {
    const char* name;
    double value;
    const char* units;
  };
  const Value values[] = {
      {"beam_center_x", g.beam_center_x, "pixel"},
      {"beam_center_y", g.beam_center_y, "pixel"},
      {"x_pixel_size", g.x_pixel_size, "m"},
      {"y_pixel_size", g.y_pixel_size, "m"},
      {"distance", g.distance, "m"},
      {"detector_distance", g.distance, "m"},
      {"detector_rotation_1", g.rotation[0], "deg"},
      {"detector_rotation_2", g.rotation[1], "deg"},
      {"detector_rotation_3", g.rotation[2], "deg"},
  };
  for (const Value& v : values) {
    if (std::isfinite(v.value) && !write_scalar(d, v.name, v.value, v.units, replace)) return false;
  }
  if (g.has_dummy && !write_scalar(d, "undefined_value", g.dummy, nullptr, replace)) return false;
  if (std::isfinite(g.wavelength)) {
    Id beam = class_group(instrument.get(), "beam", "NXbeam");
    if (!beam || !write_scalar(beam.get(), "incident_wavelength", g.wavelength, "m", replace)) {
      return false;
    }
  }
  if (!g.title.empty() && !write_string(entry.get(), "title", g.title, replace)) return false;

  // The mask always describes all frames of the file.
  if (f.rows != 0) {
    if (exists(d, "pixel_mask") && h5w().H5Ldelete(d, "pixel_mask", H5P_DEFAULT) < 0) return false;
    const hsize_t dims[2] = {f.rows, f.columns};
    Id space = space_id(h5w().H5Screate_simple(2, dims, nullptr));
    Id dcpl = plist_id(h5w().H5Pcreate(H5P_DATASET_CREATE));
    if (!space || !dcpl || h5w().H5Pset_chunk(dcpl.get(), 2, dims) < 0 ||
        h5w().H5Pset_deflate(dcpl.get(), kGzipLevel) < 0) {
      return false;
    }
    Id mask = dataset_id(h5w().H5Dcreate2(d, "pixel_mask", H5T_NATIVE_UINT32, space.get(),
                                          H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    std::vector<std::uint32_t> values32(f.invalid.begin(), f.invalid.end());
    if (!mask || h5w().H5Dwrite(mask.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                values32.data()) < 0) {
      return false;
    }
  }

  std::string text = f.history_text;
  for (const std::string& line : f.history) {
    if (text.find(line) != std::string::npos) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (!text.empty()) {
    Id note = class_group(entry.get(), "history", "NXnote");
    if (!note || !write_string(note.get(), "type", "text/plain", true) ||
        !write_string(note.get(), "data", text, true)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool nexus_commit(NexusFile& f, std::string* error) {
  const KeptFloatEnvironment kept;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!f.file) {
    *error = with_reason("not open:", f.name);
    return false;
  }
  const QuietErrors quiet;
  // A file into which no frame was written holds the entry only.
  bool ok = f.rows == 0 ? set_string_attribute(f.file.get(), "default", "entry") &&
                              static_cast<bool>(class_group(f.file.get(), "entry", "NXentry"))
                        : describe(f);
  f.data.reset();
  f.errors.reset();
  f.filled.reset();
  f.numbers.reset();
  // Closed (or failed) either way: the identifier must not be closed again.
  ok = h5w().H5Fclose(f.file.release()) >= 0 && ok;
  if (!ok) {
    *error = with_reason("cannot complete", f.name);
    return false;
  }
  if (std::rename(f.temporary.c_str(), f.name.c_str()) != 0) {
    *error = "cannot rename " + f.temporary + " to " + f.name + ": " + std::strerror(errno);
    return false;
  }
  f.temporary.clear();
  return true;
}
