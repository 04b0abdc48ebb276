// Fingerprint actions of the key object on a GM key that verifies by
// finger: register, list, verify, unblock (not blocked) and delete.
#include "ko/slot_device.h"
#include "manager_fixture.h"

namespace {

using namespace mgrtest;

constexpr u32 kOk = 0x60600001;
const std::string kPin = bridgetest::kUserPin;

class ManagerFinger : public ManagerSim {
protected:
    std::string serial, dump;
    u32 slot = 0, app = 0;
    ICryptDevice *key = nullptr;

    void SetUp() override
    {
        ManagerSim::SetUp();
        if (HasFatalFailure())
            return;
        serial = Plug(bridgetest::kGm);
        ASSERT_EQ(ctl().Command("cos serial=" + serial + " set verify-mode=5").substr(0, 2), "ok");
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
        Start();
        ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
        slot = SlotOfSerial(serial);
        key = window->DeviceOf(slot);
        ASSERT_NE(key, nullptr);
        char names[512] = {0};
        u32 length = sizeof names;
        ASSERT_EQ(XSlotAppEnum(slot, names, &length), 0u);
        ASSERT_EQ(XSlotAppOpen(slot, names, &app), 0u);
        dump = AwaitPath() + "-fp-";
    }
    void TearDown() override
    {
        if (app)
            XSlotAppClose(app);
        if (key)
            key->Release();
        Forget();
        ManagerSim::TearDown();
    }
    void Forget()
    {
        for (int i = 0; i < 16; ++i)
            unlink((dump + std::to_string(i)).c_str());
    }
    void Run(const std::vector<std::string> &actions)
    {
        prompt_.reset();
        Forget();
        prompt_ = std::make_unique<kotest::ScriptServer>(
            kotest::MainSessionName(bridgetest::kProductId), actions, dump);
        ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
    }
    // The kinds of the windows shown since Run, in order.
    std::vector<u32> Shown()
    {
        std::vector<u32> kinds;
        for (int i = 0; i < 16; ++i) {
            FILE *f = fopen((dump + std::to_string(i)).c_str(), "rb");
            if (!f)
                break;
            tagBlkUiParam b;
            memset(&b, 0, sizeof b);
            if (fread(&b, 1, sizeof b, f) == sizeof b)
                kinds.push_back(b.blkHeader.enUiCmdType);
            fclose(f);
        }
        return kinds;
    }
    u32 Enrolled()
    {
        BlkFpEnumInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        EXPECT_EQ(key->EnumFingerPrintInfo(app, 6, &info), 0u);
        return info.u1Count;
    }
};

TEST_F(ManagerFinger, RegisterVerifyAndDelete)
{
    BlkFpEnumInfoTag small;
    memset(&small, 0, sizeof small);
    small.u4Size = 232;
    EXPECT_EQ(key->EnumFingerPrintInfo(app, 6, &small), 0xE0600005u);
    EXPECT_EQ(Enrolled(), 0u);

    // The user PIN, the key's windows while the finger is read, the result.
    Run({"pin:" + kPin, "hang", "button:0"});
    EXPECT_EQ(key->RegisterFingerPrint(app, 1, 6, 0, "thumb"), 0u);
    EXPECT_EQ(Shown().front(), (u32)UI_CMD_VERIFY_PIN);
    EXPECT_EQ(Shown().back(), (u32)UI_CMD_MESSAGE);
    EXPECT_EQ(Enrolled(), 1u);

    // The finger on the key verifies without a PIN dialog.
    ASSERT_EQ(ctl().Command("cos serial=" + serial + " fp finger=0").substr(0, 2), "ok");
    Run({"hang", "button:0"});
    EXPECT_EQ(key->VerifyFingerPrint(app, 6), 0u);
    EXPECT_EQ(Shown().back(), (u32)UI_CMD_MESSAGE);

    // Not blocked: nothing to unblock.
    Run({"button:0"});
    EXPECT_EQ(key->UnblockFingerPrint(app, 1, 6), 0xE0603015u);

    Run({"pin:" + kPin, "button:0"});
    EXPECT_EQ(key->UnregFingerPrint(app, 1, 6, 0), 0u);
    EXPECT_EQ(Enrolled(), 0u);

    // A cancelled PIN dialog ends the registration without a message.
    ASSERT_EQ(XSlotCachePinClr(app, 1), 0u);
    Run({"cancel"});
    EXPECT_EQ(key->RegisterFingerPrint(app, 1, 6, 1, "index"), 0xE0603007u);
    EXPECT_EQ(Shown(), std::vector<u32>{UI_CMD_VERIFY_PIN});
    (void)kOk;
}

} // namespace
