/*
 * Plays a token's container functions in memory, with real OpenSSL keys behind them, so that
 * signatures, ciphertexts and digests can be checked for real. Fill puts these functions into a
 * token operations table and keeps the earlier connect, info and event entries, which the
 * replacements still call. What the functions read and record lies in the one object Cnt()
 * returns: tests set results and limits there, and read back the calls and arguments. Its mutex is
 * recursive because functions that hold it call others that take it again. ResetCnt frees the keys
 * and restores the defaults between uses.
 */
#include "cnt_model.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>

#include <algorithm>

#include "ko/driver.h"
#include "ko/hash.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "test_model.h"

namespace slottest {

namespace {

constexpr u32 kFail = 0xE0600006u;
// A card's answer that a ciphertext does not decipher (status 6A80).
constexpr u32 kNoDecipher = 0xE0616A80u;
constexpr u32 kNotFound = 0xE0603104u;
constexpr u32 kExists = 0xE0603103u;

// Entries that stood in the table before Fill replaced them. Connect, GetInfo and Raise call
// through these, so Fill has to run before any of the three.
PFN_TokenConnect g_prevConnect;
PFN_TokenGetInfo g_prevGetInfo;
PFN_TokenRaiseEvent g_prevRaise;
// One running hash per slot, indexed by the slot number itself, hence the extra element. HashInit
// replaces it, and HashUpdate and HashFinal continue it; after HashFinal the context stays here
// until the slot's next HashInit releases it.
BlkHashCtxTag *g_tokenHash[KO_SLOT_MAX + 1];

std::string Hex(u32 v)
{
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

// Appends to the call list that tests compare. It takes the lock itself, so it can be called with
// or without the lock held.
void Log(const std::string &s)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().calls.push_back(s);
}

bool IsSm2(EVP_PKEY *k) { return k && EVP_PKEY_is_a(k, "SM2"); }

// Setting the top bit first lets an algorithm id with or without that bit select the same digest.
// An id outside the list gives null.
const EVP_MD *Md(u32 alg)
{
    switch (alg | 0x80000000u) {
    case KO_HASH_MD5:
        return EVP_md5();
    case KO_HASH_SHA1:
        return EVP_sha1();
    case KO_HASH_SHA256:
        return EVP_sha256();
    case KO_HASH_SHA384:
        return EVP_sha384();
    case KO_HASH_SHA512:
        return EVP_sha512();
    case KO_HASH_SM3:
        return EVP_sm3();
    default:
        return nullptr;
    }
}

// Big-endian bytes of exactly len, padded with zeros on the left, as fixed-width fields such as r,
// s and coordinates need.
std::vector<u8> Bn(const BIGNUM *bn, size_t len)
{
    std::vector<u8> v(len);
    BN_bn2binpad(bn, v.data(), (int)len);
    return v;
}

// Signs a finished digest. RSA gets PKCS#1 v1.5 padding with the digest named by alg; SM2 ignores
// alg and gives 64 bytes, r then s. On entry *sigLen is the room in sig, on success the length
// written; if the room is too small nothing is copied and *sigLen keeps its value.
u32 SignDigest(EVP_PKEY *key, u32 alg, const u8 *e, u32 elen, u8 *sig, u32 *sigLen)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(c);
    if (!IsSm2(key)) {
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(c, Md(alg));
    }
    size_t n = 0;
    std::vector<u8> out;
    u32 rv = kFail;
    if (EVP_PKEY_sign(c, nullptr, &n, e, elen) == 1) {
        out.resize(n);
        if (EVP_PKEY_sign(c, out.data(), &n, e, elen) == 1) {
            // The first call reports the largest possible size, and a DER signature from SM2 can
            // come out shorter, so the buffer is cut to the real length.
            out.resize(n);
            rv = 0;
        }
    }
    EVP_PKEY_CTX_free(c);
    if (rv != 0)
        return rv;
    if (IsSm2(key)) { // DER to r || s
        const u8 *p = out.data();
        ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)out.size());
        // DER drops leading zeros, so r or s may take fewer than 32 bytes there. Padding both back
        // to 32 keeps s at offset 32, where VerifyDigest expects it.
        std::vector<u8> r = Bn(ECDSA_SIG_get0_r(s), 32), ss = Bn(ECDSA_SIG_get0_s(s), 32);
        ECDSA_SIG_free(s);
        out = r;
        out.insert(out.end(), ss.begin(), ss.end());
    }
    if (*sigLen < out.size())
        return 0xE0600005u;
    memcpy(sig, out.data(), out.size());
    *sigLen = (u32)out.size();
    return 0;
}

// The counterpart of SignDigest: an SM2 signature must be exactly 64 bytes and is turned back into
// the DER form OpenSSL verifies, while an RSA signature is used as it is. A mismatch and an
// OpenSSL error both end as kFail.
u32 VerifyDigest(EVP_PKEY *key, u32 alg, const u8 *e, u32 elen, const u8 *sig, u32 sigLen)
{
    std::vector<u8> der(sig, sig + sigLen);
    if (IsSm2(key)) {
        if (sigLen != 64)
            return kFail;
        ECDSA_SIG *s = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes over both numbers, so freeing s later frees them too and they must
        // not be freed separately.
        ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
        u8 *p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(c);
    if (!IsSm2(key)) {
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(c, Md(alg));
    }
    const int ok = EVP_PKEY_verify(c, der.data(), der.size(), e, elen);
    EVP_PKEY_CTX_free(c);
    return ok == 1 ? 0 : kFail;
}

// The caller owns the returned key and frees it.
EVP_PKEY *FromPublic(const BlkAsymKeyTag *k) { return kotest::PublicKey(*k); }

/* The digest a 2G token completes from the sign data: the host's chaining
 * value continued with the rest, or everything from the start. */
std::vector<u8> Finish2G(const BlkSignDataTag *sd, const BlkAsymKeyTag *pub)
{
    const u32 alg = sd->m_u4HashAlgId | 0x80000000u;
    BlkHashCtxTag *ctx = nullptr;
    KoHashInit(&ctx, nullptr, alg);
    // A count of 0xFFFFFFFF means the host hashed nothing, so the digest starts here. With any
    // other count the state continues from the host's value and no Za is added, so for SM2 with an
    // identity the host's part must already contain it.
    if (sd->m_u4HashedCount != 0xFFFFFFFFu) {
        KoHashSetMidValue(ctx, sd->m_au1Value, sd->m_u4HashedCount);
    } else if (pub->m_u4AlgId == KO_ASYM_SM2 && sd->m_u4ZaFlag == 1) {
        std::string id(sd->m_szUserId, sd->m_u4UserIdLen);
        std::vector<u8> za = Sm2Za(pub->m_u1Sm2X, pub->m_u1Sm2Y, id);
        KoHashUpdate(ctx, za.data(), (u32)za.size());
    }
    if (sd->m_u4DataLen)
        KoHashUpdate(ctx, sd->m_pu1Data, sd->m_u4DataLen);
    u8 d[64];
    u32 dl = 0;
    // The digest length is asked for while the context is still open; the 64 bytes of d are enough
    // for SHA-512, the longest digest Md knows.
    KoHashGetInfo(ctx, nullptr, nullptr, &dl);
    KoHashFinal(ctx, d);
    KoHashRelease(ctx);
    return std::vector<u8>(d, d + dl);
}

// DER length octets, for sizes up to 65535: 100 gives 64, 200 gives 81 C8, and 300 gives 82 01 2C,
// all in hex.
std::vector<u8> DerLen(size_t n)
{
    if (n < 128)
        return {(u8)n};
    if (n < 256)
        return {0x81, (u8)n};
    return {0x82, (u8)(n >> 8), (u8)n};
}

void DerPut(std::vector<u8> &out, u8 tag, std::vector<u8> body)
{
    out.push_back(tag);
    std::vector<u8> l = DerLen(body.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), body.begin(), body.end());
}

// Content octets of a non-negative DER INTEGER, from at least one byte. Leading zeros go, except
// that the last byte stays, and a zero is put in front when the top bit is set, or the number
// would read as negative: 00 00 8F becomes 00 8F, and 00 00 becomes 00.
std::vector<u8> DerInt(const u8 *v, size_t n)
{
    size_t i = 0;
    while (i + 1 < n && v[i] == 0)
        ++i;
    std::vector<u8> b;
    if (v[i] & 0x80)
        b.push_back(0);
    b.insert(b.end(), v + i, v + n);
    return b;
}

/* ---- Token entries ---- */

u32 Connect(u32 slot, u8 *ident, BlkTokenConnInfoTag *info)
{
    KO_TRY(g_prevConnect(slot, ident, info));
    KO_TRY(DrvSet(slot, DRV_TAG_TOKEN_CFG, nullptr, sizeof(BlkTokenCfgTag)));
    // The variant that takes no driver lock is used here; it writes the test's settings into the
    // config that the step before has just set.
    return ApplyTokenCfgLocked(slot);
}

u32 GetInfo(u32 slot, BlkTokenInfoTag *info)
{
    KO_TRY(g_prevGetInfo(slot, info));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    info->u4TokenParam = Cnt().tokenLimit;
    info->u4VerifyMode = Cnt().verifyMode;
    info->u4ImageType = Cnt().imageType;
    return 0;
}

u32 Raise(u32 slot, u32 bits)
{
    Log("event " + Hex(bits));
    return g_prevRaise(slot, bits);
}

// Writes at most *count ids and then sets *count to the number written, so a short array is cut
// without an error. The ids carry listHighBits on top of the index, while FindCnt compares whole
// values, so a caller has to strip those bits before using an id.
u32 CntList(u32 slot, u32 app, u32 *ids, u32 *count)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    const u32 room = *count;
    u32 n = 0;
    for (const CntEntry &c : Cnt().cnts) {
        if (n < room)
            ids[n] = c.index | Cnt().listHighBits;
        ++n;
    }
    *count = std::min(n, room);
    return 0;
}

// Names are laid end to end, each with its terminator, and one more zero closes the list: "A" and
// "BC" take 2 + 3 + 1 = 6 bytes. With no containers the list is a single zero.
u32 CntListName(u32 slot, u32 app, char *names, u32 *len)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    std::string all;
    for (const CntEntry &c : Cnt().cnts)
        all += c.name + '\0';
    all += '\0';
    if (Cnt().cnts.empty())
        all = std::string(1, '\0');
    // The copy stops at the room given, but *len then reports the full size with result 0. With
    // room for 4 of 6 bytes, 4 are copied and 6 is reported, which is how a caller sees that the
    // list was cut.
    memcpy(names, all.data(), std::min<size_t>(all.size(), *len));
    *len = (u32)all.size();
    return 0;
}

u32 CntFind(u32 slot, u32 app, const char *name, u32 *index)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    for (const CntEntry &c : Cnt().cnts) {
        if (c.name == name) {
            *index = c.index;
            return 0;
        }
    }
    return kNotFound;
}

u32 CntCreate(u32 slot, u32 app, const char *name, u32 *index)
{
    Log(std::string("create ") + name);
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    // When the name is taken, CntFind has already stored the existing container's index in *index,
    // so the caller gets it along with kExists.
    if (CntFind(slot, app, name, index) == 0)
        return kExists;
    *index = AddCnt(name);
    return 0;
}

u32 CntDelete(u32 slot, u32 app, u32 index, u32 flag)
{
    Log("delete " + Hex(index) + " " + Hex(flag));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    auto &v = Cnt().cnts;
    auto it = std::find_if(v.begin(), v.end(), [&](const CntEntry &c) { return c.index == index; });
    if (it == v.end())
        return kNotFound;
    // Exactly 0x33, all four part bits, removes the container itself. Any other value clears parts
    // and keeps the container: 0x01 and 0x02 are the key pairs 1 and 2, 0x10 and 0x20 their
    // certificates, so 0x21 drops the first key pair and the second certificate.
    if (flag == 0x33) {
        // The entries hold plain key pointers that erasing does not free, so the keys go first.
        // EVP_PKEY_free accepts null for a pair without a key.
        for (CntPair &p : it->pair)
            EVP_PKEY_free(p.key);
        v.erase(it);
        return 0;
    }
    for (u32 spec = 1; spec <= 2; ++spec) {
        CntPair &p = it->pair[spec];
        if (flag & (spec == 1 ? 0x01u : 0x02u)) {
            EVP_PKEY_free(p.key);
            p.key = nullptr;
            p.pub = p.pri = false;
        }
        if (flag & (spec == 1 ? 0x10u : 0x20u))
            p.cert.clear();
    }
    return 0;
}

u32 CntGetInfo(u32 slot, u32 app, u32 index, BlkCntAttrTag *attr)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry *c = FindCnt(index);
    if (!c)
        return kNotFound;
    memset(attr, 0, sizeof *attr);
    snprintf(attr->m_szName, sizeof attr->m_szName, "%s", c->name.c_str());
    attr->m_u4NameLen = (u32)c->name.size();
    attr->m_u4CntIndex = index & 0xFF;
    for (u32 spec = 1; spec <= 2; ++spec) {
        const CntPair &p = c->pair[spec];
        BlkCntKeyAttrTag &a = spec == 2 ? attr->m_blkSignKey : attr->m_blkExchKey;
        // Bit 1 is the public key, 2 the private key and 4 the certificate, so a generated pair
        // with its certificate reads 7.
        a.m_u4ExistFlag = (p.pub ? 1u : 0u) | (p.pri ? 2u : 0u) | (p.cert.empty() ? 0u : 4u);
        // Type 0 stands for RSA but is also what a pair without a key shows; the exist flag tells
        // the two apart.
        a.m_u4KeyType = IsSm2(p.key) ? 1 : 0;
        a.m_u4KeyBits = p.key ? (u32)EVP_PKEY_get_bits(p.key) : 0;
        a.m_u4CertLen = (u32)p.cert.size();
    }
    return 0;
}

u32 CntGenKey(u32 slot, u32 app, u32 index, u32 spec, u32 alg, u32 bits, u32 limit)
{
    Log("genkey " + Hex(spec) + " " + Hex(alg) + " " + Hex(bits));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry *c = FindCnt(index);
    if (!c)
        return kNotFound;
    CntPair &p = c->pair[spec];
    // A new key replaces the old one in place. The pair's certificate is not touched.
    EVP_PKEY_free(p.key);
    p.key = NewKey(alg, bits);
    p.pub = p.pri = true;
    return 0;
}

u32 CntWriteCert(u32 slot, u32 app, u32 index, u32 spec, const u8 *cert, u32 len)
{
    Log("write-cert " + Hex(index) + "/" + Hex(spec));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry *c = FindCnt(index);
    if (!c)
        return kNotFound;
    c->pair[spec].cert.assign(cert, cert + len);
    return 0;
}

u32 CntReadCert(u32 slot, u32 app, u32 index, u32 spec, u8 *out, u32 *len)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry *c = FindCnt(index);
    if (!c || c->pair[spec].cert.empty())
        return 0xE0603106u;
    const std::vector<u8> &cert = c->pair[spec].cert;
    // A null out is a length query and succeeds; a buffer that is too small gets the needed length
    // together with the error.
    if (out && *len < cert.size()) {
        *len = (u32)cert.size();
        return 0xE0600005u;
    }
    if (out)
        memcpy(out, cert.data(), cert.size());
    *len = (u32)cert.size();
    return 0;
}

u32 CntReadPubKey(u32 slot, u32 app, u32 index, u32 spec, BlkAsymKeyTag *key)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry *c = FindCnt(index);
    if (!c || !c->pair[spec].key)
        return 0xE0603105u;
    FillPublic(c->pair[spec].key, key);
    return 0;
}

// Records the key and the private flag for the test and stores nothing in the container, so a
// later CntReadPubKey does not show this key.
u32 CntWriteAsymKey(u32 slot, u32 app, u32 index, u32 spec, const BlkAsymKeyTag *key, u32 pri)
{
    Log("write-key " + Hex(spec) + " " + Hex(pri));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().writePrivate = pri;
    Cnt().written = *key;
    return 0;
}

u32 CntEnc(u32 slot, u32 app, u32 index, u32 spec, u32 final, u32 raw, const u8 *in, u32 inLen,
           u8 *out, u32 *outLen)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().encFinal = final;
    Cnt().encRaw = raw;
    CntEntry *c = FindCnt(index);
    if (!c || !c->pair[spec].key)
        return 0xE0603105u;
    EVP_PKEY *k = c->pair[spec].key;
    std::vector<u8> ct;
    if (IsSm2(k)) {
        ct = kotest::Sm2Encrypt(k, std::vector<u8>(in, in + inLen));
    } else {
        EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(k, nullptr);
        EVP_PKEY_encrypt_init(x);
        // Without padding, RSA takes only input as long as the modulus, so a raw caller must
        // supply a whole block. The SM2 branch does not look at raw.
        EVP_PKEY_CTX_set_rsa_padding(x, raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
        size_t n = 0;
        EVP_PKEY_encrypt(x, nullptr, &n, in, inLen);
        ct.resize(n);
        const int ok = EVP_PKEY_encrypt(x, ct.data(), &n, in, inLen);
        EVP_PKEY_CTX_free(x);
        if (ok != 1)
            return kFail;
        ct.resize(n);
    }
    // The size check comes after the encryption, so even a length query with a null out needs a
    // valid key and valid input.
    if (!out || *outLen < ct.size()) {
        *outLen = (u32)ct.size();
        return out ? 0xE0600005u : 0;
    }
    memcpy(out, ct.data(), ct.size());
    *outLen = (u32)ct.size();
    return 0;
}

u32 CntDec(u32 slot, u32 app, u32 index, u32 spec, u32 final, const u8 *in, u32 inLen, u8 *out,
           u32 *outLen)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().decInputs.emplace_back(in, in + inLen);
    // Scripted results are used up one per call, in order. A nonzero one is returned at once, and
    // a zero lets the call go on to the real decryption, so a list of one error and then 0 fails
    // the first call and deciphers on the second.
    if (!Cnt().decResults.empty()) {
        const u32 rv = Cnt().decResults.front();
        Cnt().decResults.erase(Cnt().decResults.begin());
        if (rv != 0)
            return rv;
    }
    CntEntry *c = FindCnt(index);
    if (!c || !c->pair[spec].key)
        return 0xE0603105u;
    EVP_PKEY *k = c->pair[spec].key;
    std::vector<u8> der(in, in + inLen);
    if (IsSm2(k)) { // this card takes C1 || C3 || C2
        if (inLen < 96)
            return kFail;
        // OpenSSL wants a DER sequence of x, y, hash and ciphertext. The input has x at 0, y at
        // 32, the 32-byte hash at 64 and the ciphertext from 96 on, with no 04 byte before the
        // point; a 16-byte plaintext thus arrives as 112 bytes.
        std::vector<u8> body;
        DerPut(body, 0x02, DerInt(in, 32));
        DerPut(body, 0x02, DerInt(in + 32, 32));
        DerPut(body, 0x04, std::vector<u8>(in + 64, in + 96));
        DerPut(body, 0x04, std::vector<u8>(in + 96, in + inLen));
        der.clear();
        DerPut(der, 0x30, body);
    }
    EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_decrypt_init(x);
    if (!IsSm2(k))
        EVP_PKEY_CTX_set_rsa_padding(x, RSA_NO_PADDING); // the card hands out the padded block
    size_t n = 0;
    EVP_PKEY_decrypt(x, nullptr, &n, der.data(), der.size());
    std::vector<u8> plain(n);
    const int ok = EVP_PKEY_decrypt(x, plain.data(), &n, der.data(), der.size());
    EVP_PKEY_CTX_free(x);
    if (ok != 1)
        return IsSm2(k) ? kNoDecipher : kFail;
    // With decUnpads set the model acts as a card that strips PKCS#1 type 2 padding itself. In a
    // 256-byte block with 16 bytes of data, 00 02 and 237 nonzero bytes precede the zero at offset
    // 239, so 240 bytes are erased and n becomes 16. A block with no such zero is handed out
    // whole.
    if (!IsSm2(k) && Cnt().decUnpads && n > 11 && plain[0] == 0 && plain[1] == 2) {
        auto sep = std::find(plain.begin() + 2, plain.end(), 0);
        if (sep != plain.end()) {
            plain.erase(plain.begin(), sep + 1);
            n = plain.size();
        }
    }
    if (*outLen < n) {
        *outLen = (u32)n;
        return 0xE0600005u;
    }
    memcpy(out, plain.data(), n);
    *outLen = (u32)n;
    return 0;
}

u32 CntSignHash(u32 slot, u32 app, u32 index, u32 spec, u32 alg, const u8 *hash, u32 hashLen,
                u32 raw, u8 *sig, u32 *sigLen)
{
    Log("sign1g");
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    // Recorded before the container is looked up, so a test can see what the caller passed even
    // when the call fails.
    Cnt().signAlg = alg;
    Cnt().signValue.assign(hash, hash + hashLen);
    CntEntry *c = FindCnt(index);
    if (!c || !c->pair[spec].key)
        return 0xE0603105u;
    return SignDigest(c->pair[spec].key, alg, hash, hashLen, sig, sigLen);
}

u32 CntSignHash2G(u32 slot, u32 app, u32 index, u32 spec, const BlkSignDataTag *sd, u8 *sig,
                  u32 *sigLen)
{
    Log("sign2g");
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().signData = *sd;
    // The struct copy above keeps just the caller's data pointer, which may not outlive the call,
    // so the bytes are saved separately.
    Cnt().signData2G.assign(sd->m_pu1Data, sd->m_pu1Data + sd->m_u4DataLen);
    CntEntry *c = FindCnt(index);
    if (!c || !c->pair[spec].key)
        return 0xE0603105u;
    BlkAsymKeyTag pub{};
    // Finish2G needs the algorithm and, for SM2, the public point to compute Za, so the public
    // half is derived from the container's key.
    FillPublic(c->pair[spec].key, &pub);
    const std::vector<u8> d = Finish2G(sd, &pub);
    return SignDigest(c->pair[spec].key, sd->m_u4HashAlgId, d.data(), (u32)d.size(), sig, sigLen);
}

u32 VerifySignHash(u32 slot, const BlkAsymKeyTag *pub, u32 alg, const u8 *hash, u32 hashLen,
                   const u8 *sig, u32 sigLen)
{
    Log("verify1g");
    EVP_PKEY *k = FromPublic(pub);
    const u32 rv = VerifyDigest(k, alg, hash, hashLen, sig, sigLen);
    EVP_PKEY_free(k);
    return rv;
}

u32 VerifySignData(u32 slot, const BlkAsymKeyTag *pub, const BlkSignDataTag *sd, const u8 *sig,
                   u32 sigLen)
{
    Log("verify2g");
    const std::vector<u8> d = Finish2G(sd, pub);
    EVP_PKEY *k = FromPublic(pub);
    const u32 rv = VerifyDigest(k, sd->m_u4HashAlgId, d.data(), (u32)d.size(), sig, sigLen);
    EVP_PKEY_free(k);
    return rv;
}

// *usage is written only when the configured result is 0. ResetCnt sets an error here, so a test
// that wants the usage value must clear keyUsageResult first.
u32 GetKeyUsage(u32 slot, u32 app, u32 index, u32 spec, u32 *usage)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    if (Cnt().keyUsageResult == 0)
        *usage = Cnt().keyUsage;
    return Cnt().keyUsageResult;
}

u32 SetCharSet(u32 slot, u32 cs)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    Cnt().charSet = cs;
    return 0;
}

// Records the key block the caller built, the wrapped key when a wrap algorithm is named and the
// encrypted private key otherwise, then returns the next scripted result, or 0 once none is left.
// Nothing is imported and pub is not filled.
u32 EnvImport(u32 slot, u32 app, u32 index, u32 spec, u32 proKeyType, const BlkEnvelopedKeyTag *env,
              BlkAsymKeyTag *pub)
{
    Log("env-import");
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    const bool wrapped = env->m_u4WrapAlgId != 0;
    const u8 *b = wrapped ? env->m_pu1WrappedKey : env->m_pu1EncPriKey;
    const u32 n = wrapped ? env->m_u4WrappedKeyLen : env->m_u4EncPriKeyLen;
    Cnt().envBlocks.emplace_back(b, b + n);
    if (!Cnt().envResults.empty()) {
        const u32 rv = Cnt().envResults.front();
        Cnt().envResults.erase(Cnt().envResults.begin());
        return rv;
    }
    return 0;
}

u32 HashInit(u32 slot, u32 alg, const u8 *data, u32 len)
{
    if (g_tokenHash[slot])
        KoHashRelease(g_tokenHash[slot]);
    g_tokenHash[slot] = nullptr;
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    // The list of update lengths is shared by all slots, so starting a hash on one slot clears
    // what another recorded.
    Cnt().hashUpdates.clear();
    return KoHashInit(&g_tokenHash[slot], nullptr, alg | 0x80000000u);
}

u32 HashUpdate(u32 slot, u32 alg, const u8 *in, u32 len, u8 *out, u32 *outLen)
{
    {
        std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
        Cnt().hashUpdates.push_back(len);
    }
    KO_TRY(KoHashUpdate(g_tokenHash[slot], in, len));
    u8 mid[KO_HASH_MAX_STATE_LEN];
    // The token hands back the chaining value after each update, not a digest, so the host can
    // follow or continue the hash from there.
    KO_TRY(KoHashGetMidValue(g_tokenHash[slot], mid, nullptr));
    memcpy(out, mid, std::min<u32>(*outLen, 64));
    return 0;
}

u32 HashFinal(u32 slot, u32 alg, const u8 *in, u32 len, u8 *out, u32 *outLen)
{
    if (len)
        KO_TRY(KoHashUpdate(g_tokenHash[slot], in, len));
    u32 d = 0;
    KoHashGetInfo(g_tokenHash[slot], nullptr, nullptr, &d);
    KO_TRY(KoHashFinal(g_tokenHash[slot], out));
    *outLen = d;
    return 0;
}

// The three saved entries must be read before they are overwritten. The table has to hold the
// underlying entries at that point; if it already held Connect, Connect would end up calling
// itself.
u32 Fill(TokenOps *t)
{
    g_prevConnect = t->pfnTokenConnect;
    g_prevGetInfo = t->pfnTokenGetInfo;
    g_prevRaise = t->pfnTokenRaiseEvent;
    t->pfnTokenConnect = Connect;
    t->pfnTokenGetInfo = GetInfo;
    t->pfnTokenRaiseEvent = Raise;
    t->pfnTokenCntList = CntList;
    t->pfnTokenCntListName = CntListName;
    t->pfnTokenCntFind = CntFind;
    t->pfnTokenCntCreate = CntCreate;
    t->pfnTokenCntDelete = CntDelete;
    t->pfnTokenCntGetInfo = CntGetInfo;
    t->pfnTokenCntGenKey = CntGenKey;
    t->pfnTokenCntWriteCert = CntWriteCert;
    t->pfnTokenCntReadCert = CntReadCert;
    t->pfnTokenCntReadPubKey = CntReadPubKey;
    t->pfnTokenCntWriteAsymKey = CntWriteAsymKey;
    t->pfnTokenCntEnc = CntEnc;
    t->pfnTokenCntDec = CntDec;
    t->pfnTokenCntSignHash = CntSignHash;
    t->pfnTokenCntSignHash2G = CntSignHash2G;
    t->pfnTokenVerifySignHash = VerifySignHash;
    t->pfnTokenVerifySignData = VerifySignData;
    t->pfnTokenCntGetKeyUsage = GetKeyUsage;
    t->pfnTokenSetCharSet = SetCharSet;
    t->pfnTokenCntEnvImportAsymKey = EnvImport;
    t->pfnTokenHashInit = HashInit;
    t->pfnTokenHashUpdate = HashUpdate;
    t->pfnTokenHashFinal = HashFinal;
    return 0;
}

} // namespace

// Built on first use and shared from then on. It does not lock, so callers take the lock in the
// object themselves.
CntModel &Cnt()
{
    static CntModel m;
    return m;
}

void ResetCnt()
{
    CntModel &m = Cnt();
    std::lock_guard<std::recursive_mutex> hold(m.lock);
    // Keys are freed before the list is cleared, since the entries do not free them. Pointers from
    // FindCnt are invalid afterwards.
    for (CntEntry &c : m.cnts)
        for (CntPair &p : c.pair)
            EVP_PKEY_free(p.key);
    m.cnts.clear();
    m.nextIndex = 1;
    m.listHighBits = 0;
    m.tokenLimit = 0xFFFFFFFFu;
    m.verifyMode = m.imageType = 0;
    m.keyUsageResult = 0xE0603001u;
    m.keyUsage = 7;
    m.is1G = m.sm2Force = 0;
    m.decResults.clear();
    m.decUnpads = false;
    m.envResults.clear();
    m.calls.clear();
    m.signAlg = 0;
    m.signValue.clear();
    m.signData = BlkSignDataTag{};
    m.signData2G.clear();
    m.charSet = 0xFFFFFFFFu;
    m.hashUpdates.clear();
    m.decInputs.clear();
    m.envBlocks.clear();
}

void InstallCntModel() { SetExtraFiller(Fill); }

// The caller must hold the slot's driver lock. The settings are written through the pointer
// TokenGetCfg gives, and the model's lock is taken second, after the driver's.
u32 ApplyTokenCfgLocked(u32 slot)
{
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    cfg->u4Is1GKey = Cnt().is1G;
    cfg->u4Sm2ForceDisplay = Cnt().sm2Force;
    return 0;
}

u32 ApplyTokenCfg(u32 slot)
{
    KO_TRY(DrvLock(slot, KO_WAIT_INFINITE));
    // The result is kept so that the driver lock is released on failure as well.
    const u32 rv = ApplyTokenCfgLocked(slot);
    DrvUnlock(slot);
    return rv;
}

// The caller owns the key. The bit count matters just for RSA, as the SM2 curve fixes its own
// size, and any id other than KO_ASYM_SM2 gives an RSA key.
EVP_PKEY *NewKey(u32 algId, u32 bits)
{
    if (algId == KO_ASYM_SM2)
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits);
}

void FillPublic(EVP_PKEY *key, BlkAsymKeyTag *out)
{
    memset(out, 0, sizeof *out);
    if (IsSm2(key)) {
        out->m_u4AlgId = KO_ASYM_SM2;
        out->m_u4ModLen = 32;
        u8 pt[65];
        size_t n = 0;
        // The point comes uncompressed in 65 bytes: 04, then 32 bytes of X from offset 1 and 32 of
        // Y from offset 33.
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
        memcpy(out->m_u1Sm2X, pt + 1, 32);
        memcpy(out->m_u1Sm2Y, pt + 33, 32);
        return;
    }
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    out->m_u4AlgId = KO_ASYM_RSA;
    out->m_u4ModLen = (u32)BN_num_bytes(n);
    BN_bn2binpad(n, out->m_u1N, (int)out->m_u4ModLen);
    // The exponent is stored from the start of its field without padding, so its length must be
    // read along with it: 65537 takes the 3 bytes 01 00 01.
    out->m_u4ELen = (u32)BN_num_bytes(e);
    BN_bn2bin(e, out->m_u1E);
    BN_free(n);
    BN_free(e);
}

u32 AddCnt(const std::string &name, u32 keySpec, u32 algId, u32 bits, const std::vector<u8> &cert)
{
    std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
    CntEntry c;
    c.name = name;
    // Indexes count up from 1 and are not reused after a delete; only ResetCnt starts them again.
    c.index = Cnt().nextIndex++;
    // A keySpec of 0 makes an empty container, and cert is then ignored; otherwise it is the pair
    // number, 1 or 2.
    if (keySpec) {
        c.pair[keySpec].key = NewKey(algId, bits);
        c.pair[keySpec].pub = c.pair[keySpec].pri = true;
        c.pair[keySpec].cert = cert;
    }
    // The list's copy shares the key pointer and is its owner from here on, so the local entry
    // must not free it.
    Cnt().cnts.push_back(c);
    return c.index;
}

// The pointer goes into the vector, so it is good only until a container is added or removed.
// Callers hold the model's lock for as long as they use it.
CntEntry *FindCnt(u32 index)
{
    for (CntEntry &c : Cnt().cnts)
        if (c.index == index)
            return &c;
    return nullptr;
}

std::vector<u8> Sm2Za(const u8 *x, const u8 *y, const std::string &id)
{
    static const char *kA = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
    static const char *kB = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
    static const char *kGx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
    static const char *kGy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
    std::vector<u8> m;
    // Za starts with the identity's length in bits as two big-endian bytes, so 16 characters give
    // 128, written 00 80. The identity, the curve's a, b and base point, and the public point
    // follow, and SM3 goes over the whole; both sides must use this order to get the same value.
    const u32 bits = (u32)id.size() * 8;
    m.push_back((u8)(bits >> 8));
    m.push_back((u8)bits);
    m.insert(m.end(), id.begin(), id.end());
    for (const char *h : {kA, kB, kGx, kGy}) {
        BIGNUM *bn = nullptr;
        BN_hex2bn(&bn, h);
        std::vector<u8> v = Bn(bn, 32);
        m.insert(m.end(), v.begin(), v.end());
        BN_free(bn);
    }
    m.insert(m.end(), x, x + 32);
    m.insert(m.end(), y, y + 32);
    std::vector<u8> za(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), za.data(), &n, EVP_sm3(), nullptr);
    return za;
}

// Builds a version 3 certificate (the stored number is 2), valid for one hour from now. It is
// signed with the subject's own key whatever issuerCn says, so a different issuer name gives the
// look of an issued certificate but not a chain that verifies.
std::vector<u8> MakeCert(EVP_PKEY *key, const std::string &subjectCn, const std::string &issuerCn)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME *s = X509_NAME_new();
    X509_NAME_add_entry_by_txt(s, "CN", MBSTRING_ASC, (const u8 *)subjectCn.c_str(), -1, -1, 0);
    X509_NAME *i = X509_NAME_new();
    X509_NAME_add_entry_by_txt(i, "CN", MBSTRING_ASC, (const u8 *)issuerCn.c_str(), -1, -1, 0);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_set_pubkey(x, key);
    X509_sign(x, key, IsSm2(key) ? EVP_sm3() : EVP_sha256());
    u8 *p = nullptr;
    const int n = i2d_X509(x, &p);
    // A failed encoding gives a length of zero or less, which yields an empty vector instead of a
    // bad range.
    std::vector<u8> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    // The certificate took copies of both names, so the originals are freed here.
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_free(x);
    return der;
}

} // namespace slottest
