#include "qmrpack/filename.h"
