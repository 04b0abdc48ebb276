/* Cached PIN records as another process may have left them in a shared
 * image: any length word, any ciphertext. Deciphering must refuse what it
 * cannot open, and what it enciphers it must give back unchanged. */
#include <string.h>

#include "../../src/slot/slot_pin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const u32 slot = data[0] % 33;
    BlkCachePinTag record;
    memset(&record, 0, sizeof record);
    memcpy(&record, data + 1, size - 1 < sizeof record ? size - 1 : sizeof record);
    u8 plain[64];
    u32 n = sizeof plain;
    ko::slot::OpenCachedPin(slot, record, plain, &n);

    // Round trip of the record's bytes taken as a PIN.
    const u32 pinLen = (size - 1) % 57;
    u8 cipher[64];
    u32 c = sizeof cipher;
    if (CachePinEncrypt(slot, data + 1, pinLen <= size - 1 ? pinLen : 0, cipher, &c) == 0) {
        u8 back[64];
        u32 m = sizeof back;
        if (CachePinDecrypt(slot, cipher, c, back, &m) != 0 || m != pinLen ||
            memcmp(back, data + 1, pinLen) != 0)
            __builtin_trap();
    }
    return 0;
}
