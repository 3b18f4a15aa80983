// The window's form: every control at its place, in its initial state, bound to its handler.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "app/bar_style.h"
#include "app/form1.h"
#include "link/attach.h"
#include "link/engine.h"
#include "app/form_layout.h"
#include "app/guard.h"
#include "app/memo_sink.h"
#include "link/log.h"
#include "platform/udp_socket.h"

namespace {

constexpr int kWidth = 599;
constexpr int kHeight = 522;  // the menu bar included
constexpr int kStatusBarHeight = 20;
constexpr int kPanelTop = 2;     // the panels sit below the bar's top line, down to its bottom
constexpr int kPanelIndent = 1;  // text to frame: the longest rate text needs all but one pixel

QFont formFont() {
  // "times" is rarely a family of its own on Linux; the font configuration names the face it
  // stands for (e.g. "Nimbus Roman"). A family list skips such aliases, so that face is put
  // in by name, before the serif faces a Debian desktop usually has.
  QFont probe(QStringLiteral("times"));
  probe.setStyleHint(QFont::Serif);
  probe.setPixelSize(13);
  const QString timesFace = QFontInfo(probe).family().section(QStringLiteral(" ["), 0, 0);
  QStringList families = {QStringLiteral("times")};
  if (!timesFace.isEmpty()) families << timesFace;
  families << QStringLiteral("Times New Roman") << QStringLiteral("Liberation Serif")
           << QStringLiteral("DejaVu Serif");
  QFont f;
  f.setFamilies(families);
  f.setPixelSize(13);
  return f;
}

void place(QWidget* w, QGroupBox* box, int x, int y, int width, int height) {
  const QPoint origin = GroupClientOrigin(box);
  w->setGeometry(origin.x() + x, origin.y() + y, width, height);
}

QGroupBox* groupBox(QWidget* parent, QStyle* style, const char* name, const QString& title, int x,
                    int y, int w, int h) {
  auto* box = new QGroupBox(title, parent);
  if (style) box->setStyle(style);
  box->setObjectName(QString::fromLatin1(name));
  box->setGeometry(x, y, w, h);
  return box;
}

// A label as wide as its caption, or of a fixed width when one is given.
QLabel* label(QGroupBox* box, const char* name, const QString& text, int x, int y, int width = 0) {
  auto* l = new QLabel(text, box);
  l->setObjectName(QString::fromLatin1(name));
  l->adjustSize();
  place(l, box, x, y, width > 0 ? width : l->width(), l->height());
  return l;
}

TButton* button(QGroupBox* box, const char* name, const QString& text, int top, bool visible,
                bool enabled) {
  auto* b = new TButton(text, box);
  b->setObjectName(QString::fromLatin1(name));
  place(b, box, 6, top, 113, 25);
  b->setVisible(visible);
  b->setEnabled(enabled);
  return b;
}

QLineEdit* edit(QGroupBox* box, const char* name, int x, int y, int width) {
  auto* e = new QLineEdit(box);
  e->setObjectName(QString::fromLatin1(name));
  place(e, box, x, y, width, 23);
  return e;
}

QComboBox* dropDown(QGroupBox* box, const char* name, int x, int y, int width) {
  auto* c = new QComboBox(box);  // not editable: a list to pick from, no typing
  c->setObjectName(QString::fromLatin1(name));
  place(c, box, x, y, width, 23);
  return c;
}

QAction* languageItem(QMenu* menu, const char* name, const QString& text, const char* flag) {
  QAction* a = menu->addAction(QIcon(QString::fromLatin1(flag)), text);
  a->setObjectName(QString::fromLatin1(name));
  a->setCheckable(true);
  a->setIconVisibleInMenu(true);
  return a;
}

QIcon appIcon() {
  QIcon icon;
  for (const char* size : {"16", "32", "48"})
    icon.addFile(QStringLiteral(":/icons/tavrix-%1.png").arg(QLatin1String(size)));
  return icon;
}

}  // namespace

QPoint GroupClientOrigin(const QGroupBox* box) { return QPoint(2, box->fontMetrics().height()); }

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      dialogs_(this) {
  // The pictures live in this library; a static library's resources must be pulled in.
  Q_INIT_RESOURCE(app);
  setObjectName(QStringLiteral("Form1"));
  setFont(formFont());
  setWindowIcon(appIcon());
  buildControls();
  bindEvents();
  memo_ = std::make_unique<MemoSink>(Memo);
  LogSetSink(memo_.get());
  LinkSetHost(this);
  LinkSetDiscoverHandler(OnDiscover);
}

void TForm1::buildControls() {
  setFixedSize(kWidth, kHeight);  // single border, not resizable

  // The client area: everything below the menu bar, the status bar at its bottom edge.
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("client"));
  setCentralWidget(client);
  // Group boxes drawn with the caption on the frame's top line, as on the desktops the form
  // was drawn for: the client area then starts right below the caption, and the form's
  // controls fit their boxes. Only the boxes take this style, their controls keep the
  // desktop's.
  groupStyle_ = QStyleFactory::create(QStringLiteral("Windows"));
  if (groupStyle_) groupStyle_->setParent(this);

  GB_Serial = groupBox(client, groupStyle_, "GB_Serial", QStringLiteral(" Serial "), 8, 8, 440, 49);
  GB_Network = groupBox(client, groupStyle_, "GB_Network", QStringLiteral("         Use Network "), 8, 64, 440, 81);
  GroupBox3 = groupBox(client, groupStyle_, "GroupBox3", QStringLiteral(" Progress "), 8, 152, 440, 65);
  GroupBox4 = groupBox(client, groupStyle_, "GroupBox4", QStringLiteral(" Log: "), 8, 224, 441, 224);
  GroupBox2 = groupBox(client, groupStyle_, "GroupBox2", QStringLiteral(" Command "), 456, 8, 128, 440);

  BoxIP = edit(GB_Network, "BoxIP", 126, 35, 96);
  PcIP = edit(GB_Network, "PcIP", 126, 9, 96);

  PB_Progress = new QProgressBar(GroupBox3);
  PB_Progress->setObjectName(QStringLiteral("PB_Progress"));
  PB_Progress->setRange(0, 100);
  PB_Progress->setValue(0);
  PB_Progress->setTextVisible(false);  // a plain smooth bar
  barStyle_ = NewProgressBarStyle();
  barStyle_->setParent(this);
  PB_Progress->setStyle(barStyle_);
  place(PB_Progress, GroupBox3, 78, 1, 352, 18);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFixedHeight(kStatusBarHeight);
  // Panels side by side from the left edge, as the form gives them: 120 and 50 wide, and the
  // last one takes the rest of the bar, since the transfer figures need nearly all of it.
  // Placed by hand: the status bar's own layout would put gaps between them and cut the
  // last panel's text.
  const int panelLeft[3] = {0, 120, 170};
  const int panelWidth[3] = {120, 50, kWidth - 170};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel(StatusBar1);
    panels_[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    panels_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panels_[i]->setIndent(kPanelIndent);
    panels_[i]->setGeometry(panelLeft[i], kPanelTop, panelWidth[i], kStatusBarHeight - kPanelTop);
    // Of a fixed size, so a new text repaints just its panel: a panel that may change size
    // asks the bar to lay itself out again, and the bar then repaints all of itself.
    panels_[i]->setFixedSize(panels_[i]->size());
  }
  setStatusBar(StatusBar1);

  Dl_Open1.Title = QStringLiteral("Select Image to flash");

  CB_UseNet = new QCheckBox(client);
  CB_UseNet->setObjectName(QStringLiteral("CB_UseNet"));
  // On the window, over the blanks of GB_Network's caption: disabling the box leaves it alone.
  CB_UseNet->setGeometry(16, 60, 16, 20);
  CB_UseNet->raise();

  Label1 = label(GB_Network, "Label1", QStringLiteral("Local IP (PC):"), 8, 16);
  Label2 = label(GB_Network, "Label2", QStringLiteral("Remote IP (Box):"), 8, 40);
  Label3 = label(GB_Serial, "Label3", QStringLiteral(" Port:"), 8, 8);

  Bt_StartStop = button(GroupBox2, "Bt_StartStop", QStringLiteral("Connect"), 0, true, true);
  Bt_Ping = button(GroupBox2, "Bt_Ping", QStringLiteral("Ping"), 64, false, false);
  Bt_FlashErase = button(GroupBox2, "Bt_FlashErase", QStringLiteral("Flash Erase"), 128, false, false);
  Bt_Flash = button(GroupBox2, "Bt_Flash", QStringLiteral("Flash"), 168, true, false);

  Label4 = label(GroupBox3, "Label4", QStringLiteral("Act.:"), 8, 5);
  Label5 = label(GroupBox3, "Label5", QStringLiteral("Status:"), 8, 28);
  Lb_Status = new QLabel(GroupBox3);
  Lb_Status->setObjectName(QStringLiteral("Lb_Status"));
  Lb_Status->setAlignment(Qt::AlignCenter);
  // The status line can carry text from the box; it is never to be read as markup.
  Lb_Status->setTextFormat(Qt::PlainText);
  place(Lb_Status, GroupBox3, 78, 25, 352, 17);

  Memo = new QPlainTextEdit(GroupBox4);
  Memo->setObjectName(QStringLiteral("Memo"));
  Memo->setReadOnly(true);
  Memo->setUndoRedoEnabled(false);  // a log needs no undo history, and a long one would cost
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  place(Memo, GroupBox4, 6, -2, 424, 203);

  Bt_Exit = button(GroupBox2, "Bt_Exit", QStringLiteral("Exit"), 384, true, true);
  CBox_IPs = dropDown(GB_Network, "CBox_IPs", 320, 9, 110);
  // Right-aligned in the space up to the address list, so its caption ends next to it.
  Label6 = label(GB_Network, "Label6", QStringLiteral("select one:"), 230, 14, 86);
  Label6->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  // Menus; their items are addressed by position, so the order below is fixed.
  Menu1 = menuBar();
  Menu1->setObjectName(QStringLiteral("Menu1"));
  Datei1 = Menu1->addMenu(QStringLiteral("&File"));
  Datei1->setObjectName(QStringLiteral("Datei1"));
  Exit1 = Datei1->addAction(QStringLiteral("E&xit"));
  Exit1->setObjectName(QStringLiteral("Exit1"));
  Language1 = Menu1->addMenu(QStringLiteral("&Language"));
  Language1->setObjectName(QStringLiteral("Language1"));
  English1 = languageItem(Language1, "English1", QStringLiteral("&English"), ":/flags/gb.png");
  English1->setChecked(true);
  German1 = languageItem(Language1, "German1", QStringLiteral("&German"), ":/flags/de.png");

  Bt_Flash2ndStage = button(GroupBox2, "Bt_Flash2ndStage", QStringLiteral("Flash 2nd Stage"), 208, false, false);
  Bt_Backup = button(GroupBox2, "Bt_Backup", QStringLiteral("Backup"), 241, false, false);
  DL_Save1.Title = QStringLiteral("Save as");
  Norwegian1 = languageItem(Language1, "Norwegian1", QStringLiteral("&Norwegian"), ":/flags/no.png");

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(10);  // stays off until the loader upload ends

  Turkish1 = languageItem(Language1, "Turkish1", QStringLiteral("&Turkish"), ":/flags/tr.png");
  Turkish1->setVisible(false);
  Spanish1 = languageItem(Language1, "Spanish1", QStringLiteral("&Spanish"), ":/flags/es.png");
  Spanish1->setVisible(false);
  Spanish1->setEnabled(false);

  ComComboBox1 = dropDown(GB_Serial, "ComComboBox1", 126, 1, 104);
  Portugese1 = languageItem(Language1, "Portugese1", QStringLiteral("&Portuguese"), ":/flags/pt.png");

  Extras1 = Menu1->addMenu(QStringLiteral("&Extras"));
  Extras1->setObjectName(QStringLiteral("Extras1"));
  NV91251 = Extras1->addMenu(QStringLiteral("nv380pvr,nv310+,nv9125"));
  NV91251->setObjectName(QStringLiteral("NV91251"));
  NVRecoverbadsectors = NV91251->addAction(QStringLiteral("recover bad sectors"));
  NVRecoverbadsectors->setObjectName(QStringLiteral("NVRecoverbadsectors"));
  NVRecoverbadsectors->setCheckable(true);

  Bt_FlashBMon = button(GroupBox2, "Bt_FlashBMon", QStringLiteral("Flash incl. BMon"), 336, false, true);

  // Menus are windows of their own and do not inherit the window's font.
  for (QMenu* m : {Datei1, Language1, Extras1, NV91251}) m->setFont(font());

  setWindowTitle(QString());
  Bt_StartStop->setFocus();
}

void TForm1::bindEvents() {
  auto guard = [this](auto handler) {
    return [this, handler] { Guarded(&dialogs_, [this, handler] { (this->*handler)(nullptr); }); };
  };
  connect(CB_UseNet, &QCheckBox::clicked, this, guard(&TForm1::Cb_UseNetClick));
  connect(Bt_StartStop, &QPushButton::clicked, this, guard(&TForm1::Bt_StartStopClick));
  connect(Bt_Exit, &QPushButton::clicked, this, guard(&TForm1::Bt_ExitClick));
  connect(Bt_FlashBMon, &QPushButton::clicked, this, guard(&TForm1::Bt_FlashBMonClick));
  connect(Bt_Flash, &QPushButton::clicked, this, guard(&TForm1::Bt_FlashClick));
  connect(Bt_Flash2ndStage, &QPushButton::clicked, this, guard(&TForm1::Bt_Flash2ndClick));
  connect(Bt_Ping, &QPushButton::clicked, this, guard(&TForm1::ButtonPingClick));
  connect(Bt_FlashErase, &QPushButton::clicked, this, guard(&TForm1::Bt_FlashEraseClick));
  connect(Bt_Backup, &QPushButton::clicked, this, guard(&TForm1::Bt_BackupClick));
  // activated comes from the user's choice only; selecting from the program stays silent.
  connect(CBox_IPs, &QComboBox::activated, this, guard(&TForm1::CBox_IPsSelect));
  connect(Exit1, &QAction::triggered, this, guard(&TForm1::Bt_ExitClick));
  connect(English1, &QAction::triggered, this, guard(&TForm1::English1Click));
  connect(German1, &QAction::triggered, this, guard(&TForm1::German1Click));
  connect(Norwegian1, &QAction::triggered, this, guard(&TForm1::Norwegian1Click));
  connect(Turkish1, &QAction::triggered, this, guard(&TForm1::Turkish1Click));
  connect(Spanish1, &QAction::triggered, this, guard(&TForm1::Spanish1Click));
  connect(Portugese1, &QAction::triggered, this, guard(&TForm1::Portugese1Click));
  connect(NVRecoverbadsectors, &QAction::triggered, this, [this] {
    // Qt flips a checkable item before its handler runs; the handler decides the mark itself.
    NVRecoverbadsectors->setChecked(!NVRecoverbadsectors->isChecked());
    Guarded(&dialogs_, [this] { NVRecoverbadsectorsClick(nullptr); });
  });
  connect(Timer1, &QTimer::timeout, this, guard(&TForm1::Timer1Timer));
  // The workflow buttons (Connect/Disconnect, Ping, Flash, Flash Erase, Backup, Flash 2nd
  // Stage) are bound where their workflows live.
}
