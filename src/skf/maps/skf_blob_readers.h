/* Readers of the GM/T 0016 blobs an application hands the key, signature,
 * decryption and import functions: each checks the blob's own lengths
 * before it reads a number, so an inconsistent blob is refused with
 * SAR_INVALIDPARAMERR and never read past. No lock, no token. */
#pragma once

#include "ko/gm_blobs.h"
#include "ko/skf.h"

KO_BEGIN_DECLS

/* Where the 32-byte SM2 numbers of a blob start in their 64-byte fields:
 * BitLen 256 to 512 (a multiple of 8) ends them where it says. */
u32 SkfEccNumberOffset(u32 bitLen, u32 *at);
/* Verifies e (32 bytes) under an SM2 public blob: 0, KO_R_BAD_SIGNATURE
 * (a point off the curve too), or SAR_INVALIDPARAMERR. */
u32 SkfEccVerifyBlob(const ECCPUBLICKEYBLOB *pub, const u8 *e, const ECCSIGNATUREBLOB *sig);
/* The modulus (its length in bytes) and the 4-byte exponent of an RSA
 * public blob of 1024 or 2048 bits. */
u32 SkfRsaPublicFromBlob(const RSAPUBLICKEYBLOB *blob, u32 *modLen, const u8 **n, const u8 **e);
/* An enveloped key pair's parts: its ECCCIPHERBLOB in the slot SM2 form
 * (the cipher is a symmetric key, or an SM2 private value with its public
 * point: 1 to 96 bytes; room for 96 + 96 bytes) and the enciphered private
 * value (the last ulBits / 8 bytes of its field). */
u32 SkfEnvelopeParts(const ENVELOPEDKEYBLOB *env, u8 *cipher, u32 *cipherLen, const u8 **pri,
                     u32 *priLen);
/* The same for an envelope given as bytes of a length. */
u32 SkfEnvelopeFromBytes(const u8 *bytes, u32 length, u8 *cipher, u32 *cipherLen, const u8 **pri,
                         u32 *priLen);

KO_END_DECLS
