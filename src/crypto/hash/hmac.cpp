/* HMAC (RFC 2104) over every hashing id, piecewise and one-shot. The pad
 * length is the hash's block size (SHA-3 and Keccak use their rates). */
#include <string.h>

#include "ko/hash.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"

// Computes a keyed digest as H(opad || H(ipad || message)) with a hash chosen by id. The context
// is just two running hashes: Init feeds each of them one block of padded key, Update extends the
// inner one, and Final hashes the inner digest into the outer one. The order is therefore Init,
// updates, Final, Release; Init also calls Release to undo a failed start. KoHmac needs no context
// from the caller and makes the two passes over pad and data through temporary hash contexts.
struct BlkHmacCtxTag {
    BlkHashCtxTag *m_pInner;
    BlkHashCtxTag *m_pOuter;
};

namespace {

// Sizes the pad and prepared-key arrays on the stack; both functions that build pads refuse a
// larger block before anything is written to them.
const u32 kMaxPad = 256; /* largest block size is 144 */

} // namespace

/* Key of at most one block: itself; longer: its digest; absent: empty. */
static u32 HmacKeyConvert(const u8 *key, u32 keyLen, u32 hashAlgId, u32 blockSize, u8 *out,
                          u32 *ioLength)
{
    // On entry ioLength holds the room in out, on return the length of the converted key, which
    // tells MakePads where the zero fill begins.
    if (out == nullptr || ioLength == nullptr)
        return KO_R_INVALID_ARG;
    if (key == nullptr || keyLen == 0) {
        *ioLength = 0;
        return KO_R_OK;
    }
    u32 rc;
    // Strictly longer: with a 64-byte block a 64-byte key is used as it stands, while 65 bytes are
    // replaced by their digest, 32 bytes for SHA-256.
    if (keyLen > blockSize) {
        u8 digest[KO_HASH_MAX_DIGEST_LEN];
        u32 n = KoHashData(hashAlgId, key, keyLen, digest);
        rc = n == 0 ? KO_R_INVALID_ARG : KoGetReturnData(digest, n, out, ioLength);
        // The digest now serves as the key, so its stack copy is wiped whatever the outcome.
        KoMemSafeClear(digest, sizeof digest);
    } else {
        rc = KoGetReturnData(key, keyLen, out, ioLength);
    }
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

/* Digest of pad || message through a temporary context. */
static u32 Hmac2Msg(u32 hashAlgId, const u8 *pad, u32 padLen, const u8 *msg, u32 msgLen, u8 *out)
{
    BlkHashCtxTag *ctx = nullptr;
    KO_TRY(KoHashInit(&ctx, nullptr, hashAlgId));
    u32 rc = KoHashUpdate(ctx, pad, padLen);
    if (rc == KO_R_OK)
        rc = KoHashUpdate(ctx, msg, msgLen);
    if (rc == KO_R_OK)
        rc = KoHashFinal(ctx, out);
    // Reached after a failed update or final too, since the context lives for this one digest
    // only.
    KoHashRelease(ctx);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

/* Prepares the key and writes both pads of blockSize bytes. */
static u32 MakePads(const u8 *key, u32 keyLen, u32 hashAlgId, u32 blockSize, u8 *ipad, u8 *opad)
{
    u8 prepared[kMaxPad];
    u32 preparedLen = sizeof prepared;
    u32 rc = HmacKeyConvert(key, keyLen, hashAlgId, blockSize, prepared, &preparedLen);
    if (rc == KO_R_OK) {
        for (u32 i = 0; i < blockSize; i++) {
            // Bytes past the converted key count as zero: with a 20-byte key and a 64-byte block,
            // positions 20 to 63 hold plain 0x36 and 0x5C.
            u8 k = i < preparedLen ? prepared[i] : 0;
            ipad[i] = k ^ 0x36;
            opad[i] = k ^ 0x5C;
        }
    }
    /* A converted key is at most a block (or a digest) long. */
    KoMemSafeClear(prepared, rc == KO_R_OK ? preparedLen : (u32)sizeof prepared);
    return rc;
}

extern "C" {

u32 KoHmacInit(u32 hashAlgId, const u8 *startValue, const u8 *key, u32 keyLen, BlkHmacCtxTag **ctx)
{
    if (ctx == nullptr)
        return KO_R_INVALID_ARG;
    void *block = nullptr;
    if (KoMemAlloc(&block, nullptr, sizeof(BlkHmacCtxTag)) != 0 || block == nullptr)
        return KO_FAIL(KO_R_NO_MEMORY);
    BlkHmacCtxTag *h = static_cast<BlkHmacCtxTag *>(block);
    u8 ipad[kMaxPad], opad[kMaxPad];
    u32 blockSize = 0;
    u32 rc = KoHashInit(&h->m_pInner, startValue, hashAlgId);
    if (rc == KO_R_OK)
        rc = KoHashInit(&h->m_pOuter, startValue, hashAlgId);
    if (rc == KO_R_OK)
        rc = KoHashGetInfo(h->m_pInner, &blockSize, nullptr, nullptr);
    // Has to come before MakePads, which writes blockSize bytes into arrays of kMaxPad.
    if (rc == KO_R_OK && blockSize > kMaxPad)
        rc = KO_R_INVALID_ARG;
    if (rc == KO_R_OK)
        rc = MakePads(key, keyLen, hashAlgId, blockSize, ipad, opad);
    if (rc == KO_R_OK)
        rc = KoHashUpdate(h->m_pInner, ipad, blockSize);
    if (rc == KO_R_OK)
        rc = KoHashUpdate(h->m_pOuter, opad, blockSize);
    /* The pads were written only up to the block size. */
    const u32 padUsed = blockSize <= kMaxPad ? blockSize : 0;
    KoMemSafeClear(ipad, padUsed);
    KoMemSafeClear(opad, padUsed);
    if (rc != KO_R_OK) {
        // *ctx has not been written at this point, so the caller is not handed a pointer to the
        // freed block.
        KoHmacRelease(h);
        return KO_FAIL(rc);
    }
    *ctx = h;
    return KO_R_OK;
}

u32 KoHmacUpdate(BlkHmacCtxTag *ctx, const u8 *data, u32 length)
{
    if (ctx == nullptr || data == nullptr)
        return KO_R_INVALID_ARG;
    return KoHashUpdate(ctx->m_pInner, data, length);
}

u32 KoHmacFinal(BlkHmacCtxTag *ctx, u8 *out, u32 *ioLength)
{
    if (ctx == nullptr || ioLength == nullptr)
        return KO_R_INVALID_ARG;
    u32 digestLen = 0;
    KO_TRY(KoHashGetInfo(ctx->m_pInner, nullptr, nullptr, &digestLen));
    {
        // Checked before either hash is finalised: when the room does not suffice, room carries
        // the return code and the running hashes stay as they were for another call.
        u32 room;
        if (!ko::OutBuffer(out, ioLength).Room(digestLen, &room))
            return room;
    }
    u8 inner[KO_HASH_MAX_DIGEST_LEN], mac[KO_HASH_MAX_DIGEST_LEN];
    u32 rc = KoHashFinal(ctx->m_pInner, inner);
    // The outer hash already took opad in KoHmacInit, so the inner digest completes its input.
    if (rc == KO_R_OK)
        rc = KoHashUpdate(ctx->m_pOuter, inner, digestLen);
    if (rc == KO_R_OK)
        rc = KoHashFinal(ctx->m_pOuter, mac);
    if (rc == KO_R_OK)
        rc = KoGetReturnData(mac, digestLen, out, ioLength);
    const u32 used = digestLen < sizeof inner ? digestLen : (u32)sizeof inner;
    KoMemSafeClear(inner, used);
    KoMemSafeClear(mac, used);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

u32 KoHmacOperation(BlkHmacCtxTag *ctx, const u8 *data, u32 length, u8 *out, u32 *ioLength)
{
    // A null out skips the update, so a first call without a buffer does not absorb the data, and
    // repeating it with one hashes the data once.
    if (out != nullptr) {
        u32 rc = KoHmacUpdate(ctx, data, length);
        if (rc != KO_R_OK)
            return rc;
    }
    return KoHmacFinal(ctx, out, ioLength);
}

u32 KoHmacRelease(BlkHmacCtxTag *ctx)
{
    if (ctx == nullptr)
        return KO_R_OK;
    if (ctx->m_pInner)
        KoHashRelease(ctx->m_pInner);
    if (ctx->m_pOuter)
        KoHashRelease(ctx->m_pOuter);
    void *block = ctx;
    KoMemFree(&block);
    return KO_R_OK;
}

u32 KoHmac(u32 hashAlgId, const u8 *key, u32 keyLen, const u8 *data, u32 dataLen, u8 *out,
           u32 *ioLength)
{
    // Holds for calls without an output buffer as well: data and a non-zero dataLen are required
    // even then.
    if (dataLen == 0 || data == nullptr || ioLength == nullptr)
        return KO_R_INVALID_ARG;
    u32 blockSize = 0, digestLen = 0;
    KO_TRY(KoHashGetParam(hashAlgId, &blockSize, nullptr, &digestLen));
    {
        u32 room;
        if (!ko::OutBuffer(out, ioLength).Room(digestLen, &room))
            return room;
    }
    if (blockSize > kMaxPad)
        return KO_R_INVALID_ARG;
    u8 ipad[kMaxPad], opad[kMaxPad];
    u8 inner[KO_HASH_MAX_DIGEST_LEN], mac[KO_HASH_MAX_DIGEST_LEN];
    u32 rc = MakePads(key, keyLen, hashAlgId, blockSize, ipad, opad);
    if (rc == KO_R_OK)
        rc = Hmac2Msg(hashAlgId, ipad, blockSize, data, dataLen, inner);
    // The second pass sees the raw inner digest as its message, which is why the digest length is
    // needed before any hashing starts.
    if (rc == KO_R_OK)
        rc = Hmac2Msg(hashAlgId, opad, blockSize, inner, digestLen, mac);
    if (rc == KO_R_OK)
        rc = KoGetReturnData(mac, digestLen, out, ioLength);
    /* Only a block of each pad and a digest of each result were written. */
    KoMemSafeClear(ipad, blockSize);
    KoMemSafeClear(opad, blockSize);
    KoMemSafeClear(inner, digestLen);
    KoMemSafeClear(mac, digestLen);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

} // extern "C"
