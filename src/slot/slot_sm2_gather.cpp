#include "slot_sm2_gather.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <list>

#include "ko/fork.h"
#include "ko/runtime.h"

namespace ko::slot {

namespace {

void Wipe(std::vector<u8> &b)
{
    if (!b.empty())
        KoMemSafeClear(b.data(), (u32)b.size());
    std::vector<u8>().swap(b);
}

/* A thread's gathers end with it; a forked child's copies of its parent's
 * count for nothing (a child is not the caller that gave those parts). */
struct Gathers {
    std::list<Sm2Gather> items;
    ~Gathers()
    {
        for (Sm2Gather &g : items)
            Wipe(g.bytes);
    }
};
thread_local Gathers t_gathers;

std::atomic<u64> g_forks{0};
[[maybe_unused]] const bool g_forkHandled =
    ko::AtForkChild([] { g_forks.fetch_add(1, std::memory_order_relaxed); });

bool Same(const Sm2GatherKey &a, const Sm2GatherKey &b)
{
    return a.slot == b.slot && a.app == b.app && a.cnt == b.cnt && a.keySpec == b.keySpec &&
           a.chipLen == b.chipLen && memcmp(a.chip, b.chip, a.chipLen) == 0;
}

} // namespace

Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key)
{
    const u64 forks = g_forks.load(std::memory_order_relaxed);
    std::list<Sm2Gather> &items = t_gathers.items;
    for (auto it = items.begin(); it != items.end();) {
        if (it->forks != forks) {
            Wipe(it->bytes);
            it = items.erase(it);
            continue;
        }
        if (Same(it->key, key))
            return &*it;
        ++it;
    }
    return nullptr;
}

Sm2Gather *Sm2GatherOpen(const Sm2GatherKey &key)
{
    if (Sm2Gather *g = Sm2GatherFind(key))
        return g;
    t_gathers.items.push_back(Sm2Gather{key, g_forks.load(std::memory_order_relaxed), false, {}});
    return &t_gathers.items.back();
}

void Sm2GatherDrop(Sm2Gather *g)
{
    std::list<Sm2Gather> &items = t_gathers.items;
    for (auto it = items.begin(); it != items.end(); ++it)
        if (&*it == g) {
            Wipe(it->bytes);
            items.erase(it);
            return;
        }
}

void Sm2GatherAppend(Sm2Gather *g, const u8 *part, u32 length)
{
    std::vector<u8> &b = g->bytes;
    if (b.size() + length > b.capacity()) {
        std::vector<u8> grown;
        grown.reserve(std::max(b.size() + length, 2 * b.capacity()));
        grown.assign(b.begin(), b.end());
        Wipe(b);
        b.swap(grown);
    }
    b.insert(b.end(), part, part + length);
}

void Sm2GatherRefuse(Sm2Gather *g)
{
    Wipe(g->bytes);
    g->refused = true;
}

} // namespace ko::slot
