/* The enrolment commands of a web page: generate a key pair, build the
 * request around it, have the test authority issue it, import what was
 * issued. */
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "ko/base64.h"
#include "ko/runtime.h"
#include "wiped.h"

namespace {

/* Room of a built request or request information. */
constexpr u32 kRequestRoom = 20480;

/* A Base64 member decoded; absent optional members stay null. */
struct Bytes {
    // Allocated by the decoder and owned by this struct from then on. Null with length 0 is also
    // the state before decoding, so the destructor runs on it when a command fails early.
    u8 *data = nullptr;
    u32 length = 0;
    Bytes() = default;
    ~Bytes() { ko::host::FreeWiped(&data, length); } // enveloped keys among them
    // Two copies would each wipe and free the same buffer.
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
};

// An absent member and a text that does not decode both fail the command. Pass a fresh Bytes,
// since nothing here releases a buffer it may already hold.
u32 RequiredBytes(KoJsonHandle hRequest, const char *name, Bytes *out)
{
    const char *text = nullptr;
    KO_TRY(ko::host::RequiredMember(hRequest, name, &text));
    KO_TRY(CtrlBase64Str2Binary(text, &out->data, &out->length));
    return KO_R_OK;
}

// Any failed lookup counts as an absent member and succeeds with out untouched. A member that is
// there but does not decode still fails the command.
u32 OptionalBytes(KoJsonHandle hRequest, const char *name, Bytes *out)
{
    const char *text = nullptr;
    if (KoJsonGetAttrString(hRequest, name, &text) != KO_R_OK)
        return KO_R_OK;
    KO_TRY(CtrlBase64Str2Binary(text, &out->data, &out->length));
    return KO_R_OK;
}

// The length is capped at 0xFFFFFFFE so that its cast to u32 cannot wrap. The parse gives back no
// status: only a missing member fails here, and whatever number StringToU4 makes of the text goes
// on to the caller.
u32 RequiredDecimal(KoJsonHandle hRequest, const char *name, u32 *value)
{
    const char *text = nullptr;
    KO_TRY(ko::host::RequiredMember(hRequest, name, &text));
    *value = StringToU4(text, static_cast<u32>(strnlen(text, 0xFFFFFFFEu)));
    return KO_R_OK;
}

// Adds to the end of text, so a command can join several parts in one answer.
void AppendBase64(ko::host::WipedText &text, const u8 *data, u32 length)
{
    // Each started group of 3 bytes takes 4 characters, and one more holds the NUL: 1024 bytes
    // need 1026 / 3 * 4 + 1 = 1369. The cast comes before the addition so that a length near the
    // u32 limit does not wrap. The buffer wipes itself because koIssueCert sends enveloped keys
    // through it.
    std::vector<char, ko::WipingAllocator<char>> out((static_cast<size_t>(length) + 2) / 3 * 4 + 1,
                                                     '\0');
    KoBase64Encode(data, length, out.data(), static_cast<u32>(out.size()));
    text.append(out.data());
}

} // namespace

extern "C" {

// Answers the signing public key, "||" and, for a double certificate only, the encryption public
// key. The separator is there in either case, so a single certificate's answer ends in "||".
u32 koKeyGenKeyPair(KoJsonHandle hRequest, char **ppszResult)
{
    // Declared outside the callback because the payload points into it and is read after the
    // callback has returned.
    ko::host::WipedText text;
    return ko::host::RunCommand(ppszResult, [&](const char **payload) -> u32 {
        const char *serial = nullptr;
        u32 certType = 0, keyLimit = 0;
        KO_TRY(ko::host::RequiredMember(hRequest, "KeySn", &serial));
        KO_TRY(RequiredDecimal(hRequest, "CertType", &certType));
        KO_TRY(RequiredDecimal(hRequest, "KeyLimit", &keyLimit));
        u8 signPub[1024], encPub[1024];
        // Each size goes in as the room of its buffer and comes back as the length of the key
        // written there.
        u32 signSize = sizeof signPub, encSize = sizeof encPub;
        KO_TRY(KoCtrlGenKeyPair(serial, certType, keyLimit, signPub, &signSize, encPub, &encSize));
        AppendBase64(text, signPub, signSize);
        // The Base64 alphabet has no "|", so the separator cannot be mistaken for part of a key.
        text.append("||", 2);
        if (IsDoubleCert(certType))
            AppendBase64(text, encPub, encSize);
        *payload = text.c_str();
        return KO_R_OK;
    });
}

// Both public keys must be in the request whatever the certificate type; only their use is left to
// KoCtrlConstructCertRequestInfo.
u32 koConstructCertReqInfo(KoJsonHandle hRequest, char **ppszResult)
{
    ko::host::WipedText text;
    return ko::host::RunCommand(ppszResult, [&](const char **payload) -> u32 {
        u32 certType = 0;
        const char *dn = nullptr;
        // Released when the callback returns, so each KO_TRY below may leave early without a
        // cleanup of its own.
        Bytes signPub, wrapPub;
        KO_TRY(RequiredDecimal(hRequest, "CertType", &certType));
        KO_TRY(ko::host::RequiredMember(hRequest, "CertDn", &dn));
        KO_TRY(RequiredBytes(hRequest, "PubKeySign", &signPub));
        KO_TRY(RequiredBytes(hRequest, "PubKeyWrap", &wrapPub));
        std::vector<u8> out(kRequestRoom);
        u32 size = kRequestRoom;
        KO_TRY(KoCtrlConstructCertRequestInfo(certType, dn, signPub.data, signPub.length,
                                              wrapPub.data, wrapPub.length, out.data(), &size));
        AppendBase64(text, out.data(), size);
        *payload = text.c_str();
        return KO_R_OK;
    });
}

// Signs nothing itself: the signature comes in ready-made with the request information, and
// hashAlg is passed along with it.
u32 koConstructP10(KoJsonHandle hRequest, char **ppszResult)
{
    ko::host::WipedText text;
    return ko::host::RunCommand(ppszResult, [&](const char **payload) -> u32 {
        Bytes info, signature;
        u32 hashAlg = 0;
        KO_TRY(RequiredBytes(hRequest, "CertReqInfo", &info));
        KO_TRY(RequiredBytes(hRequest, "Signature", &signature));
        KO_TRY(ctrl_json_get_param_u4(hRequest, "HashAlg", &hashAlg));
        std::vector<u8> out(kRequestRoom);
        u32 size = kRequestRoom;
        KO_TRY(KoCtrlConstructP10(info.data, info.length, signature.data, signature.length, hashAlg,
                                  out.data(), &size));
        AppendBase64(text, out.data(), size);
        *payload = text.c_str();
        return KO_R_OK;
    });
}

// The signing certificate alone is enough. Each absent optional member reaches KoCtrlImportCert as
// null with length 0; whether the ones given fit together is not checked here. No payload is set.
u32 koKeyImportCert(KoJsonHandle hRequest, char **ppszResult)
{
    return ko::host::RunCommand(ppszResult, [&](const char **) -> u32 {
        Bytes signCert, encSymmKey, encPriKey, encCert;
        KO_TRY(RequiredBytes(hRequest, "SignCert", &signCert));
        KO_TRY(OptionalBytes(hRequest, "EncSymmKey", &encSymmKey));
        KO_TRY(OptionalBytes(hRequest, "EncPriKey", &encPriKey));
        KO_TRY(OptionalBytes(hRequest, "EncCert", &encCert));
        KO_TRY(KoCtrlImportCert(signCert.data, signCert.length, encSymmKey.data, encSymmKey.length,
                                encPriKey.data, encPriKey.length, encCert.data, encCert.length));
        return KO_R_OK;
    });
}

// Answers four parts in the order signing certificate, symmetric key, private key, encryption
// certificate, which are the four members koKeyImportCert takes.
u32 koIssueCert(KoJsonHandle hRequest, char **ppszResult)
{
    ko::host::WipedText text;
    return ko::host::RunCommand(ppszResult, [&](const char **payload) -> u32 {
        Bytes p10;
        KO_TRY(RequiredBytes(hRequest, "P10", &p10));
        // The enveloped keys are wiped with their buffers.
        std::vector<u8> signCert(10240), encCert(10240);
        std::vector<u8, ko::WipingAllocator<u8>> symmKey(1024), priKey(10240);
        // These repeat the sizes of the vectors above as the room KoCtrlIssueCert may fill; change
        // both together.
        u32 signSize = 10240, symmSize = 1024, priSize = 10240, encSize = 10240;
        KO_TRY(KoCtrlIssueCert(p10.data, p10.length, signCert.data(), &signSize, symmKey.data(),
                               &symmSize, priKey.data(), &priSize, encCert.data(), &encSize));
        AppendBase64(text, signCert.data(), signSize);
        // Built after the call because it copies the sizes, which only then hold the real lengths.
        const std::pair<const u8 *, u32> parts[] = {
            {symmKey.data(), symmSize}, {priKey.data(), priSize}, {encCert.data(), encSize}};
        for (const auto &part : parts) {
            // Written for an empty part too, so the position of a part tells what it is. With only
            // a signing certificate issued, the answer is its Base64 text followed by "||||||".
            text.append("||", 2);
            if (part.second)
                AppendBase64(text, part.first, part.second);
        }
        *payload = text.c_str();
        return KO_R_OK;
    });
}

} // extern "C"
