/* Threads named for good: each that asks gets the next number, never handed
 * out again in the process, where a thread id or an address is reused once
 * its thread has ended. A forked child's one thread keeps its number. */
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "host_internal.h"

namespace {

std::atomic<u64> gs_lastSerial{0};

u64 NextSerial() { return gs_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

/* The key each thread keeps its number under, made when the library is
 * loaded and deleted when it is unloaded (the C library shows no thread a
 * value stored under a key since deleted). Not thread-local storage: a
 * fork handler reads the number, maybe in a signal handler, and a first
 * touch of a loaded library's thread-local storage allocates, while the
 * static kind would take the whole library's out of the little room the
 * loader keeps for libraries loaded later. */
struct SerialKey {
    pthread_key_t key;
    bool made;
    SerialKey() : made(pthread_key_create(&key, nullptr) == 0) {}
    ~SerialKey()
    {
        if (made) {
            made = false;
            pthread_key_delete(key);
        }
    }
} gs_key;

} // namespace

namespace ko::host {

u64 ThisThread()
{
    if (!gs_key.made)
        return NextSerial(); // names this call only: no child takes it for its own
    if (const void *kept = pthread_getspecific(gs_key.key))
        return reinterpret_cast<uintptr_t>(kept);
    const u64 serial = NextSerial();
    pthread_setspecific(gs_key.key, reinterpret_cast<void *>(static_cast<uintptr_t>(serial)));
    return serial;
}

bool IsThisThread(u64 serial)
{
    return serial != 0 && gs_key.made &&
           reinterpret_cast<uintptr_t>(pthread_getspecific(gs_key.key)) == serial;
}

} // namespace ko::host
