#pragma once
// The log console in the window's memo: appends without rewriting the document.
#include "link/log.h"

class QPlainTextEdit;

class MemoSink : public LogSink {
 public:
  explicit MemoSink(QPlainTextEdit* memo) : memo_(memo) {}
  bool hasLine() const override;
  void addLine() override;
  void appendToLastLine(const std::string& text) override;
  void clear();  // the memo has no lines afterwards
  int lineCount() const;            // for tests
  std::string line(int i) const;    // in UTF-8, for tests

 private:
  QPlainTextEdit* memo_;
  bool hasLine_ = false;
};
