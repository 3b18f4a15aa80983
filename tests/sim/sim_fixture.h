#pragma once
// A running simulator with the PC's end of its line open, and the steps most tests share.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/sim_client.h"
#include "tests/support/boxsim_runner.h"

namespace simtest {

// Short start-up times, so the tests don't wait for a realistic box.
inline std::vector<std::string> quickArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {"--power-on-delay", "30", "--discover-delay", "20", "--retry-ms", "300"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct Sim {
  explicit Sim(const std::string& model, std::vector<std::string> args = {})
      : model(model), runner(model, quickArgs(std::move(args))), line(std::make_unique<Line>(runner.slavePath())),
        link(*line) {}
  std::string model;
  BoxSimRunner runner;
  std::unique_ptr<Line> line;
  PcLink link;

  // Boot dialogue with the model's own loader, up to the loader's discover packet (link
  // models) or "2ND STAGE" (second stages). Returns an error text, empty on success.
  std::string bootToLoader(uint32_t configIp = 0x7F000001) {
    const std::string err = bootUpload(*line, model, withTrailer(loaderFor(model, configIp)));
    if (!err.empty()) return err;
    if (model == "NV9125" || model == "NV310+" || model == "NV380PVR")
      return line->expect("2ND STAGE\r\n", 3000) ? "" : "no 2ND STAGE";
    for (;;) {
      auto p = link.receive(3000);
      if (!p) return "no discover packet";
      if (p->op == 0) {
        discover = *p;
        return {};
      }
    }
  }
  // bootToLoader, then an attach over the serial line (with addresses when a is given and
  // the link is then used over UDP).
  std::string attach(const Addresses* a = nullptr) {
    std::string err = bootToLoader();
    if (!err.empty()) return err;
    if (a && !link.openUdp(*a)) return "cannot bind the PC's UDP port";
    const auto v = link.attach(a ? a->boxIp : 0x7F000002, a ? a->pcIp : 0);
    if (!v) return "attach not acknowledged";
    if (*v != 0) return "attach acknowledged with " + std::to_string(*v);
    if (a) link.useUdp(true);
    return {};
  }
  // Second stage up to its serial loop.
  std::string toSerialLoop(uint32_t configIp = 0x7F000001) {
    std::string err = bootToLoader(configIp);
    if (!err.empty()) return err;
    line->write("T");
    return line->expect("entering serial loop...\r\n", 3000) ? "" : "no serial loop";
  }

  Packet discover;
};

inline std::string rangePayload(uint32_t addr, uint32_t len) { return be32(addr) + be32(len); }
inline std::string uploadPayload(uint32_t addr, const std::string& data) {
  return be32(addr) + be32(static_cast<uint32_t>(data.size())) + data;
}
inline std::string lockPayload(uint8_t flag, uint32_t addr, uint32_t count) {
  return std::string(1, static_cast<char>(flag)) + be32(addr) + be32(count);
}
inline std::string copyPayload(uint32_t dst, uint32_t src, uint32_t len) { return be32(dst) + be32(src) + be32(len); }

// Deterministic test data.
inline std::string testBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

struct TempDir {
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tavrix-simtest-XXXXXX").string();
    if (::mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The PUT request as the program sends it.
inline std::string putRequest(const std::string& image) {
  return "PUT /FLASH HTTP/1.1\r\nContent-Length: " + std::to_string(image.size()) +
         "\r\nContent-Type: application/x-flash-image\r\nX-Content-CRC: " + std::to_string(bzip2Crc(image)) +
         "\r\n\n";
}

}  // namespace simtest
