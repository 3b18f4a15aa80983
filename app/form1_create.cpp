// Creation of the window, its captions and language menu, Exit and destruction.
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/addresses.h"
#include "app/form1.h"
#include "app/form_layout.h"
#include "app/guard.h"
#include "app/memo_sink.h"
#include "app/settings.h"
#include "link/context.h"
#include "link/host.h"
#include "link/log.h"
#include "platform/proc_net.h"
#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"
#include "texts/lang.h"

// Globals of the window's module.
TForm1* Form1 = nullptr;
// Set by FormCreate once it has an address list; Cb_UseNetClick keeps the network fields locked
// while it is false.
bool NetAvailable = false;
int32_t UploadTotal = 0;
int32_t UploadPos = 0;
int32_t UploadChunk = 0;

std::function<std::string()> TForm1::PortListSource;
std::function<bool(const std::string&)> TForm1::DeviceExists;
std::function<bool(std::vector<std::string>&)> TForm1::AddressSource;
std::string TForm1::NetDevPath = "/proc/net/dev";

namespace {

// What the serial library offers as its port list.
constexpr const char* kFixedPorts = "/dev/ttyS0,/dev/ttyS1,/dev/ttyS2,/dev/ttyS3";

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool entryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The port list is kept sorted; QComboBox does not sort by itself.
void addSorted(QComboBox* box, const QString& name) {
  // Stops at the first entry that sorts after name. With ttyS0 and ttyS2 listed, ttyS1 stops at
  // ttyS2 and goes in at index 1. An equal name goes in after its twin, so duplicates are kept.
  int i = 0;
  while (i < box->count() && QString::compare(box->itemText(i), name, Qt::CaseInsensitive) <= 0) ++i;
  box->insertItem(i, name);
}

}  // namespace

// ProgramMain runs this before the window exists, so it may touch only globals, never controls.
void InitMainUnit() {
  NetAvailable = false;
  LinkClear(LinkContext);
}

void DoneMainUnit() {
  LinkContext.DlBuf.clear();
  // clear() alone keeps the buffer's capacity; this asks for the memory back.
  LinkContext.DlBuf.shrink_to_fit();
}

// Creates the port and socket objects, then fills the port list. An empty list from PortListSource
// gives false, which FormCreate treats as fatal; the built-in list is never empty. Both objects
// exist even then, and the destruction code releases them.
bool TForm1::CreateComPort() {
  SerialPort = std::make_unique<SerialLine>();
  // TCP1 is a plain pointer owned by the window, so a repeated call has to free the earlier
  // socket. On the first call it is null and the delete does nothing.
  delete TCP1;
  TCP1 = new TcpSocket;

  const std::string list = PortListSource ? PortListSource() : std::string(kFixedPorts);
  if (list.empty()) return false;

  ComComboBox1->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // For the last name comma is npos; the count is then far too large and substr cuts it to the
    // rest of the text.
    const std::string name = list.substr(start, comma - start);
    if (!name.empty()) addSorted(ComComboBox1, QString::fromStdString(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // USB ports are offered only if their device exists, while the names from the list above go in
  // unchecked.
  for (int n = 0; n <= 9; ++n) {
    const std::string name = "/dev/ttyUSB" + std::to_string(n);
    if (DeviceExists ? DeviceExists(name) : entryExists(name))
      addSorted(ComComboBox1, QString::fromStdString(name));
  }
  // QComboBox selects the first item put into an empty list by itself; this undoes it, so no port
  // looks chosen by the user.
  ComComboBox1->setCurrentIndex(-1);  // LoadSettings may select the stored port
  return true;
}

// Needs Form1 to point at this window already, because the settings functions reach the controls
// through it. Ports come first, then settings, captions and addresses, and the window is shown
// last.
void TForm1::FormCreate(QObject* sender) {
  InitLangTable();
  // The log's stamps and the workflows' own use the "hh:mm:ss.zzz" form (TimeText).
  DebugLevel = 0;

  if (!CreateComPort()) {
    // Tells FormDestroy not to save, as no settings were loaded that could be written back.
    Tag = -99;
    hide();
    dialogs_.error(QStringLiteral("ERROR: can't find any COM ports - aborting!"));
    // ProgramMain sees the flag and skips the event loop.
    RequestTerminate();
    return;
  }
  UdpSock = std::make_unique<UdpSocket>();
  setWindowTitle(QStringLiteral("Panvera Tavrix"));
  // The default language, set before the settings are loaded since they may replace it. The
  // captions follow, so they appear in the language finally chosen.
  CurLang = 0;
  LoadSettingsOrDefaults();
  SetCaptions(nullptr);
  setWindowTitle(windowTitle() + QStringLiteral(" V") + QStringLiteral("1.3 PUBLIC BETA"));

  std::vector<std::string> ips;
  bool found = false;
  try {
    found = AddressSource ? AddressSource(ips) : GetLocalIPs(ips, NetDevPath);
  } catch (const ProcNetError& e) {
    // Without the interface table the program still serves boxes on the serial line.
    ips.clear();
    found = false;
    dialogs_.error(QString::fromStdString(
        std::string(e.what()) + "\n\nNo network address of this PC is offered; the network "
                                "cannot be used in this run."));
  }
  CBox_IPs->clear();
  for (const std::string& ip : ips) CBox_IPs->addItem(QString::fromStdString(ip));
  CheckStoredPcIP();
  if (found) {
    CBox_IPs->setCurrentIndex(0);
    NetAvailable = true;
    // An empty PC address takes the first one found, and CBox_IPsSelect is called as if the user
    // had picked it. An address already set is kept instead.
    if (PcIP->text().isEmpty()) {
      PcIP->setText(CBox_IPs->currentText());
      CBox_IPsSelect(nullptr);
    } else {
      // findText gives -1 for an address not in the list, which leaves nothing selected; Connect
      // refuses such an address while the network is in use.
      CBox_IPs->setCurrentIndex(CBox_IPs->findText(PcIP->text()));
    }
  } else {
    NetAvailable = false;
  }

  // Has to run after NetAvailable is settled, since it decides from it.
  Cb_UseNetClick(nullptr);
  memo_->clear();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  setWindowState(Qt::WindowNoState);
  show();
  Bt_StartStop->setFocus();
}

// Runs at creation and after each language change. Menu entries are found by position, so the
// order in which the menus were built must match the indexes used here: Language1 needs six
// entries in the order of the CurLang codes, and Menu1 needs File, Language and Extras.
void TForm1::SetCaptions(QObject* sender) {
  const QList<QAction*> languages = Language1->actions();
  for (int i = 0; i < languages.size() && i <= 5; ++i) languages[i]->setChecked(i == CurLang);

  Bt_StartStop->setText(ToQ(Lang(1, "Connect")));
  GB_Serial->setTitle(ToQ(" " + Lang(35, "Serial") + " "));
  Label3->setText(ToQ(" " + Lang(36, "Port:")));
  GB_Network->setTitle(ToQ("         " + Lang(37, "Use Network ")));
  Label1->setText(ToQ(Lang(38, "Local IP (PC):")));
  Label2->setText(ToQ(Lang(39, "Remote IP (Box):")));
  Label6->setText(ToQ(Lang(40, "select one:")));
  GroupBox3->setTitle(ToQ(" " + Lang(41, "Progress") + " "));
  Label4->setText(ToQ(Lang(42, "Act.:")));
  Label5->setText(ToQ(Lang(43, "Status:")));
  Bt_FlashErase->setText(ToQ(Lang(44, "Flash Erase")));
  Bt_Flash->setText(ToQ(Lang(45, "Flash")));
  Bt_Exit->setText(ToQ(Lang(46, "Exit")));
  GroupBox2->setTitle(ToQ(" " + Lang(47, "Command") + " "));
  Dl_Open1.Title = ToQ(Lang(82, "Select Image to flash"));
  DL_Save1.Title = ToQ(Lang(83, "Save as"));

  const QList<QAction*> top = Menu1->actions();
  top[0]->setText(ToQ(Lang(50, "&File")));
  Datei1->actions()[0]->setText(ToQ(Lang(51, "E&xit")));
  top[1]->setText(ToQ(Lang(52, "&Language")));
  top[2]->setText(ToQ(Lang(85, "&Extras")));
  languages[0]->setText(ToQ(Lang(53, "&English")));
  languages[1]->setText(ToQ(Lang(54, "&German")));
  languages[2]->setText(ToQ(Lang(5, "&Norwegian")));
  languages[3]->setText(ToQ(Lang(74, "&Turkish")));
  languages[4]->setText(ToQ(Lang(75, "&Spanish")));
  languages[5]->setText(ToQ(Lang(84, "&Portuguese")));
  QAction* submenu = Extras1->actions()[0];
  submenu->setText(ToQ(Lang(86, "nv380pvr,nv310+,nv9125")));
  submenu->menu()->actions()[0]->setText(ToQ(Lang(87, "recover bad sectors")));

  // Labels size themselves to their caption, as the form's labels do; "select one:" keeps
  // its right edge next to the address list and grows to the left when a language needs it.
  for (QLabel* l : {Label1, Label2, Label3, Label4, Label5}) l->adjustSize();
  const int label6Right = GroupClientOrigin(GB_Network).x() + 230 + 86;
  // A wider caption moves only the left edge: at a width of 120 it starts at 316 - 120 = 196 from
  // the group's origin, at 86 or less at 230.
  const int label6Width = std::max(86, Label6->sizeHint().width());
  Label6->setGeometry(label6Right - label6Width, Label6->y(), label6Width, Label6->height());
}

// The code set by each of these handlers is also the entry's position in Language1, which
// SetCaptions uses to place the check mark.
void TForm1::English1Click(QObject* sender) { CurLang = 0; SetCaptions(nullptr); }
void TForm1::German1Click(QObject* sender) { CurLang = 1; SetCaptions(nullptr); }
void TForm1::Norwegian1Click(QObject* sender) { CurLang = 2; SetCaptions(nullptr); }
void TForm1::Turkish1Click(QObject* sender) { CurLang = 3; SetCaptions(nullptr); }
void TForm1::Spanish1Click(QObject* sender) { CurLang = 4; SetCaptions(nullptr); }
void TForm1::Portugese1Click(QObject* sender) { CurLang = 5; SetCaptions(nullptr); }

void TForm1::Cb_UseNetClick(QObject* sender) {
  // Connect disables the check box without unticking it, so its enabled state has to count as
  // well. Disabling a group disables its children: a CB_UseNet placed inside GB_Network could not
  // be ticked again.
  const bool e = CB_UseNet->isChecked() && CB_UseNet->isEnabled() && NetAvailable;
  PcIP->setEnabled(e);
  BoxIP->setEnabled(e);
  GB_Network->setEnabled(e);  // greys its labels too
  CBox_IPs->setEnabled(e);
}

// Any handler may run in here, even Disconnect, so a caller must check its state again afterwards.
void TForm1::doEvents(QObject* sender) { QCoreApplication::processEvents(); }

void TForm1::Bt_ExitClick(QObject* sender) {
  RequestTerminate();
  QCoreApplication::processEvents();
}

void TForm1::Bt_FlashBMonClick(QObject* sender) {}

void TForm1::closeEvent(QCloseEvent* event) {
  // The close box ends the program like Exit: a running workflow finishes first, and the
  // window goes when the event loop has ended.
  event->ignore();
  Guarded(&dialogs_, [] { RequestTerminate(); });
}

// Can be called early as well as from the destructor; the flag makes the second call do nothing.
// Saving comes first, while the controls and Form1 are still valid.
void TForm1::FormDestroy(QObject* sender) {
  if (destroyed_) return;
  destroyed_ = true;
  if (Tag != -99) Guarded(&dialogs_, [] { SaveSettings(); });
  SerialPort.reset();
  UdpSock.reset();
}

TForm1::~TForm1() {
  FormDestroy(nullptr);
  Timer1->stop();
  delete TCP1;
  TCP1 = nullptr;
  // Another window may have registered itself as host since; only this window's own registration
  // is withdrawn.
  if (LinkGetHost() == this) LinkSetHost(nullptr);
  // memo_ is destroyed right after this body, so the log must let go of its sink before that.
  LogSetSink(nullptr);
  // What the base class does from here on must not reach for this window's members.
  if (Form1 == this) Form1 = nullptr;
}
