// Libraries loaded, used and unloaded again and again, as applications load
// modules: after the 50th unload the process holds what it held after the
// first (mappings, address space, descriptors), whether or not the caller
// stopped what it started. A program of its own: no other handle keeps
// either library mapped. And a module finalised, and a reply fetched, from
// an exit handler, after the library's own objects are gone; two threads
// asking the bridge at once on each load; and a session handle of one load
// tried on the next.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_peer_util.h"
#include "ko/build_config.h"
#include "ko/session.h"
#include "private_runtime_dir.h"
#include "simkey_harness.h"

extern char **environ;

namespace {

const std::string kTokenCore = KO_INSTALL_DIR "libKoTokenCore.so";
const std::string kHostBridge = KO_INSTALL_DIR "libKoHostBridge.so";

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator maps regions of its own as it goes and never
// gives them back: only what is shared or named is compared; its leak check
// at exit finds the bytes an unload left behind.
constexpr bool kAllocatorGivesBack = false;
#else
constexpr bool kAllocatorGivesBack = true;
#endif

// What the process holds.
struct Held {
    size_t mappings = 0, bytes = 0, descriptors = 0;
    std::string maps;
    bool operator==(const Held &o) const
    {
        return mappings == o.mappings && bytes == o.bytes && descriptors == o.descriptors;
    }
};

std::ostream &operator<<(std::ostream &out, const Held &h)
{
    return out << h.mappings << " mappings, " << h.bytes << " bytes, " << h.descriptors
               << " descriptors";
}

Held Now()
{
    // Free space the C library keeps at the top of its heap is not held by
    // anything of the process.
    malloc_trim(0);
    Held held;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[8] = "";
        int pathAt = 0;
        if (sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &pathAt) < 3)
            continue;
        const bool named = pathAt > 0 && static_cast<size_t>(pathAt) < line.size();
        if (!kAllocatorGivesBack && !named && perms[3] != 's')
            continue;
        ++held.mappings;
        held.bytes += to - from;
        held.maps += line + "\n";
    }
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(fds))
            held.descriptors += e->d_name[0] != '.';
        closedir(fds);
        --held.descriptors; // the listing's own
    }
    return held;
}

class Unload : public simkey::SimkeyTest {
protected:
    void SetUp() override
    {
        kotest::PrivateRuntimeDir();
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string serial = "UNLOAD" + std::to_string(getpid());
        ASSERT_EQ(
            ctl().Command("plug serial=" + serial + " pid=c025 ifaces=hid cos=vendor").substr(0, 2),
            "ok");
    }

    // Runs cycle 50 times: what the 50th leaves is what the first left.
    void Cycles(std::string (*cycle)())
    {
        const std::string first = cycle();
        EXPECT_EQ(first, "");
        const Held after1 = Now();
        for (int i = 2; i <= 50; ++i) {
            const std::string failed = cycle();
            ASSERT_EQ(failed, "") << "cycle " << i;
        }
        const Held after50 = Now();
        EXPECT_EQ(after50, after1) << "after cycle 1:\n"
                                   << after1.maps << "after cycle 50:\n"
                                   << after50.maps;
    }
};

// One request through the host bridge, loaded as the gateway loads it; the
// bridge binds libKoTokenCore for it and never lets go itself.
std::string BridgeCycle()
{
    void *lib = dlopen(kHostBridge.c_str(), RTLD_NOW);
    if (!lib)
        return dlerror();
    auto in = reinterpret_cast<u32 (*)(const char *, u32, u32 *)>(dlsym(lib, "KoStdDataStreamIn"));
    auto out = reinterpret_cast<u32 (*)(void *, u32)>(dlsym(lib, "KoStdDataStreamOut"));
    std::string reply;
    u32 size = 0;
    if (in && out && in("{\"Type\":\"koKeyEnum\"}", 0, &size) == 0) {
        reply.assign(size, '\0');
        out(&reply[0], size);
    }
    dlclose(lib);
    return reply.find("\"StringResult\":\"00000000---UNLOAD") != std::string::npos ? ""
                                                                                   : reply.c_str();
}

TEST_F(Unload, HostBridge) { Cycles(BridgeCycle); }

// Two threads' first requests at once, right after the bridge is loaded
// (callers must not overlap, yet some do): one binds libKoTokenCore, and
// each is answered with the key or refused (its command not found), never
// handed a binding that is not whole.
std::string FirstRequestsAtOnceCycle()
{
    void *lib = dlopen(kHostBridge.c_str(), RTLD_NOW);
    if (!lib)
        return dlerror();
    // A command handler, and the runtime's free of the result it makes.
    using Handler = u32 (*)(void *request, char **result);
    auto lookup = reinterpret_cast<Handler (*)(const char *)>(dlsym(lib, "KoGetMethodByName"));
    auto memFree = reinterpret_cast<void (*)(void **)>(dlsym(lib, "KoMemFree"));
    if (!lookup || !memFree) {
        dlclose(lib);
        return "no KoGetMethodByName or KoMemFree";
    }
    pthread_barrier_t together;
    pthread_barrier_init(&together, nullptr, 2);
    std::string outcome[2];
    auto request = [&](std::string &out) {
        pthread_barrier_wait(&together);
        const Handler enumKeys = lookup("koKeyEnum");
        if (!enumKeys) {
            out = "refused";
            return;
        }
        char *result = nullptr;
        enumKeys(nullptr, &result); // "koKeyEnum" reads no member
        out = result ? result : "no result";
        memFree(reinterpret_cast<void **>(&result));
    };
    std::thread first(request, std::ref(outcome[0]));
    request(outcome[1]);
    first.join();
    pthread_barrier_destroy(&together);
    dlclose(lib);
    std::string failed;
    for (const std::string &out : outcome)
        if (out != "refused" && out.rfind("00000000---UNLOAD", 0) != 0)
            failed += " answered \"" + out + "\"";
    if (outcome[0] == "refused" && outcome[1] == "refused")
        failed += " both refused";
    return failed;
}

TEST_F(Unload, HostBridgeFirstRequestsOfTwoThreadsAtOnce)
{
    // Which thread binds, and so where each one's allocations lie, differs
    // from cycle to cycle: the figures of the address space are not compared.
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(FirstRequestsAtOnceCycle(), "") << "cycle " << i;
}

// Two threads asking at once, each a request and then its reply (callers
// must not overlap, yet some do), again and again on each load: each call
// is answered or refused (0xE0600008) at once. A refused request leaves the
// reply size as it was, a refused fetch is handed nothing, and a reply
// handed out is one of the two whole (a thread whose request was answered
// may fetch the other's, made in between: there is one pending reply), or
// the refusal of a command asked while another request bound the library.
std::string TwoAskingAtOnceCycle(int &refused)
{
    constexpr int kRounds = 10;
    constexpr u32 kUntouched = 0xDEADBEEF;
    constexpr char kUnwritten = '\x7F';
    void *lib = dlopen(kHostBridge.c_str(), RTLD_NOW);
    if (!lib)
        return dlerror();
    auto in = reinterpret_cast<u32 (*)(const char *, u32, u32 *)>(dlsym(lib, "KoStdDataStreamIn"));
    auto out = reinterpret_cast<u32 (*)(void *, u32)>(dlsym(lib, "KoStdDataStreamOut"));
    if (!in || !out) {
        dlclose(lib);
        return "no KoStdDataStreamIn or KoStdDataStreamOut";
    }
    // Echoes of lengths apart, so that each reply makes the other's room grow.
    struct Asker {
        std::string request, reply, failed;
    } askers[2];
    const std::string bindingRefused =
        std::string("{\"StringResult\":\"E0600008\",\"TabID\":\"\",\"Type\":\"koLongDataTrans\"}") +
        '\0';
    const size_t lengths[2] = {40000, 90000};
    for (int i = 0; i < 2; ++i) {
        const std::string tab = std::to_string(i + 1);
        const std::string text(lengths[i], static_cast<char>('a' + i));
        askers[i].request = "{\"Type\":\"koLongDataTrans\",\"TabID\":\"" + tab +
                            "\",\"InputMsg\":\"" + text + "\"}";
        askers[i].reply = "{\"StringResult\":\"00000000---" + text + "\",\"TabID\":\"" + tab +
                          "\",\"Type\":\"koLongDataTrans\"}";
        askers[i].reply.push_back('\0');
    }
    pthread_barrier_t together;
    pthread_barrier_init(&together, nullptr, 2);
    std::atomic<int> refusals{0};
    auto ask = [&](Asker &self) {
        for (int round = 0; round < kRounds; ++round) {
            pthread_barrier_wait(&together);
            u32 size = kUntouched;
            const u32 asked = in(self.request.c_str(), 0, &size);
            if (asked == KO_R_NOT_FOUND) {
                ++refusals;
                if (size != kUntouched)
                    self.failed += " a refused request set a reply size;";
                continue;
            }
            if (asked != 0 || size == 0 || size == kUntouched) {
                self.failed += " request: " + std::to_string(asked) + ";";
                continue;
            }
            std::vector<char> got(size, kUnwritten);
            const u32 fetched = out(got.data(), size);
            if (fetched == KO_R_NOT_FOUND) {
                ++refusals;
                if (std::count(got.begin(), got.end(), kUnwritten) != static_cast<long>(size))
                    self.failed += " a refused fetch was handed something;";
                continue;
            }
            bool whole = false;
            for (const std::string &reply : {askers[0].reply, askers[1].reply, bindingRefused})
                whole = whole || (fetched == 0 && reply.compare(0, size, got.data(), size) == 0);
            if (!whole)
                self.failed += " fetched " + std::to_string(fetched) + ": \"" +
                               std::string(got.data(), std::min<size_t>(size, 80)) + "...\";";
        }
    };
    std::thread first(ask, std::ref(askers[0]));
    ask(askers[1]);
    first.join();
    pthread_barrier_destroy(&together);
    dlclose(lib);
    refused += refusals;
    return askers[0].failed + askers[1].failed;
}

TEST_F(Unload, TwoThreadsAskingAtOnceAreAnsweredOrRefused)
{
    int refused = 0;
    for (int i = 1; i <= 40; ++i)
        ASSERT_EQ(TwoAskingAtOnceCycle(refused), "") << "cycle " << i;
    // How often the two met depends on the machine's load: only told.
    RecordProperty("refused", refused);
}

// A load of the bridge and its runtime copy's session functions.
struct BridgeSessions {
    void *lib = dlopen(kHostBridge.c_str(), RTLD_NOW);
    u32 (*connect)(const BlkCommInitParamTag *, u32, void **) = nullptr;
    u32 (*commit)(void *, const void *, u32, void *, u32) = nullptr;
    u32 (*disconnect)(void *) = nullptr;

    BridgeSessions()
    {
        if (!lib)
            return;
        connect = reinterpret_cast<decltype(connect)>(dlsym(lib, "KoCommConnect"));
        commit = reinterpret_cast<decltype(commit)>(dlsym(lib, "KoCommCommit"));
        disconnect = reinterpret_cast<decltype(disconnect)>(dlsym(lib, "KoCommDisconnect"));
    }
    ~BridgeSessions()
    {
        if (lib)
            dlclose(lib);
    }
    BridgeSessions(const BridgeSessions &) = delete;
    BridgeSessions &operator=(const BridgeSessions &) = delete;
    bool Loaded() const { return connect && commit && disconnect; }
    // Where the library was loaded.
    uintptr_t At() const
    {
        link_map *map = nullptr;
        return dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 ? map->l_addr : 0;
    }
};

// A session handle of one load of the bridge reaches no connection of the
// next load, which lands at the same address and starts from the same
// state, whether the old connection was ended before the unload or left
// open; nor does a handle of another runtime copy open meanwhile (this
// program's own, connected throughout), either way round.
TEST_F(Unload, ASessionHandleOfOneLoadReachesNoConnectionOfTheNext)
{
    KO_REQUIRE_HELPER("ipc_peer");
    constexpr int kRounds = 20;
    constexpr u32 kWaitMs = 60 * 1000; // only a hang guard: the heartbeat comes
    const std::string name = kotest::UniqueName("reload");
    BlkCommInitParamTag p = {};
    p.u4Word1 = 1;
    snprintf(p.szName, sizeof p.szName, "%s", name.c_str());
    p.u4Capacity = 4096;
    kotest::Peer server;
    ASSERT_TRUE(server.Start("ipc_peer", {"session-server", name, "4096"}));
    ASSERT_EQ(server.ReadLine(), "serving");
    auto commitsThrough = [&server](u32 (*commit)(void *, const void *, u32, void *, u32),
                                    void *handle) {
        u8 back[2] = {};
        return commit(handle, "ok", 2, back, sizeof back) == 0 && back[0] == ('o' ^ 0x5A) &&
               server.ReadLine() == "served 2 00000000";
    };
    void *own = nullptr;
    ASSERT_EQ(KoCommConnect(&p, kWaitMs, &own), 0u);
    std::set<void *> given = {own};
    int sameAddress = 0;
    for (const bool endedFirst : {true, false}) {
        SCOPED_TRACE(endedFirst ? "ended before the unload" : "left open at the unload");
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            void *old = nullptr;
            uintptr_t oldAt = 0;
            {
                BridgeSessions load;
                ASSERT_TRUE(load.Loaded()) << dlerror();
                oldAt = load.At();
                ASSERT_EQ(load.connect(&p, kWaitMs, &old), 0u);
                if (endedFirst)
                    ASSERT_EQ(load.disconnect(old), 0u);
            }
            BridgeSessions next;
            ASSERT_TRUE(next.Loaded()) << dlerror();
            sameAddress += next.At() == oldAt;
            void *later = nullptr;
            ASSERT_EQ(next.connect(&p, kWaitMs, &later), 0u);
            EXPECT_EQ(next.disconnect(old), KO_R_UNKNOWN_SESSION);
            EXPECT_EQ(next.disconnect(own), KO_R_UNKNOWN_SESSION);
            EXPECT_EQ(KoCommDisconnect(later), KO_R_UNKNOWN_SESSION);
            EXPECT_TRUE(commitsThrough(next.commit, later));
            EXPECT_EQ(next.disconnect(later), 0u);
            given.insert({old, later});
        }
    }
    EXPECT_EQ(given.size(), 4u * kRounds + 1) << "a handle given twice";
    EXPECT_GT(sameAddress, 0) << "no load landed where the one before it was";
    RecordProperty("same address", sameAddress);
    EXPECT_TRUE(commitsThrough(KoCommCommit, own));
    EXPECT_EQ(KoCommDisconnect(own), 0u);
    server.Stop();
}

// The token library loaded alone by a PKCS#11 or SKF caller.
template <class F>
F Symbol(void *lib, const char *name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

// C_GetInfo from threads that are all alive at once (each logs, and so has
// a place of its own among the logger's readers): whether all answered.
bool InfoFromThreadsAtOnce(CK_FUNCTION_LIST_PTR p11, unsigned count)
{
    pthread_barrier_t allCalled;
    pthread_barrier_init(&allCalled, nullptr, count);
    std::atomic<unsigned> answered{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&] {
            CK_INFO info;
            if (p11->C_GetInfo(&info) == CKR_OK)
                ++answered;
            pthread_barrier_wait(&allCalled);
        });
    for (std::thread &t : threads)
        t.join();
    pthread_barrier_destroy(&allCalled);
    return answered == count;
}

// C_Initialize and a slot list with the key, C_GetInfo from that many
// threads at once; C_Finalize only when told.
std::string Pkcs11Cycle(bool finalize, unsigned threads = 0)
{
    void *lib = dlopen(kTokenCore.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return dlerror();
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    auto getList = Symbol<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(lib, "C_GetFunctionList");
    std::string failed;
    CK_ULONG count = 0;
    if (!getList || getList(&p11) != CKR_OK)
        failed = "no function list";
    else if (p11->C_Initialize(nullptr) != CKR_OK)
        failed = "C_Initialize";
    else if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1)
        failed = "no slot with the key";
    else if (threads && !InfoFromThreadsAtOnce(p11, threads))
        failed = "C_GetInfo";
    else if (finalize && p11->C_Finalize(nullptr) != CKR_OK)
        failed = "C_Finalize";
    dlclose(lib);
    return failed;
}

// SKF_EnumDev with the key, and nothing released.
std::string SkfCycle()
{
    void *lib = dlopen(kTokenCore.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return dlerror();
    auto enumDev = Symbol<u32 (*)(int, char *, u32 *)>(lib, "SKF_EnumDev");
    char names[256] = {};
    u32 size = sizeof names;
    std::string failed;
    if (!enumDev || enumDev(1, names, &size) != 0 || names[0] == '\0')
        failed = "SKF_EnumDev";
    dlclose(lib);
    return failed;
}

TEST_F(Unload, TokenCoreAlone)
{
    const struct {
        const char *caller;
        std::string (*cycle)();
    } rows[] = {
        {"PKCS#11, finalised", [] { return Pkcs11Cycle(true); }},
        {"PKCS#11, left without C_Finalize", [] { return Pkcs11Cycle(false); }},
        {"SKF, left as it was", SkfCycle},
        {"PKCS#11 from 300 threads at once", [] { return Pkcs11Cycle(true, 300); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.caller);
        Cycles(row.cycle);
    }
}

// Runs a helper program given a report descriptor after its first
// argument; returns what it wrote there, with its exit status in status.
std::string RunHelper(const char *program, const std::string &library, const char *last,
                      int &status)
{
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const std::string fd = std::to_string(report[1]);
    const char *argv[] = {program, library.c_str(), fd.c_str(), last, nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program, nullptr, nullptr, const_cast<char **>(argv), environ);
    close(report[1]);
    std::string said;
    char buf[128];
    for (ssize_t n; spawned == 0 && (n = read(report[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(report[0]);
    status = -1;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid)
        return "not run";
    return said;
}

// A module finalised by an exit handler registered before it was loaded, as
// OpenSSL's engine does: the module's objects are gone by then. The call is
// answered, touches nothing freed (a sanitized build would report it), and
// the process ends.
TEST_F(Unload, FinalizedAfterTheModulesObjectsAreGone)
{
    int status = 0;
    const std::string said = RunHelper(KO_LATE_FINALIZE, kTokenCore, nullptr, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(said, "initialized; C_Finalize at exit: 0x190\n");
}

// A reply left pending for an exit handler registered before the bridge was
// loaded, which runs after the bridge's own handlers and objects: the fetch
// gives nothing and says so, whether the request bound libKoTokenCore (the
// bridge was then marked ended) or not. So does a fetch with none pending.
TEST_F(Unload, ReplyFetchedAfterTheBridgesObjectsAreGone)
{
    const struct {
        const char *request;
        const char *said;
    } rows[] = {
        {"{\"Type\":\"koNativeHostQuit\"}",
         "none pending: 0xE0600008, 0 bytes; pending 65 bytes; at exit: 0xE0600008, 0 bytes; "},
        {"not JSON",
         "none pending: 0xE0600008, 0 bytes; pending 49 bytes; at exit: 0xE0600008, 0 bytes; "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.request);
        int status = 0;
        EXPECT_EQ(RunHelper(KO_LATE_FETCH, kHostBridge, row.request, status), row.said);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

} // namespace
