#pragma once
// The one record that holds all state of the box link, and the global instance.
#include <chrono>
#include <cstdint>
#include <vector>

using LinkClock = std::chrono::steady_clock;

constexpr int32_t TRANSPORT_SERIAL = 0;
constexpr int32_t TRANSPORT_UDP = 1;

constexpr int32_t LINK_CLOSING = -1;
constexpr int32_t LINK_DETACHED = 0;
constexpr int32_t LINK_ATTACHED = 1;

constexpr int kRxFrameSize = 2049;   // one byte more than the largest frame
constexpr int kMaxFrame = 2048;
constexpr int kRxRingSize = 20481;   // indices 0 to 20480
constexpr int kRxRingLast = 20480;
constexpr int kUdpBufSize = 20481;

struct nv_context {
  uint8_t BoxIPv4[4];
  uint8_t PcIPv4[4];
  int32_t Transport;
  int32_t Baud;
  int32_t RxCount;
  uint8_t RxFrame[kRxFrameSize];
  LinkClock::time_point RxStart;  // monotonic: a clock change cannot stretch a frame
  bool UseNet;
  uint8_t BoxMac[6];
  uint8_t TxSeq;
  uint8_t RxSeq;
  uint8_t AckSeq;
  int32_t LinkReady;
  int32_t AckValue;
  int32_t DlAddr;
  std::vector<uint8_t> DlBuf;
  int32_t DlSize;
  LinkClock::time_point WaitStart;
  int32_t Retries;
  int32_t AckTimeout;
  int32_t Processing;
  int32_t AttachAllowed;
  int32_t NetRequested;
  uint8_t RxRing[kRxRingSize];
  int32_t RingWrite;
  int32_t RingRead;
  bool RingHasData;
  bool AttachBusy;
  bool PingOk;
};

extern nv_context LinkContext;

// Connect's reset: every field 0, false or empty.
void LinkClear(nv_context& ctx);
// Start values of the link (contents of the ring, addresses, DlBuf etc. kept).
void LinkInit(nv_context& ctx);
