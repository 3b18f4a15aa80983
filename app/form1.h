#pragma once
// The main window. One class; its methods live in one file per concern:
//   form1_create.cpp    creation, captions, language menu, exit and destruction
//   settings.cpp        LoadSettings / SaveSettings, CBox_IPsSelect, the stored-PC-address check
//   form1_connect.cpp   Connect / Disconnect, the serial status hook, doPing
//   form1_handshake.cpp the boot-monitor handshake and the loader upload
//   form1_model.cpp     GetLoader, EnableButtons, the bad-sector option
//   form1_host.cpp      what the link asks of the window (LinkHost)
#include <QMainWindow>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "link/host.h"
#include "platform/serial_line.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QStatusBar;
class QTimer;
class MemoSink;
class TcpSocket;
class UdpSocket;

// A push button that carries an integer tag (Bt_StartStop's tag is the running flag).
class TButton : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;
  int Tag = 0;
};

// The title and filter of an open or save dialog; the dialog itself runs through Dialogs.
struct TFileDialog {
  QString Title;
  QString Filter;  // in the "Name (*.ext)|*.ext||" form the model table gives
};

// The boot handshake's states.
constexpr int32_t ssWaitBanner = 0;
constexpr int32_t ssWaitOk = 1;
constexpr int32_t ssWaitLoadPrompt = 2;
constexpr int32_t ssLinkMode = 3;
constexpr int32_t ssWaitSecondStage = 4;
constexpr int32_t ssWaitSerialLoop = 5;
constexpr int32_t ssHttpMode = 6;

class TForm1 : public QMainWindow, public LinkHost {
  Q_OBJECT
 public:
  // Builds every control as the form describes it; FormCreate is run by the caller
  // (ProgramMain, or a test) once Form1 points at the window.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;  // runs FormDestroy

  // Controls, in their declared order.
  QLineEdit* BoxIP;
  QLineEdit* PcIP;
  QProgressBar* PB_Progress;
  QStatusBar* StatusBar1;
  TFileDialog Dl_Open1;
  QGroupBox* GB_Network;
  QCheckBox* CB_UseNet;
  QLabel* Label1;
  QLabel* Label2;
  QGroupBox* GB_Serial;
  QLabel* Label3;
  QGroupBox* GroupBox2;
  TButton* Bt_StartStop;
  TButton* Bt_Ping;
  TButton* Bt_FlashErase;
  TButton* Bt_Flash;
  QGroupBox* GroupBox3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Lb_Status;
  QGroupBox* GroupBox4;
  QPlainTextEdit* Memo;
  TButton* Bt_Exit;
  QComboBox* CBox_IPs;
  QLabel* Label6;
  QMenuBar* Menu1;
  QMenu* Datei1;
  QAction* Exit1;
  QMenu* Language1;
  QAction* English1;
  QAction* German1;
  TButton* Bt_Flash2ndStage;
  TButton* Bt_Backup;
  TFileDialog DL_Save1;
  QAction* Norwegian1;
  QTimer* Timer1;
  QAction* Turkish1;
  QAction* Spanish1;
  TcpSocket* TCP1 = nullptr;
  QComboBox* ComComboBox1;
  QAction* Portugese1;
  QMenu* Extras1;
  QMenu* NV91251;
  QAction* NVRecoverbadsectors;
  TButton* Bt_FlashBMon;

  // The window's own tag: -99 once creation found no serial port (nothing is saved then).
  int Tag = 0;

  // Status-bar panels 0..2: 120 and 50 wide, the last one takes the rest.
  QLabel* StatusPanel(int i) const { return panels_[i]; }
  void SetStatusPanel(int i, const std::string& text);
  Dialogs& dialogs() { return dialogs_; }
  MemoSink* memoSink() { return memo_.get(); }

  // Operations.
  void FormCreate(QObject* sender);
  bool CreateComPort();
  void FormDestroy(QObject* sender);
  void SetCaptions(QObject* sender);
  void English1Click(QObject* sender);
  void German1Click(QObject* sender);
  void Norwegian1Click(QObject* sender);
  void Turkish1Click(QObject* sender);
  void Spanish1Click(QObject* sender);
  void Portugese1Click(QObject* sender);
  void Cb_UseNetClick(QObject* sender);
  void doEvents(QObject* sender);
  void Bt_ExitClick(QObject* sender);
  void Bt_FlashBMonClick(QObject* sender);
  void CBox_IPsSelect(QObject* sender);
  void Bt_StartStopClick(QObject* sender);
  void MySerialStatus(SerialLine* sender, THookSerialReason reason, const std::string& value);
  bool doPing(const std::string& host, int timeoutMs) override;
  void ComPortRxChar(QObject* sender, int count);
  void Timer1Timer(QObject* sender);
  void ser_readin(int count);
  void EnableButtons(bool e);
  void GetLoader(const std::string& boxType);
  void NVRecoverbadsectorsClick(QObject* sender);
  // Workflows over the box link (form1_flash.cpp, form1_workflows.cpp).
  void Bt_FlashClick(QObject* sender);
  void Bt_Flash2ndClick(QObject* sender);
  void doFlash(bool FromFile);
  int32_t doClearLockbits();
  void ButtonPingClick(QObject* sender);
  void Bt_FlashEraseClick(QObject* sender);
  void Bt_BackupClick(QObject* sender);
  void doDownload();

  // Start-up's sources, replaceable by tests: the serial library's port list (comma-separated),
  // the test whether a "/dev/ttyUSB%d" device exists, the PC's address list and the interface
  // table that list is read from. Empty functions mean the real sources.
  static std::function<std::string()> PortListSource;
  static std::function<bool(const std::string&)> DeviceExists;
  static std::function<bool(std::vector<std::string>&)> AddressSource;
  static std::string NetDevPath;

  // The kernel's ARP table (tests point it at a fixture).
  std::string ArpTablePath = "/proc/net/arp";

  // Handshake state (read by tests too).
  std::string RxText;
  int32_t SerialState = 0;
  std::string BoxType;
  std::unique_ptr<SerialLine> SerialPort;
  std::unique_ptr<UdpSocket> UdpSock;

  // LinkHost.
  void doEvents() override { doEvents(nullptr); }
  void setProgress(int position) override;
  void setTransferPanel(const std::string& text) override;
  void serialPoll() override { Timer1Timer(nullptr); }
  bool running() const override { return Bt_StartStop->Tag != 0; }
  void timer1Off() override;
  bool useNetChecked() const override;
  std::string boxIpText() const override;
  std::string pcIpText() const override;
  void setStatusLine(const std::string& text) override;
  void enableButtons(bool e) override { EnableButtons(e); }
  void disablePingButton() override;
  SerialLine* serialLine() override { return SerialPort.get(); }
  UdpSocket* udpSocket() override { return UdpSock.get(); }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  void buildControls();
  void bindEvents();
  // Connect/Disconnect halves of Bt_StartStopClick, and the handshake's steps.
  void Connect();
  void Disconnect();
  bool RecogniseBanner();
  void StepWaitOk();
  void StepWaitLoadPrompt();
  void StepWaitSecondStage();
  void StepWaitSerialLoop();
  QLabel* panels_[3] = {nullptr, nullptr, nullptr};
  Dialogs dialogs_;
  std::unique_ptr<MemoSink> memo_;
  bool destroyed_ = false;
  bool connecting_ = false;  // Connect is opening the port: a second click is ignored
  class QStyle* groupStyle_ = nullptr;  // how the group boxes are drawn (owned by the window)
  class QStyle* barStyle_ = nullptr;    // how PB_Progress is drawn (owned by the window)
};

extern TForm1* Form1;
extern bool NetAvailable;
extern int32_t UploadTotal;
extern int32_t UploadPos;
extern int32_t UploadChunk;

// Module start and end of the window's module.
void InitMainUnit();
void DoneMainUnit();
// The process entry.
int ProgramMain(int argc, char** argv);

// Application-wide termination request, read by every waiting loop.
void RequestTerminate();
bool Terminated();
void ResetTerminated();  // tests only

// Settings (read/write the controls of Form1 and CurLang).
void LoadSettings();
void SaveSettings();
// The check of the stored PC address, right after the address list was filled.
void CheckStoredPcIP();

// Text in the locale's encoding <-> what the widgets show.
QString ToQ(const std::string& localeText);
std::string FromQ(const QString& text);
