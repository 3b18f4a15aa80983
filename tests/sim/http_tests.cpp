// The HTTP second stage: one PUT over the serial line or TCP, the answer, the body and the
// status lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/sim/sim_fixture.h"

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

// A plain TCP client for the box's HTTP port.
class Tcp {
 public:
  Tcp(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Tcp() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a connection the box has closed into an error return.
      // Without it the process would get SIGPIPE and the whole test run would end. A failed send
      // just stops here; the test notices through expect.
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until needle arrives; false on time-out or when the box closes the connection.
  bool expect(const std::string& needle, int timeoutMs, std::string* got = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // The buffer is searched before the socket is waited on, because one recv may bring the HTTP
      // answer and the first status lines together. Only the text up to and including needle is
      // taken out; the rest stays for the next call.
      const size_t at = buf_.find(needle);
      if (at != std::string::npos) {
        if (got) *got = buf_.substr(0, at + needle.size());
        buf_.erase(0, at + needle.size());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // The check on left comes first because poll takes a negative time-out as "wait for ever". A
      // time-out returns false with closed_ still false, which is how closed() tells silence from
      // a closed connection.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// getline removes the LF but leaves a CR in place, so checkStatusLines can still find one. Text
// after the last LF counts as a line too.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Status lines as the program reads them: split at LF, every one a known marker, progress
// with eight hex digits from the 19th character, no CR left in front of the LF.
void checkStatusLines(const std::string& text, uint32_t imageSize) {
  // Starting at -1 lets a first progress value of 0 pass, and makes text without a progress line
  // fail the final comparison, even for an image of size 0.
  int64_t last = -1;
  for (const std::string& l : linesOf(text)) {
    SCOPED_TRACE(l);
    EXPECT_EQ(l.find('\r'), std::string::npos);
    if (l.rfind("--- 009 progress:", 0) == 0) {
      // The marker fills indexes 0 to 16, a blank sits at 17 and eight digits follow, 26
      // characters in all. For a 300001-byte image the last line ends in the hex digits of
      // 0x493E1, padded to eight. A failed ASSERT leaves this helper, not the test that called it.
      ASSERT_EQ(l.size(), 26u);
      EXPECT_EQ(l[17], ' ');
      const int64_t v = std::stoll(l.substr(18), nullptr, 16);
      EXPECT_GE(v, last);
      EXPECT_LE(v, imageSize);
      last = v;
    } else {
      EXPECT_TRUE(l.find("***") != std::string::npos || l.find("+++") != std::string::npos) << "unknown line";
    }
  }
  // The last progress line has to name the full image size; rising values alone are not enough.
  EXPECT_EQ(last, imageSize);
}

TEST(HttpSerial, TakesAGoodImageWritesItAndReportsSuccess) {
  TempDir dir;
  Sim sim("NV9125", {"--flash-file", dir.file("flash.bin"), "--progress-ms", "20", "--copy-rate", "4096"});
  ASSERT_EQ(sim.toSerialLoop(), "");
  // 300001 is no multiple of 1024: the loop below sends 292 full pieces and a last one of 993
  // bytes, so a short final piece is covered as well.
  const std::string image = testBytes(300001, 5);
  sim.line->write(putRequest(image));
  std::string answer;
  ASSERT_TRUE(sim.line->expect("\r\n\r\n", 3000, &answer));
  // expect hands over everything up to the blank line, so this also shows that nothing else was
  // waiting on the line in front of the answer.
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  for (size_t off = 0; off < image.size(); off += 1024) sim.line->write(image.substr(off, 1024));
  std::string status;
  ASSERT_TRUE(sim.line->expect("*** 999", 10000, &status));
  std::string tail;
  // The success line goes on after its marker. Its remainder is fetched up to the LF so that
  // checkStatusLines gets a complete last line.
  ASSERT_TRUE(sim.line->expect("\n", 1000, &tail));
  status += tail;
  EXPECT_EQ(status.find("!!!"), std::string::npos);
  checkStatusLines(status, static_cast<uint32_t>(image.size()));

  // The file is read only after this event, since the success line alone doesn't say that it has
  // been written. The comparison uses EXPECT_TRUE so that a mismatch doesn't print both images.
  ASSERT_TRUE(sim.runner.waitFor("flash-saved", 2000));
  EXPECT_TRUE(readFile(dir.file("flash.bin")).substr(0, image.size()) == image);
  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("http-request", {{"via", "serial"}, {"line", "PUT /FLASH HTTP/1.1"}}), 1u);
  EXPECT_EQ(log.count("http-header", {{"name", "Content-Length"}, {"value", "300001"}}), 1u);
  EXPECT_EQ(log.count("http-header", {{"name", "Content-Type"}, {"value", "application/x-flash-image"}}), 1u);
  EXPECT_EQ(log.count("http-header", {{"name", "X-Content-CRC"}, {"value", std::to_string(bzip2Crc(image))}}), 1u);
  EXPECT_EQ(log.count("http-body", {{"ok", "1"}, {"n", "300001"}}), 1u);
  EXPECT_EQ(log.count("flash-write", {{"via", "http"}, {"len", "300001"}}), 1u);
}

TEST(HttpSerial, AWrongChecksumIsReportedWithBang) {
  Sim sim("NV310+");
  ASSERT_EQ(sim.toSerialLoop(), "");
  const std::string image = testBytes(5000, 8);
  std::string req = putRequest(image);
  const std::string good = std::to_string(bzip2Crc(image));
  // Flipping the lowest bit gives a number that is sure to differ from the right checksum, while
  // the length and the other headers stay correct. The body's checksum is then the one thing that
  // can fail.
  req.replace(req.find(good), good.size(), std::to_string(bzip2Crc(image) ^ 1u));
  sim.line->write(req);
  ASSERT_TRUE(sim.line->expect("200 OK\r\n\r\n", 3000));
  sim.line->write(image);
  std::string got;
  ASSERT_TRUE(sim.line->expect("!!!", 3000, &got));
  EXPECT_TRUE(sim.line->expect("\n", 1000));
  // got holds all the text before the failure marker, so this rules out a success line sent ahead
  // of it.
  EXPECT_EQ(got.find("*** 999"), std::string::npos);
  EXPECT_EQ(sim.runner.trace().count("http-body", {{"ok", "0"}}), 1u);
  EXPECT_EQ(sim.runner.trace().count("flash-write"), 0u);
}

TEST(HttpSerial, AnEmptyImageIsTakenAtOnce) {
  Sim sim("NV9125");
  ASSERT_EQ(sim.toSerialLoop(), "");
  // No body follows this request. The box has to send both the 200 and the success line without
  // waiting for another byte.
  sim.line->write(putRequest(""));
  EXPECT_TRUE(sim.line->expect("HTTP/1.1 200 OK\r\n\r\n", 3000));
  EXPECT_TRUE(sim.line->expect("*** 999", 3000));
  // The checksum of no data is 0: bzip2Crc starts at 0xFFFFFFFF and inverts that same value at the
  // end.
  EXPECT_NE(sim.runner.trace().first("http-header", {{"name", "X-Content-CRC"}, {"value", "0"}}), nullptr);
}

TEST(HttpSerial, OtherRequestsAreAnsweredWithoutA200) {
  struct Case {
    std::string request;
    std::string status;
  };
  // Each request has one thing wrong: the method, the path, a missing length, or a length of
  // 33554433, which is one byte over 32 MiB.
  const Case cases[] = {
      {"GET /FLASH HTTP/1.1\r\n\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
      {"PUT /OTHER HTTP/1.1\r\nContent-Length: 1\r\nX-Content-CRC: 1\r\n\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"PUT /FLASH HTTP/1.1\r\nX-Content-CRC: 1\r\n\n", "HTTP/1.1 411 Length Required\r\n\r\n"},
      {"PUT /FLASH HTTP/1.1\r\nContent-Length: 33554433\r\nX-Content-CRC: 1\r\n\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n\r\n"},
  };
  Sim sim("NV380PVR");
  ASSERT_EQ(sim.toSerialLoop(), "");
  // All the requests go down the same line to one simulator, so each refusal must also leave the
  // box ready to read the next request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    sim.line->write(c.request);
    std::string got;
    EXPECT_TRUE(sim.line->expect("\r\n\r\n", 2000, &got));
    EXPECT_EQ(got, c.status);
  }
}

TEST(HttpTcp, TakesAGoodImageOnTheBoxsAddress) {
  const Addresses a = freshAddresses();
  const int port = httpTestPort();
  Sim sim("NV310+", {"--ip", a.box, "--http-port", std::to_string(port), "--progress-ms", "20"});
  // The loader config is given the same address as --ip.
  // RefusedWhenTheLoaderConfigNamesAnotherAddress shows what happens when the two differ.
  ASSERT_EQ(sim.toSerialLoop(a.boxIp), "");
  Tcp tcp(a.box, port);
  ASSERT_TRUE(tcp.connected());
  const std::string image = testBytes(70000, 9);
  tcp.send(putRequest(image));
  std::string answer;
  ASSERT_TRUE(tcp.expect("\r\n\r\n", 3000, &answer));
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  tcp.send(image);
  std::string status;
  ASSERT_TRUE(tcp.expect("*** 999", 10000, &status));
  std::string tail;
  ASSERT_TRUE(tcp.expect("\n", 1000, &tail));
  checkStatusLines(status + tail, static_cast<uint32_t>(image.size()));
  const TraceLog log = sim.runner.trace();
  EXPECT_EQ(log.count("http-body", {{"via", "tcp"}, {"ok", "1"}}), 1u);
  EXPECT_EQ(log.count("http-conn"), 1u);
}

TEST(HttpTcp, ListensOnPort80ByDefault) {
  // Ports below 1024 are normally reserved for root. GTEST_SKIP returns from the test, so no
  // simulator is started.
  if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  const Addresses a = freshAddresses();
  Sim sim("NV9125", {"--ip", a.box});
  ASSERT_EQ(sim.toSerialLoop(a.boxIp), "");
  Tcp tcp(a.box, 80);
  ASSERT_TRUE(tcp.connected());
  tcp.send(putRequest("abc"));
  ASSERT_TRUE(tcp.expect("200 OK\r\n\r\n", 3000));
  tcp.send("abc");
  EXPECT_TRUE(tcp.expect("*** 999", 5000));
}

TEST(HttpTcp, RefusedWhenTheLoaderConfigNamesAnotherAddress) {
  const Addresses a = freshAddresses();
  const int port = httpTestPort();
  Sim sim("NV9125", {"--ip", a.box, "--http-port", std::to_string(port)});
  ASSERT_EQ(sim.toSerialLoop(parseIp("127.0.0.1")), "");
  Tcp tcp(a.box, port);
  tcp.send(putRequest("abc"));
  EXPECT_FALSE(tcp.expect("200 OK", 2000));
  // A time-out would leave closed() false, so this demands that the connection is ended and not
  // merely left unanswered.
  EXPECT_TRUE(tcp.closed());
  EXPECT_EQ(sim.runner.trace().count("http-refused", {{"reason", "ip-mismatch"}}), 1u);
}

TEST(HttpTcp, NothingIsTakenBeforeTheSerialLoop) {
  const Addresses a = freshAddresses();
  const int port = httpTestPort();
  Sim sim("NV9125", {"--ip", a.box, "--http-port", std::to_string(port)});
  // The config address matches --ip here, so a mismatch can't explain the refusal. The difference
  // from the passing test is that the boot stops at bootToLoader instead of going on to
  // toSerialLoop.
  ASSERT_EQ(sim.bootToLoader(a.boxIp), "");
  Tcp tcp(a.box, port);
  tcp.send(putRequest("abc"));
  EXPECT_FALSE(tcp.expect("200 OK", 1500));
  EXPECT_TRUE(tcp.closed());
}

}  // namespace
