// Random bytes from the process-wide OpenSSL pool. Draws use the private
// generator, since keys and nonces come from here.
#include <openssl/rand.h>
#include <string.h>

#include "ko/runtime.h"

namespace {

// Fills caller buffers with random bytes and feeds extra material into OpenSSL's pool, working in
// pieces that fit an int. The Ko functions go through tinyRandBytesEx, which seeds the pool and
// then draws; KoGetRandNoZero afterwards redraws zero bytes singly, and KoGetRandCount uses
// single-byte draws to shuffle a sequence. No state is kept here between calls.
constexpr u32 kMaxPiece = 0x7FFFFFFFu; // OpenSSL takes int lengths

// Stops at the first piece that fails, so earlier pieces may already be filled when an error is
// returned.
u32 Draw(u8 *buffer, u32 length)
{
    while (length) {
        const u32 n = length > kMaxPiece ? kMaxPiece : length;
        if (RAND_priv_bytes(buffer, static_cast<int>(n)) != 1)
            return KO_FAIL(KO_R_RANDOM_FAILED);
        buffer += n;
        length -= n;
    }
    return KO_R_OK;
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void PutBE32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

} // namespace

extern "C" {

KO_API u32 tinyRandBytes(u8 *buffer, u32 length)
{
    if (!buffer || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Bytes that a failed draw never reaches read as zero, not as the buffer's old contents.
    memset(buffer, 0, length);
    return Draw(buffer, length);
}

KO_API u32 tinyRandBytesEx(u8 *buffer, u32 length)
{
    if (!buffer || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    memset(buffer, 0, length);
    // Process-specific material stirred in before the draw.
    u8 stir[48] = {0};
    for (int i = 0; i < 4; ++i)
        stir[i] = static_cast<u8>(KoOsGetTickCount() >> (24 - 8 * i));
    PutBE32(stir + 4, KoOsGetCurrentPid());
    PutBE32(stir + 8, static_cast<u32>(KoOsGetCurrentTid()));
    // Bytes 0 to 11 hold tick, pid and tid, 12 to 15 stay zero, and this draw fills 16 to 47.
    u32 r = Draw(stir + 16, 32);
    if (r == KO_R_OK)
        RAND_seed(stir, sizeof(stir));
    // Cleared before the result is checked, so the failure path wipes it too.
    KoMemSafeClear(stir, sizeof(stir));
    if (r != KO_R_OK)
        return r;
    return Draw(buffer, length);
}

KO_API u32 tinyRandSeed(const u8 *data, u32 length)
{
    if (!data || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    while (length) {
        const u32 n = length > kMaxPiece ? kMaxPiece : length;
        RAND_seed(data, static_cast<int>(n));
        data += n;
        length -= n;
    }
    return KO_R_OK;
}

KO_API u32 KoGetRand(void *buffer, u32 length)
{
    // An empty request succeeds here, whereas tinyRandBytesEx would report an invalid argument.
    if (!buffer || length == 0)
        return KO_R_OK;
    return tinyRandBytesEx(static_cast<u8 *>(buffer), length);
}

KO_API void KoGetRandNoZero(u8 *buffer, u32 length)
{
    if (!buffer || length == 0)
        return;
    if (tinyRandBytesEx(buffer, length) != KO_R_OK)
        return;
    for (u32 i = 0; i < length; ++i) {
        while (buffer[i] == 0) {
            // A failing pool leaves the zero in place; callers check.
            if (tinyRandBytes(buffer + i, 1) != KO_R_OK)
                return;
        }
    }
}

KO_API void KoGetRandCount(u8 *buffer, u32 count)
{
    // Only the low byte counts: 300 works as 44, and 256 becomes 0 and leaves the buffer
    // untouched.
    const u32 n = count & 0xFFu;
    if (!buffer || n == 0)
        return;
    u8 extra[16];
    if (tinyRandBytesEx(extra, sizeof(extra)) == KO_R_OK)
        tinyRandSeed(extra, sizeof(extra));
    KoMemSafeClear(extra, sizeof(extra));
    for (u32 i = 0; i < n; ++i)
        buffer[i] = static_cast<u8>(i + 1);
    // Fisher-Yates from the end: each pass fixes position i - 1 with one of the first i values, so
    // 1 to n each stay present exactly once. For i = 10 the limit is 250, and each remainder has
    // 25 byte values.
    for (u32 i = n; i >= 1; --i) {
        // Rejection sampling: bytes of the incomplete last run of i values
        // would favour the small remainders.
        const u32 limit = 256u - 256u % i;
        u8 b = 0;
        do {
            tinyRandBytes(&b, 1);
        } while (b >= limit);
        const u32 r = b % i;
        if (r != i - 1) {
            const u8 t = buffer[i - 1];
            buffer[i - 1] = buffer[r];
            buffer[r] = t;
        }
    }
}

} // extern "C"
