// Start-up, the form description, captions and the language menu, Exit and the close box.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "app/form_layout.h"
#include "app/memo_sink.h"
#include "app/model_table.h"
#include "httpflash/http_flash.h"
#include "link/log.h"
#include "texts/lang.h"
#include "window_fixture.h"

namespace {

std::vector<std::string> items(QComboBox* box) {
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(U8(box->itemText(i)));
  return out;
}

std::vector<QAction*> languageItems(TForm1* f) {
  const QList<QAction*> a = f->Language1->actions();
  return {a.begin(), a.end()};
}

std::vector<bool> checks(TForm1* f) {
  std::vector<bool> out;
  for (QAction* a : languageItems(f)) out.push_back(a->isChecked());
  return out;
}

}  // namespace

TEST_F(WindowTest, FirstStartWithoutSettings) {
  TForm1* f = start();
  EXPECT_TRUE(f->dialogs().shown.empty());
  EXPECT_FALSE(Terminated());
  EXPECT_TRUE(f->isVisible());

  EXPECT_EQ(items(f->ComComboBox1),
            (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}));
  EXPECT_EQ(f->ComComboBox1->currentIndex(), -1);
  EXPECT_FALSE(f->CB_UseNet->isChecked());

  EXPECT_EQ(items(f->CBox_IPs), addresses);
  EXPECT_EQ(f->CBox_IPs->currentIndex(), 0);
  EXPECT_EQ(U8(f->PcIP->text()), "192.168.1.5");
  EXPECT_EQ(U8(f->BoxIP->text()), "192.168.1.15");
  EXPECT_TRUE(NetAvailable);

  EXPECT_EQ(U8(f->windowTitle()), "Panvera Tavrix V1.3 PUBLIC BETA");
  EXPECT_EQ(U8(f->Bt_StartStop->text()), "Connect");
  EXPECT_EQ(checks(f), (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT_EQ(f->memoSink()->lineCount(), 0);
  EXPECT_TRUE(f->Memo->toPlainText().isEmpty());

  // Unchecked: the network fields are off, the check box itself stays usable.
  EXPECT_TRUE(f->CB_UseNet->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{f->PcIP, f->BoxIP, f->GB_Network, f->CBox_IPs})
    EXPECT_FALSE(w->isEnabled()) << U8(w->objectName());
  EXPECT_FALSE(f->Label1->isEnabled());  // greyed with its group box

  EXPECT_EQ(f->SerialPort != nullptr, true);
  EXPECT_NE(f->TCP1, nullptr);
  EXPECT_NE(f->UdpSock, nullptr);
  EXPECT_EQ(f->Tag, 0);
  EXPECT_EQ(f->Bt_StartStop->Tag, 0);
}

TEST_F(WindowTest, FormDescription) {
  TForm1* f = start();
  // Window: fixed 599 x 522 with the menu bar, no minimise or maximise button.
  EXPECT_EQ(f->size(), QSize(599, 522));
  EXPECT_EQ(f->minimumSize(), QSize(599, 522));
  EXPECT_EQ(f->maximumSize(), QSize(599, 522));
  EXPECT_FALSE(f->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(f->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(f->windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_EQ(f->font().families().value(0), QStringLiteral("times"));
  EXPECT_EQ(f->font().pixelSize(), 13);
  EXPECT_EQ(f->Memo->font().pixelSize(), 13);  // inherited
  EXPECT_EQ(f->Language1->font().pixelSize(), 13);
  EXPECT_FALSE(f->windowIcon().isNull());
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Centred before the frame is known, so the frame's width may shift it a little.
  EXPECT_LE((f->frameGeometry().center() - screenCentre).manhattanLength(), 8);
  EXPECT_EQ(f->windowIcon().availableSizes().size(), 3);

  // Containers, relative to the client area below the menu bar.
  struct Box { QWidget* w; QRect r; };
  for (const Box& b : std::vector<Box>{{f->GB_Serial, {8, 8, 440, 49}},
                                       {f->GB_Network, {8, 64, 440, 81}},
                                       {f->CB_UseNet, {16, 60, 16, 20}},
                                       {f->GroupBox3, {8, 152, 440, 65}},
                                       {f->GroupBox4, {8, 224, 441, 224}},
                                       {f->GroupBox2, {456, 8, 128, 440}}}) {
    EXPECT_EQ(b.w->parentWidget(), f->centralWidget()) << U8(b.w->objectName());
    EXPECT_EQ(b.w->geometry(), b.r) << U8(b.w->objectName());
  }
  EXPECT_EQ(f->centralWidget()->y(), f->Menu1->height());
  EXPECT_EQ(f->StatusBar1->height(), 20);
  EXPECT_EQ(f->StatusBar1->y() + 20, 522);

  // Children, relative to their group box's client area.
  struct Child { QWidget* w; QGroupBox* in; int x, y, width, height; };
  for (const Child& c : std::vector<Child>{
           {f->Label3, f->GB_Serial, 8, 8, -1, -1},
           {f->ComComboBox1, f->GB_Serial, 126, 1, 104, -1},
           {f->Label1, f->GB_Network, 8, 16, -1, -1},
           {f->PcIP, f->GB_Network, 126, 9, 96, -1},
           {f->Label2, f->GB_Network, 8, 40, -1, -1},
           {f->BoxIP, f->GB_Network, 126, 35, 96, -1},
           {f->Label6, f->GB_Network, 230, 14, -1, -1},
           {f->CBox_IPs, f->GB_Network, 320, 9, 110, -1},
           {f->Label4, f->GroupBox3, 8, 5, -1, -1},
           {f->PB_Progress, f->GroupBox3, 78, 1, 352, 18},
           {f->Label5, f->GroupBox3, 8, 28, -1, -1},
           {f->Lb_Status, f->GroupBox3, 78, 25, 352, 17},
           {f->Memo, f->GroupBox4, 6, -2, 424, 203},
           {f->Bt_StartStop, f->GroupBox2, 6, 0, 113, 25},
           {f->Bt_Ping, f->GroupBox2, 6, 64, 113, 25},
           {f->Bt_FlashErase, f->GroupBox2, 6, 128, 113, 25},
           {f->Bt_Flash, f->GroupBox2, 6, 168, 113, 25},
           {f->Bt_Flash2ndStage, f->GroupBox2, 6, 208, 113, 25},
           {f->Bt_Backup, f->GroupBox2, 6, 241, 113, 25},
           {f->Bt_FlashBMon, f->GroupBox2, 6, 336, 113, 25},
           {f->Bt_Exit, f->GroupBox2, 6, 384, 113, 25}}) {
    const QString name = c.w->objectName();
    EXPECT_EQ(c.w->parentWidget(), c.in) << U8(name);
    const QPoint at = c.w->pos() - GroupClientOrigin(c.in);
    EXPECT_EQ(at, QPoint(c.x, c.y)) << U8(name);
    // Nothing is cut off by its box's edge (the origin sits below the caption, inside the frame).
    EXPECT_TRUE(c.in->rect().contains(c.w->geometry())) << U8(name);
    EXPECT_GT(GroupClientOrigin(c.in).y(), 0);
    if (c.width > 0) {
      EXPECT_EQ(c.w->width(), c.width) << U8(name);
    }
    if (c.height > 0) {
      EXPECT_EQ(c.w->height(), c.height) << U8(name);
    }
  }

  // Initial states the form gives.
  struct State { QWidget* w; bool visible, enabled; };
  for (const State& s : std::vector<State>{{f->Bt_StartStop, true, true},
                                           {f->Bt_Ping, false, false},
                                           {f->Bt_FlashErase, false, false},
                                           {f->Bt_Flash, true, false},
                                           {f->Bt_Flash2ndStage, false, false},
                                           {f->Bt_Backup, false, false},
                                           {f->Bt_FlashBMon, false, true},
                                           {f->Bt_Exit, true, true}}) {
    EXPECT_EQ(s.w->isVisible(), s.visible) << U8(s.w->objectName());
    EXPECT_EQ(s.w->isEnabled(), s.enabled) << U8(s.w->objectName());
  }
  EXPECT_EQ(f->PB_Progress->minimum(), 0);
  EXPECT_EQ(f->PB_Progress->maximum(), 100);
  EXPECT_EQ(f->PB_Progress->value(), 0);
  EXPECT_TRUE(f->Memo->isReadOnly());
  EXPECT_NE(f->Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(f->Lb_Status->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(f->Lb_Status->alignment() & Qt::AlignVCenter);
  EXPECT_TRUE(f->Label6->alignment() & Qt::AlignRight);
  EXPECT_FALSE(f->ComComboBox1->isEditable());
  EXPECT_FALSE(f->CBox_IPs->isEditable());
  EXPECT_EQ(f->Timer1->interval(), 10);
  EXPECT_FALSE(f->Timer1->isActive());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f->StatusPanel(i)->text().isEmpty());
  EXPECT_EQ(f->StatusPanel(0)->width(), 120);
  EXPECT_EQ(f->StatusPanel(1)->width(), 50);
  EXPECT_EQ(f->StatusPanel(2)->width(), 599 - 170);  // the rest of the bar

  // Menus by position: File > Exit; Language > six items; Extras > submenu > option.
  const QList<QAction*> top = f->Menu1->actions();
  ASSERT_EQ(top.size(), 3);
  EXPECT_EQ(top[0]->menu(), f->Datei1);
  EXPECT_EQ(top[1]->menu(), f->Language1);
  EXPECT_EQ(top[2]->menu(), f->Extras1);
  EXPECT_EQ(f->Datei1->actions().value(0), f->Exit1);
  EXPECT_EQ(languageItems(f), (std::vector<QAction*>{f->English1, f->German1, f->Norwegian1,
                                                     f->Turkish1, f->Spanish1, f->Portugese1}));
  for (QAction* a : languageItems(f)) {
    EXPECT_TRUE(a->isCheckable());
    EXPECT_FALSE(a->icon().isNull()) << U8(a->objectName());
  }
  EXPECT_FALSE(f->Turkish1->isVisible());
  EXPECT_FALSE(f->Spanish1->isVisible());
  // A hidden item reads as disabled; shown, Turkish is usable and Spanish is not.
  f->Turkish1->setVisible(true);
  f->Spanish1->setVisible(true);
  EXPECT_TRUE(f->Turkish1->isEnabled());
  EXPECT_FALSE(f->Spanish1->isEnabled());
  EXPECT_EQ(f->Extras1->actions().value(0)->menu(), f->NV91251);
  EXPECT_EQ(f->NV91251->actions().value(0), f->NVRecoverbadsectors);
  EXPECT_TRUE(f->NVRecoverbadsectors->isCheckable());
  EXPECT_FALSE(f->NVRecoverbadsectors->isChecked());
}

// Each captioned control with its text id, English default and the blanks around it.
struct Caption {
  const char* name;
  std::function<QString(TForm1*)> get;
  int id;
  const char* def;
  const char* before;
  const char* after;
};

const std::vector<Caption>& captions() {
  static const std::vector<Caption> table = {
      {"Bt_StartStop", [](TForm1* f) { return f->Bt_StartStop->text(); }, 1, "Connect", "", ""},
      {"GB_Serial", [](TForm1* f) { return f->GB_Serial->title(); }, 35, "Serial", " ", " "},
      {"Label3", [](TForm1* f) { return f->Label3->text(); }, 36, "Port:", " ", ""},
      {"GB_Network", [](TForm1* f) { return f->GB_Network->title(); }, 37, "Use Network ", "         ", ""},
      {"Label1", [](TForm1* f) { return f->Label1->text(); }, 38, "Local IP (PC):", "", ""},
      {"Label2", [](TForm1* f) { return f->Label2->text(); }, 39, "Remote IP (Box):", "", ""},
      {"Label6", [](TForm1* f) { return f->Label6->text(); }, 40, "select one:", "", ""},
      {"GroupBox3", [](TForm1* f) { return f->GroupBox3->title(); }, 41, "Progress", " ", " "},
      {"Label4", [](TForm1* f) { return f->Label4->text(); }, 42, "Act.:", "", ""},
      {"Label5", [](TForm1* f) { return f->Label5->text(); }, 43, "Status:", "", ""},
      {"Bt_FlashErase", [](TForm1* f) { return f->Bt_FlashErase->text(); }, 44, "Flash Erase", "", ""},
      {"Bt_Flash", [](TForm1* f) { return f->Bt_Flash->text(); }, 45, "Flash", "", ""},
      {"Bt_Exit", [](TForm1* f) { return f->Bt_Exit->text(); }, 46, "Exit", "", ""},
      {"GroupBox2", [](TForm1* f) { return f->GroupBox2->title(); }, 47, "Command", " ", " "},
      {"Dl_Open1", [](TForm1* f) { return f->Dl_Open1.Title; }, 82, "Select Image to flash", "", ""},
      {"DL_Save1", [](TForm1* f) { return f->DL_Save1.Title; }, 83, "Save as", "", ""},
      {"File", [](TForm1* f) { return f->Menu1->actions()[0]->text(); }, 50, "&File", "", ""},
      {"Exit1", [](TForm1* f) { return f->Exit1->text(); }, 51, "E&xit", "", ""},
      {"Language", [](TForm1* f) { return f->Menu1->actions()[1]->text(); }, 52, "&Language", "", ""},
      {"Extras", [](TForm1* f) { return f->Menu1->actions()[2]->text(); }, 85, "&Extras", "", ""},
      {"English1", [](TForm1* f) { return f->English1->text(); }, 53, "&English", "", ""},
      {"German1", [](TForm1* f) { return f->German1->text(); }, 54, "&German", "", ""},
      {"Norwegian1", [](TForm1* f) { return f->Norwegian1->text(); }, 5, "&Norwegian", "", ""},
      {"Turkish1", [](TForm1* f) { return f->Turkish1->text(); }, 74, "&Turkish", "", ""},
      {"Spanish1", [](TForm1* f) { return f->Spanish1->text(); }, 75, "&Spanish", "", ""},
      {"Portugese1", [](TForm1* f) { return f->Portugese1->text(); }, 84, "&Portuguese", "", ""},
      {"NV91251", [](TForm1* f) { return f->NV91251->title(); }, 86, "nv380pvr,nv310+,nv9125", "", ""},
      {"NVRecoverbadsectors", [](TForm1* f) { return f->NVRecoverbadsectors->text(); }, 87,
       "recover bad sectors", "", ""},
  };
  return table;
}

TEST_F(WindowTest, LanguageSwitchRecaptionsWhatHasATextId) {
  TForm1* f = start();
  f->Bt_Ping->setText(QStringLiteral("Ping"));
  const QString title = f->windowTitle();
  f->SetStatusPanel(0, "box type: NV310");
  f->Lb_Status->setText(QStringLiteral("status"));

  const std::vector<std::function<void()>> handlers = {
      [f] { f->English1Click(nullptr); },   [f] { f->German1Click(nullptr); },
      [f] { f->Norwegian1Click(nullptr); }, [f] { f->Turkish1Click(nullptr); },
      [f] { f->Spanish1Click(nullptr); },   [f] { f->Portugese1Click(nullptr); }};
  for (int lang : {1, 2, 5, 3, 4, 0}) {
    handlers[lang]();
    ASSERT_EQ(CurLang, lang);
    for (const Caption& c : captions()) {
      const std::string expected = c.before + Lang(c.id, c.def) + c.after;
      EXPECT_EQ(U8(c.get(f)), expected) << c.name << " in language " << lang;
    }
    std::vector<bool> want(6, false);
    want[lang] = true;
    EXPECT_EQ(checks(f), want) << "language " << lang;
    // Fixed captions and what the workflows show stay as they are.
    EXPECT_EQ(U8(f->Bt_Ping->text()), "Ping");
    EXPECT_EQ(U8(f->Bt_Flash2ndStage->text()), "Flash 2nd Stage");
    EXPECT_EQ(U8(f->Bt_Backup->text()), "Backup");
    EXPECT_EQ(U8(f->Bt_FlashBMon->text()), "Flash incl. BMon");
    EXPECT_EQ(U8(f->GroupBox4->title()), " Log: ");
    EXPECT_EQ(f->windowTitle(), title);
    EXPECT_EQ(U8(f->StatusPanel(0)->text()), "box type: NV310");
    EXPECT_EQ(U8(f->Lb_Status->text()), "status");
  }
}

TEST_F(WindowTest, GermanAndNorwegianCaptionsFromTheMenu) {
  TForm1* f = start();
  f->German1->trigger();
  EXPECT_EQ(U8(f->Bt_StartStop->text()), "Verbinden");
  EXPECT_EQ(U8(f->Bt_FlashErase->text()), "Flash löschen");
  EXPECT_EQ(U8(f->Bt_Flash->text()), "Box flashen");
  EXPECT_EQ(U8(f->Menu1->actions()[0]->text()), "&Datei");
  EXPECT_EQ(U8(f->Exit1->text()), "&Beenden");
  EXPECT_EQ(U8(f->Turkish1->text()), "&Türkisch");
  EXPECT_EQ(U8(f->Portugese1->text()), "&Portugisisch");
  f->Norwegian1->trigger();
  EXPECT_EQ(U8(f->Menu1->actions()[1]->text()), "&Språk");
  EXPECT_EQ(U8(f->Menu1->actions()[2]->text()), "&Extras");  // Norwegian has no text 85
  // Clicking the item that is already checked keeps it checked.
  f->Norwegian1->trigger();
  EXPECT_TRUE(f->Norwegian1->isChecked());
  EXPECT_EQ(CurLang, 2);
}

TEST_F(WindowTest, PortugueseChecksOnlyItsItem) {
  TForm1* f = start();
  f->German1->trigger();
  f->Portugese1->trigger();
  EXPECT_EQ(checks(f), (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_EQ(CurLang, 5);
}

TEST_F(WindowTest, StoredTurkishOrSpanishShowsNoVisibleItemChecked) {
  for (const auto& [code, lang, fileMenu] : std::vector<std::tuple<std::string, int, std::string>>{
           {"TUR", 3, "&Dosya"}, {"SPA", 4, "&File"}}) {
    storeValues({{"Language", code}});
    TForm1* f = start();
    EXPECT_EQ(CurLang, lang);
    EXPECT_EQ(U8(f->Menu1->actions()[0]->text()), fileMenu);
    for (QAction* a : languageItems(f)) {
      if (a->isVisible()) {
        EXPECT_FALSE(a->isChecked()) << code << " " << U8(a->objectName());
      }
    }
    EXPECT_TRUE(languageItems(f)[lang]->isChecked());
    stop();
  }
}

TEST_F(WindowTest, GermanChosenInTheMenuIsStoredAndShownAtTheNextStart) {
  start()->German1->trigger();
  EXPECT_FALSE(exists(kSettingsFile));  // nothing is stored before the window goes
  Form1->Bt_Exit->click();
  EXPECT_TRUE(Terminated());
  stop();
  EXPECT_EQ(storedValue("Language"), "GER");

  TForm1* f = start();
  EXPECT_EQ(CurLang, 1);
  EXPECT_TRUE(f->German1->isChecked());
  EXPECT_FALSE(f->English1->isChecked());
  EXPECT_EQ(U8(f->Bt_StartStop->text()), "Verbinden");
}

TEST_F(WindowTest, CloseBoxRequestsTerminationAndTheSettingsAreSavedAtDestruction) {
  TForm1* f = start();
  f->Portugese1->trigger();
  EXPECT_FALSE(f->close());  // the window stays until the event loop has ended
  EXPECT_TRUE(Terminated());
  EXPECT_TRUE(f->isVisible());
  stop();
  EXPECT_EQ(storedValue("Language"), "POR");
}

TEST_F(WindowTest, FileExitRequestsTermination) {
  start()->Exit1->trigger();
  EXPECT_TRUE(Terminated());
}

TEST_F(WindowTest, PortList) {
  struct Case {
    const char* what;
    std::function<std::string()> list;
    std::vector<std::string> devices;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"only the fixed names", nullptr, {},
       {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}},
      {"ttyUSB1 exists", nullptr, {"/dev/ttyUSB1"},
       {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB1"}},
      {"ttyUSB9 and ttyUSB0 exist", nullptr, {"/dev/ttyUSB9", "/dev/ttyUSB0"},
       {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0", "/dev/ttyUSB9"}},
      {"an unsorted library list is sorted", [] { return std::string("/dev/ttyS3,/dev/ttyS1,/dev/ttyS2"); },
       {}, {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    TForm1::PortListSource = c.list;
    TForm1::DeviceExists = [&](const std::string& name) {
      asked.push_back(name);
      return std::find(c.devices.begin(), c.devices.end(), name) != c.devices.end();
    };
    TForm1* f = start();
    EXPECT_EQ(items(f->ComComboBox1), c.want) << c.what;
    EXPECT_EQ(f->ComComboBox1->currentIndex(), -1) << c.what;
    ASSERT_EQ(asked.size(), 10u) << c.what;
    EXPECT_EQ(asked.front(), "/dev/ttyUSB0");
    EXPECT_EQ(asked.back(), "/dev/ttyUSB9");
    stop();
  }
}

TEST_F(WindowTest, NoSerialPortListAbortsAndSavesNothing) {
  for (bool hadFile : {false, true}) {
    if (hadFile) storeValues({{"Language", "NOR"}, {"PCIP", "10.0.0.7"}});
    const std::string before = hadFile ? readFile(kSettingsFile) : "";
    TForm1::PortListSource = [] { return std::string(); };
    TForm1* f = start();
    EXPECT_EQ(f->Tag, -99);
    EXPECT_FALSE(f->isVisible());
    EXPECT_TRUE(Terminated());
    ASSERT_EQ(f->dialogs().shown.size(), 1u);
    EXPECT_EQ(f->dialogs().shown[0].kind, Dialogs::Kind::Error);
    EXPECT_EQ(U8(f->dialogs().shown[0].text), "ERROR: can't find any COM ports - aborting!");
    EXPECT_EQ(f->UdpSock, nullptr);  // creation stopped before the UDP socket
    EXPECT_TRUE(f->windowTitle().isEmpty());
    f->German1Click(nullptr);  // a language change would be saved by an ordinary exit
    stop();
    EXPECT_EQ(exists(kSettingsFile), hadFile);
    if (hadFile) {
      EXPECT_EQ(readFile(kSettingsFile), before);
    }
  }
}

TEST_F(WindowTest, UseNetWithoutAnAddressKeepsTheNetworkFieldsDisabled) {
  storeValues({{"UseNetwork", "True"}});
  addresses.clear();
  TForm1* f = start();
  EXPECT_TRUE(f->CB_UseNet->isChecked());
  EXPECT_FALSE(NetAvailable);
  for (int click = 0; click < 2; ++click) {
    for (QWidget* w : std::initializer_list<QWidget*>{f->PcIP, f->BoxIP, f->GB_Network, f->CBox_IPs})
      EXPECT_FALSE(w->isEnabled()) << U8(w->objectName()) << " after " << click << " clicks";
    f->CB_UseNet->click();
  }
}

TEST_F(WindowTest, UseNetClickFollowsTheCheckBoxWhenAnAddressExists) {
  TForm1* f = start();
  f->CB_UseNet->click();
  for (QWidget* w : std::initializer_list<QWidget*>{f->PcIP, f->BoxIP, f->GB_Network, f->CBox_IPs})
    EXPECT_TRUE(w->isEnabled()) << U8(w->objectName());
  EXPECT_TRUE(f->Label2->isEnabled());
  // A disabled check box counts as unchecked for the fields (Connect disables it).
  f->CB_UseNet->setEnabled(false);
  f->Cb_UseNetClick(nullptr);
  EXPECT_FALSE(f->PcIP->isEnabled());
  EXPECT_TRUE(f->CB_UseNet->isChecked());
  EXPECT_FALSE(f->GB_Network->isEnabled());
}

TEST_F(WindowTest, SelectingAnAddressProposesTheBoxAddress) {
  TForm1* f = start();
  f->CB_UseNet->click();
  f->BoxIP->setText(QStringLiteral("10.0.0.99"));
  // Selecting from the program does not propose anything; the user's choice does.
  f->CBox_IPs->setCurrentIndex(1);
  EXPECT_EQ(U8(f->BoxIP->text()), "10.0.0.99");
  emit f->CBox_IPs->activated(1);  // as the user's choice of the entry it shows
  EXPECT_EQ(U8(f->PcIP->text()), "10.0.0.7");
  EXPECT_EQ(U8(f->BoxIP->text()), "10.0.0.17");
  f->CBox_IPs->setCurrentIndex(-1);
  f->CBox_IPsSelect(nullptr);  // nothing selected: nothing changes
  EXPECT_EQ(U8(f->PcIP->text()), "10.0.0.7");
}

TEST_F(WindowTest, LinkHostShowsWhatTheLinkReports) {
  TForm1* f = start();
  EXPECT_EQ(LinkGetHost(), static_cast<LinkHost*>(f));
  f->setStatusLine("Box attached and ready");
  EXPECT_EQ(U8(f->Lb_Status->text()), "Box attached and ready");
  f->setTransferPanel("512 kb/s");
  EXPECT_EQ(U8(f->StatusPanel(2)->text()), "512 kb/s");
  EXPECT_TRUE(f->StatusPanel(1)->text().isEmpty());
  f->setProgress(42);
  EXPECT_EQ(f->PB_Progress->value(), 42);
  f->setProgress(1000);  // beyond the end: held there, not ignored
  EXPECT_EQ(f->PB_Progress->value(), 100);
  f->Timer1->start();
  f->timer1Off();
  EXPECT_FALSE(f->Timer1->isActive());
  f->Bt_Ping->setEnabled(true);
  f->disablePingButton();
  EXPECT_FALSE(f->Bt_Ping->isEnabled());
  f->CB_UseNet->setChecked(true);
  EXPECT_TRUE(f->useNetChecked());
  EXPECT_EQ(f->pcIpText(), "192.168.1.5");
  EXPECT_EQ(f->boxIpText(), "192.168.1.15");
  EXPECT_FALSE(f->running());
  stop();
  EXPECT_EQ(LinkGetHost(), nullptr);
}

// The text table's texts come in the locale's encoding; the window must still show them right.
TEST_F(WindowTest, GermanShowsRightUnderALatin1Locale) {
  QTemporaryDir locales;
  const std::string dir = locales.path().toStdString();
  if (std::system(("localedef -c -i de_DE -f ISO-8859-1 '" + dir + "/de_DE.ISO-8859-1' >/dev/null 2>&1").c_str()) != 0)
    FAIL() << "localedef cannot build a Latin-1 locale (its sources come with the Debian "
              "package locales)";
  setenv("LOCPATH", dir.c_str(), 1);
  struct Restore {
    ~Restore() {
      setlocale(LC_ALL, "C.UTF-8");
      unsetenv("LOCPATH");
    }
  } restore;
  ASSERT_NE(setlocale(LC_ALL, "de_DE.ISO-8859-1"), nullptr) << "the Latin-1 locale does not load";

  storeValues({{"Language", "GER"}});
  TForm1* f = start();
  EXPECT_EQ(Lang(44, "Flash Erase"), "Flash l\xf6schen");  // one byte for the o with umlaut
  EXPECT_EQ(U8(f->Bt_FlashErase->text()), "Flash löschen");
  EXPECT_EQ(U8(f->Turkish1->text()), "&Türkisch");
  Log(LOG_USER, Lang(44, "Flash Erase"), true);
  EXPECT_EQ(f->memoSink()->line(0), "Flash löschen");
  EXPECT_EQ(f->pcIpText(), "192.168.1.5");
  stop();
}

// Panel 2 carries the transfer texts: the upload's rate and time left, the download's byte
// count. It takes what panels 0 and 1 leave of the status bar, and the longest of its texts
// shows whole in every language, in the window's font.
TEST_F(WindowTest, TransferPanelShowsTheLongestTransferTextWhole) {
  TForm1* f = start();
  ASSERT_TRUE(f->isVisible());
  QLabel* const p2 = f->StatusPanel(2);
  EXPECT_EQ(f->StatusPanel(0)->geometry().left(), 0);
  EXPECT_EQ(f->StatusPanel(1)->geometry().left(), 120);
  EXPECT_EQ(p2->geometry().left(), 170);
  EXPECT_EQ(p2->geometry().right(), f->StatusBar1->width() - 1) << "up to the bar's right end";
  EXPECT_EQ(p2->font(), f->font());

  // The longest figures that can come up. An image is never larger than the largest OS area
  // (32 MiB), and the rate is first shown after a whole second: up to 32768 kb/s, five
  // digits, as an upload over TCP or to the simulator on loopback reaches; the time left is
  // then under a minute. The time left is longest when the first block took the longest
  // wait a block may take, the HTTP upload's 20 seconds: 10922 minutes at 0 kb/s.
  const int64_t size = FindModel("NV9125")->NV_FLASHOSSIZE;
  ASSERT_EQ(size, 0x2000000);
  const std::vector<std::string> fast = {"32768 kb/s", "00 "};
  const std::vector<std::string> stalled = {"(0 kb/s)", "10922 "};
  const char* const langs[] = {"English", "German",  "Norwegian",
                               "Turkish", "Spanish", "Portuguese"};
  for (uint8_t lang = 0; lang < 6; ++lang) {
    CurLang = lang;
    struct Case {
      std::string text;
      std::vector<std::string> holds;  // what shows the figures are the intended ones
    };
    for (const Case& c :
         {Case{HttpRateText(size, size, 1), fast}, Case{HttpRateText(1024, size, 20), stalled},
          Case{" Bytes=" + std::to_string(size - 10240), {" Bytes=33544192"}}}) {
      for (const std::string& h : c.holds) ASSERT_NE(c.text.find(h), std::string::npos) << c.text;
      f->setTransferPanel(c.text);
      EXPECT_EQ(U8(p2->text()), c.text);
      // What the label needs to show its text whole: frame, indent and the text itself.
      EXPECT_LE(p2->sizeHint().width(), p2->width()) << langs[lang] << ": " << c.text;
      EXPECT_LE(p2->fontMetrics().height(), p2->contentsRect().height()) << "descenders too";
    }
  }
  CurLang = 0;
}

// The transfers show their figures in panel 2 and the bar while the line waits for them, so
// a new text must repaint just its own panel, never the whole status bar.
TEST_F(WindowTest, ANewTransferTextRepaintsOnlyItsPanel) {
  TForm1* f = start();
  ASSERT_TRUE(f->isVisible());
  struct PaintCount : QObject {
    std::map<QObject*, int> paints;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints[o];
      return false;
    }
  } count;
  for (int i = 0; i < 3; ++i) f->StatusPanel(i)->installEventFilter(&count);
  f->PB_Progress->installEventFilter(&count);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // the first paint is done
  count.paints.clear();

  f->setProgress(50);
  for (const std::string text : {" Bytes=65536", " Bytes=1048576", ""}) {
    f->setTransferPanel(text);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  EXPECT_GE(count.paints[f->StatusPanel(2)], 3);
  EXPECT_GE(count.paints[f->PB_Progress], 1);
  EXPECT_EQ(count.paints[f->StatusPanel(0)], 0);
  EXPECT_EQ(count.paints[f->StatusPanel(1)], 0);
}

// The bar keeps a picture of its groove between repaints; it must look exactly as a bar
// that draws everything each time, at every position, and after whatever the groove is drawn
// from has changed.
TEST_F(WindowTest, TheProgressBarLooksAsThePlainStyleDrawsIt) {
  TForm1* f = start();
  QProgressBar* const bar = f->PB_Progress;
  auto* plain = new QProgressBar(bar->parentWidget());
  plain->setTextVisible(false);
  plain->setGeometry(bar->geometry());
  plain->show();
  auto same = [&](const char* what) {
    plain->setRange(bar->minimum(), bar->maximum());
    plain->setValue(bar->value());
    plain->setEnabled(bar->isEnabled());
    // Drawn into an image, as the window's own pixels are; twice, the second time from
    // what the first kept.
    auto picture = [](QWidget* w) {
      QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      w->render(&image);
      return image;
    };
    const QImage want = picture(plain);
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(picture(bar) == want) << what << " at " << bar->value() << ", drawing " << i;
  };
  bar->setRange(0, 1 << 20);
  for (int v : {0, 1, 11264, 300000, 524288, 1048000, 1 << 20}) {
    bar->setValue(v);
    same("plain");
  }
  bar->setValue(400000);
  bar->setEnabled(false);
  same("disabled");
  bar->setEnabled(true);
  same("enabled again");
  // The groove's fill alone, on the same background; then the background too.
  QPalette pal = plain->palette();
  pal.setColor(QPalette::Base, Qt::yellow);
  bar->setPalette(pal);
  plain->setPalette(pal);
  same("another fill");
  pal.setColor(QPalette::Window, Qt::darkBlue);
  bar->setPalette(pal);
  plain->setPalette(pal);
  same("another background");
  bar->setGeometry(bar->x(), bar->y(), 200, 30);
  plain->setGeometry(bar->geometry());
  same("another size");
  delete plain;
}
