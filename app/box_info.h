#pragma once
// The recognised model's parameters and its loader image with the CRC trailer.
#include <cstdint>
#include <string>

constexpr int kLoaderImageSize = 655364;

struct TBoxInfo {
  uint8_t LoaderImage[kLoaderImageSize];
  int32_t LoaderSize;
  uint32_t LoaderCrc;
  bool HasPing;
  bool HasLockBits;
  bool HasErase;
  bool HasFlashVerify;
  bool HasBackup;
  bool Has2ndStage;
  bool Can2ndStage;
  bool HttpLoader;
  int32_t RamBase;
  int32_t CopyProgressMax;
  int32_t FlashBase;
  int32_t NV_FLASHOSSIZE;
  int32_t ProtectEnd;
  int32_t BlockSize;
};

extern TBoxInfo BoxInfo;
extern bool RecoverBadSectors;
void ClearBoxInfo();  // every byte 0
