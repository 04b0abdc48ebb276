// Application nodes (per process) and application records (shared image):
// found by name, read from the card, counted per process and across
// processes, released by the last opener.
#include <string.h>

#include "gm_model.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"

namespace {

// Keeps track of open applications on two levels: a node in this process that counts its own
// opens, and a record in the shared image that counts the processes. gmOpenApp claims or finds
// both and reads the card when the record is new or stale, while gmCloseApp undoes this and closes
// the application on the card when the last process leaves. An empty name marks a free entry in
// either table, so a claimed entry becomes taken only once its name is set. The entry at
// GM_APP_NONE is a pseudo application that needs no card.
bool NameIs(const char *field, const char *name)
{
    return name && field[0] && strnlen(name, 33) <= 32 && strncmp(field, name, 33) == 0;
}

// The loop also passes the pseudo entry, but NameIs rejects empty names and so never returns it.
BlkGMAppNodeTag *FindNode(BlkGMTokenCtxTag *ctx, const char *name)
{
    for (BlkGMAppNodeTag &n : ctx->ablkApp)
        if (NameIs(n.szName, name))
            return &n;
    return nullptr;
}

// Returns a cleared record but does not reserve it: it counts as free until gmReadAppFromCos
// writes the name. The pseudo entry is left out because its name is empty as well.
BlkGMAppShmTag *FreeRecord(BlkGMTokenCtxTag *ctx)
{
    for (u32 i = 0; i < GM_APP_NONE; ++i) {
        BlkGMAppShmTag &r = ctx->pImage->ablkApp[i];
        if (!r.szName[0]) {
            KoMemSafeClear(&r, sizeof r);
            return &r;
        }
    }
    return nullptr;
}

// Node 0 belongs to the configured default application; others get 1-254.
BlkGMAppNodeTag *AllocNode(BlkGMTokenCtxTag *ctx, const char *name)
{
    BlkPlatCfgTag *plat = nullptr;
    const u32 rv = KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat);
    // Without the configuration it is unknown whether the name belongs in entry 0, so no node is
    // given.
    if (rv != KO_R_OK)
        return nullptr;
    if (plat->u4UseDefaultApp == 1 && plat->szDefAppName[0] && NameIs(plat->szDefAppName, name)) {
        ctx->ablkApp[0].u4Index = 0;
        return &ctx->ablkApp[0];
    }
    for (u32 i = 1; i < GM_APP_NONE; ++i) {
        BlkGMAppNodeTag &n = ctx->ablkApp[i];
        if (!n.szName[0]) {
            KoMemSafeClear(&n, sizeof n);
            n.u4Index = i;
            return &n;
        }
    }
    return nullptr;
}

void SetName(char *field, const char *name)
{
    // All 33 bytes are cleared and at most 32 copied, so the field stays terminated.
    memset(field, 0, 33);
    memcpy(field, name, strnlen(name, 32));
}

// Fills the pseudo entries afresh on each call and always succeeds. Without a shared image the
// record comes back as null.
u32 PseudoApp(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag **node, BlkGMAppShmTag **rec)
{
    BlkGMAppNodeTag &n = ctx->ablkApp[GM_APP_NONE];
    n.u4Index = GM_APP_NONE;
    n.szName[0] = 0;
    n.u4OpenCount = 0xFFFFFFFFu;
    if (node)
        *node = &n;
    if (ctx->pImage) {
        BlkGMAppShmTag &r = ctx->pImage->ablkApp[GM_APP_NONE];
        r.u4AppId = 0xFFFF;
        r.szName[0] = 0;
        r.u4Flags = 0xFFFFFFFFu;
        r.u4OpenCount = 0xFFFFFFFFu;
        if (rec)
            *rec = &r;
    } else if (rec) {
        *rec = nullptr;
    }
    return KO_R_OK;
}

// List elements of an application: file nodes by application name (at
// byte 37), session keys by their third word, SM2 keys by their first.
i32 FileOfApp(const void *element, const void *name)
{
    return strncmp(static_cast<const char *>(element) + 37, static_cast<const char *>(name), 33);
}

template <u32 Word>
i32 WordIs(const void *element, const void *index)
{
    // Copied rather than read through a cast, as the element's alignment is not known here. Zero
    // means a match, as with strncmp.
    u32 v;
    memcpy(&v, static_cast<const u8 *>(element) + 4 * Word, 4);
    return v == *static_cast<const u32 *>(index) ? 0 : 1;
}

// Drops what this process kept for the application of a released node.
void ReleaseNode(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node)
{
    // The node's index and name select what is dropped, so this must run before the node itself is
    // cleared.
    const u32 index = node->u4Index;
    if (ctx->hFileList)
        KoListDeleteAll(ctx->hFileList, node->szName, FileOfApp);
    if (ctx->hSKeyList)
        KoListDeleteAll(ctx->hSKeyList, &index, WordIs<2>);
    if (ctx->hSm2KeyList)
        KoListDeleteAll(ctx->hSm2KeyList, &index, WordIs<0>);
    for (BlkGMCntNodeTag &c : ctx->ablkCnt)
        if (c.szName[0] && strncmp(c.szAppName, node->szName, 33) == 0)
            KoMemSafeClear(&c, sizeof c);
    KoMemSafeClear(node->au1PinCache1, sizeof node->au1PinCache1);
    KoMemSafeClear(node->au1PinCache6, sizeof node->au1PinCache6);
}

// The last opener of all processes closes the application everywhere.
void ReleaseRecord(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec, u32 removed)
{
    // A removed application is no longer there to close, so the card is not asked. For the others
    // a failing close is only logged, and the shared data is released all the same.
    if (!removed) {
        const u32 rv = GMCosAppClose(ctx->u4SlotId, rec->u4AppId);
        if (rv != KO_R_OK)
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "%s(): GMCosAppClose return error(0x%08x), just ignore", "gmCloseApp", rv);
    }
    // The caches and containers are found through the application id, so the record holding it is
    // cleared last.
    gmCacheClearApp(ctx, rec->u4AppId);
    for (BlkGMCntShmTag &c : ctx->pImage->ablkCnt)
        if (c.szName[0] && c.u4AppId == rec->u4AppId)
            memset(&c, 0, sizeof c);
    gmDropFpList(ctx, rec);
    KoMemSafeClear(rec, sizeof *rec);
}

} // namespace

extern "C" void gmReleaseAppNode(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node)
{
    ReleaseNode(ctx, node);
}

// Opens the application on the card and refreshes the record. Nothing is written if the card
// refuses, so a claimed record stays free and an old one unchanged. The cached PIN data is
// dropped, and the open count rises by one, which callers must correct when they only re-read.
extern "C" u32 gmReadAppFromCos(u32 slot, const char *name, BlkGMAppShmTag *rec)
{
    BlkGMAppOpenInfoTag info;
    memset(&info, 0, sizeof info);
    KO_TRY(GMCosAppOpen(slot, reinterpret_cast<const u8 *>(name), (u32)strnlen(name, 32), &info));
    rec->u4AppId = info.m_u2AppId;
    SetName(rec->szName, name);
    rec->u4Flags = 0;
    rec->u4OpenWord = info.m_u4Value0;
    rec->u1Open4 = info.m_u1Byte4;
    rec->u1Open5 = info.m_u1Byte5;
    rec->u2Open67 = info.m_u2Value6;
    rec->u4LongReply = info.m_u4HasByte11 ? 1u : 0u;
    rec->u4Reply11 = info.m_u4HasByte11 ? info.m_u4Byte11 : 0u;
    memset(rec->au4UserPinInfo, 0, sizeof rec->au4UserPinInfo);
    memset(rec->au4FpStatus, 0, sizeof rec->au4FpStatus);
    KoMemSafeClear(rec->au1PinCache1, sizeof rec->au1PinCache1);
    KoMemSafeClear(rec->au1PinCache6, sizeof rec->au1PinCache6);
    ++rec->u4OpenCount;
    return KO_R_OK;
}

// Looks up a shared record by name and logs an error on a miss; null is also the answer without an
// image.
extern "C" BlkGMAppShmTag *_gmFindAppShmInfo(BlkGMTokenCtxTag *ctx, const char *name)
{
    if (ctx->pImage)
        for (u32 i = 0; i < GM_APP_NONE; ++i)
            if (NameIs(ctx->pImage->ablkApp[i].szName, name))
                return &ctx->pImage->ablkApp[i];
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s()->can't find shmInfo!! App Name = %s",
            "_gmFindAppShmInfo", name ? name : "");
    return nullptr;
}

// Resolves an index to its node and record. With reopen set, a missing or stale record is read
// again from the card; without it, the card is left alone and the record may come back null.
extern "C" u32 _gmGetAppInfo(BlkGMTokenCtxTag *ctx, u32 index, u32 reopen, BlkGMAppNodeTag **node,
                             BlkGMAppShmTag **rec)
{
    if (index > GM_APP_NONE)
        return KO_FAIL(GM_R_BAD_INDEX);
    if (index == GM_APP_NONE)
        return PseudoApp(ctx, node, rec);
    BlkGMAppNodeTag &n = ctx->ablkApp[index];
    // An entry that is unnamed or has no opens left counts as not open in this process.
    if (n.u4Index != index || !n.szName[0] || n.u4OpenCount == 0)
        return GM_R_NOT_CACHED;
    BlkGMAppShmTag *r = _gmFindAppShmInfo(ctx, n.szName);
    if (reopen && ctx->pImage) {
        if (!r) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s()->can't find shmInfo!! App Name = %s",
                    "_gmGetAppInfo", n.szName);
            r = FreeRecord(ctx);
            if (!r) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                        "%s()->can't find free shmInfo when reopen app!! App Name = %s",
                        "_gmGetAppInfo", n.szName);
                return KO_FAIL(GM_R_NOT_CACHED);
            }
            KO_TRY(gmReadAppFromCos(ctx->u4SlotId, n.szName, r));
        } else if (r->u4Flags & 4u) {
            // The read adds one opener, which is taken back: a count of 3 goes to 4 and returns to
            // 3. A count of 0 becomes 1 and stays there, since this process has the application
            // open.
            KO_TRY(gmReadAppFromCos(ctx->u4SlotId, n.szName, r));
            if (r->u4OpenCount > 1)
                --r->u4OpenCount; // a re-read is no new opener
        }
    }
    if (node)
        *node = &n;
    if (rec)
        *rec = r;
    return KO_R_OK;
}

// May send a card command, because it asks for the reopen.
extern "C" u32 gmGetAppInfo(BlkGMTokenCtxTag *ctx, u32 index, BlkGMAppNodeTag **node,
                            BlkGMAppShmTag **rec)
{
    return _gmGetAppInfo(ctx, index, 1, node, rec);
}

// Never reaches the card. Success only means that this process has a node; the record can still be
// null.
extern "C" u32 gmFindApp(BlkGMTokenCtxTag *ctx, const char *name, BlkGMAppNodeTag **node,
                         BlkGMAppShmTag **rec)
{
    BlkGMAppNodeTag *n = FindNode(ctx, name);
    if (!n)
        return GM_R_NOT_CACHED;
    if (node)
        *node = n;
    if (rec)
        *rec = ctx->pImage ? _gmFindAppShmInfo(ctx, name) : nullptr;
    return KO_R_OK;
}

// Opens an application by name, or counts one more open if this process already has it. All
// changes to new entries are undone on failure.
extern "C" u32 gmOpenApp(BlkGMTokenCtxTag *ctx, const char *name, BlkGMAppNodeTag **node,
                         BlkGMAppShmTag **rec)
{
    if (!name || !name[0] || strnlen(name, 33) > 32)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMAppNodeTag *n = FindNode(ctx, name);
    BlkGMAppShmTag *r = nullptr;
    // Searched here directly, since a missing record is normal on a first open and
    // _gmFindAppShmInfo would log it as an error.
    for (u32 i = 0; i < GM_APP_NONE && !r; ++i)
        if (NameIs(ctx->pImage->ablkApp[i].szName, name))
            r = &ctx->pImage->ablkApp[i];
    const bool newNode = !n, newRecord = !r;
    if (newNode && !(n = AllocNode(ctx, name)))
        return KO_FAIL(GM_R_NO_FREE);
    // The node claimed just before is given back when no shared record is free.
    if (newRecord && !(r = FreeRecord(ctx))) {
        if (newNode)
            KoMemSafeClear(n, sizeof *n);
        return KO_FAIL(GM_R_NO_FREE);
    }
    // The record counts processes: only a process's first open counts, and
    // re-reading a stale record keeps the count it had.
    u32 rv = KO_R_OK;
    if (newRecord || (r->u4Flags & 4u)) {
        const u32 before = r->u4OpenCount;
        rv = gmReadAppFromCos(ctx->u4SlotId, name, r);
        // The count is set from the value before the read: a stale record with 2 openers becomes 3
        // for a new process and stays 2 when this process opens it again.
        if (rv == KO_R_OK && !newRecord)
            r->u4OpenCount = before + (newNode ? 1u : 0u);
    } else if (newNode) {
        ++r->u4OpenCount;
    }
    // Only entries claimed in this call are cleared; an existing record may still serve other
    // processes.
    if (rv != KO_R_OK) {
        if (newRecord)
            KoMemSafeClear(r, sizeof *r);
        if (newNode)
            KoMemSafeClear(n, sizeof *n);
        return KO_FAIL(rv);
    }
    if (newNode) {
        SetName(n->szName, name);
        n->u4OpenCount = 1;
    } else {
        ++n->u4OpenCount;
    }
    if (node)
        *node = n;
    if (rec)
        *rec = r;
    return KO_R_OK;
}

// Takes back one open, or all opens of this process when force or removed is set. Closing
// something that is not open succeeds without effect on other entries.
extern "C" u32 gmCloseApp(BlkGMTokenCtxTag *ctx, u32 index, u32 removed, u32 force)
{
    BlkGMAppNodeTag *n = nullptr;
    BlkGMAppShmTag *r = nullptr;
    // Passes reopen as 0, so that closing never opens the application on the card again. The
    // pseudo index ends here as well.
    if (index >= GM_APP_NONE || _gmGetAppInfo(ctx, index, 0, &n, &r) != KO_R_OK) {
        BlkGMAppNodeTag &raw = ctx->ablkApp[index < GM_APP_NONE ? index : 0];
        if (index < GM_APP_NONE && raw.szName[0] && raw.u4OpenCount == 0)
            KoMemSafeClear(&raw, sizeof raw);
        return KO_R_OK;
    }
    n->u4OpenCount = (force || removed) ? 0 : n->u4OpenCount - 1;
    if (n->u4OpenCount > 0)
        return KO_R_OK;
    ReleaseNode(ctx, n);
    // This process counts once in the record however often it opened the application. With two
    // processes the first to leave brings 2 to 1, and only the second releases the record.
    if (r && r->u4OpenCount > 0 && --r->u4OpenCount == 0)
        ReleaseRecord(ctx, r, removed);
    KoMemSafeClear(n, sizeof *n);
    return KO_R_OK;
}
