// The one place that holds the UI block protection's built-in values.
#include "ui_protect_settings.h"

namespace {

const char kKeyText[] = "Ko#UiBlk!2024";
const u8 kKeyMarker[8] = {'K', 'O', 'U', 'I', 'K', 'E', 'Y', 0};
const u8 kRecordMarker[8] = {'K', 'O', 'U', 'I', 'T', 'I', 'M', 0};

static_assert(sizeof kKeyText == 14, "the key text is 13 characters");

} // namespace

const KoUiProtectSettings &KoUiProtectGetSettings()
{
    static const KoUiProtectSettings settings{kKeyText, kKeyMarker, kRecordMarker};
    return settings;
}
