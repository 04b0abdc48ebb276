/* Byte-order helpers shared across the cryptography library. */
#pragma once

#include <string.h>

#include "ko/base.h"

namespace ko {

// Rotates words and moves 32- and 64-bit integers between memory and a fixed byte order. The Be
// helpers swap bytes and the Le ones copy straight, so both need a little-endian host. Masked
// shift counts keep a rotation by 0 from shifting by the full width.
static inline u32 Rotl32(u32 x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
static inline u64 Rotl64(u64 x, unsigned n) { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }

// memcpy allows any alignment; bytes 01 02 03 04 load as 0x01020304.
static inline u32 LoadBe32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
static inline void StoreBe32(u8 *p, u32 v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
static inline u64 LoadBe64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
static inline void StoreBe64(u8 *p, u64 v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
static inline u32 LoadLe32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
static inline void StoreLe32(u8 *p, u32 v) { memcpy(p, &v, 4); }
static inline u64 LoadLe64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
static inline void StoreLe64(u8 *p, u64 v) { memcpy(p, &v, 8); }

} // namespace ko
