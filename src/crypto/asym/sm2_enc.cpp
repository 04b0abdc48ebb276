// SM2 public-key encryption (GM/T 0003 part 4): one-shot, streaming, and
// decryption of both ciphertext orders; point encryption for other curves.
#include <ko/sm2.h>

#include <ko/out_buffer.h>
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <cstring>
#include <new>
#include <vector>

#include "ecc_internal.h"
#include "sm2_curve.h"

using namespace ko_asym;

namespace {

// Key stream of len bytes from x2||y2, counter from `counter`.
u32 KeyStream(const u8 *x2y2, u32 L, u32 counter, u32 len, u8 *out)
{
    if (len == 0)
        return KO_R_OK;
    // The KDF yields 32 bytes per counter value, which is why the counter has to be carried from
    // one piece of a message to the next.
    return mrSm3_KDF(x2y2, 2 * L, counter, len, out) == 0 ? KO_R_OK : KO_R_NO_MEMORY;
}

// Starts a message: draws k, writes C1 = k G, keeps (x2, y2) = k P.
u32 StartMessage(BlkEccCtxTag *ctx, const EC_POINT *P, const u8 *XY, BlkSm2EncCtxTag *sctx, u8 *c1)
{
    u8 xy[64];
    // Where Sm2Own holds, the key is read from XY and P may be null, since mrSM2EncEx builds P
    // only for the other branch. Both branches must leave C1 in c1 and the shared point in xy.
    if (Sm2Own(ctx)) {
        // C1 comes with the nonce from the pool.
        u8 kb[32];
        // Whoever knows k can compute k P from the public key and read the message, so the nonce
        // is wiped on every way out.
        ko::WipeOnExit wipeK(kb, sizeof kb);
        if (!Sm2DrawNonce(kb, c1))
            return KO_R_RANDOM_FAILED;
        if (!Sm2MulKey(kb, XY, xy)) {
            ko::Wipe(xy, sizeof xy);
            return KO_R_BAD_DATA;
        }
    } else {
        const KoCurveData *c = ctx->curve;
        BN_CTX *bc = ctx->inst.pCtx;
        BnFrame f(bc);
        BIGNUM *k = f.get();
        PointPtr C1(EC_POINT_new(c->group)), S(EC_POINT_new(c->group));
        if (k == nullptr || !C1 || !S)
            return KO_R_NO_MEMORY;
        BN_set_flags(k, BN_FLG_CONSTTIME);
        u32 rv = RandScalar(ctx, k);
        if (rv != KO_R_OK)
            return rv;
        // The first scalar of EC_POINT_mul goes with the generator and the second with the given
        // point, so these calls give k G and k P.
        if (!EC_POINT_mul(c->group, C1.get(), k, nullptr, nullptr, bc) ||
            !EC_POINT_mul(c->group, S.get(), nullptr, P, k, bc)) {
            ERR_clear_error();
            return KO_R_BAD_DATA;
        }
        rv = PointToBytes(ctx, C1.get(), c1);
        if (rv == KO_R_OK)
            rv = PointToBytes(ctx, S.get(), xy);
        if (rv != KO_R_OK)
            return rv;
    }
    memcpy(sctx->u1X2, xy, 32);
    memcpy(sctx->u1Y2, xy + 32, 32);
    ko::Wipe(xy, sizeof xy);
    // Counter values start at 1, as Sm2Decrypt also assumes. C3 is SM3(x2 || M || y2): x2 goes in
    // here, M piece by piece in mrSM2EncEx, and y2 with the final piece.
    sctx->u4Counter = 1;
    sctx->u4Started = 1;
    mrSm3_Init(&sctx->sm3);
    mrSm3_Update(&sctx->sm3, sctx->u1X2, 32);
    return KO_R_OK;
}

// C1||C2||C3 to C1||C3||C2 in place (or back), through a scratch copy.
u32 Reorder(u8 *buf, u32 total, bool toC3First)
{
    // total must be at least 96 (64 bytes of C1, 32 of C3), or c2Len wraps. With total = 100,
    // c2Len is 4: C3 moves from offset 68 to 64 and C2 from 64 to 96. The way back moves C2 from
    // 96 to 64 and C3 from 64 to 68.
    const u32 c2Len = total - 96;
    u8 *scratch = new (std::nothrow) u8[total];
    if (scratch == nullptr)
        return KO_R_NO_MEMORY;
    memcpy(scratch, buf, total);
    if (toC3First) { // from C1 C2 C3
        memcpy(buf + 64, scratch + 64 + c2Len, 32);
        memcpy(buf + 96, scratch + 64, c2Len);
    } else { // from C1 C3 C2
        memcpy(buf + 64, scratch + 96, c2Len);
        memcpy(buf + 64 + c2Len, scratch + 64, 32);
    }
    ko::Wipe(scratch, total);
    delete[] scratch;
    return KO_R_OK;
}

// SM2 decryption of C1||C3||C2 into a fresh buffer; nothing is returned on failure.
u32 Sm2Decrypt(BlkEccCtxTag *ctx, const u8 *d, const u8 *input, u32 inputLen,
               std::vector<u8> *plain)
{
    u8 xy[64];
    ko::WipeOnExit wipe(xy, sizeof xy);
    if (Sm2Own(ctx)) {
        // C1 off the curve or d C1 at infinity: no message.
        if (!Sm2MulPoint(d, input, xy))
            return KO_R_BAD_DATA;
    } else {
        const KoCurveData *c = ctx->curve;
        BN_CTX *bc = ctx->inst.pCtx;
        PointPtr C1(EC_POINT_new(c->group));
        BnFrame f(bc);
        BIGNUM *bd = f.get();
        if (!C1 || bd == nullptr)
            return KO_R_NO_MEMORY;
        if (Bin2Point(ctx, input, C1.get()) != KO_R_OK)
            return KO_R_BAD_DATA;
        BN_set_flags(bd, BN_FLG_CONSTTIME);
        BN_bin2bn(d, 32, bd);
        // d C1 = d k G = k P, the same point the sender derived.
        if (!EC_POINT_mul(c->group, C1.get(), nullptr, C1.get(), bd, bc)) {
            ERR_clear_error();
            return KO_R_BAD_DATA;
        }
        if (PointToBytes(ctx, C1.get(), xy) != KO_R_OK)
            return KO_R_BAD_DATA; // infinity
    }
    // mrEccDecrypt lets only inputs longer than 96 bytes through, so mLen is at least 1 and the
    // subtraction cannot wrap.
    const u32 mLen = inputLen - 96;
    std::vector<u8> m(mLen);
    u32 rv = KeyStream(xy, 32, 1, mLen, m.data());
    if (rv != KO_R_OK)
        return rv;
    // An all-zero key stream would leave C2 equal to the plaintext. For a message encrypted in one
    // call, mrSM2EncEx draws another k instead of sending that.
    if (mrBnIsZero(m.data(), mLen))
        return KO_R_BAD_DATA;
    const u8 *c2 = input + 96;
    for (u32 i = 0; i < mLen; ++i)
        m[i] ^= c2[i];
    BlkSm3CtxTag sm3;
    u8 c3[32];
    mrSm3_Init(&sm3);
    mrSm3_Update(&sm3, xy, 32);
    mrSm3_Update(&sm3, m.data(), mLen);
    mrSm3_Update(&sm3, xy + 32, 32);
    mrSm3_Final(&sm3, c3);
    // C3 covers both coordinates and the recovered text, so a wrong key, altered data or the other
    // order of C2 and C3 shows up here. The comparison takes the same time wherever the bytes
    // differ.
    if (CRYPTO_memcmp(c3, input + 64, 32) != 0) {
        ko::Wipe(m.data(), m.size());
        return KO_R_BAD_DATA;
    }
    plain->swap(m);
    return KO_R_OK;
}

// Decrypts C1||C2||C3 through a copy put into C1||C3||C2 order.
u32 DecryptC2Last(BlkEccCtxTag *ctx, const u8 *d, const u8 *input, u32 inputLen, u8 *output,
                  u32 *outputLen)
{
    std::vector<u8> copy(input, input + inputLen);
    u32 rv = Reorder(copy.data(), inputLen, true);
    if (rv == KO_R_OK)
        rv = mrEccDecrypt(ctx, d, copy.data(), inputLen, output, outputLen);
    return rv;
}

// The SM2 decryption entries: C1||C3||C2 and/or C1||C2||C3, in that order.
u32 Sm2DecryptEntry(const u8 *d, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen,
                    bool c3First, bool c2Last)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // Anything shorter than C1 and C3 together would make inputLen - 96 wrap below. Exactly 96
        // passes here and is refused by mrEccDecrypt.
        if (d == nullptr || input == nullptr || outputLen == nullptr || inputLen < 96)
            return KO_FAIL(KO_R_INVALID_ARG);
        u32 room;
        // When Room fails, room holds the result code to return, not a size.
        if (!ko::OutBuffer(output, outputLen).Room(inputLen - 96, &room))
            return room;
        Sm2Ctx ctx;
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u32 rv = KO_R_BAD_DATA;
        // A bare C1||C3 has no C2 whose place could differ.
        if (c3First || inputLen <= 96)
            rv = mrEccDecrypt(ctx.get(), d, input, inputLen, output, outputLen);
        // A failed first reading leaves output untouched, since mrEccDecrypt copies the text out
        // only after C3 has matched. The same buffer can therefore serve the second order, whose
        // result code then replaces the first.
        if (rv != KO_R_OK && c2Last && inputLen > 96)
            rv = DecryptC2Last(ctx.get(), d, input, inputLen, output, outputLen);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        return KO_R_OK;
    });
}

} // namespace

extern "C" {

// Encrypts one piece of a message; the outputs of successive calls, joined, are C1||C2||C3. sctx
// must be all zero before the first piece, and u4Started then makes later calls carry on with the
// stored point, counter and hash. *outputLen is written but not read, so the caller must supply
// room for inputLen bytes, plus 64 on the first piece and 32 on the final one. input must not
// overlap output, because the key stream is written there before input is read.
KO_API u32 mrSM2EncEx(BlkEccCtxTag *ctx, u8 *output, u32 *outputLen, const u8 *X, const u8 *Y,
                      u32 u4Final, BlkSm2EncCtxTag *sctx, const u8 *input, u32 inputLen)
{
    // A multiple of 64 ends on a 32-byte key stream block, so the next piece can begin with a
    // fresh counter value. Only the final piece may stop inside a block.
    if (!u4Final && inputLen % 64 != 0)
        return KO_R_INVALID_ARG;
    u8 XY[64];
    memcpy(XY, X, 32);
    memcpy(XY + 32, Y, 32);
    u32 rv = KoEccPointCheck(ctx, XY, 64);
    if (rv != KO_R_OK)
        return rv;
    PointPtr P;
    if (!Sm2Own(ctx)) {
        P.reset(EC_POINT_new(ctx->curve->group));
        if (!P)
            return KO_R_NO_MEMORY;
        if ((rv = Bin2Point(ctx, XY, P.get())) != KO_R_OK)
            return rv;
    }

    // Taken before the loop because StartMessage sets u4Started, while the test below must still
    // know that no earlier piece was sent.
    const bool first = sctx->u4Started == 0;
    u32 pos;
    for (;;) {
        pos = 0;
        if (sctx->u4Started == 0) {
            if ((rv = StartMessage(ctx, P.get(), XY, sctx, output)) != KO_R_OK)
                return rv;
            pos = 64;
        }
        u8 z[64];
        memcpy(z, sctx->u1X2, 32);
        memcpy(z + 32, sctx->u1Y2, 32);
        rv = KeyStream(z, 32, sctx->u4Counter, inputLen, output + pos);
        ko::Wipe(z, sizeof z);
        if (rv != KO_R_OK)
            return rv;
        // A whole message whose key stream is all zero takes another k.
        if (u4Final && first && mrBnIsZero(output + pos, inputLen)) {
            // With u4Started cleared, the next round runs StartMessage again and overwrites C1 in
            // output. That is possible only while no piece has been handed out, hence the test for
            // a first and final one.
            memset(sctx, 0, sizeof *sctx);
            continue;
        }
        break;
    }
    // A first piece of 128 bytes uses counter values 1 to 4 and leaves 5. The division drops a
    // remainder only on a final piece, after which no counter is needed.
    sctx->u4Counter += inputLen / 32;
    for (u32 i = 0; i < inputLen; ++i)
        output[pos + i] ^= input[i];
    if (inputLen != 0)
        mrSm3_Update(&sctx->sm3, input, inputLen);
    pos += inputLen;
    if (u4Final) {
        // y2 closes the hash, so C3 can be written only after the whole message has passed
        // through. The wipe of 64 bytes from u1X2 below relies on u1Y2 lying directly behind it.
        mrSm3_Update(&sctx->sm3, sctx->u1Y2, 32);
        mrSm3_Final(&sctx->sm3, output + pos);
        pos += 32;
        // The message is done: its shared point goes.
        ko::Wipe(sctx->u1X2, 64);
    }
    *outputLen = pos;
    return KO_R_OK;
}

KO_API u32 mrSM2Enc(BlkEccCtxTag *ctx, u8 *output, u32 *outputLen, const u8 *X, const u8 *Y,
                    const u8 *input, u32 inputLen)
{
    BlkSm2EncCtxTag sctx;
    memset(&sctx, 0, sizeof sctx);
    u32 rv = mrSM2EncEx(ctx, output, outputLen, X, Y, 1, &sctx, input, inputLen);
    ko::Wipe(&sctx, sizeof sctx);
    return rv;
}

// SM2 input is C1||C3||C2 and yields inputLen - 96 bytes; on other curves it is two points and
// yields one of 2 * L bytes. Room in output is not checked here, so the caller must have seen to
// it.
KO_API u32 mrEccDecrypt(BlkEccCtxTag *ctx, const u8 *d, const u8 *input, u32 inputLen, u8 *output,
                        u32 *outputLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const u32 L = ModLen(ctx);
        if (L == 0)
            return KO_R_ECC_NO_CURVE;
        if (IsSm2(ctx)) {
            if (inputLen <= 96)
                return KO_R_INVALID_ARG;
            std::vector<u8> m;
            u32 rv = Sm2Decrypt(ctx, d, input, inputLen, &m);
            if (rv != KO_R_OK)
                return rv;
            memcpy(output, m.data(), m.size());
            ko::Wipe(m.data(), m.size());
            *outputLen = inputLen - 96;
            return KO_R_OK;
        }
        // Point decryption: M = C2 - d C1.
        if (inputLen != 4 * L)
            return KO_R_INVALID_ARG;
        const KoCurveData *c = ctx->curve;
        BN_CTX *bc = ctx->inst.pCtx;
        PointPtr C1(EC_POINT_new(c->group)), C2(EC_POINT_new(c->group));
        BnFrame f(bc);
        BIGNUM *bd = f.get();
        if (!C1 || !C2 || bd == nullptr)
            return KO_R_NO_MEMORY;
        if (Bin2Point(ctx, input, C1.get()) != KO_R_OK ||
            Bin2Point(ctx, input + 2 * L, C2.get()) != KO_R_OK)
            return KO_R_BAD_DATA;
        BN_set_flags(bd, BN_FLG_CONSTTIME);
        BN_bin2bn(d, (int)L, bd);
        // Subtraction is done by negating d C1 and adding it: M + k P - d k G = M, because P = d
        // G.
        if (!EC_POINT_mul(c->group, C1.get(), nullptr, C1.get(), bd, bc) ||
            !EC_POINT_invert(c->group, C1.get(), bc) ||
            !EC_POINT_add(c->group, C2.get(), C2.get(), C1.get(), bc)) {
            ERR_clear_error();
            return KO_R_BAD_DATA;
        }
        u32 rv = PointToBytes(ctx, C2.get(), output);
        if (rv != KO_R_OK)
            return rv;
        *outputLen = 2 * L;
        return KO_R_OK;
    });
}

// On SM2 the result is put into C1||C3||C2, the order mrEccDecrypt reads, and is inputLen + 96
// bytes long. On other curves input must itself be an encoded curve point, since it is added to k
// P.
KO_API u32 mrEccEncrypt(BlkEccCtxTag *ctx, const u8 *XY, const u8 *input, u32 inputLen, u8 *output,
                        u32 *outputLen)
{
    const u32 L = ModLen(ctx);
    if (L == 0)
        return KO_R_ECC_NO_CURVE;
    if (IsSm2(ctx)) {
        if (inputLen == 0)
            return KO_R_INVALID_ARG;
        u32 rv = mrSM2Enc(ctx, output, outputLen, XY, XY + 32, input, inputLen);
        if (rv == KO_R_OK)
            rv = Reorder(output, *outputLen, true);
        return rv;
    }
    // Point encryption: C1 = k G, C2 = M + k P.
    if (inputLen != 2 * L)
        return KO_R_INVALID_ARG;
    const KoCurveData *c = ctx->curve;
    BN_CTX *bc = ctx->inst.pCtx;
    PointPtr P(EC_POINT_new(c->group)), M(EC_POINT_new(c->group)), C1(EC_POINT_new(c->group));
    BnFrame f(bc);
    BIGNUM *k = f.get();
    if (!P || !M || !C1 || k == nullptr)
        return KO_R_NO_MEMORY;
    if (Bin2Point(ctx, XY, P.get()) != KO_R_OK || Bin2Point(ctx, input, M.get()) != KO_R_OK)
        return KO_R_BAD_DATA;
    BN_set_flags(k, BN_FLG_CONSTTIME);
    u32 rv = RandScalar(ctx, k);
    if (rv != KO_R_OK)
        return rv;
    if (!EC_POINT_mul(c->group, C1.get(), k, nullptr, nullptr, bc) ||
        !EC_POINT_mul(c->group, P.get(), nullptr, P.get(), k, bc) ||
        !EC_POINT_add(c->group, M.get(), M.get(), P.get(), bc)) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    if ((rv = PointToBytes(ctx, C1.get(), output)) != KO_R_OK)
        return rv;
    if ((rv = PointToBytes(ctx, M.get(), output + 2 * L)) != KO_R_OK)
        return rv;
    *outputLen = 4 * L;
    return KO_R_OK;
}

KO_API u32 KoSm2EncWithMode(const u8 *X, const u8 *Y, const u8 *input, u32 inputLen, u8 *output,
                            u32 *outputLen, u32 u4Mode)
{
    // The largest inputLen allowed is 0xFFFFFF9F, for which needed is 0xFFFFFFFF; one byte more
    // would wrap the sum to 0.
    if ((u4Mode != KO_SM2_MODE_C1C2C3 && u4Mode != KO_SM2_MODE_C1C3C2) || X == nullptr ||
        Y == nullptr || input == nullptr || outputLen == nullptr || inputLen == 0 ||
        inputLen > 0xFFFFFFFFu - 96)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 needed = inputLen + 96;
    u32 room;
    if (!ko::OutBuffer(output, outputLen).Room(needed, &room))
        return room;
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u32 produced = 0;
    u32 rv = mrSM2Enc(ctx.get(), output, &produced, X, Y, input, inputLen);
    if (rv == KO_R_OK && u4Mode == KO_SM2_MODE_C1C3C2)
        rv = Reorder(output, produced, true);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *outputLen = produced;
    return KO_R_OK;
}

KO_API u32 KoSm2Enc(const u8 *X, const u8 *Y, const u8 *input, u32 inputLen, u8 *output,
                    u32 *outputLen)
{
    return KoSm2EncWithMode(X, Y, input, inputLen, output, outputLen, KO_SM2_MODE_C1C3C2);
}

// Streaming form of KoSm2Enc, except that its output stays in C1||C2||C3 order: C3 is known only
// at the end, when C2 has already been handed out.
KO_API u32 KoSm2EncEx(const u8 *X, const u8 *Y, u32 u4Final, BlkSm2EncCtxTag *ctx, const u8 *input,
                      u32 inputLen, u8 *output, u32 *outputLen)
{
    if (X == nullptr || Y == nullptr || ctx == nullptr || outputLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!u4Final && (input == nullptr || inputLen % 64 != 0))
        return KO_FAIL(KO_R_INVALID_ARG);
    if (inputLen > 0 && input == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A final call without data may close a stream that has begun, for instance one whose data
    // ended on a multiple of 64, but it cannot stand for a whole message.
    if (u4Final && inputLen == 0 && ctx->u4Started == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (inputLen > 0xFFFFFFFFu - 96)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A first piece of 64 bytes that is not final needs 128 bytes, and a final piece of 10 bytes
    // after it needs 42.
    const u32 needed = inputLen + (ctx->u4Started ? 0 : 64) + (u4Final ? 32 : 0);
    u32 room;
    if (!ko::OutBuffer(output, outputLen).Room(needed, &room))
        return room;
    Sm2Ctx ec;
    if (ec.status() != KO_R_OK)
        return KO_FAIL(ec.status());
    u32 rv = mrSM2EncEx(ec.get(), output, outputLen, X, Y, u4Final, ctx, input, inputLen);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoSm2DecWithMode(const u8 *d, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen,
                            u32 u4Mode)
{
    if (u4Mode != KO_SM2_MODE_C1C2C3 && u4Mode != KO_SM2_MODE_C1C3C2)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Exactly one of the two flags is true, so unlike KoSm2Dec this makes no second try in the
    // other order.
    return Sm2DecryptEntry(d, input, inputLen, output, outputLen, u4Mode == KO_SM2_MODE_C1C3C2,
                           u4Mode == KO_SM2_MODE_C1C2C3);
}

KO_API u32 KoSm2Dec(const u8 *d, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen)
{
    // C1||C3||C2 first; what is not that is read as C1||C2||C3.
    return Sm2DecryptEntry(d, input, inputLen, output, outputLen, true, true);
}

} // extern "C"
