/* The seven handle lists: records, lookups, handle makers and the closing
 * cascades. Every change of a list is made under the SKF mutex. */
#include <string.h>

#include <initializer_list>

#include "frame/skf_frame.h"
#include "frame/skf_state.h"
#include "ko/runtime.h"
#include "skf_impl.h"

namespace {

using ko::skf::g_state;

/* ---- List callbacks: records are copied in, wiped when they leave (a
 * session-key record may hold a key value), and found by their handle. ---- */
template <class R>
void *CopyRecord(void *element)
{
    R *copy = nullptr;
    if (KoMemAlloc(&copy, element, sizeof(R)) != KO_R_OK)
        return nullptr;
    return copy;
}

template <class R>
void FreeRecord(void *element)
{
    KoMemSafeClear(element, sizeof(R));
    KoMemFree(&element);
}

i32 SameHandle(const void *element, const void *key)
{
    u64 a, b;
    memcpy(&a, element, sizeof a);
    memcpy(&b, key, sizeof b);
    return a == b ? 0 : 1;
}

/* Matches the records whose parent field holds the key's handle. */
template <class R, u64 R::*Field>
i32 SameParent(const void *element, const void *key)
{
    u64 parent;
    memcpy(&parent, key, sizeof parent);
    return static_cast<const R *>(element)->*Field == parent ? 0 : 1;
}

template <class R>
u32 NewList(BlkListTag **list)
{
    return KoListInit(list, CopyRecord<R>, FreeRecord<R>, SameHandle);
}

template <class R>
u32 Find(BlkListTag *list, u64 h, R **rec)
{
    if (!list)
        return KO_FAIL(KO_R_INVALID_ARG);
    void *found = nullptr;
    if (KoListFind(list, &h, &found) != KO_R_OK || !found)
        return KO_FAIL(SAR_INVALIDHANDLEERR);
    *rec = static_cast<R *>(found);
    return KO_R_OK;
}

template <class R>
u32 Add(BlkListTag *list, u32 kind, R *rec)
{
    if (!list || !rec)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 id = 0;
    KO_TRY(KoListGenNewId(list, &id));
    rec->hHandle = (u64)id | (u64)kind << 24;
    KO_TRY(KoListAdd(list, rec));
    return KO_R_OK;
}

/* Walks a list (records may not be removed meanwhile). */
template <class R, class F>
void Each(BlkListTag *list, F &&visit)
{
    void *e = nullptr;
    while (list && KoListGetNext(list, e, &e) == KO_R_OK && e)
        visit(*static_cast<R *>(e));
}

/* Releases what the slot service holds for records about to be dropped:
 * session keys destroyed, hash objects released, applications closed. A
 * failure (the key may be gone) is logged and the cascade goes on. */
void Released(u32 rv)
{
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
}

template <u64 SkfKeyRecord::*Field>
void DestroyKeys(u64 parent)
{
    Each<SkfKeyRecord>(g_state.keys, [&](SkfKeyRecord &k) {
        if (k.*Field == parent && k.u8SKeyHandle != 0) {
            Released(XSlotSKeyDestroy(k.u8SKeyHandle));
            k.u8SKeyHandle = 0;
        }
    });
}

/* Drops the records below a device, without a slot call: used when its key
 * was pulled out (the slot may hold another key by now). */
void DropBelowDevice(u64 hDev)
{
    KoListDeleteAll(g_state.agreements, &hDev,
                    SameParent<SkfAgreementRecord, &SkfAgreementRecord::hDev>);
    KoListDeleteAll(g_state.macs, &hDev, SameParent<SkfMacRecord, &SkfMacRecord::hDev>);
    KoListDeleteAll(g_state.keys, &hDev, SameParent<SkfKeyRecord, &SkfKeyRecord::hDev>);
    KoListDeleteAll(g_state.hashes, &hDev, SameParent<SkfHashRecord, &SkfHashRecord::hDev>);
    KoListDeleteAll(g_state.cnts, &hDev, SameParent<SkfCntRecord, &SkfCntRecord::hDev>);
    KoListDeleteAll(g_state.apps, &hDev, SameParent<SkfAppRecord, &SkfAppRecord::hDev>);
}

bool Stale(const SkfDevRecord &d) { return d.u4Removals != SkfSlotRemovals(d.u4SlotId); }

/* A record below a device whose key was pulled out is dropped with its
 * siblings, and its handle is then unknown. */
u32 CheckParentDevice(u64 hDev)
{
    SkfDevRecord *d = nullptr;
    if (Find(g_state.devs, hDev, &d) != KO_R_OK)
        return KO_FAIL(SAR_INVALIDHANDLEERR);
    if (!Stale(*d))
        return KO_R_OK;
    DropBelowDevice(hDev);
    return KO_FAIL(SAR_INVALIDHANDLEERR);
}

/* Takes the SKF mutex and finds a record, waiting meanwhile without the
 * mutex while another thread of this process holds the record's key. */
template <class R>
u32 FindOnFreeSlot(BlkListTag *list, u64 h, R **rec, u32 *flag, u32 *waitMs = nullptr)
{
    for (;;) {
        // A call's later lookups keep the mutex: its earlier records stay.
        const bool held = flag && *flag;
        KO_TRY(SkfLock(flag));
        KO_TRY(Find(list, h, rec));
        if (held || !SkfAwaitSlot((*rec)->u4SlotId, flag, waitMs))
            return KO_R_OK;
    }
}

template <class R>
u32 FindBelowDevice(BlkListTag *list, u64 h, R **rec, u32 *flag)
{
    KO_TRY(FindOnFreeSlot(list, h, rec, flag));
    return CheckParentDevice((*rec)->hDev);
}

/* Closes every record a test picks, one at a time (a close changes the
 * list, so the walk starts again after each). */
template <class R, class Pick>
u32 CloseEach(BlkListTag *list, Pick &&pick, u32 (*close)(u64))
{
    for (;;) {
        u64 found = 0;
        Each<R>(list, [&](const R &r) {
            if (!found && pick(r))
                found = r.hHandle;
        });
        if (!found)
            return KO_R_OK;
        KO_TRY(close(found));
    }
}

} // namespace

extern "C" {

u32 SkfListsCreate(void)
{
    KO_TRY(NewList<SkfAppRecord>(&g_state.apps));
    KO_TRY(NewList<SkfCntRecord>(&g_state.cnts));
    KO_TRY(NewList<SkfHashRecord>(&g_state.hashes));
    KO_TRY(NewList<SkfKeyRecord>(&g_state.keys));
    KO_TRY(NewList<SkfDevRecord>(&g_state.devs));
    KO_TRY(NewList<SkfMacRecord>(&g_state.macs));
    KO_TRY(NewList<SkfAgreementRecord>(&g_state.agreements));
    return KO_R_OK;
}

void SkfListsRelease(void)
{
    for (BlkListTag **list : {&g_state.apps, &g_state.cnts, &g_state.hashes, &g_state.keys,
                              &g_state.devs, &g_state.macs, &g_state.agreements}) {
        if (*list)
            KoListRelease(*list);
        *list = nullptr;
    }
}

u32 SkfFindDevHandleAny(u64 h, SkfDevRecord **rec, u32 *flag)
{
    return FindOnFreeSlot(g_state.devs, h, rec, flag);
}

u32 SkfFindDevHandle(u64 h, SkfDevRecord **rec, u32 *flag)
{
    return SkfFindDevHandleWithin(h, rec, flag, nullptr);
}

u32 SkfFindDevHandleWithin(u64 h, SkfDevRecord **rec, u32 *flag, u32 *waitMs)
{
    KO_TRY(FindOnFreeSlot(g_state.devs, h, rec, flag, waitMs));
    if (!Stale(**rec))
        return KO_R_OK;
    DropBelowDevice(h);
    return KO_FAIL(KO_R_SKF_TOKEN_GONE);
}

u32 SkfFindAppHandle(u64 h, SkfAppRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.apps, h, rec, flag);
}

u32 SkfFindCntHandle(u64 h, SkfCntRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.cnts, h, rec, flag);
}

u32 SkfFindHashHandle(u64 h, SkfHashRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.hashes, h, rec, flag);
}

u32 SkfFindKeyHandle(u64 h, SkfKeyRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.keys, h, rec, flag);
}

u32 SkfFindMacHandle(u64 h, SkfMacRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.macs, h, rec, flag);
}

u32 SkfFindAgreementHandle(u64 h, SkfAgreementRecord **rec, u32 *flag)
{
    return FindBelowDevice(g_state.agreements, h, rec, flag);
}

u32 SkfNewDevHandle(SkfDevRecord *rec)
{
    u32 flag = 0;
    u32 rv = SkfLock(&flag);
    if (rv == KO_R_OK)
        rv = Add(g_state.devs, SKF_KIND_DEV, rec);
    SkfUnlock(&flag);
    return rv;
}

u32 SkfNewAppHandle(SkfAppRecord *rec) { return Add(g_state.apps, SKF_KIND_APP, rec); }
u32 SkfNewCntHandle(SkfCntRecord *rec) { return Add(g_state.cnts, SKF_KIND_CNT, rec); }
u32 SkfNewHashHandle(SkfHashRecord *rec) { return Add(g_state.hashes, SKF_KIND_HASH, rec); }
u32 SkfNewKeyHandle(SkfKeyRecord *rec) { return Add(g_state.keys, SKF_KIND_KEY, rec); }
u32 SkfNewMacHandle(SkfMacRecord *rec) { return Add(g_state.macs, SKF_KIND_MAC, rec); }
u32 SkfNewAgreementHandle(SkfAgreementRecord *rec)
{
    return Add(g_state.agreements, SKF_KIND_AGREEMENT, rec);
}

u32 SkfCloseDevHandle(u64 hDev)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfCloseDevHandle hDev = %08X", (unsigned)hDev);
    u32 flag = 0;
    SkfDevRecord *d = nullptr;
    u32 rv = SkfFindDevHandleAny(hDev, &d, &flag);
    if (rv == KO_R_OK && !Stale(*d)) {
        DestroyKeys<&SkfKeyRecord::hDev>(hDev);
        Each<SkfHashRecord>(g_state.hashes, [&](SkfHashRecord &r) {
            if (r.hDev == hDev && r.u4HashHandle != 0) {
                Released(XSlotHashRelease(r.u4HashHandle));
                r.u4HashHandle = 0;
            }
        });
        Each<SkfAppRecord>(g_state.apps, [&](const SkfAppRecord &a) {
            if (a.hDev == hDev)
                Released(XSlotAppClose(a.u4AppHandle));
        });
    }
    if (rv == KO_R_OK) {
        DropBelowDevice(hDev);
        rv = KoListDelete(g_state.devs, &hDev);
    }
    SkfUnlock(&flag);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 SkfCloseAppHandle(u64 hApp)
{
    DestroyKeys<&SkfKeyRecord::hApp>(hApp);
    KoListDeleteAll(g_state.agreements, &hApp,
                    SameParent<SkfAgreementRecord, &SkfAgreementRecord::hApp>);
    KoListDeleteAll(g_state.macs, &hApp, SameParent<SkfMacRecord, &SkfMacRecord::hApp>);
    KoListDeleteAll(g_state.keys, &hApp, SameParent<SkfKeyRecord, &SkfKeyRecord::hApp>);
    KoListDeleteAll(g_state.cnts, &hApp, SameParent<SkfCntRecord, &SkfCntRecord::hApp>);
    KO_TRY(KoListDelete(g_state.apps, &hApp));
    return KO_R_OK;
}

u32 SkfCloseCntHandle(u64 hCnt)
{
    DestroyKeys<&SkfKeyRecord::hCnt>(hCnt);
    KoListDeleteAll(g_state.agreements, &hCnt,
                    SameParent<SkfAgreementRecord, &SkfAgreementRecord::hCnt>);
    KoListDeleteAll(g_state.macs, &hCnt, SameParent<SkfMacRecord, &SkfMacRecord::hCnt>);
    KoListDeleteAll(g_state.keys, &hCnt, SameParent<SkfKeyRecord, &SkfKeyRecord::hCnt>);
    KO_TRY(KoListDelete(g_state.cnts, &hCnt));
    return KO_R_OK;
}

u32 SkfCloseAppsByName(u32 slot, const char *name)
{
    return CloseEach<SkfAppRecord>(
        g_state.apps,
        [&](const SkfAppRecord &a) { return a.u4SlotId == slot && strcmp(a.szName, name) == 0; },
        SkfCloseAppHandle);
}

u32 SkfCloseCntsBySlotHandle(u32 slotCntHandle)
{
    return CloseEach<SkfCntRecord>(
        g_state.cnts, [&](const SkfCntRecord &c) { return c.u4CntHandle == slotCntHandle; },
        SkfCloseCntHandle);
}

u32 SkfCloseHashHandle(u64 h)
{
    u32 flag = 0;
    SkfHashRecord *r = nullptr;
    u32 rv = SkfFindHashHandle(h, &r, &flag);
    if (rv == KO_R_OK) {
        if (r->u4HashHandle != 0)
            Released(XSlotHashRelease(r->u4HashHandle));
        r->u4HashHandle = 0;
        rv = KoListDelete(g_state.hashes, &h);
    }
    SkfUnlock(&flag);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 SkfCloseKeyHandle(u64 h)
{
    u32 flag = 0;
    SkfKeyRecord *k = nullptr;
    u32 rv = SkfFindKeyHandle(h, &k, &flag);
    // A key the library made itself has no slot session key to destroy.
    if (rv == KO_R_OK && k->u8SKeyHandle != 0) {
        rv = XSlotSKeyDestroy(k->u8SKeyHandle);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
    }
    if (rv == KO_R_OK) {
        KoListDeleteAll(g_state.macs, &h, SameParent<SkfMacRecord, &SkfMacRecord::hKey>);
        rv = KoListDelete(g_state.keys, &h);
    }
    return SkfMapError("SkfCloseKeyHandle", rv, &flag);
}

u32 SkfCloseMacHandle(u64 h)
{
    u32 flag = 0;
    u32 rv = SkfLock(&flag);
    if (rv == KO_R_OK)
        rv = KoListDelete(g_state.macs, &h);
    SkfUnlock(&flag);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 SkfCloseAgreementHandle(u64 h)
{
    u32 flag = 0;
    u32 rv = SkfLock(&flag);
    if (rv == KO_R_OK)
        rv = KoListDelete(g_state.agreements, &h);
    SkfUnlock(&flag);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 SkfCloseHandleByKind(u64 h)
{
    // Only the kinds SKF_CloseHandle takes; devices, applications and
    // containers have close functions of their own.
    if (h >> 32)
        return KO_FAIL(SAR_INVALIDHANDLEERR);
    switch (SKF_HANDLE_KIND(h)) {
    case SKF_KIND_HASH:
        return SkfCloseHashHandle(h);
    case SKF_KIND_KEY:
        return SkfCloseKeyHandle(h);
    case SKF_KIND_MAC:
        return SkfCloseMacHandle(h);
    case SKF_KIND_AGREEMENT:
        return SkfCloseAgreementHandle(h);
    default:
        return KO_FAIL(SAR_INVALIDHANDLEERR);
    }
}

} // extern "C"

extern "C" u32 KoSKF_CloseHandle(HANDLE hHandle)
{
    SKF_CALL_H("KoSKF_CloseHandle", "hHandle", hHandle);
    SKF_RUN({
        // Each close takes the SKF mutex through its own lookup, which may
        // wait for a key another thread holds: not under an outer level.
        KO_TRY(SkfCloseHandleByKind(ko::skf::H(hHandle)));
        return KO_R_OK;
    });
}
