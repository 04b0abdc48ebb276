// 32-bit atomics and the spin lock built on them. The words may live in
// shared memory, so the operations are plain lock-free builtins.
#include "ko/runtime.h"

extern "C" {

KO_API u32 KoAtomicCAS32(volatile u32 *word, u32 expected, u32 newValue)
{
    if (!word)
        return 0;
    return __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1u
               : 0u;
}

KO_API u32 KoAtomicCASVal32(volatile u32 *word, u32 expected, u32 newValue)
{
    if (!word)
        return 0;
    __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected; // on failure the builtin stored the value it found
}

KO_API u32 KoAtomicAdd32(volatile u32 *word, u32 n)
{
    if (!word)
        return 0;
    return __atomic_fetch_add(word, n, __ATOMIC_SEQ_CST);
}

KO_API u32 KoAtomicSub32(volatile u32 *word, u32 n)
{
    if (!word)
        return 0;
    return __atomic_fetch_sub(word, n, __ATOMIC_SEQ_CST);
}

KO_API u32 KoAtomicGetLock(volatile u32 *word)
{
    if (!word)
        return 0;
    while (!KoAtomicCAS32(word, 0, 1))
        KoOsSleep(10);
    return 1;
}

KO_API u32 KoAtomicReleaseLock(volatile u32 *word) { return KoAtomicCAS32(word, 1, 0); }

} // extern "C"
