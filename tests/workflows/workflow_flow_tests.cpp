// The lock bits' status texts as the requests go out, and a failed clear that does not
// stop the erase; a backup whose download leaves a hole.
#include <QDir>
#include <QProgressBar>

#include "tests/e2e/status_form.h"
#include "tests/workflows/workflow_fixture.h"

namespace {

using LockBitsTest = WithStatusForm<WorkflowTest>;

// A box whose clear request fails: the status says so while the boot monitor's blocks are
// protected again, and the erase still goes out and succeeds.
TEST_F(LockBitsTest, AFailedClearIsReportedAndTheEraseGoesOn) {
  startBox("NV310", {"--fault", "lock-clear-fails"}, false);
  std::string statusAfter;
  const bool attached = whileAttached([&] {
    w->dialogs().pushAnswer(true);
    form->seen.clear();
    w->Bt_FlashErase->click();
    statusAfter = status();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(statusAfter, "OK, flash erased") << logText();
  // Under the clear request, under the two set requests, under the erase.
  const std::vector<std::string> want = {
      "clearing lockbits...", "clearing lockbits failed...",
      "erasing complete flash (without bmon stage of course)..."};
  std::vector<std::string> got;
  for (const std::string& s : form->seen)
    if (std::find(want.begin(), want.end(), s) != want.end() ||
        s == "clearing lockbits done...")
      got.push_back(s);
  EXPECT_EQ(got, want);
  EXPECT_EQ(newTrace("pkt-rx", {{"name", "LOCKBITS"}}).size(), 3u);
  EXPECT_EQ(newTrace("pkt-rx", {{"name", "FLASHERASE"}}).size(), 1u);
}

// Bytes no data packet delivered are zero in the backup: a box whose flash holds zeros
// there and that leaves them out still gives a backup equal to its flash.
TEST_F(WorkflowTest, ABackupKeepsZeroWhereNoDataCame) {
  sim = std::make_unique<BoxSimRunner>();
  const std::string flashFile = sim->file("flash.bin");
  std::vector<uint8_t> flash = PatternFlash(0x6A9);
  std::fill(flash.begin(), flash.begin() + 0x10000, uint8_t{0});
  WriteBytes(flashFile, flash);
  lo = freeLoopbackPair();
  sim->start("NV310", {"--flash-file", flashFile, "--ip", lo.box, "--fault", "download-gap"});
  usePort(sim->slavePath());
  const std::string target = tmpPath("gap.img");
  std::string statusAfter;
  const bool attached = whileAttached(
      [&] {
        w->dialogs().pushFile(QString::fromStdString(target));
        w->Bt_Backup->click();
        statusAfter = status();
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  ASSERT_EQ(sim->trace().count("fault", {{"name", "download-gap"}}), 1u);
  EXPECT_EQ(statusAfter, "Backup finished") << logText();
  const std::vector<uint8_t> got = ReadBytes(target);
  ASSERT_EQ(got.size(), static_cast<size_t>(kOsSize));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), flash.begin()));
}

// The backup's report speaks the window's language, its box included.
TEST_F(WorkflowTest, TheBackupReportsInTheWindowsLanguage) {
  startBox("NV310", {}, false);
  const std::string target = tmpPath("german.img");
  std::string statusAfter;
  const bool attached = whileAttached(
      [&] {
        CurLang = 1;
        w->dialogs().pushFile(QString::fromStdString(target));
        w->Bt_Backup->click();
        statusAfter = status();
        CurLang = 0;
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(statusAfter, "Backup beendet") << logText();
  EXPECT_EQ(shownTexts(Dialogs::Kind::Information),
            std::vector<std::string>{"Backup wurde gespeichert"});
}

}  // namespace
