#pragma once
// The application object of the program and of the window tests.
#include <QApplication>

class TavrixApplication : public QApplication {
 public:
  TavrixApplication(int& argc, char** argv);
  // The last guard: an exception that escaped a handler's own guard is reported here and
  // never unwinds through Qt's event loop.
  bool notify(QObject* receiver, QEvent* event) override;
};
