// Every IPC object is private to its user: another local user can neither
// read nor change a segment, the log ring or an object file, hold a mutex,
// signal an event, nor plant the directory or the registry.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_file_lock.h"
#include "ipc_peer_util.h"
#include "shared_places.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "../../src/runtime/log/logger.h"
#include "ko/ipc.h"
#include "ko/log_record.h"
#include "ko/runtime.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;
using IpcPrivacy = kotest::SharedPlaces;
using IpcRegistry = kotest::SharedPlaces;

struct passwd *Nobody() { return getpwnam("nobody"); }

std::string UserDir(uid_t uid) { return std::string(KO_IPC_DIR_BASE) + "." + std::to_string(uid); }

// The helper program must be reachable by the other user.
bool ReachableBy(uid_t uid, gid_t gid, const std::string &path)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A build tree the other user cannot enter (a clone in a 0700 directory)
// keeps it from the helper: a copy goes to a fresh directory it can reach,
// and this test process finds its helpers there.
bool PublishHelper(const char *name)
{
    char dir[] = "/tmp/ko-helper-XXXXXX";
    if (!mkdtemp(dir) || chmod(dir, 0755) != 0)
        return false;
    const std::string to = std::string(dir) + "/" + name;
    std::ifstream in(kotest::HelperPath(name), std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(to.c_str(), 0755) != 0)
        return false;
    return setenv("KO_TEST_BIN_DIR", dir, 1) == 0;
}

// The tests that act as nobody share nobody's directory: one at a time,
// also across the test processes that run side by side.
class OtherUserLock : public TestFileLock {
public:
    OtherUserLock() : TestFileLock("/tmp/ko-other-user-test.lock", 0600) {}
};

// Runs "mutex-create-logged" as the given user (or this one) and returns
// the create's line; found tells whether the user's daily log file got a
// record with the given text from that call.
std::string CreateLogged(const std::string &name, const char *text, bool *found, uid_t uid = -1,
                         gid_t gid = -1)
{
    *found = false;
    Peer peer;
    if (!peer.StartHeld("ipc_peer", {"mutex-create-logged", name}, uid, gid))
        return "not started";
    peer.Resume();
    const std::string log = peer.ReadLine();
    const std::string created = peer.ReadLine();
    peer.Stop();
    char path[256] = {0};
    long long offset = 0;
    if (sscanf(log.c_str(), "log %255s %lld", path, &offset) != 2)
        return "no log line: " + log;
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset < 4096 ? 4096 : offset);
    tagBlkLogItem record;
    while (in.read(reinterpret_cast<char *>(&record), sizeof(record)))
        *found = *found || strstr(record.szText, text) != nullptr;
    return created;
}

#define KO_REQUIRE_OTHER_USER(pw)                                                                  \
    if (geteuid() != 0)                                                                            \
        GTEST_SKIP() << "needs root to run a helper as another user";                              \
    struct passwd *pw = Nobody();                                                                  \
    if (!pw)                                                                                       \
        GTEST_SKIP() << "no user nobody";                                                          \
    KO_REQUIRE_HELPER("ipc_peer");                                                                 \
    if (!ReachableBy(pw->pw_uid, pw->pw_gid, kotest::HelperPath("ipc_peer")) &&                    \
        (!PublishHelper("ipc_peer") ||                                                             \
         !ReachableBy(pw->pw_uid, pw->pw_gid, kotest::HelperPath("ipc_peer"))))                    \
        GTEST_SKIP() << "the helper program is not reachable by nobody";                           \
    OtherUserLock otherUserLock

TEST_F(IpcPrivacy, AnotherUserReachesNoObjectOfOurs)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string name = UniqueName("private");
    void *shm = nullptr, *mtx = nullptr, *ev = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    ASSERT_EQ(KoShareMemWrite(shm, 0, "owner", 6), 0u);
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    ASSERT_EQ(KoEventCreate(name.c_str(), &ev), 0u);
    KoCommonLibInit(); // the log ring exists while the runtime runs

    Peer other;
    ASSERT_TRUE(other.StartHeld("ipc_peer",
                                {"foreign", std::to_string(geteuid()), name, name,
                                 std::to_string(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str()))},
                                pw->pw_uid, pw->pw_gid));
    other.Resume();
    for (const char *step : {"segment-read", "segment-write", "mutex-file", "directory-list",
                             "ring-read", "ring-write", "event-set"})
        EXPECT_EQ(other.ReadLine(), std::string(step) + " refused");
    // Through the runtime the same names are the other user's own objects.
    EXPECT_EQ(other.ReadLine(), "api-segment 00000000");
    EXPECT_EQ(other.ReadLine(), "api-mutex 00000000");
    EXPECT_EQ(other.ReadLine(), "api-event 00000000");
    EXPECT_EQ(other.ReadLine(), "done");

    char text[8] = {0};
    EXPECT_EQ(KoShareMemRead(shm, 0, text, 6), 0u);
    EXPECT_STREQ(text, "owner");
    EXPECT_EQ(KoMutexWait(mtx, 0), 0u) << "the other user holds our lock";
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoEventWait(ev, 0), KO_R_TIMEOUT) << "the other user signalled our event";
    other.Stop();
    KoCommonLibRelease();
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_EQ(KoShareMemClose(shm), 0u);

    struct stat st;
    ASSERT_EQ(lstat(UserDir(geteuid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    (void)system(("rm -rf '" + UserDir(pw->pw_uid) + "'").c_str());
}

TEST_F(IpcPrivacy, PlantedDirectoryOrLinkIsRefused)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string dir = UserDir(pw->pw_uid);
    (void)system(("rm -rf '" + dir + "'").c_str());
    const std::string name = UniqueName("planted");
    // Made by another user (here root) before the user's first call; a
    // directory of the user's own that others may write to; a link in its
    // place pointing at a directory of the user's own.
    const std::string target = dir + "-target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(chown(target.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const struct {
        const char *what;
        int (*plant)(const std::string &dir, const std::string &target, uid_t, gid_t);
    } cases[] = {
        {"another user's",
         [](const std::string &d, const std::string &, uid_t, gid_t) {
             return mkdir(d.c_str(), 0777) == 0 && chmod(d.c_str(), 0777) == 0 ? 0 : -1;
         }},
        {"writable by others",
         [](const std::string &d, const std::string &, uid_t u, gid_t g) {
             return mkdir(d.c_str(), 0777) == 0 && chmod(d.c_str(), 0777) == 0 &&
                            chown(d.c_str(), u, g) == 0
                        ? 0
                        : -1;
         }},
        {"a link",
         [](const std::string &d, const std::string &t, uid_t u, gid_t g) {
             return symlink(t.c_str(), d.c_str()) == 0 && lchown(d.c_str(), u, g) == 0 ? 0 : -1;
         }},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(c.plant(dir, target, pw->pw_uid, pw->pw_gid), 0) << c.what;
        bool logged = false;
        EXPECT_EQ(CreateLogged(name, "u4Result = E0600015", &logged, pw->pw_uid, pw->pw_gid),
                  "create E0600007")
            << c.what;
        EXPECT_TRUE(logged) << c.what << ": the refusal left no record";
        ASSERT_EQ(remove(dir.c_str()), 0) << c.what;
    }
    // Once the place is free the user's own directory is made and used.
    Peer other;
    ASSERT_TRUE(other.StartHeld("ipc_peer", {"mutex-create", name}, pw->pw_uid, pw->pw_gid));
    other.Resume();
    EXPECT_EQ(other.ReadLine(), "create 00000000");
    other.Stop();
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    rmdir(target.c_str());
    (void)system(("rm -rf '" + dir + "'").c_str());
}

// Runs its clean-up at the end of the scope, also when an assertion ends the
// test early: what a test planted must not stop the tests after it.
template <class F>
class AtEnd {
public:
    explicit AtEnd(F f) : m_f(f) {}
    ~AtEnd() { m_f(); }
    AtEnd(const AtEnd &) = delete;
    AtEnd &operator=(const AtEnd &) = delete;

private:
    F m_f;
};

// The keys of the other user's event of this name, as that user computes them.
std::vector<u32> KeysOf(const struct passwd *pw, const std::string &name)
{
    int keyPipe[2];
    if (pipe(keyPipe) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        std::vector<u32> keys(KO_IPC_EVENT_KEYS, 0);
        if (setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0)
            for (u32 i = 0; i < KO_IPC_EVENT_KEYS; ++i)
                keys[i] = UnixUserName2KeyAt(KO_IPC_KEY_EVENT, name.c_str(), i);
        const ssize_t size = static_cast<ssize_t>(keys.size() * sizeof(u32));
        _exit(write(keyPipe[1], keys.data(), keys.size() * sizeof(u32)) == size ? 0 : 1);
    }
    std::vector<u32> keys(KO_IPC_EVENT_KEYS, 0);
    const ssize_t got = read(keyPipe[0], keys.data(), keys.size() * sizeof(u32));
    waitpid(child, nullptr, 0);
    close(keyPipe[0]);
    close(keyPipe[1]);
    if (got != static_cast<ssize_t>(keys.size() * sizeof(u32)))
        return {};
    return keys;
}

// The set's last-operation time: 0 while nobody used it, -1 when unreadable.
long SetUsedAt(int set)
{
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    return semctl(set, 0, IPC_STAT, arg) == 0 ? static_cast<long>(ds.sem_otime) : -1;
}

TEST_F(IpcPrivacy, EventSetOfAnotherUserUnderOurKeyIsRefused)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string name = UniqueName("squat");
    const std::vector<u32> keys = KeysOf(pw, name);
    ASSERT_EQ(keys.size(), KO_IPC_EVENT_KEYS);
    ASSERT_NE(keys[0], 0u);
    // A set made first under that key by someone else, open to everybody.
    const int squat = semget(static_cast<key_t>(keys[0]), 2, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(squat, 0);
    const AtEnd removeSquat([&] { semctl(squat, 0, IPC_RMID); });
    Peer other;
    ASSERT_TRUE(other.StartHeld("ipc_peer", {"event-wait", name, "0"}, pw->pw_uid, pw->pw_gid));
    other.Resume();
    // The event is made under the next key instead, and works.
    EXPECT_EQ(other.ReadLine(), "waiting");
    EXPECT_EQ(other.ReadLine(), "timeout");
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(SetUsedAt(squat), 0) << "the set was used";
}

// Each of the following names of the other user's, taken first by someone
// else (here root), stopped that user's objects or logging; with a private
// runtime directory the user no longer depends on them.

TEST_F(IpcPrivacy, TakenEventKeyIsPassedOverAndPeersMeet)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string name = UniqueName("taken-key");
    const std::vector<u32> keys = KeysOf(pw, name);
    ASSERT_EQ(keys.size(), KO_IPC_EVENT_KEYS);
    // The first two keys of the sequence taken: the user's processes meet
    // on the third.
    int squats[2] = {-1, -1};
    const AtEnd removeSquats([&] {
        for (int squat : squats)
            if (squat >= 0)
                semctl(squat, 0, IPC_RMID);
    });
    for (int i = 0; i < 2; ++i) {
        squats[i] = semget(static_cast<key_t>(keys[i]), 2, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(squats[i], 0) << i;
    }
    Peer waiter, setter;
    ASSERT_TRUE(
        waiter.StartHeld("ipc_peer", {"event-wait", name, "10000"}, pw->pw_uid, pw->pw_gid));
    waiter.Resume();
    EXPECT_EQ(waiter.ReadLine(), "waiting");
    const int third = semget(static_cast<key_t>(keys[2]), 0, 0);
    EXPECT_GE(third, 0) << "the event is not under the first free key";
    ASSERT_TRUE(setter.StartHeld("ipc_peer", {"event-set", name}, pw->pw_uid, pw->pw_gid));
    setter.Resume();
    EXPECT_EQ(setter.ReadLine(), "set 00000000");
    EXPECT_EQ(waiter.ReadLine(), "woke");
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(setter.Wait(), 0);
    for (int squat : squats)
        EXPECT_EQ(SetUsedAt(squat), 0) << "a taken set was used";
}

TEST_F(IpcPrivacy, TakenIpcDirectoryIsPassedOverInTheRuntimeDir)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string dir = UserDir(pw->pw_uid);
    (void)system(("rm -rf '" + dir + "'").c_str());
    const AtEnd removePlanted([&] { (void)system(("rm -rf '" + dir + "'").c_str()); });
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    kotest::TempRuntimeDir rt(pw->pw_uid, pw->pw_gid);
    ASSERT_TRUE(rt.Made());
    const std::string name = UniqueName("taken-dir");
    // Without a runtime directory the taken name still stops the user.
    Peer shared;
    ASSERT_TRUE(shared.StartHeld("ipc_peer", {"mutex-create", name}, pw->pw_uid, pw->pw_gid));
    shared.Resume();
    EXPECT_EQ(shared.ReadLine(), "create E0600007");
    shared.Stop();
    Peer other;
    ASSERT_TRUE(
        other.StartHeld("ipc_peer", {"mutex-create", name}, pw->pw_uid, pw->pw_gid, {rt.Env()}));
    other.Resume();
    EXPECT_EQ(other.ReadLine(), "create 00000000");
    other.Stop();
    struct stat st;
    ASSERT_EQ(lstat((rt.Path() + "/com.vorel.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(IpcPrivacy, TakenRegistryNameIsPassedOverInTheRuntimeDir)
{
    KO_REQUIRE_OTHER_USER(pw);
    kotest::TempRuntimeDir rt(pw->pw_uid, pw->pw_gid);
    ASSERT_TRUE(rt.Made());
    const std::string name = UniqueName("taken-registry");
    for (const bool withRuntimeDir : {false, true}) {
        Peer other;
        ASSERT_TRUE(other.StartHeld("ipc_peer", {"mutex-create", name}, pw->pw_uid, pw->pw_gid,
                                    withRuntimeDir ? std::vector<std::string>{rt.Env()}
                                                   : std::vector<std::string>{}));
        // The helper's registry name in shared memory, taken before it starts.
        const std::string registry = "/" + kotest::RegistryRecordName("ipc_peer", other.Pid());
        shm_unlink(registry.c_str()); // left by a killed process with this id, if any
        const AtEnd removePlanted([&] { shm_unlink(registry.c_str()); });
        const int fd = shm_open(registry.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        ASSERT_EQ(ftruncate(fd, 32), 0);
        close(fd);
        other.Resume();
        EXPECT_EQ(other.ReadLine(), withRuntimeDir ? "create 00000000" : "create E0600015")
            << (withRuntimeDir ? "with" : "without") << " a runtime directory";
        other.Stop();
    }
}

TEST_F(IpcPrivacy, TakenDailyLogDirectoryIsPassedOverInTheRuntimeDir)
{
    KO_REQUIRE_OTHER_USER(pw);
    const std::string shared = std::string(KO_LOG_FILE_DIR_BASE) + "." + std::to_string(pw->pw_uid);
    (void)system(("rm -rf '" + shared + "'").c_str());
    const AtEnd removePlanted([&] { (void)system(("rm -rf '" + shared + "'").c_str()); });
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    kotest::TempRuntimeDir rt(pw->pw_uid, pw->pw_gid);
    ASSERT_TRUE(rt.Made());
    const std::string text = UniqueName("taken-log");
    Peer without;
    ASSERT_TRUE(without.StartHeld("ipc_peer", {"log-to-file", text}, pw->pw_uid, pw->pw_gid));
    without.Resume();
    const std::string lost = without.ReadLine();
    EXPECT_EQ(lost.substr(lost.size() < 2 ? 0 : lost.size() - 2), " 0") << lost;
    without.Stop();
    Peer other;
    ASSERT_TRUE(
        other.StartHeld("ipc_peer", {"log-to-file", text}, pw->pw_uid, pw->pw_gid, {rt.Env()}));
    other.Resume();
    const std::string line = other.ReadLine();
    other.Stop();
    char path[512] = {0};
    unsigned ok = 0;
    ASSERT_EQ(sscanf(line.c_str(), "logged %511s %u", path, &ok), 2) << line;
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(std::string(path).rfind(rt.Path() + "/KoLog-", 0), 0u) << path;
    std::ifstream in(path, std::ios::binary);
    in.seekg(4096);
    tagBlkLogItem record;
    bool found = false;
    while (in.read(reinterpret_cast<char *>(&record), sizeof(record)))
        found = found || text == record.szText;
    EXPECT_TRUE(found) << "the record is not in " << path;
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcPrivacy, ObjectsAreCreatedForTheirUserOnly)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const mode_t mask = umask(0); // whatever the umask, nothing is open to others
    const std::string name = UniqueName("modes");
    void *shm = nullptr, *mtx = nullptr, *ev = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 64, &shm), 0u);
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    ASSERT_EQ(KoEventCreate(name.c_str(), &ev), 0u);
    KoCommonLibInit();
    umask(mask);
    auto modeOf = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    char path[4096] = {0};
    EXPECT_EQ(modeOf(FileName2Path(name.c_str(), KO_IPC_KIND_SHM, path, sizeof(path))), 0600u);
    memset(path, 0, sizeof(path));
    EXPECT_EQ(modeOf(FileName2Path(name.c_str(), KO_IPC_KIND_MUTEX, path, sizeof(path))), 0600u);
    EXPECT_EQ(modeOf(UserDir(geteuid())), 0700u);
    EXPECT_EQ(modeOf("/dev/shm/KoShmLog-4b1a." + std::to_string(geteuid())), 0600u);
    const int set =
        semget(static_cast<key_t>(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str())), 0, 0);
    ASSERT_GE(set, 0);
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(set, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    KoCommonLibRelease();
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_EQ(KoShareMemClose(shm), 0u);

    // The daily log file and its directory, made by a record written here
    // under umask 0 (a call that succeeds logs nothing, so the file is made
    // afresh rather than left over from another test).
    DailyFileLock lock;
    char daily[128] = {0};
    ASSERT_EQ(NamespaceLogToFile::GetLogName(daily, sizeof(daily)), 1u);
    unlink(daily);
    const mode_t before = umask(0);
    CKoLogger logger(tagBlkLogParam{KO_LOG_SINK_FILE});
    EXPECT_EQ(logger.Log(1, "privacy.cpp", 1, "mode check"), 1u);
    umask(before);
    const std::string dir = "/tmp/KoLog." + std::to_string(geteuid());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(daily), 0600u);
    unlink(daily);
}

TEST_F(IpcRegistry, UnusableRegistryFailsTheObjectCalls)
{
    // A registry record under the helper's name, made before it starts and
    // open to others: the helper's object calls fail instead of falling
    // back to a table of their own.
    KO_REQUIRE_HELPER("ipc_peer");
    DailyFileLock lock;
    Peer peer;
    ASSERT_TRUE(peer.StartHeld("ipc_peer", {"mutex-create-logged", UniqueName("noregistry")}));
    const std::string registry = "/" + kotest::RegistryRecordName("ipc_peer", peer.Pid());
    shm_unlink(registry.c_str()); // left by a killed process with this id, if any
    const int fd = shm_open(registry.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, 32), 0);
    close(fd);
    peer.Resume();
    const std::string log = peer.ReadLine();
    EXPECT_EQ(peer.ReadLine(), "create E0600015");
    peer.Stop();
    shm_unlink(registry.c_str());
    // The refusal is on record: the registry's code where the table was
    // sought, then the create's.
    char path[256] = {0};
    long long offset = 0;
    ASSERT_EQ(sscanf(log.c_str(), "log %255s %lld", path, &offset), 2) << log;
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset < 4096 ? 4096 : offset);
    tagBlkLogItem record;
    std::vector<std::string> codes;
    while (in.read(reinterpret_cast<char *>(&record), sizeof(record)))
        codes.push_back(record.szText);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "u4Result = E0600015");
    EXPECT_EQ(codes.back(), "u4Result = E0600015");
}

} // namespace
