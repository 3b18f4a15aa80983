// The flash loader: announces itself with OP_DISCOVER, then serves the PC's requests on
// the serial line and, after an attach with network addresses, over UDP as well. Long
// requests (download, erase, copy) run as jobs that send the box's own requests (data,
// progress) and acknowledge the PC's request when they are done.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "link/box_constants.h"
#include "link/crc32.h"
#include "sim/box.h"
#include "sim/link_frame.h"

namespace boxsim {

namespace {

// Counts the first sending too: a request goes out at most seven times before the job is given up.
constexpr int kBoxTries = 7;
// 6 header bytes, 17 of payload (speed 3, MAC 6, box address 4, PC address 4) and the check byte.
constexpr size_t kAttachLength = 24;
// 6 header bytes, a 4-byte value and the check byte.
constexpr size_t kAckLength = 11;
constexpr uint32_t kLineBaud = 115200;

// The path a packet came by. The request's path is kept in reqVia_, so its data, progress and
// answer go back the same way.
struct Via {
  bool udp = false;
  const char* name() const { return udp ? "udp" : "serial"; }
};

// Packets from both paths meet in onFrame, which checks them and applies faults; handle enforces
// the numbering and serve picks the action. Each action ends in answer. A long one sets busy_ and
// is driven by the PC's acknowledgements: boxRequest sends a packet, onAck runs its callback, and
// the callback takes the next step.
class FlashLoader : public Program {
 public:
  explicit FlashLoader(Box& box)
      : Program(box), frames_([this](const std::string& f) { onFrame(f, Via{false}, nullptr); }) {}
  const char* name() const override { return "flash-loader"; }

  void start() override {
    box_.print("flash loader 1.07 running\r\n");
    if (box_.faults().noDiscover) {
      box_.trace().ev("fault").kv("name", "no-discover");
      return;
    }
    box_.timer(box_.opt().discoverDelayMs, [this] { sendDiscover(); });
  }

  void onSerial(const uint8_t* p, size_t n) override { frames_.feed(p, n); }

  // UDP counts only after an attach that gave both addresses, and only from the PC address named
  // there.
  void onUdp(const uint8_t* p, size_t n, const sockaddr_in& from) override {
    const std::string peer = peerText(from);
    if (!attached_ || !net_) {
      box_.trace().ev("udp-ignored").kv("reason", "not-attached").kv("peer", peer);
      return;
    }
    if (ntohl(from.sin_addr.s_addr) != pcIp_) {
      box_.trace().ev("udp-ignored").kv("reason", "sender").kv("peer", peer);
      return;
    }
    if (box_.faults().udpMute) {
      box_.trace().ev("udp-ignored").kv("reason", "udp-mute").kv("peer", peer);
      return;
    }
    std::string frame(reinterpret_cast<const char*>(p), n);
    // Bytes 2 and 3 hold the length of the whole packet, and a datagram must be exactly one
    // packet: 00 18 needs 24 bytes. The size test comes first so that those bytes exist.
    if (n < 6 || ((static_cast<size_t>(p[2]) << 8) | p[3]) != n) {
      box_.trace().ev("pkt-drop").kv("via", "udp").kv("peer", peer).kv("reason", "length").kv("n", n);
      return;
    }
    onFrame(frame, Via{true}, &peer);
  }

 private:
  // ---- sending ----

  void traceSent(const std::string& pkt, Via via) {
    traceDecoded(box_.trace().ev("pkt-tx"), pkt, via, nullptr);
  }

  // Also used on packets whose length has not been checked yet, so each field is read only when
  // the packet is long enough for it. The event is handed back so that callers can write the whole
  // trace in one expression.
  Trace::Event&& traceDecoded(Trace::Event&& e, const std::string& pkt, Via via, const std::string* peer) {
    const auto* b = reinterpret_cast<const uint8_t*>(pkt.data());
    const size_t len = pkt.size();
    const uint8_t opcode = len > 4 ? b[4] : 0xFF;
    e.kv("via", via.name());
    if (via.udp) e.kv("peer", peer ? *peer : ipText(pcIp_) + ":" + std::to_string(kBoxLinkPort));
    e.kv("op", static_cast<int>(opcode)).kv("name", opName(opcode));
    // Discover carries no sequence number, so its payload starts one byte earlier.
    const size_t payloadAt = opcode == op::Discover ? 5 : 6;
    if (opcode != op::Discover && len > 5) e.kv("seq", static_cast<int>(b[5]));
    e.kv("len", len);
    // Leaves out the header and the check byte: an 11-byte ack has 11 - 6 - 1 = 4 payload bytes. A
    // packet too short for any payload gives 0 rather than wrapping round.
    const size_t plen = len > payloadAt + 1 ? len - payloadAt - 1 : 0;
    const uint8_t* pl = b + payloadAt;
    e.hex("payload", pl, std::min<size_t>(plen, 64)).kv("payload-len", plen);
    switch (opcode) {
      case op::Ack:
      case op::Progress:
        // Goes through a signed type so that a refusal shows as -1 and not as 4294967295.
        if (plen >= 4) e.kv("value", static_cast<int64_t>(static_cast<int32_t>(be32(pl))));
        break;
      case op::Upload:
      case op::Download:
      case op::CalcCrc32:
      case op::FlashErase:
        if (plen >= 8) e.hex32("addr", be32(pl)).kv("count", static_cast<int64_t>(be32(pl + 4)));
        break;
      case op::FlashCopy:
        if (plen >= 12)
          e.hex32("addr", be32(pl)).hex32("src", be32(pl + 4)).kv("count", static_cast<int64_t>(be32(pl + 8)));
        break;
      case op::LockBits:
        if (plen >= 9)
          e.kv("flag", static_cast<int>(pl[0])).hex32("addr", be32(pl + 1)).kv("count", static_cast<int64_t>(be32(pl + 5)));
        break;
      default:
        break;
    }
    return std::move(e);
  }

  // Sends one or more packets in one write (one datagram each over UDP).
  void transmit(const std::vector<std::string>& pkts, Via via) {
    std::string serialBytes;
    // Each packet is a copy, so the corrupt fault damages what is sent and not lastAck_ or the
    // outstanding request; a resend can go out intact. The trace line shows the packet before the
    // damage.
    for (std::string pkt : pkts) {
      ++sentCount_;
      traceSent(pkt, via);
      const int every = box_.faults().corrupt;
      // With corrupt set to 3, packets 3, 6, 9 and so on are hit, counted over both paths and
      // including resends.
      if (every && sentCount_ % every == 0) {
        pkt.back() = static_cast<char>(pkt.back() ^ 0x5A);
        box_.trace().ev("fault").kv("name", "corrupt").kv("packet", sentCount_);
      }
      if (via.udp)
        box_.udp().sendTo(pcIp_, kBoxLinkPort, pkt);
      else
        serialBytes += pkt;
    }
    if (pkts.size() > 1 && !via.udp)
      box_.trace().ev("pkt-batch").kv("count", pkts.size()).kv("n", serialBytes.size());
    if (!serialBytes.empty()) box_.line().send(serialBytes);
  }

  // A second announcement (--fault rediscover) says 57600 baud and the next address.
  void sendDiscover(bool again = false) {
    std::string pl;
    put24(pl, again ? 57600 : 115200);
    pl.append(reinterpret_cast<const char*>(kMakerPrefix), 3);
    pl += '\x5A';
    pl += '\x00';
    // The last MAC byte is the length of the model's name, so models with names of different
    // lengths announce different addresses.
    pl += static_cast<char>(box_.model().name.size());
    // Bytes 3 to 8 of the payload are the MAC; handleAttach accepts it beside the fixed one.
    std::memcpy(announcedMac_, pl.data() + 3, 6);
    const uint32_t ip = box_.opt().ipAddr + (again ? 1 : 0);
    put32(pl, ip);
    // The -1 stands for no sequence number. The packet bypasses ownPacket, so no acknowledgement
    // is expected for it.
    const std::string pkt = buildPacket(op::Discover, -1, pl);
    box_.trace().ev("discover-tx").kv("ip", ipText(ip));
    if (box_.faults().discoverTwice)
      transmit({pkt, pkt}, Via{false});
    else
      transmit({pkt}, Via{false});
  }

  // ---- receiving ----

  void onFrame(const std::string& frame, Via via, const std::string* peer) {
    // Counts packets that fail the check as well, so the fault settings below refer to everything
    // that arrived.
    ++rxCount_;
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    if (!checkByteOk(frame)) {
      box_.trace().ev("pkt-drop").kv("via", via.name()).kv("reason", "check").hex("hex", b, std::min<size_t>(frame.size(), 32));
      return;
    }
    traceDecoded(box_.trace().ev("pkt-rx"), frame, via, peer);
    const Faults& f = box_.faults();
    // The drop comes before handle, so the numbering does not see the packet and the PC's repeat
    // is taken as new.
    if (f.drop && rxCount_ % f.drop == 0) {
      box_.trace().ev("pkt-drop").kv("via", via.name()).kv("reason", "fault").kv("packet", rxCount_);
      return;
    }
    const int resetAt = f.resetAfterPackets ? f.resetAfterPackets : f.resetAfter;
    // The test is "at least", because the exact packet may have been lost to the check or to drop;
    // fire keeps it to one reset.
    if (resetAt && rxCount_ >= resetAt && box_.fire("reset-after-packets")) {
      box_.reset("fault reset-after", true);
      return;
    }
    if (f.stallSecs && rxCount_ >= f.stallAfter && box_.fire("stall")) {
      // The packet is handled once the stall is over, with everything that piled up.
      box_.stall(f.stallSecs);
      // Program timers are held back during a stall, so a delay of 0 means right after it. The
      // frame is captured by value, as the caller's is gone by then.
      box_.timer(0, [this, frame, via] { handle(frame, via); });
      return;
    }
    handle(frame, via);
  }

  // A breach of the link protocol by the PC. The box does not act on the packet; whether it
  // still answers is the caller's choice.
  Trace::Event protocolError(const char* what, const std::string& frame, Via via) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    Trace::Event e = box_.trace().ev("protocol-error");
    e.kv("what", what).kv("via", via.name());
    if (frame.size() > 4) e.kv("op", static_cast<int>(b[4])).kv("name", opName(b[4]));
    if (frame.size() > 5) e.kv("seq", static_cast<int>(b[5]));
    e.kv("len", frame.size());
    return e;
  }

  void handle(const std::string& frame, Via via) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    // The smallest numbered packet: 6 header bytes and the check byte. Later code relies on this
    // when it reads b[5] or subtracts 7.
    if (frame.size() < 7) {
      protocolError("length", frame, via);
      return;
    }
    const uint8_t opcode = b[4];
    const uint8_t seq = b[5];
    // Until an attach has been accepted the loader listens for nothing else.
    if (!attached_ && opcode != op::Attach) {
      protocolError("before-attach", frame, via);
      return;
    }
    // Acks carry the number of one of the box's own packets, so they must not reach the check of
    // the PC's numbering below.
    if (opcode == op::Ack) {
      onAck(frame, via);
      return;
    }
    if (opcode == op::Attach) {
      handleAttach(frame, via);
      return;
    }
    // Each request carries the number after the last one; the same number again is the
    // same packet sent once more because the answer was lost.
    const bool repeat = seq == seenSeq_;
    // The cast makes 255 be followed by 0. After number 5, another 5 is a repeat, 6 is the next
    // request and 7 is an error.
    const uint8_t next = static_cast<uint8_t>(seenSeq_ + 1);
    if (repeat && frame != seenFrame_) {
      protocolError("seq-reused", frame, via).kv("expected", static_cast<int>(next));
      return;
    }
    if (!repeat && seq != next) {
      protocolError("seq", frame, via).kv("expected", static_cast<int>(next));
      return;
    }
    // A repeat of a request that was not taken falls through and gets a new chance.
    if (repeat && seenServed_) {
      answerRepeat(opcode, seq, via);
      return;
    }
    // Recorded before the busy test: a request dropped as busy uses up its number, so the PC may
    // repeat it or go on to the next one.
    seenSeq_ = seq;
    seenFrame_ = frame;
    if (busy_) {
      // The PC gave up on the request still running; this one is not taken either.
      seenServed_ = false;
      box_.trace().ev("pkt-drop").kv("via", via.name()).kv("reason", "busy").kv("op", static_cast<int>(opcode));
      return;
    }
    // Set before serve, because the action may clear it again, as onAttach does when told not to
    // answer.
    seenServed_ = true;
    serve(frame, via);
  }

  // A request is not run twice, which matters for erase and copy. While its job runs the repeat is
  // ignored, since the answer will follow; afterwards the stored ack is sent again, by the path
  // the repeat came on.
  void answerRepeat(uint8_t opcode, uint8_t seq, Via via) {
    if (busy_) {
      box_.trace().ev("dup-request").kv("op", static_cast<int>(opcode)).kv("seq", static_cast<int>(seq)).kv("action", "ignored");
    } else if (!lastAck_.empty()) {
      box_.trace().ev("dup-request").kv("op", static_cast<int>(opcode)).kv("seq", static_cast<int>(seq)).kv("action", "resent-ack");
      transmit({lastAck_}, via);
    }
  }

  // The attach restarts the numbering, so it carries 0; the loader takes it only when it is
  // meant for this box at the line's speed.
  void handleAttach(const std::string& frame, Via via) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    // Must precede the other checks: an attach with the same bytes straight after the last one is
    // a repeat whose answer was lost, and the link state must not be reset for it.
    if (seenServed_ && frame == seenFrame_) {
      answerRepeat(op::Attach, b[5], via);
      return;
    }
    if (frame.size() != kAttachLength) {
      protocolError("length", frame, via).kv("expected", kAttachLength);
      return;
    }
    const uint8_t* pl = b + 6;
    const uint32_t baud = be24(pl);
    const uint8_t* mac = pl + 3;
    uint8_t fixedMac[6] = {kMakerPrefix[0], kMakerPrefix[1], kMakerPrefix[2], 0x00, 0x00, 0xFF};
    if (b[5] != 0) {
      protocolError("attach-seq", frame, via);
      return;
    }
    if (baud != kLineBaud) {
      protocolError("attach-baud", frame, via).kv("baud", static_cast<int64_t>(baud));
      return;
    }
    // The fixed address, or the one this box announced itself.
    if (std::memcmp(mac, fixedMac, 6) != 0 && std::memcmp(mac, announcedMac_, 6) != 0) {
      protocolError("attach-mac", frame, via).hex("mac", mac, 6);
      return;
    }
    // Dropped without a trace in the numbering, so the running job and the record of its request
    // stay as they are.
    if (busy_) {
      box_.trace().ev("pkt-drop").kv("via", via.name()).kv("reason", "busy").kv("op", static_cast<int>(op::Attach));
      return;
    }
    // The attach itself is number 0, so the next request must carry 1.
    seenSeq_ = 0;
    seenFrame_ = frame;
    seenServed_ = true;
    reqSeq_ = 0;
    reqOp_ = op::Attach;
    reqVia_ = via;
    lastAck_.clear();
    onAttach(pl);
  }

  // Sets the number, opcode and path that answer uses later, possibly long after this call has
  // returned. The old ack is cleared first, so that a repeat can't be given the answer to an
  // earlier request.
  void serve(const std::string& frame, Via via) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    const uint8_t opcode = b[4];
    lastAck_.clear();
    reqSeq_ = b[5];
    reqOp_ = opcode;
    reqVia_ = via;
    const uint8_t* pl = b + 6;
    const size_t plen = frame.size() - 7;
    // The PC builds every request at its one length; anything else is refused with -1.
    auto need = [&](size_t n) {
      if (plen == n) return true;
      protocolError("length", frame, via).kv("expected", n + 7);
      answer(-1, 0);
      return false;
    };
    switch (opcode) {
      case op::Nop:
        if (need(0)) onNop();
        break;
      case op::Upload:
        // An upload's length depends on the count inside it: 1024 data bytes need a payload of
        // 1032 and a packet of 1039. With under 8 payload bytes the count can't be read, so 8 is
        // demanded and the packet is refused.
        if (need(plen >= 8 ? 8 + static_cast<size_t>(be32(pl + 4)) : 8)) onUpload(pl, plen);
        break;
      case op::Download:
        if (need(8)) onDownload(be32(pl), be32(pl + 4));
        break;
      case op::CalcCrc32:
        if (need(8)) onCrc(be32(pl), be32(pl + 4));
        break;
      case op::FlashErase:
        if (need(8)) onErase(be32(pl), be32(pl + 4));
        break;
      case op::FlashCopy:
        if (need(12)) onCopy(be32(pl), be32(pl + 4), be32(pl + 8));
        break;
      case op::LockBits:
        if (need(9)) onLockBits(pl[0], be32(pl + 1), be32(pl + 5));
        break;
      default:
        // Discover, detach, progress and anything unknown are never the PC's to send.
        protocolError("opcode", frame, via);
        answer(-1, 0);
        break;
    }
  }

  // Acknowledges the PC's current request; a forced value (--fault ack=) wins.
  void answer(int32_t value, uint32_t length, std::vector<std::string> before = {}) {
    // The override is looked up by opcode. A relative one is added to the request's length: -1 on
    // a request for 4096 bytes answers 4095.
    auto it = box_.faults().ack.find(reqOp_);
    if (it != box_.faults().ack.end()) {
      const AckOverride& o = it->second;
      value = static_cast<int32_t>(o.relative ? static_cast<int64_t>(length) + o.value : o.value);
      box_.trace().ev("fault").kv("name", "ack").kv("op", static_cast<int>(reqOp_)).kv("value", static_cast<int64_t>(value));
    }
    // The ack is kept with the override applied, so a repeat gets the same bytes.
    lastAck_ = buildAck(reqSeq_, value);
    busy_ = false;
    box_.trace().ev("answer").kv("op", opName(reqOp_)).kv("seq", static_cast<int>(reqSeq_)).kv("value", static_cast<int64_t>(value)).kv("via", reqVia_.name());
    // Packets in before go out ahead of the ack, over serial in the same write.
    before.push_back(lastAck_);
    transmit(before, reqVia_);
  }

  void onAttach(const uint8_t* pl) {
    if (box_.faults().noAttachAck) {
      box_.trace().ev("fault").kv("name", "no-attach-ack");
      seenServed_ = false;  // every repeat is ignored the same way
      return;
    }
    const uint32_t baud = be24(pl);
    const uint32_t boxIp = be32(pl + 9);
    const uint32_t pcIp = be32(pl + 13);
    attached_ = true;
    // One missing address is enough to keep the link on serial alone.
    net_ = boxIp != 0 && pcIp != 0;
    pcIp_ = pcIp;
    // The box's own numbering starts again too. Values expected for earlier packets are forgotten
    // and the open request is dropped, so a late ack from before the attach finds nothing to
    // complete.
    boxSeq_ = 1;
    sentValues_.clear();
    cancelBoxRequest();
    box_.trace().ev("attach").kv("baud", static_cast<int64_t>(baud)).hex("mac", pl + 3, 6).kv("box-ip", ipText(boxIp)).kv("pc-ip", ipText(pcIp)).kv("net", net_).kv("ip-mismatch", net_ && boxIp != box_.opt().ipAddr);
    if (net_ && !box_.udp().isOpen()) box_.trace().ev("udp-ignored").kv("reason", "no-udp-port");
    answer(0, 0);
  }

  // The first nopBad NOPs get 0, which is not the NOP answer. nopBadAfter compares the count of
  // all NOPs, the bad ones included. The second announcement follows the first good answer, once
  // per run of the loader.
  void onNop() {
    ++nopCount_;
    if (nopBad_ < box_.faults().nopBad) {
      ++nopBad_;
      box_.trace().ev("fault").kv("name", "nop-bad").kv("count", nopBad_);
      answer(0, 0);
      return;
    }
    if (box_.faults().nopBadAfter && nopCount_ > box_.faults().nopBadAfter) {
      box_.trace().ev("fault").kv("name", "nop-bad-after").kv("count", nopCount_);
      answer(NopAnswer + 1, 0);
      return;
    }
    answer(NopAnswer, 0);
    if (box_.faults().rediscover && !rediscovered_) {
      rediscovered_ = true;
      box_.timer(100, [this] { sendDiscover(true); });
    }
  }

  // Success is answered with 0, not with the number of bytes; the range is tested before anything
  // is written.
  void onUpload(const uint8_t* pl, size_t plen) {
    const uint32_t addr = be32(pl);
    const uint32_t n = be32(pl + 4);
    if (plen != 8 + static_cast<size_t>(n) || !box_.mem().inRam(addr, n)) {
      answer(-1, n);
      return;
    }
    box_.mem().writeRam(addr, pl + 8, n);
    answer(0, n);
  }

  bool inMemory(uint32_t addr, uint32_t len) { return box_.mem().inRam(addr, len) || box_.mem().inFlash(addr, len); }

  void onCrc(uint32_t addr, uint32_t len) {
    uint32_t crc = 0;
    if (!box_.mem().crc(addr, len, crc)) {
      box_.trace().ev("crc").hex32("addr", addr).kv("len", static_cast<int64_t>(len)).kv("result", "range");
      answer(-1, len);
      return;
    }
    // The fault puts the answer one off the real CRC; the trace shows both.
    const uint32_t answered = box_.faults().badCrc ? crc + 1 : crc;
    box_.trace().ev("crc").hex32("addr", addr).kv("len", static_cast<int64_t>(len)).hex32("crc", crc).hex32("answered", answered);
    answer(static_cast<int32_t>(answered), len);
  }

  // Flag 0 clears, 1 sets. The count is in blocks, not bytes, and only the start address is
  // tested, as the loop below stops at the last block.
  void onLockBits(uint8_t flag, uint32_t addr, uint32_t count) {
    Memory& m = box_.mem();
    if (flag > 1 || !m.inFlash(addr, 1)) {
      box_.trace().ev("lockbits").kv("flag", static_cast<int>(flag)).hex32("addr", addr).kv("count", static_cast<int64_t>(count)).kv("result", -1);
      answer(-1, count);
      return;
    }
    int32_t result;
    if (flag == 0) {
      // The flash clears all its lock bits at once, whatever block is named.
      result = 1;
      // lockClearFails reports 0 and leaves the locks; lockStuck reports success and leaves them
      // too, so the PC learns of it only when an erase or copy is refused.
      if (box_.faults().lockClearFails) result = 0;
      else if (!box_.faults().lockStuck) m.clearAllLocks();
    } else {
      uint32_t b = m.blockOf(addr);
      result = 0;
      // The answer is the number of blocks really locked: from block 10 of 12 with a count of 5,
      // blocks 10 and 11 are locked and the result is 2.
      for (uint32_t i = 0; i < count && b < m.blockCount(); ++i, ++b) {
        m.setLock(b, true);
        ++result;
      }
    }
    box_.trace().ev("lockbits").kv("flag", static_cast<int>(flag)).hex32("addr", addr).kv("count", static_cast<int64_t>(count)).kv("result", result);
    answer(result, count);
  }

  // Blocks [first, last] touched by a flash range; false when one of them is locked.
  bool unlockedRange(uint32_t addr, uint32_t len, uint32_t& first, uint32_t& last, std::string& locked) {
    Memory& m = box_.mem();
    first = m.blockOf(addr);
    // The last byte decides, so a range ending on a block boundary does not draw in the next
    // block. len must not be 0; both callers refuse that before they get here.
    last = m.blockOf(addr + len - 1);
    for (uint32_t b = first; b <= last; ++b)
      if (m.locked(b)) locked += (locked.empty() ? "" : ",") + std::to_string(b);
    return locked.empty();
  }

  // ---- the box's own requests ----

  void boxRequest(uint8_t opcode, const std::string& payload, Via via, std::function<void()> onAcked) {
    // Replaces any outstanding request, as there is room for one. Braced initialisers are
    // evaluated left to right, so ownPacket has already advanced boxSeq_ and the number it used is
    // one less; the cast turns 0 - 1 into 255.
    out_ = std::make_unique<Outstanding>(
        Outstanding{ownPacket(opcode, payload), static_cast<uint8_t>(boxSeq_ - 1), via, 0, ++requestId_, std::move(onAcked)});
    sendOutstanding();
  }

  // One of the box's own requests, numbered; remembers what the PC must answer it with.
  std::string ownPacket(uint8_t opcode, const std::string& payload) {
    const uint8_t seq = boxSeq_++;
    // Download data, progress and detach are answered with 0, a NOP with the NOP answer.
    sentValues_[seq] = opcode == op::Nop ? NopAnswer : 0;
    return buildPacket(opcode, seq, payload);
  }

  // Serves as first send and as retry. Each sending arms one timer, and the seventh timer leads to
  // the eighth call, which gives up, so an unanswered request ends the job after seven waits of
  // retryMs.
  void sendOutstanding() {
    if (!out_) return;
    if (++out_->tries > kBoxTries) {
      box_.trace().ev("box-request-timeout").kv("op", opName(out_->pkt[4])).kv("seq", static_cast<int>(out_->seq));
      // Comes after the trace, which still reads the packet.
      out_.reset();
      abortJob();
      return;
    }
    transmit({out_->pkt}, out_->via);
    // Sequence numbers wrap within a long download, so the timer knows its request by id.
    const uint64_t id = out_->id;
    const int tries = out_->tries;
    box_.timer(box_.opt().retryMs, [this, id, tries] {
      // The try count is compared as well, so just the timer of the latest sending can cause
      // another.
      if (out_ && out_->id == id && out_->tries == tries) sendOutstanding();
    });
  }

  void cancelBoxRequest() { out_.reset(); }

  // The number must belong to a packet the box sent and the value must be the one expected for it.
  // A mismatch leaves the request outstanding, and its timer sends it again.
  void onAck(const std::string& frame, Via via) {
    const uint8_t seq = static_cast<uint8_t>(frame[5]);
    if (frame.size() != kAckLength) {
      protocolError("length", frame, via).kv("expected", kAckLength);
      return;
    }
    const int32_t value = static_cast<int32_t>(be32(reinterpret_cast<const uint8_t*>(frame.data()) + 6));
    auto sent = sentValues_.find(seq);
    if (sent == sentValues_.end()) {
      // The PC answers a packet this box never sent (its discover is never answered).
      protocolError("ack-seq", frame, via);
      return;
    }
    if (value != sent->second) {
      // Not taken as the answer: the box sends its packet again.
      protocolError("ack-value", frame, via)
          .kv("value", static_cast<int64_t>(value))
          .kv("expected", static_cast<int64_t>(sent->second));
      return;
    }
    // A correct ack for a packet that is no longer waited for, such as a second ack after a resend
    // or the one for a coalesced packet.
    if (!out_ || out_->seq != seq) {
      box_.trace().ev("ack-ignored").kv("seq", static_cast<int>(seq)).kv("via", via.name());
      return;
    }
    // Moved out and cleared before the call, because the callback may send the next request and
    // fill out_ again.
    auto done = std::move(out_->onAcked);
    out_.reset();
    done();
  }

  // The PC gets no answer. Work already done on the flash stays done.
  void abortJob() {
    if (!busy_) return;
    busy_ = false;
    seenServed_ = false;  // a repeat of the request starts it afresh
    box_.trace().ev("job-abort").kv("op", opName(reqOp_));
  }

  // ---- download ----

  void onDownload(uint32_t addr, uint32_t len) {
    // An empty download succeeds with 0 whatever its address; a bad range gets -1.
    if (len == 0 || !inMemory(addr, len)) {
      box_.trace().ev("download").hex32("addr", addr).kv("len", static_cast<int64_t>(len)).kv("result", len == 0 ? "empty" : "range");
      answer(len == 0 ? 0 : -1, len);
      return;
    }
    busy_ = true;
    dlAddr_ = addr;
    dlLen_ = len;
    dlPos_ = 0;
    dlPackets_ = 0;
    downloadStep();
  }

  // Sends one packet and waits: dlPos_ moves on only in the ack callback, so a lost packet is
  // repeated with the same data. For 2500 bytes and a chunk of 1024 the packets hold 1024, 1024
  // and 452 bytes, and then the answer 2500 goes out.
  void downloadStep() {
    const Faults& f = box_.faults();
    // shortDownload makes the answer one byte less than was sent.
    const uint32_t acked = f.shortDownload ? dlLen_ - 1 : dlLen_;
    if (dlPos_ >= dlLen_) {
      box_.trace().ev("download").hex32("addr", dlAddr_).kv("len", static_cast<int64_t>(dlLen_)).kv("packets", dlPackets_).kv("acked", static_cast<int64_t>(acked));
      answer(static_cast<int32_t>(acked), dlLen_);
      return;
    }
    const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(box_.opt().dlChunk), dlLen_ - dlPos_);
    // The first chunk is skipped but the full length is still acknowledged, so the PC can notice
    // the gap only by checking what it received.
    if (f.downloadGap && dlPos_ == 0) {
      box_.trace().ev("fault").kv("name", "download-gap").kv("len", static_cast<int64_t>(k));
      dlPos_ += k;
      downloadStep();
      return;
    }
    std::string pl;
    put32(pl, dlAddr_ + dlPos_);
    put32(pl, k);
    pl.resize(8 + k);
    box_.mem().read(dlAddr_ + dlPos_, reinterpret_cast<uint8_t*>(pl.data()) + 8, k);
    ++dlPackets_;
    // This data packet is not held in out_, so it is not retried by timer. Its number is in
    // sentValues_, so the PC's late ack is recognised and ignored.
    if (f.coalesce && dlPos_ + k >= dlLen_) {
      // The last data packet and the answer in one write; the PC's ack comes late.
      const std::string data = ownPacket(op::Upload, pl);
      dlPos_ += k;
      box_.trace().ev("download").hex32("addr", dlAddr_).kv("len", static_cast<int64_t>(dlLen_)).kv("packets", dlPackets_).kv("acked", static_cast<int64_t>(acked));
      answer(static_cast<int32_t>(acked), dlLen_, {data});
      return;
    }
    boxRequest(op::Upload, pl, reqVia_, [this, k] {
      dlPos_ += k;
      downloadStep();
    });
  }

  // ---- erase and copy, with progress ----

  void onErase(uint32_t addr, uint32_t len) {
    uint32_t first = 0, last = 0;
    std::string locked;
    if (len == 0 || !box_.mem().inFlash(addr, len)) {
      box_.trace().ev("flash-erase").hex32("addr", addr).kv("len", static_cast<int64_t>(len)).kv("result", "range");
      answer(-1, len);
      return;
    }
    if (!unlockedRange(addr, len, first, last, locked)) {
      box_.trace().ev("flash-erase").hex32("addr", addr).kv("len", static_cast<int64_t>(len)).kv("first-block", first).kv("blocks", last - first + 1).kv("result", "locked").kv("locked", locked);
      answer(0, len);
      return;
    }
    busy_ = true;
    job_ = Job{JobKind::Erase, addr, 0, len, first, last, Clock::now(), 0};
    // Time is charged per block touched, not per byte: a range reaching into 3 blocks at 500 ms
    // each takes 1500 ms.
    const int64_t total = static_cast<int64_t>(last - first + 1) * box_.opt().eraseMsPerBlock;
    job_.totalMs = total;
    jobTick();
  }

  void onCopy(uint32_t dst, uint32_t src, uint32_t len) {
    uint32_t first = 0, last = 0;
    std::string locked;
    if (len == 0 || !box_.mem().inFlash(dst, len) || !box_.mem().inRam(src, len)) {
      box_.trace().ev("flash-copy").hex32("addr", dst).hex32("src", src).kv("len", static_cast<int64_t>(len)).kv("result", "range");
      answer(-1, len);
      return;
    }
    // Checked before busy_ is set and before the NAND erase below, so a refused copy leaves the
    // flash unchanged.
    if (!unlockedRange(dst, len, first, last, locked)) {
      box_.trace().ev("flash-copy").hex32("addr", dst).hex32("src", src).kv("len", static_cast<int64_t>(len)).kv("result", "locked").kv("locked", locked);
      answer(0, len);
      return;
    }
    busy_ = true;
    job_ = Job{JobKind::Copy, dst, src, len, first, last, Clock::now(), 0};
    // Milliseconds from bytes and KiB per second: 262144 bytes at 256 KiB/s take 1000 ms. The
    // product is formed in 64 bits, as len * 1000 could overflow 32.
    job_.totalMs = static_cast<int64_t>(len) * 1000 / (static_cast<int64_t>(box_.opt().copyKibPerSec) * 1024);
    if (!box_.model().norFlash) {
      // The NAND loader erases the blocks it writes.
      for (uint32_t b = first; b <= last; ++b) box_.mem().eraseBlock(b);
    }
    jobTick();
  }

  // Work follows the clock and not the number of ticks, so a tick delayed by a stall or a lost ack
  // catches up in one go. Erasing 8 blocks in 4000 ms, a tick at 1500 ms gives 375000 ppm and
  // brings the total to 3 blocks.
  void jobTick() {
    const int64_t elapsed = msBetween(job_.started, Clock::now());
    const bool finished = elapsed >= job_.totalMs;
    // Work done so far, as a fraction of the whole in parts per million.
    const int64_t ppm = job_.totalMs <= 0 || finished ? 1000000 : elapsed * 1000000 / job_.totalMs;
    Memory& m = box_.mem();
    if (job_.kind == JobKind::Erase) {
      const uint32_t blocks = job_.last - job_.first + 1;
      const uint32_t due = static_cast<uint32_t>(static_cast<int64_t>(blocks) * ppm / 1000000);
      while (job_.done < due) m.eraseBlock(job_.first + job_.done++);
    } else {
      const uint32_t due = static_cast<uint32_t>(static_cast<int64_t>(job_.len) * ppm / 1000000);
      if (due > job_.done) {
        // Reads just the part that has become due since the last tick, from RAM to the same offset
        // in the flash.
        std::string buf(due - job_.done, '\0');
        m.read(job_.src + job_.done, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
        // program is given an offset from the start of flash, while job_.addr is a full address.
        // What it returns is summed for the needs-erase entry in the trace.
        job_.needsErase += m.program(job_.addr - box_.model().flashBase + job_.done,
                                     reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), true);
        job_.done = due;
      }
    }
    if (finished) {
      finishJob();
      return;
    }
    const int32_t progress = progressValue(ppm);
    std::string pl;
    put32(pl, static_cast<uint32_t>(progress));
    // The next tick comes progressMs after the PC has acknowledged this report. If it never does,
    // the retries run out and abortJob ends the job with the flash partly done.
    boxRequest(op::Progress, pl, reqVia_, [this] {
      box_.timer(box_.opt().progressMs, [this] { jobTick(); });
    });
  }

  // Example for 1000000 bytes at 250000 ppm: 250000 when the PC counts bytes, 25 when it counts
  // percent.
  int32_t progressValue(int64_t ppm) const {
    // The PC scales the bar by CopyProgressMax while copying (percent for the NOR boxes,
    // bytes for the others) and from 0 to 100 while erasing.
    if (job_.kind == JobKind::Copy && box_.model().copyProgressMax != 100)
      return static_cast<int32_t>(static_cast<int64_t>(job_.len) * ppm / 1000000);
    return static_cast<int32_t>(ppm / 10000);
  }

  // Saves the flash before answering, so the file is written by the time the PC hears that the job
  // is done. With coalesce a last progress packet shares the answer's write; it is numbered like
  // any other, so its ack is recognised.
  void finishJob() {
    std::vector<std::string> before;
    if (box_.faults().coalesce) {
      std::string pl;
      put32(pl, static_cast<uint32_t>(progressValue(1000000)));
      before.push_back(ownPacket(op::Progress, pl));
    }
    if (job_.kind == JobKind::Erase) {
      box_.trace().ev("flash-erase").hex32("addr", job_.addr).kv("len", static_cast<int64_t>(job_.len)).kv("first-block", job_.first).kv("blocks", job_.last - job_.first + 1).kv("result", "ok");
    } else {
      uint32_t crc = 0;
      box_.mem().crc(job_.addr, job_.len, crc);
      box_.trace().ev("flash-write").hex32("addr", job_.addr).kv("len", static_cast<int64_t>(job_.len)).hex32("crc", crc).kv("needs-erase", job_.needsErase).kv("via", "copy");
    }
    box_.flashChanged();
    answer(static_cast<int32_t>(job_.len), job_.len, before);
  }

  enum class JobKind { Erase, Copy };
  // first and last are block numbers, both included in the range.
  struct Job {
    JobKind kind = JobKind::Erase;
    uint32_t addr = 0, src = 0, len = 0, first = 0, last = 0;
    TimePoint started{};
    // Blocks for an erase, bytes for a copy.
    uint32_t done = 0;
    int64_t totalMs = 0;
    size_t needsErase = 0;
  };
  struct Outstanding {
    std::string pkt;
    uint8_t seq;
    Via via;
    int tries;
    // Tells requests apart where seq can't, since that returns to the same value after 256
    // packets.
    uint64_t id;
    std::function<void()> onAcked;
  };

  FrameAssembler frames_;
  bool attached_ = false;
  // Both addresses were given in the attach; without it onUdp drops every datagram.
  bool net_ = false;
  uint32_t pcIp_ = 0;
  uint8_t boxSeq_ = 1;
  int rxCount_ = 0;
  int sentCount_ = 0;
  int nopBad_ = 0;
  int nopCount_ = 0;
  bool rediscovered_ = false;

  // The PC's last request (by number), and whether it was taken.
  uint8_t seenSeq_ = 0;
  // The whole packet, so that a number reused for different contents is told from a true repeat.
  std::string seenFrame_;
  bool seenServed_ = false;
  std::string lastAck_;
  // What the PC must answer each of the box's own packets with, by sequence number.
  std::map<uint8_t, int32_t> sentValues_;
  uint8_t announcedMac_[6] = {};
  uint8_t reqSeq_ = 0, reqOp_ = 0;
  Via reqVia_;
  // True from the start of a download, erase or copy until answer or abortJob; new requests and
  // attaches are dropped meanwhile.
  bool busy_ = false;
  std::unique_ptr<Outstanding> out_;
  uint64_t requestId_ = 0;

  uint32_t dlAddr_ = 0, dlLen_ = 0, dlPos_ = 0;
  int dlPackets_ = 0;
  Job job_;
};

}  // namespace

std::unique_ptr<Program> makeFlashLoader(Box& box) { return std::make_unique<FlashLoader>(box); }

}  // namespace boxsim
