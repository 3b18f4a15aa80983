#pragma once
// The serial line to the box: a blocking port over QSerialPort, 115200 8N1, no flow control.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sys_error.h"

class QSerialPort;

enum THookSerialReason {
  HR_SerialClose = 0,
  HR_Connect = 1,
  HR_CanRead = 2,
  HR_CanWrite = 3,
  HR_ReadCount = 4,
  HR_WriteCount = 5,
  HR_Wait = 6,
};

class SerialLine {
 public:
  using StatusHook = std::function<void(SerialLine*, THookSerialReason, const std::string&)>;

  SerialLine();
  ~SerialLine();  // closes the port when open
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // While on, open/configure failures throw SerialError (Connect turns it on only while opening).
  void setRaiseExcept(bool on);
  void setDeadlockTimeoutMs(int ms);   // how long a send may wait for the line to take data
  void setLockFile(bool on);
  void setStatusHook(StatusHook hook);  // called from open and close

  bool open(const std::string& device);  // takes the device's lock file; false on failure
  bool configure(int baud, int bits, char parity, int stopBits, bool softFlow, bool hardFlow);
  bool isOpen() const;
  void close();

  int sendBuffer(const uint8_t* data, int len);  // bytes written
  int sendString(const std::string& s);
  void flush();             // drain: wait until all output has left (tcdrain)
  void purge();             // drop input and output queues
  bool canRead(int timeoutMs);
  int waitingData();        // bytes waiting to be read
  int recvBuffer(uint8_t* data, int maxLen);  // read up to maxLen, what is there (0 if none)
  std::string recvBufferStr(int count, int timeoutMs);  // exactly count bytes, else "" on timeout/error

  SysError lastError() const { return last_.code; }
  std::string lastErrorText() const { return last_.text; }
  int fd() const;

 private:
  void setError(SysErrorInfo e);
  bool fail(SysErrorInfo e);
  std::unique_ptr<QSerialPort> port_;
  SysErrorInfo last_;
  bool raise_ = false;
  bool lockFile_ = true;
  int deadlockMs_ = 1000;
  StatusHook hook_;
  std::string device_;
};

class SerialError : public std::exception {
 public:
  explicit SerialError(std::string m) : msg_(std::move(m)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
 private:
  std::string msg_;
};
