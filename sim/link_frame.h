#pragma once
// The box's side of the link's packets: "NV", 16-bit big-endian total length, opcode,
// sequence number (none in the discover packet), big-endian payload, XOR check byte.
// Written here on its own, not shared with the program, so each end checks the other.
#include <cstdint>
#include <functional>
#include <string>

#include "sim/loop.h"

namespace boxsim {

namespace op {
constexpr uint8_t Discover = 0, Attach = 1, Detach = 2, Ack = 3, Nop = 4, Upload = 5, Download = 6,
                  CalcCrc32 = 7, FlashErase = 8, FlashCopy = 9, LockBits = 10, Progress = 14;
}
const char* opName(int opcode);

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
void put32(std::string& s, uint32_t v);
void put24(std::string& s, uint32_t v);

// A whole packet from opcode, sequence number (-1: none, as in OP_DISCOVER) and payload.
std::string buildPacket(uint8_t opcode, int seq, const std::string& payload);
std::string buildAck(uint8_t seq, int32_t value);
// True when the XOR over the whole packet is 0.
bool checkByteOk(const std::string& pkt);

// Collects packets from serial bytes. Lenient where the program is strict: it resyncs on
// every "N" and allows a second between the bytes of one frame.
class FrameAssembler {
 public:
  using Sink = std::function<void(const std::string& frame)>;
  explicit FrameAssembler(Sink sink) : sink_(std::move(sink)) {}
  void feed(const uint8_t* p, size_t n);
  void reset() { buf_.clear(); }

 private:
  Sink sink_;
  std::string buf_;
  TimePoint last_{};
};

}  // namespace boxsim
