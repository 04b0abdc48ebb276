#include "slot_sm2_gather.h"

#include <string.h>

#include <list>

#include "ko/fork.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "slot_cnt_common.h"

namespace ko::slot {

namespace {

constexpr u64 kC1 = KO_SM2_C1_LEN;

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
    t_gathers.push_back(Sm2Gather{key, ko::ForkGeneration(), false, {}, {}});
    return &t_gathers.back();
}

void Drop(const Sm2Gather *g)
{
    for (auto it = t_gathers.begin(); it != t_gathers.end(); ++it)
        if (&*it == g) {
            t_gathers.erase(it);
            return;
        }
}

/* The gathered bytes followed by a part, read across the two. */
struct Joined {
    const Sm2Bytes *held; // null: none
    const u8 *next;
    u64 nextLength;

    u64 Held() const { return held ? held->size() : 0; }
    u64 Size() const { return Held() + nextLength; }
    void Read(u64 at, u8 *to, u64 n) const
    {
        const u64 h = Held();
        if (at < h) {
            const u64 k = h - at < n ? h - at : n;
            memcpy(to, held->data() + at, k);
            to += k;
            at += k;
            n -= k;
        }
        if (n)
            memcpy(to, next + (at - h), n);
    }
    bool PointAt(u64 at) const
    {
        u8 xy[kC1];
        Read(at, xy, kC1);
        return ko::Sm2IsPoint(xy);
    }
};

/* Where the ciphertext begins: the latest part start (the gather's first
 * byte, its later starts, the part's first byte) with a point in the 64
 * bytes after it; and the starts after that with fewer than 64 bytes after
 * them, still to judge (none at the last part, which nothing follows). */
struct Judged {
    bool found = false;
    u64 begin = 0;
    std::vector<u64> pending; // ascending
};

Judged Judge(const Sm2Gather *g, const Joined &j, bool last)
{
    std::vector<u64> starts;
    if (g && !g->bytes.empty()) {
        starts.push_back(0);
        starts.insert(starts.end(), g->starts.begin(), g->starts.end());
    }
    if (j.nextLength)
        starts.push_back(j.Held());
    const u64 total = j.Size();
    Judged r;
    // Starts ascend, so the judged ones all come before the pending ones.
    for (u64 s : starts) {
        if (total - s >= kC1) {
            if (j.PointAt(s)) {
                r.found = true;
                r.begin = s;
            }
        } else if (!last) {
            r.pending.push_back(s);
        }
    }
    return r;
}

/* Keeps the joined bytes from cut on, and the pending starts after cut. */
void Keep(Sm2Gather *g, const Joined &j, u64 cut, const std::vector<u64> &pending)
{
    if (cut == 0) {
        g->bytes.insert(g->bytes.end(), j.next, j.next + j.nextLength);
    } else {
        // A new block: the one that held the dropped bytes is wiped as it goes.
        Sm2Bytes kept(j.Size() - cut);
        j.Read(cut, kept.data(), kept.size());
        g->bytes.swap(kept);
    }
    g->starts.clear();
    for (u64 s : pending)
        if (s > cut)
            g->starts.push_back((u32)(s - cut));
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
    if (const Sm2Gather *g = Sm2GatherFind(key))
        Drop(g);
}

u32 Sm2GatherPart(const Sm2GatherKey &key, const u8 *part, u32 length, u64 max, bool keep)
{
    Sm2Gather *g = Sm2GatherFind(key);
    if (length == 0)
        return g && g->refused ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
    if (!keep) {
        // A size query keeps nothing: only a refusal that stands is told.
        if (!g || !g->refused || length < kC1)
            return KO_R_OK;
        const Joined j{&g->bytes, part, length};
        return Judge(g, j, false).found ? KO_R_OK : KO_R_SLOT_CIPHER_TOO_LONG;
    }
    if (!g)
        g = Open(key);
    const Joined j{&g->bytes, part, length};
    const Judged r = Judge(g, j, false);
    // A beginning found drops what came before it; a refused decryption's
    // bytes go, up to the first start that may still begin a new one.
    u64 cut = 0;
    bool refused = g->refused;
    if (r.found) {
        cut = r.begin;
        refused = false;
    } else if (refused) {
        cut = r.pending.empty() ? j.Size() : r.pending.front();
    }
    if (!refused && j.Size() - cut > max) {
        // The bytes before the first start still to judge are the
        // ciphertext's, whatever that start turns out to be: past the
        // bound, the decryption is refused and they go, unread. Otherwise
        // it waits for the bytes that judge that start.
        u64 sure = j.Size();
        for (u64 s : r.pending)
            if (s > cut) {
                sure = s;
                break;
            }
        if (sure - cut > max) {
            refused = true;
            cut = sure;
        }
    }
    g->refused = refused;
    Keep(g, j, cut, r.pending);
    if (!g->refused)
        return KO_R_OK;
    // The part may begin a new ciphertext while fewer than 64 bytes follow
    // its start: its refusal waits for the bytes that tell.
    return length < kC1 ? KO_R_OK : KO_R_SLOT_CIPHER_TOO_LONG;
}

u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max, u64 *cipherLen,
                  Sm2Bytes *whole)
{
    const Sm2Gather *g = Sm2GatherFind(key);
    if (!g || (!g->refused && g->bytes.empty())) {
        *cipherLen = length;
        return length > max ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
    }
    const Joined j{&g->bytes, last, length};
    const Judged r = Judge(g, j, true);
    if (!r.found) {
        if (g->refused || j.Size() > max)
            return KO_R_SLOT_CIPHER_TOO_LONG;
        return KO_R_CARD_WRONG_DATA; // no ciphertext's beginning: it cannot decipher
    }
    *cipherLen = j.Size() - r.begin;
    if (*cipherLen > max)
        return KO_R_SLOT_CIPHER_TOO_LONG;
    if (whole && r.begin < j.Held()) {
        whole->resize(*cipherLen);
        j.Read(r.begin, whole->data(), *cipherLen);
    }
    return KO_R_OK;
}

} // namespace ko::slot
