// Certificate parser: KoCertParse at every level and the companions that
// read its parts. Whatever parses must lie inside the input.
#include <stdlib.h>
#include <string.h>

#include "../../src/crypto/pki/pki_util.h"
#include "ko/cert.h"

namespace {

void Inside(const u8 *p, u32 n, const u8 *data, size_t size)
{
    if (p && (p < data || p + n > data + size))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    static BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Level = 2;
    if (KoCertParse(data, (u32)size, nullptr, 0, &info) == KO_R_OK) {
        Inside(info.m_pu1Issuer, info.m_u4IssuerLen, data, size);
        Inside(info.m_pu1Subject, info.m_u4SubjectLen, data, size);
        Inside(info.m_pu1SerialNumber, info.m_u4SerialNumberLen, data, size);
        Inside(info.m_pu1Validity, info.m_u4ValidityLen, data, size);
        Inside(info.m_pu1Extensions, info.m_u4ExtensionsLen, data, size);
        if (info.m_u4SignatureLen > sizeof info.m_u1Signature)
            abort();
        char text[1024];
        u32 len = sizeof text;
        KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, text, &len);
        len = sizeof text;
        KoCertParseDn(info.m_pu1Issuer, info.m_u4IssuerLen, text, &len);
        u8 sn[256];
        len = sizeof sn;
        KoCertParseSn(info.m_pu1SerialNumber, info.m_u4SerialNumberLen, sn, &len);
        char nb[16], na[16];
        u32 nbLen = sizeof nb, naLen = sizeof na;
        KoCertParseValidity(info.m_pu1Validity, info.m_u4ValidityLen, nb, &nbLen, na, &naLen);
        if (info.m_pu1Extensions) {
            u32 usage = 0;
            KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage);
        }
        // A self-signed certificate verifies with its own key.
        static BlkCertInfoTag again;
        memset(&again, 0, sizeof again);
        static BlkAsymKeyTag key;
        key = info.m_blkPubKey;
        KoCertParse(data, (u32)size, &key, 1, &again);
    }
    // KoCertGetParam reads the size from the header: give it only a whole one.
    u32 contentLen = 0, headLen = 0;
    if (KoDerGetTagAndLen(data, (u32)size, nullptr, &contentLen, &headLen) == KO_R_OK) {
        char text[16];
        u32 len = sizeof text;
        KoCertGetParam(data, 0, text, &len);
    }
    // The bounded form takes any input as it stands.
    for (u32 id = 0; id < 3; id++) {
        char text[16];
        u32 len = sizeof text;
        ko::pki::CertGetParam(data, (u32)size, id, text, &len);
    }
    return 0;
}
