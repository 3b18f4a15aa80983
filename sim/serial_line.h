#pragma once
// The box's serial port: the master of a pty of its own (the PC opens the slave) or a
// given device. It notices the PC opening and closing the line, can pace both directions
// like a real line at a given baud rate, and keeps each send() one write where it can,
// so "two packets in one write" reaches the PC as such.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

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
  void onOpen(std::function<void()> cb) { onOpen_ = std::move(cb); }
  void onClose(std::function<void()> cb) { onClose_ = std::move(cb); }
  void onData(std::function<void(const uint8_t*, size_t)> cb) { onData_ = std::move(cb); }

  // Starts watching the line; for a device the line counts as open at once.
  void start();
  bool peerOpen() const { return peerOpen_; }

  void send(std::string bytes);
  void clearOutput() { out_.clear(); }
  size_t pendingOutput() const;
  // While frozen the box neither reads nor writes (a stalled box).
  void setFrozen(bool frozen);

 private:
  void checkOpen();
  void onReadable(short revents);
  void peerGone();
  void flushOut();
  void rearm();
  double takeTokens(double& bucket, TimePoint& stamp, double want);

  Loop& loop_;
  Trace& trace_;
  int fd_ = -1;
  bool pty_ = false;
  std::string path_;
  bool peerOpen_ = false;
  bool frozen_ = false;
  std::function<void()> onOpen_, onClose_;
  std::function<void(const uint8_t*, size_t)> onData_;
  std::deque<std::string> out_;

  double rate_ = 0;  // bytes per second, 0 = unpaced
  double inTokens_ = 0, outTokens_ = 0;
  TimePoint inStamp_{}, outStamp_{};
  uint64_t inTimer_ = 0, outTimer_ = 0, openTimer_ = 0;
};

}  // namespace boxsim
