/* What the bridge keeps of the keys between commands, from the slot
 * service's device events:
 * - the slots of the keys present, so that a key being plugged in that does
 *   not connect yet fails no command on another key;
 * - the key pairs that signing found by a certificate's DN, remembered so
 *   that the next signature with the same DN does not read every certificate
 *   on every key again. An entry is dropped on any event of the keys (plug,
 *   unplug, a certificate or container written by anyone) and by the
 *   bridge's own commands that change containers, and used only while its
 *   container still holds the key of the certificate that matched. */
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

/* The slots of the keys present (room for KO_SLOT_MAX), in listing order.
 * The slot service's listing fails when a key just plugged in does not
 * connect, after it has reported every other key's coming and going: the
 * keys present are then those the events left. *pu4Listing gets the
 * listing's own result; a failure is returned only when no list is known. */
u32 ListPresentSlots(u32 *pu4Slots, u32 *pu4Count, u32 *pu4Listing);

/* The generation the lookup starts from: an entry stored with it is
 * forgotten when an event came in between. */
unsigned DnCacheGeneration();
/* The entry of dn when no key event came since it was stored and its key is
 * still present; looking collects the key's events. A key pulled out since
 * is seen by no event until the keys are listed again: its slot keeps
 * failing every command, so a signature with the entry that fails is
 * worth a listing (DnCacheKeysChanged) before its code is believed. */
bool DnCacheFind(const std::string &dn, DnCacheEntry *entry);
/* Lists the keys (which delivers their insertions and removals) and tells
 * whether any key event came since generation or slot is no longer listed. */
bool DnCacheKeysChanged(unsigned generation, u32 slot);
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
