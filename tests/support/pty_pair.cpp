/*
 * Opens a pseudo-terminal master, makes it raw and non-blocking, and moves bytes over it under
 * time limits. Because the descriptor does not block, waiting happens in poll. Reads build on one
 * primitive: readExact repeats readSome against a single deadline, and drain repeats it without
 * waiting. The slave's path is kept, so it can be opened later by name.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut towards zero and not below it, since poll takes a negative timeout as
// "wait for ever". With 0.7 ms left this gives 0, which callers treat as time up.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    // close may overwrite errno, so the cause is saved before it.
    const int err = errno;
    ::close(master_);
    throw std::runtime_error(std::string("pty: ") + std::strerror(err));
  }
  slave_ = name;
  // Raw both ways: no echo, no line editing, no CR/LF translation of the bytes under test.
  termios t;
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (heldSlave_ >= 0) ::close(heldSlave_);
  if (master_ >= 0) ::close(master_);
}

void PtyPair::holdSlave() {
  if (heldSlave_ < 0) heldSlave_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

bool PtyPair::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (len > 0) {
    const ssize_t n = ::write(master_, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means there is no room at the moment: fall through to poll and wait for some. A poll
    // that times out returns 0, leads to one more try, and then left is 0.
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{master_, POLLOUT, 0};
    const int left = msLeft(deadline);
    if (left == 0 || ::poll(&pfd, 1, left) < 0) return false;
  }
  return true;
}

std::string PtyPair::readSome(size_t max, int timeoutMs) {
  std::string out;
  pollfd pfd{master_, POLLIN, 0};
  if (::poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0 || !(pfd.revents & POLLIN)) return out;
  out.resize(max);
  const ssize_t n = ::read(master_, out.data(), max);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string PtyPair::readExact(size_t n, int timeoutMs) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (out.size() < n) {
    const std::string part = readSome(n - out.size(), msLeft(deadline));
    // An empty part alone does not end the loop; the deadline must have passed too.
    if (part.empty() && msLeft(deadline) == 0) break;
    if (part.empty()) ::usleep(1000);  // the slave hung up: poll answers at once
    out += part;
  }
  return out;
}

void PtyPair::drain() {
  while (!readSome(4096, 0).empty()) {
  }
}
