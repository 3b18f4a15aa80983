#pragma once
// The box's network side: its UDP port for the link and the TCP port of the HTTP second
// stage, both bound to the box's own address.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/io_trace.h"
#include "sim/loop.h"

namespace boxsim {

std::string ipText(uint32_t hostOrderIp);
std::string peerText(const sockaddr_in& a);

class UdpPort {
 public:
  using Handler = std::function<void(const uint8_t*, size_t, const sockaddr_in&)>;
  explicit UdpPort(Loop& loop) : loop_(loop) {}
  ~UdpPort();
  bool open(uint32_t ip, uint16_t port, std::string& err);
  bool isOpen() const { return fd_ >= 0; }
  void onDatagram(Handler h) { handler_ = std::move(h); }
  bool sendTo(uint32_t ip, uint16_t port, const std::string& data);
  void setFrozen(bool frozen);
  void setIoTrace(IoTrace* io) { io_ = io; }

 private:
  void readable();
  Loop& loop_;
  int fd_ = -1;
  Handler handler_;
  IoTrace* io_ = nullptr;
};

class TcpConn {
 public:
  TcpConn(Loop& loop, int fd, const sockaddr_in& peer);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  void onData(std::function<void(const uint8_t*, size_t)> cb) { onData_ = std::move(cb); }
  void onClosed(std::function<void()> cb) { onClosed_ = std::move(cb); }
  void send(const std::string& data);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  void setFrozen(bool frozen);
  const sockaddr_in& peer() const { return peer_; }

 private:
  void ready(short ev);
  void rearm();
  Loop& loop_;
  int fd_;
  sockaddr_in peer_;
  std::string out_;
  bool frozen_ = false;
  std::function<void(const uint8_t*, size_t)> onData_;
  std::function<void()> onClosed_;
};

class TcpServer {
 public:
  using Handler = std::function<void(int fd, const sockaddr_in& peer)>;
  explicit TcpServer(Loop& loop) : loop_(loop) {}
  ~TcpServer();
  bool listen(uint32_t ip, uint16_t port, std::string& err);
  bool isOpen() const { return fd_ >= 0; }
  void onAccept(Handler h) { handler_ = std::move(h); }

 private:
  Loop& loop_;
  int fd_ = -1;
  Handler handler_;
};

}  // namespace boxsim
