// A GM key that verifies by finger (its verify mode 5): PIN types 6 and 7
// offer the finger first and the PIN dialog after it, and the fingerprint
// cache answers from the finger's record.
#include "contract_fixture.h"
#include "ko/slot_device.h"

namespace {

using namespace contract;

constexpr u32 kNoCache = 0xE060300Du;

const systest::KeyKind kFingerKeys[] = {
    {"GmHid", "pid=c101 ifaces=hid cos=gm", systest::kGm},
    {"GmCcid", "pid=3125 ifaces=ccid cos=gm", systest::kGm},
};

class ContractFinger : public ContractSim {
protected:
    u32 app = 0;
    void BeforeList() override
    {
        ASSERT_EQ(Cos("set verify-mode=5").substr(0, 2), "ok");
        // The key hands out the finger's record only where the product
        // caches PINs for a while.
        slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.u4PinCacheSwitch = 3600; });
    }
    void SetUp() override
    {
        ContractSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(TokenInfo().u4VerifyMode, (u32)KO_VERIFY_MODE_FINGER);
        PressEverything();
        app = OpenApp();
    }
    // Enrols finger 0 for the PIN type with the key's window answered,
    // then forgets every cached PIN.
    void Enrol(u32 type)
    {
        RestartPrompt({"hang", "hang"});
        ASSERT_EQ(Login(app), 0u);
        const std::string admin = AdminPin();
        ASSERT_EQ(XSlotVerifyPin(app, 2, B(admin), L(admin)), 0u);
        ASSERT_EQ(XSlotFpRegister(app, type, 0, 1, "thumb"), 0u);
        ASSERT_EQ(XSlotCachePinClr(app, 1), 0u);
        ASSERT_EQ(XSlotClearSecureState(app), 0u);
    }
    u32 Ui(u32 type)
    {
        const u32 mode[2] = {0, 4};
        return XSlotUiVerifyPin(app, type, mode);
    }
    // The commands of the windows shown, in order.
    std::vector<u32> Shown()
    {
        std::vector<u32> cmds;
        for (int i = 0; i < Windows(); ++i)
            cmds.push_back((u32)SystemSim::Shown(i).blkHeader.enUiCmdType);
        return cmds;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, ContractFinger, ::testing::ValuesIn(kFingerKeys), systest::KindName);

TEST_P(ContractFinger, UserPinTypeOffersTheFingerAndCachesItsRecord)
{
    Enrol(6);
    // The finger on the key: verified without a PIN dialog.
    RestartPrompt({"hang", "hang"});
    ASSERT_EQ(Cos("fp finger=0").substr(0, 2), "ok");
    EXPECT_EQ(Ui(6), 0u);
    EXPECT_EQ(Shown(), std::vector<u32>{UI_CMD_CONFIRM});
    // The finger's record is cached, the user PIN is not: type 6 verifies
    // from it, type 1 has nothing.
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 6), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), kNoCache);

    // No finger recognised: after the tries the message box, whose second
    // button turns to the PIN dialog.
    ASSERT_EQ(XSlotCachePinClr(app, 6), 0u);
    ASSERT_EQ(Cos("fp finger=none").substr(0, 2), "ok");
    RestartPrompt({"hang", "hang", "hang", "button:2", "pin:" + UserPin()});
    EXPECT_EQ(Ui(6), 0u);
    EXPECT_EQ(Shown(), (std::vector<u32>{UI_CMD_CONFIRM, UI_CMD_CONFIRM, UI_CMD_CONFIRM,
                                         UI_CMD_MESSAGE, UI_CMD_VERIFY_PIN}));
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), 0u);
}

TEST_P(ContractFinger, AdministratorPinTypeOffersTheFingerFirst)
{
    Enrol(7);
    RestartPrompt({"hang"});
    ASSERT_EQ(Cos("fp finger=0").substr(0, 2), "ok");
    EXPECT_EQ(Ui(7), 0u);
    EXPECT_EQ(Shown(), std::vector<u32>{UI_CMD_CONFIRM});

    ASSERT_EQ(XSlotClearSecureState(app), 0u);
    ASSERT_EQ(Cos("fp finger=none").substr(0, 2), "ok");
    RestartPrompt({"hang", "hang", "hang", "button:2", "pin:" + AdminPin()});
    EXPECT_EQ(Ui(7), 0u);
    EXPECT_EQ(Shown(), (std::vector<u32>{UI_CMD_CONFIRM, UI_CMD_CONFIRM, UI_CMD_CONFIRM,
                                         UI_CMD_MESSAGE, UI_CMD_VERIFY_PIN}));
}

} // namespace
