// Lang: the current row's text, else the caller's default.
#include <string>

#include "tests/texts/lang_fixture.h"
#include "texts/format.h"

namespace {

// The expected texts below are UTF-8; the UTF-8 locale makes the conversion the identity.
struct LookupTest : LangTest {
  void SetUp() override {
    LangTest::SetUp();
    if (!utf8.ok()) GTEST_SKIP() << "no UTF-8 locale (C.UTF-8 or en_US.UTF-8) on this system";
  }
  ScopedLocale utf8{kUtf8Locales, "UTF-8"};
};

const char* const kUnableToPing = "Unable to ping the box, using serial mode...";

}  // namespace

TEST_F(LookupTest, TextOfTheCurrentRowOrTheDefault) {
  const struct {
    Row lang;
    int id;
    const char* def;
    const char* expected;
  } cases[] = {
      {GER, 1, "Connect", "Verbinden"},
      {SPA, 1, "Connect", "Connect"},
      {ENG, 70, "Backup saved", "Backup saved"},
      {GER, 70, "Backup saved", "Backup wurde gespeichert"},
      {NOR, 70, "Backup saved", "Backup saved"},
      {TUR, 70, "Backup saved", "Backup saved"},
      {SPA, 70, "Backup saved", "Backup saved"},
      {POR, 70, "Backup saved", "Backup saved"},
      {ENG, 77, kUnableToPing, "Unable to ping the box, using serial mode"},
      {TUR, 77, kUnableToPing, kUnableToPing},
      {SPA, 77, kUnableToPing, kUnableToPing},
      {NOR, 84, "&Portuguese", "&Portuguese"},
      {TUR, 84, "&Portuguese", "&Portuguese"},
      {SPA, 84, "&Portuguese", "&Portuguese"},
      {GER, 84, "&Portuguese", "&Portugisisch"},
      {NOR, 19, "ERROR %s, upload aborted!", "FEIL. Opplasting avbrutt!"},
      {SPA, 49, "box type:", "Boxtype:"},
      {NOR, 52, "&Language", "&Spr\xC3\xA5k"},
      {GER, 4, "x",
       "Unter der IP %s antwortet etwas\r\nin Ihrem Netzwerk, das keine Norvabox "
       "ist.\r\nTavrix funktioniert m\xC3\xB6glicherweise nicht richtig."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kRowName[c.lang]) + " id " + std::to_string(c.id));
    CurLang = c.lang;
    EXPECT_EQ(Lang(c.id, c.def), c.expected);
  }
}

// Ids a row lacks show the English default, passed through unchanged.
TEST_F(LookupTest, LackingIdsGiveTheDefault) {
  const struct {
    Row lang;
    int from, to;
  } ranges[] = {
      {NOR, 85, 90}, {TUR, 85, 90}, {SPA, 85, 90}, {POR, 85, 90}, {TUR, 76, 83}, {SPA, 76, 83},
      {ENG, 91, 99}, {GER, 91, 99}, {NOR, 91, 99}, {TUR, 91, 99}, {SPA, 91, 99}, {POR, 91, 99},
  };
  for (const auto& r : ranges) {
    CurLang = r.lang;
    for (int id = r.from; id <= r.to; ++id) {
      SCOPED_TRACE(std::string(kRowName[r.lang]) + " id " + std::to_string(id));
      const std::string def = "default \xC3\xA4 of " + std::to_string(id);
      EXPECT_EQ(Lang(id, def), def);
    }
  }
  // German has the Extras texts of its own.
  CurLang = GER;
  EXPECT_EQ(Lang(87, "recover bad sectors"), "Defekte Sektoren wiederherstellen");
}

// The callers format id 19 with a reason in every language; where the text has no "%s" the
// reason simply does not appear.
TEST_F(LookupTest, Id19FormattedWithAReason) {
  const struct {
    Row lang;
    const char* expected;
  } cases[] = {
      {ENG, "ERROR timeout, upload aborted!"}, {GER, "FEHLER timeout, Upload abgebrochen!"},
      {NOR, "FEIL. Opplasting avbrutt!"},      {TUR, "HATA, y\xC3\xBCkleme durduruldu!"},
      {SPA, "ERROR, upload aborted!"},         {POR, "ERRO timeout, carregamento falhou!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kRowName[c.lang]);
    CurLang = c.lang;
    EXPECT_EQ(FormatText(Lang(19, "ERROR %s, upload aborted!"), {std::string("timeout")}),
              c.expected);
  }
}

// Beyond the table's limits (no caller goes there) the default still comes back, no crash.
TEST_F(LookupTest, OutsideTheLimitsGivesTheDefault) {
  for (int id : {-1, 100, 1000}) EXPECT_EQ(Lang(id, "def"), "def") << id;
  CurLang = 6;
  EXPECT_EQ(Lang(1, "Connect"), "Connect");
  CurLang = ENG;
  DoneLangUnit();
  EXPECT_EQ(Lang(1, "Connect"), "Connect");
}
