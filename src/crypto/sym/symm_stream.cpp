/* Streaming block-cipher context: input in pieces of any length, ECB, CBC,
 * CFB or OFB, optional PKCS#5 padding. The unfinished block is kept between calls, the
 * CBC chaining value is carried from piece to piece, and with padding the
 * last block is held back while decrypting so the final call can strip it.
 * Every block of work goes through the one-shot ECB/CBC calls, straight
 * between the caller's buffers; only the partial block is copied. SM4 and
 * AES are keyed once per direction rather than on every piece: what that
 * keeps (SM4's round keys, AES's EVP context) sits in the same heap block
 * right after the record, whose size and offsets stay as they are, and is
 * wiped and freed with it on release. */
#include <stddef.h>
#include <string.h>

#include "ko/cipher.h"
#include "ko/out_buffer.h"
#include "aes_evp.h"
#include "ko/runtime.h"
#include "sm4_fast.h"

struct BlkSymmCipherCtxTag;
typedef u32 (*PFN_KoBlockCipher)(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, const u8 *in,
                                 u32 length, u32 encrypt);

struct BlkSymmCipherCtxTag {
    u32 m_u4CallerWord; /* stored, not interpreted */
    PFN_KoBlockCipher m_pfnBlock;
    u32 m_u4AlgId;
    u32 m_u4BlockSize;
    u32 m_u4Mode;    /* KO_SYMM_MODE_ECB, _CBC, _CFB or _OFB */
    u32 m_u4Padding; /* 1 PKCS#5 */
    u8 m_abKey[64];
    u32 m_u4KeyLen; /* the IV length when an IV was given */
    u8 m_abIv[64];  /* chaining value (CFB, OFB: the feedback register) for the next block */
    u8 m_abBuf[64]; /* unfinished (or, decrypting with padding, held-back) input */
    u32 m_u4BufCount;
};

static_assert(offsetof(BlkSymmCipherCtxTag, m_pfnBlock) == 8, "block function at 8");
static_assert(offsetof(BlkSymmCipherCtxTag, m_abKey) == 32, "key at 32");
static_assert(offsetof(BlkSymmCipherCtxTag, m_abIv) == 100, "IV at 100");
static_assert(offsetof(BlkSymmCipherCtxTag, m_u4BufCount) == 228, "count at 228");
static_assert(sizeof(BlkSymmCipherCtxTag) == 232, "record size");

namespace {

/* Inputs from here on make an output length beyond 32 bits. */
constexpr u64 kMaxAskedInput = 1ull << 33;

/* What a context keeps beyond its record: the SM4 round keys of each
 * direction once it has been used in that direction; for AES, an EVP
 * context keyed for the direction last used. */
struct Keyed {
    u32 ready[2]; /* [0] encryption, [1] decryption */
    u32 rk[2][32];
    EVP_CIPHER_CTX *evp;
    const EVP_CIPHER *cipher;
    u32 evpDir;      /* 0 not keyed, 1 encryption, 2 decryption */
    u32 pieces;      /* pieces run before the EVP context was made */
    u32 chainKnown;  /* CBC: evpChain is the EVP context's chaining value */
    u8 evpChain[16]; /* the last ciphertext block it ran */
};

struct StreamBlock {
    BlkSymmCipherCtxTag rec; /* first: the context handed out is its address */
    Keyed keyed;
};

static_assert(offsetof(StreamBlock, rec) == 0 && offsetof(StreamBlock, keyed) >= 232,
              "the record first, unchanged");

Keyed &KeyedOf(BlkSymmCipherCtxTag *ctx) { return reinterpret_cast<StreamBlock *>(ctx)->keyed; }

/* The size rules of the one-shot ECB and CBC calls for a piece of whole
 * 16-byte blocks: true when the piece may run; otherwise *rc is the answer
 * (0 after a size query). */
bool PieceRuns(u8 *out, u32 *ioLength, const u8 *in, u32 length, u32 *rc)
{
    if (in == nullptr || ioLength == nullptr || length == 0) {
        *rc = KO_R_INVALID_ARG;
        return false;
    }
    if (length % 16 != 0) {
        *rc = KO_R_TOO_SMALL;
        return false;
    }
    return ko::OutBuffer(out, ioLength).Room(length, rc);
}

bool IsEcbOrCbc(const BlkSymmCipherCtxTag *ctx)
{
    return ctx->m_u4Mode == KO_SYMM_MODE_ECB || ctx->m_u4Mode == KO_SYMM_MODE_CBC;
}

bool IsFeedback(const BlkSymmCipherCtxTag *ctx)
{
    return ctx->m_u4Mode == KO_SYMM_MODE_CFB || ctx->m_u4Mode == KO_SYMM_MODE_OFB;
}

/* One CFB or OFB block of n bytes (n below the block size only for the last
 * one): the keystream is the encryption of the feedback register, which CFB
 * refills with the ciphertext and OFB with the keystream. Both directions
 * encrypt, and each input byte is read before its output byte is written,
 * so the output may be the input. */
u32 FeedbackXor(BlkSymmCipherCtxTag *ctx, const u8 *in, u8 *out, u32 n, bool encrypt)
{
    const u32 B = ctx->m_u4BlockSize;
    u8 stream[64];
    u32 len = B;
    const u32 rc = KoSymmEncEcb(ctx->m_u4AlgId, ctx->m_abKey, ctx->m_abIv, B, stream, &len);
    if (rc == KO_R_OK) {
        for (u32 i = 0; i < n; i++) {
            const u8 c = in[i];
            const u8 o = static_cast<u8>(c ^ stream[i]);
            out[i] = o;
            if (ctx->m_u4Mode == KO_SYMM_MODE_CFB)
                ctx->m_abIv[i] = encrypt ? o : c;
        }
        if (ctx->m_u4Mode == KO_SYMM_MODE_OFB)
            memcpy(ctx->m_abIv, stream, B);
    }
    KoMemSafeClear(stream, sizeof stream);
    return rc;
}

/* Whole CFB or OFB blocks, by the size rules of the other modes' pieces. */
u32 FeedbackBlocks(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, const u8 *in, u32 length,
                   bool encrypt)
{
    const u32 B = ctx->m_u4BlockSize;
    if (in == nullptr || ioLength == nullptr || length == 0)
        return KO_R_INVALID_ARG;
    if (length % B != 0)
        return KO_R_TOO_SMALL;
    u32 rc;
    if (!ko::OutBuffer(out, ioLength).Room(length, &rc))
        return rc;
    for (u32 off = 0; off < length; off += B) {
        rc = FeedbackXor(ctx, in + off, out + off, B, encrypt);
        if (rc != KO_R_OK)
            return rc;
    }
    *ioLength = length;
    return KO_R_OK;
}

/* SM4 pieces on the context's own round keys. */
u32 Sm4Keyed(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, const u8 *in, u32 length,
             bool encrypt)
{
    u32 rc;
    if (!PieceRuns(out, ioLength, in, length, &rc))
        return rc;
    Keyed &k = KeyedOf(ctx);
    const int d = encrypt ? 0 : 1;
    if (!k.ready[d]) {
        ko::sm4::ExpandKey(ctx->m_abKey, k.rk[d], !encrypt);
        k.ready[d] = 1;
    }
    const bool cbc = ctx->m_u4Mode == KO_SYMM_MODE_CBC;
    ko::sm4::Crypt(k.rk[d], cbc ? ctx->m_abIv : nullptr, in, out, length, cbc, !encrypt);
    *ioLength = length;
    return KO_R_OK;
}

bool IsAes(u32 algId)
{
    return algId == KO_SYMM_AES128 || algId == KO_SYMM_AES192 || algId == KO_SYMM_AES256;
}

/* AES pieces on the context's own EVP context. The first piece of a
 * context goes through the one-shot call instead (a message in one piece
 * then needs no EVP context of its own); false when no EVP context can be
 * had, so the caller falls back to the one-shot call too. */
bool AesKeyed(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, const u8 *in, u32 length,
              bool encrypt, u32 *rc)
{
    Keyed &k = KeyedOf(ctx);
    if (k.evp == nullptr && k.pieces++ == 0)
        return false;
    if (!PieceRuns(out, ioLength, in, length, rc))
        return true;
    const bool cbc = ctx->m_u4Mode == KO_SYMM_MODE_CBC;
    if (k.evp == nullptr) {
        u32 keyLen = 0;
        KoSymmGetInfo(ctx->m_u4AlgId, nullptr, &keyLen);
        k.cipher = ko::aes::Cipher(keyLen, cbc);
        if (k.cipher == nullptr || (k.evp = EVP_CIPHER_CTX_new()) == nullptr)
            return false;
    }
    const u32 dir = encrypt ? 1 : 2;
    const u8 *iv = cbc ? ctx->m_abIv : nullptr;
    bool ok;
    if (k.evpDir != dir) {
        ok = EVP_CipherInit_ex2(k.evp, k.cipher, ctx->m_abKey, iv, encrypt ? 1 : 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(k.evp, 0) == 1;
    } else {
        /* Same key and direction: only the chaining value is set again,
         * unless the context already holds it (the pieces of a stream run
         * one after another). */
        ok = iv == nullptr || (k.chainKnown && memcmp(k.evpChain, iv, 16) == 0) ||
             EVP_CipherInit_ex2(k.evp, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1;
    }
    k.evpDir = ok ? dir : 0;
    k.chainKnown = 0;
    /* Decrypting in place overwrites the last ciphertext block: take it now. */
    u8 last[16];
    if (cbc)
        memcpy(last, in + length - 16, 16);
    /* EVP counts in int: hand over at most 1 GiB at a time. */
    for (u32 off = 0; ok && off < length;) {
        const int piece = (int)(length - off < (1u << 30) ? length - off : (1u << 30));
        int produced = 0;
        ok = EVP_CipherUpdate(k.evp, out + off, &produced, in + off, piece) == 1 &&
             produced == piece;
        off += (u32)piece;
    }
    if (!ok) {
        k.evpDir = 0;
        *rc = KO_FAIL(KO_R_BAD_DATA);
        return true;
    }
    if (cbc) {
        memcpy(k.evpChain, encrypt ? out + length - 16 : last, 16);
        k.chainKnown = 1;
    }
    *ioLength = length;
    *rc = KO_R_OK;
    return true;
}

/* A heap work buffer that is wiped and freed on every path. */
struct WorkBuffer {
    void *p = nullptr;
    u32 size = 0;
    u32 Alloc(u32 n)
    {
        size = n;
        return KoMemAlloc(&p, nullptr, n) == KO_R_OK && p != nullptr ? KO_R_OK : KO_R_NO_MEMORY;
    }
    u8 *data() { return static_cast<u8 *>(p); }
    ~WorkBuffer()
    {
        if (p) {
            KoMemSafeClear(p, size);
            KoMemFree(&p);
        }
    }
};

/* Checks PKCS#5 padding of one decrypted block: 1..B bytes, all of value n. */
bool PaddingLength(const u8 *block, u32 blockSize, u32 *padLen)
{
    u32 v = block[blockSize - 1];
    if (v == 0 || v > blockSize)
        return false;
    for (u32 i = blockSize - v; i < blockSize; i++)
        if (block[i] != v)
            return false;
    *padLen = v;
    return true;
}

/* Two-call room check: a size query or a short buffer ends the call with
 * *rc and the needed length. */
bool LacksRoom(u8 *out, u32 *ioLength, u32 needed, u32 *rc)
{
    return !ko::OutBuffer(out, ioLength).Room(needed, rc);
}

/* Both final steps: without padding only an empty buffer may remain, and
 * nothing is written; CFB and OFB end with the short block they hold. True
 * when the call ends here with *rc. */
bool EndsWithoutPadding(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, u32 encrypt, u32 *rc)
{
    if (ctx->m_u4Padding)
        return false;
    const u32 n = ctx->m_u4BufCount;
    if (n != 0 && IsFeedback(ctx)) {
        if (LacksRoom(out, ioLength, n, rc))
            return true;
        *rc = FeedbackXor(ctx, ctx->m_abBuf, out, n, encrypt != 0);
        if (*rc != KO_R_OK) {
            *rc = KO_FAIL(*rc);
            return true;
        }
        KoMemSafeClear(ctx->m_abBuf, sizeof ctx->m_abBuf);
        ctx->m_u4BufCount = 0;
        *ioLength = n;
    } else if (n != 0) {
        *rc = KO_FAIL(KO_R_TOO_SMALL);
    } else {
        *ioLength = 0;
        *rc = KO_R_OK;
    }
    return true;
}

} // namespace

static u32 KoIntegrateBlockCipher(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength, const u8 *in,
                                  u32 length, u32 encrypt)
{
    if (ctx->m_u4AlgId == KO_SYMM_SM4 && IsEcbOrCbc(ctx))
        return Sm4Keyed(ctx, out, ioLength, in, length, encrypt != 0);
    u32 rc;
    if (IsAes(ctx->m_u4AlgId) && IsEcbOrCbc(ctx) &&
        AesKeyed(ctx, out, ioLength, in, length, encrypt != 0, &rc))
        return rc;
    switch (ctx->m_u4Mode) {
    case KO_SYMM_MODE_CFB:
    case KO_SYMM_MODE_OFB:
        return FeedbackBlocks(ctx, out, ioLength, in, length, encrypt != 0);
    case KO_SYMM_MODE_ECB:
        return encrypt ? KoSymmEncEcb(ctx->m_u4AlgId, ctx->m_abKey, in, length, out, ioLength)
                       : KoSymmDecEcb(ctx->m_u4AlgId, ctx->m_abKey, in, length, out, ioLength);
    case KO_SYMM_MODE_CBC:
        return encrypt ? KoSymmEncCbc(ctx->m_u4AlgId, ctx->m_abKey, ctx->m_abIv, in, length, out,
                                      ioLength)
                       : KoSymmDecCbc(ctx->m_u4AlgId, ctx->m_abKey, ctx->m_abIv, in, length, out,
                                      ioLength);
    default:
        return KO_R_INVALID_ARG;
    }
}

static u32 CipherPaddingPkcs5(u32 blockSize, const u8 *data, u32 length, u8 *out, u32 *ioLength)
{
    const u32 n = blockSize - length % blockSize;
    const u32 padded = length + n;
    u32 rc;
    if (LacksRoom(out, ioLength, padded, &rc))
        return rc;
    if (length)
        memmove(out, data, length);
    memset(out + length, (int)n, n);
    *ioLength = padded;
    return KO_R_OK;
}

extern "C" {

u32 KoSymmCipherInit(u32 callerWord, u32 algId, u32 blockSize, const u8 *key, u32 keyLen,
                     const u8 *iv, u32 ivLen, u32 mode, u32 padding, BlkSymmCipherCtxTag **ctx)
{
    if (algId == KO_SYMM_RC4) {
        return KO_FAIL(KO_R_UNSUPPORTED);
    }
    u32 idBlock = 0, idKey = 0;
    u32 rc = KoSymmGetInfo(algId, &idBlock, &idKey);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    if (ctx == nullptr || key == nullptr || blockSize > 64 || blockSize != idBlock || keyLen > 64 ||
        keyLen != idKey || (iv != nullptr && ivLen > 64) ||
        (mode != KO_SYMM_MODE_ECB && mode != KO_SYMM_MODE_CBC && mode != KO_SYMM_MODE_CFB &&
         mode != KO_SYMM_MODE_OFB)) {
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    void *block = nullptr;
    if (KoMemAlloc(&block, nullptr, sizeof(StreamBlock)) != KO_R_OK || block == nullptr) {
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    BlkSymmCipherCtxTag *c = static_cast<BlkSymmCipherCtxTag *>(block);
    c->m_u4CallerWord = callerWord;
    c->m_pfnBlock = KoIntegrateBlockCipher;
    c->m_u4AlgId = algId;
    c->m_u4BlockSize = blockSize;
    c->m_u4Mode = mode;
    c->m_u4Padding = padding ? 1 : 0;
    memcpy(c->m_abKey, key, keyLen);
    c->m_u4KeyLen = keyLen;
    if (iv != nullptr) {
        memcpy(c->m_abIv, iv, ivLen); /* a shorter IV is zero-extended */
        c->m_u4KeyLen = ivLen;
    }
    *ctx = c;
    return KO_R_OK;
}

u32 KoSymmCipherUpdate(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength, const u8 *in,
                       u32 inLen)
{
    if (ctx == nullptr || ioLength == nullptr || in == nullptr || inLen == 0)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize, b = ctx->m_u4BufCount;
    const u64 t64 = (u64)b + inLen;
    if (t64 > 0xFFFFFFFFu)
        return KO_R_INVALID_ARG;
    const u32 t = (u32)t64, r = t % B;
    const bool holdBack = !encrypt && ctx->m_u4Padding;

    u32 keep; /* input bytes that stay in the buffer */
    if (holdBack) {
        if (t <= B) {
            *ioLength = 0;
            if (out != nullptr) {
                memcpy(ctx->m_abBuf + b, in, inLen);
                ctx->m_u4BufCount = t;
            }
            return KO_R_OK;
        }
        keep = r ? r : B;
    } else {
        keep = r;
    }
    const u32 n = t - keep;
    if (out == nullptr) {
        *ioLength = n;
        return KO_R_OK;
    }
    if (!holdBack) {
        if (*ioLength < n) {
            *ioLength = n;
            return KO_R_BUFFER_TOO_SMALL;
        }
        if (n == 0) {
            memcpy(ctx->m_abBuf + b, in, inLen);
            ctx->m_u4BufCount = t;
            *ioLength = 0;
            return KO_R_OK;
        }
    }

    if (holdBack && *ioLength < n) {
        *ioLength = n;
        return KO_R_BUFFER_TOO_SMALL;
    }
    /* An output overlapping the input would overwrite input not yet read
     * (and an outside SSF33/SM1 implementation need not work in place): work
     * from a copy then. Our own ciphers run exactly in place, which is the
     * case when nothing was buffered and the output is the input. */
    const bool inPlace =
        out == in && b == 0 && ctx->m_u4AlgId != KO_SYMM_SSF33 && ctx->m_u4AlgId != KO_SYMM_SM1;
    WorkBuffer copy;
    if (!inPlace && out < in + inLen && in < out + n) {
        if (copy.Alloc(inLen) != KO_R_OK)
            return KO_FAIL(KO_R_NO_MEMORY);
        memcpy(copy.data(), in, inLen);
        in = copy.data();
    }
    const bool cbc = ctx->m_u4Mode == KO_SYMM_MODE_CBC;
    u32 rc, len;
    u32 used = 0; /* input bytes consumed */
    if (b != 0) {
        /* Complete the buffered block and run it alone. */
        used = B - b;
        memcpy(ctx->m_abBuf + b, in, used);
        len = B;
        rc = ctx->m_pfnBlock(ctx, out, &len, ctx->m_abBuf, B, encrypt);
        if (rc != KO_R_OK)
            return KO_FAIL(rc);
        if (cbc)
            memcpy(ctx->m_abIv, encrypt ? out : ctx->m_abBuf, B);
    }
    const u32 rest = n - (b != 0 ? B : 0);
    if (rest != 0) {
        /* Whole blocks straight from the caller's input to its output. */
        len = rest;
        /* Decrypting in place overwrites the last ciphertext block, the
         * next chaining value: take it first. */
        u8 nextIv[64];
        if (cbc && !encrypt)
            memcpy(nextIv, in + used + rest - B, B);
        rc = ctx->m_pfnBlock(ctx, out + (n - rest), &len, in + used, rest, encrypt);
        if (rc != KO_R_OK)
            return KO_FAIL(rc);
        if (cbc)
            memcpy(ctx->m_abIv, encrypt ? out + n - B : nextIv, B);
    }
    memcpy(ctx->m_abBuf, in + (inLen - keep), keep);
    ctx->m_u4BufCount = keep;
    *ioLength = n;
    return KO_R_OK;
}

u32 KoSymCipherEncryptFinal(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength)
{
    if (ctx == nullptr || ioLength == nullptr)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize;
    u32 rc;
    if (EndsWithoutPadding(ctx, out, ioLength, 1, &rc))
        return rc;
    if (LacksRoom(out, ioLength, B, &rc))
        return rc;
    u8 block[64];
    u32 len = sizeof block;
    rc = CipherPaddingPkcs5(B, ctx->m_abBuf, ctx->m_u4BufCount, block, &len);
    if (rc == KO_R_OK)
        rc = ctx->m_pfnBlock(ctx, out, ioLength, block, B, 1);
    KoMemSafeClear(block, B); /* only one block was written */
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

u32 KoSymCipherDecryptFinal(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength)
{
    if (ctx == nullptr || ioLength == nullptr)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize;
    u32 rc;
    if (EndsWithoutPadding(ctx, out, ioLength, 0, &rc))
        return rc;
    if (ctx->m_u4BufCount != B)
        return KO_FAIL(KO_R_TOO_SMALL);
    if (LacksRoom(out, ioLength, B, &rc))
        return rc;
    u8 block[64];
    u32 len = B;
    u32 pad = 0;
    rc = ctx->m_pfnBlock(ctx, block, &len, ctx->m_abBuf, B, 0);
    if (rc == KO_R_OK && !PaddingLength(block, B, &pad))
        rc = KO_R_TOO_SMALL;
    if (rc == KO_R_OK)
        rc = KoGetReturnData(block, B - pad, out, ioLength);
    KoMemSafeClear(block, B);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

u32 KoSymmCipherFinal(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength)
{
    return encrypt ? KoSymCipherEncryptFinal(ctx, out, ioLength)
                   : KoSymCipherDecryptFinal(ctx, out, ioLength);
}

u32 KoSymCipherEncryptGetOutLen(BlkSymmCipherCtxTag *ctx, u32 *outLength, u64 inLen, u32 final)
{
    if (ctx == nullptr || outLength == nullptr)
        return KO_R_INVALID_ARG;
    /* An answer this large cannot fit the 32-bit out length; refusing it
     * here also keeps the sum below from wrapping. */
    if (inLen >= kMaxAskedInput)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize;
    /* Counted wide: the buffered bytes plus an input near 4 GiB, or the
     * padding block on top, must not wrap into a small answer. */
    const u64 t = (u64)ctx->m_u4BufCount + inLen, w = t - t % B;
    u64 size;
    if (!final) {
        size = w;
    } else if (ctx->m_u4Padding) {
        size = w + B;
    } else if (IsFeedback(ctx)) {
        size = t; /* the short last block too */
    } else {
        if (t % B != 0)
            return KO_R_TOO_SMALL;
        size = w;
    }
    if (size > 0xFFFFFFFFu)
        return KO_R_INVALID_ARG;
    *outLength = (u32)size;
    return KO_R_OK;
}

u32 KoSymCipherDecryptGetOutLen(BlkSymmCipherCtxTag *ctx, u32 *outLength, u64 inLen, u32 final)
{
    if (ctx == nullptr || outLength == nullptr)
        return KO_R_INVALID_ARG;
    if (inLen >= kMaxAskedInput)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize;
    const u64 t = (u64)ctx->m_u4BufCount + inLen, w = t - t % B;
    u64 size;
    if (final && !ctx->m_u4Padding && IsFeedback(ctx)) {
        size = t; /* the short last block too */
    } else if (final) {
        if (t % B != 0)
            return KO_R_TOO_SMALL;
        size = w;
    } else if (ctx->m_u4Padding && t % B == 0 && w > B) {
        size = w - B; /* the block held back */
    } else {
        size = w;
    }
    if (size > 0xFFFFFFFFu)
        return KO_R_INVALID_ARG;
    *outLength = (u32)size;
    return KO_R_OK;
}

u32 KoSymmCipherOperation(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength,
                          const u8 *in, u32 inLen)
{
    if (ctx == nullptr || in == nullptr || ioLength == nullptr || inLen == 0)
        return KO_R_INVALID_ARG;
    const u32 B = ctx->m_u4BlockSize;
    if (!ctx->m_u4Padding && IsFeedback(ctx) && inLen % B != 0) {
        /* Whole blocks, then the short last one. */
        u32 rc;
        if (LacksRoom(out, ioLength, inLen, &rc))
            return rc;
        const u32 whole = inLen - inLen % B;
        u32 len = whole;
        if (whole != 0 && (rc = ctx->m_pfnBlock(ctx, out, &len, in, whole, encrypt)) != KO_R_OK)
            return KO_FAIL(rc);
        rc = FeedbackXor(ctx, in + whole, out + whole, inLen - whole, encrypt != 0);
        if (rc != KO_R_OK)
            return KO_FAIL(rc);
        *ioLength = inLen;
        return KO_R_OK;
    }
    if (!ctx->m_u4Padding) {
        if (inLen % B != 0)
            return KO_R_TOO_SMALL;
        return ctx->m_pfnBlock(ctx, out, ioLength, in, inLen, encrypt);
    }
    if (encrypt) {
        const u64 size = (u64)B * (inLen / B + 1);
        if (size > 0xFFFFFFFFu)
            return KO_R_INVALID_ARG;
        u32 rc;
        if (LacksRoom(out, ioLength, (u32)size, &rc))
            return rc;
        WorkBuffer work;
        if (work.Alloc((u32)size) != KO_R_OK)
            return KO_FAIL(KO_R_NO_MEMORY);
        u32 len = (u32)size;
        rc = CipherPaddingPkcs5(B, in, inLen, work.data(), &len);
        if (rc == KO_R_OK)
            rc = ctx->m_pfnBlock(ctx, out, ioLength, work.data(), len, 1);
        if (rc != KO_R_OK)
            return KO_FAIL(rc);
        return KO_R_OK;
    }
    if (inLen % B != 0)
        return KO_R_TOO_SMALL;
    u32 rc;
    if (LacksRoom(out, ioLength, inLen, &rc))
        return rc;
    WorkBuffer work;
    if (work.Alloc(inLen) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);
    u32 len = inLen;
    rc = ctx->m_pfnBlock(ctx, work.data(), &len, in, inLen, 0);
    u32 pad = 0;
    if (rc == KO_R_OK && !PaddingLength(work.data() + inLen - B, B, &pad))
        rc = KO_R_TOO_SMALL;
    if (rc == KO_R_OK)
        rc = KoGetReturnData(work.data(), inLen - pad, out, ioLength);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

u32 KoSymmCipherRelease(BlkSymmCipherCtxTag *ctx)
{
    if (ctx == nullptr)
        return KO_R_OK;
    KoMemSafeClear(ctx, sizeof *ctx);
    Keyed &k = KeyedOf(ctx);
    for (int d = 0; d < 2; d++)
        if (k.ready[d])
            KoMemSafeClear(k.rk[d], sizeof k.rk[d]);
    EVP_CIPHER_CTX_free(k.evp); /* clears its key schedule */
    void *block = ctx;
    KoMemFree(&block);
    return KO_R_OK;
}

} // extern "C"
