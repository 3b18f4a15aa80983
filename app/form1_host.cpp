// What the link asks of the window (LinkHost), and the status-bar panels.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>

#include "app/form1.h"

void TForm1::SetStatusPanel(int i, const std::string& text) {
  if (i >= 0 && i < 3) panels_[i]->setText(ToQ(text));
}

void TForm1::setProgress(int position) {
  // QProgressBar ignores a value outside its range; the position is held at the nearest end.
  PB_Progress->setValue(std::clamp(position, PB_Progress->minimum(), PB_Progress->maximum()));
}

void TForm1::setTransferPanel(const std::string& text) { SetStatusPanel(2, text); }
void TForm1::timer1Off() { Timer1->stop(); }
bool TForm1::useNetChecked() const { return CB_UseNet->isChecked(); }
std::string TForm1::boxIpText() const { return FromQ(BoxIP->text()); }
std::string TForm1::pcIpText() const { return FromQ(PcIP->text()); }
void TForm1::setStatusLine(const std::string& text) { Lb_Status->setText(ToQ(text)); }
void TForm1::disablePingButton() { Bt_Ping->setEnabled(false); }
