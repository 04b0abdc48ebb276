// Shared-memory sessions: a segment (header + payload area), a mutex that
// serialises the commits of all clients, and request, response and connected
// events. A server proves it is alive by setting the connected event every
// 10 ms from a heartbeat thread, and that it still runs (when slow) by the
// mark it holds on the segment's file while it serves: a client once
// connected takes a missing heartbeat for a slow server while the mark
// stays, up to the limit of a silent one.
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ipc_internal.h"
#include "ko/fork.h"
#include "ko/ipc.h"
#include "linux_ipc.h"
#include "ko/runtime.h"
#include "ko/session.h"

// The leak checker's, where the process has one (a sanitized build of this
// library or of the application that loads it).
extern "C" void __lsan_ignore_object(const void *p) __attribute__((weak));

namespace {

constexpr u32 kAliveWaitMs = 500;
constexpr u32 kResponseWaitMs = 500;
constexpr u32 kListenWaitMs = 20;
constexpr u32 kHeartbeatMs = 10;
// How long a client waits for the segment to read who serves it.
constexpr u32 kJudgeLockMs = 10;
constexpr u32 kNameSize = 260;

struct BlkCommShmInfoTag {
    void *pShm;
    void *pMutex;
    void *pRequest;
    void *pResponse;
    char szName[kNameSize];
    void *pConnected;
    u32 u4IsServer;
    BlkThreadTag *pHeartbeat; // servers only
    u64 u8Beat;               // servers only: tick of the heartbeat's last beat
};

void DestroyRecord(BlkCommShmInfoTag *record);

// A record lives while a connection or a running call holds it: the last
// holder closes its objects.
using RecordRef = std::shared_ptr<BlkCommShmInfoTag>;

RecordRef Own(BlkCommShmInfoTag *record) { return RecordRef(record, DestroyRecord); }

// What one connect (or the serving) holds of a session. The clients of a
// session in this copy share its record, each through a connection of its
// own, so that a disconnect ends only what its connect opened: its handle,
// and the session's objects with the last.
struct Connection {
    RecordRef record;
    void *handle = nullptr;
    u32 u4Closing = 0; // disconnected: calls still running on it give up
    u64 u8Heard = 0;   // tick of the server's last heartbeat seen on it
};
using ConnectionRef = std::shared_ptr<Connection>;

// A handle: a number never given before in the process, by this copy of
// the runtime or any other, loaded now or unloaded before (a copy loaded
// again lands at the same address with the same state, so nothing a copy
// keeps can tell its handles from an earlier load's). It is the monotonic
// clock's millisecond at the making, beside the id of the thread that made
// it, and the top bit, which no address in the process has. Two threads
// alive at once have two ids, and the maker waits here until the clock has
// passed its millisecond, so no thread with that id (itself, or a later
// one given the id again) makes another in it. The clock never goes back
// and takes 69 years to run through its 41 bits; a thread id is below 2^22,
// the system's limit.
constexpr unsigned kThreadBits = 22;
constexpr unsigned kClockBits = 41;
static_assert(1 + kClockBits + kThreadBits == sizeof(uintptr_t) * 8, "a handle is a word");
constexpr uintptr_t kHandleMark = uintptr_t(1) << (kClockBits + kThreadBits);

void *NewHandle()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const u64 ms = static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
    const u64 thread = static_cast<u64>(syscall(SYS_gettid)) & ((u64(1) << kThreadBits) - 1);
    // Not cut short by a cancellation: the thread's id could then be given
    // to another within the same millisecond.
    int cancel = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    const timespec passed = {static_cast<time_t>((ms + 1) / 1000),
                             static_cast<long>((ms + 1) % 1000 * 1000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &passed, nullptr) == EINTR) {
    }
    pthread_setcancelstate(cancel, nullptr);
    const u64 clock = ms & ((u64(1) << kClockBits) - 1);
    return reinterpret_cast<void *>(kHandleMark | (clock << kThreadBits) | thread);
}

// The session table: handle -> connection. An old handle, or one made up,
// never finds a connection that is not its own. A connection lives while
// the table or a running call holds it: a disconnect from another thread
// takes it out of the table. Every look-up hands out a reference taken
// under the table lock.
class CCommShmSessionRecord {
public:
    ConnectionRef Find(void *handle)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_connections.find(handle);
        return it == m_connections.end() ? nullptr : it->second;
    }

    RecordRef FindRecord(void *handle)
    {
        const ConnectionRef connection = Find(handle);
        return connection ? connection->record : nullptr;
    }

    ConnectionRef FindByName(const char *name)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto &entry : m_connections)
            if (strcmp(entry.second->record->szName, name) == 0)
                return entry.second;
        return nullptr;
    }

    // The connection under a handle of its own, which it is given here.
    bool Insert(const ConnectionRef &connection)
    {
        void *const handle = NewHandle(); // made before the lock: its making waits
        std::lock_guard<std::mutex> lock(m_lock);
        try {
            m_connections.emplace(handle, connection);
        } catch (...) {
            return false;
        }
        connection->handle = handle;
        return true;
    }

    // Whether the connection is still in the table (not disconnected meanwhile).
    bool Holds(void *handle)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connections.count(handle) != 0;
    }

    // Takes the connection out of the table and hands it to the caller.
    ConnectionRef Take(void *handle)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ConnectionRef connection;
        auto it = m_connections.find(handle);
        if (it != m_connections.end()) {
            connection = std::move(it->second);
            m_connections.erase(it);
        }
        return connection;
    }

    // Forgets every connection without closing anything (unload: the
    // heartbeat threads of served sessions are not waited for at process
    // exit). What is kept is kept on purpose, and the leak checker of an
    // application's sanitized run is told so.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto &entry : m_connections) {
            auto *kept = new (std::nothrow) ConnectionRef(std::move(entry.second));
            if (kept && __lsan_ignore_object)
                __lsan_ignore_object(kept);
        }
        m_connections.clear();
    }

    // In a forked child: the parent's sessions stay the parent's. Their
    // events count the parent as their user and their locks are the
    // parent's; the child connects anew under the same names.
    void ForgetParents()
    {
        ko::Renew(m_lock);
        ko::Renew(m_connections);
    }

private:
    std::mutex m_lock;
    std::map<void *, ConnectionRef> m_connections;
};

// The documented fields of the header, which each request and response
// writes; the server's identity behind them stays.
constexpr u32 kHeaderFieldsSize = offsetof(BlkShmCommHeaderTag, u4ServerPid);

// Who serves the session, as the header holds it: for whoever reads it.
// Whether that process still serves is the mark's to tell: a process id
// and start time read in /proc hold only within one pid and time namespace,
// and the session is shared across them.
struct ServerIdentity {
    u32 u4Pid;
    u32 u4PidNs;
    u64 u8Start;
    u32 u4TimeNs;
    u32 u4IpcNs;
};
static_assert(sizeof(ServerIdentity) ==
                  offsetof(BlkShmCommHeaderTag, u4ServerIpcNs) + sizeof(u32) - kHeaderFieldsSize,
              "the identity fields of the header");

ServerIdentity OwnIdentity()
{
    ServerIdentity own = {static_cast<u32>(getpid()), KoIpcPidNamespace(), 0, KoIpcTimeNamespace(),
                          KoIpcIpcNamespace()};
    KoIpcProcessStart(0, &own.u8Start);
    return own;
}

bool SameProcess(const ServerIdentity &a, const ServerIdentity &b)
{
    return a.u4Pid == b.u4Pid && a.u4PidNs == b.u4PidNs && a.u8Start == b.u8Start &&
           a.u4TimeNs == b.u4TimeNs;
}

// Makes this process the session's server, unless another process that
// still runs serves it: two servers would each take some of the requests,
// and a client's dialog would go to whichever listened first. The one
// serving holds the segment's mark for as long as it serves; the system
// drops it when that process ends, and keeps it while it is only stopped,
// in whichever pid namespace it runs.
u32 ClaimServing(void *shm)
{
    KO_TRY(KoShareMemLock(shm));
    EnBool taken = 0;
    u32 rc = UnixShmTakeMark(shm, &taken);
    if (rc == KO_R_OK && !taken) {
        rc = KO_R_SESSION_SERVED;
    } else if (rc == KO_R_OK) {
        const ServerIdentity own = OwnIdentity();
        rc = UnixShmWrite(shm, kHeaderFieldsSize, &own, sizeof(own));
        if (rc != KO_R_OK)
            UnixShmDropMark(shm);
    }
    KoShareMemUnlock(shm);
    return rc;
}

// No longer serving: the identity goes (unless another process's is there)
// and then the mark, so that the next server's claim finds neither.
void StopServing(void *shm)
{
    const bool locked = KoShareMemLock(shm) == KO_R_OK;
    if (locked) {
        ServerIdentity now = {};
        if (UnixShmRead(shm, kHeaderFieldsSize, &now, sizeof(now)) == KO_R_OK &&
            SameProcess(now, OwnIdentity())) {
            const ServerIdentity none = {};
            UnixShmWrite(shm, kHeaderFieldsSize, &none, sizeof(none));
        }
    }
    UnixShmDropMark(shm);
    if (locked)
        KoShareMemUnlock(shm);
}

// What a client can tell of the process that serves its session (for this
// process's own serving: Gone once another has taken it).
enum class Server { Runs, Gone, Unreachable };

// A server whose process still runs is only slow, not gone: a loaded
// machine may leave its heartbeat unscheduled for longer than one alive test
// while the user is still answering a dialog. Only the serving process holds
// the mark, so no client, whichever made the session or sent the last
// request, is ever taken for it; this process's own serving does not show
// in the mark, but in the record: it serves while no other process has
// taken the mark (the system dropped this one's when a descriptor of the
// file was closed here). What cannot be told is taken as running.
// One that runs in another IPC namespace cannot be reached: the events it
// sets and waits for are that namespace's. Where either namespace is
// unknown, nothing is judged by them.
Server JudgeServer(BlkCommShmInfoTag *record)
{
    EnBool marked = 0;
    if (record->u4IsServer)
        return UnixShmMarkedByOther(record->pShm, &marked) == KO_R_OK && marked ? Server::Gone
                                                                                : Server::Runs;
    if (UnixShmMarkedByOther(record->pShm, &marked) != KO_R_OK)
        return Server::Runs;
    if (!marked)
        return Server::Gone;
    const u32 own = KoIpcIpcNamespace();
    // The claim's mark and identity are read together, as they are written;
    // a server stopped while it holds the segment is not waited for here.
    if (own == 0 || UnixShmLock(record->pShm, kJudgeLockMs) != KO_R_OK)
        return Server::Runs;
    ServerIdentity serving = {};
    const bool elsewhere =
        UnixShmMarkedByOther(record->pShm, &marked) == KO_R_OK && marked &&
        UnixShmRead(record->pShm, kHeaderFieldsSize, &serving, sizeof(serving)) == KO_R_OK &&
        serving.u4IpcNs != 0 && serving.u4IpcNs != own;
    UnixShmUnlock(record->pShm);
    return elsewhere ? Server::Unreachable : Server::Runs;
}

u32 UnreachableServer(const BlkCommShmInfoTag *record)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "session %s is served in another IPC namespace, which cannot be reached from here",
            record->szName);
    return KO_FAIL(KO_R_SESSION_UNREACHABLE);
}

u32 HeartbeatThreadProc(void *argument)
{
    BlkCommShmInfoTag *record = static_cast<BlkCommShmInfoTag *>(argument);
    // Told apart from the process's other threads by its name (ps -L, a
    // debugger), should it be seen stalled.
    pthread_setname_np(pthread_self(), "ko-heartbeat");
    for (;;) {
        const u32 rc = KoEventSet(record->pConnected);
        if (rc != KO_R_OK)
            return rc;
        // The server's own judgement of its session goes by it.
        __atomic_store_n(&record->u8Beat, KoOsGetTickCount64(), __ATOMIC_RELAXED);
        // A cancellation point, and the orderly stop that KoThreadEnd asks for.
        BlkThreadTag *self = __atomic_load_n(&record->pHeartbeat, __ATOMIC_ACQUIRE);
        if (KoThreadShouldExit(self))
            return 0;
        KoOsSleep(kHeartbeatMs);
    }
}

class CKoShmCommunication {
public:
    ~CKoShmCommunication() { m_table.Clear(); }
    void ForgetParents() { m_table.ForgetParents(); }

    u32 StartAsServer(const BlkCommInitParamTag *param, void **handle);
    u32 Connect(const BlkCommInitParamTag *param, u32 timeout, void **handle);
    u32 IsConnected(void *handle, EnBool *connected);
    u32 UsedByOther(void *handle, EnBool *used);
    u32 HoldKey(void *handle, u32 key, EnBool hold);
    u32 KeyHeldByOther(void *handle, u32 key, EnBool *held);
    u32 Request(void *handle, const void *request, u32 length, void *response, u32 size);
    u32 Listen(void *handle, void *buffer, u32 *length);
    u32 Notify(void *handle, const BlkCommNotifyDataTag *notify);
    u32 WaitForSingleSignal(void *handle, u32 timeout, void *buffer, u32 size);
    u32 Disconnect(void *handle);
    u32 GetPlace(void *handle, char *path, u32 size, EnBool *named);

private:
    static u32 GenerateRecord(const BlkCommInitParamTag *param, RecordRef *record, u32 isServer);
    static u32 AliveTest(BlkCommShmInfoTag *record, EnBool *connected);
    static u32 AwaitHeartbeat(BlkCommShmInfoTag *record, u32 timeout);
    static u32 ReadResponse(BlkCommShmInfoTag *record, void *buffer, u32 size);
    static u32 InnerNotify(BlkCommShmInfoTag *record, u32 signal, const void *data, u32 length);

    CCommShmSessionRecord m_table;
};

u32 OpenOrCreateMutex(const std::string &name, void **handle)
{
    if (KoMutexOpen(name.c_str(), handle) == KO_R_OK)
        return KO_R_OK;
    return KoMutexCreate(name.c_str(), handle);
}

u32 OpenOrCreateEvent(const std::string &name, void **handle)
{
    if (KoEventOpen(name.c_str(), handle) == KO_R_OK)
        return KO_R_OK;
    return KoEventCreate(name.c_str(), handle);
}

u32 CKoShmCommunication::GenerateRecord(const BlkCommInitParamTag *param, RecordRef *record,
                                        u32 isServer)
{
    if (!param || !record)
        return KO_FAIL(KO_R_INVALID_ARG);
    const size_t nameLen = strnlen(param->szName, kNameSize);
    if (nameLen == 0 || nameLen == kNameSize)
        return KO_FAIL(KO_R_BAD_DATA);
    if (param->u4Capacity > 0xFFFFFFFFu - KO_COMM_HEADER_SIZE)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkCommShmInfoTag *rec = nullptr;
    if (KoMemAlloc(&rec, nullptr, sizeof(*rec)) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);

    const std::string name(param->szName, nameLen);
    u32 rc = KoShareMemOpen(name.c_str(), param->u4Capacity + KO_COMM_HEADER_SIZE, &rec->pShm);
    if (rc != KO_R_OK) {
        KoMemFree(&rec);
        return rc;
    }
    const std::string responseName = name + "_Event_Response";
    rc = OpenOrCreateMutex(name + "_Mutex_Communication", &rec->pMutex);
    if (rc == KO_R_OK)
        rc = OpenOrCreateEvent(name + "_Event_Request", &rec->pRequest);
    if (rc == KO_R_OK)
        rc = OpenOrCreateEvent(responseName, &rec->pResponse);
    if (rc == KO_R_OK)
        rc = OpenOrCreateEvent(responseName + "_Event_Connected", &rec->pConnected);
    if (rc != KO_R_OK) {
        DestroyRecord(rec);
        return rc;
    }
    KoStrCopy(rec->szName, sizeof(rec->szName), name.c_str());
    rec->u4IsServer = isServer;
    try {
        *record = Own(rec);
    } catch (...) {
        DestroyRecord(rec); // the reference could not be made
        throw;
    }
    return KO_R_OK;
}

void DestroyRecord(BlkCommShmInfoTag *record)
{
    if (!record)
        return;
    // The heartbeat sets the connected event: it ends before that closes.
    if (record->pHeartbeat)
        KoThreadEnd(record->pHeartbeat);
    record->pHeartbeat = nullptr;
    if (record->pShm)
        KoShareMemClose(record->pShm);
    if (record->pRequest)
        KoEventClose(record->pRequest);
    if (record->pResponse)
        KoEventClose(record->pResponse);
    if (record->pConnected)
        KoEventClose(record->pConnected);
    if (record->pMutex)
        KoMutexDestroy(record->pMutex);
    memset(record, 0, sizeof(*record));
    KoMemFree(&record);
}

u32 CKoShmCommunication::StartAsServer(const BlkCommInitParamTag *param, void **handle)
{
    if (!param || !handle)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (const ConnectionRef existing = m_table.FindByName(param->szName)) {
        *handle = existing->handle;
        return KO_R_OK;
    }
    const ConnectionRef serving = std::make_shared<Connection>();
    KO_TRY(GenerateRecord(param, &serving->record, 1));
    BlkCommShmInfoTag *record = serving->record.get();
    // Known before the first heartbeat shows a server.
    const u32 claimed = ClaimServing(record->pShm);
    if (claimed == KO_R_SESSION_SERVED)
        return claimed; // an answer for the caller, not a failure to log
    KO_TRY(claimed);
    if (!m_table.Insert(serving)) {
        StopServing(record->pShm);
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    }
    record->u8Beat = KoOsGetTickCount64(); // before the first beat: the start of serving
    u32 rc = KoThreadBegin(HeartbeatThreadProc, record, &record->pHeartbeat);
    if (rc == KO_R_OK && !m_table.Holds(serving->handle))
        rc = KO_R_UNKNOWN_SESSION;
    if (rc != KO_R_OK) {
        m_table.Take(serving->handle);
        StopServing(record->pShm);
        return KO_FAIL(rc);
    }
    *handle = serving->handle;
    return KO_R_OK;
}

u32 CKoShmCommunication::Connect(const BlkCommInitParamTag *param, u32 timeout, void **handle)
{
    if (!param || !handle)
        return KO_FAIL(KO_R_INVALID_ARG);
    const ConnectionRef found = m_table.FindByName(param->szName);
    // A session this copy serves is only waited on, for its own heartbeat (a
    // server testing itself), and answered with the serving handle.
    const bool served = found && found->record->u4IsServer;
    const ConnectionRef connection = served ? found : std::make_shared<Connection>();
    if (!found)
        KO_TRY(GenerateRecord(param, &connection->record, 0));
    else if (!served)
        connection->record = found->record;
    BlkCommShmInfoTag *record = connection->record.get();
    // A server that cannot be reached is told at once, not waited for.
    if (JudgeServer(record) == Server::Unreachable)
        return UnreachableServer(record);
    const u32 waited = AwaitHeartbeat(record, timeout);
    if (waited != KO_R_OK) {
        // One in another IPC namespace may have claimed the session meanwhile.
        if (waited == KO_R_TIMEOUT && JudgeServer(record) == Server::Unreachable)
            return UnreachableServer(record);
        return KO_FAIL(waited);
    }
    if (!served) {
        connection->u8Heard = KoOsGetTickCount64();
        if (!m_table.Insert(connection))
            return KO_FAIL(KO_R_UNKNOWN_SESSION);
    }
    *handle = connection->handle;
    return KO_R_OK;
}

// The heartbeat a connect waits for, in slices of one alive test: a long
// wait (for a session a server has just named, on a loaded machine) ends
// early once the server that held the session at its start has gone, or
// the library has ended.
u32 CKoShmCommunication::AwaitHeartbeat(BlkCommShmInfoTag *record, u32 timeout)
{
    KoEventReset(record->pConnected);
    if (timeout <= kAliveWaitMs || timeout == KO_WAIT_INFINITE)
        return KoEventWait(record->pConnected, timeout);
    EnBool marked = 0;
    const bool servedAtStart =
        UnixShmMarkedByOther(record->pShm, &marked) == KO_R_OK && marked != 0;
    const u64 end = KoOsGetTickCount64() + timeout;
    for (;;) {
        const u64 now = KoOsGetTickCount64();
        const u64 left = end > now ? end - now : 0;
        const u32 rc = KoEventWait(record->pConnected,
                                   static_cast<u32>(left < kAliveWaitMs ? left : kAliveWaitMs));
        if (rc != KO_R_TIMEOUT || left <= kAliveWaitMs || KoCommonLibEnded() ||
            (servedAtStart && JudgeServer(record) == Server::Gone))
            return rc;
    }
}

u32 CKoShmCommunication::AliveTest(BlkCommShmInfoTag *record, EnBool *connected)
{
    *connected = 0;
    KoEventReset(record->pConnected);
    const u32 rc = KoEventWait(record->pConnected, kAliveWaitMs);
    if (rc == KO_R_OK)
        *connected = 1;
    return rc;
}

// A heartbeat within the alive test, or, without one, a server that still
// holds its mark and was heard within the silent limit: on a loaded machine
// its heartbeat may go unscheduled for longer than one test, and a client
// that then dropped its session would take the server for gone and start
// another beside it. Judged as a commit judges it. The server judges its
// own session alike, by its heartbeat's last beat: its self-tests would
// otherwise end the dialogs a person is at whenever its heartbeat is late.
u32 CKoShmCommunication::IsConnected(void *handle, EnBool *connected)
{
    const ConnectionRef connection = m_table.Find(handle);
    if (!connection)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    if (!connected)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkCommShmInfoTag *record = connection->record.get();
    *connected = 0;
    // Served here no more: a heartbeat now heard is the other server's.
    if (record->u4IsServer && JudgeServer(record) == Server::Gone)
        return KO_R_SESSION_SERVED;
    // Not alive is an answer here, not a failure to log.
    const u32 rc = AliveTest(record, connected);
    if (*connected) {
        __atomic_store_n(&connection->u8Heard, KoOsGetTickCount64(), __ATOMIC_RELAXED);
        return rc;
    }
    // Read before the clock: a beat meanwhile is not taken for one to come.
    const u64 heard = __atomic_load_n(record->u4IsServer ? &record->u8Beat : &connection->u8Heard,
                                      __ATOMIC_RELAXED);
    const u64 silent = KoOsGetTickCount64() - heard;
    if (heard != 0 && silent <= KO_COMM_SILENT_LIMIT_MS && JudgeServer(record) == Server::Runs) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "session %s: no heartbeat for %llu ms, its server still serves it", record->szName,
                static_cast<unsigned long long>(silent));
        *connected = 1;
        return KO_R_OK;
    }
    return rc;
}

// Another process has the session's segment open: the system keeps that
// known while the process runs, stopped or not, in whichever pid namespace,
// and forgets it when the process ends.
u32 CKoShmCommunication::UsedByOther(void *handle, EnBool *used)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    if (!used)
        return KO_FAIL(KO_R_INVALID_ARG);
    return UnixShmUsedByOther(record->pShm, used);
}

u32 CKoShmCommunication::HoldKey(void *handle, u32 key, EnBool hold)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    return UnixShmHoldKey(record->pShm, key, hold);
}

u32 CKoShmCommunication::KeyHeldByOther(void *handle, u32 key, EnBool *held)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    if (!held)
        return KO_FAIL(KO_R_INVALID_ARG);
    return UnixShmKeyHeldByOther(record->pShm, key, held);
}

// Reads the answer that the header describes, under the segment lock.
u32 CKoShmCommunication::ReadResponse(BlkCommShmInfoTag *record, void *buffer, u32 size)
{
    KO_TRY(KoShareMemLock(record->pShm));
    BlkShmCommHeaderTag header;
    u32 rc = UnixShmRead(record->pShm, 0, &header, kHeaderFieldsSize);
    if (rc == KO_R_OK) {
        if (header.u4Length != 0 && header.u4Offset == 0) {
            // The server's answer did not fit the session: nothing arrived.
            rc = KO_R_TOO_SMALL;
        } else if (header.u4Length > size) {
            rc = KO_R_BUFFER_TOO_SMALL;
        } else if (header.u4Length != 0) {
            rc = UnixShmRead(record->pShm, header.u4Offset, buffer, header.u4Length);
        }
    }
    KoShareMemUnlock(record->pShm);
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

u32 CKoShmCommunication::Request(void *handle, const void *request, u32 length, void *response,
                                 u32 size)
{
    if (!request)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Held for the whole commit: a disconnect from another thread meanwhile
    // makes the commit give up, and the objects close when it has.
    const ConnectionRef connection = m_table.Find(handle);
    if (!connection)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    const RecordRef &record = connection->record;
    u32 segment = 0;
    KO_TRY(KoShareMemGetSize(record->pShm, &segment));
    if (static_cast<u64>(length) + KO_COMM_HEADER_SIZE > segment)
        return KO_FAIL(KO_R_TOO_SMALL);

    // Requests of all clients and threads on one session go one at a time.
    KO_TRY(KoMutexWait(record->pMutex, KO_WAIT_INFINITE));

    BlkShmCommHeaderTag header;
    memset(&header, 0, sizeof(header));
    header.u4Kind = 0;
    header.u4ReplyMode = 2;
    header.u4Length = length;
    header.u4Offset = KO_COMM_HEADER_SIZE;
    u32 rc = KoShareMemLock(record->pShm);
    if (rc == KO_R_OK) {
        rc = UnixShmWrite(record->pShm, 0, &header, kHeaderFieldsSize);
        if (rc == KO_R_OK && length)
            rc = UnixShmWrite(record->pShm, KO_COMM_HEADER_SIZE, request, length);
        KoShareMemUnlock(record->pShm);
    }
    if (rc == KO_R_OK) {
        KoEventReset(record->pResponse);
        rc = KoEventSet(record->pRequest);
    }
    u64 lastAlive = KoOsGetTickCount64();
    while (rc == KO_R_OK) {
        EnBool alive = 0;
        AliveTest(record.get(), &alive);
        const u64 now = KoOsGetTickCount64();
        if (alive) {
            lastAlive = now;
            __atomic_store_n(&connection->u8Heard, now, __ATOMIC_RELAXED);
        }
        const Server server = alive ? Server::Runs : JudgeServer(record.get());
        if (server == Server::Unreachable) {
            // Its server ended, and one this process cannot reach took over.
            rc = KO_R_SESSION_UNREACHABLE;
            break;
        }
        const bool gone =
            server == Server::Gone || (!alive && now - lastAlive > KO_COMM_SILENT_LIMIT_MS);
        // An exiting process lets a commit go at its end mark (a dialog the
        // user has not answered): the call returns before the exit goes on,
        // and the server ends the dialog with this process.
        if (gone || __atomic_load_n(&connection->u4Closing, __ATOMIC_ACQUIRE) ||
            KoCommonLibEnded()) {
            rc = KO_R_UNKNOWN_SESSION;
            break;
        }
        // No overall time-out while the server's heartbeat goes on.
        if (KoEventWait(record->pResponse, kResponseWaitMs) != KO_R_OK)
            continue;
        if (response)
            rc = ReadResponse(record.get(), response, size);
        break;
    }
    KoMutexRelease(record->pMutex);
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

u32 CKoShmCommunication::Listen(void *handle, void *buffer, u32 *length)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    if (!length)
        return KO_FAIL(KO_R_INVALID_ARG);
    // No request within the listening slice is the usual outcome of a
    // server's polling loop, not a failure to log.
    u32 rc = KoEventWait(record->pRequest, kListenWaitMs);
    if (rc != KO_R_OK)
        return rc;
    KoEventReset(record->pRequest);
    KO_TRY(KoShareMemLock(record->pShm));
    BlkShmCommHeaderTag header;
    rc = UnixShmRead(record->pShm, 0, &header, kHeaderFieldsSize);
    if (rc == KO_R_OK) {
        if (header.u4Length != 0 && header.u4Length > *length) {
            *length = header.u4Length;
            rc = KO_R_BUFFER_TOO_SMALL;
        } else {
            if (header.u4Length != 0)
                rc = UnixShmRead(record->pShm, KO_COMM_HEADER_SIZE, buffer, header.u4Length);
            if (rc == KO_R_OK)
                *length = header.u4Length;
        }
    }
    KoShareMemUnlock(record->pShm);
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

u32 CKoShmCommunication::InnerNotify(BlkCommShmInfoTag *record, u32 signal, const void *data,
                                     u32 length)
{
    u32 segment = 0;
    KO_TRY(KoShareMemGetSize(record->pShm, &segment));
    BlkShmCommHeaderTag header;
    memset(&header, 0, sizeof(header));
    header.u4Kind = 1;
    header.u4Signal = signal;
    KO_TRY(KoShareMemLock(record->pShm));
    u32 rc = KO_R_OK;
    if (data && length) {
        if (static_cast<u64>(length) + KO_COMM_HEADER_SIZE > segment) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "CKoShmCommunication::InnerNotify()->data size too big!");
            // The length without a payload offset tells the client that the
            // answer did not fit, so that it does not take it as empty.
            header.u4Length = length;
            header.u4Offset = 0;
        } else {
            rc = UnixShmWrite(record->pShm, KO_COMM_HEADER_SIZE, data, length);
            header.u4Length = length;
            header.u4Offset = KO_COMM_HEADER_SIZE;
        }
    }
    if (rc == KO_R_OK)
        rc = UnixShmWrite(record->pShm, 0, &header, kHeaderFieldsSize);
    KoShareMemUnlock(record->pShm);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    KO_TRY(KoEventSet(record->pResponse));
    return KO_R_OK;
}

u32 CKoShmCommunication::Notify(void *handle, const BlkCommNotifyDataTag *notify)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    if (!notify)
        return KO_FAIL(KO_R_INVALID_ARG);
    return InnerNotify(record.get(), notify->u4Signal, notify->pData, notify->u4Length);
}

u32 CKoShmCommunication::WaitForSingleSignal(void *handle, u32 timeout, void *buffer, u32 size)
{
    const ConnectionRef connection = m_table.Find(handle);
    if (!connection)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    const RecordRef &record = connection->record;
    const u64 start = KoOsGetTickCount64();
    for (;;) {
        if (__atomic_load_n(&connection->u4Closing, __ATOMIC_ACQUIRE))
            return KO_FAIL(KO_R_UNKNOWN_SESSION);
        if (KoEventWait(record->pResponse, kHeartbeatMs) == KO_R_OK)
            break;
        if (timeout != KO_WAIT_INFINITE && KoOsGetTickCount64() - start >= timeout)
            return KO_FAIL(KO_R_TIMEOUT);
    }
    KoEventReset(record->pResponse);
    return buffer ? ReadResponse(record.get(), buffer, size) : KO_R_OK;
}

u32 CKoShmCommunication::Disconnect(void *handle)
{
    const ConnectionRef connection = m_table.Take(handle);
    if (!connection)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    __atomic_store_n(&connection->u4Closing, 1u, __ATOMIC_RELEASE);
    // A server (whose one connection this is) stops proving it is alive at
    // once; calls still running on the handle see that and give up, and the
    // last holder of the record closes its objects (here, when none runs
    // and no other connect holds it).
    BlkCommShmInfoTag *record = connection->record.get();
    if (record->u4IsServer && record->pHeartbeat) {
        KoThreadEnd(record->pHeartbeat); // returns once the thread has ended
        __atomic_store_n(&record->pHeartbeat, static_cast<BlkThreadTag *>(nullptr),
                         __ATOMIC_RELEASE);
        // No longer serving: clients give it up at their next alive test.
        StopServing(record->pShm);
    }
    return KO_R_OK;
}

u32 CKoShmCommunication::GetPlace(void *handle, char *path, u32 size, EnBool *named)
{
    RecordRef record = m_table.FindRecord(handle);
    if (!record)
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    return UnixShmGetPlace(record->pShm, path, size, named);
}

CKoShmCommunication gs_objShmComm;

[[maybe_unused]] const bool gs_forkHandled = ko::AtForkChild([] { gs_objShmComm.ForgetParents(); });

} // namespace

extern "C" {

KO_API u32 KoCommConnectAsServer(const BlkCommInitParamTag *param, void **handle)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.StartAsServer(param, handle); });
}

KO_API u32 KoCommConnect(const BlkCommInitParamTag *param, u32 timeout, void **handle)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.Connect(param, timeout, handle); });
}

KO_API u32 KoCommIsConnected(void *handle, EnBool *connected)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.IsConnected(handle, connected); });
}

KO_API u32 KoCommUsedByOther(void *handle, EnBool *used)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return gs_objShmComm.UsedByOther(handle, used); });
}

KO_API u32 KoCommHoldKey(void *handle, u32 key)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return gs_objShmComm.HoldKey(handle, key, 1); });
}

KO_API u32 KoCommReleaseKey(void *handle, u32 key)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return gs_objShmComm.HoldKey(handle, key, 0); });
}

KO_API u32 KoCommKeyHeldByOther(void *handle, u32 key, EnBool *held)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.KeyHeldByOther(handle, key, held); });
}

KO_API u32 KoCommCommit(void *handle, const void *request, u32 length, void *response, u32 size)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return gs_objShmComm.Request(handle, request, length, response, size);
    });
}

KO_API u32 KoCommListen(void *handle, void *buffer, u32 *length)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.Listen(handle, buffer, length); });
}

KO_API u32 KoCommNotify(void *handle, const BlkCommNotifyDataTag *notify)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return gs_objShmComm.Notify(handle, notify); });
}

KO_API u32 KoCommWaitForSignal(void *handle, u32 signal, u32 timeout, void *buffer, u32 size)
{
    (void)signal; // not used
    return ko::Guard(__FILE__, __LINE__, [&] {
        return gs_objShmComm.WaitForSingleSignal(handle, timeout, buffer, size);
    });
}

KO_API u32 KoCommDisconnect(void *handle)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return gs_objShmComm.Disconnect(handle); });
}

KO_API u32 KoCommGetPlace(void *handle, char *path, u32 size, EnBool *named)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return gs_objShmComm.GetPlace(handle, path, size, named); });
}

} // extern "C"
