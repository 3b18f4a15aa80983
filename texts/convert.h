#pragma once
// The runtime's text-to-integer conversion, the one every address text goes through.
#include <cstdint>
#include <string>

// Optional blanks and sign, then decimal digits, or hexadecimal ones after "$" or "0x";
// hexadecimal text covers the full 32 bits ("$FFFFFFFF" is -1). Anything else, or a value
// beyond 32 bits, throws std::invalid_argument.
int32_t TextToInt(const std::string& text);

// An address text: exactly four decimal numbers 0..255 joined by ".", nothing around them,
// and no leading zeros (the ICMP probe and the sockets read "010" as an error or as octal,
// so it would not mean the same address everywhere). On success writes the four octets,
// first octet first; otherwise leaves octets alone and returns false.
bool TextToIPv4(const std::string& text, uint8_t* octets);
