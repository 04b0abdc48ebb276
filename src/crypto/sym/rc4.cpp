/* RC4 (ARCFOUR) key scheduling and keystream XOR. */
#include "ko/cipher.h"

extern "C" {

// Mixes the key, repeated as needed, into a 256-entry permutation, from which KoRc4Crypt then
// draws one keystream byte per data byte.
void KoRc4Setup(BlkRc4StateTag *state, const u8 *key, u32 keyLen)
{
    state->m_u4X = 0;
    state->m_u4Y = 0;
    for (u32 i = 0; i < 256; i++)
        state->m_au4S[i] = i;
    if (key == nullptr || keyLen == 0)
        return;
    u32 j = 0;
    for (u32 i = 0; i < 256; i++) {
        u32 t = state->m_au4S[i];
        j = (j + t + key[i % keyLen]) & 0xFF;
        state->m_au4S[i] = state->m_au4S[j];
        state->m_au4S[j] = t;
    }
}

// Encrypts and decrypts alike. Both indices are stored back, so consecutive calls continue one
// keystream.
void KoRc4Crypt(BlkRc4StateTag *state, u8 *buffer, u32 length)
{
    u32 x = state->m_u4X, y = state->m_u4Y;
    u32 *s = state->m_au4S;
    for (u32 i = 0; i < length; i++) {
        x = (x + 1) & 0xFF;
        u32 tx = s[x];
        y = (y + tx) & 0xFF;
        u32 ty = s[y];
        // The swap must come before the output lookup.
        s[x] = ty;
        s[y] = tx;
        buffer[i] ^= (u8)s[(tx + ty) & 0xFF];
    }
    state->m_u4X = x;
    state->m_u4Y = y;
}

} // extern "C"
