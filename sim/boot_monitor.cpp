// The boot monitor: banner, download-mode entry word, "ok", the 8-byte upload header,
// "loading instr. file", exactly the announced bytes, the CRC trailer, then the loader.
#include <cstring>

#include "app/loaders/loaders.h"
#include "link/box_constants.h"
#include "link/crc32.h"
#include "sim/box.h"
#include "sim/link_frame.h"

namespace boxsim {

namespace {

// Longest silence allowed while the loader arrives, not a limit on the whole upload: armIdle
// starts it afresh with each chunk.
constexpr int kUploadIdleMs = 15000;
constexpr int kRestartMs = 500;

// Moves from WaitEntry to WaitHeader on the entry word, to Loading on a valid header, and to Done
// once the last byte is in or the upload is refused. Done takes no more input; the way out is a
// program switch or a reset.
class BootMonitor : public Program {
 public:
  explicit BootMonitor(Box& box) : Program(box) {}
  const char* name() const override { return "boot-monitor"; }

  void start() override {
    state_ = State::WaitEntry;
    printBanner(true);
  }

  // One chunk may hold the entry word, the header and the first loader bytes, so the state is
  // looked at again before each byte.
  void onSerial(const uint8_t* p, size_t n) override {
    if (state_ == State::Loading) {
      takeLoader(p, n);
      return;
    }
    box_.trace().ev("serial-rx").kv("state", stateName()).kv("n", n).hex("hex", p, n < 64 ? n : 64);
    for (size_t i = 0; i < n && state_ != State::Done; ++i) {
      if (state_ == State::Loading) {
        // The byte before this one completed the header, so the rest of the chunk already belongs
        // to the loader and must not go through takeByte.
        takeLoader(p + i, n - i);
        return;
      }
      takeByte(p[i]);
    }
  }

 private:
  enum class State { WaitEntry, WaitHeader, Loading, Done };

  const char* stateName() const {
    switch (state_) {
      case State::WaitEntry: return "wait-entry";
      case State::WaitHeader: return "wait-header";
      case State::Loading: return "loading";
      default: return "done";
    }
  }

  std::string bootText() const {
    const Model& m = box_.model();
    std::string s = "\r\n";
    if (m.partnerBanner) {
      s += "KESTO digital receiver, boot loader 1.4\r\n";
    } else {
      s += "Norvabox boot monitor 2.31 (c) Norva Systems\r\n";
    }
    s += "CPU: PowerPC 405 at 252 MHz, RAM 32 MiB\r\n";
    s += m.norFlash ? "flash: 8 MiB NOR at 0x7F800000\r\n" : "flash: 32 MiB NAND at 0x7F800000\r\n";
    s += "press the download key to enter download mode\r\n";
    return s;
  }

  std::string bannerLine() const {
    std::string s = box_.model().bannerMarker();
    if (!box_.model().partnerBanner) s += '\n';
    return s;
  }

  // Banners of other models, if a fault asks for them, go out ahead of the box's own, in the same
  // write as the boot text.
  void printBanner(bool withBootText) {
    const Faults& f = box_.faults();
    std::string text = withBootText ? bootText() : std::string();
    for (const std::string& other : f.extraBanners) {
      std::string b = bannerMarkerOf(other);
      if (!findModel(other)->partnerBanner) b += '\n';
      text += b;
    }
    box_.trace().ev("banner").kv("model", box_.model().name);
    const std::string banner = bannerLine();
    if (f.bannerSplit) {
      // Split inside the marker, so the PC sees it only once the second piece arrives.
      const size_t cut = banner.size() / 2;
      box_.print(text + banner.substr(0, cut));
      const std::string rest = banner.substr(cut);
      box_.timer(50, [this, rest] { box_.print(rest); });
    } else {
      box_.print(text + banner);
    }
  }

  // A header can begin only with 'G'; until then bytes still go to the window, so the PC may
  // repeat the entry word while the box waits for a header. After that 'G' the next seven bytes
  // are header bytes whatever they hold.
  void takeByte(uint8_t b) {
    if (state_ == State::WaitHeader && (!header_.empty() || b == 'G')) {
      header_ += static_cast<char>(b);
      if (header_.size() == 8) checkHeader();
      return;
    }
    window_ += static_cast<char>(b);
    if (window_.size() > 16) window_.erase(0, window_.size() - 16);
    const size_t len = std::strlen(kEntryWord);
    // Just the tail is compared, so line noise ahead of the entry word does no harm.
    if (window_.size() >= len && window_.compare(window_.size() - len, len, kEntryWord) == 0) {
      window_.clear();
      entryWord();
    }
  }

  // Each entry word starts the header afresh. With okNone the state has moved on all the same, so
  // a header is accepted although no "ok" was sent.
  void entryWord() {
    ++entryCount_;
    box_.trace().ev("entry-word").kv("count", entryCount_);
    state_ = State::WaitHeader;
    header_.clear();
    const Faults& f = box_.faults();
    if (f.okNone) return;
    if (f.rebanner == "ok" && box_.fire("rebanner=ok")) {
      printBanner(false);
      box_.timer(300, [this] { sayOk(); });
      return;
    }
    sayOk();
  }

  void sayOk() {
    const Faults& f = box_.faults();
    const char* ending = f.okBare ? "bare" : f.okCr ? "cr" : "crlf";
    box_.trace().ev("ok").kv("ending", ending);
    box_.print(f.okBare ? "ok" : f.okCr ? "ok\r" : "ok\r\n");
  }

  // The header is 'G', '4', three zero bytes and a 24-bit count. The count includes the four CRC
  // bytes, so 5 is the least that leaves any image: an image of 1000 bytes is announced as 1004,
  // or 0x0003EC.
  void checkHeader() {
    const auto* h = reinterpret_cast<const uint8_t*>(header_.data());
    const bool magic = h[0] == 'G' && h[1] == '4' && h[2] == 0 && h[3] == 0 && h[4] == 0;
    count_ = be24(h + 5);
    const bool ok = magic && count_ >= 5;
    box_.trace().ev("header").hex("hex", h, 8).kv("count", count_).kv("ok", ok);
    // h points into header_, so this must come after the trace and the count have read it.
    header_.clear();
    if (!ok) {
      box_.trace().ev("gave-up").kv("what", "header");
      box_.print("upload header invalid\r\n");
      restart("bad-header");
      return;
    }
    const Faults& f = box_.faults();
    // The state stays WaitHeader and header_ is empty again, so the PC has to send its header a
    // second time; fire lets that one through.
    if (f.rebanner == "prompt" && box_.fire("rebanner=prompt")) {
      // As if the box had restarted: banner, "ok", and the header once more.
      printBanner(false);
      box_.timer(300, [this] { sayOk(); });
      return;
    }
    if (f.noPrompt) {
      // No timer is armed here, so the box stays mute until something outside this program resets
      // it.
      state_ = State::Done;
      box_.trace().ev("fault").kv("name", "no-prompt");
      return;
    }
    box_.trace().ev("prompt");
    box_.print("loading instr. file\r\n");
    state_ = State::Loading;
    loader_.clear();
    loader_.reserve(count_);
    armIdle();
  }

  // Old timers are not cancelled; they find a newer mark and do nothing. With chunks at 0 s and 10
  // s, the timer due at 15 s holds a stale mark and the one due at 25 s reports the timeout.
  void armIdle() {
    const uint64_t mark = ++idleMark_;
    box_.timer(kUploadIdleMs, [this, mark] {
      if (mark != idleMark_ || state_ != State::Loading) return;
      box_.trace().ev("gave-up").kv("what", "upload-timeout");
      box_.print("upload timeout, " + std::to_string(loader_.size()) + " of " + std::to_string(count_) +
                 " bytes\r\n");
      restart("upload-timeout");
    });
  }

  // Takes no more than the announced count. With 1000 of 1004 bytes stored and 6 arriving, 4
  // complete the upload and 2 are left over for the next program.
  void takeLoader(const uint8_t* p, size_t n) {
    const size_t want = count_ - loader_.size();
    const size_t k = n < want ? n : want;
    loader_.append(reinterpret_cast<const char*>(p), k);
    box_.trace().ev("loader-rx").kv("n", k).kv("total", loader_.size()).kv("of", count_);
    const Faults& f = box_.faults();
    const int resetAt = f.resetAfterBytes ? f.resetAfterBytes : f.resetAfter;
    // The fault applies just while bytes are still outstanding, so an upload that this chunk
    // completes goes through.
    if (resetAt && loader_.size() >= static_cast<size_t>(resetAt) && loader_.size() < count_ &&
        box_.fire("reset-after-bytes")) {
      box_.reset("fault reset-after", true);
      return;
    }
    armIdle();
    if (loader_.size() < count_) return;
    state_ = State::Done;
    const std::string leftover(reinterpret_cast<const char*>(p) + k, n - k);
    finishUpload(leftover);
  }

  // The CRC covers the image without its trailer, starts at 0xFFFFFFFF and is compared as it
  // stands, with no final inversion.
  void finishUpload(const std::string& leftover) {
    const size_t size = count_ - 4;
    const auto* img = reinterpret_cast<const uint8_t*>(loader_.data());
    uint32_t crc = 0xFFFFFFFF;
    for (size_t off = 0; off < size; off += 32768) {
      // The length is passed as 16 bits, where 65536 would turn into 0, hence the pieces: 70000
      // bytes go in as 32768, 32768 and 4464.
      const size_t k = size - off < 32768 ? size - off : 32768;
      crc = Crc32Update(crc, img + off, static_cast<uint16_t>(k));
    }
    const uint32_t expected = be32(img + size);
    const bool ok = crc == expected;
    box_.trace().ev("trailer").kv("ok", ok).hex32("crc", crc).hex32("expected", expected);
    if (!ok) {
      box_.trace().ev("gave-up").kv("what", "trailer");
      box_.print("CRC error, upload refused\r\n");
      restart("crc");
      return;
    }
    std::string image = loader_.substr(0, size);
    std::string tag;
    // The tag is the two characters after the marker prefix at its fixed offset. An image too
    // short for the marker, or without the prefix, leaves it empty.
    const size_t prefix = std::strlen(kLoaderMarkerPrefix);
    if (image.size() >= kLoaderMarkerOffset + kLoaderMarkerSize &&
        image.compare(kLoaderMarkerOffset, prefix, kLoaderMarkerPrefix) == 0)
      tag = image.substr(kLoaderMarkerOffset + prefix, 2);
    // The kind is for the trace; the comparison of the whole tag below decides whether the loader
    // runs.
    const char* kind = tag.empty() ? "unknown" : tag[0] == 'L' ? "link" : tag[0] == 'H' ? "http" : "unknown";
    box_.trace().ev("loader-start").kv("tag", tag).kv("kind", kind).kv("size", size);
    if (tag != box_.model().loaderTag) {
      // Another model's loader (or no loader at all) crashes this box.
      box_.trace().ev("loader-mismatch").kv("tag", tag).kv("expected", box_.model().loaderTag);
      box_.trace().ev("gave-up").kv("what", "loader-mismatch");
      box_.switchTo(makeDeadProgram(box_, "crashed"));
      return;
    }
    box_.print("starting program at 0x00800000\r\n");
    if (box_.model().kind == LoaderKind::Link)
      box_.switchTo(makeFlashLoader(box_), leftover);
    else
      box_.switchTo(makeSecondStage(box_, std::move(image)), leftover);
  }

  // Done makes the monitor deaf until the reset, which is not abrupt, so the error text still goes
  // out. The pointer is kept until the timer runs, so callers must pass a string literal.
  void restart(const char* why) {
    state_ = State::Done;
    box_.timer(kRestartMs, [this, why] { box_.reset(why, false); });
  }

  State state_ = State::WaitEntry;
  std::string window_;
  std::string header_;
  std::string loader_;
  // Announced bytes, the four of the CRC trailer included.
  uint32_t count_ = 0;
  int entryCount_ = 0;
  uint64_t idleMark_ = 0;
};

}  // namespace

std::unique_ptr<Program> makeBootMonitor(Box& box) { return std::make_unique<BootMonitor>(box); }

}  // namespace boxsim
