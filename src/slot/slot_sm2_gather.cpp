#include "slot_sm2_gather.h"

#include <string.h>

#include <list>

#include "ko/fork.h"
#include "ko/runtime.h"
#include "slot_cnt_common.h"

namespace ko::slot {

namespace {

/* A thread's gathers end with it; a forked child's copies of its parent's
 * count for nothing (a child is not the caller that gave those parts). */
thread_local std::list<Sm2Gather> t_gathers;

bool Same(const Sm2GatherKey &a, const Sm2GatherKey &b)
{
    return a.slot == b.slot && a.app == b.app && a.cnt == b.cnt && a.keySpec == b.keySpec &&
           a.chipLen == b.chipLen && memcmp(a.chip, b.chip, a.chipLen) == 0;
}

Sm2Gather *Open(const Sm2GatherKey &key)
{
    if (Sm2Gather *g = Sm2GatherFind(key))
        return g;
    t_gathers.push_back(Sm2Gather{key, ko::ForkGeneration(), false, {}});
    return &t_gathers.back();
}

} // namespace

Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key)
{
    const u64 forks = ko::ForkGeneration();
    for (auto it = t_gathers.begin(); it != t_gathers.end();) {
        if (it->forks != forks) {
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
    for (auto it = t_gathers.begin(); it != t_gathers.end(); ++it)
        if (Same(it->key, key)) {
            t_gathers.erase(it);
            return;
        }
}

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
