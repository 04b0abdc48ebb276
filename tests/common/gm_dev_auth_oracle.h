// The device authentication data of a GM key computed with OpenSSL alone:
// the card's last random number, zero-padded to one block, enciphered with
// SM4-ECB under the device key (the factory key unless another is given).
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vendor_pin_oracle.h"

namespace kotest {

inline const std::vector<uint8_t> &GmFactoryDevKey()
{
    static const std::vector<uint8_t> key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};
    return key;
}

inline std::vector<uint8_t> GmDevAuthData(const uint8_t *random, size_t length,
                                          const std::vector<uint8_t> &key = GmFactoryDevKey())
{
    std::vector<uint8_t> block(16, 0);
    memcpy(block.data(), random, std::min<size_t>(length, block.size()));
    return EcbOf(EVP_sm4_ecb(), key, block);
}

} // namespace kotest
