#pragma once
// Each test starts the real window in a temporary working directory of its own ("reg.xml"
// lives there), with scripted dialogs and start-up sources the test controls.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/form1.h"
#include "app/settings.h"
#include "link/context.h"
#include "platform/reg_store.h"
#include "texts/lang.h"
#include "tests/support/window_sandbox.h"

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PC with two addresses, unless a test says otherwise.
    addresses = {"192.168.1.5", "10.0.0.7"};
    sandbox_.emplace([this](std::vector<std::string>& list) {
      list = addresses;
      return !list.empty();
    });
    ASSERT_TRUE(sandbox_->ok());
  }

  void TearDown() override {
    stop();
    sandbox_.reset();
  }

  // As ProgramMain does it: Form1 exists before its creation handler runs.
  TForm1* start() {
    stop();
    ResetTerminated();
    Form1 = new TForm1;
    Form1->dialogs().setScripted(true);
    Form1->FormCreate(nullptr);
    return Form1;
  }

  // Destroying the window saves the settings.
  void stop() {
    delete Form1;
    Form1 = nullptr;
  }

  std::string path(const std::string& name) const { return sandbox_->path(name); }

  static void storeValues(const std::map<std::string, std::string>& values) {
    RegStore store(KEY_WRITE_MASK, kSettingsFile);
    store.setRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(store.openKey(kSettingsKey, true));
    for (const auto& [name, value] : values) store.writeString(name, value);
    store.closeKey();
  }

  // The stored value, or "<none>" when the key or the value is missing.
  static std::string storedValue(const std::string& name) {
    RegStore store(KEY_READ_MASK, kSettingsFile);
    store.setRootKey(HKEY_CURRENT_USER);
    if (!store.openKey(kSettingsKey, false)) return "<none>";
    std::string v = store.readString(name);
    store.closeKey();
    return v.empty() ? "<none>" : v;
  }

  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void writeFile(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

  std::vector<std::string> addresses;

 private:
  std::optional<WindowSandbox> sandbox_;
};

inline std::string U8(const QString& s) { return s.toStdString(); }

// What the user's choice in a drop-down list does: select the entry, then report it.
inline void choose(QComboBox* box, int index) {
  box->setCurrentIndex(index);
  emit box->activated(index);
}
