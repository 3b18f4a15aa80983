/*
 * Starts the box simulator as a child process, learns its line device from its first output line,
 * and answers questions about its trace file. Each runner owns a temporary directory holding the
 * trace and the captured stderr; queries re-read the trace from disk and parse it into events, so
 * nothing but that file carries results from child to test. A second path watches for trouble:
 * runners started while a PeerWatch exists register with it, and it scans their traces piecemeal
 * for protocol errors. On destruction the child must be stopped first, then the watch told, and
 * only then the directory removed.
 */
#include "tests/support/boxsim_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TAVRIX_BOXSIM
#define TAVRIX_BOXSIM "tavrix-boxsim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LoopbackPair freeLoopbackPair(int tcpPort) {
  std::mt19937 rng(static_cast<uint32_t>(::getpid()) ^
                   static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
  auto text = [](uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
           std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint32_t net = (127u << 24) | ((100u + rng() % 100u) << 16) | ((rng() % 256u) << 8);
    LoopbackPair a{text(net | 1), text(net | 2), net | 1, net | 2};
    bool free = true;
    for (uint32_t ip : {a.pcIp, a.boxIp}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(ip);
        s.sin_port = htons(static_cast<uint16_t>(type == SOCK_DGRAM ? 17485 : tcpPort));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) free = false;
        if (fd >= 0) ::close(fd);
      }
    }
    if (free) return a;
  }
  throw std::runtime_error("no free pair of loopback addresses");
}

std::string traceUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign: "a%20b" becomes "a b", while a cut or
    // malformed one such as "%2" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Stops at the first pair that is not hex and ignores an odd last digit, so "0a1" gives the single
// byte 0x0a.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int a = hexDigit(hex[i]), b = hexDigit(hex[i + 1]);
    if (a < 0 || b < 0) break;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
  }
  return out;
}

std::string TraceEvent::get(const std::string& key) const {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : traceUnescape(it->second);
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. A missing, empty,
// out-of-range or only partly numeric value gives dflt.
int64_t TraceEvent::num(const std::string& key, int64_t dflt) const {
  auto it = kv.find(key);
  if (it == kv.end() || it->second.empty()) return dflt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return dflt;
  return v;
}

// The has() test keeps an absent key from passing as an empty value, since get() returns an empty
// string for both. Values are compared after unescaping, so callers pass plain text.
bool TraceEvent::matches(const std::map<std::string, std::string>& match) const {
  for (const auto& [k, v] : match)
    if (!has(k) || get(k) != v) return false;
  return true;
}

TraceLog TraceLog::parse(const std::string& text) {
  TraceLog log;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    TraceEvent e;
    std::string ms;
    // Lines with fewer than two words are skipped. "120 download len=3000 last" gives ms 120, the
    // name "download", len as "3000" and last as an empty value.
    if (!(words >> ms >> e.name)) continue;
    e.ms = std::strtoll(ms.c_str(), nullptr, 10);
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos)
        e.kv[word] = "";
      else
        e.kv[word.substr(0, eq)] = word.substr(eq + 1);
    }
    log.events_.push_back(std::move(e));
  }
  return log;
}

TraceLog TraceLog::load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  // The simulator may be writing its last line right now: take whole lines only.
  const size_t nl = text.rfind('\n');
  text.resize(nl == std::string::npos ? 0 : nl + 1);
  return parse(text);
}

std::vector<TraceEvent> TraceLog::all(const std::string& name, const std::map<std::string, std::string>& match) const {
  std::vector<TraceEvent> out;
  for (const auto& e : events_)
    if (e.name == name && e.matches(match)) out.push_back(e);
  return out;
}

size_t TraceLog::count(const std::string& name, const std::map<std::string, std::string>& match) const {
  size_t n = 0;
  for (const auto& e : events_)
    if (e.name == name && e.matches(match)) ++n;
  return n;
}

// The pointer refers to an event inside this log, so the log must outlive it.
const TraceEvent* TraceLog::first(const std::string& name, const std::map<std::string, std::string>& match) const {
  for (const auto& e : events_)
    if (e.name == name && e.matches(match)) return &e;
  return nullptr;
}

const TraceEvent* TraceLog::last(const std::string& name, const std::map<std::string, std::string>& match) const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == name && it->matches(match)) return &*it;
  return nullptr;
}

// scanTrace() searches for the same two names before it parses a line; a name added here must be
// added there too.
bool IsTrouble(const TraceEvent& e) { return e.name == "protocol-error" || e.name == "gave-up"; }

// The environment variable, when not empty, wins over the built-in name. start() passes the result
// to execv, which does not search PATH.
std::string BoxSimRunner::binary() {
  const char* env = std::getenv("TAVRIX_BOXSIM");
  return env && *env ? env : TAVRIX_BOXSIM;
}

BoxSimRunner::BoxSimRunner() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrix-boxsim-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  trace_ = file("trace.log");
  stderrPath_ = file("stderr.log");
}

// Once the delegated constructor has finished, the object counts as constructed: if start()
// throws, the destructor still runs and removes the directory.
BoxSimRunner::BoxSimRunner(const std::string& model, std::vector<std::string> args) : BoxSimRunner() {
  start(model, std::move(args));
}

BoxSimRunner::~BoxSimRunner() {
  stop();
  // The watch reads the trace one last time here, so this must come after the child has ended and
  // before the directory is deleted.
  if (watch_) watch_->ended(this);
  if (outFd_ >= 0) ::close(outFd_);
  const char* keep = std::getenv("TAVRIX_KEEP_BOXSIM");
  if (!(keep && *keep == '1')) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void BoxSimRunner::start(const std::string& model, std::vector<std::string> args) {
  if (pid_ > 0) throw std::runtime_error("the box simulator is already running");
  if (!watch_ && PeerWatch::current()) {
    watch_ = PeerWatch::current();
    watch_->started(this);
  }
  std::vector<std::string> argvStore = {binary(), "--model", model, "--trace", trace_};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // Pointers are taken only after the last insert, which could move the strings. The array is
  // built before the fork because the child must not allocate.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent id reveals one
    // that was gone before.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask survives exec, so it is cleared to let SIGTERM and SIGUSR1 reach the
    // simulator.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    if (err >= 0) ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  exitCode_ = -1;
  ::close(out[1]);
  if (err >= 0) ::close(err);
  outFd_ = out[0];

  // The first line is "PTY <path>" (or "DEVICE <path>").
  std::string line;
  // One deadline covers all reads together, as the line may arrive in pieces.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{outFd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    // End of file shows up here as soon as the child exits, because the parent closed its own copy
    // of the write end; otherwise a failed start would wait out the deadline.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || (line.compare(0, blank, "PTY") != 0 && line.compare(0, blank, "DEVICE") != 0)) {
    // Stopping first reaps the child, so the message has its exit code and stderr is complete. A
    // failed execv shows as 127.
    const int code = stop();
    throw std::runtime_error("tavrix-boxsim did not start (exit " + std::to_string(code) + "): " + stderrText());
  }
  slave_ = line.substr(blank + 1);
}

// Also reaps a child that has ended: pid_ becomes -1, so later calls cannot signal a process that
// reused the number, and stop() returns the saved code.
bool BoxSimRunner::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void BoxSimRunner::powerCycle() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

// May be called repeatedly. The child gets three seconds after SIGTERM, then SIGKILL. Death by
// signal is reported as 128 plus its number, so SIGKILL gives 137.
int BoxSimRunner::stop() {
  if (pid_ <= 0) return exitCode_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // The child can no longer be waited for, so its status is unknown and exitCode_ stays as it
    // was.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return exitCode_;
    }
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return exitCode_;
}

std::string BoxSimRunner::stderrText() const {
  std::ifstream f(stderrPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// nth counts from 1 over the whole trace, so events logged before the call count too. The trace is
// read before the deadline is tested, which gives even a zero timeout one look; out is untouched
// on failure.
bool BoxSimRunner::waitFor(const std::string& event, const std::map<std::string, std::string>& match,
                           int timeoutMs, TraceEvent* out, size_t nth) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const TraceLog log = trace();
    const auto found = log.all(event, match);
    if (found.size() >= nth) {
      if (out) *out = found[nth - 1];
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads only what was added since the last call. With "5 a\n7 pro" new in the file, "5 a" is
// examined and "7 pro" waits in partial_ for its end.
void BoxSimRunner::scanTrace() {
  std::ifstream f(trace_, std::ios::binary);
  if (!f) return;
  f.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(f.tellg());
  if (size <= scanned_) return;
  f.seekg(scanned_);
  std::string chunk(static_cast<size_t>(size - scanned_), '\0');
  f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // Advancing scanned_ by the bytes really read leaves the rest of a short read for the next call.
  chunk.resize(static_cast<size_t>(f.gcount()));
  scanned_ += static_cast<int64_t>(chunk.size());
  partial_ += chunk;
  size_t from = 0;
  for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = partial_.substr(from, nl - from);
    // Values hold no blanks, so an event's name is the only word that can match.
    if (line.find(" protocol-error") == std::string::npos && line.find(" gave-up") == std::string::npos)
      continue;
    const TraceLog one = TraceLog::parse(line);
    if (!one.events().empty() && IsTrouble(one.events().front())) troubles_.push_back(line);
  }
  partial_.erase(0, from);
}

// Troubles are kept and filtered on each call, so a kind allowed after it was scanned is still
// passed over here.
std::string BoxSimRunner::trouble() {
  scanTrace();
  for (const std::string& line : troubles_) {
    const TraceLog one = TraceLog::parse(line);
    if (allowed_.count(one.events().front().get("what")) == 0) return line;
  }
  return {};
}

// Has to come before a PeerWatch picks the trouble up, because its found_ is not cleared again.
void BoxSimRunner::allowTrouble(const std::string& what, const std::string& reason) { allowed_[what] = reason; }

std::string BoxSimRunner::traceTail(size_t lines) const {
  std::ifstream f(trace_, std::ios::binary);
  if (!f) return {};
  f.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(f.tellg());
  const int64_t from = std::max<int64_t>(0, size - 16384);
  f.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  // Whole lines only: the first may be cut by the 16 KiB window.
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  if (from > 0 && !all.empty()) all.erase(all.begin());
  std::string out;
  // With ten lines read and lines set to 4, output starts at index 6.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

namespace {
// The innermost watch; each one remembers its predecessor, so they must be destroyed in reverse
// order of creation.
PeerWatch* gWatch = nullptr;
}

PeerWatch::PeerWatch() : previous_(gWatch) { gWatch = this; }

PeerWatch::~PeerWatch() {
  // A runner may outlive its watch; clearing the pointer keeps its destructor from calling a dead
  // object.
  for (BoxSimRunner* r : live_) r->watch_ = nullptr;
  gWatch = previous_;
}

PeerWatch* PeerWatch::current() { return gWatch; }

void PeerWatch::started(BoxSimRunner* r) { live_.push_back(r); }

void PeerWatch::ended(BoxSimRunner* r) {
  check(r);
  live_.erase(std::remove(live_.begin(), live_.end(), r), live_.end());
  r->watch_ = nullptr;
}

// Only the first trouble is kept, with the trace tail copied now because the file may be deleted
// with its runner.
void PeerWatch::check(BoxSimRunner* r) {
  if (!found_.empty()) return;
  const std::string line = r->trouble();
  if (line.empty()) return;
  found_ = "the box simulator reported: " + line + "\nlast lines of its trace (" + r->tracePath() + "):\n" +
           r->traceTail();
}

std::string PeerWatch::trouble() {
  // Waits ask every few milliseconds; the trace is read at most every 20 ms.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  if (found_.empty() && now - lastScanMs_ >= 20) {
    lastScanMs_ = now;
    for (BoxSimRunner* r : live_) check(r);
  }
  return found_;
}
