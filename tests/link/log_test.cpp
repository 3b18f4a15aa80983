/*
 * Checks which messages pass the level threshold, which texts get a time stamp, and how text and
 * line ends are laid out in the sink's list of lines. A LogTest case starts at threshold 0 with a
 * fresh TestSink registered, calls Log and compares the sink's raw lines, the last of which is the
 * line still open. Sink and threshold outlive a test, so teardown resets both. The clock test
 * stands apart and needs no sink.
 */
#include "link/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/link/link_fixture.h"

namespace {

struct LogTest : ::testing::Test {
  void SetUp() override {
    DebugLevel = 0;
    LogSetSink(&sink);
  }
  void TearDown() override {
    LogSetSink(nullptr);
    DebugLevel = 0;
  }
  TestSink sink;
};

const std::regex kStamp(R"(\d\d:\d\d:\d\d\.\d\d\d)");

}  // namespace

TEST_F(LogTest, OnlyLevelsUpToTheThresholdAreWritten) {
  Log(LOG_PROTOCOL, "hidden", true);
  EXPECT_TRUE(sink.lines.empty());
  Log(LOG_USER, "shown", true);
  Log(-1, "always", true);
  // Closing a line adds an empty one, which the next message fills: "shown" closes the first,
  // "always" fills and closes the second, and the trailing "" is the open third.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"shown", "always", ""}));

  DebugLevel = 3;
  Log(LOG_DUMP, "dump", true);
  Log(LOG_SENDDUMP, "send dump", true);
  // The dump filled the open third line and added a fourth; a written send dump would have made it
  // five.
  EXPECT_EQ(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[2], "dump");
}

TEST_F(LogTest, ServerAndClientTextsGetTheTimeOfDay) {
  DebugLevel = 1;
  struct Case {
    std::string text;
    bool stamped;
  };
  // The match is case-sensitive and at the very start of the text: "server" counts only with its
  // colon, "client" without one.
  const std::vector<Case> cases = {
      {"server: retry  1", true}, {"server:", true},    {"client", true}, {"client says hi", true},
      {"Server: x", false},       {"SERVER: x", false}, {"clien", false}, {"server x", false},
      {" server: x", false},      {"Client", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sink.lines.clear();
    Log(LOG_PROTOCOL, c.text, true);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1], "");
    std::smatch m;
    const bool hasStamp =
        std::regex_match(sink.lines[0], m, std::regex(R"((\d\d:\d\d:\d\d\.\d\d\d) (.*))")) &&
        m[2] == c.text;
    EXPECT_EQ(hasStamp, c.stamped) << sink.lines[0];
    if (!c.stamped) {
      EXPECT_EQ(sink.lines[0], c.text);
    }
  }
}

TEST_F(LogTest, WritesLikeAConsole) {
  // An empty console gets a line first, whatever the flag.
  Log(LOG_USER, "a", false);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"a"}));
  Log(LOG_USER, "b", true);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"ab", ""}));

  // A lone CR is stored as CR LF in the open line, without starting a new list entry.
  Log(LOG_USER, "\r", false);
  EXPECT_EQ(sink.lines.back(), "\r\n");
  Log(LOG_USER, "\n", true);  // nothing, and the line stays open
  EXPECT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines.back(), "\r\n");

  Log(LOG_USER, "x\ny\r", false);  // CR and LF among other text go in unchanged
  EXPECT_EQ(sink.lines.back(), "\r\nx\ny\r");
  Log(LOG_USER, "", false);
  EXPECT_EQ(sink.lines.size(), 2u);
  Log(LOG_USER, "", true);  // only closes the line
  EXPECT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines.back(), "");

  // Text from the box is text, never a format.
  Log(LOG_USER, "%s%n%d %%", true);
  EXPECT_EQ(sink.lines[2], "%s%n%d %%");
}

TEST_F(LogTest, WithoutASinkNothingHappens) {
  LogSetSink(nullptr);
  Log(LOG_USER, "server: nobody listens", true);
  // Registering the sink again shows that the message was not kept for later delivery.
  LogSetSink(&sink);
  EXPECT_TRUE(sink.lines.empty());
}

TEST(TimeText, IsTheLocalTimeOfDayWithMilliseconds) {
  const std::string t = TimeText();
  ASSERT_TRUE(std::regex_match(t, kStamp)) << t;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const int h = std::stoi(t.substr(0, 2)), m = std::stoi(t.substr(3, 2)),
            s = std::stoi(t.substr(6, 2));
  const int got = h * 3600 + m * 60 + s,
            want = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // The difference is taken modulo a day, so a second's tick between the two clock reads passes
  // even at midnight: 23:59:59 against 00:00:00 gives 86399.
  const int diff = (got - want + 86400) % 86400;
  EXPECT_TRUE(diff <= 1 || diff >= 86399) << t;
}
