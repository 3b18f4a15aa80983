#pragma once
// Requests with acknowledgements and retries, and the dispatcher of the box's packets.
#include <cstdint>

#include "link/box_constants.h"
#include "link/context.h"

// Transmissions of one request before it is given up.
constexpr int kMaxTransmissions = 7;

int32_t LinkSendAndWait(nv_context& ctx, const uint8_t* pkt, int32_t device);
int32_t LinkWaitAck(nv_context& ctx);
int32_t LinkResetTimer(nv_context& ctx);
int32_t LinkDispatch(nv_context& ctx, uint8_t* pkt, int32_t source);
int32_t OnNop(nv_context& ctx, uint8_t* pkt);
int32_t OnUpload(nv_context& ctx, uint8_t* pkt);
int32_t OnProgress(nv_context& ctx, uint8_t* pkt);

// OP_DISCOVER goes here; the attach installs its handler (OnDiscover).
using DiscoverHandler = int32_t (*)(nv_context& ctx, uint8_t* pkt);
void LinkSetDiscoverHandler(DiscoverHandler h);
