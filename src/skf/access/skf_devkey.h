/* The protected change of a GM key's device authentication key: the new
 * key (behind its u16 length, padded 80 00..) enciphered under the old one
 * in ECB, followed by the first 4 bytes of a MAC under the old key over the
 * change command's header and that ciphertext, whose IV is a random number
 * of the key's own zero-extended to a block. */
#pragma once

#include "ko/base.h"

/* Ciphertext of up to two blocks of 16 and the MAC. */
#define SKF_DEVKEY_CHANGE_MAX 36u

KO_BEGIN_DECLS
/* The data for the key: the random number is drawn from it, and the cipher
 * (the device-authentication cipher) runs in the library where it has the
 * cipher (SM4), so the new key never crosses to the key in the clear, and
 * on the key's session keys where only the key has it (SM1, SSF33).
 * SAR_PIN_LEN_RANGE for a cipher without 16-byte keys. */
u32 SkfDevKeyChangeData(u32 slot, u32 cipher, u32 hwVersion, const u8 *oldKey, const u8 *newKey,
                        u8 *out, u32 *ioLength);
/* The library's computation, given the key's random number (8 bytes). */
u32 SkfDevKeyChangeSoft(u32 cipher, u8 p2, const u8 *oldKey, const u8 *newKey, const u8 *random8,
                        u8 *out, u32 *ioLength);
KO_END_DECLS
