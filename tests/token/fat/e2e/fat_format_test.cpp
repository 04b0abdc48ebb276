// Formatting a FAT key on the simulated key behind the confirmation window of
// the scripted prompt server: what the window shows, the window's own
// answers, the bound of the wait, the UI switched off, and formatting with a
// new user PIN.
#include "fat_hooks.h"
#include "fat_sim_fixture.h"
#include "ko/ui_midware.h"

namespace {

using namespace fattest;
using kotest::U32At;

// Marks the card so that a format shows: a byte pattern in area 1 and a user
// PIN with 5 tries left.
class FatFormat : public FatSim {
protected:
    void Mark()
    {
        ASSERT_EQ(Cos("pin ref=1 left=5").substr(0, 2), "ok");
        ASSERT_EQ(Cos("file fid=2F3C hex=4142 offset=30000").substr(0, 2), "ok");
    }
    bool Formatted()
    {
        const std::string pins = Cos("pins");
        const bool fresh = pins.find("1:10/10") != std::string::npos;
        const bool wiped = CardFile("2F3C", 30000, 2).find("4142") == std::string::npos;
        EXPECT_EQ(fresh, wiped) << pins;
        return fresh && wiped;
    }
    // "manual": the key never decides by itself.
    void Button(const std::string &mode)
    {
        const std::string polls = mode == "manual" ? "0" : "1";
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + mode + " after-polls=" + polls));
    }
    u32 DisplayWord()
    {
        u32 word = 0;
        InTransaction([&](BlkSlotTag &) {
            BlkTokenCfgTag *cfg = nullptr;
            const u32 rv = TokenGetCfg(slot, &cfg);
            if (rv == 0)
                word = cfg->u4Is1GKey;
            return rv;
        });
        return word;
    }
    // The user PIN proof of the model's hooks, checked by the key.
    u32 VerifyUserPin(const std::string &pin)
    {
        return InTransaction([&](BlkSlotTag &) -> u32 {
            u8 conv[16], apdu[64], resp[16];
            u32 n = sizeof conv, len = sizeof apdu, respLen = sizeof resp;
            KO_TRY(PlatformFatConvertPin(slot, reinterpret_cast<const u8 *>(pin.data()),
                                         static_cast<u32>(pin.size()), conv, &n));
            KO_TRY(PlatformFatBuildVerifyPin(slot, 1, conv, n, apdu, &len));
            return PlatformFatSendSecureApdu(slot, apdu, len, resp, &respLen);
        });
    }
};

TEST_P(FatFormat, WindowShowsTheTipOfTheKeysAnswer)
{
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) {
        r.blkTip[1].u4Countdown = 20;
        r.blkTip[1].u4Closable = 1;
    });
    struct Case {
        const char *interim;
        u32 tip;
    } cases[] = {{"9083", 5}, {"9085", 2}};
    StartPrompt({"hang", "hang"});
    const u32 word = DisplayWord();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].interim);
        ASSERT_EQ(Cos(std::string("confirm format=") + cases[i].interim), "ok");
        Button("press");
        const u64 before = static_cast<u64>(time(nullptr));
        ASSERT_EQ(Format(), 0u);
        const u64 after = static_cast<u64>(time(nullptr));
        const tagBlkUiParam shown = Shown(i);
        EXPECT_EQ(U32At(&shown, 4), UI_CMD_CONFIRM);
        EXPECT_EQ(U32At(&shown, 8), 1u); // asynchronous: the key is polled meanwhile
        EXPECT_EQ(U32At(&shown, 312), cases[i].tip);
        EXPECT_EQ(U32At(&shown, 316), 1u);
        bool deadline = false;
        for (u64 t = before; t <= after; ++t)
            deadline |= U32At(&shown, 320) == static_cast<u32>((t + 20) * 1000u);
        EXPECT_TRUE(deadline);
        EXPECT_EQ(U32At(&shown, 3408), word);
        EXPECT_EQ(U32At(&shown, 3412), 20u);
        // The device-information list leads with the card serial (tag 1).
        EXPECT_GT(shown.u2ContextLen, 4);
        EXPECT_EQ(shown.abContext[0], 1);
    }
}

struct PressCase {
    const char *button;
    u32 rv;
    bool formatted;
};

struct WindowCase {
    const char *action; // the user at the window
    const char *button; // the user at the key
    u32 rv;
    bool formatted;
};

TEST_P(FatFormat, TheWindowAndTheKeyDecideTogether)
{
    const WindowCase cases[] = {
        {"delay:1500:cancel", "manual", KO_R_SLOT_CANCELLED, false}, // window closed
        {"ok", "manual", KO_R_SLOT_CANCELLED, false},                // window ended without the key
        {"hang", "refuse", KO_R_SLOT_CANCELLED, false},
        {"hang", "expire", 0xE0603008u, false},
        {"hang", "press", 0, true},
    };
    std::vector<std::string> actions;
    for (const WindowCase &c : cases)
        actions.push_back(c.action);
    StartPrompt(actions);
    ASSERT_EQ(Cos("confirm format=9083"), "ok");
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.button);
        Mark();
        Button(c.button);
        EXPECT_EQ(Format(), c.rv);
        EXPECT_EQ(Formatted(), c.formatted);
        // The key is free again and the image follows it.
        const BlkTokenInfoTag info = Info();
        EXPECT_EQ(info.u4UserPinRemain, c.formatted ? 10u : 5u);
    }
}

TEST_P(FatFormat, AKeyThatNeverAnswersIsGivenUpAfterTheCountdown)
{
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.blkTip[1].u4Countdown = 1; });
    StartPrompt({"hang"});
    ASSERT_EQ(Cos("confirm format=9083"), "ok");
    Mark();
    Button("manual");
    // Neither the key nor the window ever answers: the format returns once
    // the host gives up, not before the countdown, and long before the UI's
    // own limit would have ended the wait.
    const u64 start = KoOsGetTickCount64();
    EXPECT_EQ(Format(), KO_R_SLOT_CANCELLED);
    const u64 took = KoOsGetTickCount64() - start;
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, u64(UI_WAIT_LIMIT_MS));
    EXPECT_FALSE(Formatted());
    EXPECT_EQ(Info().u4UserPinRemain, 5u);
}

struct PinCase {
    u32 withPin;        // the configuration's format-with-PIN switch
    const char *newPin; // in the initialisation record
    const char *pinAfter;
};

TEST_P(FatFormat, FormatSetsTheNewUserPinWhenConfigured)
{
    const PinCase cases[] = {
        {1, "24682468", "24682468"},
        {1, "12345678", "12345678"}, // the default PIN: a plain format
        {0, "24682468", "12345678"},
        {1, "", "12345678"},
    };
    StartPrompt({"hang", "hang", "hang", "hang"});
    ASSERT_EQ(Cos("confirm format=9083"), "ok");
    for (const PinCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.withPin) + " " + c.newPin);
        slottest::SetPlatformOverride([&](BlkPlatCfgTag &r) { r.u4FormatWithPin = c.withPin; });
        Mark();
        Button("press");
        ASSERT_EQ(Format(c.newPin), 0u);
        EXPECT_TRUE(Formatted());
        const bool changed = std::string(c.pinAfter) != "12345678";
        // The initial-PIN flag follows the card.
        EXPECT_EQ(Info().u4Flags & 0x80000u, changed ? 0u : 0x80000u);
        EXPECT_EQ(VerifyUserPin(c.pinAfter), 0u);
        if (changed) {
            EXPECT_EQ(VerifyUserPin("12345678"), 0xE06163C9u);
        }
    }
}

TEST_P(FatFormat, WithTheUiSwitchedOffTheKeyIsStillWaitedFor)
{
    // The product's hook keeps the dialogs on; without it the record decides.
    SlotLibFinal();
    PlatformSlotHooksTag hooks = *SlotHooks();
    hooks.pfnGetNoUiFlag = nullptr;
    ASSERT_EQ(SlotSetPlatformSlotHooks(&hooks), 0u);
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.u4NoUi = 1; });
    ASSERT_EQ(SlotLibInit(), 0u);
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    // A server that would show a window, so that a window shown by mistake
    // is seen (and no prompt server is started from the install directory).
    StartPrompt({"hang"});
    ASSERT_EQ(Cos("confirm format=9083"), "ok");
    const PressCase cases[] = {
        {"refuse", KO_R_SLOT_CANCELLED, false},
        {"expire", 0xE0603008u, false},
        {"press", 0, true},
    };
    for (const PressCase &c : cases) {
        SCOPED_TRACE(c.button);
        Mark();
        Button(c.button);
        EXPECT_EQ(Format(), c.rv);
        EXPECT_EQ(Formatted(), c.formatted);
    }
    EXPECT_EQ(access((dump + "0").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatFormat, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
