#include "platform/tcp_socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QTcpSocket>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/net_args.h"
#include "platform/qt_socket_errno.h"

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// A connection that is gone without our close was ended by the peer. Qt may notice that in
// any event processing, or only in the next wait: either way it is the same error.
int TcpSocket::goneErrno() const { return established_ ? ECONNRESET : ENOTCONN; }

// Waits up to ms for more bytes to arrive in QTcpSocket's buffer. False with no error set on
// a plain time-out; a peer that closed or reset the connection is an error.
bool TcpSocket::pullInput(int ms) {
  if (sock_->state() != QAbstractSocket::ConnectedState) {
    last_ = SysErrorFromErrno(goneErrno());
    return false;
  }
  if (sock_->waitForReadyRead(ms)) return true;
  const auto e = sock_->error();
  if (e == QAbstractSocket::RemoteHostClosedError ||
      (e == QAbstractSocket::SocketTimeoutError &&
       sock_->state() != QAbstractSocket::ConnectedState))
    last_ = SysErrorFromErrno(goneErrno());
  else if (e != QAbstractSocket::SocketTimeoutError)
    last_ = SysErrorFromErrno(ErrnoOfSocketError(e));
  return false;
}

TcpSocket::TcpSocket() : sock_(std::make_unique<QTcpSocket>()) {}
TcpSocket::~TcpSocket() = default;

bool TcpSocket::connect(const std::string& ip, const std::string& port, int timeoutMs) {
  last_ = {};
  established_ = false;
  sock_->abort();
  const auto p = ParsePort(port);
  if (ip.empty() || !p || *p == 0) {
    last_ = SysErrorFromErrno(EINVAL);
    return false;
  }
  sock_->connectToHost(QString::fromStdString(ip), *p);
  if (!sock_->waitForConnected(timeoutMs < 0 ? 0 : timeoutMs)) {
    last_ = SysErrorFromErrno(ErrnoOfSocketError(sock_->error()));
    sock_->abort();
    return false;
  }
  established_ = true;
  return true;
}

void TcpSocket::setSendTimeoutMs(int ms) { sendTimeoutMs_ = ms < 0 ? 0 : ms; }

bool TcpSocket::isOpen() const { return sock_->state() == QAbstractSocket::ConnectedState; }

// Sends go straight to the descriptor rather than through QTcpSocket's write buffer, so the
// count returned is exactly what the kernel took within the send time-out, and nothing of
// a send that timed out goes out later behind the caller's back.
int TcpSocket::sendBuffer(const uint8_t* data, int len) {
  last_ = {};
  if (!isOpen()) {
    last_ = SysErrorFromErrno(goneErrno());
    return 0;
  }
  if (len <= 0) return 0;
  const int h = static_cast<int>(sock_->socketDescriptor());
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
  int done = 0;
  while (done < len) {
    const ssize_t n =
        ::send(h, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      last_ = SysErrorFromErrno(errno);
      break;
    }
    const int left = msLeft(deadline);
    if (left == 0) {
      last_ = SysErrorFromErrno(ETIMEDOUT);
      break;
    }
    pollfd pfd{h, POLLOUT, 0};
    if (::poll(&pfd, 1, left) < 0 && errno != EINTR) {
      last_ = SysErrorFromErrno(errno);
      break;
    }
  }
  return done;
}

int TcpSocket::sendString(const std::string& s) {
  return sendBuffer(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

bool TcpSocket::canRead(int timeoutMs) {
  last_ = {};
  if (timeoutMs < 0) timeoutMs = 0;
  if (sock_->bytesAvailable() > 0) return true;
  if (!isOpen()) {
    last_ = SysErrorFromErrno(goneErrno());
    // Callers poll in loops; waiting out the time-out keeps them at their own pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  return pullInput(timeoutMs) && sock_->bytesAvailable() > 0;
}

int TcpSocket::waitingData() {
  int queued = 0;
  if (isOpen() && ::ioctl(static_cast<int>(sock_->socketDescriptor()), FIONREAD, &queued) != 0)
    queued = 0;
  return static_cast<int>(sock_->bytesAvailable()) + queued;
}

std::string TcpSocket::recvBufferStr(int count, int timeoutMs) {
  last_ = {};
  if (count <= 0) return {};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (sock_->bytesAvailable() < count) {
    const int left = msLeft(deadline);
    if (pullInput(left)) continue;
    if (last_.code != SysError::None) return {};
    if (left == 0) {
      // What did arrive stays buffered for the next read.
      last_ = SysErrorFromErrno(ETIMEDOUT);
      return {};
    }
  }
  std::string s(static_cast<size_t>(count), '\0');
  sock_->read(s.data(), count);
  return s;
}

void TcpSocket::close() {
  last_ = {};
  established_ = false;
  sock_->abort();
}
