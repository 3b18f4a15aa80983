// The boot-monitor handshake: banner, entry word, upload header, loader upload, and the
// hand-over to the box link or to the second stage's HTTP mode.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "app/box_info.h"
#include "app/form1.h"
#include "link/box_constants.h"
#include "link/context.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "texts/lang.h"

namespace {

// Enough for every marker searched; older text is of no use to the handshake.
constexpr size_t kRxTextTail = 4096;
// The loader goes out in pieces so that events can run between them.
constexpr int kMaxPiece = 1024;

// Text to look for in the received bytes and the BoxType it stands for. Two markers may share a
// type, as NV4200 and NV4220 do.
struct Banner {
  std::string marker;
  const char* boxType;
};

// The marker has a NUL after the model's first character and ends in CR: "NV310" gives "Norvabox
// N", NUL, "V310", CR. The closing CR keeps the NV310 marker from matching an NV310+ banner. The
// model must not be empty, or substr(1) throws.
std::string familyMarker(const std::string& model) {
  std::string m = "Norvabox ";
  m += model[0];
  m += '\0';
  m += model.substr(1);
  m += '\r';
  return m;
}

const std::vector<Banner>& bannerTable() {
  static const std::vector<Banner> table = {
      {familyMarker("NV310+"), "NV310+"},
      {familyMarker("NV310"), "NV310"},
      {familyMarker("NV380PVR"), "NV380PVR"},
      {familyMarker("NV4200"), "NV42xx"},
      {familyMarker("NV4220"), "NV42xx"},
      {std::string("KESTO\0 480", 10), "KESTO 480"},
      {familyMarker("NV9100"), "NV9100"},
      {familyMarker("NV9120"), "NV9120"},
      {familyMarker("NV9125"), "NV9125"},
  };
  return table;
}

// The marker ends at its first NUL, so banner markers, which contain one, are searched as
// std::string instead.
bool contains(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void TForm1::Timer1Timer(QObject* sender) {
  if (SerialPort && SerialPort->canRead(10)) ComPortRxChar(nullptr, SerialPort->waitingData());
}

// Moves up to count waiting bytes into the receive ring. RingRead is the slot read last and
// RingWrite the next one to fill, so RingRead 9 with RingWrite 10 means empty, and RingWrite 15
// means five unread bytes.
void TForm1::ser_readin(int count) {
  static uint8_t buf[kRxRingLast];
  nv_context& ctx = LinkContext;
  // Bytes the queue has no room for stay waiting on the port for a later call; the queue
  // never overwrites what has not been read.
  const int unread = (ctx.RingWrite - (ctx.RingRead + 1) + kRxRingSize) % kRxRingSize;
  // One slot stays free, since a completely filled ring would look the same as an empty one.
  const int room = kRxRingLast - unread;
  int n = std::min(count, kRxRingLast);
  if (n > room) n = room;
  if (n <= 0) {
    if (count > 0) Log(LOG_PROTOCOL, "PANIC, SER BUFFER OVERFLOW " + std::to_string(ctx.RingWrite) + "!", true);
    ctx.RingHasData = true;
    return;
  }
  int k = SerialPort ? SerialPort->recvBuffer(buf, n) : 0;
  if (k < 0) k = 0;
  int w = ctx.RingWrite;
  for (int i = 0; i < k; ++i) {
    ctx.RxRing[w] = buf[i];
    w = (w + 1 > kRxRingLast) ? 0 : w + 1;
  }
  ctx.RingWrite = w;
  ctx.RingHasData = true;
}

// In link mode the bytes pass through the ring to the packet parser. In every other state they are
// added to RxText, and at most one handshake step looks at it per call.
void TForm1::ComPortRxChar(QObject* sender, int count) {
  if (SerialState == ssLinkMode) {
    ser_readin(count);
    uint8_t b;
    while (LinkRingGet(LinkContext, b)) {
      if (LinkContext.UseNet) Log(LOG_PROTOCOL, std::string(1, static_cast<char>(b)), false);
      if (LinkFeedByte(LinkContext, b) == -1) break;
    }
    return;
  }

  const std::string got = SerialPort ? SerialPort->recvBufferStr(count, 1) : std::string();
  for (char c : got) {
    RxText += c;
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20) Log(LOG_DUMP, std::string(1, c), false);
    if (b == 0x00) Log(LOG_DUMP, "~", false);
    if (b == '\r') Log(LOG_DUMP, "\\n", true);
  }
  Log(LOG_DUMP, "#", false);

  // The banner is looked for before the state's own step, so a box that restarts during these
  // states takes the handshake back to ssWaitOk.
  if (SerialState == ssWaitBanner || SerialState == ssWaitOk || SerialState == ssWaitLoadPrompt) {
    if (RecogniseBanner()) return;
  }
  switch (SerialState) {
    case ssWaitOk: StepWaitOk(); break;
    case ssWaitLoadPrompt: StepWaitLoadPrompt(); break;
    case ssWaitSecondStage: StepWaitSecondStage(); break;
    case ssWaitSerialLoop: StepWaitSerialLoop(); break;
    default: break;
  }
  // Cut only after the search: one long read may carry a marker followed by more text than
  // the tail keeps. A marker still arriving starts inside the tail.
  if (RxText.size() > kRxTextTail) RxText.erase(0, RxText.size() - kRxTextTail);
}

// True means the caller must run no step on this text. The entry word is sent only while BoxType
// is empty; a repeated banner just reloads the loader and waits for the ok again.
bool TForm1::RecogniseBanner() {
  const Banner* found = nullptr;
  for (const Banner& b : bannerTable()) {
    if (RxText.find(b.marker) != std::string::npos) {
      found = &b;
      break;
    }
  }
  if (!found) return false;
  if (BoxType.empty()) {
    SerialPort->sendString(kEntryWord);
    SerialPort->flush();
    BoxType = found->boxType;
    LogUser(Lang(49, "Boxtype:") + " " + BoxType);
    SetStatusPanel(0, Lang(49, "box type:") + " " + BoxType);
    repaint();
    QCoreApplication::processEvents();
    Log(LOG_PROTOCOL, "", true);
    // A Disconnect in those events has cleared BoxInfo: no model is to be loaded after it.
    if (Bt_StartStop->Tag == 0) return true;
  }
  // A banner left in the text would match again on the next call, and the ok step would never get
  // its turn.
  RxText.clear();
  // Always the model recognised first: a box that restarts shows its banner again.
  GetLoader(BoxType);
  SerialState = ssWaitOk;
  return true;
}

void TForm1::StepWaitOk() {
  if (!contains(RxText, "ok\n") && !contains(RxText, "ok\r")) return;
  PB_Progress->setValue(0);
  sleepMs(300);
  Lb_Status->setText(ToQ(Lang(8, "initiating flash-loader upload...")));
  Lb_Status->repaint();
  QCoreApplication::processEvents();
  UploadPos = 0;
  // The same total is announced in the header and sent by the upload loop, so LoaderImage must
  // have four readable bytes beyond LoaderSize.
  UploadTotal = BoxInfo.LoaderSize + 4;
  PB_Progress->setMaximum(UploadTotal);
  uint8_t header[8] = {0x47, 0x34, 0x00, 0x00, 0x00, LinkByteOf(UploadTotal, 3),
                       LinkByteOf(UploadTotal, 2), LinkByteOf(UploadTotal, 1)};
  Log(LOG_PROTOCOL, "", true);
  SerialPort->sendBuffer(header, 8);
  SerialPort->flush();
  RxText.clear();
  SerialState = ssWaitLoadPrompt;
}

void TForm1::StepWaitLoadPrompt() {
  if (!contains(RxText, "loading instr. file")) return;
  sleepMs(BoxType == "NV9100" ? 3000 : 1500);
  Lb_Status->setText(ToQ(Lang(9, "uploading flash-loader...")));
  Lb_Status->repaint();
  RxText.clear();
  UploadPos = 0;
  // The loop ends on equality, which the min guarantees: a total of 2500 goes out as 1024, 1024
  // and 452.
  while (UploadPos != UploadTotal) {
    UploadChunk = std::min(UploadTotal - UploadPos, kMaxPiece);
    bool ok = true;
    try {
      const int written = SerialPort->sendBuffer(BoxInfo.LoaderImage + UploadPos, UploadChunk);
      SerialPort->flush();
      // A short write counts as a failure, because the position advances by whole pieces only.
      ok = SerialPort->lastError() == SysError::None && written == UploadChunk;
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      // Usually a Disconnect between two pieces: the closed port wrote nothing.
      dialogs().error(ToQ(Lang(62, "Aborted by User, Exiting")));
      RequestTerminate();
      return;
    }
    PB_Progress->setValue(PB_Progress->value() + UploadChunk);
    UploadPos += UploadChunk;
    doEvents(nullptr);
  }
  PB_Progress->setValue(PB_Progress->maximum());
  Lb_Status->setText(ToQ(Lang(10, "upload completed, waiting for acknowledge...")));
  QCoreApplication::processEvents();
  // An HTTP loader goes on talking in plain text, so the marker search continues; any other loader
  // switches reception to the packet parser.
  if (BoxInfo.HttpLoader) {
    SerialState = ssWaitSecondStage;
  } else {
    SerialState = ssLinkMode;
    LinkInit(LinkContext);
    sleepMs(100);
  }
}

void TForm1::StepWaitSecondStage() {
  if (!contains(RxText, "2ND STAGE")) return;
  Lb_Status->setText(ToQ(Lang(76, "initiating HTTP mode")));
  QCoreApplication::processEvents();
  SerialPort->sendString("T");
  SerialPort->flush();
  RxText.clear();
  SerialState = ssWaitSerialLoop;
}

void TForm1::StepWaitSerialLoop() {
  if (contains(RxText, "NO CA FOUND")) {
    // Cleared before the dialog opens, so that a call arriving meanwhile cannot find the marker
    // again.
    RxText.clear();
    const std::string text =
        Lang(90, "No CA found by 2nd stage loader, please contact support at norva-systems!");
    Log(LOG_USER, text, true);
    dialogs().error(ToQ(text));
    Bt_StartStop->click();
    return;
  }
  if (!contains(RxText, "entering serial loop...")) return;
  LinkContext.UseNet = false;
  RxText.clear();
  // No step belongs to this state: text arriving from here on is only logged and kept in the tail.
  SerialState = ssHttpMode;
  if (CB_UseNet->isChecked()) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    int counted = 0;
    const std::string box = FromQ(BoxIP->text());
    // Failures quicker than 500 ms are not counted during the first 11 seconds, so a network that
    // refuses at once is retried instead of using up the ten attempts. Ten slow failures end the
    // loop after about five seconds.
    while (!LinkContext.UseNet && counted < 10) {
      const auto t = steady_clock::now();
      LinkContext.UseNet = doPing(box, 500);
      if (LinkContext.UseNet || steady_clock::now() - t >= milliseconds(500) ||
          duration_cast<seconds>(t - start).count() > 10)
        ++counted;
    }
    if (!LinkContext.UseNet)
      Log(LOG_USER, Lang(77, "Unable to ping the box, using serial mode..."), true);
  }
  Lb_Status->setText(LinkContext.UseNet && CB_UseNet->isChecked()
                         ? ToQ(Lang(78, "Box is in networked HTTP mode"))
                         : ToQ(Lang(79, "Box is in serial HTTP mode")));
  // Set by hand, as this path does not go through LinkInit. UseNet now decides whether
  // Bt_FlashClick flashes over the network or the serial line.
  LinkContext.LinkReady = LINK_ATTACHED;
  QCoreApplication::processEvents();
  EnableButtons(true);
}
