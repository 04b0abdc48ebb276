/* RSA primitives: key generation with exponent 65537, key completion from
 * the primes, the bare public and private operations, and PKCS#1 v1.5
 * signature blocks (RFC 8017, EMSA-PKCS1-v1_5).
 *
 * Numbers are big-endian byte strings of fixed length: the modulus length k
 * (128, 256 or 512) for n, d, inputs and outputs; k/2 for p, q, dp, dq and
 * qinv; 1 to 4 bytes for the public exponent. */
#pragma once

#include <ko/asym.h>
#include <ko/base.h>
#include <ko/bignum.h>

/* Little-endian key image of the generator and the single-step operations:
 * this 32-byte head, then n (k bytes), p, q, dp, dq, qinv (k/2 bytes each)
 * and d (k bytes), every number little-endian. */
typedef struct BlkRsaKeyImageHeadTag {
    u8 u1Type;      /* 7 */
    u8 u1Version;   /* 2 */
    u16 u2Reserved; /* 0 */
    u32 u4KeyAlg;   /* 0x1234 */
    u8 u1Magic[4];  /* "RSA2" */
    u32 u4Zero;
    u64 u8ModBits;
    u64 u8PubExp;
} BlkRsaKeyImageHeadTag;

#ifdef __cplusplus
static_assert(sizeof(BlkRsaKeyImageHeadTag) == 32, "BlkRsaKeyImageHeadTag size");
static_assert(offsetof(BlkRsaKeyImageHeadTag, u4KeyAlg) == 4, "u4KeyAlg");
static_assert(offsetof(BlkRsaKeyImageHeadTag, u1Magic) == 8, "u1Magic");
static_assert(offsetof(BlkRsaKeyImageHeadTag, u8ModBits) == 16, "u8ModBits");
static_assert(offsetof(BlkRsaKeyImageHeadTag, u8PubExp) == 24, "u8PubExp");
#endif

/* Size of a key image for a k-byte modulus. */
#define KO_RSA_IMAGE_SIZE(k) (32u + (k)*2u + ((k) / 2u) * 5u)
#define KO_RSA_IMAGE_MAX KO_RSA_IMAGE_SIZE(512u)

KO_BEGIN_DECLS

KO_API u32 KoRsaGen(u32 u4ModBits, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq, u8 *qinv);
KO_API u32 KoRsaPQGetKey(u32 u4E, const u8 *p, const u8 *q, u32 u4ModLen, BlkAsymKeyTag *key);
KO_API u32 KoRsaEnc(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *input,
                    u8 *output);
KO_API u32 KoRsaPubKeyDec(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *input,
                          u8 *output);
KO_API u32 KoRsaDec(u32 u4ModLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq,
                    const u8 *qinv, const u8 *input, u8 *output);
KO_API u32 KoRsaDecD(u32 u4ModLen, const u8 *n, const u8 *d, const u8 *input, u8 *output);
/* Checks a PKCS#1 v1.5 type-1 block against the expected value (a DER
 * DigestInfo, or a bare digest whose DigestInfo prefix must then be in the
 * block). Every padding byte is checked. 0, or 0xE0600006. */
KO_API u32 KoRsaVerify(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *expected,
                       u32 expectedLen, const u8 *signature, u32 signatureLen);
KO_API u32 KoRsaGenSignData(u32 u4ModLen, u32 u4HashAlgId, const u8 *message, u32 messageLen,
                            u8 *block, u8 *digestOut);
KO_API u32 KoRsaSign(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *digest, u8 *signature,
                     u32 *signatureLen);
KO_API u32 KoRsaSignMsg(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *message,
                        u32 messageLen, u8 *signature, u32 *signatureLen);

/* Internal steps (result codes). */
KO_API u32 mrRsaGenKeyPair(BlkBnInstanceTag *instance, u32 u4ModBits, u8 *image);
KO_API u32 mrParseRsaKeyStruct(const u8 *image, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq,
                               u8 *qinv);
KO_API u32 mrRsaExpWithPubKey(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *e,
                              u32 u4ELen, const u8 *input, u8 *output);
KO_API u32 mrRsaExpWithPriKey(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *p, const u8 *q,
                              const u8 *dp, const u8 *dq, const u8 *qinv, const u8 *input,
                              u8 *output);
KO_API u32 mrRsaExpWithPriKeyD(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *d,
                               const u8 *input, u8 *output);
KO_API u32 mrRsaVerify(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *e,
                       u32 u4ELen, const u8 *expected, u32 expectedLen, const u8 *signature);
KO_API u32 mrRsaPQGetKey(BlkBnInstanceTag *instance, u32 u4E, const u8 *p, const u8 *q,
                         u32 u4ModLen, BlkAsymKeyTag *key);

/* Single-step operations on a key image: 1 success, 0 failure.
 * mrRsaSign hash kind: 0 MD5, 1 SHA-1, 2 SHA-256. */
KO_API u32 mrRsaSign(BlkBnInstanceTag *instance, const u8 *image, u32 u4HashKind, const u8 *digest,
                     u8 *signature, u32 *length);
KO_API u32 mrRsaEncrypt(BlkBnInstanceTag *instance, const u8 *image, const u8 *data, u32 dataLen,
                        u8 *output, u32 *length);
KO_API u32 mrRsaDecrypt(BlkBnInstanceTag *instance, const u8 *image, const u8 *input, u32 inputLen,
                        u8 *output, u32 *length);

KO_END_DECLS

#ifdef __cplusplus
namespace ko {

/* The block inside an RSA signature: signature^e mod n, k bytes. A signature
 * not below the modulus is refused with KO_R_BAD_SIGNATURE (RFC 8017 5.2.2):
 * s + n would otherwise verify as s. */
u32 RsaSignatureBlock(u32 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *signature,
                      u8 *block);

/* 0 when the signature holds exactly the PKCS#1 v1.5 signature block of
 * content (every byte checked), else KO_R_BAD_SIGNATURE; KO_R_INVALID_ARG
 * for a modulus length other than 128, 256 or 512 or a missing argument. */
u32 RsaVerifyBlock(u32 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *content,
                   u32 contentLen, const u8 *signature);

/* Signs a prepared k-byte block with an RSA record's CRT parts into a
 * two-call output; a null signatureLen promises room for k bytes. */
u32 RsaSignBlock(const BlkAsymKeyTag *key, const u8 *block, u8 *signature, u32 *signatureLen);

/* The host's RSA-1024 key pair of one key exchange with a key (exponent
 * 65537), generated fresh and wiped when it goes out of scope. */
class EphemeralRsaKey {
public:
    static constexpr u32 kModLen = 128;
    EphemeralRsaKey();
    ~EphemeralRsaKey();
    EphemeralRsaKey(const EphemeralRsaKey &) = delete;
    EphemeralRsaKey &operator=(const EphemeralRsaKey &) = delete;

    u32 Generate();
    const u8 *Modulus() const { return n_; }
    /* The bare private operation on a 128-byte block. */
    u32 Decrypt(const u8 *input, u8 *output) const;
    /* Signs content (a DigestInfo) in a PKCS#1 v1.5 type-1 block. */
    u32 Sign(const u8 *content, u32 contentLen, u8 *signature) const;

private:
    u8 n_[128], e_[4], d_[128], p_[64], q_[64], dp_[64], dq_[64], qinv_[64];
};

} // namespace ko
#endif
