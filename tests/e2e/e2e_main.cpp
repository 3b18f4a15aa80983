// The end-to-end tests drive the real window, so they need one application object for the
// whole run, offscreen.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "app/application.h"
#include "texts/lang.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A UTF-8 locale, whatever the caller's, so texts compare byte for byte.
  setenv("LC_ALL", "C.UTF-8", 1);
  // A simulator that dies under a write must not take the test process with it.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  TavrixApplication app(argc, argv);
  InitLangUnit();
  const int rc = RUN_ALL_TESTS();
  DoneLangUnit();
  return rc;
}
