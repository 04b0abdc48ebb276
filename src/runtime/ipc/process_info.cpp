// Whether a process still runs, and which one it is: its start time (clock
// ticks after boot) tells it from a later process that got the same id.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_internal.h"

bool KoIpcParseProcStat(const char *line, u64 *start)
{
    // The program name (field 2) may hold anything, parentheses and spaces
    // among it: fields are counted from its last closing parenthesis.
    // Field 3 is the state, 22 the start time.
    const char *p = strrchr(line, ')');
    if (!p || p[1] != ' ')
        return false;
    const char state = p[2];
    if (state == '\0' || state == 'Z' || state == 'X' || state == 'x')
        return false; // ended, only not yet reaped
    int field = 2;
    for (++p; *p; ++p) {
        if (*p != ' ')
            continue;
        if (++field == 22) {
            u64 ticks = 0;
            const char *digit = p + 1;
            for (; *digit >= '0' && *digit <= '9'; ++digit) {
                if (ticks > (~0ull - 9) / 10)
                    return false; // no count of clock ticks since boot
                ticks = ticks * 10 + static_cast<u64>(*digit - '0');
            }
            if (digit == p + 1)
                return false;
            if (start)
                *start = ticks;
            return true;
        }
    }
    return false;
}

bool KoIpcProcessStart(pid_t pid, u64 *start)
{
    if (pid < 0)
        return false;
    char path[32];
    if (pid == 0)
        snprintf(path, sizeof path, "/proc/self/stat");
    else
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    // Read without the C library's streams: no allocation, so that the
    // check may run anywhere.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[1024];
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(fd, line + used, sizeof(line) - 1 - used);
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        if (used == sizeof(line) - 1)
            break;
    }
    close(fd);
    line[used] = '\0';
    return KoIpcParseProcStat(line, start);
}

u32 KoIpcPidNamespace()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<u32>(st.st_ino) : 0;
}

bool KoIpcProcOfThisNamespace()
{
    // /proc/self names this process by the id /proc's namespace gives it.
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof(link) - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    return strtol(link, nullptr, 10) == static_cast<long>(getpid());
}
