#ifndef SARN_TYPES_H_
#define SARN_TYPES_H_

// Small types shared by every part of the runtime and its users.

// Error codes carried in a frame's ErrCode field and reported by the
// synchronous calls.  A response's own ErrCode may hold any 16-bit value.
enum SarnErrorCode : unsigned short {
  SARN_ERR_OK = 0,
  SARN_ERR_NO_WAIT = 1,        // no wait took place / generic failure
  SARN_ERR_TIMEOUT = 2,        // no matching response before the deadline
  SARN_ERR_MDP_DISPFAIL = 3,   // MDP could not deliver the frame
  SARN_ERR_DISPFAIL = 4,       // the receiving process could not dispatch it
  SARN_ERR_NOT_CONNECTED = 5,  // not sent: MDP is not connected
  SARN_ERR_NOT_ADMIN = 6,      // MDP refused it: the sender is not trusted for administration
};

// Values of the operation bit (CommuFlag 0x10).
enum _EOPERATION { SARN_OPERATION_CLEAR = 0, SARN_OPERATION_SET = 1 };

// Log levels understood by the logging manager: 0 error, 1 warning,
// 2 information, 3 debug; 32 turns output of that stream off.
typedef int SarnLogLevel;
const SarnLogLevel SARN_LOG_ERROR = 0;
const SarnLogLevel SARN_LOG_WARNING = 1;
const SarnLogLevel SARN_LOG_INFO = 2;
const SarnLogLevel SARN_LOG_DEBUG = 3;
const SarnLogLevel SARN_LOG_OFF = 32;

#endif  // SARN_TYPES_H_
