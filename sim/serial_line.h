#pragma once
// The box's serial port: the master of a pty of its own (the PC opens the slave) or a
// given device. It notices the PC opening and closing the line, can pace both directions
// like a real line at a given baud rate, and keeps each send() one write where it can,
// so "two packets in one write" reaches the PC as such.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sim/io_trace.h"
#include "sim/loop.h"
#include "sim/trace.h"

namespace boxsim {

class SerialLine {
 public:
  SerialLine(Loop& loop, Trace& trace) : loop_(loop), trace_(trace) {}
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool openPty(std::string& err);
  bool openDevice(const std::string& path, std::string& err);
  const std::string& path() const { return path_; }
  bool isPty() const { return pty_; }

  void setPace(int baud);
  void setIoTrace(IoTrace* io) { io_ = io; }
  void onOpen(std::function<void()> cb) { onOpen_ = std::move(cb); }
  void onClose(std::function<void()> cb) { onClose_ = std::move(cb); }
  void onData(std::function<void(const uint8_t*, size_t)> cb) { onData_ = std::move(cb); }

  // Starts watching the line; for a device the line counts as open at once.
  void start();
  bool peerOpen() const { return peerOpen_; }

  void send(std::string bytes);
  void clearOutput() {
    out_.clear();
    outFree_ = Clock::now();
  }
  size_t pendingOutput() const;
  // While frozen the box neither reads nor writes (a stalled box).
  void setFrozen(bool frozen);

 private:
  void checkOpen();
  void onReadable(short revents);
  void peerGone();
  void flushOut();
  void rearm();
  void deliverInput();
  void ioEvent(const char* name, size_t n, const char* extra = nullptr) {
    if (io_) io_->event(name, n, extra);
  }
  void ioEventAt(TimePoint at, const char* name, size_t n, const char* extra = nullptr) {
    if (io_) io_->event(name, n, extra, at);
  }

  // Paced, each direction is a line that carries one byte per byteTime_: a byte can reach
  // the other end no earlier than one byte time after the previous one has.
  struct Piece {
    TimePoint first;  // arrival of bytes[pos]
    std::string bytes;
    size_t pos = 0;
    bool unitEnd = true;  // the last piece of one send()
  };
  TimePoint arrivalOf(const Piece& p, size_t index) const;
  size_t arrivedBy(const Piece& p, TimePoint now) const;
  void schedule(TimePoint now);

  Loop& loop_;
  Trace& trace_;
  int fd_ = -1;
  bool pty_ = false;
  std::string path_;
  bool peerOpen_ = false;
  bool frozen_ = false;
  std::function<void()> onOpen_, onClose_;
  std::function<void(const uint8_t*, size_t)> onData_;
  std::deque<Piece> out_;
  std::deque<Piece> in_;  // paced only: read from the PC, not yet arrived at the box
  size_t inQueued_ = 0;

  double rate_ = 0;  // bytes per second, 0 = unpaced
  Clock::duration byteTime_{};
  TimePoint inFree_{}, outFree_{};  // when each direction's line has carried its last byte
  TimePoint frozenAt_{};
  uint64_t paceTimer_ = 0, openTimer_ = 0;
  TimePoint paceAt_{};
  IoTrace* io_ = nullptr;
};

}  // namespace boxsim
