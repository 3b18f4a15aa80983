// Connect's failures, the attach's failures, Disconnect at every stage of a connection, and
// the box-address check, against the box simulator (or a pty the test plays itself).
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/loaders/loaders.h"
#include "tests/e2e/e2e_sim.h"
#include "tests/support/pty_pair.h"

namespace {

// The tests compare these texts with the window's whole status line or a dialog's text, so a
// changed wording shows up as a wait that runs to its timeout, not as a near match.
const std::string kPrepared = "Connection prepared, now switch on the norvabox!";
const std::string kAttached = "Box attached and ready";
const std::string kAborted = "Box doesn't answer, attach aborted!";
const std::string kNoRoot = "Error using PING, Tavrix must be started with root privileges!";

// The state Disconnect leaves behind, whatever stage it ended.
void ExpectDisconnected(TForm1* w) {
  EXPECT_EQ(w->Bt_StartStop->Tag, 0);
  EXPECT_EQ(U8(w->Bt_StartStop->text()), "Connect");
  // Either a port object that is gone or one that is closed passes.
  EXPECT_FALSE(w->SerialPort && w->SerialPort->isOpen()) << "the port is closed";
  EXPECT_FALSE(w->Timer1->isActive());
  EXPECT_EQ(LinkContext.LinkReady, LINK_DETACHED);
  EXPECT_TRUE(w->Bt_Exit->isEnabled());
  EXPECT_TRUE(w->ComComboBox1->isEnabled());
  TBoxInfo empty;
  // memcmp below looks at raw bytes, padding included, so the reference is zeroed as a block and
  // not just value by value.
  std::memset(&empty, 0, sizeof empty);
  EXPECT_EQ(std::memcmp(&BoxInfo, &empty, sizeof empty), 0) << "BoxInfo is cleared";
}

// Adds only the suite name to SimTest; the ICMP test reads that name back to build the filter for
// its child process.
class ConnectTest : public SimTest {};

// ---- Connect's own failures ----------------------------------------------------------

TEST_F(ConnectTest, APortThatIsMissingOrLockedIsNotOpened) {
  PtyPair locked;
  SerialLine holder;  // another user of the device holds it
  ASSERT_TRUE(holder.open(locked.slavePath())) << holder.lastErrorText();
  for (const std::string& device : {std::string("/dev/tavrix-no-such-tty"), locked.slavePath()}) {
    SCOPED_TRACE(device);
    // The list of shown dialogs grows over the loop, so it is emptied to let the exact comparison
    // below see this device's message alone.
    w->dialogs().shown.clear();
    usePort(device);
    // Both values are markers: a Connect that got past opening the port would overwrite the status
    // text and the serial state, and the checks below would notice.
    w->Lb_Status->setText("before");
    w->SerialState = ssHttpMode;
    // The condition holds at once, so the run ends at the first tick of runConnection's timer.
    // With the flag still 0 it clicks no Disconnect, and what is checked is Connect's own result.
    runConnection([] { return true; }, 2000);
    EXPECT_EQ(shownTexts(Dialogs::Kind::Error),
              std::vector<std::string>{"Unable to open COM-Port, Aborting"});
    EXPECT_EQ(flag(), 0);
    EXPECT_EQ(caption(), "Connect");
    EXPECT_EQ(status(), "before") << "nothing of the connection was touched";
    EXPECT_EQ(w->SerialState, ssHttpMode);
    EXPECT_FALSE(w->SerialPort->isOpen());
  }
  // The holder's line is unharmed.
  EXPECT_EQ(holder.sendString("x"), 1);
  EXPECT_EQ(locked.readExact(1, 1000), "x");
}

// Drops CAP_NET_RAW for good, so that an exec'd copy has no right to a raw socket either.
bool DropNetRaw() {
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // The bounding set limits what an exec can give back to a root process, so clearing the current
  // sets alone would not last. EINVAL is tolerated and the work goes on with the sets below;
  // another error, such as a missing right to change the set, gives false.
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0 && errno != EINVAL) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface spreads the capabilities over two 32-bit words, so the kernel fills
  // two elements.
  __user_cap_data_struct data[2] = {};
  // The present sets are read first so that the write at the end takes away one bit and keeps the
  // others as they were.
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  // CAP_NET_RAW is 13, so this is bit 13 (0x2000) of word 13 / 32 = 0.
  const uint32_t bit = 1u << (CAP_NET_RAW % 32);
  auto& d = data[CAP_NET_RAW / 32];
  d.effective &= ~bit;
  d.permitted &= ~bit;
  d.inheritable &= ~bit;
  return ::syscall(SYS_capset, &head, data) == 0;
}

// Set just before the exec, it tells the copy that it is the child. Without it a copy that can
// still send ICMP would fork again, and so on without end.
constexpr const char* kNoIcmpChild = "TAVRIX_E2E_NO_ICMP_CHILD";

// Runs in one of two roles. A process that may send ICMP starts a copy of itself limited to this
// test and judges its exit code; a process that may not, the copy included, skips that block and
// does the real check below.
TEST_F(ConnectTest, NetworkUseWithoutTheRightToSendIcmpStopsWithTheRootMessage) {
  if (IcmpAllowed()) {
    if (std::getenv(kNoIcmpChild)) std::_Exit(77);  // dropping the right did not take
    // This process may send ICMP: the check runs in a copy of it without that right.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name comes from the running test, so renaming the test or its suite keeps the child's
    // filter right.
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string out = tmpPath("child.log");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's output goes to a file so that the parent can put it into its failure message.
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // The child leaves through _exit, which runs no exit handlers and flushes no stdio buffers
      // copied from the parent. 78 means the right could not be dropped, 79 that the exec failed.
      if (!DropNetRaw()) ::_exit(78);
      ::setenv(kNoIcmpChild, "1", 1);
      ::execl("/proc/self/exe", "e2e_tests", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(79);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    std::ifstream f(out);
    std::stringstream log;
    log << f.rdbuf();
    ASSERT_TRUE(WIFEXITED(st)) << log.str();
    // Only 77 and 78 skip the test. 79 or the code of a failed check in the copy goes on to the
    // comparison with 0 and fails with the child's log.
    if (WEXITSTATUS(st) == 77 || WEXITSTATUS(st) == 78)
      GTEST_SKIP() << "cannot take the right to send ICMP from a copy of this process "
                      "(unprivileged ICMP sockets are allowed for its group?)";
    EXPECT_EQ(WEXITSTATUS(st), 0) << log.str();
    return;
  }

  PtyPair pty;
  pty.holdSlave();
  usePort(pty.slavePath());
  useNet("127.0.101.1", "127.0.101.2");
  DebugLevel = 1;  // the message is also a level-1 log line
  runConnection([] { return true; }, 2000);
  EXPECT_EQ(shownTexts(Dialogs::Kind::Error), std::vector<std::string>{kNoRoot});
  EXPECT_TRUE(logHas(kNoRoot));
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(caption(), "Connect");
  EXPECT_TRUE(w->SerialPort->isOpen()) << "the port stays open";

  // The next Connect destroys that port first and goes on.
  w->CB_UseNet->setChecked(false);
  // runConnection clicks Disconnect as soon as the status is reached, so the returned value speaks
  // for the connection and ExpectDisconnected for what is left after it.
  const bool prepared = runConnection([&] { return status() == kPrepared; }, 3000);
  EXPECT_TRUE(prepared) << status();
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, APcAddressThatIsNotListedClosesThePort) {
  SKIP_WITHOUT_ICMP();
  PtyPair pty;
  pty.holdSlave();
  usePort(pty.slavePath());
  // One address that the list does not offer, and an empty field; both must lead to the same
  // message.
  for (const char* pc : {"127.0.102.9", ""}) {
    SCOPED_TRACE(pc);
    w->dialogs().shown.clear();
    // useNet also fills PcIP with the listed address, so the text under test has to be set after
    // it.
    useNet("127.0.102.1", "127.0.102.2");
    w->PcIP->setText(pc);  // typed by hand, not chosen from the list
    runConnection([] { return true; }, 2000);
    EXPECT_EQ(shownTexts(Dialogs::Kind::Error),
              std::vector<std::string>{"Invalid PC-IP, please select a valid one."});
    EXPECT_EQ(flag(), 0);
    EXPECT_FALSE(w->SerialPort->isOpen());
  }
}

// ---- The attach's failures -----------------------------------------------------------

TEST_F(ConnectTest, ABoxThatNeverAcknowledgesTheAttachIsGivenUpAfterSevenTries) {
  startSim("NV310", {"--ip", "127.0.103.2", "--fault", "no-attach-ack"});
  usePort(sim->slavePath());
  Seen seen;
  // -1 remains if the callback never runs, so neither check below can pass by accident.
  int attachAllowed = -1;
  int seqs = -1;
  // Seven waits of 4 seconds make 28 seconds; the limit of 45 leaves room for the handshake and
  // upload before them. The link's values are taken in the callback because the Disconnect that
  // follows may change them.
  const bool ended = runConnection([&] { return status() == kAborted; }, 45000, [&] {
    seen = look();
    attachAllowed = LinkContext.AttachAllowed;
    seqs = LinkContext.TxSeq + LinkContext.RxSeq + LinkContext.AckSeq;
  });
  ASSERT_TRUE(ended) << status() << "\n" << logText();
  EXPECT_EQ(seen.flag, 1) << "the connection stays up";
  EXPECT_EQ(seen.linkReady, LINK_DETACHED);
  EXPECT_FALSE(seen.pingEnabled);
  EXPECT_FALSE(seen.timer1);
  EXPECT_EQ(attachAllowed, 1) << "a new announcement may start an attach";
  EXPECT_EQ(seqs, 0) << "the sequence numbers start again";
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("pkt-rx", {{"name", "ATTACH"}}), 7u);
  EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}}), 0u);
  // Seven waits of 4 seconds.
  const int64_t span = t.last("pkt-rx", {{"name", "ATTACH"}})->ms - t.first("pkt-rx", {{"name", "ATTACH"}})->ms;
  // Seven packets have six waits between them, and the wait after the last is outside the span: 6
  // * 4000 - 200 = 23800 ms, with 200 ms allowed for timing.
  EXPECT_GE(span, 6 * 4000 - 200);
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, TheNopCheckDecidesTheAttach) {
  struct Case {
    int bad;  // NOPs the box answers with 0
    std::string status;
    int linkReady;
  };
  // The link makes two checks. With 2 bad answers both fail and the attach is aborted; with 1 the
  // second succeeds, which is enough to attach and leaves no "NOT OK" in the log.
  for (const Case& c : {Case{2, kAborted, LINK_DETACHED}, Case{1, kAttached, LINK_ATTACHED}}) {
    SCOPED_TRACE(c.bad);
    startSim("NV9120", {"--ip", "127.0.104.2", "--fault", "nop-bad=" + std::to_string(c.bad)});
    usePort(sim->slavePath());
    Seen seen;
    // Either outcome ends the wait, so a wrong one is reported at once with its log and not after
    // 20 seconds.
    const bool ended = runConnection([&] { return status() == kAborted || status() == kAttached; },
                                     20000, [&] { seen = look(); });
    ASSERT_TRUE(ended) << status() << "\n" << logText();
    EXPECT_EQ(seen.status, c.status) << seen.log;
    EXPECT_EQ(seen.linkReady, c.linkReady);
    EXPECT_EQ(seen.pingEnabled, c.linkReady == LINK_ATTACHED);
    if (c.linkReady == LINK_DETACHED) {
      EXPECT_NE(seen.log.find("Ping result: NOT OK!!!"), std::string::npos) << seen.log;
      EXPECT_TRUE(w->Menu1->actions()[0]->isEnabled()) << "the menus are enabled";
    } else {
      EXPECT_EQ(seen.log.find("NOT OK"), std::string::npos) << seen.log;
    }
    EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "NOP"}}), 2u) << "two checks of one NOP each";
    ExpectDisconnected(w);
    sim.reset();
  }
}

TEST_F(ConnectTest, NoCaFoundIsShownAndEndsTheConnection) {
  startSim("NV9125", {"--ip", "127.0.105.2", "--fault", "no-ca"});
  usePort(sim->slavePath());
  const std::string text = "No CA found by 2nd stage loader, please contact support at norva-systems!";
  bool seenLog = false;
  const bool ended = runConnection(
      [&] {
        // Latched at each tick, so the line counts even if it is no longer in the log when the
        // connection has ended.
        seenLog = seenLog || logHas(text);
        // The flag is also 0 before Connect sets it, so the dialog is needed as a second sign that
        // the connection has begun and ended by itself.
        return flag() == 0 && !w->dialogs().shown.empty();
      },
      20000);
  ASSERT_TRUE(ended) << status() << "\n" << logText();
  EXPECT_TRUE(seenLog);
  EXPECT_EQ(shownTexts(Dialogs::Kind::Error), std::vector<std::string>{text});
  EXPECT_EQ(w->SerialState, ssWaitSerialLoop);
  EXPECT_EQ(status(), "");
  ExpectDisconnected(w);
  EXPECT_EQ(sim->trace().count("no-ca"), 1u);
}

// ---- Disconnect at every stage -------------------------------------------------------

TEST_F(ConnectTest, DisconnectWhileWaitingForTheBanner) {
  startSim("NV310", {"--ip", "127.0.106.2", "--fault", "silence"});
  usePort(sim->slavePath());
  BoxInfo.HasPing = true;  // left over: Disconnect clears it
  Seen seen;
  const bool prepared = runConnection([&] { return status() == kPrepared; }, 5000, [&] { seen = look(); });
  ASSERT_TRUE(prepared) << status();
  EXPECT_EQ(seen.flag, 1);
  EXPECT_EQ(seen.serialState, ssWaitBanner);
  EXPECT_EQ(seen.log, "") << "the log was cleared";
  EXPECT_FALSE(seen.timer1);
  EXPECT_FALSE(seen.exitEnabled) << "no Exit while connected";
  EXPECT_FALSE(seen.useNetEnabled);
  EXPECT_EQ(status(), "");
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, DisconnectDuringTheUploadEndsTheProgram) {
  // Paced like a real line, the upload of the largest loader lasts half a minute.
  startSim("NV9125", {"--ip", "127.0.107.2", "--pace", "115200"});
  usePort(sim->slavePath());
  int progressAt = -1;
  // The state together with a progress of at least 2048 places the click inside the upload. The
  // progress is noted just before that click and later compared with UploadPos, so one more piece
  // sent would show.
  const bool uploading = runConnection(
      [&] { return w->SerialState == ssWaitLoadPrompt && w->PB_Progress->value() >= 2048; }, 20000,
      [&] { progressAt = w->PB_Progress->value(); });
  ASSERT_TRUE(uploading) << status();
  EXPECT_EQ(shownTexts(Dialogs::Kind::Error), std::vector<std::string>{"Aborted by User, Exiting"});
  EXPECT_TRUE(Terminated()) << "the program is asked to end";
  // The end request is global and outlives the window, so it is taken back before later tests in
  // this process can see it.
  ResetTerminated();
  EXPECT_EQ(w->SerialState, ssWaitLoadPrompt);
  EXPECT_LT(UploadPos, UploadTotal);
  EXPECT_EQ(UploadPos, progressAt) << "no piece after the Disconnect";
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, DisconnectBeforeTheLoaderAnnouncesItself) {
  startSim("NV310", {"--ip", "127.0.108.2", "--fault", "no-discover"});
  usePort(sim->slavePath());
  // Link mode is entered with no events processed before Connect returns.
  runConnection([&] { return w->SerialState == ssLinkMode; }, 10000, {}, false);
  ASSERT_GE(connectReturnedAt, 0);
  EXPECT_EQ(w->SerialState, ssLinkMode);
  EXPECT_TRUE(w->Timer1->isActive()) << "the serial poll runs until the attach";
  EXPECT_EQ(flag(), 1);
  // runConnection was told not to disconnect, so the poll could be seen running first and this
  // click is the Disconnect under test.
  w->Bt_StartStop->click();
  EXPECT_FALSE(w->Timer1->isActive()) << "closing the port switched the poll off";
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, DisconnectDuringTheAttach) {
  startSim("NV310", {"--ip", "127.0.109.2"});
  usePort(sim->slavePath());
  // Connect returns at link mode; the attach then runs under Timer1.
  runConnection([&] { return w->SerialState == ssLinkMode; }, 10000, {}, false);
  ASSERT_EQ(w->SerialState, ssLinkMode);
  // The attach processes events right after the box acknowledged it; a zero-time timer
  // runs at that very point.
  bool clicked = false;
  QTimer atAttach;
  atAttach.setInterval(0);
  QObject::connect(&atAttach, &QTimer::timeout, [&] {
    // The text must match the status line letter for letter. The latch allows one click only,
    // since a second would start a new connection.
    if (!clicked && status() == "attached box, wating for 2nd acknowledge") {
      clicked = true;
      w->Bt_StartStop->click();
    }
  });
  atAttach.start();
  // The click happens inside the attach, which is still on the stack and carries on when the click
  // returns. Its own abort text is therefore the sign that it has finished.
  const bool ended = waitFor([&] { return clicked && status() == kAborted; }, 15000);
  atAttach.stop();
  ASSERT_TRUE(clicked) << status();
  EXPECT_TRUE(ended) << "the attach ends through its failed NOP checks: " << status();
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("attach"), 1u);
  EXPECT_EQ(t.count("pkt-rx", {{"name", "NOP"}}), 0u) << "nothing is sent after Disconnect";
  ExpectDisconnected(w);
}

TEST_F(ConnectTest, DisconnectInsideTheHandshakesOwnEventProcessing) {
  struct Case {
    const char* name;
    int n;
    // Evaluated at each timer tick; the first time it holds decides where Disconnect strikes.
    std::function<bool()> at;
  };
  const Case cases[] = {
      {"the first banner", 111, [&] { return !w->BoxType.empty(); }},
      {"the end of the upload", 112,
       [&] { return status() == "upload completed, waiting for acknowledge..."; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loopback lo(c.n);
    startSim("NV310", {"--ip", lo.box});
    usePort(sim->slavePath());
    // A zero-time timer runs in every event processing, also in the handshake's own.
    bool clicked = false;
    QTimer now;
    now.setInterval(0);
    QObject::connect(&now, &QTimer::timeout, [&] {
      // With the flag at 1 the button means Disconnect; at 0 the same click would start a
      // connection.
      if (!clicked && flag() == 1 && c.at()) {
        clicked = true;
        w->Bt_StartStop->click();
      }
    });
    now.start();
    // A way out if the awaited point never comes: Connect would stay in its loop, so the
    // connection is ended after 15 seconds and the check of clicked fails.
    QTimer::singleShot(15000, [&] {
      if (flag() == 1) w->Bt_StartStop->click();
    });
    w->Bt_StartStop->click();  // Connect returns after the Disconnect
    // The condition never holds, so this just processes events for 300 ms and lets anything left
    // over from the ended connection act before the state is checked.
    waitFor([] { return false; }, 300);
    now.stop();
    ASSERT_TRUE(clicked);
    ExpectDisconnected(w);
    sim.reset();
  }
}

TEST_F(ConnectTest, ASecondClickWhileThePortOpensIsIgnored) {
  PtyPair pty;
  usePort(pty.slavePath());
  bool nestedDone = false;
  int flagThen = -1;
  std::string statusThen = "?";
  bool samePort = false;
  bool portOpenThen = false;
  // The first events Connect processes are those of its port opening.
  QTimer::singleShot(0, [&] {
    // The address is kept to tell whether the nested click replaced the port object.
    SerialLine* before = w->SerialPort.get();
    w->Bt_StartStop->click();
    nestedDone = true;
    flagThen = flag();
    statusThen = status();
    samePort = before == w->SerialPort.get();
    portOpenThen = w->SerialPort && w->SerialPort->isOpen();
  });
  bool bannerSent = false;
  std::string fromPc;
  const bool works = runConnection(
      [&] {
        if (!bannerSent && status() == kPrepared) {
          // The test plays the box here. The banner is sent once, and tried again at the next tick
          // if the write did not succeed.
          bannerSent = pty.write(FamilyBanner("NV9120"));
        }
        // The word may arrive in pieces, so what was read is gathered over the ticks before it is
        // searched.
        fromPc += pty.readSome(64, 0);
        return fromPc.find(kEntryWord) != std::string::npos;
      },
      5000);
  EXPECT_TRUE(nestedDone);
  EXPECT_EQ(flagThen, 0) << "the second click came while the port was being opened";
  EXPECT_EQ(statusThen, "");
  EXPECT_TRUE(samePort) << "the second click made a port of its own";
  EXPECT_TRUE(portOpenThen);
  ASSERT_TRUE(works) << "the port no longer carries the handshake";
  // Stricter than the search that ended the run: no other byte may have been sent before or after
  // the word.
  EXPECT_EQ(fromPc, kEntryWord);
  // The banner carries the name as N, NUL, V9120; the NUL must be gone from the stored type.
  EXPECT_EQ(w->BoxType, "NV9120");
  ExpectDisconnected(w);
}

// ---- The box-address check -----------------------------------------------------------

TEST_F(ConnectTest, SomethingAnsweringAtTheBoxAddressIsCheckedByItsArpLine) {
  SKIP_WITHOUT_ICMP();
  PtyPair pty;
  pty.holdSlave();
  usePort(pty.slavePath());
  const std::string box = "127.0.110.10";  // answers ICMP echo, as every loopback address
  const std::string warning = "There is something alive with the ip " + box +
                              "\r\nin your network which is not a Norvabox.\r\nTavrix may not work properly.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> arp;  // empty: the kernel's own table
    std::string mac;
    bool warns;
  };
  const Case cases[] = {
      {"maker's prefix, a longer address after it", {{box, "02:4e:56:01:02:03"}, {box + "0", "0a:11:22:33:44:55"}},
       "02-4e-56-01-02-03", false},
      {"a longer address with the prefix before it", {{box + "0", "02:4e:56:01:02:03"}, {box, "0a:11:22:33:44:55"}},
       "0a-11-22-33-44-55", true},
      {"upper-case digits", {{box, "02:4E:56:AB:CD:EF"}}, "02-4E-56-AB-CD-EF", false},
      {"another first byte", {{box, "12:4e:56:01:02:03"}}, "12-4e-56-01-02-03", true},
      {"no line for it (loopback has no ARP entry)", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w->dialogs().shown.clear();
    w->ArpTablePath = c.arp.empty() ? std::string("/proc/net/arp") : arpFixture(c.arp);
    useNet("127.0.110.1", box);
    DebugLevel = 1;  // "Found MAC" is a level-1 line
    const bool prepared = runConnection([&] { return status() == kPrepared; }, 5000);
    DebugLevel = 0;
    ASSERT_TRUE(prepared) << status();
    // With no ARP line the MAC is empty, and the expected text has two spaces in a row after
    // "MAC".
    EXPECT_TRUE(logHas("Found MAC " + c.mac + " for IP " + box)) << logText();
    if (c.warns) {
      EXPECT_EQ(shownTexts(Dialogs::Kind::Warning), std::vector<std::string>{warning});
    } else {
      // Dialogs of every kind count here, so an error in place of the warning would fail too.
      EXPECT_EQ(shownAll(), "");
    }
    ExpectDisconnected(w);
  }
}

}  // namespace
