#pragma once
// What the end-to-end tests share: the real window in a temporary working directory of its
// own, with scripted dialogs, and a way to run one connection while Connect's read loop is
// on the stack.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/box_info.h"
#include "app/dialogs.h"
#include "app/form1.h"
#include "app/memo_sink.h"
#include "link/box_constants.h"
#include "link/context.h"
#include "link/host.h"
#include "link/log.h"
#include "texts/lang.h"
#include "tests/support/boxsim_runner.h"
#include "tests/support/window_sandbox.h"

inline std::string U8(const QString& s) { return s.toStdString(); }

// What a box simulator of this test reported as a protocol error of the PC or as giving up
// (see PeerWatch), with its trace's last lines; empty when nothing was reported.
inline std::string PeerTrouble() {
  PeerWatch* watch = PeerWatch::current();
  return watch ? watch->trouble() : std::string();
}

// Processes events until pred holds or timeoutMs has passed; true when pred held. Only for
// places where no handler of the window is on the stack below (see runConnection). A box
// that has given up ends the wait at once: what it waits for will not come.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() >= timeoutMs || !PeerTrouble().empty()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::usleep(1000);
  }
  return true;
}

// The window's side of the link as the window gives it, except that once a box simulator
// has given up, the link sees the connection as stopped. Its acknowledge waits process no
// window events, so nothing else could end them before their time-outs (up to 28 s for an
// attach).
class WatchedHost : public LinkHost {
 public:
  explicit WatchedHost(LinkHost* inner) : inner_(inner) {}
  void doEvents() override { inner_->doEvents(); }
  void setProgress(int position) override { inner_->setProgress(position); }
  void setTransferPanel(const std::string& text) override { inner_->setTransferPanel(text); }
  void serialPoll() override { inner_->serialPoll(); }
  bool running() const override { return inner_->running() && PeerTrouble().empty(); }
  void timer1Off() override { inner_->timer1Off(); }
  bool doPing(const std::string& host, int timeoutMs) override { return inner_->doPing(host, timeoutMs); }
  bool useNetChecked() const override { return inner_->useNetChecked(); }
  std::string boxIpText() const override { return inner_->boxIpText(); }
  std::string pcIpText() const override { return inner_->pcIpText(); }
  void setStatusLine(const std::string& text) override { inner_->setStatusLine(text); }
  void enableButtons(bool e) override { inner_->enableButtons(e); }
  void disablePingButton() override { inner_->disablePingButton(); }
  SerialLine* serialLine() override { return inner_->serialLine(); }
  UdpSocket* udpSocket() override { return inner_->udpSocket(); }

 private:
  LinkHost* inner_;
};

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed port names only, and no address of the PC: a test that uses the network
    // offers its own loopback address (the window never lists loopback by itself).
    sandbox_.emplace();
    ASSERT_TRUE(sandbox_->ok());
    Form1 = new TForm1;
    host_ = std::make_unique<WatchedHost>(Form1);
    LinkSetHost(host_.get());
    Form1->dialogs().setScripted(true);
    Form1->FormCreate(nullptr);
    w = Form1;
  }

  void TearDown() override {
    if (Form1) {
      if (Form1->Bt_StartStop->Tag != 0) Form1->Bt_StartStop->click();
      LinkSetHost(nullptr);
      delete Form1;
      Form1 = nullptr;
    }
    host_.reset();
    w = nullptr;
    NetAvailable = false;
    ClearBoxInfo();
    sandbox_.reset();
  }

  // The serial device the user picks in the port list.
  void usePort(const std::string& device) {
    const QString name = QString::fromStdString(device);
    if (w->ComComboBox1->findText(name) < 0) w->ComComboBox1->addItem(name);
    w->ComComboBox1->setCurrentIndex(w->ComComboBox1->findText(name));
  }

  // Network use with this PC address (offered in the list as if an interface had it) and
  // this box address.
  void useNet(const std::string& pcIp, const std::string& boxIp) {
    NetAvailable = true;
    const QString pc = QString::fromStdString(pcIp);
    if (w->CBox_IPs->findText(pc) < 0) w->CBox_IPs->addItem(pc);
    w->CBox_IPs->setCurrentIndex(w->CBox_IPs->findText(pc));
    w->PcIP->setText(pc);
    w->BoxIP->setText(QString::fromStdString(boxIp));
    w->CB_UseNet->setEnabled(true);
    w->CB_UseNet->setChecked(true);
    w->Cb_UseNetClick(nullptr);
  }

  // A file in the test's own working directory.
  std::string tmpPath(const std::string& name) const {
    return sandbox_->path(name);
  }

  std::string status() const { return U8(w->Lb_Status->text()); }
  std::string caption() const { return U8(w->Bt_StartStop->text()); }
  int flag() const { return w->Bt_StartStop->Tag; }

  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    MemoSink* m = w->memoSink();
    for (int i = 0; i < m->lineCount(); ++i) out.push_back(m->line(i));
    return out;
  }
  // Whether some log line holds text.
  bool logHas(const std::string& text) const {
    for (const std::string& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string logText() const {
    std::string all;
    for (const std::string& l : logLines()) all += l + "\n";
    return all;
  }

  std::vector<std::string> shownTexts(Dialogs::Kind kind) const {
    std::vector<std::string> out;
    for (const auto& s : w->dialogs().shown)
      if (s.kind == kind) out.push_back(U8(s.text));
    return out;
  }
  std::string shownAll() const {
    std::string all;
    for (const auto& s : w->dialogs().shown) all += "[" + U8(s.text) + "] ";
    return all;
  }

  // One connection as the user runs it: a click on Connect, then the program runs until
  // `until` holds, timeoutMs has passed or the box has given up (PeerTrouble). The test's checks cannot wait on the stack:
  // Connect stays in its read loop (for the HTTP models for the whole connection), so a
  // timer checks `until` every few milliseconds from inside whatever loop runs, also from
  // inside Connect's. At that moment `atEnd` runs with the connection still up, then
  // Disconnect is clicked (unless disconnect is false or the connection has ended).
  // Returns whether `until` held.
  bool runConnection(const std::function<bool()>& until, int timeoutMs,
                     const std::function<void()>& atEnd = {}, bool disconnect = true) {
    bool done = false;
    bool met = false;
    QElapsedTimer clock;
    clock.start();
    auto finish = [&] {
      if (done) return;
      done = true;
      met = until();
      if (atEnd) atEnd();
      if (disconnect && w->Bt_StartStop->Tag != 0) w->Bt_StartStop->click();
    };
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!done && (until() || clock.elapsed() >= timeoutMs || !PeerTrouble().empty())) finish();
    });
    watch.start();
    w->Bt_StartStop->click();  // returns at link mode, after Disconnect, or when Connect failed
    connectReturnedAt = clock.elapsed();
    waitFor([&] { return done || clock.elapsed() >= timeoutMs; }, timeoutMs + 1000);
    finish();
    watch.stop();
    return met;
  }

  TForm1* w = nullptr;
  qint64 connectReturnedAt = -1;  // ms from the click until Connect returned

 private:
  std::optional<WindowSandbox> sandbox_;
  std::unique_ptr<WatchedHost> host_;
};

// The banner text of a family model: "Norvabox ", the name with a NUL after its first
// letter, CR.
inline std::string FamilyBanner(const std::string& model) {
  std::string m = "Norvabox ";
  m += model[0];
  m += '\0';
  m += model.substr(1);
  m += '\r';
  return m;
}
inline const std::string kKestoBanner = std::string("KESTO\0 480", 10);
