// Every fault switch doing what it says, one table per phase of the box.
#include <gtest/gtest.h>

#include <functional>

#include "link/box_constants.h"
#include "tests/sim/sim_fixture.h"

using namespace simtest;

namespace {

// Op codes passed to link.request. Discover packets carry op 0, which the tests compare as a plain
// number.
enum Op : uint8_t { kNop = 4, kUpload = 5, kDownload = 6, kCrc = 7, kErase = 8, kLock = 10 };

// One row of a fault table: model and args start the simulator, then check drives it and looks at
// line, link and trace.
struct FaultCase {
  // Becomes part of the test's name, where gtest takes letters, digits and underscores; hence
  // "ok_cr" beside the switch "ok-cr".
  const char* name;
  std::string model;
  std::vector<std::string> args;
  // A failed ASSERT inside the function leaves that function alone, which is enough as nothing
  // follows it in the test body.
  std::function<void(Sim&)> check;
};

// gtest finds this by argument-dependent lookup and prints the name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, DoesWhatItSays) {
  const FaultCase& c = GetParam();
  // Each case has its own simulator, so trace counts and packet numbers start afresh.
  Sim sim(c.model, c.args);
  c.check(sim);
}

// Builds the 8-byte upload header: "G4", three zero bytes, then n in three bytes, high byte first.
// 43044 is 0x00A824 and gives 00 A8 24. Bits above the 24th are dropped, so n must stay below
// 16777216.
std::string header(uint32_t n) {
  std::string h("G4\0\0\0", 5);
  h += static_cast<char>(n >> 16);
  h += static_cast<char>(n >> 8);
  h += static_cast<char>(n);
  return h;
}

// Has to stand above the tables: they copy it while being initialized, and objects in one source
// file are initialized in the order written.
const std::string kNv310 = "NV310";

// ---- boot monitor ----

const FaultCase kBootFaults[] = {
    {"silence", kNv310, {"--fault", "silence"},
     [](Sim& s) {
       EXPECT_EQ(s.line->collect(700), "");
       s.line->write(kEntryWord);
       // The box must ignore the entry word as well, not just hold back its banner.
       EXPECT_EQ(s.line->collect(300), "");
       EXPECT_EQ(s.runner.trace().count("banner"), 0u);
     }},
    {"ok_cr", kNv310, {"--fault", "ok-cr"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       // Takes the line end after the marker off the line, so that the next collect holds the
       // answer alone.
       s.line->collect(50);
       s.line->write(kEntryWord);
       // Compares everything that arrives in 400 ms. Waiting for "ok\r" would also succeed on the
       // normal "ok\r\n".
       EXPECT_EQ(s.line->collect(400), "ok\r");
     }},
    {"ok_bare", kNv310, {"--fault", "ok-bare"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       s.line->collect(50);
       s.line->write(kEntryWord);
       EXPECT_EQ(s.line->collect(400), "ok");
       EXPECT_EQ(s.runner.trace().count("ok", {{"ending", "bare"}}), 1u);
     }},
    {"ok_none", kNv310, {"--fault", "ok-none"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       s.line->collect(50);
       s.line->write(kEntryWord);
       EXPECT_EQ(s.line->collect(400), "");
       // The word was received; it is the answer that is missing.
       EXPECT_TRUE(s.runner.waitFor("entry-word", 500));
     }},
    {"no_prompt", kNv310, {"--fault", "no-prompt"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       s.line->write(kEntryWord);
       ASSERT_TRUE(s.line->expect("ok\r\n", 2000));
       s.line->write(header(43044));
       EXPECT_EQ(s.line->collect(400), "");
     }},
    {"banner_split", kNv310, {"--fault", "banner-split"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310) + "\n", 3000));
       // The line delivers a plain stream of bytes, so where one write ends and the next begins
       // can be seen only in the trace.
       const auto tx = s.runner.trace().all("serial-tx");
       ASSERT_GE(tx.size(), 2u);
       // The first write stops inside the marker, the second completes it.
       const std::string first = tx[0].get("text"), second = tx[1].get("text");
       EXPECT_EQ(first.find(bannerMarker(kNv310)), std::string::npos);
       EXPECT_NE((first + second).find(bannerMarker(kNv310)), std::string::npos);
       EXPECT_GE(tx[1].ms - tx[0].ms, 40);
     }},
    {"extra_banner", kNv310, {"--fault", "extra-banner=NV9125"},
     [](Sim& s) {
       std::string got;
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000, &got));
       // got holds all the text up to the NV310 marker, so finding the other model's marker there
       // also shows that it came first.
       EXPECT_NE(got.find(bannerMarker("NV9125")), std::string::npos);
       const auto tx = s.runner.trace().all("serial-tx");
       ASSERT_EQ(tx.size(), 1u);  // both in one write
     }},
    {"rebanner_ok", kNv310, {"--fault", "rebanner=ok"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       s.line->write(kEntryWord);
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 2000));
       // The entry word is written once: the box shows its banner again and then still answers the
       // first word.
       ASSERT_TRUE(s.line->expect("ok\r\n", 2000));
       const TraceLog log = s.runner.trace();
       ASSERT_EQ(log.count("banner"), 2u);
       // Measured from the second banner, hence last() for the banner and first() for the single
       // "ok".
       EXPECT_GE(log.first("ok")->ms - log.last("banner")->ms, 250);
     }},
    {"rebanner_prompt", kNv310, {"--fault", "rebanner=prompt"},
     [](Sim& s) {
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
       s.line->write(kEntryWord);
       ASSERT_TRUE(s.line->expect("ok\r\n", 2000));
       s.line->write(header(43044));
       ASSERT_TRUE(s.line->expect(bannerMarker(kNv310), 2000));
       ASSERT_TRUE(s.line->expect("ok\r\n", 2000));
       // After the repeated banner and "ok" the box wants the header again but not the entry word,
       // which the two counts below confirm.
       s.line->write(header(43044));
       EXPECT_TRUE(s.line->expect("loading instr. file\r\n", 2000));
       const TraceLog log = s.runner.trace();
       EXPECT_EQ(log.count("header"), 2u);
       EXPECT_EQ(log.count("entry-word"), 1u);
     }},
    {"reset_after_loader_bytes", kNv310, {"--fault", "reset-after=5000"},
     [](Sim& s) {
       // The upload call reports no error although the box resets partway; the reset shows in the
       // banner and the trace.
       ASSERT_EQ(bootUpload(*s.line, kNv310, withTrailer(loaderFor(kNv310))), "");
       EXPECT_TRUE(s.line->expect(bannerMarker(kNv310), 3000)) << "no banner after the reset";
       const TraceLog log = s.runner.trace();
       EXPECT_EQ(log.count("reset", {{"reason", "fault reset-after"}}), 1u);
       EXPECT_EQ(log.count("trailer"), 0u);
       EXPECT_GE(log.last("loader-rx")->num("total"), 5000);
       // The total may pass 5000, as the last piece taken can overshoot it, but must stay short of
       // the whole upload.
       EXPECT_LT(log.last("loader-rx")->num("total"), 43044);
     }},
};
// The suffix is the case's name, giving tests such as BootMonitor/Fault.DoesWhatItSays/ok_cr.
INSTANTIATE_TEST_SUITE_P(BootMonitor, Fault, ::testing::ValuesIn(kBootFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- flash loader ----

void attached(Sim& s, const Addresses* a = nullptr) { ASSERT_EQ(s.attach(a), ""); }

const FaultCase kLinkFaults[] = {
    {"no_discover", kNv310, {"--fault", "no-discover"},
     [](Sim& s) {
       ASSERT_EQ(bootUpload(*s.line, kNv310, withTrailer(loaderFor(kNv310))), "");
       EXPECT_FALSE(s.link.receive(700));
     }},
    {"discover_twice", kNv310, {"--fault", "discover-twice"},
     [](Sim& s) {
       ASSERT_EQ(s.bootToLoader(), "");
       // bootToLoader has used up the first discover, so what arrives here is the repeat.
       auto second = s.link.receive(200);
       ASSERT_TRUE(second);
       EXPECT_EQ(second->op, 0);
       // Both packets go out as one batch: 38 bytes are two discovers of 19.
       EXPECT_EQ(s.runner.trace().count("pkt-batch", {{"count", "2"}, {"n", "38"}}), 1u);
     }},
    {"no_attach_ack", kNv310, {"--fault", "no-attach-ack"},
     [](Sim& s) {
       ASSERT_EQ(s.bootToLoader(), "");
       EXPECT_FALSE(s.link.attach(0x7F000002, 0));
       s.link.sendRaw(s.link.lastRequest);  // a repeat gets no answer either
       EXPECT_FALSE(s.link.waitAck(0, 500));
     }},
    {"ack_attach", kNv310, {"--fault", "ack=attach:1"},
     [](Sim& s) {
       ASSERT_EQ(s.bootToLoader(), "");
       // The acknowledgement carries 1, where a good attach is answered with 0.
       EXPECT_EQ(s.link.attach(0x7F000002, 0), 1);
     }},
    {"nop_bad", kNv310, {"--fault", "nop-bad=1"},
     [](Sim& s) {
       attached(s);
       // The first nop gets the wrong value 0 and the second the usual answer, so the 1 in the
       // switch counts the bad ones.
       EXPECT_EQ(s.link.request(kNop, ""), 0);
       EXPECT_EQ(s.link.request(kNop, ""), NopAnswer);
     }},
    {"drop", kNv310, {"--fault", "drop=2"},
     [](Sim& s) {
       attached(s);  // packet 1
       EXPECT_FALSE(s.link.request(kNop, "", 500));  // packet 2 is dropped
       s.link.sendRaw(s.link.lastRequest);           // packet 3
       // The repeat is the same packet with the same sequence number, so its answer is awaited
       // under the unchanged seq.
       EXPECT_EQ(s.link.waitAck(s.link.seq, 2000), NopAnswer);
       EXPECT_EQ(s.runner.trace().count("pkt-drop", {{"reason", "fault"}}), 1u);
     }},
    {"corrupt", kNv310, {"--fault", "corrupt=2"},
     [](Sim& s) {
       ASSERT_EQ(s.bootToLoader(), "");  // the discover is sent packet 1
       EXPECT_FALSE(s.link.attach(0x7F000002, 0)) << "a corrupt ack was taken";
       s.link.sendRaw(s.link.lastRequest);
       EXPECT_EQ(s.link.waitAck(0, 2000), 0);  // the repeat's answer is packet 3
       EXPECT_EQ(s.runner.trace().count("fault", {{"name", "corrupt"}}), 1u);
     }},
    {"bad_crc", kNv310, {"--fault", "bad-crc"},
     [](Sim& s) {
       attached(s);
       const std::string data = testBytes(512, 1);
       ASSERT_EQ(s.link.request(kUpload, uploadPayload(kRamBase, data)), 0);
       // The box answers the true checksum plus one. Answers are signed 32-bit values, so a
       // checksum with its top bit set compares as a negative number, hence the cast.
       EXPECT_EQ(s.link.request(kCrc, rangePayload(kRamBase, 512)), static_cast<int32_t>(jamCrc(data) + 1));
     }},
    {"short_download", kNv310, {"--fault", "short-download"},
     [](Sim& s) {
       attached(s);
       EXPECT_EQ(s.link.request(kDownload, rangePayload(kFlashBase, 3000)), 2999);
       // All 3000 bytes arrive; the final count of 2999 is the lie.
       EXPECT_EQ(s.link.downloaded.size(), 3000u);
     }},
    {"coalesce", kNv310, {"--fault", "coalesce"},
     [](Sim& s) {
       attached(s);
       EXPECT_EQ(s.link.request(kDownload, rangePayload(kFlashBase, 2048)), 2048);
       EXPECT_EQ(s.link.downloaded.size(), 2048u);
       EXPECT_EQ(s.runner.trace().count("pkt-batch", {{"count", "2"}}), 1u);
     }},
    {"reset_after_packets", kNv310, {"--fault", "reset-after-packets=3"},
     [](Sim& s) {
       attached(s);
       EXPECT_EQ(s.link.request(kNop, ""), NopAnswer);
       // The attach was packet 1 and the first nop packet 2, so this one is the third and sets off
       // the reset instead of an answer.
       EXPECT_FALSE(s.link.request(kNop, "", 500));
       EXPECT_TRUE(s.line->expect(bannerMarker(kNv310), 3000));
     }},
    {"stall", kNv310, {"--fault", "stall=1,2"},
     [](Sim& s) {
       attached(s);
       EXPECT_FALSE(s.link.request(kNop, "", 600));
       // Nothing is sent again: the wait of 600 ms ran out during the stall, and the answer to the
       // first request is still due.
       EXPECT_EQ(s.link.waitAck(s.link.seq, 2000), NopAnswer);  // answered after the stall
       const TraceLog log = s.runner.trace();
       ASSERT_NE(log.first("stall"), nullptr);
       ASSERT_NE(log.first("stall-end"), nullptr);
       EXPECT_GE(log.first("stall-end")->ms - log.first("stall")->ms, 950);
     }},
    {"lock_stuck", kNv310, {"--fault", "lock-stuck"},
     [](Sim& s) {
       attached(s);
       // The lock command itself reports success, while the erase after it comes back with less
       // than a full block. A missing answer to the lock turns into -1 and fails.
       EXPECT_GE(s.link.request(kLock, std::string(1, '\0') + be32(kFlashBase) + be32(1)).value_or(-1), 1);
       EXPECT_LT(s.link.request(kErase, rangePayload(kFlashBase + 0x7C0000, kBlock)).value_or(0),
                 static_cast<int>(kBlock));
     }},
    {"ack_erase_short", kNv310, {"--fault", "ack=erase:len-1"},
     [](Sim& s) {
       attached(s);
       // "len-1" is worked out from the request: an erase of 1000 bytes is acknowledged with 999.
       EXPECT_EQ(s.link.request(kErase, rangePayload(kFlashBase, 1000)), 999);
     }},
};
INSTANTIATE_TEST_SUITE_P(FlashLoader, Fault, ::testing::ValuesIn(kLinkFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlashLoaderFault, UdpMuteAnswersOnlyOnTheSerialLine) {
  const Addresses a = freshAddresses();
  Sim sim(kNv310, {"--ip", a.box, "--fault", "udp-mute"});
  ASSERT_EQ(sim.attach(&a), "");
  EXPECT_FALSE(sim.link.request(kNop, "", 600));
  // The same request once more, on the serial line, as the PC's fallback sends it.
  sim.link.useUdp(false);
  // Sends the stored request unchanged, so the sequence number awaited below still fits.
  sim.link.sendRaw(sim.link.lastRequest);
  EXPECT_EQ(sim.link.waitAck(sim.link.seq, 2000), NopAnswer);
  EXPECT_GE(sim.runner.trace().count("udp-ignored", {{"reason", "udp-mute"}}), 1u);
}

// ---- second stage ----

const std::string kNv9125 = "NV9125";

// Runs an upload as far as the end of the body: serial loop, request, answer, then the image. The
// body waits for the blank line that ends the answer. A failed ASSERT ends this helper but not its
// caller.
void putAndBody(Sim& s, const std::string& image, std::string* answer = nullptr) {
  ASSERT_EQ(s.toSerialLoop(), "");
  s.line->write(putRequest(image));
  ASSERT_TRUE(s.line->expect("\r\n\r\n", 3000, answer));
  s.line->write(image);
}

const FaultCase kHttpFaults[] = {
    {"no_ca", kNv9125, {"--fault", "no-ca"},
     [](Sim& s) {
       ASSERT_EQ(s.bootToLoader(), "");
       s.line->write("T");
       EXPECT_TRUE(s.line->expect("NO CA FOUND\r\n", 3000));
       // The reason "fault" sets this apart from a loader without config, which gives the same
       // text with the reason "config".
       EXPECT_EQ(s.runner.trace().count("no-ca", {{"reason", "fault"}}), 1u);
     }},
    {"refuse_put", kNv9125, {"--fault", "refuse-put"},
     [](Sim& s) {
       ASSERT_EQ(s.toSerialLoop(), "");
       s.line->write(putRequest("abc"));
       std::string got;
       ASSERT_TRUE(s.line->expect("\r\n\r\n", 3000, &got));
       EXPECT_EQ(got, "HTTP/1.1 404 Not Found\r\n\r\n");
     }},
    {"bang", kNv9125, {"--fault", "bang"},
     [](Sim& s) {
       putAndBody(s, testBytes(3000, 4));
       std::string got;
       ASSERT_TRUE(s.line->expect("!!!", 3000, &got));
       EXPECT_NE(got.find("--- 009 progress: "), std::string::npos);
       // Progress is reported as usual, then "!!!" comes in place of the final status; the extra
       // 300 ms would catch a late one.
       EXPECT_EQ(s.line->collect(300).find("*** 999"), std::string::npos);
     }},
    {"crlf_lines", kNv9125, {"--fault", "crlf-lines"},
     [](Sim& s) {
       putAndBody(s, testBytes(3000, 4));
       EXPECT_TRUE(s.line->expect("*** 999 flash update complete\r\n", 3000));
     }},
    {"answer_lf", kNv9125, {"--fault", "answer-lf"},
     [](Sim& s) {
       ASSERT_EQ(s.toSerialLoop(), "");
       s.line->write(putRequest("abc"));
       // Written out here instead of calling putAndBody, which waits for "\r\n\r\n" and would time
       // out on this ending.
       EXPECT_TRUE(s.line->expect("HTTP/1.1 200 OK\n\n", 3000));
     }},
    {"split_answer", kNv9125, {"--fault", "split-answer"},
     [](Sim& s) {
       ASSERT_EQ(s.toSerialLoop(), "");
       s.line->write(putRequest("abc"));
       ASSERT_TRUE(s.line->expect("HTTP/1.1 200 OK\r\n\r\n", 3000));
       const auto tx = s.runner.trace().all("serial-tx");
       ASSERT_GE(tx.size(), 2u);
       // The answer is the last thing sent, so its two halves are the last two writes, split
       // between the status line and the blank line.
       EXPECT_EQ(tx[tx.size() - 2].get("text"), "HTTP/1.1 200 OK\r\n");
       EXPECT_EQ(tx[tx.size() - 1].get("text"), "\r\n");
     }},
    {"stall_after_body", kNv9125, {"--fault", "stall=1"},
     [](Sim& s) {
       putAndBody(s, testBytes(3000, 4));
       EXPECT_TRUE(s.line->expect("*** 999", 4000));
       const TraceLog log = s.runner.trace();
       ASSERT_NE(log.first("stall-end"), nullptr);
       ASSERT_NE(log.first("http-status"), nullptr);
       // The final status has to follow the end of the stall, and come at least 950 ms after the
       // body was complete.
       EXPECT_GE(log.first("http-status")->ms, log.first("stall-end")->ms);
       EXPECT_GE(log.first("http-status")->ms - log.first("http-body")->ms, 950);
     }},
    {"reset_after_body", kNv9125, {"--fault", "reset-after-body=1000"},
     [](Sim& s) {
       putAndBody(s, testBytes(5000, 4));
       EXPECT_TRUE(s.line->expect(bannerMarker(kNv9125), 3000));
       // The reset strikes after 1000 of the 5000 bytes, so the body is not recorded as received.
       EXPECT_EQ(s.runner.trace().count("http-body"), 0u);
     }},
};
INSTANTIATE_TEST_SUITE_P(SecondStage, Fault, ::testing::ValuesIn(kHttpFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
