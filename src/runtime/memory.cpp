// Heap blocks handed between modules, secret wipes, sleep and the (empty)
// critical section of this platform.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ko/runtime.h"

extern "C" {

KO_API u32 KoMemAlloc(void **out, const void *initial, u32 size)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    void *block = malloc(size);
    *out = block;
    if (!block)
        return KO_FAIL(KO_R_NO_MEMORY);
    if (initial)
        memcpy(block, initial, size);
    else
        memset(block, 0, size);
    return KO_R_OK;
}

KO_API u32 KoMemRealloc(void **block, u32 *size, u32 newSize)
{
    if (!block || !size || newSize == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!*block) {
        void *fresh = calloc(1, newSize);
        if (!fresh)
            return KO_FAIL(KO_R_NO_MEMORY);
        *block = fresh;
    } else if (*size < newSize) {
        // The enlarged block is handed out zeroed; callers refill it. The old
        // one may have held a secret: it is wiped before the heap gets it
        // back (realloc would free it with its content).
        void *bigger = calloc(1, newSize);
        if (!bigger)
            return KO_FAIL(KO_R_NO_MEMORY);
        KoMemSafeClear(*block, *size);
        free(*block);
        *block = bigger;
    }
    *size = newSize;
    return KO_R_OK;
}

KO_API void KoMemFree(void **block)
{
    if (!block || !*block)
        return;
    free(*block);
    *block = nullptr;
}

KO_API void KoMemSafeClear(void *buffer, u32 length)
{
    if (!buffer || length == 0)
        return;
    // A plain memset may be dropped as a dead store; this one is kept, and
    // runs at memset speed rather than a byte at a time.
    explicit_bzero(buffer, length);
}

KO_API u32 KoOsSleep(u32 milliseconds)
{
    Sleep(milliseconds);
    return 0;
}

KO_API void KoCriticalSectionCreate(void *) {}
KO_API void KoCriticalSectionDestory(void *) {}
KO_API void KoCriticalSectionEnter(void *) {}
KO_API void KoCriticalSectionLeave(void *) {}

} // extern "C"
