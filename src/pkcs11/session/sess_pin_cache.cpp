/* The SO PIN of the last SO login, kept for C_InitPIN: padded to whole
 * blocks and enciphered under a random key of the slot entry. */
#include <stdlib.h>

#include "ko/cipher.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "session/sess_session.h"

namespace {

// Keeps one PIN per slot entry in enciphered form and gives it back on request. SessCachePin pads
// the PIN, enciphers it under entry->pinKey and stores the result; SessGetCachedPin takes the same
// steps backwards. The key is made on the first store and reused until SessClearCachedPin wipes it
// along with the PIN.
constexpr u32 kPinKeyLen = 16;
constexpr u32 kCipherTwoKey3Des = 0x2;

void WipeAndFree(u8 **block, u8 *length)
{
    if (*block)
        KoMemSafeClear(*block, *length);
    free(*block);
    *block = nullptr;
    *length = 0;
}

} // namespace

CK_RV SessCachePin(P11SlotEntry *entry, const u8 *pin, u64 length)
{
    // The limit keeps the padded size within a u8: 0xEF (239) gives 240, while 240 would give 256
    // and wrap to 0.
    if (!pin || length > 0xEF)
        return CKR_ARGUMENTS_BAD;
    // The old PIN goes first, so a failure further down leaves nothing cached rather than a stale
    // PIN.
    WipeAndFree(&entry->cachedPin, &entry->cachedPinLen);
    if (!entry->pinKey) {
        entry->pinKey = static_cast<u8 *>(calloc(1, kPinKeyLen));
        if (!entry->pinKey)
            return CKR_HOST_MEMORY;
        entry->pinKeyLen = kPinKeyLen;
        if (PKLib_GetRandom(entry->slotId, entry->pinKey, kPinKeyLen) != KO_R_OK)
            KoGetRand(entry->pinKey, kPinKeyLen);
    }
    const u8 padded = static_cast<u8>((length + 16) & ~u64(15));
    u8 *buffer = static_cast<u8 *>(calloc(1, padded));
    if (!buffer)
        return CKR_HOST_MEMORY;
    u32 outLength = padded;
    u32 rv = KoPadding(pin, static_cast<u32>(length), KO_PAD_PKCS5, 16, buffer, &outLength);
    if (rv == KO_R_OK)
        rv = KoSymmEncEcb(kCipherTwoKey3Des, entry->pinKey, buffer, padded, buffer, &outLength);
    if (rv != KO_R_OK) {
        KoMemSafeClear(buffer, padded);
        free(buffer);
        return rv;
    }
    entry->cachedPin = buffer;
    entry->cachedPinLen = static_cast<u8>(outLength);
    return CKR_OK;
}

CK_RV SessGetCachedPin(P11SlotEntry *entry, u8 *out, u32 *length)
{
    if (!entry->cachedPin || !entry->pinKey)
        return CKR_USER_NOT_LOGGED_IN;
    u32 rv = KoSymmDecEcb(kCipherTwoKey3Des, entry->pinKey, entry->cachedPin, entry->cachedPinLen,
                          out, length);
    if (rv != KO_R_OK)
        return rv;
    // The padding is stripped in place, so out needs room for the whole blocks, not just the PIN.
    rv = KoPaddingRemove(out, *length, KO_PAD_PKCS5, 16, out, length);
    return rv == KO_R_OK ? CKR_OK : rv;
}

void SessClearCachedPin(P11SlotEntry *entry)
{
    WipeAndFree(&entry->pinKey, &entry->pinKeyLen);
    WipeAndFree(&entry->cachedPin, &entry->cachedPinLen);
}
