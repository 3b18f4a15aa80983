#pragma once
// The trace: one line per event, so tests can check exactly what the box received and did.
//
//   <ms> <event> key=value key=value ...
//
// <ms> counts milliseconds since the simulator started. Values are written without blanks:
// every byte outside '!'..'~', and '%' and '=', is written as %XX (two upper-case hex
// digits), so "KESTO 480" reads KESTO%20480. Keys named hex/payload/data carry bytes as
// lower-case hex pairs. The events and their keys are listed in `tavrix-boxsim --help`.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/loop.h"

namespace boxsim {

std::string traceEscape(std::string_view s);
std::string hexOf(const uint8_t* p, size_t n);
inline std::string hexOf(std::string_view s) {
  return hexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Trace {
 public:
  Trace();
  ~Trace();
  bool open(const std::string& path);  // no file: events go nowhere

  class Event {
   public:
    Event(Trace* t, std::string_view name);
    Event(Event&& o) noexcept : trace_(o.trace_), line_(std::move(o.line_)) { o.trace_ = nullptr; }
    ~Event();
    Event& kv(std::string_view key, std::string_view value);
    Event& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
    Event& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
    Event& kv(std::string_view key, int64_t value);
    Event& kv(std::string_view key, int value) { return kv(key, static_cast<int64_t>(value)); }
    Event& kv(std::string_view key, uint32_t value) { return kv(key, static_cast<int64_t>(value)); }
    Event& kv(std::string_view key, size_t value) { return kv(key, static_cast<int64_t>(value)); }
    Event& kv(std::string_view key, bool value) { return kv(key, static_cast<int64_t>(value ? 1 : 0)); }
    Event& hex(std::string_view key, const uint8_t* p, size_t n);
    Event& hex(std::string_view key, std::string_view s) {
      return hex(key, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    Event& hex32(std::string_view key, uint32_t value);  // 0x%08X

   private:
    Trace* trace_;
    std::string line_;
  };

  Event ev(std::string_view name) { return Event(enabled() ? this : nullptr, name); }
  bool enabled() const { return file_ != nullptr; }

 private:
  void write(const std::string& line);
  std::FILE* file_ = nullptr;
  TimePoint start_;
};

}  // namespace boxsim
