/* Key pairs of a container: generation, import of enveloped key pairs and
 * export of public keys. A GM key opens an envelope itself; for a FAT key
 * the library opens it with the token's help and wraps the private key again
 * in the form that model imports. Every secret the library holds on the way
 * is wiped before the call returns, whatever its path. */
#include <string.h>

#include <initializer_list>
#include <vector>

#include "frame/skf_frame.h"
#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "maps/skf_blob_readers.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kSignSpec = 2, kExchSpec = 1;
constexpr u32 kProtectBySign = 2; /* the signature pair protects an envelope */
constexpr u32 kKeyAlgRsa = KO_ASYM_RSA, kKeyAlgSm2 = KO_ASYM_SM2;
constexpr u32 kEccBlobSize = sizeof(ECCPUBLICKEYBLOB), kRsaBlobSize = sizeof(RSAPUBLICKEYBLOB);
constexpr u32 kSm2KeyKind = 128;
constexpr u32 kLongRsaKey = 872;    /* a protected RSA key longer than this is flagged */
constexpr u32 kSymKeyRoom = 32;     /* the longest symmetric key a token unwraps */
constexpr u32 kEnvCipherRoom = 192; /* an envelope's cipher in the slot form */
constexpr u32 kPriValueRoom = 256;  /* the private value of an SM2 envelope */
constexpr u32 kDerRoom = 1420;      /* an RSA private key's DER */
constexpr u32 kFreshSm4Len = 16;
constexpr u32 kFreshSm4WrapCode = 8; /* SM4 in ECB */
constexpr u32 kFresh3desWrapCode = 1;

bool SpecOk(ULONG spec) { return spec == kSignSpec || spec == kExchSpec; }

/* The public key of a key pair as its blob. */
u32 ReadPublicBlob(u32 slotCnt, u32 spec, u32 algClass, void *blob)
{
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    KO_TRY(XSlotCntReadPubKey2(slotCnt, spec, reinterpret_cast<BlkPubKeyTag *>(&key)));
    KO_TRY(SkfAsymKeyToBlob(&key, algClass, 0, blob));
    return KO_R_OK;
}

/* A key pair made on the token with the use limit the platform gives it. */
u32 Generate(const SkfCntRecord &c, u32 spec, u32 keyAlg, u32 bits, void *blob)
{
    u32 useLimit = 0;
    KO_TRY(KO_CALL_ENTRY(*PlatformSkfGetHooks(), pfnGetGenKeyMode, c.u4SlotId, c.u4AppHandle,
                         c.u4CntHandle, spec, keyAlg, bits, &useLimit));
    KO_TRY(SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_GENKEY));
    KO_TRY(XSlotCntGenKey(c.u4CntHandle, spec, keyAlg, bits, useLimit));
    KO_TRY(ReadPublicBlob(c.u4CntHandle, spec, keyAlg == kKeyAlgRsa ? SKF_BLOB_RSA : SKF_BLOB_SM2,
                          blob));
    return KO_R_OK;
}

/* The token type that decides how an envelope travels. */
u32 TokenType(u32 slot, u32 *type)
{
    BlkTokenInfoTag info;
    KO_TRY(SkfReadTokenInfo(slot, &info));
    if (info.u4ImageType != KO_TOKEN_FAT && info.u4ImageType != KO_TOKEN_GM)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    *type = info.u4ImageType;
    return KO_R_OK;
}

/* What a FAT-key import holds while it runs: the session keys it made and
 * the secret buffers, destroyed and wiped however the call ends. */
class Scratch {
public:
    explicit Scratch(u32 room) : room_(room), secret_(new u8[room]()), plain_(new u8[room]()) {}
    ~Scratch()
    {
        if (opened_)
            XSlotSKeyDestroy(opened_);
        ko::Wipe(symKey_, sizeof symKey_);
        ko::Wipe(freshKey_, sizeof freshKey_);
        ko::Wipe(secret_, room_);
        ko::Wipe(plain_, room_);
        delete[] secret_;
        delete[] plain_;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    u8 symKey_[kSymKeyRoom] = {};
    u8 freshKey_[kSymKeyRoom] = {};
    u64 opened_ = 0;
    u32 room_;
    u8 *secret_; /* what goes to the token */
    u8 *plain_;  /* the private key in the clear */
};

/* A plain key held by the slot for one cipher operation. */
u32 ImportPlainKey(u32 slot, u32 cipher, u32 mode, const u8 *key, u32 keyLen, u64 *out)
{
    BlkSKeyImportTag d;
    memset(&d, 0, sizeof d);
    d.u4Size = sizeof d;
    d.u4WrapType = KO_SKEY_WRAP_PLAIN;
    d.u4SymmAlgId = cipher;
    d.u4Mode = mode;
    KO_TRY(XSlotSKeyImport(slot, &d, key, keyLen, out));
    return KO_R_OK;
}

/* One whole cipher operation with a slot session key: in to out, whose room
 * is *outLen and receives the length written. */
u32 RunCipher(u64 key, u32 cipher, u32 encrypt, u32 mode, u32 padding, const u8 *in, u32 inLen,
              u8 *out, u32 *outLen)
{
    BlkSKeyOpParamTag p;
    memset(&p, 0, sizeof p);
    p.u4SymmAlgId = cipher;
    p.u4Encrypt = encrypt;
    p.u4BlockMode = mode;
    p.u4PaddingMode = padding;
    KO_TRY(XSlotSKeyOperationInit(key, &p));
    const u32 room = *outLen;
    u32 done = room;
    KO_TRY(XSlotSKeyOperationUpdate(key, in, inLen, out, &done));
    if (done > room)
        return KO_FAIL(SAR_BUFFER_TOO_SMALL);
    u32 last = room - done;
    KO_TRY(XSlotSKeyOperationFinal(key, out + done, &last));
    *outLen = done + last;
    return KO_R_OK;
}

/* The symmetric key of an envelope, opened by the container's signature
 * private key on the token. */
u32 OpenWrappedKey(const SkfCntRecord &c, const u8 *wrapped, u32 wrappedLen, Scratch &s,
                   u32 *keyLen)
{
    KO_TRY(SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_DECRYPT));
    u32 n = sizeof s.symKey_;
    KO_TRY(XSlotCntDec(c.u4CntHandle, kSignSpec, 1, wrapped, wrappedLen, s.symKey_, &n));
    *keyLen = n;
    return KO_R_OK;
}

/* A fresh key of keyLen bytes, enciphered to the container's signature
 * public key into *wrapped. */
u32 WrapFreshKey(const SkfCntRecord &c, u32 keyLen, Scratch &s, Bytes *wrapped)
{
    KO_TRY(KoGetRand(s.freshKey_, keyLen));
    wrapped->assign(keyLen + 512, 0);
    u32 n = (u32)wrapped->size();
    KO_TRY(XSlotCntEnc(c.u4CntHandle, kSignSpec, 1, s.freshKey_, keyLen, wrapped->data(), &n));
    wrapped->resize(n);
    return KO_R_OK;
}

/* The private key enciphered again under the fresh key, in the library
 * (ECB; PKCS#5 padding when asked) into the scratch's token buffer: sent to
 * the token for a cipher operation, the key in the clear would travel in a
 * command, and commands are logged. */
u32 SoftEncrypt(u32 cipher, const u8 *key, const u8 *in, u32 length, bool pad, Scratch &s,
                u32 *outLen)
{
    u32 block = 0, keyLen = 0;
    KO_TRY(KoSymmGetInfo(cipher, &block, &keyLen));
    if (block == 0 || length > s.room_ - block || (!pad && length % block))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    const u32 padLen = pad ? block - length % block : 0;
    // The plain buffer holds the padded form in place.
    if (in != s.plain_)
        memcpy(s.plain_, in, length);
    memset(s.plain_ + length, (int)padLen, padLen);
    u32 n = *outLen;
    KO_TRY(KoSymmEncEcb(cipher, key, s.plain_, length + padLen, s.secret_, &n));
    *outLen = n;
    return KO_R_OK;
}

/* The private key deciphered with the envelope's opened key into the
 * scratch's plain buffer: in the library for the ciphers it has (the key in
 * the clear would otherwise come back in a token answer, and answers are
 * logged), on the token for the others (SM1, SSF33). No padding; CBC with a
 * zero IV. */
u32 OpenPrivate(const SkfCntRecord &c, u32 cipher, u32 mode, u32 keyLen, const u8 *in, u32 length,
                Scratch &s, u32 *outLen)
{
    const bool soft = cipher == SKF_CIPHER_SM4 || cipher == SKF_CIPHER_DES ||
                      cipher == SKF_CIPHER_3DES_2KEY || cipher == SKF_CIPHER_3DES_3KEY;
    if (soft && (mode == SKF_MODE_ECB || mode == SKF_MODE_CBC)) {
        u32 block = 0, want = 0;
        KO_TRY(KoSymmGetInfo(cipher, &block, &want));
        if (keyLen != want || length > *outLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        const u8 iv[16] = {};
        u32 n = *outLen;
        if (mode == SKF_MODE_ECB)
            KO_TRY(KoSymmDecEcb(cipher, s.symKey_, in, length, s.plain_, &n));
        else
            KO_TRY(KoSymmDecCbc(cipher, s.symKey_, iv, in, length, s.plain_, &n));
        *outLen = n;
        return KO_R_OK;
    }
    KO_TRY(ImportPlainKey(c.u4SlotId, cipher, mode, s.symKey_, keyLen, &s.opened_));
    KO_TRY(RunCipher(s.opened_, cipher, 0, mode, 0, in, length, s.plain_, outLen));
    return KO_R_OK;
}

u32 ImportEnvelope(const SkfCntRecord &c, const BlkEnvKeyTag &rec, BlkPubKeyTag *pub)
{
    KO_TRY(SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_IMPORT_KEYPAIR));
    KO_TRY(XSlotCntEnvImportAsymKey2(c.u4CntHandle, kExchSpec, kProtectBySign, &rec, pub));
    return KO_R_OK;
}

u32 ImportEcc(const SkfCntRecord &c, const ENVELOPEDKEYBLOB &env)
{
    u32 type = 0;
    KO_TRY(TokenType(c.u4SlotId, &type));
    Bytes cipher(kEnvCipherRoom);
    u32 cipherLen = (u32)cipher.size();
    const u8 *pri = nullptr;
    u32 priLen = 0;
    KO_TRY(SkfEnvelopeParts(&env, cipher.data(), &cipherLen, &pri, &priLen));
    cipher.resize(cipherLen);
    BlkEnvKeyTag rec;
    memset(&rec, 0, sizeof rec);
    rec.m_u4KeyKind = kSm2KeyKind;
    Scratch s(kPriValueRoom);
    Bytes wrapped;
    if (type == KO_TOKEN_GM) {
        KO_TRY(SkfParseWrapAlgId(env.ulSymmAlgID, &rec.m_u4WrapAlgId));
        rec.m_pu1WrappedKey = cipher.data();
        rec.m_u4WrappedKeyLen = (u32)cipher.size();
        rec.m_pu1EncPriKey = pri;
        rec.m_u4EncPriKeyLen = priLen;
    } else if (env.ulSymmAlgID == 0) {
        // The private value travels SM2-enciphered as it is, C1 C2 C3.
        const ECCCIPHERBLOB &b = env.ECCCipherBlob;
        wrapped.assign(b.XCoordinate + 32, b.XCoordinate + 64);
        wrapped.insert(wrapped.end(), b.YCoordinate + 32, b.YCoordinate + 64);
        wrapped.insert(wrapped.end(), cipher.begin() + 96, cipher.end());
        wrapped.insert(wrapped.end(), b.HASH, b.HASH + 32);
        rec.m_pu1EncPriKey = wrapped.data();
        rec.m_u4EncPriKeyLen = (u32)wrapped.size();
        KO_TRY(ImportEnvelope(c, rec, nullptr));
        return KO_R_OK;
    } else {
        u32 cipherId = 0, mode = 0, keyLen = 0;
        KO_TRY(OpenWrappedKey(c, cipher.data(), (u32)cipher.size(), s, &keyLen));
        KO_TRY(SkfParseSymmAlgId(env.ulSymmAlgID, &cipherId, &mode));
        u32 plainLen = s.room_;
        KO_TRY(OpenPrivate(c, cipherId, mode, keyLen, pri, priLen, s, &plainLen));
        KO_TRY(WrapFreshKey(c, kFreshSm4Len, s, &wrapped));
        u32 encLen = s.room_;
        KO_TRY(SoftEncrypt(SKF_CIPHER_SM4, s.freshKey_, s.plain_, plainLen, false, s, &encLen));
        rec.m_u4WrapAlgId = kFreshSm4WrapCode;
        rec.m_pu1WrappedKey = wrapped.data();
        rec.m_u4WrappedKeyLen = (u32)wrapped.size();
        rec.m_pu1EncPriKey = s.secret_;
        rec.m_u4EncPriKeyLen = encLen;
    }
    BlkAsymKeyTag pub;
    KO_TRY(SkfAsymKeyFromBlob(&env.PubKey, SKF_BLOB_SM2, 0, &pub));
    KO_TRY(ImportEnvelope(c, rec, reinterpret_cast<BlkPubKeyTag *>(&pub)));
    return KO_R_OK;
}

/* The key kind the token models size an RSA import by: a protected key
 * longer than 872 bytes is a 2048-bit one (a 1024-bit key's DER is some
 * 610 bytes, a 2048-bit one's some 1,190); kind 0 alone would have a
 * 2048-bit key imported as 1024 bits and refused. */
u32 RsaKeyKind(u32 longKey) { return longKey ? 1u : 0u; }

/* The length a DER header gives its whole element. */
u32 DerLength(const u8 *der, u32 have)
{
    if (have < 2)
        return have;
    if (der[1] == 0x82)
        return have < 4 ? have : 4 + ((u32)der[2] << 8 | der[3]);
    if (der[1] == 0x81)
        return have < 3 ? have : 3 + der[2];
    return 2 + der[1];
}

u32 ImportRsaFat(const SkfCntRecord &c, u32 symAlgId, const u8 *wrappedKey, u32 wrappedLen,
                 const u8 *data, u32 dataLen, BlkEnvKeyTag *rec, Scratch &s, Bytes *wrapped)
{
    u32 cipherId = 0, mode = 0, keyCipher = 0;
    KO_TRY(SkfParseSymmAlgId(symAlgId, &cipherId, &mode));
    KO_TRY(SkfParseSymmKeyAlgId(symAlgId, &keyCipher, nullptr));
    u32 keyLen = 0, want = 0, block = 0;
    KO_TRY(OpenWrappedKey(c, wrappedKey, wrappedLen, s, &keyLen));
    KO_TRY(KoSymmGetInfo(keyCipher, &block, &want));
    if (keyLen != want)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    if (dataLen > s.room_)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 derLen = s.room_;
    KO_TRY(OpenPrivate(c, cipherId, mode, keyLen, data, dataLen, s, &derLen));
    const u32 stated = DerLength(s.plain_, derLen);
    const u32 use = stated < derLen ? stated : derLen;
    u32 freshLen = 0;
    KO_TRY(KoSymmGetInfo(SKF_CIPHER_3DES_3KEY, &block, &freshLen));
    KO_TRY(WrapFreshKey(c, freshLen, s, wrapped));
    u32 encLen = s.room_;
    KO_TRY(SoftEncrypt(SKF_CIPHER_3DES_3KEY, s.freshKey_, s.plain_, use, true, s, &encLen));
    rec->m_u4WrapAlgId = kFresh3desWrapCode;
    rec->m_pu1WrappedKey = wrapped->data();
    rec->m_u4WrappedKeyLen = (u32)wrapped->size();
    rec->m_pu1EncPriKey = s.secret_;
    rec->m_u4EncPriKeyLen = encLen;
    rec->m_u4LongPriKey = encLen > kLongRsaKey ? 1 : 0;
    rec->m_u4KeyKind = RsaKeyKind(rec->m_u4LongPriKey);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen,
                           RSAPUBLICKEYBLOB *pBlob)
{
    SKF_CALL_H("KoSKF_Ex_GenRSAKeyPair", "hContainer", hContainer);
    SKF_ARG("ulBitsLen = 0x%08X", ulBitsLen);
    SKF_RUN({
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        if (!SpecOk(ulKeySpec) || (ulBitsLen != 1024 && ulBitsLen != 2048) || !pBlob)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(Generate(*c, ulKeySpec, kKeyAlgRsa, ulBitsLen, pBlob));
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                           ECCPUBLICKEYBLOB *pBlob)
{
    SKF_CALL_H("KoSKF_Ex_GenECCKeyPair", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X, dwKeySpec=0x%u", ulAlgId, ulKeySpec);
    SKF_RUN({
        const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
        if (hooks.pfnBeforeGenEccKeyPair)
            KO_TRY(hooks.pfnBeforeGenEccKeyPair(ko::skf::H(hContainer), ulAlgId, pBlob));
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        const bool algOk =
            ulAlgId == 0x20100 || ulAlgId == 0x20200 || ulAlgId == 0x20400 || ulAlgId == 0x20800;
        if (!SpecOk(ulKeySpec) || !algOk || !pBlob)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(Generate(*c, ulKeySpec, kKeyAlgSm2, 256, pBlob));
        return KO_R_OK;
    });
}

u32 KoSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)
{
    if (!pbWrappedKey || (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) || !pbEncryptedData ||
        ulEncryptedDataLen == 0)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    SKF_CALL_H("KoSKF_ImportRSAKeyPair", "hContainer", hContainer);
    SKF_ARG("ulSymAlgId = 0x%08X", ulSymAlgId);
    SKF_RUN({
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        u32 type = 0;
        KO_TRY(TokenType(c->u4SlotId, &type));
        BlkEnvKeyTag rec;
        memset(&rec, 0, sizeof rec);
        Scratch s(kDerRoom);
        Bytes wrapped;
        if (type == KO_TOKEN_GM) {
            KO_TRY(SkfParseWrapAlgId(ulSymAlgId, &rec.m_u4WrapAlgId));
            rec.m_pu1WrappedKey = pbWrappedKey;
            rec.m_u4WrappedKeyLen = ulWrappedKeyLen;
            rec.m_pu1EncPriKey = pbEncryptedData;
            rec.m_u4EncPriKeyLen = ulEncryptedDataLen;
            rec.m_u4LongPriKey = ulEncryptedDataLen > kLongRsaKey ? 1 : 0;
            rec.m_u4KeyKind = RsaKeyKind(rec.m_u4LongPriKey);
        } else {
            KO_TRY(ImportRsaFat(*c, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                ulEncryptedDataLen, &rec, s, &wrapped));
        }
        KO_TRY(ImportEnvelope(*c, rec, nullptr));
        return KO_R_OK;
    });
}

u32 KoSKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    SKF_CALL_H("KoSKF_ImportECCKeyPair", "hContainer", hContainer);
    SKF_RUN({
        if (!pEnvelopedKeyBlob)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        KO_TRY(ImportEcc(*c, *pEnvelopedKeyBlob));
        return KO_R_OK;
    });
}

u32 KoSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen)
{
    SKF_CALL_H("KoSKF_ExportPublicKey", "hContainer", hContainer);
    SKF_ARG("bSignFlag = %s", (bSignFlag & 0xFF) == 1 ? "TRUE" : "FALSE");
    SKF_RUN({
        if (!pulBlobLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        BlkCntAttrTag attr;
        KO_TRY(skf_.CntInfo(hContainer, &c, &attr));
        // Only exactly 1 selects the signature pair.
        const bool sign = (bSignFlag & 0xFF) == 1;
        const BlkCntKeyAttrTag &entry = sign ? attr.m_blkSignKey : attr.m_blkExchKey;
        if (!(entry.m_u4ExistFlag & KO_CNT_HAS_PUBKEY))
            return KO_FAIL(SAR_KEYNOTFOUNTERR);
        const bool ecc = entry.m_u4KeyType == 1;
        const u32 size = ecc ? kEccBlobSize : kRsaBlobSize;
        if (!pbBlob) {
            *pulBlobLen = size;
            return KO_R_OK;
        }
        if (*pulBlobLen < size)
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        KO_TRY(ReadPublicBlob(c->u4CntHandle, sign ? kSignSpec : kExchSpec,
                              ecc ? SKF_BLOB_SM2 : SKF_BLOB_RSA, pbBlob));
        *pulBlobLen = size;
        return KO_R_OK;
    });
}

} // extern "C"
