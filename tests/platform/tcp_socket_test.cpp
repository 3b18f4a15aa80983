#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A loopback listener; the kernel completes connections before we accept them, so the
// test needs no second thread to let the client connect.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  void closePeer() {
    ::close(peer_);
    peer_ = -1;
  }
  std::string readExact(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      char buf[4096];
      const ssize_t k = ::read(peer_, buf, std::min(sizeof buf, n - out.size()));
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  void write(const std::string& s) {
    ASSERT_EQ(::write(peer_, s.data(), s.size()), (ssize_t)s.size());
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

struct TcpSocketTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(sock.connect("127.0.0.1", server.port(), 2000)) << sock.lastErrorText();
    ASSERT_GE(server.accept(), 0);
  }
  Listener server;
  TcpSocket sock;
};

}  // namespace

TEST_F(TcpSocketTest, SendsAndReceivesExactCounts) {
  EXPECT_TRUE(sock.isOpen());
  const std::string request = "PUT /FLASH HTTP/1.1\r\n";
  EXPECT_EQ(sock.sendString(request), static_cast<int>(request.size()));
  EXPECT_EQ(server.readExact(request.size()), request);

  EXPECT_FALSE(sock.canRead(50));
  EXPECT_EQ(sock.lastError(), SysError::None);
  server.write("HTTP/1.1 200 OK\r\n\r\nrest");
  ASSERT_TRUE(sock.canRead(1000));
  for (int i = 0; i < 200 && sock.waitingData() < 23; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sock.waitingData(), 23);
  EXPECT_EQ(sock.recvBufferStr(19, 100), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(sock.canRead(0));  // "rest" is still buffered
  // Too few bytes within the time: empty text, a time-out, and the bytes stay.
  EXPECT_EQ(sock.recvBufferStr(5, 100), "");
  EXPECT_EQ(sock.lastError(), SysError::Timeout);
  EXPECT_EQ(sock.recvBufferStr(4, 100), "rest");
  EXPECT_EQ(sock.lastError(), SysError::None);
}

TEST_F(TcpSocketTest, APeerThatClosesIsAnErrorNotAQuietWait) {
  server.write("bye");
  server.closePeer();
  // What came before the close is still delivered...
  EXPECT_EQ(sock.recvBufferStr(3, 1000), "bye");
  // ...then the closed connection shows as an error code, which the upload reports.
  EXPECT_FALSE(sock.canRead(500));
  EXPECT_EQ(sock.lastError(), SysError::Closed);
  EXPECT_EQ(sock.recvBufferStr(1, 100), "");
  EXPECT_NE(sock.lastError(), SysError::None);
}

TEST_F(TcpSocketTest, SendGivesUpAfterTheSendTimeout) {
  sock.setSendTimeoutMs(200);
  const std::string big(64 * 1024 * 1024, 'x');  // more than loopback's buffers hold
  const int sent = sock.sendString(big);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_EQ(sock.lastError(), SysError::Timeout);
}

TEST(TcpSocket, ConnectFailuresAndAnUnconnectedSocket) {
  TcpSocket sock;
  EXPECT_EQ(sock.sendString("x"), 0);
  EXPECT_EQ(sock.lastError(), SysError::Closed);
  EXPECT_FALSE(sock.canRead(10));
  EXPECT_EQ(sock.lastError(), SysError::Closed);

  std::string freePort;
  {
    Listener gone;  // its port is free once it is closed
    freePort = gone.port();
  }
  EXPECT_FALSE(sock.connect("127.0.0.1", freePort, 2000));
  EXPECT_EQ(sock.lastError(), SysError::Refused);
  EXPECT_EQ(sock.lastErrorText(), SysErrorFromErrno(ECONNREFUSED).text);
  EXPECT_FALSE(sock.isOpen());

  EXPECT_FALSE(sock.connect("127.0.0.1", "http", 100));
  EXPECT_EQ(sock.lastError(), SysError::InvalidArgument);

  // Closing and connecting again, as each upload run does.
  Listener server;
  ASSERT_TRUE(sock.connect("127.0.0.1", server.port(), 2000)) << sock.lastErrorText();
  sock.close();
  EXPECT_FALSE(sock.isOpen());
  ASSERT_TRUE(sock.connect("127.0.0.1", server.port(), 2000)) << sock.lastErrorText();
}
