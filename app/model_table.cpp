#include "app/model_table.h"

#include <cstring>
#include <iterator>

#include "app/box_info.h"
#include "app/loaders/loaders.h"

TBoxInfo BoxInfo;
bool RecoverBadSectors = false;

void ClearBoxInfo() { std::memset(&BoxInfo, 0, sizeof BoxInfo); }

const char kImageFilter[] = "Norvabox Flash Images (*.img)|*.img||";
const char kNandFilter[] = "Norvabox NAND Flash Images (*.nfi)|*.nfi||";

namespace {

using CA = ConfigAddress;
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

const ModelRow* FindModel(const std::string& boxType) {
  for (const ModelRow& row : kModels)
    for (const char* name : row.names)
      if (name && boxType == name) return &row;
  return nullptr;
}
