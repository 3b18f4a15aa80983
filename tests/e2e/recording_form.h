#pragma once
// The real window with two of its link-facing calls watched: every ICMP probe it makes
// (the real probe still runs), and the acknowledge wait in force at each request the link
// sends or waits for. The link asks whether the connection still runs before each
// transmission and on every turn of its wait, so AckTimeout is seen there for the request
// with sequence number TxSeq.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/form1.h"
#include "tests/e2e/with_form.h"
#include "link/context.h"

class RecordingForm : public TForm1 {
 public:
  struct Probe {
    std::string host;
    bool answered = false;
    int32_t serialState = -1;
    bool inAttach = false;  // LinkContext.AttachBusy at the call
    qint64 startMs = 0;     // since the window was made
  };

  RecordingForm() { clock_.start(); }

  bool doPing(const std::string& host, int timeoutMs) override {
    Probe p;
    p.host = host;
    p.serialState = SerialState;
    p.inAttach = LinkContext.AttachBusy;
    p.startMs = clock_.elapsed();
    p.answered = TForm1::doPing(host, timeoutMs);
    // Quick failures come by the thousand; the first few and a running count are enough.
    if (probes.size() < 200) probes.push_back(p);
    ++probeCount[key(p)];
    lastProbeMs[key(p)] = p.startMs;
    if (!firstProbeMs.count(key(p))) firstProbeMs[key(p)] = p.startMs;
    return p.answered;
  }

  bool running() const override {
    if (watchWaits) waitsBySeq[LinkContext.TxSeq].insert(LinkContext.AckTimeout);
    return TForm1::running();
  }

  // Probes of one phase: "connect", "attach" or "http".
  static std::string key(const Probe& p) {
    if (p.inAttach) return "attach";
    if (p.serialState == ssHttpMode) return "http";
    return "connect";
  }
  int count(const std::string& phase) const {
    auto it = probeCount.find(phase);
    return it == probeCount.end() ? 0 : it->second;
  }
  // Milliseconds from the first probe of a phase to the start of its last one.
  qint64 span(const std::string& phase) const {
    if (!firstProbeMs.count(phase)) return -1;
    return lastProbeMs.at(phase) - firstProbeMs.at(phase);
  }

  std::vector<Probe> probes;
  std::map<std::string, int> probeCount;
  std::map<std::string, qint64> firstProbeMs, lastProbeMs;
  bool watchWaits = false;
  mutable std::map<uint8_t, std::set<int32_t>> waitsBySeq;

 private:
  QElapsedTimer clock_;
};

template <class Fixture>
using WithRecordingForm = WithForm<RecordingForm, Fixture>;
