// PKCS#10 certificate requests: request info, request around a signature
// made elsewhere (on the token), and parsing with verification.
#include <ko/cert.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/pkcs10.h>

#include <stdio.h>

#include "p10_settings.h"
#include "pki_util.h"

using ko::pki::Is;
using ko::pki::Size;
using ko::pki::Tree;

namespace {

// The low byte tells the curves apart, so it is masked off before comparing with the family flag.
bool IsCurve(u32 alg) { return (alg & 0xFFFFFF00u) == KO_ASYM_ECC_FLAG; }

u32 Add(BlkBerNodeTag *parent, Tree &child)
{
    u32 rv = KoBerTreeAddChild(parent, child.get());
    if (rv == KO_R_OK)
        child.release();
    return rv;
}

// SubjectPublicKeyInfo: the key's AlgorithmIdentifier and its BIT STRING.
u32 PubKeyInfo(const BlkAsymKeyTag *key, u32 hashId, Tree &out)
{
    // For RSA the key tree is flattened and wrapped in a BIT STRING of its own; for the other
    // algorithms the node from KoDerTreeNewPubKey is merged as it is.
    Tree alg, pub;
    KO_TRY(KoDerTreeNewSignOid(key->m_u4AlgId, hashId, alg.out()));
    KO_TRY(KoDerTreeNewPubKey(key, pub.out()));
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u8 rsaPub[768];
        u32 n = sizeof rsaPub;
        KO_TRY(KoBerTreeFlat(pub.get(), rsaPub, &n));
        Tree bs;
        KO_TRY(KoDerTreeNewBitString(rsaPub, n, bs.out()));
        KoBerTreeFree(pub.release());
        *pub.out() = bs.release();
    }
    KO_TRY(KoBerTreeMerge(KO_BER_SEQUENCE, alg.get(), pub.get(), out.out()));
    // The merged sequence now owns both children. Releasing them before the merge had succeeded
    // would leak them on failure.
    alg.release();
    pub.release();
    return KO_R_OK;
}

// The temporary key's blob: RSAPublicKey, or the 136-byte SM2 layout.
u32 TempKeyBlob(const BlkAsymKeyTag *key, std::vector<u8> &blob)
{
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        // The first call, with a null buffer, asks for the length and the second writes; the last
        // resize trims the blob to what was written.
        u32 n = 0;
        KO_TRY(KoDerEncodePubKey(key, nullptr, &n));
        blob.resize(n);
        KO_TRY(KoDerEncodePubKey(key, blob.data(), &n));
        blob.resize(n);
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        static const u8 head[8] = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
        // Each coordinate takes the first 32 bytes of a 64-byte field, so X starts at 8, Y at 8 +
        // 64 = 72, and the total is 8 + 128 = 136; the rest stays zero. ReadTempKey uses the same
        // offsets.
        blob.assign(136, 0);
        memcpy(blob.data(), head, 8);
        memcpy(blob.data() + 8, key->m_u1Sm2X, 32);
        memcpy(blob.data() + 72, key->m_u1Sm2Y, 32);
        return KO_R_OK;
    }
    return KO_R_BAD_DATA;
}

// [0] { challengePassword, temporary key } (each SEQUENCE { OID, value }).
u32 AttributeTempKey(const BlkAsymKeyTag *tempKey, Tree &out)
{
    // The key blob is wrapped in layers: first a SEQUENCE with the INTEGER 1, then the DER of that
    // in an OCTET STRING, which becomes the value of the second attribute. ReadTempKey undoes
    // these layers in reverse.
    std::vector<u8> blob;
    KO_TRY(TempKeyBlob(tempKey, blob));
    Tree inner, one, os, attr1, attr2, pw;
    KO_TRY(KoDerTreeNewSequence(inner.out()));
    KO_TRY(KoDerTreeNewInteger(1, one.out()));
    KO_TRY(Add(inner.get(), one));
    KO_TRY(KoDerTreeNewOctString(blob.data(), (u32)blob.size(), os.out()));
    KO_TRY(Add(inner.get(), os));
    std::vector<u8> innerDer;
    KO_TRY(ko::pki::FlatInto(inner.get(), innerDer));
    Tree value;
    KO_TRY(KoDerTreeNewOctString(innerDer.data(), (u32)innerDer.size(), value.out()));
    KO_TRY(KoDerTreeNewPrintableString(ko::pki::P10ChallengePassword(), pw.out()));
    KO_TRY(KoDerTreeNewSequenceOid("1.2.840.113549.1.9.7", pw.get(), attr1.out()));
    pw.release();
    KO_TRY(KoDerTreeNewSequenceOid("1.2.840.113549.1.9.63", value.get(), attr2.out()));
    value.release();
    // The challenge password goes first and the key second, because ReadTempKey takes the second
    // attribute when there are two.
    KO_TRY(KoBerTreeMerge(KO_BER_CONTEXT_0, attr1.get(), attr2.get(), out.out()));
    attr1.release();
    attr2.release();
    return KO_R_OK;
}

u32 ReqInfo(const BlkP10RequestTag *r, std::vector<u8> &der)
{
    if (!r->m_u4SignKeySet || !r->m_pszSubject)
        return KO_R_NOT_READY;
    Tree info, ver, name, spki, attrs;
    KO_TRY(KoDerTreeNewSequence(info.out()));
    KO_TRY(KoDerTreeNewInteger(0, ver.out()));
    KO_TRY(Add(info.get(), ver));
    KO_TRY(KoDerTreeNewSubjectSequence(r->m_pszSubject, (u32)strlen(r->m_pszSubject), name.out()));
    KO_TRY(Add(info.get(), name));
    const u32 hash = r->m_blkSignKey.m_u4AlgId == KO_ASYM_RSA ? r->m_u4HashAlgId : 0;
    KO_TRY(PubKeyInfo(&r->m_blkSignKey, hash, spki));
    KO_TRY(Add(info.get(), spki));
    // Without a temporary key an empty [0] is written, so the attributes element is present either
    // way and ReadTempKey meets it as a node with no children.
    if (r->m_u4TempKeySet)
        KO_TRY(AttributeTempKey(&r->m_blkTempKey, attrs));
    else
        KO_TRY(KoDerTreeNew(KO_BER_CONTEXT_0, nullptr, 0, attrs.out()));
    KO_TRY(Add(info.get(), attrs));
    KO_TRY(ko::pki::FlatInto(info.get(), der));
    return KO_R_OK;
}

// AlgorithmIdentifier of a signature: { OID, NULL } for every algorithm, the
// elliptic-curve and SM2 ones included: one form for every request, the one
// the authorities receiving them read (OpenSSL reads it too).
u32 SignAlgDer(u32 keyAlg, u32 hashId, std::vector<u8> &der)
{
    char oid[64];
    KO_TRY(KoGetSignAlgOid(keyAlg, hashId, oid));
    u8 tlv[KO_DER_OID_TLV_MAX];
    u32 n = sizeof tlv;
    KO_TRY(KoDerOidStr2Hex(oid, tlv, &n));
    der.clear();
    // n + 2 counts the two NULL octets: an 11-byte OID element gives a content length of 13, so
    // the header is 30 0D.
    ko::pki::PutHeader(der, KO_BER_SEQUENCE, n + 2);
    der.insert(der.end(), tlv, tlv + n);
    der.push_back(KO_BER_NULL);
    der.push_back(0x00);
    return KO_R_OK;
}

// Gives the length of a raw signature in bytes. A curve with a 32-byte modulus gives 2 * 32 = 64
// for r and s together; a curve for which KoEccGetModLen returns 0 is refused.
u32 SignatureLen(const BlkAsymKeyTag *key, u32 *len)
{
    if (key->m_u4AlgId == KO_ASYM_RSA)
        *len = key->m_u4ModLen;
    else if (key->m_u4AlgId == KO_ASYM_SM2)
        *len = 64;
    else if (IsCurve(key->m_u4AlgId) && KoEccGetModLen(key->m_u4AlgId))
        *len = 2 * KoEccGetModLen(key->m_u4AlgId);
    else
        return KO_R_INVALID_ARG;
    return KO_R_OK;
}

// BIT STRING value of a signature: RSA as given, curves as SEQUENCE { r, s }.
u32 SignatureValue(const BlkAsymKeyTag *key, const u8 *signature, std::vector<u8> &value)
{
    // The length comes from the key and not from the caller, so signature must hold at least that
    // many bytes. The unused-bits octet of the BIT STRING is left to KoP10GenRequest.
    u32 len = 0;
    KO_TRY(SignatureLen(key, &len));
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        value.assign(signature, signature + len);
        return KO_R_OK;
    }
    u8 der[600];
    u32 n = sizeof der;
    KO_TRY(KoDerEncodeEccSignature(signature, len, der, &n));
    value.assign(der, der + n);
    return KO_R_OK;
}

u32 ReadTempKey(const BlkBerNodeTag *attrs, BlkAsymKeyTag *tempKey)
{
    if (!Is(attrs, KO_BER_CONTEXT_0))
        return KO_R_BAD_DATA;
    // An empty [0] means no temporary key: the call succeeds and leaves tempKey as the caller set
    // it up.
    if (!attrs->m_pChild)
        return KO_R_OK;
    // Requests made here carry two attributes, the key in the second; with a
    // single one, that one is taken.
    const BlkBerNodeTag *attr =
        attrs->m_pChild->m_pNext ? attrs->m_pChild->m_pNext : attrs->m_pChild;
    if (!Is(attr, KO_BER_SEQUENCE) || !attr->m_pChild)
        return KO_R_BAD_DATA;
    const BlkBerNodeTag *value = attr->m_pChild->m_pNext;
    // RFC 2986 puts the value in a SET; accept that form too.
    if (Is(value, KO_BER_SET))
        value = value->m_pChild;
    if (!value || value->m_u4Constructed || !value->m_pu1Data)
        return KO_R_BAD_DATA;
    Tree inner;
    // The attribute value carries DER inside its octets, so it needs a second parse to reach the
    // key blob.
    KO_TRY(KoBerTreeDeflat(value->m_pu1Data, value->m_u4Len, inner.out()));
    const BlkBerNodeTag *seq = inner.get();
    if (!Is(seq, KO_BER_SEQUENCE) || !Is(seq->m_pChild, KO_BER_INTEGER) ||
        !Is(seq->m_pChild->m_pNext, KO_BER_OCTET_STRING))
        return KO_R_BAD_DATA;
    const BlkBerNodeTag *blobNode = seq->m_pChild->m_pNext;
    const u8 *blob = blobNode->m_pu1Data;
    const u32 n = blobNode->m_u4Len;
    if (!blob || n == 0)
        return KO_R_BAD_DATA;
    // 0x30 is the SEQUENCE tag that opens an RSAPublicKey, while the SM2 layout from TempKeyBlob
    // starts with 0x00, so the first byte tells them apart.
    if (blob[0] != 0x30) {
        // Y ends at 72 + 32 = 104, so a shorter blob cannot hold both coordinates. The zero tail
        // up to 136 is not required.
        if (n < 104)
            return KO_R_BAD_DATA;
        tempKey->m_u4AlgId = KO_ASYM_SM2;
        tempKey->m_u4ModLen = 32;
        memcpy(tempKey->m_u1Sm2X, blob + 8, 32);
        memcpy(tempKey->m_u1Sm2Y, blob + 72, 32);
        return KO_R_OK;
    }
    Tree rsa;
    KO_TRY(KoBerTreeDeflat(blob, n, rsa.out()));
    const BlkBerNodeTag *m = rsa.get()->m_pChild;
    const BlkBerNodeTag *e = m ? m->m_pNext : nullptr;
    // The lengths here still include a sign octet: a 1024-bit modulus with its top bit set is
    // encoded in 129 bytes, passes, and shrinks to 128 below.
    if (!Is(rsa.get(), KO_BER_SEQUENCE) || !Is(m, KO_BER_INTEGER) || !Is(e, KO_BER_INTEGER) ||
        m->m_u4Len <= 128 || e->m_u4Len == 0)
        return KO_R_BAD_DATA;
    const u8 *mp = m->m_pu1Data;
    u32 ml = m->m_u4Len;
    if (mp[0] == 0) {
        mp++;
        ml--;
    }
    const u8 *ep = e->m_pu1Data;
    u32 el = e->m_u4Len;
    // A lone zero octet is kept, so the exponent length stays at least 1.
    if (ep[0] == 0 && el > 1) {
        ep++;
        el--;
    }
    // Checked after the sign octet is gone, so a 4096-bit modulus encoded in 513 bytes still
    // passes. It has to come before the copies into the key record.
    if (ml > 512 || el > 512)
        return KO_R_BAD_DATA;
    tempKey->m_u4AlgId = KO_ASYM_RSA;
    tempKey->m_u4ModLen = ml;
    memcpy(tempKey->m_u1N, mp, ml);
    memcpy(tempKey->m_u1E, ep, el);
    tempKey->m_u4ELen = el;
    return KO_R_OK;
}

} // namespace

KO_API u32 MakePubKeyInfo(const BlkAsymKeyTag *key, u32 hashId, BlkBerNodeTag **out)
{
    if (!key || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // On success the tree passes to the caller, who then has to free it. If building fails,
        // spki frees what it holds and *out stays null.
        Tree spki;
        KO_TRY(PubKeyInfo(key, hashId, spki));
        *out = spki.release();
        return KO_R_OK;
    });
}

KO_API u32 P10MakeAttributeTempKey(const BlkAsymKeyTag *tempKey, BlkBerNodeTag **out)
{
    if (!tempKey || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Tree attrs;
        KO_TRY(AttributeTempKey(tempKey, attrs));
        *out = attrs.release();
        return KO_R_OK;
    });
}

KO_API u32 P10MakeAttribute(u32 type, const BlkAsymKeyTag *tempKey, u32 keySize,
                            BlkBerNodeTag **out)
{
    (void)keySize; // the key record carries its own size
    // Types 0 and 1 produce the same attribute.
    if (type > 1)
        return KO_FAIL(KO_R_GENERAL);
    return P10MakeAttributeTempKey(tempKey, out);
}

// Checks the outer shape alone: SEQUENCE { SEQUENCE, SEQUENCE, BIT STRING }. The results point
// into request, so they last only as long as that tree and must not be freed separately. On
// failure they are left untouched.
KO_API u32 KoP10Valid(const BlkBerNodeTag *request, const BlkBerNodeTag **info,
                      const BlkBerNodeTag **algorithm, const BlkBerNodeTag **signature)
{
    if (!info || !algorithm || !signature)
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *i = Is(request, KO_BER_SEQUENCE) ? request->m_pChild : nullptr;
    const BlkBerNodeTag *a = i ? i->m_pNext : nullptr;
    const BlkBerNodeTag *b = a ? a->m_pNext : nullptr;
    if (!Is(i, KO_BER_SEQUENCE) || !Is(a, KO_BER_SEQUENCE) || !Is(b, KO_BER_BIT_STRING))
        return KO_FAIL(KO_R_BAD_DATA);
    *info = i;
    *algorithm = a;
    *signature = b;
    return KO_R_OK;
}

KO_API u32 KoP10GetSignPubKey(const BlkBerNodeTag *request)
{
    if (!Is(request, KO_BER_SEQUENCE) || !request->m_pChild || !request->m_pChild->m_pNext)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

// Writes SEQUENCE { OID, NULL } and returns its length, or 0 on failure. With out null it just
// returns the length, so a caller can size the buffer first; an 11-byte OID element needs 11 + 4 =
// 15 bytes.
KO_API u32 KoDerOidSequence(const char *oid, u8 *out)
{
    if (!oid)
        return 0;
    u8 tlv[KO_DER_OID_TLV_MAX];
    u32 n = sizeof tlv;
    if (KoDerOidStr2Hex(oid, tlv, &n) != KO_R_OK)
        return 0;
    // The SEQUENCE's length is one octet: longer OIDs do not fit the form.
    if (n + 2 > 0x7Fu) {
        KO_LOG_RESULT(KO_R_BAD_DATA);
        return 0;
    }
    if (out) {
        out[0] = KO_BER_SEQUENCE;
        out[1] = (u8)(n + 2);
        memcpy(out + 2, tlv, n);
        out[2 + n] = KO_BER_NULL;
        out[3 + n] = 0x00;
    }
    return n + 4;
}

// Gives the signed part as a range within the encoded request. It starts right after the outer
// header, for example at offset 4 when that header is one tag octet and three length octets.
KO_API u32 KoP10GetSignMsg(const BlkBerNodeTag *request, u32 *offset, u32 *length)
{
    if (!offset || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!Is(request, KO_BER_SEQUENCE) || !request->m_pChild)
        return KO_FAIL(KO_R_BAD_DATA);
    *offset = request->m_u1HeadLen;
    *length = Size(request->m_pChild);
    return KO_R_OK;
}

KO_API u32 KoGetSignAlgOid(u32 keyAlgId, u32 hashId, char *text)
{
    if (!text)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Signatures only: a key algorithm without its hash names no signature.
    if (hashId == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (keyAlgId != KO_ASYM_RSA && keyAlgId != KO_ASYM_SM2 && !IsCurve(keyAlgId))
        return KO_FAIL(KO_R_INVALID_ARG);
    // The accepted hashes depend on the key: SM2 takes 0x80000006 alone, the curves take
    // 0x80000002 to 0x80000005, and for RSA the choice is left to KoAlgId2StrOid.
    if (keyAlgId == KO_ASYM_SM2 && hashId != 0x80000006u)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (IsCurve(keyAlgId) && (hashId < 0x80000002u || hashId > 0x80000005u))
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(KoAlgId2StrOid(keyAlgId, hashId, text));
    return KO_R_OK;
}

KO_API u32 KoP10SetPublicKey(BlkP10RequestTag *record, const BlkAsymKeyTag *key)
{
    if (!record || !key)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 a = key->m_u4AlgId, L = key->m_u4ModLen;
    // Lengths are in bytes, so RSA keys of 1024, 2048 and 4096 bits pass and 3072 does not. L != 0
    // matters for curves: one for which KoEccGetModLen gives 0 would otherwise match a zero
    // length.
    const bool ok = (a == KO_ASYM_RSA && (L == 128 || L == 256 || L == 512)) ||
                    (a == KO_ASYM_SM2 && L == 32) ||
                    (IsCurve(a) && L != 0 && L == KoEccGetModLen(a));
    if (!ok)
        return KO_FAIL(KO_R_INVALID_ARG);
    memcpy(&record->m_blkSignKey, key, sizeof *key);
    record->m_u4SignKeySet = 1;
    return KO_R_OK;
}

KO_API u32 KoP10SetSubjectName(BlkP10RequestTag *record, const char *text)
{
    if (!record || !text)
        return KO_FAIL(KO_R_INVALID_ARG);
    void *copy = nullptr;
    // Copying before freeing keeps the old subject if the allocation fails, and lets text point at
    // that very subject. The + 1 takes in the terminator.
    KO_TRY(KoMemAlloc(&copy, text, (u32)strlen(text) + 1));
    KoMemFree(reinterpret_cast<void **>(&record->m_pszSubject));
    record->m_pszSubject = static_cast<char *>(copy);
    return KO_R_OK;
}

KO_API u32 KoP10SetSignature(BlkP10RequestTag *record, const u8 *signature, u32 hashId)
{
    if (!record || !signature)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The signature comes without a length; its size follows from the signing key, which therefore
    // must be set first.
    if (!record->m_u4SignKeySet)
        return KO_FAIL(KO_R_NOT_READY);
    u32 len = 0;
    KO_TRY(SignatureLen(&record->m_blkSignKey, &len));
    if (len > sizeof record->m_u1Signature)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::vector<u8> alg;
        KO_TRY(SignAlgDer(record->m_blkSignKey.m_u4AlgId, hashId, alg));
        if (alg.size() > sizeof record->m_u1SignAlg)
            return KO_FAIL(KO_R_INVALID_ARG);
        // The record is written only after the algorithm has been encoded and both sizes fit, so a
        // failed call leaves an earlier signature as it was.
        memcpy(record->m_u1Signature, signature, len);
        record->m_u4SignatureLen = len;
        record->m_u4HashAlgId = hashId;
        memcpy(record->m_u1SignAlg, alg.data(), alg.size());
        record->m_u4SignAlgLen = (u32)alg.size();
        record->m_u4SignatureSet = 1;
        return KO_R_OK;
    });
}

KO_API u32 KoP10GetReqInfo(BlkP10RequestTag *record, u8 *out, u32 *ioLength)
{
    if (!record || !ioLength)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::vector<u8> der;
        KO_TRY(ReqInfo(record, der));
        KO_TRY(KoGetReturnData(der.data(), (u32)der.size(), out, ioLength));
        return KO_R_OK;
    });
}

KO_API u32 KoP10GetRequest(BlkP10RequestTag *record, u8 *out, u32 *ioLength)
{
    if (!record || !ioLength)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!record->m_u4SignatureSet)
        return KO_FAIL(KO_R_NOT_READY);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::vector<u8> info, body, der;
        KO_TRY(ReqInfo(record, info));
        body = info;
        body.insert(body.end(), record->m_u1SignAlg, record->m_u1SignAlg + record->m_u4SignAlgLen);
        // The content of a BIT STRING opens with the number of unused bits, 0 for whole octets.
        std::vector<u8> bits(1, 0);
        bits.insert(bits.end(), record->m_u1Signature,
                    record->m_u1Signature + record->m_u4SignatureLen);
        // PutElement appends to body, which already holds the request info and the algorithm, so
        // the three parts stand in PKCS#10 order before the outer SEQUENCE goes round them.
        ko::pki::PutElement(body, KO_BER_BIT_STRING, bits.data(), (u32)bits.size());
        ko::pki::PutElement(der, KO_BER_SEQUENCE, body.data(), (u32)body.size());
        KO_TRY(KoGetReturnData(der.data(), (u32)der.size(), out, ioLength));
        return KO_R_OK;
    });
}

KO_API void KoP10Release(BlkP10RequestTag *record)
{
    if (!record)
        return;
    // The subject must be freed before the wipe, which erases the pointer to it. The wipe also
    // clears the key records. record is a local copy, so the caller's own pointer must not be used
    // afterwards.
    KoMemFree(reinterpret_cast<void **>(&record->m_pszSubject));
    KoMemSafeClear(record, sizeof *record);
    KoMemFree(reinterpret_cast<void **>(&record));
}

KO_API u32 KoP10GenRequestInfoWithType(u32 type, const BlkAsymKeyTag *signKey,
                                       const BlkAsymKeyTag *tempKey, const char *dn, u8 *out,
                                       u32 *ioLength)
{
    if (type > 1 || !signKey || !dn || !ioLength)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkP10RequestTag *r = nullptr;
    // The steps below read fields not set here, such as the subject pointer that
    // KoP10SetSubjectName frees and the temporary-key flag, so the record must start out zeroed.
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&r), nullptr, sizeof *r));
    r->m_u4Type = type;
    // Results are chained through rv instead of returning early, so KoP10Release runs on every
    // path once the record exists.
    u32 rv = KoP10SetSubjectName(r, dn);
    if (rv == KO_R_OK)
        rv = KoP10SetPublicKey(r, signKey);
    if (rv == KO_R_OK && tempKey) {
        memcpy(&r->m_blkTempKey, tempKey, sizeof *tempKey);
        r->m_u4TempKeySet = 1;
    }
    if (rv == KO_R_OK)
        rv = KoP10GetReqInfo(r, out, ioLength);
    KoP10Release(r);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoP10GenRequestInfo(const BlkAsymKeyTag *signKey, const BlkAsymKeyTag *tempKey,
                               const char *dn, u8 *out, u32 *ioLength)
{
    return KoP10GenRequestInfoWithType(0, signKey, tempKey, dn, out, ioLength);
}

KO_API u32 KoGetPubKeyFromRequstInfo(const u8 *requestInfo, u32 length, BlkAsymKeyTag *key)
{
    if (!requestInfo || !key || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(requestInfo, length, tree.out()));
    const BlkBerNodeTag *v = tree.get()->m_pChild;
    // The tests run left to right, and each one covers the node whose link the next one follows:
    // version, subject, then key info.
    if (!Is(tree.get(), KO_BER_SEQUENCE) || !Is(v, KO_BER_INTEGER) ||
        !Is(v->m_pNext, KO_BER_SEQUENCE) || !Is(v->m_pNext->m_pNext, KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_BAD_DATA);
    memset(key, 0, sizeof *key);
    KO_TRY(KoDerTreeGetPublicKey(v->m_pNext->m_pNext, key));
    return KO_R_OK;
}

KO_API u32 KoP10GenRequest(const u8 *requestInfo, u32 length, const u8 *signature, u32 hashId,
                           u8 *out, u32 *ioLength)
{
    if (!requestInfo || !signature || !ioLength || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkAsymKeyTag *key = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof *key));
    u32 rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The key inside the request info decides how many signature bytes are read and how they
        // are encoded, so it has to be extracted first.
        KO_TRY(KoGetPubKeyFromRequstInfo(requestInfo, length, key));
        // The request info is copied octet for octet and not rebuilt, because the signature covers
        // exactly those bytes.
        std::vector<u8> body(requestInfo, requestInfo + length), alg, sig, der;
        KO_TRY(SignAlgDer(key->m_u4AlgId, hashId, alg));
        KO_TRY(SignatureValue(key, signature, sig));
        body.insert(body.end(), alg.begin(), alg.end());
        sig.insert(sig.begin(), 0x00);
        ko::pki::PutElement(body, KO_BER_BIT_STRING, sig.data(), (u32)sig.size());
        ko::pki::PutElement(der, KO_BER_SEQUENCE, body.data(), (u32)body.size());
        KO_TRY(KoGetReturnData(der.data(), (u32)der.size(), out, ioLength));
        return KO_R_OK;
    });
    // KO_TRY inside the lambda returns from the lambda alone, so key is freed after a failure too.
    KoMemFree(reinterpret_cast<void **>(&key));
    return rv;
}

KO_API u32 KoP10ParseRequest(const u8 *request, u32 length, BlkAsymKeyTag *subjectKey,
                             BlkAsymKeyTag *tempKey, char *dn, u32 *ioDnLength)
{
    if (!request || !subjectKey || !ioDnLength || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Zeroed up front, so a request without a temporary key leaves tempKey with algorithm 0.
    memset(subjectKey, 0, sizeof *subjectKey);
    if (tempKey)
        memset(tempKey, 0, sizeof *tempKey);
    Tree tree;
    KO_TRY(KoBerTreeDeflat(request, length, tree.out()));
    const BlkBerNodeTag *root = tree.get();
    // One slot more than a request may fill, so a fourth child is noticed and refused. The parts
    // array below does the same, with five slots for at most four children.
    BlkBerNodeTag *kids[4];
    u32 count = 4;
    u32 rv = KoBerTreeGetChildren(root, kids, &count);
    if (rv != KO_R_OK || count > 3)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    if (!Is(root, KO_BER_SEQUENCE) || count < 3 || !Is(kids[0], KO_BER_SEQUENCE) ||
        !Is(kids[1], KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *info = kids[0];
    // The request info is signed as it stands in the input.
    u32 headLen = 0, contentLen = 0;
    // The headers are read again from the raw input to find the exact signed bytes. With a 4-byte
    // outer header infoBytes is request + 4, and an info of 4 + 300 bytes gives an infoLen of 304.
    KO_TRY(KoDerGetTagAndLen(request, length, nullptr, &contentLen, &headLen));
    const u8 *infoBytes = request + headLen;
    u32 infoHead = 0, infoContent = 0;
    KO_TRY(KoDerGetTagAndLen(infoBytes, contentLen, nullptr, &infoContent, &infoHead));
    const u32 infoLen = infoHead + infoContent;

    u32 keyAlg = 0, hashId = 0;
    KO_TRY(KoDerGetAlgIdFromAlgSequence(kids[1], &keyAlg, &hashId));
    u8 sig[512];
    u32 sigLen = sizeof sig;
    KO_TRY(KoDerTreeGetSignature(kids[2], keyAlg, sig, &sigLen));

    BlkBerNodeTag *parts[5];
    u32 n = 5;
    rv = KoBerTreeGetChildren(info, parts, &n);
    if (rv != KO_R_OK || n > 4)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    if (n < 3)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(KoDerTreeGetDnFromSubject(parts[1], dn, ioDnLength));
    KO_TRY(KoDerTreeGetPublicKey(parts[2], subjectKey));
    if (tempKey && n == 4)
        KO_TRY(ReadTempKey(parts[3], tempKey));
    // The signature algorithm gave no key algorithm, so the subject key supplies it; that key must
    // therefore be read before this point.
    if (keyAlg == 0) {
        keyAlg = subjectKey->m_u4AlgId;
        const u32 L = KoEccGetModLen(keyAlg);
        if (L) {
            // Read without a curve, r||s has its natural length: re-pad it.
            u8 padded[512];
            u32 pl = sizeof padded;
            KO_TRY(innerPaddingEccSignature(L, sig, sigLen, padded, &pl));
            memcpy(sig, padded, pl);
            sigLen = pl;
        }
    }
    // Verification comes last, when the name and keys are already filled in, so callers must not
    // use them unless the result is KO_R_OK. The request's own key checks the signature, which
    // shows possession of the private key and not who the subject is.
    KO_TRY(KoAsymVerifySignatureMsg(subjectKey, 1, hashId, infoBytes, infoLen, sig, sigLen));
    return KO_R_OK;
}
