// The real stop sequence: the built program runs as a process of its own on a private Xvfb,
// in a working directory of its own; File > Exit and the window's close box each end it,
// and the settings changed before the stop are in its reg.xml afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/reg_store.h"
#include "tests/app/x11_wire.h"

namespace {

using namespace std::chrono_literals;

const char* const kTitle = "Panvera Tavrix V1.3 PUBLIC BETA";
const char* const kKey = "\\Software\\NorvaSystems\\Tavrix";

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string file = dirs.substr(start, end - start) + "/" + tool;
    if (::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Polls until done() or the time is up.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process with its output in a file; ended and reaped by the owner.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // argv[0] is looked up on PATH. extraFd, when not -1, is kept open in the child as fd 3.
  bool start(const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env, const std::string& outFile,
             int extraFd = -1) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (extraFd >= 0) ::dup2(extraFd, 3);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return true;
  }

  // Whether it has ended; its status is then in status().
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  int status() const { return status_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitFor([this] { return ended(); }, 3000ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

class ProgramStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    char tmpl[] = "/tmp/tavrix-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_ = dir_ + "/run";
    ASSERT_EQ(::mkdir(run_.c_str(), 0755), 0);

    // Xvfb picks a free display itself and writes its number to fd 3.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_TRUE(xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"},
                            "", {}, dir_ + "/xvfb.log", fds[1]));
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start:\n" << ReadFile(dir_ + "/xvfb.log");
    display_ = std::stoi(number);
    x_ = std::make_unique<X11Wire>(display_);
  }

  void TearDown() override {
    x_.reset();
    app_.stop();
    xvfb_.stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void storeSettings(const std::map<std::string, std::string>& values) {
    RegStore store(KEY_WRITE_MASK, run_ + "/reg.xml");
    store.setRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(store.openKey(kKey, true));
    for (const auto& [k, v] : values) store.writeString(k, v);
    store.closeKey();
  }
  std::string stored(const std::string& name) {
    RegStore store(KEY_READ_MASK, run_ + "/reg.xml");
    store.setRootKey(HKEY_CURRENT_USER);
    if (!store.openKey(kKey, false)) return "<no key>";
    return store.readString(name);
  }

  // Starts the program and waits for its window, which then has the keyboard focus.
  void startProgram() {
    ASSERT_TRUE(app_.start({TAVRIX_BINARY}, run_,
                           {{"DISPLAY", ":" + std::to_string(display_)},
                            {"QT_QPA_PLATFORM", "xcb"}},
                           dir_ + "/app.log"));
    const bool shown = WaitFor(
        [this] { return app_.ended() || (window_ = x_->findWindow(kTitle)) != 0; }, 30000ms);
    ASSERT_TRUE(shown && window_ != 0) << "no window named \"" << kTitle << "\"\n" << appLog();
    x_->focus(window_);
  }

  // Opens a menu with Alt and its letter, then picks the item of letter item.
  void menu(char title, char item) {
    ASSERT_EQ(x_->viewablePopups(), 0);
    x_->key(static_cast<uint8_t>(title), true);
    ASSERT_TRUE(WaitFor([this] { return x_->viewablePopups() > 0; }, 10000ms))
        << "Alt+" << title << " opened no menu\n"
        << appLog();
    x_->key(static_cast<uint8_t>(item));
  }

  bool programEnds() { return WaitFor([this] { return app_.ended(); }, 30000ms); }
  std::string appLog() const { return ReadFile(dir_ + "/app.log"); }

  Child app_;
  X11Wire::Window window_ = 0;
  std::unique_ptr<X11Wire> x_;

 private:
  Child xvfb_;
  std::string dir_, run_;
  int display_ = -1;
};

const std::map<std::string, std::string> kBefore = {
    {"ComPort", "/dev/ttyS2"}, {"UseNetwork", "True"}, {"Language", "ENG"}};

TEST_F(ProgramStop, FileExitEndsItWithTheSettingsSaved) {
  storeSettings(kBefore);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(menu('l', 'g'));  // Language > German
  ASSERT_TRUE(WaitFor([this] { return x_->viewablePopups() == 0; }, 10000ms));
  // The German captions are in place: the File menu is "&Datei", its Exit "&Beenden".
  ASSERT_NO_FATAL_FAILURE(menu('d', 'b'));
  ASSERT_TRUE(programEnds()) << "still running after File > Exit\n" << appLog();
  ASSERT_TRUE(WIFEXITED(app_.status())) << "status " << app_.status() << "\n" << appLog();
  EXPECT_EQ(WEXITSTATUS(app_.status()), 0) << appLog();
  EXPECT_EQ(stored("Language"), "GER");
  EXPECT_EQ(stored("ComPort"), "/dev/ttyS2");
  EXPECT_EQ(stored("UseNetwork"), "True");
}

TEST_F(ProgramStop, TheCloseBoxEndsItWithTheSettingsSaved) {
  storeSettings(kBefore);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(menu('l', 'n'));  // Language > Norwegian
  ASSERT_TRUE(WaitFor([this] { return x_->viewablePopups() == 0; }, 10000ms));
  x_->sendDeleteWindow(window_);
  ASSERT_TRUE(programEnds()) << "still running after the close box\n" << appLog();
  ASSERT_TRUE(WIFEXITED(app_.status())) << "status " << app_.status() << "\n" << appLog();
  EXPECT_EQ(WEXITSTATUS(app_.status()), 0) << appLog();
  EXPECT_EQ(stored("Language"), "NOR");
  EXPECT_EQ(stored("ComPort"), "/dev/ttyS2");
  EXPECT_EQ(stored("UseNetwork"), "True");
}

}  // namespace
