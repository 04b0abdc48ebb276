// Reading of DER X.509 certificates into BlkCertInfoTag and the small
// companions that turn its parts into text, bytes and bits.
#include <ko/cert.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/hash.h>
#include <ko/time.h>

#include <stdio.h>

#include "pki_util.h"

using ko::pki::Is;
using ko::pki::Size;
using ko::pki::Tree;

namespace {

// Parses X.509 certificates and converts their parts into text, bytes and identifiers. KoCertParse
// is the centre: it checks the structure on a tree, then points the fields of BlkCertInfoTag
// straight into the caller's DER, so that buffer must outlive the info. The KoCertParse...
// companions take such a field and decode it on its own. KoCertGetParam finds the certificate's
// size from its header and passes it to CertGetParam, which combines a full parse with the
// decoding of one value. KoCertEncodeDn and KoAlgId2StrOid go the other way, from text to DER and
// from identifiers to OID text.
bool IsEcdsaOid(const BlkBerNodeTag *alg)
{
    char text[KO_DER_OID_TEXT_SIZE];
    if (!alg || !alg->m_pChild || KoDerOid2Str(alg->m_pChild, text, sizeof text) != KO_R_OK)
        return false;
    // The 16 characters include the final dot, so 1.2.840.10045.4.1 and 1.2.840.10045.4.3.2 match
    // while the key identifier 1.2.840.10045.2.1 does not.
    return strncmp(text, "1.2.840.10045.4.", 16) == 0;
}

// Reads exactly n decimal digits and leaves *value alone when one of them is not a digit. The
// callers ask for at most four, so v cannot overflow.
u32 Digits(const u8 *p, u32 n, u32 *value)
{
    u32 v = 0;
    for (u32 i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return KO_R_BAD_DATA;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return KO_R_OK;
}

} // namespace

// The caller must set info->m_u4Level beforehand: from 1 the extension fields are written, from 2
// the signature fields as well; below that they keep their old contents. With a null issuerKey the
// signature is decoded but not verified.
KO_API u32 KoCertParse(const u8 *der, u32 length, const BlkAsymKeyTag *issuerKey, u32 u4WithZa,
                       BlkCertInfoTag *info)
{
    if (!der || !info || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, length, tree.out()));
    const BlkBerNodeTag *root = tree.get();
    const BlkBerNodeTag *tbs = root->m_pChild;
    if (!Is(root, KO_BER_SEQUENCE) || !Is(tbs, KO_BER_SEQUENCE) ||
        !Is(tbs->m_pNext, KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_BAD_DATA);
    // The pointers below are computed from minimal-DER header sizes, so the
    // input must be minimal DER: it must read back byte for byte.
    {
        std::vector<u8> again;
        KO_TRY(ko::pki::FlatInto(root, again));
        if (again.size() != length || memcmp(again.data(), der, length) != 0)
            return KO_FAIL(KO_R_BAD_DATA);
    }
    const BlkBerNodeTag *sigAlg = tbs->m_pNext;

    // tbsCertificate: [0] version, serial, signature, issuer, validity, subject, spki.
    const BlkBerNodeTag *el[7];
    const u32 tags[7] = {KO_BER_CONTEXT_0, KO_BER_INTEGER,  KO_BER_SEQUENCE, KO_BER_SEQUENCE,
                         KO_BER_SEQUENCE,  KO_BER_SEQUENCE, KO_BER_SEQUENCE};
    const BlkBerNodeTag *c = tbs->m_pChild;
    // The version is required, so a certificate that leaves it out fails on the first tag.
    for (u32 i = 0; i < 7; i++, c = c->m_pNext) {
        if (!c || c->m_u2Tag != tags[i])
            return KO_FAIL(KO_R_BAD_DATA);
        el[i] = c;
    }
    // issuerUniqueID [1] and subjectUniqueID [2] may stand between the key
    // and the extensions.
    const BlkBerNodeTag *after = el[6]->m_pNext;
    u32 uniqueIdsSize = 0;
    // Each unique identifier may come in primitive or constructed form (0x81 or 0xA1, 0x82 or
    // 0xA2). The list is in certificate order because after only moves forward. The sizes are
    // summed so that the extensions pointer can step over them.
    for (u32 tag : {0x81u, 0xA1u, 0x82u, 0xA2u}) {
        if (after && after->m_u2Tag == tag) {
            uniqueIdsSize += Size(after);
            after = after->m_pNext;
        }
    }

    u32 keyAlg = 0, hashId = 0;
    KO_TRY(KoDerGetAlgIdFromAlgSequence(sigAlg, &keyAlg, &hashId));
    BlkAsymKeyTag subjectKey;
    memset(&subjectKey, 0, sizeof subjectKey);
    KO_TRY(KoDerTreeGetPublicKey(el[6], &subjectKey));
    u8 sig[512];
    u32 sigLen = sizeof sig;
    // keyAlg is 0 when the identifier does not settle the key algorithm. The issuer's key then
    // decides if there is one; otherwise the curve is worked out from the signature, which is
    // possible for ECDSA alone.
    if (keyAlg == 0 && issuerKey) {
        keyAlg = issuerKey->m_u4AlgId;
    } else if (keyAlg == 0 && IsEcdsaOid(sigAlg)) {
        // An ECDSA identifier names no curve, and the issuer's curve need not
        // be the subject's (a P-256 certificate under a P-384 issuer): the
        // signature itself gives the size of r and s.
        KO_TRY(KoDerTreeGetSignature(sigAlg->m_pNext, 0, sig, &sigLen));
        keyAlg = ko::pki::CurveForHalf(sigLen / 2, subjectKey.m_u4AlgId);
        if (keyAlg == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        // sigLen is capacity on the way in and length on the way out. It must be restored, or the
        // second read would be offered just the size the first one produced.
        sigLen = sizeof sig;
    } else if (keyAlg == 0) {
        return KO_FAIL(KO_R_BAD_DATA);
    }
    KO_TRY(KoDerTreeGetSignature(sigAlg->m_pNext, keyAlg, sig, &sigLen));
    if (info->m_u4Level >= 2) {
        info->m_u4SignAlgId = keyAlg;
        info->m_u4SignHashAlgId = hashId;
        memcpy(info->m_u1Signature, sig, sigLen);
        info->m_u4SignatureLen = sigLen;
    }

    // The signed bytes start at the tbs header, not at its content, so tbsStart is kept for the
    // verification while p moves on to the first element.
    const u8 *tbsStart = der + root->m_u1HeadLen;
    const u8 *p = tbsStart + tbs->m_u1HeadLen;
    const u8 *at[8];
    // Adds up element sizes to find where each one starts in der. With two 4-byte headers the
    // version is at der + 8, and its five bytes (A0 03 02 01 02) put the serial number at der +
    // 13. at[7] is the first byte after the public key.
    for (u32 i = 0; i < 7; i++) {
        at[i] = p;
        p += Size(el[i]);
    }
    at[7] = p;
    info->m_pu1SerialNumber = at[1];
    info->m_u4SerialNumberLen = Size(el[1]);
    info->m_pu1Issuer = at[3];
    info->m_u4IssuerLen = Size(el[3]);
    info->m_pu1Validity = at[4];
    info->m_u4ValidityLen = Size(el[4]);
    info->m_pu1Subject = at[5];
    info->m_u4SubjectLen = Size(el[5]);
    memcpy(&info->m_blkPubKey, &subjectKey, sizeof subjectKey);
    if (info->m_u4Level >= 1) {
        if (Is(after, KO_BER_CONTEXT_3)) {
            // The pointer and length cover the whole [3] element, its own header included.
            info->m_pu1Extensions = at[7] + uniqueIdsSize;
            info->m_u4ExtensionsLen = Size(after);
        } else {
            info->m_pu1Extensions = nullptr;
            info->m_u4ExtensionsLen = 0;
        }
    }
    // This comes last, after info has been filled, so filled fields do not mean a valid signature;
    // the return value does. The input bytes themselves are verified, not a new encoding of the
    // tree.
    if (issuerKey)
        KO_TRY(KoAsymVerifySignatureMsg(issuerKey, u4WithZa, hashId, tbsStart, Size(tbs), sig,
                                        sigLen));
    return KO_R_OK;
}

KO_API u32 KoCertParseDn(const u8 *der, u32 length, char *out, u32 *ioLength)
{
    if (!der || !ioLength || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, length, tree.out()));
    KO_TRY(KoDerTreeGetDnFromSubject(tree.get(), out, ioLength));
    return KO_R_OK;
}

KO_API u32 KoCertParseSn(const u8 *der, u32 length, u8 *out, u32 *ioLength)
{
    if (!der || !ioLength || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, length, tree.out()));
    const BlkBerNodeTag *n = tree.get();
    // Expects the complete INTEGER element, as KoCertParse leaves it in m_pu1SerialNumber, and
    // returns its content without tag and length.
    if (!Is(n, KO_BER_INTEGER) || n->m_u4Constructed || n->m_u4Len == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(KoGetReturnData(n->m_pu1Data, n->m_u4Len, out, ioLength));
    return KO_R_OK;
}

KO_API u32 KoCertParseKeyUsage(const u8 *der, u32 length, u32 *usage)
{
    if (!der || !usage || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, length, tree.out()));
    KO_TRY(KoDerTreeGetKeyUsage(tree.get(), usage));
    return KO_R_OK;
}

// Brings both time types to the 14 digits YYYYMMDDHHMMSS, splits them into fields and writes the
// time in local time. A null node is refused, which also covers a validity with no second time.
KO_API u32 X509ParseTime(const BlkBerNodeTag *node, char *out, u32 *ioSize)
{
    if (!node || !ioSize)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u8 *s = node->m_pu1Data;
    const u32 n = node->m_u4Len;
    if (node->m_u4Constructed || !s || n == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    char digits[15];
    if (node->m_u2Tag == KO_BER_UTC_TIME) {
        // 13 characters are YYMMDDHHMMSSZ and 11 are the same without seconds. The short form gets
        // "00" appended below, so 2401021530Z becomes 20240102153000.
        if ((n != 13 && n != 11) || s[n - 1] != 'Z')
            return KO_FAIL(KO_R_BAD_DATA);
        u32 yy = 0;
        if (Digits(s, 2, &yy) != KO_R_OK)
            return KO_FAIL(KO_R_BAD_DATA);
        // 49 stands for 2049 and 50 for 1950, the pivot X.509 profiles use for UTCTime.
        digits[0] = yy < 50 ? '2' : '1';
        digits[1] = yy < 50 ? '0' : '9';
        memcpy(digits + 2, s, n - 1);
        if (n == 11)
            memcpy(digits + 12, "00", 2);
    } else if (node->m_u2Tag == KO_BER_GENERALIZED_TIME) {
        if (n != 15 || s[14] != 'Z')
            return KO_FAIL(KO_R_BAD_DATA);
        memcpy(digits, s, 14);
    } else {
        return KO_FAIL(KO_R_BAD_DATA);
    }
    u32 f[6];
    static const u32 widths[6] = {4, 2, 2, 2, 2, 2};
    const u8 *d = reinterpret_cast<const u8 *>(digits);
    // Checks the digits as well as splitting them: apart from the first two of a UTCTime, nothing
    // has been tested for being a digit until now.
    for (u32 i = 0; i < 6; i++) {
        if (Digits(d, widths[i], &f[i]) != KO_R_OK)
            return KO_FAIL(KO_R_BAD_DATA);
        d += widths[i];
    }
    char text[32];
    BlkSysTimeTag t;
    memset(&t, 0, sizeof t);
    t.wYear = (u16)f[0];
    t.wMonth = (u16)f[1];
    t.wDay = (u16)f[2];
    t.wHour = (u16)f[3];
    t.wMinute = (u16)f[4];
    t.wSecond = (u16)f[5];
    // When the conversion fails, the digits are given out as they were read. The precision of 14
    // is needed because the array has no terminating NUL.
    if (KoSysTimeToLocal(&t) == KO_R_OK)
        snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                 t.wMinute, t.wSecond);
    else
        snprintf(text, sizeof text, "%.14s", digits);
    KO_TRY(KoGetReturnString(text, (u32)strlen(text), out, ioSize));
    return KO_R_OK;
}

KO_API u32 KoCertParseValidity(const u8 *der, u32 length, char *notBefore, u32 *notBeforeLen,
                               char *notAfter, u32 *notAfterLen)
{
    if (!der || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, length, tree.out()));
    const BlkBerNodeTag *seq = tree.get();
    if (!Is(seq, KO_BER_SEQUENCE) || !seq->m_pChild)
        return KO_FAIL(KO_R_BAD_DATA);
    // A null length pointer skips that end of the period, which is how CertGetParam asks for one
    // time alone.
    if (notBeforeLen)
        KO_TRY(X509ParseTime(seq->m_pChild, notBefore, notBeforeLen));
    if (notAfterLen)
        KO_TRY(X509ParseTime(seq->m_pChild->m_pNext, notAfter, notAfterLen));
    return KO_R_OK;
}

KO_API u32 KoCertEncodeDn(const char *dn, u8 *out, u32 *ioLength)
{
    if (!dn || !ioLength)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoDerTreeNewSubjectSequence(dn, (u32)strlen(dn), tree.out()));
    KO_TRY(KoBerTreeFlat(tree.get(), out, ioLength));
    return KO_R_OK;
}

namespace ko {
namespace pki {

// Curve whose halves are `half` bytes long, for an ECDSA signature read
// without the issuer's key: the preferred curve when it has that size (one
// curve throughout a chain is usual), else the NIST curve of that size. r
// and s are below the order, so the longer of them has the curve's size but
// for a chance of 2^-16 (both with a leading zero byte); the smallest curve
// size that holds it is taken. 0 when none does.
u32 CurveForHalf(u32 half, u32 preferred)
{
    static const u32 kCurves[] = {KO_ASYM_SECP192R1, KO_ASYM_SECP224R1, KO_ASYM_SECP256R1,
                                  KO_ASYM_SECP384R1, KO_ASYM_SECP521R1};
    // The table must stay in ascending size, since the first curve that fits wins. A half of 31
    // bytes passes over 24 and 28 and stops at 32, giving the preferred curve if it is also 32
    // bytes long, else P-256; a half of 48 under a P-256 preference gives P-384.
    for (u32 c : kCurves) {
        const u32 L = KoEccGetModLen(c);
        if (L < half)
            continue;
        if ((preferred & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG && KoEccGetModLen(preferred) == L)
            return preferred;
        return c;
    }
    return 0;
}

u32 CertClaimedSize(const u8 *der)
{
    // A certificate is a SEQUENCE whose length takes at most four octets:
    // six header bytes at most are read.
    if (!der || der[0] != KO_BER_SEQUENCE)
        return 0;
    const u8 b = der[1];
    if (b < 0x80u)
        return 2u + b;
    const u32 n = b & 0x7Fu;
    // A count of zero is the indefinite form, which DER does not allow.
    if (n == 0 || n > 4)
        return 0;
    u64 len = 0;
    for (u32 i = 0; i < n; i++)
        len = len << 8 | der[2 + i];
    // Summed in 64 bits because a four-byte length plus the header can exceed a u32. For 30 82 03
    // 10 the content is 784 bytes and n is 2, so the total is 788.
    const u64 total = 2u + n + len;
    return total > 0xFFFFFFFFu ? 0 : (u32)total;
}

u32 CertGetParam(const u8 *der, u32 derLen, u32 id, void *out, u32 *ioLength)
{
    if (!der || !ioLength || id > 2 || derLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The certificate's own header says how long it is; it must lie within
    // what the caller gave (trailing bytes are allowed).
    u32 head = 0, content = 0;
    u16 tag = 0;
    KO_TRY(KoDerGetTagAndLen(der, derLen, &tag, &content, &head));
    if (tag != KO_BER_SEQUENCE)
        return KO_FAIL(KO_R_BAD_DATA);
    // Trailing bytes are cut off here because KoCertParse insists that the re-encoded tree has
    // exactly the length it was given.
    const u32 size = head + content;
    BlkCertInfoTag *info = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof *info));
    // Level 2 is needed for id 2: m_u4SignAlgId is not written at lower levels.
    info->m_u4Level = 2;
    u32 rv = KoCertParse(der, size, nullptr, 0, info);
    if (rv == KO_R_OK) {
        // id 2 returns the signature's key algorithm as four raw bytes; 0 and 1 return the start
        // and the end of the validity as text.
        if (id == 2)
            rv = KoGetReturnData(&info->m_u4SignAlgId, 4, out, ioLength);
        else if (id == 0)
            rv = KoCertParseValidity(info->m_pu1Validity, info->m_u4ValidityLen,
                                     static_cast<char *>(out), ioLength, nullptr, nullptr);
        else
            rv = KoCertParseValidity(info->m_pu1Validity, info->m_u4ValidityLen, nullptr, nullptr,
                                     static_cast<char *>(out), ioLength);
    }
    KoMemFree(reinterpret_cast<void **>(&info));
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

} // namespace pki
} // namespace ko

KO_API u32 KoCertGetParam(const u8 *der, u32 id, void *out, u32 *ioLength)
{
    if (!der || !ioLength || id > 2)
        return KO_FAIL(KO_R_INVALID_ARG);
    // No length comes with the certificate: the caller vouches for as many
    // bytes as its header claims.
    const u32 size = ko::pki::CertClaimedSize(der);
    if (size == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    return ko::pki::CertGetParam(der, size, id, out, ioLength);
}

// Maps a key algorithm and hash to a signature OID, a key algorithm with hash 0 to the key's own
// OID, and a hash with no known key algorithm to the hash's OID. text must have room for
// KO_CERT_OID_TEXT_SIZE characters. A pair with no entry, such as SM2 with 0x80000003, ends in
// KO_R_INVALID_ARG.
KO_API u32 KoAlgId2StrOid(u32 keyAlgId, u32 hashId, char *text)
{
    if (!text)
        return KO_FAIL(KO_R_INVALID_ARG);
    const char *oid = nullptr;
    const bool curve = (keyAlgId & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG;
    if (keyAlgId == KO_ASYM_RSA) {
        static const char *const kRsa[] = {"1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",
                                           "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                                           "1.2.840.113549.1.1.13", "1.2.156.10197.1.504"};
        // The table is indexed by distance from the first hash id: 0x80000003 gives entry 2,
        // 1.2.840.113549.1.1.11, the OID SignAlg uses for RSA. The elliptic-curve table starts one
        // id later, so the same hash is entry 1 there.
        if (hashId == 0)
            oid = "1.2.840.113549.1.1.1";
        else if (hashId >= 0x80000001u && hashId <= 0x80000006u)
            oid = kRsa[hashId - 0x80000001u];
    } else if (keyAlgId == KO_ASYM_SM2) {
        if (hashId == 0)
            oid = "1.2.156.10197.1.301";
        else if (hashId == 0x80000006u)
            oid = "1.2.156.10197.1.501";
    } else if (curve) {
        // The key itself is id-ecPublicKey; signatures have their full
        // ecdsa-with-hash identifiers.
        static const char *const kEc[] = {"1.2.840.10045.4.1", "1.2.840.10045.4.3.2",
                                          "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"};
        if (hashId == 0)
            oid = "1.2.840.10045.2.1";
        else if (hashId >= 0x80000002u && hashId <= 0x80000005u)
            oid = kEc[hashId - 0x80000002u];
    } else if (hashId == 0x80000006u) {
        oid = "1.2.156.10197.1.401";
    } else {
        u8 prefix[64];
        const u32 n = KoHashGetOid(hashId, prefix);
        // The OID element starts at offset 4 of the prefix, behind two SEQUENCE headers. At least
        // six bytes are needed to read its tag and length, and 2 + prefix[5] is its full size.
        if (n < 6 || prefix[4] != KO_BER_OID)
            return KO_FAIL(KO_R_NOT_FOUND);
        KO_TRY(KoDerOidHex2Str(prefix + 4, 2u + prefix[5], text, KO_CERT_OID_TEXT_SIZE));
        return KO_R_OK;
    }
    if (!oid)
        return KO_FAIL(KO_R_INVALID_ARG);
    snprintf(text, KO_CERT_OID_TEXT_SIZE, "%s", oid);
    return KO_R_OK;
}
