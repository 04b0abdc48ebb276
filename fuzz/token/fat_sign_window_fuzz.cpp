/* The display-window checks over signing data as a web page hands it in:
 * the separators and the window's end come from the input. Input: u16
 * little-endian count of bytes already sent, then the data; the window is
 * what follows those bytes, at most 1,984 of them. The whole data is also
 * cut into the parts of the split signing variant, and searched for the
 * display-name section of the names variant. */
#include <stdint.h>
#include <stdlib.h>

#include "fat_variants.h"

namespace {

void SplitParts(const u8 *sign, u32 length)
{
    if (length <= 1536)
        return;
    std::vector<fat::SignPart> parts;
    const u32 rv = fat::fatSign2GSplitPlan(sign, length, &parts);
    u32 covered = 0;
    for (const fat::SignPart &p : parts) {
        // Contiguous, inside the data, each fitting one command; only the
        // last part, which asks for the signature, may be empty.
        if (p.at != covered || (p.len == 0 && p.type != 6) || p.len > 1984 ||
            p.len > length - covered)
            abort();
        covered += p.len;
    }
    if (rv == 0 && (covered != length || parts.back().type != 6 || parts.back().len > 1536))
        abort();
}

void Names(const u8 *sign, u32 length)
{
    u32 at = 0;
    if (!fat::fatFindDisplayNames(sign, length, &at))
        return;
    if (at >= length)
        abort();
    u32 first = 0;
    const bool za = length && (sign[0] & 1);
    if (fat::fatSignNamesFirst(length, length - at, 64, za, &first) == 0 &&
        (first > length || first + (length - at) > 1917 || first % 32 != 0))
        abort();
}

} // namespace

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
    SplitParts(sign, length);
    Names(sign, length);
    return 0;
}
