// A flash that succeeds: an image file on a box with lock bits, erase and flash verify, over
// the serial line and over loopback UDP, with and without the optional erase; the
// second-stage record on the NAND box; where the JFFS2 scan finds a file system.
#include <unistd.h>

#include <QProgressBar>
#include <regex>

#include "app/loaders/loaders.h"
#include "tests/flash/flash_fixture.h"

namespace {

// Runs flashes through the window against a simulated box and checks them from up to three sides:
// what the user saw, what the box received and what its flash holds afterwards. A test starts the
// box, does its clicks inside whileAttached and copies the window's state into locals there, since
// the connection has ended once that call returns; the expectations follow outside. The packet
// trace is read before flash(), which stops the box so that its flash file gets written. The scan
// table and the HTTP models end without looking at the flash.
const std::string kBmonTag = "NORVABOX BOOT MONITOR ";

// ---- an image file on the NOR box ---------------------------------------------------------

struct EraseAnswer {
  bool yes;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EraseAnswer; failures then print the answer instead of raw bytes.
void PrintTo(const EraseAnswer& c, std::ostream* os) { *os << (c.yes ? "Yes" : "No"); }

class FlashImage : public FlashTest, public ::testing::WithParamInterface<EraseAnswer> {};

TEST_P(FlashImage, WritesTheImageAndReprotectsTheBootMonitor) {
  const bool yes = GetParam().yes;
  startBox("NV310");
  // Three blocks and a bit: the last upload block is the remainder, the optional erase
  // starts at the first block boundary behind it.
  const int32_t size = 3 * kBlockSize + 12345;
  // MakeImage keeps the JFFS2 magic off the block starts, so the scan finds no file system and the
  // erase is offered from behind the image.
  const std::vector<uint8_t> img = MakeImage(size, 7);
  const std::string path = writeFile("image.img", img);

  // Differs from the 0 in force during the upload, so reading 2 at the end shows that the level
  // was put back.
  DebugLevel = 2;
  std::vector<std::string> boxes;
  std::string endStatus, endPanel2;
  // The start values are ones the expectations reject: -1 and -2 are unequal, so the full-bar
  // check can't pass if the body never ran.
  int endProgress = -1, endMax = -2, endAck = -1, endLevel = -1;
  bool endFlash = false, endMenu = true;
  whileAttached([&] {
    // Sampling encloses just the click, which returns when the workflow is over. A sample from the
    // idle window before or after it would show the Flash button enabled and fail the loop over
    // the samples.
    startSampling();
    clickFlash(path, yes);
    stopSampling();
    boxes = boxesSinceClick();
    endStatus = status();
    endPanel2 = U8(w->StatusPanel(2)->text());
    endProgress = w->PB_Progress->value();
    endMax = w->PB_Progress->maximum();
    endAck = LinkContext.AckTimeout;
    endLevel = DebugLevel;
    endFlash = w->Bt_Flash->isEnabled();
    endMenu = w->Datei1->menuAction()->isEnabled();
  });
  DebugLevel = 0;

  // What the user saw.
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "info:Box was flashed successfully"}));
  EXPECT_EQ(endStatus, "OK, flash-copy succeeded");
  EXPECT_EQ(endProgress, endMax);
  EXPECT_EQ(endPanel2, "");
  EXPECT_EQ(endAck, 1);
  EXPECT_EQ(endLevel, 2) << "the log threshold is back after the upload's 0";
  EXPECT_TRUE(endFlash) << "buttons back on, box still attached";
  EXPECT_FALSE(endMenu) << "menus stay off while a box is attached";
  // Without this an empty recording would let the loop below pass with nothing checked.
  ASSERT_FALSE(samples.empty());
  for (const Sample& s : samples) {
    EXPECT_FALSE(s.flashEnabled) << "while \"" << s.status << "\"";
    EXPECT_FALSE(s.menuEnabled);
  }

  // The user steps in the log, in order, each after the time of day.
  std::vector<std::string> steps = {"Uploading file to box...", "calculating CRC32 on STB...",
                                    "erasing flash...", "box is flashing from its memory...",
                                    "calculating CRC32 on STB's flash..."};
  // The optional erase runs after the verify of the copied image, so its step goes between that
  // CRC and the success line.
  if (yes) steps.push_back("\"flash erase\"...");
  steps.push_back("OK, flash-copy succeeded");
  for (const std::string& s : steps) EXPECT_TRUE(loggedStep(s)) << s << "\n" << logText();
  if (!yes) {
    EXPECT_FALSE(loggedStep("\"flash erase\"...")) << "no optional erase after No";
  }
  const std::string log = logText();
  size_t at = 0;
  // Each search starts where the previous step was found, which proves the order. None of the
  // texts is a prefix of another: the two CRC steps part after "STB", so the first can't stand in
  // for the second.
  for (const std::string& s : steps) {
    const size_t p = log.find(s, at);
    ASSERT_NE(p, std::string::npos) << s << " out of order";
    at = p;
  }
  // The scan's diagnostics and the lock bits' block lines.
  for (const char* l :
       {"imgSize 0x63039", "Found Jffs2 magic at 0x0", "BoxInfo.NV_FLASHOSSIZE 0x7c0000",
        "EraseStart 0x80000", "EraseSize 0x740000", "protecting block at 0x7FFC0000",
        "protecting block at 0x7FFE0000"})
    EXPECT_TRUE(logHas(l)) << l;
  EXPECT_FALSE(loggedStep("clearing lockbits...")) << "the lock bits set the status line only";

  // What the box received.
  const TraceLog t = sim->trace();
  // Uploads and acknowledgements are left out here, which keeps the expected list independent of
  // the image size.
  std::vector<std::string> req = requestNames(t);
  std::vector<std::string> want = {"ATTACH",   "NOP",        "CALCCRC32", "LOCKBITS", "LOCKBITS",
                                   "LOCKBITS", "FLASHERASE", "FLASHCOPY", "CALCCRC32"};
  if (yes) want.push_back("FLASHERASE");
  EXPECT_EQ(req, want);
  // With uploads included, a run of them folds into one entry, so the 397 requests take up index 2
  // only.
  EXPECT_EQ(requestNames(t, true)[2], "UPLOAD") << "the upload comes between NOP and CRC";

  const auto uploads = t.all("pkt-rx", {{"name", "UPLOAD"}});
  // 3 * 131072 + 12345 = 405561 bytes; 396 * 1024 = 405504, which leaves 57 for the last request.
  ASSERT_EQ(uploads.size(), 397u) << "396 blocks of 1024 and the rest";
  for (size_t k = 0; k < uploads.size(); ++k) {
    ASSERT_EQ(uploads[k].num("addr"), kRamBase + 1024 * static_cast<int64_t>(k)) << k;
    ASSERT_EQ(uploads[k].num("count"), k + 1 < uploads.size() ? 1024 : 57) << k;
  }
  const auto crcs = t.all("pkt-rx", {{"name", "CALCCRC32"}});
  ASSERT_EQ(crcs.size(), 2u);
  // The first CRC covers the upload in RAM before anything is erased, the second the copy in
  // flash, both over the exact image length.
  EXPECT_EQ(crcs[0].num("addr"), kRamBase);
  EXPECT_EQ(crcs[0].num("count"), size);
  EXPECT_EQ(crcs[1].num("addr"), kFlashBase);
  EXPECT_EQ(crcs[1].num("count"), size);

  const auto locks = t.all("lockbits");
  ASSERT_EQ(locks.size(), 3u);
  // Flag 0 goes once to the flash base before the erase. Flag 1 then goes to each of the two
  // blocks from 0x7F800000 + 0x7C0000 = 0x7FFC0000 up, the boot monitor's area behind the OS.
  EXPECT_EQ(locks[0].get("flag") + " " + locks[0].get("addr") + " " + locks[0].get("count"),
            "0 0x7F800000 1");
  EXPECT_EQ(locks[1].get("flag") + " " + locks[1].get("addr") + " " + locks[1].get("count"),
            "1 0x7FFC0000 1");
  EXPECT_EQ(locks[2].get("flag") + " " + locks[2].get("addr") + " " + locks[2].get("count"),
            "1 0x7FFE0000 1");

  const auto erases = t.all("pkt-rx", {{"name", "FLASHERASE"}});
  ASSERT_EQ(erases.size(), yes ? 2u : 1u);
  EXPECT_EQ(erases[0].num("addr"), kFlashBase);
  // The request carries the unrounded image length; that whole blocks are erased shows in the 0xFF
  // bytes up to 0x80000 checked below.
  EXPECT_EQ(erases[0].num("count"), size);
  if (yes) {
    // The image ends at 0x63039, inside the fourth block, so the erase starts at 4 * 0x20000 =
    // 0x80000. Its length of 0x740000 ends it exactly where the boot monitor begins.
    EXPECT_EQ(erases[1].num("addr"), kFlashBase + 0x80000);
    EXPECT_EQ(erases[1].num("count"), kNorOsSize - 0x80000);
  }
  const TraceEvent* cp = t.first("pkt-rx", {{"name", "FLASHCOPY"}});
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->num("addr"), kFlashBase);
  EXPECT_EQ(cp->num("src"), kRamBase);
  EXPECT_EQ(cp->num("count"), size);
  for (const TraceEvent& e : t.all("flash-erase")) EXPECT_EQ(e.get("result"), "ok");

  // What the box's flash holds.
  const std::vector<uint8_t> f = flash();
  // Must hold before the checks below: they form iterators up to the boot monitor's tag, and
  // AllBytes also returns false for a range past the end, which would satisfy the "old contents
  // stay" check.
  ASSERT_EQ(f.size(), 0x800000u);
  EXPECT_TRUE(SameBytes(f, 0, img)) << "the image at FlashBase";
  EXPECT_TRUE(AllBytes(f, size, 0x80000, 0xFF)) << "the rest of the image's last block is erased";
  if (yes)
    EXPECT_TRUE(AllBytes(f, 0x80000, kNorOsSize, 0xFF)) << "the OS area behind it is erased";
  else
    EXPECT_FALSE(AllBytes(f, 0x80000, 0x80010, 0xFF)) << "the old contents behind it stay";
  EXPECT_EQ(std::string(f.begin() + kNorOsSize, f.begin() + kNorOsSize + kBmonTag.size()), kBmonTag)
      << "the boot monitor is untouched";
}

INSTANTIATE_TEST_SUITE_P(EraseQuestion, FlashImage,
                         ::testing::Values(EraseAnswer{true}, EraseAnswer{false}),
                         [](const auto& info) { return info.param.yes ? "Yes" : "No"; });

// A file system at image offset 0x600000: the optional erase empties it and the rest of the
// OS area after the copy. Over the network.
TEST_F(FlashTest, Jffs2At0x600000IsErasedAfterTheCopyOverUdp) {
  startBox("NV310", {}, true);
  // 50 blocks are 0x640000 bytes, so the magic at 0x600000 is the start of block 48 and two blocks
  // of the image lie from there on.
  const int32_t size = 50 * kBlockSize;
  const std::vector<uint8_t> img = MakeImage(size, 11, {0x600000});
  const std::string path = writeFile("jffs.img", img);
  std::vector<std::string> boxes;
  DebugLevel = 1;
  whileAttached([&] {
    // A failed ASSERT leaves only this lambda; the test goes on and then fails on the empty box
    // list too.
    ASSERT_EQ(LinkContext.Transport, TRANSPORT_UDP);
    clickFlash(path, true);
    boxes = boxesSinceClick();
  });
  DebugLevel = 0;
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "info:Box was flashed successfully"}));
  EXPECT_TRUE(logHas("Found Jffs2 magic at 0x600000"));
  const TraceLog t = sim->trace();
  const auto erases = t.all("pkt-rx", {{"name", "FLASHERASE"}});
  ASSERT_EQ(erases.size(), 2u);
  // With a file system at this offset the erase starts at the magic, not behind the image.
  EXPECT_EQ(erases[1].num("addr"), kFlashBase + 0x600000);
  EXPECT_EQ(erases[1].num("count"), kNorOsSize - 0x600000);
  EXPECT_EQ(erases[1].get("via"), "udp");
  EXPECT_EQ(t.count("pkt-rx", {{"name", "UPLOAD"}, {"via", "serial"}}), 0u);

  const std::vector<uint8_t> f = flash();
  // Compared only up to 0x600000, because the second erase also wipes the image's last 0x40000
  // bytes, the magic among them, right after they were copied.
  EXPECT_TRUE(SameBytes(f, 0, img, 0, 0x600000));
  EXPECT_TRUE(AllBytes(f, 0x600000, kNorOsSize, 0xFF));
  EXPECT_EQ(std::string(f.begin() + kNorOsSize, f.begin() + kNorOsSize + kBmonTag.size()),
            kBmonTag);
}

// ---- the second-stage record on the NAND box --------------------------------------------

TEST_F(FlashTest, SecondStageRecordGoesUpIn85RequestsAndIsCopiedToFlash) {
  startBox("NV9120");
  std::vector<std::string> noBoxes, yesBoxes;
  // Starts at a value other than the expected 0, so the check fails if the body never got this
  // far.
  size_t uploadsAfterNo = 99;
  std::string endStatus;
  whileAttached([&] {
    ASSERT_TRUE(w->Bt_Flash2ndStage->isVisible());
    ASSERT_TRUE(w->Bt_Flash2ndStage->isEnabled());
    // This button doesn't go through clickFlash, so the mark that boxesSinceClick counts from is
    // set by hand before each click.
    shownBefore = w->dialogs().shown.size();
    w->Bt_Flash2ndStage->click();  // answered No
    noBoxes = boxesSinceClick();
    uploadsAfterNo = sim->trace().count("pkt-rx", {{"name", "UPLOAD"}});
    shownBefore = w->dialogs().shown.size();
    w->dialogs().pushAnswer(true);
    w->Bt_Flash2ndStage->click();
    yesBoxes = boxesSinceClick();
    endStatus = status();
  });
  const std::string question =
      "question:This restores the 2nd stage bootloader only. Afterwards\r\nyou can flash the box "
      "via browser or CompactFlash.\r\nContinue?";
  EXPECT_EQ(noBoxes, std::vector<std::string>{question});
  EXPECT_EQ(uploadsAfterNo, 0u) << "No sends nothing";
  EXPECT_EQ(yesBoxes, (std::vector<std::string>{question, "info:Box was flashed successfully"}));
  EXPECT_EQ(endStatus, "OK, flash-copy succeeded");

  const TraceLog t = sim->trace();
  const auto uploads = t.all("pkt-rx", {{"name", "UPLOAD"}});
  // 84 requests of 1024 bytes and one of 608 make 86624 bytes.
  ASSERT_EQ(uploads.size(), 85u);
  for (size_t k = 0; k < uploads.size(); ++k) {
    ASSERT_EQ(uploads[k].num("addr"), kRamBase + 1024 * static_cast<int64_t>(k));
    ASSERT_EQ(uploads[k].num("count"), k < 84 ? 1024 : 608);
  }
  // No lock bits, no erase, no flash verify on this model.
  EXPECT_EQ(requestNames(t), (std::vector<std::string>{"ATTACH", "NOP", "CALCCRC32", "FLASHCOPY"}));
  const TraceEvent* crc = t.first("pkt-rx", {{"name", "CALCCRC32"}});
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(crc->num("addr"), kRamBase);
  EXPECT_EQ(crc->num("count"), kSecondStageRecordSize);
  const TraceEvent* cp = t.first("pkt-rx", {{"name", "FLASHCOPY"}});
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->num("addr"), kFlashBase);
  EXPECT_EQ(cp->num("count"), kSecondStageRecordSize);

  const std::vector<uint8_t> f = flash();
  const std::vector<uint8_t> record(SecondStageRecord, SecondStageRecord + kSecondStageRecordSize);
  EXPECT_TRUE(SameBytes(f, 0, record));
}

// ---- the JFFS2 scan ---------------------------------------------------------------------

// Each image goes only as far as its first upload block, which the box refuses: enough for
// the scan and the question, and quick.
struct ScanCase {
  const char* name;
  int64_t size;
  // Byte offsets that get the magic, each a block start; MakeImage clears accidental ones at the
  // other block starts.
  std::vector<size_t> magicAt;
  bool question;      // the erase is offered
  const char* found;  // "Found Jffs2 magic at 0x..."
  // Stays "0x0" in the rows where no erase is offered.
  const char* start;  // the last "EraseStart 0x..." line
};

TEST_F(FlashTest, Jffs2ScanDecidesTheEraseOffer) {
  // Has to remain a compile-time constant: the braced size_t lists below would otherwise be
  // narrowing conversions from a signed type and not compile.
  const int64_t B = kBlockSize;
  // clang-format off
  const std::vector<ScanCase> cases = {
      {"no file system",                             4 * B,              {},                true,  "0x0",      "0xa0000"},
      {"magic at 0 counts as none",                  4 * B,              {0},               true,  "0x0",      "0xa0000"},
      {"magic at another block",                     4 * B,              {2 * B},           false, "0x40000",  "0x0"},
      {"first magic elsewhere, one at 0x600000 too", 50 * B,             {2 * B, 0x600000}, false, "0x40000",  "0x0"},
      {"magic at 0x600000",                          50 * B,             {0x600000},        true,  "0x600000", "0x600000"},
      {"33.5 blocks examine block 33",               33 * B + B / 2,     {33 * B},          false, "0x420000", "0x0"},
      {"34.5 blocks do not examine block 34",        34 * B + B / 2,     {34 * B},          true,  "0x0",      "0x460000"},
      {"a partial block over half is examined",      5 * B + B / 2 + 1,  {5 * B},           false, "0xa0000",  "0x0"},
      {"erase start reaches the end of the OS area", kNorOsSize - B / 2, {},                false, "0x0",      "0x0"},
      {"exactly the OS area's size is accepted",     kNorOsSize,         {},                false, "0x0",      "0x0"},
  };
  // clang-format on
  startBox("NV310", {"--fault", "ack=upload:-1"});
  // The scan lines that the loop picks out of the log need the level above 0.
  DebugLevel = 1;
  struct Result {
    std::vector<std::string> boxes;
    std::string found, start;
    bool noValid = false;
    std::string status;
  };
  // Filled while attached and judged afterwards, so one failing row doesn't keep the others from
  // running.
  std::vector<Result> results;
  whileAttached(
      [&] {
        for (const ScanCase& c : cases) {
          const std::string path =
              writeFile("scan.img", MakeImage(static_cast<size_t>(c.size), 3, c.magicAt));
          // The log is emptied for each row, or a row that logs no scan line would pick up the one
          // before it.
          w->memoSink()->clear();
          clickFlash(path);  // a question is answered No
          Result r;
          r.boxes = boxesSinceClick();
          r.status = status();
          for (const std::string& l : logLines()) {
            // A later match overwrites an earlier one, so the last line counts; 21 and 11 are the
            // lengths of the two prefixes.
            if (l.rfind("Found Jffs2 magic at ", 0) == 0) r.found = l.substr(21);
            if (l.rfind("EraseStart ", 0) == 0) r.start = l.substr(11);
          }
          r.noValid = loggedStep("Found no valid jffs2 in image, flash-erase not supported");
          results.push_back(r);
        }
      },
      120000);
  DebugLevel = 0;
  // If the box never attached, whileAttached fails but returns here with no results, and indexing
  // them below would run past the end.
  ASSERT_EQ(results.size(), cases.size());
  const std::string refused = "ERROR [box answered -1], upload aborted!";
  for (size_t i = 0; i < cases.size(); ++i) {
    const ScanCase& c = cases[i];
    const Result& r = results[i];
    std::vector<std::string> want;
    // The refusal comes in each row, with or without the question before it, as the scan is done
    // before the first upload block goes out.
    if (c.question) want.push_back("question:Perform a flash-erase during the process?");
    want.push_back("error:" + refused);
    EXPECT_EQ(r.boxes, want) << c.name;
    EXPECT_EQ(r.status, refused) << c.name;
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.start, c.start) << c.name;
    // The log line about no valid file system is the exact opposite of the offer, also in the last
    // two rows, where it is the size that rules the erase out.
    EXPECT_EQ(r.noValid, !c.question) << c.name;
  }
}

// ---- the models whose loader is an HTTP second stage ------------------------------------

struct HttpRoute {
  bool net;
};
void PrintTo(const HttpRoute& c, std::ostream* os) { *os << (c.net ? "network" : "serial"); }

class FlashHttpModel : public FlashTest, public ::testing::WithParamInterface<HttpRoute> {};

// The Flash button hands the image to the HTTP upload, over the channel the box is in HTTP
// mode on; nothing goes over the box link.
TEST_P(FlashHttpModel, FlashButtonTakesTheHttpUpload) {
  const bool net = GetParam().net;
  // Both checks come before the box starts; a skip returns from the test at once. The serial
  // variant needs neither ICMP nor root.
  if (net) {
    SKIP_WITHOUT_ICMP();
    if (::geteuid() != 0) GTEST_SKIP() << "the box's HTTP port 80 needs root";
  }
  startBox("NV9125", {}, net);
  const std::string path = writeFile("image.nfi", MakeImage(3000, 12));
  bool sawHttpMode = false;
  whileAttached([&] {
    // Read before the click, so it tells the state the button found and not one the upload left
    // behind.
    sawHttpMode = w->SerialState == ssHttpMode && LinkContext.UseNet == net;
    clickFlash(path);
  });
  EXPECT_TRUE(sawHttpMode);
  const TraceLog t = sim->trace();
  const TraceEvent* put = t.first("http-request");
  ASSERT_NE(put, nullptr) << logText();
  EXPECT_EQ(put->get("via"), net ? "tcp" : "serial");
  // rfind with position 0 matches at the start only, so the first HTTP request the box saw must be
  // the upload itself.
  EXPECT_EQ(put->get("line").rfind("PUT ", 0), 0u) << put->get("line");
  // Counts packets of any name, so not even an ATTACH may have reached the box over its link.
  EXPECT_EQ(t.count("pkt-rx"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Channel, FlashHttpModel,
                         ::testing::Values(HttpRoute{false}, HttpRoute{true}),
                         [](const auto& info) { return info.param.net ? "Network" : "Serial"; });

}  // namespace
