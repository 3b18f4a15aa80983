// The ping, the erase of the whole OS area and the backup of it, over an attached box link.
#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/box_info.h"
#include "app/errors.h"
#include "app/form1.h"
#include "link/box_constants.h"
#include "link/context.h"
#include "link/crc32.h"
#include "link/engine.h"
#include "link/log.h"
#include "link/packet.h"
#include "link/receive.h"
#include "platform/replace_file.h"
#include "texts/format.h"
#include "texts/lang.h"

namespace {

constexpr int kRequestBufSize = 256;

// Runs at the end of a workflow on every path, an unexpected exception's too, so the
// buttons never stay disabled behind an error report.
template <class F>
struct AtEnd {
  F f;
  ~AtEnd() { f(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;

// Gives the download buffer's memory back, not just its length.
void releaseDownloadBuffer() { std::vector<uint8_t>().swap(LinkContext.DlBuf); }

}  // namespace

void TForm1::ButtonPingClick(QObject* sender) {
  EnableButtons(false);
  AtEnd end{[this] { EnableButtons(true); }};
  Log(LOG_PROTOCOL, "", true);

  uint8_t buf[kRequestBufSize] = {};
  BuildNop(LinkContext, buf);
  const int32_t rc = LinkSendAndWait(LinkContext, buf, -1);
  Log(LOG_PROTOCOL, "server: got NOP, result: " + std::to_string(LinkContext.AckValue), true);

  // A timed-out request can leave an earlier NopAnswer in AckValue: the result decides too.
  if (rc != -1 && LinkContext.AckValue == NopAnswer) {
    LogUser(Lang(11, "Ping result: OK, box is alive and speaking to us ;-)"));
    LinkContext.PingOk = true;
  } else {
    LogUser(Lang(12, "Ping result: NOT OK!!!"));
    LinkContext.PingOk = false;
  }
}

void TForm1::Bt_FlashEraseClick(QObject* sender) {
  EnableButtons(false);
  AtEnd end{[this] { EnableButtons(true); }};

  if (!dialogs().confirm(ToQ(Lang(59, "Really erase entire flash without Bmon?")))) return;

  // Taken now: a Disconnect inside the erase clears BoxInfo.
  const int32_t flashBase = BoxInfo.FlashBase;
  const int32_t osSize = BoxInfo.NV_FLASHOSSIZE;
  auto statusAndLog = [this](const std::string& text) {
    Lb_Status->setText(ToQ(text));
    LogUser(text);
  };

  if (doClearLockbits() < 0) {
    PB_Progress->setValue(0);
    statusAndLog(Lang(22, "ERROR resetting lock-bits!!"));
    doEvents(nullptr);
    return;
  }

  statusAndLog(Lang(32, "erasing complete flash (without bmon stage of course)..."));
  PB_Progress->setMinimum(0);
  PB_Progress->setMaximum(100);
  PB_Progress->setValue(0);

  uint8_t buf[kRequestBufSize] = {};
  BuildFlashErase(LinkContext, buf, flashBase, osSize);
  const int32_t rc = LinkSendAndWait(LinkContext, buf, -1);
  if (rc >= osSize) {
    PB_Progress->setValue(PB_Progress->maximum());
    statusAndLog(Lang(33, "OK, flash erased"));
  } else {
    PB_Progress->setValue(0);
    statusAndLog(Lang(24, "ERROR, flash-erase failed, box will be unusable now!!"));
  }
  doEvents(nullptr);
}

void TForm1::Bt_BackupClick(QObject* sender) { doDownload(); }

void TForm1::doDownload() {
  EnableButtons(false);
  AtEnd end{[this] {
    releaseDownloadBuffer();
    LinkContext.AckTimeout = 1;
    EnableButtons(true);
  }};
  int BackupRc = 0;

  auto fail = [this, &BackupRc](int code, const std::string& text) {
    PB_Progress->setValue(0);
    Lb_Status->setText(ToQ(text));
    doEvents(nullptr);
    LogUser(text);
    BackupRc = code;
    throw EFlashError();
  };

  const QString fileName = dialogs().saveFile(DL_Save1.Title, DL_Save1.Filter);
  if (!fileName.isEmpty()) {
    try {
      // Taken now: a Disconnect inside the download clears BoxInfo.
      const int32_t flashBase = BoxInfo.FlashBase;
      const int32_t size = BoxInfo.NV_FLASHOSSIZE;
      LinkContext.DlAddr = flashBase;
      LinkContext.DlSize = size;
      LinkContext.DlBuf.assign(static_cast<size_t>(size), 0);

      LinkFlushRx(LinkContext);
      const std::string downloading = Lang(69, "downloading image from box...");
      LogUser(downloading);
      Lb_Status->setText(ToQ(downloading));
      doEvents(nullptr);
      PB_Progress->setMaximum(size);
      PB_Progress->setValue(0);

      // The box restarts the wait with every data packet, so 2 seconds bound the pause
      // between two packets, not the whole transfer.
      LinkContext.AckTimeout = 2;
      uint8_t buf[kRequestBufSize] = {};
      BuildDownload(LinkContext, buf, flashBase, size);
      const int32_t n = LinkSendAndWait(LinkContext, buf, -1);
      Log(LOG_PROTOCOL,
          FormatText("doDownload finished with RC=%d, size was=%d", {int64_t{n}, int64_t{size}}),
          true);
      SetStatusPanel(2, "");
      // A Connect run inside the download's event processing resets the link and empties
      // the buffer; its length is checked as well as the count the box acknowledged.
      if (n != size || LinkContext.DlBuf.size() != static_cast<size_t>(size))
        fail(-2, Lang(68, "ERROR while downloading image from box!!"));

      LinkContext.AckTimeout = 1;
      const uint32_t localCrc =
          Crc32UpdateLong(0xFFFFFFFF, LinkContext.DlBuf.data(), static_cast<size_t>(n));
      Log(LOG_PROTOCOL, "doDownload: local CRC32 = " + HexText(localCrc, 8), true);

      LinkFlushRx(LinkContext);
      LinkContext.AckTimeout = 12;
      const std::string calculating = Lang(27, "calculating CRC32 on STB's flash...");
      LogUser(calculating);
      Lb_Status->setText(ToQ(calculating));
      doEvents(nullptr);
      std::fill(std::begin(buf), std::end(buf), 0);
      BuildCalcCrc32(LinkContext, buf, flashBase, size);
      const int32_t boxCrc = LinkSendAndWait(LinkContext, buf, -1);
      LinkContext.AckTimeout = 1;

      if (boxCrc == -1) fail(-3, Lang(28, "ERROR while getting flashCRC32 from box!!"));
      Log(LOG_PROTOCOL, "doDownload: Box CRC32 = " + HexText(static_cast<uint32_t>(boxCrc), 8),
          true);
      if (static_cast<uint32_t>(boxCrc) != localCrc)
        fail(-4, Lang(29, "ERROR, CRC32 on flash from box not equal local CRC32!!"));

      BackupRc = -5;
      Log(LOG_PROTOCOL, FromQ(fileName), true);
      // A failed write leaves no half file and never replaces an existing one; a replaced
      // file keeps its owner, group and mode.
      if (LinkContext.DlBuf.size() == static_cast<size_t>(n) &&
          ReplaceFile(FromQ(fileName), LinkContext.DlBuf.data(), static_cast<size_t>(n)).empty()) {
        BackupRc = 1;
        LinkFlushRx(LinkContext);
      }
    } catch (const EFlashError&) {
    }
  }

  LinkFlushRx(LinkContext);
  if (BackupRc == 1) {
    const std::string finished = Lang(71, "Backup finished");
    LogUser(finished);
    Lb_Status->setText(ToQ(finished));
    dialogs().information(ToQ(Lang(70, "Backup saved")));
  } else if (BackupRc < 0) {
    const std::string failed = Lang(72, "Error while creating Backup");
    LogUser(failed);
    Lb_Status->setText(ToQ(failed));
    dialogs().error(ToQ(failed));
  }
}
