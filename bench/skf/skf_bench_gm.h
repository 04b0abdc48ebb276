// What the SKF benchmarks share: device authentication of a simulated GM
// key through the interface.
#pragma once

#include <openssl/evp.h>

#include "skf_client.h"

// The key's random number (8 bytes, zero-padded) under the device key with
// SM4-ECB.
inline bool GmDevAuth(SkfApi *f, DEVHANDLE dev, const char *key)
{
    u8 challenge[16] = {}, proof[16];
    if (f->GenRandom(dev, challenge, 8) != SAR_OK)
        return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, (const u8 *)key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, proof, &n, challenge, 16);
    EVP_CIPHER_CTX_free(c);
    return f->DevAuth(dev, proof, sizeof proof) == SAR_OK;
}
