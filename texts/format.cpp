/*
 * Builds display text from a format and typed arguments, and hexadecimal text from a number. One
 * pass copies plain characters and hands each recognised placeholder the next argument, which is
 * rendered by its stored type; the conversion letter only adjusts sign and zero padding.
 */
#include "texts/format.h"

#include <cctype>
#include <vector>

namespace {

std::string argText(const FormatArg& a, char conv, int minDigits) {
  std::string s;
  if (const auto* n = std::get_if<int64_t>(&a)) {
    int64_t v = *n;
    // Keeps the low 32 bits, so -1 under %u prints 4294967295.
    if (conv == 'u' && v < 0) v = static_cast<int64_t>(static_cast<uint32_t>(v));
    s = std::to_string(v);
  } else {
    s = std::get<std::string>(a);
  }
  if (conv != 's' && minDigits > 0) {
    // The sign doesn't count as a digit: -5 with a minimum of 3 becomes -005.
    bool neg = !s.empty() && s[0] == '-';
    std::string digits = neg ? s.substr(1) : s;
    while (static_cast<int>(digits.size()) < minDigits) digits.insert(0, "0");
    s = neg ? "-" + digits : digits;
  }
  return s;
}

}  // namespace

std::string FormatText(const std::string& fmt, std::initializer_list<FormatArg> args) {
  std::vector<FormatArg> list(args);
  size_t next = 0;
  std::string out;
  out.reserve(fmt.size() + 16);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[width][.precision]conv, where precision is the minimum number of digits.
    size_t j = i + 1;
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) ++j;
    int precision = 0;
    if (j < fmt.size() && fmt[j] == '.') {
      size_t k = ++j;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) ++j;
      if (j > k) precision = std::stoi(fmt.substr(k, j - k));
    }
    if (j < fmt.size() && (fmt[j] == 's' || fmt[j] == 'd' || fmt[j] == 'u')) {
      // A placeholder beyond the last argument yields nothing, and the width parsed above adds no
      // padding.
      if (next < list.size()) out += argText(list[next++], fmt[j], precision);
      i = j;
      continue;
    }
    // Only the percent sign is consumed here; the loop then copies what follows, so "%5x" comes
    // out unchanged.
    out += '%';  // not a placeholder of ours: keep it as text
  }
  return out;
}

std::string HexText(uint32_t v, int minDigits) {
  std::string s;
  // The body runs once even for zero, which gives "0".
  do {
    s.insert(s.begin(), "0123456789ABCDEF"[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(s.size()) < minDigits)
    s.insert(0, static_cast<size_t>(minDigits) - s.size(), '0');
  return s;
}
