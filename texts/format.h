#pragma once
// Fills the placeholders of one of our own texts ("%s", "%d", "%u", "%2.2u", "%%") with
// arguments in order. The format is always ours; whatever comes from the box is only ever
// an argument, so it can never act as a format.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

using FormatArg = std::variant<int64_t, std::string>;

std::string FormatText(const std::string& fmt, std::initializer_list<FormatArg> args);

// v in upper-case hexadecimal digits, at least minDigits of them (zero-padded).
std::string HexText(uint32_t v, int minDigits);
