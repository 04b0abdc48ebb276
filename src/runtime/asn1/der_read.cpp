// Readers of parsed DER: bit strings, elliptic-curve signatures, algorithm
// identifiers, key usage and X.509 names.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "asn1_internal.h"
#include "der_internal.h"
#include "ko/der_tree.h"
#include "ko/runtime.h"

namespace {

// Largest r or s this library reads or writes (a 2048-bit half).
constexpr u32 kMaxHalf = 256;

// Takes a null node and returns false for it, so callers can pass an absent child straight in and
// get their bad-data path. The constructed flag must be clear, because the callers read m_pu1Data
// as plain content bytes.
bool IsPrimitive(const BlkBerNodeTag *node, u32 tag)
{
    return node && node->m_u2Tag == tag && !node->m_u4Constructed;
}

// One INTEGER of a signature: content of 1 to 257 bytes, one leading 00
// dropped. Returns the number's bytes through p/n and moves the cursor.
u32 ReadSigInteger(const u8 **cur, u32 *left, const u8 **p, u32 *n)
{
    u16 tag;
    u32 clen, hlen, constructed;
    if (ko::asn1::ReadHeader(*cur, *left, &tag, &clen, &hlen, &constructed) != KO_R_OK)
        return KO_R_BAD_DATA;
    // The limit is 257 rather than 256 because a positive INTEGER whose top bit is set carries an
    // extra leading 00 in DER. An INTEGER with no content at all is refused.
    if (tag != KO_BER_INTEGER || clen == 0 || clen > kMaxHalf + 1)
        return KO_R_BAD_DATA;
    *p = *cur + hlen;
    *n = clen;
    // Drops the sign byte, so 00 80 becomes 80. A lone 00 stays as it is, which keeps the number
    // zero one byte long and *n at least 1.
    if (**p == 0 && *n > 1) {
        ++*p;
        --*n;
    }
    // Content of 257 bytes gets here as 256 only if it began with 00. Without this second check a
    // number of 257 significant bytes would overrun the halves of the caller's buffer.
    if (*n > kMaxHalf)
        return KO_R_BAD_DATA;
    *cur += hlen + clen;
    *left -= hlen + clen;
    return KO_R_OK;
}

// Mirrors the bits of a byte by swapping nibbles, then pairs, then neighbours. 0xA0 becomes 0x0A,
// stays 0x0A after the pair swap and ends as 0x05.
u8 Reverse8(u8 b)
{
    b = (u8)((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
    b = (u8)((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
    b = (u8)((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
    return b;
}

// The mapping of an AlgorithmIdentifier; an id-ecPublicKey takes the curve
// of its parameters. requireCurve: the curve must be named.
u32 AlgIds(const BlkBerNodeTag *node, u32 *keyAlg, u32 *hash, bool requireCurve)
{
    if (!node || node->m_u2Tag != KO_BER_SEQUENCE || !node->m_pChild)
        return KO_R_BAD_DATA;
    u32 k = 0, h = 0;
    KO_TRY(KoDerOid2KoAlgId(node->m_pChild, &k, &h));
    if (k == KO_DER_ALG_EC_PUBKEY) {
        // For an EC key the first OID says only that the key is elliptic, so the id is taken from
        // the parameters, and k is overwritten with the curve's id. The hash still comes from the
        // first OID; the one looked up with the curve is discarded.
        const BlkBerNodeTag *param = node->m_pChild->m_pNext;
        if (requireCurve && !param)
            return KO_FAIL(KO_R_BAD_DATA);
        // With requireCurve any parameter node goes to the lookup, whose failure is returned.
        // Otherwise a missing or non-OID parameter is tolerated and reported as key algorithm 0.
        if (param && (requireCurve || IsPrimitive(param, KO_BER_OID))) {
            u32 curveHash = 0;
            KO_TRY(KoDerOid2KoAlgId(param, &k, &curveHash));
        } else {
            k = 0;
        }
    }
    *keyAlg = k;
    *hash = h;
    return KO_R_OK;
}

} // namespace

// ---- Bit strings ----

KO_API u32 DerBitStringRemovePadding(const u8 *content, u32 length, u8 *out, u32 *outLen)
{
    if (!outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The first content byte counts the unused bits in the last byte, so it is at most 7. When
    // nothing follows it, no bits can be unused and it must be 0.
    if (!content || length == 0 || content[0] > 7 || (length == 1 && content[0] != 0))
        return KO_FAIL(KO_R_BAD_DATA);
    const u32 n = length - 1;
    if (!out) {
        *outLen = n;
        return KO_R_OK;
    }
    // On a short buffer the needed size is still stored in *outLen, so the caller can allocate and
    // call again.
    if (*outLen < n) {
        *outLen = n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    // The guard keeps out[n - 1] from indexing before the buffer when the bit string is empty.
    // memmove permits out to overlap content.
    if (n) {
        memmove(out, content + 1, n);
        // Clears the unused low bits so they can't leak into the result. Content 03 AF gives 0xAF
        // & 0xF8 = 0xA8.
        out[n - 1] &= (u8)(0xFFu << content[0]);
    }
    *outLen = n;
    return KO_R_OK;
}

KO_API u32 KoDerGetBitString(const BlkBerNodeTag *node, u8 *out, u32 *outLen)
{
    if (!node || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!IsPrimitive(node, KO_BER_BIT_STRING))
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(DerBitStringRemovePadding(node->m_pu1Data, node->m_u4Len, out, outLen));
    return KO_R_OK;
}

// Same result as KoDerGetBitString, but it starts from encoded bytes and so needs no tree. Only
// the element at the start of der is decoded.
KO_API u32 KoDerGetBitString2(const u8 *der, u32 derLen, u8 *out, u32 *outLen)
{
    if (!outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    KO_TRY(KoDerGetTagAndLen(der, derLen, &tag, &clen, &hlen));
    if (tag != KO_BER_BIT_STRING)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(DerBitStringRemovePadding(der + hlen, clen, out, outLen));
    return KO_R_OK;
}

// ---- Elliptic-curve signatures ----

KO_API u32 KoDerDecodeEccSignature(const u8 *der, u32 length, u8 *out, u32 *outLen)
{
    if (!der || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 tag;
    u32 clen, hlen, constructed;
    if (ko::asn1::ReadHeader(der, length, &tag, &clen, &hlen, &constructed) != KO_R_OK ||
        tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    const u8 *cur = der + hlen;
    u32 left = clen;
    const u8 *r, *s;
    u32 rn, sn;
    // r and s are read in that order through one shared cursor, and left must then be exactly 0,
    // so a third element inside the SEQUENCE makes the signature invalid.
    if (ReadSigInteger(&cur, &left, &r, &rn) != KO_R_OK ||
        ReadSigInteger(&cur, &left, &s, &sn) != KO_R_OK || left != 0)
        return KO_FAIL(KO_R_BAD_DATA);
    // DER doesn't record the field width, so both halves take the length of the longer number.
    // With r = 05 and s = 01 02 the output is 00 05 01 02. Callers that need a fixed width use
    // KoDerDecodeEccSignatureEx.
    const u32 L = rn > sn ? rn : sn;
    if (!out) {
        *outLen = 2 * L;
        return KO_R_OK;
    }
    if (*outLen < 2 * L) {
        *outLen = 2 * L;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    // r and s still point into der, so the result is built here first and out may overlap the
    // input. ReadSigInteger caps each number at kMaxHalf, which bounds 2 * L by this size.
    u8 tmp[2 * kMaxHalf];
    memset(tmp, 0, 2 * L);
    memcpy(tmp + (L - rn), r, rn);
    memcpy(tmp + L + (L - sn), s, sn);
    memcpy(out, tmp, 2 * L);
    *outLen = 2 * L;
    return KO_R_OK;
}

KO_API u32 KoDerDecodeEccSignatureEx(const u8 *der, u32 length, u32 halfLen, u8 *out, u32 *outLen)
{
    if (!outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 rs[2 * kMaxHalf];
    u32 rsLen = sizeof rs;
    // Decodes at the signature's own width first, then widens both halves to halfLen. A number
    // longer than halfLen makes the second step fail with KO_R_BAD_DATA.
    KO_TRY(KoDerDecodeEccSignature(der, length, rs, &rsLen));
    KO_TRY(innerPaddingEccSignature(halfLen, rs, rsLen, out, outLen));
    return KO_R_OK;
}

KO_API u32 KoDerDecodeSm2Signature(const u8 *der, u32 length, u8 *out, u32 *outLen)
{
    return KoDerDecodeEccSignatureEx(der, length, 32, out, outLen);
}

KO_API u32 innerPaddingEccSignature(u32 halfLen, const u8 *rs, u32 length, u8 *out, u32 *outLen)
{
    // The upper bound on halfLen keeps 2 * halfLen within 32 bits, both in the next check and in
    // size.
    if (!rs || halfLen == 0 || !outLen || halfLen > 0x7FFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (length == 0 || (length & 1u) || length > 2 * halfLen)
        return KO_FAIL(KO_R_BAD_DATA);
    const u32 size = 2 * halfLen;
    if (!out) {
        *outLen = size;
        return KO_R_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    const u32 h = length / 2;
    // The halves may overlap the input when converting in place.
    memmove(out + size - h, rs + h, h);
    // The s half has to move before this r half, and the zero fill comes last. In place with
    // halfLen 4 and length 4, s goes from bytes 2-3 to 6-7, then r from 0-1 to 2-3, then 0-1 and
    // 4-5 are cleared. Moving r first would overwrite s.
    memmove(out + halfLen - h, rs, h);
    memset(out, 0, halfLen - h);
    memset(out + halfLen, 0, halfLen - h);
    *outLen = size;
    return KO_R_OK;
}

KO_API u32 KoDerEncodeEccSignature(const u8 *rs, u32 length, u8 *out, u32 *outLen)
{
    if (!rs || length == 0 || (length & 1u))
        return KO_FAIL(KO_R_BAD_DATA);
    if (!outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 h = length / 2;
    if (h > 1024)
        return KO_FAIL(KO_R_BAD_DATA);
    // Each number gets 5 bytes of room beyond its 1024: the tag, up to three length bytes and a
    // possible sign byte. Encoding here before touching out also lets out overlap rs.
    u8 ints[2 * (1024 + 5)];
    const u32 rLen = KoDerEncode(KO_BER_INTEGER, rs, h, ints);
    // KoDerEncode reports failure as 0, so s is encoded only if r succeeded, and it lands directly
    // behind r.
    const u32 sLen = rLen ? KoDerEncode(KO_BER_INTEGER, rs + h, h, ints + rLen) : 0;
    if (!rLen || !sLen || rLen + sLen > 1024)
        return KO_FAIL(KO_R_BAD_DATA);
    const u32 content = rLen + sLen;
    // Called with a null buffer, KoBerEncodeLen only counts the length bytes. Content of 70 bytes
    // needs one of them, so the size is 1 + 1 + 70 = 72.
    const u32 size = 1 + KoBerEncodeLen(content, nullptr) + content;
    if (!out) {
        *outLen = size;
        return KO_R_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    out[0] = KO_BER_SEQUENCE;
    const u32 hl = 1 + KoBerEncodeLen(content, out + 1);
    memcpy(out + hl, ints, content);
    *outLen = size;
    return KO_R_OK;
}

KO_API u32 KoDerEncodeSm2Signature(const u8 *rs, u32 length, u8 *out, u32 *outLen)
{
    return KoDerEncodeEccSignature(rs, length, out, outLen);
}

// ---- Algorithm identifiers ----

KO_API u32 KoDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *node, u32 *keyAlgId, u32 *hashId)
{
    if (!keyAlgId || !hashId)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Passes false, so an EC key without a named curve still succeeds here, with key algorithm 0.
    // KoDerGetAsymAlgIdFromSequence2 treats the same input as an error.
    u32 rv = AlgIds(node, keyAlgId, hashId, false);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *node, u32 *keyAlgId)
{
    if (!keyAlgId)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 hash = 0;
    u32 rv = AlgIds(node, keyAlgId, &hash, true);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoDerGetAsymAlgIdFromSequence(const u8 *der, u32 length, u32 *keyAlgId)
{
    if (!der || !keyAlgId)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    KO_TRY(KoDerGetTagAndLen(der, length, &tag, &clen, &hlen));
    if (tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    BlkBerNodeTag *tree = nullptr;
    KO_TRY(KoBerTreeDeflat(der, hlen + clen, &tree));
    // The result is held in rv so that the temporary tree is freed on success and on failure
    // alike.
    u32 rv = KoDerGetAsymAlgIdFromSequence2(tree, keyAlgId);
    KoBerTreeFree(tree);
    return rv;
}

// ---- Key usage ----

KO_API u32 KoDerTreeGetKeyUsage(const BlkBerNodeTag *extensions, u32 *usage)
{
    if (!extensions || !usage)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (extensions->m_u2Tag != KO_BER_CONTEXT_3)
        return KO_FAIL(KO_R_BAD_DATA);
    // Without a key usage extension the function returns KO_R_OK and leaves *usage as it was, here
    // and after the loop. The caller must therefore set a default before the call.
    if (!extensions->m_pChild)
        return KO_R_OK;
    const BlkBerNodeTag *list = extensions->m_pChild;
    if (list->m_u2Tag != KO_BER_SEQUENCE || !list->m_pChild ||
        list->m_pChild->m_u2Tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    static const u8 kKeyUsage[3] = {0x55, 0x1D, 0x0F}; // 2.5.29.15
    for (const BlkBerNodeTag *ext = list->m_pChild; ext; ext = ext->m_pNext) {
        if (ext->m_u2Tag != KO_BER_SEQUENCE)
            return KO_FAIL(KO_R_BAD_DATA);
        // An extension is an OID, an optional BOOLEAN for critical, and an OCTET STRING. n goes in
        // as the capacity 3 and comes back as the count, so the value is the last child whether or
        // not the BOOLEAN is there.
        BlkBerNodeTag *kids[3] = {nullptr, nullptr, nullptr};
        u32 n = 3;
        KO_TRY(KoBerTreeGetChildren(ext, kids, &n));
        if (n < 2)
            return KO_FAIL(KO_R_BAD_DATA);
        const BlkBerNodeTag *oid = kids[0];
        const BlkBerNodeTag *value = kids[n - 1];
        if (!IsPrimitive(oid, KO_BER_OID) || !IsPrimitive(value, KO_BER_OCTET_STRING) ||
            (n == 3 && !IsPrimitive(kids[1], KO_BER_BOOLEAN)))
            return KO_FAIL(KO_R_BAD_DATA);
        if (oid->m_u4Len != sizeof kKeyUsage || memcmp(oid->m_pu1Data, kKeyUsage, 3) != 0)
            continue;
        u16 tag = 0;
        u32 clen = 0, hlen = 0;
        // The OCTET STRING wraps a second DER element. That BIT STRING has to fill it exactly,
        // with no bytes left over.
        KO_TRY(KoDerGetTagAndLen(value->m_pu1Data, value->m_u4Len, &tag, &clen, &hlen));
        if (tag != KO_BER_BIT_STRING || hlen + clen != value->m_u4Len)
            return KO_FAIL(KO_R_BAD_DATA);
        u32 bitsLen = 0;
        KO_TRY(DerBitStringRemovePadding(value->m_pu1Data + hlen, clen, nullptr, &bitsLen));
        // KeyUsage names nine bits; issuers also write trailing zero bytes
        // or further bits, which are read past as OpenSSL reads them.
        std::vector<u8> bits(bitsLen < 2 ? 2u : bitsLen, 0);
        // Bit 0 of KeyUsage is the top bit of the first byte, so each byte is mirrored to make it
        // bit 0 of the result. The value 03 02 05 A0 yields 0x05, and 03 03 07 00 80 yields 0x100
        // from the ninth bit.
        KO_TRY(DerBitStringRemovePadding(value->m_pu1Data + hlen, clen, bits.data(), &bitsLen));
        *usage = (u32)Reverse8(bits[0]) | (u32)Reverse8(bits[1]) << 8;
        return KO_R_OK;
    }
    return KO_R_OK;
}

// ---- Names ----

namespace {

// The text of an attribute value: a character string as UTF-8; a value of
// another type (x500UniqueIdentifier is a BIT STRING) as RFC 4514 writes it
// and OpenSSL prints it, "#" and the hexadecimal of its whole DER encoding.
u32 ValueText(const BlkBerNodeTag *value, std::string *text)
{
    if (ko::asn1::IsStringNode(value)) {
        u32 vlen = 0;
        KO_TRY(KoBerCopySTRING(value, KO_BER_FORM_UTF8, nullptr, &vlen)); // counts the NUL
        text->assign(vlen, '\0');
        KO_TRY(KoBerCopySTRING(value, KO_BER_FORM_UTF8, &(*text)[0], &vlen));
        // The returned length counts the NUL, which must not stay inside the std::string. The test
        // for 0 prevents an unsigned wrap.
        text->resize(vlen ? vlen - 1 : 0);
        return KO_R_OK;
    }
    u32 derLen = 0;
    KO_TRY(KoBerTreeFlat(value, nullptr, &derLen));
    std::vector<u8> der(derLen);
    KO_TRY(KoBerTreeFlat(value, der.data(), &derLen));
    static const char kHex[] = "0123456789ABCDEF";
    text->assign(1, '#');
    for (u8 b : der) {
        // High nibble first, so a BIT STRING encoded as 03 02 00 80 becomes "#03020080".
        text->push_back(kHex[b >> 4]);
        text->push_back(kHex[b & 0xF]);
    }
    return KO_R_OK;
}

} // namespace

KO_API u32 MakeX509Name(const BlkBerNodeTag *type, const BlkBerNodeTag *value, char *out, u32 *size)
{
    if (!size || !value)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!IsPrimitive(type, KO_BER_OID))
        return KO_FAIL(KO_R_BAD_DATA);
    char prefix[KO_DER_OID_TEXT_SIZE + 8];
    const ko::asn1::AttrType *attr = nullptr;
    // 2.5.4.n encodes as 55 04 n, since 2 * 40 + 5 = 0x55. Only the three-byte form can match a
    // row of the table.
    if (type->m_u4Len == 3 && type->m_pu1Data[0] == 0x55 && type->m_pu1Data[1] == 0x04)
        attr = ko::asn1::AttrByNumber(type->m_pu1Data[2]);
    if (attr) {
        strcpy(prefix, attr->printed);
    } else {
        // A type with no row is written as "OID." plus its dotted form, except the e-mail OID,
        // which becomes "E". KoDerTreeNewSubject accepts both spellings when it builds a name.
        char dotted[KO_DER_OID_TEXT_SIZE];
        KO_TRY(KoDerOid2Str(type, dotted, sizeof dotted));
        if (strcasecmp(dotted, "1.2.840.113549.1.9.1") == 0) {
            strcpy(prefix, "E");
        } else {
            strcpy(prefix, "OID.");
            strcat(prefix, dotted);
        }
    }
    strcat(prefix, "=");
    const u32 plen = (u32)strlen(prefix);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::string text;
        KO_TRY(ValueText(value, &text));
        // Summed in 64 bits so that a huge value is refused instead of wrapping to a small size.
        // The 1 is for the terminating NUL.
        const u64 need = (u64)plen + text.size() + 1;
        if (need > 0xFFFFFFFFu)
            return KO_FAIL(KO_R_BAD_DATA);
        if (!out) {
            *size = (u32)need;
            return KO_R_OK;
        }
        if (*size < need) {
            *size = (u32)need;
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        }
        memcpy(out, prefix, plen);
        memcpy(out + plen, text.data(), text.size());
        out[need - 1] = 0;
        *size = (u32)need;
        return KO_R_OK;
    });
}

KO_API u32 KoDerTreeGetDnFromSubject(const BlkBerNodeTag *name, char *out, u32 *length)
{
    if (!name || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    // An empty Name is valid: a certificate may name its subject only in
    // subjectAltName (RFC 5280, 4.1.2.6).
    if (name->m_u2Tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::string text;
        std::string item;
        for (const BlkBerNodeTag *rdn = name->m_pChild; rdn; rdn = rdn->m_pNext) {
            if (rdn->m_u2Tag != KO_BER_SET || !rdn->m_pChild)
                return KO_FAIL(KO_R_BAD_DATA);
            for (const BlkBerNodeTag *atv = rdn->m_pChild; atv; atv = atv->m_pNext) {
                // An attribute must have exactly two children, the type and the value.
                if (atv->m_u2Tag != KO_BER_SEQUENCE || !atv->m_pChild || !atv->m_pChild->m_pNext ||
                    atv->m_pChild->m_pNext->m_pNext)
                    return KO_FAIL(KO_R_BAD_DATA);
                u32 size = 0;
                // Called twice, first for the size and then for the text. The size includes the
                // NUL, which is left out when item is appended. A comma separates all attributes,
                // including those that share one SET.
                KO_TRY(MakeX509Name(atv->m_pChild, atv->m_pChild->m_pNext, nullptr, &size));
                item.resize(size);
                KO_TRY(MakeX509Name(atv->m_pChild, atv->m_pChild->m_pNext, &item[0], &size));
                if (!text.empty())
                    text += ',';
                text.append(item.data(), size - 1);
            }
        }
        // An empty name is the empty text, its NUL counted as always.
        if (text.size() >= 0xFFFFFFFFu)
            return KO_FAIL(KO_R_BAD_DATA);
        KO_TRY(KoGetReturnData(text.c_str(), (u32)text.size() + 1, out, length));
        return KO_R_OK;
    });
}
