// The display-signing variants of the FAT platform code, with the UI
// switched off so that the key's button is polled directly: the commands the
// card gets (the names command byte for byte), where the data is cut at
// display separators, the worker that waits for the button while the caller
// joins it; and the stricter software verifications against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fat_variants.h"
#include "ko/hash.h"
#include "ko/slot.h"

namespace {

using Bytes = std::vector<u8>;

// The first operand is taken by value, so the caller's vector stays as it was and calls can be
// chained to build a command piece by piece.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A key that signs through entry 1: every command is kept; a sign part of
// type failType answers failCode; the button wait answers "busy" busyPolls
// times (each after waitMs) and then the signature.
struct Key {
    // Commands are copied, because the sender's buffer need not outlive the call. Refused commands
    // and button waits are kept as well, so the size counts every attempt.
    std::vector<Bytes> sent;
    u8 failType = 0;
    u32 failCode = 0;
    int busyPolls = 0;
    int waitMs = 0;
    Bytes signature = Bytes(64, 0x5C);
    int resets = 0;
};
// Global because the hooks are plain functions without a context argument. Tests assign a fresh
// Key() before each run and read it after the signing call has returned; there is no lock around
// it.
Key g_key;

bool IsWait(const u8 *apdu, u32 len)
{
    return len == 8 && apdu[0] == 0xFF && apdu[1] == 0xFF && apdu[2] == 0xFF && apdu[3] == 0xFF;
}

// Stands in for the card. The command is recorded before it is answered, so one that fails still
// shows in sent. A command that is neither a wait nor a sign part succeeds and leaves the response
// length untouched.
u32 KeySend(u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    g_key.sent.emplace_back(apdu, apdu + len);
    auto answer = [&](const Bytes &a) {
        if (resp && respLen) {
            // An empty vector may have a null data pointer, which must not go to memcpy even for
            // zero bytes.
            if (!a.empty())
                std::memcpy(resp, a.data(), a.size());
            *respLen = static_cast<u32>(a.size());
        }
        return 0u;
    };
    if (IsWait(apdu, len)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_key.waitMs));
        // With busyPolls at 2 the first two waits are busy and the third returns the signature.
        // The counter then goes below zero, so later waits keep succeeding.
        if (g_key.busyPolls-- > 0)
            return KO_R_CARD_BUSY_TIMEOUT;
        return answer(g_key.signature);
    }
    if (len > 2 && apdu[1] == 0x38) {
        // The refusal is tested first, so a failing last part returns its code instead of the
        // signature. With failType left at 0 the part types used here, 1, 4, 5 and 6, are not
        // affected.
        if (apdu[2] == g_key.failType)
            return g_key.failCode;
        // Types 1 (a single part) and 6 (the last of several) end the data and bring the
        // signature. The other parts get an empty answer.
        return answer(apdu[2] == 6 || apdu[2] == 1 ? g_key.signature : Bytes{});
    }
    return 0;
}

u32 UiCfg(u32, u32, u32 *countdown, u32 *closable)
{
    *countdown = 30;
    *closable = 1;
    return 0;
}

u32 CountReset(u32, tagBlkUiParam *)
{
    ++g_key.resets;
    return 0;
}

// Has static storage because TestPlatCfg hands out its address; SetUp clears it for each test.
BlkPlatCfgTag g_cfg;
u32 TestPlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = &g_cfg;
    return 0;
}

// The sign commands of a run: part type and the bytes after the header.
struct Part {
    u8 type;
    Bytes body;
};
std::vector<Part> SignParts()
{
    std::vector<Part> out;
    for (const Bytes &a : g_key.sent) {
        // The header is seven bytes: four command bytes, a zero and a two-byte length. The size
        // check also keeps begin() + 7 inside the vector.
        if (a.size() >= 7 && a[1] == 0x38)
            out.push_back({a[2], Bytes(a.begin() + 7, a.end())});
    }
    return out;
}

class FatSignVariants : public ::testing::Test {
protected:
    FatHookTable table;
    BlkSignDataTag sd;
    // Kept in the fixture because sd holds a bare pointer into it while the signing call runs.
    Bytes data;
    void SetUp() override
    {
        // Starting from a copy of the standard table keeps the real entries, so that just the ones
        // replaced below are under the test's control.
        std::memcpy(&table, PlatformFatHooksStd(), sizeof table);
        table.pfnSendSecureApdu = KeySend;
        table.pfnGetUiConfig = UiCfg;
        table.pfnGetDevInfo = nullptr;
        table.pfnResetPressState = CountReset;
        CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
        std::memset(&g_cfg, 0, sizeof g_cfg);
        PlatformCfgHooksTag root = {sizeof root, TestPlatCfg, nullptr, nullptr, nullptr};
        SlotSetPlatformCfgHooks(&root);
        UiMidwareInit(1, 0, nullptr); // no windows: the button is polled directly
        g_key = Key();
        std::memset(&sd, 0, sizeof sd);
        sd.m_u4DataType = 2;
        sd.m_u4HashAlgId = KO_HASH_SHA256;
        // This value marks data of which the host has hashed nothing. The names test sets a real
        // count instead and then gives a host hash length too.
        sd.m_u4HashedCount = 0xFFFFFFFFu;
        sd.m_u4ValueLen = 3;
        std::memcpy(sd.m_au1Value, "\x01\x02\x03", 3);
        std::strcpy(sd.m_szDisplay, "Amount: 100");
    }
    // The UI mode and the hooks are process-wide, so they are put back for the next test. The hook
    // table has to be taken out here because it is a member and goes away with the fixture.
    void TearDown() override
    {
        UiMidwareInit(0, 0, nullptr);
        UiMidwareFinal();
        CosSetFatHooks(nullptr);
    }
    void Data(Bytes d)
    {
        // The pointer and length must be set after the move, since the assignment can replace the
        // storage. Data changed later has to go through here again, or sd would point at the old
        // buffer.
        data = std::move(d);
        sd.m_pu1Data = data.data();
        sd.m_u4DataLen = static_cast<u32>(data.size());
    }
    // There is no bounds check: at + n must not exceed the size of data.
    Bytes Slice(u32 at, u32 n) const { return Bytes(data.begin() + at, data.begin() + at + n); }
};

// Text with the two display-name markers from offset at on.
Bytes NamedData(u32 total, u32 at)
{
    Bytes d(total);
    // The pattern repeats every 26 bytes. A chunk of 1984 bytes is not a multiple of that, so a
    // chunk taken from its neighbour's place does not compare equal.
    for (u32 i = 0; i < total; ++i)
        d[i] = static_cast<u8>('a' + i % 26);
    // The markers take 39 bytes, so at + 39 must fit in total. The signer takes everything from
    // the first marker to the end of the data as names, filler included.
    const std::string names = "_field_DispNameCNs=x;_field_dispNames=y";
    std::memcpy(d.data() + at, names.data(), names.size());
    return d;
}

TEST_F(FatSignVariants, NamesGoFirstWithTheFirstDataBytes)
{
    // With Za, 32 bytes less are taken: 864 + 32 = 896, again a multiple of 64. In the host-hashed
    // row the names are 3000 - 2500 = 500 bytes, leaving 1917 - 500 = 1417, and 1408 is 22 * 64;
    // the Za flag takes nothing off there.
    struct Case {
        const char *what;
        u8 keyAlg;
        u32 za, hashed, total, namesAt;
        u32 first; // data bytes in the names command
    } cases[] = {
        // 1917 - 1000 names = 917, down to a multiple of 64.
        {"rsa", 0, 0, 0xFFFFFFFFu, 5000, 4000, 896},
        {"sm2 with Za", 1, 1, 0xFFFFFFFFu, 5000, 4000, 864},
        {"host hashed 128 bytes", 1, 1, 128, 3000, 2500, 1408},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_key = Key();
        Data(NamedData(c.total, c.namesAt));
        sd.m_u4ZaFlag = c.za;
        sd.m_u4HashedCount = c.hashed;
        sd.m_u4HostHashLen = c.hashed == 0xFFFFFFFFu ? 0 : 32;
        u8 sig[256];
        u32 len = sizeof sig;
        ASSERT_EQ(PlatformFatSign2GNames(1, 0x0A01, c.keyAlg, 2, &sd, sig, &len), 0u);
        EXPECT_EQ(Bytes(sig, sig + len), g_key.signature);
        const std::vector<Part> parts = SignParts();
        ASSERT_GE(parts.size(), 2u);
        const Bytes names = Slice(c.namesAt, c.total - c.namesAt);
        // The names go under tag B1 with a two-byte length, before the key's id 0x0A01 (C0), the
        // value set in SetUp (C1) and the first data bytes (C2).
        Bytes body =
            Cat({0xB1, static_cast<u8>(names.size() >> 8), static_cast<u8>(names.size())}, names);
        body = Cat(body, {0xC0, 0x02, 0x0A, 0x01, 0xC1, 0x03, 0x01, 0x02, 0x03, 0xC2});
        if (c.hashed == 0xFFFFFFFFu) {
            body = Cat(body, {static_cast<u8>(c.first >> 8), static_cast<u8>(c.first)});
        } else {
            // Host-hashed data is preceded by five bytes: the hashed count 128 as a big-endian
            // word, then the host hash length 32. The C2 length includes them, so 1408 becomes
            // 1413.
            const u32 n = c.first + 5;
            body = Cat(body, {static_cast<u8>(n >> 8), static_cast<u8>(n), 0, 0, 0, 0x80, 32});
        }
        body = Cat(body, Slice(0, c.first));
        // Taken from sent rather than from the sign parts, which shows that no other command goes
        // out before the names.
        const Bytes &cmd = g_key.sent[0];
        EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 7),
                  (Bytes{0x80, 0x38, 0x04, 0x02, 0x00, static_cast<u8>(body.size() >> 8),
                         static_cast<u8>(body.size())}));
        EXPECT_EQ(parts[0].body, body);
        // Then chunks of 2048 - 64 bytes and the rest.
        u32 at = c.first;
        // For the rsa row 5000 - 896 = 4104 bytes are left: two chunks of 1984, at 896 and 2880,
        // and a last part of 136. The host-hashed row has 1592 left, so this loop does not run.
        // The last part reaches the end of the data, so the names are sent a second time as data.
        for (size_t i = 1; i + 1 < parts.size(); ++i) {
            EXPECT_EQ(parts[i].type, 5);
            EXPECT_EQ(parts[i].body, Slice(at, 1984));
            at += 1984;
        }
        EXPECT_EQ(parts.back().type, 6);
        EXPECT_EQ(parts.back().body, Slice(at, c.total - at));
    }
}

TEST_F(FatSignVariants, NamesRefusalsAndShortData)
{
    u8 sig[256];
    u32 len = sizeof sig;
    // Short data goes as the standard hook sends it: one part.
    Data(Bytes(1920, 'x'));
    // 1920 bytes still fit in a single part of type 1, and for such data the missing name markers
    // are no error.
    ASSERT_EQ(PlatformFatSign2GNames(1, 0x0A01, 0, 0, &sd, sig, &len), 0u);
    ASSERT_EQ(SignParts().size(), 1u);
    EXPECT_EQ(SignParts()[0].type, 1);

    // The first two rows fail before a command is sent; in the second, 3000 bytes of names exceed
    // the 1917 available. When the key refuses, its own code is replaced by 0xE060300E and sending
    // stops at the refused command, hence the counts 1 and 2.
    struct Case {
        const char *what;
        Bytes data;
        u8 failType;
        u32 failCode, rv;
        size_t sent;
    } cases[] = {
        {"one marker only",
         Cat(Bytes(3000, 'x'),
             {'_', 'f', 'i', 'e', 'l', 'd', '_', 'd', 'i', 's', 'p', 'N', 'a', 'm', 'e', 's'}),
         0, 0, 0xE060300Eu, 0},
        {"names leave no room", NamedData(4000, 1000), 0, 0, 0xE060300Eu, 0},
        {"the key refuses the names", NamedData(3000, 2500), 4, 0xE0616FEBu, 0xE060300Eu, 1},
        {"the key refuses a part", NamedData(5000, 4000), 5, 0xE0616FEBu, 0xE060300Eu, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_key = Key();
        g_key.failType = c.failType;
        g_key.failCode = c.failCode;
        Data(c.data);
        // len is both the room offered and the length returned, so it is set again before each
        // call.
        len = sizeof sig;
        EXPECT_EQ(PlatformFatSign2GNames(1, 0x0A01, 0, 0, &sd, sig, &len), c.rv);
        EXPECT_EQ(g_key.sent.size(), c.sent);
    }

    // The key waits for its button after the last part: the signature is
    // the wait's answer.
    g_key = Key();
    // Unlike the refusal codes above, this one starts the wait for the button. The names leave
    // 1408 bytes for the first command and the other 1592 go in the last part, which gets this
    // answer; two busy polls follow and the third wait succeeds.
    g_key.failType = 6;
    g_key.failCode = 0xE061908Cu;
    g_key.busyPolls = 2;
    Data(NamedData(3000, 2500));
    len = sizeof sig;
    ASSERT_EQ(PlatformFatSign2GNames(1, 0x0A01, 0, 0, &sd, sig, &len), 0u);
    EXPECT_EQ(Bytes(sig, sig + len), g_key.signature);
    EXPECT_TRUE(IsWait(g_key.sent.back().data(), static_cast<u32>(g_key.sent.back().size())));
}

// Data with display separators at chosen places.
Bytes Separated(u32 size, std::initializer_list<u32> at)
{
    // The filler contains no separator characters, so cuts can come from the chosen offsets alone.
    // Each offset needs three bytes before the end.
    Bytes d(size, 'x');
    for (u32 a : at)
        std::memcpy(d.data() + a, "~|~", 3);
    return d;
}

TEST(FatSignSplit, PartsEndAtDisplaySeparators)
{
    using fat::SignPart;
    // A cut is the last separator in the window rounded down to a multiple of 64. In the long row
    // the first window of 1920 bytes ends with the separator at 1750, so the cut is 27 * 64 =
    // 1728. The next window reaches 1728 + 1984 = 3712; its last separator, 3250, gives 3200. The
    // window after that passes the end of the data, and 4750 gives 4736, leaving 264 bytes.
    struct Case {
        const char *what;
        Bytes data;
        std::vector<SignPart> parts;
        u32 rv;
    } cases[] = {
        {"below 1920: first and last",
         Separated(1700, {100, 1000}),
         {{4, 0, 960}, {6, 960, 740}},
         0},
        {"below 1920 with one separator", Separated(1700, {1000}), {}, 0xE060300Eu},
        {"long: first, middle, end window, last",
         Separated(5000, {250, 750, 1250, 1750, 2250, 2750, 3250, 3750, 4250, 4750}),
         {{4, 0, 1728}, {5, 1728, 1472}, {5, 3200, 1536}, {6, 4736, 264}},
         0},
        {"the first window takes it all: the last part only asks for the signature",
         Separated(1920, {10}),
         {{4, 0, 1920}, {6, 1920, 0}},
         0},
        {"a window without separators stops the plan",
         Separated(5000, {250, 750}),
         {{4, 0, 704}, {5, 704, 1984}},
         0xE060300Eu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A bogus entry is put in first, so the plan must clear the list itself, even in the row
        // that fails with no parts.
        std::vector<SignPart> parts = {{9, 9, 9}};
        EXPECT_EQ(fat::fatSign2GSplitPlan(c.data.data(), static_cast<u32>(c.data.size()), &parts),
                  c.rv);
        ASSERT_EQ(parts.size(), c.parts.size());
        u32 covered = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].type, c.parts[i].type) << i;
            EXPECT_EQ(parts[i].at, c.parts[i].at) << i;
            EXPECT_EQ(parts[i].len, c.parts[i].len) << i;
            // Each part must start where the one before it ended, which rules out gaps and
            // overlaps. A failed plan keeps the parts found so far, so the total is compared with
            // the data size for successful plans only.
            EXPECT_EQ(parts[i].at, covered) << i;
            covered += parts[i].len;
        }
        if (c.rv == 0) {
            EXPECT_EQ(covered, c.data.size());
        }
    }
}

TEST_F(FatSignVariants, SplitWithoutTheBuildSendsTheStandardParts)
{
    // No card answers the build probe here: the data is not cut.
    Data(Separated(5000, {250, 750, 1250, 1750, 2250, 2750, 3250, 3750, 4250, 4750}));
    u8 sig[256];
    u32 len = sizeof sig;
    ASSERT_EQ(PlatformFatSign2GSplit(1, 0x0A01, 0, 0, &sd, sig, &len), 0u);
    const std::vector<Part> parts = SignParts();
    // Cutting this data at its separators would give four parts, as in the split table. Three
    // parts of 1920, 1984 and 1096 bytes show that the standard sizes were used.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].body, Slice(1920, 1984));
    EXPECT_EQ(parts[2].body, Slice(3904, 1096));
}

TEST_F(FatSignVariants, WorkerWaitsForTheButtonWhileTheCallerJoins)
{
    Data(Bytes(100, 'x'));
    // Longer than the runtime's join allows a thread before cancelling it.
    g_key.failType = 1;
    g_key.failCode = 0xE0619088u;
    // Eight busy polls and the final successful one each take 500 ms, about 4.5 seconds in total.
    g_key.busyPolls = 8;
    g_key.waitMs = 500;
    u8 sig[256];
    u32 len = sizeof sig;
    ASSERT_EQ(PlatformFatSign2GWorker(1, 0x0A01, 0, 0, &sd, sig, &len), 0u);
    EXPECT_EQ(Bytes(sig, sig + len), g_key.signature);
    EXPECT_EQ(g_key.resets, 1);

    // The button wait needs both data type 2 and the code 0xE0619088. With data type 1 that same
    // code is returned to the caller unchanged, while another refusal becomes 0xE060300E. The last
    // row signs after the wait, but 64 bytes do not fit in 16.
    struct Case {
        const char *what;
        u32 dataType, failCode, room, rv;
        bool waited;
    } cases[] = {
        {"signed at once", 2, 0, 256, 0, false},
        {"other data waits for nothing", 1, 0xE0619088u, 256, 0xE0619088u, false},
        {"the key refuses", 2, 0xE0616FEBu, 256, 0xE060300Eu, false},
        {"signature larger than the caller's room", 2, 0xE0619088u, 16, 0xE0600005u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_key = Key();
        // A failType of 0 matches no part sent here, so the key signs on the first command.
        g_key.failType = c.failCode ? 1 : 0;
        g_key.failCode = c.failCode;
        sd.m_u4DataType = c.dataType;
        len = c.room;
        EXPECT_EQ(PlatformFatSign2GWorker(1, 0x0A01, 0, 0, &sd, sig, &len), c.rv);
        bool waited = false;
        for (const Bytes &a : g_key.sent)
            waited = waited || IsWait(a.data(), static_cast<u32>(a.size()));
        EXPECT_EQ(waited, c.waited);
    }
    // Without its UI-configuration entry the window still shows.
    table.pfnGetUiConfig = nullptr;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    sd.m_u4DataType = 2;
    g_key = Key();
    len = sizeof sig;
    EXPECT_EQ(PlatformFatSign2GWorker(1, 0x0A01, 0, 0, &sd, sig, &len), 0u);
    // The worker's entry point checks its argument itself and reports a null one with its own
    // code.
    EXPECT_EQ(fatSign2GWorkerMain(nullptr), 0xE0603FFFu);
}

// ---- Software verifications ----

BlkAsymKeyTag RsaPublic(EVP_PKEY *k)
{
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    // Starting from null makes OpenSSL allocate the numbers, which this function then owns and
    // must free.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    pub.m_u4AlgId = KO_ASYM_RSA;
    pub.m_u4ModLen = static_cast<u32>(BN_num_bytes(n));
    pub.m_u4ELen = static_cast<u32>(BN_num_bytes(e));
    BN_bn2bin(n, pub.m_u1N);
    BN_bn2bin(e, pub.m_u1E);
    BN_free(n);
    BN_free(e);
    return pub;
}

// The raw private-key operation over a block.
Bytes RsaRaw(EVP_PKEY *k, const Bytes &block)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(c);
    // Without padding the block has to be exactly as long as the modulus and smaller in value. The
    // callers' blocks begin with a zero byte, which ensures the second.
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    size_t n = 0;
    // The first call, with a null output, just asks for the size.
    EVP_PKEY_sign(c, nullptr, &n, block.data(), block.size());
    Bytes out(n);
    EVP_PKEY_sign(c, out.data(), &n, block.data(), block.size());
    EVP_PKEY_CTX_free(c);
    out.resize(n);
    return out;
}

Bytes Digest(const EVP_MD *md, const Bytes &in)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

BlkSignDataTag SignData(u32 hash, const Bytes &data)
{
    BlkSignDataTag sd;
    std::memset(&sd, 0, sizeof sd);
    sd.m_u4HashAlgId = hash;
    sd.m_u4HashedCount = 0xFFFFFFFFu;
    // The result points into data, so the vector passed in must outlive it; a temporary would
    // leave the pointer dangling.
    sd.m_pu1Data = data.data();
    sd.m_u4DataLen = static_cast<u32>(data.size());
    return sd;
}

const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST(FatVerifyVariants, RsaBlockOfType9)
{
    EVP_PKEY *k = EVP_RSA_gen(1024);
    ASSERT_NE(k, nullptr);
    const BlkAsymKeyTag pub = RsaPublic(k);
    const Bytes data = {'p', 'a', 'y', ' ', '1', '0', '0'};
    const BlkSignDataTag sd = SignData(KO_HASH_SHA256, data);
    auto Block = [&](u8 type, const Bytes &payload) {
        Bytes b = {0x00, type};
        // The padding length follows from the payload. With a 128-byte modulus and the 51-byte
        // payload (19 prefix bytes and 32 digest bytes) the resize gives 76 bytes, two of header
        // and 74 of 0xFF. The zero separator and the payload bring it back to 128.
        b.resize(pub.m_u4ModLen - payload.size() - 1, 0xFF);
        b.push_back(0x00);
        return Cat(b, payload);
    };
    const Bytes info = Cat(kSha256Info, Digest(EVP_sha256(), data));
    const Bytes other = Cat(kSha256Info, Digest(EVP_sha256(), Bytes{'x'}));
    // Each failing row changes one property of the good block: its type, the digest or the prefix.
    // The signature itself is a correct private-key operation, so the refusal must come from
    // checking the recovered block.
    struct Case {
        const char *what;
        Bytes signature;
        bool ok;
    } cases[] = {
        {"type 9 over the DigestInfo", RsaRaw(k, Block(0x09, info)), true},
        {"type 1 block", RsaRaw(k, Block(0x01, info)), false},
        {"other digest", RsaRaw(k, Block(0x09, other)), false},
        {"bare digest", RsaRaw(k, Block(0x09, Digest(EVP_sha256(), data))), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 rv = PlatformFatVerifyRsaType9(0, &pub, &sd, c.signature.data(),
                                                 static_cast<u32>(c.signature.size()));
        if (c.ok)
            EXPECT_EQ(rv, 0u);
        else
            EXPECT_NE(rv, 0u);
    }
    const Bytes good = RsaRaw(k, Block(0x09, info));
    // One byte less than the modulus length is refused, with the same code as a wrong digest.
    EXPECT_EQ(PlatformFatVerifyRsaType9(0, &pub, &sd, good.data(), 127), 0xE0600006u);
    EXPECT_EQ(PlatformFatVerifyRsaType9(0, &pub, &sd, RsaRaw(k, Block(0x09, other)).data(), 128),
              0xE0600006u);
    EVP_PKEY_free(k);
}

// SM2 over a 32-byte value as it is (no Za, no hash): r || s.
Bytes Sm2SignValue(EVP_PKEY *k, const Bytes &e)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(c);
    size_t n = 0;
    // The size reported here is an upper bound. The DER form varies in length, so the second call
    // updates n and the parser below is given that value.
    EVP_PKEY_sign(c, nullptr, &n, e.data(), e.size());
    Bytes der(n);
    EVP_PKEY_sign(c, der.data(), &n, e.data(), e.size());
    EVP_PKEY_CTX_free(c);
    const u8 *p = der.data();
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    Bytes out(64);
    // r and s can have leading zero bytes, so both are padded to 32 to keep s at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
    ECDSA_SIG_free(s);
    return out;
}

TEST(FatVerifyVariants, Sm2OverTwoBlocks)
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(k, nullptr);
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    u8 point[65];
    size_t pointLen = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen);
    pub.m_u4AlgId = KO_ASYM_SM2;
    pub.m_u4ModLen = 32;
    // The point is one format byte followed by X and Y, 32 bytes each, so Y starts at offset 33.
    std::memcpy(pub.m_u1Sm2X, point + 1, 32);
    std::memcpy(pub.m_u1Sm2Y, point + 33, 32);
    const Bytes data = {'p', 'a', 'y', ' ', '2', '0', '0'};
    const Bytes sm3Head = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0x00, 0x30, 0x38, 0x30, 0x0C, 0x06, 0x08,
                           0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x28};
    const Bytes shaHead = {0x00, 0x09, 0xFF, 0xFF, 0x00, 0x30, 0x39, 0x30, 0x0D, 0x06, 0x09, 0x60,
                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x28};
    // The 32-byte digest is spread over two 32-byte blocks: a 24-byte head with the first 8 digest
    // bytes, then 8 fixed bytes with the other 24. Each block is signed separately, giving 2 * 64
    // = 128 bytes.
    auto Sign = [&](const Bytes &head, const EVP_MD *md) {
        const Bytes d = Digest(md, data);
        const Bytes b1 = Cat(head, Bytes(d.begin(), d.begin() + 8));
        const Bytes b2 =
            Cat({0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, Bytes(d.begin() + 8, d.end()));
        return Cat(Sm2SignValue(k, b1), Sm2SignValue(k, b2));
    };
    const Bytes sigSm3 = Sign(sm3Head, EVP_sm3()), sigSha = Sign(shaHead, EVP_sha256());
    Bytes tampered = sigSm3;
    // Byte 100 lies in the second signature, in its s. The first signature stays valid, so the row
    // fails only if the second one is checked too.
    tampered[100] ^= 1;
    // The single-signature row is refused for its length and the sha-1 row for its algorithm, each
    // with a fixed code. The two rows with wrong contents accept whichever failure code comes
    // back.
    struct Case {
        const char *what;
        u32 hash;
        Bytes signature;
        u32 rv; // 1: any failure
    } cases[] = {
        {"sm3", KO_HASH_SM3, sigSm3, 0},
        {"sha-256", KO_HASH_SHA256, sigSha, 0},
        {"second half altered", KO_HASH_SM3, tampered, 1},
        {"blocks of the other hash", KO_HASH_SHA256, sigSm3, 1},
        {"a single signature", KO_HASH_SM3, Bytes(sigSm3.begin(), sigSm3.begin() + 64),
         0xE0600006u},
        {"sha-1", 0x80000002u, sigSm3, 0xE0603001u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const BlkSignDataTag sd = SignData(c.hash, data);
        const u32 rv = PlatformFatVerifySm2Double(0, &pub, &sd, c.signature.data(),
                                                  static_cast<u32>(c.signature.size()));
        if (c.rv == 1)
            EXPECT_NE(rv, 0u);
        else
            EXPECT_EQ(rv, c.rv);
    }
    EVP_PKEY_free(k);

    // An RSA key is verified as the standard hook does.
    EVP_PKEY *r = EVP_RSA_gen(1024);
    const BlkAsymKeyTag rsa = RsaPublic(r);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    // OpenSSL's default for RSA here is PKCS #1 v1.5 padding, a type 1 block, which the type 9
    // verification above refuses.
    EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, r);
    size_t n = 128;
    Bytes sig(n);
    EVP_DigestSign(m, sig.data(), &n, data.data(), data.size());
    EVP_MD_CTX_free(m);
    const BlkSignDataTag sd = SignData(KO_HASH_SHA256, data);
    EXPECT_EQ(PlatformFatVerifySm2Double(0, &rsa, &sd, sig.data(), 128), 0u);
    // Half the modulus length is refused, so for an RSA key the signature length is checked
    // against the key as well.
    EXPECT_EQ(PlatformFatVerifySm2Double(0, &rsa, &sd, sig.data(), 64), 0xE0600006u);
    EVP_PKEY_free(r);
}

} // namespace
