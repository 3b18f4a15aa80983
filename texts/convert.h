#pragma once
// The runtime's text-to-integer conversion, the one every address text goes through.
#include <cstdint>
#include <string>

// Optional blanks and sign, then decimal digits, or hexadecimal ones after "$" or "0x";
// hexadecimal text covers the full 32 bits ("$FFFFFFFF" is -1). Anything else, or a value
// beyond 32 bits, throws std::invalid_argument.
int32_t TextToInt(const std::string& text);
