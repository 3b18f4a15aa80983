// The trace reader the end-to-end tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/sim/sim_fixture.h"
#include "tests/support/boxsim_runner.h"

namespace {

TEST(TraceLog, ReadsEventsAndUndoesTheEscapes) {
  const TraceLog log = TraceLog::parse(
      "12 banner model=KESTO%20480\n"
      "15 pkt-rx via=udp op=4 seq=1 len=7 payload= addr=0x7F800000\n"
      "20 serial-tx n=4 text=ok%0D%0A\n"
      "21 half-writ");
  // The last line has no fields and no LF, as when a log is read while it is being written; it
  // still counts as an event.
  ASSERT_EQ(log.events().size(), 4u);
  EXPECT_EQ(log.first("banner")->get("model"), "KESTO 480");
  EXPECT_EQ(log.first("banner")->ms, 12);
  const TraceEvent* p = log.first("pkt-rx", {{"via", "udp"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->num("seq"), 1);
  EXPECT_EQ(p->num("addr"), 0x7F800000);
  // A key with nothing after its equals sign is present with an empty value, which has() tells
  // apart from a missing key.
  EXPECT_TRUE(p->has("payload"));
  EXPECT_EQ(p->get("payload"), "");
  EXPECT_EQ(p->num("missing", 42), 42);
  EXPECT_EQ(log.first("serial-tx")->get("text"), "ok\r\n");
  EXPECT_EQ(log.count("pkt-rx", {{"via", "serial"}}), 0u);
  EXPECT_EQ(unhex("4e56ff"), (std::vector<uint8_t>{0x4E, 0x56, 0xFF}));
  // %zz is no hex escape and stays as it is.
  EXPECT_EQ(traceUnescape("a%25b%3Dc%zz"), "a%b=c%zz");
}

// Waits until the watch has something to say, at most timeoutMs.
std::string troubleWithin(PeerWatch& watch, int timeoutMs) {
  // Polls every 10 ms up to the deadline. An empty result means that nothing was reported in that
  // time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (watch.trouble().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return watch.trouble();
}

TEST(PeerWatch, ReportsWhatTheBoxGaveUpOnWithTheTraceTail) {
  PeerWatch watch;
  simtest::Sim sim("NV310");
  // A quiet start shows that the trouble found later comes from the bad trailer.
  EXPECT_EQ(troubleWithin(watch, 300), "");
  // A loader whose trailer does not match.
  ASSERT_EQ(simtest::bootUpload(*sim.line, "NV310", simtest::withTrailer(simtest::loaderFor("NV310"), false)), "");
  const std::string t = troubleWithin(watch, 3000);
  EXPECT_NE(t.find("gave-up what=trailer"), std::string::npos) << t;
  EXPECT_NE(t.find(" trailer ok=0 "), std::string::npos) << "the tail shows the refused trailer:\n" << t;
  EXPECT_NE(sim.runner.trouble().find("gave-up what=trailer"), std::string::npos);
}

TEST(PeerWatch, KeepsTheTroubleOfASimulatorThatHasEndedUnlessTheTestAllowedIt) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    // The watch lives outside the inner block, so the simulator is already destroyed when
    // trouble() is read below.
    PeerWatch watch;
    {
      simtest::Sim sim("NV310");
      if (allowed) sim.runner.allowTrouble("before-attach", "a NOP is sent before the attach on purpose");
      ASSERT_EQ(sim.bootToLoader(), "");
      sim.link.sendRaw(simtest::buildPacket(4, 1, ""));
      // Waiting for the event makes sure the simulator has handled the packet before the block
      // ends it.
      ASSERT_TRUE(sim.runner.waitFor("protocol-error", 2000));
    }
    const std::string t = watch.trouble();
    if (allowed)
      EXPECT_EQ(t, "");
    else
      EXPECT_NE(t.find("protocol-error what=before-attach"), std::string::npos) << t;
  }
}

}  // namespace
