/*
 * Turns the command line into the Options structure the simulator runs from, and holds the help
 * text. parseOptions walks argv once, splits each argument into a name and an optional value,
 * checks the value and stores it at once; fault specifications go on to parseFault, which fills
 * the Faults inside the same Options. The helpers report failure by returning false or -1, while
 * parseOptions prints the message and picks the return code. Checks that need the whole command
 * line, such as the required model, run after the walk.
 */
#include "sim/options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sim/models.h"

namespace boxsim {

// The text is one raw string literal printed as it stands, so a closing parenthesis directly
// followed by a double quote would end it early. Defaults and ranges are written out by hand here
// and again in Options and parseOptions: the limit 2033 of --dl-chunk stands both here and in its
// check, the default 1024 both here and in the struct. Change them together.
std::string helpText() {
  return R"(Usage: tavrix-boxsim --model NAME [options]

Plays a Norvabox set-top box on a serial line: boot monitor, flash loader (box link on
the serial line and UDP) or HTTP second stage, with a flash model and fault injection.
Without --device it opens a pty and prints "PTY <slave path>" as its first line on
stdout; with --device it prints "DEVICE <path>".

Options:
  --model NAME          NV310, NV310+, NV380PVR, NV4200, NV4220, "KESTO 480", NV9100,
                        NV9120, NV9125 (required)
  --device PATH         use this serial device instead of a pty of its own
  --link PATH           also make a symlink PATH to the pty's slave (removed on exit)
  --ip A.B.C.D          the box's IPv4 address (default 127.0.0.2): announced in the
                        discover packet, bound for UDP port 17485 and the HTTP port
  --http-port N         TCP port of the HTTP second stage (default 80)
  --http-any-ip         take TCP uploads even when LoaderConfig names another address
  --power-on-delay MS   time from the line being opened (pty) or from the start
                        (--device) to the banner; also after a reset (default 300)
  --reset-on-open       switch the box off and on again every time the line is opened
                        (default: only the first open switches it on)
  --pace BAUD           pace output and input like a real line (10 bits per byte):
                        the box writes and reads no faster than the line would carry
                        the bytes. A pty holds a few KiB (about 20 KiB) that the PC
                        can write ahead before its writes see the line's rate
  --io-trace FILE       write a time-stamped record of the traffic on the serial line
                        and the UDP port (format below), for measuring turnarounds
  --trace FILE          write the event trace (format below)
  --flash-file FILE     load the flash contents from FILE at start when it exists, and
                        save them there after every change and on exit
  --flash-init KIND     "pattern" (default: deterministic old contents) or "erased"
  --locked WHICH        lock bits at power-on: "bmon" (default: the boot monitor's
                        blocks from NV_FLASHOSSIZE to ProtectEnd), "none" or "all"
  --discover-delay MS   time from the loader's start to its discover packet (200)
  --dl-chunk N          data bytes per OP_UPLOAD packet of a download (1024, 1..2033)
  --erase-ms N          erase time per 128 KiB block (8)
  --copy-rate KIB       flash programming speed in KiB/s (8192)
  --progress-ms N       interval of OP_PROGRESS packets and HTTP progress lines (200)
  --retry-ms N          the box's own wait before it repeats a request (1000)
  --fault NAME[=ARG]    inject a fault (repeatable):
      silence            never shows any sign of life
      drop=N             drop every Nth received link packet
      corrupt=N          corrupt the check byte of every Nth link packet sent
      bad-crc            OP_CALCCRC32 answers the CRC plus 1
      short-download     OP_DOWNLOAD sends all data but acknowledges one byte less
      reset-after=N      reset: after N loader bytes in the boot monitor, after N
                         received link packets in the flash loader, after N body bytes
                         in the second stage (once in each phase; the first phase that
                         gets that far resets the box)
      reset-after-bytes=N, reset-after-packets=N, reset-after-body=N   only that phase
      refuse-put         answer the PUT with "HTTP/1.1 404 Not Found"
      bang               report "!!!" instead of finishing the HTTP flash
      stall=S[,K]        stop answering once for S seconds: the flash loader after its
                         Kth received packet (K default 10), the second stage after
                         the body, before its status lines (nothing is read or sent)
      no-ca              second stage prints "NO CA FOUND"
      no-attach-ack      never acknowledges OP_ATTACH
      nop-bad=N          answers the first N OP_NOPs with 0
      ok-cr | ok-bare    "ok" followed by CR only | by nothing
      ok-none            never answers the entry word
      no-prompt          never prints "loading instr. file"
      banner-split       writes the banner in two pieces 50 ms apart, split inside
                         the marker
      extra-banner=MODEL also prints MODEL's banner marker in the same write, before
                         its own
      rebanner=ok        prints its banner again after the entry word, "ok" 300 ms later
      rebanner=prompt    prints its banner again after the header, then "ok" 300 ms
                         later and waits for the header again
      no-discover        the flash loader never announces itself
      discover-twice     two discover packets in one write
      coalesce           the last data or progress packet and the final acknowledge
                         go out in one write, without waiting for the PC's ack between
      udp-mute           never answers over UDP (serial only)
      lock-stuck         clearing the lock bits is acknowledged but changes nothing
      crlf-lines         status lines of the second stage end with CR LF
      answer-lf          HTTP answer ends LF LF instead of CR LF CR LF
      split-answer       HTTP answer in two writes 50 ms apart
      tcp-closed         nothing listens on the HTTP port: a connect is refused
      tcp-silent         over TCP, takes the request and never answers (the connection
                         stays open)
      tcp-hang-up        over TCP, closes the connection once the request's header
                         block is in, without an answer
      ack=OP:VALUE       acknowledge opcode OP (number or attach, nop, upload,
                         download, crc, erase, copy, lockbits) with VALUE: a number,
                         "len", "len-K" or "len+K" (the request's length field)
      nop-bad-after=N    answers every OP_NOP after the first N with NopAnswer + 1
      rediscover         100 ms after its first right NOP answer, announces itself
                         once more: 57600 baud, the box address plus one
      lock-clear-fails   the request that clears the lock bits is answered 0 and
                         clears nothing
      download-gap       a download leaves out its first data packet and is still
                         acknowledged with the whole length
  --help                this text

Signals: SIGTERM/SIGINT end it (the flash file is saved); SIGUSR1 resets the box
(power cycle: banner again after the power-on delay).

Trace format: one line per event, "<ms> <event> key=value ...", <ms> since start.
Values contain no blanks: bytes outside '!'..'~' and '%' '=' are written as %XX;
keys hex/payload carry bytes as lower-case hex pairs (payload at most 64 bytes, its
full length in payload-len). Events:
  start model= line= ip= http-port= pid=      line-open | line-close
  udp-unavailable error= | tcp-unavailable error=   (port could not be bound, or
                              error=fault with tcp-closed)
  power-on reason=open|start|reset        reset reason=
  serial-rx state= n= hex=    each chunk read while the boot monitor or the second
                              stage reads text (hex of at most 64 bytes)
  serial-tx n= text=          text the box prints;  tx-lost n= (line closed)
  banner model=               entry-word count=      ok ending=crlf|cr|bare
  header hex= count= ok=      prompt                 loader-rx n= total= of=
  trailer ok= crc= expected=  loader-start tag= kind=link|http|unknown size=
  loader-mismatch tag= expected=
  loaderconfig hex= found= valid= ip= badsect= matches-ip=
  second-stage | t-received | serial-loop | no-ca reason=fault|config|missing
  discover-tx ip=
  pkt-rx / pkt-tx via=serial|udp peer= op= name= seq= len= payload= payload-len=
                              and by opcode: value= (ACK, PROGRESS), addr= count=
                              (UPLOAD, DOWNLOAD, CALCCRC32, FLASHERASE), addr= src=
                              count= (FLASHCOPY), flag= addr= count= (LOCKBITS)
  pkt-drop via= reason=check|short|length|fault|busy
  pkt-batch count= n=         several packets sent in one write
  dup-request op= seq= action=resent-ack|ignored      ack-ignored seq= via=
  attach baud= mac= box-ip= pc-ip= net= ip-mismatch=
  answer op= seq= value= via= each acknowledge of a PC request
  download addr= len= packets= acked=     crc addr= len= crc= answered=
  flash-erase addr= len= first-block= blocks= result=ok|locked|range (locked=)
  flash-copy addr= src= len= result=locked|range (refused copies)
  flash-write addr= len= crc= needs-erase= via=copy|http
  lockbits flag= addr= count= result=     box-request-timeout op= seq=
  job-abort op=               udp-ignored reason= peer=
  http-conn peer=             http-close peer= (reason=refused|fault)
  http-refused reason=ip-mismatch config-ip=          http-ignored via= n=
  http-request via= line=     http-header via= name= value=
  http-response via= code=    http-body via= n= crc= expected= ok=
  http-status via= line=      stall secs= | stall-end
  fault name=                 flash-saved file=     exit reason= code=
  protocol-error what= via= op= name= seq= len= (expected= baud= mac= value=)
                              the PC broke the link's rules; the packet is not acted on:
                              before-attach (anything but an attach before one was
                              accepted), attach-seq | attach-baud | attach-mac (attach
                              not for this box; unanswered), seq (not the next number;
                              unanswered), seq-reused (the last number on another
                              request; unanswered), length | opcode (answered -1),
                              ack-seq | ack-value (an answer to none of the box's own
                              packets, or with another value than 0 / the NOP answer)
  gave-up what=header|trailer|upload-timeout|loader-mismatch
                              the boot monitor refused the upload or stopped waiting

I/O trace format (--io-trace): one line per step of the traffic, "<us> <event>
n=<bytes> ...", <us> microseconds since the I/O trace was opened:
  io-start n=0 clock-us=  first line: the opening time on the monotonic clock
  pc-wrote n= idle=1|0   bytes taken from the PC (paced only); idle=1: the line from
                         the PC carried nothing then, so the PC wrote them just now
  box-got n=             bytes handed to the box, at their arrival over the line
  box-sent n=            one write of the box (a packet, a text)
  pc-got n= (end=1)      bytes put where the PC reads them, at their arrival; end=1
                         with the last byte of one write of the box
  udp-in n= | udp-out n= one datagram received | sent
)";
}

namespace {

// Reads the whole string as a signed 64-bit number. Base 0 lets the prefix choose the base: "16"
// and "0x10" both give 16, but "010" is octal and gives 8. out is written only on success, so a
// default already in it survives a bad value.
bool toInt(const std::string& s, int64_t& out) {
  // strtoll turns an empty string into 0 with end at the terminator, which would pass the test
  // below as a valid number.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error left in it
  // would make a good number fail.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // Trailing characters are refused: "12ms" stops at the "m". A value beyond 64 bits sets errno
  // instead.
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

// The range is checked in 64 bits before the cast. 4294967297 would narrow to 1 and look valid if
// it were cast first; here it exceeds hi and is refused. Both limits are inclusive, and out keeps
// its old value on failure.
bool toInt(const std::string& s, int& out, int lo, int hi) {
  int64_t v;
  if (!toInt(s, v) || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Names are tried first, then any number from 0 to 255 in the notations toInt knows, so
// "lockbits", "10" and "0xA" all give 10. As valid opcodes are not negative, -1 is free to mean
// that the text is neither.
int opcodeByName(const std::string& s) {
  static const std::map<std::string, int> names = {
      {"attach", 1}, {"nop", 4},   {"upload", 5}, {"download", 6},
      {"crc", 7},    {"erase", 8}, {"copy", 9},   {"lockbits", 10}};
  auto it = names.find(s);
  if (it != names.end()) return it->second;
  int v;
  if (toInt(s, v, 0, 255)) return v;
  return -1;
}

// Takes "OP:VALUE", split at the first colon. For "upload:len-1" the opcode is 5, relative is set
// and value becomes -1; for "crc:7" the opcode is 7 and value is the fixed number 7. The map is
// touched only after everything has parsed, so a bad specification leaves the earlier overrides as
// they were.
bool parseAckOverride(const std::string& arg, Faults& f) {
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  const int op = opcodeByName(arg.substr(0, colon));
  if (op < 0) return false;
  const std::string v = arg.substr(colon + 1);
  AckOverride o;
  if (v.rfind("len", 0) == 0) {
    o.relative = true;
    const std::string rest = v.substr(3);
    // Plain "len" is valid and keeps the offset 0 from AckOverride.
    if (!rest.empty()) {
      int64_t k;
      // A sign must follow "len" directly, with a number behind it: "len5" and "len+" are both
      // refused. The sign is cut off before toInt and applied on the next line.
      if ((rest[0] != '-' && rest[0] != '+') || !toInt(rest.substr(1), k)) return false;
      o.value = rest[0] == '-' ? -k : k;
    }
  } else if (!toInt(v, o.value)) {
    return false;
  }
  // Assignment rather than insert: a second override for the same opcode replaces the first, so
  // the last one on the command line wins.
  f.ack[op] = o;
  return true;
}

// Maps one "NAME" or "NAME=ARG" to its field in Faults. Each branch sets ok from a helper that
// checks the argument and stores it, so a new fault needs a branch here, a field in Faults and a
// line in helpText. err is written only when the result is false. Calls add up in the same Faults,
// which is how --fault can be repeated.
bool parseFault(const std::string& spec, Faults& f, std::string& err) {
  // Only the first "=" splits, and without one substr(0, npos) yields the whole text as the name.
  // hasArg is kept apart from arg because "drop" and "drop=" both leave arg empty.
  const auto eq = spec.find('=');
  const std::string name = spec.substr(0, eq);
  const bool hasArg = eq != std::string::npos;
  const std::string arg = hasArg ? spec.substr(eq + 1) : std::string();
  // For faults that are simply on or off. Any "=" is an error, even with nothing behind it, so
  // "silence=0" is refused instead of switching the fault on.
  auto flag = [&](bool& b) {
    if (hasArg) return false;
    b = true;
    return true;
  };
  // For faults that take a number, from 1 up to 1073741824 (1 << 30). Zero is refused: it is the
  // default of these fields, the value they hold when the fault was not asked for.
  auto count = [&](int& n) { return hasArg && toInt(arg, n, 1, 1 << 30); };

  bool ok = false;
  if (name == "silence") ok = flag(f.silence);
  else if (name == "drop") ok = count(f.drop);
  else if (name == "corrupt") ok = count(f.corrupt);
  else if (name == "bad-crc") ok = flag(f.badCrc);
  else if (name == "short-download") ok = flag(f.shortDownload);
  else if (name == "reset-after") ok = count(f.resetAfter);
  else if (name == "reset-after-bytes") ok = count(f.resetAfterBytes);
  else if (name == "reset-after-packets") ok = count(f.resetAfterPackets);
  else if (name == "reset-after-body") ok = count(f.resetAfterBody);
  else if (name == "refuse-put") ok = flag(f.refusePut);
  else if (name == "bang") ok = flag(f.bang);
  else if (name == "stall") {
    // "stall=5,20" stores 5 seconds and 20 packets. With "stall=5" there is no comma, substr takes
    // the whole argument and stallAfter keeps what it had, 10 by default. The seconds are stored
    // before the second part is checked, so a bad second part can leave stallSecs changed although
    // the result is false.
    const auto comma = arg.find(',');
    ok = hasArg && toInt(arg.substr(0, comma), f.stallSecs, 1, 3600) &&
         (comma == std::string::npos || toInt(arg.substr(comma + 1), f.stallAfter, 1, 1 << 30));
  } else if (name == "no-ca") ok = flag(f.noCa);
  else if (name == "no-attach-ack") ok = flag(f.noAttachAck);
  else if (name == "nop-bad") ok = count(f.nopBad);
  else if (name == "ok-cr") ok = flag(f.okCr);
  else if (name == "ok-bare") ok = flag(f.okBare);
  else if (name == "ok-none") ok = flag(f.okNone);
  else if (name == "no-prompt") ok = flag(f.noPrompt);
  else if (name == "banner-split") ok = flag(f.bannerSplit);
  else if (name == "extra-banner") {
    // The model is looked up here so that a misspelt name is reported at start. Repeating the
    // fault appends another model, in command-line order.
    ok = hasArg && findModel(arg) != nullptr;
    if (ok) f.extraBanners.push_back(arg);
  } else if (name == "rebanner") {
    // No hasArg test is needed: without an argument arg is empty and matches neither word.
    ok = arg == "ok" || arg == "prompt";
    if (ok) f.rebanner = arg;
  } else if (name == "no-discover") ok = flag(f.noDiscover);
  else if (name == "discover-twice") ok = flag(f.discoverTwice);
  else if (name == "coalesce") ok = flag(f.coalesce);
  else if (name == "udp-mute") ok = flag(f.udpMute);
  else if (name == "lock-stuck") ok = flag(f.lockStuck);
  else if (name == "crlf-lines") ok = flag(f.crlfLines);
  else if (name == "answer-lf") ok = flag(f.answerLf);
  else if (name == "split-answer") ok = flag(f.splitAnswer);
  else if (name == "tcp-closed") ok = flag(f.tcpClosed);
  else if (name == "tcp-silent") ok = flag(f.tcpSilent);
  else if (name == "tcp-hang-up") ok = flag(f.tcpHangUp);
  else if (name == "ack") ok = hasArg && parseAckOverride(arg, f);
  else if (name == "nop-bad-after") ok = count(f.nopBadAfter);
  else if (name == "rediscover") ok = flag(f.rediscover);
  else if (name == "lock-clear-fails") ok = flag(f.lockClearFails);
  else if (name == "download-gap") ok = flag(f.downloadGap);
  else {
    // Returns at once, because the general message below would otherwise replace this one.
    err = "unknown fault \"" + name + "\"";
    return false;
  }
  // Quotes the full specification, argument included, since the name was known and the argument is
  // what did not fit.
  if (!ok) err = "bad fault \"" + spec + "\"";
  return ok;
}

}  // namespace

// Fills o as it goes, so after a return of 2 it may hold the options that came before the bad one.
// An option given twice keeps its last value, except --fault, whose effects accumulate.
int parseOptions(int argc, char** argv, Options& o) {
  // Returns the error code itself, so each check can report and leave in one statement. Parsing
  // therefore stops at the first error.
  auto fail = [](const std::string& msg) {
    std::cerr << "tavrix-boxsim: " << msg << " (see --help)\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string val;
    bool hasVal = false;
    // Accepts "--name=value" as well as "--name value". The cut is at the first "=", so
    // "--fault=drop=5" becomes the option "--fault" with the value "drop=5", which parseFault
    // splits again.
    if (opt.rfind("--", 0) == 0) {
      const auto eq = opt.find('=');
      if (eq != std::string::npos) {
        val = opt.substr(eq + 1);
        opt = opt.substr(0, eq);
        hasVal = true;
      }
    }
    // Makes sure val is filled, from the text after "=" or else from the next argument, which it
    // consumes by advancing the loop index. That argument is taken whatever it looks like: in
    // "--link --trace" the path is "--trace". val is empty until this has run, so the checks below
    // call it first in their conditions.
    auto need = [&]() -> bool {
      if (hasVal) return true;
      if (i + 1 >= argc) return false;
      val = argv[++i];
      hasVal = true;
      return true;
    };
    auto intVal = [&](int& out, int lo, int hi) { return need() && toInt(val, out, lo, hi); };

    // Leaves at once: what follows on the command line is not looked at and --model is not
    // required, but an error in an earlier argument is still reported first.
    if (opt == "--help" || opt == "-h") {
      std::cout << helpText();
      return 1;
    } else if (opt == "--model") {
      if (!need()) return fail("--model needs a name");
      if (!findModel(val)) return fail("unknown model \"" + val + "\"");
      o.model = val;
    } else if (opt == "--device") {
      if (!need()) return fail("--device needs a path");
      o.device = val;
    } else if (opt == "--link") {
      if (!need()) return fail("--link needs a path");
      o.linkPath = val;
    } else if (opt == "--ip") {
      in_addr a{};
      // inet_pton accepts only the four-part dotted form and returns 1 for success, 0 for text
      // that does not parse.
      if (!need() || ::inet_pton(AF_INET, val.c_str(), &a) != 1) return fail("--ip needs an IPv4 address");
      o.ip = val;
      o.ipAddr = ntohl(a.s_addr);
    } else if (opt == "--http-port") {
      if (!intVal(o.httpPort, 1, 65535)) return fail("--http-port needs a port number");
    } else if (opt == "--http-any-ip") {
      o.httpAnyIp = true;
    } else if (opt == "--power-on-delay") {
      if (!intVal(o.powerOnDelayMs, 0, 3600000)) return fail("--power-on-delay needs milliseconds");
    } else if (opt == "--reset-on-open") {
      o.resetOnOpen = true;
    } else if (opt == "--pace") {
      // SerialLine::setPace divides by 10 to get bytes per second, so the lower limit of 10 is one
      // byte per second and 115200 gives 11520. The default 0, which means no pacing, cannot be
      // given explicitly.
      if (!intVal(o.paceBaud, 10, 100000000)) return fail("--pace needs a baud rate");
    } else if (opt == "--trace") {
      if (!need()) return fail("--trace needs a file");
      o.tracePath = val;
    } else if (opt == "--io-trace") {
      if (!need()) return fail("--io-trace needs a file");
      o.ioTracePath = val;
    } else if (opt == "--flash-file") {
      if (!need()) return fail("--flash-file needs a file");
      o.flashFile = val;
    } else if (opt == "--flash-init") {
      // The word is stored as text, so these spellings must match the ones tested wherever
      // flashInit is read.
      if (!need() || (val != "pattern" && val != "erased")) return fail("--flash-init takes pattern or erased");
      o.flashInit = val;
    } else if (opt == "--locked") {
      if (!need() || (val != "bmon" && val != "none" && val != "all")) return fail("--locked takes bmon, none or all");
      o.locked = val;
    } else if (opt == "--discover-delay") {
      if (!intVal(o.discoverDelayMs, 0, 3600000)) return fail("--discover-delay needs milliseconds");
    } else if (opt == "--dl-chunk") {
      if (!intVal(o.dlChunk, 1, 2033)) return fail("--dl-chunk takes 1 to 2033");
    } else if (opt == "--erase-ms") {
      if (!intVal(o.eraseMsPerBlock, 0, 60000)) return fail("--erase-ms needs milliseconds");
    } else if (opt == "--copy-rate") {
      if (!intVal(o.copyKibPerSec, 1, 1 << 30)) return fail("--copy-rate needs KiB/s");
    } else if (opt == "--progress-ms") {
      if (!intVal(o.progressMs, 1, 60000)) return fail("--progress-ms needs milliseconds");
    } else if (opt == "--retry-ms") {
      if (!intVal(o.retryMs, 1, 60000)) return fail("--retry-ms needs milliseconds");
    } else if (opt == "--fault") {
      if (!need()) return fail("--fault needs a name");
      std::string err;
      // parseFault words its own message, which is passed on unchanged.
      if (!parseFault(val, o.faults, err)) return fail(err);
    } else {
      // Uses argv[i] because opt has lost any "=value" by now. Arguments without leading dashes
      // end up here too, as there are no positional ones.
      return fail("unknown option \"" + std::string(argv[i]) + "\"");
    }
  }
  // Can only be decided after the loop, since options may come in any order.
  if (o.model.empty()) return fail("--model is required");
  if (o.ipAddr == 0) {
    in_addr a{};
    ::inet_pton(AF_INET, o.ip.c_str(), &a);
    o.ipAddr = ntohl(a.s_addr);
  }
  // With --device there is no pty of the simulator's own whose slave the link could point to. The
  // test stands after the loop so that the order of the two options does not matter.
  if (!o.device.empty() && !o.linkPath.empty()) return fail("--link works only with the simulator's own pty");
  return 0;
}

}  // namespace boxsim
