// The model table's use: GetLoader, the button rules and the bad-sector option.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/box_info.h"
#include "app/form1.h"
#include "app/model_table.h"
#include "link/context.h"
#include "link/crc32.h"
#include "link/log.h"
#include "texts/lang.h"

namespace {

constexpr int32_t kCrcChunk = 32768;
constexpr int kLoaderConfigSize = 16;

// The runtime's text-to-integer conversion: optional blanks and sign, then decimal digits,
// or hexadecimal ones after "$" or "0x"; anything else, or a value beyond 32 bits, throws.
int64_t strToInt(const std::string& text) {
  const auto bad = [&text]() { return std::invalid_argument("\"" + text + "\" is an invalid integer"); };
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) throw bad();
  int64_t v = 0;
  const int64_t limit = base == 16 ? 0xFFFFFFFFLL : (negative ? 0x80000000LL : 0x7FFFFFFFLL);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw bad();
    v = v * base + d;
    if (v > limit) throw bad();
  }
  return negative ? -v : v;
}

// Four octets from the address text, one "."-separated part at a time; a part's low
// eight bits count (300 gives 44), anything after a fourth "." is ignored.
void addressOctets(std::string text, uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    const std::string part = dot == std::string::npos ? text : text.substr(0, dot);
    text = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    octets[i] = static_cast<uint8_t>(strToInt(part) & 0xFF);
  }
}

std::string configAddressText(TForm1& form, ConfigAddress rule) {
  if (rule == ConfigAddress::kBoxIpWhenNet && !form.CB_UseNet->isChecked()) return "127.0.0.1";
  return FromQ(form.BoxIP->text());
}

// The configuration record the second stages read from where their placeholder was.
void writeLoaderConfig(TForm1& form, ConfigAddress rule) {
  static const std::string placeholder = "<-- hardcoded KCA goes here";
  const uint8_t* begin = BoxInfo.LoaderImage;
  const uint8_t* end = begin + BoxInfo.LoaderSize;
  const uint8_t* at = std::search(begin, end, placeholder.begin(), placeholder.end());
  if (at == end) {
    Log(LOG_USER, "ERROR, no KCA found in Loader!", true);
    return;
  }
  const int32_t p = static_cast<int32_t>(at - begin);
  Log(LOG_PROTOCOL, "Found injectable KCA at pos " + std::to_string(p + 1), true);

  uint8_t ip[4];
  addressOctets(configAddressText(form, rule), ip);

  uint8_t flag = 0;
  if (RecoverBadSectors) {
    flag = 1;
    Log(LOG_USER, TimeText() + " " + Lang(89, "Enabled recovery of bad sectors"), true);
  }

  uint8_t cfg[kLoaderConfigSize] = {0x23, 0x01, 0x02, 0x20, 0x04, ip[0], ip[1], ip[2],
                                    ip[3], 0x41, 0x01, flag, 0xFF, 0x02, 0x00, 0x00};
  for (int i = 0; i < 12; ++i) cfg[15] ^= cfg[i];
  std::memcpy(BoxInfo.LoaderImage + p, cfg, kLoaderConfigSize);
}

}  // namespace

void TForm1::GetLoader(const std::string& boxType) {
  const ModelRow* row = FindModel(boxType);
  if (!row) throw std::invalid_argument("no loader for the box model \"" + boxType + "\"");

  Dl_Open1.Filter = QString::fromLatin1(row->filter);
  std::memcpy(BoxInfo.LoaderImage, row->image, static_cast<size_t>(row->imageSize));
  BoxInfo.LoaderSize = row->imageSize;
  if (row->config != ConfigAddress::kNone) writeLoaderConfig(*this, row->config);

  BoxInfo.HasPing = row->HasPing;
  BoxInfo.HasLockBits = row->HasLockBits;
  BoxInfo.HasErase = row->HasErase;
  BoxInfo.HasFlashVerify = row->HasFlashVerify;
  BoxInfo.HasBackup = row->HasBackup;
  BoxInfo.Has2ndStage = row->Has2ndStage;
  BoxInfo.Can2ndStage = row->Can2ndStage;
  BoxInfo.HttpLoader = row->HttpLoader;
  BoxInfo.RamBase = row->RamBase;
  BoxInfo.CopyProgressMax = row->CopyProgressMax;
  BoxInfo.FlashBase = row->FlashBase;
  BoxInfo.NV_FLASHOSSIZE = row->NV_FLASHOSSIZE;
  BoxInfo.ProtectEnd = row->ProtectEnd;
  BoxInfo.BlockSize = row->BlockSize;

  // Crc32Update takes a 16-bit length, hence the chunks.
  BoxInfo.LoaderCrc = 0xFFFFFFFFu;
  for (int32_t pos = 0; pos < BoxInfo.LoaderSize; pos += kCrcChunk) {
    const int32_t n = std::min(kCrcChunk, BoxInfo.LoaderSize - pos);
    BoxInfo.LoaderCrc = Crc32Update(BoxInfo.LoaderCrc, BoxInfo.LoaderImage + pos, static_cast<uint16_t>(n));
  }

  DL_Save1.Filter = Dl_Open1.Filter;

  // The boot monitor reads the trailer most significant byte first.
  uint8_t* trailer = BoxInfo.LoaderImage + BoxInfo.LoaderSize;
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<uint8_t>(BoxInfo.LoaderCrc >> (24 - 8 * i));
}

void TForm1::EnableButtons(bool e) {
  const bool attached = LinkContext.LinkReady == LINK_ATTACHED;
  const bool work = e && attached;

  for (QMenu* menu : {Datei1, Language1, Extras1}) menu->menuAction()->setEnabled(e && !attached);

  Bt_Ping->setVisible(BoxInfo.HasPing);
  Bt_Ping->setEnabled(work);
  Bt_FlashErase->setVisible(BoxInfo.HasErase);
  Bt_FlashErase->setEnabled(work);
  Bt_Backup->setVisible(BoxInfo.HasBackup);
  Bt_Backup->setEnabled(work);
  Bt_Flash2ndStage->setVisible(BoxInfo.Has2ndStage && BoxInfo.Can2ndStage);
  Bt_Flash2ndStage->setEnabled(work);
  Bt_FlashBMon->setVisible(false);
  Bt_FlashBMon->setEnabled(false);
  Bt_Flash->setEnabled(work);

  if (Bt_StartStop->Tag == 0) {
    CB_UseNet->setEnabled(e && NetAvailable);
    ComComboBox1->setEnabled(e);
  } else {
    CB_UseNet->setEnabled(false);
    ComComboBox1->setEnabled(false);
  }

  Cb_UseNetClick(nullptr);
}

void TForm1::NVRecoverbadsectorsClick(QObject* sender) {
  if (!NVRecoverbadsectors->isChecked()) {
    if (dialogs().warningYesNo(ToQ(Lang(
            88, "This option applies to nv380pvr, nv310+ and nv9125 ONLY and has absolutely NO effect "
                "on other models!\r\n\r\nPlease use this option only if the support at norva-systems "
                "told you so.\r\n\r\nDo you really want to recover bad sectors?"))))
      NVRecoverbadsectors->setChecked(true);
  } else {
    NVRecoverbadsectors->setChecked(false);
  }
  RecoverBadSectors = NVRecoverbadsectors->isChecked();
}
