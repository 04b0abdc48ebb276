// Object names to paths and System V keys, in-process recursive mutexes with
// a time-out, and facts about processes.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ipc_internal.h"
#include "ko/runtime.h"

namespace {

void HashOn(u32 *h, const char *text)
{
    for (const char *p = text; *p; ++p)
        *h = *h * 131u + static_cast<u8>(*p);
}

const char *PathPrefix(u32 kind)
{
    switch (kind) {
    case KO_IPC_KIND_MUTEX:
        return "mtx.";
    case KO_IPC_KIND_SHM:
        return "shm.";
    default:
        return "";
    }
}

const char *KeyPrefix(u32 kind)
{
    switch (kind) {
    case KO_IPC_KEY_SEM:
        return "s.";
    case KO_IPC_KEY_EVENT:
        return "e.";
    case KO_IPC_KEY_MUTEX:
        return "m.";
    default:
        return "";
    }
}

} // namespace

bool KoIpcPrivateObject(const struct stat &st, mode_t kind, uid_t euid)
{
    return (st.st_mode & S_IFMT) == kind && st.st_uid == euid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool KoIpcPrivateObject(const struct stat &st, mode_t kind)
{
    return KoIpcPrivateObject(st, kind, geteuid());
}

namespace {

// The descriptor's entry in /proc, through which an unnamed file gets a name.
bool ProcFdPath(int fd, char *out, size_t size)
{
    const int n = snprintf(out, size, "/proc/self/fd/%d", fd);
    return n > 0 && static_cast<size_t>(n) < size;
}

} // namespace

int KoIpcUnnamedFile(const char *path, char *tempName, size_t tempSize)
{
    if (!path || !tempName || tempSize == 0)
        return -1;
    tempName[0] = '\0';
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    const size_t dirLen = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (dirLen >= sizeof(dir))
        return -1;
    if (dirLen == 0) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        memcpy(dir, path, dirLen);
        dir[dirLen] = '\0';
    }
    // Without a name at all while it is being made; a system without such
    // files or without /proc gets a unique name the object's never clashes
    // with.
    int fd = open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char proc[64];
        struct stat st;
        if (ProcFdPath(fd, proc, sizeof(proc)) && stat(proc, &st) == 0) {
            if (fchmod(fd, 0600) == 0)
                return fd;
            close(fd);
            return -1;
        }
        close(fd);
    }
    static u32 s_counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const u32 n = __atomic_add_fetch(&s_counter, 1u, __ATOMIC_RELAXED);
        const int len =
            snprintf(tempName, tempSize, "%s/.new.%d.%u", dir, static_cast<int>(getpid()), n);
        if (len <= 0 || static_cast<size_t>(len) >= tempSize)
            break;
        fd = open(tempName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (fchmod(fd, 0600) == 0)
                return fd;
            KoIpcDiscardFile(fd, tempName);
            tempName[0] = '\0';
            return -1;
        }
        if (errno != EEXIST)
            break;
    }
    tempName[0] = '\0';
    return -1;
}

int KoIpcNameFile(int fd, const char *tempName, const char *path)
{
    if (tempName[0] != '\0') {
        const int rv = link(tempName, path);
        const int e = errno;
        unlink(tempName);
        errno = e;
        return rv;
    }
    char proc[64];
    if (!ProcFdPath(fd, proc, sizeof(proc))) {
        errno = EINVAL;
        return -1;
    }
    return linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

void KoIpcDiscardFile(int fd, const char *tempName)
{
    if (tempName[0] != '\0')
        unlink(tempName);
    close(fd);
}

bool KoIpcPrivateDir(const char *path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        KO_LOG_RESULT(KO_R_OPEN_FAILED);
        return false;
    }
    // Looked at without following a link: a link in its place, a directory
    // planted by another user or one that others may write to is refused.
    // In a sticky parent (/dev/shm, /tmp) nobody else can then replace it.
    struct stat st;
    if (lstat(path, &st) != 0 || !KoIpcPrivateObject(st, S_IFDIR)) {
        KO_LOG_RESULT(KO_R_OPEN_FAILED);
        return false;
    }
    return true;
}

// Names in /dev/shm and /tmp can be taken first by any local user; nobody
// but the user can make a name in the user's private runtime directory.
// Peers meet because the rule depends only on the user and the environment:
// every process of the user given the same XDG_RUNTIME_DIR (the login
// session gives all of them the same one; only the user can set another)
// resolves the same names, and processes without a usable one all use the
// shared places. Looked at on every call, so a process that changes the
// variable changes its names with it.
int KoIpcRuntimeDir(char *out, u32 size)
{
    // Not taken from the environment of a set-user-id program's caller.
    const char *dir = secure_getenv("XDG_RUNTIME_DIR");
    if (!out || !dir || dir[0] != '/')
        return 0;
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        --len; // a closing slash would make lstat follow a link
    if (len >= KO_IPC_RUNTIME_DIR_MAX || len >= size)
        return 0;
    memcpy(out, dir, len);
    out[len] = '\0';
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int KoIpcDirName(char *out, u32 size)
{
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    if (KoIpcRuntimeDir(runtime, sizeof(runtime)))
        return KoStrPrintf(out, size, "%s/%s", runtime, KO_IPC_DIR_NAME) == 1;
    return KoStrPrintf(out, size, "%s.%u", KO_IPC_DIR_BASE, static_cast<unsigned>(geteuid())) == 1;
}

namespace {

constexpr size_t kIdentitySize = 16;

// The identity file of the directory open at dirFd: 1 with its value, 0
// when there is none yet, -1 when what lies at its name cannot be trusted
// or read. Never found half written: it gets its name only once complete.
int ReadIdentity(int dirFd, u8 (&value)[kIdentitySize])
{
    // Not blocking on a FIFO in its place before it can be told apart.
    const int fd =
        openat(dirFd, KO_IPC_DIR_IDENTITY, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    const bool whole = fstat(fd, &st) == 0 && KoIpcPrivateObject(st, S_IFREG) &&
                       st.st_size == static_cast<off_t>(kIdentitySize) &&
                       pread(fd, value, kIdentitySize, 0) == static_cast<ssize_t>(kIdentitySize);
    close(fd);
    return whole ? 1 : -1;
}

// Writes the value to a new file of the directory and gives it the identity
// file's name, unless another process gave that name first: true either way.
// The file is written and on disk before it is named, and the name is never
// replaced, so a reader finds either no identity or the whole one, also
// after a crash in a directory that outlives it. The file has no name at
// all while it is written (O_TMPFILE, named through /proc) or, where that
// is not had, a temporary one.
bool PlaceIdentity(int dirFd, const u8 (&value)[kIdentitySize], bool tempName)
{
    char temp[64] = "";
    int fd = -1;
    if (!tempName) {
        fd = openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    } else {
        static u32 s_counter = 0;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const u32 n = __atomic_add_fetch(&s_counter, 1u, __ATOMIC_RELAXED);
            snprintf(temp, sizeof(temp), "%s.%d.%u", KO_IPC_DIR_IDENTITY,
                     static_cast<int>(getpid()), static_cast<unsigned>(n));
            fd = openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                break;
        }
    }
    if (fd < 0)
        return false;
    char proc[64];
    bool named = false;
    if (fchmod(fd, 0600) == 0 &&
        write(fd, value, kIdentitySize) == static_cast<ssize_t>(kIdentitySize) && fsync(fd) == 0) {
        if (tempName)
            named = linkat(dirFd, temp, dirFd, KO_IPC_DIR_IDENTITY, 0) == 0 || errno == EEXIST;
        else if (ProcFdPath(fd, proc, sizeof(proc)))
            named = linkat(AT_FDCWD, proc, dirFd, KO_IPC_DIR_IDENTITY, AT_SYMLINK_FOLLOW) == 0 ||
                    errno == EEXIST;
    }
    if (tempName)
        unlinkat(dirFd, temp, 0);
    close(fd);
    return named;
}

// The identity of the object directory: a random value that no directory
// made before it under the same name had, the same for every process that
// finds the directory. The first process to look gives it one.
bool ObjectDirIdentity(const char *dir, u8 (&value)[kIdentitySize])
{
    if (!KoIpcPrivateDir(dir))
        return false;
    // Checked again as opened: the identity is that of the directory found.
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dirFd < 0 || fstat(dirFd, &st) != 0 || !KoIpcPrivateObject(st, S_IFDIR)) {
        if (dirFd >= 0)
            close(dirFd);
        KO_LOG_RESULT(KO_R_OPEN_FAILED);
        return false;
    }
    int found = ReadIdentity(dirFd, value);
    if (found == 0) {
        u8 fresh[kIdentitySize];
        const bool placed =
            tinyRandBytes(fresh, sizeof(fresh)) == KO_R_OK &&
            (PlaceIdentity(dirFd, fresh, false) || PlaceIdentity(dirFd, fresh, true));
        // Ours, or the one another process placed first.
        found = placed ? ReadIdentity(dirFd, value) : -1;
    }
    close(dirFd);
    if (found != 1) {
        KO_LOG_RESULT(KO_R_OPEN_FAILED);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

KO_API char *FileName2Path(const char *name, u32 kind, char *buffer, u32 size)
{
    char dir[KO_IPC_RUNTIME_DIR_MAX + 32];
    if (!KoIpcDirName(dir, sizeof(dir)) || !KoIpcPrivateDir(dir))
        return nullptr;
    if (!name || !*name || !buffer)
        return nullptr;
    const size_t dirLen = strlen(dir) + 1;
    const size_t nameLen = strlen(name);
    if (nameLen + dirLen >= size)
        return nullptr;
    const char *prefix = PathPrefix(kind);
    const size_t prefixLen = strlen(prefix);
    if (dirLen + prefixLen + nameLen + 1 > size)
        return nullptr;
    memcpy(buffer, dir, dirLen - 1);
    buffer[dirLen - 1] = '/';
    memcpy(buffer + dirLen, prefix, prefixLen);
    char *out = buffer + dirLen + prefixLen;
    for (size_t i = 0; i < nameLen; ++i) {
        const char c = name[i];
        out[i] = (c == ' ' || c == '/' || c == '\\') ? '_' : c;
    }
    out[nameLen] = '\0';
    if (prefixLen == 0 && strcmp(out, KO_IPC_DIR_IDENTITY) == 0)
        return nullptr; // the directory's own file, no object's
    return buffer;
}

KO_API u32 UnixName2Key(u32 kind, const char *name)
{
    if (!name || !*name)
        return 0;
    u32 h = 0;
    for (const char *p = KeyPrefix(kind); *p; ++p)
        h = h * 131u + static_cast<u8>(*p);
    for (const char *p = name; *p; ++p)
        h = h * 131u + static_cast<u8>(*p);
    return h & 0x7FFFFFFFu;
}

u32 UnixUserName2Key(u32 kind, const char *name)
{
    // The key of the name within this user's namespace: the user id is
    // hashed on after the name, so two users' objects of one name differ.
    return UnixUserName2KeyAt(kind, name, 0);
}

u32 UnixUserName2KeyAt(u32 kind, const char *name, u32 index)
{
    const u32 base = UnixName2Key(kind, name);
    if (base == 0)
        return 0;
    char uid[24];
    snprintf(uid, sizeof(uid), "@%u", static_cast<unsigned>(geteuid()));
    u32 h = base;
    HashOn(&h, uid);
    // System V keys are one namespace for the whole machine: the runtime
    // directory goes in too, so that, as with the other objects, only
    // processes given the same directory meet.
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    if (KoIpcRuntimeDir(runtime, sizeof(runtime))) {
        HashOn(&h, "@");
        HashOn(&h, runtime);
    }
    // And the directory of the objects by what it is, not only by its name:
    // one removed and made anew under the same name holds none of the old
    // objects, while the sets of the old ones stay as long as a process still
    // holds them. Found again under the old key, such a set would pair with
    // the new objects: a server of the old directory would answer a session
    // whose memory it never sees. What the directory is, is the random
    // identity it is given: its inode number and birth time do not tell, as
    // a file system may give the new directory the old one's number, and
    // keeps the birth time coarsely or not at all. Without one there is no
    // key: one made without it could be the old directory's.
    char dir[KO_IPC_RUNTIME_DIR_MAX + 32];
    u8 identity[kIdentitySize];
    if (!KoIpcDirName(dir, sizeof(dir)) || !ObjectDirIdentity(dir, identity))
        return 0;
    char text[2 * kIdentitySize + 2] = "@";
    for (size_t i = 0; i < kIdentitySize; ++i)
        snprintf(text + 1 + 2 * i, 3, "%02x", identity[i]);
    HashOn(&h, text);
    // Another user can make a set under any key, so the name has more keys
    // than one: "#1", "#2", ... hashed on, the same in every process.
    if (index != 0) {
        char step[16];
        snprintf(step, sizeof(step), "#%u", static_cast<unsigned>(index));
        HashOn(&h, step);
    }
    h &= 0x7FFFFFFFu;
    return h != 0 ? h : 1u; // 0 means no key
}

KO_API void *UnixNamelessMtxInitEx(void *storage)
{
    if (!storage)
        return storage;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return nullptr;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(static_cast<pthread_mutex_t *>(storage), &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? storage : nullptr;
}

KO_API void *UnixNamelessMtxInit(void)
{
    void *storage = nullptr;
    if (KoMemAlloc(&storage, nullptr, sizeof(pthread_mutex_t)) != KO_R_OK)
        return nullptr;
    if (!UnixNamelessMtxInitEx(storage)) {
        KoMemFree(&storage);
        return nullptr;
    }
    return storage;
}

KO_API u32 UnixNamelessMtxLock(void *mutex, u32 timeout)
{
    if (!mutex)
        return KO_FAIL(KO_R_INVALID_ARG);
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(mutex);
    if (timeout == KO_WAIT_INFINITE)
        return pthread_mutex_lock(m) == 0 ? KO_R_OK : KO_R_LOCK_FAILED;
    if (timeout == 0) {
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0)
            return KO_R_OK;
        if (rc == EBUSY) {
            KoOsSleep(1);
            return KO_R_TIMEOUT;
        }
        return KO_FAIL(KO_R_LOCK_FAILED);
    }
    // The deadline is on the monotonic clock: a wall clock set back or
    // forward meanwhile neither stretches nor cuts the wait. ThreadSanitizer
    // does not see pthread_mutex_clocklock, so its builds wait on the wall
    // clock instead.
#if defined(__SANITIZE_THREAD__)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    struct timespec deadline;
    clock_gettime(kClock, &deadline);
    deadline.tv_sec += timeout / 1000u;
    deadline.tv_nsec += static_cast<long>(timeout % 1000u) * 1000000L;
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    const int rc = pthread_mutex_timedlock(m, &deadline);
#else
    const int rc = pthread_mutex_clocklock(m, kClock, &deadline);
#endif
    if (rc == 0)
        return KO_R_OK;
    return rc == ETIMEDOUT ? KO_R_TIMEOUT : KO_R_LOCK_FAILED;
}

KO_API u32 UnixNamelessMtxUnlock(void *mutex)
{
    if (!mutex)
        return KO_FAIL(KO_R_INVALID_ARG);
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? KO_R_OK
                                                                            : KO_R_INVALID_ARG;
}

KO_API u32 UnixNamelessMtxDeinit(void **mutex)
{
    if (!mutex)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!*mutex)
        return KO_R_OK;
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(*mutex));
    KoMemFree(mutex);
    return KO_R_OK;
}

KO_API u32 GetExecutableName(char *buffer, u32 size)
{
    if (!buffer || size == 0)
        return 0;
    memset(buffer, 0, size);
    char link[4096];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof(link));
    if (n <= 0 || n >= 4095)
        return 0;
    link[n] = '\0';
    const char *slash = strrchr(link, '/');
    KoStrCopy(buffer, size, slash ? slash + 1 : link);
    return 0;
}

KO_API char *GetProcessStartTime(u32 pid, char *buffer)
{
    if (!buffer)
        return nullptr;
    char command[160];
    snprintf(command, sizeof(command),
             "ps -p %d -o lstart|grep -v STARTED|sed 's/://g'|sed 's/[ ][ ]*/#/g'",
             static_cast<int>(pid));
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return nullptr;
    char line[101] = {0};
    const bool got = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    if (!got || !line[0])
        return nullptr;
    line[strcspn(line, "\r\n")] = '\0';

    // '#'-separated fields: weekday, month name, day, hhmmss, year.
    const char *fields[6] = {nullptr};
    u32 count = 0;
    char *cursor = line;
    while (count < 6) {
        fields[count++] = cursor;
        char *hash = strchr(cursor, '#');
        if (!hash)
            break;
        *hash = '\0';
        cursor = hash + 1;
    }
    if (count < 5)
        return nullptr;
    static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 13;
    for (int i = 0; i < 12; ++i) {
        if (strncmp(fields[1], kMonths[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    const unsigned day = static_cast<unsigned>(strtoul(fields[2], nullptr, 10)) % 100u;
    const unsigned hms = static_cast<unsigned>(strtoul(fields[3], nullptr, 10)) % 1000000u;
    const unsigned year = static_cast<unsigned>(strtoul(fields[4], nullptr, 10)) % 10000u;
    snprintf(buffer, 15, "%04u%02u%02u%06u", year, static_cast<unsigned>(month), day, hms);
    return buffer;
}

} // extern "C"
