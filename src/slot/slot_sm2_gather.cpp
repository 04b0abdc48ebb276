#include "slot_sm2_gather.h"

#include <string.h>

#include <atomic>
#include <iterator>
#include <list>

#include "ko/fork.h"
#include "ko/runtime.h"
#include "slot_cnt_common.h"

namespace ko::slot {

namespace {

/* A thread's gathers end with it; a forked child's copies of its parent's
 * count for nothing (a child is not the caller that gave those parts). */
thread_local std::list<Sm2Gather> t_gathers;
/* Whether this thread has made its list: a thread that never gathers never
 * makes it, so the list's destructor does not keep the library loaded for
 * it (see g_stops). */
thread_local bool t_made = false;

/* The library's last stops since this copy of it was loaded. No gather sees
 * the count start again at 0: a thread that touched its list keeps the
 * library loaded (a dlclose leaves it mapped) until the thread ends and the
 * list's destructor has run, and a copy loaded anew has thread-local
 * storage of its own. A plain atomic step, not a walk over other threads'
 * lists under a lock, so that a stop may run anywhere. */
std::atomic<u64> g_stops{0};
static_assert(std::atomic<u64>::is_always_lock_free, "the stop takes no lock");

bool SameKeyPair(const Sm2GatherKey &a, const Sm2GatherKey &b)
{
    return a.slot == b.slot && a.app == b.app && a.cnt == b.cnt && a.keySpec == b.keySpec;
}

bool Same(const Sm2GatherKey &a, const Sm2GatherKey &b)
{
    return SameKeyPair(a, b) && a.chipLen == b.chipLen && memcmp(a.chip, b.chip, a.chipLen) == 0;
}

Sm2Gather *Open(const Sm2GatherKey &key)
{
    if (Sm2Gather *g = Sm2GatherFind(key))
        return g;
    t_made = true;
    t_gathers.push_back(
        Sm2Gather{key, ko::ForkGeneration(), g_stops.load(std::memory_order_acquire), false, {}});
    return &t_gathers.back();
}

/* A gather of the parent of a forked child, or of an earlier library start. */
bool Stale(const Sm2Gather &g)
{
    return g.forks != ko::ForkGeneration() || g.stops != g_stops.load(std::memory_order_acquire);
}

/* Drops the matching gathers, and the stale ones on the way. */
template <class Match>
void ForgetWhere(Match match)
{
    if (!t_made)
        return;
    for (auto it = t_gathers.begin(); it != t_gathers.end();)
        it = Stale(*it) || match(it->key) ? t_gathers.erase(it) : std::next(it);
}

} // namespace

Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key)
{
    if (!t_made)
        return nullptr;
    for (auto it = t_gathers.begin(); it != t_gathers.end();) {
        if (Stale(*it)) {
            it = t_gathers.erase(it);
            continue;
        }
        if (Same(it->key, key))
            return &*it;
        ++it;
    }
    return nullptr;
}

void Sm2GatherForget(const Sm2GatherKey &key)
{
    ForgetWhere([&](const Sm2GatherKey &k) { return Same(k, key); });
}

void Sm2GatherForgetAnyCard(const Sm2GatherKey &key)
{
    ForgetWhere([&](const Sm2GatherKey &k) { return SameKeyPair(k, key); });
}

void Sm2GatherEndAll() { g_stops.fetch_add(1, std::memory_order_acq_rel); }

u32 Sm2GatherPart(const Sm2GatherKey &key, const u8 *part, u32 length, u64 max, bool keep)
{
    Sm2Gather *g = Sm2GatherFind(key);
    if (g && g->refused)
        return KO_R_SLOT_CIPHER_TOO_LONG;
    const u64 held = g ? g->bytes.size() : 0;
    const bool past = held + length > max; // u64: no caller length overflows it
    if (!keep || length == 0)
        return past ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
    g = g ? g : Open(key);
    if (past) {
        Sm2Bytes().swap(g->bytes); // the block goes, wiped
        g->refused = true;
        return KO_R_SLOT_CIPHER_TOO_LONG;
    }
    g->bytes.insert(g->bytes.end(), part, part + length);
    return KO_R_OK;
}

u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max, u64 *total,
                  Sm2Bytes *joined)
{
    const Sm2Gather *g = Sm2GatherFind(key);
    if (g && g->refused)
        return KO_R_SLOT_CIPHER_TOO_LONG;
    const u64 held = g ? g->bytes.size() : 0;
    *total = held + length;
    if (*total > max)
        return KO_R_SLOT_CIPHER_TOO_LONG;
    if (joined && held) {
        joined->reserve(*total);
        joined->assign(g->bytes.begin(), g->bytes.end());
        if (length)
            joined->insert(joined->end(), last, last + length);
    }
    return KO_R_OK;
}

} // namespace ko::slot
