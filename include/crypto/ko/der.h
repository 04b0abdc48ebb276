/* DER forms of the key record BlkAsymKeyTag, public keys and signatures
 * read from certificate and request trees.
 *
 * Key forms:
 *   RSA (1)          public: RSAPublicKey SEQUENCE { n, e };
 *                    private: RSAPrivateKey SEQUENCE { 0, n, e, d, p, q, dp, dq, qinv }
 *   SM2 (2)          public: 04 || X || Y (65 bytes, no DER header);
 *                    private: INTEGER d
 *   curve (0x1xx)    public: 04 || X || Y (2L + 1 bytes, L = m_u4ModLen);
 *                    private: not supported
 * Signatures in the library's form: RSA the block as it stands; SM2 and the
 * other curves r || s, two right-aligned halves of the curve's length.
 *
 * Everything of ko/der_tree.h (trees, OIDs, names, signature conversion)
 * comes with this header. Results and the two-call rule as there. */
#pragma once

#include "ko/asym.h"
#include "ko/der_tree.h"

KO_BEGIN_DECLS

/* ---- Trees ---- */

/* Public-key element of a key: RSA the RSAPublicKey SEQUENCE (to be wrapped
 * in a BIT STRING for a SubjectPublicKeyInfo), SM2 and curves the BIT
 * STRING of 04 || X || Y. */
KO_API u32 KoDerTreeNewPubKey(const BlkAsymKeyTag *key, BlkBerNodeTag **out);
/* Signature value of a certificate or request BIT STRING in the library's
 * form for the key algorithm (content at most 1024 bytes). */
KO_API u32 KoDerTreeGetSignature(const BlkBerNodeTag *bitString, u32 keyAlgId, u8 *out,
                                 u32 *outLen);
/* Public key of a SubjectPublicKeyInfo node (SEQUENCE of exactly two). */
KO_API u32 KoDerTreeGetPublicKey(const BlkBerNodeTag *spki, BlkAsymKeyTag *key);
/* Public key in a BIT STRING node (content at most 4096 bytes). */
KO_API u32 KoDerTreeGetPubKeyFromBitString(const BlkBerNodeTag *bitString, u32 keyAlgId,
                                           BlkAsymKeyTag *key);
/* Public key of a flat SubjectPublicKeyInfo. */
KO_API u32 KoDerGetPubKeyViaSequence(const u8 *der, u32 length, BlkAsymKeyTag *key);

/* ---- Flat key encodings ---- */

/* Public form; a key of another algorithm gives length 0 and success. */
KO_API u32 KoDerEncodePubKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen);
/* Private form of an RSA or SM2 key. */
KO_API u32 KoDerEncodePriKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen);
/* Clears the record, then reads an RSAPublicKey filling exactly length
 * bytes, or (length 65, first byte 04) an SM2 point. */
KO_API u32 KoDerDecodePubKey(const u8 *der, u32 length, BlkAsymKeyTag *key);
/* Clears the record, then reads the public form of the given algorithm. */
KO_API u32 KoDerDecodePubKeyEx(const u8 *data, u32 length, u32 keyAlgId, BlkAsymKeyTag *key);
/* Reads an SM2 private key (INTEGER) or an RSAPrivateKey (SEQUENCE) into a
 * record the caller has cleared. A failure may leave it partly filled. */
KO_API u32 KoDerDecodePriKey(const u8 *der, u32 length, BlkAsymKeyTag *key);

KO_END_DECLS
