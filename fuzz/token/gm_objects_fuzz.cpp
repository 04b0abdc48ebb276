/* The GM model's reading of the card's file list as stored objects: each
 * name of the list (NUL-separated, as the card answers its file listing)
 * becomes an object id, and every id decodes back into a container, key
 * spec and kind or an object file name. Input: the list bytes. */
#include <stdint.h>
#include <string.h>

#include "gm_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *list = reinterpret_cast<const char *>(data);
    u32 lastType = 0;
    for (size_t at = 0; at < size;) {
        const size_t n = strnlen(list + at, size - at);
        u32 id = 0;
        for (u32 isPrivate = 0; isPrivate < 2; ++isPrivate) {
            u32 type = lastType;
            if (gmObjectIdFromName(list + at, (u32)n, (u32)at & 0xFF, isPrivate, &type, &id)) {
                u32 cnt = 0, spec = 0, kind = 0;
                char name[33];
                gmParseObjectId(id, &cnt, &spec, &kind, name, sizeof name);
                gmParseObjectId(id, nullptr, nullptr, nullptr, name, 4);
                lastType = type;
            }
        }
        at += n + 1;
    }
    return 0;
}
