/* CFCA key envelopes: a private key carried to a token encrypted for a
 * recipient key, in the RSA form (session key under RSA, key under 3DES)
 * and in the SM2 form. Allocated outputs are freed with KoMemFree. */
#pragma once

#include "ko/asym.h"

/* Largest C2 of an SM2 key-pair envelope (its 512-byte buffer less x, y, C3). */
#define KO_CFCA_SM2_C2_MAX 416u

KO_BEGIN_DECLS

KO_API u32 KoCfcaEnvelopData(const BlkAsymKeyTag *recipient, u32 u4SymmAlgId,
                             const BlkAsymKeyTag *carried, u8 **envelope, u32 *envelopeLen);
KO_API u32 KoCfcaEnvelopDataDecode(const u8 *envelope, u32 envelopeLen, u32 *keyAlgId,
                                   u32 *symmAlgId, u8 **encryptedKey, u32 *encryptedKeyLen,
                                   u8 **encryptedPrivateKey, u32 *encryptedPrivateKeyLen);
KO_API u32 KoCfcaSm2EnvelopDataDecode(const u8 *envelope, u32 envelopeLen, u32 *algId, u8 **cipher,
                                      u32 *cipherLen, u8 **publicKey, u32 *publicKeyLen,
                                      u8 **privateValue, u32 *privateValueLen);

KO_END_DECLS
