/* The display-window checks over signing data as a web page hands it in:
 * the separators and the window's end come from the input. Input: u16
 * little-endian count of bytes already sent, then the data; the window is
 * what follows those bytes, at most 1,984 of them. */
#include <stdint.h>
#include <stdlib.h>

#include "fat_variants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const u8 *sign = data + 2;
    const u32 length = static_cast<u32>(size - 2);
    const u32 sent = length ? (u32(data[0]) | u32(data[1]) << 8) % (length + 1) : 0;
    const u32 rest = length - sent;
    const u32 window = rest < 1984 ? rest : 1984;
    u32 part = 0;
    CheckSignDataLenForTdwn(sign, sent, window, &part);
    if (part > window)
        abort();
    CheckEndSignDataLenForTdwn(sign, sent, window, &part);
    if (part > window)
        abort();
    return 0;
}
