// PKCS#7 data, password-encrypted data and signed data with one signer, in
// the RSA form and the GM/T 0010 (SM2/SM3) form.
#include <ko/cert.h>
#include <ko/cipher.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/hash.h>
#include <ko/pkcs12.h>
#include <ko/pkcs7.h>

#include "pki_util.h"

using ko::pki::Is;
using ko::pki::Size;
using ko::pki::Tree;

namespace {

// The order matters: P7GetDataType returns the index plus one as the type, and the encoder and
// decoder use entries 0 and 1 directly for data and signed data.
const char *const kTypeOids[6] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};
// The GM counterparts of entries 0 and 1 above. P7GetDataType does not know them, so
// KoP7GetDataType answers KO_R_BAD_DATA for a GM signed data.
const char kGmData[] = "1.2.156.10197.6.1.4.2.1";
const char kGmSigned[] = "1.2.156.10197.6.1.4.2.2";

// Room for the certificates a signed data hands out.
const u32 kCertRoom = 32768;

// Moves child under parent. Only after success does the Tree let go of its node; on failure it
// still owns it and frees it. A child has to be filled before it is added, since its Tree no
// longer holds it afterwards.
u32 Add(BlkBerNodeTag *parent, Tree &child)
{
    u32 rv = KoBerTreeAddChild(parent, child.get());
    if (rv == KO_R_OK)
        child.release();
    return rv;
}

// Root SEQUENCE { OID, [0] ... }: the OID node, or null.
const BlkBerNodeTag *ContentInfoOid(const BlkBerNodeTag *root)
{
    // A non-null result promises that the next node is there and is the [0], so callers go through
    // m_pNext without a test. The [0] itself may still be empty.
    if (!Is(root, KO_BER_SEQUENCE) || !Is(root->m_pChild, KO_BER_OID) ||
        !Is(root->m_pChild->m_pNext, KO_BER_CONTEXT_0))
        return nullptr;
    return root->m_pChild;
}

// text needs room for KO_CERT_OID_TEXT_SIZE characters.
u32 HashOid(u32 hashId, char *text)
{
    if (hashId == 0x80000006u) {
        strcpy(text, "1.2.156.10197.1.401");
        return KO_R_OK;
    }
    u8 prefix[64];
    const u32 n = KoHashGetOid(hashId, prefix);
    // The prefix is the start of a DigestInfo, two SEQUENCE headers of two bytes each and then the
    // OID. For SHA-1 it begins 30 21 30 09 06 05, so the OID is the 2 + 5 bytes from offset 4.
    if (n < 6 || prefix[4] != KO_BER_OID)
        return KO_R_NOT_FOUND;
    return KoDerOidHex2Str(prefix + 4, 2u + prefix[5], text, KO_CERT_OID_TEXT_SIZE);
}

// digestEncryptionAlgorithm of the signer's key.
u32 KeyOid(u32 keyAlg, u32 hashId, char *text)
{
    // RSA and SM2 keys are named by a plain key identifier whatever the hash. A curve key needs
    // the hash as well, and one outside the range below gives KO_R_NOT_FOUND.
    if (keyAlg == KO_ASYM_RSA) {
        strcpy(text, "1.2.840.113549.1.1.1");
    } else if (keyAlg == KO_ASYM_SM2) {
        strcpy(text, "1.2.156.10197.1.301");
    } else if ((keyAlg & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG && hashId >= 0x80000002u &&
               hashId <= 0x80000005u) {
        // The full ecdsa-with-hash identifier (RFC 5758).
        if (KoAlgId2StrOid(keyAlg, hashId, text) != KO_R_OK)
            return KO_R_NOT_FOUND;
    } else {
        return KO_R_NOT_FOUND;
    }
    return KO_R_OK;
}

u32 NewAlg(const char *oid, Tree &out) { return KoDerTreeNewSequenceOid(oid, nullptr, out.out()); }

// Builds the tree from the inside out and flattens it once at the end. The Add calls on sd set the
// field order: version, digest algorithms, content, certificates, signers. Each failing step
// returns at once, and the Tree objects free whatever has not been attached yet.
u32 EncodeSignedData(u32 keyAlg, u32 hashId, const u8 *content, u32 contentLen, const u8 *cert,
                     u32 certAvail, const u8 *signature, u32 signatureLen, u8 **der, u32 *derLen)
{
    // The certificate's size is its header's claim, which must lie within
    // the bytes the caller has.
    u32 head = 0, body = 0;
    KO_TRY(KoDerGetTagAndLen(cert, certAvail, nullptr, &body, &head));
    const u32 certLen = head + body;
    BlkCertInfoTag *info = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&info), nullptr, sizeof *info));
    // Releases info on every return below. It came from KoMemAlloc, so KoMemFree has to take it
    // back, not delete.
    std::unique_ptr<BlkCertInfoTag, void (*)(BlkCertInfoTag *)> hold(
        info, [](BlkCertInfoTag *p) { KoMemFree(reinterpret_cast<void **>(&p)); });
    info->m_u4Level = 0;
    KO_TRY(KoCertParse(cert, certLen, nullptr, 0, info));

    const bool gm = hashId == 0x80000006u;
    // Without a signature both sets stay empty and the result is a bundle that only carries the
    // certificate.
    const bool signed_ = signature && signatureLen;
    Tree sd, ver, digestAlgs, ci, certs, signerInfos;
    KO_TRY(KoDerTreeNewSequence(sd.out()));
    KO_TRY(KoDerTreeNewInteger(1, ver.out()));
    KO_TRY(Add(sd.get(), ver));
    KO_TRY(KoDerTreeNewSet(digestAlgs.out()));
    KO_TRY(KoDerTreeNewSet(signerInfos.out()));
    if (signed_) {
        char hashOid[KO_CERT_OID_TEXT_SIZE], keyOid[KO_CERT_OID_TEXT_SIZE];
        KO_TRY(HashOid(hashId, hashOid));
        KO_TRY(KeyOid(keyAlg, hashId, keyOid));
        Tree da, si, v1, ias, issuer, serial, da2, dea, ed;
        KO_TRY(NewAlg(hashOid, da));
        KO_TRY(Add(digestAlgs.get(), da));
        KO_TRY(KoDerTreeNewSequence(si.out()));
        KO_TRY(KoDerTreeNewInteger(1, v1.out()));
        KO_TRY(Add(si.get(), v1));
        KO_TRY(KoDerTreeNewSequence(ias.out()));
        // Issuer and serial number are taken from the certificate's own encoding, not rebuilt,
        // because a reader finds the signer's certificate by comparing these bytes, as SignerCurve
        // does.
        KO_TRY(KoBerTreeDeflat(info->m_pu1Issuer, info->m_u4IssuerLen, issuer.out()));
        KO_TRY(KoBerTreeDeflat(info->m_pu1SerialNumber, info->m_u4SerialNumberLen, serial.out()));
        KO_TRY(Add(ias.get(), issuer));
        KO_TRY(Add(ias.get(), serial));
        KO_TRY(Add(si.get(), ias));
        // A second node with the same content: the first one already belongs to digestAlgs, and a
        // node can hang in one place only.
        KO_TRY(NewAlg(hashOid, da2));
        KO_TRY(Add(si.get(), da2));
        if (keyAlg == KO_ASYM_RSA || keyAlg == KO_ASYM_SM2) {
            KO_TRY(NewAlg(keyOid, dea));
        } else {
            // ecdsa-with-hash: no parameters.
            Tree o;
            KO_TRY(KoDerTreeNewSequence(dea.out()));
            KO_TRY(KoDerTreeNewOid(keyOid, o.out()));
            KO_TRY(Add(dea.get(), o));
        }
        KO_TRY(Add(si.get(), dea));
        // An RSA signature is stored as it is. The others come in as r||s and are stored as a
        // SEQUENCE of two INTEGERs, which can be longer: 64 bytes become up to 72, as each 32-byte
        // half may need a leading zero and gets a two-byte header.
        if (keyAlg == KO_ASYM_RSA) {
            KO_TRY(KoDerTreeNewOctString(signature, signatureLen, ed.out()));
        } else {
            u8 rs[600];
            u32 n = sizeof rs;
            KO_TRY(KoDerEncodeEccSignature(signature, signatureLen, rs, &n));
            KO_TRY(KoDerTreeNewOctString(rs, n, ed.out()));
        }
        KO_TRY(Add(si.get(), ed));
        KO_TRY(Add(signerInfos.get(), si));
    }
    KO_TRY(Add(sd.get(), digestAlgs));
    {
        Tree oid;
        KO_TRY(KoDerTreeNewSequence(ci.out()));
        KO_TRY(KoDerTreeNewOid(gm ? kGmData : kTypeOids[0], oid.out()));
        KO_TRY(Add(ci.get(), oid));
        // Without content the ContentInfo holds only its type, the form of a detached signature.
        if (content && contentLen) {
            Tree os;
            KO_TRY(KoDerTreeNewOctString(content, contentLen, os.out()));
            // Wraps in place: os goes in as the OCTET STRING and comes out as the [0] around it.
            KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_0, os.out()));
            KO_TRY(Add(ci.get(), os));
        }
        KO_TRY(Add(sd.get(), ci));
    }
    {
        Tree c;
        KO_TRY(KoBerTreeDeflat(cert, certLen, c.out()));
        KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_0, c.out()));
        KO_TRY(Add(sd.get(), c));
    }
    KO_TRY(Add(sd.get(), signerInfos));
    KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_0, sd.out()));
    Tree root, oid;
    KO_TRY(KoDerTreeNewSequence(root.out()));
    KO_TRY(KoDerTreeNewOid(gm ? kGmSigned : kTypeOids[1], oid.out()));
    KO_TRY(Add(root.get(), oid));
    KO_TRY(Add(root.get(), sd));
    std::vector<u8> out;
    KO_TRY(ko::pki::FlatInto(root.get(), out));
    KO_TRY(ko::pki::GiveAlloc(out.data(), (u32)out.size(), der, derLen));
    return KO_R_OK;
}

// Curve of the certificate named by an IssuerAndSerialNumber among the
// certificates [0] of a signed data; 0 when it is not there or not a curve.
u32 SignerCurve(const BlkBerNodeTag *certList, const BlkBerNodeTag *ias)
{
    // Both names are flattened back to bytes and compared with those KoCertParse reports. A
    // certificate that cannot be flattened or parsed is passed over, and the first match decides,
    // even if its key is not on a curve.
    if (!certList || !Is(ias, KO_BER_SEQUENCE) || !ias->m_pChild || !ias->m_pChild->m_pNext)
        return 0;
    std::vector<u8> issuer, serial;
    if (ko::pki::FlatInto(ias->m_pChild, issuer) != KO_R_OK ||
        ko::pki::FlatInto(ias->m_pChild->m_pNext, serial) != KO_R_OK)
        return 0;
    for (const BlkBerNodeTag *c = certList->m_pChild; c; c = c->m_pNext) {
        std::vector<u8> one;
        if (ko::pki::FlatInto(c, one) != KO_R_OK)
            continue;
        BlkCertInfoTag info;
        memset(&info, 0, sizeof info);
        if (KoCertParse(one.data(), (u32)one.size(), nullptr, 0, &info) != KO_R_OK)
            continue;
        if (info.m_u4IssuerLen == issuer.size() && info.m_u4SerialNumberLen == serial.size() &&
            memcmp(info.m_pu1Issuer, issuer.data(), issuer.size()) == 0 &&
            memcmp(info.m_pu1SerialNumber, serial.data(), serial.size()) == 0)
            return (info.m_blkPubKey.m_u4AlgId & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG
                       ? info.m_blkPubKey.m_u4AlgId
                       : 0;
    }
    return 0;
}

// capRoom: the certificates must fit the fixed room of the call without a
// size; with a size the two-call rule alone decides.
u32 DecodeSignedData(const u8 *der, u32 derLen, u8 *content, u32 *contentLen, u8 *certificates,
                     u32 *certificatesLen, u32 *certificateCount, u32 *keyAlgId, u32 *hashAlgId,
                     u8 *signature, u32 *signatureLen, bool capRoom)
{
    // Walks the structure in field order and gathers certificates and signature in local buffers;
    // the caller's buffers are not touched until the whole shape has been accepted. The signature
    // is returned but not verified here.
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, derLen, tree.out()));
    const BlkBerNodeTag *oid = tree.get()->m_pChild;
    if (!Is(tree.get(), KO_BER_SEQUENCE) ||
        !(ko::pki::OidIs(oid, kTypeOids[1]) || ko::pki::OidIs(oid, kGmSigned)))
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *wrap = oid->m_pNext;
    if (!Is(wrap, KO_BER_CONTEXT_0) || !Is(wrap->m_pChild, KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *ver = wrap->m_pChild->m_pChild;
    if (!Is(ver, KO_BER_INTEGER) || !Is(ver->m_pNext, KO_BER_SET))
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *digestAlgs = ver->m_pNext;
    // An empty set is fine, as in a certificates-only bundle. Otherwise the first algorithm has to
    // be a known one, though its value is dropped: the reported hash comes from the signer.
    if (digestAlgs->m_pChild) {
        const BlkBerNodeTag *a = digestAlgs->m_pChild;
        if (!Is(a, KO_BER_SEQUENCE))
            return KO_FAIL(KO_R_INVALID_ARG);
        u32 k = 0, h = 0;
        KO_TRY(KoDerOid2KoAlgId(a->m_pChild, &k, &h));
    }
    const BlkBerNodeTag *ci = digestAlgs->m_pNext;
    if (!Is(ci, KO_BER_SEQUENCE) ||
        !(ko::pki::OidIs(ci->m_pChild, kTypeOids[0]) || ko::pki::OidIs(ci->m_pChild, kGmData)))
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *body = ci->m_pChild->m_pNext;
    bool hasContent = body != nullptr;
    // An empty [0], or [0] holding an empty OCTET STRING, is how some
    // issuers write the content of a certificates-only bundle.
    const BlkBerNodeTag *os0 = body ? body->m_pChild : nullptr;
    const bool emptyContent = Is(body, KO_BER_CONTEXT_0) &&
                              (!os0 || (Is(os0, KO_BER_OCTET_STRING) && !os0->m_u4Constructed &&
                                        os0->m_u4Len == 0 && !os0->m_pNext));
    const BlkBerNodeTag *next = ci->m_pNext;
    if (!next)
        return KO_FAIL(KO_R_INVALID_ARG);
    std::vector<u8> certs;
    u32 count = 0;
    const BlkBerNodeTag *certList = nullptr;
    if (Is(next, KO_BER_CONTEXT_0)) {
        certList = next;
        for (const BlkBerNodeTag *c = next->m_pChild; c; c = c->m_pNext) {
            if (!Is(c, KO_BER_SEQUENCE))
                return KO_FAIL(KO_R_INVALID_ARG);
            std::vector<u8> one;
            KO_TRY(ko::pki::FlatInto(c, one));
            // Tested before appending, so certs stays within 32768 bytes in total. The cap holds
            // even if the caller asked for no certificates.
            if (capRoom && certs.size() + one.size() > kCertRoom)
                return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
            certs.insert(certs.end(), one.begin(), one.end());
            count++;
        }
        next = next->m_pNext;
    }
    // The optional [1] holds revocation lists, which are skipped.
    if (Is(next, 0xA1))
        next = next->m_pNext;
    if (!Is(next, KO_BER_SET))
        return KO_FAIL(KO_R_INVALID_ARG);
    // Only the first signer is read; further ones are ignored.
    const BlkBerNodeTag *si = next->m_pChild;
    u32 keyAlg = 0, hashId = 0;
    u8 sig[512];
    u32 sigLen = 0;
    if (si) {
        const BlkBerNodeTag *e[5];
        static const u32 tags[5] = {KO_BER_INTEGER, KO_BER_SEQUENCE, KO_BER_SEQUENCE,
                                    KO_BER_SEQUENCE, KO_BER_OCTET_STRING};
        const BlkBerNodeTag *c = Is(si, KO_BER_SEQUENCE) ? si->m_pChild : nullptr;
        // The five fields are version, issuer and serial number, digest algorithm, key algorithm
        // and signature. Signed attributes would stand as a [0] in fourth place, where the tag
        // does not match, so such a signer is refused. Fields after the fifth are not looked at.
        for (u32 i = 0; i < 5; i++, c = c->m_pNext) {
            if (!c || c->m_u2Tag != tags[i])
                return KO_FAIL(KO_R_INVALID_ARG);
            e[i] = c;
        }
        u32 k = 0;
        KO_TRY(KoDerOid2KoAlgId(e[2]->m_pChild, &k, &hashId));
        u32 h = 0;
        // h is dropped because the hash has already come from the digest algorithm. For ECDSA the
        // caller gets KO_DER_ALG_EC_PUBKEY as the key algorithm, not the curve.
        KO_TRY(KoDerOid2KoAlgId(e[3]->m_pChild, &keyAlg, &h));
        const BlkBerNodeTag *ed = e[4];
        if (keyAlg == KO_ASYM_SM2) {
            sigLen = sizeof sig;
            KO_TRY(KoDerDecodeSm2Signature(ed->m_pu1Data, ed->m_u4Len, sig, &sigLen));
        } else if (keyAlg == KO_DER_ALG_EC_PUBKEY) {
            // ECDSA-Sig-Value (RFC 5753) back to the library's r||s, each half
            // padded to the curve's size: at their natural lengths one
            // signature in 65,536 (r and s both below 2^(8L-8)) comes out
            // short and does not verify.
            sigLen = sizeof sig;
            KO_TRY(KoDerDecodeEccSignature(ed->m_pu1Data, ed->m_u4Len, sig, &sigLen));
            // The signer's certificate names the curve; without it the size
            // of the longer half tells.
            u32 curve = SignerCurve(certList, e[1]);
            // A curve smaller than the halves found cannot be the right one, so the size decides
            // then as well. If the certificate names P-521, with L = 66, and the halves have 65
            // bytes, the curve is kept and 130 bytes are padded to 132.
            if (KoEccGetModLen(curve) < sigLen / 2)
                curve = ko::pki::CurveForHalf(sigLen / 2, 0);
            const u32 L = KoEccGetModLen(curve);
            if (L == 0)
                return KO_FAIL(KO_R_BAD_DATA);
            u8 padded[sizeof sig];
            u32 pl = sizeof padded;
            KO_TRY(innerPaddingEccSignature(L, sig, sigLen, padded, &pl));
            memcpy(sig, padded, pl);
            sigLen = pl;
        } else {
            // 512 bytes are enough for an RSA key of 4096 bits; a longer signature is refused
            // before the copy.
            if (ed->m_u4Len > sizeof sig)
                return KO_FAIL(KO_R_BAD_DATA);
            memcpy(sig, ed->m_pu1Data, ed->m_u4Len);
            sigLen = ed->m_u4Len;
        }
    } else if (hasContent && emptyContent) {
        // Clearing the flag skips the content checks below and reports a content length of 0. With
        // a signer the flag stays set, so an empty [0] then fails the OCTET STRING test.
        hasContent = false; // certificates only
    } else if (hasContent) {
        // Content that is not empty but has no signer is refused.
        return KO_FAIL(KO_R_INVALID_ARG);
    }

    if (hasContent) {
        if (!Is(body, KO_BER_CONTEXT_0) || !Is(body->m_pChild, KO_BER_OCTET_STRING))
            return KO_FAIL(KO_R_INVALID_ARG);
        // contentLen and signatureLen are required only when there is content or a signer to
        // report, so a caller reading a plain bundle may leave them null.
        if (!contentLen)
            return KO_FAIL(KO_R_INVALID_ARG);
    }
    if (si && !signatureLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Check every sized output before writing any.
    if (certificates && certificatesLen && *certificatesLen < certs.size()) {
        *certificatesLen = (u32)certs.size();
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    if (hasContent) {
        const BlkBerNodeTag *os = body->m_pChild;
        KO_TRY(KoGetReturnData(os->m_pu1Data, os->m_u4Len, content, contentLen));
    } else if (contentLen) {
        *contentLen = 0;
    }
    if (si) {
        KO_TRY(KoGetReturnData(sig, sigLen, signature, signatureLen));
    } else if (signatureLen) {
        *signatureLen = 0;
    }
    if (certificatesLen)
        *certificatesLen = (u32)certs.size();
    // The certificates are handed out back to back as plain DER. *certificateCount says how many
    // there are, and each one's own header gives its length.
    if (certificates && !certs.empty())
        memcpy(certificates, certs.data(), certs.size());
    if (certificateCount)
        *certificateCount = count;
    if (keyAlgId)
        *keyAlgId = keyAlg;
    if (hashAlgId)
        *hashAlgId = hashId;
    return KO_R_OK;
}

} // namespace

// Compares the dotted text with kTypeOids. An OID ending in 1.7.6 matches index 5 and gives type
// 6. *type is left alone on failure.
KO_API u32 P7GetDataType(const BlkBerNodeTag *oid, u32 *type)
{
    if (!oid || !type)
        return KO_FAIL(KO_R_INVALID_ARG);
    char text[64];
    if (KoDerOid2Str(oid, text, sizeof text) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_DATA);
    for (u32 i = 0; i < 6; i++) {
        if (strcmp(text, kTypeOids[i]) == 0) {
            *type = i + 1;
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_BAD_DATA);
}

// Checks only the outer shell, a SEQUENCE with an OID and a [0], so a known type does not mean
// that the content inside can be decoded.
KO_API u32 KoP7GetDataType(const u8 *der, u32 derLen, u32 *type)
{
    if (!der || !derLen || !type)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, derLen, tree.out()));
    const BlkBerNodeTag *oid = ContentInfoOid(tree.get());
    if (!oid)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(P7GetDataType(oid, type));
    return KO_R_OK;
}

// Empty content is refused here, whereas P7EncodeSignedData accepts it as a detached signature.
KO_API u32 KoP7EncodeData(const u8 *content, u32 contentLen, u8 **der, u32 *derLen)
{
    if (!content || !contentLen || !der || !derLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Tree root, oid, os;
        KO_TRY(KoDerTreeNewSequence(root.out()));
        KO_TRY(KoDerTreeNewOid(kTypeOids[0], oid.out()));
        KO_TRY(Add(root.get(), oid));
        KO_TRY(KoDerTreeNewOctString(content, contentLen, os.out()));
        KO_TRY(KoDerTreeNewParent(KO_BER_CONTEXT_0, os.out()));
        KO_TRY(Add(root.get(), os));
        std::vector<u8> out;
        KO_TRY(ko::pki::FlatInto(root.get(), out));
        KO_TRY(ko::pki::GiveAlloc(out.data(), (u32)out.size(), der, derLen));
        return KO_R_OK;
    });
}

KO_API u32 innerP7DecodeData(const BlkBerNodeTag *tree, u8 **content, u32 *contentLen)
{
    if (!content || !contentLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *oid = ContentInfoOid(tree);
    if (!oid)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 type = 0;
    KO_TRY(P7GetDataType(oid, &type));
    if (type != KO_P7_DATA)
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *os = oid->m_pNext->m_pChild;
    // A constructed OCTET STRING keeps its content in pieces below it, so its bytes could not be
    // copied in one go; it is refused.
    if (!Is(os, KO_BER_OCTET_STRING) || os->m_u4Constructed)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(ko::pki::GiveAlloc(os->m_pu1Data, os->m_u4Len, content, contentLen));
    return KO_R_OK;
}

// *content is cleared first, so it is null after a failure to parse the input. On success the
// caller owns the buffer.
KO_API u32 KoP7DecodeData(const u8 *der, u32 derLen, u8 **content, u32 *contentLen)
{
    if (!der || !derLen || !content || !contentLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    *content = nullptr;
    Tree tree;
    KO_TRY(KoBerTreeDeflat(der, derLen, tree.out()));
    KO_TRY(innerP7DecodeData(tree.get(), content, contentLen));
    return KO_R_OK;
}

KO_API u32 KoP7Decode(const u8 *der, u32 derLen, u8 **content, u32 *contentLen)
{
    return KoP7DecodeData(der, derLen, content, contentLen);
}

// Expects the algorithm node with the ciphertext as its next sibling. It does not check the
// ciphertext's tag, because two layouts arrive here: an OCTET STRING in a key bag and an implicit
// [0] in encrypted data.
KO_API u32 innerP7DecryptData(const BlkBerNodeTag *algorithm, const char *password, u8 **content,
                              u32 *contentLen)
{
    if (!algorithm || !content || !contentLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 key[256], iv[256];
    u32 keyLen = sizeof key, ivLen = sizeof iv, cipher = 0, mode = 0;
    u32 rv = KoPKCS12_PBE_keyivgen(algorithm, password, &cipher, &mode, key, &keyLen, iv, &ivLen);
    // PBES2 is tried after any failure, and its error is the one reported. A PKCS#12 scheme with
    // too high a count therefore ends as KO_R_UNSUPPORTED, as its identifier is not that of PBES2.
    // The lengths are set again because the first attempt may have changed them.
    if (rv != KO_R_OK) {
        keyLen = sizeof key;
        ivLen = sizeof iv;
        rv = KoPKCS5_v2_PBE_keyivgen(algorithm, password, &cipher, &mode, key, &keyLen, iv, &ivLen);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    struct Wipe {
        u8 *k;
        // The 256 has to stay equal to the size of key, since the pointer no longer knows it.
        ~Wipe() { KoMemSafeClear(k, 256); }
    } wipe{key};
    if (mode != KO_SYMM_MODE_ECB && mode != KO_SYMM_MODE_CBC)
        return KO_FAIL(KO_R_UNSUPPORTED);
    const BlkBerNodeTag *enc = algorithm->m_pNext;
    if (!enc || enc->m_u4Constructed || !enc->m_pu1Data || enc->m_u4Len == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    // Leaves room for the IV's length beyond the ciphertext; n passes this room in and brings the
    // decrypted length back.
    std::vector<u8> plain(enc->m_u4Len + ivLen);
    u32 n = (u32)plain.size();
    if (mode == KO_SYMM_MODE_CBC)
        rv = KoSymmDecCbc(cipher, key, iv, enc->m_pu1Data, enc->m_u4Len, plain.data(), &n);
    else
        rv = KoSymmDecEcb(cipher, key, enc->m_pu1Data, enc->m_u4Len, plain.data(), &n);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(cipher, &block, &keySize));
    u32 m = n;
    // Works in place and leaves the length without padding in m. A wrong password usually shows
    // here, as the decrypted end is then rarely valid padding.
    rv = KoPaddingRemove(plain.data(), n, 5, block, plain.data(), &m);
    if (rv != KO_R_OK) {
        KoMemSafeClear(plain.data(), (u32)plain.size());
        return KO_FAIL(rv);
    }
    // The result waits in rv so that the working copy of the plaintext is wiped on success and
    // failure alike.
    rv = ko::pki::GiveAlloc(plain.data(), m, content, contentLen);
    KoMemSafeClear(plain.data(), (u32)plain.size());
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 innerP7DecodeEncryptedData(const BlkBerNodeTag *tree, const char *password, u8 **content,
                                      u32 *contentLen)
{
    const BlkBerNodeTag *oid = ContentInfoOid(tree);
    if (!oid)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 type = 0;
    KO_TRY(P7GetDataType(oid, &type));
    if (type != KO_P7_ENCRYPTED_DATA)
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *ed = oid->m_pNext->m_pChild;
    if (!ed)
        return KO_FAIL(KO_R_BAD_DATA);
    if (!Is(ed, KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_INVALID_ARG);
    // The first child is the version, which is stepped over without a look at its value. The
    // second holds the content type, the algorithm and the ciphertext, and only content of type
    // data is accepted.
    const BlkBerNodeTag *eci = ed->m_pChild ? ed->m_pChild->m_pNext : nullptr;
    if (!Is(eci, KO_BER_SEQUENCE) || !eci->m_pChild || !eci->m_pChild->m_pNext)
        return KO_FAIL(KO_R_BAD_DATA);
    if (!ko::pki::OidIs(eci->m_pChild, kTypeOids[0]))
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(innerP7DecryptData(eci->m_pChild->m_pNext, password, content, contentLen));
    return KO_R_OK;
}

KO_API u32 KoP7DecodeEncryptedData(const u8 *der, u32 derLen, const char *password, u8 **content,
                                   u32 *contentLen)
{
    // An empty password is refused here, but innerP7DecodeEncryptedData takes one, and PfxParse
    // relies on that for files with an empty password.
    if (!der || !derLen || !password || !*password || !content || !contentLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    *content = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Tree tree;
        KO_TRY(KoBerTreeDeflat(der, derLen, tree.out()));
        KO_TRY(innerP7DecodeEncryptedData(tree.get(), password, content, contentLen));
        return KO_R_OK;
    });
}

namespace ko {
namespace pki {

// The form for callers that know how many bytes they hold: a certificate whose header claims more
// than certificateLen fails in EncodeSignedData. The first byte has to be 30, the tag of a
// SEQUENCE. *der is null if the encoding fails.
u32 P7EncodeSignedData(u32 keyAlgId, u32 hashAlgId, const u8 *content, u32 contentLen,
                       const u8 *certificate, u32 certificateLen, const u8 *signature,
                       u32 signatureLen, u8 **der, u32 *derLen)
{
    if (!der || !derLen || !certificate || certificateLen == 0 || certificate[0] != 0x30)
        return KO_FAIL(KO_R_INVALID_ARG);
    *der = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        return EncodeSignedData(keyAlgId, hashAlgId, content, contentLen, certificate,
                                certificateLen, signature, signatureLen, der, derLen);
    });
}

} // namespace pki
} // namespace ko

KO_API u32 KoP7EncodeSignedData(u32 u4KeyAlgId, u32 u4HashAlgId, const u8 *content, u32 contentLen,
                                const u8 *certificate, const u8 *signature, u32 signatureLen,
                                u8 **der, u32 *derLen)
{
    if (!der || !derLen || !certificate || certificate[0] != 0x30)
        return KO_FAIL(KO_R_INVALID_ARG);
    // No length comes with the certificate: the caller vouches for as many
    // bytes as its header claims.
    const u32 certLen = ko::pki::CertClaimedSize(certificate);
    // A header without a usable length gives 0; *der is cleared here because P7EncodeSignedData,
    // which would do it, is not reached.
    if (certLen == 0) {
        *der = nullptr;
        return KO_FAIL(KO_R_BAD_DATA);
    }
    return ko::pki::P7EncodeSignedData(u4KeyAlgId, u4HashAlgId, content, contentLen, certificate,
                                       certLen, signature, signatureLen, der, derLen);
}

// Sizes follow the two-call rule: with certificates null, *certificatesLen receives the total
// size, and a buffer that is too small fails with the needed size stored there.
KO_API u32 KoP7DecodeSignedDataEx(const u8 *der, u32 derLen, u8 *content, u32 *contentLen,
                                  u8 *certificates, u32 *certificatesLen, u32 *certificateCount,
                                  u32 *keyAlgId, u32 *hashAlgId, u8 *signature, u32 *signatureLen)
{
    if (!der || !derLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        return DecodeSignedData(der, derLen, content, contentLen, certificates, certificatesLen,
                                certificateCount, keyAlgId, hashAlgId, signature, signatureLen,
                                false);
    });
}

// Has no parameter for the size of certificates, so the caller provides 32768 bytes or passes
// null. With null only the count is reported, and a larger set of certificates still fails.
KO_API u32 KoP7DecodeSignedData(const u8 *der, u32 derLen, u8 *content, u32 *contentLen,
                                u8 *certificates, u32 *certificateCount, u32 *keyAlgId,
                                u32 *hashAlgId, u8 *signature, u32 *signatureLen)
{
    if (!der || !derLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Without a size, certificates must hold the whole working room.
    u32 room = kCertRoom;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        return DecodeSignedData(der, derLen, content, contentLen, certificates,
                                certificates ? &room : nullptr, certificateCount, keyAlgId,
                                hashAlgId, signature, signatureLen, true);
    });
}
