// Encryption, decryption and MAC with session keys through the installed
// library, checked against OpenSSL: every cut of the input into updates of a
// table of split points, with and without padding, on the token's path and
// on the library's own SM4-ECB path; one-shot forms and their two-call rule.
#include <openssl/rand.h>

#include <algorithm>

#include "skey_test_support.h"
#include "skf_fixture.h"

namespace skfe2e {
namespace {

using kotest::CbcMac;
using kotest::Crypt;
using kotest::Pattern;

constexpr ULONG kSm4Ecb = 0x401, kSm4Cbc = 0x402, kSm4Mac = 0x410;
constexpr ULONG kDes2Ecb = 0x001, kDes2Mac = 0x010, kDes3Cbc = 0x80000402;

// A key the tests set, with OpenSSL's name for its cipher and mode.
struct KeyRow {
    const char *what;
    ULONG algId;
    u32 osslAlg, osslMode; // symmetric id and mode of the oracle
    size_t keyLen, block;
};
const KeyRow kKeys[] = {
    {"SM4-ECB (library path)", kSm4Ecb, 0x400, 0, 16, 16},
    {"SM4-CBC", kSm4Cbc, 0x400, 1, 16, 16},
    {"3DES-2-ECB", kDes2Ecb, 0x2, 0, 16, 8},
    {"3DES-3-CBC", kDes3Cbc, 0x4, 1, 24, 8},
};

// Where the input is cut into updates (clipped to its length).
const std::vector<std::vector<size_t>> kSplits = {
    {}, {0}, {1}, {7}, {8}, {15}, {16}, {17}, {5, 21}, {16, 32}, {3, 4, 40}, {200},
};

class CipherTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    DEVHANDLE dev = nullptr;

    void SetUp() override
    {
        SkfTest::SetUp();
        if (HasFatalFailure())
            return;
        dev = PlugAndConnect(GetParam());
        ASSERT_NE(dev, nullptr);
    }

    // Random: a key made of the data patterns would be found in the log
    // where the driver shows the data.
    Bytes NewKey(size_t n)
    {
        Bytes k(n);
        EXPECT_EQ(RAND_bytes(k.data(), (int)n), 1);
        Secret("session key", k);
        return k;
    }
    HANDLE SetKey(const Bytes &value, ULONG algId)
    {
        HANDLE h = nullptr;
        Bytes v = value;
        EXPECT_EQ(f->SetSymmKey(dev, v.data(), algId, &h), SAR_OK);
        return h;
    }
    static BLOCKCIPHERPARAM Param(const Bytes &iv, ULONG padding)
    {
        BLOCKCIPHERPARAM p;
        memset(&p, 0, sizeof p);
        if (!iv.empty())
            memcpy(p.IV, iv.data(), iv.size());
        p.IVLen = (ULONG)iv.size();
        p.PaddingType = padding;
        return p;
    }

    // Init, the updates between the split points (each after its size
    // query), the final after its size query: all that came out.
    Bytes Run(HANDLE key, bool encrypt, ULONG padding, const Bytes &iv, const Bytes &in,
              const std::vector<size_t> &splits)
    {
        const BLOCKCIPHERPARAM p = Param(iv, padding);
        EXPECT_EQ(encrypt ? f->EncryptInit(key, p) : f->DecryptInit(key, p), SAR_OK);
        auto update = encrypt ? f->EncryptUpdate : f->DecryptUpdate;
        auto final = encrypt ? f->EncryptFinal : f->DecryptFinal;
        std::vector<size_t> cuts;
        for (size_t s : splits)
            cuts.push_back(std::min(s, in.size()));
        cuts.push_back(in.size());
        Bytes out, data = in;
        size_t at = 0;
        for (size_t cut : cuts) {
            ULONG len = 0;
            EXPECT_EQ(update(key, data.data() + at, (ULONG)(cut - at), nullptr, &len), SAR_OK);
            Bytes part(len + 1);
            EXPECT_EQ(update(key, data.data() + at, (ULONG)(cut - at), part.data(), &len), SAR_OK);
            out.insert(out.end(), part.begin(), part.begin() + std::min<size_t>(len, part.size()));
            at = cut;
        }
        ULONG len = 0;
        EXPECT_EQ(final(key, nullptr, &len), SAR_OK);
        Bytes last(len + 1);
        EXPECT_EQ(final(key, last.data(), &len), SAR_OK);
        out.insert(out.end(), last.begin(), last.begin() + std::min<size_t>(len, last.size()));
        return out;
    }
};

TEST_P(CipherTest, EveryCutIntoUpdatesMatchesOpenSsl)
{
    for (const KeyRow &r : kKeys) {
        SCOPED_TRACE(r.what);
        const Bytes key = NewKey(r.keyLen), iv = r.osslMode ? Pattern(r.block, 0x90) : Bytes();
        HANDLE h = SetKey(key, r.algId);
        ASSERT_NE(h, nullptr);
        for (ULONG padding : {0u, 1u}) {
            const Bytes plain = Pattern(padding ? 37 : 48, 5);
            const Bytes want = Crypt(r.osslAlg, r.osslMode, true, padding, key, iv, plain);
            for (const auto &splits : kSplits) {
                SCOPED_TRACE(::testing::Message()
                             << "padding " << padding << ", " << splits.size() << " cuts from "
                             << (splits.empty() ? 0 : splits[0]));
                EXPECT_EQ(Run(h, true, padding, iv, plain, splits), want);
                EXPECT_EQ(Run(h, false, padding, iv, want, splits), plain);
            }
        }
        EXPECT_EQ(f->CloseHandle(h), SAR_OK);
    }
}

// The one-shot forms: the size first, a short buffer gets it, then the
// output; decryption gives the input back.
TEST_P(CipherTest, OneShotFormsFollowTheTwoCallRule)
{
    for (const KeyRow &r : kKeys) {
        SCOPED_TRACE(r.what);
        const Bytes key = NewKey(r.keyLen), iv = r.osslMode ? Pattern(r.block, 0x20) : Bytes();
        HANDLE h = SetKey(key, r.algId);
        ASSERT_NE(h, nullptr);
        const struct {
            ULONG padding;
            size_t length, need;
        } cases[] = {
            {1, 32, 48},
            {1, 0, 16},
            {1, 21, 32},
            {0, 32, 32},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "padding " << c.padding << ", " << c.length);
            Bytes plain = Pattern(c.length, 9);
            plain.reserve(plain.size() + 1); // present, also when empty
            Bytes want = Crypt(r.osslAlg, r.osslMode, true, c.padding, key, iv, plain);
            const size_t need = r.block == 8 && c.need ? (c.length / 8 + c.padding) * 8 : c.need;
            ASSERT_EQ(want.size(), need);
            ASSERT_EQ(f->EncryptInit(h, Param(iv, c.padding)), SAR_OK);
            ULONG len = 0;
            EXPECT_EQ(f->Encrypt(h, plain.data(), (ULONG)plain.size(), nullptr, &len), SAR_OK);
            EXPECT_EQ(len, need);
            Bytes out(need + 8);
            if (need) {
                len = (ULONG)need - 1;
                EXPECT_EQ(f->Encrypt(h, plain.data(), (ULONG)plain.size(), out.data(), &len),
                          SAR_BUFFER_TOO_SMALL);
                EXPECT_EQ(len, need);
            }
            len = (ULONG)out.size();
            ASSERT_EQ(f->Encrypt(h, plain.data(), (ULONG)plain.size(), out.data(), &len), SAR_OK);
            out.resize(len);
            EXPECT_EQ(out, want);
            if (want.empty())
                continue;
            ASSERT_EQ(f->DecryptInit(h, Param(iv, c.padding)), SAR_OK);
            len = 0;
            EXPECT_EQ(f->Decrypt(h, want.data(), (ULONG)want.size(), nullptr, &len), SAR_OK);
            EXPECT_EQ(len, want.size());
            Bytes back(len);
            ASSERT_EQ(f->Decrypt(h, want.data(), (ULONG)want.size(), back.data(), &len), SAR_OK);
            back.resize(len);
            EXPECT_EQ(back, plain);
        }
        EXPECT_EQ(f->CloseHandle(h), SAR_OK);
    }
}

// The library's SM4-ECB path keeps a partial block between updates; a short
// buffer leaves what it keeps as it was.
TEST_P(CipherTest, LibraryEcbPathBuffersPartialBlocks)
{
    const Bytes key = NewKey(16);
    HANDLE h = SetKey(key, kSm4Ecb);
    ASSERT_NE(h, nullptr);
    Bytes data = Pattern(64, 0x44);
    const Bytes want = Crypt(0x400, 0, true, true, key, {}, Bytes(data.begin(), data.begin() + 30));
    ASSERT_EQ(f->EncryptInit(h, Param({}, 1)), SAR_OK);
    Bytes out(64);
    ULONG len = (ULONG)out.size();
    ASSERT_EQ(f->EncryptUpdate(h, data.data(), 10, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 0u) << "10 bytes stay in the buffer";
    len = 15;
    EXPECT_EQ(f->EncryptUpdate(h, data.data() + 10, 20, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(f->EncryptUpdate(h, data.data() + 10, 20, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 16u) << "one block out, 14 bytes kept";
    ULONG last = 16;
    ASSERT_EQ(f->EncryptFinal(h, out.data() + 16, &last), SAR_OK);
    EXPECT_EQ(last, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), want);
    EXPECT_EQ(f->EncryptFinal(h, out.data(), nullptr), SAR_INDATALENERR);
    // The same key for CBC stays on the token's path, which takes no null
    // length either, with the slot service's word for it.
    HANDLE cbc = SetKey(key, kSm4Cbc);
    ASSERT_EQ(f->EncryptInit(cbc, Param(Pattern(16, 1), 1)), SAR_OK);
    EXPECT_EQ(f->EncryptFinal(cbc, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CloseHandle(cbc), SAR_OK);

    // Without padding a partial block cannot be finished, and the one-shot
    // form refuses a tail.
    ASSERT_EQ(f->EncryptInit(h, Param({}, 0)), SAR_OK);
    len = (ULONG)out.size();
    ASSERT_EQ(f->EncryptUpdate(h, data.data(), 20, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    last = 16;
    EXPECT_EQ(f->EncryptFinal(h, out.data(), &last), SAR_INDATALENERR);
    len = (ULONG)out.size();
    EXPECT_EQ(f->Encrypt(h, data.data(), 31, out.data(), &len), SAR_INVALIDPARAMERR);

    const struct {
        ULONG padding;
        const char *what;
    } bad[] = {{2, "padding type 2"}, {0xFFFFFFFF, "padding type -1"}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(f->EncryptInit(h, Param({}, b.padding)), SAR_INVALIDPARAMERR);
        EXPECT_EQ(f->DecryptInit(h, Param({}, b.padding)), SAR_INVALIDPARAMERR);
    }
    BLOCKCIPHERPARAM longIv = Param({}, 0);
    longIv.IVLen = 33;
    EXPECT_EQ(f->DecryptInit(h, longIv), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->Encrypt(h, nullptr, 16, out.data(), &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->EncryptUpdate(h, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CloseHandle(h), SAR_OK);
    EXPECT_EQ(f->EncryptInit(h, Param({}, 0)), SAR_INVALIDHANDLEERR);
}

// A token-path update with a short buffer gets the size and keeps its
// state: the same update again goes on where the operation stood, when
// enciphering and when deciphering.
TEST_P(CipherTest, TokenPathShortUpdateKeepsTheOperation)
{
    const Bytes key = NewKey(16), iv = Pattern(16, 3);
    HANDLE h = SetKey(key, kSm4Cbc);
    ASSERT_NE(h, nullptr);
    Bytes data = Pattern(40, 0x61);
    const Bytes want = Crypt(0x400, 1, true, true, key, iv, data);
    ASSERT_EQ(f->EncryptInit(h, Param(iv, 1)), SAR_OK);
    Bytes out(64);
    ULONG len = 8;
    EXPECT_EQ(f->EncryptUpdate(h, data.data(), 40, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(f->EncryptUpdate(h, data.data(), 40, out.data(), &len), SAR_OK);
    ASSERT_EQ(len, 32u);
    ULONG last = 16;
    ASSERT_EQ(f->EncryptFinal(h, out.data() + 32, &last), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32 + last), want);

    // Deciphering: the padded last block waits for the final.
    Bytes cipher = want, back(64);
    ASSERT_EQ(f->DecryptInit(h, Param(iv, 1)), SAR_OK);
    len = 16;
    EXPECT_EQ(f->DecryptUpdate(h, cipher.data(), 48, back.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(f->DecryptUpdate(h, cipher.data(), 48, back.data(), &len), SAR_OK);
    ASSERT_EQ(len, 32u);
    last = 16;
    ASSERT_EQ(f->DecryptFinal(h, back.data() + 32, &last), SAR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 32 + last), data);
    EXPECT_EQ(f->DecryptFinal(h, back.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_P(CipherTest, MacMatchesOpenSslForEverySplit)
{
    const struct {
        const char *what;
        ULONG algId;
        u32 osslAlg;
        size_t keyLen, block;
    } rows[] = {{"SM4", kSm4Mac, 0x400, 16, 16}, {"3DES-2", kDes2Mac, 0x2, 16, 8}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const Bytes key = NewKey(r.keyLen), iv = Pattern(r.block, 0x70);
        HANDLE h = SetKey(key, r.algId);
        ASSERT_NE(h, nullptr);
        Bytes data = Pattern(48, 0x12);
        const Bytes want = CbcMac(r.osslAlg, key, iv, data);
        BLOCKCIPHERPARAM p = Param(iv, 0);
        for (const auto &splits : kSplits) {
            SCOPED_TRACE(splits.size());
            HANDLE mac = nullptr;
            ASSERT_EQ(f->MacInit(h, &p, &mac), SAR_OK);
            size_t at = 0;
            std::vector<size_t> cuts(splits);
            cuts.push_back(data.size());
            for (size_t cut : cuts) {
                cut = std::min(cut, data.size());
                EXPECT_EQ(f->MacUpdate(mac, data.data() + at, (ULONG)(cut - at)), SAR_OK);
                at = cut;
            }
            Bytes out(32);
            ULONG len = (ULONG)out.size();
            ASSERT_EQ(f->MacFinal(mac, out.data(), &len), SAR_OK);
            out.resize(len);
            EXPECT_EQ(out, want);
            EXPECT_EQ(f->CloseHandle(mac), SAR_OK);
        }
        // The one-shot form: the block size first, a short buffer, the MAC.
        HANDLE mac = nullptr;
        ASSERT_EQ(f->MacInit(h, &p, &mac), SAR_OK);
        ULONG len = 0;
        EXPECT_EQ(f->Mac(mac, data.data(), (ULONG)data.size(), nullptr, &len), SAR_OK);
        EXPECT_EQ(len, r.block);
        Bytes out(r.block);
        ASSERT_EQ(f->Mac(mac, data.data(), (ULONG)data.size(), out.data(), &len), SAR_OK);
        EXPECT_EQ(out, want);
        ASSERT_EQ(f->MacInit(h, &p, &mac), SAR_OK);
        len = (ULONG)r.block - 1;
        EXPECT_EQ(f->Mac(mac, data.data(), (ULONG)data.size(), out.data(), &len),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, r.block);
        // Closing the key takes its MAC handles with it.
        ASSERT_EQ(f->CloseHandle(h), SAR_OK);
        EXPECT_EQ(f->MacUpdate(mac, data.data(), 16), SAR_INVALIDHANDLEERR);
    }
}

// A key made for CBC computes MACs on a FAT token; a GM token takes only
// keys made for MACs.
TEST_P(CipherTest, MacWithACipherKeyOnlyOnTheFatModel)
{
    const Bytes key = NewKey(16), iv = Pattern(16, 0x55);
    HANDLE h = SetKey(key, kSm4Cbc);
    ASSERT_NE(h, nullptr);
    BLOCKCIPHERPARAM p = Param(iv, 0);
    HANDLE mac = nullptr;
    EXPECT_EQ(f->MacInit(h, nullptr, &mac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->MacInit(h, &p, nullptr), SAR_INVALIDPARAMERR);
    if (GetParam().model == kGm) {
        EXPECT_EQ(f->MacInit(h, &p, &mac), SAR_NOTSUPPORTYETERR);
        return;
    }
    ASSERT_EQ(f->MacInit(h, &p, &mac), SAR_OK);
    Bytes data = Pattern(32, 0x33), out(16);
    ULONG len = (ULONG)out.size();
    ASSERT_EQ(f->Mac(mac, data.data(), (ULONG)data.size(), out.data(), &len), SAR_OK);
    EXPECT_EQ(out, CbcMac(0x400, key, iv, data));
}

INSTANTIATE_TEST_SUITE_P(Models, CipherTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
