// The actions of the model and the key object on FAT and GM keys with the
// scripted prompt server: dialogs answered, wrong PINs retried, cancels.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "manager_fixture.h"

namespace {

using namespace mgrtest;

constexpr u32 kOk = 0x60600001; // the single button of a message
constexpr u32 kNo = 0x60600003;
constexpr u32 kCancelled = 0xE0603007;
const std::string kPin = bridgetest::kUserPin;
const std::string kSoPin = "12345678";

class ManagerActions : public OneKeyManagerSim {
protected:
    u32 slot = 0;
    ICryptDevice *key = nullptr;

    ManagerActions() : OneKeyManagerSim("Action Holder") {}
    void SetUp() override
    {
        OneKeyManagerSim::SetUp();
        if (HasFatalFailure())
            return;
        slot = SlotOfSerial(serial);
        SelectKey(slot, 0);
        key = window->GetSelectedDevice();
        ASSERT_NE(key, nullptr);
    }
    void TearDown() override
    {
        if (key)
            key->Release();
        OneKeyManagerSim::TearDown();
    }
    // The key's PIN checked without a dialog.
    u32 Check(u32 type, const std::string &pin) { return key->VerifyPin(type, pin.c_str()); }
    bool CertOnKey()
    {
        ICert *cert = window->GetSelectedCert();
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        const bool on = cert && XSlotCntGetInfo(cert->GetCntHandle(), &attr) == 0 &&
                        (attr.m_blkSignKey.m_u4ExistFlag & KO_CNT_HAS_CERT);
        if (cert)
            cert->Release();
        return on;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, ManagerActions, ::testing::Values(bridgetest::kFat, bridgetest::kGm),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(ManagerActions, VerifyUserPin)
{
    u32 max = 0, before = 0;
    ASSERT_EQ(key->GetPinInfo(1, &max, &before, nullptr), 0u);
    // First: a verified PIN is cached and asked for no more.
    Script({"cancel"});
    EXPECT_EQ(window->VerifyUserPin(), kCancelled);
    Script({"pin:" + kPin, "button:0"});
    EXPECT_EQ(window->VerifyUserPin(), kOk);
    // A wrong PIN, the message's Yes to try again, then the right one.
    Script({"pin:00000000", "button:1", "pin:" + kPin, "button:0"});
    EXPECT_EQ(window->VerifyUserPin(), kOk);
    u32 left = 0;
    EXPECT_EQ(key->GetPinInfo(1, nullptr, &left, nullptr), 0u);
    EXPECT_EQ(left, max) << "the right PIN restored the tries";
}

TEST_P(ManagerActions, ChangeUserPin)
{
    Script({"pin:" + kPin + "/87654321", "button:0"});
    EXPECT_EQ(window->ChangeUserPin(), 0u);
    EXPECT_EQ(Check(1, "87654321"), 0u);
    // A wrong old PIN: its message asks again, Yes, and the change succeeds.
    Script({"pin:00000000/11223344", "button:1", "pin:87654321/11223344", "button:0"});
    EXPECT_EQ(window->ChangeUserPin(), 0u);
    EXPECT_EQ(Check(1, "11223344"), 0u);
    Script({"cancel"});
    EXPECT_EQ(window->ChangeUserPin(), kCancelled);
    EXPECT_EQ(Check(1, "11223344"), 0u);
}

TEST_P(ManagerActions, UnblockUserPin)
{
    // Blocked: no tries left (a key may warn of its last tries).
    Script({"button:0"});
    u32 left = 1;
    for (int i = 0; i < 20 && left != 0; ++i) {
        const u32 rv = Check(1, "00000000");
        ASSERT_EQ(key->GetPinInfo(1, nullptr, &left, nullptr), 0u);
        ASSERT_NE(rv, 0u);
    }
    ASSERT_EQ(left, 0u);
    Script({"button:0"});
    EXPECT_EQ(window->ChangeUserPin(), 0xE060300Fu) << "blocked before any dialog";
    Script({"pin:" + kSoPin + "/11223344", "button:0"});
    EXPECT_EQ(window->UnlockUserPin(), kOk);
    EXPECT_EQ(Check(1, "11223344"), 0u);
    Script({"cancel"});
    EXPECT_EQ(window->UnlockUserPin(), kCancelled) << "a cancel is no success";
}

// The key object's remote unblock as the manager makes it: the key's
// parameters for the issuer, the issuer's answer (here SM3 of the card's
// nonce, the simulated card's rule) and an 8-byte value, then the request
// with the record the key object builds. A GM key sets the new user PIN; a
// FAT key of this product has no remote command (see the README).
TEST_P(ManagerActions, RemoteUnblockUserPin)
{
    Script({"button:0"});
    u32 left = 1;
    for (int i = 0; i < 20 && left != 0; ++i) {
        ASSERT_NE(Check(1, "00000000"), 0u);
        ASSERT_EQ(key->GetPinInfo(1, nullptr, &left, nullptr), 0u);
    }
    ASSERT_EQ(left, 0u);
    const bool gm = std::string(GetParam().name) == bridgetest::kGm.name;
    u8 nonce[64] = {};
    u32 n = sizeof nonce;
    ASSERT_EQ(key->GetRemoteAuthParam(1, nonce, &n), gm ? 0u : 0xE0600003u);
    u8 auth[32] = {};
    unsigned authLen = 0;
    if (gm) {
        ASSERT_EQ(EVP_Digest(nonce, n, auth, &authLen, EVP_sm3(), nullptr), 1);
    }
    const u8 value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string pin = "11223344";
    EXPECT_EQ(key->RemoteUnblockUserPin(value, sizeof value, auth, sizeof auth,
                                        reinterpret_cast<const u8 *>(pin.data()), (u32)pin.size()),
              gm ? 0u : 0xE0603004u);
    if (!gm)
        return;
    u32 max = 0;
    ASSERT_EQ(key->GetPinInfo(1, &max, &left, nullptr), 0u);
    EXPECT_EQ(left, max);
    EXPECT_EQ(Check(1, pin), 0u);
}

TEST_P(ManagerActions, ChangeSoPinAndLabel)
{
    Script({"pin:" + kSoPin + "/87654321", "button:0"});
    EXPECT_EQ(window->ChangeSoPin(), 0u);
    EXPECT_EQ(Check(2, "87654321"), 0u);

    Script({"label:Renamed/" + kPin, "button:0"});
    EXPECT_EQ(window->ChangeDeviceLabel(), kOk);
    char label[64];
    EXPECT_EQ(key->GetLabel(label, sizeof label), 0u);
    EXPECT_STREQ(label, "Renamed");
    Script({"cancel"});
    EXPECT_EQ(window->ChangeDeviceLabel(), kCancelled);
}

TEST_P(ManagerActions, DeleteCertificate)
{
    ASSERT_TRUE(CertOnKey());
    Script({"cancel"});
    EXPECT_EQ(window->DeleteCert(), kCancelled);
    EXPECT_TRUE(CertOnKey());
    Script({"pin:00000000", "button:1", "pin:" + kPin, "button:0"});
    EXPECT_EQ(window->DeleteCert(), 0u);
    EXPECT_FALSE(CertOnKey());
}

TEST_P(ManagerActions, InitialiseTheKey)
{
    Script({"button:2"});
    EXPECT_EQ(window->FormatDevice(), kNo);
    EXPECT_TRUE(CertOnKey()) << "No changes nothing";
    Script({"button:1", "pin:" + kSoPin, "button:0"});
    EXPECT_EQ(window->FormatDevice(), 0u);
    EXPECT_FALSE(CertOnKey());
}

// A key pulled out while its dialog is open: the action ends with a
// failure, the model drops the key and its certificates once.
TEST_P(ManagerActions, KeyPulledDuringAction)
{
    const std::string dump = AwaitPath() + "-dump-";
    prompt_.reset();
    prompt_ = std::make_unique<kotest::ScriptServer>(
        kotest::MainSessionName(bridgetest::kProductId),
        std::vector<std::string>{"await:" + AwaitPath() + ":pin:" + kPin, "button:0"}, dump);
    ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
    u32 result = 0;
    std::thread worker([&] { result = window->DeleteCert(); });
    // The dialog is open once the server has written what it was asked.
    for (int i = 0; i < 600 && access((dump + "0").c_str(), F_OK) != 0; ++i)
        usleep(50 * 1000);
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    EXPECT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 0; }));
    close(open(AwaitPath().c_str(), O_CREAT | O_WRONLY, 0600));
    worker.join();
    EXPECT_NE(result, 0u);
    EXPECT_EQ(manager->GetDeviceCount(), 0u);
    unlink((dump + "0").c_str());
    unlink((dump + "1").c_str());
}

} // namespace
