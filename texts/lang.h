#pragma once
// The six-language text table and its lookup.
#include <cstdint>
#include <string>
#include <vector>

using TMyLocales = std::vector<std::vector<const char*>>;  // rows of cells; nullptr = empty cell

extern TMyLocales LangTable;
extern uint8_t CurLang;

void InitLangUnit();   // program start: no rows
void InitLangTable();  // 6 rows of 100 cells, filled ENG, GER, NOR, TUR, SPA, POR
void DoneLangUnit();   // releases the table

// Text of id in the current language, in the locale's encoding, else the default as passed.
std::string Lang(int32_t id, const std::string& def);

// Conversions between UTF-8 and the current locale's encoding (nl_langinfo(CODESET)).
std::string Utf8ToLocale(const std::string& utf8);
std::string LocaleToUtf8(const std::string& local);
