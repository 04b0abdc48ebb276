// Shared-memory sessions between a client (this process) and a server process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc_peer_util.h"
#include "namespace_peer.h"
#include "thread_hold.h"
#include "thread_syscall.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"
#include "ko/session.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

constexpr u32 kCapacity = 4096;
// Only a hang guard: a heartbeat a serving server sends is waited for.
constexpr u32 kHeartbeatWaitMs = 60 * 1000;

BlkCommInitParamTag Param(const std::string &name, u32 capacity = kCapacity)
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof(p));
    p.u4Word1 = 1;
    snprintf(p.szName, sizeof(p.szName), "%s", name.c_str());
    p.u4Capacity = capacity;
    return p;
}

// How many of the session's five objects exist on the machine.
int ObjectsOf(const std::string &name)
{
    char path[4096];
    struct stat st;
    int n = 0;
    memset(path, 0, sizeof(path));
    if (lstat(FileName2Path(name.c_str(), KO_IPC_KIND_SHM, path, sizeof(path)), &st) == 0)
        ++n;
    memset(path, 0, sizeof(path));
    const std::string mutexName = name + "_Mutex_Communication";
    if (lstat(FileName2Path(mutexName.c_str(), KO_IPC_KIND_MUTEX, path, sizeof(path)), &st) == 0)
        ++n;
    for (const char *suffix :
         {"_Event_Request", "_Event_Response", "_Event_Response_Event_Connected"}) {
        const std::string ev = name + suffix;
        if (semget(static_cast<key_t>(UnixUserName2Key(KO_IPC_KEY_EVENT, ev.c_str())), 0, 0) >= 0)
            ++n;
    }
    return n;
}

// The files of a session's segment and mutex, as the system lists locks on
// them ("<major>:<minor>:<inode>").
std::set<std::string> SessionFiles(const std::string &name)
{
    std::set<std::string> files;
    for (const auto &[object, kind] :
         {std::make_pair(name, KO_IPC_KIND_SHM),
          std::make_pair(name + "_Mutex_Communication", KO_IPC_KIND_MUTEX)}) {
        char path[4096] = {};
        struct stat st;
        if (FileName2Path(object.c_str(), kind, path, sizeof path) && stat(path, &st) == 0) {
            char id[64];
            snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                     static_cast<unsigned long>(st.st_ino));
            files.insert(id);
        }
    }
    return files;
}

// The POSIX byte-range locks this process holds on those files: their share
// bytes while it has them open, and the keys it holds. Read from what each
// descriptor lists of its own locks, which the system makes at once: the
// machine-wide list comes a page at a time, and other processes that lock
// or unlock meanwhile shift its lines from one page into another, so that
// one of this process's is read twice or not at all.
int OwnLocksOn(const std::set<std::string> &files)
{
    // A lock shows under every descriptor of the open file it was taken
    // through (a duplicate too): counted once, by what it is.
    std::set<std::string> locks;
    DIR *dir = opendir("/proc/self/fdinfo");
    while (dir) {
        const dirent *entry = readdir(dir);
        if (!entry)
            break;
        std::ifstream in(std::string("/proc/self/fdinfo/") + entry->d_name);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("lock:", 0) != 0)
                continue;
            std::istringstream fields(line.substr(5));
            std::string id, kind, advisory, mode, pid, file, from, to;
            fields >> id >> kind >> advisory >> mode >> pid >> file >> from >> to;
            if (kind == "POSIX" && files.count(file))
                locks.insert(mode + " " + file + " " + from + " " + to);
        }
    }
    if (dir)
        closedir(dir);
    return static_cast<int>(locks.size());
}

int ThreadCount()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dir && readdir(dir))
        ++n;
    if (dir)
        closedir(dir);
    return n;
}

// A server process serving the session, and this process its client.
void ServeAndConnect(Peer &server, const std::string &name, void **session)
{
    ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
    ASSERT_EQ(server.ReadLine(), "serving");
    const BlkCommInitParamTag p = Param(name);
    // The server serves already: the connect ends at its first heartbeat,
    // which a loaded machine may leave unscheduled for a while.
    ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, session), 0u);
}

// A commit of "ok" while the server is left unscheduled for a while (a
// loaded machine): it is answered once the server runs again. then: a line
// for the server once it runs again (none when empty).
void CommitOverAStall(Peer &server, void *session, const std::string &then = "")
{
    ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
    std::thread staller([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the length of the stall
        kill(server.Pid(), SIGCONT);
        if (!then.empty())
            server.Send(then);
    });
    u8 back[2] = {};
    EXPECT_EQ(KoCommCommit(session, "ok", 2, back, sizeof back), 0u);
    staller.join();
    EXPECT_EQ(back[0], 'o' ^ 0x5A);
    EXPECT_EQ(server.ReadLine(), "served 2 00000000");
}

class IpcSessionWithServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        KO_REQUIRE_HELPER("ipc_peer");
        name = UniqueName("session");
        ServeAndConnect(server, name, &session);
    }
    void TearDown() override
    {
        if (session)
            KoCommDisconnect(session);
        server.Stop();
        EXPECT_EQ(ObjectsOf(name), 0) << "session objects left behind";
    }
    // After the server was killed: this client leaves, then this process
    // serves the session for a moment. The killed server's share of the
    // objects stays until a next server takes it over (the tear-down counts
    // what is left).
    void LeaveAndServeAnew()
    {
        EXPECT_EQ(KoCommDisconnect(session), 0u);
        session = nullptr;
        const BlkCommInitParamTag p = Param(name);
        void *again = nullptr;
        ASSERT_EQ(KoCommConnectAsServer(&p, &again), 0u);
        EXPECT_EQ(KoCommDisconnect(again), 0u);
    }
    std::string name;
    Peer server;
    void *session = nullptr;
};

TEST(IpcSession, ClientWithoutServerTimesOutAndLeavesNothing)
{
    const std::string name = UniqueName("noserver");
    const BlkCommInitParamTag p = Param(name);
    void *session = nullptr;
    EXPECT_EQ(KoCommConnect(&p, 100, &session), KO_R_TIMEOUT);
    EXPECT_EQ(ObjectsOf(name), 0);
}

TEST_F(IpcSessionWithServer, CommandRoundTrip)
{
    // The size of the main session's command record.
    std::vector<u8> request(1044), response(1044);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<u8>(i * 7 + 1);
    ASSERT_EQ(KoCommCommit(session, request.data(), 1044, response.data(), 1044), 0u);
    for (size_t i = 0; i < request.size(); ++i)
        ASSERT_EQ(response[i], request[i] ^ 0x5A) << "byte " << i;
    EXPECT_EQ(server.ReadLine(), "served 1044 00000000");
    EnBool connected = 0;
    EXPECT_EQ(KoCommIsConnected(session, &connected), 0u);
    EXPECT_EQ(connected, 1u);
    // Without a response buffer the answer is simply waited for.
    EXPECT_EQ(KoCommCommit(session, request.data(), 10, nullptr, 0), 0u);
    // A full-capacity request fits.
    std::vector<u8> full(kCapacity, 0x33), fullBack(kCapacity);
    EXPECT_EQ(KoCommCommit(session, full.data(), kCapacity, fullBack.data(), kCapacity), 0u);
    EXPECT_EQ(fullBack[kCapacity - 1], 0x33 ^ 0x5A);
}

TEST_F(IpcSessionWithServer, SizesThatDoNotFit)
{
    std::vector<u8> request(kCapacity + 1, 1), response(16);
    EXPECT_EQ(KoCommCommit(session, request.data(), 100, response.data(), 16),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(KoCommCommit(session, request.data(), kCapacity + 1, response.data(), 16),
              KO_R_TOO_SMALL);
    // An answer longer than the session holds is a failure, not an empty success.
    std::vector<u8> big(kCapacity + 8);
    EXPECT_EQ(KoCommCommit(session, "big", 3, big.data(), static_cast<u32>(big.size())),
              KO_R_TOO_SMALL);
    // The session still works afterwards.
    u8 back[2] = {0};
    EXPECT_EQ(KoCommCommit(session, "ok", 2, back, 2), 0u);
    EXPECT_EQ(back[0], 'o' ^ 0x5A);
}

TEST_F(IpcSessionWithServer, KilledServerIsNoticedDuringACommit)
{
    std::thread killer([&] {
        EXPECT_EQ(server.ReadLine(), "sleeping");
        server.Kill();
    });
    u8 back[8];
    const u64 start = kotest::NowMs();
    EXPECT_EQ(KoCommCommit(session, "sleep", 5, back, sizeof(back)), KO_R_UNKNOWN_SESSION);
    const u64 elapsed = kotest::NowMs() - start;
    killer.join();
    // Noticed by the server's death, well before a silent server is given up.
    EXPECT_LT(elapsed, 30000u);
    EnBool connected = 1;
    EXPECT_EQ(KoCommIsConnected(session, &connected), KO_R_TIMEOUT);
    EXPECT_EQ(connected, 0u);
    LeaveAndServeAnew();
}

// One server per session: another process is refused while the first
// runs, also while it is stalled (slow, not gone), and serves it once the
// first was killed.
TEST_F(IpcSessionWithServer, ASecondServerIsRefusedWhileTheFirstRuns)
{
    EXPECT_EQ(KoCommDisconnect(session), 0u);
    session = nullptr;
    const BlkCommInitParamTag p = Param(name);
    void *mine = nullptr;
    EXPECT_EQ(KoCommConnectAsServer(&p, &mine), KO_R_SESSION_SERVED);
    ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
    Peer second;
    ASSERT_TRUE(second.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
    EXPECT_EQ(second.ReadLine(), "refused E0600009");
    ASSERT_EQ(kill(server.Pid(), SIGCONT), 0);
    server.Kill();
    ASSERT_EQ(KoCommConnectAsServer(&p, &mine), 0u);
    EXPECT_EQ(KoCommDisconnect(mine), 0u);
}

TEST_F(IpcSessionWithServer, StalledServerIsWaitedFor)
{
    // A server process left unscheduled for several heartbeats (a loaded
    // machine) still answers the commit it took.
    std::thread staller([&] {
        EXPECT_EQ(server.ReadLine(), "holding");
        ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the length of the stall
        kill(server.Pid(), SIGCONT);
        server.Send("go");
    });
    u8 back[4] = {};
    EXPECT_EQ(KoCommCommit(session, "hold", 4, back, sizeof back), 0u);
    staller.join();
    EXPECT_EQ(back[0], 'h' ^ 0x5A);
    EXPECT_EQ(server.ReadLine(), "served 4 00000000");
}

TEST_F(IpcSessionWithServer, ServerStalledBeforeTakingTheRequestIsWaitedFor)
{
    // Stalled while idle: the request waits untaken, and the last to touch
    // its event is this client, yet the server is only slow.
    u8 first[2] = {};
    ASSERT_EQ(KoCommCommit(session, "up", 2, first, sizeof first), 0u);
    EXPECT_EQ(server.ReadLine(), "served 2 00000000");
    CommitOverAStall(server, session);
}

// A server left unscheduled (stopped here, as a loaded machine leaves it)
// sends no heartbeat, yet it still serves: a connected client keeps it, and
// a connect waiting long enough gets it once it runs again. Once it has
// ended, neither holds on: the connect gives up well before its bound.
TEST_F(IpcSessionWithServer, AStalledServerStaysConnectedAndAnEndedOneDoesNot)
{
    const BlkCommInitParamTag p = Param(name);
    // The connects below wait for the heartbeat in a timed semaphore wait,
    // the one such wait on their way; the helper threads act once it runs.
    const long self = kotest::ThisThreadId();
    std::atomic<bool> returned{false};
    const auto awaitConnectsWait = [&] {
        for (;;) {
            const kotest::ThreadSyscall call = kotest::SyscallOf(self);
            if (returned || (call.nr == SYS_semtimedop && call.args[3] != 0))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Judged only once every thread of the server has stopped: its heartbeat
    // goes on for a moment after the stop signal, and a beat then would be
    // taken for a running server's.
    ASSERT_TRUE(server.Halt());
    EnBool connected = 0;
    EXPECT_EQ(KoCommIsConnected(session, &connected), 0u);
    EXPECT_EQ(connected, 1u) << "a stalled server was taken for gone";
    std::thread resumer([&] {
        awaitConnectsWait();
        // A stall of several alive tests from the connect's start.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(server.Pid(), SIGCONT);
    });
    void *second = nullptr;
    EXPECT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &second), 0u);
    returned = true;
    resumer.join();
    if (second) {
        EXPECT_EQ(KoCommDisconnect(second), 0u);
    }

    ASSERT_TRUE(server.Halt());
    returned = false;
    std::thread killer([&] {
        awaitConnectsWait();
        server.Kill();
    });
    const u64 start = kotest::NowMs();
    void *third = nullptr;
    EXPECT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &third), KO_R_TIMEOUT);
    const u64 elapsed = kotest::NowMs() - start;
    returned = true;
    killer.join();
    EXPECT_LT(elapsed, kHeartbeatWaitMs / 2) << "the connect outwaited the server's end";
    connected = 1;
    EXPECT_EQ(KoCommIsConnected(session, &connected), KO_R_TIMEOUT);
    EXPECT_EQ(connected, 0u);
    LeaveAndServeAnew();
}

// A server judges its own session as its clients do. Its heartbeat held
// (as a loaded machine leaves that thread unscheduled, the rest of the
// process running), it still serves the session. Once another process has
// taken the session (the system dropped this one's mark with a descriptor
// of the file closed here), it serves it no more, whatever heartbeat it
// hears: that is the other's.
TEST(IpcSession, AServerJudgesItsOwnSessionByItsServingNotByItsHeartbeat)
{
    KO_REQUIRE_HELPER("ipc_peer");
    KO_REQUIRE_TRACE();
    const std::string name = UniqueName("ownjudge");
    const BlkCommInitParamTag p = Param(name);
    {
        Peer server;
        ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
        ASSERT_EQ(server.ReadLine(), "serving");
        void *client = nullptr;
        // Once heard, its heartbeat thread bears its name.
        ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &client), 0u);
        EXPECT_EQ(KoCommDisconnect(client), 0u);
        kotest::ThreadHold hold;
        ASSERT_EQ(hold.Hold(server.Pid(), "ko-heartbeat"), "");
        ASSERT_EQ(KoCommConnect(&p, 500, &client), KO_R_TIMEOUT) << "its heartbeat still came";
        server.Send("judge");
        EXPECT_EQ(server.ReadLine(), "judged 00000000 1");
        hold.Release();
        server.Stop();
    }
    void *served = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &served), 0u);
    EnBool connected = 0;
    EXPECT_EQ(KoCommIsConnected(served, &connected), 0u);
    EXPECT_EQ(connected, 1u);
    char path[4096] = {};
    ASSERT_NE(FileName2Path(name.c_str(), KO_IPC_KIND_SHM, path, sizeof path), nullptr);
    close(open(path, O_RDONLY | O_CLOEXEC));
    Peer other;
    ASSERT_TRUE(other.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
    ASSERT_EQ(other.ReadLine(), "serving");
    EXPECT_EQ(KoCommIsConnected(served, &connected), KO_R_SESSION_SERVED);
    EXPECT_EQ(connected, 0u);
    other.Stop();
    EXPECT_EQ(KoCommDisconnect(served), 0u);
    EXPECT_EQ(ObjectsOf(name), 0);
}

TEST_F(IpcSessionWithServer, KilledServerNotYetReapedIsNoticed)
{
    // An ended server stays a process entry until its parent reaps it: the
    // commit gives up all the same.
    std::thread killer([&] {
        EXPECT_EQ(server.ReadLine(), "sleeping");
        kill(server.Pid(), SIGKILL);
    });
    u8 back[8];
    EXPECT_EQ(KoCommCommit(session, "sleep", 5, back, sizeof(back)), KO_R_UNKNOWN_SESSION);
    killer.join();
}

TEST_F(IpcSessionWithServer, KilledServerIsGivenUpByEveryClient)
{
    // A second client, in a process of its own.
    Peer other;
    ASSERT_TRUE(other.Start("ipc_peer", {"session-client", name, std::to_string(kCapacity)}));
    ASSERT_EQ(other.ReadLine(), "connected");
    server.Kill(); // and reaped
    u8 back[2];
    EXPECT_EQ(KoCommCommit(session, "up", 2, back, sizeof back), KO_R_UNKNOWN_SESSION);
    // The first client's request is the last the session saw; the second
    // gives the server up all the same, not after the silent-server limit
    // (the bound only keeps a fault from hanging the test).
    other.Send("commit");
    EXPECT_EQ(other.ReadLine(30000), "committed E060000C");
    other.Stop();
    LeaveAndServeAnew();
}

// Which side made the session's objects: the server, or a client that came
// first and waited for it (as the UI client does while its server starts).
enum class Maker { Server, Client };

std::ostream &operator<<(std::ostream &os, Maker m)
{
    return os << (m == Maker::Server ? "server" : "client");
}

class IpcSessionStall : public ::testing::TestWithParam<Maker> {};

// A server left unscheduled (a loaded machine) before it has taken any
// request is slow, not gone, whoever made the session.
TEST_P(IpcSessionStall, ServerStalledBeforeItsFirstRequestIsWaitedFor)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("firststall");
    const BlkCommInitParamTag p = Param(name);
    Peer server;
    void *session = nullptr;
    if (GetParam() == Maker::Client) {
        u32 connected = ~0u;
        std::thread client([&] { connected = KoCommConnect(&p, 60000, &session); });
        // The server starts once the client's objects are there.
        const u64 end = kotest::NowMs() + 30000;
        while (ObjectsOf(name) != 5 && kotest::NowMs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ObjectsOf(name), 5);
        // Joined on every path: the connect ends with a server or its time-out.
        EXPECT_TRUE(server.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
        EXPECT_EQ(server.ReadLine(), "serving");
        client.join();
        ASSERT_EQ(connected, 0u);
    } else {
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect(server, name, &session));
    }
    // Stopped outside any wait of its own, so that the system cannot hand
    // it the request while it is stopped: the request waits untaken.
    server.Send("park");
    ASSERT_EQ(server.ReadLine(), "parked");
    ASSERT_NO_FATAL_FAILURE(CommitOverAStall(server, session, "listen"));
    EXPECT_EQ(KoCommDisconnect(session), 0u);
    server.Stop();
    EXPECT_EQ(ObjectsOf(name), 0) << "session objects left behind";
}

INSTANTIATE_TEST_SUITE_P(MadeBy, IpcSessionStall, ::testing::Values(Maker::Server, Maker::Client),
                         [](const ::testing::TestParamInfo<Maker> &info) {
                             return info.param == Maker::Server ? "Server" : "Client";
                         });

// The server in a pid or time namespace of its own and a client on the
// other side, or the other way round, sharing the runtime directory:
// neither side can judge the other's process id or start time.
struct AcrossCase {
    kotest::Namespace ns;
    bool serverInside;
};

std::string Describe(const AcrossCase &c)
{
    return std::string(kotest::NameOf(c.ns)) + (c.serverInside ? "ServerInside" : "ClientInside");
}

void PrintTo(const AcrossCase &c, std::ostream *os) { *os << Describe(c); }

// Each case in a runtime directory of its own, which the helpers inherit,
// where its kind of namespace can be made at all.
class IpcSessionAcrossNamespaces : public ::testing::TestWithParam<AcrossCase> {
protected:
    void SetUp() override
    {
        KO_REQUIRE_HELPER("ipc_peer");
        KO_REQUIRE_NAMESPACE(GetParam().ns);
        ASSERT_TRUE(m_rt.Made());
        m_var.emplace(m_rt.Path().c_str());
    }

    const std::string m_capacity = std::to_string(kCapacity);

private:
    kotest::TempRuntimeDir m_rt;
    std::optional<kotest::ScopedRuntimeDirVar> m_var;
};

// One server per session whichever namespaces its processes run in: while
// it runs, stopped or not, a second one is refused on either side, and a
// client on the other side waits for it through a stall; once it has
// ended, the next one serves.
TEST_P(IpcSessionAcrossNamespaces, OneServerServesAndAStoppedOneIsWaitedFor)
{
    const AcrossCase c = GetParam();
    const std::string name = UniqueName("across");
    const std::vector<std::string> inside = kotest::UnshareInto(c.ns), here;
    const std::vector<std::string> &serverSide = c.serverInside ? inside : here;
    const std::vector<std::string> &otherSide = c.serverInside ? here : inside;
    Peer server, client;
    ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, m_capacity}, serverSide));
    ASSERT_EQ(server.ReadLine(), "serving");
    const pid_t serverPid = c.serverInside ? kotest::ChildOf(server.Pid()) : server.Pid();
    ASSERT_GT(serverPid, 0);
    ASSERT_TRUE(client.Start("ipc_peer", {"session-client", name, m_capacity}, otherSide));
    ASSERT_EQ(client.ReadLine(), "connected");
    ASSERT_EQ(kill(serverPid, SIGSTOP), 0);
    for (const std::vector<std::string> *side : {&otherSide, &serverSide}) {
        Peer second;
        ASSERT_TRUE(second.Start("ipc_peer", {"session-server", name, m_capacity}, *side));
        EXPECT_EQ(second.ReadLine(), "refused E0600009") << (side == &here ? "here" : "inside");
    }
    client.Send("commit");
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the length of the stall
    ASSERT_EQ(kill(serverPid, SIGCONT), 0);
    EXPECT_EQ(client.ReadLine(), "committed 00000000");
    EXPECT_EQ(server.ReadLine(), "served 2 00000000");
    client.Stop();
    ASSERT_EQ(kill(serverPid, SIGKILL), 0);
    server.Wait(); // unshare ends once its child has
    const BlkCommInitParamTag p = Param(name);
    void *mine = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &mine), 0u);
    EXPECT_EQ(KoCommDisconnect(mine), 0u);
    EXPECT_EQ(ObjectsOf(name), 0) << "session objects left behind";
}

// The other end of a session is known while its process has the session
// open, whichever namespaces the two run in; its end, stopped first or
// not, is known at once.
TEST_P(IpcSessionAcrossNamespaces, TheOtherEndIsSeenWhileItHasTheSessionOpen)
{
    const AcrossCase c = GetParam();
    const std::string name = UniqueName("other-end");
    const BlkCommInitParamTag p = Param(name);
    Peer other;
    void *mine = nullptr;
    // This process is the server and the other a client inside, or the
    // reverse.
    if (c.serverInside) {
        ASSERT_TRUE(other.Start("ipc_peer", {"session-server", name, m_capacity},
                                kotest::UnshareInto(c.ns)));
        ASSERT_EQ(other.ReadLine(), "serving");
        ASSERT_EQ(KoCommConnect(&p, 60000, &mine), 0u);
    } else {
        ASSERT_EQ(KoCommConnectAsServer(&p, &mine), 0u);
        EnBool used = 1;
        ASSERT_EQ(KoCommUsedByOther(mine, &used), 0u);
        EXPECT_EQ(used, 0) << "nobody connected yet";
        ASSERT_TRUE(other.Start("ipc_peer", {"session-client", name, m_capacity},
                                kotest::UnshareInto(c.ns)));
        ASSERT_EQ(other.ReadLine(), "connected");
    }
    const pid_t pid = kotest::ChildOf(other.Pid());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EnBool used = 0;
    ASSERT_EQ(KoCommUsedByOther(mine, &used), 0u);
    EXPECT_EQ(used, 1) << "a stopped other end is still there";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    other.Wait(); // unshare ends once its child has
    ASSERT_EQ(KoCommUsedByOther(mine, &used), 0u);
    EXPECT_EQ(used, 0) << "an ended other end is gone";
    EXPECT_EQ(KoCommDisconnect(mine), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, IpcSessionAcrossNamespaces,
                         ::testing::Values(AcrossCase{kotest::Namespace::Pid, true},
                                           AcrossCase{kotest::Namespace::Pid, false},
                                           AcrossCase{kotest::Namespace::Time, true},
                                           AcrossCase{kotest::Namespace::Time, false}),
                         [](const ::testing::TestParamInfo<AcrossCase> &info) {
                             return Describe(info.param);
                         });

// A server in an IPC namespace of its own shares the session's files with
// this side, its claim among them, but not its events: nobody on the other
// side hears its heartbeat or wakes it. Clients there are told so at once,
// whatever time-out they wait with, and so is a commit whose server ended
// and such a one took over; the session still has one server.
class IpcSessionOtherIpcNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        KO_REQUIRE_HELPER("ipc_peer");
        KO_REQUIRE_NAMESPACE(kotest::Namespace::Ipc);
        ASSERT_TRUE(m_rt.Made());
        m_var.emplace(m_rt.Path().c_str());
    }

    const std::string m_capacity = std::to_string(kCapacity);
    const std::vector<std::string> m_inside = kotest::UnshareInto(kotest::Namespace::Ipc);

private:
    kotest::TempRuntimeDir m_rt;
    std::optional<kotest::ScopedRuntimeDirVar> m_var;
};

TEST_F(IpcSessionOtherIpcNamespace, AClientIsToldAtOnceOnEitherSide)
{
    const std::string name = UniqueName("ipc-ns");
    const BlkCommInitParamTag p = Param(name);
    {
        Peer server;
        ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, m_capacity}, m_inside));
        ASSERT_EQ(server.ReadLine(), "serving");
        void *session = nullptr;
        EXPECT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &session), KO_R_SESSION_UNREACHABLE);
        EXPECT_EQ(KoCommConnectAsServer(&p, &session), KO_R_SESSION_SERVED);
    }
    void *mine = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &mine), 0u);
    Peer client;
    ASSERT_TRUE(client.Start("ipc_peer", {"session-client", name, m_capacity}, m_inside));
    EXPECT_EQ(client.ReadLine(), "refused E060000A");
    EXPECT_EQ(KoCommDisconnect(mine), 0u);
}

TEST_F(IpcSessionOtherIpcNamespace, ACommitWhoseServerIsTakenOverThereEndsAtOnce)
{
    const std::string name = UniqueName("ipc-ns-commit");
    Peer first, second;
    void *session = nullptr;
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect(first, name, &session));
    first.Kill();
    ASSERT_TRUE(second.Start("ipc_peer", {"session-server", name, m_capacity}, m_inside));
    ASSERT_EQ(second.ReadLine(), "serving");
    u8 back[4] = {};
    EXPECT_EQ(KoCommCommit(session, "up", 2, back, sizeof back), KO_R_SESSION_UNREACHABLE);
    EXPECT_EQ(KoCommDisconnect(session), 0u);
}

// A key of a session shows while another process holds it, whichever
// others hold it too, and goes when the last lets go of it or ends; this
// process's own keys do not show.
TEST(IpcSession, AKeyShowsWhileAnotherProcessHoldsIt)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("key");
    const BlkCommInitParamTag p = Param(name);
    void *mine = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &mine), 0u);
    auto held = [&](u32 key) {
        EnBool h = 2;
        EXPECT_EQ(KoCommKeyHeldByOther(mine, key, &h), 0u);
        return h;
    };
    Peer a, b;
    for (Peer *peer : {&a, &b}) {
        ASSERT_TRUE(peer->Start("ipc_peer", {"session-client", name, std::to_string(kCapacity)}));
        ASSERT_EQ(peer->ReadLine(), "connected");
        peer->Send("key 0xFFFFFFFF");
        ASSERT_EQ(peer->ReadLine(), "keyed 00000000");
    }
    EXPECT_EQ(held(0xFFFFFFFFu), 1);
    EXPECT_EQ(held(0xFFFFFFFEu), 0);
    EXPECT_EQ(held(0), 0);
    a.Send("unkey 0xFFFFFFFF");
    ASSERT_EQ(a.ReadLine(), "unkeyed 00000000");
    EXPECT_EQ(held(0xFFFFFFFFu), 1) << "the other holder still holds it";
    b.Kill();
    EXPECT_EQ(held(0xFFFFFFFFu), 0) << "its last holder ended";
    ASSERT_EQ(KoCommHoldKey(mine, 5), 0u);
    EXPECT_EQ(held(5), 0) << "a key of this process's own";
    EXPECT_EQ(KoCommReleaseKey(mine, 5), 0u);
    EXPECT_EQ(KoCommDisconnect(mine), 0u);
}

// Each connect of this process to a session is its own, whichever of two
// disconnects first: the other's handle still commits, and the session's
// objects, their share bytes and the process's keys stay until the last
// connect has disconnected too.
TEST(IpcSession, EachConnectIsItsOwn)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("connects");
    const BlkCommInitParamTag p = Param(name);
    Peer server;
    void *first = nullptr;
    ServeAndConnect(server, name, &first);
    const std::set<std::string> files = SessionFiles(name);
    ASSERT_EQ(files.size(), 2u);
    const int connected = OwnLocksOn(files);
    EXPECT_EQ(connected, 2) << "the share bytes of the session's files";
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "the first connect ends first" : "the second ends first");
        if (!first) {
            ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &first), 0u);
        }
        void *second = nullptr;
        ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &second), 0u);
        EXPECT_NE(second, first);
        EXPECT_EQ(OwnLocksOn(files), connected) << "no object opened twice";
        ASSERT_EQ(KoCommHoldKey(first, 7), 0u);
        EXPECT_EQ(OwnLocksOn(files), connected + 1);

        void *ending = firstEndsFirst ? first : second;
        void *staying = firstEndsFirst ? second : first;
        EXPECT_EQ(KoCommDisconnect(ending), 0u);
        EXPECT_EQ(OwnLocksOn(files), connected + 1) << "the key and the share bytes stay";
        u8 back[2] = {};
        EXPECT_EQ(KoCommCommit(staying, "ok", 2, back, sizeof back), 0u);
        EXPECT_EQ(back[0], 'o' ^ 0x5A);
        EXPECT_EQ(server.ReadLine(), "served 2 00000000");
        EXPECT_EQ(KoCommCommit(ending, "ok", 2, back, sizeof back), KO_R_UNKNOWN_SESSION);

        EXPECT_EQ(KoCommDisconnect(staying), 0u);
        EXPECT_EQ(OwnLocksOn(files), 0) << "everything given back with the last";
        EXPECT_EQ(KoCommDisconnect(staying), KO_R_UNKNOWN_SESSION);
        first = nullptr;
    }
    server.Stop();
    EXPECT_EQ(ObjectsOf(name), 0);
}

// Whether an address lies in memory of this process.
bool Mapped(const void *address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && at >= from && at < to)
            return true;
    }
    return false;
}

// A handle is its own connection's only, however memory is reused: beside
// an open connect, one made right after a disconnect is not reached by a
// second disconnect of the old handle. No handle is given twice, nor is one
// an address in the process, which later memory could be given.
TEST(IpcSession, AnOldHandleReachesNoLaterConnection)
{
    KO_REQUIRE_HELPER("ipc_peer");
    constexpr int kRounds = 20;
    const std::string name = UniqueName("stale");
    const BlkCommInitParamTag p = Param(name);
    Peer server;
    void *open = nullptr;
    ServeAndConnect(server, name, &open);
    std::set<void *> given = {open};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void *old = nullptr, *later = nullptr;
        ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &old), 0u);
        ASSERT_EQ(KoCommDisconnect(old), 0u);
        ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &later), 0u);
        EXPECT_EQ(KoCommDisconnect(old), KO_R_UNKNOWN_SESSION);
        u8 back[2] = {};
        ASSERT_EQ(KoCommCommit(later, "ok", 2, back, sizeof back), 0u);
        EXPECT_EQ(server.ReadLine(), "served 2 00000000");
        EXPECT_EQ(KoCommDisconnect(later), 0u);
        given.insert({old, later});
    }
    EXPECT_EQ(given.size(), 2u * kRounds + 1) << "a handle given twice";
    for (void *handle : given)
        EXPECT_FALSE(Mapped(handle)) << handle << " is an address in this process";
    EXPECT_EQ(KoCommDisconnect(open), 0u);
    server.Stop();
    EXPECT_EQ(ObjectsOf(name), 0);
}

// A process that exits with a session open, as client and as server, ends
// with the status it gave: what the runtime keeps at exit on purpose is no
// leak to the leak checker of a sanitized build.
TEST(IpcSession, AProcessThatExitsWithSessionsOpenEndsWithItsOwnStatus)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("exitopen");
    Peer server, client;
    ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, std::to_string(kCapacity)}));
    ASSERT_EQ(server.ReadLine(), "serving");
    ASSERT_TRUE(client.Start("ipc_peer", {"session-client", name, std::to_string(kCapacity)}));
    ASSERT_EQ(client.ReadLine(), "connected");
    client.Send("serve");
    ASSERT_EQ(client.ReadLine(), "serving 00000000");
    client.Send("exit 7");
    EXPECT_EQ(client.Wait(120000), 7);
    server.Stop();
}

TEST(IpcSession, ServingTwiceInOneProcessSharesOneRecord)
{
    const std::string name = UniqueName("twice");
    const BlkCommInitParamTag p = Param(name);
    // A thread started and joined first, so that a sanitizer's own helper
    // thread (started with the first one) is already in the count.
    std::thread([] {}).join();
    const int before = ThreadCount();
    void *first = nullptr, *second = nullptr, *client = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &first), 0u);
    EXPECT_EQ(ThreadCount(), before + 1); // one heartbeat thread
    ASSERT_EQ(KoCommConnectAsServer(&p, &second), 0u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(ThreadCount(), before + 1);
    // A server may test its own session.
    ASSERT_EQ(KoCommConnect(&p, kHeartbeatWaitMs, &client), 0u);
    EXPECT_EQ(client, first);
    // A response waited for without a request.
    BlkCommNotifyDataTag answer = {3, "hey", 4};
    EXPECT_EQ(KoCommNotify(first, &answer), 0u);
    char text[16] = {0};
    EXPECT_EQ(KoCommWaitForSignal(first, 3, 200, text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "hey");
    EXPECT_EQ(KoCommWaitForSignal(first, 3, 30, text, sizeof(text)), KO_R_TIMEOUT);
    EXPECT_EQ(KoCommNotify(first, &answer), 0u);
    EXPECT_EQ(KoCommWaitForSignal(first, 3, 200, text, 2), KO_R_BUFFER_TOO_SMALL);
    u32 length = 16;
    EXPECT_EQ(KoCommListen(first, text, &length), KO_R_TIMEOUT); // nobody asked
    EXPECT_EQ(KoCommDisconnect(first), 0u);
    EXPECT_EQ(ThreadCount(), before); // the heartbeat ended
    EXPECT_EQ(KoCommDisconnect(first), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(ObjectsOf(name), 0);
}

// Where a served session's block is, and whether its path still names it:
// not once the file was removed, nor once another file took the name.
TEST(IpcSession, PlaceOfASessionAndWhetherItIsStillFoundThere)
{
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    const std::string name = UniqueName("place");
    const BlkCommInitParamTag p = Param(name);
    void *server = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &server), 0u);
    const std::string block = rt.Path() + "/com.vorel.ipc/shm." + name;
    char place[4096] = {0};
    EnBool named = 0;
    ASSERT_EQ(KoCommGetPlace(server, place, sizeof(place), &named), 0u);
    EXPECT_EQ(std::string(place), block);
    EXPECT_EQ(named, 1u);
    ASSERT_EQ(unlink(block.c_str()), 0);
    ASSERT_EQ(KoCommGetPlace(server, place, sizeof(place), &named), 0u);
    EXPECT_EQ(named, 0u) << "removed";
    FILE *other = fopen(block.c_str(), "w");
    ASSERT_NE(other, nullptr);
    fclose(other);
    ASSERT_EQ(KoCommGetPlace(server, place, sizeof(place), &named), 0u);
    EXPECT_EQ(named, 0u) << "another file under its name";
    unlink(block.c_str());
    EXPECT_EQ(KoCommGetPlace(server, place, 8, &named), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(KoCommDisconnect(server), 0u);
    EXPECT_EQ(KoCommGetPlace(server, place, sizeof(place), &named), KO_R_UNKNOWN_SESSION);
}

TEST(IpcSession, DisconnectFromAnotherThreadDuringACommit)
{
    // A served session that nobody answers: the commit waits while the
    // heartbeat goes on, and another thread disconnects the same handle.
    const std::string name = UniqueName("racedisc");
    const BlkCommInitParamTag p = Param(name);
    void *session = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &session), 0u);
    u32 committed = 0;
    std::thread committer([&] {
        u8 request[16] = {1}, response[16];
        committed = KoCommCommit(session, request, sizeof(request), response, sizeof(response));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(KoCommDisconnect(session), 0u);
    committer.join(); // the heartbeat stopped: the commit gives up
    EXPECT_EQ(committed, KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommDisconnect(session), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(ObjectsOf(name), 0) << "the last holder closes the objects";
}

TEST(IpcSession, BadArgumentsAndUnknownHandles)
{
    void *session = nullptr;
    EXPECT_EQ(KoCommConnectAsServer(nullptr, &session), KO_R_INVALID_ARG);
    BlkCommInitParamTag p = Param("");
    EXPECT_EQ(KoCommConnectAsServer(&p, &session), KO_R_BAD_DATA);
    EXPECT_EQ(KoCommConnect(&p, 10, &session), KO_R_BAD_DATA);
    p = Param(UniqueName("cap"), 0xFFFFFFFFu - 100);
    EXPECT_EQ(KoCommConnectAsServer(&p, &session), KO_R_INVALID_ARG);

    int junk = 0;
    EnBool connected = 0;
    u32 length = 4;
    u8 buffer[4];
    BlkCommNotifyDataTag answer = {3, nullptr, 0};
    EXPECT_EQ(KoCommIsConnected(&junk, &connected), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommCommit(&junk, buffer, 4, buffer, 4), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommCommit(&junk, nullptr, 0, buffer, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCommListen(&junk, buffer, &length), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommNotify(&junk, &answer), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommWaitForSignal(&junk, 3, 0, buffer, 4), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommDisconnect(&junk), KO_R_UNKNOWN_SESSION);
    EXPECT_EQ(KoCommDisconnect(nullptr), KO_R_UNKNOWN_SESSION);
}

} // namespace
