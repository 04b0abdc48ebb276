// Secure messaging: a session key negotiated with the key (RSA in two forms,
// or SM2), the key proving its maker by signatures under built-in values;
// then every protected APDU travels enciphered under the session key.
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/hash.h"
#include "ko/pkcs1.h"
#include "ko/rsa.h"
#include "ko/sm2.h"
#include "ko/wipe.h"

namespace {

const u32 kNegotiationRecv = 1024;
const u32 kProtectedRecv = drv::kSmAnswerBuffer;
const u32 kSymDes3 = 2;
const u32 kSymSm4 = 0x400;
const u8 kExponent[4] = {0x00, 0x01, 0x00, 0x01};

// A buffer wiped when it goes out of scope.
struct Secret {
    std::vector<u8> b;
    ko::WipeOnExit wipe;
    explicit Secret(size_t n) : b(n), wipe(b.data(), n) {}
    u8 *data() { return b.data(); }
    u8 &operator[](size_t i) { return b[i]; }
};

// The answer to a protected command, deciphered in place: only the part that
// held cleartext is wiped, and nothing is zeroed ahead (the transport writes
// what it delivers).
struct ProtectedAnswer {
    u8 b[kProtectedRecv];
    u32 clear = 0; // leading bytes of b that hold cleartext
    ~ProtectedAnswer() { KoMemSafeClear(b, clear); }
    u8 *data() { return b; }
    u8 &operator[](size_t i) { return b[i]; }
};

// The host's RSA-1024 key pair of one negotiation.
using HostRsa = ko::EphemeralRsaKey;

// A SHA-1 or SM3 context released on every path.
struct Hash {
    BlkHashCtxTag *ctx = nullptr;
    u32 ok;
    explicit Hash(u32 id) { ok = KoHashInit(&ctx, nullptr, id) == 0; }
    ~Hash()
    {
        if (ctx)
            KoHashRelease(ctx);
    }
    void Update(const u8 *p, u32 n)
    {
        if (ok && n)
            ok = KoHashUpdate(ctx, p, n) == 0;
    }
    bool Final(u8 *digest) { return ok && KoHashFinal(ctx, digest) == 0; }
};

// The block inside a signature of the maker or the key; a signature value not
// below the modulus is refused.
bool RsaPublic(const u8 *modulus, u32 k, const u8 *in, u8 *out)
{
    return ko::RsaSignatureBlock(k, modulus, kExponent, sizeof kExponent, in, out) == 0;
}

// SHA-1 DigestInfo (35 bytes) of a digest.
bool DigestInfoSha1(const u8 *digest, u8 *out)
{
    return ko::DigestInfo(KO_HASH_SHA1, digest, out) == 35;
}

// Checks that a signature block is exactly the type-1 block of the given
// DigestInfo: every byte, not only those after the padding.
bool SignatureCarries(const u8 *block, u32 k, const u8 *digestInfo)
{
    return ko::Pkcs1SignatureBlockIs(block, k, digestInfo, 35);
}

u32 Exchange(const BlkDrvParamCtxTag *ctx, const ko::Apdu &cmd, u8 *answer, u32 cap, u32 *answerLen)
{
    const std::vector<u8> wire = cmd.Encode();
    if (wire.empty())
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    *answerLen = cap;
    return ParamSendApdu(ctx, wire.data(), (u32)wire.size(), answer, answerLen);
}

// The negotiation command: CLA 80, INS 33, P1 P2 "KN".
ko::Apdu NegotiationCommand() { return ko::Apdu(0x80, 0x33, 0x4B, 0x4E); }

// A failed negotiation ends with the negotiation code; a lost device passes.
u32 NegotiationFailed(u32 r) { return r == KO_R_CARD_DEVICE_LOST ? r : KO_R_SM_NEGOTIATION; }

void TakeSession(BlkDrvSmCtxTag *sm, const u8 *sid, const u8 *key)
{
    memcpy(&sm->m_u4SessionId, sid, 4);
    memcpy(sm->m_u1SessionKey, key, 16);
    sm->m_u4Aux = 0;
}

// First RSA form: the key signs its modulus with the maker's key, both sides
// sign the transcript, the key returns the session under the host's key.
u32 NegotiateV2(const BlkDrvParamCtxTag *ctx, BlkDrvSmCtxTag *sm)
{
    u8 data1[12] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
    KoGetRand(data1 + 8, 4);
    Secret a1(kNegotiationRecv);
    u32 n1 = 0;
    u32 r = Exchange(ctx, NegotiationCommand().Append(data1, sizeof data1), a1.data(),
                     kNegotiationRecv, &n1);
    if (r)
        return KO_FAIL(NegotiationFailed(r));

    Hash h1(KO_HASH_SHA1), h2(KO_HASH_SHA1);
    h1.Update(data1, 12);
    h1.Update(a1.data(), n1);
    h2.Update(data1, 12);
    h2.Update(a1.data(), n1);
    if (n1 < 12)
        return KO_FAIL(KO_R_SM_NEGOTIATION);

    const u8 *makerMod;
    u32 k;
    SmGetVendorRsaModulus(a1[1], &makerMod, &k);
    if (n1 < 12 + k)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    Secret blk(256);
    if (!RsaPublic(makerMod, k, a1.data() + 12, blk.data()))
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    u16 f = SmCheckPkcs1Padding(blk.data(), (u16)k);
    if (f == 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    u32 rest = k - f;
    u8 cardMod[128];
    if (rest == 148) {
        memcpy(cardMod, blk.data() + f + 20, 128);
    } else if (rest == 117) {
        if (n1 < 12 + k + 31)
            return KO_FAIL(KO_R_SM_NEGOTIATION);
        memcpy(cardMod, blk.data() + f + 20, 97);
        memcpy(cardMod + 97, a1.data() + 12 + k, 31);
    } else {
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    }
    u8 digest[20];
    if (KoHashData(KO_HASH_SHA1, cardMod, 128, digest) != 20 ||
        memcmp(digest, blk.data() + f, 20) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);

    HostRsa host;
    if (host.Generate() != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    // Step 2 data: 01 01 00 00, the host modulus, the host signature.
    static const u8 kHead2[4] = {0x01, 0x01, 0x00, 0x00};
    ko::Apdu cmd2 = NegotiationCommand();
    cmd2.Append(kHead2, sizeof kHead2).Append(host.Modulus(), 128);
    u8 hostSig[128];
    u8 di[35];
    Secret block(128);
    h1.Update(cmd2.Data().data(), 132);
    if (!h1.Final(digest) || !DigestInfoSha1(digest, di) || host.Sign(di, 35, hostSig) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    h2.Update(cmd2.Data().data(), 132);
    cmd2.Append(hostSig, sizeof hostSig); // 260 bytes: the extended form

    Secret a2(kNegotiationRecv);
    u32 n2 = 0;
    r = Exchange(ctx, cmd2, a2.data(), kNegotiationRecv, &n2);
    if (r)
        return KO_FAIL(NegotiationFailed(r));
    if (n2 < 256)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    h2.Update(hostSig, 128);
    h2.Update(a2.data(), 128);
    if (!h2.Final(digest) || !DigestInfoSha1(digest, di))
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    if (!RsaPublic(cardMod, 128, a2.data() + 128, blk.data()) ||
        !SignatureCarries(blk.data(), 128, di))
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    if (host.Decrypt(a2.data(), block.data()) != 0 || block[0] != 0x00 || block[1] != 0x02)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    TakeSession(sm, block.data() + 108, block.data() + 112);
    return 0;
}

// Second RSA form: one command; the answer's three blocks carry the maker's
// signature over the key's modulus, the session under the host's key, and
// the key's signature over the transcript.
u32 NegotiateV3(const BlkDrvParamCtxTag *ctx, BlkDrvSmCtxTag *sm)
{
    HostRsa host;
    if (host.Generate() != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    // 02 00 00 00 and the host modulus, in the extended form the key expects.
    static const u8 kHead[4] = {0x02, 0x00, 0x00, 0x00};
    ko::Apdu cmd = NegotiationCommand();
    cmd.Extended().Append(kHead, sizeof kHead).Append(host.Modulus(), 128);
    Secret a(kNegotiationRecv);
    u32 n = 0;
    u32 r = Exchange(ctx, cmd, a.data(), kNegotiationRecv, &n);
    if (r)
        return KO_FAIL(NegotiationFailed(r));
    if (n != 384)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    Hash h(KO_HASH_SHA1);
    h.Update(cmd.Data().data(), 132);
    h.Update(a.data(), 256);

    const u8 *makerMod;
    u32 k;
    SmGetVendorRsaModulus(1, &makerMod, &k);
    Secret blk(128), blk2(128);
    if (!RsaPublic(makerMod, k, a.data(), blk.data()))
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    u16 f = SmCheckPkcs1Padding(blk.data(), 128);
    if (f == 0 || 128u - f != 35u + 82u)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    u8 cardMod[128], digest[20], di[35];
    memcpy(cardMod, blk.data() + f + 35, 82);
    if (host.Decrypt(a.data() + 128, blk2.data()) != 0 || blk2[0] != 0x00 || blk2[1] != 0x02)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    memcpy(cardMod + 82, blk2.data() + 62, 46);
    if (KoHashData(KO_HASH_SHA1, cardMod, 128, digest) != 20 ||
        memcmp(digest, blk.data() + f + 15, 20) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    if (!h.Final(digest) || !DigestInfoSha1(digest, di) ||
        !RsaPublic(cardMod, 128, a.data() + 256, blk.data()) ||
        !SignatureCarries(blk.data(), 128, di))
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    TakeSession(sm, blk2.data() + 108, blk2.data() + 112);
    return 0;
}

// SM2 form: the maker signs the key's point, the key signs the transcript and
// sends the session enciphered to the host's point.
u32 NegotiateSm2(const BlkDrvParamCtxTag *ctx, BlkDrvSmCtxTag *sm)
{
    Secret d(32);
    // 02 00 00 08 and the host's public point X||Y.
    u8 data[68] = {0x02, 0x00, 0x00, 0x08};
    if (KoSm2GenKey(d.data(), data + 4, data + 36) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    Secret a(kNegotiationRecv);
    u32 n = 0;
    u32 r = Exchange(ctx, NegotiationCommand().Append(data, sizeof data), a.data(),
                     kNegotiationRecv, &n);
    if (r)
        return KO_FAIL(NegotiationFailed(r));
    if (n != 312)
        return KO_FAIL(KO_R_SM_NEGOTIATION);

    const u8 *maker = drv::MakerSm2Point();
    u8 e[32];
    if (KoHashData(KO_HASH_SM3, a.data(), 68, e) != 32 ||
        KoSm2Verify(maker, maker + 32, e, a.data() + 68, a.data() + 100) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    Hash h(KO_HASH_SM3);
    h.Update(data, 68);
    h.Update(a.data(), 248);
    if (!h.Final(e) ||
        KoSm2Verify(a.data() + 4, a.data() + 36, e, a.data() + 248, a.data() + 280) != 0)
        return KO_FAIL(KO_R_SM_NEGOTIATION);

    u8 ct[116];
    memcpy(ct, a.data() + 132, 64);      // C1
    memcpy(ct + 64, a.data() + 228, 20); // C2
    memcpy(ct + 84, a.data() + 196, 32); // C3
    Secret pt(128);
    u32 ptLen = 128;
    if (KoSm2Dec(d.data(), ct, sizeof ct, pt.data(), &ptLen) != 0 || ptLen != 20)
        return KO_FAIL(KO_R_SM_NEGOTIATION);
    TakeSession(sm, pt.data(), pt.data() + 4);
    return 0;
}

u32 Negotiate(const BlkDrvParamCtxTag *ctx, BlkDrvSlotTag *slot, u32 encType)
{
    static const char *const kNames[] = {"ApduSmPrepareV2", "ApduSmPrepareV3",
                                         "ApduSmPrepareV3_SM2"};
    const char *name = kNames[encType - KO_ENC_SM_RSA_V2];
    DRV_LOGI("%s enter", name);
    u32 r;
    switch (encType) {
    case KO_ENC_SM_RSA_V2:
        r = NegotiateV2(ctx, &slot->m_sm);
        break;
    case KO_ENC_SM_RSA_V3:
        r = NegotiateV3(ctx, &slot->m_sm);
        break;
    default:
        r = NegotiateSm2(ctx, &slot->m_sm);
        break;
    }
    DRV_LOG(r ? KO_LOG_WARN : KO_LOG_INFO, "%s leave, ret = 0x%08X", name, r);
    return r;
}

// The key lost the session it had with this host (6F FF, or 6F FB): the
// caller drops it and negotiates again. Other refusals are the card's answer.
bool SessionRefused(u32 r)
{
    const u16 sw = ko::StatusWord(r);
    return ko::IsCardStatus(r) && (sw == 0x6FFF || sw == 0x6FFB);
}

u32 Unprotect(const BlkDrvSmCtxTag *sm, u32 encType, u32 r, ProtectedAnswer &answer, u32 an,
              ko::OutBuffer &out, u32 *responseLen);

// Builds, sends and unwraps one protected command.
u32 SendProtected(const BlkDrvParamCtxTag *ctx, const BlkDrvSmCtxTag *sm, u32 encType,
                  const u8 *apdu, u32 n, u8 *response, u32 *responseLen)
{
    // The length is written only when an answer was deciphered.
    ko::OutBuffer out(response, responseLen);
    if (responseLen)
        *responseLen = 0;
    const u32 b = drv::SmBlock(encType);
    const u32 alg = encType == KO_ENC_SM_SM2 ? kSymSm4 : kSymDes3;
    const u32 p = (b - n % b) % b, m = n + p;
    if (m + drv::kSmProtectedHead >
        ko::Apdu::kMaxExtendedData) // beyond what an extended Lc can state
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    Secret plain(m);
    memcpy(plain.data(), apdu, n);
    if (p > 0)
        plain[n] = 0x80; // the rest is already zero

    // 80 33 53 4D, Lc in the form the length needs, 00 00 00, p, session id,
    // then the padded APDU enciphered.
    ko::Apdu cmd(0x80, 0x33, 0x53, 0x4D);
    cmd.Append(0x00).Append(0x00).Append(0x00).Append((u8)p);
    cmd.Append(&sm->m_u4SessionId, 4);
    u8 *const cipher = cmd.AppendSpace(m);
    u32 outLen = m;
    if (m)
        KO_TRY(KoSymmEncEcb(alg, sm->m_u1SessionKey, plain.data(), m, cipher, &outLen));

    ProtectedAnswer answer;
    u32 an = 0;
    const u32 r = Exchange(ctx, cmd, answer.data(), kProtectedRecv, &an);
    return Unprotect(sm, encType, r, answer, an, out, responseLen);
}

// Turns what the key sent for a protected command (its transport result and
// the enciphered answer) into the caller's answer and result code; out was
// taken before *responseLen was cleared.
u32 Unprotect(const BlkDrvSmCtxTag *sm, u32 encType, u32 r, ProtectedAnswer &answer, u32 an,
              ko::OutBuffer &out, u32 *responseLen)
{
    const u32 b = drv::SmBlock(encType);
    const u32 alg = encType == KO_ENC_SM_SM2 ? kSymSm4 : kSymDes3;
    if (r == KO_R_BUFFER_TOO_SMALL) {
        // Longer than any protected answer can be: no size the caller could
        // offer would help.
        return KO_FAIL(KO_R_CARD_MALFORMED);
    }
    if (SessionRefused(r))
        return KO_FAIL(KO_R_CARD_SM_REFUSED);
    if (r)
        return KO_FAIL(r);
    if (an > sizeof answer.b)
        return KO_FAIL(KO_R_CARD_MALFORMED);
    if (an % b != 0)
        return KO_FAIL(KO_R_SM_NOT_BLOCKS);
    u32 outLen = an;
    answer.clear = an;
    if (an > 0)
        KO_TRY(KoSymmDecEcb(alg, sm->m_u1SessionKey, answer.data(), an, answer.data(), &outLen));
    const u32 L = an, q = an ? answer[0] : 0;
    if (L < drv::kSmAnswerFrame || q > L - drv::kSmAnswerFrame)
        return KO_FAIL(KO_R_CARD_SESSION_LOST);
    const u32 dataLen = L - drv::kSmAnswerFrame - q;
    const u16 sw = (u16)(((u32)answer[1 + dataLen] << 8) | answer[2 + dataLen]);
    if (responseLen)
        KO_TRY(out.Give(answer.data() + 1, dataLen));
    const u32 res = ko::CardResult(sw);
    return res ? KO_FAIL(res) : res;
}

} // namespace

extern "C" u16 SmCheckPkcs1Padding(const u8 *block, u16 length)
{
    if (length != 128 && length != 256)
        return 0;
    return (u16)ko::Pkcs1Check(KO_PAD_PKCS1_TYPE1, block, length, ko::kPkcs1MinPadding);
}

u32 drv::SmSend(BlkDrvSlotTag *slot, BlkDrvDevInfoTag *dev, void *conn, u32 encType, const u8 *apdu,
                u32 apduLen, u8 *response, u32 *responseLen)
{
    BlkDrvTypeOpsTag ops;
    KO_TRY(SlotOps(slot, &ops));
    // Another thread may be marking the record while it lists the devices.
    const u32 flags = __atomic_load_n(&dev->m_u4Flags, __ATOMIC_SEQ_CST);
    const BlkDrvParamCtxTag ctx = {ops.m_funTransmit, (flags & KO_DRV_FLAG_ENVELOPE) ? 1u : 0u,
                                   conn, 0};
    // The wait pseudo-command is never sent to the key; it goes as it is.
    // What it brings back is the answer the key owed to the last command: a
    // protected command is answered protected, so with a session that answer
    // is unwrapped like any other protected answer.
    if (DrvIsWaitCommand(apdu, apduLen, nullptr)) {
        const u32 alg = encType == KO_ENC_SM_SM2 ? kSymSm4 : kSymDes3;
        if (!SmIsValid(slot) || slot->m_sm.m_u4SessionAlg != alg)
            return ParamSendApdu(&ctx, apdu, apduLen, response, responseLen);
        ko::OutBuffer out(response, responseLen);
        if (responseLen)
            *responseLen = 0;
        ProtectedAnswer answer;
        u32 an = kProtectedRecv;
        const u32 r = ParamSendApdu(&ctx, apdu, apduLen, answer.data(), &an);
        return Unprotect(&slot->m_sm, encType, r, answer, r ? 0 : an, out, responseLen);
    }

    const u32 cap = responseLen ? *responseLen : 0;
    // A session agreed for the other cipher is of no use to this command.
    const u32 alg = encType == KO_ENC_SM_SM2 ? kSymSm4 : kSymDes3;
    if (SmIsValid(slot) && slot->m_sm.m_u4SessionAlg != alg)
        SmClearValid(slot);
    if (!SmIsValid(slot)) {
        if (encType < KO_ENC_SM_RSA_V2 || encType > KO_ENC_SM_SM2)
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        const u32 r = Negotiate(&ctx, slot, encType);
        if (r) {
            if (responseLen)
                *responseLen = 0;
            return KO_FAIL(r);
        }
        slot->m_sm.m_u4SessionAlg = alg;
        SmSetValid(slot);
    }
    if (responseLen)
        *responseLen = cap;
    return SendProtected(&ctx, &slot->m_sm, encType, apdu, apduLen, response, responseLen);
}

extern "C" u32 DrvSmSendApdu(BlkDrvSlotTag *slotRec, BlkDrvDevInfoTag *devInfo, u32 encType,
                             const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen)
{
    const u32 r = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!slotRec || !devInfo || !apdu || (response && !responseLen))
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        drv::ConnHold hold(slotRec);
        if (!hold.Get())
            return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
        return drv::SmSend(slotRec, devInfo, hold.Get(), encType, apdu, apduLen, response,
                           responseLen);
    });
    return drv::NoLengthOnFailure(r, responseLen);
}
