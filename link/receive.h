#pragma once
// Serial receive queue, frame assembler, packet verification, UDP receive and LinkSend.
#include <cstdint>

#include "link/context.h"

bool LinkRingGet(nv_context& ctx, uint8_t& b);
void LinkFlushRx(nv_context& ctx);
int32_t LinkFeedByte(nv_context& ctx, uint8_t b);
int32_t LinkHandlePacket(nv_context& ctx, uint8_t* pkt, int32_t source);
void LinkPoll(nv_context& ctx);
void LinkSend(nv_context& ctx, const uint8_t* pkt, int32_t device);
