#include "sim/models.h"

namespace boxsim {

namespace {

constexpr uint32_t kRam = 0x00800000;
constexpr uint32_t kFlash = 0x7F800000;
constexpr uint32_t kBlock = 0x00020000;

std::vector<Model> makeModels() {
  // Flash loaders in boot-ROM form (NOR flash with lock bits), the PowerPC ELF loader of
  // the NAND box, and the three HTTP second stages.
  auto nor = [](std::string name, std::string tag, bool partner) {
    return Model{std::move(name), std::move(tag), LoaderKind::Link, partner, true, 100,
                 kRam, kFlash, 0x007C0000, 0x00800000, kBlock};
  };
  auto nand = [](std::string name, std::string tag, LoaderKind kind) {
    return Model{std::move(name), std::move(tag), kind, false, false, 0x02000000,
                 kRam, kFlash, 0x02000000, 0x00800000, kBlock};
  };
  return {
      nor("NV310", "L1", false),
      nand("NV310+", "H5", LoaderKind::Http),
      nand("NV380PVR", "H6", LoaderKind::Http),
      nor("NV4200", "L1", false),
      nor("NV4220", "L1", false),
      nor("KESTO 480", "L1", true),
      nor("NV9100", "L2", false),
      nand("NV9120", "L3", LoaderKind::Link),
      nand("NV9125", "H4", LoaderKind::Http),
  };
}

}  // namespace

const std::vector<Model>& allModels() {
  static const std::vector<Model> models = makeModels();
  return models;
}

const Model* findModel(const std::string& name) {
  for (const Model& m : allModels())
    if (m.name == name) return &m;
  return nullptr;
}

std::string Model::bannerMarker() const {
  if (partnerBanner) return std::string("KESTO\0 480", 10);
  // "Norvabox " + the name with a NUL after its first letter + CR.
  std::string s = "Norvabox ";
  s += name.substr(0, 1);
  s += '\0';
  s += name.substr(1);
  s += '\r';
  return s;
}

std::string bannerMarkerOf(const std::string& name) {
  const Model* m = findModel(name);
  return m ? m->bannerMarker() : std::string();
}

}  // namespace boxsim
