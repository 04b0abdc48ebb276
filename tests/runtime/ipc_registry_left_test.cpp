// Registry records of processes that ended without removing theirs (killed,
// or ended with _exit) are removed by the user's next process, so none
// accumulate. A record is judged by the lock its process holds on it for
// its life, in whatever namespace that process ran; one without such a
// lock (of earlier versions) by its process's id and start time, where they
// hold (its pid and time namespaces), and kept where they do not.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <chrono>
#include <string>
#include <vector>

#include "ipc_peer_util.h"
#include "namespace_peer.h"
#include "../../src/runtime/ipc/ipc_internal.h"

namespace {

using kotest::Peer;

// A process's start time (clock ticks after boot) as /proc gives it; 0 when
// it does not run.
u64 StartOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    unsigned long long start = 0;
    // Fields 3 (state) to 22 (start time).
    if (sscanf(line.c_str() + close + 1,
               " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &start) != 2 ||
        state == 'Z' || state == 'X')
        return 0;
    return start;
}

u32 PidNamespace() { return kotest::PidNamespaceOf(); }

u32 TimeNamespace()
{
    struct stat st;
    return stat("/proc/self/ns/time", &st) == 0 ? static_cast<u32>(st.st_ino) : 0;
}

// The id of a process that has ended and been reaped.
pid_t EndedPid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The registry records (ko.<program>.ns<pid namespace>.<pid>) in a
// directory, by process id.
std::vector<std::pair<std::string, pid_t>> RecordsIn(const std::string &dir)
{
    std::vector<std::pair<std::string, pid_t>> out;
    DIR *d = opendir(dir.c_str());
    while (d) {
        const struct dirent *e = readdir(d);
        if (!e)
            break;
        const std::string name = e->d_name;
        const size_t dot = name.rfind('.');
        if (name.compare(0, 3, "ko.") == 0 && dot > 2 && dot + 1 < name.size())
            out.emplace_back(name, static_cast<pid_t>(atoi(name.c_str() + dot + 1)));
    }
    if (d)
        closedir(d);
    return out;
}

// How the helper processes end, and where their records live.
enum class Ending { Killed, QuickExit };
enum class Place { RuntimeDir, SharedMemory };
struct EndCase {
    Ending ending;
    Place place;
};

std::string Describe(const EndCase &c)
{
    return std::string(c.ending == Ending::Killed ? "Killed" : "QuickExit") +
           (c.place == Place::RuntimeDir ? "InRuntimeDir" : "InDevShm");
}

void PrintTo(const EndCase &c, std::ostream *os) { *os << Describe(c); }

std::string CaseName(const ::testing::TestParamInfo<EndCase> &info) { return Describe(info.param); }

class IpcRegistryLeft : public ::testing::TestWithParam<EndCase> {};

// Ten processes in a row, each ended without its destructors (SIGKILL, or
// _exit after KoCommonLibBeforeQuickExit as on a lost display): once the
// next has started, no record of an ended one remains. In /dev/shm only
// this test's own helpers' records are looked at (the machine's other
// users run the same programs).
TEST_P(IpcRegistryLeft, NoRecordOfAnEndedProcessOutlivesTheNextStart)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const EndCase c = GetParam();
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    // The helpers inherit the variable.
    kotest::ScopedRuntimeDirVar var(c.place == Place::RuntimeDir ? rt.Path().c_str() : nullptr);
    const std::string dir = c.place == Place::RuntimeDir ? rt.Path() : "/dev/shm";
    auto recordOf = [&](pid_t pid) {
        return dir + "/" + kotest::RegistryRecordName("ipc_peer", pid);
    };
    std::vector<pid_t> ended;
    for (int round = 0; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Peer peer;
        ASSERT_TRUE(peer.Start(
            "ipc_peer", {round == 10 || c.ending == Ending::Killed ? "stay" : "quick-exit"}));
        const std::string said = peer.ReadLine();
        const pid_t pid = peer.Pid();
        if (c.ending == Ending::QuickExit && round < 10) {
            ASSERT_EQ(said, "ending");
            EXPECT_EQ(peer.Wait(), 10);
            EXPECT_FALSE(Exists(recordOf(pid))) << "removed on the way out";
        } else {
            ASSERT_EQ(said, "staying");
            EXPECT_TRUE(Exists(recordOf(pid))) << "a process makes its record";
        }
        // The ones before: gone by now.
        for (pid_t gone : ended)
            EXPECT_FALSE(Exists(recordOf(gone))) << "record of ended process " << gone;
        if (c.place == Place::RuntimeDir) {
            for (const auto &r : RecordsIn(dir))
                EXPECT_NE(StartOf(r.second), 0u) << r.first << " outlived its process";
        }
        if (round == 10) {
            peer.Stop(); // the orderly end removes it as well
            EXPECT_FALSE(Exists(recordOf(pid)));
            break;
        }
        if (c.ending == Ending::Killed) {
            kill(pid, SIGKILL);
            EXPECT_EQ(peer.Wait(), 128 + SIGKILL);
        }
        ended.push_back(pid);
    }
    if (c.place == Place::SharedMemory) {
        for (pid_t pid : ended) // this test's own, should any be left
            unlink(recordOf(pid).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, IpcRegistryLeft,
                         ::testing::Values(EndCase{Ending::Killed, Place::RuntimeDir},
                                           EndCase{Ending::Killed, Place::SharedMemory},
                                           EndCase{Ending::QuickExit, Place::RuntimeDir},
                                           EndCase{Ending::QuickExit, Place::SharedMemory}),
                         CaseName);

// What lies at a record's name before the user's next process starts, and
// whether that start must remove it.
struct Planted {
    const char *what;
    bool removed;
    // Makes it at path; name pid and record fields as the case says.
    bool (*plant)(const std::string &dir, std::string *name);
    // Its process runs: the test holds the record's lock as that process
    // would.
    bool lockHeld = false;
};

// A record as its process fills it: judged by the lock it holds (held), or
// as earlier versions filled theirs, by its id and start time.
BlkSHDataTag Filled(pid_t pid, u64 start, u32 ns, u32 timeNs = TimeNamespace(), bool held = false)
{
    BlkSHDataTag r;
    memset(&r, 0, sizeof(r));
    r.u4Magic = held ? KO_SHDATA_MAGIC_HELD : KO_SHDATA_MAGIC;
    r.u4State = 1;
    r.u4Count = 1;
    r.u8Table = 0x7F0000001000ull;
    r.u4Pid = static_cast<u32>(pid);
    r.u4Stamp = 0x1234;
    r.u8Start = start;
    r.u4PidNs = ns;
    r.u4TimeNs = timeNs;
    return r;
}

std::string NameFor(const char *program, pid_t pid)
{
    return kotest::RegistryRecordName(program, pid);
}

// As versions before the pid namespace was in the name named records.
std::string EarlierNameFor(const char *program, pid_t pid)
{
    return std::string("ko.") + program + "." + std::to_string(pid);
}

bool Write(const std::string &path, const void *data, size_t size, mode_t mode = 0600)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return false;
    const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    return fchmod(fd, mode) == 0 && close(fd) == 0 && ok;
}

bool PlantRecord(const std::string &dir, std::string *name, const char *program, pid_t pid,
                 const BlkSHDataTag &r, mode_t mode = 0600)
{
    *name = NameFor(program, pid);
    return Write(dir + "/" + *name, &r, sizeof(r), mode);
}

// Holds records' locks as their processes do, while it lives.
class LockHolder {
public:
    LockHolder() = default;
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder()
    {
        for (int fd : m_fds)
            close(fd);
    }
    bool Hold(const std::string &path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        m_fds.push_back(fd);
        return flock(fd, LOCK_SH | LOCK_NB) == 0;
    }

private:
    std::vector<int> m_fds;
};

const Planted kPlanted[] = {
    {"a record of an ended process", true,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         return PlantRecord(dir, name, "ended-prog", pid, Filled(pid, 1, PidNamespace()));
     }},
    {"a record of an earlier process with a running one's id", true,
     [](const std::string &dir, std::string *name) {
         return PlantRecord(dir, name, "earlier-prog", getpid(),
                            Filled(getpid(), StartOf(getpid()) + 1, PidNamespace()));
     }},
    {"a record of a running process", false,
     [](const std::string &dir, std::string *name) {
         return PlantRecord(dir, name, "running-prog", getpid(),
                            Filled(getpid(), StartOf(getpid()), PidNamespace()));
     }},
    {"a record of a running process that could not read its start time", false,
     [](const std::string &dir, std::string *name) {
         return PlantRecord(dir, name, "no-start-prog", getpid(),
                            Filled(getpid(), 0, PidNamespace()));
     }},
    {"a record of a process of another pid namespace", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         return PlantRecord(dir, name, "other-ns-prog", pid, Filled(pid, 1, PidNamespace() + 1));
     }},
    // Its start time counted with another boot-time offset.
    {"a record of a running process of another time namespace", false,
     [](const std::string &dir, std::string *name) {
         return PlantRecord(
             dir, name, "other-time-prog", getpid(),
             Filled(getpid(), StartOf(getpid()) + 100000, PidNamespace(), TimeNamespace() + 1));
     }},
    {"a record of an ended process of another time namespace", true,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         return PlantRecord(dir, name, "other-time-ended", pid,
                            Filled(pid, 1, PidNamespace(), TimeNamespace() + 1));
     }},
    {"a record of an ended process, named as earlier versions did", true,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         *name = EarlierNameFor("earlier-ended", pid);
         const BlkSHDataTag r = Filled(pid, 1, PidNamespace());
         return Write(dir + "/" + *name, &r, sizeof(r));
     }},
    // Its name tells no pid namespace, and nothing else does.
    {"an empty record of an ended maker, named as earlier versions did", false,
     [](const std::string &dir, std::string *name) {
         *name = EarlierNameFor("earlier-empty", EndedPid());
         return Write(dir + "/" + *name, nullptr, 0);
     }},
    {"an empty record of a maker of another pid namespace", false,
     [](const std::string &dir, std::string *name) {
         *name = kotest::RegistryRecordName("other-ns-empty", EndedPid(), PidNamespace() + 1);
         return Write(dir + "/" + *name, nullptr, 0);
     }},
    {"an empty record of an ended maker", true,
     [](const std::string &dir, std::string *name) {
         *name = NameFor("empty-ended", EndedPid());
         return Write(dir + "/" + *name, nullptr, 0);
     }},
    {"an empty record of a running maker", false,
     [](const std::string &dir, std::string *name) {
         *name = NameFor("empty-running", getpid());
         return Write(dir + "/" + *name, nullptr, 0);
     }},
    {"a sized record not yet filled, of an ended maker", true,
     [](const std::string &dir, std::string *name) {
         const BlkSHDataTag zero = {};
         return PlantRecord(dir, name, "unfilled-ended", EndedPid(), zero);
     }},
    // Its maker locks it before it names it, and holds the lock until it
    // ends: the lock tells, not the id.
    {"a sized record not yet filled, of a maker that holds its lock", false,
     [](const std::string &dir, std::string *name) {
         const BlkSHDataTag zero = {};
         return PlantRecord(dir, name, "unfilled-held", EndedPid(), zero);
     },
     true},
    {"a sized record not yet filled, its lock free and its id running", true,
     [](const std::string &dir, std::string *name) {
         const BlkSHDataTag zero = {};
         return PlantRecord(dir, name, "unfilled-running", getpid(), zero);
     }},
    {"a record of another layout", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         const BlkSHDataTag r = Filled(pid, 1, PidNamespace());
         *name = NameFor("old-layout", pid);
         return Write(dir + "/" + *name, &r, 32);
     }},
    {"a record others may write", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         return PlantRecord(dir, name, "open-prog", pid, Filled(pid, 1, PidNamespace()), 0622);
     }},
    {"a link to an ended process's record", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         std::string target;
         if (!PlantRecord(dir + "/aside", &target, "linked-prog", pid,
                          Filled(pid, 1, PidNamespace())))
             return false;
         *name = NameFor("linked-prog", pid);
         return symlink((dir + "/aside/" + target).c_str(), (dir + "/" + *name).c_str()) == 0;
     }},
    // Whose process ran in a pid namespace that has ended: nobody can judge
    // its id, nor needs to.
    {"a record whose process ended, of a pid namespace gone", true,
     [](const std::string &dir, std::string *name) {
         *name = kotest::RegistryRecordName("gone-ns-prog", 1, PidNamespace() + 7);
         const BlkSHDataTag r = Filled(1, 1, PidNamespace() + 7, TimeNamespace(), true);
         return Write(dir + "/" + *name, &r, sizeof(r));
     }},
    {"a record whose process holds its lock, of another pid namespace", false,
     [](const std::string &dir, std::string *name) {
         *name = kotest::RegistryRecordName("held-other-ns", 1, PidNamespace() + 7);
         const BlkSHDataTag r = Filled(1, 1, PidNamespace() + 7, TimeNamespace(), true);
         return Write(dir + "/" + *name, &r, sizeof(r));
     },
     true},
    // Its id says ended here: the lock says otherwise, and holds.
    {"a record whose process holds its lock, its id ended here", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         return PlantRecord(dir, name, "held-ended-id", pid,
                            Filled(pid, 1, PidNamespace(), TimeNamespace(), true));
     },
     true},
    {"a name that ends in no process id", false,
     [](const std::string &dir, std::string *name) {
         const pid_t pid = EndedPid();
         *name = "ko.no-pid." + std::to_string(pid) + "x";
         const BlkSHDataTag r = Filled(pid, 1, PidNamespace());
         return Write(dir + "/" + *name, &r, sizeof(r));
     }},
};

// Each kind of thing at a record's name, all in one runtime directory; one
// start of a process of the user removes exactly those that are left.
TEST(IpcRegistryLeftRecords, TheNextStartRemovesOnlyTheRecordsOfEndedProcesses)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    ASSERT_EQ(mkdir((rt.Path() + "/aside").c_str(), 0700), 0);
    std::vector<std::string> names;
    LockHolder locks;
    for (const Planted &p : kPlanted) {
        std::string name;
        ASSERT_TRUE(p.plant(rt.Path(), &name)) << p.what;
        ASSERT_TRUE(!p.lockHeld || locks.Hold(rt.Path() + "/" + name)) << p.what;
        names.push_back(name);
    }
    std::string aside;
    if (geteuid() == 0) {
        // Another user's record, which this one cannot judge.
        const pid_t pid = EndedPid();
        aside = NameFor("other-user", pid);
        const BlkSHDataTag r = Filled(pid, 1, PidNamespace());
        ASSERT_TRUE(Write(rt.Path() + "/" + aside, &r, sizeof(r)));
        ASSERT_EQ(chown((rt.Path() + "/" + aside).c_str(), 65534, 65534), 0);
    }
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    Peer peer;
    ASSERT_TRUE(peer.Start("ipc_peer", {"stay"}));
    ASSERT_EQ(peer.ReadLine(), "staying");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Exists(rt.Path() + "/" + names[i]), !kPlanted[i].removed) << kPlanted[i].what;
    if (!aside.empty()) {
        EXPECT_TRUE(Exists(rt.Path() + "/" + aside)) << "another user's record";
    }
    EXPECT_EQ(RecordsIn(rt.Path() + "/aside").size(), 1u) << "the link's target";
    peer.Stop();
}

// A process whose first thread has ended (pthread_exit) runs on in its
// other threads: it still reads its own start time, and the next process
// keeps its record.
TEST(IpcRegistryLeftRecords, AProcessWhoseFirstThreadEndedKeepsItsRecord)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    Peer first, next;
    ASSERT_TRUE(first.Start("ipc_peer", {"first-thread-ends"}));
    EXPECT_EQ(first.ReadLine(), "first thread ended, start read");
    const std::string record = rt.Path() + "/" + NameFor("ipc_peer", first.Pid());
    EXPECT_TRUE(Exists(record));
    ASSERT_TRUE(next.Start("ipc_peer", {"stay"}));
    ASSERT_EQ(next.ReadLine(), "staying");
    EXPECT_TRUE(Exists(record)) << "the record of a process that runs";
    next.Stop();
    first.Stop();
    EXPECT_EQ(RecordsIn(rt.Path()).size(), 0u);
}

class IpcRegistryAcrossNamespaces : public ::testing::TestWithParam<kotest::Namespace> {};

// Processes in two pid namespaces (each in a namespace of its own: pid 1
// there, both; with a /proc of its own, or none) or two time namespaces
// share one runtime directory. Each start removes the records of ended
// processes; none of those that run loses its record, and none another's on
// its way out.
TEST_P(IpcRegistryAcrossNamespaces, NoLiveRecordIsRemoved)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const kotest::Namespace ns = GetParam();
    KO_REQUIRE_NAMESPACE(ns);
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    const std::vector<std::string> inside = kotest::UnshareInto(ns);
    Peer peers[4]; // inside, here, inside, here: the later two find the earlier two's records
    std::vector<std::string> records; // where the name is known here
    for (int i = 0; i < 4; ++i) {
        const bool in = i % 2 == 0;
        ASSERT_TRUE(peers[i].Start("ipc_peer", {"stay"}, in ? inside : std::vector<std::string>{}));
        ASSERT_EQ(peers[i].ReadLine(), "staying");
        EXPECT_EQ(RecordsIn(rt.Path()).size(), static_cast<size_t>(i + 1));
        const pid_t pid = in ? kotest::ChildOf(peers[i].Pid()) : peers[i].Pid();
        ASSERT_GT(pid, 0);
        // Named by the id and namespace it has in its own pid namespace (one
        // without /proc cannot tell its namespace: a name of its own all the
        // same).
        if (in && ns == kotest::Namespace::Pid)
            records.push_back(
                kotest::RegistryRecordName("ipc_peer", 1, kotest::PidNamespaceOf(pid)));
        else if (!in || ns == kotest::Namespace::Time)
            records.push_back(NameFor("ipc_peer", pid));
    }
    for (const std::string &record : records)
        EXPECT_TRUE(Exists(rt.Path() + "/" + record)) << record;
    // The later ones end first: each takes its own record along, no other.
    for (int i = 3; i >= 0; --i) {
        peers[i].Stop();
        EXPECT_EQ(RecordsIn(rt.Path()).size(), static_cast<size_t>(i))
            << "once peer " << i << " ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IpcRegistryAcrossNamespaces,
                         ::testing::Values(kotest::Namespace::Pid, kotest::Namespace::Time,
                                           kotest::Namespace::PidWithoutProc),
                         [](const ::testing::TestParamInfo<kotest::Namespace> &info) {
                             return std::string(kotest::NameOf(info.param));
                         });

// The record names in a directory that are not in before.
std::vector<std::string> NewRecords(const std::string &dir,
                                    const std::vector<std::pair<std::string, pid_t>> &before)
{
    std::set<std::string> known;
    for (const auto &r : before)
        known.insert(r.first);
    std::vector<std::string> out;
    for (const auto &r : RecordsIn(dir))
        if (!known.count(r.first))
            out.push_back(r.first);
    return out;
}

// Where a process runs: here, or in a pid namespace of its own.
struct Where {
    bool inside;
    kotest::Namespace ns;
};
struct KilledCase {
    const char *name;
    Where killed; // the process killed, whose namespace then ends
    Where next;   // the next start
};
void PrintTo(const KilledCase &c, std::ostream *os) { *os << c.name; }

class IpcRegistryKilledInNamespace : public ::testing::TestWithParam<KilledCase> {};

// A process killed inside a pid namespace that then ends (a sandbox's, a
// container's) leaves a record whose id nobody can judge any more: the next
// start removes it all the same, as it does that of a process killed here
// when it cannot judge ids itself (no /proc of its own namespace).
TEST_P(IpcRegistryKilledInNamespace, TheNextStartRemovesItsRecord)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const KilledCase c = GetParam();
    for (const Where &w : {c.killed, c.next})
        if (w.inside)
            KO_REQUIRE_NAMESPACE(w.ns);
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    const auto wrapper = [](const Where &w) {
        return w.inside ? kotest::UnshareInto(w.ns) : std::vector<std::string>{};
    };
    Peer killed;
    ASSERT_TRUE(killed.Start("ipc_peer", {"stay"}, wrapper(c.killed)));
    ASSERT_EQ(killed.ReadLine(), "staying");
    const std::vector<std::string> made = NewRecords(rt.Path(), {});
    ASSERT_EQ(made.size(), 1u);
    const pid_t pid = c.killed.inside ? kotest::ChildOf(killed.Pid()) : killed.Pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL); // inside, its namespace's first process: the namespace ends with it
    EXPECT_NE(killed.Wait(), -1);
    ASSERT_TRUE(Exists(rt.Path() + "/" + made[0])) << "left behind";

    Peer next;
    ASSERT_TRUE(next.Start("ipc_peer", {"stay"}, wrapper(c.next)));
    ASSERT_EQ(next.ReadLine(), "staying");
    EXPECT_FALSE(Exists(rt.Path() + "/" + made[0])) << made[0] << " outlived its process";
    EXPECT_EQ(RecordsIn(rt.Path()).size(), 1u) << "the next start's own";
    next.Stop();
    EXPECT_EQ(RecordsIn(rt.Path()).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpcRegistryKilledInNamespace,
    ::testing::Values(
        KilledCase{"InPidNamespace", {true, kotest::Namespace::Pid}, {false, {}}},
        KilledCase{
            "InPidNamespaceWithoutProc", {true, kotest::Namespace::PidWithoutProc}, {false, {}}},
        KilledCase{"HereNextWithoutProc", {false, {}}, {true, kotest::Namespace::PidWithoutProc}}),
    [](const ::testing::TestParamInfo<KilledCase> &info) { return std::string(info.param.name); });

// Whether the record at path is as its maker names it, sized and zero.
bool Unfilled(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char bytes[sizeof(BlkSHDataTag) + 1] = {};
    in.read(bytes, sizeof bytes);
    if (in.gcount() != static_cast<std::streamsize>(sizeof(BlkSHDataTag)))
        return false;
    for (size_t i = 0; i < sizeof(BlkSHDataTag); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

struct UnfilledCase {
    const char *name;
    Where maker;
    bool killed; // else it runs on, stopped where it is
};
void PrintTo(const UnfilledCase &c, std::ostream *os) { *os << c.name; }

class IpcRegistryUnfilled : public ::testing::TestWithParam<UnfilledCase> {};

// A process names its new record and then fills it. One killed in between
// in a pid namespace that then ends leaves a record nobody can judge by its
// id: the next start removes it all the same, its lock free. One stopped
// there, still running, keeps its record and fills it when it goes on.
TEST_P(IpcRegistryUnfilled, TheNextStartRemovesItOnlyOnceItsMakerEnded)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const UnfilledCase c = GetParam();
    if (c.maker.inside)
        KO_REQUIRE_NAMESPACE(c.maker.ns);
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    Peer maker;
    ASSERT_TRUE(
        maker.Start("ipc_peer", {"unfilled"},
                    c.maker.inside ? kotest::UnshareInto(c.maker.ns) : std::vector<std::string>{}));
    ASSERT_EQ(maker.ReadLine(), "named, not filled");
    const std::vector<std::string> made = NewRecords(rt.Path(), {});
    ASSERT_EQ(made.size(), 1u);
    const std::string record = rt.Path() + "/" + made[0];
    ASSERT_TRUE(Unfilled(record));
    if (c.killed) {
        const pid_t pid = c.maker.inside ? kotest::ChildOf(maker.Pid()) : maker.Pid();
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL); // inside, its namespace's first process: the namespace ends with it
        EXPECT_NE(maker.Wait(), -1);
    }

    Peer next;
    ASSERT_TRUE(next.Start("ipc_peer", {"stay"}));
    ASSERT_EQ(next.ReadLine(), "staying");
    EXPECT_EQ(Exists(record), !c.killed);
    if (!c.killed) {
        maker.Send("fill");
        EXPECT_EQ(maker.ReadLine(), "staying");
        EXPECT_TRUE(Exists(record));
        EXPECT_FALSE(Unfilled(record)) << "filled once it went on";
        maker.Stop();
    }
    next.Stop();
    EXPECT_EQ(RecordsIn(rt.Path()).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpcRegistryUnfilled,
    ::testing::Values(UnfilledCase{"KilledInPidNamespace", {true, kotest::Namespace::Pid}, true},
                      UnfilledCase{"KilledInPidNamespaceWithoutProc",
                                   {true, kotest::Namespace::PidWithoutProc},
                                   true},
                      UnfilledCase{"RunningHere", {false, {}}, false}),
    [](const ::testing::TestParamInfo<UnfilledCase> &info) {
        return std::string(info.param.name);
    });

// Ends a process that is not this one's child: killed, and waited for.
class Orphan {
public:
    explicit Orphan(pid_t pid) : m_pid(pid), m_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
    {}
    ~Orphan() { End(); }
    Orphan(const Orphan &) = delete;
    Orphan &operator=(const Orphan &) = delete;
    bool Known() const { return m_fd >= 0; }
    void End()
    {
        if (m_fd < 0)
            return;
        kill(m_pid, SIGKILL);
        struct pollfd p = {m_fd, POLLIN, 0};
        poll(&p, 1, -1);
        close(m_fd);
        m_fd = -1;
    }

private:
    pid_t m_pid;
    int m_fd;
};

// A forked child shares its parent's open record files, and with them their
// locks, but is not the process of the record: one that ends takes nothing
// of its parent's along, and one that runs on does not keep its ended
// parent's record.
TEST(IpcRegistryLeftRecords, AForkedChildNeitherDropsNorKeepsItsParentsRecord)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    Peer parent;
    ASSERT_TRUE(parent.Start("ipc_peer", {"fork-child"}));
    const std::string said = parent.ReadLine();
    ASSERT_EQ(said.compare(0, 7, "forked "), 0) << said;
    Orphan child(static_cast<pid_t>(atoi(said.c_str() + 7)));
    ASSERT_TRUE(child.Known());
    const std::string record = rt.Path() + "/" + NameFor("ipc_peer", parent.Pid());
    ASSERT_TRUE(Exists(record));
    {
        Peer next; // after the first child has ended
        ASSERT_TRUE(next.Start("ipc_peer", {"stay"}));
        ASSERT_EQ(next.ReadLine(), "staying");
        EXPECT_TRUE(Exists(record)) << "the record of a process that runs";
    }
    kill(parent.Pid(), SIGKILL);
    EXPECT_EQ(parent.Wait(), 128 + SIGKILL);
    Peer next; // while the second child runs
    ASSERT_TRUE(next.Start("ipc_peer", {"stay"}));
    ASSERT_EQ(next.ReadLine(), "staying");
    EXPECT_FALSE(Exists(record)) << "kept by the child";
    next.Stop();
    child.End();
}

// A start of the helper whose sweep forks while it holds the lock of a
// record judged by its process's id (this one's, which runs) exclusively.
class IpcRegistrySweepFork : public ::testing::Test {
protected:
    void SetUp() override
    {
        KO_REQUIRE_HELPER("ipc_peer");
        ASSERT_TRUE(rt.Made());
        std::string name;
        ASSERT_TRUE(PlantRecord(rt.Path(), &name, "running-prog", getpid(),
                                Filled(getpid(), StartOf(getpid()), PidNamespace())));
        record = rt.Path() + "/" + name;
    }
    void TearDown() override
    {
        peer.Stop();
        EXPECT_TRUE(Exists(record)) << "the record of a process that runs";
        unlink(record.c_str());
    }
    // Starts the helper in that mode: the id of the child forked, or -1.
    pid_t StartSweep(const char *mode)
    {
        var = std::make_unique<kotest::ScopedRuntimeDirVar>(rt.Path().c_str());
        const std::string said = peer.Start("ipc_peer", {mode}) ? peer.ReadLine() : "";
        if (said.compare(0, 7, "forked ") != 0) {
            ADD_FAILURE() << "not forked: " << said;
            return -1;
        }
        return static_cast<pid_t>(atoi(said.c_str() + 7));
    }
    kotest::TempRuntimeDir rt;
    std::string record;
    Peer peer;
    std::unique_ptr<kotest::ScopedRuntimeDirVar> var;
};

// A child forked by another thread meanwhile holds neither that lock nor
// any descriptor of the sweep's: once the sweep is over, the record's lock
// is free again while the child runs on.
TEST_F(IpcRegistrySweepFork, AChildOfAnotherThreadHoldsNoRecordLock)
{
    const pid_t pid = StartSweep("sweep-fork");
    ASSERT_GT(pid, 0);
    Orphan child(pid);
    ASSERT_TRUE(child.Known());
    ASSERT_EQ(peer.ReadLine(), "staying");
    // The sweep's descriptors: of the record, and of the directory it read.
    struct stat recordFile, dirFile;
    ASSERT_EQ(stat(record.c_str(), &recordFile), 0);
    ASSERT_EQ(stat(rt.Path().c_str(), &dirFile), 0);
    const std::string childFds = "/proc/" + std::to_string(pid) + "/fd";
    auto childsOfTheSweep = [&] {
        int descriptors = 0;
        DIR *fds = opendir(childFds.c_str());
        while (const struct dirent *e = fds ? readdir(fds) : nullptr) {
            struct stat st;
            if (e->d_name[0] != '.' && stat((childFds + "/" + e->d_name).c_str(), &st) == 0)
                descriptors += (st.st_dev == recordFile.st_dev && st.st_ino == recordFile.st_ino) ||
                               (st.st_dev == dirFile.st_dev && st.st_ino == dirFile.st_ino);
        }
        if (fds)
            closedir(fds);
        return descriptors;
    };
    auto lockFree = [&] {
        const int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        return free;
    };
    // The child drops them in its fork handler, which runs once the child
    // is first scheduled: on a loaded machine that may be after the parent
    // went on. The bound only keeps a child that never drops them from
    // hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((childsOfTheSweep() != 0 || !lockFree()) && std::chrono::steady_clock::now() < until)
        usleep(1000);
    EXPECT_TRUE(lockFree()) << "the record's lock is held";
    EXPECT_EQ(kill(pid, 0), 0) << "the child runs";
    EXPECT_EQ(childsOfTheSweep(), 0) << "descriptors of the sweep's in the child";
}

// A child forked by the sweeping thread itself, as from a signal handler,
// goes on with that sweep on what it was using, and ends well.
TEST_F(IpcRegistrySweepFork, AChildOfTheSweepingThreadEndsItsSweep)
{
    ASSERT_GT(StartSweep("sweep-fork-self"), 0);
    EXPECT_EQ(peer.ReadLine(), "child ended 0");
    EXPECT_EQ(peer.ReadLine(), "staying");
}

// What one start costs per record it judges, in system calls: counted by
// strace over a start with many records of a kind, less a start with none.
// Each kind as a process would leave it: its process running or ended,
// judged by its lock or by its id.
struct CostCase {
    const char *what;
    bool removed;
    bool lockHeld;
    // The record of the i-th process of the kind.
    bool (*plant)(const std::string &dir, int i);
};

bool PlantNamed(const std::string &dir, const std::string &name, const BlkSHDataTag &r)
{
    return Write(dir + "/" + name, &r, sizeof(r));
}

const CostCase kCosts[] = {
    {"held, its process runs", false, true,
     [](const std::string &dir, int i) {
         return PlantNamed(dir, kotest::RegistryRecordName("held", i + 1, PidNamespace() + 7),
                           Filled(i + 1, 1, PidNamespace() + 7, TimeNamespace(), true));
     }},
    {"held, its process ended", true, false,
     [](const std::string &dir, int i) {
         return PlantNamed(dir, kotest::RegistryRecordName("held", i + 1, PidNamespace() + 7),
                           Filled(i + 1, 1, PidNamespace() + 7, TimeNamespace(), true));
     }},
    {"judged by its id, its process runs", false, false,
     [](const std::string &dir, int i) {
         return PlantNamed(dir, NameFor(("by-id" + std::to_string(i)).c_str(), getpid()),
                           Filled(getpid(), StartOf(getpid()), PidNamespace()));
     }},
    {"judged by its id, its process ended", true, false,
     [](const std::string &dir, int i) {
         // An id that /proc shows ended: the test's own, a start time later.
         return PlantNamed(dir, NameFor(("by-id" + std::to_string(i)).c_str(), getpid()),
                           Filled(getpid(), StartOf(getpid()) + 1, PidNamespace()));
     }},
};

// System calls of one start of the helper in that runtime directory; -1
// when they could not be counted.
long SyscallsOfAStart(const std::string &dir)
{
    const std::string out = dir + "/../strace." + std::to_string(getpid());
    // The leak check does not work under ptrace.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string options =
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
    Peer peer;
    if (!peer.Start("ipc_peer", {"stay"}, {"strace", "-f", "-c", "-o", out, "-E", options}) ||
        peer.ReadLine() != "staying")
        return -1;
    peer.Stop();
    std::ifstream in(out);
    std::string line, total;
    while (std::getline(in, line))
        if (line.find(" total") != std::string::npos)
            total = line;
    unlink(out.c_str());
    std::istringstream words(total);
    std::string percent, seconds, perCall;
    long calls = -1;
    words >> percent >> seconds >> perCall >> calls;
    return calls;
}

TEST(IpcRegistryLeftRecords, AStartJudgesARecordInTwelveSystemCallsAtMost)
{
    KO_REQUIRE_HELPER("ipc_peer");
    if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot run here";
    constexpr int kRecords = 50;
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    const long none = SyscallsOfAStart(rt.Path());
    ASSERT_GT(none, 0);
    for (const CostCase &c : kCosts) {
        SCOPED_TRACE(c.what);
        LockHolder locks;
        std::vector<std::string> planted;
        for (int i = 0; i < kRecords; ++i) {
            const auto before = RecordsIn(rt.Path());
            ASSERT_TRUE(c.plant(rt.Path(), i));
            const auto made = NewRecords(rt.Path(), before);
            ASSERT_EQ(made.size(), 1u);
            ASSERT_TRUE(!c.lockHeld || locks.Hold(rt.Path() + "/" + made[0]));
            planted.push_back(made[0]);
        }
        const long calls = SyscallsOfAStart(rt.Path());
        ASSERT_GT(calls, 0);
        const double perRecord = static_cast<double>(calls - none) / kRecords;
        EXPECT_LE(perRecord, 12.0) << calls << " calls, " << none << " without records";
        RecordProperty(std::string("syscalls per record, ") + c.what, std::to_string(perRecord));
        for (const std::string &name : planted) {
            EXPECT_EQ(Exists(rt.Path() + "/" + name), !c.removed) << name;
            unlink((rt.Path() + "/" + name).c_str());
        }
    }
}

} // namespace
