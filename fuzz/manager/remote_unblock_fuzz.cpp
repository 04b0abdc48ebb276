/* The remote unblock answer a user pastes into the dialog: any bytes. Every
 * part the reader accepts must lie inside the input. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "remote_unblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // An exact-size copy so that any read past the end is caught.
    std::vector<u8> in(data, data + size);
    vorelin::RemoteUnblockParts parts;
    if (vorelin::ParseRemoteUnblock(in.data(), static_cast<u32>(in.size()), &parts) != 0)
        return 0;
    const u8 *begin = in.data(), *end = in.data() + in.size();
    if (parts.value < begin || parts.value + parts.valueLen > end || parts.auth < begin ||
        parts.auth + parts.authLen > end || parts.valueLen != 8)
        abort();
    volatile u8 sink = 0;
    for (u32 i = 0; i < parts.valueLen; ++i)
        sink ^= parts.value[i];
    for (u32 i = 0; i < parts.authLen; ++i)
        sink ^= parts.auth[i];
    (void)sink;
    return 0;
}
