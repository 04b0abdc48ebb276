// The test authority and the request building of enrolment. The first byte
// picks the form: odd, the rest is a PKCS#10 request as a page sends it to
// "koIssueCert"; even, the rest is the DN text of "koConstructCertReqInfo"
// (bit 1: a pair request), made into a request signed by a fixed key and
// issued. What is issued must be what was asked for.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "ko/cert.h"
#include "ko/der.h"
#include "ko/hash.h"

namespace {

const BlkAsymKeyTag &FixedKey()
{
    static BlkAsymKeyTag key = [] {
        BlkAsymKeyTag k;
        memset(&k, 0, sizeof k);
        k.m_u4AlgId = KO_ASYM_SM2;
        k.m_u4ModLen = 32;
        if (KoAsymGenKeyPair(&k) != 0)
            __builtin_trap();
        return k;
    }();
    return key;
}

struct Issued {
    std::vector<u8> sign = std::vector<u8>(10240), symm = std::vector<u8>(1024),
                    pri = std::vector<u8>(10240), enc = std::vector<u8>(10240);
    u32 signLen = 10240, symmLen = 1024, priLen = 10240, encLen = 10240;
};

u32 Issue(const u8 *p10, u32 length, Issued &out)
{
    return KoCtrlIssueCert(p10, length, out.sign.data(), &out.signLen, out.symm.data(),
                           &out.symmLen, out.pri.data(), &out.priLen, out.enc.data(), &out.encLen);
}

BlkAsymKeyTag CertKey(const std::vector<u8> &cert, u32 length)
{
    BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Level = 2;
    if (KoCertParse(cert.data(), length, nullptr, 0, &info) != 0)
        __builtin_trap(); // the authority's own certificate always parses
    BlkAsymKeyTag key;
    memcpy(&key, &info.m_blkPubKey, sizeof key);
    return key;
}

void FromDn(const std::string &dn, bool pair)
{
    const BlkAsymKeyTag &key = FixedKey();
    u8 pub[288];
    u32 pubLen = sizeof pub;
    if (KoDerEncodePubKey(&key, pub, &pubLen) != 0)
        __builtin_trap();
    std::vector<u8> info(20480), p10(20480);
    u32 infoLen = 20480, p10Len = 20480;
    if (KoCtrlConstructCertRequestInfo(pair ? 5 : 2, dn.c_str(), pub, pubLen, pub, pubLen,
                                       info.data(), &infoLen) != 0)
        return;
    u8 sig[64];
    u32 sigLen = sizeof sig;
    if (KoAsymSignMsg(&key, KO_HASH_SM3, info.data(), infoLen, sig, &sigLen) != 0)
        __builtin_trap();
    if (KoCtrlConstructP10(info.data(), infoLen, sig, sigLen, KO_HASH_SM3, p10.data(), &p10Len) !=
        0)
        __builtin_trap();
    Issued out;
    if (Issue(p10.data(), p10Len, out) != 0)
        return;
    const BlkAsymKeyTag subject = CertKey(out.sign, out.signLen);
    if (memcmp(subject.m_u1Sm2X, key.m_u1Sm2X, 32) || memcmp(subject.m_u1Sm2Y, key.m_u1Sm2Y, 32))
        __builtin_trap();
    if (!pair) {
        if (out.symmLen || out.priLen || out.encLen)
            __builtin_trap();
        return;
    }
    // The enveloped pair is the encryption certificate's, never the subject's.
    const BlkAsymKeyTag enc = CertKey(out.enc, out.encLen);
    if (out.priLen != 96 || out.symmLen != 16 + 96 ||
        memcmp(out.pri.data() + 32, enc.m_u1Sm2X, 32) ||
        memcmp(out.pri.data() + 64, enc.m_u1Sm2Y, 32) || !memcmp(enc.m_u1Sm2X, key.m_u1Sm2X, 32))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    if (data[0] & 1) {
        Issued out;
        Issue(data + 1, static_cast<u32>(size - 1), out);
        return 0;
    }
    const std::string dn(reinterpret_cast<const char *>(data + 1), size - 1);
    FromDn(dn.c_str(), (data[0] & 2) != 0);
    return 0;
}
