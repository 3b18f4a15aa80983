// Texts from the text table and the log are in the locale's encoding; Qt wants UTF-16.
#include <QString>

#include "app/form1.h"
#include "texts/lang.h"

QString ToQ(const std::string& localeText) {
  return QString::fromUtf8(LocaleToUtf8(localeText));
}

std::string FromQ(const QString& text) { return Utf8ToLocale(text.toStdString()); }
