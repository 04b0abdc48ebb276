/* The data of the protected device-key change of a GM key. */
#include "access/skf_devkey.h"

#include <string.h>

#include <vector>

#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/skf.h"
#include "ko/slot.h"
#include "ko/wipe.h"
#include "maps/skf_maps.h"

namespace {

constexpr u32 kKeyLen = 16;
constexpr u32 kRandomLen = 8;
constexpr u32 kMacLen = 4;
// Upper bound for the block size; the fixed buffers below are sized from it, so both entry points
// refuse a cipher with larger blocks.
constexpr u32 kMaxBlock = 16;

/* P2 of the key-change command by cipher and hardware version. */
u32 KeyChangeP2(u32 cipher, u32 hwVersion, u8 *p2)
{
    // The high half of the version decides: 0x00010005 gives 1 and counts as old, 0x00020000 gives
    // 2 and does not. SM1 and SM4 swap their P2 values, 0 and 2, between the two; SSF33 has 1 on
    // both.
    const bool oldHardware = (hwVersion >> 16) <= 1;
    switch (cipher) {
    case SKF_CIPHER_SM1:
        *p2 = oldHardware ? 0 : 2;
        return KO_R_OK;
    case SKF_CIPHER_SM4:
        *p2 = oldHardware ? 2 : 0;
        return KO_R_OK;
    case SKF_CIPHER_SSF33:
        *p2 = 1;
        return KO_R_OK;
    default:
        return KO_FAIL(SAR_INVALIDPARAMERR);
    }
}

/* The new key behind its length word, padded 80 00.. to whole blocks. */
u32 PaddedNewKey(const u8 *newKey, u32 block, u8 *out, u32 *outLen)
{
    // The length word is low byte first, 10 00, so the plain data is 18 bytes. With 16-byte blocks
    // the padding brings it to 32. outLen holds the room in out on entry and the padded length on
    // return.
    u8 plain[2 + kKeyLen];
    ko::WipeOnExit wipe(plain, sizeof plain);
    plain[0] = (u8)kKeyLen;
    plain[1] = 0;
    memcpy(plain + 2, newKey, kKeyLen);
    KO_TRY(KoPadding(plain, sizeof plain, KO_PAD_80, block, out, outLen));
    return KO_R_OK;
}

/* The command header the MAC covers: 84 12 00 P2 and the extended Lc. */
std::vector<u8> MacInput(u8 p2, const u8 *cipherText, u32 length)
{
    // The last Lc byte counts ciphertext and MAC together: 32 + 4 gives 0x24. The sum is cut to
    // one byte, so it has to stay below 256. The result is 7 bytes longer than the ciphertext, and
    // is not yet padded.
    std::vector<u8> in = {0x84, 0x12, 0x00, p2, 0x00, 0x00, (u8)(length + kMacLen)};
    in.insert(in.end(), cipherText, cipherText + length);
    return in;
}

/* A slot session key destroyed on every path. */
class SessionKey {
public:
    SessionKey() = default;
    ~SessionKey()
    {
        // Zero means that no key was imported, so a failed Import leaves nothing to destroy.
        if (h_)
            XSlotSKeyDestroy(h_);
    }
    // A copy would destroy the same handle a second time.
    SessionKey(const SessionKey &) = delete;
    SessionKey &operator=(const SessionKey &) = delete;
    /* A plain key imported under the slot for one mode. */
    u32 Import(u32 slot, u32 cipher, u32 mode, const u8 *key)
    {
        // Call once per object: a second import would overwrite h_ and the first key would never
        // be destroyed. The key must be kKeyLen bytes long.
        BlkSKeyWrapParamTag block;
        memset(&block, 0, sizeof block);
        block.u4Size = sizeof block;
        block.u4WrapType = KO_SKEY_WRAP_PLAIN;
        block.u4SymmAlgId = cipher;
        block.u4Mode = mode;
        KO_TRY(XSlotSKeyImport(slot, &block, key, kKeyLen, &h_));
        return KO_R_OK;
    }
    /* Init, update (its output into out), final (its output returned
     * apart). */
    u32 Run(u32 cipher, u32 mode, const u8 *iv, u32 ivLen, const u8 *in, u32 inLen, u8 *out,
            u32 *outLen, u8 *last, u32 *lastLen)
    {
        // Always encrypts. ivLen must fit au1Iv, and ECB passes 0. outLen and lastLen carry the
        // room on entry and the bytes written on return; the slot may split its output between
        // update and final in any way, so callers have to take both into account.
        BlkSKeyOpParamTag param;
        memset(&param, 0, sizeof param);
        param.u4SymmAlgId = cipher;
        param.u4Encrypt = 1;
        param.u4BlockMode = mode;
        param.u4IvLen = ivLen;
        memcpy(param.au1Iv, iv, ivLen);
        KO_TRY(XSlotSKeyOperationInit(h_, &param));
        KO_TRY(XSlotSKeyOperationUpdate(h_, in, inLen, out, outLen));
        KO_TRY(XSlotSKeyOperationFinal(h_, last, lastLen));
        return KO_R_OK;
    }

private:
    u64 h_ = 0;
};

/* The same on the key's session keys, for ciphers only keys have. */
u32 TokenKeyChange(u32 slot, u32 cipher, u32 block, u8 p2, const u8 *oldKey, const u8 *newKey,
                   const u8 *iv, u8 *out, u32 *ioLength)
{
    u8 padded[2 * kMaxBlock + kMaxBlock];
    ko::WipeOnExit wipe(padded, sizeof padded);
    u32 paddedLen = sizeof padded;
    KO_TRY(PaddedNewKey(newKey, block, padded, &paddedLen));
    u8 tail[2 * kMaxBlock];
    // Four bytes of out are held back for the MAC, so *ioLength must be at least 4 on entry.
    u32 first = *ioLength - kMacLen, last = sizeof tail;
    {
        // The inner scope destroys the encryption key before the MAC key is imported, so the two
        // never exist on the slot together.
        SessionKey key;
        KO_TRY(key.Import(slot, cipher, SKF_MODE_ECB, oldKey));
        KO_TRY(
            key.Run(cipher, SKF_MODE_ECB, nullptr, 0, padded, paddedLen, out, &first, tail, &last));
    }
    // Final wrote to tail, so the room in out is checked before the two parts are joined. The sum
    // is taken in 64 bits so that it cannot wrap.
    if ((u64)first + last + kMacLen > *ioLength)
        return KO_FAIL(SAR_FAIL);
    memcpy(out + first, tail, last);
    const u32 cipherLen = first + last;
    std::vector<u8> in = MacInput(p2, out, cipherLen);
    std::vector<u8> mac(in.size() + 2 * block);
    u32 macLen = (u32)mac.size();
    // The MAC input is padded here, before the session key sees it: 7 + 32 = 39 bytes become 48
    // with 16-byte blocks. The buffer has two spare blocks for this, and the assign then trims it
    // to the padded length.
    KO_TRY(KoPadding(in.data(), (u32)in.size(), KO_PAD_80, block, mac.data(), &macLen));
    in.assign(mac.begin(), mac.begin() + macLen);
    SessionKey macKey;
    KO_TRY(macKey.Import(slot, cipher, SKF_MODE_MAC, oldKey));
    // Takes the update output of the MAC run, which is not used afterwards.
    std::vector<u8> scratch(in.size() + block);
    u32 scratchLen = (u32)scratch.size();
    u8 final[2 * kMaxBlock];
    u32 finalLen = sizeof final;
    // The MAC is the first bytes of the final output.
    KO_TRY(macKey.Run(cipher, SKF_MODE_MAC, iv, block, in.data(), (u32)in.size(), scratch.data(),
                      &scratchLen, final, &finalLen));
    if (finalLen < kMacLen)
        return KO_FAIL(SAR_FAIL);
    memcpy(out + cipherLen, final, kMacLen);
    *ioLength = cipherLen + kMacLen;
    return KO_R_OK;
}

} // namespace

extern "C" {

// Builds the change data in host memory, without touching the slot: the padded new key encrypted
// in ECB under the old key, then a 4-byte MAC under the same key. *ioLength is the room in out on
// entry and becomes the length used, 36 for 16-byte blocks; it is left alone on failure.
u32 SkfDevKeyChangeSoft(u32 cipher, u8 p2, const u8 *oldKey, const u8 *newKey, const u8 *random8,
                        u8 *out, u32 *ioLength)
{
    u32 block = 0;
    KO_TRY(KoSymmGetInfo(cipher, &block, nullptr));
    if (block == 0 || block > kMaxBlock || !out || !ioLength)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u8 padded[2 * kMaxBlock + kMaxBlock];
    ko::WipeOnExit wipe(padded, sizeof padded);
    u32 paddedLen = sizeof padded;
    KO_TRY(PaddedNewKey(newKey, block, padded, &paddedLen));
    if (paddedLen + kMacLen > *ioLength)
        return KO_FAIL(SAR_BUFFER_TOO_SMALL);
    u32 cipherLen = paddedLen;
    KO_TRY(KoSymmEncEcb(cipher, oldKey, padded, paddedLen, out, &cipherLen));
    // The 8 random bytes fill the front of the IV and the rest stays zero.
    u8 iv[kMaxBlock] = {};
    memcpy(iv, random8, kRandomLen);
    const std::vector<u8> in = MacInput(p2, out, cipherLen);
    u32 macLen = kMacLen;
    KO_TRY(KoSymmMac(cipher, oldKey, iv, in.data(), (u32)in.size(), out + cipherLen, &macLen));
    *ioLength = cipherLen + kMacLen;
    return KO_R_OK;
}

// Checks the cipher, picks P2, draws the random number and hands over to one of the two builders.
// A cipher is refused unless its key is 16 bytes, the fixed size of both keys here, and its block
// fits the buffers.
u32 SkfDevKeyChangeData(u32 slot, u32 cipher, u32 hwVersion, const u8 *oldKey, const u8 *newKey,
                        u8 *out, u32 *ioLength)
{
    u32 block = 0, keySize = 0;
    if (SkfCheckSymmAlgId(cipher, nullptr) != KO_R_OK ||
        KoSymmGetInfo(cipher, &block, &keySize) != KO_R_OK || keySize != kKeyLen || block == 0 ||
        block > kMaxBlock)
        return KO_FAIL(SAR_PIN_LEN_RANGE);
    u8 p2 = 0;
    KO_TRY(KeyChangeP2(cipher, hwVersion, &p2));
    // The key's random number is its MAC's IV; nothing may draw another
    // before the change.
    u8 iv[kMaxBlock] = {};
    KO_TRY(XSlotGenRand(slot, iv, kRandomLen));
    // SM4 is computed on the host; the other ciphers run on session keys inside the slot. Both
    // ways produce the same layout, ciphertext followed by MAC.
    if (cipher == SKF_CIPHER_SM4)
        return SkfDevKeyChangeSoft(cipher, p2, oldKey, newKey, iv, out, ioLength);
    return TokenKeyChange(slot, cipher, block, p2, oldKey, newKey, iv, out, ioLength);
}

} // extern "C"
