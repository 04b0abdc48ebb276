/* Encryption with a container's public key and decryption with its private
 * key on the token: argument checks, RSA padding removal after decryption,
 * and one SM2 retry with the ciphertext parts in the other order. */
#include <string.h>

#include "ko/runtime.h"
#include "slot_cnt_common.h"

namespace {

using ko::slot::KeySpecOk;
using ko::slot::Transaction;

constexpr u32 kRawFlag = 0x80000000u;
constexpr u32 kMinDecBuffer = 512;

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

} // namespace

extern "C" {

u32 SlotCntEnc(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER("SlotCntEnc", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X, u4FinalFlag = 0x%08x", u4KeySpec,
            u4FinalFlag);
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle);
    Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (u4InLen == 0 || !pu1In || !pu4OutLen || !KeySpecOk(u4KeySpec))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (!FinalFlagOk(u4FinalFlag))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntEnc, slot, KO_HANDLE_APP(u4CntHandle),
                       KO_HANDLE_CNT(u4CntHandle), u4KeySpec, u4FinalFlag & 0xFFu,
                       (u4FinalFlag & kRawFlag) ? 1u : 0u, pu1In, u4InLen, pu1Out, pu4OutLen);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotCntDec(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    KO_OP_ENTER("SlotCntDec", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X", u4KeySpec);
    u32 rv = ko::slot::RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              cnt = KO_HANDLE_CNT(u4CntHandle);
    Transaction t;
    rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4OutLen || !KeySpecOk(u4KeySpec) || (u4InLen != 0 && !pu1In))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (!FinalFlagOk(u4FinalFlag))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    TokenOps &ops = t.Ops();
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    rv = KO_CALL_ENTRY(ops, pfnTokenCntReadPubKey, slot, app, cnt, u4KeySpec, &key);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 final = u4FinalFlag & 0xFFu;
    Buffer work;
    work.n = (pu1Out && *pu4OutLen > kMinDecBuffer) ? *pu4OutLen : kMinDecBuffer;
    // A size query still needs room for the whole plaintext the token gives.
    if (work.n < u4InLen)
        work.n = u4InLen;
    if (KoMemAlloc(reinterpret_cast<void **>(&work.p), nullptr, work.n) != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_DEC_MEMORY));
    u32 plainLen = work.n;
    rv = KO_CALL_ENTRY(ops, pfnTokenCntDec, slot, app, cnt, u4KeySpec, final, pu1In, u4InLen,
                       work.p, &plainLen);
    if (rv != KO_R_OK && rv != KO_R_CARD_SECURITY && u4InLen >= KO_SM2_C1_LEN + KO_SM2_C3_LEN &&
        key.m_u4AlgId == KO_ASYM_SM2 && final == 1) {
        const u32 order = t.Record()->blkConnInfo.u4Sm2CipherOrder;
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SlotCntDec()->C1C3C2 flag=%d", (int)order);
        Buffer other;
        rv = ko::slot::Sm2OtherOrder(pu1In, u4InLen, order, &other.p);
        other.n = u4InLen;
        if (rv == KO_R_OK) {
            rv = SlotCachePinVerifyEx(app << 8 | slot, 1);
            if (rv != KO_R_OK)
                KO_LOG_RESULT(rv);
        }
        if (rv == KO_R_OK) {
            plainLen = work.n;
            rv = KO_CALL_ENTRY(ops, pfnTokenCntDec, slot, app, cnt, u4KeySpec, 1u, other.p, u4InLen,
                               work.p, &plainLen);
        }
    }
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (plainLen > work.n)
        return KO_OP_LEAVE(KO_FAIL(KO_R_BAD_DATA)); // never hand out more than the token filled
    // Padding is removed from a whole block; a card that removes it itself
    // answers fewer bytes than the modulus, and those are the plaintext.
    if (key.m_u4AlgId == KO_ASYM_RSA && !(u4FinalFlag & kRawFlag) && plainLen == key.m_u4ModLen) {
        u32 unpadded = work.n;
        rv = KoPaddingRemove(work.p, plainLen, KO_PAD_PKCS1_TYPE2, key.m_u4ModLen, work.p,
                             &unpadded);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        plainLen = unpadded;
    }
    rv = KoGetReturnData(work.p, plainLen, pu1Out, pu4OutLen);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

} // extern "C"
