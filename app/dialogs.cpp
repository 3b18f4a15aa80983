// Message boxes and file dialogs, real or scripted (tests).
#include "app/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "app/file_filter.h"

namespace {

const QString kTitle = QStringLiteral("Tavrix");

QMessageBox::Icon iconOf(Dialogs::Kind kind) {
  switch (kind) {
    case Dialogs::Kind::Error: return QMessageBox::Critical;
    case Dialogs::Kind::Warning:
    case Dialogs::Kind::WarningYesNo: return QMessageBox::Warning;
    case Dialogs::Kind::Information: return QMessageBox::Information;
    case Dialogs::Kind::Confirmation: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

bool isQuestion(Dialogs::Kind kind) {
  return kind == Dialogs::Kind::Confirmation || kind == Dialogs::Kind::WarningYesNo;
}

// The next scripted answer of a file dialog; none left is a cancelled dialog.
QString takeFirst(std::deque<QString>& files) {
  if (files.empty()) return QString();
  QString f = files.front();
  files.pop_front();
  return f;
}

}  // namespace

// "Name (*.img)|*.img||" holds name/pattern pairs; Qt wants "Name (*.img)" joined by ";;".
QString QtFileFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    const QString name = parts[i].trimmed();
    const QString pattern = parts[i + 1].trimmed();
    if (name.isEmpty() && pattern.isEmpty()) continue;
    if (pattern.isEmpty() || name.contains(QLatin1Char('(') + pattern + QLatin1Char(')')))
      out << name;
    else if (name.isEmpty())
      out << pattern;
    else
      out << name + QStringLiteral(" (") + pattern + QLatin1Char(')');
  }
  if (out.isEmpty() && parts.size() == 1) return filter.trimmed();  // already Qt's form
  return out.join(QStringLiteral(";;"));
}

bool Dialogs::ask(Kind kind, const QString& text) {
  shown.push_back({kind, kTitle, text});
  if (scripted_) {
    if (!isQuestion(kind)) return true;
    if (answers_.empty()) return false;
    const bool yes = answers_.front();
    answers_.pop_front();
    return yes;
  }
  QString plain = text;
  plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(iconOf(kind), kTitle, plain,
                  isQuestion(kind) ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                  parent_);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void Dialogs::error(const QString& text) { ask(Kind::Error, text); }
void Dialogs::warning(const QString& text) { ask(Kind::Warning, text); }
void Dialogs::information(const QString& text) { ask(Kind::Information, text); }
bool Dialogs::confirm(const QString& text) { return ask(Kind::Confirmation, text); }
bool Dialogs::warningYesNo(const QString& text) { return ask(Kind::WarningYesNo, text); }

QString Dialogs::openFile(const QString& title, const QString& filter) {
  if (scripted_) return takeFirst(files_);
  // The default file mode of this call only accepts an existing file.
  return QFileDialog::getOpenFileName(parent_, title, QString(), QtFileFilter(filter));
}

QString Dialogs::saveFile(const QString& title, const QString& filter) {
  if (scripted_) return takeFirst(files_);
  // Asks before overwriting unless DontConfirmOverwrite is given, which it is not.
  return QFileDialog::getSaveFileName(parent_, title, QString(), QtFileFilter(filter));
}
