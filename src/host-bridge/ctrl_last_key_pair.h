/* The key pair the last key generation of this process made: key signing
 * without a DN uses it. Shared by the key generation and signing families. */
#pragma once
#include "ko/base.h"

namespace ko::host {

/* A key pair on a key: its slot, its container and its key spec (2 the
 * signature key, 1 the encryption key). All zero before any generation. */
struct KeyPairRef {
    u32 slotId = 0;
    u32 cntHandle = 0;
    u32 keySpec = 0;
};

KeyPairRef LastKeyPair();
void SetLastKeyPair(const KeyPairRef &keyPair);

} // namespace ko::host
