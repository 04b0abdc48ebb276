// The user-PIN proof of the vendor card OS computed with OpenSSL alone, so
// that tests below the FAT model can log in to the card (and the card's own
// tests can check it) without the model's PIN code.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kotest {

inline std::vector<uint8_t> EcbOf(const EVP_CIPHER *c, const std::vector<uint8_t> &key,
                                  const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The PIN as the card keeps it: h = SM3(PIN || chip serial), then the second
// half of h enciphered with SM4 under the first.
inline std::vector<uint8_t> VendorConvertPin(const std::string &pin,
                                             const std::vector<uint8_t> &chipSn)
{
    std::vector<uint8_t> in(pin.begin(), pin.end());
    in.insert(in.end(), chipSn.begin(), chipSn.end());
    std::vector<uint8_t> h(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), h.data(), &n, EVP_sm3(), nullptr);
    return EcbOf(EVP_sm4_ecb(), std::vector<uint8_t>(h.begin(), h.begin() + 16),
                 std::vector<uint8_t>(h.begin() + 16, h.end()));
}

// The 8-byte verify proof over a 16-byte challenge c:
// 3DES(3DES(PIN, c[8..15] || ~c[8..15]), c[0..7]).
inline std::vector<uint8_t> VendorPinProof(const std::string &pin,
                                           const std::vector<uint8_t> &chipSn,
                                           const std::vector<uint8_t> &c)
{
    std::vector<uint8_t> d(c.begin() + 8, c.begin() + 16);
    for (int i = 8; i < 16; ++i)
        d.push_back(static_cast<uint8_t>(~c[i]));
    const std::vector<uint8_t> k = EcbOf(EVP_des_ede_ecb(), VendorConvertPin(pin, chipSn), d);
    return EcbOf(EVP_des_ede_ecb(), k, std::vector<uint8_t>(c.begin(), c.begin() + 8));
}

} // namespace kotest
