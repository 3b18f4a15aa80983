#pragma once
// The box models as data: one row per model group, chosen by the banner's model name.
#include <cstdint>
#include <string>

// Where the address in LoaderConfig comes from; kNone: the loader takes no LoaderConfig.
enum class ConfigAddress {
  kNone,
  kBoxIpWhenNet,  // BoxIP's text when CB_UseNet is checked, else "127.0.0.1"
  kBoxIpAlways,   // BoxIP's text in either case
};

struct ModelRow {
  const char* names[3];  // the BoxType names of the row; unused entries nullptr
  const char* filter;    // of the open and save dialogs
  const uint8_t* image;
  int32_t imageSize;
  ConfigAddress config;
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

extern const char kImageFilter[];
extern const char kNandFilter[];

// The row whose names hold boxType exactly (case included); nullptr when none does.
const ModelRow* FindModel(const std::string& boxType);
