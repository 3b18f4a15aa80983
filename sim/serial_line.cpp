#include "sim/serial_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace boxsim {

namespace {
constexpr int kOpenCheckMs = 10;
}

SerialLine::~SerialLine() {
  if (fd_ >= 0) ::close(fd_);
}

bool SerialLine::openPty(std::string& err) {
  fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0 || ::ptsname_r(fd_, name, sizeof name) != 0) {
    err = std::string("cannot open a pty: ") + std::strerror(errno);
    return false;
  }
  path_ = name;
  pty_ = true;
  termios t{};
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  // A fresh master shows no hang-up until a slave has been opened and closed once; open
  // and close it here, so "no hang-up" means the PC has the line open.
  const int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s >= 0) ::close(s);
  return true;
}

bool SerialLine::openDevice(const std::string& path, std::string& err) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) {
    err = path + " is not a serial device: " + std::strerror(errno);
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CRTSCTS;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  ::tcsetattr(fd_, TCSANOW, &t);
  return true;
}

void SerialLine::setPace(int baud) {
  rate_ = baud > 0 ? baud / 10.0 : 0;
  inTokens_ = outTokens_ = 0;
  inStamp_ = outStamp_ = Clock::now();
}

size_t SerialLine::pendingOutput() const {
  size_t n = 0;
  for (const auto& s : out_) n += s.size();
  return n;
}

void SerialLine::start() {
  loop_.watch(fd_, 0, [this](short ev) {
    if (ev & POLLOUT) flushOut();
    if (ev & (POLLIN | POLLHUP | POLLERR)) onReadable(ev);
  });
  if (pty_) {
    checkOpen();
  } else {
    peerOpen_ = true;
    rearm();
  }
}

void SerialLine::checkOpen() {
  openTimer_ = 0;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, 0);
  if (!(p.revents & POLLHUP)) {
    peerOpen_ = true;
    inStamp_ = outStamp_ = Clock::now();
    trace_.ev("line-open");
    rearm();
    if (onOpen_) onOpen_();
    return;
  }
  // A hung-up master polls as always readable; look again a little later instead.
  loop_.setEvents(fd_, 0);
  openTimer_ = loop_.after(kOpenCheckMs, [this] { checkOpen(); });
}

void SerialLine::peerGone() {
  peerOpen_ = false;
  if (!out_.empty()) {
    trace_.ev("tx-lost").kv("n", pendingOutput());
    out_.clear();
  }
  if (pty_) {
    trace_.ev("line-close");
    if (onClose_) onClose_();
    loop_.setEvents(fd_, 0);
    if (!openTimer_) openTimer_ = loop_.after(kOpenCheckMs, [this] { checkOpen(); });
  } else {
    // A device that hung up: try again later, as a box would keep its UART going.
    loop_.setEvents(fd_, 0);
    loop_.after(100, [this] {
      peerOpen_ = true;
      rearm();
    });
  }
}

double SerialLine::takeTokens(double& bucket, TimePoint& stamp, double want) {
  if (rate_ <= 0) return want;
  const TimePoint now = Clock::now();
  const double cap = std::max(16.0, rate_ * 0.005);
  bucket = std::min(cap, bucket + std::chrono::duration<double>(now - stamp).count() * rate_);
  stamp = now;
  return std::min(want, std::floor(bucket));
}

void SerialLine::onReadable(short revents) {
  if (!peerOpen_ || frozen_) return;
  uint8_t buf[4096];
  const bool hup = (revents & (POLLHUP | POLLERR)) != 0;
  for (;;) {
    size_t want = sizeof buf;
    // Once the PC has gone the line's pace no longer matters: take what is left.
    if (!hup) want = static_cast<size_t>(takeTokens(inTokens_, inStamp_, static_cast<double>(sizeof buf)));
    if (want == 0) break;
    const ssize_t n = ::read(fd_, buf, want);
    if (n > 0) {
      if (rate_ > 0 && !hup) inTokens_ -= static_cast<double>(n);
      if (onData_) onData_(buf, static_cast<size_t>(n));
      if (!peerOpen_ || frozen_) return;
      if (rate_ > 0 && !hup) break;  // one paced read per wakeup
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // EIO (pty slave closed) or end of file.
    peerGone();
    return;
  }
  if (hup) {
    peerGone();
    return;
  }
  rearm();
}

void SerialLine::send(std::string bytes) {
  if (bytes.empty()) return;
  if (!peerOpen_) {
    trace_.ev("tx-lost").kv("n", bytes.size());
    return;
  }
  out_.push_back(std::move(bytes));
  if (!frozen_) flushOut();
}

void SerialLine::flushOut() {
  outTimer_ = 0;
  while (!out_.empty() && peerOpen_ && !frozen_) {
    std::string& front = out_.front();
    const size_t want = static_cast<size_t>(takeTokens(outTokens_, outStamp_, static_cast<double>(front.size())));
    if (want == 0) break;
    const ssize_t n = ::write(fd_, front.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      peerGone();
      return;
    }
    if (rate_ > 0) outTokens_ -= static_cast<double>(n);
    if (static_cast<size_t>(n) == front.size())
      out_.pop_front();
    else
      front.erase(0, static_cast<size_t>(n));
  }
  rearm();
}

void SerialLine::setFrozen(bool frozen) {
  frozen_ = frozen;
  if (!frozen_) {
    inStamp_ = outStamp_ = Clock::now();
    flushOut();
  } else {
    rearm();
  }
}

void SerialLine::rearm() {
  if (fd_ < 0 || !peerOpen_) return;
  if (frozen_) {
    loop_.setEvents(fd_, 0);
    return;
  }
  short ev = 0;
  bool inReady = true;
  if (rate_ > 0) {
    takeTokens(inTokens_, inStamp_, 0);
    if (inTokens_ < 1) {
      inReady = false;
      if (!inTimer_) {
        const int ms = std::max(1, static_cast<int>(std::ceil((1 - inTokens_) / rate_ * 1000)));
        inTimer_ = loop_.after(ms, [this] {
          inTimer_ = 0;
          rearm();
        });
      }
    }
  }
  if (inReady) ev |= POLLIN;
  if (!out_.empty()) {
    bool outReady = true;
    if (rate_ > 0) {
      takeTokens(outTokens_, outStamp_, 0);
      if (outTokens_ < 1) {
        outReady = false;
        if (!outTimer_) {
          const int ms = std::max(1, static_cast<int>(std::ceil((1 - outTokens_) / rate_ * 1000)));
          outTimer_ = loop_.after(ms, [this] { flushOut(); });
        }
      }
    }
    if (outReady) ev |= POLLOUT;
  }
  loop_.setEvents(fd_, ev);
}

}  // namespace boxsim
