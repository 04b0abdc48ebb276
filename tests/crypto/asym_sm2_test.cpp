// SM2 signatures, encryption and key agreement: the GM/T 0003.5 examples
// and OpenSSL's SM2 as oracle.
#include <gtest/gtest.h>

#include <ko/asym.h>
#include <ko/ecc.h>
#include <ko/sm2.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <thread>

#include "asym_test_util.h"

namespace {

using namespace asym_test;

// GM/T 0003.5 (GB/T 32918.5) examples on the recommended curve.
const Bytes kD = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
// The public key that belongs to kD, split into its two 32-byte big-endian coordinates. The first
// test derives both from kD again.
const Bytes kX = Hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
const Bytes kY = Hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
// SM3 over the signer's id, the curve parameters and the public key. It depends on the key but not
// on the message, so one value serves every message signed under kX and kY.
const Bytes kZa = Hex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
// The digest that is really signed, SM3(kZa || message), here for "message digest".
const Bytes kE = Hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
const Bytes kR = Hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
const Bytes kS = Hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
// C1 is the bare point X || Y, 64 bytes. The leading 04 is the first byte of X and not a
// point-format prefix.
const Bytes kC1 = Hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                      "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
const Bytes kC3 = Hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
// C2 is as long as the plaintext: 19 bytes for "encryption standard".
const Bytes kC2 = Hex("21886CA989CA9C7D58087307CA93092D651EFA");

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Str(const char *s) { return Bytes(s, s + strlen(s)); }

// Builds a key record from raw 32-byte values. An empty d leaves the private field at the zeros
// set by memset, which gives a public-only record for the verification tests. X and Y must hold at
// least 32 bytes each, since the copies do not look at their sizes.
BlkAsymKeyTag Sm2Record(const Bytes &d, const Bytes &X, const Bytes &Y)
{
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = KO_ASYM_SM2;
    key.m_u4ModLen = 32;
    memcpy(key.m_u1Sm2X, X.data(), 32);
    memcpy(key.m_u1Sm2Y, Y.data(), 32);
    if (!d.empty())
        memcpy(key.m_u1Sm2D, d.data(), 32);
    return key;
}

// The algorithm and the modulus length are set before the call, on an otherwise zeroed record.
// EXPECT is used because ASSERT returns without a value and so does not compile in a function that
// returns a record.
BlkAsymKeyTag NewSm2Key()
{
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = KO_ASYM_SM2;
    key.m_u4ModLen = 32;
    EXPECT_EQ(KoAsymGenKeyPair(&key), 0u);
    return key;
}

// OpenSSL SM2 sign / verify with a distinguishing id.
const char kId[] = "1234567812345678";

// Returns a DER signature, or an empty Bytes when OpenSSL reports a failure. The id goes into the
// key context, and that context is attached before the init call, because the id is hashed into Za
// ahead of the message.
Bytes OpenSslSm2Sign(EVP_PKEY *pkey, const Bytes &msg)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kId, 16);
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    // Room to spare: an SM2 signature takes at most 72 bytes in DER, two INTEGERs of up to 35
    // bytes and a 2-byte header. EVP_DigestSign puts the real length in len.
    size_t len = 128;
    Bytes sig(len);
    if (EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) != 1 ||
        EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()) != 1)
        len = 0;
    sig.resize(len);
    // A key context attached with EVP_MD_CTX_set_pkey_ctx still belongs to the caller, so freeing
    // the digest context does not free it and both need their own call.
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

// False means either that the setup failed or that the signature is wrong, so a test expecting
// false cannot tell the two apart.
bool OpenSslSm2Verify(EVP_PKEY *pkey, const Bytes &msg, const Bytes &der,
                      const std::string &id = kId)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    bool ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(mctx, der.data(), der.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// OpenSSL's SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }. Minimal DER for the test's own lengths.
void DerLen(Bytes &out, size_t n)
{
    // Below 128 the length is one byte; above that a byte 0x81 or 0x82 says how many length bytes
    // follow. A 100-byte plaintext with two 33-byte INTEGERs gives a body of 35 + 35 + 34 + 102 =
    // 206 bytes, written 81 CE. Lengths above 65535 do not fit this form.
    if (n < 0x80)
        out.push_back((u8)n);
    else if (n < 0x100)
        out.insert(out.end(), {0x81, (u8)n});
    else
        out.insert(out.end(), {0x82, (u8)(n >> 8), (u8)n});
}

void DerItem(Bytes &out, u8 tag, const Bytes &v)
{
    out.push_back(tag);
    DerLen(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// Turns a fixed-width unsigned number into the content of a DER INTEGER. Leading zeros go, except
// that one byte stays for the value zero. Since DER integers are signed, a set top bit gets a zero
// byte in front: 00 00 8F becomes 00 8F, and 00 7F becomes 7F.
Bytes DerInt(const u8 *p, size_t n)
{
    while (n > 1 && *p == 0)
        ++p, --n;
    Bytes v(p, p + n);
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}

// Cuts the raw ciphertext at fixed offsets: X at 0, Y at 32, C3 at 64, and C2 from 96 to the end.
// The input must therefore be in C1||C3||C2 order. The body is built first because the outer
// SEQUENCE needs its length.
Bytes ToOpenSslCipher(const Bytes &c1c3c2)
{
    Bytes body;
    DerItem(body, 0x02, DerInt(c1c3c2.data(), 32));
    DerItem(body, 0x02, DerInt(c1c3c2.data() + 32, 32));
    DerItem(body, 0x04, Bytes(c1c3c2.begin() + 64, c1c3c2.begin() + 96));
    DerItem(body, 0x04, Bytes(c1c3c2.begin() + 96, c1c3c2.end()));
    Bytes out;
    DerItem(out, 0x30, body);
    return out;
}

// Reads one TLV at *pos; returns its value.
Bytes DerRead(const Bytes &in, size_t *pos, u8 tag)
{
    // A wrong tag is recorded as a test failure, but reading goes on with whatever length follows.
    EXPECT_EQ(in[*pos], tag);
    // The length byte is read right after the tag. With its top bit set, the low seven bits count
    // the length bytes that follow: 81 CE gives k = 1 and n = 206. Afterwards *pos stands on the
    // next item, so calls in a row walk through the sequence.
    size_t p = *pos + 1, n = in[p++];
    if (n & 0x80) {
        size_t k = n & 0x7F;
        n = 0;
        while (k--)
            n = n * 256 + in[p++];
    }
    *pos = p + n;
    return Bytes(in.begin() + p, in.begin() + p + n);
}

// The reverse of ToOpenSslCipher: unpacks the SEQUENCE and returns raw C1||C3||C2. The four inner
// reads share one cursor, so their order must be the order of the fields.
Bytes FromOpenSslCipher(const Bytes &der)
{
    size_t pos = 0;
    size_t inner = 0;
    Bytes body = DerRead(der, &pos, 0x30);
    Bytes x = DerRead(body, &inner, 0x02), y = DerRead(body, &inner, 0x02);
    Bytes c3 = DerRead(body, &inner, 0x04), c2 = DerRead(body, &inner, 0x04);
    Bytes out(64, 0);
    // A DER INTEGER can be 33 bytes, with a sign byte, or shorter than 32 when leading zeros were
    // dropped. Taking at most the last 32 bytes and aligning them to the right handles both: a
    // 31-byte x starts at offset 1, behind a zero.
    std::copy(x.end() - std::min<size_t>(x.size(), 32), x.end(),
              out.begin() + (32 - std::min<size_t>(x.size(), 32)));
    std::copy(y.end() - std::min<size_t>(y.size(), 32), y.end(),
              out.begin() + (64 - std::min<size_t>(y.size(), 32)));
    return Cat({out, c3, c2});
}

TEST(AsymSm2, StandardSignatureExample)
{
    u8 X[32], Y[32], za[32], e[32];
    ASSERT_EQ(KoSm2ExportPubKey(kD.data(), X, Y), 0u);
    EXPECT_EQ(Bytes(X, X + 32), kX);
    EXPECT_EQ(Bytes(Y, Y + 32), kY);
    // A null id stands for the default one: the result equals that of the 16-digit id passed
    // explicitly below.
    ASSERT_EQ(KoSm2GetZa(nullptr, kX.data(), kY.data(), za), 0u);
    EXPECT_EQ(Bytes(za, za + 32), kZa);
    ASSERT_EQ(KoSm2GetZa("1234567812345678", kX.data(), kY.data(), za), 0u);
    EXPECT_EQ(Bytes(za, za + 32), kZa);
    ASSERT_EQ(KoSm2GetZa("", kX.data(), kY.data(), za), 0u);
    EXPECT_EQ(Bytes(za, za + 32), kZa);

    Bytes msg = Str("message digest");
    // This call does both hashing steps, Za and then SM3(Za || message), so its result is the
    // digest that KoSm2Verify takes directly.
    ASSERT_EQ(
        KoEccGenSignData(2, KO_HASH_SM3, kX.data(), kY.data(), msg.data(), (u32)msg.size(), e), 0u);
    EXPECT_EQ(Bytes(e, e + 32), kE);
    EXPECT_EQ(KoSm2Verify(kX.data(), kY.data(), kE.data(), kR.data(), kS.data()), 0u);

    BlkAsymKeyTag pub = Sm2Record({}, kX, kY);
    Bytes rs = Cat({kR, kS});
    EXPECT_EQ(
        KoAsymVerifySignatureMsg(&pub, 1, KO_HASH_SM3, msg.data(), (u32)msg.size(), rs.data(), 64),
        0u);
    // The same valid signature is refused when the second argument is 0, so that argument has to
    // be 1 for signatures made over SM3(Za || message).
    EXPECT_EQ(
        KoAsymVerifySignatureMsg(&pub, 0, KO_HASH_SM3, msg.data(), (u32)msg.size(), rs.data(), 64),
        0xE0600006u);
    msg[0] ^= 1;
    EXPECT_EQ(
        KoAsymVerifySignatureMsg(&pub, 1, KO_HASH_SM3, msg.data(), (u32)msg.size(), rs.data(), 64),
        0xE0600006u);
    Bytes XY = Cat({kX, kY});
    // Byte 63 is the last byte of Y. With one bit changed, the point is no longer on the curve,
    // and the call reports that instead of hashing it.
    XY[63] ^= 1;
    EXPECT_EQ(KoSm2GetZa(nullptr, XY.data(), XY.data() + 32, za), 0xE0600003u);
}

// Za for several user ids and keys, asked for twice over (the second time
// a known key is not hashed again): a signature over SM3(Za || message)
// must verify in OpenSSL under that id. Ids past 32 bytes are not kept.
TEST(AsymSm2, ZaOfEachIdAndKeyAgreesWithOpenSsl)
{
    // The lengths are 18, 16, 31, 32, 33 and 70 bytes, so the 32-byte limit is tried just below,
    // at and above. The ids past it have to give the right Za in both rounds without being kept.
    const std::string ids[] = {"ALICE123@YAHOO.COM", kId,
                               std::string(31, 'a'), std::string(32, 'b'),
                               std::string(33, 'c'), std::string(70, 'd')};
    const BlkAsymKeyTag keys[] = {NewSm2Key(), NewSm2Key()};
    const Bytes msg = Str("message digest");
    // In each round all ids run under one key before the other key's turn, so the second round
    // comes back to every pair after other pairs were used in between. A Za kept under the wrong
    // id or key would make OpenSSL refuse the signature.
    for (int round = 0; round < 2; ++round) {
        for (const BlkAsymKeyTag &key : keys) {
            Bytes XY = Cat(
                {Bytes(key.m_u1Sm2X, key.m_u1Sm2X + 32), Bytes(key.m_u1Sm2Y, key.m_u1Sm2Y + 32)});
            EVP_PKEY *pub = EcPkeyFromRaw("SM2", nullptr, XY.data(), 32);
            for (const std::string &id : ids) {
                SCOPED_TRACE(id + " round " + std::to_string(round));
                u8 za[32], e[32], rs[64];
                ASSERT_EQ(KoSm2GetZa(id.c_str(), key.m_u1Sm2X, key.m_u1Sm2Y, za), 0u);
                const Bytes data = Cat({Bytes(za, za + 32), msg});
                // Without a key record the function hashes plain data and returns the digest
                // length, 32, and not 0 for success.
                ASSERT_EQ(KoSm3Hash(0, nullptr, data.data(), (u32)data.size(), e), 32u);
                // KoSm2Sign takes a finished digest and adds no id, so a wrong za from KoSm2GetZa
                // cannot be hidden by the signing step.
                ASSERT_EQ(KoSm2Sign(key.m_u1Sm2D, e, rs, rs + 32), 0u);
                EXPECT_TRUE(OpenSslSm2Verify(pub, msg, RsToDer(rs, 32), id));
            }
            EVP_PKEY_free(pub);
        }
    }
}

TEST(AsymSm2, StandardEncryptionExample)
{
    Bytes ct = Cat({kC1, kC3, kC2});
    u8 out[64];
    // On entry len is the room in out, on return the plaintext length. That is why it is set again
    // before each call.
    u32 len = sizeof out;
    ASSERT_EQ(KoSm2Dec(kD.data(), ct.data(), (u32)ct.size(), out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), Str("encryption standard"));
    // The same ciphertext in C1||C2||C3 order.
    Bytes ct123 = Cat({kC1, kC2, kC3});
    len = sizeof out;
    // KoSm2Dec is given no order and accepts both of them. KoSm2DecWithMode is held to one: mode 1
    // is C1||C2||C3 and mode 2 is C1||C3||C2.
    ASSERT_EQ(KoSm2Dec(kD.data(), ct123.data(), (u32)ct123.size(), out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), Str("encryption standard"));
    len = sizeof out;
    ASSERT_EQ(KoSm2DecWithMode(kD.data(), ct123.data(), (u32)ct123.size(), out, &len, 1), 0u);
    len = sizeof out;
    // Mode 2 looks for C3 right after C1, where this ciphertext has C2, so the integrity check
    // fails.
    EXPECT_EQ(KoSm2DecWithMode(kD.data(), ct123.data(), (u32)ct123.size(), out, &len, 2),
              0xE0600003u);
}

// Our signatures verify in OpenSSL with the default id, and OpenSSL's here.
TEST(AsymSm2, SignaturesCrossVerifyWithOpenSsl)
{
    BlkAsymKeyTag key = NewSm2Key();
    Bytes XY =
        Cat({Bytes(key.m_u1Sm2X, key.m_u1Sm2X + 32), Bytes(key.m_u1Sm2Y, key.m_u1Sm2Y + 32)});
    EVP_PKEY *pub = EcPkeyFromRaw("SM2", nullptr, XY.data(), 32);
    ASSERT_NE(pub, nullptr);
    for (int i = 0; i < 4; ++i) {
        // Lengths of 1, 41, 81 and 121 bytes, on both sides of SM3's 64-byte block.
        Bytes msg = RandBytes(1 + i * 40);
        u8 sig[64];
        u32 len = sizeof sig;
        ASSERT_EQ(KoAsymSignMsg(&key, KO_HASH_SM3, msg.data(), (u32)msg.size(), sig, &len), 0u);
        EXPECT_EQ(len, 64u);
        EXPECT_TRUE(OpenSslSm2Verify(pub, msg, RsToDer(sig, 32)));
        // KoSm2SignMsg succeeds with rsLen at 0, so it does not take it as the buffer's size; it
        // only reports 64 there. The record call above is given the real size of sig.
        u32 rsLen = 0;
        ASSERT_EQ(KoSm2SignMsg(key.m_u1Sm2D, msg.data(), (u32)msg.size(), sig, &rsLen), 0u);
        EXPECT_EQ(rsLen, 64u);
        EXPECT_TRUE(OpenSslSm2Verify(pub, msg, RsToDer(sig, 32)));
    }
    EVP_PKEY_free(pub);

    Bytes d, XY2;
    EVP_PKEY *priv = GenOpenSslEc("SM2", 32, &d, &XY2);
    ASSERT_NE(priv, nullptr);
    BlkAsymKeyTag theirs =
        Sm2Record({}, Bytes(XY2.begin(), XY2.begin() + 32), Bytes(XY2.begin() + 32, XY2.end()));
    Bytes msg = RandBytes(100);
    // OpenSSL emits DER, while the functions here take r || s with each half filled up to 32
    // bytes.
    Bytes rs = DerToRs(OpenSslSm2Sign(priv, msg), 32);
    EXPECT_EQ(KoAsymVerifySignatureMsg(&theirs, 1, KO_HASH_SM3, msg.data(), 100, rs.data(), 64),
              0u);
    // The same signature goes through the generic curve interface too, which takes the public key
    // as one 64-byte X || Y and no signature length.
    BlkEccCtxTag *ctx = nullptr;
    ASSERT_EQ(KoEccInit(2, &ctx), 0u);
    EXPECT_EQ(KoEccVerifySignatureMsg(ctx, XY2.data(), KO_HASH_SM3, msg.data(), 100, rs.data()),
              0u);
    msg[99] ^= 1;
    EXPECT_EQ(KoEccVerifySignatureMsg(ctx, XY2.data(), KO_HASH_SM3, msg.data(), 100, rs.data()),
              0xE0600006u);
    KoEccRelease(&ctx);
    EVP_PKEY_free(priv);
}

// Signing keeps per-key state between calls: more keys than it keeps, each
// used again and again from several threads, still sign what OpenSSL
// verifies with that key and with no other.
TEST(AsymSm2, SignaturesFromManyKeysAndThreads)
{
    constexpr int kKeys = 20, kThreads = 4, kRounds = 2;
    std::vector<BlkAsymKeyTag> keys;
    for (int i = 0; i < kKeys; ++i)
        keys.push_back(NewSm2Key());
    const Bytes msg = RandBytes(48);
    // sigs[t][round * kKeys + i]: thread t's signature with key i.
    std::vector<std::vector<Bytes>> sigs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only to its own inner vector, and the outer one already has its
            // final size, so no lock is needed.
            sigs[t].assign(kRounds * kKeys, Bytes());
            for (int round = 0; round < kRounds; ++round)
                for (int j = 0; j < kKeys; ++j) {
                    // The offset makes the threads start at keys 0, 7, 14 and 1, so different keys
                    // are in use at the same moment and the kept state is constantly replaced.
                    const int i = (j + t * 7) % kKeys;
                    u8 sig[64];
                    u32 len = sizeof sig;
                    // A failed signing leaves its entry empty. It then shows up as a failed
                    // verification after the join, so the threads make no test assertions
                    // themselves.
                    if (KoAsymSignMsg(&keys[i], KO_HASH_SM3, msg.data(), (u32)msg.size(), sig,
                                      &len) == 0)
                        sigs[t][round * kKeys + i] = RsToDer(sig, 32);
                }
        });
    // sigs may be read only once every thread has finished.
    for (std::thread &th : threads)
        th.join();
    // Entries are found by round * kKeys + i, so key 5 in round 1 is entry 25. The check against a
    // foreign key takes the next key's first signature, and key 19 wraps round to key 0.
    for (int i = 0; i < kKeys; ++i) {
        SCOPED_TRACE(i);
        Bytes XY = Cat({Bytes(keys[i].m_u1Sm2X, keys[i].m_u1Sm2X + 32),
                        Bytes(keys[i].m_u1Sm2Y, keys[i].m_u1Sm2Y + 32)});
        EVP_PKEY *pub = EcPkeyFromRaw("SM2", nullptr, XY.data(), 32);
        ASSERT_NE(pub, nullptr);
        for (int t = 0; t < kThreads; ++t)
            for (int round = 0; round < kRounds; ++round)
                EXPECT_TRUE(OpenSslSm2Verify(pub, msg, sigs[t][round * kKeys + i]));
        // Another key's signature does not pass.
        EXPECT_FALSE(OpenSslSm2Verify(pub, msg, sigs[0][(i + 1) % kKeys]));
        EVP_PKEY_free(pub);
    }
}

TEST(AsymSm2, RecordSigningRules)
{
    BlkAsymKeyTag key = NewSm2Key();
    Bytes msg = RandBytes(20);
    u8 sig[64];
    u32 len = 0;
    // An SM2 record refuses to sign with SHA-256.
    EXPECT_EQ(KoAsymSignMsg(&key, KO_HASH_SHA256, msg.data(), 20, sig, &len), 0xE0600007u);
    // A null output buffer asks for the size only: the call succeeds and sets len to 64.
    EXPECT_EQ(KoAsymSign(&key, msg.data(), nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    BlkAsymKeyTag noLen = key;
    noLen.m_u4ModLen = 0;
    // There is room for a full signature, so the refusal below is due to the zero modulus length
    // and not to the buffer.
    len = 64;
    EXPECT_EQ(KoAsymSign(&noLen, msg.data(), sig, &len), 0xE0600007u);
    BlkAsymKeyTag rsa;
    memset(&rsa, 0, sizeof rsa);
    rsa.m_u4AlgId = KO_ASYM_RSA;
    u8 digest[32];
    // The first argument asks for the key's Za to be included. With an RSA record the call returns
    // 0 where a finished hash returns 32.
    EXPECT_EQ(KoSm3Hash(1, &rsa, msg.data(), 20, digest), 0u);
    EXPECT_EQ(KoSm3Hash(0, nullptr, msg.data(), 20, digest), 32u);
}

// Ciphertexts decrypt in both directions between OpenSSL and this code.
TEST(AsymSm2, EncryptionInteroperatesWithOpenSsl)
{
    Bytes d, XY;
    EVP_PKEY *pkey = GenOpenSslEc("SM2", 32, &d, &XY);
    ASSERT_NE(pkey, nullptr);
    // C2 is masked with KDF output made in 32-byte SM3 blocks: these sizes need part of one block,
    // exactly one, and four with the last cut short.
    for (size_t n : {1u, 32u, 100u}) {
        SCOPED_TRACE(n);
        Bytes msg = RandBytes(n);
        // Ours to OpenSSL.
        Bytes ct(n + 96);
        u32 len = (u32)ct.size();
        ASSERT_EQ(KoSm2Enc(XY.data(), XY.data() + 32, msg.data(), (u32)n, ct.data(), &len), 0u);
        EXPECT_EQ(len, n + 96);
        Bytes der = ToOpenSslCipher(ct);
        EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new(pkey, nullptr);
        // The buffer is larger than the message, and OpenSSL sets plen to the true length, so the
        // resize below also exposes a plaintext of the wrong size.
        size_t plen = n + 16;
        Bytes plain(plen);
        ASSERT_EQ(EVP_PKEY_decrypt_init(dctx), 1);
        ASSERT_EQ(EVP_PKEY_decrypt(dctx, plain.data(), &plen, der.data(), der.size()), 1);
        plain.resize(plen);
        EXPECT_EQ(plain, msg);
        EVP_PKEY_CTX_free(dctx);

        // OpenSSL's to ours.
        EVP_PKEY_CTX *ectx = EVP_PKEY_CTX_new(pkey, nullptr);
        size_t clen = 0;
        ASSERT_EQ(EVP_PKEY_encrypt_init(ectx), 1);
        // With no output buffer OpenSSL returns an upper bound. The real DER length depends on the
        // leading bytes of x and y and is known only after the second call, hence the resize.
        ASSERT_EQ(EVP_PKEY_encrypt(ectx, nullptr, &clen, msg.data(), n), 1);
        Bytes theirs(clen);
        ASSERT_EQ(EVP_PKEY_encrypt(ectx, theirs.data(), &clen, msg.data(), n), 1);
        theirs.resize(clen);
        EVP_PKEY_CTX_free(ectx);
        Bytes c1c3c2 = FromOpenSslCipher(theirs);
        Bytes out(n);
        // Exactly n bytes of room must be enough for decryption.
        len = (u32)n;
        ASSERT_EQ(KoSm2Dec(d.data(), c1c3c2.data(), (u32)c1c3c2.size(), out.data(), &len), 0u);
        EXPECT_EQ(out, msg);
    }
    EVP_PKEY_free(pkey);
}

TEST(AsymSm2, EncryptionOrdersAndErrors)
{
    BlkAsymKeyTag key = NewSm2Key();
    const u8 one = 0x5A;
    u32 len = 0;
    // A size query: 64 bytes of C1, 32 of C3 and 1 of C2 make 97.
    ASSERT_EQ(KoSm2Enc(key.m_u1Sm2X, key.m_u1Sm2Y, &one, 1, nullptr, &len), 0u);
    EXPECT_EQ(len, 97u);
    Bytes ct(97);
    // One byte too few is refused, but len comes back as the needed 97. The next call relies on
    // that and does not set it again.
    len = 96;
    EXPECT_EQ(KoSm2Enc(key.m_u1Sm2X, key.m_u1Sm2Y, &one, 1, ct.data(), &len), 0xE0600005u);
    EXPECT_EQ(len, 97u);
    ASSERT_EQ(KoSm2Enc(key.m_u1Sm2X, key.m_u1Sm2Y, &one, 1, ct.data(), &len), 0u);
    u8 out[8];
    u32 outLen = sizeof out;
    ASSERT_EQ(KoSm2Dec(key.m_u1Sm2D, ct.data(), 97, out, &outLen), 0u);
    EXPECT_EQ(outLen, 1u);
    EXPECT_EQ(out[0], one);
    // Reordered to C1||C2||C3.
    Bytes c123 = Cat({Bytes(ct.begin(), ct.begin() + 64), Bytes(ct.begin() + 96, ct.end()),
                      Bytes(ct.begin() + 64, ct.begin() + 96)});
    outLen = sizeof out;
    EXPECT_EQ(KoSm2Dec(key.m_u1Sm2D, c123.data(), 97, out, &outLen), 0u);
    outLen = sizeof out;
    EXPECT_EQ(KoSm2DecWithMode(key.m_u1Sm2D, c123.data(), 97, out, &outLen, 1), 0u);
    outLen = sizeof out;
    // In this order C2 is byte 64 and C3 starts at 65, so mode 2 reads a C3 that is shifted by one
    // byte.
    EXPECT_NE(KoSm2DecWithMode(key.m_u1Sm2D, c123.data(), 97, out, &outLen, 2), 0u);

    // An empty plaintext is refused. Likewise, 96 bytes hold only C1 and C3 and leave nothing to
    // decrypt.
    EXPECT_EQ(KoSm2Enc(key.m_u1Sm2X, key.m_u1Sm2Y, &one, 0, ct.data(), &len), 0xE0600007u);
    outLen = sizeof out;
    EXPECT_EQ(KoSm2Dec(key.m_u1Sm2D, ct.data(), 96, out, &outLen), 0xE0600007u);

    // Damaged C3, C2, C1.
    for (size_t at : {70u, 96u, 10u}) {
        SCOPED_TRACE(at);
        // Offset 70 lies in C3 (64 to 95), 96 is the only byte of C2, and 10 is in the X of C1.
        // All three give the same error code, so the caller cannot tell which part was damaged.
        Bytes bad = ct;
        bad[at] ^= 1;
        outLen = sizeof out;
        // The filler shows whether plaintext was written before the check failed.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(KoSm2DecWithMode(key.m_u1Sm2D, bad.data(), 97, out, &outLen, 2), 0xE0600003u);
        EXPECT_EQ(out[0], 0xEE); // nothing written
    }
    // Through the record.
    len = 0;
    ASSERT_EQ(KoAsymEnc(&key, &one, 1, nullptr, &len), 0u);
    EXPECT_EQ(len, 97u);
    ASSERT_EQ(KoAsymEnc(&key, &one, 1, ct.data(), &len), 0u);
    outLen = sizeof out;
    ASSERT_EQ(KoAsymDec(&key, ct.data(), 97, out, &outLen), 0u);
    EXPECT_EQ(out[0], one);
}

// A stream of pieces decrypts as the one-shot C1||C2||C3 of the whole message.
TEST(AsymSm2, StreamingEqualsOneShotForm)
{
    BlkAsymKeyTag key = NewSm2Key();
    const u8 *X = key.m_u1Sm2X, *Y = key.m_u1Sm2Y;
    Bytes msg = RandBytes(202);
    BlkSm2EncCtxTag ctx;
    // A zeroed context is the start of a new stream. It has to be cleared again before each
    // further message.
    memset(&ctx, 0, sizeof ctx);
    Bytes stream;
    // The first piece also carries C1, so 64 bytes give 64 + 64 = 128. The middle piece gives just
    // its own 128, and the final one adds C3: 10 + 32 = 42.
    struct Piece {
        u32 off, len, final, expect;
    } pieces[] = {{0, 64, 0, 128}, {64, 128, 0, 128}, {192, 10, 1, 42}};
    for (const Piece &p : pieces) {
        u32 len = 0;
        // The size query leaves the context as it was: the real call that follows on the same
        // piece gives the same length.
        ASSERT_EQ(KoSm2EncEx(X, Y, p.final, &ctx, msg.data() + p.off, p.len, nullptr, &len), 0u);
        EXPECT_EQ(len, p.expect);
        Bytes out(len);
        ASSERT_EQ(KoSm2EncEx(X, Y, p.final, &ctx, msg.data() + p.off, p.len, out.data(), &len), 0u);
        EXPECT_EQ(len, p.expect);
        stream.insert(stream.end(), out.begin(), out.end());
    }
    // The pieces joined together have the layout of mode 1, C1||C2||C3. C3 can only come last in a
    // stream, because it covers the whole message.
    ASSERT_EQ(stream.size(), 202u + 96u);
    Bytes plain(202);
    u32 plen = 202;
    ASSERT_EQ(
        KoSm2DecWithMode(key.m_u1Sm2D, stream.data(), (u32)stream.size(), plain.data(), &plen, 1),
        0u);
    EXPECT_EQ(plain, msg);

    // A single final piece has the one-shot mode-1 layout.
    memset(&ctx, 0, sizeof ctx);
    u32 len = 0;
    ASSERT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 202, nullptr, &len), 0u);
    EXPECT_EQ(len, 202u + 96u);

    // Empty final piece after others: exactly C3.
    memset(&ctx, 0, sizeof ctx);
    Bytes s2(64 + 64);
    len = (u32)s2.size();
    ASSERT_EQ(KoSm2EncEx(X, Y, 0, &ctx, msg.data(), 64, s2.data(), &len), 0u);
    u8 c3[32];
    len = 0;
    // The message may end on a piece boundary, in which case the final call has no data left and
    // yields only the hash.
    ASSERT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 0, nullptr, &len), 0u);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 0, c3, &len), 0u);
    EXPECT_EQ(len, 32u);
    s2.insert(s2.end(), c3, c3 + 32);
    plen = 202;
    ASSERT_EQ(KoSm2DecWithMode(key.m_u1Sm2D, s2.data(), (u32)s2.size(), plain.data(), &plen, 1),
              0u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 64), Bytes(msg.begin(), msg.begin() + 64));

    // Refusals and size queries.
    memset(&ctx, 0, sizeof ctx);
    Bytes out(300);
    len = (u32)out.size();
    // A piece that is not the last must be a multiple of 64 bytes, so 65 is refused. An empty
    // final piece is refused too when nothing came before it, as the whole message would be empty.
    EXPECT_EQ(KoSm2EncEx(X, Y, 0, &ctx, msg.data(), 65, out.data(), &len), 0xE0600007u);
    EXPECT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 0, out.data(), &len), 0xE0600007u);
    len = 0;
    ASSERT_EQ(KoSm2EncEx(X, Y, 0, &ctx, msg.data(), 64, nullptr, &len), 0u);
    EXPECT_EQ(len, 128u);
    // The earlier query did not start the stream, so this one still counts C1: 64 + 10 + 32 = 106.
    ASSERT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 10, nullptr, &len), 0u);
    EXPECT_EQ(len, 106u);
    // Marking the stream as started by hand shows that this field decides whether C1 is counted:
    // the same two queries drop from 128 to 64 and from 106 to 42.
    ctx.u4Started = 1;
    ASSERT_EQ(KoSm2EncEx(X, Y, 0, &ctx, msg.data(), 64, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    ASSERT_EQ(KoSm2EncEx(X, Y, 1, &ctx, msg.data(), 10, nullptr, &len), 0u);
    EXPECT_EQ(len, 42u);
}

// The generic curve entry points: point encryption on P-256, SM2 on SM2.
TEST(AsymSm2, GenericEntryPoints)
{
    BlkEccCtxTag *ctx = nullptr;
    ASSERT_EQ(KoEccInit(0x103, &ctx), 0u);
    u8 d[32], P[64], md[32], M[64], ct[128], back[64];
    ASSERT_EQ(KoEccGenKey(ctx, d, P), 0u);
    // Point encryption needs a message that is itself a point on the curve. The public half of a
    // second key pair provides one.
    ASSERT_EQ(KoEccGenKey(ctx, md, M), 0u);
    u32 len = sizeof ct;
    ASSERT_EQ(mrEccEncrypt(ctx, P, M, 64, ct, &len), 0u);
    // The ciphertext is two points of 64 bytes each, so a length of 127 is refused below.
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(mrEccDecrypt(ctx, d, ct, 128, back, &len), 0u);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(Bytes(back, back + 64), Bytes(M, M + 64));
    EXPECT_EQ(mrEccDecrypt(ctx, d, ct, 127, back, &len), 0xE0600007u);
    KoEccRelease(&ctx);

    ASSERT_EQ(KoEccInit(2, &ctx), 0u);
    ASSERT_EQ(KoEccGenKey(ctx, d, P), 0u);
    // On the SM2 curve the same functions take a message of free length and add the usual 96 bytes
    // for C1 and C3.
    u8 sct[96 + 5], sout[5];
    len = sizeof sct;
    ASSERT_EQ(mrEccEncrypt(ctx, P, (const u8 *)"hello", 5, sct, &len), 0u);
    ASSERT_EQ(mrEccDecrypt(ctx, d, sct, len, sout, &len), 0u);
    EXPECT_EQ(Bytes(sout, sout + 5), Str("hello"));
    KoEccRelease(&ctx);
}

// SM3 over the concatenated parts, through libcrypto.
Bytes EvpSm3(const Bytes &data)
{
    Bytes out(32);
    unsigned int len = 32;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr);
    return out;
}

Bytes BnBytes(const BIGNUM *bn)
{
    // The number is padded on the left to 32 bytes. The hash and KDF inputs have fixed-width
    // fields, so a dropped leading zero would shift everything after it.
    Bytes out(32);
    BN_bn2binpad(bn, out.data(), 32);
    return out;
}

// x̄ = 2^127 + (x mod 2^127) of a point's X.
BIGNUM *XBarOf(const u8 *X)
{
    // Keeps the low 127 bits of X and then sets bit 127, so the result is always 128 bits long.
    // The caller frees it.
    BIGNUM *x = BN_bin2bn(X, 32, nullptr);
    BN_mask_bits(x, 127);
    BN_set_bit(x, 127);
    return x;
}

// The key both sides should derive, computed from the sponsor's side with
// libcrypto's SM2 group, SM3 and X9.63 KDF (SM3, counter from 1, no shared
// info): KDF(U || ZA || ZB) with U = (dA + x̄A rA)(PB + x̄B RB).
Bytes OracleAgreedKey(const BlkAsymKeyTag &a, const Bytes &rA, const BlkAsymKeyTag &ephA,
                      const char *idA, const BlkAsymKeyTag &b, const BlkAsymKeyTag &ephB,
                      const char *idB, size_t keyLen)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *ca = BN_new(), *cb = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(g, p, ca, cb, ctx);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, ctx);
    // Computes Za step by step: the id's length in bits as two big-endian bytes, the id, the
    // curve's a and b, the generator, then the public key. "alice@example" has 13 bytes, so 104
    // bits, written 00 68.
    auto za = [&](const char *id, const BlkAsymKeyTag &k) {
        const size_t n = strlen(id);
        Bytes in = {(u8)((n * 8) >> 8), (u8)(n * 8)};
        in.insert(in.end(), id, id + n);
        for (const BIGNUM *v : {ca, cb, gx, gy}) {
            Bytes f = BnBytes(v);
            in.insert(in.end(), f.begin(), f.end());
        }
        in.insert(in.end(), k.m_u1Sm2X, k.m_u1Sm2X + 32);
        in.insert(in.end(), k.m_u1Sm2Y, k.m_u1Sm2Y + 32);
        return EvpSm3(in);
    };
    // Returns a new point that the caller frees; the coordinates are copied into it, so x and y
    // can go at once.
    auto point = [&](const BlkAsymKeyTag &k) {
        EC_POINT *P = EC_POINT_new(g);
        BIGNUM *x = BN_bin2bn(k.m_u1Sm2X, 32, nullptr), *y = BN_bin2bn(k.m_u1Sm2Y, 32, nullptr);
        EC_POINT_set_affine_coordinates(g, P, x, y, ctx);
        BN_free(x);
        BN_free(y);
        return P;
    };
    const BIGNUM *n = EC_GROUP_get0_order(g);
    // t becomes (rA * x̄A + dA) mod n. rA comes in as its own argument because KoSm2AgtSponsorInit
    // clears the private half of ephA.
    BIGNUM *t = BN_bin2bn(rA.data(), 32, nullptr), *dA = BN_bin2bn(a.m_u1Sm2D, 32, nullptr);
    BIGNUM *xA = XBarOf(ephA.m_u1Sm2X), *xB = XBarOf(ephB.m_u1Sm2X);
    BN_mod_mul(t, t, xA, n, ctx);
    BN_mod_add(t, t, dA, n, ctx);
    EC_POINT *PB = point(b), *RB = point(ephB), *U = EC_POINT_new(g);
    // The point is built from the inside out: x̄B * RB, then plus PB, then times t. The SM2 curve
    // has cofactor 1, so no further multiplication is needed.
    EC_POINT_mul(g, U, nullptr, RB, xB, ctx);
    EC_POINT_add(g, U, U, PB, ctx);
    EC_POINT_mul(g, U, nullptr, U, t, ctx);
    BIGNUM *ux = BN_new(), *uy = BN_new();
    EC_POINT_get_affine_coordinates(g, U, ux, uy, ctx);
    // The sponsor's Za comes first, whichever side computes. Were the responder to put its own
    // first, the two keys would differ.
    Bytes z = Cat({BnBytes(ux), BnBytes(uy), za(idA, a), za(idB, b)});

    Bytes key(keyLen);
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_octet_string("key", z.data(), z.size()),
                           OSSL_PARAM_construct_end()};
    // An empty key makes the caller's size check fail, so a failed derivation is not compared as
    // if it were a key.
    if (EVP_KDF_derive(kctx, key.data(), key.size(), params) != 1)
        key.clear();
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    // The order n is missing from this list because it belongs to the group and is freed with it.
    for (BIGNUM *v : {p, ca, cb, gx, gy, t, dA, xA, xB, ux, uy})
        BN_free(v);
    for (EC_POINT *v : {PB, RB, U})
        EC_POINT_free(v);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return key;
}

// Both sides' keys equal an independent computation, for a key longer than
// one KDF block and with a chosen sponsor ephemeral key.
TEST(AsymSm2, KeyAgreementMatchesIndependentComputation)
{
    BlkAsymKeyTag a = NewSm2Key(), b = NewSm2Key(), ephA = NewSm2Key();
    // rA has to be saved before KoSm2AgtSponsorInit, which moves the private half into the
    // agreement context and returns the record with zeros there. The oracle needs it later.
    const Bytes rA(ephA.m_u1Sm2D, ephA.m_u1Sm2D + 32);
    // Each side gets the other's record without its private key, so the agreement must work from
    // public data alone.
    BlkAsymKeyTag aPub = a, bPub = b;
    memset(aPub.m_u1Sm2D, 0, 32);
    memset(bPub.m_u1Sm2D, 0, 32);
    void *agt = nullptr;
    ASSERT_EQ(KoSm2AgtSponsorInit("alice@example", &a, &ephA, &agt), 0u);
    EXPECT_EQ(Bytes(ephA.m_u1Sm2D, ephA.m_u1Sm2D + 32), Bytes(32, 0));
    BlkAsymKeyTag ephB;
    // 40 bytes take one full 32-byte KDF block and 8 bytes of the second, so the counter has to
    // advance.
    u8 ka[40], kb[40];
    ASSERT_EQ(
        KoSm2AgtResponderGenSKey("alice@example", &aPub, &ephA, "bob@example", &b, 40, &ephB, kb),
        0u);
    ASSERT_EQ(KoSm2AgtSponsorGenSKey(agt, "bob@example", &bPub, &ephB, 40, ka), 0u);
    KoSm2AgtSponsorFinal(&agt);
    const Bytes want = OracleAgreedKey(a, rA, ephA, "alice@example", b, ephB, "bob@example", 40);
    ASSERT_EQ(want.size(), 40u);
    EXPECT_EQ(Bytes(ka, ka + 40), want);
    EXPECT_EQ(Bytes(kb, kb + 40), want);
}

TEST(AsymSm2, KeyAgreement)
{
    BlkAsymKeyTag a = NewSm2Key(), b = NewSm2Key();
    BlkAsymKeyTag aPub = a, bPub = b;
    memset(aPub.m_u1Sm2D, 0, 32);
    memset(bPub.m_u1Sm2D, 0, 32);

    BlkAsymKeyTag ephA;
    // With a zeroed record the sponsor call makes the ephemeral key itself and fills in the
    // algorithm and length checked below. The other test passes in a finished key.
    memset(&ephA, 0, sizeof ephA);
    void *agt = nullptr;
    ASSERT_EQ(KoSm2AgtSponsorInit("alice@example", &a, &ephA, &agt), 0u);
    ASSERT_NE(agt, nullptr);
    EXPECT_EQ(ephA.m_u4AlgId, 2u);
    EXPECT_EQ(ephA.m_u4ModLen, 32u);
    EXPECT_EQ(Bytes(ephA.m_u1Sm2D, ephA.m_u1Sm2D + 32), Bytes(32, 0));

    BlkAsymKeyTag ephB;
    u8 kb[16], ka[16];
    // The responder does its part in a single call: from the sponsor's public values it makes its
    // own ephemeral key and derives the shared key. The sponsor needs two calls and the context in
    // between, since it must wait for ephB.
    ASSERT_EQ(
        KoSm2AgtResponderGenSKey("alice@example", &aPub, &ephA, "bob@example", &b, 16, &ephB, kb),
        0u);
    BlkAsymKeyTag ephBPub = ephB;
    memset(ephBPub.m_u1Sm2D, 0, 32);
    // The context survives a derivation, so the same one serves the calls below with other ids and
    // with damaged points.
    ASSERT_EQ(KoSm2AgtSponsorGenSKey(agt, "bob@example", &bPub, &ephBPub, 16, ka), 0u);
    EXPECT_EQ(Bytes(ka, ka + 16), Bytes(kb, kb + 16));
    // Another id for B on one side gives another key.
    ASSERT_EQ(KoSm2AgtSponsorGenSKey(agt, "carol@example", &bPub, &ephBPub, 16, ka), 0u);
    EXPECT_NE(Bytes(ka, ka + 16), Bytes(kb, kb + 16));

    // A peer ephemeral point off the curve is refused.
    BlkAsymKeyTag bad = ephBPub;
    bad.m_u1Sm2Y[31] ^= 1;
    EXPECT_EQ(KoSm2AgtSponsorGenSKey(agt, "bob@example", &bPub, &bad, 16, ka), 0xE0600003u);
    BlkAsymKeyTag badA = ephA;
    badA.m_u1Sm2X[0] ^= 1;
    EXPECT_EQ(
        KoSm2AgtResponderGenSKey("alice@example", &aPub, &badA, "bob@example", &b, 16, &ephB, kb),
        0xE0600003u);

    // A context whose first word was overwritten.
    u32 saved;
    // The word is saved and put back, because KoSm2AgtSponsorFinal has to receive an intact
    // context to release it.
    memcpy(&saved, agt, 4);
    memset(agt, 0, 4);
    EXPECT_EQ(KoSm2AgtSponsorGenSKey(agt, "bob@example", &bPub, &ephBPub, 16, ka), 0xE0600007u);
    memcpy(agt, &saved, 4);
    KoSm2AgtSponsorFinal(&agt);
    // The final call also clears the caller's pointer, which is then used for a new context.
    EXPECT_EQ(agt, nullptr);

    // Null ids on one side equal the default id given explicitly on the other.
    memset(&ephA, 0, sizeof ephA);
    ASSERT_EQ(KoSm2AgtSponsorInit(nullptr, &a, &ephA, &agt), 0u);
    u8 ka24[24], kb24[24];
    // The responder names both ids, while the sponsor passes null for its own at init and null for
    // the peer's here below. The keys match only if both nulls are replaced by the default id.
    ASSERT_EQ(KoSm2AgtResponderGenSKey(kId, &aPub, &ephA, kId, &b, 24, &ephB, kb24), 0u);
    ASSERT_EQ(KoSm2AgtSponsorGenSKey(agt, nullptr, &bPub, &ephB, 24, ka24), 0u);
    EXPECT_EQ(Bytes(ka24, ka24 + 24), Bytes(kb24, kb24 + 24));
    KoSm2AgtSponsorFinal(&agt);
}

} // namespace
