/*
 * Folds the many errno values into the few SysError codes that callers branch on, keeping the
 * system's own text beside the code, and gives each code a fixed name.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

SysErrorInfo SysErrorFromErrno(int err) {
  SysErrorInfo e;
  // Zero yields None with empty text; strerror(0) would put a success message there.
  if (err == 0) return e;
  e.text = std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EADDRNOTAVAIL:  // binding to an address this machine does not have
      e.code = SysError::NotFound;
      break;
    case EBUSY:
    case ETXTBSY:
    case EADDRINUSE:
    case EALREADY:
    case EINPROGRESS:
      e.code = SysError::Busy;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      e.code = SysError::Permission;
      break;
    case ETIMEDOUT:
    // EWOULDBLOCK is the same number on Linux, so a separate case for it would not compile.
    case EAGAIN:
      e.code = SysError::Timeout;
      break;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      e.code = SysError::Refused;
      break;
    case EBADF:
    case EPIPE:
    case ENOTCONN:
    // ECONNRESET and ENOTCONN both give Closed; only the text tells them apart.
    case ECONNRESET:
    case ECONNABORTED:
    case ESHUTDOWN:
      e.code = SysError::Closed;
      break;
    case EINVAL:
    case ERANGE:
    case EDESTADDRREQ:
    case EMSGSIZE:
    case ENOTTY:
    case EISCONN:
    case EAFNOSUPPORT:
      e.code = SysError::InvalidArgument;
      break;
    // An unlisted errno still counts as a failure, never None.
    default:
      e.code = SysError::Io;
      break;
  }
  return e;
}

const char* SysErrorName(SysError code) {
  switch (code) {
    case SysError::None:
      return "None";
    case SysError::NotFound:
      return "NotFound";
    case SysError::Busy:
      return "Busy";
    case SysError::Permission:
      return "Permission";
    case SysError::Timeout:
      return "Timeout";
    case SysError::Refused:
      return "Refused";
    case SysError::Closed:
      return "Closed";
    case SysError::InvalidArgument:
      return "InvalidArgument";
    case SysError::Io:
      return "Io";
  }
  // Reached only by a value outside the enum.
  return "Io";
}
