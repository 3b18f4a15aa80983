/*
 * Checks two table-driven CRC-32 updates, one shifting right and one shifting left, against known
 * check values, a bitwise rebuild of their tables and different splits of the same data. The
 * running value goes in and comes out as it is, so the caller supplies the start value and does
 * the final inversion.
 */
#include "link/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uint8_t* Bytes9() { return reinterpret_cast<const uint8_t*>("123456789"); }

// Feeds data in chunks of the given size, the way the workflows do.
template <typename F>
uint32_t Chunked(F update, const std::vector<uint8_t>& data, size_t chunk) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t off = 0; off < data.size(); off += chunk) {
    const size_t n = std::min(chunk, data.size() - off);
    // The cast keeps 16 bits, so chunk must not exceed 65535: 65536 would become 0 and feed
    // nothing.
    crc = update(crc, data.data() + off, static_cast<uint16_t>(n));
  }
  return crc;
}

}  // namespace

TEST(Crc32, CheckValuesOfBothForms) {
  const uint32_t jam = Crc32Update(0xFFFFFFFF, Bytes9(), 9);
  EXPECT_EQ(jam, 0x340BC6D9u);
  EXPECT_EQ(~jam, 0xCBF43926u);
  EXPECT_EQ(~Crc32MsbUpdate(0xFFFFFFFF, Bytes9(), 9), 0xFC891918u);
}

TEST(Crc32, TablesFollowTheirRule) {
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[3], 0x990951BAu);
  EXPECT_EQ(Crc32MsbTable[1], 0x04C11DB7u);
  EXPECT_EQ(Crc32MsbTable[3], 0x0D4326D9u);
  for (uint32_t i = 0; i < 256; ++i) {
    // r takes its bits out at bit 0, m at bit 31, which is why m starts with the index in its top
    // byte.
    uint32_t r = i, m = i << 24;
    for (int k = 0; k < 8; ++k) {
      r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      m = (m & 0x80000000u) ? (m << 1) ^ 0x04C11DB7u : m << 1;
    }
    EXPECT_EQ(Crc32Table[i], r) << i;
    EXPECT_EQ(Crc32MsbTable[i], m) << i;
  }
}

TEST(Crc32, ChunkBoundariesDoNotChangeTheResultAndNothingIsAddedOrInverted) {
  EXPECT_EQ(Crc32Update(Crc32Update(0xFFFFFFFF, Bytes9(), 4), Bytes9() + 4, 5), 0x340BC6D9u);
  EXPECT_EQ(~Crc32MsbUpdate(Crc32MsbUpdate(0xFFFFFFFF, Bytes9(), 4), Bytes9() + 4, 5), 0xFC891918u);

  for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    EXPECT_EQ(Crc32Update(start, Bytes9(), 0), start);
    EXPECT_EQ(Crc32MsbUpdate(start, Bytes9(), 0), start);
  }

  // Longer than one 16-bit call, with a short last chunk.
  std::vector<uint8_t> data(200000);
  // i * 131 alone repeats every 256 bytes; adding i >> 9 changes the pattern every 512, so
  // neighbouring chunks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const uint32_t a = Chunked(Crc32Update, data, 65535);
  EXPECT_EQ(Chunked(Crc32Update, data, 32768), a);
  EXPECT_EQ(Chunked(Crc32Update, data, 1024), a);
  const uint32_t m = Chunked(Crc32MsbUpdate, data, 65535);
  EXPECT_EQ(Chunked(Crc32MsbUpdate, data, 1024), m);
  EXPECT_NE(a, m);
}
