#pragma once
// A time-stamped record of the box's traffic on the serial line and its UDP port, for
// measuring how long the PC takes to answer (--io-trace; format in --help). Buffered:
// it is complete once the simulator has ended.
#include <chrono>
#include <cstdio>
#include <string>

namespace boxsim {

class IoTrace {
 public:
  IoTrace() = default;
  ~IoTrace() {
    if (file_) std::fclose(file_);
  }
  IoTrace(const IoTrace&) = delete;
  IoTrace& operator=(const IoTrace&) = delete;

  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) return false;
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    start_ = std::chrono::steady_clock::now();
    // The monotonic clock is the same in every process: a reader can place these times
    // beside its own.
    const auto abs = std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
    std::fprintf(file_, "0 io-start n=0 clock-us=%lld\n", static_cast<long long>(abs));
    return true;
  }
  void event(const char* name, size_t n, const char* extra = nullptr) {
    event(name, n, extra, std::chrono::steady_clock::now());
  }
  // Stamped with the moment the caller's own pacing took, so the record and the pacing agree
  // however late the line is written.
  void event(const char* name, size_t n, const char* extra, std::chrono::steady_clock::time_point at) {
    if (!file_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count();
    std::fprintf(file_, "%lld %s n=%zu%s%s\n", static_cast<long long>(us), name, n, extra ? " " : "",
                 extra ? extra : "");
  }

 private:
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace boxsim
