// Sessions and login of the installed module on both token models: wrong
// PINs counting down to a locked PIN, SO and user, read-only and read/write
// rules, the SO PIN kept for C_InitPIN, and a key pulled out.
#include "module_fixture.h"

namespace {

using namespace p11e2e;

class LoginTest : public PluggedKeyTest {
protected:
    Model model() const { return GetParam().model; }
    u32 UserTriesLeft() { return TokenRecord(slot).u4UserPinRemain; }
};

TEST_P(LoginTest, WrongPinsCountDownToLocked)
{
    const CK_SESSION_HANDLE h = Open(slot);
    const u32 tries = UserTriesLeft();
    ASSERT_GT(tries, 2u);
    for (u32 n = 1; n <= 2; ++n) {
        EXPECT_EQ(Login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
        EXPECT_EQ(SessionInfo(h).ulDeviceError, 0xE06163C0u | (tries - n));
        EXPECT_EQ(UserTriesLeft(), tries - n);
    }
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK); // the right one restores the count
    EXPECT_EQ(UserTriesLeft(), tries);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    // The last try, then the PIN is locked even for the right one. (A GM
    // card answers the try that uses up the PIN as blocked already.)
    ASSERT_TRUE(SetUserPinLeft(serial, model(), 1));
    const CK_RV last = Login(h, CKU_USER, "00000000");
    if (model() == kFat) {
        EXPECT_EQ(last, CKR_PIN_INCORRECT);
        EXPECT_EQ(SessionInfo(h).ulDeviceError, 0xE06163C0u);
    } else {
        EXPECT_EQ(last, CKR_PIN_LOCKED);
    }
    EXPECT_EQ(UserTriesLeft(), 0u);
    EXPECT_EQ(Login(h, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(SessionInfo(h).state, CKS_RW_PUBLIC_SESSION);
}

TEST_P(LoginTest, ReadOnlyAndReadWriteRules)
{
    const CK_SESSION_HANDLE ro = Open(slot, false), rw = Open(slot);
    EXPECT_EQ(Login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(Login(ro, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(SessionInfo(ro).state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(SessionInfo(rw).state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(f->C_SetPIN(ro, Pin(kUserPin), 8, Pin(kUserPin), 8), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(f->C_Logout(ro), CKR_OK);
    EXPECT_EQ(SessionInfo(ro).state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Logout(ro), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(SessionInfo(rw).state, CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(SessionInfo(Open(slot)).state, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER, kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(f->C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(SessionInfo(Open(slot, false)).state, CKS_RO_PUBLIC_SESSION);
}

TEST_P(LoginTest, InitPinWithTheCachedSoPin)
{
    const CK_SESSION_HANDLE h = Open(slot);
    const std::string next = "24681357";
    EXPECT_EQ(f->C_InitPIN(h, Pin(next), next.size()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(h, Pin(next), next.size()), CKR_OK);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    ASSERT_EQ(Login(h, CKU_USER, next), CKR_OK);
    // The user changes it back with C_SetPIN.
    ASSERT_EQ(f->C_SetPIN(h, Pin(next), next.size(), Pin(kUserPin), kUserPin.size()), CKR_OK);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    EXPECT_EQ(Login(h, CKU_USER, next), CKR_PIN_INCORRECT);
    // After the SO's logout the cached PIN is gone.
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    EXPECT_EQ(f->C_InitPIN(h, Pin(next), next.size()), CKR_USER_NOT_LOGGED_IN);
}

TEST_P(LoginTest, PulledKeyEndsItsSessionsOnly)
{
    const std::string other = serial + "B";
    ASSERT_TRUE(Plug(other, model() == kFat ? kGmHid : kFatCcid));
    const CK_SLOT_ID otherSlot = SlotOf(other);
    ASSERT_NE(otherSlot, 0u);
    const CK_SESSION_HANDLE h = Open(slot), keep = Open(otherSlot);
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    ASSERT_TRUE(Unplug(serial));
    // The next call on the session finds the key gone; none after it finds
    // the session.
    const CK_RV first = f->C_SetPIN(h, Pin(kSoPin), 8, Pin(kSoPin), 8);
    EXPECT_TRUE(first == CKR_DEVICE_REMOVED || first == CKR_SESSION_HANDLE_INVALID) << first;
    SessionInfo(h, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(SessionInfo(keep).slotID, otherSlot);
    CK_TOKEN_INFO info;
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_PRESENT);
    // Plugged in again: public sessions, no SO PIN left to use.
    ASSERT_TRUE(Ok("plug serial=" + serial));
    const CK_SLOT_ID again = SlotOf(serial);
    ASSERT_NE(again, 0u);
    const CK_SESSION_HANDLE fresh = Open(again);
    EXPECT_EQ(SessionInfo(fresh).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_InitPIN(fresh, Pin(kUserPin), 8), CKR_USER_NOT_LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(Models, LoginTest, ::testing::Values(kFatHid, kGmCcid, kFatCcid, kGmHid),
                         KindName);

} // namespace
