/* Secrets (keys, PINs, session keys, padded key blocks) are wiped with one
 * primitive, KoMemSafeClear, and held in scope with one wrapper: WipeOnExit
 * clears the bytes it was given when the scope ends, on every path. */
#pragma once

#include <stddef.h>

#include "ko/runtime.h"

#ifdef __cplusplus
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

} // namespace ko
#endif
