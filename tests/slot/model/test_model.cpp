/*
 * Supplies the token operations that the slot service calls for a simulated key and installs them
 * by replacing entries in the platform hook tables. The fillers put these functions into a slot's
 * operation table, and each call then consults the shared script for delays and results and adds
 * to the shared counters. Change events travel between processes as counts in a mapped file; each
 * process compares them with the counts it last saw. Installing comes before any slot call that
 * should reach the model, and ResetModel puts back only the script and the counters, not the
 * installed hooks.
 */
#include "test_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "ko/driver.h"

namespace slottest {

// The fifth byte is the data length, 4, so the nine bytes are a five-byte header and four data
// bytes.
const u8 kEchoApdu[9] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};

namespace {

constexpr u32 kKinds = 11; // event bits 0x1 .. 0x400

std::string g_eventsFile;
// Private to this process, unlike the mapped counters, so each process finds out about a change
// for itself. Slot numbers index the table directly, hence KO_SLOT_MAX + 1 rows.
u32 g_lastSeen[KO_SLOT_MAX + 1][kKinds];
u32 g_gateResult = 0;
bool g_gateAbsent = false;
u32 g_productId = 0;
std::function<void(BlkPlatCfgTag &)> g_override;
PFN_TokenOpsFiller g_extraFiller = nullptr;

Script &TheScript()
{
    static Script s;
    return s;
}

// Only the status counts: the answer lands in a local buffer and is dropped.
u32 Echo(u32 slot)
{
    u8 out[16];
    u32 len = sizeof out;
    return DrvSendApdu(slot, KO_ENC_PLAIN, kEchoApdu, sizeof kEchoApdu, out, &len);
}

// Change counters of every slot, mapped from the shared file: kKinds u32 per
// slot, read and written under the slot's device mutex.
u32 (*g_counters)[kKinds] = nullptr;
// One row is 11 counters of 4 bytes, so slot 2 starts at byte 88 of the file. Processes sharing a
// file must agree on this layout.
constexpr size_t kCountersSize = (KO_SLOT_MAX + 1) * kKinds * sizeof(u32);

// An earlier mapping goes first, so that a second InstallModel can switch to another file. When a
// step fails, g_counters stays null: reads then give zeros and writes do nothing, so no event is
// ever seen.
void MapCounters()
{
    if (g_counters) {
        munmap(g_counters, kCountersSize);
        g_counters = nullptr;
    }
    const int fd = open(g_eventsFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Growing a new file fills it with zeros, while a file that already has this size keeps the
    // counts other processes wrote.
    if (ftruncate(fd, kCountersSize) == 0) {
        void *p = mmap(nullptr, kCountersSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            g_counters = static_cast<u32(*)[kKinds]>(p);
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);
}

// The array is taken by reference so that sizeof c is the whole row of 44 bytes and not the size
// of a pointer.
void ReadCounters(u32 slot, u32 (&c)[kKinds])
{
    memset(c, 0, sizeof c);
    if (g_counters)
        memcpy(c, g_counters[slot], sizeof c);
}

void WriteCounters(u32 slot, const u32 (&c)[kKinds])
{
    if (g_counters)
        memcpy(g_counters[slot], c, sizeof c);
}

// Waits while hold is set, counted in held.
void Hold(const std::atomic<bool> &hold, std::atomic<u32> &held)
{
    if (!hold.load())
        return;
    // Counts arrivals and is not lowered on leaving, so a waiting test can't miss a call;
    // ResetModel sets it back to 0.
    ++held;
    while (hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The attempt is counted and timed before it can be held or fail, so scripted failures show up in
// the counters too.
u32 Connect(u32 slot, u8 *ident, BlkTokenConnInfoTag *info)
{
    Counters &counters = ModelCounters();
    counters.connects++;
    // Must come before lastConnectUs is overwritten, or the pause between two attempts would be
    // lost.
    counters.prevConnectUs = counters.lastConnectUs.load();
    counters.lastConnectUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    Hold(TheScript().holdConnects, TheScript().connectsHeld);
    {
        // Taken only after Hold has returned, so a test can still edit the script while a connect
        // is waiting.
        std::lock_guard<std::mutex> hold(TheScript().lock);
        if (!TheScript().connectResults.empty()) {
            const u32 rv = TheScript().connectResults.front();
            TheScript().connectResults.pop_front();
            // A scripted 0 uses up its entry and lets the real connect go on; {5, 0} fails the
            // first attempt and passes the second.
            if (rv != 0)
                return rv;
        }
    }
    KO_TRY(Echo(slot));
    u32 type = 0, size = sizeof type;
    KO_TRY(DrvGet(slot, DRV_TAG_TOKEN_TYPE, &type, &size));
    if (TheScript().reportedType)
        type = TheScript().reportedType;
    memcpy(ident + 4, &type, 4);
    memcpy(info->au1ChipSn, "SIMCHIP", 7);
    info->u4ChipSnLen = 7;
    info->u4Sm2CipherOrder = 1;
    // Changes made before this process connected are not news to it.
    ReadCounters(slot, g_lastSeen[slot]);
    return KO_R_OK;
}

u32 Disconnect(u32 slot, u32 removed)
{
    ModelCounters().disconnects++;
    if (removed)
        ModelCounters().removedDisconnects++;
    return KO_R_OK;
}

u32 UpdateAccessTime(u32 slot)
{
    ModelCounters().stamps++;
    return KO_R_OK;
}

// With peek 1 the scripted bits are handed out once and no counter is touched. Otherwise a kind is
// reported when its count differs from the one last seen: a count of 5 against 4 for kind 3 gives
// bit 0x8. Several raises between two queries therefore merge into one bit.
u32 GetEvent(u32 slot, u32 peek, u32 *bits)
{
    *bits = 0;
    if (peek == 1) {
        std::lock_guard<std::mutex> hold(TheScript().lock);
        *bits = TheScript().resumeBits;
        TheScript().resumeBits = 0;
        return KO_R_OK;
    }
    u32 now[kKinds];
    ReadCounters(slot, now);
    for (u32 k = 0; k < kKinds; ++k) {
        if (now[k] != g_lastSeen[slot][k])
            *bits |= 1u << k;
        g_lastSeen[slot][k] = now[k];
    }
    return KO_R_OK;
}

// A read, change and write back of the whole row, so the caller must hold the slot's lock or a
// raise in another process could be lost. g_lastSeen is left alone, so the raising process sees
// its own event as well.
u32 RaiseKinds(u32 slot, u32 kinds)
{
    u32 c[kKinds];
    ReadCounters(slot, c);
    for (u32 k = 0; k < kKinds; ++k) {
        if (kinds & (1u << k))
            c[k] += 1;
    }
    WriteCounters(slot, c);
    return KO_R_OK;
}

u32 HandleEvent(u32 slot, u32 bits)
{
    ModelCounters().handledBits |= bits;
    return KO_R_OK;
}

u32 GetInfo(u32 slot, BlkTokenInfoTag *info)
{
    Hold(TheScript().holdOps, TheScript().opsHeld);
    KO_TRY(Echo(slot));
    // Read before the clearing below, which wipes this field too.
    const u32 size = info->u4Size;
    memset(info, 0, size < sizeof *info ? size : sizeof *info);
    info->u4Size = sizeof *info;
    info->u4Version = 2;
    memcpy(info->szLabel, "TestToken", 9);
    info->u4LabelLen = 9;
    return KO_R_OK;
}

u32 SetLangId(u32 slot, u32 language) { return KO_R_OK; }

// The fixed offset makes the result recognisable: application 3 gives 103, where containers get
// 1000 added.
u32 AppGetId(u32 slot, u32 app, u32 *id)
{
    ModelCounters().appIdCalls++;
    *id = app + 100;
    return KO_R_OK;
}

u32 CntGetId(u32 slot, u32 app, u32 cnt, u32 *id)
{
    *id = cnt + 1000;
    return KO_R_OK;
}

void FillCommon(TokenOps *t)
{
    t->pfnTokenConnect = Connect;
    t->pfnTokenDisconnect = Disconnect;
    t->pfnTokenUpdateAccessTime = UpdateAccessTime;
    t->pfnTokenGetEvent = GetEvent;
    t->pfnTokenRaiseEvent = RaiseKinds;
    t->pfnTokenHandleEvent = HandleEvent;
    t->pfnTokenGetInfo = GetInfo;
    t->pfnTokenSetLangId = SetLangId;
}

u32 FillFat(TokenOps *t)
{
    FillCommon(t);
    // Runs last, so an extra filler can replace the model's entries as well as add to them, and
    // its result becomes the filler's own.
    return g_extraFiller ? g_extraFiller(t) : KO_R_OK;
}

u32 FillGm(TokenOps *t)
{
    FillCommon(t);
    t->pfnTokenAppGetId = AppGetId;
    t->pfnTokenCntGetId = CntGetId;
    return g_extraFiller ? g_extraFiller(t) : KO_R_OK;
}

u32 TestPlatCfg(BlkPlatCfgTag **record)
{
    static BlkPlatCfgTag rec;
    BlkPlatCfgTag *real = nullptr;
    KO_TRY(GetPlatCfg(&real));
    // Copied afresh on every call, so edits stay out of the product's record and a changed
    // override takes effect at the next call.
    rec = *real;
    rec.u4ProductId = g_productId;
    BlkDrvInitParamTag &d = rec.blkDrvInitParam;
    d.m_u4ProductId = g_productId;
    d.m_u4TypeMask = KO_DRV_TYPE_HID | KO_DRV_TYPE_CCID;
    BlkDrvIdListTag all{};
    all.m_u4Count = 1;
    all.m_u4Ids[0] = 0xFFFFFFFFu;
    d.m_hidInclude = d.m_ccidInclude = all;
    d.m_hidExclude = d.m_ccidExclude = d.m_msdExclude = d.m_msdInclude = BlkDrvIdListTag{};
    // Applied after all other settings, so an edit can change any of them.
    if (g_override)
        g_override(rec);
    *record = &rec;
    return KO_R_OK;
}

u32 Gate() { return g_gateResult; }

void InstallSlotHooks()
{
    // Starts from the product's table so that every hook but the session gate stays as it is.
    PlatformSlotHooksTag hooks = PlatformSlotHooks;
    hooks.pfnCheckSession = g_gateAbsent ? nullptr : Gate;
    SlotSetPlatformSlotHooks(&hooks);
}

} // namespace

Script &ModelScript() { return TheScript(); }

namespace {

bool WaitHeld(const std::atomic<u32> &held, u32 count, u32 boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // The count is tested before the time, so a count already reached succeeds even with a bound
    // of 0.
    while (held.load() < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

bool WaitOpsHeld(u32 count, u32 boundMs) { return WaitHeld(TheScript().opsHeld, count, boundMs); }

bool WaitConnectsHeld(u32 count, u32 boundMs)
{
    return WaitHeld(TheScript().connectsHeld, count, boundMs);
}

Counters &ModelCounters()
{
    static Counters c;
    return c;
}

// Clearing the hold flags also releases calls still waiting in Hold. The event counts, the
// platform override, the extra filler and the session gate survive.
void ResetModel()
{
    Script &s = TheScript();
    std::lock_guard<std::mutex> hold(s.lock);
    s.connectResults.clear();
    s.reportedType = 0;
    s.resumeBits = 0;
    s.holdOps = false;
    s.opsHeld = 0;
    s.holdConnects = false;
    s.connectsHeld = 0;
    Counters &c = ModelCounters();
    c.connects = c.disconnects = c.removedDisconnects = c.stamps = 0;
    c.handledBits = c.appIdCalls = 0;
    c.prevConnectUs = c.lastConnectUs = 0;
}

void InstallModel(u32 productId, const std::string &eventsFile)
{
    g_productId = productId;
    g_override = nullptr;
    g_eventsFile = eventsFile;
    // Connect sets a slot's row again from the file.
    memset(g_lastSeen, 0, sizeof g_lastSeen);
    MapCounters();
    PlatformCfgHooksTag root = PlatformCfgHooks;
    root.pfnGetPlatCfg = TestPlatCfg;
    root.pfnFatTokenOpsInit = FillFat;
    root.pfnGMTokenOpsInit = FillGm;
    SlotSetPlatformCfgHooks(&root);
    SetSessionGate(0);
}

// The given fillers go in directly, so the extra filler and the model's own entries play no part
// here.
void InstallPlatform(u32 productId, PFN_TokenOpsFiller fat, PFN_TokenOpsFiller gm)
{
    g_productId = productId;
    g_override = nullptr;
    PlatformCfgHooksTag root = PlatformCfgHooks;
    root.pfnGetPlatCfg = TestPlatCfg;
    root.pfnFatTokenOpsInit = fat;
    root.pfnGMTokenOpsInit = gm;
    SlotSetPlatformCfgHooks(&root);
    SetSessionGate(0);
}

void SetPlatformOverride(std::function<void(BlkPlatCfgTag &)> edit)
{
    g_override = std::move(edit);
}

void SetExtraFiller(PFN_TokenOpsFiller filler) { g_extraFiller = filler; }

void SetSessionGate(u32 result, bool absent)
{
    g_gateResult = result;
    g_gateAbsent = absent;
    InstallSlotHooks();
}

// Goes through the slot's own operation table, so it works with whichever model is installed; the
// transaction holds the lock that the counter update needs.
u32 RaiseEvent(u32 slot, u32 bits)
{
    BlkSlotTag *rec = nullptr;
    KO_TRY(SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE));
    const u32 rv = rec->blkTokenOps.pfnTokenRaiseEvent(slot, bits);
    SlotTransactionEnd(rec);
    return rv;
}

} // namespace slottest
