#pragma once
// Additions around LoadSettings/SaveSettings (declared in form1.h).
#include <string>

// The settings file ("reg.xml" in the working directory).
constexpr const char* kSettingsFile = "reg.xml";
// The key path of the program's settings.
constexpr const char* kSettingsKey = "\\Software\\NorvaSystems\\Tavrix";

// The controls LoadSettings sets, back to what the form gives them, and CurLang to English.
void ApplyDefaultSettings();
// Loads the settings. A store that cannot be read is reported in one error box, kept as
// "<file>.bad" so the next save does not destroy it, and the form's defaults are used.
void LoadSettingsOrDefaults();
