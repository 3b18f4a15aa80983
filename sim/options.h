#pragma once
// Command line of tavrix-boxsim.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace boxsim {

// An acknowledge value forced for one opcode: a fixed value, or the request's length plus
// an offset ("len-1").
struct AckOverride {
  bool relative = false;
  int64_t value = 0;
};

struct Faults {
  bool silence = false;        // never switches on visibly: no banner, no answers
  int drop = 0;                // drop every Nth packet received
  int corrupt = 0;             // corrupt every Nth packet sent
  bool badCrc = false;         // OP_CALCCRC32 answers a wrong CRC
  bool shortDownload = false;  // OP_DOWNLOAD acknowledged with one byte less than sent
  int resetAfter = 0;          // reset once after N loader bytes / N packets / N body bytes
  int resetAfterBytes = 0;     // ... after N loader bytes only
  int resetAfterPackets = 0;   // ... after N link packets only
  int resetAfterBody = 0;      // ... after N HTTP body bytes only
  bool refusePut = false;      // answer the PUT with 404
  bool bang = false;           // "!!!" instead of success
  int stallSecs = 0;           // stop answering once for this long
  int stallAfter = 10;         // ... after this many received packets (flash loader)
  bool noCa = false;           // "NO CA FOUND"
  bool noAttachAck = false;    // never acknowledges OP_ATTACH
  int nopBad = 0;              // answers the first N OP_NOPs with a wrong value
  bool okCr = false;           // "ok" CR
  bool okBare = false;         // "ok" alone
  bool okNone = false;         // never says "ok"
  bool noPrompt = false;       // never prints "loading instr. file"
  bool bannerSplit = false;    // banner in two writes, split inside the marker
  std::vector<std::string> extraBanners;  // other models' banners in the same write
  std::string rebanner;        // "ok": banner again before "ok"; "prompt": after the header
  bool noDiscover = false;     // the loader never announces itself
  bool discoverTwice = false;  // two discover packets in one write
  bool coalesce = false;       // last data/progress packet and the final ack in one write
  bool udpMute = false;        // never answers over UDP
  bool lockStuck = false;      // clearing the lock bits has no effect
  bool crlfLines = false;      // second stage ends its status lines with CR LF
  bool answerLf = false;       // HTTP answer ends LF LF instead of CR LF CR LF
  bool splitAnswer = false;    // HTTP answer in two writes
  bool tcpClosed = false;      // nothing listens on the HTTP port
  bool tcpSilent = false;      // TCP: takes the request, never answers
  bool tcpHangUp = false;      // TCP: closes the connection once the request is in
  std::map<int, AckOverride> ack;  // forced acknowledge values by opcode
  int nopBadAfter = 0;         // answers every OP_NOP after the first N with NopAnswer + 1
  bool rediscover = false;     // announces itself once more after the first right NOP answer
  bool lockClearFails = false; // the request that clears the lock bits is answered 0, clears nothing
  bool downloadGap = false;    // a download leaves out its first data packet, acknowledged in full
};

struct Options {
  std::string model;
  std::string device;
  std::string linkPath;
  std::string ip = "127.0.0.2";
  uint32_t ipAddr = 0;  // host order
  int httpPort = 80;
  bool httpAnyIp = false;
  int powerOnDelayMs = 300;
  bool resetOnOpen = false;
  int paceBaud = 0;
  std::string tracePath;
  std::string ioTracePath;
  std::string flashFile;
  std::string flashInit = "pattern";  // pattern | erased
  std::string locked = "bmon";        // bmon | none | all
  int discoverDelayMs = 200;
  int dlChunk = 1024;
  int eraseMsPerBlock = 8;
  int copyKibPerSec = 8192;
  int progressMs = 200;
  int retryMs = 1000;
  Faults faults;
};

// Parses argv. On --help prints the help and returns 1 (exit 0); on an error prints a
// message to stderr and returns 2; 0 when the simulator should run.
int parseOptions(int argc, char** argv, Options& out);
std::string helpText();

}  // namespace boxsim
