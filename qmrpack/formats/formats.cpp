// The table of foreign formats that the qmr file table tries on a file that does not start as
// a qmr file, in this order. A new format is a reader in this folder and one entry here.

#include <iterator>

#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/formats/h5io.h"
#include "qmrpack/formats/h5io_internal.h"
#include "qmrpack/qmrfile/qmrio_formats.h"

namespace qmrpack::detail {

namespace {

bool h5_object_name(const char* fname) {
  return h5_split_object_name(fname, nullptr, nullptr) != 0;
}

// HDF5 files are recognised by their signature; "FILE::OBJECT" names an object inside one.
const QmrFormat kHdf5{"HDF5", is_h5_file, h5_object_name, open_as_h5_stream};
// BSL files have no signature: a file that is neither qmr nor of another format is read as BSL
// (and one that is not BSL either is refused as CannotOpenAsBslFile).
const QmrFormat kBsl{"BSL", nullptr, nullptr, open_as_bsl_stream};

const QmrFormat* const kFormats[] = {&kHdf5, &kBsl};

}  // namespace

}  // namespace qmrpack::detail

// The symbol by which the library's link option makes every program take this object (see the
// folder's CMakeLists.txt); its initialisation registers the table.
extern "C" {
extern const int qmr_formats_registered;
const int qmr_formats_registered = qmrpack::detail::qmr_register_formats(
    qmrpack::detail::kFormats, std::size(qmrpack::detail::kFormats));
}
