// Placeholder until the IPC layer lands: no segment can be opened.
#include "ko/ipc.h"

extern "C" u32 KoShareMemOpen(const char *, u32, void **handle)
{
    if (handle) *handle = nullptr;
    return KO_R_OPEN_FAILED;
}

extern "C" u32 KoShareMemClose(void *) { return 0; }
