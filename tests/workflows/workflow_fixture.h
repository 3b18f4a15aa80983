#pragma once
// The workflows of an attached box: a simulator of its own on a loopback pair of its own,
// the connection held while a test clicks a workflow button, and what happened meanwhile.
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "link/crc32.h"
#include "tests/e2e/e2e_sim.h"

inline const std::string kAttached = "Box attached and ready";
inline const std::string kAborted = "Box doesn't answer, attach aborted!";

// The OS area and the boot monitor's blocks of the NOR models.
constexpr int32_t kFlashBase = 0x7F800000;
constexpr int32_t kOsSize = 0x7C0000;
constexpr int32_t kFlashSize = 0x800000;

// Flash contents no erase or zero fill can be mistaken for.
inline std::vector<uint8_t> PatternFlash(uint32_t seed) {
  std::vector<uint8_t> out(kFlashSize);
  uint32_t s = seed;
  for (size_t i = 0; i < out.size(); i += 4) {
    s = s * 1103515245u + 12345u;
    for (size_t k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(s >> (8 * k + 3));
  }
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The box's CRC of a range: Crc32Update from all ones in 32 KiB pieces, not inverted.
inline uint32_t JamCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t off = 0; off < n; off += 32768)
    crc = Crc32Update(crc, p + off, static_cast<uint16_t>(std::min<size_t>(32768, n - off)));
  return crc;
}

inline std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

class WorkflowTest : public SimTest {
 protected:
  // The simulator of model with args, on a loopback pair nobody else uses; over the serial
  // line, or with network use when net.
  void startBox(const std::string& model, std::vector<std::string> args, bool net) {
    lo = freeLoopbackPair();
    args.push_back("--ip");
    args.push_back(lo.box);
    startSim(model, args);
    usePort(sim->slavePath());
    w->BoxIP->setText(QString::fromStdString(lo.box));
    if (net) {
      useNet(lo.pc, lo.box);
      w->ArpTablePath = arpFixture({{lo.box, "02:4e:56:12:34:56"}});
    }
  }

  // Connects, runs work once the box is attached, then disconnects (unless work did).
  // Returns whether the box got attached.
  bool whileAttached(const std::function<void()>& work, int timeoutMs = 30000) {
    bool attached = false;
    runConnection([&] { return status() == kAttached || status() == kAborted; }, timeoutMs,
                  [&] {
                    if (status() != kAttached) return;
                    attached = true;
                    rxBefore = sim->trace().events().size();
                    // The log's last line is the empty one the next text goes into.
                    logBefore = logLines().empty() ? 0 : logLines().size() - 1;
                    work();
                  });
    return attached;
  }

  // The log lines written since work started.
  std::vector<std::string> newLog() const {
    std::vector<std::string> all = logLines();
    return {all.begin() + static_cast<long>(std::min(logBefore, all.size())), all.end()};
  }
  // The lines without their time stamp, empty ones left out.
  std::vector<std::string> newLogTexts() const {
    std::vector<std::string> out;
    for (const std::string& l : newLog()) {
      if (l.empty()) continue;
      const bool stamped =
          l.size() > 13 && l[2] == ':' && l[5] == ':' && l[8] == '.' && l[12] == ' ';
      out.push_back(stamped ? l.substr(13) : l);
    }
    return out;
  }
  bool newLogHas(const std::string& text) const {
    for (const std::string& l : newLogTexts())
      if (l == text) return true;
    return false;
  }
  // Whether a user line (level 0) with its time stamp says text.
  bool stampedLine(const std::string& text) const {
    for (const std::string& l : newLog())
      if (l.size() == text.size() + 13 && l.compare(13, std::string::npos, text) == 0 &&
          l[2] == ':')
        return true;
    return false;
  }

  // The simulator's trace events since work started.
  std::vector<TraceEvent> newTrace(const std::string& name,
                                   const std::map<std::string, std::string>& match = {}) const {
    std::vector<TraceEvent> out;
    const TraceLog t = sim->trace();
    for (size_t i = rxBefore; i < t.events().size(); ++i)
      if (t.events()[i].name == name && t.events()[i].matches(match)) out.push_back(t.events()[i]);
    return out;
  }

  // The state of the buttons and menus a workflow brackets with EnableButtons.
  bool workflowButtonsEnabled() const {
    return w->Bt_Ping->isEnabled() && w->Bt_FlashErase->isEnabled() && w->Bt_Backup->isEnabled() &&
           w->Bt_Flash->isEnabled();
  }

  LoopbackPair lo;
  size_t rxBefore = 0;
  size_t logBefore = 0;
};

// Calls probe every few milliseconds while it lives, also from inside a workflow's own
// event processing.
class Spy {
 public:
  explicit Spy(std::function<void()> probe) : probe_(std::move(probe)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { probe_(); });
    timer_.start(2);
  }

 private:
  std::function<void()> probe_;
  QTimer timer_;
};
