#pragma once
// The box link's UDP socket: blocking calls over QUdpSocket.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sys_error.h"

class QUdpSocket;

class UdpSocket {
 public:
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bind(const std::string& ip, const std::string& port);
  bool connect(const std::string& ip, const std::string& port);   // only records the remote
  bool setRemote(const std::string& ip, const std::string& port);
  void setTimeouts(int sendMs, int recvMs);
  bool canRead(int timeoutMs);
  // One datagram into buf (at most cap bytes, the rest of a longer one is dropped); returns
  // the bytes stored, -1 on error/timeout. A negative timeoutMs uses the receive time-out.
  int recvFrom(uint8_t* buf, int cap, int timeoutMs, std::string* fromIp, uint16_t* fromPort);
  int send(const uint8_t* data, int len);  // one datagram to the remote; -1 on error
  void close();
  bool isBound() const;
  uint16_t localPort() const;  // the bound port (useful after binding port "0")
  std::string remoteIp() const { return remoteIp_; }
  uint16_t remotePort() const { return remotePort_; }

  SysError lastError() const { return last_.code; }
  std::string lastErrorText() const { return last_.text; }

 private:
  std::unique_ptr<QUdpSocket> sock_;
  std::string remoteIp_;
  uint16_t remotePort_ = 0;
  int sendTimeoutMs_ = 0;
  int recvTimeoutMs_ = 0;
  SysErrorInfo last_;
};
