// Qt's serial port and sockets want an application object on the thread (no event loop);
// the texts come from the real table.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>

#include "texts/lang.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // A box end that resets its connection must not take the test process with it.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  InitLangTable();
  CurLang = 0;
  const int rc = RUN_ALL_TESTS();
  DoneLangUnit();
  return rc;
}
