#include "qmrpack/dynload/dynload.h"

#include <dlfcn.h>

#include <cstring>

namespace qmrpack {

std::string dyn_load(const char* soname, const DynSymbol* symbols, std::size_t count) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? why : std::string(soname) + " cannot be loaded";
  }
  for (std::size_t i = 0; i < count; ++i) {
    const DynSymbol& s = symbols[i];
    void* address = s.program_first ? dlsym(RTLD_DEFAULT, s.name) : nullptr;
    if (address == nullptr) address = dlsym(handle, s.name);
    if (address == nullptr) return std::string("no symbol ") + s.name;
    // A function pointer is stored from the data pointer that dlsym gives, byte by byte.
    std::memcpy(s.slot, &address, sizeof address);
  }
  return "";
}

}  // namespace qmrpack
