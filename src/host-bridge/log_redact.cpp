/* What the log may show of a request or a reply. The log ring is readable by
 * other programs of the user, so PINs, the data a page hands in and the
 * payloads of replies (decrypted data, file contents) appear only as their
 * lengths. */
#include <string.h>

#include <string>

#include "host_internal.h"
#include "json_facade.h"

namespace ko::host {

namespace {

/* Members that only name things or carry small numbers; shown whole. */
const char *const kShownMembers[] = {
    "Type",      "TabID",   "KeySn",  "PinType",  "CertType", "KeyLimit",
    "CertUsage", "HashAlg", "CertDn", "FileName", "End",      "EffectiveDataTag",
};
/* Longest text shown of such a member. */
constexpr size_t kShownRoom = 256;
/* The code part of a result string, and the marker of a payload behind it. */
constexpr size_t kCodeChars = 8;
constexpr char kPayloadMark[] = "---";

bool Shown(const char *name)
{
    for (const char *shown : kShownMembers)
        if (strcmp(name, shown) == 0)
            return true;
    return false;
}

std::string Length(size_t n) { return "(" + std::to_string(n) + " characters)"; }

} // namespace

std::string RedactedForLog(KoJsonHandle hDocument)
{
    std::string out;
    ko::json::ForEachMember(hDocument, [&](const char *name, const char *text, size_t length) {
        if (!out.empty())
            out += ' ';
        out += name;
        out += '=';
        if (!text)
            out += "(not a string)";
        else if (Shown(name))
            out.append(text, length < kShownRoom ? length : kShownRoom);
        else if (strcmp(name, "StringResult") == 0 && length >= kCodeChars) {
            out.append(text, kCodeChars);
            const size_t mark = sizeof kPayloadMark - 1;
            if (length >= kCodeChars + mark && memcmp(text + kCodeChars, kPayloadMark, mark) == 0)
                out += kPayloadMark + Length(length - kCodeChars - mark);
        } else
            out += Length(length);
    });
    return out;
}

std::string RedactedForLog(const char *pszText)
{
    if (!pszText)
        return std::string();
    KoJsonDoc *doc = nullptr;
    const size_t length = strlen(pszText);
    if (ko::json::Parse(pszText, length, &doc) != KO_R_OK)
        return "(" + std::to_string(length) + " bytes, not JSON)";
    const std::string text = RedactedForLog(doc);
    KoJsonFree(&doc);
    return text;
}

} // namespace ko::host
