/*
 * Hands callers the SARN_VERSION_STRING that this file was compiled with.
 */
#include "sarn/version.h"

const char* SarnGetVersion() { return SARN_VERSION_STRING; }
