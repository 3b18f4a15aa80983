#pragma once
// The real window for a benchmark: offscreen, scripted dialogs, in a temporary working
// directory, with no address of the PC offered.
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/form1.h"
#include "link/context.h"
#include "texts/lang.h"
#include "tests/support/window_sandbox.h"

class BenchWindow {
 public:
  BenchWindow() {
    Form1 = new TForm1;
    Form1->dialogs().setScripted(true);
    Form1->FormCreate(nullptr);
  }
  ~BenchWindow() {
    if (Form1->Bt_StartStop->Tag != 0) Form1->Bt_StartStop->click();
    delete Form1;
    Form1 = nullptr;
  }
  TForm1* operator->() const { return Form1; }

  void usePort(const std::string& device) {
    Form1->ComComboBox1->addItem(QString::fromStdString(device));
    Form1->ComComboBox1->setCurrentIndex(Form1->ComComboBox1->count() - 1);
  }
  std::string status() const { return Form1->Lb_Status->text().toStdString(); }

 private:
  WindowSandbox sandbox_;  // made before the constructor's body makes the window
};
