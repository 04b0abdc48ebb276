// A PKCS#11 caller whose process exits while it signs, as applications do:
//   exit_signer <module> <private key id> <mode> <serial> <report fd>
// at-exit: an exit handler registered after C_Initialize, before the first
// signature, signs; the process exits with status kStatus from main.
// other-thread: the key holds the signature until its button is pressed;
// once it owes that answer, a second thread calls exit(kStatus) while the
// main thread is still in C_Sign. An exit handler that runs before the
// module's own presses the button; one registered before the module was
// loaded (so it runs after all of the module's) keeps the exit going until
// C_Sign has returned, so that the rest of the call always overlaps the
// exit. Each writes what C_Sign answered to the report descriptor.
// in-call: as other-thread, but the main thread itself exits, from a signal
// handler that interrupts its C_Sign (the call, holding the module's lock,
// never returns); in-call-beside: the second thread then calls into the
// module too, where it waits for that lock or is refused. Nothing reports.
// fork-in-calls: a timer's signal handler forks while the main thread calls
// C_GetSessionInfo over and over, wherever the signal lands (but where the
// fork could not go on: a lock this thread holds); each child returns from
// the handler, finishes the call it interrupted and exits. Reports how many
// children waited out the exit's bound for calls in flight (measured by the
// child, from its exit to its last exit handler: a child waiting for a call
// its parent's thread had made waits the whole bound, and the parent's own
// pace, which decides when it reaps, is no part of it) or did not exit 0.
// fork-no-handlers: a second thread's C_Sign waits for the button; the main
// thread makes a child with _Fork (no fork handlers run), which exits.
// long-jump: a second thread's C_Sign waits for the button; a signal handler
// leaves the call by siglongjmp and the thread ends; the main thread asks
// for the library's information (the ended thread's hold of the module's
// lock was given back) and reports what C_GetInfo answered; the process
// exits.
// held-at-exit: as other-thread, but nothing presses the button and the
// second thread calls exit(0): the exit lets the wait for the button go.
// busy-at-exit: as held-at-exit, the exit once the key has answered busy
// (the host sleeps before it asks again).
// skf-held-at-exit: as held-at-exit, the signature made through the same
// library's SKF_ECCSignData with the container's signature key.
// skf-wait-at-exit: a second thread waits in SKF_WaitForDevEvent; once the
// key owes a signature that the main thread's SKF_ECCSignData waits for,
// a third thread calls exit(0); the waiter reports what its call answered.
// pin-dialog-at-exit: C_Login with an empty PIN shows the PIN dialog (the
// scripted prompt server keeps it up); once the server has taken it (its
// request dumped at $KO_TEST_UI_DUMP<n>, n given as the sixth argument), a
// second thread calls exit(0).
// die-holding: a second thread's C_Sign waits for the button; once the key
// has answered a poll for it busy (the host is in the exchange that polls;
// a HID key's busy answers are to ask for long, so that it stays there),
// "holding" is written and the process waits to be ended: SIGUSR1 ends it
// by _exit(0), SIGUSR2 by quick_exit(0), and SIGTERM as its default does,
// all with the key held.
// The modes that exit write "exiting" just before the exit.
// The logged-in session and the module are left to the exit.
#include <dlfcn.h>
#include <errno.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ko/skf.h"
#include "p11_client.h"
#include "simkey_client.h"

namespace {

constexpr int kStatus = 42;
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x10004;

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_key = 0;
int g_report = -1;
std::string g_serial;
int g_signed[2] = {-1, -1}; // C_Sign's result, from the main thread to the last handler

CK_RV Sign(CK_ULONG *length)
{
    CK_MECHANISM m = {kSm2Sm3, nullptr, 0};
    CK_RV rv = g_p11->C_SignInit(g_session, &m, g_key);
    if (rv != CKR_OK)
        return rv;
    static const CK_BYTE kData[] = "signed while the process exits";
    CK_BYTE sig[128];
    *length = sizeof sig;
    return g_p11->C_Sign(g_session, const_cast<CK_BYTE *>(kData), sizeof kData, sig, length);
}

void SignAtExit()
{
    if (!g_key)
        return;
    CK_ULONG n = 0;
    const CK_RV rv = Sign(&n);
    dprintf(g_report, "C_Sign at exit: 0x%lx, %s\n", rv,
            rv == CKR_OK && n > 0 ? "a signature" : "nothing");
}

bool Card(const std::string &command, char *reply = nullptr, size_t size = 0)
{
    const char *socket = getenv("SIMKEY_SOCKET");
    return socket && simkey_command(socket, command.c_str(), reply, size) == 0;
}

void PressAtExit() { Card("press serial=" + g_serial); }

void ReportInFlight()
{
    CK_RV rv = 0;
    if (read(g_signed[0], &rv, sizeof rv) == sizeof rv)
        dprintf(g_report, "C_Sign in flight at exit: 0x%lx\n", rv);
}

// Once the key owes the signature, the main thread is inside C_Sign.
void WaitUntilOwed()
{
    char status[256];
    while (Card("status serial=" + g_serial, status, sizeof status) && !strstr(status, " owed=1")) {
    }
}

void *ExitDuringSign(void *)
{
    WaitUntilOwed();
    exit(kStatus);
}

void *ExitWhileHeld(void *)
{
    WaitUntilOwed();
    dprintf(g_report, "exiting\n");
    exit(0);
}

// Once the key has answered a poll for the owed answer busy, the host is in
// the exchange that polls it.
void WaitUntilPolledBusy()
{
    char status[256];
    while (Card("status serial=" + g_serial, status, sizeof status) &&
           (strstr(status, " busy-polls=0 ") || !strstr(status, " busy-polls="))) {
    }
}

void *ExitWhileBusy(void *)
{
    WaitUntilPolledBusy();
    dprintf(g_report, "exiting\n");
    exit(0);
}

pthread_t g_main;
bool g_beside = false;

void ExitOnSignal(int) { exit(kStatus); }

void *SignalDuringSign(void *)
{
    WaitUntilOwed();
    pthread_kill(g_main, SIGUSR1);
    if (g_beside) {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        g_p11->C_GetSlotList(CK_TRUE, &slot, &count);
    }
    for (;;)
        pause(); // the exit ends the process
}

void Exiting() { dprintf(g_report, "exiting\n"); }

// Locks this process holds from the module: a fork from a signal handler
// that lands while one is held waits for it in the module's own fork
// handlers (a fault of its own, not what these runs look at).
thread_local int t_locksHeld = 0;

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

constexpr int kForks = 40;
// How long the module's exit waits for the calls other threads have in
// flight before it gives up on them.
constexpr long kExitBoundMs = 10000;
volatile sig_atomic_t g_isChild = 0;
volatile sig_atomic_t g_forks = 0;
pid_t g_children[kForks];
long g_childExitAt = 0;

// Registered before the module is loaded, so it runs after the module's
// exit handlers: a child that waited out their bound ends with status 1.
void ChildExitEnds()
{
    if (g_isChild && NowMs() - g_childExitAt >= kExitBoundMs)
        _exit(1);
}

void ForkOnTimer(int)
{
    const int saved = errno;
    if (!g_isChild && t_locksHeld == 0 && g_forks < kForks) {
        const pid_t pid = fork();
        if (pid == 0) {
            g_isChild = 1;
        } else if (pid > 0) {
            g_children[g_forks] = pid;
            g_forks = g_forks + 1;
        }
    }
    errno = saved;
}

int ForkInCalls()
{
    struct sigaction onTimer = {};
    onTimer.sa_handler = ForkOnTimer;
    onTimer.sa_flags = SA_RESTART;
    sigemptyset(&onTimer.sa_mask);
    const itimerval every{{0, 300}, {0, 300}};
    if (sigaction(SIGALRM, &onTimer, nullptr) != 0 || setitimer(ITIMER_REAL, &every, nullptr) != 0)
        return 8;
    int reaped = 0, slow = 0;
    bool reapedOne[kForks] = {};
    while (reaped < kForks) {
        CK_SESSION_INFO info;
        g_p11->C_GetSessionInfo(g_session, &info);
        if (g_isChild) {
            g_childExitAt = NowMs();
            exit(0);
        }
        for (int i = 0; i < g_forks; ++i) {
            int status = 0;
            if (reapedOne[i] || waitpid(g_children[i], &status, WNOHANG) != g_children[i])
                continue;
            reapedOne[i] = true;
            ++reaped;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++slow;
                dprintf(g_report, "child %d: status %d\n", i, status);
            }
        }
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    dprintf(g_report, "children %d, slow %d\n", reaped, slow);
    return kStatus;
}

void *SignHeld(void *)
{
    CK_ULONG n = 0;
    Sign(&n);
    return nullptr;
}

// die-holding's signature: one that ends before the process does never held
// the key; it is reported and ends the process.
void *SignHeldOrSay(void *)
{
    CK_ULONG n = 0;
    const CK_RV rv = Sign(&n);
    dprintf(g_report, "C_Sign ended: 0x%lx\n", rv);
    _exit(8);
}

void DieBy_exit(int) { _exit(0); }
void DieByQuickExit(int) { quick_exit(0); }

sigjmp_buf g_leaveCall;
void LeaveCallByJump(int) { siglongjmp(g_leaveCall, 1); }

void *SignLeftByJump(void *)
{
    if (sigsetjmp(g_leaveCall, 1) == 0) {
        CK_ULONG n = 0;
        Sign(&n);
    }
    return nullptr;
}

} // namespace

extern "C" {
#define KO_TAKE(name, type, params, args)                                                          \
    __attribute__((visibility("default"))) int name params                                         \
    {                                                                                              \
        static const auto next = Next<int(*) params>(#name);                                       \
        ++t_locksHeld;                                                                             \
        const int rv = next args;                                                                  \
        if (rv != 0 && rv != EOWNERDEAD)                                                           \
            --t_locksHeld;                                                                         \
        return rv;                                                                                 \
    }
#define KO_GIVE(name, type)                                                                        \
    __attribute__((visibility("default"))) int name(type *lock)                                    \
    {                                                                                              \
        static const auto next = Next<int (*)(type *)>(#name);                                     \
        const int rv = next(lock);                                                                 \
        if (rv == 0)                                                                               \
            --t_locksHeld;                                                                         \
        return rv;                                                                                 \
    }
KO_TAKE(pthread_rwlock_rdlock, pthread_rwlock_t, (pthread_rwlock_t * l), (l))
KO_TAKE(pthread_rwlock_wrlock, pthread_rwlock_t, (pthread_rwlock_t * l), (l))
KO_TAKE(pthread_rwlock_tryrdlock, pthread_rwlock_t, (pthread_rwlock_t * l), (l))
KO_TAKE(pthread_rwlock_trywrlock, pthread_rwlock_t, (pthread_rwlock_t * l), (l))
KO_TAKE(pthread_rwlock_timedrdlock, pthread_rwlock_t, (pthread_rwlock_t * l, const timespec *t),
        (l, t))
KO_TAKE(pthread_rwlock_timedwrlock, pthread_rwlock_t, (pthread_rwlock_t * l, const timespec *t),
        (l, t))
KO_GIVE(pthread_rwlock_unlock, pthread_rwlock_t)
KO_TAKE(pthread_mutex_lock, pthread_mutex_t, (pthread_mutex_t * l), (l))
KO_TAKE(pthread_mutex_trylock, pthread_mutex_t, (pthread_mutex_t * l), (l))
KO_TAKE(pthread_mutex_timedlock, pthread_mutex_t, (pthread_mutex_t * l, const timespec *t), (l, t))
KO_TAKE(pthread_mutex_clocklock, pthread_mutex_t,
        (pthread_mutex_t * l, clockid_t c, const timespec *t), (l, c, t))
KO_GIVE(pthread_mutex_unlock, pthread_mutex_t)
}

// The library's SKF functions, found by name as an application does.
template <typename F>
F Skf(P11Client *client, const char *name)
{
    return reinterpret_cast<F>(P11ClientSymbol(client, name));
}

// The waiter's answer comes as the module ends; the exit goes on past the
// module's own handlers only once it was reported (the bound only keeps a
// lost answer from hanging the run).
sem_t g_waiterDone;

void AwaitWaiter()
{
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    while (sem_timedwait(&g_waiterDone, &until) != 0 && errno == EINTR) {
    }
}

void *WaitForDevEventAtExit(void *client)
{
    auto wait = Skf<decltype(&SKF_WaitForDevEvent)>(static_cast<P11Client *>(client),
                                                    "SKF_WaitForDevEvent");
    char name[256];
    ULONG length = sizeof name, event = 0;
    const ULONG rv = wait(name, &length, &event);
    dprintf(g_report, "SKF_WaitForDevEvent at exit: 0x%lx\n", (unsigned long)rv);
    sem_post(&g_waiterDone);
    return nullptr;
}

// SKF_ECCSignData with the only container's signature key, which the key
// holds until its button is pressed; the process exits meanwhile.
int SkfSignHeld(P11Client *client, bool waiter)
{
    char names[512] = {};
    ULONG length = sizeof names;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    ULONG retry = 0;
    static char pin[] = "12345678";
    if (Skf<decltype(&SKF_EnumDev)>(client, "SKF_EnumDev")(TRUE, names, &length) != SAR_OK ||
        Skf<decltype(&SKF_ConnectDev)>(client, "SKF_ConnectDev")(names, &dev) != SAR_OK)
        return 11;
    length = sizeof names;
    if (Skf<decltype(&SKF_EnumApplication)>(client, "SKF_EnumApplication")(dev, names, &length) !=
            SAR_OK ||
        Skf<decltype(&SKF_OpenApplication)>(client, "SKF_OpenApplication")(dev, names, &app) !=
            SAR_OK ||
        Skf<decltype(&SKF_VerifyPIN)>(client, "SKF_VerifyPIN")(app, USER_TYPE, pin, &retry) !=
            SAR_OK)
        return 12;
    length = sizeof names;
    if (Skf<decltype(&SKF_EnumContainer)>(client, "SKF_EnumContainer")(app, names, &length) !=
            SAR_OK ||
        Skf<decltype(&SKF_OpenContainer)>(client, "SKF_OpenContainer")(app, names, &cnt) != SAR_OK)
        return 13;
    pthread_t thread;
    if ((waiter && pthread_create(&thread, nullptr, WaitForDevEventAtExit, client) != 0) ||
        pthread_create(&thread, nullptr, ExitWhileHeld, nullptr) != 0)
        return 6;
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB signature;
    Skf<decltype(&SKF_ECCSignData)>(client, "SKF_ECCSignData")(cnt, digest, sizeof digest,
                                                               &signature);
    for (;;)
        pause(); // the exit ends the process
}

std::string g_dialogDump; // the request the dialog's server will dump

void *ExitWithTheDialogUp(void *)
{
    while (access(g_dialogDump.c_str(), F_OK) != 0)
        usleep(1000);
    dprintf(g_report, "exiting\n");
    exit(0);
}

// C_Login with an empty PIN: the PIN dialog, up until the process exits.
int LoginByDialogHeld()
{
    pthread_t exiting;
    if (pthread_create(&exiting, nullptr, ExitWithTheDialogUp, nullptr) != 0)
        return 6;
    g_p11->C_Login(g_session, CKU_USER, nullptr, 0);
    for (;;)
        pause(); // the exit ends the process
}

int main(int argc, char **argv)
{
    if (argc == 7 && getenv("KO_TEST_UI_DUMP"))
        g_dialogDump = std::string(getenv("KO_TEST_UI_DUMP")) + argv[6];
    else if (argc != 6)
        return 2;
    const std::string keyId = argv[2], mode = argv[3];
    g_serial = argv[4];
    g_report = atoi(argv[5]);
    const bool inCall = mode == "in-call" || mode == "in-call-beside";
    const bool otherThread = mode == "other-thread" || inCall;
    g_beside = mode == "in-call-beside";
    if (mode == "skf-wait-at-exit") {
        sem_init(&g_waiterDone, 0, 0);
        atexit(AwaitWaiter); // runs after the module's own handlers
    }
    if (mode == "fork-in-calls")
        atexit(ChildExitEnds);
    if (otherThread && !inCall) {
        if (pipe(g_signed) != 0)
            return 3;
        atexit(ReportInFlight);
    }
    P11Client client;
    if (P11ClientLoad(&client, argv[1]) != 0 || client.functions->C_Initialize(nullptr) != CKR_OK)
        return 3;
    g_p11 = client.functions;
    if (mode == "at-exit")
        atexit(SignAtExit); // before anything of the module's first use of OpenSSL
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    static const char kPin[] = "12345678";
    if (g_p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK)
        return 4;
    if (mode == "pin-dialog-at-exit")
        return LoginByDialogHeld();
    if (g_p11->C_Login(g_session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, strlen(kPin)) != CKR_OK)
        return 4;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_ID, const_cast<char *>(keyId.data()), keyId.size()}};
    count = 0;
    if (g_p11->C_FindObjectsInit(g_session, find, 2) != CKR_OK ||
        g_p11->C_FindObjects(g_session, &g_key, 1, &count) != CKR_OK || count != 1 ||
        g_p11->C_FindObjectsFinal(g_session) != CKR_OK)
        return 5;
    if (mode == "fork-in-calls")
        return ForkInCalls();
    if (mode == "skf-held-at-exit" || mode == "skf-wait-at-exit")
        return SkfSignHeld(&client, mode == "skf-wait-at-exit");
    if (mode == "fork-no-handlers" || mode == "long-jump") {
        pthread_t signer;
        signal(SIGUSR2, LeaveCallByJump);
        if (pthread_create(&signer, nullptr, mode == "long-jump" ? SignLeftByJump : SignHeld,
                           nullptr) != 0)
            return 6;
        WaitUntilOwed();
        if (mode == "long-jump") {
            pthread_kill(signer, SIGUSR2);
            pthread_join(signer, nullptr);
            CK_INFO info;
            dprintf(g_report, "information after the jump: 0x%lx\n", g_p11->C_GetInfo(&info));
            Exiting();
            exit(kStatus);
        }
        const pid_t child = _Fork();
        if (child == 0) {
            Exiting();
            exit(kStatus);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            _exit(9);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 10);
    }
    if (mode == "die-holding") {
        signal(SIGUSR1, DieBy_exit);
        signal(SIGUSR2, DieByQuickExit);
        pthread_t signer;
        if (pthread_create(&signer, nullptr, SignHeldOrSay, nullptr) != 0)
            return 6;
        WaitUntilPolledBusy();
        dprintf(g_report, "holding\n");
        for (;;)
            pause(); // a signal ends the process
    }
    if (mode == "held-at-exit" || mode == "busy-at-exit") {
        pthread_t exiting;
        if (pthread_create(&exiting, nullptr,
                           mode == "held-at-exit" ? ExitWhileHeld : ExitWhileBusy, nullptr) != 0)
            return 6;
        CK_ULONG n = 0;
        Sign(&n);
        for (;;)
            pause(); // the exit ends the process
    }
    if (!otherThread)
        return kStatus;
    atexit(PressAtExit);
    g_main = pthread_self();
    signal(SIGUSR1, ExitOnSignal);
    pthread_t exiting;
    if (pthread_create(&exiting, nullptr, inCall ? SignalDuringSign : ExitDuringSign, nullptr) != 0)
        return 6;
    CK_ULONG n = 0;
    const CK_RV rv = Sign(&n);
    if (write(g_signed[1], &rv, sizeof rv) != sizeof rv)
        _exit(7);
    for (;;)
        pause(); // the exit ends the process
}
