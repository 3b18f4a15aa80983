// The five settings, the check of the stored PC address and the box address proposal.
#include "app/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <cerrno>
#include <cstring>

#include "app/addresses.h"
#include "app/form1.h"
#include "platform/reg_store.h"
#include "texts/lang.h"

namespace {

// True once an unreadable store could not be set aside: saving would then overwrite the
// only copy of the user's file.
bool gKeepStore = false;

QString fromStore(const std::string& value) { return QString::fromUtf8(value); }
std::string toStore(const QString& text) { return text.toStdString(); }

}  // namespace

void LoadSettings() {
  CurLang = 0;
  RegStore store(KEY_READ_MASK, kSettingsFile);
  store.setRootKey(HKEY_CURRENT_USER);
  if (!store.openKey(kSettingsKey, false)) return;

  std::string value = store.readString("ComPort");
  if (!value.empty()) Form1->ComComboBox1->setCurrentIndex(Form1->ComComboBox1->findText(fromStore(value)));

  value = store.readString("UseNetwork");
  if (!value.empty()) Form1->CB_UseNet->setChecked(value == "True");

  value = store.readString("PCIP");
  if (!value.empty()) Form1->PcIP->setText(fromStore(value));

  value = store.readString("BoxIP");
  if (!value.empty()) Form1->BoxIP->setText(fromStore(value));

  value = store.readString("Language");
  if (!value.empty()) {
    for (size_t row = 0; row < LangTable.size(); ++row) {
      const char* code = LangTable[row].empty() ? nullptr : LangTable[row][0];
      if (code && value == code) CurLang = static_cast<uint8_t>(row);
    }
  }
  store.closeKey();
}

void SaveSettings() {
  if (gKeepStore) return;
  RegStore store(KEY_WRITE_MASK, kSettingsFile);
  store.setRootKey(HKEY_CURRENT_USER);
  if (!store.openKey(kSettingsKey, true)) return;

  // A value that is not written keeps what the store held: emptying a field by hand does
  // not forget the stored address.
  const QString port = Form1->ComComboBox1->currentText();
  if (!port.isEmpty()) store.writeString("ComPort", toStore(port));
  store.writeString("UseNetwork", Form1->CB_UseNet->isChecked() ? "True" : "False");
  if (!Form1->PcIP->text().isEmpty()) store.writeString("PCIP", toStore(Form1->PcIP->text()));
  if (!Form1->BoxIP->text().isEmpty()) store.writeString("BoxIP", toStore(Form1->BoxIP->text()));
  if (CurLang < LangTable.size() && !LangTable[CurLang].empty()) {
    const char* code = LangTable[CurLang][0];
    if (code && *code) store.writeString("Language", code);
  }
  store.closeKey();
}

void ApplyDefaultSettings() {
  Form1->ComComboBox1->setCurrentIndex(-1);
  Form1->CB_UseNet->setChecked(false);
  Form1->PcIP->clear();
  Form1->BoxIP->clear();
  CurLang = 0;
}

void LoadSettingsOrDefaults() {
  gKeepStore = false;
  try {
    LoadSettings();
  } catch (const RegistryError& e) {
    // A damaged file must not leave the window half-built: start as on a first run.
    ApplyDefaultSettings();
    const std::string bad = std::string(kSettingsFile) + ".bad";
    std::string text = std::string(e.what()) + "\n\nTavrix starts with its default settings. ";
    if (RegStore::quarantine(kSettingsFile)) {
      text += "The unreadable file was kept as \"" + bad + "\".";
    } else {
      const int err = errno;
      gKeepStore = true;
      text += "The file could not be kept as \"" + bad + "\" (" + std::strerror(err) +
              "), so the settings of this run will not be saved.";
    }
    Form1->dialogs().error(QString::fromStdString(text));
  }
}

void CheckStoredPcIP() {
  if (Form1->CBox_IPs->findText(Form1->PcIP->text()) < 0) {
    Form1->PcIP->clear();
    Form1->BoxIP->clear();
    Form1->CBox_IPs->setCurrentIndex(-1);
  }
}

void TForm1::CBox_IPsSelect(QObject* sender) {
  if (CBox_IPs->currentIndex() < 0) return;
  PcIP->setText(CBox_IPs->currentText());
  BoxIP->setText(QString::fromStdString(DeriveBoxIP(PcIP->text().toStdString())));
}
