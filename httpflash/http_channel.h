#pragma once
// The byte channel of one HTTP upload: the serial line that Connect opened, or a TCP
// connection to the box's HTTP port.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sys_error.h"

class SerialLine;
class TcpSocket;

class HttpChannel {
 public:
  virtual ~HttpChannel() = default;

  virtual bool serial() const = 0;
  // TCP: a fresh connection to the box; a connect that failed leaves its error as the
  // last one. Serial: nothing, the port is open.
  virtual void prepare(const std::string& boxIp) {}
  virtual void sendText(const std::string& s) = 0;
  virtual int sendBytes(const uint8_t* data, int n) = 0;  // bytes taken
  virtual void drain() {}                                 // serial: output has left the port
  virtual bool waitReadable(int ms) = 0;
  virtual int waitingCount() = 0;
  // Exactly count bytes within ms, else "" with the error set.
  virtual std::string receive(int count, int ms) = 0;

  // The last operation's outcome: 0 is success.
  int32_t lastErrorCode() const { return static_cast<int32_t>(err_.code); }
  const std::string& lastErrorText() const { return err_.text; }

 protected:
  SysErrorInfo err_;
};

class SerialHttpChannel : public HttpChannel {
 public:
  // The port is looked up for every call: a Connect run from the event processing inside
  // the upload replaces the window's port object.
  explicit SerialHttpChannel(std::function<SerialLine*()> port) : port_(std::move(port)) {}
  bool serial() const override { return true; }
  void sendText(const std::string& s) override;
  int sendBytes(const uint8_t* data, int n) override;
  void drain() override;
  bool waitReadable(int ms) override;
  int waitingCount() override;
  std::string receive(int count, int ms) override;

 private:
  SerialLine* port();
  std::function<SerialLine*()> port_;
};

class TcpHttpChannel : public HttpChannel {
 public:
  explicit TcpHttpChannel(TcpSocket* sock) : sock_(sock) {}
  bool serial() const override { return false; }
  void prepare(const std::string& boxIp) override;
  void sendText(const std::string& s) override;
  int sendBytes(const uint8_t* data, int n) override;
  bool waitReadable(int ms) override;
  int waitingCount() override;
  std::string receive(int count, int ms) override;

  // The box's HTTP port. Tests that may not use port 80 point it at the simulator's.
  static std::string Port;

 private:
  TcpSocket* sock_;
};
