// Files, path creation, system information, GUID text and debug output.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ko/runtime.h"

namespace {

// Gives each test a fresh directory of its own and deletes it with everything in it afterwards, so
// tests cannot see one another's files.
class CoreFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ko_core_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    void Put(const std::string &name, const std::string &content) const
    {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the caller goes on.
        std::ofstream(Path(name), std::ios::binary) << content;
    }

    std::string Get(const std::string &name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

} // namespace

// KoFileReadA allocates the buffer and the caller releases it with KoMemFree. One zero byte
// follows the content and is not counted in the length, so even an empty file gives a readable
// buffer.
TEST_F(CoreFiles, ReadWholeFile)
{
    Put("empty", "");
    u8 *data = nullptr;
    u32 len = 99;
    ASSERT_EQ(KoFileReadA(Path("empty").c_str(), &data, &len), 0u);
    EXPECT_EQ(len, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    KoMemFree(&data);

    // The explicit size keeps the embedded NUL, and the comparison below covers 6 bytes so as to
    // include the added terminator.
    Put("text", std::string("ab\0cd", 5));
    ASSERT_EQ(KoFileReadA(Path("text").c_str(), &data, &len), 0u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 6), std::string("ab\0cd\0", 6));
    KoMemFree(&data);

    EXPECT_EQ(KoFileReadA(Path("missing").c_str(), &data, &len), KO_R_OPEN_FAILED);
    EXPECT_EQ(data, nullptr);
}

TEST_F(CoreFiles, WriteReplaceAndAppend)
{
    const std::string p = Path("w");
    EXPECT_EQ(KoFileWriteA(p.c_str(), "hello", 5, 0), 0u);
    EXPECT_EQ(KoFileWriteA(p.c_str(), "!!", 2, 1), 0u);
    EXPECT_EQ(Get("w"), "hello!!");
    // Only 1 is shown to append; 7 replaces the content just as 0 does.
    EXPECT_EQ(KoFileWriteA(p.c_str(), "xy", 2, 7), 0u);
    EXPECT_EQ(Get("w"), "xy");
    EXPECT_EQ(KoFileWriteA(p.c_str(), nullptr, 2, 0), KO_R_INVALID_ARG);
    // A zero length is refused, so this call cannot be used to empty a file.
    EXPECT_EQ(KoFileWriteA(p.c_str(), "x", 0, 0), KO_R_INVALID_ARG);
    // Missing parent directories are not created by a write, unlike in KoFileCreateA.
    EXPECT_EQ(KoFileWriteA(Path("no/such/dir").c_str(), "x", 1, 0), KO_R_OPEN_FAILED);
}

TEST_F(CoreFiles, PartialReadsAndWrites)
{
    Put("four", "ABCD");
    const std::string p = Path("four");
    char buf[8] = {0};
    // Asking for 8 bytes of a 4-byte file is an error, not a short success: the whole range must
    // exist.
    EXPECT_EQ(KoFileReadPartA(p.c_str(), 0, buf, 8), KO_R_BAD_DATA);
    EXPECT_EQ(KoFileReadPartA(p.c_str(), 1, buf, 3), 0u);
    EXPECT_EQ(std::string(buf, 3), "BCD");
    EXPECT_EQ(KoFileReadPartA(p.c_str(), 9, buf, 1), KO_R_BAD_DATA);
    EXPECT_EQ(KoFileReadPartA(p.c_str(), 0, nullptr, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoFileReadPartA(Path("missing").c_str(), 0, buf, 1), KO_R_OPEN_FAILED);

    // The gap between the old end at 4 and offset 10 is filled with six zeros, which makes 4 + 6 +
    // 2 = 12 bytes.
    EXPECT_EQ(KoFileWritePartA(p.c_str(), 10, "xy", 2), 0u);
    EXPECT_EQ(Get("four"), std::string("ABCD\0\0\0\0\0\0xy", 12));
    // Bytes inside the file are replaced in place; nothing after them is shifted or cut off.
    EXPECT_EQ(KoFileWritePartA(p.c_str(), 1, "bc", 2), 0u);
    EXPECT_EQ(Get("four"), std::string("AbcD\0\0\0\0\0\0xy", 12));
    // A partial write needs an existing file, and the next check shows that the failed attempt did
    // not create one.
    EXPECT_EQ(KoFileWritePartA(Path("missing").c_str(), 0, "x", 1), KO_R_OPEN_FAILED);
    EXPECT_FALSE(KoFileIsExistA(Path("missing").c_str()));
    EXPECT_EQ(KoFileWritePartA(p.c_str(), 0, nullptr, 1), KO_R_INVALID_ARG);
}

TEST_F(CoreFiles, PartialWriteThatFailsLeavesTheOldFile)
{
    const std::string old(100, 'o');
    Put("big", old);
    const std::string p = Path("big");
    // A child whose files may not grow past 50 bytes: the rewrite fails
    // part-way, as on a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of this signal ends the process. Ignored, it lets the write return an
        // error that the function can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {50, 50};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Three bytes at offset 0 would fit under the limit, so the short write shows that all 100
        // bytes are written anew. The exit status carries the verdict, since a failed expectation
        // in the child would not reach the parent, and _exit keeps the child out of the remaining
        // test code.
        _exit(KoFileWritePartA(p.c_str(), 0, "new", 3) == KO_R_SHORT_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failure not reported";
    EXPECT_EQ(Get("big"), old);
    // Nothing left behind beside it, and the mode is kept on success.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    EXPECT_EQ(KoFileWritePartA(p.c_str(), 0, "new", 3), 0u);
    EXPECT_EQ(Get("big"), "new" + old.substr(3));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // ls -A lists hidden names too, so a temporary file left by either the failed or the
    // successful rewrite would raise the count above 1.
    EXPECT_EQ(system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(CoreFiles, StreamHelpers)
{
    // A non-null value that is no real stream, so the null found after the failed open must have
    // been stored by the call.
    FILE *f = reinterpret_cast<FILE *>(1);
    EXPECT_EQ(KoFileOpenA(&f, Path("missing").c_str(), "rb"), KO_R_OPEN_FAILED);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(KoFileOpenA(nullptr, Path("x").c_str(), "wb"), KO_R_INVALID_ARG);
    ASSERT_EQ(KoFileOpenA(&f, Path("s").c_str(), "w+b"), 0u);
    // The three writes share one stream: "abcd" becomes "XYcd" because mode 0 goes back to the
    // start without truncating, and mode 1 then adds "!".
    EXPECT_EQ(koFileWrite(f, "abcd", 4, 0), 0u);
    EXPECT_EQ(koFileWrite(f, "XY", 2, 0), 0u); // mode 0 writes at the start
    EXPECT_EQ(koFileWrite(f, "!", 1, 1), 0u);  // mode 1 at the end
    EXPECT_EQ(KoFileClose(&f), 0u);
    EXPECT_EQ(f, nullptr);
    // The first close cleared the handle, and closing a null handle succeeds, so a repeated close
    // is harmless.
    EXPECT_EQ(KoFileClose(&f), 0u);
    EXPECT_EQ(Get("s"), "XYcd!");
    EXPECT_TRUE(KoFileIsExistA(dir_.c_str()));
    EXPECT_FALSE(KoFileIsExistA(nullptr));
}

TEST_F(CoreFiles, CreatePathsWithOwnerWritableDirectories)
{
    // The expected 0755 is 0777 without the 022 bits, so the mask is fixed here. It applies to the
    // whole process and is put back at the end.
    const mode_t mask = umask(022);
    const std::string nested = Path("a/b/c");
    // With 1 the last component becomes a directory too; with 0, as below, it becomes an empty
    // file and only the components before it are directories.
    EXPECT_EQ(KoFileCreateA(nested.c_str(), 1), 0u);
    struct stat st;
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The owner can create inside what was created.
    const std::string file = Path("a/b/c/d/file.dat");
    EXPECT_EQ(KoFileCreateA(file.c_str(), 0), 0u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(KoFileCreateA(file.c_str(), 0), 0u); // exists: nothing to do

    // Backslash-separated components: every prefix before a '\' is made.
    const std::string back = Path("x\\y");
    // A backslash is an ordinary character in a Linux file name, so this leaves two neighbours in
    // the test directory: "x", and an entry whose name is literally "x\y".
    EXPECT_EQ(KoFileCreateA(back.c_str(), 0), 0u);
    EXPECT_TRUE(KoFileIsExistA(Path("x").c_str()));
    EXPECT_TRUE(KoFileIsExistA(back.c_str()));

    // Makes a single level only and reports failures as errno values, not as KO_R codes.
    EXPECT_EQ(ko_create_dirA(Path("single").c_str()), 0u);
    ASSERT_EQ(stat(Path("single").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ko_create_dirA(Path("single").c_str()), static_cast<u32>(EEXIST));
    EXPECT_EQ(ko_create_dirA(Path("none/deeper").c_str()), static_cast<u32>(ENOENT));
    umask(mask);
}

TEST(CoreSysInfo, Values)
{
    u32 lang = 9;
    EXPECT_EQ(KoOsGetLanguage(&lang), 0u);
    EXPECT_EQ(lang, 0u);
    EXPECT_EQ(KoOsGetLanguage(nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoOsProcRunInRemoteSession(), 0u);
    EXPECT_EQ(KoOsProcRunInActiveSession(), 1u);
    EXPECT_EQ(KoOsGetCurrentPid(), static_cast<u32>(getpid()));
    // The thread id is the pthread handle, not the kernel's thread number.
    EXPECT_EQ(KoOsGetCurrentTid(), static_cast<u64>(pthread_self()));
    errno = ENOENT;
    EXPECT_EQ(KoOsGetLastError(), static_cast<u32>(ENOENT));
    EXPECT_EQ(LinuxIs64bit(), sizeof(long) == 8 ? 1u : 0u);
    EXPECT_EQ(KoOsIs64Bit(), sizeof(long) == 8 ? 1u : 0u);

    struct timespec ts;
    // Read before the tick count and from the monotonic clock, so t1 can never be below it. A wall
    // clock could be set back in between.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const u64 ref = static_cast<u64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const u64 t1 = KoOsGetTickCount64();
    EXPECT_GE(t1, ref);
    EXPECT_LT(t1 - ref, 1000u);
    // The unsigned 32-bit difference stays right when the short counter wraps: from 0xFFFFFFFF to
    // 4 is still 5.
    EXPECT_EQ(KoOsGetTickCount() - static_cast<u32>(t1) < 1000u, true);
}

TEST(CoreSysInfo, GuidText)
{
    char buf[64];
    memset(buf, 'Z', sizeof(buf));
    // 37 is the smallest size that works: 36 characters and the NUL.
    EXPECT_EQ(KoGenUuid(buf, 37), 0u);
    ASSERT_EQ(strlen(buf), 36u);
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(buf[i], '-') << buf;
        else
            EXPECT_TRUE(isdigit(buf[i]) || (buf[i] >= 'A' && buf[i] <= 'F')) << buf;
    }
    char other[37];
    KoGenUuid(other, sizeof(other));
    EXPECT_STRNE(buf, other);

    memset(buf, 'Z', sizeof(buf));
    // One byte too small: the 36 bytes offered are cleared, and the 'Z' after them shows that
    // nothing beyond the given size is written.
    KoGenUuid(buf, 36);
    EXPECT_EQ(KoMemCmpValue(buf, 0, 36), 0u);
    EXPECT_EQ(buf[36], 'Z');
}

TEST(CoreSysInfo, DebugOutput)
{
    // 40 bytes are more than one dump line holds: the first line shows 32 bytes and the second the
    // remaining 8.
    std::vector<u8> data(40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i);
    testing::internal::CaptureStdout();
    _OutputDebugStr_Str("plain ");
    _OutputDebugStr_DWORD("v=", 0xBEEF);
    _OutputDebugStr_Fmt("%d", 5);
    _OutputDebugStr_ByteArray("\ntitle", data.data(), static_cast<u32>(data.size()));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "plain v=0000BEEF\ntitle\n"
                   "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
                   "2021222324252627\n");
}
