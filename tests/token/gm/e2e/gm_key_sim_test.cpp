// Applications, containers, keys, certificates and the cryptographic
// operations of the GM model through its operation table against the
// simulated GM key, with OpenSSL as the independent side: keys generated on
// the key checked and their signatures verified by OpenSSL, OpenSSL
// ciphertexts and envelopes taken by the key, and two processes sharing it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <set>

#include "envelope_test_support.h"
#include "gm_cnt_ops.h"
#include "gm_sim_fixture.h"
#include "ko/gm_blobs.h"
#include "ko/ui_block.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "skey_test_support.h"

namespace {

using Bytes = std::vector<u8>;
using gmtest::GmSim;

// Hash algorithm ids handed to the signing operations; the key type decides which are accepted,
// since an SM2 key refuses kSha256 with kBadArg.
constexpr u32 kSm3 = 0x80000006u, kSha256 = 0x80000003u;
// Statuses the tests expect by name. kNoCnt answers for a deleted container and also for an
// application index that is not open or whose application is gone.
constexpr u32 kNoCnt = 0xE0603107u, kAlgMismatch = 0xE060310Du, kBadArg = 0xE0603004u;
const char kDefaultId[] = "1234567812345678";

// Lets a PKey free its key on every way out of a test, including the early return of a failed
// ASSERT.
struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The result has the length of the chosen digest, so the same helper serves MD5 (16 bytes), SM3
// and SHA-256 (32 bytes).
Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

// The first argument is taken by value, so the caller's bytes stay as they were and calls can be
// nested, as Za does.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives a big-endian number of fixed width with its leading zeros: 1 with n = 4 becomes 00 00 00
// 01. Without the padding a value with a zero top byte would come out short and shift the fields
// behind it.
Bytes Bn(const BIGNUM *b, size_t n)
{
    Bytes v(n);
    BN_bn2binpad(b, v.data(), (int)n);
    return v;
}

// Za of the default identity, computed from the curve parameters.
Bytes Za(const u8 *xy)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    // An uncompressed point is one tag byte 04 followed by X and Y of 32 bytes each, 65 bytes in
    // all.
    u8 gen[65];
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen, 65,
                       nullptr);
    // The hashed input opens with the length of the identity in bits, two bytes big-endian: 16
    // characters are 128 bits, 0x0080.
    Bytes m = {0x00, 0x80};
    m.insert(m.end(), kDefaultId, kDefaultId + 16);
    // The order is fixed by the SM2 standard: identity, curve a and b, generator, then the public
    // point. A change in order or width gives another Za, and signatures over it no longer verify.
    m = Cat(Cat(m, Bn(a, 32)), Bn(b, 32));
    // Starts at gen + 1 to leave out the tag byte; X and Y go in bare.
    m.insert(m.end(), gen + 1, gen + 65);
    // The caller supplies X and Y as 64 contiguous bytes.
    m.insert(m.end(), xy, xy + 64);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(g);
    return Digest(EVP_sm3(), m);
}

// Checks a raw signature R || S of 64 bytes over the message itself. OpenSSL works out Za and the
// SM3 hash here on its own, so a true result also confirms the hash that the test computed with Za
// and gave to the key.
bool Sm2VerifyMessage(EVP_PKEY *pub, const Bytes &msg, const u8 *rs)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers; freeing the signature frees them, and a
    // separate BN_free would free them twice.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the DER buffer, which is why it is released with
    // OPENSSL_free below.
    u8 *der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(pub, nullptr);
    // The identity has to be set, and the key context attached, before EVP_DigestVerifyInit: Za
    // depends on the identity and is hashed ahead of the message.
    EVP_PKEY_CTX_set1_id(pc, kDefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pc);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, der, derLen, msg.data(), msg.size()) == 1;
    // The digest context does not own a key context attached with EVP_MD_CTX_set_pkey_ctx, so both
    // are freed here.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    OPENSSL_free(der);
    return ok;
}

// Builds an OpenSSL public key from the modulus and exponent in the record, with the lengths the
// record states, and hands ownership to the PKey.
PKey RsaPublic(const BlkAsymKeyTag &k)
{
    return PKey(kotest::RsaPublic(k.m_u1N, k.m_u4ModLen, k.m_u1E, k.m_u4ELen));
}

// Takes the digest, not the message. Naming SHA-256 as the signature digest makes OpenSSL expect
// its algorithm prefix inside the padded block as well as the digest bytes.
bool RsaVerifySha256(EVP_PKEY *pub, const Bytes &digest, const Bytes &sig)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pub, nullptr);
    const bool ok = EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// The first EVP_PKEY_encrypt has no output buffer and reports the size needed; the second
// encrypts. The padding is random, so two calls on the same message give different ciphertexts.
Bytes RsaEncrypt(EVP_PKEY *pub, const Bytes &msg)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pub, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(c, nullptr, &n, msg.data(), msg.size());
    Bytes out(n);
    EVP_PKEY_encrypt(c, out.data(), &n, msg.data(), msg.size());
    EVP_PKEY_CTX_free(c);
    return out;
}

// The message inside a PKCS#1 v1.5 type 2 block.
Bytes Type2Message(const Bytes &block)
{
    // The shortest valid block is 11 bytes: 00 02, eight padding bytes and the 00 separator, with
    // an empty message behind it.
    if (block.size() < 11 || block[0] != 0 || block[1] != 2)
        return {};
    // The padding holds no zero byte, so the first zero from offset 2 on is the separator: 00 02
    // then eight non-zero bytes then 00 61 62 yields 61 62. Zeros inside the message are kept, as
    // the scan stops at the first one.
    for (size_t i = 2; i < block.size(); ++i)
        if (block[i] == 0)
            return Bytes(block.begin() + (long)i + 1, block.end());
    return {};
}

// Fetches the private scalar as 32 bytes, zero-padded in front. OpenSSL allocates the number
// because d starts as null, and BN_clear_free wipes it before release.
Bytes Sm2Private(EVP_PKEY *k)
{
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes v = Bn(d, 32);
    BN_clear_free(d);
    return v;
}

// Returns X || Y, 64 bytes, without the tag byte that leads the encoded point.
Bytes Sm2Point(EVP_PKEY *k)
{
    u8 pt[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
    return Bytes(pt + 1, pt + 65);
}

// Turns an OpenSSL SM2 key into the model's key record. The record starts all zero, so without
// withPrivate the private field stays zero and the record can serve as a public key.
BlkAsymKeyTag Sm2Record(EVP_PKEY *k, bool withPrivate)
{
    BlkAsymKeyTag r{};
    r.m_u4AlgId = KO_ASYM_SM2;
    r.m_u4ModLen = 32;
    const Bytes xy = Sm2Point(k);
    memcpy(r.m_u1Sm2X, xy.data(), 32);
    memcpy(r.m_u1Sm2Y, xy.data() + 32, 32);
    if (withPrivate) {
        const Bytes d = Sm2Private(k);
        memcpy(r.m_u1Sm2D, d.data(), 32);
    }
    return r;
}

// Fixture whose helpers each wrap one table operation in a transaction on the default application.
// The slot has to be set first, by PlugAndLogIn or by PlugOne. Key spec 2 means the signature half
// of a container and 1 the exchange half.
class GmKeySim : public GmSim {
protected:
    u32 slot = 0;
    const TokenOps *ops = nullptr;

    // Runs body in a transaction on the default application (index 0).
    u32 Run(const std::function<u32(const TokenOps &)> &body)
    {
        // The context is dropped here because most operations find their state by slot; tests that
        // look into the shared image or the key list call InTxn themselves.
        return InTxn(slot, [&](const TokenOps &o, BlkGMTokenCtxTag *) { return body(o); });
    }
    // Returns void because ASSERT_EQ needs that; the user PIN is verified in a transaction of its
    // own, and the tests rely on the login lasting into the later ones.
    void PlugAndLogIn()
    {
        slot = PlugOne();
        const std::string pin = UserPin();
        ASSERT_EQ(Run([&](const TokenOps &o) {
                      return o.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                 (u32)pin.size());
                  }),
                  0u);
    }
    // Returns the container id. A name that already exists gives the id it had before, which the
    // first test relies on. EXPECT is used since ASSERT cannot leave a function that returns a
    // value.
    u32 NewCnt(const char *name)
    {
        u32 id = 0;
        EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntCreate(slot, 0, name, &id); }),
                  0u);
        return id;
    }
    // Type 1 asks for RSA and 2 for SM2. The status is returned rather than checked, so that tests
    // can also use it for requests that must be refused.
    u32 Gen(u32 id, u32 spec, u32 type, u32 bits)
    {
        return Run([&](const TokenOps &o) {
            return o.pfnTokenCntGenKey(slot, 0, id, spec, type, bits, 0);
        });
    }
    // Reads the public key of one half; a failure is recorded and the test goes on with whatever
    // the zeroed record holds.
    BlkAsymKeyTag Pub(u32 id, u32 spec)
    {
        BlkAsymKeyTag k{};
        EXPECT_EQ(
            Run([&](const TokenOps &o) { return o.pfnTokenCntReadPubKey(slot, 0, id, spec, &k); }),
            0u);
        return k;
    }
    // The expected status is a parameter so that the same helper can show that a container is
    // gone, as in Info(a, kNoCnt).
    BlkCntAttrTag Info(u32 id, u32 expect = 0)
    {
        BlkCntAttrTag a{};
        EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntGetInfo(slot, 0, id, &a); }),
                  expect);
        return a;
    }
    u32 Sign(u32 id, u32 spec, u32 hashAlg, const Bytes &hash, Bytes *sig)
    {
        // The buffer of 512 bytes has room for the largest signature tested, 256 bytes for
        // RSA-2048. n goes in as the room available and comes back as the length written.
        sig->assign(512, 0);
        u32 n = (u32)sig->size();
        const u32 rv = Run([&](const TokenOps &o) {
            return o.pfnTokenCntSignHash(slot, 0, id, spec, hashAlg, hash.data(), (u32)hash.size(),
                                         0, sig->data(), &n);
        });
        // A failed call leaves the signature empty, so an earlier signature cannot be mistaken for
        // a new one; a test that still needs one has to sign again.
        sig->resize(rv ? 0 : n);
        return rv;
    }
    // For RSA the result is the whole padded block, which the tests pass through Type2Message; for
    // SM2 it is the message itself.
    u32 Dec(u32 id, u32 spec, const Bytes &in, Bytes *out)
    {
        out->assign(1024, 0);
        u32 n = (u32)out->size();
        const u32 rv = Run([&](const TokenOps &o) {
            return o.pfnTokenCntDec(slot, 0, id, spec, 0, in.data(), (u32)in.size(), out->data(),
                                    &n);
        });
        out->resize(rv ? 0 : n);
        return rv;
    }
    // Encrypts in one final call, the 1 after spec, in two rounds: a null output asks for the
    // length, then a buffer of that length takes the ciphertext. Piecewise encryption passes 0
    // there and is tested through the table directly.
    u32 Enc(u32 id, u32 spec, const Bytes &in, Bytes *out)
    {
        u32 n = 0;
        KO_TRY(Run([&](const TokenOps &o) {
            return o.pfnTokenCntEnc(slot, 0, id, spec, 1, 0, in.data(), (u32)in.size(), nullptr,
                                    &n);
        }));
        out->assign(n, 0);
        return Run([&](const TokenOps &o) {
            return o.pfnTokenCntEnc(slot, 0, id, spec, 1, 0, in.data(), (u32)in.size(), out->data(),
                                    &n);
        });
    }
    // Tells the simulated key to fail or alter the replies to one command. The answer starts with
    // "ok" when the words were taken, hence the checks of its first two characters. A fault with
    // count=0 is cleared by the tests before they need that command to work again.
    std::string Fault(const std::string &words) { return Cos("fault " + words); }
    // Reads an event counter from the header of the shared image. Its absolute value is of no use,
    // so tests take it before an action and compare the difference afterwards.
    u32 EventTotal()
    {
        u32 total = 0;
        InTxn(slot, [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
            total = ctx->pImage->blkHeader.au4Count[5];
            return 0u;
        });
        return total;
    }
};

// Runs every test of the fixture once for each kind of key the list gives.
INSTANTIATE_TEST_SUITE_P(Keys, GmKeySim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

// Containers created, listed by id and by name, found, described and
// deleted; a second create of a known name sends nothing.
TEST_P(GmKeySim, ContainersCreateListFindDelete)
{
    PlugAndLogIn();
    // The sevens are marks that show whether the call wrote into the array.
    u32 ids[4] = {7, 7, 7, 7}, count = 4;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntList(slot, 0, ids, &count); }), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids[0], 7u); // an empty list leaves the array alone

    const u32 a = NewCnt("alpha"), b = NewCnt("beta");
    EXPECT_NE(a, b);
    // The mask checks that bit 15 is set and everything above it is clear, so ids lie between
    // 0x8000 and 0xFFFF: 0x8001 & 0xFFFF8000 is 0x8000.
    EXPECT_EQ(a & 0xFFFF8000u, 0x8000u);
    // With the create command set to fail, a second create of "alpha" can succeed only if it never
    // reaches the card.
    ASSERT_EQ(Fault("cmd=40 sw=6F00 count=0").substr(0, 2), "ok");
    EXPECT_EQ(NewCnt("alpha"), a);
    ASSERT_EQ(Fault("clear").substr(0, 2), "ok");

    // Room for one id while two containers exist: the call has to report the shortage instead of
    // returning half the list.
    count = 1;
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntList(slot, 0, ids, &count); }),
              0xE060300Cu);
    // count is both room and result, so it is set again before each call.
    count = 4;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntList(slot, 0, ids, &count); }), 0u);
    ASSERT_EQ(count, 2u);
    // Compared as a set because the order of the list is not part of what is promised here.
    EXPECT_EQ(std::set<u32>(ids, ids + 2), (std::set<u32>{a, b}));

    char names[64];
    u32 len = sizeof names;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntListName(slot, 0, names, &len); }),
              0u);
    // Each name ends in a zero and one more zero ends the list: 6 + 5 + 1 = 12 bytes. The length
    // is given explicitly, since a string built from the bare literal would stop after "alpha".
    EXPECT_EQ(std::string(names, len), std::string("alpha\0beta\0\0", 12));

    u32 found = 0;
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntFind(slot, 0, "beta", &found); }),
              0u);
    EXPECT_EQ(found, b);
    EXPECT_NE(Run([&](const TokenOps &o) { return o.pfnTokenCntFind(slot, 0, "gamma", &found); }),
              0u);
    const BlkCntAttrTag info = Info(b);
    EXPECT_STREQ(info.m_szName, "beta");
    EXPECT_EQ(info.m_u4NameLen, 4u);
    // The two flags are combined so that one check shows both halves of a new container to be
    // empty.
    EXPECT_EQ(info.m_blkSignKey.m_u4ExistFlag | info.m_blkExchKey.m_u4ExistFlag, 0u);

    const u32 events = EventTotal();
    // 0x33 names both halves with key pair and certificate, which removes the container itself:
    // its id is unknown afterwards.
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntDelete(slot, 0, a, 0x33); }), 0u);
    EXPECT_EQ(EventTotal(), events + 1);
    Info(a, kNoCnt);
    count = 4;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntList(slot, 0, ids, &count); }), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], b);
}

struct DeleteCase {
    const char *what;
    // The low digit picks the half, 2 signature and 1 exchange; the next digit picks the content,
    // 0x10 certificate and 0x20 key pair. So 0x31 is the exchange half with both. 0x1000 and
    // 0x2000 name the public or the private key alone. With 0x23 the signature half is the one
    // that goes.
    u32 flag;
    // Bits 0x3 stand for the key pair and 0x4 for the certificate; a complete half reads 0x7.
    u32 signExist, exchExist; // existence bits left
    // The key list has one entry per container, not per half, so the test combines the two flags.
    // Deleting either pair drops the entry, even though the other pair is still on the card.
    bool signSm2Listed, exchSm2Listed;
    u32 rv; // 0 unless refused
};

// Partial deletions on a container with both SM2 key pairs and both
// certificates: one half per call, and the SM2 key list after it. The card
// keeps a pair whole: its private key takes it, its public key is refused
// while the private one is there.
TEST_P(GmKeySim, PartialDeletionsAsATable)
{
    PlugAndLogIn();
    const DeleteCase cases[] = {
        {"signature certificate", 0x12, 0x3, 0x7, true, true},
        {"signature key pair", 0x22, 0x4, 0x7, false, false},
        {"signature key pair, both bits", 0x23, 0x4, 0x7, false, false},
        {"exchange certificate and pair", 0x31, 0x7, 0x0, false, false},
        {"exchange public key only", 0x1001, 0x7, 0x7, true, true, 0xE0603001u},
        {"exchange private key only", 0x2001, 0x7, 0x4, false, false},
    };
    int n = 0;
    for (const DeleteCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh container for each row, d0, d1 and so on, keeps one deletion from affecting the
        // next.
        const std::string name = "d" + std::to_string(n++);
        // The container is put straight into the simulated key, behind the model's back, so the
        // model has to look it up by name to get an id.
        ASSERT_EQ(Cos("cnt app=" + DefaultApp() + " name=" + name +
                      " sign=sm2 exch=sm2 sign-cert=308201 exch-cert=308202")
                      .substr(0, 2),
                  "ok");
        u32 id = 0;
        ASSERT_EQ(
            Run([&](const TokenOps &o) { return o.pfnTokenCntFind(slot, 0, name.c_str(), &id); }),
            0u);
        // The keys themselves are not needed: the reads make the model take up both public keys,
        // so that the SM2 key list has an entry whose presence or absence can be checked after the
        // deletion.
        Pub(id, 2);
        Pub(id, 1);
        const u32 events = EventTotal();
        ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntDelete(slot, 0, id, c.flag); }),
                  c.rv);
        // A refused deletion must not raise an event.
        EXPECT_EQ(EventTotal(), events + (c.rv ? 0 : 1));
        const BlkCntAttrTag info = Info(id);
        EXPECT_EQ(info.m_blkSignKey.m_u4ExistFlag, c.signExist);
        EXPECT_EQ(info.m_blkExchKey.m_u4ExistFlag, c.exchExist);
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
                            // List entries are found by application index and container id; 0 is
                            // the default application.
                            const u32 key[2] = {0, id};
                            void *el = nullptr;
                            EXPECT_EQ(KoListFind(ctx->hSm2KeyList, key, &el) == 0,
                                      c.signSm2Listed || c.exchSm2Listed);
                            return 0u;
                        }),
                  0u);
    }
    // No certificate, nothing to send: the event still comes.
    const u32 id = NewCnt("bare");
    // The certificate deletion of the exchange half (0x11) would fail if a command were sent, so
    // success shows that none was.
    ASSERT_EQ(Fault("cmd=33.ec sw=6F00 count=0").substr(0, 2), "ok");
    const u32 events = EventTotal();
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntDelete(slot, 0, id, 0x11); }), 0u);
    EXPECT_EQ(EventTotal(), events + 1);
}

struct GenCase {
    const char *what;
    u32 spec, type, bits;
};

// Key pairs generated on the key: the public key read back is a valid
// OpenSSL key of the asked size, and what the key signs OpenSSL verifies.
TEST_P(GmKeySim, GeneratedKeysSignForOpenSsl)
{
    PlugAndLogIn();
    const GenCase cases[] = {
        {"RSA-2048 signature", 2, 1, 2048},
        {"SM2 signature", 2, 2, 256},
        {"RSA-1024 exchange", 1, 1, 1024},
        {"SM2 exchange", 1, 2, 256},
    };
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    int n = 0;
    for (const GenCase &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 id = NewCnt(("g" + std::to_string(n++)).c_str());
        ASSERT_EQ(Gen(id, c.spec, c.type, c.bits), 0u);
        const BlkAsymKeyTag k = Pub(id, c.spec);
        const BlkCntAttrTag info = Info(id);
        // Picks the half that was generated; the reference stays valid because info lives until
        // the end of the pass.
        const BlkCntKeyAttrTag &half = c.spec == 2 ? info.m_blkSignKey : info.m_blkExchKey;
        EXPECT_EQ(half.m_u4ExistFlag, 3u);
        // The attribute counts key types from 0 while the generate call counts from 1: RSA is 1
        // there and 0 here, SM2 is 2 there and 1 here.
        EXPECT_EQ(half.m_u4KeyType, c.type - 1);
        EXPECT_EQ(half.m_u4KeyBits, c.bits);
        Bytes sig;
        if (c.type == 1) {
            PKey pub = RsaPublic(k);
            ASSERT_TRUE(pub);
            EXPECT_EQ((u32)EVP_PKEY_get_bits(pub.get()), c.bits);
            const Bytes h = Digest(EVP_sha256(), msg);
            ASSERT_EQ(Sign(id, c.spec, kSha256, h, &sig), 0u);
            EXPECT_EQ(sig.size(), c.bits / 8);
            EXPECT_TRUE(RsaVerifySha256(pub.get(), h, sig));
            // The same signature is also checked by the model's own verification, with the record
            // read from the key, so both verifiers have to agree.
            EXPECT_EQ(Run([&](const TokenOps &o) {
                          return o.pfnTokenVerifySignHash(slot, &k, 0, h.data(), (u32)h.size(),
                                                          sig.data(), (u32)sig.size());
                      }),
                      0u);
        } else {
            PKey pub(kotest::Sm2Public(k.m_u1Sm2X, k.m_u1Sm2Y));
            ASSERT_TRUE(pub);
            EVP_PKEY_CTX *chk = EVP_PKEY_CTX_new(pub.get(), nullptr);
            // Confirms that the point is a valid one on the curve, not merely 64 bytes that could
            // be loaded.
            EXPECT_EQ(EVP_PKEY_public_check(chk), 1);
            EVP_PKEY_CTX_free(chk);
            Bytes xy(k.m_u1Sm2X, k.m_u1Sm2X + 32);
            xy.insert(xy.end(), k.m_u1Sm2Y, k.m_u1Sm2Y + 32);
            // SM2 signs SM3(Za || message), not the plain hash of the message. The key gets this
            // finished value, so Za must be mixed in here with the same public key and identity
            // the verifier uses.
            const Bytes e = Digest(EVP_sm3(), Cat(Za(xy.data()), msg));
            ASSERT_EQ(Sign(id, c.spec, kSm3, e, &sig), 0u);
            ASSERT_EQ(sig.size(), 64u);
            EXPECT_TRUE(Sm2VerifyMessage(pub.get(), msg, sig.data()));
            // An SM2 key takes no SHA-256 hash. The refused call also empties sig, which is why
            // the message is signed once more before the software verification.
            EXPECT_EQ(Sign(id, c.spec, kSha256, Digest(EVP_sha256(), msg), &sig), kBadArg);
            // The software verification of the sign data: Za, then the message.
            BlkSignDataTag sd{};
            sd.m_u4HashAlgId = kSm3;
            sd.m_u4ZaFlag = 1;
            // The identity and its length have to match those used for Za above, or the software
            // verification would hash something else.
            memcpy(sd.m_szUserId, kDefaultId, 16);
            sd.m_u4UserIdLen = 16;
            sd.m_u4HashedCount = 0xFFFFFFFFu;
            sd.m_pu1Data = msg.data();
            sd.m_u4DataLen = (u32)msg.size();
            ASSERT_EQ(Sign(id, c.spec, kSm3, e, &sig), 0u);
            EXPECT_EQ(Run([&](const TokenOps &o) {
                          return o.pfnTokenVerifySignData(slot, &k, &sd, sig.data(), 64);
                      }),
                      0u);
            // The signature is 64 bytes long; one byte fewer has to be refused by its length.
            EXPECT_EQ(Run([&](const TokenOps &o) {
                          return o.pfnTokenVerifySignData(slot, &k, &sd, sig.data(), 63);
                      }),
                      0xE0600006u);
        }
    }
    // The other key pair of a container keeps the algorithm of the first.
    const u32 mixed = NewCnt("mixed");
    ASSERT_EQ(Gen(mixed, 1, 2, 256), 0u);
    ASSERT_EQ(Fault("cmd=54 sw=6F00 count=0").substr(0, 2), "ok"); // nothing may reach the card
    // The exchange half already holds SM2, so an RSA signature pair is refused. The fault on the
    // generate command shows that the model decides this itself: a sent command would have come
    // back as 6F00.
    EXPECT_EQ(Gen(mixed, 2, 1, 2048), kAlgMismatch);
    ASSERT_EQ(Fault("clear").substr(0, 2), "ok");
    // Neither spec 3, which is no single half, nor type 3, which is no known algorithm, is
    // accepted.
    EXPECT_EQ(Gen(mixed, 3, 2, 256), kBadArg);
    EXPECT_EQ(Gen(mixed, 2, 3, 256), kBadArg);
}

// RSA signing: MD5 goes through the raw private-key command whatever the
// key spec; SHA-256 with the signature key through the signing command.
TEST_P(GmKeySim, RsaSigningCommandByHash)
{
    PlugAndLogIn();
    const u32 id = NewCnt("md5");
    ASSERT_EQ(Gen(id, 2, 1, 1024), 0u);
    PKey pub = RsaPublic(Pub(id, 2));
    // The signing command now fails. MD5 below still succeeds, which shows that it takes another
    // way, and SHA-256 fails, which shows that it does not.
    ASSERT_EQ(Fault("cmd=58 sw=6F00 count=0").substr(0, 2), "ok");
    const Bytes msg = {'m', 'd', '5'};
    const Bytes h = Digest(EVP_md5(), msg);
    Bytes sig;
    ASSERT_EQ(Sign(id, 2, 0x80000001u, h, &sig), 0u);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pub.get(), nullptr);
    EXPECT_TRUE(EVP_PKEY_verify_init(c) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(c, EVP_md5()) == 1 &&
                EVP_PKEY_verify(c, sig.data(), sig.size(), h.data(), h.size()) == 1);
    EVP_PKEY_CTX_free(c);
    // A card status appears in the low 16 bits of the model's status: 6F00 becomes 0xE0616F00, as
    // 6982 becomes 0xE0616982 in the application test.
    EXPECT_EQ(Sign(id, 2, kSha256, Digest(EVP_sha256(), msg), &sig), 0xE0616F00u);
    // A signature one byte short of the modulus is refused.
    ASSERT_EQ(Fault("clear").substr(0, 2), "ok");
    // One reply is cut by a byte, leaving 127 where a 1024-bit modulus requires 128.
    ASSERT_EQ(Fault("cmd=58 drop=1 count=1").substr(0, 2), "ok");
    EXPECT_EQ(Sign(id, 2, kSha256, Digest(EVP_sha256(), msg), &sig), KO_R_GMCOS_MALFORMED);
}

// Ciphertexts made by OpenSSL (and by the model's own software encryption)
// decrypted on the key.
TEST_P(GmKeySim, KeyDecryptsOpenSslCiphertexts)
{
    PlugAndLogIn();
    // Two containers are needed because one container holds a single algorithm.
    const u32 rsa = NewCnt("rsa"), sm2 = NewCnt("sm2");
    ASSERT_EQ(Gen(rsa, 1, 1, 1024), 0u);
    ASSERT_EQ(Gen(sm2, 1, 2, 256), 0u);
    const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't'};
    Bytes out;

    PKey rsaPub = RsaPublic(Pub(rsa, 1));
    // The key hands back the padded block as it is, so the message has to be taken out of it
    // before comparing.
    ASSERT_EQ(Dec(rsa, 1, RsaEncrypt(rsaPub.get(), msg), &out), 0u);
    EXPECT_EQ(Type2Message(out), msg);
    Bytes ct;
    ASSERT_EQ(Enc(rsa, 1, msg, &ct), 0u);
    // An RSA ciphertext is as long as the modulus whatever the message: 1024 bits are 128 bytes.
    EXPECT_EQ(ct.size(), 128u);
    ASSERT_EQ(Dec(rsa, 1, ct, &out), 0u);
    EXPECT_EQ(Type2Message(out), msg);

    const BlkAsymKeyTag k = Pub(sm2, 1);
    PKey sm2Pub(kotest::Sm2Public(k.m_u1Sm2X, k.m_u1Sm2Y));
    ASSERT_EQ(Dec(sm2, 1, kotest::Sm2Encrypt(sm2Pub.get(), msg), &out), 0u);
    EXPECT_EQ(out, msg);
    ASSERT_EQ(Enc(sm2, 1, msg, &ct), 0u);
    // Ten bytes of message give 106: 32 each for X, Y and the hash, then the ten.
    EXPECT_EQ(ct.size(), msg.size() + 96); // one final call: X || Y || HASH || cipher
    ASSERT_EQ(Dec(sm2, 1, ct, &out), 0u);
    EXPECT_EQ(out, msg);

    // A stream of pieces cannot be put in the system order at its end: the
    // final call fails and the next encryption starts afresh.
    const Bytes block(64, 0x5A);
    Bytes piece(128);
    u32 pn = (u32)piece.size();
    ASSERT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntEnc(slot, 0, sm2, 1, 0, 0, block.data(), 64, piece.data(),
                                          &pn);
              }),
              0u);
    // The first piece carries the point X || Y, 64 bytes, ahead of 64 bytes of cipher. The hash
    // covers the whole message and is not known yet, so it cannot stand in its place before the
    // cipher.
    EXPECT_EQ(pn, 128u);
    pn = (u32)piece.size();
    EXPECT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntEnc(slot, 0, sm2, 1, 1, 0, msg.data(), (u32)msg.size(),
                                          piece.data(), &pn);
              }),
              0xE0600019u);
    // The failed stream must leave nothing behind: a one-call encryption with the same key gives
    // the full 106 bytes again.
    ASSERT_EQ(Enc(sm2, 1, msg, &ct), 0u);
    EXPECT_EQ(ct.size(), msg.size() + 96);

    // No private key in the signature half: nothing to decrypt with.
    EXPECT_EQ(Dec(sm2, 2, ct, &out), 0xE060310Au);
}

// An SM2 key pair made by OpenSSL, enveloped under the container's
// signature key as GM/T 0016 says, imported as the exchange key (and as
// the signature key with the vendor command), then signing with it.
TEST_P(GmKeySim, EnvelopedSm2KeyPairImportsAndSigns)
{
    PlugAndLogIn();
    const u32 id = NewCnt("env");
    ASSERT_EQ(Gen(id, 2, 2, 256), 0u);
    const BlkAsymKeyTag protect = Pub(id, 2);
    PKey protectPub(kotest::Sm2Public(protect.m_u1Sm2X, protect.m_u1Sm2Y));
    const Bytes msg = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', 'd'};

    // The exchange key comes first and the signature key last, because importing the signature key
    // replaces the very key that protects the envelopes.
    for (u32 spec : {1u, 2u}) {
        SCOPED_TRACE(spec);
        const Bytes skey = {'s', 'e', 's', 's', 'i', 'o', 'n', '-',
                            'k', 'e', 'y', '-', '0', '0', '0', '1'};
        // The key pair belongs to the envelope, which therefore has to live as long as pair is
        // used in this pass.
        const kotest::Sm2Envelope envelope(protectPub.get(), skey);
        EVP_PKEY *const pair = envelope.Pair();
        BlkEnvelopedKeyTag env = envelope.Record();
        BlkAsymKeyTag pub = Sm2Record(pair, false);
        ASSERT_EQ(Run([&](const TokenOps &o) {
                      return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, spec, 2, &env, &pub);
                  }),
                  0u);
        const BlkAsymKeyTag read = Pub(id, spec);
        // The public key read back must be the one OpenSSL made, not the one generated on the key
        // before.
        EXPECT_EQ(Bytes(read.m_u1Sm2X, read.m_u1Sm2X + 64), Sm2Point(pair));
        const Bytes e = Digest(EVP_sm3(), Cat(Za(read.m_u1Sm2X), msg));
        Bytes sig;
        ASSERT_EQ(Sign(id, spec, kSm3, e, &sig), 0u);
        // Verified with OpenSSL's own copy of the pair, so a match shows that the private key
        // arrived intact.
        EXPECT_TRUE(Sm2VerifyMessage(pair, msg, sig.data()));
        // The refusals below are tried once, with the exchange key; the second pass ends after its
        // signature.
        if (spec == 2)
            break;
        // Wrong wrap algorithm and a missing public key are refused.
        env.m_u4WrapAlgId = 9;
        EXPECT_EQ(Run([&](const TokenOps &o) {
                      return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, spec, 2, &env, &pub);
                  }),
                  kBadArg);
        // The valid wrap algorithm is put back so that the missing public key is the sole reason
        // for the next refusal.
        env.m_u4WrapAlgId = 8;
        EXPECT_EQ(Run([&](const TokenOps &o) {
                      return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, spec, 2, &env, nullptr);
                  }),
                  kBadArg);
    }
    // Hardware 1.x takes no signature-key envelope.
    ASSERT_EQ(Cos("devinfo off=196 hex=0100"), "ok");
    BlkEnvelopedKeyTag env{};
    env.m_u4WrapAlgId = 8;
    env.m_u4KeyKind = 128;
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &o, BlkGMTokenCtxTag *ctx) {
                        // The model keeps device information cached; without dropping it the
                        // import would still go by the old version.
                        gmDropDevCache(ctx);
                        return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, 2, 2, &env, nullptr);
                    }),
              0xE0603001u);
}

// An RSA-1024 key pair made by OpenSSL, its DER private key enciphered under
// a session key the container's RSA signature key wraps, imported as the
// exchange key without a public key given (read back from the key).
TEST_P(GmKeySim, EnvelopedRsaKeyPairImportsAndSigns)
{
    PlugAndLogIn();
    const u32 id = NewCnt("envrsa");
    ASSERT_EQ(Gen(id, 2, 1, 1024), 0u);
    PKey protectPub = RsaPublic(Pub(id, 2));
    // The bit length travels through a variable argument list that OpenSSL reads as size_t, so the
    // cast is required.
    PKey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024));
    u8 *der = nullptr;
    const int derLen = i2d_PrivateKey(pair.get(), &der);
    ASSERT_GT(derLen, 0);
    // Copied first because the DER buffer holds the private key and is wiped and freed on the next
    // line.
    Bytes plain(der, der + derLen);
    OPENSSL_clear_free(der, (size_t)derLen);
    // PKCS#7 padding to 16 bytes, each added byte holding the count: 610 bytes get 14 bytes of
    // value 14, and a multiple of 16 gets a whole block of 16.
    const u8 pad = (u8)(16 - plain.size() % 16);
    plain.resize(plain.size() + pad, pad);
    const Bytes skey = {'r', 's', 'a', '-', 's', 'e', 's', 's',
                        'i', 'o', 'n', '-', 'k', 'e', 'y', '!'};
    const Bytes wrapped = RsaEncrypt(protectPub.get(), skey);
    const Bytes encPri = kotest::Crypt(0x400, 0, true, false, skey, {}, plain);
    BlkEnvelopedKeyTag env{};
    // The record holds pointers, not copies, so wrapped and encPri must outlive the import calls.
    env.m_u4WrapAlgId = 8;
    env.m_u4KeyKind = 128; // an SM2 pair does not join an RSA container
    env.m_pu1WrappedKey = wrapped.data();
    env.m_u4WrappedKeyLen = (u32)wrapped.size();
    env.m_pu1EncPriKey = encPri.data();
    env.m_u4EncPriKeyLen = (u32)encPri.size();
    EXPECT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, 1, 2, &env, nullptr);
              }),
              kAlgMismatch);
    // The same envelope with the key kind set to RSA goes through, so the refusal before it came
    // from the kind alone.
    env.m_u4KeyKind = 0;
    ASSERT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntEnvImportAsymKey(slot, 0, id, 1, 2, &env, nullptr);
              }),
              0u);
    const BlkAsymKeyTag read = Pub(id, 1);
    ASSERT_EQ(read.m_u4ModLen, 128u);
    BIGNUM *n = nullptr;
    EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    // The caller gave no public key, so the modulus read back is compared with OpenSSL's to show
    // that the container describes the right pair.
    EXPECT_EQ(Bytes(read.m_u1N, read.m_u1N + 128), Bn(n, 128));
    BN_free(n);
    const Bytes h = Digest(EVP_sha256(), skey);
    Bytes sig;
    ASSERT_EQ(Sign(id, 1, kSha256, h, &sig), 0u);
    EXPECT_TRUE(RsaVerifySha256(pair.get(), h, sig));
}

// Key pairs made by OpenSSL written in the clear as the exchange key.
TEST_P(GmKeySim, WrittenKeyPairsDecryptAndSign)
{
    PlugAndLogIn();
    const u32 sm2 = NewCnt("wsm2"), rsa = NewCnt("wrsa");
    PKey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    BlkAsymKeyTag rec = Sm2Record(pair.get(), true);
    // The signature half does not accept a key in the clear; the same record is taken for the
    // exchange half next.
    EXPECT_EQ(
        Run([&](const TokenOps &o) { return o.pfnTokenCntWriteAsymKey(slot, 0, sm2, 2, &rec, 1); }),
        kBadArg);
    ASSERT_EQ(
        Run([&](const TokenOps &o) { return o.pfnTokenCntWriteAsymKey(slot, 0, sm2, 1, &rec, 1); }),
        0u);
    // The shared record keeps the public key only.
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
                        for (const BlkGMCntShmTag &r : ctx->pImage->ablkCnt) {
                            if (!strcmp(r.szName, "wsm2")) {
                                // The record written above carried a private value; the 32 bytes
                                // at offset 72 of the shared copy, which other processes can see,
                                // must be zero.
                                EXPECT_EQ(
                                    Bytes(r.blkExch.au1PubKey + 72, r.blkExch.au1PubKey + 104),
                                    Bytes(32, 0));
                            }
                        }
                        return 0u;
                    }),
              0u);
    const Bytes msg = {'w', 'r', 'i', 't', 't', 'e', 'n'};
    Bytes out;
    ASSERT_EQ(Dec(sm2, 1, kotest::Sm2Encrypt(pair.get(), msg), &out), 0u);
    EXPECT_EQ(out, msg);

    PKey rsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024));
    BlkAsymKeyTag r{};
    r.m_u4AlgId = KO_ASYM_RSA;
    r.m_u4ModLen = 128;
    // The default public exponent 65537 is 01 00 01, three bytes.
    r.m_u4ELen = 3;
    // Pairs each OpenSSL parameter with its field and width. For 1024 bits the modulus and private
    // exponent take 128 bytes; the primes and the values derived from them take half, 64.
    const struct {
        const char *name;
        u8 *field;
        size_t n;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, r.m_u1N, 128},
        {OSSL_PKEY_PARAM_RSA_E, r.m_u1E, 3},
        {OSSL_PKEY_PARAM_RSA_D, r.m_u1D, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, r.m_u1P, 64},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, r.m_u1Q, 64},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.m_u1Dp, 64},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.m_u1Dq, 64},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.m_u1QInv, 64},
    };
    for (const auto &p : parts) {
        // Null on every pass, so that OpenSSL allocates a new number; it is wiped on release
        // because most of these parts are secret.
        BIGNUM *b = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(rsaKey.get(), p.name, &b), 1);
        BN_bn2binpad(b, p.field, (int)p.n);
        BN_clear_free(b);
    }
    ASSERT_EQ(
        Run([&](const TokenOps &o) { return o.pfnTokenCntWriteAsymKey(slot, 0, rsa, 1, &r, 1); }),
        0u);
    const Bytes h = Digest(EVP_sha256(), msg);
    Bytes sig;
    ASSERT_EQ(Sign(rsa, 1, kSha256, h, &sig), 0u);
    EXPECT_TRUE(RsaVerifySha256(rsaKey.get(), h, sig));
    // Nothing but the exponent length changes, so the refusal is due to that length.
    r.m_u4ELen = 5;
    EXPECT_EQ(
        Run([&](const TokenOps &o) { return o.pfnTokenCntWriteAsymKey(slot, 0, rsa, 1, &r, 1); }),
        kBadArg);
}

// Certificates written and read back, and the TLV cache the write filled
// answers a second process while the card would fail the read.
TEST_P(GmKeySim, CertificatesAndTheCacheAcrossProcesses)
{
    PlugAndLogIn();
    const u32 id = NewCnt("cert");
    ASSERT_EQ(Gen(id, 2, 2, 256), 0u);
    // The header 30 82 00 04 announces four content bytes, which makes the certificate eight bytes
    // long and its stated length true.
    const Bytes cert = {0x30, 0x82, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntWriteCert(slot, 0, id, 2, cert.data(), (u32)cert.size());
              }),
              0u);
    u32 len = 0;
    ASSERT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntReadCert(slot, 0, id, 2, nullptr, &len);
              }),
              0u);
    EXPECT_EQ(len, cert.size());
    Bytes back(len);
    ASSERT_EQ(Run([&](const TokenOps &o) {
                  return o.pfnTokenCntReadCert(slot, 0, id, 2, back.data(), &len);
              }),
              0u);
    EXPECT_EQ(back, cert);
    const BlkCntAttrTag info = Info(id);
    // The key pair gives 3 and the certificate adds 4.
    EXPECT_EQ(info.m_blkSignKey.m_u4ExistFlag, 7u);
    EXPECT_EQ(info.m_blkSignKey.m_u4CertLen, cert.size());

    slottest::WideReuseWindow reuse; // the peer reuses the image

    gmtest::Peer peer;
    // The peer answers with the status as eight hexadecimal digits, then a space and any values.
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    ASSERT_EQ(peer.Do("opens " + std::to_string(slot)), "00000000 2");
    const std::string found = peer.Do("cntfind " + std::to_string(slot) + " cert");
    // Nine characters are the status and the space; what follows from position 9 is the container
    // id as the peer knows it.
    ASSERT_EQ(found.substr(0, 9), "00000000 ");
    // Set after the peer has found the container: from here a certificate read that reaches the
    // card fails, so a good answer can come from the cache alone.
    ASSERT_EQ(Fault("cmd=4e sw=6F00 count=0").substr(0, 2), "ok");
    EXPECT_EQ(peer.Do("cntcert " + std::to_string(slot) + " " + found.substr(9) + " 2"),
              "00000000 30820004DEADBEEF");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// One process deletes a container the other has open: the other gets a
// clean error for the old id, never another container's key.
TEST_P(GmKeySim, ContainerDeletedByAnotherProcess)
{
    PlugAndLogIn();
    const u32 gone = NewCnt("gone");
    ASSERT_EQ(Gen(gone, 2, 2, 256), 0u);
    slottest::WideReuseWindow reuse; // the peer reuses the image
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    ASSERT_EQ(peer.Do("opens " + std::to_string(slot)), "00000000 2"); // one shared image
    const std::string found = peer.Do("cntfind " + std::to_string(slot) + " gone");
    ASSERT_EQ(found.substr(0, 9), "00000000 ");
    // The id is the peer's own; it is kept as text and used again after the deletion.
    const std::string peerId = found.substr(9);
    const std::string read = "cntpub " + std::to_string(slot) + " " + peerId + " 2";
    const BlkAsymKeyTag k = Pub(gone, 2);
    // Two digits for each of the 32 bytes and a final zero make 65. Each snprintf may write three
    // characters, and its terminator is overwritten by the next pair.
    char x[65];
    for (int i = 0; i < 32; ++i)
        snprintf(x + 2 * i, 3, "%02X", k.m_u1Sm2X[i]);
    // The read works before the deletion, so the later failure is due to the deletion and not to a
    // bad request.
    EXPECT_EQ(peer.Do(read), std::string("00000000 ") + x);

    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenCntDelete(slot, 0, gone, 0x33); }), 0u);
    // A new container with a key of the same kind gives the old id something it could wrongly
    // resolve to if a freed place were taken again.
    const u32 other = NewCnt("other");
    ASSERT_EQ(Gen(other, 2, 2, 256), 0u);
    EXPECT_EQ(peer.Do(read).substr(0, 8), "E0603107");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// An application deleted by one process: the other's index for it fails
// cleanly from then on.
TEST_P(GmKeySim, ApplicationDeletedByAnotherProcess)
{
    slot = PlugOne();
    ASSERT_EQ(Cos("app name=Shared admin=adminpin user=userpin").substr(0, 2), "ok");
    u32 index = 0;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppOpen(slot, "Shared", &index); }),
              0u);
    slottest::WideReuseWindow reuse; // the peer reuses the image
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    // The peer opens the application for itself and uses the index it gets, which need not equal
    // the one in this process.
    const std::string opened = peer.Do("appopen " + std::to_string(slot) + " Shared");
    ASSERT_EQ(opened.substr(0, 9), "00000000 ");
    const std::string info = "appinfo " + std::to_string(slot) + " " + opened.substr(9);
    EXPECT_EQ(peer.Do(info), "00000000 Shared");
    // The card lets an application be created or deleted after device authentication, so this has
    // to come before the delete.
    ASSERT_EQ(Run([&](const TokenOps &o) { return gmtest::AuthenticateDevice(slot, o); }), 0u);
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppDelete(slot, "Shared"); }), 0u);
    BlkAppInfoTag mine{};
    // The deleting process loses its index too, although it did not close it.
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetInfo(slot, index, &mine); }),
              kNoCnt);
    const std::string after = peer.Do(info);
    EXPECT_NE(after.substr(0, 8), "00000000");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// Applications: created (device authentication first), listed, opened,
// described, closed and deleted, the default one included.
TEST_P(GmKeySim, ApplicationsCreateListOpenDelete)
{
    slot = PlugOne();
    const std::string admin = "admin123", user = "user1234";
    u32 index = 0;
    // The status is returned so that the same call can be tried before authentication, after it,
    // and as a duplicate.
    auto create = [&](const char *name) {
        return Run([&](const TokenOps &o) {
            return o.pfnTokenAppCreate(slot, name, (const u8 *)admin.data(), (u32)admin.size(), 10,
                                       (const u8 *)user.data(), (u32)user.size(), 6, 0x11, &index);
        });
    };
    EXPECT_EQ(create("Second"), 0xE0616982u); // the card wants the device authenticated
    ASSERT_EQ(Run([&](const TokenOps &o) { return gmtest::AuthenticateDevice(slot, o); }), 0u);
    ASSERT_EQ(create("Second"), 0u);
    // Index 0 is the default application's.
    EXPECT_NE(index, 0u);
    EXPECT_EQ(create("Second"), 0xE0603109u);

    u32 len = 0;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppEnum(slot, nullptr, &len); }), 0u);
    Bytes names(len);
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppEnum(slot, names.data(), &len); }),
              0u);
    const std::string list((const char *)names.data(), len);
    // The zero is part of the search, so a longer name that merely begins the same way does not
    // count as a match.
    EXPECT_NE(list.find(DefaultApp() + '\0'), std::string::npos);
    EXPECT_NE(list.find(std::string("Second") + '\0'), std::string::npos);
    len = 1;
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppEnum(slot, names.data(), &len); }),
              KO_R_BUFFER_TOO_SMALL);

    BlkAppInfoTag info{};
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetInfo(slot, index, &info); }), 0u);
    EXPECT_EQ(info.m_u4Size, 49u);
    EXPECT_STREQ(info.m_szName, "Second");
    u32 cardId = 0;
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetId(slot, index, &cardId); }), 0u);
    EXPECT_NE(cardId, 0u);
    // An index of 256 is refused as out of range, while 77 is a possible index that nothing has
    // opened; the two statuses differ.
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetInfo(slot, 256, &info); }),
              0xE0603005u);
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetInfo(slot, 77, &info); }),
              kNoCnt);

    // Closing does not delete: the application can be opened again by name, and the new index is
    // the one used from here on.
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppClose(slot, index); }), 0u);
    u32 again = 0;
    ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppOpen(slot, "Second", &again); }),
              0u);
    const u32 events = EventTotal();
    for (const std::string &name : {std::string("Second"), DefaultApp()}) {
        SCOPED_TRACE(name);
        // Authentication is repeated for each deletion, so neither depends on what the one before
        // left behind.
        ASSERT_EQ(Run([&](const TokenOps &o) { return gmtest::AuthenticateDevice(slot, o); }), 0u);
        ASSERT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppDelete(slot, name.c_str()); }),
                  0u);
    }
    EXPECT_EQ(EventTotal(), events + 2);
    // The index was still open when its application was deleted and must now report that it is
    // gone.
    EXPECT_EQ(Run([&](const TokenOps &o) { return o.pfnTokenAppGetInfo(slot, again, &info); }),
              kNoCnt);
    EXPECT_NE(Cos("state").find("apps=0 "), std::string::npos);
}

// Hook entry 11 in the standard table, the variants a product may install
// and the platform routines no entry holds, against the key.
TEST_P(GmKeySim, HookVariantsAndPlatformRoutines)
{
    slot = PlugOne();
    // The entries have differing function types, so both sides are compared as plain addresses.
    EXPECT_EQ(reinterpret_cast<void *>(PlatformGMHooksStd.m_pfnEntry[8]),
              reinterpret_cast<void *>(PlatformGMCustUiResetPressState));
    tagBlkUiParam block{};
    EXPECT_EQ(PlatformGMCustUiResetPressState(slot, 0x9000, nullptr), kBadArg);
    block.blkHeader.enUiCmdType = UI_CMD_MESSAGE; // left alone
    EXPECT_EQ(PlatformGMCustUiResetPressState(slot, 0x9000, &block), 0u);

    EXPECT_EQ(
        InTxn(slot,
              [&](const TokenOps &, BlkGMTokenCtxTag *) -> u32 {
                  u16 hw = 0;
                  EXPECT_EQ(PlatformGMTokenGetHwVersion(slot, nullptr), kBadArg);
                  EXPECT_EQ(PlatformGMTokenGetHwVersion(slot, &hw), 0u);
                  // The major version is in the high byte, so this is 2.0; the envelope test sets
                  // 0100 to get a 1.x key.
                  EXPECT_EQ(hw, 0x0200u);

                  const std::string label = "SimKey GM Token";
                  u8 buf[64];
                  u32 n = 0;
                  // The length pointer is required. With a null buffer the call reports the
                  // length, and with too little room it fails but still reports the length needed:
                  // 14 is given here and 15 comes back.
                  EXPECT_EQ(PlatformGMTokenGetTokenLabel(slot, buf, nullptr), 0xE0600007u);
                  EXPECT_EQ(PlatformGMTokenGetTokenLabel(slot, nullptr, &n), 0u);
                  EXPECT_EQ(n, label.size());
                  n = (u32)label.size() - 1;
                  EXPECT_EQ(PlatformGMTokenGetTokenLabel(slot, buf, &n), KO_R_BUFFER_TOO_SMALL);
                  EXPECT_EQ(n, label.size());
                  n = sizeof buf;
                  EXPECT_EQ(PlatformGMTokenGetTokenLabel(slot, buf, &n), 0u);
                  EXPECT_EQ(std::string((char *)buf, n), label);

                  n = sizeof buf;
                  EXPECT_EQ(PlatformGMTokenReadSn(slot, buf, &n), 0u);
                  EXPECT_EQ(std::string((char *)buf, n), serial);
                  n = 0;
                  // Asks for the length alone: four characters stay four.
                  EXPECT_EQ(PlatformGMTokenCopyPin(slot, (const u8 *)"1234", 4, nullptr, &n), 0u);
                  EXPECT_EQ(n, 4u);
                  u32 max = 0, left = 0, def = 0;
                  EXPECT_EQ(PlatformGMTokenGetPinInfo(slot, 0, 1, &max, &left, &def), 0u);
                  EXPECT_EQ(max, 6u);
                  // No wrong PIN has been entered, so the tries left equal the maximum.
                  EXPECT_EQ(left, 6u);
                  EXPECT_EQ(PlatformGMTokenResetParam(slot), 0u);
                  return 0u;
              }),
        0u);
}

// The GM/T 0016 converters: fields right-aligned, lengths as the standard's.
TEST(GmBlobs, ConvertersFillTheStandardLayouts)
{
    Bytes c(100);
    // Each byte holds its own offset, so a value in the result tells which input byte it came
    // from.
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = (u8)i;
    // The cipher text lies at the end of the blob and runs past the declared structure, hence the
    // extra room; the filling of 0xEE makes bytes that were not written stand out.
    std::vector<u8> room(sizeof(ECCCIPHERBLOB) + 8, 0xEE);
    ECCCIPHERBLOB *b = reinterpret_cast<ECCCIPHERBLOB *>(room.data());
    ASSERT_EQ(SkfEccCipherToBlob(c.data(), (u32)c.size(), b), 0u);
    EXPECT_EQ(b->CipherLen, 4u);
    // The coordinate fields are 64 bytes wide and the values 32, so 32 zeros come first: X[32] is
    // input byte 0, Y[32] is byte 32. The hash field is exactly 32 bytes and starts with byte 64.
    EXPECT_EQ(b->XCoordinate[0], 0);
    EXPECT_EQ(b->XCoordinate[32], 0);
    EXPECT_EQ(b->YCoordinate[32], 32);
    EXPECT_EQ(b->HASH[0], 64);
    // The cipher starts at 64 + 64 + 32 + 4 = 164, behind the coordinates, the hash and the
    // length.
    EXPECT_EQ(Bytes(room.begin() + 164, room.begin() + 168), Bytes({96, 97, 98, 99}));
    // Point and hash alone take 96 bytes, so 95 cannot be a ciphertext.
    EXPECT_EQ(SkfEccCipherToBlob(c.data(), 95, b), KO_SKF_R_BAD_ARG);
    EXPECT_EQ(SkfEccCipherToBlob(nullptr, 100, b), KO_SKF_R_BAD_ARG);

    BlkAsymKeyTag k{};
    k.m_u4AlgId = KO_ASYM_RSA;
    k.m_u4ModLen = 128;
    k.m_u4ELen = 3;
    k.m_u1E[0] = 1;
    k.m_u1E[2] = 1;
    k.m_u1N[0] = 0xC1;
    RSAPUBLICKEYBLOB rp;
    ASSERT_EQ(SkfAsymKeyToBlob(&k, 0x10000, 0, &rp), 0u);
    EXPECT_EQ(rp.AlgID, 0x10000u);
    EXPECT_EQ(rp.BitLen, 1024u);
    // The modulus field has 256 bytes; a 128-byte modulus fills the second half, and its first
    // byte lands at 128.
    EXPECT_EQ(rp.Modulus[127], 0);
    EXPECT_EQ(rp.Modulus[128], 0xC1);
    // The three exponent bytes 01 00 01 are moved to the end of a four-byte field, which puts a
    // zero in front.
    EXPECT_EQ(Bytes(rp.PublicExponent, rp.PublicExponent + 4), Bytes({0, 1, 0, 1}));
    EXPECT_EQ(SkfAsymKeyToBlob(&k, 0x20200, 0, &rp), KO_SKF_R_BAD_ARG);

    const struct {
        u32 id, rv;
    } algs[] = {{1, 0},
                {2, 0},
                {4, 0},
                {0x100, 0},
                {0x200, 0},
                {0x400, 0},
                {8, KO_SKF_R_BAD_ALG},
                {0x401, KO_SKF_R_BAD_ALG}};
    for (const auto &a : algs) {
        u32 out = 0;
        EXPECT_EQ(SkfCheckSymmAlgId(a.id, &out), a.rv);
        // An accepted id is passed on unchanged; a refused one leaves the output at zero. 0x401
        // fails although 1 and 0x400 are each accepted, so ids cannot be combined.
        EXPECT_EQ(out, a.rv ? 0u : a.id);
    }
}

} // namespace
