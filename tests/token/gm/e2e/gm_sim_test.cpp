// The GM token model through the slot service against the simulated GM key
// (GM HID and CCID): connect with the default application opened or
// created, token information, the shared image across two processes, the
// PIN operations as tables, and a key pulled out during an open.
#include "gm_sim_fixture.h"

namespace {

using gmtest::AuthenticateDevice;
using gmtest::GmSim;
using gmtest::KeyKind;
using gmtest::Peer;

INSTANTIATE_TEST_SUITE_P(Keys, GmSim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

// An empty card: connect creates the default application with the
// deployment PINs (vendor command, no device authentication), opens it in
// node 0, and lays out a fresh image.
TEST_P(GmSim, ConnectCreatesDefaultApplication)
{
    ASSERT_FALSE(DefaultApp().empty());
    const u32 slot = PlugOne();
    EXPECT_NE(Cos("state").find("apps=1 "), std::string::npos);
    EXPECT_NE(Cos("state").find("dev-authed=0"), std::string::npos);
    EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=user"), "ok max=6 left=6 default=1");
    EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=admin"), "ok max=14 left=14 default=1");
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                        const BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
                        EXPECT_EQ(h.u4Size, 0x78000u);
                        EXPECT_EQ(h.u4TokenType, 2u);
                        EXPECT_EQ(h.u4Flags & 1u, 1u);
                        EXPECT_EQ(h.u4SlotId, slot);
                        EXPECT_EQ(h.u4CacheOffset, 344960u);
                        EXPECT_EQ(h.u4DevFlags & 1u, 1u);
                        EXPECT_EQ(h.au4Count[5], 0u);
                        EXPECT_STREQ(ctx->ablkApp[0].szName, DefaultApp().c_str());
                        EXPECT_EQ(ctx->ablkApp[0].u4OpenCount, 1u);
                        EXPECT_EQ(u32(ctx->pImage->ablkApp[0].u4OpenCount), 1u);
                        u32 id = 0;
                        EXPECT_EQ(ops.pfnTokenAppGetId(slot, 0, &id), 0u);
                        EXPECT_EQ(id, ctx->pImage->ablkApp[0].u4AppId);
                        return 0;
                    }),
              0u);

    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    // Application open (with a PIN that guards it and a random generator),
    // PIN still the default.
    EXPECT_EQ(info.u4Flags, 0x40Du | 0x80000u);
    EXPECT_EQ(info.u4HasApp, 1u);
    EXPECT_EQ(info.u4UserPinMax, 6u);
    EXPECT_EQ(info.u4UserPinRemain, 6u);
    EXPECT_EQ(std::string(info.szSerialNumber, info.u4SerialNumberLen), serial);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "SimKey GM Token");
    EXPECT_EQ(std::string(info.szManufacturer, info.u4ManufacturerLen), "SimKey");
    EXPECT_EQ(info.u4MinPinLen, plat.u4UserPinMinLen);
    EXPECT_EQ(info.u4MaxPinLen, plat.u4UserPinMaxLen);
    EXPECT_EQ(info.u4HwVersion, 2u << 16);
    EXPECT_EQ(info.u4FwVersion, 1u << 16);
    EXPECT_EQ(info.u4TotalSpace, 0x80000u);
    EXPECT_EQ(info.u4ImageType, 2u);
    EXPECT_EQ(info.u2Vid, 0x2F3C);
    EXPECT_GT(strnlen(info.szDevPath, sizeof info.szDevPath), 0u);
}

struct InfoFormCase {
    const char *what;
    u32 statedSize;
    u32 size, version; // the form that comes back
};

// The caller's size word says which form of the token information its
// record has room for: 588 the full one of version 2, anything else the
// older 392-byte one of version 0, and nothing is written past it.
TEST_P(GmSim, TokenInfoFillsOnlyTheStatedForm)
{
    const u32 slot = PlugOne();
    const InfoFormCase cases[] = {
        {"full", 588, 588, 2},
        {"older", 392, 392, 0},
        {"unknown size", 400, 392, 0},
    };
    for (const InfoFormCase &c : cases) {
        SCOPED_TRACE(c.what);
        union {
            BlkTokenInfoTag info;
            u8 bytes[sizeof(BlkTokenInfoTag) + 16];
        } rec;
        memset(&rec, 0xEE, sizeof rec);
        rec.info.u4Size = c.statedSize;
        rec.info.u4Version = 2;
        ASSERT_EQ(
            InTxn(slot, [&](const TokenOps &ops,
                            BlkGMTokenCtxTag *) { return ops.pfnTokenGetInfo(slot, &rec.info); }),
            0u);
        EXPECT_EQ(rec.info.u4Size, c.size);
        EXPECT_EQ(rec.info.u4Version, c.version);
        EXPECT_EQ(std::string(rec.info.szLabel, rec.info.u4LabelLen), "SimKey GM Token");
        EXPECT_EQ(std::string(rec.info.szSerialNumber, rec.info.u4SerialNumberLen), serial);
        EXPECT_EQ(rec.info.u4Flags & 0x400u, 0x400u);
        for (u32 i = c.size; i < sizeof rec.bytes; ++i)
            ASSERT_EQ(rec.bytes[i], 0xEE) << i;
        if (c.size == 588) {
            EXPECT_EQ(rec.info.u4HasApp, 1u);
            EXPECT_EQ(rec.info.u4ImageType, 2u);
        }
    }
}

// A card that holds the default application: connect only opens it.
TEST_P(GmSim, ConnectOpensExistingDefaultApplication)
{
    ASSERT_EQ(ctl().Command("plug serial=" + serial + " " + GetParam().plug).substr(0, 2), "ok");
    ASSERT_EQ(
        Cos("app name=" + DefaultApp() + " admin=adminpin user=userpin user-retry=3").substr(0, 2),
        "ok");
    u32 slots[32], n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_NE(Cos("state").find("apps=1 "), std::string::npos);
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slots[0], &info), 0u);
    EXPECT_EQ(info.u4HasApp, 1u);
    EXPECT_EQ(info.u4UserPinMax, 3u);
}

struct PinStep {
    const char *what;
    u32 type;
    const char *pin; // null: the deployment value
    u32 result;
    u32 left; // user PIN tries left afterwards, as the model reports them
};

// Verify as a table: wrong PINs count down, the right one restores, the
// last wrong one blocks, and then the right one is refused too.
TEST_P(GmSim, VerifyCountsDownAndBlocks)
{
    const u32 slot = PlugOne();
    const PinStep steps[] = {
        {"right", 1, nullptr, 0, 6},
        {"wrong 1", 1, "000000", 0xE06163C5u, 5},
        {"wrong 2", 1, "000001", 0xE06163C4u, 4},
        {"right again", 1, nullptr, 0, 6},
        {"wrong admin", 2, "000000", 0xE06163CDu, 6},
        {"right admin", 2, "admin", 0, 6},
    };
    for (const PinStep &s : steps) {
        SCOPED_TRACE(s.what);
        std::string pin = s.pin ? s.pin : UserPin();
        if (s.type == 2 && s.pin && std::string(s.pin) == "admin")
            pin = AdminPin();
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, s.type, (const u8 *)pin.data(),
                                                         (u32)pin.size());
                        }),
                  s.result);
        u32 max = 0, left = 0, def = 9;
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def);
                        }),
                  0u);
        EXPECT_EQ(left, s.left);
        EXPECT_EQ(max, 6u);
    }
    // Blocked: the card says 6983 for a wrong and for the right PIN.
    ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=0").substr(0, 2), "ok");
    const std::string right = UserPin();
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)right.data(),
                                                     (u32)right.size());
                    }),
              0xE0616983u);
    // A PIN cache read in an unknown place is refused.
    BlkCachePinTag *none = nullptr;
    u8 entry[72];
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenCachePinGet(slot, 0, 1, 3,
                                                       reinterpret_cast<BlkCachePinTag *>(entry));
                    }),
              0xE060300Du);
    (void)none;
}

// Change (the card checks the MAC under the old PIN key), unblock with the
// administrator PIN, and the PIN information re-read from the card.
TEST_P(GmSim, ChangeAndUnblock)
{
    const u32 slot = PlugOne();
    const std::string oldPin = UserPin(), newPin = "135790", admin = AdminPin();
    auto change = [&](const std::string &from, const std::string &to) {
        return InTxn(slot, [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
            return ops.pfnTokenChangePin(slot, 0, 1, (const u8 *)from.data(), (u32)from.size(),
                                         (const u8 *)to.data(), (u32)to.size());
        });
    };
    EXPECT_EQ(change("999999", newPin), 0xE06163C5u); // wrong old PIN: wrong MAC
    EXPECT_EQ(change(oldPin, newPin), 0u);
    EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=user"), "ok max=6 left=6 default=0");
    u32 max = 0, left = 0, def = 9;
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) {
                        EXPECT_EQ(ctx->pImage->ablkApp[0].u4Flags & 1u, 0u); // re-read next
                        return ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def);
                    }),
              0u);
    EXPECT_EQ(def, 0u);
    ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=0").substr(0, 2), "ok");
    const std::string reset = "246802";
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenUnblockPin(slot, 0, (const u8 *)"bad", 3,
                                                      (const u8 *)reset.data(), (u32)reset.size());
                    }),
              0xE06163CDu);
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenUnblockPin(slot, 0, (const u8 *)admin.data(),
                                                      (u32)admin.size(), (const u8 *)reset.data(),
                                                      (u32)reset.size());
                    }),
              0u);
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)reset.data(),
                                                     (u32)reset.size());
                    }),
              0u);
    // Remote unblock without material leaves nothing behind.
    const u32 request[8] = {1};
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) {
                        const u32 r = ops.pfnTokenUnblockPinRemote(slot, 0, request, nullptr, 0,
                                                                   (const u8 *)"x", 1);
                        EXPECT_EQ(ctx->u4RemoteAuthLen, 0u);
                        return r;
                    }),
              0xE0603107u);
}

// A second process reuses the image (its record's open count goes to 2) and
// its label change reaches this process as event 0x10.
TEST_P(GmSim, SecondProcessReusesImageAndSeesLabelChange)
{
    const u32 slot = PlugOne();
    slottest::WideReuseWindow reuse; // the peer reuses the image
    Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    EXPECT_EQ(peer.Do("opens " + std::to_string(slot)), "00000000 2");
    EXPECT_NE(Cos("state").find("apps=1 "), std::string::npos); // opened, not created again
    EXPECT_EQ(peer.Do("label " + std::to_string(slot) + " NewLabel"), "00000000");
    u32 bits = 0;
    EXPECT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x10u, 0x10u);
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "NewLabel");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// The key pulled out while an application is being opened: the removal
// releases this process's opens, and the next process finds the record's
// count right (no open left behind by the dead connection).
TEST_P(GmSim, RemovalDuringOpenLeavesCountsRight)
{
    const u32 slot = PlugOne();
    ASSERT_EQ(Cos("app name=Second admin=adminpin user=userpin").substr(0, 2), "ok");
    ASSERT_EQ(ctl().Command("fault serial=" + serial + " unplug dir=out").substr(0, 2), "ok");
    EXPECT_NE(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        u32 index = 0;
                        return ops.pfnTokenAppOpen(slot, "Second", &index);
                    }),
              0u);
    u32 slots[32], n = 32;
    EXPECT_EQ(SlotList(1, slots, &n), 0u);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(ctl().Command("fault serial=" + serial + " clear").substr(0, 2), "ok");
    ASSERT_EQ(ctl().Command("plug serial=" + serial).substr(0, 2), "ok");
    n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 1u);
    slottest::WideReuseWindow reuse; // the peer reuses the image
    Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slots[0]));
    EXPECT_EQ(peer.Do("opens " + std::to_string(slots[0])), "00000000 2");
    EXPECT_EQ(InTxn(slots[0],
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
                        for (u32 i = 0; i < GM_APP_NONE; ++i)
                            EXPECT_STRNE(ctx->pImage->ablkApp[i].szName, "Second");
                        return 0u;
                    }),
              0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// The change counters: raise adds to the counts and the total, a reader
// reports each grown count once, and only when the total grew.
TEST_P(GmSim, ChangeCountersAndDeviceRecord)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) {
                        BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
                        const u32 before[6] = {h.au4Count[0], h.au4Count[1], h.au4Count[2],
                                               h.au4Count[3], h.au4Count[4], h.au4Count[5]};
                        EXPECT_EQ(ops.pfnTokenRaiseEvent(slot, 0x18), 0u);
                        EXPECT_EQ(h.au4Count[0], before[0] + 1);
                        EXPECT_EQ(h.au4Count[1], before[1] + 1);
                        EXPECT_EQ(h.au4Count[5], before[5] + 2);
                        EXPECT_EQ(h.u4DevFlags & 1u, 0u);
                        u32 bits = 99;
                        EXPECT_EQ(ops.pfnTokenGetEvent(slot, 1, &bits), 0u);
                        EXPECT_EQ(bits & 0x638u, 0u);
                        EXPECT_EQ(ops.pfnTokenGetEvent(slot, 0, &bits), 0u);
                        EXPECT_EQ(bits, 0x18u);
                        EXPECT_EQ(ops.pfnTokenGetEvent(slot, 0, &bits), 0u);
                        EXPECT_EQ(bits, 0u);
                        // A single count that grew without the total: nothing.
                        ++h.au4Count[2];
                        EXPECT_EQ(ops.pfnTokenGetEvent(slot, 0, &bits), 0u);
                        EXPECT_EQ(bits, 0u);
                        --h.au4Count[2];
                        // The device record comes back from the card when asked.
                        BlkGMDevCacheTag *dev = nullptr;
                        EXPECT_EQ(gmGetDevCache(ctx, &dev), 0u);
                        EXPECT_EQ(h.u4DevFlags & 1u, 1u);
                        EXPECT_EQ(dev->u4DevSnLen, (u32)serial.size());
                        return 0u;
                    }),
              0u);
}

struct LengthCase {
    u32 length;
    u32 result;
};

// Argument rules of the device-level operations, as tables.
TEST_P(GmSim, DeviceOperationArguments)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(
        InTxn(slot,
              [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                  const u8 data[40] = {};
                  for (const LengthCase &c :
                       {LengthCase{4, 0}, LengthCase{20, 0}, LengthCase{36, 0},
                        LengthCase{5, 0xE0603004u}, LengthCase{19, 0xE0603004u}})
                      EXPECT_EQ(ops.pfnTokenSetParamData(slot, data, c.length), c.result)
                          << c.length;
                  const u8 label[33] = {'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L',
                                        'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L',
                                        'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L', 'L'};
                  for (const LengthCase &c :
                       {LengthCase{33, 0xE0603004u}, LengthCase{32, 0}, LengthCase{1, 0}})
                      EXPECT_EQ(ops.pfnTokenChangeLabel(slot, label, c.length), c.result)
                          << c.length;
                  for (u32 spec : {2u, 1u, 0u, 3u}) {
                      u32 usage = 0;
                      EXPECT_EQ(ops.pfnTokenCntGetKeyUsage(slot, 0, 0x8000, spec, &usage), 0u);
                      EXPECT_EQ(usage, spec == 2 ? 1u : 4u);
                  }
                  EXPECT_EQ(ops.pfnTokenSetWarningMsg(slot, "abc"), 0u);
                  char text[8] = {};
                  u32 len = sizeof text;
                  EXPECT_EQ(ops.pfnTokenGetWarningMsg(slot, text, &len), 0u);
                  EXPECT_EQ(len, 4u);
                  EXPECT_STREQ(text, "abc");
                  EXPECT_EQ(ops.pfnTokenSetWarningMsg(slot, ""), 0u);
                  len = sizeof text;
                  EXPECT_EQ(ops.pfnTokenGetWarningMsg(slot, text, &len), 0xE0601004u);
                  // Unsupported entries answer without touching anything.
                  EXPECT_EQ(ops.pfnTokenGetParamEx(slot, nullptr), 0xE0603001u);
                  EXPECT_EQ(ops.pfnTokenGenTempAsymKey(slot, 0, 0, nullptr), 0xE0600013u);
                  EXPECT_EQ(ops.pfnTokenSKeyFind(slot, 0, 0, 0, nullptr), 0xE0603001u);
                  u8 rnd[16] = {};
                  EXPECT_EQ(ops.pfnTokenGenRand(slot, rnd, sizeof rnd), 0u);
                  return 0u;
              }),
        0u);
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "L");
}

// The verify and change commands as the card receives them: header bytes,
// lengths, and the block deciphered with OpenSSL under SHA-1(PIN)[0..16].
TEST_P(GmSim, PinCommandLayout)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(
        InTxn(
            slot,
            [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
                const u32 id = ctx->pImage->ablkApp[0].u4AppId;
                u8 apdu[4096];
                u32 len = sizeof apdu;
                EXPECT_EQ(
                    PlatformGMTokenBuildVerifyPin(slot, 0, 1, (const u8 *)"123456", 6, apdu, &len),
                    0u);
                EXPECT_EQ(len, 25u);
                const u8 head[9] = {0x80, 0x18, 0x00,          0x01,  0x00,
                                    0x00, 0x12, (u8)(id >> 8), (u8)id};
                EXPECT_EQ(memcmp(apdu, head, 9), 0);
                len = sizeof apdu;
                EXPECT_EQ(PlatformGMTokenBuildVerifyPin(slot, 0, 2, (const u8 *)"1", 1, apdu, &len),
                          0u);
                EXPECT_EQ(apdu[3], 0x00);
                len = sizeof apdu;
                EXPECT_EQ(PlatformGMTokenBuildVerifyPin(slot, 0, 5, (const u8 *)"1", 1, apdu, &len),
                          0u);
                const u8 dev[9] = {0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x12, 0xE1, 0x10};
                EXPECT_EQ(memcmp(apdu, dev, 9), 0);
                len = sizeof apdu;
                EXPECT_EQ(PlatformGMTokenBuildVerifyPin(slot, 0, 3, (const u8 *)"1", 1, apdu, &len),
                          0xE0602000u);
                struct {
                    const char *pin;
                    u32 lc, total;
                } cases[] = {
                    {"123456", 22, 29}, {"1234567890123", 22, 29}, {"12345678901234", 38, 45}};
                for (const auto &c : cases) {
                    len = sizeof apdu;
                    EXPECT_EQ(PlatformGMTokenBuildChangePin(slot, 0, 1, (const u8 *)"old", 3,
                                                            (const u8 *)c.pin, (u32)strlen(c.pin),
                                                            apdu, &len),
                              0u);
                    EXPECT_EQ(apdu[0], 0x84);
                    EXPECT_EQ(apdu[6], c.lc) << c.pin;
                    EXPECT_EQ(len, c.total) << c.pin;
                }
                return 0u;
            }),
        0u);
}

// Initialisation deletes the default application with the standard command,
// which the card refuses before device authentication; then it creates
// it again, writes the default label and rebuilds the image.
TEST_P(GmSim, InitNeedsDeviceAuthenticationThenRebuilds)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(InTxn(slot, [&](const TokenOps &ops,
                              BlkGMTokenCtxTag *) { return ops.pfnTokenInit(slot, nullptr); }),
              0xE0616982u);
    ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=2").substr(0, 2), "ok");
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) {
                        KO_TRY(AuthenticateDevice(slot, ops));
                        const u32 total = ctx->pImage->blkHeader.au4Count[5];
                        KO_TRY(ops.pfnTokenInit(slot, nullptr));
                        // The delete and the rebuild each raise 0x10.
                        EXPECT_EQ(ctx->pImage->blkHeader.au4Count[5], total + 2);
                        EXPECT_STREQ(ctx->ablkApp[0].szName, DefaultApp().c_str());
                        EXPECT_EQ(u32(ctx->pImage->ablkApp[0].u4OpenCount), 1u);
                        return 0u;
                    }),
              0u);
    EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=user"), "ok max=6 left=6 default=1");
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen),
              std::string(plat.szDefLabel, strnlen(plat.szDefLabel, 32)));
}

struct DevCase {
    u32 sym, asym, hash, devAuth, pinMode;
    u32 symFlags, asymFlags, hashFlags, devAuthFlags, storedPinMode;
    u32 cfgPinMode1, cfgVerify, cfgChange;
};

std::string Hex32(u32 v)
{
    char b[9];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The device record built from the card's device information: the flag
// mappings and the PIN mode, and the PIN-mode words merged into the slot's
// token configuration.
TEST_P(GmSim, DeviceRecordMappingAndMerge)
{
    const u32 slot = PlugOne();
    const DevCase cases[] = {
        {0x41F, 0x00030700, 7, 0x401, 1, 0x4040F, 0x7, 0x26, 0x40000, 1, 1, 2, 4},
        {0x80000000, 0x00010F00, 0x30, 0x400, 2, 0x700, 0x1, 0x18, 0x40000, 2, 0, 0, 0},
        {0x100, 0x00020800, 0, 0x2, 3, 0x20100, 0x8, 0, 0x1, 4, 5, 5, 5},
        {0x200, 0, 0x1, 0xE, 7, 0x10200, 0, 0x20, 0x1, 0, 0, 0, 0},
        {0x4, 0x00020000, 0x2, 0xC, 0, 0x2, 0, 0x2, 0x8, 0, 0, 0, 0},
        {0, 0, 0, 0x1, 0, 0, 0, 0, 0x20000, 0, 0, 0, 0},
        {0, 0, 0, 0x4, 0, 0, 0, 0, 0x2, 0, 0, 0, 0},
    };
    for (const DevCase &c : cases) {
        SCOPED_TRACE(Hex32(c.sym) + " " + Hex32(c.devAuth));
        ASSERT_EQ(Cos("devinfo off=200 hex=" + Hex32(c.sym) + Hex32(c.asym) + Hex32(c.hash) +
                      Hex32(c.devAuth)),
                  "ok");
        ASSERT_EQ(Cos("set pin-mode=" + std::to_string(c.pinMode)), "ok");
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                            gmDropDevCache(ctx);
                            BlkGMDevCacheTag dev;
                            KO_TRY(gmReadDevCache(slot, &dev));
                            EXPECT_EQ(dev.u4AlgSymCap, c.symFlags);
                            EXPECT_EQ(dev.u4AlgAsymCap, c.asymFlags);
                            EXPECT_EQ(dev.u4AlgHashCap, c.hashFlags);
                            EXPECT_EQ(dev.u4DevAuthAlgId, c.devAuthFlags);
                            EXPECT_EQ(dev.u4PinMode, c.storedPinMode);
                            EXPECT_EQ(dev.u4AppCreateParam1, 0xFFFFFFFFu);
                            KO_TRY(GMTokenMergeCfg(ctx, &dev));
                            BlkTokenCfgTag *cfg = nullptr;
                            KO_TRY(TokenGetCfg(slot, &cfg));
                            EXPECT_EQ(cfg->u4PinMode1, c.cfgPinMode1);
                            EXPECT_EQ(cfg->u4VerifyPinMode, c.cfgVerify);
                            EXPECT_EQ(cfg->u4ChangePinMode, c.cfgChange);
                            EXPECT_EQ(cfg->u4Is1GKey, 1u);
                            EXPECT_EQ(cfg->u4Sm2ForceDisplay, 0u);
                            return 0u;
                        }),
                  0u);
    }
}

} // namespace
