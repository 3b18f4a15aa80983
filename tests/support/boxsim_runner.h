#pragma once
// Starts the box simulator (tavrix-boxsim) as a child process for a test, and reads its
// trace.
//
//   BoxSimRunner sim("NV310", {"--power-on-delay", "50"});
//   serial.open(sim.slavePath());            // the PC's end of the line
//   ASSERT_TRUE(sim.waitFor("banner"));
//   ...
//   TraceLog log = sim.trace();
//   EXPECT_EQ(log.count("entry-word"), 1u);
//
// The runner always adds "--trace <dir>/trace.log"; <dir> is a fresh temporary folder
// (file("x") names a file in it, e.g. for --flash-file) removed by the destructor, which
// also stops the simulator (SIGTERM, then SIGKILL after 3 s) and reaps it. The child gets
// SIGTERM when the test process dies. Set TAVRIX_KEEP_BOXSIM=1 to keep the folder.
//
// Trace format (one line per event):  <ms> <event> key=value key=value ...
//   <ms>   milliseconds since the simulator started
//   values have no blanks: bytes outside '!'..'~', and '%' and '=', appear as %XX;
//          TraceEvent::get() undoes that. Keys "hex", "payload", "mac" carry bytes as
//          lower-case hex pairs (unhex() turns them into bytes).
// The events and their keys are listed in `tavrix-boxsim --help`; the main ones:
//   line-open, line-close, power-on reason=, reset reason=, banner model=,
//   serial-rx state= n= hex=      (each chunk read while the boot monitor reads text)
//   serial-tx n= text=            (text the box printed)
//   entry-word count=, ok ending=, header hex= count= ok=, prompt,
//   loader-rx n= total= of=, trailer ok= crc= expected=, loader-start tag= kind= size=,
//   loaderconfig hex= valid= ip= badsect= matches-ip=, second-stage, t-received,
//   serial-loop, no-ca reason=,
//   pkt-rx / pkt-tx via=serial|udp peer= op= name= seq= len= payload= payload-len=
//                   (+ value= for ACK/PROGRESS, addr= count= for address requests),
//   pkt-drop via= reason=, dup-request op= seq= action=, attach box-ip= pc-ip= net=,
//   answer op= seq= value= via=, download ..., crc ..., flash-erase ... result=,
//   flash-write addr= len= crc= needs-erase= via=, lockbits flag= addr= count= result=,
//   http-request via= line=, http-header name= value=, http-response code=,
//   http-body n= crc= expected= ok=, http-status line=, stall secs=, stall-end,
//   fault name=, flash-saved file=, exit reason=.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Two loopback addresses of a /24 of their own, the PC's ending in .1 and the box's in
// .2, whose UDP port 17485 and TCP port tcpPort are free on both: tests running in
// parallel then never share a port (pass box as --ip, and use pc as the PC's address).
struct LoopbackPair {
  std::string pc, box;
  uint32_t pcIp = 0, boxIp = 0;  // host order
};
LoopbackPair freeLoopbackPair(int tcpPort = 80);

std::string traceUnescape(std::string_view s);
std::vector<uint8_t> unhex(std::string_view hex);

struct TraceEvent {
  int64_t ms = 0;
  std::string name;
  std::map<std::string, std::string> kv;  // raw (escaped) values

  bool has(const std::string& key) const { return kv.count(key) != 0; }
  std::string get(const std::string& key) const;  // unescaped; "" when absent
  int64_t num(const std::string& key, int64_t dflt = -1) const;  // decimal or 0x hex
  // True when every key=value of match equals (unescaped values).
  bool matches(const std::map<std::string, std::string>& match) const;
};

class TraceLog {
 public:
  static TraceLog parse(const std::string& text);
  static TraceLog load(const std::string& path);

  const std::vector<TraceEvent>& events() const& { return events_; }
  // On a temporary (sim.trace().events() in a range-for) the events move out instead of
  // leaving a reference to a log that is already gone.
  std::vector<TraceEvent> events() && { return std::move(events_); }
  std::vector<TraceEvent> all(const std::string& name, const std::map<std::string, std::string>& match = {}) const;
  size_t count(const std::string& name, const std::map<std::string, std::string>& match = {}) const;
  // nullptr when there is none.
  const TraceEvent* first(const std::string& name, const std::map<std::string, std::string>& match = {}) const;
  const TraceEvent* last(const std::string& name, const std::map<std::string, std::string>& match = {}) const;

 private:
  std::vector<TraceEvent> events_;
};

// Whether an event says that the box simulator caught the PC breaking the link's rules
// ("protocol-error") or gave up on it ("gave-up": a refused upload header or trailer, an
// upload that stopped, another model's loader). Its key what= names the kind.
bool IsTrouble(const TraceEvent& e);

class PeerWatch;

class BoxSimRunner {
 public:
  // Makes the temporary folder only; call start() (so arguments can name file()s).
  BoxSimRunner();
  // Makes the folder and starts the simulator at once.
  BoxSimRunner(const std::string& model, std::vector<std::string> args = {});
  ~BoxSimRunner();
  BoxSimRunner(const BoxSimRunner&) = delete;
  BoxSimRunner& operator=(const BoxSimRunner&) = delete;

  // Throws std::runtime_error (with the simulator's stderr) when it doesn't come up.
  void start(const std::string& model, std::vector<std::string> args = {});

  static std::string binary();  // path of tavrix-boxsim
  const std::string& slavePath() const { return slave_; }
  const std::string& tracePath() const { return trace_; }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  pid_t pid() const { return pid_; }

  bool alive();
  void powerCycle();  // SIGUSR1: the box resets and shows its banner again
  // SIGTERM and wait; returns the exit code (128 + signal when killed). Idempotent.
  int stop();
  std::string stderrText() const;

  TraceLog trace() const { return TraceLog::load(trace_); }
  // Waits until the trace holds an event of that name matching match (at least `nth`
  // of them, counting from 1). Copies the event to *out when given.
  bool waitFor(const std::string& event, const std::map<std::string, std::string>& match = {},
               int timeoutMs = 5000, TraceEvent* out = nullptr, size_t nth = 1);
  bool waitFor(const std::string& event, int timeoutMs) { return waitFor(event, {}, timeoutMs); }

  // The trace line of the first trouble (IsTrouble) the test has not allowed; empty when
  // there is none yet. Reads only what the trace gained since the last call.
  std::string trouble();
  // The test provokes troubles of this kind (their what=, e.g. "trailer") on purpose.
  void allowTrouble(const std::string& what, const std::string& reason);
  // The trace's last lines, for failure messages.
  std::string traceTail(size_t lines = 30) const;

 private:
  friend class PeerWatch;
  void scanTrace();

  std::vector<std::string> troubles_;
  std::map<std::string, std::string> allowed_;  // what -> reason
  int64_t scanned_ = 0;
  std::string partial_;
  PeerWatch* watch_ = nullptr;
  std::string dir_;
  std::string trace_;
  std::string stderrPath_;
  std::string slave_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int outFd_ = -1;
};

// While one lives, every box simulator the process starts is watched for troubles
// (IsTrouble): the end-to-end fixtures hold one per test, cut their waits short when the
// box has given up, and fail the test when a trouble the test did not allow was seen.
class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  static PeerWatch* current();

  // The first trouble of any simulator since the watch began, with the last lines of that
  // simulator's trace; empty when there is none.
  std::string trouble();

 private:
  friend class BoxSimRunner;
  void started(BoxSimRunner* r);
  void ended(BoxSimRunner* r);
  void check(BoxSimRunner* r);

  std::vector<BoxSimRunner*> live_;
  std::string found_;
  int64_t lastScanMs_ = -1000;
  PeerWatch* previous_ = nullptr;
};
