/* The process's last generated key pair. The control API is called from one
 * thread at a time (the gateway's), like the host around it. */
#include "ctrl_last_key_pair.h"

namespace ko::host {

namespace {
KeyPairRef s_lastKeyPair;
} // namespace

KeyPairRef LastKeyPair() { return s_lastKeyPair; }

void SetLastKeyPair(const KeyPairRef &keyPair) { s_lastKeyPair = keyPair; }

} // namespace ko::host
