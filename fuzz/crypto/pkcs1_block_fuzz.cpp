// Padding removal and the PKCS#1 block checks over arbitrary bytes: the
// blocks come from card decryptions and from signatures made by others.
// libcrypto's own PKCS#1 checks are the oracle for types 1 and 2.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/rsa.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ko/pkcs1.h"
#include "ko/runtime.h"

namespace {

const u32 kTypes[] = {KO_PAD_ZERO_LEADING, KO_PAD_PKCS1_TYPE1, KO_PAD_PKCS1_TYPE2,
                      KO_PAD_PKCS5,        KO_PAD_PKCS1_TYPE9, KO_PAD_80};

void Check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const u32 type = kTypes[data[0] % 6];
    const u8 *in = data + 2;
    const u32 n = static_cast<u32>(size - 2);
    // A zero selects a block as long as the input, as the RSA callers pass.
    const u32 blockLen = data[1] ? data[1] : n;

    // Removal writes at most what it was given and never more than it says.
    std::vector<u8> out(n + 1, 0xA5);
    u32 outLen = n;
    const u32 rv = KoPaddingRemove(in, n, type, blockLen, out.data(), &outLen);
    if (rv == KO_R_OK)
        Check(outLen <= n);
    Check(out[n] == 0xA5);

    if (n < 11)
        return 0;
    std::vector<u8> to(n);
    // Type 1 with 8 bytes FF at least, against libcrypto; ours also refuses
    // an empty message.
    const u32 at1 = ko::Pkcs1Check(KO_PAD_PKCS1_TYPE1, in, n, ko::kPkcs1MinPadding);
    const int ssl1 = RSA_padding_check_PKCS1_type_1(to.data(), (int)n, in, (int)n, (int)n);
    Check(at1 == 0 ? ssl1 <= 0 : ssl1 == (int)(n - at1));
    // Type 2: at least 8 non-zero bytes, an empty message allowed.
    const u32 at2 = ko::Pkcs1Check(KO_PAD_PKCS1_TYPE2, in, n, ko::kPkcs1MinPadding);
    const int ssl2 = RSA_padding_check_PKCS1_type_2(to.data(), (int)n, in, (int)n, (int)n);
    Check(at2 == 0 ? ssl2 < 0 : ssl2 == (int)(n - at2));
    // A whole signature block equals the one built from its own tail.
    if (at1 != 0) {
        Check(ko::Pkcs1SignatureBlockIs(in, n, in + at1, n - at1));
        std::vector<u8> built(n);
        Check(ko::Pkcs1Pad(KO_PAD_PKCS1_TYPE1, in + at1, n - at1, built.data(), n) == KO_R_OK);
        Check(memcmp(built.data(), in, n) == 0);
    }
    return 0;
}
