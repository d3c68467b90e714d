#include "qmrpack/cmpr.h"
