// The flash loader as a strict peer: what a real box would not accept from the PC is not
// acted on and is written to the trace as a protocol error.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "link/box_constants.h"
#include "tests/sim/sim_fixture.h"

using namespace simtest;

namespace {

enum Op : uint8_t { kAttach = 1, kAck = 3, kNop = 4, kUpload = 5, kDownload = 6, kCrc = 7 };

std::string attachPacket(uint8_t seq, uint32_t baud, const std::string& mac) {
  std::string pl;
  pl += static_cast<char>(baud >> 16);
  pl += static_cast<char>(baud >> 8);
  pl += static_cast<char>(baud);
  pl += mac;
  pl += ipv4(0x7F000002);
  pl += ipv4(0);
  return buildPacket(kAttach, seq, pl);
}

const std::string kFixedMac = std::string(reinterpret_cast<const char*>(kMakerPrefix), 3) + std::string("\x00\x00\xFF", 3);

size_t protocolErrors(Sim& s, const std::string& what) {
  return s.runner.trace().count("protocol-error", {{"what", what}});
}

// One packet the box must not act on: sent after `before`, it goes unanswered and the trace
// names the breach; afterwards the box still takes the right packet.
struct Breach {
  const char* name;
  bool attached;            // the attach was accepted before the packet
  std::string packet;       // what the PC sends
  int seq;                  // the sequence number whose answer must not come
  const char* what;         // the protocol error's kind
};

void PrintTo(const Breach& b, std::ostream* os) { *os << b.name; }

class Refused : public ::testing::TestWithParam<Breach> {};

TEST_P(Refused, IsLeftUnansweredAndTraced) {
  const Breach& b = GetParam();
  Sim sim("NV310");
  ASSERT_EQ(b.attached ? sim.attach() : sim.bootToLoader(), "");
  sim.link.sendRaw(b.packet);
  EXPECT_FALSE(sim.link.waitAck(static_cast<uint8_t>(b.seq), 600)) << "the box answered";
  EXPECT_EQ(protocolErrors(sim, b.what), 1u) << sim.runner.traceTail();
  EXPECT_EQ(sim.runner.trace().count("protocol-error"), 1u);

  // Nothing was taken: an attach is still needed, or the next number is still 1.
  if (!b.attached) ASSERT_EQ(sim.link.attach(0x7F000002, 0), 0);
  EXPECT_EQ(sim.link.request(kNop, ""), NopAnswer);
  EXPECT_EQ(sim.runner.trace().count("protocol-error"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Box, Refused,
    ::testing::Values(
        Breach{"NopBeforeTheAttach", false, buildPacket(kNop, 1, ""), 1, "before-attach"},
        Breach{"AckOfTheDiscover", false, buildPacket(kAck, 0, be32(0)), 0, "before-attach"},
        Breach{"AttachWithSequenceOne", false, attachPacket(1, 115200, kFixedMac), 1, "attach-seq"},
        Breach{"AttachAtAnotherBaudRate", false, attachPacket(0, 57600, kFixedMac), 0, "attach-baud"},
        Breach{"AttachForAnotherBox", false,
               attachPacket(0, 115200, kFixedMac.substr(0, 5) + "\xFE"), 0, "attach-mac"},
        Breach{"RequestThatSkipsANumber", true, buildPacket(kNop, 2, ""), 2, "seq"},
        Breach{"RequestThatRepeatsTheAttachsNumber", true, buildPacket(kNop, 0, ""), 0, "seq-reused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Strict, TheHardwareAddressTheBoxAnnouncedIsAcceptedToo) {
  Sim sim("NV310");
  ASSERT_EQ(sim.bootToLoader(), "");
  const std::string announced = sim.discover.payload.substr(3, 6);
  ASSERT_NE(announced, kFixedMac);
  sim.link.sendRaw(attachPacket(0, 115200, announced));
  EXPECT_EQ(sim.link.waitAck(0, 2000), 0);
  EXPECT_EQ(sim.runner.trace().count("protocol-error"), 0u);
}

TEST(Strict, ANumberReusedForAnotherRequestIsNotServed) {
  Sim sim("NV310");
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  const std::string first = testBytes(256, 1);
  ASSERT_EQ(L.request(kUpload, uploadPayload(kRamBase, first)), 0);
  // Another upload to the same place under the same number.
  L.sendRaw(buildPacket(kUpload, L.seq, uploadPayload(kRamBase, testBytes(256, 2))));
  EXPECT_FALSE(L.waitAck(L.seq, 600));
  EXPECT_EQ(protocolErrors(sim, "seq-reused"), 1u);
  EXPECT_EQ(L.request(kCrc, rangePayload(kRamBase, 256)), static_cast<int32_t>(jamCrc(first)))
      << "the second upload was written";
}

TEST(Strict, ARepeatOfTheLastRequestGetsTheSameAnswerAndIsNotServedAnew) {
  Sim sim("NV310");
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  ASSERT_EQ(L.request(kDownload, rangePayload(kFlashBase, 3000)), 3000);
  ASSERT_EQ(L.boxPackets.size(), 3u);
  L.boxPackets.clear();
  // The PC did not hear the answer and sends the same packet again.
  L.sendRaw(L.lastRequest);
  EXPECT_EQ(L.waitAck(L.seq, 2000), 3000);
  EXPECT_TRUE(L.boxPackets.empty()) << "the range was sent again";
  EXPECT_FALSE(L.receive(400)) << "more came after the answer";
  const TraceLog t = sim.runner.trace();
  EXPECT_EQ(t.count("download"), 1u);
  EXPECT_EQ(t.count("dup-request", {{"action", "resent-ack"}}), 1u);
  EXPECT_EQ(t.count("protocol-error"), 0u);
  EXPECT_EQ(L.request(kNop, ""), NopAnswer) << "the next number follows the repeated one";
}

// The box's own packets must be answered with their own number and 0; any other answer is
// not taken, so the box sends its packet again.
TEST(Strict, AWrongAnswerToTheBoxsOwnPacketIsNotTaken) {
  struct Answer {
    const char* what;
    std::function<std::string(const Packet&)> ack;
  };
  const Answer answers[] = {
      {"ack-value", [](const Packet& p) { return buildPacket(kAck, p.seq, be32(5)); }},
      {"ack-value", [](const Packet& p) { return buildPacket(kAck, p.seq, be32(0xFFFFFFFF)); }},
      {"ack-seq", [](const Packet& p) { return buildPacket(kAck, static_cast<uint8_t>(p.seq + 40), be32(0)); }},
  };
  Sim sim("NV310");
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  L.sendRaw(buildPacket(kDownload, ++L.seq, rangePayload(kFlashBase, 2048)));
  auto next = [&]() -> std::optional<Packet> {
    for (;;) {
      auto p = L.receive(2000);
      if (!p || p->op != 3) return p;
    }
  };
  auto data = next();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->op, kUpload);
  std::map<std::string, size_t> errors;
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    L.sendRaw(a.ack(*data));
    ++errors[a.what];
    auto again = next();
    ASSERT_TRUE(again) << "the box gave up at once";
    EXPECT_EQ(again->raw, data->raw) << "the box went on";
    EXPECT_EQ(sim.runner.trace().count("protocol-error", {{"what", a.what}}), errors[a.what]);
  }
  // The right answer lets the download go on to its end.
  L.sendRaw(buildPacket(kAck, data->seq, be32(0)));
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, data->seq + 1);
  L.sendRaw(buildPacket(kAck, second->seq, be32(0)));
  EXPECT_EQ(L.waitAck(L.seq, 2000), 2048);
  EXPECT_EQ(sim.runner.trace().count("protocol-error"), std::size(answers));
}

}  // namespace
