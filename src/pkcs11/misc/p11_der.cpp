/*
 * Reads and writes the DER forms of RSA and DSA private keys and of SM2 signatures. Parsing rests
 * on derParseElement, which returns pointers into the caller's buffer; Reader steps through
 * neighbouring elements with it, and the key parsers turn the INTEGERs found into attribute
 * records that derFreeKeyAttrs releases. Writing rests on WrapParts, which measures its parts and
 * then fills one malloc'ed block that the receiver must free. Builders work from the inside out,
 * so each inner element is complete before it becomes a part of the next. In P11_DER_LENGTH_ONLY
 * mode only the length is returned.
 */
#include "misc/p11_der.h"

#include <stdlib.h>
#include <string.h>

#include "global/p11_global.h"
#include "ko/runtime.h"

// Used as a raw part by derBuildPrivateKeyInfo, so it has to be a complete element with its own
// header.
const u8 kP11DerRsaAlgorithmId[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// Compared with the start of the algorithm's content, so its own tag and length bytes belong to
// it.
const u8 kP11DerRsaOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// Serves both ways: as the prefix to match when parsing and as a raw part when building.
const u8 kP11DerDsaOid[9] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

namespace {

// derParseElement accepts at most three length bytes too, so what is written under this limit can
// be read back.
constexpr u64 kMaxContent = 0xFFFFFFu; // three length bytes

u64 HeaderLen(u64 contentLen)
{
    // One tag byte plus the length field: content of 0x7F bytes needs 2, 0x80 needs 3, 0x100 needs
    // 4 and 0x10000 needs 5. Larger content than kMaxContent must be turned away by the caller.
    return contentLen < 0x80 ? 2 : contentLen <= 0xFF ? 3 : contentLen <= 0xFFFF ? 4 : 5;
}

void PutHeader(u8 tag, u64 contentLen, u8 *out)
{
    out[0] = tag;
    const u64 h = HeaderLen(contentLen);
    if (h == 2) {
        out[1] = static_cast<u8>(contentLen);
        return;
    }
    // In the long form this byte has its top bit set and gives the number of length bytes that
    // follow, so h = 4 yields 0x82.
    out[1] = static_cast<u8>(0x80 | (h - 2));
    // The length is written big-endian from its last byte backwards: 0x0123 with h = 4 puts 0x23
    // in out[3] and then 0x01 in out[2].
    for (u64 i = 0; i < h - 2; ++i)
        out[h - 1 - i] = static_cast<u8>(contentLen >> (8 * i));
}

/* Elements written one after the other into one allocation. */
struct Part {
    u8 tag; /* 0: raw bytes, written as given */
    // Borrowed, not copied: the bytes must stay alive until WrapParts has returned.
    const u8 *content;
    u64 length;
};

// A raw part counts without a header because its bytes already are complete elements or finished
// content.
u64 PartLen(const Part &p) { return p.tag ? HeaderLen(p.length) + p.length : p.length; }

/* An element of tag whose content is the parts back to back. */
CK_RV WrapParts(u8 tag, u32 mode, u8 **out, u64 *outLen, const Part *parts, u32 count)
{
    u64 content = 0;
    for (u32 i = 0; i < count; ++i) {
        // Checking each length before it is added keeps the sum from wrapping around; the sum
        // itself is checked after the loop.
        if (parts[i].length > kMaxContent)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        content += PartLen(parts[i]);
    }
    if (content > kMaxContent)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u64 total = HeaderLen(content) + content;
    // Set before the mode is looked at, so the length is also known when the allocation fails
    // later on.
    if (outLen)
        *outLen = total;
    // Up to here only the lengths of the parts were used, so a pure size query may pass a null out
    // and its contents are not read.
    if (mode == P11_DER_LENGTH_ONLY)
        return CKR_OK;
    if (!out || !outLen)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    u8 *buffer = static_cast<u8 *>(malloc(total));
    if (!buffer)
        return KO_FAIL(CKR_HOST_MEMORY);
    PutHeader(tag, content, buffer);
    u8 *p = buffer + HeaderLen(content);
    for (u32 i = 0; i < count; ++i) {
        if (parts[i].tag) {
            PutHeader(parts[i].tag, parts[i].length, p);
            p += HeaderLen(parts[i].length);
        }
        // An empty part may have a null content pointer, which memcpy must not be given even for
        // zero bytes.
        if (parts[i].length)
            memcpy(p, parts[i].content, parts[i].length);
        p += parts[i].length;
    }
    *out = buffer;
    return CKR_OK;
}

/* The value without leading zero bytes (one zero stays for the value 0). */
P11DerNumber Minimal(const u8 *value, u64 length)
{
    // The result points into the input. {0, 0, 5} becomes {5}, and {0, 0} becomes {0}, since the
    // last byte is kept; a length of 0 stays 0.
    while (length > 1 && value[0] == 0) {
        ++value;
        --length;
    }
    return {value, length};
}

/* Content of an unsigned INTEGER: a zero byte in front when the top bit is
 * set. The caller gives room for length + 1 bytes. */
u64 UnsignedContent(const P11DerNumber &n, u8 *out)
{
    // Stripping comes first, so that the zero added below is there only if the sign needs it.
    const P11DerNumber m = Minimal(n.value, n.length);
    u64 k = 0;
    // DER INTEGERs are signed, so a leading byte of 0x80 or more would read as negative: {0x80}
    // becomes {0x00, 0x80}, while {0x7F} stays one byte. An empty number becomes a single zero, as
    // an INTEGER needs content.
    if (m.length == 0 || (m.value[0] & 0x80))
        out[k++] = 0;
    if (m.length)
        memcpy(out + k, m.value, m.length);
    return k + m.length;
}

/* Walks the elements of a SEQUENCE's content. */
class Reader {
public:
    // Keeps only a pointer and the bytes left, so the buffer must outlive the reader and the
    // pointers it hands out.
    Reader(const u8 *p, u64 n) : p_(p), n_(n) {}
    CK_RV Next(u8 tag, const u8 **content, u64 *length)
    {
        u64 total = 0;
        const CK_RV rv = derParseElement(tag, p_, n_, content, length, &total);
        // The position moves only on success, so after a failed Next the reader still stands at
        // the same element.
        if (rv == CKR_OK) {
            p_ += total;
            n_ -= total;
        }
        return rv;
    }
    // Lets a caller look at the next tag before taking the element; valid to read only while
    // Left() is not 0.
    const u8 *At() const { return p_; }
    u64 Left() const { return n_; }

private:
    const u8 *p_;
    u64 n_;
};

CK_RV AddRecord(P11DerKeyAttrs *attrs, u64 type, const u8 *value, u64 length)
{
    AttrRecord *r = AttrRecordNew(type, value, length);
    if (!r) {
        P11_ERROR_NUMBER(84);
        return KO_FAIL(CKR_HOST_MEMORY);
    }
    // The bound is not tested here, so the records array must have room for what the parsers add:
    // eight records for an RSA key, four for a DSA key.
    attrs->records[attrs->count++] = r;
    return CKR_OK;
}

/* The INTEGERs of a content, each made into an attribute of the next type;
 * a first pass walks them all so that a content too short for them fails
 * before anything is made. */
CK_RV IntegersToAttrs(const u8 *content, u64 length, const u64 *types, u32 count, u32 skip,
                      P11DerKeyAttrs *attrs)
{
    // The first pass only walks. The leading skip elements must be INTEGERs as well; what follows
    // the last wanted one is not looked at.
    Reader first(content, length);
    for (u32 i = 0; i < skip + count; ++i) {
        const u8 *v;
        u64 n;
        if (first.Next(P11_DER_INTEGER, &v, &n) != CKR_OK) {
            P11_ERROR_NUMBER(79);
            return KO_FAIL(CKR_FUNCTION_FAILED);
        }
    }
    Reader second(content, length);
    for (u32 i = 0; i < skip + count; ++i) {
        const u8 *v;
        u64 n;
        KO_TRY(second.Next(P11_DER_INTEGER, &v, &n));
        // Skipped elements shift the index: with skip 1, the second INTEGER gets types[0]. A
        // failure at this point leaves the records made so far in attrs, and the caller has to
        // free them.
        if (i >= skip)
            KO_TRY(AddRecord(attrs, types[i - skip], v, n));
    }
    return CKR_OK;
}

bool StartsWith(const u8 *p, u64 n, const u8 *prefix, u64 prefixLen)
{
    // The length is compared first, so memcmp does not read beyond a short buffer.
    return n >= prefixLen && memcmp(p, prefix, prefixLen) == 0;
}

} // namespace

CK_RV derParseElement(u8 tag, const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                      u64 *totalLen)
{
    // The shortest element is a tag and one length byte; checking that first makes elem[1]
    // readable.
    if (!elem || avail < 2 || elem[0] != tag)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    u64 header = 2, length = elem[1];
    if (length & 0x80) {
        const u64 bytes = length & 0x7F;
        // A count of zero is BER's indefinite form, which DER does not allow. More than three
        // bytes would exceed kMaxContent, and the last test makes sure that the length bytes are
        // present.
        if (bytes == 0 || bytes > 3 || avail < 2 + bytes)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        length = 0;
        // For the length field 82 01 23 the loop gives 0x01 and then 0x0123, that is 291 content
        // bytes behind a header of 4.
        for (u64 i = 0; i < bytes; ++i)
            length = length << 8 | elem[2 + i];
        header += bytes;
    }
    // Written as a subtraction because header is known to be no more than avail here, so nothing
    // can wrap. Bytes after the element are allowed; totalLen tells where they begin.
    if (length > avail - header)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // An INTEGER has at least one content byte; an empty one has no value.
    if (tag == P11_DER_INTEGER && length == 0)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // Each output may be null if the caller does not need it, and none is written unless the whole
    // element is valid. The content points into elem.
    if (content)
        *content = elem + header;
    if (contentLen)
        *contentLen = length;
    if (totalLen)
        *totalLen = header + length;
    return CKR_OK;
}

CK_RV derParseInteger(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen, u64 *totalLen)
{
    return derParseElement(P11_DER_INTEGER, elem, avail, content, contentLen, totalLen);
}

CK_RV derParseOctetString(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                          u64 *totalLen)
{
    return derParseElement(P11_DER_OCTET_STRING, elem, avail, content, contentLen, totalLen);
}

CK_RV derParseSequence(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                       u64 *totalLen)
{
    return derParseElement(P11_DER_SEQUENCE, elem, avail, content, contentLen, totalLen);
}

CK_RV derParsePrivateKeyInfo(const u8 *buffer, u64 length, const u8 **algorithm, u64 *algorithmLen,
                             const u8 **privateKey, u64 *privateKeyLen)
{
    if (!buffer || !length)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u8 *body;
    u64 bodyLen;
    if (derParseSequence(buffer, length, &body, &bodyLen, nullptr) != CKR_OK) {
        P11_ERROR_NUMBER(81);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    Reader r(body, bodyLen);
    const u8 *version;
    u64 versionLen;
    // The version is read only to get past it; its value is not used.
    if (r.Next(P11_DER_INTEGER, &version, &versionLen) != CKR_OK) {
        P11_ERROR_NUMBER(79);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    // Both outputs are contents without their headers and point into buffer. Elements after the
    // key, such as the optional attributes of PKCS#8, are not looked at.
    if (r.Next(P11_DER_SEQUENCE, algorithm, algorithmLen) != CKR_OK ||
        r.Next(P11_DER_OCTET_STRING, privateKey, privateKeyLen) != CKR_OK) {
        P11_ERROR_NUMBER(81);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    return CKR_OK;
}

void derFreeKeyAttrs(P11DerKeyAttrs *attrs)
{
    for (u32 i = 0; i < attrs->count; ++i) {
        AttrRecord *r = attrs->records[i];
        // The records may hold private key parts, so the values are wiped before the memory goes
        // back.
        if (r->valueLen)
            KoMemSafeClear(r->pValue, static_cast<u32>(r->valueLen));
        free(r);
        attrs->records[i] = nullptr;
    }
    // With the count at zero, a second call does nothing.
    attrs->count = 0;
}

CK_RV derParseRsaPrivateKeyInfo(const u8 *buffer, u64 length, P11DerKeyAttrs *attrs)
{
    // AddRecord appends at count, so it has to start at zero. Records still held in attrs from an
    // earlier parse are not freed by this, so the caller must have done that.
    attrs->count = 0;
    const u8 *algorithm, *key;
    u64 algorithmLen, keyLen;
    if (derParsePrivateKeyInfo(buffer, length, &algorithm, &algorithmLen, &key, &keyLen) !=
        CKR_OK) {
        P11_ERROR_NUMBER(83);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    // Only the identifier is compared; the parameters after it are not examined.
    if (!StartsWith(algorithm, algorithmLen, kP11DerRsaOid, sizeof kP11DerRsaOid))
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u8 *body;
    u64 bodyLen;
    KO_TRY(derParseSequence(key, keyLen, &body, &bodyLen, nullptr));
    // The order is that of the INTEGERs in a PKCS#1 RSAPrivateKey after its version, which the
    // skip of 1 below steps over.
    static const u64 kTypes[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                  CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                  CKA_EXPONENT_2, CKA_COEFFICIENT};
    const CK_RV rv = IntegersToAttrs(body, bodyLen, kTypes, 8, 1, attrs);
    // The second pass may fail with some records already made; freeing them gives the caller
    // either all eight or none.
    if (rv != CKR_OK)
        derFreeKeyAttrs(attrs);
    return rv;
}

CK_RV derParseDsaPrivateKeyInfo(const u8 *buffer, u64 length, P11DerKeyAttrs *attrs)
{
    attrs->count = 0;
    const u8 *algorithm, *key;
    u64 algorithmLen, keyLen;
    if (derParsePrivateKeyInfo(buffer, length, &algorithm, &algorithmLen, &key, &keyLen) !=
        CKR_OK) {
        P11_ERROR_NUMBER(82);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    if (!StartsWith(algorithm, algorithmLen, kP11DerDsaOid, sizeof kP11DerDsaOid))
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u8 *params;
    u64 paramsLen;
    // The domain parameters follow the identifier directly. StartsWith has shown that algorithmLen
    // is at least the size of the identifier, so the subtraction cannot wrap.
    if (derParseSequence(algorithm + sizeof kP11DerDsaOid, algorithmLen - sizeof kP11DerDsaOid,
                         &params, &paramsLen, nullptr) != CKR_OK) {
        P11_ERROR_NUMBER(81);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    static const u64 kParams[3] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
    static const u64 kValue[1] = {CKA_VALUE};
    CK_RV rv = IntegersToAttrs(params, paramsLen, kParams, 3, 0, attrs);
    // The octet string holds the private value as a single INTEGER. The count runs on from the
    // first call, so it becomes the fourth record, after prime, subprime and base.
    if (rv == CKR_OK)
        rv = IntegersToAttrs(key, keyLen, kValue, 1, 0, attrs);
    if (rv != CKR_OK)
        derFreeKeyAttrs(attrs);
    return rv;
}

CK_RV derWrapElement(u8 tag, u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen)
{
    // Tag 0 keeps the content as it is, so the result has just one header, that of the outer tag.
    const Part part{0, content, contentLen};
    return WrapParts(tag, mode, out, outLen, &part, 1);
}

CK_RV derWrapSequence(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen)
{
    return derWrapElement(P11_DER_SEQUENCE, mode, out, outLen, content, contentLen);
}

CK_RV derWrapOctetString(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen)
{
    return derWrapElement(P11_DER_OCTET_STRING, mode, out, outLen, content, contentLen);
}

// Takes finished INTEGER content and adds no sign byte; for a plain unsigned value use
// derEncodeUnsignedInteger.
CK_RV derWrapInteger(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen)
{
    return derWrapElement(P11_DER_INTEGER, mode, out, outLen, content, contentLen);
}

CK_RV derEncodeUnsignedInteger(u32 mode, u8 **out, u64 *outLen, const u8 *value, u64 length)
{
    if (mode == P11_DER_LENGTH_ONLY) {
        // An upper bound, reached without looking at the value: it counts the sign byte that may
        // not be needed. For 32 bytes the answer is 2 + 33 = 35, while a value with its top bit
        // clear encodes to 34.
        if (outLen)
            *outLen = HeaderLen(length + 1) + length + 1;
        return length + 1 > kMaxContent ? KO_FAIL(CKR_FUNCTION_FAILED) : CKR_OK;
    }
    if (length + 1 > kMaxContent)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // One byte more than the value, as UnsignedContent may put a zero in front.
    u8 *content = static_cast<u8 *>(malloc(length + 1));
    if (!content)
        return KO_FAIL(CKR_HOST_MEMORY);
    const u64 n = UnsignedContent({value, length}, content);
    const CK_RV rv = derWrapInteger(mode, out, outLen, content, n);
    free(content);
    return rv;
}

// The algorithm must be a complete element, as it goes in raw, whereas the key is bare content and
// gets its OCTET STRING header here.
CK_RV derBuildPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const u8 *algorithm, u64 algorithmLen,
                             const u8 *privateKey, u64 privateKeyLen)
{
    static const u8 kZero = 0;
    // The standard's PrivateKeyInfo: version, algorithm, key and nothing
    // after it, so that other PKCS#8 readers take the wrapped key.
    const Part parts[] = {{P11_DER_INTEGER, &kZero, 1},
                          {0, algorithm, algorithmLen},
                          {P11_DER_OCTET_STRING, privateKey, privateKeyLen}};
    const CK_RV rv = WrapParts(P11_DER_SEQUENCE, mode, out, outLen, parts, 3);
    if (rv != CKR_OK)
        P11_ERROR_NUMBER(rv == CKR_HOST_MEMORY ? 77 : 78);
    return rv;
}

CK_RV derBuildRsaPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const P11DerNumber numbers[8])
{
    static const u8 kZero = 0;
    // Each number as an unsigned INTEGER: a modulus has its top bit set, and
    // other readers take a bare value as negative.
    u64 room = 0;
    // Reserves the most that UnsignedContent can write for each number, its length plus a sign
    // byte.
    for (int i = 0; i < 8; ++i)
        room += numbers[i].length + 1;
    u8 *contents = static_cast<u8 *>(malloc(room ? room : 1));
    if (!contents) {
        P11_ERROR_NUMBER(1);
        return KO_FAIL(CKR_HOST_MEMORY);
    }
    // The first part is the version of the RSAPrivateKey; the loop fills the other eight in the
    // order of numbers.
    Part parts[9] = {{P11_DER_INTEGER, &kZero, 1}};
    u8 *p = contents;
    for (int i = 0; i < 8; ++i) {
        const u64 n = UnsignedContent(numbers[i], p);
        // The parts point into contents, so that buffer can be wiped and freed only after
        // WrapParts has copied them.
        parts[i + 1] = {P11_DER_INTEGER, p, n};
        p += n;
    }
    u8 *rsaKey = nullptr;
    u64 rsaKeyLen = 0;
    // Encoded in full even if the caller asks only for the length, since the outer wrapper needs
    // rsaKeyLen to work it out.
    CK_RV rv = WrapParts(P11_DER_SEQUENCE, P11_DER_ENCODE, &rsaKey, &rsaKeyLen, parts, 9);
    KoMemSafeClear(contents, static_cast<u32>(room));
    free(contents);
    if (rv != CKR_OK) {
        P11_ERROR_NUMBER(76);
        return rv;
    }
    rv = derBuildPrivateKeyInfo(mode, out, outLen, kP11DerRsaAlgorithmId,
                                sizeof kP11DerRsaAlgorithmId, rsaKey, rsaKeyLen);
    if (rv != CKR_OK)
        P11_ERROR_NUMBER(82);
    // This intermediate copy holds the whole private key, so it is wiped whether or not the outer
    // wrapping succeeded.
    KoMemSafeClear(rsaKey, static_cast<u32>(rsaKeyLen));
    free(rsaKey);
    return rv;
}

CK_RV derBuildDsaPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const P11DerNumber &p,
                                const P11DerNumber &q, const P11DerNumber &g, const P11DerNumber &x)
{
    const P11DerNumber numbers[4] = {p, q, g, x};
    u64 room = 0;
    for (const P11DerNumber &n : numbers)
        room += n.length + 1;
    u8 *contents = static_cast<u8 *>(malloc(room));
    if (!contents)
        return KO_FAIL(CKR_HOST_MEMORY);
    Part ints[4];
    u8 *at = contents;
    for (int i = 0; i < 4; ++i) {
        const u64 n = UnsignedContent(numbers[i], at);
        ints[i] = {P11_DER_INTEGER, at, n};
        at += n;
    }
    u8 *params = nullptr, *algorithm = nullptr, *key = nullptr;
    u64 paramsLen = 0, algorithmLen = 0, keyLen = 0;
    // Takes only the first three INTEGERs, p, q and g; x stays in ints[3] for the key itself.
    CK_RV rv = WrapParts(P11_DER_SEQUENCE, P11_DER_ENCODE, &params, &paramsLen, ints, 3);
    if (rv == CKR_OK) {
        // Both parts are raw: the identifier and the parameter SEQUENCE already have their
        // headers, and the wrapper adds only the outer one.
        const Part alg[] = {{0, kP11DerDsaOid, sizeof kP11DerDsaOid}, {0, params, paramsLen}};
        rv = WrapParts(P11_DER_SEQUENCE, P11_DER_ENCODE, &algorithm, &algorithmLen, alg, 2);
    }
    if (rv == CKR_OK)
        rv = derWrapInteger(P11_DER_ENCODE, &key, &keyLen, ints[3].content, ints[3].length);
    if (rv == CKR_OK)
        rv = derBuildPrivateKeyInfo(mode, out, outLen, algorithm, algorithmLen, key, keyLen);
    // The cleanup serves success and failure alike: blocks that were not reached are still null,
    // which free accepts. Contents and key hold x and are wiped; params and algorithm hold only
    // the public domain parameters.
    KoMemSafeClear(contents, static_cast<u32>(room));
    free(contents);
    free(params);
    free(algorithm);
    if (key)
        KoMemSafeClear(key, static_cast<u32>(keyLen));
    free(key);
    return rv;
}

CK_RV sm2RawSigToDer(const u8 *raw, u64 rawLen, u8 *out, CK_ULONG *outLen)
{
    // The limit of 256 makes a half at most 128 bytes, which with a sign byte just fits the
    // 129-byte arrays below.
    if (!raw || !outLen || rawLen == 0 || rawLen % 2 || rawLen > 256)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    const u64 half = rawLen / 2;
    u8 r[129], s[129];
    // Minimal INTEGERs, as DER has them: strict readers refuse a value with
    // superfluous leading zero bytes.
    const u64 rLen = UnsignedContent({raw, half}, r);
    const u64 sLen = UnsignedContent({raw + half, half}, s);
    const Part parts[] = {{P11_DER_INTEGER, r, rLen}, {P11_DER_INTEGER, s, sLen}};
    u64 need = 0;
    // The size is settled before anything is allocated. For 64 raw bytes with both top bits set,
    // each INTEGER takes 2 + 33 bytes and the whole 2 + 70 = 72.
    KO_TRY(WrapParts(P11_DER_SEQUENCE, P11_DER_LENGTH_ONLY, nullptr, &need, parts, 2));
    if (!out) {
        *outLen = need;
        return CKR_OK;
    }
    // As with the null out above, the caller learns the needed size; out is not written.
    if (*outLen < need) {
        *outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    u8 *der = nullptr;
    KO_TRY(WrapParts(P11_DER_SEQUENCE, P11_DER_ENCODE, &der, &need, parts, 2));
    memcpy(out, der, need);
    free(der);
    *outLen = need;
    return CKR_OK;
}

CK_RV sm2DerSigToRaw(const u8 *der, u64 derLen, u8 *raw, u64 room, u64 *rawLen)
{
    if (!der || derLen < 2 || der[0] != P11_DER_SEQUENCE)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    const u8 *body;
    u64 bodyLen;
    if (derParseSequence(der, derLen, &body, &bodyLen, nullptr) != CKR_OK)
        return KO_FAIL(CKR_DATA_INVALID);
    Reader reader(body, bodyLen);
    const u8 *value[2];
    u64 length[2];
    for (int i = 0; i < 2; ++i) {
        // Keeps two failures apart: a missing element or another tag gives CKR_FUNCTION_FAILED, an
        // INTEGER with a broken length CKR_DATA_INVALID.
        if (reader.Left() < 1 || reader.At()[0] != P11_DER_INTEGER)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        if (reader.Next(P11_DER_INTEGER, &value[i], &length[i]) != CKR_OK)
            return KO_FAIL(CKR_DATA_INVALID);
        // Takes off the sign byte, so that 33 bytes become the 32 of the curve. An INTEGER of
        // value 0 shrinks to length 0 and is padded to zeros below.
        if (length[i] % 2 && length[i] > 0 && value[i][0] == 0) {
            ++value[i];
            --length[i];
        }
    }
    // A half shorter than the curve's 32 bytes (DER drops leading zeros) is
    // padded back, as the token reads r and s at fixed places.
    u64 width[2];
    for (int i = 0; i < 2; ++i)
        width[i] = length[i] < 32 ? 32 : length[i];
    // Checked before the first write, so a buffer that is too small is left untouched. Halves
    // longer than 32 bytes keep their length and count in full.
    if (width[0] + width[1] > room)
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    u8 *p = raw;
    for (int i = 0; i < 2; ++i) {
        // The zeros go in front because the numbers are big-endian: an r of 31 bytes gets one
        // zero, and s then starts at offset 32.
        memset(p, 0, width[i] - length[i]);
        memcpy(p + width[i] - length[i], value[i], length[i]);
        p += width[i];
    }
    *rawLen = width[0] + width[1];
    return CKR_OK;
}
