// "gm" card OS: containers, certificates, objects, key pairs, signing,
// decryption, session keys, symmetric streams, digest and SM2 agreement.
#include "gm_cos.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace simkey::gm {

namespace {

constexpr uint16_t kOk = 0x9000;
CardAnswer Data(Bytes d) { return CardAnswer{std::move(d), kOk}; }
// Gate for commands that need a body in extended-length form. A short APDU and an empty body both
// fail here, and the callers answer 6700 before they read any field.
bool Ext(const Apdu &a) { return a.extended && !a.data.empty(); }

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Maps a one-byte hash selector to an OpenSSL digest. An unknown selector gives nullptr, which
// RsaSign, ExtVerify and Digest turn into 6A86, so a new hash only has to be added here.
const EVP_MD *MdForByte(uint8_t b)
{
    switch (b) {
    case 1:
        return EVP_sm3();
    case 2:
        return EVP_sha1();
    case 3:
        return EVP_sha256();
    case 4:
        return EVP_sha384();
    case 5:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// The group is built on the first call and then shared by the helpers below. It belongs to this
// function, so callers must not free it.
EC_GROUP *Sm2Group()
{
    static EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    return g;
}

// Writes the number big-endian at a fixed width, with zeros on the left. The value 1 with n = 32
// gives 31 zero bytes and then 01. Hash inputs and key fields rely on this width, because a plain
// conversion would drop leading zeros.
Bytes BnBytes(const BIGNUM *b, size_t n)
{
    Bytes out(n);
    BN_bn2binpad(b, out.data(), int(n));
    return out;
}

// Returns the private scalar as 32 big-endian bytes, or an empty vector when the key has no
// private part. The temporary BIGNUM is wiped here, but the returned bytes are a copy that the
// caller has to wipe.
Bytes Sm2Private(EVP_PKEY *k)
{
    BIGNUM *d = nullptr;
    if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d))
        return {};
    Bytes out = BnBytes(d, 32);
    BN_clear_free(d);
    return out;
}

// SM2 key pair from a private scalar.
crypto::PKey Sm2FromPrivate(const Bytes &d32)
{
    // The command sends only the scalar, so the public point is computed as d times the generator
    // and both are given to OpenSSL as one key pair.
    Bn d(BN_bin2bn(d32.data(), int(d32.size()), nullptr));
    EC_POINT *p = EC_POINT_new(Sm2Group());
    Bytes pub(65);
    // The length test also rejects a zero scalar: its product is the point at infinity, which
    // encodes to 1 byte and not to the 65 bytes of 04 || X || Y.
    bool ok = d && p && EC_POINT_mul(Sm2Group(), p, d.get(), nullptr, nullptr, nullptr) &&
              EC_POINT_point2oct(Sm2Group(), p, POINT_CONVERSION_UNCOMPRESSED, pub.data(), 65,
                                 nullptr) == 65;
    EC_POINT_free(p);
    if (!ok)
        return nullptr;
    // The builder keeps only pointers to the pushed values, so d and pub must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return crypto::PKey(key);
}

// SM2 decryption of C1 (X||Y) || C3 || C2.
bool Sm2Decrypt(EVP_PKEY *key, const Bytes &c, Bytes &plain)
{
    // 97 is 64 bytes of C1, 32 bytes of C3 and at least one byte of C2. The fixed offsets used
    // below depend on this check.
    if (c.size() < 97)
        return false;
    Bn x(BN_bin2bn(c.data(), 32, nullptr)), y(BN_bin2bn(c.data() + 32, 32, nullptr));
    // DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    auto der_int = [](const BIGNUM *b) {
        Bytes v(BN_num_bytes(b));
        BN_bn2bin(b, v.data());
        if (v.empty() || (v[0] & 0x80))
            v.insert(v.begin(), 0);
        return v;
    };
    // Picks the shortest DER length form: 100 is 64, 200 is 81 C8 and 300 is 82 01 2C. The longest
    // form here has two length bytes, so it covers values up to 65535 bytes.
    auto tlv = [](uint8_t tag, const Bytes &v) {
        Bytes o{tag};
        if (v.size() < 128)
            o.push_back(uint8_t(v.size()));
        else if (v.size() < 256)
            o.insert(o.end(), {0x81, uint8_t(v.size())});
        else
            o.insert(o.end(), {0x82, uint8_t(v.size() >> 8), uint8_t(v.size())});
        o.insert(o.end(), v.begin(), v.end());
        return o;
    };
    Bytes body = tlv(0x02, der_int(x.get()));
    Bytes t = tlv(0x02, der_int(y.get()));
    body.insert(body.end(), t.begin(), t.end());
    t = tlv(0x04, Bytes(c.begin() + 64, c.begin() + 96));
    body.insert(body.end(), t.begin(), t.end());
    t = tlv(0x04, Bytes(c.begin() + 96, c.end()));
    body.insert(body.end(), t.begin(), t.end());
    // OpenSSL's SM2 decryption expects this DER structure and not the card's plain concatenation,
    // so the fields are wrapped again before the call.
    Bytes der = tlv(0x30, body);
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) <= 0)
        return false;
    plain.resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der.data(), der.size()) <= 0)
        return false;
    // The first decrypt call only reports a buffer size, which may be larger than the plaintext.
    // The second call sets n to the real length, so the buffer is cut again.
    plain.resize(n);
    return true;
}

// RSA PKCS#1 v1.5 type 2 decryption with the private key.
bool RsaDecrypt(EVP_PKEY *key, const Bytes &c, Bytes &plain)
{
    // Takes the same two passes as Sm2Decrypt: ask for a size, decrypt, then cut to the true
    // length, since the plaintext is shorter than the modulus.
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, c.data(), c.size()) <= 0)
        return false;
    plain.resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, c.data(), c.size()) <= 0)
        return false;
    plain.resize(n);
    return true;
}

// Folds the exponent bytes into a 32-bit number, most significant first: 00 01 00 01 becomes
// 65537. Leading zero bytes do not change the result, so a padded exponent works as well as a
// short one.
crypto::PKey RsaPublic(const Bytes &n, const Bytes &e)
{
    uint32_t ev = 0;
    for (uint8_t b : e)
        ev = ev << 8 | b;
    return crypto::RsaPublicFromModulus(n, ev);
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
Bytes Za(const Bytes &id, const Bytes &xy)
{
    // Z ties an identifier and a public key to a hash. The curve parameters come from the group,
    // and every number has to enter at its full 32 bytes or the other side computes a different Z.
    Bn a(BN_new()), b(BN_new()), p(BN_new());
    EC_GROUP_get_curve(Sm2Group(), p.get(), a.get(), b.get(), nullptr);
    Bytes g(65);
    EC_POINT_point2oct(Sm2Group(), EC_GROUP_get0_generator(Sm2Group()),
                       POINT_CONVERSION_UNCOMPRESSED, g.data(), 65, nullptr);
    // ENTL is the identifier length in bits, as two big-endian bytes. A 16-byte identifier has 128
    // bits and gives 00 80.
    Bytes m{uint8_t((id.size() * 8) >> 8), uint8_t(id.size() * 8)};
    m.insert(m.end(), id.begin(), id.end());
    // g.begin() + 1 skips the 04 marker of the encoded generator, because only its two coordinates
    // are hashed.
    for (const Bytes &v :
         {BnBytes(a.get(), 32), BnBytes(b.get(), 32), Bytes(g.begin() + 1, g.end()), xy})
        m.insert(m.end(), v.begin(), v.end());
    return crypto::Sm3(m);
}

// Hashes Z followed by a 32-bit big-endian counter that starts at 1, and joins the digests until
// klen bytes exist. A 16-byte key uses the first half of one SM3 digest, while 40 bytes would take
// two rounds, cut from 64. A klen of 0 returns an empty vector.
Bytes Sm3Kdf(const Bytes &z, size_t klen)
{
    Bytes out;
    for (uint32_t ct = 1; out.size() < klen; ++ct) {
        Bytes m = z;
        PutU32(m, ct);
        Bytes h = crypto::Sm3(m);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(klen);
    return out;
}

// SM2 key exchange (GB/T 32918.3): own static d and ephemeral r, the other
// side's static and ephemeral points; returns x || y of the shared point.
bool Sm2Shared(EVP_PKEY *own, EVP_PKEY *own_eph, const Bytes &other_pub, const Bytes &other_eph,
               Bytes &xy)
{
    // Computes t = d + xbar(own ephemeral x) * r modulo the group order, then t * (other static +
    // xbar(other ephemeral x) * other ephemeral). Each side uses its own secrets and the other's
    // points, and both arrive at the same point. The curve's cofactor is 1, so no further
    // multiplication is needed.
    const EC_GROUP *g = Sm2Group();
    BN_CTX *bc = BN_CTX_new();
    Bn order(BN_dup(EC_GROUP_get0_order(g)));
    Bytes d = Sm2Private(own), r = Sm2Private(own_eph);
    Bytes reph = crypto::Sm2Point(own_eph);
    // Uses the low 16 bytes of the coordinate and forces their top bit to 1. If those bytes start
    // with 05 the result starts with 85, and if they start with F0 it stays F0.
    auto xbar = [](const Bytes &x32) {
        // 2^127 + (x mod 2^127)
        Bytes lo(x32.begin() + 16, x32.end());
        lo[0] = uint8_t((lo[0] & 0x7F) | 0x80);
        return Bn(BN_bin2bn(lo.data(), 16, nullptr));
    };
    Bn dn(BN_bin2bn(d.data(), 32, nullptr)), rn(BN_bin2bn(r.data(), 32, nullptr));
    Bn x1 = xbar(Bytes(reph.begin(), reph.begin() + 32));
    Bn x2 = xbar(Bytes(other_eph.begin(), other_eph.begin() + 32));
    Bn t(BN_new());
    bool ok = BN_mod_mul(t.get(), x1.get(), rn.get(), order.get(), bc) &&
              BN_mod_add(t.get(), t.get(), dn.get(), order.get(), bc);
    // The byte copies of both private scalars are wiped as soon as they have been used, and before
    // the early failures of the point arithmetic can matter.
    OPENSSL_cleanse(d.data(), d.size());
    OPENSSL_cleanse(r.data(), r.size());
    // Puts 04 in front of X || Y so that OpenSSL can decode it. Decoding fails for coordinates
    // that are not on the curve, and the null result then makes the whole agreement fail.
    auto point = [&](const Bytes &xy64) {
        EC_POINT *p = EC_POINT_new(g);
        Bytes oct{0x04};
        oct.insert(oct.end(), xy64.begin(), xy64.end());
        if (p && !EC_POINT_oct2point(g, p, oct.data(), oct.size(), bc)) {
            EC_POINT_free(p);
            p = nullptr;
        }
        return p;
    };
    EC_POINT *pb = point(other_pub), *rb = point(other_eph);
    EC_POINT *sum = EC_POINT_new(g);
    // The chain stops at the first failure, so no step works on a null or half-computed point. A
    // sum at infinity has no coordinates to derive a key from and counts as a failure too.
    ok = ok && pb && rb && sum && EC_POINT_mul(g, sum, nullptr, rb, x2.get(), bc) &&
         EC_POINT_add(g, sum, sum, pb, bc) && EC_POINT_mul(g, sum, nullptr, sum, t.get(), bc) &&
         !EC_POINT_is_at_infinity(g, sum);
    Bytes oct(65);
    ok = ok && EC_POINT_point2oct(g, sum, POINT_CONVERSION_UNCOMPRESSED, oct.data(), 65, bc) == 65;
    if (ok)
        xy.assign(oct.begin() + 1, oct.end());
    // These run on success and on failure alike, since the frees accept null. An early return
    // added above would have to repeat them.
    EC_POINT_free(pb);
    EC_POINT_free(rb);
    EC_POINT_free(sum);
    BN_CTX_free(bc);
    return ok;
}

// Signature answer: u32 (bits or bytes) then r and s in 64-byte slots, each
// value in the first 32 bytes of its slot.
Bytes EccSignatureAnswer(uint32_t word, const Bytes &rs)
{
    // rs must hold r || s in 64 bytes. The answer is 4 + 2 * 64 = 132 bytes. The leading word
    // differs by command: EccSign passes 256 (bits) and PrivateOp passes 32 (bytes).
    Bytes out;
    PutU32(out, word);
    out.insert(out.end(), rs.begin(), rs.begin() + 32);
    out.insert(out.end(), 32, 0);
    out.insert(out.end(), rs.begin() + 32, rs.end());
    out.insert(out.end(), 32, 0);
    return out;
}

// GM/T 0016 ECCCIPHERBLOB as the card sends it: X[64], Y[64] right-aligned,
// HASH[32], u32 CipherLen (big-endian), cipher.
Bytes CipherBlob(const Bytes &c1c3c2)
{
    // The input must be at least 96 bytes of X || Y || HASH before the cipher. Each coordinate
    // gets 32 zero bytes in front to fill its 64-byte field, so the answer is 164 bytes plus the
    // cipher: a wrapped 16-byte key gives 180.
    Bytes out(32, 0);
    out.insert(out.end(), c1c3c2.begin(), c1c3c2.begin() + 32);
    out.insert(out.end(), 32, 0);
    out.insert(out.end(), c1c3c2.begin() + 32, c1c3c2.begin() + 64);
    out.insert(out.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
    PutU32(out, uint32_t(c1c3c2.size() - 96));
    out.insert(out.end(), c1c3c2.begin() + 96, c1c3c2.end());
    return out;
}

// Removes PKCS#7 padding only if it is fully valid: the last byte n must be 1 to block, and the
// last n bytes must all equal n. On failure the buffer is left as it was, which the RSA key
// imports depend on.
bool Unpad(Bytes &b, size_t block)
{
    if (b.empty() || b.size() % block)
        return false;
    uint8_t n = b.back();
    if (n == 0 || n > block || n > b.size())
        return false;
    for (size_t i = b.size() - n; i < b.size(); ++i)
        if (b[i] != n)
            return false;
    b.resize(b.size() - n);
    return true;
}

} // namespace

// The low byte of a code is the mode and the rest selects the cipher. 0x401 is SM4 in ECB. With
// the top bit set, bits 8 to 23 select the cipher: 0x80000802 gives 0x8, which is AES-128, and
// mode 02, which is CBC. An unknown cipher or mode gives nullptr.
const EVP_CIPHER *CipherForCode(uint32_t code)
{
    uint32_t mode = code & 0xFF;
    const EVP_CIPHER *ecb = nullptr, *cbc = nullptr, *cfb = nullptr, *ofb = nullptr;
    if ((code & 0xFFFFFF00) == 0x400) {
        ecb = EVP_sm4_ecb(), cbc = EVP_sm4_cbc(), cfb = EVP_sm4_cfb128(), ofb = EVP_sm4_ofb();
    } else if (code & 0x80000000) {
        switch ((code >> 8) & 0xFFFF) {
        case 0x1:
            ecb = EVP_des_ecb(), cbc = EVP_des_cbc(), cfb = EVP_des_cfb64(), ofb = EVP_des_ofb();
            break;
        case 0x2:
            ecb = EVP_des_ede_ecb(), cbc = EVP_des_ede_cbc(), cfb = EVP_des_ede_cfb64(),
            ofb = EVP_des_ede_ofb();
            break;
        case 0x4:
            ecb = EVP_des_ede3_ecb(), cbc = EVP_des_ede3_cbc(), cfb = EVP_des_ede3_cfb64(),
            ofb = EVP_des_ede3_ofb();
            break;
        case 0x8:
            ecb = EVP_aes_128_ecb(), cbc = EVP_aes_128_cbc(), cfb = EVP_aes_128_cfb128(),
            ofb = EVP_aes_128_ofb();
            break;
        case 0x10:
            ecb = EVP_aes_192_ecb(), cbc = EVP_aes_192_cbc(), cfb = EVP_aes_192_cfb128(),
            ofb = EVP_aes_192_ofb();
            break;
        case 0x20:
            ecb = EVP_aes_256_ecb(), cbc = EVP_aes_256_cbc(), cfb = EVP_aes_256_cfb128(),
            ofb = EVP_aes_256_ofb();
            break;
        default:
            return nullptr;
        }
    } else {
        return nullptr; // SM1 and SSF33 are not in this card
    }
    switch (mode) {
    case 0x01:
        return ecb;
    case 0x02:
    // A MAC is computed as CBC encryption of which only the last block is kept, so it shares the
    // CBC cipher. Streams checks that this mode is used by the MAC commands alone.
    case 0x10: // MAC: CBC chaining
        return cbc;
    case 0x04:
        return cfb;
    case 0x08:
        return ofb;
    default:
        return nullptr;
    }
}

// Returns 0 for an unsupported code, so callers use it both as the support test and as the length
// to compare a key with: 16 for SM4, 32 for AES-256.
size_t KeyLenForCode(uint32_t code)
{
    const EVP_CIPHER *c = CipherForCode(code);
    return c ? size_t(EVP_CIPHER_get_key_length(c)) : 0;
}

// Skips 0 and ids still in use. After 65535 the 16-bit counter wraps to 0, the loop steps over it,
// and numbering goes on from the lowest free id.
uint16_t GmCos::NewSessionId()
{
    while (sessions_.count(next_session_) || next_session_ == 0)
        ++next_session_;
    return next_session_++;
}

// ---------------------------------------------------------- containers

CardAnswer GmCos::Containers(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    // The application may be null here. Each branch checks the body's form first and the pointer
    // later, so a malformed command answers 6700 even when the application is unknown.
    Application *app = AppById(r.U16());
    if (a.ins == 0x44) { // close: A C
        uint16_t cid = r.U16();
        if (!r.done())
            return Sw(0x6700);
        Container *c = app ? Cnt(*app, cid) : nullptr;
        if (!c)
            return Sw(0x6A82);
        c->open = false;
        return Sw(kOk);
    }
    if (a.ins == 0x46) { // enumerate: A
        if (!r.done())
            return Sw(0x6700);
        if (!app)
            return Sw(0x6A82);
        if (app->containers.empty())
            return Sw(0x6A94);
        // The names form a list of zero-terminated strings closed by one more zero: containers A
        // and BC give 41 00 42 43 00 00. An application without containers has already been
        // answered with 6A94, so no empty list is sent.
        Bytes out;
        for (const Container &c : app->containers) {
            out.insert(out.end(), c.name.begin(), c.name.end());
            out.push_back(0);
        }
        out.push_back(0);
        return Data(out);
    }
    // For the remaining instructions the rest of the body is the name, without a length or
    // terminator. It must have 1 to 64 bytes.
    Bytes nb = r.Take(r.left());
    if (nb.empty() || nb.size() > 64)
        return Sw(0x6700);
    if (!app)
        return Sw(0x6A82);
    std::string name(nb.begin(), nb.end());
    auto it = std::find_if(app->containers.begin(), app->containers.end(),
                           [&](const Container &c) { return c.name == name; });
    auto id_answer = [](uint16_t id) { return Data({uint8_t(id >> 8), uint8_t(id)}); };
    switch (a.ins) {
    case 0x40: {
        if (!UserOk(*app))
            return Sw(0x6982);
        if (it != app->containers.end())
            return Sw(0x6E02);
        // The id comes from one counter shared by all applications, and deleting a container does
        // not give its id back to that counter. A new container starts open, so the host can use
        // it without a separate open command.
        Container c;
        c.id = next_cnt_id_++;
        c.name = name;
        c.open = true;
        app->containers.push_back(std::move(c));
        // Reads the id back from the vector because c has been moved away and push_back may have
        // invalidated the iterator found above.
        return id_answer(app->containers.back().id);
    }
    case 0x42:
        if (it == app->containers.end())
            return Sw(0x6A82);
        it->open = true;
        return id_answer(it->id);
    case 0x48:
        if (!UserOk(*app))
            return Sw(0x6982);
        if (it == app->containers.end())
            return Sw(0x6A82);
        app->containers.erase(it);
        return Sw(kOk);
    default: { // 0x4A information
        if (it == app->containers.end())
            return Sw(0x6A82);
        const Container &c = *it;
        Bytes out;
        // The type byte is 1 for RSA, 2 for SM2 and 0 for no key pair. The signature key pair
        // decides if there is one, otherwise the exchange key pair. The answer has 11 bytes: type,
        // two u32 bit lengths and two certificate flags, so a lone SM2 signature key gives 02
        // 00000100 00000000 00 00.
        const KeyPair *any = c.sign ? &*c.sign : c.exch ? &*c.exch : nullptr;
        out.push_back(any ? (any->rsa ? 1 : 2) : 0);
        PutU32(out, c.sign ? c.sign->bits : 0);
        PutU32(out, c.exch ? c.exch->bits : 0);
        out.push_back(c.sign_cert.empty() ? 0 : 1);
        out.push_back(c.exch_cert.empty() ? 0 : 1);
        return Data(out);
    }
    }
}

CardAnswer GmCos::Certificates(const Apdu &a)
{
    if (!Ext(a) || a.p2)
        return Sw(0x6700);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    if (a.ins == 0x4E) { // export: 80 4E flag 00 00 00 04 A C
        if (!r.done())
            return Sw(0x6700);
        if (a.p1 > 1)
            return Sw(0x6A86);
        Container *c = app ? Cnt(*app, cid) : nullptr;
        if (!c)
            return Sw(0x6A82);
        // P1 selects the certificate: 1 is signature, 0 is exchange. An empty vector means that
        // none is stored and answers 6A88. Reading needs no PIN, while the import below does.
        const Bytes &cert = a.p1 ? c->sign_cert : c->exch_cert;
        if (cert.empty())
            return Sw(0x6A88);
        Bytes out;
        PutU32(out, uint32_t(cert.size()));
        out.insert(out.end(), cert.begin(), cert.end());
        return Data(out);
    }
    if (a.p1)
        return Sw(0x6A86);
    uint8_t flag = r.U8();
    // The u32 length is read before the bytes it counts. The done() test that follows rejects a
    // length that is too large as well as bytes left over after the certificate.
    Bytes cert = r.Take(r.U32());
    if (!r.done() || flag > 1 || cert.empty())
        return Sw(0x6700);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    (flag ? c->sign_cert : c->exch_cert) = cert;
    return Sw(kOk);
}

// Vendor E5-E9 (objects), E6 (attribute sizes), EB/EC (delete a key pair or a certificate).
CardAnswer GmCos::Objects(uint8_t sub, const Bytes &d)
{
    // Byte 0 is the subcommand already passed as sub, so reading starts at the inner length.
    Reader r(d, 1);
    // E8 carries object data and has a two-byte inner length, while the other subcommands have one
    // byte. The value must equal what is left of the body, so truncated and overlong commands both
    // stop here.
    size_t inner = sub == 0xE8 ? r.U16() : r.U8();
    if (!r.ok() || inner != r.left())
        return Sw(0x6700);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    Container *c = app ? Cnt(*app, cid) : nullptr;
    switch (sub) {
    case 0xE6: {
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        Bytes out;
        // Seven u32 values follow: a fixed zero, then the sizes of the objects of kinds 1 to 6. A
        // missing object reports 0, so the answer is 28 bytes whatever is stored.
        PutU32(out, 0);
        for (uint8_t k = 1; k <= 6; ++k) {
            auto it = c->objects.find(k);
            PutU32(out, it == c->objects.end() ? 0 : uint32_t(it->second.size()));
        }
        return Data(out);
    }
    case 0xEB:
    case 0xEC: {
        uint32_t spec = r.U32();
        if (!r.done() || spec > 1)
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        if (!UserOk(*app))
            return Sw(0x6982);
        // EB deletes the key pair of that usage (signing or exchange), EC only
        // its certificate.
        if (sub == 0xEB)
            (spec ? c->sign : c->exch).reset();
        else
            (spec ? c->sign_cert : c->exch_cert).clear();
        return Sw(kOk);
    }
    default:
        break;
    }
    // The subcommands from here on name an object by a one-byte kind, which is the key of the
    // container's object map.
    uint8_t kind = r.U8();
    if (sub == 0xE5) { // kind u32 size, u32 a, b, c
        uint32_t size = r.U32();
        // The three words have no effect, but they must be consumed or done() would reject the
        // command.
        r.U32(), r.U32(), r.U32();
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        if (size > 0x10000)
            return Sw(0x6A84);
        // Creation fills the object with zeros and replaces an existing one of the same kind. The
        // size was limited to 0x10000 bytes above, so a large number in the command cannot cause a
        // huge allocation.
        c->objects[kind] = Bytes(size, 0);
        return Sw(kOk);
    }
    if (sub == 0xE8) { // kind u32 len data
        Bytes data = r.Take(r.U32());
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        // A write replaces the whole object, so a shorter one also shrinks it, and it creates the
        // object if there was none.
        c->objects[kind] = data;
        return Sw(kOk);
    }
    if (sub == 0xE7) { // kind u32 len -> 4 bytes (u32 length) || data
        uint32_t len = r.U32();
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        auto it = c->objects.find(kind);
        if (it == c->objects.end())
            return Sw(0x6A93);
        // The requested length is an upper limit. Asking for 100 bytes of a 10-byte object answers
        // 00 00 00 0A and then the 10 bytes.
        size_t n = std::min<size_t>(len, it->second.size());
        Bytes out;
        PutU32(out, uint32_t(n));
        out.insert(out.end(), it->second.begin(), it->second.begin() + n);
        return Data(out);
    }
    if (sub == 0xE9) { // kind qualifier
        r.U8();
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        // erase returns how many entries it removed, so 0 means that the object did not exist.
        if (!c->objects.erase(kind))
            return Sw(0x6A93);
        return Sw(kOk);
    }
    return Sw(0x6A86);
}

// ----------------------------------------------------------- key pairs

namespace {
// Builds the answer for key generation and for public key export. Generation passes false and gets
// the bare modulus or X || Y. Export passes true and gets the u32 bit length first, plus the
// 4-byte exponent 65537 for RSA, so a 2048-bit key answers 4 + 256 + 4 = 264 bytes.
Bytes PublicAnswer(const KeyPair &k, bool with_bits)
{
    Bytes out;
    if (with_bits)
        PutU32(out, k.bits);
    if (k.rsa) {
        Bytes n = crypto::RsaModulus(k.key.get());
        out.insert(out.end(), n.begin(), n.end());
        if (with_bits)
            out.insert(out.end(), {0x00, 0x01, 0x00, 0x01});
    } else {
        Bytes xy = crypto::Sm2Point(k.key.get());
        out.insert(out.end(), xy.begin(), xy.end());
    }
    return out;
}

std::optional<KeyPair> Generate(bool rsa, uint32_t bits)
{
    KeyPair k;
    k.rsa = rsa;
    k.bits = bits;
    // EVP_PKEY_Q_keygen takes the RSA size as a variadic argument of type size_t. Variadic
    // arguments are not converted, so the cast is required.
    if (rsa)
        k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    else
        k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!k.key)
        return std::nullopt;
    return k;
}
} // namespace

// 80 54 ... A C u16 bits (RSA), 80 70 ... A C u32 bits (SM2): signature key.
CardAnswer GmCos::KeyGen(const Apdu &a)
{
    // The body is two u16 ids followed by the bit length, a u16 for RSA (6 bytes) and a u32 for
    // SM2 (8 bytes).
    size_t want = a.ins == 0x54 ? 6 : 8;
    if (a.p1 || a.p2 || !Ext(a) || a.data.size() != want)
        return Sw(0x6700);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    uint32_t bits = a.ins == 0x54 ? r.U16() : r.U32();
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    bool rsa = a.ins == 0x54;
    if ((rsa && bits != 1024 && bits != 2048 && bits != 4096) || (!rsa && bits != 256))
        return Sw(0x6A80);
    // The result goes straight into the slot, so the previous signature key pair is gone even if
    // generation fails. The stored certificate is not touched and may no longer belong to the key.
    c->sign = Generate(rsa, bits);
    if (!c->sign)
        return Sw(0x6F00);
    return Data(PublicAnswer(*c->sign, false));
}

// Makes the decryption helper of the unnamed namespace available to other source files through the
// header.
bool Sm2DecryptC1C3C2(EVP_PKEY *key, const Bytes &c, Bytes &plain)
{
    return Sm2Decrypt(key, c, plain);
}

// cnt app=N name=C [sign=sm2|rsa1024|rsa2048] [exch=...] [sign-cert=HEX]
// [exch-cert=HEX] [obj=KIND:HEX] [delete=1]: answers "ok id=N".
std::string GmCos::ControlContainer(std::map<std::string, std::string> &w)
{
    // Reading a missing word through operator[] yields an empty string, so a missing name ends in
    // the same error as an empty one.
    Application *app = AppByName(w["app"]);
    const std::string name = w["name"];
    if (!app || name.empty() || name.size() > 64)
        return "err cnt app= name=";
    auto it = std::find_if(app->containers.begin(), app->containers.end(),
                           [&](const Container &c) { return c.name == name; });
    if (w.count("delete")) {
        if (it == app->containers.end())
            return "err no container";
        app->containers.erase(it);
        return "ok";
    }
    // An existing container is updated in place, so repeated calls can add keys, certificates and
    // objects step by step. A new one is left closed, unlike one made by the create command, and
    // the host has to open it.
    if (it == app->containers.end()) {
        Container c;
        c.id = next_cnt_id_++;
        c.name = name;
        app->containers.push_back(std::move(c));
        it = app->containers.end() - 1;
    }
    for (const char *half : {"sign", "exch"}) {
        if (!w.count(half))
            continue;
        const std::string &kind = w[half];
        // Anything starting with rsa is read as RSA with the number after it as its size, so
        // rsa2048 gives 2048. Other words first generate an SM2 key and are rejected below unless
        // they are exactly sm2.
        const bool rsa = kind.rfind("rsa", 0) == 0;
        const uint32_t bits = rsa ? uint32_t(std::strtoul(kind.c_str() + 3, nullptr, 10)) : 256;
        auto key = Generate(rsa, bits);
        if (!key || (!rsa && kind != "sm2"))
            return "err key kind";
        (std::string(half) == "sign" ? it->sign : it->exch) = std::move(key);
    }
    // Changes are applied as the words are handled. An error here leaves the keys set above in
    // place.
    if (w.count("sign-cert") && !ParseHex(w["sign-cert"], it->sign_cert))
        return "err sign-cert";
    if (w.count("exch-cert") && !ParseHex(w["exch-cert"], it->exch_cert))
        return "err exch-cert";
    if (w.count("obj")) {
        const std::string &o = w["obj"];
        const size_t colon = o.find(':');
        Bytes data;
        if (colon == std::string::npos || !ParseHex(o.substr(colon + 1), data))
            return "err obj";
        // strtoul stops at the colon, so 3:0A0B stores the bytes 0A 0B as the object of kind 3.
        // The kind is decimal and is cut to 8 bits.
        it->objects[uint8_t(std::strtoul(o.c_str(), nullptr, 10))] = data;
    }
    return "ok id=" + std::to_string(it->id);
}

// 80 33 0A EA 08 A C 00 00 code16
CardAnswer GmCos::KeyGenVendor(const Bytes &d)
{
    // Ten bytes are the subcommand, the inner length 8, and four u16 fields.
    if (d.size() != 10 || d[1] != 8)
        return Sw(0x6700);
    Reader r(d, 2);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    uint16_t zero = r.U16(), code = r.U16();
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (zero)
        return Sw(0x6A80);
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    // The low byte picks the slot (1 signature, 2 exchange) and the high byte the size (1, 2 and 4
    // for RSA 1024, 2048 and 4096, 81 for SM2). Code 0x0201 asks for an RSA 2048 signature key.
    uint8_t kind = code & 0xFF, size = code >> 8;
    if (kind != 1 && kind != 2)
        return Sw(0x6A80);
    bool rsa = size != 0x81;
    uint32_t bits = size == 0x01 ? 1024 : size == 0x02 ? 2048 : size == 0x04 ? 4096 : 256;
    // An unknown size such as 3 has fallen through to 256 bits with rsa set. This check must come
    // before Generate, which would otherwise be asked for a 256-bit RSA key.
    if (rsa && size != 1 && size != 2 && size != 4)
        return Sw(0x6A80);
    auto &slot = kind == 1 ? c->sign : c->exch;
    slot = Generate(rsa, bits);
    if (!slot)
        return Sw(0x6F00);
    return Data(PublicAnswer(*slot, false));
}

// 80 88 P1 00 00 00 04 A C: P1 01 exchange key, 00 signature key.
CardAnswer GmCos::ExportPublic(const Apdu &a)
{
    if (a.p2 || !Ext(a) || a.data.size() != 4)
        return Sw(0x6700);
    if (a.p1 > 1)
        return Sw(0x6A86);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    Container *c = app ? Cnt(*app, r.U16()) : nullptr;
    if (!c)
        return Sw(0x6A82);
    // P1 counts the other way round than in Certificates: here 1 is the exchange key and 0 the
    // signature key. No PIN is needed because only public parts are sent.
    const auto &slot = a.p1 ? c->exch : c->sign;
    if (!slot)
        return Sw(0x6A88);
    return Data(PublicAnswer(*slot, true));
}

namespace {
// Unwraps a session key under a key pair: RSA PKCS#1 v1.5, or SM2 given as
// C1 || C3 || C2 or as the ECCCIPHERBLOB layout.
bool Unwrap(const KeyPair &k, const Bytes &w, Bytes &key)
{
    // The type of the wrapping key pair decides the format. For SM2, three layouts are told apart
    // by their length fields, and the plain concatenation is what remains when neither of the
    // others fits.
    if (k.rsa)
        return RsaDecrypt(k.key.get(), w, key);
    // u32 bits, X, Y, HASH, u32 cipher length, cipher: the host's import form.
    auto be32 = [&w](size_t at) {
        return uint32_t(w[at]) << 24 | uint32_t(w[at + 1]) << 16 | uint32_t(w[at + 2]) << 8 |
               w[at + 3];
    };
    // The size test comes first, so be32 reads inside the buffer. X, Y and HASH take bytes 4 to
    // 99, the cipher length is at 100 and the cipher starts at 104. A wrapped 16-byte key is
    // therefore 120 bytes.
    if (w.size() > 104 && be32(0) == 256 && be32(100) == w.size() - 104) {
        Bytes c(w.begin() + 4, w.begin() + 100);
        c.insert(c.end(), w.begin() + 104, w.end());
        return Sm2Decrypt(k.key.get(), c, key);
    }
    if (w.size() >= 164) {
        Reader r(w, 160);
        uint32_t n = r.U32();
        // The blob has X at 32, Y at 96, HASH at 128, the length at 160 and the cipher at 164.
        // Both a matching length and 32 zero bytes in front of X are required, so a plain
        // ciphertext that happens to be this long is not taken for a blob.
        if (r.ok() && n == r.left() &&
            std::all_of(w.begin(), w.begin() + 32, [](uint8_t b) { return b == 0; })) {
            Bytes c(w.begin() + 32, w.begin() + 64);
            c.insert(c.end(), w.begin() + 96, w.begin() + 128);
            c.insert(c.end(), w.begin() + 128, w.begin() + 160);
            c.insert(c.end(), w.begin() + 164, w.end());
            return Sm2Decrypt(k.key.get(), c, key);
        }
    }
    return Sm2Decrypt(k.key.get(), w, key);
}

bool SymDecrypt(uint32_t code, const Bytes &key, const Bytes &in, Bytes &out)
{
    const EVP_CIPHER *c = CipherForCode(code);
    // OpenSSL reads as many key bytes as the cipher needs without knowing the vector's size. An
    // unwrapped key of another length has to be refused before it gets there.
    if (!c || key.size() != size_t(EVP_CIPHER_get_key_length(c)))
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    out.resize(in.size() + 32);
    int n1 = 0, n2 = 0;
    // Wrapped private keys come without an IV, so a zero one is used. Its 16 bytes cover the
    // longest IV among the ciphers of CipherForCode.
    Bytes iv(16, 0);
    bool ok = EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return ok;
}
} // namespace

// 80 56 ext A C code u32 wl wrapped u32 bits u32 pl priv: an exchange RSA key
// pair whose DER RSAPrivateKey (PKCS#7-padded) is enciphered under the
// session key that the container's signature key pair unwraps.
CardAnswer GmCos::ImportRsa(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    uint32_t code = r.U32();
    // The wrapped session key and the enciphered private key each follow their own u32 length. The
    // bit length between them is compared with the decoded key at the end.
    Bytes wrapped = r.Take(r.U32());
    uint32_t bits = r.U32();
    Bytes priv = r.Take(r.U32());
    if (!r.done())
        return Sw(0x6700);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    // Only the signature key pair can unwrap here. ImportEnveloped differs, as it falls back to
    // the exchange key pair.
    const KeyPair *wrap = c->sign ? &*c->sign : nullptr;
    Bytes skey, der;
    if (!wrap || !CipherForCode(code))
        return Sw(0x6A80);
    if (!Unwrap(*wrap, wrapped, skey) || !SymDecrypt(code, skey, priv, der))
        return Sw(0x6A80);
    // The result is deliberately not tested: without valid padding the buffer stays unchanged, and
    // the DER parser, which reads the length from the structure itself, decides whether it holds a
    // key.
    Unpad(der, size_t(EVP_CIPHER_get_block_size(CipherForCode(code))));
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    OPENSSL_cleanse(der.data(), der.size());
    // A wrong session key normally fails in parsing, and the bit length catches a valid key of
    // another size than announced. EVP_PKEY_free accepts the null of a failed parse.
    if (!k || uint32_t(EVP_PKEY_get_bits(k)) != bits) {
        EVP_PKEY_free(k);
        return Sw(0x6A80);
    }
    KeyPair kp;
    kp.key.reset(k);
    kp.rsa = true;
    kp.bits = bits;
    // The slot is written only after every check has passed, so a failed import leaves the old
    // exchange key usable.
    c->exch = std::move(kp);
    return Sw(kOk);
}

namespace {
// Common form of an enveloped SM2 key pair. The command layouts differ in field order, and the
// parsers rearrange them into this structure so that the steps after parsing are alike.
struct EccEnvelope {
    uint32_t sym = 0, bits = 0;
    Bytes c1c3c2; // the session key's ciphertext
    Bytes pub;    // X || Y
    Bytes enc_priv;
};

// Fields in the order of the version >= 2 and vendor forms.
bool ParseEnvelopeNew(Reader &r, EccEnvelope &e)
{
    e.sym = r.U32();
    e.bits = r.U32();
    // With 256 bits n is 32, so 64 bytes of X || Y are taken. The hash and the cipher are then
    // appended, which gives the C1 || C3 || C2 order that Sm2Decrypt expects.
    size_t n = e.bits / 8;
    e.c1c3c2 = r.Take(2 * n);
    Bytes h = r.Take(32);
    Bytes c = r.Take(r.U32());
    e.c1c3c2.insert(e.c1c3c2.end(), h.begin(), h.end());
    e.c1c3c2.insert(e.c1c3c2.end(), c.begin(), c.end());
    uint32_t bitlen = r.U32();
    e.pub = r.Take(bitlen / 8 * 2);
    if (r.U32() != 32)
        return false;
    e.enc_priv = r.Take(32);
    // The sizes are tested at the end because a failed read also shows up in done(). Only 256-bit
    // keys pass, so the callers can rely on a 64-byte point and a 32-byte enciphered scalar.
    return r.done() && n == 32 && bitlen == 256;
}
} // namespace

CardAnswer GmCos::ImportEcc(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    EccEnvelope e;
    bool ok = false;
    // The hardware version decides the field order. Before version 2 the enciphered private key
    // and the public point come ahead of the session key's ciphertext, and a fixed 1, 32 and 256
    // are expected in between.
    if (version_ >= 2) {
        r.U32(); // algorithm word
        ok = ParseEnvelopeNew(r, e);
    } else {
        ok = r.U32() == 1;
        e.sym = r.U32();
        e.bits = r.U32();
        ok = ok && r.U32() == 32;
        e.enc_priv = r.Take(32);
        e.pub = r.Take(64);
        ok = ok && r.U32() == 256;
        e.c1c3c2 = r.Take(e.bits / 8 * 2);
        Bytes h = r.Take(32);
        Bytes c = r.Take(r.U32());
        e.c1c3c2.insert(e.c1c3c2.end(), h.begin(), h.end());
        e.c1c3c2.insert(e.c1c3c2.end(), c.begin(), c.end());
        ok = ok && r.done() && e.bits == 256;
    }
    if (!ok)
        return Sw(0x6700);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    // The envelope is made for the container's SM2 signature key, so that key has to exist before
    // an exchange key can be imported.
    if (!c->sign || c->sign->rsa)
        return Sw(0x6A80);
    Bytes skey, d;
    if (!Sm2Decrypt(c->sign->key.get(), e.c1c3c2, skey) || !SymDecrypt(e.sym, skey, e.enc_priv, d))
        return Sw(0x6A80);
    crypto::PKey k = Sm2FromPrivate(d);
    OPENSSL_cleanse(d.data(), d.size());
    // Decryption without padding cannot notice a wrong session key, it only yields a different
    // scalar. Comparing the point derived from that scalar with the one sent catches this before
    // the key is stored.
    if (!k || crypto::Sm2Point(k.get()) != e.pub)
        return Sw(0x6A80);
    KeyPair kp;
    kp.key = std::move(k);
    kp.bits = 256;
    c->exch = std::move(kp);
    return Sw(kOk);
}

// RSA private key from its parts (big-endian).
crypto::PKey RsaFromParts(const std::vector<Bytes> &parts)
{
    // The order must match the order in which WriteRawKey collects the parts, since both are
    // paired by index. There are eight names, so parts may hold at most eight entries.
    static const char *const names[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder refers to the BIGNUMs until OSSL_PARAM_BLD_to_param runs, so they are kept here.
    // Growth of the vector moves only the owning pointers and not the numbers they point to.
    std::vector<Bn> bns;
    for (size_t i = 0; i < parts.size(); ++i) {
        bns.emplace_back(BN_bin2bn(parts[i].data(), int(parts[i].size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back().get());
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return crypto::PKey(key);
}

// The exchange key written in the clear: u32 bits, then by kind RSA
// public (0): n, e (4); RSA pair (1): n, e (4), d, p, q, dp, dq, qinv;
// SM2 public (0x80): X, Y; SM2 pair (0x81): the private key alone.
CardAnswer GmCos::WriteRawKey(Application *app, uint16_t cid, uint8_t kind, Reader &r)
{
    const uint32_t bits = r.U32();
    const size_t n = bits / 8;
    const bool rsa = kind <= 1;
    // The bit length is checked before the fields are read, because every field size below is
    // derived from it.
    if (rsa ? (bits != 1024 && bits != 2048 && bits != 4096) : bits != 256)
        return Sw(0x6A80);
    std::vector<Bytes> parts;
    if (rsa) {
        parts.push_back(r.Take(n));
        parts.push_back(r.Take(4));
        // For a 2048-bit pair the fields are 256 bytes of n, 4 of e, 256 of d and five of 128,
        // which makes 1156 bytes. done() then requires that exactly these were sent.
        if (kind == 1) {
            parts.push_back(r.Take(n));
            for (int i = 0; i < 5; ++i)
                parts.push_back(r.Take(n / 2));
        }
    } else {
        // A public key is the point of 64 bytes. A pair is only the 32-byte scalar, from which
        // Sm2FromPrivate derives the point.
        parts.push_back(r.Take(kind == 0x80 ? 2 * n : n));
    }
    if (!r.done())
        return Sw(0x6700);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    KeyPair kp;
    kp.rsa = rsa;
    kp.bits = bits;
    if (kind == 0)
        kp.key = RsaPublic(parts[0], parts[1]);
    else if (kind == 1)
        kp.key = RsaFromParts(parts);
    else if (kind == 0x80)
        kp.key = crypto::Sm2PublicFromPoint(parts[0]);
    else
        kp.key = Sm2FromPrivate(parts[0]);
    // The clear key parts are wiped once OpenSSL has its own copy. This comes before the null
    // check, so a rejected key is wiped as well.
    for (Bytes &b : parts)
        OPENSSL_cleanse(b.data(), b.size());
    if (!kp.key)
        return Sw(0x6A80);
    c->exch = std::move(kp);
    return Sw(kOk);
}

// 80 33 00 00 00 Lc EF L+12 A C 00 00 flags 02|82 u32 L fields
CardAnswer GmCos::ImportEnveloped(const Bytes &d)
{
    Reader r(d, 1);
    size_t inner = r.U16();
    if (!r.ok() || inner != r.left())
        return Sw(0x6700);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    uint16_t zero = r.U16();
    uint8_t flags = r.U8(), kind = r.U8();
    uint32_t len = r.U32();
    // Flags of zero mean that the key is sent in the clear, and WriteRawKey handles the rest,
    // including the container and PIN checks. It stores to the exchange slot.
    if (!zero && !flags && len == r.left() && (kind <= 1 || kind == 0x80 || kind == 0x81))
        return WriteRawKey(app, cid, kind, r);
    // An enveloped key needs bit 0 of the flags. Bit 2 selects the target: flags 01 write the
    // exchange slot and 05 the signature slot.
    if (zero || (kind != 0x02 && kind != 0x82) || !(flags & 1) || len != r.left())
        return Sw(0x6A86);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    bool as_sign = flags & 4;
    if (kind == 0x82) {
        EccEnvelope e;
        if (!ParseEnvelopeNew(r, e))
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        if (!UserOk(*app))
            return Sw(0x6982);
        // Unwraps with the signature key pair, or with the exchange key pair if there is no
        // signature key. This is a reference into the container, and the assignment at the end may
        // overwrite that very slot, so the key must not be used after it.
        const auto &wrap = c->sign ? c->sign : c->exch;
        Bytes skey, dd;
        if (!wrap || wrap->rsa || !Sm2Decrypt(wrap->key.get(), e.c1c3c2, skey) ||
            !SymDecrypt(e.sym, skey, e.enc_priv, dd))
            return Sw(0x6A80);
        crypto::PKey k = Sm2FromPrivate(dd);
        OPENSSL_cleanse(dd.data(), dd.size());
        // As in ImportEcc, the derived point is the only proof that the session key was right.
        if (!k || crypto::Sm2Point(k.get()) != e.pub)
            return Sw(0x6A80);
        KeyPair kp;
        kp.key = std::move(k);
        kp.bits = 256;
        (as_sign ? c->sign : c->exch) = std::move(kp);
        return Sw(kOk);
    }
    uint32_t code = r.U32();
    Bytes wrapped = r.Take(r.U32());
    uint32_t bits = r.U32();
    Bytes priv = r.Take(r.U32());
    if (!r.done())
        return Sw(0x6700);
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    const auto &wrap = c->sign ? c->sign : c->exch;
    Bytes skey, der;
    // Unwrap follows the type of the wrapping key, so an RSA private key can also arrive under an
    // SM2 key pair.
    if (!wrap || !CipherForCode(code) || !Unwrap(*wrap, wrapped, skey) ||
        !SymDecrypt(code, skey, priv, der))
        return Sw(0x6A80);
    Unpad(der, size_t(EVP_CIPHER_get_block_size(CipherForCode(code))));
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
    OPENSSL_cleanse(der.data(), der.size());
    if (!k || uint32_t(EVP_PKEY_get_bits(k)) != bits) {
        EVP_PKEY_free(k);
        return Sw(0x6A80);
    }
    KeyPair kp;
    kp.key.reset(k);
    kp.rsa = true;
    kp.bits = bits;
    (as_sign ? c->sign : c->exch) = std::move(kp);
    return Sw(kOk);
}

// ------------------------------------------------------------- signing

// 80 58 P1 hash ext A C data: P1 02 the padded block (raw private
// operation), P1 01 a digest the card pads (PKCS#1 v1.5 with DigestInfo).
CardAnswer GmCos::RsaSign(const Apdu &a)
{
    if (!Ext(a))
        return Sw(0x6700);
    if (a.p1 != 1 && a.p1 != 2)
        return Sw(0x6A86);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    Bytes data = r.Take(r.left());
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    // A container with an SM2 signature key is answered like one without any: 6A88, no suitable
    // key.
    if (!c->sign || !c->sign->rsa)
        return Sw(0x6A88);
    Bytes sig;
    if (a.p1 == 2) {
        // The raw operation works on one full block, so the data must be as long as the modulus,
        // 256 bytes for a 2048-bit key. Padding is the host's task in this form.
        if (data.size() != c->sign->bits / 8)
            return Sw(0x6700);
        if (!crypto::RsaRawPrivate(c->sign->key.get(), data, sig))
            return Sw(0x6A80);
        return Data(sig);
    }
    const EVP_MD *md = MdForByte(a.p2);
    if (!md)
        return Sw(0x6A86);
    // The data is a finished digest, so its length must fit the hash named in P2, for example 32
    // bytes for SHA-256.
    if (data.size() != size_t(EVP_MD_get_size(md)))
        return Sw(0x6700);
    PCtx ctx(EVP_PKEY_CTX_new(c->sign->key.get(), nullptr));
    size_t n = 0;
    // Setting the signature digest makes OpenSSL put the DigestInfo in front and then pad.
    // EVP_PKEY_sign does not hash, so the digest is not hashed a second time.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) <= 0)
        return Sw(0x6F00);
    sig.resize(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, data.data(), data.size()) <= 0)
        return Sw(0x6F00);
    sig.resize(n);
    return Data(sig);
}

// 80 74 02 00 ext A C digest; 80 74 01 00 ext A C u32 pl prefix data, signed
// over e = SM3(prefix || data).
CardAnswer GmCos::EccSign(const Apdu &a)
{
    if (a.p2 || !Ext(a))
        return Sw(0x6700);
    if (a.p1 != 1 && a.p1 != 2)
        return Sw(0x6A86);
    Reader r(a.data);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    Bytes e;
    if (a.p1 == 2) {
        e = r.Take(r.left());
        if (e.size() != 32)
            return Sw(0x6700);
    } else {
        // Only the prefix has a length, and the data is whatever follows. ok() is tested instead
        // of done() because bytes are still left at this point.
        Bytes m = r.Take(r.U32());
        if (!r.ok())
            return Sw(0x6700);
        Bytes rest = r.Take(r.left());
        m.insert(m.end(), rest.begin(), rest.end());
        e = crypto::Sm3(m);
    }
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    if (!c->sign || c->sign->rsa)
        return Sw(0x6A88);
    Bytes rs;
    if (!crypto::Sm2SignDigest(c->sign->key.get(), e, rs))
        return Sw(0x6F00);
    // The digest e is signed as it stands in both forms. If the signature is to cover an identity,
    // the host has to have included it in the digest or the prefix.
    return Data(EccSignatureAnswer(256, rs));
}

// 80 33 [00] Lc ED len(2) A C 00 flag u32 ... (RSA private operation, SM2
// decryption or SM2 signing with the key of the flag: 1 signature, 0 exchange).
CardAnswer GmCos::PrivateOp(const Bytes &d)
{
    Reader r(d, 1);
    size_t inner = r.U16();
    if (!r.ok() || inner != r.left())
        return Sw(0x6700);
    Application *app = AppById(r.U16());
    uint16_t cid = r.U16();
    uint8_t zero = r.U8(), flag = r.U8();
    if (!r.ok() || zero || flag > 1)
        return Sw(0x6A80);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    if (!c)
        return Sw(0x6A82);
    if (!UserOk(*app))
        return Sw(0x6982);
    // The flag chooses the slot: 1 signature, 0 exchange. The key type then decides how the rest
    // of the body is read.
    const auto &k = flag ? c->sign : c->exch;
    if (!k)
        return Sw(0x6A88);
    Bytes out;
    if (k->rsa) {
        Bytes data = r.Take(r.U32());
        if (!r.done())
            return Sw(0x6700);
        // The raw private operation needs a block exactly as long as the modulus. Unlike RsaSign,
        // the answer starts with a u32 length, so a 2048-bit key answers 260 bytes.
        if (data.size() != k->bits / 8)
            return Sw(0x6700);
        Bytes res;
        if (!crypto::RsaRawPrivate(k->key.get(), data, res))
            return Sw(0x6A80);
        PutU32(out, uint32_t(res.size()));
        out.insert(out.end(), res.begin(), res.end());
        return Data(out);
    }
    // SM2: decryption (u32 256, X, Y, HASH, u32 clen, cipher) or signing
    // (u32 pl, prefix, u32 dl, digest), told apart by the layout.
    Reader dec = r;
    // dec is a copy of the reader, so r still stands at the first field if this layout does not
    // fit. Decryption needs a first word of 256 and an exact end. A signing body with no prefix
    // starts with 0 and goes on to the code below.
    uint32_t w = dec.U32();
    Bytes c1 = dec.Take(64), h = dec.Take(32), cipher = dec.Take(dec.U32());
    if (w == 256 && dec.done()) {
        Bytes ct = c1;
        ct.insert(ct.end(), h.begin(), h.end());
        ct.insert(ct.end(), cipher.begin(), cipher.end());
        Bytes plain;
        if (!Sm2Decrypt(k->key.get(), ct, plain))
            return Sw(0x6A80);
        PutU32(out, uint32_t(plain.size()));
        out.insert(out.end(), plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        return Data(out);
    }
    Bytes prefix = r.Take(r.U32());
    Bytes digest = r.Take(r.U32());
    if (!r.done())
        return Sw(0x6700);
    Bytes e = digest;
    // With a prefix the signed value is SM3(prefix || digest), so the second field may have any
    // length. Without one it is signed as it is and must have exactly 32 bytes.
    if (!prefix.empty()) {
        Bytes m = prefix;
        m.insert(m.end(), digest.begin(), digest.end());
        e = crypto::Sm3(m);
    }
    if (e.size() != 32)
        return Sw(0x6700);
    Bytes rs;
    if (!crypto::Sm2SignDigest(k->key.get(), e, rs))
        return Sw(0x6F00);
    return Data(EccSignatureAnswer(32, rs));
}

// 80 5E P1 hash ext u32 bits, modulus, exponent, u32 dl, data, u16 sl, sig;
// 80 76 ext u32 n, X, Y, u32 dl, digest, r, s.
CardAnswer GmCos::ExtVerify(const Apdu &a)
{
    if (!Ext(a))
        return Sw(0x6700);
    if (a.ins == 0x76) {
        if (a.p1 || a.p2)
            return Sw(0x6A86);
        Reader r(a.data);
        uint32_t n = r.U32();
        // n is widened before it is doubled. In 32 bits 2 * 0x80000010 would wrap to 32 and look
        // like a small, valid size.
        Bytes xy = r.Take(2 * size_t(n));
        Bytes dg = r.Take(r.U32());
        Bytes rs = r.Take(2 * size_t(n));
        if (!r.done() || n != 32)
            return Sw(0x6700);
        crypto::PKey pub = crypto::Sm2PublicFromPoint(xy);
        if (!pub || dg.size() != 32)
            return Sw(0x6A80);
        // A signature that does not verify answers 6988, while an unusable point or digest answers
        // 6A80, so the host can tell the two apart.
        return Sw(crypto::Sm2VerifyDigest(pub.get(), dg, rs) ? kOk : 0x6988);
    }
    if (a.p1 != 1 && a.p1 != 2)
        return Sw(0x6A86);
    Reader r0(a.data);
    uint32_t bits = r0.U32();
    Bytes mod = r0.Take(bits / 8);
    if (!r0.ok() || mod.empty())
        return Sw(0x6700);
    // The exponent carries no length: it is what the other fields leave.
    for (size_t elen = 1; elen <= 8; ++elen) {
        // Each attempt starts from a copy placed after the modulus. With the exponent 00 01 00 01
        // and the data length 00 00 00 20, a guess of 1, 2 or 3 bytes reads a length of at least
        // 65536 and fails. A guess of 4 reads 32, and the signature then ends exactly at the end
        // of the body.
        Reader r = r0;
        Bytes e = r.Take(elen);
        Bytes data = r.Take(r.U32());
        Bytes sig = r.Take(r.U16());
        if (!r.done())
            continue;
        crypto::PKey pub = RsaPublic(mod, e);
        if (!pub)
            return Sw(0x6A80);
        if (a.p1 == 2) {
            Bytes block;
            // In raw form the host sends the whole padded block. The public operation must give
            // back the same bytes, and P2 is not looked at.
            bool ok = crypto::RsaRawPublic(pub.get(), sig, block) && block == data;
            return Sw(ok ? kOk : 0x6988);
        }
        const EVP_MD *md = MdForByte(a.p2);
        if (!md)
            return Sw(0x6A86);
        PCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
                  EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
        return Sw(ok ? kOk : 0x6988);
    }
    // No exponent length from 1 to 8 made the fields add up, so the body itself is malformed.
    return Sw(0x6700);
}

// 80 7A ext u32 n, X, Y, u32 l, data -> ECCCIPHERBLOB
CardAnswer GmCos::ExtEccEncrypt(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    uint32_t n = r.U32();
    Bytes xy = r.Take(2 * size_t(n));
    Bytes m = r.Take(r.U32());
    // Encryption uses only the public key in the command, so there is no container or PIN to
    // check. An empty message is refused as a length error.
    if (!r.done() || n != 32 || m.empty())
        return Sw(0x6700);
    crypto::PKey pub = crypto::Sm2PublicFromPoint(xy);
    Bytes ct;
    if (!pub || !crypto::Sm2Encrypt(pub.get(), m, ct))
        return Sw(0x6A80);
    return Data(CipherBlob(ct));
}

// ---------------------------------------------------------- session keys

// A session key held by the device itself, outside any application.
constexpr uint16_t kNoApp = 0xFFFF;

CardAnswer GmCos::SessionKeys(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    uint16_t appid = r.U16(), cid = r.U16();
    Application *app = AppById(appid);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    // Registers a key under a new id together with the application and container ids of the
    // command. The SessionKey is owned by the map from then on.
    auto store = [&](Bytes key, uint32_t code) {
        auto s = std::make_unique<SessionKey>();
        s->key = std::move(key);
        s->code = code;
        s->app = appid;
        s->cnt = cid;
        uint16_t id = NewSessionId();
        sessions_[id] = std::move(s);
        return id;
    };
    // An id alone is not enough: the application and container must be those given when the key
    // was stored. A mismatch looks the same as an unknown id.
    auto find = [&](uint16_t id) -> SessionKey * {
        auto it = sessions_.find(id);
        return it != sessions_.end() && it->second->app == appid && it->second->cnt == cid
                   ? it->second.get()
                   : nullptr;
    };
    switch (a.ins) {
    case 0x5A: { // A C code u32 bits modulus exp4 -> id(2) || wrapped
        uint32_t code = r.U32(), bits = r.U32();
        Bytes mod = r.Take(bits / 8), e = r.Take(4);
        if (!r.done() || mod.empty())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        size_t kl = KeyLenForCode(code);
        crypto::PKey pub = RsaPublic(mod, e);
        if (!kl || !pub)
            return Sw(0x6A80);
        Bytes key = crypto::Random(kl), wrapped;
        if (!crypto::RsaPkcs1Encrypt(pub.get(), key, wrapped))
            return Sw(0x6A80);
        // The key is stored only after wrapping has succeeded, so a failed command leaves no
        // session key whose id the host was not told.
        uint16_t id = store(key, code);
        Bytes out{uint8_t(id >> 8), uint8_t(id)};
        out.insert(out.end(), wrapped.begin(), wrapped.end());
        return Data(out);
    }
    case 0x5C: { // A C id bits modulus exponent(rest)
        uint16_t id = r.U16();
        uint32_t bits = r.U32();
        Bytes mod = r.Take(bits / 8);
        // The exponent takes the rest of the body, 1 to 8 bytes here, so there is nothing left for
        // done() to find and ok() is enough.
        Bytes e = r.Take(r.left());
        if (!r.ok() || mod.empty() || e.empty() || e.size() > 8)
            return Sw(0x6700);
        SessionKey *s = find(id);
        if (!s)
            return Sw(0x6A88);
        crypto::PKey pub = RsaPublic(mod, e);
        Bytes wrapped;
        if (!pub || !crypto::RsaPkcs1Encrypt(pub.get(), s->key, wrapped))
            return Sw(0x6A80);
        return Data(wrapped);
    }
    case 0x78: { // A C u32 bits X Y u32 code -> bits X Y HASH u32 len cipher id(2)
        uint32_t bits = r.U32();
        // bits / 4 is the size of both coordinates together: 256 bits give 64 bytes.
        Bytes xy = r.Take(bits / 4);
        uint32_t code = r.U32();
        if (!r.done() || bits != 256)
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        size_t kl = KeyLenForCode(code);
        crypto::PKey pub = crypto::Sm2PublicFromPoint(xy);
        if (!kl || !pub)
            return Sw(0x6A80);
        Bytes key = crypto::Random(kl), ct;
        if (!crypto::Sm2Encrypt(pub.get(), key, ct))
            return Sw(0x6A80);
        uint16_t id = store(key, code);
        Bytes out;
        PutU32(out, 256);
        // The first 96 bytes of ct are X, Y and HASH, and the cipher follows its length. The id
        // comes last, unlike in 5A where it comes first. A 16-byte key gives 4 + 96 + 4 + 16 + 2 =
        // 122 bytes.
        out.insert(out.end(), ct.begin(), ct.begin() + 96);
        PutU32(out, uint32_t(ct.size() - 96));
        out.insert(out.end(), ct.begin() + 96, ct.end());
        out.insert(out.end(), {uint8_t(id >> 8), uint8_t(id)});
        return Data(out);
    }
    case 0x80: { // A C id u32 n X Y -> ECCCIPHERBLOB
        uint16_t id = r.U16();
        uint32_t n = r.U32();
        Bytes xy = r.Take(2 * size_t(n));
        if (!r.done() || n != 32)
            return Sw(0x6700);
        // This command wraps a key that already exists for another receiver. The key stays stored
        // under the same id.
        SessionKey *s = find(id);
        if (!s)
            return Sw(0x6A88);
        crypto::PKey pub = crypto::Sm2PublicFromPoint(xy);
        Bytes ct;
        if (!pub || !crypto::Sm2Encrypt(pub.get(), s->key, ct))
            return Sw(0x6A80);
        return Data(CipherBlob(ct));
    }
    case 0xA0: { // A C code u32 l wrapped -> id (unwrapped by the exchange key)
        uint32_t code = r.U32();
        Bytes w = r.Take(r.U32());
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        // This case uses the container's private key and therefore needs the user PIN. The cases
        // above work with public keys only.
        if (!UserOk(*app))
            return Sw(0x6982);
        if (!c->exch)
            return Sw(0x6A88);
        Bytes key;
        // The unwrapped length must match the algorithm code, otherwise a later stream would run
        // with a key of the wrong size.
        if (!KeyLenForCode(code) || !Unwrap(*c->exch, w, key) || key.size() != KeyLenForCode(code))
            return Sw(0x6A80);
        uint16_t id = store(key, code);
        return Data({uint8_t(id >> 8), uint8_t(id)});
    }
    case 0xA2: { // A C code u16 kl key -> exactly 2 bytes
        uint32_t code = r.U32();
        Bytes key = r.Take(r.U16());
        if (!r.done())
            return Sw(0x6700);
        // The key arrives in the clear. kNoApp is accepted in place of an application, and the
        // container id is stored as given, so later commands must repeat the same pair of ids.
        if (!app && appid != kNoApp)
            return Sw(0x6A82);
        if (!KeyLenForCode(code) || key.size() != KeyLenForCode(code))
            return Sw(0x6A80);
        uint16_t id = store(key, code);
        return Data({uint8_t(id >> 8), uint8_t(id)});
    }
    default: { // 0xC4: A C id
        uint16_t id = r.U16();
        if (!r.done() || a.data.size() != 6)
            return Sw(0x6700);
        // find checks the owner before the erase, so a command that names another application or
        // container cannot delete the key.
        if (!find(id))
            return Sw(0x6A88);
        sessions_.erase(id);
        return Sw(kOk);
    }
    }
}

// 80 33 Lc F7 l+10(2) A C code u16 l key
CardAnswer GmCos::ImportSessionVendor(const Bytes &d)
{
    // Does the same as A2 in SessionKeys, but with an inner length in front. The fixed fields take
    // 10 bytes, so a 16-byte key gives an inner length of 26.
    Reader r(d, 1);
    size_t inner = r.U16();
    if (!r.ok() || inner != r.left())
        return Sw(0x6700);
    uint16_t appid = r.U16(), cid = r.U16();
    uint32_t code = r.U32();
    Bytes key = r.Take(r.U16());
    if (!r.done())
        return Sw(0x6700);
    if (!AppById(appid) && appid != kNoApp)
        return Sw(0x6A82);
    if (!KeyLenForCode(code) || key.size() != KeyLenForCode(code))
        return Sw(0x6A80);
    auto s = std::make_unique<SessionKey>();
    s->key = key;
    s->code = code;
    s->app = appid;
    s->cnt = cid;
    uint16_t id = NewSessionId();
    sessions_[id] = std::move(s);
    return Data({uint8_t(id >> 8), uint8_t(id)});
}

// ------------------------------------------------------------- streams

CardAnswer GmCos::Streams(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    uint16_t appid = r.U16(), cid = r.U16(), id = r.U16();
    // The lookup uses the id read above even when the body was too short. Nothing is dereferenced
    // until ok() and the owner have been checked.
    auto it = sessions_.find(id);
    if (!r.ok())
        return Sw(0x6700);
    if (it == sessions_.end() || it->second->app != appid || it->second->cnt != cid)
        return Sw(0x6A88);
    SessionKey &s = *it->second;
    bool init = a.ins == 0xA4 || a.ins == 0xAC || a.ins == 0xBC;
    if (init) {
        uint32_t code = r.U32();
        Bytes iv = r.Take(r.U16());
        uint32_t pad = r.U32(), zero = r.U32();
        if (!r.done())
            return Sw(0x6700);
        const EVP_CIPHER *cipher = CipherForCode(code);
        bool mac = a.ins == 0xBC;
        // The code of the stream may differ from the one stored with the key as long as the key
        // length is the same, so one 16-byte SM4 key can run in ECB and then in CBC. Mode 10 is
        // accepted only for MAC, and MAC accepts no other mode.
        if (!cipher || pad > 1 || zero || KeyLenForCode(code) != s.key.size() ||
            ((code & 0xFF) == 0x10) != mac)
            return Sw(0x6A80);
        size_t ivlen = size_t(EVP_CIPHER_get_iv_length(cipher));
        if (iv.size() < ivlen)
            return Sw(0x6A80);
        // A longer IV is cut to what the cipher uses. In ECB that is 0 bytes, so any IV sent is
        // ignored.
        iv.resize(ivlen);
        // A new initialisation replaces a stream that is still running on this key, and its
        // buffered data is dropped.
        if (s.ctx)
            EVP_CIPHER_CTX_free(s.ctx);
        s.ctx = EVP_CIPHER_CTX_new();
        s.op = a.ins == 0xA4 ? 1 : a.ins == 0xAC ? 2 : 3;
        s.padding = pad == 1;
        s.pending.clear();
        s.iv = iv;
        // A MAC runs the cipher in the encrypting direction. OpenSSL's padding stays off for it,
        // because the final step below adds the 80 00 padding itself.
        bool ok = EVP_CipherInit_ex(s.ctx, cipher, nullptr, s.key.data(),
                                    ivlen ? iv.data() : nullptr, s.op == 2 ? 0 : 1) == 1 &&
                  EVP_CIPHER_CTX_set_padding(s.ctx, s.op != 3 && s.padding ? 1 : 0) == 1;
        if (!ok)
            return Sw(0x6F00);
        return Sw(kOk);
    }
    Bytes data = r.Take(r.left());
    // Instructions up to AA belong to encryption, up to B2 to decryption and higher ones to the
    // MAC. They must match the operation that was started, otherwise the answer is 6985.
    int want = a.ins <= 0xAA ? 1 : a.ins <= 0xB2 ? 2 : 3;
    if (s.op != want || !s.ctx)
        return Sw(0x6985);
    bool final = a.ins == 0xA6 || a.ins == 0xAA || a.ins == 0xAE || a.ins == 0xB2 ||
                 a.ins == 0xBE || a.ins == 0xC2;
    if (s.op == 3) {
        // CBC-MAC: padding 1 adds 80 00..; without it the data must be whole blocks.
        s.pending.insert(s.pending.end(), data.begin(), data.end());
        // MAC input is only collected until the final command, so the steps before it answer a
        // bare 9000.
        if (!final)
            return Sw(kOk);
        size_t bs = size_t(EVP_CIPHER_CTX_get_block_size(s.ctx));
        // With padding there is at least one added byte: in a 16-byte block cipher, 20 bytes grow
        // to 32, and 16 bytes also grow to 32.
        if (s.padding) {
            s.pending.push_back(0x80);
            while (s.pending.size() % bs)
                s.pending.push_back(0);
        }
        if (s.pending.empty() || s.pending.size() % bs) {
            s.op = 0;
            return Sw(0x6A80);
        }
        Bytes out(s.pending.size() + bs);
        int n = 0;
        bool ok =
            EVP_CipherUpdate(s.ctx, out.data(), &n, s.pending.data(), int(s.pending.size())) == 1;
        s.op = 0;
        s.pending.clear();
        if (!ok || n < int(bs))
            return Sw(0x6F00);
        // The MAC is the last cipher block at its full length, since CBC chaining makes that block
        // depend on the whole input.
        return Data(Bytes(out.begin() + n - bs, out.begin() + n));
    }
    // The extra room is for a block that OpenSSL held back from an earlier call and releases in
    // this one, or in the final step.
    Bytes out(data.size() + 64);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherUpdate(s.ctx, out.data(), &n1, data.data(), int(data.size())) == 1;
    if (ok && final) {
        ok = EVP_CipherFinal_ex(s.ctx, out.data() + n1, &n2) == 1;
        // The stream is over after the final step, so more data needs a new initialisation. An
        // error below ends it in the same way.
        s.op = 0;
    }
    if (!ok) {
        s.op = 0;
        return Sw(0x6A80);
    }
    out.resize(size_t(n1 + n2));
    return Data(out);
}

// -------------------------------------------------------------- digest

CardAnswer GmCos::Digest(const Apdu &a)
{
    if (a.ins == 0xB4) {
        if (a.p1 || !a.extended)
            return Sw(0x6700);
        const EVP_MD *md = MdForByte(a.p2);
        if (!md)
            return Sw(0x6A86);
        Bytes za;
        // For SM3 the body must hold a public key and an identifier, and their Z is hashed ahead
        // of the message. The other hashes accept no body at all.
        if (a.p2 == 1) { // SM3 with Z of the key and identifier
            Reader r(a.data);
            uint32_t n = r.U32();
            Bytes xy = r.Take(2 * size_t(n));
            Bytes id = r.Take(r.U32());
            if (!r.done() || n != 32)
                return Sw(0x6700);
            za = Za(id, xy);
        } else if (!a.data.empty()) {
            return Sw(0x6700);
        }
        // The card has a single digest stream, not one per application. Starting a new one
        // discards the old one whatever its state.
        if (md_)
            EVP_MD_CTX_free(md_);
        md_ = EVP_MD_CTX_new();
        if (!md_ || EVP_DigestInit_ex(md_, md, nullptr) != 1 ||
            (!za.empty() && EVP_DigestUpdate(md_, za.data(), za.size()) != 1))
            return Sw(0x6F00);
        return Sw(kOk);
    }
    if (a.p1 || a.p2 || !a.extended)
        return Sw(0x6700);
    if (!md_)
        return Sw(0x6985);
    // B6 and B8 have to bring data. The remaining final command may come with an empty body, when
    // earlier updates already delivered the message.
    if ((a.ins == 0xB6 || a.ins == 0xB8) && a.data.empty())
        return Sw(0x6700);
    if (!a.data.empty() && EVP_DigestUpdate(md_, a.data.data(), a.data.size()) != 1)
        return Sw(0x6F00);
    // B8 stops after the update. B6 and the final command go on to the result, so B4 followed by
    // B6 hashes a message in one step.
    if (a.ins == 0xB8)
        return Sw(kOk);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    bool ok = EVP_DigestFinal_ex(md_, out.data(), &n) == 1;
    // The context is dropped even when finishing fails. The next update then answers 6985 until B4
    // starts a new digest.
    EVP_MD_CTX_free(md_);
    md_ = nullptr;
    if (!ok)
        return Sw(0x6F00);
    out.resize(n);
    return Data(out);
}

// ----------------------------------------------------------- agreement

CardAnswer GmCos::Agreement(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    uint16_t appid = r.U16(), cid = r.U16();
    Application *app = AppById(appid);
    Container *c = app ? Cnt(*app, cid) : nullptr;
    // Reads a bit length and the point after it. A size other than 256 gives an empty vector,
    // which the callers report as 6700 once the whole body has been read.
    auto point = [&]() {
        uint32_t bits = r.U32();
        Bytes xy = r.Take(bits / 4);
        return bits == 256 ? xy : Bytes{};
    };
    // Prefers the exchange key pair and takes the signature key pair only if there is none. An RSA
    // exchange key gives null and does not fall back to an SM2 signature key.
    auto own_key = [&]() -> const KeyPair * {
        if (!c)
            return nullptr;
        const auto &k = c->exch ? c->exch : c->sign;
        return k && !k->rsa ? &*k : nullptr;
    };
    auto new_session = [&](const Bytes &key, uint32_t code) {
        auto s = std::make_unique<SessionKey>();
        s->key = key;
        s->code = code;
        s->app = appid;
        s->cnt = cid;
        uint16_t id = NewSessionId();
        sessions_[id] = std::move(s);
        return id;
    };
    // An empty identifier stands for the GM/T 0009 default one.
    auto ident = [](Bytes id) {
        if (id.empty()) {
            const char *def = "1234567812345678";
            id.assign(def, def + 16);
        }
        return id;
    };
    if (a.ins == 0x82) { // A C code u32 il id -> bits X Y agreeId
        uint32_t code = r.U32();
        Bytes id = r.Take(r.U32());
        if (!r.done())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        if (!own_key())
            return Sw(0x6A88);
        if (!KeyLenForCode(code))
            return Sw(0x6A80);
        // The initiator's temporary key, code and identifier are kept until command 86 arrives
        // with the responder's values. That command does not send the code or own identifier
        // again.
        Agree ag;
        ag.eph.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ag.app = appid;
        ag.cnt = cid;
        ag.code = code;
        ag.id = ident(id);
        if (!ag.eph)
            return Sw(0x6F00);
        Bytes out;
        PutU32(out, 256);
        Bytes xy = crypto::Sm2Point(ag.eph.get());
        out.insert(out.end(), xy.begin(), xy.end());
        uint32_t agree_id = next_agree_++;
        PutU32(out, agree_id);
        // Stored as the last step, after the temporary key has been generated. The answer is 72
        // bytes: 256, the point and the agreement id.
        agreements_[agree_id] = std::move(ag);
        return Data(out);
    }
    if (a.ins == 0x84) { // responder: code, sponsor key, sponsor temp, own id, sponsor id
        uint32_t code = r.U32();
        Bytes pa = point(), ra = point();
        Bytes id_own = r.Take(r.U32());
        Bytes id_other = r.Take(r.U32());
        if (!r.done() || pa.empty() || ra.empty())
            return Sw(0x6700);
        if (!c)
            return Sw(0x6A82);
        const KeyPair *k = own_key();
        if (!k)
            return Sw(0x6A88);
        size_t kl = KeyLenForCode(code);
        if (!kl)
            return Sw(0x6A80);
        crypto::PKey eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Bytes v;
        if (!eph || !Sm2Shared(k->key.get(), eph.get(), pa, ra, v))
            return Sw(0x6A80);
        Bytes z = v;
        // The key derivation takes x || y of the shared point, then the initiator's Z, then the
        // responder's. On this side the initiator is the other party, so id_other comes first.
        // Swapping the two would give each side a different key.
        Bytes zA = Za(ident(id_other), pa), zB = Za(ident(id_own), crypto::Sm2Point(k->key.get()));
        z.insert(z.end(), zA.begin(), zA.end());
        z.insert(z.end(), zB.begin(), zB.end());
        uint16_t sid = new_session(Sm3Kdf(z, kl), code);
        Bytes out;
        PutU32(out, 256);
        Bytes xy = crypto::Sm2Point(eph.get());
        out.insert(out.end(), xy.begin(), xy.end());
        // The session id has 16 bits but is sent as a u32, here and in the answer to command 86.
        PutU32(out, sid);
        return Data(out);
    }
    // 0x86 initiator: agreeId, responder key, responder temp, u32 l2, responder id
    uint32_t agree_id = r.U32();
    Bytes pb = point(), rb = point();
    Bytes id_other = r.Take(r.U32());
    if (!r.done() || pb.empty() || rb.empty())
        return Sw(0x6700);
    auto it = agreements_.find(agree_id);
    if (it == agreements_.end() || it->second.app != appid || it->second.cnt != cid)
        return Sw(0x6A88);
    const KeyPair *k = own_key();
    if (!k)
        return Sw(0x6A88);
    // An agreement can be used once. It is removed before the computation, so a failed attempt
    // uses it up and the host has to start again with 82.
    Agree ag = std::move(it->second);
    agreements_.erase(it);
    Bytes u;
    if (!Sm2Shared(k->key.get(), ag.eph.get(), pb, rb, u))
        return Sw(0x6A80);
    Bytes z = u;
    // This side is the initiator, so its own Z goes first, which gives the same order as in
    // command 84. ag.id already holds the default identifier if none was sent.
    Bytes zA = Za(ag.id, crypto::Sm2Point(k->key.get())), zB = Za(ident(id_other), pb);
    z.insert(z.end(), zA.begin(), zA.end());
    z.insert(z.end(), zB.begin(), zB.end());
    // The key length follows from the code stored by command 82, which was checked there, so it
    // cannot be 0 here.
    uint16_t sid = new_session(Sm3Kdf(z, KeyLenForCode(ag.code)), ag.code);
    Bytes out;
    PutU32(out, sid);
    return Data(out);
}

} // namespace simkey::gm
