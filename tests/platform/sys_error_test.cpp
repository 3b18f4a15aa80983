/*
 * Checks the mapping from errno values to the program's smaller set of error kinds. Each table
 * entry goes through SysErrorFromErrno, and both the kind and the text, which must equal
 * strerror's, are compared.
 */
#include "platform/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(SysError, ErrnoGivesItsKindAndTheSystemsOwnText) {
  struct Case {
    int err;
    SysError code;
  };
  const Case cases[] = {
      {ENOENT, SysError::NotFound},
      {ENODEV, SysError::NotFound},
      {EADDRNOTAVAIL, SysError::NotFound},
      {EBUSY, SysError::Busy},
      {EADDRINUSE, SysError::Busy},
      {EACCES, SysError::Permission},
      {EPERM, SysError::Permission},
      {ETIMEDOUT, SysError::Timeout},
      {ECONNREFUSED, SysError::Refused},
      {EHOSTUNREACH, SysError::Refused},
      {EBADF, SysError::Closed},
      {EPIPE, SysError::Closed},
      {ECONNRESET, SysError::Closed},
      {EINVAL, SysError::InvalidArgument},
      {EIO, SysError::Io},
      {ENOSPC, SysError::Io},
  };
  for (const auto& c : cases) {
    const SysErrorInfo e = SysErrorFromErrno(c.err);
    EXPECT_EQ(e.code, c.code) << std::strerror(c.err);
    EXPECT_EQ(e.text, std::strerror(c.err));
  }
  // Zero is a case of its own: glibc's strerror(0) gives "Success", while no error must come with
  // empty text.
  const SysErrorInfo none = SysErrorFromErrno(0);
  EXPECT_EQ(none.code, SysError::None);
  EXPECT_EQ(none.text, "");
  EXPECT_STREQ(SysErrorName(SysError::Busy), "Busy");
}
