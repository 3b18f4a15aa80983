/*
 * Drives the link's send, wait and dispatch code against a simulated box on a pty and a local UDP
 * socket. The first tests send a request while a thread plays the box, which stays silent, answers
 * late or answers only one transmission, and then check the transmissions, the log lines and the
 * time taken. The later ones hand packets straight to the dispatcher or a handler and check the
 * acks on the pty and the data and progress delivered. Both halves meet in ctx, whose fields a
 * test presets before the call and reads after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The box on both transports, in a thread: it records every request it gets ('S' serial,
// 'U' UDP) and answers only the answerAt-th one (0: none), over the transport it came on.
class BoxPeer {
 public:
  // The thread starts in the body, once all the members it uses are initialised. pty and udp are
  // borrowed and must outlive this object; a null udp makes a serial-only box.
  BoxPeer(PtyPair& pty, UdpEnd* udp, uint16_t pcPort, int answerAt, int32_t value)
      : pty_(pty), udp_(udp), pcPort_(pcPort), answerAt_(answerAt), value_(value) {
    thread_ = std::thread([this] { run(); });
  }
  ~BoxPeer() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing. A test calls it before reading the records, so that they are
  // final.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string transports() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  std::vector<Bytes> packets() {
    std::lock_guard<std::mutex> l(m_);
    return packets_;
  }

 private:
  void run() {
    while (!stop_) {
      // poll skips an entry whose descriptor is negative and leaves its revents at 0, so without a
      // UDP end the second branch of the loop is never taken.
      pollfd p[2] = {{pty_.masterFd(), POLLIN, 0}, {udp_ ? udp_->fd() : -1, POLLIN, 0}};
      // The 20 ms limit is what lets the loop notice stop_ while the line is silent.
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const std::string head = pty_.readExact(4, 500);
        if (head.size() < 4) continue;
        // The length is big-endian and counts the whole packet, including the four bytes already
        // read: 00 07 gives 7, so three more bytes follow.
        const size_t len = static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
        got('S', ToBytes(head + pty_.readExact(len - 4, 500)));
      }
      if (p[1].revents & POLLIN) got('U', udp_->recv(0));
    }
  }
  void got(char transport, const Bytes& pkt) {
    // n is taken under the lock and used after it, so the answer is sent without blocking the
    // readers. It counts from 1 over both transports together, which is why an answerAt of 0
    // matches nothing.
    int n;
    {
      std::lock_guard<std::mutex> l(m_);
      seen_ += transport;
      packets_.push_back(pkt);
      n = static_cast<int>(seen_.size());
    }
    if (n != answerAt_ || pkt.size() < 6) return;
    const Bytes ack = AckPacket(pkt[kPktSeq], value_);
    if (transport == 'S')
      pty_.write(ack.data(), ack.size());
    else
      udp_->sendTo(ack, "127.0.0.1", pcPort_);
  }

  PtyPair& pty_;
  UdpEnd* udp_;
  uint16_t pcPort_;
  int answerAt_;
  int32_t value_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string seen_;
  std::vector<Bytes> packets_;
  std::thread thread_;
};

// Both ends are included, and the text has two blanks before the number: (1, 3) gives the lines
// for retries 1, 2 and 3.
std::vector<std::string> RetryLines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("server: retry  " + std::to_string(i));
  return out;
}

struct Silence {
  const char* name;
  bool useNet;
  bool attachBusy;
  // The transport the link starts on, and also the one it must be on after the time-out.
  int32_t transport;
  const char* transports;  // the seven transmissions
};

// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type; without it a failure prints the parameter as raw bytes.
void PrintTo(const Silence& c, std::ostream* os) { *os << c.name; }

class SilentBox : public LinkTest, public ::testing::WithParamInterface<Silence> {};

}  // namespace

// Seven transmissions of the same packet, a line per retry, then the time-out line and -1.
TEST_P(SilentBox, GetsSevenTransmissionsThenTheRequestFails) {
  const Silence& s = GetParam();
  UdpEnd box;
  if (s.useNet) {
    UseUdp(box);
    ctx.Transport = s.transport;
  }
  ctx.AttachBusy = s.attachBusy;
  ctx.LinkReady = LINK_ATTACHED;
  DebugLevel = LOG_PROTOCOL;
  uint8_t buf[256];
  const int len = BuildNop(ctx, buf);
  // Copied before the send, which gets a writable buffer: each retransmission must equal the
  // packet as built, sequence number included.
  const Bytes sent(buf, buf + len);

  BoxPeer peer(pty, s.useNet ? &box : nullptr, pc.localPort(), 0, 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), -1);
  const auto took = Clock::now() - t0;
  // Leaves the peer time to record a packet still under way, so an eighth transmission would show
  // up. The time taken is measured before this pause.
  std::this_thread::sleep_for(50ms);
  peer.stop();

  EXPECT_EQ(peer.transports(), s.transports);
  for (const Bytes& p : peer.packets()) EXPECT_EQ(p, sent);
  EXPECT_EQ(ctx.Retries, 8);
  EXPECT_EQ(ctx.Transport, s.transport);  // an even number of switches
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 9s);

  std::vector<std::string> want = RetryLines(1, 3);
  // Retry i comes before transmission i + 1. In the UdpAttach case retries 4 to 7 each switch the
  // transport: three switches show up as S, U, S at the end of "UUUUSUS", and the fourth returns
  // to UDP with no transmission after it. Both the network and a running attach are needed for a
  // switch.
  for (int i = 4; i <= 7; ++i) {
    want.push_back("server: retry  " + std::to_string(i));
    if (s.useNet && s.attachBusy) want.push_back("server: trying other device");
  }
  want.push_back("timeout resending packets..");
  EXPECT_EQ(sink.texts(), want);
}

// The last argument turns each name into part of the test's name, so the names must be unique and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Link, SilentBox,
    ::testing::Values(Silence{"Serial", false, true, TRANSPORT_SERIAL, "SSSSSSS"},
                      Silence{"UdpNoAttach", true, false, TRANSPORT_UDP, "UUUUUUU"},
                      Silence{"UdpAttach", true, true, TRANSPORT_UDP, "UUUUSUS"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct Fallback {
  const char* name;
  int32_t start;
  // Each letter is one transmission; the last is the answered one, on the transport opposite to
  // start.
  const char* transports;
};

void PrintTo(const Fallback& c, std::ostream* os) { *os << c.name; }

class FallbackBox : public LinkTest, public ::testing::WithParamInterface<Fallback> {};

}  // namespace

// During an attach over the network the fifth transmission tries the other transport; when
// that one is answered the link stays there.
TEST_P(FallbackBox, AnswersTheFifthTransmissionOnTheOtherTransport) {
  const Fallback& f = GetParam();
  UdpEnd box;
  UseUdp(box);
  ctx.Transport = f.start;
  ctx.AttachBusy = true;
  ctx.LinkReady = LINK_ATTACHED;
  DebugLevel = LOG_PROTOCOL;
  uint8_t buf[256];
  BuildNop(ctx, buf);

  // The peer answers over the transport the fifth packet came on, so 1234 can only return if the
  // link also listens on the one it has just switched to.
  BoxPeer peer(pty, &box, pc.localPort(), 5, 1234);
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), 1234);
  std::this_thread::sleep_for(50ms);
  peer.stop();
  EXPECT_EQ(peer.transports(), f.transports);
  // Relies on the two transport constants being 0 and 1.
  EXPECT_EQ(ctx.Transport, 1 - f.start);
  std::vector<std::string> want = RetryLines(1, 4);
  want.push_back("server: trying other device");
  EXPECT_EQ(sink.texts(), want);
}

INSTANTIATE_TEST_SUITE_P(Link, FallbackBox,
                         ::testing::Values(Fallback{"FromUdpToSerial", TRANSPORT_UDP, "UUUUS"},
                                           Fallback{"FromSerialToUdp", TRANSPORT_SERIAL, "SSSSU"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A late answer to an earlier request is taken in and restarts the wait, but does not end it.
TEST_F(LinkTest, ALateAckRestartsTheWaitWithoutEndingIt) {
  ctx.LinkReady = LINK_ATTACHED;
  DebugLevel = LOG_PROTOCOL;
  uint8_t buf[256];
  BuildNop(ctx, buf);
  BuildNop(ctx, buf);  // the outstanding request is number 2
  // With a wait of one second, the late ack at 0.5 s moves the end of the wait to 1.5 s, so the
  // right one at 1.3 s still arrives in time. Without the restart a retry would go out at 1 s, and
  // the empty line and log checked below would not be empty.
  std::thread box([this] {
    const std::string req = pty.readExact(7, 3000);
    std::this_thread::sleep_for(500ms);
    const Bytes late = AckPacket(1, 77);
    pty.write(late.data(), late.size());
    std::this_thread::sleep_for(800ms);  // beyond one second after the request
    // A request that came in short is answered with number 0, which makes the test fail instead of
    // reading past the end of req.
    const Bytes right = AckPacket(static_cast<uint8_t>(req.size() == 7 ? req[5] : 0), 1234);
    pty.write(right.data(), right.size());
  });
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), 1234);
  box.join();
  EXPECT_EQ(ctx.AckSeq, 2);
  EXPECT_EQ(ReadSerialPacket(100), Bytes{});  // sent once only
  EXPECT_TRUE(sink.texts().empty());
}

TEST_F(LinkTest, WaitsThatEndAtOnce) {
  uint8_t buf[256];
  BuildNop(ctx, buf);

  // Closing: nothing sent, the wait answers at once with -1.
  ctx.LinkReady = LINK_CLOSING;
  // A value other than -1, to show that the call itself overwrites it.
  ctx.AckValue = 5;
  auto t0 = Clock::now();
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), -1);
  EXPECT_EQ(ctx.AckValue, -1);
  EXPECT_LT(Clock::now() - t0, 100ms);

  // Stopped by the user: -1 after the first poll.
  ctx.LinkReady = LINK_ATTACHED;
  host.run = false;
  t0 = Clock::now();
  EXPECT_EQ(LinkSendAndWait(ctx, buf, -1), -1);
  EXPECT_LT(Clock::now() - t0, 200ms);
  // Set back so that the next wait ends by its time-out and not by the stop.
  host.run = true;

  // A time-out of 0 seconds polls once.
  ctx.AckTimeout = 0;
  t0 = Clock::now();
  // A wait that runs out gives 0, while the closed and the stopped request above came back as -1.
  EXPECT_EQ(LinkWaitAck(ctx), 0);
  EXPECT_LT(Clock::now() - t0, 200ms);
  // Covers all three steps: none of them put a packet on the serial line.
  EXPECT_EQ(ReadSerialPacket(100), Bytes{});
}

namespace {

// One row: the state before, the packet from the box, then the ack, state and log expected after
// it. With acked false, ackSeq and ackValue are not looked at.
struct Dispatch {
  const char* name;
  uint8_t rxSeq;
  int32_t processing;
  Bytes packet;
  bool acked;
  uint8_t ackSeq;
  int32_t ackValue;
  uint8_t rxSeqAfter;
  int32_t processingAfter;
  std::vector<std::string> log;
};

void PrintTo(const Dispatch& c, std::ostream* os) { *os << c.name; }

class DispatchTable : public LinkTest, public ::testing::WithParamInterface<Dispatch> {};

}  // namespace

TEST_P(DispatchTable, HandlesAndAcknowledgesTheBoxsPackets) {
  const Dispatch& d = GetParam();
  DebugLevel = LOG_PROTOCOL;
  ctx.LinkReady = LINK_ATTACHED;
  ctx.RxSeq = d.rxSeq;
  ctx.Processing = d.processing;
  // These presets are marks. An ack that carries 99 shows that the dispatcher sent AckValue as it
  // found it, and 17 and 3 show whether TxSeq and Retries were reset.
  ctx.AckValue = 99;
  ctx.TxSeq = 17;
  ctx.Retries = 3;
  int discovered = 0;
  // The lambda captures nothing, so it reaches the count through a static pointer. The pointer is
  // assigned separately because a static initialiser runs only once and would keep the address
  // from the first row.
  static int* counter;
  counter = &discovered;
  LinkSetDiscoverHandler([](nv_context&, uint8_t*) {
    ++*counter;
    return int32_t{0};
  });
  const auto before = ctx.WaitStart;
  Bytes pkt = d.packet;
  EXPECT_EQ(LinkDispatch(ctx, pkt.data(), TRANSPORT_SERIAL), 0);

  // An expected ack gets a full second to arrive; where none is expected, 100 ms of silence are
  // enough.
  const Bytes ack = ReadSerialPacket(d.acked ? 1000 : 100);
  if (d.acked)
    EXPECT_EQ(ack, AckPacket(d.ackSeq, d.ackValue));
  else
    EXPECT_EQ(ack, Bytes{});
  EXPECT_EQ(ctx.RxSeq, d.rxSeqAfter);
  EXPECT_EQ(sink.texts(), d.log);
  EXPECT_EQ(ctx.Processing, d.processingAfter);

  const uint8_t op = d.packet[kPktOpcode];
  // A discover packet goes to the handler, whose 0 ends up in AckValue, and leaves the running
  // wait alone. The other packets of the table, even one with a wrong sequence number, clear the
  // retries and restart the wait.
  if (op == OP_DISCOVER) {
    EXPECT_EQ(discovered, 1);
    EXPECT_EQ(ctx.Retries, 3);
    EXPECT_EQ(ctx.WaitStart, before);
    EXPECT_EQ(ctx.AckValue, 0);
  } else {
    EXPECT_EQ(discovered, 0);
    EXPECT_EQ(ctx.Retries, 0);
    EXPECT_NE(ctx.WaitStart, before);
  }
  // An attach from the box starts this side's own numbering again at 0.
  EXPECT_EQ(ctx.TxSeq, op == OP_ATTACH ? 0 : 17);
  EXPECT_EQ(ctx.LinkReady, op == OP_DETACH ? LINK_DETACHED : LINK_ATTACHED);
}

// A packet is in sequence when its number equals RxSeq, which then moves one on. An older number
// is only acknowledged: 4 against 5 is answered with 4 when idle, but with 3 while Processing is
// set. BoxAttach is exempt from the check and sets the count itself: 9 against 2 is accepted and
// leaves 10. Unknown opcodes still use up their number and are answered with -1.
INSTANTIATE_TEST_SUITE_P(
    Link, DispatchTable,
    ::testing::Values(
        Dispatch{"Nop", 5, 0, MakePacket({OP_NOP, 5}), true, 5, NopAnswer, 6, 0, {}},
        Dispatch{"WrongSequence",
                 5,
                 0,
                 MakePacket({OP_NOP, 4}),
                 true,
                 4,
                 99,
                 5,
                 0,
                 {"server: wrong sequence.. (mine is 5, remote says 4)"}},
        Dispatch{"RepeatWhileProcessing",
                 5,
                 1,
                 MakePacket({OP_NOP, 4}),
                 true,
                 3,
                 99,
                 5,
                 1,
                 {"server: wrong sequence.. (mine is 5, remote says 4)"}},
        Dispatch{"BoxAttach", 2, 0, MakePacket({OP_ATTACH, 9}), true, 9, -1, 10, 0, {}},
        Dispatch{"Detach", 0, 0, MakePacket({OP_DETACH, 0}), true, 0, 0, 1, 0, {}},
        Dispatch{
            "Opcode11", 7, 0, MakePacket({11, 7}), true, 7, -1, 8, 0, {"unknown packet, type 11"}},
        Dispatch{"FlashEraseFromTheBox",
                 7,
                 0,
                 MakePacket({OP_FLASHERASE, 7, 0, 0, 0, 0, 0, 0, 0, 0}),
                 true,
                 7,
                 -1,
                 8,
                 0,
                 {"unknown packet, type 8"}},
        Dispatch{"Opcode200",
                 7,
                 0,
                 MakePacket({200, 7}),
                 true,
                 7,
                 -1,
                 8,
                 0,
                 {"unknown packet, type 200"}},
        Dispatch{"Download",
                 1,
                 0,
                 MakePacket({OP_DOWNLOAD, 1, 0, 0, 0, 0, 0, 0, 0, 9}),
                 true,
                 1,
                 99,
                 2,
                 0,
                 {"server: process nvtest_process_download"}},
        Dispatch{"CalcCrc",
                 1,
                 0,
                 MakePacket({OP_CALCCRC32, 1, 0, 0, 0, 0, 0, 0, 0, 9}),
                 true,
                 1,
                 99,
                 2,
                 0,
                 {"server: process nvtest_process_calccrc32"}},
        Dispatch{"Discover",
                 4,
                 0,
                 MakePacket({OP_DISCOVER, 0x01, 0xC2, 0x00, 2, 0x4E, 0x56, 1, 2, 3, 10, 0, 0, 5}),
                 false,
                 0,
                 0,
                 4,
                 0,
                 {}},
        // A request in sequence while another is being handled is handled all the same.
        Dispatch{"NestedRequest",
                 5,
                 1,
                 MakePacket({OP_NOP, 5}),
                 true,
                 5,
                 NopAnswer,
                 6,
                 0,
                 {"server: fatal error, already processing (should: 4)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ack's number belongs to this side's requests, so 42 does not disturb RxSeq at 3. Answering
// an ack would make the two ends acknowledge each other without end.
TEST_F(LinkTest, AnAckIsRecordedAndNeverAnswered) {
  ctx.AckSeq = 0;
  ctx.RxSeq = 3;
  Bytes ack = AckPacket(42, 1234);
  LinkDispatch(ctx, ack.data(), TRANSPORT_SERIAL);
  EXPECT_EQ(ctx.AckSeq, 42);
  EXPECT_EQ(ctx.AckValue, 1234);
  EXPECT_EQ(ctx.RxSeq, 3);
  EXPECT_EQ(ReadSerialPacket(100), Bytes{});
}

// A repeat of the box's request that arrives while the first is still being handled (the
// progress handler processes events) is answered with the number before it.
TEST_F(LinkTest, ARepeatDuringTheHandlingIsAnsweredWithThePreviousNumber) {
  DebugLevel = LOG_PROTOCOL;
  ctx.LinkReady = LINK_ATTACHED;
  ctx.RxSeq = 3;
  Bytes progress = MakePacket(Cat({{OP_PROGRESS, 3}, Be32(0x2A)}));
  // Lets the repeat in only once, so the events cannot recurse should the repeat ever be handled
  // as a new request.
  bool nested = false;
  host.onEvents = [&] {
    if (nested) return;
    nested = true;
    Bytes again = progress;
    LinkDispatch(ctx, again.data(), TRANSPORT_SERIAL);
  };
  LinkDispatch(ctx, progress.data(), TRANSPORT_SERIAL);
  // The inner ack leaves first. An ack of 3 at this point would report the request as done while
  // its handler is still running.
  EXPECT_EQ(ReadSerialPacket(), AckPacket(2, 0));  // the repeat, inside
  EXPECT_EQ(ReadSerialPacket(), AckPacket(3, 0));  // the request itself
  EXPECT_EQ(host.progress, std::vector<int>{42});
  EXPECT_EQ(ctx.RxSeq, 4);
  EXPECT_EQ(ctx.Processing, 0);
  // "mine is 4" shows that RxSeq had already moved on before the handler ran; that is how the
  // repeat is recognised.
  EXPECT_TRUE(sink.has("server: wrong sequence.. (mine is 4, remote says 3)"));
}

TEST_F(LinkTest, ProgressSetsTheBar) {
  Bytes p = MakePacket({OP_PROGRESS, 0, 0x00, 0x00, 0x00, 0x2A});
  EXPECT_EQ(OnProgress(ctx, p.data()), 0);
  // The value is a signed 32-bit number and reaches the bar unclamped.
  Bytes neg = MakePacket(Cat({{OP_PROGRESS, 0}, Be32(-7)}));
  OnProgress(ctx, neg.data());
  EXPECT_EQ(host.progress, (std::vector<int>{42, -7}));
  EXPECT_EQ(host.events, 2);
}

namespace {

// count is written as given and not derived from data, so a test can announce more bytes than the
// packet carries.
Bytes DataPacket(int32_t addr, int32_t count, const Bytes& data) {
  return MakePacket(Cat({{OP_UPLOAD, 0}, Be32(addr), Be32(count), data}));
}

}  // namespace

TEST_F(LinkTest, DownloadDataLandsAtItsOffsetAndShowsEvery10KiB) {
  ctx.DlAddr = 0x1000;
  ctx.DlBuf.assign(30000, 0);
  const Bytes data = {1, 2, 3, 4};

  // The offset is the packet's address less DlAddr. 20480 is twice 10240, so this packet updates
  // the bar and runs the events; offset 100 below does neither, though its data is stored.
  Bytes at20480 = DataPacket(0x1000 + 20480, 4, data);
  EXPECT_EQ(OnUpload(ctx, at20480.data()), 0);
  EXPECT_EQ(host.progress, std::vector<int>{20480});
  EXPECT_EQ(host.panels, std::vector<std::string>{" Bytes=20480"});
  EXPECT_EQ(host.events, 1);
  EXPECT_EQ(Bytes(ctx.DlBuf.begin() + 20480, ctx.DlBuf.begin() + 20484), data);

  Bytes at100 = DataPacket(0x1000 + 100, 4, data);
  OnUpload(ctx, at100.data());
  EXPECT_EQ(host.progress.size(), 1u);
  EXPECT_EQ(host.events, 1);
  EXPECT_EQ(Bytes(ctx.DlBuf.begin() + 100, ctx.DlBuf.begin() + 104), data);

  // The buffer is taken as it is after the events: here the download was given up meanwhile.
  host.onEvents = [this] { ctx.DlBuf.clear(); };
  // Offset 0 is a multiple of 10240 as well, so this packet runs the events, and the buffer is
  // empty by the time of the copy.
  Bytes at0 = DataPacket(0x1000, 4, data);
  EXPECT_EQ(OnUpload(ctx, at0.data()), 0);
  EXPECT_TRUE(ctx.DlBuf.empty());
}

// A serial packet is handled in place in RxFrame; bytes fed during the progress events
// start a new frame there, and must not end up in the download buffer.
TEST_F(LinkTest, DownloadDataIsTakenBeforeTheEventsReuseTheFrame) {
  ctx.DlAddr = 0x1000;
  ctx.DlBuf.assign(10240 + 8, 0);
  const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Bytes pkt = DataPacket(0x1000 + 10240, 8, data);
  std::copy(pkt.begin(), pkt.end(), ctx.RxFrame);
  // The 6 header bytes and 16 bytes of 0xEE make 22, one short of the announced 0x17 (23). The new
  // frame therefore overwrites the old one without being completed. Data copied only after the
  // events would show up as 0xEE.
  host.onEvents = [this] {
    // The next packet's first bytes arrive while the window processes events.
    for (uint8_t b : Bytes{'N', 'V', 0x00, 0x17, OP_UPLOAD, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                           0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})
      LinkFeedByte(ctx, b);
  };
  EXPECT_EQ(OnUpload(ctx, ctx.RxFrame), 0);
  EXPECT_EQ(host.events, 1);
  EXPECT_EQ(Bytes(ctx.DlBuf.begin() + 10240, ctx.DlBuf.end()), data);
}

// No address and count of the box can make the copy leave DlBuf, whatever wraps in 32 bits.
TEST_F(LinkTest, DownloadDataOutsideTheBufferIsNotCopied) {
  struct Case {
    const char* name;
    int32_t dlAddr;
    int32_t addr;
    int32_t count;
    size_t carried;
    bool copied;
  };
  // The buffer holds 1024 bytes: 992 + 32 just fits, 993 + 32 does not. INT32_MIN less 0x7FFFFFFF
  // is 1 in 32 bits, which would look like a valid offset, so the distance has to be judged in a
  // wider type. A count of 9 fits the buffer but not the 8 bytes carried.
  const std::vector<Case> cases = {
      {"fits at the end", 0, 1024 - 32, 32, 32, true},
      {"one byte past the end", 0, 1024 - 31, 32, 32, false},
      {"before the start", 0x100, 0xFF, 1, 1, false},
      {"offset plus count wraps", 0, 0x7FFFFFF0, 32, 32, false},
      {"offset wraps to 1", 0x7FFFFFFF, INT32_MIN, 8, 8, false},
      {"offset wraps to -1", INT32_MIN, INT32_MAX, 8, 8, false},
      {"negative count", 0, 0, -1, 8, false},
      {"count beyond the data", 0, 0, 9, 8, false},
      {"huge count", 0, 16, INT32_MAX, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.DlAddr = c.dlAddr;
    ctx.DlBuf.assign(1024, 0xAA);
    Bytes pkt = DataPacket(c.addr, c.count, Bytes(c.carried, 0x55));
    // A packet that is dropped returns 0 just like one that is stored.
    EXPECT_EQ(OnUpload(ctx, pkt.data()), 0);
    // The buffer is filled with 0xAA and the data is 0x55, so counting 0x55 gives the number of
    // bytes copied, wherever they landed.
    const auto changed = std::count(ctx.DlBuf.begin(), ctx.DlBuf.end(), 0x55);
    EXPECT_EQ(changed, c.copied ? static_cast<long>(c.count) : 0);
    EXPECT_EQ(ctx.DlBuf.size(), 1024u);
  }
}
