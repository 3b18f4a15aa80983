// Every model from switch-on to its end state, over the serial line and with network use
// over loopback, against the box simulator: what the window shows and logs, and the bytes
// the box received.
#include <QObject>
#include <QProgressBar>
#include <QTimer>
#include <cctype>
#include <ostream>
#include <vector>

#include "app/loaders/loaders.h"
#include "tests/e2e/e2e_sim.h"

namespace {

enum class Kind { Link, Http };

struct ModelCase {
  const char* simModel;  // the simulator's name for the box
  const char* boxType;   // what the banner makes of it
  Kind kind;
  int32_t loaderSize;
  const char* tag;       // the loader the box must have started
  bool net;
  int n;                 // loopback 127.0.n.1 (PC) and 127.0.n.2 (box)
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.simModel << (c.net ? " with network" : " serial");
}

std::string CaseName(const ::testing::TestParamInfo<ModelCase>& info) {
  std::string name;
  for (const char* p = info.param.simModel; *p; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    else if (*p == '+') name += "Plus";
  }
  return name + (info.param.net ? "_Network" : "_Serial");
}

// The address the second stage must find in its LoaderConfig.
std::string ConfigIp(const ModelCase& c, const Loopback& lo) {
  if (std::string(c.boxType) == "NV310+") return lo.box;
  return c.net ? lo.box : "127.0.0.1";
}

class ModelRun : public SimTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelRun, FromSwitchOnToItsEndState) {
  const ModelCase& c = GetParam();
  if (c.net) SKIP_WITHOUT_ICMP();
  const Loopback lo(c.n);
  startSim(c.simModel, {"--ip", lo.box});
  usePort(sim->slavePath());
  w->BoxIP->setText(QString::fromStdString(lo.box));
  if (c.net) {
    useNet(lo.pc, lo.box);
    // The box's hardware address has the maker's prefix: no warning is expected.
    w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
  }

  // The loader goes out in pieces; the progress bar moves by each piece.
  std::vector<int> progress;
  QObject::connect(w->PB_Progress, &QProgressBar::valueChanged, [&](int v) { progress.push_back(v); });

  const std::string attached = "Box attached and ready";
  const std::string aborted = "Box doesn't answer, attach aborted!";
  const std::string httpEnd = c.net ? "Box is in networked HTTP mode" : "Box is in serial HTTP mode";
  const std::string want = c.kind == Kind::Link ? attached : httpEnd;

  DebugLevel = 1;  // the link's own lines, the discover packet's among them
  Seen seen;
  const bool reached = runConnection(
      [&] {
        // HTTP mode shows its status before the buttons follow.
        return (status() == want && (c.kind == Kind::Link || w->Bt_Flash->isEnabled())) ||
               status() == aborted;
      },
      30000, [&] { seen = look(); });

  ASSERT_TRUE(reached) << "status \"" << seen.status << "\"\n" << seen.log << sim->stderrText();
  EXPECT_EQ(seen.status, want) << seen.log;
  EXPECT_EQ(seen.boxType, c.boxType);
  EXPECT_EQ(seen.panel0, std::string("box type: ") + c.boxType);
  EXPECT_EQ(seen.linkReady, LINK_ATTACHED);
  EXPECT_EQ(shownAll(), "") << "no message box on the way";
  EXPECT_TRUE(seen.log.find(Lang(49, "Boxtype:") + " " + c.boxType) != std::string::npos) << seen.log;

  if (c.kind == Kind::Link) {
    EXPECT_EQ(seen.serialState, ssLinkMode);
    EXPECT_GE(connectReturnedAt, 0) << "Connect returns once the loader is up";
    EXPECT_FALSE(seen.timer1) << "the attach switched the serial poll off";
    EXPECT_EQ(seen.lastLogLine.substr(seen.lastLogLine.find(' ') + 1),
              c.net ? "Using network" : "Using serial line")
        << seen.log;
    EXPECT_TRUE(seen.log.find("Ping result: OK, box is alive and speaking to us ;-)") != std::string::npos);
    EXPECT_TRUE(seen.log.find("server: got discover packet, ip " + lo.box + ", baud 115200") != std::string::npos)
        << seen.log;
    EXPECT_EQ(seen.transport, c.net ? TRANSPORT_UDP : TRANSPORT_SERIAL);
    EXPECT_TRUE(seen.pingEnabled);
  } else {
    EXPECT_EQ(seen.serialState, ssHttpMode);
    EXPECT_EQ(seen.useNet, c.net);
    EXPECT_TRUE(seen.flashEnabled) << "the Flash button takes the HTTP upload";
  }

  // After Disconnect.
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(caption(), "Connect");
  EXPECT_FALSE(w->SerialPort->isOpen());
  EXPECT_EQ(BoxInfo.LoaderSize, 0) << "no model between connections";
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(w->Timer1->isActive());

  // The PC's side of the upload: pieces of 1024 bytes and the rest.
  const int total = c.loaderSize + 4;
  std::vector<int> pieces;
  int last = 0;
  for (int v : progress) {
    if (v <= last) continue;
    pieces.push_back(v - last);
    last = v;
    if (v == total) break;
  }
  ASSERT_EQ(last, total);
  ASSERT_EQ(pieces.size(), static_cast<size_t>((total + 1023) / 1024));
  for (size_t i = 0; i + 1 < pieces.size(); ++i) ASSERT_EQ(pieces[i], 1024) << "piece " << i;
  EXPECT_EQ(pieces.back(), total % 1024 ? total % 1024 : 1024);

  // The box's side. On a pty the simulator's reads do not keep the PC's piece boundaries,
  // so the box checks the total and the trailer.
  const TraceLog t = sim->trace();
  EXPECT_EQ(t.count("entry-word"), 1u);
  ASSERT_NE(t.first("header"), nullptr);
  EXPECT_EQ(t.first("header")->get("hex"), HeaderHex(total));
  EXPECT_EQ(t.first("header")->get("ok"), "1");
  EXPECT_EQ(t.count("header"), 1u);
  int64_t got = 0;
  for (const TraceEvent& e : t.all("loader-rx")) got += e.num("n");
  EXPECT_EQ(got, total);
  ASSERT_NE(t.last("loader-rx"), nullptr);
  EXPECT_EQ(t.last("loader-rx")->num("total"), total);
  ASSERT_NE(t.first("trailer"), nullptr);
  EXPECT_EQ(t.first("trailer")->get("ok"), "1") << "crc " << t.first("trailer")->get("crc")
                                                << " expected " << t.first("trailer")->get("expected");
  // The boot monitor's prompt is followed by a fixed wait before the first piece.
  ASSERT_NE(t.first("prompt"), nullptr);
  const int64_t wait = t.first("loader-rx")->ms - t.first("prompt")->ms;
  const bool nv9100 = std::string(c.boxType) == "NV9100";
  EXPECT_GE(wait, nv9100 ? 3000 : 1500);
  if (!nv9100) {
    EXPECT_LT(wait, 3000);
  }
  ASSERT_NE(t.first("loader-start"), nullptr);
  EXPECT_EQ(t.first("loader-start")->get("tag"), c.tag);

  if (c.kind == Kind::Link) {
    ASSERT_EQ(t.count("attach"), 1u);
    const TraceEvent& a = *t.first("attach");
    EXPECT_EQ(a.get("mac"), "024e560000ff");
    EXPECT_EQ(a.get("baud"), "115200");
    EXPECT_EQ(a.get("box-ip"), lo.box) << "the announced address, or BoxIP with the network";
    EXPECT_EQ(a.get("pc-ip"), c.net ? lo.pc : "0.0.0.0");
    EXPECT_EQ(a.get("net"), c.net ? "1" : "0");
    // The NOP check went over the link the log names.
    EXPECT_GE(t.count("pkt-rx", {{"name", "NOP"}, {"via", c.net ? "udp" : "serial"}}), 1u);
  } else {
    ASSERT_NE(t.first("loaderconfig"), nullptr);
    const TraceEvent& lc = *t.first("loaderconfig");
    EXPECT_EQ(lc.get("valid"), "1") << lc.get("hex");
    EXPECT_EQ(lc.get("ip"), ConfigIp(c, lo));
    EXPECT_EQ(lc.get("badsect"), "0");
    EXPECT_EQ(t.count("t-received"), 1u);
    EXPECT_EQ(t.count("serial-loop"), 1u);
  }
}

// clang-format off
const ModelCase kCases[] = {
  {"NV310",     "NV310",     Kind::Link, kLoaderNV310Size,     "L1", false, 20},
  {"NV4200",    "NV42xx",    Kind::Link, kLoaderNV310Size,     "L1", false, 21},
  {"NV4220",    "NV42xx",    Kind::Link, kLoaderNV310Size,     "L1", false, 22},
  {"KESTO 480", "KESTO 480", Kind::Link, kLoaderNV310Size,     "L1", false, 23},
  {"NV9100",    "NV9100",    Kind::Link, kLoaderNV9100Size,    "L2", false, 24},
  {"NV9120",    "NV9120",    Kind::Link, kLoaderNV9120Size,    "L3", false, 25},
  {"NV9125",    "NV9125",    Kind::Http, kLoaderNV9125Size,    "H4", false, 26},
  {"NV310+",    "NV310+",    Kind::Http, kLoaderNV310PlusSize, "H5", false, 27},
  {"NV380PVR",  "NV380PVR",  Kind::Http, kLoaderNV380PVRSize,  "H6", false, 28},
  {"NV310",     "NV310",     Kind::Link, kLoaderNV310Size,     "L1", true,  30},
  {"NV4200",    "NV42xx",    Kind::Link, kLoaderNV310Size,     "L1", true,  31},
  {"NV4220",    "NV42xx",    Kind::Link, kLoaderNV310Size,     "L1", true,  32},
  {"KESTO 480", "KESTO 480", Kind::Link, kLoaderNV310Size,     "L1", true,  33},
  {"NV9100",    "NV9100",    Kind::Link, kLoaderNV9100Size,    "L2", true,  34},
  {"NV9120",    "NV9120",    Kind::Link, kLoaderNV9120Size,    "L3", true,  35},
  {"NV9125",    "NV9125",    Kind::Http, kLoaderNV9125Size,    "H4", true,  36},
  {"NV310+",    "NV310+",    Kind::Http, kLoaderNV310PlusSize, "H5", true,  37},
  {"NV380PVR",  "NV380PVR",  Kind::Http, kLoaderNV380PVRSize,  "H6", true,  38},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Models, ModelRun, ::testing::ValuesIn(kCases), CaseName);

// The boot monitor's dialogue in its variants, end to end.
struct Variant {
  const char* name;
  const char* simModel;
  std::vector<std::string> faults;
  const char* boxType;
  bool attaches;     // else the handshake waits for "ok" for good
  size_t headers;    // upload headers the box received
  int n;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class HandshakeVariant : public SimTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(HandshakeVariant, EndsAsTheDialogueAllows) {
  const Variant& v = GetParam();
  const Loopback lo(v.n);
  std::vector<std::string> args = {"--ip", lo.box};
  for (const std::string& f : v.faults) args.insert(args.end(), {"--fault", f});
  startSim(v.simModel, args);
  usePort(sim->slavePath());
  Seen seen;
  QElapsedTimer sinceOk;
  const bool ended = runConnection(
      [&] {
        if (v.attaches) return status() == "Box attached and ready";
        // Nothing more will come: 2 s after the box's "ok" show that.
        if (!sinceOk.isValid() && sim->trace().first("ok")) sinceOk.start();
        return sinceOk.isValid() && sinceOk.elapsed() > 2000;
      },
      20000, [&] { seen = look(); });
  EXPECT_TRUE(ended) << seen.status << "\n" << seen.log;
  const TraceLog t = sim->trace();
  EXPECT_EQ(seen.boxType, v.boxType);
  EXPECT_EQ(t.count("entry-word"), 1u);
  EXPECT_EQ(t.count("header"), v.headers);
  if (v.attaches) {
    EXPECT_EQ(t.count("trailer", {{"ok", "1"}}), 1u);
  } else {
    EXPECT_EQ(seen.serialState, ssWaitOk) << seen.status;
    EXPECT_EQ(seen.flag, 1);
  }
}

const Variant kVariants[] = {
    {"BannerSplitInsideTheMarker", "NV9120", {"banner-split"}, "NV9120", true, 1, 40},
    {"Nv9125MarkerBeforeNv310", "NV310", {"extra-banner=NV9125"}, "NV310", true, 1, 41},
    {"BannerAgainBeforeOk", "NV9120", {"rebanner=ok"}, "NV9120", true, 1, 42},
    {"BannerAgainAfterTheHeader", "NV310", {"rebanner=prompt"}, "NV310", true, 2, 43},
    {"OkWithCrOnly", "NV310", {"ok-cr"}, "NV310", true, 1, 44},
    {"OkWithoutLineEnd", "NV310", {"ok-bare"}, "NV310", false, 0, 45},
};

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
