/*
 * Keeps one table of foreign formats and returns its first entry that accepts a file's content or
 * a name, so the order of registration decides, and an empty table gives null.
 */
#include "qmrpack/qmrfile/qmrio_formats.h"

#include <span>

namespace qmrpack::detail {

namespace {

// Written once, before main, by the initialisation of the format library; read afterwards.
std::span<const QmrFormat* const>& format_table() {
  static std::span<const QmrFormat* const> table;
  return table;
}

}  // namespace

int qmr_register_formats(const QmrFormat* const* formats, std::size_t count) {
  // Only a view is stored, and a second call replaces the table instead of adding to it.
  format_table() = std::span<const QmrFormat* const>(formats, count);
  return static_cast<int>(count);
}

const QmrFormat* qmr_format_of_file(FILE* file) {
  for (const QmrFormat* format : format_table()) {
    if (format->Understand == nullptr) return format;
    // An earlier test may have moved the position.
    std::rewind(file);
    if (format->Understand(file)) return format;
  }
  return nullptr;
}

const QmrFormat* qmr_format_of_name(const char* fname) {
  for (const QmrFormat* format : format_table()) {
    if (format->UnderstandName != nullptr && format->UnderstandName(fname)) return format;
  }
  return nullptr;
}

}  // namespace qmrpack::detail
