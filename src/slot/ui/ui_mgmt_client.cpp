/* Client of the prompt server: finds the server by its main session, starts
 * it when it does not answer, opens one interaction session per thread and
 * exchanges the protected dialog blocks on them. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ko/build_config.h"
#include "ko/runtime.h"
#include "ko/session.h"
#include "ko/wipe.h"
#include "ui_client.h"

namespace {
constexpr u32 kConnectWaitMs = 500;
constexpr u32 kRetrySleepMs = 500;
constexpr u32 kRetries = 10;
/* The longest a started server is waited for while it lives. */
constexpr u64 kStartLimitMs = 60u * 1000u;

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

/* Reaps the child if it has ended: 1 reaped (its exit code, or -1 when it
 * did not exit by itself), 0 still running, -1 not to be waited for (reaped
 * elsewhere). By its descriptor where there is one: its number may have
 * gone to another child once it was reaped. */
int ReapChild(pid_t pid, int pidFd, int *exitCode)
{
    if (pidFd >= 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        constexpr idtype_t kByPidFd = static_cast<idtype_t>(3); /* P_PIDFD */
        if (waitid(kByPidFd, static_cast<id_t>(pidFd), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0)
                return 0;
            *exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
            return 1;
        }
        if (errno != EINVAL)
            return -1;
    }
    int status = 0;
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == 0)
        return 0;
    if (waited < 0)
        return -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 1;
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
    StopWatching();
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
 * when none answers, the fixed program path is started in a new session of
 * its own with nothing of this process's descriptors. */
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
    const long maxFd = sysconf(_SC_OPEN_MAX);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        setsid();
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        for (long fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd)
            close(static_cast<int>(fd));
        execv(__szUiModulePath, argv);
        _exit(127);
    }
    if (pid < 0) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "fork error!");
        return false;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CUIManagementClient::StartServer: pid[0x%08x]",
            static_cast<unsigned>(pid));
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    __uServerPid = static_cast<u32>(pid);
    __uStartedPid = static_cast<u32>(pid); // its status read in StartedServerEnded
    WatchStarted(pid);
    return true;
}

/* Watches a server just started: a thread of its own reaps it when it ends
 * (without a descriptor of the process, or a thread, it is reaped when its
 * end is asked for). Ended ones nobody asks about any more are let go. */
void CUIManagementClient::WatchStarted(pid_t pid)
{
    std::lock_guard<std::mutex> lock(__startedMutex);
    DropEndedExcept(static_cast<pid_t>(__uStartedPid));
    __started.emplace_back();
    StartedServer &server = __started.back();
    server.pid = pid;
    server.pidFd = OpenPidFd(pid);
    if (__watchStop < 0)
        __watchStop = eventfd(0, EFD_CLOEXEC);
    if (server.pidFd < 0 || __watchStop < 0)
        return;
    server.watched = true;
    try {
        server.watcher = std::thread(&CUIManagementClient::WatchServer, this, &server);
    } catch (...) {
        server.watched = false;
    }
}

void CUIManagementClient::WatchServer(StartedServer *server)
{
    pollfd fds[2] = {{server->pidFd, POLLIN, 0}, {__watchStop, POLLIN, 0}};
    int rc;
    do {
        rc = poll(fds, 2, -1);
    } while (rc < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(__startedMutex);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
        int exitCode = -1;
        const int reaped = ReapChild(server->pid, server->pidFd, &exitCode);
        if (reaped != 0) {
            server->ended = true;
            server->exitCode = reaped > 0 ? exitCode : -1;
        }
    }
    server->watched = false;
}

/* Whether the started server has ended, with its exit code then; its entry
 * goes. One that is not watched is reaped here if it has ended. */
bool CUIManagementClient::TakeEnded(pid_t pid, int *exitCode)
{
    std::lock_guard<std::mutex> lock(__startedMutex);
    *exitCode = -1;
    for (auto it = __started.begin(); it != __started.end(); ++it) {
        if (it->pid != pid)
            continue;
        if (!it->ended && !it->watched) {
            const int reaped = ReapChild(it->pid, it->pidFd, &it->exitCode);
            it->ended = reaped != 0;
            if (reaped < 0)
                it->exitCode = -1;
        }
        if (!it->ended)
            return false;
        *exitCode = it->exitCode;
        // Its watcher, if any, has done: it set the end last.
        if (it->watcher.joinable())
            it->watcher.join();
        if (it->pidFd >= 0)
            close(it->pidFd);
        __started.erase(it);
        return true;
    }
    return true; // not one of this client's
}

/* Under __startedMutex: lets go of the servers that have ended, but the one
 * whose end is still to be read. */
void CUIManagementClient::DropEndedExcept(pid_t keep)
{
    for (auto it = __started.begin(); it != __started.end();) {
        if (it->pid != keep && !it->ended && !it->watched) {
            int exitCode = -1;
            it->ended = ReapChild(it->pid, it->pidFd, &exitCode) != 0;
        }
        if (it->pid == keep || !it->ended) {
            ++it;
            continue;
        }
        if (it->watcher.joinable())
            it->watcher.join();
        if (it->pidFd >= 0)
            close(it->pidFd);
        it = __started.erase(it);
    }
}

/* The watchers end; servers that have ended by then are reaped, those
 * still serving are left to serve. */
void CUIManagementClient::StopWatching()
{
    std::list<StartedServer> started;
    {
        std::lock_guard<std::mutex> lock(__startedMutex);
        started.splice(started.end(), __started);
        if (__watchStop >= 0) {
            const u64 one = 1;
            (void)!write(__watchStop, &one, sizeof one);
        }
    }
    for (StartedServer &server : started) {
        if (server.watcher.joinable())
            server.watcher.join();
        int exitCode = -1;
        if (!server.ended)
            ReapChild(server.pid, server.pidFd, &exitCode);
        if (server.pidFd >= 0)
            close(server.pidFd);
    }
    if (__watchStop >= 0)
        close(__watchStop);
    __watchStop = -1;
}

/* Whether the server this client started has ended (it is reaped then),
 * and whether it left because another server serves the main session.
 * Only this client's own child is ever waited for: the id a server gives
 * of itself holds in its own pid namespace, where it may be another
 * process's, a child of this application's among them. */
bool CUIManagementClient::StartedServerEnded(bool *leftToAnother)
{
    std::lock_guard<std::recursive_mutex> main(__mainMutex);
    if (leftToAnother)
        *leftToAnother = false;
    if (__uStartedPid == 0)
        return true;
    int exitCode = -1;
    if (!TakeEnded(static_cast<pid_t>(__uStartedPid), &exitCode))
        return false;
    if (leftToAnother)
        *leftToAnother = exitCode == UI_SERVER_EXIT_ANOTHER_SERVES;
    __uStartedPid = 0;
    return true;
}

/* A started server may need long to come up on a loaded machine: it is
 * waited for as long as it lives (up to a bound), and not at all once it
 * has ended without serving (a program that cannot show dialogs does not
 * serve), so that the dialog fails at once with the UI failure code. One
 * that left because another server answered is no failure: that one is
 * connected to, and should it be gone by then (its display went, say), a
 * server is started again. */
bool CUIManagementClient::WaitStartedServer()
{
    const u64 end = KoOsGetTickCount64() + kStartLimitMs;
    for (;;) {
        if (ConnectServer())
            return true;
        if (__bUnreachable.load())
            return false;
        bool leftToAnother = false;
        if (StartedServerEnded(&leftToAnother)) {
            if (ConnectServer())
                return true;
            if (!leftToAnother) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server ended without serving %s",
                        __szSessionName);
                return false;
            }
            if (KoOsGetTickCount64() > end || !StartServer())
                return false;
            continue;
        }
        if (KoOsGetTickCount64() > end)
            return false;
        KoOsSleep(kRetrySleepMs);
    }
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
    const u32 rv = KoCommConnect(&param, kConnectWaitMs, &session);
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
    StartedServerEnded(); // a server of this client's that ended is reaped
    return false;
}

bool CUIManagementClient::EnsureInteraction(u32 id)
{
    if (IsInteractionConnected(id))
        return true;
    if (ConnectServer_New(id)) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CUIManagementClient::CommitUICommand()->Connect UI server, now UI server is "
                "%savailable!",
                "");
        return true;
    }
    // A server that cannot be reached from here is no reason to start one:
    // it would wait for that one as long as it serves.
    if (__bUnreachable.load())
        return false;
    std::lock_guard<std::mutex> start(__startMutex);
    // Another thread may have started the server meanwhile.
    if (ConnectServer_New(id))
        return true;
    if (__bUnreachable.load())
        return false;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CUIManagementClient::CommitUICommand()->Start UI server!");
    StartServer();
    if (!WaitStartedServer())
        return false;
    for (u32 i = 0; i < kRetries; ++i) {
        const bool ok = ConnectServer_New(id);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CUIManagementClient::CommitUICommand()->Connect server(%d time(s) to retry), UI "
                "server is %savailable!",
                static_cast<int>(kRetries - i - 1), ok ? "" : "NOT ");
        if (ok)
            return true;
        if (__bUnreachable.load())
            return false;
        KoOsSleep(kRetrySleepMs);
    }
    return false;
}

bool CUIManagementClient::CommitUICommandByID(u32 id, tagBlkUiParam *block)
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
