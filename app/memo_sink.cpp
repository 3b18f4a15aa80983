// The log console. Every call touches only the end of the document, so a long log costs no
// more per line than a short one.
#include "app/memo_sink.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "app/form1.h"

namespace {

// Keeps the view on the newest line unless the user has scrolled up to read.
class FollowEnd {
 public:
  explicit FollowEnd(QPlainTextEdit* memo)
      : bar_(memo->verticalScrollBar()), atEnd_(bar_->value() == bar_->maximum()) {}
  ~FollowEnd() {
    if (atEnd_) bar_->setValue(bar_->maximum());
  }

 private:
  QScrollBar* bar_;
  bool atEnd_;
};

QTextCursor endCursor(QPlainTextEdit* memo) {
  QTextCursor c(memo->document());
  c.movePosition(QTextCursor::End);
  return c;
}

}  // namespace

bool MemoSink::hasLine() const { return hasLine_; }

void MemoSink::addLine() {
  // An empty document already shows one empty block: the first line needs no insert.
  if (!hasLine_) {
    hasLine_ = true;
    return;
  }
  FollowEnd follow(memo_);
  endCursor(memo_).insertBlock();
}

void MemoSink::appendToLastLine(const std::string& text) {
  hasLine_ = true;
  if (text.empty()) return;
  FollowEnd follow(memo_);
  // A CR LF inside the text shows as a line break, as the box's console output means it.
  endCursor(memo_).insertText(ToQ(text));
}

void MemoSink::clear() {
  memo_->clear();
  hasLine_ = false;
}

int MemoSink::lineCount() const { return hasLine_ ? memo_->document()->blockCount() : 0; }

std::string MemoSink::line(int i) const {
  if (i < 0 || i >= lineCount()) return std::string();
  return memo_->document()->findBlockByNumber(i).text().toStdString();
}
