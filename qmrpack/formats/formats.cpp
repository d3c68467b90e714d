// The table of foreign formats that the qmr file table tries on a file that does not start as
// a qmr file, in this order. A new format is a reader in this folder and one entry here.

#include "qmrpack/formats/formats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/formats/cbfio_internal.h"
#include "qmrpack/formats/h5io.h"
#include "qmrpack/formats/h5io_internal.h"
#include "qmrpack/formats/tiffio_internal.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_formats.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

bool h5_object_name(const char* fname) {
  return h5_split_object_name(fname, nullptr, nullptr) != 0;
}

// BSL files have no signature: a file that is neither qmr nor of a format with a signature is
// read as BSL. One that fails without the indicator line of a BSL header is in no format the
// suite reads; one with it is a damaged BSL file.
int open_as_bsl_or_unknown(const char* fname, const char* mode, int* pErrorValue) {
  int error = RoutineSucceeded;
  const int stream = open_as_bsl_stream(fname, mode, &error);
  if (stream < 0 && error == CannotOpenAsBslFile && !has_bsl_indicator(fname)) {
    std::fprintf(stderr, "ERROR: qmr_open_data_file: %s %s\n", fname, QmrUnknownFormatText);
    error = CouldNotOpenFile;
  }
  if (pErrorValue != nullptr) *pErrorValue = error;
  return stream;
}

// HDF5 files are recognised by their signature; "FILE::OBJECT" names an object inside one.
const QmrFormat kHdf5{"HDF5", is_h5_file, h5_object_name, open_as_h5_stream};
const QmrFormat kCbf{"CBF", is_cbf_file, nullptr, open_as_cbf_stream};
const QmrFormat kTiff{"TIFF", is_tiff_file, nullptr, open_as_tiff_stream};
const QmrFormat kBsl{"BSL", nullptr, nullptr, open_as_bsl_or_unknown};

const QmrFormat* const kFormats[] = {&kHdf5, &kCbf, &kTiff, &kBsl};

}  // namespace

}  // namespace qmrpack::detail

// The symbol by which the library's link option makes every program take this object (see the
// folder's CMakeLists.txt); its initialisation registers the table.
extern "C" {
extern const int qmr_formats_registered;
const int qmr_formats_registered = qmrpack::detail::qmr_register_formats(
    qmrpack::detail::kFormats, std::size(qmrpack::detail::kFormats));
}

const char* qmr_file_format(const char* fname) {
  using namespace qmrpack::detail;
  if (fname == nullptr) return nullptr;
  std::string why;
  const int fd = open_regular(fname, O_RDONLY, &why);
  if (fd < 0) return nullptr;
  FilePtr file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    return nullptr;
  }
  // A qmr file starts with its first header's "{" after white space.
  int c = 0;
  do {
    c = std::getc(file.get());
  } while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (c == '{') return "qmr";
  const QmrFormat* format = qmr_format_of_file(file.get());
  file.reset();
  if (format != nullptr && format->Understand != nullptr) return format->Name;
  return has_bsl_indicator(fname) ? "BSL" : nullptr;
}
