/* Secrets (keys, PINs, session keys, padded key blocks) are wiped with one
 * primitive, KoMemSafeClear, and held in scope with one wrapper: WipeOnExit
 * clears the bytes it was given when the scope ends, on every path.
 * Containers of secrets allocate with WipingAllocator. */
#pragma once

#include <stddef.h>

#include "ko/runtime.h"

#ifdef __cplusplus
#include <memory>

namespace ko {

/* Clears n bytes at p, however large n is. */
inline void Wipe(void *p, size_t n)
{
    u8 *b = static_cast<u8 *>(p);
    while (n > 0xFFFFFFFFu) {
        KoMemSafeClear(b, 0xFFFFFFFFu);
        b += 0xFFFFFFFFu;
        n -= 0xFFFFFFFFu;
    }
    KoMemSafeClear(b, static_cast<u32>(n));
}

class WipeOnExit {
public:
    WipeOnExit(void *p, size_t n) : p_(p), n_(n) {}
    ~WipeOnExit() { Wipe(p_, n_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    void *p_;
    size_t n_;
};

/* An allocator whose blocks are wiped when they are given back: a container
 * of secret bytes that uses it leaves no copy behind when it grows, shrinks
 * or goes, its spare room included. */
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) noexcept
    {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        ko::Wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U> &) const noexcept
    {
        return false;
    }
};

} // namespace ko
#endif
