// The attach's rules and the ping's verdict, driven through the window against the box
// simulator: the value the ping's NOP is answered with, an attach acknowledged with
// something other than 0, a second announcement after the attach, a UDP socket that cannot
// be bound, the box address typed by the user, and both ICMP waits (the attach's and the
// one before HTTP mode) towards an address that never answers, inside a network namespace
// of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/udp_socket.h"
#include "tests/e2e/e2e_sim.h"
#include "tests/e2e/recording_form.h"

namespace {

const std::string kAttached = "Box attached and ready";
const std::string kAborted = "Box doesn't answer, attach aborted!";
const std::string kPingOk = "Ping result: OK, box is alive and speaking to us ;-)";
const std::string kPingNotOk = "Ping result: NOT OK!!!";
const std::string kSerialHttp = "Box is in serial HTTP mode";
const std::string kNoPing = "Unable to ping the box, using serial mode";  // the English cell has no dots

std::string IpOf(const uint8_t* ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

class LinkRulesTest : public WithRecordingForm<SimTest> {
 protected:
  // Runs a connection until the attach has ended one way or the other; work runs then, with
  // the connection still up.
  bool untilAttachEnds(const std::function<void()>& work, int timeoutMs = 30000) {
    return runConnection(
        [&] {
          return (status() == kAttached && !LinkContext.AttachBusy) || status() == kAborted;
        },
        timeoutMs, work);
  }

  // Log lines that hold text after their time stamp.
  bool stampedLine(const std::string& text) const {
    for (const std::string& l : logLines())
      if (l.size() == 13 + text.size() && l[2] == ':' && l[12] == ' ' && l.substr(13) == text)
        return true;
    return false;
  }
};

// ---- the value of the answer ------------------------------------------------------------

// The attach's NOP is answered rightly, the ping's with another value: NOT OK, at once.
TEST_F(LinkRulesTest, APingAnsweredWithAnotherValueIsNotOk) {
  const Loopback lo(222);
  startSim("NV310", {"--ip", lo.box, "--fault", "nop-bad-after=1"});
  usePort(sim->slavePath());
  bool pingOk = true, buttonsBack = false;
  std::string statusAfter;
  ASSERT_TRUE(untilAttachEnds([&] {
    if (status() != kAttached) return;
    LinkContext.PingOk = true;
    w->Bt_Ping->click();
    pingOk = LinkContext.PingOk;
    statusAfter = status();
    buttonsBack = w->Bt_Ping->isEnabled() && w->Bt_Flash->isEnabled();
  })) << status() << "\n" << logText();
  ASSERT_EQ(statusAfter, kAttached) << logText();
  EXPECT_FALSE(pingOk);
  EXPECT_TRUE(stampedLine(kPingNotOk)) << logText();
  EXPECT_TRUE(stampedLine(kPingOk)) << "the attach's check passed";
  EXPECT_TRUE(buttonsBack);
  const TraceLog t = sim->trace();
  const auto answers = t.all("answer", {{"op", "NOP"}});
  ASSERT_EQ(answers.size(), 2u) << "the ping's NOP went out once";
  EXPECT_EQ(answers[1].num("value"), NopAnswer + 1);
}

// ---- the attach request ------------------------------------------------------------------

// An attach acknowledged with 1 is refused like an unanswered one, without a NOP.
TEST_F(LinkRulesTest, AnAttachAcknowledgedWithOneIsRefused) {
  const Loopback lo(223);
  startSim("NV310", {"--ip", lo.box, "--fault", "ack=attach:1"});
  usePort(sim->slavePath());
  Seen seen;
  int attachAllowed = -1, seqs = -1;
  ASSERT_TRUE(untilAttachEnds([&] {
    seen = look();
    attachAllowed = LinkContext.AttachAllowed;
    seqs = LinkContext.TxSeq + LinkContext.RxSeq + LinkContext.AckSeq;
  })) << status() << "\n" << logText();
  EXPECT_EQ(seen.status, kAborted);
  EXPECT_EQ(seen.linkReady, LINK_DETACHED);
  EXPECT_FALSE(seen.pingEnabled);
  EXPECT_EQ(attachAllowed, 1);
  EXPECT_EQ(seqs, 0);
  EXPECT_EQ(seen.log.find("Ping result"), std::string::npos) << seen.log;
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("pkt-rx", {{"name", "ATTACH"}}), 1u) << "an answer is not retried";
  EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}}), 0u);
}

// A second announcement after the attach (it waits on the line until the next request)
// updates what the box announced and starts nothing.
TEST_F(LinkRulesTest, ASecondAnnouncementAfterTheAttachStartsNoAttach) {
  const Loopback lo(224);
  startSim("NV310", {"--ip", lo.box, "--fault", "rediscover"});
  usePort(sim->slavePath());
  std::string boxIp;
  int baud = 0, linkReady = -9;
  bool pingOk = false, announced = false;
  std::string statusAfter;
  ASSERT_TRUE(untilAttachEnds([&] {
    if (status() != kAttached) return;
    announced = sim->waitFor("discover-tx", {}, 5000, nullptr, 2);
    DebugLevel = 1;
    w->Bt_Ping->click();
    DebugLevel = 0;
    boxIp = IpOf(LinkContext.BoxIPv4);
    baud = LinkContext.Baud;
    linkReady = LinkContext.LinkReady;
    pingOk = LinkContext.PingOk;
    statusAfter = status();
  })) << status() << "\n" << logText();
  ASSERT_TRUE(announced) << sim->stderrText();
  const std::string next = "127.0.224.3";
  EXPECT_TRUE(logHas("server: got discover packet, ip " + next + ", baud 57600")) << logText();
  EXPECT_EQ(boxIp, next);
  EXPECT_EQ(baud, 57600);
  EXPECT_EQ(linkReady, LINK_ATTACHED);
  EXPECT_TRUE(pingOk) << logText();
  EXPECT_EQ(statusAfter, kAttached);
  EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "ATTACH"}}), 1u);
}

// ---- the UDP socket ----------------------------------------------------------------------

// Another program holds the PC's UDP port: the bind error is a level-0 line, the NOP check
// goes on over UDP, finds no answer there and gets one on the serial line.
TEST_F(LinkRulesTest, AUdpPortTakenByAnotherProgramLeavesTheLinkOnTheSerialLine) {
  SKIP_WITHOUT_ICMP();
  const Loopback lo(225);
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBoxLinkPort);
  ::inet_pton(AF_INET, lo.pc.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

  startSim("NV310", {"--ip", lo.box});
  usePort(sim->slavePath());
  useNet(lo.pc, lo.box);
  w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
  Seen seen;
  ASSERT_TRUE(untilAttachEnds([&] { seen = look(); })) << status() << "\n" << logText();
  ::close(holder);
  EXPECT_EQ(seen.status, kAttached) << seen.log;
  bool bindLine = false;
  for (const std::string& l : logLines())
    if (l.rfind("ERROR BINDING UDP SOCKET: ", 0) == 0 && l.size() > 26) bindLine = true;
  EXPECT_TRUE(bindLine) << seen.log;
  EXPECT_FALSE(logHas("ERROR CONNECTING UDP SOCKET")) << seen.log;
  EXPECT_TRUE(seen.useNet) << "the network stays chosen";
  EXPECT_EQ(seen.transport, TRANSPORT_SERIAL);
  EXPECT_TRUE(stampedLine("Using serial line")) << seen.log;
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}, {"via", "udp"}}), 0u);
  EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}, {"via", "serial"}}), 1u);
}

// ---- a network namespace of the test's own --------------------------------------------------

// Runs `ip` with these arguments (no shell), its output dropped. Returns the exit code.
int Ip(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// This thread (and the simulator it starts) in a fresh network namespace: loopback up, and
// 10.200.0.1/24 on one end of a veth pair whose other end has no address, so that
// 10.200.0.2 never answers (each probe waits out its time-out) and 10.201.0.2 has no route
// (each probe fails at once). Nothing of it outlives the test.
class OwnNetns {
 public:
  OwnNetns() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"addr", "add", "10.200.0.1/24", "dev", "v0"},
             {"link", "set", "v0", "up"},
             {"link", "set", "v1", "up"}}) {
      if (Ip(step) != 0) {
        error_ = "ip";
        for (const std::string& s : step) error_ += " " + s;
        return;
      }
    }
    ok_ = true;
  }
  ~OwnNetns() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  static constexpr const char* kPc = "10.200.0.1";
  static constexpr const char* kSilent = "10.200.0.2";
  static constexpr const char* kNoRoute = "10.201.0.2";

 private:
  int home_ = -1;
  bool entered_ = false;
  bool ok_ = false;
  std::string error_;
};

class NetnsRulesTest : public LinkRulesTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (Ip({"-V"}) != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    ns_.emplace();
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    LinkRulesTest::SetUp();
  }
  void TearDown() override {
    LinkRulesTest::TearDown();
    ns_.reset();
  }

  // A box of this model on loopback, and network use with these addresses.
  void startNetBox(const std::string& model, const Loopback& lo, const std::string& pc,
                   const std::string& box) {
    startSim(model, {"--ip", lo.box});
    usePort(sim->slavePath());
    useNet(pc, box);
    w->ArpTablePath = arpFixture({});
  }

  std::optional<OwnNetns> ns_;
};

// The box address as typed decides: a first part of 0 keeps the link on the serial line
// (no probe, no UDP), and any other address is what the attach carries, whatever the box
// announced.
struct TypedCase {
  const char* name;
  int n;
  std::string typed;  // empty: the box's own address plus one
  bool net;
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedBoxAddress : public NetnsRulesTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedBoxAddress, Decides) {
  const TypedCase& c = GetParam();
  const Loopback lo(c.n);
  const std::string typed = c.typed.empty() ? "127.0." + std::to_string(c.n) + ".3" : c.typed;
  startNetBox("NV310", lo, lo.pc, typed);
  Seen seen;
  std::string attachedTo, remote;
  bool bound = true;
  ASSERT_TRUE(untilAttachEnds([&] {
    seen = look();
    attachedTo = IpOf(LinkContext.BoxIPv4);
    bound = w->UdpSock->isBound();
    remote = w->UdpSock->remoteIp();
  })) << status() << "\n" << logText();
  EXPECT_EQ(seen.status, kAttached) << seen.log;
  EXPECT_EQ(attachedTo, typed);
  const TraceLog t = sim->trace();
  const TraceEvent* attach = t.first("attach");
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->get("box-ip"), typed) << "not the announced " << lo.box;
  EXPECT_EQ(attach->get("pc-ip"), lo.pc);
  EXPECT_EQ(seen.useNet, c.net);
  EXPECT_EQ(form->count("attach") > 0, c.net) << "the attach probes only a box on the network";
  EXPECT_EQ(bound, c.net);
  if (c.net) {
    EXPECT_EQ(remote, typed);
    for (const auto& p : form->probes) {
      if (p.inAttach) {
        EXPECT_EQ(p.host, typed);
      }
    }
  } else {
    EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}}), 1u);
    EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}, {"via", "serial"}}), 1u);
  }
  EXPECT_EQ(seen.transport, TRANSPORT_SERIAL);
  EXPECT_TRUE(stampedLine("Using serial line")) << seen.log;
}

INSTANTIATE_TEST_SUITE_P(Attach, TypedBoxAddress,
                         ::testing::Values(TypedCase{"FirstPartZero", 220, "0.1.2.3", false},
                                           TypedCase{"NotTheAnnounced", 221, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both ICMP waits towards a box address that never answers. The attach's: five probes that
// each wait out their time-out, or, when every probe fails at once, probes without pause
// until more than five seconds have passed; the NOP check then finds the box on the serial
// line. The one before HTTP mode: ten counted tries, a try that fails at once counting only
// after the first ten seconds; then serial HTTP mode with text 77. The probes are counted at
// the window; the spans are lower bounds the rules guarantee.
struct WaitCase {
  const char* name;
  int n;
  const char* model;
  const char* box;
  const char* phase;   // "attach" or "http"
  int exactly;         // probes, when each waits out its time-out; 0 when they fail at once
  qint64 atLeastMs;    // from the first probe to the last one, when they fail at once
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class IcmpWait : public NetnsRulesTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(IcmpWait, CountsItsProbes) {
  const WaitCase& c = GetParam();
  const Loopback lo(c.n);
  startNetBox(c.model, lo, OwnNetns::kPc, c.box);
  const bool http = std::string(c.phase) == "http";
  Seen seen;
  const bool ended = http ? runConnection([&] { return w->SerialState == ssHttpMode &&
                                                       LinkContext.LinkReady == LINK_ATTACHED; },
                                          40000, [&] { seen = look(); })
                          : untilAttachEnds([&] { seen = look(); }, 40000);
  ASSERT_TRUE(ended) << status() << "\n" << logText();
  for (const auto& p : form->probes) {
    if (p.host == c.box) {
      EXPECT_FALSE(p.answered);
    }
    if (RecordingForm::key(p) == c.phase) {
      EXPECT_EQ(p.host, c.box);
    }
  }
  if (c.exactly > 0) {
    EXPECT_EQ(form->count(c.phase), c.exactly);
  } else {
    EXPECT_GT(form->count(c.phase), 50) << "quick failures do not count at first";
    EXPECT_GE(form->span(c.phase), c.atLeastMs);
  }
  if (http) {
    EXPECT_EQ(seen.status, kSerialHttp);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), kNoPing), lines.end()) << seen.log;
    EXPECT_FALSE(seen.useNet);
  } else {
    EXPECT_EQ(seen.status, kAttached) << seen.log;
    EXPECT_TRUE(stampedLine("Using serial line")) << seen.log;
    EXPECT_EQ(w->UdpSock->remoteIp(), c.box) << "the UDP set-up followed the wait";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, IcmpWait,
    ::testing::Values(
        WaitCase{"AttachSilentBox", 226, "NV310", OwnNetns::kSilent, "attach", 5, 0},
        WaitCase{"AttachNoRoute", 227, "NV310", OwnNetns::kNoRoute, "attach", 0, 5000},
        WaitCase{"HttpSilentBox", 228, "NV9125", OwnNetns::kSilent, "http", 10, 0},
        WaitCase{"HttpNoRoute", 229, "NV9125", OwnNetns::kNoRoute, "http", 0, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
