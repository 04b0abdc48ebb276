/* SM3 engines with a vectorised message expansion, one per instruction set
 * (AVX2 and BMI2; AVX-512VL adds one-instruction rotations and three-way
 * xors), and rounds arranged for a short dependency chain. A single message
 * is bound by the latency of its rounds, so the gain comes from taking the
 * expansion off the integer units and from shortening the chain. Each
 * function carries its own target, so the rest of the build stays portable
 * and the engine is chosen at run time. */
#include "sm3_fast.h"

#include "ko/wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace ko {
namespace sm3 {
namespace {

/* T_j <<< (j mod 32). */
constexpr u32 RotlC(u32 x, unsigned n)
{
    return n % 32 == 0 ? x : (x << n % 32) | (x >> (32 - n % 32));
}
struct TTable {
    u32 t[64];
    constexpr TTable() : t()
    {
        for (unsigned j = 0; j < 64; j++)
            t[j] = RotlC(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
    }
};
constexpr TTable kT;

#define SM3_X_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
/* Pins an intermediate into a register so the compiler keeps the order of
 * additions written below, which keeps the round's dependency chain short. */
#define SM3_X_PIN(x) __asm__("" : "+r"(x))

/* Each round keeps the new E as its two parts: T2 (TT2 of the round) and
 * PV = (T2 <<< 9) ^ (T2 <<< 17), E = T2 ^ PV. Splitting GG over those parts
 * lets it start before E itself is complete. */
#define SM3_X_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_X_FF1(x, y, z) ((((x) ^ (y)) & ((y) ^ (z))) ^ (y))
#define SM3_X_GG0(x, y, z)                                                                         \
    ({                                                                                             \
        u32 u_ = T2 ^ ((y) ^ (z));                                                                 \
        SM3_X_PIN(u_);                                                                             \
        u_ ^ PV;                                                                                   \
    })
#define SM3_X_GG1(x, y, z)                                                                         \
    ({                                                                                             \
        const u32 k_ = (y) ^ (z);                                                                  \
        u32 u_ = (T2 & k_) ^ (z);                                                                  \
        SM3_X_PIN(u_);                                                                             \
        u_ ^ (PV & k_);                                                                            \
    })

/* One round with the variable names rotated by the caller: the new A lands in
 * D, the new E in H. */
#define SM3_X_R(A, B, C, D, E, F, G, H, j, FF, GG)                                                 \
    do {                                                                                           \
        const u32 a12 = SM3_X_ROTL(A, 12);                                                         \
        u32 t_ = a12 + kT.t[j];                                                                    \
        SM3_X_PIN(t_);                                                                             \
        const u32 ss1 = SM3_X_ROTL(t_ + E, 7);                                                     \
        u32 x_ = GG(E, F, G) + (H + w[j]);                                                         \
        SM3_X_PIN(x_);                                                                             \
        const u32 tt2 = x_ + ss1;                                                                  \
        u32 d_ = (D + wp[j]) + FF(A, B, C);                                                        \
        SM3_X_PIN(d_);                                                                             \
        D = d_ + (ss1 ^ a12);                                                                      \
        B = SM3_X_ROTL(B, 9);                                                                      \
        F = SM3_X_ROTL(F, 19);                                                                     \
        PV = SM3_X_ROTL(tt2, 9) ^ SM3_X_ROTL(tt2, 17);                                             \
        T2 = tt2;                                                                                  \
        H = tt2 ^ PV;                                                                              \
    } while (0)

#define SM3_X_R4(j, FF, GG)                                                                        \
    do {                                                                                           \
        SM3_X_R(A, B, C, D, E, F, G, H, (j) + 0, FF, GG);                                          \
        SM3_X_R(D, A, B, C, H, E, F, G, (j) + 1, FF, GG);                                          \
        SM3_X_R(C, D, A, B, G, H, E, F, (j) + 2, FF, GG);                                          \
        SM3_X_R(B, C, D, A, F, G, H, E, (j) + 3, FF, GG);                                          \
    } while (0)

} // namespace

#define KO_SM3_FN CompressAvx2
#define KO_SM3_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define KO_SM3_VROTL(x, n) _mm_or_si128(_mm_slli_epi32((x), (n)), _mm_srli_epi32((x), 32 - (n)))
#define KO_SM3_VXOR3(a, b, c) _mm_xor_si128(_mm_xor_si128((a), (b)), (c))
#include "sm3_x86_rounds.h"
#undef KO_SM3_FN
#undef KO_SM3_TARGET
#undef KO_SM3_VROTL
#undef KO_SM3_VXOR3

#define KO_SM3_FN CompressAvx512
#define KO_SM3_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define KO_SM3_VROTL(x, n) _mm_rol_epi32((x), (n))
#define KO_SM3_VXOR3(a, b, c) _mm_ternarylogic_epi32((a), (b), (c), 0x96)
#include "sm3_x86_rounds.h"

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
