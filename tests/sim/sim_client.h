#pragma once
// The PC's end of the line for the simulator's tests: raw bytes on the pty, the boot
// dialogue and a small link client of the tests' own (packets are framed here, not with
// the program's link code, so the simulator is checked against an independent reading).
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/boxsim_runner.h"

namespace simtest {

constexpr uint32_t kRamBase = 0x00800000;
constexpr uint32_t kFlashBase = 0x7F800000;
constexpr uint32_t kBlock = 0x20000;

uint32_t jamCrc(const std::string& data);   // Crc32Update from 0xFFFFFFFF, not inverted
uint32_t bzip2Crc(const std::string& data); // CRC-32/BZIP2
std::string be32(uint32_t v);
uint32_t be32At(const std::string& s, size_t at);
std::string ipv4(uint32_t ip);  // four bytes
std::string hexOf(const std::string& bytes);  // lower-case pairs, as the trace writes them
uint32_t parseIp(const std::string& text);

// The marker of a model's banner, as the PC looks for it.
std::string bannerMarker(const std::string& model);

// The loader image the PC uploads for a model ("NV310" ...), with the second stages'
// LoaderConfig written over the placeholder (configIp; no config when writeConfig false).
std::string loaderFor(const std::string& model, uint32_t configIp = 0x7F000001, bool writeConfig = true,
                      uint8_t badSectors = 0);
std::string loaderConfig(uint32_t ip, uint8_t badSectors);
std::string withTrailer(const std::string& image, bool goodTrailer = true);

// Two loopback addresses (PC .1, box .2) of a /24 of their own, so tests running in
// parallel never share a UDP or TCP port.
using Addresses = LoopbackPair;
Addresses freshAddresses();
int httpTestPort();  // 80 as root, else a high port

class Line {
 public:
  explicit Line(const std::string& path);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void write(std::string_view bytes);
  void drain();
  // One read of what arrives within timeoutMs (empty on time-out); also kept in buffer().
  std::string readChunk(int timeoutMs);
  // Reads until the unconsumed bytes contain needle; consumes through it. Everything
  // read before the needle (and the needle) is returned in *before when given.
  bool expect(std::string_view needle, int timeoutMs, std::string* before = nullptr);
  // Collects for timeoutMs and returns everything unconsumed (consuming it).
  std::string collect(int timeoutMs);
  std::string& pending() { return buf_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Runs the boot dialogue: banner, entry word, ok, header, prompt, the image with its
// trailer in pieces of 1024 bytes. Returns an error text, empty when all went well.
std::string bootUpload(Line& line, const std::string& model, const std::string& imageWithTrailer,
                       int timeoutMs = 5000);

struct Packet {
  uint8_t op = 0;
  int seq = -1;  // -1: none (OP_DISCOVER)
  std::string payload;
  std::string raw;
  bool udp = false;
  int32_t value() const { return payload.size() >= 4 ? static_cast<int32_t>(be32At(payload, 0)) : 0; }
};
std::string buildPacket(uint8_t op, int seq, const std::string& payload);
bool checkOk(const std::string& raw);

class PcLink {
 public:
  explicit PcLink(Line& line) : line_(line) {}
  ~PcLink();
  bool openUdp(const Addresses& a);  // binds the PC address, port 17485
  void useUdp(bool on) { udp_ = on; }
  bool viaUdp() const { return udp_; }

  // Next complete packet from the serial line or a datagram from the box.
  std::optional<Packet> receive(int timeoutMs);
  void sendRaw(const std::string& raw);
  // Sends a request (next sequence number) and returns its acknowledge value. The box's
  // own requests in between are acknowledged with 0 and kept in boxPackets.
  std::optional<int32_t> request(uint8_t op, const std::string& payload, int timeoutMs = 3000);
  std::optional<int32_t> attach(uint32_t boxIp, uint32_t pcIp);
  // Waits for the acknowledge of sequence number seq (after a raw send).
  std::optional<int32_t> waitAck(uint8_t seq, int timeoutMs);

  std::vector<Packet> boxPackets;
  std::string downloaded;  // data of the box's OP_UPLOAD packets, in order
  uint8_t seq = 0;
  uint8_t boxSeq = 1;  // the sequence number the box's next request must carry
  std::string lastRequest;

 private:
  Line& line_;
  int udpFd_ = -1;
  bool udp_ = false;
  Addresses addr_;
};

}  // namespace simtest
