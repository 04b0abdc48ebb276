// Applications and containers as token operations: the card's lists, the
// application information, and containers created, found, described and
// deleted, with the nodes and records kept in line with the card.
#include <string.h>

#include <initializer_list>

#include <vector>

#include "gm_cnt_ops.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"

namespace {

// Answers requests that name an application by index and a container by node id, turning them into
// card commands while keeping the per-process nodes, the shared container records and the TLV
// cache in step. Requests about containers first resolve context and application through gmAppOf,
// then the container, by name through gmOpenCnt or by id through gmGetCntWithNode. Changes go to
// the card before the image, so a refused command leaves the fields it concerns as they were.
// Deletion takes either the whole container or parts of one key half, and ends by raising an event
// that other processes of the key can see.
constexpr u32 kAppListSize = 8449;
constexpr u32 kCntListSize = 33281;
// GMCntList gives this when ids is null or too small for the containers found.
constexpr u32 kIdsTooSmall = 0xE060300Cu;
// RemoveSm2Key takes this list result as normal: a key need not have an element in the list.
constexpr u32 kListAbsent = 0xE0600008u;

u32 NameLen(const char *name) { return (u32)strnlen(name, 64); }

// Failures are logged and not returned, because the callers have already changed the card and must
// finish their own bookkeeping.
void RemoveSm2Key(BlkGMTokenCtxTag *ctx, u32 index, u32 cntId, u32 keySpec)
{
    if (!ctx->hSm2KeyList)
        return;
    // The list key is application index, node id and key spec, in that order.
    const u32 key[3] = {index, cntId, keySpec};
    const u32 rv = KoListDelete(ctx->hSm2KeyList, key);
    if (rv != KO_R_OK && rv != kListAbsent)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "u4Result = %08X", rv);
}

// Session keys: container id in word 1, application index in word 2.
i32 SessionKeyOf(const void *element, const void *key)
{
    // The 8 bytes after the element's first word are compared in one go, so the caller's key must
    // hold container id, then index. Zero means a match.
    return memcmp(static_cast<const u8 *>(element) + 4, key, 8) == 0 ? 0 : 1;
}

u32 DeleteWhole(BlkGMTokenCtxTag *ctx, u32 index, BlkGMCntNodeTag *node, BlkGMCntShmTag *rec)
{
    // The card goes first: if it refuses, node, record, cache and key lists stay untouched and the
    // container remains usable.
    KO_TRY(GMCosCntDelete(ctx->u4SlotId, rec->u4AppId, reinterpret_cast<const u8 *>(rec->szName),
                          NameLen(rec->szName)));
    // The id is saved here because the node is wiped before the key lists, which are keyed by it,
    // are cleaned.
    const u32 cntId = node->u4CntId;
    // The cache is keyed by the card's ids, so it must be emptied while the record still holds
    // them.
    gmDropCntCache(ctx, rec->u4AppId, rec->u4CntId);
    KoMemSafeClear(node, sizeof *node);
    memset(rec, 0, sizeof *rec);
    RemoveSm2Key(ctx, index, cntId, 2);
    RemoveSm2Key(ctx, index, cntId, 1);
    if (ctx->hSKeyList) {
        // The order is container id, then index, the reverse of the first two words in
        // RemoveSm2Key's key, to suit SessionKeyOf.
        const u32 key[2] = {cntId, index};
        (void)KoListDeleteAll(ctx->hSKeyList, key, SessionKeyOf);
    }
    return KO_R_OK;
}

// Removes parts of one key half. Bits 1 and 2 of flag choose the half, 0x10 its certificate, 0x20
// its key pair, 0x1000 the public and 0x2000 the private half. Each group of record fields is
// cleared after its card command has succeeded.
u32 DeleteParts(BlkGMTokenCtxTag *ctx, u32 index, u32 cntId, BlkGMCntShmTag *rec, u32 flag)
{
    const u32 slot = ctx->u4SlotId;
    // Bit 2 decides: flag 0x12 removes the signature certificate (spec 2), flag 0x11 the exchange
    // certificate (spec 1).
    const u32 spec = (flag & 2u) ? 2u : 1u;
    BlkGMKeyHalfTag &h = spec == 2 ? rec->blkSign : rec->blkExch;
    // These are the bits that ReadCntFromCos sets in u4Flags for a public key and a certificate,
    // so they must change together with it.
    const u32 pubBit = spec == 2 ? 0x2u : 0x4u, certBit = spec == 2 ? 0x8u : 0x10u;
    // Card commands and the cache take these ids from the record; the parameter cntId is the node
    // id and serves the SM2 key list alone.
    const u32 app = rec->u4AppId, cnt = rec->u4CntId;
    // The card keeps a key pair whole: no command takes one half off and
    // leaves the other, and a half dropped only in the image comes back with
    // the next read of the card. So while both are there, the private half
    // takes the pair off the card, its objects with it, and the public half
    // is refused.
    const bool whole = (h.u1Present & 1u) && (h.u1Set & 1u);
    // This is tested before any command is sent, so a refused request changes nothing, even if it
    // also asks for the certificate.
    if (whole && (flag & 0x1000u))
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    const bool pairGoes = whole && (flag & 0x2000u);
    // Flag 0x2002 on a whole signature pair becomes 0x2022, so the pair branch below does the
    // removal. pairGoes remembers the reason, since that branch clears the marks that whole was
    // computed from.
    if (pairGoes)
        flag |= 0x20u;
    if (flag & 0x10u) {
        if (h.u1CertPresent & 1u) {
            KO_TRY(GMCos_Ex_CntClearKeys(slot, app, cnt, spec, 16));
            h.u1CertPresent = 0;
            h.u4CertLen = 0;
            rec->u4Flags &= ~certBit;
            (void)gmCacheDeleteCert(ctx, app, cnt, spec);
        }
        // Slot 0 holds the size of the certificate object; zero means there is none recorded, and
        // no delete is sent.
        if (h.au4AttrSize[0]) {
            KO_TRY(GMCos_Ex_ObjDelete(slot, app, cnt, gmObjCardKind(spec, GM_OBJ_CERT), 0));
            h.au4AttrSize[0] = 0;
            (void)gmCacheDeleteObj(ctx, app, cnt, spec, GM_OBJ_CERT);
        }
    }
    if ((flag & 0x20u) && h.u1Present && h.u1Set) {
        KO_TRY(GMCos_Ex_CntClearKeys(slot, app, cnt, spec, 32));
        h.u1Present = h.u1Set = 0;
        h.u2KeyLen = 0;
        h.u1Sm2 = 0;
        h.u2Zero = 0;
        memset(h.au1PubKey, 0, sizeof h.au1PubKey);
        rec->u4Flags &= ~pubBit;
        (void)gmCacheDeleteObj(ctx, app, cnt, spec, GM_OBJ_PRI);
        (void)gmCacheDeleteObj(ctx, app, cnt, spec, GM_OBJ_PUB);
    }
    // The branch above has cleared both marks, so the single-half branches below are skipped for
    // this pair and its two objects must be deleted here.
    if (pairGoes) {
        for (const u32 kind : {GM_OBJ_PRI, GM_OBJ_PUB})
            KO_TRY(GMCos_Ex_ObjDelete(slot, app, cnt, gmObjCardKind(spec, kind), 1));
        h.au4AttrSize[1] = h.au4AttrSize[2] = 0;
    }
    // Reached with the mark still set when the private half stands alone; a whole pair has already
    // gone through the branches above.
    if ((flag & 0x2000u) && (h.u1Set & 1u)) {
        KO_TRY(GMCos_Ex_ObjDelete(slot, app, cnt, gmObjCardKind(spec, GM_OBJ_PRI), 1));
        h.u1Set = 0;
        h.au4AttrSize[2] = 0;
        (void)gmCacheDeleteObj(ctx, app, cnt, spec, GM_OBJ_PRI);
    }
    // Likewise for a public half without its private one. The copy of the key and its flag bit go
    // too, so the image no longer offers the key.
    if ((flag & 0x1000u) && (h.u1Present & 1u)) {
        KO_TRY(GMCos_Ex_ObjDelete(slot, app, cnt, gmObjCardKind(spec, GM_OBJ_PUB), 1));
        h.u1Present = 0;
        h.au4AttrSize[1] = 0;
        memset(h.au1PubKey, 0, sizeof h.au1PubKey);
        rec->u4Flags &= ~pubBit;
        (void)gmCacheDeleteObj(ctx, app, cnt, spec, GM_OBJ_PUB);
    }
    // Algorithm and length describe both halves, so they are reset once neither half is left;
    // while one remains they still apply to it.
    if (!(h.u1Present & 1u) && !(h.u1Set & 1u)) {
        h.u1Sm2 = 0;
        h.u2Zero = 0;
        h.u2KeyLen = 0;
    }
    if (flag & 0x20u) {
        RemoveSm2Key(ctx, index, cntId, 2);
        RemoveSm2Key(ctx, index, cntId, 1);
    }
    return KO_R_OK;
}

// Translates one half of the record into the caller's structure without asking the card.
void FillKeyAttr(const BlkGMKeyHalfTag &h, BlkCntKeyAttrTag *out)
{
    memset(out, 0, sizeof *out);
    out->m_u4ExistFlag = ((h.u1Present & 1u) ? KO_CNT_HAS_PUBKEY : 0u) |
                         ((h.u1Set & 1u) ? KO_CNT_HAS_PRIKEY : 0u) |
                         ((h.u1CertPresent & 1u) ? KO_CNT_HAS_CERT : 0u);
    out->m_u4KeyType = h.u1Sm2;
    // The record keeps the length in bytes: 256 becomes 2048 bits, and a half without keys gives
    // 0.
    if (h.u1Sm2 == 0 || h.u1Sm2 == 1)
        out->m_u4KeyBits = (u32)h.u2KeyLen * 8;
    out->m_u4CertLen = h.u4CertLen;
    // The record orders the sizes certificate, public, private; the caller gets public, private,
    // certificate.
    out->m_au4ModelUse[0] = h.au4AttrSize[1];
    out->m_au4ModelUse[1] = h.au4AttrSize[2];
    out->m_au4ModelUse[2] = h.au4AttrSize[0];
}

} // namespace

extern "C" u32 gmWalkNames(const char *names, u32 length, PFN_gmNameVisit visit, void *user)
{
    if (!names || !visit)
        return KO_FAIL(GM_R_BAD_ARG);
    // An empty name ends the walk, so each round moves on by at least two bytes. For "ab", "c" and
    // an empty name in 6 bytes, the visits are at offsets 0 and 3 and the walk stops at 5.
    for (u32 at = 0; at < length && names[at];) {
        const u32 n = (u32)strnlen(names + at, length - at);
        // With "cd" at offset 3 of a 5-byte list, 3 + 2 reaches the length without a NUL, so the
        // visitor is not given it.
        if (at + n >= length)
            break; // an unterminated tail is no name
        KO_TRY(visit(names + at, user));
        at += n + 1;
    }
    return KO_R_OK;
}

// Sets *app on success alone, but *ctx as soon as the context is found, so callers must go by the
// result.
extern "C" u32 gmAppOf(u32 slot, u32 appIndex, BlkGMTokenCtxTag **ctx, BlkGMAppShmTag **app)
{
    KO_TRY(gmGetContext(slot, ctx));
    // GM_APP_NONE itself passes this test and is left to gmGetAppInfo to judge.
    if (appIndex > GM_APP_NONE)
        return KO_FAIL(GM_R_BAD_INDEX);
    BlkGMAppShmTag *rec = nullptr;
    const u32 rv = gmGetAppInfo(*ctx, appIndex, nullptr, &rec);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The lookup can succeed and still give no record, so the pointer is tested as well as the
    // result.
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    *app = rec;
    return KO_R_OK;
}

// May talk to the card: gmGetCnt reads a record whose details have not been read yet.
extern "C" u32 gmCntOf(u32 slot, u32 appIndex, u32 cntId, BlkGMTokenCtxTag **ctx,
                       BlkGMAppShmTag **app, BlkGMCntShmTag **rec)
{
    KO_TRY(gmAppOf(slot, appIndex, ctx, app));
    KO_TRY(gmGetCnt(*ctx, *app, cntId, rec));
    return KO_R_OK;
}

extern "C" u32 GMAppEnum(u32 slot, u8 *buffer, u32 *length)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    // The context is not used further; the call makes the request fail when the slot has none.
    KO_TRY(gmGetContext(slot, &ctx));
    if (!length)
        return KO_FAIL(GM_R_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The card writes into a buffer of full size, and KoGetReturnData then deals with the
        // caller's buffer and length.
        std::vector<u8> names(kAppListSize);
        u32 len = kAppListSize;
        KO_TRY(GMCosAppEnum(slot, names.data(), &len));
        KO_TRY(KoGetReturnData(names.data(), len, buffer, length));
        return KO_R_OK;
    });
}

extern "C" u32 GMAppGetInfo(u32 slot, u32 appIndex, BlkAppInfoTag *out)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    memset(out, 0, sizeof *out);
    out->m_u4Size = sizeof *out;
    // The name is copied without its NUL; the bytes after it are the zeros written above.
    memcpy(out->m_szName, app->szName, strnlen(app->szName, 32));
    out->m_u4LongName = app->u4LongReply;
    out->m_u4Value = app->u4Reply11;
    return KO_R_OK;
}

// Translates the node id, which is 0x8000 or more, into the id the card gave the container. With a
// null cardCntId it just checks that the container can be reached.
extern "C" u32 GMCntGetId(u32 slot, u32 appIndex, u32 cntId, u32 *cardCntId)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if (cardCntId)
        *cardCntId = rec->u4CntId;
    return KO_R_OK;
}

// Lists node ids, not card ids, so each listed container is opened and given a node on the way. On
// entry *count is the room in ids, on success the number written.
extern "C" u32 GMCntList(u32 slot, u32 appIndex, u32 *ids, u32 *count)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    if (!count)
        return KO_FAIL(GM_R_BAD_ARG);
    char *names = nullptr;
    KO_TRY(KoMemAlloc(&names, nullptr, kCntListSize));
    u32 len = kCntListSize;
    std::vector<u32> found;
    // The work runs in a lambda so that its early returns still reach the KoMemFree below.
    u32 rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        memset(names, 0, kCntListSize);
        KO_TRY(GMCosCntEnum(slot, app->u4AppId, reinterpret_cast<u8 *>(names), &len));
        // A length beyond the buffer would send the sync and the walk past its end.
        if (len > kCntListSize)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        // Syncing before opening frees the nodes and records of vanished containers, so the names
        // opened below can take their places.
        gmSyncCntList(ctx, appIndex, app, names, len);
        struct Walk {
            BlkGMTokenCtxTag *ctx;
            BlkGMAppShmTag *app;
            std::vector<u32> *found;
        } walk{ctx, app, &found};
        // The visitor is a plain function pointer and cannot capture, so its state travels through
        // the user pointer.
        return gmWalkNames(
            names, len,
            [](const char *name, void *user) -> u32 {
                Walk &w = *static_cast<Walk *>(user);
                BlkGMCntNodeTag *node = nullptr;
                KO_TRY(gmOpenCnt(w.ctx, w.app, name, &node, nullptr));
                w.found->push_back(node->u4CntId);
                return KO_R_OK;
            },
            &walk);
    });
    KoMemFree(&names);
    if (rv != KO_R_OK)
        return rv;
    // An empty list succeeds even with a null ids, so this comes before the room check.
    if (found.empty()) {
        *count = 0;
        return KO_R_OK;
    }
    // With three containers found, a *count of 2 is refused and no id is written.
    if (!ids || *count < found.size())
        return KO_FAIL(kIdsTooSmall);
    memcpy(ids, found.data(), found.size() * sizeof(u32));
    *count = (u32)found.size();
    return KO_R_OK;
}

extern "C" u32 GMCntListName(u32 slot, u32 appIndex, char *buffer, u32 *length)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    if (!length)
        return KO_FAIL(GM_R_BAD_ARG);
    if (buffer)
        memset(buffer, 0, *length);
    // The card call overwrites *length, so the room is kept for the comparison after it.
    const u32 room = *length;
    KO_TRY(GMCosCntEnum(slot, app->u4AppId, reinterpret_cast<u8 *>(buffer), length));
    // Only a list that fitted may be synced: containers missing from a partial one would be
    // forgotten. With a null buffer gmSyncCntList returns at once.
    if (*length <= room)
        gmSyncCntList(ctx, appIndex, app, buffer, *length);
    return KO_R_OK;
}

// Finding also opens: a container this process has not used yet gets a node, and a record if the
// image has none. A null or empty name is refused by gmOpenCnt.
extern "C" u32 GMCntFind(u32 slot, u32 appIndex, const char *name, u32 *cntId)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    BlkGMCntNodeTag *node = nullptr;
    KO_TRY(gmOpenCnt(ctx, app, name, &node, nullptr));
    if (cntId)
        *cntId = node->u4CntId;
    return KO_R_OK;
}

extern "C" u32 GMCntCreate(u32 slot, u32 appIndex, const char *name, u32 *cntId)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    // A name of 64 characters passes; the limit of 65 in strnlen is what lets a longer one be
    // noticed.
    if (!name || !name[0] || strnlen(name, 65) > 64)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    // A name this process or another one already knows: nothing is sent.
    BlkGMCntNodeTag *node = _gmFindCntNodeViaName(ctx, app->szName, name);
    // Load 0 searches the shared image without reading the card.
    BlkGMCntShmTag *known = _gmGetCntShmInfo(ctx, app->u4AppId, name, 0);
    // Either one is enough; gmOpenCnt supplies the one that is missing.
    if (node || known) {
        KO_TRY(gmOpenCnt(ctx, app, name, &node, nullptr));
        if (cntId)
            *cntId = node->u4CntId;
        return KO_R_OK;
    }
    // Both free places are looked for before the card command, so a full table cannot leave a new
    // container on the card that has no node or record.
    BlkGMCntNodeTag *freeNode = nullptr;
    for (BlkGMCntNodeTag &n : ctx->ablkCnt)
        if (!n.szName[0]) {
            freeNode = &n;
            break;
        }
    BlkGMCntShmTag *freeRec = nullptr;
    for (BlkGMCntShmTag &r : ctx->pImage->ablkCnt)
        if (!r.szName[0]) {
            freeRec = &r;
            break;
        }
    if (!freeNode || !freeRec)
        return KO_FAIL(GM_R_NO_FREE);
    u32 cardId = 0;
    KO_TRY(GMCosCntCreate(slot, app->u4AppId, reinterpret_cast<const u8 *>(name), NameLen(name),
                          &cardId));
    KoMemSafeClear(freeNode, sizeof *freeNode);
    // The id follows from the position: the node at place 3 gets 0x8003.
    freeNode->u4CntId = 0x8000u | (u32)(freeNode - ctx->ablkCnt);
    memcpy(freeNode->szName, name, NameLen(name));
    memcpy(freeNode->szAppName, app->szName, strnlen(app->szName, 32));
    memset(freeRec, 0, sizeof *freeRec);
    freeRec->u4AppId = app->u4AppId;
    // The record keeps the card's id, while the caller receives the node id.
    freeRec->u4CntId = cardId;
    memcpy(freeRec->szName, name, NameLen(name));
    // Zero marks the details as unread, so the first gmGetCnt fetches them from the card.
    freeRec->u4Flags = 0;
    if (cntId)
        *cntId = freeNode->u4CntId;
    return KO_R_OK;
}

extern "C" u32 GMCntGetInfo(u32 slot, u32 appIndex, u32 cntId, BlkCntAttrTag *out)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    // This brings the record up to date if its details are unread; the rest is answered from the
    // image.
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    memset(out, 0, sizeof *out);
    out->m_u4NameLen = NameLen(rec->szName);
    memcpy(out->m_szName, rec->szName, out->m_u4NameLen);
    FillKeyAttr(rec->blkSign, &out->m_blkSignKey);
    FillKeyAttr(rec->blkExch, &out->m_blkExchKey);
    return KO_R_OK;
}

extern "C" u32 GMCntDelete(u32 slot, u32 appIndex, u32 cntId, u32 flag)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmAppOf(slot, appIndex, &ctx, &app));
    BlkGMCntNodeTag *node = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmGetCntWithNode(ctx, app, cntId, &node, &rec));
    // The match is exact: 0x33 names both halves with certificates and keys. A flag with other
    // bits beside them goes to DeleteParts.
    if (flag == 0x33u)
        KO_TRY(DeleteWhole(ctx, appIndex, node, rec));
    else if (flag & 3u)
        KO_TRY(DeleteParts(ctx, appIndex, cntId, rec, flag));
    // Reached after success. The raised counter tells other processes of a change, and the cached
    // device information is dropped.
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}
