#include "link/receive.h"

#include <string>

#include "link/box_constants.h"
#include "link/engine.h"
#include "link/host.h"
#include "link/log.h"
#include "link/packet.h"
#include "platform/serial_line.h"
#include "platform/udp_socket.h"
#include "texts/format.h"

namespace {

constexpr int kFrameTimeLimitMs = 500;  // a serial frame must arrive within this of its first byte
constexpr int kUdpWaitMs = 10;
constexpr int kMinPacket = 5;

bool running() {
  LinkHost* host = LinkGetHost();
  return host && host->running();
}

// The least number of bytes a packet needs for the fields its handler reads.
int minLength(uint8_t opcode) {
  switch (opcode) {
    case OP_DISCOVER:
      return 19;
    case OP_ACK:
      return 11;
    case OP_UPLOAD:
      return 15;
    case OP_PROGRESS:
      return 11;
    default:
      return 7;  // opcode, sequence number, check byte
  }
}

// One UDP receive step; true when it took a datagram (handled or ignored), false when the
// serial step is to run.
bool pollUdp(nv_context& ctx, UdpSocket* sock) {
  if (!sock->canRead(kUdpWaitMs)) return false;
  // One byte more than the largest datagram we accept, so a longer one shows as too long
  // instead of being cut to a size that would pass.
  uint8_t buf[kUdpBufSize + 1];
  std::string fromIp;
  uint16_t fromPort = 0;
  const int n = sock->recvFrom(buf, sizeof buf, 0, &fromIp, &fromPort);
  if (n < 0) {
    Log(LOG_DUMP, "ERROR IN UDP RECEIVE:" + sock->lastErrorText(), true);
    return false;
  }
  // Only the box the attach aimed the socket at may talk to us, and only well-formed.
  if (fromIp.empty() || fromIp != sock->remoteIp() || fromPort != kBoxLinkPort) return true;
  if (n < kMinPacket || n > kUdpBufSize) return true;
  if (LinkPktLength(buf) != n) return true;
  LinkHandlePacket(ctx, buf, TRANSPORT_UDP);
  return true;
}

}  // namespace

bool LinkRingGet(nv_context& ctx, uint8_t& b) {
  const int32_t next = ctx.RingRead >= kRxRingLast ? 0 : ctx.RingRead + 1;
  if (next == ctx.RingWrite) {
    ctx.RingHasData = false;
    return false;
  }
  b = ctx.RxRing[next];
  ctx.RingRead = next;
  return true;
}

void LinkFlushRx(nv_context& ctx) {
  uint8_t b;
  while (LinkRingGet(ctx, b)) {
  }
}

int32_t LinkFeedByte(nv_context& ctx, uint8_t b) {
  int32_t result = 0;
  const auto now = LinkClock::now();
  if (ctx.RxCount > 0 &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.RxStart).count() >
          kFrameTimeLimitMs)
    ctx.RxCount = 0;

  ctx.RxFrame[ctx.RxCount] = b;
  ++ctx.RxCount;

  if (ctx.RxCount == 1) {
    if (b != 'N')
      ctx.RxCount = 0;
    else
      ctx.RxStart = now;
  }
  // The second byte is not tried again as a first byte, even when it is "N".
  if (ctx.RxCount == 2 && b != 'V') ctx.RxCount = 0;
  if (ctx.RxCount == 3 && b >= 0x20) {
    Log(LOG_PROTOCOL, "server: ignoring packet, >= 0x2000 bytes.", true);
    ctx.RxCount = 0;
  }
  if (ctx.RxCount > 0) result = 1;
  if (ctx.RxCount > kMaxFrame) {
    Log(LOG_PROTOCOL, "server: ignoring oversized packet", true);
    ctx.RxCount = 0;
  }
  // Bytes between frames are the box's console output.
  if (ctx.RxCount == 0) Log(LOG_PACKET, std::string(1, static_cast<char>(b)), false);
  if (ctx.RxCount > 4) {
    const int len = LinkPktLength(ctx.RxFrame);
    if (len < ctx.RxCount) {
      ctx.RxCount = 0;
    } else if (len == ctx.RxCount) {
      // Reset first: bytes fed while the packet is being handled start a new frame.
      ctx.RxCount = 0;
      LinkHandlePacket(ctx, ctx.RxFrame, TRANSPORT_SERIAL);
      result = -1;
    }
  }
  return result;
}

int32_t LinkHandlePacket(nv_context& ctx, uint8_t* pkt, int32_t source) {
  if (pkt[0] != 'N' || pkt[1] != 'V') Log(LOG_DUMP, "server: wrong header", true);
  const uint16_t len = LinkPktLength(pkt);
  if (DebugLevel >= LOG_DUMP) {
    Log(LOG_DUMP, "server: REC (" + std::to_string(source) + ") ", false);
    if (len < 20) {
      std::string dump;
      for (uint16_t i = 0; i < len; ++i) dump += HexText(pkt[i], 2) + " ";
      Log(LOG_DUMP, dump, false);
    }
    Log(LOG_DUMP, "", true);
  }
  if (LinkChecksum(ctx, pkt) != 0) {
    Log(LOG_DUMP, "checksum error", true);
    return 0;
  }
  // The handlers read their fields at fixed places; a packet too short for them is dropped.
  if (len < kMinPacket || len < minLength(pkt[kPktOpcode])) {
    Log(LOG_DUMP, "server: short packet, dropped", true);
    return 0;
  }
  LinkDispatch(ctx, pkt, source);
  return 0;
}

void LinkPoll(nv_context& ctx) {
  LinkHost* host = LinkGetHost();
  if (!host) return;
  if (ctx.UseNet) {
    if (UdpSocket* sock = host->udpSocket()) {
      if (pollUdp(ctx, sock)) return;
    }
  }
  host->serialPoll();
  uint8_t b;
  while (ctx.RingHasData && LinkRingGet(ctx, b)) {
    if (LinkFeedByte(ctx, b) == -1) break;
  }
}

void LinkSend(nv_context& ctx, const uint8_t* pkt, int32_t device) {
  if (ctx.LinkReady == LINK_CLOSING || !running()) return;
  LinkHost* host = LinkGetHost();
  const int len = LinkPktLength(pkt);
  if (device == -1) device = ctx.Transport;
  if (DebugLevel >= LOG_SENDDUMP) {
    Log(LOG_SENDDUMP,
        "server: send packet (" + std::to_string(device) + ") len: " + std::to_string(len) +
            ", seq 0x" + HexText(pkt[kPktSeq], 1) + " : ",
        false);
    if (len < 30) {
      std::string dump;
      for (int i = 0; i < len; ++i) dump += HexText(pkt[i], 2) + " ";
      Log(LOG_SENDDUMP, dump, false);
    }
    Log(LOG_SENDDUMP, "", true);
  }
  if (device == TRANSPORT_SERIAL) {
    SerialLine* port = host->serialLine();
    if (!port) return;
    // A failing port only shows as a missing acknowledgement; the engine resends.
    try {
      if (port->sendBuffer(pkt, len) < len) Log(LOG_PROTOCOL, "COM - not all bytes written!", true);
      port->flush();
    } catch (...) {
    }
    return;
  }
  UdpSocket* sock = host->udpSocket();
  if (!sock) {
    Log(LOG_DUMP, "ERROR IN UDP SEND", true);
    return;
  }
  sock->setTimeouts(0, 0);
  if (sock->send(pkt, len) < 0) Log(LOG_DUMP, "ERROR IN UDP SEND", true);
}
