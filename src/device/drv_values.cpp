// The slot transaction lock shared by all processes, the tagged per-slot
// values (shared record fields and the per-process blobs) and the token
// configuration record kept in blob 259.
#include "drv_internal.h"
#include "ko/ipc.h"

using drv::g;

// Nested calls by the holder each take the mutex again and raise the depth, so every successful
// call needs its own DrvUnlock.
extern "C" u32 DrvLock(u32 slot, u32 timeoutMs)
{
    BlkDrvSlotTag *s;
    u32 r = DrvGetSlot(slot, &s, nullptr);
    if (r)
        return KO_FAIL(r);
    // The device mutex exists from the slot's first connect in this process.
    if (!s->m_hDevMutex)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    KO_TRY(KoMutexWait(s->m_hDevMutex, timeoutMs));
    // Only the holder touches the transaction's connection number.
    const u32 idx = slot - 1;
    // Only the outermost lock records the connection number and owner. If a transaction begins on
    // number 5 and the connection moves to 6, a nested lock still leaves 5 in place, and
    // CallerGeneration goes on returning it.
    if (g.lockDepth[idx] == 0) {
        __atomic_store_n(&g.lockGen[idx], drv::ConnGeneration(s), __ATOMIC_RELAXED);
        __atomic_store_n(&g.lockOwner[idx], drv::ThreadTag(), __ATOMIC_RELAXED);
        drv::ArmClaimWait();
    }
    // Stored last with release order, so a thread that sees the new depth through an acquiring
    // read also sees the number and owner written above.
    __atomic_store_n(&g.lockDepth[idx], g.lockDepth[idx] + 1, __ATOMIC_RELEASE);
    return 0;
}

extern "C" u32 DrvUnlock(u32 slot)
{
    BlkDrvSlotTag *s;
    u32 r = DrvGetSlot(slot, &s, nullptr);
    if (r)
        return KO_FAIL(r);
    if (!s->m_hDevMutex)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    // Counted down before the next holder can count up; a release refused
    // (not the holder) leaves the count alone.
    const u32 idx = slot - 1;
    // Read while the mutex is still held; after the release another holder may already have
    // changed it.
    const u32 depth = g.lockDepth[idx];
    if (depth != 0)
        __atomic_store_n(&g.lockDepth[idx], depth - 1, __ATOMIC_RELEASE);
    const u32 released = KoMutexRelease(s->m_hDevMutex);
    if (released != 0) {
        if (depth != 0)
            __atomic_store_n(&g.lockDepth[idx], depth, __ATOMIC_RELEASE);
        return KO_FAIL(released);
    }
    // depth is the count before this release: going from 2 to 1 keeps the claim wait armed, going
    // from 1 to 0 ends it.
    if (depth <= 1)
        drv::DisarmClaimWait();
    return 0;
}

u32 drv::CreateDevMutex(u32 idx, void **mutex)
{
    char name[64];
    KoStrPrintf(name, sizeof name, KO_DRV_DEV_MUTEX_NAME, g.productId, (int)idx);
    return KoMutexCreate(name, mutex);
}

extern "C" u32 DrvCreateSlotMutex(u32 slot, void **mutex)
{
    if (!g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    if (!mutex)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    // Slots count from 1. The unsigned subtraction turns slot 0 into 0xFFFFFFFF, so one comparison
    // refuses both ends of the range.
    if (slot - 1u >= KO_DRV_SLOT_COUNT)
        return KO_FAIL(KO_R_DRV_BAD_SLOT);
    KO_TRY(drv::CreateDevMutex(slot - 1, mutex));
    return 0;
}

static bool IsBlobTag(u32 tag) { return tag >= DRV_TAG_BLOB_FIRST && tag <= DRV_TAG_BLOB_LAST; }

// Blob tags and the other tags use data differently. For a blob, data must point to a pointer,
// which receives the slot's own buffer and stays good only until DrvSet frees it. The other tags
// copy the value into data; for the path, *size is the capacity and is not updated.
extern "C" u32 DrvGet(u32 slot, u32 tag, void *data, u32 *size)
{
    if (!(tag >= DRV_TAG_DEV_PATH && tag <= 8) && !IsBlobTag(tag))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkDrvSlotTag *s;
    BlkDrvDevInfoTag *dev;
    u32 r = DrvGetSlot(slot, &s, &dev);
    if (r)
        return KO_FAIL(r);
    if (!data || !size)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (IsBlobTag(tag)) {
        u32 i = tag - DRV_TAG_BLOB_FIRST;
        *size = s->m_u4BlobSize[i];
        *(void **)data = s->m_pBlob[i];
        return s->m_pBlob[i] ? 0 : KO_FAIL(KO_R_DRV_BAD_ARG);
    }
    // The token type is kept in the slot record, so it can be read without a device record.
    if ((tag == DRV_TAG_DEV_PATH || tag == DRV_TAG_DEV_FLAGS || tag == DRV_TAG_VID_PID) && !dev)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    switch (tag) {
    case DRV_TAG_DEV_PATH:
        if (*size == 0)
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        KoStrCopy((char *)data, *size, dev->m_szPath); // cut to fit, always terminated
        return 0;
    case DRV_TAG_DEV_FLAGS:
        *(u32 *)data = __atomic_load_n(&dev->m_u4Flags, __ATOMIC_SEQ_CST);
        *size = 4;
        return 0;
    case DRV_TAG_VID_PID:
        *(u32 *)data = dev->m_u4Id;
        *size = 4;
        return 0;
    case DRV_TAG_TOKEN_TYPE:
        *(u32 *)data = s->m_u4TokenType;
        *size = 4;
        return 0;
    default:
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    }
}

// The connection number the caller works on: the holder of the slot's lock
// keeps the one its transaction began on; anyone else has the current one.
static u32 CallerGeneration(const BlkDrvSlotTag *s, u32 idx)
{
    return drv::HoldsLock(idx) ? __atomic_load_n(&g.lockGen[idx], __ATOMIC_RELAXED)
                               : drv::ConnGeneration(s);
}

extern "C" u32 DrvSet(u32 slot, u32 tag, const void *data, u32 size)
{
    BlkDrvSlotTag *s;
    BlkDrvDevInfoTag *dev;
    u32 r = DrvGetSlot(slot, &s, &dev);
    if (r)
        return KO_FAIL(r);
    if (tag == DRV_TAG_EXT_APDU) {
        if (!data)
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        if (!dev)
            return KO_FAIL(KO_R_DRV_NOT_STARTED);
        u32 v;
        memcpy(&v, data, 4);
        // An atomic OR leaves the other flag bits intact while other threads update them. A zero
        // value changes nothing: this tag can set the flag but not clear it.
        if (v)
            __atomic_or_fetch(&dev->m_u4Flags, KO_DRV_FLAG_ENVELOPE, __ATOMIC_SEQ_CST);
        return 0;
    }
    if (!IsBlobTag(tag))
        return KO_FAIL(KO_R_DRV_BAD_ARG);

    u32 i = tag - DRV_TAG_BLOB_FIRST;
    void *&blob = s->m_pBlob[i];
    u32 &blobSize = s->m_u4BlobSize[i];
    // A value that fits reuses the buffer. With 100 bytes stored, setting 40 keeps the address and
    // the recorded size of 100, while setting 120 or 0 wipes and frees the old buffer, ending
    // pointers obtained from DrvGet.
    if (size == 0 || size > blobSize) {
        if (blob) {
            KoMemSafeClear(blob, blobSize);
            KoMemFree(&blob);
        }
        // Cleared before allocating, so a failed allocation leaves a null blob with size 0.
        blobSize = 0;
        if (size == 0)
            return 0;
        r = KoMemAlloc(&blob, nullptr, size);
        if (r || !blob) {
            blob = nullptr;
            return KO_FAIL(KO_R_DRV_NO_MEMORY);
        }
        blobSize = size;
    }
    if (data)
        memcpy(blob, data, size);
    else
        memset(blob, 0, blobSize);
    // Ties the slot record to the connection it was written under, for DrvCheckSlotRecord to
    // compare.
    if (tag == DRV_TAG_SLOT_RECORD)
        __atomic_store_n(&g.recordGen[slot - 1], CallerGeneration(s, slot - 1), __ATOMIC_RELAXED);
    return 0;
}

// A record stamped 5 is refused once the current number is 6, except to a lock holder whose
// transaction began on 5.
extern "C" u32 DrvCheckSlotRecord(u32 slot)
{
    BlkDrvSlotTag *s;
    u32 r = DrvGetSlot(slot, &s, nullptr);
    if (r)
        return KO_FAIL(r);
    if (__atomic_load_n(&g.recordGen[slot - 1], __ATOMIC_RELAXED) != CallerGeneration(s, slot - 1))
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    return 0;
}

// Hands out the stored blob itself, so writes through *cfg change the slot's configuration. On
// failure *cfg is left untouched.
extern "C" u32 TokenGetCfg(u32 slot, BlkTokenCfgTag **cfg)
{
    if (!cfg)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    void *p = nullptr;
    u32 size = 0;
    KO_TRY(DrvGet(slot, DRV_TAG_TOKEN_CFG, &p, &size));
    *cfg = (BlkTokenCfgTag *)p;
    return 0;
}
