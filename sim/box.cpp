/*
 * Runs one program at a time and feeds it serial data, datagrams, connections and timers, all by
 * way of deliver. A program asks for its successor or a reset with switchTo or reset, which just
 * record the wish; when the outermost deliver returns, applyPending carries it out, so a program
 * is not destroyed while its own code is on the stack. Power-on waits out a delay under a dead
 * program and then starts the boot monitor. A stall freezes the ports and re-arms program timers
 * that fall due until it ends. start must run before events arrive, as it sets the first program.
 */
#include "sim/box.h"

#include <iostream>

namespace boxsim {

void Program::onUdp(const uint8_t*, size_t, const sockaddr_in& from) {
  box_.trace().ev("udp-ignored").kv("reason", "no-loader").kv("peer", peerText(from));
}

namespace {

// A box that shows no sign of life: switched off, silenced, or hung in a loader it
// could not run. It still notes what reaches it.
class DeadProgram : public Program {
 public:
  DeadProgram(Box& box, const char* why) : Program(box), why_(why) {}
  const char* name() const override { return why_; }
  void onSerial(const uint8_t* p, size_t n) override {
    box_.trace().ev("serial-rx").kv("state", why_).kv("n", n).hex("hex", p, n < 64 ? n : 64);
  }

 private:
  // Kept as a bare pointer, so it must outlive the program; the callers pass literals.
  const char* why_;
};

}  // namespace

std::unique_ptr<Program> makeDeadProgram(Box& box, const char* why) {
  return std::make_unique<DeadProgram>(box, why);
}

Box::Box(Loop& loop, Trace& trace, SerialLine& line, const Options& opt, const Model& model, Memory& mem,
         UdpPort& udp, TcpServer& tcp)
    : loop_(loop), trace_(trace), line_(line), opt_(opt), model_(model), mem_(mem), udp_(udp), tcp_(tcp) {}

Box::~Box() = default;

void Box::start() {
  prog_ = makeDeadProgram(*this, "off");
  line_.onOpen([this] { onLineOpen(); });
  line_.onData([this](const uint8_t* p, size_t n) {
    std::string copy(reinterpret_cast<const char*>(p), n);
    deliver([this, &copy] {
      prog_->onSerial(reinterpret_cast<const uint8_t*>(copy.data()), copy.size());
    });
  });
  udp_.onDatagram([this](const uint8_t* p, size_t n, const sockaddr_in& from) {
    deliver([&] { prog_->onUdp(p, n, from); });
  });
  tcp_.onAccept([this](int fd, const sockaddr_in& peer) { acceptTcp(fd, peer); });
  line_.start();
  // A pty waits for its first open; another kind of line has the box on at once.
  if (!line_.isPty()) powerOn("start");
}

// The first open switches the box on unless start has done so. Later ones reset it, and only with
// resetOnOpen.
void Box::onLineOpen() {
  if (!everOpened_) {
    everOpened_ = true;
    if (!poweredOn_) powerOn("open");
    return;
  }
  if (opt_.resetOnOpen) deliver([this] { reset("open", true); });
}

// A second call during the delay restarts it instead of booting twice. Locks and RAM are set anew;
// flash contents are left alone.
void Box::powerOn(const std::string& reason) {
  poweredOn_ = true;
  trace_.ev("power-on").kv("reason", reason);
  if (powerTimer_) loop_.cancel(powerTimer_);
  powerTimer_ = loop_.after(opt_.powerOnDelayMs, [this] {
    powerTimer_ = 0;
    mem_.powerOnLocks(opt_.locked);
    mem_.clearRam();
    deliver([this] {
      if (opt_.faults.silence)
        switchTo(makeDeadProgram(*this, "silent"));
      else
        switchTo(makeBootMonitor(*this));
    });
  });
}

void Box::print(const std::string& text) {
  trace_.ev("serial-tx").kv("n", text.size()).kv("text", text);
  line_.send(text);
}

uint64_t Box::timer(int64_t ms, std::function<void()> fn) {
  return armTimer(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms),
                  std::make_shared<std::function<void()>>(std::move(fn)));
}

uint64_t Box::armTimer(TimePoint when, std::shared_ptr<std::function<void()>> fn) {
  return loop_.at(when, [this, fn] {
    // A stalled box does nothing on time: the timer runs once the stall is over.
    if (frozen_) {
      // One millisecond past the end lets the stall's own timer unfreeze the box first. A timer
      // due at 2 s in a stall lasting until 6 s runs at 6.001 s.
      armTimer(frozenUntil_ + std::chrono::milliseconds(1), fn);
      return;
    }
    deliver(*fn);
  }, kProgramTimers);
}

void Box::switchTo(std::unique_ptr<Program> next, std::string leftover) {
  next_ = std::move(next);
  nextLeftover_ = std::move(leftover);
}

void Box::reset(const std::string& reason, bool abrupt) {
  pendingReset_ = true;
  resetReason_ = reason;
  // Once one caller has asked for an abrupt reset, a gentler request in the same callback can't
  // soften it.
  resetAbrupt_ = resetAbrupt_ || abrupt;
}

void Box::deliver(const std::function<void()>& fn) {
  ++depth_;
  fn();
  --depth_;
  if (depth_ == 0) applyPending();
}

// The raised depth keeps a deliver made inside start from entering here again. The loop serves
// requests that start itself makes, up to 16 rounds.
void Box::applyPending() {
  ++depth_;
  for (int guard = 0; guard < 16; ++guard) {
    if (pendingReset_) {
      pendingReset_ = false;
      // A reset wins over a program switch asked for in the same callback.
      next_.reset();
      trace_.ev("reset").kv("reason", resetReason_);
      loop_.cancelGroup(kProgramTimers);
      if (resetAbrupt_) line_.clearOutput();
      resetAbrupt_ = false;
      for (auto& c : conns_) c->close();
      conns_.clear();
      if (frozen_) {
        frozen_ = false;
        line_.setFrozen(false);
        udp_.setFrozen(false);
      }
      prog_ = makeDeadProgram(*this, "off");
      powerOn("reset");
      continue;
    }
    if (next_) {
      // Pending timers hold pointers into the old program, so they go before it is destroyed.
      loop_.cancelGroup(kProgramTimers);
      prog_ = std::move(next_);
      std::string left;
      // Taken out before start, which may call switchTo and set a leftover of its own.
      left.swap(nextLeftover_);
      prog_->start();
      if (!left.empty() && !next_ && !pendingReset_)
        prog_->onSerial(reinterpret_cast<const uint8_t*>(left.data()), left.size());
      continue;
    }
    break;
  }
  --depth_;
}

void Box::stall(int seconds) {
  if (frozen_) return;
  trace_.ev("stall").kv("secs", seconds);
  frozen_ = true;
  frozenUntil_ = Clock::now() + std::chrono::seconds(seconds);
  line_.setFrozen(true);
  udp_.setFrozen(true);
  for (auto& c : conns_) c->setFrozen(true);
  // Set on the loop outside the program's timer group, so a program switch does not cancel the end
  // of the stall.
  loop_.at(frozenUntil_, [this] {
    if (!frozen_) return;
    frozen_ = false;
    trace_.ev("stall-end");
    line_.setFrozen(false);
    udp_.setFrozen(false);
    for (auto& c : conns_) c->setFrozen(false);
  });
}

void Box::flashChanged() {
  if (opt_.flashFile.empty()) return;
  std::string err;
  if (mem_.saveFlash(opt_.flashFile, err))
    trace_.ev("flash-saved").kv("file", opt_.flashFile);
  else
    std::cerr << "tavrix-boxsim: " << err << "\n";
}

// Names are kept for the life of the box, across resets, so a fault that resets it does not strike
// again after the reboot.
bool Box::fire(const std::string& name) {
  for (const auto& f : fired_)
    if (f == name) return false;
  fired_.push_back(name);
  trace_.ev("fault").kv("name", name);
  return true;
}

void Box::acceptTcp(int fd, const sockaddr_in& peer) {
  conns_.remove_if([](const std::shared_ptr<TcpConn>& c) { return !c->isOpen(); });
  auto conn = std::make_shared<TcpConn>(loop_, fd, peer);
  trace_.ev("http-conn").kv("peer", peerText(peer));
  bool taken = false;
  deliver([&] { taken = prog_->onTcp(conn); });
  if (!taken) {
    trace_.ev("http-close").kv("peer", peerText(peer)).kv("reason", "refused");
    conn->close();
    return;
  }
  if (frozen_) conn->setFrozen(true);
  conns_.push_back(conn);
}

void Box::shutdown() {
  if (!opt_.flashFile.empty()) flashChanged();
}

}  // namespace boxsim
