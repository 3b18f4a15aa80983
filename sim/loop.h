#pragma once
// One poll() loop for the whole simulator: file descriptors with callbacks, and timers.
// Everything the box does happens in these callbacks, on one thread, like firmware with
// one main loop and a timer interrupt.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace boxsim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline int64_t msBetween(TimePoint a, TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class Loop {
 public:
  using FdCallback = std::function<void(short revents)>;
  using TimerCallback = std::function<void()>;

  // Watches fd for the given poll events (0 = not polled for now).
  void watch(int fd, short events, FdCallback cb);
  void setEvents(int fd, short events);
  void unwatch(int fd);

  // Runs cb once after ms milliseconds. Timers of one group can be cancelled together,
  // so a reset of the box drops everything its programs had scheduled.
  uint64_t after(int64_t ms, TimerCallback cb, int group = 0);
  uint64_t at(TimePoint when, TimerCallback cb, int group = 0);
  void cancel(uint64_t id);
  void cancelGroup(int group);

  // Runs until stop(); returns the code passed to stop().
  int run();
  void stop(int code) {
    stopped_ = true;
    code_ = code;
  }
  bool stopped() const { return stopped_; }

 private:
  struct Watch {
    short events = 0;
    FdCallback cb;
  };
  struct Timer {
    TimePoint when;
    int group = 0;
    TimerCallback cb;
  };
  std::map<int, Watch> watches_;
  std::map<uint64_t, Timer> timers_;
  uint64_t nextId_ = 1;
  bool stopped_ = false;
  int code_ = 0;
};

}  // namespace boxsim
