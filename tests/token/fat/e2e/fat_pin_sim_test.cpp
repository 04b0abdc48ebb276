// PINs through the slot service on the simulated FAT key: verify, change and
// unblock with the card checking the proofs, retry counts from the card's
// own answers, the press-the-key confirmation, the PIN cache, and the PIN
// dialog with the scripted prompt server.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../../../../src/runtime/log/logger.h"
#include "../../../runtime/test_file_lock.h"
#include "fat_hooks.h"
#include "fat_sim_fixture.h"
#include "ko/ipc.h"
#include "ko/log_viewer.h"
#include "log_ring_consumer.h"
#include "xvfb_display.h"
#include "ko/pin_cache.h"
#include "ko/slot_ui.h"

namespace {

using fattest::FatSim;
using fattest::kKeyKinds;
using fattest::Peer;
using Bytes = std::vector<u8>;

constexpr u32 kBadArg = 0xE0603004u, kNoCache = 0xE060300Du, kCancelled = 0xE0603007u;
constexpr u32 kBlocked = 0xE0616983u;
const std::string kUser = "12345678", kAdmin = "12345678";

u32 Wrong(u32 left) { return 0xE06163C0u | left; }

const u8 *B(const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); }
u32 L(const std::string &s) { return static_cast<u32>(s.size()); }

// The policy hook of the product's table, answered from here.
u32 g_policyFirst = 2;
u32 TestPolicy(u32, u32, u32 *first, u32 *second, u32 *third)
{
    *first = g_policyFirst;
    *second = 0;
    if (third)
        *third = 0;
    return 0;
}

class FatPinSim : public FatSim {
protected:
    PlatformSlotHooksTag hooks{};

    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        hooks = *SlotHooks();
        hooks.pfnGetCfgByType = TestPolicy;
        ASSERT_EQ(SlotSetPlatformSlotHooks(&hooks), 0u);
        g_policyFirst = 2;
        // Windows the model prepares go to the scripted server, never to a
        // prompt server the UI client would start.
        Script({"cancel"});
    }
    void Script(const std::vector<std::string> &actions)
    {
        prompt.reset();
        StartPrompt(actions);
    }
    void TearDown() override
    {
        SlotSetPlatformSlotHooks(&PlatformSlotHooks);
        FatSim::TearDown();
    }
    u32 Verify(const std::string &pin, u32 type = 1)
    {
        return SlotVerifyPin(slot, type, B(pin), L(pin));
    }
    u32 Left(u32 type = 1)
    {
        u32 max = 0, left = 99;
        EnBool isDefault = 0;
        EXPECT_EQ(SlotGetPinInfo(slot, type, &max, &left, &isDefault), 0u);
        return left;
    }
    // The card's own counter of a PIN reference.
    std::string CardPins() { return Cos("pins"); }
    // Runs body while every USB transfer of the key fails: it must send none.
    template <class F>
    u32 WithoutCard(F &&body)
    {
        EXPECT_TRUE(Ok("fault serial=" + serial + " xfer error=io count=0"));
        const u32 rv = body();
        EXPECT_TRUE(Ok("fault serial=" + serial + " clear"));
        return rv;
    }
    std::vector<u8> Converted(const std::string &pin, u32 type = 1)
    {
        std::vector<u8> out(64);
        u32 n = 64;
        EXPECT_EQ(InTransaction([&](BlkSlotTag &rec) {
                      return rec.blkTokenOps.pfnTokenConvertPin(slot, &type, B(pin), L(pin),
                                                                out.data(), &n);
                  }),
                  0u);
        out.resize(n);
        return out;
    }
    u32 UiVerify(u32 entryMode = 0)
    {
        const u32 mode[2] = {entryMode, 1};
        return SlotUiVerifyPin(slot, 1, mode);
    }
    bool Dumped(int n) { return access((dump + std::to_string(n)).c_str(), F_OK) == 0; }
};

INSTANTIATE_TEST_SUITE_P(Keys, FatPinSim, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

struct VerifyStep {
    const char *pin;
    u32 rv;
    u32 left; // reported afterwards, from the same exchange
};

TEST_P(FatPinSim, WrongPinsCountDownToBlocked)
{
    ASSERT_EQ(Cos("pin ref=1 left=6").substr(0, 2), "ok");
    const VerifyStep steps[] = {
        {"11111111", Wrong(5), 5}, {"11111111", Wrong(4), 4}, {"11111111", Wrong(3), 3},
        {"11111111", Wrong(2), 2}, {"11111111", Wrong(1), 1}, {"11111111", Wrong(0), 0},
        {"11111111", kBlocked, 0}, {"12345678", kBlocked, 0},
    };
    for (const VerifyStep &s : steps) {
        SCOPED_TRACE(s.rv);
        EXPECT_EQ(Verify(s.pin), s.rv);
        EXPECT_EQ(Left(), s.left);
    }
    EXPECT_NE(CardPins().find("1:0/10"), std::string::npos) << CardPins();
}

TEST_P(FatPinSim, RightPinRestoresTheCount)
{
    ASSERT_EQ(Cos("pin ref=1 left=7").substr(0, 2), "ok");
    EXPECT_EQ(Verify("87654321"), Wrong(6));
    EXPECT_EQ(Left(), 6u);
    EXPECT_EQ(Verify(kUser), 0u);
    EXPECT_EQ(Left(), 10u);
    // The card's form of the same PIN (type 17) verifies unchanged.
    const std::vector<u8> card = Converted(kUser);
    EXPECT_EQ(SlotVerifyPin(slot, 17, card.data(), static_cast<u32>(card.size())), 0u);
}

TEST_P(FatPinSim, DerivedPinIsSentAsGiven)
{
    const std::string raw = "00112233445566778899AABBCCDDEEFF";
    ASSERT_EQ(Cos("pin ref=2 raw=" + raw).substr(0, 2), "ok");
    Bytes pin;
    for (size_t i = 0; i < raw.size(); i += 2)
        pin.push_back(static_cast<u8>(std::stoul(raw.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(SlotVerifyPin(slot, 3, pin.data(), 16), 0u);
    pin[15] ^= 1;
    EXPECT_EQ(SlotVerifyPin(slot, 3, pin.data(), 16) & 0xFFFFFFF0u, 0xE06163C0u);
}

struct BadCase {
    const char *what;
    u32 type;
    u32 length; // of a PIN of '1's; 0 with a null PIN when nullPin
    bool nullPin;
    u32 rv;
};

TEST_P(FatPinSim, RefusedBeforeAnyCardCommand)
{
    const BadCase cases[] = {
        {"type 5 on a FAT key", 5, 8, false, kBadArg},
        {"unknown type", 9, 8, false, kBadArg},
        {"PIN longer than the card's field", 1, 65, false, kBadArg},
        {"length without a PIN", 1, 8, true, kBadArg},
        {"empty PIN: the cache forgets, the card is not asked", 1, 0, true, 0},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pin(c.length, '1');
        EXPECT_EQ(WithoutCard([&] {
                      return SlotVerifyPin(slot, c.type, c.nullPin ? nullptr : B(pin), c.length);
                  }),
                  c.rv);
    }
    u32 left = 0;
    EXPECT_EQ(SlotGetPinInfo(slot, 4, nullptr, &left, nullptr), kBadArg);
    const std::string key(37, 'k');
    EXPECT_EQ(SlotChangePin(slot, 4, nullptr, 0, B(key), L(key)), kBadArg);
}

TEST_P(FatPinSim, ChangeAndUnblock)
{
    // The card checks the old PIN's proof.
    EXPECT_EQ(SlotChangePin(slot, 1, B("00000000"), 8, B("11223344"), 8), Wrong(9));
    EXPECT_EQ(SlotChangePin(slot, 1, B(kUser), L(kUser), B("11223344"), 8), 0u);
    EXPECT_EQ(Verify(kUser), Wrong(9));
    EXPECT_EQ(Verify("11223344"), 0u);
    EnBool isDefault = 1;
    EXPECT_EQ(SlotGetPinInfo(slot, 1, nullptr, nullptr, &isDefault), 0u);
    EXPECT_EQ(isDefault, 0);

    // Blocked, then unblocked with the administrator PIN.
    ASSERT_EQ(Cos("pin ref=1 left=0").substr(0, 2), "ok");
    EXPECT_EQ(Verify("11223344"), kBlocked);
    EXPECT_EQ(SlotUnblockPin(slot, B("99999999"), 8, B("55667788"), 8), Wrong(9));
    EXPECT_EQ(SlotUnblockPin(slot, B(kAdmin), L(kAdmin), B("55667788"), 8), 0u);
    EXPECT_EQ(Left(), 10u);
    EXPECT_EQ(Verify("55667788"), 0u);
    EXPECT_EQ(SlotUnblockPin(slot, nullptr, 0, B("55667788"), 8), kBadArg);
}

TEST_P(FatPinSim, DeviceKey)
{
    Bytes key;
    for (u8 b = 0x40; b < 0x50; ++b)
        key.push_back(b);
    EXPECT_EQ(SlotVerifyPin(slot, 4, key.data(), 16), 0u);
    Bytes wrong(key);
    wrong[0] ^= 1;
    EXPECT_NE(SlotVerifyPin(slot, 4, wrong.data(), 16), 0u);
    // A new key, then only it authenticates.
    ASSERT_EQ(SlotVerifyPin(slot, 4, key.data(), 16), 0u);
    EXPECT_EQ(SlotChangePin(slot, 4, nullptr, 0, wrong.data(), 16), 0u);
    EXPECT_EQ(SlotVerifyPin(slot, 4, wrong.data(), 16), 0u);
    EXPECT_NE(SlotVerifyPin(slot, 4, key.data(), 16), 0u);
}

// A remote authorisation record: mode, hash id, then (pointer, length)
// pairs at 8 and 24.
TEST_P(FatPinSim, RemoteUnblockChecksBeforeTheCard)
{
    BlkPlatCfgTag *plat = nullptr;
    ASSERT_EQ(GetPlatCfg(&plat), 0u);
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const u32 kSm3 = 0x80000006u;
    const std::string atMax(plat->u4UserPinMaxLen, '7'), over = atMax + "7";
    struct Row {
        const char *what;
        BlkRemoteAuthTag rec;
        std::string pin;
        u32 rv;
    } rows[] = {
        {"mode 1, PIN one byte too long", {1, kSm3, data, 8, nullptr, 0}, over, kBadArg},
        {"mode 1 without its data", {1, kSm3, nullptr, 0, nullptr, 0}, atMax, kBadArg},
        {"mode 0 without the second pair", {0, kSm3, data, 8, nullptr, 0}, atMax, kBadArg},
        {"unknown mode", {2, kSm3, data, 8, data, 8}, atMax, kBadArg},
        {"no hash named", {1, 0, data, 8, data, 8}, atMax, kBadArg},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(
            WithoutCard([&] { return SlotUnblockPinRemote(slot, &r.rec, 1, B(r.pin), L(r.pin)); }),
            r.rv);
    }
    EXPECT_EQ(SlotUnblockPinRemote(slot, nullptr, 1, B(atMax), L(atMax)), kBadArg);
    // The model takes records of mode 0 only: it signs by their hash id.
    const BlkRemoteAuthTag mode1{1, 0x80000003u, data, 8, nullptr, 0};
    EXPECT_EQ(SlotUnblockPinRemote(slot, &mode1, 1, B(atMax), L(atMax)), kBadArg);
    // The standard hook table has no builder for the remote form.
    const BlkRemoteAuthTag ok{0, 0x80000003u, data, 8, data, 8};
    EXPECT_EQ(SlotUnblockPinRemote(slot, &ok, 1, B(atMax), L(atMax)), 0xE0600003u);
}

// What a product's hook 23 was given and built, and the sender that takes
// its command as the key would (success) and passes every other on.
struct RemoteCall {
    int calls = 0;
    u32 ref = 0, code = 0;
    BlkRemoteAuthTag record{}; // what the hook was handed
    Bytes oldPin, newPin, built, sent;
};
RemoteCall g_remote;
PFN_PlatformFatSendSecureApdu g_realSend = nullptr;

u32 TestBuildRemote(u32, u32 ref, u32 code, const void *record, const u8 *oldPin, u32 oldLen,
                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen)
{
    ++g_remote.calls;
    g_remote.ref = ref;
    g_remote.code = code;
    std::memcpy(&g_remote.record, record, sizeof g_remote.record);
    g_remote.oldPin.assign(oldPin, oldPin + oldLen);
    g_remote.newPin.assign(newPin, newPin + newLen);
    g_remote.built = {0x80, 0x3B, 0x01, static_cast<u8>(code), 0x02, 0xA5, 0x5A};
    if (*apduLen < g_remote.built.size())
        return 0xE0600005u;
    std::memcpy(apdu, g_remote.built.data(), g_remote.built.size());
    *apduLen = static_cast<u32>(g_remote.built.size());
    return 0;
}

u32 TestSendRemote(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen)
{
    if (Bytes(apdu, apdu + len) == g_remote.built) {
        g_remote.sent.assign(apdu, apdu + len);
        if (answerLen)
            *answerLen = 0;
        return 0;
    }
    return g_realSend(slot, apdu, len, answer, answerLen);
}

// The remote unblock's command comes from the product's hook 23, given the
// user PIN reference, the signature code of the record's hash, the record
// and both PINs in the card's form; the hook's command goes to the key.
TEST_P(FatPinSim, RemoteUnblockSendsWhatTheProductsHookBuilds)
{
    FatHookTable standard, table;
    std::memcpy(&standard, CosGetFatHooks(), sizeof standard);
    table = standard;
    g_remote = RemoteCall{};
    g_realSend = table.pfnSendSecureApdu;
    table.pfnSendSecureApdu = TestSendRemote;
    table.pfnRemote[2] = reinterpret_cast<PFN_FatHookOther>(TestBuildRemote);
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&table));
    const u8 auth[8] = {1, 2, 3, 4, 5, 6, 7, 8}, challenge[16] = {9};
    const BlkRemoteAuthTag rec{0, 0x80000003u, auth, 8, challenge, 16};
    ASSERT_EQ(Cos("pin ref=1 left=0").substr(0, 2), "ok");
    const u32 rv = SlotUnblockPinRemote(slot, &rec, 1, B("24681357"), 8);
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&standard));
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(g_remote.calls, 1);
    EXPECT_EQ(g_remote.ref, 1u);
    EXPECT_EQ(g_remote.code, 1u); // SHA-256 in the RSA column of this product
    // The slot service hands on its own copy of the record's 40 bytes.
    EXPECT_EQ(g_remote.record.u4Mode, rec.u4Mode);
    EXPECT_EQ(g_remote.record.u4HashAlgId, rec.u4HashAlgId);
    EXPECT_EQ(g_remote.record.pu1AuthData, rec.pu1AuthData);
    EXPECT_EQ(g_remote.record.u4AuthDataLen, rec.u4AuthDataLen);
    EXPECT_EQ(g_remote.record.pu1Value, rec.pu1Value);
    EXPECT_EQ(g_remote.record.u4ValueLen, rec.u4ValueLen);
    EXPECT_EQ(g_remote.oldPin, Converted(kUser)); // the configured default PIN
    EXPECT_EQ(g_remote.newPin, Converted("24681357"));
    EXPECT_EQ(g_remote.sent, g_remote.built);
    // Afterwards as after an unblock: the token record on the key no longer
    // marks the user PIN as the initial one (bit 19 of its flag word).
    const u32 flagWord = 481 + 2 * 32 + 512 + 17 + 44;
    const std::string word = CardFile("2F3C", flagWord, 4);
    ASSERT_EQ(word.substr(0, 3), "ok ");
    EXPECT_EQ(std::stoul(word.substr(7, 2), nullptr, 16) & 0x08u, 0u) << word;
}

// The card took the new PIN, then recording that on the key failed (every
// write refused): change and unblock report the card's success, and the new
// PIN is the one that works.
TEST_P(FatPinSim, TheCardsSuccessStandsWhenTheRecordAfterItFails)
{
    ASSERT_EQ(Cos("fault cmd=update sw=6581 count=0"), "ok");
    EXPECT_EQ(SlotChangePin(slot, 1, B(kUser), L(kUser), B("24681357"), 8), 0u);
    EXPECT_EQ(Verify("24681357"), 0u);
    ASSERT_EQ(Cos("pin ref=1 left=0").substr(0, 2), "ok");
    EXPECT_EQ(SlotUnblockPin(slot, B(kAdmin), L(kAdmin), B("13572468"), 8), 0u);
    ASSERT_EQ(Cos("fault clear"), "ok");
    EXPECT_EQ(Verify("13572468"), 0u);
    EXPECT_EQ(Left(), 10u);
    EXPECT_NE(CardPins().find("1:10/10"), std::string::npos) << CardPins();
}

struct PressCase {
    const char *button;
    u32 rv;
};

TEST_P(FatPinSim, VerifyWaitsForTheButton)
{
    ASSERT_EQ(Cos("confirm verify=9093"), "ok");
    Script({"hang", "hang", "hang"}); // the window stays until the key decides
    const PressCase cases[] = {
        {"press", 0},
        {"refuse", kCancelled},
        {"expire", 0xE0603008u},
    };
    for (const PressCase &c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + c.button + " after-polls=2"));
        EXPECT_EQ(Verify(kUser), c.rv);
    }
    // The window showed the three tries the card's status announced.
    const tagBlkUiParam shown = Shown(0);
    EXPECT_EQ(shown.blkHeader.enUiCmdType, UI_CMD_CONFIRM);
    EXPECT_EQ(shown.unUiData.blkConfirmTip.enCTT, 3u);
    EXPECT_EQ(shown.unUiData.blkConfirmTip.u4Status, 3u);
}

TEST_P(FatPinSim, CancelInTheWindowCancelsOnTheKey)
{
    ASSERT_EQ(Cos("confirm verify=9093"), "ok");
    // A key that answers the cancel command with 6FFA still ends the wait.
    ASSERT_EQ(Cos("fault cmd=cancel sw=6FFA"), "ok");
    Script({"delay:300:cancel"});
    EXPECT_EQ(Verify(kUser), kCancelled);
    EXPECT_EQ(Shown(0).blkHeader.enUiCmdType, UI_CMD_CONFIRM);
}

TEST_P(FatPinSim, ChangeAsksForASecondPress)
{
    ASSERT_EQ(Cos("confirm change=9093 change-second=9082"), "ok");
    Script({"hang", "hang"});
    ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=2"));
    EXPECT_EQ(SlotChangePin(slot, 1, B(kUser), L(kUser), B("86420864"), 8), 0u);
    EXPECT_EQ(Verify("86420864"), 0u);
    // The window was shown twice: once for each press.
    EXPECT_EQ(Shown(0).blkHeader.enUiCmdType, UI_CMD_CONFIRM);
    EXPECT_EQ(Shown(1).blkHeader.enUiCmdType, UI_CMD_CONFIRM);
    EXPECT_EQ(Shown(1).unUiData.blkConfirmTip.enCTT, 4u);
}

TEST_P(FatPinSim, CacheVerifiesOnlyWhatThisSlotVerified)
{
    EXPECT_EQ(WithoutCard([&] { return SlotCachePinVerifyEx(slot, 1); }), kNoCache);
    ASSERT_EQ(Verify(kUser), 0u);
    // The cache verifies on the card: the counter set down is restored.
    ASSERT_EQ(Cos("pin ref=1 left=4").substr(0, 2), "ok");
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);
    EXPECT_NE(CardPins().find("1:10/10"), std::string::npos) << CardPins();

    EXPECT_EQ(SlotCachePinClr(slot, 1), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), kNoCache);

    // A wrong PIN leaves nothing cached.
    ASSERT_EQ(Verify(kUser), 0u);
    EXPECT_EQ(Verify("00000000"), Wrong(9));
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), kNoCache);

    // A second key in another slot never verifies with this slot's PIN.
    ASSERT_EQ(Verify(kUser), 0u);
    const std::string other = serial + "-B";
    ASSERT_TRUE(Ok("plug serial=" + other + " " + std::string(GetParam().plug)));
    u32 slots[32], n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 2u);
    const u32 second = slots[0] == slot ? slots[1] : slots[0];
    EXPECT_EQ(SlotCachePinVerifyEx(second, 1), kNoCache);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);

    // Pulled out and plugged in again: the cache is gone.
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_TRUE(Ok("plug serial=" + serial));
    n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 2u);
    for (u32 i = 0; i < n; ++i)
        EXPECT_EQ(SlotCachePinVerifyEx(slots[i], 1), kNoCache) << slots[i];
}

TEST_P(FatPinSim, SharedCacheServesTheOtherProcess)
{
    BlkPlatCfgTag *plat = nullptr;
    ASSERT_EQ(GetPlatCfg(&plat), 0u);
    const u32 saved = plat->u4PinCachePlace;
    Peer peer;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 8), "00000000");
    const std::string peerSlot = listed.substr(9);
    struct Row {
        u32 place;
        const char *peerAnswer;
    } rows[] = {{1, "E060300D"}, {2, "00000000"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.place);
        plat->u4PinCachePlace = r.place;
        ASSERT_EQ(peer.Do("place " + std::to_string(r.place)), "00000000");
        ASSERT_EQ(Verify(kUser), 0u);
        EXPECT_EQ(peer.Do("cacheverify " + peerSlot), r.peerAnswer);
        EXPECT_EQ(SlotCachePinClr(slot, 1), 0u);
    }
    // Cleared here, gone for the other process too.
    EXPECT_EQ(peer.Do("cacheverify " + peerSlot), "E060300D");
    EXPECT_EQ(peer.Do("final"), "00000000");
    plat->u4PinCachePlace = saved;
}

TEST_P(FatPinSim, CachedPinExpiresWithAConfiguredLifetime)
{
    BlkPlatCfgTag *plat = nullptr;
    ASSERT_EQ(GetPlatCfg(&plat), 0u);
    const u32 saved = plat->u4PinCacheSwitch;
    plat->u4PinCacheSwitch = 1; // seconds
    ASSERT_EQ(Verify(kUser), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);
    usleep(2200 * 1000);
    EXPECT_EQ(WithoutCard([&] { return SlotCachePinVerifyEx(slot, 1); }), kNoCache);
    plat->u4PinCacheSwitch = saved;
}

TEST_P(FatPinSim, CacheStoreLimits)
{
    // 64 card-form bytes pad to 72: more than the record holds.
    const std::vector<u8> long64(64, 0x31);
    EXPECT_EQ(SlotCachePinSetEx(slot, 0, long64.data(), 64), 0xE0600005u);
    // Card-form bytes are cached as given and verify.
    const std::vector<u8> card = Converted(kUser);
    EXPECT_EQ(SlotCachePinSetEx(slot, 0, card.data(), static_cast<u32>(card.size())), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);
    EXPECT_EQ(SlotCachePinSet(slot, B(kUser), L(kUser)), 0u);
    EXPECT_EQ(SlotCachePinVerify(slot), 0u);
}

struct UiCase {
    const char *what;
    u32 policy;
    bool cached;
    std::vector<std::string> script;
    u32 rv;
    bool dialog;
};

TEST_P(FatPinSim, UiVerifyPolicyCacheAndDialog)
{
    const UiCase cases[] = {
        {"policy 0: nothing asked", 0, false, {"cancel"}, 0, false},
        {"policy 1 with a cached PIN", 1, true, {"cancel"}, 0, false},
        {"policy 1, nothing cached: asked", 1, false, {"pin:12345678"}, 0, true},
        {"always asked, typed right", 2, true, {"pin:12345678"}, 0, true},
        {"cancelled", 2, false, {"cancel"}, kCancelled, true},
    };
    for (const UiCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_policyFirst = c.policy;
        SlotCachePinClr(slot, 1);
        if (c.cached) {
            ASSERT_EQ(Verify(kUser), 0u);
        }
        Script(c.script);
        EXPECT_EQ(UiVerify(), c.rv);
        EXPECT_EQ(Dumped(0), c.dialog);
        for (int i = 0; i < 4; ++i)
            unlink((dump + std::to_string(i)).c_str());
    }
}

TEST_P(FatPinSim, UiVerifyFingerprintTypesAskForThePinOnAFatKey)
{
    Script({"pin:12345678"});
    const u32 mode[2] = {0, 1};
    EXPECT_EQ(SlotUiVerifyPin(slot, 6, mode), 0u);
    const u32 shownType = Shown(0).unUiData.blkPin.u4PinType; // a packed field: copied first
    EXPECT_EQ(shownType, 1u);
}

TEST_P(FatPinSim, UiVerifyThreeWrongPinsEndBlocked)
{
    ASSERT_EQ(Cos("pin ref=1 left=3").substr(0, 2), "ok");
    Script({"pin:11111111", "button:1", "pin:22222222", "button:1", "pin:33333333"});
    EXPECT_EQ(UiVerify(), Wrong(0));
    // Dialog, message with the card's status, dialog, message, dialog.
    EXPECT_EQ(Shown(0).blkHeader.enUiCmdType, UI_CMD_VERIFY_PIN);
    EXPECT_EQ(Shown(1).blkHeader.enUiCmdType, UI_CMD_MESSAGE);
    EXPECT_EQ(Shown(1).unUiData.blkMsg.u4MsgId, Wrong(2));
    EXPECT_EQ(Shown(3).unUiData.blkMsg.u4MsgId, Wrong(1));
    EXPECT_EQ(Shown(4).blkHeader.enUiCmdType, UI_CMD_VERIFY_PIN);
    // Blocked now: no dialog at all.
    Script({"pin:12345678"});
    EXPECT_EQ(UiVerify(), Wrong(0));
}

TEST_P(FatPinSim, UiVerifyLeavesTheKeyFreeWhileAsking)
{
    Peer peer;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 8), "00000000");
    // The dialog stays open until this test is done with it.
    const std::string done = "/tmp/ko-fat-ui-" + serial + "-done";
    unlink(done.c_str());
    Script({"await:" + done + ":pin:12345678"});
    u32 rv = 1;
    std::thread asking([&] { rv = UiVerify(); });
    // Once the prompt server has the dialog, the other process gets the
    // key's mutex while the dialog waits.
    for (int i = 0; i < 6000 && !Dumped(0); ++i)
        usleep(10 * 1000);
    EXPECT_TRUE(Dumped(0));
    EXPECT_EQ(peer.Do("lock " + listed.substr(9) + " 30000"), "00000000");
    EXPECT_EQ(peer.Do("unlock " + listed.substr(9)), "00000000");
    std::ofstream(done).put('1');
    asking.join();
    unlink(done.c_str());
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

TEST_P(FatPinSim, UiChangeAndUnblock)
{
    Script({"pin:12345678/24681357", "pin:12345678/13572468"});
    EXPECT_EQ(SlotUiChangePin(slot, 1), 0u);
    EXPECT_EQ(Verify("24681357"), 0u);
    EXPECT_EQ(SlotUiUnblockPin(slot), 0u);
    EXPECT_EQ(Verify("13572468"), 0u);
    EXPECT_EQ(Shown(0).blkHeader.enUiCmdType, UI_CMD_CHANGE_PIN);
    EXPECT_EQ(Shown(1).blkHeader.enUiCmdType, UI_CMD_UNBLOCK_PIN);
}

TEST_P(FatPinSim, ChangeIsForcedWhileThePinIsTheInitialOne)
{
    Script({"pin:12345678/24681357", "pin:24681357/13572468"});
    EXPECT_EQ(PlatformUiChangePinOrForced(slot, 1), 0u);
    EXPECT_EQ(PlatformUiChangePinOrForced(slot, 1), 0u);
    EXPECT_EQ(Shown(0).blkHeader.enUiCmdType, UI_CMD_CHANGE_PIN_FORCED);
    EXPECT_EQ(Shown(1).blkHeader.enUiCmdType, UI_CMD_CHANGE_PIN);
    EXPECT_EQ(Verify("13572468"), 0u);
    EXPECT_EQ(PlatformUiChangeUserPinOrForced(slot, 2), kBadArg);
    // The empty PIN takes the verification PIN mode's way: refused here.
    EXPECT_EQ(PlatformVerifyEmptyPin(slot, 1), kBadArg);
}

TEST_P(FatPinSim, DeviceKeyChangeFromTheDialogIsNotClaimedOnAFatKey)
{
    Script({"pin:1234567812345678/ABCDEFGHIJKLMNOP"});
    EXPECT_EQ(PlatformUiChangePinExt(slot, 4), 0xE0603001u);
}

TEST_P(FatPinSim, UiGetPinHandsTheTextBack)
{
    Script({"pin:1234567", "pin:1234567"});
    u8 buffer[16];
    u32 n = 6; // one short
    EXPECT_EQ(SlotUiGetPin(slot, 1, 0, buffer, &n), 0xE060300Cu);
    n = sizeof buffer;
    EXPECT_EQ(SlotUiGetPin(slot, 1, 1, buffer, &n), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), n), "1234567");
    EXPECT_EQ(SlotUiGetPin(slot, 3, 0, buffer, &n), kBadArg);
}

TEST_P(FatPinSim, UiSelTokenWithOneKeyAsksNothing)
{
    u32 chosen = 0;
    EXPECT_EQ(SlotUiSelToken(&chosen), 0u);
    EXPECT_EQ(chosen, slot);
    EXPECT_EQ(SlotUiSelToken(nullptr), kBadArg);
}

std::string Hex(const u8 *p, size_t n, const char *format)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, format, p[i]);
        out += b;
    }
    return out;
}

// Every way a PIN could show in a log line: its text, the card's form, each
// as raw bytes and in hexadecimal of either case.
std::vector<std::string> Forms(const std::string &pin, const std::vector<u8> &card)
{
    const u8 *p = B(pin);
    return {pin,
            std::string(card.begin(), card.end()),
            Hex(p, pin.size(), "%02X"),
            Hex(p, pin.size(), "%02x"),
            Hex(card.data(), card.size(), "%02X"),
            Hex(card.data(), card.size(), "%02x")};
}

std::vector<tagBlkLogItem> FileRecordsFrom(const std::string &name, long long offset)
{
    std::vector<tagBlkLogItem> out;
    std::ifstream in(name, std::ios::binary);
    in.seekg(offset);
    tagBlkLogItem r;
    while (in.read(reinterpret_cast<char *>(&r), sizeof r))
        if (r.u4ProcessId == static_cast<u32>(getpid()))
            out.push_back(r);
    return out;
}

long long SizeOf(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_size : 0;
}

TEST_P(FatPinSim, PinsNeverReachTheLog)
{
    const std::string user = "73915284", next = "46082917";
    const std::vector<std::vector<std::string>> secrets = {
        Forms(kUser, Converted(kUser)), Forms(user, Converted(user)), Forms(next, Converted(next)),
        Forms(kAdmin, Converted(kAdmin, 2))};
    g_policyFirst = 2;
    // Every PIN path once: plain, card form, cache, change, unblock, dialog.
    auto paths = [&] {
        Script({"pin:" + next, "pin:" + next + "/" + kUser});
        ASSERT_EQ(SlotChangePin(slot, 1, B(kUser), L(kUser), B(user), L(user)), 0u);
        EXPECT_EQ(Verify(user), 0u);
        EXPECT_EQ(Verify(next), Wrong(9));
        EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), kNoCache);
        EXPECT_EQ(SlotCachePinSet(slot, B(user), L(user)), 0u);
        EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);
        EXPECT_EQ(SlotUnblockPin(slot, B(kAdmin), L(kAdmin), B(next), L(next)), 0u);
        EXPECT_EQ(UiVerify(), 0u);
        EXPECT_EQ(SlotUiChangePin(slot, 1), 0u);
    };
    auto scan = [&](const std::vector<tagBlkLogItem> &records, const char *sink) {
        EXPECT_GT(records.size(), 20u) << sink;
        for (const tagBlkLogItem &r : records) {
            const std::string text(r.szText, strnlen(r.szText, sizeof r.szText));
            for (const auto &forms : secrets)
                for (const std::string &f : forms)
                    EXPECT_EQ(text.find(f), std::string::npos) << sink << ": " << text;
        }
    };
    {
        kotest::RingConsumer ring;
        ASSERT_TRUE(ring.Connected());
        paths();
        scan(ring.Mine(), "ring");
    }
    {
        DailyFileLock lock;
        char name[256];
        ASSERT_EQ(NamespaceLogToFile::GetLogName(name, sizeof name), 1u);
        ASSERT_EQ(KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}),
                  KO_LOG_SINK_FILE);
        const long long from = SizeOf(name) < 4096 ? 4096 : SizeOf(name);
        paths();
        KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_RING});
        scan(FileRecordsFrom(name, from), "daily file");
    }
}

// The real prompt server under an X server of the test's own: each dialog
// kind of the PIN operations, typed into with xdotool.
class FatPinGtk : public FatPinSim {
protected:
    kotest::XvfbDisplay xvfb;
    std::unique_ptr<kotest::WindowWatch> watch;
    std::function<bool()> returned = [] { return true; }; // the pending call has returned

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
        watch = std::make_unique<kotest::WindowWatch>();
        FatPinSim::SetUp();
        if (HasFatalFailure())
            return;
        prompt.reset(); // the UI client starts KoPromptUI itself
    }
    void TearDown() override
    {
        const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(productId), 500);
        FatPinSim::TearDown();
        kotest::EndProcess(static_cast<pid_t>(pid));
    }
    void EndServer()
    {
        kotest::EndProcess(
            static_cast<pid_t>(kotest::ServerPidOf(kotest::MainSessionName(productId))));
    }
    // The prompt window (other than not_) once it holds the keyboard focus,
    // so that typed keys reach it; without one the server is ended so that
    // the pending call returns and the test fails instead of hanging.
    std::string Window(::Window not_ = 0)
    {
        const ::Window w = watch->WaitFocused(returned, not_);
        if (!w) {
            ADD_FAILURE() << "no prompt window";
            EndServer();
            return "";
        }
        return std::to_string(w);
    }
    template <class F>
    u32 Answer(F &&call, const std::function<void(const std::string &)> &typing)
    {
        auto result = std::async(std::launch::async, call);
        returned = [&result] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const std::string w = Window();
        if (!w.empty())
            typing(w);
        // The bound only keeps a broken build from hanging.
        if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "dialog did not end";
            EndServer();
        }
        const u32 rv = result.get();
        returned = [] { return true; };
        EXPECT_TRUE(watch->WaitNoneShown());
        return rv;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, FatPinGtk, ::testing::Values(kKeyKinds[0]),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(FatPinGtk, EachPinDialogOnScreen)
{
    // Verify: a wrong PIN, the message box with the card's status, the
    // right PIN.
    EXPECT_EQ(Answer([&] { return UiVerify(); },
                     [&](const std::string &pinWindow) {
                         kotest::Type("11111111");
                         kotest::Key("Return");
                         const std::string message = Window(std::stoul(pinWindow));
                         ASSERT_FALSE(message.empty());
                         ASSERT_TRUE(watch->WaitDrawn(message));
                         kotest::Click(message, 110, 84); // Yes: ask again
                         ASSERT_FALSE(Window(std::stoul(message)).empty());
                         kotest::Type(kUser);
                         kotest::Key("Return");
                     }),
              0u);
    // Change: old, new, confirmation.
    EXPECT_EQ(Answer([&] { return SlotUiChangePin(slot, 1); },
                     [&](const std::string &) {
                         kotest::Type(kUser);
                         kotest::Key("Tab");
                         kotest::Type("k3y9m2x7");
                         kotest::Key("Tab");
                         kotest::Type("k3y9m2x7");
                         kotest::Key("Return");
                     }),
              0u);
    EXPECT_EQ(Verify("k3y9m2x7"), 0u);
    // Unblock: administrator PIN and the new user PIN.
    EXPECT_EQ(Answer([&] { return SlotUiUnblockPin(slot); },
                     [&](const std::string &) {
                         kotest::Type(kAdmin);
                         kotest::Key("Tab");
                         kotest::Type("q7w8e9r0");
                         kotest::Key("Return");
                     }),
              0u);
    EXPECT_EQ(Verify("q7w8e9r0"), 0u);
    // A new PIN typed twice, handed back.
    u8 pin[32];
    u32 n = sizeof pin;
    EXPECT_EQ(Answer([&] { return SlotUiGetPin(slot, 1, 1, pin, &n); },
                     [&](const std::string &) {
                         kotest::Type("p4ss9w0rd");
                         kotest::Key("Tab");
                         kotest::Type("p4ss9w0rd");
                         kotest::Key("Return");
                     }),
              0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), n), "p4ss9w0rd");
}

} // namespace
