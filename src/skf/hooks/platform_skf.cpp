/* This build's SKF platform hooks: the key-pair use limit by container
 * name, the platform policy in front of signing, the cached-PIN step, and the
 * conversion of a wrapped session key to the slot form. */
#include "ko/platform_skf.h"

#include <string.h>

#include "ko/hook_table.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "frame/skf_frame.h"
#include "maps/skf_maps.h"

namespace {

// Positional table, its own size first, so an entry's place decides which hook it is. A null entry
// leaves the caller to its default: SkfMapError goes on to MapCode, and SkfCheckPinFormat accepts
// the PIN.
const PlatformSkfHooksTag kBuildHooks = {
    sizeof(PlatformSkfHooksTag),
    PlatformSkfGetGenKeyMode,
    PlatformSkfPrepareSign,
    PlatformSkfPrepareSign,
    PlatformSkfCachePinVerify,
    nullptr, /* 5: the standard mapping of results */
    nullptr, /* 6 */
    nullptr, /* 7: no PIN format rule */
    nullptr, /* 8: the standard wait */
    nullptr, /* 9 */
    nullptr, /* 10: XSlotVerifyPin */
    nullptr, /* 11: XSlotAppCreate */
    PlatformSkfConvertWrappedKey,
    nullptr, /* 13 */
};

ko::InstalledTable<PlatformSkfHooksTag> g_hooks(&kBuildHooks);

constexpr u32 kUseLimitRsa = 7;
constexpr u32 kUseLimitSm2 = 5;
constexpr u32 kParamBlockSize = 512;
constexpr u32 kNameRuleAt = 5; /* u32 of token parameter 0 that switches the name rule on */
constexpr u32 kFeatureByte = 130;
constexpr u8 kNeedsUser = 0x08;

/* Container names "@1", "@2" and "@3" ask for use limits 5, 6 and 7. */
u32 LimitByName(const char *name, u32 fallback)
{
    // Only the first two characters count: "@2" and "@2x" both give 5 + 1 = 6, while "@4" or an
    // empty name keeps the fallback.
    if (name[0] == '@' && name[1] >= '1' && name[1] <= '3')
        return 5 + (u32)(name[1] - '1');
    return fallback;
}

} // namespace

extern "C" {

const PlatformSkfHooksTag *PlatformSkfGetHooks(void) { return g_hooks.Get(); }

u32 PlatformSkfSetHooks(const PlatformSkfHooksTag *hooks)
{
    return g_hooks.Install(hooks) ? KO_R_OK : KO_FAIL(KO_R_INVALID_ARG);
}

u32 PlatformSkfGetGenKeyMode(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 keyAlg, u32 bits,
                             u32 *useLimit)
{
    if (!useLimit)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 limit = keyAlg == KO_ASYM_RSA ? kUseLimitRsa : kUseLimitSm2;
    u8 param[kParamBlockSize] = {};
    u32 length = sizeof param;
    // A failed read is not an error: the block is zeroed again, so the rule reads as 0 and the
    // limit chosen by algorithm stands.
    if (XSlotGetParamEx(slot, 0, param, &length, 0) != KO_R_OK)
        memset(param, 0, sizeof param);
    u32 rule = 0;
    // Offset 5 is not aligned for a u32, so bytes 5 to 8 are copied out instead of read through a
    // pointer.
    memcpy(&rule, param + kNameRuleAt, sizeof rule);
    if (rule == 1) {
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        KO_TRY(XSlotCntGetInfo(cnt, &attr));
        attr.m_szName[sizeof attr.m_szName - 1] = 0;
        limit = LimitByName(attr.m_szName, limit);
    }
    *useLimit = limit;
    return KO_R_OK;
}

u32 PlatformSkfPrepareSign(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle)
{
    u32 dataType = 0;
    // The data type comes from the hash object, so its handle must still be open here; it selects
    // operation class 3 or 4 for the policy check.
    KO_TRY(XSlotHashGetDataType(hashHandle, &dataType));
    return PlatformSkfCheckPinPolicy(slot, dataType == HASH_DATA_TYPE_1G ? 3u : 4u);
}

u32 PlatformSkfCheckPinPolicy(u32 slot, u32 opClass)
{
    u32 verify = 0, policy = 1;
    KO_TRY(KO_CALL_ENTRY(*SlotHooks(), pfnGetCfgByType, slot, opClass, &verify, &policy, nullptr));
    // Only policy 1, also the preset value, goes on to the token's feature bit; with another value
    // signing proceeds without reading the token.
    if (policy != 1)
        return KO_R_OK;
    BlkTokenInfoTag info;
    KO_TRY(SkfReadTokenInfo(slot, &info));
    // The flag is found by raw byte offset, so a change to the layout of BlkTokenInfoTag would
    // move it.
    if (reinterpret_cast<const u8 *>(&info)[kFeatureByte] & kNeedsUser)
        return KO_R_SKF_USER_MUST_ACT;
    return KO_R_OK;
}

u32 PlatformSkfCachePinVerify(u32 slot, u32 app, u32 opClass)
{
    return XSlotCachePinVerifyEx(app, 1);
}

// On success the caller owns *out, allocated with KoMemAlloc; on failure neither output is
// written.
u32 PlatformSkfConvertWrappedKey(u32 slot, u32 app, u32 cnt, const BlkSKeyWrapParamTag *block,
                                 const u8 *wrapped, u32 length, u8 **out, u32 *outLength)
{
    if (!block || !wrapped || !out || !outLength || length == 0)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(XSlotCntGetInfo(cnt, &attr));
    const BlkCntKeyAttrTag &entry = block->u4KeySpec == 2 ? attr.m_blkSignKey : attr.m_blkExchKey;
    u8 *buffer = nullptr;
    KO_TRY(KoMemAlloc(&buffer, nullptr, length));
    // Goes in as the buffer's capacity; the conversion may change it, while a plain copy keeps the
    // input length.
    u32 n = length;
    u32 rv = KO_R_OK;
    if (entry.m_u4KeyType == 1)
        rv = SkfEccCipherFromBytes(wrapped, length, buffer, &n);
    else
        memcpy(buffer, wrapped, length);
    if (rv != KO_R_OK) {
        KoMemFree(&buffer);
        return KO_FAIL(rv);
    }
    *out = buffer;
    *outLength = n;
    return KO_R_OK;
}

} // extern "C"
