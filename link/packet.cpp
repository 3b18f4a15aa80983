/*
 * Builds the link's outgoing packets in caller-supplied buffers and provides the byte, length and
 * checksum helpers. Each builder runs a PacketWriter from header through payload to finish(),
 * which fills in the length and check byte and returns the total size. Requests draw their number
 * from the context's TxSeq, so building one changes shared state even if it is never sent. Buffer
 * sizes are not checked here; the caller must provide room for seven bytes plus the payload.
 */
#include "link/packet.h"

#include <cstring>

namespace {

// Writes a packet field by field; the length and the check byte are filled in by finish().
class PacketWriter {
 public:
  PacketWriter(uint8_t* buf, uint8_t opcode, uint8_t seq) : buf_(buf) {
    buf_[kPktMagic] = 'N';
    buf_[kPktMagic + 1] = 'V';
    buf_[kPktOpcode] = opcode;
    buf_[kPktSeq] = seq;
    pos_ = kPktPayload;
  }
  void byte(uint8_t v) { buf_[pos_++] = v; }
  void int24(int32_t v) {
    // Most significant byte first, dropping the top one: 115200 (0x01C200) goes out as 01 C2 00.
    for (int n = 3; n >= 1; --n) byte(LinkByteOf(v, n));
  }
  void int32(int32_t v) {
    for (int n = 4; n >= 1; --n) byte(LinkByteOf(v, n));
  }
  void bytes(const uint8_t* p, int32_t n) {
    // A count of zero or less writes nothing, so the pointer is not read then.
    if (n > 0) std::memcpy(buf_ + pos_, p, static_cast<size_t>(n));
    pos_ += n > 0 ? n : 0;
  }
  int32_t finish(nv_context& ctx) {
    buf_[pos_] = 0;  // check slot, so the XOR below covers every other byte
    const int32_t len = pos_ + 1;
    // The length must be in place before the checksum, which reads it to know how far to go. An
    // empty payload leaves pos_ at 6, giving length 7, stored as 00 07.
    buf_[kPktLength] = LinkByteOf(len, 2);
    buf_[kPktLength + 1] = LinkByteOf(len, 1);
    buf_[pos_] = LinkChecksum(ctx, buf_);
    return len;
  }

 private:
  uint8_t* buf_;
  int32_t pos_;
};

// Every new request takes the next number; a retransmission reuses the built packet.
uint8_t nextSeq(nv_context& ctx) { return ++ctx.TxSeq; }

int32_t addrLenRequest(nv_context& ctx, uint8_t* buf, uint8_t opcode, int32_t addr, int32_t len) {
  PacketWriter w(buf, opcode, nextSeq(ctx));
  w.int32(addr);
  w.int32(len);
  return w.finish(ctx);
}

}  // namespace

uint8_t LinkByteOf(int32_t value, int n) {
  // n counts from 1 at the low end: for 0x1234, n = 2 gives 0x12.
  return static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * (n - 1))) & 0xFF);
}

uint16_t LinkPktLength(const uint8_t* pkt) {
  return static_cast<uint16_t>((pkt[kPktLength] << 8) | pkt[kPktLength + 1]);
}

int32_t LinkGetInt32(const uint8_t* p) {
  // Widening to unsigned first keeps a top byte of 0x80 or more from shifting into a sign bit.
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | p[3];
  return static_cast<int32_t>(v);
}

uint8_t LinkChecksum(nv_context& ctx, const uint8_t* pkt) {
  const uint16_t len = LinkPktLength(pkt);
  uint8_t x = 0;
  // Over a finished packet this gives 0, because the check byte cancels the XOR of the others.
  for (uint16_t i = 0; i < len; ++i) x ^= pkt[i];
  return x;
}

int32_t BuildNop(nv_context& ctx, uint8_t* buf) {
  PacketWriter w(buf, OP_NOP, nextSeq(ctx));
  return w.finish(ctx);
}

int32_t BuildLockBits(nv_context& ctx, uint8_t* buf, uint8_t flag, int32_t addr, int32_t count) {
  PacketWriter w(buf, OP_LOCKBITS, nextSeq(ctx));
  w.byte(flag);
  w.int32(addr);
  w.int32(count);
  return w.finish(ctx);
}

int32_t BuildUpload(nv_context& ctx, uint8_t* buf, int32_t addr, const uint8_t* data, int32_t n) {
  PacketWriter w(buf, OP_UPLOAD, nextSeq(ctx));
  w.int32(addr);
  w.int32(n);
  w.bytes(data, n);
  return w.finish(ctx);
}

int32_t BuildDownload(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len) {
  return addrLenRequest(ctx, buf, OP_DOWNLOAD, addr, len);
}

int32_t BuildCalcCrc32(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len) {
  return addrLenRequest(ctx, buf, OP_CALCCRC32, addr, len);
}

int32_t BuildFlashErase(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len) {
  return addrLenRequest(ctx, buf, OP_FLASHERASE, addr, len);
}

int32_t BuildFlashCopy(nv_context& ctx, uint8_t* buf, int32_t flashAddr, int32_t ramAddr,
                       int32_t len) {
  PacketWriter w(buf, OP_FLASHCOPY, nextSeq(ctx));
  w.int32(flashAddr);
  w.int32(ramAddr);
  w.int32(len);
  return w.finish(ctx);
}

int32_t BuildAttach(nv_context& ctx, uint8_t* buf) {
  // The attach restarts the numbering; AckSeq 255 keeps the wait open until the box's
  // acknowledgement with number 0 arrives.
  ctx.TxSeq = 0;
  ctx.AckSeq = 255;
  ctx.RxSeq = 0;
  // Number 0 is passed directly, as nextSeq() would make it 1; the next request gets 1.
  PacketWriter w(buf, OP_ATTACH, 0);
  w.int24(ctx.Baud);
  w.bytes(ctx.BoxMac, 6);
  w.bytes(ctx.BoxIPv4, 4);
  w.bytes(ctx.PcIPv4, 4);
  return w.finish(ctx);
}

int32_t BuildAck(nv_context& ctx, uint8_t* buf, uint8_t seq, int32_t value) {
  // The caller supplies the number, so an acknowledgement leaves TxSeq untouched.
  PacketWriter w(buf, OP_ACK, seq);
  w.int32(value);
  return w.finish(ctx);
}
