// The default error report, the last guard in the application object, and the dialogs.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <stdexcept>

#include "app/file_filter.h"
#include "app/guard.h"
#include "window_fixture.h"

TEST_F(WindowTest, AHandlerThatThrowsShowsOneErrorBoxAndTheWindowGoesOn) {
  TForm1* f = start();
  // An entry the box-address proposal cannot read makes the select handler throw.
  f->CBox_IPs->addItem(QStringLiteral("not.an.address"));
  // The new entry sits at index 2, behind the two addresses the window started with.
  choose(f->CBox_IPs, 2);
  ASSERT_EQ(f->dialogs().shown.size(), 1u);
  EXPECT_EQ(f->dialogs().shown[0].kind, Dialogs::Kind::Error);
  EXPECT_NE(U8(f->dialogs().shown[0].text).find("not.an.address"), std::string::npos);
  // The window still answers: the next selection works.
  choose(f->CBox_IPs, 1);
  EXPECT_EQ(U8(f->BoxIP->text()), "10.0.0.17");
  // Still one box: the working selection added no report.
  EXPECT_EQ(f->dialogs().shown.size(), 1u);
}

TEST_F(WindowTest, AnExceptionInsideTheEventLoopIsReportedAndTheLoopGoesOn) {
  TForm1* f = start();
  QEventLoop loop;
  bool after = false;
  // Thrown straight from a slot, with no guard of its own: the application object catches it.
  QTimer::singleShot(0, [] { throw std::runtime_error("lost in a slot"); });
  // A thrown int carries no message, so the report falls back to "unknown error".
  QTimer::singleShot(0, [&] { throw 42; });
  // Fires after the two throwing timers. It can set the flag and end the loop only if both
  // exceptions were caught without stopping event handling.
  QTimer::singleShot(20, [&] {
    after = true;
    loop.quit();
  });
  loop.exec();
  EXPECT_TRUE(after);
  // The count is asserted before the entries are indexed, so a missing report ends the test here
  // instead of reading past the list.
  ASSERT_EQ(f->dialogs().shown.size(), 2u);
  EXPECT_EQ(U8(f->dialogs().shown[0].text), "lost in a slot");
  EXPECT_EQ(U8(f->dialogs().shown[1].text), "unknown error");
}

TEST(Guard, ReportsTheMessageOnceAndReturns) {
  Dialogs d(nullptr);
  d.setScripted(true);
  int ran = 0;
  Guarded(&d, [&] {
    ++ran;
    throw std::runtime_error("disk on fire");
  });
  // A callback that does not throw adds no report, so ran reaches 2 while shown stays at one
  // entry.
  Guarded(&d, [&] { ++ran; });
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(d.shown.size(), 1u);
  EXPECT_EQ(d.shown[0].kind, Dialogs::Kind::Error);
  EXPECT_EQ(U8(d.shown[0].text), "disk on fire");
  // Without a Dialogs object the exception must still be swallowed; if it escaped, the test would
  // fail.
  Guarded(nullptr, [] { throw std::runtime_error("no window: only stderr"); });
}

// Input is label|pattern pairs. The pattern is added in brackets unless the label already shows
// it, so "Images|*.img" becomes "Images (*.img)". Several pairs are joined by ";;", and the
// closing "||" makes no extra entry.
TEST(Dialogs, FilterInQtsForm) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Norvabox Flash Images (*.img)|*.img||", "Norvabox Flash Images (*.img)"},
      {"Norvabox NAND Flash Images (*.nfi)|*.nfi||", "Norvabox NAND Flash Images (*.nfi)"},
      {"Images|*.img|All files|*", "Images (*.img);;All files (*)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QtFileFilter(in), out) << U8(in);
}

// Answers and files are taken in the order they were pushed. Openings and savings share one file
// queue, and an empty queue gives an empty path.
TEST(Dialogs, ScriptedAnswersComeFromTheQueue) {
  Dialogs d(nullptr);
  d.setScripted(true);
  EXPECT_FALSE(d.confirm(QStringLiteral("empty queue")));  // No when nothing was queued
  d.pushAnswer(true);
  d.pushAnswer(false);
  EXPECT_TRUE(d.warningYesNo(QStringLiteral("first")));
  EXPECT_FALSE(d.confirm(QStringLiteral("second")));
  d.information(QStringLiteral("done"));
  EXPECT_TRUE(d.openFile("t", "f").isEmpty());
  d.pushFile(QStringLiteral("/tmp/a.img"));
  d.pushFile(QStringLiteral("/tmp/b.img"));
  EXPECT_EQ(d.openFile("t", "f"), QStringLiteral("/tmp/a.img"));
  EXPECT_EQ(d.saveFile("t", "f"), QStringLiteral("/tmp/b.img"));
  // The four entries are the three questions and the information. The file choosers are not
  // recorded, so index 1 is the first warning and index 3 the information.
  ASSERT_EQ(d.shown.size(), 4u);
  EXPECT_EQ(d.shown[1].kind, Dialogs::Kind::WarningYesNo);
  EXPECT_EQ(d.shown[3].kind, Dialogs::Kind::Information);
}

// The real boxes: the kind's icon and buttons; the answer is the button pressed.
TEST(Dialogs, RealMessageBoxes) {
  // One box to raise: its expected icon and buttons, the button to press and the answer that press
  // must return. Kinds with a lone OK button return nothing, so their answer stays false.
  struct Case {
    Dialogs::Kind kind;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton press;
    bool answer;
  };
  const std::vector<Case> cases = {
      {Dialogs::Kind::Error, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, false},
      {Dialogs::Kind::Warning, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, false},
      {Dialogs::Kind::Information, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, false},
      {Dialogs::Kind::Confirmation, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::Yes, true},
      {Dialogs::Kind::Confirmation, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::No, false},
      {Dialogs::Kind::WarningYesNo, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::Yes, true},
  };
  // Not scripted, so real modal boxes open. The object is shared by all the cases, which lets the
  // last check compare the total recorded.
  Dialogs d(nullptr);
  for (const Case& c : cases) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString text;
    // Must be queued before the box opens, because the call below blocks until a button is
    // pressed. The timer fires inside the box's own event loop, copies what it shows and clicks.
    // The captured locals are still alive then, since this iteration is waiting in that call.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      icon = box->icon();
      buttons = box->standardButtons();
      text = box->text();
      box->button(c.press)->click();
    });
    const QString question = QStringLiteral("line one\r\nline two");
    bool answer = false;
    switch (c.kind) {
      case Dialogs::Kind::Error: d.error(question); break;
      case Dialogs::Kind::Warning: d.warning(question); break;
      case Dialogs::Kind::Information: d.information(question); break;
      case Dialogs::Kind::Confirmation: answer = d.confirm(question); break;
      case Dialogs::Kind::WarningYesNo: answer = d.warningYesNo(question); break;
    }
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(answer, c.answer);
    // The CR LF in the question reaches the box as a plain LF.
    EXPECT_EQ(text, QStringLiteral("line one\nline two"));
  }
  EXPECT_EQ(d.shown.size(), cases.size());
}
