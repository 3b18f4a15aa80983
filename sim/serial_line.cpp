#include "sim/serial_line.h"

#include <fcntl.h>
#include <sys/prctl.h>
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
// Paced, the box takes no more than this from the pty ahead of the line; the rest waits
// in the pty, so a PC that writes far ahead feels the line's rate once the pty is full.
constexpr size_t kInAhead = 256;
// While a piece is under way its bytes are handed on (or written) this much at a time;
// a piece's last byte always goes at its own arrival time.
constexpr double kStepSecs = 0.002;
}  // namespace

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
  byteTime_ = rate_ > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_))
                        : Clock::duration::zero();
  inFree_ = outFree_ = Clock::now();
  // The line's byte times are well under a millisecond; the default timer slack would
  // blur them.
  if (rate_ > 0) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

TimePoint SerialLine::arrivalOf(const Piece& p, size_t index) const {
  return p.first + byteTime_ * static_cast<int64_t>(index);
}

size_t SerialLine::arrivedBy(const Piece& p, TimePoint now) const {
  if (rate_ <= 0) return p.bytes.size();
  if (now < p.first) return 0;
  const auto k = static_cast<size_t>((now - p.first) / byteTime_) + 1;
  return std::min(k, p.bytes.size());
}

size_t SerialLine::pendingOutput() const {
  size_t n = 0;
  for (const auto& p : out_) n += p.bytes.size() - p.pos;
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
    inFree_ = outFree_ = Clock::now();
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
  // What the line still carried reaches the box: the PC wrote it before it went.
  while (!in_.empty() && !frozen_) {
    Piece p = std::move(in_.front());
    in_.pop_front();
    inQueued_ -= p.bytes.size() - p.pos;
    ioEvent("box-got", p.bytes.size() - p.pos);
    if (onData_) onData_(reinterpret_cast<const uint8_t*>(p.bytes.data()) + p.pos, p.bytes.size() - p.pos);
  }
  in_.clear();
  inQueued_ = 0;
  if (paceTimer_) loop_.cancel(paceTimer_);
  paceTimer_ = 0;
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

void SerialLine::onReadable(short revents) {
  if (!peerOpen_ || frozen_) return;
  uint8_t buf[4096];
  const bool hup = (revents & (POLLHUP | POLLERR)) != 0;
  // Once the PC has gone the line's pace no longer matters: take what is left.
  const bool paced = rate_ > 0 && !hup;
  for (;;) {
    size_t want = sizeof buf;
    if (paced) want = inQueued_ >= kInAhead ? 0 : std::min(sizeof buf, kInAhead - inQueued_);
    if (want == 0) break;
    const ssize_t n = ::read(fd_, buf, want);
    if (n > 0) {
      if (paced) {
        // The bytes start down the line now, or when it has carried what it already holds.
        const TimePoint now = Clock::now();
        const bool idle = inFree_ <= now;
        const TimePoint start = std::max(now, inFree_);
        in_.push_back(Piece{start + byteTime_, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n))});
        inFree_ = start + byteTime_ * static_cast<int64_t>(n);
        inQueued_ += static_cast<size_t>(n);
        ioEventAt(now, "pc-wrote", static_cast<size_t>(n), idle ? "idle=1" : "idle=0");
        continue;
      }
      ioEvent("box-got", static_cast<size_t>(n));
      if (onData_) onData_(buf, static_cast<size_t>(n));
      if (!peerOpen_ || frozen_) return;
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

void SerialLine::deliverInput() {
  while (!in_.empty() && peerOpen_ && !frozen_) {
    Piece& p = in_.front();
    const size_t upTo = arrivedBy(p, Clock::now());
    if (upTo <= p.pos) break;
    const std::string chunk = p.bytes.substr(p.pos, upTo - p.pos);
    p.pos = upTo;
    if (p.pos == p.bytes.size()) in_.pop_front();
    inQueued_ -= chunk.size();
    ioEvent("box-got", chunk.size());
    if (onData_) onData_(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
}

void SerialLine::send(std::string bytes) {
  if (bytes.empty()) return;
  if (!peerOpen_) {
    trace_.ev("tx-lost").kv("n", bytes.size());
    return;
  }
  const size_t n = bytes.size();
  const TimePoint now = Clock::now();
  Piece p{now, std::move(bytes)};
  if (rate_ > 0) {
    const TimePoint start = std::max(p.first, outFree_);
    p.first = start + byteTime_;
    outFree_ = start + byteTime_ * static_cast<int64_t>(n);
  }
  ioEventAt(now, "box-sent", n);
  out_.push_back(std::move(p));
  if (!frozen_) flushOut();
}

void SerialLine::flushOut() {
  while (!out_.empty() && peerOpen_ && !frozen_) {
    Piece& front = out_.front();
    const size_t upTo = arrivedBy(front, Clock::now());
    if (upTo <= front.pos) break;
    const ssize_t n = ::write(fd_, front.bytes.data() + front.pos, upTo - front.pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      peerGone();
      return;
    }
    front.pos += static_cast<size_t>(n);
    const bool done = front.pos == front.bytes.size();
    ioEvent("pc-got", static_cast<size_t>(n), done ? "end=1" : nullptr);
    if (done) out_.pop_front();
  }
  rearm();
}

void SerialLine::setFrozen(bool frozen) {
  const TimePoint now = Clock::now();
  if (frozen && !frozen_) frozenAt_ = now;
  if (!frozen && frozen_ && rate_ > 0) {
    // The line stood still too: what it was carrying goes on from where it stopped.
    const Clock::duration shift = now - frozenAt_;
    for (Piece& p : in_) p.first += shift;
    for (Piece& p : out_) p.first += shift;
    inFree_ += shift;
    outFree_ += shift;
  }
  frozen_ = frozen;
  if (!frozen_) {
    deliverInput();
    flushOut();
  } else {
    rearm();
  }
}

void SerialLine::rearm() {
  if (fd_ < 0 || !peerOpen_) return;
  if (frozen_) {
    loop_.setEvents(fd_, 0);
    schedule(Clock::now());
    return;
  }
  // One time for both decisions: bytes that fall due in between would get neither the
  // poll for writing nor the timer, and the line would stall.
  const TimePoint now = Clock::now();
  short ev = 0;
  if (rate_ <= 0 || inQueued_ < kInAhead) ev |= POLLIN;
  if (!out_.empty() && arrivedBy(out_.front(), now) > out_.front().pos) ev |= POLLOUT;
  loop_.setEvents(fd_, ev);
  schedule(now);
}

void SerialLine::schedule(TimePoint now) {
  TimePoint next = TimePoint::max();
  if (rate_ > 0 && peerOpen_ && !frozen_) {
    const size_t step = std::max<size_t>(1, static_cast<size_t>(rate_ * kStepSecs));
    auto target = [&](const Piece& p) { return arrivalOf(p, std::min(p.pos + step, p.bytes.size()) - 1); };
    if (!in_.empty()) next = std::min(next, target(in_.front()));
    if (!out_.empty()) {
      const TimePoint t = target(out_.front());
      // Bytes already due wait for the pty to take them (POLLOUT), not for a timer.
      if (arrivedBy(out_.front(), now) <= out_.front().pos) next = std::min(next, t);
    }
  }
  if (paceTimer_ && next == paceAt_) return;
  if (paceTimer_) loop_.cancel(paceTimer_);
  paceTimer_ = 0;
  if (next == TimePoint::max()) return;
  paceAt_ = next;
  paceTimer_ = loop_.at(next, [this] {
    paceTimer_ = 0;
    deliverInput();
    flushOut();
  });
}

}  // namespace boxsim
