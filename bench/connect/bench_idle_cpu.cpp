// CPU while Connect waits for a banner that never comes (the box stays silent): at most 2 %
// of one core over 10 s, measured with getrusage of this process around a 10 s wait inside
// Connect's read loop.
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "bench/connect/bench_window.h"
#include "tests/support/boxsim_runner.h"

namespace {

constexpr double kTarget = 0.02;
constexpr int kWaitMs = 10000;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  TavrixApplication app(argc, argv);
  InitLangUnit();
  int rc = 1;
  {
    BoxSimRunner sim("NV310", {"--ip", "127.0.252.2", "--fault", "silence"});
    BenchWindow w;
    w.usePort(sim.slavePath());

    const std::string waiting = "Connection prepared, now switch on the norvabox!";
    bool measured = false;
    double cpu = 0, wall = 0;
    QElapsedTimer clock;
    double cpu0 = 0;
    // One timer to start the measure, one to end it: nothing of the benchmark's own runs
    // in between.
    QTimer::singleShot(1000, [&] {
      if (w.status() != waiting || w->Bt_StartStop->Tag != 1) {
        w->Bt_StartStop->click();
        return;
      }
      cpu0 = cpuSeconds();
      clock.start();
      QTimer::singleShot(kWaitMs, [&] {
        cpu = cpuSeconds() - cpu0;
        wall = clock.elapsed() / 1000.0;
        measured = true;
        w->Bt_StartStop->click();
      });
    });
    w->Bt_StartStop->click();  // Connect's loop runs until the second timer disconnects

    std::printf("CPU while Connect waits for a banner (box silent)\n");
    if (!measured) {
      std::printf("  FAILED: Connect did not reach its read loop (status \"%s\")\n", w.status().c_str());
    } else {
      const double share = cpu / wall;
      std::printf("  %.3f s of CPU in %.2f s = %.2f %% of one core (target <= %.0f %%)\n", cpu, wall,
                  100.0 * share, 100.0 * kTarget);
      rc = share <= kTarget ? 0 : 1;
      std::printf("  %s\n", rc == 0 ? "PASS" : "FAIL");
    }
  }
  DoneLangUnit();
  return rc;
}
