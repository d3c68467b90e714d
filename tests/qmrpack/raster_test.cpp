#include "qmrpack/raster.h"

#include <gtest/gtest.h>
