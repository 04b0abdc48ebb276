/* Member and result helpers of the command handlers: decimal and
 * hexadecimal numbers, Base64 both ways, the "||" list form and the result
 * string. */
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "ko/base64.h"
#include "ko/runtime.h"
#include "wiped.h"

namespace {

constexpr u32 kBadNumber = 0xFFFFFFFFu;
/* Digits of a number member (after a hexadecimal member's prefix). */
constexpr size_t kMaxDigits = 9;
/* Items of a NUL-separated list that CtrlFormatStringList joins. */
constexpr u32 kMaxListItems = 257;

int DigitValue(char c, u32 base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The first min(count, length) characters as a number; positions count from
 * the last character taken, in 32-bit unsigned arithmetic. */
u32 ParseNumber(const char *text, u32 count, u32 base)
{
    if (!text)
        return kBadNumber;
    const size_t length = strnlen(text, kMaxDigits + 1);
    if (length == 0 || length > kMaxDigits)
        return kBadNumber;
    const size_t taken = count < length ? count : length;
    u32 value = 0;
    for (size_t i = 0; i < taken; ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0)
            return kBadNumber;
        value += static_cast<u32>(digit) *
                 Power(static_cast<int>(base), static_cast<int>(taken - 1 - i));
    }
    return value;
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '+' || c == '=';
}

} // namespace

extern "C" {

u32 Power(int iBase, int iExponent)
{
    if (iExponent > 9)
        return 0;
    u32 value = 1;
    for (int i = 0; i < iExponent; ++i)
        value *= static_cast<u32>(iBase);
    return value;
}

u32 StringToU4(const char *pszText, u32 u4Count) { return ParseNumber(pszText, u4Count, 10); }

u32 StringToU4Hex(const char *pszText, u32 u4Count) { return ParseNumber(pszText, u4Count, 16); }

u32 CtrlBinary2Base64Str(const u8 *pu1Data, u32 u4Length, char **ppszText)
{
    if (!pu1Data || !ppszText)
        return 0xFFFFFFFFu;
    const u64 room = (static_cast<u64>(u4Length) + 2) / 3 * 4 + 1;
    if (room > 0xFFFFFFFFu)
        return KO_FAIL(0xFFFFFFFFu);
    char *text = nullptr;
    if (KoMemAlloc(&text, nullptr, static_cast<u32>(room)) != KO_R_OK)
        return 0xFFFFFFFFu;
    KoBase64Encode(pu1Data, u4Length, text, static_cast<u32>(room));
    *ppszText = text;
    return KO_R_OK;
}

u32 CtrlIsBase64(const char *pszText)
{
    if (!pszText)
        return 0;
    size_t length = 0;
    for (; pszText[length]; ++length)
        if (!IsBase64Char(pszText[length]))
            return 0;
    return length % 4 == 0 ? 1u : 0u;
}

u32 CtrlBase64Str2Binary(const char *pszText, u8 **ppu1Data, u32 *pu4Length)
{
    *ppu1Data = nullptr;
    *pu4Length = 0;
    if (!pszText)
        return KO_R_OK; // an absent optional member
    if (!CtrlIsBase64(pszText))
        return KO_R_BAD_DATA;
    const size_t length = strlen(pszText);
    if (length >= 0xFFFFFFFFu)
        return KO_R_BAD_DATA;
    u8 *data = nullptr;
    const size_t room = length / 4 * 3 + 1;
    KO_TRY(KoMemAlloc(&data, nullptr, static_cast<u32>(room)));
    const u32 decoded = KoBase64Decode(pszText, static_cast<u32>(length), data);
    // Padding anywhere but at the end of the last group passes the character
    // check, but decoders read such text in different ways, so the bytes
    // would not be sure to be those meant: the decoder refuses it (0 bytes).
    if (decoded == 0 && length != 0) {
        ko::host::FreeWiped(&data, room); // it may have decoded a part
        return KO_R_BAD_DATA;
    }
    *ppu1Data = data;
    *pu4Length = decoded;
    return KO_R_OK;
}

u32 CtrlFormatStringList(char *pszList, char *pszOut, u32 *pu4Size)
{
    if (!pszList || !pszOut || !pu4Size)
        return KO_R_INVALID_ARG;
    std::vector<std::pair<const char *, size_t>> items;
    u64 needed = 0;
    for (const char *p = pszList; *p;) {
        if (items.size() == kMaxListItems)
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL); // never cut a list silently
        const size_t n = strlen(p);
        items.emplace_back(p, n);
        needed += n;
        p += n + 1;
    }
    if (!items.empty())
        needed += 2 * (items.size() - 1) + 1;
    if (needed > *pu4Size)
        return KO_R_BUFFER_TOO_SMALL;
    if (items.empty()) {
        *pu4Size = 0;
        return KO_R_OK;
    }
    // Built aside first: the list and the output may be one buffer.
    std::string joined;
    joined.reserve(static_cast<size_t>(needed));
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            joined += "||";
        joined.append(items[i].first, items[i].second);
    }
    memcpy(pszOut, joined.c_str(), joined.size() + 1);
    *pu4Size = static_cast<u32>(needed);
    return KO_R_OK;
}

u32 ctrl_json_get_param_u4(KoJsonHandle hDocument, const char *pszName, u32 *pu4Value)
{
    const char *text = nullptr;
    KO_TRY(KoJsonGetAttrString(hDocument, pszName, &text));
    // The first two characters are the "0x" prefix and are not examined.
    const size_t length = strlen(text);
    *pu4Value = length < 2 ? 0xFFFFFFFFu : StringToU4Hex(text + 2, static_cast<u32>(length - 2));
    return KO_R_OK;
}

u32 ctrl_json_get_param_bindata(KoJsonHandle hDocument, const char *pszName, u8 **ppu1Data,
                                u32 *pu4Length)
{
    const char *text = nullptr;
    KO_TRY(KoJsonGetAttrString(hDocument, pszName, &text));
    KO_TRY(CtrlBase64Str2Binary(text, ppu1Data, pu4Length));
    return KO_R_OK;
}

u32 ctrl_format_ret(u32 u4Code, const char *pszText, char **ppszResult)
{
    if (u4Code == KO_R_OK && pszText)
        return PlatformGetRetData(KO_R_OK, pszText, static_cast<u32>(strlen(pszText)) + 1,
                                  ppszResult);
    PlatformGetRetData(u4Code, "", 1, ppszResult);
    return u4Code;
}

u32 IsDoubleCert(u32 u4CertType) { return u4CertType >= 3 && u4CertType <= 5 ? 1u : 0u; }

KO_API u32 PlatformGetRetData(u32 u4Code, const char *pszPayload, u32 u4PayloadSize,
                              char **ppszResult)
{
    if (!ppszResult)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u64 room = u4Code != KO_R_OK ? 256 : static_cast<u64>(u4PayloadSize) + 256;
    if (room > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_NO_MEMORY);
    char *result = nullptr;
    const u32 rv = KoMemAlloc(&result, nullptr, static_cast<u32>(room));
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // "%08X" of the code, and on success "---" and the payload, bounded by
    // the block (its last byte stays the NUL). Written directly: this runs
    // for every request.
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i)
        result[i] = kHex[(u4Code >> (28 - 4 * i)) & 0xF];
    if (u4Code == KO_R_OK) {
        memcpy(result + 8, "---", 3);
        const size_t at = 11;
        if (pszPayload)
            memcpy(result + at, pszPayload,
                   strnlen(pszPayload, static_cast<size_t>(room) - 1 - at));
    }
    *ppszResult = result;
    return KO_R_OK;
}

} // extern "C"
