// The key pulled out in the middle of SKF_WriteFile, once after each card
// command the write sends in turn. After the key is plugged in again every
// other file and the container read back unchanged, and the file written
// holds its old content, its new content, or the new content up to where
// the write was cut off and the old after it: a write reaches the card in
// pieces and is not undone, so the caller that got the failure writes
// again.
#include <openssl/evp.h>

#include <algorithm>

#include "cert_oracle.h"
#include "skf_fixture.h"

namespace skfe2e {
namespace {

class PulledWriteTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    // What the test keeps on the key besides the file it writes.
    struct Kept {
        Bytes other, cert;
        std::vector<std::string> files, containers;
        ULONG containerType = 0;
        bool operator==(const Kept &o) const
        {
            return other == o.other && cert == o.cert && files == o.files &&
                   containers == o.containers && containerType == o.containerType;
        }
    };

    Bytes Read(HAPPLICATION app, const char *name, size_t size)
    {
        Bytes out(size);
        ULONG got = (ULONG)size;
        EXPECT_EQ(f->ReadFile(app, Text(name), 0, (ULONG)size, out.data(), &got), SAR_OK) << name;
        out.resize(got);
        return out;
    }

    std::vector<std::string> List(HAPPLICATION app, bool files)
    {
        ULONG size = 0;
        EXPECT_EQ(files ? f->EnumFiles(app, nullptr, &size) : f->EnumContainer(app, nullptr, &size),
                  SAR_OK);
        std::vector<char> list(size + 1);
        EXPECT_EQ(files ? f->EnumFiles(app, list.data(), &size)
                        : f->EnumContainer(app, list.data(), &size),
                  SAR_OK);
        std::vector<std::string> names = SplitNames(list);
        std::sort(names.begin(), names.end());
        return names;
    }

    Kept Snapshot(HAPPLICATION app)
    {
        Kept k;
        k.other = Read(app, "kept", kOtherSize);
        k.files = List(app, true);
        k.containers = List(app, false);
        HCONTAINER cnt = nullptr;
        EXPECT_EQ(f->OpenContainer(app, Text("SkfKeptCnt"), &cnt), SAR_OK);
        if (!cnt)
            return k;
        EXPECT_EQ(f->GetContainerType(cnt, &k.containerType), SAR_OK);
        ULONG size = 0;
        EXPECT_EQ(f->ExportCertificate(cnt, TRUE, nullptr, &size), SAR_OK);
        k.cert.resize(size);
        EXPECT_EQ(f->ExportCertificate(cnt, TRUE, k.cert.data(), &size), SAR_OK);
        k.cert.resize(size);
        EXPECT_EQ(f->CloseContainer(cnt), SAR_OK);
        return k;
    }

    // The key in again after the pull: a new connection (the old one's
    // handles went with the key) and the application opened, the user
    // logged in.
    HAPPLICATION Reconnect(const std::string &serial, DEVHANDLE *h)
    {
        EXPECT_TRUE(ListDevices().empty()); // the removal is seen
        EXPECT_EQ(f->DisConnectDev(*h), SAR_OK);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), *h), devices_.end());
        *h = nullptr;
        if (!Replug(serial))
            return nullptr;
        *h = Connect(serial);
        if (!*h)
            return nullptr;
        HAPPLICATION app = nullptr;
        EXPECT_EQ(f->OpenApplication(*h, Text("SkfPulled"), &app), SAR_OK);
        ULONG retry = 0;
        if (app) {
            EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kAppUserPin), &retry), SAR_OK);
        }
        return app;
    }

    static constexpr size_t kOtherSize = 300, kFileSize = 1200;
};

TEST_P(PulledWriteTest, OtherObjectsSurviveAndTheFileIsOldOrNewByteForByte)
{
    DEVHANDLE h = nullptr;
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfPulled", &h);
    ASSERT_NE(app, nullptr);
    const std::string serial = plugged_.back();

    Bytes other(kOtherSize), oldData(kFileSize), newData(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) {
        oldData[i] = (u8)(i * 5 + 1);
        newData[i] = (u8)~oldData[i]; // differs from the old content everywhere
        if (i < kOtherSize)
            other[i] = (u8)(i * 3 + 7);
    }
    for (const char *name : {"kept", "written"}) {
        ASSERT_EQ(f->CreateFile(app, Text(name),
                                strcmp(name, "kept") ? (ULONG)kFileSize : (ULONG)kOtherSize,
                                SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
                  SAR_OK);
    }
    ASSERT_EQ(f->WriteFile(app, Text("kept"), 0, other.data(), (ULONG)other.size()), SAR_OK);
    ASSERT_EQ(f->WriteFile(app, Text("written"), 0, oldData.data(), (ULONG)oldData.size()), SAR_OK);
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfKeptCnt"), &cnt), SAR_OK);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    Bytes cert = kotest::SelfSignedCert(key, "SKF kept", 21);
    EVP_PKEY_free(key);
    ASSERT_EQ(f->ImportCertificate(cnt, TRUE, cert.data(), (ULONG)cert.size()), SAR_OK);
    ASSERT_EQ(f->CloseContainer(cnt), SAR_OK);
    const Kept before = Snapshot(app);
    ASSERT_EQ(before.other, other);
    ASSERT_EQ(before.cert, cert);

    unsigned pulled = 0, partial = 0;
    bool completed = false;
    for (int n = 0; n < 400 && !completed; ++n) {
        SCOPED_TRACE("pulled after answer " + std::to_string(n));
        ASSERT_TRUE(ctl().Fault(serial, "answer skip=" + std::to_string(n) + " unplug"));
        const ULONG rv =
            f->WriteFile(app, Text("written"), 0, newData.data(), (ULONG)newData.size());
        completed = ctl().StatusValue(serial, "plugged") == 1;
        ASSERT_TRUE(ctl().Fault(serial, "clear"));
        if (completed) {
            EXPECT_EQ(rv, (ULONG)SAR_OK);
            break;
        }
        ++pulled;
        EXPECT_NE(rv, (ULONG)SAR_OK); // never a success for a write that was cut off
        app = Reconnect(serial, &h);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(Snapshot(app), before);
        const Bytes got = Read(app, "written", kFileSize);
        ASSERT_EQ(got.size(), kFileSize);
        // The new bytes up to where the write was cut off, the old ones after.
        const size_t fresh =
            std::mismatch(got.begin(), got.end(), newData.begin()).first - got.begin();
        EXPECT_TRUE(std::equal(got.begin() + fresh, got.end(), oldData.begin() + fresh))
            << "new up to " << fresh << ", then neither old nor new";
        if (fresh != 0 && fresh != kFileSize)
            ++partial;
        // The next round starts from the old content again.
        ASSERT_EQ(f->WriteFile(app, Text("written"), 0, oldData.data(), (ULONG)oldData.size()),
                  SAR_OK);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(pulled, 2u);
    EXPECT_EQ(Read(app, "written", kFileSize), newData);
    EXPECT_EQ(Snapshot(app), before);
    RecordProperty("pulls", (int)pulled);
    RecordProperty("partial", (int)partial);
}

INSTANTIATE_TEST_SUITE_P(Models, PulledWriteTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
