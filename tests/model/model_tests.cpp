// The model table on the real window: GetLoader's image, LoaderConfig and trailer, the
// button rules, and the bad-sector option.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/box_info.h"
#include "app/form1.h"
#include "app/loaders/loaders.h"
#include "app/model_table.h"
#include "link/context.h"
#include "link/log.h"
#include "texts/lang.h"

namespace {

// Bitwise CRC-32/JAMCRC, independent of the link's table-driven routine.
uint32_t jamcrc(const uint8_t* p, size_t n) {
  // Checks the trailer against arithmetic of the test's own. With no final inversion, the nine
  // digits 123456789 give 0x340BC6D9 where plain CRC-32 gives 0xCBF43926.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c;
}

// Collects log output in memory. addLine opens an empty line and appendToLastLine extends it, so
// appending needs a line to be there; hasLine tells the logger whether one is.
class CaptureSink : public LogSink {
 public:
  bool hasLine() const override { return !lines.empty(); }
  void addLine() override { lines.emplace_back(); }
  void appendToLastLine(const std::string& text) override { lines.back() += text; }
  // Compares whole lines, so a line with a time stamp in front is not found here; those go through
  // countMatching, which finds the pattern anywhere in a line unless it is anchored.
  bool has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  int countMatching(const std::string& pattern) const {
    const QRegularExpression re(QString::fromStdString(pattern));
    int n = 0;
    for (const auto& l : lines)
      if (re.match(QString::fromStdString(l)).hasMatch()) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

const char kText89Line[] = R"(^\d\d:\d\d:\d\d\.\d\d\d Enabled recovery of bad sectors$)";
const char kText88[] =
    "This option applies to nv380pvr, nv310+ and nv9125 ONLY and has absolutely NO effect on other "
    "models!\r\n\r\nPlease use this option only if the support at norva-systems told you "
    "so.\r\n\r\n"
    "Do you really want to recover bad sectors?";

// Two digits per byte and one space between, none at the end: byte i starts at character 3 * i and
// n bytes take 3 * n - 1 characters. The address test cuts its pieces by that rule.
std::string bytesHex(const uint8_t* p, int n) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += hex[p[i] >> 4];
    s += hex[p[i] & 15];
  }
  return s;
}

struct Embedded {
  const uint8_t* data;
  int32_t size;
  int32_t placeholderAt;  // -1: none
};

// The expected image, kept apart from the model table under test. NV310, NV42xx and KESTO 480
// share the last line, and so would a misspelt name.
Embedded embeddedFor(const std::string& model) {
  if (model == "NV9100") return {LoaderNV9100, kLoaderNV9100Size, -1};
  if (model == "NV9120") return {LoaderNV9120, kLoaderNV9120Size, -1};
  if (model == "NV9125") return {LoaderNV9125, kLoaderNV9125Size, kPlaceholderOffsetNV9125};
  if (model == "NV310+")
    return {LoaderNV310Plus, kLoaderNV310PlusSize, kPlaceholderOffsetNV310Plus};
  if (model == "NV380PVR") return {LoaderNV380PVR, kLoaderNV380PVRSize, kPlaceholderOffsetNV380PVR};
  return {LoaderNV310, kLoaderNV310Size, -1};
}

const char* const kAllModels[] = {"NV310",  "NV42xx", "KESTO 480", "NV9100",
                                  "NV9120", "NV9125", "NV310+",    "NV380PVR"};

// The three alias names below make three suites, and each builds one window for all its tests.
// What a test changes in the window or the globals stays for the next, so SetUp puts the shared
// state back first.
class ModelWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitLangUnit();
    InitLangTable();
    CurLang = 0;
    Form1 = new TForm1;
    // Questions are answered from the queue filled by pushAnswer and recorded in shown; with the
    // queue empty the answer is No.
    Form1->dialogs().setScripted(true);
  }
  static void TearDownTestSuite() {
    Form1->Tag = -99;  // nothing to save from a test window
    delete Form1;
    Form1 = nullptr;
    DoneLangUnit();
  }
  void SetUp() override {
    LogSetSink(&log);
    DebugLevel = 1;  // also the level-1 line of the placeholder's position
    ClearBoxInfo();
    RecoverBadSectors = false;
    // LinkReady and the Tag of the start button together describe the connection: detached with 0
    // is idle, detached with 1 is waiting for a box, attached with 1 is a box at work.
    LinkContext.LinkReady = LINK_DETACHED;
    Form1->Bt_StartStop->Tag = 0;
    NetAvailable = true;
    Form1->CB_UseNet->setEnabled(true);
    Form1->CB_UseNet->setChecked(false);
    // A valid address by default, because NV310+ reads this field even when the network is off and
    // would throw otherwise.
    Form1->BoxIP->setText("192.168.1.77");
    Form1->NVRecoverbadsectors->setChecked(false);
    Form1->dialogs().shown.clear();
  }
  void TearDown() override {
    // The sink is a member of the fixture, so the logger has to let go of it before the test
    // object is destroyed.
    LogSetSink(nullptr);
    DebugLevel = 0;
    RecoverBadSectors = false;
  }
  // LoaderConfig as GetLoader wrote it into the model's image.
  std::string configOf(const std::string& model) {
    // For models with a placeholder only; the others have -1 here, which would point in front of
    // the image.
    const Embedded e = embeddedFor(model);
    return bytesHex(BoxInfo.LoaderImage + e.placeholderAt, 16);
  }
  const uint8_t* trailer() const { return BoxInfo.LoaderImage + BoxInfo.LoaderSize; }
  void expectTrailerMatchesImage() {
    // Computed over the image as it now stands, so it matches only if the config was written
    // before the CRC was taken.
    const uint32_t crc = jamcrc(BoxInfo.LoaderImage, BoxInfo.LoaderSize);
    EXPECT_EQ(BoxInfo.LoaderCrc, crc);
    const uint8_t msbFirst[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                 uint8_t(crc)};
    EXPECT_EQ(bytesHex(trailer(), 4), bytesHex(msbFirst, 4));
  }
  CaptureSink log;
};

// ---------------------------------------------------------------------------------------
// GetLoader

using GetLoaderTest = ModelWindow;

TEST_F(GetLoaderTest, LoaderConfigOfTheExampleWithAndWithoutTheFlag) {
  Form1->GetLoader("NV9125");
  // The last byte is the XOR of the first twelve: 23 01 02 20 gives 00, 04 and 7F 00 00 01 make it
  // 7A, and 41 01 00 end at 3A. The recovery flag in byte 11 turns that into 3B below.
  EXPECT_EQ(configOf("NV9125"), "23 01 02 20 04 7F 00 00 01 41 01 00 FF 02 00 3A");
  EXPECT_TRUE(
      log.has("Found injectable KCA at pos " + std::to_string(kPlaceholderOffsetNV9125 + 1)));
  EXPECT_EQ(log.countMatching(kText89Line), 0);
  // Only the first 16 bytes of the placeholder are replaced; the rest of the image stays.
  const uint8_t* img = BoxInfo.LoaderImage;
  const int p = kPlaceholderOffsetNV9125;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img) + p + 16, 11), "A goes here");
  EXPECT_EQ(std::memcmp(img, LoaderNV9125, p), 0);
  EXPECT_EQ(std::memcmp(img + p + 16, LoaderNV9125 + p + 16, kLoaderNV9125Size - p - 16), 0);
  expectTrailerMatchesImage();

  RecoverBadSectors = true;
  log.lines.clear();
  // No ClearBoxInfo in between: the first call has overwritten the placeholder, so this one can
  // succeed just because GetLoader copies the image afresh.
  Form1->GetLoader("NV9125");
  EXPECT_EQ(configOf("NV9125"), "23 01 02 20 04 7F 00 00 01 41 01 01 FF 02 00 3B");
  EXPECT_EQ(log.countMatching(kText89Line), 1);
  expectTrailerMatchesImage();
}

// NV9125 and NV380PVR get the loopback address unless the network is in use, NV310+ gets BoxIP
// either way. All zeros and all 255 are the ends of the accepted range.
TEST_F(GetLoaderTest, LoaderConfigAddressRulePerModel) {
  struct Case {
    const char* model;
    bool useNet;
    const char* boxIp;
    const char* address;  // bytes 5-8 as written
  } cases[] = {
      {"NV9125", false, "10.1.2.3", "7F 00 00 01"},
      {"NV9125", true, "10.1.2.3", "0A 01 02 03"},
      {"NV380PVR", false, "10.1.2.3", "7F 00 00 01"},
      {"NV380PVR", true, "172.16.0.254", "AC 10 00 FE"},
      {"NV310+", false, "10.1.2.3", "0A 01 02 03"},  // BoxIP even without the network
      {"NV310+", true, "10.1.2.3", "0A 01 02 03"},
      {"NV310+", false, "0.0.0.0", "00 00 00 00"},
      {"NV9125", true, "255.255.255.255", "FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.useNet ? " net " : " serial ") + c.boxIp);
    ClearBoxInfo();
    Form1->CB_UseNet->setChecked(c.useNet);
    Form1->BoxIP->setText(QString::fromLatin1(c.boxIp));
    Form1->GetLoader(c.model);
    const std::string cfg = configOf(c.model);
    // Bytes 0 to 4 are 14 characters, the address starts at 3 * 5 = 15 and takes 11, and bytes 9
    // to 14 start at 27.
    EXPECT_EQ(cfg.substr(0, 14), "23 01 02 20 04");
    EXPECT_EQ(cfg.substr(15, 11), c.address);
    EXPECT_EQ(cfg.substr(27, 18), "41 01 00 FF 02 00 ");
    const uint8_t* cb = BoxInfo.LoaderImage + embeddedFor(c.model).placeholderAt;
    uint8_t x = 0;
    for (int i = 0; i < 12; ++i) x ^= cb[i];
    EXPECT_EQ(cb[15], x) << "check byte";
    expectTrailerMatchesImage();
  }
}

TEST_F(GetLoaderTest, FlagOnlyInTheSecondStages) {
  RecoverBadSectors = true;
  for (const char* model : kAllModels) {
    SCOPED_TRACE(model);
    ClearBoxInfo();
    log.lines.clear();
    Form1->GetLoader(model);
    const Embedded e = embeddedFor(model);
    if (e.placeholderAt >= 0) {
      EXPECT_EQ(BoxInfo.LoaderImage[e.placeholderAt + 11], 1);
      EXPECT_EQ(log.countMatching(kText89Line), 1);
    } else {
      EXPECT_EQ(std::memcmp(BoxInfo.LoaderImage, e.data, e.size), 0) << "image unchanged";
      // The logger may have opened a line without writing to it, so a single empty line is
      // accepted as no output.
      EXPECT_TRUE(log.lines.empty() || (log.lines.size() == 1 && log.lines[0].empty()));
    }
  }
}

TEST_F(GetLoaderTest, EveryRowOfTheModelTable) {
  const QString img = "Norvabox Flash Images (*.img)|*.img||";
  const QString nfi = "Norvabox NAND Flash Images (*.nfi)|*.nfi||";
  struct Row {
    const char* model;
    QString filter;
    const char* flags;  // P L E V B 2 C H
    int32_t copyProgressMax, osSize;
  } rows[] = {
      {"NV310", img, "11111000", 100, 0x007C0000},
      {"NV42xx", img, "11111000", 100, 0x007C0000},
      {"KESTO 480", img, "11111000", 100, 0x007C0000},
      {"NV9100", img, "11111000", 100, 0x007C0000},
      {"NV9120", nfi, "10000110", 0x02000000, 0x02000000},
      {"NV9125", nfi, "00000101", 0x02000000, 0x02000000},
      {"NV310+", nfi, "00000101", 0x02000000, 0x02000000},
      {"NV380PVR", nfi, "00000101", 0x02000000, 0x02000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    ClearBoxInfo();
    // Cleared so a filter left by the previous row can't pass for this one's; neighbouring rows
    // expect the same text.
    Form1->Dl_Open1.Filter.clear();
    Form1->DL_Save1.Filter.clear();
    Form1->GetLoader(r.model);
    EXPECT_EQ(Form1->Dl_Open1.Filter, r.filter);
    EXPECT_EQ(Form1->DL_Save1.Filter, r.filter);
    const Embedded e = embeddedFor(r.model);
    EXPECT_EQ(BoxInfo.LoaderSize, e.size);
    // Each flag has to be 0 or 1 to give a single digit. 10000110 for NV9120 means HasPing,
    // Has2ndStage and Can2ndStage are set and the rest are not.
    const std::string flags = {char('0' + BoxInfo.HasPing),     char('0' + BoxInfo.HasLockBits),
                               char('0' + BoxInfo.HasErase),    char('0' + BoxInfo.HasFlashVerify),
                               char('0' + BoxInfo.HasBackup),   char('0' + BoxInfo.Has2ndStage),
                               char('0' + BoxInfo.Can2ndStage), char('0' + BoxInfo.HttpLoader)};
    EXPECT_EQ(flags, r.flags);
    EXPECT_EQ(BoxInfo.RamBase, 0x00800000);
    EXPECT_EQ(BoxInfo.CopyProgressMax, r.copyProgressMax);
    EXPECT_EQ(BoxInfo.FlashBase, 0x7F800000);
    EXPECT_EQ(BoxInfo.NV_FLASHOSSIZE, r.osSize);
    EXPECT_EQ(BoxInfo.ProtectEnd, 0x00800000);
    EXPECT_EQ(BoxInfo.BlockSize, 0x00020000);
    if (e.placeholderAt < 0) {
      EXPECT_EQ(std::memcmp(BoxInfo.LoaderImage, e.data, e.size), 0);
    }
    // Images of several 32 KiB chunks with a shorter last one: the trailer covers them all.
    expectTrailerMatchesImage();
  }
  EXPECT_EQ(FindModel("nv310"), nullptr) << "names compare with their case";
  EXPECT_EQ(FindModel("NV310 "), nullptr);
}

TEST_F(GetLoaderTest, SharedRowsAndNv9100DiffersOnlyInItsImage) {
  // Clears first, because the whole struct is compared byte by byte and the tail of a longer image
  // loaded earlier would count as a difference. The copy is on the heap as the struct holds an
  // entire image.
  auto snapshot = [](const char* model) {
    ClearBoxInfo();
    Form1->GetLoader(model);
    auto copy = std::make_unique<TBoxInfo>();
    std::memcpy(copy.get(), &BoxInfo, sizeof BoxInfo);
    return copy;
  };
  const auto nv310 = snapshot("NV310");
  const QString nv310Filter = Form1->Dl_Open1.Filter;
  for (const char* same : {"KESTO 480", "NV42xx"}) {
    const auto other = snapshot(same);
    EXPECT_EQ(std::memcmp(other.get(), nv310.get(), sizeof(TBoxInfo)), 0) << same;
    EXPECT_EQ(Form1->Dl_Open1.Filter, nv310Filter);
  }
  const auto nv9100 = snapshot("NV9100");
  EXPECT_EQ(Form1->Dl_Open1.Filter, nv310Filter);
  // Limited to the shorter of the two images, 43040 bytes against 65568.
  EXPECT_NE(std::memcmp(nv9100->LoaderImage, nv310->LoaderImage, kLoaderNV310Size), 0);
  EXPECT_NE(nv9100->LoaderSize, nv310->LoaderSize);
  // Everything from the flags on is the same.
  const size_t from = offsetof(TBoxInfo, HasPing);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(nv9100.get()) + from,
                        reinterpret_cast<const char*>(nv310.get()) + from, sizeof(TBoxInfo) - from),
            0);
}

TEST_F(GetLoaderTest, CrcBelow0x10000000StillFillsAllFourTrailerBytes) {
  Form1->GetLoader("NV310");
  // A condition for the next check rather than a finding: below this bound the highest byte,
  // written first, is at most 0F.
  ASSERT_LT(BoxInfo.LoaderCrc, 0x10000000u) << "the stand-in was generated so";
  EXPECT_LT(trailer()[0], 0x10);
  expectTrailerMatchesImage();
}

// Whatever part is wrong, the box is never handed an address the user did not type.
TEST_F(GetLoaderTest, AddressThatIsNotFourNumbersUpTo255LeavesBeforeFlagsCrcAndTrailer) {
  // Covers missing and empty parts, letters, numbers over 255 or too long for an integer, a sign,
  // a fifth part, spaces at either end, a leading zero and a hex prefix. Each is refused as a
  // whole instead of being reduced to a byte.
  struct Case {
    const char* model;
    bool useNet;
    const char* boxIp;
  } cases[] = {
      {"NV310+", false, ""},
      {"NV310+", false, "1.2.3"},
      {"NV310+", true, "1.2.x.4"},
      {"NV9125", true, "a.b.c.d"},
      {"NV380PVR", true, "10.0.0."},
      {"NV310+", false, "1..2.3"},
      {"NV310+", false, "1.2.3.99999999999"},
      {"NV310+", false, "192.168.7.300"},  // would be .44, another host
      {"NV380PVR", true, "256.0.0.1"},
      {"NV9125", true, "-1.0.0.1"},        // would be 255.0.0.1
      {"NV310+", false, "1.2.3.4.99"},
      {"NV310+", true, " 10.1.2.3"},
      {"NV310+", false, "10.1.2.3 "},
      {"NV310+", false, "10.01.2.3"},
      {"NV310+", false, "$A.1.2.3"},
  };
  // Set so the recovery line would be logged if GetLoader got as far as the config; its absence
  // shows that it left earlier.
  RecoverBadSectors = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " '" + c.boxIp + "'");
    ClearBoxInfo();
    log.lines.clear();
    Form1->CB_UseNet->setChecked(c.useNet);
    Form1->BoxIP->setText(QString::fromLatin1(c.boxIp));
    EXPECT_THROW(Form1->GetLoader(c.model), std::invalid_argument);
    EXPECT_FALSE(BoxInfo.HttpLoader);
    EXPECT_FALSE(BoxInfo.Has2ndStage);
    EXPECT_EQ(BoxInfo.BlockSize, 0);
    EXPECT_EQ(BoxInfo.LoaderCrc, 0u);
    // trailer() is found through LoaderSize, so image and size are already in place when the
    // exception leaves; the CRC bytes still hold the zeros of ClearBoxInfo.
    EXPECT_EQ(bytesHex(trailer(), 4), "00 00 00 00");
    EXPECT_EQ(log.countMatching(kText89Line), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(BoxInfo.LoaderImage) +
                              embeddedFor(c.model).placeholderAt,
                          27),
              "<-- hardcoded KCA goes here");
  }
  // Without the network the two loopback models never read BoxIP.
  for (const char* model : {"NV9125", "NV380PVR"}) {
    Form1->CB_UseNet->setChecked(false);
    Form1->BoxIP->setText("not an address");
    EXPECT_NO_THROW(Form1->GetLoader(model)) << model;
  }
}

// The writers on their own, with images the model table can't hold.
TEST(LoaderWritersTest, MissingPlaceholderLogsAndLeavesTheImage) {
  CaptureSink log;
  LogSetSink(&log);
  DebugLevel = 1;
  std::vector<uint8_t> image(100, 0x11);
  // Byte 76 keeps its 0x11 where the last letter would be, so a search that settles for a partial
  // match would be caught.
  std::memcpy(image.data() + 50, "<-- hardcoded KCA goes her", 26);  // one byte short
  const std::vector<uint8_t> before = image;
  EXPECT_FALSE(
      WriteLoaderConfig(image.data(), static_cast<int32_t>(image.size()), "127.0.0.1", true));
  EXPECT_EQ(image, before);
  EXPECT_TRUE(log.has("ERROR, no KCA found in Loader!"));
  EXPECT_EQ(log.countMatching("Found injectable|recovery"), 0);

  // A placeholder cut off by the end of the image counts as missing too.
  log.lines.clear();
  // 80 + 20 reaches the end of the image exactly, so 7 characters are missing and the search must
  // not look beyond byte 99 for them.
  std::memcpy(image.data() + 80, kKcaPlaceholder, 20);
  EXPECT_FALSE(WriteLoaderConfig(image.data(), 100, "127.0.0.1", false));
  EXPECT_TRUE(log.has("ERROR, no KCA found in Loader!"));

  // Two placeholders: only the first is written; the position is counted from 1.
  log.lines.clear();
  std::vector<uint8_t> two(120, 0x22);
  // Offset 0 is the lowest possible hit and must not be taken for "not found"; it is logged as
  // position 1.
  std::memcpy(two.data() + 0, kKcaPlaceholder, 27);
  std::memcpy(two.data() + 60, kKcaPlaceholder, 27);
  EXPECT_TRUE(WriteLoaderConfig(two.data(), 120, "127.0.0.1", false));
  EXPECT_TRUE(log.has("Found injectable KCA at pos 1"));
  EXPECT_EQ(bytesHex(two.data(), 16), "23 01 02 20 04 7F 00 00 01 41 01 00 FF 02 00 3A");
  EXPECT_EQ(std::memcmp(two.data() + 60, kKcaPlaceholder, 27), 0);

  // At the default threshold the position line is left out, the error line is not.
  log.lines.clear();
  DebugLevel = 0;
  // Put back because the call before overwrote it; otherwise the placeholder at 60 would be the
  // first one found.
  std::memcpy(two.data(), kKcaPlaceholder, 27);
  EXPECT_TRUE(WriteLoaderConfig(two.data(), 120, "127.0.0.1", false));
  EXPECT_EQ(log.countMatching("Found injectable"), 0);
  LogSetSink(nullptr);
}

TEST(LoaderWritersTest, TrailerOfASmallImage) {
  auto info = std::make_unique<TBoxInfo>();
  std::memset(info.get(), 0, sizeof(TBoxInfo));
  std::memcpy(info->LoaderImage, "123456789", 9);
  info->LoaderSize = 9;
  WriteLoaderTrailer(*info);
  EXPECT_EQ(info->LoaderCrc, 0x340BC6D9u);  // the CRC-32/JAMCRC check value
  EXPECT_EQ(bytesHex(info->LoaderImage + 9, 4), "34 0B C6 D9");
}

// ---------------------------------------------------------------------------------------
// EnableButtons

using EnableButtonsTest = ModelWindow;

struct Shown {
  bool ping, erase, backup, second;
};

// isHidden is asked instead of isVisible because the tests don't show the window, and isVisible is
// false for any child of a window that is not shown.
Shown shownButtons() {
  return {!Form1->Bt_Ping->isHidden(), !Form1->Bt_FlashErase->isHidden(),
          !Form1->Bt_Backup->isHidden(), !Form1->Bt_Flash2ndStage->isHidden()};
}

std::vector<bool> menusEnabled() {
  return {Form1->Datei1->menuAction()->isEnabled(), Form1->Language1->menuAction()->isEnabled(),
          Form1->Extras1->menuAction()->isEnabled()};
}

TEST_F(EnableButtonsTest, AfterDisconnectOnlyFlashIsShownAndDisabled) {
  for (bool net : {true, false}) {
    SCOPED_TRACE(net ? "address found" : "no address");
    // Leftovers of a connection: everything shown and enabled.
    for (TButton* b : {Form1->Bt_Ping, Form1->Bt_FlashErase, Form1->Bt_Backup,
                       Form1->Bt_Flash2ndStage, Form1->Bt_FlashBMon, Form1->Bt_Flash}) {
      b->setVisible(true);
      b->setEnabled(true);
    }
    NetAvailable = net;
    ClearBoxInfo();
    LinkContext.LinkReady = LINK_DETACHED;
    Form1->Bt_StartStop->Tag = 0;
    Form1->EnableButtons(true);
    const Shown s = shownButtons();
    EXPECT_FALSE(s.ping || s.erase || s.backup || s.second);
    EXPECT_TRUE(Form1->Bt_FlashBMon->isHidden());
    EXPECT_FALSE(Form1->Bt_FlashBMon->isEnabled());
    EXPECT_FALSE(Form1->Bt_Flash->isHidden());
    EXPECT_FALSE(Form1->Bt_Flash->isEnabled());
    EXPECT_EQ(menusEnabled(), std::vector<bool>({true, true, true}));
    EXPECT_TRUE(Form1->ComComboBox1->isEnabled());
    EXPECT_EQ(Form1->CB_UseNet->isEnabled(), net);
  }
}

TEST_F(EnableButtonsTest, VisibleButtonsPerModelWithABoxAttached) {
  // The columns agree with HasPing, HasErase, HasBackup and Can2ndStage of the model table. NV9125
  // has Has2ndStage set but not Can2ndStage, and its button stays hidden.
  struct Case {
    const char* model;
    Shown shown;
  } cases[] = {
      {"NV310", {true, true, true, false}},     {"NV42xx", {true, true, true, false}},
      {"KESTO 480", {true, true, true, false}}, {"NV9100", {true, true, true, false}},
      {"NV9120", {true, false, false, true}},   {"NV9125", {false, false, false, false}},
      {"NV310+", {false, false, false, false}}, {"NV380PVR", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ClearBoxInfo();
    Form1->GetLoader(c.model);
    LinkContext.LinkReady = LINK_ATTACHED;
    Form1->Bt_StartStop->Tag = 1;

    Form1->EnableButtons(true);
    const Shown s = shownButtons();
    EXPECT_EQ(s.ping, c.shown.ping);
    EXPECT_EQ(s.erase, c.shown.erase);
    EXPECT_EQ(s.backup, c.shown.backup);
    EXPECT_EQ(s.second, c.shown.second);
    EXPECT_TRUE(Form1->Bt_FlashBMon->isHidden());
    EXPECT_FALSE(Form1->Bt_Flash->isHidden());
    for (TButton* b : {Form1->Bt_Ping, Form1->Bt_FlashErase, Form1->Bt_Backup,
                       Form1->Bt_Flash2ndStage, Form1->Bt_Flash})
      if (!b->isHidden()) {
        EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
      }
    EXPECT_FALSE(Form1->Bt_FlashBMon->isEnabled());
    EXPECT_EQ(menusEnabled(), std::vector<bool>({false, false, false}))
        << "attached: menus stay off";
    EXPECT_FALSE(Form1->ComComboBox1->isEnabled());
    EXPECT_FALSE(Form1->CB_UseNet->isEnabled());

    Form1->EnableButtons(false);
    for (TButton* b : {Form1->Bt_Ping, Form1->Bt_FlashErase, Form1->Bt_Backup,
                       Form1->Bt_Flash2ndStage, Form1->Bt_Flash, Form1->Bt_FlashBMon})
      EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(menusEnabled(), std::vector<bool>({false, false, false}));
    EXPECT_EQ(shownButtons().ping, c.shown.ping) << "false changes no visibility";
  }
}

TEST_F(EnableButtonsTest, ConnectingWithoutABoxDisablesAll) {
  // Connect: running, nothing attached yet.
  Form1->GetLoader("NV310");
  Form1->Bt_StartStop->Tag = 1;
  LinkContext.LinkReady = LINK_DETACHED;
  Form1->EnableButtons(false);
  EXPECT_EQ(menusEnabled(), std::vector<bool>({false, false, false}));
  EXPECT_FALSE(Form1->Bt_Ping->isEnabled());
  EXPECT_FALSE(Form1->Bt_Flash->isEnabled());
  EXPECT_FALSE(Form1->ComComboBox1->isEnabled());
  EXPECT_FALSE(Form1->CB_UseNet->isEnabled());
  // With true but no box attached the workflow buttons stay off, the menus come back.
  Form1->EnableButtons(true);
  EXPECT_FALSE(Form1->Bt_Ping->isEnabled());
  EXPECT_FALSE(Form1->Bt_Flash->isEnabled());
  EXPECT_EQ(menusEnabled(), std::vector<bool>({true, true, true}));
  EXPECT_FALSE(Form1->ComComboBox1->isEnabled()) << "running: the port list stays off";
}

TEST_F(EnableButtonsTest, NetworkFieldsFollowTheCheckBoxLast) {
  // The address field is usable when the check box is both ticked and enabled, so it has to be
  // updated after the check box.
  Form1->CB_UseNet->setChecked(true);
  Form1->EnableButtons(false);
  EXPECT_FALSE(Form1->CB_UseNet->isEnabled());
  EXPECT_FALSE(Form1->BoxIP->isEnabled()) << "Cb_UseNetClick runs after the check box was disabled";
  Form1->EnableButtons(true);
  EXPECT_TRUE(Form1->CB_UseNet->isEnabled());
  EXPECT_TRUE(Form1->BoxIP->isEnabled());
}

TEST_F(EnableButtonsTest, StartStopAndExitAreLeftAlone) {
  // Each round sets the opposite of the value passed in, so a write to either button would show.
  // The second round also leaves both enabled for the tests that follow in the same window.
  Form1->Bt_Exit->setEnabled(false);
  Form1->Bt_StartStop->setEnabled(false);
  Form1->EnableButtons(true);
  EXPECT_FALSE(Form1->Bt_Exit->isEnabled());
  EXPECT_FALSE(Form1->Bt_StartStop->isEnabled());
  Form1->Bt_Exit->setEnabled(true);
  Form1->Bt_StartStop->setEnabled(true);
  Form1->EnableButtons(false);
  EXPECT_TRUE(Form1->Bt_Exit->isEnabled());
  EXPECT_TRUE(Form1->Bt_StartStop->isEnabled());
}

// ---------------------------------------------------------------------------------------
// The bad-sector option

using BadSectorOptionTest = ModelWindow;

TEST_F(BadSectorOptionTest, AsksOnlyWhenChecking) {
  auto& d = Form1->dialogs();
  Form1->NVRecoverbadsectorsClick(nullptr);  // no answer queued: No
  ASSERT_EQ(d.shown.size(), 1u);
  EXPECT_EQ(d.shown[0].kind, Dialogs::Kind::WarningYesNo);
  EXPECT_EQ(d.shown[0].text, QString::fromLatin1(kText88));
  EXPECT_FALSE(Form1->NVRecoverbadsectors->isChecked());
  EXPECT_FALSE(RecoverBadSectors);

  d.pushAnswer(true);
  Form1->NVRecoverbadsectorsClick(nullptr);
  EXPECT_EQ(d.shown.size(), 2u);
  EXPECT_TRUE(Form1->NVRecoverbadsectors->isChecked());
  EXPECT_TRUE(RecoverBadSectors);

  Form1->NVRecoverbadsectorsClick(nullptr);
  EXPECT_EQ(d.shown.size(), 2u) << "unchecking asks nothing";
  EXPECT_FALSE(Form1->NVRecoverbadsectors->isChecked());
  EXPECT_FALSE(RecoverBadSectors);
}

TEST_F(BadSectorOptionTest, ThroughTheMenuItem) {
  auto& d = Form1->dialogs();
  d.pushAnswer(true);
  // trigger() goes through the signal connection. One net change per trigger is expected: an
  // action that also toggled itself would undo the handler's change.
  Form1->NVRecoverbadsectors->trigger();
  EXPECT_EQ(d.shown.size(), 1u);
  EXPECT_TRUE(Form1->NVRecoverbadsectors->isChecked());
  EXPECT_TRUE(RecoverBadSectors);
  Form1->NVRecoverbadsectors->trigger();
  EXPECT_EQ(d.shown.size(), 1u);
  EXPECT_FALSE(Form1->NVRecoverbadsectors->isChecked());
  EXPECT_FALSE(RecoverBadSectors);
  // The option reaches the next GetLoader.
  d.pushAnswer(true);
  Form1->NVRecoverbadsectors->trigger();
  Form1->GetLoader("NV380PVR");
  EXPECT_EQ(BoxInfo.LoaderImage[kPlaceholderOffsetNV380PVR + 11], 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The 0 keeps a platform the caller has set. It has to come before QApplication, which picks its
  // platform plugin while being constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Whatever the window might store goes to a scratch home, never the user's.
  char home[] = "/tmp/tavrix-model-tests-XXXXXX";
  if (mkdtemp(home)) setenv("HOME", home, 1);
  int rc;
  {
    // The application lives in its own block, so it is gone before the scratch home is removed and
    // nothing it writes on the way out is left behind. It also takes Qt's own options out of argv
    // before googletest parses the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  std::error_code ec;
  // With the error_code form a failed cleanup throws nothing and leaves the test result as it is.
  std::filesystem::remove_all(home, ec);
  return rc;
}

namespace {

// Not connected: the port list and the network check box follow E, both ways.
TEST_F(EnableButtonsTest, WithoutAConnectionThePortListFollowsE) {
  NetAvailable = true;
  Form1->Bt_StartStop->Tag = 0;
  LinkContext.LinkReady = LINK_DETACHED;
  // With false the check box goes off although a network is available: it needs both E and
  // NetAvailable.
  Form1->EnableButtons(false);
  EXPECT_FALSE(Form1->ComComboBox1->isEnabled());
  EXPECT_FALSE(Form1->CB_UseNet->isEnabled());
  Form1->EnableButtons(true);
  EXPECT_TRUE(Form1->ComComboBox1->isEnabled());
  EXPECT_TRUE(Form1->CB_UseNet->isEnabled());
  NetAvailable = false;
}

}  // namespace

namespace {

// The missing placeholder is the user's business: its line is there at the default
// threshold, where the position line is not.
TEST(LoaderWritersTest, MissingPlaceholderIsLoggedAtTheDefaultThreshold) {
  CaptureSink log;
  LogSetSink(&log);
  DebugLevel = 0;
  std::vector<uint8_t> image(64, 0x33);
  EXPECT_FALSE(WriteLoaderConfig(image.data(), 64, "127.0.0.1", false));
  EXPECT_TRUE(log.has("ERROR, no KCA found in Loader!"));
  // The sink is a local, so it is detached before it goes out of scope.
  LogSetSink(nullptr);
}

}  // namespace
