#include "qmrpack/raster.h"
