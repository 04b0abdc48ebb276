// What "koReadFile" serves: regular files whose real path lies in a listed
// directory, links resolved; their content without a byte-order mark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_internal.h"

namespace {

class ReadFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ko-readfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        served = root + "/served";
        other = root + "/served-not"; // shares the served directory's name as a prefix
        ASSERT_EQ(mkdir(served.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((served + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        Write(served + "/plain.txt", "hello");
        Write(served + "/sub/deep.txt", "deep");
        Write(other + "/secret.txt", "secret");
        ASSERT_EQ(symlink((other + "/secret.txt").c_str(), (served + "/out-link").c_str()), 0);
        ASSERT_EQ(symlink((served + "/plain.txt").c_str(), (other + "/in-link").c_str()), 0);
        ASSERT_EQ(mkfifo((served + "/fifo").c_str(), 0600), 0);
    }
    void TearDown() override
    {
        if (!root.empty()) {
            EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        }
    }
    static void Write(const std::string &path, const std::string &content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    u32 Read(const ko::host::ReadFileDirs &dirs, const std::string &path, std::string *text)
    {
        std::vector<u8> content;
        const u32 rv = dirs.Read(path.c_str(), content);
        text->assign(content.begin(), content.end());
        return rv;
    }

    std::string root, served, other;
};

TEST_F(ReadFileTest, OnlyRegularFilesInListedDirectories)
{
    // A relative entry and a missing one are left out; a trailing slash is fine.
    const ko::host::ReadFileDirs dirs((served + "/|relative/dir|" + root + "/missing").c_str());
    const struct {
        std::string path;
        u32 rv;
        const char *content;
    } rows[] = {
        {served + "/plain.txt", 0, "hello"},
        {served + "/sub/deep.txt", 0, "deep"},
        {served + "/sub/../plain.txt", 0, "hello"},
        {other + "/in-link", 0, "hello"},             // resolves into the directory
        {served + "/out-link", KO_R_OPEN_FAILED, ""}, // resolves out of it
        {served + "/../served-not/secret.txt", KO_R_OPEN_FAILED, ""},
        {other + "/secret.txt", KO_R_OPEN_FAILED, ""}, // a sibling with the same prefix
        {served + "/fifo", KO_R_OPEN_FAILED, ""},      // not a regular file; no wait
        {served + "/sub", KO_R_OPEN_FAILED, ""},       // a directory
        {served + "/absent", KO_R_OPEN_FAILED, ""},    // the same answer as a refusal
        {"/etc/passwd", KO_R_OPEN_FAILED, ""},
    };
    for (const auto &r : rows) {
        std::string text;
        EXPECT_EQ(Read(dirs, r.path, &text), r.rv) << r.path;
        EXPECT_EQ(text, r.content) << r.path;
    }
}

TEST_F(ReadFileTest, NothingWithoutADirectory)
{
    // The product's list is empty until a product sets one.
    EXPECT_TRUE(ko::host::ReadFileDirs::Configured().Empty());
    std::string text;
    EXPECT_EQ(Read(ko::host::ReadFileDirs::Configured(), served + "/plain.txt", &text),
              KO_R_OPEN_FAILED);
    EXPECT_EQ(Read(ko::host::ReadFileDirs("relative|"), served + "/plain.txt", &text),
              KO_R_OPEN_FAILED);
}

TEST_F(ReadFileTest, ByteOrderMarks)
{
    const struct {
        std::string content;
        const char *base64;
    } rows[] = {
        {"\xEF\xBB\xBF"
         "abc",
         "YWJj"},                                         // UTF-8 mark dropped
        {std::string("\xFE\xFF\x00\x61", 4), "AGE="},     // UTF-16BE mark dropped
        {std::string("\xFF\xFE\x61\x00", 4), "//5hAA=="}, // UTF-16LE mark kept
        {"\xEF\xBB", "77s="},                             // not a whole mark
        {"", ""},
    };
    const ko::host::ReadFileDirs dirs(served.c_str());
    for (const auto &r : rows) {
        Write(served + "/f", r.content);
        std::string base64;
        EXPECT_EQ(ko::host::ReadFileBase64(dirs, (served + "/f").c_str(), base64), 0u);
        EXPECT_EQ(base64, r.base64);
    }
}

} // namespace
