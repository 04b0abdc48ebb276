// Byte-level helpers and the two-call output functions.
#include <string.h>

#include "ko/out_buffer.h"
#include "ko/runtime.h"

extern "C" {

// Copies, fills, compares, reverses and inverts byte ranges, and hands results to callers through
// a buffer with an in/out size. The memory helpers keep no state and work directly on the pointers
// they get; KoEndianConvert is built on KoMemRev. KoGetReturnCount and KoGetReturnString first ask
// ko::OutBuffer for room, return its status if there is none, and only then copy and commit;
// KoGetReturnData passes the whole job to Give.
KO_API u32 KoMemCpy(void *dst, u32 dstSize, const void *src, u32 length)
{
    if (length == 0)
        return KO_R_OK;
    if (!dst)
        return KO_R_INVALID_ARG;
    // A refused copy leaves zeros so no stale bytes pass for a result.
    if (!src) {
        memset(dst, 0, dstSize);
        return KO_R_BAD_DATA;
    }
    if (dstSize < length) {
        memset(dst, 0, dstSize);
        return KO_R_TOO_SMALL;
    }
    memmove(dst, src, length);
    return KO_R_OK;
}

KO_API void KoMemSet(void *buffer, u8 value, u32 length)
{
    if (!buffer || length == 0)
        return;
    // The volatile pointer keeps the compiler from dropping the writes as dead stores, even when
    // the buffer is not read again.
    volatile u8 *p = static_cast<volatile u8 *>(buffer);
    do {
        for (u32 i = 0; i < length; ++i)
            p[i] = value;
    } while (p[0] != value);
}

KO_API u32 KoMemCmpValue(const void *buffer, u32 value, u32 length)
{
    const u8 *p = static_cast<const u8 *>(buffer);
    // Only the low byte counts: 0x1FF is compared as 0xFF. An empty range matches and gives 0.
    const u8 v = static_cast<u8>(value);
    for (u32 i = 0; i < length; ++i)
        if (p[i] != v)
            return 0xFFFFFFFFu;
    return 0;
}

KO_API void KoMemRev(void *buffer, u32 length)
{
    if (!buffer || length < 2)
        return;
    u8 *p = static_cast<u8 *>(buffer);
    for (u32 i = 0, j = length - 1; i < j; ++i, --j) {
        u8 t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// The ranges must not overlap: reversing {1,2,3} onto itself gives {3,2,3}, because the first byte
// is overwritten before it is read. KoMemRev is the in-place form.
KO_API void KoMemRevCpy(const void *src, void *dst, u32 length)
{
    if (!src || !dst)
        return;
    const u8 *s = static_cast<const u8 *>(src);
    u8 *d = static_cast<u8 *>(dst);
    for (u32 i = 0; i < length; ++i)
        d[i] = s[length - 1 - i];
}

KO_API void KoMemXor(const void *src, void *dst, u32 length)
{
    if (!src || !dst)
        return;
    const u8 *s = static_cast<const u8 *>(src);
    u8 *d = static_cast<u8 *>(dst);
    for (u32 i = 0; i < length; ++i)
        d[i] ^= s[i];
}

KO_API void KoMemNeg(void *buffer, u32 length)
{
    if (!buffer)
        return;
    u8 *p = static_cast<u8 *>(buffer);
    for (u32 i = 0; i < length; ++i)
        p[i] = static_cast<u8>(~p[i]);
}

KO_API void *KoEndianConvert(void *data, u32 unit, u32 length)
{
    const u32 u = static_cast<u16>(unit); // the unit is a 16-bit quantity
    // The loop below needs whole units, so a length of 6 with unit 4 is refused before any byte
    // moves.
    if (u == 0 || !data || length == 0 || length % u != 0)
        return nullptr;
    if (u == 1)
        return data;
    u8 *p = static_cast<u8 *>(data);
    for (u32 off = 0; off < length; off += u)
        KoMemRev(p + off, u);
    return p + length;
}

// dst needs room for all of src and its NUL; "a/b\c" becomes "aAbAc".
KO_API void KoStringReplaceChar(const char *src, char *dst)
{
    if (!src || !dst)
        return;
    size_t i = 0;
    for (; src[i]; ++i)
        dst[i] = (src[i] == '/' || src[i] == '\\') ? 'A' : src[i];
    dst[i] = '\0';
}

// The two-call rule itself lives in ko::OutBuffer; these are its exported
// forms. Counts are compared as they are, so one rule serves elements too.
KO_API u32 KoGetReturnCount(const void *src, u32 count, void *dst, u32 *ioCount, u32 elemSize)
{
    ko::OutBuffer out(dst, ioCount);
    u32 rv;
    if (!out.Room(count, &rv))
        return rv;
    // Room was asked in elements but the copy needs bytes: 3 elements of 8 bytes make 24.
    const size_t bytes = static_cast<size_t>(count) * elemSize;
    if (bytes) {
        if (!src)
            return KO_R_INVALID_ARG;
        memmove(out.Data(), src, bytes);
    }
    return out.Commit(count);
}

KO_API u32 KoGetReturnData(const void *src, u32 length, void *dst, u32 *ioLength)
{
    return ko::OutBuffer(dst, ioLength).Give(src, length);
}

KO_API u32 KoGetReturnString(const void *src, u32 length, char *dst, u32 *ioSize)
{
    ko::OutBuffer out(dst, ioSize);
    u32 rv;
    // The needed size counts the NUL; computed wide so that it cannot wrap.
    if (!out.Room(static_cast<u64>(length) + 1, &rv))
        return rv;
    // An empty string may come with a null src; the NUL is still written and a size of 1
    // committed.
    if (length) {
        if (!src)
            return KO_R_INVALID_ARG;
        memmove(out.Data(), src, length);
    }
    out.Data()[length] = '\0';
    return out.Commit(static_cast<u64>(length) + 1);
}

} // extern "C"
