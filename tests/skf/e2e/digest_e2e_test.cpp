// Digests through the installed library, against OpenSSL: SM3 of the data,
// SM3 of Za || data with a public key and an identity (Za computed here from
// the curve's parameters), the other hashes, and the two-call output.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "skf_fixture.h"

namespace skfe2e {
namespace {

// Checks the library's digests by computing each expected value with OpenSSL from the same bytes.
// The free functions build messages, an SM2 public key and the Za prefix; the fixture connects a
// key and sends data either in one call or in pieces. A handle from Init goes to OneShot or
// Pieces, which finish and close it, so each comparison needs a fresh one. The tests also check
// that a call refused for a short buffer leaves the digest usable.
Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

Bytes Concat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A message that looks like nothing else in the logs.
Bytes Message(size_t n, u8 seed)
{
    Bytes m(n);
    // The same length and seed give the same bytes on every run. The arithmetic is unsigned and
    // wraps at 32 bits.
    u32 x = 0x9E3779B9u ^ seed;
    for (u8 &b : m) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after short
        // periods.
        b = (u8)(x >> 16);
    }
    return m;
}

Bytes Bn(const BIGNUM *v)
{
    // Pads on the left to 32 bytes, so the value 1 becomes 31 zero bytes and 0x01. Without the
    // padding a small value would shift everything after it in the hash input.
    Bytes out(32);
    BN_bn2binpad(v, out.data(), 32);
    return out;
}

// GM/T 0009 Za = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes Za(const std::string &id, const ECCPUBLICKEYBLOB &pub)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
    // The length is counted in bits and stored high byte first: 18 characters give 144, so the
    // bytes 0x00 0x90. Two bytes are enough for identities of up to 8191 bytes.
    const u32 bits = (u32)id.size() * 8;
    Bytes in = {(u8)(bits >> 8), (u8)bits};
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM *v : {a, b, gx, gy})
        in = Concat(in, Bn(v));
    // The blob keeps each 32-byte coordinate right-aligned in its field, so only bytes 32 to 63
    // are hashed.
    in.insert(in.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    in.insert(in.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    // The generator point isn't freed here because it belongs to the group.
    for (BIGNUM *v : {p, a, b, gx, gy})
        BN_free(v);
    EC_GROUP_free(g);
    return Digest(EVP_sm3(), in);
}

// An SM2 public key made by OpenSSL, as a blob.
ECCPUBLICKEYBLOB PublicKey()
{
    ECCPUBLICKEYBLOB blob;
    // Clears the unused upper half of both coordinate fields, which the writes below don't touch.
    memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // Starting from null makes OpenSSL allocate the numbers, which are then freed here.
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(k, "qx", &x);
    EVP_PKEY_get_bn_param(k, "qy", &y);
    BN_bn2binpad(x, blob.XCoordinate + 32, 32);
    BN_bn2binpad(y, blob.YCoordinate + 32, 32);
    BN_free(x);
    BN_free(y);
    EVP_PKEY_free(k);
    return blob;
}

class DigestTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    DEVHANDLE h = nullptr;
    void SetUp() override
    {
        SkfTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it must be checked
        // before plugging a key.
        if (HasFatalFailure())
            return;
        h = PlugAndConnect(GetParam());
        ASSERT_NE(h, nullptr);
    }
    HANDLE Init(ULONG alg, ECCPUBLICKEYBLOB *pub = nullptr, const std::string *id = nullptr)
    {
        HANDLE hash = nullptr;
        // An empty identity still passes a non-null pointer with length 0, which is a different
        // case from no identity at all.
        unsigned char *idBytes = id ? (unsigned char *)id->data() : nullptr;
        EXPECT_EQ(f->DigestInit(h, alg, pub, idBytes, id ? (ULONG)id->size() : 0, &hash), SAR_OK);
        return hash;
    }
    // One call, with the size asked first.
    Bytes OneShot(HANDLE hash, Bytes data)
    {
        Secret("digest input", data);
        ULONG n = 0;
        // Asking for the size must not finish the digest, since the same handle takes the real
        // call next.
        EXPECT_EQ(f->Digest(hash, data.data(), (ULONG)data.size(), nullptr, &n), SAR_OK);
        Bytes out(n);
        EXPECT_EQ(f->Digest(hash, data.data(), (ULONG)data.size(), out.data(), &n), SAR_OK);
        out.resize(n);
        EXPECT_EQ(f->CloseHandle(hash), SAR_OK);
        return out;
    }
    // Updates of uneven pieces, then the final call.
    Bytes Pieces(HANDLE hash, Bytes data)
    {
        Secret("digest input", data);
        for (size_t at = 0; at < data.size();) {
            // Piece sizes run 1, 2, 4, 8 and so on up to 64, then 31 at offset 127 (127 % 97 is
            // 30). They stay between 1 and 97, and the last one is cut to what remains.
            const size_t n = std::min<size_t>(data.size() - at, 1 + at % 97);
            EXPECT_EQ(f->DigestUpdate(hash, data.data() + at, (ULONG)n), SAR_OK);
            at += n;
        }
        Bytes out(64);
        ULONG n = (ULONG)out.size();
        EXPECT_EQ(f->DigestFinal(hash, out.data(), &n), SAR_OK);
        out.resize(n);
        EXPECT_EQ(f->CloseHandle(hash), SAR_OK);
        return out;
    }
};

TEST_P(DigestTest, Sm3WithAndWithoutZa)
{
    // 64 bytes fill exactly one SM3 block, while 1000 bytes end in the middle of one.
    const Bytes m64 = Message(64, 1), m1000 = Message(1000, 2);
    EXPECT_EQ(OneShot(Init(SGD_SM3), m64), Digest(EVP_sm3(), m64));
    EXPECT_EQ(Pieces(Init(SGD_SM3), m1000), Digest(EVP_sm3(), m1000));

    ECCPUBLICKEYBLOB pub = PublicKey();
    const std::string id = "ALICE123@YAHOO.COM";
    EXPECT_EQ(OneShot(Init(SGD_SM3, &pub, &id), m64), Digest(EVP_sm3(), Concat(Za(id, pub), m64)));
    EXPECT_EQ(Pieces(Init(SGD_SM3, &pub, &id), m1000),
              Digest(EVP_sm3(), Concat(Za(id, pub), m1000)));
    // An identity of length 0 is the standard's default one.
    const std::string none;
    EXPECT_EQ(OneShot(Init(SGD_SM3, &pub, &none), m64),
              Digest(EVP_sm3(), Concat(Za("1234567812345678", pub), m64)));
    // Za with nothing after it: the final call feeds it.
    Bytes only(32);
    ULONG n = 32;
    HANDLE hash = Init(SGD_SM3, &pub, &id);
    ASSERT_EQ(f->DigestFinal(hash, only.data(), &n), SAR_OK);
    EXPECT_EQ(only, Digest(EVP_sm3(), Za(id, pub)));
    EXPECT_EQ(f->CloseHandle(hash), SAR_OK);

    HANDLE refused = nullptr;
    // Refused are a null identity with a non-zero length, the algorithm number 8 and a null handle
    // pointer.
    EXPECT_EQ(f->DigestInit(h, SGD_SM3, &pub, nullptr, 4, &refused), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->DigestInit(h, 8, nullptr, nullptr, 0, &refused), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->DigestInit(h, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
}

TEST_P(DigestTest, OtherHashesAndTheTwoCallOutput)
{
    const Bytes m = Message(300, 3);
    // The plain numbers 16 and 32 must select SHA-384 and SHA-512.
    const struct {
        ULONG alg;
        const EVP_MD *md;
    } cases[] = {
        {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}, {16, EVP_sha384()}, {32, EVP_sha512()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alg);
        EXPECT_EQ(OneShot(Init(c.alg), m), Digest(c.md, m));
        EXPECT_EQ(Pieces(Init(c.alg), m), Digest(c.md, m));
    }

    // A short buffer gets the size and leaves the digest to finish.
    HANDLE hash = Init(SGD_SM3);
    Bytes out(32);
    ULONG n = 31;
    EXPECT_EQ(f->Digest(hash, Data(out), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    const Bytes zeros(32, 0);
    // The same 32 zero bytes go in again after the refusal. Had the refused call kept its input,
    // the result would be the digest of 64 bytes.
    ASSERT_EQ(f->Digest(hash, (BYTE *)zeros.data(), 32, out.data(), &n), SAR_OK);
    EXPECT_EQ(out, Digest(EVP_sm3(), zeros));
    EXPECT_EQ(f->CloseHandle(hash), SAR_OK);
    hash = Init(SGD_SM3);
    ASSERT_EQ(f->DigestUpdate(hash, (BYTE *)zeros.data(), 32), SAR_OK);
    n = 20;
    EXPECT_EQ(f->DigestFinal(hash, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    // The refused call set n to 32, which serves here as the buffer size.
    ASSERT_EQ(f->DigestFinal(hash, out.data(), &n), SAR_OK);
    EXPECT_EQ(out, Digest(EVP_sm3(), zeros));
    EXPECT_EQ(f->Digest(hash, nullptr, 1, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->Digest(hash, out.data(), 1, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->DigestFinal(hash, out.data(), nullptr), SAR_INVALIDPARAMERR);
    // Finishing a digest doesn't close its handle, so this close must still succeed.
    EXPECT_EQ(f->CloseHandle(hash), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, DigestTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
