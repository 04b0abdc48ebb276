// Key pairs and certificates of a container: generated on the card,
// written in the clear (exchange key only), imported in an envelope, read
// back; certificates through the TLV cache.
#include <string.h>

#include <initializer_list>

#include "gm_cnt_ops.h"
#include "ko/gm_blobs.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

constexpr u32 kAlgMismatch = 0xE060310Du;
constexpr u32 kEnvelopeSize = 1024;
// The largest RSA record BuildKeyRecord can produce, a pair with n = 512, takes 4 + 512 + 4 + 512
// + 5 * 256 = 2312 bytes. The largest SM2 record takes 4 + 64 = 68. Both fit, and BuildKeyRecord
// relies on this because it is not told the buffer size.
constexpr u32 kRsaRecordSize = 2820, kSm2RecordSize = 108;

BlkGMKeyHalfTag &Half(BlkGMCntShmTag *rec, u32 keySpec)
{
    // Anything but 2 gives the exchange half, so keySpec must be validated before the call.
    return keySpec == 2 ? rec->blkSign : rec->blkExch;
}

// These two functions give four separate bits of u4Flags, one each for the public key and the
// certificate of either half, so updating one leaves the others alone.
u32 PubBit(u32 keySpec) { return keySpec == 2 ? 0x2u : 0x4u; }
u32 CertBit(u32 keySpec) { return keySpec == 2 ? 0x8u : 0x10u; }

// The half keeps the public fields only (never a private scalar).
void StorePub(BlkGMKeyHalfTag &half, const void *key)
{
    // The caller may pass a full key or a public one. Going through a BlkPubKeyTag strips the
    // rest, and the byte copy fits because au1PubKey is a plain array of the same size.
    BlkPubKeyTag pub;
    TokenCopyKeyBlob(key, &pub);
    static_assert(sizeof pub == sizeof half.au1PubKey, "public key copy");
    memcpy(half.au1PubKey, &pub, sizeof pub);
}

// Card key record of a clear key write: u32 bits, then the numbers.
u32 BuildKeyRecord(const BlkAsymKeyTag *key, u32 keyPair, u8 *out, u32 *len)
{
    const u32 n = key->m_u4ModLen;
    // The length prefix is copied in the machine's own byte order, while the numbers after it are
    // copied as byte strings.
    u32 bits = n * 8;
    memcpy(out, &bits, 4);
    u32 at = 4;
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (n != 32)
            return KO_FAIL(GM_R_BAD_ARG);
        // An SM2 pair is written as its private scalar alone, 4 + 32 = 36 bytes. A public key is
        // written as X and Y, 68 bytes.
        if (keyPair) {
            memcpy(out + at, key->m_u1Sm2D, n);
            at += n;
        } else {
            memcpy(out + at, key->m_u1Sm2X, n);
            memcpy(out + at + n, key->m_u1Sm2Y, n);
            at += 2 * n;
        }
        *len = at;
        return KO_R_OK;
    }
    // n must be even because the five CRT parts are written as n / 2 bytes each.
    if (n == 0 || n > 512 || n % 2)
        return KO_FAIL(GM_R_BAD_ARG);
    if (key->m_u4ELen == 0 || key->m_u4ELen > 4)
        return KO_FAIL(GM_R_BAD_ARG);
    memcpy(out + at, key->m_u1N, n);
    at += n;
    // The exponent is right-aligned in four zeroed bytes, so 01 00 01 is written as 00 01 00 01.
    // The limit of 4 checked above keeps the offset from going negative.
    memset(out + at, 0, 4);
    memcpy(out + at + 4 - key->m_u4ELen, key->m_u1E, key->m_u4ELen);
    at += 4;
    if (keyPair) {
        memcpy(out + at, key->m_u1D, n);
        at += n;
        // The order of the parts is the record layout. For n = 256 a public record has 264 bytes,
        // and a pair has 264 + 256 + 5 * 128 = 1160.
        for (const u8 *part : {key->m_u1P, key->m_u1Q, key->m_u1Dp, key->m_u1Dq, key->m_u1QInv}) {
            memcpy(out + at, part, n / 2);
            at += n / 2;
        }
    }
    *len = at;
    return KO_R_OK;
}

// Wrap algorithm of an envelope (low 31 bits) to the card's algorithm bit.
u32 CardAlgBit(u32 wrap)
{
    // Indexed by the wrap number from 1 to 8. Zero is the answer for an unknown number, which
    // GMCntEnvImportAsymKey turns into a bad argument.
    static const u32 kBits[] = {0, 4, 2, 0x100, 0x200, 8, 0x10, 0x20, 0x400};
    // Bit 31 is not part of the number; the import reads it separately as the cbc argument. For
    // example, 0x80000003 gives index 3, bit 0x100 and cbc 1.
    const u32 w = wrap & 0x7FFFFFFFu;
    return w >= 1 && w <= 8 ? kBits[w] : 0;
}

u32 SymmAlgIdOf(u32 bit)
{
    // Each non-zero value of CardAlgBit has a case here, so the import path does not reach the
    // zero default.
    switch (bit) {
    case 2:
        return 0x80000401u;
    case 4:
        return 0x80000201u;
    case 8:
        return 0x80000801u;
    case 0x10:
        return 0x80001001u;
    case 0x20:
        return 0x80002001u;
    case 0x100:
        return 0x201u;
    case 0x200:
        return 0x101u;
    case 0x400:
        return 0x401u;
    default:
        return 0;
    }
}

u32 ImportSm2(BlkGMTokenCtxTag *ctx, const BlkGMAppShmTag *app, const BlkGMCntShmTag *rec,
              u32 keySpec, u32 proKeyType, u32 algBit, const BlkEnvelopedKeyTag *env,
              const BlkAsymKeyTag *pub, u8 hwMajor)
{
    if (!pub || !env->m_pu1WrappedKey || !env->m_pu1EncPriKey || env->m_u4EncPriKeyLen > 64 ||
        env->m_u4WrappedKeyLen < 96 || 372 + env->m_u4WrappedKeyLen - 96 > kEnvelopeSize)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 *buf = nullptr;
    KO_TRY(KoMemAlloc(&buf, nullptr, kEnvelopeSize));
    memset(buf, 0, kEnvelopeSize);
    // The blob is laid over a buffer larger than the structure, because the cipher inside
    // ECCCipherBlob runs on past its declared field.
    ENVELOPEDKEYBLOB *blob = reinterpret_cast<ENVELOPEDKEYBLOB *>(buf);
    blob->Version = 0;
    blob->ulSymmAlgID = SymmAlgIdOf(algBit);
    blob->ulBits = pub->m_u4ModLen * 8;
    memcpy(blob->cbEncryptedPriKey, env->m_pu1EncPriKey, env->m_u4EncPriKeyLen);
    // The public key and the wrapped key are converted by the shared blob helpers. The second runs
    // only if the first succeeded, and a failure of either goes through the clean-up below, since
    // a plain return would leak the buffer.
    u32 rv = SkfAsymKeyToBlob(pub, 0x20100, 0, &blob->PubKey);
    if (rv == KO_R_OK)
        rv = SkfEccCipherToBlob(env->m_pu1WrappedKey, env->m_u4WrappedKeyLen, &blob->ECCCipherBlob);
    if (rv != KO_R_OK) {
        KoMemSafeClear(buf, kEnvelopeSize);
        KoMemFree(&buf);
        return KO_FAIL(rv);
    }
    const u32 slot = ctx->u4SlotId;
    // The signing key has its own command. In the other branch hwMajor is passed by address, but
    // it is this function's own copy, so a change to it does not reach the caller.
    if (keySpec == 2)
        rv = GMCos_Ex_ImportEccKeyPairEnv(slot, app->u4AppId, rec->u4CntId, 2, proKeyType, blob);
    else
        rv = GMCosImportEccKeyPair(slot, app->u4AppId, rec->u4CntId, 0x20100, blob, &hwMajor);
    // The result is kept in rv while the buffer is cleared and freed, so both outcomes take the
    // same way out.
    KoMemSafeClear(buf, kEnvelopeSize);
    KoMemFree(&buf);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

} // namespace

extern "C" u32 gmCheckCntKeyAlg(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, BlkGMCntShmTag *rec,
                                u8 isSm2, u32 keySpec)
{
    (void)ctx;
    (void)app;
    // Other keySpec values pass without a check, so callers have to validate them on their own.
    if (keySpec != 1 && keySpec != 2)
        return KO_R_OK;
    // Both halves of a container must use the same algorithm, so the new key is compared with the
    // opposite half. With an RSA signing key in place, an SM2 exchange key is refused. The half
    // being written is not examined, so its own key may be replaced by one of another algorithm if
    // the opposite half is unused.
    const BlkGMKeyHalfTag &other = keySpec == 2 ? rec->blkExch : rec->blkSign;
    const bool used = other.u1Present || other.u1Set || other.u1CertPresent;
    // A half whose algorithm is marked 0xFF does not block either kind of key.
    if (used && other.u1Sm2 != 0xFF && other.u1Sm2 != isSm2)
        return KO_FAIL(kAlgMismatch);
    return KO_R_OK;
}

extern "C" u32 gmSm2KeyListPut(BlkGMTokenCtxTag *ctx, u32 appIndex, u32 cntId, u32 keySpec)
{
    if (!ctx->hSm2KeyList)
        return KO_FAIL(GM_R_NO_CONTEXT);
    BlkGMKeyNodeTag element;
    // Zeroing also clears the stream state in the node, so the first Sm2Encrypt that finds it sees
    // a stream that has not started.
    memset(&element, 0, sizeof element);
    element.u4AppIndex = appIndex;
    element.u4CntId = cntId;
    element.u4KeySpec = keySpec;
    KO_TRY(KoListUpdate(ctx->hSm2KeyList, &element));
    return KO_R_OK;
}

extern "C" u32 GMCntGenKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 keyType, u32 bits,
                           u32 useLimit)
{
    (void)useLimit;
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || (keyType != 1 && keyType != 2))
        return KO_FAIL(GM_R_BAD_ARG);
    const u8 isSm2 = keyType == 2 ? 1 : 0;
    // This runs before any card command, so a mismatch is refused while the container's existing
    // keys are still untouched.
    KO_TRY(gmCheckCntKeyAlg(ctx, app, rec, isSm2, keySpec));
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    if (ctx->u4Option == 1 || keySpec == 1)
        KO_TRY(GMCos_Ex_GenRsaKeyPair(slot, app->u4AppId, rec->u4CntId, keySpec, bits, &pub));
    else if (isSm2)
        KO_TRY(GMCosGenEccKeyPair(slot, app->u4AppId, rec->u4CntId, bits, &pub));
    else
        KO_TRY(GMCosGenRsaKeyPair(slot, app->u4AppId, rec->u4CntId, bits, &pub));
    // The card's key must be the one asked for before it is recorded.
    if (pub.m_u4ModLen &&
        (pub.m_u4ModLen != bits / 8 || pub.m_u4AlgId != (isSm2 ? KO_ASYM_SM2 : KO_ASYM_RSA)))
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    // The record changes only after the card has succeeded and its answer has been compared with
    // the request. A 2048-bit key is recorded with length 256.
    BlkGMKeyHalfTag &h = Half(rec, keySpec);
    h.u1Set = 1;
    h.u1Present = 1;
    h.u1Sm2 = isSm2;
    h.u2KeyLen = (u16)(bits / 8);
    if (pub.m_u4ModLen) {
        StorePub(h, &pub);
        rec->u4Flags |= PubBit(keySpec);
    }
    // GMCntEnc looks up this node for SM2 keys and fails without it, so each path that stores an
    // SM2 key adds one.
    if (isSm2)
        KO_TRY(gmSm2KeyListPut(ctx, appIndex, cntId, keySpec));
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}

extern "C" u32 GMCntWriteAsymKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec,
                                 const BlkAsymKeyTag *key, u32 keyPair)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    // Only the exchange key can be written this way. keyPair must be 0 or 1 because it is added
    // into the record kind further down.
    if (keyPair > 1 || keySpec != 1 || !key)
        return KO_FAIL(GM_R_BAD_ARG);
    if (key->m_u4AlgId != KO_ASYM_RSA && key->m_u4AlgId != KO_ASYM_SM2)
        return KO_FAIL(GM_R_BAD_ARG);
    const u8 isSm2 = key->m_u4AlgId == KO_ASYM_SM2 ? 1 : 0;
    KO_TRY(gmCheckCntKeyAlg(ctx, app, rec, isSm2, 1));
    const u32 size = isSm2 ? kSm2RecordSize : kRsaRecordSize;
    u8 *buf = nullptr;
    KO_TRY(KoMemAlloc(&buf, nullptr, size));
    memset(buf, 0, size);
    u32 len = 0;
    u32 rv = BuildKeyRecord(key, keyPair, buf, &len);
    if (rv == KO_R_OK) {
        // The kinds are 0 for an RSA public key, 1 for an RSA pair, 0x80 for an SM2 public key and
        // 0x81 for an SM2 pair.
        const u32 kind = (isSm2 ? 0x80u : 0u) + keyPair;
        rv = GMCos_Ex_WriteAsymKey(slot, app->u4AppId, rec->u4CntId, kind, buf, len);
        if (rv != KO_R_OK)
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "u4Result = %08X", rv);
    }
    // No return is allowed between the allocation and this point, so the clear and the free also
    // happen when building or writing failed.
    KoMemSafeClear(buf, size); // it held the private key
    KoMemFree(&buf);
    if (rv != KO_R_OK)
        return rv;
    BlkGMKeyHalfTag &h = rec->blkExch;
    StorePub(h, key);
    h.u1Present = 1;
    // Signing and decryption test u1Set, so it is raised only when the private part was written
    // too. A public key alone just marks the half as present.
    if (keyPair)
        h.u1Set = 1;
    h.u2KeyLen = (u16)key->m_u4ModLen;
    h.u1Sm2 = isSm2;
    rec->u4Flags |= PubBit(1);
    if (isSm2)
        KO_TRY(gmSm2KeyListPut(ctx, appIndex, cntId, 1));
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}

extern "C" u32 GMCntEnvImportAsymKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 proKeyType,
                                     const BlkEnvelopedKeyTag *env, BlkAsymKeyTag *publicKey)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || !env)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetDevCache(ctx, &dev));
    // Importing a signing key requires hardware major version 2 or higher; the exchange key has no
    // such condition here.
    if (keySpec == 2 && dev->u4HwMajor < 2)
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    const u32 algBit = CardAlgBit(env->m_u4WrapAlgId);
    if (!algBit)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 kind = env->m_u4KeyKind;
    if (kind != 0 && kind != 1 && kind != 2 && kind != 128)
        return KO_FAIL(GM_R_BAD_ARG);
    const u8 isSm2 = kind == 128 ? 1 : 0;
    KO_TRY(gmCheckCntKeyAlg(ctx, app, rec, isSm2, keySpec));
    // Any value other than 2 is taken as 1, so an unknown proKeyType is not reported as an error.
    const u32 pro = proKeyType == 2 ? 2u : 1u;
    const u32 cbc = (env->m_u4WrapAlgId & 0x80000000u) ? 1u : 0u;
    // Kinds 0, 1 and 2 give 1024, 2048 and 4096 bits. Kind 128 must not reach the shift, which is
    // why SM2 is tested first and has a fixed size.
    const u32 bits = isSm2 ? 256u : 1024u << kind;
    if (isSm2) {
        KO_TRY(ImportSm2(ctx, app, rec, keySpec, pro, algBit, env, publicKey, (u8)dev->u4HwMajor));
    } else {
        if (!env->m_pu1WrappedKey || !env->m_pu1EncPriKey)
            return KO_FAIL(GM_R_BAD_ARG);
        if (keySpec == 2)
            KO_TRY(GMCos_Ex_ImportRsaKeyPairEnv(slot, app->u4AppId, rec->u4CntId, 2, pro, algBit,
                                                cbc, env->m_pu1WrappedKey, env->m_u4WrappedKeyLen,
                                                bits, env->m_pu1EncPriKey, env->m_u4EncPriKeyLen));
        else
            KO_TRY(GMCosImportRsaKeyPair(slot, app->u4AppId, rec->u4CntId, algBit, cbc,
                                         env->m_pu1WrappedKey, env->m_u4WrappedKeyLen, bits,
                                         env->m_pu1EncPriKey, env->m_u4EncPriKeyLen));
    }
    BlkGMKeyHalfTag &h = Half(rec, keySpec);
    // The public-key flag is dropped until the new copy is stored. If the export below fails, the
    // record shows a key on the card but does not claim that the zeroed copy is valid.
    rec->u4Flags &= ~PubBit(keySpec);
    h.u1Present = 1;
    h.u1Set = 1;
    h.u2KeyLen = (u16)(bits / 8);
    h.u1Sm2 = isSm2;
    memset(h.au1PubKey, 0, sizeof h.au1PubKey);
    // A public key supplied by the caller is stored without asking the card. Otherwise it is
    // exported, and its length must match: 256 bytes for kind 1. In the SM2 case ImportSm2 has
    // already required a non-null publicKey.
    if (publicKey && publicKey->m_u4ModLen) {
        StorePub(h, publicKey);
    } else {
        BlkPubKeyTag pub;
        memset(&pub, 0, sizeof pub);
        KO_TRY(GMCosExportPublicKey(slot, app->u4AppId, rec->u4CntId, keySpec, &pub));
        if (pub.m_u4ModLen != bits / 8)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        StorePub(h, &pub);
    }
    rec->u4Flags |= PubBit(keySpec);
    if (isSm2)
        KO_TRY(gmSm2KeyListPut(ctx, appIndex, cntId, keySpec));
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}

extern "C" u32 GMCntReadPubKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, BlkAsymKeyTag *out)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    // keySpec and out are passed on unchecked, so validating them is left to gmReadCntPubKey.
    return gmReadCntPubKey(ctx, appIndex, cntId, rec, keySpec, out);
}

extern "C" u32 GMCntReadCert(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u8 *buffer,
                             u32 *length)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || !length)
        return KO_FAIL(GM_R_BAD_ARG);
    // Any cache failure, not just a missing entry, falls through to the card, so the cache cannot
    // make a read fail by returning an error.
    if (gmCacheGetCert(ctx, app->u4AppId, rec->u4CntId, keySpec, buffer, length) == KO_R_OK)
        return KO_R_OK;
    KO_TRY(GMCosExportCertificate(slot, app->u4AppId, rec->u4CntId, keySpec, buffer, length));
    BlkGMKeyHalfTag &h = Half(rec, keySpec);
    h.u1CertPresent = 1;
    h.u4CertLen = *length;
    rec->u4Flags |= CertBit(keySpec);
    // With a null buffer there are no certificate bytes to cache, though the record has still
    // taken the length. The result of the cache write is ignored because the caller already has
    // the certificate.
    if (buffer)
        (void)gmCachePutCert(ctx, app->u4AppId, rec->u4CntId, keySpec, buffer, *length);
    return KO_R_OK;
}

extern "C" u32 GMCntWriteCert(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, const u8 *cert,
                              u32 length)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *app = nullptr;
    BlkGMCntShmTag *rec = nullptr;
    KO_TRY(gmCntOf(slot, appIndex, cntId, &ctx, &app, &rec));
    if ((keySpec != 1 && keySpec != 2) || !cert || !length)
        return KO_FAIL(GM_R_BAD_ARG);
    // The card is written first. If that fails, the record and the cached copy keep describing the
    // old certificate.
    KO_TRY(GMCosImportCertificate(slot, app->u4AppId, rec->u4CntId, keySpec, cert, length));
    BlkGMKeyHalfTag &h = Half(rec, keySpec);
    h.u1CertPresent = 1;
    h.u4CertLen = length;
    rec->u4Flags |= CertBit(keySpec);
    // A stale cached copy would outlive the new certificate.
    (void)gmCacheDeleteCert(ctx, app->u4AppId, rec->u4CntId, keySpec);
    (void)gmCachePutCert(ctx, app->u4AppId, rec->u4CntId, keySpec, cert, length);
    // Both cache results are ignored: the certificate is already on the card, and GMCntReadCert
    // goes there when the cache has no copy.
    return KO_R_OK;
}
