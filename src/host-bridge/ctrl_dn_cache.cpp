/* The keys present and the DN cache of signing: entries keyed by the DN text
 * the page gave, a generation counter that every key event moves on, and the
 * device-event callback of the bridge. The callback runs on whichever thread
 * collects the slot service's events, so the counter is atomic and the
 * slots and the map locked. */
#include "ctrl_dn_cache.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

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

/* The slots of the keys present: the last listing, brought up to date by
 * the events since. Unknown until a listing succeeds. */
std::mutex g_slotLock;
std::vector<u32> g_present;
bool g_presentKnown = false;

void OnKeyEvent(u32 slot, u32 event)
{
    g_generation.fetch_add(1);
    std::lock_guard<std::mutex> hold(g_slotLock);
    const auto at = std::find(g_present.begin(), g_present.end(), slot);
    if (event == KO_EVENT_REMOVED && at != g_present.end())
        g_present.erase(at);
    else if (event == KO_EVENT_INSERTED && at == g_present.end() && g_present.size() < KO_SLOT_MAX)
        g_present.push_back(slot);
}

bool Present(u32 slot)
{
    std::lock_guard<std::mutex> hold(g_slotLock);
    return g_presentKnown && std::find(g_present.begin(), g_present.end(), slot) != g_present.end();
}

void ForgetPresent()
{
    std::lock_guard<std::mutex> hold(g_slotLock);
    g_present.clear();
    g_presentKnown = false;
}

} // namespace

u32 ListPresentSlots(u32 *pu4Slots, u32 *pu4Count, u32 *pu4Listing)
{
    u32 count = KO_SLOT_MAX;
    // Not under the lock: the listing runs the callback on this thread.
    const u32 listed = XSlotList(1, pu4Slots, &count);
    *pu4Listing = listed;
    std::lock_guard<std::mutex> hold(g_slotLock);
    if (listed == KO_R_OK) {
        count = std::min(count, KO_SLOT_MAX);
        g_present.assign(pu4Slots, pu4Slots + count);
        g_presentKnown = g_watching.load();
    } else if (g_presentKnown) {
        KO_LOG_RESULT(listed);
        count = static_cast<u32>(g_present.size());
        std::copy(g_present.begin(), g_present.end(), pu4Slots);
    } else {
        return KO_FAIL(listed);
    }
    *pu4Count = count;
    return KO_R_OK;
}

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
    // Collecting the key's events delivers what any process changed on it;
    // insertions and removals came with the last listing. Both reach
    // OnKeyEvent.
    const u32 slot = found.entry.keyPair.slotId;
    u32 events = 0;
    const bool current = Present(slot) && XSlotGetEvent(slot, &events) == KO_R_OK && events == 0 &&
                         found.generation == g_generation.load();
    if (!current) {
        DnCacheDrop();
        return false;
    }
    *entry = found.entry;
    return true;
}

bool DnCacheKeysChanged(unsigned generation, u32 slot)
{
    u32 slots[KO_SLOT_MAX], count = 0, listing = KO_R_OK;
    if (ListPresentSlots(slots, &count, &listing) != KO_R_OK)
        return true;
    // A key the slot service let go of itself (its transfers failed) is
    // gone from the list without an event.
    return generation != g_generation.load() ||
           std::find(slots, slots + count, slot) == slots + count;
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
    ForgetPresent();
    DnCacheDrop();
}

void DnCacheUnwatch()
{
    g_watching.store(false);
    XSlotRegDevEventCallback(kCallbackIndex, 0, nullptr);
    ForgetPresent();
    DnCacheDrop();
}

} // namespace ko::host
