#include "platform/serial_line.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/pty_pair.h"

namespace {

std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

struct SerialLineTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(line.open(pty.slavePath())) << line.lastErrorText();
    ASSERT_TRUE(line.configure(115200, 8, 'N', 1, false, false)) << line.lastErrorText();
  }
  PtyPair pty;
  SerialLine line;
};

// Waits until the line sees n bytes waiting (the pty hands bytes over asynchronously).
bool waitForWaiting(SerialLine& line, int n) {
  for (int i = 0; i < 200 && line.waitingData() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return line.waitingData() == n;
}

}  // namespace

TEST_F(SerialLineTest, CarriesEveryByteValueBothWaysUnchanged) {
  const std::string bytes = allByteValues() + "\r\n\r";
  EXPECT_EQ(line.sendString(bytes), static_cast<int>(bytes.size()));
  line.flush();
  EXPECT_EQ(line.lastError(), SysError::None);
  EXPECT_EQ(pty.readExact(bytes.size(), 2000), bytes);

  ASSERT_TRUE(pty.write(bytes));
  EXPECT_EQ(line.recvBufferStr(static_cast<int>(bytes.size()), 2000), bytes);
  EXPECT_EQ(line.lastError(), SysError::None);
}

TEST_F(SerialLineTest, RecvBufferTakesWhatIsThereUpToTheLimit) {
  ASSERT_TRUE(pty.write("hello!"));
  ASSERT_TRUE(line.canRead(1000));
  ASSERT_TRUE(waitForWaiting(line, 6));
  uint8_t buf[16] = {};
  EXPECT_EQ(line.recvBuffer(buf, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "hell");
  EXPECT_EQ(line.recvBuffer(buf, 16), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "o!");
  EXPECT_EQ(line.recvBuffer(buf, 16), 0);  // nothing there: no wait, no error
  EXPECT_EQ(line.lastError(), SysError::None);
}

TEST_F(SerialLineTest, RecvBufferStrGivesExactlyTheCountAndKeepsTheRest) {
  ASSERT_TRUE(pty.write("abcdef"));
  EXPECT_EQ(line.recvBufferStr(4, 1000), "abcd");
  EXPECT_EQ(line.recvBufferStr(2, 1000), "ef");

  // A count that arrives in pieces is collected across them.
  std::thread writer([this] {
    pty.write("12");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    pty.write("34");
  });
  EXPECT_EQ(line.recvBufferStr(4, 2000), "1234");
  writer.join();
}

TEST_F(SerialLineTest, RecvBufferStrTimesOutWithEmptyTextAndATimeoutError) {
  ASSERT_TRUE(pty.write("xy"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(line.recvBufferStr(3, 150), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  EXPECT_EQ(line.lastError(), SysError::Timeout);
  EXPECT_FALSE(line.lastErrorText().empty());
  // The bytes that did come are not lost, and a good call clears the error.
  EXPECT_EQ(line.recvBufferStr(2, 500), "xy");
  EXPECT_EQ(line.lastError(), SysError::None);
}

TEST_F(SerialLineTest, CanReadWaitsForDataAndAPlainTimeoutIsNoError) {
  EXPECT_FALSE(line.canRead(50));
  EXPECT_EQ(line.lastError(), SysError::None);
  EXPECT_EQ(line.waitingData(), 0);

  ASSERT_TRUE(pty.write("abc"));
  EXPECT_TRUE(line.canRead(1000));
  // Bytes already taken from the descriptor still count: true at once, with no wait.
  EXPECT_TRUE(line.canRead(0));
  // Waiting data counts what the port buffered and what the kernel still holds.
  ASSERT_TRUE(pty.write("de"));
  EXPECT_TRUE(waitForWaiting(line, 5));
  EXPECT_EQ(line.recvBufferStr(5, 100), "abcde");
}

TEST_F(SerialLineTest, PurgeDropsBufferedAndQueuedInput) {
  ASSERT_TRUE(pty.write("old1"));
  ASSERT_TRUE(line.canRead(1000));  // now in the port's own buffer
  ASSERT_TRUE(pty.write("old2"));   // and these in the kernel's queue
  ASSERT_TRUE(waitForWaiting(line, 8));
  line.purge();
  EXPECT_EQ(line.lastError(), SysError::None);
  EXPECT_EQ(line.waitingData(), 0);
  EXPECT_FALSE(line.canRead(50));
  ASSERT_TRUE(pty.write("new"));
  EXPECT_EQ(line.recvBufferStr(3, 1000), "new");
}

TEST_F(SerialLineTest, SendGivesUpAfterTheDeadlockTimeoutAndCountsWhatWentOut) {
  // Nobody reads the master, so the pty's buffers fill and the line stops taking data.
  line.setDeadlockTimeoutMs(200);
  const std::string big(4 * 1024 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  const int written = line.sendString(big);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
  EXPECT_EQ(line.lastError(), SysError::Timeout);
  EXPECT_GE(took, std::chrono::milliseconds(190));
  // Exactly the counted bytes reached the far end; nothing is left queued to follow.
  size_t got = 0;
  for (std::string s; !(s = pty.readSome(65536, 300)).empty();) got += s.size();
  EXPECT_EQ(got, static_cast<size_t>(written));
}

TEST_F(SerialLineTest, ASecondOpenOfAnOpenPortIsRefusedAndThePortStaysUsable) {
  EXPECT_FALSE(line.open(pty.slavePath()));
  EXPECT_EQ(line.lastError(), SysError::Busy);
  EXPECT_TRUE(line.isOpen());
  EXPECT_EQ(line.sendString("ok"), 2);
  EXPECT_EQ(pty.readExact(2, 1000), "ok");
}

TEST_F(SerialLineTest, ALockedDeviceIsRefusedAsBusyUntilItsHolderClosesIt) {
  SerialLine other;
  EXPECT_FALSE(other.open(pty.slavePath()));
  EXPECT_EQ(other.lastError(), SysError::Busy);
  EXPECT_EQ(other.lastErrorText(), SysErrorFromErrno(EBUSY).text);
  EXPECT_FALSE(other.isOpen());

  line.close();
  EXPECT_TRUE(other.open(pty.slavePath())) << other.lastErrorText();
}

TEST(SerialLine, ADeviceHeldByAnotherProcessIsBusyAndFreeOnceThatProcessIsGone) {
  PtyPair pty;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SerialLine holder;
    const char ok = holder.open(pty.slavePath()) ? '1' : '0';
    // A pty lives on while its master is open, and with it the exclusive-use mark the port
    // sets (a real device drops it on its last close); drop it so that only the lock file
    // stands in the way.
    ::ioctl(holder.fd(), TIOCNXCL);
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, '1');

  SerialLine line;
  EXPECT_FALSE(line.open(pty.slavePath()));
  EXPECT_EQ(line.lastError(), SysError::Busy);

  // The holder dies without closing: its lock file is left behind but is stale.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(line.open(pty.slavePath())) << line.lastErrorText();
}

TEST(SerialLine, AMissingDeviceIsNotFoundAndRaisesOnlyWhenAsked) {
  const std::string missing = "/dev/tavrix-no-such-tty";
  SerialLine line;
  EXPECT_FALSE(line.open(missing));
  EXPECT_EQ(line.lastError(), SysError::NotFound);
  EXPECT_EQ(line.lastErrorText(), SysErrorFromErrno(ENOENT).text);

  line.setRaiseExcept(true);
  try {
    line.open(missing);
    FAIL() << "no SerialError";
  } catch (const SerialError& e) {
    EXPECT_EQ(std::string(e.what()), SysErrorFromErrno(ENOENT).text);
    EXPECT_EQ(line.lastErrorText(), e.what());
  }
}

TEST(SerialLine, ConfigureRejectsBadSettingsAndAClosedPort) {
  PtyPair pty;
  SerialLine line;
  EXPECT_FALSE(line.configure(115200, 8, 'N', 1, false, false));
  EXPECT_EQ(line.lastError(), SysError::Closed);
  ASSERT_TRUE(line.open(pty.slavePath()));
  EXPECT_FALSE(line.configure(115200, 9, 'N', 1, false, false));
  EXPECT_EQ(line.lastError(), SysError::InvalidArgument);
  EXPECT_FALSE(line.configure(115200, 8, 'X', 1, false, false));
  EXPECT_EQ(line.lastError(), SysError::InvalidArgument);
  line.setRaiseExcept(true);
  EXPECT_THROW(line.configure(115200, 8, 'N', 3, false, false), SerialError);
  EXPECT_TRUE(line.configure(115200, 8, 'N', 1, false, false));
  EXPECT_EQ(line.lastError(), SysError::None);
}

TEST(SerialLine, AClosedPortDoesNothingAndSaysClosed) {
  SerialLine line;
  const uint8_t b = 0x41;
  EXPECT_EQ(line.sendBuffer(&b, 1), 0);
  EXPECT_EQ(line.lastError(), SysError::Closed);
  line.flush();
  EXPECT_EQ(line.lastError(), SysError::Closed);
  EXPECT_EQ(line.recvBufferStr(1, 10), "");
  EXPECT_EQ(line.lastError(), SysError::Closed);
  EXPECT_FALSE(line.canRead(10));
  EXPECT_EQ(line.lastError(), SysError::Closed);
  EXPECT_EQ(line.waitingData(), 0);
  EXPECT_EQ(line.fd(), -1);
}

TEST(SerialLine, StatusHookHearsOpenCloseAndTheDestructor) {
  PtyPair pty;
  pty.holdSlave();
  std::vector<std::pair<THookSerialReason, std::string>> calls;
  auto record = [&calls](SerialLine*, THookSerialReason r, const std::string& v) {
    calls.emplace_back(r, v);
  };
  {
    SerialLine line;
    line.setStatusHook(record);
    ASSERT_TRUE(line.open(pty.slavePath()));
    line.close();
    EXPECT_FALSE(line.isOpen());
    // Opened again after a close, as the HTTP upload's clean-up does: it works as before.
    ASSERT_TRUE(line.open(pty.slavePath()));
    EXPECT_EQ(line.sendString("again"), 5);
    EXPECT_EQ(pty.readExact(5, 1000), "again");
  }  // destroyed while open
  const std::string dev = pty.slavePath();
  const std::vector<std::pair<THookSerialReason, std::string>> want = {
      {HR_Connect, dev}, {HR_SerialClose, dev}, {HR_Connect, dev}, {HR_SerialClose, dev}};
  EXPECT_EQ(calls, want);

  // A failed open calls nothing.
  calls.clear();
  SerialLine line;
  line.setStatusHook(record);
  EXPECT_FALSE(line.open("/dev/tavrix-no-such-tty"));
  EXPECT_TRUE(calls.empty());
}
