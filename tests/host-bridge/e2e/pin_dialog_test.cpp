// The commands that ask the user: "koKeyVerifyPin" with an empty PIN opens
// the PIN dialog, and "koKeyInit" on a key whose token record asks for it
// shows the administrator PIN dialog before formatting; a scripted prompt
// server answers.
#include "command_fixture.h"

namespace bridgetest {
namespace {

const std::string kWrongPin = "11111111";

class PinDialogWithPrompt : public CommandSim {
protected:
    void SetUp() override
    {
        CommandSim::SetUp();
        if (HasFatalFailure())
            return;
        Secret("wrong PIN", kWrongPin);
    }
    // A prompt server answering the dialogs in turn.
    void Answers(const std::vector<std::string> &actions)
    {
        prompt_ =
            std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId), actions);
        ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
    }
    std::string Verify(const std::string &pin)
    {
        return Run("koKeyVerifyPin", {{"KeySn", serial}, {"PinType", "1"}, {"Pin", pin}});
    }
    std::string RetriesLeft()
    {
        return Run("koKeyGetPinRetry", {{"KeySn", serial}, {"PinType", "1"}});
    }
    std::string Tries(int spent = 0) const
    {
        return Succeeded(std::to_string((Fat() ? 10 : 6) - spent));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, PinDialogWithPrompt, ::testing::Values(kFat, kGm), KindName);

TEST_P(PinDialogWithPrompt, EmptyPinAsksTheDialog)
{
    Answers({"cancel", "pin:" + kWrongPin, "pin:" + kUserPin});
    EXPECT_EQ(Verify(""), "E0603007"); // cancelled: the key is not asked
    EXPECT_EQ(RetriesLeft(), Tries());
    const std::string wrong = Verify("");
    EXPECT_NE(wrong, Succeeded());
    EXPECT_EQ(RetriesLeft(), Tries(1)) << wrong;
    EXPECT_EQ(Verify(""), Succeeded());
    EXPECT_EQ(RetriesLeft(), Tries());
}

// Formatting wipes the key's certificates; on a key that asks for it the
// administrator PIN comes first, and cancelling leaves the key as it was.
TEST_P(PinDialogWithPrompt, InitFormatsTheKey)
{
    // A FAT key shows its own windows while it formats; a GM key asks for
    // the administrator PIN, whose default has the user PIN's value.
    if (Fat())
        KeyWindows();
    else
        Answers({"cancel", "pin:" + kWrongPin, "pin:" + kUserPin});
    CertOnly(slot, "alice", 2, {{"CN", "Alice Example"}});
    EXPECT_EQ(Run("koKeyEnumCert"), Succeeded("CN=Alice Example"));
    if (!Fat()) {
        EXPECT_EQ(Run("koKeyInit", {{"KeySn", serial}}), "E0603007");
        EXPECT_EQ(Run("koKeyEnumCert"), Succeeded("CN=Alice Example"));
        // A wrong administrator PIN: the key is not formatted.
        const std::string refused = Run("koKeyInit", {{"KeySn", serial}});
        EXPECT_NE(refused, Succeeded());
        EXPECT_EQ(Run("koKeyEnumCert"), Succeeded("CN=Alice Example")) << refused;
    }
    EXPECT_EQ(Run("koKeyInit", {{"KeySn", serial}}), Succeeded());
    EXPECT_EQ(Run("koKeyEnumCert"), Succeeded());
    EXPECT_EQ(Run("koKeyInit", {}), "E0600007");
    EXPECT_EQ(Run("koKeyInit", {{"KeySn", serial + "X"}}), "E0600008");
}

} // namespace
} // namespace bridgetest
