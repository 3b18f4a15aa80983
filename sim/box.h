#pragma once
// The box: its power state, the program it runs (boot monitor, flash loader, second
// stage), its memory and its ports. Programs reach everything through this class; it
// defers program switches and resets until the running callback has returned, and holds
// the program's timers back while the box stalls.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "sim/loop.h"
#include "sim/memory.h"
#include "sim/models.h"
#include "sim/net.h"
#include "sim/options.h"
#include "sim/serial_line.h"
#include "sim/trace.h"

namespace boxsim {

class Box;

class Program {
 public:
  explicit Program(Box& box) : box_(box) {}
  virtual ~Program() = default;
  virtual const char* name() const = 0;
  virtual void start() {}
  virtual void onSerial(const uint8_t* p, size_t n) = 0;
  virtual void onUdp(const uint8_t* p, size_t n, const sockaddr_in& from);
  // A TCP connection to the HTTP port; false when this program doesn't take it.
  virtual bool onTcp(std::shared_ptr<TcpConn> conn) { return false; }
  virtual void onFrozen(bool frozen) {}

 protected:
  Box& box_;
};

class Box {
 public:
  Box(Loop& loop, Trace& trace, SerialLine& line, const Options& opt, const Model& model, Memory& mem,
      UdpPort& udp, TcpServer& tcp);
  ~Box();

  void start();  // hooks up the line; the box switches on when the line opens (pty)
  void shutdown();

  // Services for the programs.
  Loop& loop() { return loop_; }
  Trace& trace() { return trace_; }
  SerialLine& line() { return line_; }
  const Options& opt() const { return opt_; }
  const Faults& faults() const { return opt_.faults; }
  const Model& model() const { return model_; }
  Memory& mem() { return mem_; }
  UdpPort& udp() { return udp_; }

  // Prints text on the serial line (traced as serial-tx).
  void print(const std::string& text);
  // A program timer: dropped when the program ends, held back while the box stalls.
  uint64_t timer(int64_t ms, std::function<void()> fn);
  void cancelTimer(uint64_t id) { loop_.cancel(id); }
  // Takes effect once the current callback has returned.
  void switchTo(std::unique_ptr<Program> next, std::string leftover = {});
  // abrupt: what the box still had to send is lost (a crash); else it goes out first.
  void reset(const std::string& reason, bool abrupt);
  void stall(int seconds);
  bool frozen() const { return frozen_; }
  void flashChanged();
  // One-shot faults: true the first time only.
  bool fire(const std::string& name);

  // Runs fn as a callback into the programs, then applies switches and resets.
  void deliver(const std::function<void()>& fn);

 private:
  void powerOn(const std::string& reason);
  uint64_t armTimer(TimePoint when, std::shared_ptr<std::function<void()>> fn);
  void applyPending();
  void onLineOpen();
  void acceptTcp(int fd, const sockaddr_in& peer);

  Loop& loop_;
  Trace& trace_;
  SerialLine& line_;
  const Options& opt_;
  const Model& model_;
  Memory& mem_;
  UdpPort& udp_;
  TcpServer& tcp_;

  std::unique_ptr<Program> prog_;
  std::unique_ptr<Program> next_;
  std::string nextLeftover_;
  bool pendingReset_ = false;
  std::string resetReason_;
  bool resetAbrupt_ = false;
  int depth_ = 0;
  bool everOpened_ = false;
  bool poweredOn_ = false;
  uint64_t powerTimer_ = 0;
  bool frozen_ = false;
  TimePoint frozenUntil_{};
  std::list<std::shared_ptr<TcpConn>> conns_;
  std::list<std::string> fired_;
};

// Program kinds, made by the boot monitor and the box.
std::unique_ptr<Program> makeBootMonitor(Box& box);
std::unique_ptr<Program> makeDeadProgram(Box& box, const char* why);
std::unique_ptr<Program> makeFlashLoader(Box& box);
std::unique_ptr<Program> makeSecondStage(Box& box, std::string image);

constexpr int kProgramTimers = 1;

}  // namespace boxsim
