// tavrix-boxsim: a Norvabox set-top box on a serial line, for trying and testing the
// program without a box. See --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "link/box_constants.h"
#include "sim/box.h"

using namespace boxsim;

int main(int argc, char** argv) {
  Options opt;
  const int rc = parseOptions(argc, argv, opt);
  if (rc == 1) return 0;
  if (rc != 0) return 2;
  auto fail = [](const std::string& msg) {
    std::cerr << "tavrix-boxsim: " << msg << "\n";
    return 1;
  };

  ::signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR1);
  sigaddset(&sigs, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  const int sfd = ::signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));

  Trace trace;
  if (!opt.tracePath.empty() && !trace.open(opt.tracePath))
    return fail("cannot write the trace " + opt.tracePath + ": " + std::strerror(errno));

  const Model& model = *findModel(opt.model);
  Memory mem(model);
  mem.fillFlash(opt.flashInit == "pattern");
  std::string err;
  if (!opt.flashFile.empty() && !mem.loadFlash(opt.flashFile, err)) return fail(err);

  Loop loop;
  SerialLine line(loop, trace);
  if (opt.device.empty() ? !line.openPty(err) : !line.openDevice(opt.device, err)) return fail(err);
  line.setPace(opt.paceBaud);
  IoTrace io;
  if (!opt.ioTracePath.empty()) {
    if (!io.open(opt.ioTracePath))
      return fail("cannot write the I/O trace " + opt.ioTracePath + ": " + std::strerror(errno));
    line.setIoTrace(&io);
  }

  if (!opt.linkPath.empty()) {
    struct stat st{};
    if (::lstat(opt.linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(opt.linkPath.c_str());
    if (::symlink(line.path().c_str(), opt.linkPath.c_str()) != 0)
      return fail("cannot make the link " + opt.linkPath + ": " + std::strerror(errno));
  }

  UdpPort udp(loop);
  if (!opt.ioTracePath.empty()) udp.setIoTrace(&io);
  TcpServer tcp(loop);
  if (model.kind == LoaderKind::Link) {
    if (!udp.open(opt.ipAddr, kBoxLinkPort, err)) {
      std::cerr << "tavrix-boxsim: warning: " << err << "; the link stays on the serial line\n";
      trace.ev("udp-unavailable").kv("error", err);
    }
  } else if (opt.faults.tcpClosed) {
    trace.ev("tcp-unavailable").kv("error", "fault");
  } else if (!tcp.listen(opt.ipAddr, static_cast<uint16_t>(opt.httpPort), err)) {
    std::cerr << "tavrix-boxsim: warning: " << err << "; HTTP uploads only over the serial line\n";
    trace.ev("tcp-unavailable").kv("error", err);
  }

  std::cout << (opt.device.empty() ? "PTY " : "DEVICE ") << line.path() << std::endl;
  trace.ev("start").kv("model", model.name).kv("line", line.path()).kv("ip", opt.ip).kv("http-port", opt.httpPort).kv("pid", static_cast<int64_t>(::getpid()));

  Box box(loop, trace, line, opt, model, mem, udp, tcp);
  std::string exitReason = "signal";
  loop.watch(sfd, POLLIN, [&](short) {
    signalfd_siginfo si{};
    while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGUSR1) {
        box.deliver([&] { box.reset("signal", true); });
      } else if (si.ssi_signo != SIGHUP) {
        exitReason = si.ssi_signo == SIGINT ? "sigint" : "sigterm";
        loop.stop(0);
      }
    }
  });
  box.start();
  const int code = loop.run();
  box.shutdown();
  if (!opt.linkPath.empty()) ::unlink(opt.linkPath.c_str());
  trace.ev("exit").kv("reason", exitReason).kv("code", code);
  return code;
}
