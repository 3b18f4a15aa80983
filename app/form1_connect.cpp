// Connect and Disconnect, the serial port's status hook and the ICMP wrapper.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <cctype>

#include "app/box_info.h"
#include "app/form1.h"
#include "app/memo_sink.h"
#include "link/box_constants.h"
#include "link/context.h"
#include "link/icmp_ping.h"
#include "link/log.h"
#include "platform/proc_net.h"
#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"
#include "texts/format.h"
#include "texts/lang.h"

namespace {

constexpr const char* kNoRootText = "Error using PING, Tavrix must be started with root privileges!";

// Compares without regard to case, so the spelling of the hex digits does not matter. A text
// shorter than the prefix never matches.
bool samePrefix(const std::string& mac) {
  const std::string prefix = kMakerPrefixText;
  if (mac.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mac[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Clears a flag when the scope ends, on every path.
struct FlagScope {
  // A reference: the flag must outlive the scope object.
  bool& flag;
  explicit FlagScope(bool& f) : flag(f) { flag = true; }
  ~FlagScope() { flag = false; }
};

}  // namespace

bool TForm1::doPing(const std::string& host, int timeoutMs) {
  try {
    return IcmpPing(host, timeoutMs);
  } catch (...) {
    return false;
  }
}

// Connect installs this hook once the port is open. The poll timer stops on a close at any
// DebugLevel; the rest only writes the trace at level 3 and above.
void TForm1::MySerialStatus(SerialLine* sender, THookSerialReason reason, const std::string& value) {
  if (reason == HR_SerialClose) Timer1->stop();
  if (DebugLevel >= 3) {
    std::string text = "SerStat: ";
    switch (reason) {
      case HR_SerialClose: text += "HR_SerialClose " + value; break;
      case HR_Connect: text += "HR_Connect " + value; break;
      case HR_CanRead: text += "HR_CanRead " + value; break;
      case HR_ReadCount: text += "HR_ReadCount " + value; break;
      case HR_Wait: text += "HR_Wait " + value; break;
      default: break;
    }
    // A reason without a case above leaves only the prefix, and nothing is logged for it.
    if (text.size() > std::string("SerStat: ").size()) {
      Log(LOG_DUMP, text, true);
      repaint();
    }
  }
}

void TForm1::Bt_StartStopClick(QObject* sender) {
  // Connect processes events while it opens the port; a second click then must not start a
  // nested Connect that would destroy the port the first one is using.
  if (connecting_) return;
  // The tag tells the two roles of the button apart. A click handled inside Connect's waiting loop
  // lands here too: Disconnect sets the tag to 0, and the loop ends once control returns to it.
  if (Bt_StartStop->Tag != 0) {
    Disconnect();
    return;
  }
  Connect();
}

void TForm1::Connect() {
  {
    // Covers only the opening of the port. The flag must be down again before the waiting loop, or
    // the click meant to disconnect would be ignored there.
    FlagScope opening(connecting_);
    if (SerialPort) SerialPort->setRaiseExcept(false);
    try {
      Log(LOG_PROTOCOL, "Destroy COM port", true);
      SerialPort.reset();
      Log(LOG_PROTOCOL, "Create new COM port", true);
      SerialPort = std::make_unique<SerialLine>();
    } catch (...) {
    }
    try {
      // A port object that could not be created is a port that cannot be opened.
      if (!SerialPort) throw SerialError("cannot create the serial port");
      SerialPort->setRaiseExcept(true);
      SerialPort->setDeadlockTimeoutMs(1000);
      SerialPort->setLockFile(true);
      const std::string device = FromQ(ComComboBox1->currentText());
      Log(LOG_PROTOCOL, "Connect COM port " + device, true);
      if (!SerialPort->open(device)) throw SerialError(SerialPort->lastErrorText());
      if (!SerialPort->configure(115200, 8, 'N', 1, false, false))
        throw SerialError(SerialPort->lastErrorText());
      QCoreApplication::processEvents();
      // The port counts as opened from here on, so a failing purge is swallowed instead of ending
      // the attempt.
      SerialPort->setRaiseExcept(false);
      try {
        SerialPort->purge();
      } catch (...) {
      }
      SerialPort->setStatusHook([this](SerialLine* s, THookSerialReason r, const std::string& v) {
        MySerialStatus(s, r, v);
      });
    } catch (const std::exception&) {
      if (SerialPort) SerialPort->setRaiseExcept(false);
      Log(LOG_PROTOCOL, "COM-Port Error: " + (SerialPort ? SerialPort->lastErrorText() : std::string()),
          true);
      dialogs().error(ToQ(Lang(48, "Unable to open COM-Port, Aborting")));
      return;
    }
  }

  if (CB_UseNet->isChecked() && !doPing("127.0.0.1", 10)) {
    Log(LOG_PROTOCOL, kNoRootText, true);
    dialogs().error(QString::fromUtf8(kNoRootText));
    return;
  }
  // Checked before any control or link state changes, so a refusal leaves the window in its
  // disconnected state.
  if (CB_UseNet->isChecked() && CBox_IPs->findText(PcIP->text(), Qt::MatchExactly) < 0) {
    SerialPort->close();
    dialogs().error(ToQ(Lang(64, "Invalid PC-IP, please select a valid one.")));
    return;
  }

  Bt_StartStop->setText(ToQ(Lang(2, "Disconnect")));
  Bt_StartStop->Tag = 1;
  CB_UseNet->setEnabled(false);
  Bt_Exit->setEnabled(false);
  // Must follow the disabling of CB_UseNet: it reads that state and so locks the address fields
  // for the whole connection.
  Cb_UseNetClick(nullptr);
  EnableButtons(false);

  SerialState = ssWaitBanner;
  memo_->clear();
  RxText.clear();
  SetStatusPanel(0, Lang(49, "box type:") + " ");
  BoxType.clear();
  PB_Progress->setValue(PB_Progress->minimum());
  LinkClear(LinkContext);

  Lb_Status->setText(ToQ(Lang(3, "probing box IP...")));
  // Lets the new status text appear before the ping below, which may hold up the window for its
  // 500 ms timeout.
  doEvents(nullptr);

  if (CB_UseNet->isChecked()) {
    const std::string box = FromQ(BoxIP->text());
    // The ping comes before the lookup because the exchange makes the kernel enter the box's MAC
    // in its ARP table. No reply is no error, and a foreign MAC only warns: the box may still be
    // switched off at this point.
    if (doPing(box, 500)) {
      const std::string mac = ArpLookup(box, ArpTablePath);
      Log(LOG_PROTOCOL, "Found MAC " + mac + " for IP " + box, true);
      if (!samePrefix(mac)) {
        dialogs().warning(ToQ(FormatText(
            Lang(4, "There is something alive with the ip %s\r\nin your network which is not a "
                    "Norvabox.\r\nTavrix may not work properly."),
            {box})));
      }
    }
  }

  Lb_Status->setText(ToQ(Lang(7, "Connection prepared, now switch on the norvabox!")));
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

  // Waits for serial data or a window event without spinning: the port's own notifier
  // wakes the event loop when bytes arrive, the timer bounds each wait.
  QTimer wake;
  // Without this timer, WaitForMoreEvents could sleep for as long as no event arrives, and a
  // termination request or a new state would go unnoticed.
  wake.start(50);
  // Ends on a Disconnect, on a termination request or in link mode, where Timer1 takes over the
  // polling. In the other states, ssHttpMode included, it goes on reading.
  while (Bt_StartStop->Tag == 1 && !Terminated()) {
    if (SerialPort && SerialPort->canRead(0)) {
      ComPortRxChar(nullptr, SerialPort->waitingData());
    } else {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (SerialState == ssLinkMode) {
      // The upload's last event processing may have run a Disconnect, which already
      // switched the poll off; a poll on the closed port would only stall the window.
      if (Bt_StartStop->Tag == 1) Timer1->start();
      return;
    }
  }
}

void TForm1::Disconnect() {
  LinkInit(LinkContext);
  // Marks the link as closing while the sockets and the port are shut; LINK_DETACHED follows only
  // after all of them were tried.
  LinkContext.LinkReady = LINK_CLOSING;
  ClearBoxInfo();
  if (UdpSock) UdpSock->close();
  Bt_StartStop->setText(ToQ(Lang(1, "Connect")));
  Bt_StartStop->Tag = 0;
  // Purge and close have a try block each, so a failed purge cannot keep the port from being
  // closed. The hook goes last, which lets a close reported by the port still reach MySerialStatus
  // and stop Timer1. The port object itself stays until the next Connect replaces it.
  if (SerialPort) {
    try {
      SerialPort->purge();
    } catch (...) {
    }
    try {
      SerialPort->close();
    } catch (...) {
    }
    SerialPort->setStatusHook(nullptr);
  }
  try {
    if (TCP1) TCP1->close();
  } catch (...) {
  }
  LinkContext.LinkReady = LINK_DETACHED;
  PB_Progress->setValue(PB_Progress->minimum());
  Bt_Exit->setEnabled(true);
  EnableButtons(true);
  Lb_Status->setText(QString());
}
