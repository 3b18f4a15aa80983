/*
 * Compares the bytes the packet builders write, the request numbers they take from the context and
 * the result of the checksum with known values. A test has its own context and buffer: a builder
 * fills buf and returns the packet's length, and Built copies that many bytes out for comparison.
 * Expected packets are either spelled out or come from MakePacket, which works out length and
 * check byte itself, so a builder is not measured against its own arithmetic. Nothing is sent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/link/link_fixture.h"

namespace {

struct PacketTest : ::testing::Test {
  void SetUp() override {
    LinkClear(ctx);
    LinkInit(ctx);
    std::fill(std::begin(buf), std::end(buf), 0xEE);  // stale bytes must not leak into a packet
  }
  Bytes Built(int32_t len) const { return Bytes(buf, buf + len); }
  nv_context ctx{};
  uint8_t buf[2100];
};

}  // namespace

TEST(LinkByteOf, TakesBytesFromTheLeastSignificantUp) {
  EXPECT_EQ(LinkByteOf(0x12345678, 1), 0x78);
  EXPECT_EQ(LinkByteOf(0x12345678, 2), 0x56);
  EXPECT_EQ(LinkByteOf(0x12345678, 3), 0x34);
  EXPECT_EQ(LinkByteOf(0x12345678, 4), 0x12);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(LinkByteOf(-1, n), 0xFF);
  // The sign bit must arrive as a plain top byte, and the next line reads FF FF FF FE back as -2.
  EXPECT_EQ(LinkByteOf(INT32_MIN, 4), 0x80);
  EXPECT_EQ(LinkGetInt32(Be32(-2).data()), -2);
}

TEST_F(PacketTest, NopAndAckAreByteExact) {
  EXPECT_EQ(BuildNop(ctx, buf), 7);
  // The last byte is the XOR of those before it: 4E^56 is 18, then ^00^07 gives 1F, ^04 gives 1B
  // and ^01 gives 1A.
  EXPECT_EQ(Built(7), (Bytes{0x4E, 0x56, 0x00, 0x07, 0x04, 0x01, 0x1A}));

  // The acknowledgement carries the number passed in, 7, not the context's next one. The four FF
  // bytes cancel out in the XOR, which leaves 0x17.
  ASSERT_EQ(BuildAck(ctx, buf, 7, -1), 11);
  EXPECT_EQ(Built(11), (Bytes{0x4E, 0x56, 0x00, 0x0B, 0x03, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x17}));
}

// Every builder: its opcode, length, the next request number, its fields in order, and a
// check byte that catches any single flipped bit outside the length field.
TEST_F(PacketTest, EveryBuilderWritesItsFieldsAndAVerifiableCheckByte) {
  // One byte more than the upload case asks for, so a builder that ignored the count of 4 would
  // show the trailing 0x01.
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  struct Case {
    const char* name;
    std::function<int32_t(nv_context&, uint8_t*)> build;
    uint8_t opcode;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"nop", [](nv_context& c, uint8_t* b) { return BuildNop(c, b); }, OP_NOP, {}},
      {"lockbits",
       [](nv_context& c, uint8_t* b) { return BuildLockBits(c, b, 1, 0x10000, 1); },
       OP_LOCKBITS,
       {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"upload",
       [&](nv_context& c, uint8_t* b) { return BuildUpload(c, b, 0x80001000, data.data(), 4); },
       OP_UPLOAD, Cat({Be32(0x80001000), Be32(4), {0xDE, 0xAD, 0xBE, 0xEF}})},
      {"download", [](nv_context& c, uint8_t* b) { return BuildDownload(c, b, 0x1000, -1); },
       OP_DOWNLOAD, Cat({Be32(0x1000), Be32(-1)})},
      {"crc", [](nv_context& c, uint8_t* b) { return BuildCalcCrc32(c, b, 0x20, 0x7FFFFFFF); },
       OP_CALCCRC32, Cat({Be32(0x20), Be32(0x7FFFFFFF)})},
      {"erase",
       [](nv_context& c, uint8_t* b) { return BuildFlashErase(c, b, 0x1F000000, 0x20000); },
       OP_FLASHERASE, Cat({Be32(0x1F000000), Be32(0x20000)})},
      {"copy",
       [](nv_context& c, uint8_t* b) { return BuildFlashCopy(c, b, 0x1F000000, 0x80100000, 300); },
       OP_FLASHCOPY, Cat({Be32(0x1F000000), Be32(0x80100000), Be32(300)})},
  };
  // The cases share one context, so this counter follows TxSeq through them: nop gets 1, lockbits
  // 2, and so on.
  uint8_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t len = c.build(ctx, buf);
    ++seq;
    // Seven bytes surround the payload: two of magic, two of length, the opcode, the request
    // number and the check byte.
    ASSERT_EQ(len, static_cast<int32_t>(7 + c.payload.size()));
    EXPECT_EQ(ctx.TxSeq, seq);
    Bytes expected = MakePacket(Cat({{c.opcode, seq}, c.payload}));
    EXPECT_EQ(Built(len), expected);
    EXPECT_EQ(LinkPktLength(buf), len);
    // With the check byte included, the XOR over a good packet is 0.
    EXPECT_EQ(LinkChecksum(ctx, buf), 0);
    for (int i = 0; i < len; ++i) {
      // The checksum takes its range from the length field, so a flip there changes which bytes
      // are read, possibly past the packet's end, and the result says nothing about the flip.
      if (i == 2 || i == 3) continue;
      for (int bit = 0; bit < 8; ++bit) {
        buf[i] ^= static_cast<uint8_t>(1 << bit);
        EXPECT_NE(LinkChecksum(ctx, buf), 0) << "byte " << i << " bit " << bit;
        // The same flip again restores the packet for the next round.
        buf[i] ^= static_cast<uint8_t>(1 << bit);
      }
    }
  }
}

TEST_F(PacketTest, RequestNumbersWrapAndOnlyNewBuildsTakeOne) {
  // The number is raised before use, in one byte: 255 + 1 becomes 0.
  ctx.TxSeq = 255;
  BuildNop(ctx, buf);
  EXPECT_EQ(buf[kPktSeq], 0);
  EXPECT_EQ(ctx.TxSeq, 0);

  ctx.TxSeq = 12;
  ctx.RxSeq = 34;
  ctx.AckSeq = 56;
  BuildAck(ctx, buf, 200, 5);
  EXPECT_EQ(buf[kPktSeq], 200);
  EXPECT_EQ(ctx.TxSeq, 12);
  EXPECT_EQ(ctx.RxSeq, 34);
  EXPECT_EQ(ctx.AckSeq, 56);
}

TEST_F(PacketTest, AttachRestartsTheNumberingAndCarriesTheContextAddresses) {
  ctx.TxSeq = 9;
  ctx.RxSeq = 4;
  ctx.AckSeq = 9;
  ctx.Baud = 115200;
  const uint8_t mac[6] = {0x02, 0x4E, 0x56, 0x00, 0x00, 0xFF};
  std::copy(mac, mac + 6, ctx.BoxMac);
  const uint8_t box[4] = {192, 168, 1, 50}, pcIp[4] = {192, 168, 1, 2};
  std::copy(box, box + 4, ctx.BoxIPv4);
  std::copy(pcIp, pcIp + 4, ctx.PcIPv4);

  // 24 bytes are the usual 7 plus 3 of baud rate, 6 of MAC and two addresses of 4; 115200 is
  // 0x01C200.
  ASSERT_EQ(BuildAttach(ctx, buf), 24);
  EXPECT_EQ(Built(24), MakePacket({OP_ATTACH, 0, 0x01, 0xC2, 0x00, 0x02, 0x4E, 0x56, 0x00, 0x00,
                                   0xFF, 192, 168, 1, 50, 192, 168, 1, 2}));
  EXPECT_EQ(ctx.TxSeq, 0);
  EXPECT_EQ(ctx.RxSeq, 0);
  // 255 is the number just before 0, so the attach's own number 0 does not yet count as
  // acknowledged.
  EXPECT_EQ(ctx.AckSeq, 255);
  BuildNop(ctx, buf);
  // The attach used number 0, so the first request after it gets 1.
  EXPECT_EQ(buf[kPktSeq], 1);

  // Only the low 24 bits of the rate travel.
  ctx.Baud = 0x12345678;
  BuildAttach(ctx, buf);
  EXPECT_EQ(Bytes(buf + 6, buf + 9), (Bytes{0x34, 0x56, 0x78}));
}

TEST_F(PacketTest, UploadOfNothingAndChecksumOfALengthOfZero) {
  // With a count of 0 this byte must not appear in the packet.
  const uint8_t none[1] = {0x55};
  ASSERT_EQ(BuildUpload(ctx, buf, 0x100, none, 0), 15);
  EXPECT_EQ(Built(15), MakePacket(Cat({{OP_UPLOAD, 1}, Be32(0x100), Be32(0)})));

  // The largest upload the flash workflow sends fits its 2041-byte buffer.
  Bytes block(1024);
  // Neighbouring values differ, so data shifted by a byte would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(BuildUpload(ctx, buf, 0, block.data(), 1024), 1039);
  // The data starts at 14, behind the 6-byte head, address and count; the check byte follows at
  // 1038.
  EXPECT_EQ(Bytes(buf + 14, buf + 1038), block);
  EXPECT_EQ(LinkChecksum(ctx, buf), 0);

  // The length field says 0, so no byte is summed and the result is 0, although the XOR over all
  // eight bytes would be 0xC3.
  uint8_t junk[8] = {0x4E, 0x56, 0x00, 0x00, 0x13, 0x37, 0xAA, 0x55};
  EXPECT_EQ(LinkChecksum(ctx, junk), 0);
}
