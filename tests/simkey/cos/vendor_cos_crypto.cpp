// "vendor" card OS: keys, signing, decryption, hash and cipher streams, SM2
// key agreement and the device signature. OpenSSL EVP throughout (BN and EC
// for the SM2 point arithmetic that EVP does not offer).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "embedded_keys.h"
#include "vendor_cos.h"

namespace simkey {
namespace vcos {
namespace {

// These deleters let std::unique_ptr own OpenSSL objects, so the early returns in this code
// release what was allocated without a cleanup path. unique_ptr does not call the deleter for a
// null pointer, so a failed allocation needs no special case at scope end.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct PCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, PCtxFree>;

// Reads b as a big-endian unsigned number. Leading zero bytes do not change the value, so
// fixed-width key parts can be passed in as they stand.
Bn BnFrom(const Bytes &b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Writes b big-endian into exactly len bytes, padded with zeros on the left, so that fields keep
// fixed offsets. The exponent 65537 with len 4 becomes 00 01 00 01. A value that needs more than
// len bytes gives an empty vector.
Bytes BnTo(const BIGNUM *b, size_t len)
{
    Bytes out(len);
    if (BN_bn2binpad(b, out.data(), static_cast<int>(len)) < 0)
        out.clear();
    return out;
}

Bn BnParam(EVP_PKEY *k, const char *name)
{
    // b starts null so that OpenSSL allocates the number, which the returned Bn then owns. If the
    // key has no such parameter, b stays null and so does the result.
    BIGNUM *b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    return Bn(b);
}

const EC_GROUP *Sm2Group()
{
    // Built on the first call and shared until the program ends. Callers borrow the pointer and
    // must not free it.
    static std::unique_ptr<EC_GROUP, GroupFree> g(EC_GROUP_new_by_curve_name(NID_sm2));
    return g.get();
}

// a is a copy, so the caller's vector stays as it was and calls can be nested to join three or
// more parts.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool IsRsa(EVP_PKEY *k) { return EVP_PKEY_is_a(k, "RSA"); }

// The modulus length in bytes, 128 for a 1024-bit key. Signature blocks, wrapped keys and
// ciphertexts are all measured against it.
size_t RsaBytes(EVP_PKEY *k) { return static_cast<size_t>(EVP_PKEY_get_size(k)); }

// Public-key answer and key file layouts.
Bytes PublicLayout(EVP_PKEY *k)
{
    // RSA form: tag 02, the modulus length n in two bytes, 00, the modulus and a four-byte
    // exponent, 8 + n bytes in all. A 1024-bit key starts 02 00 80 00 and takes 136 bytes.
    // Attestation recomputes this length from the header, so both must change together.
    if (IsRsa(k)) {
        size_t n = RsaBytes(k);
        Bytes out{0x02};
        Put16(out, static_cast<uint32_t>(n));
        out.push_back(0x00);
        Bytes mod = BnTo(BnParam(k, OSSL_PKEY_PARAM_RSA_N).get(), n);
        out.insert(out.end(), mod.begin(), mod.end());
        Bytes e = BnTo(BnParam(k, OSSL_PKEY_PARAM_RSA_E).get(), 4);
        out.insert(out.end(), e.begin(), e.end());
        return out;
    }
    // SM2 form: bytes 1 and 2 give the size in bits (01 00 is 256), where the RSA form gives
    // bytes, and byte 3 is 01 where RSA has 00. With X || Y behind the header the layout takes 68
    // bytes.
    Bytes out{0x00, 0x01, 0x00, 0x01};
    Bytes xy = crypto::Sm2Point(k);
    out.insert(out.end(), xy.begin(), xy.end());
    return out;
}

Bytes PrivateLayout(EVP_PKEY *k)
{
    // PrivateKey recognises this form by 85 in byte 0 and 00 in byte 3. The private exponent is
    // not stored, because RsaFromCrt can derive it. The layout takes 4 + 5 * n/2 bytes, 324 for a
    // 1024-bit key.
    if (IsRsa(k)) {
        size_t n = RsaBytes(k);
        Bytes out{0x85};
        Put16(out, static_cast<uint32_t>(n));
        out.push_back(0x00);
        // The order p, q, dp, dq, qinv is fixed: RsaFromCrt picks the parts by position, so a swap
        // here would rebuild a wrong key.
        for (const char *p : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                              OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                              OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            Bytes part = BnTo(BnParam(k, p).get(), n / 2);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    // Four header bytes and d padded to 32 bytes make 36, the least that PrivateKey accepts for an
    // SM2 file.
    Bytes out{0x80, 0x01, 0x00, 0x01};
    Bytes d = BnTo(BnParam(k, OSSL_PKEY_PARAM_PRIV_KEY).get(), 32);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// Turns the pushed parameters into a key pair. The caller still owns bld and frees it; the numbers
// and buffers pushed into it must live until this call has converted them. When a step here fails,
// key stays null and the caller gets an empty PKey.
crypto::PKey FromParams(const char *type, OSSL_PARAM_BLD *bld)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    return crypto::PKey(key);
}

// The card file holds d alone, so the public point is computed as d * G before the key is built. A
// null result means that d cannot be used.
crypto::PKey Sm2FromPrivate(const Bytes &d32)
{
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    Bn d = BnFrom(d32);
    Point pub(EC_POINT_new(Sm2Group()));
    // d = 0 would give the point at infinity, which is no public key. With the last two point
    // arguments null, EC_POINT_mul computes just d * G.
    if (!d || BN_is_zero(d.get()) ||
        !EC_POINT_mul(Sm2Group(), pub.get(), d.get(), nullptr, nullptr, bctx.get()))
        return nullptr;
    Bytes oct(65);
    // An ordinary point encodes as 04 || X || Y, 65 bytes. The point at infinity encodes as a
    // single byte, so the length test also rejects a d that is a multiple of the group order.
    if (EC_POINT_point2oct(Sm2Group(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, oct.data(), 65,
                           bctx.get()) != 65)
        return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
    crypto::PKey k = FromParams("SM2", bld);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// RSA from its CRT parts: n = pq, e = dp^-1 mod (p - 1), d = e^-1 mod (p-1)(q-1).
crypto::PKey RsaFromCrt(const Bytes &file, size_t n)
{
    size_t h = n / 2;
    // file is the private layout with its four header bytes. A longer file is accepted, since a
    // card file may be larger than the key stored in it and ends in zeros then.
    if (file.size() < 4 + 5 * h)
        return nullptr;
    std::vector<Bn> part;
    // Part i covers h bytes from offset 4 + i * h. For n = 128, h is 64, so p starts at 4, q at 68
    // and dp at 132.
    for (int i = 0; i < 5; ++i)
        part.push_back(BnFrom(Bytes(file.begin() + 4 + i * h, file.begin() + 4 + (i + 1) * h)));
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    Bn mod(BN_new()), p1(BN_dup(part[0].get())), q1(BN_dup(part[1].get())), phi(BN_new());
    Bn e(BN_new()), d(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    // With p = 5, q = 11 and dp = 3: n = 55, phi = 4 * 10 = 40, e = 3^-1 mod 4 = 3 and d = 3^-1
    // mod 40 = 27. Since e comes out reduced mod p - 1, the method relies on a public exponent
    // smaller than p - 1. A missing inverse, as with parts that do not belong together, ends in
    // null.
    if (!BN_mul(mod.get(), part[0].get(), part[1].get(), bctx.get()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), bctx.get()) ||
        !BN_mod_inverse(e.get(), part[2].get(), p1.get(), bctx.get()) ||
        !BN_mod_inverse(d.get(), e.get(), phi.get(), bctx.get()))
        return nullptr;
    // The CRT values go in next to n, e and d, so the key built from them can be written back by
    // PrivateLayout, which reads exactly those five.
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, mod.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, part[0].get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, part[1].get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, part[2].get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, part[3].get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, part[4].get());
    crypto::PKey k = FromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// DigestInfo prefixes of the RSA signature codes, with the value length.
bool RsaCode(uint8_t code, Bytes &prefix, size_t &len)
{
    bool ok = true;
    switch (code) {
    case 0:
        prefix = HexToBytes("3021300906052B0E03021A05000414", ok);
        len = 20;
        return true;
    case 1:
        prefix = HexToBytes("3031300D060960864801650304020105000420", ok);
        len = 32;
        return true;
    case 2:
        prefix = HexToBytes("3041300D060960864801650304020205000430", ok);
        len = 48;
        return true;
    case 3:
        prefix = HexToBytes("3051300D060960864801650304020305000440", ok);
        len = 64;
        return true;
    case 4:
        prefix = HexToBytes("3020300C06082A864886F70D020505000410", ok);
        len = 16;
        return true;
    // 36 bytes is MD5 (16) followed by SHA-1 (20), signed without a DigestInfo. DisplayDigest
    // builds the same pair for this code.
    case 5:
        prefix.clear();
        len = 36;
        return true;
    case 0x7F:
        prefix.clear();
        len = 0; // any length that fits
        return true;
    default:
        return false;
    }
}

// Card hash codes: C0 MD5, C1 SHA-1, C2 SHA-256, C3 SHA-384, C4 SHA-512, C5 SM3.
const EVP_MD *HashOf(uint8_t code)
{
    switch (code) {
    case 0xC0:
        return EVP_md5();
    case 0xC1:
        return EVP_sha1();
    case 0xC2:
        return EVP_sha256();
    case 0xC3:
        return EVP_sha384();
    case 0xC4:
        return EVP_sha512();
    case 0xC5:
        return EVP_sm3();
    default:
        return nullptr;
    }
}

// Card cipher codes: key length, block length, ECB and CBC ciphers.
struct CipherInfo {
    size_t key = 0, block = 0;
    const EVP_CIPHER *ecb = nullptr, *cbc = nullptr;
    // Set when the 8-byte key has to be repeated to 16 bytes for the two-key EDE cipher. With both
    // halves equal, encrypt-decrypt-encrypt collapses to one DES operation.
    bool single_des = false;
};

// Fills ci when it returns true and leaves it as it was for an unknown code, so callers must look
// at the result first.
bool CipherOf(uint8_t code, CipherInfo &ci)
{
    switch (code) {
    // Single DES borrows the two-key triple DES ciphers and differs from code 0 in the key length
    // and the flag.
    case 1:
        ci = {8, 8, EVP_des_ede_ecb(), EVP_des_ede_cbc(), true};
        return true;
    case 0:
        ci = {16, 8, EVP_des_ede_ecb(), EVP_des_ede_cbc(), false};
        return true;
    case 2:
        ci = {24, 8, EVP_des_ede3_ecb(), EVP_des_ede3_cbc(), false};
        return true;
    case 5:
        ci = {16, 16, EVP_aes_128_ecb(), EVP_aes_128_cbc(), false};
        return true;
    case 6:
        ci = {24, 16, EVP_aes_192_ecb(), EVP_aes_192_cbc(), false};
        return true;
    case 7:
        ci = {32, 16, EVP_aes_256_ecb(), EVP_aes_256_cbc(), false};
        return true;
    case 8:
        ci = {16, 16, EVP_sm4_ecb(), EVP_sm4_cbc(), false};
        return true;
    default:
        return false; // SSF33 (3) and SM1 (4) are not public algorithms
    }
}

// One-shot ECB without padding. in must be a whole number of cipher blocks, otherwise the final
// step fails and the result is empty. EVP takes the key as a bare pointer, so key must hold at
// least as many bytes as the cipher reads.
Bytes EvpEcb(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &in)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (!EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), nullptr, enc ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2))
        return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// SM2 helpers over the recommended curve.
Bytes Za(const Bytes &id, const Bytes &xy)
{
    static const Bytes ab = [] {
        bool ok = true;
        return HexToBytes("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
                          ok);
    }();
    // The hash input starts with the id length in bits, as two big-endian bytes: a 16-byte id
    // gives 128 and so 00 80. After it come the id, the fixed curve constants and the public
    // point, which ties the result to both user and key.
    size_t bits = id.size() * 8;
    Bytes in{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    in.insert(in.end(), ab.begin(), ab.end());
    in.insert(in.end(), xy.begin(), xy.end());
    return HashBy(EVP_sm3(), in);
}

// Takes a raw X || Y of 64 bytes and puts the 04 in front that OpenSSL wants for an uncompressed
// point. A point off the curve gives null, so callers must test the result before they multiply it
// by a private scalar.
Point PointFrom(const Bytes &xy, BN_CTX *bctx)
{
    if (xy.size() != 64)
        return nullptr;
    Bytes oct{0x04};
    oct.insert(oct.end(), xy.begin(), xy.end());
    Point p(EC_POINT_new(Sm2Group()));
    if (!EC_POINT_oct2point(Sm2Group(), p.get(), oct.data(), oct.size(), bctx) ||
        EC_POINT_is_on_curve(Sm2Group(), p.get(), bctx) != 1)
        return nullptr;
    return p;
}

// The reverse of PointFrom: the leading 04 is dropped and 64 bytes are left. The point at infinity
// has no such form and comes back as an empty vector.
Bytes PointTo(const EC_POINT *p, BN_CTX *bctx)
{
    Bytes oct(65);
    if (EC_POINT_point2oct(Sm2Group(), p, POINT_CONVERSION_UNCOMPRESSED, oct.data(), 65, bctx) !=
        65)
        return {};
    return Bytes(oct.begin() + 1, oct.end());
}

// SM3 over z and a 32-bit big-endian counter that starts at 1, repeated until len bytes exist,
// then cut. A 16-byte key takes the first half of one 32-byte hash; 40 bytes would need two
// rounds. Sm2DecryptPart produces the same stream piecemeal, so the two must agree on counter
// order and start.
Bytes Kdf(const Bytes &z, size_t len)
{
    Bytes out;
    for (uint32_t ct = 1; out.size() < len; ++ct) {
        Bytes in = z;
        for (int s = 24; s >= 0; s -= 8)
            in.push_back(static_cast<uint8_t>(ct >> s));
        Bytes h = HashBy(EVP_sm3(), in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

// x̄ = 2^127 + (x mod 2^127) of a point's X coordinate.
Bn XBar(const Bytes &xy)
{
    // The first 32 bytes of X || Y are X, so xy must hold at least that much.
    Bytes x(xy.begin(), xy.begin() + 32);
    Bn v = BnFrom(x);
    BN_mask_bits(v.get(), 127);
    BN_set_bit(v.get(), 127);
    return v;
}

// The shared point of the SM2 key exchange: (d + x̄own * r) * (P + x̄peer * R).
Bytes Sm2Shared(EVP_PKEY *own, EVP_PKEY *temp, const Bytes &peer_pub, const Bytes &peer_temp)
{
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    Point p = PointFrom(peer_pub, bctx.get()), r = PointFrom(peer_temp, bctx.get());
    // This test also guards XBar below, which slices peer_temp without looking at its size:
    // PointFrom has accepted 64 bytes by then.
    if (!p || !r)
        return {};
    Bn order(BN_new());
    EC_GROUP_get_order(Sm2Group(), order.get(), bctx.get());
    Bn d = BnParam(own, OSSL_PKEY_PARAM_PRIV_KEY), rr = BnParam(temp, OSSL_PKEY_PARAM_PRIV_KEY);
    Bn xo = XBar(crypto::Sm2Point(temp)), xp = XBar(peer_temp);
    Bn t(BN_new());
    // t = x̄own * r + d modulo the group order. Working modulo the order leaves the product with a
    // curve point unchanged.
    if (!BN_mod_mul(t.get(), xo.get(), rr.get(), order.get(), bctx.get()) ||
        !BN_mod_add(t.get(), t.get(), d.get(), order.get(), bctx.get()))
        return {};
    Point sum(EC_POINT_new(Sm2Group())), v(EC_POINT_new(Sm2Group()));
    // sum becomes x̄peer * R, then P is added in place, and v = t * sum is the shared point. The
    // point at infinity is refused because it has no coordinates to derive a key from.
    if (!EC_POINT_mul(Sm2Group(), sum.get(), nullptr, r.get(), xp.get(), bctx.get()) ||
        !EC_POINT_add(Sm2Group(), sum.get(), sum.get(), p.get(), bctx.get()) ||
        !EC_POINT_mul(Sm2Group(), v.get(), nullptr, sum.get(), t.get(), bctx.get()) ||
        EC_POINT_is_at_infinity(Sm2Group(), v.get()))
        return {};
    return PointTo(v.get(), bctx.get());
}

// Zero means that the cipher code is unknown, which Agreement uses as its validity test. Code 8
// (SM4) gives 16 and code 7 (AES-256) gives 32.
size_t AgreedKeyLength(uint8_t code)
{
    CipherInfo ci;
    return CipherOf(code, ci) ? ci.key : 0;
}

// Reads "tag len(1) value" at pos.
bool Tlv1(const Bytes &d, size_t &pos, uint8_t tag, Bytes &value)
{
    if (pos + 2 > d.size() || d[pos] != tag || pos + 2 + d[pos + 1] > d.size())
        return false;
    value.assign(d.begin() + static_cast<long>(pos + 2),
                 d.begin() + static_cast<long>(pos + 2 + d[pos + 1]));
    pos += 2 + d[pos + 1];
    return true;
}

// As Tlv1, but with a two-byte big-endian length for values over 255 bytes: C1 05 00 announces
// 1280 bytes.
bool Tlv2(const Bytes &d, size_t &pos, uint8_t tag, Bytes &value)
{
    if (pos + 3 > d.size() || d[pos] != tag)
        return false;
    size_t n = Get16(d, pos + 1);
    if (pos + 3 + n > d.size())
        return false;
    value.assign(d.begin() + static_cast<long>(pos + 3),
                 d.begin() + static_cast<long>(pos + 3 + n));
    pos += 3 + n;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Helpers shared with the other files.

Bytes HashBy(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr))
        return {};
    out.resize(n);
    return out;
}

// Two-key triple DES, with K1 used again as the third key. in must be a multiple of 8 bytes, or
// the result is empty.
Bytes Tdes2Ecb(bool enc, const Bytes &key16, const Bytes &in)
{
    return EvpEcb(EVP_des_ede_ecb(), enc, key16, in);
}

// The block is 16 bytes here; input of another granularity gives an empty result.
Bytes Sm4Ecb(bool enc, const Bytes &key, const Bytes &in)
{
    return EvpEcb(EVP_sm4_ecb(), enc, key, in);
}

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2: single-DES CBC over
// the padded data, the last block through two-key triple DES.
Bytes RetailMac(const Bytes &key16, const Bytes &iv8, const Bytes &data)
{
    Bytes k1(key16.begin(), key16.begin() + 8);
    k1.insert(k1.end(), key16.begin(), key16.begin() + 8); // EDE with K1 = K2 is DES
    Bytes padded = data;
    padded.push_back(0x80);
    // The 80 byte is added even to data that already fills its blocks, so 8 bytes grow to 16 and 5
    // bytes end in 80 00 00. Without it, data with and without trailing zeros would share a MAC.
    while (padded.size() % 8)
        padded.push_back(0);
    Bytes h(iv8.begin(), iv8.begin() + 8);
    // CBC by hand: h holds the previous cipher block, starting with iv8. The last block goes
    // through E(K1), D(K2), E(K1), and since its first step is the plain DES of the earlier
    // rounds, this equals the single-DES chain followed by the two extra steps of algorithm 3.
    for (size_t off = 0; off < padded.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            h[i] ^= padded[off + i];
        h = off + 8 < padded.size() ? EvpEcb(EVP_des_ede_ecb(), true, k1, h)
                                    : EvpEcb(EVP_des_ede_ecb(), true, key16, h);
    }
    return h;
}

// Accepts both letter cases, no separators and no 0x prefix. An odd length gives no bytes at all,
// and a wrong character stops the loop with the bytes so far still in the result, so callers must
// go by ok and not by the vector. An empty string is valid.
Bytes HexToBytes(const std::string &s, bool &ok)
{
    Bytes out;
    ok = s.size() % 2 == 0;
    for (size_t i = 0; ok && i < s.size(); i += 2) {
        // A bad character clears ok and counts as 0; the loop condition then ends the conversion
        // after the current byte.
        auto nib = [&ok](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            ok = false;
            return 0;
        };
        out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    }
    return out;
}

std::string BytesToHex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(d[v >> 4]);
        s.push_back(d[v & 15]);
    }
    return s;
}

// ---------------------------------------------------------------------------

crypto::PKey VendorCos::PrivateKey(uint16_t fid, int &kind)
{
    CardFile *f = Find(fid);
    kind = -1;
    if (!f || f->data.size() < 4)
        return nullptr;
    const Bytes &d = f->data;
    if (d[0] == 0x85 && d[3] == 0x00) {
        size_t n = Get16(d, 1);
        // n is in bytes, so this admits moduli from 512 to 4096 bits.
        if (n < 64 || n > 512)
            return nullptr;
        kind = 0;
        return RsaFromCrt(d, n);
    }
    // The SM2 header carries 256 as a bit count, and 36 bytes are header plus d. Bytes after that
    // are ignored, because the file may be larger than its key.
    if (d[0] == 0x80 && d[3] == 0x01 && Get16(d, 1) == 256 && d.size() >= 36) {
        kind = 1;
        return Sm2FromPrivate(Bytes(d.begin() + 4, d.begin() + 36));
    }
    return nullptr;
}

// 80 46 00 kind 04|06 private-id public-id [usage] or 80 46 03 kind 00.
CardResult VendorCos::KeyGen(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    // A temporary pair (P1 03) lives in no file, so that form takes no ids and must ask for an
    // answer with Le 256.
    bool temp = a.p1 == 0x03;
    if (!temp && a.p1 != 0x00)
        return Sw(0x6A86);
    if (temp && (!a.data.empty() || !a.has_le || a.le != 256))
        return Sw(0x6700);
    // With usage words enabled, the two file ids are followed by a third 16-bit value, which makes
    // 6 bytes instead of 4.
    if (!temp && a.data.size() != (s_.usage_word ? 6u : 4u))
        return Sw(0x6700);
    // 0 stands for SM2, which has no size to choose, and -1 for an unknown kind. The generation
    // step below relies on 0 being the SM2 case.
    int bits = a.p2 == 0x10   ? 1024
               : a.p2 == 0x30 ? 2048
               : a.p2 == 0x38 ? 4096
               : a.p2 == 0x01 ? 0
                              : -1;
    if (bits < 0)
        return Sw(0x6A86);
    uint16_t pri = 0, pub = 0, usage = 0;
    if (!temp) {
        pri = Get16(a.data, 0);
        pub = Get16(a.data, 2);
        usage = a.data.size() == 6 ? Get16(a.data, 4) : 0;
        // Existence is tested before MayWrite because both pointers are dereferenced there.
        if (!Find(pri) || !Find(pub))
            return Sw(0x6A82);
        if (!MayWrite(*Find(pri)) || !MayWrite(*Find(pub)))
            return Sw(0x6982);
    }
    // The action captures plain values and finds the files again by id, so it depends neither on
    // the command context nor on pointers obtained by the checks above.
    return MaybeConfirm("genkey", [this, temp, bits, pri, pub, usage]() -> CardAnswer {
        EVP_PKEY *raw = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        crypto::PKey k(raw);
        if (!k)
            return Sw(0x6F00);
        Bytes publ = PublicLayout(k.get()), pril = PrivateLayout(k.get());
        // The host gets the public layout and directly after it the private one, for SM2 68 + 36 =
        // 104 bytes. The copy kept in temp_key_ serves FinishImport when an envelope names no key
        // file.
        if (temp) {
            temp_key_ = std::move(k); // what an envelope under it is opened with
            return CardAnswer{Cat(publ, pril), 0x9000};
        }
        CardFile *pf = Find(pri), *uf = Find(pub);
        // Both sizes are checked before a byte is changed, so a refusal leaves the old pair whole.
        // A 2048-bit RSA key needs 4 + 5 * 128 = 644 bytes for the private file and 264 for the
        // public one.
        if (!pf || !uf || pril.size() > pf->data.size() || publ.size() > uf->data.size())
            return Sw(0x6A84);
        // Clearing first removes the tail of a longer key that was stored here before.
        std::fill(pf->data.begin(), pf->data.end(), 0);
        std::copy(pril.begin(), pril.end(), pf->data.begin());
        // Kind 7 marks the file as a private key; Attestation refuses such files.
        pf->kind = 7;
        usage_[pri] = usage_[pub] = usage;
        std::fill(uf->data.begin(), uf->data.end(), 0);
        std::copy(publ.begin(), publ.end(), uf->data.begin());
        return CardAnswer{publ, 0x9000};
    });
}

// 80 37 03 00 02 id (key usage), 80 37 04 00 04 id id (key pair check).
CardAnswer VendorCos::KeyMisc(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.p1 == 0x03 && a.p2 == 0) {
        c.name = "keyusage";
        if (a.data.size() != 2)
            return Sw(0x6700);
        uint16_t id = Get16(a.data, 0);
        if (!Find(id))
            return Sw(0x6A82);
        // count is asked first because operator[] would create an entry for an id that has none.
        // An unknown usage is reported as 0.
        uint16_t u = usage_.count(id) ? usage_[id] : 0;
        return CardAnswer{{uint8_t(u >> 8), uint8_t(u)}, 0x9000};
    }
    if (a.p1 == 0x04 && a.p2 == 0) {
        c.name = "checkpair";
        if (a.data.size() != 4)
            return Sw(0x6700);
        uint16_t x = Get16(a.data, 0), y = Get16(a.data, 2);
        CardFile *fx = Find(x), *fy = Find(y);
        if (!fx || !fy)
            return Sw(0x6A82);
        int kind = -1;
        // The ids may come in either order: the second file is tried as the private key first,
        // then the first one. pubf is whichever file is left to compare.
        crypto::PKey k = PrivateKey(y, kind);
        CardFile *pubf = fx;
        if (!k) {
            k = PrivateKey(x, kind);
            pubf = fy;
        }
        if (!k)
            return Sw(0x6A88);
        Bytes want = PublicLayout(k.get());
        // The public layout is recomputed from the private key and compared with the start of the
        // other file. Bytes beyond the layout do not count, since the file may be larger.
        bool same = pubf->data.size() >= want.size() &&
                    std::equal(want.begin(), want.end(), pubf->data.begin());
        return Sw(same ? 0x9000 : 0x6A80);
    }
    // 80 37 P1 00 Lc [word(2) 15 bytes] ids: the enciphered public keys. The
    // framing is checked; the cipher form is the card maker's (6A 81).
    c.name = "encpubkey";
    if (a.p1 > 2 || a.p2)
        return Sw(0x6A86);
    // With P1 1 a 2-byte word and 15 more bytes stand before the ids. At least one id must follow,
    // and ids are 2 bytes each, so two ids make 17 + 4 = 21 bytes.
    size_t head = a.p1 == 1 ? 17 : 0;
    if (a.data.size() < head + 2 || (a.data.size() - head) % 2)
        return Sw(0x6700);
    return Sw(0x6A81);
}

// 80 FA P1 02: envelope key import (one command, or three parts). The card
// unwraps the pair, stores it in the key files y (public) and z (private)
// and answers its public key. The protecting key is the private key in file
// x, or without x the last temporary key pair (80 46 03). This card's
// envelope: with cipher word 0 the private part travels as it is (under
// secure messaging), or, with form byte 1, SM2-enciphered as X || Y || d for
// the protecting key; with cipher word 8 an SM4 key wrapped for the
// protecting key (RSA: PKCS#1 v1.5; SM2: in the card's SM2 order) enciphers
// it in ECB mode; with cipher word 1 a three-key 3DES key wrapped the same
// way enciphers an RSA key as its DER form, padded with n bytes of n. The
// private part is otherwise d (SM2, kind 0x80) or p, q, dp, dq, qinv of n/2
// bytes each (RSA, kinds 0, 1, 2). Other forms end with 6A 81.
CardAnswer VendorCos::ImportEnvelope(Ctx &c)
{
    const Apdu &a = c.a;
    const Bytes &d = a.data;
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p2 != 0x02 || a.p1 > 3)
        return Sw(0x6A86);
    if (!a.extended)
        return Sw(0x6700);
    size_t pos = 12;
    Bytes v;
    // Reads the fixed 12-byte header: form, three zero bytes, cipher word, kind and the ids x, y,
    // z. It indexes up to byte 11 without a test, so the length must be checked before the call.
    // pos starts at 12 to match.
    auto head = [&d](Import &im) {
        im.form = d[0];
        im.cipher = d[4];
        im.kind = d[5];
        im.x = Get16(d, 6);
        im.y = Get16(d, 8);
        im.z = Get16(d, 10);
    };
    switch (a.p1) {
    case 0: {
        if (d.size() < 12 || d[0] > 2 || d[1] || d[2] || d[3])
            return Sw(0x6700);
        Import im;
        head(im);
        // The wrapped key (C0) is present when the cipher word is not zero. With cipher word 0 the
        // header is followed directly by C1.
        if (d[4] && !Tlv2(d, pos, 0xC0, im.key))
            return Sw(0x6700);
        if (!Tlv2(d, pos, 0xC1, im.blob))
            return Sw(0x6700);
        // C2 is optional; when present it must be 64 bytes. Its value is checked for framing and
        // not used further.
        if (pos < d.size() && (!Tlv2(d, pos, 0xC2, v) || v.size() != 64))
            return Sw(0x6700);
        if (pos != d.size())
            return Sw(0x6700);
        return FinishImport(im);
    }
    case 1:
        // The old state is dropped before the new command is examined, so a malformed first part
        // cannot leave an earlier import open.
        import_ = Import{};
        if (d.size() < 12 || d[0] != 3 || d[1] || d[2] || d[3])
            return Sw(0x6700);
        head(import_);
        if (!Tlv2(d, pos, 0xC0, import_.key) || pos != d.size())
            return Sw(0x6700);
        import_.open = true;
        return Sw(0x9000);
    case 2:
        pos = 0;
        if (!import_.open)
            return Sw(0x6985);
        // The middle part has a fixed size of 1280 bytes. It replaces the blob, so sending it
        // twice does not make the blob grow.
        if (!Tlv2(d, pos, 0xC1, v) || v.size() != 1280 || pos != d.size())
            return Sw(0x6700);
        import_.blob = v;
        return Sw(0x9000);
    default: {
        pos = 0;
        if (!import_.open)
            return Sw(0x6985);
        // The state is moved to a local copy and closed before parsing: whatever this last part
        // leads to, the next import has to start with P1 1 again.
        Import im = import_;
        import_ = Import{};
        if (!Tlv2(d, pos, 0xC1, v) || pos != d.size())
            return Sw(0x6700);
        im.blob.insert(im.blob.end(), v.begin(), v.end());
        return FinishImport(im);
    }
    }
}

namespace {

// DER length forms: below 128 one byte, below 256 as 81 and one byte, otherwise 82 and two bytes.
// 200 becomes 81 C8 and 300 becomes 82 01 2C. Two length bytes limit v to 65535.
Bytes DerTlv(uint8_t tag, const Bytes &v)
{
    Bytes out{tag};
    if (v.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(v.size()));
    } else if (v.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(v.size()));
    } else {
        out.push_back(0x82);
        Put16(out, static_cast<uint32_t>(v.size()));
    }
    return Cat(out, v);
}

// DER wants the shortest form of a non-negative number: leading zeros go, but one byte stays, and
// a 00 is put back when the top bit would read as a sign. 00 80 becomes 02 02 00 80, and 00 05
// becomes 02 01 05. v must not be empty.
Bytes DerInteger(const Bytes &v)
{
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0)
        ++i;
    Bytes b(v.begin() + static_cast<long>(i), v.end());
    if (b[0] & 0x80)
        b.insert(b.begin(), 0x00);
    return DerTlv(0x02, b);
}

// SM2 decryption of the raw form X || Y and C3, C2 in the card's order, by
// OpenSSL (which takes the GM/T 0009 DER form).
bool Sm2DecryptRaw(EVP_PKEY *k, const Bytes &raw, bool c1c3c2, Bytes &plain)
{
    // 64 bytes of point and 32 bytes of check value leave nothing to decrypt at 96 or less, and
    // the subtraction below would wrap for shorter input.
    if (raw.size() <= 96)
        return false;
    const size_t clen = raw.size() - 96;
    const auto at = [&raw](size_t from, size_t n) {
        return Bytes(raw.begin() + static_cast<long>(from),
                     raw.begin() + static_cast<long>(from + n));
    };
    // For a wrapped 16-byte key raw has 112 bytes. With c1c3c2 the check value is at 64 and the
    // cipher text at 96; otherwise the cipher text is at 64 and the check value at 80.
    const Bytes hash = c1c3c2 ? at(64, 32) : at(64 + clen, 32);
    const Bytes cipher = c1c3c2 ? at(96, clen) : at(64, clen);
    const Bytes der = DerTlv(0x30, Cat(Cat(DerInteger(at(0, 32)), DerInteger(at(32, 32))),
                                       Cat(DerTlv(0x04, hash), DerTlv(0x04, cipher))));
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(k, nullptr),
                                                                EVP_PKEY_CTX_free);
    // The first call reports the buffer size needed, which may exceed the message; the second sets
    // the true length, hence the second resize. OpenSSL verifies the check value, so a mismatch
    // ends in false.
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
        return false;
    plain.resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der.data(), der.size()) != 1)
        return false;
    plain.resize(n);
    return true;
}

} // namespace

// Runs in three steps: find the protecting key, recover the private part into plain, then rebuild
// the key and pass it to InstallPair. The two target files must exist and be writable before any
// decryption starts.
CardAnswer VendorCos::FinishImport(const Import &im)
{
    CardFile *pf = Find(im.z), *uf = Find(im.y);
    if (!pf || !uf)
        return Sw(0x6A82);
    if (!MayWrite(*pf) || !MayWrite(*uf) || (im.cipher && KeyLocked(im.x)))
        return Sw(0x6982);
    // The protecting key: the private key in file x, or without one the last
    // temporary key pair.
    int kind = -1;
    // Id 0 means that no file was named. wrap only borrows the key, so fileKey has to stay in
    // scope as long as wrap is used.
    crypto::PKey fileKey = im.x ? PrivateKey(im.x, kind) : nullptr;
    EVP_PKEY *wrap = fileKey.get();
    if (!im.x && temp_key_) {
        wrap = temp_key_.get();
        kind = EVP_PKEY_is_a(wrap, "SM2") ? 1 : 0;
    }
    Bytes plain;
    if (im.cipher) {
        if (!wrap)
            return Sw(0x6A88);
        // Cipher word 8: an SM4 key; 1: a three-key 3DES key (the form of a
        // key under the temporary key pair).
        if (im.cipher != 8 && im.cipher != 1)
            return Sw(0x6A81);
        const crypto::Cipher cipher =
            im.cipher == 8 ? crypto::Cipher::Sm4Ecb : crypto::Cipher::Des3Ede3Ecb;
        Bytes sym;
        if (kind == 1) {
            // An SM2 protecting key: the wrapped key in the card's SM2 order.
            if (!Sm2DecryptRaw(wrap, im.key, s_.sm2_c1c3c2, sym))
                return Sw(0x6A80);
        } else {
            Bytes em;
            // The raw RSA result must read 00 02, at least eight non-zero bytes, 00, then the
            // symmetric key. The separator therefore cannot stand before index 10. For a 16-byte
            // key in a 128-byte block it stands at index 111.
            if (im.key.size() != RsaBytes(wrap) || !crypto::RsaRawPrivate(wrap, im.key, em))
                return Sw(0x6A80);
            auto sep = std::find(em.begin() + 2, em.end(), 0x00);
            if (em.size() < 11 || em[0] != 0 || em[1] != 2 || sep == em.end() ||
                sep - em.begin() < 10)
                return Sw(0x6A80);
            sym.assign(sep + 1, em.end());
        }
        // The length test catches a wrapped key that unpads correctly but belongs to another
        // cipher.
        if (sym.size() != crypto::KeySize(cipher) ||
            !crypto::Ecb(cipher, false, sym, im.blob, plain))
            return Sw(0x6A80);
    } else if (im.form == 1) {
        // The private part SM2-enciphered (X || Y || d) for the protecting key.
        if (!wrap || kind != 1)
            return Sw(0x6A88);
        Bytes parts;
        if (!Sm2DecryptRaw(wrap, im.blob, s_.sm2_c1c3c2, parts) || parts.size() != 96)
            return Sw(0x6A80);
        // The first 64 bytes are the public point, which is not needed: Sm2FromPrivate computes it
        // again from d.
        plain.assign(parts.begin() + 64, parts.end());
    } else {
        plain = im.blob;
    }
    if (im.cipher == 1 && im.kind <= 2) {
        // A DER private key padded with n bytes of n.
        if (plain.empty() || plain.back() == 0 || plain.back() > 8 || plain.back() > plain.size())
            return Sw(0x6A80);
        plain.resize(plain.size() - plain.back());
        const unsigned char *p = plain.data();
        crypto::PKey der(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain.size())));
        // The key must have the size its kind announces: 1024 shifted left by kind gives 1024,
        // 2048 and 4096 bits for kinds 0, 1 and 2.
        if (!der || !EVP_PKEY_is_a(der.get(), "RSA") ||
            static_cast<size_t>(EVP_PKEY_get_bits(der.get())) != size_t(1024) << im.kind)
            return Sw(0x6A80);
        return InstallPair(im, der.get());
    }
    crypto::PKey k;
    if (im.kind == 0x80) {
        if (plain.size() < 32)
            return Sw(0x6A80);
        k = Sm2FromPrivate(Bytes(plain.begin(), plain.begin() + 32));
    } else if (im.kind <= 2) {
        // The modulus length in bytes, 128, 256 or 512. The header built next turns the bare parts
        // into the file layout RsaFromCrt reads, which also refuses a private part that is too
        // short.
        size_t n = size_t(128) << im.kind;
        Bytes file{0x85, uint8_t(n >> 8), uint8_t(n), 0x00};
        file.insert(file.end(), plain.begin(), plain.end());
        k = RsaFromCrt(file, n);
    } else {
        return Sw(0x6A81);
    }
    if (!k)
        return Sw(0x6A80);
    return InstallPair(im, k.get());
}

// The imported pair into the key files y (public) and z (private).
CardAnswer VendorCos::InstallPair(const Import &im, EVP_PKEY *k)
{
    Bytes publ = PublicLayout(k), pril = PrivateLayout(k);
    CardFile *pf = Find(im.z), *uf = Find(im.y);
    if (!pf || !uf)
        return Sw(0x6A82);
    if (pril.size() > pf->data.size() || publ.size() > uf->data.size())
        return Sw(0x6A84);
    std::fill(pf->data.begin(), pf->data.end(), 0);
    std::copy(pril.begin(), pril.end(), pf->data.begin());
    pf->kind = 7;
    std::fill(uf->data.begin(), uf->data.end(), 0);
    std::copy(publ.begin(), publ.end(), uf->data.begin());
    return CardAnswer{publ, 0x9000};
}

// The key's own key pairs stand for its device: the "certificate" of 80 33
// FA is the public key of the one asked for, and 80 47 signs the public key
// layout of a key file with it (SM2 with SM3, RSA with SHA-256).
Bytes VendorCos::DeviceCertificate(bool sm2) const
{
    crypto::PKey ck = crypto::LoadPrivatePem(sm2 ? keys::kCardSm2Pem : keys::kCardRsa1024Pem);
    return ck ? PublicLayout(ck.get()) : Bytes{};
}

CardAnswer VendorCos::Attestation(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.p1 != 0 || a.p2 > 1 || a.data.size() != 3)
        return Sw(0x6700);
    const bool sm2 = a.p2 == 1;
    CardFile *f = Find(Get16(a.data, 0));
    // Kind 7 is a private key file, whose contents must not be signed as a public key.
    if (!f || f->kind == 7 || f->data.size() < 4)
        return Sw(0x6A82);
    // Despite its name this holds bits for SM2 but bytes for RSA. SM2: 4 + 2 * (256 / 8) = 68. RSA
    // 1024: 8 + 128 = 136. The signature thus covers the layout alone and not the unused rest of
    // the file.
    const size_t bits = Get16(f->data, 1);
    const size_t len = f->data[3] == 1 ? 4 + 2 * (bits / 8) : 8 + bits;
    if (len > f->data.size())
        return Sw(0x6A80);
    Bytes layout(f->data.begin(), f->data.begin() + static_cast<long>(len));
    crypto::PKey ck = crypto::LoadPrivatePem(sm2 ? keys::kCardSm2Pem : keys::kCardRsa1024Pem);
    if (!ck)
        return Sw(0x6F00);
    Bytes sig;
    if (sm2) {
        if (!crypto::Sm2SignDigest(ck.get(), HashBy(EVP_sm3(), layout), sig))
            return Sw(0x6F00);
        return CardAnswer{sig, 0x9000};
    }
    Bytes prefix;
    size_t dlen = 0;
    RsaCode(1, prefix, dlen);
    Bytes t = Cat(prefix, HashBy(EVP_sha256(), layout));
    size_t n = RsaBytes(ck.get());
    Bytes em{0x00, 0x01};
    // The block must be exactly n bytes: 00 01, FF bytes, 00, then DigestInfo. With n = 128 and t
    // = 19 + 32 = 51 there are 74 FF bytes, and 2 + 74 + 1 + 51 = 128.
    em.insert(em.end(), n - t.size() - 3, 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), t.begin(), t.end());
    if (!crypto::RsaRawPrivate(ck.get(), em, sig))
        return Sw(0x6F00);
    return CardAnswer{sig, 0x9000};
}

// 80 39 00 00 Lc public-id private-id {offset length}*: erases key files and
// ranges of the certificate file.
CardResult VendorCos::DeleteObjects(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p1 || a.p2)
        return Sw(0x6A86);
    const Bytes &d = a.data;
    // The two ids take 4 bytes and each range takes another 4, so a valid length is a multiple of
    // 4 and at least 4.
    if (d.size() < 4 || d.size() % 4)
        return Sw(0x6700);
    // Erasing is writing: each named file's write condition holds.
    for (size_t i = 0; i < 4; i += 2) {
        const CardFile *f = Find(Get16(d, i));
        if (f && !MayWrite(*f))
            return Sw(0x6982);
    }
    const CardFile *certs = Find(0x5555);
    if (d.size() > 4 && certs && !MayWrite(*certs))
        return Sw(0x6982);
    Bytes data = d;
    return MaybeConfirm("delete-objects", [this, data]() -> CardAnswer {
        for (size_t i = 0; i < 4; i += 2) {
            uint16_t id = Get16(data, i);
            // Id 0 stands for no file, so a caller can erase just one of the two or nothing but
            // certificate ranges.
            if (!id)
                continue;
            CardFile *f = Find(id);
            if (!f)
                return Sw(0x6A82);
            // The file stays in place with its size, filled with zeros. PrivateKey no longer finds
            // a header it knows in it, and KeyGen can store a new pair there.
            std::fill(f->data.begin(), f->data.end(), 0);
        }
        CardFile *cert = Find(0x5555);
        for (size_t i = 4; i < data.size(); i += 4) {
            size_t off = Get16(data, i), len = Get16(data, i + 2);
            // Both values are widened to size_t before they are added, so FFFF + 1 is 65536 and
            // does not wrap to 0.
            if (!cert || off + len > cert->data.size())
                return Sw(0x6B00);
            std::fill(cert->data.begin() + static_cast<long>(off),
                      cert->data.begin() + static_cast<long>(off + len), 0);
        }
        return Sw(0x9000);
    });
}

// Signs a finished digest; hashing is left to the callers. The key in the file decides which codes
// apply: RsaCode's for RSA, 6 and 7 for SM2. Key locks are not looked at here, so callers must ask
// KeyLocked first.
CardAnswer VendorCos::SignNow(uint16_t kid, uint8_t code, const Bytes &value)
{
    int kind = -1;
    crypto::PKey k = PrivateKey(kid, kind);
    if (!k)
        return Sw(0x6A88);
    // The top bit does not take part in the choice: 81 signs like 01.
    code &= 0x7F;
    Bytes sig;
    if (kind == 0) {
        Bytes prefix;
        size_t len = 0;
        if (!RsaCode(code, prefix, len))
            return Sw(0x6A86);
        if (len && value.size() != len)
            return Sw(0x6700);
        size_t n = RsaBytes(k.get());
        Bytes t = Cat(prefix, value);
        // 11 bytes are 00 01, at least eight FF and 00. For a 2048-bit key and SHA-256, t is 51
        // bytes and 256 - 51 - 3 = 202 FF bytes fill the block. An empty t can occur with code 7F,
        // which has neither prefix nor fixed length.
        if (t.empty() || t.size() + 11 > n)
            return Sw(0x6700);
        Bytes em{0x00, 0x01};
        em.insert(em.end(), n - t.size() - 3, 0xFF);
        em.push_back(0x00);
        em.insert(em.end(), t.begin(), t.end());
        if (!crypto::RsaRawPrivate(k.get(), em, sig))
            return Sw(0x6F00);
    } else {
        if (code != 6 && code != 7)
            return Sw(0x6A86);
        if (value.size() != 32)
            return Sw(0x6700);
        if (!crypto::Sm2SignDigest(k.get(), value, sig))
            return Sw(0x6F00);
    }
    return CardAnswer{sig, 0x9000};
}

// Nothing hashed on the host (no value, no count): the key hashes the data it
// showed, for SM2 with Z of the default user id and its own point in front.
Bytes VendorCos::DisplayDigest(uint16_t kid, uint8_t code, const Bytes &data)
{
    int kind = -1;
    crypto::PKey k = PrivateKey(kid, kind);
    if (!k)
        return {};
    code &= 0x7F;
    // For SM2 the result is SM3(Z || data) whatever the code says; SignNow later judges the code.
    // sizeof counts the closing NUL of the literal, so one is subtracted to get the 16 id bytes.
    if (kind != 0) {
        static const char id[] = "1234567812345678";
        const Bytes z = Za(Bytes(id, id + sizeof id - 1), crypto::Sm2Point(k.get()));
        return HashBy(EVP_sm3(), Cat(z, data));
    }
    switch (code) {
    case 0:
        return HashBy(EVP_sha1(), data);
    case 1:
        return HashBy(EVP_sha256(), data);
    case 2:
        return HashBy(EVP_sha384(), data);
    case 3:
        return HashBy(EVP_sha512(), data);
    case 4:
        return HashBy(EVP_md5(), data);
    case 5:
        return Cat(HashBy(EVP_md5(), data), HashBy(EVP_sha1(), data));
    // Code 7F has no hash of its own. The empty result reaches SignNow, which refuses it there
    // because nothing is left to sign.
    default:
        return {};
    }
}

CardResult VendorCos::Sign(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.p1 == 0x02) { // cancel (P2 0) or confirmation time (P2 t)
        c.name = a.p2 ? "signctl" : "cancel";
        if (!a.data.empty() || !a.has_le || a.le != 256)
            return Sw(0x6700);
        if (a.p2)
            return Sw(0x9000);
        // Dropping the gathered parts means that a later middle or last part is answered with
        // 6985.
        sign_parts_ = SignParts{};
        return Sw(c.cc.answer_owed ? 0x9000 : 0x6FFA);
    }
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p1 == 0x03) { // fetch the signature of a confirmed signing
        c.name = "getsig";
        if (a.p2 || !a.data.empty() || !a.has_le || a.le != 0x80)
            return Sw(0x6700);
        if (!has_pending_signature_)
            return Sw(0x6985);
        // The signature can be fetched once; a second fetch meets the cleared flag and gets 6985.
        has_pending_signature_ = false;
        return CardAnswer{std::move(pending_signature_), 0x9000};
    }
    // When s_.sign_empty is set, a successful signing answers a bare 9000 and the signature waits
    // for the fetch with P1 03. Errors pass through unchanged and leave an earlier pending
    // signature alone.
    auto deliver = [this](CardAnswer ans) -> CardAnswer {
        if (ans.sw != 0x9000 || !s_.sign_empty)
            return ans;
        pending_signature_ = std::move(ans.data);
        has_pending_signature_ = true;
        return Sw(0x9000);
    };
    // P1 01 has two meanings: in the short form it signs a given value, in the extended form it
    // falls through to signing with shown text.
    if (a.p1 == 0x01 && !a.extended) { // 80 38 01 code Lc C0 02 id C1 len value
        c.name = "sign";
        const Bytes &d = a.data;
        size_t pos = 0;
        Bytes kid, value;
        if (!Tlv1(d, pos, 0xC0, kid) || kid.size() != 2 || !Tlv1(d, pos, 0xC1, value) ||
            pos != d.size())
            return Sw(0x6700);
        uint16_t id = Get16(kid, 0);
        if (KeyLocked(id))
            return Sw(0x6982);
        uint8_t code = a.p2;
        return MaybeConfirm("sign", [this, id, code, value, deliver]() {
            return deliver(SignNow(id, code, value));
        });
    }
    // Signing with the text shown on the key: parts 1 (all), 4 (first),
    // 5 (middle), 6 (last); 0x81 as 1. Always the extended form.
    c.name = "signex";
    if (!a.extended)
        return Sw(0x6700);
    const Bytes &d = a.data;
    if (a.p1 == 0x01 || a.p1 == 0x04 || a.p1 == 0x81) {
        size_t pos = 0;
        Bytes names, kid, value, text;
        // The B1 block is optional. It is parsed so that pos moves past it, but its contents are
        // not used.
        if (pos < d.size() && d[pos] == 0xB1 && !Tlv2(d, pos, 0xB1, names))
            return Sw(0x6700);
        if (!Tlv1(d, pos, 0xC0, kid) || kid.size() != 2 || !Tlv1(d, pos, 0xC1, value) ||
            !Tlv2(d, pos, 0xC2, text) || pos != d.size())
            return Sw(0x6700);
        if (KeyLocked(Get16(kid, 0)))
            return Sw(0x6982);
        // P1 01 and 81 carry everything at once and go straight on to the signing below. P1 04
        // stops here with the state open, and parts 05 and 06 add to it.
        sign_parts_ = SignParts{true, Get16(kid, 0), a.p2, value};
        shown_ = text; // what the key would show
        if (a.p1 == 0x04)
            return Sw(0x9000);
    } else if (a.p1 == 0x05 || a.p1 == 0x06) {
        if (a.p2 != 0)
            return Sw(0x6A86);
        if (!sign_parts_.open)
            return Sw(0x6985);
        // Middle and last parts are bare text without tags, appended in the order they arrive.
        shown_.insert(shown_.end(), d.begin(), d.end());
        if (a.p1 == 0x05)
            return Sw(0x9000);
    } else {
        return Sw(0x6A86);
    }
    // The state is closed before the confirmation, so further parts cannot change what is being
    // signed. The action works on its own copy.
    SignParts parts = sign_parts_;
    sign_parts_ = SignParts{};
    // A value sent by the host is signed as it is. The key computes the digest itself when C1 was
    // empty, and by now shown_ holds the full text.
    if (parts.value.empty())
        parts.value = DisplayDigest(parts.kid, parts.code, shown_);
    return MaybeConfirm("signex", [this, parts, deliver]() {
        return deliver(SignNow(parts.kid, parts.code, parts.value));
    });
}

// 80 8A id(P1 P2) 00 Lc(2) block: RSA private-key decryption; PKCS#1 type 2
// padding is removed when the block carries it.
CardAnswer VendorCos::RsaDecrypt(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    if (!a.extended || a.data.empty())
        return Sw(0x6700);
    // P1 and P2 form the file id: 12 and 34 give 1234 hex.
    const uint16_t fid = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    if (KeyLocked(fid))
        return Sw(0x6982);
    int kind = -1;
    crypto::PKey k = PrivateKey(fid, kind);
    if (!k || kind != 0)
        return Sw(0x6A88);
    size_t n = RsaBytes(k.get());
    if (a.data.size() != n)
        return Sw(0x6700);
    Bytes em;
    {
        Bn m = BnFrom(a.data), mod = BnParam(k.get(), OSSL_PKEY_PARAM_RSA_N);
        // RSA is defined for numbers below the modulus. A block of the right length can still be
        // larger, and this answers 6A80 before the private operation is tried.
        if (BN_cmp(m.get(), mod.get()) >= 0)
            return Sw(0x6A80);
    }
    if (!crypto::RsaRawPrivate(k.get(), a.data, em) || em.size() != n)
        return Sw(0x6F00);
    if (em[0] == 0x00 && em[1] == 0x02) {
        // The message starts behind the first zero byte, provided at least eight padding bytes
        // precede it (index 10 or higher). A block that does not fit this pattern is returned
        // whole, so the host can handle other paddings itself.
        auto sep = std::find(em.begin() + 2, em.end(), 0x00);
        if (sep != em.end() && sep - em.begin() >= 10)
            return CardAnswer{Bytes(sep + 1, em.end()), 0x9000};
    }
    return CardAnswer{em, 0x9000};
}

// 80 34 kind 00 Lc data: SM2 decryption in parts. Kind 1: C1 || C3 and the
// first whole blocks of C2, then the key id; kind 0: more of C2; kind 2: the
// end of C2 (the check value is verified); kind 3: a whole C1 || C3 || C2 and
// the key id. A first or whole part longer than one command comes in pieces
// of exactly the part size; the piece of another length ends it.
CardAnswer VendorCos::Sm2DecryptPart(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p1 > 3 || a.p2 != 0)
        return Sw(0x6A86);
    // No command longer than the card writes; an end carries at least 32
    // bytes of C2.
    if (a.data.empty() || a.data.size() > s_.max_write || (a.p1 == 2 && a.data.size() < 32))
        return Sw(0x6700);
    // stage is 0 when idle, 1 while the first or whole part is being gathered, and 2 once C1 is
    // processed and more of C2 may follow. Kinds 0 and 2 are accepted in stage 2 alone.
    Sm2Dec &st = sm2dec_;
    // max_write rounded down to a multiple of 64: 1000 would give 960. A kind 1 or 3 command of
    // exactly this size is taken as a piece with more to come.
    const size_t part = s_.max_write & ~size_t(63);
    // Decrypts C2 with the key stream SM3(x2 || y2 || counter). Unused stream bytes stay in st.pad
    // between commands, so parts need not end on a block: 40 bytes use 32 of the first hash and 8
    // of the second and keep 24. The plain text also goes into the check hash, so data must arrive
    // in order and once.
    auto stream = [&st](const Bytes &c2) {
        Bytes out(c2.size());
        for (size_t i = 0; i < c2.size(); ++i) {
            if (st.pad.empty()) {
                Bytes in = Cat(st.x2, st.y2);
                for (int s = 24; s >= 0; s -= 8)
                    in.push_back(static_cast<uint8_t>(st.counter >> s));
                ++st.counter;
                st.pad = HashBy(EVP_sm3(), in);
                std::reverse(st.pad.begin(), st.pad.end()); // consumed from the back
            }
            out[i] = c2[i] ^ st.pad.back();
            st.pad.pop_back();
        }
        EVP_DigestUpdate(st.c3.get(), out.data(), out.size());
        return out;
    };
    // The check value is SM3(x2 || plain text || y2), so y2 may be added only when all of C2 has
    // passed through stream. The state is closed before the comparison, which means that a
    // mismatch also ends the sequence.
    auto finish = [&st](Bytes out) -> CardAnswer {
        EVP_DigestUpdate(st.c3.get(), st.y2.data(), st.y2.size());
        Bytes h(32);
        unsigned int n = 0;
        EVP_DigestFinal_ex(st.c3.get(), h.data(), &n);
        st.stage = 0;
        st.c3.reset();
        if (h != st.c3_expected) {
            std::fill(out.begin(), out.end(), 0);
            return Sw(0x6A80);
        }
        return CardAnswer{std::move(out), 0x9000};
    };
    uint8_t kind = a.p1;
    if (kind == 1 || kind == 3) {
        // Gathering starts afresh when none is running or when the kind changes, so pieces of kind
        // 1 and kind 3 are not mixed.
        if (st.stage != 1 || st.kind != kind) {
            st.stage = 1;
            st.kind = kind;
            st.gathered.clear();
        }
        if (a.data.size() == part) { // a piece of a longer part
            st.gathered.insert(st.gathered.end(), a.data.begin(), a.data.end());
            return Sw(0x9000);
        }
        if (a.data.size() < 2) {
            st.stage = 0;
            return Sw(0x6700);
        }
        // The closing piece ends in the 2-byte key id, which is not part of the cipher text.
        st.gathered.insert(st.gathered.end(), a.data.begin(), a.data.end() - 2);
        uint16_t kid = Get16(a.data, a.data.size() - 2);
        Bytes all;
        // The gathered bytes move to a local vector and the stage returns to 0, so an error in the
        // checks below ends the sequence.
        all.swap(st.gathered);
        st.stage = 0;
        // 96 bytes are C1 and C3. Kind 1 may stop there and send C2 later, while kind 3 must carry
        // at least one byte of C2.
        if (all.size() < 96 || (kind == 3 && all.size() == 96))
            return Sw(0x6700);
        if (KeyLocked(kid))
            return Sw(0x6982);
        int kk = -1;
        crypto::PKey k = PrivateKey(kid, kk);
        if (!k || kk != 1)
            return Sw(0x6A88);
        std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
        Point c1 = PointFrom(Bytes(all.begin(), all.begin() + 64), bctx.get());
        if (!c1)
            return Sw(0x6A80);
        Bn d = BnParam(k.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        Point s(EC_POINT_new(Sm2Group()));
        // The shared point is d * C1. Its coordinates x2 and y2 feed both the key stream and the
        // check hash, so they stay in the state until the end.
        if (!EC_POINT_mul(Sm2Group(), s.get(), nullptr, c1.get(), d.get(), bctx.get()))
            return Sw(0x6F00);
        Bytes xy = PointTo(s.get(), bctx.get());
        st.x2.assign(xy.begin(), xy.begin() + 32);
        st.y2.assign(xy.begin() + 32, xy.end());
        st.c3_expected.assign(all.begin() + 64, all.begin() + 96);
        // The check hash starts with x2, before stream adds any plain text. The counter starts at
        // 1, as in Kdf.
        st.c3.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(st.c3.get(), EVP_sm3(), nullptr);
        EVP_DigestUpdate(st.c3.get(), st.x2.data(), st.x2.size());
        st.counter = 1;
        st.pad.clear();
        Bytes out = stream(Bytes(all.begin() + 96, all.end()));
        if (kind == 3)
            return finish(std::move(out));
        st.stage = 2;
        return CardAnswer{std::move(out), 0x9000};
    }
    if (st.stage != 2)
        return Sw(0x6985);
    Bytes out = stream(a.data);
    if (kind == 0)
        return CardAnswer{std::move(out), 0x9000};
    return finish(std::move(out));
}

// 80 CC 06 code [Lc data]; 80 CC 07 code 00 len(2) data; 80 CC 08 code [00 len(2) data].
CardAnswer VendorCos::HashCmd(Ctx &c)
{
    const Apdu &a = c.a;
    const EVP_MD *md = HashOf(a.p2);
    if (!md)
        return Sw(0x6A86);
    if (a.p1 == 0x06) {
        if (a.extended)
            return Sw(0x6700);
        // A start discards a hash still in progress. The algorithm code is kept, because later
        // parts must repeat it and are refused when it differs.
        md_.reset(EVP_MD_CTX_new());
        md_alg_ = a.p2;
        if (!EVP_DigestInit_ex(md_.get(), md, nullptr))
            return Sw(0x6F00);
        if (!a.data.empty())
            EVP_DigestUpdate(md_.get(), a.data.data(), a.data.size());
        return Sw(0x9000);
    }
    if (!md_ || md_alg_ != a.p2)
        return Sw(0x6985);
    if (!a.data.empty() && !a.extended)
        return Sw(0x6700);
    // An update needs data. A final part may come without, but must then ask for an answer with Le
    // 256.
    if (a.data.empty() && (a.p1 == 0x07 || !a.has_le || a.le != 256))
        return Sw(0x6700);
    if (a.data.size() > s_.max_write)
        return Sw(0x6700);
    EVP_DigestUpdate(md_.get(), a.data.data(), a.data.size());
    if (a.p1 == 0x07)
        return Sw(0x9000);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out.data(), &n);
    out.resize(n);
    // The finished context is dropped, so the next hash has to begin with P1 06.
    md_.reset();
    return CardAnswer{out, 0x9000};
}

// 80 CC 01 code Lc mode key IV; 80 CC 04 code Lc mode key-id IV;
// 80 CC 02|03 code 00 len(2) data; 80 CC 03 code 00.
CardAnswer VendorCos::SymmCmd(Ctx &c)
{
    const Apdu &a = c.a;
    CipherInfo ci;
    if (a.p1 == 0x01 || a.p1 == 0x04) {
        if (!CipherOf(a.p2, ci))
            return Sw(a.p2 == 3 || a.p2 == 4 ? 0x6A81 : 0x6A86);
        if (a.extended || a.data.size() < 2)
            return Sw(0x6700);
        // The mode selects direction and chaining: 0 and 1 are ECB encryption and decryption, 2
        // and 3 the same in CBC, and 4 is a MAC, which runs as CBC encryption.
        uint8_t mode = a.data[0];
        if (mode > 4)
            return Sw(0x6A86);
        Bytes key, iv;
        if (a.p1 == 0x01) {
            // The IV is optional: the data holds the mode and key, or the mode, key and one block.
            // AES-128 thus takes 17 or 33 bytes. A missing IV becomes zeros below.
            if (a.data.size() != 1 + ci.key && a.data.size() != 1 + ci.key + ci.block)
                return Sw(0x6700);
            key.assign(a.data.begin() + 1, a.data.begin() + 1 + static_cast<long>(ci.key));
            iv.assign(a.data.begin() + 1 + static_cast<long>(ci.key), a.data.end());
        } else {
            if (a.data.size() != 2 && a.data.size() != 2 + ci.block)
                return Sw(0x6700);
            // Here FF is the one key id accepted. It names the key that Agreement left behind,
            // whose length must also suit the chosen cipher.
            if (a.data[1] != 0xFF || agreed_key_.size() != ci.key)
                return Sw(0x6A88);
            key = agreed_key_;
            iv.assign(a.data.begin() + 2, a.data.end());
        }
        if (iv.empty())
            iv.assign(ci.block, 0);
        if (ci.single_des)
            key.insert(key.end(), key.begin(), key.end());
        bool cbc = mode >= 2;
        bool enc = mode == 0 || mode == 2 || mode == 4;
        cipher_.reset(EVP_CIPHER_CTX_new());
        if (!EVP_CipherInit_ex(cipher_.get(), cbc ? ci.cbc : ci.ecb, nullptr, key.data(),
                               cbc ? iv.data() : nullptr, enc ? 1 : 0) ||
            !EVP_CIPHER_CTX_set_padding(cipher_.get(), 0)) {
            cipher_.reset();
            return Sw(0x6F00);
        }
        mac_ = mode == 4;
        // The chain starts as the IV, so a MAC finished without data would answer the IV itself.
        mac_chain_ = iv;
        cipher_alg_ = a.p2;
        cipher_block_ = ci.block;
        return Sw(0x9000);
    }
    if (a.p1 != 0x02 && a.p1 != 0x03)
        return Sw(0x6A86);
    if (!cipher_ || cipher_alg_ != a.p2)
        return Sw(0x6985);
    if (!a.data.empty() && !a.extended)
        return Sw(0x6700);
    if (a.data.empty() && (!a.has_le || a.le != 256))
        return Sw(0x6700);
    // Padding is off, so data must come in whole blocks. That leaves nothing buffered in the
    // context, and the last part needs no EVP final call.
    if (a.data.size() > s_.max_write || a.data.size() % cipher_block_)
        return Sw(0x6700);
    Bytes out(a.data.size() + cipher_block_);
    int n = 0;
    if (!a.data.empty() && !EVP_CipherUpdate(cipher_.get(), out.data(), &n, a.data.data(),
                                             static_cast<int>(a.data.size())))
        return Sw(0x6F00);
    out.resize(static_cast<size_t>(n));
    // In CBC the last cipher block depends on all the data before it, so keeping the newest one is
    // enough for the MAC.
    if (mac_ && !out.empty())
        mac_chain_.assign(out.end() - static_cast<long>(cipher_block_), out.end());
    if (a.p1 == 0x03) {
        // The last part closes the stream. A MAC answers its final block here; its earlier parts
        // answer a bare 9000, and the other modes return their output each time.
        cipher_.reset();
        if (mac_)
            return CardAnswer{mac_chain_, 0x9000};
    }
    if (mac_)
        return Sw(0x9000);
    return CardAnswer{out, 0x9000};
}

// The initiator sends 83, passes the returned temporary point to the peer, and finishes with 87; a
// responder does it all in one 85. Both paths end with the derived key in agreed_key_, which
// SymmCmd uses under key id FF. agree_ carries the initiator's state from 83 to 87.
CardAnswer VendorCos::Agreement(Ctx &c)
{
    const Apdu &a = c.a;
    const Bytes &d = a.data;
    if (a.extended)
        return Sw(0x6700);
    if (a.ins == 0x83) { // 80 83 00 code Lc key-id id
        if (a.p1 || !AgreedKeyLength(a.p2))
            return Sw(0x6A86);
        if (d.size() < 2)
            return Sw(0x6700);
        int kind = -1;
        crypto::PKey own = PrivateKey(Get16(d, 0), kind);
        if (!own || kind != 1)
            return Sw(0x6A88);
        if (KeyLocked(Get16(d, 0)))
            return Sw(0x6982);
        crypto::PKey temp(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        if (!temp)
            return Sw(0x6F00);
        Bytes answer = PublicLayout(temp.get());
        // Just the id of the long-term key is kept, and 87 loads that key from its file again. The
        // temporary key exists nowhere else, so it must stay in agree_ until then.
        agree_.open = true;
        agree_.kid = Get16(d, 0);
        agree_.code = a.p2;
        agree_.id.assign(d.begin() + 2, d.end());
        agree_.temp = std::move(temp);
        return CardAnswer{answer, 0x9000};
    }
    if (a.ins == 0x85) { // responder: C0 02 id C1 idA C2 PA C3 RA C4 idB
        if (a.p1 || !AgreedKeyLength(a.p2))
            return Sw(0x6A86);
        size_t pos = 0;
        Bytes kid, ida, pa, ra, idb;
        if (!Tlv1(d, pos, 0xC0, kid) || kid.size() != 2 || !Tlv1(d, pos, 0xC1, ida) ||
            !Tlv1(d, pos, 0xC2, pa) || pa.size() != 64 || !Tlv1(d, pos, 0xC3, ra) ||
            ra.size() != 64 || !Tlv1(d, pos, 0xC4, idb) || pos != d.size())
            return Sw(0x6700);
        int kind = -1;
        crypto::PKey own = PrivateKey(Get16(kid, 0), kind);
        if (!own || kind != 1)
            return Sw(0x6A88);
        if (KeyLocked(Get16(kid, 0)))
            return Sw(0x6982);
        crypto::PKey temp(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        Bytes v = temp ? Sm2Shared(own.get(), temp.get(), pa, ra) : Bytes{};
        if (v.empty())
            return Sw(0x6A80);
        // The KDF input is the shared point, then the initiator's Z, then the responder's. This
        // side responds, so the peer's Z comes first. Both cards must use the same order or their
        // keys differ.
        Bytes z = Cat(Cat(v, Za(ida, pa)), Za(idb, crypto::Sm2Point(own.get())));
        agreed_key_ = Kdf(z, AgreedKeyLength(a.p2));
        agreed_code_ = a.p2;
        return CardAnswer{PublicLayout(temp.get()), 0x9000};
    }
    // 80 87 00 00 Lc C0 idB C1 PB C2 RB: the initiator ends the agreement.
    if (a.p1 || a.p2)
        return Sw(0x6A86);
    size_t pos = 0;
    Bytes idb, pb, rb;
    if (!Tlv1(d, pos, 0xC0, idb) || !Tlv1(d, pos, 0xC1, pb) || pb.size() != 64 ||
        !Tlv1(d, pos, 0xC2, rb) || rb.size() != 64 || pos != d.size())
        return Sw(0x6700);
    if (!agree_.open)
        return Sw(0x6985);
    int kind = -1;
    crypto::PKey own = PrivateKey(agree_.kid, kind);
    if (!own || kind != 1)
        return Sw(0x6A88);
    Bytes u = Sm2Shared(own.get(), agree_.temp.get(), pb, rb);
    if (u.empty())
        return Sw(0x6A80);
    // The same input as on the responder's side: here the own Z comes first, because this card is
    // the initiator.
    Bytes z = Cat(Cat(u, Za(agree_.id, crypto::Sm2Point(own.get()))), Za(idb, pb));
    agreed_key_ = Kdf(z, AgreedKeyLength(agree_.code));
    agreed_code_ = agree_.code;
    // Reached on success alone. After an error above, the agreement stays open and 87 can be sent
    // again; after success, a new 83 is needed.
    agree_ = Agree{};
    return Sw(0x9000);
}

// 80 FB 00 00 00 Lc(2) C0 08 (00 type(2) p code code2 key-id(2)) C1 len(2) d1
// C2 len(1) d2. Answer C0 signature, C1 d2, C2 the key's public part.
CardAnswer VendorCos::DevSignature(Ctx &c)
{
    const Apdu &a = c.a;
    const Bytes &d = a.data;
    if (a.p1 || a.p2)
        return Sw(0x6A86);
    if (!a.extended)
        return Sw(0x6700);
    size_t pos = 0;
    Bytes fixed, d1, d2;
    if (!Tlv1(d, pos, 0xC0, fixed) || fixed.size() != 8 || fixed[0] != 0 ||
        !Tlv2(d, pos, 0xC1, d1) || !Tlv1(d, pos, 0xC2, d2) || pos != d.size())
        return Sw(0x6700);
    // The block reads 00, type (2), p, code, code2, key id (2), so the code is byte 4 and the key
    // id begins at byte 6.
    uint8_t code = fixed[4];
    uint16_t kid = Get16(fixed, 6);
    int kind = -1;
    crypto::PKey k = PrivateKey(kid, kind);
    if (!k)
        return Sw(0x6A88);
    if (KeyLocked(kid))
        return Sw(0x6982);
    // Indexed by RSA signature code and yielding the card's hash code: 1 gives C2 (SHA-256) and 4
    // gives C0 (MD5). The order must follow the cases of RsaCode, or digest and prefix would not
    // match.
    static const uint8_t rsa_hash[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC0};
    uint8_t c7 = code & 0x7F;
    const EVP_MD *md = nullptr;
    if (kind == 0 && c7 < 5)
        md = HashOf(rsa_hash[c7]);
    else if (kind == 1 && (c7 == 6 || c7 == 7))
        md = c7 == 6 ? EVP_sm3() : EVP_sha256();
    // Code 7F has no hash, and d1 is then signed as it came. Other codes without a hash are
    // refused, among them RSA code 5, whose value is a pair of digests.
    if (!md && c7 != 0x7F)
        return Sw(0x6A86);
    CardAnswer sig = SignNow(kid, code, md ? HashBy(md, d1) : d1);
    if (sig.sw != 0x9000)
        return sig;
    Bytes out;
    // Answer fields have two length bytes, unlike the one-byte form in which C0 and C2 arrived. An
    // SM2 public part of 68 bytes is written as C2 00 44 and the layout.
    auto put = [&out](uint8_t tag, const Bytes &v) {
        out.push_back(tag);
        Put16(out, static_cast<uint32_t>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    };
    put(0xC0, sig.data);
    put(0xC1, d2);
    put(0xC2, PublicLayout(k.get()));
    return CardAnswer{out, 0x9000};
}

} // namespace vcos
} // namespace simkey
