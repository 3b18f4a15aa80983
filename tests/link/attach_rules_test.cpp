// The attach as the link runs it, against a box played on a real pty: how long it waits for
// the box's answers (counted in the box's transmissions, not timed), and what a refused
// attach request leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/attach.h"
#include "tests/link/link_fixture.h"

namespace {

using namespace std::chrono_literals;

// The window's part in the attach, recorded.
struct AttachHost : TestHost {
  std::vector<std::string> statusLines;
  std::vector<bool> enabled;
  int pingDisabled = 0;
  int timerOff = 0;
  void setStatusLine(const std::string& t) override { statusLines.push_back(t); }
  void enableButtons(bool e) override { enabled.push_back(e); }
  void disablePingButton() override { ++pingDisabled; }
  void timer1Off() override { ++timerOff; }
};

// One answer of the box: after delay, an acknowledgement with value (none when !send).
struct Answer {
  bool send = true;
  int32_t value = 0;
  std::chrono::milliseconds delay{0};
};

// The flash loader's end of the serial line in a thread: every packet the PC writes is
// recorded and answered as `answer` says for (opcode, how many of that opcode so far).
class ScriptedBox {
 public:
  using Script = std::function<Answer(uint8_t opcode, int nth)>;
  ScriptedBox(PtyPair& pty, Script script) : pty_(pty), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBox() {
    stop_ = true;
    thread_.join();
  }
  int count(uint8_t opcode) {
    std::lock_guard<std::mutex> l(m_);
    return count_locked(opcode);
  }
  Bytes first(uint8_t opcode) {
    std::lock_guard<std::mutex> l(m_);
    for (const Bytes& p : got_)
      if (p[kPktOpcode] == opcode) return p;
    return {};
  }
  // Whether n packets of opcode have come within timeoutMs.
  bool waitFor(uint8_t opcode, int n, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 10 && count(opcode) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(opcode) >= n;
  }

 private:
  void run() {
    while (!stop_) {
      const std::string head = pty_.readExact(4, 20);
      if (head.size() < 4) continue;
      const size_t len = static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
      const Bytes pkt = ToBytes(head + pty_.readExact(len > 4 ? len - 4 : 0, 500));
      if (pkt.size() < 6) continue;
      int nth;
      {
        std::lock_guard<std::mutex> l(m_);
        got_.push_back(pkt);
        nth = count_locked(pkt[kPktOpcode]);
      }
      const Answer a = script_(pkt[kPktOpcode], nth);
      if (!a.send) continue;
      std::this_thread::sleep_for(a.delay);
      const Bytes ack = AckPacket(pkt[kPktSeq], a.value);
      pty_.write(ack.data(), ack.size());
    }
  }
  int count_locked(uint8_t opcode) const {
    int n = 0;
    for (const Bytes& p : got_) n += p[kPktOpcode] == opcode;
    return n;
  }

  PtyPair& pty_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Bytes> got_;
  std::thread thread_;
};

class AttachRulesTest : public LinkTestWith<AttachHost> {};

}  // namespace

// A box that takes 2.5 s to acknowledge the attach is answered within the attach's own wait
// (one transmission) and asks for 115200 baud; afterwards the wait is one second again, so a NOP answered after 1.5 s
// has been sent twice by then.
TEST_F(AttachRulesTest, TheAttachWaitsLongerForItsRequestThanForTheNop) {
  ScriptedBox box(pty, [](uint8_t op, int nth) {
    if (op == OP_ATTACH) return Answer{true, 0, 2500ms};
    if (op == OP_NOP && nth == 1) return Answer{true, NopAnswer, 1500ms};
    return Answer{op == OP_NOP, NopAnswer, 0ms};
  });
  ctx.Baud = 57600;  // as announced
  EXPECT_EQ(LinkAttach(ctx), 0);
  // The box reads in order: once it has the second NOP, every attach request sent is counted.
  EXPECT_TRUE(box.waitFor(OP_NOP, 2, 2000)) << "the NOP waits one second only";
  EXPECT_EQ(box.count(OP_ATTACH), 1) << "the attach request was not sent again";
  // The request asks for 115200 baud and carries the fixed hardware address.
  const Bytes attach = box.first(OP_ATTACH);
  ASSERT_EQ(attach.size(), 24u);
  EXPECT_EQ(Bytes(attach.begin() + 6, attach.begin() + 15),
            (Bytes{0x01, 0xC2, 0x00, kMakerPrefix[0], kMakerPrefix[1], kMakerPrefix[2], 0x00, 0x00, 0xFF}));
  EXPECT_EQ(ctx.LinkReady, LINK_ATTACHED);
  EXPECT_EQ(ctx.AckTimeout, 1);
  EXPECT_TRUE(ctx.PingOk);
  EXPECT_FALSE(ctx.AttachBusy);
  EXPECT_EQ(host.timerOff, 1);
  EXPECT_EQ(host.statusLines.back(), "Box attached and ready");
  EXPECT_EQ(host.enabled, std::vector<bool>{true});
  EXPECT_TRUE(sink.has("Using serial line")) << ::testing::PrintToString(sink.texts());
}

// A refused attach request: the status line says so, the Ping button is disabled, no button
// rule runs, and the link may attach on the next announcement with fresh numbers.
TEST_F(AttachRulesTest, ARefusedAttachRequestLeavesTheLinkReadyForTheNextAnnouncement) {
  ScriptedBox box(pty, [](uint8_t op, int) { return Answer{op == OP_ATTACH, 1, 0ms}; });
  EXPECT_EQ(LinkAttach(ctx), 0);
  EXPECT_EQ(box.count(OP_ATTACH), 1);
  EXPECT_EQ(box.count(OP_NOP), 0);
  EXPECT_EQ(host.statusLines, std::vector<std::string>{"Box doesn't answer, attach aborted!"});
  EXPECT_EQ(host.pingDisabled, 1);
  EXPECT_TRUE(host.enabled.empty());
  EXPECT_EQ(host.timerOff, 1);
  EXPECT_EQ(ctx.LinkReady, LINK_DETACHED);
  EXPECT_EQ(ctx.AttachAllowed, 1);
  EXPECT_TRUE(ctx.AttachBusy);
  EXPECT_EQ(ctx.AckTimeout, 1);
  EXPECT_EQ(ctx.TxSeq + ctx.RxSeq + ctx.AckSeq, 0);
}
