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

/* A part start the bytes after it tell about: it may begin a ciphertext
 * when its next 64 bytes are a point of the curve (a C1), or while fewer
 * than 64 follow it. */
bool MayBegin(const Joined &j, u64 at) { return j.Size() - at < kC1 || j.PointAt(at); }

/* The starts that may still begin the ciphertext once a part is taken:
 * what was given since the last ended decryption (the head, while it is
 * within the bound), then every later part start that holds a C1 or is
 * still to judge and is within the bound, ascending. The first is where
 * the kept bytes begin. */
struct Plan {
    bool head = false; // the first start is the head
    std::vector<u64> starts;
};

Plan Take(const Sm2Gather *g, const Joined &j, u64 max)
{
    Plan p;
    const u64 total = j.Size(), held = j.Held();
    bool head = !(g && g->headGone);
    auto consider = [&](u64 s, bool judged) {
        if (total - s > max) {
            head = false; // longer than any ciphertext the token takes
            return;
        }
        if (head || judged || MayBegin(j, s)) {
            if (p.starts.empty())
                p.head = head;
            p.starts.push_back(s);
        }
        head = false;
    };
    // A kept start with 64 bytes after it was judged when they came.
    if (held) {
        consider(0, held >= kC1);
        for (u32 s : g->starts)
            consider(s, held - s >= kC1);
    }
    if (j.nextLength)
        consider(held, false);
    return p;
}

/* Keeps the joined bytes from the plan's first start on, and its later
 * starts; with none, the decryption passed the bound and is refused. */
void Keep(Sm2Gather *g, const Joined &j, const Plan &p)
{
    const u64 cut = p.starts.empty() ? j.Size() : p.starts.front();
    if (cut == 0) {
        g->bytes.insert(g->bytes.end(), j.next, j.next + j.nextLength);
    } else {
        // A new block: the one that held the dropped bytes is wiped as it goes.
        Sm2Bytes kept(j.Size() - cut);
        j.Read(cut, kept.data(), kept.size());
        g->bytes.swap(kept);
    }
    g->headGone = p.starts.empty() || !p.head;
    g->starts.clear();
    for (size_t i = 1; i < p.starts.size(); ++i)
        g->starts.push_back((u32)(p.starts[i] - cut));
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
        return g && g->headGone && g->bytes.empty() ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
    const Joined j{g ? &g->bytes : nullptr, part, length};
    const Plan p = Take(g, j, max);
    // A size query gets the answer the part would, and keeps nothing.
    if (keep)
        Keep(g ? g : Open(key), j, p);
    return p.starts.empty() ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
}

u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max,
                  std::vector<u64> *lengths, Sm2Bytes *joined)
{
    lengths->clear();
    const Sm2Gather *g = Sm2GatherFind(key);
    if (!g || (!g->headGone && g->bytes.empty())) {
        lengths->push_back(length);
        return length > max ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
    }
    const Joined j{&g->bytes, last, length};
    const u64 total = j.Size(), held = j.Held();
    // Every start that may begin the ciphertext, the head first; none with
    // no room for a message is one (the card would only refuse it).
    std::vector<u64> starts;
    if (!g->bytes.empty())
        starts.push_back(0);
    starts.insert(starts.end(), g->starts.begin(), g->starts.end());
    if (length)
        starts.push_back(held);
    for (u64 s : starts)
        if (total - s <= max && total - s > kC1 + KO_SM2_C3_LEN && j.PointAt(s))
            lengths->push_back(total - s);
    if (lengths->empty())
        return g->headGone || total > max ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_CARD_WRONG_DATA;
    if (joined) {
        joined->resize(total);
        j.Read(0, joined->data(), total);
    }
    return KO_R_OK;
}

} // namespace ko::slot
