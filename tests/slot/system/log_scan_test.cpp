// The suite's logs are kept for the log scan that runs after it: with a log
// directory of its own, this process writes its records to the daily file
// there (its peers and prompt servers use the ring there). And the scan
// itself: a planted secret is found in each of its forms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "../../../src/runtime/log/logger.h"
#include "ko/runtime.h"
#include "log_scan.h"

namespace {

using namespace systest::logscan;

class KeptLogs : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!getenv("KO_SYSTEM_LOG_DIR"))
            return;
        // A reference of its own keeps this logger across the suite's
        // XSlotLibInit/XSlotLibFinal pairs.
        KoCommonLibInit();
        held_ = true;
        if (CKoLogger *logger = KoLogProcessLogger())
            logger->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE});
    }
    void TearDown() override
    {
        if (held_)
            KoCommonLibRelease();
        held_ = false;
    }

private:
    bool held_ = false;
};

::testing::Environment *const g_keptLogs = ::testing::AddGlobalTestEnvironment(new KeptLogs);

class LogScan : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/ko-logscan-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A daily file: its zero header, then one record holding `text` in its
    // text field.
    std::string Daily(const Bytes &text)
    {
        const std::string path = dir + "/KoLog-20261213.dat";
        Bytes file(4096 + sizeof(tagBlkLogItem), 0);
        memcpy(file.data() + 4096 + offsetof(tagBlkLogItem, szText), text.data(), text.size());
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
        return path;
    }
};

Bytes Of(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(LogScan, FindsAPlantedSecretInEachForm)
{
    const Bytes key = {0x9A, 0x01, 0xFE, 0x33, 0x00, 0x47, 0xC2, 0x18,
                       0x5D, 0x70, 0x0B, 0xE4, 0x26, 0x81, 0xAF, 0x6C};
    const std::vector<Secret> secrets = {{"session key (planted)", key},
                                         {"user PIN (planted)", Of("24681357")},
                                         {"deciphered text (planted)", Of("Deciphered Secret 7")}};
    const struct {
        const char *form;
        Bytes text;
        const char *what;
    } cases[] = {
        {"raw",
         [&] {
             Bytes t = Of("key ");
             t.insert(t.end(), key.begin(), key.end());
             return t;
         }(),
         "session key (planted)"},
        {"hex upper", Of("SKey = 9A01FE33004 7C2185D700BE42681AF6C"), nullptr},
        {"hex upper", Of("SKey = 9A01FE330047C2185D700BE42681AF6C"), "session key (planted)"},
        {"hex lower", Of("skey=9a01fe330047c2185d700be42681af6c;"), "session key (planted)"},
        {"raw", Of("pin 24681357"), "user PIN (planted)"},
        {"raw upper", Of("TEXT DECIPHERED SECRET 7"), "deciphered text (planted)"},
        {"raw lower", Of("text deciphered secret 7"), "deciphered text (planted)"},
        {"raw", Of("text Deciphered Secret 7"), "deciphered text (planted)"},
        {"hex upper", Of("pin 3234363831333537"), "user PIN (planted)"},
        {"raw", Of("pin 2468135"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.form) + (c.what ? "" : ", none"));
        const std::string path = Daily(c.text);
        std::vector<Hit> hits;
        ASSERT_TRUE(ScanFile(path, secrets, &hits));
        if (!c.what) {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].file, path);
        EXPECT_EQ(hits[0].what, c.what);
        EXPECT_EQ(hits[0].form, c.form);
        const Bytes &text = c.text;
        EXPECT_GE(hits[0].offset, 4096 + offsetof(tagBlkLogItem, szText));
        EXPECT_LT(hits[0].offset, 4096 + offsetof(tagBlkLogItem, szText) + text.size());
        // The report names the secret, never shows it.
        const std::string said = Describe(hits[0]);
        EXPECT_EQ(said.find("9A01FE33"), std::string::npos);
        EXPECT_EQ(said.find("9a01fe33"), std::string::npos);
        EXPECT_EQ(said.find("24681357"), std::string::npos);
    }
}

// The test processes of a suite log in runtime directories of their own
// inside the suite's, sharing its ring through a link: their daily files are
// found there, and the ring is scanned once.
TEST_F(LogScan, ListsTheLogsOfProcessDirectoriesAndALinkedRingOnce)
{
    const std::string ring = dir + "/KoShmLog-4b1a", run = dir + "/run-1";
    FILE *f = fopen(ring.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(link(ring.c_str(), (run + "/KoShmLog-4b1a").c_str()), 0);
    ASSERT_EQ(mkdir((run + "/com.vorel.ipc").c_str(), 0700), 0);
    const std::string daily = Daily(Of("x"));
    const std::string moved = run + "/KoLog-20261213.dat";
    ASSERT_EQ(rename(daily.c_str(), moved.c_str()), 0);
    const std::vector<std::string> files = LogFiles(dir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(std::count(files.begin(), files.end(), moved), 1);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string &p) { return p.find("/KoShmLog-") != p.npos; }),
              1);
}

// The ring is a file of the same directory; a secret deep inside it, past
// long zero runs, is found at its offset.
TEST_F(LogScan, FindsASecretDeepInTheRing)
{
    const Bytes secret = Of("0123456789ABCDEF");
    const std::string path = dir + "/KoShmLog-4b1a";
    Bytes ring(1 << 20, 0);
    const size_t at = ring.size() - 5000;
    memcpy(ring.data() + at, secret.data(), secret.size());
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(ring.data(), 1, ring.size(), f);
    fclose(f);
    ASSERT_EQ(LogFiles(dir), std::vector<std::string>{path});
    std::vector<Hit> hits;
    ASSERT_TRUE(ScanFile(path, {{"private key (planted)", secret}}, &hits));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].offset, at);
    EXPECT_EQ(hits[0].form, std::string("raw"));
}

TEST(LogScanSecrets, ListLinesAreReadBack)
{
    char path[] = "/tmp/ko-secrets-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "agreed key(GmHid) 00FF10\nbroken\nodd 123\nplain PIN(FatHid) 3132\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    const std::vector<Secret> s = ReadSecrets(path);
    unlink(path);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].what, "agreed key(GmHid)");
    EXPECT_EQ(s[0].value, (Bytes{0x00, 0xFF, 0x10}));
    EXPECT_EQ(s[1].what, "plain PIN(FatHid)");
    EXPECT_EQ(s[1].value, (Bytes{'1', '2'}));
}

} // namespace
