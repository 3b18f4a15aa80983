/*
 * Defines the global link record and its two resets: a full wipe, and start values that keep the
 * ring's contents.
 */
#include "link/context.h"

#include <cstring>

nv_context LinkContext{};

void LinkClear(nv_context& ctx) { ctx = nv_context{}; }

void LinkInit(nv_context& ctx) {
  std::memset(ctx.BoxIPv4, 0, sizeof ctx.BoxIPv4);
  ctx.Transport = TRANSPORT_SERIAL;
  ctx.Baud = 115200;
  ctx.RxCount = 0;
  std::memset(ctx.RxFrame, 0, sizeof ctx.RxFrame);
  ctx.UseNet = false;
  ctx.TxSeq = 0;
  ctx.RxSeq = 0;
  ctx.AckSeq = 0;
  ctx.LinkReady = LINK_DETACHED;
  ctx.AckValue = 0;
  ctx.AckTimeout = 1;
  ctx.Processing = 0;
  // LinkClear leaves 0 here, which would make OnDiscover ignore the box.
  ctx.AttachAllowed = 1;
  ctx.NetRequested = 0;
  ctx.RingWrite = 0;
  ctx.RingRead = -1;
  ctx.RingHasData = false;
  ctx.AttachBusy = false;
  ctx.PingOk = false;
}
