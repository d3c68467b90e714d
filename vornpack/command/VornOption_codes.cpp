/*
 * Translates projection and axis type names into their codes through two small tables and one
 * shared search that ignores case.
 */
#include <cctype>

#include "vornpack/command/VornOption.h"

namespace {

struct Code {
  const char* name;
  VornLong value;
};

constexpr Code kProjectionCodes[] = {{VProjectionVorn, IO_ProVorn}, {VProjectionWaxs, IO_ProWaxs}};

constexpr Code kAxisTypeCodes[] = {{VAxisTypeDistance, IO_AxisTypeDistance},
                                   {VAxisTypeAngle, IO_AxisTypeAngle},
                                   {VAxisTypeNumerator, IO_AxisTypeNumerator}};

// The cast keeps negative char values out of tolower, where they are undefined.
bool equal_any_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  // True only if both texts ended together, so "Wax" does not match "Waxs".
  return *a == *b;
}

template <typename Table>
VornLong code_of(const Table& table, const char* str) {
  if (str == nullptr) return 0;
  for (const Code& c : table) {
    if (equal_any_case(str, c.name)) return c.value;
  }
  // 0 means not found, so no table entry may use it as its code.
  return 0;
}

}  // namespace

VornLong strtopro(const char* str) { return code_of(kProjectionCodes, str); }

VornLong strtoaxis(const char* str) { return code_of(kAxisTypeCodes, str); }
