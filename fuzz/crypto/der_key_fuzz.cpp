// DER key and signature readers: public keys (flat, in a SubjectPublicKeyInfo,
// in a tree), private keys and certificate signature values. A key that reads
// encodes back and reads again to the same bytes.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/der.h"

namespace {

void RoundTripPublic(const BlkAsymKeyTag &key)
{
    u32 len = 0;
    if (KoDerEncodePubKey(&key, nullptr, &len) != KO_R_OK)
        abort();
    if (len == 0)
        return;
    std::vector<u8> der(len);
    if (KoDerEncodePubKey(&key, der.data(), &len) != KO_R_OK)
        abort();
    // The input's INTEGERs may carry extra leading zeros; once written in
    // minimal form a key reads back to the same bytes.
    static BlkAsymKeyTag back;
    if (KoDerDecodePubKeyEx(der.data(), len, key.m_u4AlgId, &back) != KO_R_OK)
        abort();
    u32 len2 = 0;
    if (KoDerEncodePubKey(&back, nullptr, &len2) != KO_R_OK || len2 != len)
        abort();
    std::vector<u8> der2(len2);
    if (KoDerEncodePubKey(&back, der2.data(), &len2) != KO_R_OK || der2 != der)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    const u32 n = (u32)size;
    static BlkAsymKeyTag key;

    if (KoDerDecodePubKey(data, n, &key) == KO_R_OK)
        RoundTripPublic(key);
    for (u32 alg : {1u, 2u, 0x101u, 0x103u, 0x105u, 0x113u, 0x1FFu}) {
        if (KoDerDecodePubKeyEx(data, n, alg, &key) == KO_R_OK)
            RoundTripPublic(key);
    }
    if (KoDerGetPubKeyViaSequence(data, n, &key) == KO_R_OK)
        RoundTripPublic(key);
    memset(&key, 0, sizeof key);
    if (KoDerDecodePriKey(data, n, &key) == KO_R_OK) {
        u32 len = 0;
        if (KoDerEncodePriKey(&key, nullptr, &len) == KO_R_OK) {
            std::vector<u8> der(len);
            KoDerEncodePriKey(&key, der.data(), &len);
        }
    }
    BlkBerNodeTag *tree = nullptr;
    if (KoBerTreeDeflat(data, n, &tree) == KO_R_OK) {
        if (KoDerTreeGetPublicKey(tree, &key) == KO_R_OK)
            RoundTripPublic(key);
        for (u32 alg : {1u, 2u, 0x103u, 0x1FFu}) {
            u8 sig[1024];
            u32 sigLen = sizeof sig;
            KoDerTreeGetSignature(tree, alg, sig, &sigLen);
            if (KoDerTreeGetPubKeyFromBitString(tree, alg, &key) == KO_R_OK)
                RoundTripPublic(key);
        }
        for (BlkBerNodeTag *c = tree->m_pChild; c; c = c->m_pNext)
            if (KoDerTreeGetPublicKey(c, &key) == KO_R_OK)
                RoundTripPublic(key);
        KoBerTreeFree(tree);
    }
    return 0;
}
