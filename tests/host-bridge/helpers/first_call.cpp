// Its one function calls another library's through this library's own
// linkage table: loaded lazily, the first call has the dynamic linker
// resolve that entry, and the resolver saves every register below the
// caller's frame on the way.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int kotest_FirstCall(void)
{
    return getppid() >= 0;
}
