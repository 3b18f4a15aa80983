/*
 * Exercises the network-table readers against text files laid out like the kernel's own tables,
 * and GetInterfaceIP against the live kernel. Header and line builders assemble a table, the
 * fixture puts it in a temporary file, and the reader is given that file's path. The expected
 * results pin down how a name or address column is cut out, which line wins and how a failure is
 * reported.
 */
#include "platform/proc_net.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <string>

namespace {

struct ProcNetTest : ::testing::Test {
  // Each call overwrites the same file, so a returned path shows only the latest table. The
  // unnamed stream is destroyed at the end of its statement, which flushes the text before the
  // path is handed out.
  std::string fixture(const std::string& text) {
    const std::string path = dir.filePath("table").toStdString();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  QTemporaryDir dir;
};

const std::string kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string devLine(const std::string& name) {
  return name + ": 1234 12 0 0 0 0 0 0 1234 12 0 0 0 0 0 0\n";
}

const std::string kArpHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

// Pads the address to the 17 columns the header gives it; resize would cut a longer string, but
// dotted IPv4 has at most 15 characters.
std::string arpLine(const std::string& ip, const std::string& mac) {
  std::string l = ip;
  l.resize(17, ' ');
  return l + "0x1         0x2         " + mac + "     *        eth0\n";
}

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two counts means anything.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

}  // namespace

TEST_F(ProcNetTest, NetDevNamesAreJoinedInFileOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::string names;
  };
  // After two blanks and 300 letters the colon sits at offset 302, beyond the limit; cut to 20
  // characters, the eth0 line still has its colon at offset 6.
  const std::string longTail(300, 'x');
  const Case cases[] = {
      {"loopback only", devLine("    lo"), "lo"},
      {"several", devLine("    lo") + devLine("  eth0") + devLine(" wlan0"), "lo:eth0:wlan0"},
      // Names that merely begin with "lo" are names like any other; skipping is the caller's.
      {"lo-like names", devLine("   lo2") + devLine(" loop0") + devLine("  eth1"),
       "lo2:loop0:eth1"},
      {"cut at the first colon", devLine("eth0:1"), "eth0"},
      {"only blanks are removed", devLine(" \teth0"), "\teth0"},
      {"a long line still counts", devLine("  eth0").substr(0, 20) + longTail + "\n", "eth0"},
      {"a colon past 255 characters does not", "  " + longTail + ": 1 2 3\n", ""},
      {"no interfaces", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadNetDevNames(fixture(kDevHeader + c.body)), c.names) << c.what;
  EXPECT_EQ(ReadNetDevNames(fixture("")), "");
}

TEST_F(ProcNetTest, TheRealNetDevListsLoopback) {
  const std::string names = ":" + ReadNetDevNames() + ":";
  EXPECT_NE(names.find(":lo:"), std::string::npos) << names;
}

TEST_F(ProcNetTest, AnUnreadableTableThrowsNamingIt) {
  const std::string missing = dir.filePath("no-such-table").toStdString();
  for (const std::string& path : {missing, dir.path().toStdString()}) {
    try {
      ReadNetDevNames(path);
      ADD_FAILURE() << path << ": no ProcNetError";
    } catch (const ProcNetError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ArpLookup("10.0.0.1", missing), ProcNetError);
}

TEST_F(ProcNetTest, ArpLookupMatchesTheAddressColumnExactly) {
  const std::string ten = arpLine("192.168.1.10", "02:4e:56:00:00:0a");
  const std::string hundred = arpLine("192.168.1.100", "0a:1b:2c:3d:4e:5f");
  // Since the last match wins, a reader that compared only prefixes would answer .10 with the .100
  // line in the first order yet look right in the second.
  for (const std::string& table : {kArpHeader + ten + hundred, kArpHeader + hundred + ten}) {
    const std::string path = fixture(table);
    EXPECT_EQ(ArpLookup("192.168.1.10", path), "02-4e-56-00-00-0a");
    EXPECT_EQ(ArpLookup("192.168.1.100", path), "0a-1b-2c-3d-4e-5f");
    EXPECT_EQ(ArpLookup("192.168.1.1", path), "");    // a prefix of both
    EXPECT_EQ(ArpLookup("92.168.1.10", path), "");    // a tail of one
    EXPECT_EQ(ArpLookup("192.168.1.101", path), "");  // absent
  }
}

TEST_F(ProcNetTest, ArpLookupTakesTheLastMatchingLine) {
  const std::string path =
      fixture(kArpHeader + arpLine("10.0.0.2", "00:00:00:00:00:00") +
              arpLine("10.0.0.3", "11:22:33:44:55:66") + arpLine("10.0.0.2", "aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(ArpLookup("10.0.0.2", path), "aa-bb-cc-dd-ee-ff");
  EXPECT_EQ(ArpLookup("IP", fixture(kArpHeader)), "");  // the header never yields one
  EXPECT_EQ(ArpLookup("10.0.0.2", fixture("")), "");
}

TEST(GetInterfaceIP, AsksTheKernelAndFallsBackToZeros) {
  EXPECT_EQ(GetInterfaceIP("lo"), "127.0.0.1");
  EXPECT_EQ(GetInterfaceIP("tavrix-none0"), "0.0.0.0");
  EXPECT_EQ(GetInterfaceIP("lo:7"), "0.0.0.0");  // an alias that does not exist
  EXPECT_EQ(GetInterfaceIP(""), "0.0.0.0");
  // Only the first 15 characters go to the kernel: "lo" padded to more cannot match "lo".
  EXPECT_EQ(GetInterfaceIP("lo" + std::string(20, 'x')), "0.0.0.0");

  // Both the found and the not-found path run 200 times, so one descriptor left open per call
  // would raise the count by hundreds.
  const int before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    GetInterfaceIP("lo");
    GetInterfaceIP("tavrix-none0");
  }
  EXPECT_EQ(openDescriptors(), before);
}
