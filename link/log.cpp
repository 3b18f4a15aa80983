#include "link/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

int DebugLevel = 0;

namespace {

LogSink* gSink = nullptr;

bool stamped(const std::string& text) {
  return text.compare(0, 7, "server:") == 0 || text.compare(0, 6, "client") == 0;
}

}  // namespace

void LogSetSink(LogSink* sink) { gSink = sink; }

std::string TimeText() {
  // Wall-clock time of day: the stamp is for the operator, who reads it against the clock.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

void Log(int level, const std::string& text, bool newLine) {
  if (DebugLevel < level) return;
  // A lone LF from the box's console carries nothing a line-based console could show.
  if (text == "\n") return;
  if (!gSink) return;
  if (!gSink->hasLine()) gSink->addLine();
  if (stamped(text))
    gSink->appendToLastLine(TimeText() + " " + text);
  else if (text == "\r")
    gSink->appendToLastLine("\r\n");
  else
    gSink->appendToLastLine(text);
  if (newLine) gSink->addLine();
}

void LogUser(const std::string& text) { Log(LOG_USER, TimeText() + " " + text, true); }
