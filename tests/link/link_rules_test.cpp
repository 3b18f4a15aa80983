// Rules of the link that the window relies on: the acknowledgement goes back the way the
// packet came, one receive step handles at most two serial packets, and at the log
// threshold 0 nothing of the protocol reaches the memo.
#include <gtest/gtest.h>

#include "tests/link/link_fixture.h"

namespace {

const Bytes kNop1 = MakePacket({OP_NOP, 1});
const Bytes kNop2 = MakePacket({OP_NOP, 2});
const Bytes kNop3 = MakePacket({OP_NOP, 3});

}  // namespace

// The box's request is answered over the transport it came on, not over the current one.
TEST_F(LinkTest, TheAcknowledgementGoesBackTheWayThePacketCame) {
  UdpEnd box;
  UseUdp(box);  // current transport: UDP
  ctx.LinkReady = LINK_ATTACHED;
  ctx.RxSeq = 1;
  Bytes nop = kNop1;
  LinkHandlePacket(ctx, nop.data(), TRANSPORT_SERIAL);
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
  EXPECT_EQ(box.recv(100), Bytes{});

  ctx.Transport = TRANSPORT_SERIAL;
  nop = kNop2;
  LinkHandlePacket(ctx, nop.data(), TRANSPORT_UDP);
  EXPECT_EQ(box.recv(1000), AckPacket(2, NopAnswer));
  EXPECT_EQ(ReadSerialPacket(100), Bytes{});
}

// Three packets waiting on the line: one receive step handles two of them (one in the
// serial poll, one in its own loop) and leaves the third queued for the next step.
TEST_F(LinkTest, OneReceiveStepHandlesAtMostTwoSerialPackets) {
  ctx.LinkReady = LINK_ATTACHED;
  ctx.RxSeq = 1;
  const Bytes three = Cat({kNop1, kNop2, kNop3});
  ASSERT_TRUE(pty.write(three.data(), three.size()));
  ASSERT_TRUE(line.canRead(1000));
  // Let all three arrive before the step reads.
  for (int i = 0; i < 100 && line.waitingData() < static_cast<int>(three.size()); ++i) line.canRead(10);
  ASSERT_EQ(line.waitingData(), static_cast<int>(three.size()));

  LinkPoll(ctx);
  EXPECT_EQ(ReadSerialPacket(), AckPacket(1, NopAnswer));
  EXPECT_EQ(ReadSerialPacket(), AckPacket(2, NopAnswer));
  EXPECT_EQ(ReadSerialPacket(200), Bytes{}) << "the third waits for the next step";
  EXPECT_EQ(ctx.RxSeq, 3);
  EXPECT_TRUE(ctx.RingHasData);

  LinkPoll(ctx);
  EXPECT_EQ(ReadSerialPacket(), AckPacket(3, NopAnswer));
  EXPECT_EQ(ctx.RxSeq, 4);
}

// At the threshold 0 the link's protocol and dump messages stay out of the memo: frames the
// assembler drops, a wrong check byte, the box's console text and a late acknowledgement.
TEST_F(LinkTest, AtThresholdZeroTheLinksMessagesStayOutOfTheLog) {
  DebugLevel = 0;
  ctx.LinkReady = LINK_ATTACHED;
  ctx.RxSeq = 1;
  std::vector<Bytes> inputs = {{'N', 'V', 0x20}, ToBytes("console text\r\n")};
  Bytes oversized(2049, 0x00);
  oversized[0] = 'N';
  oversized[1] = 'V';
  oversized[2] = 0x08;
  oversized[3] = 0x01;
  inputs.push_back(oversized);
  Bytes badCheck = kNop1;
  badCheck.back() ^= 0x01;
  inputs.push_back(badCheck);
  inputs.push_back(MakePacket({OP_NOP, 7}));  // out of sequence
  inputs.push_back(MakePacket({11, 1}));      // unknown opcode
  for (const Bytes& in : inputs)
    for (uint8_t b : in) LinkFeedByte(ctx, b);
  EXPECT_TRUE(sink.lines.empty()) << ::testing::PrintToString(sink.lines);
}

// A link the user stopped ends the request after its first wait: no retries, no messages.
TEST_F(LinkTest, AStoppedLinkEndsTheRequestAfterItsFirstWait) {
  DebugLevel = LOG_PROTOCOL;
  ctx.LinkReady = LINK_ATTACHED;
  host.run = false;
  uint8_t buf[256] = {};
  BuildNop(ctx, buf);
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), -1);
  EXPECT_EQ(ctx.Retries, 1);
  EXPECT_TRUE(sink.lines.empty()) << ::testing::PrintToString(sink.lines);
  EXPECT_EQ(ReadSerialPacket(100), Bytes{}) << "a stopped link sends nothing";
}
