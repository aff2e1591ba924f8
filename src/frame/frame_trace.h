#ifndef SARN_SRC_FRAME_FRAME_TRACE_H_
#define SARN_SRC_FRAME_FRAME_TRACE_H_

// The text of a frame's trace line, as SarnDebugFrame writes it (see
// sarn/frame.h for the arguments), for a writer that sends it elsewhere.
// Empty for the types that have no trace line (MDP notices, heartbeats);
// frame is not null.

#include <string>

#include "sarn/frame.h"

std::string SarnFrameTraceText(const CmdMSG* frame, unsigned int sipOverride, unsigned int rip,
                               bool discarded, bool networkOrder);

#endif  // SARN_SRC_FRAME_FRAME_TRACE_H_
