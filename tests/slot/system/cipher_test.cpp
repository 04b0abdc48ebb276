// Container ciphers on both models: encrypted in software by the slot
// service or by OpenSSL, decrypted by the key, in both SM2 part orders, with
// generated keys and with a key pair imported in an envelope.
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "envelope_test_support.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "system_fixture.h"
#include "skey_test_support.h"

namespace {

using namespace systest;

// Encrypts the same short text in two independent ways, through the slot service and through
// OpenSSL, and requires the key to recover it from both. Each test logs in to an application,
// opens a container and creates a key there; the public half is read out for OpenSSL while
// decryption goes back through the container. Damaged inputs take the same path and must fail. The
// second test first brings in an outside key pair, which needs a signature key in the container
// beforehand. The tests repeat for each entry of kKeyKinds.
class SystemCipher : public SystemSim {};

INSTANTIATE_TEST_SUITE_P(Keys, SystemCipher, ::testing::ValuesIn(kKeyKinds), KindName);

Bytes RsaEncrypt(EVP_PKEY *k, const Bytes &plain)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    // Goes in as the room and comes back as the ciphertext length; 512 bytes suffice for moduli up
    // to 4096 bits. Any failed step yields an empty result, which the caller has to check.
    size_t n = 512;
    Bytes out(n);
    const bool ok = EVP_PKEY_encrypt_init(c) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(c, out.data(), &n, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

// C1 || C3 || C2 as C1 || C2 || C3.
Bytes OtherOrder(const Bytes &c132)
{
    // Needs at least 96 bytes. For a 12-byte text the input is 108 bytes: C3 moves from 64..95 to
    // 76..107 and C2 from 96..107 to 64..75.
    Bytes c123(c132.begin(), c132.begin() + 64);
    c123.insert(c123.end(), c132.begin() + 96, c132.end());
    c123.insert(c123.end(), c132.begin() + 64, c132.begin() + 96);
    return c123;
}

TEST_P(SystemCipher, SoftwareAndOpenSslCiphertextsDecryptOnTheKey)
{
    u32 app = 0;
    // A fatal failure inside the helper only leaves the helper; the wrapper stops the test too,
    // before it uses an unset app.
    ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
    const Bytes plain = {'s', 'y', 's', 't', 'e', 'm', ' ', 'p', 'l', 'a', 'i', 'n'};
    // RSA-2048 generation on the vendor key alone takes seconds.
    struct Key {
        const char *name;
        u32 alg, bits;
    } keys[] = {{"rsa", KO_ASYM_RSA, Fat() ? 1024u : 2048u}, {"sm2", KO_ASYM_SM2, 256}};
    for (const Key &k : keys) {
        SCOPED_TRACE(k.name);
        const u32 cnt = Cnt(app, k.name);
        ASSERT_EQ(XSlotCntGenKey(cnt, 1, k.alg, k.bits, 0), 0u);
        EVP_PKEY *pub = kotest::PublicKey(Pub(cnt, 1));
        ASSERT_NE(pub, nullptr);
        Bytes soft(600);
        // Carries the room in and the real length out, so soft must be cut to it before being
        // decrypted.
        u32 len = (u32)soft.size();
        ASSERT_EQ(XSlotCntEnc(cnt, 1, 1, plain.data(), (u32)plain.size(), soft.data(), &len), 0u);
        soft.resize(len);
        const bool sm2 = k.alg == KO_ASYM_SM2;
        const Bytes ossl = sm2 ? kotest::Sm2Encrypt(pub, plain) : RsaEncrypt(pub, plain);
        EVP_PKEY_free(pub);
        ASSERT_FALSE(ossl.empty());
        Bytes damaged = ossl;
        // For SM2 byte 70 lies in C3, the hash over the message (bytes 64 to 95), so the point and
        // the encrypted text stay intact and the hash comparison alone must refuse it. For RSA the
        // flip changes the whole decrypted block.
        damaged[sm2 ? 70 : 5] ^= 1;
        struct Case {
            const char *what;
            Bytes in;
            bool opens;
        } cases[] = {
            {"slot service's own", soft, true},
            {"OpenSSL's", ossl, true},
            {"damaged", damaged, false},
        };
        std::vector<Case> all(std::begin(cases), std::end(cases));
        if (sm2) { // the other part order goes through the one retry
            all.push_back({"OpenSSL's as C1C2C3", OtherOrder(ossl), true});
            all.push_back({"damaged as C1C2C3", OtherOrder(damaged), false});
        }
        for (const Case &c : all) {
            SCOPED_TRACE(c.what);
            // The first call passes no buffer and asks for the size. If it already fails, the
            // second is skipped and its code stands, so a damaged input may be refused at either
            // call.
            u32 need = 0;
            u32 rv = XSlotCntDec(cnt, 1, 1, c.in.data(), (u32)c.in.size(), nullptr, &need);
            // One byte more than asked, so the buffer is never empty and data() can be passed even
            // if the size came back as 0.
            Bytes out(need + 1);
            u32 n = (u32)out.size();
            if (rv == 0)
                rv = XSlotCntDec(cnt, 1, 1, c.in.data(), (u32)c.in.size(), out.data(), &n);
            if (c.opens) {
                ASSERT_EQ(rv, 0u);
                out.resize(n);
                EXPECT_EQ(out, plain);
            } else {
                EXPECT_NE(rv, 0u) << "a wrong plaintext was handed out";
            }
        }
    }
}

// An SM2 pair made by OpenSSL, imported in an envelope under the
// container's signature key, takes OpenSSL's ciphertexts as the exchange
// key.
TEST_P(SystemCipher, ImportedExchangeKeyDecryptsOpenSslCiphertexts)
{
    u32 app = 0;
    ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
    const u32 cnt = Cnt(app, "imported");
    // The envelope is made for this key's public half, so it must exist before the import.
    // Selector 2 is the signature key and 1 the exchange key.
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *protect = kotest::PublicKey(Pub(cnt, 2));
    Bytes skey(16);
    ASSERT_EQ(RAND_priv_bytes(skey.data(), 16), 1);
    Secret("envelope session key", skey);
    const kotest::Sm2Envelope envelope(protect, skey);
    EVP_PKEY_free(protect);
    Secret("imported private key", envelope.Private());
    const BlkEnvKeyTag env = envelope.Record();
    BlkPubKeyTag pub = kotest::PointKey(envelope.Point());
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(cnt, 1, 2, &env, &pub), 0u);
    const BlkPubKeyTag read = Pub(cnt, 1);
    // Reads the key back from the container, so a pair stored wrongly is caught here and not as an
    // unexplained decryption failure below.
    EXPECT_EQ(Bytes(read.m_u1Sm2X, read.m_u1Sm2X + 64), envelope.Point());
    const Bytes plain = {'f', 'o', 'r', ' ', 't', 'h', 'e', ' ', 'i', 'm', 'p', 'o', 'r', 't'};
    // Encrypted with the pair OpenSSL still holds, not with the key read back, so decryption works
    // only if the private half arrived intact.
    const Bytes ct = kotest::Sm2Encrypt(envelope.Pair(), plain);
    Bytes out(64);
    u32 n = (u32)out.size();
    ASSERT_EQ(XSlotCntDec(cnt, 1, 1, ct.data(), (u32)ct.size(), out.data(), &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, plain);
}

} // namespace
