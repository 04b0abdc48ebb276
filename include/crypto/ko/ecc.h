/* Elliptic curves over prime fields: the built-in curve table, curve
 * contexts, keys, point arithmetic and validation, the value to sign, and
 * ECDSA and SM2 signatures.
 *
 * Byte forms: a scalar (d, e, r, s, k) is a big-endian string of the curve's
 * coordinate length L; a point is X||Y (2L bytes, no format byte); a
 * signature is r||s (2L bytes). */
#pragma once

#include <ko/base.h>
#include <ko/bignum.h>

#include <openssl/ec.h>

/* A curve context without a coordinate length. */
#define KO_R_ECC_NO_CURVE 0xE060001Du

/* Curve contexts are heap objects held only as handles. */
typedef struct BlkEccCtxTag BlkEccCtxTag;

#pragma pack(push, 1)
/* Explicit curve parameters: hexadecimal texts, NUL-terminated. */
typedef struct BlkEccCurveParamTag {
    u32 u4Reserved; /* must be 0 */
    u16 u2BitLen;
    u16 u2ModLen;    /* coordinate length L in bytes */
    u16 u2FieldType; /* 1 or 2 */
    char szP[257];
    char szA[257];
    char szB[257];
    char szGx[257];
    char szGy[257];
    char szN[513];
    u8 u1Cofactor;
    char szDescription[65];
} BlkEccCurveParamTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkEccCurveParamTag) == 1874, "BlkEccCurveParamTag size");
static_assert(offsetof(BlkEccCurveParamTag, u2BitLen) == 4, "u2BitLen");
static_assert(offsetof(BlkEccCurveParamTag, u2ModLen) == 6, "u2ModLen");
static_assert(offsetof(BlkEccCurveParamTag, u2FieldType) == 8, "u2FieldType");
static_assert(offsetof(BlkEccCurveParamTag, szP) == 10, "szP");
static_assert(offsetof(BlkEccCurveParamTag, szA) == 267, "szA");
static_assert(offsetof(BlkEccCurveParamTag, szB) == 524, "szB");
static_assert(offsetof(BlkEccCurveParamTag, szGx) == 781, "szGx");
static_assert(offsetof(BlkEccCurveParamTag, szGy) == 1038, "szGy");
static_assert(offsetof(BlkEccCurveParamTag, szN) == 1295, "szN");
static_assert(offsetof(BlkEccCurveParamTag, u1Cofactor) == 1808, "u1Cofactor");
static_assert(offsetof(BlkEccCurveParamTag, szDescription) == 1809, "szDescription");
#endif

KO_BEGIN_DECLS

/* Contexts and lengths. */
KO_API u32 KoEccInit(u32 u4CurveId, BlkEccCtxTag **ctx);
KO_API u32 KoEccInitWithCurve(const BlkEccCurveParamTag *param, BlkEccCtxTag **ctx);
KO_API u32 KoEccRelease(BlkEccCtxTag **ctx);
KO_API u32 KoEccGetCurveParam(const BlkEccCtxTag *ctx, u32 *curveId, BlkEccCurveParamTag *param);
KO_API u32 KoEccGetModLen(u32 u4CurveId);
KO_API u32 KoEccGetModBitLen(u32 u4CurveId);

/* Keys and points. */
KO_API u32 KoEccGenKey(BlkEccCtxTag *ctx, u8 *d, u8 *XY);
KO_API u32 KoEccGetPubKey(BlkEccCtxTag *ctx, const u8 *d, u8 *XY);
KO_API u32 KoEccPointAdd(BlkEccCtxTag *ctx, const u8 *P1, const u8 *P2, u8 *sum);
KO_API u32 KoEccPointMul(BlkEccCtxTag *ctx, const u8 *k, const u8 *P, u8 *product);
KO_API u32 KoEccPointCheck(BlkEccCtxTag *ctx, const u8 *P, u32 pointLen);

/* Signatures: ECDSA on the secp curves, SM2 on the SM2 curve. */
KO_API u32 KoEccSign(BlkEccCtxTag *ctx, const u8 *d, const u8 *e, u8 *rs);
KO_API u32 KoEccVerify(BlkEccCtxTag *ctx, const u8 *XY, const u8 *e, const u8 *rs);
KO_API u32 KoEccSignMsg(BlkEccCtxTag *ctx, const u8 *d, u32 u4HashAlgId, const u8 *message,
                        u32 messageLen, u8 *rs);
KO_API u32 KoEccVerifySignatureMsg(BlkEccCtxTag *ctx, const u8 *XY, u32 u4HashAlgId,
                                   const u8 *message, u32 messageLen, const u8 *rs);
KO_API u32 KoEccGenSignData(u32 u4CurveId, u32 u4HashAlgId, const u8 *X, const u8 *Y,
                            const u8 *message, u32 messageLen, u8 *e);

/* Internal steps, on a context's own big-number instance. */
KO_API u32 mrEccInit(u32 u4CurveId, BlkEccCtxTag **ctx);
KO_API u32 mrEccSetCurveParam(BlkEccCtxTag *ctx, const BlkEccCurveParamTag *param);
/* A hexadecimal text of at most 2L digits to a number (0 or 0xE0600003). */
KO_API u32 HexStr2Big(const char *text, u32 u4ModLen, BIGNUM *big);
/* A number as 2L upper-case hexadecimal digits (0 or 0xE0600005). */
KO_API u32 mrEccGetCurveHexStr(const BIGNUM *big, u32 u4ModLen, char *text, u32 textSize);
KO_API u32 Bin2Point(BlkEccCtxTag *ctx, const u8 *XY, EC_POINT *point);
KO_API u32 PointCheck(BlkEccCtxTag *ctx, const EC_POINT *point);
KO_API u32 mrEccGenSignData(BlkEccCtxTag *ctx, u32 u4HashAlgId, const u8 *X, const u8 *Y,
                            const u8 *message, u32 messageLen, u8 *e);
KO_API u32 mrEccSign(BlkEccCtxTag *ctx, const u8 *d, const u8 *e, u8 *rs);
KO_API u32 mrEccVerify(BlkEccCtxTag *ctx, const u8 *XY, const u8 *e, const u8 *rs);

KO_END_DECLS
