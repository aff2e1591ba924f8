#ifndef SARN_SARN_H_
#define SARN_SARN_H_

// Everything a process needs to use the Sarn runtime.

#include "sarn/app_mgr.h"
#include "sarn/calendar.h"
#include "sarn/cdr_stream.h"
#include "sarn/cfg_reader.h"
#include "sarn/config.h"
#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/gnl_task.h"
#include "sarn/gnl_task_mgr.h"
#include "sarn/link.h"
#include "sarn/log.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "sarn/msg_mon.h"
#include "sarn/svc_info.h"
#include "sarn/task.h"
#include "sarn/task_creator.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "sarn/types.h"
#include "sarn/universal_task.h"
#include "sarn/version.h"

#endif  // SARN_SARN_H_
