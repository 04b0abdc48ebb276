/* The body of one vector SM3 engine, included once per instruction set by
 * sm3_x86.cpp with these defined:
 *   KO_SM3_FN       name of the function
 *   KO_SM3_TARGET   its target attribute
 *   KO_SM3_VROTL    (vector, n) rotates every word left by n
 *   KO_SM3_VXOR3    (a, b, c) a ^ b ^ c
 * The rounds are scalar and read W[j] and W[j] ^ W[j+4] from a buffer the
 * vector code filled while the previous block's rounds ran: the expansion is
 * a long chain of vector steps, and spread between the rounds it hides in
 * their latency instead of stalling them. */

KO_SM3_TARGET void KO_SM3_FN(u32 V[8], const u8 *p, size_t blocks)
{
    if (blocks == 0)
        return;
    alignas(16) u32 wbuf[2][68];
    alignas(16) u32 wpbuf[2][64];
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    u32 A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
    __m128i x0, x1, x2, x3;

/* W[0..15] of the block at q, and the first twelve W'. */
#define KO_SM3_LOAD(q, nw, nwp)                                                                    \
    do {                                                                                           \
        x0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)((q) + 0)), bswap);                 \
        x1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)((q) + 16)), bswap);                \
        x2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)((q) + 32)), bswap);                \
        x3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)((q) + 48)), bswap);                \
        _mm_store_si128((__m128i *)((nw) + 0), x0);                                                \
        _mm_store_si128((__m128i *)((nw) + 4), x1);                                                \
        _mm_store_si128((__m128i *)((nw) + 8), x2);                                                \
        _mm_store_si128((__m128i *)((nw) + 12), x3);                                               \
        _mm_store_si128((__m128i *)((nwp) + 0), _mm_xor_si128(x0, x1));                            \
        _mm_store_si128((__m128i *)((nwp) + 4), _mm_xor_si128(x1, x2));                            \
        _mm_store_si128((__m128i *)((nwp) + 8), _mm_xor_si128(x2, x3));                            \
    } while (0)

/* W[j..j+3] from the sixteen words before. The last lane needs W[j] of the
 * same step, so it is computed without it first and then corrected: P1 and
 * the rotations are linear over xor. */
#define KO_SM3_STEP(j, nw, nwp)                                                                    \
    do {                                                                                           \
        const __m128i m9 = _mm_alignr_epi8(x2, x1, 12);                                            \
        const __m128i m13 = _mm_alignr_epi8(x1, x0, 12);                                           \
        const __m128i m6 = _mm_alignr_epi8(x3, x2, 8);                                             \
        const __m128i m3 = _mm_srli_si128(x3, 4);                                                  \
        __m128i t = KO_SM3_VXOR3(x0, m9, KO_SM3_VROTL(m3, 15));                                    \
        t = KO_SM3_VXOR3(t, KO_SM3_VROTL(t, 15), KO_SM3_VROTL(t, 23));                             \
        __m128i x4 = KO_SM3_VXOR3(t, KO_SM3_VROTL(m13, 7), m6);                                    \
        const __m128i u = KO_SM3_VROTL(_mm_slli_si128(x4, 12), 15);                                \
        x4 = KO_SM3_VXOR3(x4, u, _mm_xor_si128(KO_SM3_VROTL(u, 15), KO_SM3_VROTL(u, 23)));         \
        _mm_store_si128((__m128i *)((nw) + (j)), x4);                                              \
        _mm_store_si128((__m128i *)((nwp) + (j)-4), _mm_xor_si128(x3, x4));                        \
        x0 = x1;                                                                                   \
        x1 = x2;                                                                                   \
        x2 = x3;                                                                                   \
        x3 = x4;                                                                                   \
    } while (0)

    KO_SM3_LOAD(p, wbuf[0], wpbuf[0]);
    for (int j = 16; j < 68; j += 4)
        KO_SM3_STEP(j, wbuf[0], wpbuf[0]);
    for (size_t i = 0; i < blocks; i++) {
        const u32 *w = wbuf[i & 1];
        const u32 *wp = wpbuf[i & 1];
        u32 *nw = wbuf[(i + 1) & 1];
        u32 *nwp = wpbuf[(i + 1) & 1];
        /* After the last block the first one is expanded again and never
         * read: that keeps the loop free of branches. */
        const u8 *np = i + 1 < blocks ? p + 64 * (i + 1) : p;
        u32 T2 = E, PV = 0;
        KO_SM3_LOAD(np, nw, nwp);
        SM3_X_R4(0, SM3_X_FF0, SM3_X_GG0);
        KO_SM3_STEP(16, nw, nwp);
        SM3_X_R4(4, SM3_X_FF0, SM3_X_GG0);
        KO_SM3_STEP(20, nw, nwp);
        SM3_X_R4(8, SM3_X_FF0, SM3_X_GG0);
        KO_SM3_STEP(24, nw, nwp);
        SM3_X_R4(12, SM3_X_FF0, SM3_X_GG0);
        KO_SM3_STEP(28, nw, nwp);
        SM3_X_R4(16, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(32, nw, nwp);
        SM3_X_R4(20, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(36, nw, nwp);
        SM3_X_R4(24, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(40, nw, nwp);
        SM3_X_R4(28, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(44, nw, nwp);
        SM3_X_R4(32, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(48, nw, nwp);
        SM3_X_R4(36, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(52, nw, nwp);
        SM3_X_R4(40, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(56, nw, nwp);
        SM3_X_R4(44, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(60, nw, nwp);
        SM3_X_R4(48, SM3_X_FF1, SM3_X_GG1);
        KO_SM3_STEP(64, nw, nwp);
        SM3_X_R4(52, SM3_X_FF1, SM3_X_GG1);
        SM3_X_R4(56, SM3_X_FF1, SM3_X_GG1);
        SM3_X_R4(60, SM3_X_FF1, SM3_X_GG1);
        A = V[0] ^= A;
        B = V[1] ^= B;
        C = V[2] ^= C;
        D = V[3] ^= D;
        E = V[4] ^= E;
        F = V[5] ^= F;
        G = V[6] ^= G;
        H = V[7] ^= H;
    }
#undef KO_SM3_LOAD
#undef KO_SM3_STEP
    /* The expanded words are as secret as the message. */
    ko::Wipe(wbuf, sizeof wbuf);
    ko::Wipe(wpbuf, sizeof wpbuf);
}
