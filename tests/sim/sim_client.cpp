/*
 * Plays the PC's side against the simulated box: it builds loader images and their checksums,
 * uploads a loader over the serial line and then exchanges framed packets over serial or UDP.
 * Bytes read from the line collect in one buffer, which Line::expect searches for text and
 * PcLink::receive searches for frames, so each takes up where the other stopped. bootUpload comes
 * first, then attach, which resets the packet numbers, then request. There is no background
 * reader: the box's own packets are recorded and acknowledged only while waitAck runs.
 */
#include "tests/sim/sim_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "app/loaders/loaders.h"
#include "link/box_constants.h"
#include "link/crc32.h"

namespace simtest {

namespace {
using Clock = std::chrono::steady_clock;

// Stops at 0 because poll treats a negative time-out as endless. Less than a whole millisecond
// also counts as 0.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

// The running value is returned without a final inversion, so empty data gives 0xFFFFFFFF. The
// update function takes a 16-bit length, hence the pieces of 32768 bytes, with the state carried
// from one to the next.
uint32_t jamCrc(const std::string& data) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t off = 0; off < data.size(); off += 32768) {
    const size_t k = std::min<size_t>(32768, data.size() - off);
    c = Crc32Update(c, reinterpret_cast<const uint8_t*>(data.data()) + off, static_cast<uint16_t>(k));
  }
  return c;
}

// Differs from jamCrc in using the update that takes the most significant bit first and in
// inverting the result, so empty data gives 0.
uint32_t bzip2Crc(const std::string& data) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t off = 0; off < data.size(); off += 32768) {
    const size_t k = std::min<size_t>(32768, data.size() - off);
    c = Crc32MsbUpdate(c, reinterpret_cast<const uint8_t*>(data.data()) + off, static_cast<uint16_t>(k));
  }
  return c ^ 0xFFFFFFFF;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// Reading through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher ones.
// There is no bounds check: the caller must have four bytes at this offset.
uint32_t be32At(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string ipv4(uint32_t ip) { return be32(ip); }

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

uint32_t parseIp(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

std::string bannerMarker(const std::string& model) {
  // The marker has a zero byte inside, so the length 10 is given; without it the string would end
  // after KESTO. The other models get the zero after their first letter, as in N, zero, V310.
  if (model == "KESTO 480") return std::string("KESTO\0 480", 10);
  std::string s = "Norvabox ";
  s += model[0];
  s += '\0';
  s += model.substr(1);
  s += '\r';
  return s;
}

std::string loaderConfig(uint32_t ip, uint8_t badSectors) {
  std::string c = "\x23\x01\x02\x20\x04";
  c += ipv4(ip);
  c += "\x41\x01";
  c += static_cast<char>(badSectors);
  // The XOR covers the 12 bytes added so far (5 + 4 + 3) and has to be taken before the tail goes
  // on. The four tail bytes bring the block to the 16 that loaderFor replaces.
  uint8_t x = 0;
  for (unsigned char ch : c) x ^= ch;
  c += "\xFF\x02";
  c += '\0';
  c += static_cast<char>(x);
  return c;
}

std::string loaderFor(const std::string& model, uint32_t configIp, bool writeConfig, uint8_t badSectors) {
  // A model that none of the branches below names gets the NV310 image.
  const uint8_t* data = LoaderNV310;
  int32_t size = kLoaderNV310Size;
  if (model == "NV9100") {
    data = LoaderNV9100;
    size = kLoaderNV9100Size;
  } else if (model == "NV9120") {
    data = LoaderNV9120;
    size = kLoaderNV9120Size;
  } else if (model == "NV9125") {
    data = LoaderNV9125;
    size = kLoaderNV9125Size;
  } else if (model == "NV310+") {
    data = LoaderNV310Plus;
    size = kLoaderNV310PlusSize;
  } else if (model == "NV380PVR") {
    data = LoaderNV380PVR;
    size = kLoaderNV380PVRSize;
  }
  std::string img(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  const size_t at = img.find(kKcaPlaceholder);
  // Sixteen bytes are replaced by sixteen, so nothing behind them moves. An image without the
  // placeholder is returned unchanged.
  if (writeConfig && at != std::string::npos) img.replace(at, 16, loaderConfig(configIp, badSectors));
  return img;
}

std::string withTrailer(const std::string& image, bool goodTrailer) {
  uint32_t crc = jamCrc(image);
  // One flipped bit is enough for a trailer that is sure not to match the image.
  if (!goodTrailer) crc ^= 0x00010000;
  return image + be32(crc);
}

Addresses freshAddresses() { return freeLoopbackPair(httpTestPort()); }

int httpTestPort() { return ::geteuid() == 0 ? 80 : 18080; }

Line::Line(const std::string& path) {
  // O_NONBLOCK lets write and readChunk limit their waiting with poll, and O_NOCTTY keeps the line
  // from becoming the process's controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // Raw mode is needed for binary data: a terminal's default settings may echo input, translate CR
  // and LF or act on control characters.
  termios t{};
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  ::tcsetattr(fd_, TCSANOW, &t);
}

Line::~Line() {
  if (fd_ >= 0) ::close(fd_);
}

void Line::write(std::string_view bytes) {
  // One deadline covers the whole call, however many partial writes it takes.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write failed");
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) throw std::runtime_error("write timed out");
  }
}

void Line::drain() { ::tcdrain(fd_); }

std::string Line::readChunk(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return {};
  char buf[8192];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  // The bytes are both kept in the buffer and returned, so a caller may ignore the result, as
  // expect does. An empty result stands for a time-out as well as a failed read.
  buf_ += s;
  return s;
}

bool Line::expect(std::string_view needle, int timeoutMs, std::string* before) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t at = buf_.find(needle);
    if (at != std::string::npos) {
      if (before) *before = buf_.substr(0, at + needle.size());
      buf_.erase(0, at + needle.size());
      return true;
    }
    const int left = msLeft(deadline);
    if (left == 0) {
      // On a time-out the caller gets what has arrived so far, for its error message, but the text
      // stays in the buffer.
      if (before) *before = buf_;
      return false;
    }
    readChunk(left);
  }
}

// Uses up the whole time even when data comes early, then empties the buffer.
std::string Line::collect(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (msLeft(deadline) > 0) readChunk(msLeft(deadline));
  std::string s;
  s.swap(buf_);
  return s;
}

std::string bootUpload(Line& line, const std::string& model, const std::string& image, int timeoutMs) {
  if (!line.expect(bannerMarker(model), timeoutMs)) return "no banner";
  line.write(kEntryWord);
  line.drain();
  std::string got;
  if (!line.expect("ok", timeoutMs, &got)) return "no ok: " + got;
  // The size goes out as three bytes, high byte first, so an image must be smaller than 16 MiB:
  // 70000 bytes are sent as 01 11 70. The count covers all of image, including a trailer the
  // caller has added.
  const uint32_t n = static_cast<uint32_t>(image.size());
  std::string header = std::string("G4\0\0\0", 5);
  header += static_cast<char>(n >> 16);
  header += static_cast<char>(n >> 8);
  header += static_cast<char>(n);
  line.write(header);
  line.drain();
  if (!line.expect("loading instr. file", timeoutMs, &got)) return "no prompt: " + got;
  for (size_t off = 0; off < image.size(); off += 1024) {
    line.write(std::string_view(image).substr(off, 1024));
    line.drain();
  }
  return {};
}

std::string buildPacket(uint8_t op, int seq, const std::string& payload) {
  // The length counts the whole frame: a NOP with a sequence number and no payload has 5 + 1 + 0 +
  // 1 = 7 bytes. With number 1 it reads 4E 56 00 07 04 01 1A. A negative seq leaves the number
  // out.
  const size_t len = 5 + (seq >= 0 ? 1 : 0) + payload.size() + 1;
  std::string p = "NV";
  p += static_cast<char>(len >> 8);
  p += static_cast<char>(len);
  p += static_cast<char>(op);
  if (seq >= 0) p += static_cast<char>(seq);
  p += payload;
  uint8_t x = 0;
  for (unsigned char c : p) x ^= c;
  p += static_cast<char>(x);
  return p;
}

// The last byte is the XOR of those before it, so the XOR over an intact frame is 0.
bool checkOk(const std::string& raw) {
  uint8_t x = 0;
  for (unsigned char c : raw) x ^= c;
  return x == 0;
}

PcLink::~PcLink() {
  if (udpFd_ >= 0) ::close(udpFd_);
}

bool PcLink::openUdp(const Addresses& a) {
  // Both ends use the same port and differ in their address. Opening the socket doesn't switch the
  // sending over; udp_ decides that in sendRaw.
  addr_ = a;
  udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(a.pcIp);
  s.sin_port = htons(kBoxLinkPort);
  return udpFd_ >= 0 && ::bind(udpFd_, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
}

void PcLink::sendRaw(const std::string& raw) {
  if (udp_) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(addr_.boxIp);
    s.sin_port = htons(kBoxLinkPort);
    ::sendto(udpFd_, raw.data(), raw.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
  } else {
    line_.write(raw);
  }
}

std::optional<Packet> PcLink::receive(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A whole frame in what the serial line brought?
    std::string& b = line_.pending();
    const size_t at = b.find("NV");
    if (at != std::string::npos && b.size() >= at + 4) {
      const size_t len = (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]);
      // Such a length means that the two letters were part of other text. NV310 in a message would
      // give 0x3331, or 13105, so only the text through the N is dropped and the search goes on.
      if (len < 6 || len > 2048) {
        b.erase(0, at + 1);
        continue;
      }
      if (b.size() >= at + len) {
        Packet p;
        p.raw = b.substr(at, len);
        // Whatever stood in front of the frame is thrown away with it.
        b.erase(0, at + len);
        p.op = static_cast<uint8_t>(p.raw[4]);
        const size_t plAt = p.op == 0 ? 5 : 6;
        if (p.op != 0) p.seq = static_cast<uint8_t>(p.raw[5]);
        p.payload = p.raw.substr(plAt, len - plAt - 1);
        return p;
      }
    }
    const int left = msLeft(deadline);
    if (left == 0) return std::nullopt;
    pollfd fds[2] = {{line_.fd(), POLLIN, 0}, {udpFd_, POLLIN, 0}};
    const int n = ::poll(fds, udpFd_ >= 0 ? 2 : 1, left);
    // Goes back to the deadline check, so an interrupted poll doesn't end the wait early.
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) line_.readChunk(0);
    if (udpFd_ >= 0 && (fds[1].revents & POLLIN)) {
      char buf[65536];
      const ssize_t k = ::recv(udpFd_, buf, sizeof buf, 0);
      // A datagram is taken as one whole frame and its length field isn't read. Checksums are left
      // to waitAck for both transports.
      if (k >= 6) {
        Packet p;
        p.raw.assign(buf, static_cast<size_t>(k));
        p.udp = true;
        p.op = static_cast<uint8_t>(p.raw[4]);
        const size_t plAt = p.op == 0 ? 5 : 6;
        if (p.op != 0) p.seq = static_cast<uint8_t>(p.raw[5]);
        p.payload = p.raw.substr(plAt, p.raw.size() - plAt - 1);
        return p;
      }
    }
  }
}

std::optional<int32_t> PcLink::waitAck(uint8_t want, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto p = receive(msLeft(deadline));
    if (!p) return std::nullopt;
    // A damaged frame is dropped without an acknowledgement, as if it had not arrived.
    if (!checkOk(p->raw)) continue;
    if (p->op == 3) {
      if (p->seq == want) return p->value();
      continue;
    }
    if (p->op == 0) continue;
    // As the PC does: a request out of sequence (a repeat) is acknowledged, not taken.
    if (p->seq == boxSeq) {
      ++boxSeq;
      boxPackets.push_back(*p);
      // The first 8 payload bytes precede the data, beginning with the address. Adding them only
      // for the expected number keeps a repeated packet from appearing twice in downloaded.
      if (p->op == 5 && p->payload.size() >= 8) downloaded += p->payload.substr(8);
    }
    // Answer on the transport it came in on, as the PC does.
    const bool was = udp_;
    udp_ = p->udp;
    sendRaw(buildPacket(3, p->seq, be32(0)));
    udp_ = was;
  }
}

std::optional<int32_t> PcLink::request(uint8_t op, const std::string& payload, int timeoutMs) {
  // Counting up first makes 1 the first number after the attach, which uses 0. The packet is kept
  // in lastRequest so that a test can send the very same bytes again; request itself doesn't
  // retry.
  ++seq;
  lastRequest = buildPacket(op, seq, payload);
  sendRaw(lastRequest);
  return waitAck(seq, timeoutMs);
}

std::optional<int32_t> PcLink::attach(uint32_t boxIp, uint32_t pcIp) {
  seq = 0;
  boxSeq = 1;
  std::string pl;
  // The lengths are given because these literals contain zero bytes. The payload comes to 3 + 3 +
  // 3 + 4 + 4 = 17 bytes and the frame to 24.
  pl += std::string("\x01\xC2\x00", 3);
  pl += std::string(reinterpret_cast<const char*>(kMakerPrefix), 3);
  pl += std::string("\x00\x00\xFF", 3);
  pl += ipv4(boxIp);
  pl += ipv4(pcIp);
  lastRequest = buildPacket(1, 0, pl);
  sendRaw(lastRequest);
  return waitAck(0, 3000);
}

}  // namespace simtest
