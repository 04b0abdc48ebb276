// Cryptographic operations with container keys: signing and decryption on
// the card, encryption and verification in software with public keys.
#include <string.h>

#include <memory>

#include "gm_cnt_ops.h"
#include "ko/hash.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "ko/wipe.h"

namespace {

constexpr u32 kSm3 = 0x80000006u, kMd5 = 0x80000001u, kMd5Sha1 = 0x80000007u;
constexpr u32 kBadSignature = 0xE0600006u;
constexpr u32 kStreamFinal = 0xE0600019u;
// Sizes the two stack buffers of RsaSign. The public-key paths below have their own limit of 512
// bytes.
constexpr u32 kRsaBlockMax = 256;

BlkGMKeyHalfTag &Half(BlkGMCntShmTag *rec, u32 keySpec)
{
    // Any value other than 2 selects the exchange half, so callers must reject a keySpec outside 1
    // and 2 beforehand.
    return keySpec == 2 ? rec->blkSign : rec->blkExch;
}

// SM2 key element of an application and container (matched on both words).
u32 FindSm2Element(BlkGMTokenCtxTag *ctx, u32 appIndex, u32 cntId, BlkGMKeyNodeTag **out)
{
    if (!ctx->hSm2KeyList)
        return KO_FAIL(GM_R_NO_CONTEXT);
    const u32 key[2] = {appIndex, cntId};
    void *found = nullptr;
    KO_TRY(KoListFind(ctx->hSm2KeyList, key, &found));
    *out = static_cast<BlkGMKeyNodeTag *>(found);
    return KO_R_OK;
}

u32 RsaEncrypt(const BlkAsymKeyTag &key, u32 raw, const u8 *data, u32 length, u8 *out,
               u32 *outLength)
{
    // n is the modulus length in bytes and also the exact output size. The limit of 512 matches
    // the stack block below.
    const u32 n = key.m_u4ModLen;
    if (n == 0 || n > 512)
        return KO_FAIL(GM_R_BAD_ARG);
    // A null out is a size query: a 2048-bit key answers 256. The too-small case below reports the
    // same size, so the caller can retry.
    if (!out) {
        *outLength = n;
        return KO_R_OK;
    }
    if (*outLength < n) {
        *outLength = n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u8 block[512];
    if (raw) {
        // Raw mode adds no padding, so the input must already fill the whole modulus length.
        if (length != n || !data)
            return KO_FAIL(GM_R_BAD_ARG);
        memcpy(block, data, n);
    } else {
        // PKCS#1 type 2 padding takes at least 11 bytes, so a 256-byte modulus leaves room for at
        // most 245 bytes of data.
        u32 bl = n;
        KO_TRY(KoPadding(data, length, KO_PAD_PKCS1_TYPE2, n, block, &bl));
    }
    const u32 rv = KoRsaEnc(n, key.m_u1N, key.m_u1E, key.m_u4ELen, block, out);
    // The block holds the plaintext, so it is cleared before the result is tested and both
    // outcomes are covered.
    KoMemSafeClear(block, sizeof block);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *outLength = n;
    return KO_R_OK;
}

u32 Sm2Encrypt(BlkGMTokenCtxTag *ctx, u32 appIndex, u32 cntId, const BlkAsymKeyTag &key, u32 final,
               const u8 *data, u32 length, u8 *out, u32 *outLength)
{
    // The stream state lives in the container's list node between calls, so a container without a
    // node cannot encrypt. The code works on a local copy, and the node changes only at the two
    // explicit writes further down.
    BlkGMKeyNodeTag *el = nullptr;
    KO_TRY(FindSm2Element(ctx, appIndex, cntId, &el));
    // The element's state sits unaligned inside the packed node.
    BlkSm2EncCtxTag st;
    static_assert(sizeof st <= sizeof el->au1State, "SM2 stream state");
    memcpy(&st, el->au1State, sizeof st);
    ko::WipeOnExit wipe(&st, sizeof st);
    // Taken before KoSm2EncEx receives the state, because the size and the final handling depend
    // on how the stream stood when this call began.
    const bool started = st.u4Started != 0;
    // Keeps length + 96, the largest sum below, from wrapping in 32 bits.
    if (length > 0xFFFFFFFFu - 96)
        return KO_FAIL(GM_R_BAD_ARG);
    // The 64-byte C1 goes out with the first piece and the 32-byte C3 with the last. For 100 bytes
    // of data this gives 196 in one shot, 164 for a first piece, 100 for a middle one and 132 for
    // the last.
    const u32 size =
        final ? (started ? length + 32 : length + 96) : (started ? length : length + 64);
    // A size query returns before the node is written, so asking for the size does not advance the
    // stream.
    if (!out) {
        *outLength = size;
        return KO_R_OK;
    }
    if (*outLength < size) {
        *outLength = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    // Goes in as the capacity and comes back as the number of bytes written. If the call fails,
    // the node still holds the state from before this piece.
    u32 produced = *outLength;
    KO_TRY(KoSm2EncEx(key.m_u1Sm2X, key.m_u1Sm2Y, final, &st, data, length, out, &produced));
    if (!final) {
        // The next piece continues from this state; without the copy back it would start a new
        // stream.
        memcpy(el->au1State, &st, sizeof st);
        *outLength = produced;
        return KO_R_OK;
    }
    // A cleared state has u4Started zero, so the next call begins afresh. This happens before the
    // test of started, which means a refused final piece also closes the stream.
    KoMemSafeClear(el->au1State, sizeof el->au1State);
    if (started)
        return KO_FAIL(kStreamFinal); // pieces already out cannot be reordered
    // One shot: C1 C2 C3 becomes X || Y || HASH || cipher.
    if (produced != length + 96)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    // C3 is saved first because moving C2 up by 32 bytes overwrites it. With length 100, C2 moves
    // from 64..163 to 96..195 and C3 from 164..195 to 64..95. The two C2 ranges overlap, hence
    // memmove.
    u8 hash[32];
    memcpy(hash, out + 64 + length, 32);
    memmove(out + 96, out + 64, length);
    memcpy(out + 64, hash, 32);
    *outLength = produced;
    return KO_R_OK;
}

// DigestInfo prefix and digest into one buffer.
u32 WithPrefix(u32 hashAlgId, const u8 *hash, u32 length, u8 *out, u32 room, u32 *outLen)
{
    u8 prefix[64];
    const u32 p = KoHashGetOid(hashAlgId, prefix);
    // The sum is made in 64 bits, so a huge length cannot wrap and slip under room.
    if (p > sizeof prefix || (u64)p + length > room)
        return KO_FAIL(GM_R_BAD_ARG);
    memcpy(out, prefix, p);
    memcpy(out + p, hash, length);
    *outLen = p + length;
    return KO_R_OK;
}

u32 RsaSign(BlkGMTokenCtxTag *ctx, const BlkGMAppShmTag *app, const BlkGMCntShmTag *rec,
            u32 keySpec, u32 modLen, u32 hashAlgId, const u8 *hash, u32 length, u32 raw, u8 *sig,
            u32 *sigLength)
{
    // Blocks are at most 256 bytes: longer keys are not signed here.
    if (modLen == 0 || modLen > kRsaBlockMax)
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    // content holds what is to be signed, and block holds the same after padding to the modulus
    // length. The card receives block in either branch below.
    u8 content[kRsaBlockMax], block[kRsaBlockMax];
    u32 contentLen = length;
    // In raw mode the caller's bytes are padded as they are. Otherwise the prefix for hashAlgId is
    // put before them.
    if (raw) {
        if (length > sizeof content)
            return KO_FAIL(GM_R_BAD_ARG);
        memcpy(content, hash, length);
    } else {
        KO_TRY(WithPrefix(hashAlgId, hash, length, content, sizeof content, &contentLen));
    }
    u32 bl = modLen;
    // PKCS#1 type 1 fills with FF bytes. A 51-byte content in a 256-byte block gets 202 of them,
    // plus the three fixed bytes 00 01 and 00. Content longer than modLen - 11 does not fit the
    // scheme.
    KO_TRY(KoPadding(content, contentLen, KO_PAD_PKCS1_TYPE1, modLen, block, &bl));
    const u32 slot = ctx->u4SlotId;
    // The general private-key operation takes keySpec and no hash algorithm. The signing command
    // in the other branch is reached only for keySpec 2, with an option other than 1 and a hash
    // other than the two named here.
    if (keySpec == 1 || ctx->u4Option == 1 || hashAlgId == kMd5Sha1 || hashAlgId == kMd5)
        KO_TRY(GMCos_Ex_RsaPriKeyOperation(slot, app->u4AppId, rec->u4CntId, keySpec, block, modLen,
                                           sig, sigLength));
    else
        KO_TRY(GMCosRsaSignData(slot, app->u4AppId, rec->u4CntId, 1, hashAlgId, block, modLen, sig,
                                sigLength));
    // A signature is exactly the modulus long; anything else is no signature.
    if (sig && *sigLength != modLen)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    return KO_R_OK;
}

u32 Sm2Sign(BlkGMTokenCtxTag *ctx, const BlkGMAppShmTag *app, const BlkGMCntShmTag *rec,
            u32 keySpec, u32 hashAlgId, const u8 *hash, u32 length, u8 *sig, u32 *sigLength)
{
    // Only a finished 32-byte SM3 digest is accepted. No user identity is mixed in here, so the
    // caller must have done that when computing the digest.
    if (hashAlgId != kSm3 || length != 32)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 slot = ctx->u4SlotId;
    // GMCosEccSignData takes no keySpec and serves only the signing key when the option is not 1.
    // The other cases use the command that names the key.
    if (ctx->u4Option == 1)
        KO_TRY(GMCos_Ex_EccSignData(slot, app->u4AppId, rec->u4CntId, keySpec, 1, nullptr, 0, hash,
                                    length, sig, sigLength));
    else if (keySpec == 2)
        KO_TRY(GMCosEccSignData(slot, app->u4AppId, rec->u4CntId, 1, nullptr, 0, hash, length, sig,
                                sigLength));
    else
        KO_TRY(GMCos_Ex_EccSignData(slot, app->u4AppId, rec->u4CntId, 1, 1, nullptr, 0, hash,
                                    length, sig, sigLength));
    return KO_R_OK;
}

// Releases the hash context on every way out, which lets the many KO_TRY returns in
// GMTokenVerifySignData leave early without leaking it. A null h means initialisation produced
// nothing to release.
struct HashObject {
    BlkHashCtxTag *h = nullptr;
    ~HashObject()
    {
        if (h)
            KoHashRelease(h);
    }
};

} // namespace

extern "C" u32 GMCntSignHash(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 hashAlgId,
                             const u8 *hash, u32 length, u32 raw, u8 *signature, u32 *sigLength)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    // Resolves the slot, application and container first; the calls after it rely on all three
    // records.
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || !hash || !sigLength)
        return KO_FAIL(GM_R_BAD_ARG);
    const BlkGMKeyHalfTag &h = Half(rec, keySpec);
    // Bit 0 of u1Set marks a usable private key. GMCntWriteAsymKey does not set it when it writes
    // only a public key, so such a half can be present and still be refused here.
    if (!(h.u1Set & 1u))
        return KO_FAIL(GM_R_NO_KEY);
    // u1Sm2 is compared with 1 and with 0 separately, so a half holding another value, such as
    // 0xFF, ends in the unsupported error and is not treated as RSA.
    if (h.u1Sm2 == 1)
        return Sm2Sign(ctx, app, rec, keySpec, hashAlgId, hash, length, signature, sigLength);
    if (h.u1Sm2 == 0)
        return RsaSign(ctx, app, rec, keySpec, h.u2KeyLen, hashAlgId, hash, length, raw, signature,
                       sigLength);
    return KO_FAIL(GM_R_NOT_SUPPORTED);
}

extern "C" u32 GMCntDec(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 unused, const u8 *data,
                        u32 length, u8 *out, u32 *outLength)
{
    (void)unused;
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if (keySpec != 1 && keySpec != 2)
        return KO_FAIL(GM_R_BAD_ARG);
    const BlkGMKeyHalfTag &h = Half(rec, keySpec);
    if (!(h.u1Set & 1u))
        return KO_FAIL(GM_R_NO_KEY);
    if (h.u1Sm2 == 0) {
        // The RSA result is handed over as the card returns it. Padding is not removed here, so
        // the caller gets 256 bytes for a 2048-bit key, however short the message was.
        KO_TRY(GMCos_Ex_RsaPriKeyOperation(slot, app->u4AppId, rec->u4CntId, keySpec, data, length,
                                           out, outLength));
        // The raw private-key result is a whole block of the modulus length.
        if (out && outLength && *outLength != h.u2KeyLen) {
            // The rejected output may hold decrypted data, so it is wiped before the error is
            // returned.
            KoMemSafeClear(out, *outLength);
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        }
    } else if (h.u1Sm2 == 1)
        KO_TRY(GMCos_Ex_EccDecrypt(slot, app->u4AppId, rec->u4CntId, keySpec, h.u2KeyLen, data,
                                   length, out, outLength));
    else
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    return KO_R_OK;
}

extern "C" u32 GMCntEnc(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 final, u32 raw,
                        const u8 *data, u32 length, u8 *out, u32 *outLength)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    // Encryption needs only the public key, so u1Set is not tested here as it is for signing and
    // decryption.
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || !outLength)
        return KO_FAIL(GM_R_BAD_ARG);
    // The allocation inside can throw, and this function has C linkage, so the work runs under
    // ko::Guard. The unique_ptr frees the key on each early return.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::unique_ptr<BlkAsymKeyTag> key(new BlkAsymKeyTag());
        KO_TRY(gmReadCntPubKey(ctx, appIndex, cntId, rec, keySpec, key.get()));
        // The algorithm comes from the key that was read, not from the container record. raw
        // matters only to RSA and final only to SM2, so RSA input is always a single complete
        // operation.
        if (key->m_u4AlgId == KO_ASYM_RSA)
            return RsaEncrypt(*key, raw, data, length, out, outLength);
        if (key->m_u4AlgId == KO_ASYM_SM2)
            return Sm2Encrypt(ctx, appIndex, cntId, *key, final, data, length, out, outLength);
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    });
}

extern "C" u32 GMTokenVerifySignHash(u32 slot, const BlkAsymKeyTag *key, u32 unused, const u8 *hash,
                                     u32 length, const u8 *signature, u32 sigLength)
{
    (void)slot;
    (void)unused;
    if (!key || !hash || !signature)
        return KO_FAIL(GM_R_BAD_ARG);
    // For RSA, hash is passed on as it stands and no prefix is added. A caller with a bare digest
    // and a DigestInfo signature must prepend the prefix itself, or use GMTokenVerifySignData,
    // which does so.
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        if (key->m_u4ModLen == 0 || key->m_u4ModLen > 512 || key->m_u4ELen > 512)
            return KO_FAIL(GM_R_BAD_ARG);
        KO_TRY(KoRsaVerify(key->m_u4ModLen, key->m_u1N, key->m_u1E, key->m_u4ELen, hash, length,
                           signature, sigLength));
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        // An SM2 signature is r followed by s, 32 bytes each, which is why the second half is
        // passed as signature + 32. Wrong lengths count as a bad signature, not as a bad argument.
        if (length != 32 || sigLength != 64)
            return KO_FAIL(kBadSignature);
        KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, hash, signature, signature + 32));
        return KO_R_OK;
    }
    return KO_FAIL(GM_R_NOT_SUPPORTED);
}

extern "C" u32 GMTokenVerifySignData(u32 slot, const BlkAsymKeyTag *key, const BlkSignDataTag *sd,
                                     const u8 *signature, u32 sigLength)
{
    (void)slot;
    // Empty data is allowed, and only then may the data pointer be null.
    if (!key || !sd || !signature || (sd->m_u4DataLen && !sd->m_pu1Data))
        return KO_FAIL(GM_R_BAD_ARG);
    const bool rsa = key->m_u4AlgId == KO_ASYM_RSA, sm2 = key->m_u4AlgId == KO_ASYM_SM2;
    if (!rsa && !sm2)
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    HashObject ho;
    KO_TRY(KoHashInit(&ho.h, nullptr, sd->m_u4HashAlgId));
    // The all-ones count means that no hashing has been done yet. Any other count, zero included,
    // resumes from the saved middle value. Za is not added in that case, so it must already be
    // part of that value if the signature covers it.
    if (sd->m_u4HashedCount != 0xFFFFFFFFu) {
        KO_TRY(KoHashSetMidValue(ho.h, sd->m_au1Value, sd->m_u4HashedCount));
    } else if (sm2 && sd->m_u4ZaFlag == 1) {
        // The buffer has one byte more than the longest copy and starts zeroed, so the id stays
        // terminated even when 64 bytes are taken. Longer ids are cut to 64.
        char id[65] = {};
        const u32 idLen = sd->m_u4UserIdLen < 64 ? sd->m_u4UserIdLen : 64;
        memcpy(id, sd->m_szUserId, idLen);
        u8 za[32];
        KO_TRY(KoSm2GetZa(id, key->m_u1Sm2X, key->m_u1Sm2Y, za));
        // SM2 signs the hash of Za followed by the message, so Za has to enter before the data.
        KO_TRY(KoHashUpdate(ho.h, za, sizeof za));
    }
    if (sd->m_u4DataLen)
        KO_TRY(KoHashUpdate(ho.h, sd->m_pu1Data, sd->m_u4DataLen));
    u8 digest[64];
    u32 block = 0, state = 0, digestLen = 0;
    // The digest length is checked against the buffer before KoHashFinal writes into it.
    KO_TRY(KoHashGetParam(sd->m_u4HashAlgId, &block, &state, &digestLen));
    if (digestLen > sizeof digest)
        return KO_FAIL(GM_R_BAD_ARG);
    KO_TRY(KoHashFinal(ho.h, digest));
    if (rsa) {
        if (sigLength != key->m_u4ModLen || key->m_u4ModLen > 512)
            return KO_FAIL(kBadSignature);
        // WithPrefix accepts a prefix of at most 64 bytes and the digest is at most 64, so 128
        // bytes hold any pair.
        u8 expected[128];
        u32 expectedLen = 0;
        KO_TRY(WithPrefix(sd->m_u4HashAlgId, digest, digestLen, expected, sizeof expected,
                          &expectedLen));
        KO_TRY(KoRsaVerify(key->m_u4ModLen, key->m_u1N, key->m_u1E, key->m_u4ELen, expected,
                           expectedLen, signature, sigLength));
        return KO_R_OK;
    }
    // With a 32-byte modulus length the signature must have 64 bytes, and the digest must be 32
    // bytes because KoSm2Verify is given no length for it.
    if (sigLength != 2 * key->m_u4ModLen || key->m_u4ModLen != 32 || digestLen != 32)
        return KO_FAIL(kBadSignature);
    KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, digest, signature, signature + 32));
    return KO_R_OK;
}
