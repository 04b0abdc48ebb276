// The other party of an SM2 key agreement (GB/T 32918.3), computed with
// OpenSSL's curve arithmetic and SM3: a static and a temporary key pair, Z of
// an identity, and the shared key of either role.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <vector>

namespace kotest {

using Bytes = std::vector<uint8_t>;

class Sm2Party {
public:
    Sm2Party() : group_(EC_GROUP_new_by_curve_name(NID_sm2)), ctx_(BN_CTX_new())
    {
        d_ = NewKey(&p_);
        r_ = NewKey(&rp_);
    }
    // Given keys (hexadecimal) on the given curve, which the party takes over.
    Sm2Party(EC_GROUP *group, const char *d, const char *r) : group_(group), ctx_(BN_CTX_new())
    {
        d_ = KeyOf(d, &p_);
        r_ = KeyOf(r, &rp_);
    }
    // The test curve of GB/T 32918 (its examples over Fp-256).
    static EC_GROUP *TestCurve()
    {
        BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *x = nullptr, *y = nullptr, *n = nullptr;
        BN_hex2bn(&p, "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
        BN_hex2bn(&a, "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
        BN_hex2bn(&b, "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
        BN_hex2bn(&x, "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
        BN_hex2bn(&y, "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
        BN_hex2bn(&n, "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
        EC_GROUP *g = EC_GROUP_new_curve_GFp(p, a, b, nullptr);
        EC_POINT *gen = EC_POINT_new(g);
        EC_POINT_set_affine_coordinates(g, gen, x, y, nullptr);
        BIGNUM *one = BN_new();
        BN_one(one);
        EC_GROUP_set_generator(g, gen, n, one);
        EC_POINT_free(gen);
        BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y), BN_free(n), BN_free(one);
        return g;
    }
    ~Sm2Party()
    {
        BN_clear_free(d_);
        BN_clear_free(r_);
        EC_POINT_free(p_);
        EC_POINT_free(rp_);
        BN_CTX_free(ctx_);
        EC_GROUP_free(group_);
    }
    Sm2Party(const Sm2Party &) = delete;
    Sm2Party &operator=(const Sm2Party &) = delete;

    Bytes Public() const { return Xy(p_); }
    Bytes Temp() const { return Xy(rp_); }

    // Z = SM3(ENTL || ID || a || b || xG || yG || x || y).
    Bytes Z(const Bytes &id, const Bytes &xy) const
    {
        Bytes m = {uint8_t(id.size() * 8 >> 8), uint8_t(id.size() * 8)};
        m.insert(m.end(), id.begin(), id.end());
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
        EC_GROUP_get_curve(group_, p, a, b, ctx_);
        Append(m, a);
        Append(m, b);
        const Bytes g = Xy(EC_GROUP_get0_generator(group_));
        m.insert(m.end(), g.begin(), g.end());
        m.insert(m.end(), xy.begin(), xy.end());
        BN_free(p), BN_free(a), BN_free(b);
        return Sm3(m);
    }

    // The shared key of klen bytes with this party as initiator (A) or
    // responder (B); the other side's static and temporary points given.
    Bytes Agree(bool initiator, const Bytes &myId, const Bytes &otherId, const Bytes &otherPub,
                const Bytes &otherTemp, size_t klen) const
    {
        const BIGNUM *n = EC_GROUP_get0_order(group_);
        BIGNUM *t = BN_new(), *x1 = Bar(Temp()), *x2 = Bar(otherTemp);
        // t = (d + x̄ r) mod n, with x̄ of this side's temporary point.
        BN_mod_mul(t, x1, r_, n, ctx_);
        BN_mod_add(t, t, d_, n, ctx_);
        EC_POINT *pb = Point(otherPub), *rb = Point(otherTemp), *u = EC_POINT_new(group_);
        // U = [t](P + [x̄'] R) of the other side.
        EC_POINT_mul(group_, u, nullptr, rb, x2, ctx_);
        EC_POINT_add(group_, u, u, pb, ctx_);
        EC_POINT_mul(group_, u, nullptr, u, t, ctx_);
        Bytes z = Xy(u);
        const Bytes mine = Z(myId, Public()), other = Z(otherId, otherPub);
        const Bytes &za = initiator ? mine : other, &zb = initiator ? other : mine;
        z.insert(z.end(), za.begin(), za.end());
        z.insert(z.end(), zb.begin(), zb.end());
        BN_clear_free(t), BN_free(x1), BN_free(x2);
        EC_POINT_free(pb), EC_POINT_free(rb), EC_POINT_free(u);
        return Kdf(z, klen);
    }

    static Bytes Sm3(const Bytes &m)
    {
        Bytes out(32);
        unsigned int n = 0;
        EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sm3(), nullptr);
        return out;
    }
    static Bytes Kdf(const Bytes &z, size_t klen)
    {
        Bytes out;
        for (uint32_t ct = 1; out.size() < klen; ++ct) {
            Bytes m = z;
            m.insert(m.end(),
                     {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8), uint8_t(ct)});
            const Bytes h = Sm3(m);
            out.insert(out.end(), h.begin(), h.end());
        }
        out.resize(klen);
        return out;
    }

private:
    BIGNUM *NewKey(EC_POINT **pub)
    {
        BIGNUM *d = BN_new();
        BN_priv_rand_range(d, EC_GROUP_get0_order(group_));
        *pub = EC_POINT_new(group_);
        EC_POINT_mul(group_, *pub, d, nullptr, nullptr, ctx_);
        return d;
    }
    BIGNUM *KeyOf(const char *hex, EC_POINT **pub)
    {
        BIGNUM *d = nullptr;
        BN_hex2bn(&d, hex);
        *pub = EC_POINT_new(group_);
        EC_POINT_mul(group_, *pub, d, nullptr, nullptr, ctx_);
        return d;
    }
    static void Append(Bytes &m, const BIGNUM *v)
    {
        uint8_t b[32];
        BN_bn2binpad(v, b, 32);
        m.insert(m.end(), b, b + 32);
    }
    Bytes Xy(const EC_POINT *pt) const
    {
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(group_, pt, x, y, ctx_);
        Bytes out;
        Append(out, x);
        Append(out, y);
        BN_free(x), BN_free(y);
        return out;
    }
    EC_POINT *Point(const Bytes &xy) const
    {
        BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr), *y = BN_bin2bn(xy.data() + 32, 32, nullptr);
        EC_POINT *pt = EC_POINT_new(group_);
        EC_POINT_set_affine_coordinates(group_, pt, x, y, ctx_);
        BN_free(x), BN_free(y);
        return pt;
    }
    // x̄ = 2^127 + (x mod 2^127) of a point's x.
    static BIGNUM *Bar(const Bytes &xy)
    {
        BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr);
        BN_mask_bits(x, 127);
        BN_set_bit(x, 127);
        return x;
    }

    EC_GROUP *group_;
    BN_CTX *ctx_;
    BIGNUM *d_, *r_;
    EC_POINT *p_, *rp_;
};

} // namespace kotest
