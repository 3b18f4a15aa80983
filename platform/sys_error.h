#pragma once
// One small set of error codes, and the one place that turns errno into them.
#include <string>

enum class SysError {
  None = 0,
  NotFound,        // no such device, file or interface
  Busy,            // locked or in use by another process
  Permission,      // no right to do it
  Timeout,
  Refused,         // connection refused / unreachable
  Closed,          // not open, or closed by the peer
  InvalidArgument,
  Io,              // any other failure
};

struct SysErrorInfo {
  SysError code = SysError::None;
  std::string text;  // the system's own text
};

SysErrorInfo SysErrorFromErrno(int err);
const char* SysErrorName(SysError code);
