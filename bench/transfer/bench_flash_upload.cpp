// The flash upload of a 1 MiB image into the box's RAM, through the real window, against the
// box simulator paced at 115200 baud in both directions (its acknowledgements take their
// transmission time too). Stop and wait with 1039-byte requests and 11-byte answers limits
// the line to 1024/1050 = 97.5 %; the target is 97 %, and a PC turnaround per block (last
// acknowledgement byte at the PC to the next block's first byte written) of at most 0.5 ms
// median and 2 ms at the 99th percentile. Takes about 100 s.
//
// With --udp the same upload runs over loopback UDP: bytes/s and turnaround, no target.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/application.h"
#include "bench/connect/bench_window.h"
#include "bench/transfer/transfer_bench.h"
#include "link/context.h"
#include "tests/support/boxsim_runner.h"

using namespace transfer;

namespace {

constexpr int64_t kImageSize = 1 << 20;
constexpr int64_t kBlock = 1024;
constexpr int64_t kRequest = kBlock + 15;
constexpr int64_t kAck = 11;

// Pseudo-random bytes; no 128 KiB block starts with the JFFS2 magic.
void writeImage(const std::string& path) {
  std::string img(static_cast<size_t>(kImageSize), '\0');
  uint32_t s = 12345;
  for (auto& c : img) {
    s = s * 1103515245u + 12345u;
    c = static_cast<char>(s >> 16);
  }
  for (size_t b = 0; b < img.size(); b += 0x20000)
    if (img[b] == 0x19) img[b] = 0x18;
  std::ofstream(path, std::ios::binary).write(img.data(), static_cast<std::streamsize>(img.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool udp = argc > 1 && std::strcmp(argv[1], "--udp") == 0;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // a real display when one is named
  setenv("LC_ALL", "C.UTF-8", 1);
  TavrixApplication app(argc, argv);
  InitLangUnit();
  int rc = 1;
  {
    const LoopbackPair lo = freeLoopbackPair();
    BoxSimRunner sim;
    const std::string io = sim.file("io.log");
    const std::string image = sim.file("image.bin");
    writeImage(image);
    sim.start("NV310", {"--ip", lo.box, "--pace", "115200", "--io-trace", io, "--power-on-delay", "50"});
    BenchWindow w;
    w.usePort(sim.slavePath());
    w->BoxIP->setText(QString::fromStdString(lo.box));
    if (udp) {
      NetAvailable = true;
      w->CBox_IPs->addItem(QString::fromStdString(lo.pc));
      w->CBox_IPs->setCurrentIndex(w->CBox_IPs->count() - 1);
      w->PcIP->setText(QString::fromStdString(lo.pc));
      w->CB_UseNet->setEnabled(true);
      w->CB_UseNet->setChecked(true);
      w->Cb_UseNetClick(nullptr);
    }

    w->Bt_StartStop->click();  // returns once the line is in link mode
    const bool attached = waitUntil(
        [&] {
          return LinkContext.LinkReady == LINK_ATTACHED && !LinkContext.AttachBusy && w->Bt_Flash->isEnabled();
        },
        30000);
    std::printf("flash upload: NV310, 1 MiB image, %s\n",
                udp ? "loopback UDP (the serial line paced at 115200 baud for the attach)"
                    : "serial line paced at 115200 baud in both directions");
    if (!attached || (udp && !LinkContext.UseNet)) {
      std::printf("  FAILED: box not attached%s, status \"%s\"\n", udp ? " over UDP" : "", w.status().c_str());
    } else {
      CpuSampler cpu(sim.pid());
      gPortCalls.reserve(2000000);
      gProbeFd = w->SerialPort->fd();
      w->dialogs().pushFile(QString::fromStdString(image));
      w->dialogs().pushAnswer(false);  // no erase after the copy
      w->Bt_Flash->click();            // the whole workflow, up to its success box
      const std::string status = w.status();
      gProbeFd = -1;
      w->Bt_StartStop->click();
      cpu.finish();
      sim.stop();

      const IoLog log = readIoTrace(io);
      const Exchange x = pcNextAsk(log, kRequest, kAck);
      const int64_t blocks = static_cast<int64_t>(x.cycleEnds.size());
      if (status != "OK, flash-copy succeeded" || blocks != kImageSize / kBlock) {
        std::printf("  FAILED: status \"%s\", %lld blocks acknowledged of %lld\n", status.c_str(),
                    static_cast<long long>(blocks), static_cast<long long>(kImageSize / kBlock));
      } else {
        Figures f{udp ? "  (from the first block's acknowledgement to the last's)"
                      : "  (from the first block's acknowledgement to the last's, at the PC)"};
        f.payload = (blocks - 1) * kBlock;
        f.secs = x.secs();
        f.limit = static_cast<double>(kBlock) / static_cast<double>(kRequest + kAck);
        f.target = udp ? 0 : 0.97;
        f.turnaround = x.turnaround;
        f.parts = splitTurnarounds(x.spans);
        f.serial = !udp;
        cpu.between(x.cycleEnds.front(), x.cycleEnds.back(), f.cpuSelf, f.cpuSim);
        const bool ok = report(f);
        rc = udp || ok ? 0 : 1;
      }
    }
  }
  DoneLangUnit();
  return rc;
}
