// Access control through the installed library: device authentication and
// its key in both forms, and the PINs of an application counting down to
// blocked, unblocked and changed.
#include "skf_fixture.h"

namespace skfe2e {
namespace {

const std::string kAdminPin = "A7b3C9d1", kUserPin = "41753928", kUnblockedPin = "86203517",
                  kChangedPin = "29517364", kWrongPin = "11111111";

class AccessTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    void SetUp() override
    {
        SkfTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const std::string &pin : {kAdminPin, kUserPin, kUnblockedPin, kChangedPin})
            Secret("PIN of the access tests", pin);
    }
    Model M() const { return GetParam().model; }

    ULONG DevAuth(DEVHANDLE h, const Bytes &key) { return SkfTest::DevAuth(h, M(), key); }
    ULONG MaxTries(HAPPLICATION app, ULONG type)
    {
        ULONG max = 0, left = 0;
        BOOL isDefault = 0;
        EXPECT_EQ(f->GetPINInfo(app, type, &max, &left, &isDefault), SAR_OK);
        return max;
    }

    // An application of this test's own, made after device authentication.
    HAPPLICATION CreateApp(DEVHANDLE h, const std::string &name, DWORD userRetry)
    {
        EXPECT_EQ(DevAuth(h, DefaultDevKey(M())), SAR_OK);
        HAPPLICATION app = nullptr;
        EXPECT_EQ(f->CreateApplication(h, Text(name), Text(kAdminPin), 5, Text(kUserPin), userRetry,
                                       SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK);
        return app;
    }
};

TEST_P(AccessTest, DeviceAuthenticationAndItsKey)
{
    std::string serial;
    DEVHANDLE h = PlugAndConnect(GetParam(), &serial);
    ASSERT_NE(h, nullptr);
    const Bytes initial = DefaultDevKey(M());
    Bytes wrong = initial;
    wrong[3] ^= 0x5A;
    EXPECT_EQ(DevAuth(h, initial), SAR_OK);
    EXPECT_NE(DevAuth(h, wrong), SAR_OK);
    EXPECT_EQ(f->DevAuth(h, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->DevAuth(h, wrong.data(), 0), SAR_INVALIDPARAMERR);

    // Lengths 6 to 16 and 36; a shorter key goes as 16 bytes, zero-padded.
    Bytes key17(17, 0x31), key5(5, 0x32);
    EXPECT_EQ(f->ChangeDevAuthKey(h, key17.data(), 17), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(f->ChangeDevAuthKey(h, key5.data(), 5), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(f->ChangeDevAuthKey(h, nullptr, 16), SAR_INVALIDPARAMERR);
    ASSERT_EQ(DevAuth(h, initial), SAR_OK);
    Bytes six = {'K', '6', 'k', 'e', 'y', '!'};
    Secret("device key of the access tests", six);
    ASSERT_EQ(f->ChangeDevAuthKey(h, six.data(), (ULONG)six.size()), SAR_OK);
    Bytes padded = six;
    padded.resize(16, 0);
    EXPECT_EQ(DevAuth(h, padded), SAR_OK);
    EXPECT_NE(DevAuth(h, initial), SAR_OK);

    // The protected form builds the key's own change command; keys of the
    // FAT model have none.
    Bytes next = {0x9C, 0x21, 0x7E, 0x05, 0xB3, 0x48, 0xD6, 0x6A,
                  0x11, 0xF0, 0x83, 0x2D, 0x5B, 0xC7, 0x39, 0xE4};
    Secret("device key of the access tests", next);
    Bytes short15(15, 0x33);
    EXPECT_EQ(f->Ex_ChangeDevAuthKey(h, padded.data(), 16, short15.data(), 15), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(f->Ex_ChangeDevAuthKey(h, nullptr, 16, next.data(), 16), SAR_INVALIDPARAMERR);
    ASSERT_EQ(DevAuth(h, padded), SAR_OK);
    const ULONG rv = f->Ex_ChangeDevAuthKey(h, padded.data(), 16, next.data(), 16);
    if (M() == kFat) {
        EXPECT_EQ(rv, SAR_NOTSUPPORTYETERR);
        return;
    }
    // The key took the enciphered key and its MAC (the simulated key checks
    // both with OpenSSL): the new key authenticates, the old one no more.
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(DevAuth(h, next), SAR_OK);
    EXPECT_NE(DevAuth(h, padded), SAR_OK);
}

TEST_P(AccessTest, PinsCountDownToBlockedAndAreUnblocked)
{
    std::string serial;
    DEVHANDLE h = PlugAndConnect(GetParam(), &serial);
    ASSERT_NE(h, nullptr);
    if (M() == kFat)
        KeyWindows(serial);
    HAPPLICATION app = CreateApp(h, "SkfPins", 3);
    ASSERT_NE(app, nullptr);

    // (A FAT key's PINs are the card's own, with the card's counters.)
    const ULONG userMax = MaxTries(app, USER_TYPE), adminMax = MaxTries(app, ADMIN_TYPE);
    if (M() == kGm) {
        EXPECT_EQ(userMax, 3u);
        EXPECT_EQ(adminMax, 5u);
    }
    ULONG retry = 99;
    EXPECT_EQ(f->VerifyPIN(app, 2, Text(kUserPin), &retry), SAR_USER_TYPE_INVALID);
    EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kUserPin), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(retry, 99u);
    ASSERT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kUserPin), &retry), SAR_OK);
    EXPECT_EQ(retry, userMax);
    for (ULONG left = userMax - 1; left >= 1; --left) {
        EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kWrongPin), &retry), SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kWrongPin), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    retry = 99;
    EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kUserPin), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);

    ULONG max = 0, left = 9;
    BOOL isDefault = 0x7F7F7F7F;
    EXPECT_EQ(f->GetPINInfo(app, 5, &max, &left, &isDefault), SAR_USER_TYPE_INVALID);
    EXPECT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    EXPECT_EQ(max, userMax);
    EXPECT_EQ(left, 0u);
    // Only the first byte is written.
    EXPECT_EQ(isDefault & ~0xFF, 0x7F7F7F00);
    EXPECT_LE(isDefault & 0xFF, 1);

    // The administrator PIN sets a new user PIN; its own tries are reported.
    EXPECT_EQ(f->UnblockPIN(app, nullptr, Text(kUnblockedPin), &retry), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->UnblockPIN(app, Text(kAdminPin), Text(kUnblockedPin), &retry), SAR_OK);
    EXPECT_EQ(retry, adminMax);
    ASSERT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kUnblockedPin), &retry), SAR_OK);
    EXPECT_EQ(retry, userMax);

    // Changing: a wrong old PIN counts down, the right one changes it.
    EXPECT_EQ(f->ChangePIN(app, USER_TYPE, Text(kWrongPin), Text(kChangedPin), &retry),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, userMax - 1);
    ASSERT_EQ(f->ChangePIN(app, USER_TYPE, Text(kUnblockedPin), Text(kChangedPin), &retry), SAR_OK);
    EXPECT_EQ(retry, userMax);
    EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kChangedPin), &retry), SAR_OK);
    EXPECT_EQ(f->VerifyPIN(app, ADMIN_TYPE, Text(kAdminPin), &retry), SAR_OK);
    EXPECT_EQ(retry, adminMax);
    EXPECT_EQ(f->ClearSecureState(app), SAR_OK);
    EXPECT_EQ(f->CloseApplication(app), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, AccessTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
