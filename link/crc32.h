#pragma once
#include <cstddef>
#include <cstdint>

extern const uint32_t Crc32Table[256];
extern const uint32_t Crc32MsbTable[256];

uint32_t Crc32Update(uint32_t crc, const uint8_t* buf, uint16_t len);
uint32_t Crc32MsbUpdate(uint32_t crc, const uint8_t* buf, uint16_t len);

// Crc32Update over data of any length, fed in pieces its 16-bit length can take.
uint32_t Crc32UpdateLong(uint32_t crc, const uint8_t* buf, size_t len);
