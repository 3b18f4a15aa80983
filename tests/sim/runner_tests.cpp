// The trace reader the end-to-end tests rely on.
#include <gtest/gtest.h>

#include "tests/support/boxsim_runner.h"

namespace {

TEST(TraceLog, ReadsEventsAndUndoesTheEscapes) {
  const TraceLog log = TraceLog::parse(
      "12 banner model=KESTO%20480\n"
      "15 pkt-rx via=udp op=4 seq=1 len=7 payload= addr=0x7F800000\n"
      "20 serial-tx n=4 text=ok%0D%0A\n"
      "21 half-writ");
  ASSERT_EQ(log.events().size(), 4u);
  EXPECT_EQ(log.first("banner")->get("model"), "KESTO 480");
  EXPECT_EQ(log.first("banner")->ms, 12);
  const TraceEvent* p = log.first("pkt-rx", {{"via", "udp"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->num("seq"), 1);
  EXPECT_EQ(p->num("addr"), 0x7F800000);
  EXPECT_TRUE(p->has("payload"));
  EXPECT_EQ(p->get("payload"), "");
  EXPECT_EQ(p->num("missing", 42), 42);
  EXPECT_EQ(log.first("serial-tx")->get("text"), "ok\r\n");
  EXPECT_EQ(log.count("pkt-rx", {{"via", "serial"}}), 0u);
  EXPECT_EQ(unhex("4e56ff"), (std::vector<uint8_t>{0x4E, 0x56, 0xFF}));
  EXPECT_EQ(traceUnescape("a%25b%3Dc%zz"), "a%b=c%zz");
}

}  // namespace
