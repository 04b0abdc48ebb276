// The frame where the installed library cannot show it: the result map row
// by row and its product hook, the lock before any set-up, the one-byte
// flags of the export binding, and the bytes of a GM key's protected
// device-key change against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string.h>

#include <vector>

#include "access/skf_devkey.h"
#include "frame/skf_frame.h"

namespace {

using Bytes = std::vector<u8>;

TEST(SkfMapError, EachRow)
{
    const struct {
        u32 slot, skf;
    } rows[] = {
        {0, SAR_OK},
        {0xE0616983, SAR_PIN_LOCKED},
        {0xE06163C0, SAR_PIN_LOCKED},
        {0xE06163C1, SAR_PIN_INCORRECT},
        {0xE06163C3, SAR_PIN_INCORRECT},
        {0xE06163CF, SAR_PIN_INCORRECT},
        {0xE0603001, SAR_NOTSUPPORTYETERR},
        {0xE0603005, SAR_INVALIDHANDLEERR},
        {0xE0603004, SAR_INVALIDPARAMERR},
        {0xE0601000, SAR_NOTINITIALIZEERR},
        {0xE0603002, SAR_MEMORYERR},
        {0xE0603008, SAR_TIMEOUTERR},
        {0xE0600004, SAR_INDATALENERR},
        {0xE0600003, SAR_INDATAERR},
        {0xE0600005, SAR_BUFFER_TOO_SMALL},
        {0xE060300C, SAR_BUFFER_TOO_SMALL},
        // SKF codes pass; everything else is a failure.
        {0x0A000027, 0x0A000027},
        {0x0A10000D, 0x0A10000D},
        {0xE0603006, SAR_FAIL},
        {0xE06163D0, SAR_FAIL},
        {0xE0616982, SAR_FAIL},
        {0x60606001, SAR_FAIL},
        {0xE0600008, SAR_FAIL},
        {0xE0FFFFFF, SAR_FAIL},
    };
    for (const auto &r : rows) {
        u32 flag = 0;
        EXPECT_EQ(SkfMapError("SkfTest", r.slot, &flag), r.skf) << std::hex << r.slot;
    }
}

PlatformSkfHooksTag g_mapHooks;

TEST(SkfMapError, TheProductHookMayRewriteAResult)
{
    g_mapHooks = *PlatformSkfGetHooks();
    g_mapHooks.pfnMapError = [](const char *function, u32 code, u32 *mapped) -> u32 {
        if (strcmp(function, "KoSKF_Rewritten") != 0)
            return 0;
        *mapped = code == 0xE0603006 ? SAR_DEVICE_REMOVED : code;
        return 1;
    };
    ASSERT_EQ(PlatformSkfSetHooks(&g_mapHooks), 0u);
    u32 flag = 0;
    EXPECT_EQ(SkfMapError("KoSKF_Rewritten", 0xE0603006, &flag), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SkfMapError("KoSKF_Rewritten", 0xE0616983, &flag), 0xE0616983u);
    EXPECT_EQ(SkfMapError("KoSKF_Other", 0xE0603006, &flag), SAR_FAIL);
    ASSERT_EQ(PlatformSkfSetHooks(nullptr), 0u);
    EXPECT_EQ(SkfMapError("KoSKF_Rewritten", 0xE0603006, &flag), SAR_FAIL);
}

// Before the first device call nothing is set up: no handle exists and no
// lookup gets anywhere.
TEST(SkfLock, BeforeSetUpAndWithoutAFlag)
{
    EXPECT_EQ(SkfLock(nullptr), SAR_INVALIDPARAMERR);
    u32 flag = 0;
    EXPECT_NE(SkfLock(&flag), 0u);
    EXPECT_EQ(flag, 0u);
    SkfDevRecord *d = nullptr;
    EXPECT_NE(SkfFindDevHandle(0x123456, &d, &flag), 0u);
    EXPECT_EQ(SkfCloseHandleByKind((u64)SKF_KIND_HASH << 24 | 0x10), KO_R_INVALID_ARG);
    // Kinds SKF_CloseHandle does not take, and handles with high bits.
    for (u64 h : {(u64)0x10, (u64)SKF_KIND_APP << 24 | 0x10, (u64)SKF_KIND_CNT << 24 | 0x10,
                  (u64)7 << 24 | 0x10, (u64)1 << 32 | (u64)SKF_KIND_HASH << 24 | 0x10})
        EXPECT_EQ(SkfCloseHandleByKind(h), SAR_INVALIDHANDLEERR) << std::hex << h;
}

TEST(SkfFlags, TheLowByteSignExtended)
{
    const struct {
        BOOL in, out;
    } rows[] = {{0, 0},     {1, 1},       {2, 2},   {0x100, 0},     {0x101, 1},
                {0xFF, -1}, {0x7F, 0x7F}, {-1, -1}, {0x12345600, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(ko::skf::FlagByte(r.in), r.out) << r.in;
}

// ---- The protected device-key change, against OpenSSL ----

Bytes Sm4(const EVP_CIPHER *c, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes PadTo16(Bytes b)
{
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
    return b;
}

TEST(SkfDevKeyChange, BytesAsOpenSslComputesThem)
{
    const Bytes oldKey = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                          0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    const Bytes newKey = {0x9C, 0x21, 0x7E, 0x05, 0xB3, 0x48, 0xD6, 0x6A,
                          0x11, 0xF0, 0x83, 0x2D, 0x5B, 0xC7, 0x39, 0xE4};
    const Bytes random = {0x7B, 0x7A, 0x54, 0x94, 0x29, 0x69, 0xC7, 0x18};
    for (u8 p2 : {0, 2}) {
        SCOPED_TRACE(p2);
        // 10 00, the new key, padded 80 00.. and enciphered in ECB.
        Bytes plain = {0x10, 0x00};
        plain.insert(plain.end(), newKey.begin(), newKey.end());
        const Bytes cipher = Sm4(EVP_sm4_ecb(), oldKey, {}, PadTo16(plain));
        ASSERT_EQ(cipher.size(), 32u);
        // The MAC: CBC over the padded command header and ciphertext, IV
        // the random number and 8 zeros, the last block's first 4 bytes.
        Bytes macIn = {0x84, 0x12, 0x00, p2, 0x00, 0x00, 36};
        macIn.insert(macIn.end(), cipher.begin(), cipher.end());
        Bytes iv = random;
        iv.resize(16, 0);
        const Bytes chain = Sm4(EVP_sm4_cbc(), oldKey, iv, PadTo16(macIn));
        Bytes want = cipher;
        want.insert(want.end(), chain.end() - 16, chain.end() - 12);

        u8 out[SKF_DEVKEY_CHANGE_MAX];
        u32 len = sizeof out;
        ASSERT_EQ(
            SkfDevKeyChangeSoft(0x400, p2, oldKey.data(), newKey.data(), random.data(), out, &len),
            0u);
        EXPECT_EQ(Bytes(out, out + len), want);
        len = 20;
        EXPECT_EQ(
            SkfDevKeyChangeSoft(0x400, p2, oldKey.data(), newKey.data(), random.data(), out, &len),
            SAR_BUFFER_TOO_SMALL);
    }
}

} // namespace
