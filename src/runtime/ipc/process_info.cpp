// Whether a process still runs, and which one it is: its start time (clock
// ticks after boot) tells it from a later process that got the same id. Both
// hold only where /proc shows the reader's own pid namespace, the start time
// only within one time namespace: elsewhere a process is not judged.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_internal.h"

namespace {

// Field 3 of /proc/<pid>/stat is the state, 20 the number of threads, 22 the
// start time.
constexpr int kThreadsField = 20;
constexpr int kStartField = 22;

// The decimal number at text; false when there is none or it overflows.
bool ParseCount(const char *text, u64 *value)
{
    u64 n = 0;
    const char *digit = text;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        if (n > (~0ull - 9) / 10)
            return false;
        n = n * 10 + static_cast<u64>(*digit - '0');
    }
    if (digit == text || (*digit != ' ' && *digit != '\0' && *digit != '\n'))
        return false;
    *value = n;
    return true;
}

// The inode of this thread's namespace of that kind (0 when /proc cannot
// tell). Through /proc/thread-self: once a process's first thread has ended,
// /proc/self no longer leads to its time namespace. Every namespace lives on
// the one nsfs device, so the inode alone names it (among those that exist).
u32 OwnNamespace(const char *kind)
{
    char path[48];
    struct stat st;
    snprintf(path, sizeof path, "/proc/thread-self/ns/%s", kind);
    if (stat(path, &st) == 0)
        return static_cast<u32>(st.st_ino);
    snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    return stat(path, &st) == 0 ? static_cast<u32>(st.st_ino) : 0;
}

// "/proc/<pid>/stat", "/proc/self/stat" for 0; written by hand: the C
// library's formatting costs as much as the rest of a check together.
void StatPath(pid_t pid, char (&path)[32])
{
    static const char kSelf[] = "/proc/self/stat";
    if (pid == 0) {
        memcpy(path, kSelf, sizeof kSelf);
        return;
    }
    char digits[12];
    int n = 0;
    for (u32 v = static_cast<u32>(pid); v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    memcpy(path, "/proc/", 6);
    char *p = path + 6;
    while (n > 0)
        *p++ = digits[--n];
    memcpy(p, "/stat", 6);
}

} // namespace

KoIpcProc KoIpcParseProcStat(const char *line, u64 *start)
{
    // The program name (field 2) may hold anything, parentheses and spaces
    // among it: fields are counted from its last closing parenthesis.
    const char *p = strrchr(line, ')');
    if (!p || p[1] != ' ')
        return KoIpcProc::Unknown;
    const char state = p[2];
    if (state == '\0' || state == ' ')
        return KoIpcProc::Unknown;
    if (state == 'X' || state == 'x')
        return KoIpcProc::Ended; // being reaped
    u64 threads = 0, ticks = 0;
    bool haveThreads = false;
    int field = 2;
    for (++p; *p; ++p) {
        if (*p != ' ')
            continue;
        ++field;
        if (field == kThreadsField) {
            if (!ParseCount(p + 1, &threads))
                return KoIpcProc::Unknown;
            haveThreads = true;
        } else if (field == kStartField) {
            if (!haveThreads || !ParseCount(p + 1, &ticks))
                return KoIpcProc::Unknown;
            // A first thread that ended shows the process as a zombie for as
            // long as its other threads run: only a zombie without them has
            // ended (and is not yet reaped).
            if (state == 'Z' && threads <= 1)
                return KoIpcProc::Ended;
            if (start)
                *start = ticks;
            return KoIpcProc::Runs;
        }
    }
    return KoIpcProc::Unknown;
}

KoIpcProc KoIpcReadProc(pid_t pid, u64 *start)
{
    if (pid < 0)
        return KoIpcProc::Unknown;
    char path[32];
    StatPath(pid, path);
    // Read without the C library's streams: no allocation, so that the
    // check may run anywhere.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT || pid == 0)
            return KoIpcProc::Unknown;
        // Or hidden from this reader (/proc mounted hidepid): a signal 0
        // finds any process of the namespace.
        return kill(pid, 0) != 0 && errno == ESRCH ? KoIpcProc::Ended : KoIpcProc::Unknown;
    }
    char line[1024];
    size_t used = 0;
    int readError = 0;
    for (;;) {
        const ssize_t n = read(fd, line + used, sizeof(line) - 1 - used);
        if (n < 0)
            readError = errno;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        // The kernel gives the line whole, ending in a newline: no read to
        // find its end.
        if (used == sizeof(line) - 1 || line[used - 1] == '\n')
            break;
    }
    close(fd);
    if (used == 0)
        return readError == ESRCH ? KoIpcProc::Ended : KoIpcProc::Unknown;
    line[used] = '\0';
    return KoIpcParseProcStat(line, start);
}

bool KoIpcProcessStart(pid_t pid, u64 *start)
{
    return KoIpcReadProc(pid, start) == KoIpcProc::Runs;
}

u32 KoIpcPidNamespace() { return OwnNamespace("pid"); }

u32 KoIpcTimeNamespace() { return OwnNamespace("time"); }

u32 KoIpcIpcNamespace() { return OwnNamespace("ipc"); }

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

KoIpcOwnNamespaces KoIpcReadOwnNamespaces()
{
    KoIpcOwnNamespaces own = {KoIpcPidNamespace(), KoIpcTimeNamespace(), false};
    own.procShowsPidNs = own.u4PidNs != 0 && KoIpcProcOfThisNamespace();
    return own;
}

KoIpcProc KoIpcJudgeProcess(pid_t pid, u64 start, u32 pidNs, u32 timeNs,
                            const KoIpcOwnNamespaces &own)
{
    // A process id holds within its pid namespace, and /proc must show that
    // one.
    if (pid <= 0 || pidNs == 0 || pidNs != own.u4PidNs || !own.procShowsPidNs)
        return KoIpcProc::Unknown;
    u64 now = 0;
    const KoIpcProc shown = KoIpcReadProc(pid, &now);
    if (shown != KoIpcProc::Runs || start == 0)
        return shown; // without a start time: by its id alone
    // /proc counts a start from the boot as the reader's time namespace
    // shifts it: another namespace's count says nothing here.
    if (timeNs != own.u4TimeNs)
        return KoIpcProc::Unknown;
    return now == start ? KoIpcProc::Runs : KoIpcProc::Ended;
}
