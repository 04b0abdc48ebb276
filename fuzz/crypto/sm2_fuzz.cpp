// SM2 input from outside on our own point code: points (public keys, C1
// of ciphertexts), ciphertexts and signatures. Point checks and products
// are compared with OpenSSL's; the others must only never fail badly. The
// first byte picks the case; the rest is its input.
#include <ko/sm2.h>

#include "../../src/crypto/asym/sm2_curve.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <stdint.h>
#include <string.h>

namespace {

void Abort() { __builtin_trap(); }

// OpenSSL's view of X||Y: on the curve (coordinates below p), and k times it.
bool SslPoint(const u8 *XY, const u8 *k, u8 *product, bool *finite)
{
    static EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *bc = BN_CTX_new();
    EC_POINT *P = EC_POINT_new(g);
    BIGNUM *x = BN_bin2bn(XY, 32, nullptr), *y = BN_bin2bn(XY + 32, 32, nullptr);
    BIGNUM *p = BN_new(), *s = k ? BN_bin2bn(k, 32, nullptr) : nullptr;
    EC_GROUP_get_curve(g, p, nullptr, nullptr, bc);
    bool on = BN_cmp(x, p) < 0 && BN_cmp(y, p) < 0 &&
              EC_POINT_set_affine_coordinates(g, P, x, y, bc) == 1;
    if (on && k != nullptr) {
        EC_POINT_mul(g, P, nullptr, P, s, bc);
        *finite = !EC_POINT_is_at_infinity(g, P);
        if (*finite) {
            EC_POINT_get_affine_coordinates(g, P, x, y, bc);
            BN_bn2binpad(x, product, 32);
            BN_bn2binpad(y, product + 32, 32);
        }
    }
    BN_free(x), BN_free(y), BN_free(p), BN_free(s);
    EC_POINT_free(P);
    BN_CTX_free(bc);
    return on;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const u8 kD[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                              0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                              0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};
    const u8 sel = data[0] % 4;
    const u8 *in = data + 1;
    const size_t n = size - 1;
    u8 out[64], ref[64];
    switch (sel) {
    case 0: // a point, checked both ways
        if (n >= 64 && ko_asym::Sm2OnCurve(in) != SslPoint(in, nullptr, nullptr, nullptr))
            Abort();
        break;
    case 1: { // a scalar times a point, both ways
        if (n < 96)
            break;
        bool finite = false;
        const bool on = SslPoint(in, in + 64, ref, &finite);
        const bool ours = ko_asym::Sm2MulPoint(in + 64, in, out);
        if (ours != (on && finite) || (ours && memcmp(out, ref, 64) != 0))
            Abort();
        break;
    }
    case 2: { // a ciphertext, C1 || C3 || C2, for a fixed key
        u8 plain[256];
        u32 len = sizeof plain;
        if (n <= 96 + sizeof plain)
            KoSm2Dec(kD, in, (u32)n, plain, &len);
        break;
    }
    case 3: // a public key, a value and a signature
        if (n >= 160)
            KoSm2Verify(in, in + 32, in + 64, in + 96, in + 128);
        break;
    }
    return 0;
}
