// The ping and the erase of the OS area against the box simulator: the verdict in the log,
// the question, the lock bits, the erased flash and its failures.
#include <QAction>
#include <QMenu>
#include <QProgressBar>

#include "tests/workflows/workflow_fixture.h"

namespace {

// Compared letter for letter with the log, the status line and the question. kErasing also marks
// the phase in which the spies look at the window or press Disconnect.
const std::string kPingOk = "Ping result: OK, box is alive and speaking to us ;-)";
const std::string kPingNotOk = "Ping result: NOT OK!!!";
const std::string kEraseQuestion = "Really erase entire flash without Bmon?";
const std::string kErasing = "erasing complete flash (without bmon stage of course)...";
const std::string kErased = "OK, flash erased";
const std::string kEraseFailed = "ERROR, flash-erase failed, box will be unusable now!!";
const std::string kLockFailed = "ERROR resetting lock-bits!!";

// ---- Ping ------------------------------------------------------------------------------

class PingAnswered : public WorkflowTest, public ::testing::WithParamInterface<bool> {};

// Runs once per link. Markers are set before the click and read after it, which separates what the
// ping changes (PingOk and the log) from what it must leave alone (status line, bar and dialogs).
TEST_P(PingAnswered, IsOkInTheLogOnly) {
  const bool net = GetParam();
  if (net) SKIP_WITHOUT_ICMP();
  startBox("NV310", {}, net);
  DebugLevel = 1;
  std::string statusAfter, panelAfter;
  int progressAfter = -1, ackTimeout = -1, transport = -1;
  bool pingOk = false, buttonsBack = false;
  const bool attached = whileAttached([&] {
    // Cleared first, so a true afterwards comes from this ping and not from the attach.
    LinkContext.PingOk = false;
    w->PB_Progress->setValue(42);
    w->Bt_Ping->click();
    statusAfter = status();
    panelAfter = U8(w->StatusPanel(2)->text());
    progressAfter = w->PB_Progress->value();
    pingOk = LinkContext.PingOk;
    ackTimeout = LinkContext.AckTimeout;
    transport = LinkContext.Transport;
    buttonsBack = workflowButtonsEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_TRUE(pingOk);
  // The full list is compared: the answer's value, then the verdict, and nothing else.
  EXPECT_EQ(newLogTexts(), (std::vector<std::string>{
                               "server: got NOP, result: " + std::to_string(NopAnswer), kPingOk}))
      << logText();
  EXPECT_TRUE(stampedLine(kPingOk));
  EXPECT_EQ(statusAfter, kAttached) << "the status line is left alone";
  EXPECT_EQ(progressAfter, 42);
  EXPECT_EQ(shownAll(), "") << "no message box";
  EXPECT_EQ(ackTimeout, 1);
  EXPECT_TRUE(buttonsBack);
  EXPECT_EQ(transport, net ? TRANSPORT_UDP : TRANSPORT_SERIAL);
  const auto nops = newTrace("pkt-rx", {{"name", "NOP"}});
  // newTrace() leaves out the NOP that belongs to the attach, so the single event is the ping
  // itself, sent once without a repeat.
  ASSERT_EQ(nops.size(), 1u);
  EXPECT_EQ(nops[0].get("via"), net ? "udp" : "serial");
}

INSTANTIATE_TEST_SUITE_P(Link, PingAnswered, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Network" : "Serial"; });

class PingTest : public WorkflowTest {};

// An earlier acknowledgement may have left NopAnswer in AckValue; a ping that then goes
// unanswered must not take that for an answer.
TEST_F(PingTest, ABoxThatStopsAnsweringIsNotOk) {
  // The box hears the attach and its NOP (packets 1 and 2), then the ping's NOP stalls it.
  startBox("NV310", {"--fault", "stall=12,3"}, false);
  DebugLevel = 1;
  bool pingOk = true, buttonsBack = false;
  qint64 tookMs = 0;
  const bool attached = whileAttached([&] {
    // Both values are preset to the wrong outcome: AckValue looks like an answer and PingOk claims
    // success. The ping has to turn PingOk to false by itself, on the ground that its request
    // failed.
    LinkContext.AckValue = NopAnswer;
    LinkContext.PingOk = true;
    QElapsedTimer t;
    t.start();
    w->Bt_Ping->click();
    tookMs = t.elapsed();
    pingOk = LinkContext.PingOk;
    buttonsBack = workflowButtonsEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_TRUE(newLogHas("server: got NOP, result: " + std::to_string(NopAnswer)))
      << "the value was left, the request still failed";
  EXPECT_FALSE(pingOk);
  EXPECT_TRUE(stampedLine(kPingNotOk)) << logText();
  EXPECT_FALSE(newLogHas(kPingOk));
  EXPECT_TRUE(newLogHas("server: retry  7"));
  EXPECT_TRUE(newLogHas("timeout resending packets.."));
  EXPECT_EQ(shownAll(), "");
  EXPECT_TRUE(buttonsBack);
  // The lower limit allows half a second of slack on seven waits. The upper one stays below the
  // box's 12-second stall, so the ping gave up while the box was still silent and no late answer
  // ended it.
  EXPECT_GE(tookMs, 6500) << "seven waits of one second";
  EXPECT_LT(tookMs, 11000);
  EXPECT_EQ(newTrace("stall").size(), 1u) << "the stall came with the ping";
}

// ---- Erase -----------------------------------------------------------------------------

class EraseTest : public WorkflowTest {};

TEST_F(EraseTest, AnsweredNoSendsNothing) {
  startBox("NV310", {}, false);
  std::string statusAfter;
  int progressAfter = -1;
  bool buttonsBack = false;
  const bool attached = whileAttached([&] {
    // Marks that a started erase would overwrite with its own text and progress.
    w->Lb_Status->setText("before");
    w->PB_Progress->setValue(37);
    w->Bt_FlashErase->click();  // nothing queued: the question is answered No
    statusAfter = status();
    progressAfter = w->PB_Progress->value();
    buttonsBack = workflowButtonsEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  // Stops here if no question came, since the next lines read the first entry.
  ASSERT_EQ(w->dialogs().shown.size(), 1u);
  EXPECT_EQ(w->dialogs().shown[0].kind, Dialogs::Kind::Confirmation);
  EXPECT_EQ(U8(w->dialogs().shown[0].text), kEraseQuestion);
  EXPECT_EQ(statusAfter, "before");
  EXPECT_EQ(progressAfter, 37);
  EXPECT_TRUE(buttonsBack);
  EXPECT_TRUE(newTrace("pkt-rx").empty()) << "no request went to the box";
}

// Follows one erase from the question to the flash file. The spy watches the window during the
// click, the trace gives the order of the box's actions, and the file shows afterwards which bytes
// changed.
TEST_F(EraseTest, AnsweredYesErasesTheOsAreaAndKeepsTheBootMonitor) {
  sim = std::make_unique<BoxSimRunner>();
  const std::string flashFile = sim->file("flash.bin");
  const std::vector<uint8_t> before = PatternFlash(0x5EED);
  WriteBytes(flashFile, before);
  lo = freeLoopbackPair();
  // At 20 ms for each of the 62 blocks the erase lasts about 1.2 seconds, which gives the bar time
  // to show values between its ends.
  sim->start("NV310", {"--flash-file", flashFile, "--ip", lo.box, "--erase-ms", "20"});
  usePort(sim->slavePath());

  std::vector<int> bar;
  QObject::connect(w->PB_Progress, &QProgressBar::valueChanged, [&](int v) { bar.push_back(v); });
  std::string statusAfter;
  int progressAfter = -1, maxAfter = -1, ackTimeout = -1;
  bool buttonsBack = false, enabledDuring = false, sawErasing = false;
  const bool attached = whileAttached([&] {
    // Drops the values that the attach may have sent to the bar, so that an intermediate one found
    // below belongs to the erase.
    bar.clear();
    w->dialogs().pushAnswer(true);
    Spy spy([&] {
      if (status() != kErasing) return;
      sawErasing = true;
      // The flag is sticky: one moment with an enabled button or menu is enough to fail the test,
      // even if it was disabled again later.
      enabledDuring =
          enabledDuring || workflowButtonsEnabled() || w->Datei1->menuAction()->isEnabled();
    });
    w->Bt_FlashErase->click();
    statusAfter = status();
    progressAfter = w->PB_Progress->value();
    maxAfter = w->PB_Progress->maximum();
    ackTimeout = LinkContext.AckTimeout;
    buttonsBack = workflowButtonsEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(statusAfter, kErased) << logText();
  EXPECT_EQ(maxAfter, 100);
  EXPECT_EQ(progressAfter, 100);
  EXPECT_TRUE(stampedLine(kErasing)) << logText();
  EXPECT_TRUE(stampedLine(kErased));
  ASSERT_EQ(w->dialogs().shown.size(), 1u) << shownAll() << "only the question, no outcome box";
  EXPECT_EQ(ackTimeout, 1);
  EXPECT_TRUE(buttonsBack);
  EXPECT_TRUE(sawErasing);
  EXPECT_FALSE(enabledDuring) << "buttons and menus stay disabled while the box erases";
  // The box's progress moved the bar between the start at 0 and the end at 100.
  EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int v) { return v > 0 && v < 100; }));

  // The lock bits: cleared, then the boot monitor's two blocks protected again, before the
  // erase of exactly the OS area.
  std::vector<std::string> order;
  // Both kinds of event go into one list, because their order relative to each other is the point.
  // Two separate queries would each be right even if the erase came before the protection.
  for (const TraceEvent& e : sim->trace().events()) {
    if (e.name == "lockbits")
      order.push_back("lock " + e.get("flag") + " " + e.get("addr") + " " + e.get("result"));
    if (e.name == "flash-erase")
      order.push_back("erase " + e.get("addr") + " " + e.get("len") + " " + e.get("result"));
  }
  // The erase ends where protection begins: 0x7F800000 + 8126464 = 0x7FFC0000, the first of the
  // two protected blocks. The second follows 0x20000 bytes later. Flag 0 clears and flag 1 sets
  // the lock.
  EXPECT_EQ(order,
            (std::vector<std::string>{"lock 0 0x7F800000 1", "lock 1 0x7FFC0000 1",
                                      "lock 1 0x7FFE0000 1", "erase 0x7F800000 8126464 ok"}));
  // A request that was sent again would have to name the same range, so each one is checked.
  for (const TraceEvent& e : newTrace("pkt-rx", {{"name", "FLASHERASE"}})) {
    EXPECT_EQ(e.num("addr"), static_cast<uint32_t>(kFlashBase));
    EXPECT_EQ(e.num("count"), kOsSize);
  }

  // The simulator is ended before its flash file is read, and the exit code must be 0 for the
  // content to count.
  ASSERT_EQ(sim->stop(), 0) << sim->stderrText();
  const std::vector<uint8_t> after = ReadBytes(flashFile);
  // Needed before the comparisons below, which step through both vectors with the same offsets.
  ASSERT_EQ(after.size(), before.size());
  // The count must equal the length of the range, so a single byte other than 0xFF fails it.
  EXPECT_EQ(std::count(after.begin(), after.begin() + kOsSize, uint8_t{0xFF}), kOsSize)
      << "the OS area is erased";
  EXPECT_TRUE(std::equal(after.begin() + kOsSize, after.end(), before.begin() + kOsSize))
      << "the boot monitor's blocks are untouched";
}

// What the erase makes of the box's answers.
struct EraseCase {
  const char* name;
  std::vector<std::string> args;
  std::string status;
  int progress;
  // A full run makes three requests: one that clears and two that protect. Fewer mean that the
  // erase was given up on the way, and then eraseRequests must be 0.
  size_t lockRequests;
  size_t eraseRequests;
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class EraseAnswer : public WorkflowTest, public ::testing::WithParamInterface<EraseCase> {};

// Each case gets the answer Yes, so the outcome depends on the box's replies alone. The request
// counts show at which step the program stopped, which the status text by itself would not prove.
TEST_P(EraseAnswer, DecidesTheOutcome) {
  const EraseCase& c = GetParam();
  startBox("NV310", c.args, false);
  std::string statusAfter;
  int progressAfter = -1;
  bool buttonsBack = false;
  const bool attached = whileAttached([&] {
    w->dialogs().pushAnswer(true);
    w->Bt_FlashErase->click();
    statusAfter = status();
    progressAfter = w->PB_Progress->value();
    buttonsBack = workflowButtonsEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(statusAfter, c.status) << logText();
  EXPECT_TRUE(stampedLine(c.status));
  EXPECT_EQ(progressAfter, c.progress);
  EXPECT_EQ(w->dialogs().shown.size(), 1u) << shownAll();
  EXPECT_TRUE(buttonsBack);
  EXPECT_EQ(newTrace("pkt-rx", {{"name", "LOCKBITS"}}).size(), c.lockRequests);
  EXPECT_EQ(newTrace("pkt-rx", {{"name", "FLASHERASE"}}).size(), c.eraseRequests);
}

// An erase counts as done when the answer is at least the length: 8126464 and 8126465 pass,
// 8126463 fails. In the last case the answer 0 to the clearing request is tolerated, but 0 to the
// first protection stops everything, hence two lock requests and no erase.
INSTANTIATE_TEST_SUITE_P(
    Box, EraseAnswer,
    ::testing::Values(
        EraseCase{"ExactlyTheLength", {"--fault", "ack=erase:len"}, kErased, 100, 3, 1},
        EraseCase{"MoreThanTheLength", {"--fault", "ack=erase:len+1"}, kErased, 100, 3, 1},
        EraseCase{"OneByteLess", {"--fault", "ack=erase:len-1"}, kEraseFailed, 0, 3, 1},
        // The lock bits do not clear: the box refuses the erase of locked blocks.
        EraseCase{
            "LockedFlash", {"--locked", "all", "--fault", "lock-stuck"}, kEraseFailed, 0, 3, 1},
        // Protecting the boot monitor failed: nothing may be erased.
        EraseCase{"ProtectionFailed", {"--fault", "ack=lockbits:0"}, kLockFailed, 0, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EraseTest, DisconnectDuringTheEraseEndsWithItsError) {
  startBox("NV310", {"--erase-ms", "200"}, false);  // 62 blocks: about 12 seconds
  std::string statusAfter;
  int progressAfter = -1;
  bool eraseHidden = false, menusBack = false;
  const bool attached = whileAttached([&] {
    w->dialogs().pushAnswer(true);
    // The click waits for a bar above 0, so the box has begun to erase when the Disconnect comes.
    // After that flag() is no longer 1, which keeps the spy from pressing the button again.
    Spy spy([&] {
      if (flag() == 1 && status() == kErasing && w->PB_Progress->value() > 0)
        w->Bt_StartStop->click();
    });
    w->Bt_FlashErase->click();
    statusAfter = status();
    progressAfter = w->PB_Progress->value();
    // Read inside the callback, so it shows the window as the Disconnect pressed by the spy left
    // it.
    eraseHidden =
        w->Bt_FlashErase->isHidden() && w->Bt_Ping->isHidden() && w->Bt_Backup->isHidden();
    menusBack = w->Datei1->menuAction()->isEnabled() && w->Language1->menuAction()->isEnabled();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(statusAfter, kEraseFailed) << logText();
  EXPECT_TRUE(stampedLine(kEraseFailed));
  EXPECT_EQ(progressAfter, 0);
  EXPECT_TRUE(eraseHidden) << "Disconnect cleared the model";
  EXPECT_TRUE(menusBack);
  // The one dialog is the question. The failure is reported in the status line and the log without
  // a message box of its own.
  EXPECT_EQ(w->dialogs().shown.size(), 1u) << shownAll();
}

}  // namespace
