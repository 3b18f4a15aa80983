// The handshake's receive handler called directly, as Connect's loop and Timer1 call it, with
// the test playing the box on the master of a pty pair: banner recognition, the "ok" rule,
// the link mode's queue and the bounds of what is kept.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>

#include "app/loaders/loaders.h"
#include "link/packet.h"
#include "link/receive.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/pty_pair.h"

namespace {

// A box packet with a right check byte: "NV", length, opcode, sequence, payload, check.
std::string BoxPacket(uint8_t opcode, uint8_t seq, const std::string& payload) {
  // The length counts the whole packet: six bytes before the payload and the check byte after it.
  // A four-byte payload gives 11, sent high byte first as 00 0B.
  const size_t len = 7 + payload.size();
  std::string p;
  p += 'N';
  p += 'V';
  p += static_cast<char>(len >> 8);
  p += static_cast<char>(len & 0xFF);
  p += static_cast<char>(opcode);
  p += static_cast<char>(seq);
  p += payload;
  // The check byte is the XOR of all bytes before it, length included, so it has to be added last.
  // XOR over a finished packet therefore gives 0.
  char x = 0;
  for (char c : p) x ^= c;
  p += x;
  return p;
}

std::string BigEndian32(int32_t v) {
  std::string s(4, '\0');
  // The shift runs 24, 16, 8, 0, so 1111 (0x457) becomes 00 00 04 57. The unsigned cast keeps sign
  // bits out of the shift for negative values.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Byte i is 0x80 plus (from + i) mod 97, so values stay within 0x80 to 0xE0, which also keeps NUL,
// CR and LF out. Passing the running offset as from lets separate pieces continue one sequence,
// and a lost or moved byte shows up in a comparison.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  // No "N": in link mode these bytes never start a frame.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x80 + (from + i) % 97);
  return s;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: where char is signed, 0xA8 would be negative and c >> 4
  // would index before the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// RingRead is the index of the byte taken last, so the next unread one is at RingRead + 1. With
// RingWrite 5 and RingRead 4 the result is 0, an empty queue. Adding kRxRingSize keeps the
// difference from going negative once the write index has wrapped.
int Unread(const nv_context& ctx) {
  return (ctx.RingWrite - (ctx.RingRead + 1) + kRxRingSize) % kRxRingSize;
}

class HandshakeTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so the failure has
    // to be checked here before the form is used.
    ASSERT_FALSE(HasFatalFailure());
    pty.holdSlave();
    w->SerialPort = std::make_unique<SerialLine>();
    ASSERT_TRUE(w->SerialPort->open(pty.slavePath())) << w->SerialPort->lastErrorText();
    ASSERT_TRUE(w->SerialPort->configure(115200, 8, 'N', 1, false, false));
    w->Bt_StartStop->Tag = 1;  // a connection runs
    resetHandshake();
  }

  // What Connect resets before its read loop.
  void resetHandshake() {
    w->SerialState = ssWaitBanner;
    // Unrecognised text stays in RxText for the next read. Tests that loop over cases call this
    // each time, or the rest of one case would run into the next one's banner.
    w->RxText.clear();
    w->BoxType.clear();
    LinkClear(LinkContext);
    pty.drain();
  }

  // Puts bytes on the line and waits until the port counts them all as waiting. The master
  // takes only so much at a time, so the port's own reader runs in between.
  void put(const std::string& bytes) {
    // Bytes may already be waiting, so the target is this count plus the new ones, not the new
    // ones alone.
    const int before = w->SerialPort->waitingData();
    size_t done = 0;
    QElapsedTimer t;
    t.start();
    while (done < bytes.size() && t.elapsed() < 10000) {
      const ssize_t n = ::write(pty.masterFd(), bytes.data() + done, bytes.size() - done);
      // A short write advances by what was taken. A refused one leaves done unchanged and is tried
      // again until the ten seconds are over.
      if (n > 0) done += static_cast<size_t>(n);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    ASSERT_EQ(done, bytes.size());
    const int want = before + static_cast<int>(bytes.size());
    ASSERT_TRUE(waitFor([&] { return w->SerialPort->waitingData() >= want; }, 5000))
        << "waiting " << w->SerialPort->waitingData() << " of " << want;
  }

  // One receive call with everything that waits, as the read loop makes it.
  void receive(const std::string& bytes) {
    put(bytes);
    w->ComPortRxChar(nullptr, w->SerialPort->waitingData());
  }

  PtyPair pty;
};

TEST_F(HandshakeTest, ABannerSplitAcrossTwoReadsIsRecognisedOnceItsLastByteArrives) {
  const std::string banner = "\r\nboot monitor 2.1\r\n" + FamilyBanner("NV9120") + "\n";
  const size_t cut = banner.find('\0') + 1;  // inside the marker, right after its NUL
  receive(banner.substr(0, cut));
  EXPECT_EQ(w->SerialState, ssWaitBanner);
  EXPECT_EQ(w->BoxType, "");
  EXPECT_EQ(pty.readSome(64, 100), "") << "nothing is sent before the banner is whole";

  receive(banner.substr(cut));
  EXPECT_EQ(w->SerialState, ssWaitOk);
  EXPECT_EQ(w->BoxType, "NV9120");
  EXPECT_EQ(pty.readExact(5, 1000), kEntryWord);
  EXPECT_EQ(pty.readSome(64, 100), "") << "the entry word goes out once, without a line end";
  EXPECT_EQ(BoxInfo.LoaderSize, kLoaderNV9120Size);
  EXPECT_EQ(U8(w->StatusPanel(0)->text()), "box type: NV9120");
  EXPECT_TRUE(w->RxText.empty());
}

// Two rows hold the NV310 and NV9125 banners in opposite order and both expect NV310: the table's
// order decides, not the position in the text.
TEST_F(HandshakeTest, TheBannerTableDecidesTheModelInItsOwnOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* boxType;  // "" = no banner
  };
  // The "no CR" row gives its length, 17, because a string built from the plain literal would end
  // at the NUL after ten characters.
  const Case cases[] = {
      {"NV310+", FamilyBanner("NV310+"), "NV310+"},
      {"NV310", FamilyBanner("NV310"), "NV310"},
      {"NV380PVR", FamilyBanner("NV380PVR"), "NV380PVR"},
      {"NV4200", FamilyBanner("NV4200"), "NV42xx"},
      {"NV4220", FamilyBanner("NV4220"), "NV42xx"},
      {"KESTO without line end", "boot " + kKestoBanner, "KESTO 480"},
      {"NV9100", FamilyBanner("NV9100"), "NV9100"},
      {"NV9120", FamilyBanner("NV9120"), "NV9120"},
      {"NV9125", FamilyBanner("NV9125"), "NV9125"},
      {"NV9125 then NV310", FamilyBanner("NV9125") + "\n" + FamilyBanner("NV310"), "NV310"},
      {"NV310 then NV9125", FamilyBanner("NV310") + "\n" + FamilyBanner("NV9125"), "NV310"},
      {"NV310+ is never NV310", "x" + FamilyBanner("NV310+") + "y", "NV310+"},
      {"no NUL", std::string("Norvabox NV9120\r"), ""},
      {"no CR", std::string("Norvabox N\0V9120\n", 17), ""},
      {"KESTO without NUL", "KESTO 480\r\n", ""},
  };
  // "NV310+" writes the box address into its loader whether or not the network is used.
  w->BoxIP->setText("127.0.0.2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHandshake();
    receive(c.text);
    EXPECT_EQ(w->BoxType, c.boxType);
    if (*c.boxType) {
      EXPECT_EQ(w->SerialState, ssWaitOk);
      EXPECT_EQ(pty.readExact(5, 1000), kEntryWord);
    } else {
      EXPECT_EQ(w->SerialState, ssWaitBanner);
      EXPECT_EQ(pty.readSome(64, 50), "");
      // The whole text is compared, so a failed search may not trim or consume any of these short
      // inputs.
      EXPECT_EQ(w->RxText, c.text) << "unrecognised text is kept for the next read";
    }
  }
}

TEST_F(HandshakeTest, ASecondBannerInWaitOkRestartsWithoutASecondEntryWord) {
  receive(FamilyBanner("NV9120"));
  ASSERT_EQ(pty.readExact(5, 1000), kEntryWord);
  ASSERT_EQ(BoxInfo.LoaderSize, kLoaderNV9120Size);

  // The second banner names another model on purpose. With the same one, the checks below could
  // not tell a kept model from a newly chosen one.
  receive("\r\n" + FamilyBanner("NV310") + "\n");
  EXPECT_EQ(w->SerialState, ssWaitOk);
  EXPECT_EQ(w->BoxType, "NV9120");
  EXPECT_EQ(BoxInfo.LoaderSize, kLoaderNV9120Size) << "the first model's loader, loaded again";
  EXPECT_TRUE(w->RxText.empty());
  EXPECT_EQ(pty.readSome(64, 200), "");
}

TEST_F(HandshakeTest, OkIsTakenOnlyWithItsLineEnd) {
  // The last four bytes are the upload total, high byte first: 0xA824 is 43044, the value
  // UploadTotal must have. The explicit length 8 keeps the NULs in the string.
  const std::string header = std::string("\x47\x34\x00\x00\x00\x00\xA8\x24", 8);
  for (const char* end : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(Hex(end));
    resetHandshake();
    receive(FamilyBanner("NV310"));
    ASSERT_EQ(pty.readExact(5, 1000), kEntryWord);

    receive("ok");
    EXPECT_EQ(w->SerialState, ssWaitOk) << "\"ok\" alone is not the answer";
    EXPECT_EQ(pty.readSome(64, 400), "");

    // The line end comes in a read of its own, so this passes only if "ok" was kept in RxText from
    // the call before.
    receive(end);
    EXPECT_EQ(w->SerialState, ssWaitLoadPrompt);
    EXPECT_EQ(UploadTotal, 43044);
    EXPECT_EQ(Hex(pty.readExact(8, 2000)), Hex(header));
    EXPECT_EQ(pty.readSome(64, 50), "");
    EXPECT_TRUE(w->RxText.empty());
  }
}

// The 6000 bytes after the banner exceed the 4096 that may be kept. Trimming to the tail before
// searching would cut the banner off the front, so the search has to come first.
TEST_F(HandshakeTest, ABannerFollowedByLongOutputInTheSameReadIsStillRecognised) {
  // A busy line can deliver more than the kept tail of text in one read.
  receive(FamilyBanner("NV9100") + Pattern(6000));
  EXPECT_EQ(w->BoxType, "NV9100");
  EXPECT_EQ(w->SerialState, ssWaitOk);
  EXPECT_EQ(pty.readExact(5, 1000), kEntryWord);
}

TEST_F(HandshakeTest, HttpModeKeepsOnlyABoundedTailOfText) {
  w->SerialState = ssHttpMode;
  const size_t total = 1 << 20;
  const size_t piece = 4000;
  size_t largest = 0;
  std::string last;
  // 263 pieces of 4000 bytes are sent. One piece fits below the 4096 limit, so trimming is first
  // needed at the second.
  for (size_t off = 0; off < total; off += piece) {
    std::string text = Pattern(piece, off);
    for (size_t i = 60; i < text.size(); i += 61) text[i] = '\n';  // lines of text
    receive(text);
    // A failed ASSERT inside put() leaves only put(). Without this check the loop would go on
    // through the remaining pieces, each able to wait out its time-outs.
    ASSERT_FALSE(HasFatalFailure());
    largest = std::max(largest, w->RxText.size());
    last = text;
  }
  EXPECT_EQ(w->SerialState, ssHttpMode);
  EXPECT_LE(largest, 4096u) << "RxText grew with the box's output";
  ASSERT_GE(w->RxText.size(), 100u);
  EXPECT_EQ(w->RxText.substr(w->RxText.size() - 100), last.substr(last.size() - 100))
      << "the newest text is the one kept";
}

// Starts in link mode directly, without banner, "ok" or upload, so each test controls exactly
// which bytes reach the queue.
class LinkModeTest : public HandshakeTest {
 protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // As at the end of the loader upload.
    w->SerialState = ssLinkMode;
    LinkInit(LinkContext);
    // QProgressBar ignores a value outside its range, so the range must cover the 1111 and 2222
    // that the progress packets carry.
    w->PB_Progress->setRange(0, 100000);
  }
};

TEST_F(LinkModeTest, TwoPacketsInOneReadAreHandledOnePerCall) {
  const std::string first = BoxPacket(OP_PROGRESS, 0, BigEndian32(1111));
  const std::string second = BoxPacket(OP_PROGRESS, 1, BigEndian32(2222));
  put(first + second);

  w->ComPortRxChar(nullptr, w->SerialPort->waitingData());
  EXPECT_EQ(w->PB_Progress->value(), 1111);
  EXPECT_EQ(Unread(LinkContext), static_cast<int>(second.size()))
      << "the second packet waits in the queue";
  EXPECT_EQ(w->SerialPort->waitingData(), 0);
  // The acknowledge repeats the sequence number of the packet it answers and carries a four-byte
  // 0.
  const std::string ack0 = BoxPacket(OP_ACK, 0, BigEndian32(0));
  EXPECT_EQ(Hex(pty.readExact(ack0.size(), 1000)), Hex(ack0));
  EXPECT_EQ(pty.readSome(64, 100), "") << "one packet, one acknowledge";

  // The port is empty by now, so the count passed is 0. The call must still work on the queue, or
  // the second packet would wait until new bytes arrived.
  w->ComPortRxChar(nullptr, w->SerialPort->waitingData());
  EXPECT_EQ(w->PB_Progress->value(), 2222);
  EXPECT_EQ(Unread(LinkContext), 0);
  const std::string ack1 = BoxPacket(OP_ACK, 1, BigEndian32(0));
  EXPECT_EQ(Hex(pty.readExact(ack1.size(), 1000)), Hex(ack1));
}

TEST_F(LinkModeTest, OneCallReadsAtMost20480BytesAndTheNextTheRest) {
  const std::string bytes = Pattern(30000);
  put(bytes);
  const int waiting = w->SerialPort->waitingData();
  ASSERT_EQ(waiting, 30000);

  // Of the 30000 bytes this call takes 20480 and leaves 9520 for the next.
  w->ComPortRxChar(nullptr, waiting);
  EXPECT_EQ(w->SerialPort->waitingData(), 30000 - 20480);
  EXPECT_EQ(Unread(LinkContext), 0) << "no packet among them: the assembler took them all";

  w->ComPortRxChar(nullptr, w->SerialPort->waitingData());
  EXPECT_EQ(w->SerialPort->waitingData(), 0);
}

TEST_F(LinkModeTest, AFullQueueTakesNoMoreThanItsRoomAndLosesNothing) {
  const std::string bytes = Pattern(21000);
  put(bytes);

  // ser_readin only moves bytes from the port to the queue and assembles nothing, so the unread
  // count rises by exactly what was taken.
  w->ser_readin(20000);
  EXPECT_EQ(Unread(LinkContext), 20000);
  // Only 480 of these 1000 bytes fit after the first 20000, so 520 stay on the port.
  w->ser_readin(1000);
  EXPECT_EQ(Unread(LinkContext), 20480) << "the queue's room is 480";
  EXPECT_EQ(w->SerialPort->waitingData(), 520) << "the rest stays on the port";
  w->ser_readin(520);
  EXPECT_EQ(Unread(LinkContext), 20480);
  EXPECT_EQ(w->SerialPort->waitingData(), 520) << "a full queue takes nothing";

  std::string got;
  uint8_t b;
  while (LinkRingGet(LinkContext, b)) got += static_cast<char>(b);
  ASSERT_EQ(got.size(), 20480u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 20480-byte strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(got == bytes.substr(0, 20480)) << "queued bytes changed or reordered";

  // Emptying the queue has made room again, so the 520 bytes it refused before can now be taken.
  w->ser_readin(w->SerialPort->waitingData());
  got.clear();
  while (LinkRingGet(LinkContext, b)) got += static_cast<char>(b);
  EXPECT_TRUE(got == bytes.substr(20480)) << "the bytes left on the port come next, in order";
}

}  // namespace
