// The FAT hook builders: the exact APDU bytes against OpenSSL as the oracle,
// the challenge's Le steps, the small tables, the key's press states and the
// UI configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "fat_confirm.h"
#include "fat_hooks.h"

namespace {

using Bytes = std::vector<u8>;

// Each entry is a full copy of one command, so tests can check the number, order and bytes of the
// sends after the caller's APDU buffer is gone. SetUp empties it, and tests that send in several
// rounds clear it themselves.
std::vector<Bytes> g_sent; // APDUs sent through entry 1
// FixedChallenge serves the first bytes of this buffer on each call and never advances. The size
// therefore matters: a test that shrinks it to 8 bytes also proves that the code under test asks
// for no more than 8.
Bytes g_challenge;         // what entry 3 answers

// Stands in for the card: it records the command and answers challenge commands with a pattern
// that depends on how many commands have been sent. The bytes are count * 16 + i, so the first
// answer starts with 16 and the second with 32, which shows which answer ended up where. Any other
// command gets success with a length of 0.
u32 CaptureSend(u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    g_sent.emplace_back(apdu, apdu + len);
    // A challenge asks for Le bytes (extended: 00 Le1 Le2).
    u32 le = 0;
    // In the short form a Le byte of 0 means 256, as ISO 7816-4 defines it. The seven-byte form
    // carries two length bytes, high byte first: 08 00 gives 2048.
    if (len == 5 && apdu[1] == 0x84)
        le = apdu[4] ? apdu[4] : 256;
    else if (len == 7 && apdu[1] == 0x84)
        le = u32(apdu[5]) << 8 | apdu[6];
    if (resp && respLen) {
        // On entry *respLen is the room in resp, and the copy stops there. Afterwards it is
        // overwritten with the answer length.
        for (u32 i = 0; i < le && i < *respLen; ++i)
            resp[i] = static_cast<u8>(g_sent.size() * 16 + i);
        *respLen = le;
    }
    return 0;
}

u32 FixedChallenge(u32, u32, u8 *out, u32 n)
{
    // Asking for more than the test provided fails before out is touched, so a builder that
    // requests too much shows up as an error rather than as stray bytes.
    if (n > g_challenge.size())
        return 0xE0600004u;
    std::memcpy(out, g_challenge.data(), n);
    return 0;
}

// Brings a PIN to the 16 bytes that serve as a two-key triple DES or SM4 key. Shorter PINs are
// filled with zeros and longer ones are cut; out must have room for 16 bytes whatever the input
// length.
u32 PaddedPin(u32, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    std::memset(out, 0, 16);
    std::memcpy(out, pin, len < 16 ? len : 16);
    *outLen = 16;
    return 0;
}

BlkPlatCfgTag g_cfg;
u32 TestPlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = &g_cfg;
    return 0;
}
// Succeeds but hands back no record, which lets a test tell a missing record from a missing hook.
u32 NoPlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = nullptr;
    return 0;
}

// One ECB pass over whole blocks through OpenSSL, independent of the code under test. enc = false
// decrypts. The input length must be a multiple of the cipher's block size, and the result has the
// same length as the input.
Bytes Ecb(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &in, bool enc = true)
{
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, enc ? 1 : 0);
    // Without this OpenSSL would append a full padding block when encrypting, so 16 bytes would
    // become 24 under DES, and decryption would try to strip padding that was never added.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}
Bytes Tdes(const Bytes &key16, const Bytes &in) { return Ecb(EVP_des_ede_ecb(), key16, in); }
// Single DES as three equal keys.
Bytes Des(const Bytes &k8, const Bytes &in, bool enc = true)
{
    Bytes k(k8);
    k.insert(k.end(), k8.begin(), k8.end());
    k.insert(k.end(), k8.begin(), k8.end());
    return Ecb(EVP_des_ede3_ecb(), k, in, enc);
}
// ISO/IEC 9797-1 MAC algorithm 3, padding method 2, first 4 bytes.
Bytes RetailMac(const Bytes &key16, const Bytes &iv, Bytes data)
{
    const Bytes k1(key16.begin(), key16.begin() + 8), k2(key16.begin() + 8, key16.end());
    // The 0x80 byte is added even when the data already fills whole blocks. The 16-byte encrypted
    // PIN thus grows to 17 bytes and then to 24, giving three chained blocks.
    data.push_back(0x80);
    while (data.size() % 8)
        data.push_back(0);
    Bytes h(iv);
    for (size_t at = 0; at < data.size(); at += 8) {
        for (int i = 0; i < 8; ++i)
            h[i] ^= data[at + i];
        h = Des(k1, h);
    }
    // Only the end of the chain uses the second key half: decrypt with k2, then encrypt again with
    // k1. All earlier blocks use single DES under k1.
    h = Des(k1, Des(k2, h, false));
    return Bytes(h.begin(), h.begin() + 4);
}

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starts from the standard hook table and replaces the send, challenge and PIN conversion entries,
// so the builders run without a card and give repeatable bytes. A test that changes an entry
// registers the table again with CosSetFatHooks before relying on it.
class FatHooks : public ::testing::Test {
protected:
    FatHookTable table;
    void SetUp() override
    {
        std::memcpy(&table, PlatformFatHooksStd(), sizeof table);
        table.pfnSendSecureApdu = CaptureSend;
        table.pfnGetChallenge = FixedChallenge;
        table.pfnConvertPin = PaddedPin;
        CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
        g_sent.clear();
        g_challenge.clear();
        // Sixteen distinct bytes, A0, A3, A6 up to CD, so a builder that takes the wrong half of
        // the challenge or swaps bytes cannot pass by accident.
        for (int i = 0; i < 16; ++i)
            g_challenge.push_back(static_cast<u8>(0xA0 + i * 3));
        std::memset(&g_cfg, 0, sizeof g_cfg);
        PlatformCfgHooksTag root = {sizeof root, TestPlatCfg, nullptr, nullptr, nullptr};
        SlotSetPlatformCfgHooks(&root);
    }
    // The table is a member of the fixture and ends with it, so the registration is dropped here.
    void TearDown() override { CosSetFatHooks(nullptr); }
};

TEST_F(FatHooks, ChallengeSteps)
{
    // Puts the real challenge hook back in place of FixedChallenge; its commands then reach
    // CaptureSend, where the Le values can be read.
    table.pfnGetChallenge = PlatformFatGetChallenge;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    struct Case {
        u32 n;
        // Expected Le of each command in order. Blocks of 2048 come first, then blocks of 32, and
        // the rest is rounded up to 8, 16 or 32. For 2100 bytes: 2048 leaves 52, 32 leaves 20, and
        // 20 is fetched with another 32.
        std::vector<u32> le;
    } cases[] = {
        {20, {32}}, {8, {8}},   {1, {8}},      {9, {16}},      {16, {16}},
        {17, {32}}, {32, {32}}, {33, {32, 8}}, {2048, {2048}}, {2100, {2048, 32, 32}},
    };
    for (const Case &c : cases) {
        g_sent.clear();
        // Exactly n bytes, though the card may deliver more: for n = 20 the answer has 32 bytes
        // and the surplus must not reach this buffer.
        Bytes out(c.n);
        ASSERT_EQ(PlatformFatGetChallenge(1, 1, out.data(), c.n), 0u) << c.n;
        ASSERT_EQ(g_sent.size(), c.le.size()) << c.n;
        for (size_t i = 0; i < c.le.size(); ++i) {
            const Bytes &a = g_sent[i];
            // 2048 does not fit in one Le byte, so this step uses the extended form, with 2048
            // written as 08 00 after a zero byte.
            if (c.le[i] == 2048)
                EXPECT_EQ(a, (Bytes{0x00, 0x84, 0x00, 0x00, 0x00, 0x08, 0x00}));
            else
                EXPECT_EQ(a, (Bytes{0x00, 0x84, 0x00, 0x00, static_cast<u8>(c.le[i])}));
        }
        EXPECT_EQ(out[0], 16) << c.n; // the first answer's first byte
    }
    EXPECT_EQ(PlatformFatGetChallenge(1, 1, nullptr, 0), KO_R_SLOT_BAD_ARG);
}

TEST_F(FatHooks, VerifyPinProof)
{
    const Bytes pin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 apdu[64];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildVerifyPin(1, 1, pin.data(), 16, apdu, &len), 0u);
    const Bytes &c = g_challenge;
    // The second challenge half followed by its bitwise complement forms the 16-byte block that
    // derives the session key. Here it begins with B8, and its ninth byte is 47.
    Bytes d(c.begin() + 8, c.end());
    for (int i = 0; i < 8; ++i)
        d.push_back(static_cast<u8>(~c[8 + i]));
    // Two steps: the PIN encrypts the derivation block into a session key, and that key encrypts
    // the first challenge half. The 8-byte result is the proof, so the PIN itself never appears in
    // the command; 5 header bytes plus 8 make 13.
    const Bytes k = Tdes(pin, d);
    const Bytes m = Tdes(k, Bytes(c.begin(), c.begin() + 8));
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x80, 0x82, 0x00, 0x01, 0x08}, m));
    EXPECT_EQ(len, 13u);
    // The builder takes the PIN already converted to 16 bytes and refuses 15 rather than padding
    // it.
    EXPECT_EQ(PlatformFatBuildVerifyPin(1, 1, pin.data(), 15, apdu, &len), KO_R_SLOT_BAD_ARG);
}

TEST_F(FatHooks, VerifyPinSm4Proof)
{
    const Bytes pin(16, 0x5A);
    u8 apdu[64];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildVerifyPin2(1, 2, pin.data(), 16, apdu, &len), 0u);
    ASSERT_EQ(len, 37u);
    EXPECT_EQ(Bytes(apdu, apdu + 5), (Bytes{0x80, 0x82, 0x00, 0x02, 0x20}));
    // Checks by decrypting instead of rebuilding the command. The 32 data bytes are two SM4 blocks
    // under the PIN, and the first must decrypt to the 16-byte challenge; the content of the
    // second is not compared.
    const Bytes plain = Ecb(EVP_sm4_ecb(), pin, Bytes(apdu + 5, apdu + 37), false);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), g_challenge);
}

TEST_F(FatHooks, ChangePinCore)
{
    const Bytes oldPin(16, 0x11), newPin = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const Bytes ch = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 apdu[64];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangePinCore(1, 1, oldPin.data(), 16, newPin.data(), 16, apdu, &len,
                                            ch.data(), 8),
              0u);
    // Same derivation as in the PIN proof, but from an 8-byte challenge used whole: the challenge
    // and its complement, encrypted under the old PIN, give the session key.
    Bytes d(ch);
    for (u8 b : ch)
        d.push_back(static_cast<u8>(~b));
    const Bytes k = Tdes(oldPin, d);
    const Bytes e = Tdes(k, newPin);
    // The session key encrypts the new PIN and also keys the MAC, which covers the encrypted PIN
    // alone, not the header, and is chained from the challenge. Lc 0x14 is 16 + 4, and with the
    // header the command has 25 bytes.
    const Bytes want = Cat(Cat({0x80, 0x24, 0x00, 0x01, 0x14}, e), RetailMac(k, ch, e));
    EXPECT_EQ(Bytes(apdu, apdu + len), want);
    EXPECT_EQ(len, 25u);
    // The length is capacity on entry and command size on return, so it has to be restored before
    // each further call; otherwise the next builder would see 25 bytes of room.
    len = sizeof apdu;
    EXPECT_EQ(PlatformFatBuildChangePinCore(1, 1, oldPin.data(), 16, newPin.data(), 16, apdu, &len,
                                            ch.data(), 7),
              KO_R_TOO_SMALL);
    // Entry 11 takes an 8-byte challenge from entry 3 and hands it on.
    len = sizeof apdu;
    g_challenge = ch;
    ASSERT_EQ(PlatformFatBuildChangePin(1, 1, oldPin.data(), 16, newPin.data(), 16, apdu, &len),
              0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), want);
}

TEST_F(FatHooks, DeviceKeyCommands)
{
    const Bytes key16(16, 0x40), key24(24, 0x41);
    u8 apdu[64];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildDevAuth(1, 4, key16.data(), 16, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x00, 0x82, 0x00, 0x04, 0x10}, key16));
    len = sizeof apdu;
    // The key travels as given, with no old key needed. A 16-byte key goes out under class 80 and
    // a 24-byte key under class 84, with Lc following the key length. P2 is 08 here, while the
    // authentication command above carries 04 for the same argument.
    ASSERT_EQ(PlatformFatBuildChangeDevAuthKey(1, 4, nullptr, 0, key16.data(), 16, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x80, 0x12, 0x00, 0x08, 0x10}, key16));
    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangeDevAuthKey(1, 4, nullptr, 0, key24.data(), 24, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x84, 0x12, 0x00, 0x08, 0x18}, key24));
    len = 4; // too small: the size comes back
    EXPECT_EQ(PlatformFatBuildDevAuth(1, 4, key16.data(), 16, apdu, &len), KO_R_BUFFER_TOO_SMALL);
    // 5 header bytes plus the 16-byte key: a caller can allocate this much and call again.
    EXPECT_EQ(len, 21u);
}

TEST_F(FatHooks, FormatWithNewUserPin)
{
    g_cfg.u4FormatWithPin = 1;
    // The configured default PIN acts as the old PIN of the change command that is wrapped inside
    // the format command.
    std::memcpy(g_cfg.u1DefUserPin, "12345678", 8);
    g_cfg.u4DefUserPinLen = 8;
    u8 record[392] = {};
    // The record is filled by raw offset: the new user PIN starts at byte 76 and its 32-bit length
    // is at byte 140. A change to the parameter structure's layout has to be followed here.
    std::memcpy(record + 76, "24682468", 8);
    const u32 pinLen = 8;
    std::memcpy(record + 140, &pinLen, 4);
    g_challenge.resize(8);
    u8 answer[64];
    u32 answerLen = sizeof answer;
    ASSERT_EQ(
        sendFmtApdu(1, reinterpret_cast<const BlkInitTokenParamTag *>(record), answer, &answerLen),
        0u);
    ASSERT_EQ(g_sent.size(), 1u);
    // Both PINs have 8 characters and reach the builder through PaddedPin, so the expected command
    // is built from the same zero-filled 16-byte form.
    Bytes oldConv(16, 0), newConv(16, 0);
    std::memcpy(oldConv.data(), "12345678", 8);
    std::memcpy(newConv.data(), "24682468", 8);
    u8 change[64];
    u32 h = sizeof change;
    ASSERT_EQ(PlatformFatBuildChangePinCore(1, 1, oldConv.data(), 16, newConv.data(), 16, change,
                                            &h, g_challenge.data(), 8),
              0u);
    // The lengths nest from the inside out. The change command has 25 bytes; 3E 5D 00 25 in front
    // makes 29, the length after 88; and 88 with its length byte makes 31, the Lc. A change to the
    // inner command therefore moves all three values.
    const Bytes want = Cat({0x80, 0x33, 0x00, 0x00, 31, 0x88, 29, 0x3E, 0x5D, 0x00, 25},
                           Bytes(change, change + h));
    EXPECT_EQ(g_sent[0], want);
    // The comparison uses the default PIN set in g_cfg above and includes the length: a
    // 7-character prefix does not match.
    EXPECT_EQ(IsDefaultPin(reinterpret_cast<const u8 *>("12345678"), 8), 1u);
    EXPECT_EQ(IsDefaultPin(reinterpret_cast<const u8 *>("1234567"), 7), 0u);
}

TEST_F(FatHooks, UiConfigGroups)
{
    // Each tip group gets its own countdown, 10 plus its index, so the result reveals which group
    // was read: 13 can only come from group 3, and closable is 1 for odd groups.
    for (u32 i = 0; i < 7; ++i) {
        g_cfg.blkTip[i].u4Countdown = 10 + i;
        g_cfg.blkTip[i].u4Closable = i & 1;
    }
    struct Case {
        u32 kind, countdown, closable;
    } cases[] = {{2, 11, 1},  {3, 12, 0}, {9, 12, 0},  {4, 13, 1},  {8, 13, 1}, {10, 13, 1},
                 {14, 13, 1}, {5, 14, 0}, {11, 15, 1}, {12, 16, 0}, {6, 0, 0},  {0, 0, 0}};
    for (const Case &c : cases) {
        // Starting at 99 shows that both outputs are written even when the answer is zero.
        u32 countdown = 99, closable = 99;
        ASSERT_EQ(PlatformFatGetUiConfig(1, c.kind, &countdown, &closable), 0u);
        EXPECT_EQ(countdown, c.countdown) << c.kind;
        EXPECT_EQ(closable, c.closable) << c.kind;
    }
}

TEST_F(FatHooks, SmallTables)
{
    u16 length = 77;
    EXPECT_EQ(TokenUiGetDevInfo(1, 0, 3, nullptr, &length), 0u);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(TokenUiGetDevInfo(1, 0, 1, nullptr, nullptr), KO_R_INVALID_ARG);
    struct Case {
        u32 id, block, state, digest;
    } cases[] = {{0x80000001u, 64, 16, 16},  {0x80000002u, 64, 20, 20},  {0x80000003u, 64, 32, 32},
                 {0x80000004u, 128, 64, 48}, {0x80000005u, 128, 64, 64}, {0x80000006u, 64, 32, 32},
                 {0x80000007u, 64, 36, 36}};
    for (const Case &c : cases) {
        u32 b = 0, s = 0, d = 0;
        ASSERT_EQ(PKLibHashGetSizes(c.id, &b, &s, &d), 0u);
        EXPECT_EQ(b, c.block);
        EXPECT_EQ(s, c.state);
        EXPECT_EQ(d, c.digest);
    }
    u32 b = 5;
    // An unknown id returns an error and leaves the caller's value as it was.
    EXPECT_EQ(PKLibHashGetSizes(0x80000008u, &b, nullptr, nullptr), 0xFFFFFFFEu);
    EXPECT_EQ(b, 5u);
}

TEST_F(FatHooks, NewKeyUsage)
{
    struct Case {
        u32 setting, in, out;
    } cases[] = {{1, 1, 2}, {1, 2, 2}, {0, 1, 1}, {0, 2, 2}, {2, 1, 1}};
    for (const Case &c : cases) {
        g_cfg.u4NewKeyUsage = c.setting;
        u32 spec = c.in;
        ASSERT_EQ(PlatformFatGetNewKeyUsage(1, 0, 0x00010100, 2048, 0, &spec), 0u);
        EXPECT_EQ(spec, c.out) << c.setting << "/" << c.in;
    }
    EXPECT_EQ(PlatformFatGetNewKeyUsage(1, 0, 0, 0, 0, nullptr), KO_R_SLOT_BAD_ARG);
    // No record behind the hook, and no hook at all.
    PlatformCfgHooksTag root = {sizeof root, NoPlatCfg, nullptr, nullptr, nullptr};
    SlotSetPlatformCfgHooks(&root);
    u32 spec = 1;
    EXPECT_EQ(PlatformFatGetNewKeyUsage(1, 0, 0, 0, 0, &spec), KO_R_SLOT_BAD_ARG);
    // A missing hook and a hook that yields no record give different error codes, and neither
    // failure alters spec.
    root.pfnGetPlatCfg = nullptr;
    SlotSetPlatformCfgHooks(&root);
    EXPECT_EQ(PlatformFatGetNewKeyUsage(1, 0, 0, 0, 0, &spec), KO_R_SLOT_EMPTY_ENTRY);
    EXPECT_EQ(spec, 1u);
}

// The card's answer to the key-press wait command and what the wait loop
// makes of it.
u32 g_waitAnswer = 0;
// Keeps the pointers rather than copies, so the test can prove that the caller's own block was
// passed on.
std::vector<tagBlkUiParam *> g_resets;
// Returns the chosen code as the transport result. The status bytes 90 00 are written only if
// there is room for two, so a call without an answer buffer works too.
u32 AnswerWait(u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    g_sent.emplace_back(apdu, apdu + len);
    if (resp && respLen && *respLen >= 2) {
        resp[0] = 0x90;
        resp[1] = 0x00;
        *respLen = 2;
    }
    return g_waitAnswer;
}
u32 RecordReset(u32, tagBlkUiParam *block)
{
    g_resets.push_back(block);
    return 0;
}

TEST_F(FatHooks, KeyPressStates)
{
    table.pfnSendSecureApdu = AnswerWait;
    table.pfnResetPressState = RecordReset;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    // rv is what the caller receives, and repeat says whether it should ask again. Waiting goes on
    // with rv 0 and repeat 1, while a press gives rv 0 and repeat 0, so rv alone does not tell
    // them apart. Some codes are translated, such as 0xE0616FF8 to cancelled; others, such as
    // 0xE06163C3, pass through unchanged.
    struct Case {
        u32 answer, repeat, rv;
        bool reset;
    } cases[] = {
        {0xE06190F0u, 1, 0, false},
        {0xE0616FF9u, 0, 0xE0603008u, false},
        {0, 0, 0, false},
        {0xE0616FF8u, 0, KO_R_SLOT_CANCELLED, false},
        {0xE06163C3u, 0, 0xE06163C3u, false},
        {0xE06190B3u, 1, 0, false},
        {0xE0619088u, 1, 0, true},
        {0xE0619089u, 1, 0, true},
        {0xE0619084u, 0, 0xE0619084u, false},
        {0xE0616A80u, 0, KO_R_SLOT_CANCELLED, false},
    };
    tagBlkUiParam block;
    std::memset(&block, 0, sizeof block);
    for (const Case &c : cases) {
        g_sent.clear();
        g_resets.clear();
        g_waitAnswer = c.answer;
        u8 answer[16] = {};
        // The starting value 7 is neither valid result, so a path that forgets to set repeat fails
        // the check.
        u32 len = sizeof answer, repeat = 7;
        EXPECT_EQ(KeyGetPressStatus(1, &block, answer, &len, &repeat), c.rv)
            << std::hex << c.answer;
        EXPECT_EQ(repeat, c.repeat) << std::hex << c.answer;
        // One call sends one command; polling again is left to the caller, guided by repeat.
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0], (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00}));
        EXPECT_EQ(g_resets.size(), c.reset ? 1u : 0u) << std::hex << c.answer;
        if (c.reset) {
            EXPECT_EQ(g_resets[0], &block);
        }
        if (c.answer == 0) { // pressed: the key's answer is handed back
            EXPECT_EQ(len, 2u);
            EXPECT_EQ(answer[0], 0x90);
        }
    }
    // Without the reset hook a transport error still asks to wait on.
    table.pfnResetPressState = nullptr;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    g_waitAnswer = 0xE0619088u;
    u32 len = 0, repeat = 0;
    EXPECT_EQ(KeyGetPressStatus(1, nullptr, nullptr, &len, &repeat), 0u);
    EXPECT_EQ(repeat, 1u);
    // Without the send hook the wait ends as cancelled.
    table.pfnSendSecureApdu = nullptr;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    EXPECT_EQ(KeyGetPressStatus(1, nullptr, nullptr, &len, &repeat), KO_R_SLOT_CANCELLED);
    EXPECT_EQ(repeat, 0u);
}

TEST_F(FatHooks, PressStateResetLeavesTheCallersBlock)
{
    EXPECT_EQ(PlatformFatCustUiResetPressState(1, nullptr), KO_R_SLOT_BAD_ARG);
    struct Case {
        u32 command, tip;
    } cases[] = {{UI_CMD_CONFIRM, 1}, {UI_CMD_CONFIRM, 2}, {UI_CMD_VERIFY_PIN, 1}};
    for (const Case &c : cases) {
        tagBlkUiParam block;
        // The filler makes any write to the block visible in the byte comparison below, including
        // writes to fields this test does not name.
        std::memset(&block, 0x3C, sizeof block);
        block.blkHeader.enUiCmdType = c.command;
        block.unUiData.blkConfirmTip.enCTT = c.tip;
        block.unUiData.blkConfirmTip.u4Countdown = 30;
        tagBlkUiParam before;
        std::memcpy(&before, &block, sizeof block);
        // No prompt server here: the refresh fails and the hook still succeeds.
        EXPECT_EQ(PlatformFatCustUiResetPressState(1, &block), 0u);
        EXPECT_EQ(std::memcmp(&before, &block, sizeof block), 0);
    }
}

TEST(FatConfirm, DeadlineIsNowPlusCountdownInMilliseconds)
{
    for (u32 seconds : {0u, 1u, 30u, 600u}) {
        const u64 before = static_cast<u64>(time(nullptr));
        const u32 got = fat::ConfirmDeadline(seconds);
        const u64 after = static_cast<u64>(time(nullptr));
        bool match = false;
        // The clock may move to the next second between the two readings, so every second in
        // between is accepted. The product is cut to 32 bits as in the function: 1,700,000,000
        // seconds become 1,700,000,000,000 ms, of which 3,487,918,080 remains. Deadlines therefore
        // wrap and are not absolute times.
        for (u64 t = before; t <= after; ++t)
            match |= got == static_cast<u32>((t + seconds) * 1000u);
        EXPECT_TRUE(match) << seconds;
    }
}

// The device-information hook of the UI configuration.
int g_devInfoCalls = 0;
u32 g_devInfoResult = 0;
u32 FakeDevInfo(u32, u32 app, u32 kind, u8 *out, u16 *len)
{
    ++g_devInfoCalls;
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(*len, 512);
    // On failure *len keeps its incoming 512, so the configuration must set its own length to 0
    // rather than trust this one.
    if (g_devInfoResult)
        return g_devInfoResult;
    // The length is given explicitly because the data contains zero bytes, which would end a
    // string copy after the first byte.
    std::memcpy(out, "\x01\x00\x01\x00\x41", 5);
    *len = 5;
    return 0;
}

TEST_F(FatHooks, UiConfiguration)
{
    table.pfnGetDevInfo = FakeDevInfo;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    g_cfg.u4UiOption = 1;
    g_cfg.u4UserPinMinLen = 6;
    g_cfg.u4UserPinMaxLen = 16;
    g_cfg.u4SoPinMinLen = 8;
    g_cfg.u4SoPinMaxLen = 12;
    g_cfg.u4LabelMinLen = 1;
    g_cfg.u4LabelMaxLen = 32;
    struct Case {
        u32 app, rv, hook;
        // A bad application id fails the whole call, but a failing device-information hook does
        // not: the configuration still arrives, with a list length of 0.
        u16 devLen;
    } cases[] = {{0, 0, 0, 5},
                 {255, 0, 0, 5},
                 {7, KO_R_SLOT_BAD_HANDLE, 0, 0},
                 {0, 0, KO_R_SLOT_BAD_ARG, 0},
                 {0, 0, KO_R_NO_MEMORY, 0}};
    for (const Case &c : cases) {
        g_devInfoResult = c.hook;
        BlkTokenUiCfgTag cfg;
        // Nonzero filler, so a field that is expected to be zero, such as the list length, has to
        // be written by the call.
        std::memset(&cfg, 0xEE, sizeof cfg);
        ASSERT_EQ(FatTokenUiGetConfig(9, c.app, 4, &cfg), c.rv) << c.app;
        if (c.rv)
            continue;
        // The braces make a copy. The test macros take their arguments by reference, which cannot
        // bind to a field of a packed record.
        EXPECT_EQ(u32{cfg.u4SlotId}, 9u);
        EXPECT_EQ(u32{cfg.u4AsyncMode}, 1u);
        // No card answers the parameter command here: it counts as value 1.
        EXPECT_EQ(u32{cfg.u4ClientFlagSwitch}, 1u);
        EXPECT_EQ(u16{cfg.u2DevInfoLen}, c.devLen);
        if (c.devLen) {
            EXPECT_EQ(std::memcmp(cfg.abDevInfo, "\x01\x00\x01\x00\x41", 5), 0);
        }
        // The record is packed: its fields are read by value.
        const std::vector<u32> limits = {cfg.u4UserPinMin, cfg.u4UserPinMax, cfg.u4SoPinMin,
                                         cfg.u4SoPinMax,   cfg.u4LabelMin,   cfg.u4LabelMax};
        EXPECT_EQ(limits, (std::vector<u32>{6, 16, 8, 12, 1, 32}));
    }
    // Without the hook the list is empty and the configuration still comes.
    table.pfnGetDevInfo = nullptr;
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    BlkTokenUiCfgTag cfg;
    std::memset(&cfg, 0xEE, sizeof cfg);
    ASSERT_EQ(FatTokenUiGetConfig(9, 0, 4, &cfg), 0u);
    EXPECT_EQ(u16{cfg.u2DevInfoLen}, 0);
    EXPECT_EQ(FatTokenUiGetConfig(9, 0, 4, nullptr), KO_R_SLOT_BAD_ARG);
    // The value is returned in the third word; the first must keep the caller's 5.
    u32 param[3] = {5, 5, 5};
    EXPECT_EQ(FatTokenGetParam(9, param), 0u);
    EXPECT_EQ(param[2], 1u);
    EXPECT_EQ(param[0], 5u);
    EXPECT_EQ(FatTokenGetParam(9, nullptr), KO_R_INVALID_ARG);
}

TEST(FatOps, TableFilling)
{
    TokenOps ops;
    std::memset(&ops, 0xAB, sizeof ops);
    // Size and version are set before the call, after the filler, and must come back unchanged.
    ops.u4Size = KO_TOKEN_OPS_SIZE;
    ops.u4Version = KO_TOKEN_OPS_VERSION;
    ASSERT_EQ(FatTokenOpsInit(&ops), 0u);
    EXPECT_EQ(ops.u4Size, KO_TOKEN_OPS_SIZE);
    EXPECT_EQ(ops.u4Version, KO_TOKEN_OPS_VERSION);
    // The filler would leave a nonzero pointer here, so null proves that the entry was cleared on
    // purpose. Callers have to test it before use.
    EXPECT_EQ(ops.pfnTokenSKeyCreateHandle, nullptr);
    EXPECT_EQ(ops.pfnTokenConnect, FatTokenConnect);
    EXPECT_EQ(ops.pfnTokenGetInfo, FatTokenGetInfo);
    EXPECT_EQ(ops.pfnTokenInit, FatTokenInit);
    EXPECT_EQ(ops.pfnTokenGetParam, FatTokenGetParam);
    EXPECT_EQ(ops.pfnTokenUiGetConfig, FatTokenUiGetConfig);
    // The unsupported entries answer 0xE0603001 whatever they get.
    EXPECT_EQ(ops.pfnTokenSetOption(0, 0), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenSetParamData(0, nullptr, 0), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenResetParamData(0), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpRegister(0, 0, 0, 0, 0, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpUnregister(0, 0, 0, 0), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpEnum(0, 0, 0, nullptr, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpGetAlias(0, 0, 0, 0, nullptr, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpEnumAlias(0, 0, 0, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenVerifyFp(0, 0, 0, 0, nullptr, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenVerifyFpEx(0, 0, 0, nullptr, 0), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenFpSetAlias(0, 0, 0, 0, nullptr), KO_R_SLOT_UNSUPPORTED);
    EXPECT_EQ(ops.pfnTokenChangeMediaId(0, nullptr, 0), KO_R_SLOT_UNSUPPORTED);
    // This entry answers with all bits set instead of the unsupported code, so a check for that
    // code alone does not cover it.
    EXPECT_EQ(ops.pfnTokenAppGetInfo(0, 0, nullptr), 0xFFFFFFFFu);
}

} // namespace
