// CFCA envelope readers: the RSA/SM2 envelope and the SM2 key-pair
// envelope, whose C2 must stay within its 512-byte buffer.
#include <stdlib.h>

#include "ko/cfca.h"
#include "ko/runtime.h"

// Runs both envelope readers on the same input, independently of each other; on KO_R_OK a reader
// leaves its output buffers to the caller, so each success branch frees them with KoMemFree to
// keep long runs from leaking.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    u32 keyAlg = 0, symm = 0, ekLen = 0, epkLen = 0;
    u8 *ek = nullptr, *epk = nullptr;
    if (KoCfcaEnvelopDataDecode(data, (u32)size, &keyAlg, &symm, &ek, &ekLen, &epk, &epkLen) ==
        KO_R_OK) {
        KoMemFree(reinterpret_cast<void **>(&ek));
        KoMemFree(reinterpret_cast<void **>(&epk));
    }
    u32 alg = 0, cipherLen = 0, pubLen = 0, privLen = 0;
    u8 *cipher = nullptr, *pub = nullptr, *priv = nullptr;
    if (KoCfcaSm2EnvelopDataDecode(data, (u32)size, &alg, &cipher, &cipherLen, &pub, &pubLen, &priv,
                                   &privLen) == KO_R_OK) {
        // Only a successful decode is judged: 512 bytes pass and 513 abort.
        if (cipherLen > 512)
            abort();
        KoMemFree(reinterpret_cast<void **>(&cipher));
        KoMemFree(reinterpret_cast<void **>(&pub));
        KoMemFree(reinterpret_cast<void **>(&priv));
    }
    return 0;
}
