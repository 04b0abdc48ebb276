// The two PIN cache slots (user PIN, fingerprint) of each application: in
// this process's node or in the shared record, chosen by the configured
// place. The 72 bytes are the slot service's cached-PIN entry, opaque here,
// and never logged.
#include <string.h>

#include "gm_pins.h"
#include "ko/runtime.h"

namespace {

// Stores, returns and wipes cached PIN entries, one per application and PIN type, where type 1 is
// the user PIN and type 6 the fingerprint. FindSlot turns slot, application, type and place into
// an address, and the set and get functions copy 72 bytes to or from it. Place 1 is process memory
// and place 2 the shared image, so a wipe there reaches other processes too. The wiping functions
// go through gmClearPinCache, except GMCachePinClear, which overwrites one entry with zeros.
u8 *NodeSlot(BlkGMAppNodeTag &n, u32 type) { return type == 1 ? n.au1PinCache1 : n.au1PinCache6; }
// Like NodeSlot, treats every type but 1 as 6, so callers must reject other types first.
u8 *RecordSlot(BlkGMAppShmTag &r, u32 type) { return type == 1 ? r.au1PinCache1 : r.au1PinCache6; }

u32 Place()
{
    // The place and an error share one return value: when the configuration can't be read, the
    // error code comes back. The caller must therefore test for 1 and 2 explicitly.
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    return plat->u4PinCachePlace;
}

// The slot of (application, type) in `place`, or null.
u32 FindSlot(u32 slot, u32 app, u32 type, u32 place, u8 **out)
{
    *out = nullptr;
    if (type != 1 && type != 6)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, &node, &rec));
    // Any other place, or place 2 without a shared record, leaves the pointer null yet returns
    // success. Callers must test the pointer as well as the result.
    if (place == 1)
        *out = NodeSlot(*node, type);
    else if (place == 2 && rec)
        *out = RecordSlot(*rec, type);
    return KO_R_OK;
}

} // namespace

// Wipes the slot of every application in the table, not of one, and ignores other types and places
// without an error.
extern "C" void gmClearPinCache(BlkGMTokenCtxTag *ctx, u32 type, u32 where)
{
    if (type != 1 && type != 6)
        return;
    if (where == 1)
        for (BlkGMAppNodeTag &n : ctx->ablkApp)
            KoMemSafeClear(NodeSlot(n, type), GM_PIN_CACHE_SIZE);
    else if (where == 2 && ctx->pImage)
        for (BlkGMAppShmTag &r : ctx->pImage->ablkApp)
            KoMemSafeClear(RecordSlot(r, type), GM_PIN_CACHE_SIZE);
}

// Writes to the configured place. When that place yields no slot, nothing is stored and the call
// still succeeds.
extern "C" u32 GMCachePinSet(u32 slot, u32 app, u32 type, const BlkCachePinTag *entry)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    if (!entry)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 *dst = nullptr;
    KO_TRY(FindSlot(slot, app, type, plat->u4PinCachePlace, &dst));
    if (dst)
        memcpy(dst, entry, GM_PIN_CACHE_SIZE);
    return KO_R_OK;
}

// Goes through GMCachePinSet, so it zeroes one application's entry in the configured place and
// leaves the other place alone.
extern "C" u32 GMCachePinClear(u32 slot, u32 app, u32 type)
{
    u8 zero[GM_PIN_CACHE_SIZE] = {};
    return GMCachePinSet(slot, app, type, reinterpret_cast<const BlkCachePinTag *>(zero));
}

// Here mode is the place to read, whatever the configuration says. An entry that was zeroed is
// returned as 72 zero bytes with success, so the caller must recognise it.
extern "C" u32 GMCachePinGet(u32 slot, u32 app, u32 type, u32 mode, BlkCachePinTag *out)
{
    if (type != 1 && type != 6)
        return KO_FAIL(GM_R_BAD_ARG);
    if (mode != 1 && mode != 2)
        return KO_FAIL(GM_R_NO_CACHED_PIN);
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 *src = nullptr;
    KO_TRY(FindSlot(slot, app, type, mode, &src));
    if (!src)
        return KO_FAIL(GM_R_NO_CACHED_PIN);
    memcpy(out, src, GM_PIN_CACHE_SIZE);
    return KO_R_OK;
}

extern "C" u32 GMCachePinReset(u32 slot, u32 type, u32 mode)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    // Mode 0 wipes the configured place, mode 1 process memory; other modes change nothing and
    // succeed.
    if (mode == 0) {
        const u32 place = Place();
        if (place == 1 || place == 2)
            gmClearPinCache(ctx, type, place);
    } else if (mode == 1) {
        gmClearPinCache(ctx, type, 1);
    }
    return KO_R_OK;
}

extern "C" u32 GMCachePinInfoClr(u32 slot, u32 app, u32 type)
{
    if (type != 1 && type != 6)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
    // Clears bit 0 (PIN info) or bit 1 (fingerprint status) of this application, so the next query
    // goes to the card. The two wipes below cover all applications.
    if (rec)
        rec->u4Flags &= type == 1 ? ~1u : ~2u;
    gmClearPinCache(ctx, type, 1);
    gmClearPinCache(ctx, type, 2);
    if (type == 6 && rec)
        gmDropFpList(ctx, rec);
    return KO_R_OK;
}
