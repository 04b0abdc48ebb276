/* Signatures and decryption with a container's private key, on the token.
 * Every signature goes through a slot hash object that holds the digest (or
 * the data) the token signs; the object this file makes is released on
 * every path. */
#include <string.h>

#include "frame/skf_frame.h"
#include "ko/hash.h"
#include "ko/wipe.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

constexpr u32 kSignSpec = 2, kExchSpec = 1;
constexpr u32 kSm3 = 0x80000006u;
constexpr u32 kMd5Sha1 = 0x80000007u;
constexpr u32 kSm2SigLen = 64;
constexpr u32 kEccSigBlobSize = sizeof(ECCSIGNATUREBLOB);
constexpr u32 kRsaDataMax = 512;
/* A raw value's bytes in a value block: the slot service's hash object
 * holds no more, and would sign zeros in place of a longer one. */
constexpr u32 kValueMax = 64;
constexpr u32 kKeyAlgRsa = 0, kKeyAlgEcc = 1;
/* The slot service's answer to signing a hash object not yet finished. */
constexpr u32 kUnfinishedHash = 0xE060300Eu;
/* The token's answer to an SM2 ciphertext whose length no command its card
 * takes can carry, given before anything is sent (the card layers'
 * KO_R_COS_NO_LAYOUT). Their code for a malformed card answer, 0xE0602001,
 * is a failure of the key's, not of the caller's input: SAR_FAIL. */
constexpr u32 kNoCommandLayout = 0xE0602003u;

/* A slot hash object released when the scope ends. */
class SlotHash {
public:
    SlotHash() = default;
    ~SlotHash()
    {
        if (handle_)
            XSlotHashRelease(handle_);
    }
    SlotHash(const SlotHash &) = delete;
    SlotHash &operator=(const SlotHash &) = delete;
    u32 Init(u32 slot, u32 hashId) { return XSlotHashInit(slot, hashId, &handle_); }
    u32 Get() const { return handle_; }

private:
    u32 handle_ = 0;
};

u32 SpecOf(BOOL sign) { return (sign & 0xFF) != 0 ? kSignSpec : kExchSpec; }

/* The frame of the signatures of a caller's hash: the enter line and the
 * flag, the output present, then the container and the hash object under
 * one hold of the lock and the key spec the flag selects for the body. */
template <class F>
u32 SignHashCall(u32 line, const char *name, HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                 const void *out, F &&body)
{
    ko::skf::Call call(__FILE__, line, name, "hContainer", ko::skf::H(hContainer));
    KoLogEx(KO_LOG_INFO, __FILE__, line, "bSign = 0x%08X", bSign);
    return call.Run(line, [&]() -> u32 {
        if (!out)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        SkfHashRecord *h = nullptr;
        KO_TRY(call.Cnt(hContainer, &c));
        KO_TRY(call.Hash(hHash, &h));
        return body(*c, *h, SpecOf(bSign));
    });
}

/* The attribute entry of a key pair. */
u32 KeyEntry(u32 slotCnt, u32 spec, BlkCntKeyAttrTag *entry)
{
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(XSlotCntGetInfo(slotCnt, &attr));
    *entry = spec == kSignSpec ? attr.m_blkSignKey : attr.m_blkExchKey;
    return KO_R_OK;
}

/* The container, the key spec the flag selects and the attribute entry of
 * that pair, which must hold a private key. */
u32 PrivateKeyEntry(ko::skf::Call &call, HCONTAINER hContainer, BOOL bSign, SkfCntRecord **c,
                    u32 *spec, BlkCntKeyAttrTag *entry)
{
    KO_TRY(call.Cnt(hContainer, c));
    *spec = SpecOf(bSign);
    KO_TRY(KeyEntry((*c)->u4CntHandle, *spec, entry));
    if (!(entry->m_u4ExistFlag & KO_CNT_HAS_PRIKEY))
        return KO_FAIL(SAR_KEYNOTFOUNTERR);
    return KO_R_OK;
}

/* The signing policy of the platform in front of a signature, when it has
 * one (slot 2 for data, slot 3 for a caller's hash). */
u32 PrepareSign(bool forHash, const SkfCntRecord &c, u32 spec, u32 hashId, u32 hash)
{
    const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
    auto hook = forHash ? hooks.pfnPrepareSignHash : hooks.pfnPrepareSignData;
    if (!hook)
        return KO_R_OK;
    return hook(c.u4SlotId, c.u4AppHandle, c.u4CntHandle, spec, hashId, hash);
}

/* r || s of the token into the blob, right-aligned in their fields. */
u32 PutEccSignature(const u8 *rs, u32 length, ECCSIGNATUREBLOB *out)
{
    if (length != kSm2SigLen)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    memset(out, 0, sizeof *out);
    memcpy(out->r + 32, rs, 32);
    memcpy(out->s + 32, rs + 32, 32);
    return KO_R_OK;
}

/* The hash id a DigestInfo prefix names, and where the digest starts. */
void SplitDigestInfo(const u8 *data, u32 length, u32 *hashId, u32 *at)
{
    for (u32 id = 0x80000001u; id <= kSm3; ++id) {
        u8 prefix[64];
        const u32 n = KoHashGetOid(id, prefix);
        if (n && n <= length && memcmp(prefix, data, n) == 0) {
            *hashId = id;
            *at = n;
            return;
        }
    }
    *at = 0;
    *hashId = length == 36 ? kMd5Sha1 : length == 32 ? kSm3 : KO_HASH_VALUE;
}

/* A signature into the caller's two-call output: the size alone without a
 * buffer, the size and SAR_BUFFER_TOO_SMALL for a short one (before the
 * token is asked). */
u32 SignInto(u32 slotCnt, u32 spec, u32 hash, BYTE *out, ULONG *outLen)
{
    u32 need = 0;
    KO_TRY(XSlotCntSignHash(slotCnt, spec, hash, nullptr, &need));
    if (!out || *outLen < need) {
        const ULONG room = *outLen;
        *outLen = need;
        return out && room < need ? KO_FAIL(SAR_BUFFER_TOO_SMALL) : KO_R_OK;
    }
    u32 n = *outLen;
    KO_TRY(XSlotCntSignHash(slotCnt, spec, hash, out, &n));
    *outLen = n;
    return KO_R_OK;
}

/* Signs the slot hash object with key spec 2 into a two-call output: the
 * size alone without a buffer, else the policy, the cached PIN and the
 * signature. */
u32 SignPrepared(const SkfCntRecord &c, u32 hashId, u32 hash, BYTE *out, ULONG *outLen)
{
    if (out) {
        KO_TRY(PrepareSign(false, c, kSignSpec, hashId, hash));
        KO_TRY(SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_SIGN));
    }
    KO_TRY(SignInto(c.u4CntHandle, kSignSpec, hash, out, outLen));
    return KO_R_OK;
}

/* The slot hash object an SM2 signature of a caller's hash signs. The slot
 * service puts the default identity's Za in front of data it was fed; a
 * digest already started with the caller's Za is signed as the value it is,
 * through an object of its own, or it would carry two. Only a finished
 * object has a digest to sign: an open one reads as the chaining value
 * over the whole blocks fed so far (the rest dropped), so it is refused as
 * the slot service refuses it. */
u32 EccSignableHash(const SkfHashRecord &h, SlotHash &own, u32 *handle)
{
    static const u8 kNoZa[sizeof h.au1Za] = {};
    *handle = h.u4HashHandle;
    if (!h.u4Finished)
        return KO_FAIL(kUnfinishedHash);
    if (h.u4HashAlgId != kSm3 || memcmp(h.au1Za, kNoZa, sizeof kNoZa) == 0)
        return KO_R_OK;
    u8 digest[32];
    u32 n = sizeof digest;
    KO_TRY(XSlotHashGetValue(h.u4HashHandle, digest, &n));
    KO_TRY(own.Init(h.u4SlotId, kSm3));
    KO_TRY(XSlotHashSetValue(own.Get(), digest));
    *handle = own.Get();
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                      PECCSIGNATUREBLOB pSignature)
{
    SKF_CALL_H("KoSKF_ECCSignData", "hContainer", hContainer);
    SKF_ARG("ulDataLen = 0x%08X", ulDigestLen);
    SKF_RUN({
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        if (ulDigestLen != 32 || !pbDigest || !pSignature)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SlotHash hash;
        KO_TRY(hash.Init(c->u4SlotId, kSm3));
        KO_TRY(XSlotHashSetValue(hash.Get(), pbDigest));
        KO_TRY(PrepareSign(false, *c, kSignSpec, kSm3, hash.Get()));
        KO_TRY(SkfCachePinVerify(c->u4SlotId, c->u4AppHandle, KO_SKF_OP_SIGN));
        u8 sig[256];
        u32 n = sizeof sig;
        KO_TRY(XSlotCntSignHash(c->u4CntHandle, kSignSpec, hash.Get(), sig, &n));
        KO_TRY(PutEccSignature(sig, n, pSignature));
        return KO_R_OK;
    });
}

u32 KoSKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, PECCSIGNATUREBLOB pSignature)
{
    return SignHashCall(__LINE__, "KoSKF_ECCSignHash", hContainer, bSign, hHash, pSignature,
                        [&](const SkfCntRecord &c, const SkfHashRecord &h, u32 spec) -> u32 {
                            SlotHash own;
                            u32 hash = 0;
                            KO_TRY(EccSignableHash(h, own, &hash));
                            u32 n = 0;
                            KO_TRY(XSlotCntSignHash(c.u4CntHandle, spec, hash, nullptr, &n));
                            KO_TRY(PrepareSign(true, c, spec, h.u4HashAlgId, hash));
                            u8 sig[256];
                            n = sizeof sig;
                            KO_TRY(XSlotCntSignHash(c.u4CntHandle, spec, hash, sig, &n));
                            KO_TRY(PutEccSignature(sig, n, pSignature));
                            return KO_R_OK;
                        });
}

u32 KoSKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, BYTE *pbSignature,
                      ULONG *pulSignLen)
{
    return SignHashCall(
        __LINE__, "KoSKF_RSASignHash", hContainer, bSign, hHash, pulSignLen,
        [&](const SkfCntRecord &c, const SkfHashRecord &h, u32 spec) -> u32 {
            if (pbSignature)
                KO_TRY(PrepareSign(true, c, spec, h.u4HashAlgId, h.u4HashHandle));
            KO_TRY(SignInto(c.u4CntHandle, spec, h.u4HashHandle, pbSignature, pulSignLen));
            return KO_R_OK;
        });
}

u32 KoSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                      ULONG *pulSignLen)
{
    SKF_CALL_H("KoSKF_RSASignData", "hContainer", hContainer);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        if (!pbData || ulDataLen == 0 || ulDataLen > kRsaDataMax || !pulSignLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 hashId = 0, at = 0;
        SplitDigestInfo(pbData, ulDataLen, &hashId, &at);
        const u8 *value = pbData + at;
        const u32 valueLen = ulDataLen - at;
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        BlkCntKeyAttrTag entry;
        KO_TRY(KeyEntry(c->u4CntHandle, kSignSpec, &entry));
        if (entry.m_u4KeyBits / 8 < 11 || valueLen > entry.m_u4KeyBits / 8 - 11)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        // A raw value travels as its length and bytes.
        u8 block[4 + kValueMax] = {};
        ko::WipeOnExit wipe(block, sizeof block);
        if (hashId == KO_HASH_VALUE) {
            if (valueLen > kValueMax)
                return KO_FAIL(SAR_INVALIDPARAMERR);
            memcpy(block, &valueLen, 4);
            memcpy(block + 4, value, valueLen);
            value = block;
        }
        SlotHash hash;
        KO_TRY(hash.Init(c->u4SlotId, hashId));
        KO_TRY(XSlotHashSetValue(hash.Get(), value));
        KO_TRY(SignPrepared(*c, hashId, hash.Get(), pbSignature, pulSignLen));
        return KO_R_OK;
    });
}

u32 KoSKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                   BYTE *pbSignature, ULONG *pulSignLen)
{
    SKF_CALL_H("KoSKF_SignData", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X", ulAlgId);
    SKF_RUN({
        if ((ulAlgId != 0x10002 && ulAlgId != 0x10004 && ulAlgId != 0x20201) || !pbData ||
            ulDataLen == 0 || !pulSignLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        BlkCntKeyAttrTag entry;
        KO_TRY(KeyEntry(c->u4CntHandle, kSignSpec, &entry));
        u32 keyType = 0, hashId = 0;
        KO_TRY(SkfParseSignAlg(ulAlgId, &keyType, &hashId));
        const bool ecc = entry.m_u4KeyType == kKeyAlgEcc;
        const bool match = (entry.m_u4KeyType == kKeyAlgRsa && keyType == 1) ||
                           (ecc && keyType == 2 && hashId == kSm3);
        if (!match)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SlotHash hash;
        KO_TRY(hash.Init(c->u4SlotId, hashId));
        KO_TRY(XSlotHashData(hash.Get(), pbData, ulDataLen, 1));
        u32 n = 0;
        KO_TRY(XSlotCntSignHash(c->u4CntHandle, kSignSpec, hash.Get(), nullptr, &n));
        if (!pbSignature) {
            *pulSignLen = ecc ? kEccSigBlobSize : n;
            return KO_R_OK;
        }
        KO_TRY(PrepareSign(false, *c, kSignSpec, hashId, hash.Get()));
        u8 sig[1024];
        n = sizeof sig;
        KO_TRY(XSlotCntSignHash(c->u4CntHandle, kSignSpec, hash.Get(), sig, &n));
        const u32 need = ecc ? kEccSigBlobSize : n;
        if (*pulSignLen < need) {
            *pulSignLen = need;
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        }
        if (ecc)
            KO_TRY(PutEccSignature(sig, n, reinterpret_cast<ECCSIGNATUREBLOB *>(pbSignature)));
        else
            memcpy(pbSignature, sig, n);
        *pulSignLen = need;
        return KO_R_OK;
    });
}

u32 KoSKF_RSADecrypt(HCONTAINER hContainer, BOOL bSign, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                     ULONG *pulOutLen)
{
    SKF_CALL_H("KoSKF_RSADecrypt", "hContainer", hContainer);
    SKF_ARG("ulCipherDataLen = 0x%08X", ulInLen);
    SKF_RUN({
        if (!pbIn || (ulInLen != 128 && ulInLen != 256) || !pulOutLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        u32 spec = 0;
        BlkCntKeyAttrTag entry;
        KO_TRY(PrivateKeyEntry(skf_, hContainer, bSign, &c, &spec, &entry));
        if (entry.m_u4KeyType != kKeyAlgRsa || entry.m_u4KeyBits != ulInLen * 8)
            return KO_FAIL(SAR_KEYINFOTYPEERR);
        KO_TRY(SkfCachePinVerify(c->u4SlotId, c->u4AppHandle, KO_SKF_OP_DECRYPT));
        u8 plain[256];
        ko::WipeOnExit wipe(plain, sizeof plain);
        u32 n = sizeof plain;
        KO_TRY(XSlotCntDec(c->u4CntHandle, spec, 1, pbIn, ulInLen, plain, &n));
        if (pbOut) {
            if (*pulOutLen < n) {
                *pulOutLen = n;
                return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
            }
            memcpy(pbOut, plain, n);
        }
        *pulOutLen = n;
        return KO_R_OK;
    });
}

u32 KoSKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSign, PECCCIPHERBLOB pCipherText,
                     BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    SKF_CALL_H("KoSKF_ECCDecrypt", "hContainer", hContainer);
    SKF_RUN({
        if (!pulPlainTextLen || !pCipherText)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        u32 spec = 0;
        BlkCntKeyAttrTag entry;
        KO_TRY(PrivateKeyEntry(skf_, hContainer, bSign, &c, &spec, &entry));
        if (entry.m_u4KeyType != kKeyAlgEcc)
            return KO_FAIL(SAR_KEYINFOTYPEERR);
        // The plaintext is as long as C2: a size query and a short buffer are
        // answered without the key.
        if (!pbPlainText) {
            *pulPlainTextLen = pCipherText->CipherLen;
            return KO_R_OK;
        }
        if (*pulPlainTextLen < pCipherText->CipherLen) {
            *pulPlainTextLen = pCipherText->CipherLen;
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        }
        u32 n = 0;
        KO_TRY(SkfEccCipherFromBlob(pCipherText, nullptr, &n));
        u8 *buffer = nullptr;
        if (KoMemAlloc(&buffer, nullptr, n) != KO_R_OK)
            return KO_FAIL(0xE060310Bu);
        const u32 rv = [&]() -> u32 {
            KO_TRY(SkfEccCipherFromBlob(pCipherText, buffer, &n));
            KO_TRY(SkfCachePinVerify(c->u4SlotId, c->u4AppHandle, KO_SKF_OP_DECRYPT));
            u32 out = *pulPlainTextLen;
            const u32 r = XSlotCntDec(c->u4CntHandle, spec, 1, buffer, n, pbPlainText, &out);
            if (r == KO_R_OK || r == KO_R_BUFFER_TOO_SMALL)
                *pulPlainTextLen = out;
            return r;
        }();
        KoMemFree(&buffer);
        // The caller's length, not a ciphertext that does not decipher.
        if (rv == kNoCommandLayout)
            return KO_FAIL(SAR_INDATALENERR);
        KO_TRY(rv);
        return KO_R_OK;
    });
}

} // extern "C"
