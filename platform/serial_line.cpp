#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QSerialPort>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// QSerialPort reports its own error kinds and a translated text; we want the system's code
// and text, so each kind goes back to the errno that causes it.
int errnoOf(QSerialPort::SerialPortError e, const std::string& device) {
  switch (e) {
    case QSerialPort::NoError:
      return 0;
    case QSerialPort::DeviceNotFoundError:
      return ENOENT;
    case QSerialPort::PermissionError:
      // The port says "permission" both for a device we may not open and for a lock file
      // held by someone else; a device we could open means the lock refused us.
      return ::access(device.c_str(), R_OK | W_OK) == 0 ? EBUSY : EACCES;
    case QSerialPort::OpenError:
      return EBUSY;
    case QSerialPort::NotOpenError:
      return EBADF;
    case QSerialPort::UnsupportedOperationError:
      return EINVAL;
    case QSerialPort::TimeoutError:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

// Pulls what the kernel holds into QSerialPort's buffer, waiting up to ms for the first
// bytes. False with no error set on a plain time-out.
// Runs at every poll of the link: clearError() builds its translated "no error" text each
// time, so it is called only when there is an error to clear.
void clearErrorOf(QSerialPort* port) {
  if (port->error() != QSerialPort::NoError) port->clearError();
}

bool pullInput(QSerialPort* port, int ms, SysErrorInfo* err, const std::string& device) {
  clearErrorOf(port);
  if (port->waitForReadyRead(ms)) return true;
  const QSerialPort::SerialPortError e = port->error();
  clearErrorOf(port);
  if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) {
    const int code = errnoOf(e, device);
    *err = SysErrorFromErrno(code ? code : EIO);
  }
  return false;
}

}  // namespace

SerialLine::SerialLine() : port_(std::make_unique<QSerialPort>()) {}

SerialLine::~SerialLine() {
  if (!isOpen()) return;
  try {
    close();
  } catch (...) {
    // A destructor must not throw; a hook that fails here has nobody left to tell.
  }
}

void SerialLine::setRaiseExcept(bool on) { raise_ = on; }
void SerialLine::setDeadlockTimeoutMs(int ms) { deadlockMs_ = ms < 0 ? 0 : ms; }
// QSerialPort always takes the device's lock file under /run/lock; the switch is kept so
// callers read as they should, but there is no unlocked open.
void SerialLine::setLockFile(bool on) { lockFile_ = on; }
void SerialLine::setStatusHook(StatusHook hook) { hook_ = std::move(hook); }

void SerialLine::setError(SysErrorInfo e) { last_ = std::move(e); }

bool SerialLine::fail(SysErrorInfo e) {
  setError(std::move(e));
  if (raise_) throw SerialError(last_.text);
  return false;
}

bool SerialLine::open(const std::string& device) {
  last_ = {};
  // A second open of an open port is refused; the port stays open and usable.
  if (isOpen()) return fail(SysErrorFromErrno(EBUSY));
  port_->setPortName(QString::fromStdString(device));
  port_->clearError();
  if (!port_->open(QIODevice::ReadWrite)) {
    const int err = errnoOf(port_->error(), device);
    port_->clearError();
    return fail(SysErrorFromErrno(err ? err : EIO));
  }
  device_ = device;
  if (hook_) hook_(this, HR_Connect, device_);
  return true;
}

bool SerialLine::configure(int baud, int bits, char parity, int stopBits, bool softFlow,
                           bool hardFlow) {
  last_ = {};
  if (!isOpen()) return fail(SysErrorFromErrno(EBADF));
  QSerialPort::Parity par;
  switch (parity) {
    case 'N':
    case 'n':
      par = QSerialPort::NoParity;
      break;
    case 'E':
    case 'e':
      par = QSerialPort::EvenParity;
      break;
    case 'O':
    case 'o':
      par = QSerialPort::OddParity;
      break;
    case 'M':
    case 'm':
      par = QSerialPort::MarkParity;
      break;
    case 'S':
    case 's':
      par = QSerialPort::SpaceParity;
      break;
    default:
      return fail(SysErrorFromErrno(EINVAL));
  }
  if (bits < 5 || bits > 8 || (stopBits != 1 && stopBits != 2) || baud <= 0)
    return fail(SysErrorFromErrno(EINVAL));
  const QSerialPort::FlowControl flow = hardFlow   ? QSerialPort::HardwareControl
                                        : softFlow ? QSerialPort::SoftwareControl
                                                   : QSerialPort::NoFlowControl;
  port_->clearError();
  const bool ok = port_->setBaudRate(baud) &&
                  port_->setDataBits(static_cast<QSerialPort::DataBits>(bits)) &&
                  port_->setParity(par) &&
                  port_->setStopBits(stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
                  port_->setFlowControl(flow);
  if (!ok) {
    const int err = errnoOf(port_->error(), device_);
    port_->clearError();
    return fail(SysErrorFromErrno(err ? err : EIO));
  }
  return true;
}

bool SerialLine::isOpen() const { return port_->isOpen(); }

int SerialLine::fd() const { return port_->isOpen() ? static_cast<int>(port_->handle()) : -1; }

void SerialLine::close() {
  if (port_->isOpen()) port_->close();  // also removes the lock file
  // The hook hears every close, as the window relies on it to stop its serial poll.
  if (hook_) hook_(this, HR_SerialClose, device_);
}

// Sends go straight to the descriptor rather than through QSerialPort's write buffer, so the
// count returned is exactly what the line took and a send that timed out leaves nothing
// queued to trickle out later.
int SerialLine::sendBuffer(const uint8_t* data, int len) {
  last_ = {};
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    return 0;
  }
  if (len <= 0) return 0;
  const int h = fd();
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadlockMs_);
  int done = 0;
  while (done < len) {
    const ssize_t n = ::write(h, data + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      setError(SysErrorFromErrno(errno));
      break;
    }
    const int left = msLeft(deadline);
    if (left == 0) {
      setError(SysErrorFromErrno(ETIMEDOUT));
      break;
    }
    pollfd p{h, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) {
      setError(SysErrorFromErrno(errno));
      break;
    }
  }
  return done;
}

int SerialLine::sendString(const std::string& s) {
  return sendBuffer(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

void SerialLine::flush() {
  last_ = {};
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    return;
  }
  // Anything left in QSerialPort's own buffer goes to the descriptor before we drain it.
  while (port_->bytesToWrite() > 0) {
    if (!port_->waitForBytesWritten(deadlockMs_)) {
      setError(SysErrorFromErrno(ETIMEDOUT));
      port_->clearError();
      return;
    }
  }
  while (::tcdrain(fd()) != 0) {
    if (errno != EINTR) {
      setError(SysErrorFromErrno(errno));
      return;
    }
  }
}

void SerialLine::purge() {
  last_ = {};
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    return;
  }
  // Drops QSerialPort's buffers and both kernel queues.
  if (!port_->clear(QSerialPort::AllDirections)) {
    const int err = errnoOf(port_->error(), device_);
    port_->clearError();
    setError(SysErrorFromErrno(err ? err : EIO));
  }
}

bool SerialLine::canRead(int timeoutMs) {
  last_ = {};
  if (timeoutMs < 0) timeoutMs = 0;
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    // Callers poll in loops; waiting out the time-out keeps them at their own pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  if (port_->bytesAvailable() > 0) return true;
  return pullInput(port_.get(), timeoutMs, &last_, device_) && port_->bytesAvailable() > 0;
}

int SerialLine::waitingData() {
  if (!isOpen()) return 0;
  int queued = 0;
  if (::ioctl(fd(), FIONREAD, &queued) != 0) queued = 0;
  return static_cast<int>(port_->bytesAvailable()) + queued;
}

int SerialLine::recvBuffer(uint8_t* data, int maxLen) {
  last_ = {};
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    return 0;
  }
  if (maxLen <= 0) return 0;
  int queued = 0;
  if (port_->bytesAvailable() < maxLen && ::ioctl(fd(), FIONREAD, &queued) == 0 && queued > 0)
    pullInput(port_.get(), 0, &last_, device_);
  const qint64 n = port_->read(reinterpret_cast<char*>(data), maxLen);
  if (n < 0) {
    setError(SysErrorFromErrno(EIO));
    return 0;
  }
  return static_cast<int>(n);
}

std::string SerialLine::recvBufferStr(int count, int timeoutMs) {
  last_ = {};
  if (!isOpen()) {
    setError(SysErrorFromErrno(EBADF));
    return {};
  }
  if (count <= 0) return {};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (port_->bytesAvailable() < count) {
    const int left = msLeft(deadline);
    if (pullInput(port_.get(), left, &last_, device_)) continue;
    if (last_.code != SysError::None) return {};
    if (left == 0) {
      // What did arrive stays buffered for the next read.
      setError(SysErrorFromErrno(ETIMEDOUT));
      return {};
    }
  }
  std::string s(static_cast<size_t>(count), '\0');
  port_->read(s.data(), count);
  return s;
}
