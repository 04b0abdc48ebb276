/* The standard FAT hook table: challenges, application data, PIN conversion
 * and the PIN command builders. PINs reaching the builders are the 16-byte
 * converted PINs; every buffer that held one is wiped. */
#include <string.h>

#include "fat_hooks.h"
#include "ko/apdu.h"
#include "ko/cipher.h"
#include "ko/hash.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace fat {
namespace {

// PlatformFatConvertPin yields one SM4 block of this size. The PIN builders use it directly as a
// cipher key, which is why they refuse any other length.
constexpr u32 kConvertedPin = 16;
// Must hold the largest Le step of PlatformFatGetChallenge, 2048, or that step could never be
// answered in full.
constexpr u32 kChallengeMax = 2048;

u32 Send(u32 slot, bool secure, const ko::Apdu &cmd, u8 *answer, u32 *answerLen)
{
    const std::vector<u8> raw = cmd.Encode();
    // The secure path goes through the table in force, so a replaced entry 1 takes effect here;
    // the plain path below bypasses the table.
    if (secure)
        return KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, slot, raw.data(),
                             static_cast<u32>(raw.size()), answer, answerLen);
    return DrvSendApdu(slot, KO_ENC_PLAIN, raw.data(), static_cast<u32>(raw.size()), answer,
                       answerLen);
}

/* Two-key 3DES in ECB mode over 8 or 16 bytes. */
u32 Tdes(const u8 *key16, const u8 *in, u32 length, u8 *out)
{
    // The cipher call gets the room in out through n and reports through it how much it wrote.
    u32 n = length;
    KO_TRY(KoSymmEncEcb(KO_SYMM_3DES_2KEY, key16, in, length, out, &n));
    // Any other output length is an error, so callers may use all length bytes of out without a
    // check of their own.
    return n == length ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_ARG);
}

u32 Give(const ko::Apdu &cmd, u8 *apdu, u32 *apduLen)
{
    ko::OutBuffer out(apdu, apduLen);
    const std::vector<u8> raw = cmd.Encode();
    return out.Give(raw.data(), raw.size());
}

// Goes through entry 3 with secure set to 1, not straight to PlatformFatGetChallenge, so the
// builders follow whichever challenge hook is installed.
u32 Challenge(u32 slot, u8 *out, u32 n)
{
    return KO_CALL_ENTRY(Hooks(), pfnGetChallenge, slot, 1, out, n);
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

// Fills exactly length bytes over as many commands as needed. For 2100 bytes the steps are 2048,
// then 32 with 52 left, then 32 again with 20 left, of which 20 are kept.
u32 PlatformFatGetChallenge(u32 slot, u32 secure, u8 *out, u32 length)
{
    if (length == 0 || !out)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        u8 answer[kChallengeMax];
        u32 done = 0;
        while (done < length) {
            const u32 left = length - done;
            /* Le steps of 2048, 32, 16 and 8; a short rest reads a step and
             * keeps only what is wanted. */
            const u32 le = left > 2047 ? 2048 : left >= 17 ? 32 : left >= 9 ? 16 : 8;
            const u32 keep = left < le ? left : le;
            ko::Apdu cmd(0x00, 0x84, 0x00, 0x00);
            cmd.Le(le);
            // A short command's single Le byte reaches only 256, so this step needs the extended
            // form.
            if (le == 2048)
                cmd.Extended();
            // Set afresh on each pass, because Send overwrites it with the length received.
            u32 got = sizeof answer;
            KO_TRY(Send(slot, secure != 0, cmd, answer, &got));
            // Compared with keep, not le: an answer shorter than asked still passes if it covers
            // the bytes wanted.
            if (got < keep)
                return KO_FAIL(KO_R_COS_MALFORMED);
            memcpy(out + done, answer, keep);
            done += keep;
        }
        return KO_R_OK;
    });
}

u32 PlatformFatGetAppData(u32 slot, u8 *out, u32 capacity)
{
    if (!out || capacity > 256)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 found = 0;
    KO_TRY(CosGetAppData(slot, 0x868E, static_cast<u16>(capacity), &found, out));
    // A call that succeeds but leaves found at 0 becomes an error, so KO_R_OK means some data was
    // reported.
    return found ? KO_R_OK : KO_FAIL(0xE0603006u);
}

// Hashes the PIN followed by the chip serial with SM3, then encrypts the digest's second half with
// SM4 under its first half. The same PIN therefore converts differently on keys with different
// serials.
u32 PlatformFatConvertPin(u32 slot, const u8 *pin, u32 length, u8 *out, u32 *outLen)
{
    if (!pin || length > 64 || !outLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    /* The chip serial is all the conversion needs, so a key that is not
     * formatted yet (format with a PIN) converts too. */
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    u8 buffer[64 + 32];
    u8 h[32];
    u8 converted[kConvertedPin];
    ko::WipeOnExit wipeBuffer(buffer, sizeof buffer), wipeH(h, sizeof h),
        wipeOut(converted, sizeof converted);
    // 64 PIN bytes and 32 serial bytes exactly fill buffer, so neither limit can grow without it.
    // A 6-byte PIN with a 16-byte serial hashes 22 bytes.
    const u32 snLen = ctx->m_u4ChipSnLen < 32 ? ctx->m_u4ChipSnLen : 32;
    memcpy(buffer, pin, length);
    memcpy(buffer + length, ctx->m_au1ChipSn, snLen);
    /* The one-shot digest answers its length, not a result code. */
    if (KoHashData(KO_HASH_SM3, buffer, length + snLen, h) != sizeof h)
        return KO_FAIL(KO_R_GENERAL);
    u32 n = sizeof converted;
    KO_TRY(KoSymmEncEcb(KO_SYMM_SM4, h, h + 16, 16, converted, &n));
    ko::OutBuffer result(out, outLen);
    return result.Give(converted, n);
}

u32 PlatformFatCopyPin(u32 slot, const u8 *pin, u32 length, u8 *out, u32 *outLen)
{
    return KoGetReturnData(pin, length, out, outLen);
}

// The PIN itself never enters the command. It encrypts the challenge's last 8 bytes and their
// complement into a one-time key k, and k encrypts the first 8 bytes into the proof m.
u32 PlatformFatBuildVerifyPin(u32 slot, u8 ref, const u8 *pin, u32 length, u8 *apdu, u32 *apduLen)
{
    if (!pin || length != kConvertedPin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 c[16], d[16], k[16], m[8];
    ko::WipeOnExit wipeK(k, sizeof k), wipeM(m, sizeof m);
    KO_TRY(Challenge(slot, c, sizeof c));
    for (u32 i = 0; i < 8; ++i) {
        d[i] = c[8 + i];
        // The complement widens 8 challenge bytes to the 16 that k needs: 0x3C is followed eight
        // places later by 0xC3.
        d[8 + i] = static_cast<u8>(~c[8 + i]);
    }
    KO_TRY(Tdes(pin, d, 16, k));
    KO_TRY(Tdes(k, c, 8, m));
    ko::Apdu cmd(0x80, 0x82, 0x00, ref);
    cmd.Append(m, sizeof m);
    return Give(cmd, apdu, apduLen);
}

// Proves the PIN by encrypting 16 challenge bytes and 16 local random bytes under it with SM4. The
// header equals that of PlatformFatBuildVerifyPin; only the data differ, 32 bytes against 8.
u32 PlatformFatBuildVerifyPin2(u32 slot, u8 ref, const u8 *pin, u32 length, u8 *apdu, u32 *apduLen)
{
    if (!pin || length != kConvertedPin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 plain[32], proof[32];
    ko::WipeOnExit wipePlain(plain, sizeof plain);
    KO_TRY(Challenge(slot, plain, 16));
    KO_TRY(KoGetRand(plain + 16, 16));
    u32 n = sizeof proof;
    KO_TRY(KoSymmEncEcb(KO_SYMM_SM4, pin, plain, sizeof plain, proof, &n));
    ko::Apdu cmd(0x80, 0x82, 0x00, ref);
    cmd.Append(proof, n);
    return Give(cmd, apdu, apduLen);
}

u32 PlatformFatBuildDevAuth(u32 slot, u8 ref, const u8 *key, u32 length, u8 *apdu, u32 *apduLen)
{
    // 255 is the most a short command's one-byte data length can state.
    if (!key || length == 0 || length > 255)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    ko::Apdu cmd(0x00, 0x82, 0x00, ref);
    cmd.Append(key, length);
    return Give(cmd, apdu, apduLen);
}

// Derives k from the old PIN and the challenge, encrypts the new PIN under it, and appends a MAC
// over that ciphertext. It sends nothing to the card itself.
u32 PlatformFatBuildChangePinCore(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                  u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                  u32 challengeLen)
{
    // Checked before the PINs, and with its own code, so a bad challenge is told apart from a bad
    // PIN argument.
    if (!challenge || challengeLen != 8)
        return KO_FAIL(KO_R_TOO_SMALL);
    if (!oldPin || !newPin || oldLen != kConvertedPin || newLen != kConvertedPin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 d[16], k[16], e[20];
    ko::WipeOnExit wipeK(k, sizeof k);
    for (u32 i = 0; i < 8; ++i) {
        d[i] = challenge[i];
        d[8 + i] = static_cast<u8>(~challenge[i]);
    }
    KO_TRY(Tdes(oldPin, d, 16, k));
    KO_TRY(Tdes(k, newPin, 16, e));
    u8 mac[8];
    u32 macLen = sizeof mac;
    KO_TRY(KoSymmMac(KO_SYMM_3DES_2KEY, k, d, e, 16, mac, &macLen));
    // Only the first 4 MAC bytes travel, making 16 + 4 = 20 bytes of data.
    if (macLen < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    memcpy(e + 16, mac, 4);
    ko::Apdu cmd(0x80, 0x24, 0x00, ref);
    cmd.Append(e, sizeof e);
    return Give(cmd, apdu, apduLen);
}

// Fetches a challenge and leaves the rest to entry 20, so a replaced core serves this path too.
// PIN lengths are checked there, after the challenge has been drawn.
u32 PlatformFatBuildChangePin(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                              u32 newLen, u8 *apdu, u32 *apduLen)
{
    u8 challenge[8];
    KO_TRY(Challenge(slot, challenge, sizeof challenge));
    return KO_CALL_ENTRY(Hooks(), pfnBuildChangePinCore, slot, ref, oldPin, oldLen, newPin, newLen,
                         apdu, apduLen, challenge, sizeof challenge);
}

u32 PlatformFatBuildChangeDevAuthKey(u32 slot, u8 ref, const u8 *oldKey, u32 oldLen,
                                     const u8 *newKey, u32 newLen, u8 *apdu, u32 *apduLen)
{
    if (!newKey || newLen == 0 || newLen > 255)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The new key's length picks the class byte: 16 bytes go out under 0x80, any other length, say
    // 20, under 0x84.
    ko::Apdu cmd(newLen == 16 ? 0x80 : 0x84, 0x12, 0x00, 0x08);
    cmd.Append(newKey, newLen);
    return Give(cmd, apdu, apduLen);
}

} // extern "C"
