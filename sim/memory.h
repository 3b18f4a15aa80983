#pragma once
// The box's memory: RAM (sparse, reads 0 where nothing was written) and the flash with
// its blocks and lock bits. Addresses are the box's own: RAM from 0, flash at FlashBase.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/models.h"

namespace boxsim {

class Memory {
 public:
  static constexpr uint32_t kRamSize = 0x04000000;  // 64 MiB from address 0

  explicit Memory(const Model& model);

  void fillFlash(bool pattern);
  bool loadFlash(const std::string& path, std::string& err);  // false only on a read error
  bool saveFlash(const std::string& path, std::string& err) const;

  bool inRam(uint32_t addr, uint32_t len) const;
  bool inFlash(uint32_t addr, uint32_t len) const;
  void writeRam(uint32_t addr, const uint8_t* p, size_t n);
  void clearRam() { ram_.clear(); }
  // Reads RAM or flash; false when the range lies in neither.
  bool read(uint32_t addr, uint8_t* p, size_t n) const;
  // Crc32Update from 0xFFFFFFFF over the range, not inverted; false outside memory.
  bool crc(uint32_t addr, uint32_t len, uint32_t& out) const;

  uint32_t blockCount() const { return static_cast<uint32_t>(locks_.size()); }
  uint32_t blockOf(uint32_t addr) const { return (addr - model_.flashBase) / model_.blockSize; }
  bool locked(uint32_t block) const { return block < locks_.size() && locks_[block]; }
  void setLock(uint32_t block, bool on) {
    if (block < locks_.size()) locks_[block] = on;
  }
  void clearAllLocks() { std::fill(locks_.begin(), locks_.end(), false); }
  void powerOnLocks(const std::string& which);  // bmon | none | all

  void eraseBlock(uint32_t block);
  // Programs n bytes at flash offset off. NOR programming only clears bits; a NAND
  // loader erases and writes, so it overwrites. Returns the bytes that would have needed
  // an erase first (a bit going from 0 to 1).
  size_t program(uint32_t off, const uint8_t* p, size_t n, bool nor);
  const std::vector<uint8_t>& flash() const { return flash_; }

 private:
  uint8_t* ramPage(uint32_t addr, bool create);
  const Model& model_;
  std::vector<uint8_t> flash_;
  std::vector<bool> locks_;
  std::map<uint32_t, std::unique_ptr<uint8_t[]>> ram_;  // 64 KiB pages
};

}  // namespace boxsim
