// The key and PIN commands as request and result tables on a FAT and a GM
// key: the key list, the PIN counters, verifying, changing and unblocking
// PINs typed in the page, and every failure the commands list.
#include "command_fixture.h"

namespace bridgetest {
namespace {

const std::string kNewPin = "24681357";
const std::string kWrongPin = "11111111";
const std::string kSoPin = "12345678";

class KeyCommands : public CommandSim {
protected:
    void SetUp() override
    {
        CommandSim::SetUp();
        if (HasFatalFailure())
            return;
        Secret("new user PIN", kNewPin);
        Secret("wrong PIN", kWrongPin);
    }
    Members Pin(const std::string &type, const std::string &pin) const
    {
        return {{"KeySn", serial}, {"PinType", type}, {"Pin", pin}};
    }
    Members Counter(const std::string &type) const
    {
        return {{"KeySn", serial}, {"PinType", type}};
    }
    std::string RetriesLeft(const char *type = "1")
    {
        return Run("koKeyGetPinRetry", Counter(type));
    }
    // The tries of a user PIN on this key, less some spent.
    std::string Tries(int spent = 0) const
    {
        return Succeeded(std::to_string((Fat() ? 10 : 6) - spent));
    }
    // A failure the key or the slot service reported, not the bridge.
    static bool KeyFailure(const std::string &result)
    {
        return result.size() == 8 && result.rfind("E06", 0) == 0 && result.rfind("E06000", 0) != 0;
    }
    // What the key answers to a PIN typed directly into the slot service.
    u32 DirectChange(const std::string &old, const std::string &pin)
    {
        return XSlotChangePin(slot, 1, B(old).data(), static_cast<u32>(old.size()), B(pin).data(),
                              static_cast<u32>(pin.size()));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, KeyCommands, ::testing::Values(kFat, kGm), KindName);

// Changing and unblocking a PIN on a FAT key opens a window while the key
// works: a scripted prompt server holds it.
class KeyCommandsWithPrompt : public KeyCommands {
protected:
    void SetUp() override
    {
        KeyCommands::SetUp();
        if (HasFatalFailure())
            return;
        KeyWindows();
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, KeyCommandsWithPrompt, ::testing::Values(kFat, kGm), KindName);

TEST_P(KeyCommands, EnumListsTheMediaIdsOfThePresentKeys)
{
    u8 id[33] = {0};
    u32 n = sizeof id - 1;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &n), 0u);
    const std::string first(reinterpret_cast<char *>(id), n);
    EXPECT_EQ(Run("koKeyEnum"), Succeeded(first));

    const std::string other = Plug(Fat() ? kGm : kFat);
    std::vector<std::string> ids;
    for (u32 s : Slots()) {
        n = sizeof id - 1;
        ASSERT_EQ(XSlotGetMediaId(s, id, &n), 0u);
        ids.emplace_back(reinterpret_cast<char *>(id), n);
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(Run("koKeyEnum"), Succeeded(ids[0] + "||" + ids[1]));

    EXPECT_TRUE(Ok("unplug serial=" + serial));
    EXPECT_TRUE(Ok("unplug serial=" + other));
    EXPECT_EQ(Run("koKeyEnum"), Succeeded());
}

TEST_P(KeyCommands, PinCountersAndVerify)
{
    const struct {
        const char *type;
        Members members;
        std::string result;
    } rows[] = {
        {"koKeyGetPinMaxRetry", Counter("1"), Tries()},
        {"koKeyGetPinRetry", Counter("1"), Tries()},
        {"koKeyCheckDefaultPin", Counter("1"), Succeeded("1")},
        {"koKeyVerifyPin", Pin("1", kWrongPin), ""}, // the key's code, below
        {"koKeyGetPinRetry", Counter("1"), Tries(1)},
        {"koKeyVerifyPin", Pin("1", kUserPin), Succeeded()},
        {"koKeyGetPinRetry", Counter("1"), Tries()},
        // Missing members, in the order they are read.
        {"koKeyGetPinRetry", {{"PinType", "1"}}, "E0600007"},
        {"koKeyGetPinMaxRetry", {{"KeySn", serial}}, "E0600007"},
        {"koKeyCheckDefaultPin", {}, "E0600007"},
        {"koKeyVerifyPin", Counter("1"), "E0600007"},
        {"koKeyVerifyPin", {{"KeySn", serial}, {"Pin", kUserPin}}, "E0600007"},
        // No key with that serial.
        {"koKeyGetPinRetry", {{"KeySn", serial + "X"}, {"PinType", "1"}}, "E0600008"},
        {"koKeyVerifyPin", {{"KeySn", ""}, {"PinType", "1"}, {"Pin", kUserPin}}, "E0600008"},
    };
    for (const auto &r : rows) {
        const std::string result = Run(r.type, r.members);
        if (r.result.empty())
            EXPECT_TRUE(KeyFailure(result)) << r.type << " " << result;
        else
            EXPECT_EQ(result, r.result) << r.type << " " << Request(r.type, r.members);
    }
    // A PIN type that is no number reaches the key as 0xFFFFFFFF and fails
    // there, without costing a try.
    EXPECT_TRUE(KeyFailure(Run("koKeyVerifyPin", Pin("x", kUserPin))));
    EXPECT_EQ(RetriesLeft(), Tries());
}

TEST_P(KeyCommandsWithPrompt, ChangePin)
{
    // Equal PINs: refused before the key is asked; nothing is spent.
    EXPECT_EQ(Run("koKeyChangePin",
                  {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kUserPin}, {"NewPin", kUserPin}}),
              "E0600003");
    EXPECT_EQ(Run("koKeyCheckDefaultPin", Counter("1")), Succeeded("1"));
    // A wrong old PIN costs a try.
    EXPECT_TRUE(KeyFailure(
        Run("koKeyChangePin",
            {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kWrongPin}, {"NewPin", kNewPin}})));
    EXPECT_EQ(RetriesLeft(), Tries(1));
    EXPECT_EQ(Run("koKeyChangePin",
                  {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kUserPin}, {"NewPin", kNewPin}}),
              Succeeded());
    EXPECT_EQ(Run("koKeyCheckDefaultPin", Counter("1")), Succeeded("0"));
    EXPECT_EQ(Run("koKeyVerifyPin", Pin("1", kNewPin)), Succeeded());
    EXPECT_NE(Run("koKeyVerifyPin", Pin("1", kUserPin)), Succeeded());
    // An empty PIN goes to the key as an empty PIN, not to a dialog: the
    // answer is what the slot service gives for it directly.
    char direct[9];
    snprintf(direct, sizeof direct, "%08X", DirectChange("", kUserPin));
    EXPECT_EQ(Run("koKeyChangePin",
                  {{"KeySn", serial}, {"PinType", "1"}, {"Pin", ""}, {"NewPin", kUserPin}}),
              direct);
    EXPECT_EQ(Run("koKeyChangePin", {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kNewPin}}),
              "E0600007");
    EXPECT_EQ(
        Run("koKeyChangePin",
            {{"KeySn", serial + "X"}, {"PinType", "1"}, {"Pin", kNewPin}, {"NewPin", kUserPin}}),
        "E0600008");
    EXPECT_EQ(Run("koKeyVerifyPin", Pin("1", kNewPin)), Succeeded());
}

TEST_P(KeyCommandsWithPrompt, UnblockPin)
{
    // Block the user PIN, then set a new one with the administrator PIN.
    for (int i = 0; i < (Fat() ? 10 : 6); ++i)
        Run("koKeyVerifyPin", Pin("1", kWrongPin));
    EXPECT_EQ(RetriesLeft(), Succeeded("0"));
    EXPECT_NE(Run("koKeyVerifyPin", Pin("1", kUserPin)), Succeeded());

    const std::string soTries = RetriesLeft("2");
    ASSERT_EQ(soTries.rfind(Succeeded(), 0), 0u) << soTries;
    EXPECT_TRUE(KeyFailure(
        Run("koKeyUnblockPin", {{"KeySn", serial}, {"SoPin", kNewPin}, {"NewPin", kNewPin}})));
    EXPECT_EQ(RetriesLeft("2"), Succeeded(std::to_string(std::stoi(soTries.substr(11)) - 1)))
        << "a wrong administrator PIN costs a try";
    EXPECT_EQ(Run("koKeyUnblockPin", {{"KeySn", serial}, {"NewPin", kNewPin}}), "E0600007");
    EXPECT_EQ(Run("koKeyUnblockPin", {{"KeySn", serial}, {"SoPin", kSoPin}}), "E0600007");
    EXPECT_EQ(
        Run("koKeyUnblockPin", {{"KeySn", serial + "X"}, {"SoPin", kSoPin}, {"NewPin", kNewPin}}),
        "E0600008");
    EXPECT_EQ(Run("koKeyUnblockPin", {{"KeySn", serial}, {"SoPin", kSoPin}, {"NewPin", kNewPin}}),
              Succeeded());
    EXPECT_EQ(RetriesLeft(), Tries());
    EXPECT_EQ(Run("koKeyVerifyPin", Pin("1", kNewPin)), Succeeded());
}

// A key pulled out between commands: its serial names no key any more, and
// the commands fail without touching anything.
TEST_P(KeyCommands, UnpluggedKey)
{
    EXPECT_EQ(Run("koKeyVerifyPin", Pin("1", kUserPin)), Succeeded());
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    EXPECT_EQ(Run("koKeyVerifyPin", Pin("1", kUserPin)), "E0600008");
    EXPECT_EQ(RetriesLeft(), "E0600008");
    EXPECT_EQ(Run("koKeyInit", {{"KeySn", serial}}), "E0600008");
    ASSERT_TRUE(Ok("plug serial=" + serial));
    EXPECT_EQ(RetriesLeft(), Tries());
}

} // namespace
} // namespace bridgetest
