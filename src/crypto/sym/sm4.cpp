/* SM4 (GB/T 32907). Where the CPU has GFNI, ECB and CBC decryption run on
 * many blocks at once in constant time (sm4_gfni.cpp). The portable engine
 * uses T-tables that merge the S-box and the linear map L, so a round is four
 * lookups and XORs; ECB and CBC decryption there work on four blocks at a time
 * to keep the lookups of independent blocks in flight. CBC encryption chains
 * block to block and stays on the portable engine. */
#include <string.h>

#include <atomic>

#include "common/bytes.h"
#include "ko/cipher.h"
#include "ko/wipe.h"
#include "sm4_fast.h"

namespace {

constexpr u8 kSbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48};

constexpr u32 kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr u32 Rotl(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr u32 L(u32 b) { return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24); }

/* The key schedule's own tables: the S-box merged with its linear map L',
 * and the constants CK (one spare zero so the last round may read ahead). */
constexpr u32 Lk(u32 b) { return b ^ Rotl(b, 13) ^ Rotl(b, 23); }

struct Sm4Tables {
    u32 t[4][256];
    u32 k[4][256];
    u32 ck[33];
    constexpr Sm4Tables() : t(), k(), ck()
    {
        for (int x = 0; x < 256; x++) {
            for (int j = 0; j < 4; j++) {
                t[j][x] = L((u32)kSbox[x] << (24 - 8 * j));
                k[j][x] = Lk((u32)kSbox[x] << (24 - 8 * j));
            }
        }
        for (int i = 0; i < 32; i++)
            for (int j = 0; j < 4; j++)
                ck[i] = (ck[i] << 8) | (u32)(((4 * i + j) * 7) & 0xFF);
    }
};

alignas(64) constexpr Sm4Tables kT{};

inline u32 T(u32 x)
{
    return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^
           kT.t[3][x & 0xFF];
}

inline u32 Tk(u32 x)
{
    return kT.k[0][x >> 24] ^ kT.k[1][(x >> 16) & 0xFF] ^ kT.k[2][(x >> 8) & 0xFF] ^
           kT.k[3][x & 0xFF];
}

/* Round keys: 32 words in the order of use. Each round's word is
 * K[i+4] = K[i] ^ T'(K[i+1] ^ K[i+2] ^ K[i+3] ^ CK[i]); the input of the next
 * round is formed as (K[i] ^ K[i+2] ^ K[i+3] ^ CK[i+1]) ^ T'(...), whose
 * first part is ready before the lookups end, so only one XOR follows them
 * on the chain from round to round. */
void KeySchedule(const u8 key[16], u32 rk[32], bool decrypt)
{
    u32 k0 = ko::LoadBe32(key) ^ kFk[0], k1 = ko::LoadBe32(key + 4) ^ kFk[1];
    u32 k2 = ko::LoadBe32(key + 8) ^ kFk[2], k3 = ko::LoadBe32(key + 12) ^ kFk[3];
    u32 a = k1 ^ k2 ^ k3 ^ kT.ck[0];
    for (int i = 0; i < 32; i++) {
        const u32 q = k0 ^ k2 ^ k3 ^ kT.ck[i + 1];
        const u32 t = Tk(a);
        const u32 k4 = k0 ^ t;
        a = q ^ t;
        rk[decrypt ? 31 - i : i] = k4;
        k0 = k1;
        k1 = k2;
        k2 = k3;
        k3 = k4;
    }
}

/* N blocks through the 32 rounds, word-interleaved. */
template <int N>
inline void Crypt(const u32 rk[32], u32 (&x)[N][4])
{
    for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 8
        for (int b = 0; b < N; b++)
            x[b][0] ^= T(x[b][1] ^ x[b][2] ^ x[b][3] ^ rk[r]);
#pragma GCC unroll 8
        for (int b = 0; b < N; b++)
            x[b][1] ^= T(x[b][2] ^ x[b][3] ^ x[b][0] ^ rk[r + 1]);
#pragma GCC unroll 8
        for (int b = 0; b < N; b++)
            x[b][2] ^= T(x[b][3] ^ x[b][0] ^ x[b][1] ^ rk[r + 2]);
#pragma GCC unroll 8
        for (int b = 0; b < N; b++)
            x[b][3] ^= T(x[b][0] ^ x[b][1] ^ x[b][2] ^ rk[r + 3]);
    }
}

template <int N>
inline void Load(u32 (&x)[N][4], const u8 *in)
{
    for (int b = 0; b < N; b++)
        for (int w = 0; w < 4; w++)
            x[b][w] = ko::LoadBe32(in + 16 * b + 4 * w);
}

/* The output words come in reverse order (R of the standard). */
template <int N>
inline void Store(u8 *out, const u32 (&x)[N][4])
{
    for (int b = 0; b < N; b++)
        for (int w = 0; w < 4; w++)
            ko::StoreBe32(out + 16 * b + 4 * w, x[b][3 - w]);
}

template <int N>
void EcbBlocks(const u32 rk[32], const u8 *in, u8 *out)
{
    u32 x[N][4];
    Load(x, in);
    Crypt<N>(rk, x);
    Store(out, x);
}

/* Whole groups of four, then the rest as one group of one to three. */
void Ecb(const u32 rk[32], const u8 *in, u8 *out, u32 length)
{
    u32 off = 0;
    for (; off + 64 <= length; off += 64)
        EcbBlocks<4>(rk, in + off, out + off);
    switch ((length - off) / 16) {
    case 3:
        EcbBlocks<3>(rk, in + off, out + off);
        break;
    case 2:
        EcbBlocks<2>(rk, in + off, out + off);
        break;
    case 1:
        EcbBlocks<1>(rk, in + off, out + off);
        break;
    }
}

/* CBC encryption is one chain of rounds from the first block to the last, so
 * its speed is the latency of a round. A round makes
 * X[i+4] = X[i] ^ T(X[i+1] ^ X[i+2] ^ X[i+3] ^ rk[i]); the input of the next
 * one is formed as (X[i] ^ X[i+2] ^ X[i+3] ^ rk[i+1]) ^ T(...), whose first
 * part is ready before the lookups end, so only one XOR follows them on the
 * chain. Lookups here are in tables, as in any serial software SM4: the
 * parallel engines gain nothing on a chain. */

/* Hides a value from the optimiser, which would otherwise split the early
 * part of the next input back into the chain after the lookups. */
#define KO_SM4_EARLY(v) asm("" : "+r"(v))

/* Kept out of line: the chain wants every register to itself. */
__attribute__((noinline)) void CbcEncrypt(const u32 rk[32], const u8 *iv, const u8 *in, u8 *out,
                                          u32 length)
{
    u32 c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    if (iv) {
        c0 = ko::LoadBe32(iv);
        c1 = ko::LoadBe32(iv + 4);
        c2 = ko::LoadBe32(iv + 8);
        c3 = ko::LoadBe32(iv + 12);
    }
    for (u32 off = 0; off < length; off += 16) {
        u32 x0 = ko::LoadBe32(in + off) ^ c0, x1 = ko::LoadBe32(in + off + 4) ^ c1;
        u32 x2 = ko::LoadBe32(in + off + 8) ^ c2, x3 = ko::LoadBe32(in + off + 12) ^ c3;
        u32 a = x1 ^ x2 ^ x3 ^ rk[0];
        for (int r = 0; r < 32; r += 4) {
            u32 q = x0 ^ x2 ^ x3 ^ rk[r + 1];
            KO_SM4_EARLY(q);
            u32 t = T(a);
            x0 ^= t;
            a = q ^ t;
            q = x1 ^ x3 ^ x0 ^ rk[r + 2];
            KO_SM4_EARLY(q);
            t = T(a);
            x1 ^= t;
            a = q ^ t;
            q = x2 ^ x0 ^ x1 ^ rk[r + 3];
            KO_SM4_EARLY(q);
            t = T(a);
            x2 ^= t;
            a = q ^ t;
            /* After the last round this input (read with rk[0]) goes unused. */
            q = x3 ^ x1 ^ x2 ^ rk[(r + 4) & 31];
            KO_SM4_EARLY(q);
            t = T(a);
            x3 ^= t;
            a = q ^ t;
        }
        /* The output words come in reverse order. */
        c0 = x3;
        c1 = x2;
        c2 = x1;
        c3 = x0;
        ko::StoreBe32(out + off, c0);
        ko::StoreBe32(out + off + 4, c1);
        ko::StoreBe32(out + off + 8, c2);
        ko::StoreBe32(out + off + 12, c3);
    }
}

#undef KO_SM4_EARLY

template <int N>
inline void CbcDecryptBlocks(const u32 rk[32], u32 (&chain)[4], const u8 *in, u8 *out)
{
    u32 x[N][4];
    Load(x, in); /* every ciphertext word is read before anything is written */
    u32 prev[N][4];
    for (int b = 0; b < N; b++)
        for (int w = 0; w < 4; w++)
            prev[b][w] = b == 0 ? chain[w] : x[b - 1][w];
    for (int w = 0; w < 4; w++)
        chain[w] = x[N - 1][w];
    Crypt<N>(rk, x);
    for (int b = 0; b < N; b++)
        for (int w = 0; w < 4; w++)
            ko::StoreBe32(out + 16 * b + 4 * w, x[b][3 - w] ^ prev[b][w]);
}

void CbcDecrypt(const u32 rk[32], const u8 *iv, const u8 *in, u8 *out, u32 length)
{
    u32 chain[4] = {0, 0, 0, 0};
    if (iv)
        for (int w = 0; w < 4; w++)
            chain[w] = ko::LoadBe32(iv + 4 * w);
    u32 off = 0;
    for (; off + 64 <= length; off += 64)
        CbcDecryptBlocks<4>(rk, chain, in + off, out + off);
    switch ((length - off) / 16) {
    case 3:
        CbcDecryptBlocks<3>(rk, chain, in + off, out + off);
        break;
    case 2:
        CbcDecryptBlocks<2>(rk, chain, in + off, out + off);
        break;
    case 1:
        CbcDecryptBlocks<1>(rk, chain, in + off, out + off);
        break;
    }
}

void EcbPortable(const u32 rk[32], const u8 *in, u8 *out, size_t blocks)
{
    Ecb(rk, in, out, (u32)(blocks * 16));
}

ko::sm4::EcbFn EngineFn(ko::sm4::Engine e)
{
    switch (e) {
    case ko::sm4::Engine::GfniAvx512:
        return ko::sm4::EcbGfniAvx512;
    case ko::sm4::Engine::GfniAvx2:
        return ko::sm4::EcbGfniAvx2;
    default:
        return EcbPortable;
    }
}

std::atomic<ko::sm4::EcbFn> &ActiveEngine()
{
    static std::atomic<ko::sm4::EcbFn> fn{EngineFn(ko::sm4::BestEngine())};
    return fn;
}

inline void Xor16(u8 *out, const u8 *a, const u8 *b)
{
    u64 x[2], y[2];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    memcpy(out, x, 16);
}

/* CBC decryption on a parallel engine: a run of blocks is decrypted as ECB
 * into a scratch buffer, then each is XORed with the ciphertext before it,
 * last block first, so that `in` may equal `out`. */
void CbcDecryptWide(ko::sm4::EcbFn ecb, const u32 rk[32], const u8 *iv, const u8 *in, u8 *out,
                    u32 length)
{
    alignas(64) u8 tmp[1024];
    u8 chain[16] = {0};
    if (iv)
        memcpy(chain, iv, 16);
    for (u32 off = 0; off < length;) {
        u32 n = length - off < sizeof tmp ? length - off : (u32)sizeof tmp;
        ecb(rk, in + off, tmp, n / 16);
        u8 next[16];
        memcpy(next, in + off + n - 16, 16);
        for (u32 b = n; b >= 32; b -= 16)
            Xor16(out + off + b - 16, tmp + b - 16, in + off + b - 32);
        Xor16(out + off, tmp, chain);
        memcpy(chain, next, 16);
        off += n;
    }
    /* Only the part of the scratch buffer the message reached held plaintext. */
    ko::Wipe(tmp, length < sizeof tmp ? length : sizeof tmp);
}

} // namespace

namespace ko {
namespace sm4 {

Engine BestEngine()
{
    if (HasGfniAvx512())
        return Engine::GfniAvx512;
    if (HasGfniAvx2())
        return Engine::GfniAvx2;
    return Engine::Portable;
}

bool SelectEngine(Engine e)
{
    if ((e == Engine::GfniAvx512 && !HasGfniAvx512()) || (e == Engine::GfniAvx2 && !HasGfniAvx2()))
        return false;
    ActiveEngine().store(EngineFn(e));
    return true;
}

} // namespace sm4
} // namespace ko

namespace ko {
namespace sm4 {

void ExpandKey(const u8 key[16], u32 rk[32], bool decrypt) { KeySchedule(key, rk, decrypt); }

void Crypt(const u32 rk[32], const u8 *iv, const u8 *in, u8 *out, u32 length, bool cbc,
           bool decrypt)
{
    EcbFn ecb = ActiveEngine().load(std::memory_order_relaxed);
    if (!cbc)
        ecb(rk, in, out, length / 16);
    else if (!decrypt)
        CbcEncrypt(rk, iv, in, out, length);
    else if (ecb == EcbPortable)
        CbcDecrypt(rk, iv, in, out, length);
    else
        CbcDecryptWide(ecb, rk, iv, in, out, length);
}

} // namespace sm4
} // namespace ko

extern "C" u32 mrSM4EncDec(const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                           u64 *outLength, u32 cbc, u32 decrypt)
{
    if (key == nullptr || in == nullptr || out == nullptr || length == 0 || length % 16 != 0)
        return 0;
    u32 rk[32];
    KeySchedule(key, rk, decrypt != 0);
    ko::sm4::Crypt(rk, iv, in, out, length, cbc != 0, decrypt != 0);
    ko::Wipe(rk, sizeof rk);
    if (outLength)
        *outLength = length;
    return 1;
}
