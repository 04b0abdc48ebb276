/*
 * Logs the types and lengths of templates and mechanisms under the caller's file and line, and
 * wraps a few runtime calls for the rest of the module.
 */
#include "p11_trace.h"

#include <stdlib.h>

#include "ko/runtime.h"

void P11TraceTemplate(const char *file, u32 line, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    if (!tmpl)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ULONG len = tmpl[i].ulValueLen;
        // Both the 32-bit and the full-width form of the unavailable marker are skipped, as
        // neither is a real length.
        if (len == 0xFFFFFFFFUL || len == CK_UNAVAILABLE_INFORMATION)
            continue;
        KoLogEx(KO_LOG_INFO, file, line, "...........attr type: 0x%08X, attr Len: 0x%08X",
                (unsigned)tmpl[i].type, (unsigned)len);
    }
}

void P11TraceMechanism(const char *file, u32 line, const CK_MECHANISM *mechanism)
{
    if (!mechanism)
        return;
    KoLogEx(KO_LOG_INFO, file, line, "...........mechanism: 0x%08X",
            (unsigned)mechanism->mechanism);
    // A null parameter is logged as length 0, whatever ulParameterLen says.
    KoLogEx(KO_LOG_INFO, file, line, "...........mech param: len 0x%08X",
            mechanism->pParameter ? (unsigned)mechanism->ulParameterLen : 0u);
}

void P11Free(void *block) { free(block); }

CK_RV P11ReturnCode(CK_RV code) { return code; }

u32 P11GenGuid(char *buffer, u32 size) { return KoGenUuid(buffer, size); }
