/* Named shared memory, mutexes and events shared by all processes. */
#pragma once
#include "ko/base.h"

KO_BEGIN_DECLS
/* Handles are opaque; each begins with a type magic every call checks. */
KO_API u32 KoShareMemOpen(const char *name, u32 size, void **handle);
KO_API u32 KoShareMemClose(void *handle);
KO_END_DECLS
