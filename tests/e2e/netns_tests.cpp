// The check of the box's hardware address against a real neighbour: a network namespace of
// the test's own, joined to this one by a veth pair, plays the device at the box address.
// Needs root (namespaces, links, ICMP); everything made is removed again.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_sim.h"
#include "tests/support/pty_pair.h"

namespace {

const std::string kPrepared = "Connection prepared, now switch on the norvabox!";

// Runs `ip` with these arguments (no shell); its output goes to *out. Returns the exit code.
int Ip(const std::vector<std::string>& args, std::string* out = nullptr) {
  char path[] = "/tmp/tavrix-e2e-ip-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    ::unlink(path);
    return -1;
  }
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    *out = s.str();
  }
  ::close(fd);
  ::unlink(path);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A namespace with one end of a veth pair at 198.18.x.2 and the other end here at
// 198.18.x.1 (198.18.0.0/15 is for tests; x differs per test and per process).
class Neighbour {
 public:
  Neighbour(int k, const std::string& mac) {
    const int v = (static_cast<int>(::getpid()) * 4 + k) % 512;
    net_ = "198." + std::to_string(18 + v / 256) + "." + std::to_string(v % 256) + ".";
    const std::string id = std::to_string(::getpid() % 100000) + "k" + std::to_string(k);
    ns_ = "tavrix-e2e-" + id;
    here_ = "tvx" + id + "a";
    there_ = "tvx" + id + "b";
    made_ = true;
    ok_ = step({"netns", "add", ns_}) && step({"link", "add", here_, "type", "veth", "peer", "name", there_}) &&
          step({"link", "set", there_, "netns", ns_}) &&
          step({"-n", ns_, "link", "set", there_, "address", mac}) &&
          step({"-n", ns_, "addr", "add", boxIp() + "/24", "dev", there_}) &&
          step({"-n", ns_, "link", "set", there_, "up"}) &&
          step({"addr", "add", pcIp() + "/24", "dev", here_}) && step({"link", "set", here_, "up"});
  }
  ~Neighbour() {
    if (!made_) return;
    // Deleting the namespace takes its end of the pair and with it ours.
    Ip({"netns", "del", ns_});
    Ip({"link", "del", here_});
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string pcIp() const { return net_ + "1"; }
  std::string boxIp() const { return net_ + "2"; }
  std::string silentIp() const { return net_ + "3"; }  // on the link, but nobody has it

 private:
  bool step(const std::vector<std::string>& args) {
    std::string out;
    if (Ip(args, &out) == 0) return true;
    error_ = "ip";
    for (const std::string& a : args) error_ += " " + a;
    error_ += ": " + out;
    return false;
  }
  std::string net_, ns_, here_, there_, error_;
  bool made_ = false;
  bool ok_ = false;
};

class NetnsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a veth pair";
    if (Ip({"-V"}) != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  }

  // Connect with network use until it waits for the banner; returns the window's log.
  void connectTo(const std::string& pc, const std::string& box) {
    pty.holdSlave();
    usePort(pty.slavePath());
    useNet(pc, box);
    DebugLevel = 1;  // "Found MAC" is a level-1 line
    const bool prepared = runConnection([&] { return status() == kPrepared; }, 5000);
    DebugLevel = 0;
    ASSERT_TRUE(prepared) << status() << " " << shownAll();
    EXPECT_EQ(flag(), 0);
  }

  PtyPair pty;
};

TEST_F(NetnsTest, ADeviceWithTheMakersPrefixRaisesNoWarning) {
  Neighbour n(0, "02:4e:56:0a:0b:0c");
  ASSERT_TRUE(n.ok()) << n.error();
  connectTo(n.pcIp(), n.boxIp());
  EXPECT_TRUE(logHas("Found MAC 02-4e-56-0a-0b-0c for IP " + n.boxIp())) << logText();
  EXPECT_EQ(shownAll(), "");
}

TEST_F(NetnsTest, ADeviceWithAnotherPrefixIsWarnedAbout) {
  Neighbour n(1, "0a:4e:56:0a:0b:0c");
  ASSERT_TRUE(n.ok()) << n.error();
  connectTo(n.pcIp(), n.boxIp());
  EXPECT_TRUE(logHas("Found MAC 0a-4e-56-0a-0b-0c for IP " + n.boxIp())) << logText();
  EXPECT_EQ(shownTexts(Dialogs::Kind::Warning),
            std::vector<std::string>{"There is something alive with the ip " + n.boxIp() +
                                     "\r\nin your network which is not a Norvabox.\r\nTavrix may not work properly."});
}

TEST_F(NetnsTest, AnAddressWhereNothingAnswersIsNotLookedUp) {
  Neighbour n(2, "0a:4e:56:0a:0b:0c");
  ASSERT_TRUE(n.ok()) << n.error();
  connectTo(n.pcIp(), n.silentIp());
  EXPECT_FALSE(logHas("Found MAC")) << logText();
  EXPECT_EQ(shownAll(), "");
}

}  // namespace
