#pragma once
// A blocking TCP client over QTcpSocket (the HTTP upload's transport to port 80).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sys_error.h"

class QTcpSocket;

class TcpSocket {
 public:
  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool connect(const std::string& ip, const std::string& port, int timeoutMs = 5000);
  int sendBuffer(const uint8_t* data, int len);
  int sendString(const std::string& s);
  void setSendTimeoutMs(int ms);
  bool canRead(int timeoutMs);
  int waitingData();
  std::string recvBufferStr(int count, int timeoutMs);  // exactly count bytes or ""
  void close();
  bool isOpen() const;

  SysError lastError() const { return last_.code; }
  std::string lastErrorText() const { return last_.text; }

 private:
  bool pullInput(int ms);
  int goneErrno() const;

  std::unique_ptr<QTcpSocket> sock_;
  bool established_ = false;  // connected, and not closed by us since
  int sendTimeoutMs_ = 10000;
  SysErrorInfo last_;
};
