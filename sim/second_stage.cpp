// The HTTP second stage: "2ND STAGE", waits for "T", checks the LoaderConfig the PC
// wrote over its placeholder, enters its serial loop and takes PUT uploads on the serial
// line and on its TCP port.
#include <cstring>
#include <list>

#include "app/loaders/loaders.h"
#include "sim/box.h"
#include "sim/http_session.h"

namespace boxsim {

namespace {

// What readConfig learned from the image. found says that 16 bytes were located, valid that they
// also pass the checks. ip (host order) and badSectors are filled as soon as found is set, so use
// them only when valid is set too.
struct LoaderConfig {
  bool found = false;
  bool valid = false;
  std::string bytes;
  uint32_t ip = 0;
  int badSectors = 0;
};

// Looks for the block at a fixed offset if both tag and image size match a known loader, otherwise
// by the remainder of the placeholder. If neither works, the result has found false and bytes
// empty.
LoaderConfig readConfig(const std::string& image, const std::string& tag) {
  LoaderConfig c;
  long at = -1;
  const std::pair<const char*, std::pair<int32_t, int32_t>> known[] = {
      {kLoaderTagNV9125, {kPlaceholderOffsetNV9125, kLoaderNV9125Size}},
      {kLoaderTagNV310Plus, {kPlaceholderOffsetNV310Plus, kLoaderNV310PlusSize}},
      {kLoaderTagNV380PVR, {kPlaceholderOffsetNV380PVR, kLoaderNV380PVRSize}},
  };
  for (const auto& [t, where] : known)
    if (tag == t && static_cast<int32_t>(image.size()) == where.second) at = where.first;
  if (at < 0) {
    // A stand-in of another size: the 11 bytes the PC leaves of the placeholder mark it.
    const size_t tail = image.find(kKcaPlaceholder + 16);
    // The block starts 16 bytes before the match: a match at 4112 puts it at 4096. A match below
    // 16 leaves no room for it.
    if (tail != std::string::npos && tail >= 16) at = static_cast<long>(tail - 16);
  }
  if (at < 0 || static_cast<size_t>(at) + 16 > image.size()) return c;
  c.found = true;
  c.bytes = image.substr(static_cast<size_t>(at), 16);
  // Read as unsigned: with a signed char, 0xFF would compare as -1 and high address bytes would
  // spoil the shifts below.
  const auto* b = reinterpret_cast<const uint8_t*>(c.bytes.data());
  uint8_t x = 0;
  for (int i = 0; i < 12; ++i) x ^= b[i];
  c.valid = b[0] == 0x23 && b[1] == 0x01 && b[2] == 0x02 && b[3] == 0x20 && b[4] == 0x04 && b[9] == 0x41 &&
            b[10] == 0x01 && b[11] <= 1 && b[12] == 0xFF && b[13] == 0x02 && b[14] == 0x00 && b[15] == x;
  c.ip = (uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8];
  c.badSectors = b[11];
  return c;
}

// Moves from Booting to WaitT and then to Loop or Hung, and takes HTTP only in Loop. The serial
// line has one session for good, while each accepted TCP connection gets its own.
class SecondStage : public Program {
 public:
  SecondStage(Box& box, std::string image) : Program(box), image_(std::move(image)) {}
  const char* name() const override { return "second-stage"; }

  void start() override {
    config_ = readConfig(image_, box_.model().loaderTag);
    // The image is not used after this, so start() is good for one call.
    image_.clear();
    auto e = box_.trace().ev("loaderconfig");
    e.hex("hex", config_.bytes).kv("found", config_.found).kv("valid", config_.valid);
    if (config_.valid)
      e.kv("ip", ipText(config_.ip)).kv("badsect", config_.badSectors).kv("matches-ip", config_.ip == box_.opt().ipAddr);
    // Until this fires the state is Booting: serial input is traced and dropped, and TCP
    // connections are turned away.
    box_.timer(100, [this] {
      box_.trace().ev("second-stage");
      box_.print("\r\nsecond stage loader r28 for " + box_.model().name + "\r\n2ND STAGE\r\n");
      state_ = State::WaitT;
    });
  }

  void onSerial(const uint8_t* p, size_t n) override {
    if (state_ == State::Loop) {
      serial_->feed(p, n);
      return;
    }
    box_.trace().ev("serial-rx").kv("state", state_ == State::WaitT ? "wait-t" : "second-stage").kv("n", n).hex("hex", p, n < 64 ? n : 64);
    if (state_ != State::WaitT) return;
    // Any "T" in the chunk will do, and whatever precedes it is skipped.
    const void* t = std::memchr(p, 'T', n);
    if (!t) return;
    box_.trace().ev("t-received");
    const Faults& f = box_.faults();
    // The fault wins over the configuration, even a valid one. Otherwise the reason is "config"
    // for a block that was found but fails its checks and "missing" for none.
    if (f.noCa || !config_.valid) {
      box_.trace().ev("no-ca").kv("reason", f.noCa ? "fault" : config_.found ? "config" : "missing");
      box_.print("NO CA FOUND\r\n");
      state_ = State::Hung;
      return;
    }
    box_.print("entering serial loop...\r\n");
    box_.trace().ev("serial-loop");
    state_ = State::Loop;
    serial_ = std::make_shared<HttpSession>(box_, "serial", [this](const std::string& s) { box_.print(s); });
    // Whatever followed the "T" in the same read already belongs to the loop.
    const auto* rest = static_cast<const uint8_t*>(t) + 1;
    // For "xTPUT" n is 5 and rest points 2 bytes in, so 3 bytes are left for the session.
    const size_t left = n - static_cast<size_t>(rest - p);
    if (left) serial_->feed(rest, left);
  }

  bool onTcp(std::shared_ptr<TcpConn> conn) override {
    if (state_ != State::Loop) return false;
    // This applies to TCP only; the serial session works whatever address the configuration holds.
    if (!box_.opt().httpAnyIp && config_.ip != box_.opt().ipAddr) {
      box_.trace().ev("http-refused").kv("reason", "ip-mismatch").kv("config-ip", ipText(config_.ip));
      return false;
    }
    // The connection's callbacks hold the session, so the session's callbacks hold the connection
    // weakly; strong pointers both ways would keep the two alive forever.
    std::weak_ptr<TcpConn> weak = conn;
    auto session = std::make_shared<HttpSession>(box_, "tcp", [weak](const std::string& s) {
      if (auto c = weak.lock()) c->send(s);
    });
    sessions_.push_back(session);
    const std::string peerName = peerText(conn->peer());
    session->onHangUp([this, weak, peerName] {
      box_.trace().ev("http-close").kv("peer", peerName).kv("reason", "fault");
      if (auto c = weak.lock()) c->close();
    });
    conn->onData([this, session](const uint8_t* p, size_t n) {
      box_.deliver([&] { session->feed(p, n); });
    });
    const std::string peer = peerText(conn->peer());
    conn->onClosed([this, session, peer] {
      box_.trace().ev("http-close").kv("peer", peer);
      // Compares pointers, so just this connection's entry goes. The callback's own copy keeps the
      // session alive meanwhile.
      sessions_.remove(session);
    });
    return true;
  }

 private:
  enum class State { Booting, WaitT, Loop, Hung };
  std::string image_;
  LoaderConfig config_;
  State state_ = State::Booting;
  // Null until the state becomes Loop, which is why onSerial checks the state before using it.
  std::shared_ptr<HttpSession> serial_;
  std::list<std::shared_ptr<HttpSession>> sessions_;
};

}  // namespace

std::unique_ptr<Program> makeSecondStage(Box& box, std::string image) {
  return std::make_unique<SecondStage>(box, std::move(image));
}

}  // namespace boxsim
