/* The prompt server process: the main session that opens interaction
 * sessions, the table of their services, and the keep-alive watchdog that
 * rebuilds the main session when it stops answering. */
#include <map>
#include <string>

#include "gui_service.h"
#include "ko/runtime.h"
#include "ko/session.h"
#include "ko/slot.h"

namespace {

struct BlkSessionInfoTag {
    std::string name;
    std::shared_ptr<GUIService> service;
};

constexpr u32 kProbeWaitMs = 500;
/* The longest a starting server waits for another one that serves its main
 * session to answer, as long as a client waits for a started server. */
constexpr u64 kServedWaitMs = 60u * 1000u;
constexpr u32 kStopPollMs = 100;
constexpr u32 kPlaceSize = 4096;

std::atomic<void *> m_hServerSession{nullptr};
/* Rounds of the main loop using the main session at this moment. */
std::atomic<u32> g_mainSessionUsers{0};
std::atomic<u32> m_bStopServer{0};
std::mutex g_tableLock;
std::map<u32, BlkSessionInfoTag> m_mapSessionManager;
DialogFactory g_factory = nullptr;
ScreenCheck g_screenCheck = nullptr;
u32 g_keepAliveMs = KO_PROMPT_KEEP_ALIVE_MS;
char g_mainName[128];
/* Where the main session was first served: clients of this server look for
 * it there, and nowhere else. */
char g_mainPlace[kPlaceSize];

void SessionParam(const char *name, BlkCommInitParamTag *param)
{
    KoMemSet(param, 0, sizeof *param);
    param->u4Word1 = 1;
    KoStrCopy(param->szName, sizeof param->szName, name);
    param->u4Capacity = UI_BLOCK_SIZE;
}

extern "C" u32 CreateMainSession(const char *name)
{
    if (!name || !name[0])
        return KO_FAIL(KO_R_BAD_DATA);
    BlkCommInitParamTag param;
    SessionParam(name, &param);
    void *handle = nullptr;
    KO_TRY(KoCommConnectAsServer(&param, &handle));
    m_hServerSession.store(handle);
    return KO_R_OK;
}

/* The main loop's use of the main session for one round: the watchdog does
 * not close a session under it. */
class MainSessionUse {
public:
    MainSessionUse()
    {
        g_mainSessionUsers.fetch_add(1);
        m_session = m_hServerSession.load();
        if (!m_session) // being served again: not in use
            g_mainSessionUsers.fetch_sub(1);
    }
    ~MainSessionUse()
    {
        if (m_session)
            g_mainSessionUsers.fetch_sub(1);
    }
    MainSessionUse(const MainSessionUse &) = delete;
    MainSessionUse &operator=(const MainSessionUse &) = delete;
    void *Session() const { return m_session; }

private:
    void *m_session;
};

/* Takes the main session from the main loop and closes it once the loop's
 * round on it is over: nothing of it is left open in this process when it
 * is served again (an object file still open here would be used again,
 * even one removed meanwhile). */
void CloseMainSession()
{
    void *old = m_hServerSession.exchange(nullptr);
    if (!old)
        return;
    while (g_mainSessionUsers.load() != 0)
        KoOsSleep(1);
    KoCommDisconnect(old);
}

/* Whether the main session is still found where it was first served: its
 * runtime directory (and with it the session's objects) may have been
 * removed, and clients of that directory can then never reach it. */
bool ServedInPlace()
{
    void *session = m_hServerSession.load();
    char place[kPlaceSize] = {};
    EnBool named = 0;
    return session && KoCommGetPlace(session, place, sizeof place, &named) == KO_R_OK && named &&
           KoStrCmp(place, g_mainPlace) == 0;
}

/* One server per main session: a second one started meanwhile leaves. */
bool AnotherServerAnswers(const char *name)
{
    if (!name[0])
        return false;
    BlkCommInitParamTag param;
    SessionParam(name, &param);
    void *probe = nullptr;
    const u32 rv = KoCommConnect(&param, kProbeWaitMs, &probe);
    // One in another IPC namespace never answers here, and holds the
    // session for as long as it runs: nobody here can serve it meanwhile.
    if (rv == KO_R_SESSION_UNREACHABLE) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server of %s runs in another IPC namespace",
                name);
        return true;
    }
    if (rv != KO_R_OK)
        return false;
    KoCommDisconnect(probe);
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server already serves %s", name);
    return true;
}

/* Serves the main session unless another server does. One that still runs
 * but does not answer yet (it is starting, or the machine is loaded, or it
 * is stopped) is waited for until it answers, when this one leaves, or
 * ends, when this one serves: the client that started this one then finds
 * a server either way. KO_R_SESSION_SERVED when this one leaves. */
u32 ServeMainSessionFirst(const char *name)
{
    const u64 end = KoOsGetTickCount64() + kServedWaitMs;
    for (;;) {
        const u32 rv = CreateMainSession(name);
        if (rv != KO_R_SESSION_SERVED)
            return rv;
        // Each probe waits up to its own bound for an answer.
        if (AnotherServerAnswers(name) || KoOsGetTickCount64() > end)
            return rv;
    }
}

/* Serves the main session again; only where it was first served counts,
 * and only while no other server has taken it meanwhile (its clients found
 * this one gone and started another). */
u32 ServeMainSessionAgain(const char *name)
{
    if (AnotherServerAnswers(name))
        return KO_R_SESSION_SERVED;
    KO_TRY(CreateMainSession(name));
    if (ServedInPlace())
        return KO_R_OK;
    CloseMainSession();
    return KO_FAIL(KO_R_OPEN_FAILED);
}

/* The record of a service is removed by its own thread when it ends, unless
 * a later open of the same id replaced it. */
extern "C" void SessionThreadEntry(std::shared_ptr<GUIService> service)
{
    service->run();
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = m_mapSessionManager.find(service->InteractionId());
    if (it != m_mapSessionManager.end() && it->second.service == service)
        m_mapSessionManager.erase(it);
}

extern "C" u32 StartSession(u32 id, u32 clientPid, char *name, u32 size)
{
    // A server that can no longer show dialogs opens no interaction for them.
    if (g_screenCheck && !g_screenCheck()) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server cannot show dialogs any more");
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    }
    char guid[256] = {};
    KO_TRY(KoGenUuid(guid, sizeof guid));
    BlkCommInitParamTag param;
    SessionParam(guid, &param);
    if (KoStrCmp(param.szName, guid) != 0) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "CUiServerExe::StartNewSession()-> szGuid != m_szSessionName!!!, Guid=[%s], "
                "m_szSessionName=[%s]",
                guid, param.szName);
        return KO_FAIL(KO_R_BAD_DATA);
    }
    void *session = nullptr;
    KO_TRY(KoCommConnectAsServer(&param, &session));
    BlkUiServiceParamTag sp{};
    sp.uInteractionID = id;
    KoStrCopy(sp.szSessionName, sizeof sp.szSessionName, guid);
    sp.hSession = session;
    sp.uInteractionID2 = id;
    sp.uClientPid = clientPid;
    // The client holds the interaction's id on the main session until it
    // has connected; one that holds nothing now (an earlier version) is
    // only waited for up to a limit.
    void *main = m_hServerSession.load();
    EnBool keyed = 0;
    if (main && KoCommKeyHeldByOther(main, id, &keyed) == KO_R_OK && keyed)
        sp.hKeySession = main;
    auto service = std::make_shared<GUIService>(sp, g_factory);
    std::lock_guard<std::mutex> lock(g_tableLock);
    try {
        std::thread(SessionThreadEntry, service).detach();
    } catch (...) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "Failed to create service thread. last error = %08x", KoOsGetLastError());
        KoCommDisconnect(session);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    m_mapSessionManager[id] = BlkSessionInfoTag{guid, service};
    KoStrCopy(name, size, guid);
    return KO_R_OK;
}

void StopAllSessions()
{
    for (;;) {
        std::shared_ptr<GUIService> service;
        {
            std::lock_guard<std::mutex> lock(g_tableLock);
            if (m_mapSessionManager.empty())
                return;
            service = m_mapSessionManager.begin()->second.service;
            m_mapSessionManager.erase(m_mapSessionManager.begin());
        }
        service->stop();
    }
}

/* Command 2 leaves the session running: it ends with its client. */
extern "C" u32 FinishSession(u32 uInteractionID) { return KO_R_OK; }

/* Makes sure every period that the main session answers and is still
 * found where it was first served; otherwise it is served again there, and
 * the server ends when that cannot be done (its runtime directory is gone,
 * say): no client could reach it any more. */
extern "C" void ThreadKeepAlive(const char *name)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "ThreadKeepAlive enter, main session name :%s", name);
    while (m_bStopServer.load() == 0) {
        // Only this thread replaces the main session. Its own heartbeat late
        // on a loaded machine says this server is slow, not that its
        // session is broken: the runtime judges it by the mark this process
        // holds while it serves, and the dialogs it shows stay.
        void *main = m_hServerSession.load();
        EnBool served = 0;
        if (!main || KoCommIsConnected(main, &served) != KO_R_OK || !served || !ServedInPlace()) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "ThreadKeepAlive: connect session failed");
            StopAllSessions();
            CloseMainSession();
            if (ServeMainSessionAgain(name) != KO_R_OK) {
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                        "ThreadKeepAlive: create main session failed, Quit!");
                m_bStopServer.store(1);
                return;
            }
        }
        for (u32 waited = 0; waited < g_keepAliveMs && m_bStopServer.load() == 0;
             waited += kStopPollMs)
            KoOsSleep(kStopPollMs);
    }
}

extern "C" u32 ServerThreadEntry()
{
    u32 rv = KO_R_OK;
    u8 request[UI_BLOCK_SIZE];
    BlkUiInnerCommandTag reply{};
    while (m_bStopServer.load() == 0) {
        u32 length = sizeof request;
        MainSessionUse use;
        void *session = use.Session();
        rv = session ? KoCommListen(session, request, &length) : KO_R_UNKNOWN_SESSION;
        if (rv != KO_R_OK) {
            if (!session) // being rebuilt by the watchdog
                KoOsSleep(20);
            continue;
        }
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Receive request: u4ReqDataSize = %08x", length);
        u32 replyLength = sizeof reply;
        const u32 handled = ProcessRequestSer(request, length, &reply, &replyLength);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "ProcessRequestSer: u4Result = %08x", handled);
        const BlkCommNotifyDataTag notify{3, &reply, replyLength};
        rv = KoCommNotify(session, &notify);
        if (rv != KO_R_OK)
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoCommNotify : u4Result = %08x", rv);
    }
    return rv;
}

} // namespace

extern "C" u32 ProcessRequestSer(const void *request, u32 length, void *reply, u32 *replyLength)
{
    BlkUiInnerCommandTag in;
    KoMemSet(&in, 0, sizeof in);
    KoMemCopy(&in, sizeof in, request, length < sizeof in ? length : sizeof in);
    BlkUiInnerCommandTag *out = static_cast<BlkUiInnerCommandTag *>(reply);
    *replyLength = UI_INNER_SIZE;
    u32 rv = KO_R_OK;
    if (in.u4Command == UI_INNER_OPEN) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CUiServerExe: uClientPid = %d, uInteractionID = %08X",
                static_cast<int>(in.uClientPid), in.uInteractionID);
        rv = ko::Guard(__FILE__, __LINE__, [&] {
            return StartSession(in.uInteractionID, in.uClientPid, out->szSessionName,
                                sizeof out->szSessionName);
        });
        out->u4Result = rv == KO_R_OK ? UI_INNER_RESULT_OK : UI_INNER_RESULT_FAILED;
    } else if (in.u4Command == UI_INNER_CLOSE) {
        FinishSession(in.uInteractionID);
        out->u4Result = UI_INNER_RESULT_OK;
    } else {
        out->u4Result = 0;
    }
    out->u4Command = in.u4Command;
    out->uInteractionID = in.uInteractionID;
    out->u4ServerPid = KoOsGetCurrentPid();
    return rv;
}

u32 PromptServeBlock(const void *request, u32 length, void *reply, u32 *replyLength,
                     DialogFactory factory)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        BlkUiServiceParamTag sp{};
        GUIService service(sp, factory);
        return service.ProcessRequestSvc(request, length, reply, replyLength);
    });
}

int PromptServerRun(int argc, char **argv, DialogFactory factory, ScreenCheck screenCheck,
                    u32 keepAliveMs)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "start UI server!");
    g_factory = factory;
    g_screenCheck = screenCheck;
    g_keepAliveMs = keepAliveMs;
    KoCommonLibInit();
    KoStrCopy(g_mainName, sizeof g_mainName, argc > 1 && argv[1] ? argv[1] : "");
    u32 rv = KO_R_OK;
    if (!factory) {
        // Serving without a screen would fail every dialog of every client
        // for as long as it ran: a client with a display would never start
        // a server that works.
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "UI server could not open its display, not started");
        rv = KO_FAIL(KO_R_SLOT_UI_FAILED);
    } else {
        rv = ServeMainSessionFirst(g_mainName);
    }
    if (rv == KO_R_OK) {
        EnBool named = 0;
        rv = KoCommGetPlace(m_hServerSession.load(), g_mainPlace, sizeof g_mainPlace, &named);
    }
    if (rv == KO_R_OK) {
        rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
            std::thread(ThreadKeepAlive, g_mainName).detach();
            return KO_R_OK;
        });
    }
    if (rv == KO_R_OK && ServerThreadEntry() != KO_R_OK) {
        void *old = m_hServerSession.exchange(nullptr);
        if (old)
            KoCommDisconnect(old);
    }
    const u32 released = KoCommonLibRelease();
    if (rv == KO_R_SESSION_SERVED)
        return UI_SERVER_EXIT_ANOTHER_SERVES;
    if (rv == KO_R_SLOT_UI_FAILED)
        return UI_SERVER_EXIT_NO_DISPLAY;
    // Whatever the code (the log has it): a status of its own could be read
    // as one of those above.
    return rv == KO_R_OK && released == KO_R_OK ? UI_SERVER_EXIT_SERVED : UI_SERVER_EXIT_FAILED;
}
