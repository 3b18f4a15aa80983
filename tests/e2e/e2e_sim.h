#pragma once
// The window against the box simulator: the simulator's start, loopback addresses of a test's
// own, a fixture ARP table, and a snapshot of what the window shows at one moment.
#include <QPushButton>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "link/icmp_ping.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/boxsim_runner.h"

// Tests run in parallel: each takes its own 127.0.n.0 so that UDP port 17485 and TCP port 80
// of one simulator never meet another's.
struct Loopback {
  explicit Loopback(int n)
      : pc("127.0." + std::to_string(n) + ".1"), box("127.0." + std::to_string(n) + ".2") {}
  std::string pc;
  std::string box;
};

// Whether this process may send ICMP echo (raw socket or the unprivileged datagram kind).
inline bool IcmpAllowed() {
  try {
    return IcmpPing("127.0.0.1", 200);
  } catch (...) {
    return false;
  }
}

// The upload header for a total, as the box's trace writes it.
inline std::string HeaderHex(int total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "4734000000%02x%02x%02x", (total >> 16) & 0xFF, (total >> 8) & 0xFF,
                total & 0xFF);
  return buf;
}

// What the window shows at one moment of a connection.
struct Seen {
  std::string status;
  std::string boxType;
  std::string panel0;
  std::string log;
  std::string lastLogLine;
  int linkReady = -9;
  int serialState = -1;
  int transport = -1;
  bool useNet = false;
  bool timer1 = false;
  bool pingEnabled = false;
  bool flashEnabled = false;
  bool portOpen = false;
  bool exitEnabled = false;
  bool useNetEnabled = false;
  int flag = -1;
};

class SimTest : public E2eTest {
 protected:
  // Every test fails when one of its simulators caught the PC breaking the link's rules or
  // gave up on it, unless the test allowed that trouble (sim->allowTrouble).
  void TearDown() override {
    E2eTest::TearDown();
    sim.reset();
    const std::string trouble = peerWatch_.trouble();
    if (!trouble.empty()) ADD_FAILURE() << trouble;
  }

  void startSim(const std::string& model, std::vector<std::string> args = {}) {
    sim = std::make_unique<BoxSimRunner>();
    sim->start(model, std::move(args));
  }

  // An ARP table of the kernel's form with one line per (address, hardware address).
  std::string arpFixture(const std::vector<std::pair<std::string, std::string>>& lines) {
    const std::string path = sim ? sim->file("arp") : std::string("arp");
    std::ofstream f(path);
    f << "IP address       HW type     Flags       HW address            Mask     Device\n";
    for (const auto& [ip, mac] : lines) {
      std::string col = ip;
      col.resize(17, ' ');
      f << col << "0x1         0x2         " << mac << "     *        veth0\n";
    }
    return path;
  }

  Seen look() const {
    Seen s;
    s.status = status();
    s.boxType = w->BoxType;
    s.panel0 = U8(w->StatusPanel(0)->text());
    s.log = logText();
    for (const std::string& l : logLines())
      if (!l.empty()) s.lastLogLine = l;
    s.linkReady = LinkContext.LinkReady;
    s.serialState = w->SerialState;
    s.transport = LinkContext.Transport;
    s.useNet = LinkContext.UseNet;
    s.timer1 = w->Timer1->isActive();
    s.pingEnabled = w->Bt_Ping->isEnabled();
    s.flashEnabled = w->Bt_Flash->isEnabled();
    s.portOpen = w->SerialPort && w->SerialPort->isOpen();
    s.exitEnabled = w->Bt_Exit->isEnabled();
    s.useNetEnabled = w->CB_UseNet->isEnabled();
    s.flag = w->Bt_StartStop->Tag;
    return s;
  }

  // Declared before sim, which it watches.
  PeerWatch peerWatch_;
  std::unique_ptr<BoxSimRunner> sim;
};

#define SKIP_WITHOUT_ICMP()                                                                   \
  do {                                                                                        \
    if (!IcmpAllowed())                                                                       \
      GTEST_SKIP() << "this process may not send ICMP echo (needs root, CAP_NET_RAW or "     \
                      "net.ipv4.ping_group_range); network use cannot be tried";             \
  } while (0)
