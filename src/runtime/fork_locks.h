/* Locks that a fork's prepare handler takes, for a fork that may come from a
 * signal handler at any instruction. The handler must not wait for a hold of
 * the forking thread itself: that thread is stopped in the very code that
 * holds it, and would wait for itself. Each lock therefore knows its holders
 * by a number every thread is given once and that no later thread gets
 * (thread ids and addresses are reused), and what a thread holds is recorded
 * by the one atomic step that takes it. The prepare handler waits for every
 * other thread's hold, as before, and leaves the forking thread's alone: the
 * child inherits it held by its own, continuing thread, which finishes what
 * it was doing and lets it go. What the handlers touch takes no lock and
 * allocates nothing. */
#pragma once

#include <atomic>

#include "ko/base.h"

namespace ko {

/* This thread's number: given at its first call (which may allocate), never
 * to another thread of the process. */
u64 ThisThreadSerial();

/* This thread's number when it has one, else 0; for fork handlers. */
u64 ThreadSerialIfAny();

/* The library is being unloaded and no thread is in it: gives back what
 * the locks mapped for their readers. */
void ForkLocksUnload();

/* A mutual exclusion lock that records its holder. */
class ForkMutex {
public:
    constexpr ForkMutex() = default;
    ForkMutex(const ForkMutex &) = delete;
    ForkMutex &operator=(const ForkMutex &) = delete;

    void Lock();
    void Unlock();

    /* For the fork handlers, in this order. Prepare takes the lock unless
     * this thread holds it; Parent lets go what Prepare took. In the child,
     * ChildTakesOver is true when the lock is this thread's (Prepare took
     * it) and false when the thread's interrupted code holds it and will
     * let it go; ChildLetsGo then frees one Prepare took. */
    void PrepareFork();
    void ParentAfterFork();
    bool ChildTakesOver() const { return !m_forkSkipped; }
    void ChildLetsGo();
    /* In a child: a hold of another thread, which the child does not have,
     * is let go. */
    void ForgetOthersHold();

    bool HeldHere() const;

private:
    std::atomic<u64> m_owner{0};    // the holder's number, 0 when free
    std::atomic<u32> m_released{0}; // a futex word: changes on each release
    std::atomic<u32> m_waiters{0};
    bool m_forkSkipped = false; // set and read by the holder only
};

/* A reader/writer lock; writers are not starved by readers, and a thread's
 * nested reads never wait. Each thread's reads are counted apart, in a
 * place of its own (see ReaderSlot), so that a fork's prepare handler can
 * wait for the other threads' reads only. One per runtime copy: the
 * logger's. A thread that cannot be given a place (no memory to map one)
 * counts its reads with the others', and a fork from a signal handler that
 * lands in one of them waits for itself. */
class ForkRwLock {
public:
    struct Reader; // the calling thread's place

    constexpr ForkRwLock() = default;
    ForkRwLock(const ForkRwLock &) = delete;
    ForkRwLock &operator=(const ForkRwLock &) = delete;

    Reader *ReadLock();
    void ReadUnlock(Reader *reader);
    void WriteLock();
    void WriteUnlock();

    void PrepareFork();
    void ParentAfterFork();
    void ChildAfterFork();

private:
    Reader *ReadLockSlow(Reader *reader, bool announced);
    void Admit(u64 id, const Reader *skip);
    void Dismiss();
    bool Drained(const Reader *skip) const;
    void WakeDrainers();

    ForkMutex m_writers;
    // Bit 0: a writer wants in; above it, the forks being prepared (in
    // steps of 2). New reads wait while it is not 0. A futex word.
    std::atomic<u32> m_gate{0};
    // The number of who has the lock exclusively (a writer, or a fork being
    // prepared), 0 when none.
    std::atomic<u64> m_admitted{0};
    std::atomic<u32> m_drained{0};  // a futex word: changes when readers leave
    std::atomic<u32> m_unplaced{0}; // reads of threads without a place
    bool m_forkSkipped = false;     // set and read by the admitted thread only
};

} // namespace ko
