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
    return 0;
}
