/* The key pairs that signing found by a certificate's DN, remembered so that
 * the next signature with the same DN does not read every certificate on
 * every key again. An entry is dropped on any event of the keys (plug,
 * unplug, a certificate or container written by anyone) and by the bridge's
 * own commands that change containers, and used only while its container
 * still holds the key of the certificate that matched. */
#pragma once
#include <string>

#include "ctrl_last_key_pair.h"
#include "ko/asym.h"

namespace ko::host {

/* A key pair and the public key of the certificate that matched. */
struct DnCacheEntry {
    KeyPairRef keyPair;
    BlkAsymKeyTag certKey;
};

/* The generation the lookup starts from: an entry stored with it is
 * forgotten when an event came in between. */
unsigned DnCacheGeneration();
/* The entry of dn when no key event came since it was stored and its key is
 * still listed; looking lists the keys and collects the key's events. */
bool DnCacheFind(const std::string &dn, DnCacheEntry *entry);
void DnCacheStore(const std::string &dn, const DnCacheEntry &entry, unsigned generation);
/* Forgets every entry. */
void DnCacheDrop();
/* Forgets every entry on the way in and out of a command that changes
 * containers or certificates. */
class DnCacheDropScope {
public:
    DnCacheDropScope() { DnCacheDrop(); }
    ~DnCacheDropScope() { DnCacheDrop(); }
    DnCacheDropScope(const DnCacheDropScope &) = delete;
    DnCacheDropScope &operator=(const DnCacheDropScope &) = delete;
};

/* Registers (and clears) the device-event callback that drops the cache. */
void DnCacheWatch();
void DnCacheUnwatch();

} // namespace ko::host
