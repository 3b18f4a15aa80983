#include "link/icmp_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayload = 32;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint16_t inetChecksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t nextSequence() {
  static std::atomic<uint16_t> seq{static_cast<uint16_t>(::getpid() * 31)};
  return seq.fetch_add(1);
}

// Whether one received datagram is the reply to our echo request.
bool isOurReply(const uint8_t* p, ssize_t n, bool raw, uint16_t id, uint16_t seq) {
  if (raw) {
    // A raw socket hands over the IP header too, and every ICMP message of the host: also our
    // own request when the target is a loopback address.
    if (n < 20) return false;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || static_cast<size_t>(n) < ihl + 8) return false;
    p += ihl;
    n -= static_cast<ssize_t>(ihl);
  }
  if (n < 8) return false;
  if (p[0] != ICMP_ECHOREPLY || p[1] != 0) return false;
  const uint16_t gotId = static_cast<uint16_t>(p[4] << 8 | p[5]);
  const uint16_t gotSeq = static_cast<uint16_t>(p[6] << 8 | p[7]);
  // On a datagram socket the kernel puts its own identifier in and filters by it.
  if (raw && gotId != id) return false;
  return gotSeq == seq;
}

}  // namespace

bool IcmpPing(const std::string& host, int timeoutMs) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  // An address only: a name would mean a lookup the caller never asked for.
  if (::inet_pton(AF_INET, host.c_str(), &dest.sin_addr) != 1)
    throw IcmpError("not an IPv4 address: \"" + host + "\"");

  // The unprivileged datagram kind first; a raw socket needs CAP_NET_RAW.
  bool raw = false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) throw IcmpError(std::string("cannot open an ICMP socket: ") + std::strerror(errno));
    raw = true;
  }
  const Fd guard(s);

  const uint16_t id = static_cast<uint16_t>(::getpid());
  const uint16_t seq = nextSequence();
  uint8_t req[8 + kPayload] = {};
  req[0] = ICMP_ECHO;
  req[4] = static_cast<uint8_t>(id >> 8);
  req[5] = static_cast<uint8_t>(id);
  req[6] = static_cast<uint8_t>(seq >> 8);
  req[7] = static_cast<uint8_t>(seq);
  for (int i = 0; i < kPayload; ++i) req[8 + i] = static_cast<uint8_t>(i);
  const uint16_t sum = inetChecksum(req, sizeof req);
  req[2] = static_cast<uint8_t>(sum >> 8);
  req[3] = static_cast<uint8_t>(sum);

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  if (::sendto(s, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0)
    return false;  // unreachable right now: no reply will come

  uint8_t buf[1500];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    // Round up, so the last poll does not come back early and leave a gap without a wait.
    pollfd pfd{s, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>((left.count() + 999) / 1000));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (from.sin_addr.s_addr != dest.sin_addr.s_addr) continue;
    if (isOurReply(buf, n, raw, id, seq)) return true;
  }
}
