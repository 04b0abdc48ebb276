// The cryptography of the GM PIN commands: the PIN key, the enciphered new
// PIN block and the MAC under a card challenge. Every copy of a PIN or key
// is wiped on every path.
#include <string.h>

#include "gm_pins.h"
#include "ko/cipher.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

// Builds protected PIN commands. gmPinKey turns the authorising PIN into a key, gmBuildPinApdu
// enciphers the new PIN under it, and gmAppendMac closes the command with a MAC. gmBuildUnblockPin
// runs this chain and also sends the result. The steps must keep this order, because the MAC
// covers the finished header and ciphertext.
constexpr u32 kSm4 = 0x400;
constexpr u32 kSha1 = 0x80000002u;
constexpr u32 kMaxPin = 64;
constexpr u32 kHeaderLen = 9;

} // namespace

extern "C" u32 gmPinKey(const u8 *pin, u32 len, u8 key[16])
{
    // A null PIN is accepted with length 0, and is then hashed as an empty input.
    if ((!pin && len) || len > kMaxPin)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 digest[20];
    ko::WipeOnExit wipe(digest, sizeof digest);
    if (KoHashData(kSha1, pin, len, digest) != sizeof digest)
        return KO_FAIL(KO_R_BAD_DATA);
    memcpy(key, digest, 16);
    return KO_R_OK;
}

extern "C" u32 gmAppendMac(u32 slot, const u8 key[16], u8 *apdu, u32 len, u32 macFrom, u32 *apduLen)
{
    // On entry *apduLen is the buffer's room, which must hold the command and 4 MAC bytes. It is
    // rewritten on success only.
    if (!apduLen || *apduLen < len + 4 || macFrom > len)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 iv[16] = {};
    // Fills the first 8 bytes of the IV from the card; the other 8 stay zero. The same command
    // therefore gets a new MAC each time and can't be prepared in advance.
    KO_TRY(GMCosGenRandom(slot, iv, 8));
    u8 mac[16];
    u32 macLen = sizeof mac;
    KO_TRY(KoSymmMac(kSm4, key, iv, apdu + macFrom, len - macFrom, mac, &macLen));
    if (macLen < 4)
        return KO_FAIL(KO_R_BAD_DATA);
    memcpy(apdu + len, mac, 4);
    *apduLen = len + 4;
    return KO_R_OK;
}

extern "C" u32 gmBuildPinApdu(u32 slot, const u8 header[9], const u8 key[16], const u8 *pin,
                              u32 len, u8 *apdu, u32 *apduLen)
{
    if ((!pin && len) || len > kMaxPin || !apdu || !apduLen)
        return KO_FAIL(GM_R_BAD_ARG);
    // len (low byte first) ‖ PIN ‖ 80, zero-padded to whole blocks.
    const u32 blockLen = (len + 3 + 15) / 16 * 16;
    // The 3 extra bytes are the two length bytes and the 80 marker. A 13-byte PIN gives 16 bytes,
    // a 14-byte one 32, and the longest, 64, gives 80.
    if (*apduLen < kHeaderLen + blockLen + 4)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 block[kMaxPin + 19] = {};
    ko::WipeOnExit wipe(block, sizeof block);
    block[0] = (u8)len;
    block[1] = (u8)(len >> 8);
    if (len)
        memcpy(block + 2, pin, len);
    block[2 + len] = 0x80;
    memcpy(apdu, header, kHeaderLen);
    // Counts what follows byte 6: two application id bytes, the ciphertext and 4 MAC bytes, so 16
    // bytes of ciphertext give 22. The maximum, 86, fits one byte. It must be set before the MAC
    // is computed.
    apdu[6] = (u8)(blockLen + 6);
    u32 n = blockLen;
    KO_TRY(KoSymmEncEcb(kSm4, key, block, blockLen, apdu + kHeaderLen, &n));
    return gmAppendMac(slot, key, apdu, kHeaderLen + blockLen, 0, apduLen);
}

extern "C" u32 gmBuildUnblockPin(u32 slot, u32 appId, const u8 *adminPin, u32 adminLen,
                                 const u8 *newPin, u32 newLen)
{
    // The application id goes in high byte first: 0x1234 becomes 12 34. Byte 6 is a placeholder
    // that gmBuildPinApdu fills in.
    const u8 header[kHeaderLen] = {0x84,     0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, (u8)(appId >> 8),
                                   (u8)appId};
    u8 key[16];
    ko::WipeOnExit wipeKey(key, sizeof key);
    KO_TRY(gmPinKey(adminPin, adminLen, key));
    u8 apdu[kHeaderLen + kMaxPin + 19 + 4];
    ko::WipeOnExit wipeApdu(apdu, sizeof apdu);
    u32 len = sizeof apdu;
    KO_TRY(gmBuildPinApdu(slot, header, key, newPin, newLen, apdu, &len));
    const u32 rv = GMCosSendApduSm(slot, 0xFFFFFFFFu, 0xFFFFFFFFu, apdu, len, nullptr, nullptr);
    // The low 16 bits hold the card's status word; 6986 gets its own result code so callers can
    // tell this refusal from other failures.
    if ((rv & 0xFFFFu) == 0x6986u && rv != KO_R_OK)
        return KO_FAIL(GM_R_UNBLOCK_REFUSED);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}
