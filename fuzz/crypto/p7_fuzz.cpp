// PKCS#7 readers: content type, data, password-encrypted data and signed
// data. Outputs are checked against the room they were given.
#include <stdlib.h>

#include "ko/pkcs7.h"
#include "ko/runtime.h"

// Passes one input through five PKCS#7 calls in turn, none of which depends on an earlier result;
// decoded content is freed after each success, and signed data goes into fixed static buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    u32 type = 0;
    KoP7GetDataType(data, (u32)size, &type);
    u8 *content = nullptr;
    u32 contentLen = 0;
    if (KoP7DecodeData(data, (u32)size, &content, &contentLen) == KO_R_OK)
        KoMemFree(reinterpret_cast<void **>(&content));
    content = nullptr;
    if (KoP7DecodeEncryptedData(data, (u32)size, "s3cret", &content, &contentLen) == KO_R_OK)
        KoMemFree(reinterpret_cast<void **>(&content));
    static u8 buf[4096], certs[32768], sig[512];
    u32 bufLen = sizeof buf, sigLen = sizeof sig, count = 0, key = 0, hash = 0;
    // The lengths go in as room and come back as sizes, so they can only be checked after the
    // call.
    if (KoP7DecodeSignedData(data, (u32)size, buf, &bufLen, certs, &count, &key, &hash, sig,
                             &sigLen) == KO_R_OK &&
        (bufLen > sizeof buf || sigLen > sizeof sig))
        abort();
    // Declares 100 bytes although certs holds 32768, and pairs null outputs with zero lengths.
    u32 certsLen = 100;
    bufLen = 0;
    sigLen = 0;
    KoP7DecodeSignedDataEx(data, (u32)size, nullptr, &bufLen, certs, &certsLen, &count, &key, &hash,
                           nullptr, &sigLen);
    return 0;
}
