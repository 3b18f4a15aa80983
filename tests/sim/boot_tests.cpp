// The boot monitor: banners, the download-mode dialogue, the upload and its CRC trailer,
// and the start of the loader that came up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "link/box_constants.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/pty_pair.h"

using namespace simtest;

namespace {

TEST(BootMonitor, EveryModelShowsItsBannerOnceTheLineOpens) {
  for (const char* model : {"NV310", "NV310+", "NV380PVR", "NV4200", "NV4220", "KESTO 480", "NV9100", "NV9120",
                            "NV9125"}) {
    SCOPED_TRACE(model);
    // The 20 ms power-on delay is well below the 100 ms sleep, so a banner that didn't wait for
    // the line would already be in the trace.
    BoxSimRunner sim(model, {"--power-on-delay", "20"});
    // Nothing happens before the PC opens the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.trace().count("banner"), 0u);
    Line line(sim.slavePath());
    ASSERT_TRUE(line.expect(bannerMarker(model), 3000));
    // The marker has been consumed by now, so this holds just what follows it.
    const std::string rest = line.collect(150);
    if (std::string(model) == "KESTO 480")
      EXPECT_EQ(rest, "");  // the partner marker has no line end
    else
      EXPECT_EQ(rest, "\n");
    const TraceLog log = sim.trace();
    ASSERT_NE(log.first("line-open"), nullptr);
    ASSERT_NE(log.first("banner"), nullptr);
    // Equal times are allowed, since both events can fall within one millisecond.
    EXPECT_LE(log.first("line-open")->ms, log.first("banner")->ms);
    EXPECT_EQ(log.first("banner")->get("model"), model);
  }
}

TEST(BootMonitor, GoodTrailerStartsTheLinkLoaderWhichAnnouncesItself) {
  Sim sim("NV310", {"--ip", "127.0.0.7"});
  const std::string upload = withTrailer(loaderFor("NV310"));
  // 43040 bytes of loader plus a 4-byte trailer; the loader-start event below reports the size
  // without the trailer.
  ASSERT_EQ(upload.size(), 43044u);
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  sim.line->write(kEntryWord);
  EXPECT_TRUE(sim.line->expect("ok\r\n", 2000));
  // The header is "G4", three zero bytes and the upload length as three bytes, high byte first:
  // 0x00A824 is 43044, trailer included. The explicit 8 keeps the zero bytes, at which a plain
  // literal would end.
  sim.line->write(std::string("G4\0\0\0\x00\xA8\x24", 8));
  EXPECT_TRUE(sim.line->expect("loading instr. file\r\n", 2000));
  // Goes out as 42 pieces of 1024 bytes and a last one of 36, because substr stops at the end of
  // the string.
  for (size_t off = 0; off < upload.size(); off += 1024) sim.line->write(upload.substr(off, 1024));

  // Packets with another op are skipped; the loop ends at the discover or when 3 seconds bring
  // nothing.
  auto p = sim.link.receive(3000);
  while (p && p->op != 0) p = sim.link.receive(3000);
  ASSERT_TRUE(p) << "no discover packet";
  EXPECT_TRUE(checkOk(p->raw));
  EXPECT_GE(p->raw.size(), 19u);
  // The payload must reach byte 12 before it is cut up: rate in bytes 0 to 2, maker prefix in 3 to
  // 5, address in 9 to 12. Bytes 6 to 8 are not checked.
  ASSERT_GE(p->payload.size(), 13u);
  EXPECT_EQ(p->payload.substr(0, 3), std::string("\x01\xC2\x00", 3));  // 115200
  EXPECT_EQ(p->payload.substr(3, 3), std::string(reinterpret_cast<const char*>(kMakerPrefix), 3));
  EXPECT_EQ(p->payload.substr(9, 4), ipv4(parseIp("127.0.0.7")));

  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("entry-word"), 1u);
  ASSERT_NE(log.first("header"), nullptr);
  EXPECT_EQ(log.first("header")->get("hex"), "473400000000a824");
  EXPECT_EQ(log.first("header")->num("count"), 43044);
  int64_t total = 0;
  // The box may take the upload in pieces of other sizes than those written, so the sum is
  // compared and not the number of events.
  for (const auto& e : log.all("loader-rx")) total += e.num("n");
  EXPECT_EQ(total, 43044);
  EXPECT_EQ(log.count("trailer", {{"ok", "1"}}), 1u);
  EXPECT_EQ(log.count("loader-start", {{"tag", "L1"}, {"kind", "link"}, {"size", "43040"}}), 1u);
  EXPECT_EQ(log.count("discover-tx"), 1u);  // announced once
}

TEST(BootMonitor, BadTrailerIsRefusedAndTheBoxStartsOver) {
  Sim sim("NV9100");
  // The false argument gives the trailer that the box refuses. The upload itself still succeeds,
  // as the box judges the CRC after the last byte.
  ASSERT_EQ(bootUpload(*sim.line, "NV9100", withTrailer(loaderFor("NV9100"), false)), "");
  EXPECT_TRUE(sim.line->expect("CRC error, upload refused\r\n", 3000));
  EXPECT_TRUE(sim.line->expect(bannerMarker("NV9100"), 3000)) << "no new banner cycle";
  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("trailer", {{"ok", "0"}}), 1u);
  EXPECT_EQ(log.count("gave-up", {{"what", "trailer"}}), 1u);
  EXPECT_EQ(log.count("loader-start"), 0u);
  // One banner from power-on and one from starting over.
  EXPECT_EQ(log.count("banner"), 2u);
}

TEST(BootMonitor, BadHeaderIsRefusedAndTheBoxStartsOver) {
  Sim sim("NV310");
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  sim.line->write(kEntryWord);
  ASSERT_TRUE(sim.line->expect("ok\r\n", 2000));
  // Just the "5" differs from a good header; the length is still 43044, so the refusal comes from
  // the first two bytes.
  sim.line->write(std::string("G5\0\0\0\x00\xA8\x24", 8));
  EXPECT_TRUE(sim.line->expect("upload header invalid\r\n", 2000));
  EXPECT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  EXPECT_EQ(sim.runner.trace().count("header", {{"ok", "0"}}), 1u);
  EXPECT_EQ(sim.runner.trace().count("gave-up", {{"what", "header"}}), 1u);
}

TEST(BootMonitor, AnotherModelsLoaderCrashesTheBox) {
  Sim sim("NV310");
  // The trailer is valid for this loader, so the upload passes the CRC and the box fails later, on
  // the loader's tag.
  ASSERT_EQ(bootUpload(*sim.line, "NV310", withTrailer(loaderFor("NV9100"))), "");
  EXPECT_TRUE(sim.runner.waitFor("loader-mismatch", {{"tag", "L2"}, {"expected", "L1"}}, 3000));
  EXPECT_TRUE(sim.runner.waitFor("gave-up", {{"what", "loader-mismatch"}}, 1000));
  EXPECT_FALSE(sim.link.receive(500)) << "a crashed box announced itself";
}

TEST(BootMonitor, KestoAndTheNV42xxRunTheNV310Loader) {
  for (const char* model : {"KESTO 480", "NV4220"}) {
    SCOPED_TRACE(model);
    Sim sim(model);
    ASSERT_EQ(bootUpload(*sim.line, model, withTrailer(loaderFor("NV310"))), "");
    // The discover packet is the proof that the loader runs, since a mismatched one stays silent.
    auto p = sim.link.receive(3000);
    while (p && p->op != 0) p = sim.link.receive(3000);
    EXPECT_TRUE(p) << "no discover packet";
  }
}

TEST(SecondStage, TakesTAndEntersItsSerialLoopRecordingTheLoaderConfig) {
  Sim sim("NV380PVR");
  ASSERT_EQ(sim.bootToLoader(parseIp("127.0.0.2")), "");
  sim.line->write("T");
  EXPECT_TRUE(sim.line->expect("entering serial loop...\r\n", 3000));
  TraceEvent cfg;
  ASSERT_TRUE(sim.runner.waitFor("loaderconfig", {}, 1000, &cfg));
  // The address given to bootToLoader sits in the middle of the record as 7f000002, which is
  // 127.0.0.2.
  EXPECT_EQ(cfg.get("hex"), "23010220047f000002410100ff020039");
  EXPECT_EQ(cfg.get("valid"), "1");
  EXPECT_EQ(cfg.get("ip"), "127.0.0.2");
  EXPECT_EQ(cfg.get("badsect"), "0");
  EXPECT_EQ(cfg.get("matches-ip"), "1");
  EXPECT_EQ(sim.runner.trace().count("t-received"), 1u);
}

TEST(SecondStage, BadSectorFlagIsRecorded) {
  Sim sim("NV310+");
  // The last argument, 1, is the flag that comes back as badsect. No "T" is sent in this test, so
  // the record doesn't depend on it.
  ASSERT_EQ(bootUpload(*sim.line, "NV310+", withTrailer(loaderFor("NV310+", parseIp("127.0.0.1"), true, 1))), "");
  TraceEvent cfg;
  ASSERT_TRUE(sim.runner.waitFor("loaderconfig", {}, 3000, &cfg));
  EXPECT_EQ(cfg.get("hex"), hexOf(loaderConfig(parseIp("127.0.0.1"), 1)));
  EXPECT_EQ(cfg.get("badsect"), "1");
}

TEST(SecondStage, WithoutLoaderConfigItFindsNoCa) {
  Sim sim("NV9125");
  // With false the loader carries no config. The box still gets as far as its second stage prompt
  // and gives up after the "T".
  ASSERT_EQ(bootUpload(*sim.line, "NV9125", withTrailer(loaderFor("NV9125", 0, false))), "");
  ASSERT_TRUE(sim.line->expect("2ND STAGE\r\n", 3000));
  sim.line->write("T");
  EXPECT_TRUE(sim.line->expect("NO CA FOUND\r\n", 3000));
  EXPECT_EQ(sim.runner.trace().count("no-ca", {{"reason", "config"}}), 1u);
}

TEST(PowerState, AResetShowsTheBannerAgainAndReopeningDoesNotByDefault) {
  Sim sim("NV310");
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  // The PC closes and opens the line again: a box keeps running.
  sim.line.reset();
  // Leaves the simulator time to notice the close, so that the trace shows a close and a second
  // open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.line = std::make_unique<Line>(sim.runner.slavePath());
  EXPECT_FALSE(sim.line->expect(bannerMarker("NV310"), 400));
  // SIGUSR1 switches it off and on.
  sim.runner.powerCycle();
  // The line stays open through the power cycle, so this banner comes from the reset alone; the
  // trace still counts two opens.
  EXPECT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("line-open"), 2u);
  EXPECT_EQ(log.count("line-close"), 1u);
  EXPECT_EQ(log.count("reset", {{"reason", "signal"}}), 1u);
}

TEST(PowerState, ResetOnOpenSwitchesTheBoxOnWithEveryOpen) {
  Sim sim("NV310", {"--reset-on-open"});
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
  sim.line.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.line = std::make_unique<Line>(sim.runner.slavePath());
  // The same close and reopen as in the test above, where no banner may follow; here the option
  // makes each open a power-on.
  EXPECT_TRUE(sim.line->expect(bannerMarker("NV310"), 3000));
}

TEST(Pacing, BothDirectionsRunAtTheLinesRate) {
  // 115200 baud: 11520 bytes a second.
  Sim sim("NV310", {"--pace", "115200"});
  // Reading the banner first keeps the paced boot text out of the measured time.
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 5000));
  // The box takes what the PC writes no faster than the line would bring it (a pty
  // buffers what the box hasn't taken yet, so the PC's own write returns early).
  sim.line->write(std::string(11520, 'x'));
  ASSERT_TRUE(sim.runner.waitFor("serial-rx", {}, 5000));
  int64_t total = 0;
  int64_t firstMs = -1, lastMs = -1;
  // Each pass takes a new trace and adds up from zero, because a trace holds the events from the
  // start. firstMs is set once, lastMs moves on with each event. With 20 ms between passes the
  // sleeps add up to at most 6 seconds.
  for (int i = 0; i < 300 && total < 11520; ++i) {
    const TraceLog log = sim.runner.trace();
    total = 0;
    for (const auto& e : log.all("serial-rx")) {
      total += e.num("n");
      if (firstMs < 0) firstMs = e.ms;
      lastMs = e.ms;
    }
    if (total < 11520) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(total, 11520);
  // 11520 bytes fill one second at this rate. The first event already carries some bytes when it
  // is stamped, so the span comes out a little shorter.
  EXPECT_GE(lastMs - firstMs, 900);
}

TEST(Pacing, OutputRunsAtTheLinesRate) {
  // 9600 baud: 960 bytes a second; the boot text before the marker is about 185 bytes.
  Sim sim("NV310", {"--pace", "9600"});
  // Timing starts after the first chunk, which has already crossed the line. 185 bytes need about
  // 193 ms at 960 bytes a second; the limit of 150 allows for about 41 bytes in that chunk.
  ASSERT_FALSE(sim.line->readChunk(3000).empty());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.line->expect(bannerMarker("NV310"), 5000));
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(), 150);
}

TEST(Options, BadOptionsAndDevicesEndItWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    // A fragment that the exception text must contain, not the whole text.
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--fault", "no-such-fault"}, "unknown fault"},
      {{"--fault", "drop=x"}, "bad fault"},
      {{"--ip", "300.1.2.3"}, "--ip"},
      {{"--device", "/nonexistent/tty"}, "cannot open /nonexistent/tty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Built without a model so that start() runs, and throws, inside the try block.
    BoxSimRunner sim;
    try {
      sim.start("NV310", c.args);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // A start that failed must also leave a non-zero exit status, unlike the clean end after
      // SIGTERM.
      EXPECT_NE(sim.stop(), 0);
    }
  }
  BoxSimRunner unknownModel;
  EXPECT_THROW(unknownModel.start("NV999"), std::runtime_error);
}

TEST(Options, DeviceModeSwitchesOnAtStartOnTheGivenLine) {
  PtyPair pty;  // the test holds the master, the simulator opens the slave as its device
  BoxSimRunner sim("NV9120", {"--device", pty.slavePath(), "--power-on-delay", "20"});
  EXPECT_EQ(sim.slavePath(), pty.slavePath());
  std::string got;
  // The marker may be spread over several reads, so the text is gathered and searched again after
  // each. Fifty reads bound the wait.
  for (int i = 0; i < 50 && got.find(bannerMarker("NV9120")) == std::string::npos; ++i) got += pty.readSome(4096, 100);
  EXPECT_NE(got.find(bannerMarker("NV9120")), std::string::npos);
  pty.write(kEntryWord);
  EXPECT_EQ(pty.readExact(4, 2000), "ok\r\n");
  // In this mode the recorded reason for switching on is the start of the program, not the opening
  // of the line.
  EXPECT_EQ(sim.trace().count("power-on", {{"reason", "start"}}), 1u);
}

TEST(Options, SigtermEndsItCleanlyAndTheLinkGoesAway) {
  BoxSimRunner sim;
  const std::string link = sim.file("ttyBOX");
  sim.start("NV310", {"--link", link});
  // readlink adds no terminator; the zeroed array and the spare last byte supply it.
  char target[256] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), sim.slavePath());
  EXPECT_EQ(sim.stop(), 0);
  // The symbolic link has to be gone after the exit, or the next program would find a name that
  // leads nowhere.
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
  EXPECT_EQ(sim.trace().count("exit", {{"reason", "sigterm"}}), 1u);
}

}  // namespace
