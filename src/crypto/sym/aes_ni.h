/* AES-128 and AES-256 ECB/CBC on the processor's AES instructions, for
 * short messages: no EVP context to make, key and free per call. */
#pragma once

#include "ko/base.h"

namespace ko {
namespace aes {

/* Whether the processor has the AES instructions. */
bool NiAvailable();
/* ECB or CBC over whole 16-byte blocks (in may equal out); keyLen 16 or
 * 32; the round keys are wiped before returning. */
bool NiCrypt(const u8 *key, u32 keyLen, const u8 *iv, const u8 *in, u32 length, u8 *out, bool cbc,
             bool decrypt);

} // namespace aes
} // namespace ko
