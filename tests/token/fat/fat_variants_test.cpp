// The variant hooks of the FAT platform code: the exact APDU bytes of the
// builders against OpenSSL as the oracle, the remote-authorisation commands,
// the format variant's early refusal and the display-window checks of
// signing data.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat_variants.h"

namespace {

using Bytes = std::vector<u8>;

// Copies of the APDUs handed to CaptureSend, in sending order. SetUp empties it, so its size
// counts the commands of one test.
std::vector<Bytes> g_sent;
// The bytes FixedChallenge serves. SetUp fills 16 of them, 0x31, 0x38, 0x3F and so on up to 0x9A,
// so the expected APDUs can be computed.
Bytes g_challenge;

// Takes the place of the card: it keeps a copy of the command and reports success with an empty
// reply. The reply buffer is not written, so a test must not expect data in it.
u32 CaptureSend(u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    g_sent.emplace_back(apdu, apdu + len);
    if (respLen)
        *respLen = 0;
    return 0;
}

u32 FixedChallenge(u32, u32, u8 *out, u32 n)
{
    // A request for more than the 16 prepared bytes fails instead of reading past the vector.
    if (n > g_challenge.size())
        return 0xE0600004u;
    // Each request starts again at the first byte, so a repeated request gets the same bytes and
    // not the next ones.
    std::memcpy(out, g_challenge.data(), n);
    return 0;
}

BlkPlatCfgTag g_cfg;
u32 TestPlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = &g_cfg;
    return 0;
}

// One-shot encryption or decryption without padding. The input must be a whole number of cipher
// blocks, and the output has the same length. An empty iv is passed on as null, which suits the
// ECB callers.
Bytes Cipher(const EVP_CIPHER *c, const Bytes &key, const Bytes &in, bool enc = true,
             const Bytes &iv = {})
{
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // OpenSSL takes the key and IV lengths from the cipher, not from the vectors, so the caller
    // must supply enough bytes for the cipher chosen.
    EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
    // With padding left on, encrypting 16 bytes under SM4 would give 32, and decrypting would try
    // to strip padding that the commands do not carry.
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(x, out.data() + n, &m);
    EVP_CIPHER_CTX_free(x);
    out.resize(static_cast<size_t>(n + m));
    return out;
}
Bytes Sm4(const Bytes &k, const Bytes &in, bool enc = true)
{
    return Cipher(EVP_sm4_ecb(), k, in, enc);
}
// Two-key 3DES in ECB mode: the key is 16 bytes and the input a multiple of 8.
Bytes Tdes(const Bytes &k, const Bytes &in) { return Cipher(EVP_des_ede_ecb(), k, in); }
Bytes Digest(const EVP_MD *md, const Bytes &in)
{
    // The buffer has room for the longest digest and is cut to the real length below, for example
    // 20 bytes for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}
// CBC MAC with padding method 2, first 4 bytes; single DES chaining and a
// two-key 3DES last block for the retail form.
Bytes CbcMac(const EVP_CIPHER *chain, const Bytes &key, const Bytes &iv, Bytes data,
             const EVP_CIPHER *last = nullptr, const Bytes &lastKey = {})
{
    // The IV length doubles as the block size: 16 for SM4, 8 for DES.
    const size_t unit = iv.size();
    // The 0x80 is added even to full blocks, so 16 bytes of data grow to 32 with SM4 and to 24
    // with DES.
    data.push_back(0x80);
    while (data.size() % unit)
        data.push_back(0);
    // Without a separate last cipher the MAC is the start of the final CBC block.
    if (!last) {
        const Bytes c = Cipher(chain, key, data, true, iv);
        return Bytes(c.end() - static_cast<long>(unit), c.end() - static_cast<long>(unit) + 4);
    }
    // Retail form: everything but the last block goes through the chaining cipher. With 24 padded
    // bytes the head is 16 and the last block 8.
    Bytes head(data.begin(), data.end() - static_cast<long>(unit));
    Bytes h(iv);
    // If the padded data is a single block there is nothing to chain, and the IV itself is the
    // chaining value.
    if (!head.empty()) {
        const Bytes c = Cipher(chain, key, head, true, iv);
        h.assign(c.end() - static_cast<long>(unit), c.end());
    }
    // This is the XOR step of CBC done by hand, so that the last block can then go through a
    // different cipher and key in ECB mode.
    for (size_t i = 0; i < unit; ++i)
        h[i] ^= data[data.size() - unit + i];
    const Bytes m = Cipher(last, lastKey, h);
    return Bytes(m.begin(), m.begin() + 4);
}
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Returns the input followed by its bitwise complement, which turns 8 challenge bytes into one
// 16-byte SM4 block: a leading 01 yields FE at offset 8.
Bytes Complemented(const Bytes &a)
{
    Bytes out(a);
    for (u8 b : a)
        out.push_back(static_cast<u8>(~b));
    return out;
}

// Runs the platform code with the standard hook table, in which just the sending of commands and
// the source of challenges are replaced. Commands can thus be compared byte for byte without a
// key.
class FatVariants : public ::testing::Test {
protected:
    // A member rather than a local of SetUp, so that it outlives the test body and is still there
    // when TearDown unregisters it.
    FatHookTable table;
    void SetUp() override
    {
        // The whole standard table is copied before the two entries are overwritten, so the other
        // hooks keep their standard behaviour.
        std::memcpy(&table, PlatformFatHooksStd(), sizeof table);
        table.pfnSendSecureApdu = CaptureSend;
        table.pfnGetChallenge = FixedChallenge;
        CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
        g_sent.clear();
        g_challenge.clear();
        for (int i = 0; i < 16; ++i)
            g_challenge.push_back(static_cast<u8>(0x31 + i * 7));
        std::memset(&g_cfg, 0, sizeof g_cfg);
        PlatformCfgHooksTag root = {sizeof root, TestPlatCfg, nullptr, nullptr, nullptr};
        SlotSetPlatformCfgHooks(&root);
    }
    // The table dies with the fixture, so the registration has to be taken back before that.
    void TearDown() override { CosSetFatHooks(nullptr); }
    // The first n bytes of the fixed challenge; n must not exceed 16.
    Bytes C(size_t n) const { return Bytes(g_challenge.begin(), g_challenge.begin() + n); }
};

// The SHA-1 form keeps 16 of the 20 digest bytes, while the MD5 form uses its 16 bytes whole.
TEST_F(FatVariants, PinTransformationsAreTheDigestsTheCardExpects)
{
    const std::string pin = "123456";
    const Bytes p(pin.begin(), pin.end());
    u8 out[32];
    u32 n = sizeof out;
    ASSERT_EQ(PlatformFatPinSha1(1, p.data(), 6, out, &n), 0u);
    const Bytes sha1 = Digest(EVP_sha1(), p);
    EXPECT_EQ(Bytes(out, out + n), Bytes(sha1.begin(), sha1.begin() + 16));
    n = sizeof out;
    ASSERT_EQ(PlatformFatPinMd5(1, p.data(), 6, out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n), Digest(EVP_md5(), p));
    // The length is both input and output: a room of 8 is refused, and the call reports the 16
    // bytes it needs.
    n = 8;
    EXPECT_EQ(PlatformFatPinMd5(1, p.data(), 6, out, &n), 0xE0600005u);
    EXPECT_EQ(n, 16u);
}

TEST_F(FatVariants, VerifyAndDeviceBuilders)
{
    const Bytes pin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 apdu[128];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildVerifyPinPlain(1, 2, nullptr, 0, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), (Bytes{0x80, 0x82, 0x00, 0x02, 0x00}));

    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildVerifyPinSm4(1, 1, pin.data(), 16, apdu, &len), 0u);
    // The two halves of the challenge have different roles. Bytes 8 to 15 with their complement,
    // enciphered under the PIN, give the session key; bytes 0 to 7 with eight zeros are the block
    // enciphered under that key.
    const Bytes k = Sm4(pin, Complemented(Bytes(g_challenge.begin() + 8, g_challenge.end())));
    const Bytes m = Sm4(k, Cat(C(8), Bytes(8, 0)));
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x80, 0x82, 0x00, 0x01, 0x10}, m));
    // Five header bytes and one SM4 block.
    EXPECT_EQ(len, 21u);

    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildDevAuthChallenge(1, 4, pin.data(), 16, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat({0x00, 0x82, 0x00, 0x04, 0x08}, Tdes(pin, C(8))));

    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangePinPlain(1, 1, nullptr, 0, nullptr, 0, apdu, &len), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), (Bytes{0x80, 0x24, 0x00, 0x01, 0x00}));

    // Two shares of a PIN verify as their XOR: the SM4 proof deciphers to
    // the challenge under it.
    Bytes shares(32);
    // The first half is an arbitrary mask and the second the PIN under that mask: 0x5A and 0x01 ^
    // 0x5A = 0x5B for the first byte. XOR of the halves restores the PIN.
    for (int i = 0; i < 16; ++i) {
        shares[i] = static_cast<u8>(0x5A + i);
        shares[16 + i] = static_cast<u8>(pin[i] ^ shares[i]);
    }
    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildVerifyPinShares(1, 1, shares.data(), 32, apdu, &len), 0u);
    // 5 header bytes and 32 bytes of proof.
    ASSERT_EQ(len, 37u);
    const Bytes plain = Sm4(pin, Bytes(apdu + 5, apdu + 37), false);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), g_challenge);
}

// The cores take the challenge as an argument, so each expected APDU follows from c or g_challenge
// as passed in. The share form also carries a key that the test can't predict, and is checked by
// deciphering.
TEST_F(FatVariants, ChangePinCores)
{
    const Bytes oldPin(16, 0x11), newPin = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const Bytes c = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 apdu[128];
    u32 len = sizeof apdu;

    // A copy is needed because this core masks the new PIN in the caller's buffer.
    Bytes masked(newPin);
    ASSERT_EQ(PlatformFatBuildChangePinMaskedCore(1, 1, oldPin.data(), 16, masked.data(), 16, apdu,
                                                  &len, c.data(), 8),
              0u);
    Bytes expectMasked(newPin);
    // The 8-byte challenge is used twice over the 16 bytes: byte 0 becomes 9 ^ 1 = 8, and byte 8
    // becomes 1 ^ 1 = 0.
    for (int i = 0; i < 16; ++i)
        expectMasked[i] ^= c[i % 8];
    EXPECT_EQ(masked, expectMasked);
    // The length 0x18 is 24: 8 bytes of enciphered challenge and 16 of enciphered masked PIN.
    EXPECT_EQ(Bytes(apdu, apdu + len),
              Cat(Cat({0x80, 0x24, 0x00, 0x01, 0x18}, Tdes(oldPin, c)), Tdes(oldPin, masked)));

    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangePinSm4Core(1, 2, oldPin.data(), 16, newPin.data(), 16, apdu,
                                               &len, c.data(), 8),
              0u);
    const Bytes k = Sm4(oldPin, Complemented(c));
    const Bytes e = Sm4(k, newPin);
    // The MAC covers the ciphertext, not the new PIN, and its IV is the challenge filled up with
    // zeros to 16 bytes. The data length 0x14 is 16 bytes of ciphertext and 4 of MAC.
    const Bytes mac = CbcMac(EVP_sm4_cbc(), k, Cat(c, Bytes(8, 0)), e);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat(Cat({0x80, 0x24, 0x00, 0x02, 0x14}, e), mac));

    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangePinDirectCore(1, 1, oldPin.data(), 16, newPin.data(), 16, apdu,
                                                  &len, c.data(), 8),
              0u);
    const Bytes ed = Tdes(oldPin, newPin);
    // Single DES chaining as three equal keys (plain DES is legacy in OpenSSL 3).
    Bytes k111(oldPin.begin(), oldPin.begin() + 8);
    // With K1 = K2 = K3 the encrypt-decrypt-encrypt sequence collapses to one DES encryption under
    // K1.
    k111.insert(k111.end(), oldPin.begin(), oldPin.begin() + 8);
    k111.insert(k111.end(), oldPin.begin(), oldPin.begin() + 8);
    const Bytes mac3 = CbcMac(EVP_des_ede3_cbc(), k111, c, ed, EVP_des_ede_ecb(), oldPin);
    EXPECT_EQ(Bytes(apdu, apdu + len), Cat(Cat({0x80, 0x24, 0x00, 0x01, 0x14}, ed), mac3));

    // The share form: e1 deciphers to the challenge and the random key,
    // e2 under that key to the new PIN and its SM3 digest.
    Bytes old32(32), new32(32, 0x42);
    for (int i = 0; i < 32; ++i)
        old32[i] = static_cast<u8>(i * 3);
    Bytes key(16);
    // The old value is folded to a 16-byte key by XOR of its halves: the first byte is 0x00 ^ 0x30
    // = 0x30.
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<u8>(old32[i] ^ old32[16 + i]);
    len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildChangePinSharesCore(1, 1, old32.data(), 32, new32.data(), 32, apdu,
                                                  &len, g_challenge.data(), 16),
              0u);
    // 5 header bytes, 32 for e1 and 64 for e2; the length byte 0x60 is the 96 bytes of data.
    ASSERT_EQ(len, 101u);
    EXPECT_EQ(Bytes(apdu, apdu + 5), (Bytes{0x80, 0x24, 0x00, 0x01, 0x60}));
    const Bytes p1 = Sm4(key, Bytes(apdu + 5, apdu + 37), false);
    EXPECT_EQ(Bytes(p1.begin(), p1.begin() + 16), g_challenge);
    // The key for e2 is taken from the deciphered e1, so the check holds whatever key was drawn.
    const Bytes r(p1.begin() + 16, p1.end());
    // Unlike the old value, the new one is not folded: all 32 bytes go in, followed by their
    // 32-byte digest.
    EXPECT_EQ(Sm4(r, Bytes(apdu + 37, apdu + 101), false), Cat(new32, Digest(EVP_sm3(), new32)));

    // The 8-byte cores accept no other challenge length, longer ones included, and do not fetch a
    // challenge of their own when none is given.
    struct Missing {
        const char *what;
        const u8 *challenge;
        u32 length;
    } missing[] = {
        {"none", nullptr, 0}, {"7 bytes", c.data(), 7}, {"16 bytes", g_challenge.data(), 16}};
    for (const Missing &m : missing) {
        SCOPED_TRACE(m.what);
        len = sizeof apdu;
        EXPECT_EQ(PlatformFatBuildChangePinSm4Core(1, 1, oldPin.data(), 16, newPin.data(), 16, apdu,
                                                   &len, m.challenge, m.length),
                  0xE0600004u);
    }
    // The share form needs 16 bytes, so the 8 that suit the other cores are refused here.
    len = sizeof apdu;
    EXPECT_EQ(PlatformFatBuildChangePinSharesCore(1, 1, old32.data(), 32, new32.data(), 32, apdu,
                                                  &len, c.data(), 8),
              0xE0600004u);
}

// Each of the two fields costs 3 bytes of tag and length. 200 + 60 + 6 = 266 = 0x010A no longer
// fits one byte and takes the form 00 01 0A; 100 + 40 + 6 = 146 = 0x92 does fit. Empty fields are
// still written, which gives 6.
TEST_F(FatVariants, RemoteCommandLengths)
{
    struct Case {
        u32 first, second;
        Bytes lc;
    } cases[] = {{200, 60, {0x00, 0x01, 0x0A}}, {100, 40, {0x92}}, {0, 0, {0x06}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        const Bytes a(c.first, 0xAA), b(c.second, 0xBB);
        Bytes apdu(2048);
        u32 len = static_cast<u32>(apdu.size());
        ASSERT_EQ(fatBuildRemoteApdu(0x07, 0x02, a.data(), c.first, b.data(), c.second, apdu.data(),
                                     &len),
                  0u);
        apdu.resize(len);
        // The first two arguments appear in reverse order: 0x07 is the fourth header byte and 0x02
        // the third.
        Bytes expect = Cat({0x80, 0x3B, 0x02, 0x07}, c.lc);
        expect =
            Cat(Cat(expect, {0xC0, static_cast<u8>(c.first >> 8), static_cast<u8>(c.first)}), a);
        expect =
            Cat(Cat(expect, {0xC1, static_cast<u8>(c.second >> 8), static_cast<u8>(c.second)}), b);
        EXPECT_EQ(apdu, expect);
    }
    // 65530 + 10 + 6 = 65546 exceeds the 65535 that a two-byte length can hold. The refusal has to
    // come before any output, as the buffer is null.
    const Bytes big(65530, 1);
    u32 len = 0;
    EXPECT_EQ(fatBuildRemoteApdu(0, 1, big.data(), 65530, big.data(), 10, nullptr, &len),
              0xE0602001u);
}

// The remote record (BlkRemoteAuthTag): mode, hash, the authorisation and
// the challenge.
Bytes RemoteRecord(u32 mode, const Bytes &first, const Bytes &second)
{
    // The record holds pointers into both vectors, so these must outlive every use of the returned
    // bytes.
    const BlkRemoteAuthTag r{mode,          0x80000003u,
                             first.data(),  static_cast<u32>(first.size()),
                             second.data(), static_cast<u32>(second.size())};
    Bytes out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

TEST_F(FatVariants, RemoteFormatAndUnblock)
{
    const Bytes auth(20, 0xA1), challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes remote = RemoteRecord(0, auth, challenge);
    u8 init[392] = {};
    // A non-zero start value shows that the call itself sets the length to 0.
    u32 answerLen = 99;
    ASSERT_EQ(PlatformFatInitRemote(1, 6, remote.data(),
                                    reinterpret_cast<const BlkInitTokenParamTag *>(init), nullptr,
                                    &answerLen),
              0u);
    EXPECT_EQ(answerLen, 0u);
    ASSERT_EQ(g_sent.size(), 1u);
    // The length 0x1C is 28: 3 + 20 for the first field and 3 + 2 for the second.
    EXPECT_EQ(g_sent[0], Cat(Cat(Bytes{0x80, 0x3B, 0x02, 0x06, 0x1C, 0xC0, 0x00, 0x14}, auth),
                             Bytes{0xC1, 0x00, 0x02, 0x3E, 0x5D}));

    const u32 pinLen = 6;
    // A non-zero length at offset 140 of the parameters is refused in the remote format.
    std::memcpy(init + 140, &pinLen, 4);
    EXPECT_EQ(PlatformFatInitRemote(1, 6, remote.data(),
                                    reinterpret_cast<const BlkInitTokenParamTag *>(init), nullptr,
                                    &answerLen),
              0xE0603004u);
    const Bytes mode1 = RemoteRecord(1, auth, challenge);
    // Back to zero, so that the record's mode is the sole reason for the next refusal.
    std::memset(init + 140, 0, 4);
    EXPECT_EQ(PlatformFatInitRemote(1, 6, mode1.data(),
                                    reinterpret_cast<const BlkInitTokenParamTag *>(init), nullptr,
                                    &answerLen),
              0xE0603004u);
    // Still the one command from the successful call: both refusals came before anything was sent.
    EXPECT_EQ(g_sent.size(), 1u);

    // The unblock: the standard change-PIN core over the record's second
    // pair, wrapped with the first.
    const Bytes oldPin(16, 0x22), newPin(16, 0x33);
    u8 apdu[1152];
    u32 len = sizeof apdu;
    ASSERT_EQ(PlatformFatBuildUnblockPinRemote(1, 1, 6, remote.data(), oldPin.data(), 16,
                                               newPin.data(), 16, apdu, &len),
              0u);
    u8 change[64];
    u32 changeLen = sizeof change;
    ASSERT_EQ(PlatformFatBuildChangePinCore(1, 1, oldPin.data(), 16, newPin.data(), 16, change,
                                            &changeLen, challenge.data(), 8),
              0u);
    u8 expect[1152];
    u32 expectLen = sizeof expect;
    // The complete change-PIN APDU, header included, travels as the second field of the remote
    // command.
    ASSERT_EQ(fatBuildRemoteApdu(6, 1, auth.data(), 20, change, changeLen, expect, &expectLen), 0u);
    EXPECT_EQ(Bytes(apdu, apdu + len), Bytes(expect, expect + expectLen));
    len = sizeof apdu;
    EXPECT_EQ(PlatformFatBuildUnblockPinRemote(1, 2, 6, remote.data(), oldPin.data(), 16,
                                               newPin.data(), 16, apdu, &len),
              0xE0600003u);
    EXPECT_EQ(PlatformFatBuildUnblockPinRemote(1, 1, 6, mode1.data(), oldPin.data(), 16,
                                               newPin.data(), 16, apdu, &len),
              0xE0603004u);

    u8 param[16];
    u32 room = 7;
    EXPECT_EQ(PlatformFatGetRemoteAuthParam(1, 1, param, &room), 0xE0603004u);
    room = 16;
    // Emptied so that the count below covers just the next call.
    g_sent.clear();
    EXPECT_EQ(PlatformFatGetRemoteAuthParam(1, 1, param, &room), 0u);
    // The stub reports an empty reply, so this 16 does not come from the reply length.
    EXPECT_EQ(room, 16u);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], (Bytes{0x80, 0x3B, 0x00, 0x00, 0x10}));
}

TEST_F(FatVariants, CheckedFormatRefusesOtherModesBeforeAnyCommand)
{
    u8 init[392] = {};
    init[0] = 1;
    u8 answer[16];
    u32 len = sizeof answer;
    EXPECT_EQ(PlatformFatFormatChecked(1, reinterpret_cast<const BlkInitTokenParamTag *>(init),
                                       answer, &len),
              0xE0600007u);
    // The length is set to 0 on refusal too, so a caller does not take the untouched buffer for an
    // answer.
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(g_sent.empty());
}

// Sign data laid out with separators at chosen places.
Bytes Window(u32 size, std::initializer_list<u32> separators, const char *tail = "")
{
    Bytes w(size, 'x');
    // A separator is 3 bytes long, so each position must be at most size - 3. The filler 'x'
    // cannot form one by accident.
    for (u32 at : separators)
        std::memcpy(w.data() + at, "~|~", 3);
    const size_t t = std::strlen(tail);
    // The tail overwrites the last bytes: "~|" in a window of 1984 lands at 1982 and 1983, a
    // separator cut off by the window's end.
    std::memcpy(w.data() + size - t, tail, t);
    return w;
}

TEST_F(FatVariants, DisplayWindowsEndAtSeparators)
{
    // Where a window is split, the part is the last separator's offset rounded down to a multiple
    // of 64: 1000 gives 960 and 1950 gives 1920. Offsets count from what was sent, so 2100 with
    // 1000 sent is 1100 and gives 1088. In the final row 300 gives 256, which would leave 1900 -
    // 256 = 1644, more than 1536.
    struct Case {
        const char *what;
        Bytes data;
        u32 sent, window;
        bool end; // the last part's check
        u32 part, rv;
    } cases[] = {
        {"last at 1000, another in the first 960", Window(1984, {100, 1000}), 0, 1984, false, 960,
         0},
        {"no separator", Window(1984, {}), 0, 1984, false, 0, 0xE060300Eu},
        {"one separator past the last full step", Window(1984, {1000}), 0, 1984, false, 1984, 0},
        {"open end, a separator before the last step", Window(1984, {10, 1950}, "~|"), 0, 1984,
         false, 1920, 0},
        {"window after what was sent", Window(3000, {1100, 2100}), 1000, 1984, false, 1088, 0},
        {"last part: two separators", Window(1900, {100, 1000}), 0, 1900, true, 960, 0},
        {"last part: one separator", Window(1900, {1000}), 0, 1900, true, 0, 0xE060300Eu},
        {"last part: rest above 1536", Window(1900, {10, 300}), 0, 1900, true, 0, 0xE060300Eu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Neither 0 nor a multiple of 64, so a call that leaves the output untouched shows up,
        // also in the refused rows.
        u32 part = 77;
        const u32 rv = c.end ? CheckEndSignDataLenForTdwn(c.data.data(), c.sent, c.window, &part)
                             : CheckSignDataLenForTdwn(c.data.data(), c.sent, c.window, &part);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(part, c.part);
    }
}

} // namespace

namespace {

// A version is two ASCII digits with the tens in the high byte: "09" is 0x3039 and its successor
// "10" is 0x3130. After "99" comes "01", so "00" is skipped.
TEST(FatProtectKey, VersionCountsInTwoDigitsAndWraps)
{
    struct Case {
        const char *from, *to;
    } cases[] = {{"01", "02"}, {"09", "10"}, {"98", "99"}, {"99", "01"}, {"\\0\\0", "01"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        // The row that starts with a backslash is a marker for the numeric version 0, not two
        // digits; its successor is "01".
        const u16 from = c.from[0] == '\\' ? 0 : static_cast<u16>(c.from[0] << 8 | c.from[1]);
        EXPECT_EQ(fatNextProtectKeyVersion(from), static_cast<u16>(c.to[0] << 8 | c.to[1]));
    }
}

} // namespace

namespace {

// The issuer's PIN is derived from two settings of the built-in store: a
// 16-byte root key and a 4-byte tag. Either missing or of another size
// would make every issuer format fail.
TEST(FatIssuerSettings, RootKeyAndTagAreInTheStore)
{
    const u8 *blob = g_pu1ConfigProjStd;
    // The store starts with its size as four bytes, high byte first, which does not count those
    // four bytes themselves.
    const u32 size = u32(blob[0]) << 24 | u32(blob[1]) << 16 | u32(blob[2]) << 8 | blob[3];
    KoCfgUse *store = nullptr;
    ASSERT_EQ(KoCfgInit(blob + 4, size, &store), 0u);
    for (auto [id, length] : {std::pair<u32, u32>{0x0000007Eu, 16}, {0x0000007Fu, 4}}) {
        u8 value[32];
        // Set anew in each round, because the call replaces the room with the value's length.
        u32 n = sizeof value;
        // Checks that do not abort the test are used in the loop, so the store is released even
        // when a setting is missing.
        EXPECT_EQ(KoCfgGetValue(store, id, value, &n), 0u) << std::hex << id;
        EXPECT_EQ(n, length) << std::hex << id;
    }
    KoCfgRelease(store);
}

} // namespace
