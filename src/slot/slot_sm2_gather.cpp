#include "slot_sm2_gather.h"

#include <string.h>

#include <list>

#include "ko/fork.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "slot_cnt_common.h"

namespace ko::slot {

namespace {

/* Empties the bytes and gives their block back (wiped). */
void Release(Sm2Bytes &b) { Sm2Bytes().swap(b); }

/* A thread's gathers end with it; a forked child's copies of its parent's
 * count for nothing (a child is not the caller that gave those parts). */
thread_local std::list<Sm2Gather> t_gathers;

bool Same(const Sm2GatherKey &a, const Sm2GatherKey &b)
{
    return a.slot == b.slot && a.app == b.app && a.cnt == b.cnt && a.keySpec == b.keySpec &&
           a.chipLen == b.chipLen && memcmp(a.chip, b.chip, a.chipLen) == 0;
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

Sm2Gather *Sm2GatherOpen(const Sm2GatherKey &key)
{
    if (Sm2Gather *g = Sm2GatherFind(key))
        return g;
    t_gathers.push_back(Sm2Gather{key, ko::ForkGeneration(), false, false, {}});
    return &t_gathers.back();
}

void Sm2GatherDrop(Sm2Gather *g)
{
    for (auto it = t_gathers.begin(); it != t_gathers.end(); ++it)
        if (&*it == g) {
            t_gathers.erase(it);
            return;
        }
}

void Sm2GatherAppend(Sm2Gather *g, const u8 *part, u32 length)
{
    g->bytes.insert(g->bytes.end(), part, part + length);
}

void Sm2GatherRefuse(Sm2Gather *g)
{
    Release(g->bytes);
    g->refused = true;
}

bool Sm2BeginsWithC1(const u8 *p, u32 length)
{
    return length >= KO_SM2_C1_LEN && p && ko::Sm2IsPoint(p);
}

bool Sm2GatherBeginsWithC1(const Sm2Gather &g, const u8 *next, u32 nextLength)
{
    const size_t held = g.bytes.size();
    if (held >= KO_SM2_C1_LEN)
        return ko::Sm2IsPoint(g.bytes.data());
    if (held + nextLength < KO_SM2_C1_LEN)
        return false;
    u8 head[KO_SM2_C1_LEN];
    if (held)
        memcpy(head, g.bytes.data(), held);
    memcpy(head + held, next, KO_SM2_C1_LEN - held);
    return ko::Sm2IsPoint(head);
}

} // namespace ko::slot
