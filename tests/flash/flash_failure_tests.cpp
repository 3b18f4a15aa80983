// A flash that fails, step by step; Disconnect in the middle; the image that cannot be
// opened or is too big; the transfer panel; the lock bits on their own; the acknowledge
// wait of each step.
#include <sys/stat.h>
#include <unistd.h>

#include <QProgressBar>
#include <regex>

#include "tests/flash/flash_fixture.h"

namespace {

// ---- each step failing --------------------------------------------------------------------

constexpr int32_t kSmallSize = 2 * kBlockSize + 0x8000 + 777;  // EraseStart 0x60000

struct StepFailure {
  const char* name;
  std::vector<std::string> args;  // the box's faults
  bool answerYes;                 // to the erase question
  std::string text;               // status line and error box
  bool logged;                    // the text also went to the log
  const char* lastRequest;        // the box got nothing after it
};
void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class FlashStepFails : public FlashTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(FlashStepFails, ShowsTheStepsTextAndEndsCleanly) {
  const StepFailure& c = GetParam();
  startBox("NV310", c.args);
  const std::string path = writeFile("image.img", MakeImage(kSmallSize, 5));
  std::vector<std::string> boxes;
  std::string endStatus, endPanel2;
  int endProgress = -1, endAck = -1;
  bool endFlash = false;
  whileAttached([&] {
    clickFlash(path, c.answerYes);
    boxes = boxesSinceClick();
    endStatus = status();
    endPanel2 = U8(w->StatusPanel(2)->text());
    endProgress = w->PB_Progress->value();
    endAck = LinkContext.AckTimeout;
    endFlash = w->Bt_Flash->isEnabled();
  });
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "error:" + c.text}));
  EXPECT_EQ(endStatus, c.text);
  EXPECT_EQ(loggedStep(c.text), c.logged) << logText();
  EXPECT_FALSE(logHas("OK, flash-copy succeeded"));
  EXPECT_EQ(endProgress, 0);
  EXPECT_EQ(endPanel2, "");
  EXPECT_EQ(endAck, 1);
  EXPECT_TRUE(endFlash) << "the box is still attached: the buttons are back";

  const std::vector<std::string> req = requestNames(sim->trace());
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back(), c.lastRequest) << "nothing is sent after the failed step";
}

const std::string kSizeMinus1 = std::to_string(kSmallSize - 1);

const std::string kEraseFailed = "ERROR, flash-erase failed, box will be unusable now!!";

// clang-format off
const StepFailure kStepFailures[] = {
  {"RamCrcWrong",    {"--fault", "bad-crc"},         false, "ERROR, memCRC32 from box not equal local CRC32!!", true,  "CALCCRC32"},
  // 0xFFFFFFFF cannot be told from a failed request.
  {"RamCrcAllOnes",  {"--fault", "ack=crc:-1"},      false, "ERROR while getting memCRC32 from box!!",          true,  "CALCCRC32"},
  {"LockBitsNotSet", {"--fault", "ack=lockbits:0"},  false, "ERROR resetting lock-bits!!",                      false, "LOCKBITS"},
  {"EraseShort",     {"--fault", "ack=erase:len-1"}, false, kEraseFailed,                                       true,  "FLASHERASE"},
  {"CopyShort",      {"--fault", "ack=copy:len-1"},  false,
   "ERROR, flash-copy failed (RC=" + kSizeMinus1 + "), box will be unusable now!!",                                 true,  "FLASHCOPY"},
  // The flash stays locked, and the box claims the erase and the copy anyway: only the
  // flash's CRC tells.
  {"FlashCrcWrong",  {"--locked", "all", "--fault", "lock-stuck", "--fault", "ack=erase:len", "--fault", "ack=copy:len"},
                                                     false, "ERROR, CRC32 on flash from box not equal local CRC32!!", true, "CALCCRC32"},
  // The first erase is acknowledged with the image's size, the optional one with less
  // than its own.
  {"OptionalEraseShort", {"--fault", "ack=erase:" + std::to_string(kSmallSize)},
                                                     true,  kEraseFailed,                                       true,  "FLASHERASE"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, FlashStepFails, ::testing::ValuesIn(kStepFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock bits failing stop at the first block that could not be protected.
TEST_F(FlashTest, LockBitsFailingStopAtTheFirstBlock) {
  startBox("NV310", {"--fault", "ack=lockbits:0"});
  const std::string path = writeFile("image.img", MakeImage(kSmallSize, 5));
  whileAttached([&] { clickFlash(path); });
  const auto locks = sim->trace().all("pkt-rx", {{"name", "LOCKBITS"}});
  ASSERT_EQ(locks.size(), 2u) << "the clear, then the first set";
  EXPECT_EQ(locks[0].get("flag") + " " + locks[0].get("addr"), "0 0x7F800000");
  EXPECT_EQ(locks[1].get("flag") + " " + locks[1].get("addr"), "1 0x7FFC0000");
  EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "FLASHERASE"}}), 0u);
}

TEST_F(FlashTest, ImageLargerThanTheOsAreaIsRefusedBeforeAnythingIsSent) {
  startBox("NV310");
  const std::string path = writeFile("big.img", MakeImage(kNorOsSize + 1, 2));
  std::vector<std::string> boxes;
  int progressBefore = -1, progressAfter = -2;
  whileAttached([&] {
    w->PB_Progress->setValue(w->PB_Progress->maximum() / 2);
    progressBefore = w->PB_Progress->value();
    clickFlash(path, true);
    boxes = boxesSinceClick();
    progressAfter = w->PB_Progress->value();
  });
  EXPECT_EQ(boxes, std::vector<std::string>{"error:file to big!"}) << "no erase question either";
  EXPECT_TRUE(loggedStep("file to big!"));
  EXPECT_EQ(progressAfter, progressBefore) << "the size check leaves the progress bar";
  EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "UPLOAD"}}), 0u);
}

TEST_F(FlashTest, CancelledOrUnopenableImage) {
  startBox("NV310");
  struct Result {
    std::vector<std::string> boxes;
    std::string status;
    int logLines = 0;
    bool flashEnabled = false;
  };
  Result cancelled, missing, folder, fifo;
  int linesBefore = 0;
  std::string statusBefore;
  whileAttached([&] {
    statusBefore = status();
    linesBefore = w->memoSink()->lineCount();
    shownBefore = w->dialogs().shown.size();
    w->Bt_Flash->click();  // nothing chosen in the open dialog
    cancelled = {boxesSinceClick(), status(), w->memoSink()->lineCount(), w->Bt_Flash->isEnabled()};
    clickFlash(tmpPath("no-such.img"));
    missing = {boxesSinceClick(), status(), 0, w->Bt_Flash->isEnabled()};
    clickFlash(tmpPath(""));
    folder = {boxesSinceClick(), status(), 0, w->Bt_Flash->isEnabled()};
    // A named pipe with no writer would block the open for good.
    const std::string pipe = tmpPath("pipe.img");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    clickFlash(pipe);
    fifo = {boxesSinceClick(), status(), 0, w->Bt_Flash->isEnabled()};
  });
  EXPECT_TRUE(cancelled.boxes.empty());
  EXPECT_EQ(cancelled.status, statusBefore);
  EXPECT_EQ(cancelled.logLines, linesBefore) << "nothing logged";
  EXPECT_TRUE(cancelled.flashEnabled);

  EXPECT_EQ(missing.status, "ERROR opening File 2");
  EXPECT_EQ(missing.boxes, std::vector<std::string>{"error:ERROR opening File 2"});
  EXPECT_TRUE(loggedStep("ERROR opening File 2"));
  EXPECT_TRUE(missing.flashEnabled);
  EXPECT_EQ(folder.status, "ERROR opening File 21") << "a folder is no image";
  EXPECT_EQ(folder.boxes, std::vector<std::string>{"error:ERROR opening File 21"});
  EXPECT_EQ(fifo.status, "ERROR opening File " + std::to_string(EINVAL)) << "only a file is an image";
  EXPECT_TRUE(fifo.flashEnabled);
  EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "UPLOAD"}}), 0u);
}

// ---- an image file that changes under the upload -----------------------------------------

// The size taken at the start holds: a file that grows is uploaded only that far, a file
// that shrinks ends the upload instead of waiting for bytes that never come.
TEST_F(FlashTest, ImageFileChangingDuringTheUpload) {
  startBox("NV310");
  const std::vector<uint8_t> img = MakeImage(5 * 1024 + 100, 13);
  const std::string path = writeFile("image.img", img);
  std::vector<std::string> grownBoxes, shrunkBoxes;
  std::string shrunkStatus;
  size_t uploadsBeforeShrink = 0;
  whileAttached([&] {
    // The first events of the upload come before its first block is read.
    bool changed = false;
    startSampling();
    onSample = [&](const Sample& s) {
      if (changed || s.status != "Uploading file to box...") return;
      changed = true;
      std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, 'x');
    };
    clickFlash(path);
    grownBoxes = boxesSinceClick();
    writeFile("image.img", img);
    uploadsBeforeShrink = sim->trace().count("pkt-rx", {{"name", "UPLOAD"}});
    changed = false;
    onSample = [&](const Sample& s) {
      if (changed || s.status != "Uploading file to box...") return;
      changed = true;
      ::truncate(path.c_str(), 1500);
    };
    clickFlash(path);
    stopSampling();
    shrunkBoxes = boxesSinceClick();
    shrunkStatus = status();
  });
  EXPECT_EQ(grownBoxes,
            (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                      "info:Box was flashed successfully"}));
  const TraceLog t = sim->trace();
  const auto uploads = t.all("pkt-rx", {{"name", "UPLOAD"}});
  ASSERT_EQ(uploadsBeforeShrink, 6u);
  EXPECT_EQ(uploads[5].num("count"), 100) << "the grown file's extra bytes stay at home";

  const std::string text = "ERROR [file ended early], upload aborted!";
  EXPECT_EQ(shrunkStatus, text);
  EXPECT_EQ(shrunkBoxes,
            (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                      "error:" + text}));
  ASSERT_EQ(uploads.size(), 8u) << "1024 and 476 bytes were left of the shrunk file";
  EXPECT_EQ(uploads[7].num("count"), 476);
}

// ---- Disconnect inside the workflow ------------------------------------------------------

// A line paced like a real one, so the upload lasts a few seconds and shows its panel.
const std::vector<std::string> kPaced = {"--pace", "115200"};
constexpr int32_t kPacedSize = 40 * 1024;

TEST_F(FlashTest, DisconnectDuringTheUploadEndsWithText19) {
  startBox("NV310", kPaced);
  const std::string path = writeFile("image.img", MakeImage(kPacedSize, 9));
  std::vector<std::string> boxes;
  std::string endStatus;
  bool clicked = false, endFlash = true, endMenu = false;
  int endFlag = -1, endAck = -1;
  std::string endPanel2 = "x";
  whileAttached([&] {
    startSampling();
    onSample = [&](const Sample& s) {
      if (!clicked && s.status == "Uploading file to box..." && s.progress > 0) {
        clicked = true;
        w->Bt_StartStop->click();
      }
    };
    clickFlash(path);
    stopSampling();
    boxes = boxesSinceClick();
    endStatus = status();
    endFlash = w->Bt_Flash->isEnabled();
    endMenu = w->Datei1->menuAction()->isEnabled();
    endFlag = flag();
    endAck = LinkContext.AckTimeout;
    endPanel2 = U8(w->StatusPanel(2)->text());
  });
  ASSERT_TRUE(clicked) << "the upload never showed its progress";
  const std::string text = "ERROR [link stopped], upload aborted!";
  EXPECT_EQ(endStatus, text);
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "error:" + text}));
  EXPECT_TRUE(loggedStep(text));
  EXPECT_EQ(endFlag, 0);
  EXPECT_FALSE(endFlash) << "no box attached any more";
  EXPECT_TRUE(endMenu) << "the menus come back after Disconnect";
  EXPECT_EQ(endAck, 1);
  EXPECT_EQ(endPanel2, "");
  const TraceLog t = sim->trace();
  EXPECT_LT(t.count("pkt-rx", {{"name", "UPLOAD"}}), static_cast<size_t>(kPacedSize / 1024));
  EXPECT_EQ(t.count("pkt-rx", {{"name", "CALCCRC32"}}), 0u);
}

// A Disconnect right after the copy empties the model's record; the flash CRC must still be
// asked for (and fail), not be skipped into a success report.
TEST_F(FlashTest, DisconnectAfterTheCopyFailsTheFlashCheckInsteadOfReportingSuccess) {
  startBox("NV310");
  const std::string path = writeFile("image.img", MakeImage(kSmallSize, 4));
  std::vector<std::string> boxes;
  std::string endStatus;
  bool clicked = false;
  whileAttached([&] {
    startSampling();
    onSample = [&](const Sample& s) {
      if (!clicked && s.status == "box is flashing from its memory..." && s.progressMax == 100 &&
          s.progress == 100) {
        clicked = true;
        w->Bt_StartStop->click();
      }
    };
    clickFlash(path, true);
    stopSampling();
    boxes = boxesSinceClick();
    endStatus = status();
  });
  ASSERT_TRUE(clicked) << "no event processing after the copy";
  const std::string text = "ERROR while getting flashCRC32 from box!!";
  EXPECT_EQ(endStatus, text);
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "error:" + text}));
  EXPECT_FALSE(logHas("OK, flash-copy succeeded"));
}

// ---- the transfer panel --------------------------------------------------------------------

TEST_F(FlashTest, TransferPanelShowsRateAndTimeLeftOnceASecond) {
  startBox("NV310", kPaced);
  const std::string path = writeFile("image.img", MakeImage(kPacedSize, 8));
  std::vector<Sample> shown;
  bool everFilledAfterUpload = false;
  std::vector<std::string> boxes;
  whileAttached([&] {
    startSampling();
    onSample = [&](const Sample& s) {
      if (s.panel2.empty()) return;
      if (s.status != "Uploading file to box...") everFilledAfterUpload = true;
      if (shown.empty() || shown.back().panel2 != s.panel2 || shown.back().progress != s.progress)
        shown.push_back(s);
    };
    clickFlash(path);
    stopSampling();
    boxes = boxesSinceClick();
  });
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "info:Box was flashed successfully");
  EXPECT_FALSE(everFilledAfterUpload) << "panel 2 is cleared when the upload ends";
  ASSERT_GE(shown.size(), 2u) << "a paced upload of 40 blocks takes some seconds";

  const std::regex form(
      R"(uploading \((\d+) kb/s\)   approx\. (\d\d) minutes and (\d\d) seconds left)");
  for (const Sample& s : shown) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s.panel2, m, form)) << s.panel2;
    const int rate = std::stoi(m[1]);
    const int minutes = std::stoi(m[2]);
    const int seconds = std::stoi(m[3]);
    EXPECT_GE(rate, 5) << s.panel2;
    EXPECT_LE(rate, 12) << "at most the line's 11.25 KiB/s: " << s.panel2;
    EXPECT_EQ(minutes, 0);
    // The bar shows the bytes sent at the moment the panel was written; the texts follow
    // from them and the whole seconds since the start.
    const int64_t sent = s.progress;
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, kPacedSize);
    bool consistent = false;
    for (int64_t secs = 1; secs <= 6 && !consistent; ++secs) {
      const double perSec = static_cast<double>(sent) / static_cast<double>(secs);
      const auto r = static_cast<int64_t>(perSec / 1024.0);
      const auto left = static_cast<int64_t>(static_cast<double>(kPacedSize - sent) / perSec);
      consistent = r == rate && left / 60 == minutes && left % 60 == seconds;
    }
    EXPECT_TRUE(consistent) << s.panel2 << " after " << sent << " bytes";
  }
  // Once a second: consecutive displays lie at least ten blocks apart on this line.
  for (size_t i = 1; i < shown.size(); ++i)
    EXPECT_GE(shown[i].progress - shown[i - 1].progress, 8 * 1024);
}

// ---- the lock bits on their own ------------------------------------------------------------

TEST_F(FlashTest, ClearLockbitsClearsAllAndSetsTheBootMonitorBlocksOneByOne) {
  startBox("NV310");
  int32_t normal = -9, noProtected = -9;
  std::string normalStatus;
  size_t afterNormal = 0, afterNoProtected = 0;
  int ackAfter = -1;
  whileAttached([&] {
    LinkContext.AckTimeout = 2;  // the caller's choice; the lock bits keep it
    normal = w->doClearLockbits();
    ackAfter = LinkContext.AckTimeout;
    normalStatus = status();
    afterNormal = sim->trace().count("lockbits");
    // An OS area that reaches the end of the protected blocks leaves only the clear.
    const int32_t os = BoxInfo.NV_FLASHOSSIZE;
    BoxInfo.NV_FLASHOSSIZE = BoxInfo.ProtectEnd;
    noProtected = w->doClearLockbits();
    BoxInfo.NV_FLASHOSSIZE = os;
    afterNoProtected = sim->trace().count("lockbits");
    LinkContext.AckTimeout = 1;
  });
  EXPECT_EQ(normal, 0);
  EXPECT_EQ(normalStatus, "setting lockbits done...");
  EXPECT_EQ(ackAfter, 2);
  EXPECT_EQ(noProtected, 0);
  const auto locks = sim->trace().all("lockbits");
  ASSERT_EQ(afterNormal, 3u);
  ASSERT_EQ(afterNoProtected, 4u);
  EXPECT_EQ(locks[0].get("flag") + " " + locks[0].get("addr") + " " + locks[0].get("count"),
            "0 0x7F800000 1");
  EXPECT_EQ(locks[1].get("flag") + " " + locks[1].get("addr") + " " + locks[1].get("count"),
            "1 0x7FFC0000 1");
  EXPECT_EQ(locks[2].get("flag") + " " + locks[2].get("addr") + " " + locks[2].get("count"),
            "1 0x7FFE0000 1");
  EXPECT_EQ(locks[3].get("flag") + " " + locks[3].get("addr"), "0 0x7F800000");
  for (const TraceEvent& e : locks) EXPECT_EQ(e.get("result"), "1");
}

// ---- the acknowledge wait of a step ----------------------------------------------------------

// The box falls silent once, at one request, for less than that step's wait: the request
// goes out once. (With a one-second wait it would have been sent again.)
struct StepWait {
  const char* name;
  int packet;  // the box's count of received packets at that request
  int stallSecs;
  const char* request;
};
void PrintTo(const StepWait& c, std::ostream* os) { *os << c.name; }

class FlashStepWait : public FlashTest, public ::testing::WithParamInterface<StepWait> {};

TEST_P(FlashStepWait, RequestIsSentOnce) {
  const StepWait& c = GetParam();
  // Attach, NOP, three upload blocks: the RAM CRC is packet 6, the lock bits 7 to 9, the
  // erase 10.
  startBox("NV310",
           {"--fault", "stall=" + std::to_string(c.stallSecs) + "," + std::to_string(c.packet)});
  const std::string path = writeFile("image.img", MakeImage(3 * 1024, 6));
  std::vector<std::string> boxes;
  whileAttached([&] {
    clickFlash(path);
    boxes = boxesSinceClick();
  });
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "info:Box was flashed successfully");
  const TraceLog t = sim->trace();
  ASSERT_EQ(t.count("stall"), 1u);
  const auto all = t.all("pkt-rx");
  ASSERT_GE(all.size(), static_cast<size_t>(c.packet));
  EXPECT_EQ(all[c.packet - 1].get("name"), c.request) << "the stall hit another request";
  EXPECT_EQ(t.count("dup-request"), 0u);
  EXPECT_EQ(t.count("pkt-rx", {{"name", c.request}}), std::string(c.request) == "CALCCRC32"  ? 2u
                                                      : std::string(c.request) == "LOCKBITS" ? 3u
                                                                                             : 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, FlashStepWait,
                         ::testing::Values(StepWait{"RamCrcWaitsNineSeconds", 6, 3, "CALCCRC32"},
                                           StepWait{"LockBitsWaitTwoSeconds", 7, 1, "LOCKBITS"},
                                           StepWait{"EraseWaitsThreeSeconds", 10, 2, "FLASHERASE"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
