// The backup of the OS area against the box simulator: the file equals the box's flash, a
// wrong download or CRC writes nothing, a failed write leaves no half file and keeps an
// existing one, the save dialog, and a Disconnect in the middle.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <csignal>

#include "tests/workflows/workflow_fixture.h"

namespace {

// These texts are compared letter for letter with the status line, the log and the message boxes,
// so a changed letter in the program's wording fails the tests. kDownloading also serves as a
// phase marker: spies act while the status line shows it.
const std::string kDownloading = "downloading image from box...";
const std::string kCalculating = "calculating CRC32 on STB's flash...";
const std::string kFinished = "Backup finished";
const std::string kFailed = "Error while creating Backup";
const std::string kDownloadFailed = "ERROR while downloading image from box!!";
const std::string kCrcDiffers = "ERROR, CRC32 on flash from box not equal local CRC32!!";
const std::string kCrcFailed = "ERROR while getting flashCRC32 from box!!";

// The files a folder holds, by name.
QStringList Entries(const std::string& dir) {
  // Hidden entries and folders are listed too, so a temporary file with a leading dot shows up in
  // the "nothing left beside it" checks. Sorting by name lets callers compare with a fixed list,
  // and a folder that does not exist gives an empty one.
  return QDir(QString::fromStdString(dir))
      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Common ground of the backup tests: startPatternBox() prepares box and output folder before the
// attach, and look() takes a snapshot inside the whileAttached() callback. The expectations then
// run on that snapshot, because the Disconnect that follows changes the window again.
class BackupTest : public WorkflowTest {
 protected:
  // A simulator whose flash holds a pattern of its own; returns that flash.
  std::vector<uint8_t> startPatternBox(std::vector<std::string> args, bool net) {
    // The runner comes first because it supplies the path of the flash file, and that file must be
    // written before start() hands its name to the simulator.
    sim = std::make_unique<BoxSimRunner>();
    const std::string flashFile = sim->file("flash.bin");
    // The process id goes into the seed, so test processes with different ids get different
    // patterns and a file left by another run does not pass for this box's flash.
    std::vector<uint8_t> flash = PatternFlash(static_cast<uint32_t>(::getpid()) ^ 0xB0C0);
    WriteBytes(flashFile, flash);
    lo = freeLoopbackPair();
    // The caller's arguments stay in front and the flash file and address are appended, so a test
    // passes just its faults, or {} for a box without one.
    args.insert(args.end(), {"--flash-file", flashFile, "--ip", lo.box});
    sim->start("NV310", args);
    usePort(sim->slavePath());
    w->BoxIP->setText(QString::fromStdString(lo.box));
    // Without net the box is reached over the pty alone. With it, the ARP table is replaced by a
    // fixture that maps the box's loopback address to a fixed MAC address.
    if (net) {
      useNet(lo.pc, lo.box);
      w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
    }
    outDir = tmpPath("out");
    QDir().mkpath(QString::fromStdString(outDir));
    return flash;
  }

  // What the window shows after the backup, before the Disconnect.
  struct After {
    // The numeric start values differ from what the tests expect (0 for dlBuf, 1 for ackTimeout),
    // so a snapshot that was never taken fails instead of passing by chance.
    std::string status, panel2;
    int progress = -1;
    size_t dlBuf = 99;
    int ackTimeout = -1;
    bool buttonsBack = false;
  };
  // Call it right after the click and still inside the whileAttached() callback. It reads the
  // widgets and LinkContext as they are at that moment and changes neither.
  After look() const {
    After a;
    a.status = status();
    a.panel2 = U8(w->StatusPanel(2)->text());
    a.progress = w->PB_Progress->value();
    a.dlBuf = LinkContext.DlBuf.size();
    a.ackTimeout = LinkContext.AckTimeout;
    a.buttonsBack = workflowButtonsEnabled();
    return a;
  }

  std::string outDir;
};

// ---- A backup that succeeds ------------------------------------------------------------

// Over the pty at full speed: about 8 MiB in 7936 data packets. The box stalls for 4
// seconds when the CRC request arrives; a one-second wait would send it again and again,
// the CRC's 12-second wait sends it once.
TEST_F(BackupTest, OverTheSerialLineEqualsTheFlash) {
  // Packets the box receives: attach, NOP, download, one acknowledgement per data packet,
  // then the CRC request.
  const int crcPacket = 3 + kOsSize / 1024 + 1;
  // With 7936 data packets crcPacket is 3 + 7936 + 1 = 7940, so the argument reads "stall=4,7940".
  // One more or one fewer packet before the CRC request would move the pause to another packet,
  // which the stall check at the end looks for.
  const std::vector<uint8_t> flash =
      startPatternBox({"--fault", "stall=4," + std::to_string(crcPacket)}, false);
  const std::string target = outDir + "/box.img";
  DebugLevel = 1;
  After after;
  int ackDuringDownload = -1;
  bool enabledDuring = false;
  std::string badShown;
  std::vector<int> bar;
  const bool attached = whileAttached(
      [&] {
        // The answer for the save dialog has to be queued before the click; with an empty queue
        // the scripted dialog counts as cancelled.
        w->dialogs().pushFile(QString::fromStdString(target));
        // The click does not return until the backup is over, so whatever holds during the
        // download can be seen from a spy alone. It lives inside this callback, which ends the
        // watching before the Disconnect.
        Spy spy([&] {
          // Samples outside the download are dropped. Otherwise the longer wait of the CRC request
          // would overwrite the value kept in ackDuringDownload.
          if (status() != kDownloading) return;
          ackDuringDownload = LinkContext.AckTimeout;
          // The dispatcher shows the offset in both places at every 10240 bytes.
          const std::string panel = U8(w->StatusPanel(2)->text());
          // rfind() with position 0 tests for a prefix. The prefix has seven characters, so "
          // Bytes=20480" leaves "20480" for stoi(); a panel with other text is passed over before
          // stoi() could throw on it.
          if (panel.rfind(" Bytes=", 0) != 0) return;
          const int offset = std::stoi(panel.substr(7));
          // A mismatch is remembered instead of asserted here, and the expectation after the run
          // prints the panel text that was wrong. An offset of 20480 passes if the bar also stands
          // at 20480.
          if (offset % 10240 != 0 || w->PB_Progress->value() != offset) badShown = panel;
          bar.push_back(offset);
          enabledDuring = enabledDuring || workflowButtonsEnabled() || w->Bt_Backup->isEnabled();
        });
        w->Bt_Backup->click();
        after = look();
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();

  const std::vector<uint8_t> file = ReadBytes(target);
  // The size has to be settled first: std::equal() below takes its length from the file alone and
  // would read past the end of flash if the file were longer than that.
  ASSERT_EQ(file.size(), static_cast<size_t>(kOsSize)) << logText();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin())) << "raw, in address order";

  EXPECT_EQ(after.status, kFinished);
  EXPECT_EQ(shownTexts(Dialogs::Kind::Information), std::vector<std::string>{"Backup saved"});
  // The line above counts the information boxes; this one counts every kind, so an additional
  // error or question would be noticed.
  EXPECT_EQ(w->dialogs().shown.size(), 1u) << shownAll();
  const std::string crc = Hex8(JamCrc(flash.data(), kOsSize));
  // The whole list is compared, which fixes the order as well: both CRCs are logged before the
  // target's path, so the file is named after the check has passed. An additional line fails the
  // test too.
  EXPECT_EQ(newLogTexts(),
            (std::vector<std::string>{kDownloading,
                                      "doDownload finished with RC=8126464, size was=8126464",
                                      "doDownload: local CRC32 = " + crc, kCalculating,
                                      "doDownload: Box CRC32 = " + crc, target, kFinished}))
      << logText();
  for (const std::string& t : {kDownloading, kCalculating, kFinished})
    EXPECT_TRUE(stampedLine(t)) << t;

  // The download waits with a timeout of 2, and the snapshot afterwards must show 1 again, or
  // later requests would run with the wrong wait.
  EXPECT_EQ(ackDuringDownload, 2);
  EXPECT_FALSE(enabledDuring);
  EXPECT_EQ(after.panel2, "") << "cleared once the download ended";
  EXPECT_EQ(after.dlBuf, 0u) << "the buffer is released";
  EXPECT_EQ(after.ackTimeout, 1);
  EXPECT_TRUE(after.buttonsBack);
  EXPECT_EQ(badShown, "");
  // back() needs at least one sample. The spy may see one offset several times, which is_sorted()
  // accepts, and the last must lie beyond half of the area, 4063232 bytes, so the display kept
  // moving.
  ASSERT_FALSE(bar.empty());
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_GT(bar.back(), kOsSize / 2);
  EXPECT_EQ(w->PB_Progress->maximum(), kOsSize);

  // The box's view: one download of the OS area, one CRC request over it, heard once.
  const auto downloads = newTrace("pkt-rx", {{"name", "DOWNLOAD"}});
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].num("addr"), static_cast<uint32_t>(kFlashBase));
  EXPECT_EQ(downloads[0].num("count"), kOsSize);
  const auto crcs = newTrace("pkt-rx", {{"name", "CALCCRC32"}});
  ASSERT_EQ(crcs.size(), 1u) << "sent once, in spite of the box's 4-second pause";
  EXPECT_EQ(crcs[0].num("count"), kOsSize);
  ASSERT_EQ(newTrace("stall").size(), 1u);
  // Equal time stamps count as "together": a request at 500 ms and a stall at 500 ms give 500 >
  // 499. A stall that began earlier would have hit a data packet.
  EXPECT_GT(newTrace("stall")[0].ms, crcs[0].ms - 1) << "the pause came with the CRC request";
}

// Over UDP, replacing a larger file of the same name: the file then holds exactly the OS
// area.
TEST_F(BackupTest, OverTheNetworkReplacesAnExistingFile) {
  // Stands before the setup, so a skipped run starts no simulator.
  SKIP_WITHOUT_ICMP();
  const std::vector<uint8_t> flash = startPatternBox({}, true);
  const std::string target = outDir + "/box.img";
  // The old file is longer than the backup and filled with one value. Writing into it without
  // cutting it would leave a tail of 0xA5, and the size check below would fail.
  WriteBytes(target, std::vector<uint8_t>(kFlashSize + 12345, 0xA5));
  After after;
  int transport = -1;
  const bool attached = whileAttached(
      [&] {
        // Read before the click, so it tells what the attach chose. The packet trace at the end
        // then shows that the data really took that way.
        transport = LinkContext.Transport;
        w->dialogs().pushFile(QString::fromStdString(target));
        w->Bt_Backup->click();
        after = look();
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(transport, TRANSPORT_UDP);
  EXPECT_EQ(after.status, kFinished) << logText();
  const std::vector<uint8_t> file = ReadBytes(target);
  ASSERT_EQ(file.size(), static_cast<size_t>(kOsSize));
  EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin()));
  EXPECT_EQ(Entries(outDir), QStringList{"box.img"}) << "nothing left beside it";
  // The box sends its data as UPLOAD packets. One expectation alone would accept a mixture;
  // together they rule out that the transfer fell back to the serial line.
  EXPECT_FALSE(newTrace("pkt-tx", {{"name", "UPLOAD"}, {"via", "udp"}}).empty());
  EXPECT_TRUE(newTrace("pkt-tx", {{"name", "UPLOAD"}, {"via", "serial"}}).empty());
}

// ---- A backup that fails writes nothing --------------------------------------------------

enum class Target { kExistingFile, kDirectory, kExistingFileDiskLimit };

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  // What lies under the chosen name beforehand, and whether the write meets a size limit. The last
  // two cases inject no fault, so that download and CRC pass and the write itself is what fails.
  Target target;
  std::string stepText;  // the failed step's text, logged before text 72; "" for none
};

// googletest finds this by the argument's namespace, so it must stay beside FailCase. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class BackupFails : public BackupTest, public ::testing::WithParamInterface<FailCase> {};

// An empty stepText means that the failure lies in the write. Otherwise an earlier step failed and
// its text must come just before the closing one. In both groups the old content has to survive
// and the window must be usable again.
TEST_P(BackupFails, WritesNoFileAndKeepsTheOldOne) {
  SKIP_WITHOUT_ICMP();
  const FailCase& c = GetParam();
  const std::vector<uint8_t> flash = startPatternBox(c.args, true);
  const std::string target = outDir + "/box.img";
  const std::vector<uint8_t> old(1000, 'A');
  if (c.target == Target::kDirectory)
    QDir().mkpath(QString::fromStdString(target));
  else
    WriteBytes(target, old);
  DebugLevel = 1;
  After after;
  const bool attached = whileAttached(
      [&] {
        w->dialogs().pushFile(QString::fromStdString(target));
        // A file-size limit makes the write fail part-way, as a full disk would.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignored, it
        // lets the write return an error that the program can handle.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.target == Target::kExistingFileDiskLimit) {
          rlimit small = saved;
          // 1 MiB against 8126464 bytes: the write gets through about an eighth. Lowering the soft
          // limit and keeping the hard one allows the old value to be put back without privileges.
          small.rlim_cur = 1 << 20;
          ::setrlimit(RLIMIT_FSIZE, &small);
        }
        w->Bt_Backup->click();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The handler returns after the limit is lifted. In the reverse order a write in between
        // could still end the test process.
        std::signal(SIGXFSZ, oldHandler);
        after = look();
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();

  EXPECT_EQ(after.status, kFailed) << logText();
  EXPECT_EQ(shownTexts(Dialogs::Kind::Error), std::vector<std::string>{kFailed});
  EXPECT_EQ(w->dialogs().shown.size(), 1u) << shownAll();
  EXPECT_TRUE(stampedLine(kFailed));
  const std::vector<std::string> texts = newLogTexts();
  if (!c.stepText.empty()) {
    EXPECT_TRUE(stampedLine(c.stepText)) << logText();
    // Guards the index below: size() is unsigned, so with fewer than two lines the subtraction
    // would wrap to a huge number.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], c.stepText) << "the step's text, then text 72";
    EXPECT_EQ(after.progress, 0);
  } else {
    EXPECT_EQ(texts[texts.size() - 2], target) << "the write was tried";
  }
  EXPECT_EQ(texts.back(), kFailed);
  EXPECT_EQ(after.dlBuf, 0u);
  EXPECT_EQ(after.ackTimeout, 1);
  EXPECT_TRUE(after.buttonsBack);

  if (c.target == Target::kDirectory) {
    EXPECT_TRUE(QFileInfo(QString::fromStdString(target)).isDir());
    EXPECT_EQ(Entries(target), QStringList{}) << "nothing was put into it";
  } else {
    EXPECT_EQ(ReadBytes(target), old) << "the old file is untouched";
  }
  // The folder of the kDirectory case bears the same name as the file, so one comparison serves
  // every case.
  EXPECT_EQ(Entries(outDir), QStringList{"box.img"}) << "no half-written file is left";

  // Recomputed from the pattern, not taken from the log. The bad-crc fault answers one more than
  // the true value; in uint32_t a CRC of FFFFFFFF would become 00000000.
  const uint32_t crc = JamCrc(flash.data(), kOsSize);
  if (c.stepText == kCrcDiffers) {
    EXPECT_TRUE(newLogHas("doDownload: local CRC32 = " + Hex8(crc)));
    EXPECT_TRUE(newLogHas("doDownload: Box CRC32 = " + Hex8(crc + 1)));
  }
  if (c.stepText == kCrcFailed) {
    EXPECT_EQ(newTrace("pkt-rx", {{"name", "CALCCRC32"}}).size(), 1u) << "answered at once";
    EXPECT_FALSE(newLogHas("doDownload: Box CRC32 = FFFFFFFF"));
  }
  if (c.stepText == kDownloadFailed) {
    // The case is told by its name, so renaming LongDownload in the table needs the same change
    // here. The counts are 8126464 + 1 and 8126464 - 1. Building a std::string compares the
    // characters, not the pointers.
    const std::string rc = std::string(c.name) == "LongDownload" ? "8126465" : "8126463";
    EXPECT_TRUE(newLogHas("doDownload finished with RC=" + rc + ", size was=8126464"));
    EXPECT_TRUE(newTrace("pkt-rx", {{"name", "CALCCRC32"}}).empty())
        << "no CRC after a short download";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Box, BackupFails,
    ::testing::Values(
        FailCase{"WrongCrc", {"--fault", "bad-crc"}, Target::kExistingFile, kCrcDiffers},
        // All ones is what an unanswered request gives, so it counts as one even if it
        // were the flash's true CRC.
        FailCase{"CrcOfAllOnes", {"--fault", "ack=crc:-1"}, Target::kExistingFile, kCrcFailed},
        FailCase{
            "ShortDownload", {"--fault", "short-download"}, Target::kExistingFile, kDownloadFailed},
        // A count above the request's length is no more right than one below it.
        FailCase{"LongDownload", {"--fault", "ack=download:len+1"}, Target::kExistingFile,
                 kDownloadFailed},
        FailCase{"NameOfAFolder", {}, Target::kDirectory, ""},
        FailCase{"WriteFailsPartWay", {}, Target::kExistingFileDiskLimit, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The save dialog and a Disconnect ----------------------------------------------------

TEST_F(BackupTest, ACancelledSaveDialogSendsNothing) {
  startBox("NV310", {}, false);
  After scripted, real;
  QString title, mode;
  QStringList filters;
  bool asksOverwrite = false, sawDialog = false;
  const bool attached = whileAttached([&] {
    // Marks that no backup would leave behind: both must still be there after each cancelled
    // dialog.
    w->Lb_Status->setText("before");
    w->PB_Progress->setValue(7);
    w->Bt_Backup->click();  // nothing queued: the dialog is cancelled
    scripted = look();

    // The real dialog, cancelled by the user.
    w->dialogs().setScripted(false);
    // The real dialog keeps the click from returning, so it is read and closed from the spy.
    // reject() is what lets the click come back.
    Spy spy([&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // The active modal widget may be missing or of another type, and both give null here. The
      // flag limits the reading to the first sight of the dialog.
      if (!d || sawDialog) return;
      sawDialog = true;
      title = d->windowTitle();
      filters = d->nameFilters();
      mode = d->acceptMode() == QFileDialog::AcceptSave ? "save" : "open";
      asksOverwrite = !d->testOption(QFileDialog::DontConfirmOverwrite);
      d->reject();
    });
    w->Bt_Backup->click();
    // Back to scripted answers before the Disconnect, so that a later message box does not wait
    // for a user.
    w->dialogs().setScripted(true);
    real = look();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  for (const After& a : {scripted, real}) {
    EXPECT_EQ(a.status, "before");
    EXPECT_EQ(a.progress, 7);
    EXPECT_EQ(a.dlBuf, 0u);
    EXPECT_EQ(a.ackTimeout, 1);
    EXPECT_TRUE(a.buttonsBack);
  }
  EXPECT_EQ(shownAll(), "") << "no message box";
  EXPECT_TRUE(newTrace("pkt-rx").empty()) << "nothing was sent";
  ASSERT_TRUE(sawDialog);
  EXPECT_EQ(U8(title), "Save as");
  EXPECT_EQ(filters, QStringList{"Norvabox Flash Images (*.img)"});
  EXPECT_EQ(U8(mode), "save");
  EXPECT_TRUE(asksOverwrite);
}

TEST_F(BackupTest, DisconnectDuringTheDownloadEndsWithTheDownloadError) {
  startPatternBox({}, false);
  const std::string target = outDir + "/box.img";
  After after;
  bool backupHidden = false;
  const bool attached = whileAttached([&] {
    w->dialogs().pushFile(QString::fromStdString(target));
    // Disconnects from inside the running download. 204800 bytes are 200 packets, about 2.5 % of
    // the area, so data has arrived and much is still to come. The test of flag() prevents a
    // second click once the first has taken effect.
    Spy spy([&] {
      if (flag() == 1 && status() == kDownloading && w->PB_Progress->value() >= 204800)
        w->Bt_StartStop->click();
    });
    w->Bt_Backup->click();
    after = look();
    backupHidden = w->Bt_Backup->isHidden();
  });
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(after.status, kFailed) << logText();
  const std::vector<std::string> texts = newLogTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], kDownloadFailed);
  EXPECT_EQ(texts.back(), kFailed);
  EXPECT_EQ(shownTexts(Dialogs::Kind::Error), std::vector<std::string>{kFailed});
  EXPECT_EQ(after.dlBuf, 0u);
  EXPECT_EQ(after.ackTimeout, 1);
  EXPECT_TRUE(backupHidden) << "Disconnect cleared the model";
  // The list is empty, so not even a file of zero length was created under the chosen name.
  EXPECT_EQ(Entries(outDir), QStringList{}) << "no file";
  EXPECT_TRUE(newTrace("pkt-rx", {{"name", "CALCCRC32"}}).empty());
}

// ---- Replacing a user's file -------------------------------------------------------------

// The program runs as root; a backup written over a user's file must stay the user's file.
struct OwnerCase {
  const char* name;
  std::vector<std::string> args;
  // The link and its file must then both be checked: the content belongs in the file, and the link
  // must not be replaced by it.
  bool throughLink;  // the chosen name is a symbolic link to the file
  mode_t mode;
  bool succeeds;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class BackupOwner : public BackupTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(BackupOwner, KeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  const OwnerCase& c = GetParam();
  // Two different numbers, neither of them 0: a file left with root, or with owner and group
  // exchanged, fails the checks.
  constexpr uid_t kUid = 12345;
  constexpr gid_t kGid = 23456;
  const std::vector<uint8_t> flash = startPatternBox(c.args, false);
  const std::string file = outDir + "/user/box.img";
  QDir().mkpath(QString::fromStdString(outDir + "/user"));
  const std::vector<uint8_t> old(1000, 'A');
  WriteBytes(file, old);
  ASSERT_EQ(::chown(file.c_str(), kUid, kGid), 0);
  // chmod() is not subject to the umask, so the file has exactly the mode of the case.
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  const std::string chosen = c.throughLink ? outDir + "/box.img" : file;
  if (c.throughLink) {
    // A relative target is resolved from the link's own folder, not from the working directory, so
    // it leads to outDir/user/box.img.
    ASSERT_EQ(::symlink("user/box.img", chosen.c_str()), 0);
  }

  After after;
  const bool attached = whileAttached(
      [&] {
        w->dialogs().pushFile(QString::fromStdString(chosen));
        w->Bt_Backup->click();
        after = look();
      },
      120000);
  ASSERT_TRUE(attached) << status() << "\n" << logText();
  EXPECT_EQ(after.status, c.succeeds ? kFinished : kFailed) << logText();

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  EXPECT_EQ(st.st_gid, kGid);
  // The mask removes the file type and keeps the permission bits: 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  const std::vector<uint8_t> bytes = ReadBytes(file);
  if (c.succeeds) {
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kOsSize));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), flash.begin()));
  } else {
    EXPECT_EQ(bytes, old) << "the old file is untouched";
  }
  EXPECT_EQ(Entries(outDir + "/user"), QStringList{"box.img"}) << "nothing left beside it";
  if (c.throughLink) {
    // lstat() looks at the link itself. stat() would follow it and report a regular file even with
    // the link intact.
    ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays and names the replaced file";
    EXPECT_EQ(Entries(outDir), (QStringList{"box.img", "user"}));
  }
}

// Neither 0640 nor 0604 is the 0644 that a new file commonly gets under a umask of 022, so a mode
// that was not carried over stands out. The failing case shows that owner and mode also survive a
// backup that stops at the CRC.
INSTANTIATE_TEST_SUITE_P(
    Box, BackupOwner,
    ::testing::Values(OwnerCase{"ExistingFile", {}, false, 0640, true},
                      OwnerCase{"ThroughASymlink", {}, true, 0604, true},
                      OwnerCase{"WrongCrc", {"--fault", "bad-crc"}, false, 0640, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
