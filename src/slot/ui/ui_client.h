/* The UI client's classes: the six-operation interface a dialog is driven
 * through, and the client of the prompt server's sessions behind it. */
#pragma once
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ko/ui_block.h"

/* The operations in their slot order; each answers true when done. */
class IUI {
public:
    virtual bool ShowSync(tagBlkUiParam *block) = 0;
    virtual bool Prepare(tagBlkUiParam *block) = 0;
    virtual bool ShowAsync(tagBlkUiParam *block) = 0;
    virtual bool Wait(tagBlkUiParam *block, u32 u4TimeoutMs) = 0;
    virtual bool Update(tagBlkUiParam *block) = 0;
    virtual bool Terminate(tagBlkUiParam *block) = 0;
    virtual ~IUI() = default;
};

class CUIManagementClient {
public:
    CUIManagementClient() = default;
    virtual ~CUIManagementClient();
    CUIManagementClient(const CUIManagementClient &) = delete;
    CUIManagementClient &operator=(const CUIManagementClient &) = delete;

    bool Initialize(const char *baseName);
    bool StartServer();
    bool ConnectServer();
    bool ConnectServerRetry(u32 n);
    bool ConnectServer_New(u32 id);
    /* Asks the connected server for an interaction session for id and
     * writes its name. The id stays held as a key of the main session
     * (*keyed, null when it could not be held) until ReleaseInteractionKey,
     * which the caller calls once it has connected to the interaction or
     * given up: the server gives the interaction up at once should this
     * process end before it connects. */
    bool AskInteraction(u32 id, char *name, u32 size, void **keyed);
    void ReleaseInteractionKey(void *keyed, u32 id);
    bool IsInteractionConnected(u32 id);
    bool CommintUIInnerCommand_New(BlkUiInnerCommandTag *command);
    bool CommitUICommandByID(u32 id, tagBlkUiParam *block);
    bool DisconnectServer_New(u32 id);

    bool ShowUICommand(tagBlkUiParam *block);
    bool PrepareUICommand(tagBlkUiParam *block);
    bool CommitUICommand(tagBlkUiParam *block);
    bool WaitUICommand(tagBlkUiParam *block);
    bool UpdateUICommand(tagBlkUiParam *block);
    bool TerminateUICommand(tagBlkUiParam *block);

    void Lock() { __tableMutex.lock(); }
    void Unlock() { __tableMutex.unlock(); }
    const char *SessionName() const { return __szSessionName; }

private:
    /* A start being waited for: the process this client forked, which
     * starts the server and holds it until the client lets go. */
    struct StartedServer {
        pid_t pid = 0;         /* 0: none */
        int pidFd = -1;        /* the process's descriptor; -1 without one */
        int letGo = -1;        /* a byte on it lets the server go, or ends it */
        bool answered = false; /* the main session answered since the start */
        /* How far the server got, as its starter says. */
        enum Stage { kLoading, kOpeningDisplay, kSettingUp, kGone };
        Stage stage = kLoading;
        bool overdue = false; /* not up within the bound of a hung program */
        u64 began = 0;        /* the tick of the start */
    };

    bool EnsureInteraction(u32 id);
    bool ExchangeByID(u32 id, tagBlkUiParam *block);
    bool StartedServerEnded(bool *leftToAnother);
    void ReadStartWords(u32 waitMs);
    bool StartAttemptCounts(u32 waitMs);
    void ForgetStarted();
    void LetStartedGo(bool endServer = false);
    bool AwaitStart(u32 *why);
    void *FindSession(u32 id);
    void DropSession(u32 id);

    char __szSessionName[256] = {};
    char __szUiModulePath[256] = {};
    std::map<u32, void *> __mapInteraction;
    std::recursive_mutex __tableMutex;
    /* The main session, the server's pid and the start: the first dialogs
     * of several threads may connect it at once. */
    std::recursive_mutex __mainMutex;
    std::mutex __startMutex; /* one start at a time among this process's threads */
    bool __bInitializeOK = false;
    u32 __uServerPid = 0;
    void *__hMainSession = nullptr;
    /* The server is started by a process of this client's own, which waits
     * for it only while its exit status can tell this client something
     * (until the start is over) and then leaves it to the kernel: a server
     * whose parent has ended is reaped by the system's reaper (init, or the
     * session's subreaper), so it is never a zombie of the application,
     * however long it outlives this library. A thread of this library could
     * not wait for it that long: none may run once the library is unloaded. */
    StartedServer __started;
    /* The last connect found the main session served in another IPC
     * namespace: no server can be reached or started from here. */
    std::atomic<bool> __bUnreachable{false};
};

/* The reason (KO_UI_FAIL_*) the calling thread's dialog failed: cleared
 * when a dialog-driven operation or a window of the token models begins,
 * named where the client knows it; the last one named stands. */
void UiFailureClear();
void UiFailureNote(u32 reason);
u32 UiFailureLast();

/* Session parameters of every UI session: kind 1, the name, 4096 bytes. */
void UiSessionParam(const char *name, struct BlkCommInitParamTag *param);
/* The interaction id of the calling thread. */
u32 UiCurrentThreadId();
