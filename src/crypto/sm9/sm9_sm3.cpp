/* SM3 (GM/T 0004-2012) and the key derivation function of the SM9 stack.
 * The SM9 operations keep their own copy so that the identity hashes, MACs
 * and derived keys do not depend on the hash dispatch layer. */
#include "sm9_internal.h"

#include <openssl/crypto.h>
#include <string.h>

namespace {

// Computes SM3 digests incrementally and derives key bytes from them. A state goes through
// SM3_init, any number of SM3_process calls and one SM3_done, which pads, writes the digest and
// wipes the state. Each full block passes through SM3_compress, which loads the words, expands
// them with BiToW and WToW1, and mixes them into the chaining value V with CF. SM3_KDF runs the
// same steps over Z followed by a counter.
inline u32 Rotl(u32 x, u32 n)
{
    // CF passes counts up to 63, so they wrap modulo 32; zero is split off because a shift by 32
    // is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
inline u32 P0(u32 x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline u32 P1(u32 x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

const u32 kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

} // namespace

// Swaps the bytes of each 4-byte group, so that a little-endian host can copy the result straight
// into u32 words. Trailing bytes short of a group are not written.
extern "C" void BigEndian(const u8 *input, u32 count, u8 *output)
{
    for (u32 i = 0; i + 4 <= count; i += 4) {
        const u8 a = input[i], b = input[i + 1], c = input[i + 2], d = input[i + 3];
        output[i] = d;
        output[i + 1] = c;
        output[i + 2] = b;
        output[i + 3] = a;
    }
}

extern "C" void BiToW(const u32 *bi, u32 *w)
{
    for (int j = 0; j < 16; ++j)
        w[j] = bi[j];
    // The expansion runs to 68 words, not 64, because WToW1 reads w[j + 4] up to w[67].
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
}

extern "C" void WToW1(const u32 *w, u32 *w1)
{
    for (int j = 0; j < 64; ++j)
        w1[j] = w[j] ^ w[j + 4];
}

extern "C" void CF(const u32 *w, const u32 *w1, u32 *v)
{
    u32 A = v[0], B = v[1], C = v[2], D = v[3], E = v[4], F = v[5], G = v[6], H = v[7];
    for (int j = 0; j < 64; ++j) {
        const u32 T = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        const u32 SS1 = Rotl(Rotl(A, 12) + E + Rotl(T, (u32)j), 7);
        const u32 SS2 = SS1 ^ Rotl(A, 12);
        const u32 FF = j < 16 ? (A ^ B ^ C) : ((A & B) | (A & C) | (B & C));
        const u32 GG = j < 16 ? (E ^ F ^ G) : ((E & F) | (~E & G));
        const u32 TT1 = FF + D + SS2 + w1[j];
        const u32 TT2 = GG + H + SS1 + w[j];
        // The registers shift from the far end, so each is read before it is overwritten; TT1 and
        // TT2 are taken first because they need the old values.
        D = C;
        C = Rotl(B, 9);
        B = A;
        A = TT1;
        H = G;
        G = Rotl(F, 19);
        F = E;
        E = P0(TT2);
    }
    // The old chaining value is folded in by XOR, not by addition as in SHA-256.
    v[0] ^= A;
    v[1] ^= B;
    v[2] ^= C;
    v[3] ^= D;
    v[4] ^= E;
    v[5] ^= F;
    v[6] ^= G;
    v[7] ^= H;
}

// Needs a full 64-byte block and changes only V; the callers keep bitCount and blockUsed.
extern "C" void SM3_compress(BlkSm9Sm3StateTag *state)
{
    u8 be[64];
    BigEndian(state->block, 64, be);
    u32 bi[16], w[68], w1[64];
    memcpy(bi, be, sizeof bi);
    BiToW(bi, w);
    WToW1(w, w1);
    CF(w, w1, state->V);
    // The block may be key material (the KDF's shared secret, a MAC key).
    OPENSSL_cleanse(be, sizeof be);
    OPENSSL_cleanse(bi, sizeof bi);
    OPENSSL_cleanse(w, sizeof w);
    OPENSSL_cleanse(w1, sizeof w1);
}

extern "C" void SM3_init(BlkSm9Sm3StateTag *state)
{
    memcpy(state->V, kIv, sizeof kIv);
    state->bitCount = 0;
    state->blockUsed = 0;
}

extern "C" void SM3_process(BlkSm9Sm3StateTag *state, const u8 *data, u32 length)
{
    while (length > 0) {
        // blockUsed stays below 64 between calls, so n is at least 1 and the loop advances. From
        // an empty block, 70 bytes give one compression and leave 6 buffered.
        u32 n = 64 - state->blockUsed;
        if (n > length)
            n = length;
        memcpy(state->block + state->blockUsed, data, n);
        state->blockUsed += n;
        data += n;
        length -= n;
        if (state->blockUsed == 64) {
            SM3_compress(state);
            state->bitCount += 512;
            state->blockUsed = 0;
        }
    }
}

extern "C" void SM3_done(BlkSm9Sm3StateTag *state, u8 digest[32])
{
    // The message length is settled before padding, so the padding bytes are not counted.
    state->bitCount += state->blockUsed * 8;
    state->block[state->blockUsed++] = 0x80;
    // The length field needs the last 8 bytes. A tail of 55 bytes becomes 56 with the 0x80 and
    // still fits; a tail of 56 becomes 57 and takes an extra block.
    if (state->blockUsed > 56) {
        memset(state->block + state->blockUsed, 0, 64 - state->blockUsed);
        SM3_compress(state);
        state->blockUsed = 0;
    }
    memset(state->block + state->blockUsed, 0, 56 - state->blockUsed);
    memset(state->block + 56, 0, 4);
    for (int i = 0; i < 4; ++i)
        state->block[60 + i] = (u8)(state->bitCount >> (24 - 8 * i));
    SM3_compress(state);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = (u8)(state->V[i] >> (24 - 8 * j));
    OPENSSL_cleanse(state, sizeof *state); // a finished state is of no further use
}

extern "C" void SM3_256(const u8 *data, u32 length, u8 digest[32])
{
    BlkSm9Sm3StateTag s;
    SM3_init(&s);
    SM3_process(&s, data, length);
    SM3_done(&s, digest);
}

extern "C" void SM3_KDF(const u8 *z, u32 zLength, u32 klen, u8 *out)
{
    /* Z is hashed once; each block continues from a copy of that state. */
    BlkSm9Sm3StateTag base;
    SM3_init(&base);
    SM3_process(&base, z, zLength);
    u32 ct = 1;
    // The counter starts at 1 and enters the hash big-endian. For klen 48, block 1 gives 32 bytes
    // and block 2 the first 16 of its digest; klen 0 writes nothing.
    for (u32 done = 0; done < klen; ++ct) {
        // The copy is needed because SM3_done pads and wipes the state it is given.
        BlkSm9Sm3StateTag s = base;
        const u8 c[4] = {(u8)(ct >> 24), (u8)(ct >> 16), (u8)(ct >> 8), (u8)ct};
        SM3_process(&s, c, 4);
        u8 d[32];
        SM3_done(&s, d);
        const u32 n = klen - done < 32 ? klen - done : 32;
        memcpy(out + done, d, n);
        OPENSSL_cleanse(d, sizeof d);
        done += n;
    }
    // base never goes through SM3_done, so its chaining value and any buffered tail of Z must be
    // wiped here.
    OPENSSL_cleanse(&base, sizeof base);
}
