/*
 * Builds a trace line in a temporary Event and writes it whole when that Event is destroyed. The
 * constructor stamps the time, kv, hex and hex32 append fields, and the destructor adds the
 * newline and calls write. An Event with a null trace, as ev returns while no file is open or as a
 * move leaves behind, does nothing.
 */
#include "sim/trace.h"

namespace boxsim {

std::string traceEscape(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: 0xE9 then gives indexes 14 and 9 and becomes %E9, where a signed
  // char could index before the table.
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7F && c != '%' && c != '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string hexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

Trace::Trace() : start_(Clock::now()) {}

Trace::~Trace() {
  if (file_) std::fclose(file_);
}

bool Trace::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  return file_ != nullptr;
}

void Trace::write(const std::string& line) {
  if (!file_) return;
  std::fputs(line.c_str(), file_);
  // Tests read the trace while the simulator runs.
  std::fflush(file_);
}

Trace::Event::Event(Trace* t, std::string_view name) : trace_(t) {
  if (!trace_) return;
  line_ = std::to_string(msBetween(trace_->start_, Clock::now()));
  line_ += ' ';
  line_ += name;
}

Trace::Event::~Event() {
  if (!trace_) return;
  line_ += '\n';
  trace_->write(line_);
}

Trace::Event& Trace::Event::kv(std::string_view key, std::string_view value) {
  if (!trace_) return *this;
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += traceEscape(value);
  return *this;
}

Trace::Event& Trace::Event::kv(std::string_view key, int64_t value) {
  if (!trace_) return *this;
  return kv(key, std::string_view(std::to_string(value)));
}

Trace::Event& Trace::Event::hex(std::string_view key, const uint8_t* p, size_t n) {
  if (!trace_) return *this;
  line_ += ' ';
  line_ += key;
  line_ += '=';
  // Hex digits need no escaping, so this bypasses kv.
  line_ += hexOf(p, n);
  return *this;
}

Trace::Event& Trace::Event::hex32(std::string_view key, uint32_t value) {
  if (!trace_) return *this;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return kv(key, std::string_view(buf));
}

}  // namespace boxsim
