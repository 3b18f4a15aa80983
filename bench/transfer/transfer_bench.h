#pragma once
// What the transfer benchmarks share: the box simulator's I/O trace read back into the
// blocks that crossed the line, the PC's turnaround per block, and the CPU time of this
// program (the window's thread and all) and of the simulator over the transfer.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace transfer {

// The PC's own reads and writes on the serial port, time-stamped where they happen: read()
// and write() of this process are wrapped (the window's port and the serial library both
// end up here), so the time between the PC taking a message and sending its next one can be
// told apart from the time the bytes spend getting to and from the box.
struct PortCall {
  int64_t t;
  int64_t n;  // > 0 read, < 0 written
};
inline std::atomic<int> gProbeFd{-1};
inline std::vector<PortCall> gPortCalls;  // written by the window's thread only
inline void notePortCall(int fd, int64_t n);

constexpr double kLineBytesPerSec = 115200.0 / 10.0;  // 8N1: ten bits a byte

inline int64_t nowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Runs the window's events until pred holds or ms have passed.
inline bool waitUntil(const std::function<bool()>& pred, int ms) {
  const int64_t end = nowUs() + ms * 1000LL;
  while (!pred()) {
    if (nowUs() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::usleep(1000);
  }
  return true;
}

inline double clockSecs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One message on the line or one datagram, in the monotonic clock's microseconds.
struct Message {
  int64_t start = 0;  // PC to box: when the PC wrote it; box to PC: when the box sent it
  int64_t end = 0;    // box to PC: when its last byte reached the PC
  int64_t size = 0;
};

struct IoLog {
  std::vector<Message> fromPc;  // bursts the PC wrote (serial) or datagrams it sent (UDP)
  std::vector<Message> toPc;    // the box's writes or datagrams
};

// Reads the simulator's --io-trace file.
inline IoLog readIoTrace(const std::string& path) {
  IoLog log;
  std::ifstream f(path);
  std::string line;
  int64_t base = 0;
  std::vector<Message> sending;  // the box's writes not yet fully at the PC, in order
  while (std::getline(f, line)) {
    std::istringstream in(line);
    int64_t us = 0;
    std::string ev, kv;
    in >> us >> ev;
    int64_t n = 0;
    bool idle = false, end = false;
    while (in >> kv) {
      if (kv.rfind("n=", 0) == 0) n = std::stoll(kv.substr(2));
      if (kv == "idle=1") idle = true;
      if (kv == "end=1") end = true;
      if (kv.rfind("clock-us=", 0) == 0) base = std::stoll(kv.substr(9));
    }
    const int64_t t = base + us;
    if (ev == "pc-wrote") {
      if (idle || log.fromPc.empty()) log.fromPc.push_back({t, t, 0});
      log.fromPc.back().size += n;
      log.fromPc.back().end = t;
    } else if (ev == "box-sent") {
      sending.push_back({t, t, n});
    } else if (ev == "pc-got" && end && !sending.empty()) {
      log.toPc.push_back(sending.front());
      log.toPc.back().end = t;
      sending.erase(sending.begin());
    } else if (ev == "udp-in") {
      log.fromPc.push_back({t, t, n});
    } else if (ev == "udp-out") {
      log.toPc.push_back({t, t, n});
    }
  }
  return log;
}

inline void notePortCall(int fd, int64_t n) {
  if (fd != gProbeFd.load(std::memory_order_relaxed) || n == 0) return;
  if (gPortCalls.size() < gPortCalls.capacity()) gPortCalls.push_back({nowUs(), n});
}

struct Turnarounds {
  std::vector<double> ms;
  double median() const { return at(0.5); }
  double p99() const { return at(0.99); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double at(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    const size_t i = std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5));
    return s[i];
  }
};

// Stop and wait: each `ask` message of askSize bytes from one side is answered by one
// message of the other. For every answer that follows an ask: the time from the ask's
// last byte reaching its receiver to the answer's start. The answers in order, with the
// end of each cycle (so the span of a transfer can be taken between them).
struct Exchange {
  Turnarounds turnaround;
  std::vector<std::pair<int64_t, int64_t>> spans;  // each turnaround: message at the PC, answer at the box
  std::vector<int64_t> cycleEnds;  // upload: each block's ack at the PC; backup: each data packet at the PC
  double secs() const { return cycleEnds.size() < 2 ? 0 : (cycleEnds.back() - cycleEnds.front()) / 1e6; }
};

// The box asks (backup: data packets), the PC answers (acks).
inline Exchange pcAnswers(const IoLog& log, int64_t askSize, int64_t answerSize) {
  Exchange x;
  size_t j = 0;
  for (const Message& ask : log.toPc) {
    if (ask.size != askSize) continue;
    while (j < log.fromPc.size() && log.fromPc[j].start < ask.end) ++j;
    if (j == log.fromPc.size()) break;
    const Message& ans = log.fromPc[j];
    // The PC's next message must be its answer to this one, and come before the box's next.
    if (ans.size != answerSize) continue;
    x.turnaround.ms.push_back((ans.start - ask.end) / 1000.0);
    x.spans.push_back({ask.end, ans.start});
    x.cycleEnds.push_back(ask.end);
  }
  return x;
}

// The PC asks (upload: blocks), the box answers (acks); the PC's turnaround is from the
// answer's last byte to the PC's next ask.
inline Exchange pcNextAsk(const IoLog& log, int64_t askSize, int64_t answerSize) {
  Exchange x;
  size_t j = 0;
  for (size_t i = 0; i < log.fromPc.size(); ++i) {
    const Message& ask = log.fromPc[i];
    if (ask.size != askSize) continue;
    while (j < log.toPc.size() && log.toPc[j].start < ask.start) ++j;
    if (j == log.toPc.size()) break;
    const Message& ack = log.toPc[j];
    if (ack.size != answerSize) continue;
    x.cycleEnds.push_back(ack.end);
    if (i + 1 < log.fromPc.size() && log.fromPc[i + 1].size == askSize &&
        (j + 1 >= log.toPc.size() || log.toPc[j + 1].start > log.fromPc[i + 1].start))
    {
      x.turnaround.ms.push_back((log.fromPc[i + 1].start - ack.end) / 1000.0);
      x.spans.push_back({ack.end, log.fromPc[i + 1].start});
    }
  }
  return x;
}

// Splits each turnaround [at the PC, seen at the box] by the PC's own port calls: until its
// first read at or after the message reached it (its wake-up), from there to its last write
// before the box saw the answer (its own work), and from that write to the box (the pty).
struct Breakdown {
  Turnarounds wake, own, out;
};
inline Breakdown splitTurnarounds(const std::vector<std::pair<int64_t, int64_t>>& spans) {
  Breakdown b;
  size_t i = 0;
  for (const auto& [at, seen] : spans) {
    while (i < gPortCalls.size() && !(gPortCalls[i].n > 0 && gPortCalls[i].t >= at)) ++i;
    if (i == gPortCalls.size()) break;
    const int64_t read = gPortCalls[i].t;
    size_t j = i;
    int64_t wrote = -1;
    while (j < gPortCalls.size() && gPortCalls[j].t <= seen) {
      if (gPortCalls[j].n < 0) wrote = gPortCalls[j].t;
      ++j;
    }
    if (wrote < read) continue;
    b.wake.ms.push_back((read - at) / 1000.0);
    b.own.ms.push_back((wrote - read) / 1000.0);
    b.out.ms.push_back((seen - wrote) / 1000.0);
  }
  return b;
}

// CPU time of this process (less the sampler's own) and of the simulator, sampled every
// 20 ms on a thread of its own, so nothing runs on the window's thread to measure it.
class CpuSampler {
 public:
  explicit CpuSampler(pid_t sim) : sim_(sim) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sample();
    });
  }
  ~CpuSampler() { finish(); }
  void finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }
  // CPU seconds between two monotonic times (µs), of this program and of the simulator.
  void between(int64_t from, int64_t to, double& self, double& sim) const {
    std::lock_guard<std::mutex> g(m_);
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const Sample& s : samples_) {
      if (s.t <= from) a = &s;
      if (!b && s.t >= to) b = &s;
    }
    if (!a && !samples_.empty()) a = &samples_.front();
    if (!b && !samples_.empty()) b = &samples_.back();
    self = a && b ? b->self - a->self : 0;
    sim = a && b ? b->sim - a->sim : 0;
  }

 private:
  struct Sample {
    int64_t t;
    double self, sim;
  };
  double simCpu() const {
    std::ifstream f("/proc/" + std::to_string(sim_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    double ut = 0, st = 0;
    // Fields after the name: state is the 3rd field of the line; utime the 14th, stime 15th.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) ut = std::stod(field);
      if (i == 15) st = std::stod(field);
    }
    return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void sample() {
    const double mine = clockSecs(CLOCK_THREAD_CPUTIME_ID);
    const double all = clockSecs(CLOCK_PROCESS_CPUTIME_ID);
    const Sample s{nowUs(), all - mine, simCpu()};
    std::lock_guard<std::mutex> g(m_);
    samples_.push_back(s);
  }
  pid_t sim_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// One transfer's figures, printed the same way by every benchmark.
struct Figures {
  const char* what;
  int64_t payload = 0;  // bytes of data moved between the first and the last cycle end
  double secs = 0;
  double limit = 0;     // the protocol's own limit on this line, a share of it (0: none)
  double target = 0;    // share of the line to reach (0: none)
  Turnarounds turnaround;
  Breakdown parts;
  double cpuSelf = 0, cpuSim = 0;
  bool serial = true;
};

// Prints the figures; true when the targets are met (turnaround 0.5 ms median, 2 ms p99).
inline bool report(const Figures& f) {
  const double rate = f.secs > 0 ? f.payload / f.secs : 0;
  std::printf("%s\n", f.what);
  std::printf("  %lld bytes of data in %.3f s: %.0f bytes/s", static_cast<long long>(f.payload), f.secs, rate);
  bool ok = true;
  if (f.serial) {
    const double share = rate / kLineBytesPerSec;
    std::printf(" = %.1f %% of the line (%.0f bytes/s)\n", 100.0 * share, kLineBytesPerSec);
    std::printf("  protocol limit at this pacing: %.1f %%", 100.0 * f.limit);
    if (f.target > 0) {
      std::printf(", target >= %.0f %%", 100.0 * f.target);
      ok = ok && share >= f.target;
    }
    std::printf("\n");
  } else {
    std::printf("\n");
  }
  std::printf("  PC turnaround per block (%zu): median %.3f ms, p99 %.3f ms, max %.3f ms",
              f.turnaround.ms.size(), f.turnaround.median(), f.turnaround.p99(), f.turnaround.max());
  if (f.serial) {
    std::printf(" (target <= 0.5 / 2 ms)");
    ok = ok && f.turnaround.median() <= 0.5 && f.turnaround.p99() <= 2.0;
  }
  auto part = [](const char* what, const Turnarounds& t) {
    std::printf("\n    %-34s median %.3f ms, p99 %.3f ms, max %.3f ms", what, t.median(), t.p99(), t.max());
  };
  if (!f.parts.own.ms.empty()) {
    part("at the PC to its read (wake-up):", f.parts.wake);
    part("its read to its write (own work):", f.parts.own);
    part("its write to the box (pty):", f.parts.out);
  }
  std::printf("\n  CPU over the transfer: program %.2f s (%.1f %% of one core), simulator %.2f s (%.1f %%)\n",
              f.cpuSelf, f.secs > 0 ? 100.0 * f.cpuSelf / f.secs : 0, f.cpuSim,
              f.secs > 0 ? 100.0 * f.cpuSim / f.secs : 0);
  if (f.serial) std::printf("  %s\n", ok ? "PASS" : "FAIL");
  return ok;
}

}  // namespace transfer
