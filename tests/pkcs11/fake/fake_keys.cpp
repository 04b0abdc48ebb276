// The fake's keys: what the slot service would answer for them.
#include <string.h>

#include <algorithm>

#include "fake_slot.h"

namespace fake {

// Tests and the slot calls below share this one State. It is built at the first call, so no static
// initialisation order matters. S() takes no lock itself; code that needs the keys, events or lock
// counts to hold still takes S().m.
State &S()
{
    static State s;
    return s;
}

namespace {

// Answers the same two test settings whatever the slot or kind; a null pointer skips that value.
u32 FakeCfgByType(u32 slot, u32 kind, u32 *first, u32 *second, u32 *third)
{
    if (first)
        *first = S().cfgVerify;
    if (second)
        *second = S().cfgPolicy;
    if (third)
        *third = 0;
    return 0;
}

// The low byte of an application handle is its slot: 0x103 leads to slot 3. Slots must therefore
// stay below 256.
Key *KeyOfHandle(u32 handle) { return KeyAt(handle & 0xFF); }

// A slot that was never added counts as absent, just like a pulled key.
bool Present(u32 slot)
{
    const Key *k = KeyAt(slot);
    return k && k->present;
}

// The length protocol of the variable-size answers. A null buffer asks for the size and succeeds;
// a short one gets the needed size and KO_R_BUFFER_TOO_SMALL. With a 32-byte answer and *len 20,
// nothing is copied and *len becomes 32.
u32 Give(const void *data, u32 n, u8 *out, u32 *len)
{
    if (!len)
        return KO_R_SLOT_BAD_ARG;
    if (!out) {
        *len = n;
        return 0;
    }
    if (*len < n) {
        *len = n;
        return KO_R_BUFFER_TOO_SMALL;
    }
    if (n) // an empty answer may come from no buffer at all
        memcpy(out, data, n);
    *len = n;
    return 0;
}

} // namespace

// nextHandle is not set back, so handle numbers go on rising from one test to the next.
void Reset()
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> l(s.m);
    s.keys.clear();
    s.calls.clear();
    s.counted = s.failAt = 0;
    s.failCode = 0xE0603004u;
    s.lockDepth.clear();
    s.badUnlocks = s.liveSessionKeys = s.liveApps = s.libRefs = 0;
    s.dialogResult = 0xE0603007u;
    s.dialogs.clear();
    memset(&s.lastInit, 0, sizeof s.lastInit);
    s.pendingEvents.clear();
    for (auto &c : s.callbacks)
        c = nullptr;
    s.cfgVerify = s.cfgPolicy = 0;
    s.onList = nullptr;
    s.onCntEnc = nullptr;
    s.param0.clear();
    // Starts from the table in force, so only the configuration hook is replaced. It is static so
    // that the table outlives this call.
    static PlatformSlotHooksTag hooks;
    hooks = *SlotHooks();
    hooks.pfnGetCfgByType = FakeCfgByType;
    SlotSetPlatformSlotHooks(&hooks);
}

// The reference is to the stored copy, so changes made through it reach the fake, while changes to
// the argument do not.
Key &AddKey(const Key &key)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    S().keys.push_back(key);
    return S().keys.back();
}

// Takes no lock. If two keys share a slot, the one added first is found.
Key *KeyAt(u32 slot)
{
    for (Key &k : S().keys)
        if (k.slot == slot)
            return &k;
    return nullptr;
}

// The slot must have been added before. The key stays in the list with its PINs, counters and
// label; only its presence changes, and the event waits for the next SlotList.
void Pull(u32 slot)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    KeyAt(slot)->present = false;
    S().pendingEvents.emplace_back(slot, KO_EVENT_REMOVED);
}

void Plug(u32 slot)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    KeyAt(slot)->present = true;
    S().pendingEvents.emplace_back(slot, KO_EVENT_INSERTED);
}

// Sums the depth over all slots: two locks on one and one on another give 3. Zero means that each
// lock was released.
int LocksHeld()
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    int n = 0;
    for (const auto &d : S().lockDepth)
        n += d.second;
    return n;
}

long Counted() { return S().counted; }

void FailAt(long n, u32 code)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    // Starting again from zero makes n count from this call, not from Reset.
    S().counted = 0;
    S().failAt = n;
    S().failCode = code;
}

} // namespace fake

using fake::S;

extern "C" {

u32 XSlotLibInit(void)
{
    u32 rv = 0;
    // An injected failure returns before the count, so a failed initialisation adds no reference.
    if (fake::Enter("SlotLibInit", &rv))
        return rv;
    ++S().libRefs;
    return 0;
}

u32 XSlotLibFinal(void)
{
    u32 rv = 0;
    // The result is dropped: finalising succeeds even where a failure was injected, and the count
    // does not go below zero.
    fake::Enter("SlotLibFinal", &rv);
    if (S().libRefs > 0)
        --S().libRefs;
    return 0;
}

u32 XSlotUiVerifyPinDefaultMode(u32 u4AppHandle, u32 u4PinType, u32 u4Value)
{
    u32 rv = 0;
    if (fake::Enter("SlotUiVerifyPin", &rv))
        return rv;
    S().dialogs.push_back("verify " + std::to_string(u4PinType) + " " + std::to_string(u4Value));
    return S().dialogResult;
}

u32 FakeImpl_SlotUiChangePin(u32 u4AppHandle, u32 u4PinType)
{
    S().dialogs.push_back("change " + std::to_string(u4PinType));
    return S().dialogResult;
}

// Indexes run from 1, which is why the array has one entry more than KO_SLOT_CALLBACKS. A zero
// flag removes the callback.
u32 FakeImpl_SlotRegDevEventCallback(u32 u4Index, u32 u4Flag, PFN_SlotDevEventCallback cb)
{
    if (u4Index == 0 || u4Index > KO_SLOT_CALLBACKS)
        return KO_R_SLOT_BAD_ARG;
    S().callbacks[u4Index] = u4Flag ? cb : nullptr;
    return 0;
}

u32 FakeImpl_SlotList(u32 u4Flag, u32 *pu4SlotIdList, u32 *pu4SlotIdCount)
{
    if (!pu4SlotIdList || !pu4SlotIdCount)
        return KO_R_SLOT_BAD_ARG;
    // Runs before the events are taken, so a Pull or Plug made here shows in this same call, both
    // as an event and in the list.
    if (S().onList)
        S().onList();
    std::vector<std::pair<u32, u32>> events;
    PFN_SlotDevEventCallback callbacks[KO_SLOT_CALLBACKS + 1];
    {
        std::lock_guard<std::recursive_mutex> l(S().m);
        // The swap delivers each event once. One that a callback adds goes to the emptied queue
        // and waits for the next call.
        events.swap(S().pendingEvents);
        memcpy(callbacks, S().callbacks, sizeof callbacks);
    }
    // As the slot service: on the asking thread, with nothing of it held.
    for (const auto &e : events)
        for (u32 i = 1; i <= KO_SLOT_CALLBACKS; ++i)
            if (callbacks[i])
                callbacks[i](e.first, e.second);
    // Locked again only after the callbacks, so the list shows any change they made. Flag 0 lists
    // pulled keys too.
    std::lock_guard<std::recursive_mutex> l(S().m);
    u32 n = 0;
    for (const fake::Key &k : S().keys)
        if (u4Flag == 0 || k.present)
            pu4SlotIdList[n++] = k.slot;
    *pu4SlotIdCount = n;
    return 0;
}

u32 FakeImpl_SlotLock(u32 u4SlotId)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    if (!fake::Present(u4SlotId))
        return KO_R_SLOT_BAD_SLOT;
    ++S().lockDepth[u4SlotId];
    return 0;
}

// Presence is not asked, so a lock taken before a pull can still be released after it. An unlock
// without a lock is counted for the test to find.
u32 FakeImpl_SlotUnlock(u32 u4SlotId)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    if (S().lockDepth[u4SlotId] == 0) {
        ++S().badUnlocks;
        return KO_R_SLOT_BAD_SLOT;
    }
    --S().lockDepth[u4SlotId];
    return 0;
}

u32 FakeImpl_SlotGetInfo(u32 u4SlotId, BlkSlotInfoTag *info)
{
    if (!fake::Present(u4SlotId))
        return KO_R_SLOT_BAD_SLOT;
    memset(info, 0, sizeof *info);
    info->u4State = 1;
    return 0;
}

u32 FakeImpl_SlotGetTokenInfo(u32 u4SlotId, BlkTokenInfoTag *info)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    const fake::Key *k = fake::KeyAt(u4SlotId);
    if (!k || !k->present)
        return KO_R_SLOT_BAD_SLOT;
    info->u4LabelLen = (u32)k->label.size();
    memcpy(info->szLabel, k->label.data(), std::min<size_t>(k->label.size(), 32));
    info->u4SerialNumberLen = (u32)k->serial.size();
    memcpy(info->szSerialNumber, k->serial.data(), std::min<size_t>(k->serial.size(), 32));
    info->u4MinPinLen = k->minPin;
    info->u4MaxPinLen = k->maxPin;
    info->u4UserPinMax = k->userMax;
    // The live counter that SlotVerifyPin lowers and restores, so a wrong user PIN shows here at
    // the next call.
    info->u4UserPinRemain = k->userLeft;
    info->u4TotalSpace = 1000;
    info->u4FreeSpace = 900;
    info->u4TotalSpace1 = 700;
    info->u4TotalSpace2 = 300;
    info->u4FreeSpace1 = 600;
    info->u4FreeSpace2 = 200;
    info->u4Flags = k->flags;
    info->u4VerifyMode = k->verifyMode;
    info->u4ImageType = k->tokenType;
    return 0;
}

u32 FakeImpl_SlotVerifyPin(u32 u4Handle, u32 u4PinType, const u8 *pin, u32 len)
{
    std::lock_guard<std::recursive_mutex> l(S().m);
    fake::Key *k = fake::KeyOfHandle(u4Handle);
    if (!k || !k->present)
        return KO_R_SLOT_BAD_SLOT;
    const std::string &right = u4PinType == 2 ? k->soPin : k->userPin;
    u32 &left = u4PinType == 2 ? k->soLeft : k->userLeft;
    const u32 max = u4PinType == 2 ? k->soMax : k->userMax;
    // Checked before the comparison: at zero even the right PIN is refused, and the decrement
    // below cannot wrap.
    if (left == 0)
        return 0xE0616983u;
    // A null PIN is a wrong one and costs a try.
    if (pin && len == right.size() && memcmp(pin, right.data(), len) == 0) {
        left = max;
        return 0;
    }
    --left;
    // The tries left go into the low bits: a wrong PIN with 3 left returns 0xE06163C2.
    return 0xE06163C0u | left;
}

u32 FakeImpl_SlotChangePin(u32 u4Handle, u32 u4PinType, const u8 *oldPin, u32 oldLen,
                           const u8 *newPin, u32 newLen)
{
    // A wrong old PIN costs a try as in a plain verification, and a right one restores the
    // counter.
    const u32 rv = FakeImpl_SlotVerifyPin(u4Handle, u4PinType, oldPin, oldLen);
    if (rv != 0)
        return rv;
    fake::Key *k = fake::KeyOfHandle(u4Handle);
    (u4PinType == 2 ? k->soPin : k->userPin).assign((const char *)newPin, newLen);
    return 0;
}

u32 FakeImpl_SlotUnblockPin(u32 u4AppHandle, const u8 *so, u32 soLen, const u8 *pin, u32 pinLen)
{
    // Type 2 checks the SO PIN, so a wrong one spends an SO try and leaves the user PIN as it was.
    const u32 rv = FakeImpl_SlotVerifyPin(u4AppHandle, 2, so, soLen);
    if (rv != 0)
        return rv;
    fake::Key *k = fake::KeyOfHandle(u4AppHandle);
    k->userPin.assign((const char *)pin, pinLen);
    // Without this a user PIN at zero tries would stay refused, even with its new value.
    k->userLeft = k->userMax;
    return 0;
}

u32 FakeImpl_SlotGetPinInfo(u32 u4AppHandle, u32 u4PinType, u32 *max, u32 *left, EnBool *isDefault)
{
    const fake::Key *k = fake::KeyOfHandle(u4AppHandle);
    if (!k)
        return KO_R_SLOT_BAD_SLOT;
    if (isDefault)
        *isDefault = k->userPinDefault ? 1 : 0;
    return 0;
}

u32 FakeImpl_SlotGenRand(u32 u4SlotId, u8 *out, u32 len)
{
    if (!fake::Present(u4SlotId))
        return KO_R_SLOT_BAD_SLOT;
    // Predictable bytes that a test can compute: 5A, 5B, 58, 59 and so on, repeating after 256.
    for (u32 i = 0; i < len; ++i)
        out[i] = (u8)(0x5A ^ i);
    return 0;
}

u32 FakeImpl_SlotInitToken(u32 u4SlotId, const BlkInitTokenParamTag *p)
{
    // Only recorded for the test to look at; the key itself keeps its label and PINs.
    S().lastInit = *p;
    return 0;
}

u32 FakeImpl_SlotChangeLabel(u32 u4SlotId, const char *label)
{
    fake::Key *k = fake::KeyAt(u4SlotId);
    if (!k)
        return KO_R_SLOT_BAD_SLOT;
    k->label = label;
    return 0;
}

// The application number, here 1, sits above the slot byte: slot 2 gives 0x102, which KeyOfHandle
// turns back into 2.
u32 FakeImpl_SlotAppOpen(u32 u4SlotId, const char *name, u32 *handle)
{
    *handle = u4SlotId | 1u << 8;
    ++S().liveApps;
    return 0;
}

u32 FakeImpl_SlotAppClose(u32 u4AppHandle)
{
    --S().liveApps;
    return 0;
}

u32 FakeImpl_SlotAppGetInfo(u32 u4AppHandle, BlkAppInfoTag *info)
{
    memset(info, 0, sizeof *info);
    BlkPlatCfgTag *cfg = nullptr;
    GetPlatCfg(&cfg);
    strncpy(info->m_szName, cfg->szDefAppName, sizeof info->m_szName - 1);
    return 0;
}

// GM-style object ids: type in the top four bits, private flag in bit 16,
// application number in bits 20 to 27.
u32 FakeImpl_SlotObjectParseHandle(u32 slot, u32 handle, u32 *type, u32 *id, u32 *app)
{
    *type = (handle >> 28) | ((handle >> 16 & 1) ? 0x8000u : 0u);
    *id = handle;
    *app = slot | ((handle >> 20) & 0xFF) << 8;
    // For slot 2, handle 0x30110005 gives type 0x8003 (3 with the private flag) and application
    // 0x102, the form SlotAppOpen hands out. The id is the whole handle.
    return 0;
}

u32 FakeImpl_SlotCntDec(u32 cnt, u32 spec, u32 final, const u8 *in, u32 inLen, u8 *out, u32 *outLen)
{
    // Nothing is decrypted: the answer is the first half of the input, 128 bytes for 256.
    return fake::Give(in, inLen / 2, out, outLen);
}

u32 FakeImpl_SlotCntEnc(u32 cnt, u32 spec, u32 final, const u8 *in, u32 inLen, u8 *out, u32 *outLen)
{
    std::function<void()> meanwhile;
    // Swapped out before it runs, so the hook fires once, even if it calls back into this
    // function. A size query uses it up too.
    meanwhile.swap(S().onCntEnc);
    if (meanwhile)
        meanwhile();
    std::vector<u8> c(in, in + inLen);
    // The input followed by 96 zero bytes: 32 bytes in give 128 out.
    c.resize(inLen + 96);
    return fake::Give(c.data(), (u32)c.size(), out, outLen);
}

u32 FakeImpl_SlotHashInit(u32 slot, u32 alg, u32 *handle)
{
    *handle = slot << 24 | ++S().nextHandle;
    return 0;
}

u32 FakeImpl_SlotHashGetDataType(u32 hash, u32 *type)
{
    *type = 2;
    return 0;
}

u32 FakeImpl_SlotHashGetValue(u32 hash, u8 *out, u32 *len)
{
    // The same digest whatever was hashed: a 9 and then 31 zeros.
    static const u8 kDigest[32] = {9};
    return fake::Give(kDigest, sizeof kDigest, out, len);
}

u32 FakeImpl_SlotSKeyImport(u32 h, const BlkSKeyWrapParamTag *p, const u8 *key, u32 len, u64 *out)
{
    *out = ++S().nextHandle;
    // Balanced by SlotSKeyDestroy, so a count above zero at the end of a test shows a session key
    // left behind.
    ++S().liveSessionKeys;
    return 0;
}

u32 FakeImpl_SlotSKeyDestroy(u64 h)
{
    --S().liveSessionKeys;
    return 0;
}

u32 FakeImpl_SlotSKeyOperationUpdate(u64 h, const u8 *in, u32 inLen, u8 *out, u32 *outLen)
{
    // The data comes back unchanged and in full, which leaves nothing for SlotSKeyOperationFinal
    // to give.
    return fake::Give(in, inLen, out, outLen);
}

u32 FakeImpl_SlotSKeyOperationFinal(u64 h, u8 *out, u32 *outLen)
{
    *outLen = 0;
    return 0;
}

} // extern "C"
