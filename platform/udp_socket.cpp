#include "platform/udp_socket.h"

#include <QUdpSocket>
#include <chrono>
#include <thread>

#include "platform/net_args.h"
#include "platform/qt_socket_errno.h"

UdpSocket::UdpSocket() : sock_(std::make_unique<QUdpSocket>()) {}
UdpSocket::~UdpSocket() = default;

bool UdpSocket::bind(const std::string& ip, const std::string& port) {
  last_ = {};
  const auto addr = ParseIPv4(ip);
  const auto p = ParsePort(port);
  // Like bind(2), a socket that is bound already stays as it is.
  if (!addr || !p || isBound()) {
    last_ = SysErrorFromErrno(EINVAL);
    return false;
  }
  // Exclusive: a second program on the same address and port must be told, not share it.
  if (!sock_->bind(*addr, *p, QAbstractSocket::DontShareAddress)) {
    last_ = SysErrorFromErrno(ErrnoOfSocketError(sock_->error()));
    sock_->abort();
    return false;
  }
  return true;
}

bool UdpSocket::connect(const std::string& ip, const std::string& port) {
  return setRemote(ip, port);
}

bool UdpSocket::setRemote(const std::string& ip, const std::string& port) {
  last_ = {};
  const auto addr = ParseIPv4(ip);
  const auto p = ParsePort(port);
  if (ip.empty() || !addr || !p) {
    last_ = SysErrorFromErrno(EINVAL);
    return false;
  }
  remoteIp_ = IPv4Text(*addr);
  remotePort_ = *p;
  return true;
}

void UdpSocket::setTimeouts(int sendMs, int recvMs) {
  // A datagram send does not wait for the peer, so only the receive time-out has a use.
  sendTimeoutMs_ = sendMs;
  recvTimeoutMs_ = recvMs;
}

bool UdpSocket::canRead(int timeoutMs) {
  last_ = {};
  if (timeoutMs < 0) timeoutMs = 0;
  if (!isBound()) {
    last_ = SysErrorFromErrno(EBADF);
    // Callers poll in loops; waiting out the time-out keeps them at their own pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  if (sock_->hasPendingDatagrams()) return true;
  if (sock_->waitForReadyRead(timeoutMs) && sock_->hasPendingDatagrams()) return true;
  const auto e = sock_->error();
  if (e != QAbstractSocket::SocketTimeoutError && e != QAbstractSocket::UnknownSocketError)
    last_ = SysErrorFromErrno(ErrnoOfSocketError(e));
  return false;
}

int UdpSocket::recvFrom(uint8_t* buf, int cap, int timeoutMs, std::string* fromIp,
                        uint16_t* fromPort) {
  if (timeoutMs < 0) timeoutMs = recvTimeoutMs_ < 0 ? 0 : recvTimeoutMs_;
  if (!canRead(timeoutMs)) {
    if (last_.code == SysError::None) last_ = SysErrorFromErrno(ETIMEDOUT);
    return -1;
  }
  QHostAddress from;
  quint16 port = 0;
  // A datagram larger than cap is cut to cap; the return value is what was stored.
  const qint64 n =
      sock_->readDatagram(reinterpret_cast<char*>(buf), cap < 0 ? 0 : cap, &from, &port);
  if (n < 0) {
    last_ = SysErrorFromErrno(ErrnoOfSocketError(sock_->error()));
    return -1;
  }
  if (fromIp) *fromIp = IPv4Text(from);
  if (fromPort) *fromPort = port;
  return static_cast<int>(n);
}

int UdpSocket::send(const uint8_t* data, int len) {
  last_ = {};
  if (remoteIp_.empty() || len < 0) {
    last_ = SysErrorFromErrno(EDESTADDRREQ);
    return -1;
  }
  const qint64 n =
      sock_->writeDatagram(reinterpret_cast<const char*>(data), len,
                           QHostAddress(QString::fromStdString(remoteIp_)), remotePort_);
  if (n < 0) {
    last_ = SysErrorFromErrno(ErrnoOfSocketError(sock_->error()));
    return -1;
  }
  return static_cast<int>(n);
}

void UdpSocket::close() {
  last_ = {};
  sock_->abort();
}

bool UdpSocket::isBound() const { return sock_->state() == QAbstractSocket::BoundState; }

uint16_t UdpSocket::localPort() const { return isBound() ? sock_->localPort() : 0; }
