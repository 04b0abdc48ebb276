// The test certificate authority: one process-wide CA key and issuer name,
// and the issuing of X.509 v3 certificates signed with it.
#include <ko/cert.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/hash.h>
#include <ko/out_buffer.h>
#include <ko/time.h>

#include <stdio.h>

#include "pki_util.h"

using ko::pki::Tree;

// Issues X.509 v3 certificates by building the to-be-signed part as a DER tree, signing its
// flattened bytes and wrapping both with the signature. KoCertConstruct takes the CA key and
// issuer text from g_blkCaInfo, so KoCaSetParam must have run first; KoCertConstructEx reads the
// issuer name out of a CA certificate and leaves this global alone. Both end in CertConstruct,
// which checks the arguments and calls Construct. The helpers pass subtrees around in Tree owners,
// and a subtree changes owner once its parent has taken it.
BlkCaInfoTag g_blkCaInfo;

namespace {

bool IsLeap(u32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 5280: UTCTime through 2049, GeneralizedTime from 2050, per date.
u32 NewTime(u32 y, u32 mo, u32 d, u32 h, u32 mi, u32 s, BlkBerNodeTag **out)
{
    char text[32];
    if (y >= 2050) {
        snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", y, mo, d, h, mi, s);
        return KoDerTreeNewGeneralizedTime(text, out);
    }
    // The century is dropped here, so 2024 becomes "24". X509ParseTime reads two-digit years below
    // 50 as 20yy, which agrees with the 2050 switch above.
    snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", y % 100, mo, d, h, mi, s);
    return KoDerTreeNewUtc(text, out);
}

// A failed add leaves the child with its Tree, which still has to free it. After a successful one
// the parent's tree holds the node, so the Tree must let go or the node would be freed twice.
u32 Add(BlkBerNodeTag *parent, Tree &child)
{
    u32 rv = KoBerTreeAddChild(parent, child.get());
    if (rv == KO_R_OK)
        child.release();
    return rv;
}

u32 NewFromDer(const u8 *der, u32 len, Tree &out) { return KoBerTreeDeflat(der, len, out.out()); }

// Validity of 30 years from now (UTC); 29 February moves to 1 March when
// the later year has none.
u32 NewValidity(Tree &out)
{
    BlkSysTimeTag t;
    KO_TRY(KoTimeGm(&t));
    u32 y2 = t.wYear + 30u, m2 = t.wMonth, d2 = t.wDay;
    // A leap year plus 30 is never divisible by 4, so a start on 29 February always takes this
    // branch: 2024-02-29 gives an end of 2054-03-01. That certificate also mixes the two time
    // types, UTCTime for 2024 and GeneralizedTime for 2054.
    if (m2 == 2 && d2 == 29 && !IsLeap(y2)) {
        m2 = 3;
        d2 = 1;
    }
    KO_TRY(KoDerTreeNewSequence(out.out()));
    Tree nb, na;
    KO_TRY(NewTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, nb.out()));
    KO_TRY(NewTime(y2, m2, d2, t.wHour, t.wMinute, t.wSecond, na.out()));
    KO_TRY(Add(out.get(), nb));
    KO_TRY(Add(out.get(), na));
    return KO_R_OK;
}

// The signature identifier and hash for the CA key; parameters absent for
// the elliptic-curve identifiers (RFC 5758, GM/T 0015).
u32 SignAlg(const BlkAsymKeyTag *caKey, const char **oid, u32 *hash)
{
    if (caKey->m_u4AlgId == KO_ASYM_RSA) {
        *oid = "1.2.840.113549.1.1.11";
        *hash = 0x80000003u;
    } else if (caKey->m_u4AlgId == KO_ASYM_SM2) {
        *oid = "1.2.156.10197.1.501";
        *hash = 0x80000006u;
    } else if ((caKey->m_u4AlgId & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG &&
               KoEccGetModLen(caKey->m_u4AlgId) != 0) {
        *oid = "1.2.840.10045.4.3.2";
        *hash = 0x80000003u;
    } else {
        return KO_R_INVALID_ARG;
    }
    return KO_R_OK;
}

u32 NewAlgId(const char *oid, bool rsa, Tree &out)
{
    // RSA goes through the helper that also takes a parameters argument. The elliptic-curve
    // identifiers get a SEQUENCE built by hand with nothing but the OID in it, which keeps the
    // parameters absent.
    if (rsa)
        return KoDerTreeNewSequenceOid(oid, nullptr, out.out());
    KO_TRY(KoDerTreeNewSequence(out.out()));
    Tree o;
    KO_TRY(KoDerTreeNewOid(oid, o.out()));
    return Add(out.get(), o);
}

// SubjectPublicKeyInfo and the content of its BIT STRING (for the key id).
u32 NewSpki(const BlkAsymKeyTag *key, Tree &out, std::vector<u8> &bits)
{
    Tree alg, pub;
    KO_TRY(KoDerTreeNewSignOid(key->m_u4AlgId, 0, alg.out()));
    KO_TRY(KoDerTreeNewPubKey(key, pub.out()));
    // For RSA the key node is a structure of its own: its flattened bytes become the BIT STRING's
    // content, and the new node replaces the old one in pub. Otherwise pub already is a BIT
    // STRING, whose content is fetched in two calls, the first with a null buffer to learn the
    // size.
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        KO_TRY(ko::pki::FlatInto(pub.get(), bits));
        Tree bs;
        KO_TRY(KoDerTreeNewBitString(bits.data(), (u32)bits.size(), bs.out()));
        KoBerTreeFree(pub.release());
        *pub.out() = bs.release();
    } else {
        u32 n = 0;
        KO_TRY(KoDerGetBitString(pub.get(), nullptr, &n));
        bits.resize(n);
        KO_TRY(KoDerGetBitString(pub.get(), bits.data(), &n));
    }
    KO_TRY(KoDerTreeNewSequence(out.out()));
    KO_TRY(Add(out.get(), alg));
    KO_TRY(Add(out.get(), pub));
    return KO_R_OK;
}

u32 NewExtension(const char *oid, const u8 *value, u32 len, Tree &out)
{
    Tree os;
    KO_TRY(KoDerTreeNewOctString(value, len, os.out()));
    KO_TRY(KoDerTreeNewSequenceOid(oid, os.get(), out.out()));
    // The new sequence holds the octet string from here on. Releasing it any earlier would leak it
    // when the call above fails.
    os.release();
    return KO_R_OK;
}

// Works in three stages: the tbs tree is filled in the order X.509 fixes, flattened and signed,
// then put into the outer SEQUENCE with the algorithm and signature. The length is known only
// after signing, so a size query (null out) does the full work too. A buffer that is too small
// gets KO_R_BUFFER_TOO_SMALL and the needed size in *outLen.
u32 Construct(const BlkAsymKeyTag *caKey, const u8 *issuerName, u32 issuerNameLen,
              const BlkAsymKeyTag *subjectKey, const u8 *subjectName, u32 subjectNameLen,
              u32 keyUsageType, u8 *out, u32 *outLen)
{
    const char *sigOid = nullptr;
    u32 hashId = 0;
    KO_TRY(SignAlg(caKey, &sigOid, &hashId));
    const bool rsa = caKey->m_u4AlgId == KO_ASYM_RSA;

    Tree tbs;
    KO_TRY(KoDerTreeNewSequence(tbs.out()));
    {
        Tree v;
        // Version numbers count from zero, so 2 means v3, which is required for the extensions
        // added below.
        KO_TRY(KoDerTreeNewInteger(2, v.out()));
        KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_0, v.out()));
        KO_TRY(Add(tbs.get(), v));
    }
    {
        // The serial is the first four bytes of MD5(subject Name) read
        // little-endian, so one subject name always gets the same serial.
        u8 md5[16];
        if (KoHashData(0x80000001u, subjectName, subjectNameLen, md5) != 16)
            return KO_FAIL(KO_R_GENERAL);
        const u8 serial[4] = {md5[3], md5[2], md5[1], md5[0]};
        Tree sn;
        KO_TRY(KoDerTreeNewBigInt(serial, 4, sn.out()));
        KO_TRY(Add(tbs.get(), sn));
    }
    {
        Tree alg;
        // The same OID and parameters must appear here and beside the signature; both places call
        // NewAlgId with the same arguments.
        KO_TRY(NewAlgId(sigOid, rsa, alg));
        KO_TRY(Add(tbs.get(), alg));
    }
    {
        Tree issuer;
        KO_TRY(NewFromDer(issuerName, issuerNameLen, issuer));
        KO_TRY(Add(tbs.get(), issuer));
    }
    {
        Tree validity;
        KO_TRY(NewValidity(validity));
        KO_TRY(Add(tbs.get(), validity));
    }
    {
        Tree subject;
        KO_TRY(NewFromDer(subjectName, subjectNameLen, subject));
        KO_TRY(Add(tbs.get(), subject));
    }
    std::vector<u8> bits;
    {
        Tree spki;
        KO_TRY(NewSpki(subjectKey, spki, bits));
        KO_TRY(Add(tbs.get(), spki));
    }
    {
        // The key usage bits fill the high half of the byte: type 2 sets the two signing bits
        // (0xC0), type 1 the two encipherment bits (0x30), and other values set all four (0xF0).
        // In ku the bytes 03 02 04 are the BIT STRING tag, a length of 2 and a count of four
        // unused bits.
        const u8 usage = keyUsageType == 2 ? 0xC0 : keyUsageType == 1 ? 0x30 : 0xF0;
        const u8 ku[4] = {0x03, 0x02, 0x04, usage};
        // 04 14 is the header of a 20-byte OCTET STRING; the hash of the key's BIT STRING content
        // is written right behind it, filling the array to its 22 bytes.
        u8 ski[22] = {0x04, 0x14};
        if (KoHashData(0x80000002u, bits.data(), (u32)bits.size(), ski + 2) != 20)
            return KO_FAIL(KO_R_GENERAL);
        Tree exts, e1, e2;
        KO_TRY(NewExtension("2.5.29.15", ku, sizeof ku, e1));
        KO_TRY(NewExtension("2.5.29.14", ski, sizeof ski, e2));
        KO_TRY(KoDerTreeNewSequence(exts.out()));
        KO_TRY(Add(exts.get(), e1));
        KO_TRY(Add(exts.get(), e2));
        KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_3, exts.out()));
        KO_TRY(Add(tbs.get(), exts));
    }
    std::vector<u8> tbsDer;
    KO_TRY(ko::pki::FlatInto(tbs.get(), tbsDer));
    u8 sig[1024];
    u32 sigLen = sizeof sig;
    KO_TRY(KoAsymSignMsg(caKey, hashId, tbsDer.data(), (u32)tbsDer.size(), sig, &sigLen));
    u8 sigDer[528];
    const u8 *sigValue = sig;
    // An elliptic-curve signature must be re-encoded as DER before it goes into the BIT STRING; an
    // RSA signature goes in as it is.
    if (!rsa) {
        u32 n = sizeof sigDer;
        KO_TRY(KoDerEncodeEccSignature(sig, sigLen, sigDer, &n));
        sigValue = sigDer;
        sigLen = n;
    }
    Tree cert, alg, bs;
    KO_TRY(KoDerTreeNewSequence(cert.out()));
    // The tree moves in unchanged after tbsDer was signed. Any edit to it between flattening and
    // here would make the signature cover other bytes than the certificate holds.
    KO_TRY(Add(cert.get(), tbs));
    KO_TRY(NewAlgId(sigOid, rsa, alg));
    KO_TRY(Add(cert.get(), alg));
    KO_TRY(KoDerTreeNewBitString(sigValue, sigLen, bs.out()));
    KO_TRY(Add(cert.get(), bs));
    u32 size = 0;
    KO_TRY(KoBerTreeFlat(cert.get(), nullptr, &size));
    if (out && *outLen < size) {
        *outLen = size;
        return KO_R_BUFFER_TOO_SMALL;
    }
    if (!out) {
        *outLen = size;
        return KO_R_OK;
    }
    KO_TRY(KoBerTreeFlat(cert.get(), out, outLen));
    return KO_R_OK;
}

} // namespace

KO_API u32 KoCaSetParam(const BlkAsymKeyTag *caKey, const char *issuerDn, u32 length)
{
    if (!caKey || !issuerDn)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The scan stops at 257, enough to tell a text that is too long without reading on. A smaller
    // length argument lowers n, so a length of 5 for a ten-character name records 5.
    u32 n = (u32)strnlen(issuerDn, 257);
    if (length < n)
        n = length;
    if (n >= 257)
        return KO_FAIL(KO_R_INVALID_ARG);
    memcpy(&g_blkCaInfo.m_blkKey, caKey, sizeof *caKey);
    memset(g_blkCaInfo.m_szIssuer, 0, sizeof g_blkCaInfo.m_szIssuer);
    // The whole text is kept (cut to 255); a length shorter than the text
    // leaves the two disagreeing, which KoCertConstruct refuses.
    const u32 keep = (u32)strnlen(issuerDn, 255);
    memcpy(g_blkCaInfo.m_szIssuer, issuerDn, keep);
    g_blkCaInfo.m_u4IssuerLen = n;
    return KO_R_OK;
}

KO_API u32 CertConstruct(const BlkAsymKeyTag *caKey, const u8 *issuerName, u32 issuerNameLen,
                         const BlkAsymKeyTag *subjectKey, const u8 *subjectName, u32 subjectNameLen,
                         u32 keyUsageType, u8 *out, u32 *outLen)
{
    if (!caKey || !issuerName || !subjectKey || !subjectName || !outLen || issuerNameLen == 0 ||
        subjectNameLen == 0 || caKey->m_u4AlgId == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&] {
        u32 rv = Construct(caKey, issuerName, issuerNameLen, subjectKey, subjectName,
                           subjectNameLen, keyUsageType, out, outLen);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
        return rv;
    });
}

KO_API u32 KoCertConstruct(const BlkAsymKeyTag *subjectKey, const char *subjectDn, u32 dnLength,
                           u32 keyUsageType, u8 *out, u32 *outLen)
{
    (void)dnLength; // the text is read up to its NUL
    if (!subjectDn)
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkCaInfoTag &ca = g_blkCaInfo;
    // Before KoCaSetParam has run the global is all zero, so the zero issuer length stops the call
    // here.
    if (ca.m_u4IssuerLen == 0 || ca.m_u4IssuerLen != strnlen(ca.m_szIssuer, 256) ||
        ca.m_blkKey.m_u4AlgId == 0)
        return KO_FAIL(KO_R_NOT_READY);
    u8 issuer[4096], subject[4096];
    u32 issuerLen = sizeof issuer, subjectLen = sizeof subject;
    KO_TRY(KoCertEncodeDn(ca.m_szIssuer, issuer, &issuerLen));
    KO_TRY(KoCertEncodeDn(subjectDn, subject, &subjectLen));
    KO_TRY(CertConstruct(&ca.m_blkKey, issuer, issuerLen, subjectKey, subject, subjectLen,
                         keyUsageType, out, outLen));
    return KO_R_OK;
}

KO_API u32 KoCertConstructEx(const BlkAsymKeyTag *caKey, const u8 *caCert, u32 caCertLen,
                             const BlkAsymKeyTag *subjectKey, const u8 *subjectName,
                             u32 subjectNameLen, u32 keyUsageType, u8 *out, u32 *outLen)
{
    if (!caKey || !caCert || caCertLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkCertInfoTag *info = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof *info));
    info->m_u4Level = 2;
    u32 rv = KoCertParse(caCert, caCertLen, nullptr, 0, info);
    if (rv == KO_R_OK)
        rv = CertConstruct(caKey, info->m_pu1Subject, info->m_u4SubjectLen, subjectKey, subjectName,
                           subjectNameLen, keyUsageType, out, outLen);
    // The names in info are used by CertConstruct, so it is freed only afterwards. The calls above
    // keep their result in rv instead of using KO_TRY, which would return past this line.
    KoMemFree(reinterpret_cast<void **>(&info));
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}
