// The program's default error report: one error box with the exception's message.
#include "app/guard.h"

#include <cstdio>

#include "app/dialogs.h"
#include "app/form1.h"

void ReportUnhandled(Dialogs* dialogs, const char* what) {
  const std::string text = what ? what : "";
  if (dialogs) {
    dialogs->error(ToQ(text));
  } else {
    // No window yet (or any more): stderr is the only place left to say it.
    std::fprintf(stderr, "Tavrix: %s\n", text.c_str());
  }
}
