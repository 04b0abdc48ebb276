// The key and device-signature answer formats of the vendor card OS: a
// public key, a key generation answer with its private part, a private part
// after a given public key, and the tag-length-value device signature.
#include <string.h>

#include "../../tests/device/cos_vendor_script.h"

using namespace ko::cosv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const u8 op = data[0];
    // Exactly the answer's bytes, so that any read past them is seen.
    Bytes a(data + 1, data + size);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    switch (op % 4) {
    case 0:
        ParsePubKey(a.data(), (u32)a.size(), &key, nullptr);
        break;
    case 1:
        ParseGenAnswer(a, &key);
        break;
    case 2:
        key.m_u4AlgId = (op & 4) ? KO_ASYM_SM2 : KO_ASYM_RSA;
        key.m_u4ModLen = (op & 4) ? 32 : (op & 8) ? 256 : 128;
        ParsePriKey(a.data(), (u32)a.size(), &key);
        break;
    default: {
        u8 b0[8], b1[64], b2[300];
        BlkCosDevSignAnsTag ans = {b0, sizeof b0, b1, sizeof b1, b2, sizeof b2};
        ParseDevSignature(a, &ans);
        break;
    }
    }
    return 0;
}
