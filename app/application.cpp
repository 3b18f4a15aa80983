// The program's entry, its module start and end, and the application-wide termination flag.
#include "app/application.h"

#include <QCoreApplication>
#include <QIcon>
#include <clocale>

#include "app/form1.h"
#include "app/guard.h"
#include "link/context.h"
#include "texts/lang.h"

namespace {
// Set by RequestTerminate; every waiting loop of the program reads it through Terminated().
bool gTerminated = false;
}  // namespace

void RequestTerminate() {
  gTerminated = true;
  // quit() is a no-op while no loop runs; the flag then keeps ProgramMain from entering it.
  if (QCoreApplication::instance()) QCoreApplication::quit();
}

bool Terminated() { return gTerminated; }
void ResetTerminated() { gTerminated = false; }

TavrixApplication::TavrixApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Tavrix"));
  // The window alone decides when the program ends (its close box only requests it).
  setQuitOnLastWindowClosed(false);
}

bool TavrixApplication::notify(QObject* receiver, QEvent* event) {
  Dialogs* dialogs = Form1 ? &Form1->dialogs() : nullptr;
  bool handled = false;
  Guarded(dialogs, [&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

int ProgramMain(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  InitLangUnit();
  InitMainUnit();
  int rc = 0;
  {
    TavrixApplication app(argc, argv);
    Form1 = new TForm1;
    Guarded(&Form1->dialogs(), [] { Form1->FormCreate(nullptr); });
    if (!Terminated()) rc = app.exec();
    delete Form1;  // runs FormDestroy: the settings are saved while the text table exists
    Form1 = nullptr;
  }
  DoneMainUnit();
  DoneLangUnit();  // last: saving the settings read the language code from it
  return rc;
}
