#pragma once
// Box link packets: "NV", 16-bit big-endian length, opcode, sequence, payload, XOR check byte.
#include <cstdint>

#include "link/context.h"

constexpr uint8_t OP_DISCOVER = 0;
constexpr uint8_t OP_ATTACH = 1;
constexpr uint8_t OP_DETACH = 2;
constexpr uint8_t OP_ACK = 3;
constexpr uint8_t OP_NOP = 4;
constexpr uint8_t OP_UPLOAD = 5;
constexpr uint8_t OP_DOWNLOAD = 6;
constexpr uint8_t OP_CALCCRC32 = 7;
constexpr uint8_t OP_FLASHERASE = 8;
constexpr uint8_t OP_FLASHCOPY = 9;
constexpr uint8_t OP_LOCKBITS = 10;
constexpr uint8_t OP_PROGRESS = 14;

// Field offsets inside a packet.
constexpr int kPktMagic = 0;
constexpr int kPktLength = 2;
constexpr int kPktOpcode = 4;
constexpr int kPktSeq = 5;
constexpr int kPktPayload = 6;

// A packet is a byte buffer; LinkPacket names the type the builders write into.
using LinkPacket = uint8_t;

uint8_t LinkByteOf(int32_t value, int n);
uint16_t LinkPktLength(const uint8_t* pkt);
int32_t LinkGetInt32(const uint8_t* p);  // big-endian
uint8_t LinkChecksum(nv_context& ctx, const uint8_t* pkt);

int32_t BuildNop(nv_context& ctx, uint8_t* buf);
int32_t BuildLockBits(nv_context& ctx, uint8_t* buf, uint8_t flag, int32_t addr, int32_t count);
int32_t BuildUpload(nv_context& ctx, uint8_t* buf, int32_t addr, const uint8_t* data, int32_t n);
int32_t BuildDownload(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len);
int32_t BuildCalcCrc32(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len);
int32_t BuildFlashErase(nv_context& ctx, uint8_t* buf, int32_t addr, int32_t len);
int32_t BuildFlashCopy(nv_context& ctx, uint8_t* buf, int32_t flashAddr, int32_t ramAddr, int32_t len);
int32_t BuildAttach(nv_context& ctx, uint8_t* buf);
int32_t BuildAck(nv_context& ctx, uint8_t* buf, uint8_t seq, int32_t value);
