// Joinable worker threads with a cooperative stop and a cancel fallback.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "ko/fork.h"
#include "ko/runtime.h"

namespace {

// The state word is shared by the owner and the thread; relaxed atomic
// accesses keep each read fresh without ordering anything else.
inline u32 LoadState(const BlkThreadTag *h)
{
    return __atomic_load_n(&h->u4State, __ATOMIC_RELAXED);
}
inline void StoreState(BlkThreadTag *h, u32 s)
{
    __atomic_store_n(&h->u4State, s, __ATOMIC_RELAXED);
}

// What the starter and the thread share. glibc keeps an ended but unjoined
// thread addressable (signal 0 to it still succeeds), so whether a thread
// still runs is recorded here by the thread itself. The registry finds the
// record by thread id until the thread is joined; the thread holds a
// reference of its own, so no registry change can free what it still reads.
struct ThreadState {
    PFN_KoThreadProc procedure;
    void *argument;
    std::atomic<bool> finished{false};
};
using StatePtr = std::shared_ptr<ThreadState>;

struct RecordTable {
    std::map<u64, StatePtr> records;
    // In a forked child: the tables of the processes it was forked from,
    // given up, never walked (kept so that their memory stays reachable).
    RecordTable *parents;
};

std::mutex g_registryLock;
RecordTable *g_table = nullptr;   // this process's, made at first use
RecordTable *g_givenUp = nullptr; // a forked child's before it has its own

// This process's records; g_registryLock held. Never freed: threads may
// still end while the process exits.
std::map<u64, StatePtr> &Registry()
{
    if (!g_table) {
        g_table = new RecordTable{{}, g_givenUp};
        g_givenUp = nullptr;
    }
    return g_table->records;
}

// A forked child has none of its parent's threads, and the fork may have
// come while another thread of the parent was changing the table (every
// thread start and join does): the child gives the parent's table up
// without reading it and makes its own at its first thread start or join.
// A lock a starting or ending thread held is let go. The handles made so
// far are stamped with an earlier fork generation (ko::ForkGeneration): a
// parent's, which no later generation has.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    ko::Renew(g_registryLock);
    if (g_table) {
        g_givenUp = g_table;
        g_table = nullptr;
    }
});

StatePtr Lookup(u64 thread)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto &registry = Registry();
    auto it = registry.find(thread);
    return it == registry.end() ? nullptr : it->second;
}

// What a thread id names here. An id is one thread's only until that thread
// is joined; this process's record of a thread it started stands under it
// until then. In a forked child, any other id but the calling thread's is
// taken for one of the parent's threads, all of which have ended there: the
// C library would answer for it from a descriptor given back to its stack
// cache (signal 0 to an ended one succeeds), or from a thread of the child
// that now has that descriptor.
struct Named {
    StatePtr own;         // a thread this process started, not yet joined
    bool parents = false; // a forked child's id of no thread of its own
};

Named Name(u64 thread)
{
    Named named;
    named.own = Lookup(thread);
    named.parents = !named.own && ko::ForkGeneration() != 0 &&
                    !pthread_equal(static_cast<pthread_t>(thread), pthread_self());
    return named;
}

// The running thread's own reference to its record. Thread-local storage is
// let go when the thread exits, by returning or by being cancelled, without
// an object on the trampoline's stack, which a cancellation unwinds.
thread_local StatePtr t_ownState;

// Deliberately holds no object with a destructor: a cancelled thread
// unwinds through here, and its owner (who cancelled it) joins right after,
// so only a normal return needs to be recorded.
void *Trampoline(void *raw)
{
    auto *handed = static_cast<StatePtr *>(raw);
    t_ownState = std::move(*handed);
    delete handed;
    ThreadState *state = t_ownState.get();
    const u32 result = state->procedure(state->argument);
    state->finished.store(true, std::memory_order_release);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

// A thread of KoThreadBegin waits until its handle carries the thread id,
// so that it may use the handle (KoThreadSetState) from its first statement.
struct HandleStart {
    PFN_KoThreadProc procedure;
    void *argument;
    std::mutex published; // held by the starter until the id is stored
};

// What KoThreadBegin allocates: the caller's handle, then the generation
// of the process that started its thread, out of the caller's sight.
struct HandleBlock {
    BlkThreadTag handle;
    u64 generation;
};
static_assert(offsetof(HandleBlock, handle) == 0, "the caller's handle starts the block");
static_assert(offsetof(HandleBlock, generation) == sizeof(BlkThreadTag), "generation after it");
static_assert(sizeof(HandleBlock) == 32, "handle block layout");

// Whether the handle's thread is one this process started. A forked child
// has none of its parent's threads, so a handle it inherits names a thread
// that has ended, whatever the C library says of its id, which may by now
// be a thread of the child's own.
bool StartedHere(const BlkThreadTag *handle)
{
    return reinterpret_cast<const HandleBlock *>(handle)->generation == ko::ForkGeneration();
}

u32 StartAfterPublish(void *raw)
{
    auto *start = static_cast<HandleStart *>(raw);
    const PFN_KoThreadProc procedure = start->procedure;
    void *const argument = start->argument;
    start->published.lock();
    start->published.unlock();
    delete start;
    return procedure(argument);
}

} // namespace

extern "C" {

KO_API u64 LinuxBeginthreadex(PFN_KoThreadProc procedure, void *argument)
{
    if (!procedure) {
        errno = EINVAL;
        return 0;
    }
    return ko::GuardOr<u64>(0, __FILE__, __LINE__, [&]() -> u64 {
        // Everything that can fail to allocate is made before the thread
        // exists: the registry entry is staged and only moved in afterwards.
        auto state = std::make_shared<ThreadState>();
        state->procedure = procedure;
        state->argument = argument;
        std::map<u64, StatePtr> staging;
        staging.emplace(0, state);
        auto entry = staging.extract(staging.begin());
        auto handed = std::make_unique<StatePtr>(state); // the thread's own reference

        std::lock_guard<std::mutex> guard(g_registryLock);
        auto &registry = Registry();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, Trampoline, handed.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            errno = rc;
            return 0;
        }
        handed.release(); // the thread's from here
        entry.key() = static_cast<u64>(thread);
        // Moves the staged node: no allocation. A record under the same id
        // is of a thread that no longer is: one already joined whose joiner
        // has not yet removed its record. It is the new thread's now.
        auto placed = registry.insert(std::move(entry));
        if (!placed.inserted)
            placed.position->second = std::move(placed.node.mapped());
        return static_cast<u64>(thread);
    });
}

KO_API u32 LinuxThreadIsRunning(u64 thread)
{
    return ko::GuardOr(1u, __FILE__, __LINE__, [&] {
        const Named named = Name(thread);
        if (named.own)
            return named.own->finished.load(std::memory_order_acquire) ? 0u : 1u;
        if (named.parents)
            return 0u;
        return pthread_kill(static_cast<pthread_t>(thread), 0) == 0 ? 1u : 0u;
    });
}

KO_API void LinuxSetThreadExitState(u64 thread)
{
    ko::GuardOr(0u, __FILE__, __LINE__, [&] {
        if (!Name(thread).parents)
            pthread_cancel(static_cast<pthread_t>(thread));
        return 0u;
    });
}

KO_API u32 LinuxWaitThreadToExit(u64 thread, u32 *exitValue)
{
    // Until the join the id is this thread's alone; right after it the C
    // library may give it to a thread another caller starts, whose record
    // then stands under it. Only the joined thread's own record is removed.
    const Named named =
        ko::GuardOr<Named>(Named{}, __FILE__, __LINE__, [&] { return Name(thread); });
    const StatePtr &joined = named.own;
    if (named.parents) {
        if (exitValue)
            *exitValue = 0;
        return ESRCH;
    }
    void *ret = nullptr;
    const int rc = pthread_join(static_cast<pthread_t>(thread), &ret);
    if (rc == 0 && joined) {
        ko::GuardOr(0u, __FILE__, __LINE__, [&] {
            std::lock_guard<std::mutex> guard(g_registryLock);
            auto &registry = Registry();
            auto it = registry.find(thread);
            if (it != registry.end() && it->second == joined)
                registry.erase(it);
            return 0u;
        });
    }
    if (exitValue)
        *exitValue = rc != 0                   ? 0
                     : ret == PTHREAD_CANCELED ? 0xFFFFFFFFu
                                               : static_cast<u32>(reinterpret_cast<uintptr_t>(ret));
    return static_cast<u32>(rc);
}

KO_API u32 KoThreadBegin(PFN_KoThreadProc procedure, void *argument, BlkThreadTag **handle)
{
    if (!procedure || !handle)
        return KO_FAIL(KO_R_INVALID_ARG);
    HandleBlock *block = nullptr;
    if (KoMemAlloc(reinterpret_cast<void **>(&block), nullptr, sizeof(HandleBlock)) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);
    block->generation = ko::ForkGeneration();
    BlkThreadTag *h = &block->handle;
    auto *start = new (std::nothrow) HandleStart{procedure, argument, {}};
    if (!start) {
        KoMemFree(reinterpret_cast<void **>(&h));
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    h->u4State = KO_THREAD_CREATED;
    *handle = h;
    start->published.lock();
    const u64 thread = LinuxBeginthreadex(StartAfterPublish, start);
    if (thread == 0) {
        const u32 err = KoOsGetLastError();
        start->published.unlock();
        delete start;
        KoMemFree(reinterpret_cast<void **>(handle));
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoThreadBegin call CreateThread error(0x%08x)",
                err);
        return KO_FAIL(KO_R_GENERAL);
    }
    h->u8ThreadId = thread;
    start->published.unlock(); // the thread owns `start` from here
    return KO_R_OK;
}

KO_API u32 KoThreadEnd(BlkThreadTag *handle)
{
    if (!handle || handle->u8ThreadId == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    StoreState(handle, KO_THREAD_STOP_REQUESTED);
    // A parent's thread has ended for a forked child: nothing to wait for,
    // and its id is not acted on. That holds for the thread that forked
    // too: it goes on as the child's own first thread, which no handle
    // names, and is neither cancelled nor joined here.
    if (StartedHere(handle)) {
        // 30 checks 100 ms apart; still running at the last one means cancel.
        for (int check = 1; check <= 30; ++check) {
            if (!LinuxThreadIsRunning(handle->u8ThreadId))
                break;
            if (check == 30) {
                LinuxSetThreadExitState(handle->u8ThreadId);
                break;
            }
            Sleep(100);
        }
        LinuxWaitThreadToExit(handle->u8ThreadId, nullptr);
    }
    StoreState(handle, KO_THREAD_ENDED);
    KoMemFree(reinterpret_cast<void **>(&handle));
    return KO_R_OK;
}

KO_API u32 KoThreadShouldExit(BlkThreadTag *handle)
{
    pthread_testcancel();
    if (!handle)
        return 0;
    return LoadState(handle) == KO_THREAD_STOP_REQUESTED ? 1u : 0u;
}

KO_API u32 KoThreadSetState(BlkThreadTag *handle, u32 state)
{
    if (!handle || handle->u8ThreadId == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (state != KO_THREAD_RUNNING && state != KO_THREAD_STOP_REQUESTED && state != KO_THREAD_ENDED)
        return KO_FAIL(KO_R_INVALID_ARG);
    StoreState(handle, state);
    return KO_R_OK;
}

KO_API u32 KoThreadGetState(const BlkThreadTag *handle)
{
    if (!handle || handle->u8ThreadId == 0)
        return 0;
    return LoadState(handle);
}

KO_API u32 KoThreadCloseHandle(BlkThreadTag *handle)
{
    if (!handle || handle->u8ThreadId == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    memset(handle, 0, sizeof(*handle));
    KoMemFree(reinterpret_cast<void **>(&handle));
    return KO_R_OK;
}

} // extern "C"
