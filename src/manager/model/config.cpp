// The configuration object: texts, numbers and raw values of the built-in
// configuration table in the selected language.
#include <string.h>

#include "ko/model_classes.h"
#include "ko/runtime.h"

namespace vorelin {

namespace {
constexpr u32 kProductNameId = 0x0001000F;
} // namespace

char CConfig::szValue[2048];

CConfig::CConfig() : m_pStore(nullptr) {}

CConfig::CConfig(const u8 *data, u32 length) : m_pStore(nullptr)
{
    KoCfgInit(data, length, &m_pStore);
}

CConfig::~CConfig()
{
    if (m_pStore)
        KoCfgRelease(m_pStore);
}

u32 CConfig::SetLanguage(u32 language) { return KoCfgSetLangId(m_pStore, language); }

u32 CConfig::GetString(u32 id, char *text, u32 size)
{
    u32 length = size;
    return KoCfgGetString(m_pStore, id, text, &length) == KO_R_OK ? KO_R_OK : KO_R_BUFFER_TOO_SMALL;
}

const char *CConfig::GetString(u32 id, const char *defaultText)
{
    u32 length = sizeof szValue;
    return KoCfgGetString(m_pStore, id, szValue, &length) == KO_R_OK ? szValue : defaultText;
}

// Wide texts are not supported.
u32 CConfig::GetString(u32, wchar_t *, u32) { return KO_R_OK; }

const wchar_t *CConfig::GetString(u32, const wchar_t *) { return nullptr; }

u32 CConfig::GetU4(u32 id, u32 *value) const { return KoCfgGetU4(m_pStore, id, value); }

u32 CConfig::GetU4(u32 id, u32 defaultValue) const
{
    u32 value = 0;
    return KoCfgGetU4(m_pStore, id, &value) == KO_R_OK ? value : defaultValue;
}

u32 CConfig::GetValue(u32 id, u8 *data, u32 *length)
{
    return KoCfgGetValue(m_pStore, id, data, length);
}

u32 CConfig::GetProductLanguage(u32 *language)
{
    char name[128];
    KO_TRY(GetString(kProductNameId, name, sizeof name));
    return KoOsGetLanguage(language);
}

// The language is not stored: the product name must be readable, and the
// answer is then "not supported".
u32 CConfig::SaveProductLanguage(u32)
{
    char name[128];
    KO_TRY(GetString(kProductNameId, name, sizeof name));
    return KO_R_GENERAL;
}

} // namespace vorelin
