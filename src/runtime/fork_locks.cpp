// Locks whose fork handlers never wait for the forking thread's own hold.
#include "fork_locks.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

static_assert(sizeof(void *) >= sizeof(u64), "a thread's number is kept as a key's value");

namespace ko {

// A thread's place for its reads of the ForkRwLock: its number while it is
// the thread's, 0 while free.
struct ForkRwLock::Reader {
    std::atomic<u64> owner{0};
    std::atomic<u32> reads{0};
};

} // namespace ko

namespace {

using Reader = ko::ForkRwLock::Reader;

std::atomic<u64> g_lastSerial{0};

u64 NextSerial() { return g_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

// The keys a thread's number and place are kept under: made at the first
// use, deleted when the library is unloaded (the C library shows no thread
// a value stored under a key since deleted, and may give the key to another
// library). Not thread-local storage: a fork handler reads them, maybe in a
// signal handler, and a first touch of a loaded library's thread-local
// storage allocates.
enum : int { kKeysNone, kKeysMade, kKeysGone };
std::atomic<int> g_keys{kKeysNone};
pthread_key_t g_serialKey;
pthread_key_t g_readerKey;
pthread_once_t g_keysOnce = PTHREAD_ONCE_INIT;

// Every thread that reads gets a place. The first chunk of places is part of
// the library; more are mapped as threads need them and linked after it.
// Places are given up by threads as they end, and chunks are unmapped only
// when the library is unloaded (no thread is in it then), so a writer or a
// fork handler may read any linked place at any time.
constexpr size_t kChunkBytes = 4096;
constexpr u32 kChunkPlaces = (kChunkBytes - 2 * sizeof(void *)) / sizeof(Reader);
struct PlaceChunk {
    std::atomic<PlaceChunk *> next{nullptr};
    std::atomic<u32> used{0}; // none at or past this was ever taken
    Reader places[kChunkPlaces];
};
static_assert(sizeof(PlaceChunk) <= kChunkBytes, "a mapped chunk fits its mapping");
PlaceChunk g_firstChunk;

PlaceChunk *MapPlaceChunk()
{
    void *map =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return map == MAP_FAILED ? nullptr : new (map) PlaceChunk();
}

void PlaceLeft(void *place)
{
    Reader *reader = static_cast<Reader *>(place);
    // A thread that left while reading (by a long jump) keeps its read for
    // good, as a lock it never let go.
    if (reader->reads.load(std::memory_order_seq_cst) == 0)
        reader->owner.store(0, std::memory_order_release);
}

void DeleteKeys()
{
    if (g_keys.exchange(kKeysGone) == kKeysMade) {
        pthread_key_delete(g_readerKey);
        pthread_key_delete(g_serialKey);
    }
}

struct KeysKeeper {
    ~KeysKeeper() { DeleteKeys(); }
};

void MakeKeys()
{
    static KeysKeeper keeper; // deletes them at unload
    if (pthread_key_create(&g_serialKey, nullptr) != 0)
        return;
    if (pthread_key_create(&g_readerKey, PlaceLeft) != 0) {
        pthread_key_delete(g_serialKey);
        return;
    }
    g_keys.store(kKeysMade, std::memory_order_release);
}

bool KeysMade()
{
    const int keys = g_keys.load(std::memory_order_acquire);
    if (keys != kKeysNone)
        return keys == kKeysMade;
    pthread_once(&g_keysOnce, MakeKeys);
    return g_keys.load(std::memory_order_acquire) == kKeysMade;
}

// The calling thread's place, given at its first read; null when none is
// left (or the keys are gone).
Reader *ThisReader()
{
    if (!KeysMade())
        return nullptr;
    if (void *kept = pthread_getspecific(g_readerKey))
        return static_cast<Reader *>(kept);
    const u64 serial = ko::ThisThreadSerial();
    for (PlaceChunk *chunk = &g_firstChunk;;) {
        for (u32 i = 0; i < kChunkPlaces; ++i) {
            Reader &place = chunk->places[i];
            u64 free = 0;
            if (!place.owner.compare_exchange_strong(free, serial, std::memory_order_acq_rel))
                continue;
            // Raised before the thread reads through it: a writer that
            // closes the gate after that read began sees the place.
            u32 used = chunk->used.load(std::memory_order_seq_cst);
            while (used < i + 1 &&
                   !chunk->used.compare_exchange_weak(used, i + 1, std::memory_order_seq_cst)) {
            }
            if (pthread_setspecific(g_readerKey, &place) != 0) {
                place.owner.store(0, std::memory_order_release);
                return nullptr;
            }
            return &place;
        }
        PlaceChunk *next = chunk->next.load(std::memory_order_seq_cst);
        if (!next) {
            PlaceChunk *made = MapPlaceChunk();
            if (!made)
                return nullptr;
            if (chunk->next.compare_exchange_strong(next, made, std::memory_order_seq_cst))
                next = made;
            else
                munmap(made, kChunkBytes); // another thread linked one first
        }
        chunk = next;
    }
}

// Calls f(place) for every place ever taken, in fork handlers too.
template <typename F>
void ForEachPlace(F f)
{
    for (PlaceChunk *chunk = &g_firstChunk; chunk;
         chunk = chunk->next.load(std::memory_order_seq_cst)) {
        const u32 used = chunk->used.load(std::memory_order_seq_cst);
        for (u32 i = 0; i < used; ++i)
            if (!f(chunk->places[i]))
                return;
    }
}

// For fork handlers: no allocation, no lock.
Reader *ThisReaderIfAny()
{
    if (g_keys.load(std::memory_order_acquire) != kKeysMade)
        return nullptr;
    return static_cast<Reader *>(pthread_getspecific(g_readerKey));
}

u32 *Word(std::atomic<u32> &word) { return reinterpret_cast<u32 *>(&word); }
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "futex words");

// Returns at once when the word no longer holds seen; a signal's handler,
// a fork among them, may end the wait early.
void FutexWait(std::atomic<u32> &word, u32 seen)
{
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<u32> &word, int count)
{
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace

namespace ko {

u64 ThisThreadSerial()
{
    if (!KeysMade())
        return NextSerial(); // names this call only: no fork takes it for its own
    if (const void *kept = pthread_getspecific(g_serialKey))
        return reinterpret_cast<uintptr_t>(kept);
    const u64 serial = NextSerial();
    pthread_setspecific(g_serialKey, reinterpret_cast<void *>(static_cast<uintptr_t>(serial)));
    return serial;
}

u64 ThreadSerialIfAny()
{
    if (g_keys.load(std::memory_order_acquire) != kKeysMade)
        return 0;
    return reinterpret_cast<uintptr_t>(pthread_getspecific(g_serialKey));
}

// ForkMutex. Taken by the one step that writes the holder's number.

namespace {
void TakeAs(std::atomic<u64> &owner, std::atomic<u32> &released, std::atomic<u32> &waiters, u64 id)
{
    u64 free = 0;
    if (owner.compare_exchange_strong(free, id, std::memory_order_acquire))
        return;
    waiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const u32 seen = released.load(std::memory_order_seq_cst);
        free = 0;
        if (owner.compare_exchange_strong(free, id, std::memory_order_seq_cst))
            break;
        FutexWait(released, seen);
    }
    waiters.fetch_sub(1, std::memory_order_relaxed);
}
} // namespace

void ForkMutex::Lock() { TakeAs(m_owner, m_released, m_waiters, ThisThreadSerial()); }

void ForkMutex::Unlock()
{
    m_owner.store(0, std::memory_order_seq_cst);
    m_released.fetch_add(1, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) != 0)
        FutexWake(m_released, 1);
}

bool ForkMutex::HeldHere() const
{
    const u64 self = ThreadSerialIfAny();
    return self != 0 && m_owner.load(std::memory_order_seq_cst) == self;
}

void ForkMutex::PrepareFork()
{
    if (HeldHere()) {
        m_forkSkipped = true;
        return;
    }
    // A thread without a number holds nothing: this hold gets one of its own.
    const u64 self = ThreadSerialIfAny();
    TakeAs(m_owner, m_released, m_waiters, self != 0 ? self : NextSerial());
    m_forkSkipped = false;
}

void ForkMutex::ParentAfterFork()
{
    if (m_forkSkipped) {
        m_forkSkipped = false;
        return;
    }
    Unlock();
}

void ForkMutex::ChildLetsGo()
{
    if (m_forkSkipped) {
        m_forkSkipped = false;
        return;
    }
    // No thread of the child waits, but for this one's interrupted code,
    // whose wait the changed word ends.
    m_owner.store(0, std::memory_order_seq_cst);
    m_released.fetch_add(1, std::memory_order_seq_cst);
}

void ForkMutex::ForgetOthersHold()
{
    if (m_owner.load(std::memory_order_seq_cst) == 0 || HeldHere())
        return;
    m_owner.store(0, std::memory_order_seq_cst);
    m_released.fetch_add(1, std::memory_order_seq_cst);
}

// ForkRwLock. A reader announces itself in its place, then looks at the
// gate; whoever closes the gate then looks at every place (both steps
// sequentially consistent): either the reader sees the gate closed and
// steps back, or the other sees the reader and waits for it.

ForkRwLock::Reader *ForkRwLock::ReadLock()
{
    // The common case inline: a thread with its place, not nested, the gate
    // open.
    Reader *reader = ThisReaderIfAny();
    if (reader && reader->reads.load(std::memory_order_relaxed) == 0) {
        reader->reads.store(1, std::memory_order_seq_cst);
        if (m_gate.load(std::memory_order_seq_cst) == 0)
            return reader;
        return ReadLockSlow(reader, true);
    }
    return ReadLockSlow(reader, false);
}

// announced: the read was announced in reader's place and the gate found
// closed.
ForkRwLock::Reader *ForkRwLock::ReadLockSlow(Reader *reader, bool announced)
{
    if (!reader && !(reader = ThisReader())) {
        for (;;) {
            m_unplaced.fetch_add(1, std::memory_order_seq_cst);
            const u32 gate = m_gate.load(std::memory_order_seq_cst);
            if (gate == 0)
                return nullptr;
            m_unplaced.fetch_sub(1, std::memory_order_seq_cst);
            WakeDrainers();
            FutexWait(m_gate, gate);
        }
    }
    const u32 held = announced ? 0 : reader->reads.load(std::memory_order_relaxed);
    if (held != 0) {
        reader->reads.store(held + 1, std::memory_order_relaxed); // nested: never waits
        return reader;
    }
    for (;;) {
        if (!announced)
            reader->reads.store(1, std::memory_order_seq_cst);
        announced = false;
        const u32 gate = m_gate.load(std::memory_order_seq_cst);
        if (gate == 0)
            return reader;
        reader->reads.store(0, std::memory_order_seq_cst);
        WakeDrainers();
        FutexWait(m_gate, gate);
    }
}

void ForkRwLock::ReadUnlock(Reader *reader)
{
    if (!reader) {
        m_unplaced.fetch_sub(1, std::memory_order_seq_cst);
    } else {
        const u32 held = reader->reads.load(std::memory_order_relaxed);
        if (held > 1) {
            reader->reads.store(held - 1, std::memory_order_relaxed);
            return;
        }
        reader->reads.store(0, std::memory_order_seq_cst);
    }
    if (m_gate.load(std::memory_order_seq_cst) != 0)
        WakeDrainers();
}

void ForkRwLock::WakeDrainers()
{
    m_drained.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(m_drained, INT_MAX);
}

bool ForkRwLock::Drained(const Reader *skip) const
{
    if (m_unplaced.load(std::memory_order_seq_cst) != 0)
        return false;
    bool drained = true;
    ForEachPlace([&](const Reader &place) {
        if (&place != skip && place.reads.load(std::memory_order_seq_cst) != 0)
            drained = false;
        return drained;
    });
    return drained;
}

// With the gate closed: waits until no reader but skip is in, and nobody
// else has the lock, then has it as id.
void ForkRwLock::Admit(u64 id, const Reader *skip)
{
    for (;;) {
        const u32 seen = m_drained.load(std::memory_order_seq_cst);
        u64 none = 0;
        if (Drained(skip) &&
            m_admitted.compare_exchange_strong(none, id, std::memory_order_seq_cst))
            return;
        FutexWait(m_drained, seen);
    }
}

void ForkRwLock::Dismiss()
{
    m_admitted.store(0, std::memory_order_seq_cst);
    WakeDrainers();
}

void ForkRwLock::WriteLock()
{
    m_writers.Lock();
    m_gate.fetch_or(1u, std::memory_order_seq_cst);
    Admit(ThisThreadSerial(), nullptr);
}

void ForkRwLock::WriteUnlock()
{
    Dismiss();
    m_gate.fetch_and(~1u, std::memory_order_seq_cst);
    FutexWake(m_gate, INT_MAX);
    m_writers.Unlock();
}

// Not through the writers' lock: a writer that holds it may be waiting for
// this very thread's read. The gate closed for the fork keeps new readers
// and writers out; the fork then waits for the other threads' reads and
// for a writer that is in, never for the forking thread's own read (it may
// be about to step back, or in the middle of its read, and goes on with it
// in both processes). A writer of the forking thread itself that is in
// goes on in both as well.
void ForkRwLock::PrepareFork()
{
    const u64 self = ThreadSerialIfAny();
    if (self != 0 && m_admitted.load(std::memory_order_seq_cst) == self) {
        m_forkSkipped = true;
        return;
    }
    m_gate.fetch_add(2u, std::memory_order_seq_cst);
    Admit(self != 0 ? self : NextSerial(), ThisReaderIfAny());
    m_forkSkipped = false;
}

void ForkRwLock::ParentAfterFork()
{
    if (m_forkSkipped) {
        m_forkSkipped = false;
        return;
    }
    Dismiss();
    m_gate.fetch_sub(2u, std::memory_order_seq_cst);
    FutexWake(m_gate, INT_MAX);
}

// The child's one thread: the other threads' places, reads, gate and
// writer hold are given up (their threads are not in the child); this
// thread's own stay, for its interrupted code to finish with.
void ForkRwLock::ChildAfterFork()
{
    // This thread's place: also one it had taken but not yet kept.
    const Reader *mine = ThisReaderIfAny();
    const u64 self = ThreadSerialIfAny();
    ForEachPlace([&](Reader &place) {
        if (&place != mine && (self == 0 || place.owner.load(std::memory_order_seq_cst) != self)) {
            place.reads.store(0, std::memory_order_seq_cst);
            place.owner.store(0, std::memory_order_seq_cst);
        }
        return true;
    });
    m_unplaced.store(0, std::memory_order_seq_cst);
    if (m_forkSkipped)
        m_forkSkipped = false;
    else
        m_admitted.store(0, std::memory_order_seq_cst);
    const bool writerHere = m_writers.HeldHere();
    m_writers.ForgetOthersHold();
    m_gate.store(writerHere ? (m_gate.load(std::memory_order_seq_cst) & 1u) : 0u,
                 std::memory_order_seq_cst);
    // Ends a wait of this thread's interrupted code on either word.
    m_drained.fetch_add(1, std::memory_order_seq_cst);
}

void ForkLocksUnload()
{
    // No thread that ends from here on gives back a place through the key.
    DeleteKeys();
    for (PlaceChunk *chunk = g_firstChunk.next.exchange(nullptr); chunk;) {
        PlaceChunk *next = chunk->next.load();
        munmap(chunk, kChunkBytes);
        chunk = next;
    }
}

} // namespace ko
