// What a key reports about itself, and a key initialised here as the second
// process and both processes' callbacks see it.
#include <cstddef>

#include "ko/slot_device.h"
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kHasAppFlag = 0x400, kInitialPinFlag = 0x80000;

// The USB product id the key kind was plugged with.
u16 PluggedPid(const KeyKind &k)
{
    const char *p = strstr(k.plug, "pid=");
    return p ? (u16)strtoul(p + 4, nullptr, 16) : 0;
}

// The user PIN's counters as the PIN operation reports them; the token
// information must agree.
struct PinState {
    u32 max = 0, left = 0;
    EnBool isDefault = 0;
};
PinState PinOf(u32 app)
{
    PinState s;
    EXPECT_EQ(XSlotGetPinInfo(app, 1, &s.max, &s.left, &s.isDefault), 0u);
    return s;
}

TEST_P(SystemSim, TokenInfoReportsTheKeyKind)
{
    KeyWindows();
    const u32 app = OpenApp();
    const PinState pin = PinOf(app);
    const BlkTokenInfoTag info = TokenInfo();
    struct Field {
        const char *what;
        u32 got, want;
    } fields[] = {
        {"record size", info.u4Size, (u32)sizeof(BlkTokenInfoTag)},
        {"record version", info.u4Version, 2},
        {"image type", info.u4ImageType, Fat() ? 1u : 2u},
        {"has an application", info.u4HasApp, 1},
        {"application flag", info.u4Flags & kHasAppFlag, kHasAppFlag},
        {"initial PIN flag", info.u4Flags & kInitialPinFlag, pin.isDefault ? kInitialPinFlag : 0},
        {"vendor id", info.u2Vid, 0x2F3C},
        {"product id", info.u2Pid, PluggedPid(GetParam())},
        {"user PIN tries left", info.u4UserPinRemain, pin.left},
        {"user PIN tries", info.u4UserPinMax, pin.max},
        {"free space within total", info.u4FreeSpace <= info.u4TotalSpace, 1},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.got, f.want) << f.what;
    EXPECT_GT(pin.max, 0u);
    EXPECT_EQ(pin.isDefault, 1); // a fresh key still has its initial user PIN
    EXPECT_EQ(pin.left, pin.max);
    EXPECT_LE(info.u4LabelLen, 32u);
    EXPECT_GT(info.u4SerialNumberLen, 0u);
    if (!Fat() || plat.u4SnSource != 0) {
        EXPECT_EQ(std::string(info.szSerialNumber, info.u4SerialNumberLen), serial);
    }
    if (Fat()) {
        // The FAT model states its capabilities itself.
        EXPECT_EQ(info.u4AlgSymCap, 0x73605u);
        EXPECT_EQ(info.u4AlgAsymCap, 0xFu);
        EXPECT_EQ(info.u4AlgHashCap, 0x26u);
    }

    // A wrong PIN shows in the token information at once, a right one
    // restores the count, and a changed PIN is no longer the initial one.
    const std::string user = UserPin(), next = "24681357";
    EXPECT_NE(XSlotVerifyPin(app, 1, B("11111111"), 8), 0u);
    EXPECT_EQ(TokenInfo().u4UserPinRemain, pin.max - 1);
    ASSERT_EQ(XSlotVerifyPin(app, 1, B(user), L(user)), 0u);
    EXPECT_EQ(TokenInfo().u4UserPinRemain, pin.max);
    ASSERT_EQ(XSlotChangePin(app, 1, B(user), L(user), B(next), L(next)), 0u);
    EXPECT_EQ(TokenInfo().u4Flags & kInitialPinFlag, 0u);
    EXPECT_EQ(PinOf(app).isDefault, 0);
    ASSERT_EQ(XSlotChangePin(app, 1, B(next), L(next), B(user), L(user)), 0u);
}

// The user PIN tries left as the second process reads them from the token
// information.
u32 PeerTriesLeft(Peer &peer, u32 slot)
{
    const std::string info = peer.Do("info " + std::to_string(slot));
    EXPECT_EQ(info.substr(0, 8), "00000000") << info;
    return (u32)strtoul(info.substr(info.rfind(' ') + 1).c_str(), nullptr, 10);
}

TEST_P(SystemSim, InitialisationIsSeenByBothProcessesOnce)
{
    // The format waits in a confirmation window while the key may ask for
    // its button; a GM card formats for an authenticated device.
    KeyWindows();
    u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    u32 cnt = Cnt(app, "before");
    ASSERT_NE(cnt, 0u);
    const u32 max = PinLeft(app);
    EXPECT_NE(XSlotVerifyPin(app, 1, B("11111111"), 8), 0u);
    ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
    if (!Fat()) {
        ASSERT_EQ(AuthenticateDevice(), 0u);
    }

    Peer peer;
    ASSERT_EQ(peer.Do("init " + std::string(productHex)), "00000000");
    ASSERT_EQ(peer.Do("callback"), "00000000");
    ASSERT_EQ(peer.Do("xlist"), "00000000 " + std::to_string(slot));
    const std::string events = "events " + std::to_string(slot);
    ASSERT_EQ(peer.Do(events).substr(0, 8), "00000000");
    EXPECT_EQ(PeerTriesLeft(peer, slot), max - 1);
    EventLog::Get().Clear();

    BlkInitTokenParamTag plain;
    memset(&plain, 0, sizeof plain);
    ASSERT_EQ(XSlotInitToken(slot, &plain), 0u);
    // The other process reads the new card state at once; the event its
    // transaction found waits for its next event query.
    EXPECT_EQ(PeerTriesLeft(peer, slot), max);

    const std::string seen = "seen " + std::to_string(slot) + " 8";
    const std::string got = peer.Do(events);
    ASSERT_EQ(got.substr(0, 8), "00000000");
    EXPECT_TRUE(strtoul(got.substr(9).c_str(), nullptr, 16) & KO_EVENT_INITIALISED) << got;
    EXPECT_EQ(peer.Do(seen), "00000000 1");
    EXPECT_EQ(peer.Do(events), "00000000 0");
    EXPECT_EQ(peer.Do(seen), "00000000 1");
    ASSERT_TRUE(WaitEvent(KO_EVENT_INITIALISED));
    u32 bits = 0;
    EXPECT_EQ(XSlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(EventLog::Get().Count(slot, KO_EVENT_INITIALISED), 1u);

    // The formatted key: no containers, the default PINs with full counts.
    app = OpenApp();
    u32 n = 99;
    EXPECT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(XSlotCntFind(app, "before", &cnt), 0u);
    EXPECT_EQ(PinLeft(app), max);
    EXPECT_EQ(Login(app), 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// The GM model's own format request: texts and PINs by pointer.
struct GmInitRequest {
    u32 kind = 3, unused = 0;
    const char *label = nullptr, *app = nullptr;
    const u8 *admin = nullptr;
    u32 adminLen = 0, adminRetry = 0;
    const u8 *user = nullptr;
    u32 userLen = 0, userRetry = 0;
};
static_assert(offsetof(GmInitRequest, label) == 8 && offsetof(GmInitRequest, user) == 40 &&
                  offsetof(GmInitRequest, userRetry) == 52,
              "the GM model reads these offsets");

// A GM key formatted as the key manager does it: the administrator PIN of
// the slot's application verified, then the format through the slot
// service, without device authentication. The key is usable afterwards
// with the PINs the format set: the product's defaults for a plain
// request, the request's own for the GM model's kind 3.
TEST_P(SystemSim, GmFormatAfterTheAdministratorPinThenInUse)
{
    if (Fat())
        GTEST_SKIP() << "GM keys only";
    u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    ASSERT_NE(Cnt(app, "before"), 0u);
    BlkInitTokenParamTag plain;
    memset(&plain, 0, sizeof plain);
    // Neither the device nor the administrator authorised it: refused, kept.
    EXPECT_EQ(XSlotInitToken(slot, &plain), 0xE0616982u);
    u32 cnt = 0;
    EXPECT_EQ(XSlotCntFind(app, "before", &cnt), 0u);

    const std::string newUser = "13572468", newAdmin = "86427531", label = "Fresh GM";
    GmInitRequest own;
    own.label = label.c_str();
    own.admin = B(newAdmin);
    own.adminLen = L(newAdmin);
    own.adminRetry = 10;
    own.user = B(newUser);
    own.userLen = L(newUser);
    own.userRetry = 5;
    BlkInitTokenParamTag ownRecord;
    memset(&ownRecord, 0, sizeof ownRecord);
    memcpy(&ownRecord, &own, sizeof own);

    struct Case {
        const char *what;
        const BlkInitTokenParamTag *request;
        std::string user, admin;
        u32 userMax;
    } cases[] = {
        {"plain", &plain, UserPin(), AdminPin(), 6},
        {"kind 3", &ownRecord, newUser, newAdmin, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each format starts from the product's default PINs.
        ASSERT_EQ(XSlotVerifyPin(slot, 2, B(AdminPin()), L(AdminPin())), 0u);
        ASSERT_EQ(XSlotInitToken(slot, c.request), 0u);
        app = OpenApp();
        u32 n = 99;
        EXPECT_EQ(XSlotCntList(app, nullptr, &n), 0u);
        EXPECT_EQ(n, 0u);
        EXPECT_NE(XSlotCntFind(app, "before", &cnt), 0u);
        u32 max = 0, left = 0;
        EnBool isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(app, 1, &max, &left, &isDefault), 0u);
        EXPECT_EQ(max, c.userMax);
        EXPECT_EQ(left, c.userMax);
        if (c.user != UserPin()) {
            EXPECT_NE(Login(app), 0u); // the default PIN is gone
        }
        EXPECT_EQ(XSlotVerifyPin(app, 1, B(c.user), L(c.user)), 0u);
        EXPECT_EQ(XSlotVerifyPin(app, 2, B(c.admin), L(c.admin)), 0u);
        EXPECT_NE(Cnt(app, "after"), 0u);
        EXPECT_EQ(XSlotCntFind(app, "after", &cnt), 0u);
        XSlotAppClose(app);
    }
    const BlkTokenInfoTag info = TokenInfo();
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), label);
}

} // namespace
