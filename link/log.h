#pragma once
#include <string>

constexpr int LOG_USER = 0;
constexpr int LOG_PROTOCOL = 1;
constexpr int LOG_PACKET = 2;
constexpr int LOG_DUMP = 3;
constexpr int LOG_SENDDUMP = 4;

extern int DebugLevel;

// Where the log goes: the window's memo, written like a console.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool hasLine() const = 0;                 // the console has at least one line
  virtual void addLine() = 0;                       // add one empty line at the end
  virtual void appendToLastLine(const std::string& text) = 0;  // text in the locale's encoding
};

void LogSetSink(LogSink* sink);
void Log(int level, const std::string& text, bool newLine);
// The time of day as "hh:mm:ss.zzz".
std::string TimeText();
// A level-0 line for the operator: the time of day, one blank, the text.
void LogUser(const std::string& text);
