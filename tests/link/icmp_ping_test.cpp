#include "link/icmp_ping.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

long MsSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A network namespace of the test's own, removed again at the end. Inside it, 10.200.0.1 sits
// on one end of a veth pair whose other end has no address: 10.200.0.2 never answers.
class TestNetns {
 public:
  TestNetns() : name_("tavrix-link-" + std::to_string(::getpid())) {
    ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up") &&
          run("ip -n " + name_ + " link add v0 type veth peer name v1") &&
          run("ip -n " + name_ + " addr add 10.200.0.1/24 dev v0") &&
          run("ip -n " + name_ + " link set v0 up") && run("ip -n " + name_ + " link set v1 up");
  }
  ~TestNetns() { run("ip netns del " + name_ + " 2>/dev/null"); }
  bool ok() const { return ok_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null").c_str()) == 0;
  }
  std::string name_;
  bool ok_ = false;
};

// What a child process saw inside the namespace, for one socket kind.
struct Probe {
  bool threw = false;
  bool loopbackAnswered = false;
  bool silentAnswered = true;
  long silentMs = 0;
  int fdsBefore = 0;
  int fdsAfter = 0;
};

struct NetnsReport {
  bool entered = false;
  bool datagramAllowed = false;
  Probe raw;
  Probe datagram;
};

Probe RunProbe(int timeoutMs) {
  Probe p;
  p.fdsBefore = OpenFds();
  try {
    p.loopbackAnswered = IcmpPing("127.0.0.1", 1000);
    const auto t0 = Clock::now();
    p.silentAnswered = IcmpPing("10.200.0.2", timeoutMs);
    p.silentMs = MsSince(t0);
  } catch (const IcmpError&) {
    p.threw = true;
  }
  p.fdsAfter = OpenFds();
  return p;
}

bool DatagramSocketAllowed() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (s < 0) return false;
  ::close(s);
  return true;
}

}  // namespace

TEST(IcmpPing, TheLoopbackAddressAnswers) {
  const int before = OpenFds();
  bool answered = false;
  try {
    answered = IcmpPing("127.0.0.1", 1000);
  } catch (const IcmpError& e) {
    GTEST_SKIP() << "no ICMP socket may be opened here (neither datagram nor raw): " << e.what();
  }
  EXPECT_TRUE(answered);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(IcmpPing("127.0.0.1", 1000));
  EXPECT_EQ(OpenFds(), before);
}

TEST(IcmpPing, OnlyDottedIPv4AddressesAreTried) {
  const int before = OpenFds();
  // The short and numeric forms other readers accept would all name a loopback address that
  // answers ("127.0.300" as 127.0.1.44): none of them may be sent to.
  for (const char* host : {"localhost", "", "127.0.0", "127.0.0.1 ", " 127.0.0.1", "256.1.1.1",
                           "::1", "127.0.0.1.5", "box.example", "127.0.0.300", "127.0.300", "127.1",
                           "0x7f.0.0.1", "0177.0.0.1", "2130706433"}) {
    SCOPED_TRACE(host);
    const auto t0 = Clock::now();
    EXPECT_THROW(IcmpPing(host, 500), IcmpError);
    EXPECT_LT(MsSince(t0), 100);  // no lookup, no wait
  }
  EXPECT_EQ(OpenFds(), before);
}

// Both socket kinds inside a namespace of the test's own: a raw socket (datagram ICMP is not
// allowed there by default), then a datagram socket once the namespace allows it.
TEST(IcmpPing, AnAddressThatNeverAnswersGivesFalseAfterTheTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is missing";
  TestNetns ns;
  ASSERT_TRUE(ns.ok()) << "could not set up the network namespace";

  constexpr int kTimeoutMs = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NetnsReport r;
    const int nsfd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    r.entered = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
    if (r.entered) {
      r.raw = RunProbe(kTimeoutMs);
      std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
      r.datagramAllowed = DatagramSocketAllowed();
      if (r.datagramAllowed) r.datagram = RunProbe(kTimeoutMs);
    }
    [[maybe_unused]] ssize_t n = ::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  NetnsReport r;
  const ssize_t n = ::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
  ASSERT_TRUE(r.entered);

  for (const auto& [kind, p] : {std::pair{"raw", r.raw}, std::pair{"datagram", r.datagram}}) {
    if (std::string(kind) == "datagram" && !r.datagramAllowed) continue;
    SCOPED_TRACE(kind);
    EXPECT_FALSE(p.threw);
    EXPECT_TRUE(p.loopbackAnswered);
    EXPECT_FALSE(p.silentAnswered);
    EXPECT_GE(p.silentMs, kTimeoutMs);
    EXPECT_LT(p.silentMs, kTimeoutMs + 100);
    EXPECT_EQ(p.fdsAfter, p.fdsBefore);
  }
  EXPECT_TRUE(r.datagramAllowed) << "the datagram kind could not be tried";
}
