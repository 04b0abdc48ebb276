// The PKCS#11 module's DER reader on outside bytes: PKCS#8 RSA and DSA keys
// (as an unwrapped key value becomes a key's attributes) and SM2 signatures
// to verify. A key that reads must encode again to bytes that read to the
// same numbers, and a signature that reads must come back from r || s.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "attribute/attr_list.h"
#include "crypto/mech_keyvalue.h"
#include "misc/p11_der.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Stripped(const AttrRecord *r)
{
    const u8 *v = static_cast<const u8 *>(r->pValue);
    u64 n = r->valueLen;
    while (n > 1 && v[0] == 0) {
        ++v;
        --n;
    }
    return Bytes(v, v + n);
}

void RsaRoundTrip(const uint8_t *data, size_t size)
{
    P11DerKeyAttrs attrs{};
    if (derParseRsaPrivateKeyInfo(data, size, &attrs) != CKR_OK) {
        if (attrs.count)
            abort(); // a failure leaves nothing made
        return;
    }
    if (attrs.count != 8)
        abort();
    Bytes values[8];
    P11DerNumber numbers[8];
    for (int i = 0; i < 8; ++i) {
        values[i] = Stripped(attrs.records[i]);
        numbers[i] = {values[i].data(), values[i].size()};
    }
    derFreeKeyAttrs(&attrs);
    u8 *again = nullptr;
    u64 againLen = 0;
    if (derBuildRsaPrivateKeyInfo(P11_DER_ENCODE, &again, &againLen, numbers) != CKR_OK)
        return; // a number too large to encode
    P11DerKeyAttrs back{};
    if (derParseRsaPrivateKeyInfo(again, againLen, &back) != CKR_OK || back.count != 8)
        abort();
    for (int i = 0; i < 8; ++i) {
        const Bytes v = Stripped(back.records[i]);
        if (v != values[i] && !(values[i].size() == 1 && values[i][0] == 0 && v.size() == 1))
            abort();
    }
    derFreeKeyAttrs(&back);
    free(again);
}

void Sm2Signature(const uint8_t *data, size_t size)
{
    u8 raw[128];
    u64 rawLen = 0;
    if (sm2DerSigToRaw(data, size, raw, sizeof raw, &rawLen) != CKR_OK)
        return;
    if (rawLen > sizeof raw || rawLen < 64)
        abort();
    if (rawLen != 64)
        return; // halves of unequal widths: not an SM2 signature to round-trip
    CK_ULONG derLen = 0;
    if (sm2RawSigToDer(raw, rawLen, nullptr, &derLen) != CKR_OK)
        abort();
    std::vector<u8> der(derLen);
    if (sm2RawSigToDer(raw, rawLen, der.data(), &derLen) != CKR_OK)
        abort();
    u8 again[128];
    u64 againLen = 0;
    if (sm2DerSigToRaw(der.data(), derLen, again, sizeof again, &againLen) != CKR_OK ||
        againLen != rawLen || memcmp(again, raw, rawLen) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;
    RsaRoundTrip(data, size);
    P11DerKeyAttrs dsa{};
    if (derParseDsaPrivateKeyInfo(data, size, &dsa) == CKR_OK && dsa.count != 4)
        abort();
    derFreeKeyAttrs(&dsa);
    for (CK_KEY_TYPE type : {CKK_RSA, CKK_DSA}) {
        AttrList *list = AttrListNew();
        if (list)
            pkeySetUnwrappedValue(list, type, data, size);
        AttrListFree(list);
    }
    Sm2Signature(data, size);
    return 0;
}
