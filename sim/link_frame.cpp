#include "sim/link_frame.h"

namespace boxsim {

namespace {
constexpr size_t kMaxFrame = 2048;
constexpr int kFrameGapMs = 1000;
}  // namespace

const char* opName(int opcode) {
  switch (opcode) {
    case op::Discover: return "DISCOVER";
    case op::Attach: return "ATTACH";
    case op::Detach: return "DETACH";
    case op::Ack: return "ACK";
    case op::Nop: return "NOP";
    case op::Upload: return "UPLOAD";
    case op::Download: return "DOWNLOAD";
    case op::CalcCrc32: return "CALCCRC32";
    case op::FlashErase: return "FLASHERASE";
    case op::FlashCopy: return "FLASHCOPY";
    case op::LockBits: return "LOCKBITS";
    case op::Progress: return "PROGRESS";
    default: return "UNKNOWN";
  }
}

void put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

void put24(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

std::string buildPacket(uint8_t opcode, int seq, const std::string& payload) {
  std::string p = "NV";
  const size_t len = 2 + 2 + 1 + (seq >= 0 ? 1 : 0) + payload.size() + 1;
  p += static_cast<char>(len >> 8);
  p += static_cast<char>(len);
  p += static_cast<char>(opcode);
  if (seq >= 0) p += static_cast<char>(seq);
  p += payload;
  uint8_t x = 0;
  for (unsigned char c : p) x ^= c;
  p += static_cast<char>(x);
  return p;
}

std::string buildAck(uint8_t seq, int32_t value) {
  std::string v;
  put32(v, static_cast<uint32_t>(value));
  return buildPacket(op::Ack, seq, v);
}

bool checkByteOk(const std::string& pkt) {
  uint8_t x = 0;
  for (unsigned char c : pkt) x ^= c;
  return x == 0;
}

void FrameAssembler::feed(const uint8_t* p, size_t n) {
  const TimePoint now = Clock::now();
  if (!buf_.empty() && msBetween(last_, now) > kFrameGapMs) buf_.clear();
  last_ = now;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    if (buf_.empty()) {
      if (c == 'N') buf_ += c;
      continue;
    }
    if (buf_.size() == 1) {
      if (c == 'V')
        buf_ += c;
      else if (c != 'N')
        buf_.clear();
      continue;
    }
    buf_ += c;
    if (buf_.size() < 4) continue;
    const size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
    if (len < 6 || len > kMaxFrame) {
      // Not a frame after all; look for the next "N" in what we took.
      const std::string rest = buf_.substr(1);
      buf_.clear();
      feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      continue;
    }
    if (buf_.size() == len) {
      std::string frame;
      frame.swap(buf_);
      sink_(frame);
    }
  }
}

}  // namespace boxsim
