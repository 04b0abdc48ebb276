/* The commands of the certificate, signing and cipher family: find a key by
 * a certificate's DN, list and read certificates, sign on the key, hash in
 * software, encipher and decipher on the key, verify a signature. */
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "ko/runtime.h"
#include "wiped.h"

namespace {

using ko::host::RequiredMember;
using ko::host::RunCommand;
using ko::host::WipedText;

/* Rooms of the handlers' output buffers. */
constexpr u32 kSerialRoom = 65;
constexpr u32 kCertListRoom = 10240;
constexpr u32 kCertRoom = 40960;
constexpr u32 kSignatureRoom = 1024;
constexpr u32 kDigestRoom = 256;
/* What a cipher's output may add to its input. */
constexpr u32 kCipherGrowth = 256;

const BlkCtrlFuncListTag &Ctrl() { return *KoStdCtrlFuncs(); }

/* Bytes decoded from a Base64 member (data to sign or decipher), wiped and
 * freed when they go. */
struct Decoded {
    u8 *data = nullptr;
    u32 length = 0;
    Decoded() = default;
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    ~Decoded()
    {
        if (data)
            ko::host::FreeWiped(&data, length);
    }
};

/* A string member that may be absent: null then. */
const char *OptionalMember(KoJsonHandle hRequest, const char *pszName)
{
    const char *text = nullptr;
    KoJsonGetAttrString(hRequest, pszName, &text);
    return text;
}

/* Decodes a Base64 text (which must not be null). */
u32 Decode(const char *pszText, Decoded *out)
{
    KO_TRY(CtrlBase64Str2Binary(pszText, &out->data, &out->length));
    // Empty text decodes to no bytes; the control API still wants data.
    if (!out->data)
        KO_TRY(KoMemAlloc(&out->data, nullptr, 1));
    return KO_R_OK;
}

u32 Base64Member(KoJsonHandle hRequest, const char *pszName, Decoded *out)
{
    const char *text = nullptr;
    KO_TRY(RequiredMember(hRequest, pszName, &text));
    KO_TRY(Decode(text, out));
    return KO_R_OK;
}

/* The Base64 text of bytes for a payload (of deciphered data too: no copy
 * is left unwiped). */
u32 Encode(const u8 *data, u32 length, WipedText *text)
{
    char *encoded = nullptr;
    if (CtrlBinary2Base64Str(data, length, &encoded) != 0)
        return KO_FAIL(KO_R_NO_MEMORY);
    text->clear();
    text->append(encoded);
    ko::host::FreeWipedText(&encoded);
    return KO_R_OK;
}

/* Picks the entry of the bound function list a cipher command calls (read
 * when the command runs: the list is bound by then). */
using CipherEntry = PFN_KoCtrlAsymEnc (*)(const BlkCtrlFuncListTag &list);

/* Enciphers or deciphers "InputMsg" with the key pair of "CertDn". */
u32 CipherCommand(KoJsonHandle hRequest, char **ppszResult, CipherEntry entry)
{
    WipedText text;
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *dn = nullptr;
        Decoded input;
        KO_TRY(RequiredMember(hRequest, "CertDn", &dn));
        KO_TRY(Base64Member(hRequest, "InputMsg", &input));
        const u64 room = static_cast<u64>(input.length) + kCipherGrowth;
        if (room > 0xFFFFFFFFu)
            return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
        std::vector<u8, ko::WipingAllocator<u8>> out(static_cast<size_t>(room));
        u32 size = static_cast<u32>(room);
        KO_TRY(entry(Ctrl())(dn, input.data, input.length, out.data(), &size));
        KO_TRY(Encode(out.data(), size, &text));
        *payload = text.c_str();
        return KO_R_OK;
    });
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 koKeyGetSnByCert(KoJsonHandle hRequest, char **ppszResult)
{
    char serial[kSerialRoom] = {0};
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *dn = nullptr;
        KO_TRY(RequiredMember(hRequest, "CertDn", &dn));
        u32 size = kSerialRoom;
        KO_TRY(Ctrl().pfnKoCtrlGetSnByCert(dn, serial, &size));
        *payload = serial;
        return KO_R_OK;
    });
    return KO_R_OK;
}

u32 koKeyEnumCert(KoJsonHandle, char **ppszResult)
{
    return ko::host::ListCommand(ppszResult, kCertListRoom, [](char *list, u32 *size) {
        return Ctrl().pfnKoCtrlListCert(list, size);
    });
}

u32 koKeySelectCertByDlg(KoJsonHandle, char **ppszResult)
{
    std::vector<char> dn(kCertListRoom, '\0');
    RunCommand(ppszResult, [&](const char **) -> u32 {
        u32 size = kCertListRoom;
        KO_TRY(Ctrl().pfnKoCtrlSelectCertByDlg(dn.data(), &size));
        return KO_R_OK;
    });
    return KO_R_OK;
}

u32 koKeyReadCert(KoJsonHandle hRequest, char **ppszResult)
{
    WipedText text;
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *dn = nullptr, *usage = nullptr;
        KO_TRY(RequiredMember(hRequest, "CertDn", &dn));
        KO_TRY(RequiredMember(hRequest, "CertUsage", &usage));
        // A bad number counts as non-zero: the signature certificate.
        const u32 signatureUsage = StringToU4(usage, static_cast<u32>(strlen(usage))) != 0;
        std::vector<u8> cert(kCertRoom);
        u32 size = kCertRoom;
        KO_TRY(Ctrl().pfnKoCtrlReadCert(dn, signatureUsage, cert.data(), &size));
        KO_TRY(Encode(cert.data(), size, &text));
        *payload = text.c_str();
        return KO_R_OK;
    });
    return KO_R_OK;
}

u32 koKeySign(KoJsonHandle hRequest, char **ppszResult)
{
    WipedText text;
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        // No DN: the key pair this process generated last.
        const char *dn = OptionalMember(hRequest, "CertDn");
        u32 hashAlg = 0;
        Decoded input;
        KO_TRY(ctrl_json_get_param_u4(hRequest, "HashAlg", &hashAlg));
        KO_TRY(Base64Member(hRequest, "InputMsg", &input));
        u8 signature[kSignatureRoom];
        u32 size = kSignatureRoom;
        KO_TRY(Ctrl().pfnKoCtrlSignData(dn, hashAlg, input.data, input.length, signature, &size));
        KO_TRY(Encode(signature, size, &text));
        *payload = text.c_str();
        return KO_R_OK;
    });
    return KO_R_OK;
}

u32 koKeyHash(KoJsonHandle hRequest, char **ppszResult)
{
    WipedText text;
    RunCommand(ppszResult, [&](const char **payload) -> u32 {
        u32 hashAlg = 0;
        Decoded input;
        KO_TRY(ctrl_json_get_param_u4(hRequest, "HashAlg", &hashAlg));
        KO_TRY(ctrl_json_get_param_bindata(hRequest, "InputMsg", &input.data, &input.length));
        if (!input.data)
            KO_TRY(KoMemAlloc(&input.data, nullptr, 1));
        u8 digest[kDigestRoom];
        u32 size = kDigestRoom;
        KO_TRY(Ctrl().pfnKoCtrlHash(hashAlg, input.data, input.length, digest, &size));
        KO_TRY(Encode(digest, size, &text));
        *payload = text.c_str();
        return KO_R_OK;
    });
    return KO_R_OK;
}

u32 koKeyAsymEnc(KoJsonHandle hRequest, char **ppszResult)
{
    return CipherCommand(hRequest, ppszResult,
                         [](const BlkCtrlFuncListTag &list) { return list.pfnKoCtrlAsymEnc; });
}

u32 koKeyAsymDec(KoJsonHandle hRequest, char **ppszResult)
{
    return CipherCommand(hRequest, ppszResult,
                         [](const BlkCtrlFuncListTag &list) { return list.pfnKoCtrlAsymDec; });
}

u32 koVerifySignature(KoJsonHandle hRequest, char **ppszResult)
{
    RunCommand(ppszResult, [&](const char **) -> u32 {
        const char *dn = OptionalMember(hRequest, "CertDn");
        const char *certData = OptionalMember(hRequest, "CertData");
        const char *message = nullptr, *signatureText = nullptr;
        u32 hashAlg = 0;
        KO_TRY(RequiredMember(hRequest, "InputMsg", &message));
        KO_TRY(RequiredMember(hRequest, "Signature", &signatureText));
        KO_TRY(ctrl_json_get_param_u4(hRequest, "HashAlg", &hashAlg));
        // The certificate handed in wins over one read from a key.
        Decoded cert;
        std::vector<u8> keyCert;
        const u8 *certBytes = nullptr;
        u32 certLength = 0;
        if (certData && certData[0]) {
            KO_TRY(Decode(certData, &cert));
            certBytes = cert.data;
            certLength = cert.length;
        } else {
            keyCert.resize(kCertRoom);
            certLength = kCertRoom;
            KO_TRY(Ctrl().pfnKoCtrlReadCert(dn ? dn : "", 1, keyCert.data(), &certLength));
            certBytes = keyCert.data();
        }
        Decoded data, signature;
        KO_TRY(Decode(message, &data));
        KO_TRY(Decode(signatureText, &signature));
        KO_TRY(Ctrl().pfnKoCtrlVerifySignature(certBytes, certLength, hashAlg, data.data,
                                               data.length, signature.data, signature.length));
        return KO_R_OK;
    });
    return KO_R_OK;
}

} // extern "C"
