#pragma once

// Reference systems: the formulas that turn an image's geometry values into the offset and
// pixel size of world coordinates, world = (index + Off) * Ps, and the conversions between two
// systems.

#include <cstdint>

/// Display name of reference system `refsys` ("Array" ... "Vorn"), "<unknown>" otherwise.
const char* reftostr(std::int32_t refsys);
