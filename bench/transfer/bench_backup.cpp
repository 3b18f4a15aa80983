// The backup of an NV310's whole OS area (0x7C0000 bytes) through the real window, against
// the box simulator paced at 115200 baud in both directions. The box sends 1039-byte data
// packets and waits for each one's 11-byte acknowledgement, which limits the line to
// 1024/1050 = 97.5 %; the target is 97 %, and a PC turnaround per packet (its last byte at
// the PC to the acknowledgement's first byte written) of at most 0.5 ms median and 2 ms at
// the 99th percentile. Takes about 12 minutes.
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "app/application.h"
#include "bench/connect/bench_window.h"
#include "bench/transfer/transfer_bench.h"
#include "link/context.h"
#include "tests/support/boxsim_runner.h"

using namespace transfer;

namespace {

constexpr int64_t kOsSize = 0x7C0000;
constexpr int64_t kChunk = 1024;
constexpr int64_t kPacket = kChunk + 15;
constexpr int64_t kAck = 11;

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // a real display when one is named
  setenv("LC_ALL", "C.UTF-8", 1);
  TavrixApplication app(argc, argv);
  InitLangUnit();
  int rc = 1;
  {
    const LoopbackPair lo = freeLoopbackPair();
    BoxSimRunner sim;
    const std::string io = sim.file("io.log");
    const std::string target = sim.file("backup.bin");
    sim.start("NV310", {"--ip", lo.box, "--pace", "115200", "--io-trace", io, "--power-on-delay", "50"});
    BenchWindow w;
    w.usePort(sim.slavePath());
    w->BoxIP->setText(QString::fromStdString(lo.box));

    w->Bt_StartStop->click();  // returns once the line is in link mode
    const bool attached = waitUntil(
        [&] {
          return LinkContext.LinkReady == LINK_ATTACHED && !LinkContext.AttachBusy && w->Bt_Backup->isEnabled();
        },
        30000);
    std::printf("backup: NV310, 0x%llX bytes, serial line paced at 115200 baud in both directions\n",
                static_cast<long long>(kOsSize));
    if (!attached) {
      std::printf("  FAILED: box not attached, status \"%s\"\n", w.status().c_str());
    } else {
      CpuSampler cpu(sim.pid());
      gPortCalls.reserve(2000000);
      gProbeFd = w->SerialPort->fd();
      w->dialogs().pushFile(QString::fromStdString(target));
      w->Bt_Backup->click();  // the whole workflow, up to its "Backup saved" box
      const std::string status = w.status();
      gProbeFd = -1;
      w->Bt_StartStop->click();
      cpu.finish();
      sim.stop();

      struct stat st {};
      const bool written = ::stat(target.c_str(), &st) == 0 && st.st_size == kOsSize;
      const IoLog log = readIoTrace(io);
      const Exchange x = pcAnswers(log, kPacket, kAck);
      const int64_t packets = static_cast<int64_t>(x.cycleEnds.size());
      if (status != "Backup finished" || !written || packets != kOsSize / kChunk) {
        std::printf("  FAILED: status \"%s\", file %s, %lld data packets acknowledged of %lld\n", status.c_str(),
                    written ? "written" : "missing or short", static_cast<long long>(packets),
                    static_cast<long long>(kOsSize / kChunk));
      } else {
        Figures f{"  (from the first data packet's arrival at the PC to the last's)"};
        f.payload = (packets - 1) * kChunk;
        f.secs = x.secs();
        f.limit = static_cast<double>(kChunk) / static_cast<double>(kPacket + kAck);
        f.target = 0.97;
        f.turnaround = x.turnaround;
        f.parts = splitTurnarounds(x.spans);
        cpu.between(x.cycleEnds.front(), x.cycleEnds.back(), f.cpuSelf, f.cpuSim);
        rc = report(f) ? 0 : 1;
      }
    }
  }
  DoneLangUnit();
  return rc;
}
