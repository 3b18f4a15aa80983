// The acknowledge wait that each request of a flash run goes out with, every step from the
// upload to the optional erase after the copy, read at the window while the run is on the
// stack and matched to the requests the box received.
#include "tests/e2e/recording_form.h"
#include "tests/flash/flash_fixture.h"

namespace {

using FlashAckWaitTest = WithRecordingForm<FlashTest>;

TEST_F(FlashAckWaitTest, EveryStepWaitsItsOwnTime) {
  startBox("NV310");
  // No JFFS2 magic: the erase behind the image is offered, and taken.
  const std::string path = writeFile("image.img", MakeImage(3 * 1024, 7));
  std::vector<std::string> boxes;
  whileAttached([&] {
    form->watchWaits = true;
    clickFlash(path, true);
    form->watchWaits = false;
    boxes = boxesSinceClick();
  });
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "info:Box was flashed successfully");

  // Each request the box received since the first upload, with the waits the window had
  // while that request was out.
  std::vector<std::string> seen;
  bool started = false;
  for (const TraceEvent& e : sim->trace().all("pkt-rx")) {
    const std::string name = e.get("name");
    if (name == "UPLOAD") started = true;
    if (!started || name == "ACK") continue;
    std::string waits;
    for (int32_t t : form->waitsBySeq[static_cast<uint8_t>(e.num("seq"))])
      waits += " " + std::to_string(t);
    seen.push_back(name + waits);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "UPLOAD 1", "UPLOAD 1", "UPLOAD 1",
                      "CALCCRC32 9",                               // the RAM copy's CRC
                      "LOCKBITS 2", "LOCKBITS 2", "LOCKBITS 2",
                      "FLASHERASE 3",                              // the image's range
                      "FLASHCOPY 9",
                      "CALCCRC32 9",                               // the flash's CRC
                      "FLASHERASE 3",                              // the rest of the OS area
                  }));
  EXPECT_EQ(LinkContext.AckTimeout, 1) << "the run leaves one second behind";
}

}  // namespace
