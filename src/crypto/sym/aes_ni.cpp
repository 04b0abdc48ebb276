/* AES (FIPS 197) with AES-NI: key expansion by aeskeygenassist, decryption
 * keys by aesimc, ECB and CBC block by block. Only these functions are
 * built for the instructions; they run where the processor reports them. */
#include "aes_ni.h"

#include <string.h>

#include "ko/runtime.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <wmmintrin.h>

namespace {

// Takes a raw key and whole blocks to finished output within one call. NiCrypt first checks the
// key length and the processor, then expands the key into an array on its stack, converts that
// array when decrypting, and has Run pass the blocks through it. The only state kept between calls
// is the cached processor check. A false return comes before any output is written, so the caller
// can still take another route.
#define KO_AESNI __attribute__((target("aes,sse2")))

// Three shift-and-XOR steps turn words a, b, c, d into a, a^b, a^b^c, a^b^c^d, the running XOR
// that the key schedule needs; assist then goes into all four.
KO_AESNI inline __m128i Spread(__m128i key, __m128i assist)
{
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// A macro because aeskeygenassist takes rcon as an immediate operand. 0xFF copies the top result
// word, rotated, substituted and XORed with rcon, to all four lanes.
#define KO_EXPAND128(i, rcon)                                                                      \
    rk[i] = Spread(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF))

KO_AESNI void Expand128(const u8 *key, __m128i rk[15])
{
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    KO_EXPAND128(1, 0x01);
    KO_EXPAND128(2, 0x02);
    KO_EXPAND128(3, 0x04);
    KO_EXPAND128(4, 0x08);
    KO_EXPAND128(5, 0x10);
    KO_EXPAND128(6, 0x20);
    KO_EXPAND128(7, 0x40);
    KO_EXPAND128(8, 0x80);
    // The constants double in GF(2^8): 0x80 doubled overflows and reduces to 0x1B, then 0x36.
    KO_EXPAND128(9, 0x1B);
    KO_EXPAND128(10, 0x36);
}

// Even round keys from the word rotation with rcon, odd ones from the
// substitution alone.
#define KO_EXPAND256(i, rcon)                                                                      \
    rk[i] =                                                                                        \
        Spread(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF));    \
    if (i + 1 < 15)                                                                                \
    rk[i + 1] = Spread(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xAA))

KO_AESNI void Expand256(const u8 *key, __m128i rk[15])
{
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
    KO_EXPAND256(2, 0x01);
    KO_EXPAND256(4, 0x02);
    KO_EXPAND256(6, 0x04);
    KO_EXPAND256(8, 0x08);
    KO_EXPAND256(10, 0x10);
    KO_EXPAND256(12, 0x20);
    // Fills rk[14], the last entry; the macro's bound check skips rk[15], which lies outside the
    // array.
    KO_EXPAND256(14, 0x40);
}

// length must be a multiple of 16, as a whole block is read at each step. For decryption rk must
// already have gone through DecryptionKeys.
KO_AESNI void Run(const __m128i *rk, int rounds, const u8 *iv, const u8 *in, u32 length, u8 *out,
                  bool cbc, bool decrypt)
{
    __m128i chain = cbc ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv)) : __m128i();
    for (u32 off = 0; off < length; off += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + off));
        __m128i x;
        if (decrypt) {
            x = _mm_xor_si128(block, rk[0]);
            for (int r = 1; r < rounds; ++r)
                x = _mm_aesdec_si128(x, rk[r]);
            x = _mm_aesdeclast_si128(x, rk[rounds]);
            if (cbc) {
                x = _mm_xor_si128(x, chain);
                // The ciphertext was loaded before the store below, so chaining also holds when in
                // equals out.
                chain = block;
            }
        } else {
            x = cbc ? _mm_xor_si128(block, chain) : block;
            x = _mm_xor_si128(x, rk[0]);
            for (int r = 1; r < rounds; ++r)
                x = _mm_aesenc_si128(x, rk[r]);
            x = _mm_aesenclast_si128(x, rk[rounds]);
            chain = x;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + off), x);
    }
}

// aesdec expects the keys in reverse order, with InvMixColumns applied to all but the first and
// last.
KO_AESNI void DecryptionKeys(__m128i rk[15], int rounds)
{
    // Reversing inside rk would overwrite keys still to be read, hence the copy.
    __m128i dk[15];
    dk[0] = rk[rounds];
    for (int r = 1; r < rounds; ++r)
        dk[r] = _mm_aesimc_si128(rk[rounds - r]);
    dk[rounds] = rk[0];
    for (int r = 0; r <= rounds; ++r)
        rk[r] = dk[r];
    KoMemSafeClear(dk, sizeof dk);
}

} // namespace

namespace ko {
namespace aes {

bool NiAvailable()
{
    // CPUID leaf 1: AES-NI is bit 25 of ECX, SSE2 bit 26 of EDX.
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 25)) != 0 &&
               (d & (1u << 26)) != 0;
    }();
    return have;
}

bool NiCrypt(const u8 *key, u32 keyLen, const u8 *iv, const u8 *in, u32 length, u8 *out, bool cbc,
             bool decrypt)
{
    if ((keyLen != 16 && keyLen != 32) || !NiAvailable())
        return false;
    static const u8 kZeroIv[16] = {0};
    __m128i rk[15];
    // Run uses rounds + 1 keys: 11 of the 15 slots for AES-128, all 15 for AES-256.
    const int rounds = keyLen == 16 ? 10 : 14;
    if (keyLen == 16)
        Expand128(key, rk);
    else
        Expand256(key, rk);
    if (decrypt)
        DecryptionKeys(rk, rounds);
    Run(rk, rounds, iv != nullptr ? iv : kZeroIv, in, length, out, cbc, decrypt);
    KoMemSafeClear(rk, sizeof rk);
    return true;
}

} // namespace aes
} // namespace ko

#else

namespace ko {
namespace aes {

bool NiAvailable() { return false; }
bool NiCrypt(const u8 *, u32, const u8 *, const u8 *, u32, u8 *, bool, bool) { return false; }

} // namespace aes
} // namespace ko

#endif
