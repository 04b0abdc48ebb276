// PKCS#10 request parser with the temporary-key attribute reader.
#include <string.h>

#include "ko/pkcs10.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    static BlkAsymKeyTag subject, temp;
    char dn[2048];
    u32 dnLen = sizeof dn;
    KoP10ParseRequest(data, (u32)size, &subject, &temp, dn, &dnLen);
    dnLen = 0;
    KoP10ParseRequest(data, (u32)size, &subject, nullptr, nullptr, &dnLen);
    KoGetPubKeyFromRequstInfo(data, (u32)size, &subject);
    // The request readers on the parsed tree: every part they hand out must
    // lie within the input.
    BlkBerNodeTag *tree = nullptr;
    if (KoBerTreeDeflat(data, (u32)size, &tree) == KO_R_OK) {
        const BlkBerNodeTag *info = nullptr, *alg = nullptr, *sig = nullptr;
        KoP10Valid(tree, &info, &alg, &sig);
        KoP10GetSignPubKey(tree);
        u32 offset = 0, length = 0;
        if (KoP10GetSignMsg(tree, &offset, &length) == KO_R_OK && (u64)offset + length > size)
            __builtin_trap();
        KoBerTreeFree(tree);
    }
    return 0;
}
