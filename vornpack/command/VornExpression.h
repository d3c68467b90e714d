#pragma once

// Evaluation of option texts: comments ('#' and what follows) and white space are removed (all
// but the blank of the cast "(long int)"), the expression is evaluated, and the expression
// library's error value becomes a status. A comma ends the expression; any other character left
// over is an error (status Failed).

#include "vornpack/command/VornDefinition.h"

/// Value of the double expression `s` (I); status 0 or the status of the failure.
double doubleexpr(const char* s, int* pstatus);

/// doubleexpr rounded to float.
float floatexpr(const char* s, int* pstatus);

/// Value of the long expression `s` (I), evaluated in 32-bit arithmetic.
VornLong longexpr(const char* s, int* pstatus);

/// Status for an error value of the expression library (Failed for unknown values).
int errval2status(int errval);
