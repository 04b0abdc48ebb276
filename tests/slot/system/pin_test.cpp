// The user PIN through the slot service: wrong PINs counting down to a
// blocked PIN, the unblock that restores it, and the PIN dialogs with the
// scripted prompt server, including the PIN cache that spares a second one.
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kBlocked = 0xE0616983u;
constexpr u32 kNoCache = KO_R_SLOT_NO_CACHED_PIN;
const std::string kWrong = "11111111", kNext = "24681357";

u32 Wrong(u32 left) { return 0xE06163C0u | left; }

enum class Op { kVerify, kChange, kUnblock };

TEST_P(SystemSim, WrongPinsBlockAndUnblockRestores)
{
    KeyWindows();
    const u32 app = OpenApp();
    const std::string user = UserPin(), admin = AdminPin();
    const u32 max = PinLeft(app);
    ASSERT_TRUE(SetUserPinLeft(3));
    struct Step {
        const char *what;
        Op op;
        std::string first, second; // PIN, or old/new, or administrator/new user
        u32 rv, left;
    } steps[] = {
        {"wrong PIN", Op::kVerify, kWrong, "", Wrong(2), 2},
        {"change from a wrong PIN", Op::kChange, kWrong, kNext, Wrong(1), 1},
        {"right PIN restores the count", Op::kVerify, user, "", 0, max},
        {"wrong PIN again", Op::kVerify, kWrong, "", Wrong(max - 1), max - 1},
        {"change from the right PIN", Op::kChange, user, kNext, 0, max},
        {"the old PIN is wrong now", Op::kVerify, user, "", Wrong(max - 1), max - 1},
        {"the new PIN verifies", Op::kVerify, kNext, "", 0, max},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const u32 rv = s.op == Op::kVerify ? XSlotVerifyPin(app, 1, B(s.first), L(s.first))
                                           : XSlotChangePin(app, 1, B(s.first), L(s.first),
                                                            B(s.second), L(s.second));
        EXPECT_EQ(rv, s.rv);
        EXPECT_EQ(PinLeft(app), s.left);
    }

    // Down to a blocked PIN: the right one is refused too, and so is a change.
    // The last wrong PIN: a FAT card answers "no tries left", a GM card
    // "blocked".
    ASSERT_TRUE(SetUserPinLeft(1));
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(kWrong), L(kWrong)), Fat() ? Wrong(0) : kBlocked);
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(kNext), L(kNext)), kBlocked);
    EXPECT_EQ(XSlotChangePin(app, 1, B(kNext), L(kNext), B(user), L(user)), kBlocked);
    EXPECT_EQ(PinLeft(app), 0u);
    EXPECT_EQ(TokenInfo().u4UserPinRemain, 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), kNoCache); // a blocked PIN leaves no cache

    // A wrong administrator PIN unblocks nothing; the right one sets a new
    // user PIN with its full count.
    const u32 adminMax = PinLeft(app, 2);
    EXPECT_EQ(XSlotUnblockPin(app, B(kWrong), L(kWrong), B(user), L(user)), Wrong(adminMax - 1));
    EXPECT_EQ(PinLeft(app, 2), adminMax - 1);
    EXPECT_EQ(PinLeft(app), 0u);
    ASSERT_EQ(XSlotUnblockPin(app, B(admin), L(admin), B(user), L(user)), 0u);
    EXPECT_EQ(PinLeft(app), max);
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(user), L(user)), 0u);
    EXPECT_EQ(TokenInfo().u4UserPinRemain, max);
}

struct UiCase {
    const char *what;
    Op op;
    u32 policy; // for a verification: 7 asks only without a cached PIN
    std::vector<std::string> script;
    u32 rv;
    std::vector<u32> windows; // what the prompt server was asked to show
};

TEST_P(SystemSim, PinDialogsAndTheCache)
{
    const u32 app = OpenApp();
    const std::string user = UserPin(), admin = AdminPin();
    const u32 max = PinLeft(app);
    const UiCase cases[] = {
        {"verify cancelled", Op::kVerify, 2, {"cancel"}, KO_R_SLOT_CANCELLED, {UI_CMD_VERIFY_PIN}},
        {"verify, nothing cached: asked",
         Op::kVerify,
         7,
         {"pin:" + kWrong, "button:1", "pin:" + user},
         0,
         {UI_CMD_VERIFY_PIN, UI_CMD_MESSAGE, UI_CMD_VERIFY_PIN}},
        {"verify again: from the cache", Op::kVerify, 7, {}, 0, {}},
        {"change cancelled", Op::kChange, 0, {"cancel"}, KO_R_SLOT_CANCELLED, {UI_CMD_CHANGE_PIN}},
        {"change from a wrong PIN",
         Op::kChange,
         0,
         {"pin:" + kWrong + "/" + kNext},
         Wrong(max - 1),
         {UI_CMD_CHANGE_PIN}},
        {"change", Op::kChange, 0, {"pin:" + user + "/" + kNext}, 0, {UI_CMD_CHANGE_PIN}},
        {"unblock cancelled",
         Op::kUnblock,
         0,
         {"cancel"},
         KO_R_SLOT_CANCELLED,
         {UI_CMD_UNBLOCK_PIN}},
        {"unblock back to the first PIN",
         Op::kUnblock,
         0,
         {"pin:" + admin + "/" + user},
         0,
         {UI_CMD_UNBLOCK_PIN}},
    };
    // One prompt server answers every window in turn, the last one after
    // the key was plugged in again.
    std::vector<std::string> script;
    for (const UiCase &c : cases)
        script.insert(script.end(), c.script.begin(), c.script.end());
    script.push_back("pin:" + user);
    StartPrompt(script);
    int at = 0;
    for (const UiCase &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 rv = c.op == Op::kVerify   ? UiVerify(app, c.policy)
                       : c.op == Op::kChange ? XSlotUiChangePin(app, 1)
                                             : XSlotUiUnblockPin(app);
        EXPECT_EQ(rv, c.rv);
        for (const u32 want : c.windows) {
            const tagBlkUiParam shown = Shown(at++);
            EXPECT_EQ((u32)shown.blkHeader.enUiCmdType, want);
            // The message after a wrong PIN carries the card's status.
            if (want == UI_CMD_MESSAGE) {
                EXPECT_EQ((u32)shown.unUiData.blkMsg.u4MsgId, Wrong(max - 1));
            }
        }
        EXPECT_EQ(Windows(), at);
    }
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(user), L(user)), 0u);
    EXPECT_EQ(PinLeft(app), max);

    // A verified PIN stays cached while the key stays; a key pulled out and
    // plugged in again has to ask.
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), 0u);
    ASSERT_TRUE(Unplug());
    EXPECT_TRUE(List().empty());
    ASSERT_TRUE(Replug());
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    const u32 again = OpenApp();
    EXPECT_EQ(XSlotCachePinVerifyEx(again, 1), kNoCache);
    EXPECT_EQ(UiVerify(again, 7), 0u);
    EXPECT_EQ(Windows(), at + 1);
    EXPECT_EQ((u32)Shown(at).blkHeader.enUiCmdType, (u32)UI_CMD_VERIFY_PIN);
    EXPECT_EQ(XSlotCachePinVerifyEx(again, 1), 0u);
}

} // namespace
