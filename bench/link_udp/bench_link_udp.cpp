// One 1024-byte upload request and its acknowledgement over loopback UDP, through the whole
// link (builder, engine, receive path, dispatcher, platform socket), against a bare UDP
// ping-pong of the same datagram sizes. Both run in the same process against the same
// acknowledging box thread, interleaved in rounds so drift hits both alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/box_constants.h"
#include "link/context.h"
#include "link/engine.h"
#include "link/host.h"
#include "link/log.h"
#include "link/packet.h"
#include "platform/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The run keeps 20 * 250 = 5000 times per kind; the warm-up exchanges come on top and their times
// are dropped.
constexpr int kRounds = 20;
constexpr int kPerRound = 250;
constexpr int kWarmUp = 200;

// Takes the port in host byte order and converts it here. Port 0 leaves the choice of a free port
// to bind().
sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The box: acknowledges every packet it gets with value 0, to the sender.
class AckingBox {
 public:
  AckingBox() {
    std::mt19937 gen(std::random_device{}());
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      ip_ = "127." + std::to_string(10 + gen() % 200) + "." + std::to_string(gen() % 250) + "." +
            std::to_string(1 + gen() % 250);
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Addr(ip_, kBoxLinkPort);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        fd_ = s;
      else
        ::close(s);
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptor is closed, because run() polls and reads fd_ until
  // it sees the flag. With no traffic that takes up to one poll timeout, 50 ms.
  ~AckingBox() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& ip() const { return ip_; }

 private:
  void run() {
    uint8_t buf[4096];
    // The acknowledgements are built in a context of their own, since this thread runs while the
    // main thread works on LinkContext.
    nv_context scratch{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout brings the loop back to stop_ even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 6) continue;
      uint8_t ack[16];
      // The acknowledgement repeats the sequence byte of the request it answers.
      const int len = BuildAck(scratch, ack, buf[kPktSeq], 0);
      ::sendto(fd_, ack, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }
  int fd_ = -1;
  std::string ip_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stands in for the window: the link gets the UDP socket and fixed answers, and its display calls
// do nothing, so no user interface work enters the times. The socket is borrowed and must outlive
// its use by the link.
struct BenchHost : LinkHost {
  UdpSocket* udp = nullptr;
  void doEvents() override {}
  void setProgress(int) override {}
  void setTransferPanel(const std::string&) override {}
  void serialPoll() override {}
  bool running() const override { return true; }
  void timer1Off() override {}
  bool doPing(const std::string&, int) override { return false; }
  bool useNetChecked() const override { return true; }
  std::string boxIpText() const override { return {}; }
  std::string pcIpText() const override { return {}; }
  void setStatusLine(const std::string&) override {}
  void enableButtons(bool) override {}
  void disablePingButton() override {}
  SerialLine* serialLine() override { return nullptr; }
  UdpSocket* udpSocket() override { return udp; }
};

// Takes a copy, so sorting leaves the caller's samples in order. Needs at least one value. For an
// even count it averages the middle two: of 5000 values, v[2499] and v[2500].
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  AckingBox box;
  if (!box.ok()) {
    std::fprintf(stderr, "no free loopback address for the box\n");
    return 1;
  }

  // The link, as the attach leaves it on the network.
  nv_context& ctx = LinkContext;
  LinkClear(ctx);
  LinkInit(ctx);
  UdpSocket sock;
  if (!sock.bind("127.0.0.1", "0") || !sock.setRemote(box.ip(), std::to_string(kBoxLinkPort))) {
    std::fprintf(stderr, "UDP socket: %s\n", sock.lastErrorText().c_str());
    return 1;
  }
  BenchHost host;
  host.udp = &sock;
  LinkSetHost(&host);
  DebugLevel = 0;
  ctx.UseNet = true;
  ctx.Transport = TRANSPORT_UDP;
  ctx.LinkReady = LINK_ATTACHED;
  ctx.AckTimeout = 1;

  // The bare ping-pong: a plain socket, the same 1039 bytes out and 11 back.
  const int bare = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Addr("127.0.0.1", 0), remote = Addr(box.ip(), kBoxLinkPort);
  ::bind(bare, reinterpret_cast<sockaddr*>(&local), sizeof local);

  std::vector<uint8_t> data(1024);
  // A fixed pattern that wraps at a byte, e.g. i = 37 gives 259, stored as 3. Both kinds of
  // request carry the same data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint8_t pkt[2041];
  // The bare requests have their own context, so building them leaves the link's state in ctx
  // alone.
  nv_context bareCtx{};
  int failures = 0;

  // The clock starts after the packet is built, here and in bareOnce, so neither figure includes
  // this BuildUpload call. A failed request still returns its time and is counted in failures.
  auto linkOnce = [&] {
    BuildUpload(ctx, pkt, 0x80000000, data.data(), 1024);
    const auto t0 = Clock::now();
    if (LinkSendAndWait(ctx, pkt, -1) != 0) ++failures;
    return MicrosSince(t0);
  };
  auto bareOnce = [&] {
    const int len = BuildUpload(bareCtx, pkt, 0x80000000, data.data(), 1024);
    // Larger than the expected 11 bytes, so a longer answer shows up as a wrong size instead of
    // being cut to fit.
    uint8_t in[64];
    const auto t0 = Clock::now();
    ::sendto(bare, pkt, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&remote),
             sizeof remote);
    pollfd p{bare, POLLIN, 0};
    // A lost answer costs at most one second and counts as a failure, as does an answer of another
    // size.
    if (::poll(&p, 1, 1000) <= 0 || ::recv(bare, in, sizeof in, 0) != 11) ++failures;
    return MicrosSince(t0);
  };

  for (int i = 0; i < kWarmUp; ++i) {
    linkOnce();
    bareOnce();
  }
  // Failures during the warm-up do not count towards the exit code.
  failures = 0;
  std::vector<double> linkUs, bareUs;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i) linkUs.push_back(linkOnce());
    for (int i = 0; i < kPerRound; ++i) bareUs.push_back(bareOnce());
  }
  ::close(bare);
  // The host and its socket are locals of main, so the link's pointer to them is withdrawn before
  // they are destroyed.
  LinkSetHost(nullptr);

  const double l = Median(linkUs), b = Median(bareUs);
  std::printf(
      "requests per kind: %zu (upload of 1024 data bytes = 1039-byte datagram, 11-byte ack)\n",
      linkUs.size());
  std::printf("link request + ack, median: %8.1f us\n", l);
  std::printf("bare UDP ping-pong, median: %8.1f us\n", b);
  std::printf("ratio link / bare:          %8.2f (target <= 1.5)\n", l / b);
  if (failures) std::printf("failures: %d\n", failures);
  // The exit code depends on failed exchanges only; a ratio above the printed target does not
  // change it.
  return failures ? 1 : 0;
}
