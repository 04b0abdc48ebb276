/* FAT session keys: a 16-slot table per process and slot. Keys made or
 * imported in plain form live in the table and go to the card with every
 * cipher operation; keys that exist only on the card (agreed, or unwrapped
 * there) are named by a card key id. Cipher and MAC steps run on the card
 * in whole blocks, buffering and padding done here; three-key 3DES with a
 * held key runs in software, and so do the feedback modes (CFB, OFB), which
 * the card has not: a key only the card holds cannot run them. */
#include <string.h>

#include "fat_cnt.h"
#include "fat_hooks.h"
#include "fat_rules.h"
#include "fat_skey.h"
#include "ko/cipher.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "ko/wipe.h"

namespace {

// A slot without kInUse is free whatever else it holds. kRunning lies between a successful
// FatSKeyOperationInit and its final step, and update and final refuse a slot without it.
constexpr u32 kInUse = 0x1, kRunning = 0x2;
constexpr u32 kWrappedSlot = 0; // key id 1: the key a wrapped import or a find put on the card
constexpr u32 kAgreedCardKey = 255;
constexpr u32 kNotSm2 = 0xE060310Au;
constexpr u32 kNoFreeSlot = 0xE0603108u;
constexpr u32 kBadSlotState = 0xE0603107u;
constexpr u32 kSoft3Des = KO_SYMM_3DES_3KEY;
constexpr u32 kPkcs5 = 5;

/* Hooks 26 and 27: a key wrapped under a container key loaded onto the
 * card, and a key the card already holds found again. */
typedef u32 (*PFN_FatSKeyUnwrap)(u32 slot, u32 app, u16 priKeyFile,
                                 const BlkSKeyWrapParamTag *param, const u8 *data, u32 length,
                                 u32 *cardKeyId);
typedef u32 (*PFN_FatSKeyFind)(u32 slot, u32 cnt, const BlkSKeyWrapParamTag *param, u32 *cardKeyId);

const FatHookTable &Hooks() { return *reinterpret_cast<const FatHookTable *>(CosGetFatHooks()); }

// Entry check of the exported hooks that take a slot number: the application index must be 0 or
// 255 before the slot's context is fetched.
u32 Context(u32 slot, u32 app, BlkFatTokenCtxTag **ctx)
{
    if (app != 0 && app != 255)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    KO_TRY(fatGetFormattedContext(slot, ctx));
    return KO_R_OK;
}

// The software cipher is released before the wipe, because the wipe erases the only pointer to it.
// Clearing the flags also makes the slot free.
void ClearSlot(FatSKeySlot *s)
{
    if (s->pSoftCipher)
        KoSymmCipherRelease(s->pSoftCipher);
    KoMemSafeClear(s, sizeof *s);
}

/* The first free slot among 1 to 15: slot 0 is kept for the card's key. */
u32 FreeSlot(BlkFatTokenCtxTag *ctx, u32 *index)
{
    // Nothing is reserved here: the slot stays free until its caller sets kInUse, so a caller that
    // fails afterwards has nothing to undo. Index i is handed out as key id i + 1, so these slots
    // give ids from 2 upwards.
    for (u32 i = 1; i < KO_FAT_SKEY_SLOTS; ++i) {
        if (!(ctx->m_ablkSKey[i].u4Flags & kInUse)) {
            *index = i;
            return KO_R_OK;
        }
    }
    return KO_FAIL(kNoFreeSlot);
}

// Starts from a wiped slot, so key length, card key id and buffer are all 0. The caller then adds
// either the key value or the card key id.
void Occupy(FatSKeySlot *s, u32 app, u32 cnt, u32 alg)
{
    ClearSlot(s);
    s->u4Flags = kInUse;
    s->u4AppIndex = app;
    s->u4CntIndex = cnt;
    s->u4AlgId = alg;
}

/* A slot with a running operation, for the update and final steps. */
u32 RunningSlot(u32 slot, u32 app, u32 cnt, u32 keyId, BlkFatTokenCtxTag **ctx, FatSKeySlot **s)
{
    KO_TRY(Context(slot, app, ctx));
    // Update and final are not told the algorithm, so any is accepted; slot, application and
    // container must still match.
    KO_TRY(fatSKeyGetSlot(*ctx, keyId, app, cnt, KO_FAT_SKEY_ANY_ALG, s));
    if (!((*s)->u4Flags & kRunning))
        return KO_FAIL(kBadSlotState);
    return KO_R_OK;
}

/* The card's block length and algorithm code of a slot's key. */
u32 CardAlg(const FatSKeySlot *s, u8 *code, u32 *block)
{
    // The block length is used as a divisor in the update step and as the fill of a 64-byte buffer
    // in the final step, hence the limits 1 to 64.
    KO_TRY(fatSymmAlgInfo(s->u4AlgId, code, block, nullptr));
    if (*block == 0 || *block > 64)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_R_OK;
}

/* The card's container key pair for an agreement: it must be SM2. */
u32 AgreementKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u16 *file)
{
    u8 alg = 0;
    KO_TRY(fatCntGetKeyFile(slot, app, cnt, keySpec, file, &alg));
    // Key algorithm byte 1 is SM2 and 0 is RSA.
    if (alg != 1)
        return KO_FAIL(kNotSm2);
    return KO_R_OK;
}

/* A key whose value this process holds, of a cipher the host runs itself:
 * SM1 and SSF33 exist only on the card. */
bool HostCipher(const FatSKeySlot &s)
{
    return s.u4KeyLen != 0 && s.u4AlgId != KO_SYMM_SM1 && s.u4AlgId != KO_SYMM_SSF33;
}

// The key length stays 0 after Occupy, which marks the key as held by the card alone:
// FatSKeyExport refuses it and HostCipher answers false.
void MarkAgreed(FatSKeySlot *s, u32 app, u32 cnt, u32 alg)
{
    Occupy(s, app, cnt, alg);
    s->u4CardKeyId = kAgreedCardKey;
}

// Both the size query and the too-small answer return before the cipher is fed, so the caller can
// pass the same input again with enough room.
u32 SoftUpdate(FatSKeySlot *s, const u8 *in, u32 inLen, u8 *out, u32 *outLen)
{
    u32 need = 0;
    if (s->u4Encrypt == 1)
        KO_TRY(KoSymCipherEncryptGetOutLen(s->pSoftCipher, &need, inLen, 0));
    else
        KO_TRY(KoSymCipherDecryptGetOutLen(s->pSoftCipher, &need, inLen, 0));
    // The size asked for is the room the update then demands (an upper
    // bound: a padded decryption may hold its only block back).
    if (!out) {
        *outLen = need;
        return KO_R_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    }
    KO_TRY(KoSymmCipherUpdate(s->pSoftCipher, s->u4Encrypt == 1, out, outLen, in, inLen));
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4DataOutLen = %08X", *outLen);
    return KO_R_OK;
}

// A too-small buffer leaves the cipher and kRunning in place for another call. Success releases
// the cipher and ends the operation, but the key stays in its slot.
u32 SoftFinal(FatSKeySlot *s, u8 *out, u32 *outLen)
{
    u32 need = 0;
    if (s->u4Encrypt == 1)
        KO_TRY(KoSymCipherEncryptGetOutLen(s->pSoftCipher, &need, 0, 1));
    else
        KO_TRY(KoSymCipherDecryptGetOutLen(s->pSoftCipher, &need, 0, 1));
    if (*outLen < need) {
        *outLen = need;
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    }
    KO_TRY(KoSymmCipherFinal(s->pSoftCipher, s->u4Encrypt == 1, out, outLen));
    KoSymmCipherRelease(s->pSoftCipher);
    // ClearSlot and FatSKeyOperationInit release any pointer that is not null, so a stale one
    // would be released twice.
    s->pSoftCipher = nullptr;
    s->u4Flags &= ~kRunning;
    return KO_R_OK;
}

} // namespace

extern "C" {

// Key ids are 1-based: id 3 is table index 2, and id 0 is no key. An id counts only together with
// the application and container it was made for; a mismatch gives the same error as an empty slot.
u32 fatSKeyGetSlot(BlkFatTokenCtxTag *ctx, u32 u4KeyId, u32 u4AppId, u32 u4CntId, u32 u4AlgId,
                   FatSKeySlot **ppSlot)
{
    if (u4KeyId < 1 || u4KeyId > KO_FAT_SKEY_SLOTS)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    FatSKeySlot *s = &ctx->m_ablkSKey[u4KeyId - 1];
    if (!(s->u4Flags & kInUse) || s->u4AppIndex != u4AppId || s->u4CntIndex != u4CntId ||
        (u4AlgId != KO_FAT_SKEY_ANY_ALG && s->u4AlgId != u4AlgId))
        return KO_FAIL(kBadSlotState);
    *ppSlot = s;
    return KO_R_OK;
}

// Wipes every slot, so all key ids given out for this context stop working and running operations
// end.
void fatSKeyDropAll(BlkFatTokenCtxTag *ctx)
{
    for (FatSKeySlot &s : ctx->m_ablkSKey)
        ClearSlot(&s);
}

// Wraps for an RSA key (algorithm 1) by PKCS#1 type 2 padding and encryption, or for an SM2 key
// (algorithm 2). Asking for the size with a null buffer also returns KO_R_SLOT_TOO_SMALL, with the
// needed length in pu4OutLen.
u32 fatSKeyWrap(const BlkPubKeyTag *pblkKey, const u8 *pu1Key, u32 u4KeyLen, u8 *pu1Out,
                u32 *pu4OutLen)
{
    if (!pblkKey || !pu4OutLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (pblkKey->m_u4AlgId == 1) {
        const u32 n = pblkKey->m_u4ModLen;
        if (n == 0 || n > sizeof pblkKey->m_u1N)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        if (!pu1Out || *pu4OutLen < n) {
            *pu4OutLen = n;
            return KO_FAIL(KO_R_SLOT_TOO_SMALL);
        }
        u8 padded[512];
        // The padded block contains the session key in plain form, so it is wiped on each way out.
        ko::WipeOnExit wipe(padded, sizeof padded);
        u32 paddedLen = sizeof padded;
        KO_TRY(KoPadding(pu1Key, u4KeyLen, KO_PAD_PKCS1_TYPE2, n, padded, &paddedLen));
        KO_TRY(KoRsaEnc(n, pblkKey->m_u1N, pblkKey->m_u1E, pblkKey->m_u4ELen, padded, pu1Out));
        *pu4OutLen = n;
        return KO_R_OK;
    }
    if (pblkKey->m_u4AlgId == 2) {
        // C1 (64) || C3 (32) || C2, in room the slot service asks for.
        const u32 need = u4KeyLen + KO_SKEY_SM2_WRAP_ROOM;
        if (!pu1Out || *pu4OutLen < need) {
            *pu4OutLen = need;
            return KO_FAIL(KO_R_SLOT_TOO_SMALL);
        }
        KO_TRY(KoSm2Enc(pblkKey->m_u1Sm2X, pblkKey->m_u1Sm2Y, pu1Key, u4KeyLen, pu1Out, pu4OutLen));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_SLOT_BAD_ARG);
}

// Makes a random key of the algorithm's length, wraps it if a public key is given, and only then
// stores it. If the wrap fails, even just for lack of room, no slot is taken and the random key is
// lost, so the next call makes a new one.
u32 FatSKeyCreate(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4SymmAlgId, u32 u4KeyKind,
                  const BlkPubKeyTag *pblkWrapKey, u8 *pu1Wrapped, u32 *pu4WrappedLen,
                  u32 *pu4KeyId)
{
    (void)u4KeyKind;
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pu4KeyId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 keyLen = 0, index = 0;
    KO_TRY(fatSymmAlgInfo(u4SymmAlgId, nullptr, nullptr, &keyLen));
    u8 key[128];
    ko::WipeOnExit wipe(key, sizeof key);
    KO_TRY(KoGetRand(key, keyLen));
    KO_TRY(FreeSlot(ctx, &index));
    if (pblkWrapKey)
        KO_TRY(fatSKeyWrap(pblkWrapKey, key, keyLen, pu1Wrapped, pu4WrappedLen));
    FatSKeySlot *s = &ctx->m_ablkSKey[index];
    Occupy(s, u4AppId, u4CntId, u4SymmAlgId);
    memcpy(s->au1Key, key, keyLen);
    s->u4KeyLen = keyLen;
    *pu4KeyId = index + 1;
    return KO_R_OK;
}

u32 FatSKeyExport(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u32 u4SymmAlgId,
                  const BlkPubKeyTag *pblkWrapKey, u8 *pu1Out, u32 *pu4OutLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    FatSKeySlot *s = nullptr;
    // The algorithm must match the one the key was stored with, unless the caller passes
    // KO_FAT_SKEY_ANY_ALG.
    KO_TRY(fatSKeyGetSlot(ctx, u4KeyId, u4AppId, u4CntId, u4SymmAlgId, &s));
    if (s->u4KeyLen == 0) // only the card has it
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    KO_TRY(fatSKeyWrap(pblkWrapKey, s->au1Key, s->u4KeyLen, pu1Out, pu4OutLen));
    return KO_R_OK;
}

// A plain key is copied into a free slot and held by this process; a wrapped one is handed to the
// card's unwrap hook and represented in slot 0 by the card key id alone.
u32 FatSKeyImport(u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkParam,
                  const u8 *pu1Data, u32 u4DataLen, u32 *pu4KeyId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pblkParam || !pu4KeyId || (!pu1Data && u4DataLen))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 wrapType = pblkParam->u4WrapType;
    if (wrapType != KO_SKEY_WRAP_PLAIN && wrapType != KO_SKEY_WRAP_BY_TOKEN)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 keyFile = 0;
    // The key file is looked up for a plain import too, so a failed lookup ends it although only
    // the unwrap uses the file. Without a container the file stays 0.
    if (u4CntId != KO_SKEY_NO_CNT) {
        if (pblkParam->u4KeySpec != 1 && pblkParam->u4KeySpec != 2)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u8 alg = 0;
        KO_TRY(fatCntGetKeyFile(u4SlotId, u4AppId, u4CntId, pblkParam->u4KeySpec, &keyFile, &alg));
    }
    u32 keyLen = 0, index = 0;
    KO_TRY(fatSymmAlgInfo(pblkParam->u4SymmAlgId, nullptr, nullptr, &keyLen));
    FatSKeySlot *s = nullptr;
    if (wrapType == KO_SKEY_WRAP_PLAIN) {
        if (u4DataLen != keyLen)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(FreeSlot(ctx, &index));
        s = &ctx->m_ablkSKey[index];
        // The slot is wiped but not yet marked in use, so a failed copy leaves it free.
        ClearSlot(s);
        u32 held = sizeof s->au1Key;
        KO_TRY(KoGetReturnData(pu1Data, u4DataLen, s->au1Key, &held));
        s->u4KeyLen = held;
    } else {
        const auto unwrap = reinterpret_cast<PFN_FatSKeyUnwrap>(Hooks().pfnSessionKey[0]);
        if (!unwrap)
            return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
        s = &ctx->m_ablkSKey[kWrappedSlot];
        // Slot 0 is given up before the card is asked: when the unwrap fails, the key that had id
        // 1 is gone as well.
        ClearSlot(s);
        u32 cardKeyId = 0;
        KO_TRY(unwrap(u4SlotId, u4AppId, keyFile, pblkParam, pu1Data, u4DataLen, &cardKeyId));
        // The key length stays 0, so later operations name the key by this id instead of sending a
        // value.
        s->u4CardKeyId = cardKeyId;
        index = kWrappedSlot;
    }
    // Marked in use only now, after the key has arrived, for both ways of importing.
    s->u4Flags = kInUse;
    s->u4AppIndex = u4AppId;
    s->u4CntIndex = u4CntId;
    s->u4AlgId = pblkParam->u4SymmAlgId;
    *pu4KeyId = index + 1;
    return KO_R_OK;
}

// Asks the card for a key it holds and ties it to slot 0, so the key id returned is 1, as with a
// wrapped import.
u32 FatSKeyFind(u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkParam,
                u32 *pu4KeyId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pblkParam || !pu4KeyId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (pblkParam->u4WrapType != KO_SKEY_WRAP_BY_TOKEN)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const auto find = reinterpret_cast<PFN_FatSKeyFind>(Hooks().pfnSessionKey[1]);
    if (!find)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    u32 cardKeyId = 0;
    KO_TRY(find(u4SlotId, u4CntId, pblkParam, &cardKeyId));
    FatSKeySlot &s = ctx->m_ablkSKey[kWrappedSlot];
    // The same card key with the same algorithm keeps its slot as it is, including an operation
    // that is running on it.
    const bool same = (s.u4Flags & kInUse) && s.u4CardKeyId == cardKeyId && s.u4KeyLen == 0 &&
                      s.u4AlgId == pblkParam->u4SymmAlgId;
    // Taking the slot over for another key would wipe the state of the operation still running
    // there, so the call is refused.
    if ((s.u4Flags & kInUse) && !same && (s.u4Flags & kRunning))
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    if (!same) {
        Occupy(&s, u4AppId, u4CntId, pblkParam->u4SymmAlgId);
        s.u4CardKeyId = cardKeyId;
    }
    *pu4KeyId = kWrappedSlot + 1;
    return KO_R_OK;
}

u32 FatSKeyDestroy(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    FatSKeySlot *s = nullptr;
    KO_TRY(fatSKeyGetSlot(ctx, u4KeyId, u4AppId, u4CntId, KO_FAT_SKEY_ANY_ALG, &s));
    // Wipes the key value, the buffered data and any running operation together; the id is then
    // free for another key.
    ClearSlot(s);
    return KO_R_OK;
}

// Checks the parameters, resets what the last operation left in the slot, and starts either a
// software cipher or one on the card. Update and final later choose their path by whether
// pSoftCipher is set.
u32 FatSKeyOperationInit(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId,
                         const BlkSKeyOpParamTag *pblkParam)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pblkParam || pblkParam->u4IvLen > sizeof pblkParam->au1Iv)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    FatSKeySlot *s = nullptr;
    KO_TRY(fatSKeyGetSlot(ctx, u4KeyId, u4AppId, u4CntId, pblkParam->u4SymmAlgId, &s));
    // An operation already running is left as it is, and the new parameters, IV included, are not
    // applied.
    if (s->u4Flags & kRunning)
        return KO_R_OK;
    u8 code = 0;
    u32 block = 0;
    KO_TRY(CardAlg(s, &code, &block));
    const bool encrypt = pblkParam->u4Encrypt == 1;
    const u32 mode = pblkParam->u4BlockMode;
    const bool feedback = mode == KO_SKEY_MODE_CFB || mode == KO_SKEY_MODE_OFB;
    u8 modeByte = 0;
    // ECB uses 0 and 1, CBC 2 and 3, the higher of each pair for decryption; MAC is 4 in either
    // direction. The feedback modes need no byte, since they do not reach the card.
    if (mode == KO_SKEY_MODE_ECB)
        modeByte = encrypt ? 0 : 1;
    else if (mode == KO_SKEY_MODE_CBC)
        modeByte = encrypt ? 2 : 3;
    else if (mode == KO_SKEY_MODE_MAC)
        modeByte = 4;
    else if (!feedback)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (feedback && !HostCipher(*s))
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4PaddingMode = 0x%08X u4BlockMode = 0x%08X u4BlockLen = 0x%08X",
            pblkParam->u4PaddingMode, mode, block);
    s->u4Mac = mode == KO_SKEY_MODE_MAC ? 1 : 0;
    s->u4Encrypt = pblkParam->u4Encrypt;
    s->u4Padding = pblkParam->u4PaddingMode;
    if (s->pSoftCipher)
        KoSymmCipherRelease(s->pSoftCipher);
    s->pSoftCipher = nullptr;
    // The final step leaves its buffered bytes behind, so without this reset they would be counted
    // into the next operation.
    s->u4BufLen = 0;
    KoMemSafeClear(s->au1Buf, sizeof s->au1Buf);
    const u8 *iv = pblkParam->u4IvLen ? pblkParam->au1Iv : nullptr;
    // Software needs the key value. A three-key 3DES key that only the card holds therefore goes
    // the other way, while feedback modes without a value were refused above.
    if ((s->u4AlgId == kSoft3Des || feedback) && s->u4KeyLen) {
        BlkSymmCipherCtxTag *soft = nullptr;
        KO_TRY(KoSymmCipherInit(u4SlotId, s->u4AlgId, block, s->au1Key, s->u4KeyLen, iv,
                                pblkParam->u4IvLen, mode, pblkParam->u4PaddingMode, &soft));
        s->pSoftCipher = soft;
    } else {
        // A held key travels to the card with its value and card key id 0; a card-only key passes
        // a null value of length 0 and is named by its id.
        KO_TRY(CosSymmInit(u4SlotId, code, (u8)s->u4CardKeyId, s->u4KeyLen ? s->au1Key : nullptr,
                           s->u4KeyLen, modeByte, iv, pblkParam->u4IvLen));
    }
    // Set last, so a failed start leaves nothing for update or final to run on.
    s->u4Flags |= kRunning;
    return KO_R_OK;
}

// On the card path the bytes kept from earlier calls are put in front of the new input, the whole
// blocks are sent, and the rest is kept for the next call or the final step.
u32 FatSKeyOperationUpdate(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, const u8 *pu1In,
                           u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    FatSKeySlot *s = nullptr;
    KO_TRY(RunningSlot(u4SlotId, u4AppId, u4CntId, u4KeyId, &ctx, &s));
    const bool mac = s->u4Mac == 1;
    // A MAC step gives no output, so on the card path its caller may leave the length pointer
    // null.
    if (!pu4OutLen && !mac)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (!pu1In || !u4InLen) {
        if (pu4OutLen)
            *pu4OutLen = 0;
        return KO_R_OK;
    }
    if (s->pSoftCipher)
        return SoftUpdate(s, pu1In, u4InLen, pu1Out, pu4OutLen);
    u8 code = 0;
    u32 b = 0;
    KO_TRY(CardAlg(s, &code, &b));
    const u32 h = s->u4BufLen;
    // Leaves two blocks of headroom, so that h + u4InLen cannot wrap, nor n + 16 below with blocks
    // of 8 bytes or more.
    if (u4InLen > 0xFFFFFFFFu - h - 2 * b)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 t = h + u4InLen;
    // With 16-byte blocks, 5 bytes held and 30 new ones give t = 35, so r = 3 are kept and n = 32
    // are sent. For a MAC with t = 32, r becomes 16 and only 16 are sent.
    u32 r = t % b;
    // A MAC, and a padded decryption, keep a whole last block for the final.
    if (r == 0 && (mac || (s->u4Encrypt != 1 && s->u4Padding == 1)))
        r = b;
    const u32 n = t - r;
    // The size query and the room check come before anything is sent or buffered, so the same
    // input can be given again. Here n is the number of bytes the card will be sent.
    if (!mac) {
        if (!pu1Out) {
            *pu4OutLen = n;
            return KO_R_OK;
        }
        if (*pu4OutLen < n) {
            *pu4OutLen = n;
            return KO_FAIL(KO_R_SLOT_TOO_SMALL);
        }
    }
    const u8 *send = pu1In;
    void *joined = nullptr;
    // The card needs one continuous run of data, so the held bytes and the input are joined in a
    // temporary copy; without held bytes the input is sent directly.
    if (h) {
        if (KoMemAlloc(&joined, nullptr, t) != KO_R_OK || !joined)
            return KO_FAIL(KO_R_NO_MEMORY);
        memcpy(joined, s->au1Buf, h);
        memcpy(static_cast<u8 *>(joined) + h, pu1In, u4InLen);
        send = static_cast<const u8 *>(joined);
    }
    const u8 *tail = send + n; // the bytes kept back
    u32 rv = KO_R_OK, got = 0;
    // When too little has gathered for a block to be sent, the card is not called and the output
    // length is 0.
    if (n) {
        // A MAC step answers nothing worth handing out: it goes to scratch.
        void *scratch = nullptr;
        u8 *out = pu1Out;
        got = mac ? n + 16 : *pu4OutLen;
        if (mac) {
            rv = KoMemAlloc(&scratch, nullptr, got);
            out = static_cast<u8 *>(scratch);
        }
        if (rv == KO_R_OK)
            rv = CosSymmUpdate(u4SlotId, code, send, n, out, &got);
        if (scratch)
            KoMemFree(&scratch);
        if (mac)
            got = 0;
    }
    // The buffer changes only after the card has accepted the blocks; after a failure it still has
    // the bytes held before this call. At most one block is kept, so r fits.
    if (rv == KO_R_OK) {
        u8 kept[128];
        memcpy(kept, tail, r);
        KoMemSafeClear(s->au1Buf, sizeof s->au1Buf);
        memcpy(s->au1Buf, kept, r);
        KoMemSafeClear(kept, sizeof kept);
        s->u4BufLen = r;
        if (pu4OutLen)
            *pu4OutLen = got;
    }
    // The joined copy holds the caller's data, so it is wiped before it is freed, after failures
    // too.
    if (joined) {
        KoMemSafeClear(joined, t);
        KoMemFree(&joined);
    }
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

// Ends the operation by sending the held bytes as the last block, padded where needed. The key
// stays in its slot and can start another operation.
u32 FatSKeyOperationFinal(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u8 *pu1Out,
                          u32 *pu4OutLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    FatSKeySlot *s = nullptr;
    KO_TRY(RunningSlot(u4SlotId, u4AppId, u4CntId, u4KeyId, &ctx, &s));
    if (!pu4OutLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 code = 0;
    u32 b = 0;
    KO_TRY(CardAlg(s, &code, &b));
    // One block is the size reported, and the operation keeps running, so the real call can
    // follow.
    if (!pu1Out) {
        *pu4OutLen = b;
        return KO_R_OK;
    }
    if (s->pSoftCipher)
        return SoftFinal(s, pu1Out, pu4OutLen);
    const u32 h = s->u4BufLen;
    const bool encrypt = s->u4Encrypt == 1;
    u8 block[64];
    ko::WipeOnExit wipeBlock(block, sizeof block);
    u32 len = b;
    if (s->u4Mac == 1) {
        // The update step keeps a full last block for a MAC, so any other amount means that no
        // data came or that it did not end on a block boundary.
        if (h != b)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        memcpy(block, s->au1Buf, b);
    } else if (s->u4Padding == 0) {
        // Without padding every whole block has already gone out during updates. Bytes left over
        // mean the data was not a multiple of the block, and with none left there is nothing to
        // send or return.
        if (h != 0)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        *pu4OutLen = 0;
        s->u4Flags &= ~kRunning;
        return KO_R_OK;
    } else if (s->u4Padding == 1) {
        if (encrypt) {
            len = sizeof block;
            // PKCS#5 fills up to the block: 3 held bytes in a 16-byte block get 13 bytes of value
            // 13. With nothing held, a whole block of padding is added.
            KO_TRY(KoPadding(s->au1Buf, h, kPkcs5, b, block, &len));
        } else {
            // The block held back by the update step contains the padding, so a ciphertext that is
            // empty or not made of whole blocks is refused.
            if (h != b)
                return KO_FAIL(KO_R_SLOT_BAD_ARG);
            memcpy(block, s->au1Buf, b);
        }
    } else {
        memset(block, 0, b);
    }
    u8 result[64 + 16];
    ko::WipeOnExit wipeResult(result, sizeof result);
    u32 resultLen = sizeof result;
    KO_TRY(CosSymmFinal(u4SlotId, code, block, len, result, &resultLen));
    // Only a padded decryption has padding to strip. The decrypted block is copied aside first,
    // because the plain text is written back into result.
    if (!encrypt && s->u4Mac != 1 && s->u4Padding == 1) {
        u8 padded[sizeof result];
        ko::WipeOnExit wipePadded(padded, sizeof padded);
        memcpy(padded, result, resultLen);
        u32 plain = sizeof result;
        KO_TRY(KoPaddingRemove(padded, resultLen, kPkcs5, b, result, &plain));
        resultLen = plain;
    }
    if (*pu4OutLen < resultLen) {
        *pu4OutLen = resultLen;
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    }
    memcpy(pu1Out, result, resultLen);
    *pu4OutLen = resultLen;
    s->u4Flags &= ~kRunning;
    return KO_R_OK;
}

// First step of the side that starts an SM2 agreement: the card makes the temporary key pair and
// its public key is returned. No table slot is taken until FatSm2KeyAgreeGenKey completes the
// agreement with the id given here.
u32 FatSm2KeyAgreeGenData(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4SymmAlgId,
                          u32 u4KeyKind, const u8 *pu1IdA, u32 u4IdALen,
                          BlkAsymKeyTag *pblkTempPubKey, u32 *pu4AgrId)
{
    (void)u4KeyKind;
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pu4AgrId)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 file = 0;
    KO_TRY(AgreementKey(u4SlotId, u4AppId, u4CntId, u4KeySpec, &file));
    u8 code = 0;
    KO_TRY(fatSymmAlgInfo(u4SymmAlgId, &code, nullptr, nullptr));
    KO_TRY(CosSm2KeyAgreeGenData(u4SlotId, file, code, pu1IdA, u4IdALen, pblkTempPubKey));
    // The card keeps the agreement; its id is the algorithm it will serve.
    *pu4AgrId = u4SymmAlgId;
    return KO_R_OK;
}

// The answering side does everything in one step: it has both public keys of the sponsor already,
// so its own temporary key and the agreed key are made together.
u32 FatSm2KeyAgreeGenDataAndKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                                u32 u4SymmAlgId, u32 u4KeyKind, const u8 *pu1IdA, u32 u4IdALen,
                                const u8 *pu1IdB, u32 u4IdBLen, const BlkPubKeyTag *pblkSponsorKey,
                                const BlkPubKeyTag *pblkSponsorTempKey,
                                BlkAsymKeyTag *pblkTempPubKey, u32 *pu4KeyId)
{
    (void)u4KeyKind;
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pu4KeyId || !pblkSponsorKey || !pblkSponsorTempKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 file = 0;
    KO_TRY(AgreementKey(u4SlotId, u4AppId, u4CntId, u4KeySpec, &file));
    u8 code = 0;
    u32 index = 0;
    KO_TRY(fatSymmAlgInfo(u4SymmAlgId, &code, nullptr, nullptr));
    // A slot is found before the card works, so a full table fails without starting an agreement.
    KO_TRY(FreeSlot(ctx, &index));
    BlkAsymKeyTag sponsor, sponsorTemp;
    // The card call takes keys as BlkAsymKeyTag, so both public key blobs are converted first.
    TokenConvertKeyBlob(pblkSponsorKey, &sponsor);
    TokenConvertKeyBlob(pblkSponsorTempKey, &sponsorTemp);
    KO_TRY(CosSm2KeyAgreeGenDataAndKey(u4SlotId, file, code, pu1IdA, u4IdALen, pu1IdB, u4IdBLen,
                                       &sponsor, &sponsorTemp, pblkTempPubKey));
    // The slot is marked only after the card has succeeded; until then the table is unchanged.
    MarkAgreed(&ctx->m_ablkSKey[index], u4AppId, u4CntId, u4SymmAlgId);
    *pu4KeyId = index + 1;
    return KO_R_OK;
}

// Second step of the starting side, run after FatSm2KeyAgreeGenData and once the responder's two
// public keys are known. It stores the agreed key under a new key id.
u32 FatSm2KeyAgreeGenKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4AgrId, const u8 *pu1IdB,
                         u32 u4IdBLen, const BlkPubKeyTag *pblkResponderKey,
                         const BlkPubKeyTag *pblkResponderTempKey, u32 *pu4KeyId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (!pu4KeyId || !pblkResponderKey || !pblkResponderTempKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 index = 0;
    // The agreement id is the algorithm id itself, so this lookup without outputs serves only to
    // reject an unknown one.
    KO_TRY(fatSymmAlgInfo(u4AgrId, nullptr, nullptr, nullptr));
    KO_TRY(FreeSlot(ctx, &index));
    BlkAsymKeyTag responder, responderTemp;
    TokenConvertKeyBlob(pblkResponderKey, &responder);
    TokenConvertKeyBlob(pblkResponderTempKey, &responderTemp);
    KO_TRY(CosSm2KeyAgreeGenKey(u4SlotId, pu1IdB, u4IdBLen, &responder, &responderTemp));
    MarkAgreed(&ctx->m_ablkSKey[index], u4AppId, u4CntId, u4AgrId);
    *pu4KeyId = index + 1;
    return KO_R_OK;
}

} // extern "C"
