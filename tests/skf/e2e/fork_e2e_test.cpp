// A process that forks with the interface set up, an application open and
// its user logged in, also while another of its threads is inside a call. In the child a handle of
// the parent's works on nothing of the parent's: before the child's first device call it fails as
// before any set-up, after it as an unknown handle. The child's first device
// call sets the interface up afresh; the child connects, logs in and signs
// (OpenSSL verifies). The parent's handles sign after the child has ended.

#include "forked_child.h"
#include "key_holder.h"
#include "skf_fixture.h"
#include "skf_key_oracle.h"

namespace skfe2e {
namespace {

const std::string kDefaultId = "1234567812345678";
const std::string kApp = "SkfFork", kContainer = "SkfForkKeys";

class ForkTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    std::string devName;
    ECCPUBLICKEYBLOB pub{};
    PKey key;
    Bytes xy;

    void SetUp() override
    {
        SkfTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(Process::Get().PromptReady()); // the key shows its progress window
        app = PlugWithApp(GetParam(), kApp, nullptr, &devName);
        ASSERT_NE(app, nullptr);
        ASSERT_EQ(f->CreateContainer(app, Text(kContainer), &cnt), SAR_OK);
        ASSERT_EQ(f->GenECCKeyPair(cnt, SGD_SM2_1, &pub), SAR_OK);
        key = Sm2Key(pub);
        ASSERT_TRUE(key);
        xy = PointOf(pub);
    }

    // The container's signature over the message; SAR_OK only when OpenSSL
    // verifies it.
    ULONG SignsForOpenSsl(HCONTAINER c, const std::string &text)
    {
        const Bytes message(text.begin(), text.end());
        Bytes e = Sm2Digest(kDefaultId, xy, message);
        ECCSIGNATUREBLOB sig;
        const ULONG rv = f->ECCSignData(c, e.data(), 32, &sig);
        if (rv != SAR_OK)
            return rv;
        return Sm2VerifyMessage(key.get(), kDefaultId, message, sig) ? SAR_OK : SAR_FAIL;
    }

    // The child's part: an empty answer when every step went as it should,
    // else the step that did not.
    std::string ChildSteps()
    {
        std::string failed;
        auto expect = [&](const char *what, ULONG got, ULONG want) {
            if (got != want)
                failed = std::string(what) + " gave " + std::to_string(got);
            return got == want;
        };
        if (!expect("signing with the parent's container before any device call",
                    SignsForOpenSsl(cnt, "not to be signed"), SAR_FAIL))
            return failed;
        ULONG size = 0;
        if (!expect("SKF_EnumDev", f->EnumDev(TRUE, nullptr, &size), SAR_OK))
            return failed;
        std::vector<char> names(size + 1);
        if (!expect("SKF_EnumDev", f->EnumDev(TRUE, names.data(), &size), SAR_OK))
            return failed;
        bool listed = false;
        for (const std::string &n : SplitNames(names))
            listed = listed || n == devName;
        if (!listed)
            return "the parent's device is not listed";
        DEVHANDLE dev = nullptr;
        HAPPLICATION mine = nullptr;
        HCONTAINER c = nullptr;
        ULONG retry = 0;
        if (!expect("SKF_ConnectDev", f->ConnectDev(Text(devName), &dev), SAR_OK) ||
            !expect("signing with the parent's container after set-up",
                    SignsForOpenSsl(cnt, "not to be signed"), SAR_INVALIDHANDLEERR) ||
            !expect("SKF_OpenApplication", f->OpenApplication(dev, Text(kApp), &mine), SAR_OK) ||
            !expect("SKF_VerifyPIN", f->VerifyPIN(mine, USER_TYPE, Text(kAppUserPin), &retry),
                    SAR_OK) ||
            !expect("SKF_OpenContainer", f->OpenContainer(mine, Text(kContainer), &c), SAR_OK) ||
            !expect("signing", SignsForOpenSsl(c, "signed by the child"), SAR_OK) ||
            !expect("SKF_CloseContainer", f->CloseContainer(c), SAR_OK) ||
            !expect("SKF_CloseApplication", f->CloseApplication(mine), SAR_OK) ||
            !expect("SKF_DisConnectDev", f->DisConnectDev(dev), SAR_OK))
            return failed;
        return failed;
    }
};

TEST_P(ForkTest, ChildSetsUpAfreshAndTheParentSignsAfterIt)
{
    ASSERT_EQ(SignsForOpenSsl(cnt, "signed by the parent before"), SAR_OK);
    EXPECT_EQ(kotest::RunForkedChild([this] { return ChildSteps(); }), "");
    EXPECT_EQ(SignsForOpenSsl(cnt, "signed by the parent after"), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothModels, ForkTest, ::testing::Values(kFatHid, kGmCcid), KindName);

// Another thread of the parent is inside a call when the process forks: a
// signature that waits for the key's transaction, which another process
// holds, with the interface's mutex held. In the child a handle of the
// parent's fails at once instead of waiting for that mutex, and the child's
// own set-up waits only for the key to be let go.
using ForkDuringCallTest = ForkTest;

TEST_P(ForkDuringCallTest, ChildWaitsForTheKeyNotForTheParentsThread)
{
    const auto r = kotest::ForkWhileACallWaitsForTheKey<ULONG>(
        kProductId, SlotOf(devName), [&] { return SignsForOpenSsl(cnt, "waited"); },
        [&] { return ChildSteps(); });
    EXPECT_EQ(r.failed, "");
    EXPECT_EQ(r.call, SAR_OK);
    EXPECT_EQ(SignsForOpenSsl(cnt, "signed by the parent after"), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothModels, ForkDuringCallTest, ::testing::Values(kFatHid, kGmCcid),
                         KindName);

} // namespace
} // namespace skfe2e
