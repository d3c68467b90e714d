#include "qmrpack/cmpr.h"

#include <gtest/gtest.h>
