#pragma once
// The flash workflow against the box simulator: a box of one model with a flash file of its
// own, attached over the serial line or loopback UDP; image files; what the window showed
// while a run was on the stack; what the box received and holds afterwards.
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/box_info.h"
#include "tests/e2e/e2e_sim.h"

constexpr int32_t kFlashBase = 0x7F800000;
constexpr int32_t kRamBase = 0x00800000;
constexpr int32_t kNorOsSize = 0x007C0000;
constexpr int32_t kBlockSize = 0x00020000;

// Deterministic image bytes; no block starts with the JFFS2 magic unless put there.
inline std::vector<uint8_t> MakeImage(size_t size, uint32_t seed = 1,
                                      const std::vector<size_t>& magicAt = {}) {
  std::vector<uint8_t> img(size);
  uint32_t s = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    s = s * 1103515245u + 12345u;
    img[i] = static_cast<uint8_t>(s >> 16);
  }
  for (size_t b = 0; b < size; b += kBlockSize)
    if (img[b] == 0x19) img[b] = 0x18;
  for (size_t at : magicAt) {
    img[at] = 0x19;
    img[at + 1] = 0x85;
  }
  return img;
}

// What one moment of a run showed.
struct Sample {
  std::string status;
  std::string panel2;
  int progress = 0;
  int progressMax = 0;
  bool flashEnabled = false;
  bool menuEnabled = false;
};

class FlashTest : public SimTest {
 protected:
  // Starts the box; its flash lives in a file of its own, read back by flash().
  void startBox(const std::string& model, std::vector<std::string> args = {}, bool net = false) {
    sim = std::make_unique<BoxSimRunner>();
    flashFile = sim->file("flash.bin");
    args.insert(args.end(), {"--flash-file", flashFile, "--power-on-delay", "50"});
    if (net) {
      const LoopbackPair lo = freeLoopbackPair();
      args.insert(args.end(), {"--ip", lo.box});
      sim->start(model, args);
      useNet(lo.pc, lo.box);
      w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
    } else {
      sim->start(model, args);
    }
    usePort(sim->slavePath());
  }

  // Connects, runs body once the box is attached and the attach has returned, then
  // disconnects (unless body did).
  void whileAttached(const std::function<void()>& body, int timeoutMs = 60000) {
    bool ran = false;
    runConnection(
        [&] {
          return LinkContext.LinkReady == LINK_ATTACHED && !LinkContext.AttachBusy &&
                 w->Bt_Flash->isEnabled();
        },
        timeoutMs,
        [&] {
          if (LinkContext.LinkReady != LINK_ATTACHED) return;
          ran = true;
          body();
        });
    ASSERT_TRUE(ran) << "box not attached, status \"" << status() << "\"\n"
                     << logText() << sim->stderrText();
  }

  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = tmpPath(name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // A click on Flash with this file chosen in the open dialog; the erase question, if it
  // comes, is answered with `answer` (No when none is given).
  void clickFlash(const std::string& path, std::optional<bool> answer = std::nullopt) {
    shownBefore = w->dialogs().shown.size();
    w->dialogs().pushFile(QString::fromStdString(path));
    if (answer) w->dialogs().pushAnswer(*answer);
    w->Bt_Flash->click();
  }

  // The boxes shown since the last clickFlash, as "kind:text".
  std::vector<std::string> boxesSinceClick() const {
    std::vector<std::string> out;
    const auto& shown = w->dialogs().shown;
    for (size_t i = shownBefore; i < shown.size(); ++i) {
      const char* k = "?";
      switch (shown[i].kind) {
        case Dialogs::Kind::Error:
          k = "error";
          break;
        case Dialogs::Kind::Warning:
          k = "warning";
          break;
        case Dialogs::Kind::Information:
          k = "info";
          break;
        case Dialogs::Kind::Confirmation:
          k = "question";
          break;
        case Dialogs::Kind::WarningYesNo:
          k = "warning-yes-no";
          break;
      }
      out.push_back(std::string(k) + ":" + U8(shown[i].text));
    }
    return out;
  }

  // Records what the window shows whenever events are processed, from now on.
  void startSampling() {
    sampler = std::make_unique<QTimer>();
    sampler->setInterval(0);
    QObject::connect(sampler.get(), &QTimer::timeout, [this] {
      Sample s;
      s.status = status();
      s.panel2 = U8(w->StatusPanel(2)->text());
      s.progress = w->PB_Progress->value();
      s.progressMax = w->PB_Progress->maximum();
      s.flashEnabled = w->Bt_Flash->isEnabled();
      s.menuEnabled = w->Datei1->menuAction()->isEnabled();
      if (samples.empty() || samples.back().status != s.status ||
          samples.back().panel2 != s.panel2 || samples.back().progress != s.progress)
        samples.push_back(s);
      if (onSample) onSample(s);
    });
    sampler->start();
  }
  void stopSampling() {
    if (sampler) sampler->stop();
  }

  bool sawStatus(const std::string& text) const {
    for (const Sample& s : samples)
      if (s.status == text) return true;
    return false;
  }

  // Log lines holding text after the "hh:mm:ss.zzz " of a user step.
  bool loggedStep(const std::string& text) const {
    for (const std::string& l : logLines())
      if (l.size() == 13 + text.size() && l[2] == ':' && l[12] == ' ' && l.substr(13) == text)
        return true;
    return false;
  }

  // The box's flash after it has ended (the simulator saves it on exit).
  std::vector<uint8_t> flash() {
    sim->stop();
    std::ifstream f(flashFile, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
  }

  // The PC's requests the box received, by name, in order (acknowledgements left out).
  static std::vector<std::string> requestNames(const TraceLog& t, bool withUploads = false) {
    std::vector<std::string> out;
    for (const TraceEvent& e : t.all("pkt-rx")) {
      const std::string n = e.get("name");
      if (n == "ACK" || (!withUploads && n == "UPLOAD")) continue;
      if (!out.empty() && n == "UPLOAD" && out.back() == "UPLOAD") continue;
      out.push_back(n);
    }
    return out;
  }

  std::string flashFile;
  size_t shownBefore = 0;
  std::unique_ptr<QTimer> sampler;
  std::vector<Sample> samples;
  std::function<void(const Sample&)> onSample;
};

inline bool AllBytes(const std::vector<uint8_t>& v, size_t from, size_t to, uint8_t b) {
  if (to > v.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (v[i] != b) return false;
  return true;
}

inline bool SameBytes(const std::vector<uint8_t>& flash, size_t at, const std::vector<uint8_t>& img,
                      size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, img.size());
  if (at + (to - from) > flash.size()) return false;
  return std::equal(img.begin() + from, img.begin() + to, flash.begin() + at);
}
