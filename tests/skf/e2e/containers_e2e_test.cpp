// Containers and certificates through the installed library: created after
// the cached-PIN step, listed, opened twice, typed by their key pairs,
// certificates written and read back, and deleted with every handle on them.
#include <openssl/evp.h>

#include <algorithm>

#include "cert_oracle.h"
#include "skf_fixture.h"

namespace skfe2e {
namespace {

// Drives the container and certificate calls of the library's function table on a plugged-in key.
// Each test plugs a key with an application, creates containers in it and checks status codes,
// listed names and handles after each step. Key pairs come from a second route, the slot function
// table, which finds the same application and container by name, so a pair made there must show up
// through handles opened here. Creating a container needs the user PIN verified first.
class ContainerTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    // Asks for the size with a null buffer, then fetches the list into a buffer of exactly that
    // size. The expectations don't stop the test, so a failed call shows up as a wrong list as
    // well.
    std::vector<std::string> Containers(HAPPLICATION app)
    {
        ULONG size = 0;
        EXPECT_EQ(f->EnumContainer(app, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(f->EnumContainer(app, list.data(), &size), SAR_OK);
        return SplitNames(list);
    }
    // A key pair made on the key through the slot function table (the
    // interface's own generation comes later).
    u32 GenerateKeyPair(const std::string &devName, const std::string &app, const std::string &cnt,
                        u32 keySpec, u32 algId, u32 bits)
    {
        const BlkSlotFunTag t = SlotTable();
        u32 slotApp = 0, slotCnt = 0;
        // The slot table has its own handles, so the application is opened again by name instead
        // of passing the HAPPLICATION. Each later step runs only while rv is 0, and the first
        // error is what the caller gets.
        u32 rv = t.pfnSlotAppOpen(SlotOf(devName), app.c_str(), &slotApp);
        if (rv == 0)
            rv = t.pfnSlotCntFind(slotApp, cnt.c_str(), &slotCnt);
        if (rv == 0)
            rv = t.pfnSlotCntGenKey(slotCnt, keySpec, algId, bits, algId == 1 ? 7 : 5);
        // Runs after a failed find or generation too, so the slot handle isn't leaked. The result
        // of closing is dropped to keep the earlier error in rv.
        if (slotApp)
            t.pfnSlotAppClose(slotApp);
        return rv;
    }
};

TEST_P(ContainerTest, CreateOnlyAfterTheUserPin)
{
    ASSERT_TRUE(Process::Get().PromptReady()); // a dialog asked for would be refused
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfNoLogin", nullptr, nullptr, false);
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    // Drops any PIN state left by the setup, so the first create below is really tried without a
    // verified PIN.
    ASSERT_EQ(f->ClearSecureState(app), SAR_OK);
    HCONTAINER cnt = nullptr;
    EXPECT_NE(f->CreateContainer(app, Text("SkfCnt"), &cnt), SAR_OK);
    // A refused create must leave nothing behind; the same name is then created once the PIN is
    // verified.
    EXPECT_TRUE(Containers(app).empty());
    ASSERT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kAppUserPin), &retry), SAR_OK);
    EXPECT_EQ(f->CreateContainer(app, Text("SkfCnt"), &cnt), SAR_OK);
    EXPECT_EQ(Containers(app), std::vector<std::string>{"SkfCnt"});
}

TEST_P(ContainerTest, ContainersAndTheirTypes)
{
    std::string devName;
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfCnts", nullptr, &devName);
    ASSERT_NE(app, nullptr);
    HCONTAINER sm2 = nullptr, rsa = nullptr, empty = nullptr;
    // A name of 65 characters and a null handle pointer are both refused. The list below must hold
    // exactly three names, so neither call may have made a container.
    EXPECT_EQ(f->CreateContainer(app, Text(std::string(65, 'c')), &sm2), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CreateContainer(app, Text("SkfSm2"), nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->CreateContainer(app, Text("SkfSm2"), &sm2), SAR_OK);
    ASSERT_EQ(f->CreateContainer(app, Text("SkfRsa"), &rsa), SAR_OK);
    ASSERT_EQ(f->CreateContainer(app, Text("SkfEmpty"), &empty), SAR_OK);
    std::vector<std::string> names = Containers(app);
    // The order of enumeration isn't part of the check, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SkfEmpty", "SkfRsa", "SkfSm2"}));
    ULONG size = 0;
    ASSERT_EQ(f->EnumContainer(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    // One byte less than needed is claimed while the buffer really has the full size.
    ULONG shortSize = size - 1;
    EXPECT_EQ(f->EnumContainer(app, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f->EnumContainer(app, list.data(), nullptr), SAR_INVALIDPARAMERR);

    ASSERT_TRUE(Process::Get().PromptReady()); // the slot service shows its progress
    ASSERT_EQ(GenerateKeyPair(devName, "SkfCnts", "SkfSm2", 1, 2, 256), 0u) << "SM2 exchange pair";
    ASSERT_EQ(GenerateKeyPair(devName, "SkfCnts", "SkfRsa", 2, 1, 1024), 0u) << "RSA pair";
    // Expected types: 0 without a key pair, 2 after the SM2 pair, 1 after the RSA pair. The
    // handles were opened before the pairs existed, so the type must not be fixed at creation.
    const struct {
        HCONTAINER h;
        ULONG type;
    } cases[] = {{empty, 0}, {sm2, 2}, {rsa, 1}};
    for (const auto &c : cases) {
        // 99 is none of the expected types, so a call that returns SAR_OK without writing the type
        // fails the comparison.
        ULONG type = 99;
        EXPECT_EQ(f->GetContainerType(c.h, &type), SAR_OK);
        EXPECT_EQ(type, c.type);
    }
    EXPECT_EQ(f->GetContainerType(empty, nullptr), SAR_INVALIDPARAMERR);
    HCONTAINER opened = nullptr;
    ASSERT_EQ(f->OpenContainer(app, Text("SkfRsa"), &opened), SAR_OK);
    // Opening gives a handle of its own, not the one from creation, yet both must report the same
    // key pair.
    EXPECT_NE(opened, rsa);
    ULONG type = 0;
    EXPECT_EQ(f->GetContainerType(opened, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    // The failed open gets the address of a live handle and must leave it unchanged, since the
    // close on the next line still relies on it.
    EXPECT_NE(f->OpenContainer(app, Text("SkfAbsent"), &opened), SAR_OK);
    EXPECT_EQ(f->CloseContainer(opened), SAR_OK);
    EXPECT_EQ(f->CloseContainer(opened), SAR_INVALIDHANDLEERR);
}

TEST_P(ContainerTest, CertificatesAreWrittenAndReadBack)
{
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfCerts");
    ASSERT_NE(app, nullptr);
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfCertCnt"), &cnt), SAR_OK);
    // This key only signs the certificates and is never put in the container, so the imports must
    // work without a key pair there.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    // Different subjects and numbers make the two certificates differ, so a mix-up of the
    // signature and exchange places would be noticed.
    Bytes sign = kotest::SelfSignedCert(key, "SKF signature", 11);
    Bytes exch = kotest::SelfSignedCert(key, "SKF exchange", 12);
    EVP_PKEY_free(key);

    EXPECT_EQ(f->ImportCertificate(cnt, TRUE, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportCertificate(cnt, TRUE, sign.data(), 0), SAR_INVALIDPARAMERR);
    // Any non-zero low byte is the signature pair; 0x100 counts as 0.
    ASSERT_EQ(f->ImportCertificate(cnt, 2, sign.data(), (ULONG)sign.size()), SAR_OK);
    ASSERT_EQ(f->ImportCertificate(cnt, 0x100, exch.data(), (ULONG)exch.size()), SAR_OK);
    for (const auto &c : {std::make_pair(BOOL(1), sign), std::make_pair(BOOL(0), exch)}) {
        ULONG size = 0;
        ASSERT_EQ(f->ExportCertificate(cnt, c.first, nullptr, &size), SAR_OK);
        EXPECT_EQ(size, c.second.size());
        Bytes out(size);
        // A buffer one byte short must be refused, and the size variable must come back raised to
        // the full length.
        ULONG shortSize = size - 1;
        EXPECT_EQ(f->ExportCertificate(cnt, c.first, out.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortSize, size);
        ASSERT_EQ(f->ExportCertificate(cnt, c.first, out.data(), &size), SAR_OK);
        EXPECT_EQ(out, c.second);
    }
    EXPECT_EQ(f->ExportCertificate(cnt, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
    // Writing again replaces it.
    ASSERT_EQ(f->ImportCertificate(cnt, TRUE, exch.data(), (ULONG)exch.size()), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(f->ExportCertificate(cnt, TRUE, nullptr, &size), SAR_OK);
    Bytes out(size);
    ASSERT_EQ(f->ExportCertificate(cnt, TRUE, out.data(), &size), SAR_OK);
    // The signature place now returns the exchange certificate, which shows that the second import
    // replaced the first.
    EXPECT_EQ(out, exch);
}

// Deleting a container ends every handle this process has on it.
TEST_P(ContainerTest, DeleteClosesItsHandles)
{
    HAPPLICATION app = PlugWithApp(GetParam(), "SkfDelete");
    ASSERT_NE(app, nullptr);
    // The first three handles all belong to SkfGoing, one from creating it and two from opening
    // it. The fourth is on SkfStaying and must survive the deletion.
    HCONTAINER made = nullptr, one = nullptr, two = nullptr, other = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfGoing"), &made), SAR_OK);
    ASSERT_EQ(f->CreateContainer(app, Text("SkfStaying"), &other), SAR_OK);
    ASSERT_EQ(f->OpenContainer(app, Text("SkfGoing"), &one), SAR_OK);
    ASSERT_EQ(f->OpenContainer(app, Text("SkfGoing"), &two), SAR_OK);
    EXPECT_EQ(f->DeleteContainer(app, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->DeleteContainer(app, Text("SkfGoing")), SAR_OK);
    ULONG type = 0;
    for (HCONTAINER gone : {made, one, two})
        EXPECT_EQ(f->GetContainerType(gone, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->GetContainerType(other, &type), SAR_OK);
    EXPECT_EQ(Containers(app), std::vector<std::string>{"SkfStaying"});
    EXPECT_NE(f->OpenContainer(app, Text("SkfGoing"), &one), SAR_OK);
}

// Runs every test of the suite once for each of the two key kinds.
INSTANTIATE_TEST_SUITE_P(Models, ContainerTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
