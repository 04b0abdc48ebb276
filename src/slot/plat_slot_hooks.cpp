/* The product's slot hooks around containers and signing: container
 * housekeeping before a create, removal of superseded certificates after a
 * write, the XML sign-data parser, the PIN policy triples and the signature
 * length. The container hooks run inside the caller's transaction and call
 * the slot's token operations directly. */
#include <string.h>
#include <strings.h>

#include <vector>

#include "ko/cert.h"
#include "ko/driver.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "ko/xml.h"
#include "slot_cnt_common.h"

namespace {

// Cleans up containers around a create or a certificate write, turns XML sign data into display
// text, and answers questions about policies and signature lengths. The container functions split
// a packed handle into slot, application and container, fetch the slot's record and call the token
// operations held in it. They take no lock and begin no transaction, so the caller has to hold one
// throughout. Sign data that does not parse is handed back as plain data with a success code, and
// a policy lookup whose source fails also reports success. Such fallbacks leave a trace in the log
// but not in the result.
constexpr u32 kHookListMax = 128;
// A token that reports this value as its container limit switches off the housekeeping in
// PlatformCntCreateHook.
constexpr u32 kNoLimit = 0xFFFFFFFFu;
constexpr u32 kMaxRows = 32;
// Scopes for pfnTokenCntDelete. The pair scopes follow the key spec that was compared: 0x32 goes
// with spec 2 and 0x31 with spec 1.
constexpr u32 kDeleteAll = 0x33u;
constexpr u32 kDeleteSignPair = 0x32u;
constexpr u32 kDeleteExchPair = 0x31u;
const char kDefaultUserId[] = "1234567812345678"; // GM/T 0009

/* The slot record without a transaction: the caller holds one. */
u32 FetchSlotRecord(u32 slot, BlkSlotTag **rec)
{
    *rec = nullptr;
    u32 size = 0;
    const u32 rv = DrvGet(slot, DRV_TAG_SLOT_RECORD, rec, &size);
    // A lookup that succeeds without giving a record is turned into an error, so callers can use
    // the record without a null check.
    if (rv != KO_R_OK || !*rec)
        return KO_FAIL(rv != KO_R_OK ? rv : KO_R_SLOT_BAD_SLOT);
    return KO_R_OK;
}

/* The application's container indexes, at most kHookListMax of them. */
u32 ListIndexes(TokenOps &ops, u32 slot, u32 app, u32 *list, u32 *count)
{
    *count = kHookListMax;
    // The count goes in as the capacity of list and comes back as the number of containers.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntList, slot, app, list, count));
    // Keeps the loops here and in the callers inside the 128 entries should the token report more:
    // 130 becomes 128.
    if (*count > kHookListMax)
        *count = kHookListMax;
    // Leaves the 16 bits that a container handle carries, so an entry of 0x00010005 compares equal
    // to container 5.
    for (u32 i = 0; i < *count; ++i)
        list[i] &= 0xFFFFu;
    return KO_R_OK;
}

bool HasCert(const BlkCntAttrTag &attr)
{
    // The flags of both keys are merged first, so a certificate on either key is enough.
    return ((attr.m_blkSignKey.m_u4ExistFlag | attr.m_blkExchKey.m_u4ExistFlag) &
            KO_CNT_HAS_CERT) != 0;
}

bool NameIs(const BlkCntAttrTag &attr, const char *name)
{
    // The stored name may fill its field without a terminator. The copy gets one in its last byte,
    // so strcmp cannot run past the field.
    char stored[sizeof attr.m_szName];
    memcpy(stored, attr.m_szName, sizeof stored);
    stored[sizeof stored - 1] = '\0';
    return strcmp(stored, name) == 0;
}

/* ---- Sign-data parsing ---- */

bool NameEq(void *element, const char *name)
{
    const char *n = nullptr;
    // A name that cannot be read counts as no match rather than as an error. Case is ignored, so
    // "d" is accepted for "D".
    return KoXmlGetClassName(element, &n) == KO_R_OK && n && strcasecmp(n, name) == 0;
}

u32 Children(void *node, std::vector<void *> &out)
{
    // The first call asks for the count and the second fills the vector. Without children the
    // second call is skipped and out ends up empty.
    u32 count = 0;
    KO_TRY(KoXmlGetChildren(node, nullptr, &count));
    out.assign(count, nullptr);
    if (count != 0)
        KO_TRY(KoXmlGetChildren(node, out.data(), &count));
    out.resize(count);
    return KO_R_OK;
}

void Append(char *display, u32 room, const char *text)
{
    // The display must already hold a NUL within room, otherwise the subtraction below would wrap
    // around. Text that does not fit is cut without an error: with room 8 and "abcde" stored, 8 -
    // 1 - 5 leaves 2, so "xyz" adds "xy".
    const u32 used = KoStrnlen(display, room);
    const u32 n = KoStrnlen(text, 0xFFFFFFFFu);
    const u32 take = n < room - 1 - used ? n : room - 1 - used;
    memcpy(display + used, text, take);
    display[used + take] = '\0';
}

/* Walks T > D > M > (k, v) and builds the display text. */
u32 ParseRows(void *doc, char *display, u32 room)
{
    void *root = nullptr;
    KO_TRY(KoXmlGetSingleChild(doc, "T", &root));
    if (!root)
        KO_TRY(KoXmlGetSingleChild(doc, "t", &root));
    if (!root)
        return KO_FAIL(KO_R_XML_NO_ROOT);
    u32 count = 0;
    KO_TRY(KoXmlGetChildren(root, nullptr, &count));
    // The limit counts the root's children of whatever name, so 33 of them are refused even if few
    // are "D".
    if (count > kMaxRows)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    if (count == 0)
        return KO_FAIL(KO_R_SLOT_BAD_STATE);
    std::vector<void *> groups;
    KO_TRY(Children(root, groups));
    for (void *group : groups) {
        // Foreign elements beside the groups are skipped. Inside a group the rules are strict, and
        // anything but an "M" fails the whole parse.
        if (!NameEq(group, "D"))
            continue;
        std::vector<void *> lines;
        KO_TRY(Children(group, lines));
        if (lines.empty())
            return KO_FAIL(KO_R_SLOT_BAD_STATE);
        for (void *line : lines) {
            if (!NameEq(line, "M"))
                return KO_FAIL(KO_R_SLOT_BAD_STATE);
            std::vector<void *> cells;
            KO_TRY(Children(line, cells));
            if (cells.size() < 2)
                return KO_FAIL(KO_R_SLOT_BAD_STATE);
            const char *key = nullptr, *value = nullptr;
            bool haveKey = false, haveValue = false;
            // Cells may come in either order and others are ignored. If "k" or "v" is repeated,
            // the last one wins.
            for (void *cell : cells) {
                const bool isKey = NameEq(cell, "k"), isValue = NameEq(cell, "v");
                if (!isKey && !isValue)
                    continue;
                const char *text = nullptr;
                KO_TRY(KoXmlGetText(cell, &text));
                if (isKey) {
                    // An element without text counts as present and empty; a missing element is
                    // what fails the line further down.
                    key = text ? text : "";
                    haveKey = true;
                } else {
                    value = text ? text : "";
                    haveValue = true;
                }
            }
            if (!haveKey || !haveValue)
                return KO_FAIL(KO_R_SLOT_BAD_STATE);
            // Key and value are joined without a separator, so "Sum:" and "5" give "Sum:5<BR>".
            Append(display, room, key);
            Append(display, room, value);
            Append(display, room, "<BR>");
        }
    }
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PlatformCertSameSubject(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                            const u8 *pu1Cert, u32 u4CertLen, PFN_KoMemCompare pfnCompare)
{
    BlkSlotTag *rec = nullptr;
    // Each failure in this function gives 0, "not the same", so the caller deletes nothing on the
    // strength of a certificate it could not read or parse.
    if (FetchSlotRecord(u4SlotId, &rec) != KO_R_OK)
        return 0;
    TokenOps &ops = rec->blkTokenOps;
    u32 storedLen = 0;
    // Reading without a buffer asks for the length; the second read below fetches the bytes.
    u32 rv = KO_CALL_ENTRY(ops, pfnTokenCntReadCert, u4SlotId, u4AppId, u4CntId, u4KeySpec, nullptr,
                           &storedLen);
    if (rv != KO_R_OK || storedLen == 0) {
        KO_LOG_RESULT(rv != KO_R_OK ? rv : KO_R_SLOT_NO_CERT);
        return 0;
    }
    u8 *stored = nullptr;
    if (KoMemAlloc(reinterpret_cast<void **>(&stored), nullptr, storedLen) != KO_R_OK) {
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return 0;
    }
    u32 same = 0;
    u32 room = storedLen;
    rv = KO_CALL_ENTRY(ops, pfnTokenCntReadCert, u4SlotId, u4AppId, u4CntId, u4KeySpec, stored,
                       &room);
    // A second read that reports more than was allocated is rejected, since the parser would
    // otherwise run past the buffer.
    if (rv == KO_R_OK && room > storedLen)
        rv = KO_R_BAD_DATA;
    // Both start as null because the frees at the end run on each path from here, including those
    // where an allocation did not take place.
    BlkCertInfoTag *a = nullptr, *b = nullptr;
    if (rv == KO_R_OK)
        rv = KoMemAlloc(reinterpret_cast<void **>(&a), nullptr, sizeof(BlkCertInfoTag));
    if (rv == KO_R_OK)
        rv = KoMemAlloc(reinterpret_cast<void **>(&b), nullptr, sizeof(BlkCertInfoTag));
    if (rv == KO_R_OK) {
        a->m_u4Level = 1;
        b->m_u4Level = 1;
        rv = KoCertParse(stored, room, nullptr, 0, a);
        if (rv == KO_R_OK)
            rv = KoCertParse(pu1Cert, u4CertLen, nullptr, 0, b);
    }
    if (rv == KO_R_OK) {
        // Issuer and subject must both match. Nothing else is compared, so a renewed certificate
        // with another key still counts as the same.
        same =
            pfnCompare(a->m_pu1Issuer, a->m_u4IssuerLen, b->m_pu1Issuer, b->m_u4IssuerLen) == 0 &&
                    pfnCompare(a->m_pu1Subject, a->m_u4SubjectLen, b->m_pu1Subject,
                               b->m_u4SubjectLen) == 0
                ? 1u
                : 0u;
    } else {
        KO_LOG_RESULT(rv);
    }
    KoMemFree(reinterpret_cast<void **>(&a));
    KoMemFree(reinterpret_cast<void **>(&b));
    KoMemFree(reinterpret_cast<void **>(&stored));
    return same;
}

u32 PlatformCntCreateHook(u32 u4AppHandle, const char *szCntName)
{
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    BlkSlotTag *rec = nullptr;
    KO_TRY(FetchSlotRecord(slot, &rec));
    TokenOps &ops = rec->blkTokenOps;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Size and version tell the callee which layout of the structure it is to fill.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenGetInfo, slot, &info));
    const u32 limit = info.u4TokenParam;
    if (limit == kNoLimit)
        return KO_R_OK;
    u32 list[kHookListMax];
    u32 count = 0;
    KO_TRY(ListIndexes(ops, slot, app, list, &count));
    // Housekeeping starts once the limit is reached: with a limit of 8, seven containers are left
    // alone and eight are gone through. The loop covers the whole list and does not stop when the
    // count falls below the limit.
    if (count == 0 || count < limit)
        return KO_R_OK;
    for (u32 i = 0; i < count; ++i) {
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntGetInfo, slot, app, list[i], &attr));
        // The container of the name being created is the one the caller is
        // about to write to: it stays, certificate or not.
        if (HasCert(attr) || (szCntName && NameIs(attr, szCntName)))
            continue;
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntDelete, slot, app, list[i], kDeleteAll));
    }
    return KO_R_OK;
}

u32 PlatformCntWriteCertHook(u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              written = KO_HANDLE_CNT(u4CntHandle);
    BlkSlotTag *rec = nullptr;
    KO_TRY(FetchSlotRecord(slot, &rec));
    TokenOps &ops = rec->blkTokenOps;
    u32 list[kHookListMax];
    u32 count = 0;
    KO_TRY(ListIndexes(ops, slot, app, list, &count));
    for (u32 i = 0; i < count; ++i) {
        // Indexes are compared as the handle carries them (16 bits), so the
        // container just written never matches its own certificate.
        if (list[i] == written)
            continue;
        // The two key specs are checked independently, so one container can lose its signing pair,
        // its exchange pair or both.
        if (PlatformCertSameSubject(slot, app, list[i], 2, pu1Cert, u4CertLen, KoMemCmp))
            KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntDelete, slot, app, list[i], kDeleteSignPair));
        if (PlatformCertSameSubject(slot, app, list[i], 1, pu1Cert, u4CertLen, KoMemCmp))
            KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntDelete, slot, app, list[i], kDeleteExchPair));
        // The attributes are read after the deletions so that they show what is left. A container
        // without either key is then removed whole, even if it was empty before and matched
        // nothing.
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntGetInfo, slot, app, list[i], &attr));
        if (attr.m_blkSignKey.m_u4ExistFlag == 0 && attr.m_blkExchKey.m_u4ExistFlag == 0)
            KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntDelete, slot, app, list[i], kDeleteAll));
    }
    return KO_R_OK;
}

u32 PlatformParseSignDataTypeStd(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1Data, u32 u4DataLen,
                                 BlkSignDataParseTag *pblkOut)
{
    (void)u4SlotId;
    if (!pblkOut)
        return KO_R_OK;
    BlkSignDataParseTag &out = *pblkOut;
    // The plain-data answer is filled in first, so the early return for the algorithms below
    // already leaves a complete result. The data pointer is stored and not copied; the caller's
    // buffer must outlive the result.
    out.m_u4HashAlgId = u4HashAlgId;
    out.m_pu1Data = pu1Data;
    out.m_u4DataLen = u4DataLen;
    out.m_u4DataType = HASH_DATA_TYPE_1G;
    out.m_i4Charset = -1;
    out.m_u4HostHashLen = u4DataLen;
    out.m_u4ZaFlag = 1;
    memset(out.m_szUserId, 0, sizeof out.m_szUserId);
    memcpy(out.m_szUserId, kDefaultUserId, 16);
    out.m_u4UserIdLen = 16;
    out.m_szDisplay[0] = '\0';
    switch (u4HashAlgId) {
    case KO_HASH_MD5:
    case KO_HASH_SHA1:
    case KO_HASH_SHA384:
    case KO_HASH_SHA512:
    case KO_HASH_MD5_SHA1:
        return KO_R_OK; // only hashed and signed plainly
    default:
        break;
    }
    u32 rv = KO_R_OK;
    // Missing data sets the error instead of returning, so that it takes the same fallback as a
    // failed parse.
    if (!pu1Data || u4DataLen == 0)
        rv = KO_R_XML_PARSE;
    // The white-space switch belongs to the XML library, not to a document. It is turned off for
    // the load and restored straight afterwards, whether or not the load worked, so other users of
    // the library find it unchanged.
    u32 condense = 0;
    const bool toggled = KoXmlGetCondenseWhiteSpace(&condense) == KO_R_OK && condense == 1;
    if (toggled)
        KoXmlSetCondenseWhiteSpace(0);
    void *doc = nullptr;
    if (rv == KO_R_OK)
        rv = KoXmlLoadFromMemory(reinterpret_cast<const char *>(pu1Data), u4DataLen, &doc);
    if (toggled)
        KoXmlSetCondenseWhiteSpace(1);
    if (rv == KO_R_OK) {
        EnCharSet cs = KO_XML_CHARSET_OTHER;
        // An unknown encoding does not fail the parse; it is reported as -1.
        if (KoXmlGetEncoding(doc, &cs) != KO_R_OK || cs > KO_XML_CHARSET_GB2312)
            out.m_i4Charset = -1;
        else
            out.m_i4Charset = (i32)cs;
        rv = ParseRows(doc, out.m_szDisplay, sizeof out.m_szDisplay);
    }
    if (doc)
        KoXmlFree(doc);
    if (rv == KO_R_OK) {
        out.m_u4DataType = HASH_DATA_TYPE_2G;
        out.m_u4HostHashLen = 0;
        return KO_R_OK;
    }
    // ParseRows may have failed after some rows were appended and the charset was set, so these
    // fields are put back to the plain-data answer.
    out.m_u4DataType = HASH_DATA_TYPE_1G;
    out.m_i4Charset = -1;
    out.m_szDisplay[0] = '\0';
    // For 100 bytes of data this gives 0 with SM3 and 100 with the other algorithms that get this
    // far.
    out.m_u4HostHashLen = u4HashAlgId == KO_HASH_SM3 ? 0 : u4DataLen;
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
            "PlatformParseSignDataTypeStd error u4Result = 0x%08X, set to 0 here", rv);
    return KO_R_OK;
}

u32 PlatformGetCfgByType(u32 u4SlotId, u32 u4Kind, u32 *pu4First, u32 *pu4Second, u32 *pu4Third)
{
    BlkPlatCfgTag *cfg = nullptr;
    // When the record or the token information cannot be had, the outputs stay untouched although
    // the result is KO_R_OK. Callers have to preset them.
    u32 rv = KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg);
    if (rv != KO_R_OK || !cfg) {
        KO_LOG_RESULT(rv != KO_R_OK ? rv : KO_R_SLOT_EMPTY_ENTRY);
        return KO_R_OK;
    }
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = 2;
    rv = SlotGetTokenInfo(u4SlotId, &info);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        return KO_R_OK;
    }
    // Kind -> policy block of the platform record (kinds 0 and 3 share one).
    static const i32 kBlock[9] = {3, 1, 2, 3, 4, 5, 0, -1, 6};
    u32 first, second, third;
    // Guards the index into kBlock. For kinds above 8 the third value is cleared while the first
    // two keep what the caller put there.
    if (u4Kind > 8) {
        if (pu4Third)
            *pu4Third = 0;
        return KO_R_OK;
    }
    // Kind 7 has no block (-1 in the table), so it must be answered before the table is used as an
    // index.
    if (u4Kind == 7) {
        first = 1;
        second = 0;
        third = 0;
    } else {
        const BlkPlatPolicyTag &p = cfg->blkPolicy[kBlock[u4Kind]];
        first = p.u4Mode;
        second = p.u4Enabled;
        // Kind 0 shares block 3 with kind 3 but reports a fixed 1 here instead of that block's
        // second word.
        third = u4Kind == 0 ? 1u : p.u4SecondMode;
        const bool gmRule = u4Kind == 1 || u4Kind == 5 || u4Kind == 6;
        // Kind 6, for example, reads block 0: a mode of 0 is reported as 1 on a token of image
        // type 2 and stays 0 on others.
        if (gmRule && first == 0 && info.u4ImageType == 2)
            first = 1;
    }
    if (pu4First)
        *pu4First = first;
    if (pu4Second)
        *pu4Second = second;
    if (pu4Third)
        *pu4Third = third;
    return KO_R_OK;
}

u32 PlatformCntDeleteOthers(u32 u4CntHandle)
{
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle);
    const u32 keep = KO_HANDLE_CNT(u4CntHandle);
    BlkSlotTag *rec = nullptr;
    KO_TRY(FetchSlotRecord(slot, &rec));
    TokenOps &ops = rec->blkTokenOps;
    u32 list[kHookListMax];
    u32 count = 0;
    KO_TRY(ListIndexes(ops, slot, app, list, &count));
    for (u32 i = 0; i < count; ++i) {
        if (list[i] == keep)
            continue;
        // The first failure ends the loop, and the containers after it stay.
        const u32 rv = KO_CALL_ENTRY(ops, pfnTokenCntDelete, slot, app, list[i], kDeleteAll);
        if (rv != KO_R_OK)
            return rv;
    }
    return KO_R_OK;
}

u32 PlatformGetSignLen(u32 u4SlotId, u32 u4AlgId, u32 u4KeyBits, u32 u4DataType, u32 *pu4Len)
{
    (void)u4SlotId;
    (void)u4DataType;
    // An SM2 signature is two numbers of key size: 256 / 8 * 2 gives 64 bytes. With another
    // algorithm a 2048-bit key gives 256.
    if (pu4Len)
        *pu4Len = u4KeyBits / 8 * (u4AlgId == KO_ASYM_SM2 ? 2u : 1u);
    return KO_R_OK;
}

} // extern "C"
