/* SM4 block engines: the portable one and the GFNI ones picked by CPU features. */
#pragma once

#include <stddef.h>

#include "ko/base.h"

namespace ko {
namespace sm4 {

/* Runs `blocks` whole blocks through the 32 rounds of `rk` (encryption or
 * decryption by the order of the round keys); `in` may equal `out`. */
using EcbFn = void (*)(const u32 rk[32], const u8 *in, u8 *out, size_t blocks);

/* The engines, in the order of preference; null where the CPU lacks them. */
enum class Engine { Portable, GfniAvx2, GfniAvx512 };

/* Picks an engine for the calls that follow; false (and no change) when the
 * CPU cannot run it. Tests use this to check every engine the CPU has. */
bool SelectEngine(Engine e);
/* The engine picked at start-up from the CPU's features. */
Engine BestEngine();

/* A key schedule kept by a caller that runs many pieces under one key, and
 * a run of whole blocks (`length` a multiple of 16) with it on the best
 * engine; `iv` (CBC only) may be null for zeros, `in` may equal `out`. */
void ExpandKey(const u8 key[16], u32 rk[32], bool decrypt);
void Crypt(const u32 rk[32], const u8 *iv, const u8 *in, u8 *out, u32 length, bool cbc,
           bool decrypt);

void EcbGfniAvx2(const u32 rk[32], const u8 *in, u8 *out, size_t blocks);
void EcbGfniAvx512(const u32 rk[32], const u8 *in, u8 *out, size_t blocks);
bool HasGfniAvx2();
bool HasGfniAvx512();

} // namespace sm4
} // namespace ko
