// The slot API under its own names inside the key manager: each function
// forwards to the binder's XSlot* forwarder of the same name.
#include <string.h>

#include "ko/manager_slot_api.h"
#include "ko/slot_binder.h"
#include "ko/runtime.h"
#include "ko/slot_records.h"
#include "ko/ui_block.h"

namespace {
// The binder's callback index this module registers under. Init and final must use the same one,
// or the callback would stay registered.
constexpr u32 kManagerCallbackIndex = 4;
} // namespace

KO_BEGIN_DECLS

u32 SlotLibInitA(const char *szPath, PFN_SlotDevEventCallback pfnCallback)
{
    const u32 rv = XSlotLibInit(szPath, kManagerCallbackIndex, pfnCallback);
    // A failed start clears the callback again, so that no event goes to a caller who was told the
    // library is not running.
    if (rv != KO_R_OK)
        XSlotRegDevEventCallback(kManagerCallbackIndex, 0, nullptr);
    return rv;
}

u32 SlotUiLastFailure(void)
{
    // length goes in as the room available and comes back as the size written. A failed call or a
    // size other than that of a u32 is reported as KO_UI_FAIL_NONE, so a caller cannot tell a
    // failed query from "no failure".
    u32 reason = KO_UI_FAIL_NONE, length = sizeof reason;
    if (XSlotGetParamEx(0, KO_SLOT_PARAM_UI_FAILURE, reinterpret_cast<u8 *>(&reason), &length, 0) !=
            KO_R_OK ||
        length != sizeof reason)
        return KO_UI_FAIL_NONE;
    return reason;
}

u32 SlotLibFinal(void)
{
    // The callback is taken out before the library ends, while the library can still accept the
    // change.
    XSlotRegDevEventCallback(kManagerCallbackIndex, 0, nullptr);
    return XSlotLibFinal();
}

// A row of the table with fwd 0 expands to nothing here, which leaves its name free for a function
// written by hand.
#define KO_MGR_FORWARD_0(name, params, args)
#define KO_MGR_FORWARD_1(name, params, args)                                                       \
    u32 name params { return X##name args; }
// fwd is pasted into the macro name, so it must be a literal 0 or 1 in the table. A row named
// SlotFoo with fwd 1 becomes a function SlotFoo that returns XSlotFoo with the same arguments.
#define KO_MGR_FORWARD(n, name, fwd, params, args) KO_MGR_FORWARD_##fwd(name, params, args)
KO_SLOT_OPS(KO_MGR_FORWARD)
#undef KO_MGR_FORWARD

KO_END_DECLS

namespace {

// The legacy key record has half-size fields (RSA up to 2048 bits); the
// numbers are left-aligned in both.
template <class From, class To>
void CopyRsa(const From &from, To &to, size_t big, size_t half)
{
    // big and half are the legacy field sizes, the smaller of the two records, so the copy stays
    // inside both. E, N and D take the full size; the primes, their exponents and the inverse take
    // half.
    memcpy(to.m_u1E, from.m_u1E, big);
    memcpy(to.m_u1N, from.m_u1N, big);
    memcpy(to.m_u1D, from.m_u1D, big);
    memcpy(to.m_u1P, from.m_u1P, half);
    memcpy(to.m_u1Q, from.m_u1Q, half);
    memcpy(to.m_u1Dp, from.m_u1Dp, half);
    memcpy(to.m_u1Dq, from.m_u1Dq, half);
    memcpy(to.m_u1QInv, from.m_u1QInv, half);
}

void FromLegacy(const BlkAsymKey2048Tag *legacy, BlkAsymKeyTag *key)
{
    // The newer fields are longer than what is copied into them, so the clearing is what makes
    // their tails zero.
    memset(key, 0, sizeof *key);
    key->m_u4AlgId = legacy->m_u4AlgId;
    key->m_u4ModLen = legacy->m_u4ModLen;
    // Any algorithm id other than KO_ASYM_RSA is read as SM2. The two share one union in the
    // legacy record, so the id has to be right before the key is touched.
    if (legacy->m_u4AlgId == KO_ASYM_RSA) {
        key->m_u4ELen = legacy->u.rsa.m_u4ELen;
        CopyRsa(legacy->u.rsa, *key, sizeof legacy->u.rsa.m_u1E, sizeof legacy->u.rsa.m_u1P);
    } else {
        memcpy(key->m_u1Sm2X, legacy->u.sm2.m_u1Sm2X, sizeof key->m_u1Sm2X);
        memcpy(key->m_u1Sm2Y, legacy->u.sm2.m_u1Sm2Y, sizeof key->m_u1Sm2Y);
        memcpy(key->m_u1Sm2D, legacy->u.sm2.m_u1Sm2D, sizeof key->m_u1Sm2D);
    }
}

// A public key into the legacy record; a key too long for it is refused.
u32 ToLegacy(const BlkPubKeyTag &key, BlkAsymKey2048Tag *legacy)
{
    // The modulus length is compared with a field size, so it counts bytes: a 3072-bit modulus has
    // 384, more than the 256 that 2048 bits take. The check comes before the clearing, so a
    // refused key leaves the caller's record as it was.
    if (key.m_u4AlgId == KO_ASYM_RSA && key.m_u4ModLen > sizeof legacy->u.rsa.m_u1N)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    memset(legacy, 0, sizeof *legacy);
    legacy->m_u4AlgId = key.m_u4AlgId;
    legacy->m_u4ModLen = key.m_u4ModLen;
    if (key.m_u4AlgId == KO_ASYM_RSA) {
        legacy->u.rsa.m_u4ELen = key.m_u4ELen;
        memcpy(legacy->u.rsa.m_u1E, key.m_u1E, sizeof legacy->u.rsa.m_u1E);
        memcpy(legacy->u.rsa.m_u1N, key.m_u1N, sizeof legacy->u.rsa.m_u1N);
    } else {
        memcpy(legacy->u.sm2.m_u1Sm2X, key.m_u1Sm2X, sizeof key.m_u1Sm2X);
        memcpy(legacy->u.sm2.m_u1Sm2Y, key.m_u1Sm2Y, sizeof key.m_u1Sm2Y);
    }
    return KO_R_OK;
}

// A key handed on in the newer record, which is wiped after the call.
template <class Call>
u32 WithKey(const BlkAsymKey2048Tag *legacy, Call call)
{
    // Null is handed on instead of being refused here, so the called operation decides what a
    // missing key means.
    if (!legacy)
        return call(nullptr);
    BlkAsymKeyTag key;
    FromLegacy(legacy, &key);
    const u32 rv = call(&key);
    // The copy may hold private numbers (D, P, Q or the SM2 D), so it is wiped from the stack
    // whether or not the call succeeded. call must therefore not keep the pointer.
    KoMemSafeClear(&key, sizeof key);
    return rv;
}

// A public key read in the newer record and given back in the legacy one.
template <class Call>
u32 ReadLegacy(BlkAsymKey2048Tag *legacy, Call call)
{
    if (!legacy)
        return call(nullptr);
    BlkPubKeyTag key;
    memset(&key, 0, sizeof key);
    // A failed read returns before ToLegacy, so the caller's record is changed only on success.
    KO_TRY(call(&key));
    return ToLegacy(key, legacy);
}

} // namespace

KO_BEGIN_DECLS

// Older forms, mapped onto the newer operations.
u32 SlotCachePinVerify(u32 u4AppHandle) { return XSlotCachePinVerifyEx(u4AppHandle, 1); }

u32 SlotCntReadPubKey(u32 u4CntHandle, u32 u4KeySpec, BlkAsymKey2048Tag *pblkPubKey)
{
    return ReadLegacy(pblkPubKey, [&](BlkPubKeyTag *key) {
        return XSlotCntReadPubKey2(u4CntHandle, u4KeySpec, key);
    });
}

u32 SlotGenTempAsymKey(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKey2048Tag *pblkKey)
{
    return ReadLegacy(pblkKey, [&](BlkPubKeyTag *key) {
        return XSlotGenTempAsymKey2(u4SlotId, u4AlgId, u4ModBits, key);
    });
}

u32 SlotCntWritePubKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    // Writing either half of a key goes through the same operation; the third argument is 1 for
    // the public half here and 0 for the private half in SlotCntWritePriKey.
    return WithKey(pblkKey, [&](BlkAsymKeyTag *key) {
        return XSlotCntWriteAsymKey(u4CntHandle, u4KeySpec, 1, key);
    });
}

u32 SlotCntWritePriKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return WithKey(pblkKey, [&](BlkAsymKeyTag *key) {
        return XSlotCntWriteAsymKey(u4CntHandle, u4KeySpec, 0, key);
    });
}

u32 SlotVerifySignHash(u32 u4SlotId, const BlkAsymKey2048Tag *pblkPubKey, u32 u4HashHandle,
                       const u8 *pu1Sig, u32 u4SigLen)
{
    // The cast hands a full key record over as a public one. It needs the public record's fields
    // to lie at the same offsets at the start of BlkAsymKeyTag; a change to either layout must
    // keep that.
    return WithKey(pblkPubKey, [&](BlkAsymKeyTag *key) {
        return XSlotVerifySignHash2(u4SlotId, reinterpret_cast<BlkPubKeyTag *>(key), u4HashHandle,
                                    pu1Sig, u4SigLen);
    });
}

u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                                       const BlkEnvelopedKeyTag *pblkEnvKey,
                                       const BlkAsymKey2048Tag *pblkPubKey)
{
    return WithKey(pblkPubKey, [&](BlkAsymKeyTag *key) {
        return XSlotCntEnvImportAsymKey2(u4CntHandle, u4KeySpec, u4ProKeyType, pblkEnvKey,
                                         reinterpret_cast<BlkPubKeyTag *>(key));
    });
}

u32 SlotCntEnvImportAsymKey(u32 u4CntHandle, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,
                            const BlkAsymKey2048Tag *pblkPubKey)
{
    // This form has no key spec parameter and fixes it at 1. Callers that need another one use
    // SlotCntEnvImportAsymKeyWithKeySpec.
    return SlotCntEnvImportAsymKeyWithKeySpec(u4CntHandle, 1, u4ProKeyType, pblkEnvKey, pblkPubKey);
}

KO_END_DECLS
