// With a private runtime directory (XDG_RUNTIME_DIR) the user's IPC names
// live there, out of other users' reach, and the user's processes still
// meet on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ipc_peer_util.h"
#include "test_file_lock.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "../../src/runtime/log/lockfree_queue.h"
#include "../../src/runtime/log/logger.h"
#include "../../src/runtime/log/shm_logger.h"
#include "ko/ipc.h"
#include "ko/log_record.h"
#include "ko/runtime.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

// Mode bits of a name, or 07777 when it does not exist (links not followed).
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(IpcRuntimeDir, ObjectsAndTheRegistryLiveThereAndPeersMeet)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str()); // the helpers inherit it
    const std::string name = UniqueName("rtdir");
    const std::string dir = rt.Path() + "/com.vorel.ipc/";

    void *shm = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    ASSERT_EQ(KoShareMemWrite(shm, 0, "from the test", 14), 0u);
    EXPECT_EQ(ModeOf(dir + "shm." + name), 0600u);
    Peer reader;
    ASSERT_TRUE(reader.Start("ipc_peer", {"shm-read", name, "100", "0"}));
    EXPECT_EQ(reader.ReadLine(), "text from the test");
    reader.Stop();

    // A helper holding a mutex: the test's wait on the same name times out,
    // and the helper's registry record is a file beside the objects' folder.
    Peer holder;
    ASSERT_TRUE(holder.StartHeld("ipc_peer", {"mutex-hold", name}));
    const std::string registry =
        rt.Path() + "/" + kotest::RegistryRecordName("ipc_peer", holder.Pid());
    holder.Resume();
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_EQ(ModeOf(registry), 0600u);
    EXPECT_EQ(ModeOf(dir + "mtx." + name), 0600u);
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT) << "the helper holds a mutex of another name";
    holder.Stop();
    EXPECT_EQ(KoMutexWait(mtx, 0), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_EQ(ModeOf(registry), 07777u) << "the registry record outlived its process";
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    EXPECT_EQ(ModeOf(dir + "shm." + name), 07777u);
}

// An empty file at an object's name is what a maker that ended before
// sizing it left behind (nobody uses it): the next open takes it over at
// once, like any stale object, and peers meet on it. A process's registry
// record left empty by an earlier process of the same id likewise.
TEST(IpcRuntimeDir, EmptyLeftoverAtTheNameIsTakenOver)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    ASSERT_EQ(mkdir((rt.Path() + "/com.vorel.ipc").c_str(), 0700), 0);
    auto leave = [](const std::string &path) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && close(fd) == 0;
    };
    auto pathOf = [](const std::string &name, u32 kind) {
        char buffer[4096] = {0};
        return std::string(FileName2Path(name.c_str(), kind, buffer, sizeof(buffer)));
    };

    const std::string segment = UniqueName("empty");
    ASSERT_TRUE(leave(pathOf(segment, KO_IPC_KIND_SHM)));
    void *shm = nullptr;
    EXPECT_EQ(KoShareMemOpen(segment.c_str(), 0, &shm), KO_R_NO_SUCH_OBJECT)
        << "a leftover is no live segment";
    ASSERT_EQ(KoShareMemOpen(segment.c_str(), 100, &shm), 0u);
    EXPECT_EQ(ModeOf(pathOf(segment, KO_IPC_KIND_SHM)), 0600u);
    ASSERT_EQ(KoShareMemWrite(shm, 10, "shared", 7), 0u);
    Peer reader;
    ASSERT_TRUE(reader.StartHeld("ipc_peer", {"shm-read", segment, "100", "10"}));
    const std::string registry =
        rt.Path() + "/" + kotest::RegistryRecordName("ipc_peer", reader.Pid());
    ASSERT_TRUE(leave(registry));
    reader.Resume();
    EXPECT_EQ(reader.ReadLine(), "text shared");
    reader.Stop();
    EXPECT_EQ(ModeOf(registry), 07777u) << "the helper's record was not its own";
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    EXPECT_EQ(ModeOf(pathOf(segment, KO_IPC_KIND_SHM)), 07777u);

    const std::string mutex = UniqueName("empty");
    ASSERT_TRUE(leave(pathOf(mutex, KO_IPC_KIND_MUTEX)));
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(mutex.c_str(), &mtx), 0u);
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", mutex}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT) << "the helper holds the same mutex";
    holder.Stop();
    EXPECT_EQ(KoMutexWait(mtx, 0), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
}

// An exec keeps the process id and start time: the new image must make a
// table of its own rather than use the address the former image recorded.
TEST(IpcRuntimeDir, AnExecedImageNeverTakesTheFormerImagesTable)
{
    KO_REQUIRE_HELPER("ipc_peer");
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    Peer peer;
    ASSERT_TRUE(peer.Start("ipc_peer", {"exec-again", UniqueName("exec")}));
    EXPECT_EQ(peer.ReadLine(), "stamps differ");
    EXPECT_EQ(peer.ReadLine(), "text again");
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(IpcRuntimeDir, DailyLogLivesThere)
{
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    kotest::ScopedRuntimeDirVar var(rt.Path().c_str());
    char daily[512] = {0};
    ASSERT_EQ(NamespaceLogToFile::GetLogName(daily, sizeof(daily)), 1u);
    ASSERT_EQ(std::string(daily).rfind(rt.Path() + "/KoLog-", 0), 0u) << daily;
    const mode_t before = umask(0);
    CKoLogger logger(tagBlkLogParam{KO_LOG_SINK_FILE});
    EXPECT_EQ(logger.Log(1, "rtdir.cpp", 1, "in the runtime directory"), 1u);
    umask(before);
    struct stat st;
    ASSERT_EQ(lstat(daily, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4096 + 5120);
}

// A user of its own for the ring tests (the user's real ring is in use by
// every test process): a uid without an account, so nothing else of it runs.
constexpr uid_t kRingUser = 61234;

std::string SharedRing() { return "/KoShmLog-4b1a." + std::to_string(kRingUser); }

// Runs body as kRingUser in a child and returns its exit code.
template <class F>
int AsRingUser(F body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kRingUser) != 0 || setuid(kRingUser) != 0)
            _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A record pushed by one logger comes out of the other (a fresh ring holds
// nothing else).
bool Meet(CKoShmLogger &producer, CKoShmLogger &viewer, const char *text)
{
    auto record = std::make_unique<tagBlkLogItem>();
    memset(record.get(), 0, sizeof(*record));
    record->u4Level = 1;
    strcpy(record->szText, text);
    auto got = std::make_unique<tagBlkLogItem>();
    return producer.SetLogItem(*record) && viewer.GetLogItem(got.get(), 1) == 1 &&
           strcmp(got->szText, text) == 0;
}

class IpcRuntimeDirRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as a user of its own";
        // One at a time, also across the test processes that run side by side.
        lock = std::make_unique<TestFileLock>("/tmp/ko-ring-user-test.lock", 0600);
        Clean();
        rt = std::make_unique<kotest::TempRuntimeDir>(kRingUser, kRingUser);
        ASSERT_TRUE(rt->Made());
    }
    void TearDown() override
    {
        if (lock)
            Clean();
    }
    static void Clean()
    {
        shm_unlink(SharedRing().c_str());
        (void)system(
            ("rm -rf '" + std::string(KO_IPC_DIR_BASE) + "." + std::to_string(kRingUser) + "'")
                .c_str());
    }
    std::unique_ptr<TestFileLock> lock;
    std::unique_ptr<kotest::TempRuntimeDir> rt;
};

TEST_F(IpcRuntimeDirRing, MadeThereAndTheViewerSideMeetsTheProducer)
{
    const std::string path = rt->Path();
    EXPECT_EQ(AsRingUser([&] {
                  setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
                  char ring[KO_LOG_RING_NAME_SIZE] = {0};
                  if (!KoLogRingName(ring, sizeof(ring)) || path + "/KoShmLog-4b1a" != ring)
                      return 1;
                  CKoShmLogger producer, viewer;
                  if (!producer.Connect(false) || !viewer.Connect(true))
                      return 2;
                  if (ModeOf(ring) != 0600u)
                      return 3;
                  if (!Meet(producer, viewer, "ring in the runtime directory"))
                      return 4;
                  return shm_open(SharedRing().c_str(), O_RDONLY, 0) < 0 ? 0 : 5;
              }),
              0);
}

TEST_F(IpcRuntimeDirRing, SharedNameTakenByAnotherUserIsPassedOver)
{
    const int fd = shm_open(SharedRing().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS)), 0);
    close(fd);
    const std::string path = rt->Path();
    for (const bool withRuntimeDir : {false, true}) {
        EXPECT_EQ(AsRingUser([&] {
                      if (withRuntimeDir)
                          setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
                      CKoShmLogger producer;
                      return producer.Connect(false) ? 0 : 1;
                  }),
                  withRuntimeDir ? 0 : 1)
            << (withRuntimeDir ? "with" : "without") << " a runtime directory";
    }
    EXPECT_EQ(ModeOf(path + "/KoShmLog-4b1a"), 0600u);
}

TEST_F(IpcRuntimeDirRing, RingMadeWithoutTheRuntimeDirIsShared)
{
    // A process without the variable made the user's ring; one with it
    // joins that ring rather than making a second.
    const std::string path = rt->Path();
    EXPECT_EQ(AsRingUser([&] {
                  unsetenv("XDG_RUNTIME_DIR");
                  CKoShmLogger producer;
                  if (!producer.Connect(false))
                      return 1;
                  setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
                  CKoShmLogger viewer;
                  if (!viewer.Connect(true))
                      return 2;
                  if (ModeOf(path + "/KoShmLog-4b1a") != 07777u)
                      return 3;
                  return Meet(producer, viewer, "one ring for both") ? 0 : 4;
              }),
              0);
}

} // namespace
