#include "sim/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/crc32.h"

namespace boxsim {

namespace {
constexpr uint32_t kPage = 0x10000;

uint32_t lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s;
}
}  // namespace

Memory::Memory(const Model& model)
    : model_(model), flash_(model.flashSize(), 0xFF), locks_(model.flashSize() / model.blockSize, false) {}

void Memory::fillFlash(bool pattern) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  if (!pattern) return;
  // An old image in the OS area and the boot monitor above it, both recognisable in a
  // backup and neither of them erased-looking.
  uint32_t seed = 0x4E563331;
  for (char c : model_.name) seed = seed * 31 + static_cast<uint8_t>(c);
  for (uint32_t i = 0; i < model_.osSize && i < flash_.size(); i += 4) {
    const uint32_t v = lcg(seed);
    for (uint32_t k = 0; k < 4 && i + k < flash_.size(); ++k) flash_[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  const char* tag = "NORVABOX BOOT MONITOR ";
  for (uint32_t i = model_.osSize; i < model_.protectEnd && i < flash_.size(); ++i)
    flash_[i] = static_cast<uint8_t>(tag[(i - model_.osSize) % std::strlen(tag)]);
}

bool Memory::loadFlash(const std::string& path, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return true;  // first run: keep the start contents
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  const size_t n = std::fread(flash_.data(), 1, flash_.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  (void)n;
  if (bad) {
    err = "cannot read " + path;
    return false;
  }
  return true;
}

bool Memory::saveFlash(const std::string& path, std::string& err) const {
  // Write beside and rename, so a reader never sees half a flash.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    err = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(flash_.data(), 1, flash_.size(), f) == flash_.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool Memory::inRam(uint32_t addr, uint32_t len) const {
  return static_cast<uint64_t>(addr) + len <= kRamSize;
}

bool Memory::inFlash(uint32_t addr, uint32_t len) const {
  return addr >= model_.flashBase &&
         static_cast<uint64_t>(addr - model_.flashBase) + len <= flash_.size();
}

uint8_t* Memory::ramPage(uint32_t addr, bool create) {
  const uint32_t key = addr / kPage;
  auto it = ram_.find(key);
  if (it != ram_.end()) return it->second.get();
  if (!create) return nullptr;
  auto page = std::make_unique<uint8_t[]>(kPage);
  std::memset(page.get(), 0, kPage);
  uint8_t* p = page.get();
  ram_[key] = std::move(page);
  return p;
}

void Memory::writeRam(uint32_t addr, const uint8_t* p, size_t n) {
  while (n > 0) {
    const uint32_t off = addr % kPage;
    const size_t k = std::min<size_t>(n, kPage - off);
    std::memcpy(ramPage(addr, true) + off, p, k);
    addr += static_cast<uint32_t>(k);
    p += k;
    n -= k;
  }
}

bool Memory::read(uint32_t addr, uint8_t* p, size_t n) const {
  if (inFlash(addr, static_cast<uint32_t>(n))) {
    std::memcpy(p, flash_.data() + (addr - model_.flashBase), n);
    return true;
  }
  if (!inRam(addr, static_cast<uint32_t>(n))) return false;
  while (n > 0) {
    const uint32_t off = addr % kPage;
    const size_t k = std::min<size_t>(n, kPage - off);
    const uint8_t* page = const_cast<Memory*>(this)->ramPage(addr, false);
    if (page)
      std::memcpy(p, page + off, k);
    else
      std::memset(p, 0, k);
    addr += static_cast<uint32_t>(k);
    p += k;
    n -= k;
  }
  return true;
}

bool Memory::crc(uint32_t addr, uint32_t len, uint32_t& out) const {
  if (!inFlash(addr, len) && !inRam(addr, len)) return false;
  uint32_t c = 0xFFFFFFFF;
  uint8_t buf[32768];
  while (len > 0) {
    const uint32_t k = std::min<uint32_t>(len, sizeof buf);
    read(addr, buf, k);
    c = Crc32Update(c, buf, static_cast<uint16_t>(k));
    addr += k;
    len -= k;
  }
  out = c;
  return true;
}

void Memory::powerOnLocks(const std::string& which) {
  clearAllLocks();
  if (which == "none") return;
  for (uint32_t b = 0; b < locks_.size(); ++b) {
    const uint32_t off = b * model_.blockSize;
    if (which == "all" || (off >= model_.osSize && off < model_.protectEnd)) locks_[b] = true;
  }
}

void Memory::eraseBlock(uint32_t block) {
  if (block >= locks_.size()) return;
  std::fill_n(flash_.begin() + static_cast<size_t>(block) * model_.blockSize, model_.blockSize, 0xFF);
}

size_t Memory::program(uint32_t off, const uint8_t* p, size_t n, bool nor) {
  size_t needsErase = 0;
  for (size_t i = 0; i < n && off + i < flash_.size(); ++i) {
    uint8_t& cell = flash_[off + i];
    if ((p[i] & ~cell) != 0) ++needsErase;
    cell = nor ? static_cast<uint8_t>(cell & p[i]) : p[i];
  }
  return needsErase;
}

}  // namespace boxsim
