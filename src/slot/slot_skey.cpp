/* Session keys, SM2 key agreement and temporary key pairs: argument checks,
 * the handles handed out, and the extra steps of an import. The token
 * models hold the keys and do the cryptography. */
#include <string.h>

#include "ko/runtime.h"
#include "ko/wipe.h"
#include "slot_cnt_common.h"
#include "slot_skey.h"

namespace {

using ko::slot::PubKeyStage;
using ko::slot::Transaction;

// Algorithm ids as found in m_u4AlgId of a public key.
constexpr u32 kSm2 = 2, kRsa = 1;
// Answered by SlotSKeyCreateHandle when the token is not a GM one.
constexpr u32 kNotGmToken = 0xE0600013u;
// Carries the card status 6982, security status not satisfied. SlotSKeyImport treats it as a
// missing login and not as a sign of wrongly ordered data.
constexpr u32 kSecurityStatus = 0xE0616982u;
// Size of the staging buffers for an unwrapped key and for the last output of a cipher operation.
constexpr u32 kFinalRoom = 512;

// Puts the model's key id in the high half and the container handle in the low half: id 5 with
// handle 0x00010203 gives 0x0000000500010203. HandleLow and HandleKeyId take it apart again.
u64 SKeyHandle(u32 keyId, u32 low) { return (u64)keyId << 32 | low; }
u32 HandleLow(u64 h) { return (u32)h; }
u32 HandleKeyId(u64 h) { return (u32)(h >> 32); }

/* What a session-key (or agreement) handle names: the container fields of
 * its low word and the model's key id. */
struct SKeyAt {
    // low must stay first: members are initialised in the order declared here, and slot, app and
    // cnt are computed from it.
    u32 low, slot, app, cnt, keyId;
    explicit SKeyAt(u64 h)
        : low(HandleLow(h)), slot(KO_HANDLE_SLOT(low)), app(KO_HANDLE_APP(low)),
          cnt(KO_HANDLE_CNT(low)), keyId(HandleKeyId(h))
    {}
};

// The line is passed in so that the log shows the caller's place and not this helper's.
void LogHandle(u32 line, const char *name, u64 value)
{
    KoLogEx(KO_LOG_INFO, __FILE__, line, "*%s = 0x%016llX", name, (unsigned long long)value);
}

// A missing key is normal, for instance when a session key is created without being wrapped, and
// then nothing is logged.
void LogWrapKey(u32 line, const BlkPubKeyTag *key)
{
    if (key)
        KoLogEx(KO_LOG_INFO, __FILE__, line,
                "pblkExtPubKey->m_u4AlgId = 0x%08X pblkExtPubKey->m_u4ModLen = 0x%08X",
                key->m_u4AlgId, key->m_u4ModLen);
}

/* Where an import or a find lands: a plain key belongs to the slot named by
 * the handle, every other kind to the container the handle names. */
struct KeyHome {
    // low is the lower half of the handle that will be given out; the other three are what the
    // model is called with.
    u32 slot, app, cnt, low;
};

// wrapType decides how handle is read, so it must be settled before this call.
KeyHome HomeOf(u32 handle, u32 wrapType)
{
    // The handle is the slot number itself. The new low word keeps its lowest byte and fills the
    // rest with ones: slot 3 gives 0xFFFFFF03, so later calls still find the slot in it.
    if (wrapType == KO_SKEY_WRAP_PLAIN)
        return {handle, KO_SKEY_NO_APP, KO_SKEY_NO_CNT, 0xFFFFFF00u | (handle & 0xFFu)};
    return {KO_HANDLE_SLOT(handle), KO_HANDLE_APP(handle), KO_HANDLE_CNT(handle), handle};
}

/* The block modes a session key may be asked for; which of them a key can
 * run is its token model's answer. */
bool BlockModeKnown(u32 mode)
{
    return mode == KO_SKEY_MODE_ECB || mode == KO_SKEY_MODE_CBC || mode == KO_SKEY_MODE_CFB ||
           mode == KO_SKEY_MODE_OFB || mode == KO_SKEY_MODE_MAC;
}

/* "u4Handle = ... u4KeySpec = ... " then twelve tabs: the line readers of
 * the log look for. */
#define KO_SKEY_TABS "\t\t\t\t\t\t\t\t\t\t\t\t"

/* The other SM2 ciphertext order: C1 C2 C3 <-> C1 C3 C2. */
void OtherSm2Order(const u8 *in, u32 n, u32 order, u8 *out)
{
    // C1, the 64 bytes of the curve point, stays in front in both orders. n must be at least 96,
    // or the n - 96 below wraps around; MayBeOtherOrder makes sure of it.
    memcpy(out, in, 64);
    // order names the layout of the input; 1 is C1 C2 C3. With n = 112, C3 moves from offset 80 to
    // 64 and the 16 bytes of C2 move from 64 to 96.
    if (order == 1) {
        memcpy(out + 64, in + n - 32, 32);
        memcpy(out + 96, in + 64, n - 96);
    } else {
        // The way back, from C1 C3 C2: with n = 112, C2 moves from offset 96 to 64 and the 32
        // bytes of C3 move from 64 to 80.
        memcpy(out + 64, in + 96, n - 96);
        memcpy(out + n - 32, in + 64, 32);
    }
}

/* A GM token that refused a wrapped key may have been given the SM2
 * ciphertext in its other part order: so it is when the unwrapping key pair
 * is SM2 and the data holds at least C1 and C3. */
bool MayBeOtherOrder(u32 handle, u32 keySpec, u32 len)
{
    // 64 bytes of C1 and 32 of C3 make 96. Shorter data cannot be an SM2 ciphertext and would
    // break the length arithmetic of OtherSm2Order.
    if (len < 96)
        return false;
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    // If the container cannot be read there is no ground for a retry, so the caller keeps the
    // model's first error.
    if (SlotCntGetInfo(handle, &attr) != KO_R_OK)
        return false;
    // Key spec 1 selects the exchange pair, any other value the signature pair. A key type other
    // than 0 is taken as SM2.
    return (keySpec == 1 ? attr.m_blkExchKey : attr.m_blkSignKey).m_u4KeyType != 0;
}

/* The key again in the other order, once the user is logged in. */
u32 RetryOtherOrder(const Transaction &t, const KeyHome &home, const BlkSKeyWrapParamTag *param,
                    const u8 *data, u32 len, u32 *keyId)
{
    // Works on a heap copy because the caller's data is const and its length is not bounded here.
    void *copy = nullptr;
    KO_TRY(KoMemAlloc(&copy, nullptr, len));
    u8 *rebuilt = static_cast<u8 *>(copy);
    // The slot's connection record says which order the first attempt used, so the rebuilt data is
    // in the other one.
    OtherSm2Order(data, len, t.Record()->blkConnInfo.u4Sm2CipherOrder, rebuilt);
    // The cached user PIN, as the other order retries use; never a fingerprint.
    u32 rv = SlotCachePinVerifyEx(home.app << 8 | home.slot, 1);
    // Without a login the import is not repeated, and the verification's result is returned in
    // place of the model's first refusal.
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyImport, home.slot, home.app, home.cnt, param,
                           rebuilt, len, keyId);
    // Reached on success and failure alike, as nothing returns between the allocation and this
    // point.
    KoMemSafeClear(rebuilt, len);
    KoMemFree(&copy);
    return rv;
}

/* The FAT model takes only plain key bytes: a key wrapped under a container
 * key pair is unwrapped on the card first. */
u32 FatImport(const Transaction &t, u32 handle, const KeyHome &home, u32 wrapType,
              const BlkSKeyWrapParamTag *param, const u8 *data, u32 len, u32 *keyId)
{
    // A key wrapped by the token goes to the model untouched, with the caller's own parameters.
    if (wrapType == KO_SKEY_WRAP_BY_TOKEN)
        return KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyImport, home.slot, home.app, home.cnt, param,
                             data, len, keyId);
    BlkSKeyWrapParamTag copy;
    memset(&copy, 0, sizeof copy);
    // u4Size is the caller's idea of the record's size. Copying the smaller of the two sizes reads
    // no more than the caller declared and never overruns copy; fields beyond a shorter record
    // stay zero from the memset.
    memcpy(&copy, param, param->u4Size < sizeof copy ? param->u4Size : sizeof copy);
    u8 key[kFinalRoom];
    ko::WipeOnExit wipeKey(key, sizeof key);
    u32 keyLen = sizeof key;
    if (wrapType == KO_SKEY_WRAP_PLAIN) {
        // A plain key goes through the same buffer as an unwrapped one, so a single import call
        // serves both.
        KO_TRY(KoGetReturnData(data, len, key, &keyLen));
    } else {
        // Unwraps with the container's own key pair, chosen by the key spec. keyLen goes in as the
        // buffer's capacity and comes back as the key's length.
        KO_TRY(SlotCntDec(handle, param->u4KeySpec, 1, data, len, key, &keyLen));
    }
    // The bytes are plain by now, whatever the caller's record said. Only the copy is changed;
    // home still names the container, so the new key stays attached to it.
    copy.u4WrapType = KO_SKEY_WRAP_PLAIN;
    const u32 rv = KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyImport, home.slot, home.app, home.cnt, &copy,
                                 key, keyLen, keyId);
    KoMemSafeClear(&copy, sizeof copy);
    return rv;
}

} // namespace

extern "C" {

// Shared by create and export. It checks the algorithm first, then the wrapping key, then the
// output buffer, and returns success for a call that merely asks for the size.
u32 SlotSKeyCheckArgs(u32 u4SymmAlgId, u32 u4Create, const BlkPubKeyTag *pblkKey, const u8 *pu1Out,
                      const u32 *pu4OutLen)
{
    u32 keyLen = 0;
    KO_TRY(SlotGetSymKeyLen(u4SymmAlgId, &keyLen));
    if (!pblkKey) {
        // Creating without a wrapping key is allowed if no wrapped output is asked for either.
        // Export has nothing to do without one, so there it is an error.
        if (u4Create && !pu1Out && !pu4OutLen)
            return KO_R_OK;
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    u32 needed;
    const u32 n = pblkKey->m_u4ModLen;
    // An RSA-wrapped key is as long as the modulus, counted in bytes: 256 for a 2048-bit key. Only
    // 1024, 2048 and 4096 bits are accepted.
    if (pblkKey->m_u4AlgId == kRsa && (n == 128 || n == 256 || n == 512))
        needed = n;
    else if (pblkKey->m_u4AlgId == kSm2 && n == 32)
        needed = keyLen + KO_SKEY_SM2_WRAP_ROOM;
    else
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // A null buffer is a size query, so the length pointer is not examined and the model gives the
    // answer.
    if (!pu1Out)
        return KO_R_OK;
    if (!pu4OutLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Refused before the model runs. In a create call this means that no session key is made whose
    // wrapped form could not be delivered.
    if (*pu4OutLen < needed)
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    return KO_R_OK;
}

// Checks the arguments before entering the slot, then has the model make the key and joins its id
// to the container handle. The caller's handle is written only after the model succeeds.
u32 SlotSKeyCreate(u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind,
                   const BlkPubKeyTag *pblkExtPubKey, u8 *pu1WrappedKey, u32 *pu4WrappedKeyLen,
                   u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER("SlotSKeyCreate", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4SymmAlgId = 0x%08X", u4SymmAlgId);
    LogWrapKey(__LINE__, pblkExtPubKey);
    KO_OP_GATE();
    const u32 rv =
        SlotSKeyCheckArgs(u4SymmAlgId, 1, pblkExtPubKey, pu1WrappedKey, pu4WrappedKeyLen);
    // The output buffer and the wrapping key have been judged by now; the handle pointer is
    // separate because the shared check does not know of it.
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4CntHandle), [&](Transaction &t) {
        u32 keyId = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyCreate, KO_HANDLE_SLOT(u4CntHandle),
                             KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle), u4SymmAlgId,
                             u4KeyKind, pblkExtPubKey, pu1WrappedKey, pu4WrappedKeyLen, &keyId));
        *pu64tSKeyHandle = SKeyHandle(keyId, u4CntHandle);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

// Makes a handle for a key id the caller already has, so the handle carries the caller's u4KeyId
// and not one answered by the model.
u32 SlotSKeyCreateHandle(u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind, u32 u4KeyId,
                         u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER("SlotSKeyCreateHandle", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4SymmAlgId = 0x%08X", u4SymmAlgId);
    KO_OP_GATE();
    // With no place for a length this serves purely to reject an unknown algorithm.
    const u32 rv = SlotGetSymKeyLen(u4SymmAlgId, nullptr);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4CntHandle), [&](Transaction &t) {
        // Only a GM token holds keys that outlive the call that made them.
        if (t.Type() != KO_TOKEN_GM)
            return KO_FAIL(kNotGmToken);
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyCreateHandle, KO_HANDLE_SLOT(u4CntHandle),
                             KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle), u4SymmAlgId,
                             u4KeyKind, u4KeyId));
        *pu64tSKeyHandle = SKeyHandle(u4KeyId, u4CntHandle);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

// The container and the key id both come out of the session-key handle. The 0 passed to the check
// makes an external public key compulsory, unlike in SlotSKeyCreate.
u32 SlotSKeyExport(u64 u64tSKeyHandle, u32 u4SymmAlgId, const BlkPubKeyTag *pblkExtPubKey,
                   u8 *pu1WrappedKey, u32 *pu4WrappedKeyLen)
{
    KO_OP_ENTER64("SlotSKeyExport", "u64tSKeyHandle", u64tSKeyHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4SymmAlgId = 0x%08X", u4SymmAlgId);
    LogWrapKey(__LINE__, pblkExtPubKey);
    KO_OP_GATE();
    const u32 rv =
        SlotSKeyCheckArgs(u4SymmAlgId, 0, pblkExtPubKey, pu1WrappedKey, pu4WrappedKeyLen);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 low = HandleLow(u64tSKeyHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(low), [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyExport, KO_HANDLE_SLOT(low),
                                     KO_HANDLE_APP(low), KO_HANDLE_CNT(low),
                                     HandleKeyId(u64tSKeyHandle), u4SymmAlgId, pblkExtPubKey,
                                     pu1WrappedKey, pu4WrappedKeyLen));
    });
}

u32 SlotSKeyImport(u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, const u8 *pu1WrappedData,
                   u32 u4WrappedDataLen, u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER_NAME("SlotSKeyImport");
    // Tested ahead of the other arguments because the log line below already reads the record.
    if (!pblkWrapParam)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4KeySpec = 0x%08X " KO_SKEY_TABS
            "  u4SymmAlgId = 0x%08X u4WrapType = 0x%08X u4WrappedDataLen = 0x%08X",
            u4Handle, pblkWrapParam->u4KeySpec, pblkWrapParam->u4SymmAlgId,
            pblkWrapParam->u4WrapType, u4WrappedDataLen);
    u32 wrapType = pblkWrapParam->u4WrapType;
    // Any value that is neither plain nor by-token is handled as wrapped under a container key.
    // Only this local is changed: the model still receives the caller's record.
    if (wrapType != KO_SKEY_WRAP_PLAIN && wrapType != KO_SKEY_WRAP_BY_TOKEN)
        wrapType = KO_SKEY_WRAP_CNT_KEY;
    // Uses the adjusted type, so an unrecognised one resolves to a container and not to a bare
    // slot.
    const KeyHome home = HomeOf(u4Handle, wrapType);
    KO_OP_GATE();
    if (!pu1WrappedData || !u4WrappedDataLen || !pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 keyLen = 0;
    const u32 rv = SlotGetSymKeyLen(pblkWrapParam->u4SymmAlgId, &keyLen);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // A plain key must have exactly the algorithm's length: 24 bytes for a 16-byte key are
    // refused, not cut.
    if (wrapType == KO_SKEY_WRAP_PLAIN && u4WrappedDataLen != keyLen)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(home.slot, [&](Transaction &t) {
        u32 keyId = 0, r;
        // A FAT token takes its own route and gets no second attempt in the other SM2 order.
        if (t.Type() == KO_TOKEN_FAT) {
            r = FatImport(t, u4Handle, home, wrapType, pblkWrapParam, pu1WrappedData,
                          u4WrappedDataLen, &keyId);
        } else {
            r = KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyImport, home.slot, home.app, home.cnt,
                              pblkWrapParam, pu1WrappedData, u4WrappedDataLen, &keyId);
            // The cheap tests come first and the container query last. A missing login is left out
            // because reordering would not cure it; the caller gets that status and can log the
            // user in.
            if (r != KO_R_OK && r != kSecurityStatus && wrapType == KO_SKEY_WRAP_CNT_KEY &&
                t.Type() == KO_TOKEN_GM &&
                MayBeOtherOrder(u4Handle, pblkWrapParam->u4KeySpec, u4WrappedDataLen))
                r = RetryOtherOrder(t, home, pblkWrapParam, pu1WrappedData, u4WrappedDataLen,
                                    &keyId);
        }
        // Carries the retry's result if there was one, otherwise the first attempt's.
        KO_TRY(r);
        *pu64tSKeyHandle = SKeyHandle(keyId, home.low);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

// Looks up a key that already exists. The handle is built the same way as in SlotSKeyImport, from
// home.low, so a plain key's handle again names only the slot.
u32 SlotSKeyFind(u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER_NAME("SlotSKeyFind");
    // Must precede the log line, which reads the record's fields.
    if (!pblkWrapParam)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4KeySpec = 0x%08X " KO_SKEY_TABS
            " u4SymmAlgId = 0x%08X u4WrapType = 0x%08X",
            u4Handle, pblkWrapParam->u4KeySpec, pblkWrapParam->u4SymmAlgId,
            pblkWrapParam->u4WrapType);
    // The caller's type can be used as it is: HomeOf singles out the plain type and treats all
    // others as a container.
    const KeyHome home = HomeOf(u4Handle, pblkWrapParam->u4WrapType);
    KO_OP_GATE();
    if (!pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const u32 rv = SlotGetSymKeyLen(pblkWrapParam->u4SymmAlgId, nullptr);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    return KO_IN_SLOT(home.slot, [&](Transaction &t) {
        u32 keyId = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyFind, home.slot, home.app, home.cnt,
                             pblkWrapParam, &keyId));
        *pu64tSKeyHandle = SKeyHandle(keyId, home.low);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

// The handle is a plain number, so the caller's copy still names the old key id afterwards and
// must not be used again.
u32 SlotSKeyDestroy(u64 u64tSKeyHandle)
{
    KO_OP_ENTER64("SlotSKeyDestroy", "u64tSKeyHandle", u64tSKeyHandle);
    KO_OP_GATE();
    const SKeyAt k(u64tSKeyHandle);
    return KO_IN_SLOT(k.slot, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyDestroy, k.slot, k.app, k.cnt, k.keyId));
    });
}

u32 SlotSKeyOperationInit(u64 u64tSKeyHandle, const BlkSKeyOpParamTag *pblkParam)
{
    KO_OP_ENTER64("SlotSKeyOperationInit", "u64tSKeyHandle", u64tSKeyHandle);
    KO_OP_GATE();
    const SKeyAt k(u64tSKeyHandle);
    return KO_IN_SLOT(k.slot, [&](Transaction &t) {
        // Checked inside the slot, so a slot that cannot be entered is reported ahead of a bad
        // parameter. Padding may be 0 or 1.
        if (!pblkParam || pblkParam->u4PaddingMode > 1 || !BlockModeKnown(pblkParam->u4BlockMode))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyOperationInit, k.slot, k.app, k.cnt,
                                     k.keyId, pblkParam));
    });
}

u32 SlotSKeyOperationUpdate(u64 u64tSKeyHandle, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                            u32 *pu4OutLen)
{
    KO_OP_ENTER64("SlotSKeyOperationUpdate", "u64tSKeyHandle", u64tSKeyHandle);
    KO_OP_GATE();
    const SKeyAt k(u64tSKeyHandle);
    return KO_IN_SLOT(k.slot, [&](Transaction &t) {
        // No input is a success with no output, and the model is not called, so the running
        // operation stays as it was. The slot is still entered, so a bad handle fails even then.
        if (!pu1In || !u4InLen) {
            if (pu4OutLen)
                *pu4OutLen = 0;
            return KO_R_OK;
        }
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyOperationUpdate, k.slot, k.app, k.cnt,
                                     k.keyId, pu1In, u4InLen, pu1Out, pu4OutLen));
    });
}

u32 SlotSKeyOperationFinal(u64 u64tSKeyHandle, u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER64("SlotSKeyOperationFinal", "u64tSKeyHandle", u64tSKeyHandle);
    KO_OP_GATE();
    const SKeyAt k(u64tSKeyHandle);
    return KO_IN_SLOT(k.slot, [&](Transaction &t) {
        if (!pu4OutLen)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // A null output buffer asks for the size alone. The model is told so by the same null
        // pointer, and its answer goes straight into the caller's length.
        if (!pu1Out)
            return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyOperationFinal, k.slot, k.app, k.cnt,
                                         k.keyId, nullptr, pu4OutLen));
        // The last block may be plaintext: the staging buffer is wiped.
        u8 staged[kFinalRoom];
        ko::WipeOnExit wipe(staged, sizeof staged);
        // The model sees the capacity of the staging buffer, 512, and not the caller's. The
        // caller's own length comes into play in the copy below.
        u32 n = sizeof staged;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSKeyOperationFinal, k.slot, k.app, k.cnt, k.keyId,
                             staged, &n));
        return KO_STEP(KoGetReturnData(staged, n, pu1Out, pu4OutLen));
    });
}

// First step of the agreement for the side that starts it: the model makes a temporary key pair
// and remembers it under an agreement id. The handle returned goes to SlotSm2KeyAgreeGenKey once
// the other side has answered.
u32 SlotSm2KeyAgreeGenData(u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,
                           const u8 *pu1IdA, u32 u4IdALen, BlkPubKeyTag *pblkTempPubKey,
                           u64 *pu64tAgrHandle)
{
    KO_OP_ENTER("SlotSm2KeyAgreeGenData", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4KeySpec = 0x%08X u4SymmAlgId = 0x%08X u4IdALen = 0x%08X", u4KeySpec, u4SymmAlgId,
            u4IdALen);
    KO_OP_GATE();
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4CntHandle), [&](Transaction &t) {
        KO_TRY(SlotGetSymKeyLen(u4SymmAlgId, nullptr));
        if (!u4IdALen || !pu1IdA || !pblkTempPubKey || !pu64tAgrHandle)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // The model fills this stage and not the caller's record, so a failed call leaves
        // pblkTempPubKey untouched.
        PubKeyStage temp;
        u32 agreementId = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSm2KeyAgreeGenData, KO_HANDLE_SLOT(u4CntHandle),
                             KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle), u4KeySpec,
                             u4SymmAlgId, u4KeyKind, pu1IdA, u4IdALen, temp.Full(), &agreementId));
        temp.GiveTo(pblkTempPubKey);
        *pu64tAgrHandle = SKeyHandle(agreementId, u4CntHandle);
        LogHandle(__LINE__, "pu64tAgrHandle", *pu64tAgrHandle);
        return KO_R_OK;
    });
}

// The answering side does it all in one call: it has the starter's identity and both public keys,
// so the model returns its own temporary public key and the finished session key together.
u32 SlotSm2KeyAgreeGenDataAndKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,
                                 const u8 *pu1IdA, u32 u4IdALen, const u8 *pu1IdB, u32 u4IdBLen,
                                 const BlkPubKeyTag *pblkPubKeyA,
                                 const BlkPubKeyTag *pblkTempPubKeyA, BlkPubKeyTag *pblkTempPubKeyB,
                                 u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER("SlotSm2KeyAgreeGenDataAndKey", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4KeySpec = 0x%08X u4SymmAlgId = 0x%08X u4IdALen = 0x%08X u4IdBLen = 0x%08X",
            u4KeySpec, u4SymmAlgId, u4IdALen, u4IdBLen);
    KO_OP_GATE();
    const u32 rv = SlotGetSymKeyLen(u4SymmAlgId, nullptr);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Both identities and both of the starter's keys are required, as are the two places for
    // results. This is settled before the slot is entered, so no key is made that could not be
    // handed back.
    if (!pu1IdA || !u4IdALen || !pu1IdB || !u4IdBLen || !pblkPubKeyA || !pblkTempPubKeyA ||
        !pblkTempPubKeyB || !pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4CntHandle), [&](Transaction &t) {
        PubKeyStage temp;
        u32 keyId = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSm2KeyAgreeGenDataAndKey, KO_HANDLE_SLOT(u4CntHandle),
                             KO_HANDLE_APP(u4CntHandle), KO_HANDLE_CNT(u4CntHandle), u4KeySpec,
                             u4SymmAlgId, u4KeyKind, pu1IdA, u4IdALen, pu1IdB, u4IdBLen,
                             pblkPubKeyA, pblkTempPubKeyA, temp.Full(), &keyId));
        // The temporary public key must go back to the starter, who needs it as pblkTempPubKeyB in
        // SlotSm2KeyAgreeGenKey.
        temp.GiveTo(pblkTempPubKeyB);
        *pu64tSKeyHandle = SKeyHandle(keyId, u4CntHandle);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

// Finishes what SlotSm2KeyAgreeGenData began. The agreement handle has the same layout as a
// session-key handle, so SKeyAt reads it and keyId is the agreement id.
u32 SlotSm2KeyAgreeGenKey(u64 u64tAgrHandle, const u8 *pu1IdB, u32 u4IdBLen,
                          const BlkPubKeyTag *pblkPubKeyB, const BlkPubKeyTag *pblkTempPubKeyB,
                          u64 *pu64tSKeyHandle)
{
    KO_OP_ENTER64("SlotSm2KeyAgreeGenKey", "u64tAgrHandle", u64tAgrHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u64tAgrHandle = 0x%016llX u4IdBLen = 0x%08X",
            (unsigned long long)u64tAgrHandle, u4IdBLen);
    KO_OP_GATE();
    // Where the new handle goes is the one thing checked here; the model
    // checks the points and the identity.
    if (!pu64tSKeyHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const SKeyAt k(u64tAgrHandle);
    return KO_IN_SLOT(k.slot, [&](Transaction &t) {
        // Kept apart from k.keyId: the session key gets an id of its own and shares only the
        // container half with the agreement handle.
        u32 newId = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSm2KeyAgreeGenKey, k.slot, k.app, k.cnt, k.keyId,
                             pu1IdB, u4IdBLen, pblkPubKeyB, pblkTempPubKeyB, &newId));
        *pu64tSKeyHandle = SKeyHandle(newId, k.low);
        LogHandle(__LINE__, "pu64tSKeyHandle", *pu64tSKeyHandle);
        return KO_R_OK;
    });
}

u32 SlotGenTempAsymKey2(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkPubKeyTag *pblkKey)
{
    KO_OP_ENTER("SlotGenTempAsymKey2", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4AlgId = 0x%08X u4ModBits = 0x%08X", u4AlgId,
            u4ModBits);
    KO_OP_GATE();
    // Must come before the stage below, which starts from the caller's record.
    if (!pblkKey)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        // The model may read what the caller preset (the deprecated form
        // presets the algorithm); only the 1,036-byte record reaches the
        // caller, whatever else the model put in its whole key record.
        PubKeyStage key(pblkKey);
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenGenTempAsymKey, u4SlotId, u4AlgId, u4ModBits,
                             key.Full()));
        // Reached only after the model has succeeded, so on failure the caller's record keeps its
        // preset values.
        key.GiveTo(pblkKey);
        return KO_R_OK;
    });
}

// Serves the older record type by calling SlotGenTempAsymKey2 and converting the result. It logs
// an error-level notice on each call but still does the work.
u32 SlotGenTempAsymKey(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKey2048Tag *pblkKey)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "[%s] was deprecated at 20180511, use SlotGenTempAsymKey2 instead!!!",
            "SlotGenTempAsymKey");
    // The size limit applies to RSA alone, whose modulus must fit the older record: 2048 bits pass
    // and 3072 are refused.
    if (!pblkKey || (u4AlgId == kRsa && u4ModBits > 2048))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkAsymKeyTag key;
    ko::WipeOnExit wipe(&key, sizeof key);
    // SlotGenTempAsymKey2 gives back only the public-key record, so whatever lies beyond it in key
    // stays zero from here and reaches the conversion that way.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = u4AlgId;
    // The field counts bytes: 2048 bits are 256 and 256 bits are 32.
    key.m_u4ModLen = u4ModBits / 8;
    // The cast relies on the full key record beginning with the same layout as the public-key
    // record. A change to the front of either type breaks it without a compiler error.
    KO_TRY(
        SlotGenTempAsymKey2(u4SlotId, u4AlgId, u4ModBits, reinterpret_cast<BlkPubKeyTag *>(&key)));
    return ko::slot::KeyToLegacy(&key, pblkKey);
}

} // extern "C"
