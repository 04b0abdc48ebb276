/* Encryption with a container's public key and decryption with its private
 * key on the token: argument checks, RSA padding removal after decryption,
 * SM2 decryptions given in parts gathered for one token call, and one SM2
 * retry with the ciphertext parts in the other order. */
#include <string.h>

#include <new>

#include "ko/cos_gm.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "slot_cnt_common.h"
#include "slot_sm2_gather.h"

namespace {

using ko::slot::KeySpecOk;
using ko::slot::Sm2GatherKey;
using namespace ko::slot;
using ko::slot::Transaction;

constexpr u32 kRawFlag = 0x80000000u;
constexpr u32 kMinDecBuffer = 512;
constexpr u32 kSm2Overhead = KO_SM2_C1_LEN + KO_SM2_C3_LEN;
static_assert(KO_SM2_GATHER_MAX_GM == GMCOS_SM2_CIPHER_MAX, "what a GM key's card takes");

/* Bits 8-30 are reserved unless the raw bit is set. */
bool FinalFlagOk(u32 flag) { return (flag & kRawFlag) || (flag & 0x7FFFFF00u) == 0; }

/* A working buffer whose bytes are wiped before it is freed. */
struct Buffer {
    u8 *p = nullptr;
    u32 n = 0;
    ~Buffer()
    {
        if (p) {
            KoMemSafeClear(p, n);
            KoMemFree(reinterpret_cast<void **>(&p));
        }
    }
};

Sm2GatherKey GatherKey(const Transaction &t, u32 app, u32 cnt, u32 keySpec)
{
    Sm2GatherKey k;
    memset(&k, 0, sizeof k);
    k.slot = t.Slot();
    k.app = app;
    k.cnt = cnt;
    k.keySpec = keySpec;
    const BlkTokenConnInfoTag &conn = t.Record()->blkConnInfo;
    k.chipLen = conn.u4ChipSnLen < sizeof k.chip ? conn.u4ChipSnLen : (u32)sizeof k.chip;
    memcpy(k.chip, conn.au1ChipSn, k.chipLen);
    return k;
}

/* A part of an SM2 decryption given across calls: gathered, nothing given
 * back; a size query keeps nothing. A part that takes the decryption past
 * what the token takes is refused, and so is every later part of it up to
 * and including its last call (see Sm2GatherPart). */
u32 Sm2Part(const Transaction &t, const Sm2GatherKey &who, const u8 *in, u32 inLen, u8 *out,
            u32 *outLen)
{
    const u32 rv =
        ko::slot::Sm2GatherPart(who, in, inLen, KoSm2GatherMax(t.Type()), out != nullptr);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *outLen = 0;
    return KO_R_OK;
}

/* One ciphertext to the token, which checks it whole (C3) before any
 * plaintext leaves the card; only the card's answer that it does not
 * decipher is tried again in the other part order. */
u32 Sm2Decipher(Transaction &t, const Sm2GatherKey &who, const u8 *in, u32 n, u8 *out, u32 *outLen)
{
    const u32 slot = t.Slot();
    Buffer work;
    work.n = n > kSm2Overhead + kMinDecBuffer ? n - kSm2Overhead : kMinDecBuffer;
    if (KoMemAlloc(reinterpret_cast<void **>(&work.p), nullptr, work.n) != KO_R_OK)
        return KO_FAIL(KO_R_SLOT_DEC_MEMORY);
    TokenOps &ops = t.Ops();
    u32 plainLen = work.n;
    u32 rv = KO_CALL_ENTRY(ops, pfnTokenCntDec, slot, who.app, who.cnt, who.keySpec, 1u, in, n,
                           work.p, &plainLen);
    if (rv == KO_R_CARD_WRONG_DATA && n >= kSm2Overhead) {
        const u32 order = t.Record()->blkConnInfo.u4Sm2CipherOrder;
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SlotCntDec()->C1C3C2 flag=%d", (int)order);
        Buffer other;
        rv = ko::slot::Sm2OtherOrder(in, n, order, &other.p);
        other.n = n;
        if (rv == KO_R_OK) {
            rv = SlotCachePinVerifyEx(who.app << 8 | slot, 1);
            if (rv != KO_R_OK)
                KO_LOG_RESULT(rv);
        }
        if (rv == KO_R_OK) {
            plainLen = work.n;
            rv = KO_CALL_ENTRY(ops, pfnTokenCntDec, slot, who.app, who.cnt, who.keySpec, 1u,
                               other.p, n, work.p, &plainLen);
        }
    }
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (plainLen > work.n)
        return KO_FAIL(KO_R_BAD_DATA); // never hand out more than the token filled
    rv = KoGetReturnData(work.p, plainLen, out, outLen);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

/* The last or only part: all the thread gave for the key pair since its
 * last ended decryption, and this part, are the ciphertext, and go to the
 * token in one call. A size query is answered from the ciphertext's length
 * (the card is not asked) and keeps the gather; so does a buffer the card's
 * plaintext does not fit, told the exact length, for the call with room.
 * *kept says so; any other end of a last call, a refused size query too,
 * ends the gather (the caller lets it go). */
u32 Sm2Last(Transaction &t, const Sm2GatherKey &who, const u8 *in, u32 inLen, u8 *out, u32 *outLen,
            bool *kept)
{
    u64 total = 0;
    ko::slot::Sm2Bytes joined;
    u32 rv = ko::slot::Sm2GatherLast(who, in, inLen, KoSm2GatherMax(t.Type()), &total,
                                     out ? &joined : nullptr);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (!out) {
        // C1 and C3 with no room for a message hold none.
        *outLen = total > kSm2Overhead ? (u32)(total - kSm2Overhead) : 0;
        *kept = true;
        return KO_R_OK;
    }
    rv = Sm2Decipher(t, who, joined.empty() ? in : joined.data(), (u32)total, out, outLen);
    *kept = rv == KO_R_BUFFER_TOO_SMALL;
    return rv;
}

/* SlotCntDec once its slot is open. *kept says that a last call leaves the
 * thread's gather for the key pair as it was (see Sm2Last). */
u32 Decrypt(Transaction &t, const Sm2GatherKey &who, u32 flag, const u8 *in, u32 inLen, u8 *out,
            u32 *outLen, bool *kept)
{
    if (!outLen || !KeySpecOk(who.keySpec) || (inLen != 0 && !in))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (!FinalFlagOk(flag))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 slot = t.Slot();
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    u32 rv =
        KO_CALL_ENTRY(t.Ops(), pfnTokenCntReadPubKey, slot, who.app, who.cnt, who.keySpec, &key);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (key.m_u4AlgId == KO_ASYM_SM2) {
        try {
            return (flag & 0xFFu) ? Sm2Last(t, who, in, inLen, out, outLen, kept)
                                  : Sm2Part(t, who, in, inLen, out, outLen);
        } catch (const std::bad_alloc &) {
            // No room for the gathered bytes: the decryption cannot go on.
            ko::slot::Sm2GatherForget(who);
            *kept = false;
            return KO_FAIL(KO_R_SLOT_DEC_MEMORY);
        }
    }
    Buffer work;
    work.n = (out && *outLen > kMinDecBuffer) ? *outLen : kMinDecBuffer;
    // A size query still needs room for the whole plaintext the token gives.
    if (work.n < inLen)
        work.n = inLen;
    if (KoMemAlloc(reinterpret_cast<void **>(&work.p), nullptr, work.n) != KO_R_OK)
        return KO_FAIL(KO_R_SLOT_DEC_MEMORY);
    u32 plainLen = work.n;
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntDec, slot, who.app, who.cnt, who.keySpec, flag & 0xFFu,
                       in, inLen, work.p, &plainLen);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (plainLen > work.n)
        return KO_FAIL(KO_R_BAD_DATA); // never hand out more than the token filled
    // Padding is removed from a whole block; a card that removes it itself
    // answers fewer bytes than the modulus, and those are the plaintext.
    if (key.m_u4AlgId == KO_ASYM_RSA && !(flag & kRawFlag) && plainLen == key.m_u4ModLen) {
        u32 unpadded = work.n;
        rv = KoPaddingRemove(work.p, plainLen, KO_PAD_PKCS1_TYPE2, key.m_u4ModLen, work.p,
                             &unpadded);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        plainLen = unpadded;
    }
    rv = KoGetReturnData(work.p, plainLen, out, outLen);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}
} // namespace

extern "C" {

u32 SlotCntEnc(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER("SlotCntEnc", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X, u4FinalFlag = 0x%08x", u4KeySpec,
            u4FinalFlag);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              cnt = KO_HANDLE_CNT(u4CntHandle);
    Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (u4InLen == 0 || !pu1In || !pu4OutLen || !KeySpecOk(u4KeySpec))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (!FinalFlagOk(u4FinalFlag))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const u32 final = u4FinalFlag & 0xFFu, raw = (u4FinalFlag & kRawFlag) ? 1u : 0u;
    // A whole SM2 message is enciphered here, by the host, with the pair's
    // public key, as either model would do it: the slot is held only while
    // the key is read and the model sizes the output (input + 96 says that
    // no stream of its own is open), and the encryption, which hashes the
    // whole message, runs once the slot is given back, so that the card
    // serves other callers meanwhile.
    if (final) {
        ko::slot::PubKeyStage key;
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntReadPubKey, slot, app, cnt, u4KeySpec, key.Full());
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        u32 size = 0;
        if (key.Full()->m_u4AlgId == KO_ASYM_SM2) {
            rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntEnc, slot, app, cnt, u4KeySpec, final, raw,
                               pu1In, u4InLen, nullptr, &size);
            if (rv != KO_R_OK)
                return KO_OP_LEAVE(KO_FAIL(rv));
        }
        if (size != 0 && size == (u64)u4InLen + kSm2Overhead) {
            if (!pu1Out || *pu4OutLen < size) {
                const bool asked = !pu1Out;
                *pu4OutLen = size;
                return KO_OP_LEAVE(asked ? KO_R_OK : KO_FAIL(KO_R_BUFFER_TOO_SMALL));
            }
            const u32 mode =
                t.Record()->blkConnInfo.u4Sm2CipherOrder ? KO_SM2_MODE_C1C3C2 : KO_SM2_MODE_C1C2C3;
            u8 x[sizeof key.Full()->m_u1Sm2X], y[sizeof key.Full()->m_u1Sm2Y];
            memcpy(x, key.Full()->m_u1Sm2X, sizeof x);
            memcpy(y, key.Full()->m_u1Sm2Y, sizeof y);
            t.End();
            rv = KoSm2EncWithMode(x, y, pu1In, u4InLen, pu1Out, pu4OutLen, mode);
            return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
        }
    }
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntEnc, slot, app, cnt, u4KeySpec, final, raw, pu1In,
                       u4InLen, pu1Out, pu4OutLen);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotCntDec(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER("SlotCntDec", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", u4KeySpec);
    // Whatever a last call answers ends the thread's decryption in parts
    // with the key pair, refusals of its arguments included; only what
    // Sm2Last keeps for a call with room stays.
    const bool last = (u4FinalFlag & 0xFFu) != 0;
    Sm2GatherKey who;
    memset(&who, 0, sizeof who);
    who.slot = KO_HANDLE_SLOT(u4CntHandle);
    who.app = KO_HANDLE_APP(u4CntHandle);
    who.cnt = KO_HANDLE_CNT(u4CntHandle);
    who.keySpec = u4KeySpec;
    u32 rv = ko::slot::RunGate();
    Transaction t;
    if (rv == KO_R_OK)
        rv = t.Begin(who.slot);
    if (rv != KO_R_OK) {
        if (last) // the card in the slot is not known here
            ko::slot::Sm2GatherForgetAnyCard(who);
        return KO_OP_LEAVE(KO_FAIL(rv));
    }
    who = GatherKey(t, who.app, who.cnt, u4KeySpec);
    bool kept = false;
    rv = Decrypt(t, who, u4FinalFlag, pu1In, u4InLen, pu1Out, pu4OutLen, &kept);
    if (last && !kept)
        ko::slot::Sm2GatherForget(who);
    return KO_OP_LEAVE(rv);
}

} // extern "C"
