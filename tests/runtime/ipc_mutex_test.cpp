// Named and nameless mutexes, across real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "ipc_peer_util.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

std::string MutexPath(const std::string &name)
{
    char buffer[4096] = {0};
    return FileName2Path(name.c_str(), KO_IPC_KIND_MUTEX, buffer, sizeof(buffer));
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(IpcMutex, NamelessIsRecursiveInProcess)
{
    void *mtx = nullptr;
    u32 created = 7;
    ASSERT_EQ(KoMutexCreateEx(nullptr, &created, &mtx), 0u);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u);
    EXPECT_EQ(KoMutexWait(mtx, 0), 0u);
    u32 fromOther = 0;
    std::thread([&] { fromOther = KoMutexWait(mtx, 0); }).join();
    EXPECT_EQ(fromOther, KO_R_TIMEOUT);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
}

TEST(IpcMutex, TwoProcessesExcludeEachOther)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string mutexName = UniqueName("mx");
    const std::string shmName = UniqueName("counter");
    void *shm = nullptr, *base = nullptr;
    ASSERT_EQ(KoShareMemOpen(shmName.c_str(), 64, &shm), 0u);
    ASSERT_EQ(KoShareMemGetData(shm, &base), 0u);
    const u32 rounds = 400;
    Peer a, b;
    ASSERT_TRUE(a.Start("ipc_peer", {"mutex-count", mutexName, shmName, std::to_string(rounds)}));
    ASSERT_TRUE(b.Start("ipc_peer", {"mutex-count", mutexName, shmName, std::to_string(rounds)}));
    EXPECT_EQ(a.Wait(30000), 0);
    EXPECT_EQ(b.Wait(30000), 0);
    EXPECT_EQ(*static_cast<volatile u32 *>(base), 2 * rounds);
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    EXPECT_FALSE(Exists(MutexPath(mutexName)));
}

TEST(IpcMutex, OwnerReleasesAsOftenAsItLocked)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("rec");
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name, "3"}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    void *mtx = nullptr;
    u32 created = 9;
    ASSERT_EQ(KoMutexCreateEx(name.c_str(), &created, &mtx), 0u);
    EXPECT_EQ(created, 0u); // joined the holder's file
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
        holder.Send("release");
        EXPECT_EQ(holder.ReadLine(), "released 00000000");
    }
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
    holder.Send("release");
    EXPECT_EQ(holder.ReadLine(), "released 00000000");
    EXPECT_EQ(KoMutexWait(mtx, 2000), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_TRUE(Exists(MutexPath(name))); // the holder still uses it
    holder.Stop();
}

TEST(IpcMutex, ReleaseByAnotherThreadLeavesTheOwner)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("own");
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    ASSERT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u);
    u32 fromOther = 0;
    std::thread([&] { fromOther = KoMutexRelease(mtx); }).join();
    EXPECT_EQ(fromOther, KO_R_NOT_OWNER);
    Peer tryer;
    ASSERT_TRUE(tryer.Start("ipc_peer", {"mutex-try", name, "0"}));
    EXPECT_EQ(tryer.ReadLine(), "result E060000B");
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), KO_R_NOT_OWNER); // no longer owned
    Peer second;
    ASSERT_TRUE(second.Start("ipc_peer", {"mutex-try", name, "0"}));
    EXPECT_EQ(second.ReadLine(), "result 00000000");
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
}

TEST(IpcMutex, KilledOwnerHandsTheLockOn)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("kill");
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
    std::thread killer([&] {
        usleep(100 * 1000);
        holder.Kill();
    });
    EXPECT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u); // blocks until the holder is gone
    killer.join();
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_FALSE(Exists(MutexPath(name)));
}

TEST(IpcMutex, FileOfEndedUsersIsTakenOverNotOpened)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("stale");
    void *mtx = nullptr;
    EXPECT_EQ(KoMutexOpen(name.c_str(), &mtx), KO_R_NO_SUCH_OBJECT);
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    holder.Kill();
    ASSERT_TRUE(Exists(MutexPath(name))); // left behind
    EXPECT_EQ(KoMutexOpen(name.c_str(), &mtx), KO_R_NO_SUCH_OBJECT);
    u32 created = 0;
    ASSERT_EQ(KoMutexCreateEx(name.c_str(), &created, &mtx), 0u);
    EXPECT_EQ(created, 1u);
    u32 flag = 0;
    EXPECT_EQ(UnixMtxGetFlag(mtx, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    void *second = nullptr;
    EXPECT_EQ(KoMutexOpen(name.c_str(), &second), 0u);
    EXPECT_EQ(UnixMtxGetFlag(second, &flag), 0u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(KoMutexDestroy(second), 0u);
    EXPECT_TRUE(Exists(MutexPath(name)));
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_FALSE(Exists(MutexPath(name)));
}

TEST(IpcMutex, WrongHandleKind)
{
    alignas(8) unsigned char junk[64] = {1, 2, 3, 4};
    u32 flag = 0;
    EXPECT_EQ(KoMutexWait(junk, 0), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexRelease(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexDestroy(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(UnixMtxGetFlag(junk, &flag), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexWait(nullptr, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(KoMutexCreate("x", nullptr), KO_R_INVALID_ARG);
    void *mtx = nullptr;
    EXPECT_EQ(KoMutexOpen("", &mtx), KO_R_INVALID_ARG);
}

TEST(IpcMutex, PlantedLinkIsRefused)
{
    const std::string name = UniqueName("link");
    // Beside the IPC directory: a hard link cannot cross file systems.
    char target[] = "/dev/shm/kotest-link-target-XXXXXX";
    const int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    fchmod(fd, 0600);
    close(fd);
    const std::string path = MutexPath(name);
    for (int kind = 0; kind < 2; ++kind) {
        ASSERT_EQ(kind == 0 ? symlink(target, path.c_str()) : link(target, path.c_str()), 0);
        void *mtx = nullptr;
        EXPECT_NE(KoMutexCreate(name.c_str(), &mtx), 0u) << "link kind " << kind;
        EXPECT_NE(KoMutexOpen(name.c_str(), &mtx), 0u);
        struct stat st;
        ASSERT_EQ(stat(target, &st), 0);
        EXPECT_EQ(st.st_size, 4);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        unlink(path.c_str());
    }
    unlink(target);
}

} // namespace
