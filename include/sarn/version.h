#ifndef SARN_VERSION_H_
#define SARN_VERSION_H_

#include "sarn/export.h"

#define SARN_VERSION_STRING "0.1.0"

// The runtime's version, "major.minor.patch".
SARN_API const char* SarnGetVersion();

#endif  // SARN_VERSION_H_
