/* Containers and their key pairs: create, find, list and delete containers,
 * generate, write, read and import keys, certificates, device signatures,
 * and the legacy key record of the deprecated forms. */
#include <string.h>

#include "ko/runtime.h"
#include "ko/ui_midware.h"
#include "ko/wipe.h"
#include "slot_cnt_common.h"

namespace {

using ko::slot::KeySpecOk;
using ko::slot::PubKeyStage;
using ko::slot::Transaction;

// Longest container name accepted, not counting the terminating NUL.
constexpr u32 kNameMax = 64;
// Capacity, in entries, of the stack array SlotCntList hands to the token; a larger count coming
// back is treated as bad data.
constexpr u32 kListMax = 512;
// Room for kListMax names of kNameMax characters, each with its NUL, plus one closing NUL: 512 *
// (64 + 1) + 1 = 33281. Raise it together with those two limits.
constexpr u32 kNameListSize = 33281;
constexpr u32 kEncPubKeySize = 16384;
// Value of m_u4KeyKind that permits the second attempt in SlotCntEnvImportAsymKey2; an envelope of
// another kind gets one attempt.
constexpr u32 kSm2KeyKind = 128;
constexpr u32 kProgressKind = 11;

bool NameOk(const char *name)
{
    if (!name)
        return false;
    // Scanning one character past the limit is what tells a full name from an overlong one: 64
    // characters give 64 and pass, 65 or more give 65 and fail. An empty name gives 0 and fails
    // too.
    const u32 n = KoStrnlen(name, kNameMax + 1);
    return n >= 1 && n <= kNameMax;
}

/* The body SlotCntCreate and SlotCntFind share: the name check, the token
 * call (plus the create hooks) and the handle. */
u32 NamedCnt(const char *op, u32 appHandle, const char *name, u32 *out, bool create)
{
    KO_OP_ENTER(op, "u4AppHandle", appHandle);
    const u32 slot = KO_HANDLE_SLOT(appHandle), app = KO_HANDLE_APP(appHandle);
    // The arguments are checked inside the slot section, so a bad name or null out pointer fails
    // there, before the hooks and the token are reached and with *out untouched.
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!NameOk(name) || !out)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s szCntName = %s", op, name);
        *out = 0;
        const PlatformSlotHooksTag &hooks = *SlotHooks();
        // This hook runs before the token creates anything, so an error from it stops the
        // creation. A find skips both hooks.
        if (create && hooks.pfnCntCreate)
            KO_TRY(hooks.pfnCntCreate(appHandle, name));
        // The token knows a container by its bare index within the application; callers get a
        // handle that also carries slot and application, so the index must not be returned as it
        // is.
        u32 index = 0;
        KO_TRY(create ? KO_CALL_ENTRY(t.Ops(), pfnTokenCntCreate, slot, app, name, &index)
                      : KO_CALL_ENTRY(t.Ops(), pfnTokenCntFind, slot, app, name, &index));
        *out = ko::slot::CntHandle(slot, app, index);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s *pu4CntHandle = 0x%08X", op, *out);
        // *out is set by now because this hook receives the finished handle.
        if (create && hooks.pfnCntCreateAfter)
            KO_TRY(hooks.pfnCntCreateAfter(appHandle, name, *out)); // empty in this product
        return KO_R_OK;
    });
}

// Accepts two families of delete flags: any mix of the bits in 0x33 (0x01, 0x02, 0x10, 0x20), zero
// included, and four exact values above them. So 0x31 passes, 0x04 fails, 0x1001 passes by exact
// match, and 0x1003 fails because the high values may not be combined.
bool DeleteFlagOk(u32 flag)
{
    return (flag & ~0x33u) == 0 || flag == 0x1001u || flag == 0x1002u || flag == 0x2001u ||
           flag == 0x2002u;
}

/* The public key of a key pair: the model fills a whole key record of
 * ours, zeroed first; the caller's record gets its first 1,036 bytes. */
u32 ReadPubKey(u32 cntHandle, u32 keySpec, BlkPubKeyTag *key)
{
    KO_OP_ENTER("SlotCntReadPubKey2", "u4CntHandle", cntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", keySpec);
    KO_OP_GATE();
    return KO_IN_SLOT(KO_HANDLE_SLOT(cntHandle), [&](Transaction &t) {
        if (!KeySpecOk(keySpec) || !key)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // The token writes a full key record, which is larger than the caller's public one, so it
        // must go through the stage. Handing over the caller's pointer directly would let the
        // token write past its end.
        PubKeyStage stage;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenCntReadPubKey, KO_HANDLE_SLOT(cntHandle),
                             KO_HANDLE_APP(cntHandle), KO_HANDLE_CNT(cntHandle), keySpec,
                             stage.Full()));
        // Reached on success alone; after a failed read the caller's record keeps its old content.
        stage.GiveTo(key);
        return KO_R_OK;
    });
}

// Writes one key half through a private copy of the caller's record. The copy is what the token
// gets, so nothing the token does to the record shows up in the caller's const one.
u32 WriteKey(u32 cntHandle, u32 keySpec, u32 keyKind, const BlkAsymKeyTag *key)
{
    KO_OP_ENTER("SlotCntWriteAsymKey", "u4CntHandle", cntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", keySpec);
    KO_OP_GATE();
    return KO_IN_SLOT(KO_HANDLE_SLOT(cntHandle), [&](Transaction &t) {
        if (!KeySpecOk(keySpec) || !key)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        BlkAsymKeyTag copy;
        // Set up before the key is copied in, so that the copy is wiped on success and on error
        // alike.
        ko::WipeOnExit wipe(&copy, sizeof copy); // may be a private key
        memcpy(&copy, key, sizeof copy);
        // The token's last argument runs opposite to keyKind: kind 1, as SlotCntWritePubKey
        // passes, becomes 0, and kind 0, as SlotCntWritePriKey passes, becomes 1. Any other kind
        // also becomes 1.
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntWriteAsymKey, KO_HANDLE_SLOT(cntHandle),
                                     KO_HANDLE_APP(cntHandle), KO_HANDLE_CNT(cntHandle), keySpec,
                                     &copy, keyKind == 1 ? 0u : 1u));
    });
}

// Widens a legacy record into the current one and goes on through the exported
// SlotCntWriteAsymKey, which does the gate, the slot section and the key spec check. The name is
// just for the log line.
u32 WriteLegacyKey(const char *name, u32 cntHandle, u32 keySpec, u32 keyKind,
                   const BlkAsymKey2048Tag *legacy)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "[%s] was deprecated at 20180511, use SlotCntWriteAsymKey instead!!!", name);
    if (!legacy)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkAsymKeyTag key;
    ko::WipeOnExit wipe(&key, sizeof key);
    // KeyFromLegacy fills the fields the legacy record has and no others, so the rest must be zero
    // beforehand or stack bytes would go to the token as key material.
    memset(&key, 0, sizeof key);
    KO_TRY(ko::slot::KeyFromLegacy(legacy, &key));
    return SlotCntWriteAsymKey(cntHandle, keySpec, keyKind, &key);
}

/* The envelope import's second attempt needs the user verified; without a
 * cached PIN the fingerprint may stand in when the product allows it. */
u32 VerifyUserForRetry(u32 slot, u32 app, TokenOps &ops)
{
    // Rebuilds the application handle from its parts, container bits left at zero: application 2
    // in slot 1 gives 0x201.
    const u32 appHandle = app << 8 | slot;
    const u32 rv = SlotCachePinVerifyEx(appHandle, 1);
    // Success and every error other than a missing cached PIN are final. From here on, rv holds
    // that missing-PIN code, and each condition that rules out the fingerprint returns it
    // unchanged.
    if (rv != KO_R_SLOT_NO_CACHED_PIN)
        return rv;
    BlkPlatCfgTag *cfg = nullptr;
    const PlatformCfgHooksTag &root = *SlotCfgHooks();
    if (KO_CALL_ENTRY(root, pfnGetPlatCfg, &cfg) != KO_R_OK || !cfg)
        return rv;
    const u32 fpFallBack = cfg->blkPolicy[6].u4SecondMode; // item 0x0012003D
    // Modes 0 and 3 rule out the fingerprint; any other value lets it be tried.
    if (fpFallBack == 0 || fpFallBack == 3)
        return rv;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Size and version tell the token which layout of the record it is to fill, so they are set
    // after the memset and before the call.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    if (KO_CALL_ENTRY(ops, pfnTokenGetInfo, slot, &info) != KO_R_OK ||
        info.u4VerifyMode != KO_VERIFY_MODE_FINGER)
        return rv;
    // No PIN goes along, hence the null pointer and zero length; the token has just reported
    // fingerprint as its verify mode.
    return SlotVerifyPin(appHandle, 6, nullptr, 0);
}

// Shared by the two older import forms. A legacy public key is optional: without one the import
// runs with no key record at all. With one, the import works on the local converted record, so a
// public key the token hands back lands there and does not reach the caller, whose record is
// const.
u32 EnvImportLegacy(u32 cntHandle, u32 keySpec, u32 proKeyType, const BlkEnvelopedKeyTag *env,
                    const BlkAsymKey2048Tag *legacy)
{
    if (!legacy)
        return SlotCntEnvImportAsymKey2(cntHandle, keySpec, proKeyType, env, nullptr);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    KO_TRY(ko::slot::KeyFromLegacy(legacy, &key));
    return SlotCntEnvImportAsymKey2(cntHandle, keySpec, proKeyType, env,
                                    reinterpret_cast<BlkPubKeyTag *>(&key));
}

} // namespace

namespace ko::slot {

// Turns one SM2 ciphertext layout into the other in a new buffer of the same length. The order
// argument describes the input: 1 means C1 C2 C3, anything else C1 C3 C2. On success the caller
// owns *out and releases it with KoMemFree; on failure *out is null.
u32 Sm2OtherOrder(const u8 *in, u32 n, u32 order, u8 **out)
{
    *out = nullptr;
    // Besides refusing short input, this keeps the unsigned subtraction for c2 below from wrapping
    // to a huge length.
    if (!in || n < KO_SM2_C1_LEN + KO_SM2_C3_LEN)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 *buf = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&buf), nullptr, n));
    // C2 is whatever remains between the two fixed parts: an input 16 bytes longer than C1 and C3
    // together has a C2 of 16 bytes, and one of exactly their length has an empty C2.
    const u32 c2 = n - KO_SM2_C1_LEN - KO_SM2_C3_LEN;
    memcpy(buf, in, KO_SM2_C1_LEN);
    if (order == 1) { // C1 C2 C3 -> C1 C3 C2
        // C3 is the tail of this layout, so it is located from the end of the input; it moves up
        // directly behind C1, and C2 follows it.
        memcpy(buf + KO_SM2_C1_LEN, in + n - KO_SM2_C3_LEN, KO_SM2_C3_LEN);
        memcpy(buf + KO_SM2_C1_LEN + KO_SM2_C3_LEN, in + KO_SM2_C1_LEN, c2);
    } else { // C1 C3 C2 -> C1 C2 C3
        memcpy(buf + KO_SM2_C1_LEN, in + KO_SM2_C1_LEN + KO_SM2_C3_LEN, c2);
        memcpy(buf + KO_SM2_C1_LEN + c2, in + KO_SM2_C1_LEN, KO_SM2_C3_LEN);
    }
    *out = buf;
    return KO_R_OK;
}

// Copies a legacy key record field by field, as the two RSA layouts differ. Fields the legacy form
// lacks are left alone, which is why the callers zero *key first.
u32 KeyFromLegacy(const BlkAsymKey2048Tag *legacy, BlkAsymKeyTag *key)
{
    if (legacy->m_u4AlgId == KO_ASYM_RSA) {
        // The legacy arrays hold 256 bytes, enough for a 2048-bit modulus. A longer length would
        // describe bytes the record cannot contain.
        if (legacy->m_u4ModLen > 256)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        key->m_u4AlgId = legacy->m_u4AlgId;
        key->m_u4ModLen = legacy->m_u4ModLen;
        const auto &r = legacy->u.rsa;
        key->m_u4ELen = r.m_u4ELen;
        // Whole arrays are copied whatever the modulus length, so unused bytes travel along: 256
        // bytes for E, N and D, and 128, half a 2048-bit modulus, for the primes and CRT values.
        memcpy(key->m_u1E, r.m_u1E, 256);
        memcpy(key->m_u1N, r.m_u1N, 256);
        memcpy(key->m_u1D, r.m_u1D, 256);
        memcpy(key->m_u1P, r.m_u1P, 128);
        memcpy(key->m_u1Q, r.m_u1Q, 128);
        memcpy(key->m_u1Dp, r.m_u1Dp, 128);
        memcpy(key->m_u1Dq, r.m_u1Dq, 128);
        memcpy(key->m_u1QInv, r.m_u1QInv, 128);
    } else if (legacy->m_u4AlgId == KO_ASYM_SM2) {
        key->m_u4AlgId = legacy->m_u4AlgId;
        key->m_u4ModLen = legacy->m_u4ModLen;
        // One run of 96 bytes covers the SM2 fields from m_u1Sm2X onwards, so both records must
        // keep the same field order and sizes over that run.
        memcpy(key->m_u1Sm2X, &legacy->u.sm2, 96);
    }
    return KO_R_OK;
}

// The reverse of KeyFromLegacy; a change to the field list of one belongs in the other as well.
// The private fields are copied too, so the source has to be zero where it holds no data.
u32 KeyToLegacy(const BlkAsymKeyTag *key, BlkAsymKey2048Tag *legacy)
{
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        // A 4096-bit RSA key, with its 512-byte modulus, is refused here instead of being cut to
        // 256 bytes. Such keys can be read with SlotCntReadPubKey2.
        if (key->m_u4ModLen > 256)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        legacy->m_u4AlgId = key->m_u4AlgId;
        legacy->m_u4ModLen = key->m_u4ModLen;
        auto &r = legacy->u.rsa;
        r.m_u4ELen = key->m_u4ELen;
        memcpy(r.m_u1E, key->m_u1E, 256);
        memcpy(r.m_u1N, key->m_u1N, 256);
        memcpy(r.m_u1D, key->m_u1D, 256);
        memcpy(r.m_u1P, key->m_u1P, 128);
        memcpy(r.m_u1Q, key->m_u1Q, 128);
        memcpy(r.m_u1Dp, key->m_u1Dp, 128);
        memcpy(r.m_u1Dq, key->m_u1Dq, 128);
        memcpy(r.m_u1QInv, key->m_u1QInv, 128);
    } else if (key->m_u4AlgId == KO_ASYM_SM2) {
        legacy->m_u4AlgId = key->m_u4AlgId;
        legacy->m_u4ModLen = key->m_u4ModLen;
        memcpy(&legacy->u.sm2, key->m_u1Sm2X, 96);
    }
    return KO_R_OK;
}

} // namespace ko::slot

extern "C" {

u32 SlotCntCreate(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NamedCnt("SlotCntCreate", u4AppHandle, szCntName, pu4CntHandle, true);
}

u32 SlotCntFind(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NamedCnt("SlotCntFind", u4AppHandle, szCntName, pu4CntHandle, false);
}

u32 SlotCntDelete(u32 u4CntHandle, u32 u4DeleteFlag)
{
    KO_OP_ENTER("SlotCntDelete", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4CntHandle = 0x%08X u4DeleteFlag = 0x%08X",
            u4CntHandle, u4DeleteFlag);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!DeleteFlagOk(u4DeleteFlag))
            return KO_R_SLOT_BAD_ARG;
        const PlatformSlotHooksTag &hooks = *SlotHooks();
        // The hook comes before the token call, so an error from it leaves the container in place.
        if (hooks.pfnCntDelete)
            KO_TRY(hooks.pfnCntDelete(u4CntHandle, u4DeleteFlag)); // empty in this product
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntDelete, slot, KO_HANDLE_APP(u4CntHandle),
                                     KO_HANDLE_CNT(u4CntHandle), u4DeleteFlag));
    });
}

u32 SlotCntList(u32 u4AppHandle, u32 *pu4CntHandleList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotCntList", "u4AppHandle", u4AppHandle);
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!pu4Count)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u32 list[kListMax];
        // Goes in as the capacity of the array and comes back as the number of entries the token
        // filled.
        u32 count = kListMax;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenCntList, slot, app, list, &count));
        if (count > kListMax)
            return KO_FAIL(KO_R_BAD_DATA); // never read past what the token filled
        // The token lists bare container indexes. They are turned into full handles in place, the
        // same form NamedCnt returns, so the other calls here accept them.
        for (u32 i = 0; i < count; ++i)
            list[i] = ko::slot::CntHandle(slot, app, list[i]);
        return KO_STEP(KoGetReturnCount(list, count, pu4CntHandleList, pu4Count, 4));
    });
}

// Returns the names as one block of characters. The block is collected in a heap buffer of the
// largest size first, and from the allocation on there is a single way out, so the buffer is freed
// whatever the result.
u32 SlotCntListName(u32 u4AppHandle, char *pcCntNameList, u32 *pu4Len)
{
    KO_OP_ENTER("SlotCntListName", "u4AppHandle", u4AppHandle);
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!pu4Len)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        char *names = nullptr;
        KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&names), nullptr, kNameListSize));
        u32 length = kNameListSize;
        u32 rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntListName, slot, KO_HANDLE_APP(u4AppHandle),
                               names, &length);
        // A length beyond the buffer cannot be true; passing it on would make the copy below read
        // past the allocation.
        if (rv == KO_R_OK && length > kNameListSize)
            rv = KO_R_BAD_DATA;
        if (rv == KO_R_OK) {
            rv = KoGetReturnData(names, length, pcCntNameList, pu4Len);
            // A result shorter than two bytes has no room for a name and its NUL, so it is
            // reported as an empty list of length 0.
            if (rv == KO_R_OK && *pu4Len < 2)
                *pu4Len = 0;
        }
        KoMemFree(reinterpret_cast<void **>(&names));
        return KO_STEP(rv);
    });
}

u32 SlotCntGetInfo(u32 u4CntHandle, BlkCntAttrTag *pblkCntAttr)
{
    KO_OP_ENTER("SlotCntGetInfo", "u4CntHandle", u4CntHandle);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!pblkCntAttr)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntGetInfo, slot, KO_HANDLE_APP(u4CntHandle),
                                     KO_HANDLE_CNT(u4CntHandle), pblkCntAttr));
    });
}

// Generates a key pair on the token, with a waiting dialog around the call when the platform
// configuration asks for one. The configuration is fetched before the slot section is entered.
u32 SlotCntGenKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits, u32 u4KeyPairUseLimit)
{
    KO_OP_ENTER("SlotCntGenKey", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4KeySpec = 0x%08X u4AlgId = 0x%08X u4ModBits = 0x%08X, u4KeyPairUseLimit = 0x%08X",
            u4KeySpec, u4AlgId, u4ModBits, u4KeyPairUseLimit);
    KO_OP_GATE();
    BlkPlatCfgTag *cfg = nullptr;
    const u32 rv = KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg);
    // This return lies outside the slot section and therefore needs its own KO_OP_LEAVE. A call
    // that succeeds but yields no configuration is reported as an empty entry.
    if (rv != KO_R_OK || !cfg)
        return KO_OP_LEAVE(KO_FAIL(rv != KO_R_OK ? rv : KO_R_SLOT_EMPTY_ENTRY));
    const u32 progress = cfg->u4KeyGenTipDialog;
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        // Size and algorithm are judged as a pair: RSA with 1024, 2048 or 4096 bits, SM2 with 256.
        // RSA with 256 or SM2 with 2048 is refused.
        const bool algOk = (u4AlgId == KO_ASYM_RSA &&
                            (u4ModBits == 1024 || u4ModBits == 2048 || u4ModBits == 4096)) ||
                           (u4AlgId == KO_ASYM_SM2 && u4ModBits == 256);
        if (!algOk || !KeySpecOk(u4KeySpec))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // The result is ignored on purpose of flow: a failed event does not stop the generation.
        KO_CALL_ENTRY(t.Ops(), pfnTokenRaiseEvent, slot, KO_EVENT_KEY_GENERATING);
        // Stays null when the configuration asks for no dialog, which is how the code after the
        // generation knows whether there is one to close.
        tagBlkUiParam *dialog = nullptr;
        if (progress & 1u) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s()->Prompt waiting tip dialog",
                    "SlotCntGenKey");
            BlkTokenUiCfgTag uiCfg;
            memset(&uiCfg, 0, sizeof uiCfg);
            // A failure here or in opening the dialog ends the operation before the token has
            // generated a key.
            KO_TRY(SlotTokenUiGetConfig(slot, app, kProgressKind, &uiCfg));
            const u8 start[4] = {0, 0, 0, 0};
            const u32 begun = UiKeyGenProgressBegin(&uiCfg, start, &dialog);
            if (begun != KO_R_OK) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "Slot UI error, last error: %d",
                        (int)begun);
                return KO_FAIL(KO_R_SLOT_UI_FAILED);
            }
            UiKeyGenProgressUpdate(dialog, start);
        }
        const u32 made =
            KO_CALL_ENTRY(t.Ops(), pfnTokenCntGenKey, slot, app, KO_HANDLE_CNT(u4CntHandle),
                          u4KeySpec, u4AlgId, u4ModBits, u4KeyPairUseLimit);
        // The dialog is closed before the result is looked at, so a failed generation does not
        // leave it on the screen.
        if (dialog)
            UiKeyGenProgressEnd(&dialog);
        return KO_STEP(made);
    });
}

// Writes a certificate in a fixed sequence: announcing event, hook, token write, second hook,
// closing events. An error from either hook or from the write ends the sequence at that point,
// while event results are ignored.
u32 SlotCntWriteCert(u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    KO_OP_ENTER("SlotCntWriteCert", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X, u4CertLen = 0x%08x", u4KeySpec,
            u4CertLen);
    KO_OP_GATE();
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!KeySpecOk(u4KeySpec) || u4CertLen == 0 || !pu1Cert)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        TokenOps &ops = t.Ops();
        KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_CERT_WRITING);
        const PlatformSlotHooksTag &hooks = *SlotHooks();
        if (hooks.pfnCntWriteCertBefore) // empty in this product
            KO_TRY(hooks.pfnCntWriteCertBefore(u4CntHandle, u4KeySpec, pu1Cert, u4CertLen));
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCntWriteCert, slot, KO_HANDLE_APP(u4CntHandle),
                             KO_HANDLE_CNT(u4CntHandle), u4KeySpec, pu1Cert, u4CertLen));
        if (hooks.pfnCntWriteCert)
            KO_TRY(hooks.pfnCntWriteCert(u4CntHandle, u4KeySpec, pu1Cert, u4CertLen));
        // Sent after both the write and its hook have succeeded, so listeners are not told of a
        // certificate that failed to be stored.
        KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_CERT_WRITTEN);
        KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_TOKEN_CHANGED);
        return KO_R_OK;
    });
}

// Reads a certificate with the usual two-call pattern: a null buffer asks for the length, a second
// call fetches the data. The length comes from the container's attributes, so the certificate
// itself is read just once.
u32 SlotCntReadCert(u32 u4CntHandle, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    KO_OP_ENTER("SlotCntReadCert", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", u4KeySpec);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              cnt = KO_HANDLE_CNT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!KeySpecOk(u4KeySpec) || !pu4CertLen)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenCntGetInfo, slot, app, cnt, &attr));
        // KeyAttr selects the attributes by key spec, so the spec has to be validated before this
        // point.
        const BlkCntKeyAttrTag &pair = ko::slot::KeyAttr(attr, u4KeySpec);
        // Both signs must agree, a nonzero length and the flag; otherwise there is no certificate
        // to read and *pu4CertLen stays as it was.
        if (pair.m_u4CertLen == 0 || !(pair.m_u4ExistFlag & KO_CNT_HAS_CERT))
            return KO_FAIL(KO_R_SLOT_NO_CERT);
        if (!pu1Cert) {
            *pu4CertLen = pair.m_u4CertLen;
            return KO_R_OK;
        }
        // Reports the needed length along with the error. With a 900-byte certificate, a null
        // buffer yields 900 and KO_R_OK, while a 512-byte buffer yields 900 and
        // KO_R_SLOT_TOO_SMALL.
        if (*pu4CertLen < pair.m_u4CertLen) {
            *pu4CertLen = pair.m_u4CertLen;
            return KO_FAIL(KO_R_SLOT_TOO_SMALL);
        }
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntReadCert, slot, app, cnt, u4KeySpec,
                                     pu1Cert, pu4CertLen));
    });
}

u32 SlotCntReadPubKey2(u32 u4CntHandle, u32 u4KeySpec, BlkPubKeyTag *pblkPubKey)
{
    return ReadPubKey(u4CntHandle, u4KeySpec, pblkPubKey);
}

u32 SlotCntWriteAsymKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4KeyKind, const BlkAsymKeyTag *pblkKey)
{
    return WriteKey(u4CntHandle, u4KeySpec, u4KeyKind, pblkKey);
}

u32 SlotCntReadPubKey(u32 u4CntHandle, u32 u4KeySpec, BlkAsymKey2048Tag *pblkPubKey)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "[%s] was deprecated at 20180511, use SlotCntReadPubKey2 instead!!!",
            "SlotCntReadPubKey");
    if (!pblkPubKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkAsymKeyTag key;
    // The read fills the public part alone, yet KeyToLegacy copies the private fields as well.
    // Without this memset it would give the caller leftover stack bytes in them.
    memset(&key, 0, sizeof key);
    KO_TRY(SlotCntReadPubKey2(u4CntHandle, u4KeySpec, reinterpret_cast<BlkPubKeyTag *>(&key)));
    return ko::slot::KeyToLegacy(&key, pblkPubKey);
}

u32 SlotCntWritePubKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return WriteLegacyKey("SlotCntWritePubKey", u4CntHandle, u4KeySpec, 1, pblkKey);
}

u32 SlotCntWritePriKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return WriteLegacyKey("SlotCntWritePriKey", u4CntHandle, u4KeySpec, 0, pblkKey);
}

u32 SlotCntReadEncryptedPubKey(u32 u4AppHandle, const u32 *pu4KeyList, const void *pParam,
                               u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER("SlotCntReadEncryptedPubKey", "u4AppHandle", u4AppHandle);
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        // The pointers are tested first because the last condition reads the first word of the
        // list, which may be at most 12.
        if (!pu4KeyList || !pParam || !pu4OutLen || pu4KeyList[0] > 12)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u8 *buf = nullptr;
        KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&buf), nullptr, kEncPubKeySize));
        u32 length = kEncPubKeySize;
        u32 rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntReadEncryptedPubKey, slot,
                               KO_HANDLE_APP(u4AppHandle), pu4KeyList, pParam, buf, &length);
        // As with the name list, the reported length is checked against the buffer before anything
        // is copied out, and the buffer is freed on each path below.
        if (rv == KO_R_OK && length > kEncPubKeySize)
            rv = KO_R_BAD_DATA;
        if (rv == KO_R_OK)
            rv = KoGetReturnData(buf, length, pu1Out, pu4OutLen);
        KoMemFree(reinterpret_cast<void **>(&buf));
        return KO_STEP(rv);
    });
}

u32 SlotCntCheckKeypairMatch(u32 u4CntHandle, u32 u4KeySpec, u32 *pu4Match)
{
    KO_OP_ENTER("SlotCntCheckKeypairMatch", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", u4KeySpec);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!KeySpecOk(u4KeySpec) || !pu4Match)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntCheckKeypairMatch, slot,
                                     KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle),
                                     u4KeySpec, pu4Match));
    });
}

// The record is both input and output: the caller sets m_u4Type to 0, 1 or 0x7000 before the call,
// and other types are refused without asking the token.
u32 SlotCntGetDevSignature(u32 u4CntHandle, u32 u4KeySpec, BlkDevSignatureTag *pblkDevSignature)
{
    KO_OP_ENTER("SlotCntGetDevSignature", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", u4KeySpec);
    KO_OP_GATE();
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!pblkDevSignature ||
            (pblkDevSignature->m_u4Type != 0 && pblkDevSignature->m_u4Type != 1 &&
             pblkDevSignature->m_u4Type != 0x7000u))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenCntGetDevSignature, slot,
                                     KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle),
                                     u4KeySpec, pblkDevSignature));
    });
}

// Imports an enveloped key pair, with at most two attempts. When the first fails on an SM2
// envelope, the ciphertext is rearranged by Sm2OtherOrder, the user is verified again and the
// import is repeated. The public key record is optional and is updated after a successful attempt.
u32 SlotCntEnvImportAsymKey2(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                             const BlkEnvelopedKeyTag *pblkEnvKey, BlkPubKeyTag *pblkPubKey)
{
    KO_OP_ENTER("SlotCntEnvImportAsymKey2", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X u4ProKeyType = 0x%08X", u4KeySpec,
            u4ProKeyType);
    KO_OP_GATE();
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              cnt = KO_HANDLE_CNT(u4CntHandle);
    return KO_IN_SLOT(slot, [&](Transaction &t) {
        if (!pblkEnvKey || !KeySpecOk(u4KeySpec) || u4ProKeyType > 2)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // The public key record goes both ways (the GM model reads it, the
        // FAT model fills it): only its 1,036 bytes cross, either way.
        PubKeyStage pub(pblkPubKey);
        // Without a caller's record the token gets null, not an empty stage, so it can tell that
        // no public key was passed.
        BlkAsymKeyTag *const key = pblkPubKey ? pub.Full() : nullptr;
        TokenOps &ops = t.Ops();
        const u32 first = KO_CALL_ENTRY(ops, pfnTokenCntEnvImportAsymKey, slot, app, cnt, u4KeySpec,
                                        u4ProKeyType, pblkEnvKey, key);
        // Rearranging the ciphertext cannot help after a security refusal or for another key kind,
        // so the first result, good or bad, is returned as it is.
        if (first == KO_R_OK || first == KO_R_CARD_SECURITY ||
            pblkEnvKey->m_u4KeyKind != kSm2KeyKind) {
            if (first == KO_R_OK)
                pub.GiveTo(pblkPubKey);
            return first;
        }
        // The SM2 block may be in the other part order: rebuild it and try once more.
        BlkEnvelopedKeyTag copy = *pblkEnvKey;
        // A nonzero wrap algorithm means the SM2 block is the wrapped key; with zero it is the
        // encrypted private key. The same choice decides below which pointer is replaced.
        const bool wrapped = copy.m_u4WrapAlgId != 0;
        const u8 *block = wrapped ? copy.m_pu1WrappedKey : copy.m_pu1EncPriKey;
        const u32 n = wrapped ? copy.m_u4WrappedKeyLen : copy.m_u4EncPriKeyLen;
        // Too short to be an SM2 ciphertext, so there is nothing to rearrange and the error of the
        // first attempt stands.
        if (!block || n < KO_SM2_C1_LEN + KO_SM2_C3_LEN)
            return KO_FAIL(first);
        u8 *rebuilt = nullptr;
        KO_TRY(
            ko::slot::Sm2OtherOrder(block, n, t.Record()->blkConnInfo.u4Sm2CipherOrder, &rebuilt));
        // The structure copy shares its other pointers with the caller's envelope, and just this
        // one is redirected. The length field stays valid because rearranging keeps the size.
        if (wrapped)
            copy.m_pu1WrappedKey = rebuilt;
        else
            copy.m_pu1EncPriKey = rebuilt;
        // From here to the KoMemFree there must be no early return, so a failed verification skips
        // the import through rv and still reaches the cleanup.
        u32 rv = VerifyUserForRetry(slot, app, ops);
        if (rv == KO_R_OK)
            rv = KO_CALL_ENTRY(ops, pfnTokenCntEnvImportAsymKey, slot, app, cnt, u4KeySpec,
                               u4ProKeyType, &copy, key);
        // Clearing has to come before the free, while the buffer still belongs to this code.
        KoMemSafeClear(rebuilt, n); // a wrapped key
        KoMemFree(reinterpret_cast<void **>(&rebuilt));
        if (rv == KO_R_OK)
            pub.GiveTo(pblkPubKey);
        return KO_STEP(rv);
    });
}

u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                                       const BlkEnvelopedKeyTag *pblkEnvKey,
                                       const BlkAsymKey2048Tag *pblkPubKey)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "[%s] was deprecated at 20180511, use SlotCntEnvImportAsymKey2 instead!!!",
            "SlotCntEnvImportAsymKeyWithKeySpec");
    return EnvImportLegacy(u4CntHandle, u4KeySpec, u4ProKeyType, pblkEnvKey, pblkPubKey);
}

// The older form has no key spec parameter and works on key spec 1.
u32 SlotCntEnvImportAsymKey(u32 u4CntHandle, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,
                            const BlkAsymKey2048Tag *pblkPubKey)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4ProKeyType = 0x%08X", u4ProKeyType);
    return EnvImportLegacy(u4CntHandle, 1, u4ProKeyType, pblkEnvKey, pblkPubKey);
}

} // extern "C"
