// CFCA key envelopes: building them for a recipient key and splitting them
// into their encrypted parts, in the RSA form and the SM2 form.
#include <ko/cfca.h>
#include <ko/cipher.h>
#include <ko/der.h>
#include <ko/sm2.h>

#include "pki_util.h"

using ko::pki::Is;
using ko::pki::Tree;

namespace {

// The parent owns the node only after success, so child lets go of it then; on failure child still
// holds it.
u32 Add(BlkBerNodeTag *parent, Tree &child)
{
    u32 rv = KoBerTreeAddChild(parent, child.get());
    if (rv == KO_R_OK)
        child.release();
    return rv;
}

// Buffer for keys and plaintext that wipes itself on destruction. Size it once at construction:
// growing it would free the old storage without the wipe.
struct Secret : std::vector<u8> {
    using std::vector<u8>::vector;
    ~Secret()
    {
        if (!empty())
            KoMemSafeClear(data(), (u32)size());
    }
};

u32 SymmOid(u32 symmAlgId, const char **oid)
{
    if (symmAlgId != KO_SYMM_3DES_3KEY)
        return KO_R_BAD_DATA;
    *oid = "1.3.6.1.4.1.4929.1.7";
    return KO_R_OK;
}

// Builds SEQUENCE { 1, key algorithm OID, symmetric OID, encrypted session key, encrypted private
// key }. A random session key encrypts the carried key, and the recipient's RSA key encrypts the
// session key. The child order matters, because KoCfcaEnvelopDataDecode picks the parts by
// position.
u32 EnvelopRsa(const BlkAsymKeyTag *recipient, u32 symmAlgId, const BlkAsymKeyTag *carried,
               Tree &root)
{
    Tree ver, alg, sym, ek, epk;
    KO_TRY(KoDerTreeNewSequence(root.out()));
    KO_TRY(KoDerTreeNewInteger(1, ver.out()));
    KO_TRY(Add(root.get(), ver));
    KO_TRY(KoDerTreeNewOid("1.2.840.113549.1.1.1", alg.out()));
    KO_TRY(Add(root.get(), alg));
    const char *symOid = nullptr;
    KO_TRY(SymmOid(symmAlgId, &symOid));
    KO_TRY(KoDerTreeNewOid(symOid, sym.out()));
    KO_TRY(Add(root.get(), sym));
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(symmAlgId, &block, &keySize));
    Secret session(keySize);
    KO_TRY(KoGetRand(session.data(), keySize));
    const u32 modLen = recipient->m_u4ModLen;
    if (modLen == 0 || modLen > 512)
        return KO_R_INVALID_ARG;
    Secret padded(modLen);
    u32 n = modLen;
    KO_TRY(KoPadding(session.data(), keySize, 2, modLen, padded.data(), &n));
    u8 enc[1280];
    u32 encLen = sizeof enc;
    KO_TRY(KoAsymEnc(recipient, padded.data(), n, enc, &encLen));
    KO_TRY(KoDerTreeNewOctString(enc, encLen, ek.out()));
    KO_TRY(Add(root.get(), ek));
    Secret pri(4096);
    u32 priLen = (u32)pri.size();
    KO_TRY(KoDerEncodePriKey(carried, pri.data(), &priLen));
    // The 16 spare bytes leave room for padding to 8-byte blocks. bodyLen then becomes the padded
    // length, which is also the ciphertext length, since ECB adds nothing.
    Secret body(priLen + 16);
    u32 bodyLen = (u32)body.size();
    KO_TRY(KoPadding(pri.data(), priLen, 5, 8, body.data(), &bodyLen));
    Secret cipher(bodyLen);
    u32 cipherLen = bodyLen;
    KO_TRY(
        KoSymmEncEcb(symmAlgId, session.data(), body.data(), bodyLen, cipher.data(), &cipherLen));
    KO_TRY(KoDerTreeNewOctString(cipher.data(), cipherLen, epk.out()));
    KO_TRY(Add(root.get(), epk));
    return KO_R_OK;
}

// The SM2 form has no session key: the carried key pair is encrypted directly to the recipient,
// and the resulting OCTET STRING is the whole envelope. The decoder tells the two forms apart by
// the missing SEQUENCE.
u32 EnvelopSm2(const BlkAsymKeyTag *recipient, const BlkAsymKeyTag *carried, Tree &root)
{
    const u32 L = carried->m_u4ModLen;
    if (L == 0 || L > 32)
        return KO_R_INVALID_ARG;
    // The plaintext is X, Y and D side by side, L bytes each. With L = 32 they start at 0, 32 and
    // 64 and fill 96 bytes.
    Secret plain(3 * L);
    memcpy(plain.data(), carried->m_u1Sm2X, L);
    memcpy(plain.data() + L, carried->m_u1Sm2Y, L);
    memcpy(plain.data() + 2 * L, carried->m_u1Sm2D, L);
    u8 out[512];
    u32 outLen = sizeof out;
    KO_TRY(KoSm2Enc(recipient->m_u1Sm2X, recipient->m_u1Sm2Y, plain.data(), (u32)plain.size(), out,
                    &outLen));
    KO_TRY(KoDerTreeNewOctString(out, outLen, root.out()));
    return KO_R_OK;
}

// One DER element at *cursor; its content and length.
u32 NextElement(const u8 **cursor, u32 *remaining, const u8 **content, u32 *len)
{
    // Moves the cursor past header and content together, so repeated calls walk sibling elements.
    // With 2 header and 32 content bytes, content points 2 bytes in and the cursor advances by 34.
    u32 clen = 0, hlen = 0;
    KO_TRY(KoDerGetTagAndLen(*cursor, *remaining, nullptr, &clen, &hlen));
    *content = *cursor + hlen;
    *len = clen;
    *cursor += hlen + clen;
    *remaining -= hlen + clen;
    return KO_R_OK;
}

// 32 content bytes, or 33 with a leading byte that is skipped.
bool Fixed32(const u8 **p, u32 *n)
{
    // A DER INTEGER with its top bit set carries a leading zero octet, which makes a 32-byte value
    // 33 long.
    if (*n == 33) {
        (*p)++;
        *n = 32;
    }
    return *n == 32;
}

} // namespace

KO_API u32 KoCfcaEnvelopData(const BlkAsymKeyTag *recipient, u32 u4SymmAlgId,
                             const BlkAsymKeyTag *carried, u8 **envelope, u32 *envelopeLen)
{
    // Cleared ahead of the argument checks, so a caller that passed envelope sees null when
    // another argument is rejected.
    if (envelope)
        *envelope = nullptr;
    if (!recipient || !carried || !envelope || !envelopeLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Tree root;
        // The recipient's algorithm picks the form; u4SymmAlgId plays no part in the SM2 one.
        if (recipient->m_u4AlgId == KO_ASYM_RSA)
            KO_TRY(EnvelopRsa(recipient, u4SymmAlgId, carried, root));
        else if (recipient->m_u4AlgId == KO_ASYM_SM2)
            KO_TRY(EnvelopSm2(recipient, carried, root));
        else
            return KO_FAIL(KO_R_INVALID_ARG);
        std::vector<u8> der;
        KO_TRY(ko::pki::FlatInto(root.get(), der));
        KO_TRY(ko::pki::GiveAlloc(der.data(), (u32)der.size(), envelope, envelopeLen));
        return KO_R_OK;
    });
}

KO_API u32 KoCfcaEnvelopDataDecode(const u8 *envelope, u32 envelopeLen, u32 *keyAlgId,
                                   u32 *symmAlgId, u8 **encryptedKey, u32 *encryptedKeyLen,
                                   u8 **encryptedPrivateKey, u32 *encryptedPrivateKeyLen)
{
    if (!envelope || !envelopeLen || !keyAlgId || !symmAlgId || !encryptedKey || !encryptedKeyLen ||
        !encryptedPrivateKey || !encryptedPrivateKeyLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Tree tree;
        KO_TRY(KoBerTreeDeflat(envelope, envelopeLen, tree.out()));
        const BlkBerNodeTag *root = tree.get();
        // A primitive root is the SM2 form. Its content is the encrypted key pair as a whole, so
        // there is no symmetric algorithm or session key to report.
        if (!root->m_u4Constructed) {
            u8 *epk = nullptr;
            u32 epkLen = 0;
            KO_TRY(ko::pki::GiveAlloc(root->m_pu1Data, root->m_u4Len, &epk, &epkLen));
            *keyAlgId = KO_ASYM_SM2;
            *symmAlgId = 0;
            *encryptedKey = nullptr;
            *encryptedKeyLen = 0;
            *encryptedPrivateKey = epk;
            *encryptedPrivateKeyLen = epkLen;
            return KO_R_OK;
        }
        const BlkBerNodeTag *c[5];
        const BlkBerNodeTag *n = root->m_pChild;
        for (u32 i = 0; i < 5; i++, n = n->m_pNext) {
            if (!n)
                return KO_FAIL(KO_R_INVALID_ARG);
            c[i] = n;
        }
        u32 k = 0, h = 0, s = 0;
        KO_TRY(KoDerOid2KoAlgId(c[1], &k, &h));
        if (k == KO_DER_ALG_EC_PUBKEY)
            k = KO_ASYM_SM2;
        KO_TRY(KoDerOid2KoAlgId(c[2], &s, &h));
        if (!Is(c[3], KO_BER_OCTET_STRING) || c[3]->m_u4Constructed ||
            !Is(c[4], KO_BER_OCTET_STRING) || c[4]->m_u4Constructed)
            return KO_FAIL(KO_R_INVALID_ARG);
        u8 *ek = nullptr, *epk = nullptr;
        u32 ekLen = 0, epkLen = 0;
        KO_TRY(ko::pki::GiveAlloc(c[3]->m_pu1Data, c[3]->m_u4Len, &ek, &ekLen));
        u32 rv = ko::pki::GiveAlloc(c[4]->m_pu1Data, c[4]->m_u4Len, &epk, &epkLen);
        // ek is allocated but not yet handed out, so it must be freed here. The outputs are
        // written only once both copies exist.
        if (rv != KO_R_OK) {
            KoMemFree(reinterpret_cast<void **>(&ek));
            return KO_FAIL(rv);
        }
        *keyAlgId = k;
        *symmAlgId = s;
        *encryptedKey = ek;
        *encryptedKeyLen = ekLen;
        *encryptedPrivateKey = epk;
        *encryptedPrivateKeyLen = epkLen;
        return KO_R_OK;
    });
}

// The input is seven DER elements in a row with no outer SEQUENCE: OID, x, y, C3, C2, public key,
// private value. The cipher is put together again as x, y, C2, C3, so C3 moves to the end.
KO_API u32 KoCfcaSm2EnvelopDataDecode(const u8 *envelope, u32 envelopeLen, u32 *algId, u8 **cipher,
                                      u32 *cipherLen, u8 **publicKey, u32 *publicKeyLen,
                                      u8 **privateValue, u32 *privateValueLen)
{
    if (!envelope || !envelopeLen || !algId || !cipher || !cipherLen || !publicKey ||
        !publicKeyLen || !privateValue || !privateValueLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u8 *cur = envelope;
    u32 rem = envelopeLen;
    const u8 *p[7];
    u32 n[7];
    for (u32 i = 0; i < 7; i++)
        KO_TRY(NextElement(&cur, &rem, &p[i], &n[i]));
    u32 k = 0, h = 0;
    {
        Tree oid;
        // p[0] - envelope is the first header's length, so this span is the OID element alone: 2 +
        // 10 = 12 bytes for 10 content bytes.
        KO_TRY(KoBerTreeDeflat(envelope, (u32)(p[0] - envelope) + n[0], oid.out()));
        KO_TRY(KoDerOid2KoAlgId(oid.get(), &k, &h));
    }
    const u8 *x = p[1], *y = p[2], *c3 = p[3], *c2 = p[4];
    u32 xl = n[1], yl = n[2], c3l = n[3], c2l = n[4];
    if (!Fixed32(&x, &xl) || !Fixed32(&y, &yl) || !Fixed32(&c3, &c3l))
        return KO_FAIL(KO_R_BAD_DATA);
    // C2 is taken to have an even length, so an odd one loses its leading byte: 49 bytes become
    // 48.
    if (c2l % 2 == 1) {
        c2++;
        c2l--;
    }
    // x, y, C3 and C2 share one 512-byte buffer: a longer C2 is refused.
    if (c2l > KO_CFCA_SM2_C2_MAX)
        return KO_FAIL(KO_R_BAD_DATA);
    // Only 66 bytes pass: two leading bytes, skipped when copying, then the 64-byte public key.
    if (n[5] < 2 || n[5] - 2 != 64)
        return KO_FAIL(KO_R_BAD_DATA);
    u8 *cbuf = nullptr, *pub = nullptr, *pri = nullptr;
    KO_TRY(KoMemAlloc(reinterpret_cast<void **>(&cbuf), nullptr, 512));
    memcpy(cbuf, x, 32);
    memcpy(cbuf + 32, y, 32);
    // A 48-byte C2 fills offsets 64 to 111, C3 starts at 112, and the cipher is 96 + 48 = 144
    // bytes long.
    memcpy(cbuf + 64, c2, c2l);
    memcpy(cbuf + 64 + c2l, c3, 32);
    u32 rv = KoMemAlloc(reinterpret_cast<void **>(&pub), p[5] + 2, 64);
    const u8 *d = p[6];
    u32 dl = n[6];
    // A private value of another length is not an error: pri stays null and is returned with
    // length 0.
    if (rv == KO_R_OK && Fixed32(&d, &dl))
        rv = KoMemAlloc(reinterpret_cast<void **>(&pri), d, 32);
    if (rv != KO_R_OK) {
        KoMemFree(reinterpret_cast<void **>(&cbuf));
        KoMemFree(reinterpret_cast<void **>(&pub));
        return KO_FAIL(rv);
    }
    *algId = k;
    *cipher = cbuf;
    *cipherLen = 96 + c2l;
    *publicKey = pub;
    *publicKeyLen = 64;
    *privateValue = pri;
    *privateValueLen = pri ? 32 : 0;
    return KO_R_OK;
}
