#pragma once
// The box models the simulator can play: their banner, which loader their boot monitor
// expects, and their flash layout.
#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

enum class LoaderKind { Link, Http };

struct Model {
  std::string name;        // as given to --model, e.g. "NV310", "KESTO 480"
  std::string loaderTag;   // marker tag of the loader this box runs ("L1", "H5", ...)
  LoaderKind kind;
  bool partnerBanner;      // "KESTO" NUL " 480" instead of the family marker
  bool norFlash;           // programming only clears bits; the PC erases before copying
  int32_t copyProgressMax; // scale of the progress the PC expects while the box copies
  uint32_t ramBase;
  uint32_t flashBase;
  uint32_t osSize;         // NV_FLASHOSSIZE
  uint32_t protectEnd;     // end of the boot monitor's blocks
  uint32_t blockSize;

  uint32_t flashSize() const { return osSize > protectEnd ? osSize : protectEnd; }
  // The banner bytes the PC looks for.
  std::string bannerMarker() const;
};

const Model* findModel(const std::string& name);
const std::vector<Model>& allModels();
// The marker of any model (used for the "extra banner" fault).
std::string bannerMarkerOf(const std::string& name);

}  // namespace boxsim
