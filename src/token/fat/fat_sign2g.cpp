/* FAT hooks 14 to 16: signing with the sign data shown on the key (the card
 * hashes and displays the data it is sent, in parts, and waits for its
 * button), and the software verification of such signatures. */
#include <string.h>

#include <vector>

#include "fat_sign2g.h"
#include "ko/hash.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"

namespace fat {
namespace {

constexpr u32 kTipSign = 1;
constexpr u32 kTextAt = 1048 - 24; /* the display text inside the body's reserved bytes */
constexpr u32 kTextRoom = 2048;

// Replaces one status code and hands every other value back unchanged, KO_R_OK included.
u32 Refused(u32 rv) { return rv == 0xE0616FEBu ? 0xE060300Eu : rv; }

} // namespace

// Only a whole or first part carries m_au1Value; middle and last parts pass a null value of length
// 0, while the hashed count goes with each part. The data length is narrowed to 16 bits, which
// holds because Sign2GSend keeps its parts below kSignPartRoom.
u32 Sign2GPart(u32 slot, u16 file, u8 code, u32 part, const BlkSignDataTag *sd, const u8 *data,
               u32 n, u8 *sig, u32 *sigLen)
{
    const bool full = part == kSignPartWhole || part == kSignPartFirst;
    // The marker 0xFFFFFFFF, meaning no chaining value, becomes -1 here.
    const i32 count = static_cast<i32>(sd->m_u4HashedCount);
    return Refused(
        CosSignEx(slot, file, code, static_cast<u8>(part), full ? sd->m_au1Value : nullptr,
                  full ? static_cast<u8>(sd->m_u4ValueLen) : 0, count,
                  static_cast<u8>(sd->m_u4HostHashLen), data, static_cast<u16>(n), sig, sigLen));
}

u32 Sign2GCheck(const BlkSignDataTag *sd, const u8 *sig, const u32 *sigLen, u32 *block)
{
    if (!sd || !sig || !sigLen || sd->m_u4ValueLen > sizeof sd->m_au1Value ||
        (sd->m_u4DataLen && !sd->m_pu1Data))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *block = 0;
    // A block below kSignPartRoom keeps the chunk size in Sign2GSend, kSignPartRoom - block, at 1
    // or more; at 0 its loop would not advance.
    if (PKLibHashGetSizes(sd->m_u4HashAlgId, block, nullptr, nullptr) != 0 ||
        *block >= kSignPartRoom)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_R_OK;
}

// Fills the window's body before window.Begin. With optionalUiCfg false, a failing configuration
// hook ends the signing before the window has begun.
u32 Sign2GBegin(Confirmation &window, u32 slot, const BlkSignDataTag *sd, bool optionalUiCfg,
                u32 *countdown)
{
    UnUiDataTag &body = window.Body();
    const u32 textLen = NameLength(sd->m_szDisplay, sizeof sd->m_szDisplay);
    body.blkConfirmTip.u4Status = textLen ? 1 : 0;
    memcpy(body.blkConfirmTip.abReserved + kTextAt, sd->m_szDisplay,
           textLen < kTextRoom ? textLen : kTextRoom);
    u32 closable = 0;
    *countdown = 0;
    if (!optionalUiCfg) {
        KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, slot, kTipSign, countdown, &closable));
    } else if (Hooks().pfnGetUiConfig) {
        // A successful answer still supplies the countdown on this path. A failed call may have
        // written to it, so it is put back to 0.
        if (Hooks().pfnGetUiConfig(slot, kTipSign, countdown, &closable) != KO_R_OK)
            *countdown = 0;
        closable = 0;
    }
    KO_TRY(window.Begin(kTipSign, closable, 0));
    return KO_R_OK;
}

u32 Sign2GSend(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u32 block, u8 *sig,
               u32 *sigLen)
{
    // With Za in play the first part is 32 bytes shorter, the length of Za: 1888 + 32 = 1920,
    // which is 30 hash blocks of 64 bytes.
    const u32 first =
        (keyAlg == 1 && sd->m_u4HashedCount == 0xFFFFFFFFu && sd->m_u4ZaFlag == 1) ? 1888 : 1920;
    const u8 *data = sd->m_pu1Data;
    const u32 total = sd->m_u4DataLen;
    if (total <= first)
        return Sign2GPart(slot, file, code, kSignPartWhole, sd, data, total, sig, sigLen);
    // Answers to the first and middle parts land here, so sig is written only by the whole or last
    // part.
    u8 scratch[512];
    u32 scratchLen = sizeof scratch;
    u32 rv = Sign2GPart(slot, file, code, kSignPartFirst, sd, data, first, scratch, &scratchLen);
    const u32 chunk = kSignPartRoom - block;
    u32 at = first;
    // The strict comparison leaves 1 to chunk bytes for the last part. With 5000 bytes, block 64
    // and first 1920, the chunk is 1984: one middle part reaches 3904 and the last part carries
    // 1096.
    while (rv == KO_R_OK && total - at > chunk) {
        scratchLen = sizeof scratch;
        rv = Sign2GPart(slot, file, code, kSignPartMiddle, sd, data + at, chunk, scratch,
                        &scratchLen);
        at += chunk;
    }
    if (rv == KO_R_OK)
        rv = Sign2GPart(slot, file, code, kSignPartLast, sd, data + at, total - at, sig, sigLen);
    return rv;
}

// Only two status codes mean that the key is waiting; any other rv, success included, returns at
// once without a wait. The length is set back to room first, because sending may have changed it.
u32 Sign2GWait(Confirmation &window, u32 rv, u32 room, u32 countdown, u8 *sig, u32 *sigLen)
{
    if (rv != 0xE061908Cu && rv != 0xE061908Au)
        return rv;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "[Sign2G] wait for user to confirm");
    *sigLen = room;
    window.SetCountdown(countdown);
    return window.Wait(sig, sigLen);
}

namespace {

u32 Sign2G(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen)
{
    return Sign2GFramed(slot, sd, sig, sigLen, [&](u32 block) {
        return Sign2GSend(slot, file, keyAlg, code, sd, block, sig, sigLen);
    });
}

} // namespace

/* Chaining value or Za first, then the data still to hash. */
u32 SignDataDigest(const BlkAsymKeyTag &key, const BlkSignDataTag &sd, u8 *digest, u32 *length)
{
    u32 digestLen = 0;
    // Callers provide 64 bytes for the digest, so a longer hash is turned away here.
    if (PKLibHashGetSizes(sd.m_u4HashAlgId, nullptr, nullptr, &digestLen) != 0 || digestLen > 64)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (sd.m_u4DataLen && !sd.m_pu1Data)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkHashCtxTag *h = nullptr;
    KO_TRY(KoHashInit(&h, nullptr, sd.m_u4HashAlgId));
    u32 rv = KO_R_OK;
    // A real count resumes the hash from the chaining value in m_au1Value; 0xFFFFFFFF starts it
    // fresh, with Za first where SM2 asks for it.
    if (sd.m_u4HashedCount != 0xFFFFFFFFu) {
        rv = KoHashSetMidValue(h, sd.m_au1Value, sd.m_u4HashedCount);
    } else if (key.m_u4AlgId == KO_ASYM_SM2 && sd.m_u4ZaFlag == 1) {
        // KoSm2GetZa receives no length, so the id is cut to 64 bytes and the zeroed 65th byte
        // ends the string.
        char userId[65] = {};
        const u32 n = sd.m_u4UserIdLen < 64 ? sd.m_u4UserIdLen : 64;
        memcpy(userId, sd.m_szUserId, n);
        u8 za[32];
        rv = KoSm2GetZa(userId, key.m_u1Sm2X, key.m_u1Sm2Y, za);
        if (rv == KO_R_OK)
            rv = KoHashUpdate(h, za, sizeof za);
    }
    // Failures from here are collected in rv instead of returned, so that the context is released
    // on every path.
    if (rv == KO_R_OK && sd.m_u4DataLen)
        rv = KoHashUpdate(h, sd.m_pu1Data, sd.m_u4DataLen);
    if (rv == KO_R_OK)
        rv = KoHashFinal(h, digest);
    KoHashRelease(h);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *length = digestLen;
    return KO_R_OK;
}

} // namespace fat

using namespace fat;

extern "C" {

u32 PlatformFatSign2G(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode, const BlkSignDataTag *signData,
                      u8 *signature, u32 *length)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Sign2G(slot, keyFile, keyAlg, hashCode, signData, signature, length);
    });
}

u32 PlatformFatVerifyRsa(u32, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                         const u8 *signature, u32 length)
{
    if (!key || !signData || !signature || key->m_u4ModLen > sizeof key->m_u1N ||
        key->m_u4ELen > sizeof key->m_u1E)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // A signature of the wrong length counts as a bad signature, not as a bad argument.
    if (length != key->m_u4ModLen)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    // The hash's prefix, up to 32 bytes, is followed directly by a digest of up to 64; KoRsaVerify
    // compares against both together.
    u8 expected[64 + 32];
    const u32 prefix = KoHashGetOid(signData->m_u4HashAlgId, expected);
    if (prefix > 32)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 digestLen = 0;
    KO_TRY(SignDataDigest(*key, *signData, expected + prefix, &digestLen));
    KO_TRY(KoRsaVerify(key->m_u4ModLen, key->m_u1N, key->m_u1E, key->m_u4ELen, expected,
                       prefix + digestLen, signature, length));
    return KO_R_OK;
}

u32 PlatformFatVerifySm2(u32, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                         const u8 *signature, u32 length)
{
    if (!key || !signData || !signature)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (length != 64)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    u8 digest[64];
    u32 digestLen = 0;
    KO_TRY(SignDataDigest(*key, *signData, digest, &digestLen));
    // SM2 signs a 32-byte value, so a sign data hash of another length cannot be verified.
    if (digestLen != 32)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The 64 bytes are r followed by s, 32 bytes each.
    KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, digest, signature, signature + 32));
    return KO_R_OK;
}

} // extern "C"
