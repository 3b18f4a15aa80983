#pragma once
// What the HTTP upload needs of the main window. The window implements it; tests implement
// it in a few lines.
#include <chrono>
#include <cstdint>
#include <string>

class SerialLine;
class TcpSocket;

class HttpHost {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~HttpHost() = default;

  virtual void processEvents() = 0;     // the plain pump of pending window events
  virtual bool terminated() const = 0;  // the application is ending
  virtual bool running() const = 0;     // false once the user pressed Disconnect
  virtual void enableButtons(bool e) = 0;
  virtual std::string chooseImage() = 0;                    // Dl_Open1, modal; "" when cancelled
  virtual void setStatusLine(const std::string& text) = 0;  // Lb_Status
  virtual void setProgressRange(int min, int max) = 0;      // PB_Progress
  virtual void setProgress(int position) = 0;
  virtual int progressMax() const = 0;
  virtual void setTransferPanel(const std::string& text) = 0;  // panel 2 of StatusBar1
  virtual void repaint() = 0;                                  // the main window, at once
  virtual std::string boxIpText() const = 0;                   // BoxIP
  virtual std::string serialDeviceName() const = 0;            // ComComboBox1
  virtual SerialLine* serialPort() = 0;                        // may be null
  virtual void errorBox(const std::string& text) = 0;
  virtual void infoBox(const std::string& text) = 0;
  virtual int32_t flashOsSize() const = 0;      // BoxInfo.NV_FLASHOSSIZE
  virtual int32_t copyProgressMax() const = 0;  // BoxInfo.CopyProgressMax
  virtual Clock::time_point now() const { return Clock::now(); }
};
