/* Unsigned big-number arithmetic on big-endian byte strings.
 *
 * Two layers. The lower layer (mr*, Bin2Big and kin) works inside a
 * big-number instance owned by its caller; the curve and key-agreement code
 * uses it. The upper layer (KoBn*) is the exported byte-string arithmetic:
 * each call runs in an instance of its own, for numbers of up to 512 bytes.
 *
 * A number is (pointer, u32 length), big-endian, leading zero bytes allowed.
 * Results are written right-aligned into exactly the stated width, with
 * leading zero bytes where the value is shorter. */
#pragma once

#include <ko/base.h>
#include <openssl/bn.h>

/* Largest operand of the upper layer, in bytes (4096 bits). */
#define KO_BN_MAX_BYTES 512u

/* A big-number instance: the working storage of a chain of computations.
 * It lives on its owner's stack; u4Error records the first failure inside
 * it (memory), which the owner checks after the work. */
typedef struct BlkBnInstanceTag {
    BN_CTX *pCtx;
    u32 u4MaxBytes; /* operand limit the instance was made for */
    u32 u4Error;    /* 0, or the first result code of a failure inside */
} BlkBnInstanceTag;

KO_BEGIN_DECLS

/* Instance set-up and tear-down (0 or 0xE0600002). */
KO_API u32 mrBnInstanceInit(BlkBnInstanceTag *instance, u32 u4MaxBytes);
KO_API void mrBnInstanceFinal(BlkBnInstanceTag *instance);

/* Conversions and numbers inside an instance. */
KO_API BIGNUM *BigNew(BlkBnInstanceTag *instance);
KO_API void Bin2Big(BlkBnInstanceTag *instance, const u8 *bytes, u32 length, BIGNUM *big);
/* The number as exactly length bytes, right-aligned; returns length, or 0
 * (output zeroed) when the number does not fit. */
KO_API u32 Big2Bin(BlkBnInstanceTag *instance, const BIGNUM *big, u32 length, u8 *bytes);
/* Clears the output, then writes the number right-aligned when it fits and
 * otherwise its low length bytes. */
KO_API void Big2BinWithTruncation(BlkBnInstanceTag *instance, const BIGNUM *big, u32 length,
                                  u8 *bytes);
KO_API void BigFree(BIGNUM **big);
/* A uniform number in [0, bound) from OpenSSL's private generator. */
KO_API void BigGetRand(BlkBnInstanceTag *instance, const BIGNUM *bound, BIGNUM *big);

KO_API u32 mrBnIsZero(const u8 *bytes, u32 length);
KO_API u32 mrBnGetRealLen(BlkBnInstanceTag *instance, const BIGNUM *big);

/* Lower-layer arithmetic; the returns are those documented per function. */
KO_API u32 mrBnAdd(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out);
KO_API u32 mrBnSub(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out);
KO_API u32 mrBnMul(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out);
KO_API u32 mrBnDiv(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *quotient, u8 *remainder);
KO_API u32 mrBnMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *n, u32 nLen,
                   u8 *out);
KO_API u32 mrBnAddMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out);
/* (a - b) mod n, non-negative also when a < b. */
KO_API u32 mrBnSubMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out);
KO_API u32 mrBnMulMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out);
KO_API u32 mrBnExpMod(BlkBnInstanceTag *instance, const u8 *base, u32 baseLen, const u8 *exponent,
                      u32 exponentLen, const u8 *n, u32 nLen, u8 *out);
/* 0, or 7 (nothing written) when a has no inverse modulo n. */
KO_API u32 mrBnInvMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *n, u32 nLen,
                      u8 *out);
/* Extended Euclid for coprime a and b: x = a^-1 mod b and y = b^-1 mod a,
 * each coefficient reduced into [0, other operand), so a·x ≡ 1 (mod b) and
 * b·y ≡ 1 (mod a); where an operand is 0 or 1 the pair is (1, 0) or (0, 1).
 * g = 1. 0, or 7 (nothing written) when gcd(a, b) != 1. */
KO_API u32 mrBnGCD(BlkBnInstanceTag *instance, const u8 *a, const u8 *b, u32 length, u8 *x, u8 *y,
                   u8 *g);
KO_API u32 mrBnXor(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out);
KO_API int mrBnCmp(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen);

/* Upper layer: result codes (0xE0600007 for refused arguments, 0xE0600002
 * when the instance ran out of memory). */
KO_API u32 KoBnAdd(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *carry, u8 *out);
KO_API u32 KoBnAddNum(const u8 *a, u32 aLen, u32 u4Value, u8 *carry, u8 *out);
KO_API u32 KoBnSub(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *borrow, u8 *out);
KO_API u32 KoBnSubNum(const u8 *a, u32 aLen, u32 u4Value, u8 *borrow, u8 *out);
KO_API u32 KoBnMul(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *out);
KO_API u32 KoBnMulNum(const u8 *a, u32 aLen, u32 u4Value, u8 *out);
KO_API u32 KoBnDiv(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *quotient, u8 *remainder);
KO_API u32 KoBnDivNum(const u8 *a, u32 aLen, u32 u4Value, u8 *quotient, u8 *remainder);
KO_API u32 KoBnMod(const u8 *a, u32 aLen, const u8 *n, u32 nLen, u8 *out);
KO_API u32 KoBnAddMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out);
KO_API u32 KoBnSubMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out);
KO_API u32 KoBnMulMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out);
KO_API u32 KoBnExpMod(const u8 *base, u32 baseLen, const u8 *exponent, u32 exponentLen, const u8 *n,
                      u32 nLen, u8 *out);
KO_API u32 KoBnInvMod(const u8 *a, u32 aLen, const u8 *n, u32 nLen, u8 *out);
KO_API u32 KoBnGCD(const u8 *a, const u8 *b, u32 length, u8 *x, u8 *y, u8 *g);
KO_API u32 KoBnXor(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *out);
KO_API u32 KoBnIsZero(const u8 *a, u32 aLen);
KO_API int KoBnCmp(const u8 *a, u32 aLen, const u8 *b, u32 bLen);

KO_END_DECLS
