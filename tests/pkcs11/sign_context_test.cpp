// Operations on token keys over the fake slot service: what a signature,
// verification or decryption asks of the slot service after its
// initialisation, what becomes of an operation whose key is destroyed or
// whose token is pulled out before the data call, an encryption whose token
// call runs with no lock held, and several threads working on the sessions
// of one slot at once.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "p11_fixture.h"
#include "p11_template.h"

namespace {

using p11test::Bytes;
using p11test::P11Test;
using p11test::Tmpl;

constexpr u32 kRsa = 1, kSm2 = 2;

std::string Joined(const std::vector<std::string> &calls)
{
    std::string s;
    for (const std::string &c : calls)
        s += c + " ";
    return s;
}

class TokenKeyTest : public P11Test, public ::testing::WithParamInterface<u32> {
protected:
    CK_SESSION_HANDLE h = 0;

    void SetUp() override
    {
        P11Test::SetUp();
        fake::Key k;
        k.tokenType = GetParam();
        Start({k});
        // An RSA pair for signing, an SM2 pair for exchange.
        fake::AddCnt(1, "Key", kRsa, kSm2);
        h = Open();
        ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
    }
    CK_OBJECT_HANDLE Key(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const std::string &id)
    {
        Tmpl t;
        t.Class(cls).Str(CKA_ID, id);
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjectsInit(session, t.data(), t.size()), CKR_OK);
        EXPECT_EQ(C_FindObjects(session, found, 2, &n), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(n, 1u) << id;
        return found[0];
    }
    // The slot calls of what runs, in order.
    template <typename Fn>
    std::vector<std::string> CallsOf(Fn run)
    {
        fake::S().calls.clear();
        run();
        return fake::S().calls;
    }
};

// The key is read and placed on the token once, at the initialisation: the
// data calls ask the slot service only for the hash and the token
// operation.
TEST_P(TokenKeyTest, DataCallsDoNotReadTheKeyAgain)
{
    const CK_OBJECT_HANDLE signKey = Key(h, CKO_PRIVATE_KEY, "Key#1"),
                           verifyKey = Key(h, CKO_PUBLIC_KEY, "Key#1"),
                           decryptKey = Key(h, CKO_PRIVATE_KEY, "Key#2");
    // Reads of a key object or of where its pair lives (the container
    // record that signing and decryption read is a step of their own).
    const std::vector<std::string> kReads = {
        "SlotObjectRead", "SlotObjectList",   "SlotObjectGetKeyPairId", "SlotObjectGetCntHandle",
        "SlotCntList",    "SlotObjectFilter", "SlotGetTokenInfo"};
    const Bytes data = p11test::Counting(40);
    Bytes out(512);
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        std::function<CK_RV()> init, call;
    } cases[] = {
        {"SHA256-RSA-PKCS signature", CKM_SHA256_RSA_PKCS, signKey,
         [&] {
             CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return C_SignInit(h, &m, signKey);
         },
         [&] {
             CK_ULONG n = 0;
             CK_RV rv = C_Sign(h, (u8 *)data.data(), data.size(), nullptr, &n);
             n = out.size();
             return rv != CKR_OK ? rv : C_Sign(h, (u8 *)data.data(), data.size(), out.data(), &n);
         }},
        {"SHA256-RSA-PKCS in parts", CKM_SHA256_RSA_PKCS, signKey,
         [&] {
             CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return C_SignInit(h, &m, signKey);
         },
         [&] {
             CK_ULONG n = out.size();
             CK_RV rv = C_SignUpdate(h, (u8 *)data.data(), 7);
             if (rv == CKR_OK)
                 rv = C_SignUpdate(h, (u8 *)data.data() + 7, data.size() - 7);
             return rv != CKR_OK ? rv : C_SignFinal(h, out.data(), &n);
         }},
        {"SHA256-RSA-PKCS verification", CKM_SHA256_RSA_PKCS, verifyKey,
         [&] {
             CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return C_VerifyInit(h, &m, verifyKey);
         },
         [&] {
             // The fake's modulus is 128 bytes; its check accepts anything.
             return C_Verify(h, (u8 *)data.data(), data.size(), out.data(), 128);
         }},
        {"SM2 decryption", CKM_SM2_ENCRYPT, decryptKey,
         [&] {
             CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
             return C_DecryptInit(h, &m, decryptKey);
         },
         [&] {
             Bytes cipher = p11test::Counting(140);
             CK_ULONG n = out.size();
             return C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &n);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.init(), CKR_OK);
        const auto calls = CallsOf([&] { EXPECT_EQ(c.call(), CKR_OK); });
        for (const std::string &read : kReads)
            EXPECT_EQ(std::count(calls.begin(), calls.end(), read), 0)
                << read << " in " << Joined(calls);
    }
}

// A decryption in parts under the SM2 signature mechanism buffers nothing:
// its part goes to the token as the empty buffer it has, and the caller is
// told that nothing came back.
TEST_P(TokenKeyTest, DecryptionPartWithNothingBufferedAsksTheToken)
{
    const CK_OBJECT_HANDLE key = Key(h, CKO_PRIVATE_KEY, "Key#2");
    CK_MECHANISM m{CKM_SM2_SM3, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(h, &m, key), CKR_OK);
    const Bytes cipher = p11test::Counting(16);
    u8 out[64];
    CK_ULONG n = sizeof out;
    const auto calls = CallsOf([&] {
        EXPECT_EQ(C_DecryptUpdate(h, (u8 *)cipher.data(), cipher.size(), out, &n), CKR_OK);
    });
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SlotCntDec"), 1) << Joined(calls);
    EXPECT_EQ(n, 0u); // no bytes came back, so none may be read
}

// A decryption in parts asks the token its kind once, at the first part
// that takes the gathered ciphertext past a GM key's bound (a FAT key takes
// more, a GM key refuses it), and not at the later parts or the last call;
// the next decryption asks again.
TEST_P(TokenKeyTest, DecryptionInPartsAsksTheTokensKindOnce)
{
    const CK_OBJECT_HANDLE key = Key(h, CKO_PRIVATE_KEY, "Key#2");
    const bool gm = GetParam() == 2;
    const Bytes part = p11test::Counting(1000);
    Bytes out(8000);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
        ASSERT_EQ(C_DecryptInit(h, &m, key), CKR_OK);
        const auto calls = CallsOf([&] {
            for (int i = 1; i <= 6; ++i) {
                CK_ULONG n = out.size();
                const CK_RV rv = C_DecryptUpdate(h, (u8 *)part.data(), part.size(), out.data(), &n);
                if (gm && i == 3) { // 3,000 bytes
                    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
                    return;
                }
                EXPECT_EQ(rv, CKR_OK) << i;
            }
            CK_ULONG n = out.size();
            EXPECT_EQ(C_DecryptFinal(h, out.data(), &n), CKR_OK);
        });
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SlotGetTokenInfo"), 1) << Joined(calls);
    }
}

// An SM2 encryption of a whole message makes its token call (the host
// enciphers it, which takes seconds for a long one) with the slot lock and
// the library mutex given back: another session's calls run meanwhile, even
// one that closes the encrypting session, whose call then answers its
// ciphertext and leaves the closed session alone; a session that takes over
// its handle keeps its own operation.
TEST_P(TokenKeyTest, EncryptionCallsTheTokenWithNoLockHeld)
{
    const CK_OBJECT_HANDLE encryptKey = Key(h, CKO_PUBLIC_KEY, "Key#2"),
                           signKey = Key(h, CKO_PRIVATE_KEY, "Key#1");
    const Bytes message = p11test::Counting(300);
    Bytes sealed = message;
    sealed.resize(message.size() + 96); // the fake's ciphertext
    CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
    struct Case {
        const char *name;
        // Another thread's calls while the encryption is at the token, and
        // what is true of the encrypting session's handle after it.
        std::function<void(CK_SESSION_HANDLE encrypting)> meanwhile, after;
    } cases[] = {
        {"another session signs",
         [&](CK_SESSION_HANDLE) {
             const CK_SESSION_HANDLE s = Open();
             CK_MECHANISM sm{CKM_SHA256_RSA_PKCS, nullptr, 0};
             u8 sig[512];
             CK_ULONG n = sizeof sig;
             EXPECT_EQ(C_SignInit(s, &sm, signKey), CKR_OK);
             EXPECT_EQ(C_Sign(s, (u8 *)message.data(), 32, sig, &n), CKR_OK);
             EXPECT_EQ(C_CloseSession(s), CKR_OK);
         },
         [&](CK_SESSION_HANDLE encrypting) { // the operation ended
             CK_ULONG n = 0;
             EXPECT_EQ(C_EncryptFinal(encrypting, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
             EXPECT_EQ(C_CloseSession(encrypting), CKR_OK);
         }},
        {"the encrypting session is closed",
         [&](CK_SESSION_HANDLE encrypting) { EXPECT_EQ(C_CloseSession(encrypting), CKR_OK); },
         [&](CK_SESSION_HANDLE encrypting) {
             CK_SESSION_INFO info;
             EXPECT_EQ(C_GetSessionInfo(encrypting, &info), CKR_SESSION_HANDLE_INVALID);
         }},
        {"a new session takes over the handle and begins an encryption",
         [&](CK_SESSION_HANDLE encrypting) {
             EXPECT_EQ(C_CloseSession(encrypting), CKR_OK);
             EXPECT_EQ(Open(), encrypting);
             EXPECT_EQ(C_EncryptInit(encrypting, &m, encryptKey), CKR_OK);
         },
         [&](CK_SESSION_HANDLE encrypting) { // its operation is its own
             Bytes out(sealed.size());
             CK_ULONG n = out.size();
             EXPECT_EQ(C_Encrypt(encrypting, (u8 *)message.data(), message.size(), out.data(), &n),
                       CKR_OK);
             EXPECT_EQ(out, sealed);
             EXPECT_EQ(C_CloseSession(encrypting), CKR_OK);
         }},
    };
    for (const Case &c : cases) {
        for (bool inParts : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inParts ? ", in parts" : ", in one call"));
            const CK_SESSION_HANDLE s = Open(); // the last handle
            ASSERT_EQ(C_EncryptInit(s, &m, encryptKey), CKR_OK);
            if (inParts) {
                u8 none[1];
                CK_ULONG n = 0;
                ASSERT_EQ(C_EncryptUpdate(s, (u8 *)message.data(), 100, nullptr, &n), CKR_OK);
                n = sizeof none;
                ASSERT_EQ(C_EncryptUpdate(s, (u8 *)message.data(), 100, none, &n), CKR_OK);
                n = sizeof none;
                ASSERT_EQ(C_EncryptUpdate(s, (u8 *)message.data() + 100, 200, none, &n), CKR_OK);
            }
            int locksHeld = -1;
            fake::S().onCntEnc = [&] {
                locksHeld = fake::LocksHeld();
                std::thread other([&] { c.meanwhile(s); });
                other.join();
            };
            Bytes out(sealed.size());
            CK_ULONG n = out.size();
            EXPECT_EQ(inParts ? C_EncryptFinal(s, out.data(), &n)
                              : C_Encrypt(s, (u8 *)message.data(), message.size(), out.data(), &n),
                      CKR_OK);
            EXPECT_EQ(locksHeld, 0);
            out.resize(n);
            EXPECT_EQ(out, sealed);
            c.after(s);
        }
    }
}

// The initialisation reads a token key in one transaction of the slot
// service (the entry point's own) and finds its container, its record and
// the place of its pair once: the read of the key object gives the place
// the operation keeps.
TEST_P(TokenKeyTest, InitialisationReadsTheKeyOnce)
{
    struct Case {
        const char *name;
        CK_OBJECT_CLASS cls;
        const char *id;
        CK_MECHANISM_TYPE mechanism;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    } cases[] = {
        {"RSA signature", CKO_PRIVATE_KEY, "Key#1", CKM_SHA256_RSA_PKCS, C_SignInit},
        {"RSA verification", CKO_PUBLIC_KEY, "Key#1", CKM_SHA256_RSA_PKCS, C_VerifyInit},
        {"SM2 decryption", CKO_PRIVATE_KEY, "Key#2", CKM_SM2_ENCRYPT, C_DecryptInit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE s = Open();
        const CK_OBJECT_HANDLE key = Key(s, c.cls, c.id);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        const auto calls = CallsOf([&] { EXPECT_EQ(c.init(s, &m, key), CKR_OK); });
        for (const char *once :
             {"SlotLock", "SlotGetTokenInfo", "SlotObjectGetCntHandle", "SlotCntGetInfo"})
            EXPECT_EQ(std::count(calls.begin(), calls.end(), once), 1)
                << once << " in " << Joined(calls);
        EXPECT_EQ(C_CloseSession(s), CKR_OK);
    }
}

// An operation does not outlive its key: destroyed through any session of
// the slot, out of reach after a logout, or pulled out with its token
// between the initialisation and the data call, the call fails and the
// operation is over.
TEST_P(TokenKeyTest, SigningFailsWhenTheKeyIsGoneBeforeTheCall)
{
    struct Case {
        const char *name;
        std::function<void(CK_SESSION_HANDLE other, CK_OBJECT_HANDLE key)> between;
        std::vector<CK_RV> sign; // any of these
        CK_RV after;
    } cases[] = {
        {"destroyed in the signing session",
         [&](CK_SESSION_HANDLE, CK_OBJECT_HANDLE key) {
             EXPECT_EQ(C_DestroyObject(h, key), CKR_OK);
         },
         {CKR_KEY_HANDLE_INVALID},
         CKR_OPERATION_NOT_INITIALIZED},
        {"destroyed in another session",
         [&](CK_SESSION_HANDLE other, CK_OBJECT_HANDLE key) {
             EXPECT_EQ(C_DestroyObject(other, key), CKR_OK);
         },
         {CKR_KEY_HANDLE_INVALID},
         CKR_OPERATION_NOT_INITIALIZED},
        {"the user logged out",
         [&](CK_SESSION_HANDLE other, CK_OBJECT_HANDLE) { EXPECT_EQ(C_Logout(other), CKR_OK); },
         {CKR_USER_NOT_LOGGED_IN},
         CKR_OPERATION_NOT_INITIALIZED},
        {"the token pulled out",
         [&](CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { fake::Pull(1); },
         {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID},
         CKR_SESSION_HANDLE_INVALID},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "Gone" + std::to_string(++round);
        fake::AddCnt(1, name, kRsa, 0);
        const CK_SESSION_HANDLE other = Open();
        const CK_OBJECT_HANDLE key = Key(h, CKO_PRIVATE_KEY, name + "#1");
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(C_SignInit(h, &m, key), CKR_OK);
        c.between(other, key);
        const auto calls = CallsOf([&] {
            u8 data[16] = {1}, sig[512];
            CK_ULONG n = sizeof sig;
            const CK_RV rv = C_Sign(h, data, sizeof data, sig, &n);
            EXPECT_NE(std::find(c.sign.begin(), c.sign.end(), rv), c.sign.end()) << rv;
            n = sizeof sig;
            EXPECT_EQ(C_Sign(h, data, sizeof data, sig, &n), c.after);
        });
        if (c.after == CKR_SESSION_HANDLE_INVALID)
            break; // the token's sessions are gone
        // Refused before the token was asked for anything.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SlotCntSignHash"), 0) << Joined(calls);
        if (State(h) != CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
        }
    }
}

// Threads on sessions of one slot at once: three sign, find and read
// attributes, the fourth logs the user out and in again. Every call answers
// what its moment allows, and every signature is the token's.
TEST_P(TokenKeyTest, ThreadsOnSessionsOfOneSlot)
{
    const CK_OBJECT_HANDLE key = Key(h, CKO_PRIVATE_KEY, "Key#1"),
                           pub = Key(h, CKO_PUBLIC_KEY, "Key#1");
    const u8 tokenSig[64] = {1, 2, 3}; // what the fake's token signs
    constexpr int kRounds = 25;
    auto allowed = [](CK_RV rv, std::initializer_list<CK_RV> codes) {
        return std::find(codes.begin(), codes.end(), rv) != codes.end();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE s = 0;
            ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                      CKR_OK);
            for (int i = 0; i < kRounds; ++i) {
                CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                u8 data[32] = {u8(i)}, sig[512];
                CK_ULONG n = sizeof sig;
                CK_RV rv = C_SignInit(s, &m, key);
                if (rv == CKR_OK)
                    rv = C_Sign(s, data, sizeof data, sig, &n);
                EXPECT_TRUE(allowed(rv, {CKR_OK, CKR_USER_NOT_LOGGED_IN})) << rv;
                if (rv == CKR_OK) {
                    EXPECT_EQ(Bytes(sig, sig + n), Bytes(tokenSig, tokenSig + sizeof tokenSig));
                }
                // The public key is found and read whatever the login.
                Tmpl t;
                t.Class(CKO_PUBLIC_KEY).Str(CKA_ID, "Key#1");
                CK_OBJECT_HANDLE found[2] = {};
                n = 0;
                EXPECT_EQ(C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
                EXPECT_EQ(C_FindObjects(s, found, 2, &n), CKR_OK);
                EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
                EXPECT_EQ(n, 1u);
                EXPECT_EQ(found[0], pub);
                char label[16] = {};
                CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
                EXPECT_EQ(C_GetAttributeValue(s, pub, &a, 1), CKR_OK);
                EXPECT_EQ(std::string(label, a.ulValueLen), "Key");
                CK_SESSION_INFO info{};
                EXPECT_EQ(C_GetSessionInfo(s, &info), CKR_OK);
                EXPECT_TRUE(info.state == CKS_RW_USER_FUNCTIONS ||
                            info.state == CKS_RW_PUBLIC_SESSION)
                    << info.state;
            }
            EXPECT_EQ(C_CloseSession(s), CKR_OK);
        });
    }
    threads.emplace_back([&] {
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                  CKR_OK);
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(allowed(C_Logout(s), {CKR_OK, CKR_USER_NOT_LOGGED_IN}));
            EXPECT_TRUE(
                allowed(Login(s, CKU_USER, "12345678"), {CKR_OK, CKR_USER_ALREADY_LOGGED_IN}));
        }
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS); // the last word was a login
}

INSTANTIATE_TEST_SUITE_P(BothModels, TokenKeyTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<u32> &i) {
                             return i.param == 1 ? "Fat" : "Gm";
                         });

} // namespace
