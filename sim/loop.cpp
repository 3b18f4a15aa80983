#include "sim/loop.h"

#include <time.h>

#include <cerrno>

namespace boxsim {

void Loop::watch(int fd, short events, FdCallback cb) { watches_[fd] = Watch{events, std::move(cb)}; }

void Loop::setEvents(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void Loop::unwatch(int fd) { watches_.erase(fd); }

uint64_t Loop::after(int64_t ms, TimerCallback cb, int group) {
  return at(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), std::move(cb), group);
}

uint64_t Loop::at(TimePoint when, TimerCallback cb, int group) {
  const uint64_t id = nextId_++;
  timers_[id] = Timer{when, group, std::move(cb)};
  return id;
}

void Loop::cancel(uint64_t id) { timers_.erase(id); }

void Loop::cancelGroup(int group) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.group == group)
      it = timers_.erase(it);
    else
      ++it;
  }
}

int Loop::run() {
  std::vector<pollfd> fds;
  while (!stopped_) {
    // Due timers first, in the order they fall due (ids break ties: first scheduled first).
    for (;;) {
      if (stopped_) return code_;
      const TimePoint now = Clock::now();
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.when <= now && (due == timers_.end() || it->second.when < due->second.when))
          due = it;
      if (due == timers_.end()) break;
      TimerCallback cb = std::move(due->second.cb);
      timers_.erase(due);
      cb();
    }
    if (stopped_) break;

    // To the nanosecond: the paced serial line schedules by the byte, well under a ms.
    timespec timeout{};
    timespec* wait = nullptr;
    if (!timers_.empty()) {
      TimePoint first = TimePoint::max();
      for (const auto& [id, t] : timers_)
        if (t.when < first) first = t.when;
      const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(first - Clock::now()).count();
      if (left > 0) {
        timeout.tv_sec = static_cast<time_t>(left / 1000000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000000);
      }
      wait = &timeout;
    }
    fds.clear();
    for (const auto& [fd, w] : watches_)
      if (w.events != 0) fds.push_back(pollfd{fd, w.events, 0});
    const int n = ::ppoll(fds.data(), fds.size(), wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop(3);
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0 || stopped_) continue;
      auto it = watches_.find(p.fd);
      // A callback may have unwatched or re-armed another fd meanwhile.
      if (it == watches_.end() || it->second.events == 0) continue;
      FdCallback cb = it->second.cb;
      cb(p.revents);
    }
  }
  return code_;
}

}  // namespace boxsim
