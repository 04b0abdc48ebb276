/* The blobs an outside application hands the SKF key functions: SM2 public
 * keys with signatures, RSA public keys with signatures, enveloped key pairs
 * and SM2 cipher blobs, of any length and content, through the readers that
 * check their lengths and on into the cryptography that uses them. The
 * first byte chooses the blob; the rest is the blob's bytes. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ko/rsa.h"
#include "ko/sm2.h"
#include "maps/skf_blob_readers.h"
#include "maps/skf_maps.h"

namespace {

/* A record of its full size, the input's bytes first. */
template <class T>
T Take(const uint8_t *&data, size_t &size)
{
    T t;
    memset(&t, 0, sizeof t);
    const size_t n = size < sizeof t ? size : sizeof t;
    memcpy(&t, data, n);
    data += n;
    size -= n;
    return t;
}

void EccSignature(const uint8_t *data, size_t size)
{
    const ECCPUBLICKEYBLOB pub = Take<ECCPUBLICKEYBLOB>(data, size);
    const ECCSIGNATUREBLOB sig = Take<ECCSIGNATUREBLOB>(data, size);
    u8 e[32] = {};
    memcpy(e, data, size < sizeof e ? size : sizeof e);
    SkfEccVerifyBlob(&pub, e, &sig);
}

void RsaSignature(const uint8_t *data, size_t size)
{
    RSAPUBLICKEYBLOB pub = Take<RSAPUBLICKEYBLOB>(data, size);
    // Mostly lengths the reader takes, so the rest reaches the check.
    if (pub.BitLen & 1)
        pub.BitLen = (pub.BitLen & 2) ? 2048 : 1024;
    u32 k = 0;
    const u8 *n = nullptr, *e = nullptr;
    if (SkfRsaPublicFromBlob(&pub, &k, &n, &e) != 0)
        return;
    std::vector<u8> sig(k, 0);
    memcpy(sig.data(), data, size < k ? size : k);
    static const u8 kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    KoRsaVerify(k, n, e, 4, kDigestInfo, sizeof kDigestInfo, sig.data(), k);
}

void Envelope(const uint8_t *data, size_t size)
{
    u8 cipher[192];
    u32 cipherLen = sizeof cipher;
    const u8 *pri = nullptr;
    u32 priLen = 0;
    if (SkfEnvelopeFromBytes(data, (u32)size, cipher, &cipherLen, &pri, &priLen) != 0)
        return;
    // The parts lie inside the input.
    if (pri < data || pri + priLen > data + size || cipherLen > sizeof cipher)
        __builtin_trap();
    ENVELOPEDKEYBLOB env;
    memcpy(&env, data, sizeof env < size ? sizeof env : size);
    BlkAsymKeyTag key;
    SkfAsymKeyFromBlob(&env.PubKey, SKF_BLOB_SM2, 0, &key);
}

void Cipher(const uint8_t *data, size_t size)
{
    u32 length = 0;
    if (SkfEccCipherFromBytes(data, (u32)size, nullptr, &length) != 0)
        return;
    std::vector<u8> raw(length);
    if (SkfEccCipherFromBytes(data, (u32)size, raw.data(), &length) != 0)
        return;
    static const u8 kD[32] = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3,
                              0x8a, 0xc6, 0xd3, 0x9f, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                              0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};
    std::vector<u8> plain(length + 1);
    u32 out = (u32)plain.size();
    KoSm2Dec(kD, raw.data(), length, plain.data(), &out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    data += 1;
    size -= 1;
    switch (choice & 3) {
    case 0:
        EccSignature(data, size);
        break;
    case 1:
        RsaSignature(data, size);
        break;
    case 2:
        Envelope(data, size);
        break;
    default:
        Cipher(data, size);
        break;
    }
    return 0;
}
