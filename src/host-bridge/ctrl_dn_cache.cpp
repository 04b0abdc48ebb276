/* The DN cache of signing: entries keyed by the DN text the page gave, a
 * generation counter that every key event moves on, and the device-event
 * callback of the bridge. The callback runs on whichever thread collects the
 * slot service's events, so the counter is atomic and the map locked. */
#include "ctrl_dn_cache.h"

#include <atomic>
#include <map>
#include <mutex>

#include "ko/runtime.h"
#include "ko/slot.h"

namespace ko::host {

namespace {

/* The slot service's device-event callback number of the host bridge (the
 * PKCS#11 module, the manager and SKF hold 2, 4 and 5). */
constexpr u32 kCallbackIndex = 6;
/* More DNs than a page signs with: past it the cache starts again. */
constexpr size_t kMaxEntries = 64;

struct Stored {
    DnCacheEntry entry;
    unsigned generation;
};

std::atomic<unsigned> g_generation{0};
/* Without the callback a key swapped between two commands would go unseen:
 * nothing is kept then. */
std::atomic<bool> g_watching{false};
std::mutex g_lock;
std::map<std::string, Stored> g_entries;

void OnKeyEvent(u32, u32) { g_generation.fetch_add(1); }

bool Listed(u32 slot)
{
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
    if (XSlotList(1, slots, &count) != KO_R_OK)
        return false;
    for (u32 i = 0; i < count && i < KO_SLOT_MAX; ++i)
        if (slots[i] == slot)
            return true;
    return false;
}

} // namespace

unsigned DnCacheGeneration() { return g_generation.load(); }

bool DnCacheFind(const std::string &dn, DnCacheEntry *entry)
{
    if (!g_watching.load())
        return false;
    Stored found;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const auto it = g_entries.find(dn);
        if (it == g_entries.end())
            return false;
        found = it->second;
    }
    // Listing delivers insertions and removals, collecting the key's events
    // delivers what any process changed on it: both reach OnKeyEvent.
    const u32 slot = found.entry.keyPair.slotId;
    u32 events = 0;
    const bool current = Listed(slot) && XSlotGetEvent(slot, &events) == KO_R_OK && events == 0 &&
                         found.generation == g_generation.load();
    if (!current) {
        DnCacheDrop();
        return false;
    }
    *entry = found.entry;
    return true;
}

void DnCacheStore(const std::string &dn, const DnCacheEntry &entry, unsigned generation)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (generation != g_generation.load())
        return; // a key changed while the entry was looked up
    if (g_entries.size() >= kMaxEntries)
        g_entries.clear();
    g_entries[dn] = Stored{entry, generation};
}

void DnCacheDrop()
{
    g_generation.fetch_add(1);
    std::lock_guard<std::mutex> hold(g_lock);
    g_entries.clear();
}

void DnCacheWatch()
{
    const u32 rv = XSlotRegDevEventCallback(kCallbackIndex, 1, OnKeyEvent);
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    g_watching.store(rv == KO_R_OK);
    DnCacheDrop();
}

void DnCacheUnwatch()
{
    g_watching.store(false);
    XSlotRegDevEventCallback(kCallbackIndex, 0, nullptr);
    DnCacheDrop();
}

} // namespace ko::host
