/*
 * Carries HTTP bytes over a serial line or a TCP socket, with methods of the same shape for both.
 * Most calls pass straight to the line or socket and then copy its last error into err_, so err_
 * describes the latest such operation. Without a line or socket they record a "not open" error and
 * return nothing, zero or false. The TCP channel needs prepare() first, which makes the connection
 * the other calls use.
 */
#include "httpflash/http_channel.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/serial_line.h"
#include "platform/tcp_socket.h"

namespace {

// Set on the socket by prepare() before it connects.
constexpr int kSendTimeoutMs = 2000;

SysErrorInfo notOpen() { return SysErrorFromErrno(EBADF); }

// Without a port the waits still take their time, so the callers' loops keep their pace.
bool waitNothing(int ms) {
  // A negative wait is taken as zero, so it returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms));
  return false;
}

}  // namespace

// Shared by all TCP channels and read at each prepare(), so a change takes effect with the next
// connection.
std::string TcpHttpChannel::Port = "80";

// The line is asked for anew on each call, so the channel holds no pointer that could outlast it.
// Callers must expect null.
SerialLine* SerialHttpChannel::port() { return port_ ? port_() : nullptr; }

void SerialHttpChannel::sendText(const std::string& s) {
  SerialLine* p = port();
  if (!p) {
    err_ = notOpen();
    return;
  }
  p->sendString(s);
  err_ = {p->lastError(), p->lastErrorText()};
}

int SerialHttpChannel::sendBytes(const uint8_t* data, int n) {
  SerialLine* p = port();
  if (!p) {
    err_ = notOpen();
    return 0;
  }
  const int w = p->sendBuffer(data, n);
  err_ = {p->lastError(), p->lastErrorText()};
  return w;
}

void SerialHttpChannel::drain() {
  SerialLine* p = port();
  if (!p) {
    err_ = notOpen();
    return;
  }
  p->flush();
  // The drain belongs to the send before it: a drain that went well must not hide the
  // send's failure.
  if (p->lastError() != SysError::None) err_ = {p->lastError(), p->lastErrorText()};
}

bool SerialHttpChannel::waitReadable(int ms) {
  SerialLine* p = port();
  if (!p) {
    err_ = notOpen();
    return waitNothing(ms);
  }
  const bool r = p->canRead(ms);
  err_ = {p->lastError(), p->lastErrorText()};
  return r;
}

// Leaves err_ as it was, so 0 can mean an empty buffer or no port at all.
int SerialHttpChannel::waitingCount() {
  SerialLine* p = port();
  return p ? p->waitingData() : 0;
}

std::string SerialHttpChannel::receive(int count, int ms) {
  SerialLine* p = port();
  if (!p) {
    err_ = notOpen();
    return {};
  }
  std::string s = p->recvBufferStr(count, ms);
  err_ = {p->lastError(), p->lastErrorText()};
  return s;
}

// Starts a fresh connection on the same socket object each time. It returns nothing, so callers
// find the result of the connect in err_.
void TcpHttpChannel::prepare(const std::string& boxIp) {
  if (!sock_) {
    err_ = notOpen();
    return;
  }
  // The old connection is being given up anyway, so an exception from closing it must not prevent
  // the new one.
  try {
    sock_->close();
  } catch (...) {
  }
  sock_->setSendTimeoutMs(kSendTimeoutMs);
  sock_->connect(boxIp, Port);
  err_ = {sock_->lastError(), sock_->lastErrorText()};
}

void TcpHttpChannel::sendText(const std::string& s) {
  if (!sock_) {
    err_ = notOpen();
    return;
  }
  sock_->sendString(s);
  err_ = {sock_->lastError(), sock_->lastErrorText()};
}

int TcpHttpChannel::sendBytes(const uint8_t* data, int n) {
  if (!sock_) {
    err_ = notOpen();
    return 0;
  }
  const int w = sock_->sendBuffer(data, n);
  err_ = {sock_->lastError(), sock_->lastErrorText()};
  return w;
}

bool TcpHttpChannel::waitReadable(int ms) {
  if (!sock_) {
    err_ = notOpen();
    return waitNothing(ms);
  }
  const bool r = sock_->canRead(ms);
  err_ = {sock_->lastError(), sock_->lastErrorText()};
  return r;
}

int TcpHttpChannel::waitingCount() { return sock_ ? sock_->waitingData() : 0; }

std::string TcpHttpChannel::receive(int count, int ms) {
  if (!sock_) {
    err_ = notOpen();
    return {};
  }
  std::string s = sock_->recvBufferStr(count, ms);
  err_ = {sock_->lastError(), sock_->lastErrorText()};
  return s;
}
