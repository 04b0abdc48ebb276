// DER forms of the key record and readers of public keys and signatures.
#include <string.h>

#include "ko/ber.h"
#include "ko/der.h"
#include "ko/ecc.h"
#include "ko/runtime.h"

namespace {

// Converts key records to and from DER and raw curve points, and takes public keys and signatures
// out of parsed trees or encoded bytes. Where a key comes with its algorithm sequence, the
// algorithm id is read first, then the BIT STRING content goes to KoDerDecodePubKeyEx, which picks
// the RSA or point reader by that id. RSA, curve and SM2 numbers live in separate fields of the
// record, and m_u4AlgId tells which ones count. SM2 is kept out of IsCurve because it has its own
// fields and a fixed 32-byte size.
bool IsCurve(u32 alg) { return alg != KO_ASYM_SM2 && (alg & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG; }

// Reads the element at cur as the given tag within left bytes and returns
// its content.
u32 Element(const u8 *cur, u32 left, u16 tag, const u8 **content, u32 *contentLen, u32 *total)
{
    u16 t = 0;
    u32 clen = 0, hlen = 0;
    KO_TRY(KoDerGetTagAndLen(cur, left, &t, &clen, &hlen));
    if (t != tag)
        return KO_FAIL(KO_R_BAD_DATA);
    *content = cur + hlen;
    *contentLen = clen;
    // The total covers header and content, so a caller can step past the element or, as
    // ReadRsaPublic does, insist that nothing follows it.
    if (total)
        *total = hlen + clen;
    return KO_R_OK;
}

// One INTEGER of an RSAPublicKey: one leading 00 dropped, at most 512 bytes.
u32 PubInteger(const u8 **cur, u32 *left, const u8 **p, u32 *n)
{
    u32 total = 0;
    KO_TRY(Element(*cur, *left, KO_BER_INTEGER, p, n, &total));
    // A 2048-bit modulus with its top bit set arrives as 257 bytes, 00 first, and leaves as 256,
    // the length that becomes m_u4ModLen. A lone 00 stays, so zero is one byte long.
    if (*n > 1 && **p == 0) {
        ++*p;
        --*n;
    }
    // The limit applies after the drop, so 513 bytes with a leading 00 pass. The cursor moves only
    // once the number is accepted.
    if (*n == 0 || *n > 512)
        return KO_FAIL(KO_R_BAD_DATA);
    *cur += total;
    *left -= total;
    return KO_R_OK;
}

// RSAPublicKey in exactly length bytes.
u32 ReadRsaPublic(const u8 *der, u32 length, BlkAsymKeyTag *key)
{
    const u8 *seq = nullptr;
    u32 seqLen = 0, total = 0;
    KO_TRY(Element(der, length, KO_BER_SEQUENCE, &seq, &seqLen, &total));
    if (total != length)
        return KO_FAIL(KO_R_BAD_DATA);
    const u8 *n = nullptr, *e = nullptr;
    u32 nLen = 0, eLen = 0;
    KO_TRY(PubInteger(&seq, &seqLen, &n, &nLen));
    KO_TRY(PubInteger(&seq, &seqLen, &e, &eLen));
    // Both integers must use up the SEQUENCE. The record is written only after this test, so a
    // malformed key leaves it untouched.
    if (seqLen != 0)
        return KO_FAIL(KO_R_BAD_DATA);
    memcpy(key->m_u1N, n, nLen);
    memcpy(key->m_u1E, e, eLen);
    key->m_u4ModLen = nLen;
    key->m_u4ELen = eLen;
    key->m_u4AlgId = KO_ASYM_RSA;
    return KO_R_OK;
}

// 04 || X || Y with coordinates of L bytes into the record's fields.
u32 ReadPoint(const u8 *data, u32 length, u32 alg, u32 L, BlkAsymKeyTag *key)
{
    // The exact length keeps both copies inside data: with L = 32 it must be 65 bytes, X at offset
    // 1 and Y at 33.
    if (L == 0 || length != 2 * L + 1 || data[0] != 0x04)
        return KO_FAIL(KO_R_BAD_DATA);
    if (alg == KO_ASYM_SM2) {
        memcpy(key->m_u1Sm2X, data + 1, 32);
        memcpy(key->m_u1Sm2Y, data + 33, 32);
    } else {
        memcpy(key->m_u1EccX, data + 1, L);
        memcpy(key->m_u1EccY, data + 1 + L, L);
    }
    key->m_u4AlgId = alg;
    key->m_u4ModLen = L;
    return KO_R_OK;
}

// A big integer right-aligned into a field of `width` bytes.
u32 ReadPadded(const u8 **cur, u32 *left, u8 *field, u32 cap, u32 width)
{
    u8 tmp[512];
    u32 n = cap;
    KO_TRY(KoDerDecodeBigInt(cur, left, tmp, &n));
    if (width > cap || n > width) {
        KoMemSafeClear(tmp, sizeof tmp);
        return KO_FAIL(KO_R_BAD_DATA);
    }
    // The encoded number may be shorter than its field, but KoDerEncodePriKey reads these fields
    // at full width, so zeros go in front: with width 128, a 127-byte prime starts at field[1]. A
    // number wider than its share was refused above, not cut.
    memset(field, 0, width);
    memcpy(field + (width - n), tmp, n);
    // The copy held a private exponent, prime or CRT value, so it must not stay on the stack.
    KoMemSafeClear(tmp, sizeof tmp);
    return KO_R_OK;
}

} // namespace

// Gives an RSA key as a SEQUENCE of modulus and exponent, not wrapped in a BIT STRING, but a curve
// or SM2 key as a BIT STRING around the uncompressed point. The new tree belongs to the caller.
KO_API u32 KoDerTreeNewPubKey(const BlkAsymKeyTag *key, BlkBerNodeTag **out)
{
    if (!key || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        if (key->m_u4ModLen == 0 || key->m_u4ModLen > 512 || key->m_u4ELen == 0 ||
            key->m_u4ELen > 512)
            return KO_FAIL(KO_R_INVALID_ARG);
        BlkBerNodeTag *n = nullptr, *e = nullptr, *seq = nullptr;
        KO_TRY(KoDerTreeNewBigInt(key->m_u1N, key->m_u4ModLen, &n));
        u32 rv = KoDerTreeNewBigInt(key->m_u1E, key->m_u4ELen, &e);
        if (rv == KO_R_OK)
            rv = KoBerTreeMerge(KO_BER_SEQUENCE, n, e, &seq);
        // Until the merge succeeds both integers belong to this function; afterwards they are part
        // of seq and must not be freed separately.
        if (rv != KO_R_OK) {
            KoBerTreeFree(n);
            KoBerTreeFree(e);
            return KO_FAIL(rv);
        }
        *out = seq;
        return KO_R_OK;
    }
    u8 point[1 + 2 * 256];
    u32 L;
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        L = 32;
        memcpy(point + 1, key->m_u1Sm2X, 32);
        memcpy(point + 33, key->m_u1Sm2Y, 32);
    } else if (IsCurve(key->m_u4AlgId)) {
        L = key->m_u4ModLen;
        if (L == 0 || 2 * L > 513)
            return KO_FAIL(KO_R_INVALID_ARG);
        memcpy(point + 1, key->m_u1EccX, L);
        memcpy(point + 1 + L, key->m_u1EccY, L);
    } else {
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    point[0] = 0x04;
    KO_TRY(KoDerTreeNewBitString(point, 2 * L + 1, out));
    return KO_R_OK;
}

KO_API u32 KoDerTreeGetSignature(const BlkBerNodeTag *bitString, u32 keyAlgId, u8 *out, u32 *outLen)
{
    if (!bitString || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 content[1024];
    u32 n = 0;
    // Called without a buffer, this only asks for the length, so oversized content is refused
    // before any of it is copied.
    KO_TRY(KoDerGetBitString(bitString, nullptr, &n));
    if (n > sizeof content)
        return KO_FAIL(KO_R_BAD_DATA);
    // n goes in as the room available and comes out as the length, so it must be reset before the
    // second call.
    n = sizeof content;
    KO_TRY(KoDerGetBitString(bitString, content, &n));
    if (keyAlgId == KO_ASYM_RSA) {
        KO_TRY(KoGetReturnData(content, n, out, outLen));
        return KO_R_OK;
    }
    const u32 L = KoEccGetModLen(keyAlgId);
    // A known coordinate length is passed on to the decoder; 0 means there is none for this id,
    // and the decoder that takes no length is used.
    if (L)
        KO_TRY(KoDerDecodeEccSignatureEx(content, n, L, out, outLen));
    else
        KO_TRY(KoDerDecodeEccSignature(content, n, out, outLen));
    return KO_R_OK;
}

// A raw point does not name its curve, so keyAlgId alone decides how the content is read. It
// should come from the algorithm sequence beside the bit string, as in KoDerTreeGetPublicKey.
KO_API u32 KoDerTreeGetPubKeyFromBitString(const BlkBerNodeTag *bitString, u32 keyAlgId,
                                           BlkAsymKeyTag *key)
{
    if (!bitString || !key)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 n = 0;
    KO_TRY(KoDerGetBitString(bitString, nullptr, &n));
    if (n > 4096)
        return KO_FAIL(KO_R_BAD_DATA);
    u8 content[4096];
    n = sizeof content;
    KO_TRY(KoDerGetBitString(bitString, content, &n));
    KO_TRY(KoDerDecodePubKeyEx(content, n, keyAlgId, key));
    return KO_R_OK;
}

KO_API u32 KoDerTreeGetPublicKey(const BlkBerNodeTag *spki, BlkAsymKeyTag *key)
{
    if (!spki || !key)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (spki->m_u2Tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    // The algorithm SEQUENCE comes first and the key BIT STRING second. The nodes still belong to
    // spki, so they are not freed here.
    BlkBerNodeTag *kids[2] = {nullptr, nullptr};
    u32 count = 2;
    KO_TRY(KoBerTreeGetChildren(spki, kids, &count));
    if (count < 2)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 alg = 0, hash = 0;
    KO_TRY(KoDerGetAlgIdFromAlgSequence(kids[0], &alg, &hash));
    KO_TRY(KoDerTreeGetPubKeyFromBitString(kids[1], alg, key));
    if (key->m_u4AlgId != alg)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

// Does the work of KoDerTreeGetPublicKey directly on bytes, without building a tree. It asks
// Element for no total, so it does not check for data after the outer SEQUENCE or after the BIT
// STRING.
KO_API u32 KoDerGetPubKeyViaSequence(const u8 *der, u32 length, BlkAsymKeyTag *key)
{
    if (!der || !key || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u8 *cur = nullptr;
    u32 left = 0;
    KO_TRY(Element(der, length, KO_BER_SEQUENCE, &cur, &left, nullptr));
    u32 alg = 0;
    KO_TRY(KoDerGetAsymAlgIdFromSequence(cur, left, &alg));
    // Reading the algorithm id did not move cur, so its SEQUENCE must still be skipped to reach
    // the BIT STRING.
    KO_TRY(KoDerSkipTlv(&cur, &left, KO_BER_SEQUENCE));
    const u8 *bits = nullptr;
    u32 bitsLen = 0;
    KO_TRY(Element(cur, left, KO_BER_BIT_STRING, &bits, &bitsLen, nullptr));
    // 1025 is the 1024 bytes that content can hold plus the leading byte of a BIT STRING that
    // counts its unused bits.
    if (bitsLen > 1025)
        return KO_FAIL(KO_R_BAD_DATA);
    u8 content[1024];
    u32 n = sizeof content;
    KO_TRY(DerBitStringRemovePadding(bits, bitsLen, content, &n));
    KO_TRY(KoDerDecodePubKeyEx(content, n, alg, key));
    return KO_R_OK;
}

KO_API u32 KoDerEncodePubKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen)
{
    if (!key || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 buf[1 + 2 * 256 + 16];
    u32 size = 0;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        if (key->m_u4ModLen == 0 || key->m_u4ModLen > 512 || key->m_u4ELen == 0 ||
            key->m_u4ELen > 512)
            return KO_FAIL(KO_R_INVALID_ARG);
        // Each integer may need five bytes beyond its 512: the tag, three length bytes (82 02 01
        // for 513) and a leading 00.
        u8 ints[2 * (512 + 5)];
        const u32 nLen = KoDerEncode(KO_BER_INTEGER, key->m_u1N, key->m_u4ModLen, ints);
        const u32 eLen = KoDerEncode(KO_BER_INTEGER, key->m_u1E, key->m_u4ELen, ints + nLen);
        if (!nLen || !eLen)
            return KO_FAIL(KO_R_INVALID_ARG);
        // Four bytes are enough for the outer header, since the largest content, 1034 bytes, gives
        // 30 82 04 0A.
        u8 rsa[4 + sizeof ints];
        rsa[0] = KO_BER_SEQUENCE;
        const u32 hl = 1 + KoBerEncodeLen(nLen + eLen, rsa + 1);
        memcpy(rsa + hl, ints, nLen + eLen);
        KO_TRY(KoGetReturnData(rsa, hl + nLen + eLen, out, outLen));
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        buf[0] = 0x04;
        memcpy(buf + 1, key->m_u1Sm2X, 32);
        memcpy(buf + 33, key->m_u1Sm2Y, 32);
        size = 65;
    } else if (IsCurve(key->m_u4AlgId) && key->m_u4ModLen && key->m_u4ModLen <= 256) {
        const u32 L = key->m_u4ModLen;
        buf[0] = 0x04;
        memcpy(buf + 1, key->m_u1EccX, L);
        memcpy(buf + 1 + L, key->m_u1EccY, L);
        size = 2 * L + 1;
    }
    KO_TRY(KoGetReturnData(buf, size, out, outLen));
    return KO_R_OK;
}

// Writes an SM2 key as a single INTEGER holding D, and an RSA key as a PKCS#1 private key
// SEQUENCE. KoDerDecodePriKey tells the two apart by this first tag.
KO_API u32 KoDerEncodePriKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen)
{
    if (!key || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 work[4096];
    u32 size = 0;
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (key->m_u4ModLen != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        size = KoDerEncode(KO_BER_INTEGER, key->m_u1Sm2D, 32, work);
    } else if (key->m_u4AlgId == KO_ASYM_RSA) {
        const u32 L = key->m_u4ModLen, H = key->m_u4ModLen / 2;
        if (L == 0 || L > 512 || key->m_u4ELen == 0 || key->m_u4ELen > 512)
            return KO_FAIL(KO_R_INVALID_ARG);
        // KoDerDecodePriKey reads these back by position, so the order must not change. The primes
        // and CRT values take half the modulus length. At the largest sizes the numbers total 2816
        // bytes, which fits in work with their headers.
        const struct {
            const u8 *p;
            u32 n;
        } parts[] = {
            {key->m_u1N, L},  {key->m_u1E, key->m_u4ELen},
            {key->m_u1D, L},  {key->m_u1P, H},
            {key->m_u1Q, H},  {key->m_u1Dp, H},
            {key->m_u1Dq, H}, {key->m_u1QInv, H},
        };
        // Content after a four-byte SEQUENCE header, moved up when shorter.
        u32 pos = 4;
        work[pos++] = KO_BER_INTEGER;
        work[pos++] = 1;
        work[pos++] = 0;
        for (const auto &part : parts) {
            const u32 n = KoDerEncode(KO_BER_INTEGER, part.p, part.n, work + pos);
            if (!n) {
                KoMemSafeClear(work, sizeof work);
                return KO_FAIL(KO_R_INVALID_ARG);
            }
            pos += n;
        }
        const u32 content = pos - 4;
        u8 head[5];
        head[0] = KO_BER_SEQUENCE;
        const u32 hl = 1 + KoBerEncodeLen(content, head + 1);
        // The header length depends on the content: 200 bytes need only 30 81 C8, so the content
        // moves from offset 4 to 3. The ranges overlap, hence memmove.
        memmove(work + hl, work + 4, content);
        memcpy(work, head, hl);
        size = hl + content;
    } else {
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    // The result is held in rv instead of returning at once, so that work, which contains the
    // private key, is wiped on failure too.
    u32 rv = size ? KoGetReturnData(work, size, out, outLen) : KO_R_INVALID_ARG;
    KoMemSafeClear(work, sizeof work);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Chooses by length alone: 65 bytes must be an SM2 point, and any other length must be an
// RSAPublicKey that fills the input exactly. Keys on other curves need KoDerDecodePubKeyEx, which
// is told the algorithm.
KO_API u32 KoDerDecodePubKey(const u8 *der, u32 length, BlkAsymKeyTag *key)
{
    if (!der || !key || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    memset(key, 0, sizeof *key);
    if (length == 65) {
        if (der[0] != 0x04)
            return KO_FAIL(KO_R_BAD_DATA);
        KO_TRY(ReadPoint(der, length, KO_ASYM_SM2, 32, key));
        return KO_R_OK;
    }
    KO_TRY(ReadRsaPublic(der, length, key));
    return KO_R_OK;
}

KO_API u32 KoDerDecodePubKeyEx(const u8 *data, u32 length, u32 keyAlgId, BlkAsymKeyTag *key)
{
    if (!data || !key || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // ReadRsaPublic and ReadPoint write only after their checks, so once this has run, refused
    // input leaves the record all zero.
    memset(key, 0, sizeof *key);
    if (keyAlgId == KO_ASYM_RSA) {
        u16 tag = 0;
        u32 clen = 0, hlen = 0;
        KO_TRY(KoDerGetTagAndLen(data, length, &tag, &clen, &hlen));
        KO_TRY(ReadRsaPublic(data, hlen + clen, key));
        return KO_R_OK;
    }
    if (keyAlgId == KO_ASYM_SM2) {
        KO_TRY(ReadPoint(data, length, KO_ASYM_SM2, 32, key));
        return KO_R_OK;
    }
    if (IsCurve(keyAlgId)) {
        const u32 L = KoEccGetModLen(keyAlgId);
        if (L == 0 || L > 256)
            return KO_FAIL(KO_R_BAD_DATA);
        KO_TRY(ReadPoint(data, length, keyAlgId, L, key));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_BAD_DATA);
}

KO_API u32 KoDerDecodePriKey(const u8 *der, u32 length, BlkAsymKeyTag *key)
{
    if (!der || !key || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    KO_TRY(KoDerGetTagAndLen(der, length, &tag, &clen, &hlen));
    if (tag == KO_BER_INTEGER) {
        key->m_u4AlgId = KO_ASYM_SM2;
        key->m_u4ModLen = 32;
        const u8 *p = der + hlen;
        u32 n = clen;
        if (n > 1 && *p == 0) {
            ++p;
            --n;
        }
        if (n == 0 || n > 32)
            return KO_FAIL(KO_R_BAD_DATA);
        // A scalar shorter than 32 bytes is right-aligned: 31 bytes start at index 1, after one
        // zero.
        memset(key->m_u1Sm2D, 0, 32);
        memcpy(key->m_u1Sm2D + (32 - n), p, n);
        return KO_R_OK;
    }
    if (tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    key->m_u4AlgId = KO_ASYM_RSA;
    const u8 *cur = der + hlen;
    u32 left = clen;
    KO_TRY(KoDerSkipTlv(&cur, &left, KO_BER_INTEGER)); // version
    u32 n = sizeof key->m_u1N;
    KO_TRY(KoDerDecodeBigInt(&cur, &left, key->m_u1N, &n));
    if (n == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    key->m_u4ModLen = n;
    n = sizeof key->m_u1E;
    KO_TRY(KoDerDecodeBigInt(&cur, &left, key->m_u1E, &n));
    key->m_u4ELen = n;
    // The modulus comes first and its length sets the widths of all that follows the public
    // exponent: 256 bytes give D 256 and the other five 128 each. A prime longer than half the
    // modulus is refused.
    const u32 L = key->m_u4ModLen, H = key->m_u4ModLen / 2;
    KO_TRY(ReadPadded(&cur, &left, key->m_u1D, sizeof key->m_u1D, L));
    KO_TRY(ReadPadded(&cur, &left, key->m_u1P, sizeof key->m_u1P, H));
    KO_TRY(ReadPadded(&cur, &left, key->m_u1Q, sizeof key->m_u1Q, H));
    KO_TRY(ReadPadded(&cur, &left, key->m_u1Dp, sizeof key->m_u1Dp, H));
    KO_TRY(ReadPadded(&cur, &left, key->m_u1Dq, sizeof key->m_u1Dq, H));
    KO_TRY(ReadPadded(&cur, &left, key->m_u1QInv, sizeof key->m_u1QInv, H));
    return KO_R_OK;
}
