// Argument checks of the card command sets against lengths near 2^32, which
// wrapped a sum past its limit and let a command read far beyond the
// caller's buffer, and the hook tables, which are copied so that a caller
// may install one from its stack.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ko/cos_gm.h"
#include "ko/cos_vendor.h"

namespace {

struct BoundCase {
    const char *name;
    std::function<u32()> call;
};

u8 g_small[32];
u8 g_out[64];
u32 g_outLen;

TEST(ArgBounds, WrappingLengthsAreRefusedBeforeAnyCommand)
{
    const BlkCosDataTag hugeData = {0xFFFFFFFFu, g_small};
    const BoundCase cases[] = {
        {"CosSymmInit", [] { return CosSymmInit(1, 1, 1, g_small, 0xFFFFFFFFu, 0, g_small, 2); }},
        {"CosSymmData",
         [] {
             g_outLen = sizeof g_out;
             return CosSymmData(1, 1, 0, g_small, 0xFFFFFFF8u, g_out, &g_outLen);
         }},
        {"CosSm2KeyAgreeGenData",
         [] { return CosSm2KeyAgreeGenData(1, 1, 0, g_small, 0xFFFFFFFEu, nullptr); }},
        {"CosUpdateProtectKey", [&] { return CosUpdateProtectKey(1, &hugeData, nullptr); }},
        {"GMCos_Ex_GetRemoteAuthParam",
         [] {
             g_outLen = sizeof g_out;
             return GMCos_Ex_GetRemoteAuthParam(1, 1, g_small, 0xFFFFFFF8u, g_out, &g_outLen,
                                                g_out);
         }},
        {"GMCosChangePin",
         [] { return GMCosChangePin(1, 1, 1, g_small, 8, g_small, 0xFFFFFFFCu); }},
        {"GMCos_Ex_EccSignData",
         [] {
             g_outLen = sizeof g_out;
             return GMCos_Ex_EccSignData(1, 1, 1, 2, 0, g_small, 0xFFFFFFF0u, g_small, 32, g_out,
                                         &g_outLen);
         }},
        {"GMCosEccSignData",
         [] {
             g_outLen = sizeof g_out;
             return GMCosEccSignData(1, 1, 1, 0, g_small, 0xFFFFFFF0u, g_small, 32, g_out,
                                     &g_outLen);
         }},
        {"GMCos_Ex_RsaPriKeyOperation",
         [] {
             g_outLen = sizeof g_out;
             return GMCos_Ex_RsaPriKeyOperation(1, 1, 1, 2, g_small, 0x10000u, g_out, &g_outLen);
         }},
        {"GMCos_Ex_WriteAsymKey",
         [] { return GMCos_Ex_WriteAsymKey(1, 1, 1, 0, g_small, 0xFFFFFFF8u); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), 0xE0602000u) << c.name;
}

// A protection key record holds at most 249 bytes; with the version block
// the whole must still fit the command's one-byte length.
TEST(ArgBounds, ProtectionKeysBeyondTheirRecordAreRefused)
{
    static u8 key[256];
    const BlkCosProtectKeyTag version = {0x3031, {}, {}};
    struct Case {
        u32 length;
        const BlkCosProtectKeyTag *block;
    } cases[] = {{250, nullptr}, {256, nullptr}, {232, &version}, {249, &version}};
    for (const Case &c : cases) {
        const BlkCosDataTag data = {c.length, key};
        EXPECT_EQ(CosUpdateProtectKey(1, &data, c.block), 0xE0602000u) << c.length;
    }
}

u32 SendA(u32, const u8 *, u32, u8 *, u32 *) { return 0xA; }
u32 SnA(u32, u8 *, u32 *) { return 0xA; }
u32 GmSendA(u32, const u8 *, u32, u8 *, u32 *) { return 0xA; }
u32 GmSnA(u32, u8 *, u32 *) { return 0xA; }

// Installs from a table on this function's stack, which is gone afterwards.
void InstallFromStack(u64 size)
{
    PlatformFatHooks fat{};
    fat.m_u8Size = size;
    fat.m_pfnSendSecureApdu = SendA;
    fat.m_pfnGetSn = SnA;
    CosSetFatHooks(&fat);
    PlatformGMHooks gm{};
    gm.m_u8Size = size;
    gm.m_pfnSendSecureApdu = GmSendA;
    gm.m_pfnGetSn = GmSnA;
    GMCosSetPlatformHooks(&gm);
}

void Scribble()
{
    volatile u8 junk[1024];
    for (auto &b : junk)
        b = 0xEE;
}

TEST(HookTables, AreCopiedUpToTheirStatedSize)
{
    InstallFromStack(sizeof(PlatformFatHooks));
    Scribble();
    EXPECT_EQ(CosGetFatHooks()->m_pfnSendSecureApdu, &SendA);
    EXPECT_EQ(CosGetFatHooks()->m_pfnGetSn, &SnA);
    EXPECT_EQ(GMCosGetPlatformHooks()->m_pfnSendSecureApdu, &GmSendA);
    EXPECT_EQ(GMCosGetPlatformHooks()->m_pfnGetSn, &GmSnA);

    InstallFromStack(16); // a table that ends after entry 1
    Scribble();
    EXPECT_EQ(CosGetFatHooks()->m_pfnSendSecureApdu, &SendA);
    EXPECT_EQ(CosGetFatHooks()->m_pfnGetSn, nullptr);
    EXPECT_EQ(GMCosGetPlatformHooks()->m_pfnGetSn, nullptr);

    CosSetFatHooks(nullptr); // back to the defaults
    GMCosSetPlatformHooks(nullptr);
    EXPECT_NE(CosGetFatHooks()->m_pfnSendSecureApdu, &SendA);
    EXPECT_NE(GMCosGetPlatformHooks()->m_pfnSendSecureApdu, &GmSendA);
}

} // namespace
