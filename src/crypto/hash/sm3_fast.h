/* SM3 compression engines: the portable one and the vector ones picked by
 * CPU features at start-up. */
#pragma once

#include <stddef.h>

#include "ko/base.h"

namespace ko {
namespace sm3 {

/* Runs `blocks` 64-byte blocks at `p` through the compression function,
 * chaining value V. */
using CompressFn = void (*)(u32 V[8], const u8 *p, size_t blocks);

/* The engines, in the order of preference. */
enum class Engine { Portable, Avx2, Avx512 };

/* Picks an engine for the calls that follow; false (and no change) when the
 * CPU cannot run it. Tests use this to check every engine the CPU has. */
bool SelectEngine(Engine e);
/* The engine picked at start-up from the CPU's features. */
Engine BestEngine();

void CompressPortable(u32 V[8], const u8 *p, size_t blocks);
void CompressAvx2(u32 V[8], const u8 *p, size_t blocks);
void CompressAvx512(u32 V[8], const u8 *p, size_t blocks);
bool HasAvx2();
bool HasAvx512();

} // namespace sm3
} // namespace ko
