// PKCS#12 file reader, fed through a memory file: MAC, safe contents, bags,
// password-based decryption and PKCS#8 keys.
#include <sys/mman.h>
#include <unistd.h>

#include <stdio.h>

#include "ko/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("pfx", 0);
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    static BlkAsymKeyTag key;
    static u8 cert[8192];
    u32 certLen = sizeof cert;
    KoPfxParse(path, "s3cret", &key, cert, &certLen);
    return 0;
}
