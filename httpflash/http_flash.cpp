// HttpFlash: one PUT of the image to the box's second stage, then the box's status lines
// while it copies the image into its flash.
#include "httpflash/http_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "link/errors.h"
#include "httpflash/http_channel.h"
#include "httpflash/http_host.h"
#include "link/crc32.h"
#include "link/log.h"
#include "platform/serial_line.h"
#include "texts/format.h"
#include "texts/lang.h"

namespace {

using Clock = HttpHost::Clock;

constexpr int kBlock = 1024;
constexpr int kWaitMs = 100;
// More than this many whole seconds without progress ends the run.
constexpr int64_t kStallSecs = 20;
// The box's answer is a status line and an empty line; a peer that keeps talking without
// ever ending its answer must not grow it without bound.
constexpr size_t kMaxAnswer = 8192;
// A status line longer than this keeps its beginning; the rest up to its LF is dropped.
constexpr size_t kMaxLine = 4096;

const char* const kProgressMarker = "--- 009 progress:";

// The application is ending: the run leaves at once, with no report and no clean-up.
struct Terminating {};

int64_t wholeSeconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Why the image could not be read to its end, in the words the link flash uses too.
const char* const kEndedEarly = "[file ended early]";
const char* const kReadError = "[file read error]";

// The image, read block by block and never held whole. The descriptor is closed on every
// path, also when a failure leaves the run.
class ImageFile {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() { close(); }

  // 0, or the error code of the failed open. Only a regular file is an image: a directory
  // or a device would fail later, or never end.
  int open(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return err;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return 0;
  }

  // The length, or -errno.
  int64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -errno;
    return static_cast<int64_t>(st.st_size);
  }

  // Exactly n bytes; otherwise the reason, kEndedEarly for a file that got shorter since
  // its length was taken (the loops would wait for bytes that never come).
  const char* read(uint8_t* buf, int n) {
    int got = 0;
    while (got < n) {
      const ssize_t k = ::read(fd_, buf + got, static_cast<size_t>(n - got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return kReadError;
      if (k == 0) return kEndedEarly;
      got += static_cast<int>(k);
    }
    return nullptr;
  }

  bool rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class Run {
 public:
  Run(HttpHost& host, HttpChannel& channel) : host_(host), ch_(channel) {}

  int32_t FlashRc = -99;
  int savedLevel = 0;

  void run() {
    savedLevel = DebugLevel;
    host_.enableButtons(false);
    FlashRc = -99;
    if (!ch_.serial()) {
      // The upload goes over TCP; the serial port is opened again by the clean-up.
      try {
        if (SerialLine* p = host_.serialPort()) p->close();
      } catch (...) {
      }
    }
    host_.processEvents();
    if (ch_.serial()) host_.setStatusLine("Before OpenDialog...");
    const std::string path = host_.chooseImage();
    if (ch_.serial()) host_.setStatusLine("After OpenDialog...");
    if (!path.empty()) {
      try {
        steps(path);
      } catch (const EAbortError&) {
        host_.errorBox(Lang(62, "Aborted by User, Exiting"));
      } catch (const EFlashError& e) {
        if (FlashRc != 0) report(e.what(), e.what());
      } catch (const SerialError& e) {
        report(e.what(), failed(e.what()));
      }
    }
    cleanUp();
  }

 private:
  void stopCheck() {
    if (host_.terminated()) throw Terminating{};
    if (!host_.running()) throw EAbortError();
  }

  void statusAndLog(const std::string& text) {
    host_.setStatusLine(text);
    LogUser(text);
  }

  static std::string failed(const std::string& why) {
    return FormatText(Lang(80, "Flashing failed (%s), box will be unusable now!!"), {why});
  }

  void report(const std::string& status, const std::string& text) {
    host_.setProgress(0);
    host_.setStatusLine(status);
    LogUser(text);
    host_.errorBox(text);
  }

  [[noreturn]] void fail(int32_t rc, const std::string& message) {
    FlashRc = rc;
    throw EFlashError(message);
  }

  void steps(const std::string& path) {
    // Open and size check.
    Log(LOG_PROTOCOL, path, true);
    host_.setProgress(0);
    host_.processEvents();
    if (const int err = file_.open(path))
      throw EFlashError("ERROR opening File " + std::to_string(err));
    const int64_t length = file_.size();
    if (length < 0) throw EFlashError("ERROR opening File " + std::to_string(-length));
    // Compared at full width: a file of 4 GiB and a few bytes is not a few bytes.
    if (length > host_.flashOsSize()) fail(-1, Lang(58, "file to big!"));
    const int32_t size = static_cast<int32_t>(length);

    const uint32_t crc = checksum(size);
    Log(LOG_PROTOCOL, "CRC32: " + std::to_string(crc), true);
    if (!file_.rewind()) imageFailed(kReadError);

    ch_.prepare(host_.boxIpText());
    // A box that is not there would otherwise leave the run waiting for an answer that
    // only the user's stop ends.
    if (ch_.lastErrorCode() != 0) fail(-2, failed(ch_.lastErrorText()));
    Log(LOG_PROTOCOL, "Send PUT request...", true);
    for (const std::string& row : HttpPutRows(size, crc)) ch_.sendText(row);
    host_.processEvents();

    waitForAnswer();
    upload(size);
    statusPhase();
  }

  // The image could not be read to its end: the upload cannot go on, whichever pass noticed.
  [[noreturn]] void imageFailed(const char* reason) {
    fail(-2, FormatText(Lang(19, "ERROR %s, upload aborted!"), {std::string(reason)}));
  }

  void readBlock(int n) {
    if (const char* reason = file_.read(block_, n)) imageFailed(reason);
  }

  uint32_t checksum(int32_t size) {
    statusAndLog(Lang(81, "Calculating checksum..."));
    uint32_t crc = 0xFFFFFFFF;
    int32_t sent = 0;
    while (sent < size) {
      host_.processEvents();
      stopCheck();
      const int n = std::min(kBlock, size - sent);
      readBlock(n);
      crc = Crc32MsbUpdate(crc, block_, static_cast<uint16_t>(n));
      sent += n;
    }
    return crc ^ 0xFFFFFFFF;
  }

  void waitForAnswer() {
    Log(LOG_PROTOCOL, "Waiting for OK on PUT request...", true);
    std::string answer;
    bool complete = false;
    while (!complete && answer.size() <= kMaxAnswer) {
      if (ch_.waitReadable(kWaitMs)) {
        const std::string piece = ch_.receive(ch_.waitingCount(), kWaitMs);
        if (!piece.empty()) {
          answer += piece;
          Log(LOG_PROTOCOL, piece, false);
        }
      }
      // A connection that the box closed, or a channel that fails, never brings the answer.
      if (ch_.lastErrorCode() != 0) fail(-7, failed(ch_.lastErrorText()));
      host_.processEvents();
      stopCheck();
      complete = contains(answer, "\r\n\r\n");
    }
    if (!complete || !contains(answer, "200 OK")) {
      Log(LOG_PROTOCOL, "Wrong response: " + answer, true);
      fail(-3, "Got wrong response from box: " + answer);
    }
    Log(LOG_PROTOCOL, "Got OK, lets rock...", true);
    host_.processEvents();
  }

  void upload(int32_t size) {
    DebugLevel = 0;
    int32_t sent = 0;
    host_.setProgressRange(0, size);
    host_.setProgress(0);
    statusAndLog(Lang(18, "Uploading file to box..."));
    host_.repaint();
    const Clock::time_point start = host_.now();
    Clock::time_point rateStamp = start, barStamp = start, activity = start;
    while (sent < size) {
      // Never more than announced, even if the file grew meanwhile.
      const int n = std::min(kBlock, size - sent);
      readBlock(n);
      int off = 0;
      while (off < n) {
        const int w = ch_.sendBytes(block_ + off, n - off);
        ch_.drain();
        off += std::clamp(w, 0, n - off);
        stopCheck();
        if (ch_.lastErrorCode() != 0)
          fail(-2, FormatText(Lang(19, "ERROR %s, upload aborted!"),
                              {"[" + ch_.lastErrorText() + "]"}));
        if (wholeSeconds(host_.now() - activity) > kStallSecs)
          fail(-2, FormatText(Lang(19, "ERROR %s, upload aborted!"),
                              {std::string("[timeout sending data]")}));
      }
      activity = host_.now();
      sent += n;
      const Clock::time_point now = host_.now();
      if (wholeMs(now - barStamp) >= 500) {
        barStamp = now;
        host_.setProgress(sent);
      }
      if (wholeSeconds(now - rateStamp) >= 1) {
        rateStamp = now;
        if (now - start >= std::chrono::seconds(1))
          host_.setTransferPanel(HttpRateText(sent, size, wholeSeconds(now - start)));
      }
      host_.processEvents();
    }
    host_.setProgress(sent);
    host_.setTransferPanel("");
    file_.close();
    DebugLevel = savedLevel;
  }

  void statusPhase() {
    host_.setProgress(0);
    host_.setProgressRange(0, host_.copyProgressMax());
    statusAndLog(Lang(25, "box is flashing from its memory..."));
    host_.processEvents();
    Clock::time_point activity = host_.now();
    std::string partial;
    for (;;) {
      if (ch_.waitReadable(kWaitMs)) {
        activity = host_.now();
        const std::string s = ch_.receive(ch_.waitingCount(), kWaitMs);
        if (ch_.lastErrorCode() != 0) fail(-7, failed(ch_.lastErrorText()));
        for (const char c : s) {
          if (c == '\n') {
            statusLine(partial);
            partial.clear();
          } else if (partial.size() < kMaxLine) {
            partial += c;
          }
        }
      } else if (wholeSeconds(host_.now() - activity) > kStallSecs) {
        fail(-2, failed("timeout waiting for status from box"));
      } else if (ch_.lastErrorCode() > 0) {
        fail(-2, failed(std::to_string(ch_.lastErrorCode()) + ":" + ch_.lastErrorText()));
      }
      host_.processEvents();
      stopCheck();
    }
  }

  // One complete line from the box; the first marker found decides. The line is only
  // ever an argument of our texts, never a format.
  void statusLine(const std::string& line) {
    if (contains(line, kProgressMarker)) {
      // A value that is no number (a CR left before the LF is allowed) moves nothing.
      if (const auto v = HttpProgressValue(line)) host_.setProgress(*v);
      return;
    }
    if (contains(line, "***")) {
      Log(LOG_PROTOCOL, "Action: " + line, true);
      if (!contains(line, "*** 999")) return;
      Log(LOG_PROTOCOL, "ALL FINE!", true);
      host_.setProgress(host_.progressMax());
      statusAndLog(Lang(30, "OK, flash-copy succeeded"));
      host_.repaint();
      host_.infoBox(Lang(31, "Box was flashed successfully"));
      fail(0, "");
    }
    if (contains(line, "+++")) {
      Log(LOG_USER, TimeText() + " Log: " + line, true);
      return;
    }
    if (contains(line, "!!!")) {
      Log(LOG_PROTOCOL, "ERROR: " + line, true);
      fail(-7, failed(line));
    }
  }

  void cleanUp() {
    file_.close();
    DebugLevel = savedLevel;
    // Only opened: the line settings stay as Connect made them. A port that is still open
    // refuses the request and stays usable.
    try {
      if (SerialLine* p = host_.serialPort()) p->open(host_.serialDeviceName());
    } catch (...) {
    }
    host_.enableButtons(true);
  }

  HttpHost& host_;
  HttpChannel& ch_;
  ImageFile file_;
  uint8_t block_[kBlock] = {};
};

}  // namespace

int32_t HttpFlash(HttpHost& host, HttpChannel& channel) {
  Run run(host, channel);
  try {
    run.run();
  } catch (const Terminating&) {
  } catch (...) {
    // Not ours to report (the window's default error report shows it), but the log keeps
    // its threshold.
    DebugLevel = run.savedLevel;
    throw;
  }
  return run.FlashRc;
}

std::vector<std::string> HttpPutRows(int32_t size, uint32_t crc) {
  return {
      "PUT /FLASH HTTP/1.1\r\n",
      "Content-Length: " + std::to_string(size) + "\r\n",
      "Content-Type: application/x-flash-image\r\n",
      "X-Content-CRC: " + std::to_string(crc) + "\r\n",
      "\n",
  };
}

std::string HttpRateText(int64_t sent, int64_t size, int64_t secs) {
  if (secs < 1 || sent <= 0) return std::string();
  const double perSec = static_cast<double>(sent) / static_cast<double>(secs);
  const auto kbps = static_cast<int64_t>(std::trunc(perSec / 1024.0));
  std::string text = FormatText(Lang(56, "uploading (%u kb/s)"), {kbps});
  double left = std::trunc(static_cast<double>(size - sent) / perSec);
  left = std::clamp(left, 0.0, static_cast<double>(std::numeric_limits<int32_t>::max()));
  const auto secsLeft = static_cast<int32_t>(left);
  const int32_t m = secsLeft / 60;
  const int32_t s = secsLeft - 60 * m;
  text += "   ";
  text += FormatText(Lang(57, "approx. %2.2u minutes and %2.2u seconds left"),
                     {static_cast<int64_t>(m), static_cast<int64_t>(s)});
  return text;
}

std::optional<int32_t> HttpProgressValue(const std::string& line) {
  const size_t at = line.find(kProgressMarker);
  if (at == std::string::npos) return std::nullopt;
  // The box writes the marker, one blank and eight hexadecimal digits; at most 256
  // characters after the marker's blank are looked at.
  const std::string rest = line.substr(at + std::strlen(kProgressMarker), 257);
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < rest.size(); ++i, ++digits) {
    const char c = rest[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  for (; i < rest.size(); ++i)
    if (rest[i] != '\r' && rest[i] != ' ' && rest[i] != '\t') return std::nullopt;
  return static_cast<int32_t>(value);
}
