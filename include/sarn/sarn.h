#ifndef SARN_SARN_H_
#define SARN_SARN_H_

// Everything a process needs to use the Sarn runtime.

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/msg_access.h"
#include "sarn/types.h"
#include "sarn/version.h"

#endif  // SARN_SARN_H_
