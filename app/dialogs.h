#pragma once
// Every modal message box and file dialog of the window goes through this one object, so
// tests can answer them: in scripted mode nothing is shown, each call is recorded and
// answered from the queue (Yes / a file name), or with No / cancel when the queue is empty.
#include <QString>
#include <deque>
#include <vector>

class QWidget;

class Dialogs {
 public:
  enum class Kind { Error, Warning, Information, Confirmation, WarningYesNo };
  struct Shown {
    Kind kind;
    QString title;
    QString text;
  };

  explicit Dialogs(QWidget* parent) : parent_(parent) {}

  // OK boxes.
  void error(const QString& text);
  void warning(const QString& text);
  void information(const QString& text);
  // Yes/No questions; true on Yes.
  bool confirm(const QString& text);         // confirmation kind
  bool warningYesNo(const QString& text);    // warning kind with Yes/No
  // File dialogs; an empty string means cancelled.
  QString openFile(const QString& title, const QString& filter);
  QString saveFile(const QString& title, const QString& filter);  // asks before overwriting

  // Test side.
  void setScripted(bool on) { scripted_ = on; }
  bool scripted() const { return scripted_; }
  void pushAnswer(bool yes) { answers_.push_back(yes); }
  void pushFile(const QString& path) { files_.push_back(path); }
  std::vector<Shown> shown;  // every box shown, in order (also when not scripted)

 private:
  bool ask(Kind kind, const QString& text);
  QWidget* parent_;
  bool scripted_ = false;
  std::deque<bool> answers_;
  std::deque<QString> files_;
};
