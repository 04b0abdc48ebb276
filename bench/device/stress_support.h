// What the load programs share: processes that loop a fixed number of rounds
// over the simulated keys while the parent pulls a key out and plugs it in
// again at random moments, and the figures they report.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ko/base.h"
#include "simkey_harness.h"

namespace stress {

inline u64 NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

inline u32 RandomBelow(u32 n)
{
    u32 v = 0;
    RAND_priv_bytes(reinterpret_cast<u8 *>(&v), sizeof v);
    return n ? v % n : 0;
}

inline u32 AtomicLoad(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void AtomicStore(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The q-quantile of the samples (nanoseconds) in milliseconds.
inline double Percentile(std::vector<u64> v, double q)
{
    if (v.empty())
        return 0;
    const size_t i = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return (double)v[i] / 1e6;
}

// The key an option names: 0 FAT, 1 GM, 2 either of them (chosen each time);
// -1 for "none", -2 for anything else.
inline int PullOf(const char *name)
{
    static const char *const kNames[] = {"fat", "gm", "either"};
    for (int i = 0; i < 3; ++i)
        if (strcmp(name, kNames[i]) == 0)
            return i;
    return strcmp(name, "none") == 0 ? -1 : -2;
}

// A phase as the parent runs it, in memory it shares with the processes.
struct Phase {
    u32 go;
    u32 settled;  // no key is pulled out any more and every key is plugged
    u32 removals; // keys pulled out in this phase so far
};

// One process's progress, in the same memory.
struct Progress {
    u32 ready, done, round, lastRoundOk;
    u64 beatNs, startNs, endNs;
};

inline void Beat(Progress &p) { __atomic_store_n(&p.beatNs, NowNs(), __ATOMIC_RELEASE); }

// Before the last round: every key back in. True when keys were pulled out
// in the phase: a key pulled out and plugged in again after the process
// last touched it is otherwise only met by the next operation, which fails
// as the removal it is, with no round left to find the key again.
inline bool AwaitSettled(Progress &p, const Phase &phase)
{
    while (!AtomicLoad(&phase.settled)) {
        Beat(p);
        usleep(1000);
    }
    return AtomicLoad(&phase.removals) != 0;
}

// A process's rounds once it is ready, each over both keys: round(k, r)
// runs round r on key k and tells whether every step succeeded. Before the
// last round it waits for every key to be back; when keys were pulled out,
// refind() makes it find them afresh first, as an application does on an
// insertion event.
template <class Round, class Refind>
void RunRounds(Progress &p, const Phase &phase, u32 rounds, Round &&round, Refind &&refind)
{
    AtomicStore(&p.ready, 1);
    while (!AtomicLoad(&phase.go))
        usleep(200);
    p.startNs = NowNs();
    for (u32 r = 0; r < rounds; ++r) {
        if (r + 1 == rounds && AwaitSettled(p, phase))
            refind();
        bool all = true;
        for (u32 k = 0; k < 2; ++k)
            all = round(k, r) && all;
        p.lastRoundOk = all ? 1 : 0;
        AtomicStore(&p.round, r + 1);
    }
    p.endNs = NowNs();
}

// The parent's pulling: one of the keys (or either, chosen at random each
// time, so that at most one is out at a time) stays in for 0.3 to 1.5 s and
// out for 30 to 300 ms, for as long as the caller lets it.
class KeyPuller {
public:
    // pull: the index of the key pulled out, or the number of keys for either.
    KeyPuller(simkey::Control &ctl, std::vector<std::string> serials, u32 pull)
        : ctl_(ctl), serials_(std::move(serials)), pull_(pull)
    {}

    // One step of the schedule; false when a key could not be plugged in again.
    bool Step(bool unplugging, Phase &phase)
    {
        const u64 now = NowNs();
        if (out_ >= 0 && (!unplugging || now >= nextAt_)) {
            if (!PlugBack())
                return false;
            nextAt_ = now + (300 + RandomBelow(1200)) * 1000000ull;
        } else if (out_ < 0 && unplugging && now >= nextAt_) {
            const u32 k = pull_ < serials_.size() ? pull_ : RandomBelow((u32)serials_.size());
            if (ctl_.Unplug(serials_[k])) {
                out_ = (int)k;
                unplugs_ += 1;
                AtomicStore(&phase.removals, unplugs_);
            }
            nextAt_ = now + (30 + RandomBelow(270)) * 1000000ull;
        }
        if (out_ < 0 && !unplugging)
            AtomicStore(&phase.settled, 1);
        return true;
    }
    // Plugs the key that is out in again (true when none is out).
    bool PlugBack()
    {
        if (out_ >= 0 && !ctl_.Ok("plug serial=" + serials_[(size_t)out_]))
            return false;
        out_ = -1;
        return true;
    }
    int Out() const { return out_; }
    u32 Unplugs() const { return unplugs_; }

private:
    simkey::Control &ctl_;
    std::vector<std::string> serials_;
    u32 pull_;
    int out_ = -1;
    u32 unplugs_ = 0;
    u64 nextAt_ = NowNs() + (100 + RandomBelow(500)) * 1000000ull;
};

// A process of a phase as the parent watches it.
struct Child {
    std::string name; // in messages
    pid_t pid;
    Progress *p;
    int status = 0;
    bool reaped = false;
};

// The parent's side of a phase once its processes are started: waits until
// every one is ready, lets them go, pulls keys (with a puller) until the
// first starts its last quarter of rounds, and reaps them. False on a
// process that ended before it was ready, a hang (no beat for watchdogS), a
// crash, a nonzero exit or a key that could not be plugged in again, each
// told on stderr; a process left hanging is killed.
inline bool Supervise(std::vector<Child> &kids, Phase &phase, KeyPuller *puller, u32 rounds,
                      u32 watchdogS, u32 *unplugs)
{
    bool ok = true;
    auto reap = [&](bool block) {
        for (Child &c : kids)
            if (!c.reaped && waitpid(c.pid, &c.status, block ? 0 : WNOHANG) == c.pid)
                c.reaped = true;
    };
    const u64 watchdog = (u64)watchdogS * 1000000000ull;
    const u64 readyBy = NowNs() + watchdog;
    for (bool all = false; ok && !all;) {
        all = true;
        for (const Child &c : kids)
            all = all && AtomicLoad(&c.p->ready);
        reap(false);
        for (const Child &c : kids)
            if (c.reaped && !AtomicLoad(&c.p->ready)) {
                fprintf(stderr, "%s ended before it was ready (status %d)\n", c.name.c_str(),
                        c.status);
                ok = false;
            }
        if (!all && NowNs() > readyBy) {
            fprintf(stderr, "watchdog: not every process got ready in %u s\n", watchdogS);
            ok = false;
        }
        if (!all)
            usleep(1000);
    }
    if (ok) {
        for (Child &c : kids)
            __atomic_store_n(&c.p->beatNs, NowNs(), __ATOMIC_RELEASE);
        AtomicStore(&phase.go, 1);
    }
    const u32 stopAt = rounds - std::max(1u, rounds / 4);
    while (ok) {
        reap(false);
        bool allDone = true, unplugging = puller != nullptr;
        for (const Child &c : kids) {
            allDone = allDone && c.reaped;
            if (AtomicLoad(&c.p->round) >= stopAt)
                unplugging = false;
        }
        if (allDone)
            break;
        const u64 now = NowNs();
        for (const Child &c : kids) {
            const u64 beat = __atomic_load_n(&c.p->beatNs, __ATOMIC_ACQUIRE);
            if (!c.reaped && now > beat && now - beat > watchdog) {
                fprintf(stderr, "watchdog: %s made no progress for %u s (round %u of %u)\n",
                        c.name.c_str(), watchdogS, AtomicLoad(&c.p->round), rounds);
                ok = false;
            }
        }
        if (ok && puller && !puller->Step(unplugging, phase)) {
            fprintf(stderr, "a key could not be plugged in again\n");
            ok = false;
        }
        if (!puller)
            AtomicStore(&phase.settled, 1);
        usleep(2000);
    }
    if (puller && !puller->PlugBack())
        ok = false;
    *unplugs = puller ? puller->Unplugs() : 0;
    for (const Child &c : kids)
        if (!c.reaped)
            kill(c.pid, SIGKILL);
    reap(true);
    for (const Child &c : kids) {
        if (WIFSIGNALED(c.status)) {
            fprintf(stderr, "%s crashed (signal %d)\n", c.name.c_str(), WTERMSIG(c.status));
            ok = false;
        } else if (WIFEXITED(c.status) && WEXITSTATUS(c.status) != 0 && ok) {
            fprintf(stderr, "%s ended with status %d\n", c.name.c_str(), WEXITSTATUS(c.status));
            ok = false;
        }
    }
    return ok;
}

} // namespace stress
