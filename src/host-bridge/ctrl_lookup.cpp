/* The lookups every control function relies on: a key by its serial
 * number, a key pair by the subject DN of its certificate or by its public
 * key. The control API always works on application 0 of a slot, whose
 * handle is the slot id. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctrl_dn_cache.h"
#include "host_internal.h"
#include "ko/cert.h"
#include "ko/runtime.h"
#include "ko/slot.h"

namespace {

/* Parts FormatDn sorts; a longer DN keeps its rest in the last part. */
constexpr size_t kMaxDnParts = 128;
/* Room of the first read of a certificate. */
constexpr u32 kCertFirstRead = 4096;
/* Key specs in the order a container is walked: signature, then encryption. */
constexpr u32 kKeySpecs[] = {2, 1};

/* The keys present. A key being plugged in that does not connect yet fails
 * the listing but not the lookup on the other keys; *listing keeps its code
 * for when nothing else matches (the key asked for may be that one). */
u32 ListSlots(u32 *slots, u32 *count, u32 *listing)
{
    KO_TRY(ko::host::ListPresentSlots(slots, count, listing));
    return KO_R_OK;
}

/* Does text hold rdn as a whole part: starting at its beginning or after a
 * ',', ending at its end or before a ','? */
bool HoldsPart(const std::string &text, const std::string &rdn)
{
    if (rdn.empty())
        return false;
    for (size_t at = text.find(rdn); at != std::string::npos; at = text.find(rdn, at + 1)) {
        const size_t end = at + rdn.size();
        if ((at == 0 || text[at - 1] == ',') && (end == text.size() || text[end] == ','))
            return true;
    }
    return false;
}

/* Removes every occurrence of what from text. */
void RemoveAll(std::string &text, const char *what)
{
    const size_t n = strlen(what);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, n);
}

/* The public-key fields of a record: numbers are compared over the key
 * length, which must fit its field. */
bool SameBytes(const u8 *a, const u8 *b, u32 length, u32 room)
{
    return length <= room && memcmp(a, b, length) == 0;
}

bool SameExponent(const BlkPubKeyTag &a, const BlkPubKeyTag &b)
{
    if (a.m_u4ELen > sizeof a.m_u1E || b.m_u4ELen > sizeof b.m_u1E)
        return false;
    if (a.m_u4ELen == b.m_u4ELen && memcmp(a.m_u1E, b.m_u1E, a.m_u4ELen) == 0)
        return true;
    // A token keeps 65537 in four bytes, a certificate in three.
    return a.m_u4ELen == 4 && b.m_u4ELen == 3 && memcmp(a.m_u1E + 1, b.m_u1E, 3) == 0;
}

} // namespace

extern "C" {

u32 CtrlFindSlotBySn(const char *pszSerial, u32 *pu4SlotId)
{
    if (!pszSerial || !pu4SlotId)
        return KO_R_INVALID_ARG;
    u32 slots[KO_SLOT_MAX], count = 0, listing = KO_R_OK;
    KO_TRY(ListSlots(slots, &count, &listing));
    const size_t wanted = strlen(pszSerial);
    u32 lastRead = KO_R_OK;
    for (u32 i = 0; i < count; ++i) {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        lastRead = XSlotGetTokenInfo(slots[i], &info);
        if (lastRead != KO_R_OK) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "Failed to read token info SlotId = %d, u4Result = %08x", (int)slots[i],
                    lastRead);
            continue;
        }
        if (info.u4SerialNumberLen == wanted && wanted <= sizeof info.szSerialNumber &&
            memcmp(info.szSerialNumber, pszSerial, wanted) == 0) {
            *pu4SlotId = slots[i];
            return KO_R_OK;
        }
    }
    // No match: the last slot's read failure, or else the key that did not
    // connect, tells more than "not found".
    if (lastRead != KO_R_OK)
        return lastRead;
    return listing != KO_R_OK ? listing : KO_R_NOT_FOUND;
}

u32 CtrlKeyPairTraverse(PFN_CtrlKeyPairVisitor pfnVisitor, void *pContext, u32 *pu4SlotId,
                        u32 *pu4CntHandle, u32 *pu4KeySpec)
{
    if (!pfnVisitor)
        return KO_R_INVALID_ARG;
    u32 slots[KO_SLOT_MAX], count = 0, listing = KO_R_OK;
    KO_TRY(ListSlots(slots, &count, &listing));
    for (u32 i = 0; i < count; ++i) {
        u32 handles[KO_SLOT_MAX], n = KO_SLOT_MAX;
        if (XSlotCntList(slots[i], handles, &n) != KO_R_OK)
            continue;
        for (u32 c = 0; c < n && c < KO_SLOT_MAX; ++c) {
            for (u32 spec : kKeySpecs) {
                if (pfnVisitor(handles[c], spec, pContext) != KO_R_OK)
                    continue;
                if (pu4SlotId)
                    *pu4SlotId = slots[i];
                if (pu4CntHandle)
                    *pu4CntHandle = handles[c];
                if (pu4KeySpec)
                    *pu4KeySpec = spec;
                return KO_R_OK;
            }
        }
    }
    return listing != KO_R_OK ? listing : KO_R_NOT_FOUND;
}

u32 CtrlReadKeyPairCert(u32 u4CntHandle, u32 u4KeySpec, std::vector<u8> *cert)
{
    // Most certificates fit the first read; a larger one is read again at
    // the size the key reported. (The DN lookups read every certificate on
    // every key, so each transaction saved counts.)
    cert->resize(kCertFirstRead);
    u32 length = kCertFirstRead;
    u32 rv = XSlotCntReadCert(u4CntHandle, u4KeySpec, cert->data(), &length);
    if (rv == KO_R_SLOT_TOO_SMALL && length > kCertFirstRead) {
        cert->resize(length);
        rv = XSlotCntReadCert(u4CntHandle, u4KeySpec, cert->data(), &length);
    }
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    cert->resize(length);
    return KO_R_OK;
}

u32 CtrlGetKeyPairDn(u32 u4CntHandle, u32 u4KeySpec, char *pszDn, u32 *pu4Size)
{
    std::vector<u8> cert;
    KO_TRY(CtrlReadKeyPairCert(u4CntHandle, u4KeySpec, &cert));
    BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Level = 2;
    KO_TRY(KoCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 0, &info));
    KO_TRY(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, pszDn, pu4Size));
    return KO_R_OK;
}

void FormatDn(char *pszDn)
{
    if (!pszDn)
        return;
    // Spaces around '=' do not count.
    std::string text;
    for (const char *p = pszDn; *p; ++p) {
        if (*p == '=') {
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            text += '=';
            while (p[1] == ' ')
                ++p;
        } else {
            text += *p;
        }
    }
    RemoveAll(text, "OID.");
    RemoveAll(text, "oid.");
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos || parts.size() + 1 == kMaxDnParts) {
            if (comma != std::string::npos)
                KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "FormatDn()->token buffer too small!");
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    std::sort(parts.begin(), parts.end(), [](const std::string &a, const std::string &b) {
        return strcmp(a.c_str(), b.c_str()) > 0;
    });
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            joined += ',';
        joined += parts[i];
    }
    // Never longer than the input: spaces and prefixes only go.
    memcpy(pszDn, joined.c_str(), joined.size() + 1);
}

u32 CtrlKeyPairCmpDn(u32 u4CntHandle, u32 u4KeySpec, void *pszDn)
{
    const char *wantedText = static_cast<const char *>(pszDn);
    if (!wantedText || wantedText[0] == '\0')
        return KO_R_NOT_FOUND;
    if (strnlen(wantedText, kKoDnRoom) >= kKoDnRoom)
        return KO_FAIL(KO_R_INVALID_ARG); // longer than the comparison takes
    std::vector<char> certDn(kKoDnRoom, '\0');
    u32 size = kKoDnRoom;
    const u32 rv = CtrlGetKeyPairDn(u4CntHandle, u4KeySpec, certDn.data(), &size);
    if (rv != KO_R_OK)
        return rv;
    std::vector<char> wanted(wantedText, wantedText + strlen(wantedText) + 1);
    FormatDn(certDn.data());
    FormatDn(wanted.data());
    const std::string have(certDn.data());
    // Every RDN asked for must be one of the certificate's, in any order.
    const std::string asked(wanted.data());
    size_t start = 0;
    for (;;) {
        const size_t comma = asked.find(',', start);
        const size_t end = comma == std::string::npos ? asked.size() : comma;
        if (!HoldsPart(have, asked.substr(start, end - start)))
            return KO_R_NOT_FOUND;
        if (comma == std::string::npos)
            return KO_R_OK;
        start = comma + 1;
    }
}

u32 KoAsymPublicPkeyCmp(const BlkPubKeyTag *a, const BlkPubKeyTag *b)
{
    if (!a || !b || a->m_u4AlgId != b->m_u4AlgId || a->m_u4ModLen != b->m_u4ModLen)
        return KO_R_NOT_FOUND;
    const u32 n = a->m_u4ModLen;
    bool same;
    if (a->m_u4AlgId == KO_ASYM_RSA)
        same = SameBytes(a->m_u1N, b->m_u1N, n, sizeof a->m_u1N) && SameExponent(*a, *b);
    else if (a->m_u4AlgId == KO_ASYM_SM2)
        same = SameBytes(a->m_u1Sm2X, b->m_u1Sm2X, n, sizeof a->m_u1Sm2X) &&
               SameBytes(a->m_u1Sm2Y, b->m_u1Sm2Y, n, sizeof a->m_u1Sm2Y);
    else
        same = SameBytes(a->m_u1EccX, b->m_u1EccX, n, sizeof a->m_u1EccX) &&
               SameBytes(a->m_u1EccY, b->m_u1EccY, n, sizeof a->m_u1EccY);
    return same ? KO_R_OK : KO_R_NOT_FOUND;
}

u32 CtrlKeyPairCmpPubKey(u32 u4CntHandle, u32 u4KeySpec, void *pblkCertKey)
{
    BlkPubKeyTag tokenKey;
    memset(&tokenKey, 0, sizeof tokenKey);
    KO_TRY(XSlotCntReadPubKey2(u4CntHandle, u4KeySpec, &tokenKey));
    const u32 rv = KoAsymPublicPkeyCmp(&tokenKey, static_cast<const BlkPubKeyTag *>(pblkCertKey));
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    return rv;
}

} // extern "C"
