// A second process for the IPC tests. Each mode does one thing with the named
// objects and reports on standard output, one line per step, so the test can
// follow it; modes that hold something wait until they are killed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/runtime/ipc/ipc_internal.h"
#include "../../../src/runtime/ipc/linux_ipc.h"
#include "../../../src/runtime/log/lockfree_queue.h"
#include "../../../src/runtime/log/logger.h"
#include "ko/ipc.h"
#include "ko/log_viewer.h"
#include "ko/runtime.h"
#include "ko/session.h"

namespace {

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

// Keeps what the mode holds until standard input ends (the test is done with
// it) or the process is killed; commands on standard input go to onLine.
template <class F>
int Stay(F onLine)
{
    char line[128];
    while (fgets(line, sizeof(line), stdin))
        onLine(line);
    return 0;
}

int Stay()
{
    return Stay([](const char *) {});
}

u32 Num(const char *text) { return static_cast<u32>(strtoul(text, nullptr, 0)); }

// mutex-count <mutex> <segment> <rounds>: a read-modify-write of a counter in
// the segment under the mutex, slow enough that a missing exclusion shows.
int MutexCount(const char *mutexName, const char *shmName, u32 rounds)
{
    void *mtx = nullptr, *shm = nullptr, *base = nullptr;
    if (KoMutexCreate(mutexName, &mtx) || KoShareMemOpen(shmName, 64, &shm) ||
        KoShareMemGetData(shm, &base))
        return 2;
    Say("ready");
    volatile u32 *counter = static_cast<volatile u32 *>(base);
    for (u32 i = 0; i < rounds; ++i) {
        if (KoMutexWait(mtx, KO_WAIT_INFINITE))
            return 3;
        const u32 value = *counter;
        sched_yield();
        *counter = value + 1;
        if (KoMutexRelease(mtx))
            return 4;
    }
    Say("done");
    KoShareMemClose(shm);
    KoMutexDestroy(mtx);
    return 0;
}

// mutex-hold <mutex> [times]: takes the mutex (recursively) and keeps it.
int MutexHold(const char *name, u32 times)
{
    void *mtx = nullptr;
    if (KoMutexCreate(name, &mtx))
        return 2;
    for (u32 i = 0; i < times; ++i)
        if (KoMutexWait(mtx, KO_WAIT_INFINITE))
            return 3;
    Say("locked");
    // "release" gives one level back.
    Stay([&](const char *line) {
        if (strncmp(line, "release", 7) == 0)
            Say("released %08X", KoMutexRelease(mtx));
    });
    KoMutexDestroy(mtx);
    return 0;
}

// mutex-try <mutex> <timeout>: one wait; prints its result.
int MutexTry(const char *name, u32 timeout)
{
    void *mtx = nullptr;
    if (KoMutexCreate(name, &mtx))
        return 2;
    const u32 rc = KoMutexWait(mtx, timeout);
    Say("result %08X", rc);
    if (rc == 0)
        KoMutexRelease(mtx);
    KoMutexDestroy(mtx);
    return 0;
}

// mutex-line <mutex> <segment> <id> <timeout>: one wait; once it has the
// mutex, appends id to the list in the segment (count, then the ids) and
// releases. Prints the wait's result.
int MutexLine(const char *mutexName, const char *shmName, u32 id, u32 timeout)
{
    void *mtx = nullptr, *shm = nullptr, *base = nullptr;
    if (KoMutexCreate(mutexName, &mtx) || KoShareMemOpen(shmName, 64, &shm) ||
        KoShareMemGetData(shm, &base))
        return 2;
    Say("ready");
    const u32 rc = KoMutexWait(mtx, timeout);
    if (rc == 0) {
        volatile u32 *list = static_cast<volatile u32 *>(base);
        const u32 n = list[0];
        if (n < 15)
            list[1 + n] = id;
        list[0] = n + 1;
        KoMutexRelease(mtx);
    }
    Say("result %08X", rc);
    KoShareMemClose(shm);
    KoMutexDestroy(mtx);
    return 0;
}

// event-wait <event> <timeout>: prints "woke" or "timeout".
int EventWait(const char *name, u32 timeout)
{
    void *ev = nullptr;
    if (KoEventCreate(name, &ev))
        return 2;
    Say("waiting");
    const u32 rc = KoEventWait(ev, timeout);
    Say(rc == 0 ? "woke" : "timeout");
    KoEventClose(ev);
    return 0;
}

// event-set <event>: opens the event and sets it; prints the result.
int EventSet(const char *name)
{
    void *ev = nullptr;
    u32 rc = KoEventOpen(name, &ev);
    if (rc == 0)
        rc = KoEventSet(ev);
    Say("set %08X", rc);
    if (ev)
        KoEventClose(ev);
    return 0;
}

// event-churn <event> <count>: opens (or creates) and closes the event count
// times as fast as it can; prints "done".
int EventChurn(const char *name, u32 count)
{
    Say("churning");
    for (u32 i = 0; i < count; ++i) {
        void *ev = nullptr;
        if (KoEventOpen(name, &ev) == 0 || KoEventCreate(name, &ev) == 0)
            KoEventClose(ev);
    }
    Say("done");
    return 0;
}

// event-hold <event>: creates the event and stays.
int EventHold(const char *name)
{
    void *ev = nullptr;
    u32 created = 0;
    if (KoEventCreateEx(name, &created, &ev))
        return 2;
    Say("holding %u", created);
    Stay();
    KoEventClose(ev);
    return 0;
}

// shm-write <segment> <size> <offset> <text>: writes and stays.
int ShmWrite(const char *name, u32 size, u32 offset, const char *text)
{
    void *shm = nullptr;
    if (KoShareMemOpen(name, size, &shm))
        return 2;
    if (KoShareMemWrite(shm, offset, text, static_cast<u32>(strlen(text)) + 1))
        return 3;
    Say("written");
    Stay();
    KoShareMemClose(shm);
    return 0;
}

// exec-again <segment>: starts the runtime, opens the segment, then execs
// itself (same process id and start time) as "after-exec", which starts the
// runtime afresh and uses the segment: it must not take the first image's
// table for its own. Prints both images' stamps and the text read back.
int ExecAgain(const char *self, const char *name)
{
    if (KoCommonLibInit() != 0)
        return 2;
    void *shm = nullptr;
    if (KoShareMemOpen(name, 64, &shm))
        return 3;
    char stamp[16];
    snprintf(stamp, sizeof(stamp), "%u", KoIpcProcessStamp());
    execl("/proc/self/exe", self, "after-exec", name, stamp, static_cast<char *>(nullptr));
    return 4;
}

int AfterExec(const char *name, u32 before)
{
    if (KoCommonLibInit() != 0)
        return 5;
    Say("stamps %s", before != KoIpcProcessStamp() ? "differ" : "equal");
    void *shm = nullptr;
    if (KoShareMemOpen(name, 64, &shm) || KoShareMemWrite(shm, 0, "again", 6))
        return 6;
    char text[8] = {0};
    if (KoShareMemRead(shm, 0, text, 6))
        return 7;
    Say("text %s", text);
    KoShareMemClose(shm);
    KoCommonLibRelease();
    return 0;
}

// shm-read <segment> <size> <offset>: prints the text found there.
int ShmRead(const char *name, u32 size, u32 offset)
{
    void *shm = nullptr;
    const u32 rc = KoShareMemOpen(name, size, &shm);
    if (rc) {
        Say("open %08X", rc);
        return 0;
    }
    u32 mapped = 0;
    if (KoShareMemGetSize(shm, &mapped) || offset > mapped)
        return 3;
    char text[256] = {0};
    const u32 length = mapped - offset < sizeof(text) - 1 ? mapped - offset : sizeof(text) - 1;
    if (KoShareMemRead(shm, offset, text, length))
        return 3;
    Say("text %s", text);
    KoShareMemClose(shm);
    return 0;
}

// shm-lock <segment> <size> <times>: locks the segment and stays; "unlock"
// on standard input unlocks once.
int ShmLock(const char *name, u32 size, u32 times)
{
    void *shm = nullptr;
    if (KoShareMemOpen(name, size, &shm))
        return 2;
    for (u32 i = 0; i < times; ++i)
        if (KoShareMemLock(shm))
            return 3;
    Say("locked");
    Stay([&](const char *line) {
        if (strncmp(line, "unlock", 6) == 0)
            Say("unlocked %08X", KoShareMemUnlock(shm));
    });
    KoShareMemClose(shm);
    return 0;
}

// shm-trylock <segment> <size>: one lock attempt with time-out 0.
int ShmTryLock(const char *name, u32 size)
{
    void *shm = nullptr;
    if (KoShareMemOpen(name, size, &shm))
        return 2;
    const u32 rc = KoShareMemLockTimeout(shm, 0);
    Say("result %08X", rc);
    if (rc == 0)
        KoShareMemUnlock(shm);
    KoShareMemClose(shm);
    return 0;
}

// log-write <tag> <count>: the runtime's logger writes "<tag> <i>" records.
int LogWrite(const char *tag, u32 count)
{
    KoCommonLibInit();
    Say("started");
    for (u32 i = 0; i < count; ++i)
        KoLogEx(KO_LOG_INFO, __FILE__, 1000 + i, "%s %u", tag, i);
    KoCommonLibRelease();
    Say("done");
    return 0;
}

// log-write-die <tag> <count> <n>: as log-write, and the process ends
// (SIGKILL) half-way through writing record n.
int LogWriteDie(const char *tag, u32 count, u32 dieAt)
{
    KoCommonLibInit();
    Say("started");
    CLockfreeArrayQueue::DieInRecord(dieAt + 1);
    for (u32 i = 0; i < count; ++i)
        KoLogEx(KO_LOG_INFO, __FILE__, 1000 + i, "%s %u", tag, i);
    KoCommonLibRelease();
    Say("survived");
    return 1;
}

// log-viewer: attaches as the listening viewer and then never calls again.
int LogViewer()
{
    if (KoLogViewerConnect())
        return 2;
    Say("connected");
    Stay();
    KoLogViewerDisconnect();
    return 0;
}

// mutex-create <mutex>: one create; prints its result.
int MutexCreate(const char *name)
{
    void *mtx = nullptr;
    const u32 rc = KoMutexCreate(name, &mtx);
    Say("create %08X", rc);
    if (rc == 0)
        KoMutexDestroy(mtx);
    return 0;
}

// mutex-create-logged <mutex>: as mutex-create, with the runtime started and
// its records going to the user's daily file, whose name and size before
// the call are printed first: what the create logged follows that offset.
int MutexCreateLogged(const char *name)
{
    KoCommonLibInit();
    CKoLogger *logger = KoLogProcessLogger();
    char file[128] = {0};
    if (!logger || logger->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}) != KO_LOG_SINK_FILE ||
        !NamespaceLogToFile::GetLogName(file, sizeof(file)))
        return 2;
    struct stat st;
    Say("log %s %lld", file, stat(file, &st) == 0 ? static_cast<long long>(st.st_size) : 0ll);
    const int rc = MutexCreate(name);
    KoCommonLibRelease();
    return rc;
}

// log-to-file <text>: the runtime's logger writes one record with the text
// to the user's daily file; prints the file's name and the write's result.
int LogToFile(const char *text)
{
    KoCommonLibInit();
    CKoLogger *logger = KoLogProcessLogger();
    char file[512] = {0};
    if (!logger || logger->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}) != KO_LOG_SINK_FILE ||
        !NamespaceLogToFile::GetLogName(file, sizeof(file)))
        return 2;
    Say("logged %s %u", file, logger->Log(KO_LOG_INFO, __FILE__, __LINE__, text));
    KoCommonLibRelease();
    return 0;
}

// Whether the last call was refused by the system's access checks.
const char *Refused(bool failed) { return failed && errno == EACCES ? "refused" : "ALLOWED"; }

// foreign <owner uid> <segment> <mutex and event> <owner's event key>: run as another user,
// reaches for the owner's objects directly, then through the runtime under
// the same names (which land in this user's own namespace).
int Foreign(const char *owner, const char *shmName, const char *mutexName, u32 eventKey)
{
    const std::string dir = std::string(KO_IPC_DIR_BASE) + "." + owner + "/";
    const std::string shmPath = dir + "shm." + shmName, mutexPath = dir + "mtx." + mutexName;
    Say("segment-read %s", Refused(open(shmPath.c_str(), O_RDONLY) < 0));
    Say("segment-write %s", Refused(open(shmPath.c_str(), O_WRONLY) < 0));
    Say("mutex-file %s", Refused(open(mutexPath.c_str(), O_RDWR) < 0));
    Say("directory-list %s", Refused(opendir(dir.c_str()) == nullptr));
    const std::string ring = std::string("/KoShmLog-4b1a.") + owner;
    Say("ring-read %s", Refused(shm_open(ring.c_str(), O_RDONLY, 0) < 0));
    Say("ring-write %s", Refused(shm_open(ring.c_str(), O_RDWR, 0) < 0));
    const int set = semget(static_cast<key_t>(eventKey), 0, 0);
    union {
        int val;
        void *pad;
    } one = {1};
    Say("event-set %s", set < 0 ? "refused" : Refused(semctl(set, 0, SETVAL, one) != 0));
    // The runtime's calls under the owner's names.
    void *shm = nullptr, *mtx = nullptr, *ev = nullptr;
    u32 rc = KoShareMemOpen(shmName, 100, &shm);
    if (rc == 0)
        rc = KoShareMemWrite(shm, 0, "TAMPERED-BY-NOBODY", 19);
    Say("api-segment %08X", rc);
    rc = KoMutexCreate(mutexName, &mtx);
    if (rc == 0)
        rc = KoMutexWait(mtx, 0);
    Say("api-mutex %08X", rc);
    rc = KoEventCreate(mutexName, &ev);
    if (rc == 0)
        rc = KoEventSet(ev);
    Say("api-event %08X", rc);
    Say("done");
    Stay();
    if (shm)
        KoShareMemClose(shm);
    if (mtx) {
        KoMutexRelease(mtx);
        KoMutexDestroy(mtx);
    }
    if (ev)
        KoEventClose(ev);
    return 0;
}

// Between two requests: false once standard input has ended. A "park"
// line keeps the server from taking requests (it waits in no call of the
// session) until the next line; a "judge" line prints the server's own
// judgement of its session (KoCommIsConnected on the serving handle).
bool StdinGoesOn(void *session)
{
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return true;
    char chunk[64];
    const ssize_t n = read(0, chunk, sizeof(chunk));
    if (n <= 0)
        return false;
    if (n >= 4 && memcmp(chunk, "park", 4) == 0) {
        Say("parked");
        return read(0, chunk, sizeof(chunk)) > 0;
    }
    if (n >= 5 && memcmp(chunk, "judge", 5) == 0) {
        EnBool connected = 0;
        const u32 rc = KoCommIsConnected(session, &connected);
        Say("judged %08X %u", rc, connected);
    }
    return true;
}

// The session of that name, for its server and its clients alike.
BlkCommInitParamTag SessionParam(const char *name, u32 capacity)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof(param));
    param.u4Word1 = 1;
    snprintf(param.szName, sizeof(param.szName), "%s", name);
    param.u4Capacity = capacity;
    return param;
}

// session-server <name> <capacity>: answers each request with its bytes
// XOR 0x5A and signal 3; "sleep" gets no answer, "hold" its answer once a
// line arrives on stdin, "big" an answer one byte longer than the capacity.
// Standard input: see StdinGoesOn.
int SessionServer(const char *name, u32 capacity)
{
    const BlkCommInitParamTag param = SessionParam(name, capacity);
    void *session = nullptr;
    if (const u32 rc = KoCommConnectAsServer(&param, &session)) {
        Say("refused %08X", rc);
        return 2;
    }
    Say("serving");
    std::vector<u8> in(capacity), out(capacity + 1);
    while (StdinGoesOn(session)) {
        u32 length = capacity;
        if (KoCommListen(session, in.data(), &length) != 0)
            continue;
        const std::string head(reinterpret_cast<const char *>(in.data()), length < 8 ? length : 8);
        BlkCommNotifyDataTag answer = {3, out.data(), length};
        if (head.compare(0, 5, "sleep") == 0) {
            Say("sleeping");
            continue;
        }
        if (head.compare(0, 4, "hold") == 0) {
            Say("holding");
            char go[8];
            if (read(0, go, sizeof go) <= 0)
                break;
        }
        if (head.compare(0, 3, "big") == 0) {
            answer.u4Length = capacity + 1;
        } else {
            for (u32 i = 0; i < length; ++i)
                out[i] = in[i] ^ 0x5A;
        }
        Say("served %u %08X", length, KoCommNotify(session, &answer));
    }
    KoCommDisconnect(session);
    return 0;
}

// session-client <name> <capacity>: connects as a client ("refused" and
// the code when it cannot); each "commit" line commits a short request and
// prints the commit's result, "key N" and "unkey N" hold and release key N,
// "serve" serves a session of its own as well (<name>.own), "exit N" ends
// the process with status N, its sessions open.
int SessionClient(const char *name, u32 capacity)
{
    const BlkCommInitParamTag param = SessionParam(name, capacity);
    void *session = nullptr;
    // The server's heartbeat comes every 10 ms; a loaded machine may delay it.
    if (const u32 rc = KoCommConnect(&param, 10000, &session)) {
        Say("refused %08X", rc);
        return 2;
    }
    Say("connected");
    Stay([&](const char *line) {
        if (strncmp(line, "key ", 4) == 0)
            Say("keyed %08X", KoCommHoldKey(session, Num(line + 4)));
        if (strncmp(line, "unkey ", 6) == 0)
            Say("unkeyed %08X", KoCommReleaseKey(session, Num(line + 6)));
        if (strncmp(line, "serve", 5) == 0) {
            const BlkCommInitParamTag own =
                SessionParam((std::string(name) + ".own").c_str(), capacity);
            void *served = nullptr;
            Say("serving %08X", KoCommConnectAsServer(&own, &served));
        }
        if (strncmp(line, "exit ", 5) == 0)
            exit(static_cast<int>(Num(line + 5)));
        if (strncmp(line, "commit", 6) != 0)
            return;
        u8 back[2] = {};
        Say("committed %08X", KoCommCommit(session, "up", 2, back, sizeof back));
    });
    KoCommDisconnect(session);
    return 0;
}

// stay: the runtime loaded (its registry record made), nothing else.
int StayStarted()
{
    Say("staying");
    return Stay();
}

// unfilled: as stay, but the runtime's attach, which runs before main,
// stops once the new registry record is named and before it is filled: it
// says "named, not filled" and goes on when a line arrives (or standard
// input ends). The stop is set from the command line by a constructor that
// runs before the runtime's own (a lower priority number).
__attribute__((constructor(101))) void StopUnfilledWhenAsked(int argc, char **argv, char **)
{
    if (argc < 2 || strcmp(argv[1], "unfilled") != 0)
        return;
    g_koIpcRecordNamedHook = [] {
        g_koIpcRecordNamedHook = nullptr; // the first record only
        Say("named, not filled");
        char line[16];
        if (!fgets(line, sizeof line, stdin))
            clearerr(stdin);
    };
}

// sweep-fork: as stay, but while the runtime's attach, which runs before
// main, sweeps the records left by ended processes, another thread forks a
// child as soon as the sweep holds a record's lock (the first one): the
// child stays until it is killed, using nothing; the helper says
// "forked <child's id>" once the fork is made, and stays.
// sweep-fork-self: the same, but the sweeping thread itself forks, as from
// a signal handler: the child goes on with the sweep and ends as main
// begins; the helper says "forked <id>", then "child ended <status>"
// (0 for a child that ended well), and stays.
pid_t gs_sweepingProcess = 0;
pid_t gs_sweepChild = -1;

__attribute__((constructor(101))) void ForkInSweepWhenAsked(int argc, char **argv, char **)
{
    if (argc < 2 || (strcmp(argv[1], "sweep-fork") != 0 && strcmp(argv[1], "sweep-fork-self") != 0))
        return;
    gs_sweepingProcess = getpid();
    static const bool self = strcmp(argv[1], "sweep-fork-self") == 0;
    g_koIpcSweepHoldsHook = [] {
        g_koIpcSweepHoldsHook = nullptr; // the first record only
        if (self) {
            gs_sweepChild = fork();
            if (gs_sweepChild == 0)
                return;
        } else {
            std::thread([] {
                gs_sweepChild = fork();
                if (gs_sweepChild == 0) {
                    for (;;)
                        pause();
                }
            }).join();
        }
        Say("forked %d", static_cast<int>(gs_sweepChild));
    };
}

int SweepForkSelf()
{
    if (getpid() != gs_sweepingProcess)
        _exit(0); // the child, its sweep over
    int status = -1;
    if (gs_sweepChild > 0)
        waitpid(gs_sweepChild, &status, 0);
    Say("child ended %d", status);
    return StayStarted();
}

// fork-child: the runtime loaded, forks a child that ends at once and one
// that stays until it is killed, neither of them using the runtime; says
// the staying one's id and stays.
int ForkChild()
{
    const pid_t brief = fork();
    if (brief == 0)
        _exit(0);
    if (brief < 0 || waitpid(brief, nullptr, 0) != brief)
        return 2;
    const pid_t staying = fork();
    if (staying == 0) {
        for (;;)
            pause();
    }
    if (staying < 0)
        return 3;
    Say("forked %d", static_cast<int>(staying));
    return Stay();
}

// first-thread-ends: the runtime loaded, then the first thread ends
// (pthread_exit) while another goes on: it says whether the process still
// reads its own start time, and stays until standard input ends.
int FirstThreadEnds()
{
    std::thread([] {
        // Once the first thread has ended, /proc shows the process as a
        // zombie for as long as this thread runs.
        for (;;) {
            char line[512] = {};
            FILE *stat = fopen("/proc/self/stat", "r");
            const bool got = stat && fgets(line, sizeof line, stat);
            if (stat)
                fclose(stat);
            const char *close = got ? strrchr(line, ')') : nullptr;
            if (close && close[1] == ' ' && close[2] == 'Z')
                break;
            sched_yield();
        }
        u64 start = 0;
        Say("first thread ended, start %s", KoIpcProcessStart(0, &start) ? "read" : "unread");
        Stay();
        exit(0);
    }).detach();
    pthread_exit(nullptr);
}

// quick-exit: ends with _exit after KoCommonLibBeforeQuickExit, as a program
// that loses its display does, while another thread uses the runtime.
int QuickExit()
{
    std::atomic<bool> busy{false};
    // Allocates all the time, and leaves nothing outside the process.
    std::thread([&busy] {
        for (;;) {
            void *block = nullptr;
            if (KoMemAlloc(&block, nullptr, 64) == 0)
                KoMemFree(&block);
            busy = true;
        }
    }).detach();
    while (!busy)
        sched_yield();
    Say("ending");
    KoCommonLibBeforeQuickExit();
    _exit(10);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 100;
    const std::string mode = argv[1];
    std::vector<const char *> a(argv + 2, argv + argc);
    a.resize(8, "");
    if (mode == "mutex-count")
        return MutexCount(a[0], a[1], Num(a[2]));
    if (mode == "mutex-hold")
        return MutexHold(a[0], *a[1] ? Num(a[1]) : 1);
    if (mode == "mutex-try")
        return MutexTry(a[0], Num(a[1]));
    if (mode == "mutex-line")
        return MutexLine(a[0], a[1], Num(a[2]), Num(a[3]));
    if (mode == "event-wait")
        return EventWait(a[0], Num(a[1]));
    if (mode == "event-hold")
        return EventHold(a[0]);
    if (mode == "event-churn")
        return EventChurn(a[0], Num(a[1]));
    if (mode == "event-set")
        return EventSet(a[0]);
    if (mode == "log-to-file")
        return LogToFile(a[0]);
    if (mode == "shm-write")
        return ShmWrite(a[0], Num(a[1]), Num(a[2]), a[3]);
    if (mode == "shm-read")
        return ShmRead(a[0], Num(a[1]), Num(a[2]));
    if (mode == "shm-lock")
        return ShmLock(a[0], Num(a[1]), *a[2] ? Num(a[2]) : 1);
    if (mode == "shm-trylock")
        return ShmTryLock(a[0], Num(a[1]));
    if (mode == "log-write")
        return LogWrite(a[0], Num(a[1]));
    if (mode == "log-write-die")
        return LogWriteDie(a[0], Num(a[1]), Num(a[2]));
    if (mode == "log-viewer")
        return LogViewer();
    if (mode == "mutex-create")
        return MutexCreate(a[0]);
    if (mode == "mutex-create-logged")
        return MutexCreateLogged(a[0]);
    if (mode == "foreign")
        return Foreign(a[0], a[1], a[2], Num(a[3]));
    if (mode == "exec-again")
        return ExecAgain(argv[0], a[0]);
    if (mode == "after-exec")
        return AfterExec(a[0], Num(a[1]));
    if (mode == "session-server")
        return SessionServer(a[0], Num(a[1]));
    if (mode == "stay" || mode == "unfilled" || mode == "sweep-fork")
        return StayStarted();
    if (mode == "quick-exit")
        return QuickExit();
    if (mode == "sweep-fork-self")
        return SweepForkSelf();
    if (mode == "fork-child")
        return ForkChild();
    if (mode == "first-thread-ends")
        return FirstThreadEnds();
    if (mode == "session-client")
        return SessionClient(a[0], Num(a[1]));
    return 101;
}
