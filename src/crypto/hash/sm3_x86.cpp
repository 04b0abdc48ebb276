/* The vector SM3 engines (sm3_x86_64.inc, assembled once per instruction
 * set) and the CPU checks that pick them. */
#include "sm3_fast.h"

#if defined(__x86_64__) && defined(__ELF__)

extern "C" {
void ko_sm3_compress_avx2(u32 V[8], const u8 *p, size_t blocks);
void ko_sm3_compress_avx512(u32 V[8], const u8 *p, size_t blocks);
}

namespace ko {
namespace sm3 {

void CompressAvx2(u32 V[8], const u8 *p, size_t blocks) { ko_sm3_compress_avx2(V, p, blocks); }

void CompressAvx512(u32 V[8], const u8 *p, size_t blocks) { ko_sm3_compress_avx512(V, p, blocks); }

bool HasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
}

bool HasAvx512()
{
    __builtin_cpu_init();
    return HasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

} // namespace sm3
} // namespace ko

#else

namespace ko {
namespace sm3 {
void CompressAvx2(u32 *, const u8 *, size_t) {}
void CompressAvx512(u32 *, const u8 *, size_t) {}
bool HasAvx2() { return false; }
bool HasAvx512() { return false; }
} // namespace sm3
} // namespace ko

#endif
