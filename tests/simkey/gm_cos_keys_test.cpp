// The "gm" card OS's containers, keys and cryptography, checked with OpenSSL
// as the independent side: signatures made on the card verify under the
// exported keys, OpenSSL ciphertexts decrypt on the card, enveloped keys made
// with OpenSSL import and sign, streams and digests equal OpenSSL's.
#include "fixture.h"
#include "gm_test_util.h"
#include "sm2_oracle.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

namespace simkey::test {
namespace {

// Lets `Key` own an OpenSSL key, so a test that leaves early through a failed ASSERT still frees
// it.
struct PKeyDel {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PKeyDel>;

// The customary default SM2 identifier. Its 16 characters enter Z as a bit length of 128, or 00
// 80.
const std::string kId = "1234567812345678";

// Numbers in the card's commands and answers are big-endian: U32(256) is 00 00 01 00.
Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes U16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Sm3(const Bytes &d)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

// Builds a public key from big-endian modulus and exponent bytes. The builder keeps only pointers
// to the two numbers until `OSSL_PARAM_BLD_to_param` copies them, so they are freed last. If
// OpenSSL rejects the values the result is empty, which the callers' ASSERT_TRUE catches.
Key RsaFromModulus(const Bytes &n, const Bytes &e)
{
    BIGNUM *bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM *be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, p);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return Key(k);
}

// `xy` must hold 64 bytes, X then Y, without the 04 prefix of an uncompressed point.
Key Sm2FromPoint(const Bytes &xy) { return Key(kotest::Sm2Public(xy.data(), xy.data() + 32)); }

// OpenSSL gives the uncompressed form 04 || X || Y, 65 bytes; the first byte is dropped to match
// the card's 64-byte form.
Bytes Sm2Point(EVP_PKEY *k)
{
    Bytes oct(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size(), &n);
    return Bytes(oct.begin() + 1, oct.end());
}

// Z of GB/T 32918.2 with the default identifier.
Bytes Za(const Bytes &xy, const std::string &id = kId)
{
    // Taking the curve constants from OpenSSL keeps this side independent of the card's own
    // computation of Z.
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    Bytes gen(65);
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen.data(), 65,
                       nullptr);
    Bytes ab(64);
    // Padded to 32 bytes because Z is a hash over fixed-width fields; a dropped leading zero would
    // change it.
    BN_bn2binpad(a, ab.data(), 32);
    BN_bn2binpad(b, ab.data() + 32, 32);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(g);
    // The identifier is preceded by its length in bits, not bytes: "responder" has 9 characters
    // and gives 00 48. Then follow a, b, the generator and the public point, in that order.
    Bytes m = Cat(U16(uint32_t(id.size() * 8)), Str(id));
    m = Cat(Cat(Cat(m, ab), Bytes(gen.begin() + 1, gen.end())), xy);
    return Sm3(m);
}

// Checks a raw r and s with OpenSSL, which hashes `msg` itself after putting Z in front. It
// therefore takes the message and not the digest the card signed.
bool Sm2VerifyWithId(EVP_PKEY *pub, const Bytes &msg, const Bytes &r32, const Bytes &s32)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(r32.data(), 32, nullptr), BN_bin2bn(s32.data(), 32, nullptr));
    unsigned char *der = nullptr;
    int dl = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pub, nullptr);
    // The identifier has to be in place before the init call, because Z is hashed ahead of the
    // message. The digest context does not own a key context set this way, hence the separate free
    // below.
    EVP_PKEY_CTX_set1_id(pctx, kId.data(), kId.size());
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
              EVP_DigestVerify(md, der, size_t(dl), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// OpenSSL's SM2 ciphertext (DER) as C1 || C3 || C2.
Bytes Sm2Encrypt(EVP_PKEY *pub, const Bytes &m)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    // The first call only gives an upper bound for the size; the second sets `n` to the length
    // really written, which the DER parser then uses.
    EVP_PKEY_encrypt(ctx, nullptr, &n, m.data(), m.size());
    Bytes der(n);
    EVP_PKEY_encrypt(ctx, der.data(), &n, m.data(), m.size());
    EVP_PKEY_CTX_free(ctx);
    const unsigned char *p = der.data();
    STACK_OF(ASN1_TYPE) *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(n));
    Bytes out;
    // The sequence holds X and Y as integers, then the hash and the cipher text as octet strings,
    // so appending in order gives the wanted layout. DER integers lose leading zeros and are
    // padded back to 32 bytes. The result is 96 bytes longer than `m`, or empty if parsing failed.
    for (int i = 0; seq && i < sk_ASN1_TYPE_num(seq); ++i) {
        ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
        if (t->type == V_ASN1_INTEGER) {
            BIGNUM *b = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
            Bytes v(32);
            BN_bn2binpad(b, v.data(), 32);
            BN_free(b);
            out = Cat(out, v);
        } else {
            const ASN1_OCTET_STRING *o = t->value.octet_string;
            out = Cat(out, Bytes(o->data, o->data + o->length));
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

Bytes Sm2Decrypt(EVP_PKEY *key, const Bytes &c1c3c2)
{
    // Back to DER for OpenSSL.
    auto integer = [](const Bytes &v32) {
        // DER integers are signed and minimal. Leading zeros go unless the next byte has its top
        // bit set, and a zero is added in front of a value that starts with 0x80 or more: 00 7F
        // becomes 7F, 00 80 stays, and 80 becomes 00 80.
        Bytes v = v32;
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
            v.erase(v.begin());
        if (v[0] & 0x80)
            v.insert(v.begin(), 0);
        return Cat(Bytes{0x02, uint8_t(v.size())}, v);
    };
    Bytes c2(c1c3c2.begin() + 96, c1c3c2.end());
    Bytes body = Cat(integer(Bytes(c1c3c2.begin(), c1c3c2.begin() + 32)),
                     integer(Bytes(c1c3c2.begin() + 32, c1c3c2.begin() + 64)));
    body = Cat(Cat(body, Bytes{0x04, 0x20}), Bytes(c1c3c2.begin() + 64, c1c3c2.begin() + 96));
    body = Cat(Cat(body, Bytes{0x04, uint8_t(c2.size())}), c2);
    // Lengths are written in the one-byte DER form, which ends at 127. With both integers at 35
    // bytes and the hash at 34, a 16-byte C2 makes a body of at most 122. More than 21 bytes of C2
    // could overflow it and would need the long form.
    Bytes der = Cat(Bytes{0x30, uint8_t(body.size())}, body);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_decrypt(ctx, nullptr, &n, der.data(), der.size());
    Bytes out(n);
    bool ok = EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Failure gives an empty result, so the callers' comparisons fail instead of seeing leftover
    // buffer bytes.
    out.resize(ok ? n : 0);
    return out;
}

// Encrypts with the public key or decrypts with the private one, with PKCS#1 v1.5 padding either
// way. The buffer is sized for the modulus and cut to the real length, so a decrypted 16-byte key
// comes back as 16 bytes; failure gives an empty result.
Bytes RsaPkcs1(EVP_PKEY *k, bool enc, const Bytes &in)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    auto op = enc ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    op(ctx, nullptr, &n, in.data(), in.size());
    Bytes out(n);
    bool ok = op(ctx, out.data(), &n, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

// Each test starts with a new application K on key G1 whose user PIN is already verified. The
// helpers put the application id, and mostly a container id, in front of the command data.
class GmCosKeysTest : public GmCardTest {
protected:
    void SetUp() override
    {
        GmCardTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked before the key is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ctl().Command("cos serial=G1 app name=K admin=aaaaaa user=uuuuuu"), "ok id=1");
        app_ = OpenApp("K");
        ASSERT_EQ(app_, 1);
        // Creating containers and signing need this PIN; the tests that check refusals undo it
        // with 80 1C.
        ASSERT_EQ(VerifyPin(app_, 1, "uuuuuu"), 0x9000);
    }
    std::string A() const { return Id(app_); }
    // The length byte covers the 2-byte application id and the name, so "CNT1" gives 06. A result
    // of 0 means that no id came back.
    uint16_t NewContainer(const std::string &name)
    {
        Answer r = Plain("80 40 00 00 00 00 " + ToHex(Bytes{uint8_t(name.size() + 2)}) + A() +
                         ToHex(Str(name)));
        EXPECT_EQ(r.sw, 0x9000);
        return r.data.size() == 2 ? uint16_t(r.data[0] << 8 | r.data[1]) : 0;
    }
    std::string AC(uint16_t c) const { return A() + Id(c); }
    // Extended command with data.
    Answer Ext(const std::string &hdr, const Bytes &data, bool secure)
    {
        // A zero byte and a 2-byte length make the extended APDU form, whatever the size of the
        // data. `hdr` must be just the four header bytes.
        std::string cmd = hdr + " 00 " + ToHex(U16(uint32_t(data.size()))) + ToHex(data);
        return secure ? Secure(cmd) : Plain(cmd);
    }
    // `p1` picks the key pair, 0 for signature and 1 for exchange. The answer is the bit count,
    // the modulus and a 4-byte exponent, so 2048 bits make 4 + 256 + 4 = 264 bytes. The export
    // must go through `Secure`; a plain one is refused with 6982.
    Key ExportRsa(uint16_t c, int p1)
    {
        Answer r = Secure("80 88 0" + std::to_string(p1) + " 00 00 00 04 " + AC(c));
        EXPECT_EQ(r.sw, 0x9000);
        if (r.data.size() < 8)
            return nullptr;
        uint32_t bits = uint32_t(r.data[0] << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3]);
        EXPECT_EQ(r.data.size(), 4 + bits / 8 + 4);
        return RsaFromModulus(Bytes(r.data.begin() + 4, r.data.end() - 4),
                              Bytes(r.data.end() - 4, r.data.end()));
    }
    // Same command as for RSA, but the answer is the bit count 256 and the 64-byte point, 68 bytes
    // in all.
    Bytes ExportSm2(uint16_t c, int p1)
    {
        Answer r = Secure("80 88 0" + std::to_string(p1) + " 00 00 00 04 " + AC(c));
        EXPECT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data.size(), 68u);
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), U32(256));
        return r.data.size() == 68 ? Bytes(r.data.begin() + 4, r.data.end()) : Bytes{};
    }
    // The length field is fixed at 16, so `key` must be exactly 16 bytes. The result is the id by
    // which later commands name the key, or 0 if none came back.
    uint16_t SetKey(uint16_t c, uint32_t code, const Bytes &key)
    {
        Answer r = Ext("80 A2 00 00", Cat(Cat(Hx(AC(c)), U32(code)), Cat(U16(16), key)), true);
        EXPECT_EQ(r.data.size(), 2u);
        return r.data.size() == 2 ? uint16_t(r.data[0] << 8 | r.data[1]) : 0;
    }
    // Runs an init command and then one data command on the same key. `ins` decides whether the
    // data is a whole message (A6, AE, BE) or just a first piece (A8), in which case the caller
    // must send the finishing command itself. The IV goes with a 2-byte length, so an empty one,
    // as used for ECB, is simply 00 00.
    Bytes Stream(const std::string &init_ins, const std::string &ins, uint16_t c, uint16_t k,
                 uint32_t code, const Bytes &iv, uint32_t pad, const Bytes &data)
    {
        Bytes hdr = Cat(Hx(AC(c)), U16(k));
        Bytes init =
            Cat(Cat(Cat(hdr, U32(code)), Cat(U16(uint32_t(iv.size())), iv)), Cat(U32(pad), U32(0)));
        EXPECT_EQ(Ext("80 " + init_ins + " 00 00", init, false).sw, 0x9000);
        Answer r = Ext("80 " + ins + " 00 00", Cat(hdr, data), false);
        EXPECT_EQ(r.sw, 0x9000);
        return r.data;
    }
    uint16_t app_ = 0;
};

// Runs the tests over both GM HID and CCID, so the same commands pass through two different
// framings; the suffix GmHid or Ccid tells the runs apart.
INSTANTIATE_TEST_SUITE_P(All, GmCosKeysTest, ::testing::Values(Kind::HidGm, Kind::Ccid),
                         [](const auto &info) { return std::string(KindName(info.param)); });

// Follows one container through its life: creation, lookup, certificates, stored objects,
// deletion. The steps build on each other, so their order matters.
TEST_P(GmCosKeysTest, ContainersCertificatesAndObjects)
{
    uint16_t c = NewContainer("CNT1");
    ASSERT_NE(c, 0);
    // A second container of the same name is refused, while opening by name below returns the id
    // given at creation.
    EXPECT_EQ(Plain("80 40 00 00 00 00 06 " + A() + ToHex(Str("CNT1"))).sw, 0x6E02);
    EXPECT_EQ(Plain("80 42 00 00 00 00 06 " + A() + ToHex(Str("CNT1"))).data, U16(c));
    // The list holds zero-terminated names and ends with one more zero, hence two zeros after
    // "CNT1".
    EXPECT_EQ(Plain("80 46 00 00 00 00 02 " + A()).data, Hx("434E543100 00"));
    // The info block of a fresh container is all zeros. Its last two bytes, 9 and 10, are looked
    // at again once a certificate is stored.
    EXPECT_EQ(Plain("80 4A 00 00 00 00 06 " + A() + ToHex(Str("CNT1"))).data, Bytes(11, 0));
    // Certificates: flag 1 signature, 0 exchange.
    Bytes cert = Hx("3082000130");
    EXPECT_EQ(Ext("80 4C 00 00", Cat(Cat(Hx(AC(c)), Bytes{1}), Cat(U32(5), cert)), false).sw,
              0x9000);
    // Here P1 selects the certificate, with the same meaning as the flag byte at import. The
    // exchange slot was never filled, so the next read answers 6A88.
    EXPECT_EQ(Plain("80 4E 01 00 00 00 04 " + AC(c)).data, Cat(U32(5), cert));
    EXPECT_EQ(Plain("80 4E 00 00 00 00 04 " + AC(c)).sw, 0x6A88);
    Answer info = Plain("80 4A 00 00 00 00 06 " + A() + ToHex(Str("CNT1")));
    // Just the signature certificate is marked as present, which shows that the import touched one
    // flag and not both.
    EXPECT_EQ(info.data[9], 1);
    EXPECT_EQ(info.data[10], 0);
    // Objects.
    std::string ac = AC(c);
    // Vendor commands share instruction 33 and put a second code and an inner length before their
    // data. Here the inner length 15 covers 21 bytes, and the outer 17 adds the code and the
    // length byte itself.
    EXPECT_EQ(Plain("80 33 00 00 17 E5 15 " + ac + " 02 00000010 000000FF 000000FF 000000FF").sw,
              0x9000);
    // With an extended outer length the inner length takes two bytes too: 000D covers 4 + 1 + 4 +
    // 4 = 13 bytes, and the outer 0010 is 13 + 3.
    EXPECT_EQ(Plain("80 33 00 00 00 00 10 E8 000D " + ac + " 03 00000004 CAFEBABE").sw, 0x9000);
    // Asks for 16 bytes but gets the 4 that were written, preceded by their count.
    EXPECT_EQ(Plain("80 33 00 00 0B E7 09 " + ac + " 03 00000010").data, Hx("00000004 CAFEBABE"));
    // The answer is eight 32-bit numbers. Only the third and fourth are set: 16, the size given at
    // creation, and 4, the bytes written.
    EXPECT_EQ(Plain("80 33 00 00 06 E6 04 " + ac).data,
              Cat(Cat(U32(0), U32(0)), Cat(Cat(U32(16), U32(4)), Bytes(12, 0))));
    EXPECT_EQ(Plain("80 33 00 00 08 E9 06 " + ac + " 03 00").sw, 0x9000);
    // Deleting twice and reading after deletion both answer 6A93, so the object is really gone.
    EXPECT_EQ(Plain("80 33 00 00 08 E9 06 " + ac + " 03 00").sw, 0x6A93);
    EXPECT_EQ(Plain("80 33 00 00 0B E7 09 " + ac + " 03 00000010").sw, 0x6A93);
    // Inner length that disagrees with the data.
    EXPECT_EQ(Plain("80 33 00 00 08 E9 07 " + ac + " 03 00").sw, 0x6700);
    // Close, delete; the empty list answers 6A94.
    EXPECT_EQ(Plain("80 44 00 00 00 00 04 " + ac).sw, 0x9000);
    EXPECT_EQ(Plain("80 48 00 00 00 00 06 " + A() + ToHex(Str("CNT1"))).sw, 0x9000);
    EXPECT_EQ(Plain("80 46 00 00 00 00 02 " + A()).sw, 0x6A94);
    // Creating containers needs the user PIN.
    ASSERT_EQ(Plain("80 1C 00 00 00 00 02 " + A()).sw, 0x9000);
    // The same command succeeded at the start of the test; the only difference is the PIN state
    // that 80 1C has just cleared.
    EXPECT_EQ(Plain("80 40 00 00 00 00 06 " + A() + ToHex(Str("CNT2"))).sw, 0x6982);
}

// Uses one card-generated key in each way the card offers and lets OpenSSL judge the results under
// the exported public key.
TEST_P(GmCosKeysTest, RsaKeyGeneratedOnTheCardSignsAndDecrypts)
{
    uint16_t c = NewContainer("R");
    // The last field is the key size, 0x0800 = 2048 bits, and the answer is the 256-byte modulus,
    // which the external verification below uses again.
    Answer gen = Plain("80 54 00 00 00 00 06 " + AC(c) + " 0800");
    ASSERT_EQ(gen.sw, 0x9000);
    ASSERT_EQ(gen.data.size(), 256u);
    Key pub = ExportRsa(c, 0);
    ASSERT_TRUE(pub);
    Bytes msg = Str("message to sign");
    Bytes digest(32);
    unsigned int dl = 0;
    EVP_Digest(msg.data(), msg.size(), digest.data(), &dl, EVP_sha256(), nullptr);
    // Takes the signature alone and compares it with the digest computed above. Naming the hash
    // makes OpenSSL insist on the SHA-256 DigestInfo, not just on matching hash bytes.
    auto verify = [&](const Bytes &sig) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        bool ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), 32) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    };
    // The host pads: PKCS#1 type 1 over DigestInfo(SHA-256).
    Bytes di = Cat(Hx("3031300d060960864801650304020105000420"), digest);
    // The DigestInfo is 19 + 32 = 51 bytes, so 256 - 3 - 51 = 202 bytes of FF bring the block to
    // exactly the size of the modulus.
    Bytes block = Cat(Hx("0001"), Bytes(256 - 3 - di.size(), 0xFF));
    block = Cat(Cat(block, Bytes{0}), di);
    // P1 02 takes a block that is already padded, while P1 01 below takes the bare digest and
    // leaves the padding to the card. Both must pass the same check.
    Answer s1 = Ext("80 58 02 03", Cat(Hx(AC(c)), block), true);
    ASSERT_EQ(s1.sw, 0x9000);
    EXPECT_TRUE(verify(s1.data));
    Answer s2 = Ext("80 58 01 03", Cat(Hx(AC(c)), digest), true);
    EXPECT_TRUE(verify(s2.data));
    // Vendor ED private-key operation with the signature key (flag 1).
    Bytes ed = Cat(Cat(Hx(AC(c)), Bytes{0, 1}), Cat(U32(256), block));
    // The inner length is 4 + 2 + 4 + 256 = 266 bytes, and the outer one is 3 more for the code ED
    // and the 2-byte length.
    Answer s3 = Secure("80 33 00 00 00 " + ToHex(U16(uint32_t(ed.size() + 3))) + " ED " +
                       ToHex(U16(uint32_t(ed.size()))) + ToHex(ed));
    ASSERT_EQ(s3.data.size(), 260u);
    EXPECT_EQ(Bytes(s3.data.begin(), s3.data.begin() + 4), U32(256));
    EXPECT_TRUE(verify(Bytes(s3.data.begin() + 4, s3.data.end())));
    // OpenSSL encrypts, the card's private operation yields the padded block.
    Bytes secret = Str("0123456789abcdef");
    Bytes ct = RsaPkcs1(pub.get(), true, secret);
    // Same command as for signing, since both are the raw private-key operation; only the input
    // differs.
    ed = Cat(Cat(Hx(AC(c)), Bytes{0, 1}), Cat(U32(256), ct));
    Answer d = Secure("80 33 00 00 00 " + ToHex(U16(uint32_t(ed.size() + 3))) + " ED " +
                      ToHex(U16(uint32_t(ed.size()))) + ToHex(ed));
    ASSERT_EQ(d.data.size(), 260u);
    // The card does not strip the padding. After the 4-byte count the block still starts with 00
    // 02, the mark of encryption padding, and the plaintext sits at its end.
    EXPECT_EQ(Bytes(d.data.end() - 16, d.data.end()), secret);
    EXPECT_EQ(d.data[4], 0x00);
    EXPECT_EQ(d.data[5], 0x02);
    // External verification of the card's signature (exponent as sent).
    Bytes mod(gen.data);
    // Carries the key along: bit count, modulus, a 3-byte exponent, then the digest with a 4-byte
    // length. The signature follows with a 2-byte length.
    Bytes ev = Cat(Cat(U32(2048), mod), Cat(Hx("010001"), Cat(U32(32), digest)));
    ev = Cat(ev, Cat(U16(256), s2.data));
    EXPECT_EQ(Ext("80 5E 01 03", ev, false).sw, 0x9000);
    // One changed bit in the signature must turn success into 6988, which shows that the card
    // really checks it.
    ev[ev.size() - 1] ^= 1;
    EXPECT_EQ(Ext("80 5E 01 03", ev, false).sw, 0x6988);
    // Signing without the user PIN is refused.
    ASSERT_EQ(Plain("80 1C 00 00 00 00 02 " + A()).sw, 0x9000);
    EXPECT_EQ(Ext("80 58 01 03", Cat(Hx(AC(c)), digest), true).sw, 0x6982);
}

// RSA-4096: the signature key by 80 54, the exchange key by the vendor EA,
// each signing a 512-byte block that OpenSSL checks under the exported key.
TEST_P(GmCosKeysTest, Rsa4096KeysSignForOpenSsl)
{
    uint16_t c = NewContainer("R4");
    // Size field 0x1000 = 4096 bits, giving a 512-byte modulus.
    Answer gen = Plain("80 54 00 00 00 00 06 " + AC(c) + " 1000");
    ASSERT_EQ(gen.sw, 0x9000);
    ASSERT_EQ(gen.data.size(), 512u);
    // Code 0402 makes the 4,096-bit exchange pair. Its size is not checked here but through the
    // export in the loop.
    ASSERT_EQ(Plain("80 33 00 00 0A EA 08 " + AC(c) + " 0000 0402").sw, 0x9000);
    Bytes digest(32);
    unsigned int dl = 0;
    const Bytes msg = Str("four kilobit");
    EVP_Digest(msg.data(), msg.size(), digest.data(), &dl, EVP_sha256(), nullptr);
    const Bytes di = Cat(Hx("3031300d060960864801650304020105000420"), digest);
    // The same 51-byte DigestInfo as for a 2,048-bit key now needs 512 - 3 - 51 = 458 bytes of FF.
    Bytes block = Cat(Cat(Hx("0001"), Bytes(512 - 3 - di.size(), 0xFF)), Bytes{0});
    block = Cat(block, di);
    for (int p1 : {0, 1}) { // signature key, exchange key
        SCOPED_TRACE(p1);
        Key pub = ExportRsa(c, p1);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 4096);
        Bytes sig;
        if (p1 == 0) {
            Answer a = Ext("80 58 02 03", Cat(Hx(AC(c)), block), true);
            ASSERT_EQ(a.sw, 0x9000);
            sig = a.data;
        } else {
            // ED with the exchange key (flag 0): u32 m and the raw result.
            Bytes ed = Cat(Cat(Hx(AC(c)), Bytes{0, 0}), Cat(U32(512), block));
            Answer a = Secure("80 33 00 00 00 " + ToHex(U16(uint32_t(ed.size() + 3))) + " ED " +
                              ToHex(U16(uint32_t(ed.size()))) + ToHex(ed));
            // 512 result bytes after a 4-byte count; the count is skipped so that both branches
            // leave a bare signature in `sig`.
            ASSERT_EQ(a.data.size(), 516u);
            sig.assign(a.data.begin() + 4, a.data.end());
        }
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), 32), 1);
        EVP_PKEY_CTX_free(ctx);
    }
}

// Signs one message in three ways and checks each signature with OpenSSL, then decrypts with a
// separate exchange key.
TEST_P(GmCosKeysTest, Sm2KeySignsWithZaAndDecrypts)
{
    uint16_t c = NewContainer("S");
    // The size field 0x100 is 256 bits, and the answer is the 64-byte public point, which the
    // export must repeat.
    Answer gen = Plain("80 70 00 00 00 00 08 " + AC(c) + " 00000100");
    ASSERT_EQ(gen.data.size(), 64u);
    Bytes xy = ExportSm2(c, 0);
    EXPECT_EQ(xy, gen.data);
    Key pub = Sm2FromPoint(xy);
    ASSERT_TRUE(pub);
    Bytes msg = Str("abc");
    // The card's own SM3 with Z, then signing that digest.
    Bytes dinit = Cat(Cat(U32(32), xy), Cat(U32(uint32_t(kId.size())), Str(kId)));
    // Giving the digest command a public key and an identifier makes the card hash Z first, so
    // only the message itself follows.
    ASSERT_EQ(Ext("80 B4 00 01", dinit, false).sw, 0x9000);
    Answer e = Ext("80 B6 00 00", msg, false);
    // Compares the card's value with Z and SM3 computed by OpenSSL. Should this fail, the fault
    // lies in the hashing and not in the signing after it.
    ASSERT_EQ(e.data, Sm3(Cat(Za(xy), msg)));
    Answer sig = Ext("80 74 02 00", Cat(Hx(AC(c)), e.data), true);
    // u32 bits, then r and s in 64-byte slots.
    ASSERT_EQ(sig.data.size(), 4u + 128u);
    EXPECT_EQ(Bytes(sig.data.begin(), sig.data.begin() + 4), U32(256));
    // r and s sit at the start of their 64-byte slots, with zeros behind: r at offsets 4 to 35, s
    // at 68 to 99. The slices below rely on this.
    EXPECT_EQ(Bytes(sig.data.begin() + 36, sig.data.begin() + 68), Bytes(32, 0));
    EXPECT_TRUE(Sm2VerifyWithId(pub.get(), msg, Bytes(sig.data.begin() + 4, sig.data.begin() + 36),
                                Bytes(sig.data.begin() + 68, sig.data.begin() + 100)));
    // With the Z prefix: the card hashes prefix || message.
    Bytes pre = Cat(Cat(Hx(AC(c)), U32(32)), Cat(Za(xy), msg));
    // P1 01 takes a 4-byte length, the prefix and the message, and the card does the hashing; P1
    // 02 above took the finished digest.
    sig = Ext("80 74 01 00", pre, true);
    ASSERT_EQ(sig.data.size(), 132u);
    EXPECT_TRUE(Sm2VerifyWithId(pub.get(), msg, Bytes(sig.data.begin() + 4, sig.data.begin() + 36),
                                Bytes(sig.data.begin() + 68, sig.data.begin() + 100)));
    // Vendor ED signing: u32 byte count, same slots.
    Bytes ed = Cat(Cat(Hx(AC(c)), Bytes{0, 1}), Cat(U32(0), Cat(U32(32), e.data)));
    // The outer length is a single byte here while the inner one still has two, so the command
    // must stay below 256 bytes; this one has 46 + 3 = 49.
    sig = Secure("80 33 00 00 " + ToHex(Bytes{uint8_t(ed.size() + 3)}) + " ED " +
                 ToHex(U16(uint32_t(ed.size()))) + ToHex(ed));
    ASSERT_EQ(sig.data.size(), 132u);
    // The first word counts 32 bytes here, where the standard signing command above gives 256
    // bits.
    EXPECT_EQ(Bytes(sig.data.begin(), sig.data.begin() + 4), U32(32));
    EXPECT_TRUE(Sm2VerifyWithId(pub.get(), msg, Bytes(sig.data.begin() + 4, sig.data.begin() + 36),
                                Bytes(sig.data.begin() + 68, sig.data.begin() + 100)));
    // External verification on the card.
    Bytes rs = Cat(Bytes(sig.data.begin() + 4, sig.data.begin() + 36),
                   Bytes(sig.data.begin() + 68, sig.data.begin() + 100));
    // The card's verify command wants r and s packed as 64 bytes, without the empty halves of the
    // slots.
    EXPECT_EQ(Ext("80 76 00 00", Cat(Cat(U32(32), xy), Cat(Cat(U32(32), e.data), rs)), false).sw,
              0x9000);

    // Exchange key by the vendor generator (code 81 02), decryption of an
    // OpenSSL ciphertext C1 || C3 || C2.
    Answer ex = Plain("80 33 00 00 0A EA 08 " + AC(c) + " 0000 8102");
    // The exchange key is made separately, so the signature key checked above plays no part in the
    // decryption below.
    ASSERT_EQ(ex.data.size(), 64u);
    Key xpub = Sm2FromPoint(ExportSm2(c, 1));
    Bytes secret = Str("sixteen byte key");
    Bytes ct = Sm2Encrypt(xpub.get(), secret);
    ASSERT_EQ(ct.size(), 96u + 16u);
    // The cipher text is cut after its first 96 bytes to insert the 4-byte length of C2. The whole
    // is 126 bytes, and with 3 more it still fits the one-byte outer length.
    Bytes body = Cat(Cat(Hx(AC(c)), Bytes{0, 0}), U32(256));
    body = Cat(Cat(body, Bytes(ct.begin(), ct.begin() + 96)),
               Cat(U32(16), Bytes(ct.end() - 16, ct.end())));
    Answer d = Secure("80 33 00 00 " + ToHex(Bytes{uint8_t(body.size() + 3)}) + " ED " +
                      ToHex(U16(uint32_t(body.size()))) + ToHex(body));
    EXPECT_EQ(d.data, Cat(U32(16), secret));
    // External encryption: an ECCCIPHERBLOB that OpenSSL decrypts... with the
    // card's exchange key, via the card again.
    Answer blob =
        Ext("80 7A 00 00", Cat(Cat(U32(32), ExportSm2(c, 1)), Cat(U32(16), secret)), false);
    // The blob is X and Y in 64-byte slots, a 32-byte hash, a 4-byte length at offset 160 and the
    // cipher text: 164 + 16 bytes. Just this shape is checked here, not the content.
    ASSERT_EQ(blob.data.size(), 164u + 16u);
    EXPECT_EQ(Bytes(blob.data.begin() + 160, blob.data.begin() + 164), U32(16));
}

// Plays the outside party that hands a key pair to the card: the private key is enciphered with
// SM4 under a session key, and that session key is wrapped for the container's signature key.
TEST_P(GmCosKeysTest, EnvelopedSm2KeyPairImportsAndSigns)
{
    uint16_t c = NewContainer("E");
    ASSERT_EQ(Plain("80 70 00 00 00 00 08 " + AC(c) + " 00000100").sw, 0x9000);
    // The wrapping key is the signature key, the only pair in the container at this point.
    Key protect = Sm2FromPoint(ExportSm2(c, 0));
    // The pair to import, made by OpenSSL.
    Key pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    BIGNUM *dbn = nullptr;
    EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, &dbn);
    Bytes d(32);
    // Padded to 32 bytes, so that a private key with leading zeros still fills two whole SM4
    // blocks.
    BN_bn2binpad(dbn, d.data(), 32);
    BN_free(dbn);
    Bytes skey = Str("session-key-0001");
    Bytes encpriv = Sm4Ecb(skey, d);
    Bytes ct = Sm2Encrypt(protect.get(), skey);
    Bytes pubxy = Sm2Point(pair.get());
    // Version >= 2 layout of 80 72.
    Bytes body = Cat(Hx(AC(c)), Cat(U32(0x00020100), Cat(U32(0x401), U32(256))));
    body = Cat(body, Bytes(ct.begin(), ct.begin() + 96));
    // The wrapped session key is split after 96 bytes to take the length of C2, which is 16 like
    // the key itself.
    body = Cat(Cat(body, U32(16)), Bytes(ct.begin() + 96, ct.end()));
    body = Cat(Cat(Cat(body, U32(256)), pubxy), Cat(U32(32), encpriv));
    ASSERT_EQ(Ext("80 72 00 00", body, true).sw, 0x9000);
    // The import fills the exchange slot, and the exported point must be the one OpenSSL
    // generated.
    EXPECT_EQ(ExportSm2(c, 1), pubxy);
    // The imported exchange key signs (ED, flag 0) and OpenSSL verifies.
    Bytes msg = Str("enveloped");
    // Z depends on the public key, so it is computed from the imported point and not from the
    // container's signature key.
    Bytes e = Sm3(Cat(Za(pubxy), msg));
    Bytes ed = Cat(Cat(Hx(AC(c)), Bytes{0, 0}), Cat(U32(0), Cat(U32(32), e)));
    Answer sig = Secure("80 33 00 00 " + ToHex(Bytes{uint8_t(ed.size() + 3)}) + " ED " +
                        ToHex(U16(uint32_t(ed.size()))) + ToHex(ed));
    ASSERT_EQ(sig.data.size(), 132u);
    EXPECT_TRUE(Sm2VerifyWithId(pair.get(), msg, Bytes(sig.data.begin() + 4, sig.data.begin() + 36),
                                Bytes(sig.data.begin() + 68, sig.data.begin() + 100)));
    // Vendor EF form, imported as the signature key (flags 3 + 4).
    Key pair2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    dbn = nullptr;
    EVP_PKEY_get_bn_param(pair2.get(), OSSL_PKEY_PARAM_PRIV_KEY, &dbn);
    BN_bn2binpad(dbn, d.data(), 32);
    BN_free(dbn);
    ct = Sm2Encrypt(protect.get(), skey);
    // The same fields as in the standard form, but without ids and version, since the vendor
    // command carries the container and flags in front.
    Bytes f = Cat(Cat(U32(0x401), U32(256)), Bytes(ct.begin(), ct.begin() + 96));
    f = Cat(Cat(f, U32(16)), Bytes(ct.begin() + 96, ct.end()));
    f = Cat(Cat(Cat(f, U32(256)), Sm2Point(pair2.get())), Cat(U32(32), Sm4Ecb(skey, d)));
    ASSERT_EQ(f.size(), 228u); // L = 4 x 32 + CipherLen + 84
    Bytes ef = Cat(Cat(Hx(AC(c)), Bytes{0, 0, 7, 0x82}), Cat(U32(uint32_t(f.size())), f));
    Answer r = Secure("80 33 00 00 00 " + ToHex(U16(uint32_t(ef.size() + 3))) + " EF " +
                      ToHex(U16(uint32_t(ef.size()))) + ToHex(ef));
    EXPECT_EQ(r.sw, 0x9000);
    // The signature slot now holds the second pair; the key that did the unwrapping has been
    // replaced by it.
    EXPECT_EQ(ExportSm2(c, 0), Sm2Point(pair2.get()));
    // A wrong private key (not matching the public key) is refused.
    body[body.size() - 1] ^= 1;
    EXPECT_EQ(Ext("80 72 00 00", body, true).sw, 0x6A80);
}

// Runs session keys through streaming, one-shot, MAC and digest commands. The results are compared
// with OpenSSL or with published vectors, so an error made the same way in both directions is
// still noticed.
TEST_P(GmCosKeysTest, SessionKeysStreamsAndDigests)
{
    uint16_t c = NewContainer("SK");
    Bytes key = Hx("0123456789ABCDEFFEDCBA9876543210");
    uint16_t k = SetKey(c, 0x402, key);
    ASSERT_NE(k, 0);
    // Encrypt SM4-CBC with padding in two pieces; equals OpenSSL's.
    Bytes iv = Hx("00CF3BA3E3CC6CC2887CA4115725F521");
    Bytes pt = Str("The quick brown fox jumps over the lazy dog");
    Bytes want = EvpCipher(EVP_sm4_cbc(), true, key, iv, pt, true);
    // The text has 43 bytes and is cut at 20, inside the second block. The card has to carry the
    // odd bytes over to the next command.
    Bytes part = Stream("A4", "A8", c, k, 0x402, iv, 1, Bytes(pt.begin(), pt.begin() + 20));
    Answer fin =
        Ext("80 AA 00 00", Cat(Cat(Hx(AC(c)), U16(k)), Bytes(pt.begin() + 20, pt.end())), false);
    // Only the joined output is compared, so the test does not fix how many bytes the card returns
    // from the first piece.
    EXPECT_EQ(Cat(part, fin.data), want);
    // One-shot decryption and ECB; the GB/T 32907 vector.
    EXPECT_EQ(Stream("AC", "AE", c, k, 0x402, iv, 1, want), pt);
    // The key and the plaintext of this vector are the same 16 bytes. It is a single full block,
    // so padding is switched off.
    Bytes v = Hx("0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(Stream("A4", "A6", c, k, 0x401, {}, 0, v), Hx("681EDF34D206965E86B3E94F536E4246"));
    // MAC (mode 10): CBC-MAC with 80 padding, last block.
    Bytes mac = Stream("BC", "BE", c, k, 0x410, iv, 1, pt);
    // This padding differs from the one used for encryption: one 80 byte, then zeros. Here 43 + 1
    // = 44 bytes are filled up to 48.
    Bytes p = Cat(pt, Bytes{0x80});
    p.resize((p.size() + 15) / 16 * 16, 0);
    Bytes cbc = EvpCipher(EVP_sm4_cbc(), true, key, iv, p);
    EXPECT_EQ(mac, Bytes(cbc.end() - 16, cbc.end()));
    // AES through the vendor code range (id 8, ECB).
    Bytes aeskey = Hx("00CF3BA3E3CC6CC2887CA4115725F521");
    uint16_t ka = SetKey(c, 0x80000801, aeskey);
    // The well-known AES-128 example block from FIPS 197, so the expected value does not come from
    // code shared with the card.
    EXPECT_EQ(Stream("A4", "A6", c, ka, 0x80000801, {}, 0, Hx("00112233445566778899AABBCCDDEEFF")),
              Hx("69C4E0D86A7B0430D8CDB78070B4C55A"));
    // Destroy; the id is then unknown.
    EXPECT_EQ(Plain("80 C4 00 00 00 00 06 " + AC(c) + ToHex(U16(ka))).sw, 0x9000);
    EXPECT_EQ(Plain("80 C4 00 00 00 00 06 " + AC(c) + ToHex(U16(ka))).sw, 0x6A88);
    // SHA-256 digest in pieces.
    ASSERT_EQ(Plain("80 B4 00 03 00 00 00").sw, 0x9000);
    // B8 feeds a piece and returns no digest; BA takes the last piece and finishes. "ab" and "c"
    // must hash like "abc" in one go.
    ASSERT_EQ(Ext("80 B8 00 00", Str("ab"), false).sw, 0x9000);
    Bytes sha(32);
    unsigned int n = 0;
    EVP_Digest("abc", 3, sha.data(), &n, EVP_sha256(), nullptr);
    EXPECT_EQ(Ext("80 BA 00 00", Str("c"), false).data, sha);
    // Vendor import (F7) of a plain key.
    Bytes f7 = Cat(Cat(Hx(AC(c)), U32(0x401)), Cat(U16(16), key));
    Answer r = Secure("80 33 00 00 " + ToHex(Bytes{uint8_t(f7.size() + 3)}) + " F7 " +
                      ToHex(U16(uint32_t(f7.size()))) + ToHex(f7));
    // The answer is a key id of 2 bytes, as with the standard import.
    ASSERT_EQ(r.data.size(), 2u);
}

// Checks the ways in which a session key leaves or enters the card wrapped. The test holds the
// outside private keys, so it can unwrap a key and then see whether the card's copy enciphers a
// block the same way.
TEST_P(GmCosKeysTest, SessionKeysWrappedForOutsideKeysAndImported)
{
    uint16_t c = NewContainer("W");
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    BIGNUM *nb = nullptr;
    EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &nb);
    Bytes mod(128);
    BN_bn2binpad(nb, mod.data(), 128);
    BN_free(nb);
    // 80 5A: id || key wrapped under the given RSA key.
    Answer g = Ext("80 5A 00 00",
                   Cat(Cat(Hx(AC(c)), U32(0x401)), Cat(Cat(U32(1024), mod), U32(65537))), true);
    // The 2-byte key id comes first, then the wrapped key, as long as the 1,024-bit modulus.
    ASSERT_EQ(g.data.size(), 2u + 128u);
    Bytes skey = RsaPkcs1(rsa.get(), false, Bytes(g.data.begin() + 2, g.data.end()));
    ASSERT_EQ(skey.size(), 16u);
    uint16_t k = uint16_t(g.data[0] << 8 | g.data[1]);
    Bytes block = Hx("00112233445566778899AABBCCDDEEFF");
    // Ties the id to the unwrapped key: equal output means that the card stored the same key it
    // sent out.
    EXPECT_EQ(Stream("A4", "A6", c, k, 0x401, {}, 0, block), Sm4Ecb(skey, block));
    // 80 5C exports the same key again.
    Answer x = Ext("80 5C 00 00",
                   Cat(Cat(Hx(AC(c)), U16(k)), Cat(Cat(U32(1024), mod), Hx("010001"))), false);
    // Only the unwrapped keys can be compared, since PKCS#1 encryption padding is random and the
    // wrapped bytes differ each time. The exponent is 3 bytes here, against 4 in the command
    // before.
    EXPECT_EQ(RsaPkcs1(rsa.get(), false, x.data), skey);
    // 80 78: SM2-wrapped for an outside key: bits X Y HASH len cipher id.
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Answer e = Ext("80 78 00 00",
                   Cat(Cat(Hx(AC(c)), U32(256)), Cat(Sm2Point(sm2.get()), U32(0x401))), true);
    // The parts are the bit count (4), X, Y and hash (96), a length (4), the cipher text (16) and
    // the key id (2), 122 bytes in all.
    ASSERT_EQ(e.data.size(), 4u + 96u + 4u + 16u + 2u);
    // Skips the length word at offsets 100 to 103, which is not part of C1 || C3 || C2.
    Bytes c1c3c2 = Cat(Bytes(e.data.begin() + 4, e.data.begin() + 100),
                       Bytes(e.data.begin() + 104, e.data.begin() + 120));
    Bytes k2 = Sm2Decrypt(sm2.get(), c1c3c2);
    ASSERT_EQ(k2.size(), 16u);
    uint16_t id2 = uint16_t(e.data[120] << 8 | e.data[121]);
    EXPECT_EQ(Stream("A4", "A6", c, id2, 0x401, {}, 0, block), Sm4Ecb(k2, block));
    // 80 80 exports it as an ECCCIPHERBLOB.
    Answer blob =
        Ext("80 80 00 00", Cat(Cat(Hx(AC(c)), U16(id2)), Cat(U32(32), Sm2Point(sm2.get()))), false);
    ASSERT_EQ(blob.data.size(), 180u);
    // In this blob X and Y sit at the end of their 64-byte slots, unlike r and s in a signature.
    // So X is at 32 to 63, and one slice from 96 to 159 takes Y together with the hash. The length
    // word at 160 is skipped.
    Bytes c2 = Cat(Cat(Bytes(blob.data.begin() + 32, blob.data.begin() + 64),
                       Bytes(blob.data.begin() + 96, blob.data.begin() + 160)),
                   Bytes(blob.data.begin() + 164, blob.data.end()));
    EXPECT_EQ(Sm2Decrypt(sm2.get(), c2), k2);
    // 80 A0: a key OpenSSL wraps under the container's exchange keys.
    ASSERT_EQ(Plain("80 33 00 00 0A EA 08 " + AC(c) + " 0000 0102").sw, 0x9000);
    // The public half of the exchange pair just generated; the card unwraps the import with the
    // private half.
    Key xpub = ExportRsa(c, 1);
    Bytes mine = Hx("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    Bytes w = RsaPkcs1(xpub.get(), true, mine);
    Answer imp =
        Ext("80 A0 00 00", Cat(Cat(Hx(AC(c)), U32(0x401)), Cat(U32(uint32_t(w.size())), w)), true);
    ASSERT_EQ(imp.data.size(), 2u);
    uint16_t id3 = uint16_t(imp.data[0] << 8 | imp.data[1]);
    // The card never returns the imported key, so enciphering one block is how the test shows that
    // it arrived unchanged.
    EXPECT_EQ(Stream("A4", "A6", c, id3, 0x401, {}, 0, block), Sm4Ecb(mine, block));
}

// Each row is a command the card must refuse with one exact status word, mostly a valid command
// with one detail changed.
TEST_P(GmCosKeysTest, CommandsWhoseBytesDifferAreRefused)
{
    uint16_t c = NewContainer("X");
    ASSERT_EQ(Plain("80 70 00 00 00 00 08 " + AC(c) + " 00000100").sw, 0x9000);
    std::string ac = AC(c);
    struct Case {
        std::string apdu;
        bool secure;
        uint16_t sw;
    };
    // Some rows depend on the state of the container: it has an SM2 signature key but no exchange
    // key and no session key, and no digest is running. A row added here must not change that for
    // the rows after it.
    for (const Case &k : {
             Case{"80 44 00 00 00 00 05 " + ac + "00", false, 0x6700},    // Lc 04 fixed
             Case{"80 44 00 00 04 " + ac, false, 0x6700},                 // short form
             Case{"80 46 00 00 00 00 03 " + A() + "00", false, 0x6700},   // Lc 02 fixed
             Case{"80 54 00 00 00 00 06 " + ac + " 0300", false, 0x6A80}, // 768 bits
             Case{"80 70 00 00 00 00 08 " + ac + " 00000200", false, 0x6A80},
             Case{"80 88 02 00 00 00 04 " + ac, true, 0x6A86},
             Case{"80 88 01 00 00 00 04 " + ac, true, 0x6A88},  // no exchange key
             Case{"80 88 00 00 00 00 04 " + ac, false, 0x6982}, // export goes protected
             Case{"80 74 03 00 00 00 24 " + ac + ToHex(Bytes(32, 1)), true, 0x6A86},
             Case{"80 74 02 00 00 00 23 " + ac + ToHex(Bytes(31, 1)), true, 0x6700},
             Case{"80 4E 02 00 00 00 04 " + ac, false, 0x6A86},
             Case{"80 C4 00 00 00 00 06 " + ac + "0009", false, 0x6A88},
             Case{"80 A2 00 00 00 00 1A " + ac + "00000300 0010" + ToHex(Bytes(16, 0)), true,
                  0x6A80}, // SM1 is not in this card
             Case{"80 A6 00 00 00 00 07 " + ac + "0001 00", false, 0x6A88},
             Case{"80 BA 00 00 00 00 01 00", false, 0x6985}, // no digest running
             Case{"80 B4 00 07 00 00 00", false, 0x6A86},
             Case{"80 B4 00 03 00 00 01 00", false, 0x6700},
             Case{"80 33 00 00 0A EA 08 " + ac + " 0000 0301", false, 0x6A80},
             Case{"80 33 00 00 0A EA 09 " + ac + " 0000 0101", false, 0x6700},
             Case{"80 86 00 00 00 00 08 " + ac + "00000001", false, 0x6700},
         }) {
        SCOPED_TRACE(k.apdu);
        // The flag decides how the command is sent. It is part of the case, since the plain export
        // is refused for being plain.
        EXPECT_EQ((k.secure ? Secure(k.apdu) : Plain(k.apdu)).sw, k.sw);
    }
}

// Checks that faults set over the control channel change the answers of key commands, and that
// normal answers come back afterwards.
TEST_P(GmCosKeysTest, InjectedFaultsOnKeyAnswers)
{
    uint16_t c = NewContainer("F");
    ASSERT_EQ(Plain("80 70 00 00 00 00 08 " + AC(c) + " 00000100").sw, 0x9000);
    ASSERT_EQ(ctl().Command("cos serial=G1 fault cmd=88 drop=10 count=1"), "ok");
    // The usual 68-byte export loses 10 bytes.
    EXPECT_EQ(Secure("80 88 00 00 00 00 04 " + AC(c)).data.size(), 58u);
    ASSERT_EQ(ctl().Command("cos serial=G1 fault cmd=4E replace=0000FFFF3082 count=1"), "ok");
    // The container has no certificate, so these bytes can come only from the injected
    // replacement.
    EXPECT_EQ(Plain("80 4E 01 00 00 00 04 " + AC(c)).data, Hx("0000FFFF3082"));
    // Names the vendor code after the instruction, so the fault is aimed at E7 and not at
    // instruction 33 as a whole. It is given no count and is cleared explicitly below.
    ASSERT_EQ(ctl().Command("cos serial=G1 fault cmd=33.e7 sw=6A93"), "ok");
    EXPECT_EQ(Plain("80 33 00 00 0B E7 09 " + AC(c) + " 01 00000010").sw, 0x6A93);
    ASSERT_EQ(ctl().Command("cos serial=G1 fault clear"), "ok");
    // The export is back to its full 68 bytes.
    EXPECT_EQ(Secure("80 88 00 00 00 00 04 " + AC(c)).data.size(), 68u);
}

// Runs both sides of the key agreement on one card, in three commands: A starts, B answers and has
// its key, A finishes. The order is fixed, since each command needs data from the one before.
TEST_P(GmCosKeysTest, Sm2KeyAgreementBetweenTwoContainers)
{
    uint16_t ca = NewContainer("A"), cb = NewContainer("B");
    ASSERT_EQ(Plain("80 33 00 00 0A EA 08 " + AC(ca) + " 0000 8102").sw, 0x9000);
    ASSERT_EQ(Plain("80 33 00 00 0A EA 08 " + AC(cb) + " 0000 8102").sw, 0x9000);
    Bytes pa = ExportSm2(ca, 1), pb = ExportSm2(cb, 1);
    Bytes ida = Str("alice@example"), idb = Str("bob@example");
    Answer s1 = Ext("80 82 00 00",
                    Cat(Cat(Hx(AC(ca)), U32(0x401)), Cat(U32(uint32_t(ida.size())), ida)), false);
    // The answer holds a 4-byte word, A's 64-byte temporary point and a 4-byte handle, which the
    // last command must send back.
    ASSERT_EQ(s1.data.size(), 72u);
    Bytes ra(s1.data.begin() + 4, s1.data.begin() + 68);
    Bytes agree(s1.data.begin() + 68, s1.data.end());
    // B gets both of A's points, the lasting one and the temporary one, and then both identifiers,
    // its own first.
    Bytes resp = Cat(Cat(Hx(AC(cb)), U32(0x401)), Cat(Cat(U32(256), pa), Cat(U32(256), ra)));
    resp = Cat(resp, Cat(Cat(U32(uint32_t(idb.size())), idb), Cat(U32(uint32_t(ida.size())), ida)));
    Answer s2 = Ext("80 84 00 00", resp, false);
    ASSERT_EQ(s2.data.size(), 72u);
    Bytes rb(s2.data.begin() + 4, s2.data.begin() + 68);
    // The new key's id is in the last two of the 72 bytes.
    uint16_t kb = uint16_t(s2.data[70] << 8 | s2.data[71]);
    Bytes fin = Cat(Cat(Hx(AC(ca)), agree), Cat(Cat(U32(256), pb), Cat(U32(256), rb)));
    fin = Cat(fin, Cat(U32(uint32_t(idb.size())), idb));
    Answer s3 = Ext("80 86 00 00", fin, false);
    ASSERT_EQ(s3.data.size(), 4u);
    uint16_t ka = uint16_t(s3.data[2] << 8 | s3.data[3]);
    Bytes block = Hx("00112233445566778899AABBCCDDEEFF");
    // The agreed key itself is not returned, so both sides encipher the same block under their own
    // key id and the outputs are compared.
    Bytes ea = Stream("A4", "A6", ca, ka, 0x401, {}, 0, block);
    Bytes eb = Stream("A4", "A6", cb, kb, 0x401, {}, 0, block);
    // Needed besides the comparison below, because two empty answers would also be equal.
    EXPECT_EQ(ea.size(), 16u);
    EXPECT_EQ(ea, eb);
    // The agreement id is used up.
    EXPECT_EQ(Ext("80 86 00 00", fin, false).sw, 0x6A88);
}

// The responder's side of GB/T 32918.3 written out in the test with BN and
// EC_POINT: the card as initiator must derive the same key.
TEST_P(GmCosKeysTest, Sm2AgreementMatchesAResponderComputedInTheTest)
{
    uint16_t ca = NewContainer("I");
    ASSERT_EQ(Plain("80 33 00 00 0A EA 08 " + AC(ca) + " 0000 8102").sw, 0x9000);
    Bytes pa = ExportSm2(ca, 1);
    // An identifier of length 0 makes the card use the default one, which is why Z for this side
    // is computed below without naming an identifier.
    Answer s1 = Ext("80 82 00 00", Cat(Cat(Hx(AC(ca)), U32(0x401)), U32(0)), false); // default id
    ASSERT_EQ(s1.data.size(), 72u);
    Bytes ra(s1.data.begin() + 4, s1.data.begin() + 68);

    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *bc = BN_CTX_new();
    // The caller owns the returned number and frees it with the others further down.
    auto priv = [](EVP_PKEY *k) {
        BIGNUM *d = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        return d;
    };
    auto pt = [&](const Bytes &xy) {
        EC_POINT *p = EC_POINT_new(g);
        Bytes o = Cat(Bytes{4}, xy);
        EC_POINT_oct2point(g, p, o.data(), o.size(), bc);
        return p;
    };
    // Reduces an X coordinate to its low 127 bits and sets bit 127. These are the last 16 of the
    // 32 bytes, with the top bit of the first forced to 1.
    auto xbar = [](const Bytes &xy) {
        Bytes lo(xy.begin() + 16, xy.begin() + 32);
        lo[0] = uint8_t((lo[0] & 0x7F) | 0x80);
        return BN_bin2bn(lo.data(), 16, nullptr);
    };
    // The responder needs two pairs, a lasting one and a temporary one; only their public points
    // are sent to the card.
    Key kb(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")),
        eb(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Bytes pb = Sm2Point(kb.get()), rb = Sm2Point(eb.get());
    BIGNUM *db = priv(kb.get()), *rbn = priv(eb.get()), *x2 = xbar(rb), *x1 = xbar(ra);
    BIGNUM *t = BN_new();
    // t = d + x2 * r modulo the group order, with d the responder's lasting and r its temporary
    // private key.
    BN_mod_mul(t, x2, rbn, EC_GROUP_get0_order(g), bc);
    BN_mod_add(t, t, db, EC_GROUP_get0_order(g), bc);
    EC_POINT *PA = pt(pa), *RA = pt(ra), *V = EC_POINT_new(g);
    // The shared point is V = t * (PA + x1 * RA). The card should reach the same point from its
    // own private keys and the responder's two public points.
    EC_POINT_mul(g, V, nullptr, RA, x1, bc);
    EC_POINT_add(g, V, V, PA, bc);
    EC_POINT_mul(g, V, nullptr, V, t, bc);
    Bytes v(65);
    EC_POINT_point2oct(g, V, POINT_CONVERSION_UNCOMPRESSED, v.data(), 65, bc);
    Bytes idb = Str("responder");
    // The hash input is V without its 04 byte, then Z of the initiator, then Z of the responder.
    // The card is the initiator here, so its Z goes first; swapping them would give another key.
    Bytes z = Cat(Cat(Bytes(v.begin() + 1, v.end()), Za(pa)), Za(pb, "responder"));
    // One round of the key derivation with counter 1 gives 32 bytes, enough for the 16-byte SM4
    // key, so no second round is needed.
    Bytes key = Sm3(Cat(z, U32(1)));
    key.resize(16);
    for (BIGNUM *b : {db, rbn, x2, x1, t})
        BN_free(b);
    for (EC_POINT *p : {PA, RA, V})
        EC_POINT_free(p);
    BN_CTX_free(bc);
    EC_GROUP_free(g);

    Bytes fin = Cat(Cat(Hx(AC(ca)), Bytes(s1.data.begin() + 68, s1.data.end())),
                    Cat(Cat(U32(256), pb), Cat(U32(256), rb)));
    Answer s3 = Ext("80 86 00 00", Cat(fin, Cat(U32(uint32_t(idb.size())), idb)), false);
    ASSERT_EQ(s3.data.size(), 4u);
    uint16_t k = uint16_t(s3.data[2] << 8 | s3.data[3]);
    Bytes block = Hx("00112233445566778899AABBCCDDEEFF");
    // The card's key is known only by its id, so it is compared through a block enciphered with
    // the key computed here.
    EXPECT_EQ(Stream("A4", "A6", ca, k, 0x401, {}, 0, block), Sm4Ecb(key, block));
}

} // namespace
} // namespace simkey::test
