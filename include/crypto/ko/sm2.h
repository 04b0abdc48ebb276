/* SM2 (GM/T 0003) on the recommended 256-bit curve: keys, signatures with
 * the user-id digest Za, public-key encryption (one-shot and streaming) and
 * key agreement. Values are 32-byte big-endian strings; a ciphertext is
 * C1||C3||C2 unless a mode says otherwise. */
#pragma once

#include <ko/asym.h>
#include <ko/base.h>
#include <ko/ecc.h>
#include <ko/hash.h>

/* The GM/T 0009 default user id. */
#define KO_SM2_DEFAULT_USER_ID "1234567812345678"

/* Ciphertext orders of the *WithMode calls. */
#define KO_SM2_MODE_C1C2C3 1u
#define KO_SM2_MODE_C1C3C2 2u

/* Streaming encryption context, zeroed by the caller before the first
 * piece; it belongs to one message. */
typedef struct BlkSm2EncCtxTag {
    u32 u4Started; /* 1 once C1 has been produced */
    u8 u1X2[32];   /* shared point k·P */
    u8 u1Y2[32];
    u32 u4Counter;    /* next KDF counter */
    BlkSm3CtxTag sm3; /* running SM3 of C3 */
} BlkSm2EncCtxTag;

#ifdef __cplusplus
static_assert(sizeof(BlkSm3CtxTag) == 104, "SM3 context size");
static_assert(sizeof(BlkSm2EncCtxTag) == 176, "BlkSm2EncCtxTag size");
static_assert(offsetof(BlkSm2EncCtxTag, u1X2) == 4, "u1X2");
static_assert(offsetof(BlkSm2EncCtxTag, u1Y2) == 36, "u1Y2");
static_assert(offsetof(BlkSm2EncCtxTag, u4Counter) == 68, "u4Counter");
static_assert(offsetof(BlkSm2EncCtxTag, sm3) == 72, "sm3");
#endif

KO_BEGIN_DECLS

/* Keys and signatures (each call makes and releases its own SM2 context). */
KO_API u32 KoSm2GenKey(u8 *d, u8 *X, u8 *Y);
KO_API u32 KoSm2ExportPubKey(const u8 *d, u8 *X, u8 *Y);
KO_API u32 KoSm2Sign(const u8 *d, const u8 *e, u8 *r, u8 *s);
KO_API u32 KoSm2Verify(const u8 *X, const u8 *Y, const u8 *e, const u8 *r, const u8 *s);
KO_API u32 KoSm2SignMsg(const u8 *d, const u8 *message, u32 messageLen, u8 *rs, u32 *rsLen);
/* Null or empty userId: the default user id. */
KO_API u32 KoSm2GetZa(const char *userId, const u8 *X, const u8 *Y, u8 *za);
/* mode 1: SM3(Za || data) with Za of the SM2 key's point and the default
 * user id; any other mode: SM3(data). Returns 32, or 0 on failure. */
KO_API u32 KoSm3Hash(u32 mode, const BlkAsymKeyTag *key, const u8 *data, u32 length, u8 *digest);
/* Za over a context's curve (any user id length up to 8191 bytes). */
KO_API u32 mrSM2GetZa(BlkEccCtxTag *ctx, const u8 *userId, u32 userIdLen, const u8 *X, const u8 *Y,
                      u8 *za);

/* Encryption. Two-call outputs: a null output returns the needed length. */
KO_API u32 KoSm2Enc(const u8 *X, const u8 *Y, const u8 *input, u32 inputLen, u8 *output,
                    u32 *outputLen);
KO_API u32 KoSm2EncWithMode(const u8 *X, const u8 *Y, const u8 *input, u32 inputLen, u8 *output,
                            u32 *outputLen, u32 u4Mode);
/* One piece of a streaming encryption; pieces before the last are whole
 * multiples of 64 bytes. The pieces' outputs joined are C1||C2||C3. */
KO_API u32 KoSm2EncEx(const u8 *X, const u8 *Y, u32 u4Final, BlkSm2EncCtxTag *ctx, const u8 *input,
                      u32 inputLen, u8 *output, u32 *outputLen);
/* Decrypts C1||C3||C2, falling back to C1||C2||C3. */
KO_API u32 KoSm2Dec(const u8 *d, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen);
KO_API u32 KoSm2DecWithMode(const u8 *d, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen,
                            u32 u4Mode);

/* Internal encryption steps on a curve context. */
KO_API u32 mrSM2EncEx(BlkEccCtxTag *ctx, u8 *output, u32 *outputLen, const u8 *X, const u8 *Y,
                      u32 u4Final, BlkSm2EncCtxTag *sctx, const u8 *input, u32 inputLen);
KO_API u32 mrSM2Enc(BlkEccCtxTag *ctx, u8 *output, u32 *outputLen, const u8 *X, const u8 *Y,
                    const u8 *input, u32 inputLen);
/* SM2 context: decrypts C1||C3||C2. Other curves: point decryption of
 * C1||C2 (4L bytes) to the message point M (2L bytes). */
KO_API u32 mrEccDecrypt(BlkEccCtxTag *ctx, const u8 *d, const u8 *input, u32 inputLen, u8 *output,
                        u32 *outputLen);
/* SM2 context: SM2 encryption to C1||C3||C2 (the inverse of mrEccDecrypt).
 * Other curves: point encryption of a message point X||Y to C1||C2. */
KO_API u32 mrEccEncrypt(BlkEccCtxTag *ctx, const u8 *XY, const u8 *input, u32 inputLen, u8 *output,
                        u32 *outputLen);

/* Key agreement (GM/T 0003 part 3, without the confirmation hashes). */
KO_API u32 KoSm2AgtSponsorInit(const char *userIdA, const BlkAsymKeyTag *keyA,
                               BlkAsymKeyTag *ephemeralA, void **agreement);
KO_API u32 KoSm2AgtResponderGenSKey(const char *userIdA, const BlkAsymKeyTag *keyA,
                                    const BlkAsymKeyTag *ephemeralA, const char *userIdB,
                                    const BlkAsymKeyTag *keyB, u32 keyLen,
                                    BlkAsymKeyTag *ephemeralB, u8 *key);
KO_API u32 KoSm2AgtSponsorGenSKey(void *agreement, const char *userIdB, const BlkAsymKeyTag *keyB,
                                  const BlkAsymKeyTag *ephemeralB, u32 keyLen, u8 *key);
KO_API u32 KoSm2AgtSponsorFinal(void **agreement);
/* t = (d + x̄(R)·r) mod n on the SM2 order. */
KO_API u32 mrSM2AgtCalcT(BlkBnInstanceTag *instance, const u8 *d, const u8 *ephemeralXY,
                         const u8 *r, u8 *t);

KO_END_DECLS

#ifdef __cplusplus
namespace ko {

/* Whether XY (X || Y, 32 bytes each) is a point of the curve, coordinates
 * below p: every SM2 ciphertext begins with one (C1), other bytes only by
 * negligible chance. Cheap, and a "no" logs nothing. */
bool Sm2IsPoint(const u8 *XY);

} // namespace ko
#endif
