/* RC2 (RFC 2268): key expansion with effective key bits = 8 x key length,
 * ECB and CBC over 8-byte blocks read as four little-endian 16-bit words. */
#include "common/bytes.h"
#include "ko/cipher.h"
#include "ko/wipe.h"

namespace {

// Expands a key into 64 words of 16 bits and runs 8-byte blocks through RC2 with them. KoRC2SetKey
// must come first; the caller owns its output and passes it to the four cipher entry points, which
// share one ECB and one CBC routine. Those check the arguments, load each block as two 32-bit
// words and call RC2_encrypt or RC2_decrypt on it in place. Nothing is kept between calls, so a
// CBC message continued in a second call needs the last ciphertext block as its iv.
const u8 kPiTable[256] = {
    0xD9, 0x78, 0xF9, 0xC4, 0x19, 0xDD, 0xB5, 0xED, 0x28, 0xE9, 0xFD, 0x79, 0x4A, 0xA0, 0xD8, 0x9D,
    0xC6, 0x7E, 0x37, 0x83, 0x2B, 0x76, 0x53, 0x8E, 0x62, 0x4C, 0x64, 0x88, 0x44, 0x8B, 0xFB, 0xA2,
    0x17, 0x9A, 0x59, 0xF5, 0x87, 0xB3, 0x4F, 0x13, 0x61, 0x45, 0x6D, 0x8D, 0x09, 0x81, 0x7D, 0x32,
    0xBD, 0x8F, 0x40, 0xEB, 0x86, 0xB7, 0x7B, 0x0B, 0xF0, 0x95, 0x21, 0x22, 0x5C, 0x6B, 0x4E, 0x82,
    0x54, 0xD6, 0x65, 0x93, 0xCE, 0x60, 0xB2, 0x1C, 0x73, 0x56, 0xC0, 0x14, 0xA7, 0x8C, 0xF1, 0xDC,
    0x12, 0x75, 0xCA, 0x1F, 0x3B, 0xBE, 0xE4, 0xD1, 0x42, 0x3D, 0xD4, 0x30, 0xA3, 0x3C, 0xB6, 0x26,
    0x6F, 0xBF, 0x0E, 0xDA, 0x46, 0x69, 0x07, 0x57, 0x27, 0xF2, 0x1D, 0x9B, 0xBC, 0x94, 0x43, 0x03,
    0xF8, 0x11, 0xC7, 0xF6, 0x90, 0xEF, 0x3E, 0xE7, 0x06, 0xC3, 0xD5, 0x2F, 0xC8, 0x66, 0x1E, 0xD7,
    0x08, 0xE8, 0xEA, 0xDE, 0x80, 0x52, 0xEE, 0xF7, 0x84, 0xAA, 0x72, 0xAC, 0x35, 0x4D, 0x6A, 0x2A,
    0x96, 0x1A, 0xD2, 0x71, 0x5A, 0x15, 0x49, 0x74, 0x4B, 0x9F, 0xD0, 0x5E, 0x04, 0x18, 0xA4, 0xEC,
    0xC2, 0xE0, 0x41, 0x6E, 0x0F, 0x51, 0xCB, 0xCC, 0x24, 0x91, 0xAF, 0x50, 0xA1, 0xF4, 0x70, 0x39,
    0x99, 0x7C, 0x3A, 0x85, 0x23, 0xB8, 0xB4, 0x7A, 0xFC, 0x02, 0x36, 0x5B, 0x25, 0x55, 0x97, 0x31,
    0x2D, 0x5D, 0xFA, 0x98, 0xE3, 0x8A, 0x92, 0xAE, 0x05, 0xDF, 0x29, 0x10, 0x67, 0x6C, 0xBA, 0xC9,
    0xD3, 0x00, 0xE6, 0xCF, 0xE1, 0x9E, 0xA8, 0x2C, 0x63, 0x16, 0x01, 0x3F, 0x58, 0xE2, 0x89, 0xA9,
    0x0D, 0x38, 0x34, 0x1B, 0xAB, 0x33, 0xFF, 0xB0, 0xBB, 0x48, 0x0C, 0x5F, 0xB9, 0xB1, 0xCD, 0x2E,
    0xC5, 0xF3, 0xDB, 0x47, 0xE5, 0xA5, 0x9C, 0x77, 0x0A, 0xA6, 0x20, 0x68, 0xFE, 0x7F, 0xC1, 0xAD};

// x must fit in 16 bits, since higher bits would be shifted down into the result. Rol16(0x8001, 1)
// gives 0x0003.
inline u32 Rol16(u32 x, unsigned n) { return ((x << n) | (x >> (16 - n))) & 0xFFFF; }
inline u32 Ror16(u32 x, unsigned n) { return ((x >> n) | (x << (16 - n))) & 0xFFFF; }

const unsigned kShift[4] = {1, 2, 3, 5};

/* The block as two little-endian 32-bit words, split into four 16-bit words. */
void RC2_encrypt(u32 d[2], const u32 *K)
{
    u32 R[4] = {d[0] & 0xFFFF, d[0] >> 16, d[1] & 0xFFFF, d[1] >> 16};
    int j = 0;
    for (int round = 0; round < 16; round++) {
        for (int i = 0; i < 4; i++) {
            // (i + 3) & 3 is the word before i, wrapping around. The sum may carry past 16 bits,
            // and the mask in the next statement drops the excess.
            u32 v = R[i] + K[j++] + (R[(i + 3) & 3] & R[(i + 2) & 3]) +
                    (~R[(i + 3) & 3] & R[(i + 1) & 3]);
            R[i] = Rol16(v & 0xFFFF, kShift[i]);
        }
        // Mashing follows the fifth and eleventh rounds, which splits the mixing into runs of 5, 6
        // and 5. The low six bits of the neighbouring word pick the key word: 0x1234 picks K[52].
        if (round == 4 || round == 10)
            for (int i = 0; i < 4; i++)
                R[i] = (R[i] + K[R[(i + 3) & 3] & 63]) & 0xFFFF;
    }
    d[0] = R[0] | R[1] << 16;
    d[1] = R[2] | R[3] << 16;
}

// Undoes RC2_encrypt step by step in reverse, so rounds, words and key index all count down.
void RC2_decrypt(u32 d[2], const u32 *K)
{
    u32 R[4] = {d[0] & 0xFFFF, d[0] >> 16, d[1] & 0xFFFF, d[1] >> 16};
    int j = 63;
    for (int round = 15; round >= 0; round--) {
        for (int i = 3; i >= 0; i--) {
            u32 v = Ror16(R[i], kShift[i]);
            // Going from word 3 to word 0 leaves the other three words with the values they had
            // when encryption mixed this one.
            v = v - K[j--] - (R[(i + 3) & 3] & R[(i + 2) & 3]) - (~R[(i + 3) & 3] & R[(i + 1) & 3]);
            R[i] = v & 0xFFFF;
        }
        // Encryption mashed between rounds 4 and 5 and between 10 and 11, so going backwards the
        // mash is removed once round 11 or 5 has been undone.
        if (round == 11 || round == 5)
            for (int i = 3; i >= 0; i--)
                R[i] = (R[i] - K[R[(i + 3) & 3] & 63]) & 0xFFFF;
    }
    d[0] = R[0] | R[1] << 16;
    d[1] = R[2] | R[3] << 16;
}

// An empty message is refused here. iv is not checked, because the CBC routine takes null as
// zeros.
bool BadArgs(const u32 *key, const u8 *in, u32 length, const u8 *out)
{
    return key == nullptr || in == nullptr || out == nullptr || length == 0 || length % 8 != 0;
}

u32 RC2_ecb_cipher(const u32 *key, const u8 *in, u32 length, u8 *out, bool decrypt)
{
    if (BadArgs(key, in, length, out))
        return KO_R_INVALID_ARG;
    for (u32 off = 0; off < length; off += 8) {
        // Both words are read before either is written, so out may equal in.
        u32 d[2] = {ko::LoadLe32(in + off), ko::LoadLe32(in + off + 4)};
        if (decrypt)
            RC2_decrypt(d, key);
        else
            RC2_encrypt(d, key);
        ko::StoreLe32(out + off, d[0]);
        ko::StoreLe32(out + off + 4, d[1]);
    }
    return KO_R_OK;
}

u32 RC2_cbc_cipher(const u32 *key, const u8 *in, u32 length, const u8 *iv, u8 *out, bool decrypt)
{
    if (BadArgs(key, in, length, out))
        return KO_R_INVALID_ARG;
    u32 c[2] = {iv ? ko::LoadLe32(iv) : 0, iv ? ko::LoadLe32(iv + 4) : 0};
    for (u32 off = 0; off < length; off += 8) {
        u32 x[2] = {ko::LoadLe32(in + off), ko::LoadLe32(in + off + 4)};
        if (!decrypt) {
            x[0] ^= c[0];
            x[1] ^= c[1];
            RC2_encrypt(x, key);
            c[0] = x[0];
            c[1] = x[1];
        } else {
            // RC2_decrypt overwrites x, and the next block needs this ciphertext for its XOR.
            u32 saved[2] = {x[0], x[1]};
            RC2_decrypt(x, key);
            x[0] ^= c[0];
            x[1] ^= c[1];
            c[0] = saved[0];
            c[1] = saved[1];
        }
        ko::StoreLe32(out + off, x[0]);
        ko::StoreLe32(out + off + 4, x[1]);
    }
    return KO_R_OK;
}

} // namespace

extern "C" {

// expandedKey must have room for 64 words. Key bytes after the 128th are ignored.
u32 KoRC2SetKey(const u8 *key, i32 keyLen, u32 *expandedKey)
{
    if (key == nullptr || expandedKey == nullptr || keyLen <= 0)
        return KO_R_INVALID_ARG;
    const u32 t = keyLen > 128 ? 128 : (u32)keyLen;
    const u32 bits = 8 * t; /* effective key bits */
    u8 L[128];
    for (u32 i = 0; i < t; i++)
        L[i] = key[i];
    // Extends the key forwards to 128 bytes: with a 5-byte key, L[5] comes from L[4] + L[0].
    for (u32 i = t; i < 128; i++)
        L[i] = kPiTable[(L[i - 1] + L[i - t]) & 0xFF];
    const u32 t8 = (bits + 7) / 8;
    // bits is a multiple of 8 here, so t8 equals t and the mask stays 0xFF; 16 key bytes give 128
    // bits and a shift of 0.
    const u32 tm = 0xFFu >> (8 * t8 - bits);
    L[128 - t8] = kPiTable[L[128 - t8] & tm];
    // Works downwards because each byte depends on the one above it. With 16 key bytes it runs
    // from 111 to 0; with 128 it does not run at all.
    for (int i = 127 - (int)t8; i >= 0; i--)
        L[i] = kPiTable[L[i + 1] ^ L[i + t8]];
    for (int i = 0; i < 64; i++)
        expandedKey[i] = L[2 * i] | (u32)L[2 * i + 1] << 8;
    ko::Wipe(L, sizeof L);
    return KO_R_OK;
}

// The same expanded key serves both directions, as decryption merely reads it from the end.
u32 KoRC2EncEcb(const u32 *expandedKey, const u8 *in, u32 length, u8 *out)
{
    return RC2_ecb_cipher(expandedKey, in, length, out, false);
}
u32 KoRC2DecEcb(const u32 *expandedKey, const u8 *in, u32 length, u8 *out)
{
    return RC2_ecb_cipher(expandedKey, in, length, out, true);
}
u32 KoRC2EncCbc(const u32 *expandedKey, const u8 *in, u32 length, const u8 *iv, u8 *out)
{
    return RC2_cbc_cipher(expandedKey, in, length, iv, out, false);
}
u32 KoRC2DecCbc(const u32 *expandedKey, const u8 *in, u32 length, const u8 *iv, u8 *out)
{
    return RC2_cbc_cipher(expandedKey, in, length, iv, out, true);
}

} // extern "C"
