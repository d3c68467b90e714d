#include "qmrpack/filename.h"

#include <gtest/gtest.h>
