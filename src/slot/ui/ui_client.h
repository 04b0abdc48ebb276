/* The UI client's classes: the six-operation interface a dialog is driven
 * through, and the client of the prompt server's sessions behind it. */
#pragma once
#include <sys/types.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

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
    /* A server this client started, until its end has been read. */
    struct StartedServer {
        pid_t pid = 0;
        int pidFd = -1;       /* the process's descriptor; -1 without one */
        bool watched = false; /* its watcher waits for its end */
        bool ended = false;   /* reaped */
        int exitCode = -1;    /* of an ended one; -1: killed, or reaped elsewhere */
        std::thread watcher;
    };

    bool EnsureInteraction(u32 id);
    bool StartedServerEnded(bool *leftToAnother = nullptr);
    void WatchStarted(pid_t pid);
    void WatchServer(StartedServer *server);
    bool TakeEnded(pid_t pid, int *exitCode);
    void DropEndedExcept(pid_t keep);
    void StopWatching();
    bool WaitStartedServer();
    void *FindSession(u32 id);
    void DropSession(u32 id);

    char __szSessionName[256] = {};
    char __szUiModulePath[256] = {};
    std::map<u32, void *> __mapInteraction;
    std::recursive_mutex __tableMutex;
    /* The main session and the server's pid: the first dialogs of several
     * threads may connect it at once. */
    std::recursive_mutex __mainMutex;
    std::mutex __startMutex; /* one start at a time among this process's threads */
    bool __bInitializeOK = false;
    u32 __uServerPid = 0;
    u32 __uStartedPid = 0; /* the server this client forked last, until its end is read */
    void *__hMainSession = nullptr;
    /* Every server this client started is reaped the moment it ends, by a
     * thread that waits for that one process only: a zombie would stay
     * otherwise until this client's next call, and a wait for any child
     * would take statuses the application waits for. */
    std::list<StartedServer> __started;
    std::mutex __startedMutex;
    int __watchStop = -1; /* readable once the watchers are to end */
    /* The last connect found the main session served in another IPC
     * namespace: no server can be reached or started from here. */
    std::atomic<bool> __bUnreachable{false};
};

/* Session parameters of every UI session: kind 1, the name, 4096 bytes. */
void UiSessionParam(const char *name, struct BlkCommInitParamTag *param);
/* The interaction id of the calling thread. */
u32 UiCurrentThreadId();
