// The stand-in library: see fake_slot.h. Built three times: whole, without
// SlotGetFunction and without SlotGetFunctionList.
#include "fake_slot.h"

#include <string.h>
#include <unistd.h>

#include "ko/slot.h"

// Answers slot service calls from one global state that a test sets and reads through
// FakeSlotControl. SlotGetFunctionList hands out the entries below. Results are read at each call,
// so a test can change them in between, but emptyInit and emptyFinal count only while the table is
// filled.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeSlotState g_state;

#ifndef FAKE_NO_GET_LIST
u32 Init()
{
    ++g_state.initCalls;
    return g_state.initResult;
}

u32 Final()
{
    ++g_state.finalCalls;
    if (g_state.inside.load())
        ++g_state.finalWhileInside;
    return g_state.finalResult;
}

u32 List(u32, u32 *ids, u32 *count)
{
    if (g_state.listResult)
        return g_state.listResult;
    for (u32 i = 0; i < g_state.slotCount; ++i)
        ids[i] = g_state.slots[i];
    *count = g_state.slotCount;
    return 0;
}

u32 RegCallback(u32, u32 flag, PFN_SlotDevEventCallback)
{
    ++(flag ? g_state.regCalls : g_state.unregCalls);
    return flag ? g_state.regResult : 0;
}

u32 TokenInfo(u32 slot, BlkTokenInfoTag *info)
{
    ++g_state.tokenInfoCalls;
    // The bound is tested first: the arrays have 33 entries, for slot ids 0 to 32.
    if (slot > 32 || g_state.tokenInfoResult[slot])
        return slot > 32 ? KO_R_SLOT_BAD_SLOT : g_state.tokenInfoResult[slot];
    const size_t n = strnlen(g_state.serial[slot], sizeof g_state.serial[slot]);
    memcpy(info->szSerialNumber, g_state.serial[slot], n);
    info->u4SerialNumberLen = static_cast<u32>(n);
    return 0;
}

u32 CntList(u32 app, u32 *handles, u32 *count)
{
    const u32 slot = app & 0xFF;
    if (slot > 32 || g_state.cntListResult[slot])
        return slot > 32 ? KO_R_SLOT_BAD_SLOT : g_state.cntListResult[slot];
    // The slot sits in the low byte and the container index starts at bit 16, so slot 2 gives
    // 0x10002 and 0x20002.
    handles[0] = slot | 1u << 16;
    handles[1] = slot | 2u << 16;
    *count = 2;
    return 0;
}

u32 GenRand(u32, u8 *, u32)
{
    // Raised before the wait, so a test that sees it nonzero knows the call is held here.
    ++g_state.inside;
    while (!g_state.release.load())
        usleep(1000);
    --g_state.inside;
    return 0;
}
#endif

} // namespace

FAKE_EXPORT FakeSlotState *FakeSlotControl(void) { return &g_state; }

#ifndef FAKE_NO_GET_LIST
FAKE_EXPORT u32 SlotGetFunctionList(BlkSlotFunTag *table)
{
    if (g_state.getListResult) {
        table->pfnSlotList = List; // a library may write before it fails
        return g_state.getListResult;
    }
    BlkSlotFunTag full;
    memset(&full, 0, sizeof full);
    full.u4Size = sizeof full;
    full.u4Version = KO_SLOT_FUN_VERSION;
    full.pfnSlotLibInit = g_state.emptyInit ? nullptr : Init;
    full.pfnSlotLibFinal = g_state.emptyFinal ? nullptr : Final;
    full.pfnSlotList = List;
    full.pfnSlotRegDevEventCallback = RegCallback;
    full.pfnSlotGetTokenInfo = TokenInfo;
    full.pfnSlotCntList = CntList;
    full.pfnSlotGenRand = GenRand;
    // u4Size comes in as the caller's room and goes back as the bytes copied, so a shorter table
    // gets only the leading fields.
    const u32 room = table->u4Size < sizeof full ? table->u4Size : sizeof full;
    memcpy(table, &full, room);
    table->u4Size = room;
    return 0;
}
#endif

#ifndef FAKE_NO_GET_FUNCTION
FAKE_EXPORT void *SlotGetFunction(const char *) { return nullptr; }
#endif
