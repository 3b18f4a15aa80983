#pragma once
// Values both ends of the line must agree on. The box simulator includes this header too.
#include <cstdint>

// The fixed answer to OP_NOP.
constexpr int32_t NopAnswer = 0x4E56504F;
// The boot monitor's download-mode entry word (sent once, no line end).
constexpr const char* kEntryWord = "nvdlm";
// The maker's hardware-address prefix, as bytes and as ArpLookup writes it.
constexpr uint8_t kMakerPrefix[3] = {0x02, 0x4E, 0x56};
constexpr const char* kMakerPrefixText = "02-4e-56";
// UDP port of the box link.
constexpr uint16_t kBoxLinkPort = 17485;
