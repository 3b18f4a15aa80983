/*
 * Brings the box link from detached to ready, on user request or when a discover packet arrives.
 * The attach request goes out first, then the transport is settled, then a NOP must come back with
 * its fixed answer. All state sits in the shared nv_context, and LinkAttach returns 0 on failure
 * too, so callers read LinkReady and PingOk.
 */
#include "link/attach.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "link/engine.h"
#include "link/host.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "platform/udp_socket.h"
#include "texts/convert.h"
#include "texts/lang.h"

namespace {

std::string ipText(const uint8_t* ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// The box answers ICMP echo once its network is up; wait a little for it, counting tries.
void waitForIcmp(LinkHost* host) {
  using namespace std::chrono;
  const auto begin = steady_clock::now();
  int count = 0;
  bool answered = false;
  const std::string box = host->boxIpText();
  while (!answered && count < 5) {
    const auto t = steady_clock::now();
    answered = host->doPing(box, 500);
    host->doEvents();
    // A try counts only if it was answered or used its full 500 ms. Pings that fail at once are
    // repeated after 1 ms until six whole seconds have passed, so a quick local error does not use
    // up the five tries.
    if (answered || steady_clock::now() - t >= milliseconds(500)) {
      ++count;
    } else {
      if (duration_cast<seconds>(t - begin).count() > 5) count += 5;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
}

void setUpUdp(LinkHost* host) {
  UdpSocket* sock = host->udpSocket();
  if (!sock) return;
  const std::string port = std::to_string(kBoxLinkPort);
  if (!sock->bind(host->pcIpText(), port))
    Log(LOG_USER, "ERROR BINDING UDP SOCKET: " + sock->lastErrorText(), true);
  if (!sock->connect(host->boxIpText(), port))
    Log(LOG_USER, "ERROR CONNECTING UDP SOCKET: " + sock->lastErrorText(), true);
  sock->setRemote(host->boxIpText(), port);
}

// Clears 257 bytes, so buf must hold at least that many. An acknowledgement alone is not enough:
// its value must be NopAnswer.
bool nopCheck(nv_context& ctx, uint8_t* buf) {
  std::memset(buf, 0, 257);
  BuildNop(ctx, buf);
  const int32_t r = LinkSendAndWait(ctx, buf, -1);
  return r != -1 && ctx.AckValue == NopAnswer;
}

}  // namespace

int32_t ParseIPv4(const std::string& text, uint8_t* dest) {
  return TextToIPv4(text, dest) ? 0 : -1;
}

int32_t PrepareSerialAttach(nv_context& ctx) {
  LinkHost* host = LinkGetHost();
  ctx.BoxMac[0] = kMakerPrefix[0];
  ctx.BoxMac[1] = kMakerPrefix[1];
  ctx.BoxMac[2] = kMakerPrefix[2];
  ctx.BoxMac[3] = 0x00;
  ctx.BoxMac[4] = 0x00;
  ctx.BoxMac[5] = 0xFF;
  // Cleared first, so each early return below leaves the link on serial.
  ctx.NetRequested = 0;
  if (!host || !host->useNetChecked()) return 0;
  // An address text that is not an address must not aim the box at some other host: the
  // attach then carries no address of the user's and the link stays on the serial line.
  const std::string boxText = host->boxIpText();
  const std::string pcText = host->pcIpText();
  uint8_t box[4];
  uint8_t pc[4];
  if (ParseIPv4(boxText, box) != 0) {
    LogUser("Invalid box IP \"" + boxText + "\", staying on the serial line");
    return 0;
  }
  if (ParseIPv4(pcText, pc) != 0) {
    LogUser("Invalid PC IP \"" + pcText + "\", staying on the serial line");
    return 0;
  }
  // Copied only once both texts have parsed, so the context never holds just one new address.
  std::memcpy(ctx.BoxIPv4, box, 4);
  std::memcpy(ctx.PcIPv4, pc, 4);
  ctx.NetRequested = 1;
  return 0;
}

int32_t LinkAttach(nv_context& ctx) {
  LinkHost* host = LinkGetHost();
  if (!host) return 0;
  host->timer1Off();
  // Discover packets can be dispatched during the waits below; 0 here keeps OnDiscover from
  // starting a nested attach.
  ctx.AttachAllowed = 0;
  if (!ctx.UseNet && ctx.NetRequested == 0) PrepareSerialAttach(ctx);
  ctx.Baud = 115200;
  ctx.AckTimeout = 4;
  // Lets LinkSendAndWait switch transports after more than three retries when UseNet is set.
  ctx.AttachBusy = true;

  uint8_t buf[257] = {};
  BuildAttach(ctx, buf);
  // Success is an acknowledged value of 0; a timeout gives -1.
  if (LinkSendAndWait(ctx, buf, -1) != 0) {
    ctx.AckTimeout = 1;
    Log(LOG_PROTOCOL, "attach failed!", true);
    host->setStatusLine(Lang(60, "Box doesn't answer, attach aborted!"));
    ctx.AttachAllowed = 1;
    ctx.TxSeq = 0;
    ctx.RxSeq = 0;
    ctx.AckSeq = 0;
    host->disablePingButton();
    return 0;
  }

  ctx.AckTimeout = 1;
  host->setStatusLine(Lang(34, "attached box, wating for 2nd acknowledge"));
  host->doEvents();
  Log(LOG_PROTOCOL,
      "server: ATTACHED box!, temporary, ip " + ipText(ctx.BoxIPv4) + ", baud " +
          std::to_string(ctx.Baud),
      true);
  // A first octet of 0 counts as no address, and the link stays serial.
  if (ctx.NetRequested == 1 && ctx.BoxIPv4[0] != 0) ctx.UseNet = true;
  if (ctx.UseNet) ctx.Transport = TRANSPORT_UDP;
  // LinkDispatch runs the box's next request only if it carries this number.
  ctx.RxSeq = 1;
  ctx.LinkReady = LINK_ATTACHED;

  if (ctx.UseNet) {
    waitForIcmp(host);
    setUpUdp(host);
  }

  host->doEvents();
  LinkFlushRx(ctx);
  ctx.PingOk = nopCheck(ctx, buf);
  // One more try, after flushing input left over from the first.
  if (!ctx.PingOk) {
    host->doEvents();
    LinkFlushRx(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.PingOk = nopCheck(ctx, buf);
  }
  if (!ctx.PingOk) {
    LogUser(Lang(12, "Ping result: NOT OK!!!"));
    host->setStatusLine(Lang(60, "Box doesn't answer, attach aborted!"));
    ctx.LinkReady = LINK_DETACHED;
    host->enableButtons(true);
    return 0;
  }
  LogUser(Lang(11, "Ping result: OK, box is alive and speaking to us ;-)"));
  // Transport is read here, not UseNet, because retries may have switched it.
  LogUser(ctx.Transport == TRANSPORT_UDP ? "Using network" : "Using serial line");
  host->setStatusLine(Lang(61, "Box attached and ready"));
  host->enableButtons(true);
  ctx.AttachBusy = false;
  return 0;
}

int32_t OnDiscover(nv_context& ctx, uint8_t* pkt) {
  // Three bytes, high first: 0x01, 0xC2, 0x00 give 65536 + 49664 + 0 = 115200.
  ctx.Baud = pkt[5] * 65536 + pkt[6] * 256 + pkt[7];
  std::memcpy(ctx.BoxMac, pkt + 8, 6);
  std::memcpy(ctx.BoxIPv4, pkt + 14, 4);
  Log(LOG_PROTOCOL,
      "server: got discover packet, ip " + ipText(ctx.BoxIPv4) + ", baud " + std::to_string(ctx.Baud),
      true);
  if (ctx.LinkReady == LINK_DETACHED && ctx.AttachAllowed == 1) LinkAttach(ctx);
  return 0;
}
