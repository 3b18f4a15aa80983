// HttpFlash over both channels against a scripted box: the box's end of a pty pair for
// the serial channel, a loopback TCP peer for the network. The box acts whenever the run
// processes window events, so every exchange happens in the same order on every run.
#include "httpflash/http_flash.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "httpflash/http_channel.h"
#include "httpflash/http_host.h"
#include "link/log.h"
#include "platform/serial_line.h"
#include "platform/tcp_socket.h"
#include "tests/support/pty_pair.h"

namespace {

using Clock = HttpHost::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Expected error texts are built as prefix, reason, suffix, so a silent box gives "Flashing failed
// (timeout waiting for status from box), box will be unusable now!!". Upload errors such as "ERROR
// [file ended early], upload aborted!" do not use this frame.
const std::string kFailedPrefix = "Flashing failed (";
const std::string kFailedSuffix = "), box will be unusable now!!";

// Bit by bit, independent of the table-driven routine under test.
uint32_t Bzip2Crc(const std::string& data) {
  // The register starts as all ones and is inverted at the end, so empty input gives ~0xFFFFFFFF =
  // 0. The empty image test relies on that when it expects "X-Content-CRC: 0".
  uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char c : data) {
    // The byte enters at the top of the register because this CRC takes the most significant bit
    // first. The cast to 32 bits comes before the shift, so a byte of 0x80 or more does not run
    // into the sign bit of an int.
    crc ^= static_cast<uint32_t>(c) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

// Makes n repeatable bytes with a linear congruential generator. The same seed gives the same
// bytes, and a shorter pattern is the beginning of a longer one with that seed. The multiplication
// wraps modulo 2^32, which is well defined for unsigned values, and bits 16 to 23 of the state
// become the byte.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Keeps the log in memory as a list of lines for the tests to search. appendToLastLine needs an
// addLine before it, because back() on an empty vector is undefined.
class LineSink : public LogSink {
 public:
  bool hasLine() const override { return !lines.empty(); }
  void addLine() override { lines.emplace_back(); }
  void appendToLastLine(const std::string& text) override { lines.back() += text; }
  // Looks for text inside single lines, so a text that runs over two log lines is not found.
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
};

// The box's end of the channel.
class BoxEnd {
 public:
  // The fixture holds either end through a unique_ptr to this base, so the destructor must be
  // virtual for TcpEnd to close its sockets.
  virtual ~BoxEnd() = default;
  virtual std::string readAll() = 0;
  virtual void write(const std::string& s) = 0;
  // Does nothing unless overridden. The pty end keeps this default, so scripts that hang up have
  // an effect over TCP only, and the tests using them run on that channel alone.
  virtual void closeConnection(bool reset) {}
  // Stays 0 for the pty end, so the checks that no connection was made can be shared by both
  // channels and say something only over TCP.
  virtual int accepted() const { return 0; }
};

// Borrows the fixture's pty pair. The fixture declares the pair before this end, so the pair is
// destroyed after it.
class PtyEnd : public BoxEnd {
 public:
  explicit PtyEnd(PtyPair& pty) : pty_(pty) {}
  std::string readAll() override {
    std::string all;
    // Reads until a part comes back empty, so one pump sees everything that is pending, even when
    // it is more than 65536 bytes.
    for (std::string part; !(part = pty_.readSome(65536, 0)).empty();) all += part;
    return all;
  }
  void write(const std::string& s) override { ASSERT_TRUE(pty_.write(s)); }

 private:
  PtyPair& pty_;
};

// A listener on an ephemeral loopback port: the kernel completes the connect before the
// box accepts it, so the box needs no thread of its own.
class TcpEnd : public BoxEnd {
 public:
  TcpEnd() {
    // The listener is non-blocking because accept4 is tried in the middle of an event pass. With a
    // blocking socket and no pending connect, the test's only thread would hang there.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one. Several
    // test processes can then run side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught here as well, since bind on descriptor -1 fails.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0)
      throw std::runtime_error("no loopback listener");
    // getsockname reads back the port that the kernel chose. The length is both input and output
    // and must hold the buffer size before the call.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpEnd() override {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::string port() const { return std::to_string(port_); }
  int accepted() const override { return accepted_; }
  // Lets readAll accept connections again after closeConnection. A test that hangs up in one round
  // and expects a new connection in the next must call this in between.
  void acceptAgain() { closed_ = false; }

  // What arrived; a connection the PC ended makes room for its next one.
  std::string readAll() override {
    std::string all;
    char buf[65536];
    // Each turn accepts a connection if there is none and then reads from it. The loop leaves when
    // no connection is pending or the current one has nothing more for now. Bytes from an ended
    // connection and from its successor can come back in one string.
    for (;;) {
      // After the script has hung up, closed_ keeps a pending connect in the kernel's queue
      // instead of accepting it.
      if (conn_ < 0 && !closed_) {
        // SOCK_NONBLOCK is given again because on Linux an accepted socket does not inherit it
        // from the listener.
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn_ >= 0) ++accepted_;
      }
      if (conn_ < 0) return all;
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n > 0) {
        all.append(buf, static_cast<size_t>(n));
        continue;
      }
      // No data for the moment is no end of the connection: what was read so far is returned, and
      // the next pump carries on. A result of 0 or another error falls through to the close.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return all;
      ::close(conn_);
      // With conn_ at -1 the next turn tries to accept at once, so a PC that closed and connected
      // again is served within the same call.
      conn_ = -1;
    }
  }
  void write(const std::string& s) override {
    size_t done = 0;
    // send may take only a part, so done counts what went out and the loop offers the rest.
    // Without a connection the text is dropped, which is what happens to a scripted answer after a
    // hang-up.
    while (conn_ >= 0 && done < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result. Without it,
      // SIGPIPE would end the whole test process.
      const ssize_t n = ::send(conn_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{conn_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  void closeConnection(bool reset) override {
    if (conn_ < 0) return;
    if (reset) {
      linger l{1, 0};  // the peer sees a reset, not an orderly end
      ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(conn_);
    conn_ = -1;
    // Set only when the script itself hangs up. A connection ended by the PC leaves it false, and
    // readAll then goes on accepting.
    closed_ = true;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  bool closed_ = false;
  int accepted_ = 0;
  uint16_t port_ = 0;
};

// The box's second stage as a script: after the header block (ended by CR LF LF) it
// writes one piece of its answer per event pass, and once the announced body is in, one
// piece of its status text per pass.
struct ScriptedBox {
  // Not owned, and it must be set before the first pump. freshBox sets it again because assigning
  // a new ScriptedBox clears it.
  BoxEnd* end = nullptr;
  std::vector<std::string> answer = {"HTTP/1.1 200 OK\r\n\r\n"};
  std::vector<std::string> status = {"*** 999 flash update complete\n"};
  bool resetAfterAnswer = false;  // drop the connection once the answer is out
  bool closeAfterBody = false;
  // Takes effect once, in the pass in which the header block is complete. The answer pieces that
  // later passes still write are dropped, since the connection is gone.
  int hangUpAtHeader = 0;  // instead of answering: 1 closes the connection, 2 resets it

  // Everything the PC has sent since this box was made, header and body in one string. headerEnd
  // is the index of the first body byte, and npos means that the header block is not complete yet.
  std::string received;
  size_t headerEnd = std::string::npos;
  // Stays at -1 while no Content-Length has been seen, and then bodyDone is false however much
  // arrives.
  long length = -1;
  size_t answerNext = 0, statusNext = 0;

  // Does at most one scripted step per pass, in the order hang-up, answer, reset, body check,
  // close, status. For a 1000-byte image the pass that completes the header also writes the first
  // answer piece. Later passes only collect, until 1000 bytes follow headerEnd, and the pass that
  // completes them writes the first status piece.
  void pump() {
    received += end->readAll();
    if (headerEnd == std::string::npos) {
      const size_t p = received.find("\r\n\n");
      if (p == std::string::npos) return;
      // The 3 skips CR LF LF: the CR LF that ends the last header row and the bare LF of the row
      // after it.
      headerEnd = p + 3;
      const size_t cl = received.find("Content-Length: ");
      // A match behind headerEnd would be image data and is not taken. The 16 is the length of
      // "Content-Length: ", and stol stops at the CR behind the digits.
      if (cl != std::string::npos && cl < headerEnd) length = std::stol(received.substr(cl + 16));
    }
    if (hangUpAtHeader) {
      end->closeConnection(hangUpAtHeader == 2);
      // Cleared so that the hang-up happens once. Left set, each later pass would end here again.
      hangUpAtHeader = 0;
      return;
    }
    if (answerNext < answer.size()) {
      end->write(answer[answerNext++]);
      return;
    }
    if (resetAfterAnswer) {
      end->closeConnection(true);
      resetAfterAnswer = false;
      return;
    }
    if (!bodyDone()) return;
    if (closeAfterBody) {
      end->closeConnection(false);
      closeAfterBody = false;
      return;
    }
    // When the pieces are used up the box says nothing more. An empty status list therefore plays
    // a box that takes the whole body and then stays silent.
    if (statusNext < status.size()) end->write(status[statusNext++]);
  }
  bool bodyDone() const {
    // The length check comes first and also covers headerEnd, because length is set only after the
    // end of the header was found. With a length of 0 the body counts as complete at once. Extra
    // bytes count as complete too, so tests compare body() itself.
    return length >= 0 && received.size() >= headerEnd + static_cast<size_t>(length);
  }
  std::string header() const { return received.substr(0, headerEnd); }
  std::string body() const {
    // Before the header is complete there is no body, and substr with npos as its start would
    // throw.
    return headerEnd == std::string::npos ? std::string() : received.substr(headerEnd);
  }
};

// Plays the window for the run: the questions are answered from fields the test sets, and the
// calls that change the display are recorded in order. Each processEvents is one pass, and it is
// also the only moment at which the scripted box acts during a run.
class TestHost : public HttpHost {
 public:
  void processEvents() override {
    ++events;
    // The test's hook goes before the box, so a clock step, a stop or a changed file is in place
    // before the box reacts in the same pass.
    if (onEvents) onEvents();
    if (box) box->pump();
  }
  bool terminated() const override { return terminatedFlag; }
  bool running() const override { return runningFlag; }
  void enableButtons(bool e) override { enables.push_back(e); }
  std::string chooseImage() override {
    // Taken at the moment the dialog would open, because the run may open or close the port later.
    portOpenAtDialog = port && port->isOpen();
    return image;
  }
  void setStatusLine(const std::string& text) override { statuses.push_back(text); }
  void setProgressRange(int min, int max) override {
    pmin = min;
    pmax = max;
  }
  // Positions are recorded as clamped to the range set last, so a value above the maximum appears
  // as the maximum. Before the first setProgressRange the range is 0 to 100.
  void setProgress(int position) override { progress.push_back(std::clamp(position, pmin, pmax)); }
  int progressMax() const override { return pmax; }
  void setTransferPanel(const std::string& text) override { panels.push_back(text); }
  void repaint() override {}
  std::string boxIpText() const override { return "127.0.0.1"; }
  std::string serialDeviceName() const override { return device; }
  SerialLine* serialPort() override { return port; }
  void errorBox(const std::string& text) override { errors.push_back(text); }
  void infoBox(const std::string& text) override { infos.push_back(text); }
  int32_t flashOsSize() const override { return osSize; }
  int32_t copyProgressMax() const override { return copyMax; }
  // With fakeClock set, time stands still until the test moves fakeNow. Waits of 20 seconds and
  // more can then be tested at once and to the millisecond.
  Clock::time_point now() const override { return fakeClock ? fakeNow : Clock::now(); }

  std::string lastStatus() const { return statuses.empty() ? std::string() : statuses.back(); }

  // Set up by the test.
  std::function<void()> onEvents;
  ScriptedBox* box = nullptr;
  SerialLine* port = nullptr;
  std::string device;
  std::string image;
  // Cleared to play the user's stop, which ends a run with -99 and "Aborted by User, Exiting".
  // terminatedFlag plays the end of the application, where the run leaves without a message or
  // clean-up.
  bool runningFlag = true;
  bool terminatedFlag = false;
  int32_t osSize = 0x02000000;
  int32_t copyMax = 0x02000000;
  bool fakeClock = false;
  Clock::time_point fakeNow = Clock::now();

  // What the run did.
  int events = 0;
  bool portOpenAtDialog = false;
  // A complete run leaves false, then true: buttons off at the start, on again in the clean-up. A
  // missing true shows that the clean-up was skipped.
  std::vector<bool> enables;
  std::vector<std::string> statuses, panels, errors, infos;
  std::vector<int> progress;
  int pmin = 0, pmax = 100;
};

enum class Via { Serial, Tcp };
void PrintTo(Via v, std::ostream* os) { *os << (v == Via::Serial ? "serial" : "TCP"); }

class HttpFlashRun : public ::testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    LogSetSink(&log);
    // At this threshold the protocol steps reach the log, where tests look for texts such as "Got
    // OK, lets rock...".
    DebugLevel = LOG_PROTOCOL;
    // The serial line Connect opened; over TCP only the clean-up's open touches it.
    line.holdSlave();
    port = std::make_unique<SerialLine>();
    ASSERT_TRUE(port->open(line.slavePath())) << port->lastErrorText();
    ASSERT_TRUE(port->configure(115200, 8, 'N', 1, false, false));
    host.port = port.get();
    host.device = line.slavePath();
    if (GetParam() == Via::Serial) {
      end = std::make_unique<PtyEnd>(line);
      // The channel gets a function and not the pointer itself, so a call always yields the port
      // object the fixture holds at that time.
      channel = std::make_unique<SerialHttpChannel>([this] { return port.get(); });
    } else {
      auto tcp = std::make_unique<TcpEnd>();
      // The port is read before the move, which leaves tcp empty. Port is shared by the whole
      // process, so TearDown puts "80" back for the tests that follow.
      TcpHttpChannel::Port = tcp->port();
      end = std::move(tcp);
      channel = std::make_unique<TcpHttpChannel>(&sock);
    }
    box.end = end.get();
    host.box = &box;
  }
  void TearDown() override {
    // The log object dies with the fixture, so the sink is taken away first. Otherwise the next
    // log line would go to a destroyed object.
    LogSetSink(nullptr);
    TcpHttpChannel::Port = "80";
    DebugLevel = 0;
  }

  bool serial() const { return GetParam() == Via::Serial; }
  void freshBox() {
    // Assigns over the same object, so the host's pointer to it stays valid. The script returns to
    // its defaults, and a test must therefore set its answer or status after this call. The
    // channel and its connection are not touched.
    box = ScriptedBox();
    box.end = end.get();
  }

  std::string image(const std::string& bytes, const std::string& name = "image.bin") {
    const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the run opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    host.image = path;
    return path;
  }
  std::string path(const std::string& name) const {
    // Only forms the path and creates nothing. An empty name gives the folder itself, which the
    // test of unopenable images uses.
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  int32_t run() { return HttpFlash(host, *channel); }

  // Once the run shows this status text, calls f at every event pass (with the pass
  // number, from 1).
  void whenStatus(const std::string& text, std::function<void(int)> f) {
    // The hook holds the counter by shared pointer because it outlives this call. Setting a new
    // hook replaces the old one and counts from 1 again.
    auto count = std::make_shared<int>(0);
    host.onEvents = [this, text, f, count] {
      // Searches all statuses and not just the last, so f is also called in the phases that
      // follow. A test that runs twice must clear the statuses, or the text of the first run
      // starts the count too early.
      if (std::find(host.statuses.begin(), host.statuses.end(), text) != host.statuses.end())
        f(++*count);
    };
  }

  // A run that would wait without end is stopped as the user would, after many passes.
  void stopIfStillWaiting() {
    whenStatus("Calculating checksum...", [this](int pass) {
      // A run that should have failed by itself then returns -99 instead of the expected code, so
      // the test fails rather than hangs.
      if (pass == 50) host.runningFlag = false;
    });
  }

  std::vector<std::string> statusesFromChecksum() const {
    auto it = std::find(host.statuses.begin(), host.statuses.end(), "Calculating checksum...");
    // If the checksum status was never shown, both iterators are the end and the result is empty.
    return {it, host.statuses.end()};
  }

  // The order of these members matters: they are destroyed from the bottom up, so the channel goes
  // before the socket and the port it works on, and the box end before the pty pair.
  PtyPair line;
  std::unique_ptr<SerialLine> port;
  TcpSocket sock;
  std::unique_ptr<BoxEnd> end;
  std::unique_ptr<HttpChannel> channel;
  ScriptedBox box;
  TestHost host;
  LineSink log;

 private:
  QTemporaryDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Channels, HttpFlashRun, ::testing::Values(Via::Serial, Via::Tcp),
                         [](const auto& info) {
                           return info.param == Via::Serial ? "Serial" : "Tcp";
                         });

// ---------------------------------------------------------------------------------------

TEST(HttpPutRows, HeaderBlockByteForByte) {
  // This CRC is above 0x7FFFFFFF and would print as -873187034 if it passed through a signed
  // 32-bit value.
  const auto rows = HttpPutRows(1000, 0xCBF43926u);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "PUT /FLASH HTTP/1.1\r\n");
  EXPECT_EQ(rows[1], "Content-Length: 1000\r\n");
  EXPECT_EQ(rows[2], "Content-Type: application/x-flash-image\r\n");
  EXPECT_EQ(rows[3], "X-Content-CRC: 3421780262\r\n") << "top bit set: ten digits, no sign";
  // The last row is a bare LF. Together with the CR LF of the row before, it forms the CR LF LF at
  // which the box ends the header.
  EXPECT_EQ(rows[4], "\n");
  const auto empty = HttpPutRows(0, 0);
  EXPECT_EQ(empty[1], "Content-Length: 0\r\n");
  EXPECT_EQ(empty[3], "X-Content-CRC: 0\r\n");
}

TEST(HttpRateText, RateAndTimeLeft) {
  // In the first case 1048576 bytes in 4 s are 262144 bytes per second, so the other 7340032 bytes
  // need 28 s. In the last case the time left is held at 2147483647 s, which is 35791394 minutes
  // and 7 seconds.
  struct Case {
    int64_t sent, size, secs;
    const char* text;
  } cases[] = {
      {1048576, 8388608, 4, "uploading (256 kb/s)   approx. 00 minutes and 28 seconds left"},
      {1024, 1024000, 1, "uploading (1 kb/s)   approx. 16 minutes and 39 seconds left"},
      {3072, 4096, 1, "uploading (3 kb/s)   approx. 00 minutes and 00 seconds left"},
      // Far too slow to say: the time left is held at what 32 bits can carry.
      {1, 0x7FFFFFFF, 1000, "uploading (0 kb/s)   approx. 35791394 minutes and 07 seconds left"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpRateText(c.sent, c.size, c.secs), c.text) << c.sent;
}

TEST(HttpProgressValue, HexadecimalAfterTheMarker) {
  struct Case {
    std::string line;
    // No value is kept apart from 0, so a line that cannot be read is not mistaken for progress at
    // the start. A single wrong character behind good digits, as in "12xyz", voids the whole
    // number.
    std::optional<int32_t> value;
  } cases[] = {
      {"--- 009 progress: 00001000", 0x1000},
      {"--- 009 progress: 0000abCD", 0xABCD},
      {"--- 009 progress: 00000200\r", 0x200},  // the box ended its line with CR LF
      {"--- 009 progress: 7FFFFFFF", 0x7FFFFFFF},
      {"--- 009 progress: 80000000", std::nullopt},  // beyond the bar's range type
      {"--- 009 progress: 1FFFFFFFFFFFFFFFF", std::nullopt},
      {"--- 009 progress:", std::nullopt},
      {"--- 009 progress: ", std::nullopt},
      {"--- 009 progress: 12xyz", std::nullopt},
      {"--- 009 progress: -1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpProgressValue(c.line), c.value) << c.line;
}

// ---------------------------------------------------------------------------------------

TEST_P(HttpFlashRun, CarriesTheHeaderThenExactlyTheImage) {
  // An image whose CRC has its top bit set.
  std::string data;
  // Tries seeds until the CRC reaches 0x80000000, or 2147483648, so its decimal form has ten
  // digits and a signed conversion would show. The assignment inside the condition leaves the
  // matching image in data.
  for (uint32_t seed = 1; Bzip2Crc(data = Pattern(1000, seed)) < 0x80000000u; ++seed) {
  }
  const uint32_t crc = Bzip2Crc(data);
  image(data);

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(box.header(),
            "PUT /FLASH HTTP/1.1\r\nContent-Length: 1000\r\nContent-Type: "
            "application/x-flash-image\r\nX-Content-CRC: " +
                std::to_string(crc) + "\r\n\n");
  EXPECT_EQ(std::to_string(crc).size(), 10u);
  EXPECT_EQ(box.body(), data);
  EXPECT_TRUE(log.has("CRC32: " + std::to_string(crc))) << log.all();
  EXPECT_TRUE(log.has("Got OK, lets rock...")) << log.all();
  EXPECT_TRUE(log.has("Action: *** 999 flash update complete")) << log.all();
  EXPECT_TRUE(log.has("ALL FINE!"));

  const std::vector<std::string> steps = {"Calculating checksum...", "Uploading file to box...",
                                          "box is flashing from its memory...",
                                          "OK, flash-copy succeeded"};
  EXPECT_EQ(statusesFromChecksum(), steps);
  if (serial()) {
    ASSERT_GE(host.statuses.size(), 2u);
    EXPECT_EQ(host.statuses[0], "Before OpenDialog...");
    EXPECT_EQ(host.statuses[1], "After OpenDialog...");
  } else {
    EXPECT_EQ(host.statuses.front(), "Calculating checksum...") << "no dialog texts over TCP";
  }
  for (const auto& s : steps) {
    // The last three characters are cut off so that the dots of "..." need no escaping in the
    // expression, and the ".*" stands for them. For the final status this merely drops "ded".
    const std::regex stamped("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d " + s.substr(0, s.size() - 3) +
                             ".*");
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, stamped); }))
        << s << "\n"
        << log.all();
  }
  EXPECT_EQ(host.infos, std::vector<std::string>{"Box was flashed successfully"});
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(host.enables, (std::vector<bool>{false, true}));
  EXPECT_EQ(host.progress.back(), host.copyMax) << "the bar at its maximum";
  EXPECT_EQ(host.panels.back(), "") << "panel 2 emptied when the upload completed";
  EXPECT_EQ(DebugLevel, LOG_PROTOCOL) << "the threshold is back";
  EXPECT_EQ(host.portOpenAtDialog, serial()) << "over TCP the serial port is closed first";
  EXPECT_TRUE(port->isOpen()) << "and open again afterwards";
}

TEST_P(HttpFlashRun, EmptyImageAnnouncesZeroAndGoesStraightToTheStatus) {
  image("");
  EXPECT_EQ(run(), 0);
  EXPECT_NE(box.header().find("\r\nContent-Length: 0\r\n"), std::string::npos) << box.header();
  EXPECT_NE(box.header().find("\r\nX-Content-CRC: 0\r\n"), std::string::npos) << box.header();
  EXPECT_EQ(box.body(), "");
  EXPECT_EQ(host.infos.size(), 1u);
}

TEST_P(HttpFlashRun, ImageSizeAgainstTheOsArea) {
  host.osSize = 3000;
  struct Case {
    int64_t size;
    int32_t rc;
  } cases[] = {{3000, 0}, {3001, -1}, {(int64_t{1} << 32) + 10, -1}};
  // With an area of 3000 bytes, 3000 is taken and 3001 refused. The third size is 2^32 + 10, which
  // would look like 10 bytes if it were cut to 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    freshBox();
    host.errors.clear();
    const std::string p = path("sized.bin");
    {
      // The inner block closes the stream before truncate changes the length; data still in the
      // buffer would otherwise be written afterwards. At most 3001 bytes are really written, and
      // the rest of the big file is a hole.
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << Pattern(static_cast<size_t>(std::min<int64_t>(c.size, 3001)), 7);
    }
    // A sparse file of 4 GiB and a bit is not a small file.
    if (c.size > 3001) {
      ASSERT_EQ(::truncate(p.c_str(), c.size), 0);
    }
    host.image = p;
    EXPECT_EQ(run(), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(box.body().size(), 3000u);
    } else {
      EXPECT_EQ(host.errors, std::vector<std::string>{"file to big!"});
      EXPECT_EQ(host.lastStatus(), "file to big!");
      EXPECT_EQ(box.received, "") << "nothing goes to the box";
    }
  }
}

TEST_P(HttpFlashRun, TheBoxAnswer) {
  struct Case {
    const char* name;
    // Each piece is written in a pass of its own, so two pieces show that the run joins reads
    // before it judges the answer.
    std::vector<std::string> answer;
    int32_t rc;
    std::string error;
  } cases[] = {
      {"in two reads", {"HTTP/1.1 200 OK\r\n", "\r\n"}, 0, ""},
      {"refused",
       {"HTTP/1.1 404 Not Found\r\n\r\n"},
       -3,
       "Got wrong response from box: HTTP/1.1 404 Not Found\r\n\r\n"},
      // The answer ends at its blank line, not at its first line.
      {"refused in two reads",
       {"HTTP/1.1 404 Not Found\r\n", "\r\n"},
       -3,
       "Got wrong response from box: HTTP/1.1 404 Not Found\r\n\r\n"},
      // The status code alone is not enough: the box says "200 OK" when it takes the image.
      {"200 without OK",
       {"HTTP/1.1 200 Fine\r\nX-Note: OK\r\n\r\n"},
       -3,
       "Got wrong response from box: HTTP/1.1 200 Fine\r\nX-Note: OK\r\n\r\n"},
      // A peer that never ends its answer does not grow it without bound.
      {"endless",
       {std::string(1000, 'x'), std::string(1000, 'x'), std::string(1000, 'x'),
        std::string(1000, 'x'), std::string(1000, 'x'), std::string(1000, 'x'),
        std::string(1000, 'x'), std::string(1000, 'x'), std::string(1000, 'x')},
       -3,
       "Got wrong response from box: " + std::string(9000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the box received, so the check for an empty body sees this case only.
    freshBox();
    box.answer = c.answer;
    host.errors.clear();
    image(Pattern(1500, 3));
    EXPECT_EQ(run(), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(box.body().size(), 1500u);
      EXPECT_TRUE(host.errors.empty());
    } else {
      EXPECT_EQ(host.errors, std::vector<std::string>{c.error});
      EXPECT_EQ(host.lastStatus(), c.error);
      EXPECT_EQ(box.body(), "") << "no byte of the image";
      EXPECT_EQ(host.progress.back(), 0);
      EXPECT_TRUE(log.has("Wrong response: "));
    }
  }
}

TEST_P(HttpFlashRun, AnAnswerEndedByLfAloneWaitsForTheUsersStop) {
  box.answer = {"HTTP/1.1 200 OK\n\n"};
  whenStatus("Calculating checksum...", [this](int pass) {
    // Long after the answer came: only the stop ends this wait.
    if (pass == 15) {
      // Proves that the box did send its whole answer, so the wait comes from the missing CR LF CR
      // LF and not from a silent box.
      ASSERT_EQ(box.answerNext, 1u);
      host.runningFlag = false;
    }
  });
  image(Pattern(1500, 4));
  EXPECT_EQ(run(), -99);
  EXPECT_EQ(host.errors, std::vector<std::string>{"Aborted by User, Exiting"});
  EXPECT_EQ(box.body(), "");
}

TEST_P(HttpFlashRun, StatusLines) {
  struct Case {
    const char* name;
    // One piece per pass: a piece may hold part of a line, a whole line or several. The run has to
    // find the line ends itself.
    std::vector<std::string> status;
    int32_t rc;
    std::string error;
    std::string logged;  // a log line holding this text
  } cases[] = {
      {"progress split over two reads",
       {"--- 009 progress: 0000", "1000\n", "*** 999\n"},
       0,
       "",
       ""},
      {"lines ended by CR LF", {"--- 009 progress: 00000200\r\n", "*** 999 done\r\n"}, 0, "", ""},
      {"progress that is no number",
       {"--- 009 progress: zz\n", "--- 009 progress:\n", "--- 009 progress: 1FFFFFFFF\n",
        "*** 999\n"},
       0,
       "",
       ""},
      {"an action that mentions !!!",
       {"*** 005 step !!! noted\n", "*** 999\n"},
       0,
       "",
       "Action: *** 005 step !!! noted"},
      // Success is "*** 999", not any action that has 999 in it.
      {"an action that mentions 999",
       {"*** 005 wrote 999 blocks\n", "!!! verify failed\n"},
       -7,
       kFailedPrefix + "!!! verify failed" + kFailedSuffix,
       "Action: *** 005 wrote 999 blocks"},
      {"a message",
       {"+++ hello from the box\n", "*** 999\n"},
       0,
       "",
       " Log: +++ hello from the box"},
      {"an error, CR kept",
       {"working\n", "!!! flash write failed\r\n"},
       -7,
       kFailedPrefix + "!!! flash write failed\r" + kFailedSuffix,
       "ERROR: !!! flash write failed"},
      {"an error that looks like a format",
       {"!!! 100%s %d %% %u\n"},
       -7,
       kFailedPrefix + "!!! 100%s %d %% %u" + kFailedSuffix,
       ""},
      {"what follows the success line", {"*** 999\n!!! late\n"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshBox();
    // Must follow freshBox, which puts the default success line back.
    box.status = c.status;
    host.errors.clear();
    host.infos.clear();
    host.progress.clear();
    // Without this, a text logged by an earlier case could satisfy the search of a later one.
    log.lines.clear();
    image(Pattern(800, 5));
    EXPECT_EQ(run(), c.rc) << log.all();
    if (c.rc == 0) {
      // The streamed front() is evaluated only when the expectation fails, and then the list is
      // not empty.
      EXPECT_TRUE(host.errors.empty()) << host.errors.front();
      EXPECT_EQ(host.infos, std::vector<std::string>{"Box was flashed successfully"});
    } else {
      EXPECT_EQ(host.errors, std::vector<std::string>{c.error});
      EXPECT_EQ(host.lastStatus(), c.error);
      EXPECT_TRUE(host.infos.empty());
      EXPECT_EQ(host.progress.back(), 0);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged)) << log.all();
    }
  }
}

TEST_P(HttpFlashRun, ProgressFollowsTheBoxOncePerLine) {
  box.status = {"--- 009 progress: 0000", "1000\n", "--- 009 progress: 00000200\r\n", "*** 999\n"};
  image(Pattern(800, 6));
  ASSERT_EQ(run(), 0);
  // From the status phase on: 0, the two values, then the maximum.
  const auto from = std::find(host.progress.rbegin(), host.progress.rend(), 800).base();
  // The search runs backwards for the image size, 800, and base() points behind it, so only
  // positions of the status phase are compared. The bar follows the box downwards too: 0x1000 is
  // 4096 and 0x200 is 512.
  EXPECT_EQ(std::vector<int>(from, host.progress.end()),
            (std::vector<int>{0, 0x1000, 0x200, host.copyMax}));
}

TEST_P(HttpFlashRun, AnOverlongLineKeepsItsBeginningOnly) {
  // A marker beyond the kept part is not seen; a line that begins with one fails with a
  // message of bounded length.
  box.status.clear();
  // These 5000 letters and "!!! hidden" form one line, because no LF comes between them. The
  // marker starts at offset 5000, beyond the kept 4096 characters.
  for (int i = 0; i < 5; ++i) box.status.push_back(std::string(1000, 'a'));
  box.status.push_back("!!! hidden\n");
  box.status.push_back("!!! ");
  for (int i = 0; i < 10; ++i) box.status.push_back(std::string(1000, 'b'));
  box.status.push_back("\n");
  image(Pattern(500, 7));
  EXPECT_EQ(run(), -7);
  ASSERT_EQ(host.errors.size(), 1u);
  // The kept part is 4096 characters: 4 for "!!! " and 4092 of the 10000 letters that follow.
  EXPECT_EQ(host.errors[0], kFailedPrefix + "!!! " + std::string(4092, 'b') + kFailedSuffix);
}

TEST_P(HttpFlashRun, SilenceInTheStatusPhase) {
  box.status.clear();
  host.fakeClock = true;
  int checksAfterLongWait = 0;
  whenStatus("box is flashing from its memory...", [&](int pass) {
    // Pass 1 comes before the phase takes its activity stamp; 20.9 s are still waited
    // out, 21 whole seconds are not.
    if (pass == 2) host.fakeNow += milliseconds(20900);
    // Reaching pass 3 shows that 20.9 s did not end the wait. The further 100 ms make 21.0 s, and
    // the run must then give up before another pass, so the counter ends at exactly 1.
    if (pass == 3) {
      ++checksAfterLongWait;
      host.fakeNow += milliseconds(100);
    }
  });
  image(Pattern(600, 8));
  EXPECT_EQ(run(), -2);
  EXPECT_EQ(checksAfterLongWait, 1);
  EXPECT_EQ(host.errors,
            std::vector<std::string>{kFailedPrefix + "timeout waiting for status from box" +
                                     kFailedSuffix});
}

TEST_P(HttpFlashRun, StallWhileSending) {
  host.fakeClock = true;
  whenStatus("Uploading file to box...", [&](int pass) {
    // One jump of 21 s after the first pass is enough for a stall. The later test with 20.9 s at
    // the same place marks the other side of the limit.
    if (pass == 1) host.fakeNow += seconds(21);
  });
  image(Pattern(3000, 9));
  EXPECT_EQ(run(), -2);
  EXPECT_EQ(host.errors, std::vector<std::string>{"ERROR [timeout sending data], upload aborted!"});
  EXPECT_EQ(host.lastStatus(), host.errors[0]);
  EXPECT_LT(box.body().size(), 3000u);
}

TEST_P(HttpFlashRun, RateTextAndProgressDuringTheUpload) {
  host.fakeClock = true;
  // Each pass costs 600 ms and one block of 1024 bytes goes out between passes. At 1.2 s there are
  // 3072 bytes sent in one whole second, hence 3 kb/s, and the last 1024 bytes need less than a
  // second.
  whenStatus("Uploading file to box...", [&](int) { host.fakeNow += milliseconds(600); });
  image(Pattern(4096, 10));
  ASSERT_EQ(run(), 0);
  // Blocks end at 0, 0.6, 1.2 and 1.8 s: nothing in the first second, one rate text at
  // 1.2 s, none 0.6 s later, and the panel emptied at the end.
  EXPECT_EQ(host.panels, (std::vector<std::string>{
                             "uploading (3 kb/s)   approx. 00 minutes and 00 seconds left", ""}));
  const auto up = std::find(host.progress.begin(), host.progress.end(), 2048);
  ASSERT_NE(up, host.progress.end());
  // 2048 is shown at 0.6 s, 3072 at 1.2 s and 4096 at 1.8 s; the second 4096 is set when the
  // upload completes. The position 1024 falls at 0 s, before the first 500 ms are over.
  EXPECT_EQ(std::vector<int>(up, up + 4), (std::vector<int>{2048, 3072, 4096, 4096}));
  EXPECT_EQ(std::count(host.progress.begin(), host.progress.end(), 1024), 0)
      << "the bar moves at most every 500 ms";
}

TEST_P(HttpFlashRun, StopDuringTheChecksum) {
  whenStatus("Calculating checksum...", [&](int) {
    // What Disconnect does to the run's world.
    port->close();
    host.runningFlag = false;
  });
  image(Pattern(5000, 11));
  EXPECT_EQ(run(), -99);
  EXPECT_EQ(host.errors, std::vector<std::string>{"Aborted by User, Exiting"});
  EXPECT_EQ(host.lastStatus(), "Calculating checksum...") << "the status line is left as it was";
  // The box reads only when pumped, so one more pump after the run picks up anything that was
  // sent, or any connection that was made, after the last pass.
  box.pump();
  EXPECT_EQ(box.received, "");
  EXPECT_EQ(end->accepted(), 0) << "no connection to the box";
  EXPECT_TRUE(port->isOpen()) << "the clean-up opens the port once more";
  EXPECT_EQ(host.enables, (std::vector<bool>{false, true}));
}

TEST_P(HttpFlashRun, ApplicationEndLeavesAtOnce) {
  whenStatus("Uploading file to box...", [&](int) { host.terminatedFlag = true; });
  image(Pattern(5000, 12));
  run();
  EXPECT_TRUE(host.errors.empty());
  EXPECT_TRUE(host.infos.empty());
  EXPECT_EQ(host.enables, std::vector<bool>{false}) << "no clean-up";
  EXPECT_EQ(host.lastStatus(), "Uploading file to box...");
}

TEST_P(HttpFlashRun, CancelledDialog) {
  // An empty path is how the dialog reports that the user chose nothing.
  host.image = "";
  EXPECT_EQ(run(), -99);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(host.enables, (std::vector<bool>{false, true}));
  if (serial())
    EXPECT_EQ(host.statuses,
              (std::vector<std::string>{"Before OpenDialog...", "After OpenDialog..."}));
  else
    EXPECT_TRUE(host.statuses.empty());
  box.pump();
  EXPECT_EQ(box.received, "");
  EXPECT_EQ(end->accepted(), 0);
  EXPECT_TRUE(port->isOpen());
}

TEST_P(HttpFlashRun, ImageThatDoesNotOpen) {
  struct Case {
    // The numbers in the expected texts are errno values: 2 is ENOENT for the missing file, and 21
    // is EISDIR for the folder.
    std::string path;
    std::string error;
  } cases[] = {
      {path("missing.bin"), "ERROR opening File 2"},
      // A folder is no image: refused at the open, not left to fail in the middle.
      {path(""), "ERROR opening File 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    host.errors.clear();
    host.image = c.path;
    EXPECT_EQ(run(), -99);
    EXPECT_EQ(host.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(host.lastStatus(), c.error);
    EXPECT_TRUE(log.has(" " + c.error));
    EXPECT_EQ(box.received, "");
  }
}

TEST_P(HttpFlashRun, ImageThatShrinksIsAFailedUploadWithTheCleanUp) {
  // Noticed by the checksum pass before anything goes to the box, or by the upload pass.
  const std::string text = "ERROR [file ended early], upload aborted!";
  for (const std::string phase : {"Calculating checksum...", "Uploading file to box..."}) {
    SCOPED_TRACE(phase);
    freshBox();
    host.statuses.clear();
    host.errors.clear();
    host.enables.clear();
    log.lines.clear();
    const std::string p = image(Pattern(3000, 13));
    whenStatus(phase, [&](int pass) {
      // The size was taken as 3000 when the run began, so cutting the file to 1500 makes one of
      // the two passes over it come up short.
      if (pass == 1) ASSERT_EQ(::truncate(p.c_str(), 1500), 0);
    });
    EXPECT_EQ(run(), -2);
    EXPECT_EQ(host.errors, std::vector<std::string>{text});
    EXPECT_EQ(host.lastStatus(), text);
    const std::regex stamped(
        "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ERROR \\[file ended early\\], upload aborted!");
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, stamped); }))
        << log.all();
    EXPECT_EQ(host.progress.back(), 0);
    EXPECT_EQ(host.enables, (std::vector<bool>{false, true})) << "the buttons are back";
    EXPECT_TRUE(port->isOpen()) << "over TCP the serial port is opened again";
    EXPECT_EQ(DebugLevel, LOG_PROTOCOL) << "the log threshold is restored";
    box.pump();
    if (phase == "Calculating checksum...")
      EXPECT_EQ(box.received, "") << "nothing went to the box";
    else
      EXPECT_LT(box.body().size(), 3000u);
  }
}

TEST_P(HttpFlashRun, ImageThatGrowsSendsOnlyWhatWasAnnounced) {
  const std::string data = Pattern(3000, 14);
  const std::string p = image(data);
  whenStatus("Uploading file to box...", [&](int pass) {
    // The file grows to 8000 bytes after the header announced 3000. Sending more would make the
    // surplus look like the start of another request, and the checksum covers the first 3000 only.
    if (pass == 1) std::ofstream(p, std::ios::binary | std::ios::app) << Pattern(5000, 15);
  });
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(box.body(), data);
}

// Over TCP only: a connection the box drops.
class HttpFlashTcp : public HttpFlashRun {};
INSTANTIATE_TEST_SUITE_P(Tcp, HttpFlashTcp, ::testing::Values(Via::Tcp),
                         [](const auto&) { return "Tcp"; });

TEST_P(HttpFlashTcp, ResetDuringTheUploadIsASendError) {
  box.resetAfterAnswer = true;
  // The image is large enough for the upload to be still running when the reset comes, one pass
  // after the answer.
  image(Pattern(64 * 1024, 16));
  EXPECT_EQ(run(), -2);
  ASSERT_EQ(host.errors.size(), 1u);
  // rfind with position 0 tests only the beginning. The reason between the brackets is left open,
  // since a dropped connection can show as a reset or as a broken pipe.
  EXPECT_EQ(host.errors[0].rfind("ERROR [", 0), 0u) << host.errors[0];
  EXPECT_NE(host.errors[0].find("], upload aborted!"), std::string::npos) << host.errors[0];
  EXPECT_EQ(host.progress.back(), 0);
}

TEST_P(HttpFlashTcp, ClosedInTheStatusPhaseIsAFailedWait) {
  box.closeAfterBody = true;
  image(Pattern(2000, 17));
  EXPECT_EQ(run(), -2);
  ASSERT_EQ(host.errors.size(), 1u);
  // An orderly close has no errno of its own, so the message starts with the number of
  // SysError::Closed and a colon. Only this beginning is compared.
  const std::string closed =
      kFailedPrefix + std::to_string(static_cast<int>(SysError::Closed)) + ":";
  EXPECT_EQ(host.errors[0].rfind(closed, 0), 0u) << host.errors[0];
}

TEST_P(HttpFlashTcp, ABoxThatIsNotThereIsAFailedFlash) {
  {
    TcpEnd gone;  // its port is free, nothing listens there once it is closed
    // The listener is closed at the end of this block, and a connect to its port is then refused.
    // The fixture's own listener stays open on another port and is not contacted.
    TcpHttpChannel::Port = gone.port();
  }
  image(Pattern(2000, 18));
  stopIfStillWaiting();
  EXPECT_EQ(run(), -2);
  const std::string text = kFailedPrefix + "Connection refused" + kFailedSuffix;
  EXPECT_EQ(host.errors, std::vector<std::string>{text});
  EXPECT_EQ(host.lastStatus(), text);
  EXPECT_TRUE(log.has(" " + text)) << log.all();
  EXPECT_FALSE(log.has("Send PUT request...")) << "no request into nowhere";
  EXPECT_EQ(host.progress.back(), 0);
  EXPECT_EQ(host.enables, (std::vector<bool>{false, true}));
  EXPECT_TRUE(port->isOpen()) << "the serial port is open again";
}

TEST_P(HttpFlashTcp, AConnectionThatEndsWhileWaitingForTheAnswer) {
  for (const int how : {1, 2}) {
    SCOPED_TRACE(how == 1 ? "closed" : "reset");
    freshBox();
    // The hang-up of the first round left the end refusing new connections. The cast holds because
    // this suite runs with the TCP end only.
    static_cast<TcpEnd*>(end.get())->acceptAgain();
    box.hangUpAtHeader = how;
    // The stop hook counts passes from the first "Calculating checksum..." in this list. A text
    // left by the first round would start the count before this run shows its own.
    host.statuses.clear();
    host.errors.clear();
    host.enables.clear();
    image(Pattern(2000, 19));
    stopIfStillWaiting();
    EXPECT_EQ(run(), -7);
    // An orderly close and a reset are reported with the same text, because either way the answer
    // can no longer come.
    const std::string text = kFailedPrefix + "Connection reset by peer" + kFailedSuffix;
    EXPECT_EQ(host.errors, std::vector<std::string>{text});
    EXPECT_EQ(host.lastStatus(), text);
    EXPECT_EQ(box.body(), "");
    EXPECT_EQ(host.enables, (std::vector<bool>{false, true}));
    EXPECT_TRUE(port->isOpen());
  }
}

}  // namespace

namespace {

// The real channel, whose receive fails once the test arms it: the way a line that drops
// out under a read shows to the run.
class ReceiveFailsWhenArmed : public HttpChannel {
 public:
  // Borrows the real channel, which must outlive this object.
  explicit ReceiveFailsWhenArmed(HttpChannel& inner) : inner_(inner) {}
  bool armed = false;
  int failedReceives = 0;

  bool serial() const override { return inner_.serial(); }
  void prepare(const std::string& boxIp) override {
    inner_.prepare(boxIp);
    // Each forwarded call that can fail is followed by take(), so that the error the run reads
    // from this object is the one the real channel has just set.
    take();
  }
  void sendText(const std::string& s) override {
    inner_.sendText(s);
    take();
  }
  int sendBytes(const uint8_t* data, int n) override {
    const int w = inner_.sendBytes(data, n);
    take();
    return w;
  }
  void drain() override {
    inner_.drain();
    take();
  }
  bool waitReadable(int ms) override {
    const bool r = inner_.waitReadable(ms);
    take();
    return r;
  }
  int waitingCount() override { return inner_.waitingCount(); }
  std::string receive(int count, int ms) override {
    // Once armed, the real channel is not asked, so the bytes the box wrote stay unread. The run
    // gets an empty string together with an I/O error and must tell this from a read that merely
    // found nothing.
    if (armed) {
      ++failedReceives;
      err_ = SysErrorFromErrno(EIO);
      return {};
    }
    std::string s = inner_.receive(count, ms);
    take();
    return s;
  }

 private:
  void take() {
    err_ = {static_cast<SysError>(inner_.lastErrorCode()), inner_.lastErrorText()};
  }
  HttpChannel& inner_;
};

TEST_P(HttpFlashRun, AReceiveErrorInTheStatusPhaseEndsTheRunWithItsText) {
  ReceiveFailsWhenArmed failing(*channel);
  // The script ends in success on purpose: a run that ignored the failed receive and read on would
  // report a good flash.
  box.status = {"+++ still working\n", "*** 999\n"};
  whenStatus("box is flashing from its memory...", [&](int) { failing.armed = true; });
  image(Pattern(700, 18));

  EXPECT_EQ(HttpFlash(host, failing), -7);

  const std::string io = SysErrorFromErrno(EIO).text;
  // With an empty reason the expected text would also match a run that lost the error.
  ASSERT_FALSE(io.empty());
  const std::string text = kFailedPrefix + io + kFailedSuffix;
  EXPECT_EQ(failing.failedReceives, 1) << "the first failed receive ends the run";
  EXPECT_EQ(host.errors, std::vector<std::string>{text});
  EXPECT_EQ(host.lastStatus(), text);
  EXPECT_TRUE(host.infos.empty());
  EXPECT_EQ(host.progress.back(), 0);
  // The message contains parentheses, which mean a group in an expression. Each special character
  // therefore gets a backslash in front, and the message is matched literally.
  const std::regex stamped("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d " + std::regex_replace(
                               text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, stamped); }))
      << log.all();
  EXPECT_FALSE(log.has("still working")) << "nothing of the failed read is taken";
  EXPECT_EQ(host.enables, (std::vector<bool>{false, true})) << "the clean-up ran";
}

// A "+++" line is for the operator: shown at the lowest threshold, stamped with the time of
// day at which it came.
TEST_P(HttpFlashRun, AMessageLineCarriesTheTimeItCame) {
  DebugLevel = LOG_USER;
  box.status = {"+++ hello from the box\n", "*** 999\n"};
  image(Pattern(900, 19));
  // The times before and after the run enclose the stamp. They have a fixed width with leading
  // zeros, so comparing them as strings compares them as times.
  const std::string before = TimeText();
  ASSERT_EQ(run(), 0);
  const std::string after = TimeText();

  const std::regex line(R"((\d\d:\d\d:\d\d\.\d\d\d) Log: \+\+\+ hello from the box)");
  std::vector<std::string> stamps;
  for (const std::string& l : log.lines) {
    std::smatch m;
    if (std::regex_match(l, m, line)) stamps.push_back(m[1]);
  }
  ASSERT_EQ(stamps.size(), 1u) << log.all();
  if (before <= after) {  // not across midnight
    EXPECT_LE(before, stamps[0]);
    EXPECT_LE(stamps[0], after);
  }
}

// A pause of 20.9 seconds between two blocks is still waited out: only more than 20
// whole seconds are a stall.
TEST_P(HttpFlashRun, APauseOf20WholeSecondsWhileSendingIsWaitedOut) {
  host.fakeClock = true;
  whenStatus("Uploading file to box...", [&](int pass) {
    // The jump is 100 ms short of 21 s. Whole seconds are counted, so 20.9 s counts as 20 and the
    // upload goes on.
    if (pass == 1) host.fakeNow += milliseconds(20900);
  });
  image(Pattern(3000, 21));
  EXPECT_EQ(run(), 0) << (host.errors.empty() ? "" : host.errors[0]);
  EXPECT_EQ(box.body().size(), 3000u);
}

// The upload runs with the log at its lowest threshold, and the threshold is back for
// the status phase.
TEST_P(HttpFlashRun, TheUploadQuietsTheLog) {
  std::vector<std::pair<std::string, int>> levels;
  // Records the threshold at each pass together with the status shown then, so the levels can be
  // sorted by phase after the run.
  host.onEvents = [&] { levels.emplace_back(host.lastStatus(), DebugLevel); };
  image(Pattern(5000, 22));
  ASSERT_EQ(run(), 0);
  int during = 0, flashing = 0;
  for (const auto& [status, level] : levels) {
    if (status == "Uploading file to box...") {
      ++during;
      EXPECT_EQ(level, 0);
    }
    if (status == "box is flashing from its memory...") {
      ++flashing;
      EXPECT_EQ(level, LOG_PROTOCOL);
    }
  }
  // Without these counts the test would pass if a phase had no event pass and nothing had been
  // compared.
  EXPECT_GT(during, 0);
  EXPECT_GT(flashing, 0);
}

// The bar is back at 0 before the checksum pass begins, whatever an earlier run left.
TEST_P(HttpFlashRun, TheBarStartsAtZeroForTheChecksum) {
  // Starts with a value the bar cannot take, so the test also fails if the hook never ran.
  std::vector<int> atChecksum = {-1};
  whenStatus("Calculating checksum...", [&](int pass) {
    // Copies the list at the first checksum pass only. It must hold a single 0: the bar was set
    // once before the pass and has not moved yet.
    if (pass == 1) atChecksum = host.progress;
  });
  image(Pattern(2000, 23));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(atChecksum, std::vector<int>{0});
}

}  // namespace
