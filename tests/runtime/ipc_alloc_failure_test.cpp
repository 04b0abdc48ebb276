// An allocation that fails inside a runtime entry gives a result code: no
// exception reaches the C caller, nothing is left behind (the leak checker
// sees the blocks at exit) and the process lives. This test binary replaces
// operator new so that the n-th allocation of a call can fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "ipc_peer_util.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"
#include "ko/runtime.h"
#include "../common/failing_new.h"

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string PathOf(const std::string &name, u32 kind)
{
    char buffer[4096] = {0};
    return FileName2Path(name.c_str(), kind, buffer, sizeof(buffer));
}

struct Opener {
    const char *what;
    u32 kind;
    u32 (*open)(const char *name, void **handle);
    u32 (*close)(void *handle);
};

u32 MutexCreate(const char *name, void **handle) { return KoMutexCreate(name, handle); }
u32 ShmOpen(const char *name, void **handle) { return KoShareMemOpen(name, 4096, handle); }

// Each allocation of the call fails in turn until the call needs no more:
// every failure is a result code, with no handle and no object file left.
TEST(IpcAllocFailure, NamedObjectsGiveAResultCode)
{
    const Opener openers[] = {
        {"mutex", KO_IPC_KIND_MUTEX, MutexCreate, KoMutexDestroy},
        {"shared memory", KO_IPC_KIND_SHM, ShmOpen, KoShareMemClose},
    };
    for (const Opener &o : openers) {
        SCOPED_TRACE(o.what);
        // A long name: the path does not fit a string's inline storage.
        const std::string name = kotest::UniqueName("alloc-failure-with-a-long-name");
        const std::string path = PathOf(name, o.kind);
        int failures = 0;
        bool through = false;
        for (long n = 0; n < 1000 && !through; ++n) {
            void *handle = nullptr;
            g_failed = false;
            g_allocsLeft = n;
            u32 r = 0;
            try {
                r = o.open(name.c_str(), &handle);
            } catch (...) {
                g_allocsLeft = -1;
                ADD_FAILURE() << "allocation " << n << ": an exception left the entry";
                return;
            }
            g_allocsLeft = -1;
            if (g_failed && r != 0) {
                ++failures;
                EXPECT_EQ(nullptr, handle) << n;
                EXPECT_FALSE(Exists(path)) << n;
                continue;
            }
            ASSERT_EQ(0u, r) << n;
            ASSERT_NE(nullptr, handle);
            EXPECT_EQ(0u, o.close(handle));
            through = !g_failed;
        }
        EXPECT_TRUE(through);
        EXPECT_GT(failures, 0) << "nothing was allocated";
    }
}

} // namespace
