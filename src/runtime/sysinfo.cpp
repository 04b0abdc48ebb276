// Process and thread ids, clocks, the system's error number, word size,
// GUID text and debug output, over a small Linux layer.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ko/runtime.h"

extern "C" {

// Gives the runtime Windows-style calls on top of POSIX ones and keeps no state of its own. The
// KoOs calls for ids, errors, ticks and word size forward to the plain-named functions above them,
// so a change there shows through both names. Ticks come from the monotonic clock and serve only
// to measure intervals. The debug printers write to standard output.
KO_API void Sleep(u32 milliseconds)
{
    struct timespec left;
    left.tv_sec = milliseconds / 1000u;
    // The remainder stays below one second, as nanosleep requires: 1500 ms gives 1 s and 500000000
    // ns.
    left.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // A cancellation point; a signal does not cut the sleep short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

KO_API u32 GetLastError(void) { return static_cast<u32>(errno); }
KO_API u64 GetCurrentThreadId(void) { return static_cast<u64>(pthread_self()); }
KO_API u32 GetCurrentProcessId(void) { return static_cast<u32>(getpid()); }

KO_API u64 GetTickCount64(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000ull + static_cast<u64>(ts.tv_nsec) / 1000000ull;
}

// The low 32 bits wrap after about 49.7 days; unsigned subtraction of two ticks still gives the
// right interval across one wrap.
KO_API u32 GetTickCount(void) { return static_cast<u32>(GetTickCount64()); }

KO_API u32 LinuxIs64bit(void)
{
    FILE *pipe = popen("getconf LONG_BIT", "r");
    if (!pipe)
        return 0xFFFFFFFFu;
    char out[3] = {0};
    const size_t n = fread(out, 1, 2, pipe);
    pclose(pipe);
    if (n == 0)
        return 0xFFFFFFFEu;
    return (n == 2 && out[0] == '6' && out[1] == '4') ? 1u : 0u;
}

KO_API u32 KoOsGetLanguage(u32 *language)
{
    if (!language)
        return KO_FAIL(KO_R_INVALID_ARG);
    *language = KO_LANG_ZH_CN;
    return KO_R_OK;
}

KO_API u32 KoOsProcRunInRemoteSession(void) { return 0; }
KO_API u32 KoOsProcRunInActiveSession(void) { return 1; }
KO_API u32 KoOsGetLastError(void) { return GetLastError(); }
KO_API u64 KoOsGetCurrentTid(void) { return GetCurrentThreadId(); }
KO_API u32 KoOsGetCurrentPid(void) { return GetCurrentProcessId(); }
KO_API u64 KoOsGetTickCount64(void) { return GetTickCount64(); }
KO_API u32 KoOsGetTickCount(void) { return GetTickCount(); }
// The error codes are nonzero too, so only an exact 1 may count as 64-bit.
KO_API u32 KoOsIs64Bit(void) { return LinuxIs64bit() == 1 ? 1u : 0u; }

KO_API u32 KoGenUuid(char *buffer, u32 size)
{
    if (!buffer || size == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    memset(buffer, 0, size);
    // The text takes 36 characters and a terminator, so 37 is the least size; a smaller buffer is
    // left all zero.
    if (size <= 36)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 r[16];
    const u32 rc = tinyRandBytesEx(r, sizeof(r));
    if (rc != KO_R_OK)
        return rc;
    KoStrPrintf(buffer, size,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0], r[1],
                r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14],
                r[15]);
    return KO_R_OK;
}

KO_API void _OutputDebugStr_Str(const char *text)
{
    if (text)
        fputs(text, stdout);
}

KO_API void _OutputDebugStr_DWORD(const char *prefix, u32 value)
{
    printf("%s%08X", prefix ? prefix : "", value);
}

KO_API void _OutputDebugStr_ByteArray(const char *title, const u8 *data, u32 length)
{
    printf("%.511s\n", title ? title : "");
    if (!data)
        return;
    for (u32 i = 0; i < length; ++i) {
        printf("%02X", data[i]);
        // Breaks after every 32nd byte and after the last, once where both meet: 40 bytes print as
        // rows of 32 and 8.
        if (i % 32 == 31 || i + 1 == length)
            putchar('\n');
    }
}

KO_API void _OutputDebugStr_Fmt(const char *, ...) {}

} // extern "C"
