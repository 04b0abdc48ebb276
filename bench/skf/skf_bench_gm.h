// What the SKF benchmarks share: the slot function table of the loaded
// library, the one plugged key connected, and device authentication of a
// simulated GM key through the interface.
#pragma once

#include <openssl/evp.h>

#include <stdlib.h>

#include "ko/slot.h"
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

// The slot function table the library exports, and the one key it lists
// connected (its slot id from its name).
inline bool ConnectOnlyKey(SkfClient &client, BlkSlotFunTag *table, DEVHANDLE *dev, u32 *slot)
{
    auto getList =
        reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(SkfClientSymbol(&client, "SlotGetFunctionList"));
    table->u4Size = sizeof *table;
    table->u4Version = KO_SLOT_FUN_VERSION;
    if (!getList || getList(table) != 0)
        return false;
    char names[64] = {};
    ULONG size = sizeof names;
    if (client.api.EnumDev(TRUE, names, &size) != SAR_OK || size != 17 ||
        client.api.ConnectDev(names, dev) != SAR_OK)
        return false;
    *slot = (u32)strtoul(names + 7, nullptr, 16);
    return true;
}
