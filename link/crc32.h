#pragma once
#include <cstdint>

extern const uint32_t Crc32Table[256];
extern const uint32_t Crc32MsbTable[256];

uint32_t Crc32Update(uint32_t crc, const uint8_t* buf, uint16_t len);
uint32_t Crc32MsbUpdate(uint32_t crc, const uint8_t* buf, uint16_t len);
