// The flash workflow: an image file or the second-stage record goes into the box's RAM,
// is checked there and copied to flash; and the lock bits of the boot monitor's blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "app/box_info.h"
#include "app/errors.h"
#include "app/flash_rate.h"
#include "app/form1.h"
#include "app/loaders/loaders.h"
#include "httpflash/http_flash.h"
#include "link/context.h"
#include "link/crc32.h"
#include "link/engine.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "texts/format.h"
#include "texts/lang.h"

namespace {

constexpr int32_t kUploadBlock = 1024;
// An upload request with a full block is 1039 bytes; the rest is headroom.
constexpr int kPacketBuffer = 1100;
// The only image offset at which a JFFS2 file system is taken as the settings area.
constexpr int32_t kJffs2Offset = 0x600000;
constexpr uint8_t kJffs2Magic[2] = {0x19, 0x85};
// The status text of the optional erase is the program's own, not a table text.
constexpr const char* kOptionalEraseText = "\"flash erase\"...";

using Clock = std::chrono::steady_clock;

std::string hexLower(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(static_cast<uint32_t>(v)));
  return buf;
}

// Blocks of the JFFS2 scan: size / blockSize rounded to the nearest whole number, a half
// to the even neighbour.
int64_t ScanBlocks(int64_t size, int64_t blockSize) {
  if (blockSize <= 0) return 0;
  const int64_t q = size / blockSize;
  const int64_t twice = 2 * (size % blockSize);
  if (twice > blockSize || (twice == blockSize && (q & 1) != 0)) return q + 1;
  return q;
}

int64_t WholeSeconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The model's parameters at the start of one run. A Disconnect inside the run empties
// BoxInfo; the run must then fail at its next request, not skip its remaining checks as
// if the model had none and report success.
struct FlashModel {
  bool HasLockBits, HasErase, HasFlashVerify;
  int32_t RamBase, CopyProgressMax, FlashBase, NV_FLASHOSSIZE, BlockSize;
};

// The image file, read-only; closed by its owner at the points the workflow names, and in
// any case when the run ends.
class ImageFile {
 public:
  ~ImageFile() { close(); }
  // 0, or the errno of the failed open. A folder is refused like a file that isn't there;
  // so is anything else that is not a regular file (a FIFO would block the window in the
  // open itself, a device never ends).
  int open(const QString& name, int64_t& size) {
    fd_ = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return errno;
    struct stat st {};
    const int err = ::fstat(fd_, &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)  ? EISDIR
                    : !S_ISREG(st.st_mode) ? EINVAL
                                           : 0;
    if (err != 0) {
      close();
      return err;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size = st.st_size;
    return 0;
  }
  // Up to n bytes at offset; the count read, -1 on an error.
  ssize_t readAt(int64_t offset, uint8_t* p, size_t n) {
    ssize_t got;
    do got = ::pread(fd_, p, n, offset);
    while (got < 0 && errno == EINTR);
    return got;
  }
  ssize_t read(uint8_t* p, size_t n) {
    ssize_t got;
    do got = ::read(fd_, p, n);
    while (got < 0 && errno == EINTR);
    return got;
  }
  void rewind() {
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One run of TForm1::doFlash.
class FlashRun {
 public:
  FlashRun(TForm1& form, bool fromFile) : w(form), FromFile(fromFile) {
    m = FlashModel{BoxInfo.HasLockBits,    BoxInfo.HasErase,        BoxInfo.HasFlashVerify,
                   BoxInfo.RamBase,        BoxInfo.CopyProgressMax, BoxInfo.FlashBase,
                   BoxInfo.NV_FLASHOSSIZE, BoxInfo.BlockSize};
  }

  void exec() {
    savedLevel = DebugLevel;
    FlashRc = 0;
    w.EnableButtons(false);
    std::exception_ptr unexpected;
    try {
      if (chooseImage()) {
        try {
          checkSize();
          if (m.HasErase) scanJffs2();
          upload();
          ramCrc();
          lockBits();
          if (m.HasErase) eraseBeforeCopy();
          copy();
          if (m.HasFlashVerify) flashCrc();
          if (m.HasErase && DoErase) optionalErase();
          succeeded();
        } catch (const EFlashError&) {
        } catch (...) {
          w.dialogs().error(ToQ(Lang(62, "Aborted by User, Exiting")));
          FlashRc = 1;
        }
      }
    } catch (...) {
      // Choosing the image is not one of the steps the workflow answers for: whatever
      // went wrong there goes to the default error report, once the run has ended.
      unexpected = std::current_exception();
    }
    finish();
    if (unexpected) std::rethrow_exception(unexpected);
  }

 private:
  // Status line and a level-0 log line with the time.
  void statusAndLog(const std::string& text) {
    w.Lb_Status->setText(ToQ(text));
    LogUser(text);
  }

  // A failed step from the upload on: progress 0, status, events, log line; then the end.
  [[noreturn]] void fail(int32_t rc, const std::string& text, bool log = true) {
    w.PB_Progress->setValue(0);
    w.Lb_Status->setText(ToQ(text));
    w.doEvents(nullptr);
    if (log) LogUser(text);
    FlashRc = rc;
    throw EFlashError();
  }

  void setRange(int max) {
    w.PB_Progress->setMinimum(0);
    w.PB_Progress->setMaximum(max);
    w.PB_Progress->setValue(0);
  }

  int32_t send() { return LinkSendAndWait(LinkContext, pkt, -1); }

  // Step 1. False when the run goes straight to its end (cancelled, or not opened).
  bool chooseImage() {
    if (!FromFile) {
      imageSize = kSecondStageRecordSize;
      return true;
    }
    const QString name = w.dialogs().openFile(w.Dl_Open1.Title, w.Dl_Open1.Filter);
    if (name.isEmpty()) {
      FlashRc = 2;
      return false;
    }
    Log(LOG_PROTOCOL, FromQ(name), true);
    int64_t size = 0;
    if (const int err = file.open(name, size)) {
      FlashRc = -99;
      statusAndLog("ERROR opening File " + std::to_string(err));
      return false;
    }
    fileSize = size;
    return true;
  }

  // Step 2. An image of exactly the OS area's size passes.
  void checkSize() {
    if (FromFile && fileSize > m.NV_FLASHOSSIZE) {
      file.close();
      statusAndLog(Lang(58, "file to big!"));
      FlashRc = -1;
      throw EFlashError();
    }
    if (FromFile) imageSize = static_cast<int32_t>(fileSize);
  }

  // Reads up to n image bytes at offset, from the file or the record.
  ssize_t imageAt(int64_t offset, uint8_t* p, size_t n) {
    if (FromFile) return file.readAt(offset, p, n);
    if (offset >= imageSize) return 0;
    const size_t k = std::min<size_t>(n, static_cast<size_t>(imageSize - offset));
    std::memcpy(p, SecondStageRecord + offset, k);
    return static_cast<ssize_t>(k);
  }

  // Step 3: where a JFFS2 file system begins, and the optional erase behind the image.
  void scanJffs2() {
    const int64_t bs = m.BlockSize;
    const int64_t os = m.NV_FLASHOSSIZE;
    Log(LOG_PROTOCOL, "imgSize 0x" + hexLower(imageSize), true);
    int64_t jffsPos = 0;
    const int64_t blocks = ScanBlocks(imageSize, bs);
    for (int64_t i = 0; i < blocks; ++i) {
      uint8_t head[16] = {};
      if (imageAt(i * bs, head, sizeof head) >= 2 && head[0] == kJffs2Magic[0] &&
          head[1] == kJffs2Magic[1]) {
        jffsPos = i * bs;
        break;
      }
    }
    Log(LOG_PROTOCOL, "Found Jffs2 magic at 0x" + hexLower(jffsPos), true);
    if (FromFile) file.rewind();

    // Behind the image means from image size + 1: an image ending on a block boundary
    // leaves the next block as it is.
    int64_t start = jffsPos != 0 ? jffsPos : static_cast<int64_t>(imageSize) + 1;
    if (bs > 0 && start < os && start % bs != 0) start = std::min(os, (start / bs + 1) * bs);
    int64_t size = os - start;
    Log(LOG_PROTOCOL, "BoxInfo.NV_FLASHOSSIZE 0x" + hexLower(os), true);
    Log(LOG_PROTOCOL, "EraseStart 0x" + hexLower(start), true);
    Log(LOG_PROTOCOL, "EraseSize 0x" + hexLower(size), true);
    if (start >= os) start = size = 0;
    if (jffsPos != 0 && jffsPos != kJffs2Offset) start = size = 0;
    Log(LOG_PROTOCOL, "EraseStart 0x" + hexLower(start), true);
    Log(LOG_PROTOCOL, "EraseSize 0x" + hexLower(size), true);

    EraseStart = static_cast<int32_t>(start);
    EraseSize = static_cast<int32_t>(size);
    if (EraseStart != 0) {
      EraseStart += m.FlashBase;
      DoErase = w.dialogs().confirm(ToQ(Lang(63, "Perform a flash-erase during the process?")));
    } else {
      LogUser(Lang(73, "Found no valid jffs2 in image, flash-erase not supported"));
      DoErase = false;
    }
  }

  // Why an upload block failed, for the placeholder of text 19.
  std::string uploadReason(int32_t answer) const {
    if (!w.running() || LinkContext.LinkReady != LINK_ATTACHED) return "[link stopped]";
    if (answer == -1 && LinkContext.Retries >= kMaxTransmissions + 1) return "[no answer from box]";
    return FormatText("[box answered %d]", {static_cast<int64_t>(answer)});
  }

  [[noreturn]] void failUpload(const std::string& reason) {
    w.PB_Progress->setValue(0);
    const std::string text = FormatText(Lang(19, "ERROR %s, upload aborted!"), {reason});
    w.Lb_Status->setText(ToQ(text));
    w.doEvents(nullptr);
    LogUser(text);
    file.close();
    FlashRc = -2;
    throw EFlashError();
  }

  // Panel 2 once a second: the rate and the time left, from whole seconds since the start.
  void showRate(int32_t sent, int64_t secs) {
    w.SetStatusPanel(2, FlashRateText(sent, imageSize, secs));
  }

  // Step 4: stop-and-wait, one block per request, to consecutive RAM addresses.
  void upload() {
    w.doEvents(nullptr);
    savedLevel = DebugLevel;
    DebugLevel = 0;
    localCrc = 0xFFFFFFFF;
    int32_t sent = 0;
    setRange(imageSize);
    statusAndLog(Lang(18, "Uploading file to box..."));
    for (int i = 0; i < 4; ++i) w.doEvents(nullptr);
    const Clock::time_point start = Clock::now();
    Clock::time_point lastDisplay = start;
    int32_t ram = m.RamBase;
    uint8_t block[kUploadBlock];

    while (sent < imageSize) {
      // Never more than the size taken at the start: the CRC the box is asked for covers
      // exactly that many bytes.
      const int32_t want = std::min(kUploadBlock, imageSize - sent);
      int32_t len;
      if (FromFile) {
        const ssize_t got = file.read(block, static_cast<size_t>(want));
        // A file that shrank or fails to read would otherwise never finish.
        if (got < 0) failUpload("[file read error]");
        if (got == 0) failUpload("[file ended early]");
        len = static_cast<int32_t>(got);
      } else {
        std::memcpy(block, SecondStageRecord + sent, static_cast<size_t>(want));
        len = want;
      }
      localCrc = Crc32Update(localCrc, block, static_cast<uint16_t>(len));
      BuildUpload(LinkContext, pkt, ram, block, len);
      ram += len;
      const int32_t answer = send();
      if (answer < 0) failUpload(uploadReason(answer));
      sent += len;

      const Clock::time_point now = Clock::now();
      if (WholeSeconds(lastDisplay, now) >= 1) {
        w.PB_Progress->setValue(sent);
        lastDisplay = now;
        if (Seconds(start, now) >= 1.0) showRate(sent, WholeSeconds(start, now));
        w.doEvents(nullptr);
      }
    }

    w.PB_Progress->setValue(w.PB_Progress->maximum());
    w.SetStatusPanel(2, "");
    w.doEvents(nullptr);
    file.close();
    DebugLevel = savedLevel;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LinkContext.AckTimeout = 9;
  }

  // Step 5. An answer of 0xFFFFFFFF cannot be told from a failed request.
  void ramCrc() {
    statusAndLog(Lang(55, "calculating CRC32 on STB..."));
    w.doEvents(nullptr);
    BuildCalcCrc32(LinkContext, pkt, m.RamBase, imageSize);
    const int32_t answer = send();
    if (answer == -1) fail(-3, Lang(20, "ERROR while getting memCRC32 from box!!"));
    if (static_cast<uint32_t>(answer) != localCrc)
      fail(-4, Lang(21, "ERROR, memCRC32 from box not equal local CRC32!!"));
  }

  // Step 6.
  void lockBits() {
    LinkFlushRx(LinkContext);
    LinkContext.AckTimeout = 2;
    if (m.HasLockBits && w.doClearLockbits() < 0)
      fail(-5, Lang(22, "ERROR resetting lock-bits!!"), false);
  }

  // Step 7: the image's own range.
  void eraseBeforeCopy() {
    LinkFlushRx(LinkContext);
    statusAndLog(Lang(23, "erasing flash..."));
    setRange(100);
    w.doEvents(nullptr);
    LinkContext.AckTimeout = 3;
    BuildFlashErase(LinkContext, pkt, m.FlashBase, imageSize);
    if (send() < imageSize)
      fail(-6, Lang(24, "ERROR, flash-erase failed, box will be unusable now!!"));
  }

  // Step 8: the box copies RAM to flash and reports its progress meanwhile.
  void copy() {
    LinkFlushRx(LinkContext);
    statusAndLog(Lang(25, "box is flashing from its memory..."));
    setRange(m.CopyProgressMax);
    w.doEvents(nullptr);
    LinkContext.AckTimeout = 9;
    BuildFlashCopy(LinkContext, pkt, m.FlashBase, m.RamBase, imageSize);
    const int32_t answer = send();
    if (answer < imageSize)
      fail(-7, FormatText(Lang(26, "ERROR, flash-copy failed (RC=%d), box will be unusable now!!"),
                          {static_cast<int64_t>(answer)}));
    w.PB_Progress->setValue(w.PB_Progress->maximum());
    w.doEvents(nullptr);
  }

  // Step 9.
  void flashCrc() {
    LinkFlushRx(LinkContext);
    statusAndLog(Lang(27, "calculating CRC32 on STB's flash..."));
    w.doEvents(nullptr);
    LinkContext.AckTimeout = 9;
    BuildCalcCrc32(LinkContext, pkt, m.FlashBase, imageSize);
    const int32_t answer = send();
    if (answer == -1) fail(-8, Lang(28, "ERROR while getting flashCRC32 from box!!"));
    if (static_cast<uint32_t>(answer) != localCrc)
      fail(-9, Lang(29, "ERROR, CRC32 on flash from box not equal local CRC32!!"));
  }

  // Step 10: the rest of the OS area, when the user asked for it.
  void optionalErase() {
    LinkFlushRx(LinkContext);
    statusAndLog(kOptionalEraseText);
    setRange(100);
    LinkContext.AckTimeout = 3;
    BuildFlashErase(LinkContext, pkt, EraseStart, EraseSize);
    if (send() < EraseSize)
      fail(-10, Lang(24, "ERROR, flash-erase failed, box will be unusable now!!"));
  }

  // Step 11.
  [[noreturn]] void succeeded() {
    const std::string text = Lang(30, "OK, flash-copy succeeded");
    LogUser(text);
    w.PB_Progress->setValue(w.PB_Progress->maximum());
    w.Lb_Status->setText(ToQ(text));
    w.doEvents(nullptr);
    w.dialogs().information(ToQ(Lang(31, "Box was flashed successfully")));
    throw EFlashError();
  }

  // Step 12, on every path.
  void finish() {
    file.close();
    if (FlashRc < 0) w.dialogs().error(w.Lb_Status->text());
    DebugLevel = savedLevel;
    w.SetStatusPanel(2, "");
    LinkContext.AckTimeout = 1;
    w.EnableButtons(true);
    if (FlashRc == 1) w.Bt_ExitClick(nullptr);
  }

  TForm1& w;
  const bool FromFile;
  FlashModel m{};
  int32_t FlashRc = 0;
  int savedLevel = 0;
  ImageFile file;
  int64_t fileSize = 0;
  int32_t imageSize = 0;
  uint32_t localCrc = 0xFFFFFFFF;
  int32_t EraseStart = 0;
  int32_t EraseSize = 0;
  bool DoErase = false;
  uint8_t pkt[kPacketBuffer] = {};
};

}  // namespace

void TForm1::Bt_FlashClick(QObject* sender) {
  if (BoxInfo.HttpLoader) {
    if (LinkContext.UseNet)
      HttpFlashNet();
    else
      HttpFlashSerial();
    return;
  }
  doFlash(true);
}

void TForm1::Bt_Flash2ndClick(QObject* sender) {
  const std::string text = Lang(65, "This restores the 2nd stage bootloader only. Afterwards") +
                           "\r\n" + Lang(66, "you can flash the box via browser or CompactFlash.") +
                           "\r\n" + Lang(67, "Continue?");
  if (dialogs().confirm(ToQ(text))) doFlash(false);
}

void TForm1::doFlash(bool FromFile) {
  FlashRun run(*this, FromFile);
  run.exec();
}

int32_t TForm1::doClearLockbits() {
  uint8_t pkt[256] = {};
  Log(LOG_PROTOCOL, "", true);
  Lb_Status->setText(ToQ(Lang(13, "clearing lockbits...")));
  repaint();

  // The flash clears every lock bit at once, whichever block the request names.
  BuildLockBits(LinkContext, pkt, 0, BoxInfo.FlashBase, 1);
  if (LinkSendAndWait(LinkContext, pkt, -1) >= 1)
    Lb_Status->setText(ToQ(Lang(15, "clearing lockbits done...")));
  else
    Lb_Status->setText(ToQ(Lang(14, "clearing lockbits failed...")));
  repaint();

  // The boot monitor's blocks above the OS area get theirs back, one request per block.
  const int64_t step = BoxInfo.BlockSize;
  for (int64_t offset = BoxInfo.NV_FLASHOSSIZE; step > 0 && offset < BoxInfo.ProtectEnd;
       offset += step) {
    const auto addr = static_cast<int32_t>(BoxInfo.FlashBase + offset);
    Log(LOG_PACKET, "protecting block at 0x" + HexText(static_cast<uint32_t>(addr), 8), true);
    BuildLockBits(LinkContext, pkt, 1, addr, 1);
    if (LinkSendAndWait(LinkContext, pkt, -1) < 1) {
      Lb_Status->setText(ToQ(Lang(16, "setting lockbits failed...")));
      return -1;
    }
  }
  Lb_Status->setText(ToQ(Lang(17, "setting lockbits done...")));
  repaint();
  return 0;
}
