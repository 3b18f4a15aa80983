#pragma once
// What the link tests share: a few-line window stand-in, a console sink, packets with a
// right check byte, a box end on a real pty and on a real loopback UDP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "link/box_constants.h"
#include "link/context.h"
#include "link/engine.h"
#include "link/host.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "platform/serial_line.h"
#include "platform/udp_socket.h"
#include "tests/support/pty_pair.h"

using Bytes = std::vector<uint8_t>;

// The memo as a list of lines.
struct TestSink : LogSink {
  std::vector<std::string> lines;
  bool hasLine() const override { return !lines.empty(); }
  void addLine() override { lines.emplace_back(); }
  void appendToLastLine(const std::string& t) override { lines.back() += t; }
  // The lines with a leading time stamp taken off, empty lines dropped.
  std::vector<std::string> texts() const {
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d\d\d )");
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (!l.empty()) out.push_back(std::regex_replace(l, stamp, ""));
    return out;
  }
  bool has(const std::string& text) const {
    const auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
};

// The window as the link sees it. serialPoll does what Timer1Timer and ComPortRxChar do in
// link mode: wait up to 10 ms, move the waiting bytes into the queue, feed the assembler.
struct TestHost : LinkHost {
  SerialLine* serial = nullptr;
  UdpSocket* udp = nullptr;
  bool run = true;
  int events = 0;
  std::vector<int> progress;
  std::vector<std::string> panels;
  std::function<void()> onEvents;

  void doEvents() override {
    ++events;
    if (onEvents) onEvents();
  }
  void setProgress(int p) override { progress.push_back(p); }
  void setTransferPanel(const std::string& t) override { panels.push_back(t); }
  void serialPoll() override {
    if (!serial || !serial->canRead(10)) return;
    nv_context& ctx = LinkContext;
    const int unread = (ctx.RingWrite - (ctx.RingRead + 1) + kRxRingSize) % kRxRingSize;
    const int room = std::min(kRxRingLast - unread, serial->waitingData());
    static uint8_t buf[kRxRingLast];
    const int k = room > 0 ? serial->recvBuffer(buf, room) : 0;
    for (int i = 0; i < k; ++i) {
      ctx.RxRing[ctx.RingWrite] = buf[i];
      ctx.RingWrite = ctx.RingWrite >= kRxRingLast ? 0 : ctx.RingWrite + 1;
    }
    ctx.RingHasData = true;
    uint8_t b;
    while (LinkRingGet(ctx, b))
      if (LinkFeedByte(ctx, b) == -1) break;
  }
  bool running() const override { return run; }
  void timer1Off() override {}
  bool doPing(const std::string&, int) override { return false; }
  bool useNetChecked() const override { return false; }
  std::string boxIpText() const override { return {}; }
  std::string pcIpText() const override { return {}; }
  void setStatusLine(const std::string&) override {}
  void enableButtons(bool) override {}
  void disablePingButton() override {}
  SerialLine* serialLine() override { return serial; }
  UdpSocket* udpSocket() override { return udp; }
};

// A packet with its length and check byte filled in; body starts at the opcode.
inline Bytes MakePacket(const Bytes& body) {
  Bytes p{'N', 'V', 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  p.push_back(0);
  const auto len = static_cast<uint16_t>(p.size());
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  uint8_t x = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) x ^= p[i];
  p.back() = x;
  return p;
}

inline Bytes Be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes AckPacket(uint8_t seq, int32_t value) {
  return MakePacket(Cat({{OP_ACK, seq}, Be32(value)}));
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The box's end of a loopback UDP link: a plain socket on an address of 127/8 of its own
// (tests run in parallel, each takes a free one), port 17485 unless told otherwise.
class UdpEnd {
 public:
  explicit UdpEnd(uint16_t port = kBoxLinkPort, const std::string& ip = {}) {
    std::random_device rd;
    std::mt19937 gen(rd());
    for (int tries = 0; tries < 200 && fd_ < 0; ++tries) {
      ip_ = !ip.empty() ? ip
                        : "127." + std::to_string(10 + gen() % 200) + "." +
                              std::to_string(gen() % 250) + "." + std::to_string(1 + gen() % 250);
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = addr(ip_, port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = s;
      } else {
        ::close(s);
        if (!ip.empty()) break;
      }
    }
    if (fd_ < 0) throw std::runtime_error("no loopback address free for the box end");
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~UdpEnd() { ::close(fd_); }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void sendTo(const Bytes& b, const std::string& ip, uint16_t port) const {
    sockaddr_in a = addr(ip, port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within timeoutMs, empty when none came.
  Bytes recv(int timeoutMs, uint16_t* fromPort = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    Bytes b(65536);
    sockaddr_in from{};
    socklen_t l = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return b;
  }

  static sockaddr_in addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }

 private:
  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
};

// A fresh link on a real pty: the window stand-in registered, the log on the test sink.
// Host is the window stand-in; a test that records more of the window's part brings its own.
template <class Host>
class LinkTestWith : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkClear(ctx);
    LinkInit(ctx);
    DebugLevel = 0;
    LogSetSink(&sink);
    LinkSetHost(&host);
    LinkSetDiscoverHandler(nullptr);
    ASSERT_TRUE(line.open(pty.slavePath())) << line.lastErrorText();
    ASSERT_TRUE(line.configure(115200, 8, 'N', 1, false, false)) << line.lastErrorText();
    host.serial = &line;
  }
  void TearDown() override {
    LinkSetHost(nullptr);
    LogSetSink(nullptr);
    LinkSetDiscoverHandler(nullptr);
    DebugLevel = 0;
  }

  // Moves the link onto loopback UDP towards box (the attach's part in the program).
  void UseUdp(const UdpEnd& box) {
    ASSERT_TRUE(pc.bind("127.0.0.1", "0")) << pc.lastErrorText();
    ASSERT_TRUE(pc.setRemote(box.ip(), std::to_string(kBoxLinkPort)));
    host.udp = &pc;
    ctx.UseNet = true;
    ctx.Transport = TRANSPORT_UDP;
  }

  // One packet the PC wrote to the serial line, empty when none came within timeoutMs.
  Bytes ReadSerialPacket(int timeoutMs = 1000) {
    const std::string head = pty.readExact(4, timeoutMs);
    if (head.size() < 4) return ToBytes(head);
    const size_t len = static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
    return ToBytes(head + pty.readExact(len > 4 ? len - 4 : 0, timeoutMs));
  }

  nv_context& ctx = LinkContext;
  TestSink sink;
  Host host;
  PtyPair pty;
  SerialLine line;
  UdpSocket pc;
};

using LinkTest = LinkTestWith<TestHost>;
