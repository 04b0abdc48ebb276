// Two copies of one deliverable in one process, and a program with its own
// runtime beside them: each keeps its own runtime state, and a deliverable's
// internal calls stay inside it even when another copy's names are global.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ko/driver.h"
#include "ko/runtime.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 kNotStarted = 0xFFFFFFFFu; // KoCommonLibRelease with no reference left

// One loaded copy of the sample deliverable.
struct Copy {
    void *handle = nullptr;
    u32 (*init)() = nullptr;
    u32 (*release)() = nullptr;
    u32 (*drvInit)(const BlkDrvInitParamTag *) = nullptr;
    u32 (*drvFinal)() = nullptr;

    Copy(const fs::path &file, int mode)
    {
        handle = dlopen(file.c_str(), RTLD_NOW | mode);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            return;
        }
        init = reinterpret_cast<u32 (*)()>(dlsym(handle, "KoCommonLibInit"));
        release = reinterpret_cast<u32 (*)()>(dlsym(handle, "KoCommonLibRelease"));
        drvInit = reinterpret_cast<u32 (*)(const BlkDrvInitParamTag *)>(dlsym(handle, "DrvInit"));
        drvFinal = reinterpret_cast<u32 (*)()>(dlsym(handle, "DrvFinal"));
    }
    ~Copy()
    {
        if (handle)
            dlclose(handle);
    }
    bool ok() const { return init && release && drvInit && drvFinal; }
};

class TwoCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        // dlopen hands back the loaded object for a path it has seen, so each
        // copy is a file of its own.
        dir_ = fs::temp_directory_path() / ("ko_assembly." + std::to_string(getpid()));
        fs::create_directories(dir_);
        for (const char *name : {"a.so", "b.so"})
            fs::copy_file(KO_SAMPLE_LIB, dir_ / name, fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(TwoCopies, EachCopyCountsItsOwnRuntimeReferences)
{
    Copy a(dir_ / "a.so", RTLD_LOCAL);
    Copy b(dir_ / "b.so", RTLD_LOCAL);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NE(a.init, b.init);

    EXPECT_EQ(0u, a.init());
    EXPECT_EQ(kNotStarted, b.release()); // b was never started
    EXPECT_EQ(0u, KoCommonLibInit());    // the program's own copy
    EXPECT_EQ(0u, a.release());
    EXPECT_EQ(kNotStarted, a.release());
    EXPECT_EQ(0u, KoCommonLibRelease());
    EXPECT_EQ(kNotStarted, KoCommonLibRelease());
}

TEST_F(TwoCopies, InternalCallsBindInsideTheirOwnCopy)
{
    // a's names are global, the place where lookups without -Bsymbolic would
    // find KoCommonLibInit first for b's DrvInit.
    Copy a(dir_ / "a.so", RTLD_GLOBAL);
    Copy b(dir_ / "b.so", RTLD_LOCAL);
    ASSERT_TRUE(a.ok() && b.ok());

    BlkDrvInitParamTag param{};
    param.m_u4ProductId = 0x7E000000u | (static_cast<u32>(getpid()) & 0xFFFFFFu);
    param.m_u4TypeMask = 0; // no transport: the device table only
    ASSERT_EQ(0u, b.drvInit(&param));
    EXPECT_EQ(kNotStarted, a.release()); // DrvInit took no reference on a's runtime
    EXPECT_EQ(kNotStarted, KoCommonLibRelease());
    EXPECT_EQ(0u, b.init()); // b's count is 2 now: DrvInit's and this one
    EXPECT_EQ(0u, b.release());
    EXPECT_EQ(0u, b.drvFinal());
    EXPECT_EQ(kNotStarted, b.release()); // DrvFinal gave back b's reference
}

} // namespace
