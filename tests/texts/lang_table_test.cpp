// The table's shape and contents, read straight from the cells (no locale involved).
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/texts/lang_fixture.h"

namespace {

// Both ends are included: range(91, 99) holds nine ids.
std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int i = from; i <= to; ++i) s.insert(i);
  return s;
}

// Ids that occur in several parts are kept once, so overlapping ranges do no harm.
std::set<int> unite(std::initializer_list<std::set<int>> parts) {
  std::set<int> s;
  for (const auto& p : parts) s.insert(p.begin(), p.end());
  return s;
}

// The placeholders of a text in order ("%s", "%2.2u", ...), or "BAD" for a lone '%'.
std::vector<std::string> placeholders(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  const std::string s(text);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // For "%2.2u" j steps over "2.2" and stops at 'u'; the whole five characters are stored and
    // the scan resumes behind them.
    size_t j = i + 1;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    if (j < s.size() && (s[j] == 's' || s[j] == 'd' || s[j] == 'u')) {
      out.push_back(s.substr(i, j - i + 1));
      i = j;
    } else {
      // i stays on this '%', so the scan goes on with the very next character: "%%" gives "BAD"
      // twice.
      out.push_back("BAD");
    }
  }
  return out;
}

// Counts matches that do not overlap; a null text counts as 0. The search string must not be
// empty, or the search position would not advance.
int countOf(const char* text, const std::string& what) {
  if (text == nullptr) return 0;
  int n = 0;
  const std::string s(text);
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// The lead byte tells how many continuation bytes must follow, for example 0xC3 asks for one, as
// in C3 B6. A stray continuation byte in the lead position gives -1 and fails. The text must not
// be null.
bool validUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    int more = *p < 0x80             ? 0
               : (*p & 0xE0) == 0xC0 ? 1
               : (*p & 0xF0) == 0xE0 ? 2
               : (*p & 0xF8) == 0xF0 ? 3
                                     : -1;
    // Leads 0xC0 and 0xC1 could only spell ASCII characters in two bytes, which UTF-8 forbids.
    if (more < 0 || (more == 1 && *p < 0xC2)) return false;
    ++p;
    for (int k = 0; k < more; ++k, ++p) {
      // The terminating zero fails this check as well, so a sequence cut off at the end returns
      // before p runs past the string.
      if ((*p & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

bool ascii(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// A plain TEST, because the LangTest fixture would already have filled the table before the first
// check. InitLangUnit alone must leave it empty; InitLangTable adds the rows.
TEST(LangLifecycle, NoRowsBeforeFillAndAfterRelease) {
  InitLangUnit();
  EXPECT_TRUE(LangTable.empty());
  InitLangTable();
  ASSERT_EQ(LangTable.size(), 6u);
  for (const auto& row : LangTable) EXPECT_EQ(row.size(), 100u);
  DoneLangUnit();
  EXPECT_TRUE(LangTable.empty());
}

// Which cells of 1..99 each row leaves empty: its lacking ids, id 6 and 91..99 everywhere.
TEST_F(LangTest, CoverageOfEveryRow) {
  const std::set<int> always = unite({{6}, range(91, 99)});
  const struct {
    Row row;
    const char* code;
    std::set<int> lacks;
  } cases[] = {
      {ENG, "ENG", {70}},
      {GER, "GER", {}},
      {NOR, "NOR", unite({{70}, range(85, 90)})},
      {TUR, "TUR", unite({{70}, range(76, 83), range(85, 90)})},
      {SPA, "SPA", unite({{70}, range(76, 83), range(85, 90)})},
      {POR, "POR", unite({{70}, range(85, 90)})},
  };
  // Each row's empty cells are collected and compared as a whole set, so a text that is missing
  // and one that appeared unexpectedly both fail. For TUR the set has 25 ids: 70, eight from
  // 76..83, six from 85..90, and the ten that are empty in all rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Cell 0 holds the row's code rather than a text, which shows that the rows stand in the order
    // of the Row enum. The id loops for coverage and translations therefore start at 1.
    ASSERT_NE(cell(c.row, 0), nullptr);
    EXPECT_STREQ(cell(c.row, 0), c.code);
    const std::set<int> expected = unite({c.lacks, always});
    std::set<int> empty;
    for (int id = 1; id < 100; ++id) {
      if (cell(c.row, id) == nullptr) {
        empty.insert(id);
      } else {
        EXPECT_STRNE(cell(c.row, id), "") << "id " << id << ": an empty text hides the default";
      }
    }
    EXPECT_EQ(empty, expected);
  }
}

// Every translation fills the same placeholders in the same order as the English text, so the
// callers' formatting fits every language; line breaks stay CR LF and match the English shape.
TEST_F(LangTest, TranslationsKeepTheEnglishPlaceholdersAndLineBreaks) {
  // ENG is the reference, so the loop starts at GER. Where English has no cell, as for id 70, the
  // helpers return an empty list and 0, so the German text there may hold neither placeholders nor
  // line breaks.
  for (int row = GER; row <= POR; ++row) {
    for (int id = 1; id < 100; ++id) {
      const char* text = cell(row, id);
      if (text == nullptr) continue;
      SCOPED_TRACE(std::string(kRowName[row]) + " id " + std::to_string(id));
      // These three rows word id 19 without the reason, so they must have no placeholder at all
      // instead of the English "%s".
      const bool noReason = id == 19 && (row == NOR || row == TUR || row == SPA);
      const std::vector<std::string> expected =
          noReason ? std::vector<std::string>{} : placeholders(cell(ENG, id));
      EXPECT_EQ(placeholders(text), expected) << text;
      EXPECT_EQ(countOf(text, "\r\n"), countOf(cell(ENG, id), "\r\n"));
      // Each CR LF pair contributes one LF and one CR. Equal counts here and in the next check
      // therefore mean that neither character stands alone.
      EXPECT_EQ(countOf(text, "\n"), countOf(text, "\r\n")) << "bare LF";
      EXPECT_EQ(countOf(text, "\r"), countOf(text, "\r\n")) << "bare CR";
    }
  }
  // The loop only compares rows with English, so a change made to all of them alike would pass it.
  // These fixed counts pin the English side itself.
  EXPECT_EQ(countOf(cell(ENG, 4), "\r\n"), 2);
  EXPECT_EQ(countOf(cell(ENG, 88), "\r\n"), 4);
  EXPECT_EQ(placeholders(cell(ENG, 57)), (std::vector<std::string>{"%2.2u", "%2.2u"}));
}

// Unlike the other loops over ids, this one includes cell 0, so the row code is checked for valid
// UTF-8 too. One letter beyond ASCII anywhere in a row is enough to set nonAscii.
TEST_F(LangTest, EncodingOfEveryRow) {
  for (int row = ENG; row <= POR; ++row) {
    SCOPED_TRACE(kRowName[row]);
    bool nonAscii = false;
    for (int id = 0; id < 100; ++id) {
      const char* text = cell(row, id);
      if (text == nullptr) continue;
      EXPECT_TRUE(validUtf8(text)) << "id " << id;
      nonAscii = nonAscii || !ascii(text);
    }
    // English, Spanish and Portuguese are plain ASCII; the other three need their own letters.
    EXPECT_EQ(nonAscii, row == GER || row == NOR || row == TUR);
  }
}

// Ids the Spanish row lacks are skipped here; CoverageOfEveryRow checks which ones they are. Any
// other cell outside ids 19 and 49 must equal the English one, so a change to an English text has
// to be made in both rows.
TEST_F(LangTest, SpanishIsEnglishWithThreeDifferences) {
  for (int id = 1; id < 100; ++id) {
    if (cell(SPA, id) == nullptr) continue;
    SCOPED_TRACE(id);
    if (id == 19) {
      EXPECT_STREQ(cell(SPA, id), "ERROR, upload aborted!");
    } else if (id == 49) {
      EXPECT_STREQ(cell(SPA, id), "Boxtype:");
    } else {
      EXPECT_STREQ(cell(SPA, id), cell(ENG, id));
    }
  }
}

// The texts the description quotes, byte for byte (nullptr: the row has no cell).
TEST_F(LangTest, QuotedTextsVerbatim) {
  // The six columns are indexed by the row number, so they must keep the order of the Row enum.
  const struct {
    int id;
    const char* text[6];  // ENG, GER, NOR, TUR, SPA, POR
  } menus[] = {
      {50, {"&File", "&Datei", "&Fil", "&Dosya", "&File", "&Ficheiro"}},
      {51, {"E&xit", "&Beenden", "&Avslutt", "\xC3\x87\xC4\xB1&k", "E&xit", "S&air"}},
      {52, {"&Language", "&Sprache", "&Spr\xC3\xA5k", "D&il", "&Language", "&Lingua"}},
      {53, {"&English", "&Englisch", "&Engelsk", "&English", "&English", "&English"}},
      {54, {"&German", "&Deutsch", "&Tysk", "&German", "&German", "&German"}},
      {5, {"&Norwegian", "&Norwegisch", "&Norsk", "&Norwegian", "&Norwegian", "&Norwegian"}},
      {74, {"&Turkish", "&T\xC3\xBCrkisch", "&Turkish", "&Turkish", "&Turkish", "&Turkish"}},
      {75, {"&Spanish", "&Spanisch", "&Spanish", "&Spanish", "&Spanish", "&Spanish"}},
      {84,
       {"&Portuguese", "&Portugisisch", "&Portuguese", "&Portuguese", "&Portuguese",
        "&Portuguese"}},
      {85, {"&Extras", "&Extras", nullptr, nullptr, nullptr, nullptr}},
      {19,
       {"ERROR %s, upload aborted!", "FEHLER %s, Upload abgebrochen!", "FEIL. Opplasting avbrutt!",
        "HATA, y\xC3\xBCkleme durduruldu!", "ERROR, upload aborted!",
        "ERRO %s, carregamento falhou!"}},
      {70, {nullptr, "Backup wurde gespeichert", nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& m : menus) {
    for (int row = ENG; row <= POR; ++row) {
      SCOPED_TRACE(std::string(kRowName[row]) + " id " + std::to_string(m.id));
      // A null entry is an expectation of its own: the cell must be absent, so that Lang falls
      // back to the caller's default. Adding a translation there makes this test fail until the
      // entry is filled in.
      if (m.text[row] == nullptr) {
        EXPECT_EQ(cell(row, m.id), nullptr);
      } else {
        EXPECT_STREQ(cell(row, m.id), m.text[row]);
      }
    }
  }

  // Texts checked in one row only. The comparison is exact, so the blank at the end of id 37 and
  // the CR LF breaks in id 4 count as part of the text.
  const struct {
    Row row;
    int id;
    const char* text;
  } singles[] = {
      {GER, 1, "Verbinden"},
      {GER, 2, "Trennen"},
      {GER, 31, "Die Box wurde erfolgreich geflasht"},
      {GER, 44, "Flash l\xC3\xB6schen"},
      {GER, 45, "Box flashen"},
      {GER, 61, "Box verbunden und bereit."},
      {GER, 62, "Abbruch durch Benutzer, Programm wird beendet."},
      {ENG, 37, "Use Network "},
      {ENG, 77, "Unable to ping the box, using serial mode"},
      {ENG, 4,
       "There is something alive with the ip %s\r\nin your network which is not a "
       "Norvabox.\r\nTavrix may not work properly."},
  };
  for (const auto& s : singles) {
    SCOPED_TRACE(std::string(kRowName[s.row]) + " id " + std::to_string(s.id));
    EXPECT_STREQ(cell(s.row, s.id), s.text);
  }
}
