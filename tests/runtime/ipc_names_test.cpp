// Object names, System V keys, in-process mutexes and the per-process registry.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk_temp_dir.h"
#include "forked_child.h"
#include "ipc_peer_util.h"
#include "registry_record.h"
#include "shared_places.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {

using IpcNames = kotest::SharedPlaces;
using IpcRegistry = kotest::SharedPlaces;

// This user's directory of object files, with its closing slash.
std::string Dir() { return std::string(KO_IPC_DIR_BASE) + "." + std::to_string(geteuid()) + "/"; }

struct PathCase {
    const char *name;
    u32 kind;
    const char *expected; // after the directory; null: refused
};

TEST_F(IpcNames, PathOfEveryKind)
{
    const PathCase cases[] = {
        {"a b/c\\d", 1, "mtx.a_b_c_d"},
        {"a b/c\\d", 2, "shm.a_b_c_d"},
        {"a b/c\\d", 5, "a_b_c_d"},
        {"..", 1, "mtx..."},
        {"", 1, nullptr},
        {nullptr, 1, nullptr},
        {KO_IPC_DIR_IDENTITY, 5, nullptr}, // the directory's own file is no object
    };
    for (const auto &c : cases) {
        char buffer[4096] = {0};
        const char *path = FileName2Path(c.name, c.kind, buffer, sizeof(buffer));
        if (c.expected) {
            ASSERT_NE(path, nullptr) << c.name;
            EXPECT_EQ(path, Dir() + c.expected);
        } else {
            EXPECT_EQ(path, nullptr);
        }
    }
    char small[8];
    EXPECT_EQ(FileName2Path("x", 1, nullptr, 4096), nullptr);
    EXPECT_EQ(FileName2Path("x", 1, small, sizeof(small)), nullptr);
}

TEST_F(IpcNames, LongestNameFitsExactly)
{
    char buffer[4096] = {0};
    const size_t longestLength = sizeof(buffer) - 1 - Dir().size() - strlen("mtx.");
    const std::string longest(longestLength, 'n');
    EXPECT_NE(FileName2Path(longest.c_str(), 1, buffer, sizeof(buffer)), nullptr);
    EXPECT_EQ(strlen(buffer), 4095u);
    const std::string tooLong(longestLength + 1, 'n');
    EXPECT_EQ(FileName2Path(tooLong.c_str(), 1, buffer, sizeof(buffer)), nullptr);
}

TEST_F(IpcNames, DirectoryIsPrivateToItsUser)
{
    char buffer[4096] = {0};
    ASSERT_NE(FileName2Path("x", 1, buffer, sizeof(buffer)), nullptr);
    struct stat st;
    const std::string dir = Dir();
    ASSERT_EQ(lstat(dir.substr(0, dir.size() - 1).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(IpcNames, EventKeysDifferBetweenUsers)
{
    const u32 mine = UnixUserName2Key(KO_IPC_KEY_EVENT, "x");
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine & 0x80000000u, 0u);
    EXPECT_NE(mine, UnixName2Key(KO_IPC_KEY_EVENT, "x"));
    EXPECT_EQ(UnixUserName2Key(KO_IPC_KEY_EVENT, ""), 0u);
    if (geteuid() == 0) {
        const pid_t child = fork();
        if (child == 0)
            _exit(setuid(65534) == 0 && UnixUserName2Key(KO_IPC_KEY_EVENT, "x") != mine ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(IpcNames, KeyHash)
{
    // h = h * 131 + byte over "e.x": 101, 101*131+46 = 13277, 13277*131+120.
    EXPECT_EQ(UnixName2Key(2, "x"), 1739407u);
    EXPECT_EQ(UnixName2Key(2, ""), 0u);
    EXPECT_EQ(UnixName2Key(2, nullptr), 0u);
    EXPECT_NE(UnixName2Key(1, "x"), UnixName2Key(2, "x"));
    const std::string longName(300, '\xff');
    EXPECT_EQ(UnixName2Key(2, longName.c_str()) & 0x80000000u, 0u);
}

TEST_F(IpcNames, EventKeySequenceIsFixedAndDistinct)
{
    // Every process of the user walks the same keys, so they meet on the
    // first one no other user took.
    EXPECT_EQ(UnixUserName2KeyAt(KO_IPC_KEY_EVENT, "x", 0),
              UnixUserName2Key(KO_IPC_KEY_EVENT, "x"));
    std::vector<u32> keys;
    for (u32 i = 0; i < KO_IPC_EVENT_KEYS; ++i) {
        const u32 key = UnixUserName2KeyAt(KO_IPC_KEY_EVENT, "x", i);
        EXPECT_NE(key, 0u) << i;
        EXPECT_EQ(key & 0x80000000u, 0u) << i;
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << i;
        keys.push_back(key);
    }
    EXPECT_NE(UnixUserName2KeyAt(KO_IPC_KEY_EVENT, "y", 1), keys[1]);
    EXPECT_EQ(UnixUserName2KeyAt(KO_IPC_KEY_EVENT, "", 3), 0u);
    EXPECT_EQ(UnixUserName2KeyAt(KO_IPC_KEY_EVENT, nullptr, 3), 0u);
}

std::string RuntimeDirNow()
{
    char out[KO_IPC_RUNTIME_DIR_MAX] = {0};
    return KoIpcRuntimeDir(out, sizeof(out)) ? out : "";
}

std::string IpcDirNow()
{
    char out[KO_IPC_RUNTIME_DIR_MAX + 32] = {0};
    return KoIpcDirName(out, sizeof(out)) ? out : "";
}

// Processes of one user with different runtime directories share no event,
// as they share no shared memory: a session would otherwise pair one side's
// memory with the other's signals. The key follows the directory, an event
// of another directory cannot be opened, and a signal there is not seen here.
TEST(IpcRuntimeDir, EventsOfAnotherDirectoryAreApart)
{
    kotest::TempRuntimeDir a, b;
    ASSERT_TRUE(a.Made() && b.Made());
    const std::string name = "apart." + std::to_string(getpid());
    kotest::ScopedRuntimeDirVar var(nullptr);
    const u32 shared = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
    kotest::ScopedRuntimeDirVar::Set(a.Path().c_str());
    const u32 keyA = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
    void *inA = nullptr, *inB = nullptr, *other = nullptr;
    ASSERT_EQ(KoEventCreate(name.c_str(), &inA), KO_R_OK);
    kotest::ScopedRuntimeDirVar::Set(b.Path().c_str());
    const u32 keyB = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
    EXPECT_NE(KoEventOpen(name.c_str(), &other), KO_R_OK) << "another directory's event";
    if (other)
        KoEventClose(other);
    other = nullptr;
    ASSERT_EQ(KoEventCreate(name.c_str(), &inB), KO_R_OK);
    EXPECT_EQ(KoEventSet(inB), KO_R_OK);
    EXPECT_EQ(KoEventWait(inA, 0), KO_R_TIMEOUT);
    EXPECT_EQ(KoEventWait(inB, 0), KO_R_OK);
    kotest::ScopedRuntimeDirVar::Set(a.Path().c_str());
    EXPECT_EQ(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()), keyA);
    ASSERT_EQ(KoEventOpen(name.c_str(), &other), KO_R_OK) << "the same directory's event";
    EXPECT_EQ(KoEventClose(other), KO_R_OK);
    EXPECT_EQ(KoEventClose(inA), KO_R_OK);
    EXPECT_EQ(KoEventClose(inB), KO_R_OK);
    EXPECT_NE(keyA, keyB);
    EXPECT_NE(keyA, shared);
    EXPECT_NE(keyB, shared);
}

// Removes a directory with everything in it; 0 when it is gone.
int RemoveTree(const std::string &path)
{
    return nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A directory removed and made anew under the same name holds none of the
// objects of the old one, whose sets processes of the old one may still
// hold: the key follows the new directory, and the old event is not found
// (a session would otherwise pair new memory with an old server's signals).
// In memory and on disk, where the new directory can look like the old one.
TEST(IpcRuntimeDir, EventsOfADirectoryMadeAnewAreApart)
{
    struct Case {
        const char *name;
        const char *removed; // below the runtime directory; "" for itself
    } cases[] = {{"runtime directory", ""}, {"object directory", "/" KO_IPC_DIR_NAME}};
    for (const std::string &base : {std::string("/dev/shm"), kotest::DiskTempBase()}) {
        if (base.empty())
            continue; // no disk at hand (see the tests below)
        for (const Case &c : cases) {
            SCOPED_TRACE(base + ": " + c.name);
            kotest::TempRuntimeDir rt(-1, -1, base.c_str());
            ASSERT_TRUE(rt.Made());
            kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
            const std::string name = "anew." + std::to_string(getpid());
            void *held = nullptr, *other = nullptr;
            ASSERT_EQ(KoEventCreate(name.c_str(), &held), KO_R_OK);
            const u32 before = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
            const std::string removed = rt.Path() + c.removed;
            ASSERT_EQ(RemoveTree(removed), 0);
            ASSERT_EQ(mkdir(removed.c_str(), 0700), 0);
            EXPECT_NE(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()), before);
            EXPECT_NE(KoEventOpen(name.c_str(), &other), KO_R_OK) << "the old directory's event";
            if (other)
                KoEventClose(other);
            EXPECT_EQ(KoEventClose(held), KO_R_OK);
        }
    }
}

// A runtime directory of the test's own on disk, where a directory made
// anew can look like the one before it; skipped where the build tree has no
// disk.
class IpcRuntimeDirOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string disk = kotest::DiskTempBase();
        if (disk.empty())
            GTEST_SKIP() << KO_TEST_DISK_DIR << " is not on disk";
        rt_.emplace(-1, -1, disk.c_str());
        ASSERT_TRUE(rt_->Made());
        var_.emplace(rt_->Path().c_str());
    }
    const std::string &Path() const { return rt_->Path(); }

private:
    std::optional<kotest::TempRuntimeDir> rt_;
    std::optional<kotest::ScopedRuntimeDirVar> var_;
};

// Made anew over and over on disk, with objects in it, the directory never
// is one before it: no identity comes back, and no key is its predecessor's.
// (Keys have 31 bits: 1,000 drawn at random would hold some repeat once in
// about 4,300 runs, which is chance, not the old directory coming back.)
TEST_F(IpcRuntimeDirOnDisk, NoDirectoryMadeAnewHasTheKeysOfAnEarlierOne)
{
    const std::string name = "rounds." + std::to_string(getpid());
    const std::string removed[] = {Path(), Path() + "/" KO_IPC_DIR_NAME};
    const std::string identityPath = removed[1] + "/" KO_IPC_DIR_IDENTITY;
    std::set<std::string> identities;
    u32 previous = 0;
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", removing " + removed[round % 2]);
        void *shm = nullptr;
        ASSERT_EQ(KoShareMemOpen(name.c_str(), 64, &shm), KO_R_OK);
        const u32 key = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
        ASSERT_NE(key, 0u);
        ASSERT_NE(key, previous) << "the key of the directory before";
        previous = key;
        std::ifstream in(identityPath, std::ios::binary);
        const std::string identity((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        ASSERT_FALSE(identity.empty());
        ASSERT_TRUE(identities.insert(identity).second) << "the identity of an earlier directory";
        ASSERT_EQ(RemoveTree(removed[round % 2]), 0);
        ASSERT_TRUE(mkdir(Path().c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_EQ(KoShareMemClose(shm), KO_R_OK);
    }
}

// Threads that meet a directory just made, all at once, get the same keys, as
// processes do: one of them gives the directory what its keys follow, and the
// others never see it half given.
TEST_F(IpcRuntimeDirOnDisk, ThreadsMeetingAFreshDirectoryAgreeOnItsKeys)
{
    const std::string name = "agree." + std::to_string(getpid());
    constexpr int kThreads = 8;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        u32 keys[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                keys[i] = UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str());
            });
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        for (std::thread &t : threads)
            t.join();
        EXPECT_NE(keys[0], 0u);
        for (int i = 1; i < kThreads; ++i)
            EXPECT_EQ(keys[i], keys[0]) << "thread " << i;
        EXPECT_EQ(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()), keys[0]);
        ASSERT_EQ(RemoveTree(Path() + "/" KO_IPC_DIR_NAME), 0);
    }
}

// A file of the given size and mode bits.
bool PlantFile(const std::string &path, off_t size, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const bool made = ftruncate(fd, size) == 0 && fchmod(fd, mode) == 0;
    return close(fd) == 0 && made;
}

// What the object directory's keys follow is never taken through a link,
// from a file others may write, nor from a part of one; an event of such a
// directory fails rather than be made private to its maker, where its peers
// would never find it.
TEST(IpcRuntimeDir, EventsFailWhereTheDirectoryCannotBeToldApart)
{
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    const std::string name = "untold." + std::to_string(getpid());
    ASSERT_NE(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()), 0u);
    const std::string objects = IpcDirNow();
    const std::string identity = objects + "/" KO_IPC_DIR_IDENTITY;
    const std::string whole = rt.Path() + "/whole";
    struct stat st;
    ASSERT_EQ(lstat(identity.c_str(), &st), 0);
    ASSERT_EQ(link(identity.c_str(), whole.c_str()), 0);

    const struct {
        const char *what;
        std::function<bool(const std::string &)> plant;
    } cases[] = {
        {"a link to a whole one",
         [&](const std::string &at) { return symlink(whole.c_str(), at.c_str()) == 0; }},
        {"part of one", [&](const std::string &at) { return PlantFile(at, st.st_size / 2, 0600); }},
        {"one others may write",
         [&](const std::string &at) { return PlantFile(at, st.st_size, 0620); }},
        {"a directory", [&](const std::string &at) { return mkdir(at.c_str(), 0700) == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RemoveTree(objects), 0);
        ASSERT_EQ(mkdir(objects.c_str(), 0700), 0);
        ASSERT_TRUE(c.plant(identity));
        EXPECT_EQ(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()), 0u);
        void *ev = nullptr;
        u32 created = 0;
        EXPECT_EQ(KoEventCreateEx(name.c_str(), &created, &ev), KO_R_OPEN_FAILED);
        EXPECT_EQ(KoEventOpen(name.c_str(), &ev), KO_R_OPEN_FAILED);
        EXPECT_EQ(ev, nullptr);
        ASSERT_EQ(KoEventCreate("", &ev), KO_R_OK) << "an event without a name needs no key";
        EXPECT_EQ(KoEventClose(ev), KO_R_OK);
    }
}

TEST(IpcRuntimeDir, UsedOnlyWhenPrivateToTheUser)
{
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    const std::string shared = Dir().substr(0, Dir().size() - 1);
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    EXPECT_EQ(RuntimeDirNow(), rt.Path());
    EXPECT_EQ(IpcDirNow(), rt.Path() + "/com.vorel.ipc");
    char buffer[4096] = {0};
    ASSERT_NE(FileName2Path("a b", KO_IPC_KIND_SHM, buffer, sizeof(buffer)), nullptr);
    EXPECT_EQ(std::string(buffer), rt.Path() + "/com.vorel.ipc/shm.a_b");
    struct stat st;
    ASSERT_EQ(lstat((rt.Path() + "/com.vorel.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    kotest::ScopedRuntimeDirVar::Set((rt.Path() + "//").c_str());
    EXPECT_EQ(RuntimeDirNow(), rt.Path()) << "closing slashes are dropped";

    // Anything else falls back to the shared places.
    const std::string link = rt.Path() + "-link";
    ASSERT_EQ(symlink(rt.Path().c_str(), link.c_str()), 0);
    const std::string file = rt.Path() + "/file";
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
    const std::string tooLong = "/" + std::string(KO_IPC_RUNTIME_DIR_MAX, 'd');
    for (const std::string &value : {link, link + "/", std::string("tmp"), std::string(""), file,
                                     rt.Path() + "/none", tooLong}) {
        kotest::ScopedRuntimeDirVar::Set(value.c_str());
        EXPECT_EQ(RuntimeDirNow(), "") << value;
        EXPECT_EQ(IpcDirNow(), shared) << value;
    }
    unlink(link.c_str());
    kotest::ScopedRuntimeDirVar::Set(rt.Path().c_str());
    for (const mode_t mode : {0750, 0705, 0500, 01700}) {
        ASSERT_EQ(chmod(rt.Path().c_str(), mode), 0);
        EXPECT_EQ(RuntimeDirNow(), mode == 01700 ? rt.Path() : "") << std::oct << mode;
    }
    ASSERT_EQ(chmod(rt.Path().c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(rt.Path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(RuntimeDirNow(), "") << "another user's directory";
        ASSERT_EQ(chown(rt.Path().c_str(), 0, 0), 0);
    }
    kotest::ScopedRuntimeDirVar::Set(nullptr);
    EXPECT_EQ(RuntimeDirNow(), "");
    EXPECT_EQ(IpcDirNow(), shared);
}

TEST(IpcNamelessMutex, TimeoutAgainstAnotherThreadAndRecursion)
{
    void *mtx = UnixNamelessMtxInit();
    ASSERT_NE(mtx, nullptr);
    ASSERT_EQ(UnixNamelessMtxLock(mtx, KO_WAIT_INFINITE), 0u);
    u32 other0 = 0, other50 = 0, otherUnlock = 0;
    std::thread([&] {
        other0 = UnixNamelessMtxLock(mtx, 0);
        other50 = UnixNamelessMtxLock(mtx, 50);
#if !defined(__SANITIZE_THREAD__) // which reports the refused unlock as misuse
        otherUnlock = UnixNamelessMtxUnlock(mtx);
#else
        otherUnlock = KO_R_INVALID_ARG;
#endif
    }).join();
    EXPECT_EQ(other0, KO_R_TIMEOUT);
    EXPECT_EQ(other50, KO_R_TIMEOUT);
    EXPECT_EQ(otherUnlock, KO_R_INVALID_ARG);
    EXPECT_EQ(UnixNamelessMtxLock(mtx, 0), 0u); // the holder locks again at once
    EXPECT_EQ(UnixNamelessMtxUnlock(mtx), 0u);
    EXPECT_EQ(UnixNamelessMtxUnlock(mtx), 0u);
    EXPECT_EQ(UnixNamelessMtxLock(nullptr, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(UnixNamelessMtxDeinit(&mtx), 0u);
    EXPECT_EQ(mtx, nullptr);
    EXPECT_EQ(UnixNamelessMtxDeinit(&mtx), 0u);
    EXPECT_EQ(UnixNamelessMtxDeinit(nullptr), KO_R_INVALID_ARG);
}

// The wall clock as the runtime reads it, movable by a test: a clock set
// back by an administrator or a time service.
std::atomic<long> g_wallClockShift{0};

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *now)
{
    const int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, now));
    if (rc == 0 && clock == CLOCK_REALTIME)
        now->tv_sec += g_wallClockShift.load();
    return rc;
}

namespace {

TEST(IpcNamelessMutex, TimedWaitIgnoresAWallClockSetBack)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer builds wait on the wall clock";
#endif
    void *mtx = UnixNamelessMtxInit();
    ASSERT_NE(mtx, nullptr);
    ASSERT_EQ(UnixNamelessMtxLock(mtx, KO_WAIT_INFINITE), 0u);
    u32 rc = 0;
    std::chrono::steady_clock::duration waited{};
    g_wallClockShift = -3600;
    std::thread([&] {
        const auto start = std::chrono::steady_clock::now();
        rc = UnixNamelessMtxLock(mtx, 300);
        waited = std::chrono::steady_clock::now() - start;
    }).join();
    g_wallClockShift = 0;
    EXPECT_EQ(rc, KO_R_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(290)) << "gave up before its time-out";
    EXPECT_EQ(UnixNamelessMtxUnlock(mtx), 0u);
    EXPECT_EQ(UnixNamelessMtxDeinit(&mtx), 0u);
}

TEST_F(IpcNames, ExecutableName)
{
    char name[256];
    EXPECT_EQ(GetExecutableName(name, sizeof(name)), 0u);
    EXPECT_STREQ(name, "runtime_tests");
}

TEST_F(IpcNames, ProcessStartTimeText)
{
    char text[16] = {0};
    ASSERT_NE(GetProcessStartTime(static_cast<u32>(getpid()), text), nullptr);
    ASSERT_EQ(strlen(text), 14u);
    const int month = (text[4] - '0') * 10 + (text[5] - '0');
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_EQ(GetProcessStartTime(0x7FFFFFF0u, text), nullptr); // no such process
}

// The registry record as it lies in shared memory.
struct RawRecord {
    u32 magic, state, count, spin;
    u64 table;
    u32 pid, stamp;
};

std::string RegistryName()
{
    char exe[256];
    GetExecutableName(exe, sizeof(exe));
    return "/" + kotest::RegistryRecordName(exe, getpid());
}

// Leaves a registry record for the calling process as if an earlier process
// with the same id had made it.
bool PlantRecord(const std::string &name, u64 table)
{
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    RawRecord rec = {0x53484400u, 1, 3, 0, table, static_cast<u32>(getpid()), 0};
    const bool ok = write(fd, &rec, sizeof(rec)) == static_cast<ssize_t>(sizeof(rec));
    close(fd);
    return ok;
}

// Runs body in a forked child (a process of its own id, so of its own
// registry name) and returns its exit code.
template <class F>
int InChild(F body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(IpcRegistry, TwoCopiesShareTheFirstTableAndTheRecordGoesWithTheLast)
{
    EXPECT_EQ(InChild([] {
                  alignas(8) char first[64], second[64];
                  auto *a = reinterpret_cast<BlkSHFileDataTag *>(first);
                  auto *b = reinterpret_cast<BlkSHFileDataTag *>(second);
                  BlkSHDataTag *regA = nullptr, *regB = nullptr;
                  if (SHDataInit(a, &regA) != a)
                      return 1;
                  if (SHDataInit(b, &regB) != a)
                      return 2; // the second copy gets the first's
                  struct stat st;
                  const int fd = shm_open(RegistryName().c_str(), O_RDONLY, 0);
                  if (fd < 0 || fstat(fd, &st) != 0)
                      return 3;
                  close(fd);
                  if ((st.st_mode & 0777) != 0600)
                      return 4; // nobody else may write an address
                  u8 last = 9;
                  if (SHDataDeinit(regA, &last) != 0 || last != 0)
                      return 5;
                  last = 9;
                  if (SHDataDeinit(regB, &last) != 0 || last != 1)
                      return 6;
                  if (shm_open(RegistryName().c_str(), O_RDONLY, 0) >= 0)
                      return 7;
                  return 0;
              }),
              0);
}

TEST_F(IpcRegistry, RecordOfAnEarlierProcessWithTheSameIdIsNotTrusted)
{
    EXPECT_EQ(InChild([] {
                  alignas(8) char mine[64];
                  auto *table = reinterpret_cast<BlkSHFileDataTag *>(mine);
                  // A killed process with this id may have left its record.
                  shm_unlink(RegistryName().c_str());
                  if (!PlantRecord(RegistryName(), 0x1234))
                      return 1;
                  BlkSHDataTag *reg = nullptr;
                  if (SHDataInit(table, &reg) != table)
                      return 2;
                  u8 last = 0;
                  SHDataDeinit(reg, &last);
                  return last == 1 ? 0 : 3;
              }),
              0);
}

TEST_F(IpcRegistry, RecordOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(InChild([] {
                  const std::string name = RegistryName();
                  // A killed process with this id may have left its record.
                  shm_unlink(name.c_str());
                  if (seteuid(65534) != 0)
                      return 1;
                  const bool planted = PlantRecord(name, 0x1234);
                  if (seteuid(0) != 0 || !planted)
                      return 2;
                  alignas(8) char mine[64];
                  BlkSHDataTag *reg = nullptr;
                  BlkSHFileDataTag *got =
                      SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(mine), &reg);
                  shm_unlink(name.c_str());
                  return got == nullptr ? 0 : 3;
              }),
              0);
}

// However many runtime copies are attached at once, each holds its
// record's lock through a descriptor of its own, closed when it detaches;
// a child forked meanwhile keeps none of them.
TEST(IpcRegistryLocks, EveryAttachmentsDescriptorGoesAtDetachAndNoneToAChild)
{
    char exe[256] = {};
    GetExecutableName(exe, sizeof exe);
    struct stat record;
    ASSERT_TRUE(kotest::OwnRecordFile(exe, &record));
    const int before = kotest::DescriptorsOf(record);
    ASSERT_EQ(before, 1) << "the process's own copy";
    constexpr int kCopies = 9;
    alignas(8) char candidates[kCopies][64] = {};
    BlkSHDataTag *registries[kCopies] = {};
    for (int i = 0; i < kCopies; ++i)
        ASSERT_NE(SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(candidates[i]), &registries[i]),
                  nullptr);
    EXPECT_EQ(kotest::DescriptorsOf(record), before + kCopies);
    EXPECT_EQ(kotest::RunForkedChild([&]() -> std::string {
                  const int held = kotest::DescriptorsOf(record);
                  return held == 0 ? "" : std::to_string(held) + " of the parent's locks kept";
              }),
              "");
    for (int i = 0; i < kCopies; ++i) {
        u8 last = 1;
        EXPECT_EQ(SHDataDeinit(registries[i], &last), 0u);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(kotest::DescriptorsOf(record), before + kCopies - 1 - i);
    }
}

TEST_F(IpcRegistry, WrongMagicOnDetach)
{
    alignas(8) char junk[32] = {0};
    u8 last = 7;
    EXPECT_EQ(SHDataDeinit(reinterpret_cast<BlkSHDataTag *>(junk), &last), KO_R_WRONG_HANDLE);
    EXPECT_EQ(last, 7);
    EXPECT_EQ(SHDataDeinit(nullptr, &last), 0u);
    EXPECT_EQ(SHDataInit(nullptr, nullptr), nullptr);
}

} // namespace
