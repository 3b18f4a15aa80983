/*
 * Checks UdpSocket on real loopback sockets, comparing returned byte counts and the code left in
 * lastError(). Sockets bind to port "0" so the system picks a free one, and localPort() then
 * supplies the number that the other side aims at. A socket has to be bound and aimed, by connect
 * or setRemote, before its sends succeed; receiving needs just the bind. The remaining cases cover
 * waiting, cutting, refused arguments and reuse after close().
 */
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::string portText(uint16_t p) { return std::to_string(p); }

// Gives back what send() returns: the byte count, with no terminator added, or -1 on failure.
int sendText(UdpSocket& s, const std::string& t) {
  return s.send(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size()));
}

}  // namespace

TEST(UdpSocket, DatagramsArriveWholeWithTheirSender) {
  UdpSocket pc, box;
  ASSERT_TRUE(pc.bind("127.0.0.1", "0")) << pc.lastErrorText();
  ASSERT_TRUE(box.bind("127.0.0.2", "0")) << box.lastErrorText();  // any 127/8 address is local
  ASSERT_TRUE(pc.connect("127.0.0.2", portText(box.localPort())));
  EXPECT_EQ(pc.remoteIp(), "127.0.0.2");
  EXPECT_EQ(pc.remotePort(), box.localPort());

  // Both datagrams are queued before the first read. If boundaries were lost, the first read would
  // return 12 bytes instead of 5.
  EXPECT_EQ(sendText(pc, "first"), 5);
  EXPECT_EQ(sendText(pc, "second!"), 7);
  ASSERT_TRUE(box.canRead(1000));
  uint8_t buf[64];
  std::string ip;
  uint16_t port = 0;
  // A timeout of 0 is enough because canRead has just reported a waiting datagram.
  ASSERT_EQ(box.recvFrom(buf, sizeof buf, 0, &ip, &port), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "first");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, pc.localPort());
  ASSERT_EQ(box.recvFrom(buf, sizeof buf, 1000, &ip, &port), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "second!");
  EXPECT_EQ(box.lastError(), SysError::None);

  // And back, aimed with setRemote.
  ASSERT_TRUE(box.setRemote("127.0.0.1", portText(pc.localPort())));
  EXPECT_EQ(sendText(box, "ack"), 3);
  ASSERT_EQ(pc.recvFrom(buf, sizeof buf, 1000, &ip, &port), 3);
  EXPECT_EQ(ip, "127.0.0.2");
  EXPECT_EQ(port, box.localPort());
}

TEST(UdpSocket, WaitingForNothingTimesOut) {
  UdpSocket s;
  ASSERT_TRUE(s.bind("127.0.0.1", "0"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.canRead(100));
  // Ten milliseconds of slack absorb timer rounding in the 100 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_EQ(s.lastError(), SysError::None);  // a plain wait is not an error
  uint8_t buf[8];
  EXPECT_EQ(s.recvFrom(buf, sizeof buf, 50, nullptr, nullptr), -1);
  EXPECT_EQ(s.lastError(), SysError::Timeout);
}

TEST(UdpSocket, ALongerDatagramIsCutToTheBuffer) {
  UdpSocket a, b;
  ASSERT_TRUE(a.bind("127.0.0.1", "0"));
  ASSERT_TRUE(b.bind("127.0.0.1", "0"));
  ASSERT_TRUE(a.setRemote("127.0.0.1", portText(b.localPort())));
  // Ten bytes meet a buffer of four: "0123" is delivered, and "456789" must not turn up in the
  // next read.
  ASSERT_EQ(sendText(a, "0123456789"), 10);
  ASSERT_EQ(sendText(a, "next"), 4);
  uint8_t buf[4];
  EXPECT_EQ(b.recvFrom(buf, sizeof buf, 1000, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  // The rest of the cut datagram is gone; the next one comes whole.
  EXPECT_EQ(b.recvFrom(buf, sizeof buf, 1000, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "next");
}

TEST(UdpSocket, BindAndAimFailuresAreReportedByCode) {
  UdpSocket a;
  ASSERT_TRUE(a.bind("127.0.0.1", "0"));
  // This socket stays open through the table below, so its port is really taken when the Busy case
  // asks for it.
  const std::string port = portText(a.localPort());
  // Bound already: refused, and it stays bound where it was.
  EXPECT_FALSE(a.bind("127.0.0.1", "0"));
  EXPECT_EQ(a.lastError(), SysError::InvalidArgument);
  EXPECT_EQ(portText(a.localPort()), port);

  struct Case {
    std::string ip, port;
    SysError code;
  };
  const Case cases[] = {
      {"127.0.0.1", port, SysError::Busy},     // the address and port are taken
      {"192.0.2.1", "0", SysError::NotFound},  // not an address of this machine
      {"not-an-ip", "0", SysError::InvalidArgument},
      {"127.0.0.1", "70000", SysError::InvalidArgument},
      {"127.0.0.1", "12x", SysError::InvalidArgument},
  };
  for (const auto& c : cases) {
    // A fresh socket per case keeps an earlier error code from satisfying the check.
    UdpSocket s;
    EXPECT_FALSE(s.bind(c.ip, c.port)) << c.ip << ":" << c.port;
    EXPECT_EQ(s.lastError(), c.code) << c.ip << ":" << c.port;
    EXPECT_FALSE(s.lastErrorText().empty());
    EXPECT_FALSE(s.isBound());
  }

  UdpSocket unaimed;
  ASSERT_TRUE(unaimed.bind("127.0.0.1", "0"));
  EXPECT_EQ(sendText(unaimed, "x"), -1);
  EXPECT_NE(unaimed.lastError(), SysError::None);
  EXPECT_FALSE(unaimed.setRemote("127.0.0.1", "port"));
  EXPECT_EQ(unaimed.lastError(), SysError::InvalidArgument);
  // Short, padded or numeric forms would name another host ("127.0.300" is 127.0.1.44).
  for (const char* ip : {"127.0.300", "127.1", " 127.0.0.1", "127.0.0.300", "0x7f.0.0.1"}) {
    // The port is valid, so the refusal can come from the address alone.
    EXPECT_FALSE(unaimed.setRemote(ip, "17485")) << ip;
    EXPECT_EQ(unaimed.lastError(), SysError::InvalidArgument) << ip;
    // A new socket is needed here: unaimed is already bound and would refuse a valid address too.
    EXPECT_FALSE(UdpSocket().bind(ip, "0")) << ip;
  }
}

TEST(UdpSocket, AClosedSocketReadsNothingAndCanBeBoundAgain) {
  UdpSocket s;
  ASSERT_TRUE(s.bind("127.0.0.1", "0"));
  const std::string port = portText(s.localPort());
  s.close();
  EXPECT_FALSE(s.isBound());
  EXPECT_FALSE(s.canRead(10));
  // canRead also returns false on a plain timeout; the code is what tells the two apart.
  EXPECT_EQ(s.lastError(), SysError::Closed);
  // The port is free again, for this socket as for any other.
  EXPECT_TRUE(s.bind("127.0.0.1", port)) << s.lastErrorText();
}
