#pragma once
// Shared libraries loaded at run time. A reader or writer that needs a large library (one that
// brings many others with it) does not link it, which would load it at every start of every
// program: it calls the library through a table of pointers, filled from the library with
// dlopen and dlsym when the first file needs it.

#include <cstddef>
#include <string>
#include <type_traits>

namespace qmrpack {

/// One entry of such a table: the name of a function or a datum of the library and the pointer
/// of the table that its address is stored into.
struct DynSymbol {
  const char* name;
  void* slot;
  /// Looked up in the program (and the libraries it links) first, then in the library: a
  /// program that links the library itself holds copies of its data, which the library then
  /// uses instead of its own.
  bool program_first;
};

/// The slot of `pointer` (I), a function or data pointer of a table.
template <class P>
void* dyn_slot(P& pointer) {
  static_assert(std::is_pointer_v<P> && sizeof(P) == sizeof(void*));
  return &pointer;
}

/// Opens the shared library `soname` (I) and stores the address of each of the `count`
/// `symbols` (I) into its slot, in their order. Empty, or why it failed: the loader's reason
/// (or "<soname> cannot be loaded"), or "no symbol <name>" for the first one that the library
/// lacks. The library stays loaded.
std::string dyn_load(const char* soname, const DynSymbol* symbols, std::size_t count);

}  // namespace qmrpack
