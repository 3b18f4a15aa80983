#pragma once
// No exception may cross Qt's event loop: every handler entry runs under this guard, which
// shows what its own code did not handle as the program's default error report.
#include <exception>
#include <functional>

class Dialogs;

void ReportUnhandled(Dialogs* dialogs, const char* what);

template <class F>
void Guarded(Dialogs* dialogs, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ReportUnhandled(dialogs, e.what());
  } catch (...) {
    ReportUnhandled(dialogs, "unknown error");
  }
}
