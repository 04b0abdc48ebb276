/* Client of the prompt server: finds the server by its main session, starts
 * it when it does not answer, opens one interaction session per thread and
 * exchanges the protected dialog blocks on them. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "ko/build_config.h"
#include "ko/runtime.h"
#include "ko/session.h"
#include "ko/slot_ui.h"
#include "ko/wipe.h"
#include "ui_client.h"

namespace {
constexpr u32 kConnectWaitMs = 500;
constexpr u32 kRetrySleepMs = 500;
constexpr u32 kRetries = 10;
/* The words the client sends the starter once the start is over. */
constexpr char kWordLetGo = 1;
constexpr char kWordEnd = 2;
/* How long from the start a server's own loading and setting up go
 * uncounted: past it, a program that never got on is hung, and every
 * attempt counts. */
constexpr u64 kSetUpBoundMs = 120000;
/* How long a server that is to end is given after SIGTERM before SIGKILL. */
constexpr long kEndGraceMs = 2000;

/* A descriptor of the child process; -1 where the kernel has none. */
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

/* Reaps the child once it has ended (waiting for its end when asked to):
 * 1 reaped (its exit code, or -1 when it did not exit by itself), 0 still
 * running, -1 not to be waited for (reaped elsewhere). By its descriptor
 * where there is one: its number may have gone to another child once the
 * application reaped it. */
int ReapChild(pid_t pid, int pidFd, int *exitCode, bool wait)
{
    const int flags = WEXITED | (wait ? 0 : WNOHANG);
    if (pidFd >= 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        constexpr idtype_t kByPidFd = static_cast<idtype_t>(3); /* P_PIDFD */
        int rc;
        do {
            rc = waitid(kByPidFd, static_cast<id_t>(pidFd), &info, flags);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            if (info.si_pid == 0)
                return 0;
            *exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
            return 1;
        }
        if (errno != EINVAL)
            return -1;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, wait ? 0 : WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0)
        return 0;
    if (waited < 0)
        return -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 1;
}

void WakeOnly(int) {}

/* The pause after a failed attempt begun at the tick given: attempts are
 * kRetrySleepMs apart, and a connect that waited as long for the server's
 * heartbeat has made the pause itself. */
void PauseAfter(u64 began)
{
    const u64 spent = KoOsGetTickCount64() - began;
    if (spent < kRetrySleepMs)
        KoOsSleep(static_cast<u32>(kRetrySleepMs - spent));
}

long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Ends the starter's server: SIGTERM, then SIGKILL should it still run
 * after the grace; reaped either way. SIGCHLD, blocked, is taken only
 * inside the wait (waiting is the mask without it). */
[[noreturn]] void EndServer(pid_t server, const sigset_t &waiting)
{
    kill(server, SIGTERM);
    const long end = NowMs() + kEndGraceMs;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(server, &status, WNOHANG);
        if (ended == server || (ended < 0 && errno != EINTR))
            _exit(UI_SERVER_EXIT_FAILED);
        const long left = end - NowMs();
        if (left <= 0)
            break;
        const timespec slice = {left / 1000, (left % 1000) * 1000000};
        ppoll(nullptr, 0, &slice, &waiting);
    }
    kill(server, SIGKILL);
    while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(UI_SERVER_EXIT_FAILED);
}

/* The process between this client and the server, forked by the client:
 * it starts the server and waits for whichever comes first, the server's
 * end, whose exit status then becomes its own for the client to read, or
 * the client's word that the start is over (or the client's end). Told to
 * let go (or at the client's end) it leaves at once and the server, its
 * parent gone, is the system reaper's; told to end, it ends the server (one
 * that never answered the client) and then itself. Meanwhile it passes on
 * the server's words of how far it got. A forked child of a process
 * with other threads: async-signal-safe calls only (the server's
 * environment is made by the client), and the server started by vfork,
 * which runs no fork handlers. */
[[noreturn]] void RunStarter(const char *path, char *const argv[], char *const envp[], int letGo,
                             long maxFd)
{
    // A process group of its own: what the application's terminal sends
    // its jobs (Ctrl+C, a hang-up) does not end the server that other
    // clients share. Not a session of its own: Linux gives each session a
    // scheduling group of its own, and a new one can be left without a
    // processor for minutes on a loaded machine.
    setpgid(0, 0);
    // Above the standard descriptors, which /dev/null takes; not the server's.
    const int word = fcntl(letGo, F_DUPFD_CLOEXEC, 3);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
    }
    for (long fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd)
        if (fd != word)
            close(static_cast<int>(fd));
    if (word < 0)
        _exit(UI_SERVER_EXIT_FAILED);
    // The server's end is waited for with the word: SIGCHLD is taken only
    // inside the wait, so that it cannot come between the look and the wait.
    sigset_t childEnds, before;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnds, &before);
    struct sigaction wake;
    memset(&wake, 0, sizeof wake);
    wake.sa_handler = WakeOnly; // not ignored: an ignored SIGCHLD reaps for itself
    sigaction(SIGCHLD, &wake, nullptr);
    int runs[2];
    if (pipe2(runs, O_CLOEXEC) != 0)
        _exit(UI_SERVER_EXIT_FAILED);
    const pid_t server = vfork();
    if (server == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // The server's end of the pipe, kept across the exec where its
        // environment says.
        if (runs[1] == UI_SERVER_STARTED_FD)
            fcntl(runs[1], F_SETFD, 0);
        else if (dup2(runs[1], UI_SERVER_STARTED_FD) < 0)
            _exit(127);
        execve(path, argv, envp);
        _exit(127);
    }
    close(runs[1]);
    if (server < 0)
        _exit(UI_SERVER_EXIT_FAILED);
    sigset_t waiting = before;
    sigdelset(&waiting, SIGCHLD);
    pollfd watched[2] = {{word, POLLIN, 0}, {runs[0], POLLIN, 0}};
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(server, &status, WNOHANG);
        if (ended == server)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : UI_SERVER_EXIT_FAILED);
        if (ended < 0 && errno != EINTR)
            _exit(UI_SERVER_EXIT_FAILED);
        if (ppoll(watched, 2, nullptr, &waiting) <= 0)
            continue;
        if (watched[1].revents) {
            // Its words, passed on as they come; the pipe's end (it ended,
            // or runs a program that says nothing) ends its wait for its
            // display, as far as the client can tell.
            char said[8];
            const ssize_t n = read(runs[0], said, sizeof said);
            if (n > 0) {
                (void)!send(word, said, static_cast<size_t>(n), MSG_NOSIGNAL);
            } else if (n == 0 || errno != EINTR) {
                const char ended = UI_SERVER_WORD_DISPLAY;
                (void)!send(word, &ended, 1, MSG_NOSIGNAL);
                close(runs[0]);
                watched[1].fd = -1;
            }
        }
        if (watched[0].revents) {
            char w = 0;
            if (read(word, &w, 1) == 1 && w == kWordEnd)
                EndServer(server, waiting);
            _exit(UI_SERVER_EXIT_SERVED);
        }
    }
}
} // namespace

void UiSessionParam(const char *name, BlkCommInitParamTag *param)
{
    KoMemSet(param, 0, sizeof *param);
    param->u4Word1 = 1;
    KoStrCopy(param->szName, sizeof param->szName, name);
    param->u4Capacity = UI_BLOCK_SIZE;
}

u32 UiCurrentThreadId() { return static_cast<u32>(KoOsGetCurrentTid()); }

CUIManagementClient::~CUIManagementClient()
{
    if (__hMainSession)
        KoCommDisconnect(__hMainSession);
    for (auto &entry : __mapInteraction)
        KoCommDisconnect(entry.second);
    LetStartedGo();
}

bool CUIManagementClient::Initialize(const char *baseName)
{
    __bInitializeOK = false;
    if (baseName == nullptr || KoStrnlen(baseName, 130) > 128) {
        KO_FAIL(KO_R_INVALID_ARG);
        return false;
    }
    KoStrCopy(__szUiModulePath, sizeof __szUiModulePath, KO_INSTALL_DIR "KoPromptUI");
    const struct passwd *pw = getpwuid(getuid());
    KoStrPrintf(__szSessionName, sizeof __szSessionName, "%s%s", baseName,
                pw && pw->pw_name ? pw->pw_name : "");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "__szSessionName :%s!", __szSessionName);
    __bInitializeOK = true;
    return true;
}

/* The server is looked for by its main session, never by a process list;
 * when none answers, the fixed program path is started in a process group
 * of its own with nothing of this process's descriptors. */
bool CUIManagementClient::StartServer()
{
    if (!__bInitializeOK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "Initialize is not OK!");
        return false;
    }
    if (__szSessionName[0] == '\0') {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "__szSessionName is null!");
        return false;
    }
    if (ConnectServer()) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "server has already started,__uServerPid = %d!",
                static_cast<int>(__uServerPid));
        return true;
    }
    // One that cannot be reached holds the session: another would only wait
    // for it to end.
    if (__bUnreachable.load())
        return false;
    char *const argv[] = {const_cast<char *>("KoPromptUI"), __szSessionName,
                          const_cast<char *>("--sync"), nullptr};
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "__szUiModulePath = %s,__szSessionName = %s",
            __szUiModulePath, __szSessionName);
    // The word that lets the server go travels on a socket: sent with
    // MSG_NOSIGNAL, it raises no SIGPIPE in the application should the
    // starter have ended already.
    int letGo[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, letGo) != 0) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "socketpair error!");
        return false;
    }
    // The server's environment, made here (the starter may not allocate):
    // this process's, with the descriptor on which it says how far it got.
    char runs[64];
    KoStrPrintf(runs, sizeof runs, "%s=%d", UI_SERVER_STARTED_FD_ENV, UI_SERVER_STARTED_FD);
    std::vector<char *> envp;
    try {
        for (char **e = environ; e && *e; ++e)
            if (strncmp(*e, runs, sizeof UI_SERVER_STARTED_FD_ENV) != 0)
                envp.push_back(*e);
        envp.push_back(runs);
        envp.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        close(letGo[0]);
        close(letGo[1]);
        KO_FAIL(KO_R_NO_MEMORY);
        return false;
    }
    const long maxFd = sysconf(_SC_OPEN_MAX);
    const pid_t pid = fork();
    if (pid == 0)
        RunStarter(__szUiModulePath, argv, envp.data(), letGo[1], maxFd);
    close(letGo[1]);
    if (pid < 0) {
        close(letGo[0]);
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "fork error!");
        return false;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUIManagementClient::StartServer: pid[0x%08x]",
            static_cast<unsigned>(pid));
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    LetStartedGo(); // an earlier start, should one still be held
    __uServerPid = static_cast<u32>(pid);
    __started.pid = pid;
    __started.pidFd = OpenPidFd(pid);
    __started.letGo = letGo[0];
    __started.began = KoOsGetTickCount64();
    return true;
}

/* Takes the words of the server being started that its starter passed on,
 * waiting up to waitMs for one. */
void CUIManagementClient::ReadStartWords(u32 waitMs)
{
    pollfd word = {__started.letGo, POLLIN, 0};
    int rc;
    do {
        rc = poll(&word, 1, static_cast<int>(waitMs));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return;
    char said[8];
    const ssize_t n = recv(__started.letGo, said, sizeof said, MSG_DONTWAIT);
    if (n == 0) {
        // The starter has gone, and its server with it: StartedServerEnded
        // tells how.
        __started.stage = StartedServer::kGone;
        return;
    }
    if (n < 0)
        return;
    const unsigned long long since = KoOsGetTickCount64() - __started.began;
    for (ssize_t i = 0; i < n; ++i) {
        if (said[i] == UI_SERVER_WORD_RUNS && __started.stage == StartedServer::kLoading) {
            __started.stage = StartedServer::kOpeningDisplay;
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "The UI server started for %s runs after %llu ms", __szSessionName, since);
        } else if (said[i] == UI_SERVER_WORD_DISPLAY &&
                   __started.stage < StartedServer::kSettingUp) {
            __started.stage = StartedServer::kSettingUp;
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "The UI server started for %s has its display after %llu ms", __szSessionName,
                    since);
        }
    }
}

/* Whether an attempt on the server being started counts, waiting up to
 * waitMs for its word where it would not: only its wait for its display
 * does, the one that may never end; loading and setting itself up take what
 * the machine gives them, up to the bound of a hung program. No start of
 * this client's, one whose server has answered (it is up), or one whose
 * starter has gone, counts. */
bool CUIManagementClient::StartAttemptCounts(u32 waitMs)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (__started.pid == 0 || __started.answered)
        return true;
    const bool counted = __started.stage == StartedServer::kOpeningDisplay;
    ReadStartWords(counted ? 0 : waitMs);
    if (__started.stage == StartedServer::kOpeningDisplay ||
        __started.stage == StartedServer::kGone)
        return true;
    const u64 since = KoOsGetTickCount64() - __started.began;
    if (since < kSetUpBoundMs)
        return false;
    if (!__started.overdue)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "The UI server started for %s is not up after %llu ms: every attempt counts",
                __szSessionName, static_cast<unsigned long long>(since));
    __started.overdue = true;
    return true;
}

/* Whether the start being waited for has ended: its server ended, or could
 * not be started (its starter is reaped then). leftToAnother tells whether
 * the server left because another one serves the main session. Only this
 * client's own child is ever waited for: the id a server gives of itself
 * holds in its own pid namespace, where it may be another process's, a
 * child of this application's among them. */
bool CUIManagementClient::StartedServerEnded(bool *leftToAnother)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    *leftToAnother = false;
    if (__started.pid == 0)
        return true;
    int exitCode = -1;
    const int reaped = ReapChild(__started.pid, __started.pidFd, &exitCode, false);
    if (reaped == 0)
        return false;
    *leftToAnother = reaped > 0 && exitCode == UI_SERVER_EXIT_ANOTHER_SERVES;
    ForgetStarted();
    return true;
}

void CUIManagementClient::ForgetStarted()
{
    if (__started.pidFd >= 0)
        close(__started.pidFd);
    if (__started.letGo >= 0)
        close(__started.letGo);
    __started = StartedServer();
}

/* The start is over: the starter leaves the server to the system reaper
 * and ends at once, or, told to end it, ends it first (bounded by the
 * grace it gives it), and is reaped here. A copy of the socket that a
 * process forked from this one keeps does not hold it: the word is a
 * byte, not the socket's end. */
void CUIManagementClient::LetStartedGo(bool endServer)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (__started.pid == 0)
        return;
    const char word = endServer ? kWordEnd : kWordLetGo;
    (void)!send(__started.letGo, &word, sizeof word, MSG_NOSIGNAL);
    int exitCode = -1;
    ReapChild(__started.pid, __started.pidFd, &exitCode, true);
    ForgetStarted();
}

/* The main session of a started server, tried kRetries times, each failure
 * followed by a pause; tried, but not counted, while the server loads or
 * sets itself up (see StartAttemptCounts). A started server that has ended without serving (a
 * program that cannot show dialogs does not serve) ends the tries at once.
 * One that left because another server answered is no failure: that one is
 * connected to, and should it be gone by then (its display went, say), a
 * server is started again within the same tries. *why tells a failure's
 * reason. */
bool CUIManagementClient::AwaitStart(u32 *why)
{
    for (u32 i = 0; i < kRetries;) {
        const u64 began = KoOsGetTickCount64();
        if (ConnectServer())
            return true;
        if (__bUnreachable.load()) {
            *why = KO_UI_FAIL_UNREACHABLE;
            return false;
        }
        if (KoCommonLibEnded()) {
            *why = KO_UI_FAIL_OTHER;
            return false;
        }
        bool leftToAnother = false;
        if (StartedServerEnded(&leftToAnother)) {
            if (ConnectServer())
                return true;
            if (!leftToAnother || !StartServer()) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server ended without serving %s",
                        __szSessionName);
                *why = __bUnreachable.load() ? KO_UI_FAIL_UNREACHABLE : KO_UI_FAIL_NOT_STARTED;
                return false;
            }
        }
        const u64 spent = KoOsGetTickCount64() - began;
        if (!StartAttemptCounts(spent < kRetrySleepMs ? static_cast<u32>(kRetrySleepMs - spent)
                                                      : 0))
            continue;
        PauseAfter(began);
        ++i;
    }
    *why = KO_UI_FAIL_NO_ANSWER;
    return false;
}

bool CUIManagementClient::ConnectServer()
{
    if (!__bInitializeOK)
        return false;
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (__hMainSession) {
        EnBool alive = 0;
        if (KoCommIsConnected(__hMainSession, &alive) == KO_R_OK && alive) {
            __bUnreachable.store(false);
            __started.answered = __started.pid != 0;
            return true;
        }
        KoCommDisconnect(__hMainSession);
        __hMainSession = nullptr;
    }
    BlkCommInitParamTag param;
    UiSessionParam(__szSessionName, &param);
    const u32 rv = KoCommConnect(&param, kConnectWaitMs, &__hMainSession);
    __bUnreachable.store(rv == KO_R_SESSION_UNREACHABLE);
    if (rv == KO_R_SESSION_UNREACHABLE)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "The UI server of %s runs in another IPC namespace: no dialog can be shown from "
                "here",
                __szSessionName);
    if (rv != KO_R_OK) {
        __hMainSession = nullptr;
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::ConnectServer()->Failed to call KoCommConnect, error code: "
                "0x%08X!",
                rv);
        return false;
    }
    __started.answered = __started.pid != 0;
    return true;
}

bool CUIManagementClient::ConnectServerRetry(u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        if (ConnectServer())
            return true;
        KoOsSleep(kRetrySleepMs);
    }
    return false;
}

void *CUIManagementClient::FindSession(u32 id)
{
    std::lock_guard<std::recursive_mutex> lock(__tableMutex);
    auto it = __mapInteraction.find(id);
    return it == __mapInteraction.end() ? nullptr : it->second;
}

void CUIManagementClient::DropSession(u32 id)
{
    std::lock_guard<std::recursive_mutex> lock(__tableMutex);
    auto it = __mapInteraction.find(id);
    if (it == __mapInteraction.end())
        return;
    KoCommDisconnect(it->second);
    __mapInteraction.erase(it);
}

bool CUIManagementClient::CommintUIInnerCommand_New(BlkUiInnerCommandTag *command)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (!__hMainSession)
        return false;
    const u32 rv = KoCommCommit(__hMainSession, command, UI_INNER_SIZE, command, UI_INNER_SIZE);
    if (rv != KO_R_OK)
        return false;
    if (command->u4Command == UI_INNER_OPEN)
        __uServerPid = command->u4ServerPid;
    return true;
}

bool CUIManagementClient::AskInteraction(u32 id, char *name, u32 size, void **keyed)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    *keyed = nullptr;
    void *session = __hMainSession;
    if (!session)
        return false;
    BlkUiInnerCommandTag cmd;
    KoMemSet(&cmd, 0, sizeof cmd);
    cmd.u4Command = UI_INNER_OPEN;
    cmd.uInteractionID = id;
    cmd.uClientPid = KoOsGetCurrentPid();
    // Held before the server opens the interaction: it then knows this
    // client is coming, and that it never will once the key is gone.
    if (KoCommHoldKey(session, id) == KO_R_OK)
        *keyed = session;
    if (!CommintUIInnerCommand_New(&cmd)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::ConnectServer_New()->Failed to commit inner command!");
        ReleaseInteractionKey(*keyed, id);
        return false;
    }
    if (cmd.u4Result != UI_INNER_RESULT_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::ConnectServer_New()->Inner command responsed, but "
                "interaction session can not be established!");
        ReleaseInteractionKey(*keyed, id);
        return false;
    }
    cmd.szSessionName[sizeof cmd.szSessionName - 1] = '\0';
    KoStrCopy(name, size, cmd.szSessionName);
    return true;
}

/* Only on the main session it was held on: one connected anew meanwhile
 * holds none of this process's keys (they went with the one closed). */
void CUIManagementClient::ReleaseInteractionKey(void *keyed, u32 id)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (keyed && keyed == __hMainSession)
        KoCommReleaseKey(keyed, id);
}

bool CUIManagementClient::ConnectServer_New(u32 id)
{
    // The main session stays as connected until the open has been asked on it.
    std::unique_lock<std::recursive_mutex> main(__mainMutex);
    if (!ConnectServer()) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::ConnectServer_New()->Can not connect to main session!");
        return false;
    }
    if (IsInteractionConnected(id))
        return true;
    char name[sizeof(BlkUiInnerCommandTag::szSessionName)] = {};
    void *keyed = nullptr;
    if (!AskInteraction(id, name, sizeof name, &keyed))
        return false;
    main.unlock();
    BlkCommInitParamTag param;
    UiSessionParam(name, &param);
    void *session = nullptr;
    // The server has just named it, so it runs: its heartbeat is waited for
    // as a commit waits for it, while it holds the session, however long a
    // loaded machine keeps it from running.
    const u32 rv = KoCommConnect(&param, KO_COMM_SILENT_LIMIT_MS, &session);
    // Connected, the session itself shows this client to the server.
    ReleaseInteractionKey(keyed, id);
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "m_szSessionName = %s", name);
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::ConnectServer_New()->Failed to connect to interaction, "
                "result code: 0x%08x!",
                rv);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(__tableMutex);
    if (!__mapInteraction.emplace(id, session).second)
        KoCommDisconnect(session);
    return true;
}

bool CUIManagementClient::IsInteractionConnected(u32 id)
{
    void *session = FindSession(id);
    if (!session)
        return false;
    EnBool alive = 0;
    if (KoCommIsConnected(session, &alive) == KO_R_OK && alive)
        return true;
    DropSession(id);
    return false;
}

bool CUIManagementClient::EnsureInteraction(u32 id)
{
    if (IsInteractionConnected(id))
        return true;
    // An exiting process shows no more dialogs: no server is looked for or
    // started, and no attempt keeps the exit waiting.
    if (KoCommonLibEnded()) {
        UiFailureNote(KO_UI_FAIL_OTHER);
        return false;
    }
    if (ConnectServer_New(id)) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CUIManagementClient::CommitUICommand()->Connect UI server, now UI server is "
                "%savailable!",
                "");
        return true;
    }
    // A server that cannot be reached from here is no reason to start one:
    // it would wait for that one as long as it serves.
    if (__bUnreachable.load()) {
        UiFailureNote(KO_UI_FAIL_UNREACHABLE);
        return false;
    }
    // One start at a time: another thread's start, should one have run
    // meanwhile, is found by StartServer, which starts none then.
    std::lock_guard<std::mutex> start(__startMutex);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CUIManagementClient::CommitUICommand()->Start UI server!");
    if (!StartServer()) {
        UiFailureNote(__bUnreachable.load() ? KO_UI_FAIL_UNREACHABLE : KO_UI_FAIL_NOT_STARTED);
        return false;
    }
    u32 why = KO_UI_FAIL_NO_ANSWER;
    bool ok = AwaitStart(&why);
    // The interaction, tried as often even when the main session did not
    // answer yet: a server that comes up late is still taken.
    if (ok || why == KO_UI_FAIL_NO_ANSWER) {
        for (u32 i = 0; i < kRetries;) {
            const u64 began = KoOsGetTickCount64();
            ok = ConnectServer_New(id);
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "CUIManagementClient::CommitUICommand()->Connect server(%d time(s) to retry), "
                    "UI server is %savailable!",
                    static_cast<int>(kRetries - i - 1), ok ? "" : "NOT ");
            if (ok || __bUnreachable.load() || KoCommonLibEnded())
                break;
            const u64 spent = KoOsGetTickCount64() - began;
            if (!StartAttemptCounts(spent < kRetrySleepMs ? static_cast<u32>(kRetrySleepMs - spent)
                                                          : 0))
                continue;
            PauseAfter(began);
            ++i;
        }
        if (!ok && __bUnreachable.load())
            why = KO_UI_FAIL_UNREACHABLE;
    }
    // The start is over. A server started here that never answered is not
    // left running: it was started for this client alone, which has given
    // up on it (the user is told), and it may never serve at all.
    bool unanswered = false;
    {
        std::lock_guard<std::recursive_mutex> main(__mainMutex);
        unanswered = !ok && __started.pid != 0 && !__started.answered;
    }
    if (unanswered)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "The UI server started for %s never answered: it is ended", __szSessionName);
    LetStartedGo(unanswered);
    if (!ok)
        UiFailureNote(why);
    return ok;
}

/* A failed exchange on an interaction the server had opened: the dialog,
 * taken or not, ended otherwise. */
bool CUIManagementClient::CommitUICommandByID(u32 id, tagBlkUiParam *block)
{
    const bool ok = ExchangeByID(id, block);
    if (!ok)
        UiFailureNote(KO_UI_FAIL_OTHER);
    return ok;
}

bool CUIManagementClient::ExchangeByID(u32 id, tagBlkUiParam *block)
{
    void *session = FindSession(id);
    if (!session) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "uInteractionID not found");
        return false;
    }
    tagBlkUiParam wire;
    ko::WipeOnExit wireWipe(&wire, sizeof wire);
    KoMemCopy(&wire, sizeof wire, block, sizeof wire);
    // The caller's block keeps the seed so that later exchanges reuse it.
    if (UiParamSeal(&wire) != KO_R_OK)
        return false;
    KoMemCopy(block->blkHeader.abSeed, 16, wire.blkHeader.abSeed, 16);
    if (UiParamEnc(&wire) != KO_R_OK)
        return false;
    u32 rv = KoCommCommit(session, &wire, UI_BLOCK_SIZE, &wire, UI_BLOCK_SIZE);
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "KoCommCommit error,u4Result=%08X", rv);
        return false;
    }
    if (wire.blkHeader.enRes == UI_RESULT_NOT_PROCESSED) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "UI_RESULT_NOT_PROCESSED == blkUiParamTemp.enRes");
        return false;
    }
    if (UiParamDec(&wire) != KO_R_OK)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::DecryptCommand()->Decrpt command Failed!");
    KoMemCopy(block, sizeof *block, &wire, sizeof wire);
    if (block->blkHeader.uInteractionID == 0)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "After KoCommCommit, UI param is damaged!");
    if (!FindSession(id)) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "uInteractionID not found!");
        return false;
    }
    return true;
}

bool CUIManagementClient::DisconnectServer_New(u32 id)
{
    if (!FindSession(id))
        return false;
    BlkUiInnerCommandTag cmd;
    KoMemSet(&cmd, 0, sizeof cmd);
    cmd.u4Command = UI_INNER_CLOSE;
    cmd.uInteractionID = id;
    return CommintUIInnerCommand_New(&cmd);
}

bool CUIManagementClient::ShowUICommand(tagBlkUiParam *block)
{
    if (!__bInitializeOK)
        return false;
    const u32 id = block->blkHeader.uInteractionID;
    if (!EnsureInteraction(id))
        return false;
    CommitUICommandByID(id, block);
    return block->blkHeader.enRes != UI_RESULT_NOT_PROCESSED;
}

bool CUIManagementClient::PrepareUICommand(tagBlkUiParam *block)
{
    if (!__bInitializeOK)
        return false;
    const bool ready = EnsureInteraction(block->blkHeader.uInteractionID);
    block->blkHeader.enRes = ready ? UI_RESULT_PREPARED : UI_RESULT_FAILED;
    return ready;
}

bool CUIManagementClient::CommitUICommand(tagBlkUiParam *block)
{
    if (block->blkHeader.enRes != UI_RESULT_PREPARED) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::CommitShowUI()->UI command has not been prepared!");
        return false;
    }
    const bool ok = ShowUICommand(block);
    if (!ok)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::CommitUICommand()->Failed to connect server!");
    return ok;
}

bool CUIManagementClient::WaitUICommand(tagBlkUiParam *block)
{
    if (!__bInitializeOK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "CUIManagementClient::WaitUICommand() __bInitializeOK NULL ");
        return false;
    }
    if (block->blkHeader.enRes == UI_RESULT_PREPARED)
        return true;
    const u32 id = block->blkHeader.uInteractionID;
    if (!FindSession(id)) {
        block->blkHeader.enRes = UI_RESULT_NO_INTERACTION;
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::WaitUICommand()->No interaction record is found(ID to be "
                "found: %d)!",
                static_cast<int>(id));
        return false;
    }
    block->blkHeader.enUiCmdType = UI_CMD_GET_STATUS;
    block->blkHeader.u4Async = 1;
    block->blkHeader.enRes = UI_RESULT_NOT_PROCESSED;
    const bool ok = CommitUICommandByID(id, block);
    if (!ok)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::WaitUICommand() CommitUICommandByID end,  bRet = %d", 0);
    return ok;
}

bool CUIManagementClient::UpdateUICommand(tagBlkUiParam *block)
{
    if (!__bInitializeOK)
        return false;
    tagBlkUiParam copy;
    ko::WipeOnExit copyWipe(&copy, sizeof copy);
    KoMemCopy(&copy, sizeof copy, block, sizeof copy);
    copy.blkHeader.enUiCmdType = UI_CMD_UPDATE;
    return CommitUICommandByID(copy.blkHeader.uInteractionID, &copy);
}

bool CUIManagementClient::TerminateUICommand(tagBlkUiParam *block)
{
    if (!__bInitializeOK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::TerminateUICommand()->Not initialized!");
        return false;
    }
    const u32 id = block->blkHeader.uInteractionID;
    std::lock_guard<std::recursive_mutex> lock(__tableMutex);
    if (!FindSession(id)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CUIManagementClient::TerminateUICommand()->No interaction record is found(ID to "
                "be found: %d)!",
                static_cast<int>(id));
        return false;
    }
    block->blkHeader.enUiCmdType = UI_CMD_TERMINATE;
    block->blkHeader.u4Async = 1;
    CommitUICommandByID(id, block);
    return true;
}
