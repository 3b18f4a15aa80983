// The PC's addresses from the interface table, and the proposed box address.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "app/addresses.h"
#include "platform/proc_net.h"

namespace {

// Puts the table's two header lines before body. The temporary stream is closed at the end of its
// statement, so the file is complete before the path is returned. Reusing a name replaces the
// earlier table.
std::string fixture(const QTemporaryDir& dir, const std::string& name, const std::string& body) {
  const std::string p = dir.filePath(QString::fromStdString(name)).toStdString();
  std::ofstream(p) << "Inter-|   Receive                            |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame|bytes    packets\n"
                   << body;
  return p;
}

// The first IPv4 address of every interface and alias label not named like loopback, as the
// C library sees them: an independent view of what EnumInterfaces must find.
std::vector<std::string> addressesByGetifaddrs() {
  std::vector<std::string> out, labels;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address can have a null ifa_addr, so the pointer is tested before
    // the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const std::string label = a->ifa_name;
    // This is a prefix test: "lo2" and "loop0" are dropped along with "lo".
    if (label.compare(0, 2, "lo") == 0) continue;
    // One address per label: a second address under the same "eth7" is ignored, while "eth7:1" is
    // a label of its own and counts.
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
    labels.push_back(label);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    out.push_back(buf);
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Addresses, LoopbackOnlyAndNamesLikeItFindNothing) {
  QTemporaryDir dir;
  for (const std::string& body :
       {std::string("    lo: 3296 30 0 0 0 0 0 0 3296 30 0 0 0 0 0 0\n"),
        std::string("    lo: 1 2\n   lo2: 1 2\n loop0: 1 2\n"), std::string()}) {
    // The stale entry proves that the list is emptied even when nothing is found and the result is
    // false.
    std::vector<std::string> list = {"stale"};
    EXPECT_FALSE(EnumInterfaces(list, fixture(dir, "dev", body))) << body;
    EXPECT_TRUE(list.empty()) << body;
    list = {"stale"};
    EXPECT_FALSE(GetLocalIPs(list, fixture(dir, "dev", body))) << body;
    EXPECT_TRUE(list.empty()) << body;
  }
}

TEST(Addresses, MissingInterfaceTableIsAnError) {
  std::vector<std::string> list;
  // A table that cannot be read throws, unlike one without usable interfaces, which just returns
  // false.
  EXPECT_THROW(GetLocalIPs(list, "/nonexistent/net/dev"), ProcNetError);
}

TEST(Addresses, TheRealInterfacesOfThisMachine) {
  // Through a fixture holding "lo" plus the machine's own interfaces, and through the real table.
  QTemporaryDir dir;
  std::string body = "    lo: 0 0\n";
  std::string names = ReadNetDevNames();
  // Splits the colon-separated names. For "eth0:wlan0" the first piece ends at 4 and the next
  // starts at 5; that one ends at the string's size, 10, so start becomes 11 and the loop stops.
  // Empty pieces add no row.
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find(':', start);
    if (end == std::string::npos) end = names.size();
    if (end > start) body += "  " + names.substr(start, end - start) + ": 0 0\n";
    start = end + 1;
  }
  const std::vector<std::string> want = addressesByGetifaddrs();
  for (const std::string& table : {fixture(dir, "dev", body), std::string("/proc/net/dev")}) {
    std::vector<std::string> list;
    EXPECT_EQ(GetLocalIPs(list, table), !want.empty());
    EXPECT_EQ(std::count(list.begin(), list.end(), "127.0.0.1"), 0);
    // Both lists are sorted because the two sources need not report interfaces in the same order.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, want) << table;
  }
}

// In a network namespace of its own (root only): an interface with an alias, one without an
// address, and two named like loopback that do carry addresses and must still be skipped.
TEST(Addresses, AliasesAndLoopbackLikeNamesInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // unshare changes the namespace of the calling process, so a child does it and the test process
  // keeps its own network. The result comes back as text through the pipe.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNET) != 0) {
      out = "SKIP unshare failed";
    } else if (std::system("ip link set lo up && "
                           "ip link add lo2 type veth peer name loop0 && "
                           "ip addr add 10.77.0.1/24 dev lo2 && ip addr add 10.77.1.1/24 dev loop0 && "
                           "ip link add eth7 type veth peer name eth8 && "
                           "ip addr add 10.78.0.1/24 dev eth7 && "
                           "ip addr add 10.78.0.2/24 label eth7:1 dev eth7 && "
                           "ip addr add 10.78.0.3/24 label eth7:9 dev eth7") != 0) {
      out = "SKIP cannot create interfaces (ip, veth)";
    } else {
      std::vector<std::string> list;
      const bool found = EnumInterfaces(list);
      out = found ? "T" : "F";
      for (const std::string& ip : list) out += " " + ip;
    }
    (void)!write(fds[1], out.data(), out.size());
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the test process.
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop below would wait forever for the
  // end of the data.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The child cannot skip the test itself, so it sends a text starting with SKIP, which is turned
  // into a skip here.
  if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
  // T is the returned true. The addresses on lo2 and loop0 are left out, eth8 has none, and eth7
  // and its two labels give one each, in this order.
  EXPECT_EQ(got, "T 10.78.0.1 10.78.0.2 10.78.0.3");
}

TEST(Addresses, BoxAddressProposal) {
  // The last number goes up by 10 while the sum stays within 255: 245 gives 255, but 246 would
  // give 256, so the proposal becomes 11 instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.5", "192.168.1.15"}, {"10.0.0.245", "10.0.0.255"},
      {"10.0.0.246", "10.0.0.11"},     {"10.0.0.250", "10.0.0.11"},
      {"10.0.0.255", "10.0.0.11"},     {"172.16.4.0", "172.16.4.10"},
  };
  for (const auto& [pc, box] : cases) EXPECT_EQ(DeriveBoxIP(pc), box) << pc;
  // Nothing at all, a missing last part, one that is no number and an empty one are all rejected.
  for (const std::string bad : {"", "10.0.0", "10.0.0.x", "10.0.0."})
    EXPECT_THROW(DeriveBoxIP(bad), std::invalid_argument) << bad;
}
