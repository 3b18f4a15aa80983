#include "sim/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boxsim {

std::string ipText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::string peerText(const sockaddr_in& a) {
  return ipText(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

namespace {
sockaddr_in addrOf(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

UdpPort::~UdpPort() {
  if (fd_ >= 0) {
    loop_.unwatch(fd_);
    ::close(fd_);
  }
}

bool UdpPort::open(uint32_t ip, uint16_t port, std::string& err) {
  // No SO_REUSEADDR: two boxes on one address would silently share the datagrams.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in a = addrOf(ip, port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    err = "cannot bind UDP " + ipText(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  loop_.watch(fd_, POLLIN, [this](short) { readable(); });
  return true;
}

void UdpPort::readable() {
  uint8_t buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (io_) io_->event("udp-in", static_cast<size_t>(n));
    if (handler_) handler_(buf, static_cast<size_t>(n), from);
  }
}

bool UdpPort::sendTo(uint32_t ip, uint16_t port, const std::string& data) {
  if (fd_ < 0) return false;
  const sockaddr_in a = addrOf(ip, port);
  if (io_) io_->event("udp-out", data.size());
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

void UdpPort::setFrozen(bool frozen) {
  if (fd_ >= 0) loop_.setEvents(fd_, frozen ? 0 : POLLIN);
}

TcpConn::TcpConn(Loop& loop, int fd, const sockaddr_in& peer) : loop_(loop), fd_(fd), peer_(peer) {
  loop_.watch(fd_, POLLIN, [this](short ev) { ready(ev); });
}

TcpConn::~TcpConn() { close(); }

void TcpConn::close() {
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
}

void TcpConn::send(const std::string& data) {
  if (fd_ < 0) return;
  out_ += data;
  if (!frozen_) ready(POLLOUT);
}

void TcpConn::setFrozen(bool frozen) {
  frozen_ = frozen;
  if (fd_ < 0) return;
  if (!frozen_ && !out_.empty())
    ready(POLLOUT);
  else
    rearm();
}

void TcpConn::rearm() {
  if (fd_ < 0) return;
  short ev = frozen_ ? 0 : POLLIN;
  if (!frozen_ && !out_.empty()) ev |= POLLOUT;
  loop_.setEvents(fd_, ev);
}

void TcpConn::ready(short ev) {
  if (fd_ < 0) return;
  if ((ev & POLLOUT) && !out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) out_.erase(0, static_cast<size_t>(n));
  }
  if (ev & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (onData_) onData_(buf, static_cast<size_t>(n));
      if (fd_ < 0) return;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close();
      if (onClosed_) onClosed_();
      return;
    }
  }
  rearm();
}

TcpServer::~TcpServer() {
  if (fd_ >= 0) {
    loop_.unwatch(fd_);
    ::close(fd_);
  }
}

bool TcpServer::listen(uint32_t ip, uint16_t port, std::string& err) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = addrOf(ip, port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
    err = "cannot listen on TCP " + ipText(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  loop_.watch(fd_, POLLIN, [this](short) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (handler_)
      handler_(c, peer);
    else
      ::close(c);
  });
  return true;
}

}  // namespace boxsim
