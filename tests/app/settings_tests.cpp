// The five settings: what a start makes of the stored values, what an exit stores, and a
// damaged "reg.xml" or interface table at start.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/memo_sink.h"
#include "window_fixture.h"

namespace {

// One start of the window: the stored values and the PC's addresses go in, the remaining fields
// are what the window must show. The cases are filled by position, so the order of the fields
// matters. A selectedIp of -1 means no entry is selected, and lang is the expected CurLang.
struct LoadCase {
  const char* what;
  std::map<std::string, std::string> stored;
  std::vector<std::string> addresses;
  std::string port;  // selected port text, "" for none
  bool useNet;
  std::string pcIp, boxIp;
  int selectedIp;
  int lang;
};

}  // namespace

TEST_F(WindowTest, LoadRules) {
  const std::vector<std::string> two = {"192.168.1.5", "10.0.0.7"};
  const std::vector<LoadCase> cases = {
      {"stored PC address listed: kept with a hand-typed box address",
       {{"PCIP", "10.0.0.7"}, {"BoxIP", "10.0.0.99"}}, two, "", false, "10.0.0.7", "10.0.0.99", 1, 0},
      {"stored PC address no longer listed: first address, derived box address",
       {{"PCIP", "172.16.0.1"}, {"BoxIP", "172.16.0.2"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"stored PC address on a PC without an address: both empty",
       {{"PCIP", "172.16.0.1"}, {"BoxIP", "172.16.0.2"}}, {}, "", false, "", "", -1, 0},
      {"box address without a PC address: dropped",
       {{"BoxIP", "1.2.3.4"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"UseNetwork True", {{"UseNetwork", "True"}}, two, "", true, "192.168.1.5", "192.168.1.15", 0, 0},
      {"UseNetwork true", {{"UseNetwork", "true"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"UseNetwork TRUE", {{"UseNetwork", "TRUE"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"UseNetwork False", {{"UseNetwork", "False"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"Language GER", {{"Language", "GER"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 1},
      {"Language POR", {{"Language", "POR"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 5},
      {"Language eng", {{"Language", "eng"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      // The code is compared exactly: German's in lower case is no code.
      {"Language ger", {{"Language", "ger"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"Language of no row", {{"Language", "FRA"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"ComPort listed", {{"ComPort", "/dev/ttyS2"}}, two, "/dev/ttyS2", false, "192.168.1.5", "192.168.1.15", 0, 0},
      {"ComPort vanished", {{"ComPort", "/dev/ttyUSB7"}}, two, "", false, "192.168.1.5", "192.168.1.15", 0, 0},
  };
  for (const LoadCase& c : cases) {
    // The stop at the end of the previous case wrote a settings file, whose values would otherwise
    // leak into this case.
    std::remove(kSettingsFile);
    storeValues(c.stored);
    // Has to be set before start, which builds the address list.
    addresses = c.addresses;
    TForm1* f = start();
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(f->dialogs().shown.empty());
    EXPECT_EQ(U8(f->ComComboBox1->currentText()), c.port);
    EXPECT_EQ(f->CB_UseNet->isChecked(), c.useNet);
    EXPECT_EQ(U8(f->PcIP->text()), c.pcIp);
    EXPECT_EQ(U8(f->BoxIP->text()), c.boxIp);
    EXPECT_EQ(f->CBox_IPs->currentIndex(), c.selectedIp);
    EXPECT_EQ(CurLang, c.lang);
    // Depends on the address list alone, whatever the check box says. The PC field needs both: a
    // ticked box and at least one address.
    EXPECT_EQ(NetAvailable, !c.addresses.empty());
    EXPECT_EQ(f->PcIP->isEnabled(), c.useNet && !c.addresses.empty());
    stop();
  }
}

// Changes all five settings, exits, and starts again from what was stored. A second exit with
// emptied fields then shows which values are left alone.
TEST_F(WindowTest, SaveRulesAndRoundTrip) {
  TForm1* f = start();
  f->ComComboBox1->setCurrentIndex(f->ComComboBox1->findText(QStringLiteral("/dev/ttyS1")));
  f->CB_UseNet->click();
  choose(f->CBox_IPs, 1);
  // Comes after the selection because selecting an address overwrites this field with the
  // proposal, here 10.0.0.17. 42 differs from that, so the checks can tell a kept value from a
  // derived one.
  f->BoxIP->setText(QStringLiteral("10.0.0.42"));  // typed by hand
  f->Norwegian1->trigger();
  stop();
  EXPECT_EQ(storedValue("ComPort"), "/dev/ttyS1");
  EXPECT_EQ(storedValue("UseNetwork"), "True");
  EXPECT_EQ(storedValue("PCIP"), "10.0.0.7");
  EXPECT_EQ(storedValue("BoxIP"), "10.0.0.42");
  EXPECT_EQ(storedValue("Language"), "NOR");

  f = start();
  EXPECT_EQ(U8(f->ComComboBox1->currentText()), "/dev/ttyS1");
  EXPECT_TRUE(f->CB_UseNet->isChecked());
  EXPECT_TRUE(f->PcIP->isEnabled());
  EXPECT_EQ(U8(f->PcIP->text()), "10.0.0.7");
  EXPECT_EQ(f->CBox_IPs->currentIndex(), 1);
  EXPECT_EQ(U8(f->BoxIP->text()), "10.0.0.42");
  EXPECT_TRUE(f->Norwegian1->isChecked());

  // Emptied fields and no port keep what the store held; UseNetwork is always written.
  f->PcIP->clear();
  f->BoxIP->clear();
  f->ComComboBox1->setCurrentIndex(-1);
  // The box was ticked after the restart, so this click turns it off and the exit must store
  // False.
  f->CB_UseNet->click();
  stop();
  EXPECT_EQ(storedValue("ComPort"), "/dev/ttyS1");
  EXPECT_EQ(storedValue("UseNetwork"), "False");
  EXPECT_EQ(storedValue("PCIP"), "10.0.0.7");
  EXPECT_EQ(storedValue("BoxIP"), "10.0.0.42");
}

TEST_F(WindowTest, FirstExitStoresOnlyWhatIsSet) {
  addresses.clear();
  start();
  stop();
  EXPECT_EQ(storedValue("ComPort"), "<none>");
  EXPECT_EQ(storedValue("UseNetwork"), "False");
  EXPECT_EQ(storedValue("PCIP"), "<none>");
  EXPECT_EQ(storedValue("BoxIP"), "<none>");
  EXPECT_EQ(storedValue("Language"), "ENG");
}

// The first file breaks off inside a tag. The second is well-formed, but holds a number where text
// is expected, between a valid port and a valid language.
TEST_F(WindowTest, UnreadableSettingsFileIsReportedOnceAndKept) {
  struct Case { const char* what; std::string content; };
  const std::vector<Case> cases = {
      {"not well-formed", "<registry><key path=\"\\Software\\NorvaSystems\\Tavrix\"><value name="},
      {"a value that is not text",
       "<registry><key root=\"HKEY_CURRENT_USER\" path=\"\\Software\\NorvaSystems\\Tavrix\">"
       "<value name=\"ComPort\" type=\"string\">/dev/ttyS2</value>"
       "<value name=\"UseNetwork\" type=\"dword\">1</value>"
       "<value name=\"Language\" type=\"string\">GER</value></key></registry>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the copy left by the previous case, so the comparison below sees the one made by
    // this start.
    std::remove("reg.xml.bad");
    writeFile(kSettingsFile, c.content);
    TForm1* f = start();
    ASSERT_EQ(f->dialogs().shown.size(), 1u);
    EXPECT_EQ(f->dialogs().shown[0].kind, Dialogs::Kind::Error);
    const std::string text = U8(f->dialogs().shown[0].text);
    EXPECT_NE(text.find("reg.xml"), std::string::npos) << text;
    EXPECT_NE(text.find("reg.xml.bad"), std::string::npos) << text;
    // The form's defaults, and a window built to the end.
    EXPECT_EQ(f->ComComboBox1->currentIndex(), -1);
    EXPECT_FALSE(f->CB_UseNet->isChecked());
    // The second file does name GER and a port, yet neither is applied: one bad value discards the
    // whole file, not just itself.
    EXPECT_EQ(CurLang, 0);
    EXPECT_EQ(U8(f->Bt_StartStop->text()), "Connect");
    EXPECT_EQ(U8(f->windowTitle()), "Panvera Tavrix V1.3 PUBLIC BETA");
    EXPECT_EQ(U8(f->PcIP->text()), "192.168.1.5");
    EXPECT_TRUE(f->isVisible());
    // The damaged file is moved, not copied: its content is now under the .bad name and the
    // original name is free.
    EXPECT_EQ(readFile("reg.xml.bad"), c.content);
    EXPECT_FALSE(exists(kSettingsFile));
    // A language other than the default proves that the value read back after the exit was written
    // by that exit.
    f->German1->trigger();
    stop();
    // The exit writes a fresh file; the damaged one stays as it was.
    EXPECT_EQ(storedValue("Language"), "GER");
    EXPECT_EQ(readFile("reg.xml.bad"), c.content);
  }
}

TEST_F(WindowTest, UnreadableInterfaceTableIsReportedAndStartUpGoesOn) {
  storeValues({{"PCIP", "192.168.1.5"}, {"BoxIP", "192.168.1.15"}, {"UseNetwork", "True"}});
  // With no address source set, the window reads the table at NetDevPath, and here that path does
  // not exist.
  TForm1::AddressSource = nullptr;
  TForm1::NetDevPath = path("no-such-dev");
  TForm1* f = start();
  ASSERT_EQ(f->dialogs().shown.size(), 1u);
  EXPECT_EQ(f->dialogs().shown[0].kind, Dialogs::Kind::Error);
  EXPECT_NE(U8(f->dialogs().shown[0].text).find("no-such-dev"), std::string::npos)
      << U8(f->dialogs().shown[0].text);
  EXPECT_FALSE(NetAvailable);
  EXPECT_EQ(f->CBox_IPs->count(), 0);
  EXPECT_TRUE(f->PcIP->text().isEmpty());
  EXPECT_TRUE(f->BoxIP->text().isEmpty());
  // The steps after the address list ran.
  EXPECT_TRUE(f->CB_UseNet->isChecked());
  // UseNetwork was restored as True, but without an address the field and the network group stay
  // disabled.
  EXPECT_FALSE(f->PcIP->isEnabled());
  EXPECT_FALSE(f->GB_Network->isEnabled());
  EXPECT_EQ(f->memoSink()->lineCount(), 0);
  EXPECT_TRUE(f->isVisible());
  EXPECT_EQ(U8(f->windowTitle()), "Panvera Tavrix V1.3 PUBLIC BETA");
  EXPECT_FALSE(Terminated());
  stop();
  // The stored addresses were dropped at start, but an exit does not forget them.
  EXPECT_EQ(storedValue("PCIP"), "192.168.1.5");
}

// Unlike a missing table, one that lists just the loopback is valid input: the address list is
// empty and no error box appears.
TEST_F(WindowTest, AddressesFromAnInterfaceTableFixture) {
  // The loopback interface only: no address, whatever this machine has.
  writeFile(path("dev-lo"),
            "Inter-|   Receive\n face |bytes\n    lo:  1 2 3\n");
  TForm1::AddressSource = nullptr;
  TForm1::NetDevPath = path("dev-lo");
  TForm1* f = start();
  EXPECT_TRUE(f->dialogs().shown.empty());
  EXPECT_FALSE(NetAvailable);
  EXPECT_EQ(f->CBox_IPs->count(), 0);
  EXPECT_TRUE(f->PcIP->text().isEmpty());
}
