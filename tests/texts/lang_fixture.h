#pragma once
// A filled table for each test, released afterwards, with CurLang back at English.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// An ISO 8859-1 locale of our own, built once per test run with localedef under a private
// LOCPATH, so the Latin-1 cases run whatever locales the machine has installed. While it
// lives, the process runs in it; the previous locale and LOCPATH come back at the end.
class PrivateLatin1Locale {
 public:
  static constexpr const char* kName = "de_DE.ISO-8859-1";

  PrivateLatin1Locale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    const Built& b = built();
    if (!b.dir.empty()) {
      if (const char* old = std::getenv("LOCPATH")) oldLocPath_ = old;
      hadLocPath_ = std::getenv("LOCPATH") != nullptr;
      setenv("LOCPATH", b.dir.c_str(), 1);
      if (std::setlocale(LC_ALL, kName) != nullptr &&
          std::strcmp(nl_langinfo(CODESET), "ISO-8859-1") == 0)
        return;
      why_ = std::string("the locale built in ") + b.dir + " does not load";
      restore();
      return;
    }
    why_ = b.why;
  }
  ~PrivateLatin1Locale() {
    if (why_.empty()) restore();
  }
  PrivateLatin1Locale(const PrivateLatin1Locale&) = delete;
  PrivateLatin1Locale& operator=(const PrivateLatin1Locale&) = delete;

  bool ok() const { return why_.empty(); }
  // Why it could not be had.
  const std::string& why() const { return why_; }

 private:
  struct Built {
    std::string dir, why;
    ~Built() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static const Built& built() {
    static const Built b = [] {
      Built r;
      char tmpl[] = "/tmp/tavrix-locale-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) {
        r.why = "no temporary folder for the locale";
        return r;
      }
      const std::string dir = tmpl;
      const std::string log = dir + "/localedef.log";
      const std::string cmd = "localedef -c -i de_DE -f ISO-8859-1 '" + dir + "/" + kName +
                              "' >'" + log + "' 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        std::ifstream f(log);
        r.why = "localedef cannot build " + std::string(kName) +
                " (its sources come with the Debian package locales): " +
                std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return r;
      }
      r.dir = dir;
      return r;
    }();
    return b;
  }
  void restore() {
    // LOCPATH first: with it set, glibc looks for locales there alone.
    if (hadLocPath_)
      setenv("LOCPATH", oldLocPath_.c_str(), 1);
    else
      unsetenv("LOCPATH");
    std::setlocale(LC_ALL, saved_.c_str());
  }

  std::string saved_;
  std::string oldLocPath_;
  bool hadLocPath_ = false;
  std::string why_;
};
