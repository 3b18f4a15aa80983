// What Connect resets and Disconnect puts back, through the window against the box
// simulator: state left over from an earlier connection must not leak into the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/e2e_sim.h"

namespace {

const std::string kPrepared = "Connection prepared, now switch on the norvabox!";
const std::string kAttached = "Box attached and ready";

// Whether a program of its own could take this address and the link's UDP port now.
bool UdpPortFree(const std::string& ip) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBoxLinkPort);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class ConnectRulesTest : public SimTest {};

// Everything a connection reads is fresh once Connect has prepared it, whatever the last
// connection left behind; Disconnect puts the progress bar back to its start.
TEST_F(ConnectRulesTest, ConnectStartsFromAClearedStateAndDisconnectResetsTheBar) {
  startSim("NV310", {"--ip", "127.0.150.2", "--fault", "silence"});
  usePort(sim->slavePath());
  // Left over: a link context at its start values (none of them 0), a bar half way, an old
  // model in the status bar.
  LinkInit(LinkContext);
  LinkContext.AckValue = 77;
  LinkContext.DlSize = 5;
  LinkContext.DlBuf.assign(16, 0xAA);
  w->PB_Progress->setMaximum(100);
  w->PB_Progress->setValue(60);
  w->SetStatusPanel(0, "box type: NV9100");
  Seen seen;
  int progress = -1, barAfterDisconnect = -1;
  nv_context atPrepared{};
  const bool prepared = runConnection([&] { return status() == kPrepared; }, 5000, [&] {
    seen = look();
    progress = w->PB_Progress->value();
    atPrepared = LinkContext;
    w->PB_Progress->setValue(40);  // as a workflow leaves it
  });
  barAfterDisconnect = w->PB_Progress->value();
  ASSERT_TRUE(prepared) << status();
  EXPECT_EQ(seen.panel0, "box type: ");
  EXPECT_EQ(progress, w->PB_Progress->minimum());
  EXPECT_EQ(barAfterDisconnect, w->PB_Progress->minimum());
  // Every field 0: the start values come only with the end of the loader upload.
  EXPECT_EQ(atPrepared.Baud, 0);
  EXPECT_EQ(atPrepared.AckTimeout, 0);
  EXPECT_EQ(atPrepared.AttachAllowed, 0);
  EXPECT_EQ(atPrepared.RingRead, 0);
  EXPECT_EQ(atPrepared.AckValue, 0);
  EXPECT_EQ(atPrepared.DlSize, 0);
  EXPECT_TRUE(atPrepared.DlBuf.empty());
}

// Disconnect gives the UDP port back: after a connection over the network another program
// may bind it, and the next connection's attach binds it again without an error.
TEST_F(ConnectRulesTest, DisconnectReleasesTheUdpPortForTheNextConnection) {
  SKIP_WITHOUT_ICMP();
  const Loopback lo(151);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    startSim("NV310", {"--ip", lo.box});
    usePort(sim->slavePath());
    useNet(lo.pc, lo.box);
    w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
    bool portTaken = false;
    Seen seen;
    ASSERT_TRUE(runConnection([&] { return status() == kAttached && !LinkContext.AttachBusy; },
                              30000, [&] {
                                seen = look();
                                portTaken = !UdpPortFree(lo.pc);
                              }))
        << status() << "\n" << logText();
    EXPECT_EQ(seen.transport, TRANSPORT_UDP) << seen.log;
    EXPECT_TRUE(portTaken) << "the link held the port while connected";
    EXPECT_FALSE(logHas("ERROR BINDING UDP SOCKET")) << seen.log;
    EXPECT_TRUE(UdpPortFree(lo.pc)) << "Disconnect closed the socket";
    sim.reset();
  }
}

// The loader goes up in pieces of 1024 bytes and a shorter last one, the bar's range is the
// image with its trailer, and at the threshold 0 the log holds only the user's lines: the
// model, none of the boot monitor's raw text.
TEST_F(ConnectRulesTest, TheLoaderGoesUpInPiecesOf1024AndTheLogShowsOnlyTheModel) {
  startSim("NV310", {"--ip", "127.0.152.2", "--fault", "no-discover"});
  usePort(sim->slavePath());
  std::vector<int> values;
  const auto watch =
      QObject::connect(w->PB_Progress, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  int maximum = -1, loaderSize = -1;
  runConnection([&] { return w->SerialState == ssLinkMode; }, 15000, {}, false);
  maximum = w->PB_Progress->maximum();
  loaderSize = BoxInfo.LoaderSize;
  const std::vector<std::string> lines = logLines();
  QObject::disconnect(watch);
  w->Bt_StartStop->click();
  ASSERT_EQ(w->SerialState, ssLinkMode) << status();
  ASSERT_GT(loaderSize, 1024);
  EXPECT_EQ(UploadTotal, loaderSize + 4);
  EXPECT_EQ(maximum, UploadTotal);
  // Connect put the bar at 0; every later value is the end of one piece.
  std::vector<int> ends{0};
  for (int v : values)
    if (v > 0) ends.push_back(v);
  std::vector<int> pieces;
  for (size_t i = 1; i < ends.size(); ++i) pieces.push_back(ends[i] - ends[i - 1]);
  const int whole = UploadTotal / 1024, rest = UploadTotal % 1024;
  ASSERT_EQ(pieces.size(), static_cast<size_t>(whole + (rest ? 1 : 0))) << ::testing::PrintToString(pieces);
  for (int i = 0; i < whole; ++i) {
    EXPECT_EQ(pieces[i], 1024) << i;
  }
  if (rest) {
    EXPECT_EQ(pieces.back(), rest);
  }
  EXPECT_EQ(UploadChunk, rest ? rest : 1024);

  std::vector<std::string> texts;
  for (const std::string& l : lines)
    if (!l.empty()) texts.push_back(l.size() > 13 && l[2] == ':' && l[12] == ' ' ? l.substr(13) : "?" + l);
  EXPECT_EQ(texts, std::vector<std::string>{"box type: NV310"});
}

}  // namespace
