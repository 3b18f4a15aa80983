#pragma once
// A filled table for each test, released afterwards, with CurLang back at English.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "texts/lang.h"

enum Row : uint8_t { ENG = 0, GER, NOR, TUR, SPA, POR };
inline const char* const kRowName[] = {"ENG", "GER", "NOR", "TUR", "SPA", "POR"};

// Switches the process locale to the first candidate that exists with the wanted encoding and
// puts the previous one back at the end of the scope.
class ScopedLocale {
 public:
  ScopedLocale(const std::vector<const char*>& candidates, const char* codeset)
      : saved_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : candidates) {
      if (std::setlocale(LC_ALL, name) != nullptr &&
          std::strcmp(nl_langinfo(CODESET), codeset) == 0) {
        name_ = name;
        return;
      }
    }
    std::setlocale(LC_ALL, saved_.c_str());
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::string saved_;
  std::string name_;
};

inline const std::vector<const char*> kUtf8Locales = {"C.UTF-8", "C.utf8", "en_US.UTF-8",
                                                      "de_DE.UTF-8"};
inline const std::vector<const char*> kLatin1Locales = {
    "de_DE.ISO-8859-1", "en_US.ISO-8859-1", "de_DE.iso88591", "en_US.iso88591", "de_DE", "en_US"};

struct LangTest : ::testing::Test {
  void SetUp() override {
    InitLangUnit();
    InitLangTable();
    CurLang = ENG;
  }
  void TearDown() override {
    CurLang = ENG;
    DoneLangUnit();
  }
  // The cell as stored (UTF-8), or nullptr.
  static const char* cell(int row, int id) { return LangTable[row][id]; }
};
