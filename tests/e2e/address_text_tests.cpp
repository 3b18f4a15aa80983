// What the address texts the user types in BoxIP and PcIP do to a connection: only four
// dotted decimal numbers 0..255 take the link onto the network; any other text keeps it on
// the serial line and is named in the log, and no part of it reaches the box or the wire.
#include <QCheckBox>
#include <QLineEdit>

#include "tests/e2e/e2e_sim.h"
#include "tests/support/pty_pair.h"

namespace {

const std::string kAttached = "Box attached and ready";
const std::string kAborted = "Box doesn't answer, attach aborted!";
const std::string kPrepared = "Connection prepared, now switch on the norvabox!";

// The log lines that hold text.
int LinesWith(const std::string& log, const std::string& text) {
  int n = 0;
  size_t at = 0;
  while ((at = log.find(text, at)) != std::string::npos) {
    ++n;
    at += text.size();
  }
  return n;
}

class AddressTextTest : public SimTest {};

TEST_F(AddressTextTest, OnlyAValidAddressTakesTheAttachOntoTheNetwork) {
  SKIP_WITHOUT_ICMP();
  struct Case {
    const char* name;
    int n;
    // The texts typed, made from the case's own loopback pair.
    std::function<std::string(const Loopback&)> box;
    std::function<std::string(const Loopback&)> pc;
    bool valid;
  };
  const auto own = [](const Loopback& lo) { return lo.box; };
  const auto ownPc = [](const Loopback& lo) { return lo.pc; };
  const auto net = [](const Loopback& lo) { return lo.box.substr(0, lo.box.rfind('.')); };
  const Case cases[] = {
      {"valid", 200, own, ownPc, true},
      {"256", 201, [&](const Loopback& lo) { return net(lo) + ".256"; }, ownPc, false},
      {"300", 202, [&](const Loopback& lo) { return net(lo) + ".300"; }, ownPc, false},
      {"three parts", 203, net, ownPc, false},
      {"five parts", 204, [](const Loopback& lo) { return lo.box + ".9"; }, ownPc, false},
      {"a letter", 205, [&](const Loopback& lo) { return net(lo) + ".x"; }, ownPc, false},
      {"empty", 206, [](const Loopback&) { return std::string(); }, ownPc, false},
      {"leading blanks", 207, [](const Loopback& lo) { return "  " + lo.box; }, ownPc, false},
      {"PC address 300", 208, own,
       [](const Loopback& lo) { return lo.pc.substr(0, lo.pc.rfind('.')) + ".300"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loopback lo(c.n);
    const std::string boxText = c.box(lo);
    const std::string pcText = c.pc(lo);
    startSim("NV310", {"--ip", lo.box});
    usePort(sim->slavePath());
    w->dialogs().shown.clear();
    // The PC address counts as listed, so Connect's own check lets it through.
    useNet(pcText, boxText);
    // The box answers ICMP echo with the maker's hardware address: no warning either way.
    w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});

    Seen seen;
    const bool ended = runConnection(
        [&] {
          return status() == kAttached || status() == kAborted || !w->dialogs().shown.empty();
        },
        30000, [&] { seen = look(); });
    ASSERT_TRUE(ended) << status() << "\n" << logText();
    EXPECT_EQ(shownAll(), "") << "nothing raised out of the attach";
    EXPECT_EQ(seen.status, kAttached) << seen.log;
    EXPECT_EQ(seen.flag, 1);
    EXPECT_EQ(seen.linkReady, LINK_ATTACHED);
    EXPECT_TRUE(seen.pingEnabled);
    EXPECT_EQ(seen.useNet, c.valid);
    EXPECT_EQ(seen.transport, c.valid ? TRANSPORT_UDP : TRANSPORT_SERIAL);
    EXPECT_EQ(seen.lastLogLine.substr(seen.lastLogLine.find(' ') + 1),
              c.valid ? "Using network" : "Using serial line")
        << seen.log;
    // One line at the default threshold names the text that was refused.
    const bool badBox = !c.valid && boxText != lo.box;
    const std::string named = badBox
                                  ? "Invalid box IP \"" + boxText + "\", staying on the serial line"
                                  : "Invalid PC IP \"" + pcText + "\", staying on the serial line";
    EXPECT_EQ(LinesWith(seen.log, "Invalid "), c.valid ? 0 : 1) << seen.log;
    if (!c.valid) EXPECT_EQ(LinesWith(seen.log, named), 1) << seen.log;

    // The box was told only addresses the user typed, or none.
    const TraceLog t = sim->trace();
    ASSERT_EQ(t.count("attach"), 1u);
    const TraceEvent& a = *t.first("attach");
    EXPECT_EQ(a.get("box-ip"), lo.box);
    EXPECT_EQ(a.get("pc-ip"), c.valid ? lo.pc : "0.0.0.0");
    EXPECT_EQ(a.get("net"), c.valid ? "1" : "0");
    EXPECT_GE(t.count("pkt-rx", {{"name", "NOP"}, {"via", c.valid ? "udp" : "serial"}}), 1u);
    sim.reset();
  }
}

// Connect probes the box address with one ICMP echo and checks the hardware address of what
// answers. Every loopback address answers, so a text read the lenient way would be answered
// and warned about.
TEST_F(AddressTextTest, ConnectsProbeNeverGoesToAnAddressReadFromABadText) {
  SKIP_WITHOUT_ICMP();
  PtyPair pty;
  pty.holdSlave();
  usePort(pty.slavePath());
  const Loopback lo(210);
  struct Case {
    std::string box;
    bool probed;
  };
  const Case cases[] = {
      {lo.box, true},            // answers, no ARP line: the warning
      {"127.0.210.300", false},  // not 127.0.210.44
      {"127.0.300", false},      // not 127.0.1.44
      {"127.1", false},          // not 127.0.0.1
      {"  " + lo.box, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.box + "'");
    w->dialogs().shown.clear();
    w->ArpTablePath = "/proc/net/arp";  // loopback has no ARP entry
    useNet(lo.pc, c.box);
    DebugLevel = 1;  // "Found MAC" is a level-1 line
    const bool prepared = runConnection([&] { return status() == kPrepared; }, 5000);
    DebugLevel = 0;
    ASSERT_TRUE(prepared) << status();
    EXPECT_EQ(logHas("Found MAC "), c.probed) << logText();
    EXPECT_EQ(shownTexts(Dialogs::Kind::Warning).size(), c.probed ? 1u : 0u) << shownAll();
  }
}

}  // namespace
