/* SM9 identity-based cryptography (GM/T 0044-2016) over its 256-bit BN
 * curve: master and user keys, signatures, encryption, key encapsulation and
 * key exchange.
 *
 * Encodings (no format byte, no length prefix): scalar 32 bytes big-endian;
 * G1 point 64 bytes x || y; G2 point 128 bytes x1 || x0 || y1 || y0 (each
 * coordinate c0 + c1*u written c1 first); GT element 384 bytes. Identities
 * are NUL-terminated byte strings hashed without their NUL; hid is used by
 * its low byte. Output buffers are the caller's, of the sizes given.
 *
 * Arguments marked in/out are 32-byte scalars that the caller may pass as 32
 * zero bytes: the function then draws a random value and writes it back.
 *
 * These functions return the small SM9 result codes below, not the
 * library's 0xE06xxxxx codes. */
#pragma once

#include <ko/base.h>

#define KO_SM9_OK 0u
#define KO_SM9_NO_MEMORY 1u       /* a work buffer could not be allocated */
#define KO_SM9_H_RANGE 2u         /* h (or a given scalar) outside [1, N-1] */
#define KO_SM9_VERIFY_FAILED 3u   /* h2 differs from h */
#define KO_SM9_NOT_IN_GT 4u       /* a pairing value is not in GT */
#define KO_SM9_PAIRING_FAILED 5u  /* a Miller value was zero */
#define KO_SM9_S_NOT_IN_G1 6u     /* the signature part S is not a point of G1 */
#define KO_SM9_BAD_P1 7u          /* P1 is not a point of E */
#define KO_SM9_BAD_G2_POINT 8u    /* P2, or a G2 key or point given, is not in G2 */
#define KO_SM9_L_ZERO 9u          /* the signing value l came out as 0 */
#define KO_SM9_KEY_ZERO 0x0Du     /* derived key (or K1) all zero bytes, or length 0 */
#define KO_SM9_MAC_MISMATCH 0x0Eu /* C3 differs from the computed MAC */
#define KO_SM9_C1_NOT_IN_G1 0x10u /* C1 of a ciphertext is not a point of G1 */
#define KO_SM9_POINT_NOT_G1 0x12u /* RA, RB, C or a G1 key given is not a point of G1 */
#define KO_SM9_SB_MISMATCH 0x16u  /* the confirmation SB does not match */
#define KO_SM9_SA_MISMATCH 0x17u  /* the confirmation SA does not match */

KO_BEGIN_DECLS

/* The curve state: the constants are built in, so Init only checks them;
 * the other functions do not depend on it. */
KO_API u32 KoSm9Init(void);
KO_API u32 KoSm9Release(void);

KO_API u32 KoSM9GenMasterSignKey(u8 ks[32], u8 ppubs[128]);
KO_API u32 KoSM9GenUserSignKey(u32 hid, const u8 ks[32], const char *ida, u8 dsa[64]);
KO_API u32 KoSM9GenMasterEncKey(u8 ke[32], u8 ppube[64]);
KO_API u32 KoSM9GenUserEncKey(u32 hid, const u8 ke[32], const char *idb, u8 deb[128]);

KO_API u32 KoSM9Sign(const u8 ppubs[128], const u8 dsa[64], const u8 *msg, i32 msgLen, u8 h[32],
                     u8 s[64]);
KO_API u32 KoSM9VerifyPre(u32 hid, const u8 ppubs[128], const char *ida, u8 p[128]);
KO_API u32 KoSM9Verify2(const u8 ppubs[128], const u8 p[128], const u8 *msg, i32 msgLen,
                        const u8 h[32], const u8 s[64]);
KO_API u32 KoSM9Verify(u32 hid, const u8 ppubs[128], const char *ida, const u8 *msg, i32 msgLen,
                       const u8 h[32], const u8 s[64]);

/* encType 0: stream (XOR with KDF output); any other value: SM4 with PKCS#7
 * padding, mode 0 ECB or 1 CBC (iv of 16 bytes, null for zeros), K1 length
 * 16. C = C1 (64) || C3 (32) || C2. With c null, *cLen receives the size. */
KO_API u32 KoSM9Enc(u32 hid, const u8 ppube[64], const char *idb, const u8 *msg, i32 msgLen,
                    i32 encType, i32 mode, const u8 *iv, i32 k1Len, i32 k2Len, u8 *c, i32 *cLen);
/* Writes the message only once C3 has been checked. With m null, *mLen
 * receives an upper bound of the message size. */
KO_API u32 KoSM9Dec(const u8 deb[128], const char *idb, const u8 *c, i32 cLen, i32 encType,
                    i32 mode, const u8 *iv, i32 k1Len, i32 k2Len, u8 *m, i32 *mLen);

KO_API u32 KoSM9KeyEncap(u32 hid, const u8 ppube[64], const char *idb, i32 klen, u8 c[64], u8 *k);
KO_API u32 KoSM9KeyDecap(const char *idb, const u8 deb[128], const u8 c[64], i32 klen, u8 *k);

KO_API u32 KoSM9KeyExA1(u32 hid, const u8 ppube[64], const char *idb, u8 ra[32], u8 RA[64]);
KO_API u32 KoSM9KeyExB1(u32 hid, const u8 ppube[64], const char *ida, const u8 RA[64],
                        const char *idb, const u8 deb[128], i32 klen, u8 rb[32], u8 RB[64],
                        u8 SB[32], u8 g1[384], u8 g2[384], u8 g3[384], u8 *skb);
KO_API u32 KoSM9KeyExA2(const u8 ppube[64], const char *ida, const u8 dea[128], const u8 ra[32],
                        const u8 RA[64], const char *idb, const u8 RB[64], const u8 SB[32],
                        i32 klen, u8 *ska, u8 SA[32]);
KO_API u32 KoSM9KeyExB2(const char *ida, const char *idb, const u8 g1[384], const u8 g2[384],
                        const u8 g3[384], const u8 RA[64], const u8 RB[64], const u8 SA[32]);

KO_END_DECLS
