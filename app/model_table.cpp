/*
 * Holds the per-model facts as a constant table and prepares a loader image for upload. A model
 * name selects a row, and the row's config value tells whether the image needs an address patched
 * in. WriteLoaderConfig patches the image in place, and WriteLoaderTrailer then checksums the
 * bytes and appends the result, so the patch has to come first. BoxInfo and RecoverBadSectors are
 * globals shared with other code.
 */
#include "app/model_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "app/box_info.h"
#include "app/loaders/loaders.h"
#include "link/crc32.h"
#include "link/log.h"
#include "texts/convert.h"
#include "texts/lang.h"

TBoxInfo BoxInfo;
bool RecoverBadSectors = false;

// Zeroing raw bytes is valid only while TBoxInfo stays trivially copyable; a std::string member
// would be corrupted.
void ClearBoxInfo() { std::memset(&BoxInfo, 0, sizeof BoxInfo); }

const char kImageFilter[] = "Norvabox Flash Images (*.img)|*.img||";
const char kNandFilter[] = "Norvabox NAND Flash Images (*.nfi)|*.nfi||";

namespace {

using CA = ConfigAddress;
// One-letter names keep the flag columns aligned. The rows are positional, so swapping two bool
// fields in ModelRow would still compile but change their meaning.
constexpr bool T = true;
constexpr bool F = false;

// clang-format off
const ModelRow kModels[] = {
  // names                               filter        image            size                  LoaderConfig
  //   P  L  E  V  B  2  C  H   RamBase     CopyProgressMax FlashBase   NV_FLASHOSSIZE ProtectEnd  BlockSize
  {{"NV310", "NV42xx", "KESTO 480"},     kImageFilter, LoaderNV310,     kLoaderNV310Size,     CA::kNone,
     T, T, T, T, T, F, F, F,  0x00800000, 100,            0x7F800000, 0x007C0000,    0x00800000, 0x00020000},
  {{"NV9100"},                           kImageFilter, LoaderNV9100,    kLoaderNV9100Size,    CA::kNone,
     T, T, T, T, T, F, F, F,  0x00800000, 100,            0x7F800000, 0x007C0000,    0x00800000, 0x00020000},
  {{"NV9120"},                           kNandFilter,  LoaderNV9120,    kLoaderNV9120Size,    CA::kNone,
     T, F, F, F, F, T, T, F,  0x00800000, 0x02000000,     0x7F800000, 0x02000000,    0x00800000, 0x00020000},
  {{"NV9125"},                           kNandFilter,  LoaderNV9125,    kLoaderNV9125Size,    CA::kBoxIpWhenNet,
     F, F, F, F, F, T, F, T,  0x00800000, 0x02000000,     0x7F800000, 0x02000000,    0x00800000, 0x00020000},
  {{"NV310+"},                           kNandFilter,  LoaderNV310Plus, kLoaderNV310PlusSize, CA::kBoxIpAlways,
     F, F, F, F, F, T, F, T,  0x00800000, 0x02000000,     0x7F800000, 0x02000000,    0x00800000, 0x00020000},
  {{"NV380PVR"},                         kNandFilter,  LoaderNV380PVR,  kLoaderNV380PVRSize,  CA::kBoxIpWhenNet,
     F, F, F, F, F, T, F, T,  0x00800000, 0x02000000,     0x7F800000, 0x02000000,    0x00800000, 0x00020000},
};
// clang-format on

static_assert(kLoaderNV9125Size + 4 <= kLoaderImageSize, "the largest loader and its trailer fit");

}  // namespace

// Scans the rows in order, skipping unused null names; "NV42xx" yields the NV310 row. The pointer
// refers to static data and stays valid.
const ModelRow* FindModel(const std::string& boxType) {
  for (const ModelRow& row : kModels)
    for (const char* name : row.names)
      if (name && boxType == name) return &row;
  return nullptr;
}

namespace {

constexpr int kLoaderConfigSize = 16;

// Four octets from the address text. A text that is not four dotted decimal numbers
// 0..255 raises the conversion error, as a part that is not a number always did: a part
// above 255 must not turn into another host's address (300 into 44) on the box.
void addressOctets(const std::string& text, uint8_t* octets) {
  if (!TextToIPv4(text, octets))
    throw std::invalid_argument("\"" + text + "\" is an invalid IPv4 address");
}

}  // namespace

bool WriteLoaderConfig(uint8_t* image, int32_t size, const std::string& addressText,
                       bool recoverBadSectors) {
  const uint8_t* end = image + size;
  // The 27-byte length leaves out the literal's NUL. An image shorter than that also ends up at
  // end.
  const uint8_t* at = std::search(static_cast<const uint8_t*>(image), end, kKcaPlaceholder,
                                  kKcaPlaceholder + kKcaPlaceholderSize);
  if (at == end) {
    Log(LOG_USER, "ERROR, no KCA found in Loader!", true);
    return false;
  }
  const int32_t p = static_cast<int32_t>(at - image);
  // The logged position counts from one: offset 200001 is shown as 200002.
  Log(LOG_PROTOCOL, "Found injectable KCA at pos " + std::to_string(p + 1), true);

  uint8_t ip[4];
  addressOctets(addressText, ip);

  uint8_t flag = 0;
  if (recoverBadSectors) {
    flag = 1;
    LogUser(Lang(89, "Enabled recovery of bad sectors"));
  }

  uint8_t cfg[kLoaderConfigSize] = {0x23,  0x01, 0x02, 0x20, 0x04, ip[0], ip[1], ip[2],
                                    ip[3], 0x41, 0x01, flag, 0xFF, 0x02,  0x00,  0x00};
  for (int i = 0; i < 12; ++i) cfg[15] ^= cfg[i];
  // This destroys the placeholder's start, so another address needs a fresh copy of the image.
  std::memcpy(image + p, cfg, kLoaderConfigSize);
  return true;
}

// LoaderImage needs four spare bytes behind LoaderSize, which itself does not grow here.
void WriteLoaderTrailer(TBoxInfo& info) {
  info.LoaderCrc = Crc32UpdateLong(0xFFFFFFFFu, info.LoaderImage,
                                   static_cast<size_t>(std::max(info.LoaderSize, 0)));
  // The boot monitor reads the trailer most significant byte first.
  uint8_t* trailer = info.LoaderImage + info.LoaderSize;
  // A CRC of 0x0A1B2C3D is stored as 0A 1B 2C 3D, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<uint8_t>(info.LoaderCrc >> (24 - 8 * i));
}
