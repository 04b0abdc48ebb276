// The fixed values that the UI client and the UI prompt server share to
// protect the UI block. Both programs link this one definition, so they can
// never disagree; change them here only, and for both at once.
#pragma once

#include <ko/base.h>

struct KoUiProtectSettings {
    const char *keyText;    // 13 characters, hashed as 13 bytes
    const u8 *keyMarker;    // 7 letters and a zero, hashed as 8 bytes
    const u8 *recordMarker; // 7 letters and a zero, leads the time record
};

const KoUiProtectSettings &KoUiProtectGetSettings();
