// The real window against the box simulator: a second-stage box (NV9125) led into HTTP
// mode by Connect, then the HTTP-mode flash over the serial line and over TCP, with what
// the window shows and what the box's flash holds afterwards.
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "httpflash/http_channel.h"
#include "httpflash/http_flash.h"
#include "tests/e2e/e2e_sim.h"

namespace {

constexpr int kAltHttpPort = 18080;  // the box's HTTP port when this process may not use 80

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Bit by bit, independent of the program's table.
uint32_t Bzip2Crc(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char c : data) {
    crc ^= static_cast<uint32_t>(c) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

std::string ReadFile(const std::string& path, size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::string s(n, '\0');
  f.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// What the window shows right after one run.
struct AfterRun {
  std::string status;
  std::vector<std::string> errors, infos;
  int progress = -1, progressMax = -1;
  bool flashEnabled = false;
  bool portOpen = false;
  int flag = -1;
  Qt::TextFormat statusFormat = Qt::AutoText;
};

class HttpFlashE2e : public SimTest {
 protected:
  void TearDown() override {
    TcpHttpChannel::Port = "80";
    DebugLevel = 0;
    SimTest::TearDown();
  }

  // The box on loopback addresses of this test's own, its flash kept in a file.
  void startBox(bool net, const std::vector<std::string>& faults = {}) {
    net_ = net;
    const bool root = ::geteuid() == 0;
    lo_ = freeLoopbackPair(root ? 80 : kAltHttpPort);
    sim = std::make_unique<BoxSimRunner>();
    std::vector<std::string> args = {"--ip", lo_.box, "--flash-file", sim->file("flash.bin")};
    if (!root) {
      // TCP port 80 is root's: the box and the program meet on another port.
      args.insert(args.end(), {"--http-port", std::to_string(kAltHttpPort)});
      TcpHttpChannel::Port = std::to_string(kAltHttpPort);
    }
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    sim->start("NV9125", args);
    usePort(sim->slavePath());
    w->BoxIP->setText(QString::fromStdString(lo_.box));
    if (net) {
      useNet(lo_.pc, lo_.box);
      w->ArpTablePath = arpFixture({{lo_.box, "02:4e:56:12:34:56"}});
    }
  }

  std::string image(const std::string& bytes) {
    imagePath_ = tmpPath("image.bin");
    std::ofstream(imagePath_, std::ios::binary) << bytes;
    return imagePath_;
  }

  // Connect, and once the box is in HTTP mode, `flash` runs inside the connection as the
  // Flash button's handler would; then Disconnect. False when HTTP mode was not reached.
  bool connectAndFlash(const std::function<void()>& flash) {
    const std::string want = net_ ? "Box is in networked HTTP mode" : "Box is in serial HTTP mode";
    bool flashed = false;
    runConnection([&] { return status() == want && w->Bt_Flash->isEnabled(); }, 30000,
                  [&] {
                    if (status() != want || !w->Bt_Flash->isEnabled()) return;
                    w->dialogs().pushFile(QString::fromStdString(imagePath_));
                    flash();
                    flashed = true;
                    after.status = status();
                    after.errors = shownTexts(Dialogs::Kind::Error);
                    after.infos = shownTexts(Dialogs::Kind::Information);
                    after.progress = w->PB_Progress->value();
                    after.progressMax = w->PB_Progress->maximum();
                    after.flashEnabled = w->Bt_Flash->isEnabled();
                    after.portOpen = w->SerialPort && w->SerialPort->isOpen();
                    after.flag = flag();
                    after.statusFormat = w->Lb_Status->textFormat();
                  });
    return flashed;
  }
  void flashHere() {
    if (net_)
      HttpFlashNet();
    else
      HttpFlashSerial();
  }

  // Runs f once, from the event processing that follows the first log line holding text.
  void onceLogged(const std::string& text, std::function<void()> f) {
    auto fired = std::make_shared<bool>(false);
    QObject::connect(w->Memo, &QPlainTextEdit::textChanged, w, [this, text, f, fired] {
      if (*fired || !logHas(text)) return;
      *fired = true;
      QTimer::singleShot(0, w, f);
    });
  }

  std::string flashContents(size_t n) {
    EXPECT_TRUE(sim->waitFor("flash-saved", 5000));
    return ReadFile(sim->file("flash.bin"), n);
  }

  std::string diag() { return shownAll() + "\n" + logText() + sim->stderrText(); }

  AfterRun after;
  LoopbackPair lo_;
  bool net_ = false;
  std::string imagePath_;
};

TEST_F(HttpFlashE2e, SerialUploadLandsInTheFlash) {
  startBox(false);
  const std::string data = Pattern(3000, 1);
  image(data);
  ASSERT_TRUE(connectAndFlash([this] { HttpFlashSerial(); })) << diag();

  EXPECT_EQ(after.infos, std::vector<std::string>{"Box was flashed successfully"}) << diag();
  EXPECT_TRUE(after.errors.empty()) << diag();
  EXPECT_EQ(after.status, "OK, flash-copy succeeded");
  EXPECT_EQ(after.progressMax, 0x02000000);
  EXPECT_EQ(after.progress, after.progressMax);
  EXPECT_TRUE(after.flashEnabled) << "the buttons are back";
  EXPECT_TRUE(after.portOpen);
  EXPECT_EQ(after.flag, 1) << "still connected";

  const TraceLog t = sim->trace();
  ASSERT_NE(t.first("http-request", {{"via", "serial"}}), nullptr) << diag();
  EXPECT_EQ(t.first("http-request")->get("line"), "PUT /FLASH HTTP/1.1");
  const TraceEvent* crc = t.first("http-header", {{"name", "X-Content-CRC"}});
  ASSERT_NE(crc, nullptr);
  EXPECT_EQ(crc->get("value"), std::to_string(Bzip2Crc(data)));
  const TraceEvent* body = t.first("http-body", {{"via", "serial"}});
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->num("n"), 3000);
  EXPECT_EQ(body->get("ok"), "1");
  const TraceEvent* closed = t.first("line-close");
  EXPECT_TRUE(closed == nullptr || closed->ms > t.last("http-status")->ms)
      << "the serial line stays open through a serial upload";
  EXPECT_EQ(flashContents(data.size()), data);
}

TEST_F(HttpFlashE2e, NetworkUploadThroughTheFlashButton) {
  SKIP_WITHOUT_ICMP();
  startBox(true);
  const std::string data = Pattern(5000, 2);
  image(data);
  // The box notices the line's state on its own time, so it is asked before Disconnect.
  TraceEvent reopened;
  bool seenReopened = false;
  ASSERT_TRUE(connectAndFlash([&] {
    w->Bt_Flash->click();
    seenReopened = sim->waitFor("line-open", {}, 3000, &reopened, 2);
  })) << diag();

  EXPECT_EQ(after.infos, std::vector<std::string>{"Box was flashed successfully"}) << diag();
  EXPECT_TRUE(after.errors.empty()) << diag();
  EXPECT_EQ(after.status, "OK, flash-copy succeeded");
  EXPECT_TRUE(after.portOpen) << "the serial port is open again";
  EXPECT_TRUE(after.flashEnabled);

  EXPECT_TRUE(seenReopened) << diag();
  const TraceLog t = sim->trace();
  const TraceEvent* body = t.first("http-body", {{"via", "tcp"}});
  ASSERT_NE(body, nullptr) << diag();
  EXPECT_EQ(body->get("ok"), "1");
  EXPECT_EQ(t.count("http-body", {{"via", "serial"}}), 0u);
  // The serial line: closed before the upload, opened again by the clean-up.
  const TraceEvent* conn = t.first("http-conn");
  ASSERT_NE(conn, nullptr);
  const auto closes = t.all("line-close");
  ASSERT_FALSE(closes.empty());
  EXPECT_LT(closes.front().ms, conn->ms);
  EXPECT_GT(reopened.ms, t.last("http-status")->ms) << "opened again after the upload";
  EXPECT_EQ(flashContents(data.size()), data);
}

struct FailureCase {
  const char* name;
  bool net;
  std::vector<std::string> faults;
  const char* error;  // a regular expression for the error box, status line and log
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpFlashFails : public HttpFlashE2e, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpFlashFails, TheBoxsFailureIsReported) {
  const FailureCase& c = GetParam();
  if (c.net) SKIP_WITHOUT_ICMP();
  startBox(c.net, c.faults);
  image(Pattern(3000, 3));
  ASSERT_TRUE(connectAndFlash([this] { flashHere(); })) << diag();

  ASSERT_EQ(after.errors.size(), 1u) << diag();
  const std::regex want(c.error);
  EXPECT_TRUE(std::regex_match(after.errors[0], want)) << after.errors[0];
  EXPECT_EQ(after.status, after.errors[0]);
  EXPECT_EQ(after.statusFormat, Qt::PlainText) << "the box's text is never markup";
  EXPECT_TRUE(logHas(after.errors[0].substr(0, 30))) << diag();
  EXPECT_TRUE(after.infos.empty());
  EXPECT_EQ(after.progress, 0);
  EXPECT_TRUE(after.flashEnabled) << "the buttons are back for another try";
  EXPECT_TRUE(after.portOpen);
  if (std::string(c.name) == "RefusedPut") {
    EXPECT_EQ(sim->trace().count("http-body"), 0u) << "no byte of the image";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HttpFlashFails,
    ::testing::Values(
        FailureCase{"RefusedPut",
                    false,
                    {"refuse-put"},
                    "Got wrong response from box: HTTP/1\\.1 404 Not Found\r\n\r\n"},
        FailureCase{"BangLineOverTcp",
                    true,
                    {"bang"},
                    "Flashing failed \\(!!! flash write failed at 0x[0-9A-F]{8}\\), box will be "
                    "unusable now!!"},
        // The box stays silent after the body: 21 whole seconds end the run.
        FailureCase{"Stall",
                    false,
                    {"stall=23"},
                    "Flashing failed \\(timeout waiting for status from box\\), box will be "
                    "unusable now!!"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpFlashE2e, ChangedImageIsTheBoxsChecksumError) {
  startBox(false);
  const std::string data = Pattern(3000, 4);
  const std::string path = image(data);
  DebugLevel = LOG_PROTOCOL;
  // After the checksum pass and before the body: the box gets other bytes than announced.
  onceLogged("Got OK, lets rock...", [path, first = data[0]] {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.put(static_cast<char>(first ^ 0xFF));
  });
  ASSERT_TRUE(connectAndFlash([this] { HttpFlashSerial(); })) << diag();

  ASSERT_EQ(after.errors.size(), 1u) << diag();
  const std::regex want("Flashing failed \\(!!! checksum error: image \\d+, announced " +
                        std::to_string(Bzip2Crc(data)) + "\\), box will be unusable now!!");
  EXPECT_TRUE(std::regex_match(after.errors[0], want)) << after.errors[0];
  const TraceLog t = sim->trace();
  const TraceEvent* body = t.first("http-body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->get("ok"), "0");
}

TEST_F(HttpFlashE2e, StatusLinesEndedByCrLf) {
  startBox(false, {"crlf-lines"});
  image(Pattern(3000, 5));
  std::vector<int> copyProgress;
  QObject::connect(w->PB_Progress, &QProgressBar::valueChanged, w, [&](int v) {
    if (status() == "box is flashing from its memory...") copyProgress.push_back(v);
  });
  ASSERT_TRUE(connectAndFlash([this] { HttpFlashSerial(); })) << diag();
  EXPECT_EQ(after.infos, std::vector<std::string>{"Box was flashed successfully"}) << diag();
  EXPECT_TRUE(after.errors.empty()) << diag();
  EXPECT_NE(std::find(copyProgress.begin(), copyProgress.end(), 3000), copyProgress.end())
      << "the box's progress value is read in front of its CR";
}

TEST_F(HttpFlashE2e, DisconnectDuringTheUpload) {
  startBox(false);
  image(Pattern(64 * 1024, 6));
  onceLogged("Uploading file to box...", [this] { w->Bt_StartStop->click(); });
  ASSERT_TRUE(connectAndFlash([this] { HttpFlashSerial(); })) << diag();

  EXPECT_EQ(after.errors, std::vector<std::string>{"Aborted by User, Exiting"}) << diag();
  EXPECT_TRUE(after.infos.empty());
  EXPECT_EQ(after.flag, 0);
  EXPECT_TRUE(after.portOpen) << "the clean-up opens the port once more, also after Disconnect";
  EXPECT_FALSE(after.flashEnabled) << "no box, no Flash";
  EXPECT_EQ(sim->trace().count("http-body"), 0u) << "the body never completed";
}

TEST_F(HttpFlashE2e, DisconnectAndConnectAgainDuringTheUpload) {
  startBox(false);
  image(Pattern(64 * 1024, 7));
  // The new connection replaces the port object under the running upload; its own read
  // loop runs until the second Disconnect.
  bool reconnected = false;
  onceLogged("Uploading file to box...", [&] {
    w->Bt_StartStop->click();
    QTimer::singleShot(300, w, [this] { w->Bt_StartStop->click(); });
    w->Bt_StartStop->click();
    reconnected = !logHas("Uploading file to box...");  // Connect clears the log
  });
  ASSERT_TRUE(connectAndFlash([this] { HttpFlashSerial(); })) << diag();
  EXPECT_TRUE(reconnected);

  EXPECT_EQ(after.errors, std::vector<std::string>{"Aborted by User, Exiting"}) << diag();
  EXPECT_EQ(after.flag, 0);
  EXPECT_TRUE(after.portOpen) << "the new port, opened by the clean-up";
  EXPECT_EQ(sim->trace().count("http-body"), 0u);
}

// ---- the box's TCP port does not take the upload ----

const std::string kFailedPrefix = "Flashing failed (";
const std::string kFailedSuffix = "), box will be unusable now!!";

// A link into a network namespace of the test's own, where a frame for 198.18.x.2 is taken
// by nobody: a connect to that address is never answered. Needs root; removed at the end.
class DeafNeighbour {
 public:
  DeafNeighbour() {
    const int v = (static_cast<int>(::getpid()) * 4 + 3) % 512;
    net_ = "198." + std::to_string(18 + v / 256) + "." + std::to_string(v % 256) + ".";
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "tavrix-http-" + id;
    here_ = "tvx" + id + "ha";
    made_ = true;
    // A fixed neighbour entry: the SYN goes out at once, no address resolution can fail.
    ok_ = run("ip netns add " + ns_) &&
          run("ip link add " + here_ + " type veth peer name " + here_ + "b") &&
          run("ip link set " + here_ + "b netns " + ns_) &&
          run("ip -n " + ns_ + " link set " + here_ + "b up") &&
          run("ip addr add " + net_ + "1/24 dev " + here_) && run("ip link set " + here_ + " up") &&
          run("ip neigh replace " + deafIp() + " lladdr 02:00:5e:10:00:02 dev " + here_ +
              " nud permanent");
  }
  ~DeafNeighbour() {
    if (!made_) return;
    run("ip netns del " + ns_ + " 2>/dev/null");
    run("ip link del " + here_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  std::string deafIp() const { return net_ + "2"; }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string net_, ns_, here_;
  bool made_ = false;
  bool ok_ = false;
};

class HttpFlashNetErrors : public HttpFlashE2e {
 protected:
  // Whether the log holds text as a line of its own behind the time of day.
  bool stampedLogLine(const std::string& text) const {
    const std::regex time("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
    for (const std::string& l : logLines())
      if (l.size() > 12 && std::regex_match(l.substr(0, 12), time) && l.substr(12) == " " + text)
        return true;
    return false;
  }

  // The Flash button as the user presses it. A run that would wait without end is stopped
  // as the user would stop it, with Disconnect, so that the checks see the wait.
  void clickFlashOrStop() {
    QTimer stop;
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, w, [this] { w->Bt_StartStop->click(); });
    stop.start(20000);
    w->Bt_Flash->click();
    stop.stop();
  }

  // What the user sees after a failed run that was followed by the clean-up.
  void expectFailedWithCleanUp(const std::string& text) {
    EXPECT_EQ(after.errors, std::vector<std::string>{text}) << diag();
    EXPECT_EQ(after.status, text);
    EXPECT_TRUE(stampedLogLine(text)) << diag();
    EXPECT_TRUE(after.infos.empty());
    EXPECT_EQ(after.progress, 0);
    EXPECT_TRUE(after.flashEnabled) << "the buttons are back for another try";
    EXPECT_TRUE(after.portOpen) << "the serial port is open again";
    EXPECT_EQ(after.flag, 1) << "still connected";
  }
};

TEST_F(HttpFlashNetErrors, NothingListensOnTheBoxsPort) {
  SKIP_WITHOUT_ICMP();
  startBox(true, {"tcp-closed"});
  image(Pattern(3000, 20));
  ASSERT_TRUE(connectAndFlash([this] { clickFlashOrStop(); })) << diag();
  expectFailedWithCleanUp(kFailedPrefix + "Connection refused" + kFailedSuffix);
  EXPECT_EQ(sim->trace().count("http-conn"), 0u);
}

TEST_F(HttpFlashNetErrors, TheBoxClosesTheConnectionInsteadOfAnswering) {
  SKIP_WITHOUT_ICMP();
  startBox(true, {"tcp-hang-up"});
  image(Pattern(3000, 21));
  ASSERT_TRUE(connectAndFlash([this] { clickFlashOrStop(); })) << diag();
  expectFailedWithCleanUp(kFailedPrefix + "Connection reset by peer" + kFailedSuffix);
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("http-close", {{"reason", "fault"}}), 1u) << diag();
  EXPECT_EQ(t.count("http-body"), 0u);
}

TEST_F(HttpFlashNetErrors, AnAddressThatNeverAnswersTheConnect) {
  SKIP_WITHOUT_ICMP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a veth pair";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is missing";
  DeafNeighbour deaf;
  ASSERT_TRUE(deaf.ok()) << "could not set up the network namespace";
  startBox(true);
  image(Pattern(3000, 22));
  ASSERT_TRUE(connectAndFlash([&] {
    // The box entered HTTP mode; the upload goes to an address where nobody answers.
    w->BoxIP->setText(QString::fromStdString(deaf.deafIp()));
    clickFlashOrStop();
  })) << diag();
  expectFailedWithCleanUp(kFailedPrefix + "Connection timed out" + kFailedSuffix);
  EXPECT_EQ(sim->trace().count("http-conn"), 0u);
}

TEST_F(HttpFlashNetErrors, AConnectedBoxThatStaysSilentIsWaitedForUntilTheUsersStop) {
  SKIP_WITHOUT_ICMP();
  startBox(true, {"tcp-silent"});
  image(Pattern(3000, 23));
  DebugLevel = LOG_PROTOCOL;
  std::string statusWhileWaiting;
  size_t boxesWhileWaiting = 99;
  bool requestArrived = false;
  onceLogged("Waiting for OK on PUT request...", [&] {
    requestArrived = sim->waitFor("fault", {{"name", "tcp-silent"}}, 5000);
    // Long after the request arrived the run still waits, with nothing reported.
    QTimer::singleShot(1500, w, [&] {
      statusWhileWaiting = status();
      boxesWhileWaiting = w->dialogs().shown.size();
      w->Bt_StartStop->click();
    });
  });
  ASSERT_TRUE(connectAndFlash([this] { clickFlashOrStop(); })) << diag();
  EXPECT_TRUE(requestArrived) << diag();
  EXPECT_EQ(statusWhileWaiting, "Calculating checksum...");
  EXPECT_EQ(boxesWhileWaiting, 0u) << diag();
  EXPECT_EQ(after.errors, std::vector<std::string>{"Aborted by User, Exiting"}) << diag();
  EXPECT_EQ(after.flag, 0);
  EXPECT_TRUE(after.portOpen) << "the clean-up opens the port once more";
}

// ---- the image cannot be read to its end ----

struct ShrinkCase {
  const char* name;
  bool net;
  const char* phase;  // the status text during which the file gets shorter
};
void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class HttpFlashShrinks : public HttpFlashNetErrors,
                         public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(HttpFlashShrinks, AFailedFlashAndTheNextFlashWorksAtOnce) {
  const ShrinkCase& c = GetParam();
  if (c.net) SKIP_WITHOUT_ICMP();
  startBox(c.net);
  const std::string data = Pattern(64 * 1024, 24);
  const std::string path = image(data);
  onceLogged(c.phase, [path] {
    if (::truncate(path.c_str(), 1500) != 0) ADD_FAILURE() << "truncate " << path;
  });
  AfterRun first;
  bool secondRan = false;
  ASSERT_TRUE(connectAndFlash([&] {
    clickFlashOrStop();
    first.status = status();
    first.errors = shownTexts(Dialogs::Kind::Error);
    first.progress = w->PB_Progress->value();
    first.flashEnabled = w->Bt_Flash->isEnabled();
    first.portOpen = w->SerialPort && w->SerialPort->isOpen();
    if (!first.flashEnabled) return;
    image(data);
    w->dialogs().pushFile(QString::fromStdString(path));
    clickFlashOrStop();
    secondRan = true;
  })) << diag();

  const std::string text = "ERROR [file ended early], upload aborted!";
  EXPECT_EQ(first.errors, std::vector<std::string>{text}) << diag();
  EXPECT_EQ(first.status, text);
  EXPECT_TRUE(stampedLogLine(text)) << diag();
  EXPECT_EQ(first.progress, 0);
  EXPECT_TRUE(first.flashEnabled) << "the buttons are back";
  EXPECT_TRUE(first.portOpen) << "the serial port is open (again)";

  ASSERT_TRUE(secondRan);
  EXPECT_EQ(after.infos, std::vector<std::string>{"Box was flashed successfully"}) << diag();
  EXPECT_EQ(after.errors, std::vector<std::string>{text}) << "no new error";
  EXPECT_EQ(flashContents(data.size()), data);
}

// Over the serial line a box that got part of a body still waits for the rest (a new TCP
// connection starts afresh), so there the file gets shorter before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Channels, HttpFlashShrinks,
    ::testing::Values(ShrinkCase{"SerialChecksumPass", false, "Calculating checksum..."},
                      ShrinkCase{"TcpUpload", true, "Uploading file to box..."}),
    [](const auto& info) { return info.param.name; });

// The model's OS area bounds the image: one byte more is refused before the box hears of
// it; exactly the area is taken (the user stops that run at its checksum).
TEST_F(HttpFlashE2e, TheImageMayFillTheOsAreaButNoMore) {
  startBox(false);
  const std::string big = image("");
  ASSERT_EQ(::truncate(big.c_str(), 0x02000000 + 1), 0);
  const std::string exact = tmpPath("exact.bin");
  std::ofstream(exact, std::ios::binary).close();
  ASSERT_EQ(::truncate(exact.c_str(), 0x02000000), 0);
  onceLogged("Calculating checksum...", [this] { w->Bt_StartStop->click(); });
  std::vector<std::string> bigErrors;
  std::string bigStatus;
  size_t requestsAfterBig = 99;
  ASSERT_TRUE(connectAndFlash([&] {
    HttpFlashSerial();
    bigErrors = shownTexts(Dialogs::Kind::Error);
    bigStatus = status();
    requestsAfterBig = sim->trace().count("http-request");
    w->dialogs().pushFile(QString::fromStdString(exact));
    HttpFlashSerial();
  })) << diag();
  EXPECT_EQ(bigErrors, std::vector<std::string>{"file to big!"}) << diag();
  EXPECT_EQ(bigStatus, "file to big!");
  EXPECT_EQ(requestsAfterBig, 0u) << "nothing was sent for the big file";
  EXPECT_EQ(after.errors, (std::vector<std::string>{"file to big!", "Aborted by User, Exiting"}))
      << "the exact size got as far as its checksum";
}

}  // namespace
