/* DES (FIPS 46-3) and triple DES EDE (SP 800-67), ECB and outer CBC.
 * S-boxes and P are merged into eight 64-entry tables, and the initial and
 * final permutations run byte by byte through lookup tables; all tables are
 * built once from the standard's permutation lists. */
#include <string.h>

#include "common/bytes.h"
#include "ko/cipher.h"
#include "ko/wipe.h"

namespace {

// Runs 64-bit blocks through single or triple DES, with the bit lists below feeding both the
// lookup tables and the key schedule. An entry point checks its arguments, has GenSubKey fill a
// DesJob, passes it to Run and wipes the schedules used. Run handles the chaining and calls
// CryptBlock, which applies the initial permutation, one or three passes of Rounds, and the final
// permutation. The tables are shared by all calls and do not change once built; everything else
// lives on the caller's stack. Entries in the lists count bits from 1 at the most significant end.
const u8 kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries fill C and the last 28 fill D. Bits 8, 16 and so on to 64 do not appear, so
// the parity bit of each key byte has no effect.
const u8 kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                     35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                     46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                     26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                     51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D are back at their starting position after the last round.
const u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const u8 kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

/* Bit n (1 = most significant) of a w-bit value. */
inline u64 Bit(u64 v, unsigned n, unsigned w) { return (v >> (w - n)) & 1; }

struct DesTables {
    u32 sp[8][64];  /* S-box i then P, for a 6-bit input */
    u64 ip[8][256]; /* initial permutation, per input byte */
    u64 fp[8][256]; /* final permutation, per input byte */

    DesTables()
    {
        for (int i = 0; i < 8; i++) {
            for (int x = 0; x < 64; x++) {
                // The outer two bits choose the row and the middle four the column. For x = 45
                // (101101) the row is 3 and the column 6, so the first box gives entry 54, which
                // is 1.
                int row = ((x >> 4) & 2) | (x & 1);
                int col = (x >> 1) & 15;
                // Puts the four output bits where box i belongs in the 32-bit word, box 0 at the
                // top. The boxes fill separate nibbles, so P can be applied to each alone and F
                // can XOR the results.
                u32 s = (u32)kSbox[i][row * 16 + col] << (28 - 4 * i);
                u32 p = 0;
                for (int j = 0; j < 32; j++)
                    p |= (u32)Bit(s, kP[j], 32) << (31 - j);
                sp[i][x] = p;
            }
        }
        u8 fpList[64];
        for (int j = 0; j < 64; j++)
            fpList[kIp[j] - 1] = (u8)(j + 1);
        for (int b = 0; b < 8; b++) {
            for (int v = 0; v < 256; v++) {
                // Sets one byte at its place in the block and leaves the rest zero, so the entry
                // holds just that byte's share of the permuted block.
                u64 in = (u64)v << (56 - 8 * b);
                u64 a = 0, f = 0;
                for (int j = 0; j < 64; j++) {
                    a |= Bit(in, kIp[j], 64) << (63 - j);
                    f |= Bit(in, fpList[j], 64) << (63 - j);
                }
                ip[b][v] = a;
                fp[b][v] = f;
            }
        }
    }
};

const DesTables &Tables()
{
    // Built on the first call; C++ makes other threads wait until the constructor has finished.
    static const DesTables t;
    return t;
}

// Each input byte lands on its own set of output bits, so ORing the eight entries gives the whole
// permutation.
inline u64 Permute(const u64 (*t)[256], u64 v)
{
    return t[0][v >> 56] | t[1][(v >> 48) & 255] | t[2][(v >> 40) & 255] | t[3][(v >> 32) & 255] |
           t[4][(v >> 24) & 255] | t[5][(v >> 16) & 255] | t[6][(v >> 8) & 255] | t[7][v & 255];
}

/* Round keys: 16 rounds of eight 6-bit groups. */
struct DesKey {
    // Each entry holds a value from 0 to 63, ready to be XORed with an expanded group in F.
    u8 k[16][8];
};

void GenSubKey(const u8 key[8], DesKey *out)
{
    u64 k = ko::LoadBe64(key);
    u32 c = 0, d = 0;
    for (int j = 0; j < 28; j++)
        c |= (u32)Bit(k, kPc1[j], 64) << (27 - j);
    for (int j = 0; j < 28; j++)
        d |= (u32)Bit(k, kPc1[28 + j], 64) << (27 - j);
    for (int r = 0; r < 16; r++) {
        for (int s = 0; s < kShifts[r]; s++) {
            // Rotates within 28 bits: the top bit comes back in at the bottom, and the mask drops
            // what moved past bit 27.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        u64 cd = ((u64)c << 28) | d;
        u64 sub = 0;
        for (int j = 0; j < 48; j++)
            sub |= Bit(cd, kPc2[j], 56) << (47 - j);
        // Cuts the 48-bit round key into groups from the top: group 0 is bits 47 to 42, group 7
        // bits 5 to 0.
        for (int i = 0; i < 8; i++)
            out->k[r][i] = (u8)((sub >> (42 - 6 * i)) & 0x3F);
    }
}

// Rotating left by 5 leaves bits 32, 1, 2, 3, 4, 5 of R in the low six places, which is the first
// group of E; each further group needs four more.
inline u32 F(const DesTables &t, u32 r, const u8 *k)
{
    /* Expansion E: group i is bits 4i .. 4i+5 of R (bit 0 meaning bit 32). */
    return t.sp[0][(ko::Rotl32(r, 5) & 0x3F) ^ k[0]] ^ t.sp[1][(ko::Rotl32(r, 9) & 0x3F) ^ k[1]] ^
           t.sp[2][(ko::Rotl32(r, 13) & 0x3F) ^ k[2]] ^ t.sp[3][(ko::Rotl32(r, 17) & 0x3F) ^ k[3]] ^
           t.sp[4][(ko::Rotl32(r, 21) & 0x3F) ^ k[4]] ^ t.sp[5][(ko::Rotl32(r, 25) & 0x3F) ^ k[5]] ^
           t.sp[6][(ko::Rotl32(r, 29) & 0x3F) ^ k[6]] ^ t.sp[7][(ko::Rotl32(r, 1) & 0x3F) ^ k[7]];
}

/* The sixteen rounds between the permutations; decrypt runs the keys backwards. */
inline u64 Rounds(const DesTables &t, u64 v, const DesKey &key, bool decrypt)
{
    u32 l = (u32)(v >> 32), r = (u32)v;
    for (int i = 0; i < 16; i++) {
        u32 n = l ^ F(t, r, key.k[decrypt ? 15 - i : i]);
        l = r;
        r = n;
    }
    // The halves are returned swapped. This lets the same loop undo itself when the round keys run
    // backwards, and lets triple DES join its stages directly.
    return ((u64)r << 32) | l;
}

/* The keys of one operation: single DES uses k[0] only. */
struct DesJob {
    // With count 1 the second and third schedules stay unset and must not be read.
    DesKey k[3];
    int count; /* 1 or 3 */
};

// With three equal keys the middle stage cancels the first, so triple DES then gives the same
// result as single DES.
u64 CryptBlock(const DesTables &t, const DesJob &job, u64 v, bool decrypt)
{
    v = Permute(t.ip, v);
    if (job.count == 1) {
        v = Rounds(t, v, job.k[0], decrypt);
    } else if (!decrypt) {
        /* E_K3(D_K2(E_K1(x))); FP and IP cancel between the stages. */
        v = Rounds(t, v, job.k[0], false);
        v = Rounds(t, v, job.k[1], true);
        v = Rounds(t, v, job.k[2], false);
    } else {
        // Undoes the stages from last to first, each in the opposite direction.
        v = Rounds(t, v, job.k[2], true);
        v = Rounds(t, v, job.k[1], false);
        v = Rounds(t, v, job.k[0], true);
    }
    return Permute(t.fp, v);
}

// length must be a multiple of 8; both callers check this. A null iv counts as eight zero bytes in
// CBC, and ECB ignores iv.
void Run(const DesJob &job, const u8 *iv, const u8 *in, u32 length, u8 *out, bool cbc, bool decrypt)
{
    const DesTables &t = Tables();
    u64 chain = (cbc && iv) ? ko::LoadBe64(iv) : 0;
    for (u32 off = 0; off < length; off += 8) {
        u64 x = ko::LoadBe64(in + off);
        u64 y;
        if (!cbc) {
            y = CryptBlock(t, job, x, decrypt);
        } else if (!decrypt) {
            y = CryptBlock(t, job, x ^ chain, false);
            chain = y;
        } else {
            // The XOR must use the previous ciphertext block, so chain is replaced only
            // afterwards.
            y = CryptBlock(t, job, x, true) ^ chain;
            chain = x; /* read before the write, so in-place works */
        }
        ko::StoreBe64(out + off, y);
    }
}

} // namespace

extern "C" {

// Reads 8 key bytes for type 1, 16 for type 2 and 24 for any other type. Returns 0 on bad
// arguments, without touching out or outLength; a length of 0 succeeds and writes no data.
u32 mrDesEncDec(const u8 *key, u32 type, const u8 *iv, const u8 *in, u32 length, u8 *out,
                u64 *outLength, u32 cbc, u32 decrypt)
{
    if (key == nullptr || in == nullptr || out == nullptr || length % 8 != 0)
        return 0;
    DesJob job;
    if (type == 1) {
        job.count = 1;
        GenSubKey(key, &job.k[0]);
    } else {
        job.count = 3;
        GenSubKey(key, &job.k[0]);
        GenSubKey(key + 8, &job.k[1]);
        // Two-key triple DES uses the first key again for the third stage.
        GenSubKey(type == 2 ? key : key + 16, &job.k[2]);
    }
    Run(job, iv, in, length, out, cbc != 0, decrypt != 0);
    /* Single DES fills one schedule of the three. */
    ko::Wipe(job.k, sizeof job.k[0] * (size_t)job.count);
    if (outLength)
        *outLength = length;
    return 1;
}

static u32 DesEcb(const u8 *key, u32 keyLen, const u8 *in, u32 length, u8 *out, bool decrypt)
{
    if (key == nullptr || in == nullptr || out == nullptr || length % 8 != 0)
        return 0;
    u8 k[8] = {0};
    // Key bytes past the eighth are ignored and a shorter key is filled up with zeros: a keyLen of
    // 5 gives five key bytes and three zero bytes.
    memcpy(k, key, keyLen < 8 ? keyLen : 8);
    DesJob job;
    job.count = 1;
    GenSubKey(k, &job.k[0]);
    Run(job, nullptr, in, length, out, false, decrypt);
    ko::Wipe(job.k, sizeof job.k[0]);
    ko::Wipe(k, sizeof k);
    return 1;
}

u32 Des_Encrypt(const u8 *key, u32 keyLen, const u8 *in, u32 length, u8 *out)
{
    return DesEcb(key, keyLen, in, length, out, false);
}

u32 Des_Decrypt(const u8 *key, u32 keyLen, const u8 *in, u32 length, u8 *out)
{
    return DesEcb(key, keyLen, in, length, out, true);
}

} // extern "C"
