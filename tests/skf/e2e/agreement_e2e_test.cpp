// SM2 key agreement through the installed library: a sponsor and a
// responder on two simulated keys derive one key, and either role against
// an OpenSSL party derives the key OpenSSL computes (GB/T 32918.3 without
// the optional confirmation). The agreed keys are compared by what they
// encipher.
#include <openssl/rand.h>

#include "skf_fixture.h"
#include "skf_key_oracle.h"

namespace skfe2e {
namespace {

const Bytes kIdA = {'s', 'p', 'o', 'n', 's', 'o', 'r', '@', 'k', 'e', 'y'};
const Bytes kIdB = {'r', 'e', 's', 'p', 'o', 'n', 'd', 'e', 'r'};

// The interface takes identities as plain BYTE pointers, so constness is cast away here. The
// pointer is valid only as long as the vector it comes from.
BYTE *Id(const Bytes &id) { return const_cast<BYTE *>(id.data()); }

// The reference for Encipher: one 16-byte block under a 16-byte key. ECB without padding holds
// nothing back, so the update already yields the whole block and no final call is made.
Bytes Sm4Ecb(const Bytes &key, const Bytes &block)
{
    Bytes out(16);
    int n = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, block.data(), 16);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// What one simulated key brings to an agreement. cnt stays null when the application could not be
// made, and the tests check it before going on.
struct Side {
    DEVHANDLE dev = nullptr;
    HCONTAINER cnt = nullptr;
    ECCPUBLICKEYBLOB pub{};
};

// The pair is sponsor first, responder second in the two-key test; the other tests use only the
// first key.
class AgreementTest : public SkfTest,
                      public ::testing::WithParamInterface<std::pair<KeyKind, KeyKind>> {
protected:
    void SetUp() override
    {
        SkfTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(Process::Get().PromptReady());
        // One random block per test, enciphered under each key to be compared: equal results stand
        // for equal keys, which the interface hands out only as handles.
        block_.resize(16);
        RAND_bytes(block_.data(), 16);
    }
    // A key with a container holding an SM2 exchange pair.
    Side Make(const KeyKind &kind, const std::string &app)
    {
        // The checks below are EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        Side s;
        HAPPLICATION a = PlugWithApp(kind, app, &s.dev);
        if (!a)
            return s;
        EXPECT_EQ(f->CreateContainer(a, Text("SkfAgree"), &s.cnt), SAR_OK);
        EXPECT_EQ(f->Ex_GenECCKeyPair(s.cnt, 1, SGD_SM2_1, &s.pub), SAR_OK);
        return s;
    }
    // What a session key enciphers (SM4-ECB of one block); empty while the
    // interface's ciphers answer "not yet".
    Bytes Encipher(HANDLE key)
    {
        // All zero means no IV and no padding, so 16 bytes give 16 bytes and the result can be
        // compared with Sm4Ecb.
        BLOCKCIPHERPARAM p;
        memset(&p, 0, sizeof p);
        const ULONG rv = f->EncryptInit(key, p);
        if (rv == SAR_NOTSUPPORTYETERR) {
            // Remembered rather than failed, so that a test can run its agreement steps to the end
            // and then skip only the comparison.
            cipherMissing_ = true;
            return {};
        }
        EXPECT_EQ(rv, SAR_OK);
        Bytes out(32);
        ULONG n = (ULONG)out.size();
        EXPECT_EQ(f->Encrypt(key, block_.data(), 16, out.data(), &n), SAR_OK);
        // The room is 32 bytes; n now holds what was really written, and a longer output would
        // show in the comparison.
        out.resize(n);
        return out;
    }
    Bytes block_;
    bool cipherMissing_ = false;
};

TEST_P(AgreementTest, BothRolesOnTwoKeysDeriveOneKey)
{
    Side a = Make(GetParam().first, "SkfAgreeA");
    Side b = Make(GetParam().second, "SkfAgreeB");
    ASSERT_TRUE(a.cnt && b.cnt);
    // Three steps in fixed order: the sponsor makes tempA, the responder uses it to make tempB and
    // keyB at once, and the sponsor needs tempB to finish keyA.
    ECCPUBLICKEYBLOB tempA, tempB;
    HANDLE agreement = nullptr, keyA = nullptr, keyB = nullptr;
    ASSERT_EQ(f->GenerateAgreementDataWithECC(a.cnt, SGD_SMS4_ECB, &tempA, Id(kIdA),
                                              (ULONG)kIdA.size(), &agreement),
              SAR_OK);
    EXPECT_EQ(tempA.BitLen, 256u);
    PKey temp = Sm2Key(tempA);
    EXPECT_TRUE(PublicCheck(temp.get()));
    ASSERT_EQ(f->GenerateAgreementDataAndKeyWithECC(b.cnt, SGD_SMS4_ECB, &a.pub, &tempA, &tempB,
                                                    Id(kIdB), (ULONG)kIdB.size(), Id(kIdA),
                                                    (ULONG)kIdA.size(), &keyB),
              SAR_OK);
    ASSERT_EQ(f->GenerateKeyWithECC(agreement, &b.pub, &tempB, Id(kIdB), (ULONG)kIdB.size(), &keyA),
              SAR_OK);
    // Both keys are used before their handles are closed, and the skip comes after the closing, so
    // a skipped run closes them too.
    const Bytes encA = Encipher(keyA), encB = Encipher(keyB);
    EXPECT_EQ(f->CloseHandle(agreement), SAR_OK);
    EXPECT_EQ(f->CloseHandle(keyA), SAR_OK);
    EXPECT_EQ(f->CloseHandle(keyB), SAR_OK);
    if (cipherMissing_)
        GTEST_SKIP() << "the agreed keys are compared once SKF_Encrypt is built";
    // Two empty results would compare equal, so emptiness is ruled out first.
    EXPECT_FALSE(encA.empty());
    EXPECT_EQ(encA, encB);
}

TEST_P(AgreementTest, EachRoleAgreesWithOpenSsl)
{
    Side token = Make(GetParam().first, "SkfAgreeSsl");
    ASSERT_TRUE(token.cnt);
    const Bytes tokenPub = PointOf(token.pub);

    // The key as sponsor, OpenSSL as responder.
    kotest::Sm2Party responder;
    ECCPUBLICKEYBLOB tempA, peer, peerTemp;
    memset(&peer, 0, sizeof peer);
    HANDLE agreement = nullptr, key = nullptr;
    ASSERT_EQ(f->GenerateAgreementDataWithECC(token.cnt, SGD_SMS4_ECB, &tempA, Id(kIdA),
                                              (ULONG)kIdA.size(), &agreement),
              SAR_OK);
    // Turns 64 bytes, X then Y, into a blob. Each 32-byte coordinate goes to offset 32 of its
    // field, behind zeros, as a right-aligned 256-bit number.
    auto toBlob = [](const Bytes &xy, ECCPUBLICKEYBLOB *b) {
        memset(b, 0, sizeof *b);
        b->BitLen = 256;
        memcpy(b->XCoordinate + 32, xy.data(), 32);
        memcpy(b->YCoordinate + 32, xy.data() + 32, 32);
    };
    toBlob(responder.Public(), &peer);
    toBlob(responder.Temp(), &peerTemp);
    ASSERT_EQ(
        f->GenerateKeyWithECC(agreement, &peer, &peerTemp, Id(kIdB), (ULONG)kIdB.size(), &key),
        SAR_OK);
    // The flag is false while the OpenSSL party responds and true below where it sponsors. Its own
    // identity comes first, then the token's, then the token's lasting and temporary public keys,
    // and 16 is the key length in bytes.
    const Bytes sponsorKey = responder.Agree(false, kIdB, kIdA, tokenPub, PointOf(tempA), 16);
    const Bytes asSponsor = Encipher(key);

    // The key as responder, OpenSSL as sponsor.
    kotest::Sm2Party sponsor;
    // peer and peerTemp are filled again from a fresh party, so the second agreement shares only
    // the token's own key pair with the first.
    toBlob(sponsor.Public(), &peer);
    toBlob(sponsor.Temp(), &peerTemp);
    ECCPUBLICKEYBLOB tempB;
    HANDLE key2 = nullptr;
    ASSERT_EQ(f->GenerateAgreementDataAndKeyWithECC(token.cnt, SGD_SMS4_ECB, &peer, &peerTemp,
                                                    &tempB, Id(kIdB), (ULONG)kIdB.size(), Id(kIdA),
                                                    (ULONG)kIdA.size(), &key2),
              SAR_OK);
    const Bytes responderKey = sponsor.Agree(true, kIdA, kIdB, tokenPub, PointOf(tempB), 16);
    const Bytes asResponder = Encipher(key2);
    if (cipherMissing_)
        GTEST_SKIP() << "the agreed keys are compared once SKF_Encrypt is built";
    // The OpenSSL party yields the key bytes themselves, the token only a handle, so both sides
    // are brought to a ciphertext of block_.
    EXPECT_EQ(asSponsor, Sm4Ecb(sponsorKey, block_));
    EXPECT_EQ(asResponder, Sm4Ecb(responderKey, block_));
}

TEST_P(AgreementTest, ArgumentsAndClosing)
{
    Side s = Make(GetParam().first, "SkfAgreeArgs");
    ASSERT_TRUE(s.cnt);
    // The same 33-byte buffer serves both lengths, so with length 0 the pointer is still valid and
    // the length alone is at fault.
    const Bytes longId(33, 'i');
    ECCPUBLICKEYBLOB temp, out;
    HANDLE h = nullptr;
    // Identities of 0 and 33 bytes in every function.
    for (ULONG len : {0ul, 33ul}) {
        EXPECT_EQ(f->GenerateAgreementDataWithECC(s.cnt, SGD_SMS4_ECB, &temp, Id(longId), len, &h),
                  SAR_INVALIDPARAMERR);
        // This function takes two identities, so the bad length is tried in each place while the
        // other holds a good one. s.pub serves as both the sponsor's lasting and temporary key.
        EXPECT_EQ(f->GenerateAgreementDataAndKeyWithECC(s.cnt, SGD_SMS4_ECB, &s.pub, &s.pub, &out,
                                                        Id(longId), len, Id(kIdA), 4, &h),
                  SAR_INVALIDPARAMERR);
        EXPECT_EQ(f->GenerateAgreementDataAndKeyWithECC(s.cnt, SGD_SMS4_ECB, &s.pub, &s.pub, &out,
                                                        Id(kIdA), 4, Id(longId), len, &h),
                  SAR_INVALIDPARAMERR);
    }
    // An unknown algorithm is answered before the container is looked up.
    EXPECT_EQ(f->GenerateAgreementDataAndKeyWithECC(nullptr, 0x403, &s.pub, &s.pub, &out, Id(kIdA),
                                                    4, Id(kIdB), 4, &h),
              SAR_NOTSUPPORTYETERR);
    // A sponsor key that is not a 256-bit blob.
    ECCPUBLICKEYBLOB wide = s.pub;
    // Only the bit length changes; the coordinates stay those of a real key.
    wide.BitLen = 1024;
    EXPECT_EQ(f->GenerateAgreementDataAndKeyWithECC(s.cnt, SGD_SMS4_ECB, &wide, &s.pub, &out,
                                                    Id(kIdA), 4, Id(kIdB), 4, &h),
              SAR_INVALIDPARAMERR);

    HANDLE agreement = nullptr;
    // Length 4 takes just the first four bytes of kIdA, "spon".
    ASSERT_EQ(f->GenerateAgreementDataWithECC(s.cnt, SGD_SMS4_ECB, &temp, Id(kIdA), 4, &agreement),
              SAR_OK);
    // A refused identity does not use up the agreement: the same handle makes a key right after
    // this loop.
    for (ULONG len : {0ul, 33ul}) {
        EXPECT_EQ(f->GenerateKeyWithECC(agreement, &s.pub, &temp, Id(longId), len, &h),
                  SAR_INVALIDPARAMERR);
    }
    // The key agrees with itself as responder; closing the container ends
    // the agreement and the key made from it.
    HANDLE key = nullptr;
    ASSERT_EQ(f->GenerateKeyWithECC(agreement, &s.pub, &temp, Id(kIdA), 4, &key), SAR_OK);
    ASSERT_EQ(f->CloseContainer(s.cnt), SAR_OK);
    // The same arguments made a key before the container was closed, so the answer is about the
    // handle, not the input.
    EXPECT_EQ(f->GenerateKeyWithECC(agreement, &s.pub, &temp, Id(kIdA), 4, &h),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseHandle(key), SAR_INVALIDHANDLEERR);
}

// gtest allows only letters, digits and underscores in these names and needs them unique, so the
// two kinds are joined by "To".
std::string PairName(const ::testing::TestParamInfo<std::pair<KeyKind, KeyKind>> &info)
{
    return std::string(info.param.first.name) + "To" + info.param.second.name;
}

// Each model is sponsor once and responder once, and the tests that use only the first key run on
// both models.
INSTANTIATE_TEST_SUITE_P(Models, AgreementTest,
                         ::testing::Values(std::make_pair(kFatHid, kGmHid),
                                           std::make_pair(kGmHid, kFatHid)),
                         PairName);

} // namespace
} // namespace skfe2e
