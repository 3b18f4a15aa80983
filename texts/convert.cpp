/*
 * Parses text into a 32-bit integer or four address octets. Both parsers move one index from left
 * to right and accept only if it reaches the end, so trailing characters fail, by exception in the
 * first and by return value in the second.
 */
#include "texts/convert.h"

#include <stdexcept>

int32_t TextToInt(const std::string& text) {
  const auto bad = [&text]() {
    return std::invalid_argument("\"" + text + "\" is an invalid integer");
  };
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) throw bad();
  int64_t v = 0;
  // A decimal minus allows one more: -2147483648 passes, 2147483648 throws.
  const int64_t limit = base == 16 ? 0xFFFFFFFFLL : (negative ? 0x80000000LL : 0x7FFFFFFFLL);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw bad();
    v = v * base + d;
    // Checking after each digit keeps v within 32 bits before the next multiplication, so int64_t
    // can't overflow however long the text is.
    if (v > limit) throw bad();
  }
  // Two's complement wrap, as the 32-bit runtime keeps it.
  return static_cast<int32_t>(static_cast<uint32_t>(negative ? -v : v));
}

bool TextToIPv4(const std::string& text, uint8_t* octets) {
  uint8_t out[4];
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int v = 0;
    // Stops after three digits; in "1234" the 4 is then neither a dot nor the end, so the text
    // fails.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      v = v * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != text.size()) return false;
  for (int k = 0; k < 4; ++k) octets[k] = out[k];
  return true;
}
