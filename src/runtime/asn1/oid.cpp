// Object identifiers: dotted text <-> DER and the algorithm OID tables.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "asn1_internal.h"
#include "der_internal.h"
#include "ko/der_tree.h"

namespace ko {
namespace asn1 {

namespace {

// Base-128 groups of v, most significant first, bit 7 on all but the last.
u32 PutBase128(u64 v, u8 *out, u32 room, u32 *pos)
{
    // Ten 7-bit groups cover 70 bits, so a 64-bit value always fits in tmp.
    u8 tmp[10];
    u32 n = 0;
    // Groups come out lowest first and are reversed when copied: 840 leaves 0x48, 0x06 in tmp and
    // is written as 86 48. The test sits at the end so that 0 still yields one byte.
    do {
        tmp[n++] = (u8)(v & 0x7Fu);
        v >>= 7;
    } while (v);
    // *pos never exceeds room, so the subtraction cannot wrap. Testing before the copy means a
    // value that does not fit writes nothing.
    if (n > room - *pos)
        return KO_R_BAD_DATA;
    for (u32 i = 0; i < n; ++i)
        out[(*pos)++] = (u8)(tmp[n - 1 - i] | (i + 1 < n ? 0x80u : 0u));
    return KO_R_OK;
}

// Appends to a text buffer, cutting what does not fit; always terminated.
struct TextSink {
    char *text;
    // Counts the terminator, so at most size - 1 characters are kept.
    u32 size;
    // Stops at size - 1 once the buffer is full, so later Put calls add nothing after a cut.
    u32 used = 0;
    void Put(const char *s)
    {
        for (; *s; ++s) {
            if (used + 1 < size)
                text[used++] = *s;
        }
        // With size 0 the buffer is not touched at all; size - 1 would wrap.
        if (size)
            text[used < size ? used : size - 1] = '\0';
    }
};

} // namespace

// Produces the content octets without tag and length. *contentLen is set on success alone, but
// content may already hold bytes when a later arc is refused.
u32 OidTextToContent(const char *text, size_t textLen, u8 *content, u32 room, u32 *contentLen)
{
    u64 arcs[2] = {0, 0};
    u32 count = 0, pos = 0;
    size_t i = 0;
    // The bound is inclusive so that empty text or a trailing "." starts one more arc, finds no
    // digit and is refused. After a proper last arc i becomes textLen + 1 and the loop ends.
    while (i <= textLen) {
        // One arc: decimal digits up to "." or the end.
        size_t start = i;
        u64 v = 0;
        while (i < textLen && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (u64)(text[i] - '0');
            // Checked after each digit, so v stays far below the 64-bit limit and arcs[0] * 40 +
            // arcs[1] cannot overflow either.
            if (v > 0xFFFFFFFFu)
                return KO_R_BAD_DATA;
            ++i;
        }
        if (i == start || (i < textLen && text[i] != '.'))
            return KO_R_BAD_DATA;
        if (count < 2) {
            arcs[count] = v;
        }
        ++count;
        // The first two arcs share one subidentifier, so nothing is written until the second is
        // known: 1.2 becomes 42 (2A) and 2.16 becomes 96 (60). Below root 2 the second arc must
        // stay under 40, or 1.40 and 2.0 would both give 80.
        if (count == 2) {
            if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
                return KO_R_BAD_DATA;
            if (PutBase128(arcs[0] * 40 + arcs[1], content, room, &pos) != KO_R_OK)
                return KO_R_BAD_DATA;
        } else if (count > 2) {
            if (PutBase128(v, content, room, &pos) != KO_R_OK)
                return KO_R_BAD_DATA;
        }
        ++i; // past the "." (or the end)
    }
    if (count < 2)
        return KO_R_BAD_DATA;
    *contentLen = pos;
    return KO_R_OK;
}

// Goes over the content twice, first to check it and then to print it. Text that does not fit is
// cut, and the result is still KO_R_OK.
u32 OidContentToText(const u8 *content, u32 length, char *text, u32 size)
{
    TextSink sink{text, size};
    // Makes text an empty string before the first check, so that a failing call still leaves it
    // terminated.
    sink.Put("");
    if (!content || length == 0)
        return KO_R_BAD_DATA;
    // Validate first so that a malformed OID never yields a partial text.
    u64 v = 0;
    bool fresh = true;
    for (u32 i = 0; i < length; ++i) {
        // fresh marks the first octet of a subidentifier. There 0x80 would add nothing but leading
        // zeros; further on it is a valid group, as in 81 80 00 for 16384.
        if (fresh && content[i] == 0x80u)
            return KO_R_BAD_DATA; // padded subidentifier
        v = v << 7 | (content[i] & 0x7Fu);
        // The limit is the largest first subidentifier: root 2 with a second arc of 0xFFFFFFFF,
        // plus 80. Testing at each octet also keeps the shift within 64 bits.
        if (v > 0xFFFFFFFFull + 80u)
            return KO_R_BAD_DATA;
        fresh = !(content[i] & 0x80u);
        if (fresh)
            v = 0;
    }
    if (!fresh)
        return KO_R_BAD_DATA; // last subidentifier not terminated
    bool first = true;
    char buf[32];
    // v is 0 again at this point, because the checking pass ended on a completed subidentifier.
    for (u32 i = 0; i < length; ++i) {
        v = v << 7 | (content[i] & 0x7Fu);
        if (content[i] & 0x80u)
            continue;
        if (first) {
            // Undoes the a * 40 + b packing: 42 gives 1 and 2, while 96 is not below 80, so the
            // root is 2 and the rest is 16.
            const u64 a = v < 80 ? v / 40 : 2;
            const u64 b = v - a * 40;
            if (b > 0xFFFFFFFFu)
                return KO_R_BAD_DATA;
            snprintf(buf, sizeof buf, "%u.%u", (unsigned)a, (unsigned)b);
            first = false;
        } else {
            // The checking pass lets values up to 80 above the 32-bit range through, a margin
            // meant for the first subidentifier. For a later one the text printed so far is erased
            // again.
            if (v > 0xFFFFFFFFu) {
                sink.used = 0;
                sink.Put("");
                return KO_R_BAD_DATA;
            }
            snprintf(buf, sizeof buf, ".%u", (unsigned)v);
        }
        sink.Put(buf);
        v = 0;
    }
    return KO_R_OK;
}

} // namespace asn1
} // namespace ko

namespace {

// Either id may be 0 in a row. A match on such a row still succeeds and hands out the 0.
struct OidAlgRow {
    const char *oid;
    u32 keyAlg;
    u32 hash;
};

// Compared as whole text, so 1.2.156.10197.1.301 does not match 1.2.156.10197.1.301.1. The rows
// with keyAlg 0x101 to 0x113 mirror kCurveOids; a new curve needs a row in both tables to map both
// ways.
const OidAlgRow kOidAlg[] = {
    {"1.2.840.113549.1.1.1", 1, 0},
    {"1.2.840.113549.1.1.4", 1, 0x80000001u},
    {"1.2.840.113549.1.1.5", 1, 0x80000002u},
    {"1.3.14.3.2.29", 1, 0x80000002u},
    {"1.2.840.113549.1.1.11", 1, 0x80000003u},
    {"1.2.840.113549.1.1.12", 1, 0x80000004u},
    {"1.2.840.113549.1.1.13", 1, 0x80000005u},
    {"1.2.156.10197.1.504", 1, 0x80000006u},
    {"1.2.840.113549.2.5", 1, 0x80000001u},
    {"1.3.14.3.2.26", 0, 0x80000002u},
    {"2.16.840.1.101.3.4.2.1", 0, 0x80000003u},
    {"2.16.840.1.101.3.4.2.2", 0, 0x80000004u},
    {"2.16.840.1.101.3.4.2.3", 0, 0x80000005u},
    {"1.2.156.10197.1.401", 0, 0x80000006u},
    {"1.2.156.10197.1.301", 2, 0},
    {"1.2.156.10197.1.301.1", 2, 0},
    {"1.2.156.10197.1.501", 2, 0x80000006u},
    {"1.2.156.10197.1.301.3", 0x400u, 0},
    {"1.3.6.1.4.1.4929.1.7", 4, 0},
    {"1.2.840.10045.2.1", 3, 0},
    {"1.2.840.10045.4.1", 3, 0x80000002u},
    {"1.2.840.10045.4.3.2", 3, 0x80000003u},
    {"1.2.840.10045.4.3.3", 3, 0x80000004u},
    {"1.2.840.10045.4.3.4", 3, 0x80000005u},
    {"1.2.840.10045.3.1.1", 0x101u, 0},
    {"1.3.132.0.33", 0x102u, 0},
    {"1.2.840.10045.3.1.7", 0x103u, 0},
    {"1.3.132.0.34", 0x104u, 0},
    {"1.3.132.0.35", 0x105u, 0},
    {"1.3.132.0.31", 0x111u, 0},
    {"1.3.132.0.32", 0x112u, 0},
    {"1.3.132.0.10", 0x113u, 0},
};

struct CurveRow {
    u32 id;
    const char *oid;
};

const CurveRow kCurveOids[] = {
    {0x101u, "1.2.840.10045.3.1.1"}, {0x102u, "1.3.132.0.33"}, {0x103u, "1.2.840.10045.3.1.7"},
    {0x104u, "1.3.132.0.34"},        {0x105u, "1.3.132.0.35"}, {0x111u, "1.3.132.0.31"},
    {0x112u, "1.3.132.0.32"},        {0x113u, "1.3.132.0.10"},
};

// One OID selects hash, cipher and mode together. The hash is 0 in the rows whose OID stands for a
// cipher alone.
struct PbeRow {
    const char *oid;
    u32 hash;
    u32 cipher;
    u32 mode;
};

const PbeRow kPbe[] = {
    {"1.2.840.113549.1.12.1.1", 0x80000002u, 0x800u, 1},
    {"1.2.840.113549.1.12.1.2", 0x80000002u, 0x1000u, 1},
    {"1.2.840.113549.1.12.1.3", 0x80000002u, 0x4u, 1},
    {"1.2.840.113549.1.12.1.4", 0x80000002u, 0x2u, 1},
    {"1.2.840.113549.1.12.1.5", 0x80000002u, 0x2000u, 1},
    {"1.2.840.113549.1.5.11", 0x80000002u, 0x2000u, 1},
    {"1.2.840.113549.1.12.1.6", 0x80000002u, 0x8000u, 1},
    {"1.2.840.113549.1.5.3", 0x80000001u, 0x1u, 1},
    {"1.2.840.113549.1.5.6", 0x80000001u, 0x2000u, 1},
    {"1.2.840.113549.1.5.10", 0x80000002u, 0x1u, 1},
    {"2.16.840.1.101.3.4.1.1", 0, 0x8u, 0},
    {"2.16.840.1.101.3.4.1.2", 0, 0x8u, 1},
    {"2.16.840.1.101.3.4.1.21", 0, 0x10u, 0},
    {"2.16.840.1.101.3.4.1.22", 0, 0x10u, 1},
    {"2.16.840.1.101.3.4.1.41", 0, 0x20u, 0},
    {"2.16.840.1.101.3.4.1.42", 0, 0x20u, 1},
    {"1.3.14.3.2.6", 0, 0x1u, 0},
    {"1.3.14.3.2.7", 0, 0x1u, 1},
    {"1.2.840.113549.3.7", 0, 0x4u, 1},
};

// Dotted text of an OID node into text (KO_DER_OID_TEXT_SIZE bytes).
u32 NodeOidText(const BlkBerNodeTag *node, char *text)
{
    // An OID is a primitive type, so a constructed node has no content octets to read here.
    if (!node || node->m_u2Tag != KO_BER_OID || node->m_u4Constructed)
        return KO_R_BAD_DATA;
    return ko::asn1::OidContentToText(node->m_pu1Data, node->m_u4Len, text, KO_DER_OID_TEXT_SIZE);
}

} // namespace

namespace ko {
namespace asn1 {

// oid must not be null. When no row matches, both outputs keep their old values.
u32 OidMapAlg(const char *oid, u32 *keyAlg, u32 *hash)
{
    for (const OidAlgRow &r : kOidAlg) {
        if (strcmp(r.oid, oid) == 0) {
            *keyAlg = r.keyAlg;
            *hash = r.hash;
            return KO_R_OK;
        }
    }
    return KO_R_BAD_DATA;
}

// The result points into the static table and must not be freed; an unknown id gives nullptr.
const char *CurveOid(u32 curveId)
{
    for (const CurveRow &r : kCurveOids)
        if (r.id == curveId)
            return r.oid;
    return nullptr;
}

} // namespace asn1
} // namespace ko

KO_API u32 KoDerOidStr2Hex(const char *oid, u8 *out, u32 *outLen)
{
    if (!oid || !outLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The scan is bounded, so a missing terminator is not chased beyond 1024 bytes; reaching the
    // bound counts as bad data.
    const size_t textLen = strnlen(oid, 1024);
    u8 tlv[KO_DER_OID_TLV_MAX];
    u32 clen = 0;
    // The content goes to tlv + 2 to leave room for tag and length. Its limit of 127 is the
    // largest length that one short-form octet can hold.
    if (textLen >= 1024 || ko::asn1::OidTextToContent(oid, textLen, tlv + 2, 127, &clen) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_DATA);
    tlv[0] = KO_BER_OID;
    tlv[1] = (u8)clen;
    const u32 size = clen + 2;
    // A null out asks for the size: 1.2.840 has the content 2A 86 48, so the answer is 5. The text
    // has been converted by now, so a malformed OID fails here too.
    if (!out) {
        *outLen = size;
        return KO_R_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    memcpy(out, tlv, size);
    *outLen = size;
    return KO_R_OK;
}

KO_API u32 KoDerOidHexValue2Str(const u8 *content, u32 length, char *text, u32 textSize)
{
    if (!text || textSize == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Null or empty content is refused inside this call, after text has been made empty.
    u32 rv = ko::asn1::OidContentToText(content, length, text, textSize);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoDerOid2Str(const BlkBerNodeTag *node, char *text, u32 textSize)
{
    if (!node || node->m_u2Tag != KO_BER_OID || node->m_u4Constructed)
        return KO_FAIL(KO_R_BAD_DATA);
    return KoDerOidHexValue2Str(node->m_pu1Data, node->m_u4Len, text, textSize);
}

KO_API u32 KoDerOidHex2Str(const u8 *tlv, u32 tlvLen, char *text, u32 textSize)
{
    // The order matters: tlvLen - 2 would wrap if tlvLen were not tested first. Short-form lengths
    // alone are accepted, and bytes after the content are ignored.
    if (!tlv || tlvLen < 2 || tlv[0] != KO_BER_OID || tlv[1] >= 0x80u || tlv[1] > tlvLen - 2)
        return KO_FAIL(KO_R_BAD_DATA);
    return KoDerOidHexValue2Str(tlv + 2, tlv[1], text, textSize);
}

// out must hold 4 * length + 1 bytes, as 0x2A becomes the four characters \x2A. The returned count
// leaves out the terminator.
KO_API u32 KoHex2Code(const u8 *data, u32 length, char *out)
{
    if (!out || (!data && length))
        return 0;
    static const char digits[] = "0123456789ABCDEF";
    for (u32 i = 0; i < length; ++i) {
        out[4 * i] = '\\';
        out[4 * i + 1] = 'x';
        out[4 * i + 2] = digits[data[i] >> 4];
        out[4 * i + 3] = digits[data[i] & 15];
    }
    out[4 * (size_t)length] = '\0';
    return length * 4;
}

KO_API u32 KoEccAlgId2StrOid(u32 curveId, char *text)
{
    // There is no size argument: the longest text in kCurveOids has 19 characters, so text needs
    // 20 bytes. A longer table entry would raise that for callers.
    const char *oid = ko::asn1::CurveOid(curveId);
    if (!oid || !text)
        return KO_FAIL(KO_R_INVALID_ARG);
    memcpy(text, oid, strlen(oid) + 1);
    return KO_R_OK;
}

KO_API u32 KoDerOid2KoAlgId(const BlkBerNodeTag *node, u32 *keyAlgId, u32 *hashId)
{
    if (!keyAlgId || !hashId)
        return KO_FAIL(KO_R_INVALID_ARG);
    char text[KO_DER_OID_TEXT_SIZE];
    // Both ids stay unchanged when the node is not a valid OID or its text is not in the table.
    if (NodeOidText(node, text) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_DATA);
    if (ko::asn1::OidMapAlg(text, keyAlgId, hashId) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

KO_API u32 KoDerOid2PBEKoAlgId(const BlkBerNodeTag *node, u32 *hashId, u32 *cipherId, u32 *mode)
{
    if (!hashId || !cipherId || !mode)
        return KO_FAIL(KO_R_INVALID_ARG);
    char text[KO_DER_OID_TEXT_SIZE];
    if (NodeOidText(node, text) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_DATA);
    // The three outputs are written together on a match and not at all otherwise.
    for (const PbeRow &r : kPbe) {
        if (strcmp(r.oid, text) == 0) {
            *hashId = r.hash;
            *cipherId = r.cipher;
            *mode = r.mode;
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_BAD_DATA);
}

// parameters must already be encoded, since the bytes are copied in as they are.
KO_API u32 KoDerEncodeAlg(const char *oid, const u8 *parameters, u32 parametersLen, u8 *out,
                          u32 *outLen)
{
    if (!oid || !outLen || (!parameters && parametersLen))
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 tlv[KO_DER_OID_TLV_MAX];
    u32 tlvLen = sizeof tlv;
    KO_TRY(KoDerOidStr2Hex(oid, tlv, &tlvLen));
    // Without parameters an ASN.1 NULL is written in their place. For 1.2.840.113549.1.1.11 the
    // OID takes 11 bytes and the NULL 2, so the SEQUENCE content is 13.
    static const u8 kNull[2] = {0x05, 0x00};
    const u8 *params = parametersLen ? parameters : kNull;
    const u32 plen = parametersLen ? parametersLen : 2u;
    const u64 content = (u64)tlvLen + plen;
    // The margin below 2^32 leaves room for the tag and length octets, so size cannot wrap.
    if (content > 0xFFFFFFF0u)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 lenOctets = KoBerEncodeLen((u32)content, nullptr);
    const u32 size = 1 + lenOctets + (u32)content;
    if (!out) {
        *outLen = size;
        return KO_R_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    out[0] = KO_BER_SEQUENCE;
    KoBerEncodeLen((u32)content, out + 1);
    memcpy(out + 1 + lenOctets, tlv, tlvLen);
    memmove(out + 1 + lenOctets + tlvLen, params, plen);
    *outLen = size;
    return KO_R_OK;
}
