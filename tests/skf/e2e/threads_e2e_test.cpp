// Two threads of one application using the interface on one key at once,
// each with its own application and container handles: SM2 signatures
// checked by OpenSSL, file reads compared, digests of the device, and
// handles opened and closed, with no wrong result. The suite also runs
// under ThreadSanitizer (scripts/tsan.sh).
#include <openssl/rand.h>

#include <atomic>
#include <thread>

#include "skf_fixture.h"
#include "skf_key_oracle.h"

namespace skfe2e {
namespace {

class ThreadsTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {};

struct Worker {
    std::string container, file;
    Bytes content;
    PKey pub;
    // Failures seen on the thread, reported on the main one.
    std::vector<std::string> faults;
};

// One thread's rounds: its own application and container handles, a
// signature of a fresh digest, its file and the other thread's, a digest on
// the shared device handle.
void Rounds(SkfApi *f, DEVHANDLE dev, const std::string &appName, Worker &w, const Worker &peer,
            int rounds)
{
    auto fault = [&w](const std::string &what, ULONG rv) {
        char code[16];
        snprintf(code, sizeof code, "%08lX", (unsigned long)rv);
        w.faults.push_back(what + " " + code);
    };
    HAPPLICATION app = nullptr;
    if (ULONG rv = f->OpenApplication(dev, Text(appName), &app)) {
        fault("OpenApplication", rv);
        return;
    }
    for (int i = 0; i < rounds && w.faults.size() < 5; ++i) {
        HCONTAINER cnt = nullptr;
        if (ULONG rv = f->OpenContainer(app, Text(w.container), &cnt)) {
            fault("OpenContainer", rv);
            continue;
        }
        Bytes digest(32);
        RAND_bytes(digest.data(), (int)digest.size());
        ECCSIGNATUREBLOB sig;
        if (ULONG rv = f->ECCSignData(cnt, digest.data(), 32, &sig))
            fault("ECCSignData", rv);
        else if (!Sm2VerifyDigest(w.pub.get(), digest, sig))
            fault("signature does not verify", 0);
        if (ULONG rv = f->CloseContainer(cnt))
            fault("CloseContainer", rv);
        for (const Worker *owner : {static_cast<const Worker *>(&w), &peer}) {
            Bytes out(owner->content.size());
            ULONG got = (ULONG)out.size();
            if (ULONG rv =
                    f->ReadFile(app, Text(owner->file), 0, (ULONG)out.size(), out.data(), &got))
                fault("ReadFile " + owner->file, rv);
            else if (got != out.size() || out != owner->content)
                fault("file differs " + owner->file, got);
        }
        HANDLE hash = nullptr;
        u8 value[32];
        ULONG n = sizeof value;
        if (ULONG rv = f->DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash)) {
            fault("DigestInit", rv);
            continue;
        }
        if (ULONG rv = f->Digest(hash, Data(w.content), (ULONG)w.content.size(), value, &n))
            fault("Digest", rv);
        else if (Bytes(value, value + n) != Digest(EVP_sm3(), w.content))
            fault("digest differs", n);
        if (ULONG rv = f->CloseHandle(hash))
            fault("CloseHandle", rv);
    }
    if (ULONG rv = f->CloseApplication(app))
        fault("CloseApplication", rv);
}

TEST_P(ThreadsTest, TwoThreadsSignAndReadOnOneKey)
{
    ASSERT_TRUE(Process::Get().PromptReady()); // the key shows its progress window
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfThreads", &dev);
    ASSERT_NE(app, nullptr);
    Worker workers[2];
    for (int i = 0; i < 2; ++i) {
        Worker &w = workers[i];
        w.container = "SkfThread" + std::to_string(i);
        w.file = "thread" + std::to_string(i);
        w.content.resize(200 + 150 * i);
        for (size_t j = 0; j < w.content.size(); ++j)
            w.content[j] = (u8)(j * (i + 3) + i);
        HCONTAINER cnt = nullptr;
        ASSERT_EQ(f->CreateContainer(app, Text(w.container), &cnt), SAR_OK);
        ECCPUBLICKEYBLOB blob;
        ASSERT_EQ(f->GenECCKeyPair(cnt, SGD_SM2_1, &blob), SAR_OK);
        w.pub = Sm2Key(blob);
        ASSERT_TRUE(w.pub);
        ASSERT_EQ(f->CloseContainer(cnt), SAR_OK);
        ASSERT_EQ(f->CreateFile(app, Text(w.file), (ULONG)w.content.size(), SECURE_ANYONE_ACCOUNT,
                                SECURE_USER_ACCOUNT),
                  SAR_OK);
        ASSERT_EQ(f->WriteFile(app, Text(w.file), 0, Data(w.content), (ULONG)w.content.size()),
                  SAR_OK);
    }

    constexpr int kRounds = 12;
    std::thread one(Rounds, f, dev, "SkfThreads", std::ref(workers[0]), std::cref(workers[1]),
                    kRounds);
    std::thread two(Rounds, f, dev, "SkfThreads", std::ref(workers[1]), std::cref(workers[0]),
                    kRounds);
    one.join();
    two.join();
    for (const Worker &w : workers) {
        EXPECT_TRUE(w.faults.empty()) << w.container << ": " << w.faults.front();
    }
    // The application handle of the main thread still works.
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadsTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
