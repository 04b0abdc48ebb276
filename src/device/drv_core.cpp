// Driver start and stop, the shared device table, device filters, token
// types and slot resolution.
#include <ctype.h>

#include "drv_internal.h"
#include "ko/fork.h"
#include "ko/ipc.h"

namespace drv {

const u32 kTypeOrder[5] = {KO_DRV_TYPE_HID, KO_DRV_TYPE_CCID, KO_DRV_TYPE_MSD, KO_DRV_TYPE_X80,
                           KO_DRV_TYPE_X100};
State g;

namespace {
// A forked child's driver is not started: the device table, the slots'
// connections, device mutexes and blobs (the slot records and the token
// models' contexts among them) are the parent's and stay untouched. The
// report word only moves on: a listing's wait the forking thread was in (a
// fork from a signal handler) sleeps on the value it read, and returns once
// the word differs.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    const u32 reports = __atomic_load_n(&g.insertsReported, __ATOMIC_RELAXED);
    ko::Renew(g);
    __atomic_store_n(&g.insertsReported, reports + 1, __ATOMIC_SEQ_CST);
});
} // namespace

} // namespace drv

using drv::g;

// Closes this process's hold on a slot: connection, device mutex, blobs.
static void ReleaseSlotRecord(BlkDrvSlotTag *s, const BlkDrvTypeOpsTag *ops)
{
    if (s->m_hDevMutex) {
        KoMutexDestroy(s->m_hDevMutex);
        s->m_hDevMutex = nullptr;
        __atomic_store_n(&g.lockDepth[s - g.slots], 0u, __ATOMIC_RELEASE);
    }
    void *conn = nullptr;
    if (ops && ops->m_funDisconnect && drv::DetachConn(s, ops->m_funDisconnect, &conn))
        ops->m_funDisconnect(conn);
    for (u32 i = 0; i < 8; ++i) {
        if (s->m_pBlob[i]) {
            KoMemSafeClear(s->m_pBlob[i], s->m_u4BlobSize[i]);
            KoMemFree(&s->m_pBlob[i]);
        }
        s->m_u4BlobSize[i] = 0;
    }
}

extern "C" u32 DrvInit(const BlkDrvInitParamTag *param)
{
    if (g.started)
        return 0;
    if (!param)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    u32 r = KoCommonLibInit();
    if (r)
        return KO_FAIL(r);
    g.productId = param->m_u4ProductId;
    memcpy(g.vendorData, param->m_u1VendorData, sizeof g.vendorData);
    g.typeMask = param->m_u4TypeMask;

    char name[64];
    KoStrPrintf(name, sizeof name, "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", g.productId);
    void *table = nullptr;
    r = KoShareMemOpen(name, KO_DRV_TABLE_SIZE, &table);
    void *base = nullptr;
    if (r == 0 && (r = KoShareMemGetData(table, &base)) != 0)
        KoShareMemClose(table);
    if (r) {
        KoCommonLibRelease();
        return KO_FAIL(r);
    }
    g.table = table;
    g.records = (BlkDrvDevInfoTag *)base;

    const BlkDrvIdListTag *lists[6] = {&param->m_hidInclude,  &param->m_ccidInclude,
                                       &param->m_msdInclude,  &param->m_hidExclude,
                                       &param->m_ccidExclude, &param->m_msdExclude};
    for (int i = 0; i < 6; ++i)
        g.lists[i] = *lists[i];

    u32 startedTypes = 0;
    for (u32 type : drv::kTypeOrder) {
        if (!(g.typeMask & type))
            continue;
        BlkDrvTypeOpsTag ops;
        r = DrvGetTypeOps(type, &ops);
        if (r == 0 && ops.m_funInit)
            r = ops.m_funInit();
        if (r) {
            // Undo what was started so that a later start begins afresh.
            for (u32 t : drv::kTypeOrder) {
                if ((startedTypes & t) && DrvGetTypeOps(t, &ops) == 0 && ops.m_funFinal)
                    ops.m_funFinal();
            }
            KoShareMemClose(g.table);
            g.table = nullptr;
            g.records = nullptr;
            KoCommonLibRelease();
            return KO_FAIL(r);
        }
        startedTypes |= type;
    }
    g.started = true;
    return 0;
}

static u32 ReleaseAll();

extern "C" u32 DrvFinal(void)
{
    if (!g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    {
        drv::TableHold lock;
        KO_TRY(lock.Result());
        KO_TRY(ReleaseAll());
    }
    KoShareMemClose(g.table);
    g.table = nullptr;
    g.records = nullptr;
    memset(g.slots, 0, sizeof g.slots);
    memset(g.connType, 0, sizeof g.connType);
    g.insertedCount = 0;
    // Records no longer come for keys of a stopped driver.
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i)
        drv::ReportInsertion(i, true);
    KoCommonLibRelease();
    g.started = false;
    return 0;
}

// Lets go of every slot and stops the transports; runs under the table lock.
static u32 ReleaseAll()
{
    // Everything this process holds goes, whether or not the shared record is
    // still in use: mutexes, connections and blobs of freed records too.
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
        BlkDrvSlotTag *s = &g.slots[i];
        BlkDrvTypeOpsTag ops;
        bool haveOps = g.connType[i] != 0 && DrvGetTypeOps(g.connType[i], &ops) == 0;
        ReleaseSlotRecord(s, haveOps ? &ops : nullptr);
    }
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i)
        KoMemSafeClear(&g.slots[i].m_sm, sizeof g.slots[i].m_sm);

    for (u32 type : drv::kTypeOrder) {
        if (!(g.typeMask & type))
            continue;
        BlkDrvTypeOpsTag ops;
        KO_TRY(DrvGetTypeOps(type, &ops));
        if (ops.m_funFinal)
            KO_TRY(ops.m_funFinal());
    }
    return 0;
}

extern "C" u32 DrvTokenTypeFromId(u32 id)
{
    const u32 vendor = id >> 16, product = id & 0xFFFF;
    if (id == 0x1234ABCDu)
        return 4;
    if (id == 0)
        return 6;
    if (id == 0x2F3CB00Au || id == 0x2F3CB00Bu)
        return 5;
    if (vendor != 0x2F3C)
        return KO_TOKEN_FAT;
    switch (product & 0xFF00) {
    case 0x2100:
    case 0xC100:
    case 0x3100:
    case 0x5100:
    case 0x6100:
    case 0xFD00:
        return KO_TOKEN_GM;
    default:
        break;
    }
    return product == 0xB006 ? KO_TOKEN_GM : KO_TOKEN_FAT;
}

static bool ListMatches(const BlkDrvIdListTag &list, u32 id)
{
    u32 n = list.m_u4Count < 32 ? list.m_u4Count : 32;
    for (u32 i = 0; i < n; ++i) {
        u32 v = list.m_u4Ids[i] >> 16, p = list.m_u4Ids[i] & 0xFFFF;
        if ((v == 0xFFFF || v == (id >> 16)) && (p == 0xFFFF || p == (id & 0xFFFF)))
            return true;
    }
    return false;
}

extern "C" u32 DrvFilterDevice(const char *path, u32 id, u32 devType)
{
    int list;
    switch (devType) {
    case KO_DRV_TYPE_X100:
        return 0;
    case KO_DRV_TYPE_X80:
        return id == 0x1234ABCDu ? 0 : KO_FAIL(KO_R_DRV_FILTERED);
    case KO_DRV_TYPE_HID:
        list = 0;
        break;
    case KO_DRV_TYPE_CCID:
        list = 1;
        break;
    case KO_DRV_TYPE_MSD:
        list = 2;
        break;
    default:
        return KO_FAIL(KO_R_DRV_FILTERED);
    }
    if (!ListMatches(g.lists[list], id) || ListMatches(g.lists[list + 3], id))
        return KO_FAIL(KO_R_DRV_FILTERED);
    return 0;
}

extern "C" BlkDrvDevInfoTag *DrvGetDevInfo(u32 index)
{
    if (!g.records || index >= KO_DRV_SLOT_COUNT)
        return nullptr;
    return &g.records[index];
}

extern "C" u32 DrvGetSlot(u32 slot, BlkDrvSlotTag **slotRec, BlkDrvDevInfoTag **devInfo)
{
    if (slot - 1u >= KO_DRV_SLOT_COUNT)
        return KO_FAIL(KO_R_DRV_BAD_SLOT);
    if (slotRec)
        *slotRec = &g.slots[slot - 1];
    if (devInfo)
        *devInfo = DrvGetDevInfo(slot - 1);
    return 0;
}

// Four hexadecimal digits after a marker; stops at the first non-digit.
static u32 HexField(const char *p)
{
    u32 v = 0;
    for (int i = 0; i < 4 && isxdigit((unsigned char)p[i]); ++i)
        v = v * 16 + (u32)(isdigit((unsigned char)p[i]) ? p[i] - '0' : p[i] - 'a' + 10);
    return v;
}

extern "C" u32 DrvParseVidPid(const char *path, u32 *id)
{
    if (!path || !id)
        return 0xFFFFFFFFu;
    char lower[KO_DRV_PATH_SIZE];
    u32 n = 0;
    for (; n + 1 < sizeof lower && path[n]; ++n)
        lower[n] = (char)tolower((unsigned char)path[n]);
    lower[n] = 0;
    const char *v = strstr(lower, "vid_");
    if (!v)
        return 0xFFFFFFFFu;
    *id = HexField(v + 4);
    const char *p = strstr(v + 4, "pid_");
    if (!p)
        return 0xFFFFFFFFu;
    *id = (*id << 16) | HexField(p + 4);
    return 0;
}

extern "C" u32 drvDisconnect(BlkDrvSlotTag *slotRec, BlkDrvDevInfoTag *devInfo,
                             const BlkDrvTypeOpsTag *ops)
{
    if (!slotRec || !ops || !ops->m_funDisconnect)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return drv::DisconnectSlot(slotRec, devInfo, ops, true);
}
