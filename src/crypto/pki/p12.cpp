// PKCS#12 files and their password-based keys: the PKCS#12 key derivation
// (RFC 7292 Appendix B), PBES2 with PBKDF2 (RFC 8018), PKCS#8 private keys
// and the bags of a PFX.
#include <ko/cipher.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/hash.h>
#include <ko/pkcs12.h>
#include <ko/pkcs7.h>
#include <ko/sm2.h>

#include "pki_util.h"

#include <openssl/crypto.h>

#include <atomic>

using ko::pki::Is;
using ko::pki::OidIs;
using ko::pki::Tree;

namespace {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzzing explores structure, not the cost of huge iteration counts.
const u32 kDefaultMaxIterations = 4096;
#else
// Also the value that KoPKCS12SetMaxIterations(0) goes back to, so it is needed beyond start-up.
const u32 kDefaultMaxIterations = KO_P12_MAX_ITERATIONS;
#endif

// Counts above this are refused: a file from anywhere must not hold the
// process for hours of key derivation.
std::atomic<u32> g_maxIterations{kDefaultMaxIterations};

// The limit itself still passes: with a limit of 4096, 4096 is accepted and 4097 refused. It is
// read afresh for each count, so a change does not touch a derivation already running.
bool TooManyIterations(u32 count) { return count > g_maxIterations.load(); }

// Entries that PfxParse skips count as well, so a key or certificate in the ninth entry is not
// found.
const u32 kMaxContentInfos = 8;

// Secret bytes wiped when they go.
struct Secret : std::vector<u8> {
    using std::vector<u8>::vector;
    // Runs before the vector's own destructor, while the bytes are still held, because std::vector
    // releases its storage without erasing it. As a destructor is declared, C++ generates no move
    // constructor: handing a Secret on by value copies it, and the copy wipes itself in turn.
    ~Secret()
    {
        if (!empty())
            KoMemSafeClear(data(), (u32)size());
    }
};

// RFC 7292 B.1: the password as a BMPString with its two-byte terminator,
// from UTF-8 (a byte that is no UTF-8 stands for itself).
void BmpPassword(const char *pw, u32 len, Secret &out)
{
    out.clear();
    // A missing or zero-length password gives no bytes at all, not even the terminator. The
    // password "a" gives 00 61 00 00.
    if (!pw || len == 0)
        return;
    const u8 *s = reinterpret_cast<const u8 *>(pw);
    auto put = [&](u32 u) {
        out.push_back((u8)(u >> 8));
        out.push_back((u8)u);
    };
    for (u32 i = 0; i < len;) {
        // c collects the code point, n is the number of continuation bytes the lead byte
        // announces. The masks strip the length marker, so C3 leaves 03. n stays 0 for ASCII, for
        // a stray continuation byte and for F8 and above.
        u32 c = s[i], n = 0;
        if (c >= 0xF0 && c < 0xF8)
            n = 3, c &= 0x07;
        else if (c >= 0xE0)
            n = c < 0xF0 ? 2 : 0, c &= 0x0F;
        else if (c >= 0xC0)
            n = 1, c &= 0x1F;
        bool ok = n > 0;
        if (ok) {
            for (u32 k = 1; k <= n; k++) {
                // The bounds test comes first, so a sequence cut off by the end of the password is
                // not read past len.
                if (i + k >= len || (s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                // Each continuation byte brings six more bits: C3 A9 gives (03 << 6) | 29 = E9.
                c = (c << 6) | (s[i + k] & 0x3F);
            }
        }
        // ASCII takes this way too, since its n is 0. Only one byte is consumed, so the bytes
        // after a broken lead byte are decoded afresh; s[i] is used because c has been masked by
        // now.
        if (!ok) {
            put(s[i]);
            i++;
            continue;
        }
        // A code point above FFFF needs two units, a surrogate pair: 1F600 less 10000 is F600,
        // whose upper part 3D gives D83D and whose low ten bits 200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 | (c >> 10));
            put(0xDC00 | (c & 0x3FF));
        } else {
            put(c);
        }
        i += n + 1;
    }
    put(0);
}

// A count of zero, one that cannot be read or one above the limit is an error, and *count is
// written only on success. The limit is applied here, before the caller starts any derivation.
u32 Iterations(const BlkBerNodeTag *node, u32 *count)
{
    u32 v = 0;
    if (!Is(node, KO_BER_INTEGER) || KoBerGetInteger(node, &v) != KO_R_OK || v == 0)
        return KO_R_BAD_DATA;
    if (TooManyIterations(v))
        return KO_FAIL(KO_R_BAD_DATA);
    *count = v;
    return KO_R_OK;
}

// Each output block is U1 xor U2 and so on, where U1 is the HMAC of the salt with the block number
// and each later U is the HMAC of the one before. The password is the HMAC key byte for byte,
// without the BMPString form that PKCS12_gen_key uses.
u32 Pbkdf2(u32 hashId, const u8 *pw, u32 pwLen, const u8 *salt, u32 saltLen, u32 iterations,
           u8 *out, u32 outLen)
{
    u32 block = 0, state = 0, digest = 0;
    KO_TRY(KoHashGetParam(hashId, &block, &state, &digest));
    // u and t hold 64 bytes, and a digest of 0 would keep done from growing, so the loop below
    // would not end.
    if (digest == 0 || digest > 64)
        return KO_FAIL(KO_R_UNSUPPORTED);
    Secret msg(salt, salt + saltLen);
    msg.resize(saltLen + 4);
    u8 u[64], t[64];
    // Block numbers start at 1. A 32-byte key from a 20-byte digest takes 20 bytes from block 1
    // and the first 12 of block 2.
    for (u32 i = 1, done = 0; done < outLen; i++) {
        msg[saltLen] = (u8)(i >> 24);
        msg[saltLen + 1] = (u8)(i >> 16);
        msg[saltLen + 2] = (u8)(i >> 8);
        msg[saltLen + 3] = (u8)i;
        u32 n = digest;
        KO_TRY(KoHmac(hashId, pw, pwLen, msg.data(), (u32)msg.size(), u, &n));
        memcpy(t, u, digest);
        // U1 is already in t, so a count of 2048 runs this loop 2047 times and a count of 1 skips
        // it.
        for (u32 k = 1; k < iterations; k++) {
            n = digest;
            KO_TRY(KoHmac(hashId, pw, pwLen, u, digest, u, &n));
            for (u32 j = 0; j < digest; j++)
                t[j] ^= u[j];
        }
        const u32 take = outLen - done < digest ? outLen - done : digest;
        memcpy(out + done, t, take);
        done += take;
    }
    KoMemSafeClear(u, sizeof u);
    KoMemSafeClear(t, sizeof t);
    return KO_R_OK;
}

// PRF identifiers of PBKDF2 and their hashes.
u32 PrfHash(const BlkBerNodeTag *prf, u32 *hashId)
{
    static const struct {
        const char *oid;
        u32 hash;
    } kPrf[] = {
        {"1.2.840.113549.2.6", 0x80000001u},  {"1.2.840.113549.2.7", 0x80000002u},
        {"1.2.840.113549.2.9", 0x80000003u},  {"1.2.840.113549.2.10", 0x80000004u},
        {"1.2.840.113549.2.11", 0x80000005u},
    };
    if (!Is(prf, KO_BER_SEQUENCE))
        return KO_R_BAD_DATA;
    // Only the identifier is compared; parameters after it are not read. An unlisted one is
    // refused instead of falling back to the default, since the wrong PRF would merely give a
    // wrong key.
    for (const auto &r : kPrf) {
        if (OidIs(prf->m_pChild, r.oid)) {
            *hashId = r.hash;
            return KO_R_OK;
        }
    }
    return KO_R_BAD_DATA;
}

// Declared ahead because bags nest: ParseBagContents hands a nested SafeContents to ParseBags,
// which calls ParseBag, which leads back to ParseBagContents.
u32 ParseBag(const BlkBerNodeTag *bag, const char *password, BlkAsymKeyTag *key, u8 **cert,
             u32 *certLen, u32 *found);

// Takes node and each sibling after it as a SafeContents and stops at the first error. A null node
// is a success that finds nothing, so callers have to look at *found.
u32 ParseBags(const BlkBerNodeTag *node, const char *password, BlkAsymKeyTag *key, u8 **cert,
              u32 *certLen, u32 *found)
{
    for (const BlkBerNodeTag *n = node; n; n = n->m_pNext)
        KO_TRY(ParseBag(n, password, key, cert, certLen, found));
    return KO_R_OK;
}

// Reads one SafeBag, { type, [0] value, attributes }, and acts on its type. Results build up over
// calls: *found gains bits, while a later match overwrites *key and replaces *cert.
u32 ParseBagContents(const BlkBerNodeTag *bag, const char *password, BlkAsymKeyTag *key, u8 **cert,
                     u32 *certLen, u32 *found)
{
    const BlkBerNodeTag *id = bag->m_pChild;
    const BlkBerNodeTag *value = id ? id->m_pNext : nullptr;
    if (!Is(bag, KO_BER_SEQUENCE) || !Is(id, KO_BER_OID) || !Is(value, KO_BER_CONTEXT_0) ||
        !value->m_pChild)
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *attrs = value->m_pNext;
    if (!Is(attrs, KO_BER_SET))
        return KO_FAIL(KO_R_BAD_DATA);
    bool localKeyId = false;
    // PKCS#12 ties a private key to its certificate by the localKeyId attribute. Only its presence
    // counts here; the value is not compared.
    for (const BlkBerNodeTag *a = attrs->m_pChild; a; a = a->m_pNext)
        if (Is(a, KO_BER_SEQUENCE) && OidIs(a->m_pChild, "1.2.840.113549.1.9.21"))
            localKeyId = true;
    char oid[KO_DER_OID_TEXT_SIZE];
    KO_TRY(KoDerOid2Str(id, oid, sizeof oid));
    static const char kPrefix[] = "1.2.840.113549.1.12.10.1.";
    // sizeof kPrefix includes the final NUL, so it is 26 for 25 characters. A text of exactly 26
    // characters thus has one character after the prefix, and a type ending in 10.1.10, with 27,
    // is refused.
    if (strncmp(oid, kPrefix, sizeof kPrefix - 1) != 0 || strlen(oid) != sizeof kPrefix)
        return KO_FAIL(KO_R_UNSUPPORTED);
    const BlkBerNodeTag *v = value->m_pChild;
    switch (oid[sizeof kPrefix - 1]) {
    case '1':
        if (localKeyId) {
            KO_TRY(PKCS8_parse_prikey(v, key));
            *found |= KO_P12_FOUND_KEY;
        }
        return KO_R_OK;
    case '2': {
        if (!localKeyId)
            return KO_R_OK;
        if (!Is(v, KO_BER_SEQUENCE) || !Is(v->m_pChild, KO_BER_SEQUENCE))
            return KO_FAIL(KO_R_BAD_DATA);
        u8 *plain = nullptr;
        u32 plainLen = 0;
        // The algorithm node is enough, since innerP7DecryptData takes the ciphertext from the
        // node that follows it.
        KO_TRY(innerP7DecryptData(v->m_pChild, password, &plain, &plainLen));
        Tree pki;
        // The result is held in rv so that the decrypted key is wiped and released whether or not
        // it parses; the key is then read from the tree alone.
        u32 rv = KoBerTreeDeflat(plain, plainLen, pki.out());
        KoMemSafeClear(plain, plainLen);
        KoMemFree(reinterpret_cast<void **>(&plain));
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        KO_TRY(PKCS8_parse_prikey(pki.get(), key));
        *found |= KO_P12_FOUND_KEY;
        return KO_R_OK;
    }
    case '3': {
        if (!Is(v, KO_BER_SEQUENCE) || !Is(v->m_pChild, KO_BER_OID) ||
            !Is(v->m_pChild->m_pNext, KO_BER_CONTEXT_0))
            return KO_FAIL(KO_R_BAD_DATA);
        if (!OidIs(v->m_pChild, "1.2.840.113549.1.9.22.1"))
            return KO_R_OK;
        const BlkBerNodeTag *os = v->m_pChild->m_pNext->m_pChild;
        if (!Is(os, KO_BER_OCTET_STRING) || os->m_u4Constructed || os->m_u4Len == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        if (localKeyId) {
            // The copy is made before the old certificate is released, so if it fails, *cert and
            // *certLen still describe the earlier one.
            u8 *copy = nullptr;
            u32 n = 0;
            KO_TRY(ko::pki::GiveAlloc(os->m_pu1Data, os->m_u4Len, &copy, &n));
            KoMemFree(reinterpret_cast<void **>(cert));
            *cert = copy;
            *certLen = n;
            *found |= KO_P12_FOUND_CERT;
        }
        return KO_R_OK;
    }
    case '4':
    case '5':
        return KO_R_OK;
    case '6':
        return ParseBags(v, password, key, cert, certLen, found);
    default:
        return KO_FAIL(KO_R_UNSUPPORTED);
    }
}

// Nesting of safeContentsBag is bounded by the tree's own depth limit.
u32 ParseBag(const BlkBerNodeTag *safeContents, const char *password, BlkAsymKeyTag *key, u8 **cert,
             u32 *certLen, u32 *found)
{
    // The child has to exist, because ParseBagContents reads through it before testing its tag.
    if (!Is(safeContents, KO_BER_SEQUENCE) || !safeContents->m_pChild)
        return KO_FAIL(KO_R_BAD_DATA);
    // Only the first bag of a SafeContents is examined.
    return ParseBagContents(safeContents->m_pChild, password, key, cert, certLen, found);
}

// The file holds key bags (encrypted or not): every copy is wiped.
u32 ReadFile(const char *path, Secret &out)
{
    u8 *data = nullptr;
    u32 len = 0;
    KO_TRY(KoFileReadA(path, &data, &len));
    // The vector copy can throw, so it runs inside Guard and its result waits in rv until the raw
    // buffer has been wiped and released.
    u32 rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        out.assign(data, data + len);
        return KO_R_OK;
    });
    KoMemSafeClear(data, len);
    KoMemFree(reinterpret_cast<void **>(&data));
    return rv;
}

// Checks the MAC over the whole AuthenticatedSafe, then opens its entries one by one, decrypting
// where needed, until both a key and a certificate are found. The key goes straight into *key; the
// certificate stays in a local buffer until the pair is complete.
u32 PfxParse(const char *path, const char *password, BlkAsymKeyTag *key, u8 *certificate,
             u32 *certificateLen)
{
    Secret file;
    KO_TRY(ReadFile(path, file));
    if (file.empty())
        return KO_FAIL(KO_R_BAD_DATA);
    Tree pfx;
    KO_TRY(KoBerTreeDeflat(file.data(), (u32)file.size(), pfx.out()));
    const BlkBerNodeTag *ver = pfx.get()->m_pChild;
    if (!Is(pfx.get(), KO_BER_SEQUENCE) || !Is(ver, KO_BER_INTEGER) ||
        !Is(ver->m_pNext, KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *authSafe = ver->m_pNext;
    const BlkBerNodeTag *mac = authSafe->m_pNext;
    // MacData is optional in PKCS#12, but a file without it is refused here.
    if (!mac)
        return KO_FAIL(KO_R_BAD_DATA);
    // Comes before any content is decoded, so a wrong password or an altered file ends here. An
    // empty password becomes null; either form gives BmpPassword nothing to convert.
    KO_TRY(
        KoPKCS12_verify_mac(authSafe, mac, *password ? password : nullptr, (u32)strlen(password)));
    u8 *as = nullptr;
    u32 asLen = 0;
    KO_TRY(innerP7DecodeData(authSafe, &as, &asLen));
    Tree safes;
    u32 rv = KoBerTreeDeflat(as, asLen, safes.out());
    // The AuthenticatedSafe may hold plaintext key bags.
    KoMemSafeClear(as, asLen);
    KoMemFree(reinterpret_cast<void **>(&as));
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (!Is(safes.get(), KO_BER_SEQUENCE))
        return KO_FAIL(KO_R_BAD_DATA);
    if (!safes.get()->m_pChild)
        return KO_FAIL(KO_R_NOT_FOUND);
    u8 *cert = nullptr;
    u32 certLen = 0, found = 0;
    // Holds the address of cert, not its value, because a later bag may replace the buffer;
    // whichever one is current at return is released.
    struct Free {
        u8 **p;
        ~Free() { KoMemFree(reinterpret_cast<void **>(p)); }
    } freeCert{&cert};
    u32 seen = 0;
    // found, key and cert carry over from entry to entry, since the key and its certificate may
    // sit in different ContentInfos.
    for (const BlkBerNodeTag *ci = safes.get()->m_pChild; ci && seen < kMaxContentInfos;
         ci = ci->m_pNext, seen++) {
        u32 type = 0;
        // An entry of unknown shape or type is passed over instead of failing the file.
        if (!Is(ci, KO_BER_SEQUENCE) || !ci->m_pChild ||
            P7GetDataType(ci->m_pChild, &type) != KO_R_OK)
            continue;
        u8 *sc = nullptr;
        u32 scLen = 0;
        if (type == KO_P7_DATA)
            KO_TRY(innerP7DecodeData(ci, &sc, &scLen));
        else if (type == KO_P7_ENCRYPTED_DATA)
            KO_TRY(innerP7DecodeEncryptedData(ci, password, &sc, &scLen));
        else
            continue;
        Tree contents;
        rv = KoBerTreeDeflat(sc, scLen, contents.out());
        KoMemSafeClear(sc, scLen);
        KoMemFree(reinterpret_cast<void **>(&sc));
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        KO_TRY(PKCS12_parse_bags(contents.get(), password, key, &cert, &certLen, &found));
        // Both bits are needed, key and certificate. The first entry that completes the pair ends
        // the search, and later entries stay unread.
        if ((found & 3u) == 3u) {
            KO_TRY(KoGetReturnData(cert, certLen, certificate, certificateLen));
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_BAD_DATA);
}

} // namespace

KO_API u32 KoPKCS12SetMaxIterations(u32 limit)
{
    // Swaps in one atomic step and returns the previous limit, so a caller can put it back later:
    // if it was 5000, a call with 100 returns 5000.
    return g_maxIterations.exchange(limit ? limit : kDefaultMaxIterations);
}

KO_API u32 PKCS12_gen_key(const char *password, u32 passwordLen, const u8 *salt, u32 saltLen,
                          u32 id, u32 iterations, u32 hashId, u8 *out, u32 outLen)
{
    if ((!salt && saltLen) || (!out && outLen))
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 v = 0, state = 0, u = 0;
    KO_TRY(KoHashGetParam(hashId, &v, &state, &u));
    if (v == 0 || v > 128 || u == 0 || u > 64)
        return KO_FAIL(KO_R_UNSUPPORTED);
    if (iterations == 0)
        iterations = 1;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Secret pw;
        if (password)
            BmpPassword(password, passwordLen == 0xFFFFFFFFu ? (u32)strlen(password) : passwordLen,
                        pw);
        auto fill = [&](const u8 *src, u32 n) {
            Secret r;
            if (n == 0)
                return r;
            // Rounds up to whole hash blocks and fills them by repetition: with v = 64 an 8-byte
            // salt is repeated 8 times, and 70 bytes become 128. Empty input stays empty, which
            // also keeps n out of the modulo when it is 0.
            const u32 len = v * ((n + v - 1) / v);
            r.resize(len);
            for (u32 i = 0; i < len; i++)
                r[i] = src[i % n];
            return r;
        };
        Secret I = fill(salt, saltLen);
        Secret P = fill(pw.data(), (u32)pw.size());
        // Both parts are multiples of v long, so the steps of v below end exactly at the end of I.
        I.insert(I.end(), P.begin(), P.end());
        // D is v copies of id, so one password and salt give unrelated output for each purpose:
        // the callers here pass 1 for a key, 2 for an IV and 3 for a MAC key.
        Secret D(v, (u8)id), buf, A(u), B(v);
        for (u32 done = 0; done < outLen;) {
            buf = D;
            buf.insert(buf.end(), I.begin(), I.end());
            if (KoHashData(hashId, buf.data(), (u32)buf.size(), A.data()) != u)
                return KO_FAIL(KO_R_GENERAL);
            for (u32 k = 1; k < iterations; k++)
                if (KoHashData(hashId, A.data(), u, A.data()) != u)
                    return KO_FAIL(KO_R_GENERAL);
            const u32 take = outLen - done < u ? outLen - done : u;
            memcpy(out + done, A.data(), take);
            done += take;
            if (done >= outLen)
                break;
            // Stretches the digest to a full block: with u = 20 and v = 64, three whole digests
            // and 4 bytes of a fourth.
            for (u32 j = 0; j < v; j++)
                B[j] = A[j % u];
            for (size_t off = 0; off < I.size(); off += v) {
                u32 carry = 1;
                for (u32 j = v; j-- > 0;) {
                    carry += (u32)I[off + j] + B[j];
                    I[off + j] = (u8)carry;
                    carry >>= 8;
                }
            }
        }
        return KO_R_OK;
    });
}

KO_API u32 KoPKCS12_verify_mac(const BlkBerNodeTag *authSafe, const BlkBerNodeTag *macData,
                               const char *password, u32 passwordLen)
{
    if (!Is(authSafe, KO_BER_SEQUENCE) || !OidIs(authSafe->m_pChild, "1.2.840.113549.1.7.1"))
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *wrap = authSafe->m_pChild->m_pNext;
    if (!Is(wrap, KO_BER_CONTEXT_0) || !Is(wrap->m_pChild, KO_BER_OCTET_STRING) ||
        wrap->m_pChild->m_u4Constructed)
        return KO_FAIL(KO_R_BAD_DATA);
    // The MAC covers only the content of the OCTET STRING, without its tag and length.
    const BlkBerNodeTag *input = wrap->m_pChild;
    const BlkBerNodeTag *di = Is(macData, KO_BER_SEQUENCE) ? macData->m_pChild : nullptr;
    const BlkBerNodeTag *salt = di ? di->m_pNext : nullptr;
    if (!Is(di, KO_BER_SEQUENCE) || !Is(di->m_pChild, KO_BER_SEQUENCE) ||
        !Is(di->m_pChild->m_pNext, KO_BER_OCTET_STRING) || !Is(salt, KO_BER_OCTET_STRING) ||
        salt->m_u4Len == 0 || salt->m_u4Constructed)
        return KO_FAIL(KO_R_BAD_DATA);
    // The count is optional in MacData and defaults to 1; if present, it has to pass Iterations.
    u32 iterations = 1;
    if (salt->m_pNext)
        KO_TRY(Iterations(salt->m_pNext, &iterations));
    u32 keyAlg = 0, hashId = 0;
    KO_TRY(KoDerOid2KoAlgId(di->m_pChild->m_pChild, &keyAlg, &hashId));
    if (hashId == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 block = 0, state = 0, digest = 0;
    KO_TRY(KoHashGetParam(hashId, &block, &state, &digest));
    const BlkBerNodeTag *expected = di->m_pChild->m_pNext;
    u8 key[64], mac[64];
    if (digest == 0 || digest > 64)
        return KO_FAIL(KO_R_UNSUPPORTED);
    // The MAC key is as long as the digest, which the check above keeps within the 64 bytes of
    // key.
    KO_TRY(PKCS12_gen_key(password, password ? passwordLen : 0, salt->m_pu1Data, salt->m_u4Len, 3,
                          iterations, hashId, key, digest));
    u32 n = sizeof mac;
    u32 rv = KoHmac(hashId, key, digest, input->m_pu1Data, input->m_u4Len, mac, &n);
    KoMemSafeClear(key, sizeof key);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // Constant time: the comparison must not tell how much of a forged MAC
    // was right.
    const bool same = expected->m_u4Len == n && n <= 64 && n > 0 &&
                      CRYPTO_memcmp(expected->m_pu1Data, mac, n) == 0;
    KoMemSafeClear(mac, sizeof mac);
    if (!same)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

KO_API u32 KoPKCS12_PBE_keyivgen(const BlkBerNodeTag *algorithm, const char *password,
                                 u32 *cipherId, u32 *mode, u8 *key, u32 *keyLen, u8 *iv, u32 *ivLen)
{
    if (!algorithm || !cipherId || !mode || !keyLen || !ivLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *oid = algorithm->m_pChild;
    u32 hashId = 0, cipher = 0, m = 0;
    // Maps one identifier to hash, cipher and mode together. Where it implies no hash the scheme
    // is not one of these, and innerP7DecryptData goes on to try PBES2.
    KO_TRY(KoDerOid2PBEKoAlgId(oid, &hashId, &cipher, &m));
    if (hashId == 0)
        return KO_FAIL(KO_R_UNSUPPORTED);
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(cipher, &block, &keySize));
    // A buffer that is too small is reported with the needed size before the costly derivation. A
    // null key or iv skips its check.
    if (key && *keyLen < keySize) {
        *keyLen = keySize;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    if (iv && *ivLen < block) {
        *ivLen = block;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    const BlkBerNodeTag *params = oid->m_pNext;
    const BlkBerNodeTag *salt = params ? params->m_pChild : nullptr;
    if (!Is(salt, KO_BER_OCTET_STRING) || salt->m_u4Constructed || salt->m_u4Len == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 iterations = 1;
    // Takes the first INTEGER after the salt. Without one, or if it is zero or unreadable, the
    // count stays 1.
    for (const BlkBerNodeTag *n = salt->m_pNext; n; n = n->m_pNext) {
        if (Is(n, KO_BER_INTEGER)) {
            u32 c = 0;
            if (KoBerGetInteger(n, &c) == KO_R_OK && c > 0) {
                if (TooManyIterations(c))
                    return KO_FAIL(KO_R_BAD_DATA);
                iterations = c;
            }
            break;
        }
    }
    const u32 pwLen = password ? (u32)strlen(password) : 0;
    u8 k[256], i[256];
    KO_TRY(PKCS12_gen_key(password, pwLen, salt->m_pu1Data, salt->m_u4Len, 1, iterations, hashId, k,
                          keySize));
    // From here errors wait in rv, so that the derived key in k is wiped before returning.
    u32 rv = PKCS12_gen_key(password, pwLen, salt->m_pu1Data, salt->m_u4Len, 2, iterations, hashId,
                            i, block);
    if (rv == KO_R_OK)
        rv = KoGetReturnData(k, keySize, key, keyLen);
    if (rv == KO_R_OK)
        rv = KoGetReturnData(i, block, iv, ivLen);
    KoMemSafeClear(k, sizeof k);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *cipherId = cipher;
    *mode = m;
    return KO_R_OK;
}

KO_API u32 KoPKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *algorithm, const char *password,
                                   u32 *cipherId, u32 *mode, u8 *key, u32 *keyLen, u8 *iv,
                                   u32 *ivLen)
{
    if (!cipherId || !mode || !keyLen || !ivLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!algorithm)
        return KO_FAIL(KO_R_BAD_DATA);
    if (!OidIs(algorithm->m_pChild, "1.2.840.113549.1.5.13"))
        return KO_FAIL(KO_R_UNSUPPORTED);
    const BlkBerNodeTag *params = algorithm->m_pChild->m_pNext;
    const BlkBerNodeTag *kdf = Is(params, KO_BER_SEQUENCE) ? params->m_pChild : nullptr;
    const BlkBerNodeTag *enc = kdf ? kdf->m_pNext : nullptr;
    if (!Is(kdf, KO_BER_SEQUENCE) || !Is(enc, KO_BER_SEQUENCE) ||
        !OidIs(kdf->m_pChild, "1.2.840.113549.1.5.12"))
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *kp = kdf->m_pChild->m_pNext;
    const BlkBerNodeTag *salt = Is(kp, KO_BER_SEQUENCE) ? kp->m_pChild : nullptr;
    if (!Is(salt, KO_BER_OCTET_STRING) || salt->m_u4Constructed || salt->m_u4Len == 0)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 iterations = 0;
    KO_TRY(Iterations(salt->m_pNext, &iterations));
    // Iterations has just accepted salt->m_pNext, so it is not null. The optional key length comes
    // next, then the optional PRF, and n moves past the length only if it is there.
    const BlkBerNodeTag *n = salt->m_pNext->m_pNext;
    u32 statedKeyLen = 0;
    if (Is(n, KO_BER_INTEGER)) {
        if (KoBerGetInteger(n, &statedKeyLen) != KO_R_OK || statedKeyLen == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        n = n->m_pNext;
    }
    // RFC 8018: without a PRF element the PRF is HMAC-SHA-1.
    u32 hashId = 0x80000002u;
    if (n)
        KO_TRY(PrfHash(n, &hashId));
    u32 h = 0, cipher = 0, m = 0;
    KO_TRY(KoDerOid2PBEKoAlgId(enc->m_pChild, &h, &cipher, &m));
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(cipher, &block, &keySize));
    // The derived key is as long as the cipher's key (RFC 8018 6.2).
    if (statedKeyLen && statedKeyLen != keySize)
        return KO_FAIL(KO_R_BAD_DATA);
    const BlkBerNodeTag *ivNode = enc->m_pChild->m_pNext;
    if (!Is(ivNode, KO_BER_OCTET_STRING) || ivNode->m_u4Constructed || ivNode->m_u4Len > 256)
        return KO_FAIL(KO_R_BAD_DATA);
    // CBC needs an IV of exactly one block; for other modes only the 256-byte bound above applies.
    if (m == KO_SYMM_MODE_CBC && ivNode->m_u4Len != block)
        return KO_FAIL(KO_R_BAD_DATA);
    if (key && *keyLen < keySize) {
        *keyLen = keySize;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    if (iv && *ivLen < ivNode->m_u4Len) {
        *ivLen = ivNode->m_u4Len;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u8 k[256];
    const u32 pwLen = password ? (u32)strlen(password) : 0;
    KO_TRY(Pbkdf2(hashId, reinterpret_cast<const u8 *>(password), pwLen, salt->m_pu1Data,
                  salt->m_u4Len, iterations, k, keySize));
    u32 rv = KoGetReturnData(k, keySize, key, keyLen);
    KoMemSafeClear(k, sizeof k);
    if (rv == KO_R_OK)
        rv = KoGetReturnData(ivNode->m_pu1Data, ivNode->m_u4Len, iv, ivLen);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *cipherId = cipher;
    *mode = m;
    return KO_R_OK;
}

KO_API u32 PKCS8_parse_prikey(const BlkBerNodeTag *privateKeyInfo, BlkAsymKeyTag *key)
{
    if (!key)
        return KO_FAIL(KO_R_INVALID_ARG);
    const BlkBerNodeTag *ver =
        Is(privateKeyInfo, KO_BER_SEQUENCE) ? privateKeyInfo->m_pChild : nullptr;
    const BlkBerNodeTag *alg = ver ? ver->m_pNext : nullptr;
    const BlkBerNodeTag *pk = alg ? alg->m_pNext : nullptr;
    if (!Is(ver, KO_BER_INTEGER) || !Is(alg, KO_BER_SEQUENCE) || !Is(pk, KO_BER_OCTET_STRING) ||
        pk->m_u4Constructed || !pk->m_pu1Data)
        return KoLogResultAt(KO_R_BAD_DATA, __FILE__, __LINE__);
    u32 keyAlg = 0, h = 0;
    KO_TRY(KoDerOid2KoAlgId(alg->m_pChild, &keyAlg, &h));
    // For RSA the OCTET STRING holds a complete key structure of its own. For a curve it holds
    // only the private number, and the curve comes from the algorithm parameters.
    if (keyAlg == KO_ASYM_RSA) {
        memset(key, 0, sizeof *key);
        KO_TRY(KoDerDecodePriKey(pk->m_pu1Data, pk->m_u4Len, key));
        return KO_R_OK;
    }
    if (keyAlg != KO_DER_ALG_EC_PUBKEY)
        return KO_FAIL(KO_R_UNSUPPORTED);
    const BlkBerNodeTag *param = alg->m_pChild->m_pNext;
    // Named curves only; explicit parameters are not read.
    if (!Is(param, KO_BER_OID))
        return KO_FAIL(KO_R_UNSUPPORTED);
    u32 curve = 0;
    KO_TRY(KoDerOid2KoAlgId(param, &curve, &h));
    const u32 L = curve == KO_ASYM_SM2 ? 32u : KoEccGetModLen(curve);
    if (L == 0 || (curve != KO_ASYM_SM2 && (curve & 0xFFFFFF00u) != KO_ASYM_ECC_FLAG))
        return KO_FAIL(KO_R_UNSUPPORTED);
    Tree ec;
    KO_TRY(KoBerTreeDeflat(pk->m_pu1Data, pk->m_u4Len, ec.out()));
    const BlkBerNodeTag *v = ec.get()->m_pChild;
    const BlkBerNodeTag *d = v ? v->m_pNext : nullptr;
    // The private number has to fill the curve's size exactly, so the fixed-length copies below
    // stay within it; a shortened one is refused.
    if (!Is(ec.get(), KO_BER_SEQUENCE) || !Is(v, KO_BER_INTEGER) || !Is(d, KO_BER_OCTET_STRING) ||
        d->m_u4Constructed || d->m_u4Len != L)
        return KoLogResultAt(KO_R_BAD_DATA, __FILE__, __LINE__);
    memset(key, 0, sizeof *key);
    key->m_u4AlgId = curve;
    key->m_u4ModLen = L;
    if (curve == KO_ASYM_SM2) {
        memcpy(key->m_u1Sm2D, d->m_pu1Data, 32);
        KO_TRY(KoSm2ExportPubKey(key->m_u1Sm2D, key->m_u1Sm2X, key->m_u1Sm2Y));
        return KO_R_OK;
    }
    memcpy(key->m_u1EccD, d->m_pu1Data, L);
    BlkEccCtxTag *ctx = nullptr;
    KO_TRY(KoEccInit(curve, &ctx));
    u8 xy[512];
    // The public point is computed from the private number, not taken from the file. It comes as X
    // then Y, L bytes each: for L = 32, Y starts at byte 32.
    u32 rv = KoEccGetPubKey(ctx, key->m_u1EccD, xy);
    KoEccRelease(&ctx);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    memcpy(key->m_u1EccX, xy, L);
    memcpy(key->m_u1EccY, xy + L, L);
    return KO_R_OK;
}

// The caller sets *found to 0 and *certificate to null before the first call, since bits are only
// added and an old certificate is released when a new one arrives. The final *certificate is the
// caller's to release.
KO_API u32 PKCS12_parse_bag(const BlkBerNodeTag *safeContents, const char *password,
                            BlkAsymKeyTag *key, u8 **certificate, u32 *certificateLen, u32 *found)
{
    if (!key || !certificate || !certificateLen || !found)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&] {
        return ParseBag(safeContents, password, key, certificate, certificateLen, found);
    });
}

KO_API u32 PKCS12_parse_bags(const BlkBerNodeTag *node, const char *password, BlkAsymKeyTag *key,
                             u8 **certificate, u32 *certificateLen, u32 *found)
{
    if (!key || !certificate || !certificateLen || !found)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        u32 rv = ParseBags(node, password, key, certificate, certificateLen, found);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
        return rv;
    });
}

// password may be empty but not null. certificate may be null, while certificateLen is always
// required.
KO_API u32 KoPfxParse(const char *path, const char *password, BlkAsymKeyTag *key, u8 *certificate,
                      u32 *certificateLen)
{
    if (!path || !password || !key || !certificateLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return PfxParse(path, password, key, certificate, certificateLen); });
}
