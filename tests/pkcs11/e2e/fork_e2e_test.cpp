// A process that forks after C_Initialize, a login and an open session, as
// prefork servers do, also while another of its threads is inside a call.
// The child finds the module uninitialised (its parent's sessions included)
// and starts a module of its own with C_Initialize: it logs in and signs,
// OpenSSL verifies, and it finalises. The parent's session, still logged
// in, signs after the child has ended.
#include <openssl/evp.h>

#include <string>

#include "cert_oracle.h"
#include "forked_child.h"
#include "key_holder.h"
#include "key_oracle.h"
#include "module_fixture.h"

namespace {

using namespace p11e2e;

class ForkTest : public PluggedKeyTest {
protected:
    CK_SESSION_HANDLE h = 0;
    Bytes id;                // of the key pair made for the test
    EVP_PKEY *pub = nullptr; // its public half, for OpenSSL

    void SetUp() override
    {
        PluggedKeyTest::SetUp();
        if (HasFatalFailure())
            return;
        h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        CK_ULONG bits = 1024;
        CK_BYTE f4[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubTmpl[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                  {CKA_PUBLIC_EXPONENT, f4, sizeof f4},
                                  {CKA_VERIFY, &yes, sizeof yes}};
        CK_ATTRIBUTE priTmpl[] = {{CKA_SIGN, &yes, sizeof yes}};
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(h, &gen, pubTmpl, 3, priTmpl, 1, &pubKey, &priKey), CKR_OK);
        id = Get(h, priKey, CKA_ID);
        const Bytes n = Get(h, pubKey, CKA_MODULUS), e = Get(h, pubKey, CKA_PUBLIC_EXPONENT);
        pub = kotest::RsaPublic(n.data(), (u32)n.size(), e.data(), (u32)e.size());
        ASSERT_NE(pub, nullptr);
    }
    void TearDown() override
    {
        EVP_PKEY_free(pub);
        PluggedKeyTest::TearDown();
    }

    Bytes Get(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK ? v : Bytes{};
    }
    // The key pair's private key as the session finds it, or 0.
    CK_OBJECT_HANDLE PrivateKey(CK_SESSION_HANDLE s)
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(s, t, 2) != CKR_OK)
            return 0;
        const CK_RV rv = f->C_FindObjects(s, found, 2, &n);
        f->C_FindObjectsFinal(s);
        return rv == CKR_OK && n == 1 ? found[0] : 0;
    }
    // A SHA-256 RSA signature of the session's over the data; CKR_OK only
    // when OpenSSL verifies it with the pair's public key.
    CK_RV SignsForOpenSsl(CK_SESSION_HANDLE s, const Bytes &data)
    {
        const CK_OBJECT_HANDLE key = PrivateKey(s);
        if (!key)
            return CKR_KEY_HANDLE_INVALID;
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = f->C_SignInit(s, &m, key);
        if (rv != CKR_OK)
            return rv;
        Bytes sig(512);
        CK_ULONG n = sig.size();
        if ((rv = f->C_Sign(s, (uint8_t *)data.data(), data.size(), sig.data(), &n)) != CKR_OK)
            return rv;
        sig.resize(n);
        return kotest::VerifiesData(pub, EVP_sha256(), data, sig) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

    // The child's part: an empty answer when every step went as it should,
    // else the step that did not.
    std::string ChildSteps()
    {
        std::string failed;
        auto expect = [&](const char *what, CK_RV got, CK_RV want) {
            if (got != want)
                failed = std::string(what) + " gave " + std::to_string(got);
            return got == want;
        };
        CK_ULONG count = 0;
        CK_SESSION_INFO info{};
        if (!expect("C_GetSlotList before C_Initialize", f->C_GetSlotList(CK_TRUE, nullptr, &count),
                    CKR_CRYPTOKI_NOT_INITIALIZED) ||
            !expect("C_GetSessionInfo of the parent's session", f->C_GetSessionInfo(h, &info),
                    CKR_CRYPTOKI_NOT_INITIALIZED) ||
            !expect("C_Finalize before C_Initialize", f->C_Finalize(nullptr),
                    CKR_CRYPTOKI_NOT_INITIALIZED) ||
            !expect("C_Initialize", f->C_Initialize(nullptr), CKR_OK))
            return failed;
        CK_SLOT_ID slots[32];
        count = 32;
        if (!expect("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK))
            return failed;
        CK_SLOT_ID mine = 0;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO token;
            if (f->C_GetTokenInfo(slots[i], &token) == CKR_OK &&
                std::string((char *)token.serialNumber, 16).rfind(serial, 0) == 0)
                mine = slots[i];
        }
        if (mine == 0)
            return "the key's slot is not listed";
        CK_SESSION_HANDLE s = 0;
        if (!expect(
                "C_OpenSession",
                f->C_OpenSession(mine, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                CKR_OK) ||
            !expect("C_GetSessionInfo", f->C_GetSessionInfo(s, &info), CKR_OK))
            return failed;
        if (info.state != CKS_RW_PUBLIC_SESSION)
            return "a new session of the child is logged in already";
        if (!expect("C_Login", Login(s, CKU_USER, kUserPin), CKR_OK) ||
            !expect("signing", SignsForOpenSsl(s, Text("signed by the child")), CKR_OK) ||
            !expect("C_CloseSession", f->C_CloseSession(s), CKR_OK) ||
            !expect("C_Finalize", f->C_Finalize(nullptr), CKR_OK))
            return failed;
        return failed;
    }
};

TEST_P(ForkTest, ChildStartsItsOwnModuleAndTheParentSignsAfterIt)
{
    ASSERT_EQ(SignsForOpenSsl(h, Text("signed by the parent before")), CKR_OK);
    EXPECT_EQ(kotest::RunForkedChild([this] { return ChildSteps(); }), "");
    EXPECT_EQ(SessionInfo(h).state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(SignsForOpenSsl(h, Text("signed by the parent after")), CKR_OK);
    EXPECT_EQ(SlotOf(serial), slot);
}

INSTANTIATE_TEST_SUITE_P(BothModels, ForkTest, ::testing::Values(kFatHid, kGmCcid), KindName);

// Another thread of the parent is inside a call when the process forks: a
// signature that waits for the key's transaction, which another process
// holds. That thread holds the library mutex and the process's side of the
// key's device mutex; it does not exist in the child, and neither is held
// there. The child's own module starts, and its work on the key waits only
// for the key to be let go, as another process's would. (The thread waits in
// the system when the fork comes, so that it holds no lock of the
// sanitizers' allocator either.)
using ForkDuringCallTest = ForkTest;

TEST_P(ForkDuringCallTest, ChildWaitsForTheKeyNotForTheParentsThread)
{
    const auto r = kotest::ForkWhileACallWaitsForTheKey<CK_RV>(
        kProductId, (u32)slot, [&] { return SignsForOpenSsl(h, Text("waited")); },
        [&] { return ChildSteps(); });
    EXPECT_EQ(r.failed, "");
    EXPECT_EQ(r.call, CKR_OK);
    EXPECT_EQ(SignsForOpenSsl(h, Text("signed by the parent after")), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(BothModels, ForkDuringCallTest, ::testing::Values(kFatHid, kGmCcid),
                         KindName);

} // namespace
