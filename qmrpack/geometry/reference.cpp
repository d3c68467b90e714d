/*
 * Looks up display names in a constant table, so callers must not free the result.
 */
#include "qmrpack/geometry/reference.h"

namespace {

constexpr const char* kReferenceNames[] = {"Array", "Image",  "Center",  "Region",
                                           "Real",  "Normal", "Tangens", "Vorn"};

}  // namespace

const char* reftostr(std::int32_t refsys) {
  // The bound 8 must match the table's length; 1 maps to index 0, "Array".
  if (refsys < 1 || refsys > 8) return "<unknown>";
  return kReferenceNames[refsys - 1];
}
