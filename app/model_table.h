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

struct TBoxInfo;

// Writes the 16-byte LoaderConfig over the first "<-- hardcoded KCA goes here" in the
// image, with the address taken from addressText and the bad-sector flag; logs where it
// went. Without a placeholder it logs the error line, leaves the image and returns false.
// An address text that is not four dotted decimal numbers 0..255 throws
// std::invalid_argument before anything is written or the flag is logged.
bool WriteLoaderConfig(uint8_t* image, int32_t size, const std::string& addressText,
                       bool recoverBadSectors);

// LoaderCrc over the image (CRC-32/JAMCRC in 32 KiB chunks) and the trailer behind it,
// most significant byte first.
void WriteLoaderTrailer(TBoxInfo& info);
