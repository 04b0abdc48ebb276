/* Protection of the UI request block between the token middleware's UI
 * client and the UI prompt server: the 3DES key both sides derive from the
 * block's seed, the seed bytes, and the time-stamped authentication block. */
#pragma once

#include <ko/base.h>

#ifdef __cplusplus

/* Static functions only; every call returns true when done. */
class KO_API SafeCommunication {
public:
    SafeCommunication() = delete;

    /* Derives the 24-byte three-key 3DES key from the first 16 seed bytes.
     * seedLength >= 16; *keyLength is the key buffer's size (>= 24) in and
     * 24 out. */
    static bool TripleDes168GenKey(const u8 *seed, u32 seedLength, u8 *key, u32 *keyLength);

    /* Fills length bytes with seed bytes, each 0 to 254. */
    static bool GenRand(u8 *buffer, u32 length);

    /* Builds the authentication block over at least 16 bytes of caller data
     * (length + 64 bytes); a null out reports the size in *outLength. */
    static bool SetAuthenticationParam(const u8 *data, u32 length, u8 *out, u32 *outLength);

    /* True when block holds a valid authentication block made within the
     * last 120 seconds. */
    static bool VerifyAuthenticationParam(const u8 *block, u32 length);
};

#endif
