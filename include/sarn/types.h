#ifndef SARN_TYPES_H_
#define SARN_TYPES_H_

/**
 * @file
 * @brief Small types shared by every part of the runtime and its users:
 * error codes, the operation bit and log levels.
 */

/**
 * @brief Error codes carried in a frame's ErrCode field and reported by the
 * synchronous calls.
 *
 * ErrCode is the runtime's own field: it tells a requester that its frame
 * was not delivered, never how a delivered request went.  Which frames keep
 * it:
 *
 * - A frame that goes through MDP reaches its receiver with ErrCode 0,
 *   whatever its sender set, unless it is a dispatch failure answer
 *   (MSG_DISPFAIL_RSP, MsgType 27): the sending process's sender thread
 *   clears the field of every other frame it writes.  A response a task
 *   sends to another process therefore always arrives with ErrCode 0.  (A
 *   request SarnAppMgr::SarnSendSynMsgToMDP writes itself, before the event
 *   loop runs, keeps the ErrCode it was given.)
 * - A MSG_DISPFAIL_RSP keeps its ErrCode: SARN_ERR_MDP_DISPFAIL (3) or
 *   SARN_ERR_NOT_ADMIN (6) from MDP, SARN_ERR_DISPFAIL (4) from a receiving
 *   process whose task managers did not take the frame.
 * - A frame delivered inside the process (receiver process id and handle
 *   the own ones, MsgType neither 1 nor 2) never reaches the sender thread
 *   and keeps its ErrCode; so do the local answers the runtime gives when a
 *   frame could not be sent (MsgType 7, SARN_ERR_NOT_CONNECTED).
 *
 * A service reports a failed request to its caller in the payload of its
 * response, never in ErrCode: the first payload bytes hold a status of the
 * service's own (docs/first-service.md shows a layout), so that the caller
 * reads the same answer whether it runs in the same process or not.
 */
enum SarnErrorCode : unsigned short {
  SARN_ERR_OK = 0,             ///< delivered, or a response with ErrCode 0
  SARN_ERR_NO_WAIT = 1,        ///< no wait took place / generic failure
  SARN_ERR_TIMEOUT = 2,        ///< no matching response before the deadline
  SARN_ERR_MDP_DISPFAIL = 3,   ///< MDP could not deliver the frame
  SARN_ERR_DISPFAIL = 4,       ///< the receiving process could not dispatch it
  SARN_ERR_NOT_CONNECTED = 5,  ///< not sent: MDP is not connected
  SARN_ERR_NOT_ADMIN = 6,      ///< MDP refused it: the sender is not trusted for administration
};

/** @brief Values of the operation bit (CommuFlag 0x10). */
enum _EOPERATION {
  SARN_OPERATION_CLEAR = 0,  ///< bit clear
  SARN_OPERATION_SET = 1,    ///< bit set
};

/**
 * @brief Log levels, from the most severe: 0 error, 1 warning, 2 info,
 * 3 debug, 4 trace.
 *
 * A line is written when its level is at most the process's log level
 * (sarn.cfg LogLevel, default info; see sarn/log.h).  SARN_LOG_OFF (32)
 * turns a trace stream off where a stream level is set (SarnSetASNTrace).
 */
typedef int SarnLogLevel;
const SarnLogLevel SARN_LOG_ERROR = 0;    ///< the process cannot go on as asked
const SarnLogLevel SARN_LOG_WARNING = 1;  ///< a failure the process survives
const SarnLogLevel SARN_LOG_INFO = 2;     ///< start-up, connections and other events
const SarnLogLevel SARN_LOG_DEBUG = 3;    ///< lines for every frame and timer
const SarnLogLevel SARN_LOG_TRACE = 4;    ///< finer than debug
const SarnLogLevel SARN_LOG_OFF = 32;     ///< no output of that stream

#endif  // SARN_TYPES_H_
