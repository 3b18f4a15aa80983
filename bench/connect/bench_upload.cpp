// The loader upload against the box simulator paced like a real line at 115200 baud: the
// largest loader (NV9125, 369,880 bytes and the 4-byte trailer) must keep the line at least
// 97 % busy. Measured at the box, from the first to the last loader byte it received, so
// the handshake's fixed waits do not count. Takes about 35 s.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "app/loaders/loaders.h"
#include "bench/connect/bench_window.h"
#include "tests/support/boxsim_runner.h"

namespace {

constexpr double kLineBytesPerSec = 115200.0 / 10.0;  // 8N1: ten bits a byte
constexpr double kTarget = 0.97;
constexpr const char* kBoxIp = "127.0.251.2";

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  TavrixApplication app(argc, argv);
  InitLangUnit();
  int rc = 1;
  {
    BoxSimRunner sim("NV9125", {"--ip", kBoxIp, "--pace", "115200"});
    BenchWindow w;
    w.usePort(sim.slavePath());
    w->BoxIP->setText(kBoxIp);

    const std::string done = "Box is in serial HTTP mode";
    QElapsedTimer clock;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if ((w.status() == done || clock.elapsed() > 120000) && w->Bt_StartStop->Tag != 0)
        w->Bt_StartStop->click();
    });
    watch.start();
    clock.start();
    w->Bt_StartStop->click();  // Connect's loop runs until the watch disconnects
    const double connectionSecs = clock.elapsed() / 1000.0;
    watch.stop();

    const TraceLog t = sim.trace();
    const std::vector<TraceEvent> reads = t.all("loader-rx");
    const TraceEvent* trailer = t.first("trailer");
    const int64_t expected = kLoaderNV9125Size + 4;
    int64_t total = 0;
    for (const TraceEvent& e : reads) total += e.num("n");

    std::printf("loader upload: NV9125, %lld bytes with trailer, line paced at 115200 baud "
                "(%.0f bytes/s at 8N1)\n",
                static_cast<long long>(expected), kLineBytesPerSec);
    if (reads.size() < 2 || total != expected || !trailer || trailer->get("ok") != "1") {
      std::printf("  FAILED: the box received %lld bytes in %zu reads, trailer %s; status \"%s\"\n",
                  static_cast<long long>(total), reads.size(),
                  trailer ? trailer->get("ok").c_str() : "missing", w.status().c_str());
    } else {
      // The first read's bytes arrived before its time stamp; the span covers the rest.
      const double span = (reads.back().ms - reads.front().ms) / 1000.0;
      const double rate = static_cast<double>(total - reads.front().num("n")) / span;
      const double ratio = rate / kLineBytesPerSec;
      std::printf("  first to last loader byte at the box: %.3f s, %zu reads\n", span, reads.size());
      std::printf("  rate: %.0f bytes/s = %.1f %% of the line (target >= %.0f %%)\n", rate,
                  100.0 * ratio, 100.0 * kTarget);
      std::printf("  whole connection up to serial HTTP mode: %.1f s\n", connectionSecs);
      rc = ratio >= kTarget ? 0 : 1;
      std::printf("  %s\n", rc == 0 ? "PASS" : "FAIL");
    }
  }
  DoneLangUnit();
  return rc;
}
