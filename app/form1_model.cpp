// The model table's use: GetLoader, the button rules and the bad-sector option.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/box_info.h"
#include "app/form1.h"
#include "app/model_table.h"
#include "link/context.h"
#include "texts/lang.h"

// Turns a box model's table row into the state the rest of the window works from. GetLoader copies
// the loader image and the model's figures into BoxInfo, and an unknown model throws before
// anything is changed. EnableButtons then reads those flags together with the link state, so it
// shows the right buttons only after GetLoader has run. The bad-sector choice is kept in
// RecoverBadSectors and reaches a loader only through the next GetLoader.
void TForm1::GetLoader(const std::string& boxType) {
  const ModelRow* row = FindModel(boxType);
  if (!row) throw std::invalid_argument("no loader for the box model \"" + boxType + "\"");

  Dl_Open1.Filter = QString::fromLatin1(row->filter);
  // The configuration is written into this copy, so the table's row stays as it was for the next
  // call.
  std::memcpy(BoxInfo.LoaderImage, row->image, static_cast<size_t>(row->imageSize));
  BoxInfo.LoaderSize = row->imageSize;
  if (row->config != ConfigAddress::kNone) {
    const std::string address =
        row->config == ConfigAddress::kBoxIpWhenNet && !CB_UseNet->isChecked()
            ? std::string("127.0.0.1")
            : FromQ(BoxIP->text());
    WriteLoaderConfig(BoxInfo.LoaderImage, BoxInfo.LoaderSize, address, RecoverBadSectors);
  }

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

  DL_Save1.Filter = Dl_Open1.Filter;
  WriteLoaderTrailer(BoxInfo);
}

void TForm1::EnableButtons(bool e) {
  const bool attached = LinkContext.LinkReady == LINK_ATTACHED;
  const bool work = e && attached;

  // Menus and work buttons exclude each other: e true while attached gives buttons but no menus, e
  // false disables both.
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

  // A nonzero Tag marks a running connection, whose port and network choice stay locked even when
  // e is true.
  if (Bt_StartStop->Tag == 0) {
    CB_UseNet->setEnabled(e && NetAvailable);
    ComComboBox1->setEnabled(e);
  } else {
    CB_UseNet->setEnabled(false);
    ComComboBox1->setEnabled(false);
  }

  // setEnabled emits no click, so the handler is called directly.
  Cb_UseNetClick(nullptr);
}

// The menu binding has already undone Qt's flip, so the mark read here is the one from before the
// click. Setting it needs a yes; clearing it asks nothing.
void TForm1::NVRecoverbadsectorsClick(QObject* sender) {
  if (!NVRecoverbadsectors->isChecked()) {
    if (dialogs().warningYesNo(ToQ(Lang(
            88,
            "This option applies to nv380pvr, nv310+ and nv9125 ONLY and has absolutely NO effect "
            "on other models!\r\n\r\nPlease use this option only if the support at norva-systems "
            "told you so.\r\n\r\nDo you really want to recover bad sectors?"))))
      NVRecoverbadsectors->setChecked(true);
  } else {
    NVRecoverbadsectors->setChecked(false);
  }
  RecoverBadSectors = NVRecoverbadsectors->isChecked();
}
