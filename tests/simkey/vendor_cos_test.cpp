// The vendor card OS (cos=vendor) driven with hand-written command bytes over
// the vendor HID frame and CCID. Its cryptography is checked against OpenSSL:
// signatures verify under the public key the card exports, OpenSSL
// ciphertexts decrypt on the card, hashes and cipher streams match.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <thread>

#include "fixture.h"
#include "vendor_pin_oracle.h"

namespace simkey::test {
namespace {

// ---- Test-side cryptography (OpenSSL only; shares nothing with the daemon).

Bytes Cipher(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &in, const Bytes &iv = {})
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The buffer has 32 spare bytes and is cut to n1 + n2 at the end. With padding off, 16 bytes
    // in give 16 bytes out.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // An empty iv is passed as a null pointer, the form for ECB. The bool enc becomes 1 for
    // encryption and 0 for decryption.
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
    // Padding is on by default and has to go off before the first update, or encryption would
    // append a block and decryption would hold the last one back. Callers must therefore pass
    // whole blocks: multiples of 8 bytes for triple DES, 16 for SM4 and AES.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Two-key triple DES in ECB mode: the key is 16 bytes and the input a multiple of 8. The PIN,
// unblock and key-write tests build their cryptograms from this one call, and Mac4 uses it for its
// last block.
Bytes Tdes(bool enc, const Bytes &key, const Bytes &in)
{
    return Cipher(EVP_des_ede_ecb(), enc, key, in);
}

Bytes Digest(const EVP_MD *md, const Bytes &in)
{
    // Starts at the largest digest size and shrinks to what the hash reports, for example 20 bytes
    // for SHA-1 and 32 for SM3.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// ISO/IEC 9797-1 MAC algorithm 3, padding method 2, first 4 bytes.
Bytes Mac4(const Bytes &key, const Bytes &iv, Bytes data)
{
    // The marker byte is added even when the data already fills its blocks, so 16 bytes become 17
    // and are zero-filled to 24. The data parameter is a copy, so the caller's bytes stay as they
    // were.
    data.push_back(0x80);
    while (data.size() % 8)
        data.push_back(0);
    // The first key half doubled as K1 || K1 makes triple DES collapse to single DES. The chaining
    // blocks can then use the same EDE cipher as the final one.
    Bytes k1(key.begin(), key.begin() + 8);
    // Only the first 8 bytes of iv count, and there must be at least 8. A 16-byte challenge
    // contributes its first half, while a 4-byte one has to be extended by the caller, as the
    // key-write test does with four zeros.
    Bytes h(iv.begin(), iv.begin() + 8);
    for (size_t off = 0; off < data.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            h[i] ^= data[off + i];
        // Blocks before the last are chained under K1 alone and the last one under the full key.
        // With 24 padded bytes, offsets 0 and 8 take the first branch and offset 16 the second.
        h = off + 8 < data.size() ? Cipher(EVP_des_ede_ecb(), true, Cat(k1, k1), h)
                                  : Tdes(true, key, h);
    }
    h.resize(4);
    return h;
}

Bytes Complement(const Bytes &b)
{
    // ChangePinApdu appends this bitwise inverse to an 8-byte challenge to get 16 bytes. The cast
    // drops the high bits that integer promotion sets, so 0x5A gives 0xA5.
    Bytes out = b;
    for (auto &v : out)
        v = static_cast<uint8_t>(~v);
    return out;
}

using kotest::VendorConvertPin;
using kotest::VendorPinProof;

// Builds an OpenSSL public key from the layout the card answers. Byte 3 picks the type: 1 means
// SM2 with X || Y in bytes 4 to 67, anything else RSA with the modulus length in bytes 1 and 2,
// the modulus from byte 4 and a 4-byte exponent behind it. The caller frees the result, which
// stays null if OpenSSL refuses the data.
EVP_PKEY *PublicKey(const Bytes &layout)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    const char *type = "RSA";
    BIGNUM *n = nullptr, *e = nullptr;
    // Declared outside the branch because the builder keeps a pointer to these bytes until
    // OSSL_PARAM_BLD_to_param has run. The same holds for n and e, which are freed only at the
    // end.
    Bytes oct;
    if (layout[3] == 1) {
        type = "SM2";
        // OpenSSL expects an uncompressed point, which is the byte 04 followed by X and Y. The
        // card's layout leaves that 04 out.
        oct = Cat({0x04}, Bytes(layout.begin() + 4, layout.begin() + 68));
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
    } else {
        // The length is big-endian: 00 80 gives 128, so the exponent starts at offset 132 and the
        // whole layout takes 136 bytes.
        size_t len = static_cast<size_t>(layout[1] << 8 | layout[2]);
        n = BN_bin2bn(layout.data() + 4, static_cast<int>(len), nullptr);
        e = BN_bin2bn(layout.data() + 4 + len, 4, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

// Checks a PKCS #1 v1.5 signature over a digest that is already computed. Setting md makes OpenSSL
// expect the matching algorithm identifier inside the signature, so a right digest signed under
// another hash code fails too. The last call is compared with 1 because it returns 0 for a
// mismatch and a negative value for some errors.
bool VerifyRsa(EVP_PKEY *pub, const EVP_MD *md, const Bytes &digest, const Bytes &sig)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The card returns r || s with 32 bytes for each number, while OpenSSL verifies a DER signature,
// so the pair is re-encoded first. The value e is used as given, with no identity hash mixed in,
// which matches a card that signs exactly the 32 bytes it receives.
bool VerifySm2(EVP_PKEY *pub, const Bytes &e, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so ECDSA_SIG_free releases them and they must
    // not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    // With der null, the encoder allocates the buffer itself, hence the OPENSSL_free below.
    int len = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

// Encrypts in two passes: the call with a null output yields an upper bound for the size, the
// second call writes the data and sets the true length. The final resize matters for SM2, whose
// DER integers vary in length from one run to the next.
Bytes PkeyEncrypt(EVP_PKEY *pub, const Bytes &msg)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    if (EVP_PKEY_is_a(pub, "RSA"))
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(ctx, nullptr, &n, msg.data(), msg.size());
    Bytes out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, msg.data(), msg.size());
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// OpenSSL's SM2 ciphertext is DER SEQUENCE {x, y, C3, C2}: returns C1 || C3 || C2.
Bytes Sm2Raw(const Bytes &der)
{
    // A read position shared by both lambdas. Every call moves it forward, so the order of the
    // calls must follow the order of the DER elements.
    size_t p = 0;
    // Reads a DER length. Below 0x80 the byte is the length itself; otherwise its low seven bits
    // count the length bytes that follow, so 81 C8 gives 200.
    auto len = [&]() {
        size_t l = der[p++];
        if (l & 0x80) {
            size_t k = l & 0x7F;
            l = 0;
            while (k--)
                l = l << 8 | der[p++];
        }
        return l;
    };
    // Cuts out one element and steps past it. A nonzero fixed is the width for an INTEGER; zero
    // returns the content unchanged, as needed for the octet strings C3 and C2.
    auto next = [&](size_t fixed) {
        ++p; // tag
        size_t l = len();
        Bytes v(der.begin() + static_cast<long>(p), der.begin() + static_cast<long>(p + l));
        p += l;
        if (fixed) {
            // DER puts a 00 in front of an integer whose top bit is set and drops other leading
            // zeros. A 33-byte coordinate loses that 00 and a 31-byte one gains a zero, so both
            // end up 32 bytes wide.
            while (v.size() > fixed && v[0] == 0)
                v.erase(v.begin());
            v.insert(v.begin(), fixed - v.size(), 0);
        }
        return v;
    };
    // Steps over the tag and length of the outer SEQUENCE. The length value is dropped; the call
    // is made only to move p.
    ++p;
    len();
    // Declarators in one declaration are evaluated from left to right, so the four elements are
    // read in their DER order.
    Bytes x = next(32), y = next(32), c3 = next(0), c2 = next(0);
    return Cat(Cat(Cat(x, y), c3), c2);
}

// Builds a command with an extended length: 00, then two length bytes, high byte first. 300 bytes
// of data give 00 01 2C. No expected-length field is appended.
Bytes Ext(std::initializer_list<uint8_t> head, const Bytes &data)
{
    Bytes a(head);
    a.push_back(0);
    a.push_back(static_cast<uint8_t>(data.size() >> 8));
    a.push_back(static_cast<uint8_t>(data.size()));
    return Cat(a, data);
}

// Builds a command with a one-byte length, so data must stay at 255 bytes or fewer; 256 would be
// written as 00. Any picks between this form and Ext by size.
Bytes Short(std::initializer_list<uint8_t> head, const Bytes &data)
{
    Bytes a(head);
    a.push_back(static_cast<uint8_t>(data.size()));
    return Cat(a, data);
}

// ---- SM2 key exchange on the initiator's side (GB/T 32918.3), written here
// from the standard with OpenSSL's EC arithmetic.

Bytes ZValue(const Bytes &id, const Bytes &xy)
{
    // The identity's length goes in first, counted in bits over two bytes: a 16-byte identity
    // gives 128, so 00 80. The identity, the curve constants and the 64-byte public key without
    // its 04 prefix follow in that order, and another order would give another hash.
    Bytes in{uint8_t(id.size() * 8 >> 8), uint8_t(id.size() * 8)};
    in = Cat(in, id);
    in = Cat(in, Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                     "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"));
    return Digest(EVP_sm3(), Cat(in, xy));
}

// A key pair with the private number d and the public point as 64 bytes X || Y. The struct has no
// destructor and a copy shares the pointer d, so the code that asked for the pair frees d exactly
// once.
struct Sm2Pair {
    BIGNUM *d = nullptr;
    Bytes xy;
};

Sm2Pair NewSm2Pair()
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    Sm2Pair p;
    // With p.d null, OpenSSL allocates a fresh number, so d outlives the EVP_PKEY freed below.
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &p.d);
    Bytes oct(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size(), &n);
    // Drops the leading 04 of the 65-byte uncompressed point, because the card's commands and
    // ZValue take the bare coordinates.
    p.xy.assign(oct.begin() + 1, oct.end());
    EVP_PKEY_free(k);
    return p;
}

// K = KDF(xU || yU || ZA || ZB, len), U = (dA + x1' rA)(PB + x2' RB).
Bytes InitiatorKey(const Sm2Pair &a, const Sm2Pair &ra, const Bytes &pb, const Bytes &rb,
                   const Bytes &ida, const Bytes &idb, size_t len)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n = BN_new(), *t = BN_new();
    EC_GROUP_get_order(g, n, ctx);
    // Reduces an x-coordinate to its low 127 bits and then sets bit 127, the x' of the agreement
    // formula. The number is newly allocated and freed with the others at the end.
    auto xbar = [](const Bytes &xy) {
        BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr);
        BN_mask_bits(x, 127);
        BN_set_bit(x, 127);
        return x;
    };
    auto point = [&](const Bytes &xy) {
        EC_POINT *p = EC_POINT_new(g);
        Bytes oct = Cat({0x04}, xy);
        EC_POINT_oct2point(g, p, oct.data(), oct.size(), ctx);
        return p;
    };
    // x1 comes from the initiator's own temporary point and x2 from the responder's. Swapping them
    // gives a different shared point.
    BIGNUM *x1 = xbar(ra.xy), *x2 = xbar(rb);
    // t becomes (dA + x1' rA) mod n, the scalar that only the initiator can form because it needs
    // both of its private numbers.
    BN_mod_mul(t, x1, ra.d, n, ctx);
    BN_mod_add(t, t, a.d, n, ctx);
    EC_POINT *sum = EC_POINT_new(g), *pB = point(pb), *rB = point(rb);
    // The sum is built as x2' RB, then plus PB, then times t. The null argument leaves out the
    // generator term, and SM2's cofactor is 1, so no further multiplication is needed.
    EC_POINT_mul(g, sum, nullptr, rB, x2, ctx);
    EC_POINT_add(g, sum, sum, pB, ctx);
    EC_POINT_mul(g, sum, nullptr, sum, t, ctx);
    Bytes oct(65);
    EC_POINT_point2oct(g, sum, POINT_CONVERSION_UNCOMPRESSED, oct.data(), 65, ctx);
    // The initiator's hash comes before the responder's whichever side computes it. Reversing them
    // would give a key the card does not share.
    Bytes z = Cat(Cat(Bytes(oct.begin() + 1, oct.end()), ZValue(ida, a.xy)), ZValue(idb, pb));
    Bytes k;
    // The counter starts at 1 and is hashed as four big-endian bytes. Each round adds 32 bytes, so
    // a 16-byte key takes one round and is cut down afterwards.
    for (uint32_t ct = 1; k.size() < len; ++ct)
        k = Cat(k, Digest(EVP_sm3(), Cat(z, {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8),
                                             uint8_t(ct)})));
    k.resize(len);
    // Frees only what was allocated here. The private numbers in a and ra still belong to the
    // caller.
    for (BIGNUM *b : {n, t, x1, x2})
        BN_free(b);
    for (EC_POINT *p : {sum, pB, rB})
        EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return k;
}

// Lc in one byte below 256 bytes of data, else 00 and two bytes.
Bytes Any(std::initializer_list<uint8_t> head, const Bytes &data)
{
    return data.size() < 256 ? Short(head, data) : Ext(head, data);
}

// ---- Fixture

class VendorCosTest : public UsbTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        // A fatal assertion inside the base SetUp returns only from that function, so the failure
        // has to be checked here before a card is plugged in.
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        // The card must be plugged in before OpenHost can find it. The parameter decides both the
        // product id and the interface, so a test body runs unchanged over HID and CCID.
        Plug("V1", GetParam() == Kind::Ccid ? "pid=8025 ifaces=ccid cos=vendor"
                                            : "pid=c025 ifaces=hid cos=vendor");
        host_ = OpenHost("V1", GetParam());
        ASSERT_TRUE(host_);
        std::string why;
        // Negotiates the session that Secure and SecureOk use. Each test thus starts with secure
        // messaging ready but with no PIN presented.
        ASSERT_TRUE(host_->NegotiateSm2(sm_, why)) << why;
    }
    void TearDown() override
    {
        // Releases the host while the USB environment still exists; the base class takes that down
        // next.
        host_.reset();
        UsbTest::TearDown();
    }

    // Sends a command outside secure messaging and returns its status word, so a test can expect a
    // refusal as easily as a success. The transport result is checked with EXPECT because a fatal
    // assertion cannot be used in a function that returns a value.
    uint16_t Plain(const Bytes &apdu, Bytes *out = nullptr)
    {
        Bytes data;
        uint16_t sw = 0;
        EXPECT_EQ(host_->Send(apdu, data, sw), 0);
        if (out)
            *out = data;
        return sw;
    }
    Bytes PlainOk(const Bytes &apdu)
    {
        Bytes d;
        EXPECT_EQ(Plain(apdu, &d), 0x9000) << ToHex(apdu);
        return d;
    }
    // The counterpart of Plain that wraps the command in the session sm_. The status word is the
    // one SendProtected hands back for the protected answer.
    uint16_t Secure(const Bytes &apdu, Bytes *out = nullptr)
    {
        Bytes data;
        uint16_t sw = 0;
        EXPECT_EQ(host_->SendProtected(sm_, apdu, data, sw), 0);
        if (out)
            *out = data;
        return sw;
    }
    Bytes SecureOk(const Bytes &apdu)
    {
        Bytes d;
        EXPECT_EQ(Secure(apdu, &d), 0x9000) << ToHex(apdu);
        return d;
    }
    // Goes through the control channel and not through the card's command interface. Tests use it
    // to change the simulated card's settings or look at its state, and it returns a text such as
    // "ok".
    std::string Cos(const std::string &words) { return ctl().Command("cos serial=V1 " + words); }
    Bytes ChipSn()
    {
        Bytes a = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6, 0x1C}, Bytes(28, 0)));
        // Takes the 8 bytes at offsets 6 to 13 of the chip answer. The PIN helpers mix them into
        // the converted PIN, so a proof made for one card does not fit a card with another chip
        // number.
        return Bytes(a.begin() + 6, a.begin() + 14);
    }
    Bytes Challenge(uint8_t n) { return SecureOk({0x00, 0x84, 0x00, 0x00, n}); }
    uint16_t VerifyPin(uint8_t ref, const std::string &pin)
    {
        // A challenge is fetched for every attempt because the card answers 6985 to a proof
        // without a fresh one. A wrong PIN comes back as 63Cx, where x is the number of tries
        // left.
        Bytes sn = ChipSn();
        return Secure(Short({0x80, 0x82, 0x00, ref}, VendorPinProof(pin, sn, Challenge(16))));
    }
    // Builds the change-PIN command without sending it, so that the format test can embed it. The
    // old PIN encrypts challenge || inverted challenge to give a one-time key k. That key then
    // encrypts the new PIN and authenticates the result, with the challenge as the MAC's start
    // value. A wrong old PIN therefore yields a wrong k and costs a try.
    Bytes ChangePinApdu(uint8_t ref, const std::string &old_pin, const std::string &new_pin)
    {
        Bytes sn = ChipSn();
        Bytes c = Challenge(8);
        Bytes d = Cat(c, Complement(c));
        Bytes k = Tdes(true, VendorConvertPin(old_pin, sn), d);
        Bytes e = Tdes(true, k, VendorConvertPin(new_pin, sn));
        return Short({0x80, 0x24, 0x00, ref}, Cat(e, Mac4(k, c, e)));
    }
    // The user PIN opens area 2, the writing of certificates and key files
    // and the use of private keys.
    void Login() { ASSERT_EQ(VerifyPin(1, "12345678"), 0x9000); }
    Bytes PinInfo(uint8_t ref)
    {
        Bytes d;
        uint16_t sw = Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06, ref, 0, 0, 0, 0, 0}, &d);
        // On failure the two bytes of the status word stand in for the answer, so one comparison
        // covers both outcomes: a blocked PIN reads as 6983.
        return sw == 0x9000 ? d : Bytes{uint8_t(sw >> 8), uint8_t(sw)};
    }
    // Generates a key pair into key files 0x8000 + i / 0x9000 + i.
    Bytes GenKey(uint8_t kind, uint8_t i)
    {
        // The private key file is named first and the public one second. With i = 3 the command
        // carries 90 03 80 03. The kind 0x01 makes an SM2 pair, 0x10 an RSA pair with a 128-byte
        // modulus and 0x38 one with 512 bytes.
        return SecureOk(Short({0x80, 0x46, 0x00, kind}, {0x90, i, 0x80, i}));
    }
    // Signs a ready-made digest with the private key in file kid. The tests use code 0 for SHA-1,
    // 1 for SHA-256, 3 for SHA-512 and 6 for SM2. Without sw the call expects success; with sw it
    // passes the status on and leaves the judgement to the caller.
    Bytes Sign(uint16_t kid, uint8_t code, const Bytes &value, uint16_t *sw = nullptr)
    {
        // Two tagged fields: the key file id, then the digest with a one-byte length. A 32-byte
        // digest makes 4 + 2 + 32 = 38 bytes of data.
        Bytes d =
            Cat({0xC0, 0x02, uint8_t(kid >> 8), uint8_t(kid), 0xC1, uint8_t(value.size())}, value);
        Bytes out;
        uint16_t s = Secure(Short({0x80, 0x38, 0x01, code}, d), &out);
        if (sw)
            *sw = s;
        else
            EXPECT_EQ(s, 0x9000);
        return out;
    }

    // Opened in SetUp and released in TearDown. The file test also drops and reopens it around
    // unplugging.
    std::unique_ptr<Host> host_;
    // The secure-messaging session, also needed by tests that fetch a delayed answer themselves
    // and unwrap it with Host::Unprotect.
    SmSession sm_;
};

// Runs every TEST_P below twice, once per interface. The lambda puts the interface's name into the
// test name, where GoogleTest requires a unique identifier.
INSTANTIATE_TEST_SUITE_P(All, VendorCosTest, ::testing::Values(Kind::HidVendor, Kind::Ccid),
                         [](const auto &info) { return std::string(KindName(info.param)); });

TEST_P(VendorCosTest, DeviceCommandsAnswerTheirLayouts)
{
    Bytes v = PlainOk({0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x02, 0x01});
    ASSERT_EQ(v.size(), 4u);
    // The answer starts with its tag and length, so the value begins at offset 2. Version 517 is
    // 02 05, since 2 * 256 + 5 = 517.
    EXPECT_EQ(v[2] << 8 | v[3], 517);
    Bytes p = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x0D, 0xBB, 0x0B}, Bytes(11, 0)));
    ASSERT_EQ(p.size(), 13u);
    EXPECT_EQ(p[2] << 8 | p[3], 0x800); // maximum read
    EXPECT_EQ(p[4] << 8 | p[5], 0x800); // maximum write
    EXPECT_EQ(p[11] & 1, 1);            // SM2 ciphertext as C1 || C3 || C2
    // A 517 card takes only the long parameter form.
    EXPECT_EQ(Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x0C, 0xBB, 0x0A}, Bytes(10, 0))), 0x6700);
    Bytes p2 = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x0A, 0xB3, 0x08}, Bytes(8, 0)));
    EXPECT_EQ(p2.size(), 10u);
    Bytes chip = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6, 0x1C}, Bytes(28, 0)));
    ASSERT_EQ(chip.size(), 30u);
    EXPECT_EQ(chip[2] << 8 | chip[3], 0x2F3C);
    Bytes sn = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x0E, 0xD1, 0x0C}, Bytes(12, 0)));
    ASSERT_GE(sn.size(), 3u);
    EXPECT_EQ(std::string(sn.begin() + 2, sn.end()), "V1");
    // Byte 1 is the length of the serial number, 2 for "V1". The longer number set next shows that
    // the answer grows with it.
    EXPECT_EQ(sn[1], 2);
    ASSERT_EQ(Cos("set card-serial=ABCDEF0123 ui-word=0102"), "ok");
    sn = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x0E, 0xD1, 0x0C}, Bytes(12, 0)));
    EXPECT_EQ(std::string(sn.begin() + 2, sn.end()), "ABCDEF0123");
    EXPECT_EQ(PlainOk({0x80, 0x33, 0x00, 0x00, 0x04, 0xD5, 0x02, 0x00, 0x00}), Hex("D5020102"));
    // The last command byte is the number of bytes wanted: 80 asks for 128.
    Bytes app = PlainOk({0x80, 0x33, 0x00, 0x00, 0x08, 0xD7, 0x06, 0x86, 0x8E, 0, 0, 0, 0x80});
    EXPECT_EQ(app.size(), 128u);
    ASSERT_EQ(Cos("appdata tag=868E absent"), "ok");
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xD7, 0x06, 0x86, 0x8E, 0, 0, 0, 0x80}), 0x6A88);
    Bytes pk = PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x1A, 0xD6, 0x18}, Bytes(24, 0)));
    EXPECT_EQ(pk.size(), 20u);
    // The card parameter needs secure messaging.
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x03, 0xE1, 0x01, 0x00}), 0x6982);
    // Sub-command E0 stores the byte and E1 reads it back, so 5A must return behind the answer's
    // own tag and length.
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x03, 0xE0, 0x01, 0x5A});
    EXPECT_EQ(SecureOk({0x80, 0x33, 0x00, 0x00, 0x03, 0xE1, 0x01, 0x00}), Hex("E1015A"));
    // The timeout is a two-byte number: 00 3C is 60, which the control channel then reports.
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0xD4, 0x02, 0x00, 0x3C});
    EXPECT_NE(Cos("state").find("sign-timeout=60"), std::string::npos);
    // Unknown class, instruction and sub-command.
    EXPECT_EQ(Plain({0x90, 0x33, 0x00, 0x00, 0x00}), 0x6E00);
    EXPECT_EQ(Plain({0x80, 0x99, 0x00, 0x00, 0x00}), 0x6D00);
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x02, 0x77, 0x00}), 0x6A86);
    // Tag length that disagrees with Lc.
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x03, 0x02, 0x01}), 0x6700);
}

TEST_P(VendorCosTest, CardOsVersionSelectsTheCommandForms)
{
    // Each flag says whether the version takes the long form of one command. For the card
    // parameters and the PIN information, the form not chosen is refused with 6700.
    struct Case {
        int version;
        bool long_params, long_chip, long_pin;
    };
    // The three versions sit on both sides of the two switches: 511 takes short forms throughout,
    // 516 adds the long chip and PIN forms, and 517 also changes the parameter form.
    for (Case c : {Case{511, false, false, false}, Case{516, false, true, true},
                   Case{517, true, true, true}}) {
        SCOPED_TRACE(c.version);
        ASSERT_EQ(Cos("set version=" + std::to_string(c.version)), "ok");
        Bytes v = PlainOk({0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x02, 0x01});
        EXPECT_EQ(v[2] << 8 | v[3], c.version);
        uint16_t lp = Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x0D, 0xBB, 0x0B}, Bytes(11, 0)));
        uint16_t sp = Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x0C, 0xBB, 0x0A}, Bytes(10, 0)));
        EXPECT_EQ(lp, c.long_params ? 0x9000 : 0x6700);
        EXPECT_EQ(sp, c.long_params ? 0x6700 : 0x9000);
        uint16_t lc = Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6, 0x1C}, Bytes(28, 0)));
        // The chip command differs from the other two. Its short form works on all three versions,
        // and a refused long form answers 6A80 instead of 6700.
        EXPECT_EQ(lc, c.long_chip ? 0x9000 : 0x6A80);
        EXPECT_EQ(Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x16, 0xB6, 0x14}, Bytes(20, 0))), 0x9000);
        Bytes info;
        uint16_t lpin =
            Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06, 0x01, 0, 0, 0, 0, 0}, &info);
        uint16_t spin = Plain({0x80, 0x33, 0x00, 0x00, 0x06, 0xB9, 0x04, 0x01, 0, 0, 0});
        EXPECT_EQ(lpin, c.long_pin ? 0x9000 : 0x6700);
        EXPECT_EQ(spin, c.long_pin ? 0x6700 : 0x9000);
    }
    // A 511 card that reports itself as 2F3C:D015 takes the long PIN form.
    ASSERT_EQ(Cos("set version=511 card-pid=D015"), "ok");
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06, 0x01, 0, 0, 0, 0, 0}), 0x9000);
    // The long chip form can be refused on a newer card too (the host retries).
    ASSERT_EQ(Cos("set version=517 chip-long=refuse"), "ok");
    EXPECT_EQ(Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6, 0x1C}, Bytes(28, 0))), 0x6A80);
    // Device-key PIN information: type 84 followed by 1A.
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06, 0x84, 0x1A, 0, 0, 0, 0}), 0x9000);
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06, 0x84, 0x00, 0, 0, 0, 0}), 0x6A80);
}

TEST_P(VendorCosTest, LanguageAndCharacterSet)
{
    // The item under 02 is set to 2 first, then the item under 01 to 1. The combined read under 03
    // gives 01 02, so its order follows the item numbers and not the order of writing.
    PlainOk({0x80, 0x36, 0x02, 0x02, 0x01, 0x02});
    PlainOk({0x80, 0x36, 0x02, 0x01, 0x01, 0x01});
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x03, 0x03, 0x00}), Hex("0102"));
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x03, 0x02, 0x00}), Hex("000102"));
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x03, 0x01, 0x00}), Hex("000102"));
    EXPECT_EQ(Plain({0x80, 0x36, 0x02, 0x02, 0x01, 0x09}), 0x6A80);
}

// Sizes travel as one byte, so the starting value 10 is 16 and the 24 set here reads back as 18.
// The last read shows that the refused size 12 left the stored value alone.
TEST_P(VendorCosTest, DisplayFontReadsBackWhatWasSet)
{
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x06, 0x01, 0x00}), Hex("10"));
    PlainOk({0x80, 0x36, 0x06, 0x00, 0x01, 24});
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x06, 0x01, 0x00}), Hex("18"));
    EXPECT_EQ(Plain({0x80, 0x36, 0x06, 0x00, 0x01, 12}), 0x6A80);
    EXPECT_EQ(PlainOk({0x80, 0x36, 0x06, 0x01, 0x00}), Hex("18"));
}

TEST_P(VendorCosTest, GeneratesRsa4096TemporaryPairs)
{
    // Public layout 02 len(2) 00 modulus exponent(4), then the private part.
    Bytes pair = SecureOk({0x80, 0x46, 0x03, 0x38, 0x00});
    // The comparison is strict: 4 header bytes, 512 of modulus and 4 of exponent make 520, and the
    // private part must follow. The length field counts the modulus alone, 512 bytes being 4096
    // bits.
    ASSERT_GT(pair.size(), 4u + 512 + 4);
    EXPECT_EQ(pair[0], 0x02);
    EXPECT_EQ(pair[1] << 8 | pair[2], 512);
}

TEST_P(VendorCosTest, UserPinVerifyCountsDownBlocksAndUnblocks)
{
    // Byte 5 packs two counters into one byte: AA means at most ten tries with ten left. After the
    // count is set to 3 and one try fails, it reads A2.
    EXPECT_EQ(PinInfo(1), Hex("B906010000AA0000"));
    EXPECT_EQ(VerifyPin(1, "12345678"), 0x9000);
    // Outside secure messaging the card refuses the proof.
    EXPECT_EQ(Plain({0x80, 0x82, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}), 0x6982);
    // Lowering the count to 3 saves seven wrong attempts. The next three proofs then run through
    // 63C2, 63C1 and 63C0, after which even the right PIN gets 6983.
    ASSERT_EQ(Cos("pin ref=1 left=3"), "ok ref=1 max=10 left=3 flags=00");
    EXPECT_EQ(VerifyPin(1, "00000000"), 0x63C2);
    EXPECT_EQ(PinInfo(1)[5], 0xA2);
    EXPECT_EQ(VerifyPin(1, "00000000"), 0x63C1);
    EXPECT_EQ(VerifyPin(1, "00000000"), 0x63C0);
    EXPECT_EQ(VerifyPin(1, "12345678"), 0x6983);
    EXPECT_EQ(PinInfo(1), Hex("6983"));
    // Unblock under the administrator PIN sets a new user PIN.
    Bytes sn = ChipSn(), c = Challenge(16);
    // Here the key comes from the administrator PIN, and it encrypts the new user PIN directly,
    // with no derived key as in ChangePinApdu. The MAC takes the first 8 of the 16 challenge
    // bytes.
    Bytes admin = VendorConvertPin("12345678", sn);
    Bytes e = Tdes(true, admin, VendorConvertPin("87654321", sn));
    EXPECT_EQ(Secure(Short({0x80, 0x2C, 0x83, 0x81}, Cat(e, Mac4(admin, c, e)))), 0x9000);
    // The tries are back at ten, while the byte behind them has gone from 00 to 01.
    EXPECT_EQ(PinInfo(1), Hex("B906010000AA0100"));
    EXPECT_EQ(VerifyPin(1, "87654321"), 0x9000);
    // A proof without a fresh challenge is refused.
    EXPECT_EQ(Secure({0x80, 0x82, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}), 0x6985);
}

TEST_P(VendorCosTest, PinChangeAndSm4ProofAndDeviceKey)
{
    EXPECT_EQ(Secure(ChangePinApdu(1, "12345678", "11112222")), 0x9000);
    // One of ten tries is lost, which leaves 9. The correct PIN on the next line restores the
    // count, so the failed change after it also answers 63C9 and not 63C8.
    EXPECT_EQ(VerifyPin(1, "12345678"), 0x63C9);
    EXPECT_EQ(VerifyPin(1, "11112222"), 0x9000);
    EXPECT_EQ(Secure(ChangePinApdu(1, "99999999", "11113333")), 0x63C9);
    // The 32-byte proof: SM4(PIN, challenge || random) for reference 2.
    Bytes c = Challenge(16);
    Bytes proof =
        Cipher(EVP_sm4_ecb(), true, VendorConvertPin("12345678", ChipSn()), Cat(c, Pattern(16)));
    EXPECT_EQ(Secure(Short({0x80, 0x82, 0x00, 0x02}, proof)), 0x9000);
    // Device key: 00 82 00 04, then a new key with 80 12 00 08.
    Bytes key = Hex("404142434445464748494A4B4C4D4E4F");
    Bytes fresh = Pattern(16, 9);
    // Replacing the device key needs a successful check of the current one first. Once replaced,
    // the old key costs a try and the new one is accepted.
    EXPECT_EQ(Secure(Short({0x80, 0x12, 0x00, 0x08}, fresh)), 0x6982); // not authenticated
    EXPECT_EQ(Secure(Short({0x00, 0x82, 0x00, 0x04}, key)), 0x9000);
    EXPECT_EQ(Secure(Short({0x80, 0x12, 0x00, 0x08}, fresh)), 0x9000);
    EXPECT_EQ(Secure(Short({0x00, 0x82, 0x00, 0x04}, key)), 0x63C9);
    EXPECT_EQ(Secure(Short({0x00, 0x82, 0x00, 0x04}, fresh)), 0x9000);
}

TEST_P(VendorCosTest, VerifyWaitsForTheButtonWhenAsked)
{
    // With this setting the card answers a correct proof with 9093 at once and owes the real
    // result until the button is pressed.
    ASSERT_EQ(Cos("confirm verify=9093"), "ok");
    Bytes sn = ChipSn();
    Bytes m = VendorPinProof("12345678", sn, Challenge(16));
    EXPECT_EQ(Secure(Short({0x80, 0x82, 0x00, 0x01}, m)), 0x9093);
    ASSERT_TRUE(ctl().Press("V1"));
    Bytes raw, data;
    ASSERT_EQ(host_->WaitOwed(5000, raw), 0);
    ASSERT_GE(raw.size(), 2u);
    uint16_t sw = 0;
    // The owed answer is still wrapped in secure messaging. Its last two bytes are the outer
    // status word and are cut off before unwrapping, which yields the inner status in sw.
    ASSERT_TRUE(Host::Unprotect(sm_, Bytes(raw.begin(), raw.end() - 2), data, sw));
    EXPECT_EQ(sw, 0x9000);
}

TEST_P(VendorCosTest, ExternalAuthenticationAndKeyWrite)
{
    Bytes key = Hex("404142434445464748494A4B4C4D4E4F");
    Bytes c = PlainOk({0x00, 0x84, 0x00, 0x00, 0x08});
    PlainOk(Cat({0x80, 0x33, 0x00, 0x00, 0x0A, 0x86, 0x08}, Tdes(true, key, c)));
    c = PlainOk({0x00, 0x84, 0x00, 0x00, 0x08});
    // Decrypting the challenge instead of encrypting it gives a cryptogram of the right length but
    // the wrong value, so the refusal comes from the comparison and not from a length check. A new
    // challenge is fetched for it.
    EXPECT_EQ(Plain(Cat({0x80, 0x33, 0x00, 0x00, 0x0A, 0x86, 0x08}, Tdes(false, key, c))), 0x6300);
    // Key write with the second transport key MD5(constant), key id 1 type 2.
    Bytes transport = Digest(EVP_md5(), Bytes{'S', 'i', 'm', 'K', 'e', 'y', 'K', 'W', '1'});
    Bytes newkey = Pattern(16, 3);
    // The first byte counts what follows it: 7 + 16 = 23. With that byte the block is 24 bytes, a
    // multiple of 8, as Tdes needs.
    Bytes blk = Cat({uint8_t(16 + 7), 0x01, 0x82, 0x0F, 0x00, 0x01, 0x02, 0x33}, newkey);
    Bytes chal = PlainOk({0x00, 0x84, 0x00, 0x00, 0x04});
    Bytes cipher = Tdes(true, transport, blk);
    // The length byte covers the 24 encrypted bytes and the 4-byte MAC, so it is 28. It has to be
    // set before the MAC is computed, because the header is part of the authenticated data.
    Bytes head{0x84, 0xD4, 0x00, 0x00, uint8_t(cipher.size() + 4)};
    // The card gives a 4-byte challenge, extended with four zeros to the 8-byte start value of
    // Mac4.
    Bytes mac = Mac4(transport, Cat(chal, Bytes(4, 0)), Cat(head, cipher));
    PlainOk(Cat(Cat(head, cipher), mac));
    EXPECT_EQ(Cos("written-key id=1 type=2"), "ok " + ToHex(newkey));
    // A wrong MAC is refused.
    chal = PlainOk({0x00, 0x84, 0x00, 0x00, 0x04});
    // The same command that succeeded above is sent again. Its MAC was started from the earlier
    // challenge, so it no longer fits once a new one has been issued.
    EXPECT_EQ(Plain(Cat(Cat(head, cipher), mac)), 0x6988);
}

TEST_P(VendorCosTest, FilesByIdWithinTheCardSizes)
{
    // Small limits make both size checks reachable with short commands: 129 bytes exceed a write
    // of 128, and 0x101 = 257 exceed a read of 256.
    ASSERT_EQ(Cos("set max-read=256 max-write=128"), "ok");
    // Creates file 3001 with 0x0200 = 512 bytes. The later range checks rest on that size: 32
    // bytes at 0x01F0 would end at 528, and two bytes at 0x01FF at 513.
    PlainOk({0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x30, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(Plain({0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x30, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00}),
              0x6A89);
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x30, 0x01});
    Bytes data = Pattern(128, 5);
    PlainOk(Ext({0x80, 0xD6, 0x00, 0x40}, data));
    EXPECT_EQ(Plain(Ext({0x80, 0xD6, 0x00, 0x00}, Pattern(129))), 0x6700); // above max write
    EXPECT_EQ(Plain(Ext({0x80, 0xD6, 0x01, 0xF0}, Pattern(32))), 0x6B00);  // past the end
    Bytes got = PlainOk({0x80, 0xB0, 0x00, 0x40, 0x00, 0x00, 0x80});
    EXPECT_EQ(got, data);
    EXPECT_EQ(Plain({0x80, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x01}), 0x6700); // above max read
    EXPECT_EQ(Plain({0x80, 0xB0, 0x01, 0xFF, 0x00, 0x00, 0x02}), 0x6B00);
    // Wrong fixed bytes of the create template.
    EXPECT_EQ(Plain({0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x30, 0x02, 0x07, 0x01, 0x00, 0x02, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00}),
              0x6A80);
    // The state outlives unplugging and plugging in again.
    host_.reset();
    ASSERT_EQ(ctl().Command("unplug serial=V1").substr(0, 2), "ok");
    ASSERT_EQ(ctl().Command("plug serial=V1").substr(0, 2), "ok");
    host_ = OpenHost("V1", GetParam());
    ASSERT_TRUE(host_);
    // The contents survive the replugging but the selected file does not, so a read needs a new
    // select first. Only plain commands follow, which is why no new session is negotiated.
    EXPECT_EQ(Plain({0x80, 0xB0, 0x00, 0x40, 0x00, 0x00, 0x80}), 0x6986); // selection lost
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x30, 0x01});
    EXPECT_EQ(PlainOk({0x80, 0xB0, 0x00, 0x40, 0x00, 0x00, 0x80}), data);
    PlainOk({0x80, 0x0E, 0x00, 0x00, 0x02, 0x30, 0x01});
    EXPECT_EQ(Plain({0x00, 0xA4, 0x00, 0x00, 0x02, 0x30, 0x01}), 0x6A82);
}

TEST_P(VendorCosTest, FormatLaysOutTheFatHeader)
{
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    Bytes h = PlainOk({0x80, 0xB0, 0x00, 0x00, 0x00, 0x00, 0xE1});
    ASSERT_EQ(h.size(), 225u);
    EXPECT_EQ(h[151], 0xAA);
    EXPECT_EQ(h[152], 0x55);
    // Fields inside this header are little-endian, low byte first, unlike the numbers in the
    // commands.
    EXPECT_EQ(h[69] | h[70] << 8, 256); // cluster size
    ASSERT_EQ(Cos("erase"), "ok");
    EXPECT_EQ(Plain({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C}), 0x6A82);
    // Formatting is refused outside secure messaging, and the file is still missing until the
    // protected command has run.
    EXPECT_EQ(Plain({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D}), 0x6982);
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D});
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    // Format with a new user PIN: the change-PIN command rides inside.
    Bytes change = ChangePinApdu(1, "12345678", "24682468");
    // The length after tag 88 covers the two parameter bytes, a 00, the inner length byte and the
    // embedded command, hence size + 4.
    Bytes d =
        Cat({0x88, uint8_t(change.size() + 4), 0x3E, 0x5D, 0x00, uint8_t(change.size())}, change);
    SecureOk(Short({0x80, 0x33, 0x00, 0x00}, d));
    EXPECT_EQ(VerifyPin(1, "24682468"), 0x9000);
}

TEST_P(VendorCosTest, FormatParameters)
{
    // 3E5E prepares and leaves the files; 3E5F formats; anything else 6A 80.
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    // Writes a marker at offset 0x7530 = 30000. Whether it is still there afterwards tells the two
    // format parameters apart: 77 survives 3E5E and reads as 00 after 3E5F.
    PlainOk({0x80, 0xD6, 0x75, 0x30, 0x00, 0x00, 0x01, 0x77}); // a byte of area 1
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5E});
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    EXPECT_EQ(PlainOk({0x80, 0xB0, 0x75, 0x30, 0x00, 0x00, 0x01}), Bytes{0x77});
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5F});
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    EXPECT_EQ(PlainOk({0x80, 0xB0, 0x75, 0x30, 0x00, 0x00, 0x01}), Bytes{0x00});
    // These are the values just outside the accepted range 5D to 5F.
    for (uint8_t p : {uint8_t(0x5C), uint8_t(0x60)}) {
        EXPECT_EQ(Secure({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, p}), 0x6A80) << int(p);
    }
}

// The files the format creates keep the access conditions it gave them:
// area 2, the writing of certificates and key files and the use of private
// keys wait for the user PIN; a wrong proof or a format closes them again.
TEST_P(VendorCosTest, FormattedFilesAskForTheUserPin)
{
    auto select = [this](uint16_t fid) {
        PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, uint8_t(fid >> 8), uint8_t(fid)});
    };
    // The expected status words before the user PIN is given. They cover a file open to both
    // operations, one closed to both, two that can only be read, and a private key file.
    struct Case {
        uint16_t fid;
        uint16_t read, write; // without the user PIN
    } cases[] = {{0x2F3C, 0x9000, 0x9000},
                 {0x1000, 0x6982, 0x6982},
                 {0x5555, 0x9000, 0x6982},
                 {0x8000, 0x9000, 0x6982},
                 {0x9000, 0x6982, 0x6982}};
    // Tries a read and a write on every file in the table. With user set, writes must succeed on
    // all of them.
    auto check = [&](bool user) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.fid) + (user ? " user" : ""));
            select(c.fid);
            // File 9000 holds a private key, so its read status stays 6982 even after login. The
            // other files open up.
            const uint16_t read = c.fid == 0x9000 || !user ? c.read : 0x9000;
            EXPECT_EQ(Plain({0x80, 0xB0, 0x01, 0x00, 0x00, 0x00, 0x10}), read);
            EXPECT_EQ(Plain(Ext({0x80, 0xD6, 0x01, 0x00}, Pattern(16))), user ? 0x9000 : c.write);
        }
    };
    const Bytes gen = Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x00, 0x80, 0x00});
    const Bytes erase = Short({0x80, 0x39, 0x00, 0x00}, {0x80, 0x00, 0x90, 0x00});
    check(false);
    EXPECT_EQ(Secure(gen), 0x6982);
    EXPECT_EQ(Secure(erase), 0x6982);
    // A temporary pair lands in no file.
    SecureOk({0x80, 0x46, 0x03, 0x01, 0x00});

    Login();
    check(true);
    SecureOk(gen);
    const Bytes e = Digest(EVP_sm3(), Bytes{4, 5, 6});
    EXPECT_EQ(Sign(0x9000, 6, e).size(), 64u);
    uint16_t sw = 0;
    // A failed proof withdraws the rights gained earlier, so the signature that just worked is
    // refused until the next login.
    EXPECT_EQ(VerifyPin(1, "00000000"), 0x63C9);
    Sign(0x9000, 6, e, &sw);
    EXPECT_EQ(sw, 0x6982);
    Login();
    EXPECT_EQ(Sign(0x9000, 6, e).size(), 64u);
    SecureOk(erase);

    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D});
    check(false);
    // The test switch that lets anyone in.
    ASSERT_EQ(Cos("set require-pin=0"), "ok");
    check(true);
}

// A card that leaves the layout to the host formats to bare files of the
// smaller geometry: no header, room for 400 clusters of 64 bytes, 32
// certificate blocks of 512 bytes and 8 key pairs.
TEST_P(VendorCosTest, HostLayoutFormatLeavesBareFiles)
{
    ASSERT_EQ(Cos("set layout=host"), "ok");
    SecureOk({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D});
    // One entry per file as id, a second number and the size, in rising order of id. The 16384 of
    // file 5555 is 32 blocks of 512 bytes.
    std::string files = "ok 1000:0:3072 2F3C:0:23969 5555:0:16384";
    for (int i = 0; i < 8; ++i)
        files += " 800" + std::to_string(i) + ":6:520";
    for (int i = 0; i < 8; ++i)
        files += " 900" + std::to_string(i) + ":7:1284";
    EXPECT_EQ(Cos("files"), files);
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    EXPECT_EQ(PlainOk({0x80, 0xB0, 0x00, 0x00, 0x00, 0x00, 0xE1}), Bytes(225, 0));
    EXPECT_EQ(Cos("set layout=flat"), "err bad arguments: layout=card|host");
    ASSERT_EQ(Cos("set layout=card"), "ok");
    ASSERT_EQ(Cos("format"), "ok");
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x3C});
    // Offset 0x97 is 151, where the header of the card's own layout carries AA 55. Finding the
    // mark shows that the layout is back.
    EXPECT_EQ(PlainOk({0x80, 0xB0, 0x00, 0x97, 0x00, 0x00, 0x02}), Hex("AA55"));
}

TEST_P(VendorCosTest, ApplicationDataAnswersWhatIsKept)
{
    ASSERT_EQ(Cos("appdata tag=868E hex=0102030405"), "ok");
    EXPECT_EQ(PlainOk({0x80, 0x33, 0x00, 0x00, 0x08, 0xD7, 0x06, 0x86, 0x8E, 0, 0, 0, 0x80}),
              (Bytes{1, 2, 3, 4, 5}));
    // The last command byte is an upper limit: 80 asks for more than is kept and gets the five
    // bytes, while 3 cuts the answer short.
    EXPECT_EQ(PlainOk({0x80, 0x33, 0x00, 0x00, 0x08, 0xD7, 0x06, 0x86, 0x8E, 0, 0, 0, 0x03}),
              (Bytes{1, 2, 3}));
}

TEST_P(VendorCosTest, GeneratedKeysSignAndNeverLeaveTheCard)
{
    Login();
    for (uint8_t kind : {uint8_t(0x10), uint8_t(0x38), uint8_t(0x01)}) {
        SCOPED_TRACE(kind);
        Bytes pub = GenKey(kind, 1);
        // The public key file holds what the answer said.
        PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x80, 0x01});
        // Reads 0x208 = 520 bytes, the size of the public key file. A 4096-bit key fills it;
        // shorter keys fill only its beginning, so the comparison runs over the length of pub.
        Bytes file = PlainOk({0x80, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x08});
        EXPECT_TRUE(std::equal(pub.begin(), pub.end(), file.begin()));
        PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x90, 0x01});
        // Reading the private key file is refused although the user PIN was given at the start of
        // the test.
        EXPECT_EQ(Plain({0x80, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x10}), 0x6982);
        PlainOk({0x80, 0x37, 0x04, 0x00, 0x04, 0x80, 0x01, 0x90, 0x01});
        EVP_PKEY *key = PublicKey(pub);
        ASSERT_TRUE(key);
        Bytes msg = Pattern(100, kind);
        if (kind != 0x01) {
            // The 8 extra bytes are the 4-byte header and the 4-byte exponent.
            EXPECT_EQ(pub.size(), (kind == 0x10 ? 128u : 512u) + 8);
            for (auto [code, md] : {std::pair<uint8_t, const EVP_MD *>{0, EVP_sha1()},
                                    {1, EVP_sha256()},
                                    {3, EVP_sha512()}}) {
                Bytes dg = Digest(md, msg);
                EXPECT_TRUE(VerifyRsa(key, md, dg, Sign(0x9001, code, dg))) << int(code);
            }
            uint16_t sw = 0;
            // The value's length has to fit the hash code: SHA-256 needs 32 bytes, so 20 are
            // refused with 6700.
            Sign(0x9001, 1, Pattern(20), &sw); // SHA-256 code with a 20-byte value
            EXPECT_EQ(sw, 0x6700);
        } else {
            EXPECT_EQ(pub.size(), 68u);
            Bytes e = Digest(EVP_sm3(), msg);
            EXPECT_TRUE(VerifySm2(key, e, Sign(0x9001, 6, e)));
            uint16_t sw = 0;
            Sign(0x9001, 1, e, &sw); // an RSA code with an SM2 key
            EXPECT_EQ(sw, 0x6A86);
        }
        EVP_PKEY_free(key);
    }
    // Temporary pair: public and private parts, no file.
    Bytes tmp = SecureOk({0x80, 0x46, 0x03, 0x01, 0x00});
    // The 68 bytes of the public layout are followed by 36 bytes for the private part.
    EXPECT_EQ(tmp.size(), 68u + 36);
    // The usage word: Lc 06 when the card announces it, answered by 80 37 03.
    EXPECT_EQ(Secure(Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x06, 0x80, 0x06, 0x00, 0x05})),
              0x6700);
    // The same six-byte request was refused a moment ago. Only this setting lets the card accept
    // the additional word, 0005 here, which is then read back from the public key's file.
    ASSERT_EQ(Cos("set usage-word=1"), "ok");
    SecureOk(Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x06, 0x80, 0x06, 0x00, 0x05}));
    EXPECT_EQ(PlainOk({0x80, 0x37, 0x03, 0x00, 0x02, 0x80, 0x06}), Hex("0005"));
    // Envelope import: framing checked; three bytes are no RSA private key
    // (6A 80); a wrapped key needs a private key in file x (6A 88).
    Bytes env = Cat(Hex("000000000000800090078007"), Cat(Hex("C10003"), Bytes{1, 2, 3}));
    EXPECT_EQ(Secure(Ext({0x80, 0xFA, 0x00, 0x02}, env)), 0x6A80);
    Bytes otherCipher = Cat(Hex("000000000500800090078007"),
                            Cat(Hex("C00001"), Cat(Bytes{9}, Cat(Hex("C10003"), Bytes{1, 2, 3}))));
    EXPECT_EQ(Secure(Ext({0x80, 0xFA, 0x00, 0x02}, otherCipher)), 0x6A88);
    // One byte behind the last field breaks the framing, and this answers 6700 where the
    // well-framed envelope got as far as 6A80.
    EXPECT_EQ(Secure(Ext({0x80, 0xFA, 0x00, 0x02}, Cat(env, {0x00}))), 0x6700);
    // Without secure messaging key generation is refused.
    EXPECT_EQ(Plain(Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x02, 0x80, 0x02})), 0x6982);
}

TEST_P(VendorCosTest, SigningWaitsForTheButton)
{
    Login();
    GenKey(0x01, 0);
    Bytes e = Digest(EVP_sm3(), Bytes{1, 2, 3});
    ASSERT_EQ(Cos("confirm sign=busy"), "ok");
    struct Case {
        const char *button;
        uint16_t sw;
    };
    for (Case c : {Case{"press", 0x9000}, Case{"refuse", 0x6FF8}, Case{"expire", 0x6FF9}}) {
        SCOPED_TRACE(c.button);
        // The button action is armed before the command is sent, so the signing call finds it
        // waiting. Refusing or expiring gives its own status word and no signature bytes.
        ASSERT_EQ(ctl().Command(std::string(c.button) + " serial=V1"), "ok armed");
        uint16_t sw = 0;
        Bytes sig = Sign(0x9000, 6, e, &sw);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(sig.size(), c.sw == 0x9000 ? 64u : 0u);
    }
    // Pressed while the host waits.
    std::thread presser([this] {
        WaitOwedOnKey("V1");
        ctl().Press("V1");
    });
    EXPECT_EQ(Sign(0x9000, 6, e).size(), 64u);
    presser.join();
    // The signature handed over by 80 38 03 after an empty answer.
    ASSERT_EQ(Cos("confirm sign=none"), "ok");
    // The card now answers success with no data and keeps the signature for a separate command. It
    // is handed out once: the second request gets 6985.
    ASSERT_EQ(Cos("set sign-empty=1"), "ok");
    EXPECT_TRUE(Sign(0x9000, 6, e).empty());
    Bytes pub = GenKey(0x01, 1); // another command in between keeps the signature
    Bytes sig = SecureOk({0x80, 0x38, 0x03, 0x00, 0x80});
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(Secure({0x80, 0x38, 0x03, 0x00, 0x80}), 0x6985);
    // Cancel: 6F FA with nothing pending.
    EXPECT_EQ(Plain({0x80, 0x38, 0x02, 0x00, 0x00}), 0x6FFA);
    PlainOk({0x80, 0x38, 0x02, 0x1E, 0x00});
}

TEST_P(VendorCosTest, DisplaySigningInParts)
{
    Login();
    Bytes pub = GenKey(0x10, 2);
    EVP_PKEY *key = PublicKey(pub);
    Bytes dg = Digest(EVP_sha256(), Bytes{9, 9, 9});
    // The first part names the key, carries the digest under C1 and opens the text under C2. That
    // field has a two-byte length, 00 05 for the five letters of Hello.
    Bytes first = Cat(Cat({0xC0, 0x02, 0x90, 0x02, 0xC1, 0x20}, dg), {0xC2, 0x00, 0x05});
    first = Cat(first, Bytes{'H', 'e', 'l', 'l', 'o'});
    SecureOk(Ext({0x80, 0x38, 0x04, 0x01}, first));
    SecureOk(Ext({0x80, 0x38, 0x05, 0x00}, Bytes(300, 'x')));
    // The last part ends the command but not the wait: 908C says that the button is still needed,
    // and the signature arrives in the owed answer.
    EXPECT_EQ(Secure(Ext({0x80, 0x38, 0x06, 0x00}, Bytes(10, 'y'))), 0x908C);
    ASSERT_TRUE(ctl().Press("V1"));
    Bytes raw, data;
    ASSERT_EQ(host_->WaitOwed(5000, raw), 0);
    uint16_t sw = 0;
    ASSERT_TRUE(Host::Unprotect(sm_, Bytes(raw.begin(), raw.end() - 2), data, sw));
    EXPECT_EQ(sw, 0x9000);
    // The signature is checked against the digest from the first part alone. The text sent for
    // display does not enter into it.
    EXPECT_TRUE(VerifyRsa(key, EVP_sha256(), dg, data));
    // A middle part without a first one.
    EXPECT_EQ(Secure(Ext({0x80, 0x38, 0x05, 0x00}, Bytes(3, 'x'))), 0x6985);
    EVP_PKEY_free(key);
}

TEST_P(VendorCosTest, OpenSslCiphertextsDecryptOnTheCard)
{
    Login();
    Bytes rsa = GenKey(0x10, 3);
    EVP_PKEY *rk = PublicKey(rsa);
    Bytes msg = Pattern(40, 1);
    // For RSA the key file id stands in the command header as 90 03. The SM2 command below takes
    // its id at the end of the data instead.
    Bytes out = SecureOk(Ext({0x80, 0x8A, 0x90, 0x03}, PkeyEncrypt(rk, msg)));
    EXPECT_EQ(out, msg);
    EVP_PKEY_free(rk);

    Bytes sm2 = GenKey(0x01, 4);
    EVP_PKEY *sk = PublicKey(sm2);
    Bytes kid{0x90, 0x04};
    // The three lengths reach different paths below: 5 leaves a final piece that is too short, 64
    // fits in one final piece, and 200 needs pieces in between.
    for (size_t n : {size_t(5), size_t(64), size_t(200)}) {
        SCOPED_TRACE(n);
        Bytes plain = Pattern(n, uint8_t(n));
        Bytes c = Sm2Raw(PkeyEncrypt(sk, plain));
        ASSERT_EQ(c.size(), n + 96);
        // Whole (kind 3).
        EXPECT_EQ(SecureOk(Any({0x80, 0x34, 0x03, 0x00}, Cat(c, kid))), plain);
        // In parts: kind 1 (C1 || C3), kind 0 pieces of 64, kind 2 (the rest,
        // at least 32 bytes: a shorter end is refused).
        Bytes got =
            SecureOk(Short({0x80, 0x34, 0x01, 0x00}, Cat(Bytes(c.begin(), c.begin() + 96), kid)));
        size_t pos = 96;
        // Stops while more than 32 bytes remain for the final piece. With 200 bytes of text, 200
        // and then 136 are left and each gives up 64, which leaves 72 for the end.
        while (c.size() - pos > 64 + 32) {
            got = Cat(got, SecureOk(Short({0x80, 0x34, 0x00, 0x00},
                                          Bytes(c.begin() + pos, c.begin() + pos + 64))));
            pos += 64;
        }
        const Bytes end(c.begin() + pos, c.end());
        if (end.size() < 32) {
            EXPECT_EQ(Secure(Short({0x80, 0x34, 0x02, 0x00}, end)), 0x6700);
        } else {
            got = Cat(got, SecureOk(Short({0x80, 0x34, 0x02, 0x00}, end)));
            EXPECT_EQ(got, plain);
        }
        // A changed check value is refused.
        c[70] ^= 1;
        EXPECT_EQ(Secure(Any({0x80, 0x34, 0x03, 0x00}, Cat(c, kid))), 0x6A80);
    }
    // No command longer than the card writes.
    ASSERT_EQ(Cos("set max-write=150"), "ok");
    // 60 bytes of text give 156 of ciphertext and 158 with the key id, above the limit of 150. The
    // 50-byte text below comes to 148 and passes.
    const Bytes c = Sm2Raw(PkeyEncrypt(sk, Pattern(60, 3)));
    EXPECT_EQ(Secure(Any({0x80, 0x34, 0x03, 0x00}, Cat(c, kid))), 0x6700);
    const Bytes fits = Pattern(50, 3); // 146 bytes and the key id
    EXPECT_EQ(SecureOk(Any({0x80, 0x34, 0x03, 0x00}, Cat(Sm2Raw(PkeyEncrypt(sk, fits)), kid))),
              fits);
    EVP_PKEY_free(sk);
}

TEST_P(VendorCosTest, HashStreamsEqualOpenSsl)
{
    // With 100 bytes per command, the 250 bytes travel as 3 + 100 + 100 + 47, so the pieces do not
    // line up with the hash's block size.
    ASSERT_EQ(Cos("set max-write=100"), "ok");
    Bytes data = Pattern(250, 7);
    for (auto [code, md] : {std::pair<uint8_t, const EVP_MD *>{0xC1, EVP_sha1()},
                            {0xC2, EVP_sha256()},
                            {0xC5, EVP_sm3()},
                            {0xC4, EVP_sha512()}}) {
        SCOPED_TRACE(int(code));
        PlainOk({0x80, 0xCC, 0x06, code, 0x03, data[0], data[1], data[2]});
        PlainOk(Ext({0x80, 0xCC, 0x07, code}, Bytes(data.begin() + 3, data.begin() + 103)));
        // An oversized piece is refused without harming the running hash; the digest checked below
        // would differ if it had been taken in.
        EXPECT_EQ(Plain(Ext({0x80, 0xCC, 0x07, code}, Bytes(101, 0))), 0x6700);
        PlainOk(Ext({0x80, 0xCC, 0x07, code}, Bytes(data.begin() + 103, data.begin() + 203)));
        Bytes dg = PlainOk(Ext({0x80, 0xCC, 0x08, code}, Bytes(data.begin() + 203, data.end())));
        EXPECT_EQ(dg, Digest(md, data));
        // A stream opened and closed with no data must give the digest of the empty message.
        PlainOk({0x80, 0xCC, 0x06, code, 0x00});
        EXPECT_EQ(PlainOk({0x80, 0xCC, 0x08, code, 0x00}), Digest(md, {}));
    }
    EXPECT_EQ(Plain({0x80, 0xCC, 0x07, 0xC2, 0x00, 0x00, 0x01, 0x00}), 0x6985);
}

TEST_P(VendorCosTest, CipherStreamsEqualOpenSsl)
{
    Bytes key = Pattern(16, 2), iv = Pattern(16, 4), data = Pattern(64, 6);
    struct Case {
        uint8_t code, mode;
        const EVP_CIPHER *cipher;
        size_t key, block;
    };
    for (Case c : {Case{8, 2, EVP_sm4_cbc(), 16, 16}, Case{8, 1, EVP_sm4_ecb(), 16, 16},
                   Case{5, 0, EVP_aes_128_ecb(), 16, 16}, Case{7, 3, EVP_aes_256_cbc(), 32, 16},
                   Case{0, 2, EVP_des_ede_cbc(), 16, 8}}) {
        SCOPED_TRACE(int(c.code) * 10 + c.mode);
        // The start value is as long as one block, so triple DES gets 8 bytes where SM4 and AES
        // get 16.
        Bytes k = Pattern(c.key, 2), v(iv.begin(), iv.begin() + static_cast<long>(c.block));
        // Even modes encrypt and odd ones decrypt, while 2 and 3 chain the blocks. The start value
        // is sent to the card in ECB as well, but left out of the OpenSSL call.
        bool cbc = c.mode >= 2, enc = c.mode % 2 == 0;
        PlainOk(Short({0x80, 0xCC, 0x01, c.code}, Cat(Cat({c.mode}, k), v)));
        // The data goes in two pieces under one setup. For CBC the joined output matches only if
        // the card carries its chaining value from the first piece to the second.
        Bytes out =
            PlainOk(Ext({0x80, 0xCC, 0x02, c.code}, Bytes(data.begin(), data.begin() + 32)));
        out = Cat(out,
                  PlainOk(Ext({0x80, 0xCC, 0x03, c.code}, Bytes(data.begin() + 32, data.end()))));
        EXPECT_EQ(out, Cipher(c.cipher, enc, k, data, cbc ? v : Bytes{}));
    }
    // CBC-MAC: the last block.
    PlainOk(Short({0x80, 0xCC, 0x01, 0x08}, Cat(Cat({0x04}, key), iv)));
    EXPECT_TRUE(
        PlainOk(Ext({0x80, 0xCC, 0x02, 0x08}, Bytes(data.begin(), data.begin() + 48))).empty());
    Bytes mac = PlainOk(Ext({0x80, 0xCC, 0x03, 0x08}, Bytes(data.begin() + 48, data.end())));
    Bytes full = Cipher(EVP_sm4_cbc(), true, key, data, iv);
    EXPECT_EQ(mac, Bytes(full.end() - 16, full.end()));
    // Partial blocks and the unpublished algorithms are refused.
    PlainOk(Short({0x80, 0xCC, 0x01, 0x08}, Cat(Cat({0x00}, key), iv)));
    EXPECT_EQ(Plain(Ext({0x80, 0xCC, 0x02, 0x08}, Bytes(15, 0))), 0x6700);
    EXPECT_EQ(Plain(Short({0x80, 0xCC, 0x01, 0x04}, Cat(Cat({0x00}, key), iv))), 0x6A81);
}

TEST_P(VendorCosTest, DeviceSignatureVerifiesUnderItsKey)
{
    Login();
    Bytes pub = GenKey(0x01, 5);
    Bytes d1 = Pattern(40, 1), d2 = Pattern(7, 2);
    // The key file id 90 05 sits at the end of the first field. The length after C1 takes two
    // bytes, while the one after C2 takes a single byte.
    Bytes body = Cat({0xC0, 0x08, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x90, 0x05, 0xC1, 0x00,
                      uint8_t(d1.size())},
                     d1);
    body = Cat(Cat(body, {0xC2, uint8_t(d2.size())}), d2);
    Bytes ans = PlainOk(Ext({0x80, 0xFB, 0x00, 0x00}, body));
    ASSERT_GE(ans.size(), 3u + 64 + 3 + 7 + 3 + 68);
    ASSERT_EQ(ans[0], 0xC0);
    ASSERT_EQ(ans[1] << 8 | ans[2], 64);
    Bytes sig(ans.begin() + 3, ans.begin() + 67);
    // The answer holds three fields with 3-byte headers: the signature at 3 to 66, the second data
    // at 70 to 76 and the public key from 80.
    EXPECT_EQ(Bytes(ans.begin() + 70, ans.begin() + 77), d2);
    EXPECT_EQ(Bytes(ans.begin() + 80, ans.end()), pub);
    EVP_PKEY *key = PublicKey(pub);
    // The card hashes the first data itself, so the check uses its SM3 digest.
    EXPECT_TRUE(VerifySm2(key, Digest(EVP_sm3(), d1), sig));
    EVP_PKEY_free(key);
}

TEST_P(VendorCosTest, InjectedAnswerFaults)
{
    Bytes serial = Cat({0x80, 0x33, 0x00, 0x00, 0x0E, 0xD1, 0x0C}, Bytes(12, 0));
    struct Case {
        const char *fault;
        size_t size;
        uint16_t sw;
    };
    // The undisturbed answer is 4 bytes: tag, length and "V1". Padding by 300 makes 304, and the
    // "len" fault keeps the size but turns the length byte into FF. The size given for the last
    // case is not compared, since its status is an error.
    for (Case c :
         {Case{"short=2", 2, 0x9000}, Case{"pad=300", 4 + 300, 0x9000},
          Case{"data=D100", 2, 0x9000}, Case{"len", 4, 0x9000}, Case{"sw=6A82", 4, 0x6A82}}) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(Cos(std::string("fault cmd=serial ") + c.fault), "ok");
        Bytes d;
        EXPECT_EQ(Plain(serial, &d), c.sw);
        if (c.sw == 0x9000) {
            EXPECT_EQ(d.size(), c.size);
        }
        if (std::string(c.fault) == "len") {
            EXPECT_EQ(d[1], 0xFF);
        }
        EXPECT_EQ(PlainOk(serial).size(), 4u) << "one answer only";
    }
    // With count=0 the fault stays until it is cleared, so both reads return 8 + 20 = 28 bytes.
    // The faults in the loop struck once each.
    ASSERT_EQ(Cos("fault cmd=pininfo pad=20 count=0"), "ok");
    EXPECT_EQ(PinInfo(1).size(), 28u);
    EXPECT_EQ(PinInfo(1).size(), 28u);
    ASSERT_EQ(Cos("fault clear"), "ok");
    EXPECT_EQ(PinInfo(1).size(), 8u);
    // A key file whose content lies about its length.
    ASSERT_EQ(Cos("file fid=8007 hex=0202000000"), "ok size=520");
    PlainOk({0x00, 0xA4, 0x00, 0x00, 0x02, 0x80, 0x07});
    Bytes file = PlainOk({0x80, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x08});
    ASSERT_EQ(file.size(), 264u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), Hex("0202000000"));
}

// The card as responder agrees on the key the standard's initiator computes.
TEST_P(VendorCosTest, Sm2AgreementMatchesTheStandardInitiator)
{
    Login();
    Bytes pb = GenKey(0x01, 6);
    Sm2Pair a = NewSm2Pair(), ra = NewSm2Pair();
    Bytes ida{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    Bytes idb{'B', 'i', 'l', 'l'};
    // The fields are the card's key id, the initiator's identity, its lasting public key, its
    // temporary one and the card's own identity. Together they take 160 bytes, which still fits
    // the short form.
    Bytes req = Cat({0xC0, 0x02, 0x90, 0x06, 0xC1, uint8_t(ida.size())}, ida);
    req = Cat(Cat(req, {0xC2, 0x40}), a.xy);
    req = Cat(Cat(req, {0xC3, 0x40}), ra.xy);
    req = Cat(Cat(req, {0xC4, uint8_t(idb.size())}), idb);
    Bytes rb = PlainOk(Short({0x80, 0x85, 0x00, 0x08}, req));
    ASSERT_EQ(rb.size(), 68u);
    // Both answers carry a 4-byte header that is skipped here. The private numbers are freed only
    // after this call has used them.
    Bytes k = InitiatorKey(a, ra, Bytes(pb.begin() + 4, pb.end()), Bytes(rb.begin() + 4, rb.end()),
                           ida, idb, 16);
    BN_free(a.d);
    BN_free(ra.d);
    Bytes block = Pattern(16, 8);
    // Sets up SM4 without sending a key, so the card works with the one just agreed. Matching
    // OpenSSL's ciphertext under k shows that both sides hold the same key, without the card
    // giving it out.
    PlainOk({0x80, 0xCC, 0x04, 0x08, 0x02, 0x00, 0xFF});
    EXPECT_EQ(PlainOk(Ext({0x80, 0xCC, 0x03, 0x08}, block)), Cipher(EVP_sm4_ecb(), true, k, block));
    // A temporary key off the curve is refused.
    req[4 + 2 + 2 + ida.size() + 2 + 64 + 2 + 10] ^= 1;
    EXPECT_EQ(Plain(Short({0x80, 0x85, 0x00, 0x08}, req)), 0x6A80);
}

// Two cards agree on an SM2 key (one initiator, one responder) and encipher
// alike with it.
TEST_F(UsbTest, VendorCardsAgreeOnAnSm2Key)
{
    Plug("A1", "pid=c025 ifaces=hid cos=vendor");
    Plug("B1", "pid=8025 ifaces=ccid cos=vendor");
    auto a = OpenHost("A1", Kind::HidVendor), b = OpenHost("B1", Kind::Ccid);
    ASSERT_TRUE(a && b);
    SmSession sa, sb;
    std::string why;
    ASSERT_TRUE(a->NegotiateSm2(sa, why)) << why;
    ASSERT_TRUE(b->NegotiateSm2(sb, why)) << why;
    auto ok = [](Host &h, const SmSession &s, const Bytes &apdu) {
        Bytes d;
        uint16_t sw = 0;
        EXPECT_EQ(h.SendProtected(s, apdu, d, sw), 0);
        EXPECT_EQ(sw, 0x9000) << ToHex(apdu);
        return d;
    };
    auto plain = [](Host &h, const Bytes &apdu) {
        Bytes d;
        uint16_t sw = 0;
        EXPECT_EQ(h.Send(apdu, d, sw), 0);
        EXPECT_EQ(sw, 0x9000) << ToHex(apdu);
        return d;
    };
    // Each card needs a proof of its own, built from its chip number and its challenge inside its
    // own session. The login is needed before key pairs can be generated.
    for (auto [h, sm] : {std::pair<Host *, SmSession *>{a.get(), &sa}, {b.get(), &sb}}) {
        Bytes chip = plain(*h, Cat({0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6, 0x1C}, Bytes(28, 0)));
        Bytes c = ok(*h, *sm, {0x00, 0x84, 0x00, 0x00, 0x10});
        ok(*h, *sm,
           Short({0x80, 0x82, 0x00, 0x01},
                 VendorPinProof("12345678", Bytes(chip.begin() + 6, chip.begin() + 14), c)));
    }
    Bytes pa = ok(*a, sa, Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x00, 0x80, 0x00}));
    Bytes pb = ok(*b, sb, Short({0x80, 0x46, 0x00, 0x01}, {0x90, 0x00, 0x80, 0x00}));
    Bytes ida{'A', 'l', 'i', 'c', 'e'}, idb{'B', 'o', 'b'};
    // The first step makes card A the initiator. It returns the public half of a temporary pair,
    // and A has to keep the private half until the closing command.
    Bytes ra = plain(*a, Short({0x80, 0x83, 0x00, 0x08}, Cat({0x90, 0x00}, ida)));
    ASSERT_EQ(ra.size(), 68u);
    auto xy = [](const Bytes &layout) { return Bytes(layout.begin() + 4, layout.begin() + 68); };
    Bytes req = Cat({0xC0, 0x02, 0x90, 0x00, 0xC1, uint8_t(ida.size())}, ida);
    req = Cat(Cat(req, {0xC2, 0x40}), xy(pa));
    req = Cat(Cat(req, {0xC3, 0x40}), xy(ra));
    req = Cat(Cat(req, {0xC4, uint8_t(idb.size())}), idb);
    // Card B receives A's identity and both of A's public keys, and answers with its own temporary
    // public key. Its side of the agreement is complete at this point.
    Bytes rb = plain(*b, Short({0x80, 0x85, 0x00, 0x08}, req));
    ASSERT_EQ(rb.size(), 68u);
    // A still lacks the other side's data, so the closing command brings B's identity, lasting key
    // and temporary key. It has to come after B's answer, which supplies the last of these.
    Bytes fin = Cat({0xC0, uint8_t(idb.size())}, idb);
    fin = Cat(Cat(fin, {0xC1, 0x40}), xy(pb));
    fin = Cat(Cat(fin, {0xC2, 0x40}), xy(rb));
    plain(*a, Short({0x80, 0x87, 0x00, 0x00}, fin));
    Bytes block = Pattern(32, 1), init = Cat({0x00, 0xFF}, Bytes{});
    plain(*a, Short({0x80, 0xCC, 0x04, 0x08}, init));
    plain(*b, Short({0x80, 0xCC, 0x04, 0x08}, init));
    Bytes ca = plain(*a, Ext({0x80, 0xCC, 0x03, 0x08}, block));
    Bytes cb = plain(*b, Ext({0x80, 0xCC, 0x03, 0x08}, block));
    EXPECT_EQ(ca.size(), 32u);
    // The test sees neither agreed key. Equal ciphertexts of the same two blocks are what show
    // that the cards arrived at the same one.
    EXPECT_EQ(ca, cb);
}

} // namespace
} // namespace simkey::test
