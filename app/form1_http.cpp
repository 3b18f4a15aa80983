// The window's side of the HTTP-mode flash: what HttpFlash reads and writes of the main
// window, and the two entries the Flash button calls.
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <algorithm>

#include "app/box_info.h"
#include "app/form1.h"
#include "httpflash/http_channel.h"
#include "httpflash/http_flash.h"
#include "httpflash/http_host.h"
#include "platform/tcp_socket.h"

namespace {

class WindowHttpHost : public HttpHost {
 public:
  explicit WindowHttpHost(TForm1& w) : w_(w) {
    // Every click of Connect/Disconnect during the run is the user's stop, even when a
    // second click has already started a new connection by the next stop check.
    stopWatch_ =
        QObject::connect(w_.Bt_StartStop, &QPushButton::clicked, [this] { stopped_ = true; });
    // The box's own text reaches the status line; it is shown as it came, never as markup.
    w_.Lb_Status->setTextFormat(Qt::PlainText);
  }
  ~WindowHttpHost() override { QObject::disconnect(stopWatch_); }
  WindowHttpHost(const WindowHttpHost&) = delete;
  WindowHttpHost& operator=(const WindowHttpHost&) = delete;

  void processEvents() override { QCoreApplication::processEvents(); }
  bool terminated() const override { return Terminated(); }
  bool running() const override { return !stopped_ && w_.Bt_StartStop->Tag != 0; }
  void enableButtons(bool e) override { w_.EnableButtons(e); }
  std::string chooseImage() override {
    return FromQ(w_.dialogs().openFile(w_.Dl_Open1.Title, w_.Dl_Open1.Filter));
  }
  void setStatusLine(const std::string& text) override { w_.Lb_Status->setText(ToQ(text)); }
  void setProgressRange(int min, int max) override { w_.PB_Progress->setRange(min, max); }
  void setProgress(int position) override { w_.setProgress(position); }
  int progressMax() const override { return w_.PB_Progress->maximum(); }
  void setTransferPanel(const std::string& text) override { w_.SetStatusPanel(2, text); }
  void repaint() override { w_.repaint(); }
  std::string boxIpText() const override { return FromQ(w_.BoxIP->text()); }
  std::string serialDeviceName() const override { return FromQ(w_.ComComboBox1->currentText()); }
  SerialLine* serialPort() override { return w_.SerialPort.get(); }
  void errorBox(const std::string& text) override { w_.dialogs().error(ToQ(text)); }
  void infoBox(const std::string& text) override { w_.dialogs().information(ToQ(text)); }
  int32_t flashOsSize() const override { return BoxInfo.NV_FLASHOSSIZE; }
  int32_t copyProgressMax() const override { return BoxInfo.CopyProgressMax; }

 private:
  TForm1& w_;
  bool stopped_ = false;
  QMetaObject::Connection stopWatch_;
};

}  // namespace

void HttpFlashSerial() {
  if (!Form1) return;
  WindowHttpHost host(*Form1);
  // Looked up for every call: the port object is Connect's to replace.
  SerialHttpChannel channel([] { return Form1 ? Form1->SerialPort.get() : nullptr; });
  HttpFlash(host, channel);
}

void HttpFlashNet() {
  if (!Form1) return;
  WindowHttpHost host(*Form1);
  TcpHttpChannel channel(Form1->TCP1);
  HttpFlash(host, channel);
}
