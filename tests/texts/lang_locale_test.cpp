// Lang hands out texts in the locale's encoding; the window converts them back for display.
#include <string>

#include "tests/texts/lang_fixture.h"

namespace {

const char* const kSkipUtf8 = "no UTF-8 locale; CI generates en_US.UTF-8 with localedef";

const std::string kFlashLoeschenUtf8 = "Flash l\xC3\xB6schen";
const std::string kFlashLoeschenLatin1 = "Flash l\xF6schen";

}  // namespace

TEST_F(LangTest, Utf8LocaleGivesEveryCellAsStored) {
  ScopedLocale loc(kUtf8Locales, "UTF-8");
  if (!loc.ok()) GTEST_SKIP() << kSkipUtf8;
  for (int row = ENG; row <= POR; ++row) {
    CurLang = static_cast<uint8_t>(row);
    for (int id = 1; id < 100; ++id) {
      const char* text = cell(row, id);
      EXPECT_EQ(Lang(id, "<default>"), text ? text : "<default>") << kRowName[row] << " id " << id;
    }
  }
  CurLang = GER;
  EXPECT_EQ(Lang(44, "Flash Erase"), kFlashLoeschenUtf8);
  EXPECT_EQ(LocaleToUtf8(kFlashLoeschenUtf8), kFlashLoeschenUtf8);
}

TEST_F(LangTest, Latin1LocaleGivesOneByteForUmlauts) {
  PrivateLatin1Locale loc;
  ASSERT_TRUE(loc.ok()) << loc.why();
  CurLang = GER;
  const std::string text = Lang(44, "Flash Erase");
  EXPECT_EQ(text, kFlashLoeschenLatin1);
  EXPECT_EQ(text.size(), 13u);
  EXPECT_EQ(LocaleToUtf8(text), kFlashLoeschenUtf8);
  EXPECT_EQ(Utf8ToLocale("\xC3\xA6\xC3\xB8\xC3\xA5"), "\xE6\xF8\xE5");  // Norwegian æøå
}

// German, Norwegian and Portuguese fit ISO 8859-1 whole, so the window's way back to UTF-8
// restores every text exactly.
TEST_F(LangTest, Latin1LocaleRoundTripsEveryLatin1Row) {
  PrivateLatin1Locale loc;
  ASSERT_TRUE(loc.ok()) << loc.why();
  for (Row row : {ENG, GER, NOR, SPA, POR}) {
    CurLang = row;
    for (int id = 1; id < 100; ++id) {
      if (cell(row, id) == nullptr) continue;
      EXPECT_EQ(LocaleToUtf8(Lang(id, "<default>")), cell(row, id))
          << kRowName[row] << " id " << id;
    }
  }
}

// A letter the locale cannot hold costs that letter at most, never the whole text: Turkish
// under ISO 8859-1 and German under plain ASCII still show their own words.
TEST_F(LangTest, UnrepresentableLettersKeepTheRestOfTheText) {
  {
    PrivateLatin1Locale loc;
    ASSERT_TRUE(loc.ok()) << loc.why();
    CurLang = TUR;
    const std::string text = Lang(2, "Disconnect");  // "Bağlantıyı kes": ğ and ı are not Latin-1
    EXPECT_EQ(text.substr(0, 2), "Ba");
    EXPECT_EQ(text.substr(text.size() - 4), " kes");
    EXPECT_EQ(Lang(46, "Exit").substr(0, 1), "\xC7");  // "Çıkış": the Ç is Latin-1
  }
  ScopedLocale c({"C"}, "ANSI_X3.4-1968");
  ASSERT_TRUE(c.ok());
  CurLang = GER;
  const std::string text = Lang(44, "Flash Erase");
  EXPECT_NE(text, "Flash Erase");
  EXPECT_EQ(text.substr(0, 7), "Flash l");
  EXPECT_EQ(text.substr(text.size() - 5), "schen");
  for (char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << text;
}

// Nothing is cached across locale changes: the same lookup follows the locale of the moment.
TEST_F(LangTest, LookupFollowsALocaleChange) {
  ScopedLocale utf8(kUtf8Locales, "UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << kSkipUtf8;
  CurLang = GER;
  EXPECT_EQ(Lang(44, "Flash Erase"), kFlashLoeschenUtf8);
  {
    PrivateLatin1Locale latin1;
    ASSERT_TRUE(latin1.ok()) << latin1.why();
    EXPECT_EQ(Lang(44, "Flash Erase"), kFlashLoeschenLatin1);
  }
  EXPECT_EQ(Lang(44, "Flash Erase"), kFlashLoeschenUtf8);
}
