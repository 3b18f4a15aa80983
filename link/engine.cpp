#include "link/engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/host.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "platform/serial_line.h"
#include "platform/udp_socket.h"

namespace {

constexpr int kAckBufSize = 257;
constexpr int kProgressStep = 10240;  // download data shows its offset every 10 KiB

DiscoverHandler gDiscover = nullptr;

bool running() {
  LinkHost* host = LinkGetHost();
  return host && host->running();
}

// Sleeps until the link's current input has data, at most 1 ms.
void waitForInput(nv_context& ctx) {
  LinkHost* host = LinkGetHost();
  if (host && ctx.UseNet) {
    if (UdpSocket* sock = host->udpSocket()) {
      sock->canRead(1);
      return;
    }
  } else if (host) {
    if (SerialLine* port = host->serialLine(); port && port->isOpen()) {
      port->canRead(1);
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int32_t runHandler(nv_context& ctx, uint8_t* pkt, uint8_t opcode) {
  switch (opcode) {
    case OP_DISCOVER:
      return gDiscover ? gDiscover(ctx, pkt) : 0;
    case OP_ATTACH:
      return -1;
    case OP_DETACH:
      ctx.LinkReady = LINK_DETACHED;
      return 0;
    case OP_NOP:
      return OnNop(ctx, pkt);
    case OP_UPLOAD:
      return OnUpload(ctx, pkt);
    case OP_DOWNLOAD:
      Log(LOG_PROTOCOL, "server: process nvtest_process_download", true);
      return ctx.AckValue;
    case OP_CALCCRC32:
      Log(LOG_PROTOCOL, "server: process nvtest_process_calccrc32", true);
      return ctx.AckValue;
    case OP_PROGRESS:
      return OnProgress(ctx, pkt);
    default:
      Log(LOG_PROTOCOL, "unknown packet, type " + std::to_string(opcode), true);
      return -1;
  }
}

}  // namespace

void LinkSetDiscoverHandler(DiscoverHandler h) { gDiscover = h; }

int32_t LinkResetTimer(nv_context& ctx) {
  ctx.WaitStart = LinkClock::now();
  return 0;
}

int32_t LinkWaitAck(nv_context& ctx) {
  if (ctx.LinkReady == LINK_CLOSING) {
    ctx.AckValue = -1;
    return -1;
  }
  LinkResetTimer(ctx);
  while (ctx.AckSeq != ctx.TxSeq) {
    LinkPoll(ctx);
    // Every packet of the box restarts WaitStart, so a box that keeps sending holds the wait.
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(LinkClock::now() - ctx.WaitStart);
    if (waited.count() >= ctx.AckTimeout) break;
    if (!running()) break;
    if (ctx.AckSeq != ctx.TxSeq) waitForInput(ctx);
  }
  return ctx.AckSeq == ctx.TxSeq ? -1 : 0;
}

int32_t LinkSendAndWait(nv_context& ctx, const uint8_t* pkt, int32_t device) {
  ctx.Retries = 0;
  bool acked = false;
  for (;;) {
    if (ctx.Retries > 0) Log(LOG_PROTOCOL, "server: retry  " + std::to_string(ctx.Retries), true);
    // During an attach over the network the box may still listen on the other transport.
    if (ctx.UseNet && ctx.Retries > 3 && ctx.AttachBusy) {
      Log(LOG_PROTOCOL, "server: trying other device", true);
      ctx.Transport = ctx.Transport == TRANSPORT_SERIAL ? TRANSPORT_UDP : TRANSPORT_SERIAL;
      device = -1;
    }
    ++ctx.Retries;
    if (ctx.Retries > kMaxTransmissions) break;
    LinkSend(ctx, pkt, device);
    const int32_t got = LinkWaitAck(ctx);
    if (!running()) return -1;
    if (got == -1) {
      acked = true;
      break;
    }
  }
  // A local flag rather than Retries: a nested request (the attach inside a dispatch) may
  // have left its own count there.
  if (!acked) {
    Log(LOG_PROTOCOL, "timeout resending packets..", true);
    return -1;
  }
  return ctx.AckValue;
}

int32_t LinkDispatch(nv_context& ctx, uint8_t* pkt, int32_t source) {
  const uint8_t opcode = pkt[kPktOpcode];
  uint8_t seq = 0;
  bool inSequence = true;
  if (DebugLevel >= LOG_PACKET)
    Log(LOG_PACKET, "server: received packet with OpCode " + std::to_string(opcode), true);

  if (opcode != OP_DISCOVER) {
    LinkResetTimer(ctx);
    ctx.Retries = 0;
    seq = pkt[kPktSeq];
    if (opcode == OP_ACK) {
      ctx.AckSeq = seq;
      ctx.AckValue = LinkGetInt32(pkt + kPktPayload);
      return 0;
    }
    inSequence = seq == ctx.RxSeq;
  }
  if (opcode == OP_ATTACH) {
    inSequence = true;
    ctx.TxSeq = 0;
  }

  if (inSequence) {
    if (opcode != OP_DISCOVER) {
      ctx.RxSeq = static_cast<uint8_t>(seq + 1);
      if (ctx.Processing == 1) {
        Log(LOG_PROTOCOL,
            "server: fatal error, already processing (should: " + std::to_string(opcode) + ")",
            true);
        Log(LOG_PROTOCOL, "", true);
      }
      ctx.Processing = 1;
    }
    ctx.AckValue = runHandler(ctx, pkt, opcode);
    if (opcode != OP_DISCOVER) ctx.Processing = 0;
  } else {
    Log(LOG_PROTOCOL,
        "server: wrong sequence.. (mine is " + std::to_string(ctx.RxSeq) + ", remote says " +
            std::to_string(seq) + ")",
        true);
  }

  if (opcode != OP_DISCOVER) {
    // A repeat that arrives while the box's outer request is still being handled must not
    // look like the answer to that request.
    const uint8_t ackSeq = ctx.Processing != 0 ? static_cast<uint8_t>(seq - 1) : seq;
    uint8_t ack[kAckBufSize] = {};
    BuildAck(ctx, ack, ackSeq, ctx.AckValue);
    LinkSend(ctx, ack, source);
  }
  return 0;
}

int32_t OnNop(nv_context& ctx, uint8_t* pkt) { return NopAnswer; }

int32_t OnProgress(nv_context& ctx, uint8_t* pkt) {
  const int32_t pos = LinkGetInt32(pkt + kPktPayload);
  if (LinkHost* host = LinkGetHost()) {
    host->setProgress(pos);
    host->doEvents();
  }
  return 0;
}

int32_t OnUpload(nv_context& ctx, uint8_t* pkt) {
  // Read everything from the packet before events are processed; in 64 bits, so no address
  // and count of the box can wrap around the bounds test below.
  const int64_t addr = LinkGetInt32(pkt + kPktPayload);
  const int64_t n = LinkGetInt32(pkt + kPktPayload + 4);
  const int64_t carried = static_cast<int64_t>(LinkPktLength(pkt)) - 15;
  const int64_t offset = addr - static_cast<int64_t>(ctx.DlAddr);
  // The data too: a serial packet lives in RxFrame, which bytes fed during the events
  // below would overwrite.
  const std::vector<uint8_t> data(pkt + 14, pkt + 14 + std::max<int64_t>(carried, 0));

  if (offset % kProgressStep == 0 && offset >= INT32_MIN && offset <= INT32_MAX) {
    if (LinkHost* host = LinkGetHost()) {
      host->setProgress(static_cast<int>(offset));
      host->setTransferPanel(" Bytes=" + std::to_string(offset));
      host->doEvents();
    }
  }
  // DlBuf's length is taken now: the events above may have resized or released it.
  const int64_t size = static_cast<int64_t>(ctx.DlBuf.size());
  if (offset >= 0 && n >= 0 && n <= carried && offset + n <= size && n > 0)
    std::memcpy(ctx.DlBuf.data() + offset, data.data(), static_cast<size_t>(n));
  return 0;
}
