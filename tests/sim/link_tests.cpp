// The flash loader: every request answered with the value the program relies on, on the
// serial line and over UDP, and the flash model behind it.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "link/box_constants.h"
#include "tests/sim/sim_fixture.h"

using namespace simtest;

namespace {

enum Op : uint8_t { kAttach = 1, kNop = 4, kUpload = 5, kDownload = 6, kCrc = 7, kErase = 8, kCopy = 9, kLock = 10, kProgress = 14 };

class LinkOverTransport : public ::testing::TestWithParam<bool> {};

TEST_P(LinkOverTransport, AnswersEveryRequestWithTheValueTheProgramReliesOn) {
  const bool udp = GetParam();
  const Addresses a = freshAddresses();
  Sim sim("NV310", {"--ip", a.box, "--copy-rate", "10", "--progress-ms", "50"});
  ASSERT_EQ(sim.attach(udp ? &a : nullptr), "");
  PcLink& L = sim.link;

  EXPECT_EQ(L.request(kNop, ""), NopAnswer);
  const std::string data = testBytes(3000, 7);
  for (size_t off = 0; off < data.size(); off += 1024)
    EXPECT_EQ(L.request(kUpload, uploadPayload(kRamBase + static_cast<uint32_t>(off), data.substr(off, 1024))), 0);
  EXPECT_EQ(L.request(kCrc, rangePayload(kRamBase, 3000)), static_cast<int32_t>(jamCrc(data)));
  EXPECT_GE(L.request(kLock, lockPayload(0, kFlashBase, 1)).value_or(-1), 1);
  EXPECT_GE(L.request(kErase, rangePayload(kFlashBase, 200000)).value_or(-1), 200000);

  L.boxPackets.clear();
  EXPECT_GE(L.request(kCopy, copyPayload(kFlashBase, kRamBase, 3000)).value_or(-1), 3000);
  int last = -1;
  size_t progress = 0;
  for (const Packet& p : L.boxPackets) {
    EXPECT_EQ(p.udp, udp);
    if (p.op != kProgress) continue;
    ++progress;
    EXPECT_GE(p.value(), last);
    EXPECT_LE(p.value(), 100);  // percent: CopyProgressMax is 100 on this box
    last = p.value();
  }
  EXPECT_GE(progress, 2u);

  EXPECT_EQ(L.request(kCrc, rangePayload(kFlashBase, 3000)), static_cast<int32_t>(jamCrc(data)));
  L.downloaded.clear();
  L.boxPackets.clear();
  EXPECT_EQ(L.request(kDownload, rangePayload(kFlashBase, 5000)), 5000);
  // What the copy wrote, then the rest of the erased blocks.
  EXPECT_EQ(L.downloaded, data + std::string(2000, '\xFF'));
  ASSERT_EQ(L.boxPackets.size(), 5u);  // 1024 data bytes a packet
  for (size_t i = 0; i < L.boxPackets.size(); ++i) {
    EXPECT_EQ(L.boxPackets[i].op, kUpload);
    EXPECT_EQ(be32At(L.boxPackets[i].payload, 0), kFlashBase + 1024 * i);
  }
  EXPECT_GE(L.request(kLock, lockPayload(1, kFlashBase + 0x7C0000, 1)).value_or(-1), 1);
  EXPECT_EQ(L.request(11, ""), -1);  // an opcode the loader doesn't know

  // Requests after the attach came in over the chosen transport and were answered on it.
  const TraceLog log = sim.runner.trace();
  const char* via = udp ? "udp" : "serial";
  EXPECT_GT(log.count("answer", {{"via", via}, {"op", "CALCCRC32"}}), 0u);
  EXPECT_EQ(log.count("answer", {{"via", udp ? "serial" : "udp"}}), udp ? 1u : 0u);  // the attach
  EXPECT_EQ(log.count("attach", {{"net", udp ? "1" : "0"}}), 1u);
  if (udp) {
    EXPECT_GT(log.count("pkt-rx", {{"via", "udp"}, {"peer", a.pc + ":17485"}}), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkOverTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Serial"; });

TEST(Link, TheBoxsOwnRequestsNumberFromOneAfterTheAttach) {
  Sim sim("NV310");
  ASSERT_EQ(sim.attach(), "");
  EXPECT_EQ(sim.link.request(kDownload, rangePayload(kFlashBase, 3000)), 3000);
  ASSERT_EQ(sim.link.boxPackets.size(), 3u);
  EXPECT_EQ(sim.link.boxPackets[0].seq, 1);
  EXPECT_EQ(sim.link.boxPackets[1].seq, 2);
  EXPECT_EQ(sim.link.boxPackets[2].seq, 3);
}

TEST(Link, UdpFromAnotherSenderIsIgnored) {
  const Addresses a = freshAddresses();
  Sim sim("NV310", {"--ip", a.box});
  ASSERT_EQ(sim.attach(&a), "");
  Addresses other = a;
  other.pcIp = a.pcIp + 5;  // x.x.x.6
  PcLink stranger(*sim.line);
  ASSERT_TRUE(stranger.openUdp(other));
  stranger.useUdp(true);
  EXPECT_FALSE(stranger.request(kNop, "", 600));
  EXPECT_EQ(sim.link.request(kNop, ""), NopAnswer);
  EXPECT_GE(sim.runner.trace().count("udp-ignored", {{"reason", "sender"}}), 1u);
}

TEST(Link, ARepeatedRequestIsAnsweredAgainWithoutBeingRedone) {
  Sim sim("NV310", {"--copy-rate", "20", "--progress-ms", "50"});
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  ASSERT_GE(L.request(kErase, rangePayload(kFlashBase, kBlock)).value_or(-1), static_cast<int>(kBlock));
  // The PC lost the acknowledgement and sends the very same packet again.
  L.sendRaw(L.lastRequest);
  EXPECT_GE(L.waitAck(L.seq, 2000).value_or(-1), static_cast<int>(kBlock));
  // A repeat while the box is still copying gets no second answer.
  ASSERT_EQ(L.request(kUpload, uploadPayload(kRamBase, testBytes(1024, 3))), 0);
  L.sendRaw(buildPacket(kCopy, ++L.seq, copyPayload(kFlashBase, kRamBase, 10240)));
  const std::string copy = buildPacket(kCopy, L.seq, copyPayload(kFlashBase, kRamBase, 10240));
  L.sendRaw(copy);
  EXPECT_GE(L.waitAck(L.seq, 3000).value_or(-1), 10240);
  EXPECT_FALSE(L.waitAck(L.seq, 300)) << "the repeat was answered too";

  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("dup-request", {{"action", "resent-ack"}}), 1u);
  EXPECT_EQ(log.count("dup-request", {{"action", "ignored"}}), 1u);
  EXPECT_EQ(log.count("flash-erase", {{"result", "ok"}}), 1u);
  EXPECT_EQ(log.count("flash-write"), 1u);
}

// Paced, each side's bytes take their byte times on the line, the box's answers included,
// and a long download keeps flowing: the box never has to repeat a data packet. Read from
// the simulator's own I/O trace, which stamps each write where it reaches the other end.
TEST(Pacing, EveryWriteTakesItsTimeOnTheLineAndADownloadNeverStalls) {
  TempDir dir;
  const std::string io = dir.file("io.log");
  Sim sim("NV310", {"--pace", "1000000", "--io-trace", io});  // 10 us a byte
  ASSERT_EQ(sim.attach(), "");
  EXPECT_EQ(sim.link.request(kNop, ""), NopAnswer);
  EXPECT_EQ(sim.link.request(kDownload, rangePayload(kFlashBase, 0x20000), 20000), 0x20000);
  ASSERT_EQ(sim.link.downloaded.size(), 0x20000u);
  EXPECT_EQ(sim.link.request(kCrc, rangePayload(kFlashBase, 0x20000)),
            static_cast<int32_t>(jamCrc(sim.link.downloaded)));
  sim.runner.stop();
  const TraceLog t = sim.runner.trace();
  EXPECT_EQ(t.count("pkt-tx", {{"name", "UPLOAD"}}), 128u) << "data packets sent again";
  EXPECT_EQ(t.count("ack-ignored"), 0u);

  // Each box write: sent at s, its last byte at the PC no earlier than s + n byte times.
  // Each byte from the PC: it reaches the box no earlier than the line can carry it there.
  std::ifstream f(io);
  std::string line;
  std::vector<std::pair<int64_t, int64_t>> sending;  // (sent at, bytes)
  // The PC's bytes on the line: where each read piece started down it and how much of it the
  // box has had. A piece starts when it was read, or when the line has carried the one before.
  struct OnLine {
    int64_t start, n, taken;
  };
  std::deque<OnLine> inFlight;
  int64_t lineFreeUs = 0, boxGot = 0, pcWrote = 0;
  size_t writes = 0, answers = 0, early = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    int64_t us = 0, n = 0;
    std::string ev, kv;
    in >> us >> ev;
    bool end = false;
    while (in >> kv) {
      if (kv.rfind("n=", 0) == 0) n = std::stoll(kv.substr(2));
      end = end || kv == "end=1";
    }
    if (ev == "box-sent") {
      sending.push_back({us, n});
    } else if (ev == "pc-got" && end) {
      ASSERT_FALSE(sending.empty()) << line;
      const auto [sent, bytes] = sending.front();
      sending.erase(sending.begin());
      ++writes;
      if (bytes == 11) ++answers;
      if (us - sent < bytes * 10 - 20) ++early;  // 20 us for the stamps' own delay
    } else if (ev == "pc-wrote") {
      const int64_t start = std::max(us, lineFreeUs);
      inFlight.push_back({start, n, 0});
      pcWrote += n;
      lineFreeUs = start + n * 10;
    } else if (ev == "box-got") {
      // Late deliveries (a busy machine) are fine; only one before its byte's arrival is not.
      boxGot += n;
      int64_t arrival = 0;
      for (int64_t left = n; left > 0 && !inFlight.empty();) {
        OnLine& p = inFlight.front();
        const int64_t k = std::min(left, p.n - p.taken);
        p.taken += k;
        left -= k;
        arrival = p.start + p.taken * 10;
        if (p.taken == p.n) inFlight.pop_front();
      }
      if (us < arrival - 20) ++early;
    }
  }
  EXPECT_GT(writes, 128u);  // the data packets and the answers
  EXPECT_GE(answers, 3u);
  EXPECT_GT(boxGot, 128 * 11);
  EXPECT_EQ(boxGot, pcWrote) << "the PC's bytes reach the box only down the paced line";
  EXPECT_EQ(early, 0u) << "bytes that reached the other end faster than the line carries them";
}

TEST(FlashModel, DownloadOfTheWholeOsAreaReturnsTheFlashContents) {
  TempDir dir;
  const std::string flash = testBytes(0x800000, 99);
  writeFile(dir.file("flash.bin"), flash);
  Sim sim("NV310", {"--flash-file", dir.file("flash.bin")});
  ASSERT_EQ(sim.attach(), "");
  EXPECT_EQ(sim.link.request(kDownload, rangePayload(kFlashBase, 0x7C0000), 20000), 0x7C0000);
  ASSERT_EQ(sim.link.downloaded.size(), 0x7C0000u);
  size_t diff = 0;
  while (diff < 0x7C0000 && sim.link.downloaded[diff] == flash[diff]) ++diff;
  EXPECT_EQ(diff, 0x7C0000u) << "first difference";
  EXPECT_EQ(sim.link.request(kCrc, rangePayload(kFlashBase, 0x7C0000)),
            static_cast<int32_t>(jamCrc(flash.substr(0, 0x7C0000))));
}

TEST(FlashModel, LockBitsRefuseEraseAndCopyOfTheirBlocks) {
  Sim sim("NV310");
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  const uint32_t bmon = kFlashBase + 0x7C0000;
  // At power-on the boot monitor's blocks are locked, the OS area isn't.
  EXPECT_LT(L.request(kErase, rangePayload(bmon, kBlock)).value_or(0), static_cast<int>(kBlock));
  ASSERT_EQ(L.request(kUpload, uploadPayload(kRamBase, testBytes(1024, 5))), 0);
  EXPECT_LT(L.request(kCopy, copyPayload(bmon + kBlock, kRamBase, 1024)).value_or(0), 1024);
  // An erase that only touches a locked block at its end is refused as well.
  EXPECT_LT(L.request(kErase, rangePayload(bmon - 10, 20)).value_or(0), 20);
  EXPECT_GE(L.request(kErase, rangePayload(kFlashBase, kBlock)).value_or(-1), static_cast<int>(kBlock));

  EXPECT_GE(L.request(kLock, lockPayload(0, kFlashBase, 1)).value_or(-1), 1);  // clears them all
  EXPECT_GE(L.request(kErase, rangePayload(bmon, 2 * kBlock)).value_or(-1), static_cast<int>(2 * kBlock));
  EXPECT_EQ(L.request(kCrc, rangePayload(bmon, 2 * kBlock)), static_cast<int32_t>(jamCrc(std::string(2 * kBlock, '\xFF'))));

  EXPECT_GE(L.request(kLock, lockPayload(1, kFlashBase, 1)).value_or(-1), 1);
  EXPECT_LT(L.request(kErase, rangePayload(kFlashBase, 10)).value_or(0), 10);

  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("flash-erase", {{"result", "locked"}}), 3u);
  EXPECT_EQ(log.count("flash-copy", {{"result", "locked"}}), 1u);
}

TEST(FlashModel, LockedAllRefusesTheOsAreaToo) {
  Sim sim("NV9100", {"--locked", "all"});
  ASSERT_EQ(sim.attach(), "");
  EXPECT_LT(sim.link.request(kErase, rangePayload(kFlashBase, kBlock)).value_or(0), static_cast<int>(kBlock));
}

TEST(FlashModel, NorFlashNeedsAnEraseBeforeTheCopyNandDoesNot) {
  const std::string data = testBytes(4096, 11);
  for (const char* model : {"NV310", "NV9120"}) {
    SCOPED_TRACE(model);
    Sim sim(model);
    ASSERT_EQ(sim.attach(), "");
    PcLink& L = sim.link;
    for (size_t off = 0; off < data.size(); off += 1024)
      ASSERT_EQ(L.request(kUpload, uploadPayload(kRamBase + static_cast<uint32_t>(off), data.substr(off, 1024))), 0);
    ASSERT_GE(L.request(kCopy, copyPayload(kFlashBase, kRamBase, 4096)).value_or(-1), 4096);
    const auto crc = L.request(kCrc, rangePayload(kFlashBase, 4096));
    TraceEvent write;
    ASSERT_TRUE(sim.runner.waitFor("flash-write", {}, 1000, &write));
    if (std::string(model) == "NV310") {
      // Programming over the old contents only clears bits.
      EXPECT_NE(crc, static_cast<int32_t>(jamCrc(data)));
      EXPECT_GT(write.num("needs-erase"), 0);
      ASSERT_GE(L.request(kErase, rangePayload(kFlashBase, 4096)).value_or(-1), 4096);
      ASSERT_GE(L.request(kCopy, copyPayload(kFlashBase, kRamBase, 4096)).value_or(-1), 4096);
      EXPECT_EQ(L.request(kCrc, rangePayload(kFlashBase, 4096)), static_cast<int32_t>(jamCrc(data)));
      ASSERT_TRUE(sim.runner.waitFor("flash-write", {}, 1000, &write, 2));
      EXPECT_EQ(write.num("needs-erase"), 0);
    } else {
      EXPECT_EQ(crc, static_cast<int32_t>(jamCrc(data)));
    }
  }
}

TEST(FlashModel, ProgressUsesTheScaleThePcSetsForTheBar) {
  // NV9120: CopyProgressMax is 32 MiB, so the copy counts bytes; an erase counts percent.
  Sim sim("NV9120", {"--copy-rate", "256", "--progress-ms", "50", "--erase-ms", "100"});
  ASSERT_EQ(sim.attach(), "");
  PcLink& L = sim.link;
  ASSERT_GE(L.request(kCopy, copyPayload(kFlashBase, kRamBase, 131072), 5000).value_or(-1), 131072);
  int maxCopy = 0;
  for (const Packet& p : L.boxPackets)
    if (p.op == kProgress) maxCopy = std::max(maxCopy, p.value());
  EXPECT_GT(maxCopy, 100);
  EXPECT_LE(maxCopy, 131072);
  L.boxPackets.clear();
  ASSERT_GE(L.request(kErase, rangePayload(kFlashBase, 4 * kBlock), 5000).value_or(-1), static_cast<int>(4 * kBlock));
  size_t n = 0;
  for (const Packet& p : L.boxPackets) {
    if (p.op != kProgress) continue;
    ++n;
    EXPECT_LE(p.value(), 100);
  }
  EXPECT_GE(n, 3u);
}

TEST(FlashModel, FlashFileKeepsTheContentsAcrossRuns) {
  TempDir dir;
  const std::string file = dir.file("flash.bin");
  const std::string data = testBytes(2048, 21);
  {
    Sim sim("NV310", {"--flash-file", file});
    ASSERT_EQ(sim.attach(), "");
    ASSERT_GE(sim.link.request(kErase, rangePayload(kFlashBase, kBlock)).value_or(-1), static_cast<int>(kBlock));
    for (size_t off = 0; off < data.size(); off += 1024)
      ASSERT_EQ(sim.link.request(kUpload, uploadPayload(kRamBase + static_cast<uint32_t>(off), data.substr(off, 1024))), 0);
    ASSERT_GE(sim.link.request(kCopy, copyPayload(kFlashBase, kRamBase, 2048)).value_or(-1), 2048);
    EXPECT_TRUE(sim.runner.waitFor("flash-saved", 2000));
    EXPECT_EQ(sim.runner.stop(), 0);
  }
  const std::string saved = readFile(file);
  ASSERT_EQ(saved.size(), 0x800000u);
  EXPECT_TRUE(saved.substr(0, 2048) == data);
  EXPECT_TRUE(saved.substr(2048, kBlock - 2048) == std::string(kBlock - 2048, '\xFF'));
  Sim again("NV310", {"--flash-file", file});
  ASSERT_EQ(again.attach(), "");
  EXPECT_EQ(again.link.request(kCrc, rangePayload(kFlashBase, 2048)), static_cast<int32_t>(jamCrc(data)));
}

}  // namespace
