/* The XML sign-data parser over arbitrary text, under every hash id that
 * parses. */
#include "ko/hash.h"
#include "ko/slot.h"

#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    /* A private copy so that reading past the input is caught. */
    std::vector<u8> text(data, data + size);
    for (u32 alg : {KO_HASH_SM3, KO_HASH_SHA256, 6u}) {
        BlkSignDataParseTag out;
        memset(&out, 0, sizeof out);
        PlatformParseSignDataTypeStd(1, alg, text.data(), (u32)text.size(), &out);
        if (strnlen(out.m_szDisplay, sizeof out.m_szDisplay) == sizeof out.m_szDisplay)
            __builtin_trap(); // the display text always ends inside its field
    }
    return 0;
}
