/* The stack a request used, cleared before its reply is handed back. Calls
 * that have returned leave what they held below the caller's frame: the
 * dynamic linker's first call of a function saves every vector register
 * there (a deciphered text a copy had just moved among them), and a
 * compiler may spill a secret to its frame. Nothing else writes there until
 * the next call that goes as deep. */
#include <pthread.h>
#include <stdint.h>

#include "wiped.h"

namespace {

/* This thread's stack as [low, high), both 0 when unknown. */
struct StackBounds {
    uintptr_t low = 0, high = 0;
};

StackBounds ThisThreadsStack()
{
    // Read once a thread: the main thread's bounds come from /proc.
    thread_local const StackBounds bounds = [] {
        StackBounds b;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return b;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            b.low = reinterpret_cast<uintptr_t>(low);
            b.high = b.low + size;
        }
        pthread_attr_destroy(&attr);
        return b;
    }();
    return bounds;
}

/* Left untouched at the stack's low end: room for a signal handler that
 * runs while the wipe is there. */
constexpr size_t kSpare = 16 * 1024;

/* A register's width of bytes, aligned as the stack is: the area starts
 * right below the frame. */
typedef long long Xmm __attribute__((vector_size(16)));
typedef long long Ymm __attribute__((vector_size(32), aligned(16)));

/* The area rounded up to a whole number of 8 stores of the wider kind. */
size_t Rounded(size_t n)
{
    return (n + 8 * sizeof(Ymm) - 1) / (8 * sizeof(Ymm)) * (8 * sizeof(Ymm));
}

/* Each zeroes n bytes of its own frame, right below its caller's, with
 * volatile stores: the compiler may neither drop them as dead nor turn them
 * into a memset call, which would run below the area it clears. */
__attribute__((noinline)) void ClearWithSse2(size_t n)
{
    n = Rounded(n);
    volatile Xmm *area = static_cast<volatile Xmm *>(__builtin_alloca_with_align(n, 128));
#pragma GCC unroll 16
    for (size_t i = 0; i < n / sizeof(Xmm); ++i)
        area[i] = Xmm{};
}

__attribute__((noinline, target("avx2"))) void ClearWithAvx2(size_t n)
{
    n = Rounded(n);
    volatile Ymm *area = static_cast<volatile Ymm *>(__builtin_alloca_with_align(n, 128));
#pragma GCC unroll 8
    for (size_t i = 0; i < n / sizeof(Ymm); ++i)
        area[i] = Ymm{};
}

void (*ChooseClear())(size_t)
{
    __builtin_cpu_init(); // may run before the library's other constructors
    return __builtin_cpu_supports("avx2") ? ClearWithAvx2 : ClearWithSse2;
}

} // namespace

namespace ko::host {

size_t StackToClear(const void *frame, size_t n)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
    const StackBounds stack = ThisThreadsStack();
    // A stack not known to be this thread's (a coroutine's) has no known
    // room: nothing is cleared there.
    if (at <= stack.low + kSpare || at > stack.high)
        return 0;
    return n < at - stack.low - kSpare ? n : at - stack.low - kSpare;
}

void (*const ClearStackBelowCaller)(size_t n) = ChooseClear();

} // namespace ko::host
