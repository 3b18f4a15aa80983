// A whole flash where the image carries a file system the program does not take for the
// settings area: no erase question, no optional erase, and still a success.
#include <QProgressBar>

#include "app/loaders/loaders.h"
#include "tests/e2e/status_form.h"
#include "tests/flash/flash_fixture.h"

namespace {

using FlashThrowTest = WithStatusForm<FlashTest>;

// An error the workflow has no text for is the user's abort: its box, the buttons back,
// then the program ends.
TEST_F(FlashThrowTest, AnUnexpectedErrorInAStepAbortsAndEndsTheProgram) {
  startBox("NV310");
  const std::string path = writeFile("image.img", MakeImage(2 * kBlockSize + 99, 23));
  std::vector<std::string> boxes;
  bool terminated = false, flashEnabled = false;
  int ack = -1;
  whileAttached([&] {
    ResetTerminated();
    form->throwAt = "calculating CRC32 on STB...";
    clickFlash(path);
    boxes = boxesSinceClick();
    terminated = Terminated();
    flashEnabled = w->Bt_Flash->isEnabled();
    ack = LinkContext.AckTimeout;
  });
  EXPECT_EQ(boxes, (std::vector<std::string>{"question:Perform a flash-erase during the process?",
                                             "error:Aborted by User, Exiting"}))
      << "no second box with the status line";
  EXPECT_TRUE(terminated) << "the program is asked to end";
  EXPECT_TRUE(flashEnabled) << "the end of the workflow ran first";
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(sim->trace().count("pkt-rx", {{"name", "FLASHCOPY"}}), 0u) << "the run went no further";
}

TEST_F(FlashTest, AForeignFileSystemIsFlashedWithoutTheOptionalErase) {
  startBox("NV310");
  // The magic at the second block: a file system, but not at 0x600000.
  const int32_t size = 3 * kBlockSize + 4321;
  const std::vector<uint8_t> img = MakeImage(size, 17, {kBlockSize});
  const std::string path = writeFile("foreign.img", img);
  std::vector<std::string> boxes;
  std::string endStatus;
  int eraseMax = -1;
  whileAttached([&] {
    onSample = [&](const Sample& s) {
      if (s.status == "erasing flash...") eraseMax = s.progressMax;
    };
    startSampling();
    clickFlash(path, true);  // a question, were there one, would be answered Yes
    stopSampling();
    boxes = boxesSinceClick();
    endStatus = status();
  });
  EXPECT_EQ(eraseMax, 100) << "the erase before the copy counts in percent";
  EXPECT_EQ(boxes, std::vector<std::string>{"info:Box was flashed successfully"});
  EXPECT_EQ(endStatus, "OK, flash-copy succeeded");
  EXPECT_TRUE(loggedStep("Found no valid jffs2 in image, flash-erase not supported")) << logText();
  EXPECT_FALSE(loggedStep("\"flash erase\"..."));

  const TraceLog t = sim->trace();
  EXPECT_EQ(requestNames(t),
            (std::vector<std::string>{"ATTACH", "NOP", "CALCCRC32", "LOCKBITS", "LOCKBITS",
                                      "LOCKBITS", "FLASHERASE", "FLASHCOPY", "CALCCRC32"}))
      << "one erase, the image's own";
  const std::vector<uint8_t> f = flash();
  EXPECT_TRUE(SameBytes(f, 0, img));
  EXPECT_FALSE(AllBytes(f, 4 * kBlockSize, 4 * kBlockSize + 16, 0xFF))
      << "the old contents behind the image stay";
}

// The bar through the second-stage record: full once the upload is done, then the model's
// copy range for the copy, full again at the end.
TEST_F(FlashTest, TheProgressBarThroughTheSecondStageRecord) {
  startBox("NV9120");
  int crcValue = -1, crcMax = -1, copyMax = -1, endValue = -1, endMax = -1;
  whileAttached([&] {
    onSample = [&](const Sample& s) {
      if (s.status == "calculating CRC32 on STB...") {
        crcValue = s.progress;
        crcMax = s.progressMax;
      }
      if (s.status == "box is flashing from its memory...") copyMax = s.progressMax;
    };
    startSampling();
    w->dialogs().pushAnswer(true);
    w->Bt_Flash2ndStage->click();
    stopSampling();
    endValue = w->PB_Progress->value();
    endMax = w->PB_Progress->maximum();
  });
  EXPECT_EQ(crcMax, kSecondStageRecordSize) << logText();
  EXPECT_EQ(crcValue, kSecondStageRecordSize) << "the upload ends with the bar full";
  EXPECT_EQ(copyMax, 0x02000000);
  EXPECT_EQ(endMax, 0x02000000);
  EXPECT_EQ(endValue, endMax);
}

}  // namespace
