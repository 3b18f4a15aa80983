#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/link_fixture.h"

namespace {

using namespace std::chrono_literals;

const Bytes kBoxNop = {0x4E, 0x56, 0x00, 0x07, 0x04, 0x01, 0x1A};

class FeedTest : public LinkTest {
 protected:
  // Sends bytes from the box's end of the pty and feeds what the line receives, byte by
  // byte, to the assembler; the results in order.
  std::vector<int> Feed(const Bytes& bytes) {
    std::vector<int> results;
    EXPECT_TRUE(pty.write(bytes.data(), bytes.size()));
    const std::string got = line.recvBufferStr(static_cast<int>(bytes.size()), 2000);
    EXPECT_EQ(got.size(), bytes.size());
    for (char c : got) results.push_back(LinkFeedByte(ctx, static_cast<uint8_t>(c)));
    return results;
  }
  std::string Console() const {
    std::string s;
    for (const auto& l : sink.lines) s += l;
    return s;
  }
};

}  // namespace

TEST_F(LinkTest, RingGivesItsBytesInOrderAndWrapsAround) {
  uint8_t b = 0;
  EXPECT_FALSE(LinkRingGet(ctx, b));

  ctx.RxRing[0] = 'a';
  ctx.RxRing[1] = 'b';
  ctx.RxRing[2] = 'c';
  ctx.RingWrite = 3;
  ctx.RingHasData = true;
  std::string got;
  while (LinkRingGet(ctx, b)) got += static_cast<char>(b);
  EXPECT_EQ(got, "abc");
  EXPECT_FALSE(ctx.RingHasData);
  EXPECT_EQ(ctx.RingRead, 2);

  // Across the end: the slot after 20480 is 0.
  ctx.RingRead = kRxRingLast - 2;
  ctx.RxRing[kRxRingLast - 1] = 'x';
  ctx.RxRing[kRxRingLast] = 'y';
  ctx.RxRing[0] = 'z';
  ctx.RingWrite = 1;
  ctx.RingHasData = true;
  got.clear();
  while (LinkRingGet(ctx, b)) got += static_cast<char>(b);
  EXPECT_EQ(got, "xyz");

  ctx.RingRead = kRxRingLast;
  ctx.RingWrite = 5;
  ctx.RingHasData = true;
  LinkFlushRx(ctx);
  EXPECT_EQ(ctx.RingRead, 4);
  EXPECT_FALSE(ctx.RingHasData);
}

TEST_F(FeedTest, APacketCompletesOnItsLastByteAndIsAnsweredOnTheSerialLine) {
  ctx.RxSeq = 1;
  EXPECT_EQ(Feed(kBoxNop), (std::vector<int>{1, 1, 1, 1, 1, 1, -1}));
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
  EXPECT_EQ(ctx.RxCount, 0);
  EXPECT_EQ(ctx.RxSeq, 2);
}

TEST_F(FeedTest, BytesOutsideAFrameAreConsoleText) {
  DebugLevel = LOG_PACKET;
  EXPECT_EQ(Feed(ToBytes("NX")), (std::vector<int>{1, 0}));
  EXPECT_EQ(Console(), "X");

  // "N" "N" "V": the second N ends the frame and is not tried as a first byte.
  sink.lines.clear();
  ctx.RxSeq = 1;
  const Bytes nnv = Cat({{'N'}, kBoxNop});
  EXPECT_EQ(Feed(nnv), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Console(), std::string("NV\x00\x07\x04\x01\x1A", 7));
  EXPECT_EQ(ReadSerialPacket(200), Bytes{});
  // The next "N" "V" starts a frame again.
  EXPECT_EQ(Feed(kBoxNop).back(), -1);
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
}

TEST_F(FeedTest, LengthLimits) {
  DebugLevel = LOG_PROTOCOL;
  // A high length byte of 0x20 or more ends the frame at once.
  EXPECT_EQ(Feed({'N', 'V', 0x20}), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(sink.has("server: ignoring packet, >= 0x2000 bytes."));

  // 0x1F goes on, and so does every frame up to 2048 bytes; the 2049th byte drops it.
  for (uint16_t announced : {uint16_t{0x1FFF}, uint16_t{2049}}) {
    sink.lines.clear();
    Bytes frame(2049, 0x00);
    frame[0] = 'N';
    frame[1] = 'V';
    frame[2] = static_cast<uint8_t>(announced >> 8);
    frame[3] = static_cast<uint8_t>(announced);
    const auto r = Feed(frame);
    EXPECT_EQ(std::count(r.begin(), r.end(), 1), 2049) << announced;
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"server: ignoring oversized packet"});
    EXPECT_EQ(ctx.RxCount, 0);
  }

  // A frame announcing 4 bytes is dropped without a word at its fifth.
  sink.lines.clear();
  DebugLevel = LOG_PACKET;
  EXPECT_EQ(Feed({'N', 'V', 0x00, 0x04, 'Z'}), (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_EQ(ctx.RxCount, 0);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(ReadSerialPacket(200), Bytes{});
}

TEST_F(FeedTest, AFrameOfTheLargestSizeIsHandled) {
  // 2048 bytes of download data: 2033 data bytes behind the 15-byte head.
  Bytes data(2033);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  const Bytes pkt = MakePacket(Cat({{OP_UPLOAD, 0}, Be32(0x1000), Be32(2033), data}));
  ASSERT_EQ(pkt.size(), 2048u);
  ctx.DlAddr = 0x1000;
  ctx.DlBuf.assign(4096, 0);
  EXPECT_EQ(Feed(pkt).back(), -1);
  EXPECT_EQ(Bytes(ctx.DlBuf.begin(), ctx.DlBuf.begin() + 2033), data);
  EXPECT_EQ(ReadSerialPacket(), AckPacket(0, 0));
}

TEST_F(FeedTest, AFrameThatTakesLongerThan500msIsDropped) {
  DebugLevel = LOG_PACKET;
  ctx.RxSeq = 1;
  // The byte after the pause starts a new frame when it is "N"...
  Feed({'N', 'V'});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Feed(kBoxNop), (std::vector<int>{1, 1, 1, 1, 1, 1, -1}));
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
  EXPECT_EQ(sink.texts(),
            std::vector<std::string>{"server: received packet with OpCode 4"});  // no console text
  sink.lines.clear();

  // ...and is console text otherwise.
  Feed({'N', 'V', 0x00});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Feed({'Q'}), std::vector<int>{0});
  EXPECT_EQ(Console(), "Q");
  EXPECT_EQ(ctx.RxCount, 0);
}

TEST_F(FeedTest, AWrongCheckByteIsDumpedReportedAndDropped) {
  DebugLevel = LOG_DUMP;
  ctx.RxSeq = 1;
  Bytes bad = kBoxNop;
  bad.back() ^= 0x01;
  EXPECT_EQ(Feed(bad).back(), -1);
  EXPECT_EQ(sink.texts(),
            (std::vector<std::string>{"server: REC (0) 4E 56 00 07 04 01 1B ", "checksum error"}));
  EXPECT_EQ(ReadSerialPacket(200), Bytes{});
  EXPECT_EQ(ctx.RxSeq, 1);
}

TEST_F(LinkTest, AWrongMagicIsReportedButTheCheckByteDecides) {
  DebugLevel = LOG_DUMP;
  ctx.RxSeq = 1;
  Bytes pkt = MakePacket({OP_NOP, 1});
  pkt[0] = 'X';
  pkt.back() ^= 'X' ^ 'N';
  LinkHandlePacket(ctx, pkt.data(), TRANSPORT_SERIAL);
  EXPECT_TRUE(sink.has("server: wrong header"));
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
}

// The handlers read fields at fixed places; shorter packets never reach them.
TEST_F(LinkTest, PacketsTooShortForTheirFieldsAreDropped) {
  DebugLevel = LOG_DUMP;
  struct Case {
    uint8_t opcode;
    size_t minimum;
  };
  for (const Case c : {Case{OP_ACK, 11}, Case{OP_UPLOAD, 15}, Case{OP_DISCOVER, 19},
                       Case{OP_PROGRESS, 11}, Case{OP_NOP, 7}, Case{OP_DETACH, 7}}) {
    SCOPED_TRACE(static_cast<int>(c.opcode));
    int discovered = 0;
    static int* counter;
    counter = &discovered;
    LinkSetDiscoverHandler([](nv_context&, uint8_t*) {
      ++*counter;
      return int32_t{0};
    });
    for (size_t len : {c.minimum - 1, c.minimum}) {
      sink.lines.clear();
      ctx.RxSeq = 0;
      ctx.AckSeq = 77;
      ctx.Retries = 3;
      ctx.LinkReady = LINK_ATTACHED;
      Bytes body(len - 5, 0);
      body[0] = c.opcode;
      if (c.opcode == OP_UPLOAD && len >= 15) body[9] = 0;  // address 0, count 0
      ctx.DlBuf.assign(16, 0);
      Bytes pkt = MakePacket(body);
      ASSERT_EQ(pkt.size(), len);
      LinkHandlePacket(ctx, pkt.data(), TRANSPORT_SERIAL);
      const bool handled = len == c.minimum;
      EXPECT_EQ(sink.has("server: short packet, dropped"), !handled) << len;
      EXPECT_EQ(ctx.Retries == 3, !handled || c.opcode == OP_DISCOVER) << len;
      EXPECT_EQ(discovered, c.opcode == OP_DISCOVER && handled ? 1 : 0);
      const Bytes ack =
          ReadSerialPacket(c.opcode == OP_DISCOVER || c.opcode == OP_ACK || !handled ? 100 : 1000);
      EXPECT_EQ(!ack.empty(), handled && c.opcode != OP_DISCOVER && c.opcode != OP_ACK) << len;
      if (c.opcode == OP_ACK) {
        EXPECT_EQ(ctx.AckSeq == 77, !handled);
      }
      if (c.opcode == OP_DETACH) {
        EXPECT_EQ(ctx.LinkReady, handled ? LINK_DETACHED : LINK_ATTACHED);
      }
    }
  }
}

TEST_F(LinkTest, SendDumpsAtLevel4AndWritesTheBytes) {
  DebugLevel = LOG_SENDDUMP;
  uint8_t buf[16];
  BuildNop(ctx, buf);
  LinkSend(ctx, buf, TRANSPORT_SERIAL);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      sink.lines[0],
      std::regex(
          R"(\d\d:\d\d:\d\d\.\d\d\d server: send packet \(0\) len: 7, seq 0x1 : 4E 56 00 07 04 01 1A )")))
      << sink.lines[0];
  EXPECT_EQ(sink.lines[1], "");
  EXPECT_EQ(ReadSerialPacket(), (Bytes{0x4E, 0x56, 0x00, 0x07, 0x04, 0x01, 0x1A}));

  // Sequence numbers in hex, and no byte dump from 30 bytes on.
  sink.lines.clear();
  ctx.TxSeq = 0xAB;
  Bytes block(20, 1);
  uint8_t big[64];
  ctx.TxSeq = 0xAB;
  BuildUpload(ctx, big, 0, block.data(), 20);
  LinkSend(ctx, big, -1);
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_TRUE(std::regex_search(sink.lines[0],
                                std::regex(R"(server: send packet \(0\) len: 35, seq 0xAC : $)")))
      << sink.lines[0];
  EXPECT_EQ(ReadSerialPacket().size(), 35u);
}

TEST_F(LinkTest, NothingIsSentWhileClosingOrStopped) {
  DebugLevel = LOG_SENDDUMP;
  uint8_t buf[16];
  BuildNop(ctx, buf);
  ctx.LinkReady = LINK_CLOSING;
  LinkSend(ctx, buf, TRANSPORT_SERIAL);
  ctx.LinkReady = LINK_ATTACHED;
  host.run = false;
  LinkSend(ctx, buf, TRANSPORT_SERIAL);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(ReadSerialPacket(200), Bytes{});
}

// Only the box the socket is aimed at, from port 17485, with a well-formed datagram, is heard.
TEST_F(LinkTest, UdpTakesOnlyWellFormedDatagramsFromTheAimedBox) {
  UdpEnd box;
  UseUdp(box);
  UdpEnd stranger;
  UdpEnd otherPort(0, box.ip());
  // The address the discover packet announced does not count: the socket's remote does.
  inet_pton(AF_INET, stranger.ip().c_str(), ctx.BoxIPv4);
  const uint16_t pcPort = pc.localPort();

  ctx.RxSeq = 3;
  const Bytes nop = MakePacket({OP_NOP, 3});
  Bytes lying = MakePacket({OP_NOP, 3, 0, 0, 0, 0});  // 11 bytes that say 12
  lying[3] = 12;
  Bytes longNop(kUdpBufSize, 0);  // a valid 20481-byte packet...
  longNop[0] = 'N';
  longNop[1] = 'V';
  longNop[2] = static_cast<uint8_t>(kUdpBufSize >> 8);
  longNop[3] = static_cast<uint8_t>(kUdpBufSize & 0xFF);
  longNop[4] = OP_NOP;
  longNop[5] = 3;
  uint8_t x = 0;
  for (size_t i = 0; i + 1 < longNop.size(); ++i) x ^= longNop[i];
  longNop.back() = x;
  Bytes tooLong = longNop;  // ...with one byte more
  tooLong.push_back(0);

  struct Case {
    const char* name;
    const UdpEnd& from;
    Bytes datagram;
  };
  const std::vector<Case> ignored = {
      {"another address", stranger, nop}, {"another port", otherPort, nop},
      {"length differs", box, lying},     {"too short", box, {'N', 'V', 0, 4}},
      {"too long", box, tooLong},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    ctx.Retries = 5;
    c.from.sendTo(c.datagram, "127.0.0.1", pcPort);
    LinkPoll(ctx);
    EXPECT_EQ(ctx.RxSeq, 3);
    EXPECT_EQ(ctx.Retries, 5);
    EXPECT_EQ(box.recv(50), Bytes{});
    EXPECT_EQ(stranger.recv(0), Bytes{});
    EXPECT_EQ(otherPort.recv(0), Bytes{});
  }
  EXPECT_EQ(pc.remoteIp(), box.ip());
  EXPECT_EQ(pc.remotePort(), kBoxLinkPort);

  // The real thing, also at the largest size, is answered to the box's address and port.
  for (const Bytes& good : {nop, longNop}) {
    ctx.RxSeq = 3;
    box.sendTo(good, "127.0.0.1", pcPort);
    LinkPoll(ctx);
    EXPECT_EQ(ctx.RxSeq, 4);
    EXPECT_EQ(box.recv(1000), AckPacket(3, NopAnswer));
  }
  EXPECT_EQ(ReadSerialPacket(100), Bytes{});
}

// A datagram is a packet only when its length field is its size. One longer than its field
// says (a good packet with bytes behind it) is ignored; so is one shorter, even when the
// bytes it lacks are still in the receive buffer from the datagram before it.
TEST_F(LinkTest, UdpLengthFieldMustBeTheDatagramsSize) {
  UdpEnd box;
  UseUdp(box);
  UdpEnd stranger;
  const uint16_t pcPort = pc.localPort();
  const Bytes nop = MakePacket({OP_NOP, 3});
  Bytes longer = nop;
  longer.push_back(0x00);  // the field still says 7
  const Bytes full = MakePacket({OP_NOP, 3, 0, 0, 0, 0});  // 11 good bytes
  Bytes shorter(full.begin(), full.end() - 1);             // its first 10, the field says 11

  struct Case {
    const char* name;
    const UdpEnd* before;  // sends `full` first, ignored for its sender, read in the poll before
    Bytes datagram;
  };
  for (const Case& c : {Case{"longer", nullptr, longer}, Case{"shorter", &stranger, shorter}}) {
    SCOPED_TRACE(c.name);
    ctx.RxSeq = 3;
    if (c.before) c.before->sendTo(full, "127.0.0.1", pcPort);
    box.sendTo(c.datagram, "127.0.0.1", pcPort);
    ::usleep(20000);
    if (c.before) LinkPoll(ctx);
    LinkPoll(ctx);
    EXPECT_EQ(ctx.RxSeq, 3);
    EXPECT_EQ(box.recv(50), Bytes{});
  }
  // The same packet at its own size is answered.
  box.sendTo(nop, "127.0.0.1", pcPort);
  LinkPoll(ctx);
  EXPECT_EQ(ctx.RxSeq, 4);
  EXPECT_EQ(box.recv(1000), AckPacket(3, NopAnswer));
}
