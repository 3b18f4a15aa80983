#pragma once
// What the link needs of the window. TForm1 implements it; tests implement it in a few lines.
#include <string>

class SerialLine;
class UdpSocket;

class LinkHost {
 public:
  virtual ~LinkHost() = default;
  virtual void doEvents() = 0;                           // process pending window events
  virtual void setProgress(int position) = 0;            // PB_Progress position
  virtual void setTransferPanel(const std::string& text) = 0;  // panel 2 of StatusBar1
  virtual void serialPoll() = 0;                         // TForm1::Timer1Timer
  virtual bool running() const = 0;                      // tag of Bt_StartStop != 0
  virtual void timer1Off() = 0;
  virtual bool doPing(const std::string& host, int timeoutMs) = 0;
  virtual bool useNetChecked() const = 0;                // CB_UseNet
  virtual std::string boxIpText() const = 0;             // BoxIP
  virtual std::string pcIpText() const = 0;              // PcIP
  virtual void setStatusLine(const std::string& text) = 0;  // Lb_Status
  virtual void enableButtons(bool e) = 0;                // TForm1::EnableButtons
  virtual void disablePingButton() = 0;                  // Bt_Ping disabled
  virtual SerialLine* serialLine() = 0;                  // may be null
  virtual UdpSocket* udpSocket() = 0;                    // may be null
};

// The window registers itself once; the link never includes the window.
void LinkSetHost(LinkHost* host);
LinkHost* LinkGetHost();
