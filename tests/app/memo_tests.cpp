// The log console in the real memo, written through Log.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QRegularExpression>
#include <QTextDocument>

#include "app/memo_sink.h"
#include "link/log.h"
#include "window_fixture.h"

namespace {

std::vector<std::string> lines(TForm1* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->memoSink()->lineCount(); ++i) out.push_back(f->memoSink()->line(i));
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(WindowTest, LogIntoTheMemo) {
  TForm1* f = start();
  ASSERT_EQ(f->memoSink()->lineCount(), 0);

  Log(LOG_USER, "a", false);  // on an empty memo: one line holding the letter
  EXPECT_EQ(lines(f), (Lines{"a"}));
  Log(LOG_USER, "b", true);
  EXPECT_EQ(lines(f), (Lines{"ab", ""}));

  Log(LOG_PROTOCOL, "not shown", true);  // above the threshold of 0
  Log(-1, "negative", false);            // below it: always shown
  EXPECT_EQ(lines(f), (Lines{"ab", "negative"}));

  Log(LOG_USER, "\n", true);  // a lone LF writes nothing and does not close the line
  EXPECT_EQ(lines(f), (Lines{"ab", "negative"}));
  Log(LOG_USER, "", true);  // an empty text only closes the line
  EXPECT_EQ(lines(f), (Lines{"ab", "negative", ""}));
  Log(LOG_USER, "", false);
  EXPECT_EQ(lines(f), (Lines{"ab", "negative", ""}));

  DebugLevel = 1;
  Log(LOG_PROTOCOL, "server: attach", true);
  DebugLevel = 0;
  ASSERT_EQ(f->memoSink()->lineCount(), 4);
  EXPECT_TRUE(QString::fromStdString(f->memoSink()->line(2))
                  .contains(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d\d\d server: attach$)")))
      << f->memoSink()->line(2);

  Log(LOG_USER, "Flash löschen", true);  // the locale's text shows as written
  EXPECT_EQ(f->memoSink()->line(3), "Flash löschen");

  f->memoSink()->clear();
  EXPECT_EQ(f->memoSink()->lineCount(), 0);
  EXPECT_TRUE(f->Memo->toPlainText().isEmpty());
  Log(LOG_USER, "x", true);
  EXPECT_EQ(lines(f), (Lines{"x", ""}));
}

TEST_F(WindowTest, ConsoleTextWithACarriageReturnBreaksTheLine) {
  TForm1* f = start();
  Log(LOG_USER, "boot", false);
  Log(LOG_USER, "\r", false);  // becomes CR LF: the box's console breaks there
  Log(LOG_USER, "next", false);
  EXPECT_EQ(U8(f->Memo->toPlainText()), "boot\nnext");
}

TEST_F(WindowTest, AppendingTouchesOnlyTheEndOfTheDocument) {
  TForm1* f = start();
  for (int i = 0; i < 2000; ++i) Log(LOG_USER, "line " + std::to_string(i), true);
  QTextDocument* doc = f->Memo->document();
  int changes = 0;
  bool onlyAtEnd = true;
  QObject::connect(doc, &QTextDocument::contentsChange, [&](int from, int removed, int added) {
    ++changes;
    if (removed != 0 || from < doc->characterCount() - added - 1) onlyAtEnd = false;
  });
  Log(LOG_USER, "more", false);
  Log(LOG_USER, " text", true);
  EXPECT_GE(changes, 2);
  EXPECT_TRUE(onlyAtEnd);
  EXPECT_EQ(f->memoSink()->line(2000), "more text");
  EXPECT_EQ(f->memoSink()->lineCount(), 2002);
  // The view follows the newest line.
  EXPECT_EQ(f->Memo->verticalScrollBar()->value(), f->Memo->verticalScrollBar()->maximum());
}
