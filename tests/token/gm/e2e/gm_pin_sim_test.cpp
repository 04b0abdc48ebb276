// PIN side of the GM model against the simulated GM key: the PIN cache
// slots as a table of set, get, clear, reset and information-clear steps,
// the remote unblock with the card's SM2 point, and the UI configuration
// with and without a product device-information hook.
#include "gm_sim_fixture.h"
#include "ko/hash.h"
#include "ko/ui_midware.h"

namespace {

using gmtest::GmSim;

// Both tests here that alter process-wide state, the cache place and the platform hooks, rely on
// this fixture to put it back, so a test that stops early does not change the next one.
class GmPinSim : public GmSim {
protected:
    // Writes through this pointer take effect in the running model, unlike writes to the fixture's
    // plat, which is a copy. It stays null until SetUp gets this far.
    BlkPlatCfgTag *live = nullptr;
    u32 savedPlace = 0;

    void SetUp() override
    {
        GmSim::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // before the configuration is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(GetPlatCfg(&live), 0u);
        savedPlace = live->u4PinCachePlace;
    }
    void TearDown() override
    {
        // Null means SetUp ended before savedPlace was read, and there is nothing to restore.
        if (live)
            live->u4PinCachePlace = savedPlace;
        // Done before the base TearDown, so the slot service shuts down with the standard hooks
        // and the saved cache place.
        GMCosSetPlatformHooks(&PlatformGMHooksStd);
        GmSim::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmPinSim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

enum class CacheOp { Set, Get, Clear, Reset, InfoClr };

// One operation and the state it must leave. The last four fields also cover the slots the step
// should not touch, so a write to the wrong place shows up.
struct CacheStep {
    const char *what;
    CacheOp op;
    // In the table a set with 1 writes the process's node, with 2 the record in the shared image,
    // and with 0 neither, though it still returns 0.
    u32 place; // configured place for this step
    u32 app;
    u32 type;
    // For a get, 1 reads the node, 2 the image record, and 3 is refused. For a reset, 0 follows
    // the configured place, 1 empties the process slot whatever the place, and 2 changes nothing.
    u32 mode;  // Get: where to read; Reset: the mode argument
    u8 marker; // Set: the entry's bytes; Get: the expected bytes
    u32 result;
    // First byte of each slot of application 0 afterwards: node type 1,
    // node type 6, record type 1, record type 6.
    u8 node1, node6, rec1, rec6;
};

// The cache slots as the Part lays them out, step by step on one key.
TEST_P(GmPinSim, CacheSlotsAsTable)
{
    const u32 slot = PlugOne();
    using O = CacheOp;
    // The table expects kNoPin for an unknown place to read, kBad for PIN types other than 1 and
    // 6, and kClosed for application 7.
    const u32 kNoPin = 0xE060300Du, kBad = 0xE0603004u, kClosed = 0xE0603107u;
    // The rows build on each other, so a new or moved row changes the expected bytes of those
    // after it. For example, the set in the image puts 0x22 in rec1 while node1 keeps 0x11, and
    // the next get reads 0x22 with mode 2 although the configured place is 1. Reading an empty
    // slot succeeds and gives zeros. The information clear empties both places for its PIN type.
    const CacheStep steps[] = {
        {"set in the process", O::Set, 1, 0, 1, 0, 0x11, 0, 0x11, 0, 0, 0},
        {"get from the process", O::Get, 1, 0, 1, 1, 0x11, 0, 0x11, 0, 0, 0},
        {"get from the image: empty", O::Get, 1, 0, 1, 2, 0x00, 0, 0x11, 0, 0, 0},
        {"get from an unknown place", O::Get, 1, 0, 1, 3, 0, kNoPin, 0x11, 0, 0, 0},
        {"get of PIN type 2", O::Get, 1, 0, 2, 1, 0, kBad, 0x11, 0, 0, 0},
        {"set in the image", O::Set, 2, 0, 1, 0, 0x22, 0, 0x11, 0, 0x22, 0},
        {"get from the image", O::Get, 1, 0, 1, 2, 0x22, 0, 0x11, 0, 0x22, 0},
        {"set with caching off", O::Set, 0, 0, 1, 0, 0x33, 0, 0x11, 0, 0x22, 0},
        {"set of PIN type 6", O::Set, 1, 0, 6, 0, 0x66, 0, 0x11, 0x66, 0x22, 0},
        {"set of PIN type 6 in the image", O::Set, 2, 0, 6, 0, 0x67, 0, 0x11, 0x66, 0x22, 0x67},
        {"set of PIN type 3", O::Set, 1, 0, 3, 0, 0x77, kBad, 0x11, 0x66, 0x22, 0x67},
        {"set on a closed application", O::Set, 1, 7, 1, 0, 0x77, kClosed, 0x11, 0x66, 0x22, 0x67},
        {"reset as configured: image", O::Reset, 2, 0, 1, 0, 0, 0, 0x11, 0x66, 0, 0x67},
        {"reset as configured: off", O::Reset, 0, 0, 1, 0, 0, 0, 0x11, 0x66, 0, 0x67},
        {"reset of the processes", O::Reset, 2, 0, 1, 1, 0, 0, 0, 0x66, 0, 0x67},
        {"reset with mode 2 does nothing", O::Reset, 1, 0, 6, 2, 0, 0, 0, 0x66, 0, 0x67},
        {"set again", O::Set, 1, 0, 1, 0, 0x44, 0, 0x44, 0x66, 0, 0x67},
        {"clear in the process", O::Clear, 1, 0, 1, 0, 0, 0, 0, 0x66, 0, 0x67},
        {"set both places", O::Set, 1, 0, 1, 0, 0x55, 0, 0x55, 0x66, 0, 0x67},
        {"set both places, image", O::Set, 2, 0, 1, 0, 0x56, 0, 0x55, 0x66, 0x56, 0x67},
        {"information clear type 1", O::InfoClr, 1, 0, 1, 0, 0, 0, 0, 0x66, 0, 0x67},
        {"information clear type 6", O::InfoClr, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0},
        {"information clear type 2", O::InfoClr, 1, 0, 2, 0, 0, kBad, 0, 0, 0, 0},
    };
    for (const CacheStep &s : steps) {
        SCOPED_TRACE(s.what);
        live->u4PinCachePlace = s.place;
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                            // Raw bytes let the whole entry be filled and compared without
                            // depending on the fields of BlkCachePinTag.
                            u8 entry[GM_PIN_CACHE_SIZE];
                            memset(entry, s.marker, sizeof entry);
                            auto *e = reinterpret_cast<BlkCachePinTag *>(entry);
                            u32 rv = 0;
                            switch (s.op) {
                            case O::Set:
                                rv = ops.pfnTokenCachePinSet(slot, s.app, s.type, e);
                                break;
                            case O::Get:
                                // Without this the buffer would already hold the marker, and a get
                                // that wrote nothing would pass.
                                memset(entry, 0xEE, sizeof entry);
                                rv = ops.pfnTokenCachePinGet(slot, s.app, s.type, s.mode, e);
                                if (rv == 0) {
                                    for (u8 b : entry)
                                        EXPECT_EQ(b, s.marker);
                                }
                                break;
                            case O::Clear:
                                rv = ops.pfnTokenCachePinClear(slot, s.app, s.type);
                                break;
                            case O::Reset:
                                // Reset takes no application, unlike the other operations; the
                                // checks below look at application 0.
                                rv = ops.pfnTokenCachePinReset(slot, s.type, s.mode);
                                break;
                            case O::InfoClr:
                                rv = ops.pfnTokenCachePinInfoClr(slot, s.app, s.type);
                                break;
                            }
                            EXPECT_EQ(rv, s.result);
                            // n belongs to this process's context and r to the shared image. For
                            // type 1 the last byte is checked as well as the first, so a partly
                            // written or partly cleared slot fails.
                            const BlkGMAppNodeTag &n = ctx->ablkApp[0];
                            const BlkGMAppShmTag &r = ctx->pImage->ablkApp[0];
                            EXPECT_EQ(n.au1PinCache1[0], s.node1);
                            EXPECT_EQ(n.au1PinCache1[GM_PIN_CACHE_SIZE - 1], s.node1);
                            EXPECT_EQ(n.au1PinCache6[0], s.node6);
                            EXPECT_EQ(r.au1PinCache1[0], s.rec1);
                            EXPECT_EQ(r.au1PinCache1[GM_PIN_CACHE_SIZE - 1], s.rec1);
                            EXPECT_EQ(r.au1PinCache6[0], s.rec6);
                            // The operation's own result, often a refusal, was compared above.
                            // Returning 0 leaves the outer check to catch only a failed
                            // transaction or context.
                            return 0u;
                        }),
                  0u);
    }
}

// The information clear of the user PIN also drops the cached retry
// information, so the next query asks the card.
TEST_P(GmPinSim, InformationClearDropsCachedRetries)
{
    const u32 slot = PlugOne();
    u32 max = 0, left = 0, def = 0;
    // This first query fills the cache with 6 tries left.
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def);
                    }),
              0u);
    // Set directly on the simulated card, so the model's cached 6 and the card's 2 now differ and
    // the answer shows which one was used.
    ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=2").substr(0, 2), "ok");
    EXPECT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                        // Bit 0 of the record's flags is set while the cached PIN information may
                        // be used; the clear below must drop it.
                        EXPECT_EQ(u32(ctx->pImage->ablkApp[0].u4Flags) & 1u, 1u);
                        KO_TRY(ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def));
                        EXPECT_EQ(left, 6u); // still the cached answer
                        KO_TRY(ops.pfnTokenCachePinInfoClr(slot, 0, 1));
                        EXPECT_EQ(u32(ctx->pImage->ablkApp[0].u4Flags) & 1u, 0u);
                        KO_TRY(ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def));
                        EXPECT_EQ(left, 2u);
                        return 0u;
                    }),
              0u);
}

// The request record of a remote unblock: kind, reserved, hash algorithm,
// then the authorisation pointer at byte 16 and its length at byte 24.

struct RemoteCase {
    const char *what;
    bool askParams; // GMTokenGetRemoteAuthParam first
    u32 kind;
    // When false, one bit of the computed digest is flipped.
    bool rightAuth;
    const char *newPin;
    u32 result;
    bool pinChanged;
};

// Remote unblock as a table: the card's answer to the parameter request
// gives the nonce and the SM2 point; the new PIN travels SM2-enciphered
// under that point, the authorisation is SM3 of the nonce. The material is
// single-use whatever the outcome.
TEST_P(GmPinSim, RemoteUnblock)
{
    const u32 slot = PlugOne();
    // Order matters: the last row finds no material because the row before it used it up, and so
    // ends like the first row. The longer PIN has 10 characters instead of 6.
    const RemoteCase cases[] = {
        {"no parameters asked", false, 1, true, "111111", 0xE0603107u, false},
        {"request of kind 2", true, 2, true, "222222", 0xE0600013u, false},
        {"wrong authorisation", true, 1, false, "333333", 0xE0616982u, false},
        {"right", true, 1, true, "444444", 0, true},
        {"right again, with a longer PIN", true, 1, true, "5555555555", 0, true},
        {"material used up", false, 1, true, "666666", 0xE0603107u, false},
    };
    // Follows the PIN the card should hold, so each row can end with a verify that must succeed.
    std::string current = UserPin();
    for (const RemoteCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The PIN starts each row blocked, so a successful unblock is seen as the count going from
        // 0 back to 6.
        ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=0").substr(0, 2), "ok");
        u8 auth[32] = {};
        if (c.askParams) {
            EXPECT_EQ(InTxn(slot,
                            [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                                // The buffer serves both ways: 4 challenge bytes go in and the
                                // nonce comes back over them. outLen starts as the room, 64, and
                                // ends as the length, 16.
                                u8 data[64] = {'c', 'h', 'a', 'l'};
                                u32 outLen = sizeof data;
                                KO_TRY(
                                    ops.pfnTokenGetRemoteAuthParam(slot, 0, 0, data, 4, &outLen));
                                EXPECT_EQ(outLen, 16u); // the card's nonce
                                EXPECT_EQ(ctx->u4RemoteAuthLen, 64u);
                                EXPECT_EQ(KoHashData(KO_HASH_SM3, data, outLen, auth), 32u);
                                return 0u;
                            }),
                      0u);
        }
        // The card then refuses with 6982, the low half of the expected result.
        if (!c.rightAuth)
            auth[0] ^= 1;
        // The request only points at auth, so auth must outlive the call below.
        const BlkRemoteAuthTag req{c.kind, KO_HASH_SM3, auth, sizeof auth, nullptr, 0};
        const std::string pin = c.newPin;
        // This is a separate transaction from the parameter request, so the nonce and point have
        // to survive in the process's context between the two.
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                            const u32 rv = ops.pfnTokenUnblockPinRemote(
                                slot, 0, &req, nullptr, 0, (const u8 *)pin.data(), (u32)pin.size());
                            // Checked for refusals as well as success: both the length and the
                            // bytes must be gone, so another attempt needs a new parameter
                            // request.
                            EXPECT_EQ(ctx->u4RemoteAuthLen, 0u);
                            for (u8 b : ctx->au1RemoteAuth)
                                EXPECT_EQ(b, 0);
                            return rv;
                        }),
                  c.result);
        if (c.pinChanged) {
            current = pin;
            EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=user"), "ok max=6 left=6 default=0");
            // def starts at 9 so that the 0 expected below must have been written by the query.
            u32 max = 0, left = 0, def = 9;
            EXPECT_EQ(InTxn(slot,
                            [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                                return ops.pfnTokenGetPinInfo(slot, 0, 1, &max, &left, &def);
                            }),
                      0u);
            EXPECT_EQ(left, 6u);
            EXPECT_EQ(def, 0u);
        } else {
            // The prefix stops before the number of tries left, so a refused row checks only that
            // the PIN still exists with its maximum of 6.
            EXPECT_EQ(Cos("pin app=" + DefaultApp() + " which=user").substr(0, 12), "ok max=6 lef");
        }
        // Refused rows may leave the PIN blocked, and the verify below would then fail even with
        // the right PIN.
        ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=6").substr(0, 2), "ok");
        // Proves which PIN the card holds: after the wrong authorisation it is still the old one,
        // after a right row the new one.
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)current.data(),
                                                         (u32)current.size());
                        }),
                  0u);
    }
}

// The hook is a plain function pointer and cannot capture the case, so the loop passes its result
// and length through these two globals.
u32 g_devInfoResult = 0;
u32 g_devInfoLen = 0;

// Stands in for a product hook. Byte i is pinType + selector + i, so PIN type 1 with selector 3
// gives 4, 5, 6 and so on. A set error returns before anything is written.
u32 DevInfoHook(u32, u32 pinType, u32 selector, u8 *area, u32 *len)
{
    if (g_devInfoResult)
        return g_devInfoResult;
    // At most 8 bytes are written, within the room given, while the reported length is whatever
    // the case asks for. That lets a case claim 513 without overrunning the area.
    for (u32 i = 0; i < 8 && i < *len; ++i)
        area[i] = (u8)(pinType + selector + i);
    *len = g_devInfoLen;
    return 0;
}

struct UiCase {
    const char *what;
    bool hook;
    u32 hookResult, hookLen;
    u32 pinType;
    u32 result;
    // Expected length; 0 where the hook's information is missing or dropped.
    u16 devLen;
};

// The UI configuration: the platform's mode and limits, and the device
// information only where a product hook gives a sound one.
TEST_P(GmPinSim, UiConfiguration)
{
    const u32 slot = PlugOne();
    // A hook that fails or claims 513 bytes does not fail the call: the result is still 0 and only
    // the device information is left out. PIN type 256 is refused outright.
    const UiCase cases[] = {
        {"standard hooks", false, 0, 0, 1, 0, 0},
        {"product hook", true, 0, 8, 1, 0, 8},
        {"product hook, whole area", true, 0, 512, 2, 0, 512},
        {"product hook too long", true, 0, 513, 1, 0, 0},
        {"product hook fails", true, 0xE0600001u, 8, 1, 0, 0},
        {"PIN type 256", false, 0, 0, 256, 0xE0603005u, 0},
    };
    for (const UiCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so replacing one entry leaves the standard table as it was.
        PlatformGMHooks hooks = PlatformGMHooksStd;
        if (c.hook)
            reinterpret_cast<BlkGMHooksTag *>(&hooks)->pfnUiDevInfo = DevInfoHook;
        GMCosSetPlatformHooks(&hooks);
        g_devInfoResult = c.hookResult;
        g_devInfoLen = c.hookLen;
        BlkTokenUiCfgTag cfg;
        // Non-zero filling makes the fields expected to be 0 prove that the call wrote them.
        memset(&cfg, 0xA5, sizeof cfg);
        EXPECT_EQ(SlotTokenUiGetConfig(slot, c.pinType, 3, &cfg), c.result);
        // Comes before the continue and the checks, because hooks ends with this iteration.
        GMCosSetPlatformHooks(&PlatformGMHooksStd);
        if (c.result)
            continue;
        EXPECT_EQ(u32(cfg.u4SlotId), u32(slot));
        // Compared with the live configuration rather than fixed numbers, so the test holds for
        // other configured limits.
        EXPECT_EQ(u32(cfg.u4AsyncMode), u32(live->u4UiOption));
        EXPECT_EQ(u32(cfg.u4ClientFlagSwitch), u32(0u));
        EXPECT_EQ(u32(cfg.u2DevInfoLen), u32(c.devLen));
        EXPECT_EQ(u32(cfg.u4UserPinMin), u32(live->u4UserPinMinLen));
        EXPECT_EQ(u32(cfg.u4UserPinMax), u32(live->u4UserPinMaxLen));
        EXPECT_EQ(u32(cfg.u4SoPinMin), u32(live->u4SoPinMinLen));
        EXPECT_EQ(u32(cfg.u4SoPinMax), u32(live->u4SoPinMaxLen));
        EXPECT_EQ(u32(cfg.u4LabelMin), u32(live->u4LabelMinLen));
        EXPECT_EQ(u32(cfg.u4LabelMax), u32(live->u4LabelMaxLen));
        if (c.devLen) {
            // The 3 is the selector given to SlotTokenUiGetConfig, which must reach the hook: PIN
            // type 1 gives 1 + 3 + 1 = 5, type 2 gives 6.
            EXPECT_EQ(cfg.abDevInfo[1], (u8)(c.pinType + 3 + 1));
        }
        // Everything past the accepted length must be zero. With devLen 0 that is the whole area,
        // even in the 513 case, where the hook did write 8 bytes.
        for (u32 i = c.devLen; i < sizeof cfg.abDevInfo; ++i)
            ASSERT_EQ(cfg.abDevInfo[i], 0) << i;
    }
}

} // namespace
