#pragma once
// What every test or benchmark that runs the real window needs around it: a working
// directory of its own (reg.xml lands there) and the window's seams set to a known
// machine — the fixed port names, no "/dev/ttyUSB%d" device, the PC addresses the caller
// gives (none by default) — all put back when it goes. Header only: it is used only by
// targets that link the window.
#include <unistd.h>

#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "app/form1.h"
#include "texts/lang.h"

class WindowSandbox {
 public:
  using AddressSource = std::function<bool(std::vector<std::string>&)>;

  explicit WindowSandbox(AddressSource addresses = nullptr) {
    char buf[4096];
    ok_ = dir_.isValid() && getcwd(buf, sizeof buf) != nullptr;
    if (ok_) oldCwd_ = buf;
    ok_ = ok_ && chdir(dir_.path().toLocal8Bit().constData()) == 0;
    ResetTerminated();
    InitMainUnit();
    CurLang = 0;
    TForm1::PortListSource = nullptr;
    TForm1::DeviceExists = [](const std::string&) { return false; };
    TForm1::AddressSource = addresses ? std::move(addresses) : [](std::vector<std::string>& list) {
      list.clear();
      return false;
    };
    TForm1::NetDevPath = "/proc/net/dev";
  }
  ~WindowSandbox() {
    TForm1::PortListSource = nullptr;
    TForm1::DeviceExists = nullptr;
    TForm1::AddressSource = nullptr;
    TForm1::NetDevPath = "/proc/net/dev";
    ResetTerminated();
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  }
  WindowSandbox(const WindowSandbox&) = delete;
  WindowSandbox& operator=(const WindowSandbox&) = delete;

  bool ok() const { return ok_; }  // the directory exists and is the working directory
  std::string path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

 private:
  QTemporaryDir dir_;
  std::string oldCwd_;
  bool ok_ = false;
};
