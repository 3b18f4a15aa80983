/*
 * Takes an image upload as a raw byte stream and plays out a flash update from it in simulated
 * time. feed() gathers the header block, then the body; after that a chain of timers runs
 * bodyDone(), eraseStep(), writeStep() and finish(), sending status lines over the same
 * connection. The timer steps share body_, length_ and written_, which stay stable because feed()
 * discards input while state_ is Working. Faults set on the box bend the course at several points.
 * A finished or failed update puts state_ back to Header, so another request can follow.
 */
#include "sim/http_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/crc32.h"
#include "sim/box.h"

namespace boxsim {

namespace {
// Bounds head_ when the empty line never comes: the byte that takes it past this size brings a 400
// and an empty buffer.
constexpr size_t kMaxHead = 8192;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also drops a trailing CR, so headerDone() can split at LF alone and still handle CR LF lines.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Accepts plain decimal digits, no sign or spaces. Ten digits can't overflow the 64-bit sum, so
// one range check at the end is enough: 4294967295 passes, 4294967296 fails. On failure out keeps
// its old value.
bool parseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}
}  // namespace

void HttpSession::feed(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (state_ == State::Header) {
      // The header block ends at the first empty line, whether the PC ends its lines
      // with CR LF or LF.
      const char c = static_cast<char>(*p++);
      --n;
      // Line ends ahead of the request line are skipped; otherwise they could pass for the empty
      // line that ends a header block.
      if (head_.empty() && (c == '\r' || c == '\n')) continue;
      head_ += c;
      const bool end = (head_.size() >= 2 && head_.compare(head_.size() - 2, 2, "\n\n") == 0) ||
                       (head_.size() >= 3 && head_.compare(head_.size() - 3, 3, "\n\r\n") == 0);
      if (end) {
        // head_ is emptied before the call, so the next request starts clean whichever way
        // headerDone() returns.
        std::string block;
        block.swap(head_);
        headerDone(block);
      } else if (head_.size() > kMaxHead) {
        head_.clear();
        respond(400, "Bad Request");
      }
      continue;
    }
    if (state_ == State::Body) {
      // Takes no more than the announced length. Bytes beyond it stay in n and meet the Working
      // state on the next turn of the loop.
      const size_t k = std::min<size_t>(n, length_ - body_.size());
      body_.append(reinterpret_cast<const char*>(p), k);
      p += k;
      n -= k;
      const Faults& f = box_.faults();
      // resetAfterBody wins over resetAfter when both are set. The threshold is checked once per
      // piece fed, so the reset may come some bytes late, but not once the body is complete.
      const int resetAt = f.resetAfterBody ? f.resetAfterBody : f.resetAfter;
      if (resetAt && body_.size() >= static_cast<size_t>(resetAt) && body_.size() < length_ &&
          box_.fire("reset-after-body")) {
        box_.reset("fault reset-after", true);
        return;
      }
      if (body_.size() == length_) bodyDone();
      continue;
    }
    // While it flashes, the second stage doesn't listen.
    box_.trace().ev("http-ignored").kv("via", via_).kv("n", n);
    return;
  }
}

void HttpSession::headerDone(const std::string& block) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < block.size()) {
    const size_t nl = block.find('\n', pos);
    const std::string line = trim(block.substr(pos, nl - pos));
    pos = nl == std::string::npos ? block.size() : nl + 1;
    if (!line.empty()) lines.push_back(line);
  }
  const std::string requestLine = lines.empty() ? std::string() : lines[0];
  box_.trace().ev("http-request").kv("via", via_).kv("line", requestLine);
  bool haveLength = false, haveCrc = false, badNumber = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Without a colon the whole line becomes the name and the value is empty, which parseU32()
    // rejects.
    const size_t colon = lines[i].find(':');
    const std::string name = trim(lines[i].substr(0, colon));
    const std::string value = colon == std::string::npos ? std::string() : trim(lines[i].substr(colon + 1));
    box_.trace().ev("http-header").kv("via", via_).kv("name", name).kv("value", value);
    if (lower(name) == "content-length") {
      haveLength = parseU32(value, length_);
      // badNumber sticks, so a malformed number followed by a good duplicate still ends in 400.
      badNumber |= !haveLength;
    } else if (lower(name) == "x-content-crc") {
      haveCrc = parseU32(value, expectedCrc_);
      badNumber |= !haveCrc;
    }
  }
  const Faults& f = box_.faults();
  if (via_ == "tcp" && f.tcpSilent) {
    // Connected, but nothing ever comes back.
    box_.trace().ev("fault").kv("name", "tcp-silent");
    // Working makes feed() drop whatever else arrives, and no timer is set here to leave that
    // state.
    state_ = State::Working;
    return;
  }
  if (via_ == "tcp" && f.tcpHangUp && hangUp_) {
    box_.trace().ev("fault").kv("name", "tcp-hang-up");
    state_ = State::Working;
    hangUp_();
    return;
  }
  // The order of the checks decides the answer: "GET /FLASH HTTP/1.1" gets 405, "PUT /x HTTP/1.1"
  // gets 404, and a malformed Content-Length gets 411, not 400. A refusal leaves state_ at Header.
  if (requestLine.rfind("PUT ", 0) != 0) return respond(405, "Method Not Allowed");
  if (requestLine != "PUT /FLASH HTTP/1.1" || f.refusePut) return respond(404, "Not Found");
  if (!haveLength) return respond(411, "Length Required");
  if (!haveCrc || badNumber) return respond(400, "Bad Request");
  // This limit must come before the reserve below and the erase and write steps, which all rely on
  // length_ as it stands.
  if (length_ > box_.model().osSize) return respond(413, "Request Entity Too Large");
  // The 200 accepts the header alone and goes out before the body is read; the outcome follows
  // later as status lines.
  respond(200, "OK");
  body_.clear();
  body_.reserve(length_);
  state_ = State::Body;
  // With no body bytes to come, feed() would never reach its own bodyDone() call.
  if (length_ == 0) bodyDone();
}

void HttpSession::respond(int code, const char* text) {
  box_.trace().ev("http-response").kv("via", via_).kv("code", code);
  const Faults& f = box_.faults();
  const std::string eol = f.answerLf ? "\n" : "\r\n";
  const std::string statusLine = "HTTP/1.1 " + std::to_string(code) + " " + text + eol;
  if (f.splitAnswer) {
    send_(statusLine);
    // The empty line follows 50 ms later, still ahead of the first status line, which bodyDone()
    // delays by 100 ms.
    later(50, [eol](HttpSession& s) { s.send_(eol); });
  } else {
    send_(statusLine + eol);
  }
}

// The timer holds a weak pointer, so a session destroyed in the meantime is neither kept alive nor
// touched. This needs the session to be owned by a shared_ptr; otherwise lock() fails and fn never
// runs.
void HttpSession::later(int64_t ms, std::function<void(HttpSession&)> fn) {
  std::weak_ptr<HttpSession> weak = weak_from_this();
  box_.timer(ms, [weak, fn] {
    if (auto s = weak.lock()) fn(*s);
  });
}

// Ends lines with LF unless crlfLines is set, independently of answerLf, which governs respond().
void HttpSession::status(const std::string& line) {
  box_.trace().ev("http-status").kv("via", via_).kv("line", line);
  send_(line + (box_.faults().crlfLines ? "\r\n" : "\n"));
}

void HttpSession::bodyDone() {
  const auto* b = reinterpret_cast<const uint8_t*>(body_.data());
  uint32_t crc = 0xFFFFFFFF;
  // The length argument is 16 bits wide, so the body goes through in pieces of 32768 bytes; 65536
  // would wrap to 0. An empty body skips the loop and yields CRC 0.
  for (size_t off = 0; off < body_.size(); off += 32768)
    crc = Crc32MsbUpdate(crc, b + off, static_cast<uint16_t>(std::min<size_t>(32768, body_.size() - off)));
  crc ^= 0xFFFFFFFF;
  const bool ok = crc == expectedCrc_;
  box_.trace().ev("http-body").kv("via", via_).kv("n", body_.size()).kv("crc", crc).kv("expected", expectedCrc_).kv("ok", ok);
  state_ = State::Working;
  if (!ok) {
    // On a mismatch the flash is left untouched, and new requests are accepted only after the
    // error line is sent.
    later(100, [crc](HttpSession& s) {
      s.status("!!! checksum error: image " + std::to_string(crc) + ", announced " + std::to_string(s.expectedCrc_));
      s.state_ = State::Header;
    });
    return;
  }
  later(100, [](HttpSession& s) {
    const Faults& f = s.box_.faults();
    if (f.stallSecs && s.box_.fire("stall")) s.box_.stall(f.stallSecs);
    // A second timer, queued after the stall call, carries the success line and everything that
    // follows.
    s.later(0, [](HttpSession& t) {
      t.status("+++ image of " + std::to_string(t.body_.size()) + " bytes received, checksum ok");
      if (t.body_.empty()) {
        t.finish();
        return;
      }
      t.status("*** 001 erasing flash");
      t.written_ = 0;
      t.eraseStep();
    });
  });
}

void HttpSession::eraseStep() {
  const Model& m = box_.model();
  // Rounds up, so a partly filled last block is erased too: with 65536-byte blocks, 65537 bytes
  // need 2. The erase happens at once; the timer below only supplies its duration.
  const uint32_t blocks = (length_ + m.blockSize - 1) / m.blockSize;
  for (uint32_t b = 0; b < blocks; ++b) box_.mem().eraseBlock(b);
  later(static_cast<int64_t>(blocks) * box_.opt().eraseMsPerBlock, [](HttpSession& s) {
    s.status("*** 002 writing flash");
    s.writeStep();
  });
}

void HttpSession::writeStep() {
  const Options& o = box_.opt();
  // Bytes per progress interval: 64 KiB/s at 250 ms gives 16384. The 64-bit arithmetic keeps the
  // product from overflowing, and the minimum of 1 makes sure written_ advances.
  const uint32_t perStep = static_cast<uint32_t>(std::max<int64_t>(
      1, static_cast<int64_t>(o.copyKibPerSec) * 1024 * o.progressMs / 1000));
  const uint32_t k = std::min(perStep, length_ - written_);
  // program() gets an offset from the start of flash, whereas finish() passes crc() an address
  // that includes flashBase.
  box_.mem().program(written_, reinterpret_cast<const uint8_t*>(body_.data()) + written_, k, false);
  written_ += k;
  char line[64];
  std::snprintf(line, sizeof line, "--- 009 progress: %08X", written_);
  status(line);
  // The failure strikes after the first step has been programmed, so the flash holds a partial
  // image and flashChanged() is still due.
  if (box_.faults().bang) {
    char bang[80];
    std::snprintf(bang, sizeof bang, "!!! flash write failed at 0x%08X", box_.model().flashBase + written_);
    status(bang);
    box_.flashChanged();
    state_ = State::Header;
    return;
  }
  if (written_ < length_) {
    later(o.progressMs, [](HttpSession& s) { s.writeStep(); });
    return;
  }
  later(o.progressMs, [](HttpSession& s) {
    s.status("*** 003 verifying flash");
    s.finish();
  });
}

// Also reached straight from bodyDone() for an empty image, with nothing erased or written. The
// traced CRC is computed from flash contents, not from body_.
void HttpSession::finish() {
  uint32_t crc = 0;
  box_.mem().crc(box_.model().flashBase, length_, crc);
  box_.trace().ev("flash-write").hex32("addr", box_.model().flashBase).kv("len", static_cast<int64_t>(length_)).hex32("crc", crc).kv("needs-erase", 0).kv("via", "http");
  box_.flashChanged();
  status("*** 999 flash update complete");
  state_ = State::Header;
  body_.clear();
}

}  // namespace boxsim
